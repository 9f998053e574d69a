// The density-type kernels against plain loops of their formulas, one row per kernel and per
// switch combination of the density builders, closed-shell on two shapes (o = 2 leaves the
// third process of a 3-process run without rows) and open-shell on unequal counts; the refused
// shape of cc_term_oo_vo_to_vooo_u.
#include "correlation/kernels/cc_density.h"
#include "correlation/records/dist_record.h"
#include "tests/correlation/kernel_harness.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vals = kernel_values;
using ops = std::vector<vals>;

// Rows are only collected in t; the single run_kernel_table call at the end receives the whole
// table. A row holds a label, the input records, the result record, whether the old result enters,
// the kernel call and the reference loops. The lambdas capture by value because o, v and the
// factors belong to loops that have ended by then. The record names in the kernel call have to
// match the records of the same row.
TEST_F(store_test, DensityKernelsAgainstTheirFormulas) {
  std::vector<kernel_case> t;
  // o and v differ in both shapes, so a kernel that swaps an occupied with a virtual extent
  // addresses other elements and does not agree by accident.
  for (const auto& [o, v] : {std::pair{3, 4}, {2, 3}}) {
    // Records list their extents fastest first, while the views are indexed slowest first. Yvo
    // with extents (v, o) is therefore read as Y(i, a) with i occupied, and Zvvvo as Z(i, a, b, c)
    // with i occupied.
    const test_record Xd = doubles_record("ci.Tvvoo", o, v), Yvo = master_record("ci.Tvo", v, o),
                      Y2vo = master_record("ci.Uvo", v, o), Zvvvo = vvvo_record("ci.Qvvvo", o, v),
                      Zvooo = vooo_record("ci.Qvooo", o, v), Zoooo = oooo_record("ci.Qoooo", o),
                      Xoooo = oooo_record("ci.Xoooo", o), Moo = master_record("ci.Eoo", o, o),
                      Mvv = master_record("ci.Evv", v, v);

    // The four rows cross both values of mode with a kept and a dropped old result. With b = 0 the
    // formula no longer depends on the old Z, so the row is marked unread; with b = 1 the old
    // values must survive into the sum.
    for (const auto& [a, b, mode] :
         {std::tuple{4.0, 1.0, 1}, {-2.0, 1.0, -1}, {2.0, 0.0, 1}, {-4.0, 0.0, -1}})
      t.push_back(
          {kernel_label("vvoo_vo_to_vvvo_r2", o, v,
                        "a=" + factor_text(a) + " b=" + factor_text(b) +
                            " mode=" + std::to_string(mode)),
           {Xd, Yvo},
           Zvvvo,
           b == 0 ? result_entry::unread : result_entry::read,
           [=] { cc_term_vvoo_vo_to_vvvo_r2("ci.Qvvvo", "ci.Tvvoo", "ci.Tvo", a, b, o, v, mode); },
           [=](ops& x, vals& z) {
             auto X = view_of(x[0], Xd), Y = view_of(x[1], Yvo), Z = view_of(z, Zvvvo);
             // The old result is copied and scaled in a pass of its own before anything is added.
             // With mode -1 the sum for (s, r) = (0, 1) lands on Z(i, k, 1, 0), an element the
             // loops reach later; assigning b * O inside the same loop would wipe that sum out
             // again.
             vals old = z;
             auto O = view_of(old, Zvvvo);
             for (int i = 0; i < o; ++i)
               for (int k = 0; k < v; ++k)
                 for (int s = 0; s < v; ++s)
                   for (int r = 0; r < v; ++r) Z(i, k, s, r) = b * O(i, k, s, r);
             for (int i = 0; i < o; ++i)
               for (int k = 0; k < v; ++k)
                 for (int s = 0; s < v; ++s)
                   for (int r = 0; r < v; ++r) {
                     // The sum runs over the first occupied index of X, so i, k and s come from X
                     // and r comes from the singles. Mode then decides whether r is the last or
                     // the last but one index of Z.
                     double sum = 0;
                     for (int j = 0; j < o; ++j) sum += Y(j, r) * X(j, i, k, s);
                     (mode == -1 ? Z(i, k, r, s) : Z(i, k, s, r)) += a * sum;
                   }
           }});

    // In d1 the occupied index of the singles becomes the second index of Z, and the two occupied
    // indices of X become its third and first. The result is accumulated, so the old Z counts.
    for (const double xf : {2.0, 4.0})
      t.push_back({kernel_label("vvoo_vo_to_vooo_d1", o, v, "x=" + factor_text(xf)),
                   {Xd, Yvo},
                   Zvooo,
                   result_entry::read,
                   [=] { cc_term_vvoo_vo_to_vooo_d1("ci.Qvooo", "ci.Tvvoo", "ci.Tvo", xf, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xd), Y = view_of(x[1], Yvo), Z = view_of(z, Zvooo);
                     for (int i = 0; i < o; ++i)
                       for (int k = 0; k < o; ++k)
                         for (int j = 0; j < o; ++j)
                           for (int p = 0; p < v; ++p) {
                             // The contracted virtual index c is the third index of X and the free
                             // p its last. Exchanging them would give the other spin coupling,
                             // which differs because X is not symmetric in c and p.
                             double sum = 0;
                             for (int c = 0; c < v; ++c) sum += X(j, i, c, p) * Y(k, c);
                             Z(i, k, j, p) += xf * sum;
                           }
                   }});

    // The d2 term differs from d1 in where the occupied indices go: that of the singles is now the
    // first index of Z, while X supplies the third and second. The factors here are negative,
    // those of d1 positive.
    for (const double xf : {-2.0, -4.0})
      t.push_back({kernel_label("vvoo_vo_to_vooo_d2", o, v, "x=" + factor_text(xf)),
                   {Xd, Yvo},
                   Zvooo,
                   result_entry::read,
                   [=] { cc_term_vvoo_vo_to_vooo_d2("ci.Qvooo", "ci.Tvvoo", "ci.Tvo", xf, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xd), Y = view_of(x[1], Yvo), Z = view_of(z, Zvooo);
                     for (int i = 0; i < o; ++i)
                       for (int j = 0; j < o; ++j)
                         for (int g = 0; g < o; ++g)
                           for (int p = 0; p < v; ++p) {
                             double sum = 0;
                             for (int c = 0; c < v; ++c) sum += X(g, j, c, p) * Y(i, c);
                             Z(i, j, g, p) += xf * sum;
                           }
                   }});

    // The flag adds the product with the two singles records exchanged. Tvo and Uvo are separate
    // records here, so a kernel that used one of them twice would be noticed;
    // DensityKernelSwitches covers the case where both are the same record.
    for (const int flag : {0, 1})
      t.push_back(
          {kernel_label("vvoo_vo_to_oooo", o, v, "flag=" + std::to_string(flag)),
           {Xd, Yvo, Y2vo},
           Zoooo,
           result_entry::unread,
           [=] { cc_term_vvoo_vo_to_oooo("ci.Qoooo", "ci.Tvvoo", "ci.Tvo", "ci.Uvo", o, v, flag); },
           [=](ops& x, vals& z) {
             auto X = view_of(x[0], Xd), Y1 = view_of(x[1], Yvo), Y2 = view_of(x[2], Y2vo);
             auto Z = view_of(z, Zoooo);
             for (int i = 0; i < o; ++i)
               for (int j = 0; j < o; ++j)
                 for (int l = 0; l < o; ++l)
                   for (int k = 0; k < o; ++k) {
                     // p belongs to the last index of X and pairs with k, q to the third and pairs
                     // with l. The sum is assigned, not added, which is why the row is marked
                     // unread.
                     double sum = 0;
                     for (int p = 0; p < v; ++p)
                       for (int q = 0; q < v; ++q)
                         sum += X(i, j, q, p) *
                                (Y1(k, p) * Y2(l, q) + (flag ? Y2(k, p) * Y1(l, q) : 0.0));
                     Z(i, j, l, k) = sum;
                   }
           }});

    t.push_back({kernel_label("oooo_vo_to_vooo", o, v, "x=1"),
                 {Xoooo, Yvo},
                 Zvooo,
                 result_entry::read,
                 [=] { cc_term_oooo_vo_to_vooo("ci.Qvooo", "ci.Xoooo", "ci.Tvo", 1.0, o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xoooo), Y = view_of(x[1], Yvo), Z = view_of(z, Zvooo);
                   for (int e = 0; e < o; ++e)
                     for (int i = 0; i < o; ++i)
                       for (int l = 0; l < o; ++l)
                         for (int c = 0; c < v; ++c) {
                           // The factor passed to the kernel is 1.0, so the reference leaves it
                           // out. The second X has its last two occupied indices exchanged, giving
                           // the combination 2 X - X(exchanged) that is contracted with the
                           // singles over k.
                           double sum = 0;
                           for (int k = 0; k < o; ++k)
                             sum += Y(k, c) * (2 * X(e, i, l, k) - X(e, i, k, l));
                           Z(e, i, l, c) += sum;
                         }
                 }});

    // The rows cover form 1 with M as stored and transposed, and form -1 with M transposed. Form
    // -1 with M as stored is run in DensityKernelSwitches, on a symmetric M.
    for (const auto& [xf, mM, form] : {std::tuple{-2.0, -1, 1}, {1.0, -1, -1}, {0.5, 1, 1}})
      t.push_back(
          {kernel_label("oo_vo_to_vooo", o, v,
                        "x=" + factor_text(xf) + " mM=" + std::to_string(mM) +
                            " form=" + std::to_string(form)),
           {Yvo, Moo},
           Zvooo,
           result_entry::read,
           [=] { cc_term_oo_vo_to_vooo("ci.Qvooo", "ci.Tvo", "ci.Eoo", xf, o, v, mM, form); },
           [=](ops& x, vals& z) {
             auto T = view_of(x[0], Yvo), M = view_of(x[1], Moo), Z = view_of(z, Zvooo);
             // With mM = -1 the matrix enters transposed. Form then decides which of the first two
             // occupied indices of Z the singles carry: i for form -1, j for form 1, the other one
             // going to the matrix.
             auto Mh = [&](int r, int c) { return mM == -1 ? M(c, r) : M(r, c); };
             for (int i = 0; i < o; ++i)
               for (int j = 0; j < o; ++j)
                 for (int l = 0; l < o; ++l)
                   for (int p = 0; p < v; ++p)
                     Z(i, j, l, p) += xf * (form == -1 ? T(i, p) * Mh(j, l) : T(j, p) * Mh(i, l));
           }});

    // The two switches act on different sides: mM chooses between M(p, j) and M(j, p) on the
    // input, mode exchanges the last two virtual indices of the result. As both of these have
    // extent v, a mistake in either gives wrong values and not a wrong shape.
    for (const auto& [xf, mM, mode] : {std::tuple{2.0, -1, 1}, {-1.0, -1, -1}, {0.5, 1, 1}})
      t.push_back(
          {kernel_label("vv_vo_to_vvvo", o, v,
                        "x=" + factor_text(xf) + " mM=" + std::to_string(mM) +
                            " mode=" + std::to_string(mode)),
           {Mvv, Yvo},
           Zvvvo,
           result_entry::read,
           [=] { cc_term_vv_vo_to_vvvo("ci.Qvvvo", "ci.Evv", "ci.Tvo", xf, o, v, mM, mode); },
           [=](ops& x, vals& z) {
             auto M = view_of(x[0], Mvv), T = view_of(x[1], Yvo), Z = view_of(z, Zvvvo);
             for (int i = 0; i < o; ++i)
               for (int j = 0; j < v; ++j)
                 for (int s = 0; s < v; ++s)
                   for (int p = 0; p < v; ++p) {
                     const double m = mM == -1 ? M(p, j) : M(j, p);
                     (mode == -1 ? Z(i, j, p, s) : Z(i, j, s, p)) += xf * m * T(i, s);
                   }
           }});
  }

  // Open-shell forms on unequal counts.
  {
    // The contraction leaves the A and R indices of X alone, so the records fold them into one
    // index q of extent A * R = 8 and the reference computes flat offsets. For i = 1, j = 2, q = 5
    // the element of Z is (1 * 3 + 2) * 8 + 5 = 45 of 48.
    const int B = 3, R = 2, A = 4, Bk = 3;
    const test_record Z{"ci.Qvoooab", A * R, 1, B, R, 1}, X{"ci.Tvvooab", Bk, A * R, 1, B, 1},
        Y = master_record("ci.Tvob", Bk, R);
    t.push_back({"vvoo_vo_to_vooo_u x=-0.5",
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vvoo_vo_to_vooo_u(Z.name, X.name, Y.name, -0.5, B, R, A, Bk); },
                 [=](ops& x, vals& z) {
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < B; ++j)
                       for (int q = 0; q < A * R; ++q) {
                         double sum = 0;
                         for (int k = 0; k < Bk; ++k)
                           sum += x[0][(static_cast<std::size_t>(j) * A * R + q) * Bk + k] *
                                  x[1][static_cast<std::size_t>(i) * Bk + k];
                         z[(static_cast<std::size_t>(i) * B + j) * A * R + q] += -0.5 * sum;
                       }
                 }});
  }
  for (const double xf : {0.5, 1.0}) {
    // The index r of extent n = Bc * R = 4 is again a folded pair that passes unchanged from X to
    // Z, while k of extent Cc is summed. The last element, i = 1, j = 2, r = 3, sits at (1 * 3 +
    // 2) * 4 + 3 = 23 of 24.
    const int A = 3, R = 2, Bc = 2, Cc = 4, n = Bc * R;
    const test_record Z{"ci.Qvooa", n, A, 1, R, 1}, X{"ci.Xvooa", Cc, n, 1, R, 1},
        Y = master_record("ci.Yvoa", Cc, A);
    t.push_back({"voo_vo_u x=" + factor_text(xf),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_voo_vo_u(Z.name, X.name, Y.name, xf, A, R, Bc, Cc); },
                 [=](ops& x, vals& z) {
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < A; ++j)
                       for (int r = 0; r < n; ++r) {
                         double sum = 0;
                         for (int k = 0; k < Cc; ++k)
                           sum += x[0][(static_cast<std::size_t>(i) * n + r) * Cc + k] *
                                  x[1][static_cast<std::size_t>(j) * Cc + k];
                         z[(static_cast<std::size_t>(i) * A + j) * n + r] += xf * sum;
                       }
                 }});
  }
  {
    // The two singles records have different extents in both directions, (A, B) and (Bb, R), so
    // each fits only one pair of indices of X: Y1 takes k and p, Y2 takes l and q. There is no
    // flag and no exchanged product in this form.
    const int B = 3, R = 2, A = 4, Bb = 2;
    const test_record X{"ci.Tvvooab", A, Bb, B, R, 1}, Y1 = master_record("ci.Tvoa", A, B),
                                                       Y2 = master_record("ci.Tvob", Bb, R),
                                                       Z{"ci.Qooooab", B, R, B, R, 1};
    t.push_back({"vvoo_vo_to_oooo_u",
                 {X, Y1, Y2},
                 Z,
                 result_entry::unread,
                 [=] { cc_term_vvoo_vo_to_oooo_u(Z.name, X.name, Y1.name, Y2.name, B, R, A, Bb); },
                 [=](ops& x, vals& z) {
                   auto XV = view_of(x[0], X), Y1V = view_of(x[1], Y1), Y2V = view_of(x[2], Y2),
                        ZV = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < B; ++j)
                       for (int l = 0; l < R; ++l)
                         for (int k = 0; k < B; ++k) {
                           double sum = 0;
                           for (int p = 0; p < A; ++p)
                             for (int q = 0; q < Bb; ++q)
                               sum += Y1V(k, p) * XV(i, j, q, p) * Y2V(l, q);
                           ZV(i, j, l, k) = sum;
                         }
                 }});
  }
  for (const double xf : {0.25, 0.5}) {
    // Only the last index of X is summed, with extent B, and is replaced by the index c of extent
    // A. The other three indices keep their places, so no 2 X - X(exchanged) combination appears
    // as in the closed-shell kernel.
    const int B = 3, R = 2, A = 4;
    const test_record Z{"ci.Qvoooab", A, R, B, R, 1}, X{"ci.Xooooab", B, R, B, R, 1},
        Y = master_record("ci.Tvoa", A, B);
    t.push_back({"oooo_vo_to_vooo_u x=" + factor_text(xf),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_oooo_vo_to_vooo_u(Z.name, X.name, Y.name, xf, B, R, A); },
                 [=](ops& x, vals& z) {
                   auto XV = view_of(x[0], X), YV = view_of(x[1], Y), ZV = view_of(z, Z);
                   for (int d = 0; d < R; ++d)
                     for (int i = 0; i < B; ++i)
                       for (int l = 0; l < R; ++l)
                         for (int c = 0; c < A; ++c) {
                           double sum = 0;
                           for (int k = 0; k < B; ++k) sum += YV(k, c) * XV(d, i, l, k);
                           ZV(d, i, l, c) += xf * sum;
                         }
                 }});
  }
  // Form 1 runs with B = 3 and B = 2. Form -1 is listed only with B = 2 = R, because it reads T
  // with i < R where T has B blocks, and M with j < B where M has R rows; both fit only for equal
  // counts.
  for (const auto& [xf, form, B] : {std::tuple{-0.25, 1, 3}, {0.25, -1, 2}, {-0.5, 1, 2}}) {
    const int R = 2, S = 4;
    const test_record Z{"ci.Qvoooab", S, R, B, R, 1}, T = master_record("ci.Tvoa", S, B),
                                                      M = master_record("ci.Eoob", R, R);
    t.push_back({"oo_vo_to_vooo_u x=" + factor_text(xf) + " form=" + std::to_string(form) +
                     " B=" + std::to_string(B),
                 {T, M},
                 Z,
                 result_entry::read,
                 [=] { cc_term_oo_vo_to_vooo_u(Z.name, T.name, M.name, xf, B, R, S, form); },
                 [=](ops& x, vals& z) {
                   auto TV = view_of(x[0], T), MV = view_of(x[1], M), ZV = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < B; ++j)
                       for (int l = 0; l < R; ++l)
                         for (int p = 0; p < S; ++p)
                           ZV(i, j, l, p) +=
                               xf * (form == -1 ? TV(i, p) * MV(j, l) : TV(j, p) * MV(i, l));
                 }});
  }
  for (const auto& [xf, mode] : {std::pair{0.25, 1}, {-0.25, -1}}) {
    // N and C2 differ, so exchanging s and p also changes the stride, and a view of one fixed
    // shape cannot serve both modes. For p = 2, s = 1 the offset behind base is 1 * 3 + 2 = 5 with
    // mode 1 and 2 * 4 + 1 = 9 with mode -1.
    const int B = 2, N = 3, C2 = 4;
    const test_record Z{"ci.Qvvvoab", N, C2, N, B, 1}, M = master_record("ci.Evva", N, N),
                                                       T = master_record("ci.Tvob", C2, B);
    t.push_back({"vv_vo_to_vvvo_u x=" + factor_text(xf) + " mode=" + std::to_string(mode),
                 {M, T},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vv_vo_to_vvvo_u(Z.name, M.name, T.name, xf, B, N, C2, -1, mode); },
                 [=](ops& x, vals& z) {
                   auto MV = view_of(x[0], M), TV = view_of(x[1], T);
                   for (int i = 0; i < B; ++i)
                     for (int j = 0; j < N; ++j)
                       for (int s = 0; s < C2; ++s)
                         for (int p = 0; p < N; ++p) {
                           const std::size_t base = (static_cast<std::size_t>(i) * N + j) * N * C2;
                           const std::size_t at = mode == -1
                                                      ? base + static_cast<std::size_t>(p) * C2 + s
                                                      : base + static_cast<std::size_t>(s) * N + p;
                           z[at] += xf * MV(p, j) * TV(i, s);
                         }
                 }});
  }
  run_kernel_table("cc_density", t);
}

