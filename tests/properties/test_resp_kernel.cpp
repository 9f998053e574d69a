// The fitted response kernel on the converged Kohn-Sham SCF of water/def2-SVP and its cation:
// resp_kernel_fit is the derivative of the fitted Kohn-Sham matrices (central differences of
// the Fock build on the same grid and fit, closed and open shell), resp_kernel3_fit the
// derivative of the kernel's exchange-correlation part along the same density; a batch equals
// single calls, a zero trial gives zero, the restricted mode reads no beta record and is the
// unrestricted kernel of equal spins, the coefficient records appear only when named. The runs
// on 2 and 3 processes compare their matrices with those of the one-process run.
#include "chem/records.h"
#include "linalg/storage.h"
#include "properties/resp_kernel.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_dft_fock.h"
#include "tests/properties/response_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class RespKernel : public ConvergedKohnSham {
protected:
  // resp_kernel_fit (order 2) or resp_kernel3_fit (3) of the trial records; outputs on node 0
  // in `ya`, `yb` (yb empty when restricted). The output records are made by the call (after
  // any coefficient records) and freed here.
  void kernel(int order, int k, bool restricted, vec& ya, vec& yb,
              const resp_kernel_records& given = {}) {
    resp_kernel_records r = given;
    if (r.out_a.empty()) {
      r.out_a = "t.Ya", r.out_b = "t.Yb", r.trial_a = "t.Xa", r.trial_b = "t.Xb";
    }
    node0_output([&] {
      if (order == 2)
        resp_kernel_fit(r, functional_, 1e-12, 0, restricted ? 1 : 0, k, 1);
      else
        resp_kernel3_fit(r, functional_, 1e-12, 0, restricted ? 1 : 0, k, 1);
    });
    if (!mp_master()) return;
    ya = read_doubles(r.out_a);
    yb = restricted ? vec{} : read_doubles(r.out_b);
    if (!restricted) dic_free(r.out_b);
    dic_free(r.out_a);
  }
  // The fitted Kohn-Sham matrices Fa, Fb at Da + t xa, Db + t xb (the densities and their fit
  // coefficients restored).
  void fock_at(double t, const vec& xa, const vec& xb, vec& fa, vec& fb) {
    vec da, db, ca, cb;
    if (mp_master()) {
      da = read_doubles("Da");
      db = read_doubles("Db");
      ca = read_doubles("da");
      cb = read_doubles("db");
      vec a = da, b = db;
      for (i64 p = 0; p < m_; ++p) {
        a[p] += t * xa[p];
        b[p] += t * xb[p];
      }
      write_doubles("Da", a);
      write_doubles("Db", b);
    }
    node0_output(scf_dft_fock);
    if (!mp_master()) return;
    fa = read_doubles("Fa", m_);
    fb = read_doubles("Fb", m_);
    write_doubles("Da", da);
    write_doubles("Db", db);
    write_doubles("da", ca);
    write_doubles("db", cb);
  }
};

