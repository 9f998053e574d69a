// The excitation-class CI solver: the diagonal blocks, the assembled product and the state
// densities against the Hamiltonian and densities formed in the test by second quantisation on
// occupation bit masks (random integrals, Na = 2, Nb = 1, m = 5, levels 2 and 3); the solver's
// cases (exact start, level 0, restart, listing, refused state counts, denominators); and water
// in 6-31G and cc-pVDZ from the program's RHF orbitals, O 1s frozen, against psi4 1.3.2 detci
// (data/detci_solve_psi4.txt, written by reference/detci_solve_psi4.py), with the densities'
// identities and energies. On 1, 2 and 3 processes, compared with the one-process run.
#include "correlation/ci/detci_strings.h"
#include "correlation/detci/detci_density.h"
#include "correlation/detci/detci_diagonal.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_solve.h"
#include "linalg/eigen.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/detci_test_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using u64 = std::uint64_t;
using vec = std::vector<double>;
using testing::detci_pair;
using testing::mo_integrals;

// The determinants of the space in vector order as bit masks (alpha orbital p at bit p, beta at
// bit m + p, creators in ascending bit order), with the sign that turns the stored element into
// that ordered determinant, and the index of every mask.
struct determinants {
  int na, nb, m, n;
  std::vector<u64> mask;
  std::vector<int> sign;
  std::unordered_map<u64, i64> index;
};

determinants list_determinants(int na, int nb, int m, int n) {
  determinants d{na, nb, m, n, {}, {}, {}};
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  d.mask.resize(static_cast<std::size_t>(lay.nk));
  d.sign.resize(static_cast<std::size_t>(lay.nk));
  std::vector<int> a(static_cast<std::size_t>(na) + 1), b(static_cast<std::size_t>(nb) + 1);
  for (int level = 0; level <= n; ++level)
    for (int kb = 0; kb <= level; ++kb) {
      const int ka = level - kb;
      if (lay.block_size(ka, kb) == 0) continue;
      const i64 offset = lay.block_offset(ka, kb);
      detci_walk_block(
          na, nb, m, ka, kb, [](i64) { return true; },
          [&](i64 i, const int* ha, const int* hb, const int* pa, const int* pb) {
            detci_string_list(a.data(), na, ka, ha, pa);
            detci_string_list(b.data(), nb, kb, hb, pb);
            u64 mask = 0;
            int inversions = 0;
            for (int x = 0; x < na; ++x) {
              mask |= u64{1} << a[x];
              for (int y = x + 1; y < na; ++y) inversions += a[x] > a[y];
            }
            for (int x = 0; x < nb; ++x) {
              mask |= u64{1} << (m + b[x]);
              for (int y = x + 1; y < nb; ++y) inversions += b[x] > b[y];
            }
            d.mask[offset + i] = mask;
            d.sign[offset + i] = inversions % 2 ? -1 : 1;
            d.index[mask] = offset + i;
          });
    }
  return d;
}

// a_k or a+_k on the determinant with its sign; false when the result vanishes.
bool apply(u64& det, int& sign, int k, bool create) {
  const bool occupied = det >> k & 1u;
  if (occupied == create) return false;
  if (std::popcount(det & ((u64{1} << k) - 1)) % 2) sign = -sign;
  det ^= u64{1} << k;
  return true;
}

// Applies the spin-orbital operators ops (rightmost first) to element I of the space and calls
// f(J, sign) when the result is an element J of the space.
template <class F>
void act(const determinants& d, i64 I, std::initializer_list<std::pair<int, bool>> ops, F&& f) {
  u64 det = d.mask[I];
  int sign = d.sign[I];
  for (auto it = std::rbegin(ops); it != std::rend(ops); ++it)
    if (!apply(det, sign, it->first, it->second)) return;
  const auto found = d.index.find(det);
  if (found == d.index.end()) return;
  f(found->second, sign * d.sign[found->second]);
}

// Calls one(J, sign, s, p, q) for every element J = sign a+_ps a_qs I of the space and
// two(J, sign, p, q, r, w) for every J = sign a+_ps a+_rt a_wt a_qs I (all spins s, t).
template <class One, class Two>
void operator_terms(const determinants& d, i64 I, One&& one, Two&& two) {
  const int m = d.m;
  for (int s = 0; s < 2; ++s)
    for (int p = 0; p < m; ++p)
      for (int q = 0; q < m; ++q)
        act(d, I, {{s * m + p, true}, {s * m + q, false}},
            [&](i64 J, int sign) { one(J, sign, s, p, q); });
  for (int s = 0; s < 2; ++s)
    for (int t = 0; t < 2; ++t)
      for (int p = 0; p < m; ++p)
        for (int q = 0; q < m; ++q)
          for (int r = 0; r < m; ++r)
            for (int w = 0; w < m; ++w)
              act(d, I,
                  {{s * m + p, true}, {t * m + r, true}, {t * m + w, false}, {s * m + q, false}},
                  [&](i64 J, int sign) { two(J, sign, p, q, r, w); });
}

