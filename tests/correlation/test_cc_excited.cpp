// One excited state of closed-shell CCSD (CCSDSD) on water/STO-3G (O 1s frozen: No = 4, Nv = 2)
// on 1, 2 and 3 processes: from the first, second and third CIS roots the state energies equal
// the EOM-CCSD roots of the determinant reference (tools/states_reference.py: the eigenvalues of
// exp(-T) (H - E_HF) exp(T) over the singles and doubles, which the solver's E + E_HF is); the
// lines of the guess and of the iteration, the unit weights; the doubles guess of zero singles
// refused as a zero vector; the right product against the central difference of the residual;
// the left-hand vector: its eigenvalue equals the right one, <V|U> = 1,
// and the left product is the transpose of the right one (<V M|U> = <V|M U>, random U and V,
// zero for V = 0); the doubles guess of zero singles is zero.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_excited.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/cis/cis_mo.h"
#include "correlation/densities/cc_density_excited.h"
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
    alloc_dist_record("ci.Vvo", Nv, No, 1, 0, 1);
    alloc_dist_record("ci.Vvvoo", Nv, Nv, No, No, 1);
    alloc_dist_record("ci.U1", Nv, No, 0, 0, 3);
    cc_closed_counts c;
    c.N = water_N, c.Nc = water_Nc, c.No = No, c.Nv = Nv, c.n = 100, c.k = 5, c.tau = 1e-12;
    double E = 0;
    capture_stdout([&] {
      ccsd_solve_r({}, c, 0.0, &E);
      corr_cis("ci.eo", "ci.ev", "ci.Rvvoo", "ci.Rvovo", "ci.U1", No, Nv, 3, 1e-10);
    });
  }
  struct vectors {
    std::vector<double> t1, t2;
  };
  static int at(int i, int j, int a, int b) { return ((i * No + j) * Nv + a) * Nv + b; }
  static vectors get(const char* one, const char* two) {
    return {gather_record({one, Nv, No, 1, 0}), gather_record({two, Nv, Nv, No, No})};
  }
  static void set(const char* one, const char* two, const vectors& x) {
    write_record({one, Nv, No, 1, 0}, x.t1);
    write_record({two, Nv, Nv, No, No}, x.t2);
  }
  // The closed-shell product <x|y> (every node).
  static double dot(const vectors& x, const vectors& y) {
    double s = 0;
    for (std::size_t k = 0; k < x.t1.size(); ++k) s += 2 * x.t1[k] * y.t1[k];
    for (int i = 0; i < No; ++i)
      for (int j = 0; j < No; ++j)
        for (int a = 0; a < Nv; ++a)
          for (int b = 0; b < Nv; ++b)
            s += x.t2[at(i, j, a, b)] * (2 * y.t2[at(i, j, a, b)] - y.t2[at(i, j, b, a)]);
    return s;
  }
  // Random singles and pair-symmetric doubles.
  static vectors random(unsigned seed, double x) {
    vectors r{random_values(No * Nv, seed, x), random_values(No * No * Nv * Nv, seed + 1, x)};
    for (int i = 0; i < No; ++i)
      for (int j = 0; j < No; ++j)
        for (int a = 0; a < Nv; ++a)
          for (int b = 0; b < Nv; ++b) r.t2[at(j, i, b, a)] = r.t2[at(i, j, a, b)];
    return r;
  }
  // M x (right) or x M (left), with the work records of the products.
  static vectors product(bool right, const vectors& x) {
    if (right)
      set("ci.Uvo", "ci.Uvvoo", x);
    else
      set("ci.Vvo", "ci.Vvvoo", x);
    record_stack work;
    cc_closed_work_records(work, {}, {}, true, No, Nv);
    if (right)
      ccsdsd_right_product_r({}, {}, No, Nv);
    else
      ccsdsd_left_product_r({}, {}, No, Nv);
    return get("ci.Gvo", "ci.Gvvoo");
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
    ccsdsd_state_result st;
    const std::string out =
        capture_stdout([&] { st = ccsdsd_state_solve_r({}, {}, -1.0, No, Nv, 200, 8, 1e-10); });
    const cc_iteration_result& r = st.right;
    EXPECT_TRUE(r.converged) << out;
    EXPECT_TRUE(st.left.converged) << out;
    // The left-hand vector: <V|U> = 1 and V M = E V, its eigenvalue <V|V M> / <V|V>.
    const vectors u = get("ci.Uvo", "ci.Uvvoo"), v = get("ci.Vvo", "ci.Vvvoo");
    const vectors vm = product(false, v);
    if (!mp_master()) continue;
    EXPECT_NEAR(dot(v, u), 1.0, 1e-12);
    EXPECT_NEAR(dot(v, vm) / dot(v, v), r.E, 1e-10);
    EXPECT_NEAR(r.E, eom[s], 1e-9);
    EXPECT_NEAR(r.tt1 + r.tt2, 1.0, 1e-12);
    EXPECT_EQ(out.rfind("\n T1=1.00000000, T2=", 0), 0u) << out;
    EXPECT_NE(out.find("\n\n it.  0: E ="), std::string::npos) << out;
    char total[64];
    std::snprintf(total, sizeof total, " Total Energy = %15.8lf\n T1 = ", -1.0 + r.E);
    EXPECT_NE(out.find(total), std::string::npos) << out;
  }
}

