// Tests of the adaptive grid and its point weights: water's default grid (100 shells, the print,
// Grid and Ngrid), grid_fine = 0, the loose, single-atom and never-closing ladders, weight
// records of exactly the walked length from the fitted densities or the atomic solutions, the
// quadrature of normalised Gaussians in water and benzene, the integrated density and fitted
// density, and the same grid on 1, 2 and 3 processes.
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/partition_weights.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "tests/control/control_test_support.h"
#include "tests/dft/xc_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

class GridConstruct : public store_test {};

bool on_ladder(int n) {
  return std::find(grid_ladder.begin(), grid_ladder.end(), n) != grid_ladder.end();
}

std::string construct() {
  std::string out;
  if (mp_master())
    out = capture_stdout([] { grid_construct_adaptive(); });
  else
    grid_construct_adaptive();
  return out;
}

// Node 0: every shell's sizes, in shell order (accurate, coarse).
std::vector<double> sizes_of(const grid_record& grid) {
  return std::vector<double>(grid.shell_angular, grid.shell_angular + 2 * grid.shells);
}

void set_accuracy(double accurate, double coarse) {
  if (!mp_master()) return;
  const pool_ptr<grid_record> grid = load_grid();
  grid->accuracy[0] = accurate;
  grid->accuracy[1] = coarse;
  grid_write(rec::grid_record.name, *grid);
}

// The weights of grid g as a walk on node 0 alone computes them from the same routines.
std::vector<double> serial_weights(const grid_record& grid, int g, bool fitted) {
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<basis_record> basis(
      basis_load(false, fitted ? rec::basis2.name : rec::basis.name, *mol));
  basis_shell_extents(*basis, grid.cutoff[0]);
  std::vector<double> atomic(fitted ? basis->nbasis : 0), values(basis->nbasis), out;
  if (fitted) dic_get_array(rec::atomic_d, std::span<double>(atomic));
  std::vector<int> functions(basis->nbasis), starts(mol->atoms + 1);
  const std::span<const double> xyz(mol->xyz, 3 * std::size_t(mol->atoms));
  const std::span<const double> extents(basis->atom_extent, std::size_t(mol->atoms));
  for (grid_walker walk(grid, g, xyz, extents, 0, 1); walk.next();) {
    const grid_shell& s = walk.shell();
    for (int i = 0; i < s.size; ++i) {
      grid_basis_values(*basis, s.points + 3 * i, s.neighbours, values, functions, starts);
      double w = s.weights[i];
      if (fitted)
        grid_partition_weight_fit(w, atomic.data(), values.data(), 1, starts.data(),
                                  functions.data(), s.neighbour_count, s.owner, nullptr, nullptr);
      else
        grid_partition_weight(w, *basis, values.data(), 1, s.neighbours, starts.data(),
                              functions.data(), s.neighbour_count, s.owner);
      out.push_back(w);
    }
  }
  return out;
}

