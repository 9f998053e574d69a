// The model potentials on the grid (water/def2-SVP with psi4's PBE density): the density point
// routines for one function, the parameter gradient of grid_model_matrix_pair against central
// differences of tr(D1 V) in every parameter, restricted calls against unrestricted ones with
// equal spins, the grid scan (no progress line when every shell closes at once, the line of the
// shells still open after the last level, weights that integrate the density to 10 electrons)
// and xc_potential_on_grid's two matrices. On 1, 2 and 3 processes.
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/grid_pieces.h"
#include "dft/xc_integration/xc_model_drivers.h"
#include "dft/xc_integration/xc_model_matrix.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "tests/dft/xc_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

// One function with P = 1: rho = phi^2, grad rho = 2 phi grad phi, t = |grad phi|^2,
// u = phi lap phi, s = (lap phi)^2.
TEST(XcModelPoints, OneFunctionWithUnitDensityMatrix) {
  const double values[10] = {0.7, 0.3, -0.2, 0.5, 1.1, -0.4, 0.25, 9, 9, 9};
  const int functions[1] = {0};
  const double P[1] = {1.0};
  double tau[5], lap[7];
  grid_density_tau_from_matrix(P, tau, values, functions, 10, 1);
  grid_density_lap_from_matrix(P, lap, values, functions, 10, 1);
  const double phi = values[0], g2 = 0.09 + 0.04 + 0.25, l = 1.1 - 0.4 + 0.25;
  for (const double* out : {tau, lap}) {
    EXPECT_NEAR(out[0], phi * phi, 1e-15);
    for (int c = 1; c < 4; ++c) EXPECT_NEAR(out[c], 2 * phi * values[c], 1e-15);
    EXPECT_NEAR(out[4], g2, 1e-15);
  }
  EXPECT_NEAR(lap[5], phi * l, 1e-15);
  EXPECT_NEAR(lap[6], l * l, 1e-15);
}

// Water with psi4's PBE alpha density (closed shell) and a distorted beta density.
class XcModelGrid : public store_test {
protected:
  void SetUp() override {
    store_test::SetUp();
    xc_store_setup(water(), pbe());
    const psi4_density density = read_psi4_density();
    mol_.reset(mol_load(true, "Molecule"));
    basis_.reset(basis_load(true, "Basis", *mol_));
    grid_.reset(grid_read(true, "Grid"));
    n_ = basis_->nbasis;
    N_ = i64{n_} * (n_ + 1) / 2;
    da_ = density.da;
    da_.resize(N_);
    mp_bcast(da_.data(), N_);
    db_ = da_;
    for (i64 k = 0; k < N_; ++k) db_[k] *= 0.9 + 0.05 * std::cos(double(k));
  }
  void TearDown() override {
    grid_.reset();
    basis_.reset();
    mol_.reset();
    store_test::TearDown();
  }
  // An accurate grid scanned with Slater exchange and its weights.
  vec scanned_grid() {
    capture_stdout(
        [&] { grid_scan_xc(*mol_, *basis_, *grid_, da_.data(), da_.data(), slater(), 1, 1); });
    vec w(grid_->points[0]);
    grid_scan_weights(*mol_, *basis_, *grid_, w.data(), 1);
    mp_bcast(w.data(), w.size());
    return w;
  }
  pool_ptr<molecule> mol_;
  pool_ptr<basis_record> basis_;
  pool_ptr<grid_record> grid_;
  int n_ = 0;
  i64 N_ = 0;
  vec da_, db_;
};

// A VGGA#1 model with every coefficient in use.
functional_record vgga1_model() {
  functional_record f;
  f.exchange_code = 16;
  f.kind = 1;
  f.fitted = 1;
  f.n[0] = 2, f.n[1] = 2, f.n[2] = 2, f.n[4] = 1;
  f.fitted_count = 2 * 2 * 2 + 2 + 2;
  for (int i = 0; i < f.fitted_count; ++i) f.p[i] = 0.4 + 0.2 * std::sin(1.7 * i);
  f.p[0] = 0.5, f.p[1] = 2.0;
  return f;
}

