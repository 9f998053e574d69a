// The density-fitted closed-shell MO integrals on the stored three-index records of water
// (def2-SVP, the def2-svp-jk fitting set) with random orbitals and a random Fock matrix: every
// record of motrans_ri_closed against sum_k B^k_pq B^k_rs, B^k_pq = sum_m (V^-1/2)_km (m|pq),
// formed densely in the test from the in-core three-index integrals, and the Fock blocks against
// C^T F C; with singles 0 the singles records stay as they were (NaN). On 1, 2 and 3 processes
// (three rows of four occupied orbitals on three nodes: a node with one row).
#include "correlation/transform/motrans_ri.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/scf/ri_kernels_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using vec = std::vector<double>;

class MotransRi : public ri_records_test, public ::testing::WithParamInterface<int> {
protected:
  static constexpr int Nc = 1, No = 4;
  int Nv() const { return N_ - Nc - No; }

  // B[(p N + q) M + k] over all MO pairs.
  vec fitted(const vec& C) const {
    const vec I = dense_mnn("VMNN");
    const int N = N_, M = M_;
    vec half(std::size_t(N) * N * M, 0.0), mo(half.size(), 0.0), B(half.size(), 0.0);
    for (int j = 0; j < N; ++j) // half[(j N + q) M + m] = sum_mu (m|j mu) C(mu, q)
      for (int mu = 0; mu < N; ++mu)
        for (int q = 0; q < N; ++q)
          for (int m = 0; m < M; ++m)
            half[(std::size_t(j) * N + q) * M + m] +=
                I[(std::size_t(j) * N + mu) * M + m] * C[std::size_t(q) * N + mu];
    for (int p = 0; p < N; ++p)
      for (int j = 0; j < N; ++j)
        for (int q = 0; q < N; ++q)
          for (int m = 0; m < M; ++m)
            mo[(std::size_t(p) * N + q) * M + m] +=
                C[std::size_t(p) * N + j] * half[(std::size_t(j) * N + q) * M + m];
    vec root(std::size_t(packed_size(M)));
    if (mp_master()) dic_read("VMM", 8 * packed_size(M), root.data(), 8 * packed_size(M));
    mp_bcast(root.data(), std::int64_t(root.size()));
    for (std::size_t pq = 0; pq < std::size_t(N) * N; ++pq)
      for (int k = 0; k < M; ++k)
        for (int m = 0; m < M; ++m)
          B[pq * M + k] += root[packed_slot(std::max(k, m), std::min(k, m))] * mo[pq * M + m];
    return B;
  }
};

