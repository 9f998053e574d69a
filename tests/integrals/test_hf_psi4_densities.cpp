// The Hartree-Fock energy and gradient pieces without an SCF, from psi4's converged RHF/cc-pVDZ
// densities of water and ethanol (tests/integrals/data/hf_psi4_densities.txt, made once by
// tests/integrals/tools/hf_psi4_densities.py with scf_type pk): with D = 2 Da,
//   E = E_nuc + sum D H + sum Da (2J - K)(Da)
// from one_electron_integrals and sint_fock_closed over the stored integral record must be
// psi4's energy, and hf_gradient_direct with Da and the energy-weighted density W (psi4's
// orbitals and energies) psi4's analytic gradient. The positions are psi4's, in bohr, so the
// comparison does not depend on the Bohr radius. On 1, 2 and 3 processes; results on node 0.
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/hf_gradient_direct.h"
#include "integrals/two_electron/int1e_step.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/matvec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;
using testing::read_doubles;

struct psi4_hf {
  std::vector<int> z;
  std::vector<double> xyz; // bohr
  int n = 0;
  double energy = 0, enuc = 0;
  std::vector<double> gradient; // 3 per atom
  std::vector<double> Da, W;    // packed
};

psi4_hf read_case(const std::string& name) {
  testing::reference_table t = testing::read_reference_table(
      std::string(MOLVANE_ONE_ELECTRON_DATA) + "/hf_psi4_densities.txt", name);
  psi4_hf c{t.z,
            t.xyz,
            t.n,
            t.scalars["energy"],
            t.scalars["enuc"],
            t.arrays["gradient"],
            t.arrays["Da"],
            t.arrays["W"]};
  const std::size_t P = std::size_t(c.n) * (c.n + 1) / 2;
  EXPECT_EQ(c.gradient.size(), c.xyz.size()) << name;
  EXPECT_EQ(c.Da.size(), P) << name;
  EXPECT_EQ(c.W.size(), P) << name;
  return c;
}

// Sum over all elements of A B for packed symmetric A and B.
double trace_product(const std::vector<double>& a, const std::vector<double>& b, int n) {
  return mat_trace_product(a.data(), b.data(), n, 0, 0);
}

class HfPsi4Densities : public testing::store_test,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(HfPsi4Densities, EnergyAndGradientMatchPsi4) {
  const psi4_hf ref = read_case(GetParam());
  system s = make_system(ref.z, ref.xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n(), atoms = s.mol->atoms;
  ASSERT_EQ(n, ref.n);
  const std::size_t P = std::size_t(n) * (n + 1) / 2;
  if (mp_master()) {
    dic_write("Da", 0, ref.Da.data(), std::int64_t(8 * P));
    dic_write("W", 0, ref.W.data(), std::int64_t(8 * P));
  }
  int1e_step_records names;
  names.s = "S", names.h = "H", names.t = "T";
  double e_nuc = 0, moments[9];
  const double field[3] = {0, 0, 0};
  testing::capture_stdout([&] {
    one_electron_integrals(names, &e_nuc, field, moments, 0, 1e-16);
    two_electron_integrals("Molecule", "Basis", "QNN", "Integrals", {}, 0, 0, 0, 1e-14);
    sint_fock_closed("G", "Da", "Integrals", n, 1);
    hf_gradient_direct("Molecule", "Basis", "", "Da", "Da", "W", "Gradient", nullptr, 1, 1e-14);
  });
  if (!mp_master()) return;
  const std::vector<double> H = read_doubles("H", P), G = read_doubles("G", P);
  std::vector<double> D(P);
  for (std::size_t p = 0; p < P; ++p) D[p] = 2 * ref.Da[p];
  const double e = e_nuc + trace_product(D, H, n) + trace_product(ref.Da, G, n);
  EXPECT_NEAR(e_nuc, ref.enuc, 1e-10);
  EXPECT_NEAR(e, ref.energy, 1e-8);
  const std::vector<double> g = read_doubles("Gradient", 3 * std::size_t(atoms));
  double worst = 0;
  for (int x = 0; x < 3 * atoms; ++x) {
    EXPECT_NEAR(g[x], ref.gradient[x], 1e-7) << "atom " << x / 3 << " component " << x % 3;
    worst = std::max(worst, std::fabs(g[x] - ref.gradient[x]));
  }
  std::printf(" %s: energy - psi4 %.3e Eh, largest gradient difference %.3e Eh/bohr\n", GetParam(),
              e - ref.energy, worst);
}

INSTANTIATE_TEST_SUITE_P(Molecules, HfPsi4Densities, ::testing::Values("h2o", "ethanol"));

} // namespace
} // namespace molvane
