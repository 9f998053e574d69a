// The local channel of the core potentials: the matrix against a quadrature over spheres about
// every centre (radial Gauss-Legendre panels to 9 bohr times the 5810-point Lebedev sphere) and
// against the one-centre closed forms of n = 1 and n = 2; the gradient, the second derivatives
// and the range derivative matrices against central differences (h = 1e-4 bohr) with a fixed
// density, and translational invariance; the kernel's edge at mu R^2 = 40; no potential, a
// potential without local terms; the power check and the broadcast of the entries. Every
// driver runs on 1, 2 and 3 processes; results are read on node 0.
#include "dft/grid/lebedev.h"
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/sph_transform.h"
#include "integrals/one_electron/ecp_local.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/integrals/ecp_test_system.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace molvane {
namespace {

using pair_test::full_trace;
using pair_test::max_abs;
using pair_test::max_diff;

using ecp_test::ecp_basis;
using ecp_test::ecp_xyz;
using ecp_test::ecp_z;

// Potentials on atoms 0 and 1 (both powers, attractive and repulsive terms); atom 2 has none.
std::vector<ecp_entry> test_entries() {
  std::vector<ecp_entry> e(3);
  e[0].ncore = 10;
  e[0].nlocal = 3;
  const int n0[] = {2, 1, 2};
  const double c0[] = {-3.0, 2.5, 10.0}, a0[] = {1.7, 0.9, 6.0};
  for (int j = 0; j < 3; ++j) {
    e[0].local_n[j] = n0[j];
    e[0].local_c[j] = c0[j];
    e[0].local_a[j] = a0[j];
  }
  e[1].ncore = 2;
  e[1].nlocal = 1;
  e[1].local_n[0] = 1;
  e[1].local_c[0] = -1.2;
  e[1].local_a[0] = 0.6;
  return e;
}

// Gauss-Legendre nodes and weights on [0, 1].
void gauss_legendre(int n, std::vector<double>& x, std::vector<double>& w) {
  x.assign(n, 0);
  w.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    double z = std::cos(M_PI * (i + 0.75) / (n + 0.5)), dp = 0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1, p1 = z;
      for (int k = 2; k <= n; ++k) {
        const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      if (n == 1) p0 = 1;
      dp = n * (z * p1 - p0) / (z * z - 1);
      const double dz = p1 / dp;
      z -= dz;
      if (std::abs(dz) < 1e-16) break;
    }
    x[i] = 0.5 * (1 - z);
    w[i] = 1.0 / ((1 - z * z) * dp * dp);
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

// The local-channel matrix by quadrature over spheres about each centre (dense, N x N).
std::vector<double> quadrature_matrix(const basis_record& basis,
                                      const std::vector<ecp_entry>& entries) {
  const int n = basis.nbasis;
  std::vector<double> out(static_cast<std::size_t>(n) * n, 0.0);
  std::vector<double> dirs(3 * lebedev_max_size), dw(lebedev_max_size);
  const int nd = lebedev_sphere(lebedev_max_size, dirs, dw);
  std::vector<double> gx, gw;
  gauss_legendre(10, gx, gw);
  const int panels = 45;
  const double width = 0.2; // to 9 bohr: the smallest exponent 0.6 leaves exp(-48)
  std::vector<double> f(n);
  for (int q = 0; q < basis.atoms; ++q) {
    const ecp_entry& e = entries[q];
    if (e.ncore == 0) continue;
    const double* Q = basis.positions + 3 * q;
    for (int pnl = 0; pnl < panels; ++pnl)
      for (int g = 0; g < static_cast<int>(gx.size()); ++g) {
        const double r = width * (pnl + gx[g]);
        double u = 0;
        for (int j = 0; j < e.nlocal; ++j)
          u += e.local_c[j] * std::pow(r, e.local_n[j] - 2) * std::exp(-e.local_a[j] * r * r);
        const double wr = width * gw[g] * r * r * 4 * M_PI * u;
        for (int k = 0; k < nd; ++k) {
          const double p[3] = {Q[0] + r * dirs[3 * k], Q[1] + r * dirs[3 * k + 1],
                               Q[2] + r * dirs[3 * k + 2]};
          function_values(basis, p, f.data());
          const double w = wr * dw[k];
          for (int b = 0; b < n; ++b) {
            const double wb = w * f[b];
            for (int a = 0; a <= b; ++a) out[static_cast<std::size_t>(b) * n + a] += wb * f[a];
          }
        }
      }
  }
  return out;
}

// Central difference (h = 1e-4) of f() in one double (restored afterwards).
std::vector<double> difference(double& x, const std::function<std::vector<double>()>& f) {
  const double h = 1e-4, x0 = x;
  x = x0 + h;
  std::vector<double> plus = f();
  x = x0 - h;
  const std::vector<double> minus = f();
  x = x0;
  for (std::size_t i = 0; i < plus.size(); ++i) plus[i] = (plus[i] - minus[i]) / (2 * h);
  return plus;
}

double tolerance(double fd) {
  return 1e-7 * (1 + std::abs(fd));
}

class ecp_local : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    s_ = pair_test::make_system(ecp_z, ecp_xyz, ecp_basis, 0, false);
    n_ = s_.n();
    p_ = packed_size(n_);
    entries_ = test_entries();
    D_ = int1e_test::random_packed(n_, 7);
  }
  void TearDown() override {
    s_.basis.reset();
    s_.mol.reset();
    testing::store_test::TearDown();
  }
  int coords() const { return 3 * s_.atoms(); }
  std::vector<double> matrix() {
    std::vector<double> U(p_, 0.0);
    ecp_local_integrals(entries_, *s_.basis, U.data());
    return U;
  }
  double energy() {
    const std::vector<double> U = matrix();
    return full_trace(D_.data(), U.data(), n_);
  }
  std::vector<double> gradient() {
    std::vector<double> g(coords(), 0.0);
    ecp_local_gradient(entries_, *s_.basis, D_.data(), g.data());
    return g;
  }
  pair_test::system s_;
  int n_ = 0;
  std::int64_t p_ = 0;
  std::vector<ecp_entry> entries_;
  std::vector<double> D_;
};

