// hf_gradient_direct against central differences (h = 1e-4 bohr) of the energy it differentiates
// at fixed densities Da, Db and a fixed energy-weighted density W:
//   E(R) = E_nuc + F . mu_nuc + sum D H + sum W S + E_2e(Da, Db),
// H, S, E_nuc and the field term from one_electron_integrals and E_2e from the direct Fock build
// at the moved structure: closed and open shells, a field, core potentials; translational
// invariance, an earlier gradient record replaced, closed against open with Db = Da; the
// one-electron step of the density-fitted gradients (one_electron_gradient, which shares its
// terms with hf_gradient_direct) against differences of the one-electron energy.
// On 1, 2 and 3 processes.
#include "chem/ecp.h"
#include "chem/molecule.h"
#include "integrals/two_electron/eri_fock_direct.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/gradient_steps.h"
#include "integrals/two_electron/hf_gradient_direct.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/matvec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;
using testing::random_packed;
using testing::read_doubles;

class HfGradient : public testing::store_test {};

// Sum over all elements of A B for packed symmetric A and B.
double trace_product(const std::vector<double>& a, const std::vector<double>& b, int n) {
  return mat_trace_product(a.data(), b.data(), n, 0, 0);
}

// Core potentials on the oxygen: a local channel and s, p channels.
std::vector<ecp_entry> test_core_potentials() {
  std::vector<ecp_entry> e(3);
  e[0].ncore = 2;
  e[0].nlocal = 2;
  e[0].local_n[0] = 2, e[0].local_c[0] = -2.0, e[0].local_a[0] = 1.5;
  e[0].local_n[1] = 1, e[0].local_c[1] = 1.0, e[0].local_a[1] = 0.8;
  e[0].lmax = 2;
  e[0].nterms[0] = 1, e[0].n[0][0] = 2, e[0].c[0][0] = 6.0, e[0].a[0][0] = 2.0;
  e[0].nterms[1] = 1, e[0].n[1][0] = 2, e[0].c[1][0] = -1.5, e[0].a[1][0] = 1.2;
  return e;
}

struct gradient_case {
  const char* label;
  int closed;
  double field[3];
  bool core_potentials;
};

// The energy of the fixed densities with coordinate `x` moved by `step` (collective; the value
// on node 0).
double energy(const system& s, const gradient_case& c, int x, double step,
              bool two_electron = true) {
  const int atoms = s.mol->atoms, n = s.n();
  const std::size_t P = std::size_t(n) * (n + 1) / 2;
  if (mp_master()) {
    pool_ptr<molecule> mol(mol_alloc(atoms, 1));
    for (int a = 0; a < atoms; ++a) {
      mol->z[a] = s.mol->z[a];
      mol->charge[a] = s.mol->charge[a];
      for (int k = 0; k < 3; ++k) mol->xyz[3 * a + k] = s.mol->xyz[3 * a + k];
    }
    if (x >= 0) mol->xyz[x] += step;
    mol_save("MolX", *mol);
  }
  int1e_step_records names;
  names.molecule = "MolX";
  names.ecp = c.core_potentials ? "ECP" : "";
  names.s = "XS", names.h = "XH", names.t = "XT", names.sxyz = "XSxyz";
  double e_nuc = 0, moments[9];
  eri_counts counts(mp_nodes());
  testing::capture_stdout([&] {
    one_electron_integrals(names, &e_nuc, c.field, moments, 0, 1e-16);
    if (!two_electron) return;
    two_electron_integrals("MolX", "Basis", "QX", {}, {}, 0, 0, 0, 1e-16);
    sint_fock_direct("MolX", "Basis", "Da", "Db", "XJ", "XKa", "XKb", "QX", counts, c.closed,
                     1e-16);
  });
  if (!mp_master()) return 0;
  const std::vector<double> da = read_doubles("Da", P), db = read_doubles("Db", P),
                            w = read_doubles("W", P);
  const std::vector<double> H = read_doubles("XH", P), S = read_doubles("XS", P);
  std::vector<double> D(P);
  for (std::size_t p = 0; p < P; ++p) D[p] = c.closed ? 2 * da[p] : da[p] + db[p];
  double e = e_nuc + trace_product(D, H, n) + trace_product(w, S, n);
  if (!two_electron) return e;
  const std::vector<double> J = read_doubles("XJ", P), Ka = read_doubles("XKa", P);
  if (c.closed) return e + trace_product(da, J, n) + trace_product(da, Ka, n);
  const std::vector<double> Kb = read_doubles("XKb", P);
  return e + 0.5 * trace_product(D, J, n) +
         0.5 * (trace_product(da, Ka, n) + trace_product(db, Kb, n));
}

std::vector<double> gradient_of(const system& s, const gradient_case& c, const char* db) {
  const int atoms = s.mol->atoms;
  std::vector<double> g(3 * atoms, 7.0); // an earlier content, replaced
  if (mp_master()) dic_write("Gradient", 0, g.data(), 8 * 3 * atoms);
  testing::capture_stdout([&] {
    hf_gradient_direct("Molecule", "Basis", c.core_potentials ? "ECP" : "", "Da", db, "W",
                       "Gradient", c.field, c.closed, 1e-16);
  });
  if (mp_master()) dic_read("Gradient", 0, g.data(), 8 * 3 * atoms);
  return g;
}

