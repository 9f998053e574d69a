// The ionised states CISDI and CCSDI on water/STO-3G (O 1s frozen: No = 4, Nv = 2) on 1, 2 and 3
// processes: the CISDI roots against the determinant reference of tools/states_reference.py and
// the CCSDI state against its numpy model of the CCSDI product, the Koopmans roots without the
// couplings of the one-hole and two-hole-one-particle spaces, the self-adjoint CISDI product, the
// CCSDI product at T = 0, the start vectors beyond the occupied orbitals and the density blocks
// against central differences.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_ionised_states.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vals = std::vector<double>;

constexpr int No = water_No, Nv = water_Nv;
// tests/correlation/reference/states_reference.json (relative to E_HF).
constexpr double cisdi_roots[3] = {0.2844207436779088, 0.3809778126958988, 0.5511886122028398};
// The lowest root of the program's CCSDI model ("ccsdi_model": the CISDI Hamiltonian and the
// dressing terms of the CCSDI product in numpy, on psi4's integrals and the spin-orbital tool's
// amplitudes); EOM-IP-CCSD ("ccsdi", the projected exp(-T) H exp(T)) lies at 0.2488227296: the
// model lacks part of its dressing (tools/states_reference.py).
constexpr double ccsdi_root = 0.23286376365390046;
constexpr double koopmans[3] = {0.3922773576650576, 0.458689912869823, 0.5883321654985462};

const test_record one_hole(const std::string& name) {
  return {name, No, 1, 1, 0, 1};
}
const test_record two_hole(const std::string& name) {
  return {name, 1, Nv, No, No, 1};
}

class IonisedStates : public store_test {
protected:
  void SetUp() override {
    store_test::SetUp();
    water_closed_records();
    alloc_dist_record("ci.Uvo", Nv, No, 1, 0, 1);
    alloc_dist_record("ci.Uvvoo", Nv, Nv, No, No, 1);
  }
};

TEST_F(IonisedStates, CisdiRootsEqualTheDeterminantReference) {
  ip_state_result r;
  const std::string out =
      capture_stdout([&] { r = cisdi_ip_states_solve({}, -1.0, No, Nv, 1, 3, 20, 1e-10); });
  EXPECT_TRUE(r.converged);
  if (!mp_master()) return;
  ASSERT_EQ(r.roots.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.roots[k], cisdi_roots[k], 1e-9) << "root " << k + 1;
  EXPECT_NEAR(r.E, -1.0 + cisdi_roots[1], 1e-9);
  EXPECT_EQ(out.rfind(" Iteration  0: K=  3\n st.  1: e=", 0), 0u) << out;
  EXPECT_NE(out.find(" State  2: Total Energy = "), std::string::npos);
  EXPECT_NE(out.find(" T1 = "), std::string::npos);
  EXPECT_EQ(out.find("no convergence"), std::string::npos);
}

TEST_F(IonisedStates, WithoutCouplingsTheRootsAreKoopmans) {
  put_record({"ci.Fvo", Nv, No, 1, 0, 1}, vals(No * Nv, 0.0));
  put_record({"ci.Rvooo", Nv, No, No, No, 1}, vals(No * No * No * Nv, 0.0));
  ip_state_result r;
  capture_stdout([&] { r = cisdi_ip_states_solve({}, 0.0, No, Nv, 0, 3, 20, 1e-10); });
  if (!mp_master()) return;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.roots[k], koopmans[k], 1e-10);
}

TEST_F(IonisedStates, SubspaceWithoutRoomEndsWithAMessage) {
  ip_state_result r;
  const std::string out =
      capture_stdout([&] { r = cisdi_ip_states_solve({}, 0.0, No, Nv, 0, 3, 2, 1e-12); });
  EXPECT_FALSE(r.converged);
  if (mp_master()) EXPECT_NE(out.find(" no convergence!\n State  1"), std::string::npos) << out;
}

