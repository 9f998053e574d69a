#include "correlation/mcscf/cas_ci.h"

#include "correlation/detci/casci_kernels.h"
#include "correlation/detci/casci_space.h"
#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"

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

// cas_ci_lowest's residual threshold: far below what the orbital gradient and the energies
// print.
constexpr double lowest_threshold = 1e-9;
// cas_ci_response_iterative: residuals relative to the right-hand side, and the subspace
// limit per state.
constexpr double response_threshold = 1e-9;
constexpr i64 response_vectors = 64;

// The correction of a residual (node's rows) divided element by element by H_II - shift, the
// divisor kept at least 1e-4 in magnitude.
void precondition(double* res, const cas_vec& diagonal, double shift, i64 size) {
  for (i64 i = 0; i < size; ++i) {
    const double denominator = diagonal[i] - shift;
    res[i] /= std::fabs(denominator) > 1e-4 ? denominator : 1e-4;
  }
}

// Node 0: the first component of the largest magnitude of each of the k vectors made positive.
void positive_signs(double* vectors, i64 nt, int k) {
  for (int s = 0; s < k; ++s) {
    double* v = vectors + s * nt;
    i64 at = 0;
    for (i64 i = 1; i < nt; ++i)
      if (std::fabs(v[i]) > std::fabs(v[at])) at = i;
    if (v[at] < 0)
      for (i64 i = 0; i < nt; ++i) v[i] = -v[i];
  }
}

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

namespace {

// Dot products of vectors dealt by rows (casci_own_rows), node 0's sums of the row sums in the
// order of the beta strings: each node files its rows' sums in the slots of their strings, so
// the sums are the same on every process count. On one host the slots lie in the host area and
// the nodes that need the sums add them there; across hosts the other nodes' slots hold exact
// zeros and are summed onto node 0 by a message. With `everywhere` every node receives them.
struct row_dots {
  const casci_dimensions& d;
  std::vector<std::pair<const double*, const double*>> pairs;
  cas_vec sums(bool everywhere) const {
    const int nodes = mp_nodes(), node = mp_node();
    const i64 n = static_cast<i64>(pairs.size()), own = casci_own_rows(d, node);
    double* area = nodes > 1 ? mp_host_area(n * d.cb) : nullptr;
    cas_vec slots = area ? cas_vec{} : zeros(n * d.cb), out = zeros(n);
    double* slot = area ? area : slots.data();
    for (i64 k = 0; k < n; ++k)
      for (i64 j = 0; j < own; ++j) {
        const double* x = pairs[k].first + j * d.ca;
        const double* y = pairs[k].second + j * d.ca;
        // Four running sums (the loop is bound by the additions' latency), then the rest.
        double part[4] = {0, 0, 0, 0};
        i64 a = 0;
        for (; a + 4 <= d.ca; a += 4)
          for (int l = 0; l < 4; ++l) part[l] += x[a + l] * y[a + l];
        double sum = (part[0] + part[1]) + (part[2] + part[3]);
        for (; a < d.ca; ++a) sum += x[a] * y[a];
        slot[k * d.cb + node + j * nodes] = sum;
      }
    if (area)
      mp_host_area_fence();
    else
      mp_sum(slots.data(), n * d.cb);
    if (mp_master() || (area && everywhere))
      for (i64 k = 0; k < n; ++k)
        for (i64 b = 0; b < d.cb; ++b) out[k] += slot[k * d.cb + b];
    if (everywhere && !area) mp_bcast(out.data(), n);
    return out;
  }
};

// The node's rows of res orthogonalised twice against the first `count` vectors of X (vector j
// at j size; classical Gram-Schmidt, one reduction per pass); returns the norm of what is left
// (the same on every node).
double orthogonalize(double* res, const cas_vec& X, int count, i64 size,
                     const casci_dimensions& dims) {
  for (int pass = 0; pass < 2; ++pass) {
    row_dots dots{dims, {}};
    for (int j = 0; j < count; ++j) dots.pairs.emplace_back(X.data() + j * size, res);
    const cas_vec overlap = dots.sums(true);
    for (int j = 0; j < count; ++j) {
      const double* xj = X.data() + j * size;
      for (i64 i = 0; i < size; ++i) res[i] -= overlap[j] * xj[i];
    }
  }
  return std::sqrt(row_dots{dims, {{res, res}}}.sums(true)[0]);
}

// Collective: the averaged response densities sum_s w_s casci_densities(X_s, V_s), dw1 (Np)
// then pw1 (Npp), of node 0's response vectors X_s and target vectors V_s (s NT each).
cas_vec response_densities(const double* x, const double* vectors, std::span<const double> weights,
                           const cas_ci_space& s) {
  const i64 nt = casci_space(s.na, s.nb, s.no).nt;
  const i64 np = packed_size(s.no), npp = packed_size(np);
  const bool master = mp_master();
  cas_vec out = zeros(np + npp), d1 = zeros(np), d2 = zeros(npp);
  for (int k = 0; k < s.states; ++k) {
    casci_densities(master ? x + k * nt : nullptr, master ? vectors + k * nt : nullptr, d1.data(),
                    d2.data(), s.na, s.nb, s.no);
    if (!master) continue;
    vec_axpy(out.data(), d1.data(), weights[k], np);
    vec_axpy(out.data() + np, d2.data(), weights[k], npp);
  }
  return out;
}

} // namespace

