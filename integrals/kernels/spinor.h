// Spinor coupling tables and the transforms between real and spinor blocks.
//
// A shell of angular momentum l has n = 2l + 1 real spherical components (order m = 0, +1, -1,
// ..., as sph_transform.h) and N = 2n spinor functions: first the 2l with j = l - 1/2, then the
// 2l + 2 with j = l + 1/2, each block in the order mu = +1/2, -1/2, +3/2, -3/2, ... Spinor c is
// sum_r U_alpha(r, c) S_r alpha + U_beta(r, c) S_r beta. With Y_0 = S_0,
// Y_+m = (S_+m + i S_-m)/sqrt2 and Y_-m = (S_+m - i S_-m)/sqrt2 (m > 0), the column of +mu is
//   j = l + 1/2:  alpha  sqrt((l + mu + 1/2)/(2l+1)) Y_(mu-1/2),  beta  sqrt((l - mu + 1/2)/(2l+1))
//   Y_(mu+1/2) j = l - 1/2:  alpha -sqrt((l - mu + 1/2)/(2l+1)) Y_(mu-1/2),  beta  sqrt((l + mu +
//   1/2)/(2l+1)) Y_(mu+1/2)
// (a Y beyond l is absent), and the column of -mu is s (-conj(beta), conj(alpha)) of it, s = +1
// for j = l + 1/2 and -1 for j = l - 1/2. [U_alpha; U_beta] is unitary.
//
// Matrices are column-major (element (r, c) of an R-row matrix at r + R c); complex numbers are
// two doubles, real part first. For shells la, lb with tables A_alpha, A_beta and B_alpha,
// B_beta, real-form blocks S, Z, X, Y (n_a x n_b) and the spinor block W (N_a x N_b) are related
// by
//   W = T(S, Z, X, Y) = A_a^H (S + iZ) B_a + A_b^H (S - iZ) B_b - A_a^H (iX + Y) B_b
//                       + A_b^H (Y - iX) B_a,
// and its adjoint T^+ (W -> S', Z', X', Y'):
//   S' = A_a W B_a^H + A_b W B_b^H,      Z' = -i (A_a W B_a^H - A_b W B_b^H),
//   X' = i (A_a W B_b^H + A_b W B_a^H),  Y' = A_b W B_a^H - A_a W B_b^H,
// so that T^+(T(x)) = 2x. A spinor block of a shell pair is also kept as its four sub-blocks by
// j of row and column: (j-, j-) 2la x 2lb, (j+, j-) (2la+2) x 2lb, (j-, j+) 2la x (2lb+2),
// (j+, j+) (2la+2) x (2lb+2).
//
// Scratch comes from the pool and is released before return; l <= 9.
// Tests: tests/integrals/test_spinor.cpp (the l = 0 and l = 1 columns, unitarity for l <= 9,
// T^+ T = 2, the directions of the pair transforms, the ket and quartet transforms and their
// null rules, the triplet transform's rows against the bra transform and its sub-blocks,
// beta = 0 clearing NaN).
#pragma once

#include <complex>

