// The Hartree-Fock SCF on four-index integrals and its building blocks: the Fock and energy
// assembly, denominators, the BFGS step (clipping, skipped and stored pairs, the secant
// condition), canonicalisation with an empty block, the rotation gradient of the restricted open
// shell, the outer update, the DIIS weights and their printing; the loop control of the driver;
// and water/cc-pVDZ RHF and methyl UHF from a core-Hamiltonian guess against psi4 energies,
// stored and integral-direct. On 1 and 3 processes (the energies must agree on every count).
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/diis.h"
#include "scf/scf_blocks.h"
#include "scf/scf_hf.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;
using testing::max_difference;
using testing::packed_bilinear;
using testing::packed_density;
using testing::packed_element;
using testing::read_doubles;
using testing::write_doubles;

class ScfHf : public testing::store_test {};

// Sum over all elements of A B for packed symmetric A and B.
double trace(const vec& a, const vec& b, int n) {
  return mat_trace_product(a.data(), b.data(), n, 0, 0);
}
vec pattern(std::size_t size, double a, double b) {
  vec v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = std::sin(a * static_cast<double>(i) + b);
  return v;
}
// Orthonormal n x n columns (Gram-Schmidt of a fixed pattern).
vec orthonormal_columns(int n) {
  vec c = pattern(std::size_t(n) * n, 0.37, 0.2);
  for (int i = 0; i < n; ++i) c[i * n + i] += 2.0;
  vec s(packed_size(n), 0.0);
  for (int i = 0; i < n; ++i) s[packed_slot(i, i)] = 1.0;
  orthonormalize_metric(s.data(), c.data(), n);
  return c;
}

// ---- Fock matrices and energy ------------------------------------------------------------------

TEST_F(ScfHf, FockEnergyTerms) {
  constexpr int n = 4;
  const i64 p = packed_size(n);
  const vec H = pattern(p, 0.7, 0.1), J = pattern(p, 0.5, 0.3), Ka = pattern(p, 0.9, 0.2),
            Kb = pattern(p, 1.1, 0.4), Da = pattern(p, 0.3, 0.5), Db = pattern(p, 0.45, 0.6),
            V = pattern(p, 0.8, 0.9), old = pattern(p, 0.25, 1.3);
  struct fock_case {
    const char* label;
    int closed;
    bool scale, potential;
  };
  const fock_case cases[] = {{"closed", 1, false, false},
                             {"closed, exchange scale over a stored potential", 1, true, false},
                             {"open", 0, false, false},
                             {"open with a spin potential and a scale", 0, true, true}};
  for (const fock_case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::reset_store();
    if (!mp_master()) continue;
    for (const auto& [name, v] : {std::pair{"H", H},
                                  {"J", J},
                                  {"Ka", Ka},
                                  {"Kb", Kb},
                                  {"Da", Da},
                                  {"Db", Db},
                                  {"V", V},
                                  {"Fa", old},
                                  {"Fb", old}})
      write_doubles(name, v);
    const double s = c.scale ? 0.3 : 1.0;
    scf_energy_terms e;
    e.nuclear = 7.5;
    scf_fock_energy({"H", c.potential ? "V" : "", "J", "Ka", "Kb", "Fa", "Fb", "Da", "Db", "D"}, e,
                    c.scale ? std::optional<double>(s) : std::nullopt, n, c.closed);
    const vec& db = c.closed ? Da : Db;
    const vec& kb = c.closed ? Ka : Kb;
    double one = trace(H, Da, n) + trace(H, db, n);
    if (c.potential) one += 0.5 * (trace(V, Da, n) - trace(V, db, n));
    const double coulomb = 0.5 * (trace(J, Da, n) + trace(J, db, n));
    const double exchange = 0.5 * s * (trace(Ka, Da, n) + trace(kb, db, n));
    // The closed form takes E_one = 2 tr(H Da) and leaves the Db record (another pattern) alone.
    if (c.closed) EXPECT_NEAR(e.one_electron, 2 * trace(H, Da, n), 1e-12);
    EXPECT_NEAR(e.one_electron, one, 1e-12);
    EXPECT_NEAR(e.coulomb, coulomb, 1e-12);
    EXPECT_NEAR(e.exchange, exchange, 1e-12);
    EXPECT_NEAR(e.total, one + coulomb + exchange + 7.5, 1e-12);
    const vec hj = read_doubles("J"), fa = read_doubles("Fa"), d = read_doubles("D"),
              fb = read_doubles("Fb");
    for (i64 x = 0; x < p; ++x) {
      EXPECT_NEAR(hj[x], H[x] + J[x], 1e-14);
      EXPECT_NEAR(d[x], Da[x] + db[x], 1e-14);
      const double keep = c.scale ? old[x] : 0.0, half_v = c.potential ? 0.5 * V[x] : 0.0;
      EXPECT_NEAR(fa[x], H[x] + J[x] + s * Ka[x] + keep + half_v, 1e-14);
      // The closed form leaves Fb alone.
      EXPECT_NEAR(fb[x], c.closed ? old[x] : H[x] + J[x] + s * Kb[x] + keep - half_v, 1e-14);
    }
  }
}

