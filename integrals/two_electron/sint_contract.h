// Contractions of the stored two-electron integral record (eri_record.h) with many AO matrices
// at once: the particle-particle ladder term of the stored-integral coupled-cluster and CI drivers
// evaluated in the AO basis, and its density.
//
// n is the record's function count (the last entry of its first-function table). Matrices are
// dense n x n, element (r, c) at r n + c, matrix t at t n^2 8 bytes of its record, read by node 0
// and broadcast one after another; in memory they stand in the shell-pair block layout
// (sint_layout.h, dense mode) with the k matrices interleaved.
//
// sint_contract_vovo(out, amplitudes, integrals, capacity, k, anti), collective: with a capacity
// pointer it stores there the k one call can take, the smallest over the nodes of
// (free pool words - read buffer) / (2 n^2), and returns; otherwise node 0 writes the k matrices
// (creating a missing output with room for all k)
// Z_t = K(T_t), Z[mu, nu] = sum_{lambda sigma} (mu lambda|nu sigma) T[lambda, sigma], from one pass
// over every node's record (sint_kernel_axpy), summed onto node 0. Stored values of magnitude
// below 1e-10 are skipped (exactly 1e-10 is used). The first `anti` matrices (default none) must
// be antisymmetric: K keeps that, so they take only the updates ik, il, jk, jl below, and node 0
// completes them as Z - Z^T (half the kernel's work for those slots).
// sint_contract_vovo_dot(pairs, integrals, capacity, k): the pair record holds A_p at 2p n^2 8
// and B_p at (2p + 1) n^2 8 bytes; the capacity is (free pool words - read buffer - n^2) / (2 n^2),
// the smallest over the nodes. Otherwise every value v of this node's record gains, in place,
// sum_p dE_p/dv with E_p = <B_p, K(A_p)> (sint_kernel_dot), skipping nothing, in one pass with
// buffers of at least 262,144 words. So a record of zeros so filled, dotted with the integral
// record, gives sum_p <B_p, K(A_p)>; all A_p zero leave the record unchanged byte for byte.
// A record whose blocks do not fit its header stops with a message naming it.
//
// Kernels, for one block (i j | k l) of values v (i slowest, l fastest) at function offsets
// (e, f, g, h), and the eight shell-pair blocks (j,l), (l,j), (j,k), (k,j), (i,l), (l,i), (i,k),
// (k,i) of a layout of k interleaved slots (element (x, y) of block (a, b) at x s_b + y):
//   sint_kernel_axpy, |v| >= 1e-10: Z_ik[e,g] += v T_jl[f,h], Z_ki[g,e] += v T_lj[h,f],
//     Z_il[e,h] += v T_jk[f,g], Z_li[h,e] += v T_kj[g,f], Z_jk[f,g] += v T_il[e,h],
//     Z_kj[g,f] += v T_li[h,e], Z_jl[f,h] += v T_ik[e,g], Z_lj[h,f] += v T_ki[g,e] (each over the
//     k slots; the updates of ki, li, kj and lj only over the slots from `anti` on);
//   sint_kernel_dot (A in slots 0 .. k-1, B in k .. 2k-1 of one 2k-slot layout): v gains
//     <A_ik[e,g], B_jl[f,h]> + <A_ki[g,e], B_lj[h,f]> + <A_il[e,h], B_jk[f,g]>
//     + <A_li[h,e], B_kj[g,f]> + <A_jk[f,g], B_il[e,h]> + <A_kj[g,f], B_li[h,e]>
//     + <A_jl[f,h], B_ik[e,g]> + <A_lj[h,f], B_ki[g,e]>, dot products over the k slots.
//
// Tests: tests/integrals/test_sint_contract.cpp (k = 1 against -sint_exchange_nonsym, the 1e-10
// edge, the dot against the contraction, zero A, the capacity on every node), on 1, 2 and 3
// processes.
#pragma once

#include <cstdint>
#include <string_view>

namespace molvane {

// Stored values of smaller magnitude are skipped by sint_kernel_axpy.
inline constexpr double sint_contract_skip = 1e-10;

void sint_contract_vovo(std::string_view out, std::string_view amplitudes,
                        std::string_view integrals, std::int64_t* capacity, int k, int anti = 0);
// One pass over this node's record: Z += K(T) for the k matrices of the layouts T and Z (k
// interleaved dense matrices in the shell-pair block layout of the record's shells), by
// sint_kernel_axpy (the first `anti` slots antisymmetric and left half: Z - Z^T completes them);
// not collective. sint_contract_vovo is this with the gathers and sums around it.
void sint_contract_layout(std::string_view integrals, const double* T, double* Z, int k,
                          int anti = 0);
void sint_contract_vovo_dot(std::string_view pairs, std::string_view integrals,
                            std::int64_t* capacity, int k);

// blocks[0..7]: the shell-pair blocks jl, lj, jk, kj, il, li, ik, ki.
void sint_kernel_axpy(const double* v, const double* const T[8], double* const Z[8], int s_l,
                      int s_k, int s_j, int s_i, int k, int anti = 0);
void sint_kernel_dot(double* v, const double* const AB[8], int s_l, int s_k, int s_j, int s_i,
                     int k);

} // namespace molvane
