// The RI-MP2 pair kernels on random (m|vo) rows and a random metric, against a dense evaluation
// of the energy in the test: the energies, the amplitude density P as the derivative of E2 by
// the rows, the metric term as its derivative by V^-1, the density diagonal p as its derivative
// by the orbital energies (central differences); the unrestricted kernels on their own and with
// both spins equal against the closed one; with and without a frozen core; on 1, 2 and 3
// processes (3: a node without rows when there are two correlated orbitals).
#include "correlation/mp2/ri/rimp2_energy.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

// One spin of the model: nc + no rows of nv x M (row i at i nv M, element a M + m) and the
// orbital energies (occupied then virtual).
struct spin_model {
  int nc, no, nv;
  vec R, e;
  int occupied() const { return nc + no; }
  int n() const { return nc + no + nv; }
};

spin_model make_spin(int nc, int no, int nv, int M, unsigned seed) {
  spin_model s{nc, no, nv, random_values(std::size_t(nc + no) * nv * M, seed, 0.3), {}};
  for (int i = 0; i < nc + no; ++i) s.e.push_back(-2.0 + 0.31 * i + 0.01 * (seed % 7));
  for (int a = 0; a < nv; ++a) s.e.push_back(0.2 + 0.27 * a + 0.013 * (seed % 5));
  return s;
}

// Symmetric positive S = V^-1/2 (M x M, dense) and V^-1 = S S.
struct metric_model {
  int M;
  vec S, Vinv;
};

metric_model make_metric(int M) {
  metric_model m{M, vec(std::size_t(M) * M), vec(std::size_t(M) * M)};
  const vec a = random_values(std::size_t(M) * M, 99, 0.2);
  for (int r = 0; r < M; ++r)
    for (int c = 0; c < M; ++c) m.S[r * M + c] = (r == c ? 1.0 : 0.0) + a[r * M + c] + a[c * M + r];
  for (int r = 0; r < M; ++r)
    for (int c = 0; c < M; ++c)
      for (int k = 0; k < M; ++k) m.Vinv[r * M + c] += m.S[r * M + k] * m.S[k * M + c];
  return m;
}

// (ai|bj) = R_i[a] V^-1 R_j[b] between the rows of two spins.
double K(const spin_model& x, int i, int a, const spin_model& y, int j, int b, const vec& Vinv,
         int M) {
  const double* u = x.R.data() + (i64{i} * x.nv + a) * M;
  const double* v = y.R.data() + (i64{j} * y.nv + b) * M;
  double s = 0;
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < M; ++n) s += u[m] * Vinv[m * M + n] * v[n];
  return s;
}

// Opposite-spin energy sum_(i in x, j in y) |(ai|bj)|^2 / Delta over the correlated orbitals.
double opposite_energy(const spin_model& x, const spin_model& y, const vec& Vinv, int M) {
  double E = 0;
  for (int i = x.nc; i < x.occupied(); ++i)
    for (int j = y.nc; j < y.occupied(); ++j)
      for (int a = 0; a < x.nv; ++a)
        for (int b = 0; b < y.nv; ++b) {
          const double k = K(x, i, a, y, j, b, Vinv, M);
          E += k * k / (x.e[i] + y.e[j] - x.e[x.occupied() + a] - y.e[y.occupied() + b]);
        }
  return E;
}

// Same-spin energy 1/2 sum_(i, j) sum_ab K (K - K^T) / Delta.
double same_energy(const spin_model& x, const vec& Vinv, int M) {
  double E = 0;
  for (int i = x.nc; i < x.occupied(); ++i)
    for (int j = x.nc; j < x.occupied(); ++j)
      for (int a = 0; a < x.nv; ++a)
        for (int b = 0; b < x.nv; ++b) {
          const double k = K(x, i, a, x, j, b, Vinv, M), kt = K(x, i, b, x, j, a, Vinv, M);
          E += 0.5 * k * (k - kt) /
               (x.e[i] + x.e[j] - x.e[x.occupied() + a] - x.e[x.occupied() + b]);
        }
  return E;
}

// Closed shell: E2 = E_os + 2 E_ss of one spin standing for both.
double closed_energy(const spin_model& x, const vec& Vinv, int M) {
  return opposite_energy(x, x, Vinv, M) + 2 * same_energy(x, Vinv, M);
}
double open_energy(const spin_model& a, const spin_model& b, const vec& Vinv, int M) {
  return opposite_energy(a, b, Vinv, M) + same_energy(a, Vinv, M) + same_energy(b, Vinv, M);
}

class RiMp2Kernels : public store_test {
protected:
  static constexpr int M = 6;
  metric_model V = make_metric(M);

  void SetUp() override {
    store_test::SetUp();
    if (!mp_master()) return;
    // Block 1 V^-1, block 2 V^-1/2 (the kernels read the second), block 3 unused.
    const i64 q = packed_size(M);
    vec blocks(3 * q);
    for (int r = 0; r < M; ++r)
      for (int c = 0; c <= r; ++c) {
        blocks[packed_slot(r, c)] = V.Vinv[r * M + c];
        blocks[q + packed_slot(r, c)] = V.S[r * M + c];
      }
    dic_alloc("VMM", 8 * 3 * q);
    write_doubles("VMM", blocks);
    dic_alloc("PMM", 8 * q);
  }

