// The orbital-space utilities of the dispatcher on small matrices whose answers are known:
// S^1/2 and S^-1/2 (their product, the square, the printed smallest eigenvalue, a singular and
// an indefinite overlap), traces of packed matrices, the frozen-core order of the occupied
// orbitals, natural orbitals of a density given in a non-orthogonal basis, and <S^2> of closed,
// high-spin and spin-contaminated determinants, the rotation by exp(K) against a Taylor
// series, the diagonalisation of a block of orbitals, and the split of the virtual space by a
// second basis (the same basis gives the canonical orbitals back; a part of it gives two
// canonical spaces, the first of which holds the largest share of the second basis's span, by
// Ky Fan's maximum; the refusals), and the response of that split (corr_second_space_response)
// against central differences of an energy of the rebuilt orbitals. On 1 and 3 processes.
#include "correlation/dispatch/corr_orbitals.h"
#include "correlation/relax/second_space_response.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

class CorrOrbitals : public testing::store_test {};

using matrix = std::vector<double>; // dense n x n, column-major
using testing::read_doubles;

matrix unpack(const std::vector<double>& p, int n) {
  matrix m(std::size_t(n) * n);
  for (int r = 0, k = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c, ++k) m[std::size_t(c) * n + r] = m[std::size_t(r) * n + c] = p[k];
  return m;
}

std::vector<double> pack(const matrix& m, int n) {
  std::vector<double> p;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) p.push_back(m[std::size_t(c) * n + r]);
  return p;
}

matrix product(const matrix& a, const matrix& b, int n) {
  matrix c(std::size_t(n) * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < n; ++i)
        c[std::size_t(j) * n + i] += a[std::size_t(k) * n + i] * b[std::size_t(j) * n + k];
  return c;
}

void write(const char* name, const std::vector<double>& v) {
  if (mp_master()) dic_write(name, 0, v.data(), std::int64_t(8 * v.size()));
}

using testing::expect_collective_stop;

TEST_F(CorrOrbitals, OverlapRootsMultiplyToTheUnitMatrix) {
  const int n = 7;
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1, 1);
  matrix b(n * n);
  for (double& x : b) x = u(gen);
  matrix s(n * n, 0.0); // B^T B + 0.05: positive definite
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) s[j * n + i] += b[i * n + k] * b[j * n + k];
      if (i == j) s[j * n + i] += 0.05;
    }
  write("S", pack(s, n));
  const std::string out = testing::capture_stdout([&] { corr_overlap_roots("S", "S12", n); });
  if (!mp_master()) return;
  double smallest = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), " s=%lf", &smallest), 1) << out;
  EXPECT_GE(smallest, 0.05 * (1 - 1e-3)); // B^T B adds a non-negative part
  EXPECT_LT(smallest, 1.0);
  const std::size_t P = std::size_t(n) * (n + 1) / 2;
  const std::vector<double> roots = read_doubles("S12", 2 * P);
  const matrix half = unpack({roots.begin(), roots.begin() + P}, n),
               inverse = unpack({roots.begin() + P, roots.end()}, n);
  const matrix one = product(half, inverse, n), square = product(half, half, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      EXPECT_NEAR(one[j * n + i], i == j ? 1.0 : 0.0, 1e-10) << i << "," << j;
      EXPECT_NEAR(square[j * n + i], s[j * n + i], 1e-10) << i << "," << j;
    }
}

TEST_F(CorrOrbitals, OverlapWithoutPositiveEigenvaluesStops) {
  struct overlap_case {
    const char* label;
    std::vector<double> packed; // order 2
    const char* text;
  };
  const overlap_case cases[] = {
      {"two equal functions", {1.0, 1.0, 1.0}, "smallest eigenvalue"},
      {"indefinite", {1.0, 1.5, 1.0}, "smallest eigenvalue -5.000e-01"},
  };
  for (const overlap_case& c : cases) {
    SCOPED_TRACE(c.label);
    write("S", c.packed);
    testing::capture_stdout(
        [&] { expect_collective_stop([] { corr_overlap_roots("S", "S12", 2); }, c.text); });
  }
}

