// The open-shell named kernels against plain loops of their formulas: one row per kernel and per
// (mode, factor form) combination of its callers, on spin blocks whose counts differ (the second
// set leaves the third process of a 3-process run without rows of some records) and on empty
// spin blocks; the same-spin ladder, the closed-shell shapes against the closed-shell kernels
// and the timer lines.
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_named_u.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "tests/correlation/kernel_harness.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vals = kernel_values;
using ops = std::vector<vals>;

// The orbital counts one set of cases is built from. A case takes the counts it needs by name, and
// its records, kernel arguments and loop limits all have to use the same ones; the fields are
// plain ints, so the compiler does not notice an exchange.
struct spins {
  int nI, nJ, nK, nA, nB, nC;
};
// Every pair of the six counts differs in at least one set. The first set has nI = nB = 3 and nJ =
// nC = 2, the second nI = nA = 2, nJ = nB = 4 and nK = nC = 3, and no equality occurs in both. A
// kernel that mixes up two counts can therefore not hide behind equal numbers in both sets. Keep
// this property when changing a number.
const std::vector<spins> spin_sets = {{3, 2, 4, 5, 3, 2}, {2, 4, 3, 2, 4, 3}};

// Takes the dimensions in the order in which the formulas index a view, V(row, block, slow, fast),
// and turns them round for test_record, whose members start with the fastest. For example
// rec("ci.X", 2, 3, 4, 5) gives P = 5, Q = 4, B = 3, R = 2, and its last element is V(1, 2, 3, 4).
test_record rec(const std::string& name, int rows, int blocks, int slow, int fast) {
  return {name, fast, slow, blocks, rows, 1};
}
// Same argument order as rec: mat("ci.Z", nI, nA) is indexed ZZ(i, a) with a running fastest.
// master_record wants the fast dimension first, hence the exchange.
test_record mat(const std::string& name, int slow, int fast) {
  return master_record(name, fast, slow);
}
// The counts are joined without separators, so the first spin set reads "324532". That names a set
// unambiguously only while the counts have one digit each.
std::string text(const spins& s, const std::string& rest) {
  std::string t;
  for (const int n : {s.nI, s.nJ, s.nK, s.nA, s.nB, s.nC}) t += std::to_string(n);
  return t + " " + rest;
}
std::string ab(double a, double b) {
  return "alpha=" + factor_text(a) + " beta=" + factor_text(b);
}
// Signs are kept and nothing separates the numbers: modes (1, -1, -1) read "m=1-1-1".
std::string modes(int mX, int mY, int mZ) {
  return "m=" + std::to_string(mX) + std::to_string(mY) + std::to_string(mZ);
}

// The record of an op_m(B) operand with `rows` x `cols` blocks: stored rows fastest for m = 1,
// with the dimensions exchanged for m = -1.
test_record op_record(const std::string& name, int rows_count, int blocks, int r, int c, int m) {
  // r and c are the dimensions of op(B), not of the stored block. With r = 5 and c = 2, m = 1
  // gives a slow dimension of 2 and a fast one of 5, while m = -1 gives slow 5 and fast 2.
  return m == -1 ? rec(name, rows_count, blocks, r, c) : rec(name, rows_count, blocks, c, r);
}
// Element (p, q) of op_m(block b of row r).
double op_element(const tensor_view& V, int r, int b, int p, int q, int m) {
  // Must choose the same layout as op_record for the same m. For r = 5 and c = 2, element (4, 1)
  // is V(r, b, 1, 4) with m = 1 and V(r, b, 4, 1) with m = -1. Passing a different m here than to
  // op_record would index outside the slow dimension or read the wrong element.
  return m == -1 ? V(r, b, p, q) : V(r, b, q, p);
}

// The kernels that gather whole operands on every node when the pool has room, called with or
// without it (their row-by-row forms): the pool left with room for the rows only.
std::function<void()> pooled(std::function<void()> call, bool short_pool) {
  // The figure has to hold the rows the kernels work on and yet be too small for a whole operand
  // of the spin sets. If the counts in spin_sets grow or shrink much, check it again: otherwise
  // the short-pool cases may stop reaching the row-by-row forms.
  return short_pool ? with_pool_left(std::move(call), 8192) : call;
}
// Starts with a blank because it is appended to other text, such as the factors of the ring cases.
std::string pool_text(bool short_pool) {
  return short_pool ? " short pool" : "";
}

// A result with no rows (R = 0 and more than one block, unlike the master-only matrices of these
// tables) is never written: it keeps its stored values, also where the formula would not read
// them.
kernel_case keep_empty_rows(kernel_case c) {
  // Matters for the cases whose entry is not read, those with beta = 0 and the overwriting
  // XbcakYbcij_u: without a row to write, the kernel cannot clear or overwrite anything, so the
  // entry values must be expected back. The test on B leaves the matrix results with the entry
  // their case chose, because there beta = 0 still has an effect.
  if (c.result.R == 0 && c.result.B != 1) c.entry = result_entry::read;
  return c;
}

