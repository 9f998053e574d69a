// Conventions of the point-charge, fitting and pair-transform kernels against libint2 (Debian
// libint2-dev 2.7.2): nuclear attraction with point nuclei (kern_nuclear_attraction then
// pair_hermite_to_matrix) against its nuclear operator, with Gaussian nuclei against its
// three-centre integrals with the charge as an s function, the overlap of the `values` path, and
// three-index Coulomb integrals through pair_hermite_from_density -> kern_coulomb_fit ->
// fit_prim_lists_fill, with random fitting shells to l = 7 and the universal J-fit set of
// data/basis/def2-svp.in, at a threshold of 0 (near field only) and 1e-10 (far field for distant
// pairs, which agrees to the threshold: the far-field form drops terms of the size of exp(-x) <=
// threshold). The fitting side of l = 8, beyond libint2, is checked against the extended-precision
// reference of the support.
//
// Components: the program orders spherical components m = 0, +1, -1, ..., libint2 m = -l .. l;
// both give normalised functions with the same signs.
#include "fit_test_support.h"
#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/kern_charges.h"
#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_matrix.h"
#include "runtime/mem.h"

#include "tests/integrals/fit_libint_support.h"

#include <libint2.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace fit_test;

// A one-body matrix block of atoms A, B (ours: nA x nB column-major) from a libint2 engine.
std::vector<double> libint_block(libint2::Engine& engine, const atom_basis& A,
                                 const atom_basis& B) {
  const auto sa = libint_shells(A), sb = libint_shells(B);
  const int nA = A.functions(), nB = B.functions();
  std::vector<double> out(std::size_t(nA) * nB);
  int fa = 0;
  for (const auto& x : sa) {
    const int la = x.contr[0].l;
    int fb = 0;
    for (const auto& y : sb) {
      const int lb = y.contr[0].l;
      engine.compute(x, y);
      const double* r = engine.results()[0];
      for (int i = 0; i < 2 * la + 1; ++i)
        for (int j = 0; j < 2 * lb + 1; ++j)
          out[fa + i + std::size_t(nA) * (fb + j)] =
              r[libint_index(i, la) * (2 * lb + 1) + libint_index(j, lb)];
      fb += 2 * lb + 1;
    }
    fa += 2 * la + 1;
  }
  return out;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

std::vector<double> three_index_libint(const atom_basis& A, const atom_basis& B,
                                       const atom_basis& C);

// Atom pairs of the tests: orbital shells to l = 5, general contraction, one pair on one centre.
struct atom_pair {
  atom_basis A, B;
};

std::vector<atom_pair> orbital_pairs(std::mt19937& rng) {
  std::vector<atom_pair> pairs;
  const std::vector<std::vector<int>> la = {{0, 1}, {2, 0, 3}, {5, 1}, {4}};
  const std::vector<std::vector<int>> lb = {{0, 2}, {1, 1}, {3}, {4, 2}};
  for (std::size_t k = 0; k < la.size(); ++k) {
    const auto pa = random_position(rng, 2.5);
    const auto pb = k == 3 ? pa : random_position(rng, 2.5);
    pairs.push_back({random_atom(rng, la[k], 3, pa), random_atom(rng, lb[k], 2, pb)});
  }
  return pairs;
}

TEST(FitLibint, NuclearAttractionPointAndGaussianNuclei) {
  libint_session session;
  std::mt19937 rng(5);
  const double C[9] = {0.4, -1.1, 0.3, -0.8, 0.9, 1.2, 1.5, 0.2, -0.6};
  const double Z[3] = {8, 1, 3.5};
  const double g[3] = {0, 0, 0};
  const double gauss[3] = {2.5e3, 40.0, 0.9};
  for (auto& [A, B] : orbital_pairs(rng)) {
    const int nA = A.functions(), nB = B.functions();
    const auto sa = libint_shells(A), sb = libint_shells(B);
    const int lmax = std::max(A.block().lmax, B.block().lmax);
    const std::size_t np = std::max(max_nprim(sa), max_nprim(sb));
    for (bool gaussian : {false, true}) {
      std::vector<double> ours(std::size_t(nA) * nB);
      {
        pair_list pl(A, B, 0, 1, true);
        // One charge per call, accumulated into one potential.
        for (int i = 0; i < 3; ++i)
          kern_nuclear_attraction(pl.list, C + 3 * i, gaussian ? gauss + i : g + i, Z + i, pl.count,
                                  1, i == 0);
        pair_hermite_to_matrix(pl.list, pl.count, nullptr, A.position(), B.position(), A.block(),
                               B.block(), ours.data(), 1);
      }
      std::vector<double> theirs(ours.size(), 0.0);
      std::vector<std::pair<double, std::array<double, 3>>> charges;
      for (int i = 0; i < 3; ++i) charges.push_back({Z[i], {C[3 * i], C[3 * i + 1], C[3 * i + 2]}});
      if (!gaussian) {
        libint2::Engine engine(libint2::Operator::nuclear, np, lmax, 0);
        engine.set_precision(0.0);
        engine.set_params(charges);
        theirs = libint_block(engine, A, B);
      } else {
        // A Gaussian charge Z (g/pi)^(3/2) exp(-g r^2) as a normalised s function of exponent g
        // in libint2's three-centre integrals, times (g/(2 pi))^(3/4) for unit charge. (Its
        // erf_nuclear operator does not reproduce the closed form of two s functions of
        // different exponents in this version, so it is not used.)
        for (int i = 0; i < 3; ++i) {
          atom_basis charge({gauss[i]}, {{0, {1.0}}}, {C[3 * i], C[3 * i + 1], C[3 * i + 2]});
          const auto part = three_index_libint(A, B, charge);
          const double f = -Z[i] * std::pow(gauss[i] / (2 * std::numbers::pi), 0.75);
          for (std::size_t k = 0; k < part.size(); ++k) theirs[k] += f * part[k];
        }
      }
      EXPECT_LT(max_diff(ours, theirs), 1e-10 * std::max(1.0, max_abs(theirs)))
          << "lA " << A.block().lmax << " lB " << B.block().lmax << " gaussian " << gaussian;
    }
  }
}

// pair_hermite_to_matrix with values = (c) and zero potentials is c times the overlap.
TEST(FitLibint, ValuesGiveTheOverlap) {
  libint_session session;
  std::mt19937 rng(6);
  for (auto& [A, B] : orbital_pairs(rng)) {
    const double c = -1.75;
    std::vector<double> ours(std::size_t(A.functions()) * B.functions());
    pair_list pl(A, B, 0, 1, true);
    pair_hermite_to_matrix(pl.list, pl.count, &c, A.position(), B.position(), A.block(), B.block(),
                           ours.data(), 1);
    // The records keep K/(2 pi) c at entry 0 of their potential.
    EXPECT_DOUBLE_EQ(pl.list[0].herm2[0], pl.list[0].K * 0.15915494309189535 * c);
    const auto sa = libint_shells(A), sb = libint_shells(B);
    libint2::Engine engine(libint2::Operator::overlap, std::max(max_nprim(sa), max_nprim(sb)),
                           std::max(A.block().lmax, B.block().lmax), 0);
    std::vector<double> theirs = libint_block(engine, A, B);
    for (double& x : theirs) x *= c;
    EXPECT_LT(max_diff(ours, theirs), 1e-12 * max_abs(theirs));
  }
}

// (mu nu | k) for every function pair of A, B (unit densities, nvec = nA nB) and fitting
// function k of C, by the pair-density path; element (mu, nu, k) at mu + nA (nu + nB k).
std::vector<double> three_index_ours(const atom_basis& A, const atom_basis& B, const atom_basis& C,
                                     double threshold) {
  const int nA = A.functions(), nB = B.functions(), nC = C.functions();
  const int nvec = nA * nB;
  std::vector<double> D(std::size_t(nvec) * nvec, 0.0);
  for (int k = 0; k < nvec; ++k) D[std::size_t(k) * nvec + k] = 1.0;
  std::vector<double> fit(std::size_t(nvec) * nC), out(fit.size());
  pair_list pl(A, B, 0, nvec, false, threshold);
  pair_hermite_from_density(pl.list, pl.count, nullptr, A.position(), B.position(), A.block(),
                            B.block(), D.data(), nvec);
  fit_lists f(C, nullptr, nvec);
  kern_coulomb_fit(f.list1, f.list2, pl.list, f.count, pl.count, nvec, threshold);
  fit_prim_lists_fill(f.list1, f.list2, C.block(), fit.data(), nvec);
  // fit[v nC + k] with v = mu + nA nu.
  for (int v = 0; v < nvec; ++v)
    for (int k = 0; k < nC; ++k) out[v + std::size_t(nvec) * k] = fit[std::size_t(v) * nC + k];
  return out;
}

std::vector<double> three_index_libint(const atom_basis& A, const atom_basis& B,
                                       const atom_basis& C) {
  const auto sa = libint_shells(A), sb = libint_shells(B), sc = libint_shells(C);
  const int nA = A.functions(), nB = B.functions();
  const std::size_t np = std::max({max_nprim(sa), max_nprim(sb), max_nprim(sc)});
  const int lmax = std::max({A.block().lmax, B.block().lmax, C.block().lmax});
  libint2::Engine engine(libint2::Operator::coulomb, np, lmax, 0, 0.0,
                         libint2::default_params(libint2::Operator::coulomb),
                         libint2::BraKet::xs_xx);
  std::vector<double> out(std::size_t(nA) * nB * C.functions());
  int fc = 0;
  for (const auto& z : sc) {
    const int lc = z.contr[0].l;
    int fa = 0;
    for (const auto& x : sa) {
      const int la = x.contr[0].l;
      int fb = 0;
      for (const auto& y : sb) {
        const int lb = y.contr[0].l;
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xx, 0>(
            z, libint2::Shell::unit(), x, y);
        const double* r = engine.results()[0];
        EXPECT_NE(r, nullptr);
        for (int k = 0; k < 2 * lc + 1; ++k)
          for (int i = 0; i < 2 * la + 1; ++i)
            for (int j = 0; j < 2 * lb + 1; ++j)
              out[fa + i + std::size_t(nA) * (fb + j + std::size_t(nB) * (fc + k))] =
                  r[(libint_index(k, lc) * (2 * la + 1) + libint_index(i, la)) * (2 * lb + 1) +
                    libint_index(j, lb)];
        fb += 2 * lb + 1;
      }
      fa += 2 * la + 1;
    }
    fc += 2 * lc + 1;
  }
  return out;
}

TEST(FitLibint, ThreeIndexRandomFittingShellsToL7) {
  libint_session session;
  std::mt19937 rng(7);
  struct fit_case {
    std::vector<int> la, lb, lc;
    double distance; // of the fitting atom from the pair
  };
  const fit_case cases[] = {{{0}, {0}, {0, 1, 2}, 0.0}, {{1, 0}, {2}, {3, 4}, 1.5},
                            {{3}, {1}, {5, 0}, 2.0},    {{5}, {2}, {6}, 1.0},
                            {{2, 4}, {0}, {7, 2}, 2.5}, {{1}, {1}, {0, 1, 2, 3}, 7.0},
                            {{5}, {5}, {1, 7}, 0.5}};
  for (const fit_case& fc : cases) {
    const auto pa = random_position(rng, 2.0), pb = random_position(rng, 2.0);
    atom_basis A = random_atom(rng, fc.la, 2, pa), B = random_atom(rng, fc.lb, 2, pb);
    std::array<double, 3> pc = pa;
    pc[0] += fc.distance;
    atom_basis C = random_atom(rng, fc.lc, 3, pc, 0.2, 20.0);
    const auto theirs = three_index_libint(A, B, C);
    const double big = max_abs(theirs);
    for (double threshold : {0.0, 1e-10}) {
      const auto ours = three_index_ours(A, B, C, threshold);
      EXPECT_LT(max_diff(ours, theirs), 1e-11 * big + 10 * threshold)
          << "threshold " << threshold << " lc up to " << fc.lc.back();
    }
  }
}

TEST(FitLibint, ThreeIndexUniversalJFitSet) {
  libint_session session;
  // Water-like geometry (bohr): O with its J-fit set against O-H, H-H and a distant pair.
  const std::array<double, 3> O{0.0, 0.0, 0.22}, H1{0.0, 1.43, -0.89}, H2{0.0, -1.43, -0.89},
      far{9.0, 0.5, 1.0};
  atom_basis o = library_atom("def2-svp.in", "basis", 8, O);
  atom_basis h1 = library_atom("def2-svp.in", "basis", 1, H1);
  atom_basis h2 = library_atom("def2-svp.in", "basis", 1, far);
  atom_basis fit_o = library_atom("def2-svp.in", "basis2", 8, O);
  atom_basis fit_h = library_atom("def2-svp.in", "basis2", 1, H2);
  const std::pair<const atom_basis*, const atom_basis*> pairs[] = {
      {&o, &h1}, {&h1, &h1}, {&o, &h2}};
  for (const atom_basis* fit : {&fit_o, &fit_h})
    for (const auto& [A, B] : pairs) {
      const auto theirs = three_index_libint(*A, *B, *fit);
      for (double threshold : {0.0, 1e-10}) {
        const auto ours = three_index_ours(*A, *B, *fit, threshold);
        EXPECT_LT(max_diff(ours, theirs), 1e-11 * max_abs(theirs) + 10 * threshold) << threshold;
      }
    }
}

// Fitting shells of l = 8 against the extended-precision reference.
TEST(FitLibint, ThreeIndexFittingL8AgainstExtendedPrecision) {
  std::mt19937 rng(8);
  const auto pa = random_position(rng, 2.0), pb = random_position(rng, 2.0);
  std::array<double, 3> pc = random_position(rng, 2.0);
  atom_basis A = random_atom(rng, {2}, 1, pa), B = random_atom(rng, {1}, 1, pb);
  atom_basis C = random_atom(rng, {8, 6}, 2, pc, 0.3, 3.0);
  const auto ref = reference_3c(A, B, C);
  const auto ours = three_index_ours(A, B, C, 0.0);
  double big = 0, diff = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    big = std::max(big, static_cast<double>(std::fabs(ref[i])));
    diff = std::max(diff, static_cast<double>(std::fabs(ours[i] - ref[i])));
  }
  EXPECT_GT(big, 0.0);
  EXPECT_LT(diff, 1e-11 * big);
}

} // namespace
} // namespace molvane
