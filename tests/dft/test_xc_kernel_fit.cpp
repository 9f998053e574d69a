// The exchange-correlation kernels on fitted densities (water/def2-SVP, a small uniform grid):
// grid_xc_kernel_fit is the derivative of the fit-vector potentials of grid_xc_fit_vector along
// the first-order density and grid_xc_kernel3_fit their second derivative (central differences,
// open and closed shell, gradient and local functionals, both grids); batches of sets and
// vectors equal single calls, a zero first-order density gives zero, a closed shell copies alpha
// to beta, a kernel cache changes no bit, the spin floor drops the spins below it; the rows of
// grid_xc_response_hessian are the kernel applied to the unit vectors of the fit functions (closed
// shell and the selectors -1, 0, 1); the nuclear derivatives of the fit-vector potentials against
// central differences under atom displacements. On 1, 2 and 3 processes.
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "dft/xc_integration/xc_gradient.h"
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
using i64 = std::int64_t;
using vec = std::vector<double>;

// Water with an open-shell fitted density (db a distorted copy of da) on a small uniform grid
// with fitted partition weights; the molecule, fitting basis and grid held in memory.
class XcKernelFit : public store_test {
protected:
  void setup(const functional_record& functional) {
    functional_ = functional;
    grid_.reset(); // pool blocks go back in reverse order
    fit_.reset();
    mol_.reset();
    xc_store_setup(water(), functional);
    set_uniform_grid(110, 50);
    grid_construct_weights_fit();
    mol_.reset(mol_load(true, "Molecule"));
    fit_.reset(basis_load(true, "Basis2", *mol_));
    grid_.reset(grid_read(true, "Grid"));
    n_ = fit_->nbasis;
    da_ = shared_doubles(rec::fit_da, n_);
    db_.resize(n_);
    for (int k = 0; k < n_; ++k) db_[k] = 0.8 * da_[k] + 0.01 * std::sin(double(k));
    partition_ = shared_doubles(rec::atomic_d, n_);
    for (int g = 0; g < 2; ++g)
      weights_[g] = shared_doubles(g == 0 ? "grid_W" : "grid_W1", grid_->points[g]);
  }
  void TearDown() override {
    grid_.reset();
    fit_.reset();
    mol_.reset();
    store_test::TearDown();
  }
  // The fit-vector potentials of ground densities a, b (alpha twice when closed).
  void potentials(const vec& a, const vec& b, vec& fa, vec& fb, bool closed, int fine) {
    fa.assign(n_, 0.0);
    fb.assign(n_, 0.0);
    double ex = 0, ec = 0;
    grid_xc_fit_vector(*mol_, *fit_, *grid_, weights_[fine ? 0 : 1].data(), a.data(), b.data(),
                       fa.data(), fb.data(), &ex, &ec, functional_, 1, closed ? 1 : 0, fine);
    for (vec* v : {&fa, &fb}) mp_bcast(v->data(), n_);
  }
  // order 2: grid_xc_kernel_fit, 3: grid_xc_kernel3_fit; results on every node.
  void kernel(int order, const vec& ga, const vec& gb, const vec& ua, const vec& ub, vec& ra,
              vec& rb, int nsets, int nvec, bool closed, int fine) {
    const std::size_t size = std::size_t(nsets) * nvec * n_;
    ra.assign(size, 7.0);
    rb.assign(size, 7.0);
    const auto routine = order == 2 ? grid_xc_kernel_fit : grid_xc_kernel3_fit;
    routine(*mol_, *fit_, *grid_, weights_[fine ? 0 : 1].data(), ga.data(), gb.data(), ua.data(),
            ub.data(), ra.data(), rb.data(), functional_, nsets, nvec, closed ? 1 : 0, fine);
    mp_bcast(ra.data(), size);
    mp_bcast(rb.data(), size);
  }
  functional_record functional_;
  pool_ptr<molecule> mol_;
  pool_ptr<basis_record> fit_;
  pool_ptr<grid_record> grid_;
  int n_ = 0;
  vec da_, db_, partition_, weights_[2];
};

// Largest element difference relative to the largest magnitude of `b`.
double relative_difference(const vec& a, const vec& b) {
  double diff = 0, size = 0;
  for (std::size_t k = 0; k < b.size(); ++k) {
    diff = std::max(diff, std::fabs(a[k] - b[k]));
    size = std::max(size, std::fabs(b[k]));
  }
  return diff / size;
}

