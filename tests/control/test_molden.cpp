// The Molden writer, checked by reading its block back with a small Molden
// parser: atoms, contracted shells (normalised), orbital energies, spins,
// occupations and coefficients in Molden's component order.
#include "chem/basis.h"
#include "chem/elements.h"
#include "chem/molden.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::basis_library_file;
using testing::capture_stdout;
using testing::read_molecule_text;
using testing::temp_file;

// The tests work through the store: the readers and write_orbitals put records there by name, and
// write_molden is given only those names.
class MoldenTest : public testing::store_test {};

const std::string& water = testing::water_group;

// ---------------------------------------------------------------------------
// A reader of the Molden format (the subset a wave-function block uses).

struct molden_atom {
  std::string symbol;
  int number = 0, z = 0;
  double xyz[3] = {};
};

struct molden_shell {
  int atom = 0; // 1-based
  int l = 0;
  std::vector<double> exponent, coefficient;
};

struct molden_orbital {
  std::string symmetry, spin;
  double energy = 0, occupation = 0;
  std::vector<double> coefficient; // in file order, numbered 1..N
};

// The three flags stay false unless their header appears, so functions() counts Cartesian shells
// until [5D] or [9G] has been read.
struct molden_file {
  bool atomic_units = false, spherical_d = false, spherical_g = false;
  std::vector<molden_atom> atoms;
  std::vector<molden_shell> shells;
  std::vector<molden_orbital> orbitals;

  // Number of functions: spherical d, f ([5D]) and g ([9G]) shells.
  int functions(const molden_shell& s) const {
    if (s.l <= 1) return 2 * s.l + 1;
    // Only l = 4 follows [9G]; every other l above 1 follows [5D]. A d shell counts 5 or 6
    // functions, f 7 or 10, g 9 or 15.
    const bool spherical = s.l == 4 ? spherical_g : spherical_d;
    return spherical ? 2 * s.l + 1 : (s.l + 1) * (s.l + 2) / 2;
  }
};

int shell_l(const std::string& letter) {
  const std::string letters = "spdfghijk";
  const auto at = letters.find(letter);
  // The size test is needed because find also matches longer pieces: "sp" is found at 0 and would
  // pass as an s shell.
  return letter.size() == 1 && at != std::string::npos ? static_cast<int>(at) : -1;
}

