/*
 * Applies the Wilson B-matrix and the second derivatives of a coordinate list record by record,
 * and solves with the metric without storing it as a matrix. ic_b_times and ic_bt_times are the
 * kernels; metric_apply joins them with the weights and the rigid motions from
 * ic_external_motions, and ic_coordinv iterates on it. ic_gradient_to_internal and
 * ic_cartesian_step each wrap one solve, and ic_to_cartesian repeats ic_evaluate and
 * ic_cartesian_step until the structure settles. The products add to their output, so callers
 * clear it first when they want the bare product. Blocks must belong to the structure x passed
 * beside them, because the rigid-motion basis is taken from x.
 */
#include "coordinates/ic_bmatrix.h"

#include "coordinates/ic_list.h"
#include "linalg/jacobi.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace molvane {

namespace {

// Atoms a record's blocks cover: i, j always, k above type 1, l above type 2;
// 0 for types outside 1 to 5, whose blocks are zero.
int touched(const ic_record& r) {
  if (r.type < 1 || r.type > 5) return 0;
  return r.type > 2 ? 4 : r.type > 1 ? 3 : 2;
}

// Element (P a, Q b) of a coordinate's 12 x 12 second-derivative matrix.
double second_element(const double* h, int P, int a, int Q, int b) {
  // A diagonal sub-block stores 6 values, its lower triangle, and an off-diagonal one 9 with the
  // higher atom slot as row: 4 * 6 + 6 * 9 = 78 per coordinate. With P = Q, a = 0 and b = 2 the
  // index is 2 * 3 / 2 + 0 = 3; with P = 0, Q = 1, a = 2 and b = 0 the roles swap and entry 3 * 0
  // + 2 = 2 of block (1, 0) is read.
  if (P == Q) {
    const int hi = std::max(a, b), lo = std::min(a, b);
    return h[ic_subblock_offset(P, P) + hi * (hi + 1) / 2 + lo];
  }
  if (P > Q) return h[ic_subblock_offset(P, Q) + 3 * a + b];
  return h[ic_subblock_offset(Q, P) + 3 * b + a];
}

// Adds the Cartesian column u (n_x values) to column c of the matrix.
void add_column(double* matrix, const double* u, int c, int nx, int full) {
  if (full)
    vec_axpy(matrix + static_cast<long>(c) * nx, u, 1.0, nx);
  else
    vec_axpy(matrix + packed_slot(c, 0), u, 1.0, c + 1);
}

// y := M d with M = B^T W B + sum_e v_e v_e^T; t holds n_q doubles of work.
void metric_apply(double* y, const double* d, const double* basis, int nbasis, const double* blocks,
                  const double* w, const ic_record* list, int nx, int nq, double* t) {
  // y and d must be separate arrays: y is cleared and filled before d is read again for the
  // projections on the basis.
  vec_fill(t, 0.0, nq);
  ic_b_times(list, blocks, d, t, nq);
  vec_mul(t, t, w, nq);
  vec_fill(y, 0.0, nx);
  ic_bt_times(list, blocks, t, y, nq);
  for (int e = 0; e < nbasis; ++e) {
    const double* v = basis + static_cast<long>(e) * nx;
    vec_axpy(y, v, vec_dot(v, d, nx), nx);
  }
}

} // namespace

// q += B x.
void ic_b_times(const ic_record* list, const double* blocks, const double* x, double* q, int nq) {
  for (int k = 0; k < nq; ++k) {
    const ic_record& r = list[k];
    const double* b = blocks + ic_block_size * static_cast<long>(k);
    const int used = touched(r);
    double s = 0.0;
    for (int P = 0; P < used; ++P) {
      // An atom named twice in a record, as ic_build_coordinates does for linear chains with bare
      // ends, collects both contributions.
      const double* xa = x + 3 * static_cast<long>(ic_atom(r, P));
      s += b[3 * P] * xa[0] + b[3 * P + 1] * xa[1] + b[3 * P + 2] * xa[2];
    }
    q[k] += s;
  }
}

