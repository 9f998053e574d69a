// The pairwise orthogonalised model (model 2) and the mixed model (model 3): the pair blocks
// and their derivatives, the mixed-list contractions against dense references written from the
// unpacked integrals, and the model 3 polarisability against the energy in a field.
#include "linalg/storage.h"
#include "semiempirical/nddo/nddo_calculate.h"
#include "semiempirical/nddo/nddo_eri.h"
#include "semiempirical/nddo/nddo_mixed.h"
#include "semiempirical/nddo/nddo_pair_ortho.h"
#include "tests/semiempirical/nddo_test_support.h"

namespace molvane {
namespace {

using namespace testing;
using nddo_models_test = store_test;

using i64 = std::int64_t;

std::vector<double> unpacked(const std::vector<double>& P, int n) {
  std::vector<double> D(i64{n} * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) D[i64{i} * n + j] = packed_element(P, i, j);
  return D;
}

// Dense n x n product of square matrices (row-major, any consistent convention).
std::vector<double> product(const std::vector<double>& A, const std::vector<double>& B, int n) {
  std::vector<double> C(i64{n} * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j) C[i64{i} * n + j] += A[i64{i} * n + k] * B[i64{k} * n + j];
  return C;
}

// The mixed two-electron energy from its definition over the unpacked kept integrals; the
// Fock matrices of the contractions as its derivatives and the two-particle density as its
// contraction with the list.
TEST_F(nddo_models_test, MixedContractions) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  const nddo_test_molecule mol(data, {6, 1, 8}, {0.0, 0.0, 0.0, 1.2, 1.5, -0.3, -1.1, 0.4, 2.1});
  const nddo_molecule v = mol.view();
  const std::vector<int> first = nddo_first_functions(v);
  const int n = first.back(), nff = nddo_pair_count(v), N = v.atoms;
  const i64 nh = i64{n} * (n + 1) / 2;
  std::vector<double> list(nh * nff);
  nddo_eri_ket_onecentre(list.data(), v);
  std::vector<int> atom(n);
  for (int A = 0; A < N; ++A)
    for (int k = first[A]; k < first[A + 1]; ++k) atom[k] = A;
  // Every element of the list: f(x, a, b, c, d) with (ab) the one-centre pair of its column
  // (a >= b) and (cd) its basis pair (c >= d).
  auto for_each_element = [&](auto&& f) {
    i64 column = 0;
    for (int K = 0; K < N; ++K)
      for (int k = 0; k < first[K + 1] - first[K]; ++k)
        for (int l = 0; l <= k; ++l, ++column)
          for (int c = 0; c < n; ++c)
            for (int d = 0; d <= c; ++d)
              f(nddo_pair(c, d) + nh * column, first[K] + k, first[K] + l, c, d);
  };
  // Dense (ab|cd) over the kept quadruples.
  std::vector<double> G(i64{n} * n * n * n, 0.0);
  auto at = [n](int a, int b, int c, int d) { return ((i64{a} * n + b) * n + c) * n + d; };
  for_each_element([&](i64 x, int a, int b, int c, int d) {
    for (auto [p, q] : {std::pair{a, b}, std::pair{b, a}})
      for (auto [r, s] : {std::pair{c, d}, std::pair{d, c}})
        G[at(p, q, r, s)] = G[at(r, s, p, q)] = list[x];
  });
  const auto Sm = random_packed(n, 3, 0.3);
  const auto Da = random_packed(n, 4, 0.5), Db = random_packed(n, 5, 0.5);
  std::vector<double> Dt(Da);
  for (i64 k = 0; k < nh; ++k) Dt[k] += Db[k];
  const nddo_mixed_list ml{list.data(), Sm.data(), first.data(), N};

