// Basis-set input, the Basis record and core potentials.
#include "chem/basis.h"
#include "chem/gauss.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "control/ecp_input.h"
#include "control/molecule_input.h"
#include "integrals/one_electron/sto_tables.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace molvane {
namespace {

using testing::basis_library_file;
using testing::capture_stdout;
using testing::read_molecule_text;
using testing::temp_file;

// The tests share the record store as their channel: a set-up call writes records there and a load
// call reads them back. Tests that work on node 0 alone return at once elsewhere; the others let
// node 0 write and then load on all nodes with broadcast.
class BasisTest : public testing::store_test {};

const std::string& water = testing::water_group;

// The shells of basis point into the coordinates of mol, so mol must live at least as long.
// Members are destroyed in reverse order of declaration, which releases basis first; keep this
// order.
struct loaded {
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis;
};

// The molecule is loaded first because basis_load ties the shells to it. With broadcast true all
// nodes must make the call together; with false it serves node 0 alone.
loaded load(const char* record = "Basis", bool broadcast = false) {
  loaded l;
  l.mol.reset(mol_load(broadcast, "Molecule"));
  l.basis.reset(basis_load(broadcast, record, *l.mol));
  return l;
}

// Builds the basis of the record `Molecule` and keeps it under `record`.
std::string setup(const std::string& path, const char* group = "basis",
                  const char* record = "Basis", int dual = 0, int four = 0, int normalisation = 0) {
  // Unlike read_basis_and_save, this saves under a free record name, so that several bases such as
  // Basis1, Basis2 or Again can stand beside the first one for the same molecule. The molecule is
  // read from the store at each call and sees changes made there by the core potentials.
  const pool_ptr<molecule> mol = testing::load_molecule();
  pool_ptr<basis_record> basis;
  const std::string out =
      capture_stdout([&] { basis = basis_setup(path, group, *mol, dual, four, normalisation); });
  basis_save(record, *basis);
  return out;
}

// Squared norm of every shell in the overlap or Coulomb metric.
double largest_norm_error(const basis_record& basis, bool coulomb) {
  double worst = 0;
  for (int s = 0; s < basis.shells; ++s) {
    const shell_record& sh = basis.shell[s];
    // The norm is the double sum of c_i c_j I(a_i + a_j) over the primitives of the first
    // coefficient set. In the overlap metric the power 2l + 2 is r^l from both functions and r^2
    // from the volume element. For a single s primitive of exponent a it is c^2 (pi / 2a)^(3/2),
    // which is 1 when c = (2a / pi)^(3/4).
    double q = 0;
    for (int i = 0; i < sh.n; ++i)
      for (int j = 0; j < sh.n; ++j)
        q += sh.coef[0][i] * sh.coef[0][j] *
             (coulomb ? gauss_coulomb_onecentre(sh.l, sh.exponent[i], sh.exponent[j])
                      : gauss_radial_integral(2 * sh.l + 2, sh.exponent[i] + sh.exponent[j]));
    worst = std::max(worst, std::fabs(q - 1));
  }
  return worst;
}

// Reads four bytes from the start of the record, so it suits records that begin with a 32-bit
// count.
std::int32_t int_record(const char* name) {
  std::int32_t v;
  dic_read(name, 0, &v, 4);
  return v;
}

TEST_F(BasisTest, WaterWithDef2SvpHas24Functions) {
  if (mp_master()) {
    read_molecule_text(water);
    const std::string out = testing::read_basis_and_save(basis_library_file("def2-svp.in"), "basis",
                                                         basis_kind::orbital);
    // Contracted over primitive functions: oxygen has 3 s, 2 p and 1 d shells, 3 + 6 + 5 = 14
    // functions, from 7 + 4 * 3 + 5 = 24 primitives. Hydrogen has 2 + 3 = 5 from 4 + 3 = 7.
    EXPECT_NE(out.find("    1   8  O :  14/24  : {3,2,1}/{7,4,1}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    2   1  H :   5/7   : {2,1}/{4,1}\n"), std::string::npos);
    EXPECT_EQ(int_record("Nbasis"), 24);
    // One entry per atom plus a closing one: the functions of atom i run from offsets[i] up to
    // offsets[i + 1], and the last entry is the total, 14 + 5 + 5 = 24.
    std::int32_t offsets[4];
    dic_read("n_basis", 0, offsets, sizeof offsets);
    EXPECT_EQ(offsets[1], 14);
    EXPECT_EQ(offsets[2], 19);
    EXPECT_EQ(offsets[3], 24);
  }
  // Every node gets the same shells, pointing into its own molecule.
  loaded l = load("Basis", true);
  const basis_record& b = *l.basis;
  EXPECT_EQ(b.nbasis, 24);
  EXPECT_EQ(b.shells, 12);
  EXPECT_EQ(b.lmax, 2);
  EXPECT_EQ(b.max_atom_functions, 14);
  EXPECT_EQ(b.atom_first[1], 14);
  EXPECT_EQ(b.shell[b.shells].first, 24); // the sentinel
  // Oxygen holds shells 0 to 5 and the hydrogens three each, so the entry after the last atom
  // points at shell 12, the sentinel.
  EXPECT_EQ(b.atom_shell[1] - b.shell, 6);
  EXPECT_EQ(b.atom_shell[3] - b.shell, 12);
  // Shell 7 is the second shell of the first hydrogen, whose coordinates start at xyz + 3. The
  // pointer must lead into this node's own molecule, not to the address valid on node 0.
  EXPECT_EQ(b.shell[7].position, l.mol->xyz + 3);
  EXPECT_EQ(b.shell[0].l, 0);
  EXPECT_EQ(b.shell[5].l, 2);
  // The d shell follows three s functions and two p shells: 3 + 2 * 3 = 9.
  EXPECT_EQ(b.shell[5].first, 9);
  EXPECT_DOUBLE_EQ(b.shell[5].exponent[0], 1.2);
  // The extent is the value x at which exp(-a x) falls to 1e-14 for the smallest exponent a of the
  // shell, here 32.24 / 6.659, about 4.84. It therefore compares with a squared distance.
  EXPECT_NEAR(b.shell[0].extent, -std::log(1e-14) / 6.6589433124, 1e-12);
  // For an atom the most diffuse of its shells decides; on hydrogen that is the single-primitive s
  // shell.
  EXPECT_DOUBLE_EQ(b.atom_extent[1], -std::log(1e-14) / b.shell[7].exponent[0]);
  EXPECT_LT(largest_norm_error(b, false), 1e-14);
  const basis_atom_block& o = *b.atom_block[0];
  // na counts distinct exponents: 7 s, 4 p and 1 d with none in common. They are kept in ascending
  // order, which puts the d exponent 1.2 at index 4.
  EXPECT_EQ(o.na, 12);
  EXPECT_EQ(o.nf, 14);
  EXPECT_EQ(o.shells_cum[3], 6);
  EXPECT_DOUBLE_EQ(o.exponent[4], 1.2); // the d exponent
  EXPECT_EQ(o.min_l[4], 2);
  EXPECT_EQ(o.max_l[4], 2);
}

// The load through the host area gives every node node 0's record, whatever the area held
// before, as the broadcast does (and takes the broadcast when the area is refused).
TEST_F(BasisTest, SharedLoadMatchesTheBroadcast) {
  if (mp_master()) {
    read_molecule_text(water);
    testing::read_basis_and_save(basis_library_file("def2-svp.in"), "basis", basis_kind::orbital);
  }
  // This broadcast copy is the reference for both passes, first with the host area available and
  // then with it refused.
  const loaded sent = load("Basis", true);
  for (const bool refused : {false, true}) {
    mp_host_area_off_for_tests(refused);
    if (double* area = mp_host_area(1 << 16)) {
      // Old contents are imitated with negative numbers that depend on the node, so that a load
      // which left part of the area unwritten would show up in the comparison. The fence separates
      // these writes from the load.
      std::fill(area + mp_node(), area + (1 << 16), -1.0 - mp_node());
      mp_host_area_fence();
    }
    // Loading against the same molecule as the reference lets the position pointers be compared
    // directly below.
    const pool_ptr<basis_record> shared(basis_load_shared("Basis", *sent.mol));
    const basis_record& a = *sent.basis;
    const basis_record& b = *shared;
    ASSERT_EQ(b.bytes, a.bytes);
    ASSERT_EQ(b.shells, a.shells);
    EXPECT_EQ(b.nbasis, a.nbasis);
    // The loop includes the sentinel shell, whose first and position must agree too; its
    // primitives are left out by the condition in the inner loop.
    for (int s = 0; s <= a.shells; ++s) {
      const shell_record &x = a.shell[s], &y = b.shell[s];
      EXPECT_EQ(y.l, x.l);
      EXPECT_EQ(y.first, x.first);
      EXPECT_EQ(y.atom, x.atom);
      EXPECT_EQ(y.position, x.position);
      for (int i = 0; i < x.n && s < a.shells; ++i) {
        EXPECT_EQ(y.exponent[i], x.exponent[i]);
        EXPECT_EQ(y.coef[0][i], x.coef[0][i]);
      }
    }
    for (int at = 0; at < a.atoms; ++at) {
      EXPECT_EQ(b.atom_first[at], a.atom_first[at]);
      // The two records lie at different addresses, so the pointers are compared as offsets from
      // each record's own first shell.
      EXPECT_EQ(b.atom_shell[at] - b.shell, a.atom_shell[at] - a.shell);
      EXPECT_EQ(b.atom_block[at]->nf, a.atom_block[at]->nf);
      EXPECT_EQ(b.atom_block[at]->exponent[0], a.atom_block[at]->exponent[0]);
    }
  }
  // The last pass left the area refused; later tests in this process need it switched on again.
  mp_host_area_off_for_tests(false);
}

// Every file of the library reads without error for every element it holds,
// and every shell comes out normalised (orbital sets in the overlap, fitting
// sets in the Coulomb metric).
TEST_F(BasisTest, EveryLibraryFileReadsForEveryElement) {
  if (!mp_master()) return;
  const char* files[] = {"sto-3g.in",    "def2-svp.in",     "def2-svp-jk.in", "def2-svp-ri.in",
                         "def2-tzvp.in", "def2-tzvp-ri.in", "cc-pvdz.in",     "cc-pvdz-ri.in",
                         "cc-pvtz.in",   "cc-pvtz-ri.in"};
  for (const char* name : files) {
    const std::string path = basis_library_file(name);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Elements of each group with at least one shell: section headers stand
    // on lines with one leading blank (some files list elements with 0 shells).
    std::map<std::string, std::set<int>> elements;
    // A line starting with $ sets the group name, and $end does so as well, so matching lines
    // between groups are booked under "end" and not under the group just closed.
    std::string group, line;
    std::istringstream lines(text.str());
    const std::regex header(R"(^ (\d+) (\d+)\s*$)");
    while (std::getline(lines, line)) {
      std::smatch m;
      if (line.starts_with("$"))
        group = line.substr(1);
      else if (std::regex_match(line, m, header) && std::stoi(m[2]) > 0)
        elements[group].insert(std::stoi(m[1]));
    }
    ASSERT_FALSE(elements["basis"].empty()) << name;
    // One atom of every element of the orbital basis, 10 bohr apart.
    std::string mol = "$molecule\n units=bohr mult=";
    // The parity of the electron count decides the multiplicity: an odd sum of atomic numbers
    // needs a doublet, an even one can be a singlet. Hydrogen and helium alone would give 3 and
    // hence mult=2.
    int electrons = 0;
    for (int z : elements["basis"]) electrons += z;
    mol += electrons % 2 ? "2\n cartesian\n" : "1\n cartesian\n";
    int k = 0;
    for (int z : elements["basis"])
      mol.append(" ")
          .append(std::to_string(z))
          .append(" ")
          .append(std::to_string(10 * k++))
          .append(" 0 0\n");
    // The records of the previous library file must be gone before the next molecule is saved.
    testing::reset_store();
    read_molecule_text(mol + "$end\n");
    // The core potentials go in before the basis, so setup loads the molecule with its charges
    // already reduced.
    testing::read_ecp_and_save(path);
    const std::string out = setup(path);
    EXPECT_EQ(out.find("no data"), std::string::npos) << name << out.substr(0, 300);
    loaded l = load();
    for (int a = 0; a < l.basis->atoms; ++a) EXPECT_GT(l.basis->atom_block[a]->nf, 0) << name;
    // Rounding of the norm sums of the long contractions of heavy elements
    // reaches about 1.3e-13.
    EXPECT_LT(largest_norm_error(*l.basis, false), 3e-13) << name;
    // The fitting group may cover fewer elements than the orbital group. The test first expects a
    // stop that names the uncovered ones, then repeats the set-up with a molecule of the covered
    // ones only.
    if (elements.count("basis2")) {
      // Elements of the molecule without fitting functions stop the run.
      std::string missing;
      // The set iterates in ascending order, and the expected message ends in a newline right
      // after the list, so the list must be complete and sorted by atomic number.
      for (int z : elements["basis"])
        if (elements["basis2"].count(z) == 0) missing += " " + std::to_string(z);
      if (!missing.empty())
        EXPECT_FATAL(setup(path, "basis2", "Basis2", 0, 0, 1),
                     "no functions in '$basis2' for the element(s)" + missing + "\n");
      // The elements that have them.
      std::string common = "$molecule\n units=bohr mult=";
      // Dropping atoms can change the parity, so the multiplicity is worked out anew for the
      // smaller molecule.
      int common_electrons = 0;
      for (int z : elements["basis"])
        if (elements["basis2"].count(z)) common_electrons += z;
      common += common_electrons % 2 ? "2\n cartesian\n" : "1\n cartesian\n";
      k = 0;
      for (int z : elements["basis"])
        if (elements["basis2"].count(z))
          common.append(" ")
              .append(std::to_string(z))
              .append(" ")
              .append(std::to_string(10 * k++))
              .append(" 0 0\n");
      // The basis is released before the molecule it points into, and both before the store is
      // reset.
      l.basis.reset();
      l.mol.reset();
      testing::reset_store();
      read_molecule_text(common + "$end\n");
      // The last argument, normalisation = 1, asks for the Coulomb metric; the norm check below
      // therefore passes true.
      const std::string fit = setup(path, "basis2", "Basis2", 0, 0, 1);
      EXPECT_EQ(fit.find("no data"), std::string::npos) << name;
      pool_ptr<molecule> m(mol_load(false, "Molecule"));
      pool_ptr<basis_record> b2(basis_load(false, "Basis2", *m));
      EXPECT_LT(largest_norm_error(*b2, true), 1e-13) << name;
    }
  }
}

TEST_F(BasisTest, SharedExponentsScaleAndAngularRanges) {
  if (!mp_master()) return;
  read_molecule_text("$molecule\n cartesian\n 1 0 0 0\n 1 0 0 1.4\n$end\n");
  // In the p shell s=1.2 multiplies the exponents by 1.2^2 = 1.44. Its 2.0 thus becomes 2.88 and
  // must merge with the 2.88 written out in the d shell, although one value is computed and the
  // other read.
  temp_file file(R"($basis
 type = general
 1 5
  0 2
   3.0 0.5
   1.0 0.5
  0 1
   1.0 1.0
  1 2 s=1.2
   2.0 0.6
   0.5 0.4
  2 2
   2.88 1.0
   0.4 1.0
  2 1
   0.4 1.0
$end
)");
  setup(file.path());
  loaded l = load();
  EXPECT_EQ(l.basis->general, 1);
  const basis_atom_block& b = *l.basis->atom_block[0];
  // Exponents 0.4, 0.5*1.44 = 0.72, 1.0, 2.88 (p 2.0*1.44 and d 2.88 shared), 3.0.
  ASSERT_EQ(b.na, 5);
  // The tolerance is needed because 2.0 * 1.44 is rounded; the count of five above is what shows
  // that the two 2.88 were merged.
  const double exponents[] = {0.4, 0.72, 1.0, 2.88, 3.0};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(b.exponent[i], exponents[i], 1e-15);
  EXPECT_EQ(b.nc, 5);
  // Coefficients are stored by rows of exponents, element i * nc + c for exponent i and
  // contraction c. Row 2 is exponent 1.0, and columns 0 and 1 are the two s shells.
  EXPECT_NE(b.coef[0][2 * 5 + 0], 0.0); // exponent 1.0 in both s shells
  EXPECT_NE(b.coef[0][2 * 5 + 1], 0.0);
  EXPECT_EQ(b.use_count[2], 2);
  EXPECT_EQ(b.min_l[3], 0); // 2.88: p and d
  EXPECT_EQ(b.max_l[3], 2);
  EXPECT_EQ(b.min_l[0], 2); // 0.4: d only
  EXPECT_EQ(b.max_l[0], 2);
  // Uses are summed over the exponents in ascending order: 0.4 stands in both d shells, 0.72 in
  // one shell, 1.0 and 2.88 in two, 3.0 in one. The total of 8 equals the primitives counted shell
  // by shell.
  EXPECT_EQ(b.uses, 2 + 1 + 2 + 2 + 1);
  // Two s shells, one p shell and two d shells give 15 functions with real solid harmonics.
  EXPECT_EQ(b.nf, 1 + 1 + 3 + 5 + 5);
  const std::string table = capture_stdout([&] { basis_print_atom_block(b, false); });
  EXPECT_NE(table.find(" Lmax = 2, na =  5, nc =  5, nL= 2, 1, 2\n"), std::string::npos) << table;
  EXPECT_LT(largest_norm_error(*l.basis, false), 1e-14);
}

TEST_F(BasisTest, SetNamesWithBarAndAmpersand) {
  if (!mp_master()) return;
  // The first argument lists alternatives separated by a bar, the second holds an atom's names
  // joined by an ampersand, and the third picks which of these is compared. Whole names must
  // agree, so "b" does not match "bb".
  EXPECT_EQ(basis_set_name_match("a|bb|c", "bb", 0), 1);
  EXPECT_EQ(basis_set_name_match("a|bb|c", "b", 0), 0);
  EXPECT_EQ(basis_set_name_match("a|bb", "x&bb", 1), 1);
  EXPECT_EQ(basis_set_name_match("a|bb", "x&bb", 0), 0);
  EXPECT_EQ(basis_set_name_match("", "", 0), 1);
  // A set line applies to the atoms after it until the next one, so the atoms get one, two,
  // one&two and one&two.
  read_molecule_text("$molecule\n cartesian\n set=one\n 1 0 0 0\n set=two\n 1 0 0 2\n"
                     " set=one&two\n 1 0 2 0\n 1 2 0 0\n$end\n");
  // The fourth atom keeps the name one&two.
  temp_file file(R"($basis
 default=one
 1 1
  0 1
   1.0 1.0
 set=two|three
 1 2
  0 1
   1.0 1.0
  0 1
   0.3 1.0
$end
)");
  setup(file.path());
  loaded l = load();
  // The number of s functions tells which section an atom received: one from the section under the
  // default name, two from the section two|three.
  EXPECT_EQ(l.basis->atom_block[0]->nf, 1); // one
  EXPECT_EQ(l.basis->atom_block[1]->nf, 2); // two
  EXPECT_EQ(l.basis->atom_block[2]->nf, 1); // one&two: first name
  // With dual = 1 the second name of a pair is used. An atom with a single name keeps it, so atom
  // 0 still gets the section of one.
  setup(file.path(), "basis", "Basis1", 1);
  pool_ptr<basis_record> dual(basis_load(false, "Basis1", *l.mol));
  EXPECT_EQ(dual->atom_block[0]->nf, 1);
  EXPECT_EQ(dual->atom_block[2]->nf, 2); // one&two: second name
}

// An element without functions would keep its electrons in too few
// orbitals: the reader names it and stops.
TEST_F(BasisTest, MissingElementStopsTheRun) {
  if (!mp_master()) return;
  read_molecule_text(water);
  temp_file file("$basis\n 1 1\n  0 1\n   1.0 1.0\n$end\n");
  EXPECT_FATAL(setup(file.path()), "\n no functions in '$basis' for the element(s) 8\n");
  // Here the set has a section for hydrogen but none for lithium; the message must then give the
  // set name along with the element.
  temp_file named("$basis\n set=x\n 1 1\n  0 1\n   1.0 1.0\n$end\n");
  testing::reset_store();
  read_molecule_text("$molecule\n cartesian\n set=x\n 1 0 0 0\n 3 0 0 1.6\n$end\n");
  EXPECT_FATAL(setup(named.path()), "element(s) 3 (set 'x')\n");
}

// The "bas>" print, with its prefixes removed, reads back as the same basis.
TEST_F(BasisTest, PrintedBasisReadsBackAsTheSameRecord) {
  if (!mp_master()) return;
  read_molecule_text(water);
  setup(basis_library_file("cc-pvdz.in"));
  loaded l = load();
  const std::string printed = capture_stdout([&] { basis_print(*l.mol, *l.basis, 0); });
  // The print starts with oxygen: 6 shells, the first with l = 0 and 8 primitives.
  EXPECT_NE(printed.find("bas>\nbas>          08   6\nbas>\nbas> 0  8 "), std::string::npos)
      << printed.substr(0, 200);
  // Only the marked lines form the basis text. Cutting the four characters of the mark keeps the
  // blanks after it, and the group lines are added here because the body needs them to be read.
  std::string body = "$basis\n";
  std::istringstream lines(printed);
  std::string line;
  while (std::getline(lines, line))
    if (line.starts_with("bas>")) body += line.substr(4) + "\n";
  temp_file file(body + "$end\n");
  setup(file.path(), "basis", "Again");
  pool_ptr<basis_record> again(basis_load(false, "Again", *l.mol));
  ASSERT_EQ(again->shells, l.basis->shells);
  ASSERT_EQ(again->nbasis, l.basis->nbasis);
  for (int s = 0; s < again->shells; ++s) {
    const shell_record &a = again->shell[s], &b = l.basis->shell[s];
    ASSERT_EQ(a.l, b.l);
    ASSERT_EQ(a.n, b.n);
    for (int i = 0; i < a.n; ++i) {
      // Printed numbers have a limited number of digits, so relative agreement is asked for
      // instead of equality. The coefficients have the wider bound, as they are also normalised
      // again from the rounded input.
      EXPECT_NEAR(a.exponent[i] / b.exponent[i], 1.0, 1e-8);
      EXPECT_NEAR(a.coef[0][i] / b.coef[0][i], 1.0, 1e-7);
    }
  }
}

TEST_F(BasisTest, SlaterShellsExpandWithTheTables) {
  if (!mp_master()) return;
  read_molecule_text("$molecule\n cartesian\n 1 0 0 0\n 1 0 0 1.4\n$end\n");
  // The shell line gives l = 0, n = 1, three Gaussians and the Slater exponent 1.24. The Gaussian
  // exponents of an expansion scale with the square of that exponent, here 1.5376.
  temp_file file("$basis\n type=sto\n 1 1\n  0 1 3 1.24\n$end\n");
  setup(file.path());
  loaded l = load();
  const shell_record& s = l.basis->shell[0];
  ASSERT_EQ(s.n, 3);
  // Hydrogen STO-3G: exponents and normalised-primitive coefficients of the
  // published set.
  const double exponents[] = {0.16885540, 0.62391373, 3.42525091};
  const double coefficients[] = {0.44463454, 0.53532814, 0.15432897};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(s.exponent[i] / exponents[i], 1.0, 5e-8);
    // Stored coefficients multiply bare Gaussians, while the reference values belong to normalised
    // ones. The square root is the norm of the bare primitive, (pi / 2a)^(3/4), about 5.33 for a =
    // 0.16885540, and converts between them.
    EXPECT_NEAR(s.coef[0][i] * std::sqrt(gauss_radial_integral(2, 2 * s.exponent[i])),
                coefficients[i], 2e-8);
  }
  temp_file relativistic("$basis\n type=sto\n 1 1\n  0 1 3 1.24\n$end\n");
  // The same text that was accepted above must stop the run once four is nonzero.
  EXPECT_FATAL(setup(relativistic.path(), "basis", "Basis", 0, 1),
               "Slater-type shells need four = 0");
}

