/*
 * Computes the Hamiltonian couplings between two blocks of determinants by walking the elements of
 * one block and finding, for each, its partners in the other. The public kernels differ only in
 * the level pair and Fock matrices that kernel_pair picks; the collective ones then go through
 * sigma_kernel, which distributes the operands and sums the results, while detci_sigma_local works
 * on operands already in place. Both reach sigma_walk, where a coupler is loaded with one element
 * and reports its couplings to a visitor. The visitor asks sigma_values for each number, and
 * sigma_values reads the coupler's currently loaded excitations, so loading must come before
 * coupling.
 */
#include "correlation/detci/detci_sigma.h"

#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_coupler.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_operand.h"
#include "runtime/mp.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace molvane {

namespace {

using i64 = std::int64_t;

// Which Fock matrices a kernel reads (and node 0 broadcasts).
enum sigma_fock { fock_none = 0, fock_alpha = 1, fock_beta = 2, fock_both = 3 };

// One coupled pair of blocks: the walked block (wa, wb), the other block (oa, ob), and whether
// the walked block is the target (down kernels) or the source (all others).
struct sigma_pair {
  // Alpha level first, beta second, for each block. Levels can be negative: down_a_up_b at ka = 0
  // gives oa = -1, which both callers of sigma_walk reject before walking.
  int wa, wb, oa, ob;
  bool walked_is_target;
  // Tested as a bit set, so fock_both satisfies both the alpha and the beta test.
  sigma_fock fock;
};

} // namespace

namespace {

using sigma_operands = detci_sigma_operands;

// The (H - E_ref) values of the couplings the walk finds, from the loaded element's excitations.
class sigma_values {
public:
  sigma_values(const sigma_operands& g, const detci_coupler& walk) : g_(g), walk_(walk) {}

  // Runs over ordered pairs (x, y), so each distinct pair is met twice and the factor 0.5 restores
  // single counting. A pair with x = y contributes nothing, because its Coulomb and exchange
  // integrals are the same number.
  double diagonal() const {
    double e = 0;
    for (int s = 0; s < 2; ++s)
      for (const detci_excitation& x : walk_.excitations(s)) {
        e += x.sign * g_.fock(s, x.orbital, x.orbital);
        for (int t = 0; t < 2; ++t)
          for (const detci_excitation& y : walk_.excitations(t)) {
            double w = g_.eri(x.orbital, x.orbital, y.orbital, y.orbital);
            // Exchange exists only between equal spins; opposite spins keep the bare Coulomb term.
            if (s == t) w -= g_.eri(x.orbital, y.orbital, y.orbital, x.orbital);
            e += 0.5 * x.sign * y.sign * w;
          }
      }
    return e;
  }

  // F_s(a, i) with the two-electron corrections of the loaded determinant's excitations.
  double single(int s, int i, int a) const {
    // The same result comes from either end of the coupling. The two determinants' excitation sets
    // differ only in i and a, and for x = i or x = a of spin s the two integrals below cancel,
    // e.g. (ai|ii) - (ai|ii). That is why loading the walked element is enough, whether it is
    // source or target.
    double e = g_.fock(s, a, i);
    for (int t = 0; t < 2; ++t)
      for (const detci_excitation& x : walk_.excitations(t)) {
        double w = g_.eri(a, i, x.orbital, x.orbital);
        if (s == t) w -= g_.eri(a, x.orbital, x.orbital, i);
        e += x.sign * w;
      }
    return e;
  }