// <J| H |I> between the stored elements, dense, H[J NK + I]:
// H = sum h(p,q) a+_p a_q + 1/2 sum (pq|rs) a+_p a+_r a_s a_q over spin orbitals.
vec brute_force_hamiltonian(const determinants& d, const mo_integrals& g) {
  const i64 nk = static_cast<i64>(d.mask.size());
  vec H(static_cast<std::size_t>(nk * nk), 0.0);
  for (i64 I = 0; I < nk; ++I)
    operator_terms(
        d, I,
        [&](i64 J, int sign, int, int p, int q) { H[J * nk + I] += sign * g.h[detci_pair(p, q)]; },
        [&](i64 J, int sign, int p, int q, int r, int w) {
          H[J * nk + I] += 0.5 * sign * g.v4(p, q, r, w);
        });
  return H;
}

// Da, Db and the packed P of the vector c formed from the determinants: P((pq),(rs)) the
// average over the index orders sharing the element of 1/2 G(pq|rs).
struct densities {
  vec da, db, p;
};
densities brute_force_densities(const determinants& d, const vec& c) {
  const int m = d.m;
  const i64 nk = static_cast<i64>(d.mask.size()), one = i64{m} * (m + 1) / 2;
  densities out{vec(static_cast<std::size_t>(one), 0.0), vec(static_cast<std::size_t>(one), 0.0),
                vec(static_cast<std::size_t>(one * (one + 1) / 2), 0.0)};
  vec count(out.p.size(), 0.0), G(static_cast<std::size_t>(m) * m * m * m, 0.0);
  for (i64 I = 0; I < nk; ++I)
    operator_terms(
        d, I,
        [&](i64 J, int sign, int s, int p, int q) {
          if (q <= p) (s == 0 ? out.da : out.db)[detci_pair(p, q)] += sign * c[J] * c[I];
        },
        [&](i64 J, int sign, int p, int q, int r, int w) {
          G[((static_cast<std::size_t>(p) * m + q) * m + r) * m + w] += sign * c[J] * c[I];
        });
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q)
      for (int r = 0; r < m; ++r)
        for (int w = 0; w < m; ++w) {
          const i64 e = detci_pair(detci_pair(p, q), detci_pair(r, w));
          out.p[e] += 0.5 * G[((static_cast<std::size_t>(p) * m + q) * m + r) * m + w];
          count[e] += 1;
        }
  for (std::size_t e = 0; e < out.p.size(); ++e) out.p[e] /= count[e];
  return out;
}

// <S^2> of the vector c: Sz^2 + Sz + S- S+ ... written as Sz (Sz - 1) + S+ S- with
// S+ S- = sum_pq a+_pa a_pb a+_qb a_qa.
double spin_squared(const determinants& d, const vec& c) {
  const int m = d.m;
  const double sz = 0.5 * (d.na - d.nb);
  double s2 = sz * (sz - 1);
  const i64 nk = static_cast<i64>(d.mask.size());
  for (i64 I = 0; I < nk; ++I)
    for (int p = 0; p < m; ++p)
      for (int q = 0; q < m; ++q)
        act(d, I, {{p, true}, {m + p, false}, {m + q, true}, {q, false}},
            [&](i64 J, int sign) { s2 += sign * c[J] * c[I]; });
  return s2;
}

// Node 0's store records of an active space and the records the solver fills.
const detci_records records{"t.h", "t.v",   "t.T",   "t.Da", "t.Db", "t.D",
                            "t.P", "t.Daw", "t.Dbw", "t.Dw", "t.Pw"};

void write_space(const mo_integrals& g, int states, i64 nk) {
  if (!mp_master()) return;
  const i64 one = static_cast<i64>(g.h.size()), two = static_cast<i64>(g.v.size());
  testing::write_doubles(records.h, g.h);
  testing::write_doubles(records.v, g.v);
  dic_alloc(records.vectors, states * nk * 8);
  dic_alloc(records.da, states * one * 8);
  dic_alloc(records.db, states * one * 8);
  dic_alloc(records.d, states * one * 8);
  dic_alloc(records.p, states * two * 8);
}

// The same vector on every node (node 0's values).
vec shared(vec x) {
  mp_bcast(x.data(), static_cast<i64>(x.size()));
  return x;
}

double largest_difference(const vec& x, const vec& y) {
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]));
  return worst;
}

struct reference_energy {
  vec fa, fb;
  double e = 0;
};
reference_energy reference_of(const mo_integrals& g, int na, int nb) {
  reference_energy r{vec(g.h.size()), vec(g.h.size()), 0};
  detci_reference_fock(r.fa.data(), r.fb.data(), &r.e, g.h.data(), g.v.data(), na, nb, g.m);
  return r;
}

class DetciSolve : public testing::store_test {};

