// Tests of the exchange-correlation integrators of the SCF on water/def2-SVP: the fit vectors
// and Fock matrices are the derivatives of Ex + Ec (central differences on a fixed grid), the
// closed-shell and local cases, the stored Fock part counted once, Slater exchange of a
// spherical atom against a radial quadrature, PBE of psi4's converged density against psi4,
// the refusal of kind 2, and results equal on 1, 2 and 3 processes.
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_record.h"
#include "dft/xc/xc_evaluate.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/grid_pieces.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_scf.h"
#include "runtime/dic.h"
#include "runtime/fixed_sum.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "tests/control/control_test_support.h"
#include "tests/dft/xc_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

class XcIntegration : public store_test {};

// Node 0's Ex + Ec, broadcast (every node takes part in the integrator before).
double energy() {
  double e = mp_master() ? dic_get(rec::e_x) + dic_get(rec::e_c) : 0.0;
  mp_bcast(&e, 1);
  return e;
}

void put_functional(const functional_record& f) {
  if (mp_master()) dic_put(rec::functional, f);
}

// Water with PBE, atomic fitted densities, every shell (110, 50) with fitted partition weights.
void water_on_a_small_grid() {
  xc_store_setup(water(), pbe());
  set_uniform_grid(110, 50);
  grid_construct_weights_fit();
}

std::size_t nfit() {
  return std::size_t(shared_int(rec::nfit));
}

// With the pieces drawn (the default), pass() (a result on every node) has the same bits on 1, 2
// and 3 processes (`key` of `across`) and drawn across hosts of one node (the run cut for the
// test), and agrees with the points dealt in turn.
template <class Pass> void expect_drawn_bits(cross_run& across, const char* key, Pass&& pass) {
  const std::vector<double> drawn = pass();
  across.check(key, drawn, 0.0);
  mp_host_split_for_tests(1);
  EXPECT_EQ(pass(), drawn);
  mp_host_split_for_tests(0);
  grid_pieces_drawn_for_tests(false);
  const std::vector<double> dealt = pass();
  grid_pieces_drawn_for_tests(true);
  for (std::size_t k = 0; k < drawn.size(); ++k)
    EXPECT_NEAR(drawn[k], dealt[k], 1e-12 * (1 + std::fabs(dealt[k]))) << key << " " << k;
}

// Open shell: fa = dE/d(da), fb = dE/d(db) along random directions and single coefficients.
TEST_F(XcIntegration, FitVectorsAreTheDerivativesOfTheEnergy) {
  water_on_a_small_grid();
  cross_run across("fit_route");
  const std::size_t n = nfit();
  std::vector<double> da = shared_doubles(rec::fit_da, n), db = shared_doubles(rec::fit_db, n);
  mp_bcast(da.data(), n);
  for (std::size_t k = 0; k < n; ++k) db[k] = 0.8 * da[k] + 0.01 * std::sin(double(k));
  mp_bcast(db.data(), n);
  master_write(rec::fit_db, db);
  master_put_int(rec::closed, 0);
  grid_xc_fit_scf();
  const std::vector<double> fa = shared_doubles(rec::fit_fa, n),
                            fb = shared_doubles(rec::fit_fb, n);
  const double e0 = energy();
  across.check("energy", {mp_master() ? dic_get(rec::e_x) : 0, mp_master() ? dic_get(rec::e_c) : 0},
               1e-12);
  across.check("fa", fa, 1e-12);
  across.check("fb", fb, 1e-12);

  const double h = 1e-5;
  std::vector<std::vector<double>> directions = {random_values(n, 11, -1, 1)};
  for (std::size_t k : {std::size_t(0), std::size_t(5), n / 2, n - 1}) {
    directions.emplace_back(n, 0.0);
    directions.back()[k] = 1.0;
  }
  for (int spin = 0; spin < 2; ++spin)
    for (const std::vector<double>& u : directions) {
      const std::vector<double>& base = spin == 0 ? da : db;
      double e[2];
      for (int side = 0; side < 2; ++side) {
        std::vector<double> moved(base);
        for (std::size_t k = 0; k < n; ++k) moved[k] += (side ? -h : h) * u[k];
        master_write(spin == 0 ? rec::fit_da : rec::fit_db, moved);
        grid_xc_fit_scf();
        e[side] = energy();
      }
      master_write(spin == 0 ? rec::fit_da : rec::fit_db, base);
      if (!mp_master()) continue;
      const double fd = (e[0] - e[1]) / (2 * h), analytic = dot_product(u, spin == 0 ? fa : fb);
      EXPECT_NEAR(analytic, fd, 1e-7 * std::max(1.0, std::fabs(fd))) << "spin " << spin;
    }
  if (mp_master()) {
    EXPECT_LT(e0, -7.0);
  }
}

