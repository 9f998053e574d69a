// The localisation response: the Hessian-vector product and its diagonal against central
// differences of the localisation functional L(exp K); the response of a linear function of the
// localised orbitals against central differences of the Boys localisation under perturbed
// canonical coefficients and dipole matrices; the one-orbital block and the accumulating call.
// On 1, 2 and 3 processes.
#include "correlation/relax/loc_response.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/boys_localize.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::capture_stdout;
using testing::node0_output;
using testing::random_packed;
using testing::random_values;
using testing::shared_doubles;
using testing::store_test;
using vec = std::vector<double>;

// P holds one triangle of a symmetric matrix, addressed with the larger index first, so an index
// pair above the diagonal is swapped before the lookup.
double element(const double* P, int i, int j) {
  return i >= j ? P[packed_slot(i, j)] : P[packed_slot(j, i)];
}

// Sum over the full symmetric matrices of A B.
double full_dot(const double* A, const double* B, int n) {
  // Running over both (i, j) and (j, i) counts each stored off-diagonal element twice, which a
  // plain dot product of the packed arrays would miss.
  double s = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) s += element(A, i, j) * element(B, i, j);
  return s;
}

// exp(K) of the antisymmetric K of the pair vector v (dense, (p, q) at p n + q).
vec rotation(const vec& v, int n) {
  // The pair (i, j) with i > j sits at i (i - 1) / 2 + j of v, so (1,0), (2,0), (2,1) take 0, 1, 2
  // and (3,1) takes 4. The lower element gets the plus sign; the derivatives checked below depend
  // on this sign and order.
  vec K(n * n, 0.0), U(n * n, 0.0), term(n * n, 0.0), next(n * n);
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < i; ++j) {
      K[i * n + j] = v[i * (i - 1) / 2 + j];
      K[j * n + i] = -v[i * (i - 1) / 2 + j];
    }
  for (int p = 0; p < n; ++p) U[p * n + p] = term[p * n + p] = 1.0;
  // Taylor series: on entry term is K^(order-1) / (order-1)!, and one product with K divided by
  // order gives the next term. The sum stops after K^39 / 39!, ample for the small rotations used
  // here. The product goes to next because term is still being read.
  for (int order = 1; order < 40; ++order) {
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q) {
        double s = 0.0;
        for (int r = 0; r < n; ++r) s += term[p * n + r] * K[r * n + q];
        next[p * n + q] = s / order;
      }
    term = next;
    for (int k = 0; k < n * n; ++k) U[k] += term[k];
  }
  return U;
}

// L = -1/4 sum_j sum_x (U^T M_x U)_jj^2, U = exp(K(v)).
double functional(const vec& M, const vec& v, int n) {
  // Each diagonal element of U^T M_x U uses column j of U, which rotation stores at U[p n + j].
  const vec U = rotation(v, n);
  const std::int64_t np = packed_size(n);
  double L = 0.0;
  for (int x = 0; x < 3; ++x)
    for (int j = 0; j < n; ++j) {
      double m = 0.0;
      for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
          m += U[p * n + j] * element(M.data() + x * np, p, q) * U[q * n + j];
      L -= 0.25 * m * m;
    }
  return L;
}

// d^2/dt^2 L(t d) at 0, Richardson-extrapolated second differences.
double curvature(const vec& M, const vec& d, int n) {
  // The central second difference has an error of order h^2. Halving h quarters it, so (4
  // second(h/2) - second(h)) / 3 cancels that order.
  const auto second = [&](double h) {
    vec p(d), m(d);
    for (std::size_t k = 0; k < d.size(); ++k) p[k] *= h, m[k] *= -h;
    return (functional(M, p, n) - 2 * functional(M, vec(d.size(), 0.0), n) + functional(M, m, n)) /
           (h * h);
  };
  const double h = 4e-3;
  return (4 * second(h / 2) - second(h)) / 3;
}