// x += B^T q.
void ic_bt_times(const ic_record* list, const double* blocks, const double* q, double* x, int nq) {
  for (int k = 0; k < nq; ++k) {
    const ic_record& r = list[k];
    const double* b = blocks + ic_block_size * static_cast<long>(k);
    const int used = touched(r);
    const double v = q[k];
    if (v == 0.0) continue;
    for (int P = 0; P < used; ++P) {
      double* xa = x + 3 * static_cast<long>(ic_atom(r, P));
      xa[0] += v * b[3 * P];
      xa[1] += v * b[3 * P + 1];
      xa[2] += v * b[3 * P + 2];
    }
  }
}

void ic_b_apply(const ic_record* list, const double* blocks, double* x, double* q, int direction,
                int nx, int nq) {
  (void)nx;
  if (direction == 0)
    ic_b_times(list, blocks, x, q, nq);
  else
    ic_bt_times(list, blocks, q, x, nq);
}

void ic_second_derivative_apply(const ic_record* list, const double* second, const double* x,
                                double* out, int nx, int nq) {
  (void)nx;
  for (int k = 0; k < nq; ++k) {
    const ic_record& r = list[k];
    const double* h = second + ic_second_block_size * static_cast<long>(k);
    double* o = out + ic_block_size * static_cast<long>(k);
    const int used = touched(r);
    double xk[12];
    for (int Q = 0; Q < used; ++Q)
      for (int b = 0; b < 3; ++b) xk[3 * Q + b] = x[3 * static_cast<long>(ic_atom(r, Q)) + b];
    for (int P = 0; P < used; ++P)
      for (int a = 0; a < 3; ++a) {
        double s = 0.0;
        for (int Q = 0; Q < used; ++Q)
          for (int b = 0; b < 3; ++b) s += second_element(h, P, a, Q, b) * xk[3 * Q + b];
        o[3 * P + a] += s;
      }
  }
}

int ic_external_motions(double* basis, const double* x, int* count, int nx) {
  const int n = nx / 3;
  double c[3] = {0, 0, 0};
  for (int a = 0; a < n; ++a)
    for (int t = 0; t < 3; ++t) c[t] += x[3 * a + t];
  // The plain centroid makes the displacements sum to zero, so every rotation vector is orthogonal
  // to the translations and the two sets need no mutual orthogonalisation.
  for (int t = 0; t < 3; ++t) c[t] /= n;
  // Rotations about x, y and z in slots 3, 4, 5 for now.
  double* rot = basis + 3 * static_cast<long>(nx);
  for (int a = 0; a < n; ++a) {
    const double dx = x[3 * a] - c[0], dy = x[3 * a + 1] - c[1], dz = x[3 * a + 2] - c[2];
    double* r0 = rot + 3 * a;
    double* r1 = rot + nx + 3 * a;
    double* r2 = rot + 2 * nx + 3 * a;
    r0[0] = 0, r0[1] = -dz, r0[2] = dy;
    r1[0] = dz, r1[1] = 0, r1[2] = -dx;
    r2[0] = -dy, r2[1] = dx, r2[2] = 0;
  }
  double overlap[6], vectors[9], values[3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j)
      overlap[packed_slot(i, j)] =
          vec_dot(rot + static_cast<long>(i) * nx, rot + static_cast<long>(j) * nx, nx);
  jacobi(overlap, vectors, values, 3, 0);
  // The kept combinations, formed from the rotations before the slots are
  // overwritten (at most three vectors of work on the stack of the pool).
  mem_array<double> kept(3 * static_cast<long>(nx));
  int nrot = 0;
  for (int e = 0; e < 3; ++e) {
    // Dividing by the root of the eigenvalue gives unit vectors, so a vanishing eigenvalue must be
    // dropped before the division. For atoms along the z axis the rotation about z is zero and 5
    // motions remain.
    if (values[e] < 1e-8) continue;
    double* v = kept.data() + static_cast<long>(nrot) * nx;
    vec_fill(v, 0.0, nx);
    for (int i = 0; i < 3; ++i)
      vec_axpy(v, rot + static_cast<long>(i) * nx, vectors[3 * e + i] / std::sqrt(values[e]), nx);
    ++nrot;
  }
  vec_copy(rot, kept.data(), static_cast<long>(nrot) * nx);
  vec_fill(basis, 0.0, 3 * static_cast<long>(nx));
  // n_x is 3 n, so this is 1 / sqrt(n): with 4 atoms each entry is 0.5 and the squares sum to 1.
  const double value = std::sqrt(3.0 / nx);
  for (int t = 0; t < 3; ++t)
    for (int a = 0; a < n; ++a) basis[static_cast<long>(t) * nx + 3 * a + t] = value;
  *count = 3 + nrot;
  return *count;
}

