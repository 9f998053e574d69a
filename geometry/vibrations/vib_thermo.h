// The second half of the task HESSIAN: harmonic frequencies and normal
// modes, reduced masses, infrared intensities, Raman activities and
// depolarisation ratios, Raman optical activity, the zero-point energy and
// the ideal-gas, rigid-rotor, harmonic-oscillator thermochemistry.
//
// vib_thermo_analysis runs on node 0 (the other nodes return at once) from
// `Molecule`, rec::hessian, rec::dipole_x, rec::polarizability_x, the first
// photon energy of rec::wave, rec::energy and the input group `thermo`
// (sigma: rotational symmetry number, default 1; temperature: up to 64
// values in K, default 298.15, the list ending at the first negative one).
// The rigid motions are projected out of the Hessian, which is then mass
// weighted (vib_modes.h) and diagonalised; the n_vib = 3N - 6 (3N - 5 for a
// linear structure, " Molecule assumed to be linear"; 0 for one atom)
// lowest pairs are the vibrations, an imaginary one printed with 'i' and
// left out of the zero-point energy and the vibrational terms, as is one
// without curvature (frequency 0, not taken for a rigid motion). The print
// word MOLDEN adds the modes as a Molden frequency block on "freq>" lines.
//
// Refused with "*** error in '$thermo' : ..." before anything is printed: a
// temperature of 0 K and a symmetry number that is not positive.
#pragma once

#include <cstdio>

namespace molvane {

void vib_thermo_analysis(std::FILE* input = stdin);

// Node 0, at the set-up of the task: reads the group `thermo` as the
// analysis will and refuses what it would refuse, so that a bad value stops
// the run before the Hessian is computed. Also refused: a temperature above
// 100000 K and a symmetry number above 1000.
void vib_thermo_check_options(std::FILE* input = stdin);

// Raman activity 45 a^2 + 7 g^2 and depolarisation ratio 3 g^2 / (45 a^2 +
// 4 g^2) of the packed tensor alpha (xx, xy, yy, xz, yz, zz), with the mean
// a = (xx + yy + zz)/3 and the anisotropy g^2 = [3 (xx^2 + yy^2 + zz^2 +
// 2 xy^2 + 2 xz^2 + 2 yz^2) - 9 a^2] / 2; the ratio is 0 when its
// denominator is 0. alpha = diag(1, 2, 3): activity 201, ratio 3/64.
void vib_raman_invariants(double* activity, double* ratio, const double* alpha);

// Raman optical activity of one mode for 90 and 180 degree scattering,
// -(6 ab - 2 aq)/(3 c aa) and -(24 ab + 8 aq)/(3 c aa) with c = 137.0359895,
// from the derivatives alpha (6, packed), G' (9, G'(a, b) at a + 3b) and A
// (18, A(a, bc) at a + 3 p(bc), p the packed index xx 0 .. zz 5) and the
// photon energy omega (hartree):
//   aa = 1.5 sum alpha(i,j)^2 - 0.5 (tr alpha)^2,
//   ab = 1.5 sum alpha(i,j) G'(i,j) - 0.5 tr alpha tr G',
//   aq = 1.5 omega sum alpha(a,b) eps(a,c,d) A(c,db)   (sums over all indices).
// Prints "aa=%14.10lf ab=%14.10lf aq=%14.10lf". A mode with aa = 0 (an
// isotropic or vanishing alpha) gets 0 for both, as its Raman ratio does.
void vib_roa_invariants(double* roa90, double* roa180, const double* alpha, const double* g,
                        const double* a, double omega);

// The Molden frequency block: "freq>[Molden Format]", "freq>[FREQ]" with the
// signed frequencies in cm^-1 (negative: imaginary), "freq>[FR-COORD]" with
// the positions in bohr, "freq>[FR-NORM-COORD]" with each mode's Cartesian
// displacement scaled to unit length. modes: `count` vectors of 3N.
void vib_print_molden_modes(const int* z, const double* xyz, const double* modes,
                            const double* frequencies, int atoms, int count);

// One row of the thermochemistry table: ln Q, S in cal/(mol K), U, H and G =
// H - T S in kcal/mol.
struct vib_thermo_row {
  double lnq, s, u, h, g;
};
struct vib_thermo_table {
  vib_thermo_row translational, rotational, vibrational, total;
};

// The terms at temperature T (K) for total mass `mass` and principal
// moments `moments` (ascending) in electron-mass units and bohr, `external`
// rigid motions (6; 5: linear rotor with I3; 3: an atom, no rotational
// term), symmetry number sigma, and the vibrations `omega` (hartree, an
// imaginary one negative) with their zero-point energy zpve:
//   tau = k T / E_h (k = 1.380658e-23 J/K, E_h = 4.3597482e-18 J),
//   q_t = (M tau / 2 pi)^1.5 V,  V = k T / 101325 Pa in bohr^3,
//   S_t/R = ln q_t + 5/2, U_t = 3/2 tau, H_t = 5/2 tau;
//   q_r = sqrt(8 pi tau^3 I1 I2 I3) / sigma, S_r/R = ln q_r + 3/2, U_r = 3/2 tau
//   (linear: q_r = 2 tau I3 / sigma, S_r/R = ln q_r + 1, U_r = tau), H_r = U_r;
//   over the vibrations with omega/tau >= 1e-7, e = exp(omega/tau):
//   ln Q_v = sum ln(e/(e - 1)), E_v = sum omega/(e - 1), S_v/R = ln Q_v + E_v/tau,
//   U_v = H_v = E_v + zpve;
// with R = 0.0019872158728366637 kcal/(mol K) and 627.5095515769344
// kcal/mol per hartree. T must be positive.
vib_thermo_table vib_thermo_terms(double temperature, double sigma, double mass,
                                  const double* moments, int external, const double* omega,
                                  int count, double zpve);

} // namespace molvane
