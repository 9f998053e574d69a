// LCCD+MP2 on water/STO-3G (frozen O 1s, NO = 4, NV = 2) in Foster-Boys orbitals ordered by
// their population on the oxygen (M = 5): the whole space as small space gives the canonical
// CCD energy, an empty small space the MP2 energy (the start), a partial one (No = 2, Nv = 1)
// lies between; the multiplier residual is the transpose of the Jacobian of the amplitude
// residual (central differences at random amplitudes); the orbitals come out in descending
// population; the density blocks of the large space (FOO, FVV and the pair integrals with their
// small corner) are the derivatives of the Lagrangian <T|R> + <Z|G(T)> at random T and Z; the
// non-canonical first-order doubles (ccresp_doubles_cg) at their edges: canonical blocks in one
// pass, a zero right-hand side, the limit, a residual that is not a number. On 1, 2 and 3
// processes.
#include "chem/records.h"
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/lccd.h"
#include "correlation/amplitudes/lccd_mp2.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/records/rec_algebra.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using testing::gather_record;
using testing::put_record;
using testing::store_test;
using testing::test_record;

constexpr int N = testing::water_N, Nc = testing::water_Nc, NO = testing::water_No,
              NV = testing::water_Nv, M = 5;

// The closed-shell inner product of two large-space doubles records (global order).
double dot(const vec& x, const vec& y) {
  double s = 0;
  for (int j = 0; j < NO; ++j)
    for (int i = 0; i < NO; ++i)
      for (int b = 0; b < NV; ++b)
        for (int a = 0; a < NV; ++a) {
          const std::size_t ab = ((std::size_t(j) * NO + i) * NV + b) * NV + a,
                            ba = ((std::size_t(j) * NO + i) * NV + a) * NV + b;
          s += x[ab] * (2 * y[ab] - y[ba]);
        }
  return s;
}

vec random_pairs(unsigned seed, double x) {
  vec t = testing::random_values(std::size_t(NO) * NO * NV * NV, seed, x);
  for (int j = 0; j < NO; ++j)
    for (int i = 0; i < NO; ++i)
      for (int b = 0; b < NV; ++b)
        for (int a = 0; a < NV; ++a)
          t[((std::size_t(i) * NO + j) * NV + a) * NV + b] =
              t[((std::size_t(j) * NO + i) * NV + b) * NV + a];
  return t;
}

// Water/STO-3G and its SCF, with the first function of each atom (O 1s .. 2p, then each H 1s).
void water() {
  testing::water_scf("sto-3g.in", N);
  if (mp_master()) {
    const std::array<std::int32_t, 4> first{0, 5, 6, 7};
    dic_put_array(rec::n_basis, std::span<const std::int32_t>(first));
  }
}

lccd_mp2_counts counts(int No, int Nv) {
  lccd_mp2_counts c;
  c.NO = NO, c.NV = NV, c.No = No, c.Nv = Nv, c.n = 64, c.tau = 1e-11;
  return c;
}

TEST_F(store_test, LccdMp2LimitsOnWater) {
  // The canonical MP2 and CCD energies.
  testing::water_closed_records();
  double e2 = 0, E_ccd = 0;
  apply_denominators_vvoo("ci.Zvvoo", "ci.Rvvoo", "ci.eo", "ci.ev", 0.0, -1.0, NO, NV, -1);
  dot_records_vvoo("ci.Zvvoo", "ci.Rvvoo", &e2, 0, 0, 1, NO, NV);
  cc_closed_counts cc;
  cc.N = N, cc.Nc = Nc, cc.No = NO, cc.Nv = NV, cc.n = 60, cc.k = 5, cc.tau = 1e-11;
  testing::capture_stdout([&] { EXPECT_TRUE(ccd_solve_r({}, cc, 0.0, &E_ccd).converged); });

  struct row {
    int No, Nv;
  } rows[] = {{NO, NV}, {0, 0}, {2, 1}};
  double E[3] = {};
  std::string out[3];
  for (int k = 0; k < 3; ++k) {
    water();
    const lccd_mp2_counts c = counts(rows[k].No, rows[k].Nv);
    out[k] = testing::node0_output([&] {
      record_stack rec;
      // The transformation needs a small space; the empty one is the solver's alone.
      lccd_mp2_records(rec, {N, Nc, M, 3}, c.No > 0 ? c : counts(NO, NV));
      EXPECT_TRUE(lccd_mp2_solve_r(c, 0.0, &E[k]).converged);
    });
  }
  if (!mp_master()) return;
  EXPECT_NEAR(E[0], E_ccd, 1e-10) << out[0];
  EXPECT_NEAR(E[1], e2, 1e-10) << out[1];
  EXPECT_TRUE(E[2] < e2 - 1e-5 && E[2] > E_ccd + 1e-5) << E[2];
  // One "E(CCD)=" line before each pass line, none without a small space.
  for (int k : {0, 2}) {
    std::size_t passes = 0, lines = 0;
    for (std::size_t at = out[k].find(" it."); at != std::string::npos;
         at = out[k].find(" it.", at + 1))
      ++passes;
    for (std::size_t at = out[k].find("E(CCD)="); at != std::string::npos;
         at = out[k].find("E(CCD)=", at + 1))
      ++lines;
    EXPECT_EQ(lines, passes) << out[k];
  }
  EXPECT_EQ(out[1].find("E(CCD)="), std::string::npos) << out[1];
  EXPECT_NE(out[2].find("\n\n CCD:\n No= 2, Nv=  1, Nvvoo=        4\n"), std::string::npos)
      << out[2];
  EXPECT_NE(out[2].find("N=7, M=5\npop:\n"), std::string::npos) << out[2];
}

