// The option groups grid, ci, mcscf, order/ce and the energy block.
#include "chem/molecule.h"
#include "control/grid_options.h"
#include "dft/grid/grid_record.h"
#include "engine/energy_block.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <cstring>
#include <sstream>
#include <vector>

namespace molvane {
namespace {

using testing::capture_stdout;
using testing::read_molecule_text;
using testing::temp_file;

// Turns option groups of the input text into records of the store and checks the records and the
// printed summaries. A test puts its text into a temporary file, runs one set-up function on that
// stream and reads the records back by name and index. The grid and MCSCF tests need a molecule in
// the store first. The energy tests make a round trip: known results are written, printed as a
// prefixed block, stripped of the prefix and read into a cleared store. Apart from the first grid
// test, the nodes other than the master return at once.
class OptionsTest : public testing::store_test {};

const std::string& water = testing::water_group;

// The index counts elements of T, not bytes, so T must have the width of the stored type:
// value<double>("Dipole", 2) reads 8 bytes at offset 16.
template <class T> T value(const char* name, int index = 0) {
  T v;
  dic_read(name, index * static_cast<std::int64_t>(sizeof(T)), &v, sizeof(T));
  return v;
}

// The molecule comes from the store, so read_molecule_text must have run since the last
// reset_store.
std::string grid_options(const std::string& input) {
  temp_file file(input);
  const pool_ptr<molecule> mol = testing::load_molecule();
  return capture_stdout([&] { setup_read_grid_options(*mol, file.stream()); });
}

// Only the master reads the input and checks the raw records; the grid record is then read and
// checked on every node.
TEST_F(OptionsTest, GridDefaultsForWater) {
  std::string out;
  if (mp_master()) {
    read_molecule_text(water);
    out = grid_options("$control\n$end\n");
    EXPECT_EQ(out, "\n grid: accuracy=1.0e-08,1.0e-05, cut=1.0e-10,1.0e-07\n");
    // For three atoms and 100 radial shells this is 68 + 276 + 800 = 1144 bytes: a fixed part, 92
    // bytes an atom and 8 bytes a shell.
    EXPECT_EQ(dic_size("Grid"), 68 + 92 * 3 + 8 * 100);
    // The shells are 40 for oxygen and 30 for each hydrogen, and 100 shells of 5810 points make
    // 581000.
    EXPECT_EQ(value<std::int32_t>("Ngrid", 1), 581000);
    EXPECT_EQ(dic_size("grid_W"), 8 * 581000);
    EXPECT_EQ(dic_size("grid_W1"), 8 * 581000);
    EXPECT_EQ(value<std::int32_t>("grid.Nrad", 1), 30);
    EXPECT_EQ(value<std::int32_t>("grid.Nrad", 19), 80);
    EXPECT_EQ(value<std::int32_t>("grid_fine"), 1);
  }
  // This call stands outside the master branch and passes true; the test that runs on the master
  // alone passes false.
  pool_ptr<grid_record> grid(grid_read(true, "Grid"));
  EXPECT_EQ(grid->atoms, 3);
  EXPECT_EQ(grid->shells, 100);
  EXPECT_EQ(grid->points[0], 581000);
  EXPECT_EQ(grid->points[1], 581000);
  EXPECT_EQ(grid->nradial[0], 40);
  EXPECT_EQ(grid->nradial[2], 30);
  EXPECT_EQ(grid->atom_points[2], 30 * 5810);
  EXPECT_EQ(grid->size[0], 5.0);
  EXPECT_EQ(grid->accuracy[1], 1e-5);
  EXPECT_EQ(grid->cutoff[0], 1e-10);
  EXPECT_EQ(grid->small[1], 1e-7);
  EXPECT_EQ(grid->use43, 1);
  // The per-atom pointers share one array with two entries a shell, so the second atom starts
  // after the 2 * 40 entries of oxygen.
  EXPECT_EQ(grid->angular[1], grid->shell_angular + 2 * 40);
  EXPECT_EQ(grid->angular[2][0], 1202);
  // The last hydrogen has 30 shells and so 60 entries; index 59 is its last one.
  EXPECT_EQ(grid->angular[2][59], 302);
  EXPECT_EQ(grid->frame[8], 0.0);
}

TEST_F(OptionsTest, GridAccuracyLimitsAndPerElementValues) {
  if (!mp_master()) return;
  read_molecule_text("$molecule\n cartesian\n 3 0 0 0\n 1 0 0 3\n$end\n");
  // One given accuracy also moves the second: 1e-4 would be looser than the default 1e-5, and the
  // second becomes 1e-3. Both cutoffs follow at a hundredth of their accuracy.
  EXPECT_NE(grid_options("$grid\n accuracy=1e-4\n$end\n")
                .find("accuracy=1.0e-04,1.0e-03, cut=1.0e-06,1.0e-05"),
            std::string::npos);
  // Too fine a request is raised to the limit of 1e-10 without an error, and the second accuracy
  // keeps its default.
  EXPECT_NE(grid_options("$grid\n accuracy=1e-12\n$end\n").find("accuracy=1.0e-10,1.0e-05"),
            std::string::npos);
  // The two cutoffs have limits of their own, 1e-12 for the first and 1e-7 for the second.
  EXPECT_NE(grid_options("$grid\n cutoff=1e-20 1e-20\n$end\n").find("cut=1.0e-12,1.0e-07"),
            std::string::npos);
  // The reset drops the molecule along with the grid records, so the molecule is read again before
  // the next grid set-up.
  testing::reset_store();
  read_molecule_text("$molecule\n cartesian\n 3 0 0 0\n 1 0 0 3\n$end\n");
  // Values without an index start at element 1, so nradial=50 reaches hydrogen alone and lithium
  // keeps 40. The index in size(3) is the atomic number, not the place of the atom in the
  // molecule.
  grid_options("$grid\n nradial=50\n size(3)=6.5\n$end\n");
  pool_ptr<grid_record> grid(grid_read(false, "Grid"));
  EXPECT_EQ(grid->nradial[0], 40);
  EXPECT_EQ(grid->nradial[1], 50);
  EXPECT_EQ(grid->size[0], 6.5); // lithium
  EXPECT_EQ(grid->size[1], 5.0);
  grid.reset();
  std::string too_many = "$grid\n nradial(100)=";
  for (int k = 0; k < 7; ++k) too_many += " 40"; // the 7th is for Z = 106
  EXPECT_FATAL(grid_options(too_many + "\n$end\n"), "more than 105 elements");
  EXPECT_FATAL(grid_options("$grid\n nradial=0\n$end\n"), "nradial(1) = 0");
}

TEST_F(OptionsTest, CiOptions) {
  if (!mp_master()) return;
  temp_file none("$control\n$end\n");
  // Without a $ci group the iteration limit is the caller's 40; the iter=7 of the second input
  // takes precedence over it.
  setup_read_ci_options(40, none.stream());
  EXPECT_EQ(value<std::int32_t>("ci_Niter"), 40);
  EXPECT_EQ(value<std::int32_t>("ci_ndiis", 1), 8);
  EXPECT_EQ(value<double>("ci_ecut"), 1e-8);
  temp_file given("$ci\n ndiis=3 4 iter=7 v4=1 ecut=1e-6\n$end\n");
  setup_read_ci_options(40, given.stream());
  EXPECT_EQ(value<std::int32_t>("ci_Niter"), 7);
  EXPECT_EQ(value<std::int32_t>("ci_ndiis", 0), 3);
  EXPECT_EQ(value<std::int32_t>("ci_v4"), 1);
  EXPECT_EQ(value<double>("ci_ecut"), 1e-6);
}

TEST_F(OptionsTest, McscfActiveSpace) {
  if (!mp_master()) return;
  read_molecule_text(water);
  const pool_ptr<molecule> mol = testing::load_molecule();
  const std::int32_t nbasis = 24;
  temp_file empty("$mcscf\n$end\n");
  const std::string out =
      capture_stdout([&] { setup_read_mcscf_options(mol->na, mol->nb, nbasis, empty.stream()); });
  // Water has five electrons of each spin. Four doubly occupied orbitals leave one of each spin,
  // spread over two active orbitals.
  EXPECT_EQ(out, "\n MCSCF parameters:\n Nc =  0, Nd =   4, Na =  1, Nb =  1, No =  2\n"
                 " excitation level =  2\n");
  EXPECT_EQ(value<std::int32_t>("MCSCF.No"), 2);
  EXPECT_EQ(value<std::int32_t>("MCSCF.NCI"), 2);
  EXPECT_EQ(value<std::int32_t>("MCSCF.Niter"), 32);
  EXPECT_EQ(value<double>("MCSCF.conv"), 1e-6);
  temp_file cas("$mcscf\n core=1 occ=4 virt=2\n$end\n");
  capture_stdout([&] { setup_read_mcscf_options(mol->na, mol->nb, nbasis, cas.stream()); });
  // With one core orbital and occ=4 all five occupied orbitals are used up, 1 + 4 = 5, and no
  // doubly occupied one is left between them.
  EXPECT_EQ(value<std::int32_t>("MCSCF.Nd"), 0);
  EXPECT_EQ(value<std::int32_t>("MCSCF.Na"), 4);
  EXPECT_EQ(value<std::int32_t>("MCSCF.NCI"), 4);
  // The request for 5 + 40 orbitals exceeds the 24 basis functions.
  temp_file big("$mcscf\n occ=5 virt=40\n$end\n");
  EXPECT_FATAL(setup_read_mcscf_options(mol->na, mol->nb, nbasis, big.stream()), "MCSCF");
}

TEST_F(OptionsTest, NddoStartingOrbitals) {
  if (!mp_master()) return;
  temp_file input("$order\n n(1)=3 1 2\n$end\n$ce\n n=2 c=1 2 3 4 e=-0.5 0.25\n$end\n");
  setup_read_nddo_guess(1, input.stream());
  // The order is stored counted from zero: 3 1 2 becomes 2 0 1, and the fourth orbital, which the
  // input does not name, keeps its own place 3.
  EXPECT_EQ(value<std::int32_t>("guess_na", 0), 2);
  EXPECT_EQ(value<std::int32_t>("guess_na", 3), 3);
  EXPECT_EQ(value<std::int32_t>("guess_nc"), 2);
  // Two vectors of two coefficients make four doubles.
  EXPECT_EQ(dic_size("guess_Ca"), 4 * 8);
  EXPECT_EQ(value<double>("guess_Ca", 3), 4.0);
  EXPECT_EQ(value<double>("guess_ea", 1), 0.25);
  temp_file wrong("$ce\n n=17\n$end\n");
  EXPECT_FATAL(setup_read_nddo_guess(1, wrong.stream()), "n = 17");
}

// Writes the result records of a water evaluation.
void write_results(int atoms) {
  const double e = -76.12345678901, dipole[9] = {0.1, -0.2, 0.73};
  // The Hessian is a packed triangle with its diagonal: 9 * 10 / 2 = 45 values for three atoms, 21
  // for two.
  std::vector<double> g(3 * atoms), h(3 * atoms * (3 * atoms + 1) / 2);
  // The signs alternate and the size grows with k, so a shifted or swapped component shows. Index
  // 3 holds -0.04, and for three atoms the last, 0.09, is the largest.
  for (std::size_t k = 0; k < g.size(); ++k) g[k] = 0.01 * (k + 1) * (k % 2 ? -1 : 1);
  for (std::size_t k = 0; k < h.size(); ++k) h[k] = 0.5 / (k + 1);
  double polariz[33] = {9.1, 0.2, 8.7, 0.3, 0.1, 7.9};
  dic_write("Energy", 0, &e, 8);
  dic_write("Dipole", 0, dipole, sizeof dipole);
  dic_write("Gradient", 0, g.data(), 8 * g.size());
  dic_write("Hessian", 0, h.data(), 8 * h.size());
  dic_write("Polariz", 0, polariz, sizeof polariz);
}

// Lines without the prefix are dropped, which leaves just the group and removes the blank lines
// and the G(max) line around it.
std::string strip_prefix(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.starts_with(prefix)) out += line.substr(prefix.size()) + "\n";
  return out;
}

TEST_F(OptionsTest, EnergyBlockReadsBackAsTheEnergyGroup) {
  if (!mp_master()) return;
  write_results(3);
  const std::string block = capture_stdout([] {
    print_energy_block("Energy", "Gradient", "", "Dipole", "Polariz", "", "", 3, "eng>", -1);
  });
  // A search backwards from position 0 can match only at the start, so this tests how the block
  // begins.
  EXPECT_EQ(block.rfind("\n\neng>$Energy\neng> E=-7.612345678901e+01\neng> D= 1.00000000e-01", 0),
            0u)
      << block;
  // The polarizability prints as a triangle, one row a line: 9.1, then 0.2 and 8.7.
  EXPECT_NE(block.find("eng> A= 9.10000000e+00\neng>    2.00000000e-01  8.70000000e+00\n"),
            std::string::npos);
  // The record has 33 values and only six are set; the zeros behind them must not be printed.
  EXPECT_EQ(block.find("eng>    0.00000000e+00  0.00000000e+00  0.00000000e+00"),
            std::string::npos);
  EXPECT_NE(block.find("eng> G= 1.00000000e-02 -2.00000000e-02  3.00000000e-02\neng>   -4.0"),
            std::string::npos);
  EXPECT_NE(block.find("eng>$end\n\n G(max) = 0.09000000\n\n"), std::string::npos);

  // Read back under other record names' feet: clear the results first.
  testing::reset_store();
  temp_file input(strip_prefix(block, "eng>"));
  const std::string out =
      capture_stdout([&] { setup_read_energy_group("energy", 3, 1, input.stream()); });
  char expected[96];
  std::snprintf(expected, sizeof expected, "\n\n Energy provided (%22.15e).\n Gradient too.\n",
                -76.12345678901);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(value<std::int32_t>("haveE", 1), 1);
  EXPECT_EQ(value<std::int32_t>("haveE", 2), 0);
  EXPECT_EQ(value<double>("Energy"), -76.12345678901);
  EXPECT_EQ(value<double>("Gradient", 3), -0.04);
  EXPECT_EQ(value<double>("Dipole", 2), 0.73);
  EXPECT_EQ(value<double>("Polariz", 2), 8.7);
  // A Hessian not given is not stored: the set-up of a large molecule never
  // builds its 3N(3N+1)/2 values.
  EXPECT_FALSE(dic_exists("Hessian"));
  EXPECT_EQ(dic_size("PolarizX"), 8 * 33 * 9);
}

TEST_F(OptionsTest, EnergyBlockHessianLinesAndNumber) {
  if (!mp_master()) return;
  write_results(2);
  const std::string block = capture_stdout(
      [] { print_energy_block("Energy", "Gradient", "Hessian", "", "", "", "", 2, "x>", 7); });
  // The number 7 is padded to three digits in the group name, while the -1 of the previous test
  // adds none.
  EXPECT_EQ(block.rfind("\n\nx>$Energy007\n", 0), 0u);
  // 21 values, seven groups of three: four lines, the last with one group.
  const auto h = block.find("x> H=");
  ASSERT_NE(h, std::string::npos);
  // The cut ends before $end and the prefix x> has no letter e, so each e counted below is the
  // exponent of one value.
  const std::string hessian = block.substr(h, block.find("x>$end") - h);
  EXPECT_EQ(std::count(hessian.begin(), hessian.end(), '\n'), 4);
  EXPECT_EQ(std::count(hessian.begin(), hessian.end(), 'e'), 21);
  testing::reset_store();
  temp_file input(strip_prefix(block, "x>"));
  const std::string out =
      capture_stdout([&] { setup_read_energy_group("energy007", 2, 1, input.stream()); });
  EXPECT_NE(out.find(" Hessian too.\n"), std::string::npos);
  // The block prints fewer digits than a double holds, so the last of the 21 values is compared
  // within a tolerance.
  EXPECT_NEAR(value<double>("Hessian", 20), 0.5 / 21, 1e-10);
}

TEST_F(OptionsTest, EnergyGroupRefusesPartialResults) {
  if (!mp_master()) return;
  // For one atom a gradient has 3 values and a Hessian 3 * 4 / 2 = 6. The last two inputs have the
  // right lengths and are refused only for what they lack.
  const std::pair<const char*, const char*> cases[] = {
      {"$energy\n e=-1 g=0.1 0.2\n$end\n", "needs 3 values, 2 given"},
      {"$energy\n g=0.1 0.2 0.3\n$end\n", "a gradient needs the energy"},
      {"$energy\n e=-1 h=1 2 3 4 5 6\n$end\n", "a Hessian needs the gradient"}};
  for (const auto& [text, message] : cases) {
    temp_file input(text);
    EXPECT_FATAL(setup_read_energy_group("energy", 1, 1, input.stream()), message);
  }
  // 1e30 is an energy like any other, not a marker of absence.
  temp_file huge("$energy\n e=1e30\n$end\n");
  EXPECT_NE(capture_stdout([&] {
              setup_read_energy_group("energy", 1, 1, huge.stream());
            }).find("Energy provided ( 1.000000000000000e+30)"),
            std::string::npos);
  EXPECT_EQ(value<std::int32_t>("haveE", 0), 1);
  testing::reset_store();
  temp_file none("$control\n$end\n");
  // Without the group nothing is printed and the flags are zero. The gradient record still exists,
  // filled with zeros, but no Hessian record does.
  EXPECT_EQ(capture_stdout([&] { setup_read_energy_group("energy", 1, 1, none.stream()); }), "");
  EXPECT_FALSE(dic_exists("Hessian"));
  EXPECT_EQ(value<std::int32_t>("haveE", 0), 0);
  EXPECT_EQ(value<double>("Gradient", 2), 0.0);
}

} // namespace
} // namespace molvane
