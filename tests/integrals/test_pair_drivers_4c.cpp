// The four-component drivers over the spinor basis: nuclear attraction, its gradient, fit vectors
// and Coulomb matrices. With sets 3 and 4 equal to sets 1 and 2 the spinor matrices are unitary
// transforms, shell by shell, of the real two-component ones with the spin added, so traces and
// contractions with the identity equal twice the real ones (V + G/4 of the component drivers);
// the two fit directions adjoint to each other; the gradient against central differences
// (h = 1e-4 bohr) with sets of their own; outputs added to; on 1, 2 and 3 processes (the
// hydrogen fluoride case with more processes than atoms).
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using cvec = std::vector<cdouble>;
using pair_test::full_trace;
using pair_test::max_abs;
using pair_test::max_diff;
using pair_test::mixed_basis_with_fit;
using pair_test::random_hermitian;

cvec identity(int m) {
  cvec M(packed_size(m), 0.0);
  for (int i = 0; i < m; ++i) M[packed_slot(i, i)] = 1.0;
  return M;
}

// Re sum_{mu nu} D_mu,nu conj(M_mu,nu) over whole packed Hermitian matrices.
double hermitian_trace(const cvec& D, const cdouble* M, int m) {
  double t = 0;
  for (int i = 0; i < m; ++i)
    for (int k = 0; k <= i; ++k) {
      const std::int64_t e = packed_slot(i, k);
      const double x = (D[e] * std::conj(M[e])).real();
      t += i == k ? x : 2 * x;
    }
  return t;
}

double real_trace(const cdouble* M, int m) {
  double t = 0;
  for (int i = 0; i < m; ++i) t += M[packed_slot(i, i)].real();
  return t;
}
double trace(const double* M, int n) {
  double t = 0;
  for (int i = 0; i < n; ++i) t += M[packed_slot(i, i)];
  return t;
}

std::vector<double> twice_identity(int n) {
  std::vector<double> D(packed_size(n), 0.0);
  for (int i = 0; i < n; ++i) D[packed_slot(i, i)] = 2.0;
  return D;
}

class pair_drivers_4c : public testing::store_test {};

struct molecule_case {
  const char* name;
  std::vector<int> z;
  std::vector<double> xyz;
};

std::vector<molecule_case> cases() {
  return {{"four atoms", int1e_test::mixed_z, int1e_test::mixed_xyz},
          {"two atoms", pair_test::hf_z, pair_test::hf_xyz}};
}

// Spin-free sets: traces and identity contractions against the real component drivers; the
// matrices added to; b and J adjoint.
TEST_F(pair_drivers_4c, SpinFreeSetsGiveTwiceTheRealComponentForms) {
  for (const molecule_case& mc : cases()) {
    SCOPED_TRACE(mc.name);
    pair_test::system s4 =
        pair_test::make_system(mc.z, mc.xyz, mixed_basis_with_fit(4, false), 3, true);
    const int n = s4.n(), m = 2 * n, nfit = s4.nfit();
    const std::int64_t p = packed_size(n), p4 = packed_size(m);
    // Spinor matrices.
    cvec H(p4, 0.0), H2(p4, 0.0), J(2 * p4, 0.0);
    int1e_nuclear_attraction_4c(*s4.mol, *s4.basis, H.data(), 0.0);
    int1e_nuclear_attraction_4c(*s4.mol, *s4.basis, H2.data(), 0.0);
    int1e_nuclear_attraction_4c(*s4.mol, *s4.basis, H2.data(), 0.0);
    std::vector<double> c(2 * nfit);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    for (double& x : c) x = u(rng);
    int3c_coulomb_matrix_4c(*s4.basis, *s4.fit, J.data(), c.data(), 2, 0.0);
    cvec I = identity(m), D = random_hermitian(m, 9);
    cvec DD(D);
    DD.insert(DD.end(), I.begin(), I.end());
    std::vector<double> b(2 * nfit), g4(3 * s4.atoms(), 0.25);
    int3c_coulomb_fit_rhs_4c(*s4.basis, *s4.fit, DD.data(), b.data(), 2, 0.0);
    int1e_nuclear_attraction_gradient_4c(*s4.mol, *s4.basis, I.data(), g4.data(), 0.0);

    // The real forms with sets 1 and 2.
    pair_test::system s1 =
        pair_test::make_system(mc.z, mc.xyz, mixed_basis_with_fit(2, false), 1, true);
    std::vector<double> V(2 * p, 0.0), J2(4 * p, 0.0), D2(4 * p), b2(nfit),
        g1(3 * s1.atoms(), 0.25);
    int1e_nuclear_attraction_comp(*s1.mol, *s1.basis, V.data(), 2, 0.0);
    int3c_coulomb_matrix_comp(*s1.basis, *s1.fit, J2.data(), c.data(), 2, 2, 0.0);
    const std::vector<double> two = twice_identity(n);
    for (int k = 0; k < 2; ++k) std::copy(two.begin(), two.end(), D2.begin() + k * p);
    int3c_coulomb_fit_rhs_comp(*s1.basis, *s1.fit, D2.data(), b2.data(), 1, 2, 0.0);
    int1e_nuclear_attraction_gradient_rel(*s1.mol, *s1.basis, D2.data(), g1.data(), 2, 0.0);
    if (mp_master()) {
      const double tv = trace(V.data(), n) + trace(V.data() + p, n);
      EXPECT_NEAR(real_trace(H.data(), m), 2 * tv, 1e-10 * std::abs(tv));
      EXPECT_LT(max_diff(
                    reinterpret_cast<double*>(H2.data()),
                    [&] {
                      std::vector<double> h(2 * p4);
                      for (std::int64_t e = 0; e < p4; ++e) {
                        h[2 * e] = 2 * H[e].real();
                        h[2 * e + 1] = 2 * H[e].imag();
                      }
                      return h;
                    }()
                        .data(),
                    2 * p4),
                1e-12 * max_abs(reinterpret_cast<double*>(H.data()), 2 * p4));
      for (int v = 0; v < 2; ++v) {
        const double tj = trace(J2.data() + 2 * v * p, n) + trace(J2.data() + (2 * v + 1) * p, n);
        EXPECT_NEAR(real_trace(J.data() + v * p4, m), 2 * tj, 1e-10 * (1 + std::abs(tj))) << v;
      }
      EXPECT_LT(max_diff(b.data() + nfit, b2.data(), nfit), 1e-10 * max_abs(b2.data(), nfit));
      EXPECT_LT(max_diff(g4.data(), g1.data(), g1.size()), 1e-10 * max_abs(g1.data(), g1.size()));
      // Adjoint directions: c_v . b(D_w) = Re sum D_w conj(J_v).
      for (int v = 0; v < 2; ++v)
        for (int w = 0; w < 2; ++w) {
          double cb = 0;
          for (int k = 0; k < nfit; ++k) cb += c[v * nfit + k] * b[w * nfit + k];
          const double tr = hermitian_trace(w == 0 ? D : I, J.data() + v * p4, m);
          EXPECT_NEAR(cb, tr, 1e-10 * (1 + std::abs(tr))) << v << " " << w;
        }
      // A real diagonal, up to rounding.
      for (int i = 0; i < m; ++i) ASSERT_LT(std::abs(H[packed_slot(i, i)].imag()), 1e-13) << i;
    }
  }
}