// The fit route with pieces drawn by the nodes (the default): energies and fit vectors have the
// same bits on 1, 2 and 3 processes, also drawn across hosts of one node (the run cut for the
// test), and agree with the points dealt in turn.
TEST_F(XcIntegration, DrawnFitRouteHasTheSameBitsOnAnyCount) {
  water_on_a_small_grid();
  cross_run across("drawn_fit_route");
  const std::size_t n = nfit();
  std::vector<double> db = shared_doubles(rec::fit_da, n);
  for (std::size_t k = 0; k < n; ++k) db[k] = 0.7 * db[k] + 0.02 * std::cos(double(k));
  master_write(rec::fit_db, db);
  master_put_int(rec::closed, 0);
  const auto pass = [&] {
    grid_xc_fit_scf();
    std::vector<double> r = shared_doubles(rec::fit_fa, n), fb = shared_doubles(rec::fit_fb, n);
    r.insert(r.end(), fb.begin(), fb.end());
    r.push_back(mp_master() ? dic_get(rec::e_x) : 0.0);
    r.push_back(mp_master() ? dic_get(rec::e_c) : 0.0);
    mp_bcast(r.data(), std::int64_t(r.size()));
    return r;
  };
  expect_drawn_bits(across, "drawn", pass);
}

// The pieces of a shell place the points of its sphere: each point once, with the bits of the
// whole sphere's placement, in the order of the octants of the atom's frame (index order within
// each); a size met before comes from the stored order.
TEST_F(XcIntegration, PiecesPlaceEachPointOfTheSphereOnce) {
  const std::vector<double> xyz = {0.3, -0.2, 0.1, 1.9, 0.4, -0.7, -1.1, 1.3, 0.8};
  std::vector<double> frames(27);
  for (int a = 0; a < 3; ++a)
    grid_orientation(std::span<double, 9>(frames.data() + 9 * a, 9), xyz, a);
  grid_piece_view view(xyz.data(), frames.data());
  const int neighbours[] = {0, 1, 2, -1};
  const double zero[3] = {0.0, 0.0, 0.0};
  for (int n : {26, 302, 5810, 26}) {
    SCOPED_TRACE(n);
    grid_shell s{};
    s.atom = 1, s.radial = 4, s.r = 1.7, s.wr = 0.3, s.size = n, s.first = 77;
    s.neighbours = neighbours, s.neighbour_count = 3, s.owner = 1;
    std::vector<double> p(3 * n), w(n), unit(3 * n), unit_w(n);
    grid_lebedev_shell(n, p, w, xyz.data() + 3, std::span<const double, 9>(frames.data() + 9, 9),
                       s.r, s.wr);
    lebedev_sphere(n, unit, unit_w);
    std::vector<int> seen(n, 0);
    int last = -1; // n octant + index of the last point
    for (int k = 0; k < grid_shell_pieces(n); ++k) {
      const grid_shell& part = view.cut(s, k);
      ASSERT_LE(part.size, grid_piece_points);
      EXPECT_EQ(part.size, grid_shell_piece(n, k).second - grid_shell_piece(n, k).first);
      EXPECT_EQ(part.first, 0);
      EXPECT_EQ(part.node_first, 0);
      EXPECT_EQ(part.node_step, 1);
      EXPECT_EQ(part.neighbours, neighbours);
      EXPECT_EQ(part.r, s.r);
      for (int i = 0; i < part.size; ++i) {
        const int j = view.index()[i];
        ASSERT_TRUE(j >= 0 && j < n);
        ++seen[j];
        EXPECT_EQ(part.weights[i], w[j]);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(part.points[3 * i + c], p[3 * j + c]) << j;
        const int order = n * grid_octant(unit.data() + 3 * j, zero) + j;
        EXPECT_GT(order, last) << j;
        last = order;
      }
    }
    EXPECT_EQ(seen, std::vector<int>(n, 1));
  }
}

