/*
 * Prepares the record store that tests of closed-shell correlated methods start from. The shorter
 * overloads only fill in default sizes and end in the four-argument one, which does the work. That
 * one runs the SCF first, since this empties the store, then allocates the target records,
 * transforms the integrals, and last adds the pair and amplitude records. The steps pass their
 * results through named records in the store, not through return values, so their order matters.
 */
#include "tests/correlation/water_closed_support.h"

#include "tests/correlation/scf_test_support.h"

#include "correlation/records/dist_record.h"
#include "correlation/transform/motrans.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace molvane::testing {

void water_closed_records() {
  water_closed_records("sto-3g.in", water_N, water_Nv);
}

void water_scf(const char* basis, int N) {
  reset_store();
  const eri_store_test::system sys =
      eri_store_test::make_system(eri_store_test::water_z, eri_store_test::water_xyz,
                                  eri_store_test::library_basis(basis, false));
  const int n = sys.n();
  // A failed ASSERT returns from this function at once, so no SCF runs for a basis whose size
  // differs from the caller's N.
  ASSERT_EQ(n, N);
  scf_energy_terms energy;
  hf_start_records(n, energy);
  scf_hf_settings set;
  set.n = n;
  // Equal spin counts make the shell closed: 1 + 4 = 5 orbitals per spin hold water's ten
  // electrons.
  set.na = set.nb = water_Nc + water_No;
  set.iterations = 100;
  set.convergence = 1e-11;
  set.threshold = 1e-14;
  int converged = 0;
  // The lambda hands the convergence flag out by reference while the SCF's printout is kept from
  // the test log.
  capture_stdout([&] { converged = scf_hf_stored({}, set, energy); });
  ASSERT_EQ(converged, 1);
}

void water_closed_records(const char* basis, int N, int Nv) {
  water_closed_records(basis, N, Nv, water_Nc);
}

void water_closed_records(const char* basis, int N, int Nv, int Nc) {
  // Core and active orbitals must add up to the five that water_scf occupies: Nc = 1 gives No = 4,
  // Nc = 0 gives No = 5. Nv is taken as passed and has to be N - 5, as in 24 - 5 = 19.
  const int No = water_Nc + water_No - Nc;
  water_scf(basis, N);
  const int n = N;
  // The Fock blocks and orbital energies as the front end makes them.
  alloc_dist_record("ci.Fnc", n, Nc, 1, 0, 1);
  alloc_dist_record("ci.Fno", n, No, 1, 0, 1);
  alloc_dist_record("ci.Fnv", n, Nv, 1, 0, 1);
  alloc_dist_record("ci.Fcc", Nc, Nc, 1, 0, 1);
  alloc_dist_record("ci.Foc", No, Nc, 1, 0, 1);
  alloc_dist_record("ci.Fvc", Nv, Nc, 1, 0, 1);
  alloc_dist_record("ci.Foo", No, No, 1, 0, 1);
  alloc_dist_record("ci.Fvo", Nv, No, 1, 0, 1);
  alloc_dist_record("ci.Fvv", Nv, Nv, 1, 0, 1);
  alloc_dist_record("ci.ec", 1, Nc, 1, 0, 1);
  alloc_dist_record("ci.eo", 1, No, 1, 0, 1);
  alloc_dist_record("ci.ev", 1, Nv, 1, 0, 1);
  alloc_dist_record("ci.Rnnno", n, -1, n, No, 1);
  alloc_dist_record("ci.Rnnoo", n, n, No, No, 1);
  alloc_dist_record("ci.Rnono", n, -1, No, No, 1);
  alloc_dist_record("ci.Rnvno", n, -1, Nv, No, 1);
  alloc_dist_record("ci.Rnooo", n, No, No, No, 1);
  alloc_dist_record("ci.Rnvoo", n, Nv, No, No, 1);
  alloc_dist_record("ci.Rnovo", n, Nv, No, No, 1);
  alloc_dist_record("ci.Rnvvo", n, Nv, Nv, No, 1);
  alloc_dist_record("ci.Roooo", No, No, No, No, 1);
  alloc_dist_record("ci.Rvooo", Nv, No, No, No, 1);
  alloc_dist_record("ci.Rvvoo", Nv, Nv, No, No, 1);
  alloc_dist_record("ci.Rvovo", Nv, Nv, No, No, 1);
  alloc_dist_record("ci.Rvvvo", Nv, Nv, Nv, No, 1);
  alloc_dist_record("ci.Rnnnv", n, -1, n, Nv, 1);
  alloc_dist_record("ci.Rnvnv", n, -1, Nv, Nv, 1);
  alloc_dist_record("ci.Rnvvv", n, Nv, Nv, Nv, 1);
  alloc_dist_record("ci.Rvvvv", Nv, Nv, Nv, Nv, 1);
  // The call gets sizes but no record names, so the names and shapes allocated above must agree
  // with these dimensions.
  capture_stdout([&] { motrans_closed({}, n, Nc, No, Nv, 1, 4, 0); });
  for (const char* name : {"ci.Tnnoo", "ci.Gnnoo", "ci.Znnoo", "ci.Ynnoo"})
    alloc_dist_record(name, n, n, No, No, 1);
  alloc_dist_record("ci.Tvo", Nv, No, 1, 0, 1);
  alloc_dist_record("ci.Tvvoo", Nv, Nv, No, No, 1);
  alloc_dist_record("ci.Zvvoo", Nv, Nv, No, No, 1);
}

} // namespace molvane::testing