cas_ci_states cas_ci_davidson(const cas_vec& h, const cas_vec& g, double e_core,
                              std::span<const double> weights, const cas_ci_space& s,
                              const cas_ci_states* restart, double threshold, bool progress) {
  const casci_dimensions dims = casci_space(s.na, s.nb, s.no);
  const i64 nt = dims.nt;
  const int ne = s.states;
  if (nt <= 2 * ne) return cas_ci_full(h, g, e_core, weights, s, false);
  const bool master = mp_master();
  const i64 lmax = std::min<i64>(64 * i64{ne}, nt);
  const double spin = target_spin(s);
  // Every vector of the iteration is dealt by rows of beta strings (casci_own_rows): node k
  // holds `size` coefficients of each, and only scalars of the subspace go to node 0.
  const i64 ca = dims.ca, size = casci_own_rows(dims, mp_node()) * ca;
  const auto rows = [&](cas_vec& v, i64 j) { return v.data() + j * size; };
  cas_vec diagonal = zeros(std::max<i64>(size, 1));
  casci_diagonal_rows(diagonal.data(), h.data(), g.data(), s.na, s.nb, s.no);
  // The tables of the products, kept for the whole iteration.
  const casci_sigma_operator sigma_op(h.data(), g.data(), s.na, s.nb, s.no);

  // With Na = Nb the states of even S (singlets first) are those whose coefficients do not change
  // when the alpha and beta strings are exchanged: every trial vector is made so, and the odd-S
  // states (triplets) never enter the subspace. The corrections are made so when their product
  // is formed (casci_sigma_rows), which leaves them orthogonal to the earlier vectors.
  const bool mirrored = s.na == s.nb;
  const auto mirror = [&](i64 i) { return mirrored ? (i % ca) * ca + i / ca : i; };

  // Trial vectors X, products Y = H X and Z = S^2 X, vector j at j size; which of them are to
  // be made symmetric.
  cas_vec X, Y, Z;
  std::vector<char> symmetrize;
  int fresh = 0, restarted = restart != nullptr;
  mp_bcast(&restarted, 1);
  if (restarted) {
    cas_vec start;
    if (master) start.assign(restart->vectors.begin(), restart->vectors.begin() + ne * nt);
    fresh = ne;
    X = zeros(fresh * size);
    for (int j = 0; j < fresh; ++j)
      casci_deal_rows(rows(X, j), master ? start.data() + j * nt : nullptr, dims);
  } else {
    // The smallest diagonal elements (the first on ties), a determinant and its mirror image as
    // one vector: node 0 picks them, every node sets its rows of the unit vectors. Each pick
    // takes at most two of the ordered elements.
    cas_vec whole = master ? zeros(nt) : cas_vec{};
    casci_collect_rows(whole.data(), diagonal.data(), dims);
    std::vector<i64> picks(static_cast<std::size_t>(4 * ne), -1);
    if (master) {
      std::vector<i64> order(static_cast<std::size_t>(nt));
      std::iota(order.begin(), order.end(), i64{0});
      const i64 first = std::min<i64>(nt, 4 * i64{ne});
      std::partial_sort(order.begin(), order.begin() + first, order.end(), [&](i64 a, i64 b) {
        return whole[a] < whole[b] || (whole[a] == whole[b] && a < b);
      });
      std::vector<char> taken(static_cast<std::size_t>(nt), 0);
      for (i64 k = 0; k < first && fresh < 2 * ne; ++k) {
        const i64 i = order[k], j = mirror(i);
        if (taken[i]) continue;
        taken[i] = taken[j] = 1;
        picks[2 * fresh] = i;
        picks[2 * fresh + 1] = j;
        ++fresh;
      }
    }
    mp(picks.data(), 4 * ne, mp_int64, 0, 'b');
    fresh = static_cast<int>(
        std::count_if(picks.begin(), picks.end(), [](i64 i) { return i >= 0; }) / 2);
    X = zeros(fresh * size);
    const int nodes = mp_nodes(), node = mp_node();
    for (int f = 0; f < fresh; ++f) {
      const i64 i = picks[2 * f], j = picks[2 * f + 1];
      for (const i64 k : {i, j})
        if ((k / ca) % nodes == node)
          rows(X, f)[(k / ca) / nodes * ca + k % ca] = i == j ? 1.0 : std::sqrt(0.5);
    }
  }
  symmetrize.assign(static_cast<std::size_t>(fresh), 0);
  // Room for the whole subspace at once: growing them vector by vector copied all of them
  // every pass.
  for (cas_vec* v : {&X, &Y, &Z}) v->reserve(static_cast<std::size_t>(lmax * size));
  int L = 0;
  bool full = false; // a residual above the threshold found the subspace full
  cas_ci_states r;
  // The subspace matrices X^T H X and X^T S^2 X on node 0, lmax x lmax.
  cas_vec a = master ? zeros(lmax * lmax) : cas_vec{}, z = master ? zeros(lmax * lmax) : cas_vec{};
  cas_vec ritz = zeros(ne * std::max<i64>(size, 1)), picked_spin = zeros(ne);
  while (true) {
    Y.resize(static_cast<std::size_t>((L + fresh) * size), 0.0);
    Z.resize(Y.size(), 0.0);
    for (int j = L; j < L + fresh; ++j)
      casci_sigma_rows(rows(Y, j), rows(X, j), sigma_op, rows(Z, j), mirrored && symmetrize[j]);
    // The new rows of the subspace matrices: X_i^T (H X_j) and X_i^T (S^2 X_j), j <= i.
    {
      row_dots dots{dims, {}};
      for (int i = L; i < L + fresh; ++i)
        for (int j = 0; j <= i; ++j) {
          dots.pairs.emplace_back(rows(X, i), rows(Y, j));
          dots.pairs.emplace_back(rows(X, i), rows(Z, j));
        }
      const cas_vec sums = dots.sums(false);
      if (master)
        for (int i = L, k = 0; i < L + fresh; ++i)
          for (int j = 0; j <= i; ++j, k += 2) {
            a[i * lmax + j] = a[j * lmax + i] = sums[k];
            z[i * lmax + j] = z[j * lmax + i] = sums[k + 1];
          }
    }
    L += fresh;
    // Ritz pairs of the subspace, the lowest few checked for their spin by X^T S^2 X; node 0
    // picks NE and sends their subspace vectors (after their eigenvalues) to every node.
    const int checked = std::min(L, 2 * ne + 8);
    cas_vec picked = zeros(ne * (L + 1));
    if (master) {
      cas_vec A = zeros(packed_size(L)), V = zeros(i64{L} * L), theta = zeros(L);
      for (int i = 0; i < L; ++i)
        for (int j = 0; j <= i; ++j) A[packed_slot(i, j)] = a[i * lmax + j];
      eigen_serial(A.data(), V.data(), theta.data(), L);
      cas_vec s2 = zeros(checked);
      for (int k = 0; k < checked; ++k) {
        const double* v = V.data() + i64{k} * L;
        for (int i = 0; i < L; ++i)
          for (int j = 0; j < L; ++j) s2[k] += v[i] * z[i * lmax + j] * v[j];
      }
      // The lowest NE Ritz vectors of the target spin (the nearest in spin fill up).
      std::vector<int> pick;
      for (int k = 0; k < checked && static_cast<int>(pick.size()) < ne; ++k)
        if (std::fabs(s2[k] - spin) < 0.1) pick.push_back(k);
      for (int k = 0; k < checked && static_cast<int>(pick.size()) < ne; ++k)
        if (std::find(pick.begin(), pick.end(), k) == pick.end()) pick.push_back(k);
      std::sort(pick.begin(), pick.end());
      for (int k = 0; k < ne; ++k) {
        picked[k] = theta[pick[k]];
        picked_spin[k] = s2[pick[k]];
        std::copy(V.begin() + i64{pick[k]} * L, V.begin() + i64{pick[k] + 1} * L,
                  picked.begin() + ne + i64{k} * L);
      }
    }
    mp_bcast(picked.data(), ne * (L + 1));
    // The node's rows of the Ritz vectors and of their residuals H x - theta x.
    cas_vec residual = zeros(ne * std::max<i64>(size, 1));
    for (int k = 0; k < ne; ++k) {
      const double* v = picked.data() + ne + i64{k} * L;
      double* x = rows(ritz, k);
      double* res = rows(residual, k);
      std::fill(x, x + size, 0.0);
      for (int j = 0; j < L; ++j) {
        const double* xj = rows(X, j);
        const double* yj = rows(Y, j);
        for (i64 i = 0; i < size; ++i) {
          x[i] += v[j] * xj[i];
          res[i] += v[j] * yj[i];
        }
      }
      for (i64 i = 0; i < size; ++i) res[i] -= picked[k] * x[i];
    }
    cas_vec residual_norms;
    {
      row_dots dots{dims, {}};
      for (int k = 0; k < ne; ++k) dots.pairs.emplace_back(rows(residual, k), rows(residual, k));
      residual_norms = dots.sums(true);
      for (double& x : residual_norms) x = std::sqrt(x);
    }
    // New vectors: the preconditioned residuals, orthogonalised twice against the subspace
    // (the same decisions on every node).
    fresh = 0;
    for (int k = 0; k < ne; ++k) {
      if (residual_norms[k] <= threshold) continue;
      if (L + fresh >= lmax) {
        full = true;
        continue;
      }
      double* res = rows(residual, k);
      precondition(res, diagonal, picked[k], size);
      const double norm = orthogonalize(res, X, L + fresh, size, dims);
      if (norm <= threshold) continue;
      X.resize(static_cast<std::size_t>((L + fresh + 1) * size));
      double* x = rows(X, L + fresh);
      for (i64 i = 0; i < size; ++i) x[i] = res[i] / norm;
      symmetrize.push_back(1);
      ++fresh;
    }
    if (master) {
      if (progress) {
        std::printf(" L=%3d E=", L);
        for (int k = 0; k < ne; ++k) std::printf(" %12.8lf", picked[k]);
        std::printf(" g=");
        for (int k = 0; k < ne; ++k) std::printf(" %5.1e", residual_norms[k]);
        std::printf("\n");
      }
      if (fresh == 0 && full && progress)
        std::printf(" Davidson CI not converged in %d vectors\n", L);
      if (fresh == 0 && progress) print_spin(picked_spin, ne);
      std::fflush(stdout);
    }
    if (fresh == 0) {
      if (master) r.vectors = zeros(ne * nt), r.energies = zeros(ne);
      for (int k = 0; k < ne; ++k)
        casci_collect_rows(master ? r.vectors.data() + k * nt : nullptr, rows(ritz, k), dims);
      if (master)
        for (int k = 0; k < ne; ++k) r.energies[k] = picked[k] + e_core;
      r.converged = !full;
      break;
    }
  }
  state_densities(r, weights, s);
  return r;
}

