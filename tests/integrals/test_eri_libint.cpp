// Conventions of the contracted electron-repulsion blocks against libint2 (Debian libint2-dev
// 2.7.2): component order, signs, normalisation and general contraction, for classes with
// l <= 5 (values) and l <= 4 (first derivatives, contracted with a random density).
//
// The program orders spherical components m = 0, +1, -1, +2, -2, ..., libint2 m = -l ... l; with
// that map the normalised functions agree without any sign change. Exponents stay in 0.2 .. 5,
// where libint2's own errors are far below the 1e-7 of a block's largest value used here
// (they reach 7e-6 for g shells with exponents 0.05 .. 50).
#include "integrals/kernels/kern_eri.h"
#include "tests/integrals/eri_test_support.h"
#include "tests/integrals/libint_basis.h"

#include <libint2.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace eri_test;
using libint_test::libint_index;
using libint_test::libint_session;

// An atom with `shells` shells of type l over `primitives` exponents, and libint2's segmented
// copies of its shells (only the primitives each shell uses).
struct test_atom {
  // Index k here is the same shell as the k-th shell definition given to the basis, so a shell
  // number can address both codes' data.
  std::unique_ptr<atom_basis> basis;
  std::vector<libint2::Shell> shells;
};

// Draws exponents, then coefficients, from the shared generator, so adding or moving a draw
// changes the data of every later atom and class. With more than one shell, `primitives` must be
// at least 2: with one, the zero placed in the second shell would leave it no primitives at all.
test_atom make_atom(std::mt19937& rng, int l, int primitives, int shells, const double pos[3]) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> exps(primitives);
  // Spreads the exponents evenly on a logarithmic scale: a draw of 0 gives 0.2, 0.5 gives 0.2 * 5
  // = 1, and values near 1 approach 5.
  for (double& e : exps) e = 0.2 * std::pow(25.0, u(rng));
  std::vector<shell_def> defs;
  test_atom t;
  for (int s = 0; s < shells; ++s) {
    shell_def d{l, std::vector<double>(primitives)};
    libint2::svector<double> e, c;
    for (int i = 0; i < primitives; ++i) {
      // Each shell after the first loses one primitive, so the general contraction meets a zero
      // coefficient; with 3 primitives, shell 1 drops primitive 1. The other coefficients lie
      // between -0.7 and 1.3, which brings in mixed signs.
      d.coef[i] = (s > 0 && i == s % primitives) ? 0.0 : 0.3 + u(rng) * (u(rng) < 0.3 ? -1 : 1);
      if (d.coef[i] != 0) e.push_back(exps[i]), c.push_back(d.coef[i]);
    }
    defs.push_back(d);
    // The `true` asks libint2 for spherical functions, 2l + 1 per shell, which the block widths
    // below rely on.
    t.shells.push_back(libint2::Shell(e, {{l, true, c}}, {{pos[0], pos[1], pos[2]}}));
  }
  t.basis = std::make_unique<atom_basis>(exps, defs, pos);
  return t;
}

struct quartet {
  test_atom at[4];
  int l[4];
  std::vector<double> ours; // kern_eri_quartet layout
};

quartet make_quartet(std::mt19937& rng, const int l[4], int primitives, int shells) {
  quartet q;
  for (int k = 0; k < 4; ++k) {
    double pos[3];
    random_position(rng, 2.0, pos);
    // Only the first and last centres get several shells, so bra and ket each hold one generally
    // contracted centre, in opposite positions.
    q.at[k] = make_atom(rng, l[k], primitives, k == 0 || k == 3 ? shells : 1, pos);
    q.l[k] = l[k];
  }
  return q;
}

