// The semi-local channels of the core potentials: the sphere averages against a direct
// quadrature of their defining integral on both sides of the small-sphere switch, the
// projections against Lebedev averages (5810 points) of the functions times the harmonics, the
// matrix against a quadrature reference on the same radial grid (and the fixed grid against a
// dense one, printed by the one-process run), the pair screen, no potential and no channel; on
// 1, 2 and 3 processes.
#include "dft/grid/lebedev.h"
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/sph_transform.h"
#include "integrals/one_electron/ecp_semilocal.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/integrals/ecp_test_system.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using ecp_test::ecp_basis;
using ecp_test::ecp_xyz;
using ecp_test::ecp_z;

void add_term(ecp_entry& e, int l, int n, double c, double a) {
  const int j = e.nterms[l]++;
  e.n[l][j] = n;
  e.c[l][j] = c;
  e.a[l][j] = a;
}

// Channels s, p, d on atom 0 (powers 2 and 1), an s channel with power 0 on atom 1, none on 2.
std::vector<ecp_entry> test_entries() {
  std::vector<ecp_entry> e(3);
  e[0].ncore = 10;
  e[0].lmax = 3;
  add_term(e[0], 0, 2, 20.0, 3.0);
  add_term(e[0], 0, 2, -5.0, 1.0);
  add_term(e[0], 1, 2, 8.0, 2.0);
  add_term(e[0], 2, 2, -3.0, 1.5);
  add_term(e[0], 2, 1, 1.0, 2.2);
  e[1].ncore = 2;
  e[1].lmax = 1;
  add_term(e[1], 0, 0, 0.5, 2.5);
  return e;
}

