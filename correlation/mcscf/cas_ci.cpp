#include "correlation/mcscf/cas_ci.h"

#include "correlation/detci/casci_kernels.h"
#include "correlation/detci/casci_space.h"
#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

cas_vec zeros(i64 count) {
  return cas_vec(static_cast<std::size_t>(count), 0.0);
}

// Collective: the densities of the first `states` vectors and their weighted sums (node 0).
void state_densities(cas_ci_states& r, std::span<const double> weights, const cas_ci_space& s) {
  const i64 np = packed_size(s.no), npp = packed_size(np), nt = casci_space(s.na, s.nb, s.no).nt;
  const bool master = mp_master();
  if (master) {
    r.d = zeros(s.states * np), r.p = zeros(s.states * npp);
    r.dw = zeros(np), r.pw = zeros(npp);
  }
  cas_vec d1 = zeros(np), d2 = zeros(npp);
  for (int k = 0; k < s.states; ++k) {
    const double* v = master ? r.vectors.data() + k * nt : nullptr;
    casci_densities(v, v, d1.data(), d2.data(), s.na, s.nb, s.no);
    if (!master) continue;
    std::copy(d1.begin(), d1.end(), r.d.begin() + k * np);
    std::copy(d2.begin(), d2.end(), r.p.begin() + k * npp);
    vec_axpy(r.dw.data(), d1.data(), weights[k], np);
    vec_axpy(r.pw.data(), d2.data(), weights[k], npp);
  }
}

// Node 0: " <S^2> =" and the values of the first k states.
void print_spin(const cas_vec& values, int k) {
  std::printf(" <S^2> =");
  // <S^2> is not negative: rounding noise below zero prints as 0.
  for (int s = 0; s < k; ++s) std::printf(" %9.6lf", std::max(values[s], 0.0));
  std::printf("\n");
}

// Below this many determinants the whole matrix takes a fraction of a second: it is kept
// whole, as the small spaces always were.
constexpr i64 split_from = 1024;

double target_spin(const cas_ci_space& s) {
  const double spin = 0.5 * std::abs(s.na - s.nb);
  return spin * (spin + 1);
}

} // namespace

void cas_ci_split_roots(cas_vec& hm, double* vectors, double* energies, const cas_ci_space& s) {
  const casci_dimensions dims = casci_space(s.na, s.nb, s.no);
  const i64 nt = dims.nt, ca = dims.ca;
  if (s.na != s.nb) {
    eigen_serial(hm.data(), vectors, energies, static_cast<int>(nt));
    return;
  }
  // Determinant i and its mirror image j >= i; the antisymmetric block only where j > i.
  std::vector<std::pair<i64, i64>> even, odd;
  for (i64 i = 0; i < nt; ++i)
    if (const i64 j = (i % ca) * ca + i / ca; j >= i) {
      even.emplace_back(i, j);
      if (j > i) odd.emplace_back(i, j);
    }
  const auto element = [&](i64 a, i64 b) {
    return hm[packed_slot(std::max(a, b), std::min(a, b))];
  };
  const double half = std::sqrt(0.5);
  // The block of sign sigma: basis vectors (e_i + sigma e_j)/sqrt 2, or e_i where j = i.
  const auto block = [&](const std::vector<std::pair<i64, i64>>& basis, double sigma) {
    const i64 m = static_cast<i64>(basis.size());
    cas_vec b = zeros(packed_size(m));
    for (i64 k = 0; k < m; ++k) {
      const auto [i, j] = basis[k];
      for (i64 l = 0; l <= k; ++l) {
        const auto [u, v] = basis[l];
        double x;
        if (i == j && u == v)
          x = element(i, u);
        else if (i == j)
          x = half * (element(i, u) + sigma * element(i, v));
        else if (u == v)
          x = half * (element(i, u) + sigma * element(j, u));
        else
          x = 0.5 * (element(i, u) + sigma * element(i, v) + sigma * element(j, u) + element(j, v));
        b[packed_slot(k, l)] = x;
      }
    }
    return b;
  };
  cas_vec be = block(even, 1.0), bo = block(odd, -1.0);
  hm = cas_vec{};
  // Each block's roots, expanded to determinants, merged by energy (the symmetric first on ties).
  struct root {
    double energy;
    int kind;
    i64 index;
  };
  std::vector<root> roots;
  cas_vec ye, yo, ee, eo;
  for (int kind = 0; kind < 2; ++kind) {
    cas_vec& b = kind == 0 ? be : bo;
    cas_vec& y = kind == 0 ? ye : yo;
    cas_vec& e = kind == 0 ? ee : eo;
    const i64 m = static_cast<i64>((kind == 0 ? even : odd).size());
    y = zeros(m * m), e = zeros(m);
    eigen_serial(b.data(), y.data(), e.data(), static_cast<int>(m));
    b = cas_vec{};
    for (i64 k = 0; k < m; ++k) roots.push_back({e[k], kind, k});
  }
  std::stable_sort(roots.begin(), roots.end(),
                   [](const root& a, const root& b) { return a.energy < b.energy; });
  for (i64 r = 0; r < nt; ++r) {
    const root& x = roots[static_cast<std::size_t>(r)];
    const std::vector<std::pair<i64, i64>>& basis = x.kind == 0 ? even : odd;
    const i64 m = static_cast<i64>(basis.size());
    const double* y = (x.kind == 0 ? ye : yo).data() + x.index * m;
    const double sigma = x.kind == 0 ? 1.0 : -1.0;
    double* v = vectors + r * nt;
    std::fill(v, v + nt, 0.0);
    for (i64 k = 0; k < m; ++k) {
      const auto [i, j] = basis[k];
      if (i == j) {
        v[i] = y[k];
      } else {
        v[i] = half * y[k];
        v[j] = sigma * half * y[k];
      }
    }
    energies[r] = x.energy;
  }
}

