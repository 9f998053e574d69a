// The reference two-particle density written in place of the stored integrals (eri_record.h):
// before a correlated gradient every block of this node's record keeps its index word and its
// size, and its values become the separable two-particle density of the same quartet, built from
// one-particle densities. The values carry no symmetry weights; the gradient readers apply them
// (eri_grad_stored.h).
//
// sint_fill_reference_density(record, first, second, n), collective: node 0 reads the packed
// densities `first` (D) and `second` (D2) of n functions, X = 2 D2 - D, both broadcast; every
// value of the quartet (ij|kl) at functions (e, f, g, h) becomes
//   8 (X_ij D_kl + D_ij X_kl) - 2 (X_ik D_jl + D_ik X_jl) - 2 (X_il D_jk + D_il X_jk),
// which for D2 = D is the Hartree-Fock density 16 D_ij D_kl - 4 D_ik D_jl - 4 D_il D_jk of the
// closed-shell alpha density D.
// sint_fill_reference_density_open(record, alpha first, beta first, alpha second, beta second,
// n): per spin D_s = first, X_s = 2 second - first; with T = D_a + D_b, Y = X_a + X_b
//   2 (Y_ij T_kl + Y_kl T_ij) - sum_s (X_ik D_jl + D_ik X_jl + X_il D_jk + D_il X_jk)_s,
// equal to the closed form when the two spins are equal.
// One pass over the record in buffers of at least 262,144 words, each read once and written back
// once; the header and the index words are left as they are. A record whose first-function table
// does not end at n, or whose blocks do not fit its header, stops with a message naming it.
//
// The quartet kernels add the density of one quartet to a block (n_i n_j n_k n_l values, i
// slowest, l fastest); each P points at the start of block (a, b) of the shell-pair block layout
// (sint_layout.h) whose elements are the slot tuples (D, X) or (D_a, X_a, D_b, X_b).
//
// Tests: tests/integrals/test_sint_density.cpp (the density against an explicit sum, D2 = D
// against the Hartree-Fock density, open with equal spins against closed, an empty record and
// the index words untouched, blocks straddling buffer ends against one buffer), on 1, 2 and 3
// processes; the stored gradient over it (test_eri_grad_stored.cpp).
#pragma once

#include <cstdint>
#include <string_view>

namespace molvane {

void sint_fill_reference_density(std::string_view record, std::string_view first,
                                 std::string_view second, int n);
void sint_fill_reference_density_open(std::string_view record, std::string_view alpha_first,
                                      std::string_view beta_first, std::string_view alpha_second,
                                      std::string_view beta_second, int n);

void sint_reference_quartet_density(double* block, const double* P_kl, const double* P_ij,
                                    const double* P_jl, const double* P_jk, const double* P_il,
                                    const double* P_ik, int n_l, int n_k, int n_j, int n_i);
void sint_reference_quartet_density_open(double* block, const double* P_kl, const double* P_ij,
                                         const double* P_jl, const double* P_jk, const double* P_il,
                                         const double* P_ik, int n_l, int n_k, int n_j, int n_i);

} // namespace molvane
