// The two-electron term of the Hartree-Fock gradient, directly from the SCF densities: for every
// significant shell quartet the two-particle density is formed on the fly and contracted with the
// first derivatives of the quartet's integrals with respect to its four centres.
//
// eri_grad_direct(molecule, basis, gradient, Da, Db, estimates, counts, closed, threshold),
// collective: node 0 reads the gradient record (3 doubles per atom), the packed alpha density
// and, unless `closed`, the beta density, and the estimates; the densities and Q are broadcast;
// X = the shell-pair sums of |D| over the densities (sint_pair_abs_sums); the deal of
// eri_direct.h under the gradient screen; every node adds its share of the quartets; the sum is
// added to the gradient and written back by node 0; node 0's counters then hold every node's
// blocks and integrals and the totals. Timer "Two-Electron Gradient".
//
// Quartets: this node's share of the walk of eri_direct.h (bra atoms A1 >= A2, ket atoms A3, A4),
// kept when (X_ij X_kl + X_ik X_jl + X_il X_jk) Q_ij Q_kl is above the threshold. Primitive pairs
// are screened at threshold / (8 Qmax Xmax), lists of one extra order with the derivative vectors.
// The density block (i slowest, l fastest) of the alpha density D:
//   closed  16 D_ij D_kl - 4 D_ik D_jl - 4 D_il D_jk
//   open    4 (A + B)_ij (A + B)_kl - 2 (A_ik A_jl + A_il A_jk + B_ik B_jl + B_il B_jk)
// times the unique-record weight, dotted with the twelve derivative blocks of
// kern_coulomb_hermite_grad: atoms A4, A3 (the ket pair's centres), A2, A1, each x, y, z.
// The result is the gradient of Tr D (2J(D) - K(D)) (closed) or of
// (1/2) Tr [(A + B) J(A + B)] - (1/2) Tr [A K(A) + B K(B)] (open) at fixed densities.
//
// eri_grad_density(basis, input, gradient, estimates, counts, threshold), collective: the same
// walk for the two-particle density of eri_quartet_density.h built from one-particle matrices per
// spin (node 0's pointers; broadcast): a packed reference density D, a packed correction E that
// enters linearly, and a dense transition matrix X ((r, c) at r n + c, not symmetric). One spin
// gives the restricted form (each matrix the alpha half of the spin sum), two the unrestricted
// one. It is the gradient at fixed matrices of
//   restricted    sum (mn|ls) [2 (D + 2E)_mn D_ls - (D + 2E)_ml D_ns]
//                 + 4 sum (mn|ls) X_mn X_ls - 2 sum (mn|ls) X_lm X_sn
//   unrestricted  1/2 sum (mn|ls) [(T + 2F)_mn T_ls - sum_s (D_s + 2E_s)_ml (D_s)_ns]
//                 + sum (mn|ls) Y_mn Y_ls - sum_s sum (mn|ls) (X_s)_lm (X_s)_sn
// (T = Da + Db, F = Ea + Eb, Y = Xa + Xb): the reference energy, its first-order change with E,
// and the Coulomb and exchange energies of the transition density (the CIS excited-state
// gradient takes its two-electron term from here). The quartet screen is the gradient's over
// |D| + |E| + |X| + |X^T| summed over the spins.
//
// Tests: tests/integrals/test_eri_fock_direct.cpp (central differences of those energies with
// sint_fock_direct at displaced geometries, one atom, translational invariance, closed against
// open with Db = Da), on 1, 2 and 3 processes.
#pragma once

#include "chem/basis.h"
#include "integrals/two_electron/eri_plan.h"

#include <span>
#include <string_view>

namespace molvane {

// The same on a loaded basis: densities.size() = 1 (closed, Da) or 2 (Da, Db) packed densities
// read on node 0; `gradient` (3 doubles per atom, node 0) is added to.
void eri_grad_direct(const basis_record& basis, std::span<const double* const> densities,
                     double* gradient, std::string_view estimate_record, eri_counts& counts,
                     double threshold);

void eri_grad_direct(std::string_view molecule_record, std::string_view basis_record,
                     std::string_view gradient_record, std::string_view Da, std::string_view Db,
                     std::string_view estimate_record, eri_counts& counts, int closed,
                     double threshold);

struct eri_grad_density_input {
  std::span<const double*const> reference, correction, transition; // one or two each
};
void eri_grad_density(const basis_record& basis, const eri_grad_density_input& input,
                      double* gradient, std::string_view estimate_record, eri_counts& counts,
                      double threshold);

// Adds the quartet's two-particle density to `block` (n_i n_j n_k n_l values, i slowest); each D
// points at the start of block (a, b) of the shell-pair block layout, with one slot (closed) or
// the alpha and beta slots (open).
void eri_grad_quartet_density(double* block, const double* D_kl, const double* D_ij,
                              const double* D_jl, const double* D_jk, const double* D_il,
                              const double* D_ik, int n_l, int n_k, int n_j, int n_i);
void eri_grad_quartet_density_open(double* block, const double* D_kl, const double* D_ij,
                                   const double* D_jl, const double* D_jk, const double* D_il,
                                   const double* D_ik, int n_l, int n_k, int n_j, int n_i);

} // namespace molvane
