// The open-shell response equations of CCD, the CCD4S singles and their density terms, on the
// water cation/STO-3G run unrestricted (Noa = 4, Nob = 3, Nva = 2, Nvb = 3), the methyl
// radical/cc-pVDZ and water/STO-3G as a closed shell through the open-shell code: the response
// residual is the transpose of the Jacobian of Omega(T) = G(T) - <T|V> T in the open-shell inner
// product (central differences at random T, both ladders, the whole table), Z = 0 leaves G
// alone and the ba images are rebuilt; the solver makes the Lagrangian stationary and prints its
// lines; the closed shell gives the closed-shell multipliers in spin-blocked form, the
// closed-shell E(4)1 and its doubles term; E(4)1's doubles term is its derivative in T2; the
// density terms overwrite or add. On 1, 2 and 3 processes, the lines and multipliers compared
// with the one-process run.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_open.h"
#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/cc_response_u.h"
#include "correlation/amplitudes/corr_front_open.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/cc_open_test_support.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/scf_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing::ucc;
using testing::gather_record;
using testing::put_record;
using testing::store_test;
using testing::test_record;

// The open-shell inner product of two sets of blocks (singles a, b, doubles aa, bb, ab).
double dot(const amps& x, const amps& y) {
  const double w[5] = {1, 1, 0.25, 0.25, 1};
  double s = 0;
  for (int k = 0; k < 5; ++k)
    for (std::size_t e = 0; e < x.x[k].size(); ++e) s += w[k] * x.x[k][e] * y.x[k][e];
  return s;
}

amps axpy(const amps& x, double a, const amps& y) {
  amps z = x;
  for (int k = 0; k < 5; ++k)
    for (std::size_t e = 0; e < z.x[k].size(); ++e) z.x[k][e] += a * y.x[k][e];
  return z;
}

amps doubles_only(amps a) {
  for (int k = 0; k < 2; ++k) a.x[k].assign(a.x[k].size(), 0.0);
  return a;
}

// The derivative of f at 0 along h by central differences with one Richardson step (exact for
// polynomials up to degree 4).
amps derivative(const std::function<amps(double)>& f, double h) {
  const auto d = [&](double s) { return axpy(f(s), -1.0, f(-s)); };
  const amps a = d(h / 2), b = d(h);
  amps out = a;
  for (int k = 0; k < 5; ++k)
    for (std::size_t e = 0; e < a.x[k].size(); ++e)
      out.x[k][e] = (8 * a.x[k][e] - b.x[k][e]) / (6 * h);
  return out;
}

// The residual norms of the " it.%3d: G =%12.10lf" lines, in order.
vec iteration_norms(const std::string& text) {
  vec g;
  for (std::size_t k = text.find(" it."); k != std::string::npos; k = text.find(" it.", k + 1))
    g.push_back(std::stod(text.substr(text.find("G =", k) + 3)));
  return g;
}

// The multiplier and right-hand-side records in the shapes of the amplitudes.
struct multipliers {
  test_record z1a, z1b, zaa, zbb, zab, zba, rba;
  explicit multipliers(const dims& d)
      : z1a{"ci.Zvoa", d.va, d.oa, 1, 0, 1}, z1b{"ci.Zvob", d.vb, d.ob, 1, 0, 1},
        zaa{"ci.Zvvooaa", d.va, d.va, d.oa, d.oa, 1}, zbb{"ci.Zvvoobb", d.vb, d.vb, d.ob, d.ob, 1},
        zab{"ci.Zvvooab", d.va, d.vb, d.oa, d.ob, 1}, zba{"ci.Zvvooba", d.vb, d.va, d.ob, d.oa, 1},
        rba{"ci.Rvvooba", d.vb, d.va, d.ob, d.oa, 1} {}
  void put(const amps& z) const {
    put_record(z1a, z.x[0]);
    put_record(z1b, z.x[1]);
    put_record(zaa, z.x[2]);
    put_record(zbb, z.x[3]);
    put_record(zab, z.x[4]);
    put_record(zba, vec(size_of(zba), std::nan("")));
  }
  amps get() const {
    amps z;
    z.x[0] = gather_record(z1a), z.x[1] = gather_record(z1b);
    z.x[2] = gather_record(zaa), z.x[3] = gather_record(zbb), z.x[4] = gather_record(zab);
    return z;
  }
};

