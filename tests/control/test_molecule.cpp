// The molecule reader, the Molecule record and its writers.
#include "chem/molecule.h"
#include "control/molecule_input.h"
#include "coordinates/ic_values.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace molvane {
namespace {

using testing::capture_stdout;
using testing::read_molecule_text;
using testing::temp_file;

constexpr double pi = 3.141592653589793;
// Radians per degree: multiply to get radians, divide to get degrees.
constexpr double deg = pi / 180;

class MoleculeTest : public testing::store_test {};

// The returned pointer owns the record. Without broadcast the callers below run on the master
// only.
pool_ptr<molecule> load_molecule(bool broadcast = false) {
  return pool_ptr<molecule>(mol_load(broadcast, "Molecule"));
}

// Eight bytes are two 32-bit integers. For Natom, Na and Nb the first is the value of the whole
// molecule and the second that of its first fragment.
std::array<std::int32_t, 2> pair_record(const char* name) {
  std::array<std::int32_t, 2> v{};
  dic_read(name, 0, v.data(), 8);
  return v;
}

const std::string& water = testing::water_group;

TEST_F(MoleculeTest, RecordSizesFollowTheLayout) {
  EXPECT_EQ(mol_record_size(1, 1), 392);
  EXPECT_EQ(mol_record_size(3, 1), 1040);
  // All three sizes fit 4 * (80 * atoms + 6 * fragments + atoms * fragments) + 44 bytes: 87 words
  // give 392, 249 give 1040 and 504 give 2060. A change to the record's layout has to change these
  // numbers too.
  EXPECT_EQ(mol_record_size(6, 2), (6 * 2 + 6 * 2 + 80 * 6) * 4 + 44);
  if (!mp_master()) return;
  read_molecule_text(water);
  EXPECT_EQ(dic_size("Molecule"), 1040);
}

// Node 0 reads; every node loads with broadcast and sees node 0's molecule.
TEST_F(MoleculeTest, LoadWithBroadcastGivesEveryNodeTheMolecule) {
  if (mp_master()) read_molecule_text(water);
  // This call must be made by every node, unlike the read before it, since the nodes other than 0
  // get their data from the broadcast.
  pool_ptr<molecule> mol = load_molecule(true);
  ASSERT_EQ(mol->atoms, 3);
  EXPECT_EQ(mol->fragments, 1);
  EXPECT_EQ(mol->na, 5);
  EXPECT_EQ(mol->nb, 5);
  EXPECT_EQ(mol->z[0], 8);
  // Positions lie flat, three per atom, so [4] is y of atom 1. They are kept in bohr although the
  // input is in angstrom.
  EXPECT_DOUBLE_EQ(mol->xyz[4], 0.7572 * bohr_per_angstrom);
  EXPECT_DOUBLE_EQ(mol->mass[1], 1.007825);
  EXPECT_DOUBLE_EQ(mol->charge[0], 8.0);
  EXPECT_EQ(mol->point, 1);
  EXPECT_EQ(mol->frag_count[0], 3);
  // Partner lists end with -1, so a -1 in the first slot is an empty list.
  EXPECT_EQ(mol->connect[0], -1);
  EXPECT_EQ(mol->frag_mult[0], 1);
}

TEST_F(MoleculeTest, SaveOverExistingRecordKeepsItsSize) {
  if (!mp_master()) return;
  read_molecule_text(water);
  pool_ptr<molecule> mol = load_molecule();
  mol->xyz[0] = 0.25;
  // Saving under an existing name works here because the size is unchanged.
  mol_save("Molecule", *mol);
  pool_ptr<molecule> again = load_molecule();
  EXPECT_EQ(again->xyz[0], 0.25);
  // Four atoms and one fragment need 1364 bytes against the 1040 stored, so the save must stop
  // rather than resize the record.
  pool_ptr<molecule> other(mol_alloc(4, 1));
  EXPECT_FATAL(mol_save("Molecule", *other), "size('Molecule')");
}

TEST_F(MoleculeTest, PrincipalAxesGiveACentredRightHandedDiagonalFrame) {
  const double in[12] = {0.3, -1.2, 0.8, 2.1, 0.4, -0.7, -1.5, 1.9, 0.2, 0.6, 0.1, 2.4};
  double out[12], centre[3], axes[9], largest;
  mol_principal_axes(in, out, centre, axes, &largest, 4);
  // The inertia tensor is built again from the output with every atom weighted equally, which
  // checks the result without using the returned axes.
  double t[3][3] = {}, sum[3] = {};
  for (int i = 0; i < 4; ++i) {
    const double* d = out + 3 * i;
    for (int k = 0; k < 3; ++k) sum[k] += d[k];
    const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) t[a][b] += (a == b ? r2 : 0) - d[a] * d[b];
  }
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(sum[k], 0.0, 1e-13);
  EXPECT_NEAR(t[0][1], 0.0, 1e-12);
  EXPECT_NEAR(t[0][2], 0.0, 1e-12);
  EXPECT_NEAR(t[1][2], 0.0, 1e-12);
  // The axes come in order of rising moment. The strict comparison works because this structure
  // has three different moments.
  EXPECT_LT(t[0][0], t[1][1]);
  EXPECT_LT(t[1][1], t[2][2]);
  const double* v = axes;
  const double det = v[0] * (v[4] * v[8] - v[5] * v[7]) - v[1] * (v[3] * v[8] - v[5] * v[6]) +
                     v[2] * (v[3] * v[7] - v[4] * v[6]);
  // A determinant of -1 would be a reflection: distances and the diagonal tensor would still pass,
  // but the molecule would have become its mirror image.
  EXPECT_NEAR(det, 1.0, 1e-13);
  EXPECT_NEAR(ic_stretch_value(out, out + 9), ic_stretch_value(in, in + 9), 1e-13);
  // The centre is the plain mean of the positions; no masses enter.
  EXPECT_NEAR(centre[0], (0.3 + 2.1 - 1.5 + 0.6) / 4, 1e-15);
  double far = 0;
  for (int i = 0; i < 4; ++i)
    far = std::max(far, std::hypot(out[3 * i], out[3 * i + 1], out[3 * i + 2]));
  EXPECT_NEAR(largest, far, 1e-14);
  // In place, and every atom on one point.
  double same[6] = {1, 2, 3, 1, 2, 3};
  // Input and output are the same array, so the routine may not read a position again after
  // writing it. Passing nullptr skips the axes. With all atoms on one point the tensor is zero,
  // and the results must still be exact zeros and not NaN.
  mol_principal_axes(same, same, centre, nullptr, &largest, 2);
  EXPECT_EQ(largest, 0.0);
  EXPECT_EQ(centre[2], 3.0);
  EXPECT_EQ(same[0], 0.0);
}

