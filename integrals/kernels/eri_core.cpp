/*
 * Evaluates blocks of electron-repulsion integrals as small matrix products over a Hermite cube.
 * eri_cube screens a record pair and fills the cube from Boys values; eri_contract then reads it
 * through signed row panels and multiplies them with the source vectors in eri_gemm. When the
 * source vectors are sparse, eri_entries lists their nonzeros once and eri_contract_entries works
 * straight from the cube without a panel. The contraction routines add to their output, so the
 * caller must set it before the first call. They share one table of cube keys and signs, built on
 * first use.
 */
#include "integrals/kernels/eri_core.h"

#include "integrals/kernels/boys.h"
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/packed_order.h"

#include <array>
#include <cmath>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace molvane {
namespace {

// Cube key and sign (-1)^order of every packed component.
struct component_data {
  std::array<std::int32_t, cart_component_tables::components> key{};
  std::array<double, cart_component_tables::components> sign{};
};

const component_data& components() {
  // A function-local static is initialised once, even when several threads arrive together, and is
  // only read afterwards. Keys and signs are both indexed by the global packed position.
  static const component_data d = [] {
    component_data c;
    const cart_component_tables& t = cart_tables();
    for (int k = 0; k < cart_component_tables::components; ++k) {
      c.key[k] = t.key[k];
      c.sign[k] = (t.x[k] + t.y[k] + t.z[k]) % 2 ? -1.0 : 1.0;
    }
    return c;
  }();
  return d;
}

// Row panel P[r][c] = s R[key(row0 + r) + key(c)], r < rows, c < cols.
// Columns cols .. ld-1 of each row are set to zero.
void build_panel(double* P, int ld, const double* cube, int row0, int rows, int cols,
                 bool sign_rows) {
  const component_data& d = components();
  const std::int32_t* kc = d.key.data();
  const double* sc = d.sign.data();
  for (int r = 0; r < rows; ++r) {
    // Keys are linear in the exponents, so key(r) + key(c) is the key of the summed component:
    // (1,0,0) has key 1, (0,1,0) has key 41, and offset 42 is (1,1,0). Fixing the row part in the
    // pointer leaves one lookup per column.
    const double* R = cube + d.key[row0 + r];
    double* p = P + std::int64_t{r} * ld;
    // The product later runs over all ld columns, so the padding must be zero or stale panel data
    // would be added to the accumulator.
    for (int c = cols; c < ld; ++c) p[c] = 0;
    if (sign_rows) {
      const double s = d.sign[row0 + r];
      if (s > 0)
        for (int c = 0; c < cols; ++c) p[c] = R[kc[c]];
      else
        for (int c = 0; c < cols; ++c) p[c] = -R[kc[c]];
    } else {
      for (int c = 0; c < cols; ++c) p[c] = sc[c] * R[kc[c]];
    }
  }
}

} // namespace

bool eri_cube(double* boys, double* cube, const prim_pair_record& bra, const prim_pair_record& ket,
              int order, double threshold, double scale) {
  double rho;
  const double pref = eri_pref(bra, ket, &rho);
  // The test uses the prefactor before scale is applied and comes ahead of any write, so a
  // rejected pair leaves boys and cube untouched. With threshold 0, a pair is rejected only if its
  // prefactor is zero.
  if (threshold >= std::fabs(pref)) return false;
  const double pq[3] = {bra.P[0] - ket.P[0], bra.P[1] - ket.P[1], bra.P[2] - ket.P[2]};
  const double x = rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]);
  boys_values(boys, x, -2 * rho, pref * scale, order);
  // At order 0 the cube is the single element R[0], which equals the zeroth Boys value, so no
  // recursion is needed.
  if (order == 0)
    cube[0] = boys[0];
  else
    hermite_r_cube(order, pq, boys, cube);
  return true;
}