// The largest deviation of a ba record from the block transpose of its ab partner (ab: row j of
// Nob, block i of Noa, [b][a]; ba: row i, block j, [a][b]).
double transpose_error(const vec& ab, const vec& ba, const dims& d) {
  double worst = 0;
  for (int j = 0; j < d.ob; ++j)
    for (int i = 0; i < d.oa; ++i)
      for (int b = 0; b < d.vb; ++b)
        for (int a = 0; a < d.va; ++a)
          worst =
              std::max(worst, std::abs(ba[((std::size_t(i) * d.ob + j) * d.va + a) * d.vb + b] -
                                       ab[((std::size_t(j) * d.oa + i) * d.vb + b) * d.va + a]));
  return worst;
}

struct problem {
  const dims& d;
  const shapes& s;
  const multipliers& m;
  bool ao;      // the ladder from the AO integrals
  bool singles; // CCSD, else CCD

  cc_open_names names() const {
    cc_open_names r;
    if (ao) r.Rvvvvaa = r.Rvvvvbb = r.Rvvvvab = {};
    return r;
  }
  cc_ladder_u_names ladder(bool response) const {
    const cc_open_names r;
    cc_ladder_u_names l;
    l.Tnn_aa = response ? r.Znnaa : r.Tnnaa, l.Tnn_bb = response ? r.Znnbb : r.Tnnbb,
    l.Tnn_ab = response ? r.Znnab : r.Tnnab;
    l.Gnn_aa = response ? r.Ynnaa : r.Gnnaa, l.Gnn_bb = response ? r.Ynnbb : r.Gnnbb,
    l.Gnn_ab = response ? r.Ynnab : r.Gnnab;
    l.T_aa = response ? r.Zaa : r.Taa, l.T_bb = response ? r.Zbb : r.Tbb,
    l.T_ab = response ? r.Zab : r.Tab;
    l.G_aa = r.Gaa, l.G_bb = r.Gbb, l.G_ab = r.Gab;
    return l;
  }
  amps V() const {
    amps v;
    v.x[0] = gather_record({"ci.Fvoa", d.va, d.oa, 1, 0, 1});
    v.x[1] = gather_record({"ci.Fvob", d.vb, d.ob, 1, 0, 1});
    v.x[2] = gather_record({"ci.Rvvooaa", d.va, d.va, d.oa, d.oa, 1});
    v.x[3] = gather_record({"ci.Rvvoobb", d.vb, d.vb, d.ob, d.ob, 1});
    v.x[4] = gather_record({"ci.Rvvooab", d.va, d.vb, d.oa, d.ob, 1});
    return singles ? v : doubles_only(v);
  }
  // Omega(T) = G(T) - <T|V> T.
  amps omega(const amps& t) const {
    const amps g = residual_at(
        [&] {
          if (singles)
            ccsd_residual_u(names(), d.oa, d.ob, d.va, d.vb, ao ? 0 : 1);
          else
            ccd_residual_u(names(), d.oa, d.ob, d.va, d.vb, ao ? 0 : 1);
          if (ao) cc_ladder_ao_u(ladder(false), d.N, d.Nc, d.oa, d.ob, d.va, d.vb);
        },
        s, t);
    return axpy(singles ? g : doubles_only(g), -dot(t, V()), t);
  }
  // Z -> G(Z) - Y at T, the fixed shift included.
  amps response(const amps& t, const amps& z) const {
    m.put(z);
    const amps zero = scaled(z, 0.0);
    put_record(s.g1a, zero.x[0]);
    put_record(s.g1b, zero.x[1]);
    put_record(s.gaa, zero.x[2]);
    put_record(s.gbb, zero.x[3]);
    put_record(s.gab, zero.x[4]);
    const amps g = residual_at(
        [&] {
          if (singles)
            ccsd_response_residual_u(names(), d.oa, d.ob, d.va, d.vb, ao ? 0 : 1);
          else
            ccd_response_residual_u(names(), d.oa, d.ob, d.va, d.vb, ao ? 0 : 1);
          if (ao) cc_ladder_ao_u(ladder(true), d.N, d.Nc, d.oa, d.ob, d.va, d.vb);
        },
        s, t);
    return axpy(singles ? g : doubles_only(g), -dot(t, V()), z);
  }
  amps jacobian(const amps& t, const amps& x) const {
    return derivative([&](double h) { return omega(axpy(t, h, x)); }, 0.05);
  }
};

