// The dipole-matrix term of a correlated gradient: one_electron_gradient_add(molecule, basis,
// three matrices, gradient, threshold), collective. With an empty name of the three matrices it
// returns at once and loads nothing. Otherwise every node loads the molecule and the basis, node 0
// reads the three packed matrices F_x, F_y, F_z (P = N(N+1)/2 doubles each, one after another)
// and the gradient record (3 doubles per atom), and adds
//   d/dR sum_e sum_{mu nu} F_e,mu nu <mu| r_e |nu>
// (r from the origin, the full square of each packed matrix; int1e_2nd_derivatives_b under its
// timer "One-Electron 2nd Derivatives"), then writes the gradient back.
//
// Tests: tests/integrals/test_eri_grad_stored.cpp (central differences of that sum with the
// dipole matrices at displaced geometries; the empty name), on 1, 2 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

void one_electron_gradient_add(std::string_view molecule_record, std::string_view basis_record,
                               std::string_view matrices, std::string_view gradient_record,
                               double threshold);

} // namespace molvane