TEST_F(BasisTest, SecondCoefficientSetsForRelativisticCodes) {
  if (!mp_master()) return;
  read_molecule_text("$molecule\n cartesian\n 1 0 0 0\n 1 0 0 1.4\n$end\n");
  // After the exponent come up to four coefficients, one for each set. The s line gives two of
  // them and the p line all four.
  temp_file file("$basis\n 1 2\n  0 1\n   1.0 1.0 2.0\n  1 1\n   0.8 1.0 3.0 4.0 5.0\n$end\n");
  setup(file.path(), "basis", "Basis", 0, 2);
  loaded l = load();
  const basis_atom_block& b = *l.basis->atom_block[0];
  // Exponents 0.8 (p) and 1.0 (s); the s shell's sets 3 and 4 repeat 1 and 2.
  EXPECT_NEAR(b.coef[1][1 * 2 + 0] / b.coef[0][1 * 2 + 0], 2.0 / speed_of_light, 1e-15);
  EXPECT_EQ(b.coef[2][1 * 2 + 0], b.coef[0][1 * 2 + 0]);
  EXPECT_NEAR(b.coef[2][0 * 2 + 1] / b.coef[0][0 * 2 + 1], 4.0, 1e-14);
  EXPECT_NEAR(b.coef[3][0 * 2 + 1] / b.coef[0][0 * 2 + 1], 5.0 / speed_of_light, 1e-15);
}