TEST_F(ecp_local, MatrixMatchesQuadratureOverSpheres) {
  std::vector<double> U(p_, 0.25);
  ecp_local_integrals(entries_, *s_.basis, U.data());
  if (!mp_master()) {
    for (double v : U) ASSERT_EQ(v, 0.25);
    return;
  }
  const std::vector<double> ref = quadrature_matrix(*s_.basis, entries_);
  double worst = 0, largest = 0;
  for (int b = 0; b < n_; ++b)
    for (int a = 0; a <= b; ++a) {
      const double got = U[packed_slot(b, a)] - 0.25, want = ref[std::size_t(b) * n_ + a];
      worst = std::max(worst, std::abs(got - want));
      largest = std::max(largest, std::abs(want));
    }
  EXPECT_LT(worst, 1e-10) << "largest element " << largest;
  EXPECT_GT(largest, 0.1);
}

class ecp_local_one_atom : public testing::store_test {};

// One s primitive of exponent alpha on the centre, normalised: n = 2 gives
// c (2 alpha / (2 alpha + a))^(3/2), n = 1 gives c 2 pi / (2 alpha + a) (2 alpha / pi)^(3/2).
TEST_F(ecp_local_one_atom, OneCentreSFunctionClosedForms) {
  const double alpha = 0.8, a = 1.3, c = -2.0;
  pair_test::system s = pair_test::make_system({8}, {0.2, -0.1, 0.3}, R"($basis
 8 1
  0 1
   0.8 1.0
$end
)",
                                               0, false);
  for (int power : {1, 2}) {
    std::vector<ecp_entry> e(1);
    e[0].ncore = 2;
    e[0].nlocal = 1;
    e[0].local_n[0] = power;
    e[0].local_c[0] = c;
    e[0].local_a[0] = a;
    double U = 0;
    ecp_local_integrals(e, *s.basis, &U);
    const double want = power == 2
                            ? c * std::pow(2 * alpha / (2 * alpha + a), 1.5)
                            : c * 2 * M_PI / (2 * alpha + a) * std::pow(2 * alpha / M_PI, 1.5);
    if (mp_master()) {
      EXPECT_NEAR(U, want, 1e-14 * std::abs(want)) << power;
    }
  }
  s.basis.reset();
  s.mol.reset();
}

