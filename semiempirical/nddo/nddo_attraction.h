// The NDDO core-attraction matrices: every atom's core is a charge Z = nval attracting the
// valence electrons. Layouts and the molecule view: nddo_atoms.h.
//
// Spherical part: for a one-centre product of two functions of one shell l, the attraction is
// the full integral with zeta = av, minus its spherical part (the s-s integral with zeta = av,
// n = nr[l]), plus the spherical part with zeta = aq. It changes only the diagonal of the (l, l)
// shell block, every component by the same amount; with aq = av it vanishes.
//
// Block builders:
//   nddo_block_attraction2c  nbf_A x nbf_A: V^K = -Z_K (mu_A nu_A|g_K), g_K the unit Gaussian
//                            charge of exponent 1e8 on K; zeta = av with the spherical
//                            correction, or with model word 2 of A = 0 only the shell
//                            diagonals, each the s-s value with zeta = aq; nG = na word 0 when K
//                            is A, word 2 otherwise; d = 1: the derivatives by A
//   nddo_block_attraction3c  nbf_A x nbf_B: V^K = -Z_K s <mu_A|1/|r - K||nu_B>; zeta = ah, or av
//                            (with the spherical correction) when A = B and K is another atom;
//                            s = 1 + cq_A[la] when A != B and K = A, 1 + cq_B[lb] when K = B,
//                            1 otherwise; nG = na word 0; d = 1: six blocks, by A then by B
//
// Entry points:
//   nddo_core_attraction2c       adds to every one-centre block (A, A): mode >= 1: diag(h) +
//                                sum over K != A of V^K; mode < 0: diag(h) - V^A; mode 0: sum
//                                over all K of V^K
//   nddo_core_attraction2c_grad  adds d/dR of sum_A sum_(K != A) sum_(mu nu on A) D V^K
//   nddo_core_attraction3c       adds sum over K of V^K to every block; with flag != 0 the term
//                                K = j = i is diag(h)
//   nddo_core_attraction3c_grad  adds d/dR of sum D V^K over all blocks and cores but K = j = i
#pragma once

#include "semiempirical/nddo/nddo_atoms.h"

namespace molvane {

void nddo_block_attraction2c(double* out, const double* A, const double* K,
                             const nddo_element_record& ea, const nddo_element_record& ek, int d);
void nddo_block_attraction3c(double* out, const double* A, const double* B, const double* K,
                             const nddo_element_record& ea, const nddo_element_record& eb,
                             const nddo_element_record& ek, int d);

void nddo_core_attraction2c(double* H, int mode, const nddo_molecule& mol);
void nddo_core_attraction2c_grad(const double* D, double* gradient, const nddo_molecule& mol);
void nddo_core_attraction3c(double* H, int flag, const nddo_molecule& mol);
void nddo_core_attraction3c_grad(const double* D, double* gradient, const nddo_molecule& mol);

} // namespace molvane