TEST_F(BasisTest, BadBasisInputStopsWithAMessage) {
  if (!mp_master()) return;
  read_molecule_text("$molecule\n cartesian\n 1 0 0 0\n 1 0 0 1.4\n$end\n");
  // The header announces 65 primitives and 65 follow, so the limit of 64 is the only rule broken.
  std::string many = "$basis\n 1 1\n  0 65\n";
  for (int i = 0; i < 65; ++i) many.append("   ").append(std::to_string(i + 1)).append(".0 1.0\n");
  // Each text breaks one rule of the reader and is paired with a piece of the message for it. A
  // second section for hydrogen without a set name, for example, is reported with the empty name
  // in quotes.
  const std::pair<std::string, const char*> cases[] = {
      {"$basis\n 1 1\n  9 1\n   1.0 1.0\n$end\n", "angular momentum outside 0..8"},
      {many + "$end\n", "number of primitives outside 1..64"},
      {"$basis\n 1 1\n  0 1\n   1.0 1.0\n 1 1\n  0 1\n   2.0 1.0\n$end\n", "''?"},
      {"$basis\n set=" + std::string(32, 'n') + "\n$end\n", "longer than 31"},
      {"$basis\n type=slater\n$end\n", "type 'slater'?"},
      {"$basis\n 1 1\n  0 2\n   1.0 1.0\n$end\n", "primitive expected"},
      {"$basis\n 1 1\n  0 2\n   1.0 1.0\n   2.0\n$end\n", "coefficient expected"},
      {"$basis\n 1 1\n  0 1\n   -1.0 1.0\n$end\n", "exponents must be positive"},
      {"$basis\n 1 1\n  0 1\n   1.0 0.0\n$end\n", "all coefficients are zero"},
      {"$basis\n one 1\n$end\n", "\n -1?"},
      {"$basis\n 1 1\n  0 1\n   1.0 1.0\n", "'$end' not found"},
      {"$basis2\n$end\n", "\n no group '$basis' in '"},
      {"$basis\n type=sto\n 1 1\n  3 2 3 1.0\n$end\n", "Slater shell outside"}};
  for (const auto& [text, message] : cases) {
    temp_file file(text);
    EXPECT_FATAL(setup(file.path()), message);
  }
  EXPECT_FATAL(setup("/nonexistent/basis"), "\nfile '/nonexistent/basis'?\n");
}