// The kernel of two trial densities in one call against central differences of the Fock build
// along each; then the third-order kernel against central differences of the second-order one
// along the fitted density of the trial (moved in `da`, `db`).
TEST_F(RespKernel, DerivativesOfTheFittedKohnShamMatrices) {
  struct kernel_case {
    const char* name;
    const std::string* molecule;
  };
  const kernel_case cases[] = {{"closed_shell", &psi4_water_group},
                               {"cation", &psi4_water_cation_group}};
  // The SCF solutions of different process counts differ by the order of their sums (up to
  // 4e-10 in the cation's matrices).
  cross_run across("resp_kernel");
  for (const kernel_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    converge(*c.molecule);
    const bool restricted = closed_;
    const int k = 2;
    vec xa, xb;
    if (mp_master()) {
      for (int j = 0; j < k; ++j) {
        const vec a = random_packed(n_, 11 + j, 0.05), b = random_packed(n_, 21 + j, 0.05);
        xa.insert(xa.end(), a.begin(), a.end());
        xb.insert(xb.end(), b.begin(), b.end());
      }
      write_doubles("t.Xa", xa);
      if (!restricted) write_doubles("t.Xb", xb);
    }
    vec ya, yb;
    kernel(2, k, restricted, ya, yb);
    if (mp_master()) {
      across.check(std::string(c.name) + ":Y", ya, 1e-8);
      if (!restricted) across.check(std::string(c.name) + ":Yb", yb, 1e-8);
    }
    // The fitted beta density of the cation is negative in places (down to -6e-4), where the
    // density floor gives the potential large higher derivatives: the central differences at h
    // and 2h are extrapolated (their error falls as h^2 from 2e-3 relative at h = 1e-4).
    const double h = 1e-5;
    for (int j = 0; j < k; ++j) {
      SCOPED_TRACE(j);
      vec tja, tjb, f[4][2]; // Fa, Fb at +h, -h, +2h, -2h
      if (mp_master()) {
        tja.assign(xa.begin() + j * m_, xa.begin() + (j + 1) * m_);
        tjb = restricted ? vec(m_, 0.0) : vec(xb.begin() + j * m_, xb.begin() + (j + 1) * m_);
      }
      const double steps[4] = {h, -h, 2 * h, -2 * h};
      for (int t = 0; t < 4; ++t) fock_at(steps[t], tja, tjb, f[t][0], f[t][1]);
      if (!mp_master()) continue;
      for (int s = 0; s < (restricted ? 1 : 2); ++s) {
        const vec& y = s == 0 ? ya : yb;
        vec numeric(m_), analytic(y.begin() + j * m_, y.begin() + (j + 1) * m_);
        for (i64 p = 0; p < m_; ++p)
          numeric[p] =
              (4 * (f[0][s][p] - f[1][s][p]) / (2 * h) - (f[2][s][p] - f[3][s][p]) / (4 * h)) / 3;
        EXPECT_LT(max_difference(analytic, numeric), 1e-6 * max_abs(numeric)) << "spin " << s;
      }
    }

    // Third order along the first trial density: its fit coefficients come from the
    // coefficient records of the second-order kernel.
    resp_kernel_records named;
    named.out_a = "t.Ya", named.out_b = "t.Yb", named.trial_a = "t.Xa", named.trial_b = "t.Xb";
    named.coef_da = "t.da", named.coef_db = "t.db", named.coef_fa = "t.fa", named.coef_fb = "t.fb";
    vec y3a, y3b;
    kernel(3, 1, restricted, y3a, y3b, named);
    vec ca, cb, da, db;
    if (mp_master()) {
      EXPECT_EQ(dic_exists("t.da") + dic_exists("t.db"), 0) << "order 3 writes no density records";
      for (const char* name : {"t.fb", "t.fa"}) {
        EXPECT_EQ(dic_size(name), 8 * i64{nf_});
        dic_free(name);
      }
    }
    vec y1a, y1b;
    kernel(2, 1, restricted, y1a, y1b, named);
    if (mp_master()) {
      ca = read_doubles("t.da");
      cb = read_doubles("t.db");
      for (const char* name : {"t.fb", "t.fa", "t.db", "t.da"}) {
        EXPECT_EQ(dic_size(name), 8 * i64{nf_});
        dic_free(name);
      }
      if (restricted) EXPECT_EQ(ca, cb);
      // The first matrix of the batch, alone.
      EXPECT_LT(max_difference(y1a, ya), 1e-12 * max_abs(ya));
      da = read_doubles("da", nf_);
      db = read_doubles("db", nf_);
    }
    // Extrapolated central differences at g and 2g; in the floor region of the cation's beta
    // density the third-order kernel reaches about 50 and the differences settle only once the
    // steps are small there (6e-4 of its size off at g = 1e-5).
    const double g = 1e-6;
    vec yd[4][2];
    const double shifts[4] = {g, -g, 2 * g, -2 * g};
    for (int t = 0; t < 4; ++t) {
      if (mp_master()) {
        vec a = da, b = db;
        for (int q = 0; q < nf_; ++q) {
          a[q] += shifts[t] * ca[q];
          b[q] += shifts[t] * cb[q];
        }
        write_doubles("da", a);
        write_doubles("db", b);
      }
      kernel(2, 1, restricted, yd[t][0], yd[t][1]);
    }
    if (!mp_master()) continue;
    write_doubles("da", da);
    write_doubles("db", db);
    across.check(std::string(c.name) + ":Y3", y3a, 1e-8);
    for (int s = 0; s < (restricted ? 1 : 2); ++s) {
      const vec& y3 = s == 0 ? y3a : y3b;
      vec numeric(m_);
      for (i64 p = 0; p < m_; ++p)
        numeric[p] =
            (4 * (yd[0][s][p] - yd[1][s][p]) / (2 * g) - (yd[2][s][p] - yd[3][s][p]) / (4 * g)) / 3;
      EXPECT_LT(max_difference(y3, numeric), 1e-6 * max_abs(numeric)) << "spin " << s;
    }
  }
}

