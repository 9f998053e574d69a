// The radial-grid atomic SCF: one spherical atom solved self-consistently
// (spin-polarised Kohn-Sham with fixed occupations per angular momentum) in
// its own Gaussian basis, with the run's functional on a one-dimensional
// radial grid, exact or fitted Coulomb energy, its core potential and a point
// or Gaussian nucleus. The spherical-atom solver uses it for the atoms of runs
// with core potentials.
//
// Every matrix is blocked by l: n_l contracted shells of l, one shell standing
// for its 2l+1 m components, which share one radial function and one
// occupation per spin.
#pragma once

#include "chem/basis.h"
#include "chem/ecp.h"
#include "chem/functional.h"

#include <span>
#include <vector>

namespace molvane {

// Orbitals of one l (or one spinor component): n shells, coef n x n with
// orbital k in column k (element (shell s, orbital k) at k n + s), energies e.
struct atom_orbitals {
  int n = 0;
  std::vector<double> coef, e;
};

// Occupations of the orbitals of one l: alpha electrons P and beta electrons
// Q of each orbital (summed over its m components, at most 2l+1 each) and
// the occupation of each m component O = (P + Q) / (2l+1).
struct atom_occupations {
  std::vector<double> P, Q, O;
};

// The radial grid of element z: n_r = 30 (z < 3), 40 (z <= 10), 60, 80
// (z > 18), 110 (z > 36), 150 (z > 54), 200 (z > 86) points, the midpoint
// rule in x = (i+1)/(n_r+1) with r = -5 ln(1 - x^3); the weights carry the
// sphere's 4 pi r^2.
int atom_radial_points(int z);
void atom_radial_grid(int z, std::vector<double>& r, std::vector<double>& w);

// Orthonormalises in the metric S (packed, destroyed) and diagonalises the
// packed H in that basis: coef = X Y with X = U s^(-1/2) from S = U s U^T,
// energies ascending (the order and sign rule of jacobi).
void atom_orthonormal_eigen(double* S, const double* H, double* coef, double* e, int n);

// Solves the atom: z the atomic number, xi > 0 a Gaussian nucleus, `entry`
// its core potential (Zeff = z - Ncore; the potential is added for four = 0),
// `f` the functional as the solver adjusted it, `fit` the atom's fitting block
// or null, `fitxc` non-zero to take Coulomb and exchange-correlation from the
// fitted density (exact without a fitting block). `orbitals` and `occupations`
// per l = 0..lmax of the block. On return the orbitals and energies are the
// final ones and, with a fitting block, `fit_coefficients` holds the fit of
// the final density onto the s-type fitting functions. Returns the total
// energy. Not converging in 257 passes prints "atom %d: iter %d, dE=..." and
// keeps the last orbitals.
double atom_scf(int z, double xi, int four, const ecp_entry& entry, const functional_record& f,
                const basis_atom_block& b, const basis_atom_block* fit, int fitxc,
                std::span<atom_orbitals> orbitals, std::span<const atom_occupations> occupations,
                double* fit_coefficients);

} // namespace molvane
