/*
 * Runs a restricted Hartree-Fock on water in cc-pVDZ and returns the system with its total energy,
 * leaving the orbitals and integrals in the store for the caller.
 */
#include "tests/correlation/hf_stored_support.h"

#include "tests/correlation/scf_test_support.h"

#include "scf/scf_hf.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace molvane::testing {

hf_stored_reference water_hf_stored() {
  std::vector<double> xyz{0.0, 0.0, 0.117790, 0.0, 0.755453, -0.471161, 0.0, -0.755453, -0.471161};
  // Angstrom to bohr.
  for (double& x : xyz) x /= psi4_bohr;
  hf_stored_reference r{eri_store_test::make_system(
      {8, 1, 1}, xyz, eri_store_test::library_basis("cc-pvdz.in", false))};
  const int n = r.n();
  scf_energy_terms energy;
  hf_start_records(n, energy);
  scf_hf_settings set;
  // Five electrons of each spin make up the 8 + 1 + 1 = 10 of neutral water.
  set.n = n, set.na = 5, set.nb = 5, set.restrict = 1;
  set.iterations = 64, set.convergence = 1e-10, set.threshold = 1e-14;
  int converged = 0;
  capture_stdout([&] { converged = scf_hf_stored({}, set, energy); });
  EXPECT_EQ(converged, 1);
  r.energy = energy.total;
  return r;
}

} // namespace molvane::testing
