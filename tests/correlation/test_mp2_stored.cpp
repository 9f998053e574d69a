// Conventional MP2 on stored integrals, run in process on a stored-integral Hartree-Fock
// reference (cc-pVDZ from a core-Hamiltonian guess, scf_hf_stored): energies and components
// against psi4 1.3.2 (tests/correlation/reference/mp2_psi4.py), the relaxed density (its trace,
// its dipole against central differences of the MP2 energy in a field), the unrestricted path on
// a closed shell against the closed path, one correlated occupied orbital, the frozen core and
// the refusals. On 1, 2 and 3 processes (three exceeds the correlated orbitals of H2); the central
// differences on one process, the dipoles and gradients on more against the one-process run's.
#include "correlation/mp2/stored/cphf_zvector_stored.h"
#include "correlation/mp2/stored/mp2_blocks.h"
#include "correlation/mp2/stored/mp2_run.h"
#include "integrals/two_electron/eri_grad_stored.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/gradient_steps.h"
#include "integrals/two_electron/int1e_step.h"
#include "integrals/two_electron/sint_density.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;
using testing::max_difference;
using testing::packed_bilinear;
using testing::read_doubles;
using testing::write_doubles;

class Mp2Stored : public testing::store_test {};

constexpr double psi4_bohr = 0.52917721067;

struct mp2_molecule {
  const char* label;
  std::vector<int> z;
  std::vector<double> angstrom;
  int na, nb, restrict, core;
};
const mp2_molecule water{
    "h2o", {8, 1, 1}, {0.0, 0.0, 0.117790, 0.0, 0.755453, -0.471161, 0.0, -0.755453, -0.471161},
    5,     5,         1,
    1};
const mp2_molecule methyl{
    "ch3",
    {6, 1, 1, 1},
    {0.0, 0.0, 0.0, 1.079, 0.0, 0.0, -0.5395, 0.934441, 0.0, -0.5395, -0.934441, 0.0},
    5,
    4,
    0,
    1};
const mp2_molecule ethanol{"ethanol",
                           {6, 6, 8, 1, 1, 1, 1, 1, 1},
                           {1.00001,  -0.09744, 0.01409,  2.51430,  -0.09366, 0.02026, 2.99598,
                            -0.12852, 1.35550,  0.61521,  -0.08096, -1.00937, 0.60801, 0.77205,
                            0.55189,  0.61453,  -0.98719, 0.52279,  2.90572,  0.80231, -0.47126,
                            2.90129,  -0.97186, -0.50470, 2.65640,  0.66084,  1.81059},
                           13,
                           13,
                           1,
                           3};
const mp2_molecule methyl_rohf{"ch3 rohf", methyl.z, methyl.angstrom, 5, 4, 1, 1};
// Triplet methylene without symmetry: two singly occupied orbitals.
const mp2_molecule methylene{
    "ch2 triplet", {6, 1, 1}, {0.0, 0.0, 0.0, 1.02, 0.08, 0.41, -0.95, -0.1, 0.45}, 5, 3, 1, 1};
// Triplet H2: no doubly occupied orbital.
const mp2_molecule hydrogen_triplet{
    "h2 triplet", {1, 1}, {0.0, 0.0, 0.0, 0.0, 0.0, 0.74}, 2, 0, 1, 0};
// H2 (one correlated occupied orbital).
const mp2_molecule hydrogen{"h2", {1, 1}, {0.0, 0.0, 0.0, 0.0, 0.0, 0.74}, 1, 1, 1, 0};

// psi4 1.3.2, scf_type pk, mp2_type conv, freeze_core true, cc-pVDZ (reference/mp2_psi4.json): the
// total energy, the same-spin (E2(aa) + E2(bb)) and the opposite-spin (E2(ab)) correlation
// energies.
struct psi4_mp2 {
  double scf, total, same, opposite;
};
const psi4_mp2 psi4_water{-76.02676799735472, -76.22847916537154, -0.05072868681152985,
                          -0.15098248120527877};
const psi4_mp2 psi4_ethanol{-154.09097933318037, -154.5723126368858, -0.11344705336179317,
                            -0.3678862503436434};
const psi4_mp2 psi4_methyl{-39.56380676495491, -39.69040552785714, -0.024503791022052898,
                           -0.1020949718801703};

