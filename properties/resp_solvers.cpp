#include "properties/resp_solvers.h"

#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/dic_view.h"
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
  void read_rows(i64 k, i64 q0, i64 len, double* v) const {
    dic_read(name, 8 * (k * c + q0), v, 8 * len);
  }
  void write_rows(i64 k, i64 q0, i64 len, const double* v) const {
    dic_write(name, 8 * (k * c + q0), v, 8 * len);
  }
  // Starts reading the rows of chunk q0 .. q0+len-1 of vectors k0 .. k1-1
  // (nothing past the end).
  void prefetch_rows(i64 k0, i64 k1, i64 q0, i64 len) const {
    len = std::min(len, c - q0);
    if (len > 0)
      for (i64 k = k0; k < k1; ++k) dic_prefetch(name, 8 * (k * c + q0), 8 * len);
  }
  // Before the chunk at q0 of a pass in chunks of `rows` is read: at the
  // start of every group of `read_ahead_chunks` chunks, starts reading the
  // next group (and, at q0 = 0, this one), so that the disk delivers the
  // next rows while these are worked on, in requests of a group's rows. A
  // pass of one chunk has nothing ahead to overlap with its work: it is read
  // at once, without a request per vector (for short vectors those requests
  // cost more than the pass).
  void read_ahead(i64 k0, i64 k1, i64 q0, i64 rows) const {
    if (rows >= c) return;
    const i64 group = rows * read_ahead_chunks;
    if (q0 % group != 0) return;
    if (q0 == 0) prefetch_rows(k0, k1, 0, group);
    prefetch_rows(k0, k1, q0 + group, group);
  }
  static constexpr i64 read_ahead_chunks = 8;
};

// Rows per chunk when `columns` vectors are held a chunk at a time: about
// 8 MB in all (smaller chunks pay for more reads, larger ones leave the
// cache), at least 256 rows, at most c.
i64 chunk_rows(i64 c, i64 columns) {
  const i64 rows = (i64{1} << 20) / std::max<i64>(columns, 1);
  return std::min(c, std::max<i64>(rows, 256));
}

// out[(j - j0) n_a + (k - k0)] = a_k . b_j for k in [k0, k1), j in [j0, j1)
// (n_a = k1 - k0), streaming both sets in row chunks.
void set_dots(double* out, const vector_set& a, int k0, int k1, const vector_set& b, int j0,
              int j1) {
  const i64 c = a.c;
  const int na = k1 - k0, nb = j1 - j0;
  const i64 rows = chunk_rows(c, na + nb);
  mem_array<double> chunk(rows * (na + nb));
  double* ac = chunk.data();
  double* bc = ac + rows * na;
  vec_fill(out, 0.0, i64{na} * nb);
  for (i64 q0 = 0; q0 < c; q0 += rows) {
    const i64 len = std::min(rows, c - q0);
    a.read_ahead(k0, k1, q0, rows);
    b.read_ahead(j0, j1, q0, rows);
    for (int k = 0; k < na; ++k) a.read_rows(k0 + k, q0, len, ac + k * len);
    for (int j = 0; j < nb; ++j) b.read_rows(j0 + j, q0, len, bc + j * len);
    mat_mult_serial(ac, bc, out, na, static_cast<int>(len), nb, mode_transposed, mode_dense,
                    mode_dense, 1.0, 1.0);
  }
}

// v -= (u . v) u for each unit vector u of the `count` vectors at `u` (in memory).
void orthogonalize_against(double* v, const double* u, int count, i64 c) {
  for (int k = 0; k < count; ++k) vec_axpy(v, u + k * c, -vec_dot(u + k * c, v, c), c);
}

// Orthogonalises each of the `count` vectors at `v` once against the vectors
// k0 .. k1-1 of `trial`, read one at a time into `work`.
void orthogonalize_against_range(double* v, int count, const vector_set& trial, i64 k0, i64 k1,
                                 double* work) {
  const i64 c = trial.c;
  for (i64 k = k0; k < k1; ++k) {
    trial.read(k, work);
    for (int j = 0; j < count; ++j) vec_axpy(v + j * c, work, -vec_dot(work, v + j * c, c), c);
  }
}