// ---- Denominators -------------------------------------------------------------------------------

TEST_F(ScfHf, DenominatorsShiftTheSmallestDifferenceToTheGap) {
  constexpr int n = 5;
  const vec ea = {-1.0, -0.3, -0.05, 0.0, 0.9}, eb = {-1.2, -0.6, 0.4, 0.5, 0.8};
  struct den_case {
    const char* label;
    int na, nb, open, slot;
    double shift;
    std::vector<double> differences; // in rotation-vector order
  };
  const den_case cases[] = {
      // Smallest difference 0.05 (orbital 2 -> 3): shifted by 0.15.
      {"closed", 3, 3, 1, 0, 0.15, {1.0, 1.9, 0.3, 1.2, 0.05, 0.95}},
      // Open shell: closed -> open, closed -> virtual, open -> virtual from ea alone.
      {"restricted open", 3, 1, 1, 1, 0.15, {0.7, 0.95, 1.0, 1.9, 0.3, 1.2, 0.05, 0.95}},
      // Alpha with na = 1 (smallest 0.7), beta with nb = 2 (smallest 1.0): no shift.
      {"unrestricted", 1, 2, 0, 0, 0.0, {0.7, 0.95, 1.0, 1.9, 1.6, 1.7, 2.0, 1.0, 1.1, 1.4}},
  };
  for (const den_case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::reset_store();
    if (!mp_master()) continue;
    write_doubles("ea", ea);
    write_doubles("eb", eb);
    const i64 m = scf_rotation_length(n, c.na, c.nb, c.open);
    dic_alloc("Z", 8 * (c.slot + 1) * m);
    ASSERT_EQ(m, static_cast<i64>(c.differences.size()));
    scf_denominators("Z", "ea", "eb", 0.2, n, c.na, c.nb, c.open, c.slot);
    const vec z = read_doubles("Z");
    ASSERT_EQ(static_cast<i64>(z.size()), (c.slot + 1) * m);
    for (i64 x = 0; x < m; ++x) {
      EXPECT_NEAR(z[c.slot * m + x], 1.0 / (c.differences[x] + c.shift), 1e-12) << x;
      EXPECT_LE(z[c.slot * m + x], 1.0 / 0.2 + 1e-12);
    }
  }
}

// ---- BFGS step
// -----------------------------------------------------------------------------------

// H x for the history: D x + sum (u (u.x) + u (v.x) + v (u.x)).
vec history_times(const vec& z, int pairs, const vec& x) {
  const std::size_t m = x.size();
  vec y(m);
  for (std::size_t i = 0; i < m; ++i) y[i] = z[i] * x[i];
  for (int k = 0; k < pairs; ++k) {
    const double* u = &z[(2 * k + 1) * m];
    const double* v = &z[(2 * k + 2) * m];
    double ux = 0, vx = 0;
    for (std::size_t i = 0; i < m; ++i) ux += u[i] * x[i], vx += v[i] * x[i];
    for (std::size_t i = 0; i < m; ++i) y[i] += (ux + vx) * u[i] + ux * v[i];
  }
  return y;
}

TEST_F(ScfHf, BfgsStepClipsStoresPairsAndMeetsTheSecantCondition) {
  if (!mp_master()) return; // node 0 only
  constexpr i64 m = 4;
  const vec d = {0.5, 1.0, 2.0, 0.25};
  vec z(5 * m, 0.0);
  std::copy(d.begin(), d.end(), z.begin());
  write_doubles("Z", z);
  vec g = {0.2, -0.1, 0.4, 0.8};
  vec grad(3 * m, 0.0);
  std::copy(g.begin(), g.end(), grad.begin());
  write_doubles("G", grad);

  // Count 0, no update: -D g = (-0.1, 0.1, -0.8, -0.2), clipped to 0.5.
  double limit = 0.5;
  int count = 0;
  scf_bfgs_step("X", "G", "Z", limit, count, m, false);
  EXPECT_EQ(count, 0);
  EXPECT_DOUBLE_EQ(limit, 0.5);
  const vec x1 = read_doubles("X");
  const vec want = {-0.0625, 0.0625, -0.5, -0.125};
  for (i64 i = 0; i < m; ++i) EXPECT_NEAR(x1[i], want[i], 1e-15);
  // The slots keep g and D g.
  grad = read_doubles("G");
  for (i64 i = 0; i < m; ++i) {
    EXPECT_EQ(grad[m + i], g[i]);
    EXPECT_NEAR(grad[2 * m + i], d[i] * g[i], 1e-15);
  }

  // A new gradient along which the curvature is positive: a pair is stored, and the updated
  // inverse Hessian maps the gradient change onto the step taken.
  const vec g2 = {0.15, -0.02, 0.1, 0.7};
  std::copy(g2.begin(), g2.end(), grad.begin());
  write_doubles("G", grad);
  limit = 10.0;
  scf_bfgs_step("X", "G", "Z", limit, count, m, true);
  ASSERT_EQ(count, 1);
  const vec x2 = read_doubles("X");
  double largest = 0.0;
  for (const double x : x2) largest = std::max(largest, std::fabs(x));
  EXPECT_EQ(limit, largest); // below the limit, the largest element comes back
  const vec zz = read_doubles("Z");
  vec dg(m);
  for (i64 i = 0; i < m; ++i) dg[i] = g2[i] - g[i];
  const vec hdg = history_times(zz, 1, dg);
  for (i64 i = 0; i < m; ++i) EXPECT_NEAR(hdg[i], x1[i], 1e-14) << i;
  const vec h2 = history_times(zz, 1, g2);
  for (i64 i = 0; i < m; ++i) EXPECT_NEAR(x2[i], -h2[i], 1e-14) << i;

  // A small gradient change against the step, y = -a s with a |s|^2 > a^2 s.H s, so that
  // r = (y.H y + s.y) / (s.y)^2 < 0: nothing is stored.
  const vec before = read_doubles("Z");
  const vec hx2 = history_times(before, 1, x2);
  double ss = 0, shs = 0;
  for (i64 i = 0; i < m; ++i) ss += x2[i] * x2[i], shs += x2[i] * hx2[i];
  const double a = 0.5 * ss / shs;
  vec g3 = g2;
  for (i64 i = 0; i < m; ++i) g3[i] = g2[i] - a * x2[i];
  grad = read_doubles("G");
  std::copy(g3.begin(), g3.end(), grad.begin());
  write_doubles("G", grad);
  limit = 10.0;
  scf_bfgs_step("X", "G", "Z", limit, count, m, true);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(read_doubles("Z"), before);
  const vec x3 = read_doubles("X"), h3 = history_times(before, 1, g3);
  for (i64 i = 0; i < m; ++i) EXPECT_NEAR(x3[i], -h3[i], 1e-14) << i;
}

