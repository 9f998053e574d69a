// The open-shell kernels without timers against plain loops of their formulas: one row per
// kernel, mode and factor form that the drivers pass, on spin blocks whose counts all differ
// (the second set leaves the third process of a 3-process run without rows of some records);
// the closed-shell shapes against the closed-shell kernels; empty spin blocks.
#include "correlation/kernels/cc_terms.h"
#include "correlation/kernels/cc_terms_u.h"
#include "tests/correlation/kernel_harness.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vals = kernel_values;
using ops = std::vector<vals>;

// Five counts, all different, given to the count arguments of each kernel in turn.
struct counts {
  // The fields carry no fixed meaning. The comment above each kernel block in cases_u says which
  // count serves as which extent, so a count can be an occupied number for one kernel and a
  // virtual number for another.
  int n1, n2, n3, n4, n5;
};
// Because the counts in a set all differ, a kernel that mixes up two extents steps through its
// records differently from the reference loops instead of agreeing by accident. The second set
// also has n4 = 1, which covers extents of a single element.
const std::vector<counts> count_sets = {{3, 2, 4, 5, 6}, {2, 4, 3, 1, 5}};

// X(row, block, slow, fast) records.
test_record rec(const std::string& name, int rows, int blocks, int slow, int fast) {
  // The arguments come in index order, slowest first, while the record lists its extents fastest
  // first, so the order is turned round here. rec("ci.X", 2, 3, 5, 4) becomes {name, 4, 5, 3, 2,
  // 1} and is read as X(row, block, slow, fast) with the ranges 2, 3, 5 and 4.
  return {name, fast, slow, blocks, rows, 1};
}
test_record mat(const std::string& name, int slow, int fast) {
  // The same reversal for a matrix: callers write (slow, fast) as they index it, and master_record
  // takes the fast extent first.
  return master_record(name, fast, slow);
}

std::string text(const counts& c, const std::string& rest) {
  // The counts are joined without a separator, so {3, 2, 4, 5, 6} gives "32456". The label stays
  // unambiguous only while each count is a single digit.
  return std::to_string(c.n1) + std::to_string(c.n2) + std::to_string(c.n3) + std::to_string(c.n4) +
         std::to_string(c.n5) + " " + rest;
}
// Spells out both factors, so that rows differing only in a or b can be told apart by their label.
std::string ab(double a, double b) {
  return "a=" + factor_text(a) + " b=" + factor_text(b);
}

