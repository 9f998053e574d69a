/*
 * Adds up the couplings of a vector over active-space determinants with determinants that have one
 * electron in an external orbital. The entry function broadcasts its operands, then makes an alpha
 * and a beta pass over the determinants; a node adds just its own share, and the shares are summed
 * when the pass ends. One template does the work of a determinant for whichever spin moves, while
 * the pass supplies the row address and the print order. Rows are found by colexicographic rank,
 * so the string tables must stand in that same order.
 */
#include "correlation/detci/mrci_couplings.h"

#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_operand.h"
#include "runtime/mp.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {

namespace {

using i64 = std::int64_t;

// Adds C(orbital, position + 1) along the list: {1, 3} gives C(1,1) + C(3,2) = 4, the place after
// 01, 02, 12 and 03. The list must be ascending; an empty one has rank 0.
i64 colex_rank(const std::vector<int>& list) {
  i64 rank = 0;
  for (std::size_t i = 0; i < list.size(); ++i) rank += binomial(list[i], static_cast<int>(i) + 1);
  return rank;
}

// Every ascending string of n electrons in m orbitals, in rank order.
std::vector<std::vector<int>> all_strings(int n, int m) {
  std::vector<std::vector<int>> strings;
  std::vector<int> buffer(static_cast<std::size_t>(n) + 2);
  int* p = detci_first_string(buffer.data(), n, m);
  // The first string is stored before any advance, so n = 0 still yields one string, the empty
  // one.
  do {
    strings.emplace_back(p, p + n);
  } while (detci_next_string(p, n));
  return strings;
}

std::vector<int> without(const std::vector<int>& list, std::size_t position) {
  std::vector<int> rest = list;
  rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(position));
  return rest;
}

// The orbitals of `list` 1-based, then `blanks` blanks.
void print_orbitals(const std::vector<int>& list, int blanks) {
  for (const int p : list) std::printf("%d", p + 1);
  for (int b = 0; b < blanks; ++b) std::printf(" ");
}

// Both lookups take numbers counted over inactive, active and external orbitals together, while
// the strings count active orbitals from 0. Callers therefore add o to a string entry: with o = 2,
// active orbital 1 is orbital 3 here.
struct coupling_pass {
  const double* h;
  const double* v;
  int o, m, nv;
  double h_at(int p, int q) const { return h[casci_pair(p, q)]; }
  double eri(int p, int q, int r, int s) const {
    return v[casci_pair(casci_pair(p, q), casci_pair(r, s))];
  }
};

// One pass: the electron of spin `moved` (0 alpha, 1 beta) goes external. x is the string of
// that spin, y the other; `address(x reduced, y)` gives K.
template <class Address, class Trace>
void couple_determinant(const coupling_pass& g, const std::vector<int>& x,
                        const std::vector<int>& y, double cI, double* out, bool add, bool trace,
                        Address&& address, Trace&& print_line) {
  const int n = static_cast<int>(x.size());
  const int ext = g.o + g.m;
  const auto accumulate = [&](i64 k, int sign, auto&& element) {
    // A determinant walked just for the listing must add nothing: its own node adds it, and the
    // final sum would count it twice.
    if (!add) return;
    for (int e = 0; e < g.nv; ++e) out[k * g.nv + e] += cI * sign * element(ext + e);
  };
  // Removal of one electron.
  for (int i = 0; i < n; ++i) {
    const int q = x[static_cast<std::size_t>(i)];
    const std::vector<int> rest = without(x, static_cast<std::size_t>(i));
    // The external orbital stands last in its spin's list, so removing the last electron (i = n -
    // 1) needs no exchange and gives +1. With n = 2, removing i = 0 gives -1.
    const int sign = (n + i + 1) % 2 ? -1 : 1;
    if (trace) print_line(rest, 1, y, 0, -1, -1, -1, sign);
    accumulate(address(rest, y), sign, [&](int e) { return g.h_at(g.o + q, e); });
  }
  // Two electrons y < x leave, an active p and the external orbital enter.
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < j; ++k) {
      const int ly = x[static_cast<std::size_t>(k)], lx = x[static_cast<std::size_t>(j)];
      // Position j is erased first; since k < j, k still points to the same orbital afterwards.
      const std::vector<int> rest =
          without(without(x, static_cast<std::size_t>(j)), static_cast<std::size_t>(k));
      // Each l is one gap between the remaining orbitals and p runs through the free orbitals in
      // it, so the new string stays ascending without a sort. With rest = {1, 3} and m = 5 the
      // gaps give p = 0, 2 and 4. Both removed orbitals count as free, so p may put one of them
      // back.
      for (int l = 0; l <= n - 2; ++l) {
        const int low = l == 0 ? 0 : rest[static_cast<std::size_t>(l) - 1] + 1;
        const int high = l == n - 2 ? g.m : rest[static_cast<std::size_t>(l)];
        for (int p = low; p < high; ++p) {
          std::vector<int> reduced = rest;
          reduced.insert(reduced.begin() + l, p);
          // With n = 2, k = 0, j = 1 and p = ly at l = 0 the exponent is 4 and the sign +1, the
          // same as for removing x alone at i = 1.
          const int sign = (n + k + j + l + 1) % 2 ? -1 : 1;
          if (trace) print_line(rest, 2, y, 0, ly, p, lx, sign);
          accumulate(address(reduced, y), sign, [&](int e) {
            return g.eri(g.o + p, g.o + ly, e, g.o + lx) - g.eri(g.o + p, g.o + lx, e, g.o + ly);
          });
        }
      }
    }
  // One electron external with a single r -> t of the other spin.
  const int ny = static_cast<int>(y.size());
  for (int i = 0; i < n; ++i) {
    const int q = x[static_cast<std::size_t>(i)];
    const std::vector<int> rest = without(x, static_cast<std::size_t>(i));
    for (int j = 0; j < ny; ++j) {
      const int r = y[static_cast<std::size_t>(j)];
      const std::vector<int> others = without(y, static_cast<std::size_t>(j));
      // The same gap walk over the other spin's ny - 1 remaining orbitals. For t = r the electron
      // returns to l = j, so j + l is even and the sign is that of the plain removal.
      for (int l = 0; l < ny; ++l) {
        const int low = l == 0 ? 0 : others[static_cast<std::size_t>(l) - 1] + 1;
        const int high = l == ny - 1 ? g.m : others[static_cast<std::size_t>(l)];
        for (int t = low; t < high; ++t) {
          std::vector<int> moved = others;
          moved.insert(moved.begin() + l, t);
          const int sign = (n + j + i + l + 1) % 2 ? -1 : 1;
          if (trace) print_line(rest, 1, others, 1, r, t, q, sign);
          // The two electrons differ in spin, so no exchange integral is subtracted here.
          accumulate(address(rest, moved), sign,
                     [&](int e) { return g.eri(g.o + t, g.o + r, e, g.o + q); });
        }
      }
    }
  }
}

} // namespace

