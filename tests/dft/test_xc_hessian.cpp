// The explicit exchange-correlation second derivatives of a fitted density (water/def2-SVP, a
// small uniform grid, fit coefficients held fixed): every Hessian column against the central
// difference of the fitted-route gradient when one atom moves (open PBE, closed Slater); the
// result is symmetric and its block rows sum to zero; a single atom gives zero; two sets in one
// call equal single calls; the owner fill of a point matrix. On 1, 2 and 3 processes.
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/xc_gradient.h"
#include "dft/xc_integration/xc_hessian.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/dft/xc_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using vec = std::vector<double>;

class XcHessian : public store_test {
protected:
  // The molecule with an open-shell fitted density (beta a distorted copy of alpha) on a small
  // uniform grid with fitted partition weights.
  void setup(const xyz_molecule& molecule, const functional_record& functional) {
    functional_ = functional;
    release();
    reset_store();
    xc_store_setup(molecule, functional);
    set_uniform_grid(110, 50);
    grid_construct_weights_fit();
    load();
    n_ = fit_->nbasis;
    da_ = shared_doubles(rec::fit_da, n_);
    db_.resize(n_);
    for (int k = 0; k < n_; ++k) db_[k] = 0.8 * da_[k] + 0.01 * std::sin(double(k));
    partition_ = shared_doubles(rec::atomic_d, n_);
  }
  void load() {
    mol_.reset(mol_load(true, "Molecule"));
    fit_.reset(basis_load(true, "Basis2", *mol_));
    grid_.reset(grid_read(true, "Grid"));
  }
  void release() { // pool blocks go back in reverse order
    grid_.reset();
    fit_.reset();
    mol_.reset();
  }
  void TearDown() override {
    release();
    store_test::TearDown();
  }
  // Node 0 moves coordinate k of the stored molecule by `step`; every node reloads.
  void move(int k, double step) {
    release();
    if (mp_master()) {
      pool_ptr<molecule> mol(mol_load(false, "Molecule"));
      mol->xyz[k] += step;
      mol_save("Molecule", *mol);
    }
    load();
  }
  // The packed Hessians of `nsets` sets (alpha then beta sets of nsets x Nfit), on every node.
  vec hessian(const vec& a, const vec& b, int nsets, bool closed) {
    const std::size_t n3 = 3 * std::size_t(mol_->atoms), packed = n3 * (n3 + 1) / 2;
    vec h(nsets * packed, 0.0);
    grid_xc_second_derivatives(*mol_, *fit_, *grid_, a.data(), b.data(), partition_.data(),
                               h.data(), functional_, nsets, closed ? 1 : 0);
    mp_bcast(h.data(), h.size());
    return h;
  }
  // The fitted-route gradient with the coefficients held fixed, on every node.
  vec gradient(const vec& b, bool closed) {
    vec g(3 * std::size_t(mol_->atoms), 0.0);
    grid_xc_gradient_fit_args(*mol_, *fit_, *grid_, da_.data(), b.data(), partition_.data(),
                              g.data(), functional_, 1, closed ? 1 : 0);
    mp_bcast(g.data(), g.size());
    return g;
  }
  functional_record functional_;
  pool_ptr<molecule> mol_;
  pool_ptr<basis_record> fit_;
  pool_ptr<grid_record> grid_;
  int n_ = 0;
  vec da_, db_, partition_;
};

double packed_at(const vec& h, std::size_t r, std::size_t c) {
  return r >= c ? h[r * (r + 1) / 2 + c] : h[c * (c + 1) / 2 + r];
}

