// The fitting-exponent and coefficient derivatives of the in-core three-index integrals and of the
// fit metric against central differences (relative step 1e-5) of the stored arrays they
// differentiate, sum X (ab|P) over ri3c_direct_rihf's array and sum M (P|Q) over fit2c_metric's,
// in every exponent and coefficient of distorted water's fitting basis; a second call doubling
// the accumulators; the stop of the three-index routine on two processes, the metric routine
// leaving other nodes' accumulators alone.
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/ri3c_direct.h"
#include "integrals/two_electron/ri3c_incore.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace molvane {
namespace {

const std::vector<int> water_z = {8, 1, 1};
const std::vector<double> water_xyz = {0.05, -0.1, 0.2, 1.45, 1.1, -0.3, -1.6, 0.95, 0.15};

std::vector<double> random_array(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

// Every exponent and non-zero coefficient of the fitting basis, in accumulator order, against
// the central difference of `energy` in it.
struct difference_check {
  int checked = 0;
  double worst = 0; // largest |analytic - difference| / max(|difference|, scale)
};

difference_check check_against_differences(basis_record& fit, const std::vector<double>& dexp,
                                           const std::vector<double>& dcoef,
                                           const std::function<double()>& energy) {
  difference_check r;
  double scale = 0;
  for (double x : dexp) scale = std::max(scale, std::fabs(x));
  for (double x : dcoef) scale = std::max(scale, std::fabs(x));
  auto compare = [&](double& p, double analytic) {
    const double p0 = p, h = 1e-5 * std::fabs(p0);
    p = p0 + h;
    const double up = energy();
    p = p0 - h;
    const double down = energy();
    p = p0;
    const double diff = (up - down) / (2 * h);
    r.worst =
        std::max(r.worst, std::fabs(analytic - diff) / std::max(std::fabs(diff), 1e-3 * scale));
    ++r.checked;
  };
  std::size_t e = 0, c = 0;
  for (int a = 0; a < fit.atoms; ++a) {
    basis_atom_block& b = *fit.atom_block[a];
    for (int q = 0; q < b.na; ++q) compare(b.exponent[q], dexp[e++]);
    // A zero coefficient is a primitive the shell does not use: no parameter, and its
    // accumulator element stays 0.
    for (int k = 0; k < b.na * b.nc; ++k, ++c)
      if (b.coef[0][k] != 0)
        compare(b.coef[0][k], dcoef[c]);
      else
        EXPECT_EQ(dcoef[c], 0.0);
  }
  EXPECT_EQ(e, dexp.size());
  EXPECT_EQ(c, dcoef.size());
  return r;
}

class ri3c_incore : public testing::store_test {};

TEST_F(ri3c_incore, ThreeIndexDerivativesAgainstDifferencesOfTheStoredArray) {
  pair_test::system s = pair_test::make_system(water_z, water_xyz, "def2-svp.in", 0, true);
  basis_record& fit = *s.fit;
  const int n = s.n(), nfit = s.nfit();
  const std::size_t size = packed_size(n) * nfit;
  const std::vector<double> X = random_array(size, 17);
  std::vector<double> dexp(ri3c_incore_exponent_count(fit), 0.0),
      dcoef(ri3c_incore_coefficient_count(fit), 0.0);
  if (mp_nodes() > 1) {
    EXPECT_FATAL(ri3c_incore_rihf(*s.basis, fit, X.data(), dexp.data(), dcoef.data(), 1e-16),
                 "one process only");
    return;
  }
  ri3c_incore_rihf(*s.basis, fit, X.data(), dexp.data(), dcoef.data(), 1e-16);
  std::vector<double> ints(size);
  auto energy = [&] {
    ri3c_direct_rihf(*s.basis, fit, ints.data(), 1e-16);
    double e = 0;
    for (std::size_t i = 0; i < size; ++i) e += X[i] * ints[i];
    return e;
  };
  const difference_check r = check_against_differences(fit, dexp, dcoef, energy);
  EXPECT_GT(r.checked, 50);
  EXPECT_LT(r.worst, 1e-7);

  // Added to, not overwritten.
  std::vector<double> dexp2 = dexp, dcoef2 = dcoef;
  ri3c_incore_rihf(*s.basis, fit, X.data(), dexp2.data(), dcoef2.data(), 1e-16);
  for (std::size_t i = 0; i < dexp.size(); ++i)
    EXPECT_NEAR(dexp2[i], 2 * dexp[i], 1e-13 * std::fabs(dexp[i]) + 1e-300);
  for (std::size_t i = 0; i < dcoef.size(); ++i)
    EXPECT_NEAR(dcoef2[i], 2 * dcoef[i], 1e-13 * std::fabs(dcoef[i]) + 1e-300);
}

TEST_F(ri3c_incore, MetricDerivativesAgainstDifferencesOfTheStoredMetric) {
  pair_test::system s = pair_test::make_system(water_z, water_xyz, "def2-svp.in", 0, true);
  basis_record& fit = *s.fit;
  const int nfit = s.nfit();
  const std::size_t size = packed_size(nfit);
  const std::vector<double> M = random_array(size, 23);
  std::vector<double> dexp(ri3c_incore_exponent_count(fit), 0.0),
      dcoef(ri3c_incore_coefficient_count(fit), 0.0);
  ri3c_incore_rihf_metric(fit, M.data(), dexp.data(), dcoef.data());
  if (!mp_master()) {
    EXPECT_TRUE(std::all_of(dexp.begin(), dexp.end(), [](double x) { return x == 0.0; }));
    EXPECT_TRUE(std::all_of(dcoef.begin(), dcoef.end(), [](double x) { return x == 0.0; }));
  }
  // The metric is made on node 0 (the others only take part in its timer).
  std::vector<double> V(size);
  auto energy = [&] {
    fit2c_metric(fit, V.data());
    double e = 0; // the full square: off-diagonal elements twice
    for (int p = 0; p < nfit; ++p)
      for (int q = 0; q <= p; ++q)
        e += (p == q ? 1.0 : 2.0) * M[packed_slot(p, q)] * V[packed_slot(p, q)];
    return e;
  };
  const difference_check r = check_against_differences(fit, dexp, dcoef, energy);
  if (!mp_master()) return;
  EXPECT_GT(r.checked, 50);
  EXPECT_LT(r.worst, 1e-7);

  std::vector<double> dexp2 = dexp, dcoef2 = dcoef;
  ri3c_incore_rihf_metric(fit, M.data(), dexp2.data(), dcoef2.data());
  for (std::size_t i = 0; i < dexp.size(); ++i)
    EXPECT_NEAR(dexp2[i], 2 * dexp[i], 1e-13 * std::fabs(dexp[i]) + 1e-300);
  for (std::size_t i = 0; i < dcoef.size(); ++i)
    EXPECT_NEAR(dcoef2[i], 2 * dcoef[i], 1e-13 * std::fabs(dcoef[i]) + 1e-300);
}

} // namespace
} // namespace molvane
