// Foster-Boys localisation on model dipole matrices: the rotation is orthogonal and carries the
// matrices as U M U^T, the result is a maximum of the functional (every pair stationary), one
// orbital and already localised orbitals are left alone, a symmetric pair goes the same way
// whatever the sign of the noise in it; the Cholesky start depends on the space of the vectors
// only and takes the first of two functions alike; degenerate groups take one orientation
// and energy whatever their rotation; and the record level (collective) keeps the
// space of the orbitals and writes what the serial level gives from the start.
// The functional on real orbitals against psi4's Boys localizer: tests/e2e/test_analysis.py.
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/boys_localize.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

std::vector<double> random_packed_set(int n, int count, unsigned seed) {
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
  for (int n : {2, 3, 7, 20}) {
    const std::vector<double> start = random_packed_set(n, 3, 11u + n);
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
  std::vector<double> C(N * (first + n)), dip = random_packed_set(N, 3, 3);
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
  // The serial level: the dipole matrices of the set, turned to the Cholesky start and to its
  // mixed and nudged forms; the mixed one is kept only where it climbs clearly higher (by more
  // than 2e-6 of the spread: F less n times the squared mean centroid) and the nudged one
  // reaches the same F (within 1e-9 of the spread).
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
  double F0 = 0.0;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < n; ++k) F0 += std::pow(at(xyz.data() + c * packed_size(n), k, k), 2);
  std::vector<std::vector<double>> starts(3, std::vector<double>(n * n));
  localize_start(starts[0].data(), C.data() + first * N, N, n);
  starts[2] = starts[1] = starts[0];
  localize_mix(starts[1].data(), n, 0.3);
  localize_mix(starts[2].data(), n, 0.3 * (1 + 1e-6));
  std::vector<result> runs;
  for (const std::vector<double>& W : starts) {
    std::vector<double> m(3 * packed_size(n));
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < n; ++k)
        for (int l = 0; l <= k; ++l) {
          double s = 0.0;
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
              s += W[k * n + i] * at(xyz.data() + c * packed_size(n), i, j) * W[l * n + j];
          m[c * packed_size(n) + packed_slot(k, l)] = s;
        }
    runs.push_back(localize(m, n));
  }
  double mean[3] = {0.0, 0.0, 0.0};
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < n; ++k) mean[c] += at(xyz.data() + c * packed_size(n), k, k) / n;
  const double offset = n * (mean[0] * mean[0] + mean[1] * mean[1] + mean[2] * mean[2]);
  const double spread = runs[0].F - offset;
  const int kept =
      runs[1].F - runs[0].F > 2e-6 * spread && std::fabs(runs[1].F - runs[2].F) <= 1e-9 * spread;
  const result& r = runs[kept];
  const std::string head = r.line.substr(0, r.line.find(','));
  EXPECT_NE(out.find(head), std::string::npos) << out << r.line;
  char tail[64];
  std::snprintf(tail, sizeof tail, ",%12.10lf nij=", F0);
  EXPECT_NE(out.find(head + tail), std::string::npos) << out << "F0 of the input vectors";
  EXPECT_NE(out.find(r.line.substr(r.line.find(" nij="))), std::string::npos) << out;
  EXPECT_GE(r.F, runs[0].F);
  std::vector<double> L(N * (first + n)), U(n * n);
  dic_read("L", 0, L.data(), 8 * L.size());
  dic_read("U", 0, U.data(), 8 * U.size());
  // The rotation record is the whole rotation from the input vectors: start, then sweeps.
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += r.U[k * n + i] * starts[kept][i * n + j];
      EXPECT_NEAR(U[k * n + j], s, 1e-12);
    }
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

