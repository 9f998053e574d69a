// The fit metric against libint2 (Debian libint2-dev 2.7.2) for whole molecules: V of the
// universal J-fit set (data/basis/def2-svp.in) and the JK set (def2-svp-jk.in) on water and
// benzene to 1e-12 relative through the component map, and the convention-free quantities (the
// eigenvalues of diag(V)^-1/2 V diag(V)^-1/2 and 1/2 g^T V^-1 g for a fixed g, 1e-11); the
// gradient sum_v X_v^T dV Y_v against libint2's two-centre first derivatives; the in-core
// three-index array against libint2's three-centre integrals (one process).
//
// The basis is turned into libint2 shells by tests/integrals/libint_basis.h: segmented shells
// of the exponents each shell uses, coefficients of normalised primitives (ours carry the
// primitive normalisation), components m = 0, +1, -1, ... here and m = -l .. l there.
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_deriv.h"
#include "integrals/two_electron/ri3c_direct.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/integrals/libint_basis.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <Eigen/Dense>
#include <libint2.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using libint_test::libint_basis;
using libint_test::libint_index;
using libint_test::libint_session;
using libint_test::to_libint;
using pair_test::max_abs;
using pair_test::max_diff;

// V (deriv = false) or its derivatives by the 3 atoms coordinates (dense, n x n each, in
// coordinate order), from libint2's two-centre integrals.
std::vector<Eigen::MatrixXd> libint_metric(const libint_basis& fit, int n, int atoms, bool deriv) {
  std::vector<Eigen::MatrixXd> out(deriv ? 3 * atoms : 1, Eigen::MatrixXd::Zero(n, n));
  libint2::Engine engine(libint2::Operator::coulomb, fit.nprim, fit.lmax, deriv ? 1 : 0, 0.0,
                         libint2::default_params(libint2::Operator::coulomb),
                         libint2::BraKet::xs_xs);
  for (std::size_t f = 0; f < fit.shells.size(); ++f)
    for (std::size_t g = 0; g < fit.shells.size(); ++g) {
      const int lf = fit.shells[f].contr[0].l, lg = fit.shells[g].contr[0].l;
      if (deriv)
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xs, 1>(
            fit.shells[f], libint2::Shell::unit(), fit.shells[g], libint2::Shell::unit());
      else
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xs, 0>(
            fit.shells[f], libint2::Shell::unit(), fit.shells[g], libint2::Shell::unit());
      const int sets = deriv ? 6 : 1;
      for (int set = 0; set < sets; ++set) {
        const double* r = engine.results()[set];
        if (!r) continue;
        // Sets 0-2: the first shell's centre, 3-5: the second's.
        const int target = deriv ? 3 * (set < 3 ? fit.atom[f] : fit.atom[g]) + set % 3 : 0;
        for (int i = 0; i < 2 * lf + 1; ++i)
          for (int j = 0; j < 2 * lg + 1; ++j)
            out[target](fit.first[f] + i, fit.first[g] + j) +=
                r[libint_index(i, lf) * (2 * lg + 1) + libint_index(j, lg)];
      }
    }
  return out;
}

// (mu nu | k) at [slot(mu, nu) nfit + k], the layout of ri3c_direct_rihf.
std::vector<double> libint_three_index(const libint_basis& orb, const libint_basis& fit, int n,
                                       int nfit) {
  const std::vector<double> by_fit = coulomb_three_index(orb, fit, n, nfit);
  const std::size_t pairs = packed_size(n);
  std::vector<double> out(pairs * nfit);
  for (std::size_t p = 0; p < pairs; ++p)
    for (int k = 0; k < nfit; ++k) out[p * nfit + k] = by_fit[k * pairs + p];
  return out;
}

Eigen::VectorXd scaled_eigenvalues(const Eigen::MatrixXd& V) {
  const Eigen::VectorXd d = V.diagonal().cwiseSqrt().cwiseInverse();
  const Eigen::MatrixXd S = d.asDiagonal() * V * d.asDiagonal();
  return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(S, Eigen::EigenvaluesOnly).eigenvalues();
}

struct metric_case {
  const char* molecule; // reference geometry of tests/integrals/data
  const char* basis;    // basis library file
};

class fit_metric_libint : public testing::store_test,
                          public ::testing::WithParamInterface<metric_case> {};