TEST_F(CorrOrbitals, TracesOfPackedMatrices) {
  const int n = 3;
  // X: two matrices, the second used; Y: three matrices.
  const std::vector<double> x = {9, 9, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6};
  const std::vector<double> y = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  write("X", x);
  write("Y", y);
  std::vector<double> values(3, 7.0);
  packed_expectation_values("X", "Y", values, 1, 3, n);
  if (mp_master()) {
    // Tr(X Y) = sum of all products: the diagonal once, the off-diagonal twice.
    EXPECT_DOUBLE_EQ(values[0], 1.0);
    EXPECT_DOUBLE_EQ(values[1], 4.0);
    EXPECT_DOUBLE_EQ(values[2], 1 + 3 + 6 + 2 * (2 + 4 + 5));
  } else {
    EXPECT_EQ(values, std::vector<double>(3, 7.0)); // other nodes untouched
  }
}

TEST_F(CorrOrbitals, CoreOrbitalsComeFirst) {
  const int n = 6, nocc = 4;
  // S = 1; the core orbitals are the unit vectors 0 and 1; the occupied orbitals hold them in
  // columns 2 and 3 (column 3 slightly mixed with unit vector 4).
  matrix s(n * n, 0.0), core(n * 2, 0.0), c(n * n, 0.0);
  for (int i = 0; i < n; ++i) s[i * n + i] = 1;
  core[0] = 1, core[n + 1] = 1;
  const int unit[] = {2, 3, 0, 1, 4, 5};
  for (int j = 0; j < n; ++j) c[j * n + unit[j]] = 1;
  c[3 * n + 4] = 0.1;
  const std::vector<double> e = {-1.0, -0.5, -20.0, -10.0, 1.0, 2.0};
  write("S", pack(s, n));
  write("Ccore", core);

  struct order_case {
    const char* label;
    int ncore;
    std::vector<int> columns; // new column j is old column columns[j]
  };
  const order_case cases[] = {
      {"two core orbitals", 2, {2, 3, 0, 1, 4, 5}},
      {"one core orbital", 1, {2, 0, 1, 3, 4, 5}},
      {"no core", 0, {0, 1, 2, 3, 4, 5}},
      // Three frozen orbitals, two core orbitals in the record: the two come first.
      {"more frozen than core orbitals", 3, {2, 3, 0, 1, 4, 5}},
  };
  for (const order_case& t : cases) {
    SCOPED_TRACE(t.label);
    write("C", c);
    write("e", e);
    corr_reorder_core_orbitals("S", "Ccore", "C", "e", n, t.ncore, nocc);
    if (!mp_master()) continue;
    const std::vector<double> got = read_doubles("C", n * n), energies = read_doubles("e", n);
    for (int j = 0; j < n; ++j) {
      EXPECT_EQ(energies[j], e[t.columns[j]]) << j;
      for (int i = 0; i < n; ++i) EXPECT_EQ(got[j * n + i], c[t.columns[j] * n + i]) << j;
    }
  }
  expect_collective_stop([&] { corr_reorder_core_orbitals("S", "Ccore", "C", "e", n, 5, nocc); },
                         "cannot put 5 core orbitals first: 4 occupied orbitals");
}