cas_ci_states cas_ci_full(const cas_vec& h, const cas_vec& g, double e_core,
                          std::span<const double> weights, const cas_ci_space& s, bool print) {
  const i64 nt = casci_space(s.na, s.nb, s.no).nt;
  const bool master = mp_master();
  cas_ci_states r;
  cas_vec hm = master ? zeros(packed_size(nt)) : cas_vec{};
  casci_hamiltonian(hm.data(), h.data(), g.data(), 0, s.na, s.nb, s.no);
  if (master) {
    r.vectors = zeros(nt * nt), r.energies = zeros(nt);
    if (s.na == s.nb && nt >= split_from)
      cas_ci_split_roots(hm, r.vectors.data(), r.energies.data(), s);
    else
      eigen_serial(hm.data(), r.vectors.data(), r.energies.data(), static_cast<int>(nt));
    for (double& e : r.energies) e += e_core;
  }
  hm = cas_vec{};
  cas_vec s2 = zeros(nt);
  casci_spin_squared(s2.data(), master ? r.vectors.data() : nullptr, s.na, s.nb, s.no,
                     static_cast<int>(nt));
  if (master) {
    // Lowest <S^2> first (selection, the first on ties), then each spin group by energy.
    for (i64 i = 0; i < nt; ++i) {
      i64 best = i;
      for (i64 j = i + 1; j < nt; ++j)
        if (s2[j] < s2[best]) best = j;
      if (best == i) continue;
      std::swap(s2[i], s2[best]);
      std::swap(r.energies[i], r.energies[best]);
      std::swap_ranges(r.vectors.begin() + i * nt, r.vectors.begin() + (i + 1) * nt,
                       r.vectors.begin() + best * nt);
    }
    for (i64 b = 0; b < nt;) {
      i64 e = b + 1;
      while (e < nt && std::fabs(s2[e] - s2[b]) <= 1e-5) ++e;
      eigen_sort(r.vectors.data() + b * nt, r.energies.data() + b, static_cast<int>(nt),
                 static_cast<int>(e - b), 1);
      b = e;
    }
    if (print) {
      casci_print_vector(r.vectors.data(), r.energies.data(), s.na, s.nb, s.no, s.states,
                         nt <= 32 ? 0.0 : 0.01);
      print_spin(s2, s.states);
      std::fflush(stdout);
    }
  }
  state_densities(r, weights, s);
  return r;
}

