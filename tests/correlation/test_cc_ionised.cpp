// The ionised-state kernels and the kernels of the CISD ionisation density against plain loops
// of their formulas, one row per kernel and factor form of the callers, on two shapes (o = 2
// leaves the third process of a 3-process run without rows); the cases where a formula reduces.
#include "correlation/kernels/cc_cisdi.h"
#include "correlation/kernels/cc_ionised.h"
#include "tests/correlation/kernel_harness.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vals = kernel_values;
using ops = std::vector<vals>;

// Two-hole-one-particle records: o rows of o blocks of v; "vvo": o rows of one v x v block.
test_record voo_record(const std::string& name, int o, int v) {
  // One v-vector per hole pair: the flat array holds o * o * v values with the particle index
  // running fastest, which is the layout voo_view assumes. For o = 3, v = 4 that is 36 values.
  return {name, 1, v, o, o, 1};
}
test_record vvo_record(const std::string& name, int o, int v) {
  // Each row carries a single v x v block, so the second hole index has length 1. Views of such a
  // record must pass 0 there, as Y(k, 0, q, p) does below.
  return {name, v, v, 1, o, 1};
}
test_record vector_record(const std::string& name, int n) {
  // A vector is an n x 1 matrix here, so the reference loops index its values directly with one
  // subscript and need no view.
  return master_record(name, n, 1);
}

// X[i][j][a] of a voo array.
struct voo_view {
  // Borrowed pointer into a kernel_values array. The view is valid only while that array lives and
  // is not resized.
  double* d;
  int o, v;
  // The call operator is const yet returns a writable reference, so one view type serves both
  // operands and results. The first hole index is the slowest: with o = 3, v = 4, element (2, 1,
  // 3) sits at (2 * 3 + 1) * 4 + 3 = 31. No range check is made.
  double& operator()(int i, int j, int a) const {
    return d[(static_cast<long>(i) * o + j) * v + a];
  }
};