// ---- Canonicalisation, rotation gradient, weighted density --------------------------------------

TEST_F(ScfHf, CanonicalizeSkipsAnEmptyBlock) {
  constexpr int n = 6;
  const vec c0 = orthonormal_columns(n);
  const vec fa = pattern(packed_size(n), 0.61, 0.7), fb = pattern(packed_size(n), 0.43, 0.2);
  for (const int l : {0, 2}) {
    SCOPED_TRACE(l);
    testing::reset_store();
    if (mp_master()) {
      write_doubles("C", c0);
      write_doubles("Fa", fa);
      write_doubles("Fb", fb);
    }
    // Blocks of 2, l and 4 - l columns; with l = 2 the mean of Fa and Fb.
    scf_canonicalize("Fa", l ? "Fb" : "", "C", "e", l ? "dS" : "", n, 2, l);
    if (!mp_master()) continue;
    vec f = fa;
    if (l)
      for (std::size_t x = 0; x < f.size(); ++x) f[x] = 0.5 * (fa[x] + fb[x]);
    const vec c = read_doubles("C"), e = read_doubles("e");
    const int bounds[4] = {0, 2, 2 + l, n};
    for (int b = 0; b < 3; ++b) {
      // Same span per block, diagonal within it, energies ascending.
      vec p0(packed_size(n), 0.0), p1(packed_size(n), 0.0);
      for (int k = bounds[b]; k < bounds[b + 1]; ++k)
        for (int i = 0; i < n; ++i)
          for (int j = 0; j <= i; ++j) {
            p0[packed_slot(i, j)] += c0[k * n + i] * c0[k * n + j];
            p1[packed_slot(i, j)] += c[k * n + i] * c[k * n + j];
          }
      EXPECT_LT(max_difference(p0, p1), 1e-12) << b;
      for (int i = bounds[b]; i < bounds[b + 1]; ++i) {
        EXPECT_NEAR(packed_bilinear(f, &c[i * n], &c[i * n], n), e[i], 1e-12);
        if (i > bounds[b]) {
          EXPECT_LE(e[i - 1], e[i]);
        }
        for (int j = bounds[b]; j < i; ++j)
          EXPECT_NEAR(packed_bilinear(f, &c[i * n], &c[j * n], n), 0.0, 1e-12);
      }
    }
    if (l) {
      const vec ds = read_doubles("dS");
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(ds[i],
                    0.5 * (packed_bilinear(fa, &c[i * n], &c[i * n], n) -
                           packed_bilinear(fb, &c[i * n], &c[i * n], n)),
                    1e-12);
    }
  }
}

