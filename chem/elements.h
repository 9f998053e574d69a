// Element data by atomic number: symbols, default atomic masses, covalent
// radii, mass numbers and the finite-nucleus model.
#pragma once

namespace molvane {

constexpr int max_atomic_number = 105;

// The symbol of element z (at most two characters); "?" outside 1..105.
const char* elem_symbol(int z);
// The default mass of element z in atomic mass units; 0 outside 1..105.
double elem_mass(int z);

// The atomic mass unit in electron masses (m_u / m_e): masses of the
// vibrational analysis and the reaction path's frequencies.
inline constexpr double elem_amu_in_electron_masses = 1822.888486;

// Covalent radius of element z in Angstrom (0 outside 0..105), and in bohr
// with the rounded factor 1.89 that bond detection uses.
double covalent_radius_angstrom(int z);
double covalent_radius(int z);

// The Gaussian nucleus of element z: radius r = (0.836 M^(1/3) + 0.570) fm
// from the mass number M, exponent = 3 / (2 r^2) and charge factor
// c = z (exponent / pi)^(3/2). Elements outside 0..118 get the values of a
// point nucleus (0, 0).
void atom_finite_nucleus(double& exponent, double& charge_factor, int z);

// Mass number of the most abundant isotope of element z (0 outside 0..118).
int atom_mass_number(int z);

} // namespace molvane
