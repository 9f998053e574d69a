// Foster-Boys localisation on model dipole matrices: the rotation is orthogonal and carries the
// matrices as U M U^T, the result is a maximum of the functional (every pair stationary), one
// orbital and already localised orbitals are left alone, and the record level (collective)
// keeps the space of the orbitals and writes what the serial level gives.
// The functional on real orbitals against psi4's Boys localizer: tests/e2e/test_analysis.py.
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/boys_localize.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

std::vector<double> random_packed(int n, int count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> m(count * packed_size(n));
  for (double& x : m) x = u(gen);
  return m;
}

double at(const double* M, int i, int j) {
  return M[packed_slot(std::max(i, j), std::min(i, j))];
}

struct result {
  std::vector<double> xyz, U, centroids;
  double F, F0;
  std::string line;
};

result localize(std::vector<double> xyz, int n, double threshold = 1e-12) {
  result r;
  r.F0 = 0.0;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < n; ++k) r.F0 += std::pow(at(xyz.data() + c * packed_size(n), k, k), 2);
  r.U.assign(n * n, -7.0);
  r.centroids.assign(3 * n, -7.0);
  r.line = capture_stdout(
      [&] { r.F = localize_rotations(xyz.data(), r.U.data(), r.centroids.data(), threshold, n); });
  r.xyz = xyz;
  return r;
}

TEST(BoysLocalize, RotationCarriesTheMatricesToAMaximum) {
  for (int n : {2, 3, 7}) {
    const std::vector<double> start = random_packed(n, 3, 11u + n);
    const result r = localize(start, n);
    const std::size_t np = packed_size(n);
    // U orthogonal.
    for (int k = 0; k < n; ++k)
      for (int l = 0; l < n; ++l) {
        double s = 0.0;
        for (int j = 0; j < n; ++j) s += r.U[k * n + j] * r.U[l * n + j];
        EXPECT_NEAR(s, k == l ? 1.0 : 0.0, 1e-13) << n;
      }
    // The rotated matrices are U M U^T with localised k = sum_j U[k n + j] orbital j.
    double F = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double* M0 = start.data() + c * np;
      const double* M = r.xyz.data() + c * np;
      for (int k = 0; k < n; ++k) {
        for (int l = 0; l <= k; ++l) {
          double s = 0.0;
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) s += r.U[k * n + i] * at(M0, i, j) * r.U[l * n + j];
          EXPECT_NEAR(at(M, k, l), s, 1e-12) << n;
        }
        F += at(M, k, k) * at(M, k, k);
        EXPECT_EQ(r.centroids[3 * k + c], at(M, k, k));
      }
    }
    EXPECT_NEAR(r.F, F, 1e-11) << "the updated functional";
    EXPECT_GE(r.F, r.F0 - 1e-12);
    // Stationary and a maximum in every pair: B = 0, A >= 0.
    for (int l = 1; l < n; ++l)
      for (int m = 0; m < l; ++m) {
        double A = 0.0, B = 0.0;
        for (int c = 0; c < 3; ++c) {
          const double* M = r.xyz.data() + c * np;
          const double d = at(M, l, l) - at(M, m, m), o = at(M, l, m);
          B += d * o;
          A += 0.25 * d * d - o * o;
        }
        EXPECT_LT(std::fabs(B), 1e-10) << n << " pair " << m << "," << l;
        EXPECT_GT(A, -1e-10) << n << " pair " << m << "," << l;
      }
    EXPECT_TRUE(std::regex_match(
        r.line, std::regex(" localize: xx=-?\\d+\\.\\d{10},-?\\d+\\.\\d{10} nij=[1-9]\\d* "
                           "t=\\d\\.\\de[-+]\\d\\d\n")))
        << r.line;
  }
}

TEST(BoysLocalize, OneOrbitalAndLocalisedOrbitalsStay) {
  struct row {
    const char* what;
    int n;
    std::vector<double> xyz;
  };
  // Three orbitals with distinct centroids and no coupling: already localised.
  std::vector<double> diagonal(3 * 6, 0.0);
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) diagonal[c * 6 + packed_slot(k, k)] = 1.0 + k + 2.5 * c * k;
  for (const row& t : {row{"one orbital", 1, {0.3, -1.2, 2.0}}, row{"localised", 3, diagonal}}) {
    const result r = localize(t.xyz, t.n);
    EXPECT_EQ(r.xyz, t.xyz) << t.what;
    for (int k = 0; k < t.n; ++k)
      for (int l = 0; l < t.n; ++l) EXPECT_EQ(r.U[k * t.n + l], k == l ? 1.0 : 0.0) << t.what;
    EXPECT_DOUBLE_EQ(r.F, r.F0) << t.what;
    EXPECT_NE(r.line.find(" nij=0 "), std::string::npos) << t.what << r.line;
  }
}

class BoysRecords : public store_test {};

TEST_F(BoysRecords, RecordLevelKeepsTheSpace) {
  constexpr int N = 9, n = 4, first = 2;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> C(N * (first + n)), dip = random_packed(N, 3, 3);
  for (double& x : C) x = u(gen);
  if (mp_master()) {
    dic_write("C", 0, C.data(), 8 * C.size());
    dic_write("dip", 0, dip.data(), 8 * dip.size());
    std::vector<double> zero(N * (first + n), 0.0);
    dic_write("L", 0, zero.data(), 8 * zero.size());
  }
  const std::string out =
      node0_output([&] { localize_orbitals("L", "U", "C", "dip", first, n, N); });
  if (!mp_master()) return;
  // The serial level on the same dipole matrices of the set.
  std::vector<double> xyz(3 * packed_size(n));
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < n; ++k)
      for (int l = 0; l <= k; ++l) {
        double s = 0.0;
        for (int a = 0; a < N; ++a)
          for (int b = 0; b < N; ++b)
            s += C[(first + k) * N + a] * at(dip.data() + c * packed_size(N), a, b) *
                 C[(first + l) * N + b];
        xyz[c * packed_size(n) + packed_slot(k, l)] = s;
      }
  const result r = localize(xyz, n);
  EXPECT_NE(out.find(r.line), std::string::npos) << out << r.line;
  std::vector<double> L(N * (first + n)), U(n * n);
  dic_read("L", 0, L.data(), 8 * L.size());
  dic_read("U", 0, U.data(), 8 * U.size());
  for (int i = 0; i < n * n; ++i) EXPECT_NEAR(U[i], r.U[i], 1e-12);
  for (int i = 0; i < first * N; ++i) EXPECT_EQ(L[i], 0.0) << "vectors before `first` untouched";
  // L_k = sum_j U[k n + j] C_j, and the projector onto the set is unchanged.
  for (int k = 0; k < n; ++k)
    for (int a = 0; a < N; ++a) {
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += U[k * n + j] * C[(first + j) * N + a];
      EXPECT_NEAR(L[(first + k) * N + a], s, 1e-12);
    }
  for (int a = 0; a < N; ++a)
    for (int b = 0; b < N; ++b) {
      double p = 0.0, q = 0.0;
      for (int k = first; k < first + n; ++k) {
        p += C[k * N + a] * C[k * N + b];
        q += L[k * N + a] * L[k * N + b];
      }
      EXPECT_NEAR(p, q, 1e-12);
    }
}

} // namespace
} // namespace molvane