// Our value of libint2's element (f1, f2, f3, f4) of shells (s1, s2, s3, s4).
double ours_at(const quartet& q, const std::vector<double>& v, const int s[4], const int f[4]) {
  const int n[4] = {
      static_cast<int>(q.at[0].shells.size()), static_cast<int>(q.at[1].shells.size()),
      static_cast<int>(q.at[2].shells.size()), static_cast<int>(q.at[3].shells.size())};
  const int w[4] = {2 * q.l[0] + 1, 2 * q.l[1] + 1, 2 * q.l[2] + 1, 2 * q.l[3] + 1};
  const std::size_t F = std::size_t(w[0]) * w[1] * w[2] * w[3];
  // The shell of the first centre runs fastest. With n = {2, 1, 1, 2} and s = {1, 0, 0, 1} this is
  // block 3, so the offset is 3 F.
  const std::size_t sub = (((std::size_t(s[3]) * n[2] + s[2]) * n[1] + s[1]) * n[0] + s[0]) * F;
  // Within a block the bra pair runs faster than the ket pair, and the first function of each pair
  // fastest. For class (1 1 1 0), f = {2, 1, 1, 0} gives j = 5 and i = 1, hence element 1 * 9 + 5
  // = 14.
  const int j = f[1] * w[0] + f[0], i = f[3] * w[2] + f[2];
  return v[sub + std::size_t(i) * w[0] * w[1] + j];
}

TEST(EriLibint, ValuesToH) {
  libint_session session;
  std::mt19937 rng(2024);
  const int classes[][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 1, 0}, {2, 1, 1, 2},
                            {2, 2, 2, 2}, {3, 0, 2, 1}, {3, 3, 1, 1}, {4, 2, 0, 1},
                            {4, 4, 2, 0}, {5, 1, 0, 3}, {5, 5, 0, 0}, {0, 5, 2, 4}};
  for (const auto& l : classes) {
    quartet q = make_quartet(rng, l, 3, 2);
    shell_list bra(*q.at[0].basis, *q.at[1].basis, l[0], l[1], 0),
        ket(*q.at[2].basis, *q.at[3].basis, l[2], l[3], 0);
    std::size_t size = 1;
    for (int k = 0; k < 4; ++k) size *= q.at[k].shells.size() * (2 * l[k] + 1);
    std::vector<double> v(size);
    kern_eri_quartet(v.data(), bra.list, ket.list, q.at[0].basis->block(), q.at[1].basis->block(),
                     q.at[2].basis->block(), q.at[3].basis->block(), bra.count, ket.count, l[0],
                     l[1], l[2], l[3], 0.0);
    // The largest value over all shell combinations of the quartet sets the tolerance, so tiny
    // elements need only agree absolutely.
    const double big = block_max(v);
    // The limits 3 and 5 must cover the primitives per shell and the highest l in `classes`; raise
    // them together with those.
    libint2::Engine engine(libint2::Operator::coulomb, 3, 5, 0);
    // Zero precision turns off libint2's primitive screening, so the reference loses no small
    // contributions.
    engine.set_precision(0.0);
    int s[4];
    for (s[0] = 0; s[0] < int(q.at[0].shells.size()); ++s[0])
      for (s[1] = 0; s[1] < int(q.at[1].shells.size()); ++s[1])
        for (s[2] = 0; s[2] < int(q.at[2].shells.size()); ++s[2])
          for (s[3] = 0; s[3] < int(q.at[3].shells.size()); ++s[3]) {
            engine.compute(q.at[0].shells[s[0]], q.at[1].shells[s[1]], q.at[2].shells[s[2]],
                           q.at[3].shells[s[3]]);
            // The buffer belongs to the engine and is overwritten by the next compute call, so it
            // is read before the loop moves on.
            const double* r = engine.results()[0];
            ASSERT_NE(r, nullptr);
            int f[4];
            const int w[4] = {2 * l[0] + 1, 2 * l[1] + 1, 2 * l[2] + 1, 2 * l[3] + 1};
            for (f[0] = 0; f[0] < w[0]; ++f[0])
              for (f[1] = 0; f[1] < w[1]; ++f[1])
                for (f[2] = 0; f[2] < w[2]; ++f[2])
                  for (f[3] = 0; f[3] < w[3]; ++f[3]) {
                    // For l = 1 our functions 0, 1, 2 (m = 0, +1, -1) sit at libint2 positions 1,
                    // 2, 0.
                    const int g[4] = {libint_index(f[0], l[0]), libint_index(f[1], l[1]),
                                      libint_index(f[2], l[2]), libint_index(f[3], l[3])};
                    // libint2 runs the last function fastest, the reverse of the order within each
                    // pair in `ours_at`.
                    const double theirs = r[((g[0] * w[1] + g[1]) * w[2] + g[2]) * w[3] + g[3]];
                    ASSERT_NEAR(ours_at(q, v, s, f), theirs, 1e-7 * big)
                        << "class " << l[0] << l[1] << l[2] << l[3];
                  }
          }
  }
}

