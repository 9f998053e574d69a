// Overlap-metric fit integrals: fit vectors of s functions against the closed form of three
// Gaussians; the electron counts against Tr(D S) of the overlap driver; the two directions
// adjoint with the multipliers (c . b(D) + lambda n(D) = Tr(D M)); the gradient against
// central differences and its translational invariance; vectors and counts written, matrices
// and gradient added to, on node 0 only. On 1, 2 and 3 processes.
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int3c_overlap.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using pair_test::dot;
using pair_test::full_trace;
using pair_test::max_abs;
using pair_test::max_diff;
using testing::random_values;

using pair_test::mixed_basis_with_fit;

class int3c_overlap : public testing::store_test {};

// Three hydrogens with s functions of one primitive each: (mu nu | k)_S is
// N_mu N_nu N_k (pi/s)^(3/2) exp(-(a b |AB|^2 + a c |AC|^2 + b c |BC|^2)/s), s = a + b + c, with
// N = (2e/pi)^(3/4) for every function normalised in the overlap.
TEST_F(int3c_overlap, SFunctionsMatchTheClosedForm) {
  const std::vector<int> z = {1, 1, 1};
  const std::vector<double> xyz = {0.0, 0.0, 0.0, 1.3, 0.2, -0.4, -0.5, 1.1, 0.7};
  const std::string text = R"($basis
 1 2
  0 1
   1.3 1.0
  0 1
   0.4 1.0
$end
$basis2
 1 2
  0 1
   2.2 1.0
  0 1
   0.6 1.0
$end
)";
  pair_test::system s = pair_test::make_system(z, xyz, text, 0, true);
  ASSERT_EQ(s.n(), 6);
  ASSERT_EQ(s.nfit(), 6);
  const double orbital[2] = {1.3, 0.4}, fitting[2] = {2.2, 0.6};
  const auto norm = [](double e) { return std::pow(2 * e / std::numbers::pi, 0.75); };
  const std::vector<double> D = int1e_test::random_packed(6, 3);
  std::vector<double> b(6, 9.0), n(1, 9.0);
  int3c_overlap_fit_rhs(*s.basis, *s.fit, D.data(), b.data(), n.data(), 1, 0.0);
  if (mp_master()) {
    for (int k = 0; k < 6; ++k) {
      const double c = fitting[k % 2];
      const double* C = xyz.data() + 3 * (k / 2);
      double want = 0;
      for (int mu = 0; mu < 6; ++mu)
        for (int nu = 0; nu < 6; ++nu) {
          const double a = orbital[mu % 2], bb = orbital[nu % 2];
          const double *A = xyz.data() + 3 * (mu / 2), *B = xyz.data() + 3 * (nu / 2);
          double ab = 0, ac = 0, bc = 0;
          for (int x = 0; x < 3; ++x) {
            ab += (A[x] - B[x]) * (A[x] - B[x]);
            ac += (A[x] - C[x]) * (A[x] - C[x]);
            bc += (B[x] - C[x]) * (B[x] - C[x]);
          }
          const double sum = a + bb + c;
          want += int1e_test::packed_at(D.data(), mu, nu) * norm(a) * norm(bb) * norm(c) *
                  std::pow(std::numbers::pi / sum, 1.5) *
                  std::exp(-(a * bb * ab + a * c * ac + bb * c * bc) / sum);
        }
      EXPECT_NEAR(b[k], want, 1e-13 * (1 + std::abs(want))) << k;
    }
  } else {
    for (double v : b) ASSERT_EQ(v, 9.0);
  }
}

