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
// in the kernels. The caller's vectors are only read (no sign flips in place). The orders are
// checked by the callers once per list (kern_check_order, kern_limits.h).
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

// The nonzero entries of `count` vectors of n(L) doubles in the packed order: vector index,
// component index and value, vector after vector in component order. A solid-harmonic Gaussian's
// vector has a handful (one for l = 1, 2 or 3 for l = 2, ...), so sums over entries beat dense
// products for the fitting side of the two-centre and three-index kernels. `out` has room for
// count n(L) entries; returns their number.
struct eri_entry {
  std::int32_t vec, comp;
  double value;
};
int eri_entries(eri_entry* out, const double* v, int count, int L);

// The cube key t + 41u + 1681v and the sign (-1)^(t+u+v) of packed component k.
const std::int32_t* eri_component_keys();
const double* eri_component_signs();

// acc[e.vec * lda + c] += e.value * s * R[key(e.comp) + key(col0 + c)] for every entry e and
// c < cols, s = (-1)^|e.comp| when sign_rows, else (-1)^|col0 + c|: the contraction of
// eri_contract over the nonzero entries of the source vectors alone, the columns starting at
// component col0. The cube may be shifted by a derivative offset.
void eri_contract_entries(double* acc, std::int64_t lda, const eri_entry* e, int n,
                          const double* cube, int col0, int cols, bool sign_rows);

// C (m x n, ldc) += A (m x k, lda) B (k x n, ldb), all row-major.
void eri_gemm(double* C, std::int64_t ldc, const double* A, std::int64_t lda, const double* B,
              std::int64_t ldb, int m, int n, int k);

// dst (cols x rows) = src^T (src rows x cols, row-major with stride lds).
void eri_transpose(double* dst, const double* src, std::int64_t lds, int rows, int cols);

// Sum over i < n of x[i] y[i] with four partial sums.
double eri_dot(const double* x, const double* y, std::int64_t n);

} // namespace molvane