// tr(A B) of packed symmetric matrices over the full square.
double trace(const vec& a, const vec& b, int n) {
  return packed_trace(a, b, n);
}

TEST_F(XcModelGrid, PairIsTheParameterDerivativeOfTheMatrixEnergy) {
  cross_run across("pair");
  const vec w = scanned_grid();
  functional_record f = vgga1_model();
  const vec d1a = random_values(N_, 61, -0.02, 0.02), d1b = random_values(N_, 62, -0.02, 0.02);
  vec g(f.fitted_count, 0.0);
  grid_model_matrix_pair(*mol_, *basis_, *grid_, w.data(), da_.data(), db_.data(), d1a.data(),
                         d1b.data(), g.data(), f, 0, 1);
  mp_bcast(g.data(), g.size());
  across.check("pair_g", g, 1e-11);
  const auto energy = [&](const functional_record& model) {
    vec va(N_), vb(N_);
    grid_model_matrix(*mol_, *basis_, *grid_, w.data(), da_.data(), db_.data(), va.data(),
                      vb.data(), model, 0, 1);
    return trace(d1a, va, n_) + trace(d1b, vb, n_);
  };
  double worst = 0, size = 0;
  for (int k = 0; k < f.fitted_count; ++k) {
    const double h = 1e-5;
    functional_record up = f, down = f;
    up.p[k] += h;
    down.p[k] -= h;
    const double diff = (energy(up) - energy(down)) / (2 * h);
    worst = std::max(worst, std::fabs(g[k] - diff));
    size = std::max(size, std::fabs(diff));
  }
  if (mp_master()) {
    std::printf(" pair gradient: %.2e relative from the differences\n", worst / size);
    EXPECT_LT(worst / size, 1e-8);
    EXPECT_GT(size, 1e-3);
  }
}

// Restricted calls equal unrestricted ones with equal spins; the beta outputs stay untouched.
TEST_F(XcModelGrid, RestrictedEqualsUnrestrictedWithEqualSpins) {
  const vec w = scanned_grid();
  const functional_record f = vgga1_model();
  vec va(N_), vb(N_), ra(N_), rb(N_, 7.0);
  grid_model_matrix(*mol_, *basis_, *grid_, w.data(), da_.data(), da_.data(), va.data(), vb.data(),
                    f, 0, 1);
  grid_model_matrix(*mol_, *basis_, *grid_, w.data(), da_.data(), nullptr, ra.data(), rb.data(), f,
                    1, 1);
  const vec d1 = random_values(N_, 63, -0.02, 0.02);
  vec gu(f.fitted_count), gr(f.fitted_count);
  grid_model_matrix_pair(*mol_, *basis_, *grid_, w.data(), da_.data(), da_.data(), d1.data(),
                         d1.data(), gu.data(), f, 0, 1);
  grid_model_matrix_pair(*mol_, *basis_, *grid_, w.data(), da_.data(), nullptr, d1.data(), nullptr,
                         gr.data(), f, 1, 1);
  if (!mp_master()) return;
  EXPECT_LT(max_difference(ra, va), 1e-14 * (1 + *std::max_element(va.begin(), va.end())));
  EXPECT_EQ(va, vb);
  EXPECT_EQ(rb, vec(N_, 7.0));
  for (int k = 0; k < f.fitted_count; ++k)
    EXPECT_NEAR(gr[k], gu[k], 1e-13 * (1 + std::fabs(gu[k])));
}