  // Every node writes its rows of the model into the row-distributed record `name`; node 0
  // writes the energies to `energies` and creates the diagonal record `p`.
  void write_spin(const spin_model& s, const char* name, const char* energies, const char* p) {
    const int nodes = mp_nodes(), rows = s.occupied();
    const i64 row = i64{s.nv} * M;
    const int local = rows > mp_node() ? (rows - mp_node() + nodes - 1) / nodes : 0;
    dic_alloc(name, 8 * std::max<i64>(1, row * local));
    for (int i = mp_node(); i < rows; i += nodes)
      dic_write(name, 8 * row * (i / nodes), s.R.data() + i * row, 8 * row);
    if (!mp_master()) return;
    dic_alloc(energies, 8 * i64{s.n()});
    write_doubles(energies, s.e);
    dic_alloc(p, 8 * i64{s.n()});
    write_doubles(p, vec(s.n(), 0.0));
  }

  // <P, X> over the rows of the row-distributed record P (on every node).
  double dot_rows(const char* P, const spin_model& s, const vec& X) const {
    const int nodes = mp_nodes();
    const i64 row = i64{s.nv} * M;
    vec Pi(row);
    double d = 0;
    for (int i = mp_node(); i < s.occupied(); i += nodes) {
      dic_read(P, 8 * row * (i / nodes), Pi.data(), 8 * row);
      for (i64 k = 0; k < row; ++k) d += Pi[k] * X[i * row + k];
    }
    mp(&d, 1, mp_double, 0, '+');
    mp_bcast(&d, 1);
    return d;
  }

  // The central difference of f along the rows of s in the direction X.
  template <class F> double along_rows(spin_model& s, const vec& X, F f) const {
    const double h = 1e-5;
    const vec R0 = s.R;
    for (std::size_t k = 0; k < X.size(); ++k) s.R[k] = R0[k] + h * X[k];
    const double up = f();
    for (std::size_t k = 0; k < X.size(); ++k) s.R[k] = R0[k] - h * X[k];
    const double down = f();
    s.R = R0;
    return (up - down) / (2 * h);
  }

  // sum_(m,n) W(m, n) Y(m, n) of the packed record W (full symmetric sum) against the central
  // difference of f(V^-1) along Z = -V^-1 Y V^-1 (the change of V^-1 for V + h Y).
  template <class F> void expect_metric_term(const vec& W, F f) const {
    const vec Y0 = random_values(std::size_t(M) * M, 17, 1.0);
    vec Y(std::size_t(M) * M), T(std::size_t(M) * M, 0.0), Z(std::size_t(M) * M, 0.0);
    for (int r = 0; r < M; ++r)
      for (int c = 0; c < M; ++c) Y[r * M + c] = Y0[r * M + c] + Y0[c * M + r];
    for (int r = 0; r < M; ++r)
      for (int c = 0; c < M; ++c)
        for (int k = 0; k < M; ++k) T[r * M + c] += V.Vinv[r * M + k] * Y[k * M + c];
    for (int r = 0; r < M; ++r)
      for (int c = 0; c < M; ++c)
        for (int k = 0; k < M; ++k) Z[r * M + c] -= T[r * M + k] * V.Vinv[k * M + c];
    const double h = 1e-5;
    vec up = V.Vinv, down = V.Vinv;
    for (std::size_t k = 0; k < Z.size(); ++k) up[k] += h * Z[k], down[k] -= h * Z[k];
    const double fd = (f(up) - f(down)) / (2 * h);
    double got = 0;
    for (int r = 0; r < M; ++r)
      for (int c = 0; c < M; ++c)
        got += W[packed_slot(std::max(r, c), std::min(r, c))] * Y[r * M + c];
    EXPECT_NEAR(got, fd, 1e-7 * std::max(1.0, std::abs(fd)));
  }

  // p (node 0's record, entries nc ..) against the central differences of f in each energy.
  template <class F> void expect_diagonal(const vec& p, spin_model& s, F f) const {
    const double h = 1e-5;
    for (int k = s.nc; k < s.n(); ++k) {
      const double e0 = s.e[k];
      s.e[k] = e0 + h;
      const double up = f();
      s.e[k] = e0 - h;
      const double down = f();
      s.e[k] = e0;
      EXPECT_NEAR(p[k], (up - down) / (2 * h), 1e-8) << "orbital " << k;
    }
  }
};

