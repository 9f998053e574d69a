// One-dimensional recurrence tables of a pair of Gaussian primitives.
//
// Every integral over a product of two Cartesian primitives factorises into one-dimensional
// problems, one per axis. In every table the first index i is the power of x_A = x - A_x
// (centre A, exponent a), the second j the power of x_B = x - B_x (centre B, exponent b); the
// three axes use three separate tables. Powers run from 0 to 22 at most.
//
// Overlap and kinetic tables (ovl1d layout): entry (i, j) at i + 23 j, planes of 529 doubles:
// plane 0 the integrals, plane 1 (at 529) their first and plane 2 (at 1058) their second
// derivative with respect to A_x. Entry (0, 0) of an overlap table is preset by the caller and
// carries the pair's whole prefactor for that axis; the rest is proportional to it.
//
// Hermite coefficient tables (e1d layout): entry (i, j, t) at t + 46 i + 1058 j, i, j <= 22,
// t <= 45 (24,334 doubles), the McMurchie-Davidson coefficients of
//   x_A^i x_B^j exp(-a x_A^2 - b x_B^2) = exp(-(ab/p)(A_x - B_x)^2) sum_t E(i, j, t) Lambda_t(x)
// with Lambda_t the Hermite Gaussian of exponent p = a + b at P_x; E(0, 0, 0) = 1. For a pair
// (i, j) of a table of derivative order k the entries t = 0..i+j+k are followed by zeros up to
// t = i+j+4, on which the three-dimensional sums of hermite_assemble rely.
//
// All routines are arithmetic on caller-owned arrays: no allocation, no output, no failure.
#pragma once

namespace molvane {

inline constexpr int ovl1d_stride = 23;   // j stride of an ovl1d table
inline constexpr int ovl1d_plane = 529;   // doubles per plane
inline constexpr int e1d_stride_i = 46;   // i stride of an e1d table
inline constexpr int e1d_stride_j = 1058; // j stride of an e1d table
inline constexpr int e1d_size = 23 * 1058;

constexpr int e1d_index(int i, int j, int t) {
  return t + e1d_stride_i * i + e1d_stride_j * j;
}

// Obara-Saika overlap table for exponents a, b and x = A_x - B_x, entry (0,0) preset: plane 0
// for i <= la + nder, j <= lb, planes 1..nder (nder = 0, 1 or 2) for i <= la, j <= lb. Rows
// j = 0 and 1 are always written, so the table needs room for i <= max(la + nder, 1) and
// j <= max(lb, 1).
void kern_ovl1d_table(double* table, double a, double b, double x, int la, int lb, int nder);

// Kinetic table T(i, j) = 1/2 <d phi_i/dx | d phi_j/dx> from overlap plane 0 read with its first
// index shifted by `shift` (0 or 1); the overlap table must be filled for
// i <= la + nder + 1 + shift, j <= lb + 1. Fills plane 0 for i <= la + nder, j <= lb and
// planes 1..nder for i <= la, j <= lb.
void kern_kin1d_table(double* out, const double* ovl, double a, double b, int shift, int la, int lb,
                      int nder);

// Moments M(k) = integral x_A^k exp(-a x_A^2) dx, entry 0 preset: fills entries 1..n
// (entry 1 = 0 even for n <= 1).
void kern_moment1d_table(double* table, double a, int n);

// E(i, j, t) for i <= la, j <= lb from xa = A_x - P_x, xb = B_x - P_x and p = a + b.
void hermite_e1d_table(double* table, int la, int lb, double xa, double xb, double p);

// Derivative tables: out(i, j, .) = d^nA/dA_x^nA d^nB/dB_x^nB of the pair (i, j), for i <= la,
// j <= lb, from an E table filled for i <= la + nA, j <= lb + nB, by the one-dimensional rules
//   d/dA: x_A^i -> 2a x_A^(i+1) - i x_A^(i-1),   d/dB: x_B^j -> 2b x_B^(j+1) - j x_B^(j-1),
// composed nA and nB times (nA + nB <= 4). Terms read a source pair only at t <= its order.
void hermite_e1d_deriv(double* out, const double* E, int la, int lb, int nA, int nB, double a,
                       double b);

// The ten derivative tables the kernels use.
void hermite_e1d_dA(double* out, const double* E, int la, int lb, double a);
void hermite_e1d_dA2(double* out, const double* E, int la, int lb, double a);
void kern_ovl1d_deriv(double* out, const double* E, int la, int lb, double b);  // d/dB
void kern_ovl1d_deriv2(double* out, const double* E, int la, int lb, double b); // d2/dB2
void hermite_e1d_dAdB(double* out, const double* E, int la, int lb, double a, double b);
void hermite_e1d_dA2dB(double* out, const double* E, int la, int lb, double a, double b);
void hermite_e1d_dAdB2(double* out, const double* E, int la, int lb, double a, double b);
void hermite_e1d_dA3dB(double* out, const double* E, int la, int lb, double a, double b);
void hermite_e1d_dA2dB2(double* out, const double* E, int la, int lb, double a, double b);
void hermite_e1d_dAdB3(double* out, const double* E, int la, int lb, double a, double b);

} // namespace molvane
