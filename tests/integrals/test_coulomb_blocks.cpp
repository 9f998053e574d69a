// Two-centre Coulomb integrals of fitting functions and the contracted atom-block kernels: against
// an extended-precision reference (l up to 8), derivatives against finite differences, the rules
// of same-atom and swapped records, the metric of the shipped fitting sets, the exponent
// derivatives, the in-core RI three-index blocks and the limit checks.
#include "coulomb_test_support.h"
#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/kern_coulomb2c.h"
#include "integrals/kernels/kern_fit_blocks.h"
#include "runtime/mem.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace fit_test;
using namespace coulomb_test;

// The whole metric block of two atoms (and its derivatives) from kern_fit_metric_block*: component
// c at out[c nA nB + fA + nA fB].
std::vector<double> metric_block(const atom_basis& A, const atom_basis& B, int which) {
  prim_records a(A), b(B);
  const int nc = which == 0 ? 1 : which == 1 ? 3 : 6;
  std::vector<double> out(std::size_t(nc) * A.functions() * B.functions());
  if (which == 0) kern_fit_metric_block(out.data(), a.list, b.list, A.block(), B.block());
  if (which == 1) kern_fit_metric_block_grad(out.data(), a.list, b.list, A.block(), B.block());
  if (which == 2) kern_fit_metric_block_hess(out.data(), a.list, b.list, A.block(), B.block());
  return out;
}

// The metric block layout is (fB outer, fA inner), the same as two_centre_full's (f2 outer).
TEST(Coulomb2c, AgainstExtendedPrecisionToL8) {
  std::mt19937 rng(101);
  const std::vector<std::pair<std::vector<int>, std::vector<int>>> cases = {
      {{0, 0, 1}, {0, 2}}, {{3, 1}, {4}}, {{8, 2}, {1, 8}}, {{6, 5}, {7}}};
  for (const auto& [l1, l2] : cases) {
    atom_basis A = random_atom(rng, l1, 3, random_position(rng, 2.0), 0.3, 6.0);
    atom_basis B = random_atom(rng, l2, 2, random_position(rng, 2.0), 0.3, 6.0);
    const auto ref = reference_2c(A, B);
    const auto ours = two_centre_full(A, B, 0);
    EXPECT_LT(max_abs_diff(ours, ref), 1e-12 * max_abs(ref)) << l1.back() << " " << l2.back();
    const auto block = metric_block(A, B, 0);
    EXPECT_LT(max_abs_diff(block, ref), 1e-12 * max_abs(ref)) << l1.back() << " " << l2.back();
  }
}

// Order 1 and 2 against central differences of the orders below, moving atom 1; the value
// component of every order equals order 0.
TEST(Coulomb2c, DerivativesAgainstFiniteDifferences) {
  std::mt19937 rng(102);
  atom_basis A = random_atom(rng, {0, 1, 3}, 3, {0.3, -0.4, 0.5}, 0.4, 4.0);
  atom_basis B = random_atom(rng, {2, 1}, 2, {-0.6, 0.8, -0.2}, 0.4, 4.0);
  const std::size_t NN = std::size_t(A.functions()) * B.functions();
  const auto v0 = two_centre_full(A, B, 0);
  const auto v1 = two_centre_full(A, B, 1);
  const auto v2 = two_centre_full(A, B, 2);
  for (std::size_t i = 0; i < NN; ++i) {
    EXPECT_NEAR(v1[i], v0[i], 1e-14);
    EXPECT_NEAR(v2[i], v0[i], 1e-14);
  }
  const double h = 1e-4;
  // Second-derivative component of the pair of axes (a <= b): xx, xy, yy, xz, yz, zz.
  const int second[3][3] = {{4, 5, 7}, {5, 6, 8}, {7, 8, 9}};
  double* pos = A.position();
  for (int axis = 0; axis < 3; ++axis) {
    const double keep = pos[axis];
    pos[axis] = keep + h;
    const auto up0 = two_centre_full(A, B, 0), up1 = two_centre_full(A, B, 1);
    pos[axis] = keep - h;
    const auto dn0 = two_centre_full(A, B, 0), dn1 = two_centre_full(A, B, 1);
    pos[axis] = keep;
    for (std::size_t i = 0; i < NN; ++i) {
      EXPECT_NEAR(v1[(1 + axis) * NN + i], (up0[i] - dn0[i]) / (2 * h), 1e-7) << axis;
      for (int other = 0; other < 3; ++other)
        EXPECT_NEAR(v2[second[axis][other] * NN + i],
                    (up1[(1 + other) * NN + i] - dn1[(1 + other) * NN + i]) / (2 * h), 1e-6)
            << axis << " " << other;
    }
  }
}