// Every shell closing at level 0 prints nothing and keeps 26 points; with an accuracy below any
// difference (negative: a shell whose energy happens to repeat exactly stays open too) every
// shell stays open and the last line counts them at 5810 points.
TEST_F(XcModelGrid, ScanLevels) {
  grid_->accuracy[0] = grid_->accuracy[1] = 1e30;
  const std::string quiet = capture_stdout(
      [&] { grid_scan_xc(*mol_, *basis_, *grid_, da_.data(), db_.data(), slater(), 0, 1); });
  if (mp_master()) EXPECT_EQ(quiet, "");
  EXPECT_EQ(grid_->points[0], 26 * grid_->shells);
  EXPECT_EQ(grid_->points[1], 26 * grid_->shells);

  // Two shells per atom, no accuracy: open to the end.
  i64 shells = 0;
  for (int a = 0; a < mol_->atoms; ++a) {
    grid_->nradial[a] = 2;
    shells += 2;
  }
  grid_->shells = static_cast<std::int32_t>(shells);
  grid_->accuracy[0] = grid_->accuracy[1] = -1.0;
  const std::string text = capture_stdout(
      [&] { grid_scan_xc(*mol_, *basis_, *grid_, da_.data(), db_.data(), slater(), 0, 1); });
  EXPECT_EQ(grid_->points[0], 5810 * shells);
  if (!mp_master()) return;
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 22) << text;
  EXPECT_NE(text.find(" ns = 5294: nr =     0, e = "), std::string::npos) << text;
  EXPECT_NE(text.find(" ns = 5810: nr =     6, e =  ?      \n"), std::string::npos) << text;
}

// The scanned accurate grid's weights integrate the density to 10 electrons; refused: kind 2.
TEST_F(XcModelGrid, ScannedWeightsIntegrateTheDensity) {
  cross_run across("scan");
  capture_stdout(
      [&] { grid_scan_xc(*mol_, *basis_, *grid_, da_.data(), da_.data(), pbe(), 1, 1); });
  vec w(grid_->points[0]);
  grid_scan_weights(*mol_, *basis_, *grid_, w.data(), 1);
  mp_bcast(w.data(), w.size());
  across.check("points", vec{double(grid_->points[0]), double(grid_->points[1])}, 0.0);
  // sum w rho over the points, rho from the local density kernel.
  pool_ptr<basis_record>& basis = basis_;
  basis_shell_extents(*basis, grid_->cutoff[0]);
  const vec electrons = {[&] {
    double sum = 0;
    mem_array<double> values(basis->nbasis + 1);
    mem_array<int> functions(basis->nbasis + 1), starts(i64{mol_->atoms} + 1);
    grid_walker walk(*grid_, 0, std::span<const double>(mol_->xyz, 3 * std::size_t(mol_->atoms)),
                     std::span<const double>(basis->atom_extent, std::size_t(mol_->atoms)));
    while (walk.next()) {
      const grid_shell& s = walk.shell();
      for (int i = s.node_first; i < s.size; i += s.node_step) {
        const int m = grid_basis_values(*basis, s.points + 3 * i, s.neighbours,
                                        std::span<double>(values.data(), values.size()),
                                        std::span<int>(functions.data(), functions.size()),
                                        std::span<int>(starts.data(), starts.size()));
        double rho = 0;
        grid_density_from_matrix_local(da_.data(), rho, values.data(), functions.data(), 1, m);
        sum += w[s.first + i] * 2 * rho;
      }
    }
    mp_sum(&sum, 1);
    return sum;
  }()};
  if (mp_master()) {
    std::printf(" scanned grid: %d points, %.8f electrons\n", grid_->points[0], electrons[0]);
    EXPECT_NEAR(electrons[0], 10.0, 1e-5);
  }
  functional_record vt2;
  vt2.exchange_code = 16, vt2.kind = 2, vt2.fitted = 1;
  grid_->use43 = 0;
  EXPECT_FATAL(grid_scan_xc(*mol_, *basis_, *grid_, da_.data(), da_.data(), vt2, 1, 1),
               "grid_scan_xc");
}