TEST_F(BasisTest, IodineCorePotentialsFromDef2) {
  if (!mp_master()) return;
  // The atomic numbers sum to 107, an odd count, hence mult=2; removing 28 core electrons from
  // both iodines leaves 51 and does not change the parity.
  read_molecule_text("$molecule\n mult=2\n cartesian\n 53 0 0 0\n 53 0 0 2.7\n 1 0 0 -1.6\n$end\n");
  const std::string out = testing::read_ecp_and_save(basis_library_file("def2-svp.in"));
  std::int32_t necp[2];
  dic_read("Necp", 0, necp, 8);
  EXPECT_EQ(necp[0], 28);
  EXPECT_EQ(necp[1], 28);
  const auto first = out.find("  atomic number 53: Ncore = 28, Lmax = 3\n");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("atomic number 53", first + 5), std::string::npos); // once per element
  EXPECT_NE(out.find("  atomic number  1: no ECP\n"), std::string::npos);
  EXPECT_EQ(out.rfind("\n ECP:\n\n", 0), 0u);
  pool_ptr<molecule> mol(mol_load(false, "Molecule"));
  // The saved charge is the one left after the core is removed, 53 - 28 = 25, while hydrogen keeps
  // 1.
  EXPECT_EQ(mol->charge[0], 25.0);
  EXPECT_EQ(mol->charge[2], 1.0);
  ecp_entry e[3];
  // The record holds one entry per atom, not per element: both iodines have their own, and
  // hydrogen has one with ncore = 0.
  ASSERT_EQ(dic_size("ECP"), 3 * static_cast<std::int64_t>(sizeof(ecp_entry)));
  dic_read("ECP", 0, e, sizeof e);
  EXPECT_EQ(e[1].ncore, 28);
  EXPECT_EQ(e[1].lmax, 3);
  EXPECT_EQ(e[2].ncore, 0);
  EXPECT_GT(e[0].nterms[0], 0);
}