TEST_F(DetciSolve, DiagonalBlocksAgainstTheHamiltonian) {
  for (const auto& [na, nb, m, n] : {std::array{2, 1, 5, 3}, std::array{2, 2, 5, 4}}) {
    const mo_integrals g = testing::random_mo_integrals(m, 11);
    const determinants d = list_determinants(na, nb, m, n);
    const vec H = brute_force_hamiltonian(d, g);
    const reference_energy ref = reference_of(g, na, nb);
    const detci_layout lay = count_strings_by_level(na, nb, m, n);
    const i64 nk = lay.nk;
    if (mp_master()) EXPECT_NEAR(H[0], ref.e, 1e-12);
    for (int level = 0; level <= n; ++level)
      for (int kb = 0; kb <= level; ++kb) {
        const int ka = level - kb;
        const i64 size = lay.block_size(ka, kb);
        if (size == 0) continue;
        vec block(static_cast<std::size_t>(size), 7.0);
        detci_diagonal_block(block.data(), ref.fa.data(), ref.fb.data(), g.v.data(), na, nb, m, ka,
                             kb);
        if (!mp_master()) continue;
        for (i64 i = 0; i < size; ++i) {
          const i64 I = lay.block_offset(ka, kb) + i;
          EXPECT_NEAR(block[i], H[I * nk + I] - ref.e, 1e-11) << ka << kb << " " << i;
        }
        if (ka == 0 && kb == 0) EXPECT_EQ(block[0], 0.0);
        // One alpha hole h -> particle a (and one beta e -> b): the single-block formulas.
        const auto fock = [&](const vec& f, int p) { return f[detci_pair(p, p)]; };
        if (ka == 1 && kb <= 1)
          detci_walk_block(
              na, nb, m, ka, kb, [](i64) { return true; },
              [&](i64 i, const int* ha, const int* hb, const int* pa, const int* pb) {
                const int h = ha[0], a = na + pa[0];
                double x =
                    fock(ref.fa, a) - fock(ref.fa, h) - (g.v4(h, h, a, a) - g.v4(h, a, h, a));
                if (kb == 1) {
                  const int e = hb[0], b = nb + pb[0];
                  x += fock(ref.fb, b) - fock(ref.fb, e) - (g.v4(e, e, b, b) - g.v4(e, b, e, b));
                  x += g.v4(e, e, h, h) - g.v4(e, e, a, a) - g.v4(b, b, h, h) + g.v4(b, b, a, a);
                }
                EXPECT_NEAR(block[i], x, 1e-12);
              });
      }
  }
}

TEST_F(DetciSolve, ProductAssembledFromUnitVectors) {
  testing::cross_run cross("detci_product");
  const int na = 2, nb = 1, m = 5;
  const mo_integrals g = testing::random_mo_integrals(m, 21);
  const reference_energy ref = reference_of(g, na, nb);
  for (int n : {2, 3}) {
    const determinants d = list_determinants(na, nb, m, n);
    const i64 nk = static_cast<i64>(d.mask.size());
    const vec H = brute_force_hamiltonian(d, g);
    write_space(g, 1, nk);
    if (mp_master()) {
      dic_alloc("t.B", nk * 8);
      dic_alloc("t.S", nk * 8);
    }
    vec K(static_cast<std::size_t>(nk * nk));
    for (i64 j = 0; j < nk; ++j) {
      vec unit(static_cast<std::size_t>(nk), 0.0);
      unit[j] = 1.0;
      if (mp_master()) testing::write_doubles("t.B", unit);
      double e_ref = 0;
      detci_sigma("t.S", "t.B", records.h, records.v, &e_ref, 0, {na, nb, m, n});
      if (!mp_master()) continue;
      EXPECT_NEAR(e_ref, ref.e, 1e-13);
      const vec column = testing::read_doubles("t.S", static_cast<std::size_t>(nk));
      for (i64 i = 0; i < nk; ++i) K[i * nk + j] = column[i];
    }
    testing::reset_store();
    if (!mp_master()) continue;
    double worst = 0;
    for (i64 i = 0; i < nk; ++i)
      for (i64 j = 0; j < nk; ++j)
        worst = std::max(worst, std::fabs(K[i * nk + j] - (H[i * nk + j] - (i == j ? ref.e : 0))));
    EXPECT_LT(worst, 1e-12) << "n = " << n;
    cross.check("K" + std::to_string(n), K, 1e-12);
  }
}

