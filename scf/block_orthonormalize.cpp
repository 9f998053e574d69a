/*
 * Makes vectors orthonormal in a metric by alternating two operations on column blocks: a
 * projection that removes what earlier blocks span, and a symmetric orthonormalisation inside the
 * block. The projection formula holds only for an X that is already orthonormal, which fixes the
 * order of the calls. Node 0 alone holds the arrays at full size, yet every node must make the
 * same calls, because the products and the eigenvalue solution are collective.
 */
#include "scf/block_orthonormalize.h"

#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// B (n x k) := B (B^T S B)^(-1/2). Collective; node 0's arrays.
void loewdin_step(double* B, const double* S, int n, int k) {
  if (k <= 0) return;
  const bool master = mp_master();
  const i64 nk = static_cast<i64>(n) * k, kk = static_cast<i64>(k) * k;
  mem_array<double> sb(master ? nk : 0);
  mem_array<double> m(master ? packed_size(k) : 0);
  mem_array<double> u(master ? kk : 0);
  mem_array<double> x(master ? kk : 0);
  mem_array<double> lambda(master ? k : 0);
  mat_mult(S, B, sb.data(), n, n, k, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(B, sb.data(), m.data(), k, n, k, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
  eigen(m.data(), u.data(), lambda.data(), k);
  // Each eigenvector is scaled by lambda^(-1/4), so that the scaled matrix times its own transpose
  // carries lambda^(-1/2): for lambda = 16 the factor is 0.5 and the product 0.25. The block must
  // be linearly independent in S, since a zero eigenvalue has no inverse root.
  if (master)
    for (int j = 0; j < k; ++j)
      vec_scale(u.data() + static_cast<i64>(j) * k, std::pow(std::fabs(lambda[j]), -0.25), k);
  mat_mult(u.data(), u.data(), x.data(), k, k, k, mode_dense, mode_transposed, mode_dense, 1.0,
           0.0);
  // S B is no longer needed, so its buffer, of the same shape as B, takes the result.
  mat_mult(B, x.data(), sb.data(), n, k, k, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  if (master) vec_copy(B, sb.data(), nk);
}

// Y (n x ky) -= X (X^T S Y) for X of kx vectors. Collective.
void project_out(double* Y, const double* X, const double* S, int n, int kx, int ky) {
  if (kx <= 0 || ky <= 0) return;
  const bool master = mp_master();
  mem_array<double> sy(master ? static_cast<i64>(n) * ky : 0);
  mem_array<double> p(master ? static_cast<i64>(kx) * ky : 0);
  mat_mult(S, Y, sy.data(), n, n, ky, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(X, sy.data(), p.data(), kx, n, ky, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(X, p.data(), Y, n, kx, ky, mode_dense, mode_dense, mode_dense, -1.0, 1.0);
}

} // namespace

void orthonormalize_blocks(double* V, const double* S, int n, int nc, int no) {
  const int nv = n - nc - no;
  const i64 col = n;
  double* bc = V;
  // For n = 10, nc = 2, no = 3, bo starts at element 20 and bv at element 50, with nv = 5.
  double* bo = mp_master() ? V + col * nc : nullptr;
  double* bv = mp_master() ? V + col * (nc + no) : nullptr;
  loewdin_step(bc, S, n, nc);
  project_out(bo, bc, S, n, nc, no);
  loewdin_step(bo, S, n, no);
  project_out(bv, bc, S, n, nc, nv);
  // bo was built from vectors already free of bc, so subtracting it brings no core component back.
  project_out(bv, bo, S, n, no, nv);
  loewdin_step(bv, S, n, nv);
}

void orthonormalize_by_blocks(std::string_view vectors, std::string_view metric, int n, int nc,
                              int no) {
  const bool master = mp_master();
  mem_array<double> v(master ? static_cast<i64>(n) * n : 0);
  mem_array<double> s(master ? packed_size(n) : 0);
  if (master) {
    std::printf(" Nc=%d No=%d Nv=%d N=%d\n", nc, no, n - nc - no, n);
    std::fflush(stdout);
    dic_read(metric, 0, s.data(), 8 * packed_size(n));
    dic_read(vectors, 0, v.data(), 8 * static_cast<i64>(n) * n);
  }
  orthonormalize_blocks(v.data(), s.data(), n, nc, no);
  if (master) dic_write(vectors, 0, v.data(), 8 * static_cast<i64>(n) * n);
}

} // namespace molvane
