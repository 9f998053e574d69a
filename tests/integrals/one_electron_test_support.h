// Test support for the one-electron integrals: molecules with their basis on every node, the
// psi4 reference matrices, packed-matrix helpers and an independent quadrature of one-electron
// operators over the contracted functions.
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"
#include "tests/test_support.h"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace molvane::int1e_test {

// A molecule and its basis on every node (the basis is set up on node 0, stored as `Basis`
// and loaded with broadcast, as the program does; a record store must be open). Moving an atom
// in mol->xyz moves its basis functions. The basis is released before the molecule.
struct system {
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis;
  int atoms() const { return mol->atoms; }
  int n() const { return basis->nbasis; }
};

// Atomic numbers and positions (bohr); `basis_text` is either a file of the basis library
// (a name ending in ".in") or the text of a basis file (group `basis`).
// `record` names the stored basis (each system of one test needs its own name).
// `normalisation` as basis_setup's: 1 reads the set as a fitting basis. `four` is the
// Hamiltonian code the basis is read for (its number of coefficient columns).
system make_system(const std::vector<int>& z, const std::vector<double>& xyz,
                   const std::string& basis_text, const char* record = "Basis",
                   int normalisation = 0, int four = 0);

// A fitting basis for the molecule of `s`, stored as `record` on node 0 and loaded on every node:
// `fit` is a file of the basis library or the text of a basis file, group `basis2` either way.
pool_ptr<basis_record> make_fit_basis(const system& s, const std::string& fit,
                                      const char* record = "Basis2");

// Oxygen with general contraction (two s shells over three exponents) and s, p, d, f shells;
// hydrogen with s and p.
inline constexpr const char* mixed_basis = R"($basis
 8 6
  0 3
   50.0 0.3
   8.0 0.6
   1.5 0.4
  0 2
   8.0 -0.2
   0.4 1.0
  1 2
   6.0 0.5
   1.2 0.7
  1 1
   0.3 1.0
  2 1
   1.1 1.0
  3 1
   0.9 1.0
 1 2
  0 2
   3.0 0.4
   0.5 0.8
  1 1
   0.8 1.0
$end
)";

// Water of the psi4 reference files (bohr), as in data/one_electron_h2o_def2-svp.txt.
inline const std::vector<int> reference_water_z = {8, 1, 1};
inline const std::vector<double> reference_water_xyz = {0.0,
                                                        0.0,
                                                        0.2225908403176776,
                                                        0.0,
                                                        1.4275992706554927,
                                                        -0.8903652509968357,
                                                        0.0,
                                                        -1.4275992706554927,
                                                        -0.8903652509968357};

// Distorted water and a fourth atom, no symmetry.
inline const std::vector<int> mixed_z = {8, 1, 1, 1};
inline const std::vector<double> mixed_xyz = {0.1,  -0.2, 0.15, 1.5, 0.9,  -0.4,
                                              -1.3, 1.1,  0.3,  0.4, -0.7, 2.2};

// The psi4 reference of tests/integrals/data/one_electron_<name>.txt.
struct reference {
  std::vector<int> z;
  std::vector<double> xyz; // bohr
  std::string basis;
  int n = 0;
  double enuc = 0;
  std::map<std::string, std::vector<double>> matrix; // S, T, V, X, Y, Z, packed
};
reference read_reference(const std::string& name);

// Largest |a - b| over n elements.
double max_diff(const double* a, const double* b, std::size_t n);
inline double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  return max_diff(a.data(), b.data(), std::min(a.size(), b.size()));
}

// Element (r, c) of a packed symmetric (sign 1) or antisymmetric (sign -1) matrix.
double packed_at(const double* m, int r, int c, int sign = 1);

// A random packed symmetric matrix of order n with elements in [-1, 1].
using testing::random_packed;

// Central difference (h = 1e-4 bohr) of f() with respect to coordinate `coord` (3 atom + axis)
// of the molecule: (f(+h) - f(-h)) / 2h element by element; the position is restored.
std::vector<double> central_difference(system& s, int coord,
                                       const std::function<std::vector<double>()>& f);

// Quadrature reference of a one-electron operator over the contracted spherical functions of
// the basis: out(mu, nu) = integral of op(values and gradients of mu and nu at r, r) for every
// pair, computed primitive pair by primitive pair with a Gauss-Hermite product rule that is
// exact for polynomial factors of degree <= 31. op receives phi_mu, grad phi_mu, phi_nu,
// grad phi_nu and the point and returns `ncomp` values. Dense N x N per component (column-major,
// component after component).
struct point_values {
  double v;
  std::array<double, 3> g;
};
using operator_fn = std::function<void(const point_values& mu, const point_values& nu,
                                       const std::array<double, 3>& r, double* out)>;
std::vector<double> quadrature(const basis_record& basis, int ncomp, const operator_fn& op);

} // namespace molvane::int1e_test