TEST_F(CorrOrbitals, SpinSquared) {
  const int n = 4;
  matrix s(n * n, 0.0);
  for (int i = 0; i < n; ++i) s[i * n + i] = 1;
  // A non-trivial metric: S = A^T A with A upper triangular; orbitals A^-1 e_k are orthonormal.
  s[1 * n + 0] = s[0 * n + 1] = 0.3;
  s[1 * n + 1] = 1.09; // (1, 0.3; 0.3, 1.09) = A^T A, A = (1, 0.3; 0, 1)
  write("S", pack(s, n));
  // A^-1 = (1, -0.3; 0, 1) in the first block.
  const auto orbital = [&](double x0, double x1, double x2) {
    return std::vector<double>{x0 - 0.3 * x1, x1, x2, 0.0};
  };
  const double theta = 0.4;
  struct spin_case {
    const char* label;
    std::vector<std::vector<double>> a, b;
    double want;
  };
  const spin_case cases[] = {
      {"closed shell",
       {orbital(1, 0, 0), orbital(0, 1, 0)},
       {orbital(1, 0, 0), orbital(0, 1, 0)},
       0.0},
      {"triplet", {orbital(1, 0, 0), orbital(0, 1, 0), orbital(0, 0, 1)}, {orbital(1, 0, 0)}, 2.0},
      {"contaminated doublet",
       {orbital(1, 0, 0), orbital(0, 1, 0)},
       {orbital(std::cos(theta), 0, std::sin(theta))},
       1.75 - std::cos(theta) * std::cos(theta)},
      {"no beta electron", {orbital(1, 0, 0)}, {}, 0.75},
  };
  for (const spin_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<double> ca(n * n, 0.0), cb(n * n, 0.0);
    for (std::size_t k = 0; k < c.a.size(); ++k)
      for (int i = 0; i < n; ++i) ca[k * n + i] = c.a[k][i];
    for (std::size_t k = 0; k < c.b.size(); ++k)
      for (int i = 0; i < n; ++i) cb[k * n + i] = c.b[k][i];
    write("Ca", ca);
    write("Cb", cb);
    const double s2 = corr_spin_squared("S", "Ca", "Cb", n, int(c.a.size()), int(c.b.size()));
    if (mp_master()) EXPECT_NEAR(s2, c.want, 1e-13);
  }
}

// A density D + D2 = C M C^T over S-orthonormal orbitals C (S random positive definite, M
// random symmetric): the natural orbitals diagonalise C^T S (D + D2) S C, stay S-orthonormal,
// and their occupations are the eigenvalues of M, largest first. The second density enters
// only through the sum.
TEST_F(CorrOrbitals, NaturalOrbitalsDiagonaliseTheDensity) {
  const int n = 6;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1, 1);
  matrix b(n * n), s(n * n, 0.0);
  for (double& x : b) x = u(gen);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) s[j * n + i] += b[i * n + k] * b[j * n + k];
      if (i == j) s[j * n + i] += 0.3;
    }
  // S-orthonormal orbitals: Gram-Schmidt of random columns in the S metric.
  matrix c(n * n);
  for (double& x : c) x = u(gen);
  const auto s_dot = [&](const double* x, const double* y) {
    double t = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) t += x[i] * s[j * n + i] * y[j];
    return t;
  };
  for (int k = 0; k < n; ++k) {
    double* ck = c.data() + k * n;
    for (int l = 0; l < k; ++l) {
      const double p = s_dot(c.data() + l * n, ck);
      for (int i = 0; i < n; ++i) ck[i] -= p * c[l * n + i];
    }
    const double norm = std::sqrt(s_dot(ck, ck));
    for (int i = 0; i < n; ++i) ck[i] /= norm;
  }
  // M with known eigenvalues: Q diag(w) Q^T for an orthogonal Q from Gram-Schmidt.
  const std::vector<double> w = {0.02, 1.97, -0.004, 1.5, 0.3, 0.0001};
  matrix q(n * n);
  for (double& x : q) x = u(gen);
  for (int k = 0; k < n; ++k) {
    double* qk = q.data() + k * n;
    for (int l = 0; l < k; ++l) {
      double p = 0;
      for (int i = 0; i < n; ++i) p += q[l * n + i] * qk[i];
      for (int i = 0; i < n; ++i) qk[i] -= p * q[l * n + i];
    }
    double norm = 0;
    for (int i = 0; i < n; ++i) norm += qk[i] * qk[i];
    for (int i = 0; i < n; ++i) qk[i] /= std::sqrt(norm);
  }
  matrix m(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) m[j * n + i] += q[k * n + i] * w[k] * q[k * n + j];
  matrix d(n * n, 0.0); // C M C^T
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) d[j * n + i] += c[k * n + i] * m[l * n + k] * c[l * n + j];
  // Split D unevenly between the two records.
  matrix d1(d), d2(n * n);
  for (int i = 0; i < n * n; ++i) d2[i] = 0.25 * d[i], d1[i] = 0.75 * d[i];
  write("S", pack(s, n));
  write("C", c);
  struct split_case {
    const char* label;
    matrix first;
    const char* second;
  };
  write("D2", pack(d2, n));
  for (const split_case& split : {split_case{"one density", d, ""}, split_case{"two", d1, "D2"}}) {
    SCOPED_TRACE(split.label);
    write("D", pack(split.first, n));
    if (mp_master()) {
      dic_alloc("Co", 8 * n * n);
      dic_alloc("on", 8 * n);
    }
    corr_natural_orbitals("D", split.second, "S", "C", "Co", "on", n);
    if (mp_master()) {
      const std::vector<double> occ = read_doubles("on", n);
      std::vector<double> sorted(w);
      std::sort(sorted.begin(), sorted.end(), std::greater<>());
      for (int k = 0; k < n; ++k) EXPECT_NEAR(occ[k], sorted[k], 1e-12) << k;
      const matrix co = read_doubles("Co", std::size_t(n) * n);
      // Co^T S Co = 1 and Co^T S D S Co = diag(occ).
      const matrix sd = product(s, d, n), sds = product(sd, s, n);
      for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) {
          double overlap = 0, density = 0;
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
              overlap += co[k * n + i] * s[j * n + i] * co[l * n + j];
              density += co[k * n + i] * sds[j * n + i] * co[l * n + j];
            }
          EXPECT_NEAR(overlap, k == l ? 1.0 : 0.0, 1e-11) << k << "," << l;
          EXPECT_NEAR(density, k == l ? sorted[k] : 0.0, 1e-11) << k << "," << l;
        }
      dic_free("on");
      dic_free("Co");
    }
  }
}