vec axpy(const vec& x, double a, const vec& y) {
  vec r(x);
  for (std::size_t k = 0; k < r.size(); ++k) r[k] += a * y[k];
  return r;
}

struct kernel_case {
  const char* name;
  bool closed, local;
  int fine;
};

// F2 u against the central difference of the potentials along u, and F3[u, u] against their
// second difference.
TEST_F(XcKernelFit, KernelsAreDerivativesOfTheFitPotentials) {
  cross_run across("derivatives");
  const kernel_case cases[] = {{"open_pbe_accurate", false, false, 1},
                               {"closed_pbe_accurate", true, false, 1},
                               {"open_slater_accurate", false, true, 1},
                               {"open_pbe_coarse", false, false, 0}};
  for (const kernel_case& c : cases) {
    SCOPED_TRACE(c.name);
    setup(c.local ? slater() : pbe());
    const vec ua = random_values(n_, 21, -0.05, 0.05);
    const vec ub = c.closed ? ua : random_values(n_, 22, -0.05, 0.05);
    const vec& gb = c.closed ? da_ : db_;
    vec k2a, k2b, k3a, k3b;
    kernel(2, da_, gb, ua, ub, k2a, k2b, 1, 1, c.closed, c.fine);
    kernel(3, da_, gb, ua, ub, k3a, k3b, 1, 1, c.closed, c.fine);
    across.check(std::string(c.name) + "_k2a", k2a, 1e-11);
    across.check(std::string(c.name) + "_k2b", k2b, 1e-11);
    across.check(std::string(c.name) + "_k3a", k3a, 1e-11);
    across.check(std::string(c.name) + "_k3b", k3b, 1e-11);
    if (c.closed) {
      EXPECT_EQ(k2a, k2b);
      EXPECT_EQ(k3a, k3b);
    }
    const auto difference = [&](double h, vec& first_a, vec& first_b, vec& second_a,
                                vec& second_b) {
      vec pa, pb, ma, mb, za, zb;
      potentials(axpy(da_, h, ua), axpy(gb, h, ub), pa, pb, c.closed, c.fine);
      potentials(axpy(da_, -h, ua), axpy(gb, -h, ub), ma, mb, c.closed, c.fine);
      potentials(da_, gb, za, zb, c.closed, c.fine);
      first_a.resize(n_), first_b.resize(n_), second_a.resize(n_), second_b.resize(n_);
      for (int k = 0; k < n_; ++k) {
        first_a[k] = (pa[k] - ma[k]) / (2 * h);
        first_b[k] = (pb[k] - mb[k]) / (2 * h);
        second_a[k] = (pa[k] - 2 * za[k] + ma[k]) / (h * h);
        second_b[k] = (pb[k] - 2 * zb[k] + mb[k]) / (h * h);
      }
    };
    // The first difference at h = 1e-4; the second differences at 2e-3 and 1e-3, extrapolated
    // (their error falls as h^2).
    vec d1a, d1b, d2a, d2b, e1a, e1b, e2a, e2b, s2a, s2b;
    difference(1e-4, d1a, d1b, e2a, e2b);
    difference(2e-3, e1a, e1b, d2a, d2b);
    difference(1e-3, e1a, e1b, s2a, s2b);
    for (int k = 0; k < n_; ++k) {
      d2a[k] = (4 * s2a[k] - d2a[k]) / 3;
      d2b[k] = (4 * s2b[k] - d2b[k]) / 3;
    }
    if (!mp_master()) continue;
    std::printf(" %s: F2 %.2e %.2e, F3 %.2e %.2e from the differences\n", c.name,
                relative_difference(k2a, d1a), relative_difference(k2b, d1b),
                relative_difference(k3a, d2a), relative_difference(k3b, d2b));
    EXPECT_LT(relative_difference(k2a, d1a), 1e-7);
    EXPECT_LT(relative_difference(k2b, d1b), 1e-7);
    EXPECT_LT(relative_difference(k3a, d2a), 1e-6);
    EXPECT_LT(relative_difference(k3b, d2b), 1e-6);
    // Not trivially small.
    EXPECT_GT(*std::max_element(k2a.begin(), k2a.end()), 1e-3);
    EXPECT_GT(*std::max_element(k3a.begin(), k3a.end()), 1e-4);
  }
}