// xc_potential_on_grid: the grid and weights stored, the two matrices of df_Va are the model's
// expansion terms (1, 0) and (0, 1) on them; a closed shell leaves df_Vb alone.
TEST_F(XcModelGrid, PotentialOnGridWritesTheTwoExpansionTerms) {
  cross_run across("potential");
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    master_write("Da", da_);
    master_write("Db", db_);
    if (mp_master()) {
      dic_alloc("df_Va", 8 * 2 * N_);
      dic_alloc("df_Vb", 8 * 2 * N_);
      const vec sentinel(2 * N_, 7.0);
      dic_write("df_Vb", 0, sentinel.data(), 8 * 2 * N_);
    }
    const std::string text = capture_stdout([&] {
      xc_potential_on_grid("Molecule", "Basis", "Grid", "grid_W", "Da", "Db", "df_Va", "df_Vb",
                           closed ? 1 : 0);
    });
    const vec va = shared_doubles("df_Va", 2 * N_), vb = shared_doubles("df_Vb", 2 * N_);
    across.check(std::string(closed ? "closed" : "open") + "_va", va, 1e-11);
    pool_ptr<grid_record> stored(grid_read(true, "Grid"));
    const vec w = shared_doubles("grid_W", stored->points[0]);
    functional_record model;
    model.kind = 1, model.fitted = 1, model.exchange_code = 0;
    model.n[0] = 1, model.n[1] = 1, model.n[2] = 2, model.n[4] = 0;
    model.p[0] = 0.5, model.p[1] = 2.0;
    for (int t = 0; t < 2; ++t) {
      model.p[2] = t == 0 ? 1 : 0;
      model.p[3] = t == 0 ? 0 : 1;
      vec a(N_), b(N_);
      grid_model_matrix(*mol_, *basis_, *stored, w.data(), da_.data(), db_.data(), a.data(),
                        b.data(), model, closed ? 1 : 0, 1);
      if (!mp_master()) continue;
      EXPECT_EQ(vec(va.begin() + t * N_, va.begin() + (t + 1) * N_), a) << t;
      if (closed)
        EXPECT_EQ(vb, vec(2 * N_, 7.0));
      else
        EXPECT_EQ(vec(vb.begin() + t * N_, vb.begin() + (t + 1) * N_), b) << t;
    }
    if (mp_master()) {
      char line[64];
      std::snprintf(line, sizeof line, " grid: %8d\n", stored->points[0]);
      EXPECT_NE(text.find(line), std::string::npos) << text;
      EXPECT_NE(text.find(" ns = "), std::string::npos) << text;
      // The two terms differ: L(rho) against L(rho) u3.
      EXPECT_GT(max_difference(vec(va.begin(), va.begin() + N_), vec(va.begin() + N_, va.end())),
                1e-3);
    }
    stored.reset();
    if (mp_master()) {
      dic_free("df_Vb");
      dic_free("df_Va");
    }
  }
}

