// The orbital relaxation of the local correlation methods on water/cc-pVDZ (stored integrals):
// fed with the Lagrangian and correlation density of all-electron CCSD it gives what hf_response
// gives for the same equations (the opposite sign of its right-hand side); the pair terms at the
// degeneracy threshold; on a random Lagrangian and density the right-hand side, the first
// iteration x = -alpha h, the solved equations, the limits, the zero right-hand side, the freed
// work record and the stops. On 1, 2 and 3 processes, the numbers against the one-process run.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_response.h"
#include "correlation/densities/cc_density_closed.h"
#include "correlation/records/dist_record.h"
#include "correlation/relax/hf_response.h"
#include "correlation/relax/local_relax.h"
#include "correlation/transform/motrans_density.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

int count_of(const std::string& text, const std::string& what) {
  int k = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
  return k;
}

// Packed U P U^T of the dense MO matrix P (U row p = orbital p).
vec to_ao(const vec& U, const vec& P, int n) {
  vec t(i64{n} * n, 0.0), d(packed_size(n), 0.0);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int m = 0; m < n; ++m) t[i64{p} * n + m] += P[i64{p} * n + q] * U[i64{q} * n + m];
  for (int m = 0; m < n; ++m)
    for (int v = 0; v <= m; ++v) {
      double s = 0;
      for (int p = 0; p < n; ++p) s += U[i64{p} * n + m] * t[i64{p} * n + v];
      d[packed_slot(m, v)] = s;
    }
  return d;
}
// Dense U F U^T of a packed AO matrix.
vec to_mo(const vec& U, const vec& F, int n) {
  vec t(i64{n} * n, 0.0), m(i64{n} * n, 0.0);
  for (int p = 0; p < n; ++p)
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b)
        t[i64{p} * n + b] += U[i64{p} * n + a] * F[packed_slot(std::max(a, b), std::min(a, b))];
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int b = 0; b < n; ++b) m[i64{p} * n + q] += t[i64{p} * n + b] * U[i64{q} * n + b];
  return m;
}
// M_pq = sum_m U[p][m] L[q][m].
vec lagrangian_mo(const vec& U, const vec& L, int n) {
  vec M(i64{n} * n, 0.0);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int m = 0; m < n; ++m) M[i64{p} * n + q] += U[i64{p} * n + m] * L[i64{q} * n + m];
  return M;
}

// The relaxation records of the front ends on node 0 (vo vectors of Nocc Nv doubles).
void relaxation_records(int n, i64 vo, double gradient_slots = 3, double solution_slots = 2) {
  if (!mp_master()) return;
  dic_alloc("ci.Wno", 8 * i64{n} * n);
  dic_alloc("ci.Wvo", static_cast<i64>(8 * gradient_slots * vo));
  dic_alloc("ci.Xvo", static_cast<i64>(8 * solution_slots * vo));
  for (const char* r : {"ci.D0nn", "ci.D1nn", "ci.F1nn"}) dic_alloc(r, 8 * packed_size(n));
}

hf_response_result local_relax(int n, int nocc, int limit, double threshold, std::string* out) {
  hf_response_result r;
  *out = capture_stdout([&] {
    r = ccresp_local_relax("D", "W", "ci.Wno", "Ca", "ea", "ci.Wvo", "ci.Xvo", "VNNNN", "ci.D0nn",
                           "ci.D1nn", "ci.F1nn", n, nocc, limit, threshold);
  });
  return r;
}