TEST_F(store_test, LccdMp2PopulationOrderAndTransposedJacobian) {
  water();
  const lccd_mp2_counts c = counts(2, 1);
  record_stack rec;
  testing::capture_stdout([&] { lccd_mp2_records(rec, {N, Nc, M, 3}, c); });

  // Descending populations on the oxygen's five functions within each block.
  const vec S = testing::shared_doubles("S", packed_size(N)),
            C = testing::shared_doubles("ci.Cno_loc", std::size_t(N) * N);
  const auto population = [&](int l) {
    double p = 0;
    for (int mu = 0; mu < M; ++mu)
      for (int nu = 0; nu < N; ++nu)
        p += C[std::size_t(l) * N + mu] * S[packed_slot(std::max(mu, nu), std::min(mu, nu))] *
             C[std::size_t(l) * N + nu];
    return p;
  };
  for (int l = Nc; l + 1 < Nc + NO; ++l) EXPECT_GE(population(l), population(l + 1)) << l;
  for (int l = Nc + NO; l + 1 < N; ++l) EXPECT_GE(population(l), population(l + 1)) << l;

  // The work records of the solver, then G(T) and the multiplier residual at random T and Z.
  rec.add("ci.GVVOO", NV, NV, NO, NO);
  rec.add("ci.Gvvoo", c.Nv, c.Nv, c.No, c.No);
  rec.add("ci.Qoo", c.No, c.No, 1, 0);
  rec.add("ci.Qvv", c.Nv, c.Nv, 1, 0);
  rec.add("ci.Qoooo", c.No, c.No, c.No, c.No);
  rec.add("ci.Qvvoo", c.Nv, c.Nv, c.No, c.No);
  const test_record large{"ci.TVVOO", NV, NV, NO, NO, 1};
  const auto with = [](test_record r, const char* name) {
    r.name = name;
    return r;
  };
  const vec t = random_pairs(21, 0.1), x = random_pairs(31, 0.2), z = random_pairs(41, 0.2);
  const auto residual = [&](double h) {
    vec th(t);
    for (std::size_t k = 0; k < th.size(); ++k) th[k] += h * x[k];
    testing::write_record(large, th);
    testing::capture_stdout([&] { lccd_mp2_residual_r(c); });
    return gather_record(with(large, "ci.GVVOO"));
  };
  // Central differences with one Richardson step: exact for the quadratic residual.
  const double h = 1e-3;
  const vec a1 = residual(h / 2), a2 = residual(-h / 2), b1 = residual(h), b2 = residual(-h);
  vec jx(t.size());
  for (std::size_t k = 0; k < jx.size(); ++k)
    jx[k] = (8 * (a1[k] - a2[k]) - (b1[k] - b2[k])) / (6 * h);
  testing::write_record(large, t);
  testing::write_record(with(large, "ci.ZVVOO"), z);
  testing::capture_stdout([&] { lccd_mp2_response_residual_r(c); });
  const vec g = gather_record(with(large, "ci.GVVOO")), r = gather_record(with(large, "ci.RVVOO"));
  const double lhs = dot(x, g) - dot(x, r), rhs = dot(z, jx);
  EXPECT_GT(std::abs(rhs), 1e-3);
  EXPECT_NEAR(lhs, rhs, 1e-9 * std::abs(rhs));
}