void mrci_external_couplings(double* gvfa, double* gvfb, const double* c, const double* h,
                             const double* v, int o, int na, int nb, int m, int nv, int print) {
  const i64 ca = binomial(m, na), cb = binomial(m, nb);
  const i64 nt = ca * cb;
  const i64 orbitals = i64{o} + m + nv;
  const i64 h_size = orbitals * (orbitals + 1) / 2;
  const i64 v_size = h_size * (h_size + 1) / 2;
  const detci_operand vector(c, nt);
  mp_bcast(vector.data(), nt);
  const detci_operand one(h, h_size);
  mp_bcast(one.data(), h_size);
  const detci_operand two(v, v_size);
  mp_bcast(two.data(), v_size);
  // Holds bare pointers into the operands above, which must stay alive through both passes.
  const coupling_pass g{one.data(), two.data(), o, m, nv};

  const std::vector<std::vector<int>> alpha = all_strings(na, m), beta = all_strings(nb, m);
  // When tracing, node 0 walks every determinant to list it, but still adds just those it owns.
  const bool trace = print >= 2 && mp_master();
  const i64 nodes = mp_nodes(), node = mp_node();
  for (int pass = 0; pass < 2; ++pass) {
    const i64 size = pass == 0 ? binomial(m, na - 1) * cb * nv : ca * binomial(m, nb - 1) * nv;
    const detci_operand out(pass == 0 ? gvfa : gvfb, size, true);
    const i64 reduced_strings = pass == 0 ? binomial(m, na - 1) : ca;
    for (i64 b = 0; b < cb; ++b)
      for (i64 a = 0; a < ca; ++a) {
        // Alpha runs fastest, matching the layout of c. With 3 nodes, indices 0, 3, 6 and so on
        // fall to node 0.
        const i64 index = b * ca + a;
        const bool own = index % nodes == node;
        if (!own && !trace) continue;
        const std::vector<int>& sa = alpha[static_cast<std::size_t>(a)];
        const std::vector<int>& sb = beta[static_cast<std::size_t>(b)];
        if (trace) {
          std::printf("%3d: |", static_cast<int>(index));
          print_orbitals(sa, 0);
          std::printf("|");
          print_orbitals(sb, 0);
          std::printf("|\n");
        }
        // The line of one coupling: the moved spin's string with its blanks, the other's.
        const auto line = [&](const std::vector<int>& xs, int xb, const std::vector<int>& ys,
                              int yb, int first, int second, int third, int sign) {
          std::printf("     |");
          if (pass == 0) {
            print_orbitals(xs, xb);
            std::printf("|");
            print_orbitals(ys, yb);
          } else {
            // In the beta pass xs is the beta string, so the two swap places to keep alpha on the
            // left.
            print_orbitals(ys, yb);
            std::printf("|");
            print_orbitals(xs, xb);
          }
          std::printf("|");
          if (first < 0)
            std::printf(" s=%2d\n", sign);
          else
            std::printf(" a=%d,b=%d,c=%d, s=%2d\n", first + 1, second + 1, third + 1, sign);
        };
        const double cI = vector[index];
        if (pass == 0)
          couple_determinant(
              g, sa, sb, cI, out.data(), own, trace,
              [&](const std::vector<int>& x, const std::vector<int>& y) {
                // x is the shortened alpha string, so the stride of the beta rank is the number of
                // shortened alpha strings, C(m, na - 1).
                return colex_rank(x) + reduced_strings * colex_rank(y);
              },
              line);
        else
          couple_determinant(
              g, sb, sa, cI, out.data(), own, trace,
              [&](const std::vector<int>& x, const std::vector<int>& y) {
                // The moved spin arrives first, so x is the shortened beta string and y the full
                // alpha one; alpha remains the fast index, with stride ca.
                return colex_rank(y) + reduced_strings * colex_rank(x);
              },
              line);
      }
    mp_sum(out.data(), size);
  }
}

} // namespace molvane
