// The collective eigen-solver against LAPACK dsyev, on node 0 alone and on the
// distributed path (taken explicitly, at orders below those where eigen takes
// it), including degenerate and clustered spectra and a row with tiny
// couplings; the same bits as the serial solver on any number of nodes; the
// orders and node counts at which eigen distributes; the Hermitian solver
// against zheev.
#include "linalg/eigen.h"

#include "linalg/storage.h"
#include "linalg/tridiag.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/linalg/reference_lapack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using cd = std::complex<double>;

std::vector<double> packed_of(const std::vector<double>& full, int n) {
  std::vector<double> p(packed_size(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p[packed_slot(i, j)] = full[std::size_t(j) * n + i];
  return p;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), 8 * a.size()) == 0;
}

std::vector<double> random_symmetric(int n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(std::size_t(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[std::size_t(j) * n + i] = a[std::size_t(i) * n + j] = u(rng);
  return a;
}

// Q diag(values) Q^T with a random orthogonal Q.
std::vector<double> with_spectrum(const std::vector<double>& values, std::mt19937_64& rng) {
  const int n = int(values.size());
  std::normal_distribution<double> g;
  std::vector<double> q(std::size_t(n) * n);
  for (double& v : q) v = g(rng);
  for (int k = 0; k < n; ++k) {
    double* v = q.data() + std::size_t(k) * n;
    for (int pass = 0; pass < 2; ++pass)
      for (int j = 0; j < k; ++j) {
        const double* w = q.data() + std::size_t(j) * n;
        double s = 0;
        for (int i = 0; i < n; ++i) s += v[i] * w[i];
        for (int i = 0; i < n; ++i) v[i] -= s * w[i];
      }
    double s = 0;
    for (int i = 0; i < n; ++i) s += v[i] * v[i];
    for (int i = 0; i < n; ++i) v[i] /= std::sqrt(s);
  }
  std::vector<double> a(std::size_t(n) * n, 0.0);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        a[std::size_t(j) * n + i] +=
            q[std::size_t(k) * n + i] * values[k] * q[std::size_t(k) * n + j];
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a[std::size_t(j) * n + i] = a[std::size_t(i) * n + j];
  return a;
}

std::vector<double> lapack_values(std::vector<double> a, int n) {
  std::vector<double> w(n);
  int lwork = -1, info = 0;
  double query;
  dsyev_("N", "L", &n, a.data(), &n, w.data(), &query, &lwork, &info);
  lwork = int(query);
  std::vector<double> work(lwork);
  dsyev_("N", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info);
  return w;
}

// Checks values against LAPACK, the residual, orthonormality, ascending
// order and the sign rule.
void check_decomposition(const std::vector<double>& a, int n, const std::vector<double>& v,
                         const std::vector<double>& e, const char* label) {
  double norm = 0;
  for (double x : a) norm = std::max(norm, std::fabs(x));
  norm *= n; // bound of the 2-norm, used as the scale
  const auto ref = lapack_values(a, n);
  double value_err = 0, residual = 0, ortho = 0;
  for (int k = 0; k < n; ++k) {
    value_err = std::max(value_err, std::fabs(e[k] - ref[k]));
    const double* vk = v.data() + std::size_t(k) * n;
    for (int i = 0; i < n; ++i) {
      double s = -e[k] * vk[i];
      for (int j = 0; j < n; ++j) s += a[std::size_t(j) * n + i] * vk[j];
      residual = std::max(residual, std::fabs(s));
    }
    for (int l = 0; l <= k; ++l) {
      const double* vl = v.data() + std::size_t(l) * n;
      double s = l == k ? -1.0 : 0.0;
      for (int i = 0; i < n; ++i) s += vk[i] * vl[i];
      ortho = std::max(ortho, std::fabs(s));
    }
    if (k > 0) {
      EXPECT_LE(e[k - 1], e[k]) << label << " order at " << k;
    }
    double big = 0;
    int first = 0;
    for (int i = 0; i < n; ++i)
      if (std::fabs(vk[i]) > big) big = std::fabs(vk[first = i]);
    EXPECT_GT(vk[first], 0.0) << label << " sign rule, vector " << k;
  }
  EXPECT_LE(value_err, 1e-12 * norm) << label;
  EXPECT_LE(residual, 1e-12 * norm) << label;
  EXPECT_LE(ortho, 1e-12) << label;
}

using eigen_path = void (*)(double*, double*, double*, int);

// Runs the collective eigen and its distributed path with node 0's data only
// and checks both on node 0.
void run_and_check(const std::vector<double>& a, int n, const std::string& label) {
  const struct {
    const char* name;
    eigen_path solve;
  } paths[] = {{" eigen", eigen}, {" distributed", eigen_distributed}};
  const bool master = mp_master();
  for (const auto& path : paths) {
    std::vector<double> packed = packed_of(a, n), v(std::size_t(n) * n), e(n);
    path.solve(master ? packed.data() : nullptr, master ? v.data() : nullptr,
               master ? e.data() : nullptr, n);
    if (master) check_decomposition(a, n, v, e, (label + path.name).c_str());
  }
}

// Orders of one and of several blocks of rows per node on the distributed path.
TEST(Eigen, RandomMatricesAgainstDsyev) {
  std::mt19937_64 rng(5);
  for (int n : {1, 2, 50, 202, 303, 400, 404}) {
    const auto a = random_symmetric(n, rng);
    run_and_check(a, n, "random n=" + std::to_string(n));
  }
}

// A threefold eigenvalue at exactly zero and tight clusters away from and
// near zero: the vectors must come out orthonormal.
TEST(Eigen, DegenerateAndClusteredSpectra) {
  std::mt19937_64 rng(6);
  for (int n : {60, 250}) {
    std::vector<double> values(n);
    for (int k = 0; k < n; ++k) values[k] = -2.0 + 4.0 * k / n;
    values[3] = values[17] = values[40] = 0.0;
    values[5] = values[6] = 1.0 + 1e-10; // cluster near 1
    values[7] = 1.0 + 2e-10;
    values[8] = 1.0;
    values[20] = 1e-9; // cluster near zero
    values[21] = -1e-9;
    values[22] = 2e-13;
    std::sort(values.begin(), values.end());
    const auto a = with_spectrum(values, rng);
    run_and_check(a, n, "clustered n=" + std::to_string(n));
  }
}

// A row whose only couplings are tiny and lie below the sub-diagonal: with a
// degenerate partner on the diagonal they split the eigenvalue to first
// order, so they must not be dropped.
TEST(Eigen, TinyCouplingsAreKept) {
  const int n = 8;
  std::vector<double> a(n * n, 0.0);
  for (int i = 0; i < n; ++i) a[i * n + i] = 1.0 + i;
  a[0] = a[5 * n + 5] = 1000.0;
  a[5] = a[5 * n] = 1e-6; // A(5, 0)
  if (!mp_master()) return;
  std::vector<double> packed = packed_of(a, n), v(n * n), e(n);
  eigen_serial(packed.data(), v.data(), e.data(), n);
  EXPECT_NEAR(e[n - 1] - e[n - 2], 2e-6, 1e-11); // 0 if they were dropped
  check_decomposition(a, n, v, e, "tiny couplings");
}

TEST(Eigen, SmallCases) {
  if (!mp_master()) return;
  double a1 = -3.5, v1 = 0, e1 = 0;
  eigen_serial(&a1, &v1, &e1, 1);
  EXPECT_EQ(e1, -3.5);
  EXPECT_EQ(v1, 1.0);
  // A diagonal matrix: sorted values, positive unit vectors.
  std::vector<double> d = {3, 0, -1, 0, 0, 2}; // packed diag(3, -1, 2)
  std::vector<double> v(9), e(3);
  eigen_serial(d.data(), v.data(), e.data(), 3);
  EXPECT_EQ(e, (std::vector<double>{-1, 2, 3}));
  EXPECT_EQ(v, (std::vector<double>{0, 1, 0, 0, 0, 1, 1, 0, 0}));
  // Row 2 with only its sub-diagonal element: no reflection, t[2] = that element.
  std::vector<double> p = {1, 0.5, 2, 0, 0.25, 3}, dd(3), t(3);
  tridiagonalize(p.data(), dd.data(), t.data(), 3);
  EXPECT_EQ(t[2], 0.25);
  EXPECT_EQ(t[1], 0.5);
  EXPECT_EQ(dd, (std::vector<double>{1, 2, 3}));
}

// Zero blocks (the square of a generator with untouched orbitals, the zero matrix): orthonormal
// vectors, not inverse iteration on a block without couplings.
TEST(Eigen, ZeroBlocksGiveOrthonormalVectors) {
  for (int n : {1, 5, 12}) {
    run_and_check(std::vector<double>(std::size_t(n) * n, 0.0), n, "zero matrix");
    std::vector<double> a(std::size_t(n) * n, 0.0); // zero except the last 2 x 2 block
    if (n >= 2) {
      a[std::size_t(n - 1) * n + n - 1] = a[std::size_t(n - 2) * n + n - 2] = -1.0;
      a[std::size_t(n - 1) * n + n - 2] = a[std::size_t(n - 2) * n + n - 1] = 0.5;
    }
    run_and_check(a, n, "zero block");
  }
  // diag(1, 0, 0, 1): the tridiagonal splits at the two outer rows and leaves a block of zeros.
  std::vector<double> a(16, 0.0);
  a[0] = a[15] = 1.0;
  run_and_check(a, 4, "zero block between splits");
}

// The distributed path leaves node 0 with the bits of eigen_serial, which is what eigen gives on
// one process and wherever it keeps node 0 alone: values and vectors the same on any number of
// nodes. On 1, 2, 3 and 4 processes, at orders of one to several blocks of rows per node: a
// spectrum of fivefold eigenvalues, random matrices, and a metric as ill-conditioned as a fit
// metric (eigenvalues from 5e-10 to 10).
TEST(Eigen, SameBitsOnAnyNumberOfNodes) {
  std::mt19937_64 rng(10);
  const int n = 330;
  std::vector<double> fivefold(n), metric(n + 2);
  for (int k = 0; k < n; ++k) fivefold[k] = -1.0 + 0.1 * (k / 5);
  for (int k = 0; k < n + 2; ++k) metric[k] = 5e-10 * std::pow(2e10, k / (n + 1.0));
  const struct {
    const char* label;
    int n;
    std::vector<double> a;
  } cases[] = {{"fivefold", n, with_spectrum(fivefold, rng)},
               {"random 150", 150, random_symmetric(150, rng)},
               {"random", n + 1, random_symmetric(n + 1, rng)},
               {"ill-conditioned metric", n + 2, with_spectrum(metric, rng)}};
  for (const auto& c : cases) {
    const auto packed = packed_of(c.a, c.n);
    std::vector<double> a = packed, v(std::size_t(c.n) * c.n), e(c.n);
    const bool master = mp_master();
    eigen_distributed(master ? a.data() : nullptr, master ? v.data() : nullptr,
                      master ? e.data() : nullptr, c.n);
    if (!master) continue;
    std::vector<double> as = packed, vs(v.size()), es(c.n);
    eigen_serial(as.data(), vs.data(), es.data(), c.n);
    EXPECT_TRUE(same_bits(e, es)) << c.label;
    EXPECT_TRUE(same_bits(v, vs)) << c.label;
    check_decomposition(c.a, c.n, v, e, c.label);
  }
}

// eigen distributes only where that is faster than node 0 alone (bench/bench_eigen dist): from
// order 1200 on and with 190 rows per node or more.
TEST(Eigen, DistributesFromOrderAndRowsPerNode) {
  const struct {
    int n, nodes;
    bool distributed;
  } cases[] = {{5000, 1, false}, {900, 2, false}, {1199, 2, false}, {1200, 2, true},
               {1000, 4, false}, {1200, 6, true}, {1200, 7, false}, {1200, 8, false},
               {1519, 8, false}, {1520, 8, true}, {2000, 8, true}};
  for (const auto& c : cases)
    EXPECT_EQ(eigen_distributes(c.n, c.nodes), c.distributed) << c.n << " on " << c.nodes;
}

// The distributed reduction and back-transformation leave node 0 with the
// bits of the serial ones (a cleared row included), at an order of several
// blocks of rows for every node.
TEST(Eigen, DistributedReductionMatchesSerial) {
  std::mt19937_64 rng(7);
  const int n = 205;
  auto a = random_symmetric(n, rng);
  // Rows 170.. do not couple to rows 0..169, so row 170 needs no reflection.
  for (int i = 170; i < n; ++i)
    for (int j = 0; j < 170; ++j) a[std::size_t(j) * n + i] = a[std::size_t(i) * n + j] = 0.0;
  const auto packed = packed_of(a, n);
  std::vector<double> serial = packed, dist = packed, ds(n), ts(n), dd(n), td(n);
  tridiagonalize(serial.data(), ds.data(), ts.data(), n);
  tridiagonalize_distributed(dist.data(), dd.data(), td.data(), n);
  if (mp_master()) {
    EXPECT_TRUE(same_bits(dd, ds));
    EXPECT_TRUE(same_bits({td.begin() + 1, td.end()}, {ts.begin() + 1, ts.end()}));
    EXPECT_TRUE(same_bits(dist, serial));
    // Row 170 had no couplings below its sub-diagonal: cleared.
    for (int j = 0; j < 170; ++j) EXPECT_EQ(serial[packed_slot(170, j)], 0.0);
  }
  // The back-transformations agree as well.
  std::vector<double> v(std::size_t(n) * n), vs, vd;
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37 * double(i));
  vs = vd = v;
  back_transform(serial.data(), vs.data(), n);
  back_transform_distributed(serial.data(), vd.data(), n);
  if (mp_master()) {
    EXPECT_TRUE(same_bits(vd, vs));
  }
}

// Block-cyclic helpers (four blocks of rows): the nodes' partial products add up to A x.
TEST(Eigen, CyclicProductAndUpdate) {
  const int n = 100;
  std::mt19937_64 rng(8);
  const auto a = random_symmetric(n, rng);
  const auto packed = packed_of(a, n);
  std::vector<double> x(n), w(n), y(n);
  for (int i = 0; i < n; ++i) x[i] = 1.0 + 0.1 * i, w[i] = std::cos(double(i));
  double* local = mat_cyclic_scatter_packed(packed.data(), n);
  mat_cyclic_vec(local, x.data(), y.data(), n);
  mp(y.data(), n, mp_double, 0, '+');
  mat_cyclic_rank2_update(local, x.data(), w.data(), n);
  std::vector<double> back(packed.size());
  mat_cyclic_gather_packed(back.data(), local, n);
  mem_free(local);
  if (!mp_master()) return;
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += a[std::size_t(j) * n + i] * x[j];
    EXPECT_NEAR(y[i], s, 1e-13);
    for (int j = 0; j <= i; ++j)
      EXPECT_NEAR(back[packed_slot(i, j)],
                  packed[packed_slot(i, j)] + 0.5 * (x[i] * w[j] + w[i] * x[j]), 1e-14);
  }
}