// Builds one row per kernel call: a label, the operand records, the result record, whether the
// stored result is an input, the call itself, and a plain loop giving the expected values. In the
// loop, x[0] and x[1] follow the order of the operand list, which often differs from the argument
// order of the kernel. The closures capture by value because they run after this function has
// returned.
std::vector<kernel_case> ionised_cases(int o, int v) {
  std::vector<kernel_case> t;
  // Xv, Vv and Zv share one shape under different names, so a case can pair operands with a result
  // without the two being the same record. Some records change role between rows: Zvvo is a result
  // of voo_o_ip and an operand of vvoo_vvoo_to_o_ip.
  const test_record Xv = voo_record("ci.Xvoo", o, v), Vv = voo_record("ci.Yvoo", o, v),
                    Zv = voo_record("ci.Gvoo", o, v), yo = vector_record("ci.Xo", o),
                    zo = vector_record("ci.Go", o), zv = vector_record("ci.Qv", v),
                    Yvo = master_record("ci.Tvo", v, o), Md = doubles_record("ci.Tvvoo", o, v),
                    Mvooo = vooo_record("ci.Rvooo", o, v), Moooo = oooo_record("ci.Roooo", o),
                    Mvvvo = vvvo_record("ci.Rvvvo", o, v), Zvvo = vvo_record("ci.Qvvoo", o, v),
                    Moo = master_record("ci.Foo", o, o), Mvv = master_record("ci.Fvv", v, v),
                    Zvv = master_record("ci.Qvv", v, v);
  // Capturing by reference is fine here, since the label is built while the row is being pushed
  // and no stored closure uses it.
  const auto label = [&](const std::string& k, const std::string& rest) {
    return kernel_label(k, o, v, rest);
  };

  // b = 1 adds to the stored result and b = 0 replaces it. The two need separate rows because
  // entry_for_beta(b) declares the role of the old contents for each.
  for (const double b : {1.0, 0.0})
    t.push_back({label("voo_vo_to_o", "a=1 b=" + factor_text(b)),
                 {Xv, Yvo},
                 zo,
                 entry_for_beta(b),
                 [=] { cc_term_voo_vo_to_o("ci.Xvoo", "ci.Tvo", "ci.Go", 1.0, b, o, v); },
                 [=](ops& x, vals& z) {
                   // The exchange part swaps the two holes of X and leaves the particle index
                   // alone. On the diagonal k = j the weight 2 - 1 leaves X(k, k, c) once.
                   voo_view X{x[0].data(), o, v};
                   auto Y = view_of(x[1], Yvo);
                   for (int k = 0; k < o; ++k) {
                     double s = 0;
                     for (int j = 0; j < o; ++j)
                       for (int c = 0; c < v; ++c) s += (2 * X(k, j, c) - X(j, k, c)) * Y(j, c);
                     z[k] = b * z[k] + s;
                   }
                 }});

  for (const double b : {1.0, 0.0})
    t.push_back({label("o_vo_to_voo", "a=1 b=" + factor_text(b)),
                 {Yvo, yo},
                 Zv,
                 entry_for_beta(b),
                 [=] { cc_term_o_vo_to_voo("ci.Gvoo", "ci.Tvo", "ci.Xo", 1.0, b, o, v); },
                 [=](ops& x, vals& z) {
                   // The matrix is operand 0 and the vector operand 1, although the kernel is
                   // given only their names. The result is a plain outer product: the vector
                   // supplies the first hole, the matrix the second hole and the particle.
                   auto X = view_of(x[0], Yvo);
                   voo_view Z{z.data(), o, v};
                   for (int i = 0; i < o; ++i)
                     for (int j = 0; j < o; ++j)
                       for (int c = 0; c < v; ++c) Z(i, j, c) = b * Z(i, j, c) + x[1][i] * X(j, c);
                 }});

  for (const double b : {1.0, 0.0})
    t.push_back({label("vooo_o_to_voo", "a=-1 b=" + factor_text(b)),
                 {Mvooo, yo},
                 Zv,
                 entry_for_beta(b),
                 [=] { cc_term_vooo_o_to_voo("ci.Gvoo", "ci.Rvooo", "ci.Xo", -1.0, b, o, v); },
                 [=](ops& x, vals& z) {
                   // The summed hole k is the third index of the vooo array, next to the particle
                   // index. The factor a = -1 is written into the loop as "- s", so changing it in
                   // the call means changing it here too.
                   auto X = view_of(x[0], Mvooo);
                   voo_view Z{z.data(), o, v};
                   for (int i = 0; i < o; ++i)
                     for (int j = 0; j < o; ++j)
                       for (int c = 0; c < v; ++c) {
                         double s = 0;
                         for (int k = 0; k < o; ++k) s += X(i, j, k, c) * x[1][k];
                         Z(i, j, c) = b * Z(i, j, c) - s;
                       }
                 }});

  t.push_back({label("vooo_voo_to_o", "x=-1"),
               {Vv, Mvooo},
               zo,
               result_entry::read,
               [=] { cc_term_vooo_voo_to_o("ci.Yvoo", "ci.Rvooo", "ci.Go", -1.0, o, v); },
               [=](ops& x, vals& z) {
                 // The free index r is the third index of the vooo array, while its leading index
                 // g is summed together with the first hole of V. The loop subtracts from z
                 // because x = -1 and the old contents count.
                 voo_view V{x[0].data(), o, v};
                 auto X = view_of(x[1], Mvooo);
                 for (int r = 0; r < o; ++r)
                   for (int g = 0; g < o; ++g)
                     for (int j = 0; j < o; ++j)
                       for (int c = 0; c < v; ++c)
                         z[r] -= X(g, j, r, c) * (2 * V(g, j, c) - V(j, g, c));
               }});

  t.push_back({label("vvoo_voo_ip", "x=-1"),
               {Vv, Md},
               zv,
               result_entry::unread,
               [=] { cc_term_vvoo_voo_ip("ci.Yvoo", "ci.Tvvoo", "ci.Qv", -1.0, o, v); },
               [=](ops& x, vals& z) {
                 // Here the exchange swaps the particle indices of the doubles, not the holes of
                 // V. Every z[p] is assigned rather than added to, in keeping with the result
                 // being marked unread.
                 voo_view V{x[0].data(), o, v};
                 auto Y = view_of(x[1], Md);
                 for (int p = 0; p < v; ++p) {
                   double s = 0;
                   for (int j = 0; j < o; ++j)
                     for (int k = 0; k < o; ++k)
                       for (int c = 0; c < v; ++c)
                         s += (2 * Y(j, k, p, c) - Y(j, k, c, p)) * V(j, k, c);
                   z[p] = -s;
                 }
               }});

  t.push_back({label("voo_o_ip", "x=-1 P=v"),
               {Md, yo},
               Zvvo,
               result_entry::unread,
               [=] { cc_term_voo_o_ip("ci.Qvvoo", "ci.Tvvoo", "ci.Xo", -1.0, o, v); },
               [=](ops& x, vals& z) {
                 // The kernel treats the v x v block as one run of pp values, so the loop does the
                 // same. The summed hole k is the leading one: for o = 3, v = 4, the element k =
                 // 2, i = 1, q = 5 is at (2 * 3 + 1) * 16 + 5 = 117.
                 const long pp = static_cast<long>(v) * v;
                 for (int i = 0; i < o; ++i)
                   for (long q = 0; q < pp; ++q) {
                     double s = 0;
                     for (int k = 0; k < o; ++k) s += x[1][k] * x[0][(k * o + i) * pp + q];
                     z[i * pp + q] = -s;
                   }
               }});

  t.push_back({label("vvoo_vvoo_to_o_ip", "x=1 P=v"),
               {Md, Zvvo},
               zo,
               result_entry::read,
               [=] { cc_term_vvoo_vvoo_to_o_ip("ci.Tvvoo", "ci.Qvvoo", "ci.Go", 1.0, o, v); },
               [=](ops& x, vals& z) {
                 // The summed hole k is the second hole of X but the row of Y, whose other hole
                 // index is fixed at 0. The exchange term swaps the two particle indices of Y.
                 auto X = view_of(x[0], Md), Y = view_of(x[1], Zvvo);
                 for (int i = 0; i < o; ++i)
                   for (int k = 0; k < o; ++k)
                     for (int q = 0; q < v; ++q)
                       for (int p = 0; p < v; ++p)
                         z[i] += X(i, k, q, p) * (2 * Y(k, 0, q, p) - Y(k, 0, p, q));
               }});

  t.push_back({label("vo_v_to_o", "x=1"),
               {Yvo, zv},
               zo,
               result_entry::read,
               [=] { cc_term_vo_v_to_o("ci.Tvo", "ci.Qv", "ci.Go", 1.0, o, v); },
               [=](ops& x, vals& z) {
                 auto X = view_of(x[0], Yvo);
                 for (int r = 0; r < o; ++r)
                   for (int c = 0; c < v; ++c) z[r] += X(r, c) * x[1][c];
               }});

  t.push_back({label("vvoo_voo_to_voo", ""),
               {Moooo, Vv},
               Zv,
               result_entry::read,
               [=] { cc_term_vvoo_voo_to_voo("ci.Gvoo", "ci.Roooo", "ci.Yvoo", o, v); },
               [=](ops& x, vals& z) {
                 // Both holes of V are summed against the first hole pair of the oooo array, and
                 // the second pair (k, j) labels the result. There is no exchange term and no
                 // prefactor.
                 auto X = view_of(x[0], Moooo);
                 voo_view V{x[1].data(), o, v}, Z{z.data(), o, v};
                 for (int k = 0; k < o; ++k)
                   for (int j = 0; j < o; ++j)
                     for (int p = 0; p < v; ++p)
                       for (int i = 0; i < o; ++i)
                         for (int m = 0; m < o; ++m) Z(k, j, p) += V(i, m, p) * X(i, m, k, j);
               }});

  t.push_back({label("voo_vvoo_ip", ""),
               {Md, Vv},
               Zv,
               result_entry::read,
               [=] { cc_term_voo_vvoo_ip("ci.Gvoo", "ci.Tvvoo", "ci.Yvoo", o, v); },
               [=](ops& x, vals& z) {
                 // First of three contractions of the doubles with V that differ in which holes
                 // are summed. This one sums the second hole of V in the 2V - V combination, and
                 // the second hole of the doubles becomes the second hole of the result.
                 auto Y = view_of(x[0], Md);
                 voo_view V{x[1].data(), o, v}, Z{z.data(), o, v};
                 for (int k = 0; k < o; ++k)
                   for (int j = 0; j < o; ++j)
                     for (int p = 0; p < v; ++p)
                       for (int i = 0; i < o; ++i)
                         for (int q = 0; q < v; ++q)
                           Z(k, j, p) += Y(i, j, q, p) * (2 * V(k, i, q) - V(i, k, q));
               }});

  t.push_back({label("voo_vvoo_ip_x", ""),
               {Md, Vv},
               Zv,
               result_entry::read,
               [=] { cc_term_voo_vvoo_ip_x("ci.Gvoo", "ci.Tvvoo", "ci.Yvoo", o, v); },
               [=](ops& x, vals& z) {
                 // Compared with voo_vvoo_ip, the result's second hole i is now the leading hole
                 // of the doubles, V enters without its exchange partner, and the sign is
                 // negative.
                 auto Y = view_of(x[0], Md);
                 voo_view V{x[1].data(), o, v}, Z{z.data(), o, v};
                 for (int k = 0; k < o; ++k)
                   for (int i = 0; i < o; ++i)
                     for (int p = 0; p < v; ++p)
                       for (int j = 0; j < o; ++j)
                         for (int q = 0; q < v; ++q) Z(k, i, p) -= Y(i, j, q, p) * V(k, j, q);
               }});

  t.push_back({label("voo_vvoo_ip_t", ""),
               {Md, Vv},
               Zv,
               result_entry::read,
               [=] { cc_term_voo_vvoo_ip_t("ci.Gvoo", "ci.Tvvoo", "ci.Yvoo", o, v); },
               [=](ops& x, vals& z) {
                 // Here the first hole of V is summed and its second hole k is kept, while the
                 // leading hole h of the doubles becomes the first hole of the result. Swapping
                 // the holes of V would test a different formula.
                 auto Y = view_of(x[0], Md);
                 voo_view V{x[1].data(), o, v}, Z{z.data(), o, v};
                 for (int h = 0; h < o; ++h)
                   for (int k = 0; k < o; ++k)
                     for (int p = 0; p < v; ++p)
                       for (int i = 0; i < o; ++i)
                         for (int q = 0; q < v; ++q) Z(h, k, p) -= Y(h, i, q, p) * V(i, k, q);
               }});

  t.push_back({label("voo_oo_ip", "a=-1 b=1"),
               {Xv, Moo},
               Zv,
               result_entry::read,
               [=] { cc_term_voo_oo_ip("ci.Gvoo", "ci.Xvoo", "ci.Foo", -1.0, 1.0, o, v); },
               [=](ops& x, vals& z) {
                 // The matrix acts on the second hole of X, with its own second index summed. M(k,
                 // j) and M(j, k) are the same only for a symmetric matrix, so the index order
                 // matters.
                 voo_view X{x[0].data(), o, v}, Z{z.data(), o, v};
                 auto M = view_of(x[1], Moo);
                 for (int i = 0; i < o; ++i)
                   for (int k = 0; k < o; ++k)
                     for (int p = 0; p < v; ++p)
                       for (int j = 0; j < o; ++j) Z(i, k, p) -= X(i, j, p) * M(k, j);
               }});

  for (const double b : {1.0, 0.0})
    t.push_back({label("oo_voo_ip", "a=-1 b=" + factor_text(b)),
                 {Xv, Moo},
                 Zv,
                 entry_for_beta(b),
                 [=] { cc_term_oo_voo_ip("ci.Gvoo", "ci.Xvoo", "ci.Foo", -1.0, b, o, v); },
                 [=](ops& x, vals& z) {
                   // The counterpart of voo_oo_ip: the matrix now acts on the first hole of X. It
                   // also runs with b = 0, so the sum is collected in s before the old value is
                   // scaled.
                   voo_view X{x[0].data(), o, v}, Z{z.data(), o, v};
                   auto M = view_of(x[1], Moo);
                   for (int i = 0; i < o; ++i)
                     for (int k = 0; k < o; ++k)
                       for (int p = 0; p < v; ++p) {
                         double s = 0;
                         for (int j = 0; j < o; ++j) s += M(i, j) * X(j, k, p);
                         Z(i, k, p) = b * Z(i, k, p) - s;
                       }
                 }});

  t.push_back({label("vvvo_vo_to_vv_ip", ""),
               {Mvvvo, Yvo},
               Zvv,
               result_entry::unread,
               [=] { cc_term_vvvo_vo_to_vv_ip("ci.Rvvvo", "ci.Tvo", "ci.Qvv", o, v); },
               [=](ops& x, vals& z) {
                 // The loop adds into Z without clearing it, so it gives the formula only when z
                 // starts at zero. The same holds for the other rows marked unread whose loops use
                 // += or -=.
                 auto X = view_of(x[0], Mvvvo), Y = view_of(x[1], Yvo), Z = view_of(z, Zvv);
                 for (int j = 0; j < v; ++j)
                   for (int p = 0; p < v; ++p)
                     for (int i = 0; i < o; ++i)
                       for (int c = 0; c < v; ++c)
                         Z(j, p) += (2 * X(i, j, c, p) - X(i, j, p, c)) * Y(i, c);
               }});

  // The flag selects between two different formulas, not between two scalings of one, so each
  // value needs its own row.
  for (const int flag : {0, 2})
    t.push_back({label("vvvo_voo_to_vvo_ip", "flag=" + std::to_string(flag)),
                 {Mvvvo, Vv},
                 Zvvo,
                 result_entry::unread,
                 [=] { cc_term_vvvo_voo_to_vvo_ip("ci.Rvvvo", "ci.Yvoo", "ci.Qvvoo", o, v, flag); },
                 [=](ops& x, vals& z) {
                   // For flag 2 the 0.5 cancels against the leading 2, which leaves 2 X V(l, j) -
                   // X V(j, l) - X' V(l, j), where X' has its last two particle indices swapped.
                   // For flag 0 only X' V(j, l) remains, with a plus sign.
                   auto X = view_of(x[0], Mvvvo), Z = view_of(z, Zvvo);
                   voo_view V{x[1].data(), o, v};
                   for (int l = 0; l < o; ++l)
                     for (int k = 0; k < v; ++k)
                       for (int p = 0; p < v; ++p)
                         for (int j = 0; j < o; ++j)
                           for (int q = 0; q < v; ++q)
                             Z(l, 0, k, p) +=
                                 flag != 0 ? 2 * X(j, k, q, p) * (V(l, j, q) - 0.5 * V(j, l, q)) -
                                                 X(j, k, p, q) * V(l, j, q)
                                           : X(j, k, p, q) * V(j, l, q);
                 }});

  for (const double a : {1.0, -1.0})
    t.push_back({label("vv_voo_ip", "a=" + factor_text(a) + " b=1"),
                 {Xv, Mvv},
                 Zv,
                 result_entry::read,
                 [=] { cc_term_vv_voo_ip("ci.Gvoo", "ci.Xvoo", "ci.Fvv", a, 1.0, o, v); },
                 [=](ops& x, vals& z) {
                   // The matrix acts on the particle index and leaves both holes in place. Both
                   // signs of a run against the same loop, which takes a from the closure's own
                   // copy.
                   voo_view X{x[0].data(), o, v}, Z{z.data(), o, v};
                   auto M = view_of(x[1], Mvv);
                   for (int i = 0; i < o; ++i)
                     for (int j = 0; j < o; ++j)
                       for (int p = 0; p < v; ++p)
                         for (int q = 0; q < v; ++q) Z(i, j, p) += a * M(p, q) * X(i, j, q);
                 }});
  return t;
}