// Builds the rows for one set of counts. A row holds its label, the operand records, the result
// record, how the result's entry values are treated, the kernel call and the reference loops. The
// two lambdas run after this function has returned, so they capture counts, factors and records by
// value; capturing by reference would leave them dangling. Reference loops get the operands in the
// order of the row's operand list.
std::vector<kernel_case> cases_u(const counts& c) {
  std::vector<kernel_case> t;
  const int n1 = c.n1, n2 = c.n2, n3 = c.n3, n4 = c.n4, n5 = c.n5;

  // vvoo_vo_to_vo_u (B, R, P, Q) = (n1, n2, n3, n4).
  for (const int mode : {1, -1})
    for (const auto& [a, b] : {std::pair{-1.0, 0.0}, {-0.5, 1.0}, {2.0, 1.0}}) {
      // With the first set this gives B = 3, R = 2, P = 4, Q = 5, so in mode 1 X is 2x3x5x4, Y is
      // 2x5 and Z is 3x4.
      const int B = n1, R = n2, P = n3, Q = n4;
      // The mode tells which of p and q is the fast index of X. The record's shape must change
      // along with the index order in the reference loop, or the view would address the wrong
      // elements.
      const test_record X = mode == 1 ? rec("ci.X", R, B, Q, P) : rec("ci.X", R, B, P, Q),
                        Y = mat("ci.Y", R, Q), Z = mat("ci.Z", B, P);
      // The kernel finds its records by name, so the strings in the call must match the names
      // given to X, Y and Z above. Swapping two of them would still compile.
      t.push_back({"vvoo_vo_to_vo_u " + text(c, "mode=" + std::to_string(mode) + " " + ab(a, b)),
                   {X, Y},
                   Z,
                   entry_for_beta(b),
                   [=] { cc_term_vvoo_vo_to_vo_u("ci.X", "ci.Y", "ci.Z", a, b, B, R, P, Q, mode); },
                   [=](ops& x, vals& z) {
                     // The views take the record description for their extents, so the loops below
                     // can index in the written order without computing offsets.
                     auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                     for (int j = 0; j < B; ++j)
                       for (int p = 0; p < P; ++p) {
                         // The sum runs over k, the row index of X, so one element of Z draws on
                         // all rows of X. It is completed before b is applied.
                         double sum = 0;
                         for (int k = 0; k < R; ++k)
                           for (int q = 0; q < Q; ++q)
                             sum += (mode == 1 ? XX(k, j, q, p) : XX(k, j, p, q)) * YY(k, q);
                         // b scales the old value once per element. The product is formed even for
                         // b = 0, so the loop needs finite numbers in z on entry: zero times a NaN
                         // is still a NaN.
                         ZZ(j, p) = b * ZZ(j, p) + a * sum;
                       }
                   }});
    }

  // vvoo_vo_to_vo_u2 (B, R, P, Q) = (n2, n1, n4, n3).
  for (const int mode : {1, -1})
    for (const auto& [a, b] : {std::pair{1.0, 0.0}, {-1.0, 1.0}}) {
      // The counts are dealt out in another order than in the block before: the first set now
      // gives B = 2, R = 3, P = 5, Q = 4. The row count thus comes from n1 here, and from n2 in
      // the block before.
      const int B = n2, R = n1, P = n4, Q = n3;
      // Y now carries the block index j and p, and the row index i of X survives into Z. In mode 1
      // of the first set X is 3x2x4x5, Y is 2x5 and Z is 3x4.
      const test_record X = mode == 1 ? rec("ci.X", R, B, Q, P) : rec("ci.X", R, B, P, Q),
                        Y = mat("ci.Y", B, P), Z = mat("ci.Z", R, Q);
      t.push_back(
          {"vvoo_vo_to_vo_u2 " + text(c, "mode=" + std::to_string(mode) + " " + ab(a, b)),
           {X, Y},
           Z,
           entry_for_beta(b),
           [=] { cc_term_vvoo_vo_to_vo_u2("ci.X", "ci.Y", "ci.Z", a, b, B, R, P, Q, mode); },
           [=](ops& x, vals& z) {
             auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
             for (int i = 0; i < R; ++i)
               for (int q = 0; q < Q; ++q) {
                 // The sum covers j and p with i held fixed, so row i of Z needs only row i of X,
                 // unlike the first kernel, which sums over the rows.
                 double sum = 0;
                 for (int j = 0; j < B; ++j)
                   for (int p = 0; p < P; ++p)
                     sum += (mode == 1 ? XX(i, j, q, p) : XX(i, j, p, q)) * YY(j, p);
                 ZZ(i, q) = b * ZZ(i, q) + a * sum;
               }
           }});
    }

  // vvvo_vo_u (A, R, Bd, G) = (n1, n2, n3, n4).
  for (const double xf : {1.0, 2.0}) {
    // Bd is used for two indices of X, the summed block index k and the free fast index d. Both
    // have the same range, so exchanging them would stay in bounds and show up only in the values.
    const int A = n1, R = n2, Bd = n3, G = n4;
    const test_record Z = rec("ci.Z", R, A, G, Bd), X = rec("ci.X", R, Bd, G, Bd),
                      Y = mat("ci.Y", A, Bd);
    t.push_back({"vvvo_vo_u " + text(c, "x=" + factor_text(xf)),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vvvo_vo_u("ci.Z", "ci.X", "ci.Y", xf, A, R, Bd, G); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < A; ++j)
                       for (int g = 0; g < G; ++g)
                         for (int d = 0; d < Bd; ++d) {
                           double sum = 0;
                           for (int k = 0; k < Bd; ++k) sum += XX(i, k, g, d) * YY(j, k);
                           // The kernel has no b argument: it adds to Z, which is why the row
                           // marks the entry values as read. The factor 2 next to 1 shows whether
                           // xf is applied exactly once.
                           ZZ(i, j, g, d) += xf * sum;
                         }
                 }});
  }

  // vvvo_vo_u2 (B, R, A, Bd) = (n2, n1, n3, n4).
  {
    // The first set gives B = 2, R = 3, A = 4, Bd = 5: Z is 3x2x5x4, X is 2x5x4x5 and Y is 3x5.
    const int B = n2, R = n1, A = n3, Bd = n4;
    const double xf = -1.0;
    // X has its rows over j and Z has its rows over i. The two records are therefore split by
    // different indices, and a row of X contributes to all rows of Z.
    const test_record Z = rec("ci.Z", R, B, Bd, A), X = rec("ci.X", B, Bd, A, Bd),
                      Y = mat("ci.Y", R, Bd);
    t.push_back({"vvvo_vo_u2 " + text(c, "x=-1"),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vvvo_vo_u2("ci.Z", "ci.X", "ci.Y", xf, B, R, A, Bd); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < B; ++j)
                       for (int r = 0; r < Bd; ++r)
                         for (int cc = 0; cc < A; ++cc) {
                           // The last two indices also change places on the way: X holds (cc, r)
                           // and Z holds (r, cc). The sum over k replaces the block index of X by
                           // the row index i of Y.
                           double sum = 0;
                           for (int k = 0; k < Bd; ++k) sum += XX(j, k, cc, r) * YY(i, k);
                           ZZ(i, j, r, cc) += xf * sum;
                         }
                 }});
  }

  // vvoo_vo_to_vvvo_u (G, R, D, E) = (n1, n2, n3, n4).
  for (const auto& [a, b] : {std::pair{1.0, 0.0}, {-1.0, 1.0}}) {
    // D is the extent of the fast index of X and also of the index n that Y brings in, so Z has D
    // blocks. With the first set X is 2x3x5x4, Y is 3x4 and Z is 2x4x5x4.
    const int G = n1, R = n2, D = n3, E = n4;
    const test_record X = rec("ci.X", R, G, E, D), Z = rec("ci.Z", R, D, E, D),
                      Y = mat("ci.Y", G, D);
    t.push_back({"vvoo_vo_to_vvvo_u " + text(c, ab(a, b)),
                 {X, Y},
                 Z,
                 entry_for_beta(b),
                 [=] { cc_term_vvoo_vo_to_vvvo_u("ci.Z", "ci.X", "ci.Y", a, b, G, R, D, E); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int n = 0; n < D; ++n)
                       for (int e = 0; e < E; ++e)
                         for (int d = 0; d < D; ++d) {
                           double sum = 0;
                           for (int k = 0; k < G; ++k) sum += XX(i, k, e, d) * YY(k, n);
                           // Index k of X is replaced by n while i, e and d pass through
                           // unchanged. For (a, b) = (1, 0) the old Z drops out, and for (-1, 1)
                           // the sum is subtracted from it.
                           ZZ(i, n, e, d) = b * ZZ(i, n, e, d) + a * sum;
                         }
                 }});
  }

  // vvoo_vo_to_vvvo_u2 (G, R, D, E, N) = (n1, n2, n3, n4, n5).
  for (const auto& [a, mode] : {std::pair{0.5, 1}, {-0.5, -1}, {1.0, 1}}) {
    // N is a free extent of its own, unlike the kernel before, where the block index of Z has the
    // range D. The first set gives X 2x3x5x6 and Y 3x4, with Z 2x6x5x4 in mode 1 and 2x6x4x5 in
    // mode -1.
    const int G = n1, R = n2, D = n3, E = n4, N = n5;
    // b is 1 in all three rows, so the entry values always count and the row can state
    // result_entry::read without asking entry_for_beta.
    const double b = 1.0;
    const test_record X = rec("ci.X", R, G, E, N),
                      Z = mode == 1 ? rec("ci.Z", R, N, E, D) : rec("ci.Z", R, N, D, E),
                      Y = mat("ci.Y", G, D);
    t.push_back(
        {"vvoo_vo_to_vvvo_u2 " + text(c, "mode=" + std::to_string(mode) + " " + ab(a, b)),
         {X, Y},
         Z,
         result_entry::read,
         [=] { cc_term_vvoo_vo_to_vvvo_u2("ci.Z", "ci.X", "ci.Y", a, b, G, R, D, E, N, mode); },
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           for (int m = 0; m < R; ++m)
             for (int i = 0; i < N; ++i)
               for (int q = 0; q < E; ++q)
                 for (int p = 0; p < D; ++p) {
                   // The fast index i of X becomes the block index of Z, and the fast index p of Y
                   // becomes one of its two inner indices.
                   double sum = 0;
                   for (int k = 0; k < G; ++k) sum += YY(k, p) * XX(m, k, q, i);
                   // The mode affects only where the value is stored, not the sum. Taking a
                   // reference lets the update below read and write the same element in both
                   // layouts.
                   double& zz = mode == 1 ? ZZ(m, i, q, p) : ZZ(m, i, p, q);
                   zz = b * zz + a * sum;
                 }
         }});
  }

  // vvvo_vo_t_u (B, R, C2, A, Bk) = (n1, n2, n3, n4, n5).
  for (const int mode : {1, -1}) {
    // Five separate extents: in the first set B = 3, R = 2, C2 = 4, A = 5, Bk = 6. Z is then
    // 2x3x5x4, and X is 2x4x5x6 in mode 1 or 2x4x6x5 in mode -1.
    const int B = n1, R = n2, C2 = n3, A = n4, Bk = n5;
    const test_record X = mode == 1 ? rec("ci.X", R, C2, A, Bk) : rec("ci.X", R, C2, Bk, A),
                      Y = mat("ci.Y", B, Bk), Z = rec("ci.Z", R, B, A, C2);
    t.push_back({"vvvo_vo_t_u " + text(c, "mode=" + std::to_string(mode)),
                 {X, Y},
                 Z,
                 result_entry::unread,
                 [=] { cc_term_vvvo_vo_t_u("ci.Z", "ci.X", "ci.Y", B, R, C2, A, Bk, mode); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < B; ++j)
                       for (int aa = 0; aa < A; ++aa)
                         for (int cc = 0; cc < C2; ++cc) {
                           // k is the fast index of X in mode 1 and the slow one in mode -1. The
                           // sum has the same value for both when the same numbers are stored,
                           // since only the layout differs.
                           double sum = 0;
                           for (int k = 0; k < Bk; ++k)
                             sum += (mode == 1 ? XX(i, cc, aa, k) : XX(i, cc, k, aa)) * YY(j, k);
                           // A plain assignment with no factor: the kernel replaces Z, so nothing
                           // from the entry values may reach the result. This matches
                           // result_entry::unread in the row.
                           ZZ(i, j, aa, cc) = sum;
                         }
                 }});
  }

  // vvvo_vo_sym_u (O, R, V1, V2, V3) = (n1, n2, n3, n4, n5).
  for (const int mode : {1, -1}) {
    // The counts play the same roles as in the block above, with O for B, V1 for C2, V2 for A and
    // V3 for Bk.
    const int O = n1, R = n2, V1 = n3, V2 = n4, V3 = n5;
    const test_record X = mode == 1 ? rec("ci.X", R, V1, V2, V3) : rec("ci.X", R, V1, V3, V2),
                      Y = mat("ci.Y", O, V3), Z = rec("ci.Z", R, O, V2, V1);
    t.push_back({"vvvo_vo_sym_u " + text(c, "mode=" + std::to_string(mode)),
                 {X, Y},
                 Z,
                 result_entry::unread,
                 [=] { cc_term_vvvo_vo_sym_u("ci.Z", "ci.X", "ci.Y", O, R, V1, V2, V3, mode); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int j = 0; j < R; ++j)
                     for (int i = 0; i < O; ++i)
                       for (int q = 0; q < V2; ++q)
                         for (int p = 0; p < V1; ++p) {
                           // Apart from the names of the indices this is the formula used for
                           // vvvo_vo_t_u: p stands for cc, q for aa and cc for k. A change to one
                           // of the two reference loops must be weighed against the other.
                           double sum = 0;
                           for (int cc = 0; cc < V3; ++cc)
                             sum += (mode == 1 ? XX(j, p, q, cc) : XX(j, p, cc, q)) * YY(i, cc);
                           ZZ(j, i, q, p) = sum;
                         }
                 }});
  }

  // vooo_vo_u (B, R, A, Bb) = (n1, n2, n3, n4).
  for (const double xf : {-2.0, 4.0, -0.5}) {
    // R is the row count of X and also the range of its slow index. In the first set X is 2x3x2x4,
    // Y is 2x5 and Z is 2x3x5x4.
    const int B = n1, R = n2, A = n3, Bb = n4;
    const test_record Z = rec("ci.Z", R, B, Bb, A), X = rec("ci.X", R, B, R, A),
                      Y = mat("ci.Y", R, Bb);
    t.push_back({"vooo_vo_u " + text(c, "x=" + factor_text(xf)),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vooo_vo_u("ci.Z", "ci.X", "ci.Y", xf, B, R, A, Bb); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < B; ++j)
                       for (int q = 0; q < Bb; ++q)
                         for (int p = 0; p < A; ++p) {
                           // The slow index k of X is summed, not its row index, so row i of Z
                           // depends on row i of X alone. Both indices run to R, so mixing them up
                           // would stay within bounds.
                           double sum = 0;
                           for (int k = 0; k < R; ++k) sum += XX(i, j, k, p) * YY(k, q);
                           ZZ(i, j, q, p) += xf * sum;
                         }
                 }});
  }

  // vooo_vo_u2 (B, R, A, Bb) = (n2, n1, n4, n3).
  {
    // With the first set B = 2, R = 3, A = 5, Bb = 4, so Z is 3x2x4x5, X is 2x3x2x4 and Y is 2x5.
    const int B = n2, R = n1, A = n4, Bb = n3;
    const double xf = 1.0;
    // The rows of X run over j and those of Z over i, so the first two indices are exchanged
    // between operand and result.
    const test_record Z = rec("ci.Z", R, B, Bb, A), X = rec("ci.X", B, R, B, Bb),
                      Y = mat("ci.Y", B, A);
    t.push_back({"vooo_vo_u2 " + text(c, "x=1"),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vooo_vo_u2("ci.Z", "ci.X", "ci.Y", xf, B, R, A, Bb); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < B; ++j)
                       for (int q = 0; q < Bb; ++q)
                         for (int p = 0; p < A; ++p) {
                           // Here Y supplies the fast index p of Z and X supplies the slow index
                           // q. In vooo_vo_u it is the other way round.
                           double sum = 0;
                           for (int k = 0; k < B; ++k) sum += YY(k, p) * XX(j, i, k, q);
                           ZZ(i, j, q, p) += xf * sum;
                         }
                 }});
  }

  // vvoo_vo_to_vooo_u2 (B, R, A, Bb) = (n1, n2, n3, n4); b = 0 starts from zero, b = 1 and
  // b = 2 add alike.
  for (const double b : {0.0, 1.0, 2.0}) {
    // Y has R slow entries and Z takes R as both its row count and its slow extent. With the first
    // set X is 2x3x5x4, Y is 2x5 and Z is 2x3x2x4.
    const int B = n1, R = n2, A = n3, Bb = n4;
    const double xf = 1.0;
    const test_record X = rec("ci.X", R, B, Bb, A), Y = mat("ci.Y", R, Bb),
                      Z = rec("ci.Z", R, B, R, A);
    t.push_back({"vvoo_vo_to_vooo_u2 " + text(c, "b=" + factor_text(b)),
                 {X, Y},
                 Z,
                 entry_for_beta(b),
                 [=] { cc_term_vvoo_vo_to_vooo_u2("ci.Z", "ci.X", "ci.Y", xf, b, B, R, A, Bb); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int f = 0; f < R; ++f)
                     for (int i = 0; i < B; ++i)
                       for (int k = 0; k < R; ++k)
                         for (int p = 0; p < A; ++p) {
                           double sum = 0;
                           for (int q = 0; q < Bb; ++q) sum += XX(f, i, q, p) * YY(k, q);
                           // The loop does not use b; it adds to whatever z holds. The b = 0 row
                           // is therefore right only if z arrives filled with zeros, while for b =
                           // 1 and b = 2 the same line gives the same result, as b is not a scale
                           // factor in this kernel.
                           ZZ(f, i, k, p) += xf * sum;
                         }
                 }});
  }

  // oooo_vo_vo_u (B, R, C2, C3) = (n1, n2, n3, n4).
  {
    // With the first set X is 2x3x2x3, Y1 is 3x4, Y2 is 2x5 and Z is 2x3x5x4. In the second set C3
    // is 1, so the slow index of Z has a single value.
    const int B = n1, R = n2, C2 = n3, C3 = n4;
    const double xf = -2.0;
    const test_record Z = rec("ci.Z", R, B, C3, C2), X = rec("ci.X", R, B, R, B),
                      Y1 = mat("ci.Y1", B, C2), Y2 = mat("ci.Y2", R, C3);
    t.push_back({"oooo_vo_vo_u " + text(c, "x=-2"),
                 {X, Y1, Y2},
                 Z,
                 result_entry::read,
                 [=] { cc_term_oooo_vo_vo_u("ci.Z", "ci.X", "ci.Y1", "ci.Y2", xf, B, R, C2, C3); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), A1 = view_of(x[1], Y1), A2 = view_of(x[2], Y2),
                        ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int k = 0; k < B; ++k)
                       for (int q = 0; q < C3; ++q)
                         for (int p = 0; p < C2; ++p) {
                           // Two contractions at once: l links X to Y1 and j links X to Y2, which
                           // is R * B = 6 terms per element in the first set. The rows of X are
                           // summed, while i and k, its two inner indices, become row and block of
                           // Z.
                           double sum = 0;
                           for (int j = 0; j < R; ++j)
                             for (int l = 0; l < B; ++l)
                               sum += XX(j, l, i, k) * A1(l, p) * A2(j, q);
                           ZZ(i, k, q, p) += xf * sum;
                         }
                 }});
  }

  // vvoo_oo_j_u (A, R, Bb, G) = (n1, n2, n3, n4).
  for (const double xf : {-2.0, -0.25}) {
    // X and Z have the same shape and M is square over the block index, so the kernel mixes blocks
    // within one row.
    const int A = n1, R = n2, Bb = n3, G = n4;
    const test_record X = rec("ci.X", R, A, G, Bb), Z = rec("ci.Z", R, A, G, Bb),
                      M = mat("ci.M", A, A);
    t.push_back({"vvoo_oo_j_u " + text(c, "x=" + factor_text(xf)),
                 {X, M},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vvoo_oo_j_u("ci.Z", "ci.X", "ci.M", xf, A, R, Bb, G); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), MM = view_of(x[1], M), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int k = 0; k < A; ++k)
                       for (int g = 0; g < G; ++g)
                         for (int bb = 0; bb < Bb; ++bb) {
                           // M is read with the result index k first and the summed index j
                           // second. Being square, it would accept the transposed order without
                           // leaving its bounds, and only the values would differ.
                           double sum = 0;
                           for (int j = 0; j < A; ++j) sum += XX(i, j, g, bb) * MM(k, j);
                           ZZ(i, k, g, bb) += xf * sum;
                         }
                 }});
  }

  // vvoo_oo_i_u (A, R, Bb, G) = (n1, n2, n3, n4).
  for (const double xf : {-1.0, -0.25}) {
    // M is square over the row index here, 2x2 in the first set, while X and Z keep the shape used
    // for vvoo_oo_j_u.
    const int A = n1, R = n2, Bb = n3, G = n4;
    const test_record X = rec("ci.X", R, A, G, Bb), Z = rec("ci.Z", R, A, G, Bb),
                      M = mat("ci.M", R, R);
    t.push_back({"vvoo_oo_i_u " + text(c, "x=" + factor_text(xf)),
                 {X, M},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vvoo_oo_i_u("ci.Z", "ci.X", "ci.M", xf, A, R, Bb, G); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), MM = view_of(x[1], M), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int k = 0; k < A; ++k)
                       for (int g = 0; g < G; ++g)
                         for (int bb = 0; bb < Bb; ++bb) {
                           // The sum runs over the rows of X, so each row of Z needs all of them.
                           // In vvoo_oo_j_u the row index is only carried along.
                           double sum = 0;
                           for (int j = 0; j < R; ++j) sum += MM(i, j) * XX(j, k, g, bb);
                           ZZ(i, k, g, bb) += xf * sum;
                         }
                 }});
  }

  // vvoo_vv_b_u (A, R, Bb, G) = (n1, n2, n3, n4).
  for (const auto& [mode, xf] : {std::pair{1, -2.0}, {1, 0.5}, {-1, -0.25}}) {
    // The sum acts on the fast index of X. The pairs list mode 1 with two factors and mode -1 with
    // one.
    const int A = n1, R = n2, Bb = n3, G = n4;
    const test_record X = rec("ci.X", R, A, G, Bb), Z = rec("ci.Z", R, A, G, Bb),
                      M = mat("ci.M", Bb, Bb);
    t.push_back({"vvoo_vv_b_u " + text(c, "mode=" + std::to_string(mode) + " x=" + factor_text(xf)),
                 {X, M},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vvoo_vv_b_u("ci.Z", "ci.X", "ci.M", xf, A, R, Bb, G, mode); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), MM = view_of(x[1], M), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int k = 0; k < A; ++k)
                       for (int g = 0; g < G; ++g)
                         for (int p = 0; p < Bb; ++p) {
                           // Mode 1 reads M(p, q) and mode -1 reads M(q, p), its transpose. M has
                           // the same shape in both modes, so a wrong choice can be noticed only
                           // by the values it gives.
                           double sum = 0;
                           for (int q = 0; q < Bb; ++q)
                             sum += (mode == 1 ? MM(p, q) : MM(q, p)) * XX(i, k, g, q);
                           ZZ(i, k, g, p) += xf * sum;
                         }
                 }});
  }

  // vvoo_vv_a_u (B, R, A, Bb) = (n1, n2, n3, n4).
  for (const auto& [mode, xf] : {std::pair{1, -1.0}, {-1, 1.0}}) {
    // The counterpart of vvoo_vv_b_u on the slow index: M has the extent Bb, which is the slow
    // extent here, and p passes through with the extent A.
    const int B = n1, R = n2, A = n3, Bb = n4;
    const test_record X = rec("ci.X", R, B, Bb, A), Z = rec("ci.Z", R, B, Bb, A),
                      M = mat("ci.M", Bb, Bb);
    t.push_back({"vvoo_vv_a_u " + text(c, "mode=" + std::to_string(mode) + " x=" + factor_text(xf)),
                 {X, M},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vvoo_vv_a_u("ci.Z", "ci.X", "ci.M", xf, B, R, A, Bb, mode); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), MM = view_of(x[1], M), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < B; ++j)
                       for (int q = 0; q < Bb; ++q)
                         for (int p = 0; p < A; ++p) {
                           // The result index q comes first in M for mode 1 and second for mode
                           // -1, the same convention as in vvoo_vv_b_u.
                           double sum = 0;
                           for (int r = 0; r < Bb; ++r)
                             sum += XX(i, j, r, p) * (mode == 1 ? MM(q, r) : MM(r, q));
                           ZZ(i, j, q, p) += xf * sum;
                         }
                 }});
  }

  // vooo_vo_to_oo_u (B, R, S) = (n1, n2, n3).
  for (const auto& [mode, b] : {std::pair{1, 0.0}, {1, 1.0}, {-1, 1.0}, {-1, 0.0}}) {
    // X has the extent R twice, as rows i and as slow index r, and these two remain as the indices
    // of Z. With the first set X is 2x3x2x4, Y is 3x4 and Z is 2x2.
    const int B = n1, R = n2, S = n3;
    const double a = 1.0;
    const test_record X = rec("ci.X", R, B, R, S), Y = mat("ci.Y", B, S), Z = mat("ci.Z", R, R);
    t.push_back({"vooo_vo_to_oo_u " + text(c, "mode=" + std::to_string(mode) + " " + ab(a, b)),
                 {X, Y},
                 Z,
                 entry_for_beta(b),
                 [=] { cc_term_vooo_vo_to_oo_u("ci.X", "ci.Y", "ci.Z", a, b, B, R, S, mode); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int r = 0; r < R; ++r) {
                       double sum = 0;
                       for (int j = 0; j < B; ++j)
                         for (int q = 0; q < S; ++q) sum += XX(i, j, r, q) * YY(j, q);
                       // A negative mode stores the sum for (i, r) at (r, i). Each element of the
                       // square Z is still visited exactly once, so b is applied once in both
                       // modes.
                       double& zz = mode >= 0 ? ZZ(i, r) : ZZ(r, i);
                       zz = b * zz + a * sum;
                     }
                 }});
  }

  // vooo_vo_to_oooo_u (A, R, Bb) = (n1, n2, n3).
  {
    // The block index of X and Z is a fused pair of range A * R, and the slow extent is 1. The
    // first set gives 3 * 2 = 6 blocks, so tt runs from 0 to 5.
    const int A = n1, R = n2, Bb = n3;
    const double xf = 1.0;
    const test_record X = rec("ci.X", R, A * R, 1, Bb), Y = mat("ci.Y", A, Bb),
                      Z = rec("ci.Z", R, A * R, 1, A);
    t.push_back({"vooo_vo_to_oooo_u " + text(c, "x=1"),
                 {X, Y},
                 Z,
                 result_entry::unread,
                 [=] { cc_term_vooo_vo_to_oooo_u("ci.Z", "ci.X", "ci.Y", xf, A, R, Bb); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int tt = 0; tt < A * R; ++tt)
                       for (int k = 0; k < A; ++k) {
                         // Only the fast index is contracted: cc of X is replaced by k of Y. The
                         // fused index tt passes through, so the loop need not know how the pair
                         // is packed.
                         double sum = 0;
                         for (int cc = 0; cc < Bb; ++cc) sum += YY(k, cc) * XX(i, tt, 0, cc);
                         // Assignment without the old value, so the row is marked unread although
                         // the kernel takes a factor.
                         ZZ(i, tt, 0, k) = xf * sum;
                       }
                 }});
  }

  // vooo_vo_to_oooo_u2 (B, R, A) = (n1, n2, n3).
  {
    // With the first set Z is 2x3x2x3, X is 3x2x3x4 and Y is 2x4. Unlike the kernel before, this
    // one adds to Z.
    const int B = n1, R = n2, A = n3;
    const double xf = 1.0;
    const test_record Z = rec("ci.Z", R, B, R, B), X = rec("ci.X", B, R, B, A),
                      Y = mat("ci.Y", R, A);
    t.push_back({"vooo_vo_to_oooo_u2 " + text(c, "x=1"),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vooo_vo_to_oooo_u2("ci.Z", "ci.X", "ci.Y", xf, B, R, A); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < B; ++j)
                       for (int l = 0; l < R; ++l)
                         for (int k = 0; k < B; ++k) {
                           // The rows of X run over j and become the blocks of Z, while i goes the
                           // opposite way. The new index l from Y takes the slow place and k the
                           // fast one.
                           double sum = 0;
                           for (int cc = 0; cc < A; ++cc) sum += XX(j, i, k, cc) * YY(l, cc);
                           ZZ(i, j, l, k) += xf * sum;
                         }
                 }});
  }

  // vooo_oo_to_vo_u (B, R, S) = (n1, n2, n3).
  {
    // With the first set X is 2x3x2x4, M is 2x2 and Z is 3x4.
    const int B = n1, R = n2, S = n3;
    const double xf = -0.5;
    const test_record X = rec("ci.X", R, B, R, S), M = mat("ci.M", R, R), Z = mat("ci.Z", B, S);
    t.push_back({"vooo_oo_to_vo_u " + text(c, "x=-0.5"),
                 {X, M},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vooo_oo_to_vo_u("ci.X", "ci.M", "ci.Z", xf, B, R, S); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), MM = view_of(x[1], M), ZZ = view_of(z, Z);
                   for (int j = 0; j < B; ++j)
                     for (int cc = 0; cc < S; ++cc) {
                       // Both indices of M are summed against the row and the slow index of X, R *
                       // R = 4 terms in the first set. The row index comes first in M(i, k); the
                       // reversed order would also be in bounds.
                       double sum = 0;
                       for (int i = 0; i < R; ++i)
                         for (int k = 0; k < R; ++k) sum += XX(i, j, k, cc) * MM(i, k);
                       ZZ(j, cc) += xf * sum;
                     }
                 }});
  }

  // vvvo_vv_to_vo_u (B, N, A) = (n1, n2, n3).
  {
    // N is both the block and the fast extent of X, and M is N by N. With the first set X is
    // 3x2x4x2, M is 2x2 and Z is 3x4.
    const int B = n1, N = n2, A = n3;
    const double xf = 0.5;
    const test_record X = rec("ci.X", B, N, A, N), M = mat("ci.M", N, N), Z = mat("ci.Z", B, A);
    t.push_back({"vvvo_vv_to_vo_u " + text(c, "x=0.5"),
                 {X, M},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vvvo_vv_to_vo_u("ci.X", "ci.M", "ci.Z", xf, B, N, A); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), MM = view_of(x[1], M), ZZ = view_of(z, Z);
                   for (int i = 0; i < B; ++i)
                     for (int r = 0; r < A; ++r) {
                       // M is read as M(cc, j), with the fast index of X first and the block index
                       // second. This is the reverse of the order in which X carries them and has
                       // to stay so.
                       double sum = 0;
                       for (int j = 0; j < N; ++j)
                         for (int cc = 0; cc < N; ++cc) sum += XX(i, j, r, cc) * MM(cc, j);
                       ZZ(i, r) += xf * sum;
                     }
                 }});
  }

  // vo_vo_to_vvoo_u (B, R, C2, C3) = (n1, n2, n3, n4), mode 0 with C2 = C3 = n3.
  for (const auto& [mode, a, b] :
       {std::tuple{1, 4.0, 1.0}, {0, -2.0 / 3, 1.0}, {-1, 0.25, 1.0}, {1, 1.0, 0.0}}) {
    // Mode 0 also reads T(j, s) and U(i, r), so r and s must be valid in both operands, which
    // requires C2 = C3. The first set gives C3 = 4 in mode 0 and 5 in the other modes.
    const int B = n1, R = n2, C2 = n3, C3 = mode == 0 ? n3 : n4;
    // A negative mode stores r as the slow and s as the fast index of Z. For the first set that is
    // 2x3x4x5 instead of 2x3x5x4.
    const test_record T = mat("ci.T", B, C2), U = mat("ci.U", R, C3),
                      Z = mode < 0 ? rec("ci.Z", R, B, C2, C3) : rec("ci.Z", R, B, C3, C2);
    t.push_back({"vo_vo_to_vvoo_u " + text(c, "mode=" + std::to_string(mode) + " " + ab(a, b)),
                 {T, U},
                 Z,
                 entry_for_beta(b),
                 [=] { cc_term_vo_vo_to_vvoo_u("ci.Z", "ci.T", "ci.U", a, b, B, R, C2, C3, mode); },
                 [=](ops& x, vals& z) {
                   auto TT = view_of(x[0], T), UU = view_of(x[1], U), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int j = 0; j < B; ++j)
                       for (int s = 0; s < C3; ++s)
                         for (int r = 0; r < C2; ++r) {
                           // Mode 1 keeps the product T(j, r) U(i, s), mode 0 subtracts the
                           // product with r and s exchanged, and mode -1 flips the sign. With a =
                           // 0.25 and b = 1 in mode -1, Z(i, j, r, s) therefore loses a quarter of
                           // the product.
                           double value = TT(j, r) * UU(i, s);
                           if (mode == 0) value -= TT(j, s) * UU(i, r);
                           if (mode < 0) value = -value;
                           double& zz = mode < 0 ? ZZ(i, j, r, s) : ZZ(i, j, s, r);
                           zz = b * zz + a * value;
                         }
                 }});
  }

  // vooo_trace_to_vo_u (B, R, G) = (n1, n2, n3).
  for (const double b : {0.0, 1.0}) {
    // Both the rows and the slow index of X run to R, which the trace needs. With the first set X
    // is 2x3x2x4 and Z is 3x4.
    const int B = n1, R = n2, G = n3;
    const double a = 1.0;
    const test_record X = rec("ci.X", R, B, R, G), Z = mat("ci.Z", B, G);
    t.push_back({"vooo_trace_to_vo_u " + text(c, ab(a, b)),
                 {X},
                 Z,
                 entry_for_beta(b),
                 [=] { cc_term_vooo_trace_to_vo_u("ci.X", "ci.Z", a, b, B, R, G); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), ZZ = view_of(z, Z);
                   for (int i = 0; i < B; ++i)
                     for (int p = 0; p < G; ++p) {
                       // Row and slow index are held equal, so for R = 2 the sum is X(0, i, 0, p)
                       // + X(1, i, 1, p). For R = 0 it is empty and Z becomes b * Z.
                       double sum = 0;
                       for (int f = 0; f < R; ++f) sum += XX(f, i, f, p);
                       ZZ(i, p) = b * ZZ(i, p) + a * sum;
                     }
                 }});
  }

  // vvoo_trace_to_vv_u (G, B) = (n3, n2).
  for (const double b : {0.0, 1.0}) {
    // The rows and the slow index of X share the extent B, its blocks and the fast index share G.
    // With the first set X is 2x4x2x4 and Z is 4x4.
    const int G = n3, B = n2;
    const double a = 1.0;
    const test_record X = rec("ci.X", B, G, B, G), Z = mat("ci.Z", G, G);
    t.push_back({"vvoo_trace_to_vv_u " + text(c, ab(a, b)),
                 {X},
                 Z,
                 entry_for_beta(b),
                 [=] { cc_term_vvoo_trace_to_vv_u("ci.X", "ci.Z", a, b, G, B); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), ZZ = view_of(z, Z);
                   for (int q = 0; q < G; ++q)
                     for (int p = 0; p < G; ++p) {
                       // The trace is again over row and slow index. What remains is the block
                       // index q and the fast index p, in that order; Z is square, so a transposed
                       // result would still have the right shape.
                       double sum = 0;
                       for (int f = 0; f < B; ++f) sum += XX(f, q, f, p);
                       ZZ(q, p) = b * ZZ(q, p) + a * sum;
                     }
                 }});
  }

  // vvoo_diag_to_oo_u (B, R) = (n1, n2).
  {
    // The block and fast indices of X share the extent B here, and its rows and slow index share
    // R. With the first set X is 2x3x2x3 and Z is 2x2.
    const int B = n1, R = n2;
    const double a = 1.0, b = 1.0;
    const test_record X = rec("ci.X", R, B, R, B), Z = mat("ci.Z", R, R);
    t.push_back({"vvoo_diag_to_oo_u " + text(c, ab(a, b)),
                 {X},
                 Z,
                 result_entry::read,
                 [=] { cc_term_vvoo_diag_to_oo_u("ci.X", "ci.Z", a, b, B, R); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), ZZ = view_of(z, Z);
                   for (int i = 0; i < R; ++i)
                     for (int l = 0; l < R; ++l) {
                       // The trace is over block and fast index, not over the rows, so Z(i, l)
                       // comes from row i alone. For B = 3, Z(0, 1) gains X(0, 0, 1, 0) + X(0, 1,
                       // 1, 1) + X(0, 2, 1, 2).
                       double sum = 0;
                       for (int j = 0; j < B; ++j) sum += XX(i, j, l, j);
                       ZZ(i, l) = b * ZZ(i, l) + a * sum;
                     }
                 }});
  }
  return t;
}