// Two records on one atom with l1 + l2 even have zero first derivatives; swapping the records
// transposes the components and negates the first derivatives (second ones unchanged).
TEST(Coulomb2c, SameAtomAndSwappedRecords) {
  std::mt19937 rng(103);
  const std::array<double, 3> P{0.2, 0.1, -0.3};
  atom_basis A = random_atom(rng, {2}, 1, P), B = random_atom(rng, {4}, 1, P);
  type_records a(A, 2), b(B, 4);
  std::vector<double> out(10 * 5 * 9);
  kern_coulomb2c_prim_deriv(out.data(), a.list[0], b.list[0], 2, 5, 9);
  double big = 0;
  for (int i = 0; i < 45; ++i) big = std::max(big, std::fabs(out[i]));
  EXPECT_GT(big, 0.0);
  for (int k = 1; k < 4; ++k)
    for (int i = 0; i < 45; ++i) EXPECT_EQ(out[k * 45 + i], 0.0);

  atom_basis C = random_atom(rng, {3}, 1, {1.1, -0.5, 0.7});
  type_records c(C, 3);
  std::vector<double> ab(10 * 5 * 7), ba(10 * 7 * 5);
  kern_coulomb2c_prim_deriv(ab.data(), a.list[0], c.list[0], 2, 5, 7);
  kern_coulomb2c_prim_deriv(ba.data(), c.list[0], a.list[0], 2, 7, 5);
  double top = 0;
  for (double v : ab) top = std::max(top, std::fabs(v));
  for (int k = 0; k < 10; ++k) {
    const double sign = k >= 1 && k <= 3 ? -1.0 : 1.0;
    for (int c2 = 0; c2 < 7; ++c2)
      for (int c1 = 0; c1 < 5; ++c1)
        EXPECT_NEAR(ab[k * 35 + c2 * 5 + c1], sign * ba[k * 35 + c1 * 7 + c2], 1e-13 * top) << k;
  }
}

