// Nuclear repulsion and nuclear moments: the two-unit-charge example, finite differences of
// energy and gradient, translational invariance, ghost atoms (zero charge) sharing a position,
// coinciding charged nuclei stopped with a message, and nodes other than 0 left alone.
#include "integrals/one_electron/nuclear.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace molvane {
namespace {

// The packed array holds one triangle, so the larger index has to come first; swapping the two
// lets callers read (r, c) and (c, r) from the same slot.
double hessian_at(const std::vector<double>& h, int r, int c) {
  return r >= c ? h[packed_slot(r, c)] : h[packed_slot(c, r)];
}

TEST(nuclear, TwoUnitChargesOneBohrApart) {
  const double xyz[6] = {0, 0, 0, 1, 0, 0}, z[2] = {1, 1};
  // The prefilled 9.0 serves two checks: it must survive on nodes other than 0, and on node 0 the
  // exact comparisons below fail if results are added to it instead of replacing it.
  std::vector<double> g(6, 9.0), h(packed_size(6), 9.0);
  const double e = nuc_repulsion(g.data(), h.data(), xyz, z, 2);
  if (!mp_master()) {
    EXPECT_EQ(e, 0.0);
    for (double v : g) EXPECT_EQ(v, 9.0);
    for (double v : h) EXPECT_EQ(v, 9.0);
    return;
  }
  EXPECT_EQ(e, 1.0);
  const std::vector<double> gref = {1, 0, 0, -1, 0, 0};
  EXPECT_EQ(g, gref);
  // For 1/R at separation (1, 0, 0) the second derivatives are 3 d_r d_c - delta_rc, so xx = 3 - 1
  // = 2 and yy = zz = -1; the block mixing the two atoms has the opposite sign.
  const double block[3][3] = {{2, 0, 0}, {0, -1, 0}, {0, 0, -1}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(hessian_at(h, r, c), block[r][c]);
      EXPECT_EQ(hessian_at(h, 3 + r, 3 + c), block[r][c]);
      EXPECT_EQ(hessian_at(h, 3 + r, c), -block[r][c]);
    }
}

TEST(nuclear, NoPairsGiveZero) {
  if (!mp_master()) return;
  // With no atoms the loops below make no pass and only the returned energy is tested; with one
  // atom all 3 gradient and 6 packed Hessian entries must be cleared.
  for (int atoms : {0, 1}) {
    const double xyz[3] = {0.5, 1, 2}, z[1] = {8};
    std::vector<double> g(3, 4.0), h(6, 4.0);
    EXPECT_EQ(nuc_repulsion(g.data(), h.data(), xyz, z, atoms), 0.0);
    for (int k = 0; k < 3 * atoms; ++k) EXPECT_EQ(g[k], 0.0);
    for (int k = 0; k < packed_size(3 * atoms); ++k) EXPECT_EQ(h[k], 0.0);
  }
}

TEST(nuclear, GradientAndHessianMatchFiniteDifferences) {
  if (!mp_master()) return;
  std::vector<double> xyz = {0.1, 0.2, -0.3, 1.9, 0.4, 0.2, -0.7, 1.6, 0.9, 0.3, -1.2, 1.4};
  const double z[4] = {8, 1, 6, 0.5};
  const int n = 12;
  std::vector<double> g(n), h(packed_size(n));
  nuc_repulsion(g.data(), h.data(), xyz.data(), z, 4);
  const double step = 1e-4;
  double sum[3] = {};
  for (int k = 0; k < n; ++k) {
    std::vector<double> gp(n), gm(n);
    xyz[k] += step;
    const double ep = nuc_repulsion(gp.data(), nullptr, xyz.data(), z, 4);
    xyz[k] -= 2 * step;
    const double em = nuc_repulsion(gm.data(), nullptr, xyz.data(), z, 4);
    xyz[k] += step;
    EXPECT_NEAR(g[k], (ep - em) / (2 * step), 1e-7) << k;
    // Differencing the gradient in coordinate k yields a whole Hessian row, so each off-diagonal
    // element is tested from both sides.
    for (int l = 0; l < n; ++l)
      EXPECT_NEAR(hessian_at(h, k, l), (gp[l] - gm[l]) / (2 * step), 1e-6) << k << ", " << l;
    sum[k % 3] += g[k];
  }
  // Shifting all atoms together leaves the energy unchanged, so the analytic gradient sums to zero
  // along each axis up to rounding.
  for (double s : sum) EXPECT_NEAR(s, 0.0, 1e-13);
}

TEST(nuclear, ZeroChargesAreSkippedEvenAtOnePosition) {
  if (!mp_master()) return;
  // Two ghosts at one position, one of them on top of a nucleus.
  const double xyz[12] = {0, 0, 0, 0, 0, 2, 0, 0, 2, 0, 0, 0};
  // Only atoms 1 and 2 interact, giving 1 * 1 / 2 = 0.5; atom 3 sits on atom 2 and atom 4 on atom
  // 1, where dividing by the zero distance would leave NaN or infinity.
  const double z[4] = {1, 1, 0, 0};
  std::vector<double> g(12), h(packed_size(12));
  EXPECT_EQ(nuc_repulsion(g.data(), h.data(), xyz, z, 4), 0.5);
  for (double v : g) EXPECT_TRUE(std::isfinite(v));
  for (double v : h) EXPECT_TRUE(std::isfinite(v));
  for (int c = 6; c < 12; ++c) EXPECT_EQ(g[c], 0.0);
}

TEST(nuclear, CoincidingNucleiStopWithBothAtomsNamed) {
  if (!mp_master()) return;
  const double xyz[9] = {0, 0, 0, 1, 1, 1, 0, 0, 0};
  const double z[3] = {8, 1, 1};
  // The message counts atoms from 1, so indices 0 and 2 appear as 1 and 3.
  EXPECT_FATAL(nuc_repulsion(nullptr, nullptr, xyz, z, 3), "atoms 1 and 3");
}

TEST(nuclear, Moments) {
  double out[9];
  const double xyz[6] = {0.5, -1, 2, -0.5, 1, -2};
  const double neutral[2] = {0, 0}, same[2] = {7, 7}, other[2] = {2, 1};
  nuc_moments(out, xyz, neutral, 2);
  for (double v : out) EXPECT_EQ(v, 0.0);
  nuc_moments(out, xyz, same, 2);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], 0.0);
  // Order xx, yy, zz, xy, xz, yz: xx = 7 * (0.25 + 0.25) = 3.5 and xy = 7 * 2 * (0.5 * -1) = -7.
  const double quad[6] = {3.5, 14, 56, -7, 14, -28};
  for (int k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(out[3 + k], quad[k]);
  nuc_moments(out, xyz, other, 2);
  // The positions are opposite, so charges 2 and 1 leave one net charge at the first: 2 * 0.5 - 1
  // * 0.5 = 0.5.
  EXPECT_DOUBLE_EQ(out[0], 0.5);
  EXPECT_DOUBLE_EQ(out[1], -1.0);
  EXPECT_DOUBLE_EQ(out[2], 2.0);
}

} // namespace
} // namespace molvane