void ic_coordinv(double* y, const double* p, const double* x, const double* blocks, const double* w,
                 const ic_record* list, int nx, int nq) {
  mem_array<double> work(12 * static_cast<long>(nx) + nq);
  double* basis = work.data();
  double* r = basis + 6 * static_cast<long>(nx);
  double* d = r + nx;
  double* dp = d + nx;
  double* md = dp + nx;
  double* mdp = md + nx;
  double* rhs = mdp + nx; // p, kept: y may be the same array
  double* t = rhs + nx;
  int nbasis = 0;
  ic_external_motions(basis, x, &nbasis, nx);
  vec_copy(rhs, p, nx);
  const double pmax = vec_max_abs(rhs, nx);
  vec_copy(r, rhs, nx);
  vec_fill(y, 0.0, nx);
  // A zero p gives a zero limit and a zero residual, so no iteration runs and y stays zero, which
  // avoids 0 / 0 in the step length.
  const double stop = std::sqrt(static_cast<double>(nx)) * 1e-12 * pmax;
  // Rounding makes the directions of a long run lose their conjugacy, and
  // an ill-conditioned metric (a long chain of atoms) needs more than the
  // 2 n_x iterations of one run: the next run starts again from the true
  // residual p - M y.
  constexpr int runs = 8;
  double rmax = vec_max_abs(r, nx);
  for (int run = 0; run < runs && rmax > stop; ++run) {
    if (run > 0) {
      metric_apply(md, y, basis, nbasis, blocks, w, list, nx, nq, t);
      for (int i = 0; i < nx; ++i) r[i] = rhs[i] - md[i];
    }
    for (int it = 0; it < 2 * nx; ++it) {
      rmax = vec_max_abs(r, nx);
      if (rmax <= stop) break;
      vec_copy(d, r, nx);
      if (it > 0) {
        // d holds the residual here; subtracting beta times the last direction makes d^T M dp
        // zero, the conjugacy that lets a step keep the gain of the one before.
        const double beta = vec_dot(d, mdp, nx) / vec_dot(dp, mdp, nx);
        vec_axpy(d, dp, -beta, nx);
      }
      metric_apply(md, d, basis, nbasis, blocks, w, list, nx, nq, t);
      const double alpha = vec_dot(r, r, nx) / vec_dot(d, md, nx);
      vec_axpy(y, d, alpha, nx);
      vec_axpy(r, md, -alpha, nx);
      std::swap(d, dp);
      std::swap(md, mdp);
    }
  }
  // A residual between the 1e-12 and 1e-7 limits passes silently; above that only the message
  // tells, since y is returned either way.
  if (rmax > std::sqrt(static_cast<double>(nx)) * 1e-7 * pmax)
    std::printf(" coordinv: g=%7.1e (v=%7.1e)\n", rmax, pmax);
}

void ic_gradient_to_internal(double* gq, const double* gx, const double* x, const double* blocks,
                             const double* w, const ic_record* list, int nx, int nq) {
  mem_array<double> y(nx);
  ic_coordinv(y.data(), gx, x, blocks, w, list, nx, nq);
  vec_fill(gq, 0.0, nq);
  // M leaves rigid motions unchanged and B maps them to zero, so for a g_x without a rigid part y
  // has none either and B^T W B y equals g_x.
  ic_b_times(list, blocks, y.data(), gq, nq);
  vec_mul(gq, gq, w, nq);
}

void ic_cartesian_step(double* dx, const double* dq, const double* x, const double* blocks,
                       const double* w, const ic_record* list, int nx, int nq) {
  mem_array<double> t(nq);
  vec_mul(t.data(), dq, w, nq);
  vec_fill(dx, 0.0, nx);
  ic_bt_times(list, blocks, t.data(), dx, nq);
  ic_coordinv(dx, dx, x, blocks, w, list, nx, nq);
}

