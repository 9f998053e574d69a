// Test support for the drivers over atom-pair lists (fit vectors, Coulomb fit matrices, nuclear
// attraction): molecules with an orbital basis (optionally with the second coefficient set) and
// a fitting basis on every node, whole-matrix contractions, and serial references that visit
// every atom pair on node 0 with the kernels, against which the distributed drivers must agree
// on any number of processes up to the order of summation.
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"
#include "linalg/vec.h"

#include <string>
#include <vector>

namespace molvane::pair_test {

// A molecule (point nuclei, charges Z) with its orbital basis (Hamiltonian code `four`: 1 adds
// the second coefficient set) and, when `fit` is set, the fitting basis of the group "basis2"
// normalised in the overlap, all on every node (set up on node 0, stored under names of their
// own and loaded with broadcast; a record store must be open). `basis_text` is a file of the basis
// library (a name ending in ".in") or the text of a basis file. Released fit, basis, molecule.
struct system {
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis;
  pool_ptr<basis_record> fit;
  int atoms() const { return mol->atoms; }
  int n() const { return basis->nbasis; }
  int nfit() const { return fit ? fit->nbasis : 0; }
};
system make_system(const std::vector<int>& z, const std::vector<double>& xyz,
                   const std::string& basis_text, int four, bool fit);

// Hydrogen fluoride (two atoms, bohr), for more processes than atoms.
inline const std::vector<int> hf_z = {9, 1};
inline const std::vector<double> hf_xyz = {0.1, -0.05, 0.0, 0.3, 0.2, 1.72};

// sum_{mu nu} D_mu,nu M_mu,nu over whole packed matrices (symmetric, or both antisymmetric with
// sign -1).
double full_trace(const double* D, const double* M, int n, int sign = 1);

// Plain dot product.
double dot(const double* a, const double* b, std::size_t n);

// A random Hermitian matrix of order m, packed (slot (i, k), k <= i, holds M(k, i)).
std::vector<cdouble> random_hermitian(int m, unsigned seed);

// The mixed basis of the one-electron tests (int1e_test::mixed_basis, fluorine taking oxygen's
// shells) with the coefficient columns the Hamiltonian code reads, followed by a fitting group for
// oxygen, fluorine and hydrogen to l = 4 (a g function on oxygen). `columns` 1: set 1 only; 2
// (four = 1): set 2 is set 1 times 1 + 0.15 k (k-th primitive); 4 (four >= 2; s shells keep
// two): with `own`, set 3 is set 1 times 1 - 0.1 k and set 4 set 2 times 1 + 0.05 k, otherwise
// sets 3 and 4 equal sets 1 and 2.
std::string mixed_basis_with_fit(int columns, bool own = true);

// Largest |a_i - b_i| and largest |a_i|.
double max_diff(const double* a, const double* b, std::size_t n);
double max_abs(const double* a, std::size_t n);

// Node 0, serial over all atom pairs with the kernels (threshold as the drivers take it):
// the fit vectors of `count` packed densities; the Coulomb matrices of `count` coefficient
// vectors; the attraction matrix of the nuclei.
std::vector<double> serial_fit_rhs(const system& s, const double* densities, int count,
                                   double threshold);
std::vector<double> serial_coulomb_matrix(const system& s, const double* coefficients, int count,
                                          double threshold);
std::vector<double> serial_attraction(const system& s, double threshold);

} // namespace molvane::pair_test
