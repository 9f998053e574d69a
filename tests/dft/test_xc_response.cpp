// Tests of the exchange-correlation response of a fitted density on water/def2-SVP: the response
// vectors are the derivatives of the fit-vector potentials of the SCF integrator (central
// differences on a fixed grid, open and closed shell, gradient and local functionals, both
// grids), several first-order densities in one call are independent, a zero change gives zero,
// `d2loc` switches the response off, and the results agree on 1, 2 and 3 processes (drawn in
// pieces: the same bits).
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/grid_pieces.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_response.h"
#include "dft/xc_integration/xc_scf.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "tests/dft/xc_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

class XcResponse : public store_test {};

std::size_t nfit() {
  return std::size_t(shared_int(rec::nfit));
}

// Water with an open-shell fitted density (db a distorted copy of da) on a small uniform grid
// with fitted partition weights; the response reads ND1 sets of da1, db1.
std::size_t water_with_spin_density(const functional_record& functional) {
  xc_store_setup(water(), functional);
  set_uniform_grid(110, 50);
  grid_construct_weights_fit();
  const std::size_t n = nfit();
  const std::vector<double> da = shared_doubles(rec::fit_da, n);
  std::vector<double> db(n);
  for (std::size_t k = 0; k < n; ++k) db[k] = 0.8 * da[k] + 0.01 * std::sin(double(k));
  master_write(rec::fit_db, db);
  master_put_int(rec::d2loc, 0);
  return n;
}

void put_first_order(const std::vector<double>& da1, const std::vector<double>& db1, int sets) {
  master_put_int(rec::nd1, sets);
  master_write(rec::fit_da1, da1);
  master_write(rec::fit_db1, db1);
}

// Largest element difference relative to the largest magnitude of `b`.
double relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double diff = 0, size = 0;
  for (std::size_t k = 0; k < b.size(); ++k) {
    diff = std::max(diff, std::fabs(a[k] - b[k]));
    size = std::max(size, std::fabs(b[k]));
  }
  return diff / size;
}

struct response_case {
  const char* name;
  bool closed;
  bool local;
  int fine;
};

// fa1 (fb1) is the central difference of fa (fb) of grid_xc_fit_scf along (da1, db1).
TEST_F(XcResponse, ResponseIsTheDerivativeOfTheFitPotentials) {
  cross_run across("derivative");
  const response_case cases[] = {{"open_pbe_accurate", false, false, 1},
                                 {"closed_pbe_accurate", true, false, 1},
                                 {"open_slater_accurate", false, true, 1},
                                 {"open_pbe_coarse", false, false, 0}};
  for (const response_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = water_with_spin_density(c.local ? slater() : pbe());
    master_put_int(rec::closed, c.closed ? 1 : 0);
    master_put_int(rec::grid_fine, c.fine);
    const std::vector<double> da = shared_doubles(rec::fit_da, n),
                              db = shared_doubles(rec::fit_db, n);
    const std::vector<double> da1 = random_values(n, 21, -0.05, 0.05);
    const std::vector<double> db1 = c.closed ? da1 : random_values(n, 22, -0.05, 0.05);
    put_first_order(da1, db1, 1);
    grid_xc_response_fit();
    const std::vector<double> fa1 = shared_doubles(rec::fit_fa1, n),
                              fb1 = shared_doubles(rec::fit_fb1, n);
    across.check(std::string(c.name) + "_fa1", fa1, 1e-11);
    across.check(std::string(c.name) + "_fb1", fb1, 1e-11);
    if (c.closed && mp_master()) {
      EXPECT_EQ(fa1, fb1);
    }

    const double h = 1e-4; // truncation error ~1e-8 relative, rounding far below
    std::vector<double> fa[2], fb[2];
    for (int side = 0; side < 2; ++side) {
      std::vector<double> ma(da), mb(db);
      for (std::size_t k = 0; k < n; ++k) {
        ma[k] += (side ? -h : h) * da1[k];
        mb[k] += (side ? -h : h) * db1[k];
      }
      master_write(rec::fit_da, ma);
      master_write(rec::fit_db, mb);
      grid_xc_fit_scf();
      fa[side] = shared_doubles(rec::fit_fa, n);
      fb[side] = shared_doubles(rec::fit_fb, n);
    }
    std::vector<double> fda(n), fdb(n);
    for (std::size_t k = 0; k < n; ++k) {
      fda[k] = (fa[0][k] - fa[1][k]) / (2 * h);
      fdb[k] = (fb[0][k] - fb[1][k]) / (2 * h);
    }
    if (!mp_master()) continue;
    std::printf(" %s: fa1 %.2e, fb1 %.2e from the central differences\n", c.name,
                relative_difference(fa1, fda), relative_difference(fb1, fdb));
    EXPECT_LT(relative_difference(fa1, fda), 1e-6);
    EXPECT_LT(relative_difference(fb1, fdb), 1e-6);
    // Not trivially small: the response of a 5 % density change is of the potentials' order.
    EXPECT_GT(*std::max_element(fa1.begin(), fa1.end()), 1e-3);
  }
}

