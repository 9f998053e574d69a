// Matrix elements from pair potential vectors: the reverse of pair_expand.h.
//
// After a kernel (kern_charges.h, kern_fit_pairs.h) has written, for every record of a pair list
// of atoms A and B, nvec potential vectors W_v (n(L) doubles at herm2 + v n(L), the Hermite
// components of the potential the record's product feels), the members turn them into matrix
// elements over the spherical functions of the two atoms:
//   out_k(mu, nu) += sum over records of the coefficient products times
//                    sum_k' q_j(k') W_v(k'),
// q_j the assembled quantity of each Cartesian component pair (hermite_assemble.h), transformed
// to spherical components and added per shell pair. So the output holds <chi_mu | W_v | chi_nu>
// of the member's quantity, or its derivatives with respect to the centres of the functions.
//
// Output: m dense nA x nB blocks (column-major, (mu, nu) at mu + nA nu, functions as in
// pair_expand.h), cleared at entry, then accumulated over the records:
//   member                             m          block                   assembly (order)
//   pair_hermite_to_matrix             nvec       v                       product (0)
//   pair_hermite_to_matrix_grad        6 nvec     6v + d (dAx..dBz)       grad (1)
//   pair_hermite_to_matrix_comp        ncomp nvec v ncomp + c             comp, quantities < ncomp
//   (2) pair_hermite_to_matrix_comp_grad   12 nvec    12v + 2d + c, c = 0 the product, 1 grad .
//   grad
//                                                                         comp_grad (3)
//   pair_hermite_to_matrix_b           3 nvec     3v + c (x, y, z), each times 0.5
//                                                                         field with A, B (1)
//   pair_hermite_to_matrix_c           3 nvec     3v + c (x, y, z)        cross (2)
//   pair_hermite_to_matrix_d           9 nvec     9v + 3r + c             field2 with A, B (3)
// Blocks of the product go with coefficient set 1; in the comp members block k goes with set 1
// when k mod ncomp = 0 (ncomp = 2 for comp_grad) and with set 2 otherwise.
// pair_hermite_to_matrix_4c (assembly comp, order 2): per potential the five quantities' results
// (spherical) S0, S1, Z, X, Y become the spinor sub-blocks of the shell pair, the large ones
// T(S0, 0, 0, 0) and the small ones T(S1, Z, X, Y) (spinor_pair_transform and _spin, direction
// +1), added with the coefficient products of their j (large: sets 1 and 3, small: sets 2 and 4,
// as given) into a complex large-component and a complex small-component matrix of 2nA x 2nB
// per potential (column-major, leading dimension 2nA, two-spinor functions as in
// pair_expand.h), cleared at entry. It is the adjoint of pair_hermite_from_density_4c.
//
// values (pair_hermite_to_matrix and _comp only; null for none): before a record's vectors are
// used, K/(2 pi) values[v] is added to entry 0 of its potential vector v, in the record itself,
// so output matrix v gains values[v] times the overlap matrix (each further component of that
// potential values[v] times the integrals of its quantity). The change to the list stays: a
// second call with the same list and values counts them twice.
//
// The records' P is used as it stands; the one-dimensional tables are rebuilt per record.
// Limits, checked once per call and per record (kern_limits.h): shells l <= 9; record L <= 22
// and L >= la + lb + order (la, lb the largest l of the record's primitives). One pool block per
// call.
//
// Tests: tests/integrals/test_pair_transforms.cpp (adjointness with pair_expand.h, the grad member
// against finite differences of the attraction matrix, the cross member against mixed
// derivatives of the overlap, the field member on one centre, untouched shell pairs);
// test_fit_libint.cpp (attraction and the values path against libint2).
#pragma once

#include "integrals/kernels/pair_expand.h"

namespace molvane {

// Adds, for every shell sB of B (outer) and sA of A (inner) whose coefficients for the record's
// primitives are both nonzero, cA cB times block k of table entry (lA, lB) into output matrix k
// at the rows of sA and the columns of sB (k < m; the matrices nA x nB one after another).
void pair_matrix_scatter(const pair_block_table& table, double* out, int nA, int nB, int m,
                         const double* row_a, const double* row_b, const std::int32_t* shell_l_a,
                         const std::int32_t* shell_l_b, int shells_a, int shells_b);
// The same over m ncomp blocks: block k with the set-1 product when k mod ncomp = 0, otherwise
// with the set-2 product; a shell counts as nonzero when either of its coefficients is.
void pair_matrix_scatter_comp(const pair_block_table& table, double* out, int nA, int nB, int m,
                              const double* row_a1, const double* row_b1, const double* row_a2,
                              const double* row_b2, const std::int32_t* shell_l_a,
                              const std::int32_t* shell_l_b, int shells_a, int shells_b, int ncomp);

// The four-component scatter: rows in coefficient sets 1, 3, 2, 4; the table entries hold the
// eight complex sub-blocks per potential (pair_expand.h); out holds the large and small matrix of
// every potential (nA2 x nB2 each).
void pair_matrix_scatter_4c(const pair_block_table& table, std::complex<double>* out,
                            const double* const rows_a[4], const double* const rows_b[4],
                            const std::int32_t* shell_l_a, const std::int32_t* shell_l_b,
                            int shells_a, int shells_b, int nA2, int nB2, int nvec);

void pair_hermite_to_matrix_4c(const prim_pair_record* list, int count, const double centre_a[3],
                               const double centre_b[3], const basis_atom_block& block_a,
                               const basis_atom_block& block_b, std::complex<double>* out,
                               int nvec);

void pair_hermite_to_matrix(prim_pair_record* list, int count, const double* values,
                            const double centre_a[3], const double centre_b[3],
                            const basis_atom_block& block_a, const basis_atom_block& block_b,
                            double* out, int nvec);
void pair_hermite_to_matrix_grad(const prim_pair_record* list, int count, const double centre_a[3],
                                 const double centre_b[3], const basis_atom_block& block_a,
                                 const basis_atom_block& block_b, double* out, int nvec);
// ncomp = 1, 2 or 5 (checked).
void pair_hermite_to_matrix_comp(prim_pair_record* list, int count, const double* values,
                                 const double centre_a[3], const double centre_b[3],
                                 const basis_atom_block& block_a, const basis_atom_block& block_b,
                                 double* out, int ncomp, int nvec);
void pair_hermite_to_matrix_comp_grad(const prim_pair_record* list, int count,
                                      const double centre_a[3], const double centre_b[3],
                                      const basis_atom_block& block_a,
                                      const basis_atom_block& block_b, double* out, int nvec);
void pair_hermite_to_matrix_b(const prim_pair_record* list, int count, const double centre_a[3],
                              const double centre_b[3], const basis_atom_block& block_a,
                              const basis_atom_block& block_b, double* out, int nvec);
void pair_hermite_to_matrix_c(const prim_pair_record* list, int count, const double centre_a[3],
                              const double centre_b[3], const basis_atom_block& block_a,
                              const basis_atom_block& block_b, double* out, int nvec);
void pair_hermite_to_matrix_d(const prim_pair_record* list, int count, const double centre_a[3],
                              const double centre_b[3], const basis_atom_block& block_a,
                              const basis_atom_block& block_b, double* out, int nvec);

} // namespace molvane