TEST_F(ScfHf, RotationGradientAndWeightedDensity) {
  constexpr int n = 7, na = 3, nb = 2;
  const vec c = orthonormal_columns(n);
  const vec fa = pattern(packed_size(n), 0.61, 0.7), fb = pattern(packed_size(n), 0.43, 0.2);
  if (mp_master()) {
    write_doubles("Ca", c);
    write_doubles("Cb", c);
    write_doubles("Fa", fa);
    write_doubles("Fb", fb);
  }
  const auto G = [&](int i, int k, const vec& f) {
    return packed_bilinear(f, &c[i * n], &c[k * n], n);
  };
  // Restricted open with na = nb is the unrestricted alpha block.
  const double gr = scf_rotation_gradient("Gr", "Fa", "Fb", "Ca", "Ca", n, na, na, 1);
  const double gu = scf_rotation_gradient("Gu", "Fa", "Fb", "Ca", "Cb", n, na, 0, 0);
  // Restricted open shell with an open orbital.
  scf_rotation_gradient("Go", "Fa", "Fb", "Ca", "Ca", n, na, nb, 1);
  scf_energy_weighted_density("W", "Fa", "Fb", "Ca", "Cb", n, na, nb, 1);
  scf_energy_weighted_density("W2", "Fa", "Fb", "Ca", "Cb", n, na, na, 1);
  if (!mp_master()) return;
  const vec vr = read_doubles("Gr"), vu = read_doubles("Gu"), vo = read_doubles("Go");
  ASSERT_EQ(vr.size(), std::size_t(na * (n - na)));
  EXPECT_LT(max_difference(vr, vu), 1e-14);
  EXPECT_EQ(gr, gu);
  for (int k = 0; k < na; ++k)
    for (int a = na; a < n; ++a) EXPECT_NEAR(vr[k * (n - na) + a - na], G(a, k, fa), 1e-12);
  ASSERT_EQ(vo.size(), std::size_t(nb * (na - nb) + nb * (n - na) + (na - nb) * (n - na)));
  std::size_t at = 0;
  for (int k = 0; k < nb; ++k)
    for (int a = nb; a < na; ++a) EXPECT_NEAR(vo[at++], G(a, k, fb), 1e-12);
  for (int k = 0; k < nb; ++k)
    for (int a = na; a < n; ++a) EXPECT_NEAR(vo[at++], 0.5 * (G(a, k, fa) + G(a, k, fb)), 1e-12);
  for (int k = nb; k < na; ++k)
    for (int a = na; a < n; ++a) EXPECT_NEAR(vo[at++], G(a, k, fa), 1e-12);
  // W = -sum_spin C_o (C_o^T F C_o) C_o^T; the first nb alpha orbitals with Fb for beta.
  const vec w = read_doubles("W"), w2 = read_doubles("W2");
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double x = 0, x2 = 0;
      for (int k = 0; k < na; ++k)
        for (int l = 0; l < na; ++l) {
          const double t = c[k * n + i] * c[l * n + j];
          x -= t * G(k, l, fa);
          if (k < nb && l < nb) x -= t * G(k, l, fb);
          x2 -= 2 * t * G(k, l, fa);
        }
      EXPECT_NEAR(w[packed_slot(i, j)], x, 1e-12);
      EXPECT_NEAR(w2[packed_slot(i, j)], x2, 1e-12);
    }
}

// ---- Outer update -------------------------------------------------------------------------------

TEST_F(ScfHf, OuterUpdate) {
  if (!mp_master()) return;
  constexpr int n = 3;
  const vec xy = {1.0, 2.0, -1.0, 0.5, 0.0, 3.0}, p0 = {1, 2, 3, 4, 5, 6};
  write_doubles("P", p0);
  write_doubles("V", xy);
  scf_outer_update("P", "V", n, 2, 1);
  vec p = read_doubles("P");
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      EXPECT_NEAR(p[packed_slot(i, j)],
                  p0[packed_slot(i, j)] - 0.5 * (xy[i] * xy[3 + j] + xy[3 + i] * xy[j]), 1e-15);
  scf_outer_update("P", "V", n, 1, 0);
  p = read_doubles("P");
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(p[packed_slot(i, j)], -xy[i] * xy[j]);
  EXPECT_FATAL(scf_outer_update("P", "V", n, 3, 0), "3 vectors");
}

// ---- Orbital-basis operations: orthonormalisation, blocks, DIIS error, open-shell Fock ---------

// A metric close to the unit matrix and orbitals orthonormal in it.
vec test_metric(int n) {
  vec s = pattern(packed_size(n), 0.83, 0.4);
  for (double& x : s) x *= 0.05;
  for (int i = 0; i < n; ++i) s[packed_slot(i, i)] = 1.0;
  return s;
}
vec metric_orthonormal(const vec& s, int n) {
  vec c = pattern(std::size_t(n) * n, 0.37, 0.2);
  for (int i = 0; i < n; ++i) c[i * n + i] += 2.0;
  orthonormalize_metric(s.data(), c.data(), n);
  return c;
}
// Dense Q^T F Q (element (i, j) at j n + i).
vec to_mo(const vec& F, const vec& q, int n) {
  vec m(std::size_t(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m[j * n + i] = packed_bilinear(F, &q[i * n], &q[j * n], n);
  return m;
}

TEST_F(ScfHf, OrthonormalizeSplitKeepsTheLeadingVectors) {
  constexpr int n = 6, k = 2;
  const vec s = test_metric(n);
  // Independent columns: a pattern over a diagonal.
  vec first = pattern(n * n, 0.21, 0.9), second = pattern(n * n, 0.5, 0.1);
  for (int i = 0; i < n; ++i) first[i * n + i] += 2.0, second[i * n + i] -= 2.0;
  if (mp_master()) {
    write_doubles("S", s);
    write_doubles("A", first);
    write_doubles("B", second);
  }
  scf_orthonormalize_split("S", "A", "B", n, k);
  if (!mp_master()) return;
  const vec b = read_doubles("B");
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      EXPECT_NEAR(packed_bilinear(s, &b[i * n], &b[j * n], n), i == j ? 1.0 : 0.0, 1e-12);
  // Gram-Schmidt in order: the first vector is the normalised first vector of A, the second
  // lies in the span of A's first two, the third is B's third made orthogonal to them.
  const double norm = std::sqrt(packed_bilinear(s, &first[0], &first[0], n));
  for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], first[i] / norm, 1e-12);
  EXPECT_LT(max_difference(packed_density(b, n, k),
                           [&] {
                             vec q = first;
                             orthonormalize_metric(s.data(), q.data(), n);
                             return packed_density(q, n, k);
                           }()),
            1e-12);
  EXPECT_GT(std::fabs(packed_bilinear(s, &b[2 * n], &second[2 * n], n)), 0.1);
}