// The methyl radical/cc-pVDZ (psi4's structure and energy, tests/correlation/test_mp_open.cpp).
dims methyl() {
  testing::reset_store();
  const int n = testing::converged_scf(
      {6, 1, 1, 1},
      {0.0, 0.0, 0.0, 1.079, 0.0, 0.0, -0.5395, 0.934441, 0.0, -0.5395, -0.934441, 0.0}, 5, 4, 0,
      -39.563806764954904);
  return {n, 1, 4, 3, n - 5, n - 4};
}

dims water_cation() {
  const int n = water_uhf(5, 4);
  return {n, 1, 4, 3, n - 5, n - 4};
}

// The open-shell records with the vooo and vvvo blocks of the singles density terms.
std::unique_ptr<record_stack> records_of(const dims& d) {
  std::unique_ptr<record_stack> rec;
  testing::capture_stdout([&] { rec = response_records(d); });
  const cc_open_density_names dn;
  rec->add(dn.Pvoooaa, d.va, d.oa, d.oa, d.oa);
  rec->add(dn.Pvooobb, d.vb, d.ob, d.ob, d.ob);
  rec->add(dn.Pvoooba, d.vb, d.oa, d.ob, d.oa);
  rec->add(dn.Pvoooab, d.va, d.ob, d.oa, d.ob);
  rec->add(dn.Pvvvoaa, d.va, d.va, d.va, d.oa);
  rec->add(dn.Pvvvobb, d.vb, d.vb, d.vb, d.ob);
  rec->add(dn.Pvvvoba, d.vb, d.va, d.vb, d.oa);
  rec->add(dn.Pvvvoab, d.va, d.vb, d.va, d.ob);
  rec->add("ci.Yvvooba", d.vb, d.va, d.ob, d.oa);
  return rec;
}

cc_open_counts counts_of(const dims& d) {
  cc_open_counts c;
  c.N = d.N, c.Nc = d.Nc, c.Noa = d.oa, c.Nob = d.ob, c.Nva = d.va, c.Nvb = d.vb;
  c.n = 80, c.tau = 1e-11;
  return c;
}

// The water cation's records, shapes and the counts of its drivers (n = 80, tau = 1e-11).
struct cation_run {
  dims d = water_cation();
  std::unique_ptr<record_stack> rec = records_of(d);
  shapes s{d};
  multipliers m{d};
  cc_open_counts c = counts_of(d);
};

TEST_F(store_test, ResponseResidualsAreTheTransposedJacobian) {
  const struct {
    const char* label;
    dims (*system)();
  } cases[] = {{"water cation/STO-3G", water_cation}, {"methyl/cc-pVDZ", methyl}};
  for (const auto& [label, system] : cases) {
    SCOPED_TRACE(label);
    const dims d = system();
    std::unique_ptr<record_stack> rec;
    testing::capture_stdout([&] { rec = response_records(d); });
    const auto work = work_records(d);
    const shapes s(d);
    const multipliers m(d);
    // F != 0, so that the terms of the Fock blocks count.
    put_record({"ci.Fvoa", d.va, d.oa, 1, 0, 1}, testing::random_values(d.va * d.oa, 11, 0.05));
    put_record({"ci.Fvob", d.vb, d.ob, 1, 0, 1}, testing::random_values(d.vb * d.ob, 12, 0.05));
    for (const bool singles : {false, true}) {
      const amps t = random_amps(d, s, 21, 0.1, singles), x = random_amps(d, s, 31, 0.2, singles),
                 z = random_amps(d, s, 41, 0.2, singles);
      for (const bool ao : {false, true}) {
        SCOPED_TRACE(std::string(singles ? "CCSD, " : "CCD, ") + (ao ? "AO ladder" : "stored"));
        const problem p{d, s, m, ao, singles};
        const double lhs = dot(p.response(t, z), x), rhs = dot(z, p.jacobian(t, x));
        EXPECT_GT(std::abs(rhs), 1e-3);
        EXPECT_NEAR(lhs, rhs, 1e-9 * std::abs(rhs));
      }
      // Z = 0 leaves G alone; the ba images of T, Z and the vvoo integrals are rebuilt.
      const problem p{d, s, m, false, singles};
      const amps g0 = p.response(t, scaled(z, 0.0));
      for (int k = 0; k < 5; ++k) EXPECT_EQ(testing::max_abs(g0.x[k]), 0.0);
      p.response(t, z);
      EXPECT_EQ(transpose_error(z.x[4], gather_record(m.zba), d), 0.0);
      EXPECT_EQ(transpose_error(t.x[4], gather_record(s.tba), d), 0.0);
      EXPECT_EQ(transpose_error(p.V().x[4], gather_record(m.rba), d), 0.0);
    }
  }
}

