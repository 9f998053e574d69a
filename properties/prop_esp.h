// The electrostatic potential on an isodensity surface (print word ISODENSITY).
//
// prop_isodensity_surface(molecule, basis, density, output, n, f, extent, tolerance), collective:
// one point per direction of an n-point Lebedev sphere in the molecule's principal-axes frame
// (mol_principal_axes), centred on the centroid c: from c + R d_i (R the largest distance of a
// nucleus from c, plus 4 bohr) prop_isodensity_search moves the point along d_i to density f.
// Directions are dealt i mod P. Node 0 takes the outward normal n_i = -grad rho / |grad rho|, the
// surface weight 4 pi u_i r_i^2 / (n_i . d_i) (r_i = |p_i - c|, u_i the Lebedev weight), the area
// (their sum) and the enclosed volume (sum 4 pi u_i r_i^3 / 3); it prints "Isodensity Surface",
// the area and volume and the atoms with the surface points (atomic number 0) in Angstrom, ended
// by " #", and writes 3n points, n weights and 3n normals to `output`. Timer "isodensity".
//
// prop_isodensity_search(basis, density, point, direction, gradient, f, tolerance): at most 64
// damped Newton steps along the direction: s = grad rho . d; the step is (f - rho) / s, cut to
// +-0.1 bohr, or -0.1 where |s| <= 1e-8; the search ends when |step| <= tolerance. Returns the
// number of moves; the point is moved in place and `gradient` holds grad rho at the last
// evaluation. The shell extents must be set (basis_shell_extents).
//
// esp_potential(molecule, basis, density, points, values, n, small_component, threshold),
// collective: V(r) = sum_A Z_A / |r - R_A| - integral rho(r') / |r - r'| at the first n points
// of the point record; node 0 writes them. Timer "electrostatic potential".
//
// esp_map_charges(molecule, points, values, n), node 0: prints the values ("v:") and fits atomic
// charges to them with the surface weights (esp_fit_charges).
//
// esp_map(), collective: group `espmap` (d, default 0.0001; n, default 302, a Lebedev size:
// anything else stops with a message before any work), the surface of the density `D` into
// `iso_rwg`, the potential into `iso_v`, the "esp>" group and the fitted charges.
//
// Tests: tests/properties/test_prop_esp.cpp (a spherical atom's surface, area and volume; the
// search from where there is no density; one nucleus without electrons; the potential against
// the nuclear sum and the integrals; water on 1, 2 and 3 processes).
#pragma once

#include "chem/basis.h"

#include <string_view>

namespace molvane {

void prop_isodensity_surface(std::string_view molecule, std::string_view basis,
                             std::string_view density, std::string_view output, int n, double f,
                             double extent, double tolerance);
int prop_isodensity_search(const basis_record& basis, const double* density, double* point,
                           const double* direction, double* gradient, double f, double tolerance);
void esp_potential(std::string_view molecule, std::string_view basis, std::string_view density,
                   std::string_view points, std::string_view values, int n, bool small_component,
                   double threshold);
void esp_map_charges(std::string_view molecule, std::string_view points, std::string_view values,
                     int n);
void esp_map();

} // namespace molvane