TEST_P(MotransRi, RecordsAgainstDenseFit) {
  const int singles = GetParam(), N = N_, M = M_, nv = Nv(), o0 = Nc, v0 = Nc + No;
  const vec C = orbitals("Ca", N, 7);
  const vec F = random_packed(N, 11, 0.5);
  if (mp_master()) {
    dic_alloc("Fa", 8 * packed_size(N));
    write_doubles("Fa", F);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const test_record Fno{"ci.Fno", N, No, 1, 0}, Fnv{"ci.Fnv", N, nv, 1, 0},
      Foo{"ci.Foo", No, No, 1, 0}, Fvo{"ci.Fvo", nv, No, 1, 0}, Fvv{"ci.Fvv", nv, nv, 1, 0},
      eo{"ci.eo", 1, No, 1, 0}, ev{"ci.ev", 1, nv, 1, 0}, Roooo{"ci.Roooo", No, No, No, No},
      Rvooo{"ci.Rvooo", nv, No, No, No}, Rvvoo{"ci.Rvvoo", nv, nv, No, No},
      Rvovo{"ci.Rvovo", nv, nv, No, No}, Rvvvo{"ci.Rvvvo", nv, nv, nv, No},
      Rvvvv{"ci.Rvvvv", nv, nv, nv, nv};
  for (const test_record* r :
       {&Fno, &Fnv, &Foo, &Fvo, &Fvv, &eo, &ev, &Roooo, &Rvooo, &Rvvoo, &Rvovo, &Rvvvo, &Rvvvv})
    put_record(*r, vec(std::size_t(r->global_size()), nan));
  motrans_ri_names names;
  motrans_ri_closed(names, M, N, Nc, No, nv, singles);
  for (const std::string_view n : {names.Rmvv, names.Rmvo, names.Rmoo, names.Rmnv, names.Rmno})
    dic_free(n);

  const vec B = fitted(C);
  // (pq|rs) over absolute MO indices.
  const auto eri = [&](int p, int q, int r, int s) {
    double x = 0;
    for (int k = 0; k < M; ++k)
      x += B[(std::size_t(p) * N + q) * M + k] * B[(std::size_t(r) * N + s) * M + k];
    return x;
  };
  const auto fock = [&](int p, int q) { // (C^T F C)(p, q)
    double x = 0;
    for (int mu = 0; mu < N; ++mu)
      for (int nu = 0; nu < N; ++nu)
        x += C[std::size_t(p) * N + mu] * F[packed_slot(std::max(mu, nu), std::min(mu, nu))] *
             C[std::size_t(q) * N + nu];
    return x;
  };
  const double tol = 1e-12;
  // Element e of a four-index record: rows `rows`, row index slowest, three row indices.
  const auto check4 = [&](const test_record& r, int n1, int n2, int n3, auto&& want) {
    const vec got = gather_record(r);
    double worst = 0;
    for (int row = 0; row < r.R; ++row)
      for (int a = 0; a < n1; ++a)
        for (int b = 0; b < n2; ++b)
          for (int c = 0; c < n3; ++c) {
            const double g = got[((std::size_t(row) * n1 + a) * n2 + b) * n3 + c];
            worst = std::max(worst, std::isnan(g) ? 1.0 : std::abs(g - want(row, a, b, c)));
          }
    EXPECT_LT(worst, tol) << r.name;
  };
  // Row i [j][q][p] = (p j|q i).
  check4(Roooo, No, No, No,
         [&](int i, int j, int q, int p) { return eri(o0 + p, o0 + j, o0 + q, o0 + i); });
  check4(Rvvoo, No, nv, nv,
         [&](int i, int j, int a, int b) { return eri(v0 + b, o0 + j, v0 + a, o0 + i); });
  check4(Rvovo, No, nv, nv,
         [&](int k, int i, int d, int a) { return eri(v0 + a, v0 + d, o0 + i, o0 + k); });
  check4(Rvvvv, nv, nv, nv,
         [&](int i, int j, int q, int p) { return eri(v0 + p, v0 + j, v0 + q, v0 + i); });
  const vec got_vooo = gather_record(Rvooo), got_vvvo = gather_record(Rvvvo),
            got_vo = gather_record(Fvo);
  if (singles != 0) {
    check4(Rvooo, No, No, nv,
           [&](int i, int j, int k, int a) { return eri(v0 + a, o0 + j, o0 + k, o0 + i); });
    check4(Rvvvo, nv, nv, nv,
           [&](int k, int l, int a, int c) { return eri(v0 + c, v0 + l, v0 + a, o0 + k); });
  } else {
    for (const vec* v : {&got_vooo, &got_vvvo, &got_vo})
      EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](double x) { return std::isnan(x); }));
  }
  const vec foo = gather_record(Foo), fvv = gather_record(Fvv), e_o = gather_record(eo),
            e_v = gather_record(ev);
  if (!mp_master()) return; // master-only records
  for (int i = 0; i < No; ++i) {
    for (int j = 0; j < No; ++j) EXPECT_NEAR(foo[j * No + i], fock(o0 + i, o0 + j), tol);
    EXPECT_NEAR(e_o[i], fock(o0 + i, o0 + i), tol);
    if (singles != 0) {
      for (int a = 0; a < nv; ++a) EXPECT_NEAR(got_vo[i * nv + a], fock(v0 + a, o0 + i), tol);
    }
  }
  for (int a = 0; a < nv; ++a) {
    for (int b = 0; b < nv; ++b) EXPECT_NEAR(fvv[b * nv + a], fock(v0 + a, v0 + b), tol);
    EXPECT_NEAR(e_v[a], fock(v0 + a, v0 + a), tol);
  }
}

INSTANTIATE_TEST_SUITE_P(Singles, MotransRi, ::testing::Values(0, 1));

} // namespace
} // namespace molvane