// Builds the Hessian column by column from products with unit vectors, then compares it with the
// diagonal routine, with finite differences and with its own transpose.
TEST(LocResponse, HessianTimesAgainstDifferencesOfTheFunctional) {
  const int n = 5, a = n * (n - 1) / 2;
  // Unlocalised dipole matrices: the product is the exact second derivative anywhere.
  vec M;
  for (unsigned x = 0; x < 3; ++x) {
    const vec m = random_packed(n, 41 + x);
    M.insert(M.end(), m.begin(), m.end());
  }
  vec H(a * a), diagonal(a), e(a);
  // The product with unit vector q lands at H + q a, so H[q a + p] is row p of column q. With n =
  // 5 there are a = 10 pairs.
  for (int q = 0; q < a; ++q) {
    std::fill(e.begin(), e.end(), 0.0);
    e[q] = 1.0;
    loc_boys_hessian_times(H.data() + q * a, e.data(), M.data(), n);
  }
  loc_boys_hessian_diagonal(diagonal.data(), M.data(), n);
  for (int p = 0; p < a; ++p) {
    EXPECT_NEAR(diagonal[p], H[p * a + p], 1e-12) << p;
    for (int q = 0; q <= p; ++q) {
      vec plus(a, 0.0), minus(a, 0.0);
      // The curvature along d is d^T H d, so the directions e_p + e_q and e_p - e_q differ by 4
      // H_pq. For p == q, plus is 2 e_p with curvature 4 H_pp and minus is zero, hence the
      // division by 4 in both cases.
      plus[p] += 1, plus[q] += 1, minus[p] += 1, minus[q] -= 1;
      const double fd =
          p == q ? curvature(M, plus, n) / 4 : (curvature(M, plus, n) - curvature(M, minus, n)) / 4;
      // The difference quotient limits this comparison to 1e-7, while the symmetry check below
      // compares two analytic products and can be held to 1e-12.
      EXPECT_NEAR(H[q * a + p], fd, 1e-7) << p << "," << q;
      EXPECT_NEAR(H[q * a + p], H[p * a + q], 1e-12) << p << "," << q;
    }
  }
}

TEST(LocResponse, SolverGuardsAndLimits) {
  struct solve_case {
    const char* what;
    int n;
    vec M;
    double threshold;
    const char* line; // a line the solve prints
  };
  // Two orbitals with the same centroid and no coupling: no curvature at all.
  vec flat(9, 0.0);
  // Slots 0, 1, 2 of each packed 2 x 2 matrix are (0,0), (1,0), (1,1): for x = 1 they become 1.5,
  // 0, 1.5.
  for (int x = 0; x < 3; ++x) flat[3 * x] = flat[3 * x + 2] = 0.5 + x;
  vec M;
  for (unsigned x = 0; x < 3; ++x) {
    const vec m = random_packed(4, 51 + x);
    M.insert(M.end(), m.begin(), m.end());
  }
  // The first case has a single pair with zero curvature. The second asks for a threshold of 0, so
  // the solve runs into its iteration limit. Both must report that they did not converge.
  const solve_case cases[] = {
      {"no curvature", 2, flat, 1e-12,
       " Localization response: 1 of 1 pairs without curvature take a plain step\n"},
      {"threshold 0", 4, M, 0.0, " Localization response not converged after 12 iterations"},
  };
  for (const solve_case& c : cases) {
    const vec G = random_values(packed_size(c.n), 61);
    vec dM(3 * packed_size(c.n));
    loc_boys_solve_result r;
    const std::string out = capture_stdout(
        [&] { r = loc_boys_response_solve(c.M.data(), G.data(), dM.data(), c.n, c.threshold); });
    EXPECT_FALSE(r.converged) << c.what;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << "\n" << out;
    // rfind with position 0 can only match at the start, so this tests the first printed text: the
    // plain-step message when n is 2, the iteration table otherwise.
    EXPECT_EQ(out.rfind(c.n == 2 ? " Localization response: 1" : " it=  0: g=", 0), 0u) << out;
  }
}

class LocResponseRecords : public store_test {};

// The block is columns 1 to 4 of 7, which leaves column 0 before it and columns 5 and 6 after it
// to show that the rest is untouched.
constexpr int N = 7, n = 4, first = 1;