TEST_F(ScfHf, MoBlockDiisErrorAndOpenShellFock) {
  constexpr int n = 6, k = 2, l = 1;
  const vec s = test_metric(n), q = metric_orthonormal(s, n);
  const vec fa = pattern(packed_size(n), 0.61, 0.7), fb = pattern(packed_size(n), 0.43, 0.2),
            pmo = pattern(packed_size(n), 0.29, 0.5);
  vec occupied = q;
  for (double& x : occupied) x += 0.01 * std::cos(3.0 * x); // other occupied orbitals
  if (mp_master()) {
    write_doubles("S", s);
    write_doubles("Q", q);
    write_doubles("Qo", occupied);
    write_doubles("Fa", fa);
    write_doubles("Fb", fb);
    write_doubles("P", pmo);
    dic_alloc("E", 8 * 3 * packed_size(n));
  }
  scf_mo_block_to_ao("X", "P", "Q", n, 1, 3);
  scf_rohf_fock("R", "Fa", "Fb", "S", "Q", k, l, n);
  vec overlaps(3, -1.0);
  scf_diis_error("E", "S", "Fa", "Qo", "Q", overlaps, k, n, 1, 2);
  if (!mp_master()) return;
  // Q_s P_ss Q_s^T over orbitals 1..3.
  const vec x = read_doubles("X");
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double want = 0;
      for (int a = 1; a < 4; ++a)
        for (int b = 1; b < 4; ++b) want += q[a * n + i] * packed_element(pmo, a, b) * q[b * n + j];
      EXPECT_NEAR(x[packed_slot(i, j)], want, 1e-12);
    }
  // In the orbital basis the effective Fock matrix is the mean with two blocks replaced.
  const vec r = to_mo(read_doubles("R"), q, n), ma = to_mo(fa, q, n), mb = to_mo(fb, q, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int hi = std::max(i, j), lo = std::min(i, j);
      const std::size_t at = std::size_t(j) * n + i;
      double want = 0.5 * (ma[at] + mb[at]);
      if (hi >= k && hi < k + l && lo < k) want = mb[at];      // open x closed
      if (hi >= k + l && lo >= k && lo < k + l) want = ma[at]; // virtual x open
      EXPECT_NEAR(r[at], want, 1e-12) << i << " " << j;
    }
  // Error vector: P R^T - R P^T with P = Q^T F Q_o, R = Q^T S Q_o, in slot 1; its norm.
  const vec e = read_doubles("E");
  double norm = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double want = 0;
      for (int o = 0; o < k; ++o) {
        const double p_i = packed_bilinear(fa, &q[i * n], &occupied[o * n], n),
                     p_j = packed_bilinear(fa, &q[j * n], &occupied[o * n], n),
                     r_i = packed_bilinear(s, &q[i * n], &occupied[o * n], n),
                     r_j = packed_bilinear(s, &q[j * n], &occupied[o * n], n);
        want += p_i * r_j - r_i * p_j;
      }
      EXPECT_NEAR(e[packed_size(n) + packed_slot(i, j)], want, 1e-12);
      norm += want * want;
    }
  EXPECT_GT(norm, 1e-4);
  EXPECT_NEAR(overlaps[1], norm, 1e-12);
  EXPECT_EQ(overlaps[0], 0.0);  // slot 0 still zero
  EXPECT_EQ(overlaps[2], -1.0); // beyond the count
}

