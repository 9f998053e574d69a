// The closed-shell named kernels against plain loops of their formulas: one row per kernel and
// per (mode, factor form) combination of its callers, on two shapes (o = 2 leaves the third
// process of a 3-process run without rows), the kernels with whole operands also with a short
// pool (their row-by-row forms) and, where they take one, with a gathered copy of the operand;
// the ladder's special cases, its batch sizes and the timer lines of the report.
#include "correlation/kernels/cc_kernel_support.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "tests/correlation/kernel_harness.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// One problem size: o is the extent of the occupied indices and v that of the virtual ones, so a
// doubles record holds o*o*v*v values, 144 for o = 3 and v = 4.
struct shape {
  int o, v;
};
// In both shapes o differs from v, so an index used with the wrong extent lands on another element
// instead of passing unnoticed.
const std::vector<shape> shapes = {{3, 4}, {2, 3}};

// Block (p, q) of X_ki with its mode: element (p, q) of X, X^T, 2X - X^T or 2X^T - X.
double block_element(const tensor_view& X, int k, int i, int p, int q, int mode) {
  // The last index of the view is the row p of the block and the one before it the column q, so
  // the transpose only swaps the last two indices. Modes 0 and 1 both end in the default branch
  // and give X itself. With x = 3 and xt = 1, mode 2 gives 5 and mode -2 gives -1.
  const double x = X(k, i, q, p), xt = X(k, i, p, q);
  switch (mode) {
  case -1:
    return xt;
  case 2:
    return 2 * x - xt;
  case -2:
    return 2 * xt - x;
  default:
    return x;
  }
}

// Z_ji (+)= alpha (product), the product element (p, q) stored at Z[j][i][q][p] or, transposed,
// at Z[j][i][p][q].
void add_block(const tensor_view& Z, int j, int i, int p, int q, double value, int mZ) {
  (mZ == -1 ? Z(j, i, p, q) : Z(j, i, q, p)) += value;
}

// `call` with the pool left only the row buffers of a ring kernel (three doubles rows and one
// v x v block): too short for the whole X (or, for the hole ladder, X and Y; for the hole term
// and XabckYckij their gathered operands) on every node, so the kernel takes its row-by-row
// form.
std::function<void()> with_short_pool(std::function<void()> call, int o, int v) {
  // The product starts from a 64-bit o, so all of it is computed in 64 bits. For o = 3 and v = 4
  // the size is 3 * (144 + 8) + 16 + 4096 = 4568, and for o = 2 and v = 3 it is 3 * (36 + 8) + 9 +
  // 4096 = 4237.
  return with_pool_left(std::move(call),
                        3 * (std::int64_t{o} * o * v * v + 8) + std::int64_t{v} * v + 4096);
}

// How a kernel that can take an operand from a gathered copy (cc_doubles_copy) is called: by
// name with room in the pool, by name with a short pool (the row-by-row form), or with the copy
// (held: the test fails otherwise); the ring kernel also by name and with the copy as across
// hosts (without the host area).
enum class form { whole, short_pool, copy, whole_across_hosts, copy_across_hosts };
// The forms for kernels that take a gathered copy but have no across-hosts rows in the table. Each
// kernel below runs its whole list of modes and factors once per form listed here.
const form every_form[] = {form::whole, form::short_pool, form::copy};
// The ring kernel adds the two across-hosts forms, so each of its parameter rows gives five cases
// per shape.
const form ring_forms[] = {form::whole, form::short_pool, form::copy, form::whole_across_hosts,
                           form::copy_across_hosts};
// Each text starts with a blank because it is appended to the parameters in a label, and the plain
// form adds nothing. Labels of the same kernel and parameters therefore differ by the form alone.
std::string form_text(form f) {
  switch (f) {
  case form::short_pool:
    return " short pool";
  case form::copy:
    return " copy";
  case form::whole_across_hosts:
    return " across hosts";
  case form::copy_across_hosts:
    return " copy across hosts";
  default:
    return "";
  }
}
// `call`(operand) with the doubles record `name` by name or as its copy, in the form f.
template <class Call>
std::function<void()> formed(form f, const char* name, int o, int v, Call call) {
  // The wrappers capture by value, so the returned function owns its own copy of the call. Only
  // the pointer of the name is copied, so the name must outlive the table, as the string literals
  // passed below do. The call must accept both a record name and a cc_doubles_copy, which is why
  // the callers pass generic lambdas.
  if (f == form::short_pool) return with_short_pool([=] { call(rec_name(name)); }, o, v);
  if (f == form::whole) return [=] { call(rec_name(name)); };
  if (f == form::whole_across_hosts) return across_hosts([=] { call(rec_name(name)); });
  // The copy is made when the case runs and not when the table is built: the whole table exists
  // before the harness is entered, so a copy made earlier could not hold the operand values of its
  // own case. It stays alive until the kernel has returned.
  const auto with_copy = [=] {
    const cc_doubles_copy copy(name, o, v);
    // This check does not end the case: the kernel is still called with the copy and its result
    // still compared.
    EXPECT_NE(copy.data(), nullptr) << "the copy is held";
    call(copy);
  };
  // The across-hosts wrapper goes around the making of the copy as well as the kernel, so both run
  // under the same setting.
  if (f == form::copy_across_hosts) return across_hosts(with_copy);
  return std::function<void()>(with_copy);
}

// `call` (a kernel by name) in the form f: with room, a short pool, or across hosts.
std::function<void()> by_name(form f, int o, int v, std::function<void()> call) {
  // For kernels whose operands are passed by name only. The two copy forms have no branch here and
  // would run as the plain call, so the form lists used with this function leave them out.
  if (f == form::short_pool) return with_short_pool(std::move(call), o, v);
  if (f == form::whole_across_hosts) return across_hosts(std::move(call));
  return call;
}