// The metric block kernels: derivatives against finite differences, the antisymmetry of the
// s-block derivative under A <-> B, the vanishing x component when the atoms differ only in y and
// z, and a primitive shared by s and p shells (four vectors).
TEST(FitMetricBlock, DerivativesAndRules) {
  std::mt19937 rng(104);
  atom_basis A = random_atom(rng, {0, 1, 2}, 3, {0.1, 0.4, -0.2}, 0.4, 4.0);
  atom_basis B = random_atom(rng, {1, 0, 3}, 2, {-0.5, -0.3, 0.6}, 0.4, 4.0);
  bool mixed = false; // a primitive shared by shells of several l
  for (int i = 0; i < A.block().na; ++i)
    mixed = mixed || (A.block().min_l[i] == 0 && A.block().max_l[i] > 0);
  EXPECT_TRUE(mixed);
  const std::size_t NN = std::size_t(A.functions()) * B.functions();
  const auto g = metric_block(A, B, 1), H = metric_block(A, B, 2);
  const double h = 1e-4;
  const int second[3][3] = {{0, 1, 3}, {1, 2, 4}, {3, 4, 5}};
  double* pos = A.position();
  for (int axis = 0; axis < 3; ++axis) {
    const double keep = pos[axis];
    pos[axis] = keep + h;
    const auto up0 = metric_block(A, B, 0), up1 = metric_block(A, B, 1);
    pos[axis] = keep - h;
    const auto dn0 = metric_block(A, B, 0), dn1 = metric_block(A, B, 1);
    pos[axis] = keep;
    for (std::size_t i = 0; i < NN; ++i) {
      EXPECT_NEAR(g[axis * NN + i], (up0[i] - dn0[i]) / (2 * h), 1e-7) << axis;
      for (int other = 0; other < 3; ++other)
        EXPECT_NEAR(H[second[axis][other] * NN + i],
                    (up1[other * NN + i] - dn1[other * NN + i]) / (2 * h), 1e-6);
    }
  }
  // s blocks: d/dA (a|b) = -(d/dB (b|a)); atoms differing in y and z only: no x component.
  atom_basis S1({0.8, 2.5}, {{0, {0.6, 0.5}}}, {0.0, 0.3, -0.2});
  atom_basis S2({1.3}, {{0, {1.0}}}, {0.0, -0.9, 0.4});
  const auto g12 = metric_block(S1, S2, 1), g21 = metric_block(S2, S1, 1);
  for (int axis = 0; axis < 3; ++axis)
    EXPECT_NEAR(g12[axis], -g21[axis], 1e-14 * std::fabs(g12[1]));
  EXPECT_EQ(g12[0], 0.0);
  EXPECT_NE(g12[1], 0.0);
  // Two blocks on one atom: finite values.
  atom_basis S3({1.7}, {{0, {1.0}}}, {0.0, 0.3, -0.2});
  const auto same = metric_block(S1, S3, 0);
  EXPECT_TRUE(std::isfinite(same[0]));
  EXPECT_NEAR(same[0], static_cast<double>(reference_2c(S1, S3)[0]), 1e-14);
}

// The metric of a water molecule in every shipped fitting set is symmetric and positive definite.
TEST(FitMetricBlock, ShippedFittingSetsSymmetricPositiveDefinite) {
  const std::array<double, 3> O{0.0, 0.0, 0.22}, H1{0.0, 1.43, -0.89}, H2{0.0, -1.43, -0.89};
  for (const char* file :
       {"def2-svp.in", "def2-svp-jk.in", "def2-svp-ri.in", "def2-tzvp.in", "def2-tzvp-ri.in",
        "cc-pvdz.in", "cc-pvdz-ri.in", "cc-pvtz.in", "cc-pvtz-ri.in"}) {
    std::vector<atom_basis> atoms;
    atoms.push_back(library_atom(file, "basis2", 8, O));
    atoms.push_back(library_atom(file, "basis2", 1, H1));
    atoms.push_back(library_atom(file, "basis2", 1, H2));
    std::vector<int> first{0};
    for (const atom_basis& a : atoms) first.push_back(first.back() + a.functions());
    const int n = first.back();
    std::vector<double> M(std::size_t(n) * n);
    for (std::size_t i = 0; i < atoms.size(); ++i)
      for (std::size_t j = 0; j < atoms.size(); ++j) {
        const auto blk = metric_block(atoms[i], atoms[j], 0);
        const int ni = atoms[i].functions(), nj = atoms[j].functions();
        for (int b = 0; b < nj; ++b)
          for (int a = 0; a < ni; ++a)
            M[std::size_t(first[i] + a) * n + first[j] + b] = blk[a + std::size_t(ni) * b];
      }
    double asym = 0, big = 0;
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        asym = std::max(asym, std::fabs(M[std::size_t(r) * n + c] - M[std::size_t(c) * n + r]));
        big = std::max(big, std::fabs(M[std::size_t(r) * n + c]));
      }
    EXPECT_LT(asym, 1e-13 * big) << file;
    // Cholesky: every pivot positive.
    bool positive = true;
    for (int k = 0; k < n && positive; ++k) {
      double d = M[std::size_t(k) * n + k];
      for (int j = 0; j < k; ++j) d -= M[std::size_t(k) * n + j] * M[std::size_t(k) * n + j];
      if (!(d > 0)) {
        positive = false;
        break;
      }
      const double l = std::sqrt(d);
      M[std::size_t(k) * n + k] = l;
      for (int i = k + 1; i < n; ++i) {
        double s = M[std::size_t(i) * n + k];
        for (int j = 0; j < k; ++j) s -= M[std::size_t(i) * n + j] * M[std::size_t(k) * n + j];
        M[std::size_t(i) * n + k] = s / l;
      }
    }
    EXPECT_TRUE(positive) << file << " (" << n << " functions)";
  }
}