TEST_F(ScfHf, DiisDiagonalizeKeepsOrbitalsWithTheirEigenvectors) {
  constexpr int n = 5;
  const vec s = test_metric(n), q = metric_orthonormal(s, n);
  // F = S Q diag(f) Q^T S with energies out of order: the orbitals are eigenvectors already.
  const vec f = {0.3, -0.5, 0.9, 0.1, -0.2};
  vec sq(std::size_t(n) * n, 0.0);
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) sq[k * n + i] += packed_element(s, i, j) * q[k * n + j];
  vec fock(2 * packed_size(n), 0.0);
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) fock[packed_slot(i, j)] += f[k] * sq[k * n + i] * sq[k * n + j];
  // Slot 1 holds garbage with weight zero; slot 0 is scaled by the weight 1.
  for (i64 x = 0; x < packed_size(n); ++x) fock[packed_size(n) + x] = 1e3;
  if (mp_master()) {
    write_doubles("F", fock);
    write_doubles("Q", q);
  }
  const vec weights = {1.0, 0.0};
  scf_diis_diagonalize("F", "Q", "e", weights, 2, 1, n, 2);
  if (!mp_master()) return;
  const vec c = read_doubles("Q"), e = read_doubles("e");
  // Blocks {0, 1}, {2}, {3, 4}, each sorted: orbitals 1, 0 | 2 | 4, 3 up to sign.
  const int from[n] = {1, 0, 2, 4, 3};
  for (int j = 0; j < n; ++j) {
    EXPECT_NEAR(e[j], f[from[j]], 1e-12);
    const double overlap = packed_bilinear(s, &c[j * n], &q[from[j] * n], n);
    EXPECT_NEAR(std::fabs(overlap), 1.0, 1e-10) << j;
  }
}

// ---- DIIS
// ----------------------------------------------------------------------------------------

TEST_F(ScfHf, DiisWeights) {
  struct diis_case {
    const char* label;
    int n;
    vec B, c;
  };
  const diis_case cases[] = {
      {"one vector", 1, {42.0}, {1.0}},
      {"one vector, zero", 1, {0.0}, {1.0}},
      {"diagonal 1, 4", 2, {1.0, 0.0, 4.0}, {0.8, 0.2}},
      {"all zero", 3, {0, 0, 0, 0, 0, 0}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
      {"two identical error vectors", 2, {2.5, 2.5, 2.5}, {0.5, 0.5}},
  };
  for (const diis_case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const double scale : {1.0, 1e-9, 3e7}) {
      vec b = c.B;
      for (double& x : b) x *= scale;
      vec w(c.n, -7.0);
      diis_solve(b, w, c.n);
      for (int j = 0; j < c.n; ++j) EXPECT_NEAR(w[j], c.c[j], 1e-12) << scale << " " << j;
    }
  }
  // A general B: the weights minimise c^T B c under sum c = 1, whatever the scale of B.
  const vec B = {2.0, 0.3, 1.5, -0.2, 0.4, 1.1};
  vec c1(3), c2(3);
  diis_solve(B, c1, 3);
  vec scaled = B;
  for (double& x : scaled) x *= 1e-6;
  diis_solve(scaled, c2, 3);
  EXPECT_LT(max_difference(c1, c2), 1e-12);
  // Stationarity: B c = lambda 1.
  vec bc(3, 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) bc[i] += packed_element(B, i, j) * c1[j];
  EXPECT_NEAR(c1[0] + c1[1] + c1[2], 1.0, 1e-14);
  EXPECT_NEAR(bc[0], bc[1], 1e-12);
  EXPECT_NEAR(bc[0], bc[2], 1e-12);
}

TEST_F(ScfHf, DiisPrintNewestFirst) {
  const vec c = {0.1, 0.2, 0.3, 0.4};
  const std::string out = testing::capture_stdout([&] { diis_print(c, 1, 4); });
  EXPECT_EQ(out, " diis:   0.20000   0.10000   0.40000   0.30000\n");
}

// ---- The driver
// ------------------------------------------------------------------------------------

constexpr double psi4_bohr = 0.52917721067; // the reference energies' conversion

struct hf_molecule {
  const char* label;
  std::vector<int> z;
  std::vector<double> angstrom;
  int na, nb, restrict;
  double energy; // psi4 1.3.2, HF/cc-pVDZ (energies.json)
};
const hf_molecule water{"h2o",
                        {8, 1, 1},
                        {0.0, 0.0, 0.117790, 0.0, 0.755453, -0.471161, 0.0, -0.755453, -0.471161},
                        5,
                        5,
                        1,
                        -76.026767997355};
const hf_molecule methyl{
    "ch3",
    {6, 1, 1, 1},
    {0.0, 0.0, 0.0, 1.079, 0.0, 0.0, -0.5395, 0.934441, 0.0, -0.5395, -0.934441, 0.0},
    5,
    4,
    0,
    -39.563806764955};
// Restricted open shell: psi4 1.3.2 ROHF with the settings of the UHF reference, run offline.
const hf_molecule methyl_rohf{"ch3 rohf", methyl.z, methyl.angstrom, 5, 4, 1, -39.559637670691};

// Collective: the molecule with cc-pVDZ, its one-electron matrices S and H, the shell-pair
// estimates QNN and (stored) the integral record VNNNN, the result records, and core-Hamiltonian
// start orbitals in Ca and Cb. Returns n and the nuclear repulsion (node 0).
struct prepared {
  eri_store_test::system sys;
  double nuclear = 0.0;
  int n() const { return sys.n(); }
};
prepared prepare(const hf_molecule& mol, bool stored) {
  std::vector<double> bohr(mol.angstrom);
  for (double& x : bohr) x /= psi4_bohr;
  prepared p{
      eri_store_test::make_system(mol.z, bohr, eri_store_test::library_basis("cc-pvdz.in", false))};
  const int n = p.n();
  int1e_step_records names;
  names.h = "H";
  names.t = "T";
  double moments[9];
  const double field[3] = {0, 0, 0};
  testing::capture_stdout([&] {
    one_electron_integrals(names, &p.nuclear, field, moments, 0, 1e-15);
    two_electron_integrals("Molecule", "Basis", "QNN", stored ? "VNNNN" : "", {}, 0, 0, 0, 1e-14);
  });
  if (!mp_master()) return p;
  const i64 pk = packed_size(n);
  eri_store_test::write_core_hamiltonian_orbitals(n);
  for (const char* name : {"ea", "eb"}) dic_alloc(name, 8 * i64{n});
  for (const char* name : {"Da", "Db", "Fa", "Fb", "D", "W", "FJ"}) dic_alloc(name, 8 * pk);
  return p;
}