// Two sets in one call: a zero set gives zero, the other set is what it gives alone, and the
// spin blocks respond to each other (a change of beta alone moves fa1).
TEST_F(XcResponse, SetsAreIndependent) {
  const std::size_t n = water_with_spin_density(pbe());
  master_put_int(rec::closed, 0);
  const std::vector<double> zero(n, 0.0), da1 = random_values(n, 31, -0.05, 0.05),
                                          db1 = random_values(n, 32, -0.05, 0.05);
  // Two sets first: the records keep the size of their first write.
  std::vector<double> two_a(zero), two_b(zero);
  two_a.insert(two_a.end(), da1.begin(), da1.end());
  two_b.insert(two_b.end(), db1.begin(), db1.end());
  put_first_order(two_a, two_b, 2);
  grid_xc_response_fit();
  const std::vector<double> pa = shared_doubles(rec::fit_fa1, 2 * n),
                            pb = shared_doubles(rec::fit_fb1, 2 * n);

  put_first_order(da1, db1, 1);
  grid_xc_response_fit();
  const std::vector<double> fa1 = shared_doubles(rec::fit_fa1, n),
                            fb1 = shared_doubles(rec::fit_fb1, n);

  put_first_order(zero, db1, 1);
  grid_xc_response_fit();
  const std::vector<double> beta_only = shared_doubles(rec::fit_fa1, n);
  if (!mp_master()) return;
  for (std::size_t k = 0; k < n; ++k) {
    ASSERT_EQ(pa[k], 0.0) << k;
    ASSERT_EQ(pb[k], 0.0) << k;
    ASSERT_EQ(pa[n + k], fa1[k]) << k;
    ASSERT_EQ(pb[n + k], fb1[k]) << k;
  }
  EXPECT_GT(*std::max_element(beta_only.begin(), beta_only.end()), 1e-4);
}

// Doubles every kept kernel (not the weights) of `kept`: the dealt walk's own, or, drawn, those
// of the host store (the kernels of all points before the weights), once (node 0; the tests run
// on one host).
void double_kept_kernels(xc_response_kernels& kept) {
  for (double& v : kept.blocks) v *= 2;
  if (kept.store != nullptr && mp_master())
    for (std::int64_t e = 0; e < kept.points * (kept.stride - 1); ++e) kept.store[e] *= 2;
  mp_barrier();
}

// The kept kernels give the plain call's response bit for bit, are read while the ground state
// is the one they were taken at (kernels doubled there double the response), and are taken
// again after a Fock build (the count in NevalF) with another ground density; the same for the
// points dealt (kernels kept by each node) and drawn in pieces (kernels in the host store).
TEST_F(XcResponse, KeptKernelsServeOneGroundState) {
  const auto fock_builds = [](std::int32_t count) {
    const std::int32_t counts[2] = {count, 0};
    if (mp_master()) dic_put_array(rec::neval_f, std::span<const std::int32_t>(counts, 2));
  };
  for (const bool drawn : {false, true}) {
    SCOPED_TRACE(drawn ? "drawn" : "dealt");
    grid_pieces_drawn_for_tests(drawn);
    const std::size_t n = water_with_spin_density(pbe());
    for (const bool closed : {false, true}) {
      SCOPED_TRACE(closed ? "closed" : "open");
      master_put_int(rec::closed, closed ? 1 : 0);
      fock_builds(5);
      xc_response_kernels kept;
      for (unsigned seed : {51u, 53u}) {
        const std::vector<double> da1 = random_values(n, seed, -0.05, 0.05);
        put_first_order(da1, closed ? da1 : random_values(n, seed + 1, -0.05, 0.05), 1);
        grid_xc_response_fit();
        const std::vector<double> plain = shared_doubles(rec::fit_fa1, n);
        grid_xc_response_fit_kept(&kept);
        EXPECT_EQ(shared_doubles(rec::fit_fa1, n), plain);
        EXPECT_EQ(kept.fock_builds, 5);
      }
      ASSERT_EQ(kept.blocks.empty(), drawn);
      ASSERT_EQ(kept.store != nullptr, drawn);
      const std::vector<double> response = shared_doubles(rec::fit_fa1, n);
      double_kept_kernels(kept);
      grid_xc_response_fit_kept(&kept);
      const std::vector<double> doubled = shared_doubles(rec::fit_fa1, n);
      if (mp_master())
        for (std::size_t k = 0; k < n; ++k) ASSERT_NEAR(doubled[k], 2 * response[k], 1e-12) << k;

      std::vector<double> da = shared_doubles(rec::fit_da, n);
      for (double& v : da) v *= 1.02;
      master_write(rec::fit_da, da);
      fock_builds(6);
      grid_xc_response_fit();
      const std::vector<double> plain = shared_doubles(rec::fit_fa1, n);
      grid_xc_response_fit_kept(&kept);
      EXPECT_EQ(shared_doubles(rec::fit_fa1, n), plain);
      EXPECT_EQ(kept.fock_builds, 6);
    }
  }
  grid_pieces_drawn_for_tests(true);
}

