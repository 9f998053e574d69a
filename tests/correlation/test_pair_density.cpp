// The pair routines of the stored-integral doubles methods: the second-order energy of
// water/cc-pVDZ (frozen O 1s) split by an optimised virtual space, its parts summing to psi4
// 1.3.2's conventional MP2 correlation energy; the one-particle blocks of two doubles records
// against a plain loop, one occupied orbital, the core rows, the MP2 traces. On 1, 2 and 3
// processes.
#include "correlation/densities/pair_density.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/hf_stored_support.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class PairRoutines : public store_test {};

// psi4 1.3.2, mp2_type conv, scf_type pk, freeze_core true, cc-pVDZ (the MP2 tests' water):
// E2(aa) + E2(bb) + E2(ab) (reference/mp2_psi4.json).
constexpr double psi4_water_e2 = -0.05072868681152985 + -0.15098248120527877;

// Collective: h^{ij}(m, n) = (m i|n j) over the active occupied orbitals of the stored
// integrals, in the record layout (row i, block j, (m, n) at n N + m), the same on every node.
vec half_transformed(int n, int nc, int no) {
  const eri_store_test::expanded full = eri_store_test::expand_record("VNNNN", n, false);
  vec h(i64{no} * no * n * n, 0.0);
  if (mp_master()) {
    const vec U = read_doubles("Ca");
    // X[i][m][l][s] = sum_q (m q|l s) U_i(q), then h = sum_s X[i][m][n][s] U_j(s).
    vec X(i64{no} * n * n * n, 0.0);
    for (int i = 0; i < no; ++i)
      for (int m = 0; m < n; ++m)
        for (int q = 0; q < n; ++q) {
          const double u = U[i64{nc + i} * n + q];
          for (int l = 0; l < n; ++l)
            for (int s = 0; s < n; ++s)
              X[((i64{i} * n + m) * n + l) * n + s] += full.value.at(m, q, l, s) * u;
        }
    for (int i = 0; i < no; ++i)
      for (int j = 0; j < no; ++j)
        for (int m = 0; m < n; ++m)
          for (int l = 0; l < n; ++l) {
            double s = 0;
            for (int t = 0; t < n; ++t)
              s += X[((i64{i} * n + m) * n + l) * n + t] * U[i64{nc + j} * n + t];
            h[((i64{i} * no + j) * n + l) * n + m] = s;
          }
  }
  mp_bcast(h.data(), static_cast<i64>(h.size()));
  return h;
}

TEST_F(PairRoutines, SecondOrderEnergyByVirtualSpace) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n(), nc = 1, no = 4, nvt = n - 5;
  const vec h = half_transformed(n, nc, no);
  put_record({"Rnonopq", n, n, no, no, 1}, h);
  double total = 0;
  for (const int nv1 : {nvt, 0, 7}) {
    double e[3] = {0, 0, 0};
    mp2_energy_by_virtual_space("Rnonopq", "Ca", "ea", &e[0], &e[1], &e[2], n, nc, no, nvt, nv1);
    if (!mp_master()) continue;
    const double sum = e[0] + e[1] + e[2];
    EXPECT_NEAR(sum, psi4_water_e2, 1e-9) << "Nv1 = " << nv1;
    if (nv1 == nvt) {
      EXPECT_EQ(e[1], 0.0);
      EXPECT_EQ(e[2], 0.0);
      total = sum;
    }
    if (nv1 == 0) {
      EXPECT_EQ(e[0], 0.0);
      EXPECT_EQ(e[1], 0.0);
      EXPECT_NEAR(e[2], total, 1e-14);
    }
    if (nv1 == 7) {
      for (int k = 0; k < 3; ++k) EXPECT_LT(e[k], -1e-4) << k;
      EXPECT_NEAR(sum, total, 1e-12);
    }
  }
}

