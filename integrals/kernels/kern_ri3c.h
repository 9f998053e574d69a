// Three-index Coulomb blocks (bc|k): a product of two orbital basis functions b on atom B and c on
// atom C with one fitting function k, and their derivatives.
//
// The three-index writers work shell type by shell type: a list of fitting primitive records
// for type lK on the fitting atom (fit_records.h: p = alpha, K = 2 pi^(5/2) / alpha^(3/2),
// P = the atom, L = lK, prim_a = the primitive's index, nc_fit = 2lK+1 vectors of n(lK)) and a
// screened pair list of (B, lB; C, lC) (pair_lists.h: prim_a the primitive of B, prim_b that of
// C), filled with the vector set of the kernel (pair_fill.h): nc_pair = (2lB+1)(2lC+1)
// component pairs, S vectors each (values 1, ls 2, 4c 5, b and grad 7, ls_grad 14).
//
// For a fitting record (alpha, K_f, C) and a pair record (p, K_p, P):
//   rho = p alpha / (p + alpha),  pref = sqrt(rho) K_p K_f / (2 pi^(5/2)),
// and the triplet is screened out when threshold >= |pref| (a threshold equal to |pref| screens
// it; a NaN pref never does). Otherwise, with the cube R of order L_pair + lK at P - C,
//   acc_m[t] = sum_tau (-1)^|tau| f_m[tau] R[key(t) + key(tau)]   (fitting vector m; the fitting
//   side is always the one contracted with the cube and carries the sign)
//   I(i, m, s) = dot(acc_m, pair vector s of component pair i).
// Primitive block: element (pair component pair i, fitting component m) at i nc_fit + m; blocks
// of the variants follow one another.
//
//   kernel                             S   output
//   kern_ri3c_prim_triplet             1   one block (s = 0), overwritten
//   kern_ri3c_prim_triplet_ls          2   out0 (s = 0), out1 (s = 1)
//   kern_ri3c_prim_triplet_5           5   five blocks, s = 0..4
//   kern_ri3c_prim_triplet_b           7   seven blocks one after another (value, then the
//                                          derivatives by B_x, B_y, B_z, C_x, C_y, C_z)
//   kern_ri3c_prim_triplet_grad        7   gradient[k] += sum_{i,m} D[i nc_fit + m] I(i, m, 1 + k)
//   kern_ri3c_prim_triplet_ls_grad    14   gradient[k] += sum D0 I(.., 2 + k) + D1 I(.., 8 + k)
//   kern_ri3c_prim_triplet_4c          5   LL = the spinor form of block 0 (scalar only), SS that
//                                          of blocks 1..4 as S, Z, X, Y (spinor_triplet_transform,
//                                          count 2lK+1)
// Value kernels return 1 when screened out (output untouched), 0 otherwise. The gradient (B x, y,
// z, C x, y, z) is added to, never cleared; the fitting atom's share is minus their sum.
//
// Contracted blocks: nC nB nK sub-blocks of f3 = (2lK+1)(2lB+1)(2lC+1) doubles (7 f3 for _b), the
// sub-block of shells (k, b, c) at ((c nB + b) nK + k) f3 holding
//   sum over pair records r and fitting records q of cB(b) cC(c) cK(k) I(r, q),
// coefficients of set 1 (for _ls: + 0.25 cB' cC' of set 2 times the second vector's block; for
// _4c: the spinor patterns of sets 1, 3 (large) and 2, 4 times 0.5 (small), j = l - 1/2 spinors
// taking sets 1 and 2). Spinor sub-blocks: (4lC+2)(4lB+2)(2lK+1) complex values, the fitting
// component fastest, then B's spinors, then C's. Density blocks of the gradient functions have
// the layout of the real block. The fitting records are summed per fitting shell before their
// accumulators meet the pair vectors (one product per pair record), which changes only the order
// of the additions.
//
// Limits, checked once per call with a message naming the function (kern_limits.h): record
// L <= 22, L_pair + lK <= 40; shells l <= 9. One pool block per call.
//
// Tests: tests/integrals/test_ri3c.cpp and test_coulomb_libint.cpp (libint2 three-centre integrals
// with fitting shells to l = 7 and orbital shells to l = 5, the universal J-fit set, an
// extended-precision reference at l = 8, the screening equality, the derivative blocks and
// gradients against finite differences, the ls and four-component forms with zero small
// components).
#pragma once

