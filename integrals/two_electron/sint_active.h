// Quartet kernels of the active-space methods over the stored two-electron integral record
// (eri_record.h): the Fock matrix of a density with the Coulomb and exchange integrals of all
// active orbital pairs in one pass, and the two-particle density of the active-space gradient
// written in place of the integrals.
//
// Both work on one block (i j | k l) of a stored record, values v (i slowest, l fastest) at
// functions (e, f, g, h), and on shell-pair block layouts (sint_layout.h) of `slots` interleaved
// n x n matrices; a quartet's twelve blocks come as sint_quartet_blocks.
//
// sint_kernel_active_fock(v, in, out, si, sj, sk, sl, A): slots = 2A + 1. Input slot 0 is a
// symmetric density D, slots 1..A symmetric pair matrices P_p, slots A+1..2A any matrices Q_p
// (full squares). For every stored value x (which carries the record's symmetry weight) the output
// gains
//   slot 0:   4x D_kl[g,h] at ij[e,f] and 4x D_ij[e,f] at kl[g,h] (Coulomb), -x D_jl[f,h] at
//             ik[e,g], -x D_ik[e,g] at jl[f,h], -x D_jk[f,g] at il[e,h], -x D_il[e,h] at jk[f,g]
//             (exchange);
//   slot p:   x P_kl[g,h] at ij[e,f] and x P_ij[e,f] at kl[g,h];
//   slot A+p: x Q at the eight exchange positions, ik[e,g] from jl[f,h], ki[g,e] from lj[h,f],
//             il[e,h] from jk[f,g], li[h,e] from kj[g,f], jk[f,g] from il[e,h], kj[g,f] from
//             li[h,e], jl[f,h] from ik[e,g], lj[h,f] from ki[g,e].
// Summed over a whole record and scattered (sint_gather_scatter; packed sums both triangles) this
// gives, with J(M)[mu,nu] = sum (mu nu|lambda sigma) M[lambda,sigma] and K(M)[mu,nu] =
// sum (mu lambda|nu sigma) M[lambda,sigma]: slot 0 packed = 2 J(D) - K(D); slot p packed =
// J(P_p) / 2; slot A+p dense = K(Q_p).
//
// sint_kernel_cas_density(v, in, si, sj, sk, sl, A): slots = 2A + 2: D1, Y, then P_p and X_p
// (p < A), all symmetric. Every value of the block is replaced (the integral is discarded) by
//   2 (D1_ij Y_kl + Y_ij D1_kl) - (D1_ik Y_jl + Y_ik D1_jl + D1_il Y_jk + Y_il D1_jk) / 2
//     + 4 sum_p (P_ij X_kl + X_ij P_kl)_p
// at the function quartet, without symmetry weights (the gradient readers apply them).
//
// Tests: tests/correlation/test_corr_active.cpp (through corr_active_integrals_stored and
// corr_stored_integrals_update against dense formulas of the unfolded integrals).
#pragma once

#include "integrals/two_electron/sint_layout.h"

namespace molvane {

void sint_kernel_active_fock(const double* v, const sint_quartet_blocks<const double>& in,
                             const sint_quartet_blocks<double>& out, int si, int sj, int sk, int sl,
                             int A);
void sint_kernel_cas_density(double* v, const sint_quartet_blocks<const double>& in, int si, int sj,
                             int sk, int sl, int A);

} // namespace molvane
