// The CCD&MP2 solver on water/STO-3G (frozen O 1s, No = 4, Nu = 2): its start is the canonical
// MP2, with the whole virtual space as CCD space (Nv = Nu) it converges to the CCD of
// ccd_solve_r, with Nv = 1 between the two; on 1, 2 and 3 processes.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/ccd_mp2.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace molvane {
namespace {

using testing::store_test;
using testing::water_N;
using testing::water_Nc;
using testing::water_No;
using testing::water_Nv;

TEST_F(store_test, CcdMp2LimitsOnWater) {
  constexpr int N = water_N, Nc = water_Nc, No = water_No, Nv = water_Nv;
  testing::water_closed_records();
  // Canonical MP2 and CCD on the front end's records.
  double e2 = 0, E_ccd = 0;
  apply_denominators_vvoo("ci.Zvvoo", "ci.Rvvoo", "ci.eo", "ci.ev", 0.0, -1.0, No, Nv, -1);
  dot_records_vvoo("ci.Zvvoo", "ci.Rvvoo", &e2, 0, 0, 1, No, Nv);
  cc_closed_counts c;
  c.N = N, c.Nc = Nc, c.No = No, c.Nv = Nv, c.n = 60, c.k = 5, c.tau = 1e-11;
  testing::capture_stdout([&] { EXPECT_TRUE(ccd_solve_r({}, c, 0.0, &E_ccd).converged); });

  testing::water_scf("sto-3g.in", N);
  ccd_mp2_counts m;
  m.No = No, m.Nu = Nv, m.n = 60, m.k = 5, m.tau = 1e-11;
  double E[2] = {};
  std::string out[2];
  for (int v = 0; v < 2; ++v) {
    m.Nv = v + 1;
    out[v] = testing::node0_output([&] { E[v] = ccd_mp2_energy({"CCD&MP2", N, N, Nc}, m, 0.0); });
  }
  if (!mp_master()) return;
  const std::size_t at = out[1].find("     E(2) =");
  ASSERT_NE(at, std::string::npos) << out[1];
  EXPECT_NEAR(std::stod(out[1].substr(at + 11)), e2, 1e-10) << out[1];
  EXPECT_NEAR(E[1], E_ccd, 1e-10) << out[1];
  EXPECT_LT(E_ccd, e2);
  EXPECT_TRUE(E[0] < e2 && E[0] > E_ccd) << E[0];
  EXPECT_NE(out[0].find(" CCD+MP2: No=4, Nv=1,2 Nvvoo=16,64\n"), std::string::npos) << out[0];
}

} // namespace
} // namespace molvane
