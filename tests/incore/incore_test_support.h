// Shared fixtures of the in-core tests: the in-memory integral sets of water (cc-pVDZ, its RI
// fitting set cc-pVDZ-RI; the psi4 reference geometry) and dense Coulomb and exchange matrices.
#pragma once

#include "tests/integrals/pair_driver_test_support.h"

#include <vector>

namespace molvane::incore_test {

// Water of tests/e2e/data/hf_reference.json (bohr) with cc-pVDZ and, with `fit`, cc-pVDZ-RI.
pair_test::system water(bool fit);

struct water_set {
  int n = 0, m = 0; // basis and fitting functions (m = 0 for the exact set)
  double enuc = 0;
  std::vector<double> S, T, H, list, Vinv, B;
  // incore_integrals or incore_ri_integrals of water (output captured).
  static water_set exact();
  static water_set fitted();
  // (pq|rs) at ((p n + q) n + r) n + s, from the list or from B Vinv B.
  std::vector<double> dense_exact() const;
  std::vector<double> dense_fitted() const;
};

// J_pq = sum_rs (pq|rs) D_rs and K_pq = sum_rs (pr|qs) D_rs for a packed symmetric D, packed.
std::vector<double> dense_J(const std::vector<double>& I, const std::vector<double>& D, int n);
std::vector<double> dense_K(const std::vector<double>& I, const std::vector<double>& D, int n);

// The eigenvectors of the packed H (orbital k at k n), ascending.
std::vector<double> core_orbitals(const std::vector<double>& H, int n);

double max_abs(const std::vector<double>& a);
double max_diff(const std::vector<double>& a, const std::vector<double>& b);

} // namespace molvane::incore_test