// The columns of the oxygen z, hydrogen 1 y and hydrogen 2 x coordinates against the central
// differences of the gradient; the block rows of the whole matrix sum to zero.
TEST_F(XcHessian, ColumnsAreDifferencesOfTheGradient) {
  cross_run across("hessian");
  struct hessian_case {
    const char* name;
    bool closed, local;
  };
  for (const hessian_case& c :
       {hessian_case{"open_pbe", false, false}, hessian_case{"closed_slater", true, true}}) {
    SCOPED_TRACE(c.name);
    setup(water(), c.local ? slater() : pbe());
    const int n3 = 3 * mol_->atoms;
    const vec& b = c.closed ? da_ : db_;
    const vec h = hessian(da_, b, 1, c.closed);
    across.check(c.name, h, 1e-10);
    double size = 0, worst_sum = 0;
    for (double x : h) size = std::max(size, std::fabs(x));
    for (int r = 0; r < n3; ++r)
      for (int d = 0; d < 3; ++d) {
        double sum = 0;
        for (int atom = 0; atom < mol_->atoms; ++atom) sum += packed_at(h, r, 3 * atom + d);
        worst_sum = std::max(worst_sum, std::fabs(sum));
      }
    if (mp_master()) {
      EXPECT_GT(size, 1e-2);
      EXPECT_LT(worst_sum, 1e-10 * size);
    }
    const double step = 4e-4;
    for (const int k : {2, 4, 6}) {
      vec g[2];
      for (int side = 0; side < 2; ++side) {
        const double s = side == 0 ? step : -step;
        move(k, s);
        g[side] = gradient(b, c.closed);
        move(k, -s);
      }
      if (!mp_master()) continue;
      double diff = 0, column = 0;
      for (int r = 0; r < n3; ++r) {
        const double fd = (g[0][r] - g[1][r]) / (2 * step);
        diff = std::max(diff, std::fabs(fd - packed_at(h, r, k)));
        column = std::max(column, std::fabs(packed_at(h, r, k)));
      }
      std::printf(" %s column %d: %.2e relative from the differences\n", c.name, k, diff / column);
      // The differences carry the small steps of the screening at the function extents.
      EXPECT_LT(diff / column, 3e-6) << "column " << k;
    }
  }
}

// Two sets in one call are the single calls; a single atom has no explicit second derivatives.
TEST_F(XcHessian, SetsAndOneAtom) {
  setup(water(), pbe());
  vec a2(da_), b2(db_);
  a2.insert(a2.end(), db_.begin(), db_.end());
  b2.insert(b2.end(), da_.begin(), da_.end());
  const vec both = hessian(a2, b2, 2, false);
  const vec first = hessian(da_, db_, 1, false);
  const vec second = hessian(db_, da_, 1, false);
  const std::size_t packed = first.size();
  if (mp_master()) {
    EXPECT_LT(max_difference(vec(both.begin(), both.begin() + packed), first), 1e-13);
    EXPECT_LT(max_difference(vec(both.begin() + packed, both.end()), second), 1e-13);
  }
  const xyz_molecule neon{{10}, {0.1, -0.2, 0.3}};
  setup(neon, pbe());
  const vec h = hessian(da_, db_, 1, false);
  if (mp_master()) {
    for (double x : h) EXPECT_LT(std::fabs(x), 1e-14);
  }
}

// The owner fill: symmetric, every block row and column sums to zero, the other blocks kept.
TEST(XcHessianKernels, OwnerFill) {
  const int B = 3, m = 9;
  for (int o = 0; o < B; ++o) {
    vec matrix(m * m, 0.0), original(m * m);
    for (int r = 0; r < m; ++r)
      for (int c = 0; c <= r; ++c) matrix[r * m + c] = std::sin(1.0 + r * 7 + c * 3);
    original = matrix;
    grid_fill_owner_hessian(B, o, matrix.data());
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < m; ++c) {
        EXPECT_NEAR(matrix[r * m + c], matrix[c * m + r], 1e-14);
        if (r / 3 != o && c / 3 != o && c <= r) {
          EXPECT_EQ(matrix[r * m + c], original[r * m + c]);
        }
      }
    for (int r = 0; r < m; ++r)
      for (int d = 0; d < 3; ++d) {
        double sum = 0;
        for (int b = 0; b < B; ++b) sum += matrix[r * m + 3 * b + d];
        EXPECT_NEAR(sum, 0.0, 1e-14) << "owner " << o << " row " << r;
      }
  }
}

} // namespace
} // namespace molvane
