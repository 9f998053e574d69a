// The one-electron step: the records S, T, H = T + V and Sxyz against psi4 for water/def2-SVP,
// water/cc-pVTZ and benzene/cc-pVDZ (1e-10), the second moments, nuclear energy and moments;
// the field term; the guess call (S only, no timer line); the index tables on every node; the
// scalar-relativistic path; the magnetic records; Vq of one atom and of a molecule; the dual-basis
// overlaps; the refused combinations and the core-potential path of this build. On 1, 2 and 3
// processes.
#include "chem/ecp.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace int1e_test;

// The same threshold goes to the step and to the drivers called directly for reference, so both
// drop the same terms and many comparisons can ask for exact equality.
constexpr double cut = 1e-14;

using testing::read_doubles;

// Offsets and lengths of records are in bytes, so count integers are 4 * count.
std::vector<int> read_ints(std::string_view name, std::int64_t count) {
  std::vector<int> v(count);
  dic_read(name, 0, v.data(), 4 * count);
  return v;
}

// The molecule of a system saved as "Molecule" (node 0), as the step reads it.
void save_molecule(const system& s) {
  if (mp_master()) mol_save("Molecule", *s.mol);
}

// The base set of names, without core-potential or magnetic records. Tests that need those copy it
// and add the names, which switches on the matching part of the step.
const int1e_step_records full{
    .s = "S", .h = "H", .t = "T", .sxyz = "Sxyz", .atom_table = "nr_b", .shell_table = "nn_b"};

// The parameter is the name of a stored reference, which supplies geometry, basis and matrices
// together.
class int1e_step_psi4 : public testing::store_test,
                        public ::testing::WithParamInterface<const char*> {};

// The step reads its molecule and basis from the records, while the system s in memory gives the
// sizes and the expected tables. The checks of the index tables come before the branch because
// these records exist on all nodes.
TEST_P(int1e_step_psi4, RecordsMatchPsi4) {
  const reference ref = read_reference(GetParam());
  system s = make_system(ref.z, ref.xyz, ref.basis);
  save_molecule(s);
  const int n = s.n(), A = s.atoms();
  const std::int64_t p = packed_size(n);
  // The -1 is a value the step must leave alone on the other nodes. The field is passed as an
  // explicit zero vector, not as a null pointer.
  double energy = -1, moments[9] = {}, field[3] = {0, 0, 0};
  const std::string out = testing::capture_stdout(
      [&] { one_electron_integrals(full, &energy, field, moments, 0, cut); });
  // Computed directly with the step's own threshold, to be compared exactly with the last six
  // matrices of Sxyz.
  std::vector<double> Q(6 * p, 0.0);
  int1e_second_moments(*s.basis, Q.data(), cut);
  // The index tables are on every node.
  EXPECT_EQ(dic_size("nr_b"), 4 * (A + 1));
  EXPECT_EQ(dic_size("nn_b"), 4 * (s.basis->shells + 1));
  const std::vector<int> atoms = read_ints("nr_b", A + 1),
                         shells = read_ints("nn_b", s.basis->shells + 1);
  for (int a = 0; a <= A; ++a) EXPECT_EQ(atoms[a], s.basis->atom_first[a]);
  for (int k = 0; k <= s.basis->shells; ++k) EXPECT_EQ(shells[k], s.basis->shell_first_block[k]);
  EXPECT_EQ(shells.back(), n);
  if (!mp_master()) {
    EXPECT_EQ(energy, -1.0);
    EXPECT_FALSE(dic_exists("S"));
    return;
  }
  // rfind with position 0 can match only at the start, so this asks that the output begins with
  // the heading.
  EXPECT_EQ(out.rfind("\n S,T,V Integrals:\n", 0), 0u) << out;
  EXPECT_NE(out.find("One-Electron Integrals"), std::string::npos) << out;
  const std::vector<double> S = read_doubles("S", p), T = read_doubles("T", p),
                            H = read_doubles("H", p), X = read_doubles("Sxyz", 9 * p);
  // Nine packed matrices of 8-byte numbers: three dipoles followed by six second moments.
  EXPECT_EQ(dic_size("Sxyz"), 72 * p);
  EXPECT_LT(max_diff(S, ref.matrix.at("S")), 1e-10);
  EXPECT_LT(max_diff(T, ref.matrix.at("T")), 1e-10);
  std::vector<double> tv = ref.matrix.at("T");
  for (std::int64_t k = 0; k < p; ++k) tv[k] += ref.matrix.at("V")[k];
  EXPECT_LT(max_diff(H, tv), 1e-10);
  const char* names[3] = {"X", "Y", "Z"};
  for (int e = 0; e < 3; ++e) {
    std::vector<double> minus = ref.matrix.at(names[e]); // psi4 carries the electron's charge
    for (double& v : minus) v = -v;
    EXPECT_LT(max_diff(X.data() + e * p, minus.data(), p), 1e-10) << names[e];
  }
  EXPECT_EQ(max_diff(X.data() + 3 * p, Q.data(), 6 * p), 0.0);
  EXPECT_NEAR(energy, ref.enuc, 1e-10);
  double zr[9];
  nuc_moments(zr, s.mol->xyz, s.mol->charge, A);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(moments[k], zr[k]) << k;
}