// Builds the table without running a kernel. An entry holds the label, the operand records, the
// result record, how the result's old values are treated, the kernel call, and the reference that
// updates z in place from the operands x. The lambdas capture by value because o, v, the records
// and the loop factors are gone by the time the table runs; a capture by reference would dangle.
std::vector<kernel_case> named_cases() {
  std::vector<kernel_case> t;
  for (const shape s : shapes) {
    const int o = s.o, v = s.v;
    // The ring kernels and the hole ladder with their whole operands on every node, and with the
    // pool too short for them.
    const auto ring_call = [o, v](std::function<void()> call, bool short_pool) {
      // Both branches give the same std::function type, so a caller can choose the pool by a flag
      // and still store the result directly in a table entry.
      return short_pool ? with_short_pool(call, o, v) : call;
    };
    // The kernels find their data by these strings while the references use the record objects, so
    // a name changed here must also change in every call below. The strings do not follow the
    // variable names: the doubles result Zd is ci.Gvvoo, and the two doubles operands are ci.T22
    // and ci.Tvvoo.
    const test_record Zd = doubles_record("ci.Gvvoo", o, v), Xd = doubles_record("ci.T22", o, v),
                      Yd = doubles_record("ci.Tvvoo", o, v);
    // Operand and result of the same kind have different names, so a kernel that writes one never
    // has it as its input record as well.
    const test_record Xvvvv = vvvv_record("ci.Rvvvv", v), Zvvvv = vvvv_record("ci.Qvvvv", v);
    const test_record Xoooo = oooo_record("ci.Roooo", o), Zoooo = oooo_record("ci.Zoooo", o);
    const test_record Xvooo = vooo_record("ci.Rvooo", o, v), Yvooo = vooo_record("ci.Yvooo", o, v),
                      Zvooo = vooo_record("ci.Zvooo", o, v);
    const test_record Xvvvo = vvvo_record("ci.Rvvvo", o, v), Zvvvo = vvvo_record("ci.Zvvvo", o, v);
    // The extents are given with the fastest index first: Zvo is declared as (v, o) but read below
    // as Z(i, a), the occupied index outermost.
    const test_record Zvo = master_record("ci.Gvo", v, o), Zoo = master_record("ci.Zoo", o, o),
                      Zvv = master_record("ci.Zvv", v, v);

    // The particle ladder, Z[j][i][b][a] += f sum over c, d of X[d][c][b][a] Y[j][i][d][c], for i
    // up to j only. For o = 3 it changes six of the nine pair blocks; the other three must come
    // out with their old values.
    t.push_back({kernel_label("XabcdYcdij", s.o, s.v, ""),
                 {Xvvvv, Yd},
                 Zd,
                 result_entry::read,
                 [=] { cc_term_XabcdYcdij("ci.Gvvoo", "ci.Rvvvv", "ci.Tvvoo", o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvvvv), Y = view_of(x[1], Yd), Z = view_of(z, Zd);
                   for (int j = 0; j < o; ++j)
                     for (int i = 0; i <= j; ++i)
                       for (int b = 0; b < v; ++b)
                         for (int a = 0; a < v; ++a) {
                           double sum = 0;
                           for (int d = 0; d < v; ++d)
                             for (int c = 0; c < v; ++c) sum += X(d, c, b, a) * Y(j, i, d, c);
                           // A pair with i < j counts twice and the diagonal once: a sum of 4 adds
                           // 8 to block (1, 0) but 4 to block (1, 1).
                           Z(j, i, b, a) += (i < j ? 2 : 1) * sum;
                         }
                 }});

    for (const auto& [alpha, beta] : {std::pair{1.0, 0.0}, {-0.5, 1.0}, {2.0, 0.5}})
      t.push_back({kernel_label("XabijYcdij", s.o, s.v,
                                "alpha=" + factor_text(alpha) + " beta=" + factor_text(beta)),
                   {Yd, Xd},
                   Zvvvv,
                   entry_for_beta(beta),
                   [=] { cc_term_XabijYcdij("ci.Qvvvv", "ci.Tvvoo", "ci.T22", alpha, beta, o, v); },
                   [=](ops& x, vals& z) {
                     // The views follow the order of the operand list, not the letters in the
                     // kernel name: the first operand is ci.Tvvoo, used as Y, and the second is
                     // ci.T22, used as X. Swapping one list without the other would exchange the
                     // two factors.
                     auto Y = view_of(x[0], Yd), X = view_of(x[1], Xd), Z = view_of(z, Zvvvv);
                     for (int d = 0; d < v; ++d)
                       for (int c = 0; c < v; ++c)
                         for (int b = 0; b < v; ++b)
                           for (int a = 0; a < v; ++a) {
                             // The combination 2Y - Y^T is taken over the virtual pair (c, d) of
                             // Y, with both occupied indices running over their full range, unlike
                             // the ladder above.
                             double sum = 0;
                             for (int j = 0; j < o; ++j)
                               for (int i = 0; i < o; ++i)
                                 sum += X(j, i, b, a) * (2 * Y(j, i, d, c) - Y(j, i, c, d));
                             // The old Z is added unscaled even for beta = 0.5. With an old value
                             // of 10, alpha = 2 and a sum of 3 the result is 16, not the 11 that a
                             // scaling by beta would give.
                             Z(d, c, b, a) += alpha * sum; // beta only switches
                           }
                   }});

    // The hole ladders: X[l][k][j][i] with the whole X and Y on every node and, with a short
    // pool, row by row; X[j][i][l][k] with alpha = 0.5, with the whole Y and row by row.
    for (const auto& [shared, f] : {std::pair{false, form::whole},
                                    {false, form::short_pool},
                                    {false, form::copy},
                                    {true, form::whole},
                                    {true, form::short_pool}}) {
      // The kernel XijklYabkl has no factor argument, so its reference uses 1; only XklijYabkl is
      // called with alpha. Its entries have no copy form because that kernel is called by name
      // here.
      const double alpha = shared ? 0.5 : 1.0;
      // One generic lambda serves all three forms of XijklYabkl, since its Y is either a record
      // name or the gathered copy.
      const auto call =
          shared ? ring_call(
                       [=] { cc_term_XklijYabkl("ci.Gvvoo", "ci.Roooo", "ci.Tvvoo", alpha, o, v); },
                       f == form::short_pool)
                 : formed(f, "ci.Tvvoo", o, v, [=](const auto& Y) {
                     cc_term_XijklYabkl("ci.Gvvoo", "ci.Roooo", Y, o, v);
                   });
      // Without a leading parameter the blank at the front of the form text is cut off, so " copy"
      // becomes "copy". The cut is 0 for the plain form because its text is empty, and substr(1)
      // on an empty string would throw.
      t.push_back({kernel_label(shared ? "XklijYabkl" : "XijklYabkl", s.o, s.v,
                                shared ? "alpha=0.5" + form_text(f)
                                       : form_text(f).substr(f != form::whole)),
                   {Xoooo, Yd},
                   Zd,
                   result_entry::read,
                   call,
                   [=](ops& x, vals& z) {
                     // The two kernels share this reference and differ only in which index pair of
                     // X is summed. For j = 1, i = 0, l = 2, k = 1 the first reads X[2][1][1][0]
                     // and the other X[1][0][2][1]; Y is read the same way in both.
                     auto X = view_of(x[0], Xoooo), Y = view_of(x[1], Yd), Z = view_of(z, Zd);
                     for (int j = 0; j < o; ++j)
                       for (int i = 0; i < o; ++i)
                         for (int b = 0; b < v; ++b)
                           for (int a = 0; a < v; ++a) {
                             double sum = 0;
                             for (int l = 0; l < o; ++l)
                               for (int k = 0; k < o; ++k)
                                 sum += (shared ? X(j, i, l, k) : X(l, k, j, i)) * Y(l, k, b, a);
                             Z(j, i, b, a) += alpha * sum;
                           }
                   }});
    }

    // Three forms times four mode triples give twelve cases per shape. Each mode is set to -1 in
    // some row, and the last row sets all three together.
    for (const form f : {form::whole, form::short_pool, form::whole_across_hosts})
      for (const auto& [mX, mY, mZ] : {std::tuple{1, 1, 1}, {-1, 1, 1}, {1, -1, 1}, {-1, -1, -1}})
        t.push_back({kernel_label("XalikYbkjl", s.o, s.v,
                                  "mX=" + std::to_string(mX) + " mY=" + std::to_string(mY) +
                                      " mZ=" + std::to_string(mZ) + form_text(f)),
                     {Xvooo, Yvooo},
                     Zd,
                     result_entry::read,
                     by_name(f, o, v,
                             [=] {
                               cc_term_XalikYbkjl("ci.Gvvoo", "ci.Rvooo", "ci.Yvooo", -1.0, o, v,
                                                  mX, mY, mZ);
                             }),
                     [=](ops& x, vals& z) {
                       // A mode of -1 for X or Y swaps the two outer occupied indices of that
                       // operand, while -1 for Z swaps the virtual pair of the result. The three
                       // swaps are independent, so the reference applies each one where its own
                       // operand is read or written.
                       auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Yvooo), Z = view_of(z, Zd);
                       for (int j = 0; j < o; ++j)
                         for (int i = 0; i < o; ++i)
                           for (int b = 0; b < v; ++b)
                             for (int a = 0; a < v; ++a) {
                               double sum = 0;
                               for (int k = 0; k < o; ++k)
                                 for (int l = 0; l < o; ++l)
                                   sum += (mX == -1 ? X(i, k, l, a) : X(k, i, l, a)) *
                                          (mY == -1 ? Y(j, l, k, b) : Y(l, j, k, b));
                               (mZ == -1 ? Z(j, i, a, b) : Z(j, i, b, a)) += -sum;
                             }
                     }});

    // The mode acts on the second factor only: -2 uses 2Y - Y^T over the virtual pair, and the
    // values 1 and 2 in this list use the plain Y.
    for (const form f : every_form)
      for (const auto& [mode, alpha, beta] :
           {std::tuple{-2, 1.0, 0.0}, {1, 0.5, 1.0}, {2, -1.0, 2.0}})
        t.push_back({kernel_label("XabklYabij", s.o, s.v,
                                  "mode=" + std::to_string(mode) + " alpha=" + factor_text(alpha) +
                                      " beta=" + factor_text(beta) + form_text(f)),
                     {Yd, Xd},
                     Zoooo,
                     entry_for_beta(beta),
                     formed(f, "ci.Tvvoo", o, v,
                            [=](const auto& X) {
                              cc_term_XabklYabij("ci.Zoooo", X, "ci.T22", alpha, beta, o, v, mode);
                            }),
                     [=](ops& x, vals& z) {
                       // The first operand, ci.Tvvoo, is called X here and the second, ci.T22, is
                       // called Y, the reverse of their use in most entries, because the kernel
                       // takes them in that order.
                       auto X = view_of(x[0], Yd), Y = view_of(x[1], Xd), Z = view_of(z, Zoooo);
                       for (int j = 0; j < o; ++j)
                         for (int i = 0; i < o; ++i)
                           for (int k = 0; k < o; ++k)
                             for (int l = 0; l < o; ++l) {
                               double sum = 0;
                               for (int b = 0; b < v; ++b)
                                 for (int a = 0; a < v; ++a)
                                   sum += X(k, l, b, a) * (mode == -2
                                                               ? 2 * Y(j, i, b, a) - Y(j, i, a, b)
                                                               : Y(j, i, b, a));
                               // Here beta really scales the old value, and all three factors 0, 1
                               // and 2 are covered. The result is stored with l as the fastest
                               // index, while X is read at (k, l).
                               Z(j, i, k, l) = beta * Z(j, i, k, l) + alpha * sum;
                             }
                     }});

    // The result is replaced, not added to, so its old values must not matter; the entry is marked
    // unread and the reference assigns.
    t.push_back({kernel_label("XbiklYbajl", s.o, s.v, ""),
                 {Xvooo, Yd},
                 Zvooo,
                 result_entry::unread,
                 [=] { cc_term_XbiklYbajl("ci.Zvooo", "ci.Rvooo", "ci.Tvvoo", o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Yd), Z = view_of(z, Zvooo);
                   for (int j = 0; j < o; ++j)
                     for (int i = 0; i < o; ++i)
                       for (int k = 0; k < o; ++k)
                         for (int a = 0; a < v; ++a) {
                           // The two terms exchange i with j and at the same time swap the virtual
                           // indices of Y: the first reads Y[l][j][a][b], the second
                           // Y[l][i][b][a]. A sum with only one of the two swaps would be a
                           // different formula.
                           double sum = 0;
                           for (int l = 0; l < o; ++l)
                             for (int b = 0; b < v; ++b)
                               sum += X(l, k, i, b) * Y(l, j, a, b) + X(l, k, j, b) * Y(l, i, b, a);
                           Z(j, i, k, a) = sum;
                         }
                 }});

    // This kernel also replaces its result, and its sign is fixed: it takes no factor, and the
    // reference stores minus the sum.
    t.push_back({kernel_label("XbjklYabil", s.o, s.v, ""),
                 {Xvooo, Yd},
                 Zvooo,
                 result_entry::unread,
                 [=] { cc_term_XbjklYabil("ci.Zvooo", "ci.Rvooo", "ci.Tvvoo", o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Yd), Z = view_of(z, Zvooo);
                   for (int j = 0; j < o; ++j)
                     for (int i = 0; i < o; ++i)
                       for (int k = 0; k < o; ++k)
                         for (int a = 0; a < v; ++a) {
                           // Compared with the entry before, the outer indices of X are exchanged,
                           // (k, l) instead of (l, k), and Y enters as 2Y - Y^T over its virtual
                           // pair.
                           double sum = 0;
                           for (int l = 0; l < o; ++l)
                             for (int b = 0; b < v; ++b)
                               sum += X(k, l, j, b) * (2 * Y(l, i, b, a) - Y(l, i, a, b));
                           Z(j, i, k, a) = -sum;
                         }
                 }});

    // The ring kernels, block by block: Z_ji (p, q) += alpha sum_k sum_r A(p, r) B(r, q).
    const std::vector<std::tuple<int, int, int, double, double>> ring = {
        {1, 1, 2, 1.0, 0.0},    {1, -1, 1, -0.5, 1.0}, {1, 1, 1, 2.0, 1.0},
        {1, -1, -1, -1.0, 0.0}, {1, 2, 2, 0.5, 1.0},   {-1, -1, -1, -2.0, 1.0},
        {-1, 1, -1, 1.0, 0.0},  {-1, 1, 2, 0.5, 1.0},  {-1, -1, -2, -1.0, 1.0},
        {1, 0, 0, 1.0, 1.0},    {1, 1, 2, 0.0, 1.0}};
    // The columns of the list are mZ, mX, mY, alpha and beta. The row with modes 0 must give the
    // same products as modes 1, since block_element returns the block itself for both. In the last
    // row alpha = 0 and beta = 1, so Z must come back with its old values.
    for (const form f : ring_forms)
      for (const auto& [mZ, mX, mY, alpha, beta] : ring)
        t.push_back({kernel_label("XacikYcbkj", s.o, s.v,
                                  "mZ=" + std::to_string(mZ) + " mX=" + std::to_string(mX) +
                                      " mY=" + std::to_string(mY) + " alpha=" + factor_text(alpha) +
                                      " beta=" + factor_text(beta) + form_text(f)),
                     {Xd, Yd},
                     Zd,
                     entry_for_beta(beta),
                     formed(f, "ci.T22", o, v,
                            [=](const auto& X) {
                              cc_term_XacikYcbkj("ci.Gvvoo", X, "ci.Tvvoo", alpha, beta, o, v, mZ,
                                                 mX, mY);
                            }),
                     [=](ops& x, vals& z) {
                       auto X = view_of(x[0], Xd), Y = view_of(x[1], Yd), Z = view_of(z, Zd);
                       // The whole of Z is scaled from a saved copy before any product is added.
                       // With mZ = -1 a product for (p, q) is stored at the swapped position, and
                       // this order makes sure that the position has already been scaled.
                       vals old = z;
                       auto O = view_of(old, Zd);
                       for (int j = 0; j < o; ++j)
                         for (int i = 0; i < o; ++i)
                           for (int b = 0; b < v; ++b)
                             for (int a = 0; a < v; ++a) Z(j, i, b, a) = beta * O(j, i, b, a);
                       for (int j = 0; j < o; ++j)
                         for (int i = 0; i < o; ++i)
                           for (int p = 0; p < v; ++p)
                             for (int q = 0; q < v; ++q) {
                               // With all modes 1 the sum reads X[k][i][r][p] * Y[j][k][q][r] and
                               // goes to Z[j][i][q][p]. The contracted virtual index r is thus the
                               // slower one of X and the faster one of Y. With mX = -1 the X
                               // factor becomes X[k][i][p][r].
                               double sum = 0;
                               for (int k = 0; k < o; ++k)
                                 for (int r = 0; r < v; ++r)
                                   sum += block_element(X, k, i, p, r, mX) *
                                          block_element(Y, j, k, r, q, mY);
                               // For p = 0 and q = 1 the value goes to Z[j][i][1][0] when mZ is 1
                               // and to Z[j][i][0][1] when it is -1.
                               add_block(Z, j, i, p, q, alpha * sum, mZ);
                             }
                     }});

    // The last row, type 0, adds no product at all: only the scaling by beta = 0.5 is left,
    // whatever alpha is.
    for (const form f : every_form)
      for (const auto& [type, alpha, beta] :
           {std::tuple{1, 1.0, 0.0}, {-1, -0.5, 1.0}, {2, 2.0, 1.0}, {0, 1.0, 0.5}})
        t.push_back({kernel_label("XacikYcbkj_2", s.o, s.v,
                                  "type=" + std::to_string(type) + " alpha=" + factor_text(alpha) +
                                      " beta=" + factor_text(beta) + form_text(f)),
                     {Xd, Yd},
                     Zd,
                     entry_for_beta(beta),
                     formed(f, "ci.T22", o, v,
                            [=](const auto& X) {
                              cc_term_XacikYcbkj_2("ci.Gvvoo", X, "ci.Tvvoo", alpha, beta, o, v,
                                                   type);
                            }),
                     [=](ops& x, vals& z) {
                       auto X = view_of(x[0], Xd), Y = view_of(x[1], Yd), Z = view_of(z, Zd);
                       for (int j = 0; j < o; ++j)
                         for (int i = 0; i < o; ++i) {
                           // S(p, q) of the pair, then Z_ji := beta Z_ji + alpha S.
                           std::vector<double> S(static_cast<std::size_t>(v) * v, 0.0);
                           for (int k = 0; k < o; ++k)
                             for (int p = 0; p < v; ++p)
                               for (int q = 0; q < v; ++q)
                                 for (int r = 0; r < v; ++r) {
                                   // The names give the indices of the matrix element: xpr is A(p,
                                   // r) and xtpr is A^T(p, r), with A the block X_ki, and likewise
                                   // for B = Y_jk.
                                   const double xpr = block_element(X, k, i, p, r, 1),
                                                xtpr = block_element(X, k, i, p, r, -1);
                                   const double yrq = block_element(Y, j, k, r, q, 1),
                                                ytrq = block_element(Y, j, k, r, q, -1);
                                   // (A B^T)^T (p, q) = sum_r A(q, r) B(p, r).
                                   const double xqr = block_element(X, k, i, q, r, 1),
                                                xtqr = block_element(X, k, i, q, r, -1);
                                   const double ypr = block_element(Y, j, k, p, r, 1);
                                   double value = 0;
                                   // Type 1 is A B + (A B^T)^T, and type -1 is the same with A^T
                                   // in place of A. Type 2 is A (2B - B^T) - A^T B: with xpr = 3,
                                   // xtpr = 1, yrq = 2 and ytrq = 5 one term is 3 * (4 - 5) - 2 =
                                   // -5.
                                   if (type == 1) value = xpr * yrq + xqr * ypr;
                                   if (type == -1) value = xtpr * yrq + xtqr * ypr;
                                   if (type == 2) value = xpr * (2 * yrq - ytrq) - xtpr * yrq;
                                   // S is laid out like a block of Z, with p fastest: for v = 4
                                   // the element p = 2, q = 1 is S[6].
                                   S[static_cast<std::size_t>(q) * v + p] += value;
                                 }
                           // The update waits until S holds the sum over all k and r, so beta is
                           // applied to the old Z exactly once.
                           for (int q = 0; q < v; ++q)
                             for (int p = 0; p < v; ++p)
                               Z(j, i, q, p) = beta * Z(j, i, q, p) +
                                               alpha * S[static_cast<std::size_t>(q) * v + p];
                         }
                     }});

    // Two pool sizes, three mode triples and two factor pairs give twelve cases per shape. The
    // operands go by name in all of them.
    for (const bool short_pool : {false, true})
      for (const auto& [mZ, mX, mY] : {std::tuple{1, 1, 2}, {1, -1, 1}, {-1, -1, -1}})
        for (const auto& [alpha, beta] : {std::pair{1.0, 0.0}, {-0.5, 1.0}})
          t.push_back(
              {kernel_label("XcakiYcbkj", s.o, s.v,
                            "mZ=" + std::to_string(mZ) + " mX=" + std::to_string(mX) +
                                " mY=" + std::to_string(mY) + " alpha=" + factor_text(alpha) +
                                " beta=" + factor_text(beta) + (short_pool ? " short pool" : "")),
               {Xd, Yd},
               Zd,
               entry_for_beta(beta),
               ring_call(
                   [=] {
                     cc_term_XcakiYcbkj("ci.Gvvoo", "ci.T22", "ci.Tvvoo", alpha, beta, o, v, mZ, mX,
                                        mY);
                   },
                   short_pool),
               [=](ops& x, vals& z) {
                 auto X = view_of(x[0], Xd), Y = view_of(x[1], Yd), Z = view_of(z, Zd);
                 vals old = z;
                 auto O = view_of(old, Zd);
                 for (int j = 0; j < o; ++j)
                   for (int i = 0; i < o; ++i)
                     for (int b = 0; b < v; ++b)
                       for (int a = 0; a < v; ++a) Z(j, i, b, a) = beta * O(j, i, b, a);
                 for (int j = 0; j < o; ++j)
                   for (int i = 0; i < o; ++i)
                     for (int p = 0; p < v; ++p)
                       for (int q = 0; q < v; ++q) {
                         // X is read at the pair (i, k) instead of (k, i), and its mode is
                         // reversed to match: mX = 1 takes the transposed block, X[i][k][p][r],
                         // and mX = -1 the stored one, X[i][k][r][p]. Exchanging the pair without
                         // the transpose would give another contraction.
                         double sum = 0;
                         for (int k = 0; k < o; ++k)
                           for (int r = 0; r < v; ++r)
                             sum += block_element(X, i, k, p, r, mX == -1 ? 1 : -1) *
                                    block_element(Y, j, k, r, q, mY == -2 ? 1 : mY);
                         add_block(Z, j, i, p, q, alpha * sum, mZ);
                       }
               }});

    // Only k and c are contracted here, and in both operands they are neighbours: the two outer
    // indices of X and the two inner ones of Y. The product is subtracted from Z because alpha is
    // -1.
    for (const form f : {form::whole, form::short_pool, form::whole_across_hosts})
      t.push_back(
          {kernel_label("XabckYckij", s.o, s.v, std::string("alpha=-1") + form_text(f)),
           {Xvvvo, Yvooo},
           Zd,
           result_entry::read,
           by_name(f, o, v,
                   [=] { cc_term_XabckYckij("ci.Gvvoo", "ci.Rvvvo", "ci.Yvooo", -1.0, o, v); }),
           [=](ops& x, vals& z) {
             auto X = view_of(x[0], Xvvvo), Y = view_of(x[1], Yvooo), Z = view_of(z, Zd);
             for (int j = 0; j < o; ++j)
               for (int i = 0; i < o; ++i)
                 for (int b = 0; b < v; ++b)
                   for (int a = 0; a < v; ++a) {
                     double sum = 0;
                     for (int k = 0; k < o; ++k)
                       for (int c = 0; c < v; ++c) sum += X(k, c, b, a) * Y(j, i, k, c);
                     Z(j, i, b, a) += -sum;
                   }
           }});

    // The result is overwritten with twice the sum, so its old values are marked unread in both
    // the roomy and the short pool.
    for (const bool short_pool : {false, true})
      t.push_back(
          {kernel_label("XbcakYcbij", s.o, s.v,
                        std::string("alpha=2") + (short_pool ? " short pool" : "")),
           {Xvvvo, Yd},
           Zvooo,
           result_entry::unread,
           ring_call([=] { cc_term_XbcakYcbij("ci.Zvooo", "ci.Rvvvo", "ci.Tvvoo", 2.0, o, v); },
                     short_pool),
           [=](ops& x, vals& z) {
             auto X = view_of(x[0], Xvvvo), Y = view_of(x[1], Yd), Z = view_of(z, Zvooo);
             for (int j = 0; j < o; ++j)
               for (int i = 0; i < o; ++i)
                 for (int k = 0; k < o; ++k)
                   for (int a = 0; a < v; ++a) {
                     // The contracted pair (c, b) is the inner pair of both operands and in the
                     // same order; a and k come from the outer indices of X.
                     double sum = 0;
                     for (int c = 0; c < v; ++c)
                       for (int b = 0; b < v; ++b) sum += X(k, a, c, b) * Y(j, i, c, b);
                     Z(j, i, k, a) = 2 * sum;
                   }
           }});

    // Here the result is the three-virtual record ci.Zvvvo, and half the sum is added to its old
    // values.
    for (const bool short_pool : {false, true})
      t.push_back(
          {kernel_label("XabjkYcijk", s.o, s.v,
                        std::string("alpha=0.5") + (short_pool ? " short pool" : "")),
           {Xd, Yvooo},
           Zvvvo,
           result_entry::read,
           ring_call([=] { cc_term_XabjkYcijk("ci.Zvvvo", "ci.T22", "ci.Yvooo", 0.5, o, v); },
                     short_pool),
           [=](ops& x, vals& z) {
             auto X = view_of(x[0], Xd), Y = view_of(x[1], Yvooo), Z = view_of(z, Zvvvo);
             for (int i = 0; i < o; ++i)
               for (int c = 0; c < v; ++c)
                 for (int b = 0; b < v; ++b)
                   for (int a = 0; a < v; ++a) {
                     // The combination 2X - X^T is taken on the doubles operand over the free
                     // indices a and b, not over a contracted pair, so swapping a and b in the
                     // result changes the value. Both occupied indices of X are summed against the
                     // outer pair of Y.
                     double sum = 0;
                     for (int k = 0; k < o; ++k)
                       for (int j = 0; j < o; ++j)
                         sum += (2 * X(k, j, b, a) - X(k, j, a, b)) * Y(k, j, i, c);
                     Z(i, c, b, a) += 0.5 * sum;
                   }
           }});

    // From here on the kernels take their operands first and the result name last, the opposite of
    // the calls above. All names are strings, so the compiler would not notice a mix-up.
    t.push_back({kernel_label("XbcajYbcij", s.o, s.v, ""),
                 {Xvvvo, Yd},
                 Zvo,
                 result_entry::read,
                 [=] { cc_term_XbcajYbcij("ci.Rvvvo", "ci.Tvvoo", "ci.Gvo", o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvvvo), Y = view_of(x[1], Yd), Z = view_of(z, Zvo);
                   for (int i = 0; i < o; ++i)
                     for (int a = 0; a < v; ++a) {
                       // The free index a is the second index of X, and the contracted pair (c, b)
                       // its inner pair. The 2Y - Y^T combination swaps b and c in Y only.
                       double sum = 0;
                       for (int j = 0; j < o; ++j)
                         for (int c = 0; c < v; ++c)
                           for (int b = 0; b < v; ++b)
                             sum += X(j, a, c, b) * (2 * Y(j, i, c, b) - Y(j, i, b, c));
                       Z(i, a) += sum;
                     }
                 }});

    // Only the sign of the mode matters to the reference: 0 and 2 use the same combination of X
    // and differ here in alpha alone, 1 against 0.5.
    for (const auto& [mode, alpha] : {std::pair{2, 1.0}, {-2, -1.0}, {0, 0.5}})
      t.push_back({kernel_label("XabcjYcbij", s.o, s.v,
                                "mode=" + std::to_string(mode) + " alpha=" + factor_text(alpha)),
                   {Xvvvo, Yd},
                   Zvo,
                   result_entry::read,
                   [=] { cc_term_XabcjYcbij("ci.Rvvvo", "ci.Tvvoo", "ci.Gvo", alpha, o, v, mode); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xvvvo), Y = view_of(x[1], Yd), Z = view_of(z, Zvo);
                     for (int i = 0; i < o; ++i)
                       for (int a = 0; a < v; ++a) {
                         double sum = 0;
                         for (int j = 0; j < o; ++j)
                           for (int c = 0; c < v; ++c)
                             for (int b = 0; b < v; ++b) {
                               // The combination is formed on X over its inner pair, which holds
                               // the free index a and the contracted b. With X[j][c][b][a] = 3 and
                               // X[j][c][a][b] = 1, mode 2 gives 5 and mode -2 gives -1. Y stays
                               // plain and is read with b outside c.
                               const double xh = mode >= 0 ? 2 * X(j, c, b, a) - X(j, c, a, b)
                                                           : 2 * X(j, c, a, b) - X(j, c, b, a);
                               sum += xh * Y(j, i, b, c);
                             }
                         Z(i, a) += alpha * sum;
                       }
                   }});

    // The three kernels in this loop share their factor pairs: one replaces the result with the
    // sum, the other keeps the old values and subtracts twice the sum.
    for (const auto& [alpha, beta] : {std::pair{1.0, 0.0}, {-2.0, 1.0}}) {
      t.push_back({kernel_label("XacijYbcij", s.o, s.v,
                                "alpha=" + factor_text(alpha) + " beta=" + factor_text(beta)),
                   {Xd, Yd},
                   Zvv,
                   entry_for_beta(beta),
                   [=] { cc_term_XacijYbcij("ci.T22", "ci.Tvvoo", "ci.Zvv", alpha, beta, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xd), Y = view_of(x[1], Yd), Z = view_of(z, Zvv);
                     for (int b = 0; b < v; ++b)
                       for (int a = 0; a < v; ++a) {
                         // Both occupied indices and one virtual index are summed, which leaves a
                         // v x v result. Its outer index b comes from Y and its inner index a from
                         // X, so the result is not symmetric for different operands.
                         double sum = 0;
                         for (int j = 0; j < o; ++j)
                           for (int i = 0; i < o; ++i)
                             for (int c = 0; c < v; ++c)
                               sum += X(j, i, c, a) * (2 * Y(j, i, c, b) - Y(j, i, b, c));
                         Z(b, a) = beta * Z(b, a) + alpha * sum;
                       }
                   }});
      t.push_back({kernel_label("XbijkYbajk", s.o, s.v,
                                "alpha=" + factor_text(alpha) + " beta=" + factor_text(beta)),
                   {Xvooo, Yd},
                   Zvo,
                   entry_for_beta(beta),
                   [=] { cc_term_XbijkYbajk("ci.Rvooo", "ci.Tvvoo", "ci.Gvo", alpha, beta, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Yd), Z = view_of(z, Zvo);
                     for (int i = 0; i < o; ++i)
                       for (int a = 0; a < v; ++a) {
                         // The doubles operand is read with the free index a outside b,
                         // Y[k][j][a][b], so its doubled term has the opposite virtual order to
                         // the 2Y - Y^T of the entry before, where the contracted index is the
                         // outer one.
                         double sum = 0;
                         for (int k = 0; k < o; ++k)
                           for (int j = 0; j < o; ++j)
                             for (int b = 0; b < v; ++b)
                               sum += X(k, j, i, b) * (2 * Y(k, j, a, b) - Y(k, j, b, a));
                         Z(i, a) = beta * Z(i, a) + alpha * sum;
                       }
                   }});
      t.push_back({kernel_label("XabikYabjk", s.o, s.v,
                                "alpha=" + factor_text(alpha) + " beta=" + factor_text(beta)),
                   {Xd, Yd},
                   Zoo,
                   entry_for_beta(beta),
                   [=] { cc_term_XabikYabjk("ci.T22", "ci.Tvvoo", "ci.Zoo", alpha, beta, o, v); },
                   [=](ops& x, vals& z) {
                     auto X = view_of(x[0], Xd), Y = view_of(x[1], Yd), Z = view_of(z, Zoo);
                     for (int j = 0; j < o; ++j)
                       for (int i = 0; i < o; ++i) {
                         // The counterpart for an o x o result: both virtual indices and one
                         // occupied index are summed. The inner index i comes from X and the outer
                         // index j from Y.
                         double sum = 0;
                         for (int k = 0; k < o; ++k)
                           for (int b = 0; b < v; ++b)
                             for (int a = 0; a < v; ++a)
                               sum += X(k, i, b, a) * (2 * Y(k, j, b, a) - Y(k, j, a, b));
                         Z(j, i) = beta * Z(j, i) + alpha * sum;
                       }
                   }});
    }

    t.push_back({kernel_label("XbjikYabjk", s.o, s.v, "alpha=-1"),
                 {Xvooo, Yd},
                 Zvo,
                 result_entry::read,
                 [=] { cc_term_XbjikYabjk("ci.Rvooo", "ci.Tvvoo", "ci.Gvo", -1.0, o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Yd), Z = view_of(z, Zvo);
                   for (int i = 0; i < o; ++i)
                     for (int a = 0; a < v; ++a) {
                       // X is read at (k, i), with the free index i in second place. The next
                       // entry reads X[i][k][j][b] and has the same Y, so these two differ only in
                       // the order of the two outer indices of X and in alpha.
                       double sum = 0;
                       for (int k = 0; k < o; ++k)
                         for (int j = 0; j < o; ++j)
                           for (int b = 0; b < v; ++b) sum += X(k, i, j, b) * Y(k, j, b, a);
                       Z(i, a) += -sum;
                     }
                 }});

    t.push_back({kernel_label("XbjkiYabjk", s.o, s.v, "alpha=2"),
                 {Xvooo, Yd},
                 Zvo,
                 result_entry::read,
                 [=] { cc_term_XbjkiYabjk("ci.Rvooo", "ci.Tvvoo", "ci.Gvo", 2.0, o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Yd), Z = view_of(z, Zvo);
                   for (int i = 0; i < o; ++i)
                     for (int a = 0; a < v; ++a) {
                       // With i = 0 and k = 1 this reads X[0][1][j][b], where the entry above
                       // reads X[1][0][j][b].
                       double sum = 0;
                       for (int k = 0; k < o; ++k)
                         for (int j = 0; j < o; ++j)
                           for (int b = 0; b < v; ++b) sum += X(i, k, j, b) * Y(k, j, b, a);
                       Z(i, a) += 2 * sum;
                     }
                 }});

    t.push_back({kernel_label("XajklYijkl", s.o, s.v, "alpha=-0.5"),
                 {Xvooo, Xoooo},
                 Zvo,
                 result_entry::read,
                 [=] { cc_term_XajklYijkl("ci.Rvooo", "ci.Roooo", "ci.Gvo", -0.5, o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Xoooo), Z = view_of(z, Zvo);
                   for (int i = 0; i < o; ++i)
                     for (int a = 0; a < v; ++a) {
                       // Here the second operand is the four-occupied record, and 2Y - Y^T swaps
                       // its inner pair, the contracted j and the free i.
                       double sum = 0;
                       for (int l = 0; l < o; ++l)
                         for (int k = 0; k < o; ++k)
                           for (int j = 0; j < o; ++j)
                             sum += X(l, k, j, a) * (2 * Y(l, k, j, i) - Y(l, k, i, j));
                       Z(i, a) += -0.5 * sum;
                     }
                 }});

    t.push_back({kernel_label("XajklYklij", s.o, s.v, "alpha=1"),
                 {Xvooo, Xoooo},
                 Zvo,
                 result_entry::read,
                 [=] { cc_term_XajklYklij("ci.Rvooo", "ci.Roooo", "ci.Gvo", 1.0, o, v); },
                 [=](ops& x, vals& z) {
                   auto X = view_of(x[0], Xvooo), Y = view_of(x[1], Xoooo), Z = view_of(z, Zvo);
                   for (int i = 0; i < o; ++i)
                     for (int a = 0; a < v; ++a) {
                       // Y is read with the free pair (j, i) outside and (l, k) inside, the
                       // reverse of the entry above, and without the 2Y - Y^T combination.
                       double sum = 0;
                       for (int j = 0; j < o; ++j)
                         for (int k = 0; k < o; ++k)
                           for (int l = 0; l < o; ++l) sum += X(l, k, j, a) * Y(j, i, l, k);
                       Z(i, a) += sum;
                     }
                 }});
  }
  return t;
}