// A drawn walk's exact sums end with node 0 alone waiting; when some piece's terms leave the
// first grid's range (2^45 on the pieces of the walk's first shell, beyond 2^40), node 0 takes
// every piece again on the next grid by itself. Node 0's sums have the bits of the pieces taken
// in order on that grid, on 1, 2 and 3 processes and across hosts of one node (where every node
// walks again); a walk that fits after it has the first grid's bits.
TEST_F(XcIntegration, DrawnSumBeyondTheFirstGridIsTakenAgainOnACoarserOne) {
  water_on_a_small_grid();
  cross_run across("drawn_sum_refused");
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const std::span<const double> xyz(mol->xyz, 3 * std::size_t(mol->atoms));
  const std::vector<double> extents(std::size_t(mol->atoms), 6.0);
  constexpr int n = 3;
  const auto terms = [](double huge) {
    return [huge](const grid_shell& part, const int* index, std::int64_t first, double* x) {
      for (int i = 0; i < part.size; ++i) {
        x[0] += 0x1p20 * part.weights[i];
        x[1] += 0x1p20 * part.points[3 * i] * part.weights[i];
      }
      x[2] += (first == 0 ? huge * (1.0 + 0x1p-9 * index[0]) : 0.0) + double(first + index[0]);
    };
  };
  // The pieces in order on the grid of attempt `attempt`, on node 0.
  const auto in_order = [&](double huge, int attempt) {
    const grid_walk_pieces pieces(*grid, 0);
    fixed_sum sums(n, fixed_sum_attempt_exponent(attempt));
    double x[n] = {};
    std::int64_t next = 0;
    bool fits = true;
    grid_walk_visit(
        *grid, 0, pieces, xyz, extents,
        [&](std::int64_t& k) {
          k = next++;
          return k < pieces.count();
        },
        [&](const grid_shell& part, const int* index, std::int64_t first) {
          terms(huge)(part, index, first, x);
          fits = sums.take(x) && fits;
        });
    EXPECT_EQ(fits, attempt > 0 || huge == 0.0);
    sums.values(x);
    return std::vector<double>(x, x + n);
  };
  const auto walk = [&](double huge) {
    std::vector<double> x(n, 0.0);
    grid_walk_drawn_sum(*grid, 0, xyz, extents, x.data(), n, "test", terms(huge));
    if (!mp_master()) EXPECT_EQ(x, std::vector<double>(n, 0.0));
    return x;
  };
  for (const int per_host : {0, 1}) {
    SCOPED_TRACE(per_host);
    mp_host_split_for_tests(per_host);
    const std::vector<double> refused = walk(0x1p45), fitted = walk(0.0);
    if (mp_master()) {
      EXPECT_EQ(refused, in_order(0x1p45, 1));
      EXPECT_NE(refused, in_order(0.0, 1)); // the huge terms were taken
      EXPECT_EQ(fitted, in_order(0.0, 0));
      if (per_host == 0) {
        across.check("refused", refused, 0.0);
        across.check("fitted", fitted, 0.0);
      }
    }
  }
  mp_host_split_for_tests(0);
}

// Rounds of drawn pieces in a row, of varying counts (none, one, fewer than the nodes, many),
// and drawn walks of the two grids among them, the nodes going on from one to the next without
// waiting for each other (the last node held back at the start of every other round, and after
// its first piece in the rest), one round opening with the counter's reset: every piece of every
// round and every point of every walk is drawn exactly once, on the real host and cut into hosts
// of one and two nodes.
TEST_F(XcIntegration, RoundsInARowDrawEachPieceOnce) {
  water_on_a_small_grid();
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const std::span<const double> xyz(mol->xyz, 3 * std::size_t(mol->atoms));
  const std::vector<double> extents(std::size_t(mol->atoms), 6.0);
  const std::vector<std::int64_t> counts = {5, 0, 1, 2, 300, -1, 7, 1000, -2, 3, 64, -1};
  const bool held = mp_node() == mp_nodes() - 1 && mp_nodes() > 1;
  const auto hold = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
  for (const int per_host : {0, 1, 2}) {
    SCOPED_TRACE(per_host);
    mp_host_split_for_tests(per_host);
    std::vector<double> drawn; // every round's pieces (a walk's points), then the counts
    for (std::size_t r = 0; r < counts.size(); ++r) {
      const std::size_t at = drawn.size();
      if (counts[r] < 0) {
        const int g = int(-counts[r] - 1);
        drawn.resize(at + std::size_t(grid->points[g]), 0.0);
        if (held) hold();
        grid_walk_drawn(*grid, g, xyz, extents,
                        [&](const grid_shell& part, const int* index, std::int64_t first) {
                          for (int i = 0; i < part.size; ++i) drawn[at + first + index[i]] += 1;
                        });
        continue;
      }
      drawn.resize(at + std::size_t(counts[r]), 0.0);
      grid_piece_round round =
          r == 6 ? grid_piece_round(counts[r], false) : grid_piece_round(counts[r]);
      if (held && r % 2 == 0) hold();
      for (std::int64_t k, n = 0; round.next(k); ++n) {
        ASSERT_TRUE(k >= 0 && k < counts[r]) << r << " " << k;
        drawn[at + std::size_t(k)] += 1;
        if (held && r % 2 == 1 && n == 0) hold();
      }
    }
    mp_sum(drawn.data(), std::int64_t(drawn.size()));
    if (mp_master()) EXPECT_EQ(drawn, std::vector<double>(drawn.size(), 1.0));
  }
  mp_host_split_for_tests(0);
}