// The response drawn in pieces (the default), plain and with kernels kept in the host store, has
// the same bits on 1, 2 and 3 processes, also drawn across hosts of one node (the run cut for the
// test; the kernels kept on the first cut serve the next), and when the store is refused (too
// large): then no kernels are kept and each call forms them. It agrees with the points dealt in
// turn to rounding. Kernels kept by a second record overwrite the store: the first record's are
// then taken again, not read.
TEST_F(XcResponse, DrawnResponseHasTheSameBitsOnAnyCount) {
  cross_run across("drawn_response");
  const std::size_t n = water_with_spin_density(pbe());
  const std::int32_t counts[2] = {3, 0};
  if (mp_master()) dic_put_array(rec::neval_f, std::span<const std::int32_t>(counts, 2));
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    const std::string name = closed ? "closed" : "open";
    master_put_int(rec::closed, closed ? 1 : 0);
    const std::vector<double> da1 = random_values(2 * n, 81, -0.05, 0.05);
    put_first_order(da1, closed ? da1 : random_values(2 * n, 82, -0.05, 0.05), 2);
    const auto response = [&] {
      std::vector<double> r = shared_doubles(rec::fit_fa1, 2 * n),
                          fb = shared_doubles(rec::fit_fb1, 2 * n);
      r.insert(r.end(), fb.begin(), fb.end());
      mp_bcast(r.data(), std::int64_t(r.size()));
      return r;
    };
    grid_xc_response_fit();
    const std::vector<double> drawn = response();
    across.check(name, drawn, 0.0);
    xc_response_kernels kept, other;
    for (const int per_host : {0, 1, 0}) {
      mp_host_split_for_tests(per_host);
      grid_xc_response_fit_kept(&kept);
      EXPECT_NE(kept.store, nullptr);
      EXPECT_EQ(response(), drawn);
    }
    // Another ground state (under the same count) taken by `other`: `kept` must not read it.
    std::vector<double> da = shared_doubles(rec::fit_da, n);
    for (double& v : da) v *= 1.03;
    master_write(rec::fit_da, da);
    grid_xc_response_fit();
    const std::vector<double> moved = response();
    grid_xc_response_fit_kept(&other);
    EXPECT_EQ(response(), moved);
    EXPECT_NE(moved, drawn);
    for (double& v : da) v /= 1.03;
    master_write(rec::fit_da, da);
    grid_xc_response_fit_kept(&kept);
    EXPECT_EQ(response(), drawn);

    xc_response_store_limit_for_tests(1000);
    xc_response_kernels refused;
    for (int pass = 0; pass < 2; ++pass) {
      grid_xc_response_fit_kept(&refused);
      EXPECT_EQ(refused.store, nullptr);
      EXPECT_EQ(refused.fock_builds, -1);
      EXPECT_EQ(response(), drawn);
    }
    xc_response_store_limit_for_tests(-1);

    grid_pieces_drawn_for_tests(false);
    grid_xc_response_fit();
    const std::vector<double> dealt = response();
    grid_pieces_drawn_for_tests(true);
    for (std::size_t k = 0; k < drawn.size(); ++k)
      EXPECT_NEAR(drawn[k], dealt[k], 1e-12 * (1 + std::fabs(dealt[k]))) << k;
  }
}