TEST_F(store_test, NamedKernelsAgainstTheirFormulas) {
  // The table is complete before the harness starts, so the cases can depend only on what their
  // lambdas captured.
  run_kernel_table("cc_named", named_cases());
}

// The ladder on one-value blocks: Z[0][0] += x Y[0][0], Z[1][0] += 2x Y[1][0], Z[1][1] +=
// x Y[1][1], and the block i > j of row 0, Z[0][1], stays.
TEST_F(store_test, LadderTouchesOnlyThePairBlocksUpToTheDiagonal) {
  const double x = 1.5;
  put_record(vvvv_record("ci.Rvvvv", 1), {x});
  // The values follow the order Y[0][0], Y[0][1], Y[1][0], Y[1][1]. The 3 belongs to the block
  // that must not be used: if it were, Z[0][1] would become 20 + 1.5 * 3 = 24.5.
  put_record(doubles_record("ci.Tvvoo", 2, 1), {2.0, 3.0, 5.0, 7.0});
  put_record(doubles_record("ci.Gvvoo", 2, 1), {10.0, 20.0, 30.0, 40.0});
  cc_term_XabcdYcdij("ci.Gvvoo", "ci.Rvvvv", "ci.Tvvoo", 2, 1);
  // The expected values are 13, 20, 45 and 50.5. All of them and their intermediate products are
  // exact in binary floating point, so the comparison can ask for equality.
  EXPECT_EQ(gather_record(doubles_record("ci.Gvvoo", 2, 1)),
            (vals{10.0 + x * 2.0, 20.0, 30.0 + 2 * x * 5.0, 40.0 + x * 7.0}));
}