void ic_btwb_matrix(double* matrix, const double* left, const double* right, const double* w,
                    const ic_record* list, int nx, int nq, int full) {
  mem_array<double> t(nq), u(nx);
  for (int c = 0; c < nx; ++c) {
    const int atom = c / 3, comp = c % 3;
    vec_fill(u.data(), 0.0, nx);
    for (int k = 0; k < nq; ++k) {
      const ic_record& r = list[k];
      const int used = touched(r);
      double s = 0.0;
      for (int P = 0; P < used; ++P)
        if (ic_atom(r, P) == atom) s += right[ic_block_size * static_cast<long>(k) + 3 * P + comp];
      // t[k] is w_k times element (k, c) of B_right. It is zero for coordinates that do not touch
      // the column's atom, and these are skipped before the left product.
      t[k] = w[k] * s;
      if (t[k] == 0.0) continue;
      const double* b = left + ic_block_size * static_cast<long>(k);
      for (int P = 0; P < used; ++P) {
        double* ua = u.data() + 3 * static_cast<long>(ic_atom(r, P));
        ua[0] += t[k] * b[3 * P];
        ua[1] += t[k] * b[3 * P + 1];
        ua[2] += t[k] * b[3 * P + 2];
      }
    }
    add_column(matrix, u.data(), c, nx, full);
  }
}

void ic_curvature_matrix(double* matrix, const double* second, const double* g,
                         const ic_record* list, int nx, int nq, int full) {
  mem_array<double> u(nx);
  for (int c = 0; c < nx; ++c) {
    const int atom = c / 3, comp = c % 3;
    vec_fill(u.data(), 0.0, nx);
    for (int k = 0; k < nq; ++k) {
      const ic_record& r = list[k];
      const int used = touched(r);
      const double* h = second + ic_second_block_size * static_cast<long>(k);
      for (int P = 0; P < used; ++P) {
        if (ic_atom(r, P) != atom) continue;
        for (int Q = 0; Q < used; ++Q) {
          double* uq = u.data() + 3 * static_cast<long>(ic_atom(r, Q));
          for (int b = 0; b < 3; ++b) uq[b] += g[k] * second_element(h, Q, b, P, comp);
        }
      }
    }
    add_column(matrix, u.data(), c, nx, full);
  }
}

bool ic_to_cartesian(double* x, const double* target, const double* w, const ic_record* list,
                     int nx, int nq, int print) {
  mem_array<double> work(static_cast<long>(ic_block_size + 2) * nq + nx);
  double* q = work.data();
  double* dq = q + nq;
  double* blocks = dq + nq;
  double* dx = blocks + ic_block_size * static_cast<long>(nq);
  double rmax = 0.0;
  for (int it = 0; it < 64; ++it) {
    ic_evaluate(list, x, q, blocks, nullptr);
    // The sign is current minus target, hence the subtraction of dx from x below. Wrapping keeps a
    // torsion at 179 degrees with target -179 from counting as 358 degrees away instead of 2.
    for (int k = 0; k < nq; ++k) dq[k] = q[k] - target[k];
    ic_wrap_torsions(list, dq);
    rmax = vec_max_abs(dq, nq);
    ic_cartesian_step(dx, dq, x, blocks, w, list, nx, nq);
    double xmax = vec_max_abs(dx, nx);
    if (xmax > 0.1) {
      // The whole step is scaled, which keeps its direction: a largest component of 0.25
      // multiplies all of them by 0.4.
      vec_scale(dx, 0.1 / xmax, nx);
      xmax = 0.1;
    }
    if (print) std::printf(" iter %3d: rmax = %12.10lf, xmax = %12.10lf\n", it, rmax, xmax);
    // The test is on the step, not on rmax: targets that no structure meets exactly leave rmax
    // above zero while the least-squares step vanishes, and that counts as success. The last tiny
    // step is not applied.
    if (xmax < 1e-10) return true;
    vec_axpy(x, dx, -1.0, nx);
  }
  std::printf(" back-transformation not converged: rmax = %12.10lf\n", rmax);
  return false;
}

} // namespace molvane
