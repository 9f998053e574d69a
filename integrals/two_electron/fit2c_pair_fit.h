// The pair-atomic two-centre fit: every product of two orbital basis functions, a on atom j and
// b on atom i, expanded in the fitting functions of j and i only (of the one atom when i = j),
// minimising the Coulomb norm of the fitting error under the condition that the fitted product
// carries the product's charge.
//
// For one ordered atom pair (i, j): the fitting set is the l = nf_j functions of j, then (j != i)
// the m = nf_i functions of i, u = l + m; the products p = a + nb_j b (r = nb_j nb_i of them);
//   D (u x r)   the three-index integrals (ab|P), screened shell triple by shell triple at t';
//   V (u x u)   the two-centre metric (P|Q) of the set;
//   s (r)       the product charges: the overlap (a|b), or with the second coefficient set the
//               first-set overlap plus half the second-set kinetic-energy integral;
//   q (u)       the fitting functions' integrals over all space.
// fit2c_constrained_solve: V+ = sum over the eigenpairs with lambda >= eps of v v^T / lambda (the
// rest dropped), g = V+ q, M = q.g, e = s - D^T g, Z = V+ D + g (e / M)^T when M >= eps, else
// Z = V+ D. So sum_P q[P] Z(P, p) = s[p] whenever the condition is kept.
//
// fit2c_pair_fit(coefficients, index, basis, fit, plan, neighbours, four, t, eps) writes on every
// node, for the atoms that the plan gives it:
//   index record (int32, 4n^2 + 20n + 16 bytes): n, c (own atoms), the first orbital function of
//     every atom (n + 1), the first fitting function of every atom (n + 1), the own atoms
//     ascending then -1 (n), the neighbour table (n x n, rows ended by -1 when shorter than n);
//     8n reserved bytes are never written;
//   coefficient record (doubles): for each own atom i and each neighbour j of its row, the
//     neighbour-fit block nb_i nb_j nf_j (element (P, a, b) at P + nf_j (a + nb_j b)), then, for
//     j != i, the own-fit block nb_i nb_j nf_i in the same order.
// Work is t' = t / 1000 throughout. Timer "Two-Center Fit" (started and stopped here; the caller
// resets and reports it). Collective only through the timer: no messages, every node writes its
// own store. A node without own atoms writes a full index record and an empty coefficient record.
//
// Tests: tests/integrals/test_fit2c_pair_fit.cpp (the blocks against the dense three-index
// integrals, metric and overlap of water solved by a plain linear solve, the charge condition,
// the record layout, the symmetry of (i, j) and (j, i), dropped conditions and eigenvalues).
#pragma once

#include "chem/basis.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace molvane {

void fit2c_pair_fit(std::string_view coefficients, std::string_view index,
                    const basis_record& basis, const basis_record& fit,
                    std::span<const std::int32_t> plan, std::span<const std::int32_t> neighbours,
                    int four, double threshold, double eps);

// Z (u x r, column-major) from D (u x r), packed V (u(u+1)/2), s (r), q (u). V is not changed.
void fit2c_constrained_solve(double* Z, const double* D, const double* V, const double* s,
                             const double* q, int u, int r, double eps);

// The dense u x u pseudo-inverse V+ of packed V: sum of v v^T / lambda over the eigenpairs with
// lambda >= eps (eigen_serial: Householder reduction and QL, faster than Jacobi at the sizes of
// the pair sets, the hot spot of the fit).
void fit2c_pseudo_inverse(double* Vp, const double* V, int u, double eps);

// Packed V (u(u+1)/2) of the pair's fitting set: the functions of j, then (unless `same`) of i.
void fit2c_pair_metric(double* V, const basis_atom_block& fit_j, const basis_atom_block& fit_i,
                       const double* centre_j, const double* centre_i, bool same);

// s (nb_j nb_i, a on j fastest) and q (u) of the pair.
void fit2c_pair_charges(double* s, double* q, const basis_atom_block& orbital_j,
                        const basis_atom_block& orbital_i, const basis_atom_block& fit_j,
                        const basis_atom_block& fit_i, const double* centre_j,
                        const double* centre_i, bool same, int four, double tp);

// The two blocks of the ordered pair (i, j): the neighbour-fit block (nf_j rows) and, for j != i,
// the own-fit block (nf_i rows), both r columns. `same` = (i == j).
void fit2c_pair_coefficients(double* neighbour_block, double* own_block,
                             const basis_atom_block& orbital_j, const basis_atom_block& orbital_i,
                             const basis_atom_block& fit_j, const basis_atom_block& fit_i,
                             const double* centre_j, const double* centre_i, bool same, int four,
                             double tp, double eps);

// D (u x nb_j nb_i): (ab|P) for a on j, b on i against the fitting functions of j (set offset
// 0) and, unless `same`, of i (offset nf_j); element (P, a, b) at P + u (a + nb_j b).
void ri3c_pair_fit_block(double* D, const basis_atom_block& orbital_j,
                         const basis_atom_block& orbital_i, const basis_atom_block& fit_j,
                         const basis_atom_block& fit_i, const double* centre_j,
                         const double* centre_i, bool same, int four, double tp);

} // namespace molvane