INSTANTIATE_TEST_SUITE_P(reference, int1e_step_psi4,
                         ::testing::Values("h2o_def2-svp", "h2o_cc-pvtz", "benzene_cc-pvdz"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so h2o_def2-svp becomes h2o_def2_svp.
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// Saves the molecule as a record besides holding it in memory, because the step takes its input by
// record name while the reference drivers take s_ directly.
class int1e_step : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    s_ = make_system(mixed_z, mixed_xyz, mixed_basis);
    save_molecule(s_);
    p_ = packed_size(s_.n());
  }
  void TearDown() override {
    // Basis before molecule, and both before the store is closed, as pool blocks nest.
    s_.basis.reset();
    s_.mol.reset();
    testing::store_test::TearDown();
  }
  system s_;
  std::int64_t p_ = 0;
};

// Electrons and nuclei carry opposite charges, so the same field enters H as -F z and the nuclear
// energy as +F times the sum of Z z.
TEST_F(int1e_step, FieldLowersHByTheDipoleTermAndRaisesTheNuclearEnergy) {
  const double F = 0.013;
  double e0 = 0, e1 = 0, ez = 0, m[9];
  const double zero[3] = {0, 0, 0}, fz[3] = {0, 0, F};
  testing::capture_stdout([&] {
    one_electron_integrals(full, &e0, zero, m, 0, cut);
    // The second call writes H again, so the field-free matrix is first copied to a record of its
    // own. The length is in bytes.
    if (mp_master()) dic_copy("H0", "H", 0, 0, 8 * p_);
    one_electron_integrals(full, &e1, fz, m, 0, cut);
  });
  // The attraction driver adds to what the kinetic driver left, so tv ends as T + V.
  std::vector<double> tv(p_, 0.0);
  int1e_kinetic(*s_.basis, tv.data(), cut);
  int1e_nuclear_attraction(*s_.mol, *s_.basis, tv.data(), cut);
  if (!mp_master()) return;
  const std::vector<double> H0 = read_doubles("H0", p_), H1 = read_doubles("H", p_),
                            Z = read_doubles("Sxyz", 3 * p_);
  EXPECT_EQ(max_diff(H0, tv), 0.0); // a zero field changes nothing
  for (std::int64_t k = 0; k < p_; ++k) ASSERT_NEAR(H1[k], H0[k] - F * Z[2 * p_ + k], 1e-15);
  double zz = 0;
  for (int a = 0; a < s_.atoms(); ++a) zz += s_.mol->charge[a] * s_.mol->xyz[3 * a + 2];
  EXPECT_NEAR(e1, e0 + F * zz, 1e-13);
  ez = nuc_repulsion(nullptr, nullptr, s_.mol->xyz, s_.mol->charge, s_.atoms());
  EXPECT_EQ(e0, ez);
}

TEST_F(int1e_step, GuessCallWritesOnlySAndNoTimerLine) {
  const std::string out = testing::capture_stdout(
      [&] { one_electron_integrals({.s = "S"}, nullptr, nullptr, nullptr, 0, 1e-12); });
  // Checked on every node, since the index tables of a full call would be present on all of them.
  for (const char* r : {"T", "H", "Sxyz", "nr_b", "nn_b"}) EXPECT_FALSE(dic_exists(r)) << r;
  if (!mp_master()) return;
  // Equality with the heading alone, where the full call is only searched for its parts: any
  // further line would fail.
  EXPECT_EQ(out, "\n S,T,V Integrals:\n");
  EXPECT_EQ(dic_size("S"), 8 * p_);
}

TEST_F(int1e_step, MagneticRecordsHoldTheComponentMatrices) {
  int1e_step_records names = full;
  names.magnetic_s = "Sh";
  names.magnetic_h = "Hh";
  testing::capture_stdout(
      [&] { one_electron_integrals(names, nullptr, nullptr, nullptr, 0, cut); });
  // The attraction part is added onto the kinetic components, so hh must start at zero and pass
  // through both drivers.
  std::vector<double> sh(3 * p_, 0.0), hh(3 * p_, 0.0);
  int1e_overlap_components(*s_.basis, sh.data(), cut);
  int1e_kinetic_components(*s_.basis, hh.data(), cut);
  int1e_nuclear_attraction_magnetic(*s_.mol, *s_.basis, hh.data(), cut);
  if (!mp_master()) return;
  EXPECT_EQ(max_diff(read_doubles("Sh", 3 * p_), sh), 0.0);
  EXPECT_LT(max_diff(read_doubles("Hh", 3 * p_), hh), 1e-14);
}