// exp(K) by its Taylor series, for the generator of corr_rotate_orbitals' blocks.
matrix exp_series(const matrix& k, int n) {
  matrix sum(std::size_t(n) * n, 0.0), term(std::size_t(n) * n, 0.0);
  for (int i = 0; i < n; ++i) sum[std::size_t(i) * n + i] = term[std::size_t(i) * n + i] = 1;
  for (int m = 1; m < 40; ++m) {
    term = product(term, k, n);
    for (double& x : term) x /= m;
    for (std::size_t e = 0; e < sum.size(); ++e) sum[e] += term[e];
  }
  return sum;
}

// The rotation for one partition (nc, no, nv) and generator scale, against in exp(K) by the
// series; with `in` orthonormal also out^T out = 1.
struct rotation_case {
  int nc, no, nv;
  double scale;      // size of the generator's elements
  bool orthonormal;  // `in` the unit matrix, else random
  bool core_records; // Koc and Kvc named (zero-sized when nc = 0)
};

TEST_F(CorrOrbitals, RotationIsTheExponentialOfTheGenerator) {
  const rotation_case cases[] = {{1, 2, 3, 0.3, false, true},
                                 {2, 2, 4, 1.5, true, true},
                                 {0, 3, 4, 0.7, true, false},
                                 {0, 2, 3, 0.0, false, false},
                                 {1, 2, 2, 1e-6, false, true}}; // the last: every |l| <= 1e-8
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const rotation_case& t : cases) {
    const int n = t.nc + t.no + t.nv;
    SCOPED_TRACE("nc=" + std::to_string(t.nc) + " no=" + std::to_string(t.no) +
                 " nv=" + std::to_string(t.nv) + " scale=" + std::to_string(t.scale));
    std::vector<double> oc(std::size_t(t.no) * t.nc), vc(std::size_t(t.nv) * t.nc),
        vo(std::size_t(t.nv) * t.no);
    for (auto* block : {&oc, &vc, &vo})
      for (double& x : *block) x = t.scale * u(gen);
    matrix in(std::size_t(n) * n, 0.0), k(std::size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) in[std::size_t(j) * n + i] = t.orthonormal ? i == j : u(gen);
    const auto put = [&](const std::vector<double>& b, int first, int rows, int from, int cols) {
      for (int q = 0; q < cols; ++q)
        for (int p = 0; p < rows; ++p) {
          k[std::size_t(from + q) * n + first + p] = b[std::size_t(q) * rows + p];
          k[std::size_t(first + p) * n + from + q] = -b[std::size_t(q) * rows + p];
        }
    };
    put(oc, t.nc, t.no, 0, t.nc);
    put(vc, t.nc + t.no, t.nv, 0, t.nc);
    put(vo, t.nc + t.no, t.nv, t.nc, t.no);
    if (mp_master()) {
      dic_alloc("rot.in", 8 * std::int64_t(n) * n);
      dic_alloc("rot.out", 8 * std::int64_t(n) * n);
      dic_alloc("rot.oc", 8 * std::int64_t(oc.size() + 1));
      dic_alloc("rot.vc", 8 * std::int64_t(vc.size() + 1));
      dic_alloc("rot.vo", 8 * std::int64_t(vo.size()));
    }
    write("rot.in", in);
    write("rot.oc", oc);
    write("rot.vc", vc);
    write("rot.vo", vo);
    corr_rotate_orbitals("rot.out", "rot.in", t.core_records ? "rot.oc" : "",
                         t.core_records ? "rot.vc" : "", "rot.vo", n, t.nc, t.no, t.nv);
    if (mp_master()) {
      const matrix out = read_doubles("rot.out", std::size_t(n) * n);
      const matrix expected = product(in, exp_series(k, n), n);
      for (std::size_t e = 0; e < out.size(); ++e) EXPECT_NEAR(out[e], expected[e], 1e-12) << e;
      if (t.orthonormal) {
        matrix transposed(out.size());
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j)
            transposed[std::size_t(j) * n + i] = out[std::size_t(i) * n + j];
        const matrix unit = product(transposed, out, n);
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j)
            EXPECT_NEAR(unit[std::size_t(j) * n + i], i == j ? 1.0 : 0.0, 1e-13);
      }
      for (const char* name : {"rot.vo", "rot.vc", "rot.oc", "rot.out", "rot.in"}) dic_free(name);
    }
  }
}