TEST_F(store_test, LccdMp2DensityIsTheLagrangianDerivative) {
  water();
  const lccd_mp2_counts c = counts(2, 1);
  const lccd_mp2_density_names d;
  record_stack hold;
  lccd_mp2_density_records(hold, d, NO, NV);
  record_stack rec;
  testing::capture_stdout([&] { lccd_mp2_records(rec, {N, Nc, M, 3}, c); });
  const test_record large{"ci.TVVOO", NV, NV, NO, NO, 1};
  const auto with = [](test_record r, const char* name, int P, int B) {
    r.name = name, r.P = r.Q = P, r.B = r.R = B;
    return r;
  };
  const test_record Z = with(large, "ci.ZVVOO", NV, NO), R = with(large, "ci.RVVOO", NV, NO),
                    Rs = with(large, "ci.Rvvoo", c.Nv, c.No), FOO{"ci.FOO", NO, NO, 1, 0, 1},
                    FVV{"ci.FVV", NV, NV, 1, 0, 1};
  const vec t = random_pairs(23, 0.1), z = random_pairs(43, 0.2), dR = random_pairs(53, 1.0);
  testing::write_record(large, t);
  testing::write_record(Z, z);
  const vec R0 = gather_record(R), Rs0 = gather_record(Rs), Fo0 = gather_record(FOO),
            Fv0 = gather_record(FVV);
  // Symmetric random directions of the Fock blocks; the pair direction with its small corner.
  const auto symmetric = [](int n, unsigned seed) {
    vec x = testing::random_values(std::size_t(n) * n, seed, 1.0);
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < p; ++q) x[std::size_t(q) * n + p] = x[std::size_t(p) * n + q];
    return x;
  };
  const vec dFo = symmetric(NO, 61), dFv = symmetric(NV, 71);
  vec dRs(Rs0.size());
  for (int i = 0; i < c.No; ++i)
    for (int j = 0; j < c.No; ++j)
      for (int a = 0; a < c.Nv; ++a)
        for (int b = 0; b < c.Nv; ++b)
          dRs[((std::size_t(i) * c.No + j) * c.Nv + a) * c.Nv + b] =
              dR[((std::size_t(i) * NO + j) * NV + a) * NV + b];
  // The Lagrangian with the records moved by h along one direction (the others at rest).
  const auto lagrangian = [&](int which, double h) {
    const auto moved = [&](const vec& x0, const vec& dx, bool on) {
      vec x(x0);
      if (on)
        for (std::size_t k = 0; k < x.size(); ++k) x[k] += h * dx[k];
      return x;
    };
    testing::write_record(FOO, moved(Fo0, dFo, which == 0));
    testing::write_record(FVV, moved(Fv0, dFv, which == 1));
    testing::write_record(R, moved(R0, dR, which == 2));
    testing::write_record(Rs, moved(Rs0, dRs, which == 2));
    record_stack w;
    w.add("ci.GVVOO", NV, NV, NO, NO);
    ccd_work_records(w, cc_closed_names{}, c.No, c.Nv);
    testing::capture_stdout([&] { lccd_mp2_residual_r(c); });
    return dot(t, gather_record(R)) + dot(z, gather_record(with(large, "ci.GVVOO", NV, NO)));
  };
  const double h = 1e-3;
  double want[3];
  for (int k = 0; k < 3; ++k) want[k] = (lagrangian(k, h) - lagrangian(k, -h)) / (2 * h);
  lagrangian(-1, 0.0); // the records at rest
  testing::capture_stdout([&] { lccd_mp2_density_r(c, d); });
  const vec DOO = gather_record({std::string(d.DOO), NO, NO, 1, 0, 1}),
            DVV = gather_record({std::string(d.DVV), NV, NV, 1, 0, 1}),
            D2 = gather_record(with(large, "ci.DVVOO", NV, NO));
  const auto contract = [](const vec& x, const vec& y) {
    double sum = 0;
    for (std::size_t k = 0; k < x.size(); ++k) sum += x[k] * y[k];
    return sum;
  };
  const double got[3] = {contract(DOO, dFo), contract(DVV, dFv), contract(D2, dR)};
  for (int k = 0; k < 3; ++k) {
    EXPECT_GT(std::abs(want[k]), 1e-3) << k;
    EXPECT_NEAR(got[k], want[k], 1e-8 * std::abs(want[k])) << k;
  }
}