// Gram-Schmidt on n vectors of N components (vector after vector), twice against the earlier
// vectors, then normalised.
void orthonormalise(std::vector<double>& C, int N, int n) {
  for (int k = 0; k < n; ++k) {
    for (int pass = 0; pass < 2; ++pass)
      for (int l = 0; l < k; ++l) {
        double s = 0.0;
        for (int a = 0; a < N; ++a) s += C[k * N + a] * C[l * N + a];
        for (int a = 0; a < N; ++a) C[k * N + a] -= s * C[l * N + a];
      }
    double s = 0.0;
    for (int a = 0; a < N; ++a) s += C[k * N + a] * C[k * N + a];
    for (int a = 0; a < N; ++a) C[k * N + a] /= std::sqrt(s);
  }
}

// n orthonormal vectors of N components (vector after vector): the first n columns of the
// Q factor of a random N x n matrix.
std::vector<double> orthonormal(int N, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> C(N * n);
  for (double& x : C) x = u(gen);
  orthonormalise(C, N, n);
  return C;
}

// The start vectors sum_j W[k n + j] C_j.
std::vector<double> start_vectors(const std::vector<double>& C, int N, int n) {
  std::vector<double> W(n * n, -7.0), S(N * n, 0.0);
  localize_start(W.data(), C.data(), N, n);
  for (int k = 0; k < n; ++k) {
    for (int l = 0; l < n; ++l) {
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += W[k * n + j] * W[l * n + j];
      EXPECT_NEAR(s, k == l ? 1.0 : 0.0, 1e-13) << "W orthogonal";
    }
    for (int j = 0; j < n; ++j)
      for (int a = 0; a < N; ++a) S[k * N + a] += W[k * n + j] * C[j * N + a];
  }
  return S;
}

// The mixed start's maximum replaces the Cholesky start's only when it is clearly higher (2e-6
// of the spread F - offset) and the nudged start reaches the same F (1e-9 of the spread): the
// alanine3 virtual orbitals' mixed paths ended 0.9 to 5.5e-6 of the spread above the Cholesky
// start's maximum, each at another F as the start turned by 1e-9.
TEST(BoysLocalize, MixedMaximumKeptOnlyWhenHigherAndSteady) {
  struct row {
    const char* what;
    double F_cholesky, F_mixed, F_nudged, offset;
    bool kept;
  };
  // spread 1000 in every row: the gain's bar 2e-3, the nudge's 1e-6.
  for (const row& t : {row{"higher, the nudge reaches it", 1500.0, 1500.01, 1500.01, 500.0, true},
                       row{"within the nudge's bar", 1500.0, 1500.01, 1500.0100009, 500.0, true},
                       row{"the nudge ends elsewhere", 1500.0, 1500.01, 1500.0100011, 500.0, false},
                       row{"the nudge ends higher", 1500.0, 1500.01, 1500.02, 500.0, false},
                       row{"not clearly higher", 1500.0, 1500.0019, 1500.0019, 500.0, false},
                       row{"lower", 1500.0, 1499.0, 1499.0, 500.0, false}})
    EXPECT_EQ(localize_prefers_mixed(t.F_cholesky, t.F_mixed, t.F_nudged, t.offset), t.kept)
        << t.what;
}

TEST(BoysLocalize, CholeskyStartDependsOnTheSpaceOnly) {
  constexpr int N = 11, n = 5;
  const std::vector<double> C = orthonormal(N, n, 21);
  const std::vector<double> S = start_vectors(C, N, n);
  // Other vectors of the same space (a rotation of C, degenerate orbitals mixed and reordered):
  // the same start.
  const std::vector<double> Q = orthonormal(n, n, 22);
  std::vector<double> D(N * n, 0.0);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int a = 0; a < N; ++a) D[k * N + a] += Q[k * n + j] * C[j * N + a];
  const std::vector<double> T = start_vectors(D, N, n);
  for (int i = 0; i < N * n; ++i) EXPECT_NEAR(T[i], S[i], 1e-12);
  // Cholesky: start k has no component on the pivots of the starts before it, a positive one
  // on its own, and the pivot of start 0 is the function of largest population.
  std::vector<int> pivots;
  for (int k = 0; k < n; ++k) {
    int p = 0;
    for (int a = 0; a < N; ++a)
      if (std::fabs(S[k * N + a]) > std::fabs(S[k * N + p])) p = a;
    for (int q : pivots) EXPECT_NEAR(S[k * N + q], 0.0, 1e-13) << k;
    if (k == 0) {
      std::vector<double> pop(N, 0.0);
      for (int j = 0; j < n; ++j)
        for (int a = 0; a < N; ++a) pop[a] += C[j * N + a] * C[j * N + a];
      EXPECT_EQ(p, std::max_element(pop.begin(), pop.end()) - pop.begin());
    }
    EXPECT_GT(S[k * N + p], 0.0) << k;
    pivots.push_back(p);
  }
}