TEST_F(DetciSolve, DensitiesAgainstTheDeterminants) {
  testing::cross_run cross("detci_density");
  // Beta strings of one electron, then same-spin doubles of both spins up to full CI.
  for (const auto& [na, nb, m, n] : {std::array{2, 1, 5, 2}, std::array{2, 1, 5, 3},
                                     std::array{2, 2, 5, 2}, std::array{2, 2, 5, 4}}) {
    const determinants d = list_determinants(na, nb, m, n);
    const i64 nk = static_cast<i64>(d.mask.size()), one = i64{m} * (m + 1) / 2;
    const i64 two = one * (one + 1) / 2;
    const mo_integrals g = testing::random_mo_integrals(m, 31);
    write_space(g, 2, nk);
    // Two normalised random states.
    std::vector<vec> c;
    for (unsigned k = 0; k < 2; ++k) {
      vec x = testing::random_values(static_cast<std::size_t>(nk), 40 + k + 10 * n);
      const double norm = std::sqrt(testing::dot_product(x, x));
      for (double& y : x) y /= norm;
      c.push_back(x);
      if (mp_master()) dic_write(records.vectors, k * nk * 8, x.data(), nk * 8);
    }
    const double weights[] = {0.25, 0.75};
    for (int k = 0; k < 2; ++k) {
      detci_state_density(records.vectors, records, weights[k], k, {na, nb, m, n});
      // After the first state the weighted record holds that state's share alone.
      if (k == 0 && mp_master()) {
        vec share = testing::read_doubles(records.p, static_cast<std::size_t>(two));
        for (double& x : share) x *= weights[0];
        EXPECT_EQ(testing::read_doubles(records.weighted_p), share);
      }
    }
    if (mp_master()) {
      const vec da = testing::read_doubles(records.da), db = testing::read_doubles(records.db);
      const vec dt = testing::read_doubles(records.d), p = testing::read_doubles(records.p);
      vec wsum_d(static_cast<std::size_t>(one), 0.0), wsum_p(static_cast<std::size_t>(two), 0.0);
      for (int k = 0; k < 2; ++k) {
        const densities b = brute_force_densities(d, c[static_cast<std::size_t>(k)]);
        const auto part = [&](const vec& x, i64 size) {
          return vec(x.begin() + k * size, x.begin() + (k + 1) * size);
        };
        EXPECT_LT(largest_difference(part(da, one), b.da), 1e-13) << n << " " << k;
        EXPECT_LT(largest_difference(part(db, one), b.db), 1e-13) << n << " " << k;
        EXPECT_LT(largest_difference(part(p, two), b.p), 1e-13) << n << " " << k;
        // Traces and the two-particle sum rules.
        const vec D = part(dt, one), P = part(p, two);
        double ta = 0, tb = 0, pp = 0;
        for (int r = 0; r < m; ++r) {
          ta += da[k * one + detci_pair(r, r)];
          tb += db[k * one + detci_pair(r, r)];
          for (int q = 0; q < m; ++q) pp += P[detci_pair(detci_pair(q, q), detci_pair(r, r))];
        }
        EXPECT_NEAR(ta, na, 1e-13);
        EXPECT_NEAR(tb, nb, 1e-13);
        const double N = na + nb;
        EXPECT_NEAR(2 * pp, N * (N - 1), 1e-12);
        for (int r = 0; r < m; ++r)
          for (int s = 0; s <= r; ++s) {
            double sum = 0;
            for (int q = 0; q < m; ++q) sum += P[detci_pair(detci_pair(q, q), detci_pair(r, s))];
            EXPECT_NEAR(2 * sum, (N - 1) * D[detci_pair(r, s)], 1e-12);
          }
        for (std::size_t i = 0; i < wsum_d.size(); ++i) wsum_d[i] += weights[k] * D[i];
        for (std::size_t i = 0; i < wsum_p.size(); ++i) wsum_p[i] += weights[k] * P[i];
      }
      EXPECT_LT(largest_difference(testing::read_doubles(records.weighted_d), wsum_d), 1e-14);
      EXPECT_LT(largest_difference(testing::read_doubles(records.weighted_p), wsum_p), 1e-14);
      cross.check("P" + std::to_string(na) + std::to_string(nb) + std::to_string(n), p, 1e-12);
    }
    testing::reset_store();
  }
}

TEST_F(DetciSolve, InitialGuessFromTheLowestDiagonals) {
  // Unequal spins, so that no two diagonals coincide: the guess is the eigenvectors of H among
  // the `select` determinants of lowest diagonal, formed here from the determinants.
  const int na = 3, nb = 2, m = 6, n = 2, states = 2, select = 9;
  const mo_integrals g = testing::random_mo_integrals(m, 101);
  const determinants d = list_determinants(na, nb, m, n);
  const i64 nk = static_cast<i64>(d.mask.size());
  const vec H = brute_force_hamiltonian(d, g);
  const reference_energy ref = reference_of(g, na, nb);
  write_space(g, 1, nk);
  if (mp_master()) dic_alloc("t.B", states * nk * 8);
  double e_ref = 0;
  vec energies(states);
  detci_initial_guess(records.h, records.v, "t.B", &e_ref, energies, {na, nb, m, n}, states,
                      select);
  if (!mp_master()) return;
  EXPECT_NEAR(e_ref, ref.e, 1e-12);
  std::vector<i64> order(static_cast<std::size_t>(nk));
  for (i64 i = 0; i < nk; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](i64 x, i64 y) { return H[x * nk + x] < H[y * nk + y]; });
  order.resize(select);
  vec packed;
  for (int i = 0; i < select; ++i)
    for (int j = 0; j <= i; ++j)
      packed.push_back(H[order[i] * nk + order[j]] - (i == j ? ref.e : 0.0));
  vec U(select * select), e(select);
  eigen_serial(packed.data(), U.data(), e.data(), select);
  const vec guess = testing::read_doubles("t.B");
  for (int k = 0; k < states; ++k) {
    EXPECT_NEAR(energies[k], e[k], 1e-12) << k;
    double overlap = 0, norm = 0;
    for (int i = 0; i < select; ++i) overlap += U[k * select + i] * guess[k * nk + order[i]];
    for (i64 i = 0; i < nk; ++i) norm += guess[k * nk + i] * guess[k * nk + i];
    EXPECT_NEAR(std::fabs(overlap), 1.0, 1e-12) << k;
    EXPECT_NEAR(norm, 1.0, 1e-12) << k;
  }
}