TEST_F(int1e_step, ScalarRelativisticPathUsesTheMetricAndKineticTypeMatrices) {
  // A second coefficient set on node 0's stored basis.
  if (mp_master()) {
    // The factor grows with the primitive r, 0.5/c for r = 0 and 0.8/c for r = 3, so a contracted
    // shell's set 2 is not a multiple of its set 1. The other nodes get these values by the reload
    // below.
    for (int a = 0; a < s_.basis->atoms; ++a) {
      basis_atom_block& b = *s_.basis->atom_block[a];
      for (int r = 0; r < b.na; ++r)
        for (int c = 0; c < b.nc; ++c)
          b.coef[1][r * b.nc + c] = b.coef[0][r * b.nc + c] * (0.5 + 0.1 * r) / speed_of_light;
    }
    basis_save("Basis", *s_.basis);
  }
  s_.basis.reset(); // pool blocks nest: release before loading again
  s_.basis.reset(basis_load(true, "Basis", *s_.mol));
  testing::capture_stdout([&] { one_electron_integrals(full, nullptr, nullptr, nullptr, 1, cut); });
  std::vector<double> S(p_), T(p_), D(3 * p_), H(p_);
  int1e_rel_terms(*s_.basis, S.data(), 1, cut);
  int1e_rel_terms_b(*s_.basis, T.data(), 1, cut);
  int1e_rel_terms_c(*s_.basis, D.data(), 1, cut);
  // The comparison H starts as a copy of the kinetic-type matrix because the attraction driver
  // adds; T itself is kept for its own check.
  H = T;
  int1e_nuclear_attraction_comp(*s_.mol, *s_.basis, H.data(), 1, cut);
  std::vector<double> plain(p_);
  int1e_kinetic(*s_.basis, plain.data(), cut);
  if (!mp_master()) return;
  EXPECT_EQ(max_diff(read_doubles("S", p_), S), 0.0);
  EXPECT_EQ(max_diff(read_doubles("T", p_), T), 0.0);
  EXPECT_LT(max_diff(read_doubles("H", p_), H), 1e-12);
  const std::vector<double> X = read_doubles("Sxyz", 9 * p_);
  EXPECT_EQ(max_diff(X.data(), D.data(), 3 * p_), 0.0);
  // On this path the six second-moment matrices are written as zeros, so the record keeps its size
  // of nine matrices but holds only dipoles.
  for (std::int64_t k = 3 * p_; k < 9 * p_; ++k) ASSERT_EQ(X[k], 0.0);
  // The relativistic terms differ from the plain ones.
  EXPECT_GT(max_diff(plain, T), 1e-6);
}

// Each call breaks one condition: core potentials or magnetic matrices with the relativistic path,
// H without a name for T, a field without Sxyz, and Vq with the relativistic path.
TEST_F(int1e_step, RefusedCombinationsStopWithAMessage) {
  int1e_step_records with_ecp = full, with_magnetic = full, h_only{.h = "H"};
  with_ecp.ecp = "ECP";
  with_magnetic.magnetic_s = "Sh";
  const double f[3] = {0.01, 0, 0};
  double e, m[9];
  EXPECT_FATAL(one_electron_integrals(with_ecp, nullptr, nullptr, nullptr, 1, cut),
               "core potentials (record \"ECP\") cannot be used with the scalar-relativistic");
  EXPECT_FATAL(one_electron_integrals(with_magnetic, nullptr, nullptr, nullptr, 1, cut),
               "magnetic matrices cannot be made with the scalar-relativistic");
  EXPECT_FATAL(one_electron_integrals(h_only, nullptr, nullptr, nullptr, 0, cut),
               "needs a record name for T");
  // The field term is made from the dipole matrices, so a nonzero field without their record has
  // to be refused.
  EXPECT_FATAL(one_electron_integrals({.s = "S"}, &e, f, m, 0, cut),
               "needs the dipole record Sxyz");
  EXPECT_FATAL(vq_integrals("Molecule", "Basis", "Vq", 1, cut),
               "made only for the non-relativistic Hamiltonian (four = 1)");
  for (const char* r : {"S", "Vq"}) EXPECT_FALSE(dic_exists(r)) << r; // refused before any work
}

