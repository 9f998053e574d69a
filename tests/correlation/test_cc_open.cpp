// The open-shell residuals and drivers on the integrals of water/STO-3G: the doublet cation
// run unrestricted (frozen O 1s: Noa = 4, Nob = 3, Nva = 2, Nvb = 3) for the whole residual
// tables (T = 0 gives (F, R); the Jacobians of CCSD and CCD at T = 0 by central differences are
// the linear maps of CISD and CID; CCSD with T1 = 0 is CCD; the same-spin blocks stay
// antisymmetric and Tba is the block transpose of Tab; the AO ladder equals the stored one), and
// the closed shell through the open drivers against the closed-shell drivers, the iteration
// lines and the refusals. On 1, 2 and 3 processes.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_open.h"
#include "correlation/amplitudes/corr_front_open.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/transform/motrans.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"
#include "tests/correlation/cc_open_test_support.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/scf_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using i64 = std::int64_t;
using testing::gather_record;
using testing::put_record;
using testing::store_test;
using testing::test_record;
using namespace testing::ucc;

class OpenResiduals : public store_test {
protected:
  void SetUp() override {
    store_test::SetUp();
    const int n = water_uhf(5, 4);
    d = {n, 1, 4, 3, n - 5, n - 4};
    testing::capture_stdout([&] { rec = response_records(d); });
  }
  void TearDown() override {
    rec.reset();
    store_test::TearDown();
  }
  dims d{};
  std::unique_ptr<record_stack> rec;
};