TEST_F(store_test, OpenShellKernelsWithoutTimersAgainstTheirFormulas) {
  // The rows of both count sets go into one table. Their labels start with the kernel name and the
  // counts, so a row can be traced back to its block in cases_u.
  std::vector<kernel_case> t;
  for (const counts& c : count_sets)
    for (kernel_case& k : cases_u(c)) t.push_back(std::move(k));
  run_kernel_table("cc_terms_u", t);
}

// An empty spin block (no occupied orbital of one spin): a master-only result is still prepared,
// summed and written (b Z stays); a row-cyclic result without rows (R = 0 and more than one
// block, unlike the master-only matrices of these tables) is never written and keeps its values.
TEST_F(store_test, OpenShellKernelsOnEmptySpinBlocks) {
  // The first set below has n2 = 0 and the second n1 = 0, while n3 to n5 stay positive. For a
  // kernel with R = n2 and B = n1, the first leaves it without rows and the second without blocks;
  // the blocks that deal the counts out differently get the two situations in the other order.
  std::vector<kernel_case> t;
  for (const counts& c : {counts{3, 0, 4, 5, 2}, counts{0, 3, 4, 2, 5}})
    for (kernel_case& k : cases_u(c)) {
      // This has to happen before the case is moved into the table. It matters for rows not
      // already marked read, such as vvvo_vo_t_u with R = 0 and B = 3, whose formula assigns Z but
      // has no element to assign.
      if (k.result.R == 0 && k.result.B != 1) k.entry = result_entry::read;
      t.push_back(std::move(k));
    }
  run_kernel_table("cc_terms_u_empty", t);
}