// Batches, zero trials and the restricted records, on the closed shell.
TEST_F(RespKernel, BatchesZeroTrialsAndRestrictedRecords) {
  converge(psi4_water_group);
  const int k = 20;
  vec x;
  if (mp_master()) {
    for (int j = 0; j < k; ++j) {
      const vec a = random_packed(n_, 40 + j, 0.05);
      x.insert(x.end(), a.begin(), a.end());
    }
    write_doubles("t.Xa", x);
  }
  // The beta names stand for records that do not exist: restricted mode must not touch them.
  resp_kernel_records r;
  r.out_a = "t.Ya", r.out_b = "no.Yb", r.trial_a = "t.Xa", r.trial_b = "no.Xb";
  r.ground_b = "no.db";
  for (int order : {2, 3}) {
    SCOPED_TRACE(order);
    vec batch, unused;
    kernel(order, k, true, batch, unused, r);
    if (mp_master()) {
      EXPECT_EQ(dic_exists("no.Yb"), 0);
      EXPECT_EQ(dic_exists("t.da"), 0);
    }
    const double scale = mp_master() ? max_abs(batch) : 0.0;
    for (int j = 0; j < k; j += 1) {
      if (mp_master()) write_doubles("t.X1", vec(x.begin() + j * m_, x.begin() + (j + 1) * m_));
      resp_kernel_records one = r;
      one.trial_a = "t.X1";
      vec single;
      kernel(order, 1, true, single, unused, one);
      if (mp_master())
        EXPECT_LT(max_difference(single, vec(batch.begin() + j * m_, batch.begin() + (j + 1) * m_)),
                  1e-12 * scale)
            << "vector " << j;
      if (mp_master()) dic_free("t.X1");
    }
    // A zero trial density between two others gives a zero matrix.
    if (mp_master()) {
      vec three(x.begin(), x.begin() + 3 * m_);
      std::fill(three.begin() + m_, three.begin() + 2 * m_, 0.0);
      write_doubles("t.Xa", three);
    }
    vec y;
    kernel(order, 3, true, y, unused, r);
    if (mp_master()) {
      EXPECT_EQ(max_abs(vec(y.begin() + m_, y.begin() + 2 * m_)), 0.0);
      EXPECT_GT(max_abs(vec(y.begin() + 2 * m_, y.begin() + 3 * m_)), 0.0);
      write_doubles("t.Xa", x);
    }
  }
  // The restricted kernel is the unrestricted one of equal spins (Coulomb of twice the trial).
  vec restricted, unused, ya, yb;
  if (mp_master()) write_doubles("t.X2", vec(x.begin(), x.begin() + 2 * m_));
  resp_kernel_records two;
  two.out_a = "t.Ya", two.out_b = "t.Yb", two.trial_a = "t.X2", two.trial_b = "t.X2";
  kernel(2, 2, true, restricted, unused, two);
  kernel(2, 2, false, ya, yb, two);
  if (!mp_master()) return;
  EXPECT_LT(max_difference(ya, restricted), 1e-12 * max_abs(restricted));
  EXPECT_LT(max_difference(yb, restricted), 1e-12 * max_abs(restricted));
}

// Partial sets of coefficient records are refused; the third-order kernel takes the two
// potential records without the density ones.
TEST_F(RespKernel, CoefficientRecords) {
  converge(psi4_water_group);
  resp_kernel_records r;
  r.out_a = "t.Ya", r.trial_a = "t.Xa", r.coef_da = "t.da";
  if (mp_master()) write_doubles("t.Xa", random_packed(n_, 3, 0.05));
  expect_collective_stop([&] { resp_kernel_fit(r, functional_, 1e-12, 0, 1, 1, 1); },
                         "all four coefficient records or none (1 given)");
  r.coef_da = {}, r.coef_fa = "t.fa";
  expect_collective_stop([&] { resp_kernel3_fit(r, functional_, 1e-12, 0, 1, 1, 1); },
                         "both potential coefficient records or none (1 given)");
  r.coef_fb = "t.fb";
  vec y, unused;
  kernel(3, 1, true, y, unused, r);
  if (!mp_master()) return;
  EXPECT_EQ(dic_size("t.fa"), 8 * i64{nf_});
  EXPECT_EQ(read_doubles("t.fa"), read_doubles("t.fb"));
}

} // namespace
} // namespace molvane