// W[i][j][a] = 2X[i][j][a] - X[j][i][a].
vals spin_adapted(const vals& x, int o, int v) {
  vals w(x.size());
  // voo_view holds a plain double*, hence the const_cast; X is only read. The result goes to a
  // separate array because W(i, j) and W(j, i) both need the original values of the pair.
  voo_view X{const_cast<double*>(x.data()), o, v}, W{w.data(), o, v};
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int a = 0; a < v; ++a) W(i, j, a) = 2 * X(i, j, a) - X(j, i, a);
  return w;
}

// Rows for the density kernels, in the same form as ionised_cases. Both operands are now state
// arrays or vectors, and records such as ci.Foo and ci.Rvooo, operands there, are results here.
std::vector<kernel_case> cisdi_cases(int o, int v) {
  std::vector<kernel_case> t;
  const test_record Xv = voo_record("ci.Xvoo", o, v), Yv = voo_record("ci.Yvoo", o, v),
                    yo = vector_record("ci.Xo", o), y2 = vector_record("ci.Yo", o),
                    Zvooo = vooo_record("ci.Rvooo", o, v), Zoo = master_record("ci.Foo", o, o),
                    Zvv = master_record("ci.Fvv", v, v), Zvo = master_record("ci.Fvo", v, o),
                    Zoooo = oooo_record("ci.Roooo", o), Zd = doubles_record("ci.Rvvoo", o, v);
  const auto label = [&](const std::string& k, const std::string& rest) {
    return kernel_label(k, o, v, rest);
  };

  t.push_back({label("cisdi_rank2", "x=-1"),
               {yo, y2},
               Zoo,
               result_entry::unread,
               [=] { cc_term_cisdi_rank2("ci.Foo", "ci.Xo", "ci.Yo", -1.0, o); },
               [=](ops& x, vals& z) {
                 // The product is symmetrised, so z[s * o + r] equals z[r * o + s]. With vectors
                 // (1, 2) and (3, 4), s = 0 and r = 1 give -0.5 * (2 * 3 + 4 * 1) = -5, and
                 // exchanging r and s gives -5 again.
                 for (int s = 0; s < o; ++s)
                   for (int r = 0; r < o; ++r)
                     z[s * o + r] = -0.5 * (x[0][r] * x[1][s] + x[1][r] * x[0][s]);
               }});

  t.push_back({label("cisdi_o", "x=2"),
               {Xv, yo},
               Zvo,
               result_entry::unread,
               [=] { cc_term_cisdi_o("ci.Fvo", "ci.Xvoo", "ci.Xo", 2.0, o, v); },
               [=](ops& x, vals& z) {
                 // The leading 2 is the factor x of the call; the 2 inside the bracket belongs to
                 // the spin combination. The vector is contracted with the first hole of the
                 // direct term and the second hole of the exchange term.
                 voo_view X{x[0].data(), o, v};
                 auto Z = view_of(z, Zvo);
                 for (int j = 0; j < o; ++j)
                   for (int c = 0; c < v; ++c)
                     for (int k = 0; k < o; ++k)
                       Z(j, c) += 2 * x[1][k] * (2 * X(k, j, c) - X(j, k, c));
               }});

  t.push_back({label("cisdi_vooo", "x=-2"),
               {Xv, yo},
               Zvooo,
               result_entry::unread,
               [=] { cc_term_cisdi_vooo("ci.Rvooo", "ci.Xvoo", "ci.Xo", -2.0, o, v); },
               [=](ops& x, vals& z) {
                 // Nothing is summed: every element is a single product, with l taken from the
                 // vector, so the loop can assign directly.
                 vals w = spin_adapted(x[0], o, v);
                 voo_view W{w.data(), o, v};
                 auto Z = view_of(z, Zvooo);
                 for (int j = 0; j < o; ++j)
                   for (int k = 0; k < o; ++k)
                     for (int l = 0; l < o; ++l)
                       for (int p = 0; p < v; ++p) Z(j, k, l, p) = -2 * W(j, k, p) * x[1][l];
               }});

  t.push_back({label("cisdi_oo", "x=-1"),
               {Xv, Yv},
               Zoo,
               result_entry::read,
               [=] { cc_term_cisdi_oo("ci.Foo", "ci.Xvoo", "ci.Yvoo", -1.0, o, v); },
               [=](ops& x, vals& z) {
                 // Two terms are needed because either hole can be the free one: the first sums
                 // over the second holes, the second over the first holes. The row index s belongs
                 // to Y and the column r to the spin-adapted X.
                 vals w = spin_adapted(x[0], o, v);
                 voo_view W{w.data(), o, v}, Y{x[1].data(), o, v};
                 for (int s = 0; s < o; ++s)
                   for (int r = 0; r < o; ++r)
                     for (int j = 0; j < o; ++j)
                       for (int c = 0; c < v; ++c)
                         z[s * o + r] -= W(r, j, c) * Y(s, j, c) + W(j, r, c) * Y(j, s, c);
               }});

  t.push_back({label("cisdi_vv", "x=1"),
               {Xv, Yv},
               Zvv,
               result_entry::unread,
               [=] { cc_term_cisdi_vv("ci.Fvv", "ci.Xvoo", "ci.Yvoo", 1.0, o, v); },
               [=](ops& x, vals& z) {
                 // Both holes are summed, leaving the particle of Y as the row and the particle of
                 // the spin-adapted X as the column. Exchanging the operands would transpose the
                 // result.
                 vals w = spin_adapted(x[0], o, v);
                 voo_view W{w.data(), o, v}, Y{x[1].data(), o, v};
                 for (int b = 0; b < v; ++b)
                   for (int a = 0; a < v; ++a)
                     for (int i = 0; i < o; ++i)
                       for (int k = 0; k < o; ++k) z[b * v + a] += W(i, k, a) * Y(i, k, b);
               }});

  t.push_back({label("cisdi_rows", "x=1"),
               {Xv, Yv},
               Zoooo,
               result_entry::unread,
               [=] { cc_term_cisdi_rows("ci.Roooo", "ci.Xvoo", "ci.Yvoo", 1.0, o, v); },
               [=](ops& x, vals& z) {
                 // The leading hole pair (i, n) comes from Y and the trailing pair (l, j) from the
                 // spin-adapted X; only the particle index is summed.
                 vals w = spin_adapted(x[0], o, v);
                 voo_view W{w.data(), o, v}, Y{x[1].data(), o, v};
                 auto Z = view_of(z, Zoooo);
                 for (int i = 0; i < o; ++i)
                   for (int n = 0; n < o; ++n)
                     for (int l = 0; l < o; ++l)
                       for (int j = 0; j < o; ++j)
                         for (int k = 0; k < v; ++k) Z(i, n, l, j) += W(l, j, k) * Y(i, n, k);
               }});

  t.push_back({label("cisdi_pairs", "x=-1"),
               {Xv, Yv},
               Zd,
               result_entry::unread,
               [=] { cc_term_cisdi_pairs("ci.Rvvoo", "ci.Xvoo", "ci.Yvoo", -1.0, o, v); },
               [=](ops& x, vals& z) {
                 // Hole i always goes with particle p and hole j with q, although the doubles are
                 // stored as (i, j, q, p). The two products cover the summed hole k in first and
                 // in second place, and in each only Y carries the 2Y - Y combination.
                 voo_view X{x[0].data(), o, v}, Y{x[1].data(), o, v};
                 auto Z = view_of(z, Zd);
                 for (int i = 0; i < o; ++i)
                   for (int j = 0; j < o; ++j)
                     for (int q = 0; q < v; ++q)
                       for (int p = 0; p < v; ++p)
                         for (int k = 0; k < o; ++k)
                           Z(i, j, q, p) -= (2 * Y(k, i, p) - Y(i, k, p)) * X(k, j, q) +
                                            (2 * Y(i, k, p) - Y(k, i, p)) * X(j, k, q);
               }});

  t.push_back({label("cisdi_pairs_2", "x=1"),
               {Xv, Yv},
               Zd,
               result_entry::unread,
               [=] { cc_term_cisdi_pairs_2("ci.Rvvoo", "ci.Xvoo", "ci.Yvoo", 1.0, o, v); },
               [=](ops& x, vals& z) {
                 // Unlike cisdi_pairs, both factors carry the exchange combination, there is a
                 // single product, and the particles are stored as (p, q), with p still belonging
                 // to hole i.
                 voo_view X{x[0].data(), o, v}, Y{x[1].data(), o, v};
                 auto Z = view_of(z, Zd);
                 for (int i = 0; i < o; ++i)
                   for (int j = 0; j < o; ++j)
                     for (int p = 0; p < v; ++p)
                       for (int q = 0; q < v; ++q)
                         for (int k = 0; k < o; ++k)
                           Z(i, j, p, q) +=
                               (2 * X(k, j, q) - X(j, k, q)) * (2 * Y(k, i, p) - Y(i, k, p));
               }});
  return t;
}