TEST_F(OpenResiduals, WholeTables) {
  const auto work = work_records(d);
  const shapes s(d);
  const cc_open_names r;
  const int oa = d.oa, ob = d.ob, va = d.va, vb = d.vb;
  const std::function<void()> cid = [&] { cid_residual_u(r, oa, ob, va, vb, 1); },
                              ccd = [&] { ccd_residual_u(r, oa, ob, va, vb, 1); },
                              cisd = [&] { cisd_residual_u(r, oa, ob, va, vb); },
                              ccsd = [&] { ccsd_residual_u(r, oa, ob, va, vb, 1); };
  // T = 0: G = (F, R) for every residual (CID and CCD leave the singles untouched).
  const amps zero = scaled(random_amps(d, s, 1, 1.0, true), 0.0);
  amps fr;
  fr.x[0] = gather_record({"ci.Fvoa", va, oa, 1, 0, 1});
  fr.x[1] = gather_record({"ci.Fvob", vb, ob, 1, 0, 1});
  fr.x[2] = gather_record({"ci.Rvvooaa", va, va, oa, oa, 1});
  fr.x[3] = gather_record({"ci.Rvvoobb", vb, vb, ob, ob, 1});
  fr.x[4] = gather_record({"ci.Rvvooab", va, vb, oa, ob, 1});
  EXPECT_GT(testing::max_abs(fr.x[4]), 1e-3);
  EXPECT_LT(max_difference(residual_at(cid, s, zero), fr, 2), 1e-14);
  EXPECT_LT(max_difference(residual_at(ccd, s, zero), fr, 2), 1e-14);
  EXPECT_LT(max_difference(residual_at(cisd, s, zero), fr), 1e-14);
  EXPECT_LT(max_difference(residual_at(ccsd, s, zero), fr), 1e-14);

  // The Jacobians at T = 0 by central differences: CCSD's is the linear map of CISD, CCD's that
  // of CID (L X = G(X) - G(0) of the affine CI residuals).
  const double eps = 1e-4;
  for (const bool singles : {true, false}) {
    SCOPED_TRACE(singles ? "CCSD against CISD" : "CCD against CID");
    const amps x = random_amps(d, s, 11, 0.5, singles);
    const std::function<void()>& cc = singles ? ccsd : ccd;
    const std::function<void()>& ci = singles ? cisd : cid;
    const amps p = residual_at(cc, s, scaled(x, eps)), m = residual_at(cc, s, scaled(x, -eps));
    const amps l = residual_at(ci, s, x), l0 = residual_at(ci, s, zero);
    amps j = p, lin = l;
    double size = 0;
    for (int k = singles ? 0 : 2; k < 5; ++k)
      for (std::size_t e = 0; e < p.x[k].size(); ++e) {
        j.x[k][e] = (p.x[k][e] - m.x[k][e]) / (2 * eps);
        lin.x[k][e] = l.x[k][e] - l0.x[k][e];
        size = std::max(size, std::abs(lin.x[k][e]));
      }
    EXPECT_GT(size, 1e-2);
    EXPECT_LT(max_difference(j, lin, singles ? 0 : 2), 1e-7 * size);
  }

  // CCSD with T1 = 0 is CCD in the doubles; the same-spin blocks of G stay antisymmetric and
  // Tba is the block transpose of Tab after every call.
  const amps t = random_amps(d, s, 21, 0.3, false);
  const amps gccsd = residual_at(ccsd, s, t), gccd = residual_at(ccd, s, t);
  EXPECT_GT(testing::max_abs(gccd.x[4]), 1e-3);
  EXPECT_LT(max_difference(gccsd, gccd, 2), 1e-13);
  const amps t1 = random_amps(d, s, 31, 0.3, true);
  for (const auto& [label, run] : {std::pair{"CID", cid}, std::pair{"CCD", ccd},
                                   std::pair{"CISD", cisd}, std::pair{"CCSD", ccsd}}) {
    SCOPED_TRACE(label);
    const amps g = residual_at(run, s, t1);
    for (int k = 2; k < 4; ++k) {
      const int o = k == 2 ? oa : ob, v = k == 2 ? va : vb;
      const auto at = [&](int a, int b, int i, int j) {
        return ((std::size_t(j) * o + i) * v + b) * v + a;
      };
      double worst = 0;
      for (int j = 0; j < o; ++j)
        for (int i = 0; i < o; ++i)
          for (int b = 0; b < v; ++b)
            for (int a = 0; a < v; ++a) {
              const double y = g.x[k][at(a, b, i, j)];
              worst = std::max({worst, std::abs(y + g.x[k][at(b, a, i, j)]),
                                std::abs(y + g.x[k][at(a, b, j, i)])});
            }
      EXPECT_LT(worst, 1e-14);
    }
    if (std::string(label) == "CID") continue; // CID never reads Tba
    const vec ba = gather_record(s.tba);
    double worst = 0;
    for (int j = 0; j < ob; ++j)
      for (int i = 0; i < oa; ++i)
        for (int b = 0; b < vb; ++b)
          for (int a = 0; a < va; ++a)
            worst =
                std::max(worst, std::abs(ba[((std::size_t(i) * ob + j) * va + a) * vb + b] -
                                         t1.x[4][((std::size_t(j) * oa + i) * vb + b) * va + a]));
    EXPECT_EQ(worst, 0.0);
  }

  // The AO ladder after the residual without the stored vvvv term equals the stored one.
  cc_ladder_u_names l;
  l.Tnn_aa = r.Tnnaa, l.Tnn_bb = r.Tnnbb, l.Tnn_ab = r.Tnnab;
  l.Gnn_aa = r.Gnnaa, l.Gnn_bb = r.Gnnbb, l.Gnn_ab = r.Gnnab;
  l.T_aa = r.Taa, l.T_bb = r.Tbb, l.T_ab = r.Tab, l.G_aa = r.Gaa, l.G_bb = r.Gbb, l.G_ab = r.Gab;
  const amps g4 = residual_at(ccsd, s, t1), gao = residual_at(
                                                [&] {
                                                  ccsd_residual_u(r, oa, ob, va, vb, 0);
                                                  cc_ladder_ao_u(l, d.N, d.Nc, oa, ob, va, vb);
                                                },
                                                s, t1);
  EXPECT_LT(max_difference(g4, gao), 1e-12);
}

