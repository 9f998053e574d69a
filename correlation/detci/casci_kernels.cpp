#include "correlation/detci/casci_kernels.h"

#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_operand.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

#include <cmath>

namespace molvane {

casci_integrals::casci_integrals(const double* h_packed, const double* v_packed, int offset, int m)
    : m_(m), pairs_(std::int64_t{m} * (m + 1) / 2), h_(std::int64_t{m} * m), v_(pairs_ * pairs_) {
  for (int q = 0; q < m; ++q)
    for (int p = 0; p < m; ++p)
      h_[std::int64_t{q} * m + p] = h_packed[casci_pair(offset + q, offset + p)];
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q) {
      const std::int64_t pq = casci_pair(offset + p, offset + q);
      for (int r = 0; r < m; ++r)
        for (int s = 0; s <= r; ++s)
          v_[casci_pair(p, q) * pairs_ + casci_pair(r, s)] =
              v_packed[casci_pair(pq, casci_pair(offset + r, offset + s))];
    }
}

namespace {

std::int64_t pair_count(int orbitals) {
  return std::int64_t{orbitals} * (orbitals + 1) / 2;
}

// Adds c(I) times every matrix element of I's excitations to sigma(J).
struct sigma_visitor {
  const casci_integrals& g;
  double* sigma;
  double c = 0;
  void single(std::int64_t j, int sign, int q, int p) { sigma[j] += c * sign * g.h(q, p); }
  void same_spin(std::int64_t j, int sign, int u, int v, int x, int y) {
    sigma[j] += c * sign * g.antisymmetrised(u, v, x, y);
  }
  // The hot loop: one beta single with every alpha single of the determinant.
  void opposite_row(std::int64_t row, const casci_single& b, const casci_single* a,
                    std::int64_t n) {
    const double factor = c * b.sign;
    const double* v = g.v_row(b.pair); // (pq|rs) at v[pair(p, q)] for this (r, s)
    double* target = sigma + row;
    for (std::int64_t i = 0; i < n; ++i) target[a[i].target] += factor * a[i].sign * v[a[i].pair];
  }
};

// Adds every matrix element of I's excitations to H(I, J) for J <= I (row I of the lower
// triangle).
struct row_visitor {
  const casci_integrals& g;
  double* row; // h_matrix + I (I + 1)/2
  std::int64_t i = 0;
  void single(std::int64_t j, int sign, int q, int p) {
    if (j <= i) row[j] += sign * g.h(q, p);
  }
  void same_spin(std::int64_t j, int sign, int u, int v, int x, int y) {
    if (j <= i) row[j] += sign * g.antisymmetrised(u, v, x, y);
  }
  void opposite(std::int64_t j, int sign, const casci_single& a, const casci_single& b) {
    if (j <= i) row[j] += sign * g.v(a.pair, b.pair);
  }
};

} // namespace

void casci_sigma(double* sigma, const double* c, const double* h, const double* v, int na, int nb,
                 int m) {
  const casci_dimensions d = casci_space(na, nb, m);
  const std::int64_t pairs = pair_count(m);
  const detci_operand result(sigma, d.nt, true), x(c, d.nt), hp(h, pairs),
      vp(v, pairs * (pairs + 1) / 2);
  mp_bcast(x.data(), d.nt);
  mp_bcast(hp.data(), pairs);
  mp_bcast(vp.data(), pairs * (pairs + 1) / 2);
  {
    const casci_integrals g(hp.data(), vp.data(), 0, m);
    const casci_string_tables alpha(na, m), beta(nb, m);
    sigma_visitor w{g, result.data()};
    casci_for_own_determinants(d, [&](std::int64_t a, std::int64_t b, std::int64_t index) {
      if (!(std::fabs(x[index]) > 1e-15)) return;
      w.c = x[index];
      casci_walk(alpha, beta, a, b, w);
    });
  }
  mp_sum(result.data(), d.nt);
}

void casci_diagonal(double* diagonal, const double* h, const double* v, int na, int nb, int m) {
  const casci_dimensions d = casci_space(na, nb, m);
  const detci_operand result(diagonal, d.nt);
  vec_fill(result.data(), 0.0, d.nt);
  // h(p,p), J(p,q) = (pp|qq) and K(p,q) = (pq|pq), from node 0.
  const std::int64_t mm = std::int64_t{m} * m;
  mem_array<double> hjk(m + 2 * mm);
  double* hd = hjk.data();
  double* coulomb = hd + m;
  double* exchange = coulomb + mm;
  if (mp_master())
    for (int p = 0; p < m; ++p) {
      hd[p] = h[casci_pair(p, p)];
      for (int q = 0; q < m; ++q) {
        coulomb[p * m + q] = v[casci_pair(casci_pair(p, p), casci_pair(q, q))];
        exchange[p * m + q] = v[casci_pair(casci_pair(p, q), casci_pair(p, q))];
      }
    }
  mp_bcast(hjk.data(), hjk.size());
  {
    const casci_string_tables alpha(na, m), beta(nb, m);
    casci_for_own_determinants(d, [&](std::int64_t a, std::int64_t b, std::int64_t index) {
      const std::int32_t* oa = alpha.string(a);
      const std::int32_t* ob = beta.string(b);
      double e = 0;
      for (int i = 0; i < na; ++i) e += hd[oa[i]];
      for (int i = 0; i < nb; ++i) e += hd[ob[i]];
      for (int j = 1; j < na; ++j)
        for (int i = 0; i < j; ++i) e += coulomb[oa[i] * m + oa[j]] - exchange[oa[i] * m + oa[j]];
      for (int j = 1; j < nb; ++j)
        for (int i = 0; i < j; ++i) e += coulomb[ob[i] * m + ob[j]] - exchange[ob[i] * m + ob[j]];
      for (int i = 0; i < nb; ++i)
        for (int j = 0; j < na; ++j) e += coulomb[ob[i] * m + oa[j]];
      result[index] = e;
    });
  }
  mp_sum(result.data(), d.nt);
}

void casci_hamiltonian(double* h_matrix, const double* h, const double* v, int offset, int na,
                       int nb, int m) {
  const casci_dimensions d = casci_space(na, nb, m);
  const std::int64_t size = d.nt * (d.nt + 1) / 2;
  const std::int64_t pairs = pair_count(offset + m);
  const detci_operand result(h_matrix, size), hp(h, pairs), vp(v, pairs * (pairs + 1) / 2);
  vec_fill(result.data(), 0.0, size);
  mp_bcast(hp.data(), pairs);
  mp_bcast(vp.data(), pairs * (pairs + 1) / 2);
  {
    const casci_integrals g(hp.data(), vp.data(), offset, m);
    const casci_string_tables alpha(na, m), beta(nb, m);
    row_visitor w{g, nullptr};
    casci_for_own_determinants(d, [&](std::int64_t a, std::int64_t b, std::int64_t index) {
      w.i = index;
      w.row = result.data() + index * (index + 1) / 2;
      casci_walk(alpha, beta, a, b, w);
    });
  }
  mp_sum(result.data(), size);
}

} // namespace molvane