  // Antisymmetric: swapping i with j, or a with b, flips the sign, so the orbital order must match
  // the one the coupling's sign was formed for.
  double same_spin(int i, int j, int a, int b) const {
    return g_.eri(a, i, b, j) - g_.eri(a, j, b, i);
  }
  double opposite(int i, int a, int j, int b) const { return g_.eri(a, i, b, j); }

private:
  const sigma_operands& g_;
  // Held by reference so that each load of the coupler is seen here without rebuilding this
  // object; the coupler must outlive it.
  const detci_coupler& walk_;
};

// Hands each coupling, times its value, to add(index in the other block, value).
template <class Add> struct sigma_visitor {
  const sigma_values& values;
  Add& add;
  // No sign argument: the element couples to itself, so the phase is one.
  void diagonal(i64 index) { add(index, values.diagonal()); }
  void single(i64 index, int sign, int s, int i, int a) {
    add(index, sign * values.single(s, i, a));
  }
  // The spin argument is dropped because the integrals do not depend on which spin the pair has.
  void same_spin(i64 index, int sign, int, int i, int j, int a, int b) {
    add(index, sign * values.same_spin(i, j, a, b));
  }
  void opposite(i64 index, int sign, int i, int a, int j, int b) {
    add(index, sign * values.opposite(i, a, j, b));
  }
};

// Number of elements in a block: for each spin, the choices of holes among the occupied orbitals
// times the choices of particles among the empty ones. For na = nb = 2, m = 5, ka = 1, kb = 0 this
// is 2 * 3 * 1 * 1 = 6.
i64 block_size(int na, int nb, int m, int ka, int kb) {
  return binomial(na, ka) * binomial(m - na, ka) * binomial(nb, kb) * binomial(m - nb, kb);
}

// The couplings of one kernel found from this node's share of the walked block: pieces of
// `piece` elements numbered on from *counter, the piece numbers equal to node mod nodes.
void sigma_walk(double* target, const double* source, const sigma_operands& g, int na, int nb,
                int m, const sigma_pair& pair, i64* counter, int nodes, int node) {
  constexpr i64 piece = 64;
  // Taken before the counter moves on, since the piece numbers of this block start here. With
  // first = 5 and 130 elements there are 3 pieces, 5 to 7; of two nodes, node 1 takes elements
  // 0-63 and 128-129, node 0 takes 64-127.
  const i64 first = *counter;
  const i64 walked = block_size(na, nb, m, pair.wa, pair.wb);
  *counter += (walked + piece - 1) / piece;
  detci_coupler coupler(na, nb, m, pair.oa, pair.ob);
  const sigma_values values(g, coupler);
  detci_walk_block(
      na, nb, m, pair.wa, pair.wb, [](i64) { return true; },
      [&](i64 index, const int* ha, const int* hb, const int* pa, const int* pb) {
        if ((first + index / piece) % nodes != node) return;
        // Walked target: a gather, reading many source elements and writing one, so this node
        // touches only its own elements of target.
        if (pair.walked_is_target) {
          coupler.load(pair.wa, pair.wb, ha, hb, pa, pb);
          double sum = 0;
          const auto add = [&](i64 o, double value) { sum += value * source[o]; };
          sigma_visitor<decltype(add)> visit{values, add};
          coupler.couple(pair.wa, pair.wb, visit);
          target[index] += sum;
        } else {
          // Walked source: a scatter into the other block. Different nodes can hit the same target
          // element, so each needs a separate target array that is summed afterwards. A zero
          // coefficient is skipped before the costlier load.
          const double x = source[index];
          if (x == 0) return;
          coupler.load(pair.wa, pair.wb, ha, hb, pa, pb);
          const auto add = [&](i64 o, double value) { target[o] += value * x; };
          sigma_visitor<decltype(add)> visit{values, add};
          coupler.couple(pair.wa, pair.wb, visit);
        }
      });
}

// The common protocol: operands to every node, the walked block's elements dealt over the
// nodes, the partial targets summed onto node 0.
void sigma_kernel(double* sigma, const double* c, const double* fa, const double* fb,
                  const double* v, int na, int nb, int m, const sigma_pair& pair) {
  const i64 walked = block_size(na, nb, m, pair.wa, pair.wb);
  const i64 other = block_size(na, nb, m, pair.oa, pair.ob);
  // Decided from integers that are the same on all nodes, so they all leave together, before the
  // first broadcast; a node leaving alone would break the matching of collective calls.
  if (walked <= 0 || other <= 0 || pair.oa < 0 || pair.ob < 0) return;
  const i64 target_size = pair.walked_is_target ? walked : other;
  const i64 source_size = pair.walked_is_target ? other : walked;
  // Packed triangle of orbital pairs, then packed triangle over those pairs: m = 4 gives 10 and
  // 55. The widening to 64 bits comes before the multiplication.
  const i64 fock_size = i64{m} * (m + 1) / 2;
  const i64 v_size = fock_size * (fock_size + 1) / 2;

  // Node 0 adds straight into the caller's sigma, keeping what is there. The other nodes must
  // start from zero, or leftover pool contents would enter the final sum.
  const detci_operand target(sigma, target_size, true);
  const detci_operand source(c, source_size);
  mp_bcast(source.data(), source_size);
  // An unused Fock matrix gets length 0 and no broadcast, so the caller may pass null for it.
  const detci_operand alpha(fa, pair.fock & fock_alpha ? fock_size : 0);
  if (pair.fock & fock_alpha) mp_bcast(alpha.data(), fock_size);
  const detci_operand beta(fb, pair.fock & fock_beta ? fock_size : 0);
  if (pair.fock & fock_beta) mp_bcast(beta.data(), fock_size);
  const detci_operand integrals(v, v_size);
  mp_bcast(integrals.data(), v_size);

  // A null pointer here leaves that spin's Fock matrix zero in g, which is correct only for
  // kernels that never read it; the bits in kernel_pair must therefore cover every spin whose
  // fock() is used.
  const sigma_operands g(pair.fock & fock_alpha ? alpha.data() : nullptr,
                         pair.fock & fock_beta ? beta.data() : nullptr, integrals.data(), m);
  i64 counter = 0;
  sigma_walk(target.data(), source.data(), g, na, nb, m, pair, &counter, mp_nodes(), mp_node());
  mp_sum(target.data(), target_size);
}

// Up and down kernels both walk the lower block and differ only in walked_is_target, so a pair of
// them visits the same couplings in opposite directions.
sigma_pair kernel_pair(detci_kernel kernel, int ka, int kb) {
  switch (kernel) {
  case detci_kernel::diag:
    return {ka, kb, ka, kb, false, fock_both};
  case detci_kernel::down_a:
    return {ka - 1, kb, ka, kb, true, fock_alpha};
  case detci_kernel::down_b:
    return {ka, kb - 1, ka, kb, true, fock_beta};
  case detci_kernel::up_a:
    return {ka - 1, kb, ka, kb, false, fock_alpha};
  case detci_kernel::up_b:
    return {ka, kb - 1, ka, kb, false, fock_beta};
  case detci_kernel::down_aa:
    return {ka - 2, kb, ka, kb, true, fock_none};
  case detci_kernel::down_ab:
    return {ka - 1, kb - 1, ka, kb, true, fock_none};
  case detci_kernel::down_bb:
    return {ka, kb - 2, ka, kb, true, fock_none};
  case detci_kernel::up_aa:
    return {ka - 2, kb, ka, kb, false, fock_none};
  case detci_kernel::up_ab:
    return {ka - 1, kb - 1, ka, kb, false, fock_none};
  case detci_kernel::up_bb:
    return {ka, kb - 2, ka, kb, false, fock_none};
  case detci_kernel::up_a_down_b:
    // The mixed kernels walk the source at the levels passed in: (1, 2) scatters into (2, 1). Both
    // spins change, so only opposite-spin doubles occur and no Fock matrix is needed.
    return {ka, kb, ka + 1, kb - 1, false, fock_none};
  case detci_kernel::down_a_up_b:
    return {ka, kb, ka - 1, kb + 1, false, fock_none};
  }
  return {ka, kb, ka, kb, false, fock_none};
}

} // namespace