// The combinations of a subspace solution, for j < count with coefficients
// coef[j n + k] over the n trial vectors b_k and their products p_k:
//   x_j = sum_k b_k coef,  written as vector out0 + j of `out`;
//   r_j = sum_k p_k coef + shift[j] x_j (+ rhs_j when `rhs` is given),
//         then multiplied elementwise by w and kept in r (vector j at j c);
//   xx[j] = |x_j|^2, rr[j] = |r_j|^2 (before w), overlaps[j n + k] = b_k . r_j.
// Both sets are streamed once in row chunks, so that every step is a matrix
// product on blocks in cache.
struct subspace_combination {
  const vector_set& b;
  const vector_set& p;
  int n;
  const double* coef;
  const double* shift;
  const vector_set* rhs;
  const vector_set& out;
  int out0;
  const double* w;
};
void combine_subspace(const subspace_combination& s, int count, double* r, double* xx, double* rr,
                      double* overlaps) {
  const i64 c = s.b.c;
  const int n = s.n;
  const i64 rows = chunk_rows(c, 2 * i64{n} + 2 * count);
  mem_array<double> chunk(rows * (2 * i64{n} + count));
  double* bc = chunk.data();
  double* pc = bc + rows * n;
  double* xc = pc + rows * n;
  vec_fill(overlaps, 0.0, i64{n} * count);
  vec_fill(xx, 0.0, count);
  vec_fill(rr, 0.0, count);
  for (i64 q0 = 0; q0 < c; q0 += rows) {
    const i64 len = std::min(rows, c - q0);
    const int l = static_cast<int>(len);
    s.b.read_ahead(0, n, q0, rows);
    s.p.read_ahead(0, n, q0, rows);
    if (s.rhs != nullptr) s.rhs->read_ahead(0, count, q0, rows);
    for (int k = 0; k < n; ++k) {
      s.b.read_rows(k, q0, len, bc + k * len);
      s.p.read_rows(k, q0, len, pc + k * len);
    }
    mat_mult_serial(bc, s.coef, xc, l, n, count, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
    for (int j = 0; j < count; ++j) {
      double* xj = xc + j * len;
      s.out.write_rows(s.out0 + j, q0, len, xj);
      xx[j] += vec_dot(xj, xj, len);
      vec_scale(xj, s.shift[j], len);
      if (s.rhs != nullptr) {
        s.rhs->read_rows(j, q0, len, r + j * c + q0);
        vec_axpy(xj, r + j * c + q0, 1.0, len);
      }
    }
    mat_mult_serial(pc, s.coef, xc, l, n, count, mode_dense, mode_dense, mode_dense, 1.0, 1.0);
    for (int j = 0; j < count; ++j) {
      double* rj = xc + j * len;
      rr[j] += vec_dot(rj, rj, len);
      vec_mul(rj, rj, s.w + q0, len);
      vec_copy(r + j * c + q0, rj, len);
    }
    mat_mult_serial(bc, xc, overlaps, n, l, count, mode_transposed, mode_dense, mode_dense, 1.0,
                    1.0);
  }
}

// Removes from the `count` vectors at r (vector j at j c) their components
// along the trial vectors 0 .. present-1: the first n with the overlaps from
// combine_subspace in one streamed pass, the rest one at a time. Where the
// projection cancelled most of a vector (it kept less than half its length),
// rounding has left components along the trial vectors and the vectors are
// projected once more, one trial vector at a time. Vectors flagged in `skip`
// are not looked at.
void project_out_trial(double* r, int count, const bool* skip, const vector_set& b, int n,
                       i64 present, const double* overlaps) {
  const i64 c = b.c;
  mem_array<double> before(count);
  for (int j = 0; j < count; ++j) before[j] = vec_dot(r + j * c, r + j * c, c);
  const i64 rows = chunk_rows(c, i64{n} + count);
  mem_array<double> chunk(std::max(rows * (i64{n} + count), c));
  double* bc = chunk.data();
  double* xc = bc + rows * n;
  for (i64 q0 = 0; q0 < c; q0 += rows) {
    const i64 len = std::min(rows, c - q0);
    b.read_ahead(0, n, q0, rows);
    for (int k = 0; k < n; ++k) b.read_rows(k, q0, len, bc + k * len);
    mat_mult_serial(bc, overlaps, xc, static_cast<int>(len), n, count, mode_dense, mode_dense,
                    mode_dense, 1.0, 0.0);
    for (int j = 0; j < count; ++j) vec_axpy(r + j * c + q0, xc + j * len, -1.0, len);
  }
  double* work = chunk.data();
  if (present > n) orthogonalize_against_range(r, count, b, n, present, work);
  bool again = false;
  for (int j = 0; j < count; ++j)
    if (!(skip != nullptr && skip[j]) && vec_dot(r + j * c, r + j * c, c) < 0.25 * before[j])
      again = true;
  if (again) orthogonalize_against_range(r, count, b, 0, present, work);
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

// Adds the rows of the new vectors old .. n-1 to the packed G: G[j][k] =
// b_k . p_j for k <= j.
void extend_subspace_matrix(double* g, const vector_set& trial, const vector_set& product, int old,
                            int n) {
  if (n == old) return;
  mem_array<double> dots(i64{n} * (n - old));
  set_dots(dots.data(), trial, 0, n, product, old, n);
  for (int j = old; j < n; ++j)
    for (int k = 0; k <= j; ++k) g[packed_size(j) + k] = dots[i64{j - old} * n + k];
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
        extend_subspace_matrix(g.data(), b, p, old, n);
        mem_array<double> dots(i64{m_new} * m);
        set_dots(dots.data(), b, old, n, rhs_set, 0, m);
        for (int i = 0; i < m; ++i)
          for (int k = old; k < n; ++k) r[i64{i} * n + k] = dots[i64{i} * m_new + (k - old)];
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
      double* w = v.data() + c * m;
      dic_read(preconditioner, 0, w, 8 * c);
      mem_array<double> xx(m), rr(m);
      combine_subspace({b, p, n, z, mu, &rhs_set, x_set, 0, w}, m, v.data(), xx.data(), rr.data(),
                       t);
      mem_array<bool> converged(m);
      for (int i = 0; i < m; ++i) {
        x_norms[i] = std::sqrt(xx[i]);
        r_norms[i] = std::sqrt(rr[i]);
        converged[i] = !(r_norms[i] > threshold);
      }
      project_out_trial(v.data(), m, converged.data(), b, n, n, t);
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
    const int width = std::min(block, nroots);
    mem_array<double> g(packed_size(n) + i64{n} * n + n + i64{n} * width);
    double* vecs = g.data() + packed_size(n);
    double* lambda = vecs + i64{n} * n;
    double* overlaps = lambda + n; // n x count
    if (old > 0) dic_read(subspace, 0, g.data(), 8 * packed_size(old));
    extend_subspace_matrix(g.data(), b, p, old, n);
    dic_write(subspace, 0, g.data(), 8 * packed_size(n));
    subspace_eigenpairs(g.data(), vecs, lambda, n);
    vec_copy(eigenvalues.data(), lambda, nroots);

    // The residuals of a block of roots are held whole.
    mem_array<double> held(c * (i64{width} + 1));
    double* d = held.data() + c * width;
    dic_read(preconditioner, 0, d, 8 * c);
    for (i64 q = 0; q < c; ++q) d[q] = 1.0 / (mode == 2 ? d[q] * d[q] : d[q]);
    mem_array<double> shift(width), xx(width), rr(width);
    i64 present = n;
    for (int j0 = 0; j0 < nroots; j0 += block) {
      const int count = std::min(nroots - j0, block);
      double* r = held.data();
      for (int j = 0; j < count; ++j) shift[j] = -lambda[j0 + j];
      combine_subspace({b, p, n, vecs + i64{j0} * n, shift.data(), nullptr, x_set, j0, d}, count, r,
                       xx.data(), rr.data(), overlaps);
      mem_array<bool> converged(count);
      for (int j = 0; j < count; ++j) {
        r_norms[j0 + j] = std::sqrt(rr[j]);
        converged[j] = !(r_norms[j0 + j] > threshold);
      }
      project_out_trial(r, count, converged.data(), b, n, present, overlaps);
      const int accepted = accept_directions(r, count, converged.data(), threshold, c);
      for (int j = 0; j < accepted; ++j) b.write(present + j, r + j * c);
      present += accepted;
    }
    m_old = n;
    m_new = static_cast<int>(present - n);
  }
  share_counts(m_old, m_new);
}

} // namespace molvane