// Each case holds a label, the operand records, the result record, how the result's entry values
// are treated, the kernel call and the reference formula. The formula receives the operands in the
// order of the record list and updates z in place. The lambdas capture by value because the cases
// run after this function has returned; a capture by reference would leave them with dead locals.
std::vector<kernel_case> named_u_cases(const spins& s) {
  std::vector<kernel_case> t;
  const int nI = s.nI, nJ = s.nJ, nK = s.nK, nA = s.nA, nB = s.nB, nC = s.nC;

  // XabcdYcdij_u: the mixed block (same = 0) and a same-spin block (nA = nB, nI = nJ); also
  // across hosts (Y rows broadcast and Z rows summed by messages, not through the host area) and
  // with the X rows copied from the store rather than read in place.
  for (const auto& [same, alpha, hosts, copies] : {std::tuple{0, 1.0, false, false},
                                                   {1, 0.5, false, false},
                                                   {0, 1.0, true, false},
                                                   {1, 0.5, true, false},
                                                   {0, 1.0, false, true},
                                                   {1, 0.5, true, true}}) {
    // The same-spin block takes nI for both occupied counts and nA for both virtual ones. In the
    // first spin set the mixed case has I, J, A, B = 3, 2, 5, 3 and the same-spin case 3, 3, 5, 5.
    const int I = same ? nI : nI, J = same ? nI : nJ, A = nA, B = same ? nA : nB;
    // The row and block of X, (d, c), are contracted with the inner pair of Y, which is why X has
    // B rows of A blocks while Y and Z share one shape.
    const test_record X = rec("ci.X", B, A, B, A), Y = rec("ci.Y", J, I, B, A),
                      Z = rec("ci.Z", J, I, B, A);
    // Held in a variable so that the wrappers below can be put around it one after the other.
    std::function<void()> call = [=] {
      cc_term_XabcdYcdij_u("ci.Z", "ci.X", "ci.Y", alpha, I, J, A, B, same);
    };
    // The two wrappers combine: the last case of the list has both set and becomes
    // from_copies(across_hosts(call)), so copied X rows are tried together with messages between
    // hosts.
    if (hosts) call = across_hosts(call);
    if (copies) call = from_copies(call);
    t.push_back(
        {"XabcdYcdij_u " + text(s, "same=" + std::to_string(same) + (hosts ? " across hosts" : "") +
                                       (copies ? " copied rows" : "")),
         {X, Y},
         Z,
         result_entry::read,
         call,
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           // For equal spins only the pairs i <= j are formed. Elements of Z with i > j are not
           // touched by the formula, so the kernel is also held to leaving them at their entry
           // values.
           for (int j = 0; j < J; ++j)
             for (int i = 0; i < (same ? j + 1 : I); ++i)
               for (int b = 0; b < B; ++b)
                 for (int a = 0; a < A; ++a) {
                   double sum = 0;
                   for (int d = 0; d < B; ++d)
                     for (int c = 0; c < A; ++c) sum += XX(d, c, b, a) * YY(j, i, d, c);
                   // The pairs i < j carry double weight in the same-spin case: with alpha = 0.5
                   // they are added with factor 1.0 and the diagonal i = j with 0.5. The mixed
                   // block has no such weight, as its i and j count different orbitals.
                   ZZ(j, i, b, a) += alpha * (same && i < j ? 2 : 1) * sum;
                 }
         }});
  }

  // XabijYcdij_u: beta 0 clears, any other beta keeps Z unscaled.
  for (const auto& [alpha, beta] : {std::pair{0.5, 0.0}, {-1.0, 0.5}}) {
    // D is both the number of rows of Z and the slow dimension of its blocks, so the result is a
    // full (d, c) by (q, p) matrix over pairs.
    const int D = nB;
    const test_record Z = rec("ci.Z", D, nA, D, nA), Y = rec("ci.Y", nJ, nI, D, nA),
                      X = rec("ci.X", nJ, nI, D, nA);
    t.push_back({"XabijYcdij_u " + text(s, ab(alpha, beta)),
                 {Y, X},
                 Z,
                 entry_for_beta(beta),
                 [=] { cc_term_XabijYcdij_u("ci.Z", "ci.Y", "ci.X", alpha, beta, nI, nJ, nA, D); },
                 [=](ops& x, vals& z) {
                   // The operand list of this case is {Y, X}, following the argument order of the
                   // kernel, so x[0] is Y. Exchanging the two would go unnoticed by the shapes,
                   // which are equal, but not by the values: Y supplies (d, c) and X supplies (q,
                   // p).
                   auto YY = view_of(x[0], Y), XX = view_of(x[1], X), ZZ = view_of(z, Z);
                   for (int d = 0; d < D; ++d)
                     for (int c = 0; c < nA; ++c)
                       for (int q = 0; q < D; ++q)
                         for (int p = 0; p < nA; ++p) {
                           // The sum runs over the rows j of both operands while the rows of Z are
                           // d. Each row of Z thus collects contributions from all operand rows,
                           // wherever these are stored.
                           double sum = 0;
                           for (int j = 0; j < nJ; ++j)
                             for (int i = 0; i < nI; ++i) sum += XX(j, i, q, p) * YY(j, i, d, c);
                           // No beta appears here: with beta = 0 the formula relies on z starting
                           // from zero, and with beta = 0.5 the entry values must survive whole.
                           // The value 0.5 rather than 1 is what tells the two apart, since a
                           // kernel that scaled by beta would return half of them.
                           ZZ(d, c, q, p) += alpha * sum;
                         }
                 }});
  }

  // XijklYabkl_u and XklijYabkl_u, with and without room for their whole operands.
  for (const auto& [shared, short_pool] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    // Different factors for the two members, neither of them repeated by the other, so that a
    // dropped or misplaced alpha changes the result of at least one.
    const double alpha = shared ? -0.5 : 1.0;
    const test_record X = rec("ci.X", nJ, nI, nJ, nI), Y = rec("ci.Y", nJ, nI, nB, nA),
                      Z = rec("ci.Z", nJ, nI, nB, nA);
    t.push_back(
        {std::string(shared ? "XklijYabkl_u " : "XijklYabkl_u ") + text(s, pool_text(short_pool)),
         {X, Y},
         Z,
         result_entry::read,
         pooled(
             [=] {
               (shared ? cc_term_XklijYabkl_u : cc_term_XijklYabkl_u)("ci.Z", "ci.X", "ci.Y", alpha,
                                                                      nI, nJ, nA, nB);
             },
             short_pool),
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           for (int j = 0; j < nJ; ++j)
             for (int i = 0; i < nI; ++i)
               for (int b = 0; b < nB; ++b)
                 for (int a = 0; a < nA; ++a) {
                   // The members differ in which pair of X is summed. XijklYabkl_u sums over the
                   // row and block (l, k) of X, the same as in Y, and finds the result row j
                   // inside the X block. XklijYabkl_u has the result's own (j, i) as row and block
                   // of X and sums over its inner pair. X has the same shape either way, so only
                   // the values distinguish them.
                   double sum = 0;
                   for (int l = 0; l < nJ; ++l)
                     for (int k = 0; k < nI; ++k)
                       sum += (shared ? XX(j, i, l, k) : XX(l, k, j, i)) * YY(l, k, b, a);
                   ZZ(j, i, b, a) += alpha * sum;
                 }
         }});
  }

  // XalikYbkjl_u and _u2.
  for (const bool short_pool : {false, true}) {
    const double alpha = -1.0;
    const test_record X = rec("ci.X", nK, nI, nK, nA), Y = rec("ci.Y", nK, nJ, nK, nB),
                      Z = rec("ci.Z", nJ, nI, nB, nA);
    t.push_back(
        {"XalikYbkjl_u " + text(s, pool_text(short_pool)),
         {X, Y},
         Z,
         result_entry::read,
         pooled([=] { cc_term_XalikYbkjl_u("ci.Z", "ci.X", "ci.Y", alpha, nI, nJ, nK, nA, nB); },
                short_pool),
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           for (int j = 0; j < nJ; ++j)
             for (int i = 0; i < nI; ++i)
               for (int b = 0; b < nB; ++b)
                 for (int a = 0; a < nA; ++a) {
                   // The two contracted indices are crossed: k is the row of X but an inner index
                   // of Y, and l is the row of Y but an inner index of X. One row of X paired with
                   // one row of Y covers only a single (k, l), so every element of Z needs all
                   // rows of both operands.
                   double sum = 0;
                   for (int k = 0; k < nK; ++k)
                     for (int l = 0; l < nK; ++l) sum += XX(k, i, l, a) * YY(l, j, k, b);
                   ZZ(j, i, b, a) += alpha * sum;
                 }
         }});
  }
  for (const bool short_pool : {false, true}) {
    // The second member keeps the result's i and j as the rows of X and Y. An element Z(j, i, a,
    // b) therefore needs just row i of X and row j of Y, in contrast to the crossed sum of the
    // first member.
    const double alpha = 0.5;
    const test_record X = rec("ci.X", nI, nJ, nI, nA), Y = rec("ci.Y", nJ, nI, nJ, nB),
                      Z = rec("ci.Z", nJ, nI, nA, nB);
    // Here b is the fastest index of Z, so the call passes nB before nA. Both members take the
    // fast dimension of Z first; only the letter it carries has changed.
    t.push_back(
        {"XalikYbkjl_u2 " + text(s, pool_text(short_pool)),
         {X, Y},
         Z,
         result_entry::read,
         pooled([=] { cc_term_XalikYbkjl_u2("ci.Z", "ci.X", "ci.Y", alpha, nI, nJ, nB, nA); },
                short_pool),
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           for (int j = 0; j < nJ; ++j)
             for (int i = 0; i < nI; ++i)
               for (int a = 0; a < nA; ++a)
                 for (int b = 0; b < nB; ++b) {
                   double sum = 0;
                   for (int k = 0; k < nJ; ++k)
                     for (int l = 0; l < nI; ++l) sum += XX(i, k, l, a) * YY(j, l, k, b);
                   ZZ(j, i, a, b) += alpha * sum;
                 }
         }});
  }

  // XabklYabij_u.
  for (const auto& [alpha, beta] : {std::pair{1.0, 0.0}, {-0.5, 1.0}}) {
    const test_record X = rec("ci.X", nJ, nI, nB, nA), Y = rec("ci.Y", nJ, nI, nB, nA),
                      Z = rec("ci.Z", nJ, nI, nJ, nI);
    t.push_back({"XabklYabij_u " + text(s, ab(alpha, beta)),
                 {X, Y},
                 Z,
                 entry_for_beta(beta),
                 [=] { cc_term_XabklYabij_u("ci.Z", "ci.X", "ci.Y", alpha, beta, nI, nJ, nA, nB); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int j = 0; j < nJ; ++j)
                     for (int i = 0; i < nI; ++i)
                       for (int k = 0; k < nJ; ++k)
                         for (int l = 0; l < nI; ++l) {
                           // The result block is indexed (k, l) with k, the row of X, running
                           // slowest, and the result row is j, the row of Y. Each row of Z
                           // therefore needs one row of Y and all rows of X.
                           double sum = 0;
                           for (int b = 0; b < nB; ++b)
                             for (int a = 0; a < nA; ++a) sum += XX(k, l, b, a) * YY(j, i, b, a);
                           ZZ(j, i, k, l) = beta * ZZ(j, i, k, l) + alpha * sum;
                         }
                 }});
  }

  // XbilkYbalj_u, _u2 and XbjlkYabil_u: Z[j][i][k][a].
  for (const int member : {1, 2, 3})
    for (const auto& [alpha, beta] : {std::pair{1.0, 0.0}, {-1.0, 1.0}}) {
      // The inner pair of the result is (k, a) with k < nJ, so nJ occurs as the number of rows and
      // again as the slow dimension. The summed index l runs over nK, which does not appear in Z
      // at all.
      const test_record Z = rec("ci.Z", nJ, nI, nJ, nA);
      // The storage orders chosen here and the index orders in the formula below belong together
      // and must be changed in pairs. Member 2 has the row and block of X exchanged with respect
      // to member 1, and member 3 carries the result's j inside the X block instead of i.
      const test_record X = member == 1   ? rec("ci.X", nJ, nK, nI, nC)
                            : member == 2 ? rec("ci.X", nK, nJ, nI, nC)
                                          : rec("ci.X", nJ, nK, nJ, nC);
      // Member 1 stores the Y blocks with the contracted b fastest, the others with a fastest. In
      // member 3 the row of Y is the summed l, so neither operand is stored by the result's row j.
      const test_record Y = member == 1   ? rec("ci.Y", nJ, nK, nA, nC)
                            : member == 2 ? rec("ci.Y", nJ, nK, nC, nA)
                                          : rec("ci.Y", nK, nI, nC, nA);
      const char* name = member == 1   ? "XbilkYbalj_u "
                         : member == 2 ? "XbilkYbalj_u2 "
                                       : "XbjlkYabil_u ";
      t.push_back({name + text(s, ab(alpha, beta)),
                   {X, Y},
                   Z,
                   entry_for_beta(beta),
                   [=] {
                     // The three kernels share one signature, which lets a single pointer and a
                     // single argument list serve them.
                     const auto f = member == 1   ? cc_term_XbilkYbalj_u
                                    : member == 2 ? cc_term_XbilkYbalj_u2
                                                  : cc_term_XbjlkYabil_u;
                     f("ci.Z", "ci.X", "ci.Y", alpha, beta, nI, nJ, nK, nA, nC);
                   },
                   [=](ops& x, vals& z) {
                     auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                     for (int j = 0; j < nJ; ++j)
                       for (int i = 0; i < nI; ++i)
                         for (int k = 0; k < nJ; ++k)
                           for (int a = 0; a < nA; ++a) {
                             // In the first two members row j of Y gives row j of Z, and X is
                             // needed for all k. In the third, row k of X and row l of Y both
                             // contribute to all rows of Z.
                             double sum = 0;
                             for (int l = 0; l < nK; ++l)
                               for (int b = 0; b < nC; ++b)
                                 sum += member == 1   ? XX(k, l, i, b) * YY(j, l, a, b)
                                        : member == 2 ? XX(l, k, i, b) * YY(j, l, b, a)
                                                      : XX(k, l, j, b) * YY(l, i, b, a);
                             ZZ(j, i, k, a) = beta * ZZ(j, i, k, a) + alpha * sum;
                           }
                   }});
    }

  // The ring members: XacikYcbkj_u (Y_jk), XacikYbcjk_u (Y_kj), XacikYcbkj_u2 (X_ik).
  // XacikYcbkj_u and _u2 also with the pool too short for the whole X, and across hosts (no host
  // area: the whole X sent to every node).
  for (const auto& [member, form] :
       {std::pair{1, 0}, {2, 0}, {3, 0}, {1, 1}, {3, 1}, {1, 2}, {3, 2}})
    for (const auto& [mX, mY, mZ] :
         {std::tuple{1, 1, 1}, {-1, 1, 1}, {1, -1, -1}, {-1, -1, -1}, {1, 1, -1}})
      for (const auto& [alpha, beta] : {std::pair{0.5, 1.0}, {-2.0, 0.0}}) {
        // X: op(X) is nA x nC; _u2 stores it nC x nA (used transposed for mX = 1).
        const test_record X = member == 3 ? op_record("ci.X", nI, nK, nA, nC, -mX)
                                          : op_record("ci.X", nK, nI, nA, nC, mX);
        // Member 2 has the summed k as the row of Y, the others the result's j. The block shape
        // depends on mY alone and is the same for all three members.
        const test_record Y = member == 2 ? op_record("ci.Y", nK, nJ, nC, nB, mY)
                                          : op_record("ci.Y", nJ, nK, nC, nB, mY);
        // With mZ = -1 the result is stored transposed: in the first spin set, with nA = 5 and nB
        // = 3, a block has slow 3 and fast 5 for mZ = 1 but slow 5 and fast 3 for mZ = -1.
        const test_record Z = op_record("ci.Z", nJ, nI, nA, nB, mZ);
        const char* name = member == 1   ? "XacikYcbkj_u "
                           : member == 2 ? "XacikYbcjk_u "
                                         : "XacikYcbkj_u2 ";
        const std::function<void()> call = [=] {
          const auto f = member == 1   ? cc_term_XacikYcbkj_u
                         : member == 2 ? cc_term_XacikYbcjk_u
                                       : cc_term_XacikYcbkj_u2;
          // mX is passed unchanged for all three members. The opposite sign used for the third
          // one's record and elements expresses its stored layout only; negating it here as well
          // would describe a different X.
          f("ci.Z", "ci.X", "ci.Y", alpha, beta, nI, nJ, nK, nA, nB, nC, mX, mY, mZ);
        };
        // Seven pairs of member and form, five mode triples and two factor pairs make 70 cases for
        // each spin set, so the label has to carry all of them to identify a failure. Member 2 is
        // run in its plain form only.
        t.push_back({name + text(s, modes(mX, mY, mZ) + " " + ab(alpha, beta) +
                                        pool_text(form == 1) + (form == 2 ? " across hosts" : "")),
                     {X, Y},
                     Z,
                     entry_for_beta(beta),
                     form == 2 ? across_hosts(call) : pooled(call, form == 1),
                     [=](ops& x, vals& z) {
                       auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                       for (int j = 0; j < nJ; ++j)
                         for (int i = 0; i < nI; ++i)
                           for (int a = 0; a < nA; ++a)
                             for (int b = 0; b < nB; ++b) {
                               double sum = 0;
                               for (int k = 0; k < nK; ++k)
                                 for (int c = 0; c < nC; ++c) {
                                   // The mode given to op_element repeats the one its record was
                                   // made with, including the sign change for member 3. In this
                                   // way xx is element (a, c) of op(X) for each combination, and
                                   // the sum itself needs no knowledge of the storage.
                                   const double xx = member == 3 ? op_element(XX, i, k, a, c, -mX)
                                                                 : op_element(XX, k, i, a, c, mX);
                                   const double yy = member == 2 ? op_element(YY, k, j, c, b, mY)
                                                                 : op_element(YY, j, k, c, b, mY);
                                   sum += xx * yy;
                                 }
                               // Taken by reference so that the scaling by beta and the update are
                               // sure to hit the same element, whichever way the block is stored.
                               double& zz = mZ == -1 ? ZZ(j, i, a, b) : ZZ(j, i, b, a);
                               zz = beta * zz + alpha * sum;
                             }
                     }});
      }

  // XabckYckij_u (t = (s, c)) and _u2; _u also across hosts (no host area).
  for (const int form : {0, 1, 2}) {
    // Form 0 is the plain call, 1 the short pool and 2 the run across hosts.
    const double alpha = 2.0;
    const test_record X = rec("ci.X", nJ, nC, nB, nC), Y = rec("ci.Y", nJ, nI, nJ, nC),
                      Z = rec("ci.Z", nJ, nI, nB, nC);
    const std::function<void()> call = [=] {
      cc_term_XabckYckij_u("ci.Z", "ci.X", "ci.Y", alpha, nI, nJ, nC, nB);
    };
    t.push_back(
        {"XabckYckij_u " + text(s, pool_text(form == 1) + (form == 2 ? " across hosts" : "")),
         {X, Y},
         Z,
         result_entry::read,
         form == 2 ? across_hosts(call) : pooled(call, form == 1),
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           for (int j = 0; j < nJ; ++j)
             for (int i = 0; i < nI; ++i)
               for (int q = 0; q < nB; ++q)
                 for (int p = 0; p < nC; ++p) {
                   // The contracted pair (k, c) is the row and block of X but the inner pair of Y.
                   // Row j of Z follows from row j of Y alone, but takes every row of X.
                   double sum = 0;
                   for (int k = 0; k < nJ; ++k)
                     for (int c = 0; c < nC; ++c) sum += XX(k, c, q, p) * YY(j, i, k, c);
                   ZZ(j, i, q, p) += alpha * sum;
                 }
         }});
  }
  for (const bool short_pool : {false, true}) {
    // The second member pairs the other spin: k now runs over nI, and the call passes nA before nB
    // because a is the fastest index of this Z.
    const double alpha = -1.0;
    const test_record X = rec("ci.X", nI, nB, nA, nB), Y = rec("ci.Y", nI, nJ, nI, nB),
                      Z = rec("ci.Z", nJ, nI, nB, nA);
    t.push_back(
        {"XabckYckij_u2 " + text(s, pool_text(short_pool)),
         {X, Y},
         Z,
         result_entry::read,
         pooled([=] { cc_term_XabckYckij_u2("ci.Z", "ci.X", "ci.Y", alpha, nI, nJ, nA, nB); },
                short_pool),
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           for (int j = 0; j < nJ; ++j)
             for (int i = 0; i < nI; ++i)
               for (int b = 0; b < nB; ++b)
                 for (int a = 0; a < nA; ++a) {
                   // Two transpositions meet here. Row i of Y supplies block i in all rows j of Z,
                   // and X is read as (a, b) while Z is written as (b, a): XX(0, 0, 1, 2)
                   // contributes to ZZ(j, i, 2, 1). Leaving out either one gives wrong values, or
                   // wrong shapes where the counts differ.
                   double sum = 0;
                   for (int k = 0; k < nI; ++k)
                     for (int c = 0; c < nB; ++c) sum += XX(k, c, a, b) * YY(i, j, k, c);
                   ZZ(j, i, b, a) += alpha * sum;
                 }
         }});
  }

  // XbcakYbcij_u (overwriting) and XabjkYcijk_u.
  for (const bool short_pool : {false, true}) {
    const double alpha = 0.5;
    const test_record X = rec("ci.X", nJ, nA, nC, nA), Y = rec("ci.Y", nJ, nI, nC, nA),
                      Z = rec("ci.Z", nJ, nI, nJ, nA);
    t.push_back(
        {"XbcakYbcij_u " + text(s, pool_text(short_pool)),
         {X, Y},
         Z,
         result_entry::unread,
         pooled([=] { cc_term_XbcakYbcij_u("ci.Z", "ci.X", "ci.Y", alpha, nI, nJ, nA, nC); },
                short_pool),
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           for (int j = 0; j < nJ; ++j)
             for (int i = 0; i < nI; ++i)
               for (int k = 0; k < nJ; ++k)
                 for (int a = 0; a < nA; ++a) {
                   double sum = 0;
                   for (int q = 0; q < nC; ++q)
                     for (int p = 0; p < nA; ++p) sum += XX(k, a, q, p) * YY(j, i, q, p);
                   // Assigned, not added: the kernel takes no beta and replaces the result, which
                   // is why this case marks the entry values as unread.
                   ZZ(j, i, k, a) = alpha * sum;
                 }
         }});
  }
  for (const bool short_pool : {false, true}) {
    // Z has nI rows and nI is also the number of rows of both operands, but these are different
    // indices: the operands are stored by the summed k, the result by i.
    const double alpha = -1.0;
    const test_record X = rec("ci.X", nI, nJ, nB, nC), Y = rec("ci.Y", nI, nJ, nI, nC),
                      Z = rec("ci.Z", nI, nC, nB, nC);
    t.push_back(
        {"XabjkYcijk_u " + text(s, pool_text(short_pool)),
         {X, Y},
         Z,
         result_entry::read,
         pooled([=] { cc_term_XabjkYcijk_u("ci.Z", "ci.X", "ci.Y", alpha, nJ, nI, nC, nB); },
                short_pool),
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           for (int i = 0; i < nI; ++i)
             for (int c = 0; c < nC; ++c)
               for (int q = 0; q < nB; ++q)
                 for (int p = 0; p < nC; ++p) {
                   // X and Y agree in row and block (k, j), so matching rows can be multiplied
                   // directly, but the result row i is an inner index of Y. Each operand row thus
                   // contributes to all rows of Z.
                   double sum = 0;
                   for (int k = 0; k < nI; ++k)
                     for (int j = 0; j < nJ; ++j) sum += XX(k, j, q, p) * YY(k, j, i, c);
                   ZZ(i, c, q, p) += alpha * sum;
                 }
         }});
  }

  // XbcajYbcij_u.
  for (const auto& [alpha, beta] : {std::pair{1.0, 0.0}, {-0.5, 1.0}}) {
    // From here on the results are matrices, and the kernels take the record names as X, Y, Z,
    // with the result last instead of first. The names are plain strings, so a wrong order
    // compiles and would write into an operand.
    const test_record X = rec("ci.X", nJ, nA, nC, nA), Y = rec("ci.Y", nJ, nI, nC, nA),
                      Z = mat("ci.Z", nI, nA);
    t.push_back({"XbcajYbcij_u " + text(s, ab(alpha, beta)),
                 {X, Y},
                 Z,
                 entry_for_beta(beta),
                 [=] { cc_term_XbcajYbcij_u("ci.X", "ci.Y", "ci.Z", alpha, beta, nI, nJ, nA, nC); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < nI; ++i)
                     for (int a = 0; a < nA; ++a) {
                       // Both operands are stored by the summed j, so the rows of each are used up
                       // in one pass and the matrix is a sum over rows.
                       double sum = 0;
                       for (int j = 0; j < nJ; ++j)
                         for (int q = 0; q < nC; ++q)
                           for (int p = 0; p < nA; ++p) sum += XX(j, a, q, p) * YY(j, i, q, p);
                       ZZ(i, a) = beta * ZZ(i, a) + alpha * sum;
                     }
                 }});
  }

  // XabcjYcbij_u.
  for (const int mode : {1, -1}) {
    const double alpha = mode == 1 ? 1.0 : -1.0;
    // Mode 1 stores the X blocks with a fastest, mode -1 with b fastest. In the first spin set,
    // with nA = 5 and nB = 3, that is slow 3 and fast 5 against slow 5 and fast 3.
    const test_record X = mode == -1 ? rec("ci.X", nJ, nC, nA, nB) : rec("ci.X", nJ, nC, nB, nA);
    const test_record Y = rec("ci.Y", nJ, nI, nB, nC), Z = mat("ci.Z", nI, nA);
    t.push_back(
        {"XabcjYcbij_u " + text(s, "mode=" + std::to_string(mode)),
         {X, Y},
         Z,
         result_entry::read,
         [=] { cc_term_XabcjYcbij_u("ci.X", "ci.Y", "ci.Z", alpha, nI, nJ, nA, nB, nC, mode); },
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           for (int i = 0; i < nI; ++i)
             for (int a = 0; a < nA; ++a) {
               // In Y the summed c runs fastest and b slowest, whereas in X the summed c is the
               // block index. The pair (c, b) is therefore not contiguous in the same order in the
               // two operands, for either mode.
               double sum = 0;
               for (int j = 0; j < nJ; ++j)
                 for (int c = 0; c < nC; ++c)
                   for (int b = 0; b < nB; ++b)
                     sum += (mode == -1 ? XX(j, c, a, b) : XX(j, c, b, a)) * YY(j, i, b, c);
               ZZ(i, a) += alpha * sum;
             }
         }});
  }

  // XacijYbcij_u.
  for (const auto& [mode, alpha, beta] : {std::tuple{1, 1.0, 0.0}, {-1, -0.5, 1.0}}) {
    // The contracted c is the slow index of the blocks for mode 1 and the fast one for mode -1.
    const test_record X = mode == 1 ? rec("ci.X", nJ, nI, nC, nA) : rec("ci.X", nJ, nI, nA, nC);
    // Y copies the dimensions of X member by member, in the order test_record stores them rather
    // than that of rec, so it follows whichever layout the mode selected.
    const test_record Y{"ci.Y", X.P, X.Q, X.B, X.R, 1};
    const test_record Z = mat("ci.Z", nA, nA);
    t.push_back(
        {"XacijYbcij_u " + text(s, "mode=" + std::to_string(mode) + " " + ab(alpha, beta)),
         {X, Y},
         Z,
         entry_for_beta(beta),
         [=] { cc_term_XacijYbcij_u("ci.X", "ci.Y", "ci.Z", alpha, beta, nI, nJ, nA, nC, mode); },
         [=](ops& x, vals& z) {
           auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
           for (int b = 0; b < nA; ++b)
             for (int a = 0; a < nA; ++a) {
               // The result is square but in general not symmetric, since X and Y hold different
               // values: b comes from Y and is the slow index, a comes from X and is the fast one.
               // A transposed result has the right shape and still fails.
               double sum = 0;
               for (int j = 0; j < nJ; ++j)
                 for (int i = 0; i < nI; ++i)
                   for (int c = 0; c < nC; ++c)
                     sum += mode == 1 ? XX(j, i, c, a) * YY(j, i, c, b)
                                      : XX(j, i, a, c) * YY(j, i, b, c);
               ZZ(b, a) = beta * ZZ(b, a) + alpha * sum;
             }
         }});
  }

  // XbijkYbajk_u (i, k < nK).
  for (const auto& [alpha, beta] : {std::pair{1.0, 0.0}, {2.0, 1.0}}) {
    // nK serves twice, as the number of rows and as the slow dimension of X. The summed k is the
    // row of both operands; i is found only inside the X block.
    const test_record X = rec("ci.X", nK, nJ, nK, nB), Y = rec("ci.Y", nK, nJ, nA, nB),
                      Z = mat("ci.Z", nK, nA);
    t.push_back({"XbijkYbajk_u " + text(s, ab(alpha, beta)),
                 {X, Y},
                 Z,
                 entry_for_beta(beta),
                 [=] { cc_term_XbijkYbajk_u("ci.X", "ci.Y", "ci.Z", alpha, beta, nJ, nK, nB, nA); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < nK; ++i)
                     for (int a = 0; a < nA; ++a) {
                       double sum = 0;
                       for (int k = 0; k < nK; ++k)
                         for (int j = 0; j < nJ; ++j)
                           for (int b = 0; b < nB; ++b) sum += XX(k, j, i, b) * YY(k, j, a, b);
                       ZZ(i, a) = beta * ZZ(i, a) + alpha * sum;
                     }
                 }});
  }

  // XbjikYabjk_u (a, b < nA; j, k < nK) and XbjkiYabjk_u.
  {
    const double alpha = -1.0;
    // Y is square in both pairs of indices, so its shape gives no warning when j and k or a and b
    // are exchanged. The formula alone fixes the order as YY(k, j, b, a).
    const test_record X = rec("ci.X", nK, nI, nK, nA), Y = rec("ci.Y", nK, nK, nA, nA),
                      Z = mat("ci.Z", nI, nA);
    t.push_back({"XbjikYabjk_u " + text(s, ""),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_XbjikYabjk_u("ci.X", "ci.Y", "ci.Z", alpha, nI, nK, nA); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < nI; ++i)
                     for (int a = 0; a < nA; ++a) {
                       double sum = 0;
                       for (int k = 0; k < nK; ++k)
                         for (int j = 0; j < nK; ++j)
                           for (int b = 0; b < nA; ++b) sum += XX(k, i, j, b) * YY(k, j, b, a);
                       ZZ(i, a) += alpha * sum;
                     }
                 }});
  }
  {
    const double alpha = 0.5;
    // X is stored by the result's i and Y by the summed k. The two operands therefore do not share
    // a row index, unlike in the case before this one, and a row of Z needs all rows of Y.
    const test_record X = rec("ci.X", nI, nK, nI, nB), Y = rec("ci.Y", nK, nI, nB, nA),
                      Z = mat("ci.Z", nI, nA);
    t.push_back({"XbjkiYabjk_u " + text(s, ""),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_XbjkiYabjk_u("ci.X", "ci.Y", "ci.Z", alpha, nI, nK, nA, nB); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < nI; ++i)
                     for (int a = 0; a < nA; ++a) {
                       double sum = 0;
                       for (int k = 0; k < nK; ++k)
                         for (int j = 0; j < nI; ++j)
                           for (int b = 0; b < nB; ++b) sum += XX(i, k, j, b) * YY(k, j, b, a);
                       ZZ(i, a) += alpha * sum;
                     }
                 }});
  }

  // XabikYabjk_u and XabkiYabkj_u.
  for (const bool shared : {false, true})
    for (const auto& [alpha, beta] : {std::pair{1.0, 0.0}, {-1.0, 1.0}}) {
      // The two members hold the same quantities with row and block exchanged: the summed k is the
      // block index when shared is set and the row index otherwise.
      const test_record X = shared ? rec("ci.X", nI, nK, nB, nA) : rec("ci.X", nK, nI, nB, nA);
      const test_record Y = test_record{"ci.Y", X.P, X.Q, X.B, X.R, 1}, Z = mat("ci.Z", nI, nI);
      t.push_back(
          {std::string(shared ? "XabkiYabkj_u " : "XabikYabjk_u ") + text(s, ab(alpha, beta)),
           {X, Y},
           Z,
           entry_for_beta(beta),
           [=] {
             // The argument orders differ: the first kernel takes nK, nI, nA, nB and the second
             // nI, nK, nB, nA. All are ints, so copying one list to the other compiles and fails
             // only through the unequal counts.
             if (shared)
               cc_term_XabkiYabkj_u("ci.X", "ci.Y", "ci.Z", alpha, beta, nK, nI, nA, nB);
             else
               cc_term_XabikYabjk_u("ci.X", "ci.Y", "ci.Z", alpha, beta, nI, nK, nB, nA);
           },
           [=](ops& x, vals& z) {
             auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
             for (int j = 0; j < nI; ++j)
               for (int i = 0; i < nI; ++i) {
                 // Without shared, each k needs one row of X and the same row of Y. With shared, i
                 // is the row of X and j the row of Y, so all pairs of rows have to be brought
                 // together, including rows held by different processes.
                 double sum = 0;
                 for (int k = 0; k < nK; ++k)
                   for (int q = 0; q < nB; ++q)
                     for (int p = 0; p < nA; ++p)
                       sum += shared ? XX(i, k, q, p) * YY(j, k, q, p)
                                     : XX(k, i, q, p) * YY(k, j, q, p);
                 ZZ(j, i) = beta * ZZ(j, i) + alpha * sum;
               }
           }});
    }

  // XajklYijkl_u (t = (k, j), k < nL, j < nI) and _u2.
  {
    const double alpha = 1.0;
    const int nL = nK;
    // X and Y share row, block and slow index, (l, k, j), and differ only in the fast one, a or i.
    // The sum is a plain product of matching rows.
    const test_record X = rec("ci.X", nL, nL, nI, nA), Y = rec("ci.Y", nL, nL, nI, nI),
                      Z = mat("ci.Z", nI, nA);
    t.push_back({"XajklYijkl_u " + text(s, ""),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_XajklYijkl_u("ci.X", "ci.Y", "ci.Z", alpha, nI, nL, nA); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < nI; ++i)
                     for (int a = 0; a < nA; ++a) {
                       double sum = 0;
                       for (int l = 0; l < nL; ++l)
                         for (int k = 0; k < nL; ++k)
                           for (int j = 0; j < nI; ++j) sum += XX(l, k, j, a) * YY(l, k, j, i);
                       ZZ(i, a) += alpha * sum;
                     }
                 }});
  }
  {
    const double alpha = -0.5;
    const int nL = nK;
    // Here X and Y are crossed: k is the row of X and the block of Y, l the block of X and the row
    // of Y. The inner j is slow in X but fast in Y, so the blocks do not line up either.
    const test_record X = rec("ci.X", nL, nI, nL, nA), Y = rec("ci.Y", nI, nL, nI, nL),
                      Z = mat("ci.Z", nI, nA);
    t.push_back({"XajklYijkl_u2 " + text(s, ""),
                 {X, Y},
                 Z,
                 result_entry::read,
                 [=] { cc_term_XajklYijkl_u2("ci.X", "ci.Y", "ci.Z", alpha, nI, nL, nA); },
                 [=](ops& x, vals& z) {
                   auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
                   for (int i = 0; i < nI; ++i)
                     for (int a = 0; a < nA; ++a) {
                       double sum = 0;
                       for (int l = 0; l < nI; ++l)
                         for (int k = 0; k < nL; ++k)
                           for (int j = 0; j < nL; ++j) sum += XX(k, l, j, a) * YY(l, k, i, j);
                       ZZ(i, a) += alpha * sum;
                     }
                 }});
  }

  // XajklYklij_u and _u2.
  for (const bool second : {false, true})
    for (const auto& [alpha, beta] : {std::pair{1.0, 0.0}, {-1.0, 1.0}}) {
      const int nL = nK;
      const test_record X = rec("ci.X", nL, nI, nL, nA);
      // The second layout is the first with row and block exchanged and the inner pair exchanged
      // too: what one stores as YY(j, i, l, k) the other stores as YY(i, j, k, l). Both members
      // evaluate the same contraction with X.
      const test_record Y = second ? rec("ci.Y", nI, nL, nI, nL) : rec("ci.Y", nL, nI, nL, nI);
      const test_record Z = mat("ci.Z", nI, nA);
      t.push_back(
          {std::string(second ? "XajklYklij_u2 " : "XajklYklij_u ") + text(s, ab(alpha, beta)),
           {X, Y},
           Z,
           entry_for_beta(beta),
           [=] {
             (second ? cc_term_XajklYklij_u2 : cc_term_XajklYklij_u)("ci.X", "ci.Y", "ci.Z", alpha,
                                                                     beta, nI, nL, nA);
           },
           [=](ops& x, vals& z) {
             auto XX = view_of(x[0], X), YY = view_of(x[1], Y), ZZ = view_of(z, Z);
             for (int i = 0; i < nI; ++i)
               for (int a = 0; a < nA; ++a) {
                 // The row l of X is an inner index of Y in both members, so a row of Y is
                 // combined with all rows of X.
                 double sum = 0;
                 for (int j = 0; j < nL; ++j)
                   for (int k = 0; k < nI; ++k)
                     for (int l = 0; l < nL; ++l)
                       sum += XX(l, k, j, a) * (second ? YY(i, j, k, l) : YY(j, i, l, k));
                 ZZ(i, a) = beta * ZZ(i, a) + alpha * sum;
               }
           }});
    }
  return t;
}

