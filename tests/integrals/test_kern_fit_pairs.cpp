// The kernels of pair lists against fitting functions and other pair lists: the far-field
// switch, adjointness of the two directions, derivative contractions against finite
// differences, overlap kernels against a closed form, the screening equality and the threshold
// refusal.
#include "fit_test_support.h"
#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/kern_charges.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_expand.h"
#include "runtime/mem.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace fit_test;

// Hermite doubles of `nvec` vectors per record, herm or herm2.
std::vector<double> record_vectors(const prim_pair_record* list, int count, int nvec, bool second) {
  std::vector<double> out;
  for (int r = 0; r < count; ++r) {
    const double* v = second ? list[r].herm2 : list[r].herm;
    out.insert(out.end(), v, v + std::size_t(nvec) * packed_count(list[r].L));
  }
  return out;
}

void set_record_vectors(const prim_pair_record* list, int count, int nvec, bool second,
                        const std::vector<double>& x) {
  std::size_t k = 0;
  for (int r = 0; r < count; ++r) {
    double* v = second ? list[r].herm2 : list[r].herm;
    for (int i = 0; i < nvec * packed_count(list[r].L); ++i) v[i] = x[k++];
  }
}

// The Coulomb (or overlap) interaction of the atom-pair density D of A, B with the fitted
// density of coefficients x on C: x . fill(kern(expand(D))).
double interaction(const atom_basis& A, const atom_basis& B, const atom_basis& C,
                   const std::vector<double>& D, const std::vector<double>& x, double threshold,
                   bool overlap = false) {
  pair_list pl(A, B, 0, 1, false, threshold);
  pair_hermite_from_density(pl.list, pl.count, nullptr, A.position(), B.position(), A.block(),
                            B.block(), D.data(), 1);
  fit_lists f(C, nullptr, 1);
  if (overlap)
    kern_overlap_hermite(f.list1, pl.list, f.count, pl.count, 1, threshold);
  else
    kern_coulomb_fit(f.list1, f.list2, pl.list, f.count, pl.count, 1, threshold);
  std::vector<double> g(C.functions());
  fit_prim_lists_fill(f.list1, overlap ? nullptr : f.list2, C.block(), g.data(), 1);
  return dot(g, x);
}

struct system3 {
  atom_basis A, B, C;
};

system3 make_system(std::mt19937& rng, double distance) {
  const auto pa = random_position(rng, 2.0), pb = random_position(rng, 2.0);
  auto pc = random_position(rng, 2.0);
  pc[1] += distance;
  return {random_atom(rng, {0, 1, 2}, 3, pa), random_atom(rng, {1, 3}, 2, pb),
          random_atom(rng, {0, 0, 1, 2, 3}, 4, pc, 0.1, 30.0)};
}

TEST(KernFitPairs, FarFieldAgreesWithNearField) {
  std::mt19937 rng(21);
  for (double distance : {0.0, 4.0, 8.0}) {
    system3 s = make_system(rng, distance);
    const auto D = random_vector(rng, std::size_t(s.A.functions()) * s.B.functions());
    const auto x = random_vector(rng, s.C.functions());
    const double near = interaction(s.A, s.B, s.C, D, x, 0.0);
    const double far = interaction(s.A, s.B, s.C, D, x, 1e-10);
    EXPECT_NEAR(far, near, 1e-9) << distance;
  }
  // A pair on the fitting centre (R = 0) stays in the near field.
  system3 s = make_system(rng, 0.0);
  atom_basis A2({0.3, 2.0}, {{0, {1, 1}}, {1, {1, 0}}}, {0.5, 0.5, 0.5});
  atom_basis C2({0.05, 0.4, 3.0}, {{0, {1, 1, 1}}, {2, {0, 1, 1}}}, {0.5, 0.5, 0.5});
  const auto D = random_vector(rng, std::size_t(A2.functions()) * A2.functions());
  const auto x = random_vector(rng, C2.functions());
  const double near = interaction(A2, A2, C2, D, x, 0.0);
  EXPECT_TRUE(std::isfinite(near));
  EXPECT_NEAR(interaction(A2, A2, C2, D, x, 1e-10), near, 1e-12 * std::fabs(near));
}