TEST_F(store_test, IonisedStateKernelsAgainstTheirFormulas) {
  std::vector<kernel_case> t;
  // o and v differ in both shapes, so a kernel that mixes up the two extents addresses the wrong
  // elements instead of passing by chance.
  for (const auto& [o, v] : {std::pair{3, 4}, {2, 3}}) {
    for (kernel_case& c : ionised_cases(o, v)) t.push_back(std::move(c));
    for (kernel_case& c : cisdi_cases(o, v)) t.push_back(std::move(c));
  }
  run_kernel_table("ionised", t);
}

// A hole-symmetric voo array (X[i][j] = X[j][i]) of random values.
vals hole_symmetric(int o, int v, unsigned seed) {
  // The strict lower triangle is copied over the upper one, and the diagonal i = j keeps its
  // random values.
  vals x = random_values(static_cast<std::size_t>(o) * o * v, seed);
  voo_view X{x.data(), o, v};
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < i; ++j)
      for (int a = 0; a < v; ++a) X(j, i, a) = X(i, j, a);
  return x;
}

TEST_F(store_test, IonisedKernelsOnHoleSymmetricArrays) {
  const int o = 3, v = 4;
  const test_record X = voo_record("ci.Xvoo", o, v), Y = master_record("ci.Tvo", v, o),
                    z = vector_record("ci.Go", o), y = vector_record("ci.Xo", o),
                    Z = vooo_record("ci.Rvooo", o, v);
  // Separate seeds keep the operands independent. The local copies remain the source of the
  // expected values after the kernels have run on the records.
  const vals x = hole_symmetric(o, v, 11), yv = random_values(static_cast<std::size_t>(v) * o, 12),
             zv = random_values(o, 13), yo = random_values(o, 14);
  put_record(X, x);
  put_record(Y, yv);
  put_record(z, zv);
  put_record(y, yo);
  // The spin-adapted contraction reduces to the plain one: b z + a sum X[k][j][c] Y[j][c].
  cc_term_voo_vo_to_o("ci.Xvoo", "ci.Tvo", "ci.Go", 0.5, 2.0, o, v);
  // The loop below indexes the full vector without a check for the master, so gather_record has to
  // give every process all o values.
  const vals got = gather_record(z);
  for (int k = 0; k < o; ++k) {
    double s = 0;
    for (int j = 0; j < o; ++j)
      for (int c = 0; c < v; ++c) s += x[(k * o + j) * v + c] * yv[j * v + c];
    // Factors other than 0 and 1 show that each lands on its own term: 2.0 scales the old vector
    // and 0.5 the contraction.
    EXPECT_NEAR(got[k], 2.0 * zv[k] + 0.5 * s, 1e-12);
  }
  // W = X: the vooo block is x X[j][k][p] y[l].
  put_record(Z, vals(static_cast<std::size_t>(o) * o * o * v, std::nan("")));
  // The result was filled with NaN first. An element that is skipped, or computed from its old
  // value, stays NaN and fails the comparison.
  cc_term_cisdi_vooo("ci.Rvooo", "ci.Xvoo", "ci.Xo", -2.0, o, v);
  const vals w = gather_record(Z);
  for (int j = 0; j < o; ++j)
    for (int k = 0; k < o; ++k)
      for (int l = 0; l < o; ++l)
        for (int p = 0; p < v; ++p)
          EXPECT_NEAR(w[((j * o + k) * o + l) * v + p], -2.0 * x[(j * o + k) * v + p] * yo[l],
                      1e-12);
}

