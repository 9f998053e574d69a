// Pair-density Hermite expansions: the atom-pair block of one or more density matrices turned,
// primitive pair by primitive pair, into packed Hermite vectors of the records of a pair list.
//
// For one pair of atoms A, B and a list of `count` records (pair_list.h) the members write, per
// record, for density v and block d, the expansion
//   sum_{mu in A, nu in B} D_v(mu, nu) q_d(chi_mu, chi_nu)  restricted to the record's primitives,
// q_d the assembled quantity (hermite_assemble.h), in Hermite Gaussians of exponent p at P,
// without the factor K (the consuming kernels multiply by it): n(L) doubles at
// herm + (blocks v + d) n(L), L the record's L. Blocks per density: 1 (plain, comp), 6 (grad:
// dAx, dAy, dAz, dBx, dBy, dBz), 21 (hess: A with A, B with B, B row by A column).
//
// Densities: dense nA x nB blocks (column-major, (mu, nu) at mu + nA nu; nX = the spherical
// functions of atom X by shell, 2l+1 components in the order of sph_transform.h), one after
// another; with several components block v ncomp + c is component c of density v.
// Four-component densities: per density a complex large-component matrix of 2nA x 2nB
// (column-major, leading dimension 2nA) and then the small-component one, over the two-spinor
// functions: per shell of l the 2l of j = l - 1/2, then the 2l + 2 of j = l + 1/2 (spinor.h),
// shell after shell. Their four (j, j') sub-blocks of each shell pair are weighted by the
// product of the two functions' coefficients of their j (large: set 1 for j = l - 1/2, set 3
// for j = l + 1/2; small: sets 2 and 4, as given, without further factors), and the spinor
// transform (spinor_pair_transform and _spin, direction -1) turns them into five real
// components per density: the scalar part of the large block (component 0, quantity 0), the
// scalar part of the small block (1) and its z, x, y spin parts (2, 3, 4), each weighting the
// quantity of its index.
// Component 0 of a density goes with coefficient set 1 and quantity 0 (the product); components
// 1.. go with set 2 and quantities 1.. (grad_A . grad_B, then z, x, y of grad_A x grad_B); all
// components of one density add into the same vectors.
//
// values (null for none): values[i] += K/(2 pi) entry 0 of vector i (i = blocks v + d), summed
// over the records: the integral over space of the density (or derivative) expanded there.
//
// Per record: P = (aA + bB)/p is stored back; la, lb are the largest l of the two primitives;
// the record's vectors are cleared and rewritten; the one-dimensional tables are built for the
// record (E to (la + e, lb + e), derivative kinds to (la, lb)); the density blocks of every shell
// pair with nonzero coefficients are gathered per (lA, lB) into a pair_block_table, turned to
// Cartesian blocks and, for each Cartesian component pair, weight the assembled vectors.
// The multi-component members also lay the workspace out again: herm2 = herm and the next
// record's herm = herm + blocks nvec n(L) (so a second set of the list is given up; the list's
// workspace must hold the vectors so laid out).
//
// Limits, checked once per call and per record (kern_limits.h): shells l <= 9; record
// L <= 22 and L >= la + lb + k, k the member's assembly order (0 plain, 1 grad, 2 hess and
// comp, 3 comp_grad, 4 comp_hess), so that every assembled component fits the record's vectors.
// One pool block per call.
//
// Tests: tests/integrals/test_pair_transforms.cpp (the telling s-s record, ratios and the
// one-component comp member, the workspace of the multi-component members, adjointness with
// pair_matrix.h, grad, hess, comp_grad and comp_hess against finite differences);
// tests/integrals/test_pair_4c.cpp (the four-component members against the five-component
// real member, zero small components, adjointness with pair_hermite_to_matrix_4c, 4c_grad
// against finite differences).
#pragma once

#include "integrals/kernels/pair_list.h"

#include <complex>
#include <cstdint>