// The run's kept molecule, fitting basis, grid and weights give the plain calls' potentials,
// energies and responses bit for bit on both grids, and the kept copy of the grid is the record's;
// after forget_grid() the walks follow a grid built anew.
TEST_F(XcResponse, KeptInputsServeTheRun) {
  const std::size_t n = water_with_spin_density(pbe());
  put_first_order(random_values(n, 71u, -0.05, 0.05), random_values(n, 72u, -0.05, 0.05), 1);
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  xc_run_inputs kept;
  kept.mol = mol.get();
  kept.fit = fit.get();
  const auto energies = [] {
    return mp_master() ? std::vector<double>{dic_get(rec::e_x), dic_get(rec::e_c)}
                       : std::vector<double>{};
  };
  for (const int grid_points : {110, 86}) {
    SCOPED_TRACE(grid_points);
    if (grid_points != 110) {
      set_uniform_grid(grid_points, 50);
      grid_construct_weights_fit();
      kept.forget_grid();
    }
    for (const int fine : {1, 0}) {
      SCOPED_TRACE(fine ? "accurate grid" : "coarse grid");
      master_put_int(rec::grid_fine, fine);
      grid_xc_fit_scf();
      const std::vector<double> fa = shared_doubles(rec::fit_fa, n), e = energies();
      grid_xc_response_fit();
      const std::vector<double> fa1 = shared_doubles(rec::fit_fa1, n);
      grid_xc_fit_scf(nullptr, &kept);
      EXPECT_EQ(shared_doubles(rec::fit_fa, n), fa);
      EXPECT_EQ(energies(), e);
      grid_xc_response_fit_kept(nullptr, nullptr, &kept);
      EXPECT_EQ(shared_doubles(rec::fit_fa1, n), fa1);
    }
    const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
    const grid_record* copy = kept.grid.get();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->points[0], grid->points[0]);
    EXPECT_EQ(copy->points[1], grid->points[1]);
    EXPECT_EQ(copy->small[1], grid->small[1]);
    EXPECT_TRUE(std::equal(grid->frame, grid->frame + 9 * grid->atoms, copy->frame));
    EXPECT_TRUE(std::equal(grid->shell_angular, grid->shell_angular + 2 * grid->shells,
                           copy->shell_angular));
    for (int a = 0; a < grid->atoms; ++a)
      EXPECT_EQ(copy->angular[a] - copy->shell_angular, grid->angular[a] - grid->shell_angular);
  }
}

// Whole shells dealt by the plan of the first walk of each grid give the potentials, energies
// and responses of the plain calls to rounding; the walk that makes the plan deals as the plain
// one. Plans belong to the dealt walks: the points are dealt here.
TEST_F(XcResponse, ShellPlansKeepTheResults) {
  grid_pieces_drawn_for_tests(false);
  const std::size_t n = water_with_spin_density(pbe());
  put_first_order(random_values(n, 61u, -0.05, 0.05), random_values(n, 62u, -0.05, 0.05), 1);
  const auto energy = [] { return mp_master() ? dic_get(rec::e_x) + dic_get(rec::e_c) : 0.0; };
  // One node has nothing to deal: no plan is made.
  const bool several = mp_nodes() > 1;
  const double tolerance = several ? 1e-13 : 0.0;
  grid_shell_plans plans;
  const auto usable = [&](int g) { // collective
    const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
    return plans.grid[g].usable(*grid, g);
  };
  for (const int fine : {1, 0}) {
    SCOPED_TRACE(fine ? "accurate grid" : "coarse grid");
    master_put_int(rec::grid_fine, fine);
    grid_xc_fit_scf();
    const std::vector<double> fa = shared_doubles(rec::fit_fa, n);
    const double e = energy();
    grid_xc_response_fit();
    const std::vector<double> fa1 = shared_doubles(rec::fit_fa1, n);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "making the plan" : "by the plan");
      EXPECT_EQ(usable(1 - fine), several && pass == 1);
      grid_xc_fit_scf(&plans);
      // The fitted pass draws its pieces as the nodes come free and makes no plan; the response
      // walk below makes it.
      EXPECT_EQ(usable(1 - fine), several && (pass == 1 || !grid_pieces_drawn()));
      EXPECT_LE(relative_difference(shared_doubles(rec::fit_fa, n), fa), tolerance);
      EXPECT_NEAR(energy(), e, tolerance * std::fabs(e));
      grid_xc_response_fit_kept(nullptr, &plans);
      EXPECT_LE(relative_difference(shared_doubles(rec::fit_fa1, n), fa1), tolerance);
    }
    // The response makes the plan when it walks the grid first.
    plans.clear();
    for (int pass = 0; pass < 2; ++pass) {
      grid_xc_response_fit_kept(nullptr, &plans);
      EXPECT_EQ(usable(1 - fine), several);
      EXPECT_LE(relative_difference(shared_doubles(rec::fit_fa1, n), fa1), tolerance);
    }
  }
  grid_pieces_drawn_for_tests(true);
}

// d2loc switches the response off: zeros of the full size, whatever the densities.
TEST_F(XcResponse, LocalSwitchWritesZeros) {
  const std::size_t n = water_with_spin_density(pbe());
  master_put_int(rec::closed, 0);
  master_put_int(rec::d2loc, 1);
  put_first_order(random_values(3 * n, 41, -0.05, 0.05), random_values(3 * n, 42, -0.05, 0.05), 3);
  grid_xc_response_fit();
  const std::vector<double> fa1 = shared_doubles(rec::fit_fa1, 3 * n),
                            fb1 = shared_doubles(rec::fit_fb1, 3 * n);
  if (!mp_master()) return;
  EXPECT_EQ(fa1, std::vector<double>(3 * n, 0.0));
  EXPECT_EQ(fb1, std::vector<double>(3 * n, 0.0));
}

} // namespace
} // namespace molvane