// The derivative of the Lagrangian <T|V> + extra(T) + <Z|Omega(T)> at t along a random direction,
// against the size of <x|V> (the work records of the residuals made and freed here).
void expect_stationary(const problem& p, const amps& t, const amps& z,
                       const std::function<double(const amps&)>& extra = {}) {
  const amps x = random_amps(p.d, p.s, 51, 0.2, p.singles);
  const auto along = [&](const std::function<double(const amps&)>& f) {
    return derivative(
               [&](double h) {
                 amps v;
                 for (int k = 0; k < 5; ++k) v.x[k] = {f(axpy(t, h, x))};
                 return v;
               },
               0.01)
        .x[0][0];
  };
  const double de = extra ? along(extra) : 0.0; // before the residuals' work records
  const auto work = work_records(p.d);
  const double dL =
      de + along([&](const amps& th) { return dot(th, p.V()) + dot(z, p.omega(th)); });
  const double scale = std::abs(dot(x, p.V()));
  EXPECT_GT(scale, 1e-3);
  EXPECT_LT(std::abs(dL), 1e-8 * scale);
}

// E1(CCD) after the CCD amplitudes of the water cation: the Lagrangian <T|V> + <Z|Omega(T)> is
// stationary in T; the lines of the solver; n = 1 leaves Z = Y / D.
TEST_F(store_test, CcdResponseSolverMakesTheLagrangianStationary) {
  testing::cross_run cross("ccd_response_u");
  cation_run w;
  auto& [d, rec, s, m, c] = w;
  const cc_open_names r;
  double E = 0;
  testing::capture_stdout([&] { ccd_solve_u(r, c, 0.0, &E); });
  cc_iteration_result out;
  const std::string text =
      testing::node0_output([&] { out = ccd_response_solve_u(r, cc_open_rhs{}, c); });
  EXPECT_TRUE(out.converged);
  if (mp_master()) {
    EXPECT_EQ(text.find("\n\n E1(CCD):\n No= 4, 3, Nv=  2,  3\n it.  0: G ="), 0u) << text;
    EXPECT_NE(text.find(" diis:"), std::string::npos) << text;
  }
  const amps t =
      doubles_only(amps{{gather_record(s.t1a), gather_record(s.t1b), gather_record(s.taa),
                         gather_record(s.tbb), gather_record(s.tab)}});
  const amps z = doubles_only(m.get());
  if (mp_master()) {
    cross.check("lines", iteration_norms(text), 1e-10);
    cross.check("Z", z.x[4], 1e-10);
    cross.check("Zaa", z.x[2], 1e-10);
  }
  const problem p{d, s, m, false, false};
  expect_stationary(p, t, z);

  // n = 1: one line, no DIIS, Z = R / (e_i + e_j - e_a - e_b) (the start).
  c.n = 1;
  const std::string one =
      testing::node0_output([&] { out = ccd_response_solve_u(r, cc_open_rhs{}, c); });
  EXPECT_FALSE(out.converged);
  if (mp_master()) {
    EXPECT_NE(one.find(" it.  0: G ="), std::string::npos) << one;
    EXPECT_EQ(one.find(" it.  1:"), std::string::npos) << one;
    EXPECT_EQ(one.find(" diis:"), std::string::npos) << one;
    EXPECT_NE(one.find(" no convergence!"), std::string::npos) << one;
  }
  const vec eoa = gather_record({"ci.eoa", 1, d.oa, 1, 0, 1}),
            eob = gather_record({"ci.eob", 1, d.ob, 1, 0, 1}),
            eva = gather_record({"ci.eva", 1, d.va, 1, 0, 1}),
            evb = gather_record({"ci.evb", 1, d.vb, 1, 0, 1});
  const vec zab = gather_record(m.zab), rab = p.V().x[4];
  double worst = 0;
  for (int j = 0; j < d.ob; ++j)
    for (int i = 0; i < d.oa; ++i)
      for (int b = 0; b < d.vb; ++b)
        for (int a = 0; a < d.va; ++a) {
          const std::size_t k = ((std::size_t(j) * d.oa + i) * d.vb + b) * d.va + a;
          worst = std::max(worst, std::abs(zab[k] - rab[k] / (eoa[i] + eob[j] - eva[a] - evb[b])));
        }
  EXPECT_LT(worst, 1e-14);
  // A stored-ladder solve without the vvvv names stops before any work.
  cc_open_names nov = r;
  nov.Rvvvvab = {};
  c.n = 5;
  testing::expect_collective_stop([&] { ccd_response_solve_u(nov, cc_open_rhs{}, c); },
                                  "E1(CCD): the stored ladder needs the vvvv integral record of "
                                  "the ab block (ci.Rvvvvab)");
}

