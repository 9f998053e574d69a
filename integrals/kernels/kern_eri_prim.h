// Primitive quartet kernels: electron-repulsion integrals of one bra and one ket primitive-pair
// record for all their component pairs at once (McMurchie-Davidson).
//
// Records come from the screened pair lists (pair_lists.h) filled by pair_fill.h; a kernel reads
// p, K, P, L and herm of both. With rho = p_bra p_ket / (p_bra + p_ket) and
//   pref = sqrt(rho) K_bra K_ket / (2 pi^(5/2)),
// a quartet is screened out when threshold >= |pref| (equality screens; a NaN pref never does):
// value kernels then return 1 and leave their output untouched, derivative kernels add
// nothing. Otherwise the cube of order L_bra + L_ket (one less for the derivative kernels) is
// taken at P_bra - P_ket and
//   I(u, w) = sum_t sum_tau u[t] (-1)^|tau| w[tau] R[key(t) + key(tau)]
// for bra vector u and ket vector w (eri_core.h). n_bra = (2lA+1)(2lB+1) and
// n_ket = (2lC+1)(2lD+1) are the component pairs; vector s of pair j is at herm + (j S + s) n(L).
//
// Output blocks are n_bra n_ket doubles, element (ket pair i, bra pair j) at i n_bra + j,
// overwritten. Density blocks of the derivative kernels have that layout. The gradient holds
// A(x, y, z), B, C, D (A, B the bra record's centres, C, D the ket's) and is added to.
//
//   kernel                 S   blocks
//   kern_eri_prim_quartet  1   one: I(vector 0, vector 0)
//   _magnetic              4   six: 0..2 I(bra 1..3, ket 0), 3..5 I(bra 0, ket 1..3)
//   _ls                    2   four: (bra v, ket w) = (0,0), (1,0), (0,1), (1,1)
//   _5x5                   5   25: block 5 w + v = I(bra vector v, ket vector w)
//   _grad                  7   gradient from the vector-0 contraction with the derivative
//                              vectors 1..6 of the other side
//   _ls_grad              14   four densities (v, w) as _ls; derivative k of vector v is 2 + 6v + k
//   _5x5_grad             35   25 densities as _5x5; derivative k of vector v is 5 + 6v + k
//   _4c, _4c_grad          5/35 the 5x5 kernels and the spinor quartet transform (spinor.h):
//                              blocks LL|LL, SS|LL, LL|SS, SS|SS
// In the derivative kernels the vectors 0..m-1 that meet the cube are read to order L - 1.
//
// One pool block per call; the caller's vectors are never modified. Orders: L <= 22 per record
// and L_bra + L_ket <= 40 (the callers check once per list, kern_eri.h).
// Accuracy: 1e-12 of each block's largest value against an extended-precision
// McMurchie-Davidson evaluation (tests/integrals/test_kern_eri.cpp), which also checks the
// screening equality, the transposition under bra-ket exchange and the gradient against finite
// differences.
#pragma once

#include "integrals/kernels/pair_list.h"

#include <complex>

namespace molvane {

int kern_eri_prim_quartet(double* out, const prim_pair_record& bra, const prim_pair_record& ket,
                          int n_bra, int n_ket, double threshold);
int kern_eri_prim_quartet_magnetic(double* out, const prim_pair_record& bra,
                                   const prim_pair_record& ket, int n_bra, int n_ket,
                                   double threshold);
int kern_eri_prim_quartet_ls(double* out0, double* out1, double* out2, double* out3,
                             const prim_pair_record& bra, const prim_pair_record& ket, int n_bra,
                             int n_ket, double threshold);
int kern_eri_prim_quartet_5x5(double* const out[25], const prim_pair_record& bra,
                              const prim_pair_record& ket, int n_bra, int n_ket, double threshold);
int kern_eri_prim_quartet_4c(std::complex<double>* const out[4], const prim_pair_record& bra,
                             const prim_pair_record& ket, int la, int lb, int lc, int ld,
                             double threshold);

void kern_eri_prim_quartet_grad(double* gradient, const double* density,
                                const prim_pair_record& bra, const prim_pair_record& ket, int n_bra,
                                int n_ket, double threshold);
void kern_eri_prim_quartet_ls_grad(double* gradient, const double* const density[4],
                                   const prim_pair_record& bra, const prim_pair_record& ket,
                                   int n_bra, int n_ket, double threshold);
int kern_eri_prim_quartet_5x5_grad(double* gradient, const double* const density[25],
                                   const prim_pair_record& bra, const prim_pair_record& ket,
                                   int n_bra, int n_ket, double threshold);
// Tests the screening before the spinor transform of the densities (a screened-out quartet
// costs nothing).
void kern_eri_prim_quartet_4c_grad(double* gradient, const std::complex<double>* const density[4],
                                   const prim_pair_record& bra, const prim_pair_record& ket, int la,
                                   int lb, int lc, int ld, double threshold);

} // namespace molvane