TEST_F(RiMp2Kernels, ClosedShellEnergyAndDerivatives) {
  for (const int nc : {0, 1}) {
    spin_model s = make_spin(nc, 2, 4, M, 5 + nc);
    write_spin(s, "R", "e", "p");
    double E2 = 0;
    rimp2_energy_closed("R", "P", "Q", "VMM", "PMM", "e", "p", &E2, nc, 2, 4, M);
    const double want = closed_energy(s, V.Vinv, M);
    mp_bcast(&E2, 1);
    EXPECT_NEAR(E2, want, 1e-12) << "nc = " << nc;
    const vec X = random_values(s.R.size(), 31, 1.0);
    const double fd = along_rows(s, X, [&] { return closed_energy(s, V.Vinv, M); });
    EXPECT_NEAR(dot_rows("P", s, X), fd, 1e-8);
    const vec W = shared_doubles("PMM", packed_size(M));
    expect_metric_term(W, [&](const vec& Vinv) { return closed_energy(s, Vinv, M); });
    const vec p = shared_doubles("p", s.n());
    expect_diagonal(p, s, [&] { return closed_energy(s, V.Vinv, M); });
    // Core rows of P are zero.
    vec core(s.R.size(), 0.0);
    std::fill(core.begin(), core.begin() + std::size_t(nc) * s.nv * M, 1.0);
    EXPECT_EQ(dot_rows("P", s, core), 0.0);
    dic_free("P");
    if (mp_master()) dic_free("p"), dic_free("e");
    dic_free("R");
  }
}

TEST_F(RiMp2Kernels, UnrestrictedEnergiesAndDerivatives) {
  spin_model a = make_spin(1, 3, 4, M, 11), b = make_spin(1, 2, 5, M, 12);
  write_spin(a, "Ra", "ea", "pa");
  write_spin(b, "Rb", "eb", "pb");
  double os1 = 0, ssa = 0, os2 = 0, ssb = 0;
  rimp2_energy_open("Rb", "Ra", "Pa", "Qa", "VMM", "PMM", "eb", "ea", "pa", &os1, &ssa, 1, 2, 3, 5,
                    4, M, 0);
  rimp2_energy_open("Ra", "Rb", "Pb", "Qb", "VMM", "PMM", "ea", "eb", "pb", &os2, &ssb, 1, 3, 2, 4,
                    5, M, 1);
  double e[4] = {os1, ssa, os2, ssb};
  mp_bcast(e, 4);
  EXPECT_NEAR(e[0] + e[2], opposite_energy(a, b, V.Vinv, M), 1e-12);
  EXPECT_NEAR(e[0], e[2], 1e-12);
  EXPECT_NEAR(e[1], same_energy(a, V.Vinv, M), 1e-12);
  EXPECT_NEAR(e[3], same_energy(b, V.Vinv, M), 1e-12);
  const auto total = [&] { return open_energy(a, b, V.Vinv, M); };
  const vec Xa = random_values(a.R.size(), 41, 1.0), Xb = random_values(b.R.size(), 42, 1.0);
  EXPECT_NEAR(dot_rows("Pa", a, Xa), along_rows(a, Xa, total), 1e-8);
  EXPECT_NEAR(dot_rows("Pb", b, Xb), along_rows(b, Xb, total), 1e-8);
  expect_metric_term(shared_doubles("PMM", packed_size(M)),
                     [&](const vec& Vinv) { return open_energy(a, b, Vinv, M); });
  expect_diagonal(shared_doubles("pa", a.n()), a, total);
  expect_diagonal(shared_doubles("pb", b.n()), b, total);
}

TEST_F(RiMp2Kernels, UnrestrictedOnAClosedShellIsTheClosedKernel) {
  const spin_model s = make_spin(1, 3, 4, M, 21);
  write_spin(s, "Ra", "ea", "pa");
  write_spin(s, "Rb", "eb", "pb");
  double closed = 0, os1 = 0, ssa = 0, os2 = 0, ssb = 0;
  rimp2_energy_closed("Ra", "Pc", "Qc", "VMM", "PMM", "ea", "pa", &closed, 1, 3, 4, M);
  const vec Wc = shared_doubles("PMM", packed_size(M)), pc = shared_doubles("pa", s.n());
  rimp2_energy_open("Rb", "Ra", "Pa", "Qa", "VMM", "PMM", "eb", "ea", "pa", &os1, &ssa, 1, 3, 3, 4,
                    4, M, 0);
  rimp2_energy_open("Ra", "Rb", "Pb", "Qb", "VMM", "PMM", "ea", "eb", "pb", &os2, &ssb, 1, 3, 3, 4,
                    4, M, 1);
  double e[5] = {closed, os1, ssa, os2, ssb};
  mp_bcast(e, 5);
  EXPECT_NEAR(e[0], e[1] + e[2] + e[3] + e[4], 1e-12);
  EXPECT_NEAR(e[2], e[4], 1e-14);
  // The closed-shell P, metric term and diagonal are the sums of the two spins'.
  const vec ones(s.R.size(), 1.0), X = random_values(s.R.size(), 51, 1.0);
  EXPECT_NEAR(dot_rows("Pc", s, X), dot_rows("Pa", s, X) + dot_rows("Pb", s, X), 1e-11);
  const vec Wo = shared_doubles("PMM", packed_size(M));
  for (std::size_t k = 0; k < Wc.size(); ++k) EXPECT_NEAR(Wc[k], Wo[k], 1e-11);
  const vec pa = shared_doubles("pa", s.n()), pb = shared_doubles("pb", s.n());
  for (int k = 1; k < s.n(); ++k) EXPECT_NEAR(pc[k], pa[k] + pb[k], 1e-11);
}

} // namespace
} // namespace molvane