// The antisymmetrised outer product (mode 0) of one singles record with itself vanishes on the
// diagonal of every same-spin block, r = s.
TEST_F(store_test, OpenShellOuterProductOfOneSinglesRecordVanishesOnTheDiagonal) {
  // The one record T serves as both operands. The kernel is told that the second has R rows, so R
  // must not exceed B; here it uses the first 2 of the 3 rows.
  const int B = 3, R = 2, C = 4;
  const test_record T = mat("ci.T", B, C), Z = rec("ci.Z", R, B, C, C);
  put_record(T, kernel_operand_values(T, 0, 0));
  // Z is filled with values first although b is 0. If the kernel let any of them through, they
  // would turn up on the diagonal that has to vanish.
  put_record(Z, kernel_operand_values(Z, 0, 1));
  cc_term_vo_vo_to_vvoo_u("ci.Z", "ci.T", "ci.T", 2.0, 0.0, B, R, C, C, 0);
  const std::vector<double> z = gather_record(Z);
  // A result of nothing but zeros would pass the diagonal check, so the largest magnitude is
  // tested first to show that the kernel produced something.
  double largest = 0;
  for (const double x : z) largest = std::max(largest, std::fabs(x));
  EXPECT_GT(largest, 0.1);
  // For r = s the two products are T(j, r) T(i, r) and the same again, so they cancel. The offset
  // follows the index order row, block, slow, fast: i = 1, j = 2, r = 3 gives ((1 * 3 + 2) * 4 +
  // 3) * 4 + 3 = 95, the last of the 96 elements.
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < B; ++j)
      for (int r = 0; r < C; ++r)
        EXPECT_NEAR(z[((std::size_t(i) * B + j) * C + r) * C + r], 0.0, 1e-15);
}