// A (n x k) B (k x m), column-major; with `ta` A^T (A stored k x n).
matrix multiply(const matrix& a, const matrix& b, int n, int k, int m, bool ta = false) {
  matrix c(std::size_t(n) * m, 0.0);
  for (int j = 0; j < m; ++j)
    for (int l = 0; l < k; ++l)
      for (int i = 0; i < n; ++i)
        c[std::size_t(j) * n + i] += (ta ? a[std::size_t(i) * k + l] : a[std::size_t(l) * n + i]) *
                                     b[std::size_t(j) * k + l];
  return c;
}

// f(M) = U diag(f(w)) U^T of the symmetric n x n M.
matrix symmetric_function(const matrix& M, int n, double (*f)(double)) {
  std::vector<double> p = pack(M, n), w(n);
  matrix u(std::size_t(n) * n), r(std::size_t(n) * n, 0.0);
  eigen_serial(p.data(), u.data(), w.data(), n);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        r[std::size_t(j) * n + i] +=
            u[std::size_t(k) * n + i] * f(w[k]) * u[std::size_t(k) * n + j];
  return r;
}

// The eigenvalues of the symmetric n x n M, ascending.
std::vector<double> eigenvalues(const matrix& M, int n) {
  std::vector<double> p = pack(M, n), w(n);
  matrix u(std::size_t(n) * n);
  eigen_serial(p.data(), u.data(), w.data(), n);
  return w;
}

TEST_F(CorrOrbitals, SubspaceDiagonalisationMakesItsBlockCanonical) {
  const int a = 6, b = 2;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  matrix M(a * a), R(a * a);
  for (int i = 0; i < a; ++i)
    for (int j = 0; j <= i; ++j) {
      M[j * a + i] = M[i * a + j] = u(gen);
      R[j * a + i] = R[i * a + j] = u(gen);
    }
  // Orthonormal orbitals: the eigenvectors of R.
  std::vector<double> p = pack(R, a), e0(a);
  matrix V(a * a);
  eigen_serial(p.data(), V.data(), e0.data(), a);
  write("M", pack(M, a));
  write("V", V);
  write("e", e0);
  corr_subspace_diagonalization("M", "V", "e", a, b);
  if (!mp_master()) return;
  const matrix W = read_doubles("V", a * a);
  const std::vector<double> e = read_doubles("e", a);
  const matrix f = multiply(W, multiply(M, W, a, a, a), a, a, a, true);
  const matrix unit = multiply(W, W, a, a, a, true);
  for (int i = 0; i < a; ++i)
    for (int j = 0; j < a; ++j) {
      EXPECT_NEAR(unit[j * a + i], i == j ? 1.0 : 0.0, 1e-12);
      if (i >= b && j >= b) EXPECT_NEAR(f[j * a + i], i == j ? e[i] : 0.0, 1e-12) << i << j;
    }
  for (int k = 0; k < b; ++k) {
    EXPECT_EQ(e[k], e0[k]);
    for (int i = 0; i < a; ++i) EXPECT_EQ(W[k * a + i], V[k * a + i]);
  }
  for (int k = b + 1; k < a; ++k) EXPECT_LE(e[k - 1], e[k]);
  // The block spans the space it spanned.
  for (int k = b; k < a; ++k)
    for (int j = 0; j < b; ++j) {
      double x = 0;
      for (int i = 0; i < a; ++i) x += W[k * a + i] * V[j * a + i];
      EXPECT_NEAR(x, 0.0, 1e-12);
    }
}