// E1(CCSD) after the CCSD amplitudes of the water cation: the Lagrangian is stationary in T1 and
// T2; the start from T / (1 + <T|T>) and from Y / D with Y = (F, R), and the AO ladder, give the
// same Z; the lines and timers; the sixth pass reuses slot 0 (five DIIS coefficients).
TEST_F(store_test, CcsdResponseSolverMakesTheLagrangianStationary) {
  testing::cross_run cross("ccsd_response_u");
  cation_run w;
  auto& [d, rec, s, m, c] = w;
  const cc_open_names r;
  double E = 0;
  testing::capture_stdout([&] { ccsd_solve_u(r, c, 0.0, &E); });
  cc_iteration_result out;
  const std::string text =
      testing::node0_output([&] { out = ccsd_response_solve_u(r, cc_open_rhs{}, c, 0); });
  EXPECT_TRUE(out.converged);
  if (mp_master()) {
    EXPECT_EQ(text.find("\n\n E1(CCSD):\n No= 4, 3, Nv=  2,  3\n it.  0: G ="), 0u) << text;
    EXPECT_NE(text.find(" time: CCSD Response"), std::string::npos) << text;
  }
  const amps t{{gather_record(s.t1a), gather_record(s.t1b), gather_record(s.taa),
                gather_record(s.tbb), gather_record(s.tab)}};
  const amps z = m.get();
  EXPECT_GT(testing::max_abs(z.x[0]), 1e-4);
  if (mp_master()) {
    cross.check("lines", iteration_norms(text), 1e-10);
    for (int k = 0; k < 5; ++k) cross.check("Z" + std::to_string(k), z.x[k], 1e-10);
  }
  std::string lines;
  testing::capture_stdout([&] { ccsd_response_solve_u(r, cc_open_rhs{}, c, 1); });
  EXPECT_LT(max_difference(m.get(), z), 1e-9);
  cc_open_counts ao = c;
  ao.ladder = 1;
  cc_open_names l = r;
  l.Rvvvvaa = l.Rvvvvbb = l.Rvvvvab = {};
  testing::capture_stdout([&] { ccsd_response_solve_u(l, cc_open_rhs{}, ao, 0); });
  EXPECT_LT(max_difference(m.get(), z), 1e-9);

  c.n = 8, c.tau = 1e-30;
  lines = testing::node0_output([&] { out = ccsd_response_solve_u(r, cc_open_rhs{}, c, 0); });
  EXPECT_FALSE(out.converged);
  if (mp_master()) {
    EXPECT_NE(lines.find(" it.  7: G ="), std::string::npos) << lines;
    EXPECT_NE(lines.find(" no convergence!"), std::string::npos) << lines;
    const std::size_t last = lines.rfind(" diis:");
    const std::string line = lines.substr(last, lines.find('\n', last) - last);
    EXPECT_EQ(std::count(line.begin(), line.end(), '.'), 5) << line;
  }
  expect_stationary({d, s, m, false, true}, t, z);
}