// Parses the block after stripping the prefix of every line; any line
// without it, or anything unexpected, fails the test.
molden_file parse_molden(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // "starts with" test.
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << "line without prefix: [" << line << "]";
    // A failed EXPECT does not stop the parser, so a line shorter than the prefix still gets here;
    // the min keeps substr from throwing.
    lines.push_back(line.substr(std::min(prefix.size(), line.size())));
  }
  molden_file file;
  EXPECT_FALSE(lines.empty());
  // ASSERT_* needs a function returning void, so the early return is written out; without it
  // lines[0] would be read from an empty vector.
  if (lines.empty()) return file;
  EXPECT_EQ(lines[0], "[Molden Format]");
  std::string section;
  std::size_t k = 1;
  auto trimmed = [](const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(' ') - b + 1);
  };
  while (k < lines.size()) {
    const std::string line = trimmed(lines[k]);
    if (!line.empty() && line[0] == '[') {
      // Cutting after the bracket makes "[Atoms] AU" match "[Atoms]"; the unit is then looked up
      // in the whole line.
      section = line.substr(0, line.find(']') + 1);
      if (section == "[Atoms]") file.atomic_units = line.find("AU") != std::string::npos;
      if (section == "[5D]") file.spherical_d = true;
      if (section == "[9G]") file.spherical_g = true;
      ++k;
      continue;
    }
    if (section == "[Atoms]") {
      molden_atom a;
      std::istringstream f(line);
      EXPECT_TRUE(f >> a.symbol >> a.number >> a.z >> a.xyz[0] >> a.xyz[1] >> a.xyz[2]) << line;
      file.atoms.push_back(a);
      ++k;
    } else if (section == "[GTO]") {
      // An atom: its number, its shells, a blank line.
      const int atom = std::stoi(line);
      ++k;
      // The atom number stands once above its shells and is copied into each of them, since
      // file.shells is one flat list over all atoms.
      while (k < lines.size() && !trimmed(lines[k]).empty()) {
        std::istringstream head(lines[k++]);
        std::string letter;
        int count = 0;
        EXPECT_TRUE(head >> letter >> count);
        molden_shell s;
        s.atom = atom;
        s.l = shell_l(letter);
        EXPECT_GE(s.l, 0) << letter;
        // The bound on k ends a truncated block without reading past the lines; check_shells then
        // sees too few primitives.
        for (int i = 0; i < count && k < lines.size(); ++i) {
          std::istringstream prim(lines[k++]);
          double e = 0, c = 0;
          EXPECT_TRUE(prim >> e >> c);
          s.exponent.push_back(e);
          s.coefficient.push_back(c);
        }
        file.shells.push_back(s);
      }
      // Exactly one blank line is skipped per atom. A second one would reach stoi as an empty
      // string, which throws.
      ++k; // the blank line
    } else if (section == "[MO]") {
      molden_orbital mo;
      for (; k < lines.size(); ++k) {
        const std::string item = trimmed(lines[k]);
        if (item.rfind("Sym=", 0) == 0) {
          // A Sym= after coefficients belongs to the next orbital. Leaving k on it lets the outer
          // loop start that orbital with the same line. As the inner loop ends only here or at the
          // end of the text, [MO] has to be the last section.
          if (!mo.coefficient.empty()) break;
          mo.symmetry = item.substr(4);
        } else if (item.rfind("Ene=", 0) == 0) {
          mo.energy = std::stod(item.substr(4));
        } else if (item.rfind("Spin=", 0) == 0) {
          mo.spin = item.substr(5);
        } else if (item.rfind("Occup=", 0) == 0) {
          mo.occupation = std::stod(item.substr(6));
        } else {
          std::istringstream f(item);
          int index = 0;
          double c = 0;
          EXPECT_TRUE(f >> index >> c) << item;
          // Indices must run 1, 2, 3 without gaps, so a block that leaves out zero coefficients
          // fails here.
          EXPECT_EQ(index, static_cast<int>(mo.coefficient.size()) + 1);
          mo.coefficient.push_back(c);
        }
      }
      file.orbitals.push_back(mo);
    } else {
      ADD_FAILURE() << "unexpected line in " << section << ": [" << line << "]";
      // The line is skipped after the failure is recorded, otherwise the loop would never end.
      ++k;
    }
  }
  return file;
}

// ---------------------------------------------------------------------------

// Synthetic orbitals: N x N coefficients and ascending energies per spin.
struct orbitals {
  // Coefficients are stored orbital by orbital: function f of orbital i is at [i * n + f].
  std::vector<double> ca, cb, ea, eb;
};

orbitals write_orbitals(int n) {
  orbitals o;
  o.ca.resize(n * n);
  o.cb.resize(n * n);
  for (int i = 0; i < n; ++i) {
    for (int f = 0; f < n; ++f) {
      // The factors of i and f differ, so a writer that swaps the two indices gives other numbers,
      // and the beta set uses another formula so that mixed-up spins show as well.
      o.ca[i * n + f] = std::sin(1.0 + 0.37 * i + 0.113 * f + 0.01 * i * f);
      o.cb[i * n + f] = 0.5 * std::cos(0.3 + 0.29 * i - 0.07 * f);
    }
    // The steps are exact in binary, which gives round values to look for in the text: alpha
    // orbital i = 4 has -20.5 + 5 = -15.5.
    o.ea.push_back(-20.5 + 1.25 * i);
    o.eb.push_back(-19.75 + 1.125 * i);
  }
  // Lengths are in bytes, 8 per double: 4608 for a 24 x 24 matrix.
  dic_write("Ca", 0, o.ca.data(), 8 * n * n);
  dic_write("Cb", 0, o.cb.data(), 8 * n * n);
  dic_write("ea", 0, o.ea.data(), 8 * n);
  dic_write("eb", 0, o.eb.data(), 8 * n);
  return o;
}

