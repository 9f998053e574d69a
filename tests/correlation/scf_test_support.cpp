/*
 * Builds a Hartree-Fock reference from a bare geometry. converged_scf sets up the molecule and
 * basis, hf_start_records adds the integrals, start orbitals and work records, and scf_hf_stored
 * then iterates on them, so this order matters. One scf_energy_terms passes through both calls,
 * carrying the nuclear term in and the total energy out.
 */
#include "tests/correlation/scf_test_support.h"

#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace molvane::testing {

void hf_start_records(int n, scf_energy_terms& energy) {
  using i64 = std::int64_t;
  int1e_step_records names;
  names.h = "H";
  names.t = "T";
  names.sxyz = "Sxyz";
  double moments[9];
  const double field[3] = {0, 0, 0};
  capture_stdout([&] {
    one_electron_integrals(names, &energy.nuclear, field, moments, 0, 1e-15);
    two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14);
  });
  // Only the master creates these records; sizes are in bytes, 8 per double, so ea for 24
  // functions takes 192.
  if (mp_master()) {
    const i64 pk = packed_size(n);
    eri_store_test::write_core_hamiltonian_orbitals(n);
    for (const char* name : {"ea", "eb"}) dic_alloc(name, 8 * i64{n});
    for (const char* name : {"Da", "Db", "Fa", "Fb", "D", "W", "FJ"}) dic_alloc(name, 8 * pk);
  }
}

int converged_scf(const std::vector<int>& z, const std::vector<double>& angstrom, int na, int nb,
                  int restrict, double scf) {
  std::vector<double> bohr(angstrom);
  // The constant is Angstrom per bohr, hence the division: 0.52917721067 becomes 1.
  for (double& x : bohr) x /= psi4_bohr;
  const eri_store_test::system sys =
      eri_store_test::make_system(z, bohr, eri_store_test::library_basis("cc-pvdz.in", false));
  const int n = sys.n();
  scf_energy_terms energy;
  hf_start_records(n, energy);
  scf_hf_settings set;
  set.n = n, set.na = na, set.nb = nb, set.restrict = restrict;
  set.iterations = 100, set.convergence = 1e-10, set.threshold = 1e-14;
  int converged = 0;
  capture_stdout([&] { converged = scf_hf_stored({}, set, energy); });
  // Checked on every node; a failed expectation does not stop the function, so n is still
  // returned.
  EXPECT_EQ(converged, 1);
  if (mp_master()) {
    EXPECT_NEAR(energy.total, scf, 1e-9);
  }
  return n;
}

} // namespace molvane::testing
