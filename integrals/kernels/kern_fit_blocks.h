// Coulomb kernels over contracted atom blocks: the fit metric block of two fitting atoms with its
// first and second derivatives and its exponent derivatives, and the three-index blocks of an
// orbital pair list of two atoms with a fitting atom (and their fitting-exponent derivatives).
//
// Each primitive of a fitting atom block is one record of fit_prim_records_build (fit_records.h):
// p = the exponent, P = the atom, L = its largest l, K = 1, and its vectors the expansions of its
// spherical components times alpha^(-3/2) (2 alpha)^-l: 2l+1 vectors when its lowest l is l > 0,
// otherwise (L+1)^2 with the components of l at vector o = l^2 (o = 0 in the first case).
// Functions of a block are numbered shell after shell, 2l+1 per shell, in the spherical order of
// sph_transform.h; coefficients are those of set 1 (row per primitive, shell fastest).
//
// Two-centre blocks (cube at P_A - P_B, Boys values seeded with sqrt(rho) 2 pi^(5/2), rho =
// ab/(a+b), no threshold; B's vectors carry the sign (-1)^(t+u+v)):
//   out[c nfA nfB + fB nfA + fA] (cleared) = sum over primitives i of B, j of A and the shells
//   s of B, t of A using them of cA cB sum_{k, tau} vA[k] (-1)^|tau| vB[tau] R[k + tau + off_c]
// with off_c: kern_fit_metric_block the value (1 component), _grad the derivatives with respect
// to A's position x, y, z (3), _hess xx, xy, yy, xz, yz, zz (6).
// kern_fit_metric_block_dexp: for each primitive i of B (exponent b) with the value M and
//   M' = the same with -0.25/b^2 times the Laplacian (offsets 2 + 82 + 3362) plus -1.5/b times
//   the value in place of R,
//     vals[i shells_B + s] += sum cA D M               (the contracted value without cB),
//     dexp[i]              += sum cB cA D (M' - (l_s / b) M),
//   D = dens[fB nfA + fA]: dexp[i] is the derivative of sum D (A|B) with respect to b, the
//   coefficients (which multiply the bare primitives) held fixed, since
//   -r^2 S_lm e^(-b r^2) = (-Laplacian / (4 b^2) - (1.5 + l) / b) S_lm e^(-b r^2).
//
// Three-index blocks (pair list of pair_lists_rihf, pair_lists.h: prim_a of block A, prim_b of
// block B, one normalised vector per spherical function pair, vector
// v = nA oB + (2ls+1) oA + mB (2lt+1) + mA; fitting records as above; cube at P - C seeded with
// sqrt(rho) K of the pair record; the fitting side carries the sign):
//   kern_ri3c_hermite_rihf_b: out[((fB nfA + fA) nfF + fF] (cleared) = the integrals (fB fA|fF);
//   kern_ri3c_hermite_rihf_c: vals[q shells_F + u] += sum cA cB D M, dexp[q] += sum cF cA cB D
//     (M' - (l_u / g) M) for the fitting primitives q (exponent g), D = dens in the layout of
//     rihf_b's out, M' with the Laplacian with respect to the fitting centre.
//
// The primitives of the inner loop are contracted with the cube into accumulators per shell
// (their coefficients applied there) and meet the outer primitive's vectors once per shell; only
// the components of each vector that can be nonzero take part (eri_core.h). One pool block per
// call. Limits, checked once per call with a message naming the kernel (kern_limits.h): shells
// l <= 9 (so at most 100 vectors per primitive and 10,000 products of vector counts per
// primitive pair), record L <= 22, orders L_A + L_B (+ 2 for the derivatives) <= 40.
//
// Tests: tests/integrals/test_coulomb_blocks.cpp and test_coulomb_libint.cpp (the metric of the
// shipped fitting sets against kern_coulomb2c_deriv and libint2, symmetric positive definite;
// derivatives against finite differences and their same-atom and swap rules; a primitive mixing s
// and p; the exponent derivatives against finite differences; three-index blocks against libint2
// and the extended- precision reference).
#pragma once

#include "integrals/kernels/pair_list.h"

namespace molvane {

struct basis_atom_block; // chem/basis.h

void kern_fit_metric_block(double* out, const prim_pair_record* list_a,
                           const prim_pair_record* list_b, const basis_atom_block& block_a,
                           const basis_atom_block& block_b);
void kern_fit_metric_block_grad(double* out, const prim_pair_record* list_a,
                                const prim_pair_record* list_b, const basis_atom_block& block_a,
                                const basis_atom_block& block_b);
void kern_fit_metric_block_hess(double* out, const prim_pair_record* list_a,
                                const prim_pair_record* list_b, const basis_atom_block& block_a,
                                const basis_atom_block& block_b);
void kern_fit_metric_block_dexp(double* dexp, double* vals, const double* dens,
                                const prim_pair_record* list_a, const prim_pair_record* list_b,
                                const basis_atom_block& block_a, const basis_atom_block& block_b);

void kern_ri3c_hermite_rihf_b(double* out, const prim_pair_record* fit,
                              const prim_pair_record* pairs, int count,
                              const basis_atom_block& block_f, const basis_atom_block& block_a,
                              const basis_atom_block& block_b);
void kern_ri3c_hermite_rihf_c(double* dexp, double* vals, const double* dens,
                              const prim_pair_record* fit, const prim_pair_record* pairs, int count,
                              const basis_atom_block& block_f, const basis_atom_block& block_a,
                              const basis_atom_block& block_b);

} // namespace molvane
