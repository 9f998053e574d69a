#include "properties/resp_solvers.h"

#include "linalg/eigen.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/orbital_gaps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double taken_gap = 100000000.0;

// A set of vectors of one length in a record: vector k at byte 8 k c.
struct vector_set {
  std::string_view name;
  i64 c;
  void read(i64 k, double* v) const { dic_read(name, 8 * k * c, v, 8 * c); }
  void write(i64 k, const double* v) const { dic_write(name, 8 * k * c, v, 8 * c); }
};

// v -= (u . v) u for each unit vector u of the `count` vectors at `u` (in memory).
void orthogonalize_against(double* v, const double* u, int count, i64 c) {
  for (int k = 0; k < count; ++k) vec_axpy(v, u + k * c, -vec_dot(u + k * c, v, c), c);
}

// Orthogonalises each of the `count` vectors at `v` once against the first
// `n` vectors of `trial`, read one at a time into `work`.
void orthogonalize_against_set(double* v, int count, const vector_set& trial, i64 n, double* work) {
  const i64 c = trial.c;
  for (i64 k = 0; k < n; ++k) {
    trial.read(k, work);
    for (int j = 0; j < count; ++j) vec_axpy(v + j * c, work, -vec_dot(work, v + j * c, c), c);
  }
}

// Takes the candidates in order (those with skip[j] set are passed over),
// orthogonalises each against the ones already accepted and accepts it,
// scaled to unit length, when its norm then exceeds thr. The accepted vectors
// are moved to the front of `v`; returns their number.
int accept_directions(double* v, int count, const bool* skip, double thr, i64 c) {
  int accepted = 0;
  for (int j = 0; j < count; ++j) {
    if (skip != nullptr && skip[j]) continue;
    double* x = v + j * c;
    orthogonalize_against(x, v, accepted, c);
    const double norm = std::sqrt(vec_dot(x, x, c));
    if (!(norm > thr)) continue;
    double* target = v + accepted * c;
    if (target != x) vec_copy(target, x, c);
    vec_scale(target, 1.0 / norm, c);
    ++accepted;
  }
  return accepted;
}

void share_counts(int& m_old, int& m_new) {
  int counts[2] = {m_old, m_new};
  mp_bcast(counts, 2);
  m_old = counts[0];
  m_new = counts[1];
}

// The eigenvalues and vectors of the packed n x n `g` (left intact):
// vector k at k n, ascending eigenvalues.
void subspace_eigenpairs(const double* g, double* vectors, double* values, int n) {
  mem_array<double> work(packed_size(n));
  vec_copy(work.data(), g, packed_size(n));
  eigen_serial(work.data(), vectors, values, n);
}

// Adds the rows of the new vectors m_old .. n-1 to the packed G: G[j][k] =
// b_k . p_j for k <= j. The products of the block [j0, j1) are read into
// `p`, the trial vectors one at a time into `work`.
void extend_subspace_matrix(double* g, const vector_set& trial, const vector_set& product, int j0,
                            int j1, double* p, double* work) {
  const i64 c = trial.c;
  for (int j = j0; j < j1; ++j) product.read(j, p + (j - j0) * c);
  for (int k = 0; k < j1; ++k) {
    trial.read(k, work);
    for (int j = std::max(j0, k); j < j1; ++j)
      g[packed_size(j) + k] = vec_dot(work, p + (j - j0) * c, c);
  }
}

} // namespace

void resp_initial_vectors(std::string_view trial, std::string_view diagonal, std::string_view ea,
                          std::string_view eb, int first, int noa, int nob, int nva, int nvb,
                          bool restricted, int count, bool print) {
  if (!mp_master()) return;
  const i64 ca = i64{noa} * nva, c = ca + (restricted ? 0 : i64{nob} * nvb);
  if (count < 0 || count > c)
    mp_fatal("\n %d initial trial vectors requested from %lld orbital pairs\n", count,
             static_cast<long long>(c));
  const int na_total = first + noa + nva, nb_total = first + nob + nvb;
  mem_array<double> gaps(c + na_total + (restricted ? 0 : nb_total));
  double* e = gaps.data() + c;
  dic_read(ea, 0, e, 8 * i64{na_total});
  gap_mult(gaps.data(), nullptr, e + first, e + first + noa, noa, nva);
  if (!restricted) {
    double* e_beta = e + na_total;
    dic_read(eb, 0, e_beta, 8 * i64{nb_total});
    gap_mult(gaps.data() + ca, nullptr, e_beta + first, e_beta + first + nob, nob, nvb);
  }
  dic_write(diagonal, 0, gaps.data(), 8 * c);

  if (print) std::printf(" initial vectors:\n");
  const vector_set set{trial, c};
  mem_array<double> unit(c);
  vec_fill(unit.data(), 0.0, c);
  for (int j = 0; j < count; ++j) {
    const i64 at = vec_argmin(gaps.data(), c);
    if (print) {
      const bool beta = at >= ca;
      const i64 p = beta ? at - ca : at;
      const int nv = beta ? nvb : nva, no = beta ? nob : noa;
      const int i = static_cast<int>(p / nv), a = static_cast<int>(p % nv);
      if (restricted)
        std::printf(" %3d  -> %4d   e = %10.7lf\n", first + i + 1, first + no + a + 1, gaps[at]);
      else {
        const char s = beta ? 'b' : 'a';
        std::printf(" %3d%c -> %4d%c  e = %10.7lf\n", first + i + 1, s, first + no + a + 1, s,
                    gaps[at]);
      }
    }
    gaps[at] = taken_gap;
    unit[at] = 1.0;
    set.write(j, unit.data());
    unit[at] = 0.0;
  }
  if (print) std::fflush(stdout);
}