TEST(BoysLocalize, CholeskyStartTakesTheFirstOfTwoFunctionsAlike) {
  // A mirror (function a to 8 - a) maps the space onto itself: each vector is even or odd
  // under it (Gram-Schmidt keeps that but for rounding), so functions 2 and 6 have the same
  // population, the largest. Whichever of them noise makes larger, function 2 is the first
  // pivot and the start moves with the noise only.
  constexpr int N = 9, n = 4;
  std::mt19937 gen(31);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> C(N * n);
  for (int k = 0; k < n; ++k) {
    const double parity = k % 2 == 0 ? 1.0 : -1.0;
    for (int a = 0; a < 4; ++a) C[k * N + a] = u(gen);
    C[k * N + 2] = 4.0 + k;
    C[k * N + 4] = k % 2 == 0 ? u(gen) : 0.0;
    for (int a = 0; a < 4; ++a) C[k * N + 8 - a] = parity * C[k * N + a];
  }
  orthonormalise(C, N, n);
  std::vector<double> pop(N, 0.0);
  for (int j = 0; j < n; ++j)
    for (int a = 0; a < N; ++a) pop[a] += C[j * N + a] * C[j * N + a];
  ASSERT_NEAR(pop[2], pop[6], 1e-15);
  ASSERT_EQ(std::max_element(pop.begin(), pop.end()) - pop.begin(), 2);
  const std::vector<double> S = start_vectors(C, N, n);
  for (double noise : {1e-13, -1e-13}) {
    std::vector<double> D = C;
    for (int j = 0; j < n; ++j) D[j * N + 6] *= 1.0 + noise;
    const std::vector<double> T = start_vectors(D, N, n);
    EXPECT_NEAR(T[2], std::sqrt(pop[2]), 1e-12) << noise << ": start 0 on function 2";
    for (int i = 0; i < N * n; ++i) EXPECT_NEAR(T[i], S[i], 1e-11) << noise;
  }
}

TEST(BoysLocalize, SymmetricPairTurnsTheSameWayWhateverTheNoise) {
  // Orbitals 0 and 1 share their centroid (a mirror pair): A < 0, B = 0 but for noise of
  // either sign; both runs must give the same orbitals in the same order.
  constexpr int n = 3;
  std::vector<double> xyz(3 * packed_size(n), 0.0);
  const double np = packed_size(n);
  auto set = [&](int c, int i, int j, double v) {
    xyz[c * static_cast<int>(np) + packed_slot(std::max(i, j), std::min(i, j))] = v;
  };
  set(0, 0, 0, 1.0), set(0, 1, 1, 1.0), set(0, 2, 2, -2.0);
  set(1, 0, 1, 0.8), set(1, 2, 2, 0.5), set(2, 0, 2, 0.3), set(2, 1, 2, 0.2);
  std::vector<result> runs;
  for (double noise : {3e-12, -3e-12}) {
    std::vector<double> m = xyz;
    m[packed_slot(1, 1)] += noise; // x of orbital 1: B = (M_11 - M_00) M_10 of the y term
    m[static_cast<int>(np) + packed_slot(1, 1)] += noise;
    runs.push_back(localize(m, n));
  }
  for (int i = 0; i < n * n; ++i) EXPECT_NEAR(runs[0].U[i], runs[1].U[i], 1e-9) << i;
  EXPECT_NEAR(runs[0].F, runs[1].F, 1e-10);
}

