// The closed-shell kernels without timers against plain loops of their formulas: one row per
// kernel, mode and factor form that the drivers pass, on two shapes (o = 2 leaves the third
// process of a 3-process run without rows).
#include "correlation/kernels/cc_terms.h"
#include "tests/correlation/kernel_harness.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vals = kernel_values;
using ops = std::vector<vals>;

// One problem size: o bounds the loops over the o indices and v those over the v indices in all
// the reference loops below. A record's element count follows from both, so for {3, 4} a vvoo
// record holds 4 * 4 * 3 * 3 = 144 values and for {2, 3} it holds 36.
struct shape {
  int o, v;
};
// o and v differ in both shapes, so a kernel that mixed up the two ranges would address other
// elements than the reference loop does. Keep them unequal when adding a shape.
const std::vector<shape> shapes = {{3, 4}, {2, 3}};

// Label text for the two factors. std::to_string prints six decimals, so a = -1.0 / 3 shows as
// a=-0.333333, while the kernel and the reference loop both receive the full double.
std::string ab(double a, double b) {
  return "a=" + std::to_string(a) + " b=" + std::to_string(b);
}

// Collects the cases of both shapes in one table and runs them at the end. Each shape adds 57
// cases, so the table holds 114. A new kernel needs only another push_back inside the shape loop.
TEST_F(store_test, KernelsWithoutTimersAgainstTheirFormulas) {
  // The fields of a case, in order: label, operand records, result record, whether the result's
  // entry values matter, the kernel call, and the reference loop that computes the expected
  // result.
  std::vector<kernel_case> t;
  // The lambdas below run only after this loop has ended, so they capture by value. Capturing by
  // reference would leave them with dangling o, v, factors, modes and records.
  for (const shape s : shapes) {
    const int o = s.o, v = s.v;
    // Dimensions are given in the reverse of the order in which the views are indexed: a vvoo
    // record is read as X(i, j, b, a) with the two o indices first, and a record made with (v, o)
    // is read as Y(k, c) with k < o and c < v.
    const test_record Tvvoo = doubles_record("ci.Tvvoo", o, v),
                      Zvvoo = doubles_record("ci.Zvvoo", o, v);
    // Indexed (i, c, b, a): one o index, then three v indices.
    const test_record Xvvvo = vvvo_record("ci.Xvvvo", o, v), Zvvvo = vvvo_record("ci.Zvvvo", o, v);
    // Indexed (i, j, k, a): three o indices, then one v index. The order of the first two matters,
    // because several kernels combine X(i, j, ...) with X(j, i, ...).
    const test_record Xvooo = vooo_record("ci.Xvooo", o, v), Zvooo = vooo_record("ci.Zvooo", o, v);
    const test_record Xoooo = oooo_record("ci.Xoooo", o), Zoooo = oooo_record("ci.Zoooo", o);
    // Two separate vo records, so that the kernels taking two vo factors can be given different
    // ones. With the same record twice, an exchange of the factors could not be noticed.
    const test_record Yvo = master_record("ci.Yvo", v, o), Y2vo = master_record("ci.Uvo", v, o);
    const test_record Zvo = master_record("ci.Zvo", v, o);
    const test_record Moo = master_record("ci.Moo", o, o), Zoo = master_record("ci.Zoo", o, o);
    const test_record Mvv = master_record("ci.Mvv", v, v), Zvv = master_record("ci.Zvv", v, v);

    // Three modes times three factor pairs give nine cases. The pair a = 0, b = 1 is the limiting
    // one: the sum drops out and the result has to keep its entry values.
    for (const int mode : {1, -1, -2})
      for (const auto& [a, b] : {std::pair{-2.0, 0.0}, {0.5, 1.0}, {0.0, 1.0}})
        t.push_back(
            {kernel_label("vvoo_vo_to_vo", s.o, s.v,
                          "mode=" + std::to_string(mode) + " " + ab(a, b)),
             {Tvvoo, Yvo},
             Zvo,
             entry_for_beta(b),
             [=] { cc_term_vvoo_vo_to_vo("ci.Tvvoo", "ci.Yvo", "ci.Zvo", a, b, o, v, mode); },
             [=](ops& x, vals& z) {
               // x holds the operands in the order of the case's record list, so x[0] belongs to
               // Tvvoo and x[1] to Yvo. z holds the result values and is updated in place;
               // changing the list order means changing these indices too.
               auto X = view_of(x[0], Tvvoo), Y = view_of(x[1], Yvo), Z = view_of(z, Zvo);
               for (int i = 0; i < o; ++i)
                 for (int aa = 0; aa < v; ++aa) {
                   // The loop indices are called aa and bb wherever a and b already name the
                   // factors; reusing the short names would hide the factors needed in the update
                   // below.
                   double sum = 0;
                   for (int k = 0; k < o; ++k)
                     for (int c = 0; c < v; ++c) {
                       // Mode 1 takes X as stored, mode -1 exchanges its two v indices, and mode
                       // -2 takes twice the first minus the second. With X(k, i, c, aa) = 3 and
                       // X(k, i, aa, c) = 1 the modes give 3, 1 and 5.
                       const double xx = mode == 1    ? X(k, i, c, aa)
                                         : mode == -1 ? X(k, i, aa, c)
                                                      : 2 * X(k, i, c, aa) - X(k, i, aa, c);
                       sum += xx * Y(k, c);
                     }
                   // b scales the old element once, after the whole sum is known. Applying it
                   // inside the k and c loops would scale the element o * v times.
                   Z(i, aa) = b * Z(i, aa) + a * sum;
                 }
             }});

    // This kernel has no factor on the old result: it always adds, so the entry values count and
    // the case is marked read.
    for (const double xf : {2.0, 4.0})
      t.push_back({kernel_label("vvvo_vo", s.o, s.v, "x=" + std::to_string(xf)),
                   {Xvvvo, Yvo},
                   Zvvoo,
                   result_entry::read,
                   [=] { cc_term_vvvo_vo("ci.Zvvoo", "ci.Xvvvo", "ci.Yvo", xf, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xvvvo), Y = view_of(x[1], Yvo), Z = view_of(z, Zvvoo);
                     for (int i = 0; i < o; ++i)
                       for (int j = 0; j < o; ++j)
                         for (int b = 0; b < v; ++b)
                           for (int a = 0; a < v; ++a) {
                             double sum = 0;
                             // The sum runs over the second index of X, and j enters only through
                             // Y. No partner term with (i, b) and (j, a) exchanged is added, so
                             // the expected increment is in general not symmetric under that
                             // exchange.
                             for (int c = 0; c < v; ++c) sum += X(i, c, b, a) * Y(j, c);
                             Z(i, j, b, a) += xf * sum;
                           }
                   }});

    // The first element spells out std::pair so that the list has a type; the braced pairs after
    // it are converted to that type.
    for (const auto& [a, b] : {std::pair{2.0, 0.0}, {4.0, 1.0}})
      t.push_back({kernel_label("vvoo_vo_to_vvvo", s.o, s.v, ab(a, b)),
                   {Tvvoo, Yvo},
                   Zvvvo,
                   entry_for_beta(b),
                   [=] { cc_term_vvoo_vo_to_vvvo("ci.Zvvvo", "ci.Tvvoo", "ci.Yvo", a, b, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Tvvoo), Y = view_of(x[1], Yvo), Z = view_of(z, Zvvvo);
                     for (int i = 0; i < o; ++i)
                       for (int c = 0; c < v; ++c)
                         for (int bb = 0; bb < v; ++bb)
                           for (int aa = 0; aa < v; ++aa) {
                             // The sum over j replaces the second o index of X by the v index c of
                             // Y. The weight is twice X minus X with its v indices exchanged, for
                             // every case of this kernel.
                             double sum = 0;
                             for (int j = 0; j < o; ++j)
                               sum += (2 * X(i, j, bb, aa) - X(i, j, aa, bb)) * Y(j, c);
                             Z(i, c, bb, aa) = b * Z(i, c, bb, aa) + a * sum;
                           }
                   }});

    // Unlike vvvo_vo above, this form overwrites the result and takes no factor, so the entry is
    // marked unread.
    for (const int mode : {1, -1})
      t.push_back({kernel_label("vvvo_vo_t", s.o, s.v, "mode=" + std::to_string(mode)),
                   {Xvvvo, Yvo},
                   Zvvoo,
                   result_entry::unread,
                   [=] { cc_term_vvvo_vo_t("ci.Zvvoo", "ci.Xvvvo", "ci.Yvo", o, v, mode); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xvvvo), Y = view_of(x[1], Yvo), Z = view_of(z, Zvvoo);
                     for (int i = 0; i < o; ++i)
                       for (int j = 0; j < o; ++j)
                         for (int b = 0; b < v; ++b)
                           for (int a = 0; a < v; ++a) {
                             // k runs over v here, despite the letter. The result index a sits in
                             // the second place of X, and the mode decides whether k is the fourth
                             // index (mode 1) or the third (mode -1), with b taking the other
                             // place.
                             double sum = 0;
                             for (int k = 0; k < v; ++k)
                               sum += (mode == -1 ? X(i, a, k, b) : X(i, a, b, k)) * Y(j, k);
                             Z(i, j, b, a) = sum;
                           }
                   }});

    for (const double xf : {-2.0, 2.0, -4.0})
      t.push_back({kernel_label("vooo_vo", s.o, s.v, "x=" + std::to_string(xf)),
                   {Xvooo, Yvo},
                   Zvvoo,
                   result_entry::read,
                   [=] { cc_term_vooo_vo("ci.Zvvoo", "ci.Xvooo", "ci.Yvo", xf, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Yvo), Z = view_of(z, Zvvoo);
                     for (int i = 0; i < o; ++i)
                       for (int j = 0; j < o; ++j)
                         for (int b = 0; b < v; ++b)
                           for (int a = 0; a < v; ++a) {
                             // The third index of X is summed against Y, which supplies b, while
                             // i, j and a stay in place from X. The negative factors make the
                             // kernel subtract from the entry values.
                             double sum = 0;
                             for (int k = 0; k < o; ++k) sum += X(i, j, k, a) * Y(k, b);
                             Z(i, j, b, a) += xf * sum;
                           }
                   }});

    // The table starts from std::tuple because a mode comes with both factors. The list holds
    // chosen combinations, not every mode with every pair.
    for (const auto& [mode, a, b] :
         {std::tuple{-2, 1.0, 1.0}, {-2, -4.0, 0.0}, {1, 1.0, 0.0}, {-1, -2.0, 1.0}})
      t.push_back(
          {kernel_label("vvoo_vo_to_vooo", s.o, s.v,
                        "mode=" + std::to_string(mode) + " " + ab(a, b)),
           {Tvvoo, Yvo},
           Zvooo,
           entry_for_beta(b),
           [=] { cc_term_vvoo_vo_to_vooo("ci.Zvooo", "ci.Tvvoo", "ci.Yvo", a, b, o, v, mode); },
           [=](ops& x, vals& z) {
             auto X = view_of(x[0], Tvvoo), Y = view_of(x[1], Yvo), Z = view_of(z, Zvooo);
             for (int i = 0; i < o; ++i)
               for (int j = 0; j < o; ++j)
                 for (int k = 0; k < o; ++k)
                   for (int aa = 0; aa < v; ++aa) {
                     double sum = 0;
                     // Only mode -2 uses the combination of twice X minus the exchanged X. Modes 1
                     // and -1 both expect the plain X(i, j, c, aa), so here, unlike in
                     // vvoo_vo_to_vo, the two share one formula.
                     for (int c = 0; c < v; ++c)
                       sum += (mode == -2 ? 2 * X(i, j, c, aa) - X(i, j, aa, c) : X(i, j, c, aa)) *
                              Y(k, c);
                     Z(i, j, k, aa) = b * Z(i, j, k, aa) + a * sum;
                   }
           }});

    // The flag decides whether a second product, with the roles of the two vo factors exchanged,
    // joins the sum.
    for (const auto& [xf, flag] : {std::pair{-2.0, 0}, {-4.0, 1}})
      t.push_back(
          {kernel_label("oooo_vo_vo", s.o, s.v,
                        "x=" + std::to_string(xf) + " flag=" + std::to_string(flag)),
           {Xoooo, Yvo, Y2vo},
           Zvvoo,
           result_entry::read,
           [=] { cc_term_oooo_vo_vo("ci.Zvvoo", "ci.Xoooo", "ci.Yvo", "ci.Uvo", xf, o, v, flag); },
           [=](ops& x, vals& z) {
             auto X = view_of(x[0], Xoooo), Y1 = view_of(x[1], Yvo), Y2 = view_of(x[2], Y2vo);
             auto Z = view_of(z, Zvvoo);
             // Any nonzero flag counts as 1. With flag 0 the product Y2(l, a) * Y1(j, b) is
             // multiplied by zero and only Y1(l, a) * Y2(j, b) remains, so the order of the two
             // operands matters; with flag 1 it does not.
             const double f = flag != 0 ? 1 : 0;
             for (int i = 0; i < o; ++i)
               for (int k = 0; k < o; ++k)
                 for (int b = 0; b < v; ++b)
                   for (int a = 0; a < v; ++a) {
                     double sum = 0;
                     // j and l are the first two indices of X and are summed; i and k, its last
                     // two, become the o indices of the result. For o = 2 that makes four terms
                     // per element.
                     for (int j = 0; j < o; ++j)
                       for (int l = 0; l < o; ++l)
                         sum += X(j, l, i, k) * (Y1(l, a) * Y2(j, b) + f * Y2(l, a) * Y1(j, b));
                     Z(i, k, b, a) += xf * sum;
                   }
           }});

    // The matrix acts on the second o index of X. Mode 1 reads M(k, j) and mode -1 its transpose
    // M(j, k), so the modes would coincide for a symmetric M.
    for (const auto& [mode, a, b] : {std::tuple{1, -2.0, 1.0}, {-1, 1.0, 0.0}})
      t.push_back(
          {kernel_label("vvoo_oo_j", s.o, s.v, "mode=" + std::to_string(mode) + " " + ab(a, b)),
           {Tvvoo, Moo},
           Zvvoo,
           entry_for_beta(b),
           [=] { cc_term_vvoo_oo_j("ci.Zvvoo", "ci.Tvvoo", "ci.Moo", a, b, o, v, mode); },
           [=](ops& x, vals& z) {
             auto X = view_of(x[0], Tvvoo), M = view_of(x[1], Moo), Z = view_of(z, Zvvoo);
             for (int i = 0; i < o; ++i)
               for (int k = 0; k < o; ++k)
                 for (int bb = 0; bb < v; ++bb)
                   for (int aa = 0; aa < v; ++aa) {
                     double sum = 0;
                     for (int j = 0; j < o; ++j)
                       sum += X(i, j, bb, aa) * (mode == -1 ? M(j, k) : M(k, j));
                     Z(i, k, bb, aa) = b * Z(i, k, bb, aa) + a * sum;
                   }
           }});

    // Here the matrix acts on the last index of X. The modes again choose between M(aa, c) and the
    // transpose M(c, aa), and the pair with b = 0 checks that the result is replaced rather than
    // added to.
    for (const auto& [mode, a, b] : {std::tuple{1, -2.0, 1.0}, {-1, 2.0, 1.0}, {1, 2.0, 0.0}})
      t.push_back(
          {kernel_label("vvoo_vv_b", s.o, s.v, "mode=" + std::to_string(mode) + " " + ab(a, b)),
           {Tvvoo, Mvv},
           Zvvoo,
           entry_for_beta(b),
           [=] { cc_term_vvoo_vv_b("ci.Zvvoo", "ci.Tvvoo", "ci.Mvv", a, b, o, v, mode); },
           [=](ops& x, vals& z) {
             auto X = view_of(x[0], Tvvoo), M = view_of(x[1], Mvv), Z = view_of(z, Zvvoo);
             for (int i = 0; i < o; ++i)
               for (int j = 0; j < o; ++j)
                 for (int bb = 0; bb < v; ++bb)
                   for (int aa = 0; aa < v; ++aa) {
                     double sum = 0;
                     for (int c = 0; c < v; ++c)
                       sum += (mode == -1 ? M(c, aa) : M(aa, c)) * X(i, j, bb, c);
                     Z(i, j, bb, aa) = b * Z(i, j, bb, aa) + a * sum;
                   }
           }});

    // Takes no mode or factor, hence the empty label text.
    t.push_back({kernel_label("vooo_vo_to_oo", s.o, s.v, ""),
                 {Xvooo, Yvo},
                 Zoo,
                 result_entry::unread,
                 [=] { cc_term_vooo_vo_to_oo("ci.Xvooo", "ci.Yvo", "ci.Zoo", o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Yvo), Z = view_of(z, Zoo);
                   for (int r = 0; r < o; ++r)
                     for (int i = 0; i < o; ++i) {
                       // Each element sums over j and c, which is 2 * 3 = 6 terms for the shape
                       // {2, 3}. The subtracted term exchanges the first two indices of X and
                       // leaves r and c in place.
                       double sum = 0;
                       for (int j = 0; j < o; ++j)
                         for (int c = 0; c < v; ++c)
                           sum += (2 * X(i, j, r, c) - X(j, i, r, c)) * Y(j, c);
                       // The free index from the third place of X comes first in the result.
                       // Storing the sum at (i, r) would give the transpose.
                       Z(r, i) = sum;
                     }
                 }});

    for (const double xf : {1.0, 2.0})
      t.push_back({kernel_label("vooo_vo_to_oooo", s.o, s.v, "x=" + std::to_string(xf)),
                   {Xvooo, Yvo},
                   Zoooo,
                   result_entry::unread,
                   [=] { cc_term_vooo_vo_to_oooo("ci.Zoooo", "ci.Xvooo", "ci.Yvo", xf, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Yvo), Z = view_of(z, Zoooo);
                     for (int i = 0; i < o; ++i)
                       for (int l = 0; l < o; ++l)
                         for (int j = 0; j < o; ++j)
                           for (int k = 0; k < o; ++k) {
                             double sum = 0;
                             // Y turns the last index of X, a v index, into the o index k, which
                             // becomes the last index of the result. The factor is applied on
                             // assignment, so the old values do not enter.
                             for (int c = 0; c < v; ++c) sum += Y(k, c) * X(i, l, j, c);
                             Z(i, l, j, k) = xf * sum;
                           }
                   }});

    t.push_back({kernel_label("vooo_oo_to_vo", s.o, s.v, "x=-0.5"),
                 {Xvooo, Moo},
                 Zvo,
                 result_entry::read,
                 [=] { cc_term_vooo_oo_to_vo("ci.Xvooo", "ci.Moo", "ci.Zvo", -0.5, o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvooo), M = view_of(x[1], Moo), Z = view_of(z, Zvo);
                   for (int j = 0; j < o; ++j)
                     for (int c = 0; c < v; ++c) {
                       double sum = 0;
                       // All of M is summed, so i and k must keep their order: i is the first
                       // index of X in the leading term and k the third. Reading M(k, i) would
                       // agree only for a symmetric M.
                       for (int i = 0; i < o; ++i)
                         for (int k = 0; k < o; ++k)
                           sum += (2 * X(i, j, k, c) - X(j, i, k, c)) * M(i, k);
                       Z(j, c) += -0.5 * sum;
                     }
                 }});

    t.push_back({kernel_label("vvvo_vv_to_vo", s.o, s.v, "x=0.5"),
                 {Xvvvo, Mvv},
                 Zvo,
                 result_entry::read,
                 [=] { cc_term_vvvo_vv_to_vo("ci.Xvvvo", "ci.Mvv", "ci.Zvo", 0.5, o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvvvo), M = view_of(x[1], Mvv), Z = view_of(z, Zvo);
                   for (int i = 0; i < o; ++i)
                     for (int r = 0; r < v; ++r) {
                       double sum = 0;
                       // Both j and c run over v. M is read as M(c, j), with the second index of X
                       // last; the weight pairs X with the same element after its last two indices
                       // are exchanged.
                       for (int j = 0; j < v; ++j)
                         for (int c = 0; c < v; ++c)
                           sum += (2 * X(i, j, r, c) - X(i, j, c, r)) * M(c, j);
                       Z(i, r) += 0.5 * sum;
                     }
                 }});

    // The factor -1.0 / 3 has no exact binary form, so this row also covers a factor that is not a
    // round number.
    for (const auto& [mode, a, b] : {std::tuple{1, 1.0, 1.0}, {1, -1.0 / 3, 0.0}, {-1, 2.0, 1.0}})
      t.push_back(
          {kernel_label("vo_vo_to_vvoo", s.o, s.v, "mode=" + std::to_string(mode) + " " + ab(a, b)),
           {Yvo, Y2vo},
           Zvvoo,
           entry_for_beta(b),
           [=] { cc_term_vo_vo_to_vvoo("ci.Zvvoo", "ci.Yvo", "ci.Uvo", a, b, o, v, mode); },
           [=](ops& x, vals& z) {
             auto T = view_of(x[0], Yvo), U = view_of(x[1], Y2vo), Z = view_of(z, Zvvoo);
             for (int i = 0; i < o; ++i)
               for (int j = 0; j < o; ++j)
                 for (int bb = 0; bb < v; ++bb)
                   for (int aa = 0; aa < v; ++aa) {
                     // The value is unchanged when T and U trade places, and also when (i, bb) and
                     // (j, aa) do. With T(j, aa) = 2, U(i, bb) = 3, U(j, aa) = 1 and T(i, bb) = 4
                     // it is 6 + 4 = 10.
                     const double value = T(j, aa) * U(i, bb) + U(j, aa) * T(i, bb);
                     // Mode -1 stores the value with the two v indices exchanged. The loops still
                     // reach every element exactly once, so b scales each old value once in either
                     // mode.
                     double& zz = mode == -1 ? Z(i, j, aa, bb) : Z(i, j, bb, aa);
                     zz = b * zz + a * value;
                   }
           }});

    // Both modes add to the result; they differ only in reading M as stored or transposed.
    for (const auto& [mode, xf] : {std::pair{1, -1.0}, {-1, -0.5}})
      t.push_back({kernel_label("vv_vo_to_vo", s.o, s.v,
                                "mode=" + std::to_string(mode) + " x=" + std::to_string(xf)),
                   {Mvv, Yvo},
                   Zvo,
                   result_entry::read,
                   [=] { cc_term_vv_vo_to_vo("ci.Zvo", "ci.Mvv", "ci.Yvo", xf, o, v, mode); },
                   [=](ops& x, vals& z) {
                     auto M = view_of(x[0], Mvv), Y = view_of(x[1], Yvo), Z = view_of(z, Zvo);
                     for (int i = 0; i < o; ++i)
                       for (int a = 0; a < v; ++a) {
                         double sum = 0;
                         for (int c = 0; c < v; ++c)
                           sum += (mode == -1 ? M(c, a) : M(a, c)) * Y(i, c);
                         Z(i, a) += xf * sum;
                       }
                   }});

    for (const auto& [mode, a, b] : {std::tuple{1, -2.0, 1.0}, {-1, 1.0, 0.0}, {-1, -0.5, 1.0}})
      t.push_back(
          {kernel_label("oo_vo_to_vo", s.o, s.v, "mode=" + std::to_string(mode) + " " + ab(a, b)),
           {Moo, Yvo},
           Zvo,
           entry_for_beta(b),
           [=] { cc_term_oo_vo_to_vo("ci.Zvo", "ci.Moo", "ci.Yvo", a, b, o, v, mode); },
           [=](ops& x, vals& z) {
             auto M = view_of(x[0], Moo), Y = view_of(x[1], Yvo), Z = view_of(z, Zvo);
             for (int k = 0; k < o; ++k)
               for (int c = 0; c < v; ++c) {
                 double sum = 0;
                 // M turns the o index j of Y into k. Mode 1 takes the row k of M, mode -1 the
                 // column k.
                 for (int j = 0; j < o; ++j) sum += Y(j, c) * (mode == -1 ? M(j, k) : M(k, j));
                 Z(k, c) = b * Z(k, c) + a * sum;
               }
           }});

    // Each factor pair yields two cases from the same two vo operands: one sums over v and leaves
    // an oo matrix, the other sums over o and leaves a vv matrix.
    for (const auto& [a, b] : {std::pair{1.0, 0.0}, {-0.5, 1.0}}) {
      t.push_back({kernel_label("vo_vo_to_oo", s.o, s.v, ab(a, b)),
                   {Yvo, Y2vo},
                   Zoo,
                   entry_for_beta(b),
                   [=] { cc_term_vo_vo_to_oo("ci.Zoo", "ci.Yvo", "ci.Uvo", a, b, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Yvo), Y = view_of(x[1], Y2vo), Z = view_of(z, Zoo);
                     for (int l = 0; l < o; ++l)
                       for (int k = 0; k < o; ++k) {
                         double sum = 0;
                         for (int c = 0; c < v; ++c) sum += X(k, c) * Y(l, c);
                         // The first operand supplies the last index of the result and the second
                         // operand the first index. Exchanging the operands would give the
                         // transposed matrix.
                         Z(l, k) = b * Z(l, k) + a * sum;
                       }
                   }});
      t.push_back({kernel_label("vo_vo_to_vv", s.o, s.v, ab(a, b)),
                   {Yvo, Y2vo},
                   Zvv,
                   entry_for_beta(b),
                   [=] { cc_term_vo_vo_to_vv("ci.Zvv", "ci.Yvo", "ci.Uvo", a, b, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Yvo), Y = view_of(x[1], Y2vo), Z = view_of(z, Zvv);
                     for (int bb = 0; bb < v; ++bb)
                       for (int aa = 0; aa < v; ++aa) {
                         double sum = 0;
                         for (int k = 0; k < o; ++k) sum += X(k, aa) * Y(k, bb);
                         // The same rule as for the oo matrix: aa, the last index, comes from the
                         // first operand.
                         Z(bb, aa) = b * Z(bb, aa) + a * sum;
                       }
                   }});
    }

    t.push_back({kernel_label("vooo_trace_to_vo", s.o, s.v, ""),
                 {Xvooo},
                 Zvo,
                 result_entry::unread,
                 [=] { cc_term_vooo_trace_to_vo("ci.Xvooo", "ci.Zvo", o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvooo), Z = view_of(z, Zvo);
                   for (int j = 0; j < o; ++j)
                     for (int c = 0; c < v; ++c) {
                       double sum = 0;
                       // The repeated index k always includes the third place of X, paired with
                       // the first place in the leading term and with the second in the subtracted
                       // one.
                       for (int k = 0; k < o; ++k) sum += 2 * X(k, j, k, c) - X(j, k, k, c);
                       Z(j, c) = sum;
                     }
                 }});

    // The kernel receives no v, since neither X nor the result has a v index; v appears only in
    // the label.
    for (const int mode : {1, -1})
      t.push_back({kernel_label("oooo_trace_to_oo", s.o, s.v, "mode=" + std::to_string(mode)),
                   {Xoooo},
                   Zoo,
                   result_entry::unread,
                   [=] { cc_term_oooo_trace_to_oo("ci.Xoooo", "ci.Zoo", o, mode); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xoooo), Z = view_of(z, Zoo);
                     for (int j = 0; j < o; ++j)
                       for (int m = 0; m < o; ++m) {
                         double sum = 0;
                         // Mode 1 equals mode -1 with both index pairs of X exchanged: X(j, k, m,
                         // k) becomes X(k, j, k, m). The modes therefore agree for an X that has
                         // this symmetry and differ for a general one.
                         for (int k = 0; k < o; ++k)
                           sum += mode == -1 ? 2 * X(j, k, m, k) - X(k, j, m, k)
                                             : 2 * X(k, j, k, m) - X(j, k, k, m);
                         Z(j, m) = sum;
                       }
                   }});

    // Both modes run with b = 0 and with b = 1, and each row feeds two kernels: the trace over the
    // o pair and the trace over the v pair.
    for (const auto& [mode, a, b] :
         {std::tuple{1, 1.0, 0.0}, {-1, 2.0, 1.0}, {1, 2.0, 1.0}, {-1, 1.0, 0.0}}) {
      t.push_back({kernel_label("vvoo_trace_to_vv", s.o, s.v,
                                "mode=" + std::to_string(mode) + " " + ab(a, b)),
                   {Tvvoo},
                   Zvv,
                   entry_for_beta(b),
                   [=] { cc_term_vvoo_trace_to_vv("ci.Tvvoo", "ci.Zvv", a, b, o, v, mode); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Tvvoo), Z = view_of(z, Zvv);
                     for (int bb = 0; bb < v; ++bb)
                       for (int aa = 0; aa < v; ++aa) {
                         double sum = 0;
                         // Only elements with equal o indices contribute. Mode -1 exchanges the v
                         // indices on the reading side, which yields the transpose of the mode 1
                         // sum.
                         for (int i = 0; i < o; ++i)
                           sum += mode == -1 ? X(i, i, aa, bb) : X(i, i, bb, aa);
                         Z(bb, aa) = b * Z(bb, aa) + a * sum;
                       }
                   }});
      t.push_back({kernel_label("vvoo_trace_to_oo", s.o, s.v,
                                "mode=" + std::to_string(mode) + " " + ab(a, b)),
                   {Tvvoo},
                   Zoo,
                   entry_for_beta(b),
                   [=] { cc_term_vvoo_trace_to_oo("ci.Tvvoo", "ci.Zoo", a, b, o, v, mode); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Tvvoo), Z = view_of(z, Zoo);
                     for (int i = 0; i < o; ++i)
                       for (int j = 0; j < o; ++j) {
                         double sum = 0;
                         for (int c = 0; c < v; ++c) sum += X(i, j, c, c);
                         // Here the transposition is on the writing side: mode -1 stores the sum
                         // for (i, j) at (j, i). The old value has to be taken from that same
                         // element, which the reference zz ensures.
                         double& zz = mode == -1 ? Z(j, i) : Z(i, j);
                         zz = b * zz + a * sum;
                       }
                   }});
    }
  }
  // Nothing has been computed up to this point; the table only describes the work, and both the
  // kernels and their reference loops are handed over here.
  run_kernel_table("cc_terms", t);
}

} // namespace
} // namespace molvane
