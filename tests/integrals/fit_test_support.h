// Test support for the fitting, point-charge and pair-transform kernels: atom basis blocks built
// in memory, the basis sets of the library read per element, filled pair lists, and an
// extended-precision reference for three-index Coulomb integrals of single primitives.
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"
#include "tests/integrals/test_atom.h"

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace molvane::fit_test {

using test_atom::atom_basis;
using test_atom::shell_def;

// A random atom: `primitives` exponents log-uniform in [lo, hi], shells of the given l's over
// them (general contraction: each shell uses every exponent but one when there are several).
atom_basis random_atom(std::mt19937& rng, const std::vector<int>& ls, int primitives,
                       const std::array<double, 3>& pos, double lo = 0.15, double hi = 8.0);
std::array<double, 3> random_position(std::mt19937& rng, double size);

// The shells of one element of a group ("basis" or "basis2") of a library basis file
// (data/basis/NAME), as an atom at `pos`.
atom_basis library_atom(const std::string& file, const std::string& group, int z,
                        const std::array<double, 3>& pos);

// A pair list of two atoms (pair_list_build), released on destruction.
struct pair_list {
  prim_pair_record* list = nullptr;
  int count = 0;
  pair_list(const atom_basis& A, const atom_basis& B, int extra_l, int vectors, bool second_set,
            double threshold = 0.0);
  ~pair_list();
  pair_list(const pair_list&) = delete;
  pair_list& operator=(const pair_list&) = delete;
};

// Fitting-atom lists (fit_prim_lists_build), released on destruction.
struct fit_lists {
  prim_pair_record* list1 = nullptr;
  prim_pair_record* list2 = nullptr;
  int count = 0;
  fit_lists(const atom_basis& C, const double* coefficients, int nvec);
  ~fit_lists();
  fit_lists(const fit_lists&) = delete;
  fit_lists& operator=(const fit_lists&) = delete;
};

// Extended-precision three-index Coulomb integrals (mu nu | k) of the contracted functions of
// atoms A, B and fitting atom C (as the block coefficients give them, no screening): element
// (mu, nu, k) at mu + nA (nu + nB k).
std::vector<long double> reference_3c(const atom_basis& A, const atom_basis& B,
                                      const atom_basis& C);

// Extended-precision two-centre Coulomb integrals (k | l) of the contracted functions of atoms A
// and B (no screening): element (k, l) at k + nA l.
std::vector<long double> reference_2c(const atom_basis& A, const atom_basis& B);

// Random vector of n numbers in [-1, 1].
std::vector<double> random_vector(std::mt19937& rng, std::size_t n);
double max_abs(const std::vector<double>& x);
double dot(const std::vector<double>& x, const std::vector<double>& y);

} // namespace molvane::fit_test
