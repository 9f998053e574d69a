// NDDO electron-repulsion integrals over the Slater valence functions in three extents: the
// one-centre-pair integrals (AA|BB), the integrals whose ket pair lies on one atom, and all
// four-centre integrals; with the contractions of their first derivatives with a two-particle
// density. Layouts and the molecule view: nddo_atoms.h.
//
// Exponent rule for (ab|km), functions on atoms A, B, K, M (a product is one-centre when its two
// atoms are the same):
//   A = B = K = M                       au for all four
//   A = B, K = M, A != K                av for all four
//   A = B, K != M, A is K or M          ap for a, b; ah for k, m
//   A = B, K != M, A neither            av for a, b; ah for k, m
//   A != B, K = M, K is A or B          ah for a, b; ap for k, m
//   A != B, K = M, K neither            ah for a, b; av for k, m
//   A != B, K != M                      ah for all four
// The integrals of the four-centre and ket-one-centre forms carry the scale factor
//   S = 1 - sum over x in {a, b}, y in {k, m} of cw_x cw_y / sqrt((bw_x + bw_y)^10 + R_xy^10)
// (cw, bw of each function's shell, R_xy the distance of their atoms); nG = na word 2 of A's
// element.
//
// Block builders (dense, first function fastest):
//   nddo_eri_scale    S and its gradient: 12 doubles, x, y, z for the atoms of a, b, k, m
//   nddo_block_eri4   S (ab|km) for all shells of A, B, K, M; flag != 0: twelve blocks, the
//                     derivatives by A, B, K, M of S (ab|km)
//   nddo_block_eri3   the same with M = K (ket shells computed once per unordered pair and
//                     written at both ket orders); flag != 0: six blocks, by A then B
//   nddo_block_eri2   (AA|BB) over one-centre pairs, (mu nu|la si), mu >= nu on A, la >= si on
//                     B, at pair(mu, nu) + P_A pair(la, si) (local indices, P_A =
//                     nbf_A(nbf_A+1)/2), no scale factor; au and na word 1 when A and B are one
//                     atom, av and word 2 otherwise; with model word 2 of A = 0 and A != B only
//                     (mu mu|la la), each the (ss|ss) value of the two shells (zeta = av); d = 1:
//                     three blocks, by A
//
// Entry points:
//   nddo_pair_eri2c              blocks of nddo_block_eri2 for atoms i = 0.., j = 0..i: the
//                                P_j P_i values (j < i), the packed triangle (j = i)
//   nddo_pair_eri2c_grad         adds d/dR of sum Gamma_k V_k over the stored values
//   nddo_eri_full                pair-packed array of all integrals
//   nddo_eri_full_grad           adds d/dR of sum over all ordered index quadruples of
//                                Gamma (pair-packed, read at the quadruple's position) times
//                                (mu nu|la si)
//   nddo_eri_ket_onecentre       ket-one-centre array
//   nddo_eri_ket_onecentre_grad  adds d/dR of sum over all ordered mu, nu and ordered la, si on
//                                one atom of Gamma times (mu nu|la si)
#pragma once

#include "semiempirical/nddo/nddo_atoms.h"

namespace molvane {

double nddo_eri_scale(double* gradient, const double* const at[4], const double cw[4],
                      const double bw[4]);

void nddo_block_eri4(double* out, const double* A, const double* B, const double* K,
                     const double* M, const nddo_element_record& ea, const nddo_element_record& eb,
                     const nddo_element_record& ek, const nddo_element_record& em, int flag);
void nddo_block_eri3(double* out, const double* A, const double* B, const double* K,
                     const nddo_element_record& ea, const nddo_element_record& eb,
                     const nddo_element_record& ek, int flag);
void nddo_block_eri2(double* out, const double* A, const double* B, const nddo_element_record& ea,
                     const nddo_element_record& eb, int d);

void nddo_pair_eri2c(double* out, const nddo_molecule& mol);
void nddo_pair_eri2c_grad(const double* gamma, double* gradient, const nddo_molecule& mol);
void nddo_eri_full(double* out, const nddo_molecule& mol);
void nddo_eri_full_grad(const double* gamma, double* gradient, const nddo_molecule& mol);
void nddo_eri_ket_onecentre(double* out, const nddo_molecule& mol);
void nddo_eri_ket_onecentre_grad(const double* gamma, double* gradient, const nddo_molecule& mol);

} // namespace molvane
