// The excitation walk of one CAS determinant and the active-space integrals the CAS kernels
// read (used by casci_kernels.cpp and casci_densities.cpp).
#pragma once

#include "correlation/detci/casci_space.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"

#include <cstdint>
#include <optional>

namespace molvane {

inline std::int64_t casci_pair(std::int64_t p, std::int64_t q) {
  return p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p;
}

// Dense copies over the m active orbitals of a packed one-electron matrix and pair-packed
// integrals that span o + m orbitals, active orbital p read at o + p:
//   h(q, p) at h[q m + p];   (pq|rs) at v[pair(p, q) M + pair(r, s)], M = m (m + 1) / 2.
class casci_integrals {
public:
  casci_integrals(const double* h_packed, const double* v_packed, int offset, int m);
  double h(int q, int p) const { return h_[std::int64_t{q} * m_ + p]; }
  std::int64_t pairs() const { return pairs_; }
  const double* v_row(std::int64_t pq) const { return v_.data() + pq * pairs_; }
  double v(std::int64_t pq, std::int64_t rs) const { return v_[pq * pairs_ + rs]; }
  // (xu|yv) - (yu|xv), the element of the same-spin double u, v -> x, y.
  double antisymmetrised(int u, int v, int x, int y) const {
    return v_[casci_pair(x, u) * pairs_ + casci_pair(y, v)] -
           v_[casci_pair(y, u) * pairs_ + casci_pair(x, v)];
  }

private:
  int m_;
  std::int64_t pairs_;
  mem_array<double> h_, v_;
};

// Calls f(a, b, I) for every determinant I = b C(m, Na) + a of this node (I mod nodes = node)
// in index order.
template <class F> void casci_for_own_determinants(const casci_dimensions& d, F&& f) {
  const std::int64_t nodes = mp_nodes(), node = mp_node();
  for (std::int64_t b = 0; b < d.cb; ++b)
    for (std::int64_t a = 0; a < d.ca; ++a) {
      const std::int64_t index = b * d.ca + a;
      if (index % nodes == node) f(a, b, index);
    }
}

// The host area (mp_host_area) for whole vectors of the run when its nodes share one host
// (collective); null on one node, where the caller's arrays serve, and across hosts, where
// vectors travel as messages.
inline double* casci_shared_area(std::int64_t doubles) {
  return mp_nodes() > 1 ? mp_host_area(doubles) : nullptr;
}

// Sums over the determinants in a fixed number of blocks of consecutive indices, so that the
// result does not depend on the number of processes: block k of casci_sum_blocks (determinants
// nt k / B .. nt (k + 1) / B - 1) is summed whole by node k mod nodes, and node 0 adds the
// blocks' sums in block order. body(first, last, partial) adds the terms of the determinants
// first .. last - 1 to `partial` (`size` doubles, zero on entry); the total goes to `out` on
// node 0 (collective). With `shared`, a part of the host area of casci_sum_blocks size doubles,
// the blocks' sums are filed there instead of summed over the nodes by a message.
constexpr std::int64_t casci_sum_blocks = 48;
template <class F>
void casci_block_sums(std::int64_t nt, double* out, std::int64_t size, F&& body,
                      double* shared = nullptr) {
  const std::int64_t nodes = mp_nodes(), node = mp_node();
  std::optional<mem_array<double>> own;
  double* parts = shared;
  if (!shared) {
    parts = own.emplace(casci_sum_blocks * size + 1).data();
    for (std::int64_t x = 0; x < casci_sum_blocks * size; ++x) parts[x] = 0.0;
  }
  for (std::int64_t k = node; k < casci_sum_blocks; k += nodes) {
    double* partial = parts + k * size;
    if (shared)
      for (std::int64_t x = 0; x < size; ++x) partial[x] = 0.0;
    body(nt * k / casci_sum_blocks, nt * (k + 1) / casci_sum_blocks, partial);
  }
  if (shared)
    mp_host_area_fence();
  else
    mp(parts, casci_sum_blocks * size, mp_double, 0, '+');
  if (!mp_master()) return;
  for (std::int64_t x = 0; x < size; ++x) out[x] = 0.0;
  for (std::int64_t k = 0; k < casci_sum_blocks; ++k)
    for (std::int64_t x = 0; x < size; ++x) out[x] += parts[k * size + x];
}

// Calls f(a, b, I) for the determinants I = first .. last - 1 in index order.
template <class F>
void casci_for_determinants(const casci_dimensions& d, std::int64_t first, std::int64_t last,
                            F&& f) {
  for (std::int64_t index = first; index < last; ++index) f(index % d.ca, index / d.ca, index);
}

// Walks the excitations of the determinant (alpha rank a, beta rank b): alpha singles, beta
// singles, alpha-alpha doubles, beta-beta doubles, alpha-beta doubles (beta single outer, alpha
// single inner), calling
//   w.single(J, sign, q, p)                 one electron q -> p of either spin
//   w.same_spin(J, sign, u, v, x, y)        u < v -> x < y of one spin
//   w.opposite(J, sign, alpha, beta)        the two singles of an alpha-beta double
// with the target determinant J and the phase.
template <class Visitor>
void casci_walk(const casci_string_tables& alpha, const casci_string_tables& beta, std::int64_t a,
                std::int64_t b, Visitor& w) {
  const std::int64_t ca = alpha.strings();
  const std::int64_t row = b * ca;
  const casci_single* sa = alpha.singles(a);
  const casci_single* sb = beta.singles(b);
  const std::int64_t nsa = alpha.singles_per_string(), nsb = beta.singles_per_string();
  for (std::int64_t i = 0; i < nsa; ++i) w.single(row + sa[i].target, sa[i].sign, sa[i].q, sa[i].p);
  for (std::int64_t i = 0; i < nsb; ++i)
    w.single(sb[i].target * ca + a, sb[i].sign, sb[i].q, sb[i].p);
  const casci_double* da = alpha.doubles(a);
  for (std::int64_t i = 0; i < alpha.doubles_per_string(); ++i)
    w.same_spin(row + da[i].target, da[i].sign, da[i].u, da[i].v, da[i].x, da[i].y);
  const casci_double* db = beta.doubles(b);
  for (std::int64_t i = 0; i < beta.doubles_per_string(); ++i)
    w.same_spin(db[i].target * ca + a, db[i].sign, db[i].u, db[i].v, db[i].x, db[i].y);
  for (std::int64_t j = 0; j < nsb; ++j) {
    const std::int64_t target_row = sb[j].target * ca;
    for (std::int64_t i = 0; i < nsa; ++i)
      w.opposite(target_row + sa[i].target, sa[i].sign * sb[j].sign, sa[i], sb[j]);
  }
}

} // namespace molvane