// The stored vector in Molden's order: p shells z, x, y become x, y, z.
std::vector<double> molden_order(const molden_file& file, const double* stored, int n) {
  // Starting from a copy leaves all shells but p untouched, so d and g functions are expected in
  // the order they are stored.
  std::vector<double> out(stored, stored + n);
  int first = 0;
  for (const molden_shell& s : file.shells) {
    if (s.l == 1) {
      // With first = 3, stored[3], [4], [5] hold z, x, y, and out[3] takes x from stored[4].
      out[first] = stored[first + 1];
      out[first + 1] = stored[first + 2];
      out[first + 2] = stored[first];
    }
    first += file.functions(s);
  }
  // The shells must cover the vector exactly. A d shell counted as 6 functions instead of 5 would
  // shift everything behind it and show up here.
  EXPECT_EQ(first, n);
  return out;
}

// The shells read back: the basis record's shells in order with their
// exponents, and contractions of normalised primitives that are normalised.
void check_shells(const molden_file& file, const basis_record& basis) {
  // This has to be fatal, since the loop below indexes file.shells by the record's count.
  ASSERT_EQ(static_cast<int>(file.shells.size()), basis.shells);
  for (int s = 0; s < basis.shells; ++s) {
    const shell_record& ref = basis.shell[s];
    const molden_shell& got = file.shells[s];
    SCOPED_TRACE("shell " + std::to_string(s));
    // Molden numbers atoms from 1, the record from 0.
    EXPECT_EQ(got.atom, ref.atom + 1);
    EXPECT_EQ(got.l, ref.l);
    ASSERT_EQ(static_cast<int>(got.exponent.size()), ref.n);
    const int l = got.l;
    double norm = 0;
    for (int i = 0; i < ref.n; ++i) {
      // Testing the quotient makes the tolerance relative, so steep and diffuse exponents are held
      // to the same number of digits.
      EXPECT_NEAR(got.exponent[i] / ref.exponent[i], 1.0, 1e-13);
      // Overlap of normalised primitives r^l exp(-a r^2).
      for (int j = 0; j < ref.n; ++j) {
        const double ai = got.exponent[i], aj = got.exponent[j];
        // For i = j the power is 1, so a shell with one primitive passes only with a coefficient
        // of 1 or -1.
        norm += got.coefficient[i] * got.coefficient[j] *
                std::pow(2 * std::sqrt(ai * aj) / (ai + aj), l + 1.5);
      }
      // Normalising a primitive multiplies its bare coefficient by a
      // constant times (2a)^((2l+3)/4).
      const double ratio =
          got.coefficient[i] / (ref.coef[0][i] * std::pow(2 * got.exponent[i], -(2 * l + 3) / 4.0));
      // Dividing by the first primitive's ratio cancels the common constant, so this tests the
      // proportions within the contraction and the norm below tests its scale. For an s shell the
      // power is -3/4, for p it is -5/4. The coefficients in the record must not be zero, as they
      // are divided by.
      const double ratio0 =
          got.coefficient[0] / (ref.coef[0][0] * std::pow(2 * got.exponent[0], -(2 * l + 3) / 4.0));
      EXPECT_NEAR(ratio / ratio0, 1.0, 1e-12);
    }
    EXPECT_NEAR(norm, 1.0, 1e-12);
  }
}

struct loaded {
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis;
};

loaded load() {
  // The molecule is loaded first because basis_load takes it as an argument.
  loaded l;
  l.mol.reset(mol_load(false, "Molecule"));
  l.basis.reset(basis_load(false, "Basis", *l.mol));
  return l;
}

void setup_water_def2_svp() {
  read_molecule_text(water);
  testing::read_basis_and_save(basis_library_file("def2-svp.in"), "basis", basis_kind::orbital);
}

// Orbitals come from the store but the electron counts are passed in, so one set of records serves
// several occupations.
std::string molden(int na, int nb, bool restricted, bool occupied_only) {
  return capture_stdout([&] {
    write_molden("Molecule", "Basis", "Ca", "Cb", "ea", "eb", na, nb, restricted, occupied_only);
  });
}