TEST_P(fit_metric_libint, MetricAndConventionFreeQuantities) {
  libint_session session;
  const int1e_test::reference ref = int1e_test::read_reference(GetParam().molecule);
  pair_test::system s = pair_test::make_system(ref.z, ref.xyz, GetParam().basis, 0, true);
  const basis_record& fit = *s.fit;
  const int n = fit.nbasis;
  std::vector<double> packed(mp_master() ? packed_size(n) : 0);
  fit2c_metric(fit, mp_master() ? packed.data() : nullptr);
  if (!mp_master()) return;
  Eigen::MatrixXd ours(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) ours(r, c) = packed[packed_slot(std::max(r, c), std::min(r, c))];
  const Eigen::MatrixXd V = libint_metric(to_libint(fit), n, s.atoms(), false)[0];
  const double scale = V.cwiseAbs().maxCoeff();
  EXPECT_LT((ours - V).cwiseAbs().maxCoeff(), 1e-12 * scale) << scale;

  const Eigen::VectorXd e_ours = scaled_eigenvalues(ours), e_ref = scaled_eigenvalues(V);
  EXPECT_LT((e_ours - e_ref).cwiseAbs().maxCoeff(), 1e-11 * e_ref.cwiseAbs().maxCoeff());
  EXPECT_GT(e_ref.minCoeff(), 0.0);

  // 1/2 g^T V^-1 g for a fixed g = V c, as the fit vector of a density that its fit c
  // reproduces: the JK set on benzene makes V nearly singular (condition number about 1e9), so an
  // arbitrary g would measure the conditioning, not the integrals.
  Eigen::VectorXd c(n);
  for (int p = 0; p < n; ++p) c(p) = std::cos(0.37 * p) + 0.1;
  const Eigen::VectorXd g = V * c;
  const double q_ours = 0.5 * g.dot(ours.ldlt().solve(g)), q_ref = 0.5 * g.dot(V.ldlt().solve(g));
  EXPECT_NEAR(q_ours, q_ref, 1e-11 * std::abs(q_ref)) << q_ref;
}

INSTANTIATE_TEST_SUITE_P(sets, fit_metric_libint,
                         ::testing::Values(metric_case{"h2o_def2-svp", "def2-svp.in"},
                                           metric_case{"h2o_def2-svp", "def2-svp-jk.in"},
                                           metric_case{"benzene_cc-pvdz", "def2-svp.in"},
                                           metric_case{"benzene_cc-pvdz", "def2-svp-jk.in"}),
                         [](const auto& info) {
                           std::string name = info.param.molecule;
                           name = name.substr(0, name.find('_'));
                           return name +
                                  (std::string(info.param.basis) == "def2-svp.in" ? "_J" : "_JK");
                         });

class fit_metric_libint_derivatives : public testing::store_test {};

TEST_F(fit_metric_libint_derivatives, GradientAgainstFirstDerivatives) {
  libint_session session;
  const int1e_test::reference ref = int1e_test::read_reference("h2o_def2-svp");
  pair_test::system s = pair_test::make_system(ref.z, ref.xyz, "def2-svp-jk.in", 0, true);
  const basis_record& fit = *s.fit;
  const int n = fit.nbasis, coords = 3 * s.atoms(), k = 2;
  std::mt19937 rng(51);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> X(n * k), Y(n * k), g(coords, 0.0);
  for (double& x : X) x = u(rng);
  for (double& y : Y) y = u(rng);
  fit2c_metric_gradient(fit, X.data(), Y.data(), g.data(), k);
  if (!mp_master()) return;
  const std::vector<Eigen::MatrixXd> dV = libint_metric(to_libint(fit), n, s.atoms(), true);
  std::vector<double> expect(coords, 0.0);
  for (int q = 0; q < coords; ++q)
    for (int v = 0; v < k; ++v)
      expect[q] += Eigen::Map<const Eigen::VectorXd>(X.data() + v * n, n)
                       .dot(dV[q] * Eigen::Map<const Eigen::VectorXd>(Y.data() + v * n, n));
  const double scale = max_abs(expect.data(), coords);
  EXPECT_GT(scale, 1e-2);
  EXPECT_LT(max_diff(g.data(), expect.data(), coords), 1e-11 * scale) << scale;
}

class ri3c_direct_libint : public testing::store_test {};

TEST_F(ri3c_direct_libint, AgainstThreeCentreIntegrals) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process only";
  libint_session session;
  const int1e_test::reference ref = int1e_test::read_reference("h2o_def2-svp");
  pair_test::system s = pair_test::make_system(ref.z, ref.xyz, "def2-svp.in", 0, true);
  const int n = s.n(), nfit = s.nfit();
  std::vector<double> out(packed_size(n) * nfit);
  ri3c_direct_rihf(*s.basis, *s.fit, out.data(), 1e-20);
  const std::vector<double> expect =
      libint_three_index(to_libint(*s.basis), to_libint(*s.fit), n, nfit);
  const double scale = max_abs(expect.data(), expect.size());
  EXPECT_LT(max_diff(out.data(), expect.data(), expect.size()), 1e-12 * scale) << scale;
}

} // namespace
} // namespace molvane