cas_ci_states cas_ci_davidson(const cas_vec& h, const cas_vec& g, double e_core,
                              std::span<const double> weights, const cas_ci_space& s,
                              const cas_ci_states* restart, double threshold) {
  const i64 nt = casci_space(s.na, s.nb, s.no).nt;
  const int ne = s.states;
  if (nt <= 2 * ne) return cas_ci_full(h, g, e_core, weights, s, false);
  const bool master = mp_master();
  const i64 lmax = std::min<i64>(64 * i64{ne}, nt);
  const double spin = target_spin(s);
  cas_vec diagonal = master ? zeros(nt) : cas_vec{};
  casci_diagonal(diagonal.data(), h.data(), g.data(), s.na, s.nb, s.no);
  // The tables of the products, kept for the whole iteration.
  const casci_sigma_operator sigma_op(h.data(), g.data(), s.na, s.nb, s.no);

  // With Na = Nb the states of even S (singlets first) are those whose coefficients do not change
  // when the alpha and beta strings are exchanged: every trial vector is made so, and the odd-S
  // states (triplets) never enter the subspace.
  const i64 ca = casci_space(s.na, s.nb, s.no).ca;
  const bool mirrored = s.na == s.nb;
  const auto mirror = [&](i64 i) { return mirrored ? (i % ca) * ca + i / ca : i; };
  const auto symmetrize = [&](double* v) {
    if (!mirrored) return;
    for (i64 i = 0; i < nt; ++i)
      if (const i64 j = mirror(i); j > i) v[i] = v[j] = 0.5 * (v[i] + v[j]);
  };

  // Trial vectors X and products Y (node 0), vector j at j NT.
  cas_vec X, Y;
  int fresh = 0;
  if (master) {
    if (restart) {
      X.assign(restart->vectors.begin(), restart->vectors.begin() + ne * nt);
      fresh = ne;
    } else {
      // The smallest diagonal elements, a determinant and its mirror image as one vector.
      std::vector<i64> order(static_cast<std::size_t>(nt));
      std::iota(order.begin(), order.end(), i64{0});
      std::stable_sort(order.begin(), order.end(),
                       [&](i64 a, i64 b) { return diagonal[a] < diagonal[b]; });
      std::vector<char> taken(static_cast<std::size_t>(nt), 0);
      for (i64 k = 0; k < nt && fresh < 2 * ne; ++k) {
        const i64 i = order[k], j = mirror(i);
        if (taken[i]) continue;
        taken[i] = taken[j] = 1;
        X.resize(static_cast<std::size_t>((fresh + 1) * nt), 0.0);
        double* x = X.data() + fresh * nt;
        x[i] = x[j] = i == j ? 1.0 : std::sqrt(0.5);
        ++fresh;
      }
    }
  }
  mp_bcast(&fresh, 1);
  int L = 0;
  bool full = false; // a residual above the threshold found the subspace full
  cas_ci_states r;
  cas_vec ritz, theta;
  while (true) {
    if (master) Y.resize(static_cast<std::size_t>((L + fresh) * nt));
    for (int j = L; j < L + fresh; ++j) {
      double* y = master ? Y.data() + j * nt : nullptr;
      if (master) std::fill(y, y + nt, 0.0);
      casci_sigma(y, master ? X.data() + j * nt : nullptr, sigma_op);
    }
    L += fresh;
    // Ritz pairs of the subspace, the lowest few checked for their spin.
    int checked = std::min(L, 2 * ne + 8);
    if (master) {
      cas_vec A = zeros(packed_size(L)), V = zeros(i64{L} * L);
      theta = zeros(L);
      for (int i = 0; i < L; ++i)
        for (int j = 0; j <= i; ++j)
          A[packed_slot(i, j)] = vec_dot(X.data() + i * nt, Y.data() + j * nt, nt);
      eigen_serial(A.data(), V.data(), theta.data(), L);
      ritz = zeros(checked * nt);
      mat_mult_serial(X.data(), V.data(), ritz.data(), static_cast<int>(nt), L, checked, mode_dense,
                      mode_dense, mode_dense, 1.0, 0.0);
    }
    cas_vec s2 = zeros(checked);
    casci_spin_squared(s2.data(), master ? ritz.data() : nullptr, s.na, s.nb, s.no, checked);
    fresh = 0;
    if (master) {
      // The lowest NE Ritz vectors of the target spin (the nearest in spin fill up).
      std::vector<int> pick;
      for (int k = 0; k < checked && static_cast<int>(pick.size()) < ne; ++k)
        if (std::fabs(s2[k] - spin) < 0.1) pick.push_back(k);
      for (int k = 0; k < checked && static_cast<int>(pick.size()) < ne; ++k)
        if (std::find(pick.begin(), pick.end(), k) == pick.end()) pick.push_back(k);
      std::sort(pick.begin(), pick.end());
      cas_vec V = zeros(i64{L} * L), e = zeros(L);
      r.vectors = zeros(ne * nt), r.energies = zeros(ne);
      cas_vec residual_norms = zeros(ne), residual = zeros(nt), ay = zeros(nt);
      // The subspace coefficients of the picked vectors: back from the Ritz vectors by X^T.
      for (int k = 0; k < ne; ++k) {
        const double* v = ritz.data() + pick[k] * nt;
        std::copy(v, v + nt, r.vectors.begin() + k * nt);
        r.energies[k] = theta[pick[k]];
        std::fill(ay.begin(), ay.end(), 0.0);
        for (int j = 0; j < L; ++j) {
          const double c = vec_dot(X.data() + j * nt, v, nt);
          vec_axpy(ay.data(), Y.data() + j * nt, c, nt);
        }
        for (i64 i = 0; i < nt; ++i) residual[i] = ay[i] - theta[pick[k]] * v[i];
        residual_norms[k] = std::sqrt(vec_dot(residual.data(), residual.data(), nt));
        if (residual_norms[k] <= threshold) continue;
        if (L + fresh >= lmax) {
          full = true;
          continue;
        }
        for (i64 i = 0; i < nt; ++i) {
          const double denominator = diagonal[i] - theta[pick[k]];
          residual[i] /= std::fabs(denominator) > 1e-4 ? denominator : 1e-4;
        }
        symmetrize(residual.data());
        for (int pass = 0; pass < 2; ++pass)
          for (int j = 0; j < L + fresh; ++j)
            vec_axpy(residual.data(), X.data() + j * nt,
                     -vec_dot(X.data() + j * nt, residual.data(), nt), nt);
        const double norm = std::sqrt(vec_dot(residual.data(), residual.data(), nt));
        if (norm <= threshold) continue;
        vec_scale(residual.data(), 1.0 / norm, nt);
        X.insert(X.end(), residual.begin(), residual.end());
        ++fresh;
      }
      std::printf(" L=%3d E=", L);
      for (int k = 0; k < ne; ++k) std::printf(" %12.8lf", r.energies[k]);
      std::printf(" g=");
      for (int k = 0; k < ne; ++k) std::printf(" %5.1e", residual_norms[k]);
      std::printf("\n");
      if (fresh == 0 && full) std::printf(" Davidson CI not converged in %d vectors\n", L);
      if (fresh == 0) {
        cas_vec picked(static_cast<std::size_t>(ne));
        for (int k = 0; k < ne; ++k) picked[k] = s2[pick[k]];
        print_spin(picked, ne);
      }
      std::fflush(stdout);
    }
    mp_bcast(&fresh, 1);
    if (fresh == 0) break;
  }
  if (master)
    for (double& e : r.energies) e += e_core;
  state_densities(r, weights, s);
  return r;
}