// (-(1/d) d/dd)^m of g(d) = 1/2 int_-1^1 exp(-e^2 - d^2 + 2 e d c) dc, m = 0..n, by
// Gauss-Legendre in c in extended precision on the terms c^a d^-b.
std::vector<double> direct_sphere_average(double s, double e, int n) {
  const long double d = std::sqrt(static_cast<long double>(s));
  const int np = 200;
  std::vector<long double> x(np), w(np);
  for (int i = 0; i < np; ++i) {
    long double z = std::cos(M_PI * (i + 0.75) / (np + 0.5)), dp = 0;
    for (int it = 0; it < 100; ++it) {
      long double p0 = 1, p1 = z;
      for (int k = 2; k <= np; ++k) {
        const long double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = np * (z * p1 - p0) / (z * z - 1);
      const long double dz = p1 / dp;
      z -= dz;
      if (std::fabs(static_cast<double>(dz)) < 1e-19) break;
    }
    x[i] = z;
    w[i] = 2 / ((1 - z * z) * dp * dp);
  }
  std::map<std::pair<int, int>, long double> terms = {{{0, 0}, 1.0L}};
  std::vector<double> G(n + 1);
  for (int m = 0; m <= n; ++m) {
    long double sum = 0;
    for (int i = 0; i < np; ++i) {
      const long double h = std::exp(-e * e - d * d + 2 * e * d * x[i]);
      for (const auto& [ab, c] : terms)
        sum += w[i] * c * std::pow(x[i], ab.first) * std::pow(d, -ab.second) * h;
    }
    G[m] = static_cast<double>(sum / 2);
    std::map<std::pair<int, int>, long double> next;
    for (const auto& [ab, c] : terms) {
      const auto [a, b] = ab;
      if (b) next[{a, b + 2}] += b * c;
      next[{a, b}] += 2 * c;
      next[{a + 1, b + 1}] -= 2 * e * c;
    }
    terms = std::move(next);
  }
  return G;
}

TEST(ecp_sphere_average, MatchesDirectQuadratureOnBothSidesOfTheSwitch) {
  struct sample {
    double s, e, tol;
  };
  // e/d: 0.5, 1, 5, 0.146 and 2e-4 (general form; the sums lose digits in the highest
  // orders when d is small against e or e d is small), 5e-5 and 1e-6 (a point: relative error
  // about (2 e d)^2 + e^2 from the neglected sphere size). Orders to 6: lmax + L of the def2
  // potentials with up to f functions.
  for (sample c : {sample{1.0, 0.5, 1e-11}, sample{4.0, 2.0, 1e-11}, sample{0.3, 2.7386, 1e-9},
                   sample{30.0, 0.8, 1e-11}, sample{0.7, 1.6733e-4, 1e-7}, sample{1.0, 5e-5, 2e-8},
                   sample{2.0, 1.4142e-6, 1e-11}}) {
    SCOPED_TRACE(c.s);
    SCOPED_TRACE(c.e);
    const int n = 6;
    double G[41];
    ecp_sphere_average(G, c.s, c.e, n);
    const std::vector<double> want = direct_sphere_average(c.s, c.e, n);
    for (int m = 0; m <= n; ++m)
      EXPECT_NEAR(G[m], want[m], c.tol * std::abs(want[m]) + 1e-300) << m;
  }
}

// Values of all contracted spherical functions of the basis at r.
void function_values(const basis_record& basis, const double* r, double* out) {
  const cart_component_tables& ct = cart_tables();
  for (int s = 0; s < basis.shells; ++s) {
    const shell_record& sh = basis.shell[s];
    const double d[3] = {r[0] - sh.position[0], r[1] - sh.position[1], r[2] - sh.position[2]};
    const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    double radial = 0;
    for (int i = 0; i < sh.n; ++i) radial += sh.coef[0][i] * std::exp(-sh.exponent[i] * d2);
    double cart[28];
    const int nc = (sh.l + 1) * (sh.l + 2) / 2;
    for (int k = 0; k < nc; ++k) {
      double m = radial;
      const int e[3] = {ct.x_of_order[sh.l][k], ct.y_of_order[sh.l][k], ct.z_of_order[sh.l][k]};
      for (int c = 0; c < 3; ++c)
        for (int p = 0; p < e[c]; ++p) m *= d[c];
      cart[k] = m;
    }
    sph_transform(cart, out + sh.first, sh.l, 0);
  }
}

// Projections of every function about Q on the radii, by the Lebedev sphere:
// out[f][i][l^2 + m] for l <= top.
std::vector<double> lebedev_projections(const basis_record& basis, const double* Q, int top,
                                        const std::vector<double>& radii) {
  static std::vector<double> dirs(3 * lebedev_max_size), dw(lebedev_max_size);
  static const int nd = lebedev_sphere(lebedev_max_size, dirs, dw);
  const cart_component_tables& ct = cart_tables();
  const int n = basis.nbasis, cpp = (top + 1) * (top + 1), np = static_cast<int>(radii.size());
  std::vector<double> out(static_cast<std::size_t>(n) * np * cpp, 0.0), f(n);
  // The harmonics at every direction.
  std::vector<double> S(static_cast<std::size_t>(nd) * cpp);
  for (int k = 0; k < nd; ++k)
    for (int l = 0; l <= top; ++l) {
      double cart[28];
      for (int c = 0; c < (l + 1) * (l + 2) / 2; ++c)
        cart[c] = std::pow(dirs[3 * k], ct.x_of_order[l][c]) *
                  std::pow(dirs[3 * k + 1], ct.y_of_order[l][c]) *
                  std::pow(dirs[3 * k + 2], ct.z_of_order[l][c]);
      sph_transform(cart, S.data() + static_cast<std::size_t>(k) * cpp + l * l, l, 0);
    }
  for (int i = 0; i < np; ++i)
    for (int k = 0; k < nd; ++k) {
      const double p[3] = {Q[0] + radii[i] * dirs[3 * k], Q[1] + radii[i] * dirs[3 * k + 1],
                           Q[2] + radii[i] * dirs[3 * k + 2]};
      function_values(basis, p, f.data());
      for (int mu = 0; mu < n; ++mu)
        for (int c = 0; c < cpp; ++c)
          out[(static_cast<std::size_t>(mu) * np + i) * cpp + c] +=
              dw[k] * f[mu] * S[static_cast<std::size_t>(k) * cpp + c];
    }
  return out;
}

// The Lebedev projections about every atom that has semi-local channels in `entries`, on the
// given radial points (empty for the others). Potentials that differ only in their terms share
// them.
std::vector<std::vector<double>> channel_projections(const basis_record& basis,
                                                     const std::vector<ecp_entry>& entries,
                                                     const std::vector<double>& radii) {
  std::vector<std::vector<double>> out(basis.atoms);
  for (int q = 0; q < basis.atoms; ++q) {
    const ecp_entry& e = entries[q];
    if (e.ncore == 0 || e.lmax == 0) continue;
    out[q] = lebedev_projections(basis, basis.positions + 3 * q, e.lmax - 1, radii);
  }
  return out;
}

// The semi-local matrix (dense) from the projections of channel_projections on the same radial
// points.
std::vector<double> reference_matrix(const basis_record& basis,
                                     const std::vector<ecp_entry>& entries,
                                     const std::vector<double>& radii,
                                     const std::vector<double>& weights,
                                     const std::vector<std::vector<double>>& projections) {
  const int n = basis.nbasis, np = static_cast<int>(radii.size());
  std::vector<double> out(static_cast<std::size_t>(n) * n, 0.0);
  for (int q = 0; q < basis.atoms; ++q) {
    const ecp_entry& e = entries[q];
    if (e.ncore == 0 || e.lmax == 0) continue;
    const int top = e.lmax - 1, cpp = e.lmax * e.lmax;
    const std::vector<double>& P = projections[q];
    for (int i = 0; i < np; ++i)
      for (int l = 0; l <= top; ++l) {
        double u = 0;
        for (int j = 0; j < e.nterms[l]; ++j)
          u += e.c[l][j] * std::pow(radii[i], e.n[l][j]) *
               std::exp(-e.a[l][j] * radii[i] * radii[i]);
        const double w = 4 * M_PI * weights[i] * u;
        for (int m = 0; m < 2 * l + 1; ++m)
          for (int b = 0; b < n; ++b)
            for (int a = 0; a < n; ++a)
              out[static_cast<std::size_t>(b) * n + a] +=
                  w * P[(static_cast<std::size_t>(a) * np + i) * cpp + l * l + m] *
                  P[(static_cast<std::size_t>(b) * np + i) * cpp + l * l + m];
      }
  }
  return out;
}

class ecp_semilocal : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    s_ = pair_test::make_system(ecp_z, ecp_xyz, ecp_basis, 0, false);
    n_ = s_.n();
    p_ = packed_size(n_);
    entries_ = test_entries();
  }
  void TearDown() override {
    s_.basis.reset();
    s_.mol.reset();
    testing::store_test::TearDown();
  }
  pair_test::system s_;
  int n_ = 0;
  std::int64_t p_ = 0;
  std::vector<ecp_entry> entries_;
};