// The densities of node 0's vector c assembled from the block kernels of detci_density.h: for
// every block the same-block kernel and each kernel whose neighbour holds determinants, then
// detci_density_finish (collective; node 0's results).
densities kernel_densities(const vec& c, int na, int nb, int m, int n) {
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  const i64 one = i64{m} * (m + 1) / 2;
  densities out{vec(static_cast<std::size_t>(one), 0.0), vec(static_cast<std::size_t>(one), 0.0),
                vec(static_cast<std::size_t>(one * (one + 1) / 2), 0.0)};
  double *a = out.da.data(), *b = out.db.data(), *pp = out.p.data();
  const auto holds = [&](int ka, int kb) {
    return ka >= 0 && kb >= 0 && ka + kb <= n && lay.block_size(ka, kb) > 0;
  };
  const auto at = [&](int ka, int kb) { return c.data() + lay.block_offset(ka, kb); };
  for (int level = 0; level <= n; ++level)
    for (int kb = 0; kb <= level; ++kb) {
      const int ka = level - kb;
      if (!holds(ka, kb)) continue;
      const double* x = at(ka, kb);
      detci_density_same_block(x, x, a, b, pp, na, nb, m, ka, kb);
      if (holds(ka - 1, kb + 1))
        detci_density_alpha_down_beta_up(at(ka - 1, kb + 1), x, pp, na, nb, m, ka, kb);
      if (holds(ka + 1, kb - 1))
        detci_density_alpha_up_beta_down(at(ka + 1, kb - 1), x, pp, na, nb, m, ka, kb);
      if (holds(ka - 1, kb))
        detci_density_alpha_single(at(ka - 1, kb), x, a, pp, na, nb, m, ka, kb);
      if (holds(ka, kb - 1)) detci_density_beta_single(at(ka, kb - 1), x, b, pp, na, nb, m, ka, kb);
      if (holds(ka - 2, kb)) detci_density_alpha_double(at(ka - 2, kb), x, pp, na, nb, m, ka, kb);
      if (holds(ka - 1, kb - 1))
        detci_density_alpha_beta_double(at(ka - 1, kb - 1), x, pp, na, nb, m, ka, kb);
      if (holds(ka, kb - 2)) detci_density_beta_double(at(ka, kb - 2), x, pp, na, nb, m, ka, kb);
    }
  detci_density_finish(a, b, pp, na, nb, m);
  return out;
}

TEST_F(DetciSolve, DensitiesAgainstTheBlockKernels) {
  // Spaces past the reach of the determinant lists: unequal spins, truncated and full, and a
  // spin without electrons.
  for (const auto& [na, nb, m, n] : {std::array{3, 2, 7, 2}, std::array{3, 3, 7, 3},
                                     std::array{3, 2, 6, 5}, std::array{2, 0, 6, 2}}) {
    const detci_layout lay = count_strings_by_level(na, nb, m, n);
    const i64 one = i64{m} * (m + 1) / 2, two = one * (one + 1) / 2;
    const mo_integrals g = testing::random_mo_integrals(m, 91);
    write_space(g, 1, lay.nk);
    vec c = shared(testing::random_values(static_cast<std::size_t>(lay.nk), 92 + n));
    const double norm = std::sqrt(testing::dot_product(c, c));
    for (double& x : c) x /= norm;
    if (mp_master()) testing::write_doubles(records.vectors, c);
    detci_state_density(records.vectors, records, 1.0, 0, {na, nb, m, n});
    const densities k = kernel_densities(c, na, nb, m, n);
    if (mp_master()) {
      const std::string name = std::to_string(na) + std::to_string(nb) + std::to_string(n);
      EXPECT_LT(largest_difference(testing::read_doubles(records.da), k.da), 1e-12) << name;
      EXPECT_LT(largest_difference(testing::read_doubles(records.db), k.db), 1e-12) << name;
      EXPECT_LT(
          largest_difference(testing::read_doubles(records.p, static_cast<std::size_t>(two)), k.p),
          1e-12)
          << name;
    }
    testing::reset_store();
  }
}

} // namespace
} // namespace molvane