cas_vec cas_ci_response(const cas_vec& h1, const cas_vec& g1, const cas_ci_states& full,
                        std::span<const double> weights, const cas_ci_space& s) {
  const i64 nt = casci_space(s.na, s.nb, s.no).nt;
  const i64 np = packed_size(s.no), npp = packed_size(np);
  const int ne = s.states;
  const bool master = mp_master();
  // T = H1 V_s (sigma vectors, no matrix), Y(J, s) = V_J^T T_s / (E_s - E_J), X_s = 2 V Y_s.
  // The products by rows: the same bits on every process count, so the orbital steps of the
  // Hessian's subspace follow the same path on every count.
  cas_vec t = master ? zeros(nt * ne) : cas_vec{};
  for (int k = 0; k < ne; ++k)
    casci_sigma_by_rows(master ? t.data() + k * nt : nullptr,
                        master ? full.vectors.data() + k * nt : nullptr, h1.data(), g1.data(), s.na,
                        s.nb, s.no);
  cas_vec x;
  if (master) {
    cas_vec y = zeros(nt * ne);
    mat_mult_serial(full.vectors.data(), t.data(), y.data(), static_cast<int>(nt),
                    static_cast<int>(nt), ne, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
    for (int k = 0; k < ne; ++k)
      for (i64 J = 0; J < nt; ++J) {
        const double gap = full.energies[k] - full.energies[J];
        double& v = y[k * nt + J];
        v = (J == k || std::fabs(gap) < 1e-6) ? 0.0 : v / gap;
      }
    x = zeros(nt * ne);
    mat_mult_serial(full.vectors.data(), y.data(), x.data(), static_cast<int>(nt),
                    static_cast<int>(nt), ne, mode_dense, mode_dense, mode_dense, 2.0, 0.0);
  }
  cas_vec out = zeros(np + npp), d1 = zeros(np), d2 = zeros(npp);
  for (int k = 0; k < ne; ++k) {
    casci_densities(master ? x.data() + k * nt : nullptr,
                    master ? full.vectors.data() + k * nt : nullptr, d1.data(), d2.data(), s.na,
                    s.nb, s.no);
    if (!master) continue;
    vec_axpy(out.data(), d1.data(), weights[k], np);
    vec_axpy(out.data() + np, d2.data(), weights[k], npp);
  }
  return out;
}

} // namespace molvane