TEST_F(ecp_semilocal, ProjectionsMatchLebedevAverages) {
  if (!mp_master()) return;
  const std::vector<double> radii = {0.2, 0.6, 1.1, 2.3};
  const int top = 3, cpp = 16, np = 4;
  // Centres: atom 0 (its own functions take the closed form), atom 1, and a point off all atoms.
  const double off[3] = {0.4, 0.3, -0.5};
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    const double* Q = which < 2 ? s_.basis->positions + 3 * which : off;
    const std::vector<double> ref = lebedev_projections(*s_.basis, Q, top, radii);
    for (int a = 0; a < s_.atoms(); ++a) {
      const int first = s_.basis->atom_first[a], na = s_.basis->atom_first[a + 1] - first;
      std::vector<double> got(static_cast<std::size_t>(na) * np * cpp);
      ecp_projections(*s_.basis, a, Q, top, np, radii.data(), 0, got.data());
      for (int f = 0; f < na; ++f)
        for (int c = 0; c < np * cpp; ++c)
          ASSERT_NEAR(got[static_cast<std::size_t>(f) * np * cpp + c],
                      ref[static_cast<std::size_t>(first + f) * np * cpp + c], 1e-11)
              << a << " " << f << " " << c;
    }
  }
}

TEST_F(ecp_semilocal, MatrixMatchesTheReferenceOnTheSameRadialGrid) {
  std::vector<double> U(p_, 0.25);
  ecp_integrals(entries_, *s_.basis, U.data());
  if (!mp_master()) {
    for (double v : U) ASSERT_EQ(v, 0.25);
    return;
  }
  std::vector<double> radii(ecp_radial_points), weights(ecp_radial_points);
  ecp_radial_grid(0, 1, radii.data(), weights.data());
  const std::vector<std::vector<double>> projections =
      channel_projections(*s_.basis, entries_, radii);
  const std::vector<double> ref =
      reference_matrix(*s_.basis, entries_, radii, weights, projections);
  double worst = 0, largest = 0;
  for (int b = 0; b < n_; ++b)
    for (int a = 0; a <= b; ++a) {
      const double want = ref[static_cast<std::size_t>(b) * n_ + a];
      worst = std::max(worst, std::abs(U[packed_slot(b, a)] - 0.25 - want));
      largest = std::max(largest, std::abs(want));
    }
  EXPECT_LT(worst, 1e-10) << "largest " << largest;
  EXPECT_GT(largest, 0.1);
  // The fixed grid against a dense one (Gauss-Legendre panels to 9 bohr): reported by the
  // one-process run (the dense projections take most of this test's time; the runs on more
  // processes check the same matrix against the same reference above).
  if (mp_nodes() > 1) return;
  std::vector<double> dr, dw;
  const double gx[4] = {0.06943184420297371, 0.33000947820757187, 0.6699905217924281,
                        0.9305681557970262};
  const double gw[4] = {0.17392742256872692, 0.3260725774312731, 0.3260725774312731,
                        0.17392742256872692};
  for (int p = 0; p < 90; ++p)
    for (int g = 0; g < 4; ++g) {
      dr.push_back(0.1 * (p + gx[g]));
      dw.push_back(0.1 * gw[g]);
    }
  const std::vector<std::vector<double>> dense_projections =
      channel_projections(*s_.basis, entries_, dr);
  const std::vector<double> dense =
      reference_matrix(*s_.basis, entries_, dr, dw, dense_projections);
  double grid_error = 0;
  for (int b = 0; b < n_; ++b)
    for (int a = 0; a <= b; ++a)
      grid_error = std::max(grid_error, std::abs(U[packed_slot(b, a)] - 0.25 -
                                                 dense[static_cast<std::size_t>(b) * n_ + a]));
  std::printf(" semi-local matrix: fixed 64-point grid against a dense one: %.3e (largest "
              "element %.3e)\n",
              grid_error, largest);
  // Diffuse projector terms (exponents 0.4 and 0.6): the fixed grid ends at 3.09 bohr. The
  // channels are those of entries_, so the projections are the same.
  std::vector<ecp_entry> diffuse = entries_;
  for (ecp_entry& e : diffuse)
    for (int l = 0; l < e.lmax; ++l)
      for (int j = 0; j < e.nterms[l]; ++j) e.a[l][j] = j == 0 ? 0.4 : 0.6;
  std::vector<double> fixed = reference_matrix(*s_.basis, diffuse, radii, weights, projections);
  const std::vector<double> exact = reference_matrix(*s_.basis, diffuse, dr, dw, dense_projections);
  double diffuse_error = 0, diffuse_largest = 0;
  for (std::size_t k = 0; k < fixed.size(); ++k) {
    diffuse_error = std::max(diffuse_error, std::abs(fixed[k] - exact[k]));
    diffuse_largest = std::max(diffuse_largest, std::abs(exact[k]));
  }
  std::printf(" diffuse projectors: fixed grid against a dense one: %.3e (largest element %.3e)\n",
              diffuse_error, diffuse_largest);
}

