// One-centre integrals of a spherical atom in its own Gaussian basis, per
// angular momentum: the matrices that the spherical-atom solver diagonalises,
// the Coulomb-fitting integrals of its density and the radial functions at a
// radius. All are pure computations on one node.
//
// Radial functions. Shell p of angular momentum l has the radial part
// R_p(r) = sum_i u_ip r^l exp(-a_i r^2) over the atom block's distinct
// exponents a_i (coefficients u of set 1; set 2 the second component for
// four = 1, sets 1..4 the spinor components for four >= 2). The angular parts
// are normalised to 4 pi, so the overlap of two primitives of one l is
// I(2l+2, a_i + a_j) with I = gauss_radial_integral.
//
// Layout. Shells of one l are numbered 0..n_l-1 in block order; a matrix of l
// is packed over them, element (p, q), p >= q, at p(p+1)/2 + q. "Per l" is an
// array of lmax+1 matrices; "per component" (four >= 2) is an array of
// 2 lmax + 1 matrices, component 0 the s shells and, for l >= 1, component
// 2l-1 the j = l-1/2 and component 2l the j = l+1/2 spinors, each over the
// shells of l = (c+1)/2 (atom_component_l).
//
// Radial factors. For every primitive pair i >= j (t = a_i + a_j, halved on
// the diagonal) and every l the pair reaches, a factor R is scattered as
// M_l[p,q] += R (u_ip u_jq + u_iq u_jp). With the point-nucleus moments
// D = I(2l-1, t), E = I(2l+1, t), F = I(2l+3, t) (or G(l-1,0,t,xi),
// G(l,0,t,xi), G(l+1,0,t,xi) and the prefactor (xi/pi)^(3/2) for a Gaussian
// nucleus of exponent xi, G = gauss_coulomb_radial), the factors are
//   overlap      set 1: I(2l+2, t); second sets: a_i a_j I(2l+4, t)
//   kinetic      2 a_i a_j I(2l+4, t) (four = 0); four >= 1: the same times
//                c [X - c Y], X = mixed products of sets 1 and 2, Y = set 2
//   nuclear      set 1: -f E; four = 1 set 2: -f (a_i a_j F - (l/2) t E
//                + (l/2)(l+1/2) D); four >= 2 set 4 and set 2 of s:
//                -f a_i a_j F, set 2 of j = l-1/2: -f ((l+1/2)^2 D
//                - (l+1/2) t E + a_i a_j F)
//   screening    as nuclear with -f (D, E, F) replaced by the sums over the
//                Gaussian charges +sum_k q_k G(l-1|l|l+1, 0, t, alpha_k)
//   core pot.    sum over the terms c r^(n-2) e^(-z r^2) of the local channel
//                and, for l < lmax of the entry, of channel l:
//                c I(2l + n, t + z)
// The overlap, kinetic and nuclear kernels zero their matrices first; the
// screening and core-potential kernels add to them.
//
// Accuracy: every kernel agrees with extended-precision radial quadrature of
// its defining integrals to 1e-12 relative (tests/scf/test_atom_integrals.cpp
// against tests/scf/data/atom_integrals_reference.txt).
#pragma once

#include "chem/basis.h"
#include "chem/ecp.h"

#include <cstdint>
#include <span>