// The multipliers of a derivative run of CCD4S and CCD4ST after their energy lines (the front
// end's sequence): the Lagrangian E(CCD) + E(4)1 (+ E(4)3) + <Z|Omega(T)> is stationary in T2.
TEST_F(store_test, FrontEndMultipliersOfCcd4sAndCcd4st) {
  cation_run w;
  auto& [d, rec, s, m, c] = w;
  const cc_open_names r;
  const corr_open_counts n{d.N, d.Nc, d.oa, d.ob, d.va, d.vb};
  // CCD4S writes its singles density terms over the vooo and vvvo integrals (their records'
  // shapes); the Lagrangian below reads the integrals, which are put back after the multipliers.
  const std::vector<test_record> vooo_vvvo = {{std::string(r.Rvoooaa), d.va, d.oa, d.oa, d.oa},
                                              {std::string(r.Rvooobb), d.vb, d.ob, d.ob, d.ob},
                                              {std::string(r.Rvoooba), d.vb, d.oa, d.ob, d.oa},
                                              {std::string(r.Rvoooab), d.va, d.ob, d.oa, d.ob},
                                              {std::string(r.Rvvvoaa), d.va, d.va, d.va, d.oa},
                                              {std::string(r.Rvvvobb), d.vb, d.vb, d.vb, d.ob},
                                              {std::string(r.Rvvvoba), d.vb, d.va, d.vb, d.oa},
                                              {std::string(r.Rvvvoab), d.va, d.vb, d.va, d.ob}};
  std::vector<vec> integrals;
  for (const test_record& b : vooo_vvvo) integrals.push_back(gather_record(b));
  for (const char* k : {"CCD4S", "CCD4ST"}) {
    SCOPED_TRACE(k);
    double E = 0;
    cc_iteration_result out;
    const std::string text = testing::node0_output([&] {
      ccd_solve_u(r, c, 0.0, &E);
      corr_open_perturbative(k, &E, n);
      out = corr_open_multipliers(k, r, c);
    });
    EXPECT_TRUE(out.converged);
    if (mp_master()) {
      EXPECT_NE(text.find("\n\n E1(CCD):\n"), std::string::npos) << text;
    }
    const amps t =
        doubles_only(amps{{gather_record(s.t1a), gather_record(s.t1b), gather_record(s.taa),
                           gather_record(s.tbb), gather_record(s.tab)}});
    const amps z = doubles_only(m.get());
    // The singles density terms of the CCD4S singles: the occupied alpha diagonal.
    const vec t1a = gather_record(s.t1a), doa = gather_record({"ci.doa", 1, d.oa, 1, 0, 1});
    double sum = 0;
    for (int a = 0; a < d.va; ++a) sum += t1a[a] * t1a[a];
    if (std::string(k) == "CCD4S") {
      EXPECT_NEAR(doa[0], -sum, 1e-15);
      EXPECT_GT(testing::max_difference(gather_record(vooo_vvvo[0]), integrals[0]), 1e-8);
      for (std::size_t b = 0; b < vooo_vvvo.size(); ++b) put_record(vooo_vvvo[b], integrals[b]);
    }
    // E(4)1 (and E(4)3) at the doubles th.
    expect_stationary({d, s, m, false, false}, t, z, [&](const amps& th) {
      put_record(s.taa, th.x[2]);
      put_record(s.tbb, th.x[3]);
      put_record(s.tab, th.x[4]);
      double e = 0;
      testing::capture_stdout([&] { corr_open_perturbative(k, &e, n); });
      mp_bcast(&e, 1);
      return e;
    });
  }
}

