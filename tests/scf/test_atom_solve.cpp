// The spherical-atom solver: the occupation walk, the core split of core potentials, the class
// counts and store order, the sign rule, the model Hamiltonian of hydrogen against psi4, and the
// refusals (too few shells, no screening charges, core potentials with four != 0).
#include "chem/elements.h"
#include "control/basis_input.h"
#include "linalg/vec.h"
#include "scf/atom_integrals.h"
#include "scf/atom_solve.h"
#include "scf/atoms_group.h"
#include "tests/control/control_test_support.h"
#include "tests/scf/atom_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace molvane {
namespace {

using testing::make_single_atom;

std::vector<std::int32_t> default_row(int z) {
  const atom_default_shells d = atom_default_row(z);
  std::int32_t active[8] = {}, core[8] = {}, electrons[8] = {};
  for (int l = 0; l < 4; ++l)
    active[l] = d.active[l], core[l] = d.core[l], electrons[l] = d.electrons[l];
  std::vector<std::int32_t> row(atoms_columns);
  atom_make_row(active, core, electrons, row.data());
  return row;
}

std::map<std::string, double> psi4_energies() {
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

class AtomSolve : public testing::store_test {};

TEST(AtomSolveSteps, OccupationWalk) {
  struct walk {
    int electrons, l, n;
    std::vector<double> P, Q, O;
  };
  const std::vector<walk> cases = {
      {1, 0, 2, {1, 0}, {0, 0}, {1, 0}},       // H: one electron, one m component
      {2, 1, 2, {2, 0}, {0, 0}, {2.0 / 3, 0}}, // C p2
      {3, 1, 1, {3}, {0}, {1}},                // N p3
      {4, 1, 2, {3, 0}, {1, 0}, {4.0 / 3, 0}}, // O p4
      {8, 1, 2, {3, 2}, {3, 0}, {2, 2.0 / 3}}, // p8: the second shell opened
      {0, 2, 1, {0}, {0}, {0}},                // empty d
      {10, 2, 1, {5}, {5}, {2}},               // d10
  };
  for (const walk& w : cases) {
    atom_occupations occ;
    atom_occupy(occ, w.electrons, w.l, w.n, 1, 8);
    EXPECT_EQ(occ.P, w.P) << w.electrons << " electrons of l=" << w.l;
    EXPECT_EQ(occ.Q, w.Q) << w.electrons << " electrons of l=" << w.l;
    ASSERT_EQ(occ.O.size(), w.O.size());
    for (std::size_t i = 0; i < w.O.size(); ++i) EXPECT_DOUBLE_EQ(occ.O[i], w.O[i]);
  }
  // More electrons than the shells hold is refused, naming atom, element and l.
  atom_occupations occ;
  EXPECT_FATAL(atom_occupy(occ, 7, 1, 1, 3, 9), "atom 3 (F): 7 electrons of l=1");
  EXPECT_FATAL(atom_occupy(occ, 1, 2, 0, 2, 21), "atom 2 (Sc): 1 electrons of l=2");
}

TEST(AtomSolveSteps, CoreSplits) {
  struct split {
    int ncore, lo;
    std::vector<int> per_l;
  };
  const std::vector<split> cases = {
      {2, 0, {2, 0, 0, 0}},     {10, 1, {4, 6, 0, 0}},   {28, 2, {6, 12, 10, 0}},
      {28, 3, {6, 12, 10, 0}},  {46, 2, {8, 18, 20, 0}}, {60, 3, {8, 18, 20, 14}},
      {54, 2, {10, 24, 20, 0}}, // 4s 4p 4d, then 5s 5p
  };
  for (const split& s : cases) {
    int per_l[4];
    atom_core_electrons(s.ncore, s.lo, per_l);
    EXPECT_EQ(std::vector<int>(per_l, per_l + 4), s.per_l) << "Ncore " << s.ncore << " lo " << s.lo;
  }
  int per_l[4];
  EXPECT_FATAL(atom_core_electrons(54, 3, per_l), " Ncore = 54?");
  EXPECT_FATAL(atom_core_electrons(5, 1, per_l), " Ncore = 5?");
  EXPECT_EQ(atom_highest_occupied_l(default_row(1)), 0);
  EXPECT_EQ(atom_highest_occupied_l(default_row(6)), 1);
  EXPECT_EQ(atom_highest_occupied_l(default_row(26)), 2);
  EXPECT_EQ(atom_highest_occupied_l(default_row(80)), 3);
}

TEST(AtomSolveSteps, FunctionalReplacements) {
  functional_record hf;
  hf.exact_exchange = 1.0;
  hf.exchange_scale = 0.0;
  hf.kind = 0;
  const functional_record a = atom_functional(hf);
  EXPECT_EQ(a.exchange_code, 3);
  EXPECT_EQ(a.correlation_code, 0);
  EXPECT_EQ(a.kind, 1);
  EXPECT_EQ(a.exchange_scale, 1.0);
  EXPECT_EQ(a.exact_exchange, 1.0);
  functional_record b3 = testing::pbe();
  b3.exchange_scale = 0.8;
  const functional_record b = atom_functional(b3);
  EXPECT_EQ(b.exchange_code, 2);
  EXPECT_EQ(b.correlation_code, 3);
  EXPECT_EQ(b.exchange_scale, 1.0);
}

// Hydrogen's model Hamiltonian is the bare nucleus: its lowest s energy is the UHF energy.
TEST_F(AtomSolve, HydrogenAgainstPsi4) {
  const auto psi4 = psi4_energies();
  for (const char* basis : {"def2-svp", "cc-pvdz"}) {
    SCOPED_TRACE(basis);
    const testing::single_atom h = make_single_atom(1, std::string(basis) + ".in");
    std::vector<atom_orbitals> orbitals(h.block().lmax + 1);
    atom_model_orbitals(orbitals, h.block(), 1, 0.0, 0, 1);
    EXPECT_NEAR(orbitals[0].e[0], psi4.at(std::string("H/") + basis + "/uhf"), 1e-10);
  }
}

TEST_F(AtomSolve, ClassCountsStoreOrderAndSigns) {
  // Oxygen in def2-SVP: s 3 shells, p 2, d 1; core 1s, valence 2s 2p.
  const testing::single_atom o = make_single_atom(8, "def2-svp.in");
  basis_atom_block& b = o.block();
  const std::vector<std::int32_t> row = default_row(8);
  atom_solve_input in;
  in.atoms_row = row;
  in.z = 8;
  in.functional = testing::pbe();
  in.atom = 1;
  atom_solve(b, nullptr, in, nullptr);
  EXPECT_EQ(b.core_count, 1);
  EXPECT_EQ(b.min_count, 5);
  EXPECT_EQ(b.valence_l, 1);
  ASSERT_EQ(b.nf, 14);
  // Core, valence, virtual ranges each by ascending energy.
  for (auto [first, last] : {std::pair{0, 1}, std::pair{1, 5}, std::pair{5, 14}})
    for (int k = first + 1; k < last; ++k) EXPECT_LE(b.energies[k - 1], b.energies[k]) << k;
  EXPECT_LT(b.energies[0], b.energies[1]);
  // Occupations: 1s and 2s full, 2p 4 electrons over 3 m components.
  EXPECT_EQ(b.occupations[0], 2.0);
  EXPECT_NEAR(b.occupations[1] + b.occupations[2] + b.occupations[3] + b.occupations[4], 6.0,
              1e-15);
  for (int k = 5; k < 14; ++k) EXPECT_EQ(b.occupations[k], 0.0);
  // Orthonormal columns in the atom's overlap (each column one m component of one l).
  std::vector<std::vector<double>> s(b.lmax + 1);
  std::vector<double*> sp;
  for (int l = 0; l <= b.lmax; ++l)
    s[l].resize(atom_packed(atom_shells(b, l))), sp.push_back(s[l].data());
  atom_overlap(sp, b);
  auto overlap = [&](int a, int c) {
    double sum = 0.0;
    for (int k = 0; k < b.nc; ++k)
      for (int m = 0; m < 2 * b.shell_l[k] + 1; ++m)
        for (int k2 = 0; k2 < b.nc; ++k2) {
          if (b.shell_l[k2] != b.shell_l[k]) continue;
          const int l = b.shell_l[k], p = k - b.shells_cum[l], q = k2 - b.shells_cum[l];
          const double spq = s[l][p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p];
          sum += b.vectors[a * b.nf + b.shell_first[k] + m] * spq *
                 b.vectors[c * b.nf + b.shell_first[k2] + m];
        }
    return sum;
  };
  for (int a = 0; a < b.nf; ++a)
    for (int c = 0; c <= a; ++c)
      EXPECT_NEAR(overlap(a, c), a == c ? 1.0 : 0.0, 1e-10) << a << "," << c;
  // Sign rule: the largest lobe of r phi(r) is positive for every model orbital.
  std::vector<atom_orbitals> orbitals(b.lmax + 1);
  atom_model_orbitals(orbitals, b, 8, 0.0, 0, 1);
  std::vector<std::vector<double>> v(b.lmax + 1);
  std::vector<double*> vp;
  for (int l = 0; l <= b.lmax; ++l) v[l].resize(atom_shells(b, l)), vp.push_back(v[l].data());
  for (int l = 0; l <= b.lmax; ++l)
    for (int k = 0; k < orbitals[l].n; ++k) {
      double largest = 0.0;
      for (int j = 0; j < 129; ++j) {
        const double r = 10.0 * (std::exp(0.1 * j) - 1.0) / (std::exp(12.8) - 1.0);
        atom_basis_radial_values(vp, b, r);
        const double value =
            r * vec_dot(orbitals[l].coef.data() + k * orbitals[l].n, vp[l], orbitals[l].n);
        if (std::fabs(value) > std::fabs(largest)) largest = value;
      }
      EXPECT_GT(largest, 0.0) << "l=" << l << " orbital " << k;
    }
}

TEST(AtomSolveSteps, SelectionSortOnTies) {
  // Three virtual s orbitals with energies 0.5, 0.5, 0.2: the selection sort swaps the third
  // into first place and keeps the second where it is, so the order is not stable.
  std::vector<shell_record> shells(3);
  for (int k = 0; k < 3; ++k) {
    shells[k].l = 0;
    shells[k].n = 1;
    shells[k].exponent[0] = 1.0 + k;
    shells[k].coef[0][0] = 1.0;
  }
  std::vector<double> buffer = basis_make_atom_block(shells, 0);
  basis_atom_block& b = atom_block_of(buffer);
  std::vector<atom_orbitals> orbitals(1);
  orbitals[0].n = 3;
  orbitals[0].coef = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  orbitals[0].e = {0.5, 0.5, 0.2};
  std::vector<atom_occupations> occ(1);
  atom_occupy(occ[0], 0, 0, 3, 1, 1);
  const int none[1] = {0};
  atom_store_orbitals(b, orbitals, occ, none, none);
  EXPECT_EQ(std::vector<double>(b.energies, b.energies + 3), (std::vector<double>{0.2, 0.5, 0.5}));
  // Column k holds orbital j as a unit vector at row j.
  EXPECT_EQ(b.vectors[0 * 3 + 2], 1.0);
  EXPECT_EQ(b.vectors[1 * 3 + 1], 1.0);
  EXPECT_EQ(b.vectors[2 * 3 + 0], 1.0);
}

// A core potential of 10 electrons on silicon (lo = 1) removes the 1s2 2s2 2p6 shells: two s
// shells and one p shell leave the core and active counts, and the atom goes through the SCF
// with Zeff = 4.
TEST_F(AtomSolve, CorePotentialRemovesWholeShells) {
  const testing::single_atom si = make_single_atom(14, "def2-svp.in");
  basis_atom_block& b = si.block();
  const std::vector<std::int32_t> row = default_row(14);
  ecp_entry ecp{};
  ecp.ncore = 10;
  atom_solve_input in;
  in.atoms_row = row;
  in.ecp = &ecp;
  in.z = 14;
  in.functional = testing::pbe();
  in.atom = 1;
  atom_solve(b, nullptr, in, nullptr);
  EXPECT_EQ(b.core_count, 0);
  EXPECT_EQ(b.min_count, 4); // 3s and 3p
  EXPECT_EQ(b.valence_l, 1);
  // 3s2 3p2 in the lowest s and p orbitals of the Zeff = 4 atom.
  EXPECT_EQ(b.occupations[0], 2.0);
  EXPECT_NEAR(b.occupations[1] + b.occupations[2] + b.occupations[3], 2.0, 1e-15);
  for (int k = 4; k < b.nf; ++k) EXPECT_EQ(b.occupations[k], 0.0);
}

TEST_F(AtomSolve, Refusals) {
  const testing::single_atom h = make_single_atom(1, "def2-svp.in");
  std::vector<std::int32_t> row = default_row(1);
  atom_solve_input in;
  in.atoms_row = row;
  in.z = 1;
  in.functional = testing::pbe();
  in.atom = 4;
  // Hydrogen's basis has no d shell: d electrons of the row are refused.
  row[atoms_electrons + 1] = 1;
  row[atoms_electrons + 2] = 1;
  EXPECT_FATAL(atom_solve(h.block(), nullptr, in, nullptr), "atom 4 (H): 1 electrons of l=2");
  row = default_row(1);
  // The model atom has no screening charges above element 102.
  std::vector<atom_orbitals> orbitals(h.block().lmax + 1);
  EXPECT_FATAL(atom_model_orbitals(orbitals, h.block(), 103, 0.0, 0, 4),
               "element 103 (Lr) needs a core potential");
  // Core potentials with a relativistic Hamiltonian.
  ecp_entry ecp{};
  ecp.ncore = 2;
  in.ecp = &ecp;
  in.four = 1;
  row = default_row(3);
  in.z = 3;
  EXPECT_FATAL(atom_solve(h.block(), nullptr, in, nullptr), "core potentials with four=1");
}

TEST_F(AtomSolve, GhostCentreGetsEmptySolution) {
  const testing::single_atom h = make_single_atom(1, "def2-svp.in");
  basis_atom_block& b = h.block();
  vec_fill(b.energies, 3.0, b.nf);
  b.min_count = 7;
  b.core_count = 2;
  b.valence_l = 3;
  const std::vector<std::int32_t> row = default_row(0);
  atom_solve_input in;
  in.atoms_row = row;
  in.z = 0;
  std::vector<double> slice(4, 0.0);
  atom_solve(b, nullptr, in, slice.data());
  EXPECT_EQ(b.min_count, 0);
  EXPECT_EQ(b.core_count, 0);
  EXPECT_EQ(b.valence_l, -1);
  for (int k = 0; k < b.nf; ++k) EXPECT_EQ(b.energies[k], 0.0);
}

} // namespace
} // namespace molvane
