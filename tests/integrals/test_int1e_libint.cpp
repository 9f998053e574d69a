// The second moments about the origin (the last six matrices of the record `Sxyz`) and the
// dual-basis overlaps against libint2 (Debian libint2-dev): water in def2-SVP, and def2-SVP
// against cc-pVTZ, to 1e-12 of the largest element.
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/integrals/libint_basis.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/test_support.h"

#include <libint2.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace int1e_test;
using libint_test::libint_basis;
using libint_test::libint_index;
using libint_test::libint_session;
using libint_test::to_libint;

class int1e_libint : public testing::store_test {};

TEST_F(int1e_libint, SecondMomentsAboutTheOrigin) {
  libint_session session;
  const reference ref = read_reference("h2o_def2-svp");
  system s = make_system(ref.z, ref.xyz, ref.basis);
  const int n = s.n();
  const std::int64_t p = packed_size(n);
  std::vector<double> ours(6 * p, 0.0), dipoles(3 * p, 0.0);
  int1e_second_moments(*s.basis, ours.data(), 1e-14);
  int1e_multipoles(*s.basis, dipoles.data(), 1e-14);
  if (!mp_master()) return;
  // libint2: overlap, x, y, z, xx, xy, xz, yy, yz, zz about the origin, with one sign for every
  // order that the dipoles fix (ours are the moments of the charge distribution itself).
  const libint_basis b = to_libint(*s.basis);
  libint2::Engine engine(libint2::Operator::emultipole2, b.nprim, b.lmax);
  engine.set_params(std::array<double, 3>{0.0, 0.0, 0.0});
  const auto& r = engine.results();
  // Our order xx, yy, zz, xy, xz, yz in libint2's list.
  const int from[6] = {4, 7, 9, 5, 6, 8};
  std::vector<double> theirs(6 * p), their_dipoles(3 * p);
  for (std::size_t f = 0; f < b.shells.size(); ++f)
    for (std::size_t g = 0; g <= f; ++g) {
      engine.compute(b.shells[f], b.shells[g]);
      const int lf = b.shells[f].contr[0].l, lg = b.shells[g].contr[0].l;
      for (int i = 0; i < 2 * lf + 1; ++i)
        for (int j = 0; j < 2 * lg + 1; ++j) {
          const int mu = b.first[f] + i, nu = b.first[g] + j;
          if (nu > mu) continue;
          const int at = libint_index(i, lf) * (2 * lg + 1) + libint_index(j, lg);
          for (int c = 0; c < 3; ++c) their_dipoles[c * p + packed_slot(mu, nu)] = r[1 + c][at];
          for (int c = 0; c < 6; ++c) theirs[c * p + packed_slot(mu, nu)] = r[from[c]][at];
        }
    }
  // The sign convention: the dipoles of the two programs agree up to one common sign.
  double dot = 0.0;
  for (std::int64_t k = 0; k < 3 * p; ++k) dot += dipoles[k] * their_dipoles[k];
  const double sign = dot < 0 ? -1.0 : 1.0;
  double largest = 0.0, worst = 0.0, worst_dipole = 0.0;
  for (std::int64_t k = 0; k < 6 * p; ++k) {
    largest = std::max(largest, std::fabs(ours[k]));
    worst = std::max(worst, std::fabs(ours[k] - sign * theirs[k]));
  }
  for (std::int64_t k = 0; k < 3 * p; ++k)
    worst_dipole = std::max(worst_dipole, std::fabs(dipoles[k] - sign * their_dipoles[k]));
  EXPECT_GT(largest, 1.0);
  EXPECT_LT(worst, 1e-12 * largest);
  EXPECT_LT(worst_dipole, 1e-12 * largest);
}

TEST_F(int1e_libint, DualBasisOverlaps) {
  libint_session session;
  const reference svp = read_reference("h2o_def2-svp"), tz = read_reference("h2o_cc-pvtz");
  system a = make_system(svp.z, svp.xyz, svp.basis, "Basis");
  system t = make_system(tz.z, tz.xyz, tz.basis, "Basis1");
  const int na = a.n(), nb = t.n();
  std::vector<double> ours(static_cast<std::size_t>(na) * nb, 0.0);
  int1e_overlap_dual(*a.basis, *t.basis, ours.data(), 1e-14);
  if (mp_master()) {
    const libint_basis la = to_libint(*a.basis), lb = to_libint(*t.basis);
    libint2::Engine engine(libint2::Operator::overlap, std::max(la.nprim, lb.nprim),
                           std::max(la.lmax, lb.lmax));
    const auto& r = engine.results();
    double worst = 0.0;
    for (std::size_t f = 0; f < la.shells.size(); ++f)
      for (std::size_t g = 0; g < lb.shells.size(); ++g) {
        engine.compute(la.shells[f], lb.shells[g]);
        const int lf = la.shells[f].contr[0].l, lg = lb.shells[g].contr[0].l;
        for (int i = 0; i < 2 * lf + 1; ++i)
          for (int j = 0; j < 2 * lg + 1; ++j) {
            const double v = r[0][libint_index(i, lf) * (2 * lg + 1) + libint_index(j, lg)];
            const double mine =
                ours[(la.first[f] + i) + static_cast<std::size_t>(na) * (lb.first[g] + j)];
            worst = std::max(worst, std::fabs(mine - v));
          }
      }
    EXPECT_LT(worst, 1e-12);
  }
  t.basis.reset();
  t.mol.reset();
  a.basis.reset();
  a.mol.reset();
}

} // namespace
} // namespace molvane