TEST_F(store_test, OpenShellNamedKernelsAgainstTheirFormulas) {
  std::vector<kernel_case> t;
  // Both spin sets go into one table. The cases can be moved out because the vector returned by
  // named_u_cases is a temporary that lives until its loop ends.
  for (const spins& s : spin_sets)
    for (kernel_case& k : named_u_cases(s)) t.push_back(std::move(k));
  run_kernel_table("cc_named_u", t);
}

// No occupied orbital of one spin: the loops are empty, a master-only result keeps beta Z and a
// row-cyclic result without rows keeps what it held.
TEST_F(store_test, OpenShellNamedKernelsOnEmptySpinBlocks) {
  std::vector<kernel_case> t;
  // Both sets are needed. With nI = 0 a result with nJ rows keeps its rows but has no blocks, and
  // with nJ = 0 it has no rows at all. Cases built without the count that is zero, such as the
  // same-spin ladder in the second set, still do ordinary work.
  for (const spins& s : {spins{0, 2, 3, 2, 3, 2}, spins{2, 0, 3, 3, 2, 2}})
    for (kernel_case& k : named_u_cases(s)) t.push_back(keep_empty_rows(std::move(k)));
  run_kernel_table("cc_named_u_empty", t);
}

// With the closed-shell shapes the open-shell members that share the closed kernels' arithmetic
// give the closed kernels' results where the closed kernel does not spin-adapt.
TEST_F(store_test, OpenShellNamedKernelsWithClosedShellShapesEqualTheClosedKernels) {
  // Different values, so an exchange of the two counts would still show although the spins are
  // equal.
  const int o = 3, v = 4;
  struct twin {
    std::string name;
    std::function<void()> closed, open;
  };
  // The mode triple -1, -1, -1 selects, for the closed kernels and the ring member, the layouts
  // the records below are stored in; the other open-shell calls have theirs fixed. XalikYbkjl is
  // matched by _u2, not by the first member, and uses ci.W as both operands. The lambdas may
  // capture by reference because they run inside this test.
  const std::vector<twin> twins = {
      {"XabcdYcdij", [&] { cc_term_XabcdYcdij("ci.Z", "ci.V", "ci.Y", o, v); },
       [&] { cc_term_XabcdYcdij_u("ci.Z", "ci.V", "ci.Y", 1.0, o, o, v, v, 1); }},
      {"XacikYcbkj",
       [&] { cc_term_XacikYcbkj("ci.Z", "ci.X", "ci.Y", 0.5, 1.0, o, v, -1, -1, -1); },
       [&] {
         cc_term_XacikYcbkj_u("ci.Z", "ci.X", "ci.Y", 0.5, 1.0, o, o, o, v, v, v, -1, -1, -1);
       }},
      {"XalikYbkjl", [&] { cc_term_XalikYbkjl("ci.Z", "ci.X", "ci.W", -1.0, o, v, -1, -1, -1); },
       [&] { cc_term_XalikYbkjl_u2("ci.Z", "ci.X", "ci.W", -1.0, o, o, v, v); }},
      {"XbjikYabjk", [&] { cc_term_XbjikYabjk("ci.W", "ci.Y", "ci.M", 2.0, o, v); },
       [&] { cc_term_XbjikYabjk_u("ci.W", "ci.Y", "ci.M", 2.0, o, o, v); }},
  };
  // The order matters: the gathering below takes entries 4 and 5 for the results ci.Z and ci.M,
  // and the position is also the number passed for the values of each record. Add new records at
  // the end.
  const std::vector<test_record> records = {
      vvvv_record("ci.V", v),    doubles_record("ci.X", o, v), doubles_record("ci.Y", o, v),
      vooo_record("ci.W", o, v), doubles_record("ci.Z", o, v), master_record("ci.M", v, o)};
  for (const twin& tw : twins) {
    SCOPED_TRACE(tw.name);
    std::vector<std::vector<double>> got;
    // Pass 0 runs the closed kernel and pass 1 the open one. The store is reset and filled with
    // the same values each time, results included, since the kernels update or overwrite them and
    // the second pass would otherwise start from the output of the first.
    for (int pass = 0; pass < 2; ++pass) {
      reset_store();
      for (std::size_t k = 0; k < records.size(); ++k)
        put_record(records[k], kernel_operand_values(records[k], 0, static_cast<int>(k)));
      (pass == 0 ? tw.closed : tw.open)();
      // Both results are collected for every twin, although a kernel writes only one of them. The
      // other is compared as well, so a write to the wrong record shows up as a difference.
      got.push_back(gather_record(records[4]));
      const auto m = gather_record(records[5]);
      got.back().insert(got.back().end(), m.begin(), m.end());
    }
    // Compared to an absolute tolerance and not bit by bit, since the two kernels may add the same
    // terms in a different order.
    for (std::size_t k = 0; k < got[0].size(); ++k) EXPECT_NEAR(got[0][k], got[1][k], 1e-12);
  }
}

