// Coulomb and exchange matrices from the stored two-electron integral record (eri_record.h):
// the two-electron part of a Fock matrix, or its Coulomb and exchange pieces, for one or more
// densities at once.
//
// With J(D)[m,n] = sum_ls (mn|ls) D[l,s] and K(D)[m,n] = sum_ls (ml|ns) D[l,s] over all function
// indices:
//
//   sint_fock_closed        k packed symmetric D             k packed   2J(D) - K(D)
//   sint_fock_open          k pairs (Da, Db), packed         k packed per spin
//                                                            F_s = J(Da + Db) - K(D_s)
//   sint_fock_magnetic      one packed symmetric D,          three packed antisymmetric x, y, z
//                           magnetic record                  (exchange-type, see below)
//   sint_jk_separate        one packed D                     J out 2J(D), K out -K(D); with one
//                                                            name for both 2J(D) - K(D)
//   sint_fock_two_density   packed D1, D2                    J(D1 + D2), -K(D1), -K(D2)
//   sint_fock_nonsym        k dense D ((r,c) at r n + c)     k dense 2J(D) - K(D)
//   sint_fock_nonsym_open   k pairs of dense                 k dense per spin, as _open
//   sint_exchange_nonsym    k dense                          k dense -K(D)
//
// Densities are read by node 0 (matrix t at t P 8 bytes packed, t n^2 8 bytes dense,
// P = n(n+1)/2) and broadcast; each node contracts its own record (the union over the nodes is
// the integral set) into the shell-pair block layout (sint_layout.h), one unit of the record
// (eri_record.h) at a time: a unit's blocks in their order in double, then the unit's layout
// added to fixed-point sums (runtime/fixed_sum.h, grid from 2^24 n^2 times the largest density
// element), which are added onto node 0. A unit's blocks and their order do not depend on the
// number of nodes, nor does the sum of the units, so the results have the same bits on any
// number of nodes (a record without a unit table is one unit per node). Node 0 writes all k
// matrices in one write, matrix t at t P 8 or t n^2 8 bytes of the
// output (a missing output is so created with room for all k). Magnetic: for the six values w0..w5
// of an element and c = 0, 1, 2, a = w_c + w_(c+3), b = w_c - w_(c+3): F^c_il -= a D_jk, F^c_jk +=
// a D_il, F^c_jl -= b D_ik, F^c_ik += b D_jl, scattered antisymmetrically; node 0 writes component
// c at c P 8 and prints "Fx:", "Fy:", "Fz:" with the packed triangle.
//
// All builders are collective. Every node's record must hold a header whose function count
// equals n and whose blocks fit its tables; a record that does not stops all nodes with a
// message naming it (eri_record_scan checks every index word and block size).
//
// Tests: tests/integrals/test_sint_fock.cpp (every builder against the libint2 tensor on
// water/cc-pVDZ, segmented and general, k = 0, 1, 3; the magnetic builder against an explicit
// sum; the shared index routines; a broken header; every builder's bits against those of a
// one-node record), on 1, 2 and 3 processes.
#pragma once

#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_layout.h"

#include <cstdint>
#include <string_view>

namespace molvane {

void sint_fock_closed(std::string_view out, std::string_view D, std::string_view integrals, int n,
                      int k);
void sint_fock_open(std::string_view out_a, std::string_view out_b, std::string_view Da,
                    std::string_view Db, std::string_view integrals, int n, int k);
void sint_fock_magnetic(std::string_view out, std::string_view D, std::string_view integrals,
                        int n);
void sint_jk_separate(std::string_view J_out, std::string_view K_out, std::string_view D,
                      std::string_view integrals, int n);
void sint_fock_two_density(std::string_view out1, std::string_view out2, std::string_view out3,
                           std::string_view D1, std::string_view D2, std::string_view integrals,
                           int n);
void sint_fock_nonsym(std::string_view out, std::string_view D, std::string_view integrals, int n,
                      int k);
void sint_fock_nonsym_open(std::string_view out_a, std::string_view out_b, std::string_view Da,
                           std::string_view Db, std::string_view integrals, int n, int k);
void sint_exchange_nonsym(std::string_view out, std::string_view D, std::string_view integrals,
                          int n, int k);

// ---- Kernels -----------------------------------------------------------------------------------
// One block (i j | k l) of values v (weights of the record folded in, i slowest, l fastest),
// each taken times `weight`, added into the result layout F from the density layout D (both
// shell-pair block layouts over the pair offsets `off`, kd and kf interleaved slots). The
// integral-direct build calls sint_kernel_jk and sint_kernel_jk_two_density on blocks it computes,
// with each block's unique-quartet weight; the record's builders pass 1.

// Slot 0 of F: F_ij += v D_kl, F_kl += v D_ij; slot 1: the four exchange updates -v (D 1 slot).
void sint_kernel_jk(const sint_block_frame& fr, const double* v, double weight, int i, int j, int k,
                    int l, const double* D, double* F);
// D slots D1, D2; F slot 0: Coulomb with D1 + D2, slots 1, 2 exchange with D1, D2.
void sint_kernel_jk_two_density(const sint_block_frame& fr, const double* v, double weight, int i,
                                int j, int k, int l, const double* D, double* F);

} // namespace molvane