// Batches of one row (a pool with room for little more than the fixed buffers) and of all o rows
// give the same results for both batched kernels.
TEST_F(store_test, LadderBatchesOfOneRowEqualOneBatch) {
  const int o = 3, v = 4;
  EXPECT_EQ(cc_ladder_batch_rows(10, o, v), 1) << "a shortfall gives batches of one row";
  // However much room there is, a batch never exceeds the o rows that exist.
  EXPECT_EQ(cc_ladder_batch_rows(1LL << 40, o, v), o);
  // The room is counted in doubles. For o = 3 and v = 4 the terms are v*v*v = 64, o*v = 12 and
  // 2*o*v*v = 96 for each row, so 268 is exactly enough for two rows.
  EXPECT_EQ(cc_ladder_batch_rows(64 + 12 + 2 * 96, o, v), 2);
  const test_record X = vvvv_record("ci.Rvvvv", v), Y = doubles_record("ci.Tvvoo", o, v),
                    T = doubles_record("ci.T22", o, v), Z = doubles_record("ci.Gvvoo", o, v),
                    Q = vvvv_record("ci.Qvvvv", v);
  put_record(X, random_values(static_cast<std::size_t>(X.global_size()), 1));
  put_record(Y, random_values(static_cast<std::size_t>(Y.global_size()), 2));
  put_record(T, random_values(static_cast<std::size_t>(T.global_size()), 3));
  std::vector<vals> results[2];
  for (const bool small : {false, true}) {
    // Both kernels add to their results, so Z and Q are written afresh with the same seeds in each
    // pass. Otherwise the second pass would start from the results of the first.
    put_record(Z, random_values(static_cast<std::size_t>(Z.global_size()), 4));
    put_record(Q, random_values(static_cast<std::size_t>(Q.global_size()), 5));
    // A ballast block leaves room for the fixed buffers and one row of each batch.
    void* ballast = nullptr;
    if (small) {
      // In doubles this is 64 + 12 + 96 + 100 = 272, or 2176 bytes.
      const long long keep = 8LL * (v * v * v + o * v + 2 * o * v * v + 100);
      ballast = mem_alloc(mem_available() - keep);
      // Makes sure that the small pass really runs with one row. If the ballast takes just what it
      // asked for, 272 - 64 = 208 doubles go in; after the fixed 76 the remaining 132 hold one row
      // of 96 but not two.
      ASSERT_EQ(cc_ladder_batch_rows(mem_available() / 8 - 64, o, v), 1);
    }
    cc_term_XabcdYcdij(Z.name, X.name, Y.name, o, v);
    cc_term_XabijYcdij(Q.name, Y.name, T.name, 0.5, 1.0, o, v);
    // The ballast is released before the results are gathered, so only the two kernels run with
    // the short pool.
    if (ballast) mem_free(ballast);
    results[small].push_back(gather_record(Z));
    results[small].push_back(gather_record(Q));
  }
  // Index 0 is the ladder result Z and index 1 the result Q, in the order they were appended
  // above.
  for (int k = 0; k < 2; ++k) {
    // The sizes are asserted first because the loop indexes both vectors by the length of one.
    ASSERT_EQ(results[0][k].size(), results[1][k].size());
    // A tolerance is used and not equality, because other batch sizes may group the sums
    // differently and change the last bits.
    for (std::size_t e = 0; e < results[0][k].size(); ++e)
      EXPECT_NEAR(results[1][k][e], results[0][k][e], 1e-12) << "result " << k << " element " << e;
  }
}