struct run_result {
  int converged = 0;
  scf_energy_terms energy;
  std::string out;
  std::vector<std::string> lines; // the iteration lines
};
run_result run(const hf_molecule& mol, bool stored, int iterations, double convergence,
               const prepared& p, int nactive = 0, double threshold = 1e-14) {
  run_result r;
  r.energy.nuclear = p.nuclear;
  scf_hf_settings set;
  set.n = p.n();
  set.na = mol.na;
  set.nb = mol.nb;
  set.restrict = mol.restrict;
  set.iterations = iterations;
  set.convergence = convergence;
  set.threshold = threshold;
  set.nactive = nactive;
  r.out = testing::capture_stdout([&] {
    r.converged = stored ? scf_hf_stored({}, set, r.energy) : scf_hf_direct({}, set, r.energy);
  });
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    int pass;
    if (line.size() > 60 && std::sscanf(line.c_str(), "%d", &pass) == 1) r.lines.push_back(line);
  }
  return r;
}

TEST_F(ScfHf, ReferenceEnergies) {
  struct energy_case {
    const hf_molecule* mol;
    bool stored;
  };
  double water_stored = 0;
  for (const energy_case& c : {energy_case{&water, true}, energy_case{&water, false},
                               energy_case{&methyl, true}, energy_case{&methyl_rohf, false}}) {
    SCOPED_TRACE(std::string(c.mol->label) + (c.stored ? " stored" : " direct"));
    testing::reset_store();
    const prepared p = prepare(*c.mol, c.stored);
    const run_result r = run(*c.mol, c.stored, 48, 1e-7, p);
    EXPECT_EQ(r.converged, 1);
    if (!mp_master()) continue;
    EXPECT_NEAR(r.energy.total, c.mol->energy, 1e-8) << r.out;
    // The direct passes between whole builds add the build of the density change: the last
    // pass, a whole build, meets the stored route's energy.
    if (c.mol == &water && c.stored) water_stored = r.energy.total;
    if (c.mol == &water && !c.stored) EXPECT_NEAR(r.energy.total, water_stored, 1e-11);
    EXPECT_NE(r.out.find("\n Hartree-Fock Equations:\n it.       energy         change         "
                         "gradient     change       time"),
              std::string::npos);
    EXPECT_NE(r.out.find(" converged!\n"), std::string::npos);
    EXPECT_EQ(r.out.find("no convergence"), std::string::npos);
    ASSERT_GE(r.lines.size(), 2u) << r.out;
    for (const std::string& line : r.lines) {
      double e, change, g, step;
      ASSERT_EQ(std::sscanf(line.c_str(), "%*d%lf%lf%lf%lf", &e, &change, &g, &step), 4) << line;
      EXPECT_LE(step, 0.5) << line;
      EXPECT_EQ(line.size(), c.stored ? 72u : 85u) << line;
    }
    // The results: orbitals canonical for the final Fock matrix (the mean of both spins for the
    // restricted open shell) and S-orthonormal, the densities and W from them.
    const int n = p.n(), na = c.mol->na, nb = c.mol->nb;
    const bool open = c.mol->restrict != 0 && na != nb;
    const vec ca = read_doubles("Ca"), ea = read_doubles("ea"), s = read_doubles("S"),
              da = read_doubles("Da"), w = read_doubles("W");
    vec fa = read_doubles("Fa");
    if (open) {
      const vec fb = read_doubles("Fb");
      for (std::size_t x = 0; x < fa.size(); ++x) fa[x] = 0.5 * (fa[x] + fb[x]);
    }
    EXPECT_LT(max_difference(da, packed_density(ca, n, na)), 1e-12);
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(packed_bilinear(fa, &ca[i * n], &ca[i * n], n), ea[i], 1e-10);
      for (int j = 0; j <= i; ++j)
        EXPECT_NEAR(packed_bilinear(s, &ca[i * n], &ca[j * n], n), i == j ? 1.0 : 0.0, 1e-10);
    }
    if (!open)
      for (int a = na; a < n; ++a)
        for (int k = 0; k < na; ++k)
          EXPECT_NEAR(packed_bilinear(fa, &ca[a * n], &ca[k * n], n), 0.0, 2e-7);
    if (c.mol->restrict != 0 && !open) {
      // W = -2 sum_i e_i c_i c_i^T over the occupied orbitals.
      vec want(packed_size(n), 0.0);
      for (int k = 0; k < na; ++k)
        for (int i = 0; i < n; ++i)
          for (int j = 0; j <= i; ++j)
            want[packed_slot(i, j)] -= 2 * ea[k] * ca[k * n + i] * ca[k * n + j];
      EXPECT_LT(max_difference(w, want), 1e-10);
      EXPECT_EQ(read_doubles("Cb"), ca);
    }
    if (c.mol->restrict == 0) {
      const vec cb = read_doubles("Cb");
      EXPECT_LT(max_difference(read_doubles("Db"), packed_density(cb, n, nb)), 1e-12);
    }
    // Work records are gone: the result records are again the newest.
    EXPECT_EQ(dic_exists("scfG"), 0);
    EXPECT_EQ(dic_exists("scfCa0"), 0);
    for (const char* work : {"FKa", "FKb", "scfDa1", "scfDb1", "scfJ1"})
      EXPECT_EQ(dic_exists(work), 0) << work;
  }
}

