#include "tests/correlation/hf_stored_support.h"

#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace molvane::testing {

hf_stored_reference water_hf_stored() {
  constexpr double bohr = 0.52917721067;
  std::vector<double> xyz{0.0, 0.0, 0.117790, 0.0, 0.755453, -0.471161, 0.0, -0.755453, -0.471161};
  for (double& x : xyz) x /= bohr;
  hf_stored_reference r{eri_store_test::make_system(
      {8, 1, 1}, xyz, eri_store_test::library_basis("cc-pvdz.in", false))};
  const int n = r.n();
  int1e_step_records names;
  names.h = "H";
  names.t = "T";
  names.sxyz = "Sxyz";
  double moments[9], nuclear = 0.0, field[3] = {0.0, 0.0, 0.0};
  capture_stdout([&] {
    one_electron_integrals(names, &nuclear, field, moments, 0, 1e-15);
    two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14);
  });
  const std::int64_t pk = packed_size(n);
  if (mp_master()) {
    eri_store_test::write_core_hamiltonian_orbitals(n);
    for (const char* name : {"ea", "eb"}) dic_alloc(name, 8 * std::int64_t{n});
    for (const char* name : {"Da", "Db", "Fa", "Fb", "D", "W", "FJ"}) dic_alloc(name, 8 * pk);
  }
  scf_hf_settings set;
  set.n = n, set.na = 5, set.nb = 5, set.restrict = 1;
  set.iterations = 64, set.convergence = 1e-10, set.threshold = 1e-14;
  scf_energy_terms energy;
  energy.nuclear = nuclear;
  int converged = 0;
  capture_stdout([&] { converged = scf_hf_stored({}, set, energy); });
  EXPECT_EQ(converged, 1);
  r.energy = energy.total;
  return r;
}

} // namespace molvane::testing