namespace {

#if defined(__AVX2__)
// C[0..3][0..7] += A[0..3][0..k) B[0..k)[0..7] with whole AVX registers; products are rounded
// before they are added (no fused multiply-add), as everywhere in the kernels.
inline void block_4x8(double* C, std::int64_t ldc, const double* A, std::int64_t lda,
                      const double* B, std::int64_t ldb, int k) {
  // The eight accumulators stay in registers for the whole loop over p; with b0, b1 and x that
  // makes eleven of the sixteen AVX registers. C is read once here and written once at the end.
  __m256d c00 = _mm256_loadu_pd(C), c01 = _mm256_loadu_pd(C + 4);
  __m256d c10 = _mm256_loadu_pd(C + ldc), c11 = _mm256_loadu_pd(C + ldc + 4);
  __m256d c20 = _mm256_loadu_pd(C + 2 * ldc), c21 = _mm256_loadu_pd(C + 2 * ldc + 4);
  __m256d c30 = _mm256_loadu_pd(C + 3 * ldc), c31 = _mm256_loadu_pd(C + 3 * ldc + 4);
  const double *a0 = A, *a1 = A + lda, *a2 = A + 2 * lda, *a3 = A + 3 * lda;
  for (int p = 0; p < k; ++p) {
    const __m256d b0 = _mm256_loadu_pd(B + p * ldb), b1 = _mm256_loadu_pd(B + p * ldb + 4);
    __m256d x = _mm256_broadcast_sd(a0 + p);
    c00 = _mm256_add_pd(c00, _mm256_mul_pd(x, b0));
    c01 = _mm256_add_pd(c01, _mm256_mul_pd(x, b1));
    x = _mm256_broadcast_sd(a1 + p);
    c10 = _mm256_add_pd(c10, _mm256_mul_pd(x, b0));
    c11 = _mm256_add_pd(c11, _mm256_mul_pd(x, b1));
    x = _mm256_broadcast_sd(a2 + p);
    c20 = _mm256_add_pd(c20, _mm256_mul_pd(x, b0));
    c21 = _mm256_add_pd(c21, _mm256_mul_pd(x, b1));
    x = _mm256_broadcast_sd(a3 + p);
    c30 = _mm256_add_pd(c30, _mm256_mul_pd(x, b0));
    c31 = _mm256_add_pd(c31, _mm256_mul_pd(x, b1));
  }
  _mm256_storeu_pd(C, c00), _mm256_storeu_pd(C + 4, c01);
  _mm256_storeu_pd(C + ldc, c10), _mm256_storeu_pd(C + ldc + 4, c11);
  _mm256_storeu_pd(C + 2 * ldc, c20), _mm256_storeu_pd(C + 2 * ldc + 4, c21);
  _mm256_storeu_pd(C + 3 * ldc, c30), _mm256_storeu_pd(C + 3 * ldc + 4, c31);
}

// Rows 0..Rows-1 (Rows <= 4) times four columns, the accumulators kept in registers.
template <int Rows>
inline void block_r4_fixed(double* C, std::int64_t ldc, const double* A, std::int64_t lda,
                           const double* B, std::int64_t ldb, int k) {
  // c1 to c3 start as copies of c0 merely to be initialised. The constexpr tests keep rows beyond
  // Rows from being loaded or stored, so a short block at the bottom edge stays inside the
  // matrices.
  __m256d c0 = _mm256_loadu_pd(C), c1 = c0, c2 = c0, c3 = c0;
  if constexpr (Rows > 1) c1 = _mm256_loadu_pd(C + ldc);
  if constexpr (Rows > 2) c2 = _mm256_loadu_pd(C + 2 * ldc);
  if constexpr (Rows > 3) c3 = _mm256_loadu_pd(C + 3 * ldc);
  for (int p = 0; p < k; ++p) {
    const __m256d b = _mm256_loadu_pd(B + p * ldb);
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(_mm256_broadcast_sd(A + p), b));
    if constexpr (Rows > 1)
      c1 = _mm256_add_pd(c1, _mm256_mul_pd(_mm256_broadcast_sd(A + lda + p), b));
    if constexpr (Rows > 2)
      c2 = _mm256_add_pd(c2, _mm256_mul_pd(_mm256_broadcast_sd(A + 2 * lda + p), b));
    if constexpr (Rows > 3)
      c3 = _mm256_add_pd(c3, _mm256_mul_pd(_mm256_broadcast_sd(A + 3 * lda + p), b));
  }
  _mm256_storeu_pd(C, c0);
  if constexpr (Rows > 1) _mm256_storeu_pd(C + ldc, c1);
  if constexpr (Rows > 2) _mm256_storeu_pd(C + 2 * ldc, c2);
  if constexpr (Rows > 3) _mm256_storeu_pd(C + 3 * ldc, c3);
}