// E(4)1 of the CCD4S singles: T2 = 0 gives nothing; the doubles term is the derivative of E(4)1
// in T2; the density terms overwrite (flag 0) or add (flag 1).
TEST_F(store_test, Ccd4sSinglesTermAndItsDensityTerms) {
  const cation_run w;
  const dims& d = w.d;
  const shapes& s = w.s;
  const cc_open_names r;
  const cc_open_rhs y{{}, {}, "ci.Yvvooaa", "ci.Yvvoobb", "ci.Yvvooab"};
  const test_record yaa{"ci.Yvvooaa", d.va, d.va, d.oa, d.oa, 1},
      ybb{"ci.Yvvoobb", d.vb, d.vb, d.ob, d.ob, 1}, yab{"ci.Yvvooab", d.va, d.vb, d.oa, d.ob, 1};
  // E(4)1 at the doubles t.
  const auto e41 = [&](const amps& t) {
    put_record(s.taa, t.x[2]);
    put_record(s.tbb, t.x[3]);
    put_record(s.tab, t.x[4]);
    double E = 0;
    ccd4s_singles_term_u(r, y, d.oa, d.ob, d.va, d.vb, E);
    mp_bcast(&E, 1);
    return E;
  };
  const amps t = random_amps(d, s, 61, 0.1, false), x = random_amps(d, s, 71, 0.2, false);
  put_record(yaa, vec(size_of(yaa), 1.0));
  EXPECT_EQ(e41(scaled(t, 0.0)), 0.0);
  EXPECT_EQ(testing::max_abs(gather_record(s.t1a)), 0.0);
  EXPECT_EQ(testing::max_abs(gather_record(yaa)), 0.0);
  const double E = e41(t);
  EXPECT_LT(E, 0.0);
  amps Y;
  Y.x[0].assign(size_of(s.t1a), 0.0), Y.x[1].assign(size_of(s.t1b), 0.0);
  Y.x[2] = gather_record(yaa), Y.x[3] = gather_record(ybb), Y.x[4] = gather_record(yab);
  const amps dE = derivative(
      [&](double h) {
        amps v;
        for (int k = 0; k < 5; ++k) v.x[k] = {e41(axpy(t, h, x))};
        return v;
      },
      0.01);
  EXPECT_GT(std::abs(dot(Y, x)), 1e-4);
  EXPECT_NEAR(dot(Y, x), dE.x[0][0], 1e-9 * std::abs(dE.x[0][0]));

  // The singles of t again; the density terms with flag 0 over garbage, then flag 1 doubles them.
  e41(t);
  const cc_open_density_names dn;
  const std::vector<test_record> blocks = {{std::string(dn.Pvoooaa), d.va, d.oa, d.oa, d.oa},
                                           {std::string(dn.Pvooobb), d.vb, d.ob, d.ob, d.ob},
                                           {std::string(dn.Pvoooba), d.vb, d.oa, d.ob, d.oa},
                                           {std::string(dn.Pvoooab), d.va, d.ob, d.oa, d.ob},
                                           {std::string(dn.Pvvvoaa), d.va, d.va, d.va, d.oa},
                                           {std::string(dn.Pvvvobb), d.vb, d.vb, d.vb, d.ob},
                                           {std::string(dn.Pvvvoba), d.vb, d.va, d.vb, d.oa},
                                           {std::string(dn.Pvvvoab), d.va, d.vb, d.va, d.ob},
                                           {std::string(dn.Doa), 1, d.oa, 1, 0},
                                           {std::string(dn.Dob), 1, d.ob, 1, 0},
                                           {std::string(dn.Dva), 1, d.va, 1, 0},
                                           {std::string(dn.Dvb), 1, d.vb, 1, 0}};
  for (const test_record& b : blocks) put_record(b, vec(size_of(b), 7.0));
  cc_singles_density_terms_u(dn, r, d.oa, d.ob, d.va, d.vb, 0, 0);
  std::vector<vec> once;
  for (const test_record& b : blocks) once.push_back(gather_record(b));
  cc_singles_density_terms_u(dn, r, d.oa, d.ob, d.va, d.vb, 0, 1);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    SCOPED_TRACE(blocks[k].name);
    EXPECT_GT(testing::max_abs(once[k]), 1e-6);
    vec twice = once[k];
    for (double& v : twice) v *= 2;
    EXPECT_LT(testing::max_difference(gather_record(blocks[k]), twice), 1e-14);
  }
  // The diagonal of the occupied alpha block is -sum_a t_ai^2.
  const vec t1a = gather_record(s.t1a);
  double t2 = 0;
  for (int a = 0; a < d.va; ++a) t2 += t1a[a] * t1a[a];
  EXPECT_NEAR(once[8][0], -t2, 1e-15);
}

