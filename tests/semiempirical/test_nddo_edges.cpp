// Edge cases of the NDDO matrix elements as one table each: one atom, hydrogen only, the
// function order, two atoms at one position, no core functions, zero resonance, the monopole
// model, the spherical correction, the own core, translation sums, the core-core closed forms
// and the exponent rule; and the same arrays on every process of a run.
#include "semiempirical/nddo/nddo_attraction.h"
#include "semiempirical/nddo/nddo_core.h"
#include "semiempirical/nddo/nddo_eri.h"
#include "semiempirical/nddo/nddo_one_electron.h"
#include "tests/semiempirical/nddo_test_support.h"

#include <limits>

namespace molvane {
namespace {

using namespace testing;
using nddo_edges_test = store_test;

std::vector<double> packed(int n) {
  return std::vector<double>(std::size_t(n) * (n + 1) / 2, 0.0);
}

TEST_F(nddo_edges_test, AtomTable) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  const int z[] = {1, 1, 1, 1};
  const auto h = nddo_atom_table(data.data(), z, 4);
  EXPECT_EQ(h.first, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(h.nf, 4);
  EXPECT_EQ(h.nff, 4);
  EXPECT_EQ(h.electrons, 4);
  const int mixed[] = {22, 6, 1};
  const auto t = nddo_atom_table(data.data(), mixed, 3);
  EXPECT_EQ(t.first, (std::vector<int>{0, 9, 13, 14}));
  EXPECT_EQ(t.nff, 45 + 10 + 1);
  EXPECT_EQ(t.electrons, 4 + 4 + 1);
  EXPECT_EQ(t.element[1], &data[6]);
  const int one[] = {8};
  EXPECT_EQ(nddo_atom_table(data.data(), one, 1).first, (std::vector<int>{0, 4}));
  const int absent[] = {6, 7};
  EXPECT_FATAL(nddo_atom_table(data.data(), absent, 2), "no element N (atom 2)");
}

// One titanium atom: unit overlap (to the expansion), diag(h) from the resonance, zero kinetic
// one-centre blocks, the core-core energy E0, a zero gradient, the dipole Z R, and the function
// order s, p(z, x, y), d seen in the dipole integrals.
TEST_F(nddo_edges_test, OneAtom) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  const nddo_test_molecule ti(data, {22}, {0.3, -0.4, 0.7});
  const nddo_molecule m = ti.view();
  auto S = packed(9), H = packed(9), T = packed(9);
  nddo_overlap(S.data(), m);
  nddo_resonance(H.data(), 1, m);
  nddo_kinetic(T.data(), 1, m);
  const double h[3] = {-0.8, -0.3, -0.9};
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j <= i; ++j) {
      EXPECT_NEAR(packed_element(S, i, j), i == j ? 1.0 : 0.0, 2e-6) << i << " " << j;
      const int l = i == 0 ? 0 : i < 4 ? 1 : 2;
      EXPECT_EQ(packed_element(H, i, j), i == j ? h[l] : 0.0);
      EXPECT_EQ(packed_element(T, i, j), 0.0);
    }
  const double F[3] = {0.0, 0.0, 0.02};
  EXPECT_EQ(nddo_core_energy(nullptr, m), -57.0);
  EXPECT_NEAR(nddo_core_energy(F, m), -57.0 + 4 * 0.7 * 0.02, 1e-15);
  double g[3], moments[9];
  nddo_core_gradient_moments(g, moments, nullptr, m);
  EXPECT_EQ(g[0], 0.0);
  EXPECT_EQ(moments[0], 4 * 0.3);
  EXPECT_EQ(moments[2], 4 * 0.7);
  nddo_core_gradient_moments(g, moments, F, m);
  EXPECT_EQ(g[2], 4 * 0.02);
  // Dipole integrals about the origin: <s|r|p> is along z for function 1, x for 2, y for 3.
  std::vector<double> dip(3 * 45);
  nddo_dipole_integrals(dip.data(), m);
  const int along[3] = {2, 3, 1}; // x, y, z
  for (int x = 0; x < 3; ++x)
    for (int p = 1; p < 4; ++p) {
      const std::vector<double> Dx(dip.begin() + 45 * x, dip.begin() + 45 * (x + 1));
      if (p == along[x])
        EXPECT_GT(std::abs(packed_element(Dx, p, 0)), 0.1) << x << " " << p;
      else
        EXPECT_NEAR(packed_element(Dx, p, 0), 0.0, 1e-15) << x << " " << p;
    }
  // The diagonal of x about the origin is R_x times the norm.
  EXPECT_NEAR(packed_element(std::vector<double>(dip.begin(), dip.begin() + 45), 5, 5), 0.3, 1e-5);
  // Electronic moments of a density with one electron in the s function: the dipole moves by
  // -R, whatever the off-diagonal blocks hold (flag 0).
  auto D = packed(9);
  D[0] = 1.0;
  double mom[9] = {};
  nddo_electronic_moments(D.data(), mom, 0, m);
  EXPECT_NEAR(mom[0], -0.3 * packed_element(S, 0, 0), 1e-15);
  // The pair array holds the packed triangle of (AA|AA) only; the full and ket arrays hold the
  // same integrals (there with na word 2 and the scale factor).
  std::vector<double> pair(45 * 46 / 2), full(45 * 46 / 2), ket(45 * 45);
  nddo_pair_eri2c(pair.data(), m);
  nddo_eri_full(full.data(), m);
  nddo_eri_ket_onecentre(ket.data(), m);
  EXPECT_GT(pair[0], 0.2);
  EXPECT_EQ(full[0], ket[0]);
  EXPECT_NE(full[0], pair[0]);
}