// All-electron CCSD of water/cc-pVDZ, T and Z converged, its correlation density and the
// two-electron Lagrangian of the back-transformation. hf_response takes the oo and vv blocks
// with that Lagrangian; ccresp_local_relax their AO form with the whole Lagrangian (the Fock term
// 2 F U P of the blocks added, as the local front ends have it). CCSD is invariant to rotations
// within the occupied and within the virtual orbitals, so the pair terms vanish and both solve
// one set of equations: the same x, D, W, D1 and D0.
TEST_F(store_test, FedWithCcsdOfWaterAsHfResponse) {
  constexpr int N = 24, Nocc = 5, Nv = 19;
  const i64 vo = i64{Nocc} * Nv;
  cross_run run("local_relax_ccsd");
  water_closed_records("cc-pvdz.in", N, Nv, 0);
  cc_closed_counts c;
  c.N = N, c.Nc = 0, c.No = Nocc, c.Nv = Nv, c.n = 100, c.k = 5, c.tau = 1e-11;
  cc_iteration_result t, z;
  double E = 0;
  capture_stdout([&] { t = ccsd_solve_r({}, c, 0.0, &E); });
  ASSERT_TRUE(t.converged);
  alloc_dist_record("ci.Zvo", Nv, Nocc, 1, 0, 1);
  capture_stdout([&] { z = ccsd_response_solve_r({}, cc_response_names{}, c, 0); });
  ASSERT_TRUE(z.converged);
  ccsd_density_r("ci.Foo", "ci.Fvv", "ci.Fvo", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo", "ci.Rvovo",
                 "ci.Rvvvo", "ci.Rvvvv", "ci.Tvo", "ci.Tvvoo", "ci.Zvo", "ci.Zvvoo", "ci.Avvoo",
                 "ci.Qoooo", "ci.Qvooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvo", "ci.Qvv", Nocc, Nv, 1, 0);
  relaxation_records(N, vo);
  capture_stdout([&] {
    motrans_density_closed(motrans_closed_names{}, motrans_density_blocks{}, "ci.Wno", N, 0, Nocc,
                           Nv, 1, 4);
  });

  std::string out;
  hf_response_result r;
  out = capture_stdout([&] {
    r = hf_response("D", "W", "ci.Foo", "ci.Fvv", "ea", "ci.Xvo", "ci.Wvo", "ci.Wno", "Ca",
                    "ci.D0nn", "ci.D1nn", "ci.F1nn", "VNNNN", N, 0, Nocc, Nv, 100, 1e-11);
  });
  EXPECT_EQ(r.converged, 1) << out;
  vec x_hf, d_hf, w_hf, d1_hf, d0_hf;
  if (mp_master()) {
    x_hf = read_doubles("ci.Xvo", vo), d_hf = read_doubles("D"), w_hf = read_doubles("W");
    d1_hf = read_doubles("ci.D1nn"), d0_hf = read_doubles("ci.D0nn");
    // The whole Lagrangian: L[q] += 2 sum_r P_qr F U_r within each block.
    const vec U = read_doubles("Ca"), F = read_doubles("Fa"), doo = read_doubles("ci.Foo"),
              dvv = read_doubles("ci.Fvv");
    vec L = read_doubles("ci.Wno"), FU(i64{N} * N, 0.0);
    for (int r = 0; r < N; ++r)
      for (int m = 0; m < N; ++m)
        for (int k = 0; k < N; ++k)
          FU[i64{r} * N + m] += F[packed_slot(std::max(m, k), std::min(m, k))] * U[i64{r} * N + k];
    const auto add_block = [&](const vec& P, int first, int n) {
      for (int q = 0; q < n; ++q)
        for (int s = 0; s < n; ++s) {
          const double p = P[i64{q} * n + s] + P[i64{s} * n + q]; // twice the symmetric part
          for (int m = 0; m < N; ++m) L[i64{first + q} * N + m] += p * FU[i64{first + s} * N + m];
        }
    };
    add_block(doo, 0, Nocc);
    add_block(dvv, Nocc, Nv);
    write_doubles("ci.Wno", L);
  }
  local_block_density("D", "Ca", "ci.Foo", 0, Nocc, N, 0);
  local_block_density("D", "Ca", "ci.Fvv", Nocc, Nv, N, 1);
  r = local_relax(N, Nocc, 100, 1e-11, &out);
  EXPECT_EQ(r.converged, 1) << out;
  if (!mp_master()) return;
  EXPECT_EQ(count_of(out, " it."), r.iterations) << out;
  EXPECT_NE(out.find(" it.  0: g="), std::string::npos) << out;
  EXPECT_FALSE(dic_exists(local_relax_work_record));
  const vec x = read_doubles("ci.Xvo", vo), d = read_doubles("D"), w = read_doubles("W");
  EXPECT_GT(max_abs(x), 1e-3);
  EXPECT_LT(max_difference(x, x_hf), 1e-8);
  EXPECT_LT(max_difference(d, d_hf), 1e-8);
  EXPECT_LT(max_difference(w, w_hf), 1e-8);
  EXPECT_LT(max_difference(read_doubles("ci.D1nn"), d1_hf), 1e-8);
  EXPECT_LT(max_difference(read_doubles("ci.D0nn"), d0_hf), 1e-12);
  run.check("x", x, 1e-12);
  run.check("D", d, 1e-12);
  run.check("W", w, 1e-12);
}

