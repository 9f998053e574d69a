// Derivatives of the fitted Coulomb term against central differences (h = 1e-4 bohr, densities
// and coefficients held fixed) of the fit vectors and Coulomb matrices: the plain, component and
// four-component gradients against d/dX sum c . b(D); the second derivatives against differences
// of the gradients; the derivative fit vectors against d/dX b; the derivative matrices against
// d/dX J for batches of atoms; translational invariance of every increment; the one- and
// two-component forms against each other; refused counts and batches; results added to (or
// written) on node 0 only. On 1, 2 and 3 processes, so every member's sums agree on any number.
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using pair_test::dot;
using pair_test::max_abs;
using pair_test::max_diff;
using pair_test::random_hermitian;
using testing::random_values;

using pair_test::mixed_basis_with_fit;

// Central difference of f() in one coordinate, extrapolated from the steps h and h/2 (error of
// order h^4), h = 1e-4; the coordinate is restored.
std::vector<double> difference(double& x, const std::function<std::vector<double>()>& f) {
  const auto central = [&](double h) {
    const double x0 = x;
    x = x0 + h;
    std::vector<double> plus = f();
    x = x0 - h;
    const std::vector<double> minus = f();
    x = x0;
    for (std::size_t i = 0; i < plus.size(); ++i) plus[i] = (plus[i] - minus[i]) / (2 * h);
    return plus;
  };
  std::vector<double> d = central(1e-4);
  const std::vector<double> half = central(5e-5);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = (4 * half[i] - d[i]) / 3;
  return d;
}

// Every increment of a gradient over the atoms sums to zero per direction.
void expect_invariant(const std::vector<double>& g, double offset, double scale) {
  double sum[3] = {0, 0, 0};
  for (std::size_t k = 0; k < g.size(); ++k) sum[k % 3] += g[k] - offset;
  for (double x : sum) EXPECT_NEAR(x, 0.0, 1e-11 * scale);
}

class int3c_coulomb_deriv : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    s_ = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz, mixed_basis_with_fit(2),
                                1, true);
    n_ = s_.n();
    nfit_ = s_.nfit();
    p_ = packed_size(n_);
    D_ = int1e_test::random_packed(n_, 3);
    D1_ = int1e_test::random_packed(n_, 4);
    c_ = random_values(2 * nfit_, 5);
  }
  void TearDown() override {
    s_.fit.reset();
    s_.basis.reset();
    s_.mol.reset();
    testing::store_test::TearDown();
  }
  int coords() const { return 3 * s_.atoms(); }
  // The two densities (D, D1) one after the other.
  std::vector<double> both() const {
    std::vector<double> d(D_);
    d.insert(d.end(), D1_.begin(), D1_.end());
    return d;
  }
  // sum_i c_i . b(D_i) of the plain form (components 0) or the component form.
  double energy(const std::vector<double>& d, int count, int components) {
    std::vector<double> b(count * nfit_);
    if (components == 0)
      int3c_coulomb_fit_rhs(*s_.basis, *s_.fit, d.data(), b.data(), count, threshold_);
    else
      int3c_coulomb_fit_rhs_comp(*s_.basis, *s_.fit, d.data(), b.data(), count, components,
                                 threshold_);
    double e = dot(c_.data(), b.data(), b.size());
    mp_bcast(&e, 1);
    return e;
  }
  std::vector<double> fd_gradient(const std::function<double()>& e) {
    std::vector<double> g(coords());
    for (int k = 0; k < coords(); ++k)
      g[k] = difference(s_.mol->xyz[k], [&] { return std::vector<double>{e()}; })[0];
    return g;
  }
  pair_test::system s_;
  int n_ = 0, nfit_ = 0;
  std::int64_t p_ = 0;
  std::vector<double> D_, D1_, c_;
  double threshold_ = 0.0; // no far field: the differences see smooth integrals
};

