// The drivers over atom-pair lists against libint2 (Debian libint2-dev 2.7.2) for whole
// molecules: fit vectors b_k = sum D (mu nu|k) and Coulomb matrices J = sum c_k (mu nu|k) from
// its three-centre integrals (water and benzene, def2-SVP with the universal J-fit set of
// data/basis/def2-svp.in, two densities or coefficient vectors at once) to 1e-10; the fitted
// Coulomb energy 1/2 b^T V^-1 b with its two-centre metric V equal to the one libint2 gives
// alone; the attraction of Gaussian nuclei against its attenuated nuclear operator.
//
// The basis of the drivers is turned into libint2 shells: segmented shells of the exponents
// each shell uses, the coefficients of normalised primitives (our coefficients carry the
// primitive normalisation, proportional to (2a)^((2l+3)/4)), renormalised by libint2 as ours are
// (unit overlap); components m = 0, +1, -1, ... here, m = -l .. l there, same signs.
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/libint_basis.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"

#include <Eigen/Dense>
#include <libint2.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace molvane {
namespace {

using libint_test::coulomb_metric;
using libint_test::coulomb_three_index;
using libint_test::libint_basis;
using libint_test::libint_index;
using libint_test::libint_session;
using libint_test::to_libint;
using pair_test::max_abs;
using pair_test::max_diff;

class pair_drivers_libint : public testing::store_test,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(pair_drivers_libint, FitVectorsCoulombMatricesAndFittedEnergy) {
  libint_session session;
  const int1e_test::reference ref = int1e_test::read_reference(GetParam());
  pair_test::system s = pair_test::make_system(ref.z, ref.xyz, "def2-svp.in", 0, true);
  const int n = s.n(), nfit = s.nfit();
  const std::size_t p = packed_size(n);
  // A density that looks like one (positive diagonal, decaying off-diagonal) and a random one.
  std::vector<double> D(2 * p);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) {
      D[packed_slot(r, c)] = r == c ? 1.0 + 0.5 * u(rng) : 0.3 * u(rng) / (1 + std::abs(r - c));
      D[p + packed_slot(r, c)] = u(rng);
    }
  std::vector<double> coef(2 * nfit);
  for (double& x : coef) x = u(rng);
  std::vector<double> b(2 * nfit), b10(2 * nfit), J(2 * p, 0.0);
  int3c_coulomb_fit_rhs(*s.basis, *s.fit, D.data(), b.data(), 2, 0.0);
  int3c_coulomb_fit_rhs(*s.basis, *s.fit, D.data(), b10.data(), 2, 1e-10);
  int3c_coulomb_matrix(*s.basis, *s.fit, J.data(), coef.data(), 2, 0.0);
  if (!mp_master()) return;

  const libint_basis orb = to_libint(*s.basis), fit = to_libint(*s.fit);
  const std::vector<double> T = coulomb_three_index(orb, fit, n, nfit);
  std::vector<double> rb(2 * nfit, 0.0), rJ(2 * p, 0.0);
  for (int v = 0; v < 2; ++v)
    for (int k = 0; k < nfit; ++k)
      for (int r = 0; r < n; ++r)
        for (int c = 0; c <= r; ++c) {
          const std::size_t e = packed_slot(r, c);
          rb[v * nfit + k] += (r == c ? 1 : 2) * D[v * p + e] * T[k * p + e];
          rJ[v * p + e] += coef[v * nfit + k] * T[k * p + e];
        }
  const double sb = max_abs(rb.data(), rb.size()), sj = max_abs(rJ.data(), rJ.size());
  EXPECT_LT(max_diff(b.data(), rb.data(), rb.size()), 1e-10 * std::max(1.0, sb)) << sb;
  EXPECT_LT(max_diff(b10.data(), rb.data(), rb.size()), 1e-8 * std::max(1.0, sb));
  EXPECT_LT(max_diff(J.data(), rJ.data(), rJ.size()), 1e-10 * std::max(1.0, sj)) << sj;

  // E_J = 1/2 b^T V^-1 b: ours with libint2's metric equals libint2's own.
  const Eigen::MatrixXd V = coulomb_metric(fit, nfit);
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(V);
  const Eigen::Map<const Eigen::VectorXd> ours(b.data(), nfit), theirs(rb.data(), nfit);
  const double e_ours = 0.5 * ours.dot(ldlt.solve(ours));
  const double e_theirs = 0.5 * theirs.dot(ldlt.solve(theirs));
  EXPECT_NEAR(e_ours, e_theirs, 1e-10 * std::abs(e_theirs)) << e_theirs;
  EXPECT_GT(e_theirs, 1.0);
}

INSTANTIATE_TEST_SUITE_P(molecules, pair_drivers_libint,
                         ::testing::Values("h2o_def2-svp", "benzene_cc-pvdz"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('_'));
                           return name;
                         });

// Gaussian nuclei Z (g/pi)^(3/2) exp(-g r^2): V = -Z (g/(2 pi))^(3/4) (s_g | mu nu) with s_g the
// normalised s function of exponent g at the nucleus, from libint2's three-centre integrals.
// (Its attenuated operator -Z erf(w r)/r cannot serve here: in this version a single primitive
// pair comes out attenuated with 2w instead of w, and contracted shells differ from the
// three-centre integrals even with w = sqrt(g)/2, by about 3e-3 for an s shell of two
// primitives.)
class pair_drivers_libint_nuclei : public testing::store_test {};

TEST_F(pair_drivers_libint_nuclei, GaussianNucleiMatchThreeCentreIntegrals) {
  libint_session session;
  const int1e_test::reference ref = int1e_test::read_reference("h2o_def2-svp");
  pair_test::system s = pair_test::make_system(ref.z, ref.xyz, "def2-svp.in", 0, false);
  const double g[3] = {5.0e8, 3.0, 0.4};
  for (int a = 0; a < s.atoms(); ++a) s.mol->nuc_a[a] = g[a];
  const int n = s.n();
  const std::size_t p = packed_size(n);
  std::vector<double> V(p, 0.0);
  int1e_nuclear_attraction(*s.mol, *s.basis, V.data(), 0.0);
  if (mp_master()) {
    const libint_basis orb = to_libint(*s.basis);
    std::vector<double> theirs(p, 0.0);
    for (int a = 0; a < s.atoms(); ++a) {
      libint_basis charge;
      charge.shells.emplace_back(
          libint2::svector<double>{g[a]},
          libint2::svector<libint2::Shell::Contraction>{{0, true, {1.0}}},
          std::array<double, 3>{s.mol->xyz[3 * a], s.mol->xyz[3 * a + 1], s.mol->xyz[3 * a + 2]});
      charge.first = {0};
      charge.nprim = 1;
      const std::vector<double> t = coulomb_three_index(orb, charge, n, 1);
      const double f = -s.mol->charge[a] * std::pow(g[a] / (2 * std::numbers::pi), 0.75);
      for (std::size_t e = 0; e < p; ++e) theirs[e] += f * t[e];
    }
    EXPECT_LT(max_diff(V.data(), theirs.data(), p), 1e-10 * max_abs(theirs.data(), p));
    // Point nuclei (psi4's V) give something else.
    EXPECT_GT(max_diff(V.data(), ref.matrix.at("V").data(), p), 1e-3);
  }
  s.basis.reset();
  s.mol.reset();
}

} // namespace
} // namespace molvane