// The block kernel: the diagonal has no pair term; a gap of exactly the threshold none, one just
// above it the full quotient (M_pq - M_qp) / (2 (e_q - e_p)); Q = -(M + M^T)/4 - S (e_p + e_q)/2.
TEST(LocalRelax, PairTermsAtTheDegeneracyThreshold) {
  constexpr double thr = 1e-12;
  struct gap_case {
    double gap;
    bool term;
  };
  for (const gap_case g :
       {gap_case{thr, false}, gap_case{-thr, false}, gap_case{0.0, false},
        gap_case{thr * (1 + 1e-6), true}, gap_case{-thr * (1 + 1e-6), true}, gap_case{0.5, true}}) {
    SCOPED_TRACE(g.gap);
    const double e[3] = {0.0, g.gap, 2.0};
    const double M[9] = {1.0, 0.3, -0.2, 0.7, 2.0, 0.4, 0.1, -0.6, 3.0};
    double S[9], Q[9];
    pair_block_terms(S, Q, M, e, 3, thr);
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) {
        const double mpq = M[3 * p + q], mqp = M[3 * q + p], gap = e[q] - e[p];
        const bool term = p != q && (p + q != 1 || g.term);
        const double s = term ? (mpq - mqp) / (2 * gap) : 0.0;
        EXPECT_EQ(S[3 * p + q], s) << p << q;
        EXPECT_NEAR(Q[3 * p + q], -0.25 * (mpq + mqp) - 0.5 * s * (e[p] + e[q]),
                    1e-15 * std::max(1.0, std::fabs(s)))
            << p << q;
        EXPECT_EQ(S[3 * p + q], S[3 * q + p]) << "S symmetric";
      }
    if (g.term && std::fabs(g.gap) < 1e-6) {
      EXPECT_GT(std::fabs(S[1]), 1e10);
    }
  }
}

// Random Lagrangian and AO correlation density on the Hartree-Fock reference of water/cc-pVDZ
// (5 occupied orbitals): the right-hand side b = (M_ai - M_ia)/2 + U_v^T G[D'] U_o, D' = D + U S
// U^T; one iteration gives x = -alpha h (h = b / Delta, alpha = <h, b> / <h, q>, q = Delta h +
// U_v^T G[D(h)] U_o) and says the limit ended the solve; a converged x solves Delta x + U_v^T
// G[D(x)] U_o = -b; a limit of 0 prints nothing and leaves D' + 2 D0; the work record is gone
// after every call.
class LocalRelaxRandom : public store_test {
protected:
  int n = 0, nv = 0;
  i64 vo = 0;
  vec U, e, L, d_in;
  void SetUp() override {
    store_test::SetUp();
    water_scf("cc-pvdz.in", 24);
    n = 24, nv = n - 5, vo = 5 * i64{nv};
    L = random_values(i64{n} * n, 11, 0.05);
    const vec r = random_values(i64{n} * n, 12, 0.01);
    d_in.assign(packed_size(n), 0.0);
    for (int m = 0; m < n; ++m)
      for (int k = 0; k <= m; ++k) d_in[packed_slot(m, k)] = r[i64{m} * n + k];
    relaxation_records(n, vo);
    if (mp_master()) U = read_doubles("Ca"), e = read_doubles("ea");
  }
  void put_inputs(const vec& lagrangian, const vec& density) {
    if (!mp_master()) return;
    write_doubles("ci.Wno", lagrangian);
    write_doubles("D", density);
  }
  // Node 0: D' = D + U S U^T with the pair terms of the two blocks.
  vec with_pair_terms(const vec& lagrangian, const vec& density) const {
    const vec M = lagrangian_mo(U, lagrangian, n);
    vec S(i64{n} * n, 0.0);
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q)
        if (p != q && (p < 5) == (q < 5) && std::fabs(e[q] - e[p]) > 1e-12)
          S[i64{p} * n + q] = (M[i64{p} * n + q] - M[i64{q} * n + p]) / (2 * (e[q] - e[p]));
    vec d = to_ao(U, S, n);
    for (i64 k = 0; k < packed_size(n); ++k) d[k] += density[k];
    return d;
  }
  // Collective: U_v^T G[A] U_o (vo vector, node 0) of node 0's packed AO matrix A.
  vec vo_of_fock(const vec& A) const {
    if (mp_master()) write_doubles("t.D", A);
    sint_fock_closed("t.F", "t.D", "VNNNN", n, 1);
    if (!mp_master()) return {};
    const vec m = to_mo(U, read_doubles("t.F"), n);
    vec g(vo);
    for (int i = 0; i < 5; ++i)
      for (int a = 0; a < nv; ++a) g[i64{i} * nv + a] = m[i64{5 + a} * n + i];
    return g;
  }
  // Node 0: the packed AO density D(x) of a vo vector.
  vec trial_density(const vec& x) const {
    vec P(i64{n} * n, 0.0);
    for (int i = 0; i < 5; ++i)
      for (int a = 0; a < nv; ++a)
        P[i64{5 + a} * n + i] = P[i64{i} * n + 5 + a] = x[i64{i} * nv + a];
    return to_ao(U, P, n);
  }
  vec reference_density() const {
    vec P(i64{n} * n, 0.0);
    for (int i = 0; i < 5; ++i) P[i64{i} * n + i] = 1.0;
    return to_ao(U, P, n);
  }
};