// The kernel at mu R^2 = 40 exactly (p = 2, a = 2, R = (6, 2, 0)) gives zero, just below it
// does not; an entry without core electrons clears and returns.
TEST_F(ecp_local_one_atom, KernelCutoffAtForty) {
  pair_test::system s = pair_test::make_system({8}, {0.0, 0.0, 0.0}, R"($basis
 8 1
  0 1
   1.0 1.0
$end
)",
                                               0, false);
  const frame_atom A = frame_atom_of(*s.basis, 0);
  for (double a : {2.0, 1.999999}) {
    for (int power : {1, 2}) {
      ecp_entry e{};
      e.ncore = 2;
      e.nlocal = 1;
      e.local_n[0] = power;
      e.local_c[0] = 1.0;
      e.local_a[0] = a;
      const double Q[3] = {6.0, 2.0, 0.0};
      frame_pair_list pl(A, A, 0, 1, 0.0);
      ASSERT_EQ(pl.count, 1);
      ecp_local_kernel(pl.list, pl.count, Q, e, 0, nullptr, true);
      const double v = pl.list[0].herm2[0];
      if (a == 2.0)
        EXPECT_EQ(v, 0.0) << power;
      else
        EXPECT_GT(v, 0.0) << power;
      double values[1] = {5.0};
      e.ncore = 0;
      ecp_local_kernel(pl.list, pl.count, Q, e, 1, values, false);
      EXPECT_EQ(values[0], 0.0);
    }
  }
  s.basis.reset();
  s.mol.reset();
}

TEST_F(ecp_local, NoPotentialLeavesTheMatrixUnchanged) {
  std::vector<double> U = int1e_test::random_packed(n_, 11), U0 = U;
  std::vector<ecp_entry> none(3);
  ecp_local_integrals(none, *s_.basis, U.data());
  ecp_local_integrals({}, *s_.basis, U.data());
  // Core electrons but no local term: the local channel is zero.
  std::vector<ecp_entry> semi_local_only(3);
  semi_local_only[0].ncore = 10;
  semi_local_only[0].lmax = 2;
  ecp_local_integrals(semi_local_only, *s_.basis, U.data());
  std::vector<double> g(coords(), 0.5);
  ecp_local_gradient(semi_local_only, *s_.basis, D_.data(), g.data());
  if (!mp_master()) return;
  for (std::int64_t i = 0; i < p_; ++i) ASSERT_EQ(U[i], U0[i]) << i;
  for (double v : g) EXPECT_EQ(v, 0.5);
}

TEST_F(ecp_local, GradientMatchesFiniteDifferences) {
  std::vector<double> g(coords(), 0.5);
  ecp_local_gradient(entries_, *s_.basis, D_.data(), g.data());
  std::vector<double> fd(coords());
  for (int k = 0; k < coords(); ++k)
    fd[k] = difference(s_.mol->xyz[k], [&] { return std::vector<double>{energy()}; })[0];
  if (!mp_master()) {
    for (double v : g) ASSERT_EQ(v, 0.5);
    return;
  }
  double sum[3] = {};
  for (int k = 0; k < coords(); ++k) {
    EXPECT_NEAR(g[k] - 0.5, fd[k], tolerance(fd[k])) << k;
    sum[k % 3] += g[k] - 0.5;
  }
  for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-11);
  EXPECT_GT(max_abs(fd.data(), fd.size()), 1e-2);
}

