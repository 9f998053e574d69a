// The grid services of the density-fitted hybrid SCF on water (def2-SVP, def2-svp-jk, PBE0; set
// up as a run is, with the minimal-basis guess): the adapted grid and its point weights against
// the stored construction, nsets = 2 against two calls, the restricted form, the density at the
// points; and the node-0 fit-space steps. On 1 and 3 processes.
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "control/setup.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/guess.h"
#include "scf/scf_ridft.h"
#include "tests/scf/scf_setup_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

class ScfRidft : public store_test {
protected:
  void SetUp() override {
    store_test::SetUp();
    ridft_water_setup([] { guess_initial(); });
    mol_.reset(mol_load(true, "Molecule"));
    fit_.reset(basis_load(true, "Basis2", *mol_));
    grid_.reset(grid_read(true, "Grid"));
    M_ = fit_->nbasis;
    if (mp_master()) {
      atomic_ = read_doubles("atomic_d", M_);
      functional_ = dic_get(rec::functional);
    }
    atomic_.resize(M_);
    mp_bcast(atomic_.data(), M_);
    mp(&functional_, sizeof functional_, mp_byte, 0, 'b');
  }
  void TearDown() override {
    grid_.reset();
    fit_.reset();
    mol_.reset();
    store_test::TearDown();
  }
  pool_ptr<molecule> mol_;
  pool_ptr<basis_record> fit_;
  pool_ptr<grid_record> grid_;
  std::vector<double> atomic_;
  functional_record functional_;
  int M_ = 0;
};

TEST_F(ScfRidft, GridWeightsAndExchangeCorrelationOfFittedDensities) {
  // The grid adapted to half the atomic density per spin.
  std::vector<double> half(atomic_);
  for (double& x : half) x *= 0.5;
  capture_stdout([&] {
    grid_build_and_integrate_fit(*mol_, *fit_, *grid_, half.data(), half.data(), atomic_.data(),
                                 functional_, 1, 1);
  });
  EXPECT_GT(grid_->points[0], 10000);
  const i64 points = grid_->points[0];
  std::vector<double> w(points), xyz(3 * points);
  grid_point_weights_fit(*mol_, *fit_, *grid_, w.data(), xyz.data(), atomic_.data(), 1);
  // The same weights as the stored construction of the same grid.
  if (mp_master()) {
    grid_write("Grid", *grid_);
    dic_put_array(rec::ngrid, std::span<const std::int32_t>(grid_->points, 2));
  }
  grid_construct_weights_fit();
  if (mp_master()) {
    EXPECT_EQ(max_difference(read_doubles("grid_W", points), w), 0.0);
  }
  // The electrons of the atomic density on the grid.
  std::vector<double> rho(points);
  grid_fit_density_points(*mol_, *fit_, *grid_, rho.data(), atomic_.data(), 1);
  if (mp_master()) {
    double electrons = 0;
    for (i64 p = 0; p < points; ++p) electrons += w[p] * rho[p];
    EXPECT_NEAR(electrons, 10.0, 0.05); // the fitted atoms' charges on the grid
  }
  // Two sets at once against one call each; a restricted call against the unrestricted one of
  // equal spins.
  std::vector<double> da(2 * std::size_t(M_)), db(2 * std::size_t(M_));
  for (int m = 0; m < M_; ++m) {
    da[m] = half[m];
    db[m] = 0.9 * half[m];
    da[M_ + m] = 1.1 * half[m];
    db[M_ + m] = half[m];
  }
  std::vector<double> fa(2 * M_), fb(2 * M_), ex(2), ec(2);
  grid_xc_fit_vector(*mol_, *fit_, *grid_, w.data(), da.data(), db.data(), fa.data(), fb.data(),
                     ex.data(), ec.data(), functional_, 2, 0, 1);
  for (int s = 0; s < 2; ++s) {
    std::vector<double> fa1(M_), fb1(M_);
    double ex1 = 0, ec1 = 0;
    grid_xc_fit_vector(*mol_, *fit_, *grid_, w.data(), da.data() + s * M_, db.data() + s * M_,
                       fa1.data(), fb1.data(), &ex1, &ec1, functional_, 1, 0, 1);
    if (!mp_master()) continue;
    EXPECT_NEAR(ex1, ex[s], 1e-12);
    EXPECT_NEAR(ec1, ec[s], 1e-12);
    EXPECT_LT(max_difference(fa1, std::vector<double>(fa.begin() + s * M_, fa.end())), 1e-12);
    EXPECT_LT(max_difference(fb1, std::vector<double>(fb.begin() + s * M_, fb.end())), 1e-12);
  }
  std::vector<double> ra(M_), rb(M_, -1.0), ua(M_), ub(M_);
  double rx = 0, rc = 0, ux = 0, uc = 0;
  grid_xc_fit_vector(*mol_, *fit_, *grid_, w.data(), half.data(), nullptr, ra.data(), rb.data(),
                     &rx, &rc, functional_, 1, 1, 1);
  grid_xc_fit_vector(*mol_, *fit_, *grid_, w.data(), half.data(), half.data(), ua.data(), ub.data(),
                     &ux, &uc, functional_, 1, 0, 1);
  if (mp_master()) {
    EXPECT_EQ(ra, rb);
    EXPECT_NEAR(rx, ux, 1e-11);
    EXPECT_NEAR(rc, uc, 1e-11);
    EXPECT_LT(max_difference(ra, ua), 1e-11);
    EXPECT_LT(max_difference(ra, ub), 1e-11);
  }
}

TEST_F(ScfRidft, FitSpaceStepsApplyTheInverseMetric) {
  if (!mp_master()) return;
  // A diagonal metric: V^-1 = diag(2, 3, 4, ...) in the first block, its root in the second.
  const i64 q = packed_size(M_);
  std::vector<double> V(2 * q, 0.0), gamma(3 * M_);
  for (int m = 0; m < M_; ++m) {
    V[packed_slot(m, m)] = 2.0 + m;
    V[q + packed_slot(m, m)] = std::sqrt(2.0 + m);
    gamma[m] = 1.0;
    gamma[M_ + m] = 2.0 * m;
  }
  write_doubles("Vinv", V);
  write_doubles("dJ", gamma);
  scf_ri_fit_densities("Vinv", "da", "db", "dJ", M_, 2);
  const std::vector<double> da = read_doubles("da", M_), db = read_doubles("db", M_);
  const std::vector<double> c = read_doubles("dJ", M_);
  for (int m = 0; m < M_; ++m) {
    EXPECT_NEAR(da[m], 2.0 + m, 1e-13 * (2.0 + m));
    EXPECT_NEAR(db[m], (2.0 + m) * 2.0 * m, 1e-13 * (2.0 + m) * 2 * m);
    EXPECT_EQ(c[m], da[m] + db[m]);
  }
  write_doubles("fa", std::vector<double>(M_, 1.0));
  write_doubles("fb", std::vector<double>(M_, 0.5));
  scf_ri_fit_potentials("Vinv", "fa", "fb", "dJ", M_, 1); // closed: wb = wa
  const std::vector<double> dJ = read_doubles("dJ", 3 * M_), fb = read_doubles("fb", M_);
  for (int m = 0; m < M_; ++m) {
    EXPECT_NEAR(dJ[M_ + m], 2.0 + m, 1e-13 * (2.0 + m));
    EXPECT_EQ(dJ[2 * M_ + m], dJ[M_ + m]);
    EXPECT_EQ(fb[m], c[m] + dJ[M_ + m]);
  }
}

} // namespace
} // namespace molvane