// nsets x nvec vectors in one call equal the single calls; a zero vector gives zero.
TEST_F(XcKernelFit, BatchesEqualSingleCalls) {
  setup(pbe());
  const int nsets = 2, nvec = 3;
  vec ga(da_), gb(db_);
  ga.insert(ga.end(), db_.begin(), db_.end()); // second set: the spins exchanged
  gb.insert(gb.end(), da_.begin(), da_.end());
  vec ua = random_values(std::size_t(nsets) * nvec * n_, 51, -0.05, 0.05);
  vec ub = random_values(std::size_t(nsets) * nvec * n_, 52, -0.05, 0.05);
  std::fill_n(ua.begin() + n_, n_, 0.0); // set 0, vector 1: zero
  std::fill_n(ub.begin() + n_, n_, 0.0);
  for (int order : {2, 3}) {
    SCOPED_TRACE(order);
    vec ra, rb;
    kernel(order, ga, gb, ua, ub, ra, rb, nsets, nvec, false, 1);
    for (int s = 0; s < nsets; ++s)
      for (int k = 0; k < nvec; ++k) {
        const std::size_t at = (std::size_t(s) * nvec + k) * n_;
        const vec sa(ga.begin() + s * n_, ga.begin() + (s + 1) * n_),
            sb(gb.begin() + s * n_, gb.begin() + (s + 1) * n_),
            va(ua.begin() + at, ua.begin() + at + n_), vb(ub.begin() + at, ub.begin() + at + n_);
        vec oa, ob;
        kernel(order, sa, sb, va, vb, oa, ob, 1, 1, false, 1);
        if (!mp_master()) continue;
        for (int m = 0; m < n_; ++m) {
          ASSERT_NEAR(ra[at + m], oa[m], 1e-13 * (1 + std::fabs(oa[m]))) << s << k << m;
          ASSERT_NEAR(rb[at + m], ob[m], 1e-13 * (1 + std::fabs(ob[m]))) << s << k << m;
          if (s == 0 && k == 1) {
            ASSERT_EQ(ra[at + m], 0.0);
            ASSERT_EQ(rb[at + m], 0.0);
          }
        }
      }
  }
}

// A cache filled by the first call of a solve gives later calls the numbers of calls without it,
// bit for bit, with room for every point or only for some (the rest recomputed).
TEST_F(XcKernelFit, CachedKernelEqualsUncachedCalls) {
  setup(pbe());
  const int nsets = 2, nvec = 2;
  vec ga(da_), gb(db_);
  ga.insert(ga.end(), db_.begin(), db_.end());
  gb.insert(gb.end(), da_.begin(), da_.end());
  const std::size_t size = std::size_t(nsets) * nvec * n_;
  const struct {
    bool closed;
    i64 capacity;
  } cases[] = {{false, i64{1} << 23}, {true, 360}};
  for (const auto [closed, capacity] : cases) {
    SCOPED_TRACE(std::to_string(closed) + " " + std::to_string(capacity));
    xc_kernel_cache cache;
    cache.capacity = capacity;
    for (int call = 0; call < 2; ++call) {
      const vec ua = random_values(size, 61 + call, -0.05, 0.05);
      const vec ub = random_values(size, 71 + call, -0.05, 0.05);
      vec ra, rb, ca(size, 7.0), cb(size, 7.0);
      kernel(2, ga, gb, ua, ub, ra, rb, nsets, nvec, closed, 1);
      grid_xc_kernel_fit_cached(*mol_, *fit_, *grid_, weights_[0].data(), ga.data(), gb.data(),
                                ua.data(), ub.data(), ca.data(), cb.data(), functional_, nsets,
                                nvec, closed ? 1 : 0, 1, cache);
      mp_bcast(ca.data(), size);
      mp_bcast(cb.data(), size);
      EXPECT_TRUE(cache.filled);
      EXPECT_LE(i64(cache.blocks.size()), capacity);
      EXPECT_EQ(ca, ra) << "call " << call;
      EXPECT_EQ(cb, rb) << "call " << call;
    }
  }
}