// ---- Hermitian ------------------------------------------------------------

TEST(EigenHermitian, AgainstZheev) {
  if (!mp_master()) return;
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int n : {1, 2, 30, 100}) {
    std::vector<cd> full(std::size_t(n) * n), packed(packed_size(n));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        const cd z = i == j ? cd(u(rng), 0) : cd(u(rng), u(rng));
        full[std::size_t(j) * n + i] = std::conj(z); // M(i, j)
        full[std::size_t(i) * n + j] = z;            // M(j, i), stored in slot (i, j)
        packed[packed_slot(i, j)] = z;
      }
    std::vector<cd> v(std::size_t(n) * n);
    std::vector<double> e(n);
    eigen_hermitian(packed.data(), v.data(), e.data(), n);

    std::vector<cd> work(std::max(1, 4 * n)), copy = full;
    std::vector<double> rwork(std::max(1, 3 * n)), w(n);
    int lwork = int(work.size()), info = 0;
    zheev_("N", "L", &n, copy.data(), &n, w.data(), work.data(), &lwork, rwork.data(), &info);
    double residual = 0, ortho = 0, value_err = 0;
    for (int k = 0; k < n; ++k) {
      value_err = std::max(value_err, std::fabs(e[k] - w[k]));
      const cd* vk = v.data() + std::size_t(k) * n;
      for (int i = 0; i < n; ++i) {
        cd s = -e[k] * vk[i];
        for (int j = 0; j < n; ++j) s += full[std::size_t(j) * n + i] * vk[j];
        residual = std::max(residual, std::abs(s));
      }
      for (int l = 0; l <= k; ++l) {
        cd s = l == k ? -1.0 : 0.0;
        for (int i = 0; i < n; ++i) s += std::conj(v[std::size_t(l) * n + i]) * vk[i];
        ortho = std::max(ortho, std::abs(s));
      }
    }
    EXPECT_LE(value_err, 1e-12 * n) << n;
    EXPECT_LE(residual, 1e-12 * n) << n;
    EXPECT_LE(ortho, 1e-12) << n;
  }
}

// Off-diagonal element i: the values of the real matrix with off-diagonal 1,
// the vectors carrying the element's phase.
TEST(EigenHermitian, TwoByTwoWithImaginaryCoupling) {
  std::vector<cd> a = {2.0, cd(0, 1), 2.0}, v(4);
  std::vector<double> e(2);
  eigen_hermitian(a.data(), v.data(), e.data(), 2);
  EXPECT_NEAR(e[0], 1.0, 4e-15);
  EXPECT_NEAR(e[1], 3.0, 4e-15);
  // M = [2 i; -i 2]: the vector of 3 is (i, 1)/sqrt(2) up to a phase.
  const cd ratio = v[2] / v[3];
  EXPECT_NEAR(std::abs(ratio - cd(0, 1)), 0.0, 1e-14);
}

} // namespace
} // namespace molvane