double cas_ci_full_bytes(i64 nt, int states) {
  const double n = static_cast<double>(nt), ne = states;
  if (nt < cas_ci_every_root_below) return 8.0 * (n * (n + 1) / 2 + n * n);
  // Trial vectors, products and S^2 products of the Davidson solver; vectors and products of
  // the response; the states and their response vectors on node 0.
  const double davidson = std::min(64.0 * ne, n), response = std::min(n, 65.0 * ne);
  return 8.0 * n * (3 * davidson + 2 * response + 4 * ne);
}

cas_ci_states cas_ci_lowest(const cas_vec& h, const cas_vec& g, double e_core,
                            std::span<const double> weights, const cas_ci_space& s,
                            const cas_ci_states* restart, bool print) {
  const i64 nt = casci_space(s.na, s.nb, s.no).nt;
  cas_ci_states r = cas_ci_davidson(h, g, e_core, weights, s, restart, lowest_threshold, false);
  for (int again = 0; again < 4 && !r.converged; ++again) {
    const cas_ci_states previous = std::move(r);
    r = cas_ci_davidson(h, g, e_core, weights, s, &previous, lowest_threshold, false);
  }
  if (!r.converged && mp_master()) {
    std::printf(" Davidson CI not converged to %.0e in five runs\n", lowest_threshold);
    std::fflush(stdout);
  }
  if (mp_master()) positive_signs(r.vectors.data(), nt, s.states);
  if (!print) return r;
  cas_vec s2 = zeros(s.states);
  casci_spin_squared(s2.data(), mp_master() ? r.vectors.data() : nullptr, s.na, s.nb, s.no,
                     s.states);
  if (mp_master()) {
    casci_print_vector(r.vectors.data(), r.energies.data(), s.na, s.nb, s.no, s.states,
                       nt <= 32 ? 0.0 : 0.01);
    print_spin(s2, s.states);
    std::fflush(stdout);
  }
  return r;
}