// Collective: the molecule with cc-pVDZ, its one-electron matrices (a field given), the stored
// integrals, core-Hamiltonian start orbitals and the result records; then the converged SCF.
// Returns the SCF energy (node 0) and, in `nuclear_dipole`, the nuclear dipole (node 0).
struct reference {
  eri_store_test::system sys;
  double energy = 0.0;
  double nuclear_dipole[3] = {};
  int n() const { return sys.n(); }
};
std::vector<double> bohr_of(const mp2_molecule& mol) {
  std::vector<double> bohr(mol.angstrom);
  for (double& x : bohr) x /= psi4_bohr;
  return bohr;
}
reference prepare(const mp2_molecule& mol, std::array<double, 3> field, int restrict,
                  const std::vector<double>& bohr, const char* basis = "cc-pvdz.in") {
  reference r{
      eri_store_test::make_system(mol.z, bohr, eri_store_test::library_basis(basis, false))};
  const int n = r.n();
  int1e_step_records names;
  names.h = "H";
  names.t = "T";
  names.sxyz = "Sxyz";
  double moments[9], nuclear = 0.0;
  testing::capture_stdout([&] {
    one_electron_integrals(names, &nuclear, field.data(), moments, 0, 1e-15);
    two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14);
  });
  for (int k = 0; k < 3; ++k) r.nuclear_dipole[k] = moments[k];
  const i64 pk = packed_size(n);
  if (mp_master()) {
    eri_store_test::write_core_hamiltonian_orbitals(n);
    for (const char* name : {"ea", "eb"}) dic_alloc(name, 8 * i64{n});
    for (const char* name : {"Da", "Db", "Fa", "Fb", "D", "W", "FJ"}) dic_alloc(name, 8 * pk);
  }
  scf_hf_settings set;
  set.n = n, set.na = mol.na, set.nb = mol.nb, set.restrict = restrict;
  set.iterations = 64, set.convergence = 1e-9, set.threshold = 1e-14;
  scf_energy_terms energy;
  energy.nuclear = nuclear;
  int converged = 0;
  testing::capture_stdout([&] { converged = scf_hf_stored({}, set, energy); });
  EXPECT_EQ(converged, 1);
  r.energy = energy.total;
  return r;
}
reference prepare(const mp2_molecule& mol, std::array<double, 3> field, int restrict) {
  return prepare(mol, field, restrict, bohr_of(mol));
}

struct mp2_result {
  double energy = 0.0, e2[8] = {};
  cphf_zvector_result z;
  std::string out;
};
mp2_result run_mp2(const mp2_molecule& mol, const reference& ref, int restrict,
                   double threshold = 1e-10) {
  mp2_result m;
  m.energy = ref.energy;
  mp2_run_settings s;
  s.nc = mol.core, s.na = mol.na - mol.core, s.nb = mol.nb - mol.core, s.n = ref.n();
  s.restrict = restrict, s.threshold = threshold;
  m.out = testing::capture_stdout([&] { m.z = mp2_run({}, s, &m.energy, m.e2); });
  return m;
}

// The dipole of the packed total density (node 0): nuclear minus the electronic moment.
std::array<double, 3> dipole(const reference& ref, const vec& d) {
  const int n = ref.n();
  const i64 pk = packed_size(n);
  const vec sxyz = read_doubles("Sxyz");
  std::array<double, 3> mu{};
  for (int c = 0; c < 3; ++c) {
    double t = 0.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        t += (i == j ? 1.0 : 2.0) * d[packed_slot(i, j)] * sxyz[c * pk + packed_slot(i, j)];
    mu[c] = ref.nuclear_dipole[c] - t;
  }
  return mu;
}

double trace_ds(const vec& d, const vec& s, int n) {
  double t = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      t += (i == j ? 1.0 : 2.0) * d[packed_slot(i, j)] * s[packed_slot(i, j)];
  return t;
}