// The spin floor drops a spin from the kernel where its ground density lies below the grid's
// regularisation scale: closed shell, the kernel without the floor on weights cleared at those
// points; a beta density of zero (below everywhere), no beta result and the alpha result of an
// alpha-only perturbation on the weights cleared where alpha lies below. Bit for bit, in the
// call that fills the cache and the one that reads it.
TEST_F(XcKernelFit, SpinFloorDropsThinSpins) {
  setup(pbe());
  const int nvec = 2;
  const std::size_t size = std::size_t(nvec) * n_;
  const i64 points = grid_->points[0];
  vec rho(points, 0.0);
  grid_fit_density_points(*mol_, *fit_, *grid_, rho.data(), da_.data(), 1);
  mp_bcast(rho.data(), points);
  vec masked(weights_[0]);
  i64 thin = 0, counted = 0;
  for (i64 p = 0; p < points; ++p) {
    if (weights_[0][p] == 0.0) continue;
    ++counted;
    if (rho[p] < grid_->small[0]) masked[p] = 0.0, ++thin;
  }
  EXPECT_GT(thin, 0);
  EXPECT_LT(thin, counted);
  const vec zero(n_, 0.0), zeros(size, 0.0);
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "beta zero");
    const vec& gb = closed ? da_ : zero;
    xc_kernel_cache cache;
    cache.spin_floor = true;
    for (int call = 0; call < 2; ++call) {
      const vec ua = random_values(size, 81 + call, -0.05, 0.05);
      const vec ub = random_values(size, 91 + call, -0.05, 0.05);
      vec ra(size, 7.0), rb(size, 7.0), oa(size, 7.0), ob(size, 7.0);
      grid_xc_kernel_fit_cached(*mol_, *fit_, *grid_, weights_[0].data(), da_.data(), gb.data(),
                                ua.data(), ub.data(), ra.data(), rb.data(), functional_, 1, nvec,
                                closed ? 1 : 0, 1, cache);
      grid_xc_kernel_fit(*mol_, *fit_, *grid_, masked.data(), da_.data(), gb.data(), ua.data(),
                         closed ? ub.data() : zeros.data(), oa.data(), ob.data(), functional_, 1,
                         nvec, closed ? 1 : 0, 1);
      for (vec* v : {&ra, &rb, &oa}) mp_bcast(v->data(), size);
      EXPECT_TRUE(cache.filled);
      EXPECT_EQ(ra, oa) << "call " << call;
      EXPECT_NE(ra, zeros);
      if (!closed) EXPECT_EQ(rb, zeros) << "call " << call;
    }
  }
}

// Row mu of the kernel matrix is the kernel applied to the unit vector e_mu, with the
// perturbed and the responding spin of each case, on the same weights (the partition density's)
// and regularisation.
TEST_F(XcKernelFit, ResponseHessianRowsAreKernelsOfUnitVectors) {
  cross_run across("hessian");
  struct hessian_case {
    const char* name;
    bool closed;
    int block;
  };
  const hessian_case cases[] = {
      {"closed", true, -1}, {"alpha", false, -1}, {"mixed", false, 0}, {"beta", false, 1}};
  setup(pbe());
  grid_->small[1] = grid_->small[0];
  grid_point_weights_fit(*mol_, *fit_, *grid_, weights_[0].data(), nullptr, partition_.data(), 1);
  mp_bcast(weights_[0].data(), weights_[0].size());
  const std::size_t nn = std::size_t(n_) * n_;
  vec units(nn, 0.0), zeros(nn, 0.0);
  for (int mu = 0; mu < n_; ++mu) units[std::size_t(mu) * n_ + mu] = 1.0;
  for (const hessian_case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool square = !c.closed && c.block == 0;
    vec matrix(square ? nn : std::size_t(n_) * (n_ + 1) / 2, 7.0);
    grid_xc_response_hessian(*mol_, *fit_, *grid_, da_.data(), db_.data(), partition_.data(),
                             matrix.data(), functional_, c.block, c.closed ? 1 : 0);
    mp_bcast(matrix.data(), matrix.size());
    across.check(std::string(c.name) + "_matrix", matrix, 1e-11);
    const bool alpha_in = c.closed || c.block == -1;
    vec ra, rb;
    // Vector mu of one set: the perturbation e_mu in the case's spin.
    kernel(2, da_, c.closed ? da_ : db_, alpha_in ? units : zeros, alpha_in ? zeros : units, ra, rb,
           1, n_, c.closed, 1);
    const vec& response = (!c.closed && c.block == 1) ? rb : ra;
    if (!mp_master()) continue;
    double diff = 0, size = 0;
    std::size_t at = 0;
    for (int mu = 0; mu < n_; ++mu)
      for (int nu = 0; nu < (square ? n_ : mu + 1); ++nu, ++at) {
        const double expected = response[std::size_t(mu) * n_ + nu];
        diff = std::max(diff, std::fabs(matrix[at] - expected));
        size = std::max(size, std::fabs(expected));
      }
    std::printf(" %s: kernel matrix %.2e relative from the kernel of the unit vectors\n", c.name,
                diff / size);
    EXPECT_LT(diff / size, 1e-12);
    EXPECT_GT(size, 1e-2);
  }
}

