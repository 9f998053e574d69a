// Test support for the contracted Coulomb kernels (two-centre, three-index, semi-empirical):
// fitting records and screened pair lists of the in-memory atoms of fit_test_support.h, released
// on destruction, and the whole blocks of two or three atoms assembled from the shell-type
// kernels in the layout of the extended-precision references.
#pragma once

#include "fit_test_support.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_list.h"

#include <vector>

namespace molvane::coulomb_test {

using fit_test::atom_basis;

// The fitting records of type l of an atom (fit_records_build and fit_records_fill).
struct type_records {
  prim_pair_record* list = nullptr;
  int count = 0;
  type_records(const atom_basis& atom, int l);
  ~type_records();
  type_records(const type_records&) = delete;
  type_records& operator=(const type_records&) = delete;
};

// One record per primitive of an atom (fit_prim_records_build).
struct prim_records {
  prim_pair_record* list = nullptr;
  explicit prim_records(const atom_basis& atom);
  ~prim_records();
  prim_records(const prim_records&) = delete;
  prim_records& operator=(const prim_records&) = delete;
};

// The screened list of shell types (la, lb) of two atoms filled with the variant's vectors
// (pair_list_shell and the shell filler of the variant).
struct shell_pairs {
  prim_pair_record* list = nullptr;
  int count = 0;
  shell_pairs(const atom_basis& A, const atom_basis& B, int la, int lb, pair_variant variant,
              double threshold = 0.0);
  ~shell_pairs();
  shell_pairs(const shell_pairs&) = delete;
  shell_pairs& operator=(const shell_pairs&) = delete;
};

// The in-core RI list of two atoms (pair_lists_rihf).
struct rihf_pairs {
  prim_pair_record* list = nullptr;
  int count = 0;
  rihf_pairs(const atom_basis& A, const atom_basis& B, double threshold = 0.0);
  ~rihf_pairs();
  rihf_pairs(const rihf_pairs&) = delete;
  rihf_pairs& operator=(const rihf_pairs&) = delete;
};

// (k | l) and its derivatives with respect to atom 1 from kern_coulomb2c_deriv over every pair of
// shell types: component k (d of them for the order) at out[k n1 n2 + f1 + n1 f2].
std::vector<double> two_centre_full(const atom_basis& F1, const atom_basis& F2, int order);

// (mu nu | k) of orbital atoms B, C and fitting atom F from kern_ri3c_triplet over every triplet
// of shell types: element (mu, nu, k) at mu + nB (nu + nC k) (the layout of reference_3c).
std::vector<double> three_index_full(const atom_basis& F, const atom_basis& B, const atom_basis& C,
                                     double threshold = 0.0);

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b);
double max_abs_diff(const std::vector<double>& a, const std::vector<long double>& b);
double max_abs(const std::vector<long double>& x);

} // namespace molvane::coulomb_test