// The change builds leave differences that add up to about ten times the integral threshold in
// the gradient (water, cc-pVDZ): direct runs asked for 1e-9 must still converge (at threshold
// 1e-9 they stalled at that level, at 1e-10 too from other start orbitals, and the quasi-Newton
// steps taken on such gradients ran off, once to -72 Eh).
TEST_F(ScfHf, DirectRunsConvergeTightly) {
  for (const double threshold : {1e-9, 1e-10}) {
    SCOPED_TRACE(threshold);
    testing::reset_store();
    const prepared p = prepare(water, false);
    const run_result r = run(water, false, 48, 1e-9, p, 0, threshold);
    EXPECT_EQ(r.converged, 1);
    if (!mp_master()) continue;
    EXPECT_NEAR(r.energy.total, water.energy, 10 * threshold) << r.out;
    EXPECT_EQ(r.out.find("no convergence"), std::string::npos) << r.out;
    EXPECT_LT(r.lines.size(), 30u) << r.out;
  }
}

TEST_F(ScfHf, ElectronCountsThatDoNotFitStop) {
  if (mp_nodes() > 1) GTEST_SKIP(); // a stop on node 0 ends every node
  struct count_case {
    int na, nb, n;
  };
  for (const count_case& c : {count_case{4, 5, 10}, count_case{11, 3, 10}, count_case{2, -1, 10}}) {
    scf_hf_settings set;
    set.na = c.na, set.nb = c.nb, set.n = c.n;
    scf_energy_terms e;
    EXPECT_FATAL(scf_hf_stored({}, set, e), "do not fit 10 basis functions");
    EXPECT_FATAL(scf_hf_direct({}, set, e), "do not fit 10 basis functions");
  }
}

TEST_F(ScfHf, LoopControl) {
  const prepared p = prepare(water, true);
  const vec c0 = mp_master() ? read_doubles("Ca") : vec{};
  // One pass: canonicalised, not rotated.
  run_result r = run(water, true, 1, 1e-6, p);
  EXPECT_EQ(r.converged, 0);
  if (mp_master()) {
    ASSERT_EQ(r.lines.size(), 1u) << r.out;
    EXPECT_EQ(r.lines[0].substr(0, 4), "   0");
    EXPECT_NE(r.out.find(" no convergence!\n"), std::string::npos);
    const int n = p.n();
    const vec ca = read_doubles("Ca"), ea = read_doubles("ea"), fa = read_doubles("Fa");
    EXPECT_LT(max_difference(packed_density(ca, n, 5), packed_density(c0, n, 5)), 1e-12);
    for (int i = 1; i < 5; ++i) {
      EXPECT_LE(ea[i - 1], ea[i]);
    }
    for (int i = 0; i < n; ++i)
      for (int j = (i < 5 ? 0 : 5); j < i; ++j)
        EXPECT_NEAR(packed_bilinear(fa, &ca[i * n], &ca[j * n], n), 0.0, 1e-10);
    // The virtual orbitals are canonical ones, not those that came in.
    EXPECT_GT(max_difference(vec(ca.begin() + 5 * n, ca.end()), vec(c0.begin() + 5 * n, c0.end())),
              1e-3);
    write_doubles("Ca", c0);
  }
  // With `Nactive` the incoming virtual orbitals stay (the occupied space did not move).
  r = run(water, true, 1, 1e-6, p, 1);
  if (mp_master()) {
    const int n = p.n();
    const vec ca = read_doubles("Ca");
    EXPECT_LT(max_difference(vec(ca.begin() + 5 * n, ca.end()), vec(c0.begin() + 5 * n, c0.end())),
              1e-10);
  }
  // Five passes without convergence: passes 0 to 4, then the message.
  r = run(water, true, 5, 0.0, p);
  EXPECT_EQ(r.converged, 0);
  if (!mp_master()) return;
  ASSERT_EQ(r.lines.size(), 5u) << r.out;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::atoi(r.lines[i].c_str()), i);
  EXPECT_EQ(r.out.find("converged!"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.find(r.lines[4]) + r.lines[4].size(), 18), "\n no convergence!\n");
}

} // namespace
} // namespace molvane