TEST_F(MoldenTest, WaterAtomsAndShellsReadBack) {
  // Only the master node fills and reads the store in this test, so the other nodes leave at once.
  if (!mp_master()) return;
  setup_water_def2_svp();
  loaded l = load();
  const int n = l.basis->nbasis;
  // Oxygen has 3 s, 2 p and 1 d shells, 3 + 6 + 5 = 14 functions; each hydrogen has 2 s and 1 p,
  // which is 5. Together 14 + 2 * 5 = 24.
  ASSERT_EQ(n, 24);
  write_orbitals(n);
  const std::string text = molden(5, 5, true, false);
  EXPECT_EQ(
      text.rfind("mos>[Molden Format]\nmos>[Atoms] AU\n"
                 "mos>  O   1   8      0.000000000000      0.000000000000      0.221664858460\n",
                 0),
      0u)
      << text.substr(0, 300);
  EXPECT_NE(text.find("\nmos>[5D]\nmos>[GTO]\nmos>   1\nmos> s  5\nmos>  6.6589433124000e+00"),
            std::string::npos);
  // The basis has no g shell, and the [9G] header is expected only with one.
  EXPECT_EQ(text.find("[9G]"), std::string::npos);
  const molden_file file = parse_molden(text, "mos>");
  EXPECT_TRUE(file.atomic_units);
  EXPECT_TRUE(file.spherical_d);
  ASSERT_EQ(file.atoms.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(file.atoms[i].symbol, elem_symbol(l.mol->z[i]));
    EXPECT_EQ(file.atoms[i].number, i + 1);
    EXPECT_EQ(file.atoms[i].z, l.mol->z[i]);
    // Coordinates are printed with twelve decimals, so rounding may move them by half a unit of
    // the last one, 5e-13.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(file.atoms[i].xyz[c], l.mol->xyz[3 * i + c], 5e-13);
  }
  check_shells(file, *l.basis);
  EXPECT_EQ(file.shells[3].l, 1); // oxygen's first p shell
}

TEST_F(MoldenTest, SpinSetsOccupationsAndCoefficients) {
  if (!mp_master()) return;
  setup_water_def2_svp();
  const int n = 24;
  const orbitals o = write_orbitals(n);
  struct spin_case {
    const char* name;
    int na, nb;
    bool restricted, occupied_only;
    int alpha_written, beta_written;
  };
  // The last two columns are the orbitals expected per spin. A restricted run writes one set,
  // labelled Alpha, that carries both spins' occupation; with occupied_only it stops after na
  // orbitals, here 6.
  const spin_case cases[] = {
      {"closed shell", 5, 5, true, false, n, 0},
      {"restricted open shell", 6, 5, true, false, n, 0},
      {"unrestricted", 5, 4, false, false, n, n},
      {"occupied only", 5, 4, false, true, 5, 4},
      {"restricted, occupied only", 6, 5, true, true, 6, 0},
  };
  for (const spin_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = molden(c.na, c.nb, c.restricted, c.occupied_only);
    const molden_file file = parse_molden(text, "mos>");
    ASSERT_EQ(static_cast<int>(file.orbitals.size()), c.alpha_written + c.beta_written);
    for (int k = 0; k < static_cast<int>(file.orbitals.size()); ++k) {
      const molden_orbital& mo = file.orbitals[k];
      // All alpha orbitals come before the beta ones. In the "occupied only" case k = 5 is
      // therefore beta orbital 0.
      const bool beta = k >= c.alpha_written;
      const int i = beta ? k - c.alpha_written : k;
      SCOPED_TRACE("orbital " + std::to_string(k + 1));
      EXPECT_EQ(mo.symmetry, "C1");
      EXPECT_EQ(mo.spin, beta ? "Beta" : "Alpha");
      double occupation = 0;
      // With na = 6 and nb = 5 the restricted occupations are five times 2, then 1, then 0.
      if (c.restricted)
        occupation = (i < c.na ? 1 : 0) + (i < c.nb ? 1 : 0);
      else
        occupation = i < (beta ? c.nb : c.na) ? 1 : 0;
      EXPECT_EQ(mo.occupation, occupation);
      // Half a unit of the seventh printed decimal.
      EXPECT_NEAR(mo.energy, beta ? o.eb[i] : o.ea[i], 5e-8);
      ASSERT_EQ(static_cast<int>(mo.coefficient.size()), n);
      const std::vector<double> expected =
          molden_order(file, (beta ? o.cb.data() : o.ca.data()) + i * n, n);
      // Fourteen significant digits.
      for (int f = 0; f < n; ++f)
        EXPECT_NEAR(mo.coefficient[f], expected[f], 1e-13 * std::fabs(expected[f])) << f;
    }
  }
  // The closed shell: occupations printed as 2 and 0 with eight decimals.
  const std::string closed = molden(5, 5, true, false);
  // The fifth orbital (i = 4) is the last occupied one with five electrons of each spin.
  EXPECT_NE(closed.find("mos>Sym=C1\nmos>Ene=   -15.5000000\nmos>Spin=Alpha\n"
                        "mos>Occup=2.00000000\nmos>   1"),
            std::string::npos);
  // Orbital i = 6 lies at -20.5 + 7.5 = -13 and is empty, yet it is still written because
  // occupied_only is false.
  EXPECT_NE(closed.find("mos>Ene=   -13.0000000\nmos>Spin=Alpha\nmos>Occup=0.00000000\n"),
            std::string::npos);
  // Oxygen's first p shell (functions 4-6) stored z, x, y, written x, y, z.
  EXPECT_NE(closed.find(std::string("mos>   4 ") +
                        [&] {
                          // ca[4] is the x function of that shell in orbital 0, so it has to
                          // appear under index 4.
                          char buffer[32];
                          std::snprintf(buffer, sizeof buffer, "%21.13e\n", o.ca[4]);
                          return std::string(buffer);
                        }()),
            std::string::npos);
}