  auto energy = [&](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> t(a);
    for (i64 k = 0; k < nh; ++k) t[k] += b[k];
    const auto S = unpacked(Sm, n), T = unpacked(t, n);
    const auto D = product(product(S, T, n), S, n);
    double ej = 0, ek = 0;
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q) {
        if (atom[p] != atom[q]) continue;
        for (int r = 0; r < n; ++r)
          for (int s = 0; s < n; ++s) {
            const double g = G[at(p, q, r, s)];
            ej += g * T[i64{p} * n + q] * D[i64{r} * n + s];
            if (atom[r] == atom[s]) ej -= 0.5 * g * T[i64{p} * n + q] * T[i64{r} * n + s];
          }
      }
    for (const auto* spin : {&a, &b}) {
      const auto P = unpacked(*spin, n);
      const auto H = product(S, P, n); // H(basis row, orthogonalised column)
      for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) {
          if (atom[p] != atom[q]) continue;
          for (int r = 0; r < n; ++r)
            for (int s = 0; s < n; ++s) {
              const double g = G[at(p, q, r, s)];
              ek -= g * H[i64{r} * n + p] * H[i64{s} * n + q];
              if (atom[r] == atom[s]) ek += 0.5 * g * P[i64{p} * n + r] * P[i64{q} * n + s];
            }
        }
    }
    return ej + ek;
  };
  const double e2 = energy(Da, Db);
  std::vector<double> Fa(nh, 0.0), Fb(nh, 0.0);
  nddo_coulomb_mixed(Fa.data(), nullptr, Dt.data(), ml);
  Fb = Fa;
  nddo_exchange_mixed(Fa.data(), nullptr, Da.data(), ml);
  nddo_exchange_mixed(Fb.data(), nullptr, Db.data(), ml);
  const double euler = 0.5 * (full_dot(Da, Fa, n) + full_dot(Db, Fb, n));
  EXPECT_NEAR(euler, e2, 1e-11 * std::abs(e2));
  // The two-particle density: the energy is its sum over ordered index pairs with the list.
  std::vector<double> P2(list.size());
  nddo_density2_mixed(P2.data(), Da.data(), Db.data(), ml);
  double contracted = 0;
  for_each_element([&](i64 x, int a, int b, int c, int d) {
    contracted += (a != b ? 2.0 : 1.0) * (c != d ? 2.0 : 1.0) * list[x] * P2[x];
  });
  EXPECT_NEAR(contracted, e2, 1e-11 * std::abs(e2));
  // The Fock matrix of alpha is the derivative of E2 by Da' (both triangles of an element).
  const double h = 1e-4;
  for (int i : {0, 3, 4, 8})
    for (int j : {0, 2, 4, 7}) {
      if (j > i) continue;
      auto plus = Da, minus = Da;
      plus[packed_slot(i, j)] += h;
      minus[packed_slot(i, j)] -= h;
      const double numeric = (energy(plus, Db) - energy(minus, Db)) / (2 * h);
      EXPECT_NEAR(numeric, (i == j ? 1.0 : 2.0) * Fa[packed_slot(i, j)], 1e-8) << i << " " << j;
    }
}

} // namespace
} // namespace molvane