// Closed shell: the alpha density stands for both spins, fb = fa and dE/d(da) = 2 fa.
TEST_F(XcIntegration, ClosedShellFitRoute) {
  water_on_a_small_grid();
  const std::size_t n = nfit();
  std::vector<double> da = shared_doubles(rec::fit_da, n);
  master_write(rec::fit_db, std::vector<double>(n, 0.0)); // never used when closed
  grid_xc_fit_scf();
  const std::vector<double> fa = shared_doubles(rec::fit_fa, n),
                            fb = shared_doubles(rec::fit_fb, n);
  if (mp_master()) {
    EXPECT_EQ(fa, fb);
  }
  const std::vector<double> u = random_values(n, 12, -1, 1);
  const double h = 1e-5;
  double e[2];
  for (int side = 0; side < 2; ++side) {
    std::vector<double> moved(da);
    for (std::size_t k = 0; k < n; ++k) moved[k] += (side ? -h : h) * u[k];
    master_write(rec::fit_da, moved);
    grid_xc_fit_scf();
    e[side] = energy();
  }
  if (mp_master()) {
    const double fd = (e[0] - e[1]) / (2 * h);
    EXPECT_NEAR(2 * dot_product(u, fa), fd, 1e-7 * std::fabs(fd));
  }
}

// A local functional evaluates values only; the same functional run through the gradient
// machinery (kind 1) gives the same numbers.
TEST_F(XcIntegration, LocalFunctionalUsesValuesOnly) {
  water_on_a_small_grid();
  const std::size_t n = nfit();
  functional_record f = slater();
  f.correlation_code = 8; // VWN5
  double e[2];
  std::vector<double> fa[2];
  for (int kind : {0, 1}) {
    f.kind = kind;
    put_functional(f);
    grid_xc_fit_scf();
    e[kind] = energy();
    fa[kind] = shared_doubles(rec::fit_fa, n);
  }
  if (!mp_master()) return;
  EXPECT_NEAR(e[0], e[1], 1e-12);
  for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(fa[0][k], fa[1][k], 1e-12) << k;
}