TEST_F(BasisTest, CorePotentialGroupsAbsentOrBroken) {
  if (!mp_master()) return;
  read_molecule_text(water);
  temp_file none("$basis\n$end\n");
  testing::read_ecp_and_save(none.path());
  // Starting from -1 shows that zeros were really read from the record.
  std::int32_t necp[2] = {-1, -1};
  dic_read("Necp", 0, necp, 8);
  EXPECT_EQ(necp[0], 0);
  EXPECT_EQ(necp[1], 0);
  EXPECT_FALSE(dic_exists("ECP"));
  // A section for oxygen with 2 core electrons, and one for an absent element.
  temp_file small("$ecp\n 8 2 1\n 1\n -1.0 2 3.0\n 1\n 2.0 2 1.5\n 50 46 0\n 0\n$end\n");
  testing::read_ecp_and_save(small.path());
  pool_ptr<molecule> mol(mol_load(false, "Molecule"));
  EXPECT_EQ(mol->charge[0], 6.0);
  // Counts and ranges, incomplete terms, an odd core, a missing end line and stray text must all
  // stop the run.
  const std::pair<const char*, const char*> cases[] = {
      {"$ecp\n 8 2 5\n 0\n$end\n", "Lmax = 5?"},
      {"$ecp\n 8 2 0\n 17\n$end\n", "17 local terms"},
      {"$ecp\n 8 2 1\n 0\n 1\n 2.0 2\n$end\n", "term 1 'c n a'?"},
      {"$ecp\n 8 3 0\n 0\n$end\n", "Ncore = 3?"},
      {"$ecp\n 8 2 0\n 0\n", "'$end' not found"},
      {"$ecp\n 8 2 0\n 0\n oops\n$end\n", "'Z Ncore Lmax' expected"}};
  for (const auto& [text, message] : cases) {
    temp_file file(text);
    EXPECT_FATAL(testing::read_ecp_and_save(file.path()), message);
  }
  EXPECT_FATAL(testing::read_ecp_and_save("/nonexistent/ecp"),
               "\n error opening file '/nonexistent/ecp'\n");
}