TEST_F(IonisedStates, StartVectorsBeyondTheOccupiedOrbitals) {
  // Six states of the 36: two start in the two-hole-one-particle space.
  ip_state_result r;
  capture_stdout([&] { r = cisdi_ip_states_solve({}, 0.0, No, Nv, 5, 6, 12, 1e-10); });
  EXPECT_TRUE(r.converged);
  if (mp_master())
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.roots[k], cisdi_roots[k], 1e-9);
}

// <u|v> of the metric, on every node.
double metric(const char* xo, const char* Xv, const char* yo, const char* Yv) {
  double v = 0;
  dot_records_o(xo, yo, &v, 0, 0, 1, No);
  dot_records_voo(Xv, Yv, &v, 0, 0, 1, No, Nv);
  mp_bcast(&v, 1, 0);
  return v;
}

TEST_F(IonisedStates, ProductsAreSelfAdjointAndCcsdiAtZeroAmplitudesIsCisdi) {
  for (const char* name : {"ci.xa", "ci.xb", "ci.sa", "ci.sb", "ci.sc"})
    alloc_dist_record(name, No, 1, 0, 0, 1);
  for (const char* name : {"ci.Xa", "ci.Xb", "ci.Sa", "ci.Sb", "ci.Sc"})
    alloc_dist_record(name, 1, Nv, No, No, 1);
  put_record(one_hole("ci.xa"), random_values(No, 31));
  put_record(one_hole("ci.xb"), random_values(No, 32));
  put_record(two_hole("ci.Xa"), random_values(No * No * Nv, 33));
  put_record(two_hole("ci.Xb"), random_values(No * No * Nv, 34));
  const ip_state_names r;
  cisdi_ip_sigma(r, "ci.xa", "ci.Xa", "ci.sa", "ci.Sa", No, Nv);
  cisdi_ip_sigma(r, "ci.xb", "ci.Xb", "ci.sb", "ci.Sb", No, Nv);
  EXPECT_NEAR(metric("ci.xa", "ci.Xa", "ci.sb", "ci.Sb"),
              metric("ci.sa", "ci.Sa", "ci.xb", "ci.Xb"), 1e-12);
  // CCSDI at T = 0 (the amplitude records hold zeros after water_closed_records).
  alloc_dist_record("ci.Qo", No, 1, 0, 0, 1);
  alloc_dist_record("ci.Qoo", No, No, 0, 0, 1);
  alloc_dist_record("ci.Qvv", Nv, Nv, 0, 0, 1);
  alloc_dist_record("ci.Qvo", Nv, No, 0, 0, 1);
  alloc_dist_record("ci.Qvvoo", Nv, Nv, No, No, 1);
  alloc_dist_record("ci.Avvoo", Nv, Nv, No, No, 1);
  put_record({"ci.Tvo", Nv, No, 1, 0, 1}, vals(No * Nv, 0.0));
  put_record({"ci.Tvvoo", Nv, Nv, No, No, 1}, vals(No * No * Nv * Nv, 0.0));
  ccsdi_ip_sigma(r, "ci.xa", "ci.Xa", "ci.sc", "ci.Sc", No, Nv);
  EXPECT_EQ(gather_record(one_hole("ci.sc")), gather_record(one_hole("ci.sa")));
  const vals a = gather_record(two_hole("ci.Sa")), c = gather_record(two_hole("ci.Sc"));
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(c[k], a[k], 1e-14);
}

// lambda = <X|sigma(X)> of the state in the work records (Tvo, Tvvoo), on every node.
double state_lambda() {
  const ip_state_names r;
  cisdi_ip_sigma(r, "ci.Tvo", "ci.Tvvoo", "ci.sa", "ci.Sa", No, Nv);
  return metric("ci.Tvo", "ci.Tvvoo", "ci.sa", "ci.Sa");
}

