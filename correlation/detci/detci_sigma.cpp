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
  int wa, wb, oa, ob;
  bool walked_is_target;
  sigma_fock fock;
};

// The operands as the inner loops read them: the Fock matrices dense m x m, the packed
// integrals through a table of orbital-pair indices.
class sigma_operands {
public:
  sigma_operands(const double* fa, const double* fb, const double* v, int m)
      : m_(m), v_(v), pair_(static_cast<std::size_t>(m) * m),
        fock_(2 * static_cast<std::size_t>(m) * m, 0.0) {
    for (int p = 0; p < m; ++p)
      for (int q = 0; q < m; ++q) {
        const std::int64_t pq = casci_pair(p, q);
        pair_[static_cast<std::size_t>(p * m + q)] = pq;
        if (fa) fock_[static_cast<std::size_t>(p * m + q)] = fa[pq];
        if (fb) fock_[static_cast<std::size_t>((m + p) * m + q)] = fb[pq];
      }
  }
  double fock(int spin, int p, int q) const {
    return fock_[static_cast<std::size_t>((spin * m_ + p) * m_ + q)];
  }
  double eri(int p, int q, int r, int s) const {
    const std::int64_t pq = pair_[static_cast<std::size_t>(p * m_ + q)];
    const std::int64_t rs = pair_[static_cast<std::size_t>(r * m_ + s)];
    return pq >= rs ? v_[pq * (pq + 1) / 2 + rs] : v_[rs * (rs + 1) / 2 + pq];
  }

private:
  int m_;
  const double* v_;
  std::vector<std::int64_t> pair_;
  std::vector<double> fock_;
};

// The (H - E_ref) values of the couplings the walk finds, from the loaded element's excitations.
class sigma_values {
public:
  sigma_values(const sigma_operands& g, const detci_coupler& walk) : g_(g), walk_(walk) {}

  double diagonal() const {
    double e = 0;
    for (int s = 0; s < 2; ++s)
      for (const detci_excitation& x : walk_.excitations(s)) {
        e += x.sign * g_.fock(s, x.orbital, x.orbital);
        for (int t = 0; t < 2; ++t)
          for (const detci_excitation& y : walk_.excitations(t)) {
            double w = g_.eri(x.orbital, x.orbital, y.orbital, y.orbital);
            if (s == t) w -= g_.eri(x.orbital, y.orbital, y.orbital, x.orbital);
            e += 0.5 * x.sign * y.sign * w;
          }
      }
    return e;
  }

  // F_s(a, i) with the two-electron corrections of the loaded determinant's excitations.
  double single(int s, int i, int a) const {
    double e = g_.fock(s, a, i);
    for (int t = 0; t < 2; ++t)
      for (const detci_excitation& x : walk_.excitations(t)) {
        double w = g_.eri(a, i, x.orbital, x.orbital);
        if (s == t) w -= g_.eri(a, x.orbital, x.orbital, i);
        e += x.sign * w;
      }
    return e;
  }

  double same_spin(int i, int j, int a, int b) const {
    return g_.eri(a, i, b, j) - g_.eri(a, j, b, i);
  }
  double opposite(int i, int a, int j, int b) const { return g_.eri(a, i, b, j); }

private:
  const sigma_operands& g_;
  const detci_coupler& walk_;
};

// Hands each coupling, times its value, to add(index in the other block, value).
template <class Add> struct sigma_visitor {
  const sigma_values& values;
  Add& add;
  void diagonal(i64 index) { add(index, values.diagonal()); }
  void single(i64 index, int sign, int s, int i, int a) {
    add(index, sign * values.single(s, i, a));
  }
  void same_spin(i64 index, int sign, int, int i, int j, int a, int b) {
    add(index, sign * values.same_spin(i, j, a, b));
  }
  void opposite(i64 index, int sign, int i, int a, int j, int b) {
    add(index, sign * values.opposite(i, a, j, b));
  }
};

i64 block_size(int na, int nb, int m, int ka, int kb) {
  return binomial(na, ka) * binomial(m - na, ka) * binomial(nb, kb) * binomial(m - nb, kb);
}