// One s-s record of exponent p = 2 at the origin and a fitting atom of three s primitives at
// distance R on x; returns (list-1 outputs nonzero, list-2 outputs nonzero) per primitive.
struct switch_probe {
  std::vector<bool> near, far;
};

switch_probe probe(double R, double threshold, bool overlap) {
  atom_basis A({1.0}, {{0, {1}}}, {0, 0, 0});
  atom_basis C({2.0, 4.0, 8.0}, {{0, {1, 1, 1}}}, {R, 0, 0});
  pair_list pl(A, A, 0, 1, false);
  pl.list[0].herm[0] = 1.0;
  fit_lists f(C, nullptr, 1);
  if (overlap)
    kern_overlap_hermite(f.list1, pl.list, f.count, pl.count, 1, threshold);
  else
    kern_coulomb_fit(f.list1, f.list2, pl.list, f.count, pl.count, 1, threshold);
  switch_probe out;
  for (int j = 0; j < 3; ++j) {
    out.near.push_back(f.list1[j].herm2[0] != 0.0);
    out.far.push_back(f.list2[j].herm2[0] != 0.0);
  }
  return out;
}

// A threshold whose cut-off -ln(threshold) is exactly x.
double threshold_for(double x) {
  double t = std::exp(-x);
  for (int k = 0; k < 400 && -std::log(t) != x; ++k)
    t = -std::log(t) > x ? std::nextafter(t, 1.0) : std::nextafter(t, 0.0);
  EXPECT_EQ(-std::log(t), x);
  return t;
}