inline void block_r4(double* C, std::int64_t ldc, const double* A, std::int64_t lda,
                     const double* B, std::int64_t ldb, int k, int rows) {
  // The row count becomes a template argument, so the inner loop carries no branch on it. Callers
  // pass 1 to 4; the default case handles four rows.
  switch (rows) {
  case 1:
    block_r4_fixed<1>(C, ldc, A, lda, B, ldb, k);
    break;
  case 2:
    block_r4_fixed<2>(C, ldc, A, lda, B, ldb, k);
    break;
  case 3:
    block_r4_fixed<3>(C, ldc, A, lda, B, ldb, k);
    break;
  default:
    block_r4_fixed<4>(C, ldc, A, lda, B, ldb, k);
    break;
  }
}
#endif

// Scalar remainder: rows i0..m-1 or columns j0..n-1 one element at a time.
inline void block_scalar(double* C, std::int64_t ldc, const double* A, std::int64_t lda,
                         const double* B, std::int64_t ldb, int i0, int i1, int j0, int j1, int k) {
  for (int i = i0; i < i1; ++i)
    for (int j = j0; j < j1; ++j) {
      // The sum starts from C and takes the products in rising p, the same order as in the vector
      // blocks.
      double s = C[i * ldc + j];
      for (int p = 0; p < k; ++p) s += A[i * lda + p] * B[p * ldb + j];
      C[i * ldc + j] = s;
    }
}

} // namespace

void eri_gemm(double* C, std::int64_t ldc, const double* A, std::int64_t lda, const double* B,
              std::int64_t ldb, int m, int n, int k) {
#if defined(__AVX2__)
  // Columns go in strips of eight, then four, then singly. For m = 6, n = 15: columns 0-7 take one
  // 4x8 block and two 2x4 blocks, columns 8-11 a 4x4 and a 2x4 block, and columns 12-14 the scalar
  // loop.
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    int i = 0;
    for (; i + 4 <= m; i += 4) block_4x8(C + i * ldc + j, ldc, A + i * lda, lda, B + j, ldb, k);
    if (i < m) {
      block_r4(C + i * ldc + j, ldc, A + i * lda, lda, B + j, ldb, k, m - i);
      block_r4(C + i * ldc + j + 4, ldc, A + i * lda, lda, B + j + 4, ldb, k, m - i);
    }
  }
  for (; j + 4 <= n; j += 4)
    for (int i = 0; i < m; i += 4)
      block_r4(C + i * ldc + j, ldc, A + i * lda, lda, B + j, ldb, k, m - i < 4 ? m - i : 4);
  if (j < n) block_scalar(C, ldc, A, lda, B, ldb, 0, m, j, n, k);
#else
  block_scalar(C, ldc, A, lda, B, ldb, 0, m, 0, n, k);
#endif
}