TEST_F(GridConstruct, WaterWithTheDefaults) {
  xc_store_setup(water(), pbe());
  cross_run across("water_default");
  const std::string out = construct();
  if (mp_master()) {
    const pool_ptr<grid_record> grid = load_grid();
    ASSERT_EQ(grid->shells, 100);
    EXPECT_EQ(std::vector<int>(grid->nradial, grid->nradial + 3), (std::vector<int>{40, 30, 30}));
    char line[64];
    std::snprintf(line, sizeof line, " Grid: %8d points\n", grid->points[0]);
    EXPECT_EQ(out, line);
    std::int32_t ngrid[2];
    dic_get_array(rec::ngrid, std::span<std::int32_t>(ngrid, 2));
    EXPECT_EQ(ngrid[0], grid->points[0]);
    EXPECT_EQ(ngrid[1], grid->points[1]);
    long long totals[2] = {0, 0};
    for (int a = 0, s = 0; a < 3; ++a) {
      long long atom[2] = {0, 0};
      for (int j = 0; j < grid->nradial[a]; ++j, ++s)
        for (int h = 0; h < 2; ++h) {
          const int n = grid->shell_angular[2 * s + h];
          EXPECT_TRUE(on_ladder(n)) << n;
          atom[h] += n;
        }
      // The coarse grid never needs more than the accurate one.
      for (int j = 0; j < grid->nradial[a]; ++j)
        EXPECT_LE(grid->angular[a][2 * j + 1], grid->angular[a][2 * j]);
      for (int h = 0; h < 2; ++h) {
        EXPECT_EQ(grid->atom_points[2 * a + h], atom[h]);
        totals[h] += atom[h];
      }
      // The frames the orientation gives.
      const pool_ptr<molecule> mol = load_molecule();
      std::array<double, 9> frame;
      grid_orientation(frame, std::span<const double>(mol->xyz, 9), a);
      for (int k = 0; k < 9; ++k) EXPECT_EQ(grid->frame[9 * a + k], frame[k]);
    }
    EXPECT_EQ(grid->points[0], totals[0]);
    EXPECT_EQ(grid->points[1], totals[1]);
    EXPECT_LT(grid->points[1], grid->points[0]);
    across.check("sizes", sizes_of(*grid), 0.0);
  }

  // The weights: exactly the walked number of entries, each the sphere weight times the
  // partition weight of the fitted atomic densities.
  std::int64_t room[2] = {0, 0};
  if (mp_master()) {
    for (int g = 0; g < 2; ++g) {
      const auto& key = g == 0 ? rec::grid_w : rec::grid_w1;
      room[g] = dic_size(key.name) / 8;
      dic_write_at(key, 0, std::span<const double>(std::vector<double>(room[g], 7.25)));
    }
  }
  grid_construct_weights_fit();
  if (!mp_master()) return;
  const pool_ptr<grid_record> grid = load_grid();
  for (int g = 0; g < 2; ++g) {
    SCOPED_TRACE("grid " + std::to_string(g));
    std::vector<double> w(room[g]);
    dic_get_array(g == 0 ? rec::grid_w : rec::grid_w1, std::span<double>(w));
    const std::vector<double> expected = serial_weights(*grid, g, true);
    ASSERT_EQ(std::int64_t(expected.size()), grid->points[g]);
    ASSERT_GT(room[g], grid->points[g]);
    for (std::int64_t p = 0; p < room[g]; ++p)
      ASSERT_EQ(w[p], p < grid->points[g] ? expected[p] : 7.25) << p;
    double sum = 0;
    for (std::int64_t p = 0; p < grid->points[g]; ++p) sum += w[p] * std::sin(double(p));
    across.check(g == 0 ? "weights0" : "weights1", sum, 1e-14);
  }
}