TEST(KernFitPairs, FarFieldSwitch) {
  // rho of the record (p = 2) with the first primitive (v = 2) is 1: x = R^2 exactly for R = 5.
  const double R = 5.0, x = 25.0;
  const double at = threshold_for(x);
  // x equal to the cut-off: the far field from primitive 0 on, nothing else visited.
  switch_probe s = probe(R, at, false);
  EXPECT_EQ(s.near, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(s.far, (std::vector<bool>{true, false, false}));
  // The overlap kernel ends its visit there.
  s = probe(R, at, true);
  EXPECT_EQ(s.near, (std::vector<bool>{false, false, false}));
  // Just inside: primitive 0 near (x < cut-off), primitive 1 (rho = 4/3, x = 33.3) far.
  double inside = at;
  while (-std::log(inside) == x) inside = std::nextafter(inside, 0.0);
  ASSERT_GT(-std::log(inside), x);
  s = probe(R, inside, false);
  EXPECT_EQ(s.near, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(s.far, (std::vector<bool>{false, true, false}));
  // Threshold 0: an infinite cut-off, every primitive in the near field.
  s = probe(R, 0.0, false);
  EXPECT_EQ(s.near, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(s.far, (std::vector<bool>{false, false, false}));
}

TEST(KernFitPairs, ThresholdOfOneOrMoreIsRefused) {
  atom_basis A({1.0}, {{0, {1}}}, {0, 0, 0});
  pair_list pl(A, A, 0, 1, true);
  fit_lists f(A, nullptr, 1);
  double out[1];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double t : {1.0, 2.0, nan}) {
    EXPECT_FATAL(kern_coulomb_fit(f.list1, f.list2, pl.list, f.count, pl.count, 1, t),
                 "kern_coulomb_fit: threshold");
    EXPECT_FATAL(kern_coulomb_fit_deriv(pl.list, f.list1, f.list2, pl.count, f.count, 1, true, t),
                 "must be below 1");
    EXPECT_FATAL(kern_coulomb_fit_grad(f.list1, f.list2, pl.list, out, f.count, pl.count, 1, 1, t),
                 "must be below 1");
    EXPECT_FATAL(kern_overlap_hermite(f.list1, pl.list, f.count, pl.count, 1, t),
                 "must be below 1");
  }
  // Just below 1 the pair on the fitting centre is finite.
  pl.list[0].herm[0] = 1.0;
  kern_coulomb_fit(f.list1, f.list2, pl.list, f.count, pl.count, 1, 0.999);
  EXPECT_TRUE(std::isfinite(f.list1[0].herm2[0]));
  EXPECT_GT(f.list1[0].herm2[0], 0.0);
}

// <kern(pairs -> fit) X, Y> = <X, kern(fit -> pairs) Y> with the lists' build and fill, in the
// far field too; Coulomb and overlap.
TEST(KernFitPairs, DirectionsAreAdjoint) {
  std::mt19937 rng(22);
  for (double distance : {0.0, 6.0})
    for (bool overlap : {false, true}) {
      system3 s = make_system(rng, distance);
      const int nvec = 2;
      const double threshold = 1e-10;
      pair_list pl(s.A, s.B, 0, nvec, true, 0.0);
      const auto X = random_vector(rng, record_vectors(pl.list, pl.count, nvec, false).size());
      set_record_vectors(pl.list, pl.count, nvec, false, X);
      const auto Y = random_vector(rng, std::size_t(nvec) * s.C.functions());
      std::vector<double> g(Y.size());
      {
        fit_lists f(s.C, nullptr, nvec);
        if (overlap)
          kern_overlap_hermite(f.list1, pl.list, f.count, pl.count, nvec, threshold);
        else
          kern_coulomb_fit(f.list1, f.list2, pl.list, f.count, pl.count, nvec, threshold);
        fit_prim_lists_fill(f.list1, overlap ? nullptr : f.list2, s.C.block(), g.data(), nvec);
      }
      {
        fit_lists f(s.C, Y.data(), nvec);
        if (overlap)
          kern_overlap_hermite_b(pl.list, f.list1, pl.count, f.count, nvec, true, threshold);
        else
          kern_coulomb_fit_deriv(pl.list, f.list1, f.list2, pl.count, f.count, nvec, true,
                                 threshold);
      }
      const auto W = record_vectors(pl.list, pl.count, nvec, true);
      const double lhs = dot(g, Y), rhs = dot(X, W);
      EXPECT_NEAR(lhs, rhs, 1e-12 * std::fabs(lhs)) << distance << " " << overlap;
      // The input vectors are unchanged.
      EXPECT_EQ(record_vectors(pl.list, pl.count, nvec, false), X);
    }
}

// Many vectors in one call (contracted through one table of cube entries per visit) give the
// bits of one call per vector, both directions, near and far field, with records of order 5 on
// either side (the run-time-sized contraction) and below (the fixed sizes).
TEST(KernFitPairs, ManyVectorsEqualOneAtATime) {
  std::mt19937 rng(24);
  const int nvec = 7;
  const double threshold = 1e-10;
  for (double distance : {0.0, 6.0}) {
    system3 s = make_system(rng, distance);
    auto pc = random_position(rng, 2.0);
    pc[1] += distance;
    s.C = random_atom(rng, {0, 1, 2, 5}, 4, pc, 0.1, 30.0);
    const int nc = s.C.functions();
    // Pair vectors of record r, vector v at offsets[r] + v n(L_r).
    pair_list pl(s.A, s.B, 0, nvec, true, 0.0);
    std::vector<std::size_t> offsets;
    std::size_t size = 0;
    for (int r = 0; r < pl.count; ++r)
      offsets.push_back(size), size += std::size_t(nvec) * packed_count(pl.list[r].L);
    const auto X = random_vector(rng, size);
    const auto Y = random_vector(rng, std::size_t(nvec) * nc);
    set_record_vectors(pl.list, pl.count, nvec, false, X);
    std::vector<double> g(Y.size());
    {
      fit_lists f(s.C, nullptr, nvec);
      kern_coulomb_fit(f.list1, f.list2, pl.list, f.count, pl.count, nvec, threshold);
      fit_prim_lists_fill(f.list1, f.list2, s.C.block(), g.data(), nvec);
      fit_lists c(s.C, Y.data(), nvec);
      kern_coulomb_fit_deriv(pl.list, c.list1, c.list2, pl.count, c.count, nvec, true, threshold);
    }
    const auto W = record_vectors(pl.list, pl.count, nvec, true);
    for (int v = 0; v < nvec; ++v) {
      pair_list one(s.A, s.B, 0, 1, true, 0.0);
      ASSERT_EQ(one.count, pl.count);
      std::vector<double> x, w;
      for (int r = 0; r < pl.count; ++r) {
        const std::size_t n = packed_count(pl.list[r].L), at = offsets[r] + v * n;
        x.insert(x.end(), X.begin() + at, X.begin() + at + n);
        w.insert(w.end(), W.begin() + at, W.begin() + at + n);
      }
      set_record_vectors(one.list, one.count, 1, false, x);
      std::vector<double> g1(nc);
      fit_lists f(s.C, nullptr, 1);
      kern_coulomb_fit(f.list1, f.list2, one.list, f.count, one.count, 1, threshold);
      fit_prim_lists_fill(f.list1, f.list2, s.C.block(), g1.data(), 1);
      EXPECT_EQ(g1, std::vector<double>(g.begin() + v * nc, g.begin() + (v + 1) * nc))
          << distance << " fit vector " << v;
      fit_lists c(s.C, Y.data() + v * nc, 1);
      kern_coulomb_fit_deriv(one.list, c.list1, c.list2, one.count, c.count, 1, true, threshold);
      EXPECT_EQ(record_vectors(one.list, one.count, 1, true), w)
          << distance << " pair vector " << v;
    }
  }
}

TEST(KernFitPairs, ZeroFlagClearOrAccumulate) {
  std::mt19937 rng(23);
  system3 s = make_system(rng, 1.0);
  pair_list pl(s.A, s.B, 0, 1, true);
  const auto Y = random_vector(rng, s.C.functions());
  fit_lists f(s.C, Y.data(), 1);
  for (bool overlap : {false, true}) {
    auto run = [&](bool zero) {
      if (overlap)
        kern_overlap_hermite_b(pl.list, f.list1, pl.count, f.count, 1, zero, 0.0);
      else
        kern_coulomb_fit_deriv(pl.list, f.list1, f.list2, pl.count, f.count, 1, zero, 0.0);
    };
    set_record_vectors(pl.list, pl.count, 1, true,
                       random_vector(rng, record_vectors(pl.list, pl.count, 1, true).size()));
    run(true);
    const auto once = record_vectors(pl.list, pl.count, 1, true);
    run(false);
    const auto twice = record_vectors(pl.list, pl.count, 1, true);
    for (std::size_t i = 0; i < once.size(); ++i)
      EXPECT_NEAR(twice[i], 2 * once[i], 1e-13 * std::fabs(once[i]));
  }
}

// Overlap kernel for three s primitives against the closed form
// (pi / (a + b + c))^(3/2) exp(-(ab AB^2 + ac AC^2 + bc BC^2) / (a + b + c)).
TEST(KernFitPairs, OverlapOfThreeGaussians) {
  const double a = 0.8, b = 1.9, c = 0.6;
  const std::array<double, 3> A{0.1, 0.2, -0.3}, B{0.9, -0.4, 0.2}, C{-0.5, 0.7, 0.4};
  atom_basis sa({a}, {{0, {1}}}, A), sb({b}, {{0, {1}}}, B), sc({c}, {{0, {1}}}, C);
  const double D = 1.0;
  std::vector<double> x{1.0};
  const double ours = interaction(sa, sb, sc, {D}, x, 0.0, true);
  auto d2 = [](const std::array<double, 3>& u, const std::array<double, 3>& v) {
    return (u[0] - v[0]) * (u[0] - v[0]) + (u[1] - v[1]) * (u[1] - v[1]) +
           (u[2] - v[2]) * (u[2] - v[2]);
  };
  const double s = a + b + c, pi = std::numbers::pi;
  const double norm = sa.block().coef[0][0] * sb.block().coef[0][0] * sc.block().coef[0][0];
  const double want = norm * std::pow(pi / s, 1.5) *
                      std::exp(-(a * b * d2(A, B) + a * c * d2(A, C) + b * c * d2(B, C)) / s);
  EXPECT_NEAR(ours, want, 1e-14 * want);
}

// kern_coulomb_fit_grad and kern_overlap_hermite_grad against finite differences of the
// interaction in the centre A; kern_coulomb_fit_1st gives the same derivatives for A and B and
// the fitting centre's by translation, which the finite difference in C confirms.
TEST(KernFitPairs, DerivativeContractionsAgainstFiniteDifferences) {
  std::mt19937 rng(24);
  for (bool overlap : {false, true}) {
    system3 s = make_system(rng, overlap ? 0.5 : 3.0);
    const int nA = s.A.functions(), nB = s.B.functions();
    const auto D = random_vector(rng, std::size_t(nA) * nB);
    const auto x = random_vector(rng, s.C.functions());
    const double threshold = overlap ? 1e-14 : 1e-10;
    double grad[6];
    std::vector<double> first(9 * s.C.functions());
    {
      pair_list pl(s.A, s.B, 1, 6, false, 0.0);
      pair_hermite_from_density_grad(pl.list, pl.count, nullptr, s.A.position(), s.B.position(),
                                     s.A.block(), s.B.block(), D.data(), 1);
      fit_lists f(s.C, x.data(), 1);
      if (overlap) {
        kern_overlap_hermite_grad(f.list1, pl.list, grad, f.count, pl.count, 1, 6, threshold);
      } else {
        kern_coulomb_fit_grad(f.list1, f.list2, pl.list, grad, f.count, pl.count, 1, 6, threshold);
        fit_lists g(s.C, nullptr, 9);
        kern_coulomb_fit_1st(g.list1, g.list2, pl.list, g.count, pl.count, 1, 0, 3, 6, 9,
                             threshold);
        fit_prim_lists_fill(g.list1, g.list2, s.C.block(), first.data(), 9);
      }
    }
    const double h = 1e-5;
    for (int atom = 0; atom < (overlap ? 2 : 3); ++atom)
      for (int axis = 0; axis < 3; ++axis) {
        atom_basis& moved = atom == 0 ? s.A : atom == 1 ? s.B : s.C;
        const double keep = moved.position()[axis];
        moved.position()[axis] = keep + h;
        const double up = interaction(s.A, s.B, s.C, D, x, threshold, overlap);
        moved.position()[axis] = keep - h;
        const double down = interaction(s.A, s.B, s.C, D, x, threshold, overlap);
        moved.position()[axis] = keep;
        const double fd = (up - down) / (2 * h);
        const double tol = 1e-7 * std::max(1.0, std::fabs(fd));
        if (atom < 2) {
          EXPECT_NEAR(grad[3 * atom + axis], fd, tol) << overlap << atom << axis;
        }
        if (!overlap) {
          std::vector<double> xs(first.begin() + (3 * atom + axis) * s.C.functions(),
                                 first.begin() + (3 * atom + axis + 1) * s.C.functions());
          EXPECT_NEAR(dot(xs, x), fd, tol) << "first " << atom << axis;
        }
      }
  }
}

// Two pair lists: the potentials of each at the other against kern_coulomb_hermite, a record
// pair at exactly the threshold evaluated and one ulp above skipped, B's inputs unchanged and
// its outputs untouched with pair_sides::first_only.
TEST(KernFitPairs, CoulombMatrixOfTwoPairLists) {
  std::mt19937 rng(25);
  system3 s = make_system(rng, 1.0);
  atom_basis D2 = random_atom(rng, {1, 2}, 2, random_position(rng, 2.0));
  pair_list a(s.A, s.B, 0, 1, true), b(s.C, D2, 0, 1, true);
  const auto xa = random_vector(rng, record_vectors(a.list, a.count, 1, false).size());
  const auto xb = random_vector(rng, record_vectors(b.list, b.count, 1, false).size());
  set_record_vectors(a.list, a.count, 1, false, xa);
  set_record_vectors(b.list, b.count, 1, false, xb);
  for (pair_sides sides : {pair_sides::first_only, pair_sides::both}) {
    set_record_vectors(a.list, a.count, 1, true, std::vector<double>(xa.size(), 0.0));
    set_record_vectors(b.list, b.count, 1, true, std::vector<double>(xb.size(), 0.0));
    kern_coulomb_matrix_pairs(a.list, b.list, a.count, b.count, 1, sides, 0.0);
    EXPECT_EQ(record_vectors(b.list, b.count, 1, false), xb);
    // Per record of A, kern_coulomb_hermite with that record alone gives <x_a, potential of B>.
    const auto pa = record_vectors(a.list, a.count, 1, true);
    double sum = 0, ref = 0;
    for (std::size_t i = 0; i < xa.size(); ++i) sum += xa[i] * pa[i];
    // kern_coulomb_hermite needs one L per list: sum it over single records.
    for (int r = 0; r < a.count; ++r)
      for (int q = 0; q < b.count; ++q) {
        double v;
        kern_coulomb_hermite(&v, a.list + r, b.list + q, 1, 1, 1, 1, 0.0);
        ref += v;
      }
    EXPECT_NEAR(sum, ref, 1e-12 * std::fabs(ref));
    const auto pb = record_vectors(b.list, b.count, 1, true);
    if (sides == pair_sides::first_only) {
      EXPECT_EQ(max_abs(pb), 0.0);
    } else {
      double other = 0;
      for (std::size_t i = 0; i < xb.size(); ++i) other += xb[i] * pb[i];
      EXPECT_NEAR(other, ref, 1e-12 * std::fabs(ref));
    }
  }
  // The screening equality: |pref| equal to the threshold is evaluated.
  const prim_pair_record &ra = a.list[0], &rb = b.list[0];
  const double rho = ra.p * rb.p / (ra.p + rb.p);
  const double pref = std::sqrt(rho) * ra.K * rb.K * 0.028582178201868143;
  for (double t : {pref, std::nextafter(pref, 2 * pref)}) {
    set_record_vectors(a.list, 1, 1, true, std::vector<double>(packed_count(ra.L), 0.0));
    kern_ri3c_pairs_fit(a.list, b.list, 1, 1, 1, pair_sides::first_only, t);
    EXPECT_EQ(max_abs(record_vectors(a.list, 1, 1, true)) != 0.0, t == pref);
  }
}

// The scratch limits are checked once per call and stop with a message instead of overrunning:
// a record order above 22, a cube order above 40, a record too low for the member's assembly.
TEST(KernFitPairs, LimitsAreChecked) {
  atom_basis A({1.0}, {{0, {1}}}, {0, 0, 0});
  atom_basis P({1.0, 2.0}, {{1, {1, 1}}}, {0, 0, 1});
  pair_list pl(A, A, 0, 1, true);
  const double C[3] = {0, 0, 1}, g = 0, Z = 1;
  pl.list[0].L = 23;
  EXPECT_FATAL(kern_nuclear_attraction(pl.list, C, &g, &Z, 1, 1, true), "outside 0..22");
  pl.list[0].L = 22;
  fit_lists f(A, nullptr, 1);
  f.list1[0].L = f.list2[0].L = 19;
  EXPECT_FATAL(kern_coulomb_fit(f.list1, f.list2, pl.list, 1, 1, 1, 0.0), "above the limit 40");
  double out[1];
  EXPECT_FATAL(kern_potential_points(out, C, nullptr, pl.list, 1, 1, 19), "above the limit 40");
  // A p-p list built without the extra order of the gradient expansion.
  pair_list pp(P, P, 0, 6, false);
  std::vector<double> D(9, 1.0);
  EXPECT_FATAL(pair_hermite_from_density_grad(pp.list, pp.count, nullptr, P.position(),
                                              P.position(), P.block(), P.block(), D.data(), 1),
               "which need order 3");
}

} // namespace
} // namespace molvane