TEST_F(BasisTest, CountedParametersForTheFitOptimiser) {
  if (!mp_master()) return;
  read_molecule_text("$molecule\n cartesian\n 1 0 0 0\n 1 0 0 1.4\n$end\n");
  temp_file file("$basis\n 1 2\n  0 2\n   3.0 0.5\n   1.0 0.5\n  0 1\n   1.0 1.0\n$end\n");
  setup(file.path());
  loaded l = load();
  // Room for 2 atoms with 2 exponents each, and for 2 * 2 coefficients on each atom.
  double ework[4], cwork[8];
  double* params[16];
  double* work[16];
  const auto counts = basis_count_functions(*l.basis, ework, cwork, params, work);
  EXPECT_EQ(counts.primitives, 4);
  EXPECT_EQ(counts.matrix_entries, 8);
  // Per atom there are 2 exponents and 3 nonzero coefficients, less one coefficient for each of
  // the 2 shells, which leaves 3 and thus 6 in all.
  EXPECT_EQ(counts.parameters, 2 * (2 + 3 - 2));
  // The four exponents come first in the list, then the coefficients, atom by atom. The entries of
  // work point to the matching places in ework and cwork.
  EXPECT_EQ(params[0], &l.basis->atom_block[0]->exponent[0]);
  EXPECT_EQ(work[1], &ework[1]);
  // The one coefficient listed per atom: exponent 3.0 (row 1) of shell 0.
  EXPECT_EQ(params[4], &l.basis->atom_block[0]->coef[0][1 * 2 + 0]);
  EXPECT_EQ(work[4], &cwork[2]);
  // The second atom's coefficients start 2 * 2 = 4 places further on in cwork, at the same index 2
  // inside its block.
  EXPECT_EQ(work[5], &cwork[4 + 2]);
}