// Pieces drawn by the nodes (the default) against points dealt in turn: the scan's printed lines,
// grid sizes and weights have the same bits, and the model matrices (exact sums of the pieces) the
// same bits on any number of processes and in any drawing, and agree with the dealt sums. Drawn
// within the real host, across hosts of two and of one node (the run cut for the test), and
// without the host area (the energies summed by messages).
TEST_F(XcModelGrid, DrawnPiecesGiveTheDealtBits) {
  cross_run across("drawn");
  const functional_record f = vgga1_model();
  const auto scan = [&] {
    const std::string text = capture_stdout(
        [&] { grid_scan_xc(*mol_, *basis_, *grid_, da_.data(), da_.data(), slater(), 1, 1); });
    std::vector<std::int32_t> sizes(grid_->shell_angular, grid_->shell_angular + 2 * grid_->shells);
    return std::make_pair(text, sizes);
  };
  const auto matrices = [&](const vec& w) {
    vec v(2 * N_);
    grid_model_matrix(*mol_, *basis_, *grid_, w.data(), da_.data(), db_.data(), v.data(),
                      v.data() + N_, f, 0, 1);
    mp_bcast(v.data(), v.size());
    return v;
  };
  grid_pieces_drawn_for_tests(false);
  const auto dealt = scan();
  const vec w = scanned_grid(); // the same grid
  const vec dealt_v = matrices(w);
  grid_pieces_drawn_for_tests(true);
  const vec drawn_v = matrices(w);
  across.check("drawn_v", drawn_v, 0.0);
  EXPECT_LT(max_difference(drawn_v, dealt_v), 1e-13 * (1 + max_difference(dealt_v, vec(2 * N_))));
  struct form {
    int per_host;
    bool area;
  };
  for (const form c : {form{0, true}, form{0, false}, form{2, true}, form{1, false}}) {
    SCOPED_TRACE("hosts of " + std::to_string(c.per_host) + (c.area ? "" : ", no host area"));
    mp_host_split_for_tests(c.per_host);
    mp_host_area_off_for_tests(!c.area);
    const auto drawn = scan();
    EXPECT_EQ(drawn.second, dealt.second);
    vec drawn_w(w.size());
    grid_scan_weights(*mol_, *basis_, *grid_, drawn_w.data(), 1);
    mp_bcast(drawn_w.data(), drawn_w.size());
    EXPECT_EQ(drawn_w, w);
    if (mp_master()) {
      EXPECT_EQ(drawn.first, dealt.first);
    }
    EXPECT_EQ(matrices(w), drawn_v);
  }
  mp_host_split_for_tests(0);
  mp_host_area_off_for_tests(false);
  if (mp_master()) {
    EXPECT_NE(dealt.first.find(" ns = "), std::string::npos) << dealt.first;
  }
}

// xc_fock_on_grid without a scan integrates the run's functional on the stored grid and weights
// without printing, as grid_model_matrix does; xc_response_on_grid gives grid_model_matrix_pair.
TEST_F(XcModelGrid, FockAndResponseOnTheStoredGrid) {
  const vec w = scanned_grid();
  const functional_record f = vgga1_model();
  if (mp_master()) {
    grid_write("Grid", *grid_);
    dic_write("grid_W", 0, w.data(), 8 * i64(w.size()));
    dic_put(rec::functional, f);
  }
  master_write("Da0", da_);
  master_write("Db0", db_);
  const vec d1a = random_values(N_, 71, -0.02, 0.02), d1b = random_values(N_, 72, -0.02, 0.02);
  master_write("Da1", d1a);
  master_write("Db1", d1b);
  master_write("Fa0", vec(N_, 0.0));
  master_write("Fb0", vec(N_, 0.0));
  master_write("g_xc", vec(f.fitted_count, 0.0));
  const std::string text = capture_stdout([&] {
    xc_fock_on_grid("Molecule", "Basis", "Grid", "grid_W", "Da0", "Db0", "Fa0", "Fb0", 0, 0);
    xc_response_on_grid("Molecule", "Basis", "Grid", "grid_W", "g_xc", "Da0", "Db0", "Da1", "Db1",
                        0);
  });
  vec va(N_), vb(N_), g(f.fitted_count);
  grid_model_matrix(*mol_, *basis_, *grid_, w.data(), da_.data(), db_.data(), va.data(), vb.data(),
                    f, 0, 1);
  grid_model_matrix_pair(*mol_, *basis_, *grid_, w.data(), da_.data(), db_.data(), d1a.data(),
                         d1b.data(), g.data(), f, 0, 1);
  const vec fa = shared_doubles("Fa0", N_), fb = shared_doubles("Fb0", N_),
            gx = shared_doubles("g_xc", f.fitted_count);
  if (!mp_master()) return;
  EXPECT_EQ(text, "");
  EXPECT_EQ(fa, va);
  EXPECT_EQ(fb, vb);
  EXPECT_EQ(gx, g);
  EXPECT_GT(max_difference(va, vec(N_, 0.0)), 1e-3);
}

} // namespace
} // namespace molvane