TEST_F(LocalRelaxRandom, FirstIterationAndTheSolvedEquations) {
  cross_run run("local_relax_random");
  put_inputs(L, d_in);
  std::string out;
  hf_response_result r = local_relax(n, 5, 1, 0.0, &out);
  EXPECT_EQ(r.converged, 0);
  EXPECT_EQ(r.iterations, 1);
  vec b, dp, x1, g_dp;
  if (mp_master()) {
    EXPECT_EQ(count_of(out, " it."), 1) << out;
    EXPECT_EQ(out.rfind(" it.  0: g=", 0), 0u) << out;
    EXPECT_NE(out.find("\n Z-vector equations not converged after 1 iterations: g="),
              std::string::npos)
        << out;
    EXPECT_FALSE(dic_exists(local_relax_work_record));
    b = read_doubles("ci.Wvo", vo), x1 = read_doubles("ci.Xvo", vo);
    dp = with_pair_terms(L, d_in);
  }
  g_dp = vo_of_fock(dp);
  vec h;
  if (mp_master()) {
    const vec M = lagrangian_mo(U, L, n);
    vec want(vo);
    h.resize(vo);
    for (int i = 0; i < 5; ++i)
      for (int a = 0; a < nv; ++a) {
        const i64 k = i64{i} * nv + a;
        want[k] = 0.5 * (M[i64{5 + a} * n + i] - M[i64{i} * n + 5 + a]) + g_dp[k];
        h[k] = b[k] / (e[5 + a] - e[i]);
      }
    EXPECT_LT(max_difference(b, want), 1e-12);
    EXPECT_GT(max_abs(b), 1e-3);
  }
  const vec gh = vo_of_fock(mp_master() ? trial_density(h) : vec{});
  if (mp_master()) {
    double hb = 0, hq = 0;
    for (int i = 0; i < 5; ++i)
      for (int a = 0; a < nv; ++a) {
        const i64 k = i64{i} * nv + a;
        hb += h[k] * b[k], hq += h[k] * ((e[5 + a] - e[i]) * h[k] + gh[k]);
      }
    vec want(vo);
    for (i64 k = 0; k < vo; ++k) want[k] = -(hb / hq) * h[k];
    EXPECT_LT(max_difference(x1, want), 1e-12 * max_abs(want));
    run.check("x1", x1, 1e-12);
  }

  // Solved: Delta x + U_v^T G[D(x)] U_o = -b; D = D' + D(x) + 2 D0, D1 = D / 2.
  put_inputs(L, d_in);
  r = local_relax(n, 5, 50, 1e-10, &out);
  EXPECT_EQ(r.converged, 1);
  vec x, d;
  if (mp_master()) {
    EXPECT_EQ(count_of(out, " it."), r.iterations) << out;
    EXPECT_EQ(out.find("not converged"), std::string::npos) << out;
    EXPECT_FALSE(dic_exists(local_relax_work_record));
    x = read_doubles("ci.Xvo", vo), d = read_doubles("D");
  }
  const vec gx = vo_of_fock(mp_master() ? trial_density(x) : vec{});
  if (!mp_master()) return;
  for (int i = 0; i < 5; ++i)
    for (int a = 0; a < nv; ++a) {
      const i64 k = i64{i} * nv + a;
      EXPECT_NEAR((e[5 + a] - e[i]) * x[k] + gx[k], -b[k], 1e-9) << i << " " << a;
    }
  vec want = trial_density(x);
  const vec ref = reference_density();
  for (i64 k = 0; k < packed_size(n); ++k) want[k] += dp[k] + 2 * ref[k];
  EXPECT_LT(max_difference(d, want), 1e-11);
  vec half = d;
  for (double& v : half) v *= 0.5;
  EXPECT_LT(max_difference(read_doubles("ci.D1nn"), half), 1e-14);
  EXPECT_LT(max_difference(read_doubles("ci.D0nn"), ref), 1e-12);
  run.check("x", x, 1e-10);
  run.check("D", d, 1e-10);
  run.check("W", read_doubles("W"), 1e-10);
}