// The plain gradient (one and two densities) and the component gradients (one component; two
// components with densities of their own) against differences of sum c . b.
TEST_F(int3c_coulomb_deriv, GradientsMatchFiniteDifferences) {
  struct case_t {
    const char* name;
    int count, components; // components 0: the plain form
  };
  const std::vector<double> DD = both();
  for (const case_t& t : {case_t{"plain, one density", 1, 0}, case_t{"plain, two", 2, 0},
                          case_t{"one component", 1, 1}, case_t{"two components", 1, 2}}) {
    SCOPED_TRACE(t.name);
    const std::vector<double>& d = t.count == 2 || t.components == 2 ? DD : D_;
    std::vector<double> g(coords(), 0.5);
    if (t.components == 0)
      int3c_coulomb_fit_gradient_b(*s_.basis, *s_.fit, g.data(), d.data(), c_.data(), t.count,
                                   threshold_);
    else
      int3c_coulomb_fit_gradient(*s_.basis, *s_.fit, g.data(), d.data(), c_.data(), t.count,
                                 t.components, threshold_);
    const std::vector<double> fd = fd_gradient([&] { return energy(d, t.count, t.components); });
    if (!mp_master()) {
      for (double v : g) ASSERT_EQ(v, 0.5);
      continue;
    }
    const double scale = max_abs(fd.data(), fd.size());
    EXPECT_GT(scale, 1e-2);
    for (int k = 0; k < coords(); ++k) EXPECT_NEAR(g[k] - 0.5, fd[k], 1e-8 * (1 + scale)) << k;
    expect_invariant(g, 0.5, scale);
  }
}

// One component equals two with the same density in both; the plain form differs (the gradient
// part); a screening threshold changes the gradient by about itself.
TEST_F(int3c_coulomb_deriv, ComponentFormsAgree) {
  std::vector<double> DD(2 * p_);
  std::copy(D_.begin(), D_.end(), DD.begin());
  std::copy(D_.begin(), D_.end(), DD.begin() + p_);
  std::vector<double> g1(coords(), 0.0), g2(coords(), 0.0), gp(coords(), 0.0), gt(coords(), 0.0);
  int3c_coulomb_fit_gradient(*s_.basis, *s_.fit, g1.data(), D_.data(), c_.data(), 1, 1, 1e-10);
  int3c_coulomb_fit_gradient(*s_.basis, *s_.fit, g2.data(), DD.data(), c_.data(), 1, 2, 1e-10);
  int3c_coulomb_fit_gradient_b(*s_.basis, *s_.fit, gp.data(), D_.data(), c_.data(), 1, 0.0);
  int3c_coulomb_fit_gradient_b(*s_.basis, *s_.fit, gt.data(), D_.data(), c_.data(), 1, 1e-10);
  std::vector<double> h1(packed_size(coords()), 0.0), h2(h1);
  int3c_coulomb_fit_2nd_derivatives(*s_.basis, *s_.fit, h1.data(), D_.data(), c_.data(), 1, 1,
                                    1e-10);
  int3c_coulomb_fit_2nd_derivatives(*s_.basis, *s_.fit, h2.data(), DD.data(), c_.data(), 1, 2,
                                    1e-10);
  if (!mp_master()) return;
  const double scale = max_abs(g1.data(), coords());
  EXPECT_LT(max_diff(g1.data(), g2.data(), coords()), 1e-12 * scale);
  EXPECT_GT(max_diff(g1.data(), gp.data(), coords()), 1e-6 * scale);
  EXPECT_LT(max_diff(gp.data(), gt.data(), coords()), 1e-8 * scale);
  EXPECT_LT(max_diff(h1.data(), h2.data(), h1.size()), 1e-12 * max_abs(h1.data(), h1.size()));
}