// The report holds the padded cost classes and the labels of the kernels that ran.
TEST_F(store_test, NamedKernelsRunUnderTheirTimers) {
  const int o = 2, v = 2;
  // With o = v = 2 each of the three records has 2*2*2*2 = 16 values, so one count fits all of
  // them.
  put_record(vvvv_record("ci.Rvvvv", v), random_values(16, 1));
  put_record(doubles_record("ci.Tvvoo", o, v), random_values(16, 2));
  put_record(doubles_record("ci.Gvvoo", o, v), random_values(16, 3));
  // The three calls cover one cost class each, named by its loop indices: the ladder runs over
  // four virtual and two occupied ones, the ring over three of each, and the last kernel belongs
  // to the vvoo class.
  cc_term_XabcdYcdij("ci.Gvvoo", "ci.Rvvvv", "ci.Tvvoo", o, v);
  cc_term_XacikYcbkj("ci.Gvvoo", "ci.Tvvoo", "ci.Tvvoo", 1.0, 1.0, o, v, 1, 1, 2);
  cc_term_Xbaji("ci.Gvvoo", o, v, 0);
  const std::string report = node0_output([] { timer_report_all(); });
  // The report is produced before this return, so all processes take part in it and only the
  // master looks at the text.
  if (!mp_master()) return;
  // The blanks inside the class names are part of the search: "vvoo" is filled up to the six
  // characters of "vvvvoo", and a name without this padding would not be found.
  for (const char* name :
       {"vvvvoo terms", "XabcdYcdij", "vvvooo terms", "XacikYcbkj", "vvoo   terms", "Xbaji"})
    EXPECT_NE(report.find(std::string(" time: ") + name), std::string::npos) << name << "\n"
                                                                             << report;
}