// A basis the optimiser cannot parametrise stops with the atom and shell named: an atom block
// without primitives, a shell whose coefficients are all zero.
TEST_F(BasisTest, CountedParametersRefuseEmptyAtomsAndZeroShells) {
  if (!mp_master()) return;
  read_molecule_text("$molecule\n cartesian\n 1 0 0 0\n 1 0 0 1.4\n$end\n");
  temp_file file("$basis\n 1 2\n  0 2\n   3.0 0.5\n   1.0 0.5\n  1 1\n   1.0 1.0\n$end\n");
  setup(file.path());
  struct bad_case {
    void (*edit)(basis_record&);
    const char* message;
  };
  // The loaded copy is edited in memory, since the reader itself refuses a shell of zeros. Column
  // 1 of the coefficient block is the p shell, and the message counts atoms and shells from 1.
  for (const bad_case& c :
       {bad_case{[](basis_record& b) { b.atom_block[1]->na = 0; },
                 " atom 2 of the basis has no primitive functions: no contraction coefficients "
                 "to count\n"},
        bad_case{[](basis_record& b) {
                   basis_atom_block& a = *b.atom_block[1];
                   for (int i = 0; i < a.na; ++i) a.coef[0][i * a.nc + 1] = 0.0;
                 },
                 " shell 2 (L = 1) of atom 2 of the basis has only zero contraction "
                 "coefficients\n"}}) {
    // A fresh load for each case keeps the edit of the first out of the second.
    loaded l = load();
    c.edit(*l.basis);
    EXPECT_FATAL(basis_count_functions(*l.basis, nullptr, nullptr, nullptr, nullptr), c.message);
  }
}

} // namespace
} // namespace molvane
