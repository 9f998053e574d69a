#include "coordinates/ic_hessian.h"

#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_list.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace molvane {

namespace {

// out = M^-1 in: the metric solve at x, or the product with the packed P.
struct inverse_metric {
  const double* P;
  const double* x;
  const double* blocks;
  const double* w;
  const ic_record* list;
  int nx, nq;
  void operator()(double* out, const double* in) const {
    if (P)
      mat_vec(P, in, out, nx, nx, mode_packed, 1.0, 0.0);
    else
      ic_coordinv(out, in, x, blocks, w, list, nx, nq);
  }
};

// The Hessian product; g_q (n_q) and the curvature vectors m (12 n_q) of
// g_x are written too.
void hessian_product(double* p, double* gq, double* m, const double* dq, const double* hx,
                     const double* gx, const inverse_metric& solve, const double* second) {
  const ic_record* list = solve.list;
  const double* B = solve.blocks;
  const double* w = solve.w;
  const int nx = solve.nx, nq = solve.nq;
  const long nb = ic_block_size * static_cast<long>(nq);
  mem_array<double> work(4 * static_cast<long>(nx) + 2 * static_cast<long>(nq) + nb);
  double* y = work.data();
  double* d = y + nx;
  double* o = d + nx;
  double* z = o + nx;
  double* t = z + nx;
  double* md = t + nq;
  double* s = md + nq;

  // 1. y = M^-1 g_x, g_q = W (B y), m_k = d2q_k y.
  solve(y, gx);
  vec_fill(gq, 0.0, nq);
  ic_b_times(list, B, y, gq, nq);
  vec_mul(gq, gq, w, nq);
  vec_fill(m, 0.0, nb);
  ic_second_derivative_apply(list, second, y, m, nx, nq);
  // 2. d = M^-1 B^T (W dq).
  vec_mul(t, dq, w, nq);
  vec_fill(z, 0.0, nx);
  ic_bt_times(list, B, t, z, nq);
  solve(d, z);
  // 3. o = H_x d.
  mat_vec(hx, d, o, nx, nx, mode_packed, 1.0, 0.0);
  // 4. and 7. o += sum_k (W (dq - B d))_k m_k.
  vec_fill(md, 0.0, nq);
  ic_b_times(list, B, d, md, nq);
  for (int k = 0; k < nq; ++k) t[k] = w[k] * (dq[k] - md[k]);
  ic_bt_times(list, m, t, o, nq);
  // 5. o -= B^T (W (m . d)).
  vec_fill(md, 0.0, nq);
  ic_b_times(list, m, d, md, nq);
  for (int k = 0; k < nq; ++k) t[k] = -w[k] * md[k];
  ic_bt_times(list, B, t, o, nq);
  // 6. o -= sum_k g_q,k (d2q_k d).
  vec_fill(s, 0.0, nb);
  ic_second_derivative_apply(list, second, d, s, nx, nq);
  for (int k = 0; k < nq; ++k) t[k] = -gq[k];
  ic_bt_times(list, s, t, o, nq);
  // 8. and 9. p = W (B M^-1 o + m . d).
  solve(z, o);
  vec_copy(p, md, nq);
  ic_b_times(list, B, z, p, nq);
  vec_mul(p, p, w, nq);
}

} // namespace

void ic_hessian_product(double* p, const double* dq, const double* hx, const double* gx,
                        const double* x, const double* blocks, const double* second,
                        const double* w, const ic_record* list, int nx, int nq) {
  mem_array<double> work(static_cast<long>(ic_block_size + 1) * nq);
  const inverse_metric solve{nullptr, x, blocks, w, list, nx, nq};
  hessian_product(p, work.data(), work.data() + nq, dq, hx, gx, solve, second);
}