// Second derivatives (plain with two densities, one component) against differences of the
// gradients; every row sums to zero over the atoms per direction (pairs with B = A included).
TEST_F(int3c_coulomb_deriv, SecondDerivativesMatchDifferencesOfTheGradient) {
  const std::vector<double> DD = both();
  const int nc = coords();
  for (int components : {0, 1}) {
    SCOPED_TRACE(components == 0 ? "plain" : "one component");
    const int count = components == 0 ? 2 : 1;
    std::vector<double> H(packed_size(nc), 0.25);
    if (components == 0)
      int3c_coulomb_fit_2nd_derivatives_b(*s_.basis, *s_.fit, H.data(), DD.data(), c_.data(), count,
                                          threshold_);
    else
      int3c_coulomb_fit_2nd_derivatives(*s_.basis, *s_.fit, H.data(), D_.data(), c_.data(), 1, 1,
                                        threshold_);
    const auto gradient = [&] {
      std::vector<double> g(nc, 0.0);
      if (components == 0)
        int3c_coulomb_fit_gradient_b(*s_.basis, *s_.fit, g.data(), DD.data(), c_.data(), count,
                                     threshold_);
      else
        int3c_coulomb_fit_gradient(*s_.basis, *s_.fit, g.data(), D_.data(), c_.data(), 1, 1,
                                   threshold_);
      mp_bcast(g.data(), nc);
      return g;
    };
    std::vector<std::vector<double>> fd(nc);
    for (int k = 0; k < nc; ++k) fd[k] = difference(s_.mol->xyz[k], gradient);
    if (!mp_master()) {
      for (double v : H) ASSERT_EQ(v, 0.25);
      continue;
    }
    double scale = 0;
    for (int k = 0; k < nc; ++k) scale = std::max(scale, max_abs(fd[k].data(), nc));
    for (int r = 0; r < nc; ++r) {
      double sum[3] = {0, 0, 0};
      for (int c = 0; c < nc; ++c) {
        const double h = H[packed_slot(std::max(r, c), std::min(r, c))] - 0.25;
        EXPECT_NEAR(h, fd[c][r], 1e-7 * (1 + scale)) << r << " " << c;
        sum[c % 3] += h;
      }
      for (double x : sum) EXPECT_NEAR(x, 0.0, 1e-10 * scale) << r;
    }
  }
}

// Derivative fit vectors (plain with two densities, one component) against differences of the
// fit vectors; written over the output, the fitting atom's share making every sum over the atoms
// vanish.
TEST_F(int3c_coulomb_deriv, DerivativeFitVectorsMatchFiniteDifferences) {
  const std::vector<double> DD = both();
  const int nc = coords(), atoms = s_.atoms();
  for (int components : {0, 1}) {
    SCOPED_TRACE(components == 0 ? "plain" : "one component");
    const int count = components == 0 ? 2 : 1;
    const std::vector<double>& d = components == 0 ? DD : D_;
    std::vector<double> db(count * nc * nfit_, 7.0);
    if (components == 0)
      int3c_coulomb_fit_1st_derivatives_b(*s_.basis, *s_.fit, db.data(), d.data(), count,
                                          threshold_);
    else
      int3c_coulomb_fit_1st_derivatives(*s_.basis, *s_.fit, db.data(), d.data(), count, 1,
                                        threshold_);
    const auto vectors = [&] {
      std::vector<double> b(count * nfit_);
      if (components == 0)
        int3c_coulomb_fit_rhs(*s_.basis, *s_.fit, d.data(), b.data(), count, threshold_);
      else
        int3c_coulomb_fit_rhs_comp(*s_.basis, *s_.fit, d.data(), b.data(), count, 1, threshold_);
      mp_bcast(b.data(), b.size());
      return b;
    };
    std::vector<std::vector<double>> fd(nc);
    for (int k = 0; k < nc; ++k) fd[k] = difference(s_.mol->xyz[k], vectors);
    if (!mp_master()) continue;
    double scale = 0;
    for (int k = 0; k < nc; ++k) scale = std::max(scale, max_abs(fd[k].data(), fd[k].size()));
    for (int i = 0; i < count; ++i)
      for (int x = 0; x < atoms; ++x)
        for (int dir = 0; dir < 3; ++dir) {
          const double* got = db.data() + ((i * atoms + x) * 3 + dir) * std::int64_t(nfit_);
          const double* want = fd[3 * x + dir].data() + i * nfit_;
          EXPECT_LT(max_diff(got, want, nfit_), 1e-8 * (1 + scale)) << i << " " << x << " " << dir;
        }
    for (int i = 0; i < count; ++i)
      for (int dir = 0; dir < 3; ++dir)
        for (int f = 0; f < nfit_; ++f) {
          double sum = 0;
          for (int x = 0; x < atoms; ++x) sum += db[((i * atoms + x) * 3 + dir) * nfit_ + f];
          ASSERT_NEAR(sum, 0.0, 1e-11 * scale) << i << " " << dir << " " << f;
        }
  }
}

