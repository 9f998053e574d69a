// The two-electron gradient of a two-particle density stored in the layout of the integral
// record (eri_record.h): every block of this node's record holds, in place of its integrals, the
// density values P of its quartet without symmetry weights (sint_density.h writes the reference
// part, the correlated methods add theirs). For every block the first derivatives of its
// integrals with respect to the four centres are contracted with w P, w the unique-record weight
// (1/2 if i = j)(1/2 if k = l)(1/2 if (i, j) = (k, l)), and added to the gradient rows of the
// four atoms: the gradient of E = sum over blocks of w P (ij|kl) at fixed P, which for the
// Hartree-Fock density of D is the gradient of tr D (2J - K)(D).
//
// Readers, each the twin of one writer (eri_writers.h) and reading any record of its kind:
//   eri_grad_prim               lists per contracted shell pair of the two atoms of each side
//                               (one extra order, the derivative vectors; threshold / 1024),
//                               kern_coulomb_hermite_grad per block (threshold); an atom pair's
//                               lists built once and kept while the pool allows
//   eri_grad_shells             lists for every (L, L') of an atom pair (threshold x 0.001),
//                               consecutive blocks of one shell-group quartet gathered and
//                               contracted at once by kern_eri_quartet_grad (threshold x 0.001)
//   eri_grad_shell_groups       the same with one list per shell-group pair
//   eri_grad_shells_ls,         as the two above with the second coefficient set
//   eri_grad_shell_groups_ls    (kern_eri_quartet_ls_grad)
//   eri_grad_4c                 the four-component record (complex values, doubled table) as
//                               eri_grad_shell_groups with kern_eri_quartet_4c_grad; each value
//                               taken as w conj(P)
// The kernels screen the primitive quartets of a block (group quartet) whose weighted density
// is at most p < 1 in magnitude at threshold / p instead of the threshold (a block of zeros costs
// nothing), the density-weighted screen of the direct gradient's quartets.
// Collective: every node streams its own record (once, in buffers of at least 32,768 words) and
// node 0's gradient (3 doubles per atom, added to) receives the sum over the nodes; the other
// nodes' gradient arguments are not used. Timer "Two-Electron Gradient" started and stopped.
// A record whose shell table is not the basis's (doubled for eri_grad_4c) or whose blocks do not
// fit its header stops with a message naming it. The second-set and four-component lists carry
// three extra orders: a quartet whose shells need more than the kernels' Hermite order of 40
// (L_i + L_j + L_k + L_l + 5 > 40) or a pair list beyond order 20 (L + L' > 17) is refused with a
// message naming its shells before any list is built for it.
//
// two_electron_gradient(molecule, basis, record, gradient, four, storage, routine, threshold),
// collective: node 0 reads the gradient record (3 doubles per atom), the reader the integral
// step's writer table pairs with the record is run (four != 0: routine 1 eri_grad_shell_groups_ls,
// else eri_grad_shells_ls; four = 0: a segmented basis eri_grad_prim, a general one
// eri_grad_shell_groups for routine 1, else eri_grad_shells), node 0 writes the gradient back;
// timer "Two-Electron Gradient" reset and reported. A record written with storage = 2 holds both
// (ij|kl) and (kl|ij) and would count such quartets twice: it is refused with a message.
//
// Tests: tests/integrals/test_eri_grad_stored.cpp (the Hartree-Fock density of converged and
// open-shell densities against eri_grad_direct for every writer and reader, psi4's gradients
// with the one-electron terms, the second-set and four-component readers against central
// differences, weights, an empty record, buffer ends, the refusals), on 1, 2 and 3 processes.
#pragma once

#include "chem/basis.h"

#include <string_view>

namespace molvane {

void eri_grad_prim(std::string_view record, double* gradient, const basis_record& basis,
                   double threshold);
void eri_grad_shells(std::string_view record, double* gradient, const basis_record& basis,
                     double threshold);
void eri_grad_shell_groups(std::string_view record, double* gradient, const basis_record& basis,
                           double threshold);
void eri_grad_shells_ls(std::string_view record, double* gradient, const basis_record& basis,
                        double threshold);
void eri_grad_shell_groups_ls(std::string_view record, double* gradient, const basis_record& basis,
                              double threshold);
void eri_grad_4c(std::string_view record, const basis_record& basis, double* gradient,
                 double threshold);

void two_electron_gradient(std::string_view molecule_record, std::string_view basis_record,
                           std::string_view density_record, std::string_view gradient_record,
                           int four, int storage, int routine, double threshold);

} // namespace molvane