TEST_F(ecp_semilocal, NoPotentialOrNoChannelLeavesTheMatrixUnchanged) {
  std::vector<double> U = int1e_test::random_packed(n_, 5), U0 = U;
  ecp_integrals({}, *s_.basis, U.data());
  std::vector<ecp_entry> none(3);
  ecp_integrals(none, *s_.basis, U.data());
  std::vector<ecp_entry> local_only(3);
  local_only[0].ncore = 10;
  local_only[0].nlocal = 1;
  local_only[0].local_n[0] = 2;
  local_only[0].local_c[0] = 1.0;
  local_only[0].local_a[0] = 1.0;
  ecp_integrals(local_only, *s_.basis, U.data());
  if (!mp_master()) return;
  for (std::int64_t i = 0; i < p_; ++i) ASSERT_EQ(U[i], U0[i]) << i;
  std::vector<int> table(9);
  ecp_pair_screen(none, *s_.basis, 1e-15, table.data());
  for (int v : table) EXPECT_EQ(v, 1);
}

// A pair far from the centre (h > 40) is skipped; near ones are kept.
TEST_F(ecp_semilocal, PairScreenSkipsDistantAtoms) {
  if (!mp_master()) return;
  std::vector<int> table(9);
  ecp_pair_screen(entries_, *s_.basis, 1e-15, table.data());
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(table[a], 0) << a;
    EXPECT_EQ(table[6 + a], 1) << a;
  }
  // Atom 2 moved 40 bohr away: smallest exponents 0.3 (atom 0's) and 0.5 against b = 1.0.
  s_.mol->xyz[6] += 40;
  ecp_pair_screen(entries_, *s_.basis, 1e-15, table.data());
  EXPECT_EQ(table[2], 1);
  EXPECT_EQ(table[0], 0);
}