namespace molvane {

using cdouble = std::complex<double>;

inline constexpr int spinor_max_l = 9;

// Complex products D = beta D + alpha op(A) op(B) (beta = 0: D is cleared first, whatever it
// held). Shapes: rows x inner times inner x cols. The element of the operand that multiplies a
// whole column in the inner loop (B for rn, nh_real, nh; A for hn, nn) is skipped when exactly 0.
void cmat_mult_rn(const double* A, const cdouble* B, cdouble* D, int rows, int inner, int cols,
                  double alpha_re, double alpha_im, double beta); // A real
void cmat_mult_hn(const cdouble* A, const cdouble* B, cdouble* D, int rows, int inner, int cols,
                  double alpha_re, double alpha_im, double beta); // A^H, A inner x rows
void cmat_mult_nn(const cdouble* A, const cdouble* B, cdouble* D, int rows, int inner, int cols,
                  double alpha_re, double alpha_im, double beta);
void cmat_mult_nh_real(const cdouble* A, const cdouble* B, double* D, int rows, int inner, int cols,
                       double alpha_re, double alpha_im,
                       double beta); // D real: beta D + Re(alpha A B^H), B cols x inner
void cmat_mult_nh(const cdouble* A, const cdouble* B, cdouble* D, int rows, int inner, int cols,
                  double alpha_re, double alpha_im, double beta); // B cols x inner

// U_alpha(l) and U_beta(l), n x N each; built for all l on the first call.
void spinor_tables_get(const cdouble** alpha, const cdouble** beta, int l);

// Two-index blocks. direction <= 0: M = Re S' of T^+ of the block assembled from the four
// sub-blocks; direction > 0: the sub-blocks are overwritten with those of T(M, 0, 0, 0).
void spinor_pair_transform(cdouble* mm, cdouble* pm, cdouble* mp, cdouble* pp, double* M, int la,
                           int lb, int direction);
// direction <= 0: Z, X, Y = Re Z', X', Y' of T^+; direction > 0: T(0, Z, X, Y) is added to the
// sub-blocks.
void spinor_pair_transform_spin(cdouble* mm, cdouble* pm, cdouble* mp, cdouble* pp, double* Z,
                                double* X, double* Y, int la, int lb, int direction);

// Three-index blocks: inputs count x (n_a n_b), count index fastest; output row i =
// T(S_i, Z_i, X_i, Y_i) at i + count (a' + N_a b'), overwritten. Null Z: scalar only.
void spinor_triplet_transform(cdouble* out, const double* S, const double* Z, const double* X,
                              const double* Y, int la, int lb, int count);
// The same inputs; only the rows of sub-block (jrow, jcol) (0: j = l - 1/2, 1: j = l + 1/2) of
// the output are formed and added to `out` (full layout, other rows untouched). The sum of the
// four sub-blocks of T(x_jj') over (j, j') lets a contraction with different factors per j
// block be done on the real inputs before one transform.
void spinor_triplet_transform_add(cdouble* out, const double* S, const double* Z, const double* X,
                                  const double* Y, int la, int lb, int count, int jrow, int jcol);

// `count` real n_a x n_b blocks one after another to `count` N_a x N_b spinor blocks
// (overwritten); null out: nothing; null Z: scalar only.
void spinor_bra_transform(cdouble* out, const double* S, const double* Z, const double* X,
                          const double* Y, int la, int lb, int count);
// Block k of each output = Re of that component of T^+(input block k); null input: nothing;
// null Z: S only.
void spinor_bra_transform_adjoint(const cdouble* in, double* S, double* Z, double* X, double* Y,
                                  int la, int lb, int count);

// Ket side: complex inputs count x (n_c n_d) (row i read as an n_c x n_d matrix); output
// (2 count) x (N_c N_d): row 2i = T(S_i, Z_i, X_i, Y_i), row 2i+1 = T of the conjugated rows.
// Null Z: scalar only.
void spinor_ket_transform(cdouble* out, const cdouble* S, const cdouble* Z, const cdouble* X,
                          const cdouble* Y, int lc, int ld, int count);
// Row i of output g = T^+_g(row 2i) + conj(T^+_g(row 2i+1)), complex. Null Z: S only.
void spinor_ket_transform_adjoint(const cdouble* in, cdouble* S, cdouble* Z, cdouble* X, cdouble* Y,
                                  int lc, int ld, int count);

// Four-index blocks: blocks[4 g + h] is the real block of ket component g and bra component h
// (S, Z, X, Y), n_a n_b n_c n_d doubles with a fastest; the output holds 2 N_a N_b N_c N_d complex
// values at f + 2 (a' + N_a (b' + N_b (c' + N_c d'))), f = 0 the transform of the ket's real form,
// f = 1 of its conjugate. A null blocks[4] (ket Z) means ket scalar only; a null bra-Z block of
// a group means bra scalar only for that group.
void spinor_quartet_transform(cdouble* out, const double* const blocks[16], int la, int lb, int lc,
                              int ld);
// The adjoint, with the same null rules for the outputs.
void spinor_quartet_transform_adjoint(const cdouble* in, double* const blocks[16], int la, int lb,
                                      int lc, int ld);

} // namespace molvane