// The matrix route on psi4's density: the added matrices are dE/dDa and dE/dDb; the stored Fock
// matrices are counted once whatever the number of nodes.
TEST_F(XcIntegration, FockMatricesAreTheDerivativesOfTheEnergy) {
  xc_store_setup(water(), pbe());
  set_uniform_grid(110, 50);
  grid_construct_weights();
  cross_run across("matrix_route");
  const psi4_density ref = read_psi4_density();
  const int n = ref.n;
  const std::size_t p = ref.da.size();
  std::vector<double> db(ref.da);
  for (std::size_t k = 0; k < p; ++k) db[k] *= 0.9;
  const std::vector<double> stored_a = random_values(p, 21, -1, 1),
                            stored_b = random_values(p, 22, -1, 1);
  master_put_int(rec::closed, 0);
  const auto run = [&](const std::vector<double>& a, const std::vector<double>& b) {
    master_write(rec::da, a);
    master_write(rec::db, b);
    master_write(rec::fa, stored_a);
    master_write(rec::fb, stored_b);
    grid_xc_fock();
    return energy();
  };
  const double e0 = run(ref.da, db);
  std::vector<double> va = shared_doubles(rec::fa, p), vb = shared_doubles(rec::fb, p);
  for (std::size_t k = 0; k < p; ++k) va[k] -= stored_a[k], vb[k] -= stored_b[k];
  across.check("va", va, 1e-12);
  across.check("vb", vb, 1e-12);
  across.check("energy", e0, 1e-12);

  // Without a stored part the same matrices come out.
  master_write(rec::fa, std::vector<double>(p, 0.0));
  master_write(rec::fb, std::vector<double>(p, 0.0));
  grid_xc_fock();
  const std::vector<double> za = shared_doubles(rec::fa, p);
  if (mp_master()) {
    for (std::size_t k = 0; k < p; ++k) EXPECT_NEAR(za[k], va[k], 1e-13) << k;
  }

  const double h = 1e-5;
  for (int spin = 0; spin < 2; ++spin) {
    const std::vector<double> u = random_values(p, 30 + spin, -1, 1);
    double e[2];
    for (int side = 0; side < 2; ++side) {
      std::vector<double> a(ref.da), b(db);
      std::vector<double>& moved = spin == 0 ? a : b;
      for (std::size_t k = 0; k < p; ++k) moved[k] += (side ? -h : h) * u[k];
      e[side] = run(a, b);
    }
    if (!mp_master()) continue;
    const double fd = (e[0] - e[1]) / (2 * h);
    EXPECT_NEAR(packed_trace(u, spin == 0 ? va : vb, n), fd, 1e-7 * std::fabs(fd))
        << "spin " << spin;
  }
}

// The matrix route with pieces drawn by the nodes (the default): Fock matrices (the stored part
// added once) and energies have the same bits on 1, 2 and 3 processes, also drawn across hosts
// of one node, and agree with the points dealt in turn; open and closed shell, both grids.
TEST_F(XcIntegration, DrawnFockRouteHasTheSameBitsOnAnyCount) {
  xc_store_setup(water(), pbe());
  set_uniform_grid(110, 50);
  grid_construct_weights();
  cross_run across("drawn_matrix_route");
  const psi4_density ref = read_psi4_density();
  const std::size_t p = ref.da.size();
  std::vector<double> db(ref.da);
  for (std::size_t k = 0; k < p; ++k) db[k] *= 0.9 + 0.05 * std::sin(double(k));
  const std::vector<double> stored_a = random_values(p, 51, -1, 1),
                            stored_b = random_values(p, 52, -1, 1);
  master_write(rec::da, ref.da);
  master_write(rec::db, db);
  struct fock_case {
    const char* name;
    int closed, fine;
  };
  for (const fock_case& f : {fock_case{"open_accurate", 0, 1}, fock_case{"closed_accurate", 1, 1},
                             fock_case{"open_coarse", 0, 0}}) {
    SCOPED_TRACE(f.name);
    master_put_int(rec::closed, f.closed);
    master_put_int(rec::grid_fine, f.fine);
    const auto pass = [&] {
      master_write(rec::fa, stored_a);
      master_write(rec::fb, stored_b);
      grid_xc_fock();
      std::vector<double> r = shared_doubles(rec::fa, p), fb = shared_doubles(rec::fb, p);
      r.insert(r.end(), fb.begin(), fb.end());
      r.push_back(mp_master() ? dic_get(rec::e_x) : 0.0);
      r.push_back(mp_master() ? dic_get(rec::e_c) : 0.0);
      mp_bcast(r.data(), std::int64_t(r.size()));
      return r;
    };
    expect_drawn_bits(across, f.name, pass);
  }
}