// Core potentials of no atom (every Ncore 0) add nothing: H stays T + V.
TEST_F(int1e_step, CorePotentialsOfNoAtomLeaveHUnchanged) {
  if (mp_master()) {
    std::vector<ecp_entry> entries(s_.atoms());
    // Zeroing the whole entry sets Ncore to 0 and gives any padding a defined value before the
    // bytes go to the record.
    for (ecp_entry& e : entries) std::memset(&e, 0, sizeof e);
    dic_write("ECP", 0, entries.data(), sizeof(ecp_entry) * entries.size());
  }
  int1e_step_records names = full;
  names.ecp = "ECP";
  testing::capture_stdout(
      [&] { one_electron_integrals(names, nullptr, nullptr, nullptr, 0, cut); });
  std::vector<double> tv(p_, 0.0);
  int1e_kinetic(*s_.basis, tv.data(), cut);
  int1e_nuclear_attraction(*s_.mol, *s_.basis, tv.data(), cut);
  if (!mp_master()) return;
  // Exact equality, because the path with a core-potential record must not add even rounding to H.
  EXPECT_EQ(max_diff(read_doubles("H", p_), tv), 0.0);
}

TEST_F(int1e_step, VqMatricesSumToTheAttraction) {
  const std::string out =
      testing::capture_stdout([&] { vq_integrals("Molecule", "Basis", "Vq", 0, cut); });
  std::vector<double> V(p_, 0.0);
  int1e_nuclear_attraction(*s_.mol, *s_.basis, V.data(), cut);
  if (!mp_master()) {
    EXPECT_FALSE(dic_exists("Vq"));
    return;
  }
  EXPECT_EQ(out.rfind("\n Vq Integrals:\n", 0), 0u) << out;
  const int A = s_.atoms();
  // One packed matrix per atom, stored in atom order, 8 bytes per element.
  EXPECT_EQ(dic_size("Vq"), 8 * p_ * A);
  const std::vector<double> vq = read_doubles("Vq", A * p_);
  std::vector<double> sum(p_, 0.0);
  for (int a = 0; a < A; ++a)
    for (std::int64_t k = 0; k < p_; ++k) sum[k] += vq[a * p_ + k];
  // Not exact: here the contributions are summed atom by atom after the integrals are complete, so
  // the rounding differs from that of the direct driver.
  EXPECT_LT(max_diff(sum, V), 1e-12);
}

// Gives only the record store; its tests build their own systems and must release them before they
// end.
class int1e_step_plain : public testing::store_test {};

TEST_F(int1e_step_plain, VqOfOneAtomIsOneMatrix) {
  // With one atom no sum is involved, so the single Vq matrix is itself the attraction matrix.
  system s = make_system({8}, {0.1, 0.2, -0.3}, mixed_basis);
  save_molecule(s);
  testing::capture_stdout([&] { vq_integrals("Molecule", "Basis", "Vq", 0, cut); });
  std::vector<double> V(packed_size(s.n()), 0.0);
  int1e_nuclear_attraction(*s.mol, *s.basis, V.data(), cut);
  if (mp_master()) {
    EXPECT_EQ(dic_size("Vq"), 8 * packed_size(s.n()));
    EXPECT_LT(max_diff(read_doubles("Vq", V.size()), V), 1e-13);
  }
  s.basis.reset();
  s.mol.reset();
}

TEST_F(int1e_step_plain, DualOverlapsOfTwoBases) {
  const reference svp = read_reference("h2o_def2-svp"), tz = read_reference("h2o_cc-pvtz");
  system a = make_system(svp.z, svp.xyz, svp.basis, "Basis");
  system b = make_system(tz.z, tz.xyz, tz.basis, "Basis1");
  // Only the molecule of a is saved, and both bases are placed on it. The check of proj_Spp
  // against the second reference therefore needs the two references to share one geometry.
  save_molecule(a);
  const std::string out = testing::capture_stdout([&] {
    one_electron_integrals_dual("Molecule", "Basis", "Basis1", "proj_Sfp", "proj_Spp", 0, cut);
  });
  const int na = a.n(), nb = b.n();
  // The mixed overlap is rectangular, na * nb elements, and is stored in full; the overlap within
  // the second basis is symmetric and stored as a triangle.
  std::vector<double> mixed(static_cast<std::size_t>(na) * nb);
  int1e_overlap_dual(*a.basis, *b.basis, mixed.data(), cut);
  if (mp_master()) {
    EXPECT_EQ(out, "");
    EXPECT_EQ(max_diff(read_doubles("proj_Sfp", mixed.size()), mixed), 0.0);
    EXPECT_LT(max_diff(read_doubles("proj_Spp", packed_size(nb)), tz.matrix.at("S")), 1e-10);
    // The block of the two oxygen 1s-type functions (first of each basis) is the unit-normalised
    // overlap of two tight functions: close to one.
    EXPECT_GT(std::abs(mixed[0]), 0.9);
  } else {
    EXPECT_FALSE(dic_exists("proj_Sfp"));
  }
  // b was built last and is released first, the reverse of the order of construction.
  b.basis.reset();
  b.mol.reset();
  a.basis.reset();
  a.mol.reset();
}

} // namespace
} // namespace molvane