TEST(BoysLocalize, DegenerateGroupsTakeOneOrientation) {
  // Orbitals 1-3 a chain of energies within 1e-6, 5-6 a pair within 1e-9: the SCF may leave
  // either group in any orientation, with energies apart by rounding.
  constexpr int N = 12, n = 7;
  const std::vector<double> C = orthonormal(N, n, 41);
  const std::vector<double> e = {-1.0, -0.5, -0.5 + 3e-7, -0.5 + 5e-7, 0.1, 0.3, 0.3 + 1e-9};
  // Each group turned by a random rotation, its energies shifted by noise.
  std::vector<double> D = C, f = e;
  for (auto [begin, m, seed] : {std::tuple{1, 3, 42u}, std::tuple{5, 2, 43u}}) {
    const std::vector<double> Q = orthonormal(m, m, seed);
    for (int k = 0; k < m; ++k) {
      for (int a = 0; a < N; ++a) {
        double s = 0.0;
        for (int j = 0; j < m; ++j) s += Q[k * m + j] * C[(begin + j) * N + a];
        D[(begin + k) * N + a] = s;
      }
      f[begin + k] += 1e-11 * (k + 1);
    }
  }
  struct oriented_case {
    int first, count;
    double tolerance;
    std::vector<std::pair<int, int>> groups; // (first orbital, size)
  };
  // The range bounds the groups: from orbital 4 on, the chain 1-3 stays as it is.
  const oriented_case cases[] = {
      {0, n, 1e-6, {{1, 3}, {5, 2}}}, {0, n, 1e-8, {{5, 2}}}, {4, 3, 1e-6, {{5, 2}}}};
  for (const oriented_case& t : cases) {
    const std::string what =
        "first " + std::to_string(t.first) + ", tolerance " + std::to_string(t.tolerance);
    std::vector<double> A = C, a = e, B = D, b = f;
    const int groups = static_cast<int>(t.groups.size());
    EXPECT_EQ(localize_orient_degenerate(A.data(), a.data(), N, t.first, t.count, t.tolerance),
              groups)
        << what;
    EXPECT_EQ(localize_orient_degenerate(B.data(), b.data(), N, t.first, t.count, t.tolerance),
              groups)
        << what;
    std::vector<bool> moved(n, false);
    for (auto [begin, m] : t.groups) {
      double mean = 0.0;
      for (int k = begin; k < begin + m; ++k) mean += e[k] / m, moved[k] = true;
      for (int k = begin; k < begin + m; ++k) {
        // One energy (exactly equal within the group: ties go by order) and one orientation,
        // whatever the rotation and the noise.
        EXPECT_EQ(a[k], a[begin]) << what;
        EXPECT_NEAR(a[k], mean, 1e-15) << what;
        EXPECT_NEAR(b[k], a[k], 1e-10) << what;
        for (int x = 0; x < N; ++x) EXPECT_NEAR(B[k * N + x], A[k * N + x], 1e-12) << what;
      }
      // The space of the group is kept: its projector is unchanged.
      for (int x = 0; x < N; ++x)
        for (int y = 0; y < N; ++y) {
          double p = 0.0, q = 0.0;
          for (int k = begin; k < begin + m; ++k) {
            p += C[k * N + x] * C[k * N + y];
            q += A[k * N + x] * A[k * N + y];
          }
          EXPECT_NEAR(p, q, 1e-12) << what;
        }
    }
    // Outside the groups nothing changes.
    for (int k = 0; k < n; ++k) {
      if (moved[k]) continue;
      EXPECT_EQ(a[k], e[k]) << what << ": " << k;
      for (int x = 0; x < N; ++x) EXPECT_EQ(A[k * N + x], C[k * N + x]) << what << ": " << k;
    }
  }
}

} // namespace
} // namespace molvane