TEST_F(IonisedStates, DensityBlocksAreDerivativesOfTheStateEnergy) {
  ip_state_result st;
  capture_stdout([&] { st = cisdi_ip_states_solve({}, 0.0, No, Nv, 1, 2, 20, 1e-11); });
  alloc_dist_record("ci.sa", No, 1, 0, 0, 1);
  alloc_dist_record("ci.Sa", 1, Nv, No, No, 1);
  // The blocks into records of their own, of the shapes of those the product reads.
  const test_record oo{"d.oo", No, No, 1, 0, 1}, vo{"d.vo", Nv, No, 1, 0, 1},
      vv{"d.vv", Nv, Nv, 1, 0, 1}, oooo{"d.oooo", No, No, No, No, 1},
      vooo{"d.vooo", Nv, No, No, No, 1}, vvoo{"d.vvoo", Nv, Nv, No, No, 1},
      vovo{"d.vovo", Nv, Nv, No, No, 1};
  for (const test_record& t : {oo, vo, vv, oooo, vooo, vvoo, vovo})
    alloc_dist_record(t.name, t.P, t.Q, t.B, t.R, t.K);
  ip_density_names d;
  d.oo = "d.oo", d.vo = "d.vo", d.vv = "d.vv", d.oooo = "d.oooo", d.vooo = "d.vooo",
  d.vvoo = "d.vvoo", d.vovo = "d.vovo";
  cisdi_density(d, "ci.Tvo", "ci.Tvvoo", No, Nv);
  const double lambda = state_lambda();
  if (mp_master()) EXPECT_NEAR(lambda, st.roots[1], 1e-10);
  // Each block against the central difference of lambda in the record it names; the diagonals
  // of oo and vv against the orbital energies.
  struct block {
    test_record density, record;
  };
  const block blocks[] = {
      {vo, {"ci.Fvo", Nv, No, 1, 0, 1}},       {vooo, {"ci.Rvooo", Nv, No, No, No, 1}},
      {oooo, {"ci.Roooo", No, No, No, No, 1}}, {vvoo, {"ci.Rvvoo", Nv, Nv, No, No, 1}},
      {vovo, {"ci.Rvovo", Nv, Nv, No, No, 1}}, {oo, {"ci.eo", 1, No, 1, 0, 1}},
      {vv, {"ci.ev", 1, Nv, 1, 0, 1}}};
  const double h = 1e-4;
  for (const block& b : blocks) {
    SCOPED_TRACE(b.record.name);
    const vals dens = gather_record(b.density), base = gather_record(b.record);
    const int n = static_cast<int>(base.size());
    for (int k = 0; k < n; k += std::max(1, n / 7)) {
      vals x = base;
      x[k] = base[k] + h;
      put_record(b.record, x);
      const double up = state_lambda();
      x[k] = base[k] - h;
      put_record(b.record, x);
      const double down = state_lambda();
      put_record(b.record, base);
      // An orbital energy is the diagonal element of its block.
      const int n_o = b.record.name == "ci.eo" ? No : Nv;
      const double want = b.density.R == 0 && b.record.R == 0 && b.record.P == 1
                              ? dens[static_cast<std::size_t>(k) * n_o + k]
                              : dens[k];
      EXPECT_NEAR((up - down) / (2 * h), want, 1e-8) << "element " << k;
    }
  }
}

TEST_F(IonisedStates, CcsdiStateAfterCcsd) {
  cc_closed_counts c;
  c.N = water_N, c.Nc = water_Nc, c.No = No, c.Nv = Nv, c.n = 100, c.k = 5, c.tau = 1e-12;
  double E = 0;
  capture_stdout([&] { ccsd_solve_r({}, c, 0.0, &E); });
  ip_state_names r;
  r.x = "ci.Uvo", r.X = "ci.Uvvoo";
  ip_state_result s;
  const std::string out =
      capture_stdout([&] { s = ccsdi_ip_state_solve(r, 0.0, No, Nv, 200, 1e-10); });
  EXPECT_TRUE(s.converged) << out;
  if (mp_master()) {
    EXPECT_NEAR(s.E, ccsdi_root, 1e-9);
    EXPECT_EQ(out.rfind(" iter= 0: E=", 0), 0u) << out;
  }
}

} // namespace
} // namespace molvane
