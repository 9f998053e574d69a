// The open-shell singlet Kohn-Sham model (theory OSDFT): a singlet with two singly occupied
// orbitals a, b, described by two determinants built from one set of orbitals,
//   mixed   (index 0): alpha closed + a,     beta closed + b,
//   triplet (index 1): alpha closed + a + b, beta closed,
// and every energy component taken as 2 X(mixed) - X(triplet). Both determinants have the same
// total density 2 Dc + a a^T + b b^T (Dc = sum over the closed orbitals of c c^T), so their
// one-electron and Coulomb energies are equal; they differ in the exchange-correlation energy
// of the fitted spin densities. Exact exchange takes no part: functionals with it are refused.
//
// Orbitals (record `Ca`, n x n column-major, orbital j at j n): o = Na - 1 closed (0..o-1),
// a = column o, b = column o + 1, v = n - o - 2 virtual. Rotation vector (gradient `scf.G`,
// step `scf.X`, preconditioner slot 0 of `scf.Z`), Nrot = o v + 2o + 2v + 1 = (o+2)(n-o) - 3:
//   closed-virtual (i, p) at i v + p; closed-open (i, t) at cv + 2i + t (t = 0 a, 1 b);
//   open-virtual (t, p) at co + t v + p; open-open at oo.
// A rotation by theta of the pair (lower q, upper r) makes q := cos q + sin r,
// r := cos r - sin q.
//
// Two-part records (mixed part first, each the size of the one-determinant record): `Da`, `Db`
// spin densities (packed), `Fa`, `Fb` Kohn-Sham matrices H0 + sum_K w_K (mn|K), `da`, `db`
// fitted coefficients c = V^-1 b (b = (mn|K) P), `fa`, `fb` total potential coefficients
// w_s = V^-1 x_s + c_a + c_b (x the exchange-correlation fit vector of spin s).
//
// osdft_setup_integrals: S, H0 (T + V + core potentials; also `T`, `Sxyz` for the properties)
//   and the factorised Coulomb metric `invA`; the nuclear repulsion on node 0.
// osdft_energy_fock: the densities, fits, grid (adapted when `adapt`; weights `grid_W`,
//   `grid_W1` when `first`), exchange-correlation terms on the accurate grid (both
//   determinants in one sweep) and Kohn-Sham matrices; energies per determinant on node 0.
// osdft_orbital_gradient: G = 1/4 dE/dtheta (E the model energy) into `scf.G`; with
//   `semicanonical` first the closed and virtual blocks of Fs = F_ma + F_mb - (F_ta + F_tb)/2
//   diagonalised (energies to `ea`: closed ascending, a^T Fs a, b^T Fs b, virtual ascending) and
//   the preconditioner 1 / (D + s) written (D the gap diagonal, open-open |e_b - e_a|,
//   s = max(0, 0.125 - min D)). Returns the largest |G_k| on every node.
// osdft_rotate_orbitals: applies `scf.X`.
// osdft_energy_weighted_density: W = -2 C_occ (C_occ^T Y) C_occ^T, Y = (Fs C_closed,
//   F_ma a - F_ta a / 2, F_mb b - F_ta b / 2).
// osdft_scf: the direct minimisation (quasi-Newton steps of at most 0.25 rad, semicanonical on
//   the first and the last pass; a pass whose energy rose by more than 1e-8 makes the orbitals
//   semicanonical again and restarts the quasi-Newton history, so that a start on a saddle
//   (degenerate orbitals split over the closed, open and virtual sets, as in benzene) leaves it
//   and the descent does not keep stepping on a stale inverse Hessian; the first converged
//   point is tested for a saddle along the rotation of the open pair (0.05 rad; when the energy
//   falls by more than its first-order part, the pair is turned to the lowest of pi/16 .. pi/4
//   with the line " saddle point: the open pair turned by %.4f rad lowers the energy by %.3e"
//   and the optimisation goes on: the delocalised sigma pair of a stretched H2 reaches the
//   localised pair), printing its iteration table and " converged!" or
//   " no convergence!"; leaves the records above, `W`, `D` (total density) and the energy
//   terms of the properties (`ET`, `Ev`, `Dipole`).
// osdft_gradient: the nuclear gradient of the model energy into `Gradient`.
//
// All but osdft_rotation_layout and osdft_refusal are collective: every node calls with the
// same arguments; node 0 holds the records and the energies.
//
// Tests: tests/properties/test_open_singlet_models.cpp (layout, refusals, preconditioner, the
// rotation of the open pair, the orbital gradient against central differences of the model
// energy, the determinant symmetries, a repeated nuclear gradient; 1 to 3 processes),
// tests/e2e/test_osdft.py (the runs on 1 to 3 processes, the nuclear gradient against central
// differences, the dissociation limit of H2).
#pragma once

#include "chem/functional.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace molvane {

struct osdft_names {
  std::string_view molecule = "Molecule", ecp, basis = "Basis", fit = "Basis2", grid = "Grid";
  std::string_view orbitals = "Ca", energies = "ea", S = "S", H0 = "H0", invA = "invA";
  std::string_view Da = "Da", Db = "Db", Fa = "Fa", Fb = "Fb", W = "W";
  std::string_view da = "da", db = "db", fa = "fa", fb = "fb", atomic = "atomic_d";
  std::string_view weights = "grid_W", weights_coarse = "grid_W1", gradient = "Gradient";
  std::string_view G = "scf.G", X = "scf.X", Z = "scf.Z";
};

// Offsets of the four blocks of the rotation vector and its length.
struct osdft_layout {
  int n = 0, o = 0, v = 0;
  std::int64_t cv = 0, co = 0, ov = 0, oo = 0, nrot = 0;
};
osdft_layout osdft_rotation_layout(int n, int na);

// The diagonal preconditioner from the orbital energies e (closed, a, b, virtual):
// P_k = 1 / (D_k + s), D the gaps of the pairs (open-open |e_b - e_a|),
// s = max(0, 0.125 - min D). Serial.
void osdft_preconditioner(const double* e, double* P, const osdft_layout& L);

// Why the model cannot run (empty when it can): Na != Nb, Na < 1, Na + 1 > n, iterations < 1.
std::string osdft_refusal(int na, int nb, int n, int iterations);

// Energies per determinant (0 mixed, 1 triplet).
struct osdft_energies {
  double E[2] = {}, E1[2] = {}, EJ[2] = {}, Ex[2] = {}, Ec[2] = {};
};

void osdft_setup_integrals(const osdft_names& r, double* nuclear, double threshold);
void osdft_energy_fock(const osdft_names& r, const functional_record& functional, int o, bool adapt,
                       bool first, double nuclear, osdft_energies& e, double threshold);
double osdft_orbital_gradient(const osdft_names& r, int n, int o, bool semicanonical);
void osdft_rotate_orbitals(const osdft_names& r, int n, int o);
void osdft_energy_weighted_density(const osdft_names& r, int n, int o);

struct osdft_settings {
  int na = 0, n = 0, iterations = 1, grid_adapt = 0;
  double threshold = 1e-10, convergence = 1e-6;
  functional_record functional;
};
// Result block (total, one-electron, Coulomb, exchange, correlation, each 2 mixed - triplet),
// valid on node 0; the last largest gradient element and the convergence on every node.
struct osdft_result {
  double block[5] = {};
  double gmax = 0;
  bool converged = false;
};
osdft_result osdft_scf(const osdft_names& r, const osdft_settings& s);

void osdft_gradient(const osdft_names& r, const functional_record& functional, double threshold);

} // namespace molvane
