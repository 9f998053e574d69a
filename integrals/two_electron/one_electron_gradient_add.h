// The dipole-matrix term of a correlated gradient: one_electron_gradient_add(molecule, basis,
// three matrices, gradient, threshold), collective. With an empty name of the three matrices it
// returns at once and loads nothing. Otherwise every node loads the molecule and the basis, node 0
// reads the three packed matrices F_x, F_y, F_z (P = N(N+1)/2 doubles each, one after another)
// and the gradient record (3 doubles per atom), and adds
//   d/dR sum_e sum_{mu nu} F_e,mu nu <mu| r_e |nu>
// (r from the origin, the full square of each packed matrix; int1e_2nd_derivatives_b under its
// timer "One-Electron 2nd Derivatives"), then writes the gradient back.
//
// The overlap term of a second basis: one_electron_gradient_dual(molecule, basis, second basis,
// Wfp, Wpp, gradient, threshold), collective. Every node loads the molecule and both bases;
// node 0 reads Wfp (dense N x N1, function of the orbital basis fastest, as the mixed overlap
// of one_electron_integrals_dual) and Wpp (packed N1 x N1) and adds
//   d/dR [ sum_{mu P} Wfp_mu,P <mu|P> + sum_{P Q} Wpp_P,Q <P|Q> ]
// (the full square of Wpp) under the timer "One-Electron Gradient".
//
// Tests: tests/integrals/test_eri_grad_stored.cpp (central differences of both sums with the
// dipole matrices and the two overlaps at displaced geometries; the empty name), on 1, 2 and 3
// processes.
#pragma once

#include <string_view>

namespace molvane {

void one_electron_gradient_add(std::string_view molecule_record, std::string_view basis_record,
                               std::string_view matrices, std::string_view gradient_record,
                               double threshold);

void one_electron_gradient_dual(std::string_view molecule_record, std::string_view basis_record,
                                std::string_view second_basis_record, std::string_view Wfp,
                                std::string_view Wpp, std::string_view gradient_record,
                                double threshold);

} // namespace molvane
