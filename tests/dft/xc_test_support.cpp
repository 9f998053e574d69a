/*
 * Prepares the store with what a density-functional test of one molecule needs, and gives tests
 * access to the resulting grid and to a reference density. The set-up passes the molecule as input
 * text through the ordinary reader, adds bases and settings as records, runs the atomic
 * calculations and then has the grid options read. The grid functions work on the record that this
 * leaves in the store, so they come after the set-up. The trace and the density reader use no
 * store at all.
 */
#include "tests/dft/xc_test_support.h"

#include "chem/records.h"
#include "control/grid_options.h"
#include "control/setup.h"
#include "dft/grid/grid_points.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/atom_calculations.h"
#include "scf/atoms_group.h"
#include "tests/control/control_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace molvane::testing {
namespace {

constexpr double bohr_per_angstrom = 1 / 0.52917721067;

std::string molecule_group(const xyz_molecule& mol) {
  std::ostringstream text;
  // Seventeen significant digits let a double survive the trip through text unchanged, so the
  // molecule read back has exactly the given coordinates.
  text.precision(17);
  text << "$molecule units=bohr\n cartesian\n";
  for (std::size_t a = 0; a < mol.z.size(); ++a)
    text << ' ' << mol.z[a] << ' ' << mol.xyz[3 * a] << ' ' << mol.xyz[3 * a + 1] << ' '
         << mol.xyz[3 * a + 2] << '\n';
  text << "$end\n";
  return text.str();
}

} // namespace

const xyz_molecule& water() {
  // A function-local static is built on the first call and lives to the end of the program, so
  // callers may keep the reference.
  static const xyz_molecule w{{8, 1, 1},
                              {0.0, 0.0, 0.2225908403176776, 0.0, 1.4275992706554927,
                               -0.8903652509968357, 0.0, -1.4275992706554927, -0.8903652509968357}};
  return w;
}

const xyz_molecule& benzene() {
  static const xyz_molecule b = [] {
    const double angstrom[12][3] = {{1.38302, -0.22143, 0.00530},   {0.50681, -1.30670, -0.00823},
                                    {-0.87108, -1.09046, -0.01426}, {-1.37294, 0.21086, -0.00432},
                                    {-0.49684, 1.29609, 0.01033},   {0.88119, 1.07989, 0.01425},
                                    {2.45658, -0.38989, 0.00928},   {0.89786, -2.32071, -0.01459},
                                    {-1.55367, -1.93603, -0.02624}, {-2.44644, 0.37922, -0.00819},
                                    {-0.88779, 2.31005, 0.01855},   {1.56386, 1.92550, 0.02431}};
    xyz_molecule m;
    for (int a = 0; a < 12; ++a) {
      // The table lists the ring carbons first, so rows 0 to 5 get atomic number 6 and rows 6 to
      // 11 get 1.
      m.z.push_back(a < 6 ? 6 : 1);
      for (int k = 0; k < 3; ++k) m.xyz.push_back(angstrom[a][k] * bohr_per_angstrom);
    }
    return m;
  }();
  return b;
}

void xc_store_setup(const xyz_molecule& mol, const functional_record& functional,
                    const std::string& grid_group) {
  if (mp_master()) {
    read_molecule_text(molecule_group(mol));
    const std::string path = basis_library_file("def2-svp.in");
    read_basis_and_save(path, "basis", basis_kind::orbital);
    read_basis_and_save(path, "basis2", basis_kind::fit, 0, 0, 1);
    dic_put(rec::four, 0);
    const std::int32_t necp[2] = {0, 0};
    dic_put_array(rec::necp, necp);
    dic_put(rec::fit, 'V');
    dic_put(rec::fitxc, 1);
    dic_put(rec::functional, functional);
    // An empty stream stands for an input without text, so the table is built with no atoms group
    // given.
    std::FILE* empty = std::tmpfile();
    const std::vector<std::int32_t> table = atom_read_atoms_group(empty);
    std::fclose(empty);
    dic_put_array(rec::atoms, table);
    const char print[128] = {};
    dic_put_array(rec::print, std::span<const char>(print, 128));
    dic_put(rec::closed, 1);
  }
  // Outside the node 0 branches on purpose: all processes must take part, after the records are
  // written and before the grid options are read.
  capture_stdout([] { atom_calculations(); });
  if (mp_master()) {
    temp_file input(grid_group);
    const pool_ptr<molecule> m = load_molecule();
    capture_stdout([&] { setup_read_grid_options(*m, input.stream()); });
  }
}

pool_ptr<grid_record> load_grid() {
  return pool_ptr<grid_record>(grid_read(false, rec::grid_record.name));
}

void set_uniform_grid(int accurate, int coarse) {
  if (!mp_master()) return;
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<grid_record> grid = load_grid();
  const std::span<const double> xyz(mol->xyz, 3 * std::size_t(mol->atoms));
  // The totals are accumulated below, so the old counts must be cleared first.
  grid->points[0] = grid->points[1] = 0;
  // s is not reset between atoms, because the shells of all atoms lie one after another in
  // shell_angular. With 30 radial shells and 302 accurate points, an atom counts 9060.
  for (int a = 0, s = 0; a < grid->atoms; ++a) {
    grid_orientation(std::span<double, 9>(grid->frame + 9 * a, 9), xyz, a);
    grid->atom_points[2 * a] = accurate * grid->nradial[a];
    grid->atom_points[2 * a + 1] = coarse * grid->nradial[a];
    grid->points[0] += grid->atom_points[2 * a];
    grid->points[1] += grid->atom_points[2 * a + 1];
    for (int j = 0; j < grid->nradial[a]; ++j, ++s) {
      grid->shell_angular[2 * s] = accurate;
      grid->shell_angular[2 * s + 1] = coarse;
    }
  }
  // Both records carry the totals and are written together to stay in agreement.
  grid_write(rec::grid_record.name, *grid);
  dic_put_array(rec::ngrid, std::span<const std::int32_t>(grid->points, 2));
}

double packed_trace(const std::vector<double>& a, const std::vector<double>& b, int n) {
  double sum = 0;
  // The lower triangle is stored row by row, so an off-diagonal product counts twice. For n = 2
  // the sum is a0 b0 + 2 a1 b1 + a2 b2.
  for (int i = 0, k = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j, ++k) sum += (i == j ? 1.0 : 2.0) * a[k] * b[k];
  return sum;
}

psi4_density read_psi4_density() {
  std::ifstream in(MOLVANE_XC_DATA "/h2o_def2svp_pbe_density.txt");
  psi4_density d;
  std::string line;
  // Keyed header lines may come in any order and unknown keys are skipped; "matrix" ends the
  // header, and the rest is read as plain numbers.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "nbf") words >> d.n;
    if (key == "exc") words >> d.exc;
    if (key == "exc_printed") words >> d.exc_printed;
    if (key == "matrix") break;
  }
  std::string value;
  while (in >> value) d.da.push_back(std::strtod(value.c_str(), nullptr));
  // A packed matrix of order 24 needs 300 values. EXPECT is used because ASSERT cannot stand in a
  // function that returns a value.
  EXPECT_EQ(d.da.size(), std::size_t(d.n) * (d.n + 1) / 2);
  return d;
}

} // namespace molvane::testing
