// The fitted-Coulomb gradient and the derivative fit vectors against libint2's (Debian
// libint2-dev 2.7.2) three-centre first derivatives contracted with a density and fit
// coefficients, for water and benzene with def2-SVP and the universal J-fit set of
// data/basis/def2-svp.in (fitting functions to l = 4): 1e-10. On 1 and 3 processes.
//
// The basis is turned into libint2 shells as in test_pair_drivers_libint.cpp: segmented shells,
// coefficients of normalised primitives, components m = 0, +1, -1, ... here and m = -l .. l
// there. The Debian build lacks most three-centre first-derivative kernels (its xs_xx table
// has null entries already for (s | p p)), so the integrals come from the four-centre engine
// with the unit shell in the second bra position: (k 1 | a b), twelve derivative sets, those
// of centres 0 (k), 2 (a) and 3 (b) used (the unit shell's are zero).
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/libint_basis.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"

#include <libint2.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

using libint_test::libint_basis;
using libint_test::libint_index;
using libint_test::libint_session;
using libint_test::to_libint;
using pair_test::max_abs;
using pair_test::max_diff;

class int3c_deriv_libint : public testing::store_test,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(int3c_deriv_libint, GradientAndDerivativeFitVectors) {
  libint_session session;
  const int1e_test::reference ref = int1e_test::read_reference(GetParam());
  pair_test::system s = pair_test::make_system(ref.z, ref.xyz, "def2-svp.in", 0, true);
  const int n = s.n(), nfit = s.nfit(), atoms = s.atoms(), nc = 3 * atoms;
  const std::size_t p = packed_size(n);
  std::vector<double> D(p);
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c)
      D[packed_slot(r, c)] = r == c ? 1.0 + 0.5 * u(rng) : 0.3 * u(rng) / (1 + std::abs(r - c));
  std::vector<double> coef(nfit);
  for (double& x : coef) x = u(rng);
  std::vector<double> g(nc, 0.0), db(static_cast<std::size_t>(nc) * nfit);
  int3c_coulomb_fit_gradient_b(*s.basis, *s.fit, g.data(), D.data(), coef.data(), 1, 0.0);
  int3c_coulomb_fit_1st_derivatives_b(*s.basis, *s.fit, db.data(), D.data(), 1, 0.0);
  if (!mp_master()) return;

  const libint_basis orb = to_libint(*s.basis), fit = to_libint(*s.fit);
  libint2::Engine engine(
      libint2::Operator::coulomb, std::max(orb.nprim, fit.nprim), std::max(orb.lmax, fit.lmax), 1,
      0.0, libint2::default_params(libint2::Operator::coulomb), libint2::BraKet::xx_xx);
  std::vector<double> rg(nc, 0.0), rdb(db.size(), 0.0);
  for (std::size_t f = 0; f < fit.shells.size(); ++f) {
    const int lc = fit.shells[f].contr[0].l;
    for (std::size_t a = 0; a < orb.shells.size(); ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        const int la = orb.shells[a].contr[0].l, lb = orb.shells[b].contr[0].l;
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xx_xx, 1>(
            fit.shells[f], libint2::Shell::unit(), orb.shells[a], orb.shells[b]);
        const auto& res = engine.results();
        if (!res[0]) continue;
        const int centre_atom[3] = {fit.atom[f], orb.atom[a], orb.atom[b]};
        for (int k = 0; k < 2 * lc + 1; ++k)
          for (int i = 0; i < 2 * la + 1; ++i)
            for (int j = 0; j < 2 * lb + 1; ++j) {
              const int mu = orb.first[a] + i, nu = orb.first[b] + j, kk = fit.first[f] + k;
              if (nu > mu) continue;
              const double w = (mu == nu ? 1 : 2) * D[packed_slot(mu, nu)];
              const int e =
                  (libint_index(k, lc) * (2 * la + 1) + libint_index(i, la)) * (2 * lb + 1) +
                  libint_index(j, lb);
              for (int centre = 0; centre < 3; ++centre)
                for (int d = 0; d < 3; ++d) {
                  const double v = w * res[3 * (centre == 0 ? 0 : centre + 1) + d][e];
                  const int x = 3 * centre_atom[centre] + d;
                  rg[x] += coef[kk] * v;
                  rdb[static_cast<std::size_t>(x) * nfit + kk] += v;
                }
            }
      }
  }
  const double sg = max_abs(rg.data(), nc), sdb = max_abs(rdb.data(), rdb.size());
  EXPECT_GT(sg, 1e-1);
  EXPECT_LT(max_diff(g.data(), rg.data(), nc), 1e-10 * std::max(1.0, sg)) << sg;
  EXPECT_LT(max_diff(db.data(), rdb.data(), rdb.size()), 1e-10 * std::max(1.0, sdb)) << sdb;
}

INSTANTIATE_TEST_SUITE_P(molecules, int3c_deriv_libint,
                         ::testing::Values("h2o_def2-svp", "benzene_cc-pvdz"));

} // namespace
} // namespace molvane
