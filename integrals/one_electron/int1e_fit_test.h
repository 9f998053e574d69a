// Three-function overlaps with two functions on one centre, and the atomic fit diagnostic that
// fits products of orbital functions by fitting functions in the overlap metric.
//
//   int1e_kern_overlap3(ca, cb, A, B, F, out, layout, threshold)
//     T(f, a, b) = integral phi_a phi_b phi_f, phi_a of block A on centre ca, phi_b of block B
//     and phi_f of block F both on centre cb. The whole output (nF nA nB doubles) is cleared,
//     then filled: layout 1 stores f fastest, then a, then b; layout -1 f fastest, then b, then
//     a. The product of a B and an F primitive is one Gaussian on cb with the summed exponent
//     and Cartesian powers, so each primitive triple is a two-centre overlap (exponents a and
//     b + f) with a table to LB + LF on the cb side; triples with a (b + f) R^2 / (a + b + f)
//     above -ln(threshold) (50 for threshold <= 0) are skipped. Set-1 coefficients; L <= 9.
//   int1e_blk_overlap3(out, sx, sy, sz, px, py, pz, la, lb, lf)
//     the spherical block of one primitive triple from its overlap tables (int1e_blocks.h
//     layout, entry (i, j) with i the A power and j the summed B and F powers): f fastest,
//     then a, then b; (2LF+1)(2LA+1)(2LB+1) doubles, overwritten.
//
//   int1e_atomic_fit_test(centre, orbital, fit, out, threshold)
//     one atom, n orbital and m fit functions: prints "Q:" and the orbital overlap Q (n x n),
//     "P:" and the three-function overlaps P (m x n^2, fit function fastest), fits the products
//     c = S_F^-1 P (S_F the fit-function overlap, inverted through its eigenvectors) into out
//     (m x n^2), and prints "Q:" and Q - c^T q, q the fit functions' charges: the overlap
//     minus the charge of each fitted product. Zero when the fit set holds the products.
//   int1e_atomic_fit_test_b(centre1, centre2, orbital1, orbital2, fit1, fit2, out, threshold)
//     the same for the products of the orbital functions of two atoms with the fit functions of
//     both (m = m1 + m2 rows, columns in the order (orbital of atom 1, orbital of atom 2)); out
//     receives m x n1 n2 coefficients and only "Q:" with S12 - c^T q (n1 x n2) is printed.
// Serial on the calling node; scratch from the pool.
//
// Checked in tests/integrals/test_int1e_fit_test.cpp: three s primitives against the closed
// form, s fit functions (and s functions on B) against the overlap with shifted exponents for
// L up to 3, the two layouts, the zero residual of a fit set that holds the products, the pair
// test's charges.
#pragma once

#include "chem/basis.h"
#include "integrals/one_electron/int1e_blocks.h"

namespace molvane {

void int1e_kern_overlap3(const double* ca, const double* cb, const basis_atom_block& a,
                         const basis_atom_block& b, const basis_atom_block& f, double* out,
                         int layout, double threshold);

void int1e_blk_overlap3(double* out, const double* sx, const double* sy, const double* sz,
                        int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb, int lf);

void int1e_atomic_fit_test(const double* centre, const basis_atom_block& orbital,
                           const basis_atom_block& fit, double* out, double threshold);

void int1e_atomic_fit_test_b(const double* centre1, const double* centre2,
                             const basis_atom_block& orbital1, const basis_atom_block& orbital2,
                             const basis_atom_block& fit1, const basis_atom_block& fit2,
                             double* out, double threshold);

} // namespace molvane