TEST_F(Mp2Stored, EnergiesAgainstPsi4AndTheRelaxedDensity) {
  struct energy_case {
    const mp2_molecule* mol;
    const psi4_mp2* psi4;
  };
  for (const energy_case& c :
       {energy_case{&water, &psi4_water}, energy_case{&ethanol, &psi4_ethanol},
        energy_case{&methyl, &psi4_methyl}}) {
    SCOPED_TRACE(c.mol->label);
    testing::reset_store();
    const reference ref = prepare(*c.mol, {0, 0, 0}, c.mol->restrict);
    const mp2_result m = run_mp2(*c.mol, ref, c.mol->restrict);
    EXPECT_EQ(m.z.converged, 1);
    if (!mp_master()) continue;
    EXPECT_NEAR(ref.energy, c.psi4->scf, 1e-8);
    EXPECT_NEAR(m.energy, c.psi4->total, 1e-8) << m.out;
    EXPECT_NEAR(m.e2[1] + m.e2[2], c.psi4->same, 1e-8);
    EXPECT_NEAR(m.e2[3], c.psi4->opposite, 1e-8);
    EXPECT_NEAR(m.e2[0], m.e2[1] + m.e2[2] + m.e2[3], 1e-12);
    if (c.mol->restrict != 0) {
      EXPECT_EQ(m.e2[1], m.e2[2]);
    }
    const int n = ref.n();
    EXPECT_NEAR(trace_ds(read_doubles("D"), read_doubles("S"), n), c.mol->na + c.mol->nb, 1e-10);
    // The report lines in order.
    std::size_t at = 0;
    for (const char* line :
         {"\n Second Order Correlation Energy:\n", "\n E0     = ", "\n E2(aa) = ", "\n E2(bb) = ",
          "\n E2(ab) = ", "\n E2     = ", "\n E      = ", "\n iter  0: g = "}) {
      const std::size_t next = m.out.find(line, at);
      ASSERT_NE(next, std::string::npos) << line << "\n" << m.out;
      at = next;
    }
    // The work records are gone: D and W are again the newest.
    for (const char* work : {"Rnnna", "Rnnnb", "Da0", "Ya", "Wa", "Da.tmp"})
      EXPECT_EQ(dic_exists(work), 0) << work;
  }
}

// The unrestricted path on a closed shell equals the closed path: energies, densities and the
// energy-weighted density; it creates the beta block record (freed again).
TEST_F(Mp2Stored, UnrestrictedOnAClosedShellEqualsTheClosedPath) {
  const reference ref = prepare(water, {0, 0, 0}, 1);
  const int n = ref.n();
  const vec c = mp_master() ? read_doubles("Ca") : vec{},
            e = mp_master() ? read_doubles("ea") : vec{};
  const vec da0 = mp_master() ? read_doubles("Da") : vec{};
  const mp2_result closed = run_mp2(water, ref, 1);
  vec da, d, w;
  if (mp_master()) {
    da = read_doubles("Da"), d = read_doubles("D"), w = read_doubles("W");
    // Closed mode: D = 2 Da.
    vec twice(da);
    for (double& x : twice) x *= 2.0;
    EXPECT_LT(max_difference(d, twice), 1e-14);
    write_doubles("Cb", c);
    write_doubles("eb", e);
    write_doubles("Da", da0);
    write_doubles("Db", da0);
  }
  // The integral record now holds the two-particle density: write the integrals again.
  testing::capture_stdout(
      [&] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14); });
  const mp2_result open = run_mp2(water, ref, 0);
  if (!mp_master()) return;
  EXPECT_NE(open.out.find(" E2(bb) = "), std::string::npos);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(open.e2[k], closed.e2[k], 1e-10) << k;
  EXPECT_NEAR(open.energy, closed.energy, 1e-10);
  EXPECT_LT(max_difference(read_doubles("Da"), da), 1e-10);
  EXPECT_LT(max_difference(read_doubles("Db"), da), 1e-10);
  EXPECT_LT(max_difference(read_doubles("D"), d), 1e-10);
  EXPECT_LT(max_difference(read_doubles("W"), w), 1e-10);
  (void)n;
}