// The derivative slabs against central differences of slab 0 in the atom's position (the centre
// fixed at a point off the atoms), and zero slabs for the centre's own atom.
TEST_F(ecp_semilocal, ProjectionDerivativesMatchFiniteDifferences) {
  if (!mp_master()) return;
  // The points from 0.11 bohr on: below, the components l > 0 are differences of terms of order
  // 1 divided by r^l and keep only about 1e-16 / r^l absolutely.
  double all[ecp_radial_points], weights[ecp_radial_points];
  const int np = ecp_radial_grid(0, 1, all, weights) - 30;
  const double* radii = all + 30;
  const int top = 2, cols = np * 9;
  const double Q[3] = {0.4, 0.3, -0.5};
  for (int a = 0; a < s_.atoms(); ++a) {
    const int na = s_.basis->atom_first[a + 1] - s_.basis->atom_first[a];
    const std::size_t size = static_cast<std::size_t>(na) * cols;
    std::vector<double> got(4 * size);
    ecp_projections(*s_.basis, a, Q, top, np, radii, 1, got.data());
    for (int x = 0; x < 3; ++x) {
      double& coord = s_.mol->xyz[3 * a + x];
      const double c0 = coord, h = 1e-4;
      std::vector<double> plus(size), minus(size);
      coord = c0 + h;
      ecp_projections(*s_.basis, a, Q, top, np, radii, 0, plus.data());
      coord = c0 - h;
      ecp_projections(*s_.basis, a, Q, top, np, radii, 0, minus.data());
      coord = c0;
      for (std::size_t k = 0; k < size; ++k) {
        const double fd = (plus[k] - minus[k]) / (2 * h);
        ASSERT_NEAR(got[(1 + x) * size + k], fd, 1e-7 * (1 + std::abs(fd)))
            << a << " " << x << " " << k;
      }
    }
  }
  const int na = s_.basis->atom_first[1];
  std::vector<double> own(4 * static_cast<std::size_t>(na) * cols);
  ecp_projections(*s_.basis, 0, s_.basis->positions, top, np, radii, 1, own.data());
  for (std::size_t k = na * cols; k < own.size(); ++k) ASSERT_EQ(own[k], 0.0);
}

