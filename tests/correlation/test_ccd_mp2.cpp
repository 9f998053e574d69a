// The CCD&MP2 solver on water/STO-3G (frozen O 1s, No = 4, Nu = 2): its start is the canonical
// MP2, with the whole virtual space as CCD space (Nv = Nu) it converges to the CCD of
// ccd_solve_r, with Nv = 1 between the two; with a second basis of the first six functions its
// energy is that of the same model built here densely in spin orbitals; on 1, 2 and 3
// processes.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/ccd_mp2.h"
#include "correlation/records/rec_algebra.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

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

// The CCD&MP2 model in spin orbitals over the active orbitals of C (n x n, column p at p n):
// occupied Nc .. Nc+No-1, virtual u the rest, v its first Nv. Amplitudes over u, residual
//   R_ijab = <ij||ab> + P(ab) f_bc t_ijac - P(ij) f_kj t_ikab (full Fock over u)
//          + for a, b in v: the CCD couplings with every virtual index in v,
// solved by denominator steps; returns E = 1/4 <ij||ab> t_ijab.
double dense_ccd_mp2(const eri_store_test::tensor& ao, const std::vector<double>& F,
                     const std::vector<double>& C, int n, int Nc, int No, int Nv) {
  using vec = std::vector<double>;
  const int m = n - Nc, o = 2 * No, u = 2 * (m - No), v = 2 * Nv, M = 2 * m;
  const auto col = [&](int p) { return &C[std::size_t(Nc + p) * n]; };
  // (pq|rs) over the active orbitals, one index at a time.
  vec t(ao.v), w;
  std::vector<int> dims = {n, n, n, n};
  for (int step = 0; step < 4; ++step) {
    const std::size_t rest = t.size() / std::size_t(dims[3]);
    w.assign(rest * m, 0.0);
    for (std::size_t r = 0; r < rest; ++r)
      for (int p = 0; p < m; ++p) {
        double sum = 0;
        for (int f = 0; f < n; ++f) sum += t[r * n + f] * col(p)[f];
        w[std::size_t(p) * rest + r] = sum; // the new index goes first
      }
    t.swap(w);
    dims = {m, dims[0], dims[1], dims[2]};
  }
  const auto g = [&](int p, int q, int r, int s) {
    return t[((std::size_t(p) * m + q) * m + r) * m + s];
  };
  vec fmo(std::size_t(m) * m);
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q)
      fmo[std::size_t(p) * m + q] = testing::packed_bilinear(F, col(p), col(q), n);
  // Spin orbitals: 2p + spin, the occupied ones first, then u; <pq||rs>.
  const auto spatial = [&](int P) { return P < o ? P / 2 : No + (P - o) / 2; };
  const auto anti = [&](int P, int Q, int R, int S) {
    const int p = spatial(P), q = spatial(Q), r = spatial(R), s = spatial(S);
    double x = 0;
    if (P % 2 == R % 2 && Q % 2 == S % 2) x += g(p, r, q, s);
    if (P % 2 == S % 2 && Q % 2 == R % 2) x -= g(p, s, q, r);
    return x;
  };
  const auto f = [&](int P, int Q) {
    return P % 2 == Q % 2 ? fmo[std::size_t(spatial(P)) * m + spatial(Q)] : 0.0;
  };
  vec I(std::size_t(M) * M * M * M);
  const auto at = [&](int P, int Q, int R, int S) {
    return ((std::size_t(P) * M + Q) * M + R) * M + S;
  };
  for (int P = 0; P < M; ++P)
    for (int Q = 0; Q < M; ++Q)
      for (int R = 0; R < M; ++R)
        for (int S = 0; S < M; ++S) I[at(P, Q, R, S)] = anti(P, Q, R, S);
  const auto V = [&](int P, int Q, int R, int S) { return I[at(P, Q, R, S)]; };
  const auto idx = [&](int i, int j, int a, int b) {
    return ((std::size_t(i) * o + j) * u + a) * u + b;
  };
  vec T(std::size_t(o) * o * u * u, 0.0), Rs(T.size());
  const auto tv = [&](int i, int j, int a, int b) { return T[idx(i, j, a, b)]; };
  double E = 0;
  for (int pass = 0; pass < 200; ++pass) {
    double norm = 0;
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int a = 0; a < u; ++a)
          for (int b = 0; b < u; ++b) {
            const int A = o + a, B = o + b;
            double r = V(i, j, A, B);
            for (int c = 0; c < u; ++c)
              r += f(B, o + c) * tv(i, j, a, c) - f(A, o + c) * tv(i, j, b, c);
            for (int k = 0; k < o; ++k) r += -f(k, j) * tv(i, k, a, b) + f(k, i) * tv(j, k, a, b);
            if (a < v && b < v) {
              for (int k = 0; k < o; ++k)
                for (int l = 0; l < o; ++l) r += 0.5 * V(k, l, i, j) * tv(k, l, a, b);
              for (int c = 0; c < v; ++c)
                for (int d = 0; d < v; ++d) r += 0.5 * V(A, B, o + c, o + d) * tv(i, j, c, d);
              for (int k = 0; k < o; ++k)
                for (int c = 0; c < v; ++c) {
                  const int Cc = o + c;
                  r += V(k, B, Cc, j) * tv(i, k, a, c) - V(k, A, Cc, j) * tv(i, k, b, c) -
                       V(k, B, Cc, i) * tv(j, k, a, c) + V(k, A, Cc, i) * tv(j, k, b, c);
                }
              for (int k = 0; k < o; ++k)
                for (int l = 0; l < o; ++l)
                  for (int c = 0; c < v; ++c)
                    for (int d = 0; d < v; ++d) {
                      const double x = V(k, l, o + c, o + d);
                      if (x == 0) continue;
                      r += 0.25 * x * tv(i, j, c, d) * tv(k, l, a, b);
                      r += x * (tv(i, k, a, c) * tv(j, l, b, d) - tv(j, k, a, c) * tv(i, l, b, d));
                      r -= 0.5 * x *
                           (tv(i, j, a, c) * tv(k, l, b, d) - tv(i, j, b, c) * tv(k, l, a, d));
                      r -= 0.5 * x *
                           (tv(i, k, a, b) * tv(j, l, c, d) - tv(j, k, a, b) * tv(i, l, c, d));
                    }
            }
            Rs[idx(i, j, a, b)] = r;
            norm += r * r;
          }
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int a = 0; a < u; ++a)
          for (int b = 0; b < u; ++b)
            T[idx(i, j, a, b)] -=
                Rs[idx(i, j, a, b)] / (f(o + a, o + a) + f(o + b, o + b) - f(i, i) - f(j, j));
    E = 0;
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int a = 0; a < u; ++a)
          for (int b = 0; b < u; ++b) E += 0.25 * V(i, j, o + a, o + b) * tv(i, j, a, b);
    if (std::sqrt(norm) < 1e-12) break;
  }
  return E;
}