TEST_F(CorrOrbitals, SecondVirtualSpaceSplitsTheVirtualOrbitals) {
  const int n = 8, nocc = 3, nv = n - nocc;
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> u(-1, 1);
  matrix B(n * n), S, F(n * n);
  for (double& x : B) x = u(gen);
  S = multiply(B, B, n, n, n, true);
  for (int i = 0; i < n; ++i) S[i * n + i] += 0.5;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) F[j * n + i] = F[i * n + j] = u(gen) + (i == j ? 2.0 * i : 0.0);
  // Orbitals canonical for F in the metric S: C = S^-1/2 U with U the eigenvectors of
  // S^-1/2 F S^-1/2.
  const matrix X = symmetric_function(S, n, [](double x) { return 1.0 / std::sqrt(x); });
  std::vector<double> fp = pack(multiply(X, multiply(F, X, n, n, n), n, n, n), n), w(n);
  matrix U(n * n);
  eigen_serial(fp.data(), U.data(), w.data(), n);
  const matrix C = multiply(X, U, n, n, n);
  write("C", C);
  write("F", pack(F, n));
  if (mp_master()) dic_alloc("out", 8 * n * n);

  struct split_case {
    const char* label;
    int m;
  };
  for (const split_case& t : {split_case{"the same basis", n}, split_case{"six functions", 6},
                              split_case{"the occupied count", nocc}}) {
    SCOPED_TRACE(t.label);
    const int m = t.m, nu = m - nocc;
    // The second basis: the first m functions of the first.
    matrix sfp(S.begin(), S.begin() + std::size_t(n) * m), spp(std::size_t(m) * m);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) spp[j * m + i] = S[j * n + i];
    write("Sfp", sfp);
    write("Spp", pack(spp, m));
    corr_second_virtual_space("out", "C", "F", "Sfp", "Spp", nocc, n, m);
    if (!mp_master()) continue;
    const matrix out = read_doubles("out", n * n);
    for (int k = 0; k < nocc * n; ++k) EXPECT_EQ(out[k], C[k]);
    const matrix unit = multiply(out, multiply(S, out, n, n, n), n, n, n, true);
    const matrix f = multiply(out, multiply(F, out, n, n, n), n, n, n, true);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) EXPECT_NEAR(unit[j * n + i], i == j ? 1.0 : 0.0, 1e-10);
    // Each space canonical within itself, by ascending energy.
    for (int i = nocc; i < n; ++i)
      for (int j = nocc; j < n; ++j)
        if (i != j && (i < nocc + nu) == (j < nocc + nu)) EXPECT_NEAR(f[j * n + i], 0.0, 1e-10);
    for (int i = nocc + 1; i < n; ++i)
      if (i != nocc + nu) EXPECT_LT(f[(i - 1) * n + i - 1], f[i * n + i]);
    if (m == n) // the canonical orbitals themselves, up to sign
      for (int k = nocc; k < n; ++k)
        for (int i = 0; i < n; ++i)
          EXPECT_NEAR(std::fabs(out[k * n + i]), std::fabs(C[k * n + i]), 1e-10);
    // The v space holds the largest share of the second basis's span: its weight under the
    // projector Sfp Spp^-1 Sfp^T is the sum of the nu largest eigenvalues of that projector in
    // the virtual space (Ky Fan).
    const matrix inv = symmetric_function(spp, m, [](double x) { return 1.0 / x; });
    matrix sfp_t(std::size_t(m) * n);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < m; ++k) sfp_t[std::size_t(i) * m + k] = sfp[std::size_t(k) * n + i];
    const matrix proj = multiply(sfp, multiply(inv, sfp_t, m, m, n), n, m, n);
    const matrix v0(C.begin() + nocc * n, C.end()), v1(out.begin() + nocc * n, out.end());
    const matrix a0 = multiply(v0, multiply(proj, v0, n, n, nv), nv, n, nv, true);
    const matrix a1 = multiply(v1, multiply(proj, v1, n, n, nv), nv, n, nv, true);
    const std::vector<double> lambda = eigenvalues(a0, nv);
    double best = 0, got = 0;
    for (int k = 0; k < nu; ++k) best += lambda[nv - 1 - k], got += a1[k * nv + k];
    EXPECT_NEAR(got, best, 1e-10);
  }
}

