// The response of the split of the virtual space by a second basis (CCD&MP2 with a second basis
// smaller than the orbital basis). corr_second_virtual_space rebuilds the n virtual orbitals V
// (canonical) as B = V Z: the leading nv columns span v, the nv-dimensional part of the virtual
// space that the second basis represents best, the others its complement w. With A = Sfp Spp^-1
// Sfp^T (the projector onto the second basis in the orbital basis's functions) v is the dominant
// invariant subspace of M = V^T A V, so in the rebuilt orbitals M_B = B^T A B has no vw block.
// An energy that is invariant to rotations within v and within w (and only through B) then
// depends on V and on A; its orbital Lagrangian W_B = dE/dB becomes:
//   g = Y_vw - (Y_wv)^T with Y = B^T W_B (the v-w rotation gradient);
//   X solves M_vv X - X M_ww = g (through the eigenvectors of both blocks; the eigenvalues of
//     M_vv lie above those of M_ww);
//   H = the symmetric n x n matrix with X / 2 in its vw and X^T / 2 in its wv block;
//   dE/dV = (W_B - 2 A B H) T^T with T = V^T S B, and
//   dE/dA = R = -B H B^T (full symmetric contraction), so that
//   dE/dSfp = 2 R Sfp Spp^-1 and dE/dSpp = -Spp^-1 Sfp^T R Sfp Spp^-1 (full square).
//
// corr_second_space_response(canonical, rebuilt, overlap, Sfp, Spp, W, Wfp, Wpp, first, n, nv, N,
//   m): collective (distributed products under the timer "Second-basis response"); node 0 reads
//   and writes every record. V and B: columns first .. first+n-1 of `canonical` and `rebuilt`
//   (N x N, function fastest); S packed `overlap`; Sfp dense N x m (orbital-basis function
//   fastest), Spp packed m x m; W (N x N, the orbital Lagrangian, one column per orbital): its
//   block columns hold W_B on entry and dE/dV on return. Wfp (N x m dense) and Wpp (packed m x m)
//   receive dE/dSfp and dE/dSpp (one_electron_gradient_dual contracts them with the overlap
//   derivatives). nv = 0 or nv = n (no split) gives dE/dV = W_B T^T and zero weights. A split
//   whose two spaces share an eigenvalue of M (gap at most 1e-10 of the largest) has no
//   derivative: all nodes stop with a message giving the gap.
//
// Tests: tests/correlation/test_corr_orbitals.cpp (an energy of the rebuilt orbitals, invariant
// within v and within w, against central differences under displaced canonical orbitals and
// displaced overlaps of the second basis; the no-split case), on 1 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

void corr_second_space_response(std::string_view canonical, std::string_view rebuilt,
                                std::string_view overlap, std::string_view Sfp,
                                std::string_view Spp, std::string_view W, std::string_view Wfp,
                                std::string_view Wpp, int first, int n, int nv, int N, int m);

} // namespace molvane