namespace molvane {
namespace {

// The active space of the RHF orbitals of `g` with the `core` lowest orbitals frozen: the core's
// Coulomb and exchange folded into h, the energy of the core (nuclear repulsion included) apart.
struct frozen_core_space {
  mo_integrals active;
  double e_core = 0;
};
frozen_core_space freeze_core(const mo_integrals& g, int core) {
  frozen_core_space f;
  const int m = g.m - core;
  f.active.m = m;
  const i64 one = i64{m} * (m + 1) / 2;
  f.active.h.assign(static_cast<std::size_t>(one), 0.0);
  f.active.v.assign(static_cast<std::size_t>(one * (one + 1) / 2), 0.0);
  f.e_core = g.nuclear;
  for (int c = 0; c < core; ++c) {
    f.e_core += 2 * g.h[detci_pair(c, c)];
    for (int d = 0; d < core; ++d) f.e_core += 2 * g.v4(c, c, d, d) - g.v4(c, d, c, d);
  }
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q) {
      double x = g.h[detci_pair(p + core, q + core)];
      for (int c = 0; c < core; ++c)
        x += 2 * g.v4(p + core, q + core, c, c) - g.v4(p + core, c, q + core, c);
      f.active.h[detci_pair(p, q)] = x;
      for (int r = 0; r < m; ++r)
        for (int s = 0; s <= r; ++s)
          f.active.v[detci_pair(detci_pair(p, q), detci_pair(r, s))] =
              g.v4(p + core, q + core, r + core, s + core);
    }
  return f;
}

// The states of one solve (node 0): energies, vectors, densities.
struct solved {
  vec energies, vectors, da, db, d, p;
  std::string output;
};
solved solve(const frozen_core_space& f, int na, int nb, int n, int states, bool restart,
             double threshold, bool print, const vec& start = {}, int store_mb = 256) {
  const int m = f.active.m;
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  dic_close();
  dic_open("", -store_mb);
  write_space(f.active, states, lay.nk);
  if (restart && mp_master()) dic_write(records.vectors, 0, start.data(), lay.nk * states * 8);
  solved out;
  out.energies.assign(static_cast<std::size_t>(states), 0.0);
  const vec weights(static_cast<std::size_t>(states), 1.0 / states);
  out.output = testing::node0_output([&] {
    detci_solve(records, f.e_core, out.energies, weights, {na, nb, m, n}, states, restart,
                threshold, print);
  });
  if (mp_master()) {
    for (const char* work : {"ci.G", "ci.X", "ci.TL", "ci.GL"}) EXPECT_FALSE(dic_exists(work));
    out.vectors = testing::read_doubles(records.vectors);
    out.da = testing::read_doubles(records.da);
    out.db = testing::read_doubles(records.db);
    out.d = testing::read_doubles(records.d);
    out.p = testing::read_doubles(records.p);
  }
  return out;
}

// E_core + sum h D + sum (pq|rs) P over every index order for state j, and the sum rules.
void check_state_densities(const frozen_core_space& f, const solved& s, int j, int na, int nb) {
  const mo_integrals& g = f.active;
  const int m = g.m;
  const i64 one = i64{m} * (m + 1) / 2, two = one * (one + 1) / 2;
  const double* D = s.d.data() + j * one;
  const double* P = s.p.data() + j * two;
  double e = f.e_core, ta = 0, tb = 0, pp = 0;
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q) {
      e += g.h[detci_pair(p, q)] * D[detci_pair(p, q)];
      for (int r = 0; r < m; ++r)
        for (int w = 0; w < m; ++w) {
          const i64 x = detci_pair(detci_pair(p, q), detci_pair(r, w));
          e += g.v[x] * P[x];
        }
    }
  for (int r = 0; r < m; ++r) {
    ta += s.da[j * one + detci_pair(r, r)];
    tb += s.db[j * one + detci_pair(r, r)];
    for (int q = 0; q < m; ++q) pp += P[detci_pair(detci_pair(q, q), detci_pair(r, r))];
  }
  const int N = na + nb;
  EXPECT_NEAR(e, s.energies[j], 1e-10) << "state " << j;
  EXPECT_NEAR(ta, na, 1e-10);
  EXPECT_NEAR(tb, nb, 1e-10);
  EXPECT_NEAR(2 * pp, N * (N - 1.0), 1e-9);
  for (int r = 0; r < m; ++r)
    for (int w = 0; w <= r; ++w) {
      double sum = 0;
      for (int q = 0; q < m; ++q) sum += P[detci_pair(detci_pair(q, q), detci_pair(r, w))];
      EXPECT_NEAR(2 * sum, (N - 1.0) * D[detci_pair(r, w)], 1e-10);
    }
}