// With closed-shell shapes (every occupied count No, every virtual count Nv) the open-shell
// kernel equals its closed-shell twin where the twin does not spin-adapt.
TEST_F(store_test, OpenShellKernelsWithClosedShellShapesEqualTheClosedKernels) {
  // Pairs two kernels that must give the same result from the same records. All callables take (o,
  // v), the occupied and the virtual count.
  struct twin {
    std::string name;
    std::function<void(int, int)> closed, open;
    // A plain function pointer, so the lambdas assigned to it may not capture anything. The unary
    // plus in the table below turns them into pointers.
    std::vector<test_record> (*records)(int, int);
  };
  // The result has to be the last record in each of these lists, since the comparison gathers
  // r.back(). The names must match those used in the kernel calls of the table.
  const auto vvvo_records = [](int o, int v) {
    return std::vector<test_record>{vvvo_record("ci.X", o, v), master_record("ci.Y", v, o),
                                    doubles_record("ci.Z", o, v)};
  };
  const auto vooo_records = [](int o, int v) {
    return std::vector<test_record>{vooo_record("ci.X", o, v), master_record("ci.Y", v, o),
                                    doubles_record("ci.Z", o, v)};
  };
  // The operands are those of vooo_records; only the result differs, with four occupied indices
  // instead of a doubles shape.
  const auto oooo_records = [](int o, int v) {
    return std::vector<test_record>{vooo_record("ci.X", o, v), master_record("ci.Y", v, o),
                                    oooo_record("ci.Z", o)};
  };
  // Both members of a pair get the same factor or mode. The open kernels take each extent
  // separately, so o and v are repeated in the order of their parameters: B, R, C2, A, Bk become
  // o, o, v, v, v for vvvo_vo_t_u.
  const std::vector<twin> twins = {
      {"vvvo_vo", [](int o, int v) { cc_term_vvvo_vo("ci.Z", "ci.X", "ci.Y", 2.0, o, v); },
       [](int o, int v) { cc_term_vvvo_vo_u("ci.Z", "ci.X", "ci.Y", 2.0, o, o, v, v); },
       +vvvo_records},
      {"vvvo_vo_t", [](int o, int v) { cc_term_vvvo_vo_t("ci.Z", "ci.X", "ci.Y", o, v, -1); },
       [](int o, int v) { cc_term_vvvo_vo_t_u("ci.Z", "ci.X", "ci.Y", o, o, v, v, v, -1); },
       +vvvo_records},
      {"vooo_vo", [](int o, int v) { cc_term_vooo_vo("ci.Z", "ci.X", "ci.Y", -2.0, o, v); },
       [](int o, int v) { cc_term_vooo_vo_u("ci.Z", "ci.X", "ci.Y", -2.0, o, o, v, v); },
       +vooo_records},
      {"vooo_vo_to_oooo",
       [](int o, int v) { cc_term_vooo_vo_to_oooo("ci.Z", "ci.X", "ci.Y", 1.0, o, v); },
       [](int o, int v) { cc_term_vooo_vo_to_oooo_u("ci.Z", "ci.X", "ci.Y", 1.0, o, o, v); },
       +oooo_records},
  };
  for (const twin& tw : twins)
    for (const auto& [o, v] : {std::pair{3, 4}, {2, 5}}) {
      SCOPED_TRACE(tw.name + " o=" + std::to_string(o) + " v=" + std::to_string(v));
      // Holds the gathered result of the closed kernel at index 0 and that of the open kernel at
      // index 1.
      std::vector<std::vector<double>> got;
      for (int pass = 0; pass < 2; ++pass) {
        // Both passes must start alike. Clearing the store keeps the first pass's result from
        // being used as input by the second, which would matter for the open kernels that add to
        // Z.
        reset_store();
        // The records are filled with the same arguments in both passes, the result included,
        // because an adding kernel needs defined values there. The position k in the list selects
        // the values for each record.
        const auto r = tw.records(o, v);
        for (std::size_t k = 0; k < r.size(); ++k)
          put_record(r[k], kernel_operand_values(r[k], 0, static_cast<int>(k)));
        (pass == 0 ? tw.closed : tw.open)(o, v);
        got.push_back(gather_record(r.back()));
      }
      // The sizes must agree before the elements are compared, since the loop indexes both vectors
      // up to the size of the first. ASSERT ends the test here, whereas EXPECT would carry on and
      // could read past the end of the second.
      ASSERT_EQ(got[0].size(), got[1].size());
      for (std::size_t k = 0; k < got[0].size(); ++k) EXPECT_NEAR(got[0][k], got[1][k], 1e-12);
    }
}

} // namespace
} // namespace molvane