// The report holds the cost classes and labels of the open-shell members that ran.
TEST_F(store_test, OpenShellNamedKernelsRunUnderTheirLabelsTimers) {
  // Equal counts of 2 are enough here: only the timer labels are checked, not the numbers, and no
  // loop is empty.
  const spins s{2, 2, 2, 2, 2, 2};
  std::vector<kernel_case> cases = named_u_cases(s);
  // The cases are called directly, without the comparison of run_kernel_table. The records must
  // therefore be stored here, the result among them because many of the kernels add to it.
  for (kernel_case& c : cases) {
    reset_store();
    for (std::size_t k = 0; k < c.operands.size(); ++k)
      put_record(c.operands[k], kernel_operand_values(c.operands[k], 0, static_cast<int>(k)));
    // The number -1 sets the result's values apart from those of the operands, which are numbered
    // from 0.
    put_record(c.result, kernel_operand_values(c.result, 0, -1));
    c.call();
  }
  // Made after all cases have run and by every process. The processes other than the master return
  // only afterwards, so none is missing while the report is put together.
  const std::string report = node0_output([] { timer_report_all(); });
  if (!mp_master()) return;
  // The spaces belong to the searched text: the class names are padded to six characters, so
  // "vvvoo" is followed by two blanks before "terms" and "vvvvoo" by one.
  for (const char* name :
       {"vvvvoo terms", "XabcdYcdij", "XabijYcdij", "vvoooo terms", "XbilkYbalj", "XbjlkYabil",
        "vvvooo terms", "XacikYbcjk", "XbcakYbcij", "vvvoo  terms", "XabcjYcbij", "vvooo  terms",
        "XabkiYabkj", "voooo  terms", "XajklYklij"})
    EXPECT_NE(report.find(std::string(" time: ") + name), std::string::npos) << name << "\n"
                                                                             << report;
}

} // namespace
} // namespace molvane
