// The comparison of two densities against (1/2) sum dD(mu nu) (mu nu|k l) dD(k l) over libint2's
// four-centre integrals (full precision), water def2-SVP (s, p and d functions), for a
// difference of the size two SCF models leave (elements up to 1e-3) and a large one (up to
// 0.5); on 1 and 3 processes.
#include "properties/prop_compare.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/integrals/libint_basis.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

class PropCompareLibint : public store_test {};

TEST_F(PropCompareLibint, CoulombSelfRepulsionOfTheDifference) {
  using namespace eri_store_test;
  system s = make_system(water_z, water_xyz, library_basis("def2-svp.in", false));
  const int n = s.n();
  std::vector<double> eri;
  if (mp_master()) {
    libint_test::libint_session session;
    eri = libint_test::libint_eri_tensor(*s.basis);
  }
  for (double scale : {1e-3, 0.5}) {
    const auto d0 = random_packed(n, 7, scale), d1 = random_packed(n, 8, scale),
               e0 = random_packed(n, 9, scale);
    master_write("a0", d0);
    master_write("a1", d1);
    master_write("b0", e0);
    master_write("b1", d0);
    std::vector<double> r(2, -1.0);
    node0_output(
        [&] { prop_compare_densities("Molecule", "Basis", "a0", "b0", "a1", "b1", r.data()); });
    if (!mp_master()) continue;
    for (int spin = 0; spin < 2; ++spin) {
      const auto& x = spin == 0 ? d0 : e0;
      const auto& y = spin == 0 ? d1 : d0;
      std::vector<double> delta(std::size_t(n) * n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          delta[i * n + j] = packed_element(x, i, j) - packed_element(y, i, j);
      long double sum = 0;
      for (std::size_t pq = 0; pq < delta.size(); ++pq) {
        if (delta[pq] == 0) continue;
        long double inner = 0;
        for (std::size_t rs = 0; rs < delta.size(); ++rs)
          inner += static_cast<long double>(eri[pq * delta.size() + rs]) * delta[rs];
        sum += delta[pq] * inner;
      }
      const double expected = 0.5 * static_cast<double>(sum);
      EXPECT_GT(expected, 0.0);
      // Debian's libint2 errs by about 1e-10 of the largest d-function integral.
      EXPECT_NEAR(r[spin], expected, std::max(1e-10 * std::abs(expected), 1e-13))
          << "scale " << scale << " spin " << spin;
    }
  }
}

} // namespace
} // namespace molvane