// A limit of 0 solves nothing and prints nothing: x = 0, D = D' + 2 D0. A zero right-hand side
// (no Lagrangian, no density) ends at once with x = 0 and the line of iteration 0. A limit
// reached prints one line with the count and |r|.
TEST_F(LocalRelaxRandom, LimitsAndTheZeroRightHandSide) {
  put_inputs(L, d_in);
  std::string out;
  hf_response_result r = local_relax(n, 5, 0, 1e-10, &out);
  EXPECT_EQ(r.iterations, 0);
  if (mp_master()) {
    EXPECT_EQ(out, "");
    EXPECT_EQ(max_abs(read_doubles("ci.Xvo", vo)), 0.0);
    EXPECT_FALSE(dic_exists(local_relax_work_record));
    vec want = with_pair_terms(L, d_in);
    const vec ref = reference_density();
    for (i64 k = 0; k < packed_size(n); ++k) want[k] += 2 * ref[k];
    EXPECT_LT(max_difference(read_doubles("D"), want), 1e-12);
  }
  put_inputs(L, d_in);
  r = local_relax(n, 5, 3, 0.0, &out);
  EXPECT_EQ(r.converged, 0);
  EXPECT_EQ(r.iterations, 3);
  if (mp_master()) {
    EXPECT_EQ(count_of(out, " it."), 3) << out;
    EXPECT_NE(out.find(" it.  2: g="), std::string::npos) << out;
    EXPECT_EQ(count_of(out, " Z-vector equations not converged after 3 iterations: g="), 1) << out;
  }
  put_inputs(vec(i64{n} * n, 0.0), vec(packed_size(n), 0.0));
  r = local_relax(n, 5, 20, 1e-10, &out);
  EXPECT_EQ(r.converged, 1);
  if (!mp_master()) return;
  EXPECT_EQ(out, " it.  0: g=0.0e+00\n");
  EXPECT_EQ(max_abs(read_doubles("ci.Xvo", vo)), 0.0);
  EXPECT_FALSE(dic_exists(local_relax_work_record));
  vec want = reference_density();
  for (double& v : want) v *= 2;
  EXPECT_LT(max_difference(read_doubles("D"), want), 1e-12);
}

// A Lagrangian that is not a number stops the run; so do work records without room for one vo
// vector.
TEST_F(LocalRelaxRandom, Stops) {
  vec bad = L;
  bad[5 * n + 3] = std::numeric_limits<double>::quiet_NaN();
  put_inputs(bad, d_in);
  std::string out;
  expect_collective_stop([&] { local_relax(n, 5, 20, 1e-10, &out); },
                         "The Z-vector equations diverge: the residual norm is not a number");
}

TEST_F(store_test, LocalRelaxSmallSolutionRecordStops) {
  constexpr int n = 24;
  water_scf("cc-pvdz.in", n);
  relaxation_records(n, 5 * i64{n - 5}, 3, 0.5);
  std::string out;
  expect_collective_stop([&] { local_relax(n, 5, 20, 1e-10, &out); },
                         "relaxation record ci.Xvo holds 380 bytes, at least 760 needed");
}

} // namespace
} // namespace molvane
