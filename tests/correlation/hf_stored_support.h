// A closed-shell Hartree-Fock reference on stored integrals for the tests of the orbital
// relaxation and the pair routines: water (Angstrom geometry of the MP2 tests) in cc-pVDZ, the
// one-electron records (S, H, T, Sxyz), the stored integrals VNNNN, the converged orbitals Ca,
// energies ea, densities and Fock matrices (Da, Fa, D, ...). Collective; the store must be
// fresh.
#pragma once

#include "tests/integrals/eri_store_test_support.h"

namespace molvane::testing {

struct hf_stored_reference {
  eri_store_test::system sys;
  double energy = 0.0; // node 0
  int n() const { return sys.n(); }
};

hf_stored_reference water_hf_stored();

} // namespace molvane::testing