// A Kohn-Sham run's kept molecule, bases, grid and weights (xc_run_inputs) give the plain matrix
// route's matrices and energies bit for bit on both grids.
TEST_F(XcIntegration, KeptInputsGiveThePlainFockMatrices) {
  xc_store_setup(water(), pbe());
  set_uniform_grid(110, 50);
  grid_construct_weights();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  xc_run_inputs kept;
  kept.mol = mol.get();
  kept.fit = fit.get();
  kept.basis = basis.get();
  const psi4_density ref = read_psi4_density();
  const std::size_t p = ref.da.size();
  std::vector<double> db(ref.da);
  for (double& x : db) x *= 0.9;
  master_put_int(rec::closed, 0);
  master_write(rec::da, ref.da);
  master_write(rec::db, db);
  for (const int fine : {1, 0}) {
    SCOPED_TRACE(fine ? "accurate grid" : "coarse grid");
    master_put_int(rec::grid_fine, fine);
    std::vector<double> plain;
    for (const bool with_kept : {false, true}) {
      master_write(rec::fa, std::vector<double>(p, 0.0));
      master_write(rec::fb, std::vector<double>(p, 0.0));
      grid_xc_fock(with_kept ? &kept : nullptr);
      std::vector<double> got = shared_doubles(rec::fa, p);
      const std::vector<double> fb = shared_doubles(rec::fb, p);
      got.insert(got.end(), fb.begin(), fb.end());
      got.push_back(energy());
      if (!with_kept)
        plain = got;
      else
        EXPECT_EQ(got, plain);
    }
  }
}

// Closed shell: Db and Fb are neither read nor written, and dE/dDa = 2 Fa.
TEST_F(XcIntegration, ClosedShellFockLeavesTheBetaRecordsAlone) {
  xc_store_setup(water(), pbe());
  set_uniform_grid(110, 50);
  grid_construct_weights();
  const psi4_density ref = read_psi4_density();
  const std::size_t p = ref.da.size();
  constexpr double untouched = 7.25;
  master_write(rec::fb, std::vector<double>(p, untouched)); // and no record Db
  const auto run = [&](const std::vector<double>& a) {
    master_write(rec::da, a);
    master_write(rec::fa, std::vector<double>(p, 0.0));
    grid_xc_fock();
    return energy();
  };
  run(ref.da);
  const std::vector<double> va = shared_doubles(rec::fa, p), fb = shared_doubles(rec::fb, p);
  if (mp_master()) {
    EXPECT_EQ(dic_exists(rec::db), 0);
    for (double v : fb) ASSERT_EQ(v, untouched);
  }
  const std::vector<double> u = random_values(p, 40, -1, 1);
  const double h = 1e-5;
  double e[2];
  for (int side = 0; side < 2; ++side) {
    std::vector<double> a(ref.da);
    for (std::size_t k = 0; k < p; ++k) a[k] += (side ? -h : h) * u[k];
    e[side] = run(a);
  }
  if (mp_master()) {
    const double fd = (e[0] - e[1]) / (2 * h);
    EXPECT_NEAR(2 * packed_trace(u, va, ref.n), fd, 1e-7 * std::fabs(fd));
  }
}

// Slater exchange of neon's fitted spherical density on a grid of 200 radial shells against a
// one-dimensional quadrature of the same density (trapezoid rule in ln r, 20000 points).
TEST_F(XcIntegration, SlaterExchangeOfASphericalAtomAgainstARadialQuadrature) {
  const xyz_molecule neon{{10}, {0.0, 0.0, 0.0}};
  xc_store_setup(neon, slater(), "$grid nradial(10)=200 $end\n");
  set_uniform_grid(26, 6);
  grid_construct_weights_fit();
  grid_xc_fit_scf();
  const double grid_ex = energy();
  if (!mp_master()) return;
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<basis_record> fit(basis_load(false, rec::basis2.name, *mol));
  basis_shell_extents(*fit, 1e-300);
  const std::vector<double> da = read_doubles(rec::fit_da.name, fit->nbasis);
  std::vector<double> values(fit->nbasis);
  std::vector<int> functions(fit->nbasis), starts(2);
  const int list[2] = {0, -1};
  const functional_record f = slater();
  const double t0 = -12.0, t1 = 4.5;
  const int steps = 20000;
  const double dt = (t1 - t0) / steps;
  double sum = 0;
  for (int i = 0; i <= steps; ++i) {
    const double r = std::exp(t0 + i * dt);
    const double point[3] = {0.3 * r, -0.4 * r, std::sqrt(0.75) * r};
    const int m = grid_basis_values(*fit, point, list, values, functions, starts);
    double rho[4] = {};
    for (int k = 0; k < m; ++k) rho[0] += da[functions[k]] * values[k];
    double ex, ec;
    xc_evaluate(f, rho, rho, ex, ec, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, 0, 1e-7);
    sum += (i == 0 || i == steps ? 0.5 : 1.0) * 4 * std::numbers::pi * r * r * r * (ex + ec);
  }
  const double radial = sum * dt;
  EXPECT_NEAR(grid_ex, radial, 1e-8 * std::fabs(radial));
  EXPECT_LT(radial, -10.0);
}