// Two atoms at one position are two centres: the (AA|BB) block of two hydrogens uses av and
// na word 2; the core-core terms refuse the geometry, naming the atoms.
TEST_F(nddo_edges_test, TwoAtomsAtOnePosition) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  const nddo_test_molecule hh(data, {1, 1}, {0.1, 0.2, 0.3, 0.1, 0.2, 0.3});
  std::vector<double> pair(3);
  nddo_pair_eri2c(pair.data(), hh.view());
  const double* at = hh.xyz.data();
  const nddo_shell v{at, 1.21, 1, 0}, u{at, 1.25, 1, 0};
  double av_value, au_value;
  nddo_sto_eri2(&av_value, v, v, v, v, 0, 4);
  nddo_sto_eri2(&au_value, u, u, u, u, 0, 3);
  EXPECT_EQ(pair[0], au_value);
  EXPECT_EQ(pair[1], av_value);
  EXPECT_EQ(pair[2], au_value);
  // Each atom's one-centre block feels the other's core.
  auto H = packed(2);
  nddo_core_attraction2c(H.data(), 0, hh.view());
  double own;
  nddo_sto_point_attraction(&own, {at, 1.21, 1, 0}, {at, 1.21, 1, 0}, at + 3, 0, 4);
  double self;
  nddo_sto_point_attraction(&self, {at, 1.21, 1, 0}, {at, 1.21, 1, 0}, at, 0, 2);
  EXPECT_NEAR(H[0], -own - self, 1e-15);
  EXPECT_FATAL(nddo_core_energy(nullptr, hh.view()), "atoms 1 and 2 are at the same position");
}

// Resonance and projector cases: beta = 0 computes no integral (a NaN exponent stays out), no
// core functions leave the projector and its gradient alone, own cores left out of one-centre
// blocks.
TEST_F(nddo_edges_test, ResonanceAndProjector) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  nddo_test_molecule oh(data, {8, 1}, {0.0, 0.0, 0.0, 0.5, 1.2, -0.7});
  for (auto& r : oh.records) std::fill(r.ah, r.ah + 4, std::numeric_limits<double>::quiet_NaN());
  auto H = packed(5);
  nddo_resonance(H.data(), 0, oh.view());
  for (double x : H) EXPECT_EQ(x, 0.0);
  const auto X = random_packed(5, 2);
  auto P = X;
  std::vector<double> grad(6, 0.0);
  nddo_core_projector(P.data(), 1, oh.view());
  nddo_core_projector_grad(X.data(), grad.data(), oh.view());
  EXPECT_EQ(P, X);
  for (double x : grad) EXPECT_EQ(x, 0.0);
  // Carbon's core: with flag 1 its own one-centre block keeps nothing; the hydrogen's keeps
  // carbon's core; the two-centre block is the same with either flag.
  const nddo_test_molecule ch(data, {6, 1}, {0.0, 0.0, 0.0, 0.5, 1.2, -0.7});
  auto P0 = packed(5), P1 = packed(5);
  nddo_core_projector(P0.data(), 0, ch.view());
  nddo_core_projector(P1.data(), 1, ch.view());
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(packed_element(P1, i, j), 0.0, 1e-14);
  EXPECT_GT(packed_element(P0, 0, 0), 0.1);
  EXPECT_EQ(packed_element(P1, 4, 4), packed_element(P0, 4, 4));
  EXPECT_GT(packed_element(P1, 4, 4), 0.0);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(packed_element(P1, 4, j), packed_element(P0, 4, j));
}