// Exponent derivatives: E = sum D (A|B) with the block coefficients (which multiply the bare
// primitives) held fixed; dexp[i] = dE/db_i, and sum_i,s cB(i, s) vals[i, s] = E.
TEST(FitMetricBlock, ExponentDerivativesAgainstFiniteDifferences) {
  std::mt19937 rng(105);
  atom_basis A = random_atom(rng, {0, 2, 1}, 3, {0.2, -0.1, 0.3}, 0.5, 4.0);
  atom_basis B = random_atom(rng, {1, 0, 3}, 3, {-0.4, 0.6, -0.5}, 0.5, 4.0);
  const basis_atom_block& b = B.block();
  const auto D = random_vector(rng, std::size_t(A.functions()) * B.functions());
  auto energy = [&] {
    const auto blk = metric_block(A, B, 0);
    return dot(blk, D);
  };
  std::vector<double> dexp(b.na, 0.0), vals(std::size_t(b.na) * b.nc, 0.0);
  {
    prim_records ra(A), rb(B);
    kern_fit_metric_block_dexp(dexp.data(), vals.data(), D.data(), ra.list, rb.list, A.block(), b);
  }
  double total = 0;
  for (int i = 0; i < b.na; ++i)
    for (int s = 0; s < b.nc; ++s) total += b.coef[0][i * b.nc + s] * vals[i * b.nc + s];
  EXPECT_NEAR(total, energy(), 1e-12 * std::fabs(total));
  for (int i = 0; i < b.na; ++i) {
    const double e = b.exponent[i], h = 1e-5 * e;
    B.block().exponent[i] = e + h;
    const double up = energy();
    B.block().exponent[i] = e - h;
    const double down = energy();
    B.block().exponent[i] = e;
    const double expected = (up - down) / (2 * h);
    EXPECT_NEAR(dexp[i], expected, 1e-7 * std::max(1.0, std::fabs(expected))) << i;
  }
}