// The rounds of the pairwise exchanges (the operand and result exchanges of the kernels):
// partners name each other, and every pair of nodes meets in exactly one round, for even and
// odd node counts.
TEST(cc_exchange_rounds, PartnersAgreeAndEveryPairMeetsOnce) {
  for (int nodes = 1; nodes <= 9; ++nodes) {
    // One counter for each ordered pair, so a meeting of x and q is counted once from each side.
    std::vector<int> met(static_cast<std::size_t>(nodes * nodes), 0);
    for (int round = 0; round < cc::exchange_rounds(nodes); ++round)
      for (int x = 0; x < nodes; ++x) {
        const int q = cc::exchange_partner(round, nodes, x);
        // A negative partner means that the node sits out this round. With an odd number of nodes
        // someone must, since the nodes of a round are matched in pairs.
        if (q < 0) continue;
        // This is an assertion because q is used as an index below; a value outside the range must
        // end the test before the counter is touched.
        ASSERT_TRUE(q != x && q < nodes) << nodes << " nodes, round " << round << ", node " << x;
        // If x is told to exchange with q while q is told another partner, the two sides of the
        // exchange would not match, so the relation is checked in both directions.
        EXPECT_EQ(cc::exchange_partner(round, nodes, q), x) << nodes << " nodes, round " << round;
        ++met[static_cast<std::size_t>(x * nodes + q)];
      }
    // For 4 nodes the 12 entries off the diagonal must be 1 and the 4 on it 0; for a single node
    // the only entry is 0. The number of rounds itself is not checked, only that no pair is left
    // out or repeated.
    for (int x = 0; x < nodes; ++x)
      for (int q = 0; q < nodes; ++q)
        EXPECT_EQ(met[static_cast<std::size_t>(x * nodes + q)], x == q ? 0 : 1)
            << nodes << " nodes, pair " << x << ", " << q;
  }
}

} // namespace
} // namespace molvane