TEST_F(store_test, NonCanonicalDoublesAtTheirEdges) {
  testing::water_closed_records();
  record_stack w;
  w.add("ci.Yvvoo", NV, NV, NO, NO);
  const test_record Y{"ci.Yvvoo", NV, NV, NO, NO, 1}, T{"ci.Tvvoo", NV, NV, NO, NO, 1},
      R{"ci.Rvvoo", NV, NV, NO, NO, 1};
  const lmp2_domain_names canonical;
  lmp2_domain_names r;
  r.R = "ci.Yvvoo", r.domains = {};
  // Canonical blocks: the first pass is the division by the denominators, then " converged.".
  cc_iteration_result out;
  std::string text =
      testing::node0_output([&] { out = ccresp_doubles_cg(canonical, NO, NV, 1e-6); });
  EXPECT_TRUE(out.converged);
  EXPECT_EQ(out.passes, 1);
  const vec e = testing::shared_doubles("ci.eo", NO), v = testing::shared_doubles("ci.ev", NV),
            r0 = gather_record(R), t0 = gather_record(T);
  for (int i = 0; i < NO; ++i)
    for (int j = 0; j < NO; ++j)
      for (int a = 0; a < NV; ++a)
        for (int b = 0; b < NV; ++b) {
          const std::size_t k = ((std::size_t(i) * NO + j) * NV + a) * NV + b;
          EXPECT_NEAR(t0[k], -r0[k] / (v[a] + v[b] - e[i] - e[j]), 1e-8) << k;
        }
  if (mp_master()) {
    EXPECT_EQ(text.rfind(" it= 0: g=", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.find('\n') + 1), " converged.\n") << text;
  }
  // A zero right-hand side: T = 0 at once, no step (no 0 / 0), converged.
  testing::write_record(Y, vec(std::size_t(NO) * NO * NV * NV, 0.0));
  testing::write_record(T, random_pairs(5, 0.1));
  text = testing::node0_output([&] { out = ccresp_doubles_cg(r, NO, NV, 1e-10); });
  EXPECT_TRUE(out.converged);
  for (double t : gather_record(T)) EXPECT_EQ(t, 0.0);
  EXPECT_EQ(text, mp_master() ? " it= 0: g=0.0e+00\n converged.\n" : "");
  // Fock blocks with off-diagonal elements and a threshold no residual meets: one line per
  // pass, then the line of the limit (the exact first pass of canonical blocks would leave
  // nothing to iterate on).
  const auto coupled = [&](const char* name, int n, unsigned seed) {
    const test_record F{name, n, n, 1, 0, 1};
    vec f = gather_record(F);
    const vec x = testing::random_values(std::size_t(n) * n, seed, 0.05);
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < p; ++q)
        f[std::size_t(p) * n + q] = f[std::size_t(q) * n + p] = x[std::size_t(p) * n + q];
    testing::write_record(F, f);
  };
  coupled("ci.Foo", NO, 7);
  coupled("ci.Fvv", NV, 8);
  lmp2_domain_names open = canonical;
  open.domains = {};
  text = testing::node0_output(
      [&] { out = lmp2_cg_solve(open, 0.0, nullptr, NO, NV, 3, -1.0, cg_lines::progress, false); });
  EXPECT_FALSE(out.converged);
  EXPECT_EQ(out.passes, 3);
  if (mp_master()) {
    std::size_t at = 0;
    for (int pass = 0; pass < 3; ++pass) {
      char head[16];
      std::snprintf(head, sizeof head, " it=%2d: g=", pass);
      EXPECT_EQ(text.compare(at, std::string(head).size(), head), 0) << text;
      at = text.find('\n', at) + 1;
    }
    EXPECT_EQ(text.rfind(" The MP2 start did not converge in 3 passes (g=", at), at) << text;
    EXPECT_EQ(text.find(" converged."), std::string::npos) << text;
  }
  // A right-hand side that is not a number stops the run.
  vec y = r0;
  y[3] = std::numeric_limits<double>::quiet_NaN();
  testing::write_record(Y, y);
  std::string message;
  testing::capture_stdout([&] {
    try {
      lmp2_cg_solve(r, 0.0, nullptr, NO, NV, 8, 1e-10, cg_lines::none, false);
    } catch (const testing::fatal_stop& stop) {
      message = stop.message + "|";
    }
  });
  EXPECT_NE(message, "");
  if (mp_master())
    EXPECT_NE(message.find("The doubles equations of the localised orbitals diverge"),
              std::string::npos)
        << message;
}

} // namespace
} // namespace molvane