// A Kohn-Sham run's kept molecule and fitting basis (xc_run_inputs) give the plain calls' grid
// and both kinds of weights bit for bit; the kept basis is not changed beyond its extents. The
// weights constructions leave both grids' weights, node 0's stored ones, on every node, taken
// from the host area on one host and broadcast without it.
TEST_F(GridConstruct, KeptInputsGiveThePlainGridAndWeights) {
  xc_store_setup(water(), pbe());
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  xc_run_inputs kept;
  kept.mol = mol.get();
  kept.fit = fit.get();
  // Node 0: the grid's sizes and both weight records as they stand.
  const auto state = [] {
    std::vector<double> out;
    if (!mp_master()) return out;
    out = sizes_of(*load_grid());
    for (const auto& key : {rec::grid_w, rec::grid_w1}) {
      std::vector<double> w(dic_size(key.name) / 8);
      dic_get_array(key, std::span<double>(w));
      out.insert(out.end(), w.begin(), w.end());
    }
    return out;
  };
  if (mp_master())
    dic_copy("grid_saved", rec::grid_record.name, 0, 0, dic_size(rec::grid_record.name));
  const std::int64_t nfit = fit->nbasis;
  for (const bool fitted : {true, false}) {
    SCOPED_TRACE(fitted ? "fitted densities" : "atomic solutions");
    std::vector<double> plain;
    for (const int pass : {0, 1, 2}) { // plain, kept, kept without the host area
      const bool with_kept = pass > 0;
      SCOPED_TRACE(pass);
      mp_host_area_off_for_tests(pass == 2);
      kept.forget_grid();
      // Every pass starts from the set-up's grid and cleared weights.
      if (mp_master()) {
        dic_copy(rec::grid_record.name, "grid_saved", 0, 0, dic_size(rec::grid_record.name));
        for (const auto& key : {rec::grid_w, rec::grid_w1})
          dic_write_at(key, 0,
                       std::span<const double>(std::vector<double>(dic_size(key.name) / 8)));
      }
      grid_construct_adaptive(with_kept ? &kept : nullptr);
      if (fitted)
        grid_construct_weights_fit(with_kept ? &kept : nullptr);
      else
        grid_construct_weights(with_kept ? &kept : nullptr);
      mp_host_area_off_for_tests(false);
      if (!with_kept) {
        plain = state();
        continue;
      }
      EXPECT_EQ(state(), plain);
      for (const auto& [g, key] : {std::pair{0, rec::grid_w}, std::pair{1, rec::grid_w1}}) {
        int count = mp_master() ? static_cast<int>(dic_size(key.name) / 8) : 0;
        mp_bcast(&count, 1);
        std::vector<double> stored(static_cast<std::size_t>(count));
        if (mp_master()) dic_get_array(key, std::span<double>(stored));
        mp_bcast(stored.data(), count);
        const std::vector<double>& w = kept.weights[g];
        ASSERT_GT(w.size(), 1000u) << "grid " << g; // the grid's points, not an empty list
        ASSERT_LE(w.size(), stored.size()) << "grid " << g;
        EXPECT_TRUE(std::equal(w.begin(), w.end(), stored.begin())) << "grid " << g;
      }
    }
  }
  EXPECT_EQ(fit->nbasis, nfit);
}

// With fitxc = 0 the SCF asks for the weights from the atomic solutions: grid_construct_weights
// gives them, and they differ from the fitted ones.
TEST_F(GridConstruct, WeightsFromTheAtomicSolutions) {
  xc_store_setup(water(), pbe());
  construct();
  grid_construct_weights();
  if (!mp_master()) return;
  const pool_ptr<grid_record> grid = load_grid();
  for (int g = 0; g < 2; ++g) {
    std::vector<double> w(grid->points[g]);
    dic_get_array(g == 0 ? rec::grid_w : rec::grid_w1, std::span<double>(w));
    EXPECT_EQ(w, serial_weights(*grid, g, false)) << "grid " << g;
    EXPECT_NE(w, serial_weights(*grid, g, true)) << "grid " << g;
  }
}

TEST_F(GridConstruct, CoarsePassGivesEqualGrids) {
  xc_store_setup(water(), pbe());
  if (mp_master()) dic_put(rec::grid_fine, 0);
  construct();
  if (!mp_master()) return;
  const pool_ptr<grid_record> grid = load_grid();
  for (int s = 0; s < grid->shells; ++s)
    EXPECT_EQ(grid->shell_angular[2 * s], grid->shell_angular[2 * s + 1]) << s;
  EXPECT_EQ(grid->points[0], grid->points[1]);
}

TEST_F(GridConstruct, LooseAccuracyClosesEveryShellAtTheFirstLevel) {
  xc_store_setup(water(), pbe());
  set_accuracy(1e3, 1e3);
  construct();
  if (!mp_master()) return;
  const pool_ptr<grid_record> grid = load_grid();
  for (int s = 0; s < 2 * grid->shells; ++s) EXPECT_EQ(grid->shell_angular[s], 26);
  EXPECT_EQ(grid->points[0], 26 * 100);
  EXPECT_EQ(grid->points[1], 26 * 100);
}