void resp_subspace_linear(std::string_view solution, std::string_view rhs, std::string_view trial,
                          std::string_view product, std::string_view preconditioner,
                          std::string_view subspace, std::string_view projection,
                          std::span<double> x_norms, std::span<double> r_norms, double threshold,
                          const double* radius, int& m_old, int& m_new, int m, std::int64_t c) {
  if (mp_master()) {
    const vector_set b{trial, c}, p{product, c}, x_set{solution, c}, rhs_set{rhs, c};
    if (m_old + m_new == 0) {
      mem_array<double> v(c * (m + 1));
      double* d = v.data() + c * m;
      dic_read(preconditioner, 0, d, 8 * c);
      for (int i = 0; i < m; ++i) {
        rhs_set.read(i, v.data() + i * c);
        vec_mul(v.data() + i * c, v.data() + i * c, d, c);
      }
      const int accepted = accept_directions(v.data(), m, nullptr, threshold, c);
      for (int j = 0; j < accepted; ++j) b.write(j, v.data() + j * c);
      m_new = accepted;
    } else {
      const int old = m_old, n = m_old + m_new;
      mem_array<double> g(packed_size(n) + 3 * i64{n} * m + i64{n} * n + n + m);
      double* r = g.data() + packed_size(n); // n x m, leading dimension n
      double* t = r + i64{n} * m;            // V^T R, then the steps s
      double* z = t + i64{n} * m;            // V s
      double* vecs = z + i64{n} * m;
      double* lambda = vecs + i64{n} * n;
      double* mu = lambda + n;
      if (old > 0) dic_read(subspace, 0, g.data(), 8 * packed_size(old));
      if (old > 0) dic_read(projection, 0, t, 8 * i64{old} * m);
      for (int i = 0; i < m; ++i) vec_copy(r + i64{i} * n, t + i64{i} * old, old);
      {
        mem_array<double> v(c * (std::max(m, m_new) + 1));
        double* work = v.data() + c * std::max(m, m_new);
        extend_subspace_matrix(g.data(), b, p, old, n, v.data(), work);
        for (int i = 0; i < m; ++i) rhs_set.read(i, v.data() + i * c);
        for (int k = old; k < n; ++k) {
          b.read(k, work);
          for (int i = 0; i < m; ++i) r[i64{i} * n + k] = vec_dot(work, v.data() + i * c, c);
        }
      }
      dic_write(subspace, 0, g.data(), 8 * packed_size(n));
      dic_write(projection, 0, r, 8 * i64{n} * m);

      subspace_eigenpairs(g.data(), vecs, lambda, n);
      double largest = 0.0;
      for (int k = 0; k < n; ++k) largest = std::max(largest, std::abs(lambda[k]));
      for (int i = 0; i < m; ++i) {
        double* ti = t + i64{i} * n;
        for (int k = 0; k < n; ++k) ti[k] = vec_dot(vecs + i64{k} * n, r + i64{i} * n, n);
        mu[i] = 0.0;
        if (radius != nullptr) {
          mem_array<double> s(n);
          level_shift_step(s.data(), ti, lambda, &mu[i], nullptr, *radius, n);
          vec_copy(ti, s.data(), n);
        } else {
          for (int k = 0; k < n; ++k)
            ti[k] = std::abs(lambda[k]) > 1e-12 * largest ? -ti[k] / lambda[k] : 0.0;
        }
        double* zi = z + i64{i} * n;
        vec_fill(zi, 0.0, n);
        for (int k = 0; k < n; ++k) vec_axpy(zi, vecs + i64{k} * n, ti[k], n);
      }

      mem_array<double> v(c * (m + 1));
      double* work = v.data() + c * m;
      vec_fill(v.data(), 0.0, c * m);
      for (int k = 0; k < n; ++k) {
        b.read(k, work);
        for (int i = 0; i < m; ++i) vec_axpy(v.data() + i * c, work, z[i64{i} * n + k], c);
      }
      for (int i = 0; i < m; ++i) {
        double* xi = v.data() + i * c;
        x_norms[i] = std::sqrt(vec_dot(xi, xi, c));
        x_set.write(i, xi);
        vec_scale(xi, mu[i], c);
        rhs_set.read(i, work);
        vec_axpy(xi, work, 1.0, c);
      }
      for (int k = 0; k < n; ++k) {
        p.read(k, work);
        for (int i = 0; i < m; ++i) vec_axpy(v.data() + i * c, work, z[i64{i} * n + k], c);
      }
      dic_read(preconditioner, 0, work, 8 * c);
      mem_array<bool> converged(m);
      for (int i = 0; i < m; ++i) {
        double* ri = v.data() + i * c;
        r_norms[i] = std::sqrt(vec_dot(ri, ri, c));
        converged[i] = !(r_norms[i] > threshold);
        vec_mul(ri, ri, work, c);
      }
      orthogonalize_against_set(v.data(), m, b, n, work);
      const int accepted = accept_directions(v.data(), m, converged.data(), threshold, c);
      for (int j = 0; j < accepted; ++j) b.write(n + j, v.data() + j * c);
      m_old = n;
      m_new = accepted;
    }
  }
  share_counts(m_old, m_new);
}