// Derivative Coulomb matrices (plain with two coefficient vectors; the component form with
// one) against differences of the Coulomb matrices, for batches at the front, in the middle and
// of all atoms; the output is added to.
TEST_F(int3c_coulomb_deriv, DerivativeMatricesMatchFiniteDifferences) {
  const int atoms = s_.atoms();
  for (bool component : {false, true}) {
    const int count = component ? 1 : 2;
    for (const auto& [first, batch] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{0, atoms}}) {
      SCOPED_TRACE(::testing::Message()
                   << (component ? "component" : "plain") << " batch " << first << " + " << batch);
      std::vector<double> M(3 * batch * count * p_, 0.5);
      if (component)
        int3c_coulomb_matrix_1st_derivatives_b(*s_.basis, *s_.fit, M.data(), c_.data(), first,
                                               batch, count, threshold_);
      else
        int3c_coulomb_matrix_1st_derivatives(*s_.basis, *s_.fit, M.data(), c_.data(), first, batch,
                                             count, threshold_);
      const auto matrices = [&] {
        std::vector<double> J(count * p_, 0.0);
        if (component)
          int3c_coulomb_matrix_comp(*s_.basis, *s_.fit, J.data(), c_.data(), count, 1, threshold_);
        else
          int3c_coulomb_matrix(*s_.basis, *s_.fit, J.data(), c_.data(), count, threshold_);
        mp_bcast(J.data(), J.size());
        return J;
      };
      for (int x = first; x < first + batch; ++x)
        for (int dir = 0; dir < 3; ++dir) {
          const std::vector<double> fd = difference(s_.mol->xyz[3 * x + dir], matrices);
          if (!mp_master()) continue;
          const double scale = max_abs(fd.data(), fd.size());
          for (int j = 0; j < count; ++j) {
            std::vector<double> got(M.begin() + ((j * batch + x - first) * 3 + dir) * p_,
                                    M.begin() + ((j * batch + x - first) * 3 + dir + 1) * p_);
            for (double& v : got) v -= 0.5;
            EXPECT_LT(max_diff(got.data(), fd.data() + j * p_, p_), 1e-8 * (1 + scale))
                << x << " " << dir << " " << j;
          }
        }
      if (!mp_master()) {
        for (double v : M) ASSERT_EQ(v, 0.5);
      }
    }
  }
}

// A batch of one hydrogen (atom 3) whose fitting functions carry no coefficients leaves the
// blocks of every pair without atom 3 at zero (the potentials of the other fitting atoms reach
// only the slots of batch atoms), while the blocks with atom 3 are not.
TEST_F(int3c_coulomb_deriv, BatchWithoutThePairsAtomsLeavesTheirBlocksZero) {
  std::vector<double> c(c_.begin(), c_.begin() + nfit_);
  for (int k = s_.fit->atom_first[3]; k < s_.fit->atom_first[4]; ++k) c[k] = 0.0;
  const int f3 = s_.basis->atom_first[3];
  for (bool component : {false, true}) {
    std::vector<double> M(3 * p_, 0.0);
    if (component)
      int3c_coulomb_matrix_1st_derivatives_b(*s_.basis, *s_.fit, M.data(), c.data(), 3, 1, 1, 0.0);
    else
      int3c_coulomb_matrix_1st_derivatives(*s_.basis, *s_.fit, M.data(), c.data(), 3, 1, 1, 0.0);
    if (!mp_master()) continue;
    double with = 0;
    for (int d = 0; d < 3; ++d)
      for (int r = 0; r < n_; ++r)
        for (int k = 0; k <= r; ++k) {
          const double v = M[d * p_ + packed_slot(r, k)];
          if (r < f3 && k < f3)
            ASSERT_EQ(v, 0.0) << component << " " << d << " " << r << " " << k;
          else
            with = std::max(with, std::abs(v));
        }
    EXPECT_GT(with, 1e-3) << component;
  }
}