// A random active space as a frozen-core space without core.
frozen_core_space random_space(int m, unsigned seed) {
  frozen_core_space f;
  f.active = testing::random_mo_integrals(m, seed);
  f.e_core = 0.5;
  return f;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

class DetciSolveCases : public testing::store_test {};

TEST_F(DetciSolveCases, ExactStartAndLevelsOfEverySpin) {
  // NK = 11 <= 8 states: the start vectors are eigenvectors of the whole matrix, so the first
  // pass ends the solve; the energies are the lowest eigenvalues, whatever their spin.
  const int na = 2, nb = 1, m = 5, n = 1;
  const frozen_core_space f = random_space(m, 51);
  const determinants d = list_determinants(na, nb, m, n);
  const i64 nk = static_cast<i64>(d.mask.size());
  ASSERT_EQ(nk, 11);
  const solved s = solve(f, na, nb, n, 2, false, 1e-8, false);
  if (!mp_master()) return;
  vec H = brute_force_hamiltonian(d, f.active), packed;
  for (i64 i = 0; i < nk; ++i)
    for (i64 j = 0; j <= i; ++j) packed.push_back(H[i * nk + j]);
  vec U(static_cast<std::size_t>(nk * nk)), e(static_cast<std::size_t>(nk));
  eigen_serial(packed.data(), U.data(), e.data(), static_cast<int>(nk));
  EXPECT_EQ(count_of(s.output, " it."), 1u) << s.output;
  for (int j = 0; j < 2; ++j) EXPECT_NEAR(s.energies[j], f.e_core + e[j], 1e-12);
  for (int j = 0; j < 2; ++j) check_state_densities(f, s, j, na, nb);
}

TEST_F(DetciSolveCases, LevelZeroIsTheReference) {
  const int na = 2, nb = 1, m = 5;
  const frozen_core_space f = random_space(m, 61);
  const solved s = solve(f, na, nb, 0, 1, false, 1e-8, true);
  // Threshold 0: the residual, exactly 0 here, equals it and does not count as converged; the
  // correction (0: the reference block is never corrected) is as new to the basis as the
  // threshold allows and is dropped, which ends the solve after one pass.
  const solved edge = solve(f, na, nb, 0, 1, false, 0.0, false);
  if (!mp_master()) return;
  EXPECT_EQ(edge.output, " it.  0: E =  0.000000  g = 0e+00\n"
                         " CI not converged after 1 iterations: state 0 g = 0.0e+00\n");
  const reference_energy ref = reference_of(f.active, na, nb);
  EXPECT_NEAR(s.energies[0], f.e_core + ref.e, 1e-13);
  const std::string head = " Configuration Interaction:\n"
                           " K =  0: NTa =      1, NTb =      1, NT =        1\n"
                           " NK =         1, MT =      1\n"
                           " it.  0: E =  0.000000  g = 0e+00\n";
  EXPECT_EQ(s.output.substr(0, head.size()), head);
  char energy[64];
  std::snprintf(energy, sizeof energy, "\n CI State  0: Energy = %15.8lf\n", s.energies[0]);
  EXPECT_NE(s.output.find(std::string(energy) + " |11000|10000|   1.0000000\n density matrix:\n"),
            std::string::npos)
      << s.output;
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q) {
      EXPECT_EQ(s.da[detci_pair(p, q)], p == q && p < na ? 1.0 : 0.0);
      EXPECT_EQ(s.db[detci_pair(p, q)], p == q && p < nb ? 1.0 : 0.0);
    }
  check_state_densities(f, s, 0, na, nb);
}

TEST_F(DetciSolveCases, RestartListingAndIterationLimit) {
  testing::cross_run cross("detci_cases");
  // Water/STO-3G with the O 1s frozen: 6 orbitals, 4 electrons of each spin.
  const testing::reference_table ref =
      testing::read_reference_table(MOLVANE_DETCI_SOLVE_PSI4, "water");
  const frozen_core_space f = freeze_core(testing::sto3g_mo_integrals(ref, 5), 1);
  const int na = 4, nb = 4, m = 6, n = 2;
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  ASSERT_GE(lay.nk, 51);
  const solved first = solve(f, na, nb, n, 2, false, 1e-9, true);
  vec vectors = first.vectors;
  vectors.resize(static_cast<std::size_t>(2 * lay.nk));
  const solved again = solve(f, na, nb, n, 2, true, 1e-9, false, vectors);
  // The listing of NK >= 51 determinants: the coefficients of magnitude 0.05 or more.
  std::size_t large = 0;
  if (mp_master()) {
    for (double c : first.vectors) large += std::fabs(c) >= 0.05;
    EXPECT_EQ(first.output.substr(0, 210), " Configuration Interaction:\n"
                                           " K =  0: NTa =      1, NTb =      1, NT =        1\n"
                                           " K =  1: NTa =      8, NTb =      8, NT =       16\n"
                                           " K =  2: NTa =      6, NTb =      6, NT =       76\n"
                                           " NK =        93, MT =     64\n");
    EXPECT_EQ(count_of(first.output, "|  "), large);
    EXPECT_EQ(count_of(first.output, " density matrix:\n"), 2u);
    EXPECT_EQ(count_of(again.output, " it."), 1u) << again.output;
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(again.energies[j], first.energies[j], 1e-12);
    cross.check("energies", first.energies, 1e-12);
    // The report itself, character by character, the same on every process count.
    cross.check("report", vec(first.output.begin(), first.output.end()), 0.0);
  }
  // A threshold no residual reaches: 24 passes and the line that names the states.
  const solved limited = solve(f, na, nb, n, 1, false, 1e-30, false);
  if (mp_master()) {
    EXPECT_EQ(count_of(limited.output, " it."), 24u);
    EXPECT_NE(limited.output.find(" CI not converged after 24 iterations: state 0 g = "),
              std::string::npos)
        << limited.output;
  }
  // NK <= 50: every coefficient, zeros included.
  const solved small = solve(random_space(5, 72), 2, 1, 1, 1, false, 1e-9, true);
  if (mp_master()) EXPECT_EQ(count_of(small.output, "|  "), small.vectors.size());
}