namespace molvane {

// Per-l or per-component matrices (packed or blocked as each kernel says).
using atom_matrices = std::span<double* const>;

// Angular momentum of spinor component c (0 s, 2l-1 and 2l for l >= 1).
constexpr int atom_component_l(int c) {
  return (c + 1) / 2;
}
// Packed size of the matrix of n shells.
constexpr std::int64_t atom_packed(int n) {
  return std::int64_t{n} * (n + 1) / 2;
}
// Shells of angular momentum l in the block (0 above its lmax).
int atom_shells(const basis_atom_block& b, int l);

// Gaussian screening charges of the other Z - 1 electrons of element z:
// writes up to 6 exponents (descending) and charges q'_k, normalised so that
// sum_k q'_k exp(-alpha_k r^2) integrates to Z - 1. Returns the number of
// terms: 0 for z <= 1, -1 for z > 102.
constexpr int atom_screening_max_terms = 6;
constexpr int atom_screening_max_z = 102;
int atom_screening_table(double* exponents, double* charges, int z);
// The stored row of element z (charges as stored, summing to Z - 1 up to the
// rounding of the stored digits); the term count as above.
int atom_screening_row(double* exponents, double* charges, int z);

// Matrix kernels (per l for four = 0 and 1, per component for four >= 2).
void atom_overlap(atom_matrices m, const basis_atom_block& b);
void atom_overlap_sr(atom_matrices m, const basis_atom_block& b);
void atom_overlap_2c(atom_matrices m, const basis_atom_block& b);
void atom_kinetic(atom_matrices m, const basis_atom_block& b);
void atom_kinetic_sr(atom_matrices m, const basis_atom_block& b);
void atom_kinetic_2c(atom_matrices m, const basis_atom_block& b);
// Nucleus of charge zq; xi > 0 a Gaussian nucleus of that exponent.
void atom_nuclear(atom_matrices m, const basis_atom_block& b, double zq, double xi);
void atom_nuclear_sr(atom_matrices m, const basis_atom_block& b, double zq, double xi);
void atom_nuclear_2c(atom_matrices m, const basis_atom_block& b, double zq, double xi);
// Adds the potential of the Gaussian charges (normalised as returned by
// atom_screening_table).
void atom_screening(atom_matrices m, const basis_atom_block& b, const double* exponents,
                    const double* charges, int terms);
void atom_screening_sr(atom_matrices m, const basis_atom_block& b, const double* exponents,
                       const double* charges, int terms);
void atom_screening_2c(atom_matrices m, const basis_atom_block& b, const double* exponents,
                       const double* charges, int terms);
// Adds the core potential of the entry (nothing when it has no core electrons).
void atom_ecp_matrix(atom_matrices m, const basis_atom_block& b, const ecp_entry& entry);

// Fitting integrals over the s-type functions of the fit block (its L = 0
// shells, one function each, in shell order; d_mk set-1 coefficients).
int atom_fit_s_count(const basis_atom_block& fit);
// M_kl = (g_k|g_l), packed over k >= l.
void atom_fit_metric(const basis_atom_block& fit, double* metric);
// (k|pq) per l (per component for the 2c form): nf_s consecutive packed
// blocks, the block of fitting function k at k n_l(n_l+1)/2. The plain form
// uses set 1; the sr and 2c forms the nuclear_sr and nuclear_2c factors with
// each fitting Gaussian in place of the nucleus and d_mk in place of -f.
void atom_fit_3c(atom_matrices three_centre, const basis_atom_block& b,
                 const basis_atom_block& fit);
void atom_fit_3c_sr(atom_matrices three_centre, const basis_atom_block& b,
                    const basis_atom_block& fit);
void atom_fit_3c_2c(atom_matrices three_centre, const basis_atom_block& b,
                    const basis_atom_block& fit);
// Spherically averaged four-index blocks (set 1): for every pair l' <= l,
// block l(l+1)/2 + l', B[pq][rs] = (R_p R_q | R_r R_s) with pq over the
// packed pairs of l (rows) and rs over those of l' (columns, fastest).
void atom_coulomb_4c(atom_matrices blocks, const basis_atom_block& b);
// Doubles of the four-index block of the pair (l, l').
std::int64_t atom_coulomb_4c_size(const basis_atom_block& b, int l, int lp);

// Values at radius r (set 1; primitives with a r^2 > 40 are skipped):
// R_p(r) and R'_p(r) per l, shells of l in order.
void atom_basis_values(const basis_atom_block& b, atom_matrices values, atom_matrices derivatives,
                       double r);
void atom_basis_radial_values(atom_matrices values, const basis_atom_block& b, double r);
// g_k(r) and g'_k(r) of the s-type fitting functions, in shell order.
void atom_fit_values(const basis_atom_block& fit, double* values, double* derivatives, double r);

} // namespace molvane
