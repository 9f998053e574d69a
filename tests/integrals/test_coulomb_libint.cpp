// The contracted Coulomb kernels against libint2 (Debian libint2-dev 2.7.2): two-centre integrals
// of fitting shells to l = 7 and their first derivatives to l = 6 (kern_coulomb2c_deriv), the
// metric blocks of the universal J-fit set (kern_fit_metric_block), and three-index integrals
// with fitting shells to l = 7 and orbital shells to l = 5 (kern_ri3c_triplet), random general
// contractions and the universal J-fit set of data/basis/def2-svp.in, at thresholds 0 and 1e-12.
//
// Components: the program orders spherical components m = 0, +1, -1, ..., libint2 m = -l .. l;
// both give normalised functions with the same signs.
#include "coulomb_test_support.h"
#include "integrals/kernels/kern_fit_blocks.h"

#include "tests/integrals/fit_libint_support.h"

#include <libint2.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace fit_test;
using namespace coulomb_test;

// (k | l) and, with deriv, its derivatives by atom 1 (x, y, z) and by atom 2 (x, y, z), in the
// layout of two_centre_full: set k at k n1 n2 + f1 + n1 f2 (1 or 7 sets).
std::vector<double> two_centre_libint(const atom_basis& F1, const atom_basis& F2, bool deriv) {
  const auto s1 = libint_shells(F1), s2 = libint_shells(F2);
  const std::size_t n1 = F1.functions(), n2 = F2.functions();
  const int sets = deriv ? 7 : 1;
  libint2::Engine engine(libint2::Operator::coulomb, std::max(max_nprim(s1), max_nprim(s2)),
                         std::max(max_l(s1), max_l(s2)), deriv ? 1 : 0, 0.0,
                         libint2::default_params(libint2::Operator::coulomb),
                         libint2::BraKet::xs_xs);
  std::vector<double> out(sets * n1 * n2);
  std::size_t f1 = 0;
  for (const auto& x : s1) {
    const int l1 = x.contr[0].l;
    std::size_t f2 = 0;
    for (const auto& y : s2) {
      const int l2 = y.contr[0].l;
      if (deriv)
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xs, 1>(
            x, libint2::Shell::unit(), y, libint2::Shell::unit());
      else
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xs, 0>(
            x, libint2::Shell::unit(), y, libint2::Shell::unit());
      for (int set = 0; set < sets; ++set) {
        // Without derivatives set 0 is the value; with them libint2 gives only the six
        // derivative sets, so set 0 is left for the caller.
        const int src = deriv ? set - 1 : 0;
        if (src < 0) continue;
        const double* r = engine.results()[src];
        for (int i = 0; i < 2 * l1 + 1; ++i)
          for (int j = 0; j < 2 * l2 + 1; ++j)
            out[set * n1 * n2 + f1 + i + n1 * (f2 + j)] =
                r[libint_index(i, l1) * (2 * l2 + 1) + libint_index(j, l2)];
      }
      f2 += 2 * l2 + 1;
    }
    f1 += 2 * l1 + 1;
  }
  return out;
}

TEST(CoulombLibint, TwoCentreToL7AndFirstDerivativesToL6) {
  libint_session session;
  std::mt19937 rng(401);
  struct two_case {
    std::vector<int> l1, l2;
    bool deriv;
  };
  const two_case cases[] = {{{0, 1, 2}, {0, 3}, true},
                            {{4, 2}, {5, 1}, true},
                            {{6, 0}, {6, 3}, true},
                            {{7, 5}, {7, 2}, false},
                            {{7}, {0, 1, 4}, false}};
  for (const two_case& tc : cases) {
    atom_basis A = random_atom(rng, tc.l1, 3, random_position(rng, 2.5), 0.2, 12.0);
    atom_basis B = random_atom(rng, tc.l2, 2, random_position(rng, 2.5), 0.2, 12.0);
    const std::size_t NN = std::size_t(A.functions()) * B.functions();
    const auto theirs = two_centre_libint(A, B, tc.deriv);
    const auto ours = two_centre_full(A, B, tc.deriv ? 1 : 0);
    if (!tc.deriv) {
      EXPECT_LT(max_abs_diff(ours, theirs), 1e-11 * max_abs(theirs)) << tc.l1.front();
      continue;
    }
    double big = 0, diff = 0, diff_b = 0;
    for (int k = 0; k < 3; ++k)
      for (std::size_t i = 0; i < NN; ++i) {
        big = std::max(big, std::fabs(theirs[(1 + k) * NN + i]));
        diff = std::max(diff, std::fabs(ours[(1 + k) * NN + i] - theirs[(1 + k) * NN + i]));
        diff_b = std::max(diff_b, std::fabs(ours[(1 + k) * NN + i] + theirs[(4 + k) * NN + i]));
      }
    EXPECT_GT(big, 0.0);
    EXPECT_LT(diff, 1e-11 * big) << tc.l1.front();
    EXPECT_LT(diff_b, 1e-11 * big) << tc.l1.front();
  }
}