// An orthonormal N x N set (Gram-Schmidt of random columns), column-major.
vec orthonormal_set(unsigned seed) {
  // Each overlap s is taken with column k as already reduced by the earlier columns, and
  // normalising comes last, so later columns can project on unit vectors.
  vec C = random_values(N * N, seed);
  for (int k = 0; k < N; ++k) {
    for (int l = 0; l < k; ++l) {
      double s = 0.0;
      for (int m = 0; m < N; ++m) s += C[k * N + m] * C[l * N + m];
      for (int m = 0; m < N; ++m) C[k * N + m] -= s * C[l * N + m];
    }
    double s = 0.0;
    for (int m = 0; m < N; ++m) s += C[k * N + m] * C[k * N + m];
    for (int m = 0; m < N; ++m) C[k * N + m] /= std::sqrt(s);
  }
  return C;
}

vec identity_packed() {
  vec S(packed_size(N), 0.0);
  for (int m = 0; m < N; ++m) S[packed_slot(m, m)] = 1.0;
  return S;
}

// Three packed matrices back to back, one per direction, drawn from seeds seed to seed + 2.
vec dipole_set(unsigned seed) {
  vec D;
  for (unsigned x = 0; x < 3; ++x) {
    const vec d = random_packed(N, seed + x);
    D.insert(D.end(), d.begin(), d.end());
  }
  return D;
}

// The localised block of the columns C0 = V U0 (n vectors of N) on the dipole set D: the
// rotation from there (near the identity, so no reordering), then B = C0 U.
vec localise(const vec& C0, const vec& D) {
  const std::int64_t np = packed_size(n), NP = packed_size(N);
  vec M(3 * np), U(n * n);
  for (int x = 0; x < 3; ++x)
    for (int k = 0; k < n; ++k)
      for (int l = 0; l <= k; ++l) {
        // Element (k, l) of the dipole matrix in the orbital basis, C0_k^T D_x C0_l; only k >= l
        // is stored.
        double s = 0.0;
        for (int p = 0; p < N; ++p)
          for (int q = 0; q < N; ++q)
            s += C0[k * N + p] * element(D.data() + x * NP, p, q) * C0[l * N + q];
        M[x * np + packed_slot(k, l)] = s;
      }
  capture_stdout([&] { localize_rotations(M.data(), U.data(), nullptr, 1e-12, n); });
  vec B(N * n, 0.0);
  // Column k of U, stored at U + k n, holds the coefficients of new orbital k over the columns of
  // C0.
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int m = 0; m < N; ++m) B[k * N + m] += U[k * n + j] * C0[j * N + m];
  return B;
}