// The Fock bits of the pair are not consulted here: g must already hold the matrices the kernel
// reads. Sigma is added to, never cleared.
std::int64_t detci_sigma_local(double* sigma, const double* c, const detci_sigma_operands& g,
                               detci_kernel kernel, int na, int nb, int m, int ka, int kb,
                               std::int64_t counter, int nodes, int node) {
  const sigma_pair pair = kernel_pair(kernel, ka, kb);
  const i64 walked = block_size(na, nb, m, pair.wa, pair.wb);
  const i64 other = block_size(na, nb, m, pair.oa, pair.ob);
  // An empty block uses up no piece numbers, so the counter goes back unchanged and stays equal on
  // all nodes.
  if (walked <= 0 || other <= 0 || pair.oa < 0 || pair.ob < 0) return counter;
  sigma_walk(sigma, c, g, na, nb, m, pair, &counter, nodes, node);
  return counter;
}

void detci_sigma_diag(double* sigma, const double* c, const double* fa, const double* fb,
                      const double* v, int na, int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, fa, fb, v, na, nb, m, kernel_pair(detci_kernel::diag, ka, kb));
}

void detci_sigma_down_a(double* sigma, const double* c, const double* fa, const double* v, int na,
                        int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, fa, nullptr, v, na, nb, m, kernel_pair(detci_kernel::down_a, ka, kb));
}

void detci_sigma_down_b(double* sigma, const double* c, const double* fb, const double* v, int na,
                        int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, fb, v, na, nb, m, kernel_pair(detci_kernel::down_b, ka, kb));
}

void detci_sigma_up_a(double* sigma, const double* c, const double* fa, const double* v, int na,
                      int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, fa, nullptr, v, na, nb, m, kernel_pair(detci_kernel::up_a, ka, kb));
}

void detci_sigma_up_b(double* sigma, const double* c, const double* fb, const double* v, int na,
                      int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, fb, v, na, nb, m, kernel_pair(detci_kernel::up_b, ka, kb));
}

void detci_sigma_down_aa(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               kernel_pair(detci_kernel::down_aa, ka, kb));
}

void detci_sigma_down_ab(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               kernel_pair(detci_kernel::down_ab, ka, kb));
}

void detci_sigma_down_bb(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               kernel_pair(detci_kernel::down_bb, ka, kb));
}

void detci_sigma_up_aa(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, kernel_pair(detci_kernel::up_aa, ka, kb));
}

void detci_sigma_up_ab(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, kernel_pair(detci_kernel::up_ab, ka, kb));
}

void detci_sigma_up_bb(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, kernel_pair(detci_kernel::up_bb, ka, kb));
}

void detci_sigma_up_a_down_b(double* sigma, const double* c, const double* v, int na, int nb, int m,
                             int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               kernel_pair(detci_kernel::up_a_down_b, ka, kb));
}

void detci_sigma_down_a_up_b(double* sigma, const double* c, const double* v, int na, int nb, int m,
                             int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               kernel_pair(detci_kernel::down_a_up_b, ka, kb));
}

} // namespace molvane