TEST_F(store_test, CcdMp2SecondBasisAgainstTheDenseModel) {
  // The second basis: the first six functions (all but the last hydrogen's 1s), so v is the one
  // virtual direction without a component on the last function, u the other one.
  constexpr int N = water_N, Nc = water_Nc, No = water_No, M = N - 1;
  testing::water_scf("sto-3g.in", N);
  using vec = std::vector<double>;
  const vec S = testing::shared_doubles("S", packed_size(N));
  if (mp_master()) {
    vec sfp(std::size_t(N) * M);
    for (int k = 0; k < M; ++k)
      for (int i = 0; i < N; ++i)
        sfp[std::size_t(k) * N + i] = S[packed_slot(std::max(i, k), std::min(i, k))];
    dic_alloc("Sfp", 8 * std::int64_t(sfp.size()));
    dic_write("Sfp", 0, sfp.data(), 8 * std::int64_t(sfp.size()));
    dic_alloc("Spp", 8 * packed_size(M));
    dic_write("Spp", 0, S.data(), 8 * packed_size(M)); // the leading M x M block of S
  }
  ccd_mp2_counts c;
  c.No = No, c.Nv = M - Nc - No, c.Nu = N - Nc - No, c.n = 80, c.k = 5, c.tau = 1e-11;
  ccd_mp2_shape d{"CCD&MP2", N, M, Nc, "Sfp", "Spp"};
  double E = 0;
  const std::string out = testing::node0_output([&] { E = ccd_mp2_energy(d, c, 0.0); });

  const eri_store_test::expanded ao = eri_store_test::expand_record("VNNNN", N, false);
  if (!mp_master()) return;
  EXPECT_NE(out.find(" Nc=1 No=4 Nv=1+1 N=7,6\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" CCD+MP2: No=4, Nv=1,2 Nvvoo=16,64\n"), std::string::npos) << out;
  // The two virtual orbitals: x = (V_1, -V_0) over the last function's coefficients is the
  // direction the first six functions hold exactly.
  vec C = testing::read_doubles("Ca", std::size_t(N) * N);
  const double *v0 = &C[std::size_t(Nc + No) * N], *v1 = v0 + N;
  const double a = v1[N - 1], b = -v0[N - 1], r = std::hypot(a, b);
  vec in(N), out_of(N);
  for (int k = 0; k < N; ++k) {
    in[k] = (a * v0[k] + b * v1[k]) / r;
    out_of[k] = (-b * v0[k] + a * v1[k]) / r;
  }
  std::copy(in.begin(), in.end(), C.begin() + std::size_t(Nc + No) * N);
  std::copy(out_of.begin(), out_of.end(), C.begin() + std::size_t(Nc + No + 1) * N);
  const vec F = testing::read_doubles("Fa", packed_size(N));
  const double want = dense_ccd_mp2(ao.value, F, C, N, Nc, No, c.Nv);
  EXPECT_NEAR(E, want, 1e-9) << out;
}

} // namespace
} // namespace molvane