// (mu nu | k) of the in-core RI lists against the extended-precision reference, fitting shells
// to l = 8; exponent derivatives of the fitting side against finite differences.
TEST(RihfBlocks, AgainstExtendedPrecisionAndExponentDerivatives) {
  std::mt19937 rng(106);
  struct rihf_case {
    std::vector<int> la, lb, lf;
  };
  const rihf_case cases[] = {
      {{0, 1}, {0}, {0, 1, 2}}, {{2, 1}, {3}, {4, 0}}, {{5}, {1, 2}, {8, 3}}};
  for (const rihf_case& rc : cases) {
    atom_basis A = random_atom(rng, rc.la, 2, random_position(rng, 2.0));
    atom_basis B = random_atom(rng, rc.lb, 2, random_position(rng, 2.0));
    atom_basis F = random_atom(rng, rc.lf, 3, random_position(rng, 2.0), 0.3, 5.0);
    const int nA = A.functions(), nB = B.functions(), nF = F.functions();
    auto ours = [&] {
      rihf_pairs pl(A, B);
      prim_records fr(F);
      std::vector<double> out(std::size_t(nA) * nB * nF);
      kern_ri3c_hermite_rihf_b(out.data(), fr.list, pl.list, pl.count, F.block(), A.block(),
                               B.block());
      return out;
    };
    const auto out = ours();
    const auto ref = reference_3c(A, B, F);
    double diff = 0;
    for (int nu = 0; nu < nB; ++nu)
      for (int mu = 0; mu < nA; ++mu)
        for (int k = 0; k < nF; ++k)
          diff = std::max(diff, static_cast<double>(std::fabs(
                                    out[(std::size_t(nu) * nA + mu) * nF + k] -
                                    ref[mu + std::size_t(nA) * (nu + std::size_t(nB) * k)])));
    EXPECT_LT(diff, 1e-11 * max_abs(ref)) << rc.lf.front();

    const basis_atom_block& f = F.block();
    const auto D = random_vector(rng, out.size());
    std::vector<double> dexp(f.na, 0.0), vals(std::size_t(f.na) * f.nc, 0.0);
    {
      rihf_pairs pl(A, B);
      prim_records fr(F);
      kern_ri3c_hermite_rihf_c(dexp.data(), vals.data(), D.data(), fr.list, pl.list, pl.count, f,
                               A.block(), B.block());
    }
    double total = 0;
    for (int q = 0; q < f.na; ++q)
      for (int u = 0; u < f.nc; ++u) total += f.coef[0][q * f.nc + u] * vals[q * f.nc + u];
    EXPECT_NEAR(total, dot(out, D), 1e-12 * std::max(1.0, std::fabs(total)));
    for (int q = 0; q < f.na; ++q) {
      const double e = f.exponent[q], h = 1e-5 * e;
      F.block().exponent[q] = e + h;
      const double up = dot(ours(), D);
      F.block().exponent[q] = e - h;
      const double down = dot(ours(), D);
      F.block().exponent[q] = e;
      const double expected = (up - down) / (2 * h);
      EXPECT_NEAR(dexp[q], expected, 1e-7 * std::max(1.0, std::fabs(expected))) << q;
    }
  }
}

// Orders and shells outside the kernels' scratch stop with a message naming the kernel.
TEST(CoulombBlocks, LimitsStopWithAMessage) {
  std::mt19937 rng(107);
  atom_basis A = random_atom(rng, {2}, 1, {0, 0, 0}), B = random_atom(rng, {3}, 1, {1, 0, 0});
  type_records a(A, 2), b(B, 3);
  std::vector<double> out(1000);
  EXPECT_FATAL(kern_coulomb2c_prim_deriv(out.data(), a.list[0], b.list[0], 3, 5, 7),
               "kern_coulomb2c_prim_deriv: derivative order 3");
  EXPECT_FATAL(
      kern_coulomb2c_deriv(out.data(), a.list, b.list, A.block(), B.block(), 1, 1, -1, 2, 3),
      "kern_coulomb2c_deriv: derivative order -1");
  // Records of order 20 and 21 would need a cube of order 41.
  prim_pair_record r1 = a.list[0], r2 = b.list[0];
  r1.L = 20, r2.L = 21;
  EXPECT_FATAL(kern_coulomb2c_prim_deriv(out.data(), r1, r2, 0, 1, 1), "above the limit 40");
  r2.L = 23;
  EXPECT_FATAL(kern_coulomb2c_prim_deriv(out.data(), r1, r2, 0, 1, 1), "outside 0..22");
  // A shell of l = 10 is beyond the spherical tables of the block kernels.
  atom_basis big({1.0}, {{10, {1.0}}}, {0, 0, 0});
  prim_pair_record dummy[2] = {a.list[0], a.list[0]};
  EXPECT_FATAL(kern_fit_metric_block(out.data(), dummy, dummy, big.block(), big.block()),
               "kern_fit_metric_block: a shell of l = 10");
}

} // namespace
} // namespace molvane