// Core attraction: the monopole model changes only shell diagonals, constant per shell; the
// spherical correction replaces av by aq for s and vanishes with aq = av; mode -1 on one atom.
TEST_F(nddo_edges_test, CoreAttraction) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  nddo_test_molecule mol(data, {22, 6, 8}, {0.0, 0.0, 0.0, 1.9, 0.5, -0.4, -0.6, 2.2, 1.0});
  nddo_test_molecule monopole = mol;
  for (auto& r : monopole.records) r.model[2] = 0;
  const int n = 17;
  auto Hm = packed(n);
  nddo_core_attraction2c(Hm.data(), 0, monopole.view());
  const int shell_of[17] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 3, 4, 4, 4, 5, 6, 6, 6};
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) EXPECT_EQ(packed_element(Hm, i, j), 0.0) << i << " " << j;
  for (int i = 1; i < n; ++i)
    if (shell_of[i] == shell_of[i - 1])
      EXPECT_EQ(packed_element(Hm, i, i), packed_element(Hm, i - 1, i - 1)) << i;
  // Carbon's s function in oxygen's field: av = 1.6 replaced by aq = 1.58.
  const double* C = mol.xyz.data() + 3;
  const double* O = mol.xyz.data() + 6;
  std::vector<double> block(16);
  nddo_block_attraction2c(block.data(), C, O, mol.records[1], mol.records[2], 0);
  double s_aq, p_av[9];
  nddo_sto_point_attraction(&s_aq, {C, 1.58, 2, 0}, {C, 1.58, 2, 0}, O, 0, 4);
  EXPECT_NEAR(block[0], -6 * s_aq, 1e-15);
  // Oxygen's p shell in carbon's field, aq = av: the plain integrals.
  nddo_block_attraction2c(block.data(), O, C, mol.records[2], mol.records[1], 0);
  nddo_sto_point_attraction(p_av, {O, 2.02, 2, 1}, {O, 2.02, 2, 1}, C, 0, 4);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(block[(1 + j) * 4 + 1 + i], -4 * p_av[j * 3 + i], 1e-15);
  // Mode -1 on one atom: diag(h) minus its own core's attraction, with na word 0.
  const nddo_test_molecule o(data, {8}, {0.2, 0.1, -0.3});
  auto H1 = packed(4);
  nddo_core_attraction2c(H1.data(), -1, o.view());
  double own;
  nddo_sto_point_attraction(&own, {o.xyz.data(), 2.21, 2, 0}, {o.xyz.data(), 2.21, 2, 0},
                            o.xyz.data(), 0, 2);
  EXPECT_NEAR(H1[0], -1.5 + 6 * own, 1e-13);
  // The three-centre gradient of any density sums to zero over the atoms.
  const auto D = random_packed(n, 9);
  std::vector<double> grad(9, 0.0);
  nddo_core_attraction3c_grad(D.data(), grad.data(), mol.view());
  for (int x = 0; x < 3; ++x) EXPECT_NEAR(grad[x] + grad[3 + x] + grad[6 + x], 0.0, 1e-13);
}