TEST_F(HfGradient, AgainstCentralDifferencesOfItsEnergy) {
  const gradient_case cases[] = {
      {"closed", 1, {0, 0, 0}, false},
      {"open", 0, {0, 0, 0}, false},
      {"closed, field", 1, {0.02, -0.03, 0.05}, false},
      {"open, core potentials", 0, {0, 0, 0}, true},
  };
  for (const gradient_case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::reset_store();
    system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
    const int atoms = s.mol->atoms, n = s.n();
    testing::capture_stdout(
        [] { two_electron_integrals("Molecule", "Basis", "QNN", {}, {}, 0, 0, 0, 1e-16); });
    if (mp_master()) {
      const std::vector<double> da = random_packed(n, 41, 0.1), db = random_packed(n, 42, 0.1),
                                w = random_packed(n, 43, 0.1);
      dic_write("Da", 0, da.data(), std::int64_t(8 * da.size()));
      dic_write("Db", 0, db.data(), std::int64_t(8 * db.size()));
      dic_write("W", 0, w.data(), std::int64_t(8 * w.size()));
      if (c.core_potentials) {
        const std::vector<ecp_entry> e = test_core_potentials();
        dic_write("ECP", 0, e.data(), std::int64_t(sizeof(ecp_entry) * e.size()));
      }
    }
    const std::vector<double> g = gradient_of(s, c, "Db");
    // Random densities give gradients of order 1, whose third derivatives leave central
    // differences about 1e-8 off.
    const double h = 1e-4, tolerance = c.core_potentials ? 1e-7 : 2e-8;
    double sum[3] = {}, largest = 0;
    for (int x = 0; x < 3 * atoms; ++x) {
      const double fd = (energy(s, c, x, h) - energy(s, c, x, -h)) / (2 * h);
      if (!mp_master()) continue;
      EXPECT_NEAR(g[x], fd, tolerance * (1 + std::fabs(fd))) << "coordinate " << x;
      sum[x % 3] += g[x];
      largest = std::max(largest, std::fabs(g[x]));
    }
    if (!mp_master()) continue;
    // Without a field the energy does not change under a translation; the field adds the
    // force on the total charge, (sum Z - electrons) F, which random densities leave non-zero.
    if (c.field[0] == 0 && c.field[1] == 0 && c.field[2] == 0)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(sum[k], 0.0, 1e-9) << "translation " << k;
    EXPECT_GT(largest, 1e-2);
  }
}

TEST_F(HfGradient, ClosedShellEqualsOpenShellWithEqualSpins) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n();
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", {}, {}, 0, 0, 0, 1e-16); });
  if (mp_master()) {
    const std::vector<double> da = random_packed(n, 51, 0.1), w = random_packed(n, 53, 0.1);
    dic_write("Da", 0, da.data(), std::int64_t(8 * da.size()));
    dic_write("DaCopy", 0, da.data(), std::int64_t(8 * da.size()));
    dic_write("W", 0, w.data(), std::int64_t(8 * w.size()));
  }
  const gradient_case closed{"closed", 1, {0, 0, 0}, false}, open{"open", 0, {0, 0, 0}, false};
  const std::vector<double> a = gradient_of(s, closed, "Db"), b = gradient_of(s, open, "DaCopy");
  if (!mp_master()) return;
  for (std::size_t x = 0; x < a.size(); ++x) EXPECT_NEAR(a[x], b[x], 1e-10) << x;
}

TEST_F(HfGradient, OneElectronStepAgainstCentralDifferencesOfTheOneElectronEnergy) {
  // The step that starts the density-fitted gradients: nuclear repulsion, D H, W S, a field
  // along z (Z_a F_z on every nucleus, -F_z d<z>/dR) and core potentials, from the records D
  // and W; an earlier gradient record is replaced.
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int atoms = s.mol->atoms, n = s.n();
  const gradient_case c{"closed, field along z, core potentials", 1, {0, 0, 0.05}, true};
  if (mp_master()) {
    std::vector<double> da = random_packed(n, 61, 0.1), w = random_packed(n, 63, 0.1);
    dic_write("Da", 0, da.data(), std::int64_t(8 * da.size()));
    dic_write("Db", 0, da.data(), std::int64_t(8 * da.size()));
    for (double& x : da) x *= 2;
    dic_write("D", 0, da.data(), std::int64_t(8 * da.size()));
    dic_write("W", 0, w.data(), std::int64_t(8 * w.size()));
    const std::vector<ecp_entry> e = test_core_potentials();
    dic_write("ECP", 0, e.data(), std::int64_t(sizeof(ecp_entry) * e.size()));
    const std::vector<double> earlier(3 * atoms, 7.0);
    dic_write("Gradient", 0, earlier.data(), 8 * 3 * atoms);
  }
  one_electron_gradient_names names;
  names.ecp = "ECP";
  const std::string printed =
      testing::node0_output([&] { one_electron_gradient(names, c.field, 1e-16); });
  if (mp_master()) {
    EXPECT_NE(printed.find(" time: One-Electron Gradient"), std::string::npos);
    EXPECT_NE(printed.find(" time: ECP Gradient"), std::string::npos);
  }
  std::vector<double> g(3 * atoms);
  if (mp_master()) dic_read("Gradient", 0, g.data(), 8 * 3 * atoms);
  const double h = 1e-4;
  for (int x = 0; x < 3 * atoms; ++x) {
    const double fd = (energy(s, c, x, h, false) - energy(s, c, x, -h, false)) / (2 * h);
    if (mp_master()) {
      EXPECT_NEAR(g[x], fd, 1e-7 * (1 + std::fabs(fd))) << "coordinate " << x;
    }
  }
}

} // namespace
} // namespace molvane