// Water as a closed shell through the open-shell code: Zab is the closed-shell Z2, Zaa = Z2 -
// Z2^T per pair block (E1(CCD) and E1(CCSD), whose Z1a = Z1b = Z1); the CCD4S singles, E(4)1
// and the doubles term agree likewise.
TEST_F(store_test, ClosedShellMultipliersInSpinBlockedForm) {
  using namespace testing;
  water_closed_records();
  if (mp_master()) {
    write_doubles("Cb", read_doubles("Ca"));
    write_doubles("Fb", read_doubles("Fa"));
  }
  alloc_dist_record("ci.Yvvoo", water_Nv, water_Nv, water_No, water_No, 1);
  alloc_dist_record("ci.Zvo", water_Nv, water_No, 1, 0, 1);
  const int No = water_No, Nv = water_Nv;
  const dims d{water_N, water_Nc, No, No, Nv, Nv};
  std::unique_ptr<record_stack> rec;
  capture_stdout([&] { rec = response_records(d); });
  const shapes s(d);
  const multipliers m(d);

  cc_closed_counts cc;
  cc.N = water_N, cc.Nc = water_Nc, cc.No = No, cc.Nv = Nv, cc.n = 80, cc.k = 5, cc.tau = 1e-12;
  cc_open_counts oc;
  oc.N = d.N, oc.Nc = d.Nc, oc.Noa = oc.Nob = No, oc.Nva = oc.Nvb = Nv, oc.n = 80, oc.tau = 1e-12;
  double E = 0, e_closed = 0, e_open = 0;
  capture_stdout([&] {
    ccd_solve_r(cc_closed_names{}, cc, 0.0, &E);
    ccd_response_solve_r(cc_closed_names{}, cc_response_names{}, cc);
    ccd4s_singles_term_r(cc_closed_names{}, cc_response_names{}, No, Nv, e_closed);
    ccd_solve_u(cc_open_names{}, oc, 0.0, &E);
    ccd_response_solve_u(cc_open_names{}, cc_open_rhs{}, oc);
    ccd4s_singles_term_u(cc_open_names{}, {{}, {}, "ci.Yvvooaa", "ci.Yvvoobb", "ci.Yvvooab"}, No,
                         No, Nv, Nv, e_open);
  });
  if (mp_master()) {
    EXPECT_LT(e_closed, -1e-6);
    EXPECT_NEAR(e_open, e_closed, 1e-12);
  }
  const test_record z2{"ci.Zvvoo", Nv, Nv, No, No, 1}, y2{"ci.Yvvoo", Nv, Nv, No, No, 1},
      t1{"ci.Tvo", Nv, No, 1, 0, 1};
  const auto at = [&](int a, int b, int i, int j) {
    return ((std::size_t(j) * No + i) * Nv + b) * Nv + a;
  };
  // Closed-shell doubles c -> the same-spin block c - c^T.
  const auto same_spin = [&](const vec& c) {
    vec x(c.size());
    for (int j = 0; j < No; ++j)
      for (int i = 0; i < No; ++i)
        for (int b = 0; b < Nv; ++b)
          for (int a = 0; a < Nv; ++a) x[at(a, b, i, j)] = c[at(a, b, i, j)] - c[at(b, a, i, j)];
    return x;
  };
  const vec zc = gather_record(z2), yc = gather_record(y2);
  EXPECT_GT(max_abs(zc), 1e-2);
  EXPECT_LT(max_difference(gather_record(m.zab), zc), 1e-9);
  EXPECT_LT(max_difference(gather_record(m.zaa), same_spin(zc)), 1e-9);
  EXPECT_LT(max_difference(gather_record(m.zbb), same_spin(zc)), 1e-9);
  EXPECT_LT(max_difference(gather_record(s.t1a), gather_record(t1)), 1e-12);
  EXPECT_LT(max_difference(gather_record(s.t1b), gather_record(t1)), 1e-12);
  EXPECT_LT(max_difference(gather_record({"ci.Yvvooab", Nv, Nv, No, No, 1}), yc), 1e-12);
  EXPECT_LT(max_difference(gather_record({"ci.Yvvooaa", Nv, Nv, No, No, 1}), same_spin(yc)), 1e-12);

  // E1(CCSD): Z1a = Z1b = the closed-shell Z1 as well.
  capture_stdout([&] {
    ccsd_solve_r(cc_closed_names{}, cc, 0.0, &E);
    ccsd_response_solve_r(cc_closed_names{}, cc_response_names{}, cc, 1);
    ccsd_solve_u(cc_open_names{}, oc, 0.0, &E);
    ccsd_response_solve_u(cc_open_names{}, cc_open_rhs{}, oc, 1);
  });
  const vec z1 = gather_record({"ci.Zvo", Nv, No, 1, 0, 1}), zs = gather_record(z2);
  EXPECT_GT(max_abs(z1), 1e-4);
  EXPECT_LT(max_difference(gather_record(m.z1a), z1), 1e-9);
  EXPECT_LT(max_difference(gather_record(m.z1b), z1), 1e-9);
  EXPECT_LT(max_difference(gather_record(m.zab), zs), 1e-9);
  EXPECT_LT(max_difference(gather_record(m.zaa), same_spin(zs)), 1e-9);
}

} // namespace
} // namespace molvane