TEST_F(store_test, IonisedKernelsOverwriteWhereNothingContributes) {
  const int o = 2, v = 3;
  const test_record X = voo_record("ci.Xvoo", o, v), R = vvvo_record("ci.Rvvvo", o, v),
                    Q = vvo_record("ci.Qvvoo", o, v), Fvv = master_record("ci.Fvv", v, v),
                    Z = vooo_record("ci.Rvooo", o, v), y = vector_record("ci.Xo", o),
                    U = vector_record("ci.Yo", o), Foo = master_record("ci.Foo", o, o);
  // An all-zero X makes every contribution vanish while the other operands stay random, so
  // whatever is left in a result must come from its old contents.
  put_record(X, vals(static_cast<std::size_t>(o) * o * v, 0.0));
  put_record(R, random_values(static_cast<std::size_t>(o) * v * v * v, 21));
  put_record(y, random_values(o, 22));
  // An exact comparison is right here, since sums of products with zero carry no rounding error. A
  // negative zero, as a factor of -2 can produce, still compares equal, while NaN does not.
  const auto all_zero = [](const vals& got) {
    for (const double g : got) EXPECT_EQ(g, 0.0);
  };
  // Stored values (random, and NaN) are never read where every contribution is zero.
  for (const int flag : {0, 2}) {
    // Refilled for each flag, because the first call leaves zeros behind and a second call that
    // wrote nothing would then go unnoticed.
    put_record(Q, random_values(static_cast<std::size_t>(o) * v * v, 23));
    cc_term_vvvo_voo_to_vvo_ip("ci.Rvvvo", "ci.Xvoo", "ci.Qvvoo", o, v, flag);
    all_zero(gather_record(Q));
  }
  // NaN is stricter than random values: multiplying the old contents by zero would clear a random
  // number but leaves NaN in place.
  put_record(Fvv, vals(static_cast<std::size_t>(v) * v, std::nan("")));
  cc_term_cisdi_vv("ci.Fvv", "ci.Xvoo", "ci.Xvoo", 1.0, o, v);
  all_zero(gather_record(Fvv));
  // Random contents catch a kernel that returns early on zero operands without writing its result.
  put_record(Z, random_values(static_cast<std::size_t>(o) * o * o * v, 24));
  cc_term_cisdi_vooo("ci.Rvooo", "ci.Xvoo", "ci.Xo", -2.0, o, v);
  all_zero(gather_record(Z));
  // rank2 with U = V: x U[r] U[s].
  const vals u = random_values(o, 25);
  // The vector goes into one record that is then passed as both operands, so the two halves of the
  // symmetrised product are equal and 0.5 * (u[r] u[s] + u[r] u[s]) becomes u[r] u[s].
  put_record(U, u);
  put_record(Foo, random_values(static_cast<std::size_t>(o) * o, 26));
  cc_term_cisdi_rank2("ci.Foo", "ci.Yo", "ci.Yo", -1.0, o);
  // The result held random values before the call, so a match also shows that nothing of them was
  // added.
  const vals f = gather_record(Foo);
  for (int s = 0; s < o; ++s)
    for (int r = 0; r < o; ++r) EXPECT_NEAR(f[s * o + r], -u[r] * u[s], 1e-14);
}

} // namespace
} // namespace molvane