TEST_F(ecp_semilocal, GradientMatchesFiniteDifferences) {
  const std::vector<double> D = int1e_test::random_packed(n_, 9);
  const int nc = 3 * s_.atoms();
  std::vector<double> g(nc, 0.5);
  ecp_gradient(entries_, *s_.basis, D.data(), g.data());
  const auto energy = [&] {
    std::vector<double> U(p_, 0.0);
    ecp_integrals(entries_, *s_.basis, U.data());
    return pair_test::full_trace(D.data(), U.data(), n_);
  };
  std::vector<double> fd(nc);
  for (int k = 0; k < nc; ++k) {
    double& x = s_.mol->xyz[k];
    const double x0 = x, h = 1e-4;
    x = x0 + h;
    const double ep = energy();
    x = x0 - h;
    const double em = energy();
    x = x0;
    fd[k] = (ep - em) / (2 * h);
  }
  if (!mp_master()) {
    for (double v : g) ASSERT_EQ(v, 0.5);
    return;
  }
  double sum[3] = {}, largest = 0;
  for (int k = 0; k < nc; ++k) {
    EXPECT_NEAR(g[k] - 0.5, fd[k], 1e-7 * (1 + std::abs(fd[k]))) << k;
    sum[k % 3] += g[k] - 0.5;
    largest = std::max(largest, std::abs(fd[k]));
  }
  for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-11);
  EXPECT_GT(largest, 1e-2);
}

TEST_F(ecp_semilocal, RangeDerivativeMatricesMatchFiniteDifferences) {
  const auto matrix = [&] {
    std::vector<double> U(p_, 0.0);
    ecp_integrals(entries_, *s_.basis, U.data());
    return U;
  };
  struct range {
    int first, count;
  };
  for (range rg : {range{0, 3}, range{1, 1}, range{2, 1}}) {
    SCOPED_TRACE(rg.first);
    SCOPED_TRACE(rg.count);
    std::vector<double> out(3 * rg.count * p_, -0.5);
    ecp_1st_derivatives(entries_, *s_.basis, rg.first, rg.count, out.data());
    for (int k = 3 * rg.first; k < 3 * (rg.first + rg.count); ++k) {
      double& x = s_.mol->xyz[k];
      const double x0 = x, h = 1e-4;
      x = x0 + h;
      const std::vector<double> plus = matrix();
      x = x0 - h;
      const std::vector<double> minus = matrix();
      x = x0;
      if (!mp_master()) continue;
      const double* got = out.data() + (k - 3 * rg.first) * p_;
      for (std::int64_t i = 0; i < p_; ++i) {
        const double fd = (plus[i] - minus[i]) / (2 * h);
        ASSERT_NEAR(got[i] + 0.5, fd, 1e-7 * (1 + std::abs(fd))) << k << " " << i;
      }
    }
  }
  std::vector<double> out(3 * p_);
  EXPECT_FATAL(ecp_1st_derivatives(entries_, *s_.basis, 3, 1, out.data()),
               "ecp_1st_derivatives: atoms 4 to 4");
}

TEST_F(ecp_semilocal, SecondDerivativesMatchFiniteDifferencesOfTheGradient) {
  const std::vector<double> D = int1e_test::random_packed(n_, 13);
  const int nc = 3 * s_.atoms();
  std::vector<double> H(packed_size(nc), 0.125);
  ecp_2nd_derivatives(entries_, *s_.basis, D.data(), H.data());
  std::vector<std::vector<double>> fd(nc);
  for (int k = 0; k < nc; ++k) {
    double& x = s_.mol->xyz[k];
    const double x0 = x, h = 1e-4;
    std::vector<double> gp(nc, 0.0), gm(nc, 0.0);
    x = x0 + h;
    ecp_gradient(entries_, *s_.basis, D.data(), gp.data());
    x = x0 - h;
    ecp_gradient(entries_, *s_.basis, D.data(), gm.data());
    x = x0;
    fd[k].resize(nc);
    for (int r = 0; r < nc; ++r) fd[k][r] = (gp[r] - gm[r]) / (2 * h);
  }
  if (!mp_master()) {
    for (double v : H) ASSERT_EQ(v, 0.125);
    return;
  }
  for (int r = 0; r < nc; ++r)
    for (int c = 0; c <= r; ++c) {
      const double want = fd[c][r];
      EXPECT_NEAR(H[packed_slot(r, c)] - 0.125, want, 1e-7 * (1 + std::abs(want))) << r << " " << c;
    }
}

} // namespace
} // namespace molvane