TEST_F(MoldenTest, GeneralContractionAndGShells) {
  if (!mp_master()) return;
  read_molecule_text("$molecule\n cartesian\n 1 0 0 0\n 1 0 0 1.4\n$end\n");
  // Exponent 1.0 in both s shells and 2.88 in the p and d shells; a g shell.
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
  4 1
   1.5 1.0
$end
)");
  // The scale factor acts squared on the exponents: 2.0 * 1.2 * 1.2 = 2.88, the same as the first
  // d exponent. This is how shells of different l come to share an exponent.
  testing::read_basis_and_save(file.path(), "basis", basis_kind::orbital);
  loaded l = load();
  const int n = l.basis->nbasis;
  // Each of the two atoms carries two s shells, a p, a d and a g: 19 functions, 38 in all.
  ASSERT_EQ(n, 2 * (1 + 1 + 3 + 5 + 9));
  const orbitals o = write_orbitals(n);
  const std::string text = molden(1, 1, true, false);
  // The first s shell is entered as 3.0, 1.0, but its block is expected to begin with 1.0: the
  // order is that of the basis record, not of the input.
  EXPECT_NE(text.find("mos>[5D]\nmos>[9G]\nmos>[GTO]\n"), std::string::npos);
  // The second s shell lists only its own primitive, not the other four
  // exponents of the atom.
  EXPECT_NE(text.find("mos> s  2\nmos>  1.0000000000000e+00"), std::string::npos) << text;
  EXPECT_NE(text.find("mos> s  1\nmos>  1.0000000000000e+00"), std::string::npos);
  EXPECT_NE(text.find("mos> g  1\nmos>  1.5000000000000e+00"), std::string::npos);
  const molden_file parsed = parse_molden(text, "mos>");
  EXPECT_TRUE(parsed.spherical_g);
  check_shells(parsed, *l.basis);
  ASSERT_EQ(static_cast<int>(parsed.orbitals.size()), n);
  // Orbital 3 starts at 3 * n; d and g shells after the p shell make this sensitive to a wrong
  // function count.
  const std::vector<double> expected = molden_order(parsed, o.ca.data() + 3 * n, n);
  for (int f = 0; f < n; ++f)
    EXPECT_NEAR(parsed.orbitals[3].coefficient[f], expected[f], 1e-13 * std::fabs(expected[f]));
}

// Every node calls the writer; only node 0 prints.
TEST_F(MoldenTest, OnlyNodeZeroWrites) {
  // Only the setup is inside the condition. The writer call stays outside, because the test is
  // about what the other nodes print when they take part.
  if (mp_master()) {
    setup_water_def2_svp();
    write_orbitals(24);
  }
  const std::string text = molden(5, 5, true, true);
  EXPECT_EQ(text.empty(), !mp_master());
}

} // namespace
} // namespace molvane