// Two-electron cases: the exponent rule's seven cases against the Slater integrals with the
// expected exponents; the full gradient of an all-ones density on two atoms.
TEST_F(nddo_edges_test, TwoElectron) {
  if (!mp_master()) return;
  auto data = nddo_fixture_records();
  for (auto& r : data) std::fill(r.cw, r.cw + 4, 0.0);
  const nddo_test_molecule mol(data, {6, 1, 8}, {0.0, 0.0, 0.0, 1.1, 0.9, -0.8, -0.7, 0.4, 1.3});
  const nddo_molecule m = mol.view();
  // Exponents of the s shells: C au 1.7, av 1.6, ap 1.62, ah 1.6; H 1.25, 1.21, 1.22, 1.2; O 2.3,
  // 2.21, 2.18, 2.2.
  struct rule {
    int A, B, K, M;
    double za, zb, zk, zm;
  } rules[] = {
      {0, 0, 0, 0, 1.7, 1.7, 1.7, 1.7},   {0, 0, 1, 1, 1.6, 1.6, 1.21, 1.21},
      {0, 0, 0, 1, 1.62, 1.62, 1.6, 1.2}, {0, 0, 1, 2, 1.6, 1.6, 1.2, 2.2},
      {0, 1, 1, 1, 1.6, 1.2, 1.22, 1.22}, {0, 1, 2, 2, 1.6, 1.2, 2.21, 2.21},
      {0, 1, 2, 0, 1.6, 1.2, 2.2, 1.6},
  };
  for (const rule& r : rules) {
    const int nb[3] = {4, 1, 4};
    std::vector<double> block(nb[r.A] * nb[r.B] * nb[r.K] * nb[r.M]);
    nddo_block_eri4(block.data(), m.at(r.A), m.at(r.B), m.at(r.K), m.at(r.M), m.el(r.A), m.el(r.B),
                    m.el(r.K), m.el(r.M), 0);
    const int nr[3] = {2, 1, 2};
    double expected;
    nddo_sto_eri4(&expected, {m.at(r.A), r.za, nr[r.A], 0}, {m.at(r.B), r.zb, nr[r.B], 0},
                  {m.at(r.K), r.zk, nr[r.K], 0}, {m.at(r.M), r.zm, nr[r.M], 0}, 4);
    EXPECT_EQ(block[0], expected) << r.A << r.B << r.K << r.M;
  }
  // All-ones two-particle density on two atoms: opposite gradients.
  const nddo_test_molecule co(data, {6, 8}, {0.0, 0.0, 0.0, 0.4, -0.9, 1.6});
  const std::int64_t nh = 36;
  const std::vector<double> ones(nh * (nh + 1) / 2, 1.0);
  std::vector<double> grad(6, 0.0);
  nddo_eri_full_grad(ones.data(), grad.data(), co.view());
  for (int x = 0; x < 3; ++x) EXPECT_NEAR(grad[x] + grad[3 + x], 0.0, 1e-12);
  EXPECT_GT(std::abs(grad[2]), 1e-3);
  // Core-core: two atoms with the screening term off.
  const double R = std::sqrt(0.16 + 0.81 + 2.56);
  EXPECT_NEAR(nddo_core_energy(nullptr, co.view()), -37.5 - 74.0 + 4 * 6 / R, 1e-13);
}

// Every routine is node-local: the same arrays on every process.
TEST_F(nddo_edges_test, SameOnEveryProcess) {
  const auto data = nddo_fixture_records();
  const nddo_test_molecule mol(data, {22, 6, 1}, {0.0, 0.0, 0.0, 1.9, 0.5, -0.4, -0.6, 2.2, 1.0});
  const nddo_molecule m = mol.view();
  const int n = 14, nff = 45 + 10 + 1;
  std::vector<double> all;
  auto add = [&](const std::vector<double>& v) { all.insert(all.end(), v.begin(), v.end()); };
  auto S = packed(n), H = packed(n), P = packed(n);
  nddo_overlap(S.data(), m);
  nddo_core_attraction3c(H.data(), 1, m);
  nddo_core_projector(P.data(), 1, m);
  std::vector<double> pair(std::size_t(nff) * (nff + 1) / 2), grad(9, 0.0);
  nddo_pair_eri2c(pair.data(), m);
  const auto D = random_packed(n, 11);
  nddo_core_attraction2c_grad(D.data(), grad.data(), m);
  nddo_resonance_grad(D.data(), grad.data(), m);
  add(S);
  add(H);
  add(P);
  add(pair);
  add(grad);
  std::vector<double> first = all;
  mp_bcast(first.data(), std::int64_t(first.size()));
  EXPECT_EQ(all, first);
}

} // namespace
} // namespace molvane