void eri_contract(double* acc, std::int64_t lda, const double* src, std::int64_t lds, int m,
                  const double* cube, int rows, int cols, bool sign_rows, double* panel) {
  // The only row is component 0, with key 0 and sign +1, so sign_rows needs no factor here and the
  // panel buffer is not used.
  if (rows == 1 && m == 1) { // one source vector of one component: a scaled row of the cube
    const component_data& d = components();
    const double s0 = src[0];
    if (sign_rows)
      for (int c = 0; c < cols; ++c) acc[c] += s0 * cube[d.key[c]];
    else
      for (int c = 0; c < cols; ++c) acc[c] += s0 * (d.sign[c] * cube[d.key[c]]);
    return;
  }
  // Columns padded to a multiple of four where the accumulator rows have room, so that the
  // product runs on whole vector registers (the padding adds zeros).
  const int padded = (cols + 3) & ~3;
  // With cols = 10, padded is 12: if lda is 12 or more the product covers 12 columns, but with lda
  // = 10 it would spill into the next accumulator row, so cp stays 10.
  const int cp = padded <= lda ? padded : cols;
  // Limits a panel to eri_panel_room doubles: cp = 100 gives 163 rows, or 16300 doubles. The sum
  // over rows is split between panels, each adding its share to acc.
  const int per = cp >= eri_panel_room ? 1 : static_cast<int>(eri_panel_room / cp);
  for (int r0 = 0; r0 < rows; r0 += per) {
    const int pr = rows - r0 < per ? rows - r0 : per;
    build_panel(panel, cp, cube, r0, pr, cols, sign_rows);
    eri_gemm(acc, lda, src + r0, lds, panel, cp, m, cp, pr);
  }
}

int eri_entries(eri_entry* out, const double* v, int count, int L) {
  const int n = packed_count(L);
  int k = 0;
  for (int i = 0; i < count; ++i)
    for (int c = 0; c < n; ++c) {
      // The test drops both +0.0 and -0.0 but keeps NaN, so an invalid value still reaches the
      // contraction.
      const double x = v[std::int64_t{i} * n + c];
      if (x != 0.0) out[k++] = {i, c, x};
    }
  return k;
}

const std::int32_t* eri_component_keys() {
  return components().key.data();
}

const double* eri_component_signs() {
  return components().sign.data();
}

namespace {

// a[c] += v s_c R[kc[c]] for c < cols (s_c = 1 without signs).
inline void row_add(double* __restrict a, double v, const double* __restrict R,
                    const std::int32_t* __restrict kc, const double* __restrict sc, int cols) {
  if (sc)
    for (int c = 0; c < cols; ++c) a[c] += v * (sc[c] * R[kc[c]]);
  else
    for (int c = 0; c < cols; ++c) a[c] += v * R[kc[c]];
}

} // namespace

void eri_contract_entries(double* acc, std::int64_t lda, const eri_entry* e, int n,
                          const double* cube, int col0, int cols, bool sign_rows) {
  const component_data& d = components();
  // Moving both pointers by col0 makes column c mean component col0 + c, while acc is still
  // written from column 0.
  const std::int32_t* kc = d.key.data() + col0;
  const double* sc = d.sign.data() + col0;
  for (int i = 0; i < n; ++i) {
    // The row sign is constant over an entry, so it is folded into v once and row_add gets a null
    // sign array. Otherwise the sign varies by column and is applied inside the loop.
    const double v = sign_rows ? d.sign[e[i].comp] * e[i].value : e[i].value;
    row_add(acc + e[i].vec * lda, v, cube + d.key[e[i].comp], kc, sign_rows ? nullptr : sc, cols);
  }
}

void eri_transpose(double* dst, const double* src, std::int64_t lds, int rows, int cols) {
  // dst is packed with stride rows and is written while src is still being read, so the two must
  // not overlap.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) dst[std::int64_t{c} * rows + r] = src[r * lds + c];
}

double eri_dot(const double* x, const double* y, std::int64_t n) {
  double s[4] = {0, 0, 0, 0};
  std::int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) s[k] += x[i + k] * y[i + k];
  // Leftover elements join the first partial sum: for n = 6, products 4 and 5 go to s[0]. The
  // fixed grouping means rounding can differ from that of a plain running sum.
  for (; i < n; ++i) s[0] += x[i] * y[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

} // namespace molvane