// Counts equal Tr(D S) (exactly without screening, to about the threshold with it); vectors and
// counts are written over; c . b(D) + lambda n(D) = Tr(D M(c, lambda)) with M added to.
TEST_F(int3c_overlap, CountsAndAdjointDirections) {
  pair_test::system s = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                               mixed_basis_with_fit(1), 0, true);
  const int n = s.n(), nfit = s.nfit();
  const std::size_t p = packed_size(n);
  std::vector<double> D = int1e_test::random_packed(n, 5), D2 = int1e_test::random_packed(n, 6);
  D.insert(D.end(), D2.begin(), D2.end());
  const std::vector<double> c = random_values(2 * nfit, 7);
  const std::vector<double> lambda = {0.7, -1.3};
  std::vector<double> S(p);
  int1e_overlap(*s.basis, S.data(), 0.0);
  for (double threshold : {0.0, 1e-10}) {
    SCOPED_TRACE(threshold);
    std::vector<double> b(2 * nfit, 4.0), counts(2, 4.0), M(2 * p, 0.5);
    int3c_overlap_fit_rhs(*s.basis, *s.fit, D.data(), b.data(), counts.data(), 2, threshold);
    int3c_overlap_fit_matrix(*s.basis, *s.fit, M.data(), c.data(), lambda.data(), 2, threshold);
    if (!mp_master()) {
      for (double v : M) ASSERT_EQ(v, 0.5);
      continue;
    }
    for (double& v : M) v -= 0.5;
    for (int i = 0; i < 2; ++i) {
      const double trace = full_trace(D.data() + i * p, S.data(), n);
      EXPECT_NEAR(counts[i], trace, (threshold == 0 ? 1e-12 : 1e-8) * (1 + std::abs(trace)));
      const double lhs =
          dot(c.data() + i * nfit, b.data() + i * nfit, nfit) + lambda[i] * counts[i];
      const double rhs = full_trace(D.data() + i * p, M.data() + i * p, n);
      EXPECT_NEAR(lhs, rhs, 1e-11 * (1 + std::abs(rhs))) << i;
    }
    EXPECT_GT(max_abs(b.data(), b.size()), 1e-2);
  }
}

// The gradient of c . b(D) + lambda Tr(D S) against central differences (extrapolated from
// h = 1e-4 and 5e-5); the increment sums to zero over the atoms and is added to.
TEST_F(int3c_overlap, GradientMatchesFiniteDifferences) {
  pair_test::system s = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                               mixed_basis_with_fit(1), 0, true);
  const int n = s.n(), nfit = s.nfit(), nc = 3 * s.atoms();
  std::vector<double> D = int1e_test::random_packed(n, 8), D2 = int1e_test::random_packed(n, 9);
  D.insert(D.end(), D2.begin(), D2.end());
  const std::vector<double> c = random_values(2 * nfit, 10);
  const std::vector<double> lambda = {0.4, -0.9};
  std::vector<double> g(nc, 0.5);
  int3c_overlap_fit_gradient(*s.basis, *s.fit, g.data(), D.data(), c.data(), lambda.data(), 2, 0.0);
  const auto energy = [&] {
    std::vector<double> b(2 * nfit), counts(2);
    int3c_overlap_fit_rhs(*s.basis, *s.fit, D.data(), b.data(), counts.data(), 2, 0.0);
    double e = dot(c.data(), b.data(), b.size()) + lambda[0] * counts[0] + lambda[1] * counts[1];
    mp_bcast(&e, 1);
    return e;
  };
  std::vector<double> fd(nc);
  for (int k = 0; k < nc; ++k) {
    double& x = s.mol->xyz[k];
    const double x0 = x;
    const auto central = [&](double h) {
      x = x0 + h;
      const double plus = energy();
      x = x0 - h;
      const double minus = energy();
      x = x0;
      return (plus - minus) / (2 * h);
    };
    fd[k] = (4 * central(5e-5) - central(1e-4)) / 3;
  }
  if (mp_master()) {
    const double scale = max_abs(fd.data(), nc);
    EXPECT_GT(scale, 1e-2);
    double sum[3] = {0, 0, 0};
    for (int k = 0; k < nc; ++k) {
      EXPECT_NEAR(g[k] - 0.5, fd[k], 1e-8 * (1 + scale)) << k;
      sum[k % 3] += g[k] - 0.5;
    }
    for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-11 * (1 + scale));
  } else {
    for (double v : g) ASSERT_EQ(v, 0.5);
  }
}

} // namespace
} // namespace molvane