TEST_F(ecp_local, SecondDerivativesMatchFiniteDifferencesOfTheGradient) {
  const int nc = coords();
  std::vector<double> H(packed_size(nc), 0.125);
  ecp_local_2nd_derivatives(entries_, *s_.basis, D_.data(), H.data());
  std::vector<std::vector<double>> fd(nc);
  for (int k = 0; k < nc; ++k) fd[k] = difference(s_.mol->xyz[k], [&] { return gradient(); });
  if (!mp_master()) return;
  for (int r = 0; r < nc; ++r)
    for (int c = 0; c <= r; ++c) {
      const double want = fd[c][r];
      EXPECT_NEAR(H[packed_slot(r, c)] - 0.125, want, tolerance(want)) << r << " " << c;
    }
  // Translational invariance: every row sums to zero over the atoms, per axis.
  for (int r = 0; r < nc; ++r)
    for (int axis = 0; axis < 3; ++axis) {
      double sum = 0;
      for (int a = 0; a < s_.atoms(); ++a) {
        const int c = 3 * a + axis;
        sum += H[r >= c ? packed_slot(r, c) : packed_slot(c, r)] - 0.125;
      }
      EXPECT_NEAR(sum, 0.0, 1e-10) << r << " " << axis;
    }
}

TEST_F(ecp_local, RangeDerivativeMatricesMatchFiniteDifferences) {
  struct range {
    int first, count;
  };
  for (range rg : {range{0, 3}, range{1, 1}, range{2, 1}, range{0, 2}}) {
    SCOPED_TRACE(rg.first);
    SCOPED_TRACE(rg.count);
    std::vector<double> out(3 * rg.count * p_, -0.5);
    ecp_local_1st_derivatives(entries_, *s_.basis, rg.first, rg.count, out.data());
    for (int k = 3 * rg.first; k < 3 * (rg.first + rg.count); ++k) {
      const std::vector<double> fd = difference(s_.mol->xyz[k], [&] { return matrix(); });
      if (!mp_master()) continue;
      const double* got = out.data() + (k - 3 * rg.first) * p_;
      for (std::int64_t i = 0; i < p_; ++i)
        ASSERT_NEAR(got[i] + 0.5, fd[i], tolerance(fd[i])) << k << " " << i;
    }
  }
  std::vector<double> out(3 * p_);
  EXPECT_FATAL(ecp_local_1st_derivatives(entries_, *s_.basis, 2, 2, out.data()),
               "ecp_local_1st_derivatives: atoms 3 to 4");
}

// Powers other than 1 and 2 stop every node with the atom and the power, before any integral
// work; so does a set of entries of the wrong length.
TEST_F(ecp_local, RefusesOtherPowersNamingTheAtom) {
  std::vector<double> U(p_, 0.0);
  for (int power : {0, 3}) {
    std::vector<ecp_entry> e = entries_;
    e[1].local_n[0] = power;
    EXPECT_FATAL(ecp_local_integrals(e, *s_.basis, U.data()),
                 "ECP of atom 2: a local term with power " + std::to_string(power));
    EXPECT_FATAL(ecp_local_gradient(e, *s_.basis, D_.data(), U.data()),
                 "ECP of atom 2: a local term with power");
    EXPECT_FATAL(ecp_broadcast_entries(e), "ECP of atom 2");
  }
  // Atoms without core electrons are not looked at.
  std::vector<ecp_entry> e = entries_;
  e[2].nlocal = 1;
  e[2].local_n[0] = 7;
  ecp_check_local_powers(e);
  std::vector<ecp_entry> two(entries_.begin(), entries_.begin() + 2);
  EXPECT_FATAL(ecp_local_integrals(two, *s_.basis, U.data()), "2 potential entries for 3 atoms");
}

TEST_F(ecp_local, BroadcastGivesEveryNodeTheEntriesOfNodeZero) {
  std::vector<ecp_entry> e;
  if (mp_master()) e = entries_;
  ecp_broadcast_entries(e);
  ASSERT_EQ(e.size(), entries_.size());
  for (std::size_t i = 0; i < e.size(); ++i)
    EXPECT_EQ(std::memcmp(&e[i], &entries_[i], sizeof(ecp_entry)), 0) << i;
}

} // namespace
} // namespace molvane