// With sets 3 and 4 of their own: the gradient against central differences of
// Re sum D conj(H), and the fit directions adjoint.
TEST_F(pair_drivers_4c, GradientMatchesFiniteDifferencesAndDirectionsAreAdjoint) {
  pair_test::system s = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                               mixed_basis_with_fit(4, true), 3, true);
  const int n = s.n(), m = 2 * n, nfit = s.nfit(), coords = 3 * s.atoms();
  const std::int64_t p4 = packed_size(m);
  const cvec D = random_hermitian(m, 21);
  s.mol->nuc_a[1] = 4.0; // one Gaussian nucleus
  std::vector<double> g(coords, 0.5);
  int1e_nuclear_attraction_gradient_4c(*s.mol, *s.basis, D.data(), g.data(), 0.0);
  const auto energy = [&] {
    cvec H(p4, 0.0);
    int1e_nuclear_attraction_4c(*s.mol, *s.basis, H.data(), 0.0);
    return hermitian_trace(D, H.data(), m);
  };
  std::vector<double> fd(coords);
  const double h = 1e-4;
  for (int k = 0; k < coords; ++k) {
    const double x0 = s.mol->xyz[k];
    s.mol->xyz[k] = x0 + h;
    const double plus = energy();
    s.mol->xyz[k] = x0 - h;
    const double minus = energy();
    s.mol->xyz[k] = x0;
    fd[k] = (plus - minus) / (2 * h);
  }
  std::vector<double> c(nfit), b(nfit);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double& x : c) x = u(rng);
  cvec J(p4, 0.0);
  int3c_coulomb_matrix_4c(*s.basis, *s.fit, J.data(), c.data(), 1, 0.0);
  int3c_coulomb_fit_rhs_4c(*s.basis, *s.fit, D.data(), b.data(), 1, 0.0);
  if (mp_master()) {
    double sum[3] = {0, 0, 0};
    for (int k = 0; k < coords; ++k) {
      EXPECT_NEAR(g[k] - 0.5, fd[k], 1e-7 * (1 + std::abs(fd[k]))) << k;
      sum[k % 3] += g[k] - 0.5;
    }
    for (double x : sum) EXPECT_NEAR(x, 0.0, 1e-9);
    double cb = 0;
    for (int k = 0; k < nfit; ++k) cb += c[k] * b[k];
    const double tr = hermitian_trace(D, J.data(), m);
    EXPECT_NEAR(cb, tr, 1e-10 * (1 + std::abs(tr)));
    EXPECT_GT(std::abs(tr), 1e-3);
  } else {
    for (double x : g) EXPECT_EQ(x, 0.5);
  }
}

} // namespace
} // namespace molvane