// The key of a molecule's result in the one-process run's record (single words).
std::string key_of(const mp2_molecule& mol, const char* what) {
  std::string key = std::string(mol.label) + "_" + what;
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

// The dipole of the relaxed density is the derivative of the MP2 energy with respect to the
// field (the interaction +F . mu): central differences of +-1e-4 au about a field that breaks
// the symmetry, for the closed and the unrestricted references, frozen core included.
TEST_F(Mp2Stored, RelaxedDipoleIsTheFieldDerivative) {
  constexpr double h = 1e-4;
  const std::array<double, 3> f0{0.002, -0.001, 0.003};
  testing::cross_run cross("mp2_stored_dipoles");
  for (const mp2_molecule* mol : {&water, &methyl, &methyl_rohf, &methylene, &hydrogen_triplet}) {
    SCOPED_TRACE(mol->label);
    testing::reset_store();
    const reference ref = prepare(*mol, f0, mol->restrict);
    run_mp2(*mol, ref, mol->restrict);
    const std::array<double, 3> mu =
        mp_master() ? dipole(ref, read_doubles("D")) : std::array<double, 3>{};
    // The differences on one process; on more, the dipole against the one-process run's.
    cross.check(key_of(*mol, "dipole"), {mu[0], mu[1], mu[2]}, 1e-10);
    for (int c = 0; c < 3 && !cross.comparing(); ++c) {
      double e[2];
      for (int side = 0; side < 2; ++side) {
        std::array<double, 3> f = f0;
        f[c] += side == 0 ? h : -h;
        testing::reset_store();
        const reference rf = prepare(*mol, f, mol->restrict);
        e[side] = run_mp2(*mol, rf, mol->restrict).energy;
      }
      if (mp_master()) {
        EXPECT_NEAR((e[0] - e[1]) / (2 * h), mu[c], 1e-6) << "component " << c;
      }
    }
  }
}

// One correlated occupied orbital (H2, no frozen core; three processes leave nodes without a
// block): no same-spin energy. A right-hand side below the threshold takes one iteration.
TEST_F(Mp2Stored, OneCorrelatedOrbitalAndAThresholdAlreadyMet) {
  const reference ref = prepare(hydrogen, {0, 0, 0}, 1);
  const mp2_result m = run_mp2(hydrogen, ref, 1, 1e3);
  EXPECT_EQ(m.z.converged, 1);
  EXPECT_EQ(m.z.iterations, 1);
  if (!mp_master()) return;
  EXPECT_EQ(m.e2[1], 0.0);
  EXPECT_EQ(m.e2[2], 0.0);
  EXPECT_LT(m.e2[3], -1e-3);
  EXPECT_EQ(m.e2[0], m.e2[3]);
  std::size_t lines = 0;
  for (std::size_t at = m.out.find(" iter "); at != std::string::npos;
       at = m.out.find(" iter ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << m.out;
}

// Z-vector equations that do not converge within the iteration limit say so.
TEST_F(Mp2Stored, UnconvergedZVectorIsReported) {
  const reference ref = prepare(water, {0, 0, 0}, 1);
  const mp2_result m = run_mp2(water, ref, 1, -1.0);
  EXPECT_EQ(m.z.converged, 0);
  EXPECT_EQ(m.z.iterations, cphf_zvector_max_iterations);
  if (!mp_master()) return;
  EXPECT_NE(m.out.find(" Z-vector equations not converged after 32 iterations: g = "),
            std::string::npos)
      << m.out;
}

// A reference whose lowest virtual orbital does not lie above its highest occupied one is
// refused before the transformation, naming both energies.
TEST_F(Mp2Stored, NoGapStops) {
  if (mp_nodes() > 1) GTEST_SKIP(); // a stop on node 0 ends every node
  write_doubles("e", {-1.0, -0.5, -0.5, 0.3});
  mp2_check_gap("e", 1, 4, "alpha"); // -1.0 below -0.5: passes
  EXPECT_FATAL(mp2_check_gap("e", 2, 4, "beta"),
               "lowest virtual beta orbital (3, energy -0.5000000000) does not lie above the "
               "highest occupied one (2, energy -0.5000000000)");
}

// The restricted open shell compares the shifted singly occupied energies e_s -+ L_s, L_s =
// 1/2 (Fa - Fb)_ss, with the doubly occupied and virtual ones: one doubly occupied, one singly
// occupied and two virtual orbitals (C = 1, L = 0.2).
TEST_F(Mp2Stored, RestrictedOpenShellGapStops) {
  if (mp_nodes() > 1) GTEST_SKIP(); // a stop on node 0 ends every node
  const int n = 4;
  write_doubles("C", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  write_doubles("Fb", vec(10, 0.0));
  vec fa(10, 0.0);
  for (int i = 0; i < n; ++i) fa[i * (i + 1) / 2 + i] = 0.4;
  write_doubles("Fa", fa);
  struct row {
    vec e;
    const char* stop; // nullptr: accepted
  };
  for (const row& r :
       {row{{-1.0, -0.3, 0.5, 0.9}, nullptr},
        row{{-0.45, -0.3, 0.5, 0.9},
            "highest doubly occupied orbital 1 (energy -0.4500000000) does not lie below the "
            "shifted singly occupied orbital 2 (energy -0.5000000000)"},
        row{{-1.0, -0.3, -0.15, 0.9},
            "shifted singly occupied orbital 2 (energy -0.1000000000) does not lie below the "
            "lowest virtual orbital 3 (energy -0.1500000000)"}}) {
    write_doubles("e", r.e);
    if (r.stop == nullptr)
      mp2_check_gap_rohf("C", "e", "Fa", "Fb", 0, 2, 1, n);
    else
      EXPECT_FATAL(mp2_check_gap_rohf("C", "e", "Fa", "Fb", 0, 2, 1, n), r.stop);
  }
  // Without the shift the last orbitals would pass: the shift is what stops them.
  write_doubles("Fa", vec(10, 0.0));
  mp2_check_gap_rohf("C", "e", "Fa", "Fb", 0, 2, 1, n);
}

// Collective: the MP2 gradient from the records mp2_run leaves (the relaxed D and W, the
// two-particle density in the integral record); node 0 gets it.
vec mp2_gradient(int atoms) {
  const double field[3] = {0, 0, 0};
  if (mp_master()) dic_alloc("Gradient", 8 * 3 * i64{atoms});
  testing::capture_stdout([&] {
    one_electron_gradient({}, field, 1e-14);
    two_electron_gradient("Molecule", "Basis", "VNNNN", "Gradient", 0, 0, 0, 1e-14);
  });
  return mp_master() ? read_doubles("Gradient") : vec{};
}

// psi4 1.3.2 conventional MP2 gradients with every electron correlated (its analytic gradients
// have no frozen core), cc-pVDZ (reference/mp2_psi4_gradient.json, reference/mp2_psi4.py), Eh/bohr,
// atoms in input order.
const vec psi4_water_gradient = {-5.9442971809e-15, -3.21509312229e-15, -0.0115668272846,
                                 1.1281342669e-15,  -0.00240272964984,  0.00578341364229,
                                 4.816162914e-15,   0.00240272964984,   0.00578341364229};
const vec psi4_ethanol_gradient = {
    0.000640460123133,  0.0022262705863,   0.00383141060421,   0.00556382414415,
    -0.00796051361016,  -0.0145147837394,  -0.00609724456549,  0.00444918364127,
    -0.00737091172709,  0.00421104811231,  -0.00079568529382,  0.00501666400144,
    0.00154035364586,   -0.0057975839886,  -0.000826931371576, -6.69022054371e-05,
    0.00423233643338,   -0.00118178106763, -0.000999927087834, -0.00507503134959,
    0.00954208446565,   -0.00388670527253, 0.00385639830533,   -0.000993224747341,
    -0.000904906887752, 0.00486462527616,  0.00649747357975};
const vec psi4_methyl_gradient = {-2.3155539519e-07, -3.08572440116e-14, 2.7714467701e-15,
                                  -0.00725933570114, -2.34727422497e-15, -3.21835818122e-16,
                                  0.00362978362826,  -0.00628703322548,  -6.96182935235e-16,
                                  0.00362978362828,  0.00628703322551,   -1.75342801674e-15};

TEST_F(Mp2Stored, AllElectronGradientsAgainstPsi4) {
  struct gradient_case {
    mp2_molecule mol;
    const vec* psi4;
  };
  mp2_molecule water0 = water, ethanol0 = ethanol, methyl0 = methyl;
  water0.core = ethanol0.core = methyl0.core = 0;
  for (const gradient_case& c : {gradient_case{water0, &psi4_water_gradient},
                                 gradient_case{ethanol0, &psi4_ethanol_gradient},
                                 gradient_case{methyl0, &psi4_methyl_gradient}}) {
    SCOPED_TRACE(c.mol.label);
    testing::reset_store();
    const reference ref = prepare(c.mol, {0, 0, 0}, c.mol.restrict);
    run_mp2(c.mol, ref, c.mol.restrict);
    const vec g = mp2_gradient(int(c.mol.z.size()));
    if (!mp_master()) continue;
    EXPECT_LT(max_difference(g, *c.psi4), 1e-6);
    for (int k = 0; k < 3; ++k) {
      double sum = 0.0;
      for (std::size_t a = 0; a < c.mol.z.size(); ++a) sum += g[3 * a + k];
      EXPECT_NEAR(sum, 0.0, 1e-9);
    }
  }
}

// The frozen-core gradients (closed and unrestricted) against central differences of the MP2
// energy, step 1e-3 bohr, on the coordinates of one hydrogen and of the heavy atom.
TEST_F(Mp2Stored, FrozenCoreGradientsAgainstEnergyDifferences) {
  constexpr double h = 1e-3;
  testing::cross_run cross("mp2_stored_gradients");
  for (const mp2_molecule* mol : {&water, &methyl, &methyl_rohf, &methylene}) {
    SCOPED_TRACE(mol->label);
    testing::reset_store();
    const std::vector<double> x0 = bohr_of(*mol);
    const reference ref = prepare(*mol, {0, 0, 0}, mol->restrict, x0);
    run_mp2(*mol, ref, mol->restrict);
    const vec g = mp2_gradient(int(mol->z.size()));
    // The differences on one process; on more, the whole gradient against the one-process run's.
    cross.check(key_of(*mol, "gradient"), g, 1e-10);
    for (int coordinate : {0, 1, 2, 3, 4, 5}) {
      if (cross.comparing()) break;
      double e[2];
      for (int side = 0; side < 2; ++side) {
        std::vector<double> x = x0;
        x[coordinate] += side == 0 ? h : -h;
        testing::reset_store();
        const reference rf = prepare(*mol, {0, 0, 0}, mol->restrict, x);
        e[side] = run_mp2(*mol, rf, mol->restrict).energy;
      }
      if (mp_master()) {
        EXPECT_NEAR((e[0] - e[1]) / (2 * h), g[coordinate], 1e-6) << "coordinate " << coordinate;
      }
    }
  }
}

// The restricted open shell (energy): the seven components of the methyl radical against the
// independent NumPy evaluation on psi4's integrals (tests/tools/rohf_mp2_families.py and .json,
// orbitals canonicalised as the program does), and OH/STO-3G against psi4's ZAPT2 (detci), which
// the families are; psi4's restricted open-shell MP2 of the occ module differs by 5.7e-4 Eh for the
// methyl radical (rohf_mp2_families.json).
TEST_F(Mp2Stored, RestrictedOpenShellFamiliesAreZapt2) {
  const mp2_molecule oh{"oh", {8, 1}, {0.0, 0.0, 0.0, 0.0, 0.0, 0.97}, 5, 4, 1, 1};
  struct rohf_case {
    const mp2_molecule* mol;
    const char* basis;
    std::vector<double> components; // empty: the total only
    double total;                   // SCF + E2
  };
  const rohf_case cases[] = {
      {&methyl,
       "cc-pvdz.in",
       {-0.00241152486880028, -0.0918691818529088, -0.00366629508815113, -0.0275446806142367,
        -0.00471745336378992, 0, -1.03037252024717e-32},
       -39.689846806479},
      {&methylene,
       "cc-pvdz.in",
       {-0.00278308988747597, -0.0436735623209511, -0.00751036980343885, -0.031073701045184,
        -0.00569319409131614, -4.53285854626567e-35, -0.0049584090656183},
       -39.016464696144},
      {&oh, "sto-3g.in", {}, -74.378070257301},
  };
  for (const rohf_case& c : cases) {
    SCOPED_TRACE(c.mol->label);
    testing::reset_store();
    const reference ref = prepare(*c.mol, {0, 0, 0}, 1, bohr_of(*c.mol), c.basis);
    const mp2_result m = run_mp2(*c.mol, ref, 1);
    EXPECT_EQ(m.z.converged, 1);
    const double* e = m.e2;
    if (!mp_master()) continue;
    EXPECT_NEAR(trace_ds(read_doubles("D"), read_doubles("S"), ref.n()), c.mol->na + c.mol->nb,
                1e-10);
    for (std::size_t k = 0; k < c.components.size(); ++k)
      EXPECT_NEAR(e[k + 1], c.components[k], 1e-9) << "component " << k + 1;
    EXPECT_NEAR(ref.energy + e[0], c.total, 1e-7);
    EXPECT_NEAR(m.energy, ref.energy + e[0], 1e-12);
    EXPECT_NE(m.out.find("\n E2 (st -> ab) = "), std::string::npos) << m.out;
  }
}

// Triplet NH (as O2): the two singly occupied pi orbitals are degenerate by symmetry, so the
// rotation between them is redundant and its correction term (a division by their energy
// difference) is left out. The energy is finite and the gradient along the bond is the central
// difference of the energy (step 1e-3 bohr).
TEST_F(Mp2Stored, DegenerateSinglyOccupiedOrbitalsGetNoCorrection) {
  const mp2_molecule imidogen{"nh triplet", {7, 1}, {0.0, 0.0, 0.0, 0.0, 0.0, 1.036}, 5, 3, 1, 1};
  constexpr double h = 1e-3;
  const std::vector<double> x0 = bohr_of(imidogen);
  const reference ref = prepare(imidogen, {0, 0, 0}, 1, x0);
  const mp2_result m = run_mp2(imidogen, ref, 1);
  EXPECT_EQ(m.z.converged, 1);
  if (mp_master()) {
    const vec e = read_doubles("ea");
    EXPECT_LT(std::fabs(e[4] - e[3]), 1e-8) << e[3] << " " << e[4];
    EXPECT_TRUE(std::isfinite(m.e2[0]));
    EXPECT_LT(m.e2[0], -0.1);
  }
  const vec g = mp2_gradient(2);
  double e[2];
  for (int side = 0; side < 2; ++side) {
    std::vector<double> x = x0;
    x[5] += side == 0 ? h : -h;
    testing::reset_store();
    const reference rf = prepare(imidogen, {0, 0, 0}, 1, x);
    e[side] = run_mp2(imidogen, rf, 1).energy;
  }
  if (!mp_master()) return;
  EXPECT_NEAR((e[0] - e[1]) / (2 * h), g[5], 1e-6);
  EXPECT_NEAR(g[2] + g[5], 0.0, 1e-9);
}

// A frozen core orbital whose energy equals that of a correlated occupied orbital leaves the
// core-active block undefined: refused before any Fock build, naming both and $scf core=.
TEST_F(Mp2Stored, FrozenCoreEqualToAnActiveOrbitalStops) {
  if (mp_nodes() > 1) GTEST_SKIP(); // a stop on node 0 ends every node
  constexpr int n = 3;
  vec c(n * n, 0.0);
  for (int i = 0; i < n; ++i) c[i * n + i] = 1.0;
  write_doubles("C", c);
  write_doubles("e", {-1.25, -1.25, 0.5});
  write_doubles("P", vec(packed_size(n), 0.0));
  write_doubles("Y", vec(n * n, 0.1));
  const cphf_zvector_names closed{"D0", "D0", "P", "P", "D", "Wa", "Wa",   "W",
                                  "Y",  "Y",  "C", "C", "e", "e",  "VNNNN"};
  EXPECT_FATAL(cphf_zvector_stored(closed, 1, 1, 1, n, 1, 1e-8),
               "frozen core orbital 1 (energy -1.2500000000) and the correlated occupied orbital 2 "
               "(energy -1.2500000000) have equal energies");
  const cphf_zvector_open_names open{"D0", "D0", "P", "P", "P", "W",    "C",
                                     "e",  "P",  "P", "Y", "Y", "VNNNN"};
  write_doubles("lz", vec(n, 0.0));
  EXPECT_FATAL(cphf_zvector_stored_open(open, 1, 1, 1, n, 1e-8), "$scf core=");
}

} // namespace
} // namespace molvane