// The doubles flag with equal singles doubles the result; a symmetric M gives the same with
// and without its transposition.
TEST_F(store_test, DensityKernelSwitches) {
  const int o = 3, v = 2;
  put_record(doubles_record("ci.Tvvoo", o, v), random_values(36, 1));
  put_record(master_record("ci.Tvo", v, o), random_values(6, 2));
  const test_record Z = oooo_record("ci.Qoooo", o);
  alloc_dist_record(Z.name, o, o, o, o, 1);
  // Both calls write to the same record. The second result is not mixed with the first because
  // this kernel assigns its sums. With Tvo passed twice, the product added by the flag equals the
  // first one, hence exactly twice the value.
  cc_term_vvoo_vo_to_oooo(Z.name, "ci.Tvvoo", "ci.Tvo", "ci.Tvo", o, v, 0);
  const vals once = gather_record(Z);
  cc_term_vvoo_vo_to_oooo(Z.name, "ci.Tvvoo", "ci.Tvo", "ci.Tvo", o, v, 1);
  const vals both = gather_record(Z);
  for (std::size_t k = 0; k < once.size(); ++k) EXPECT_NEAR(both[k], 2 * once[k], 1e-14);

  vals m = random_values(9, 3);
  // Copies the lower triangle onto the upper one: for o = 3 the three elements with j < i are
  // mirrored and the diagonal stays. Without this, mM = 1 and mM = -1 would legitimately differ.
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < i; ++j)
      m[static_cast<std::size_t>(j) * o + i] = m[static_cast<std::size_t>(i) * o + j];
  put_record(master_record("ci.Eoo", o, o), m);
  const test_record Q = vooo_record("ci.Qvooo", o, v);
  vals results[2];
  for (const int mM : {1, -1}) {
    // The outer product accumulates into Q, so the record is set back to zero before each pass;
    // otherwise the second result would contain the first.
    put_record(Q, vals(static_cast<std::size_t>(Q.global_size()), 0.0));
    cc_term_oo_vo_to_vooo(Q.name, "ci.Tvo", "ci.Eoo", 1.0, o, v, mM, -1);
    results[mM == -1] = gather_record(Q);
  }
  // Exact equality is wanted: for a symmetric M both passes multiply the same pairs of numbers, so
  // there is no rounding difference to allow for.
  EXPECT_EQ(results[0], results[1]);
}

// Form -1 of the open-shell outer product needs as many blocks as rows: other counts stop the
// run naming the kernel and the counts.
TEST_F(store_test, OpenShellOuterProductRefusesUnequalBlocksAndRows) {
  // The record sizes agree with the arguments: 4 * 3 singles, a 2 * 2 matrix and 4 * 2 * 3 * 2 =
  // 48 result elements. The unequal counts B = 3 and R = 2 are what the stop message has to
  // report.
  put_record(master_record("ci.Tvoa", 4, 3), random_values(12, 1));
  put_record(master_record("ci.Eoob", 2, 2), random_values(4, 2));
  put_record({"ci.Qvoooab", 4, 2, 3, 2, 1}, random_values(48, 3));
  expect_collective_stop(
      [] { cc_term_oo_vo_to_vooo_u("ci.Qvoooab", "ci.Tvoa", "ci.Eoob", 0.25, 3, 2, 4, -1); },
      "cc_term_oo_vo_to_vooo_u: form -1 needs as many blocks as rows (3 blocks, 2 rows)");
}

} // namespace
} // namespace molvane
