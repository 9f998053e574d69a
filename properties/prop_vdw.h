// The six-dimensional integral of the print word VDW: over the distinct pairs of points of the
// coarse molecular grid, with the fitted density rho of the summed alpha and beta fit vectors,
//   E6 = - sum_{i > j} w_i w_j sqrt(rho_i) sqrt(rho_j) / (sqrt(rho_i) + sqrt(rho_j))
//                      exp(-1000 / R^6) / R^6,   R = |r_i - r_j|,
// points whose density is below 1e-20 left out (a pair at one place, R = 0, adds nothing: the
// damped term vanishes there).
//
// prop_vdw_6d_integral(molecule, fit basis, grid, atomic, da, db), collective: the points and
// weights of the coarse grid (grid_point_weights_fit with the atomic partition `atomic`), the
// fitted density there (grid_fit_density_points); node 0 prints "E6=%12.8lf" and
// "sum=%12.8lf" (sum w_i rho_i). Timer "6-Dimensional Integral".
// prop_6d_integral(points, weights, densities, n), collective: the pair sum, rows i dealt
// i mod P; node 0's arrays are broadcast and the result is node 0's.
//
// Tests: tests/properties/test_prop_esp.cpp (the pair sum against a direct double loop on 1, 2
// and 3 processes, densities below the floor, a coincident pair); tests/e2e/test_analysis.py
// (water PBE, alpha and beta exchanged).
#pragma once

#include <string_view>

namespace molvane {

double prop_6d_integral(double* points, double* weights, double* densities, int n);
void prop_vdw_6d_integral(std::string_view molecule, std::string_view fit_basis,
                          std::string_view grid, std::string_view atomic, std::string_view da,
                          std::string_view db);

} // namespace molvane