cas_vec cas_ci_response(const cas_vec& h1, const cas_vec& g1, const cas_ci_states& full,
                        std::span<const double> weights, const cas_ci_space& s) {
  const i64 nt = casci_space(s.na, s.nb, s.no).nt;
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
  return response_densities(x.data(), full.vectors.data(), weights, s);
}

cas_vec cas_ci_response_iterative(const cas_vec& h, const cas_vec& g, const cas_vec& h1,
                                  const cas_vec& g1, const cas_ci_states& states,
                                  std::span<const double> weights, const cas_ci_space& s) {
  const casci_dimensions dims = casci_space(s.na, s.nb, s.no);
  const i64 nt = dims.nt, size = casci_own_rows(dims, mp_node()) * dims.ca;
  const int ne = s.states;
  const bool master = mp_master(), mirrored = s.na == s.nb;
  const i64 lmax = std::min<i64>(nt, (response_vectors + 1) * ne);
  const auto rows = [&](cas_vec& v, i64 j) { return v.data() + j * size; };
  // The subspace X starts with the target states V_s; B holds the right-hand sides H1 V_s.
  cas_vec X = zeros(ne * size), Y, B = zeros(ne * size);
  for (cas_vec* v : {&X, &Y}) v->reserve(static_cast<std::size_t>(lmax * size));
  for (int k = 0; k < ne; ++k)
    casci_deal_rows(rows(X, k), master ? states.vectors.data() + k * nt : nullptr, dims);
  {
    const casci_sigma_operator first_order(h1.data(), g1.data(), s.na, s.nb, s.no);
    for (int k = 0; k < ne; ++k) casci_sigma_rows(rows(B, k), rows(X, k), first_order);
  }
  cas_vec rhs;
  {
    row_dots dots{dims, {}};
    for (int k = 0; k < ne; ++k) dots.pairs.emplace_back(rows(B, k), rows(B, k));
    rhs = dots.sums(true);
    for (double& x : rhs) x = 2 * std::sqrt(x);
  }
  cas_vec diagonal = zeros(std::max<i64>(size, 1));
  casci_diagonal_rows(diagonal.data(), h.data(), g.data(), s.na, s.nb, s.no);
  const casci_sigma_operator op(h.data(), g.data(), s.na, s.nb, s.no);
  // Node 0: X^T H X (lmax x lmax) and X^T B (vector j's projections at j ne).
  cas_vec a = master ? zeros(lmax * lmax) : cas_vec{}, xb = master ? zeros(lmax * ne) : cas_vec{};
  cas_vec x = zeros(ne * std::max<i64>(size, 1));
  int L = 0, fresh = ne;
  while (true) {
    Y.resize(static_cast<std::size_t>((L + fresh) * size), 0.0);
    // The new vectors' products; the corrections made symmetric under the exchange of the
    // alpha and beta strings like the states (Na = Nb).
    for (int j = L; j < L + fresh; ++j)
      casci_sigma_rows(rows(Y, j), rows(X, j), op, nullptr, mirrored && j >= ne);
    {
      row_dots dots{dims, {}};
      for (int i = L; i < L + fresh; ++i) {
        for (int j = 0; j <= i; ++j) dots.pairs.emplace_back(rows(X, i), rows(Y, j));
        for (int k = 0; k < ne; ++k) dots.pairs.emplace_back(rows(X, i), rows(B, k));
      }
      const cas_vec sums = dots.sums(false);
      if (master)
        for (int i = L, at = 0; i < L + fresh; ++i) {
          for (int j = 0; j <= i; ++j, ++at) a[i * lmax + j] = a[j * lmax + i] = sums[at];
          for (int k = 0; k < ne; ++k, ++at) xb[i64{i} * ne + k] = sums[at];
        }
    }
    L += fresh;
    // In the Ritz pairs (theta_J, u_J) of the subspace, X_s = 2 sum_J u_J (u_J^T X^T B_s) /
    // (E_s - theta_J) over the pairs at least 1e-6 from E_s = V_s^T H V_s, as in
    // cas_ci_response. The rest of the residual 2 B_s - (E_s - H) X_s in the subspace lies
    // along the pairs left out and is taken off: x_s = X c_s, r_s = 2 B_s - E_s x_s + Y c_s -
    // X d_s. Node 0 sends c_s, d_s (L each) and E_s.
    const i64 per = 2 * i64{L} + 1;
    cas_vec coefficients = zeros(ne * per);
    if (master) {
      cas_vec A = zeros(packed_size(L)), V = zeros(i64{L} * L), theta = zeros(L);
      for (int i = 0; i < L; ++i)
        for (int j = 0; j <= i; ++j) A[packed_slot(i, j)] = a[i * lmax + j];
      eigen_serial(A.data(), V.data(), theta.data(), L);
      for (int k = 0; k < ne; ++k) {
        const double e = a[k * lmax + k];
        double* c = coefficients.data() + k * per;
        double* dropped = c + L;
        for (int J = 0; J < L; ++J) {
          const double* u = V.data() + i64{J} * L;
          double projection = 0;
          for (int i = 0; i < L; ++i) projection += 2 * u[i] * xb[i64{i} * ne + k];
          const double gap = e - theta[J];
          const bool kept = std::fabs(gap) >= 1e-6;
          for (int i = 0; i < L; ++i)
            (kept ? c : dropped)[i] += u[i] * projection / (kept ? gap : 1);
        }
        c[2 * L] = e;
      }
    }
    mp_bcast(coefficients.data(), ne * per);
    cas_vec residual = zeros(ne * std::max<i64>(size, 1));
    for (int k = 0; k < ne; ++k) {
      const double* c = coefficients.data() + k * per;
      const double e = c[2 * L];
      double* xs = rows(x, k);
      double* res = rows(residual, k);
      std::fill(xs, xs + size, 0.0);
      const double* b = rows(B, k);
      for (i64 i = 0; i < size; ++i) res[i] = 2 * b[i];
      for (int j = 0; j < L; ++j) {
        const double* xj = rows(X, j);
        const double* yj = rows(Y, j);
        for (i64 i = 0; i < size; ++i) {
          xs[i] += c[j] * xj[i];
          res[i] += c[j] * yj[i] - c[L + j] * xj[i];
        }
      }
      for (i64 i = 0; i < size; ++i) res[i] -= e * xs[i];
    }
    cas_vec norms;
    {
      row_dots dots{dims, {}};
      for (int k = 0; k < ne; ++k) dots.pairs.emplace_back(rows(residual, k), rows(residual, k));
      norms = dots.sums(true);
    }
    // New vectors: the preconditioned residuals of the states not yet converged.
    fresh = 0;
    for (int k = 0; k < ne; ++k) {
      if (std::sqrt(norms[k]) <= response_threshold * rhs[k] || L + fresh >= lmax) continue;
      double* res = rows(residual, k);
      precondition(res, diagonal, coefficients[k * per + 2 * L], size);
      const double before = std::sqrt(row_dots{dims, {{res, res}}}.sums(true)[0]);
      const double norm = orthogonalize(res, X, L + fresh, size, dims);
      if (norm <= 1e-8 * before) continue;
      X.resize(static_cast<std::size_t>((L + fresh + 1) * size));
      double* xn = rows(X, L + fresh);
      for (i64 i = 0; i < size; ++i) xn[i] = res[i] / norm;
      ++fresh;
    }
    if (fresh == 0) break;
  }
  cas_vec whole = master ? zeros(ne * nt) : cas_vec{};
  for (int k = 0; k < ne; ++k)
    casci_collect_rows(master ? whole.data() + k * nt : nullptr, rows(x, k), dims);
  return response_densities(whole.data(), states.vectors.data(), weights, s);
}

} // namespace molvane
