// Transition moments and the report of an excited-state calculation in the squared-energy
// form (tddft.h): the eigenvectors Z of the squared problem (unit length, the excitation-vector
// layout) give X + Y = Delta^(1/2) Z / sqrt(Omega) per spin block; a restricted (singlet) run
// takes the alpha block for both spins with a factor 1/sqrt(2).
//
// tddft_gap_scale(v, e, e_virt, mode, nocc, nvirt): element (i, a) of an occupied-virtual block
//   times sqrt(e_virt[a] - e[i]) (mode >= 0) or 1/sqrt(e_virt[a] - e[i]) (mode < 0).
// tddft_transition_moments (collective; results on node 0): R_i = sum_spin (X+Y)_i . mu_j, mu_j
//   = C_virt^T M_j C_occ the occupied-virtual blocks of the dipole integrals about the origin
//   (x, y, z; `four` != 0 the relativistic basis's first set); restricted R = 2 sum_alpha, so
//   sqrt(2) sum over the singlet vector. moments[3 i + j].
// tddft_print_transitions (node 0): per state "\n state %3d: E = %11.8lf\n\n" and its
//   configurations, largest |Z| first (the first on ties), while |Z| > `threshold`:
//   " %3d %c -> %4d %c : %10.7lf" (occupied and virtual orbital counted from 1, spin letter
//   'a' or 'b', the signed coefficient), then an empty line.
// tddft_print_summary (node 0): per state " state %4d: E = %15.8lf, DE = %9.6lf, R = ..." and
//   the "Electronic Spectrum:" table (27.211652 eV per hartree, wavelength 1e7/(219474.6
//   Omega) nm, |R|, oscillator strength 2/3 Omega |R|^2).
//
// Tests: tests/properties/test_tddft.cpp.
#pragma once

#include <span>
#include <string_view>

namespace molvane {

struct tddft_orbitals;

void tddft_gap_scale(double* v, const double* e, const double* e_virt, int mode, int nocc,
                     int nvirt);

void tddft_transition_moments(std::string_view molecule, std::string_view basis,
                              std::string_view vectors, const tddft_orbitals& orbitals,
                              double* moments, const double* omega, int na, int nb, int n, int four,
                              bool restricted, double threshold);

void tddft_print_transitions(std::string_view vectors, std::span<const double> omega, int na,
                             int nb, int nva, int nvb, bool restricted, double threshold);

void tddft_print_summary(double escf, std::span<const double> omega, const double* moments);

} // namespace molvane