// The right product against a plain central difference of the residual of ccsd_residual_r at the
// converged amplitudes, G(T + hU) - G(T - hU) over 2h, with the energy term -<U|(F, R2)> T.
TEST_F(CcsdExcited, RightProductIsTheDerivativeOfTheResidual) {
  const vectors u = random(11, 0.3), t = get("ci.Tvo", "ci.Tvvoo");
  const vectors mu = product(true, u);
  const double h = 1e-4;
  vectors g[2];
  for (int s = 0; s < 2; ++s) {
    vectors ts = t;
    const double step = s == 0 ? h : -h;
    for (std::size_t i = 0; i < ts.t1.size(); ++i) ts.t1[i] += step * u.t1[i];
    for (std::size_t i = 0; i < ts.t2.size(); ++i) ts.t2[i] += step * u.t2[i];
    set("ci.Tvo", "ci.Tvvoo", ts);
    record_stack work;
    cc_closed_work_records(work, {}, {}, true, No, Nv);
    ccsd_residual_r({}, No, Nv);
    g[s] = get("ci.Gvo", "ci.Gvvoo");
  }
  set("ci.Tvo", "ci.Tvvoo", t);
  const vectors f = get("ci.Fvo", "ci.Rvvoo");
  const double uf = dot(u, f);
  double worst = 0, size = 0;
  for (int part = 0; part < 2; ++part) {
    const auto& a = part == 0 ? mu.t1 : mu.t2;
    const auto& p = part == 0 ? g[0].t1 : g[0].t2;
    const auto& m = part == 0 ? g[1].t1 : g[1].t2;
    const auto& tp = part == 0 ? t.t1 : t.t2;
    for (std::size_t i = 0; i < a.size(); ++i) {
      worst = std::max(worst, std::abs(a[i] - ((p[i] - m[i]) / (2 * h) - uf * tp[i])));
      size = std::max(size, std::abs(a[i]));
    }
  }
  EXPECT_GT(size, 1e-2);
  EXPECT_LT(worst, 1e-7 * size);
  // Zero in, zero out.
  const vectors zero{std::vector<double>(No * Nv), std::vector<double>(No * No * Nv * Nv)};
  const vectors z = product(true, zero);
  EXPECT_EQ(dot(z, z), 0.0);
}

TEST_F(CcsdExcited, LeftProductIsTheTransposeOfTheRightProduct) {
  const vectors u = random(1, 0.3), v = random(3, 0.3);
  const vectors mu = product(true, u), vm = product(false, v);
  const double vmu = dot(v, mu), vmu_left = dot(vm, u);
  EXPECT_GT(std::abs(vmu), 1e-3);
  EXPECT_NEAR(vmu_left, vmu, 1e-12 * std::abs(vmu));
  // Zero in, zero out.
  const vectors zero{std::vector<double>(No * Nv), std::vector<double>(No * No * Nv * Nv)};
  const vectors z = product(false, zero);
  EXPECT_EQ(dot(z, z), 0.0);
}

// The response source is the gradient of <V|M(T) U> in the amplitudes: <Y|W> = d/dk <V|M(T + kW)
// U> (five-point difference, exact for the cubic in k) for a random direction W.
TEST_F(CcsdExcited, SourceIsTheGradientOfTheStateEnergyInTheAmplitudes) {
  start_from(0);
  capture_stdout([&] { ccsdsd_state_solve_r({}, {}, 0.0, No, Nv, 200, 8, 1e-10); });
  const vectors u = get("ci.Uvo", "ci.Uvvoo"), v = get("ci.Vvo", "ci.Vvvoo"),
                t = get("ci.Tvo", "ci.Tvvoo"), w = random(7, 0.2);
  alloc_dist_record("ci.Zvo", Nv, No, 1, 0, 1);
  alloc_dist_record("ci.Zvvoo", Nv, Nv, No, No, 1);
  alloc_dist_record("ci.Yvo", Nv, No, 1, 0, 1);
  alloc_dist_record("ci.Yvvoo", Nv, Nv, No, No, 1);
  cc_response_names z;
  z.Y1 = "ci.Yvo", z.Y2 = "ci.Yvvoo";
  ccsdsd_source_r({}, {}, z, No, Nv);
  const vectors y = get("ci.Yvo", "ci.Yvvoo");
  const double k = 0.1, step[4] = {k, -k, 2 * k, -2 * k}, weight[4] = {8, -8, -1, 1};
  double slope = 0;
  for (int s = 0; s < 4; ++s) {
    vectors tk = t;
    for (std::size_t i = 0; i < tk.t1.size(); ++i) tk.t1[i] += step[s] * w.t1[i];
    for (std::size_t i = 0; i < tk.t2.size(); ++i) tk.t2[i] += step[s] * w.t2[i];
    set("ci.Tvo", "ci.Tvvoo", tk);
    slope += weight[s] / (12 * k) * dot(v, product(true, u));
  }
  set("ci.Tvo", "ci.Tvvoo", t);
  EXPECT_GT(std::abs(slope), 1e-3);
  EXPECT_NEAR(dot(y, w), slope, 1e-10 * std::max(1.0, std::abs(slope)));
}

TEST_F(CcsdExcited, DoublesGuessOfZeroSinglesIsZero) {
  put_record({"ci.Z1", Nv, No, 1, 0}, std::vector<double>(No * Nv, 0.0));
  put_record({"ci.Z2", Nv, Nv, No, No}, random_values(No * No * Nv * Nv, 5, 1.0));
  ccsdsd_doubles_guess_r({}, "ci.Z1", "ci.Z2", No, Nv);
  for (double x : gather_record({"ci.Z2", Nv, Nv, No, No})) EXPECT_EQ(x, 0.0);
  // Nonzero singles give nonzero doubles.
  put_record({"ci.Z3", Nv, No, 1, 0}, random_values(No * Nv, 6, 1.0));
  ccsdsd_doubles_guess_r({}, "ci.Z3", "ci.Z2", No, Nv);
  double s = 0;
  for (double x : gather_record({"ci.Z2", Nv, Nv, No, No})) s += x * x;
  EXPECT_GT(s, 1e-6);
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