// Refused component counts and batches stop all nodes with a message naming the driver.
TEST_F(int3c_coulomb_deriv, RefusesBadCountsAndBatches) {
  std::vector<double> g(coords()), H(packed_size(coords())), M(3 * p_);
  std::vector<double> D5(5 * p_, 0.0), db(5 * coords() * nfit_);
  EXPECT_FATAL(
      int3c_coulomb_fit_gradient(*s_.basis, *s_.fit, g.data(), D5.data(), c_.data(), 1, 3, 1e-10),
      "int3c_coulomb_fit_gradient: 3 components");
  EXPECT_FATAL(int3c_coulomb_fit_2nd_derivatives(*s_.basis, *s_.fit, H.data(), D5.data(), c_.data(),
                                                 1, 5, 1e-10),
               "int3c_coulomb_fit_2nd_derivatives: 5 components");
  EXPECT_FATAL(
      int3c_coulomb_fit_1st_derivatives(*s_.basis, *s_.fit, db.data(), D5.data(), 1, 0, 1e-10),
      "int3c_coulomb_fit_1st_derivatives: 0 components");
  EXPECT_FATAL(
      int3c_coulomb_matrix_1st_derivatives(*s_.basis, *s_.fit, M.data(), c_.data(), 3, 2, 1, 1e-10),
      "int3c_coulomb_matrix_1st_derivatives: atoms 3 .. 4 of 4");
  EXPECT_FATAL(int3c_coulomb_matrix_1st_derivatives_b(*s_.basis, *s_.fit, M.data(), c_.data(), -1,
                                                      1, 1, 1e-10),
               "int3c_coulomb_matrix_1st_derivatives_b: atoms -1 .. -1 of 4");
}

// ---- Four-component gradient -------------------------------------------------------------------

using cvec = std::vector<cdouble>;

class int3c_coulomb_deriv_4c : public testing::store_test {};

TEST_F(int3c_coulomb_deriv_4c, GradientMatchesFiniteDifferences) {
  pair_test::system s = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                               mixed_basis_with_fit(4), 3, true);
  const int m = 2 * s.n(), nfit = s.nfit(), nc = 3 * s.atoms();
  const cvec D = random_hermitian(m, 21);
  const std::vector<double> c = random_values(nfit, 22);
  std::vector<double> g(nc, 0.5);
  int3c_coulomb_fit_gradient_4c(*s.basis, *s.fit, g.data(), D.data(), c.data(), 1, 0.0);
  const auto energy = [&] {
    std::vector<double> b(nfit);
    int3c_coulomb_fit_rhs_4c(*s.basis, *s.fit, D.data(), b.data(), 1, 0.0);
    double e = dot(c.data(), b.data(), nfit);
    mp_bcast(&e, 1);
    return std::vector<double>{e};
  };
  std::vector<double> fd(nc);
  for (int k = 0; k < nc; ++k) fd[k] = difference(s.mol->xyz[k], energy)[0];
  if (mp_master()) {
    const double scale = max_abs(fd.data(), nc);
    EXPECT_GT(scale, 1e-2);
    for (int k = 0; k < nc; ++k) EXPECT_NEAR(g[k] - 0.5, fd[k], 1e-8 * (1 + scale)) << k;
    expect_invariant(g, 0.5, scale);
  } else {
    for (double v : g) ASSERT_EQ(v, 0.5);
  }
  s.fit.reset();
  s.basis.reset();
  s.mol.reset();
}

} // namespace
} // namespace molvane