// The rows of grid_xc_first_derivatives are the central differences of the fit-vector
// potentials when one atom moves (fit coefficients and grid frames fixed, weights rebuilt from
// the partition density on the moved molecule); the rows of one direction sum to zero over
// the atoms.
TEST_F(XcKernelFit, FirstDerivativesAreDifferencesUnderDisplacements) {
  cross_run across("first");
  struct first_case {
    const char* name;
    bool closed, local;
  };
  for (const first_case& c :
       {first_case{"open_pbe", false, false}, first_case{"closed_slater", true, true}}) {
    SCOPED_TRACE(c.name);
    setup(c.local ? slater() : pbe());
    const int atoms = mol_->atoms;
    const std::size_t rows = std::size_t(3) * atoms * n_;
    const vec& gb = c.closed ? da_ : db_;
    vec ra(rows, 7.0), rb(rows, 7.0);
    grid_xc_first_derivatives(*mol_, *fit_, *grid_, da_.data(), gb.data(), partition_.data(),
                              ra.data(), rb.data(), functional_, 1, c.closed ? 1 : 0);
    mp_bcast(ra.data(), rows);
    mp_bcast(rb.data(), rows);
    across.check(std::string(c.name) + "_a", ra, 1e-10);
    if (c.closed && mp_master()) EXPECT_EQ(rb, vec(rows, 7.0));
    // Zero sums over the atoms.
    double worst_sum = 0, size = 0;
    for (int d = 0; d < 3; ++d)
      for (int m = 0; m < n_; ++m) {
        double sum = 0;
        for (int a = 0; a < atoms; ++a) {
          sum += ra[(3 * std::size_t(a) + d) * n_ + m];
          size = std::max(size, std::fabs(ra[(3 * std::size_t(a) + d) * n_ + m]));
        }
        worst_sum = std::max(worst_sum, std::fabs(sum));
      }
    if (mp_master()) EXPECT_LT(worst_sum, 1e-10 * size);
    // Oxygen z, hydrogen 1 y, hydrogen 2 x.
    const double h = 4e-4;
    for (const int k : {2, 4, 6}) {
      vec f[2][2];
      for (int side = 0; side < 2; ++side) {
        const double step = side == 0 ? h : -h;
        grid_.reset();
        fit_.reset();
        mol_.reset();
        if (mp_master()) {
          pool_ptr<molecule> mol(mol_load(false, "Molecule"));
          mol->xyz[k] += step;
          mol_save("Molecule", *mol);
        }
        mol_.reset(mol_load(true, "Molecule"));
        fit_.reset(basis_load(true, "Basis2", *mol_));
        grid_.reset(grid_read(true, "Grid"));
        vec w(grid_->points[0]);
        grid_point_weights_fit(*mol_, *fit_, *grid_, w.data(), nullptr, partition_.data(), 1);
        f[side][0].assign(n_, 0.0);
        f[side][1].assign(n_, 0.0);
        double ex = 0, ec = 0;
        grid_xc_fit_vector(*mol_, *fit_, *grid_, w.data(), da_.data(), gb.data(), f[side][0].data(),
                           f[side][1].data(), &ex, &ec, functional_, 1, c.closed ? 1 : 0, 1);
        grid_.reset();
        fit_.reset();
        mol_.reset();
        if (mp_master()) {
          pool_ptr<molecule> mol(mol_load(false, "Molecule"));
          mol->xyz[k] -= step;
          mol_save("Molecule", *mol);
        }
        mol_.reset(mol_load(true, "Molecule"));
        fit_.reset(basis_load(true, "Basis2", *mol_));
        grid_.reset(grid_read(true, "Grid"));
      }
      if (!mp_master()) continue;
      for (int sp = 0; sp < (c.closed ? 1 : 2); ++sp) {
        const vec& r = sp == 0 ? ra : rb;
        vec analytic(r.begin() + std::size_t(k) * n_, r.begin() + std::size_t(k + 1) * n_),
            diff(n_);
        for (int m = 0; m < n_; ++m) diff[m] = (f[0][sp][m] - f[1][sp][m]) / (2 * h);
        std::printf(" %s coordinate %d spin %d: %.2e relative from the differences\n", c.name, k,
                    sp, relative_difference(analytic, diff));
        // The differences carry the small steps of the screening (functions and neighbour atoms
        // that enter or leave a point at their extents), about 1e-6 of the largest element.
        EXPECT_LT(relative_difference(analytic, diff), 3e-6) << k << " " << sp;
      }
    }
  }
}

} // namespace
} // namespace molvane
