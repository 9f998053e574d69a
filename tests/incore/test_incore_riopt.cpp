// The fitting-basis optimiser's pieces: one evaluation's gradient against central differences of
// F in ln(alpha) for occupied pairs (theory RIHF), occupied times all orbitals, and a frozen
// core fitted as one object (theory DFT); the fitted sum never above the exact one; the density
// weights against the sum they stand for; the exponent penalty of two nearly equal exponents and
// its gradient.
#include "incore/reference/incore_riopt.h"
#include "incore/reference/incore_scf.h"
#include "integrals/two_electron/ri3c_direct.h"
#include "integrals/two_electron/ri3c_incore.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/incore/incore_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

using incore_test::water_set;

class incore_riopt_test : public testing::store_test {};

// The converged closed-shell orbitals of water (exact integrals).
std::vector<double> water_orbitals(const water_set& w) {
  std::vector<double> C = incore_test::core_orbitals(w.H, w.n), e(w.n);
  double E = 0;
  testing::capture_stdout([&] {
    incore_scf(w.S.data(), w.H.data(), w.list.data(), C.data(), C.data(), e.data(), e.data(), &E,
               w.n, 5, 5, 1);
  });
  return C;
}

TEST_F(incore_riopt_test, GradientAgainstDifferencesAndFittedBelowExact) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const water_set w = water_set::exact();
  const std::vector<double> C = water_orbitals(w);
  const std::vector<double> I = w.dense_exact();
  const int n = w.n, no = 5;
  struct riopt_case {
    int mo, nc, stride; // stride: every how many exponents is checked
  };
  for (const riopt_case c : {riopt_case{no, 0, 1}, riopt_case{n, 0, 5}, riopt_case{n, 1, 5}}) {
    pair_test::system s = incore_test::water(true);
    rihf_fit_evaluator f(*s.basis, *s.fit, C.data(), no, c.mo, c.nc);
    const int nx = f.variables();
    std::vector<double> g(nx), scratch(nx);
    const double F = f.evaluate(g.data());
    // 1/2 sum (ij|ij) exact over the same products.
    double exact = 0;
    for (int i = c.nc; i < no; ++i)
      for (int j = c.nc; j < c.mo; ++j) {
        double v = 0;
        for (int p = 0; p < n; ++p)
          for (int q = 0; q < n; ++q)
            for (int r = 0; r < n; ++r)
              for (int t = 0; t < n; ++t)
                v += C[i * n + p] * C[j * n + q] * C[i * n + r] * C[j * n + t] *
                     I[((std::size_t(p) * n + q) * n + r) * n + t];
        exact += 0.5 * v;
      }
    if (c.nc == 0) {
      EXPECT_LE(f.fitted_sum(), exact) << c.mo;
      EXPECT_GT(f.fitted_sum(), exact - 1e-2 * exact) << c.mo;
    }
    EXPECT_NEAR(F, f.fitted_sum() + f.penalty(), 1e-12 * std::fabs(F));
    // Central differences at h and h/2, extrapolated: F carries rounding noise of about
    // 1e-11 (the metric's condition number), which sets the step.
    double gmax = 0;
    for (double x : g) gmax = std::max(gmax, std::fabs(x));
    auto central = [&](int k, double h) {
      const double a = f.exponent(k);
      f.exponent(k) = a * std::exp(h);
      const double up = f.evaluate(scratch.data());
      f.exponent(k) = a * std::exp(-h);
      const double down = f.evaluate(scratch.data());
      f.exponent(k) = a;
      return (up - down) / (2 * h);
    };
    for (int k = 0; k < nx; k += c.stride) {
      const double diff = (4 * central(k, 1e-3) - central(k, 2e-3)) / 3;
      EXPECT_NEAR(g[k], diff, 1e-6 * gmax) << c.mo << " " << c.nc << " exponent " << k;
    }
  }
}

TEST_F(incore_riopt_test, DensityWeightsStandForTheOrbitalSum) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  pair_test::system s = incore_test::water(true);
  const int n = s.n(), m = s.nfit(), no = 3, mo = 7;
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> C(std::size_t(n) * n), d(std::size_t(no) * mo * m), B(packed_size(n) * m),
      P(B.size()), T(d.size());
  for (double& x : C) x = u(rng);
  for (double& x : d) x = u(rng);
  ri3c_direct_rihf(*s.basis, *s.fit, B.data(), 1e-16);
  rihf_fit_density_weights(d.data(), P.data(), C.data(), C.data(), n, no, mo, m);
  // sum_ij d(ij, q) (q|ij) with (q|ij) = sum_ab C(a, j) C(b, i) (ab|q).
  double want = 0, got = 0;
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < mo; ++j)
      for (int q = 0; q < m; ++q) {
        double v = 0;
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b)
            v += C[j * n + a] * C[i * n + b] *
                 B[packed_slot(std::max(a, b), std::min(a, b)) * m + q];
        want += d[(std::size_t(i) * mo + j) * m + q] * v;
      }
  for (std::size_t x = 0; x < P.size(); ++x) got += P[x] * B[x];
  EXPECT_NEAR(got, want, 1e-11 * std::fabs(want));
}

TEST_F(incore_riopt_test, PenaltyOfTwoNearlyEqualExponents) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const std::string text = "$basis\n 1 1\n  0 1\n   1.0 1.0\n$end\n"
                           "$basis2\n 1 2\n  0 1\n   1.0 1.0\n  0 1\n   1.001 1.0\n$end\n";
  pair_test::system s = pair_test::make_system({1}, {0.0, 0.0, 0.0}, text, 0, true);
  std::vector<double> g(ri3c_incore_exponent_count(*s.fit), 0.0);
  const double e = rihf_fit_exponent_penalty(*s.fit, g.data(), -1e-4);
  EXPECT_NEAR(e, -1e-4, 1e-9);
  basis_atom_block& b = *s.fit->atom_block[0];
  ASSERT_EQ(b.na, 2);
  for (int k = 0; k < 2; ++k) {
    const double a = b.exponent[k], h = 1e-6 * a;
    std::vector<double> scratch(2);
    b.exponent[k] = a + h;
    const double up = rihf_fit_exponent_penalty(*s.fit, scratch.data(), -1e-4);
    b.exponent[k] = a - h;
    const double down = rihf_fit_exponent_penalty(*s.fit, scratch.data(), -1e-4);
    b.exponent[k] = a;
    EXPECT_NEAR(g[k], (up - down) / (2 * h), 1e-9) << k;
  }
  // The maximiser pushes them apart: the smaller exponent down, the larger up.
  EXPECT_LT(g[0], 0.0);
  EXPECT_GT(g[1], 0.0);
}

} // namespace
} // namespace molvane