namespace molvane {

struct basis_atom_block; // chem/basis.h

// Spherical blocks of one record per pair of angular momenta: entry lB * 10 + lA (lA, lB <=
// 9) points at m consecutive (2lA+1) x (2lB+1) blocks, element (mA, mB) at mA + (2lA+1) mB.
inline constexpr int pair_block_table_l = 10;
struct pair_block_table {
  double* entry[pair_block_table_l * pair_block_table_l];
};

// entry[0] holds the start of the block region on entry: for lB = 0..lb (outer) and lA = 0..la
// (inner) sets entry lB * 10 + lA to the next free position and clears m (2lA+1)(2lB+1)
// doubles there.
void pair_block_table_init(pair_block_table& table, int la, int lb, int m);

// Adds the (2lA+1) x (2lB+1) density blocks of every shell pair (sB outer, sA inner, shells with
// a zero coefficient for the record's primitives skipped) times cA cB into block k of table
// entry (lA, lB), k < nvec; row_a, row_b are the coefficient rows of the two primitives (one
// coefficient per shell), shell_l_* the shells' l.
void pair_density_gather(pair_block_table& table, const double* densities, int nA, int nB, int nvec,
                         const double* row_a, const double* row_b, const std::int32_t* shell_l_a,
                         const std::int32_t* shell_l_b, int shells_a, int shells_b);
// The same for ncomp components per density (nvec ncomp blocks): component 0 weighted by the
// set-1 product cA cB, the others by the set-2 product cA' cB'; a shell counts as nonzero when
// either of its coefficients is.
void pair_density_gather_comp(pair_block_table& table, const double* densities, int nA, int nB,
                              int nvec, const double* row_a1, const double* row_b1,
                              const double* row_a2, const double* row_b2,
                              const std::int32_t* shell_l_a, const std::int32_t* shell_l_b,
                              int shells_a, int shells_b, int ncomp);

// Four-component gather: rows_a and rows_b are the primitives' coefficient rows in sets 1, 3, 2
// and 4; nA2 = 2 nA, nB2 = 2 nB. Table entry (lA, lB) holds per density its eight complex
// sub-blocks, large (j-, j-), (j+, j-), (j-, j+), (j+, j+), then the small ones, each
// column-major with its own row count (2lA or 2lA + 2) as leading dimension (16 real blocks of
// the entry per density). A shell counts as nonzero when any of its four coefficients is.
void pair_density_gather_4c(pair_block_table& table, const std::complex<double>* densities,
                            const double* const rows_a[4], const double* const rows_b[4],
                            const std::int32_t* shell_l_a, const std::int32_t* shell_l_b,
                            int shells_a, int shells_b, int nA2, int nB2, int nvec);

// The members (records built with extra_l >= the assembly order and room for the vectors).
void pair_hermite_from_density(prim_pair_record* list, int count, double* values,
                               const double centre_a[3], const double centre_b[3],
                               const basis_atom_block& block_a, const basis_atom_block& block_b,
                               const double* densities, int nvec);
void pair_hermite_from_density_grad(prim_pair_record* list, int count, double* values,
                                    const double centre_a[3], const double centre_b[3],
                                    const basis_atom_block& block_a,
                                    const basis_atom_block& block_b, const double* densities,
                                    int nvec);
void pair_hermite_from_density_hess(prim_pair_record* list, int count, const double centre_a[3],
                                    const double centre_b[3], const basis_atom_block& block_a,
                                    const basis_atom_block& block_b, const double* densities,
                                    int nvec);
// ncomp = 1, 2 or 5 (its drivers refuse others; here checked).
void pair_hermite_from_density_comp(prim_pair_record* list, int count, double* values,
                                    const double centre_a[3], const double centre_b[3],
                                    const basis_atom_block& block_a,
                                    const basis_atom_block& block_b, const double* densities,
                                    int ncomp, int nvec);
// Two components: component 0 weights blocks 0..5 (derivatives of the product), component 1
// blocks 6..11 (derivatives of grad_A . grad_B); 6 vectors per density.
void pair_hermite_from_density_comp_grad(prim_pair_record* list, int count, double* values,
                                         const double centre_a[3], const double centre_b[3],
                                         const basis_atom_block& block_a,
                                         const basis_atom_block& block_b, const double* densities,
                                         int nvec);
// Two components, 21 vectors per density (second derivatives of the product and of
// grad_A . grad_B).
void pair_hermite_from_density_comp_hess(prim_pair_record* list, int count, double* values,
                                         const double centre_a[3], const double centre_b[3],
                                         const basis_atom_block& block_a,
                                         const basis_atom_block& block_b, const double* densities,
                                         int nvec);

// Four-component densities (above), one vector per density of the five derived components
// (assembly order 2), and its centre derivatives (6 vectors per density, order 3). The records'
// workspace is laid out again as for the multi-component members.
void pair_hermite_from_density_4c(prim_pair_record* list, int count, const double centre_a[3],
                                  const double centre_b[3], const basis_atom_block& block_a,
                                  const basis_atom_block& block_b,
                                  const std::complex<double>* densities, int nvec);
void pair_hermite_from_density_4c_grad(prim_pair_record* list, int count, const double centre_a[3],
                                       const double centre_b[3], const basis_atom_block& block_a,
                                       const basis_atom_block& block_b,
                                       const std::complex<double>* densities, int nvec);

} // namespace molvane