TEST_F(LocResponseRecords, ResponseAgainstDifferencesOfTheLocalisation) {
  const vec V = orthonormal_set(7), D = dipole_set(17), W = random_values(N * N, 27);
  const std::int64_t NP = packed_size(N);
  if (mp_master()) {
    testing::write_doubles("Cv", V);
    testing::write_doubles("Lc", V);
    testing::write_doubles("S", identity_packed());
    testing::write_doubles("dip", D);
    testing::write_doubles("W", W);
  }
  node0_output([&] { localize_orbitals("Lc", "", "Cv", "dip", first, n, N); });
  const std::string out = node0_output(
      [&] { corr_localisation_response("dip", "Cv", "Lc", "S", "W", "W", "R", first, n, N, 0); });
  const vec Wn = shared_doubles("W", N * N), R = shared_doubles("R", 3 * NP),
            L = shared_doubles("Lc", N * N);
  if (mp_master()) {
    EXPECT_EQ(out.rfind(" it=  0: g=", 0), 0u) << out;
  }
  EXPECT_EQ(out.find("not converged"), std::string::npos) << out;
  // With these sizes the block covers elements 7 to 34 of W; everything outside must come back bit
  // for bit.
  for (int k = 0; k < N * N; ++k)
    if (k < first * N || k >= (first + n) * N) {
      EXPECT_EQ(Wn[k], W[k]) << k;
    }

  // U0 = V^T B at the start (S = 1).
  vec U0(n * n, 0.0);
  // Row k of U0 holds localised orbital k expanded in the canonical columns. Starting every
  // displaced localisation from this rotation keeps it in the same minimum with the same orbital
  // order and signs, without which the differences would jump.
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int m = 0; m < N; ++m) U0[k * n + j] += V[(first + j) * N + m] * L[(first + k) * N + m];
  const vec Y = random_values(N * n, 37), P = dipole_set(47);
  // The linear function W . B(t) with canonical columns V + t Y and dipoles D + t P displaced
  // together, so one derivative tests both outputs. The columns are not orthonormalised again, so
  // Y is an unconstrained variation.
  const auto energy = [&](double t) {
    vec C0(N * n, 0.0), Dt(D);
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j)
        for (int m = 0; m < N; ++m)
          C0[k * N + m] += U0[k * n + j] * (V[(first + j) * N + m] + t * Y[j * N + m]);
    for (std::size_t k = 0; k < Dt.size(); ++k) Dt[k] += t * P[k];
    const vec B = localise(C0, Dt);
    double e = 0.0;
    for (int k = 0; k < N * n; ++k) e += W[first * N + k] * B[k];
    return e;
  };
  const double h = 1e-3;
  // Five-point first derivative: the linear parts give 8 * 2h - 4h = 12h and the cubic parts
  // cancel, leaving an error of order h^4.
  const double fd = (8 * (energy(h) - energy(-h)) - (energy(2 * h) - energy(-2 * h))) / (12 * h);
  // Chain rule: the transformed W is the derivative by the canonical coefficients, and R that by
  // the dipole elements, contracted over full matrices.
  double analytic = 0.0;
  for (int k = 0; k < N * n; ++k) analytic += Wn[first * N + k] * Y[k];
  for (int x = 0; x < 3; ++x) analytic += full_dot(R.data() + x * NP, P.data() + x * NP, N);
  EXPECT_NEAR(analytic, fd, 1e-7);

  // A second call with the accumulate flag adds the same dipole terms.
  if (mp_master()) testing::write_doubles("W", W);
  // The first call overwrote W, so it had to be written again; R is kept, and the last argument 1
  // adds to it, giving 2 R.
  node0_output(
      [&] { corr_localisation_response("dip", "Cv", "Lc", "S", "W", "W", "R", first, n, N, 1); });
  const vec R2 = shared_doubles("R", 3 * NP);
  for (std::size_t k = 0; k < R.size(); ++k) EXPECT_NEAR(R2[k], 2 * R[k], 1e-12) << k;
}

TEST_F(LocResponseRecords, OneOrbitalBlockOnlyRotatesItsColumn) {
  const vec V = orthonormal_set(8), D = dipole_set(18), W = random_values(N * N, 28);
  const vec R0 = random_values(3 * packed_size(N), 38);
  vec L(V);
  // The flipped sign makes the 1 x 1 rotation -1, so a routine that merely copied the column would
  // be caught.
  for (int m = 0; m < N; ++m) L[first * N + m] = -V[first * N + m];
  if (mp_master()) {
    testing::write_doubles("Cv", V);
    testing::write_doubles("Lc", L);
    testing::write_doubles("S", identity_packed());
    testing::write_doubles("dip", D);
    testing::write_doubles("W", W);
    testing::write_doubles("R", R0);
  }
  const std::string out = node0_output(
      [&] { corr_localisation_response("dip", "Cv", "Lc", "S", "W", "W", "R", first, 1, N, 1); });
  // One orbital has no rotation pairs, hence nothing to iterate.
  EXPECT_EQ(out.find(" it="), std::string::npos) << out;
  const vec Wn = shared_doubles("W", N * N), R = shared_doubles("R", R0.size());
  for (int k = 0; k < N * N; ++k) {
    const bool block = k >= first * N && k < (first + 1) * N;
    EXPECT_NEAR(Wn[k], block ? -W[k] : W[k], 1e-14) << k;
  }
  // Without pairs there is no dipole term, and the accumulating call must leave the earlier
  // contents of R as they were.
  for (std::size_t k = 0; k < R0.size(); ++k) EXPECT_NEAR(R[k], R0[k], 1e-14) << k;
}

} // namespace
} // namespace molvane