// A reference structure, its internal values in all four z-matrix forms,
// and the structure rebuilt from them.
TEST_F(MoleculeTest, AllZmatrixFormsRebuildTheirValues) {
  if (!mp_master()) return;
  const double ref[7][3] = {{0, 0, 0},       {0.1, 0.2, 1.8},   {1.7, -0.3, 2.4}, {-1.1, 1.6, -0.9},
                            {0.9, 2.2, 0.4}, {-2.0, -1.1, 0.7}, {1.4, -1.9, -1.2}};
  // The helpers take 0-based atoms and give angles in degrees, as the input text wants them; the
  // ic_ functions return radians.
  auto r = [&](int a, int b) { return ic_stretch_value(ref[a], ref[b]); };
  auto ang = [&](int a, int b, int c) { return ic_bend_value(ref[a], ref[b], ref[c]) / deg; };
  auto tor = [&](int a, int b, int c, int d) {
    return ic_torsion_value(ref[a], ref[b], ref[c], ref[d]) / deg;
  };
  // The signs choose the form. A positive second partner gives an angle, a negative one a second
  // distance. A positive third partner gives a torsion, while a negative one repeats the kind of
  // the second: another angle for atom 5, another distance for atom 7.
  char text[2048];
  // Atom n (0-based) with partners i, j, k (1-based in the text).
  std::snprintf(text, sizeof text,
                "$molecule\n units=bohr mult=2\n z-matrix\n 6\n 7 1 %.15g\n"
                " 8 2 %.15g 1 %.15g\n"                  // atom 3: angle
                " 1 1 %.15g 2 %.15g 3 %.15g\n"          // atom 4: angle and torsion
                " 1 4 %.15g 1 %.15g -2 %.15g\n"         // atom 5: two angles
                " 1 1 %.15g -2 %.15g 3 %.15g\n"         // atom 6: distance and torsion
                " 1 3 %.15g -1 %.15g -2 %.15g\n$end\n", // atom 7: three distances
                r(1, 0), r(2, 1), ang(2, 1, 0), r(3, 0), ang(3, 0, 1), tor(3, 0, 1, 2), r(4, 3),
                ang(4, 3, 0), ang(4, 3, 1), r(5, 0), r(5, 1), tor(5, 0, 1, 2), r(6, 2), r(6, 0),
                r(6, 1));
  read_molecule_text(text);
  pool_ptr<molecule> mol = load_molecule();
  const double* x = mol->xyz;
  // Points into mol's own array, so mol has to outlive these helpers.
  auto at = [&](int a) { return x + 3 * a; };
  auto r2 = [&](int a, int b) { return ic_stretch_value(at(a), at(b)); };
  auto ang2 = [&](int a, int b, int c) { return ic_bend_value(at(a), at(b), at(c)) / deg; };
  auto tor2 = [&](int a, int b, int c, int d) {
    return ic_torsion_value(at(a), at(b), at(c), at(d)) / deg;
  };
  // Internal values are compared, not positions, because a z-matrix fixes the shape but not where
  // the molecule lies or how it is turned.
  const double checks[][2] = {
      {r2(1, 0), r(1, 0)}, {r2(2, 1), r(2, 1)},           {ang2(2, 1, 0), ang(2, 1, 0)},
      {r2(3, 0), r(3, 0)}, {ang2(3, 0, 1), ang(3, 0, 1)}, {tor2(3, 0, 1, 2), tor(3, 0, 1, 2)},
      {r2(4, 3), r(4, 3)}, {ang2(4, 3, 0), ang(4, 3, 0)}, {ang2(4, 3, 1), ang(4, 3, 1)},
      {r2(5, 0), r(5, 0)}, {r2(5, 1), r(5, 1)},           {tor2(5, 0, 1, 2), tor(5, 0, 1, 2)},
      {r2(6, 2), r(6, 2)}, {r2(6, 0), r(6, 0)},           {r2(6, 1), r(6, 1)}};
  for (const auto& c : checks) EXPECT_NEAR(c[0], c[1], 1e-10);
  // The entries sit at the positions fixed by atom number.
  const std::int32_t* z = mol->zmat;
  // Each entry is kind, atom and up to three partners, counted from 0; kind 1 is a distance, 2 an
  // angle, 3 a torsion. Partners a kind does not need are 0, so {1, 1, 0, 0, 0} is the distance
  // from atom 1 to atom 0, with two zeros of padding.
  const std::int32_t expected[][5] = {
      {1, 1, 0, 0, 0}, {1, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {1, 3, 0, 0, 0}, {2, 3, 0, 1, 0},
      {3, 3, 0, 1, 2}, {1, 4, 3, 0, 0}, {2, 4, 3, 0, 0}, {2, 4, 3, 1, 0}, {1, 5, 0, 0, 0},
      {1, 5, 1, 0, 0}, {3, 5, 0, 1, 2}, {1, 6, 2, 0, 0}, {1, 6, 0, 0, 0}, {1, 6, 1, 0, 0}};
  // Seven atoms give 1 + 2 + 4 * 3 = 15 entries: atom 1 has only a distance, atom 2 two values,
  // every later atom three.
  for (int e = 0; e < 15; ++e)
    for (int k = 0; k < 5; ++k) EXPECT_EQ(z[5 * e + k], expected[e][k]) << "entry " << e;
  // The first unused entry has kind 0, which marks the end of the list.
  EXPECT_EQ(z[75], 0);

  // The z-matrix echo reads back as the same internal values.
  const std::string echo = capture_stdout([&] { mol_write_group(*mol, "", false); });
  EXPECT_NE(echo.find(" z-matrix\n"), std::string::npos);
  read_molecule_text(echo);
  pool_ptr<molecule> again = load_molecule();
  // All 21 pair distances are compared, which does not depend on the orientation. The tolerance is
  // wider than above because the values have passed through printed text.
  for (int a = 0; a < 7; ++a)
    for (int b = 0; b < a; ++b)
      EXPECT_NEAR(ic_stretch_value(again->xyz + 3 * a, again->xyz + 3 * b), r2(a, b), 2e-7);
}

TEST_F(MoleculeTest, ZmatrixInputIsEchoedAndRotatedToPrincipalAxes) {
  if (!mp_master()) return;
  const std::string out = capture_stdout([] {
    read_molecule_text("$molecule\n z-matrix\n 8\n 1 1 0.96\n 1 1 0.96 2 104.5\n$end\n", true);
  });
  // The echo shows the positions computed from the z-matrix, so it is cartesian even though the
  // input was not.
  EXPECT_NE(out.find("<$molecule\n< cartesian\n<   8 "), std::string::npos) << out;
  EXPECT_NE(out.find(" 3 atoms, 10 electrons\n"), std::string::npos);
  pool_ptr<molecule> mol = load_molecule();
  double centre[3];
  // Outputs that are not wanted are passed as nullptr. A centre at the origin shows that the
  // reader had already moved the molecule there.
  mol_principal_axes(mol->xyz, nullptr, centre, nullptr, nullptr, 3);
  for (double c : centre) EXPECT_NEAR(c, 0.0, 1e-14);
  // Atom 0, the oxygen, is the vertex and so goes in the middle.
  EXPECT_NEAR(ic_bend_value(mol->xyz + 3, mol->xyz, mol->xyz + 6), 104.5 * deg, 1e-12);
  EXPECT_NEAR(ic_stretch_value(mol->xyz, mol->xyz + 3), 0.96 * bohr_per_angstrom, 1e-12);
}

TEST_F(MoleculeTest, FragmentsCarryTheirChargesAndMultiplicities) {
  if (!mp_master()) return;
  const std::string out = capture_stdout([] {
    read_molecule_text(R"($molecule
 charge=1 mult=2
 cartesian
 /
 set=tz
 charge=0 mult=1
  8   0.0  0.0  0.0
  1   0.0  0.8  0.6 type=hw
  1   0.0 -0.8  0.6
 /
 charge=1 mult=2
 set=sv
  8   3.0  0.0  0.0 mass=17.999
  1   3.0  0.8  0.6
  1   3.0 -0.8  0.6
$end
)",
                       true);
  });
  // Each fragment has 8 + 1 + 1 = 10 electrons before its charge; the second loses one, giving 9,
  // and the molecule 20 - 1 = 19.
  EXPECT_NE(out.find(" 6 atoms, 19 electrons\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" fragment  1: 3 atoms, 10 electrons\n"), std::string::npos);
  EXPECT_NE(out.find(" fragment  2: 3 atoms, 9 electrons\n"), std::string::npos);
  EXPECT_EQ(pair_record("Natom"), (std::array<std::int32_t, 2>{6, 3}));
  // 19 electrons with multiplicity 2 split into 10 and 9; the neutral first fragment has 5 of
  // each.
  EXPECT_EQ(pair_record("Na"), (std::array<std::int32_t, 2>{10, 5}));
  EXPECT_EQ(pair_record("Nb"), (std::array<std::int32_t, 2>{9, 5}));
  EXPECT_EQ(pair_record("Ncore"), (std::array<std::int32_t, 2>{0, 0}));
  pool_ptr<molecule> mol = load_molecule();
  EXPECT_EQ(mol->fragments, 2);
  EXPECT_EQ(mol->fragment[2], 0);
  EXPECT_EQ(mol->fragment[3], 1);
  EXPECT_EQ(mol->set_index[0], 0); // "set" before the first atom does not count
  EXPECT_EQ(mol->set_index[3], 1);
  EXPECT_STREQ(mol->set_name[0], "tz");
  // Names are kept per atom: the last atom of the second fragment has "sv" without repeating it on
  // its line.
  EXPECT_STREQ(mol->set_name[5], "sv");
  EXPECT_STREQ(mol->type_name[1], "hw");
  EXPECT_DOUBLE_EQ(mol->mass[3], 17.999);
  // The second fragment is at index 2 in frag_charge but at index 1 in frag_na and frag_nb, so one
  // index does not serve for both.
  EXPECT_EQ(mol->frag_charge[2], 1);
  EXPECT_EQ(mol->frag_na[1], 5);
  EXPECT_EQ(mol->frag_nb[1], 4);

  // The echo separates the fragments, names the sets and types, and gives
  // only the molecule's charge and multiplicity.
  const std::string echo = capture_stdout([&] { mol_write_group(*mol, "mol>", true); });
  EXPECT_NE(echo.find("mol> charge=1 mult=2\nmol> cartesian\nmol> set=tz\n"), std::string::npos)
      << echo;
  EXPECT_NE(echo.find(" type=hw\n"), std::string::npos);
  EXPECT_NE(echo.find("mol> /\nmol> set=sv\n"), std::string::npos);
  EXPECT_EQ(echo.find("charge=0"), std::string::npos);
}

TEST_F(MoleculeTest, NeutralSingletEchoHasNoChargeLine) {
  if (!mp_master()) return;
  read_molecule_text(water);
  pool_ptr<molecule> mol = load_molecule();
  const std::string echo = capture_stdout([&] { mol_write_group(*mol, "", true); });
  // Matching from the very start proves that nothing stands between the group name and
  // "cartesian".
  EXPECT_EQ(echo.rfind("$molecule\n cartesian\n   8     0.00000000", 0), 0u) << echo;
}

TEST_F(MoleculeTest, ElectronCountRules) {
  if (!mp_master()) return;
  int na, nb;
  // Multiplicity 2 means one unpaired electron: na = (9 + 1) / 2 = 5 and nb = 9 - 5 = 4.
  mol_electron_counts(9, 2, na, nb);
  EXPECT_EQ(na, 5);
  EXPECT_EQ(nb, 4);
  // The charge leaves 9 electrons, but without mult= the molecule is taken as a singlet, which
  // needs an even number.
  EXPECT_FATAL(
      read_molecule_text("$molecule\n charge=1\n cartesian\n 8 0 0 0\n 1 0 0 1\n 1 0 1 0\n$end\n"),
      " illegal charge/multiplicity");
  EXPECT_FATAL(mol_electron_counts(10, -1, na, nb), " illegal charge/multiplicity");
  EXPECT_FATAL(mol_electron_counts(0, 3, na, nb), " illegal charge/multiplicity");
  // The message says what the count needs and where it is set.
  EXPECT_FATAL(mol_electron_counts(9, 1, na, nb),
               " illegal charge/multiplicity: 9 electrons need an even multiplicity, not 1 "
               "(charge= and mult= of the $molecule header; e.g. mult=2)");
  // The last argument is a fragment index from 0, so 1 is reported as fragment 2. Without it the
  // message points to the $molecule header.
  EXPECT_FATAL(mol_electron_counts(10, 2, na, nb, 1),
               "10 electrons need an odd multiplicity, not 2 (charge= and mult= of fragment 2; "
               "e.g. mult=1)");
  // Multiplicity 3 needs two unpaired electrons, so an even count alone is not enough.
  EXPECT_FATAL(mol_electron_counts(0, 3, na, nb), "multiplicity 3 needs at least 2 electrons");
  EXPECT_FATAL(mol_electron_counts(-1, 1, na, nb), "the charge leaves -1 electrons");
  // Each count is legal by itself: 20 electrons for the neutral molecule, 10 and 9 for the
  // fragments. Only comparing the sum, 19, with the total finds the conflict.
  EXPECT_FATAL(
      read_molecule_text("$molecule\n cartesian\n 8 0 0 0\n 1 0 0 1\n 1 0 1 0\n /\n charge=1 "
                         "mult=2\n 8 3 0 0\n 1 3 0 1\n 1 3 1 0\n$end\n"),
      " charge/multiplicity???");
}

TEST_F(MoleculeTest, ConnectionsByRadiiAndGivenLists) {
  if (!mp_master()) return;
  // The new header replaces everything in the water text before the oxygen line, which is found by
  // its leading blanks.
  read_molecule_text(
      std::string("$molecule\n connect\n cartesian\n").append(water.substr(water.find("  8"))));
  pool_ptr<molecule> mol = load_molecule();
  // Each atom has 32 slots holding partners counted from 0, so atom 1 starts at 32, atom 2 at 64
  // and atom 3 at 96.
  EXPECT_EQ(mol->connect[0], 1);
  EXPECT_EQ(mol->connect[1], 2);
  EXPECT_EQ(mol->connect[2], -1);
  EXPECT_EQ(mol->connect[32], 0);
  EXPECT_EQ(mol->connect[33], -1); // H-H is no bond

  // The store still holds a three-atom record, and mol_save refuses to replace it with one of
  // another size.
  testing::reset_store();
  // The input counts partners from 1, and the keyword is accepted in either case.
  read_molecule_text(
      "$molecule\n mult=2\n cartesian\n 6 0 0 0 k=2,3\n 1 0 0 1\n 1 0 1 0 K=4\n 1 1 0 0\n$end\n");
  pool_ptr<molecule> given = load_molecule();
  EXPECT_EQ(given->connect[0], 1);
  EXPECT_EQ(given->connect[1], 2);
  EXPECT_EQ(given->connect[32], 0); // made mutual
  EXPECT_EQ(given->connect[64], 3); // atom 3: its own partner first
  EXPECT_EQ(given->connect[65], 0);
  EXPECT_EQ(given->connect[96], 2);
  const std::string line = capture_stdout([&] { mol_print_connect_list(given->connect + 64); });
  // Printing goes back to counting from 1, so the stored 3, 0 becomes 4,1, in stored order.
  EXPECT_EQ(line, "  k=4,1\n");
}

TEST_F(MoleculeTest, UnitsAndHeaderKeywords) {
  if (!mp_master()) return;
  const std::pair<const char*, double> cases[] = {{"units=angstrom", bohr_per_angstrom},
                                                  {"units = A", bohr_per_angstrom},
                                                  {"units=a", bohr_per_angstrom},
                                                  {"units=bohr", 1.0},
                                                  {"u=B", 1.0},
                                                  {"", bohr_per_angstrom}};
  for (const auto& [header, scale] : cases) {
    // Every case gives two atoms and one fragment, so the record keeps its size and the store
    // needs no reset between reads.
    read_molecule_text(std::string("$molecule\n ") + header +
                       "\n c=0 radius=2 cart\n 1 0 0 1.5\n 1 0 0 0\n$end\n");
    pool_ptr<molecule> mol = load_molecule();
    // Cartesian input is scaled but not centred: the atom stays at 1.5 with the other one at the
    // origin.
    EXPECT_DOUBLE_EQ(mol->xyz[2], 1.5 * scale) << header;
    EXPECT_DOUBLE_EQ(mol->radius, 2 * scale) << header;
  }
  EXPECT_FATAL(read_molecule_text("$molecule\n units=nm\n cartesian\n 1 0 0 0\n$end\n"),
               "units=nm?");
}

TEST_F(MoleculeTest, BadInputStopsWithAMessageNamingTheItem) {
  if (!mp_master()) return;
  // One character more than a name may have.
  const std::string long_name(32, 'x');
  // Atom 1 lists partners 2 to 34, which is 33 and one too many. All 34 atoms are really there, so
  // the check for unknown partners cannot stop the read first.
  const std::string many = [] {
    std::string s = "$molecule\n cartesian\n 6 0 0 0 k=2";
    for (int k = 3; k <= 34; ++k) s.append(",").append(std::to_string(k));
    s += "\n";
    for (int k = 2; k <= 34; ++k) s.append(" 1 ").append(std::to_string(k)).append(" 0 0\n");
    return s + "$end\n";
  }();
  // Some z-matrix cases fail on geometry alone: distances 1.0 and 5.0 from two atoms only 1.0
  // apart cannot meet in a point, and a torsion needs a plane that three atoms at 180 degrees do
  // not give. A partner must also come earlier, so the third atom cannot name atom 3.
  const std::pair<std::string, const char*> cases[] = {
      {"$molecule\n cartesian\n set=" + long_name + "\n 1 0 0 0\n$end\n", "longer than 31"},
      {"$molecule\n cartesian\n 1 0 0 0 type=" + long_name + "\n$end\n", "longer than 31"},
      {"$molecule\n cartesian\n 1 0 0 0 k=7\n 1 0 0 1\n$end\n", "partner 7"},
      {"$molecule\n cartesian\n 1 0 0 0 k=0\n 1 0 0 1\n$end\n", "partner 0"},
      {many, "more than 32 connections"},
      {"$molecule\n z-matrix\n 8\n 1 1 0.96\n 1 3 0.96 1 104.5\n$end\n", "partner 3"},
      {"$molecule\n z-matrix\n 8\n 1 2 0.96\n$end\n", "partner 2"},
      {"$molecule\n z-matrix\n 8\n 1 1 0.96\n 1 1 0.96 2 104.5\n 1 1 1.0 2 90 -2 50\n$end\n",
       "partners must differ"},
      {"$molecule\n z-matrix\n 8\n 1 1 1.0\n 1 1 1.0 -2 5.0\n$end\n", "no position"},
      {"$molecule\n z-matrix\n 8\n 1 1 1.0\n 1 1 1.0 2 180\n 1 1 1.0 2 90 3 0\n$end\n", "one line"},
      {"$molecule\n cartesian\n 8 0 0\n$end\n", "coordinates?"},
      {"$molecule\n cartesian\n 8.0 0 0 0\n$end\n", "'8.0' ?"},
      {"$molecule\n cartesian\n 1 0 0 0\n hydrogen\n$end\n", "'hydrogen' ?"},
      {"$molecule\n cartesian\n 107 0 0 0\n$end\n", "atomic number 107"},
      {"$molecule\n cartesian\n$end\n", "'$end' ?"},
      {"$molecule\n charge=x\n cartesian\n 1 0 0 0\n$end\n", "charge?"},
      {"$molecule\n nonsense\n 1 0 0 0\n$end\n", "'nonsense' ?"},
      {"$molecule\n cartesian\n 1 0 0 0\n", "'$end' not found"},
      {"$molecule\n cartesian\n 1 0 0 0 mass=-1\n$end\n", "mass?"}};
  // The expected text is only a part of the full message, chosen to show which item was at fault.
  for (const auto& [text, message] : cases) EXPECT_FATAL(read_molecule_text(text), message);
}

TEST_F(MoleculeTest, MissingGroupAndUnreadableFile) {
  if (!mp_master()) return;
  temp_file file("$control\n$end\n");
  // A group that is not found returns false and leaves the decision to the caller, while a file
  // that cannot be opened is fatal.
  EXPECT_FALSE(mol_read_molecule(file.path(), "molecule", 1, false, true));
  temp_file two(water + water);
  // The number selects the nth group of that name, counted from 1, so asking for a third in a file
  // with two returns false.
  EXPECT_TRUE(mol_read_molecule(two.path(), "molecule", 2, false, true));
  EXPECT_FALSE(mol_read_molecule(two.path(), "molecule", 3, false, true));
  EXPECT_FATAL(mol_read_molecule("/nonexistent/file", "molecule", 1, false, true),
               " '/nonexistent/file': error!");
}

TEST_F(MoleculeTest, PathStructuresAreNumbered) {
  if (!mp_master()) return;
  temp_file file(water + water + water);
  path_molecules path;
  const std::string out =
      capture_stdout([&] { path = setup_read_path_molecules(file.stream(), true); });
  EXPECT_NE(out.find("\n 3 structures.\n"), std::string::npos);
  EXPECT_NE(out.find(" Molecule:002\n"), std::string::npos);
  EXPECT_EQ(path.count, 3);
  // Positions of all structures lie one after another, 3 atoms * 3 coordinates = 9 values for
  // each.
  EXPECT_EQ(path.positions.size(), 3u * 9);
  ASSERT_TRUE(path.first);
  EXPECT_EQ(path.first->atoms, 3);
  // Structure 1 starts at 9, and its value equals that of the first structure because the same
  // text was read three times.
  EXPECT_EQ(path.positions[9 + 4], path.first->xyz[4]);
  path = {};

  // Eleven electrons with mult=2 are legal, so the only thing wrong with the second structure is
  // its fourth atom.
  temp_file mixed(water +
                  "$molecule\n mult=2\n cartesian\n 8 0 0 0\n 1 0 0 1\n 1 0 1 0\n 1 1 1 1\n$end\n");
  testing::reset_store();
  EXPECT_FATAL(capture_stdout([&] { setup_read_path_molecules(mixed.stream(), true); }), "\n N?");
}

TEST_F(MoleculeTest, FragmentNeighboursWithinRadius) {
  const double xyz[12] = {0, 0, 0, 1, 0, 0, 2.5, 0, 0, 9, 0, 0};
  const std::int32_t fragment[4] = {0, 0, 1, 1};
  std::int32_t lists[8], counts[4];
  // Each fragment has four slots in lists, its own atoms first and then the near ones, and two
  // counts: its own atoms, and the total with neighbours. Atom 2 lies 1.5 from atom 1, so both
  // fragments gain one atom: counts 2 and 3 for each, with atom 1 in lists[6].
  mol_fragment_neighbours(xyz, fragment, lists, counts, 4, 2, 2.0);
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ(counts[1], 3);
  EXPECT_EQ(lists[2], 2);
  EXPECT_EQ(counts[2], 2);
  EXPECT_EQ(counts[3], 3); // atom 0 lies 2.5 from fragment 2
  EXPECT_EQ(lists[4], 2);
  EXPECT_EQ(lists[6], 1);
  mol_fragment_neighbours(xyz, fragment, lists, counts, 4, 2, 0.0);
  // With radius 0 no other atom is near enough, so the total falls back to the fragment's own two.
  EXPECT_EQ(counts[1], 2);
}

} // namespace
} // namespace molvane