void opt_hessian_update(double* hx, const double* structures, const double* gradients,
                        const double* w, const ic_record* list, int nx, int nq, int count,
                        int form) {
  if (count < 2) return;
  const long nb = ic_block_size * static_cast<long>(nq);
  const long ns = ic_second_block_size * static_cast<long>(nq);
  mem_array<double> work(2 * static_cast<long>(count) * nq + nb + ns + 4 * static_cast<long>(nq) +
                         nb + 3 * static_cast<long>(nx));
  double* q = work.data();                        // count rows of values
  double* gq = q + static_cast<long>(count) * nq; // count rows of internal gradients
  double* B = gq + static_cast<long>(count) * nq;
  double* second = B + nb;
  double* s = second + ns;
  double* y = s + nq;
  double* p = y + nq;
  double* gq_last = p + nq;
  double* m = gq_last + nq;
  double* sigma = m + nb;
  double* eta = sigma + nx;
  double* pi = eta + nx;

  for (int i = 0; i < count; ++i) {
    const double* xi = structures + static_cast<long>(i) * nx;
    const bool last = i == count - 1;
    ic_evaluate(list, xi, q + static_cast<long>(i) * nq, B, last ? second : nullptr);
    ic_gradient_to_internal(gq + static_cast<long>(i) * nq, gradients + static_cast<long>(i) * nx,
                            xi, B, w, list, nx, nq);
  }
  const double* x_last = structures + static_cast<long>(count - 1) * nx;
  const double* g_last = gradients + static_cast<long>(count - 1) * nx;
  const inverse_metric solve{nullptr, x_last, B, w, list, nx, nq};

  for (int i = 1; i < count; ++i) {
    const double* q0 = q + static_cast<long>(i - 1) * nq;
    const double* q1 = q + static_cast<long>(i) * nq;
    const double* g0 = gq + static_cast<long>(i - 1) * nq;
    const double* g1 = gq + static_cast<long>(i) * nq;
    for (int k = 0; k < nq; ++k) {
      s[k] = q1[k] - q0[k];
      y[k] = g1[k] - g0[k];
    }
    ic_wrap_torsions(list, s);
    hessian_product(p, gq_last, m, s, hx, g_last, solve, second);
    vec_fill(sigma, 0.0, nx);
    vec_fill(eta, 0.0, nx);
    vec_fill(pi, 0.0, nx);
    ic_bt_times(list, B, s, sigma, nq);
    ic_bt_times(list, B, y, eta, nq);
    ic_bt_times(list, B, p, pi, nq);
    const double u = vec_dot(s, s, nq), v = vec_dot(y, s, nq), wp = vec_dot(p, s, nq);
    const double yy = vec_dot(y, y, nq), yp = vec_dot(y, p, nq), pp = vec_dot(p, p, nq);
    std::printf(" Hessian update: |dG| = %8.6lf, |dG - HdX| = %10.8lf\n", std::sqrt(yy),
                std::sqrt(std::max(0.0, yy - 2.0 * yp + pp)));
    // A denominator that is zero (relative to its factors) or not finite
    // would put infinities into H: such a pair is left out.
    const double ns2 = std::sqrt(u);
    bool usable;
    if (form == 0) {
      usable = std::fabs(v) > 1e-12 * std::sqrt(yy) * ns2 &&
               std::fabs(wp) > 1e-12 * std::sqrt(pp) * ns2 && std::isfinite(v) && std::isfinite(wp);
    } else {
      double qmax = 0.0;
      for (int k = 0; k < nq; ++k) qmax = std::max(qmax, std::fabs(q1[k]));
      usable = std::isfinite(u) && ns2 > 1e-12 * std::max(qmax, 1.0) && std::isfinite(v) &&
               std::isfinite(wp);
    }
    if (!usable) {
      std::printf(" Hessian update skipped\n");
      continue;
    }
    if (form == 0) {
      sym_rank2_update(hx, eta, eta, nx, nx, mode_packed, 1.0 / v, 1.0);
      sym_rank2_update(hx, pi, pi, nx, nx, mode_packed, -1.0 / wp, 1.0);
    } else {
      sym_rank2_update(hx, sigma, eta, nx, nx, mode_packed, 2.0 / u, 1.0);
      sym_rank2_update(hx, sigma, pi, nx, nx, mode_packed, -2.0 / u, 1.0);
      sym_rank2_update(hx, sigma, sigma, nx, nx, mode_packed, -(v - wp) / (u * u), 1.0);
    }
  }
}

void ic_hessian_transfer(double* h_new, const double* hx, const double* gx, const double* P,
                         const double* q_old, const double* blocks_old, const double* second_old,
                         const double* q, const double* blocks, const double* second,
                         const double* w, const ic_record* list, int nx, int nq) {
  const long n = nx, nb = ic_block_size * static_cast<long>(nq);
  mem_array<double> work(packed_size(n) + 2 * n * n + nb + 3 * static_cast<long>(nq));
  double* K = work.data();
  double* D = K + packed_size(n);
  double* S = D + n * n;
  double* m = S + n * n;
  double* gq = m + nb;
  double* dq = gq + nq;
  double* p = dq + nq;
  const inverse_metric solve{P, nullptr, blocks_old, w, list, nx, nq};

  // 1. and 6. g_q and the curvature vectors at x', and the predicted change
  // of g_q over the step (the product's own first step gives both).
  for (int k = 0; k < nq; ++k) dq[k] = q[k] - q_old[k];
  ic_wrap_torsions(list, dq);
  hessian_product(p, gq, m, dq, hx, gx, solve, second_old);

  // 2. K = H_x - (B'^T W M + M^T W B' + sum_k g_q,k d2q'_k).
  vec_fill(K, 0.0, packed_size(n));
  ic_btwb_matrix(K, blocks_old, m, w, list, nx, nq, 0);
  ic_btwb_matrix(K, m, blocks_old, w, list, nx, nq, 0);
  ic_curvature_matrix(K, second_old, gq, list, nx, nq, 0);
  for (long t = 0; t < packed_size(n); ++t) K[t] = hx[t] - K[t];

  // 3. S = P (B'^T W B).
  vec_fill(D, 0.0, n * n);
  ic_btwb_matrix(D, blocks_old, blocks, w, list, nx, nq, 1);
  mat_mult_serial(P, D, S, nx, nx, nx, mode_packed, mode_dense, mode_dense, 1.0, 0.0);

  // 4. H_new = S^T K S.
  mat_mult_serial(K, S, D, nx, nx, nx, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_serial(S, D, h_new, nx, nx, nx, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);

  // 5. H_new += S^T T + T^T S with T = M^T W B.
  vec_fill(D, 0.0, n * n);
  ic_btwb_matrix(D, m, blocks, w, list, nx, nq, 1);
  mat_mult_serial(S, D, h_new, nx, nx, nx, mode_transposed, mode_dense, mode_packed, 1.0, 1.0);
  mat_mult_serial(D, S, h_new, nx, nx, nx, mode_transposed, mode_dense, mode_packed, 1.0, 1.0);

  // 7. The curvature at x with the predicted gradient.
  vec_axpy(gq, p, 1.0, nq);
  ic_curvature_matrix(h_new, second, gq, list, nx, nq, 0);
}

} // namespace molvane