// The common protocol: operands to every node, the walked block's rows dealt over the nodes,
// the partial targets summed onto node 0.
void sigma_kernel(double* sigma, const double* c, const double* fa, const double* fb,
                  const double* v, int na, int nb, int m, const sigma_pair& pair) {
  const i64 walked = block_size(na, nb, m, pair.wa, pair.wb);
  const i64 other = block_size(na, nb, m, pair.oa, pair.ob);
  if (walked <= 0 || other <= 0 || pair.oa < 0 || pair.ob < 0) return;
  const i64 target_size = pair.walked_is_target ? walked : other;
  const i64 source_size = pair.walked_is_target ? other : walked;
  const i64 fock_size = i64{m} * (m + 1) / 2;
  const i64 v_size = fock_size * (fock_size + 1) / 2;

  const detci_operand target(sigma, target_size, true);
  const detci_operand source(c, source_size);
  mp_bcast(source.data(), source_size);
  const detci_operand alpha(fa, pair.fock & fock_alpha ? fock_size : 0);
  if (pair.fock & fock_alpha) mp_bcast(alpha.data(), fock_size);
  const detci_operand beta(fb, pair.fock & fock_beta ? fock_size : 0);
  if (pair.fock & fock_beta) mp_bcast(beta.data(), fock_size);
  const detci_operand integrals(v, v_size);
  mp_bcast(integrals.data(), v_size);

  const sigma_operands g(pair.fock & fock_alpha ? alpha.data() : nullptr,
                         pair.fock & fock_beta ? beta.data() : nullptr, integrals.data(), m);
  detci_coupler coupler(na, nb, m, pair.oa, pair.ob);
  const sigma_values values(g, coupler);
  const int nodes = mp_nodes(), node = mp_node();
  detci_walk_block(
      na, nb, m, pair.wa, pair.wb, [&](i64 row) { return row % nodes == node; },
      [&](i64 index, const int* ha, const int* hb, const int* pa, const int* pb) {
        if (pair.walked_is_target) {
          coupler.load(pair.wa, pair.wb, ha, hb, pa, pb);
          double sum = 0;
          const auto add = [&](i64 o, double value) { sum += value * source[o]; };
          sigma_visitor<decltype(add)> visit{values, add};
          coupler.couple(pair.wa, pair.wb, visit);
          target[index] += sum;
        } else {
          const double x = source[index];
          if (x == 0) return;
          coupler.load(pair.wa, pair.wb, ha, hb, pa, pb);
          const auto add = [&](i64 o, double value) { target[o] += value * x; };
          sigma_visitor<decltype(add)> visit{values, add};
          coupler.couple(pair.wa, pair.wb, visit);
        }
      });
  mp_sum(target.data(), target_size);
}

} // namespace

void detci_sigma_diag(double* sigma, const double* c, const double* fa, const double* fb,
                      const double* v, int na, int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, fa, fb, v, na, nb, m, {ka, kb, ka, kb, false, fock_both});
}

void detci_sigma_down_a(double* sigma, const double* c, const double* fa, const double* v, int na,
                        int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, fa, nullptr, v, na, nb, m, {ka - 1, kb, ka, kb, true, fock_alpha});
}

void detci_sigma_down_b(double* sigma, const double* c, const double* fb, const double* v, int na,
                        int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, fb, v, na, nb, m, {ka, kb - 1, ka, kb, true, fock_beta});
}

void detci_sigma_up_a(double* sigma, const double* c, const double* fa, const double* v, int na,
                      int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, fa, nullptr, v, na, nb, m, {ka - 1, kb, ka, kb, false, fock_alpha});
}

void detci_sigma_up_b(double* sigma, const double* c, const double* fb, const double* v, int na,
                      int nb, int m, int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, fb, v, na, nb, m, {ka, kb - 1, ka, kb, false, fock_beta});
}

void detci_sigma_down_aa(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, {ka - 2, kb, ka, kb, true, fock_none});
}

void detci_sigma_down_ab(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, {ka - 1, kb - 1, ka, kb, true, fock_none});
}

void detci_sigma_down_bb(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, {ka, kb - 2, ka, kb, true, fock_none});
}

void detci_sigma_up_aa(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, {ka - 2, kb, ka, kb, false, fock_none});
}

void detci_sigma_up_ab(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               {ka - 1, kb - 1, ka, kb, false, fock_none});
}

void detci_sigma_up_bb(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m, {ka, kb - 2, ka, kb, false, fock_none});
}

void detci_sigma_up_a_down_b(double* sigma, const double* c, const double* v, int na, int nb, int m,
                             int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               {ka, kb, ka + 1, kb - 1, false, fock_none});
}

void detci_sigma_down_a_up_b(double* sigma, const double* c, const double* v, int na, int nb, int m,
                             int ka, int kb) {
  sigma_kernel(sigma, c, nullptr, nullptr, v, na, nb, m,
               {ka, kb, ka - 1, kb + 1, false, fock_none});
}

} // namespace molvane
