// Densities and electric field gradients at the nuclei (print words EFG and ESR), and the
// potential of the nuclei with its derivatives at points.
//
// esp_nuclear_potential(blocks, points, nuclei, charges, order, npoints, nnuclei) adds, point
// after point, the derivatives up to `order` (0, 1 or 2) of -sum_A Z_A / |r - R_A| with respect
// to r: one value, then x, y, z, then xx, yy, zz, xy, xz, yz ((w+1)(w+2)(w+3)/6 per point). A
// nucleus at the point itself is skipped. Serial.
//
// prop_efg_esr(molecule, basis, d1, d2, kind, four), collective: Phi = -V, the negative of the
// electrostatic potential, with its first and second derivatives at every nucleus, from the
// density D = D1 + D2 (kind >= 0) or the spin density D1 - D2 (kind < 0), with the other nuclei
// added for kind > 0 (int1e_density_at_nuclei, or int1e_field_at_nuclei when four != 0). Node 0
// prints the density at each nucleus, rho = -(Phi_xx + Phi_yy + Phi_zz) / (4 pi), under
// "Total" or "Spin", and the traceless field-gradient tensor t (t_xx = (2 Phi_xx - Phi_yy -
// Phi_zz) / 3, ..., t_xy = Phi_xy, ...) with its eigenvalues and principal axes (jacobi).
//
// Tests: tests/properties/test_prop_nuclei.cpp (the nuclear potential against central
// differences, traceless tensors, an atom's zero tensor and positive density, the density at the
// nuclei against psi4's, the spin density of opposite spins, the printed lines, 1 / 2 / 3
// processes).
#pragma once

#include <string_view>

namespace molvane {

void esp_nuclear_potential(double* blocks, const double* points, const double* nuclei,
                           const double* charges, int order, int npoints, int nnuclei);

void prop_efg_esr(std::string_view molecule, std::string_view basis, std::string_view d1,
                  std::string_view d2, int kind, int four);

} // namespace molvane