void resp_subspace_eigen(std::string_view solution, std::string_view trial,
                         std::string_view product, std::string_view preconditioner,
                         std::string_view subspace, std::span<double> eigenvalues,
                         std::span<double> r_norms, double threshold, int& m_old, int& m_new,
                         std::int64_t c, int nroots, int block, int mode) {
  if (mp_master()) {
    const int old = m_old, n = m_old + m_new;
    if (n < nroots)
      mp_fatal("\n %d roots requested from a subspace of %d trial vectors\n", nroots, n);
    block = std::max(block, 1);
    const vector_set b{trial, c}, p{product, c}, x_set{solution, c};
    mem_array<double> g(packed_size(n) + i64{n} * n + n);
    double* vecs = g.data() + packed_size(n);
    double* lambda = vecs + i64{n} * n;
    if (old > 0) dic_read(subspace, 0, g.data(), 8 * packed_size(old));
    mem_array<double> v(c * (block + 2));
    double* work = v.data() + c * block;
    double* d = work + c;
    for (int j0 = old; j0 < n; j0 += block)
      extend_subspace_matrix(g.data(), b, p, j0, std::min(n, j0 + block), v.data(), work);
    dic_write(subspace, 0, g.data(), 8 * packed_size(n));
    subspace_eigenpairs(g.data(), vecs, lambda, n);
    vec_copy(eigenvalues.data(), lambda, nroots);

    dic_read(preconditioner, 0, d, 8 * c);
    if (mode == 2) vec_mul(d, d, d, c);
    i64 present = n;
    for (int j0 = 0; j0 < nroots; j0 += block) {
      const int count = std::min(nroots - j0, block);
      double* x = v.data();
      vec_fill(x, 0.0, c * count);
      for (int k = 0; k < n; ++k) {
        b.read(k, work);
        for (int j = 0; j < count; ++j) vec_axpy(x + j * c, work, vecs[i64{j0 + j} * n + k], c);
      }
      for (int j = 0; j < count; ++j) {
        x_set.write(j0 + j, x + j * c);
        vec_scale(x + j * c, -lambda[j0 + j], c);
      }
      for (int k = 0; k < n; ++k) {
        p.read(k, work);
        for (int j = 0; j < count; ++j) vec_axpy(x + j * c, work, vecs[i64{j0 + j} * n + k], c);
      }
      mem_array<bool> converged(count);
      for (int j = 0; j < count; ++j) {
        double* rj = x + j * c;
        r_norms[j0 + j] = std::sqrt(vec_dot(rj, rj, c));
        converged[j] = !(r_norms[j0 + j] > threshold);
        for (i64 q = 0; q < c; ++q) rj[q] /= d[q];
      }
      orthogonalize_against_set(x, count, b, present, work);
      const int accepted = accept_directions(x, count, converged.data(), threshold, c);
      for (int j = 0; j < accepted; ++j) b.write(present + j, x + j * c);
      present += accepted;
    }
    m_old = n;
    m_new = static_cast<int>(present - n);
  }
  share_counts(m_old, m_new);
}

} // namespace molvane