// The driver lines: n = 1 runs one pass without DIIS; a threshold never met ends with " no
// convergence!" and five DIIS coefficients from the fifth pass on; an iteration limit below 1
// and a stored-ladder call without vvvv records stop before any work.
TEST_F(OpenResiduals, DriverLinesAndRefusals) {
  cc_open_names r;
  cc_open_counts c;
  c.N = d.N, c.Nc = d.Nc, c.Noa = d.oa, c.Nob = d.ob, c.Nva = d.va, c.Nvb = d.vb;
  c.n = 1, c.tau = 1e-12;
  double E = 0;
  std::string out = testing::node0_output([&] { cisd_solve_u(r, c, 0.0, &E); });
  if (mp_master()) {
    EXPECT_NE(out.find("\n\n CISD:\n No= 4, 3, Nv=  2,  3\n     E(2)a ="), std::string::npos)
        << out;
    EXPECT_NE(out.find("t1=0.0"), std::string::npos) << out;
    EXPECT_NE(out.find(" it.  0: E ="), std::string::npos) << out;
    EXPECT_EQ(out.find(" diis:"), std::string::npos) << out;
    EXPECT_NE(out.find(" no convergence!"), std::string::npos) << out;
  }
  c.n = 8, c.tau = 1e-30;
  out = testing::node0_output([&] { ccsd_solve_u(r, c, -1.0, &E); });
  if (mp_master()) {
    EXPECT_NE(out.find(" it.  7: E ="), std::string::npos) << out;
    EXPECT_NE(out.find(" no convergence!"), std::string::npos) << out;
    EXPECT_NE(out.find("\n T1="), std::string::npos) << out;
    EXPECT_NE(out.find(" E(CCSD) = "), std::string::npos) << out;
    // The " diis:" line of pass 6 (the last before pass 7) lists five coefficients.
    const std::size_t last = out.rfind(" diis:");
    const std::string line = out.substr(last, out.find('\n', last) - last);
    EXPECT_EQ(std::count(line.begin(), line.end(), '.'), 5) << line;
  }
  c.n = 0;
  testing::expect_collective_stop([&] { ccd_solve_u(r, c, 0.0, &E); },
                                  "CCD: iteration limit 0 below 1");
  c.n = 5;
  r.Rvvvvbb = {};
  testing::expect_collective_stop([&] { cisd_solve_u(r, c, 0.0, &E); },
                                  "CISD: the stored ladder needs the vvvv integral record of the "
                                  "bb block (ci.Rvvvvbb), and none was named");
  testing::expect_collective_stop([&] { ccsd_solve_u(r, c, 0.0, &E); }, "ci.Rvvvvbb");
}

// A closed shell through the open drivers gives the closed-shell energies, with E(2)aa = E(2)bb
// (and E(2)a = E(2)b), on both ladders.
TEST_F(store_test, ClosedShellThroughTheOpenDrivers) {
  using namespace testing;
  water_closed_records();
  if (mp_master()) {
    write_doubles("Cb", read_doubles("Ca"));
    write_doubles("Fb", read_doubles("Fa"));
  }
  const dims d{water_N, water_Nc, water_No, water_No, water_Nv, water_Nv};
  std::unique_ptr<record_stack> rec;
  capture_stdout([&] { rec = response_records(d); });

  cc_closed_counts cc;
  cc.N = water_N, cc.Nc = water_Nc, cc.No = water_No, cc.Nv = water_Nv, cc.n = 60, cc.k = 5;
  cc.tau = 1e-11;
  cc_open_counts oc;
  oc.N = d.N, oc.Nc = d.Nc, oc.Noa = oc.Nob = d.oa, oc.Nva = oc.Nvb = d.va, oc.n = 60;
  oc.tau = 1e-11;
  using closed_driver =
      cc_iteration_result (*)(const cc_closed_names&, const cc_closed_counts&, double, double*);
  using open_driver =
      cc_iteration_result (*)(const cc_open_names&, const cc_open_counts&, double, double*);
  const struct {
    const char* label;
    closed_driver closed;
    open_driver open;
    bool singles;
  } cases[] = {{"CID", cid_solve_r_v4, cid_solve_u, false},
               {"CCD", ccd_solve_r, ccd_solve_u, false},
               {"CISD", cisd_solve_r, cisd_solve_u, true},
               {"CCSD", ccsd_solve_r, ccsd_solve_u, true}};
  const std::regex part(" E\\(2\\)(a|b|aa|bb) *=\\s*(\\S+)");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    double Ec = 0, Eo = 0, Eao = 0;
    capture_stdout([&] { k.closed(cc_closed_names{}, cc, 0.0, &Ec); });
    cc_open_counts stored = oc;
    const std::string out = node0_output([&] { k.open(cc_open_names{}, stored, 0.0, &Eo); });
    if (std::string(k.label) != "CISD") {
      cc_open_counts ao = oc;
      ao.ladder = 1;
      cc_open_names r;
      r.Rvvvvaa = r.Rvvvvbb = r.Rvvvvab = {};
      capture_stdout([&] { k.open(r, ao, 0.0, &Eao); });
    }
    if (!mp_master()) continue;
    EXPECT_LT(Ec, -1e-2);
    EXPECT_NEAR(Eo, Ec, 1e-10);
    if (std::string(k.label) != "CISD") EXPECT_NEAR(Eao, Eo, 1e-10);
    std::map<std::string, double> e2;
    for (auto m = std::sregex_iterator(out.begin(), out.end(), part); m != std::sregex_iterator();
         ++m)
      e2[(*m)[1]] = std::stod((*m)[2]);
    ASSERT_EQ(e2.size(), k.singles ? 4u : 2u) << out;
    EXPECT_EQ(e2["aa"], e2["bb"]);
    EXPECT_LT(e2["aa"], -1e-4);
    if (k.singles) EXPECT_EQ(e2["a"], e2["b"]);
  }
}