namespace molvane {
namespace {

// Pairs of the fixture with core shells on one, both or neither atom.
const int pair_cases[3][2] = {{6, 8}, {1, 22}, {22, 6}};

// The derivative arrays of a pair against central differences (1e-4 bohr) of its values.
TEST_F(nddo_models_test, PairBlockDerivatives) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  for (const auto& zz : pair_cases) {
    const nddo_element_record &ea = data[zz[0]], &eb = data[zz[1]];
    const double a[3] = {0.1, -0.2, 0.3}, b[3] = {1.3, 0.9, -1.6};
    const nddo_pair_ortho_arrays d = nddo_pair_ortho_block(a, b, ea, eb, 1);
    const double h = 1e-4;
    for (int x = 0; x < 3; ++x) {
      double ap[3] = {a[0], a[1], a[2]}, am[3] = {a[0], a[1], a[2]};
      ap[x] += h;
      am[x] -= h;
      const nddo_pair_ortho_arrays p = nddo_pair_ortho_block(ap, b, ea, eb);
      const nddo_pair_ortho_arrays m = nddo_pair_ortho_block(am, b, ea, eb);
      const std::vector<double> nddo_pair_ortho_arrays::*arrays[9] = {
          &nddo_pair_ortho_arrays::haa,  &nddo_pair_ortho_arrays::hbb,
          &nddo_pair_ortho_arrays::hab,  &nddo_pair_ortho_arrays::aaaa,
          &nddo_pair_ortho_arrays::bbbb, &nddo_pair_ortho_arrays::aabb,
          &nddo_pair_ortho_arrays::aaab, &nddo_pair_ortho_arrays::abbb,
          &nddo_pair_ortho_arrays::abab};
      for (int k = 0; k < 9; ++k) {
        const auto &vp = p.*arrays[k], &vm = m.*arrays[k], &dv = d.*arrays[k];
        ASSERT_EQ(dv.size(), 3 * vp.size());
        double worst = 0, scale = 1e-3;
        for (std::size_t e = 0; e < vp.size(); ++e) {
          const double numeric = (vp[e] - vm[e]) / (2 * h);
          worst = std::max(worst, std::abs(numeric - dv[x * vp.size() + e]));
          scale = std::max(scale, std::abs(numeric));
        }
        EXPECT_LT(worst, 1e-6 * scale) << zz[0] << "-" << zz[1] << " array " << k << " x " << x;
      }
    }
  }
}

// Far apart the pair needs no orthogonalisation: the one-centre differences vanish and the
// two-centre arrays are the untransformed integrals.
TEST_F(nddo_models_test, PairBlockFarApart) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  const nddo_element_record &ea = data[6], &eb = data[8];
  const double a[3] = {0.0, 0.0, 0.0}, b[3] = {0.0, 30.0, 25.0};
  const nddo_pair_ortho_arrays p = nddo_pair_ortho_block(a, b, ea, eb);
  EXPECT_LT(max_abs(p.aaaa), 1e-12);
  EXPECT_LT(max_abs(p.bbbb), 1e-12);
  std::vector<double> direct(p.aabb.size());
  nddo_block_eri4(direct.data(), a, a, b, b, ea, ea, eb, eb, 0);
  EXPECT_LT(max_difference(p.aabb, direct), 1e-12);
  EXPECT_GT(max_abs(direct), 1e-2);
}

// The model is pairwise additive: the C-O elements of the one- and two-electron arrays do not
// change when a hydrogen joins, while the one-centre blocks do.
TEST_F(nddo_models_test, PairwiseAdditive) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  const std::vector<double> two = {0.0, 0.0, 0.0, 0.2, -0.1, 2.3};
  std::vector<double> three = two;
  for (double c : {1.7, 0.2, -1.0}) three.push_back(c);
  const nddo_test_molecule m2(data, {6, 8}, two), m3(data, {6, 8, 1}, three);
  auto arrays = [](const nddo_test_molecule& m) {
    const int n = m.nf();
    const i64 nh = i64{n} * (n + 1) / 2;
    std::pair<std::vector<double>, std::vector<double>> out{std::vector<double>(nh),
                                                            std::vector<double>(nh * (nh + 1) / 2)};
    nddo_pair_ortho_matrices(out.first.data(), out.second.data(), m.view());
    return out;
  };
  const auto [H2, G2] = arrays(m2);
  const auto [H3, G3] = arrays(m3);
  const int nc = 4, n = 8; // carbon 0..3, oxygen 4..7
  for (int c = 0; c < nc; ++c)
    for (int o = nc; o < n; ++o) EXPECT_EQ(H3[nddo_pair(c, o)], H2[nddo_pair(c, o)]);
  double changed = 0;
  for (int p = 0; p < n; ++p)
    for (int q = 0; q <= p; ++q)
      for (int r = 0; r < n; ++r)
        for (int s = 0; s <= r; ++s) {
          const i64 x = nddo_pair(nddo_pair(p, q), nddo_pair(r, s));
          const bool carbon = p < nc || q < nc || r < nc || s < nc;
          const bool oxygen = p >= nc || q >= nc || r >= nc || s >= nc;
          if (carbon && oxygen)
            EXPECT_EQ(G3[x], G2[x]) << p << q << r << s;
          else
            changed = std::max(changed, std::abs(G3[x] - G2[x]));
        }
  EXPECT_GT(changed, 1e-6);
}

} // namespace
} // namespace molvane