// The metric blocks of the universal J-fit set for pairs of first-row atoms and hydrogen, with
// their first derivatives (libint2's derivatives by the first atom).
TEST(CoulombLibint, MetricBlocksOfTheUniversalJFitSet) {
  libint_session session;
  const std::array<double, 3> P[3] = {{0.0, 0.0, 0.0}, {1.4, 0.8, -0.6}, {-2.2, 0.5, 1.3}};
  const int Z[3] = {8, 6, 1};
  std::vector<atom_basis> atoms;
  for (int i = 0; i < 3; ++i) atoms.push_back(library_atom("def2-svp.in", "basis2", Z[i], P[i]));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const atom_basis &A = atoms[i], &B = atoms[j];
      const auto theirs = two_centre_libint(A, B, false);
      prim_records a(A), b(B);
      std::vector<double> ours(theirs.size());
      kern_fit_metric_block(ours.data(), a.list, b.list, A.block(), B.block());
      EXPECT_LT(max_abs_diff(ours, theirs), 1e-11 * max_abs(theirs)) << i << " " << j;
      if (i == j) continue;
      const auto d = two_centre_libint(A, B, true);
      const std::size_t NN = theirs.size();
      std::vector<double> grad(3 * NN);
      kern_fit_metric_block_grad(grad.data(), a.list, b.list, A.block(), B.block());
      const std::vector<double> g_theirs(d.begin() + NN, d.begin() + 4 * NN);
      EXPECT_LT(max_abs_diff(grad, g_theirs), 1e-11 * max_abs(g_theirs)) << i << " " << j;
    }
}

// (mu nu | k) with libint2's three-centre integrals, in the layout of three_index_full.
std::vector<double> three_index_libint(const atom_basis& F, const atom_basis& B,
                                       const atom_basis& C) {
  const auto sb = libint_shells(B), sc = libint_shells(C), sf = libint_shells(F);
  const std::size_t nB = B.functions(), nC = C.functions();
  const std::size_t np = std::max({max_nprim(sb), max_nprim(sc), max_nprim(sf)});
  const int lmax = std::max({max_l(sb), max_l(sc), max_l(sf)});
  libint2::Engine engine(libint2::Operator::coulomb, np, lmax, 0, 0.0,
                         libint2::default_params(libint2::Operator::coulomb),
                         libint2::BraKet::xs_xx);
  std::vector<double> out(nB * nC * F.functions());
  std::size_t ff = 0;
  for (const auto& z : sf) {
    const int lf = z.contr[0].l;
    std::size_t fb = 0;
    for (const auto& x : sb) {
      const int lb = x.contr[0].l;
      std::size_t fc = 0;
      for (const auto& y : sc) {
        const int lc = y.contr[0].l;
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xx, 0>(
            z, libint2::Shell::unit(), x, y);
        const double* r = engine.results()[0];
        for (int k = 0; k < 2 * lf + 1; ++k)
          for (int i = 0; i < 2 * lb + 1; ++i)
            for (int j = 0; j < 2 * lc + 1; ++j)
              out[fb + i + nB * (fc + j + nC * (ff + k))] =
                  r[(libint_index(k, lf) * (2 * lb + 1) + libint_index(i, lb)) * (2 * lc + 1) +
                    libint_index(j, lc)];
        fc += 2 * lc + 1;
      }
      fb += 2 * lb + 1;
    }
    ff += 2 * lf + 1;
  }
  return out;
}

TEST(CoulombLibint, ThreeIndexFittingToL7OrbitalToL5) {
  libint_session session;
  std::mt19937 rng(402);
  struct three_case {
    std::vector<int> lb, lc, lk;
    double distance;
  };
  const three_case cases[] = {{{0}, {0}, {0, 1, 2}, 0.0},   {{1, 0}, {2}, {3, 4}, 1.5},
                              {{3}, {1}, {5, 0}, 2.0},      {{5}, {2}, {6}, 1.0},
                              {{2, 4}, {0}, {7, 2}, 2.5},   {{5}, {5}, {1, 7}, 0.5},
                              {{1}, {1}, {0, 1, 2, 3}, 7.0}};
  for (const three_case& tc : cases) {
    const auto pb = random_position(rng, 2.0), pc = random_position(rng, 2.0);
    std::array<double, 3> pk = pb;
    pk[0] += tc.distance;
    atom_basis B = random_atom(rng, tc.lb, 2, pb), C = random_atom(rng, tc.lc, 2, pc);
    atom_basis F = random_atom(rng, tc.lk, 3, pk, 0.2, 20.0);
    const auto theirs = three_index_libint(F, B, C);
    const double big = max_abs(theirs);
    for (double threshold : {0.0, 1e-12}) {
      const auto ours = three_index_full(F, B, C, threshold);
      EXPECT_LT(max_abs_diff(ours, theirs), 1e-11 * big + 10 * threshold)
          << "threshold " << threshold << " lk up to " << tc.lk.back();
    }
  }
}

TEST(CoulombLibint, ThreeIndexUniversalJFitSet) {
  libint_session session;
  const std::array<double, 3> O{0.0, 0.0, 0.22}, H1{0.0, 1.43, -0.89}, H2{0.0, -1.43, -0.89},
      far{9.0, 0.5, 1.0};
  atom_basis o = library_atom("def2-svp.in", "basis", 8, O);
  atom_basis h1 = library_atom("def2-svp.in", "basis", 1, H1);
  atom_basis h2 = library_atom("def2-svp.in", "basis", 1, far);
  atom_basis fit_o = library_atom("def2-svp.in", "basis2", 8, O);
  atom_basis fit_h = library_atom("def2-svp.in", "basis2", 1, H2);
  const std::pair<const atom_basis*, const atom_basis*> pairs[] = {
      {&o, &h1}, {&h1, &h1}, {&o, &h2}, {&o, &o}};
  for (const atom_basis* fit : {&fit_o, &fit_h})
    for (const auto& [B, C] : pairs) {
      const auto theirs = three_index_libint(*fit, *B, *C);
      for (double threshold : {0.0, 1e-12}) {
        const auto ours = three_index_full(*fit, *B, *C, threshold);
        EXPECT_LT(max_abs_diff(ours, theirs), 1e-11 * max_abs(theirs) + 10 * threshold)
            << threshold;
      }
    }
}

} // namespace
} // namespace molvane