TEST(EriLibint, FirstDerivativesToG) {
  libint_session session;
  std::mt19937 rng(77);
  const int classes[][4] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 1, 0, 1},
                            {3, 2, 1, 0}, {4, 0, 2, 1}, {4, 4, 0, 0}};
  for (const auto& l : classes) {
    quartet q = make_quartet(rng, l, 2, 1);
    const int w[4] = {2 * l[0] + 1, 2 * l[1] + 1, 2 * l[2] + 1, 2 * l[3] + 1};
    // One shell per centre makes the whole quartet a single block, so the density has F elements
    // and needs no shell offset.
    const int F = w[0] * w[1] * w[2] * w[3];
    std::vector<double> density(F);
    std::uniform_real_distribution<double> u(-1, 1);
    for (double& d : density) d = u(rng);
    double grad[12] = {};
    {
      shell_list bra(*q.at[0].basis, *q.at[1].basis, l[0], l[1], 1),
          ket(*q.at[2].basis, *q.at[3].basis, l[2], l[3], 1);
      kern_eri_quartet_grad(density.data(), grad, bra.list, ket.list, q.at[0].basis->block(),
                            q.at[1].basis->block(), q.at[2].basis->block(), q.at[3].basis->block(),
                            bra.count, ket.count, l[0], l[1], l[2], l[3], 0.0);
    }
    libint2::Engine engine(libint2::Operator::coulomb, 2, 4, 1);
    engine.set_precision(0.0);
    engine.compute(q.at[0].shells[0], q.at[1].shells[0], q.at[2].shells[0], q.at[3].shells[0]);
    double scale = 0;
    double theirs[12] = {};
    // libint2 returns one buffer per centre and direction, x, y, z within a centre: k = 7 is y of
    // the third centre. `grad` is compared index by index, so it must follow the same order.
    for (int k = 0; k < 12; ++k) {
      const double* r = engine.results()[k];
      ASSERT_NE(r, nullptr);
      int f[4];
      for (f[0] = 0; f[0] < w[0]; ++f[0])
        for (f[1] = 0; f[1] < w[1]; ++f[1])
          for (f[2] = 0; f[2] < w[2]; ++f[2])
            for (f[3] = 0; f[3] < w[3]; ++f[3]) {
              const int g[4] = {libint_index(f[0], l[0]), libint_index(f[1], l[1]),
                                libint_index(f[2], l[2]), libint_index(f[3], l[3])};
              const double x = r[((g[0] * w[1] + g[1]) * w[2] + g[2]) * w[3] + g[3]];
              // The density is indexed as in `ours_at` with all shell numbers zero; both sides
              // must weight the same element.
              const int j = f[1] * w[0] + f[0], i = f[3] * w[2] + f[2];
              theirs[k] += x * density[i * w[0] * w[1] + j];
              scale = std::max(scale, std::fabs(x));
            }
    }
    // Each component sums F products with density factors of at most 1 in size, so the allowed
    // error grows with F: class (2 1 0 1) has F = 5 * 3 * 1 * 3 = 45 and a bound of 4.5e-6 times
    // the largest derivative integral.
    for (int k = 0; k < 12; ++k)
      EXPECT_NEAR(grad[k], theirs[k], 1e-7 * scale * F)
          << "class " << l[0] << l[1] << l[2] << l[3] << " component " << k;
  }
}

} // namespace
} // namespace molvane