TEST_F(CorrOrbitals, SecondSpaceResponseAgainstDifferences) {
  // E = sum over the v orbitals b of b^T K1 b + over the w orbitals of b^T K2 b: invariant
  // within v and within w, not to v-w rotations. Its derivatives through the split with respect
  // to the canonical virtual orbitals and to the two overlaps of the second basis, against
  // central differences of E.
  const int n = 8, nocc = 3, nv = n - nocc;
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> u(-1, 1);
  matrix Bm(n * n), F(n * n), K1(n * n), K2(n * n);
  for (double& x : Bm) x = u(gen);
  matrix S = multiply(Bm, Bm, n, n, n, true);
  for (int i = 0; i < n; ++i) S[i * n + i] += 0.5;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      F[j * n + i] = F[i * n + j] = u(gen) + (i == j ? 2.0 * i : 0.0);
      K1[j * n + i] = K1[i * n + j] = u(gen);
      K2[j * n + i] = K2[i * n + j] = u(gen);
    }
  const matrix X = symmetric_function(S, n, [](double x) { return 1.0 / std::sqrt(x); });
  std::vector<double> fp = pack(multiply(X, multiply(F, X, n, n, n), n, n, n), n), w(n);
  matrix U(n * n);
  eigen_serial(fp.data(), U.data(), w.data(), n);
  const matrix C = multiply(X, U, n, n, n);
  write("S", pack(S, n));
  write("F", pack(F, n));
  if (mp_master()) {
    dic_alloc("out", 8 * n * n);
    dic_alloc("Wno", 8 * n * n);
    dic_alloc("Wfp", 8 * n * n);
    dic_alloc("Wpp", 8 * packed_size(n));
  }
  struct response_case {
    const char* label;
    int m; // second basis functions
  };
  // The larger second basis first: its records hold the smaller one's.
  for (const response_case& t : {response_case{"no split", n}, response_case{"six functions", 6}}) {
    SCOPED_TRACE(t.label);
    const int m = t.m, nu = m - nocc;
    // A second basis near the first m functions of the first, with an overlap of its own.
    matrix sfp(S.begin(), S.begin() + std::size_t(n) * m), spp(std::size_t(m) * m);
    for (double& x : sfp) x += 0.1 * u(gen);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j <= i; ++j) spp[j * m + i] = spp[i * m + j] = S[j * n + i] + 0.05 * u(gen);
    for (int i = 0; i < m; ++i) spp[i * m + i] += 0.2;
    // The energy at orbitals c and overlaps f, p (collective; the value on node 0).
    const auto energy = [&](const matrix& c, const matrix& f, const matrix& p) {
      write("C", c);
      write("Sfp", f);
      write("Spp", pack(p, m));
      corr_second_virtual_space("out", "C", "F", "Sfp", "Spp", nocc, n, m);
      if (!mp_master()) return 0.0;
      const matrix out = read_doubles("out", n * n);
      double e = 0;
      for (int k = nocc; k < n; ++k) {
        const matrix b(out.begin() + k * n, out.begin() + (k + 1) * n);
        const matrix kb = multiply(k < nocc + nu ? K1 : K2, b, n, n, 1);
        for (int i = 0; i < n; ++i) e += b[i] * kb[i];
      }
      return e;
    };
    energy(C, sfp, spp);
    matrix W(n * n, 0.0);
    if (mp_master()) {
      const matrix out = read_doubles("out", n * n);
      for (int k = nocc; k < n; ++k) {
        const matrix b(out.begin() + k * n, out.begin() + (k + 1) * n);
        const matrix kb = multiply(k < nocc + nu ? K1 : K2, b, n, n, 1);
        for (int i = 0; i < n; ++i) W[k * n + i] = 2 * kb[i];
      }
    }
    write("Wno", W);
    corr_second_space_response("C", "out", "S", "Sfp", "Spp", "Wno", "Wfp", "Wpp", nocc, nv, nu, n,
                               m);
    matrix dV, dfp, dpp;
    if (mp_master()) {
      dV = read_doubles("Wno", n * n);
      dfp = read_doubles("Wfp", n * m);
      dpp = read_doubles("Wpp", packed_size(m));
    }
    // Random directions: the virtual orbitals, the mixed overlap, the second overlap.
    matrix Dc(n * n, 0.0), Df(std::size_t(n) * m), Dp(std::size_t(m) * m);
    for (int k = nocc * n; k < n * n; ++k) Dc[k] = u(gen);
    for (double& x : Df) x = u(gen);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j <= i; ++j) Dp[j * m + i] = Dp[i * m + j] = u(gen);
    const double h = 1e-4;
    const auto along = [&](int which, double step) {
      matrix c = C, f = sfp, p = spp;
      matrix& x = which == 0 ? c : which == 1 ? f : p;
      const matrix& d = which == 0 ? Dc : which == 1 ? Df : Dp;
      for (std::size_t k = 0; k < x.size(); ++k) x[k] += step * d[k];
      return energy(c, f, p);
    };
    for (int which = 0; which < 3; ++which) {
      const double fd = (along(which, h) - along(which, -h)) / (2 * h);
      if (!mp_master()) continue;
      double an = 0;
      if (which == 0)
        for (int k = 0; k < n * n; ++k) an += dV[k] * Dc[k];
      if (which == 1)
        for (std::size_t k = 0; k < Df.size(); ++k) an += dfp[k] * Df[k];
      if (which == 2) {
        const matrix full = unpack(dpp, m);
        for (std::size_t k = 0; k < Dp.size(); ++k) an += full[k] * Dp[k];
      }
      EXPECT_NEAR(an, fd, 1e-7 * std::max(1.0, std::fabs(fd))) << "direction " << which;
      if (which > 0 && m == n) {
        EXPECT_EQ(an, 0.0);
      }
      if (which > 0 && m < n) {
        EXPECT_GT(std::fabs(an), 1e-3);
      }
    }
  }
}

TEST_F(CorrOrbitals, SecondVirtualSpaceRefusals) {
  const int n = 4, nocc = 2;
  matrix S(n * n, 0.0), C(n * n, 0.0);
  for (int i = 0; i < n; ++i) S[i * n + i] = C[i * n + i] = 1.0;
  write("C", C);
  write("F", pack(S, n));
  if (mp_master()) dic_alloc("out", 8 * n * n);
  // Two equal functions in the second basis.
  matrix sfp(n * 3, 0.0);
  sfp[0] = sfp[n] = 1.0, sfp[2 * n + 1] = 1.0;
  write("Sfp", sfp);
  write("Spp", std::vector<double>{1.0, 1.0, 1.0, 0.0, 0.0, 1.0});
  testing::capture_stdout([&] {
    expect_collective_stop(
        [&] { corr_second_virtual_space("out", "C", "F", "Sfp", "Spp", nocc, n, 3); },
        "the overlap matrix of the second basis is singular (smallest eigenvalue");
    expect_collective_stop(
        [&] { corr_second_virtual_space("out", "C", "F", "Sfp", "Spp", nocc, n, 1); },
        "the second basis (1 functions) must hold between the 2 occupied orbitals and all 4");
  });
}

} // namespace
} // namespace molvane
