// The radial-grid atomic SCF: closed-shell atoms against psi4 RKS energies in the same basis,
// the fitted branch beside the exact one, the route through the SCF for a core-potential entry
// without core electrons, and the line of an atom that does not converge.
#include "control/basis_input.h"
#include "scf/atom_integrals.h"
#include "scf/atom_scf.h"
#include "scf/atom_solve.h"
#include "scf/atoms_group.h"
#include "tests/control/control_test_support.h"
#include "tests/scf/atom_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace molvane {
namespace {

using testing::make_single_atom;

std::map<std::string, double> psi4_reference() {
  std::map<std::string, double> e;
  std::ifstream in(MOLVANE_ATOM_PSI4_REFERENCE);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string atom, basis, method;
    double value;
    f >> atom >> basis >> method >> value;
    e[atom + "/" + basis + "/" + method] = value;
  }
  return e;
}

std::vector<atom_occupations> occupations_of(int z, const basis_atom_block& b) {
  const atom_default_shells d = atom_default_row(z);
  std::vector<atom_occupations> occ(b.lmax + 1);
  for (int l = 0; l <= b.lmax; ++l)
    atom_occupy(occ[l], l < 4 ? d.electrons[l] : 0, l, atom_shells(b, l), 1, z);
  return occ;
}

struct scf_result {
  double energy;
  std::vector<atom_orbitals> orbitals;
  std::vector<double> fit;
};

scf_result run_scf(const testing::single_atom& a, int z, const functional_record& f, int fitxc) {
  const basis_atom_block& b = a.block();
  const std::vector<atom_occupations> occ = occupations_of(z, b);
  scf_result r;
  r.orbitals.resize(b.lmax + 1);
  r.fit.assign(a.fit_block() ? atom_fit_s_count(*a.fit_block()) : 0, 0.0);
  const ecp_entry none{};
  r.energy = atom_scf(z, 0.0, 0, none, f, b, a.fit_block(), fitxc, r.orbitals, occ, r.fit.data());
  return r;
}

class AtomScf : public testing::store_test {};

TEST_F(AtomScf, ClosedShellAtomsAgainstPsi4) {
  const auto psi4 = psi4_reference();
  struct atom {
    const char* symbol;
    int z;
  };
  for (const atom& a : {atom{"He", 2}, atom{"Be", 4}, atom{"Ne", 10}, atom{"Ar", 18}}) {
    const testing::single_atom x = make_single_atom(a.z, "def2-svp.in", 0, true);
    for (const auto& [name, f] :
         {std::pair{"slater", testing::slater()}, std::pair{"pbe", testing::pbe()}}) {
      const double reference = psi4.at(std::string(a.symbol) + "/def2-svp/" + name);
      const scf_result exact = run_scf(x, a.z, f, 0);
      const scf_result fitted = run_scf(x, a.z, f, 1);
      std::printf("   %-2s %-6s radial points %3d: exact %16.10f  psi4 %16.10f  difference %9.2e"
                  "  fitted - exact %9.2e\n",
                  a.symbol, name, atom_radial_points(a.z), exact.energy, reference,
                  exact.energy - reference, fitted.energy - exact.energy);
      EXPECT_NEAR(exact.energy, reference, 1e-5) << a.symbol << " " << name;
      EXPECT_NEAR(fitted.energy, exact.energy, 2e-3) << a.symbol << " " << name;
      // The fitted density carries the atom's electrons.
      double electrons = 0.0;
      const basis_atom_block& fit = *x.fit_block();
      for (int k = 0, s = 0; k < fit.nc; ++k) {
        if (fit.shell_l[k] != 0) continue;
        double charge = 0.0;
        for (int m = 0; m < fit.na; ++m)
          charge += fit.coef[0][m * fit.nc + k] * std::pow(M_PI / fit.exponent[m], 1.5);
        electrons += exact.fit[s++] * charge;
      }
      EXPECT_NEAR(electrons, a.z, 1e-2 * a.z) << a.symbol << " " << name;
    }
  }
}

// A core-potential entry without core electrons still routes the atom through the SCF: the
// stored energies are the SCF's, not the model Hamiltonian's.
TEST_F(AtomScf, EntryWithoutCoreElectronsUsesTheScf) {
  const testing::single_atom ne = make_single_atom(10, "def2-svp.in");
  const scf_result scf = run_scf(ne, 10, testing::pbe(), 0);
  basis_atom_block& b = ne.block();
  const atom_default_shells d = atom_default_row(10);
  std::int32_t active[8] = {}, core[8] = {}, electrons[8] = {};
  for (int l = 0; l < 4; ++l)
    active[l] = d.active[l], core[l] = d.core[l], electrons[l] = d.electrons[l];
  std::vector<std::int32_t> row(atoms_columns);
  atom_make_row(active, core, electrons, row.data());
  const ecp_entry none{};
  atom_solve_input in;
  in.atoms_row = row;
  in.ecp = &none;
  in.z = 10;
  in.functional = testing::pbe();
  in.atom = 1;
  atom_solve(b, nullptr, in, nullptr);
  EXPECT_EQ(b.energies[0], scf.orbitals[0].e[0]);
  std::vector<atom_orbitals> model(b.lmax + 1);
  atom_model_orbitals(model, b, 10, 0.0, 0, 1);
  EXPECT_GT(std::fabs(b.energies[0] - model[0].e[0]), 1e-3);
}

// Fitted Coulomb and exchange-correlation need a fitting block: without one the exact branch
// runs.
TEST_F(AtomScf, FittedFlagWithoutFittingBlockTakesTheExactBranch) {
  const testing::single_atom be = make_single_atom(4, "def2-svp.in");
  EXPECT_EQ(run_scf(be, 4, testing::pbe(), 1).energy, run_scf(be, 4, testing::pbe(), 0).energy);
}

// Nearly equal exponents make the orthonormal basis numerically noisy: the energy never settles
// to 1e-8, the level shift comes in, and after 257 passes the line is printed and the last
// orbitals are kept.
TEST_F(AtomScf, NonConvergenceLine) {
  std::vector<shell_record> shells(4);
  const double exponents[4] = {0.3, 0.3 * (1 + 1e-8), 1.7, 1.7 * (1 + 1e-8)};
  for (int k = 0; k < 4; ++k) {
    shells[k].l = 0;
    shells[k].n = 1;
    shells[k].exponent[0] = exponents[k];
    shells[k].coef[0][0] = std::pow(2 * exponents[k] / M_PI, 0.75) / std::sqrt(4 * M_PI);
  }
  std::vector<double> buffer = basis_make_atom_block(shells, 0);
  const basis_atom_block& b = atom_block_of(buffer);
  std::vector<atom_occupations> occ(1);
  atom_occupy(occ[0], 2, 0, 4, 1, 2);
  std::vector<atom_orbitals> orbitals(1);
  const ecp_entry none{};
  double energy = 0.0;
  const std::string out = testing::capture_stdout([&] {
    energy = atom_scf(2, 0.0, 0, none, testing::pbe(), b, nullptr, 0, orbitals, occ, nullptr);
  });
  EXPECT_NE(out.find("atom 2: iter 257, dE="), std::string::npos) << out;
  EXPECT_TRUE(std::isfinite(energy));
  EXPECT_EQ(orbitals[0].n, 4);
}

} // namespace
} // namespace molvane