// PBE Ex + Ec of psi4's converged water density on the adaptive grid of accuracy 1e-10 against
// psi4's value on its (99, 590) grid. Measured: -3.0e-6 Eh with the default radial shells (40 for
// O, 30 for H), +2.7e-7 Eh with 120 and 100: the difference is the default radial quadrature.
TEST_F(XcIntegration, PbeOfPsi4DensityAgainstPsi4) {
  xc_store_setup(water(), pbe(), "$grid accuracy=1e-10 $end\n");
  capture_stdout([] { grid_construct_adaptive(); });
  grid_construct_weights();
  const psi4_density ref = read_psi4_density();
  master_write(rec::da, ref.da);
  master_write(rec::fa, std::vector<double>(ref.da.size(), 0.0));
  grid_xc_fock();
  const double exc = energy();
  if (!mp_master()) return;
  std::printf(" PBE Ex + Ec of psi4's density: %.10f, psi4 %.10f, difference %.2e\n", exc, ref.exc,
              exc - ref.exc);
  EXPECT_NEAR(exc, ref.exc, 5e-6);
}

// grid_fine = 0: both routes walk the coarse sizes with the weights of grid_W1 and the basis
// extents of cutoff[1]. The same numbers come out of the accurate pass over a grid whose
// accurate sizes are those coarse sizes (so its grid_W equals the first grid's grid_W1) and
// whose cutoff[0] is set to cutoff[1] after the weights are built.
TEST_F(XcIntegration, CoarsePassWalksTheCoarseGrid) {
  xc_store_setup(water(), pbe());
  const psi4_density ref = read_psi4_density();
  const std::size_t n = nfit(), p = ref.da.size();
  master_write(rec::da, ref.da);
  double cutoffs[2] = {};
  if (mp_master()) std::copy_n(load_grid()->cutoff, 2, cutoffs);
  for (bool fitted : {true, false}) {
    SCOPED_TRACE(fitted ? "fit route" : "matrix route");
    const auto set_cutoff = [](double cutoff) {
      if (!mp_master()) return;
      const pool_ptr<grid_record> grid = load_grid();
      grid->cutoff[0] = cutoff;
      grid_write(rec::grid_record.name, *grid);
    };
    const auto pass = [&](int accurate, int coarse, int fine, bool coarse_cutoff) {
      set_uniform_grid(accurate, coarse);
      set_cutoff(cutoffs[0]);
      if (fitted)
        grid_construct_weights_fit();
      else
        grid_construct_weights();
      if (coarse_cutoff) set_cutoff(cutoffs[1]);
      master_put_int(rec::grid_fine, fine);
      master_write(rec::fa, std::vector<double>(p, 0.0));
      if (fitted)
        grid_xc_fit_scf();
      else
        grid_xc_fock();
      std::vector<double> result =
          fitted ? shared_doubles(rec::fit_fa, n) : shared_doubles(rec::fa, p);
      result.push_back(energy());
      return result;
    };
    const std::vector<double> coarse = pass(302, 50, 0, false);
    const std::vector<double> accurate = pass(50, 50, 1, true);
    const std::vector<double> accurate_fine_cutoff = pass(50, 50, 1, false);
    if (!mp_master()) continue;
    ASSERT_EQ(coarse.size(), accurate.size());
    for (std::size_t k = 0; k < coarse.size(); ++k)
      ASSERT_NEAR(coarse[k], accurate[k], 1e-12 * std::max(1.0, std::fabs(accurate[k]))) << k;
    // The extents do matter: at cutoff[0] the potential moves.
    EXPECT_NE(coarse, accurate_fine_cutoff);
  }
}

TEST_F(XcIntegration, KindTwoIsRefused) {
  water_on_a_small_grid();
  functional_record vt2;
  vt2.exchange_code = 16;
  vt2.kind = 2;
  vt2.fitted = 1;
  vt2.n[4] = 2;
  put_functional(vt2);
  EXPECT_FATAL(grid_xc_fit_scf(), "\"VT2\" (kind 2)");
  EXPECT_FATAL(grid_xc_fock(), "\"VT2\" (kind 2)");
}

} // namespace
} // namespace molvane
