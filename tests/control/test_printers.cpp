// Report printers: coordinates, orbital energies, vectors, internal
// coordinates, scatter plot, populations, fitted density, grid and "mm>".
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "control/basis_input.h"
#include "control/grid_options.h"
#include "control/molecule_input.h"
#include "engine/energy_block.h"
#include "properties/printers.h"
#include "runtime/dic.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <cmath>
#include <vector>

namespace molvane {
namespace {

using testing::capture_stdout;
using testing::read_molecule_text;
using testing::temp_file;

// The tests capture what a printer writes to stdout and compare it with text worked out by hand.
// Some printers get plain arrays; others take no arguments and read the record store, so those
// tests first read input groups or write records. An order of steps therefore matters there: the
// molecule goes in before the basis, the grid options or the energy group.
class PrinterTest : public testing::store_test {};

// Angstrom to atomic units. Coordinates are handed over in atomic units and distances come back in
// Angstrom, so a bond built as 1.09 * bohr has to print as 1.09000.
constexpr double bohr = 1.8897259885789233;

// The whole output is compared, so a formula line or a distance table for a single atom would fail
// the test.
TEST_F(PrinterTest, OneAtomPrintsOnlyItsCoordinates) {
  const std::int32_t z[1] = {10};
  const double xyz[3] = {0, 0, 1 / 0.529177249};
  EXPECT_EQ(capture_stdout([&] { mol_print_coordinates(z, xyz, 1, true); }),
            "\n Atomic Coordinates:\n  10     0.00000000   0.00000000   1.00000000\n #\n\n");
}

TEST_F(PrinterTest, MethaneFormulaAndDistances) {
  const std::int32_t z[5] = {6, 1, 1, 1, 1};
  // The carbon sits at the origin and each hydrogen has coordinates of size a on three axes, so
  // its distance is a * sqrt(3), which is 1.09 Angstrom.
  const double a = 1.09 / std::sqrt(3.0) * bohr;
  const double xyz[15] = {0, 0, 0, a, a, a, -a, -a, a, -a, a, -a, a, -a, -a};
  const std::string out = capture_stdout([&] { mol_print_coordinates(z, xyz, 5, true); });
  // Hydrogen comes first in the formula although carbon is the first atom, and labels count within
  // an element, so the second atom is H1. The C1-H1 pair appears in both rows. The row of H1 ends
  // after C1: the H-H distances are too long to be listed.
  EXPECT_NE(out.find("  formula: H4C\n  internuclear distances:\n  C1    |"
                     "  H1   : 1.09000  H2   : 1.09000  H3   : 1.09000  H4   : 1.09000\n  H1    |  "
                     "C1   : 1.09000\n"),
            std::string::npos)
      << out;
  // Two hydrogens differ by 2a on two axes, which gives 2a * sqrt(2) = 1.09 * sqrt(8/3), about
  // 1.77996 Angstrom. The maximum thus covers pairs that the distance rows leave out.
  char largest[64];
  std::snprintf(largest, sizeof largest, "     largest = %10.5lf\n\n", 1.09 * std::sqrt(8.0 / 3.0));
  EXPECT_NE(out.find(largest), std::string::npos) << out;
}

TEST_F(PrinterTest, LongDistanceRowsBreakAfterEveryFourth) {
  // Twelve hydrogens around a carbon at 1 Angstrom (a cuboctahedron).
  std::vector<std::int32_t> z = {6};
  std::vector<double> xyz = {0, 0, 0};
  // A vertex has two coordinates of size s and one zero, so its length is s * sqrt(2), exactly one
  // bond of 1 Angstrom.
  const double s = bohr / std::sqrt(2.0);
  // p selects the axis pair (p, p+1 modulo 3), so p = 2 pairs z with x. Three pairs times four
  // sign choices give the twelve hydrogens.
  for (int p = 0; p < 3; ++p)
    for (int a : {-1, 1})
      for (int b : {-1, 1}) {
        double v[3] = {0, 0, 0};
        v[p] = a * s;
        v[(p + 1) % 3] = b * s;
        z.push_back(1);
        xyz.insert(xyz.end(), v, v + 3);
      }
  const std::string out =
      capture_stdout([&] { mol_print_coordinates(z.data(), xyz.data(), 13, true); });
  // The carbon row has twelve entries, so it must wrap after H4 and again after H8. Continuation
  // lines leave the atom label blank but keep the bar.
  EXPECT_NE(out.find("H4   : 1.00000\n        |  H5   : 1.00000"), std::string::npos) << out;
  EXPECT_NE(out.find("H8   : 1.00000\n        |  H9   : 1.00000"), std::string::npos);
  EXPECT_NE(out.find("  formula: H12C\n"), std::string::npos);
}

TEST_F(PrinterTest, OrbitalEnergiesShowTheFrontier) {
  std::vector<double> e(14);
  // Energies rise from -1.0 in steps of 0.1. With 10 occupied orbitals, the arguments 4 and 2
  // choose orbitals 7 to 10 and 11 to 12; the printed number is the index plus one, so orbital 7
  // is e[6] = -0.4.
  for (int i = 0; i < 14; ++i) e[i] = -1.0 + 0.1 * i;
  const std::string out =
      capture_stdout([&] { print_orbital_energies(e.data(), 14, 10, 4, 2, "(alpha)"); });
  EXPECT_EQ(
      out,
      "\n One-Electron Energies (alpha)\n occupied:\n   7    -0.400000    8    -0.300000"
      "    9    -0.200000   10    -0.100000\n virtual:\n  11     0.000000   12     0.100000\n");
}

TEST_F(PrinterTest, VectorsInBlocksOfFive) {
  std::vector<double> v(12), values = {-12.5, 0.25, 1.5, 0.0, 2.0, 3.0};
  // Vectors are stored one after another with two components each, so vector k starts at v[2k].
  // The first printed row is therefore 0.0, 0.2, 0.4 and so on, and the second component of the
  // sixth vector is v[11] = 1.1.
  for (int k = 0; k < 12; ++k) v[k] = 0.1 * k;
  const std::string out = capture_stdout([&] { print_vectors(v.data(), values.data(), 2, 6); });
  // A result of 0 from rfind with start position 0 means that the output begins with this text.
  // The value -12.5 loses one decimal so that its column keeps the same width as the others.
  EXPECT_EQ(out.rfind("       1          2          3          4          5   \n"
                      " -12.500000  0.2500000  1.5000000  0.0000000  2.0000000\n\n"
                      "  0.0000000  0.2000000  0.4000000  0.6000000  0.8000000\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("       6   \n  3.0000000\n\n  1.0000000\n  1.1000000\n\n"), std::string::npos)
      << out;
  // The two sets are the halves of v, printed side by side: vector 1 shows 0.0 next to 0.6. The
  // null pointer stands in place of the values, and no line of values appears.
  const std::string pairs =
      capture_stdout([&] { print_vector_pairs(v.data(), v.data() + 6, nullptr, 2, 3); });
  EXPECT_EQ(pairs, "           1                   2                   3        \n"
                   "  0.000000  0.600000  0.200000  0.800000  0.400000  1.000000\n"
                   "  0.100000  0.700000  0.300000  0.900000  0.500000  1.100000\n\n");
}

TEST_F(PrinterTest, InternalCoordinateTable) {
  // A coordinate takes five integers: its type and four zero-based atom indices, with -1 in the
  // unused places. The table adds one to the indices, so an unused place prints as 0.
  const std::int32_t list[15] = {1, 0, 1, -1, -1, 2, 0, 1, 2, -1, 0, 0, 0, 0, 0};
  const double values[2] = {1 / 0.529177249, M_PI / 2};
  // The flag asks for conversion to Angstrom or degrees. The same numbers go through both columns:
  // 1/0.529177249 prints as 1.000000 and as 1.889726, pi/2 as 90.000000 and as 1.570796.
  const ic_column columns[] = {{"value", values, true}, {"raw", values, false}};
  const std::string out = capture_stdout([&] { print_internal_coordinates(2, list, columns); });
  EXPECT_NE(out.find("\n    1 stretch    1   2   0   0     1.000000    1.889726"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n    2 bend       1   2   3   0    90.000000    1.570796"),
            std::string::npos);
  EXPECT_NE(out.find("\n  No.  Type      i   j   k   l        value         raw"),
            std::string::npos);
}

TEST_F(PrinterTest, ScatterPlotFrameAndPoints) {
  const double x[3] = {0, 1, 0.5}, y[3] = {0, 1, 0.25};
  const std::string out = capture_stdout([&] { print_scatter_plot(x, y, 3); });
  // The picture has 33 lines of 65 characters plus a newline. The size is asserted because the
  // lookup below indexes the string directly.
  ASSERT_EQ(out.size(), 33u * 66u);
  auto at = [&](int r, int c) { return out[r * 66 + c]; };
  EXPECT_EQ(at(0, 0), ' ');
  EXPECT_EQ(at(0, 1), '-');
  EXPECT_EQ(at(5, 0), '|');
  EXPECT_EQ(at(5, 65), '\n');
  EXPECT_EQ(at(32, 0), '*'); // (0, 0) lands on the lower left corner
  EXPECT_EQ(at(0, 64), '*');
  // Row 0 is the top, so y runs upwards from row 32: y = 0.25 is 8 rows up, at row 24, and x = 0.5
  // of 64 steps is column 32.
  EXPECT_EQ(at(24, 32), '*');
  // Equal points leave a range of zero in both directions, which must not divide by zero; they
  // land in the middle of the frame.
  const double same[2] = {1, 1};
  const std::string flat = capture_stdout([&] { print_scatter_plot(same, same, 2); });
  EXPECT_EQ(flat[16 * 66 + 32], '*');
}

// Two hydrogens with one normalised s function each and one alpha electron
// in the bonding orbital: spin populations 1/2 each, summing to 1.
TEST_F(PrinterTest, UnrestrictedDoubletSpinPopulations) {
  read_molecule_text("$molecule\n mult=2 charge=1\n cartesian\n 1 0 0 0\n 1 0 0 1.0\n$end\n");
  temp_file file("$basis\n 1 1\n  0 1\n   1.0 1.0\n$end\n");
  testing::read_basis_and_save(file.path(), "basis", basis_kind::orbital);
  pool_ptr<molecule> mol(mol_load(false, "Molecule"));
  pool_ptr<basis_record> basis(basis_load(false, "Basis", *mol));
  const double r = 1.0 * bohr;
  // Two normalised s functions with exponent 1 at distance r overlap by exp(-r*r/2). The array
  // below is the packed lower triangle: S11, S21, S22.
  const double s12 = std::exp(-0.5 * r * r);
  const double overlap[3] = {1.0, s12, 1.0};
  const double c = 1 / std::sqrt(2 + 2 * s12);
  const double ca[2] = {c, c};
  const std::string out =
      capture_stdout([&] { mol_population_analysis(*mol, *basis, overlap, ca, 1, nullptr, 0); });
  EXPECT_NE(out.find(" H1       0.5000   0.50000\n H2       0.5000   0.50000\n"), std::string::npos)
      << out;
  char bond[64];
  // The population per atom, c*c + c*c*s12, is 1/2 by the choice of c, so the bond order is 2 *
  // 1/2 * 1/2 = 0.50.
  std::snprintf(bond, sizeof bond, "H2   : %5.2lf",
                2 * (c * c + c * c * s12) * (c * c + c * c * s12));
  EXPECT_NE(out.find(bond), std::string::npos) << out;
}

// Closed-shell H2 (one normalised s function per atom, 1 Angstrom apart): neutral atoms without
// spin, bond order 1. The relativistic overlap is not built; the charges of the fitting functions
// neither.
TEST_F(PrinterTest, PopulationsFromTheOverlapDriver) {
  read_molecule_text("$molecule\n cartesian\n 1 0 0 0\n 1 0 0 1.0\n$end\n");
  temp_file file("$basis\n 1 1\n  0 1\n   1.0 1.0\n$end\n");
  testing::read_basis_and_save(file.path(), "basis", basis_kind::orbital);
  const std::int32_t one = 1, zero = 0, occupied[2] = {1, 1};
  const double s12 = std::exp(-0.5 * bohr * bohr), c = 1 / std::sqrt(2 + 2 * s12);
  const double d = 1 / std::sqrt(2 - 2 * s12);
  // The bonding orbital comes first and the antibonding one second. With one alpha and one beta
  // electron, just the first is occupied. No beta coefficients are written: the restricted run
  // must manage with Ca.
  const double ca[4] = {c, c, d, -d};
  dic_write("restrict", 0, &one, 4);
  dic_write("four", 0, &zero, 4);
  dic_write("Na", 0, occupied, 8);
  dic_write("Nb", 0, occupied, 8);
  dic_write("Ca", 0, ca, sizeof ca);
  const std::string out = capture_stdout([] { mol_print_populations(); });
  EXPECT_NE(out.find(" H1       0.0000   0.00000\n H2       0.0000   0.00000\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("H2   :  1.00"), std::string::npos) << out;
  dic_write("four", 0, &one, 4);
  EXPECT_FATAL(mol_print_populations(), "int1e_rel_terms");
  EXPECT_FATAL(print_fit_density(), "int1e_fit_charges");
}

TEST_F(PrinterTest, FittedDensityPerAtom) {
  read_molecule_text("$molecule\n cartesian\n 1 0 0 0\n 1 0 0 1.0\n$end\n");
  temp_file file("$basis2\n 1 2\n  0 1\n   1.0 1.0\n  1 1\n   0.5 1.0\n$end\n");
  testing::read_basis_and_save(file.path(), "basis2", basis_kind::fit, 0, 0, 1);
  pool_ptr<molecule> mol(mol_load(false, "Molecule"));
  pool_ptr<basis_record> fit(basis_load(false, "Basis2", *mol));
  // An atom has one s and three p fitting functions, and the p functions carry no charge. The
  // alpha share is 0.25 * 2 = 0.5 whatever the p coefficients are. The atomic coefficient gives
  // 0.4 * 2 = 0.8, and the last column shows the 0.2 left of the total of 1.0.
  const double charges[8] = {2, 0, 0, 0, 2, 0, 0, 0};
  const double da[8] = {0.25, 1, 1, 1, 0.25, 1, 1, 1}, db[8] = {0.25, 0, 0, 0, 0.25, 0, 0, 0};
  const double atomic[8] = {0.4, 0, 0, 0, 0.4, 0, 0, 0};
  const std::string out =
      capture_stdout([&] { print_fit_density_values(*mol, *fit, charges, da, db, atomic); });
  EXPECT_NE(out.find("   1   0.50000   0.50000   1.00000   0.00000   0.20000\n   2 "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("                   1.00000   1.00000   2.00000\n\n"), std::string::npos)
      << out;
}

TEST_F(PrinterTest, GridAndMmDump) {
  read_molecule_text("$molecule\n cartesian\n 8 0 0 0\n 1 0 0 1\n 1 0 1 0\n$end\n");
  // A group without any keys makes the reader store its default grid, which print_grid then lists:
  // lines numbered 1 to 40 for the oxygen.
  temp_file none("$control\n$end\n");
  {
    const pool_ptr<molecule> mol = testing::load_molecule();
    capture_stdout([&] { setup_read_grid_options(*mol, none.stream()); });
  }
  const std::string grid = capture_stdout([] { print_grid(); });
  EXPECT_EQ(grid.rfind("\ngrid> center  1, atom  8:\ngrid>   1: 1202\n", 0), 0u);
  EXPECT_NE(grid.find("grid>  40: 1202\n\ngrid> center  2, atom  1:\n"), std::string::npos);

  temp_file energy("$energy\n e=-76.5 g=0.1 0 0 0 0.2 0 0 0 -0.3\n d=0.5 0 0\n$end\n");
  capture_stdout([&] { setup_read_energy_group("energy", 3, 1, energy.stream()); });
  const std::string mm = capture_stdout([] { print_mm_dump(); });
  char atom[128];
  // The molecule was typed in Angstrom, but this dump shows atomic units, so z = 1 appears as the
  // value of bohr.
  std::snprintf(atom, sizeof atom, "mm>  1 %22.15e %22.15e %22.15e\n", 0.0, 0.0, bohr);
  EXPECT_EQ(mm.rfind("mm>3\nmm>\nmm>  8 ", 0), 0u) << mm;
  EXPECT_NE(mm.find(atom), std::string::npos) << mm;
  // The dipole follows the energy in the dump, although the input group gives the gradient first.
  EXPECT_NE(mm.find("mm>\nmm>-7.650000000000000e+01\nmm>\nmm> 5.000000000000000e-01"),
            std::string::npos)
      << mm;
  EXPECT_EQ(std::count(mm.begin(), mm.end(), '\n'), 14); // no Hessian rows
}

} // namespace
} // namespace molvane
