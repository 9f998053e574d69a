// The common steps of the four-index electron-repulsion kernels (kern_eri_prim.h, kern_eri.h).
//
// For a bra record (p, K, P, Hermite vectors u of order Lb) and a ket record (q, K', Q, vectors w
// of order Lk) every integral is
//   I(u, w) = sum_t sum_tau u[t] (-1)^|tau| w[tau] R[key(t) + key(tau)],
// R the Hermite cube of order Lb + Lk at P - Q seeded with pref (-2 rho)^m F_m(rho |PQ|^2),
// rho = p q / (p + q), pref = sqrt(rho) K K' / (2 pi^(5/2)). Written as the signed matrix
//   M[tau][t] = (-1)^|tau| R[key(t) + key(tau)],
// a block of integrals of many vectors on both sides is two small matrix products:
// ACC = W M (ket vectors contracted first: one row of n(Lb) per ket vector) and then
// ACC U^T, or the same with the sides exchanged. The matrix is built in row panels from the cube
// so that its size stays bounded whatever the orders; the products run in register blocks of
// 4 x 8 (AVX2 where the build has it), each product rounded before it is added like everywhere
// in the kernels. The caller's vectors are only read (no sign flips in place).
#pragma once

#include "integrals/kernels/pair_list.h"

#include <cmath>
#include <cstdint>

namespace molvane {

inline constexpr double eri_inv_two_pi_5_2 = 0.028582178201868143; // 1 / (2 pi^(5/2))
inline constexpr int eri_boys_room = 41;
inline constexpr std::int64_t eri_cube_room = 41 * 41 * 41;
// Doubles of the panel buffer used by eri_contract.
inline constexpr std::int64_t eri_panel_room = 16384;

// pref of a record pair.
inline double eri_pref(const prim_pair_record& bra, const prim_pair_record& ket, double* rho) {
  *rho = bra.p * ket.p / (bra.p + ket.p);
  return std::sqrt(*rho) * bra.K * ket.K * eri_inv_two_pi_5_2;
}

// Boys values (boys[0..order]) and the cube of order `order` for the pair, seeded with
// scale * pref. Returns false (and computes nothing) when threshold >= |pref|.
bool eri_cube(double* boys, double* cube, const prim_pair_record& bra, const prim_pair_record& ket,
              int order, double threshold, double scale);

// acc[v * lda + c] += sum_{r < rows} src[v * lds + r] * M[r][c] for v < m, c < cols, where
// M[r][c] = s * R[key(r) + key(c)], s = (-1)^|r| when sign_rows, else (-1)^|c|. The entries read
// must lie within the cube's order. panel holds eri_panel_room doubles. When lda leaves room,
// columns cols .. (cols rounded up to 4) - 1 of acc receive zeros added (they must be finite).
void eri_contract(double* acc, std::int64_t lda, const double* src, std::int64_t lds, int m,
                  const double* cube, int rows, int cols, bool sign_rows, double* panel);

// C (m x n, ldc) += A (m x k, lda) B (k x n, ldb), all row-major.
void eri_gemm(double* C, std::int64_t ldc, const double* A, std::int64_t lda, const double* B,
              std::int64_t ldb, int m, int n, int k);

// dst (cols x rows) = src^T (src rows x cols, row-major with stride lds).
void eri_transpose(double* dst, const double* src, std::int64_t lds, int rows, int cols);

// Sum over i < n of x[i] y[i] with four partial sums.
double eri_dot(const double* x, const double* y, std::int64_t n);

// Stops with a message when two lists' orders exceed the cube (la + lb + lc + ld + extra > 40).
void eri_check_order(const char* who, int order);

} // namespace molvane