// For a closed shell (Ca = Cb) and pair-symmetric doubles t, with Taa = Tbb = t - t^T, Tab = t
// and T1a = T1b = t1, the closed-shell CCSD residual is the singles and the mixed-spin block of
// the open one: every term of the two tables, the scalar products of four singles among them.
TEST_F(store_test, ClosedShellCcsdResidualIsTheMixedBlockOfTheOpenOne) {
  using namespace testing;
  water_closed_records();
  if (mp_master()) {
    write_doubles("Cb", read_doubles("Ca"));
    write_doubles("Fb", read_doubles("Fa"));
  }
  const dims d{water_N, water_Nc, water_No, water_No, water_Nv, water_Nv};
  std::unique_ptr<record_stack> rec;
  capture_stdout([&] { rec = response_records(d); });
  const auto work = work_records(d);
  const int No = water_No, Nv = water_Nv;
  record_stack closed; // the work records of the closed-shell residual
  for (const char* name : {"ci.Gvo", "ci.Qvo"}) closed.add(name, Nv, No, 1, 0);
  for (const char* name : {"ci.Gvvoo", "ci.Avvoo", "ci.Qvvoo"}) closed.add(name, Nv, Nv, No, No);
  closed.add("ci.Qoo", No, No, 1, 0);
  closed.add("ci.Qvv", Nv, Nv, 1, 0);
  closed.add("ci.Qoooo", No, No, No, No);
  closed.add("ci.Qvooo", Nv, No, No, No);
  const shapes s(d);
  const auto at = [&](int a, int b, int i, int j) { return ((j * No + i) * Nv + b) * Nv + a; };
  for (const double x1 : {0.0, 0.1, 0.3}) {
    SCOPED_TRACE(x1);
    const vec t1 = random_values(No * Nv, 5, x1);
    vec t2 = random_values(No * No * Nv * Nv, 6, 0.1), taa(t2.size());
    for (int j = 0; j < No; ++j)
      for (int i = 0; i < No; ++i)
        for (int b = 0; b < Nv; ++b)
          for (int a = 0; a < Nv; ++a)
            if (at(a, b, i, j) < at(b, a, j, i)) t2[at(b, a, j, i)] = t2[at(a, b, i, j)];
    for (int j = 0; j < No; ++j)
      for (int i = 0; i < No; ++i)
        for (int b = 0; b < Nv; ++b)
          for (int a = 0; a < Nv; ++a)
            taa[at(a, b, i, j)] = t2[at(a, b, i, j)] - t2[at(b, a, i, j)];
    put_record({"ci.Tvo", Nv, No, 1, 0, 1}, t1);
    put_record({"ci.Tvvoo", Nv, Nv, No, No, 1}, t2);
    ccsd_residual_r(cc_closed_names{}, No, Nv);
    const vec g1 = gather_record({"ci.Gvo", Nv, No, 1, 0, 1}),
              g2 = gather_record({"ci.Gvvoo", Nv, Nv, No, No, 1});
    amps t;
    t.x[0] = t.x[1] = t1, t.x[2] = t.x[3] = taa, t.x[4] = t2;
    const cc_open_names r;
    const amps g = residual_at([&] { ccsd_residual_u(r, No, No, Nv, Nv, 1); }, s, t);
    EXPECT_GT(max_abs(g2), 0.1);
    EXPECT_LT(testing::max_difference(g1, g.x[0]), 1e-14);
    EXPECT_LT(testing::max_difference(g2, g.x[4]), 1e-14);
  }
}

} // namespace
} // namespace molvane
