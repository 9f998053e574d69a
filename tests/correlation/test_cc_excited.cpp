// One excited state of closed-shell CCSD (CCSDSD) on water/STO-3G (O 1s frozen: No = 4, Nv = 2)
// on 1, 2 and 3 processes: from the first, second and third CIS roots the state energies equal
// the EOM-CCSD roots of the determinant reference (tools/states_reference.py: the eigenvalues of
// exp(-T) (H - E_HF) exp(T) over the singles and doubles, which the solver's E + E_HF is); the
// lines of the guess and of the iteration, the unit weights; the doubles guess of zero singles
// refused as a zero vector.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_excited.h"
#include "correlation/cis/cis_mo.h"
#include "correlation/records/dist_record.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;

constexpr int No = water_No, Nv = water_Nv;
// tests/correlation/reference/states_reference.json ("eom", relative to E_HF).
constexpr double eom[3] = {0.36164526033053507, 0.4335851172353651, 0.5236617292754564};

class CcsdExcited : public store_test {
protected:
  void SetUp() override {
    store_test::SetUp();
    water_closed_records();
    alloc_dist_record("ci.Uvo", Nv, No, 1, 0, 1);
    alloc_dist_record("ci.Uvvoo", Nv, Nv, No, No, 1);
    alloc_dist_record("ci.U1", Nv, No, 0, 0, 3);
    cc_closed_counts c;
    c.N = water_N, c.Nc = water_Nc, c.No = No, c.Nv = Nv, c.n = 100, c.k = 5, c.tau = 1e-12;
    double E = 0;
    capture_stdout([&] {
      ccsd_solve_r({}, c, 0.0, &E);
      corr_cis("ci.eo", "ci.ev", "ci.Rvvoo", "ci.Rvovo", "ci.U1", No, Nv, 3, 1e-10);
    });
  }
  // CIS root s (0-based) as the start.
  void start_from(int s) {
    if (!mp_master()) return;
    std::vector<double> v(No * Nv);
    dic_read("ci.U1", 8 * s * No * Nv, v.data(), 8 * No * Nv);
    dic_write("ci.Uvo", 0, v.data(), 8 * No * Nv);
  }
};

TEST_F(CcsdExcited, StatesFromTheCisRootsAreTheEomCcsdRoots) {
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE("CIS root " + std::to_string(s + 1));
    start_from(s);
    cc_iteration_result r;
    const std::string out =
        capture_stdout([&] { r = ccsdsd_state_solve_r({}, {}, -1.0, No, Nv, 80, 8, 1e-10); });
    EXPECT_TRUE(r.converged) << out;
    if (!mp_master()) continue;
    EXPECT_NEAR(r.E, eom[s], 1e-9);
    EXPECT_NEAR(r.tt1 + r.tt2, 1.0, 1e-12);
    EXPECT_EQ(out.rfind("\n T1=1.00000000, T2=", 0), 0u) << out;
    EXPECT_NE(out.find("\n\n it.  0: E ="), std::string::npos) << out;
    char total[64];
    std::snprintf(total, sizeof total, " Total Energy = %15.8lf\n T1 = ", -1.0 + r.E);
    EXPECT_NE(out.find(total), std::string::npos) << out;
  }
}

TEST_F(CcsdExcited, ZeroSinglesAreRefused) {
  if (mp_master()) dic_write("ci.Uvo", 0, std::vector<double>(No * Nv, 0.0).data(), 8 * No * Nv);
  bool stopped = false;
  std::string message;
  capture_stdout([&] {
    try {
      ccsdsd_state_solve_r({}, {}, 0.0, No, Nv, 5, 8, 1e-10);
    } catch (const fatal_stop& stop) {
      stopped = true;
      message = stop.message;
    }
  });
  EXPECT_TRUE(stopped);
  if (mp_master()) {
    EXPECT_NE(message.find("the state vector is zero"), std::string::npos);
  }
}

} // namespace
} // namespace molvane
