// The operations of the Dirac-Coulomb Hartree-Fock driver and SCF that act on one node
// (scf/dhf_run.h, scf/dhf_scf.h): the theory names, the refused requests, the printed spinor
// energies, the core reordering and its stop, the step bound and the BFGS pairs (left-out rows, a
// change of frame), the rotations
// and the canonicalisation of a subspace.
#include "linalg/storage.h"
#include "scf/dhf_fock.h"
#include "scf/dhf_run.h"
#include "scf/dhf_scf.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace molvane {
namespace {

using cvec = std::vector<cdouble>;

TEST(DhfRun, TheoryNames) {
  const struct {
    const char* name;
    dhf_branch branch;
  } cases[] = {{"HF", dhf_branch::hartree_fock}, {"MP2", dhf_branch::mp2},
               {"SN_X", dhf_branch::model},      {"SN_", dhf_branch::model},
               {"HF2", dhf_branch::scf_only},    {"MP2X", dhf_branch::scf_only},
               {"XSN_", dhf_branch::scf_only},   {"RIHF", dhf_branch::scf_only}};
  for (const auto& c : cases) EXPECT_EQ(dhf_theory_branch(c.name), c.branch) << c.name;
}

TEST(DhfRun, RefusedRequests) {
  EXPECT_FATAL(dhf_check_request("HF", 2), "has no second derivatives");
  EXPECT_FATAL(dhf_check_request("HF2", 1), "theory HF2 has no Dirac-Coulomb gradient");
  EXPECT_FATAL(dhf_check_request("MP2", 2), "has no second derivatives");
  EXPECT_FATAL(dhf_check_request("SN_A", 0), "is not available in this build");
  dhf_check_request("HF", 1);
  dhf_check_request("MP2", 0);
  dhf_check_request("MP2", 1);
  dhf_check_request("HF2", 0);
}

TEST(DhfRun, PrintedGroups) {
  const std::vector<double> e = {-2.5, -1.25, -1, -0.5, -0.25, 0.125, 0.25, 0.5, 1, 2};
  const std::string out =
      testing::capture_stdout([&] { dhf_print_orbital_energies(e.data(), 0, 5, 5); });
  EXPECT_EQ(out, " nc=   0:\n"
                 " no=   5:\n   1    -2.50000000    2    -1.25000000    3    -1.00000000    4"
                 "    -0.50000000\n   5    -0.25000000\n"
                 " nv=   5:\n   6     0.12500000    7     0.25000000    8     0.50000000    9"
                 "     1.00000000\n  10     2.00000000\n");
}

// Three spinors of unit metric: occupied spinor 1 lies mostly along the core vector e2.
TEST(DhfRun, CoreReordering) {
  const int n = 3;
  cvec S(packed_size(n), 0.0);
  for (int i = 0; i < n; ++i) S[packed_slot(i, i)] = 1.0;
  const double t = 0.3;
  cvec C = {1, 0, 0, 0, std::sin(t), std::cos(t), 0, std::cos(t), -std::sin(t)};
  std::vector<double> e = {-1, -2, 5};
  const cvec core = {0, 0, 1};
  dhf_core_reorder(S.data(), core.data(), C.data(), e.data(), n, 1, 2);
  EXPECT_EQ(e, (std::vector<double>{-2, -1, 5}));
  EXPECT_EQ(C[2], cdouble(std::cos(t)));
  EXPECT_EQ(C[3], cdouble(1.0));
  EXPECT_EQ(C[8], cdouble(-std::sin(t)));
  cvec C2 = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FATAL(dhf_core_reorder(S.data(), core.data(), C2.data(), e.data(), n, 1, 2),
               "found 0 core-like spinors among the 2 occupied ones, not nc=1");
}

// The shift that keeps every denominator at least 0.25 comes from the electronic virtual
// spinors alone; the pairs of a negative-energy virtual keep their negative 1 / d.
TEST(DhfScf, PreconditionerWithNegativeEnergies) {
  const std::vector<double> e = {-1.0, -0.5, -40000.0, -0.4, 2.0};
  std::vector<double> A(3 * 2);
  dhf_scf_preconditioner(A.data(), e.data(), 0.25, 5, 2);
  const double lift = 0.25 - 0.1;
  for (int i = 0; i < 2; ++i) {
    EXPECT_DOUBLE_EQ(A[i * 3 + 0], 1.0 / (-40000.0 - e[i])) << i;
    EXPECT_DOUBLE_EQ(A[i * 3 + 1], 1.0 / (-0.4 - e[i] + lift)) << i;
    EXPECT_DOUBLE_EQ(A[i * 3 + 2], 1.0 / (2.0 - e[i] + lift)) << i;
  }
  EXPECT_LT(dhf_negative_energy_bound(), -18000.0);
  EXPECT_GT(dhf_negative_energy_bound(), -40000.0);
}

// A long step is cut to the bound; the second step of a quadratic model adds a pair, and a pair
// whose curvature is not positive is not kept.
TEST(DhfScf, StepAndPairs) {
  dhf_qn_state q(2, 4);
  q.a = {0.5, 0.25};
  q.g = {cdouble(4, 0), cdouble(0, 4)};
  EXPECT_DOUBLE_EQ(dhf_scf_step(q, false, 0.125), 0.125);
  EXPECT_NEAR(std::abs(q.step[0]) * std::abs(q.step[0]) + std::norm(q.step[1]), 0.125 * 0.125,
              1e-15);
  EXPECT_EQ(q.npairs, 0);
  // Gradient of E = x^H diag(1, 2) x after the step: g' = g + 2 diag(1, 2) s.
  const cvec s = q.step;
  q.g = {q.g_old[0] + 2.0 * s[0], q.g_old[1] + 4.0 * s[1]};
  const double length = dhf_scf_step(q, true, 10.0);
  EXPECT_EQ(q.npairs, 1);
  EXPECT_GT(length, 0.0);
  // Same gradient again: h = 0 gives no pair.
  q.g = q.g_old;
  dhf_scf_step(q, true, 10.0);
  EXPECT_EQ(q.npairs, 1);
}

// With negative-energy rows left out, the pairs are zero in those rows and their step there is
// the diagonal one; carried into a rotated frame, the state gives the rotated step of the old
// frame (X' = Uv^H X Uo).
TEST(DhfScf, MaskedPairsFollowTheFrame) {
  const int nv = 3, nocc = 2, count = nv * nocc;
  dhf_qn_state q(count, 4);
  q.rows = nv, q.skip = 1;
  q.a = {-1e-4, 0.5, 0.25, -1e-4, 0.4, 0.2};
  const cvec g0 = {cdouble(0.3, 0.1),  cdouble(1, -2),   cdouble(0.5, 1),
                   cdouble(-0.2, 0.4), cdouble(-1, 0.5), cdouble(2, 1)};
  q.g = g0;
  dhf_scf_step(q, false, 10.0);
  // Gradient of a quadratic model after the step: g' = g + M s, M diagonal in the kept rows.
  const double curvature[count] = {-1e4, 2, 3, -1e4, 1.5, 4};
  for (int k = 0; k < count; ++k) q.g[k] = g0[k] + curvature[k] * q.step[k];
  dhf_scf_step(q, true, 10.0);
  ASSERT_EQ(q.npairs, 1);
  for (int i = 0; i < nocc; ++i) {
    EXPECT_EQ(q.pairs[i * nv], 0.0);
    EXPECT_EQ(q.pairs[count + i * nv], 0.0);
    EXPECT_NEAR(std::abs(q.step[i * nv] + q.a[i * nv] * q.g[i * nv]), 0.0, 1e-15);
  }
  // Uo a phase-carrying rotation, Uv a phase on the left-out row and a rotation of the others
  // (columns of U are the new vectors in the old ones).
  const double t = 0.3, u = 0.7;
  const cdouble ph(std::cos(0.2), std::sin(0.2));
  const cvec Uo = {std::cos(t), ph * std::sin(t), -std::conj(ph) * std::sin(t), std::cos(t)};
  const cvec Uv = {ph, 0, 0, 0, std::cos(u), std::sin(u), 0, -std::sin(u), std::cos(u)};
  auto rotate = [&](const cdouble* x) {
    cvec y(count, 0.0);
    for (int a = 0; a < nv; ++a)
      for (int i = 0; i < nocc; ++i)
        for (int b = 0; b < nv; ++b)
          for (int j = 0; j < nocc; ++j)
            y[i * nv + a] += std::conj(Uv[a * nv + b]) * x[j * nv + b] * Uo[i * nocc + j];
    return y;
  };
  dhf_qn_state r = q;
  dhf_qn_transform(r, Uo.data(), Uv.data(), nv, nocc);
  // The same next gradient in both frames; a diagonal model equal within the rotated rows.
  q.a = r.a = {-1e-4, 0.5, 0.5, -1e-4, 0.5, 0.5};
  const cvec g2 = {cdouble(0.1, 0), cdouble(0.2, 0.3),  cdouble(-0.1, 0.2),
                   cdouble(0, 0.1), cdouble(0.3, -0.1), cdouble(0.2, 0.2)};
  q.g = g2;
  r.g = rotate(g2.data());
  dhf_scf_step(q, true, 10.0);
  dhf_scf_step(r, true, 10.0);
  EXPECT_EQ(r.npairs, q.npairs);
  const cvec expected = rotate(q.step.data());
  for (int k = 0; k < count; ++k) EXPECT_NEAR(std::abs(r.step[k] - expected[k]), 0.0, 1e-13) << k;
}

// Rotations keep the vectors orthonormal and apply to the old values one after another.
TEST(DhfScf, RotationsAndCanonicalisation) {
  const int n = 3, nocc = 1;
  cvec C = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const cvec X = {cdouble(0.3, 0.4), cdouble(0.0, 0.0)};
  dhf_rotate_vectors(C.data(), X.data(), n, nocc);
  const cdouble s = cdouble(0.3, 0.4) * std::sin(0.5) / 0.5;
  EXPECT_NEAR(std::abs(C[0] - std::cos(0.5)), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(C[1] - s), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(C[3] + std::conj(s)), 0.0, 1e-15);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      cdouble dot = 0;
      for (int k = 0; k < n; ++k) dot += std::conj(C[a * n + k]) * C[b * n + k];
      EXPECT_NEAR(std::abs(dot - (a == b ? 1.0 : 0.0)), 0.0, 1e-15);
    }
  // F diagonal in the unit basis: the virtual pair becomes the unit vectors again, ascending.
  cvec F(packed_size(n), 0.0);
  F[packed_slot(0, 0)] = -1, F[packed_slot(1, 1)] = 3, F[packed_slot(2, 2)] = 2;
  cvec V = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<double> e(n);
  dhf_subspace_canonicalise(F.data(), V.data(), e.data(), n, 1, 2);
  EXPECT_NEAR(e[1], 2.0, 1e-14);
  EXPECT_NEAR(e[2], 3.0, 1e-14);
  EXPECT_NEAR(std::abs(V[3 + 2] - 1.0), 0.0, 1e-14);
  EXPECT_NEAR(std::abs(V[6 + 1] - 1.0), 0.0, 1e-14);
}

// The dense spinor integrals of n = 200 take 16 n^4 = 25.6e9 bytes: counted in 64 bits and
// refused with the size before any allocation.
TEST(DhfRun, UnpackSizeChecked) {
  EXPECT_FATAL(dhf_unpack_bytes(200), "need 25600000000 bytes of memory on every node");
  EXPECT_EQ(dhf_unpack_bytes(4), 16 * 256);
}

} // namespace
} // namespace molvane
