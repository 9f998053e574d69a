// Spinor coupling tables and transforms: the l = 0 and l = 1 columns, unitarity for l <= 9,
// T^+ T = 2 on two-, three- and four-index blocks, the directions of the pair transforms, the
// ket transform of real rows, the null ket-Z rule, the rows and sub-blocks of the triplet
// transform and beta = 0 clearing NaN.
#include "integrals/kernels/spinor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace molvane {
namespace {

using cvec = std::vector<cdouble>;

// Takes the generator by reference, so successive calls continue its sequence and give different
// blocks.
std::vector<double> random_real(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> x(n);
  for (double& v : x) v = u(rng);
  return x;
}

// a and b hold the alpha and beta coefficients, stored by column: row r of column c is at r + n *
// c, with n = 2l + 1 rows and 2n columns. For l = 0 the two columns are pure alpha and pure beta.
TEST(Spinor, TablesOfLowL) {
  const cdouble *a, *b;
  spinor_tables_get(&a, &b, 0);
  EXPECT_EQ(a[0], cdouble(1, 0));
  EXPECT_EQ(a[1], cdouble(0, 0));
  EXPECT_EQ(b[0], cdouble(0, 0));
  EXPECT_EQ(b[1], cdouble(1, 0));
  spinor_tables_get(&a, &b, 1);
  const int n = 3;
  // j = 1/2, mu = +1/2 (column 0): alpha -S_0/sqrt3, beta (S_+1 + i S_-1)/sqrt3.
  EXPECT_NEAR(a[0].real(), -1 / std::sqrt(3.0), 1e-15);
  // Rows follow the real harmonics in the order 0, +1, -1, so in column 0 alpha may use row 0
  // alone.
  EXPECT_NEAR(std::abs(a[1]) + std::abs(a[2]), 0.0, 1e-15);
  EXPECT_NEAR(b[1].real(), 0.5773502691896258, 1e-15);
  EXPECT_NEAR(b[2].imag(), 0.5773502691896258, 1e-15);
  // j = 3/2, mu = +3/2 (column 4, after j = 1/2 and mu = +-1/2): (S_+1 + i S_-1)/sqrt2, alpha
  // alone.
  EXPECT_NEAR(a[1 + 4 * n].real(), std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(a[2 + 4 * n].imag(), std::sqrt(0.5), 1e-15);
  // Exact zeros are required: mu = +3/2 is the largest projection for l = 1 and leaves no room for
  // a beta part.
  for (int r = 0; r < n; ++r) EXPECT_EQ(b[r + 4 * n], cdouble(0, 0));
}

TEST(Spinor, CouplingMatrixUnitary) {
  for (int l = 0; l <= spinor_max_l; ++l) {
    const cdouble *a, *b;
    spinor_tables_get(&a, &b, l);
    // Alpha and beta stacked give N = 2n rows for N columns. The matrix is square, so orthonormal
    // columns are enough to make it unitary. The alpha and beta products must be summed, since
    // neither half is orthonormal alone.
    const int n = 2 * l + 1, N = 2 * n;
    for (int c = 0; c < N; ++c)
      for (int d = 0; d < N; ++d) {
        cdouble s = 0;
        for (int r = 0; r < n; ++r)
          s += std::conj(a[r + n * c]) * a[r + n * d] + std::conj(b[r + n * c]) * b[r + n * d];
        EXPECT_NEAR(std::abs(s - (c == d ? 1.0 : 0.0)), 0.0, 1e-14) << l << " " << c << " " << d;
      }
  }
}

// l = 0 pair: the 2 x 2 block ((S + iZ, -iX - Y), (-iX + Y, S - iZ)).
TEST(Spinor, SPairBlock) {
  const double S = 0.3, Z = -0.7, X = 1.1, Y = 0.4;
  cvec W(4);
  // The real blocks go in as S, Z, X, Y. The output is stored by column, so W[1] is row 1, column
  // 0 and W[2] is row 0, column 1.
  spinor_bra_transform(W.data(), &S, &Z, &X, &Y, 0, 0, 1);
  const cdouble i(0, 1);
  EXPECT_NEAR(std::abs(W[0] - (S + i * Z)), 0, 1e-15);
  EXPECT_NEAR(std::abs(W[2] - (-i * X - Y)), 0, 1e-15);
  EXPECT_NEAR(std::abs(W[1] - (-i * X + Y)), 0, 1e-15);
  EXPECT_NEAR(std::abs(W[3] - (S - i * Z)), 0, 1e-15);
}

TEST(Spinor, AdjointAfterTransformDoubles) {
  std::mt19937 rng(1);
  for (int la : {0, 1, 3})
    for (int lb : {0, 2}) {
      // Four real blocks of n values become N = 4n complex ones, which equals (4la + 2)(4lb + 2):
      // for la = 1, lb = 0, n = 3 and N = 12 = 6 * 2.
      const int n = (2 * la + 1) * (2 * lb + 1), N = 4 * n, count = 2;
      std::vector<double> in[4], back[4];
      for (auto& x : in) x = random_real(rng, count * n);
      for (auto& x : back) x.assign(count * n, 0);
      cvec W(count * N);
      spinor_bra_transform(W.data(), in[0].data(), in[1].data(), in[2].data(), in[3].data(), la, lb,
                           count);
      spinor_bra_transform_adjoint(W.data(), back[0].data(), back[1].data(), back[2].data(),
                                   back[3].data(), la, lb, count);
      // The factor 2 is visible in the l = 0 block: S is recovered from the diagonal as (S + iZ) +
      // (S - iZ) = 2S.
      for (int g = 0; g < 4; ++g)
        for (int k = 0; k < count * n; ++k) EXPECT_NEAR(back[g][k], 2 * in[g][k], 1e-13);
    }
}

TEST(Spinor, PairTransformDirections) {
  std::mt19937 rng(2);
  const int la = 2, lb = 1, na = 5, nb = 3;
  const std::vector<double> M = random_real(rng, na * nb);
  // The block sizes split each index by j: l - 1/2 has 2l components and l + 1/2 has 2l + 2. That
  // is 4 and 6 for la = 2, 2 and 4 for lb = 1, with the first letter belonging to la.
  cvec mm(4 * 2), pm(6 * 2), mp(4 * 4), pp(6 * 4);
  std::vector<double> m2 = M;
  spinor_pair_transform(mm.data(), pm.data(), mp.data(), pp.data(), m2.data(), la, lb, 1);
  // Direction -1 reads the four blocks and overwrites m2. Adding to the M already there would give
  // 3M instead of the expected 2M.
  spinor_pair_transform(mm.data(), pm.data(), mp.data(), pp.data(), m2.data(), la, lb, -1);
  for (int k = 0; k < na * nb; ++k) EXPECT_NEAR(m2[k], 2 * M[k], 1e-13);
  // The spin part adds: twice gives twice the spin components back (times two).
  std::vector<double> Z = random_real(rng, na * nb), X = random_real(rng, na * nb),
                      Y = random_real(rng, na * nb);
  cvec zero_mm(8), zero_pm(12), zero_mp(16), zero_pp(24);
  // The blocks are not cleared between passes, so they end up holding twice the transform. The way
  // back contributes another factor 2, hence the 4 below.
  for (int rep = 0; rep < 2; ++rep)
    spinor_pair_transform_spin(zero_mm.data(), zero_pm.data(), zero_mp.data(), zero_pp.data(),
                               Z.data(), X.data(), Y.data(), la, lb, 1);
  std::vector<double> z2(na * nb), x2(na * nb), y2(na * nb);
  spinor_pair_transform_spin(zero_mm.data(), zero_pm.data(), zero_mp.data(), zero_pp.data(),
                             z2.data(), x2.data(), y2.data(), la, lb, -1);
  for (int k = 0; k < na * nb; ++k) {
    EXPECT_NEAR(z2[k], 4 * Z[k], 1e-13);
    EXPECT_NEAR(x2[k], 4 * X[k], 1e-13);
    EXPECT_NEAR(y2[k], 4 * Y[k], 1e-13);
  }
}

TEST(Spinor, KetTransformOfRealRowsGivesEqualRows) {
  std::mt19937 rng(3);
  const int lc = 1, ld = 1, n = 9, N = 36, count = 2;
  std::vector<double> r = random_real(rng, count * n);
  // Widens the real values to complex with zero imaginary parts, as the ket transform takes
  // complex rows.
  cvec S(r.begin(), r.end());
  cvec out(2 * count * N);
  // Input row i produces output rows 2i and 2i + 1, with the row index fastest: for count = 2, row
  // 1 lands at 2 and 3 for q = 0, and at 6 and 7 for q = 1. With null spin inputs the two must
  // agree exactly.
  spinor_ket_transform(out.data(), S.data(), nullptr, nullptr, nullptr, lc, ld, count);
  for (int i = 0; i < count; ++i)
    for (int q = 0; q < N; ++q)
      EXPECT_EQ(out[2 * i + 2 * count * q], out[2 * i + 1 + 2 * count * q]);
}

TEST(Spinor, QuartetTransformRoundTripAndNullKetZ) {
  std::mt19937 rng(4);
  const int la = 1, lb = 0, lc = 1, ld = 1;
  const int F = 3 * 1 * 3 * 3, G = 2 * 6 * 2 * 6 * 6;
  std::vector<std::vector<double>> in(16);
  const double* blocks[16];
  // The assignment has to come before data() is taken, because it replaces the vector's storage.
  // in is not resized afterwards, so the pointers stay valid.
  for (int k = 0; k < 16; ++k) in[k] = random_real(rng, F), blocks[k] = in[k].data();
  cvec W(G);
  spinor_quartet_transform(W.data(), blocks, la, lb, lc, ld);
  std::vector<std::vector<double>> back(16, std::vector<double>(F));
  double* outs[16];
  for (int k = 0; k < 16; ++k) outs[k] = back[k].data();
  spinor_quartet_transform_adjoint(W.data(), outs, la, lb, lc, ld);
  // The adjoint of the composition: <T x, T x> = <x, T^+ T x>.
  double lhs = 0, rhs = 0;
  // W is summed after the adjoint has run, so the identity also depends on the adjoint leaving W
  // unchanged.
  for (const cdouble& w : W) lhs += std::norm(w);
  for (int k = 0; k < 16; ++k)
    for (int e = 0; e < F; ++e) rhs += in[k][e] * back[k][e];
  EXPECT_NEAR(lhs, rhs, 1e-12 * lhs);
  // A null ket-Z group equals zero blocks for the ket's Z, X and Y.
  std::vector<double> zeros(F, 0.0);
  const double* with_zero[16];
  // The empty initialiser makes the pointers null, and the loop below fills just the first four,
  // which carry the ket's scalar part. Entries 4 to 15 belong to the ket's spin components.
  const double* with_null[16] = {};
  for (int k = 0; k < 16; ++k) with_zero[k] = k < 4 ? blocks[k] : zeros.data();
  for (int k = 0; k < 4; ++k) with_null[k] = blocks[k];
  cvec a(G), b(G);
  spinor_quartet_transform(a.data(), with_zero, la, lb, lc, ld);
  spinor_quartet_transform(b.data(), with_null, la, lb, lc, ld);
  for (int k = 0; k < G; ++k) EXPECT_NEAR(std::abs(a[k] - b[k]), 0.0, 1e-14);
}

// Row i of the triplet transform (count index fastest) is the bra transform of block i; the
// sub-block adder leaves the other rows alone and its four sub-blocks sum to the whole.
TEST(Spinor, TripletTransformRowsAndSubBlocks) {
  std::mt19937 rng(17);
  const int la = 2, lb = 1, count = 3;
  const int n = (2 * la + 1) * (2 * lb + 1), N = (4 * la + 2) * (4 * lb + 2);
  // Without spin, Z is null while X and Y still point to real data. The triplet and bra transforms
  // get the same combination, so they must treat it alike.
  for (const bool spin : {false, true}) {
    std::vector<std::vector<double>> in;
    for (int g = 0; g < 4; ++g) in.push_back(random_real(rng, std::size_t(count) * n));
    const double* Z = spin ? in[1].data() : nullptr;
    cvec whole(std::size_t(count) * N), parts(whole.size());
    spinor_triplet_transform(whole.data(), in[0].data(), Z, in[2].data(), in[3].data(), la, lb,
                             count);
    for (int i = 0; i < count; ++i) {
      // Gathers row i out of the strided input into contiguous blocks: with count = 3, element k =
      // 2 of row 1 is at 1 + 3 * 2 = 7.
      std::vector<double> block[4];
      for (int g = 0; g < 4; ++g)
        for (int k = 0; k < n; ++k) block[g].push_back(in[g][i + count * k]);
      cvec row(N);
      spinor_bra_transform(row.data(), block[0].data(), spin ? block[1].data() : nullptr,
                           block[2].data(), block[3].data(), la, lb, 1);
      for (int k = 0; k < N; ++k) EXPECT_LT(std::abs(row[k] - whole[i + count * k]), 1e-14);
    }
    for (int jr = 0; jr < 2; ++jr)
      for (int jc = 0; jc < 2; ++jc) {
        // Starts from zeros for each sub-block, so a nonzero value outside the selected rows and
        // columns shows a stray write.
        cvec one(whole.size());
        spinor_triplet_transform_add(one.data(), in[0].data(), Z, in[2].data(), in[3].data(), la,
                                     lb, count, jr, jc);
        for (int c = 0; c < 4 * lb + 2; ++c)
          for (int r = 0; r < 4 * la + 2; ++r) {
            // jr and jc pick j = l - 1/2 (0) or l + 1/2 (1). For la = 2, lb = 1 the rows split
            // into 0-3 and 4-9 and the columns into 0-1 and 2-5.
            const bool inside = (r >= 2 * la) == (jr == 1) && (c >= 2 * lb) == (jc == 1);
            for (int i = 0; i < count; ++i) {
              const std::size_t e = i + count * (r + std::size_t(4 * la + 2) * c);
              if (!inside) EXPECT_EQ(one[e], cdouble(0, 0));
              parts[e] += one[e];
            }
          }
      }
    for (std::size_t e = 0; e < whole.size(); ++e) EXPECT_LT(std::abs(parts[e] - whole[e]), 1e-14);
  }
}

TEST(Spinor, BetaZeroClearsNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double A[4] = {1, 2, 3, 4};
  const cdouble B[4] = {1, cdouble(0, 1), 2, 0};
  // With beta = 0 the old contents must be ignored, not scaled, because 0 * NaN is still NaN.
  cdouble D[4] = {nan, nan, nan, nan};
  cmat_mult_rn(A, B, D, 2, 2, 2, 1, 0, 0);
  for (const cdouble& d : D) EXPECT_TRUE(std::isfinite(d.real()) && std::isfinite(d.imag()));
  // A is stored by column, so A(0,1) is 3 and the entry is 1 * 1 + 3 * i. Reading A by rows would
  // give 1 + 2i.
  EXPECT_EQ(D[0], cdouble(1, 3)); // A(0,0) B(0,0) + A(0,1) B(1,0)
  double R[1] = {nan};
  // Uses just the first two entries of B as a 2 x 1 column; conjugating the left factor turns i *
  // i = -1 into +1.
  cmat_mult_nh_real(B, B, R, 1, 2, 1, 1, 0, 0);
  EXPECT_EQ(R[0], 2.0); // |1|^2 + |i|^2
}

} // namespace
} // namespace molvane