#include "integrals/kernels/pair_list.h"

#include <complex>

namespace molvane {

struct basis_atom_block; // chem/basis.h

int kern_ri3c_prim_triplet(double* out, const prim_pair_record& fit, const prim_pair_record& pair,
                           int nc_fit, int nc_pair, double threshold);
int kern_ri3c_prim_triplet_ls(double* out0, double* out1, const prim_pair_record& fit,
                              const prim_pair_record& pair, int nc_fit, int nc_pair,
                              double threshold);
int kern_ri3c_prim_triplet_5(double* out0, double* out1, double* out2, double* out3, double* out4,
                             const prim_pair_record& fit, const prim_pair_record& pair, int nc_fit,
                             int nc_pair, double threshold);
int kern_ri3c_prim_triplet_b(double* out, const prim_pair_record& fit, const prim_pair_record& pair,
                             int nc_fit, int nc_pair, double threshold);
void kern_ri3c_prim_triplet_grad(const double* density, double* gradient,
                                 const prim_pair_record& fit, const prim_pair_record& pair,
                                 int nc_fit, int nc_pair, double threshold);
void kern_ri3c_prim_triplet_ls_grad(const double* density0, const double* density1,
                                    double* gradient, const prim_pair_record& fit,
                                    const prim_pair_record& pair, int nc_fit, int nc_pair,
                                    double threshold);
int kern_ri3c_prim_triplet_4c(std::complex<double>* LL, std::complex<double>* SS,
                              const prim_pair_record& fit, const prim_pair_record& pair, int lK,
                              int lB, int lC, double threshold);

void kern_ri3c_triplet(double* out, const prim_pair_record* fit, const prim_pair_record* pairs,
                       const basis_atom_block& K, const basis_atom_block& B,
                       const basis_atom_block& C, int nfit, int npairs, int lK, int lB, int lC,
                       double threshold);
void kern_ri3c_triplet_ls(double* out, const prim_pair_record* fit, const prim_pair_record* pairs,
                          const basis_atom_block& K, const basis_atom_block& B,
                          const basis_atom_block& C, int nfit, int npairs, int lK, int lB, int lC,
                          double threshold);
void kern_ri3c_triplet_b(double* out, const prim_pair_record* fit, const prim_pair_record* pairs,
                         const basis_atom_block& K, const basis_atom_block& B,
                         const basis_atom_block& C, int nfit, int npairs, int lK, int lB, int lC,
                         double threshold);
void kern_ri3c_triplet_4c(std::complex<double>* out, const prim_pair_record* fit,
                          const prim_pair_record* pairs, const basis_atom_block& K,
                          const basis_atom_block& B, const basis_atom_block& C, int nfit,
                          int npairs, int lK, int lB, int lC, double threshold);
void kern_ri3c_triplet_grad(const double* density, double* gradient, const prim_pair_record* fit,
                            const prim_pair_record* pairs, const basis_atom_block& K,
                            const basis_atom_block& B, const basis_atom_block& C, int nfit,
                            int npairs, int lK, int lB, int lC, double threshold);
void kern_ri3c_triplet_ls_grad(const double* density, double* gradient, const prim_pair_record* fit,
                               const prim_pair_record* pairs, const basis_atom_block& K,
                               const basis_atom_block& B, const basis_atom_block& C, int nfit,
                               int npairs, int lK, int lB, int lC, double threshold);

} // namespace molvane
