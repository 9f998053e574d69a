// The subspace solvers driven as their callers drive them, with the operator products formed by
// the test on node 0: the edge cases of the first call, convergence and dependent directions,
// the initial vectors and their list, the preconditioner of mode 2, and linear solves and
// eigenpairs against the dense solvers.
#include "linalg/eigen.h"
#include "linalg/solve.h"
#include "properties/resp_solvers.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using matrix = std::vector<double>; // dense, row-major

// The records of one solve, created on node 0 for a subspace of at most `limit` vectors.
struct solve_records {
  int c, m, limit;
  solve_records(int c_, int m_, int limit_) : c(c_), m(m_), limit(limit_) {
    if (!mp_master()) return;
    const std::int64_t v = 8 * std::int64_t{c};
    dic_alloc("t.rhs", v * m);
    dic_alloc("t.x", v * std::max(m, 1));
    dic_alloc("t.b", v * limit);
    dic_alloc("t.p", v * limit);
    dic_alloc("t.d", v);
    dic_alloc("t.g", 8 * std::int64_t{limit} * (limit + 1) / 2);
    dic_alloc("t.r", 8 * std::int64_t{limit} * std::max(m, 1));
  }
};

// Node 0: writes A b_k at positions m_old .. m_old + m_new - 1 of the product record.
void products(const matrix& a, int c, int m_old, int m_new) {
  if (!mp_master()) return;
  std::vector<double> b(c), p(c);
  for (int k = m_old; k < m_old + m_new; ++k) {
    dic_read("t.b", 8 * std::int64_t{k} * c, b.data(), 8 * c);
    for (int i = 0; i < c; ++i) {
      p[i] = 0.0;
      for (int j = 0; j < c; ++j) p[i] += a[i * c + j] * b[j];
    }
    dic_write("t.p", 8 * std::int64_t{k} * c, p.data(), 8 * c);
  }
}

// Vector k of a node-0 record of vectors of length c, on every node.
std::vector<double> shared_vector(std::string_view record, int k, int c) {
  const auto all = shared_doubles(record, static_cast<std::size_t>(k + 1) * c);
  return {all.begin() + static_cast<std::ptrdiff_t>(k) * c, all.end()};
}

std::vector<double> apply(const matrix& a, const std::vector<double>& x) {
  const int c = static_cast<int>(x.size());
  std::vector<double> y(c, 0.0);
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < c; ++j) y[i] += a[i * c + j] * x[j];
  return y;
}

double norm(const std::vector<double>& v) {
  return std::sqrt(dot_product(v, v));
}

// Symmetric positive definite c x c: B^T B / c + diag(1 .. 2).
matrix positive_definite(int c, unsigned seed) {
  const auto b = random_values(static_cast<std::size_t>(c) * c, seed);
  matrix a(static_cast<std::size_t>(c) * c);
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < c; ++j) {
      double s = 0.0;
      for (int k = 0; k < c; ++k) s += b[k * c + i] * b[k * c + j];
      a[i * c + j] = s / c + (i == j ? 1.0 + double(i) / c : 0.0);
    }
  return a;
}

// Diagonally dominant symmetric: diagonal 1, 2, 3, ..., off-diagonal elements within 0.05.
matrix dominant(int c, unsigned seed) {
  const auto r = random_values(static_cast<std::size_t>(c) * c, seed, 0.05);
  matrix a(static_cast<std::size_t>(c) * c);
  for (int i = 0; i < c; ++i)
    for (int j = 0; j <= i; ++j)
      a[i * c + j] = a[j * c + i] = i == j ? 1.0 + i + 0.1 * r[i * c + i] : r[i * c + j];
  return a;
}

