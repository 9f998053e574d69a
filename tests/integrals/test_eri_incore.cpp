// The in-memory four-index array: water/cc-pVDZ against the libint2 tensor at every packed
// position, one s function, and the stop on more than one process.
#include "integrals/two_electron/eri_incore.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/integrals/libint_basis.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;

class EriIncore : public testing::store_test {};

std::size_t tri(std::size_t a, std::size_t b) {
  return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a;
}

TEST_F(EriIncore, WaterAgainstLibint) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const std::size_t n = s.n(), P = n * (n + 1) / 2;
  std::vector<double> ours(P * (P + 1) / 2, -1.0);
  if (mp_nodes() > 1) {
    // The message is node 0's; every node stops.
    EXPECT_FATAL(eri_incore_all(*s.basis, ours, 1e-20), mp_master() ? "one process only" : "");
    return;
  }
  eri_incore_all(*s.basis, ours, 1e-20);
  std::vector<double> t;
  {
    libint_test::libint_session session;
    t = libint_test::libint_eri_tensor(*s.basis);
  }
  double worst = 0.0, largest = 0.0;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b <= a; ++b)
      for (std::size_t c = 0; c < n; ++c)
        for (std::size_t d = 0; d <= c; ++d) {
          const double theirs = t[((a * n + b) * n + c) * n + d];
          worst = std::max(worst, std::abs(ours[tri(tri(a, b), tri(c, d))] - theirs));
          largest = std::max(largest, std::abs(theirs));
        }
  EXPECT_GT(largest, 1.0);
  EXPECT_LT(worst, 1e-12 * largest);
}

// One normalised s function of exponent 1: (00|00) = 2 sqrt(1 / pi).
TEST_F(EriIncore, OneSFunction) {
  if (mp_nodes() > 1) return;
  const std::string basis = "$basis\n 1 1\n  0 1\n   1.0 1.0\n$end\n";
  system s = make_system({1}, {0.0, 0.0, 0.0}, basis);
  ASSERT_EQ(s.n(), 1);
  std::vector<double> out(1, -1.0);
  eri_incore_all(*s.basis, out, 1e-16);
  EXPECT_NEAR(out[0], 2 / std::sqrt(std::numbers::pi), 1e-14);
}

} // namespace
} // namespace molvane