TEST_F(DetciSolveCases, PreconditionerAndRefusals) {
  const int na = 2, nb = 2, m = 4, n = 2;
  const detci_space space{na, nb, m, n};
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  const frozen_core_space f = random_space(m, 81);
  write_space(f.active, 1, lay.nk);
  const vec r = shared(testing::random_values(static_cast<std::size_t>(lay.nk), 82));
  if (mp_master()) {
    testing::write_doubles("t.R", r);
    dic_alloc("t.X", lay.nk * 8);
  }
  detci_precondition(records.h, records.v, "t.X", "t.R", 0, space);
  if (mp_master()) {
    const vec x = testing::read_doubles("t.X");
    const reference_energy ref = reference_of(f.active, na, nb);
    EXPECT_EQ(x[0], 0.0); // the reference block
    vec eps_a(m), eps_b(m);
    for (int p = 0; p < m; ++p) {
      eps_a[p] = ref.fa[detci_pair(p, p)];
      eps_b[p] = ref.fb[detci_pair(p, p)];
    }
    // Block (1, 0): alpha hole h -> particle q.
    detci_walk_block(
        na, nb, m, 1, 0, [](i64) { return true; },
        [&](i64 i, const int* ha, const int*, const int* pa, const int*) {
          const i64 at = lay.block_offset(1, 0) + i;
          EXPECT_NEAR(x[at], r[at] / (eps_a[na + pa[0]] - eps_a[ha[0]]), 1e-14);
        });
  }
  // Degenerate orbital energies: every denominator vanishes.
  mo_integrals flat;
  flat.m = m;
  flat.h.assign(f.active.h.size(), 0.0);
  flat.v.assign(f.active.v.size(), 0.0);
  for (int p = 0; p < m; ++p) flat.h[detci_pair(p, p)] = -1.0;
  if (mp_master()) {
    testing::write_doubles(records.h, flat.h);
    testing::write_doubles(records.v, flat.v);
  }
  testing::expect_collective_stop(
      [&] { detci_precondition(records.h, records.v, "t.X", "t.R", 0, space); },
      "denominator 0 in block (1, 0)");
  testing::reset_store();
  vec energies(3);
  const vec weights(3, 1.0);
  testing::expect_collective_stop(
      [&] {
        detci_solve(records, 0.0, energies, weights, {1, 1, 2, 0}, 2, false, 1e-6, false);
      },
      "2 states asked for, but the space holds NK = 1 determinants");
  // Full CI of 9 + 9 electrons in 30 orbitals: C(30, 9)^2 determinants, beyond 32-bit offsets.
  testing::expect_collective_stop(
      [&] {
        detci_solve(records, 0.0, energies, weights, {9, 9, 30, 18}, 1, false, 1e-6, false);
      },
      "the space of 204694541122500 determinants is too large");
}

class DetciSolveWater : public testing::store_test {};

// Water with the O 1s frozen, three states at excitation level n (0: full), against psi4's
// singlets; the densities' identities and energies for every state.
void water_against_psi4(const std::vector<std::pair<std::string, int>>& cases, int store_mb) {
  testing::cross_run cross("detci_water");
  const testing::reference_table ref =
      testing::read_reference_table(MOLVANE_DETCI_SOLVE_PSI4, "water");
  for (const auto& [basis, level] : cases) {
    const std::string text = basis == "631g" ? testing::file_text(MOLVANE_BASIS_631G)
                                             : eri_store_test::library_basis("cc-pvdz.in", false);
    const frozen_core_space f = freeze_core(testing::basis_mo_integrals(ref, text, 5), 1);
    const int m = f.active.m, n = level > 0 ? level : 8;
    const std::string name = basis + "_" + (level > 0 ? "ci" + std::to_string(level) : "fci");
    const solved s = solve(f, 4, 4, n, 3, false, 1e-5, false, {}, store_mb);
    if (!mp_master()) continue;
    const vec& psi4 = ref.arrays.at(name);
    const determinants d = list_determinants(4, 4, m, n);
    const i64 nk = static_cast<i64>(d.mask.size());
    // Our lowest roots of every spin against psi4's singlets, in order.
    std::size_t singlet = 0;
    for (int j = 0; j < 3; ++j) {
      const vec c(s.vectors.begin() + j * nk, s.vectors.begin() + (j + 1) * nk);
      const double s2 = spin_squared(d, c);
      if (std::fabs(s2) < 1e-6)
        EXPECT_NEAR(s.energies[j], psi4[singlet++], 1e-8) << name << " state " << j;
      else
        EXPECT_NEAR(s2, 2.0, 1e-6) << name << " state " << j;
      check_state_densities(f, s, j, 4, 4);
    }
    EXPECT_GE(singlet, 1u) << name;
    EXPECT_EQ(s.output.find("not converged"), std::string::npos) << s.output;
    cross.check(name, s.energies, 1e-12);
  }
}

TEST_F(DetciSolveWater, AgainstPsi4Detci) {
  water_against_psi4({{"631g", 2}, {"631g", 3}, {"ccpvdz", 2}}, 256);
}

// CI(4) and full CI of water/6-31G take minutes with the present sigma kernels: run on demand
// with --gtest_also_run_disabled_tests.
TEST_F(DetciSolveWater, DISABLED_AgainstPsi4DetciHighLevels) {
  water_against_psi4({{"631g", 4}, {"631g", 0}}, 1536);
}

} // namespace
} // namespace molvane