// One helium atom: its own neighbour, the unit frame; its spherical density gives the same
// energy at every level, so every shell stops after the second level at 26 points.
TEST_F(GridConstruct, SingleAtom) {
  xc_store_setup({{2}, {0.4, -0.2, 0.1}}, pbe());
  construct();
  if (!mp_master()) return;
  const pool_ptr<grid_record> grid = load_grid();
  ASSERT_EQ(grid->shells, 30);
  const double unit[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(grid->frame[k], unit[k]);
  for (int s = 0; s < 2 * grid->shells; ++s) EXPECT_EQ(grid->shell_angular[s], 26);
  EXPECT_EQ(grid->points[0], 26 * 30);
}

// A change that always exceeds the accuracy keeps the shells open through level 21: 5810 points
// on both grids.
TEST_F(GridConstruct, ShellsOpenAfterTheLastLevelKeep5810) {
  xc_store_setup({{2}, {0.0, 0.0, 0.0}}, pbe(), "$grid nradial(2)=3 $end\n");
  set_accuracy(-1.0, -1.0);
  construct();
  if (!mp_master()) return;
  const pool_ptr<grid_record> grid = load_grid();
  ASSERT_EQ(grid->shells, 3);
  for (int s = 0; s < 6; ++s) EXPECT_EQ(grid->shell_angular[s], 5810);
  EXPECT_EQ(grid->points[0], 3 * 5810);
  EXPECT_EQ(grid->points[1], 3 * 5810);
}

// use43 replaces the run's functional by Slater exchange alone: PBE with use43 = 1 gives the grid
// of Slater exchange with use43 = 0. With use43 = 0 PBE's own energy (from the values and first
// derivatives of the fit functions) drives the sizes, and the grid differs.
TEST_F(GridConstruct, Use43ReplacesTheFunctionalBySlaterExchange) {
  const auto grid_with = [](const functional_record& f, int use43) {
    if (mp_master()) {
      dic_put(rec::functional, f);
      const pool_ptr<grid_record> grid = load_grid();
      grid->use43 = use43;
      grid_write(rec::grid_record.name, *grid);
    }
    construct();
    std::vector<double> sizes;
    if (mp_master()) sizes = sizes_of(*load_grid());
    return sizes;
  };
  xc_store_setup(water(), pbe());
  cross_run across("use43");
  const std::vector<double> pbe_use43 = grid_with(pbe(), 1);
  const std::vector<double> slater_own = grid_with(slater(), 0);
  const std::vector<double> pbe_own = grid_with(pbe(), 0);
  across.check("pbe_own", pbe_own, 0.0);
  if (!mp_master()) return;
  EXPECT_EQ(pbe_use43, slater_own);
  EXPECT_NE(pbe_own, slater_own);
}

// A grid the construction has not built (the set-up's zero frames), or one with more points
// than its record counts, stops the walkers with a message.
TEST_F(GridConstruct, UnbuiltOrMiscountedGridsStop) {
  xc_store_setup(water(), pbe());
  EXPECT_FATAL(grid_construct_weights_fit(), "atom 1 of 'Grid' has no frame");
  set_uniform_grid(50, 26);
  if (mp_master()) {
    const pool_ptr<grid_record> grid = load_grid();
    grid->points[1] -= 1;
    grid_write(rec::grid_record.name, *grid);
  }
  EXPECT_FATAL(grid_construct_weights(), "2600 points on grid 1, more than the 2599");
}

// sum_p w_p g(r_p) for a normalised Gaussian exp(-|r - c|^2) / pi^(3/2) on the accurate grid.
double gaussian_integral(const double* centre) {
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<grid_record> grid = load_grid();
  std::vector<double> w(grid->points[0]);
  dic_get_array(rec::grid_w, std::span<double>(w));
  const std::vector<double> extents(mol->atoms, 1e6);
  const std::span<const double> xyz(mol->xyz, 3 * std::size_t(mol->atoms));
  double sum = 0;
  for (grid_walker walk(*grid, 0, xyz, extents, 0, 1); walk.next();) {
    const grid_shell& s = walk.shell();
    for (int i = 0; i < s.size; ++i) {
      const double* r = s.points + 3 * i;
      const double d2 = (r[0] - centre[0]) * (r[0] - centre[0]) +
                        (r[1] - centre[1]) * (r[1] - centre[1]) +
                        (r[2] - centre[2]) * (r[2] - centre[2]);
      sum += w[s.first + i] * std::exp(-d2);
    }
  }
  return sum / std::pow(std::numbers::pi, 1.5);
}

struct quadrature_case {
  const char* name;
  bool benzene;
};

class GridQuadrature : public store_test, public ::testing::WithParamInterface<quadrature_case> {};

TEST_P(GridQuadrature, NormalisedGaussiansIntegrateToOne) {
  const xyz_molecule& m = GetParam().benzene ? benzene() : water();
  xc_store_setup(m, pbe());
  construct();
  grid_construct_weights_fit();
  if (!mp_master()) return;
  const double* a = m.xyz.data();
  const double* b = m.xyz.data() + 3;
  const double on_atom[3] = {a[0], a[1], a[2]};
  const double midpoint[3] = {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
  const double off_axis[3] = {midpoint[0] + 0.7, midpoint[1] - 0.4, midpoint[2] + 0.9};
  for (const double* c : {on_atom, midpoint, off_axis})
    EXPECT_NEAR(gaussian_integral(c), 1.0, 1e-5) << c[0] << " " << c[1] << " " << c[2];
}

INSTANTIATE_TEST_SUITE_P(molecules, GridQuadrature,
                         ::testing::Values(quadrature_case{"water", false},
                                           quadrature_case{"benzene", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The density of psi4's matrix integrates to tr(D S) on the weights from the atomic solutions,
// the fitted density to sum_k d_k q_k (the fit functions' charges) on the fitted weights.
TEST_F(GridConstruct, IntegratedDensities) {
  xc_store_setup(water(), pbe());
  construct();
  const psi4_density ref = read_psi4_density();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  std::vector<double> S(ref.da.size());
  int1e_overlap(*basis, S.data(), 0.0);
  for (bool fitted : {false, true}) {
    if (fitted)
      grid_construct_weights_fit();
    else
      grid_construct_weights();
    if (!mp_master()) continue;
    const pool_ptr<grid_record> grid = load_grid();
    const pool_ptr<basis_record> b(
        basis_load(false, fitted ? rec::basis2.name : rec::basis.name, *mol));
    basis_shell_extents(*b, grid->cutoff[0]);
    std::vector<double> d(fitted ? b->nbasis : 0), w(grid->points[0]), values(b->nbasis);
    if (fitted) dic_get_array(rec::fit_da, std::span<double>(d));
    dic_get_array(rec::grid_w, std::span<double>(w));
    std::vector<int> functions(b->nbasis), starts(mol->atoms + 1);
    const std::span<const double> xyz(mol->xyz, 3 * std::size_t(mol->atoms));
    const std::span<const double> extents(b->atom_extent, std::size_t(mol->atoms));
    double integral = 0;
    for (grid_walker walk(*grid, 0, xyz, extents, 0, 1); walk.next();) {
      const grid_shell& s = walk.shell();
      for (int i = 0; i < s.size; ++i) {
        const int m =
            grid_basis_values(*b, s.points + 3 * i, s.neighbours, values, functions, starts);
        double rho[4];
        if (fitted)
          grid_density_from_fit(0, m, functions.data(), values.data(), 1, d.data(), rho);
        else
          grid_density_from_matrix_local(ref.da.data(), rho[0], values.data(), functions.data(), 1,
                                         m);
        integral += w[s.first + i] * rho[0];
      }
    }
    double expected = 0;
    if (fitted) {
      std::vector<double> q(b->nbasis);
      int1e_fit_charges(*b, q.data());
      for (int k = 0; k < b->nbasis; ++k) expected += d[k] * q[k];
    } else {
      expected = packed_trace(ref.da, S, ref.n);
      EXPECT_NEAR(expected, 5.0, 1e-6); // five alpha electrons
    }
    EXPECT_NEAR(integral, expected, 1e-6 * expected) << (fitted ? "fitted" : "matrix");
  }
}

} // namespace
} // namespace molvane