// The plain loop of the one-particle blocks.
vec plain_density(const vec& X, const vec& Y, int nc, int no, int nv) {
  const int n = nc + no + nv;
  auto x = [&](int i, int j, int a, int b) { return X[((i64{i} * no + j) * nv + a) * nv + b]; };
  auto y = [&](int i, int j, int a, int b) { return Y[((i64{i} * no + j) * nv + a) * nv + b]; };
  auto xb = [&](int i, int j, int a, int b) { return 2 * x(i, j, a, b) - x(i, j, b, a); };
  vec d(packed_size(n), 0.0);
  for (int j = 0; j < no; ++j)
    for (int l = 0; l <= j; ++l) {
      double s = 0;
      for (int i = 0; i < no; ++i)
        for (int a = 0; a < nv; ++a)
          for (int b = 0; b < nv; ++b)
            s += xb(i, j, a, b) * y(i, l, a, b) + y(i, j, a, b) * xb(i, l, a, b);
      d[packed_slot(nc + j, nc + l)] = -0.5 * s;
    }
  for (int b = 0; b < nv; ++b)
    for (int c = 0; c <= b; ++c) {
      double s = 0;
      for (int i = 0; i < no; ++i)
        for (int j = 0; j < no; ++j)
          for (int a = 0; a < nv; ++a)
            s += xb(i, j, a, b) * y(i, j, a, c) + y(i, j, a, b) * xb(i, j, a, c);
      d[packed_slot(nc + no + b, nc + no + c)] = 0.5 * s;
    }
  return d;
}

TEST_F(PairRoutines, OneParticleBlocksOfTwoDoublesRecords) {
  for (const auto& [nc, no, nv] : {std::tuple{1, 3, 4}, {0, 1, 3}, {2, 2, 3}}) {
    reset_store();
    const vec X = random_values(i64{no} * no * nv * nv, 10 + no),
              Y = random_values(X.size(), 20 + no);
    put_record({"X", nv, nv, no, no, 1}, X);
    put_record({"Y", nv, nv, no, no, 1}, Y);
    for (const bool same : {false, true}) {
      doubles_one_particle_density("X", same ? "X" : "Y", "D", nc, no, nv);
      if (!mp_master()) continue;
      const vec d = read_doubles("D"), want = plain_density(X, same ? X : Y, nc, no, nv);
      EXPECT_LT(max_difference(d, want), 1e-12 * std::max(1.0, max_abs(want)));
      // The core rows are zero, and so is the occupied-virtual block.
      const int n = nc + no + nv;
      for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q)
          if (q < nc || (q < nc + no && p >= nc + no)) {
            EXPECT_EQ(d[packed_slot(p, q)], 0.0);
          }
      if (same && no == 1) {
        double s = 0;
        for (int a = 0; a < nv; ++a)
          for (int b = 0; b < nv; ++b) s += (2 * X[a * nv + b] - X[b * nv + a]) * X[a * nv + b];
        EXPECT_NEAR(d[packed_slot(nc, nc)], -s, 1e-12);
      }
    }
  }
}

// MP2 amplitudes of water: Tr Doo = -Tr Dvv (the correlation density keeps the electron count).
TEST_F(PairRoutines, Mp2AmplitudeDensityKeepsTheElectronCount) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n(), nc = 1, no = 4, nv = n - 5;
  const vec h = half_transformed(n, nc, no);
  vec U, e(n);
  if (mp_master()) U = read_doubles("Ca"), e = read_doubles("ea");
  mp_bcast(e.data(), n);
  U.resize(i64{n} * n);
  mp_bcast(U.data(), static_cast<i64>(U.size()));
  vec T(i64{no} * no * nv * nv);
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < no; ++j)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          double k = 0;
          for (int m = 0; m < n; ++m)
            for (int l = 0; l < n; ++l)
              k += U[i64{5 + a} * n + m] * h[((i64{i} * no + j) * n + l) * n + m] *
                   U[i64{5 + b} * n + l];
          T[((i64{i} * no + j) * nv + a) * nv + b] =
              k / (e[nc + i] + e[nc + j] - e[5 + a] - e[5 + b]);
        }
  put_record({"ci.T2", nv, nv, no, no, 1}, T);
  doubles_one_particle_density("ci.T2", "ci.T2", "ci.D2", nc, no, nv);
  if (!mp_master()) return;
  const vec d = read_doubles("ci.D2");
  double too = 0, tvv = 0;
  for (int p = nc; p < nc + no; ++p) too += d[packed_slot(p, p)];
  for (int p = nc + no; p < n; ++p) tvv += d[packed_slot(p, p)];
  EXPECT_LT(too, -1e-3);
  EXPECT_NEAR(too, -tvv, 1e-12);
}

} // namespace
} // namespace molvane