std::vector<double> packed_of(const matrix& a, int c) {
  std::vector<double> p;
  for (int i = 0; i < c; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(a[i * c + j]);
  return p;
}

// Runs the linear solver to convergence (at most `limit` vectors); returns the iterations.
struct linear_run {
  std::vector<double> x_norms, r_norms;
  int iterations = 0, m_old = 0, m_new = 0;
};
linear_run solve_linear(const matrix& a, int c, int m, double thr, const double* radius,
                        int limit) {
  linear_run run;
  run.x_norms.assign(m, -1.0);
  run.r_norms.assign(m, -1.0);
  for (;;) {
    resp_subspace_linear("t.x", "t.rhs", "t.b", "t.p", "t.d", "t.g", "t.r", run.x_norms,
                         run.r_norms, thr, radius, run.m_old, run.m_new, m, c);
    if (run.m_new == 0 || run.m_old + run.m_new > limit) break;
    products(a, c, run.m_old, run.m_new);
    ++run.iterations;
  }
  return run;
}

class RespSolvers : public store_test {};

// First calls of the linear solver: the trial vectors made from the preconditioned
// right-hand sides.
TEST_F(RespSolvers, FirstCallTrialVectors) {
  struct row {
    const char* what;
    std::vector<double> rhs, d;
    int m, trial;
  };
  const std::vector<row> rows = {
      {"all right-hand sides zero", {0, 0, 0, 0, 0, 0}, {1, 2, 3}, 2, 0},
      {"one zero right-hand side", {0, 0, 0, 1, 2, 3}, {1, 2, 3}, 2, 1},
      {"equal after preconditioning", {2, 1, 4, 1, 0.5, 2}, {1, 2, 0.5}, 2, 1},
      {"independent", {1, 0, 0, 0, 1, 0}, {1, 1, 1}, 2, 2},
  };
  for (const auto& r : rows) {
    reset_store();
    solve_records records(3, r.m, 4);
    master_write("t.rhs", r.rhs);
    master_write("t.d", r.d);
    std::vector<double> xn(r.m, -1.0), rn(r.m, -1.0);
    int m_old = 0, m_new = 0;
    resp_subspace_linear("t.x", "t.rhs", "t.b", "t.p", "t.d", "t.g", "t.r", xn, rn, 1e-8, nullptr,
                         m_old, m_new, r.m, 3);
    EXPECT_EQ(m_old, 0) << r.what;
    EXPECT_EQ(m_new, r.trial) << r.what;
    EXPECT_EQ(xn[0], -1.0) << r.what << ": no norm is written on the first call";
    if (r.trial == 1) {
      // The vector is the preconditioned right-hand side at unit length.
      std::vector<double> u(3);
      for (int i = 0; i < 3; ++i) u[i] = r.rhs[3 + i] * r.d[i];
      const double s = norm(u);
      for (auto& e : u) e /= s;
      EXPECT_LT(max_difference(shared_vector("t.b", 0, 3), u), 1e-15) << r.what;
    }
  }
}

// A diagonal operator whose preconditioner is its exact inverse: the first trial vector is the
// solution, so the next call converges, still writes solution and norms and adds nothing.
TEST_F(RespSolvers, ConvergedCallWritesSolutions) {
  const int c = 4;
  solve_records records(c, 1, 4);
  const matrix a = {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5, 0, 0, 0, 0, 8};
  master_write("t.rhs", {1, -2, 3, 0.5});
  master_write("t.d", {0.5, 0.25, 0.2, 0.125});
  const linear_run run = solve_linear(a, c, 1, 1e-10, nullptr, 4);
  EXPECT_EQ(run.iterations, 1);
  EXPECT_EQ(run.m_old, 1);
  EXPECT_EQ(run.m_new, 0);
  const std::vector<double> x = {-0.5, 0.5, -0.6, -0.0625};
  EXPECT_LT(max_difference(shared_vector("t.x", 0, c), x), 1e-14);
  if (!mp_master()) return; // the norms are node 0's
  EXPECT_NEAR(run.x_norms[0], norm(x), 1e-14);
  EXPECT_LT(run.r_norms[0], 1e-14);
  EXPECT_GE(run.r_norms[0], 0.0);
}

// Initial vectors: the gaps, the order on degenerate gaps, and the open-shell list.
TEST_F(RespSolvers, InitialVectors) {
  struct row {
    const char* what;
    std::vector<double> ea, eb;
    int first, noa, nob, nva, nvb;
    bool restricted;
    int count;
    std::vector<int> positions;
    std::vector<std::string> lines;
  };
  const std::vector<row> rows = {
      // Occupied energies -1, -1 (degenerate), virtual 0.5, 0.5: every gap 1.5; frozen core.
      {"degenerate gaps",
       {-9.0, -1.0, -1.0, 0.5, 0.5},
       {},
       1,
       2,
       0,
       2,
       0,
       true,
       4,
       {0, 1, 2, 3},
       {"   2  ->    4   e =  1.5000000", "   2  ->    5   e =  1.5000000",
        "   3  ->    4   e =  1.5000000", "   3  ->    5   e =  1.5000000"}},
      // first 0, noa 2, nva 3, nob 1, nvb 4; the beta gaps are the smallest but for position 7.
      // Beta gaps 0.7, 0.6, 0.8, 0.9: the smallest is (0, 1) at position 3 * 2 + 1 = 7.
      {"open shell",
       {-2.0, -1.0, 1.0, 2.0, 3.0},
       {-0.5, 0.2, 0.1, 0.3, 0.4},
       0,
       2,
       1,
       3,
       4,
       false,
       4,
       {7, 6, 8, 9},
       {"   1b ->    3b  e =  0.6000000", "   1b ->    2b  e =  0.7000000",
        "   1b ->    4b  e =  0.8000000", "   1b ->    5b  e =  0.9000000"}},
  };
  for (const auto& r : rows) {
    reset_store();
    const int c = r.noa * r.nva + (r.restricted ? 0 : r.nob * r.nvb);
    master_write("ea", r.ea);
    master_write("eb", r.eb.empty() ? r.ea : r.eb);
    if (mp_master()) dic_alloc("t.b", 8 * std::int64_t{c} * r.count);
    const std::string out = node0_output([&] {
      resp_initial_vectors("t.b", "t.d", "ea", "eb", r.first, r.noa, r.nob, r.nva, r.nvb,
                           r.restricted, r.count, true);
    });
    if (!mp_master()) continue;
    std::string expected = " initial vectors:\n";
    for (const auto& line : r.lines) expected += line + "\n";
    EXPECT_EQ(out, expected) << r.what;
    const auto gaps = read_doubles("t.d", c);
    const auto b = read_doubles("t.b", static_cast<std::size_t>(c) * r.count);
    for (int j = 0; j < r.count; ++j)
      for (int q = 0; q < c; ++q)
        EXPECT_EQ(b[j * c + q], q == r.positions[j] ? 1.0 : 0.0) << r.what << " vector " << j;
    if (!r.restricted) {
      EXPECT_DOUBLE_EQ(gaps[0], 3.0) << "alpha (0, 0): e[2] - e[0]";
      EXPECT_DOUBLE_EQ(gaps[7], 0.1 - -0.5) << "beta (0, 1): eb[first + nob + 1] - eb[0]";
    }
  }
  if (mp_master()) {
    EXPECT_FATAL(resp_initial_vectors("t.b", "t.d", "ea", "eb", 0, 2, 1, 3, 4, false, 11, false),
                 "11 initial trial vectors requested from 10 orbital pairs");
  }
}

// Mode 2 squares the preconditioner: the residual (0, 0.5, 0.5) of the first root divided by
// (1, 0.25, 1) instead of (1, 0.5, 1) gives the next trial vector's direction.
TEST_F(RespSolvers, EigenPreconditionerModes) {
  const int c = 3;
  const matrix a = {1, 0.5, 0.5, 0.5, 3, 0, 0.5, 0, 4};
  for (int mode : {1, 2}) {
    reset_store();
    solve_records records(c, 1, 3);
    master_write("t.b", {1, 0, 0});
    master_write("t.d", {1, 0.5, 1});
    products(a, c, 0, 1);
    int m_old = 0, m_new = 1;
    std::vector<double> value(1), rn(1);
    resp_subspace_eigen("t.x", "t.b", "t.p", "t.d", "t.g", value, rn, 1e-8, m_old, m_new, c, 1, 1,
                        mode);
    EXPECT_EQ(m_old, 1);
    EXPECT_EQ(m_new, 1);
    if (!mp_master()) continue;
    EXPECT_DOUBLE_EQ(value[0], 1.0);
    EXPECT_DOUBLE_EQ(rn[0], std::sqrt(0.5));
    const double y = mode == 2 ? 2.0 : 1.0, s = std::sqrt(y * y + 0.25);
    EXPECT_LT(max_difference(read_doubles("t.b", 6), {1, 0, 0, 0, y / s, 0.5 / s}), 1e-15)
        << "mode " << mode;
  }
}

// Too few trial vectors for the roots asked for.
TEST_F(RespSolvers, EigenTooFewVectors) {
  solve_records records(3, 1, 3);
  if (!mp_master()) return;
  std::vector<double> value(2), rn(2);
  int m_old = 0, m_new = 1;
  EXPECT_FATAL(resp_subspace_eigen("t.x", "t.b", "t.p", "t.d", "t.g", value, rn, 1e-8, m_old, m_new,
                                   3, 2, 1, 1),
               "2 roots requested from a subspace of 1 trial vectors");
}

// Linear solves of a 50 x 50 positive-definite operator against the dense LDL^T solve.
TEST_F(RespSolvers, LinearAgainstDenseSolve) {
  const int c = 50;
  const matrix a = positive_definite(c, 11);
  auto factor = packed_of(a, c);
  packed_factor(factor.data(), c);
  for (int m : {1, 3}) {
    reset_store();
    solve_records records(c, m, c + m);
    const auto rhs = random_values(static_cast<std::size_t>(c) * m, 5);
    master_write("t.rhs", rhs);
    std::vector<double> d(c);
    for (int i = 0; i < c; ++i) d[i] = 1.0 / a[i * c + i];
    master_write("t.d", d);
    const linear_run run = solve_linear(a, c, m, 1e-11, nullptr, c + m);
    EXPECT_EQ(run.m_new, 0) << m << " right-hand sides";
    std::vector<double> expected(rhs);
    for (auto& e : expected) e = -e;
    packed_solve(factor.data(), expected.data(), expected.data(), c, m);
    const auto x = shared_doubles("t.x", static_cast<std::size_t>(c) * m);
    EXPECT_LT(max_difference(x, expected), 1e-10) << m << " right-hand sides";
    if (!mp_master()) continue;
    for (int i = 0; i < m; ++i) {
      const std::vector<double> xi(x.begin() + i * c, x.begin() + (i + 1) * c);
      EXPECT_NEAR(run.x_norms[i], norm(xi), 1e-12);
      EXPECT_LE(run.r_norms[i], 1e-11);
    }
  }
}

// With a step radius below the length of the plain solution: |x| = radius at convergence, and
// the residual norm is that of A x + mu x + b with the shift mu the solution implies.
TEST_F(RespSolvers, LinearWithStepRadius) {
  const int c = 50, m = 1;
  const matrix a = positive_definite(c, 23);
  solve_records records(c, m, c + 1);
  const auto rhs = random_values(c, 9);
  master_write("t.rhs", rhs);
  std::vector<double> d(c);
  for (int i = 0; i < c; ++i) d[i] = 1.0 / a[i * c + i];
  master_write("t.d", d);
  const double radius = 0.5;
  const linear_run run = solve_linear(a, c, m, 1e-11, &radius, c + 1);
  const auto x = shared_doubles("t.x", c);
  if (!mp_master()) return;
  EXPECT_EQ(run.m_new, 0);
  EXPECT_NEAR(norm(x), radius, 1e-10);
  EXPECT_NEAR(run.x_norms[0], radius, 1e-10);
  auto ax = apply(a, x);
  for (int i = 0; i < c; ++i) ax[i] += rhs[i];
  const double mu = -dot_product(x, ax) / dot_product(x, x);
  EXPECT_GT(mu, 0.0);
  for (int i = 0; i < c; ++i) ax[i] += mu * x[i];
  EXPECT_LT(norm(ax), 1e-10);
  // The plain solution is longer than the radius.
  auto factor = packed_of(a, c);
  packed_factor(factor.data(), c);
  std::vector<double> plain(rhs);
  packed_solve(factor.data(), plain.data(), plain.data(), c, 1);
  EXPECT_GT(norm(plain), 2 * radius);
}

// The lowest 5 eigenpairs of a diagonally dominant 200 x 200 matrix against the dense
// eigensolver, holding 1 and 5 vectors at once.
TEST_F(RespSolvers, EigenAgainstDense) {
  const int c = 200, nroots = 5;
  const matrix a = dominant(c, 3);
  auto packed = packed_of(a, c);
  std::vector<double> v(static_cast<std::size_t>(c) * c), e(c);
  eigen_serial(packed.data(), v.data(), e.data(), c);
  for (int block : {1, 5}) {
    reset_store();
    const int limit = 120;
    solve_records records(c, nroots, limit);
    // Initial vectors from one occupied level at 0 and virtual levels on the diagonal: the
    // gaps are the diagonal.
    std::vector<double> energies(c + 1, 0.0);
    for (int i = 0; i < c; ++i) energies[i + 1] = a[i * c + i];
    master_write("ea", energies);
    resp_initial_vectors("t.b", "t.d", "ea", "ea", 0, 1, 1, c, c, true, nroots, false);
    int m_old = 0, m_new = nroots, calls = 0;
    std::vector<double> values(nroots), rn(nroots);
    while (m_new > 0 && m_old + m_new <= limit) {
      products(a, c, m_old, m_new);
      resp_subspace_eigen("t.x", "t.b", "t.p", "t.d", "t.g", values, rn, 1e-12, m_old, m_new, c,
                          nroots, block, 1);
      ++calls;
    }
    EXPECT_EQ(m_new, 0) << "block " << block << " after " << calls << " calls";
    const auto x = shared_doubles("t.x", static_cast<std::size_t>(c) * nroots);
    if (!mp_master()) continue;
    for (int j = 0; j < nroots; ++j) {
      EXPECT_NEAR(values[j], e[j], 1e-10) << "block " << block << " root " << j;
      EXPECT_LE(rn[j], 1e-10);
      const std::vector<double> xj(x.begin() + j * c, x.begin() + (j + 1) * c);
      std::vector<double> vj(v.begin() + j * c, v.begin() + (j + 1) * c);
      if (dot_product(xj, vj) < 0)
        for (auto& q : vj) q = -q;
      EXPECT_LT(max_difference(xj, vj), 1e-10) << "block " << block << " root " << j;
    }
  }
}

// Vectors longer than one row chunk of the solver (the chunk holds about 2^20 doubles over all
// vectors): diag(1 .. c) plus a rank-one coupling, applied by the test. The reported residual
// norms must be those of the Ritz pairs and the trial vectors must stay orthonormal.
TEST_F(RespSolvers, EigenLongVectors) {
  const int c = 40000, nroots = 3, limit = 40;
  solve_records records(c, nroots, limit);
  const auto u_raw = random_values(c, 7);
  std::vector<double> u(u_raw.begin(), u_raw.end());
  const double un = norm(u);
  for (auto& q : u) q /= un;
  auto apply_long = [&](const std::vector<double>& x) {
    std::vector<double> y(c);
    const double s = 0.5 * dot_product(u, x);
    for (int i = 0; i < c; ++i) y[i] = (1.0 + i) * x[i] + s * u[i];
    return y;
  };
  std::vector<double> energies(c + 1, 0.0);
  for (int i = 0; i < c; ++i) energies[i + 1] = 1.0 + i;
  master_write("ea", energies);
  resp_initial_vectors("t.b", "t.d", "ea", "ea", 0, 1, 1, c, c, true, nroots, false);
  int m_old = 0, m_new = nroots;
  std::vector<double> values(nroots), rn(nroots);
  while (m_new > 0 && m_old + m_new <= limit) {
    if (mp_master())
      for (int k = m_old; k < m_old + m_new; ++k) {
        std::vector<double> b(c);
        dic_read("t.b", 8 * std::int64_t{k} * c, b.data(), 8 * c);
        const auto p = apply_long(b);
        dic_write("t.p", 8 * std::int64_t{k} * c, p.data(), 8 * c);
      }
    resp_subspace_eigen("t.x", "t.b", "t.p", "t.d", "t.g", values, rn, 1e-9, m_old, m_new, c,
                        nroots, nroots, 1);
  }
  EXPECT_EQ(m_new, 0);
  EXPECT_GT(m_old, 2 * nroots);
  const auto x = shared_doubles("t.x", static_cast<std::size_t>(c) * nroots);
  const auto b = shared_doubles("t.b", static_cast<std::size_t>(c) * m_old);
  if (!mp_master()) return;
  for (int j = 0; j < nroots; ++j) {
    const std::vector<double> xj(x.begin() + std::ptrdiff_t{j} * c,
                                 x.begin() + std::ptrdiff_t{j + 1} * c);
    EXPECT_NEAR(norm(xj), 1.0, 1e-12);
    auto r = apply_long(xj);
    for (int i = 0; i < c; ++i) r[i] -= values[j] * xj[i];
    // The solver stops once no residual leaves a new direction above the threshold after the
    // preconditioner; the residual norms it reports are the true ones.
    EXPECT_NEAR(norm(r), rn[j], 1e-11) << "root " << j;
    EXPECT_LT(rn[j], 1e-6) << "root " << j;
    if (j > 0) EXPECT_GT(values[j], values[j - 1]);
  }
  double worst = 0.0;
  for (int k = 0; k < m_old; ++k)
    for (int l = 0; l <= k; ++l) {
      double s = 0.0;
      for (int i = 0; i < c; ++i) s += b[std::size_t(k) * c + i] * b[std::size_t(l) * c + i];
      worst = std::max(worst, std::abs(s - (k == l ? 1.0 : 0.0)));
    }
  EXPECT_LT(worst, 1e-12);
}

} // namespace
} // namespace molvane
