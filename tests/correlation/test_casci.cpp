// The CAS determinant kernels against a Hamiltonian built in the test by second quantisation
// (creation and annihilation on occupation bit masks): the matrix, its diagonal and sigma
// vectors on random integrals, the orbital offset, the densities' traces and energy, the
// transition densities, <S^2> of known states and of the eigenvectors; the listings; and full CI
// of water and triplet CH2 in STO-3G against psi4 1.3.2 (data/casci_psi4.txt, written by
// reference/casci_psi4.py), from the program's own integrals in Loewdin-orthonormalised
// orbitals. On 1, 2 and 3 processes, the runs on more processes checked against the one-process
// results.
#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_kernels.h"
#include "correlation/detci/casci_space.h"
#include "linalg/eigen.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "tests/correlation/detci_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

i64 pair_of(i64 p, i64 q) {
  return p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p;
}

struct integrals {
  int m = 0;
  vec h; // packed
  vec v; // pair-packed
  double v4(int p, int q, int r, int s) const { return v[pair_of(pair_of(p, q), pair_of(r, s))]; }
};

integrals random_integrals(int m, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  integrals g;
  g.m = m;
  const i64 pairs = i64{m} * (m + 1) / 2;
  g.h.resize(pairs);
  g.v.resize(pairs * (pairs + 1) / 2);
  for (double& x : g.h) x = u(random);
  for (double& x : g.v) x = 0.5 * u(random);
  return g;
}

// Determinants as bit masks, alpha orbital p at bit p and beta orbital p at bit m + p, so the
// alpha creators come first in ascending order and the beta creators follow.
struct space {
  int na, nb, m;
  i64 ca, cb, nt;
};

i64 colex_rank(unsigned mask) {
  i64 rank = 0;
  int j = 0;
  for (int p = 0; mask >> p; ++p)
    if (mask >> p & 1u) rank += binomial(p, ++j);
  return rank;
}

i64 index_of(const space& s, unsigned long long det) {
  const unsigned alpha = static_cast<unsigned>(det & ((1ull << s.m) - 1));
  const unsigned beta = static_cast<unsigned>(det >> s.m);
  return colex_rank(beta) * s.ca + colex_rank(alpha);
}

// a_k (create = false) or a+_k on det with its sign; false when the result vanishes.
bool apply(unsigned long long& det, int& sign, int k, bool create) {
  const bool occupied = det >> k & 1ull;
  if (occupied == create) return false;
  if (std::popcount(det & ((1ull << k) - 1)) % 2) sign = -sign;
  det ^= 1ull << k;
  return true;
}

// The dense Hamiltonian, H[J NT + I] = <J| H |I>, with
// H = sum h(p,q) a+_p a_q + 1/2 sum (pq|rs) a+_p a+_r a_s a_q over spin orbitals.
vec brute_force_hamiltonian(const space& s, const integrals& g) {
  vec H(static_cast<std::size_t>(s.nt * s.nt), 0.0);
  const int m = s.m;
  for (unsigned a = 0; a < (1u << m); ++a) {
    if (std::popcount(a) != s.na) continue;
    for (unsigned b = 0; b < (1u << m); ++b) {
      if (std::popcount(b) != s.nb) continue;
      const unsigned long long det = a | (static_cast<unsigned long long>(b) << m);
      const i64 I = index_of(s, det);
      for (int sp = 0; sp < 2; ++sp)
        for (int p = 0; p < m; ++p)
          for (int q = 0; q < m; ++q) {
            unsigned long long d = det;
            int sign = 1;
            if (!apply(d, sign, sp * m + q, false) || !apply(d, sign, sp * m + p, true)) continue;
            H[index_of(s, d) * s.nt + I] += sign * g.h[pair_of(p, q)];
          }
      for (int sp = 0; sp < 2; ++sp)
        for (int st = 0; st < 2; ++st)
          for (int p = 0; p < m; ++p)
            for (int q = 0; q < m; ++q)
              for (int r = 0; r < m; ++r)
                for (int t = 0; t < m; ++t) {
                  unsigned long long d = det;
                  int sign = 1;
                  if (!apply(d, sign, sp * m + q, false) || !apply(d, sign, st * m + t, false) ||
                      !apply(d, sign, st * m + r, true) || !apply(d, sign, sp * m + p, true))
                    continue;
                  H[index_of(s, d) * s.nt + I] += 0.5 * sign * g.v4(p, q, r, t);
                }
    }
  }
  return H;
}

space make_space(int na, int nb, int m) {
  const casci_dimensions d = casci_space(na, nb, m);
  return {na, nb, m, d.ca, d.cb, d.nt};
}

double largest_difference(const vec& x, const vec& y) {
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]));
  return worst;
}

// The CAS matrix unpacked to dense from casci_hamiltonian.
vec cas_matrix(const space& s, const integrals& g, int offset = 0) {
  vec packed(static_cast<std::size_t>(s.nt * (s.nt + 1) / 2), 7.0);
  casci_hamiltonian(packed.data(), g.h.data(), g.v.data(), offset, s.na, s.nb, s.m);
  vec H(static_cast<std::size_t>(s.nt * s.nt));
  for (i64 i = 0; i < s.nt; ++i)
    for (i64 j = 0; j <= i; ++j) H[i * s.nt + j] = H[j * s.nt + i] = packed[i * (i + 1) / 2 + j];
  return H;
}

struct case_row {
  int na, nb, m;
  std::string key() const {
    return std::to_string(na) + "," + std::to_string(nb) + "," + std::to_string(m);
  }
};
const case_row spaces[] = {{2, 2, 4}, {3, 2, 5}, {0, 2, 4}, {3, 3, 6},
                           {4, 1, 4}, {1, 1, 3}, {2, 0, 5}, {1, 2, 5}};

TEST(Casci, HamiltonianDiagonalSigmaAgainstSecondQuantization) {
  testing::cross_run cross("casci_kernels");
  unsigned seed = 1;
  for (const case_row& c : spaces) {
    const space s = make_space(c.na, c.nb, c.m);
    const integrals g = random_integrals(c.m, seed++);
    const std::string key = c.key();
    const vec H = cas_matrix(s, g);
    vec diagonal(static_cast<std::size_t>(s.nt), 5.0);
    casci_diagonal(diagonal.data(), g.h.data(), g.v.data(), s.na, s.nb, s.m);
    // sigma of a random vector, added to what sigma holds, and of every unit vector.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    vec x(static_cast<std::size_t>(s.nt)), start(x.size()), sigma(x.size());
    for (double& e : x) e = u(random);
    for (double& e : start) e = u(random);
    sigma = start;
    casci_sigma(sigma.data(), x.data(), g.h.data(), g.v.data(), s.na, s.nb, s.m);
    vec by_rows = start;
    casci_sigma_by_rows(by_rows.data(), x.data(), g.h.data(), g.v.data(), s.na, s.nb, s.m);
    vec columns(static_cast<std::size_t>(s.nt * s.nt), 0.0);
    for (i64 j = 0; j < s.nt; ++j) {
      vec unit(static_cast<std::size_t>(s.nt), 0.0);
      unit[j] = 1;
      casci_sigma(columns.data() + j * s.nt, unit.data(), g.h.data(), g.v.data(), s.na, s.nb, s.m);
    }
    if (!mp_master()) continue;
    const vec want = brute_force_hamiltonian(s, g);
    EXPECT_LT(largest_difference(H, want), 1e-12) << key;
    EXPECT_LT(largest_difference(columns, want), 1e-12) << key;
    vec hx = start, want_diagonal(x.size());
    for (i64 i = 0; i < s.nt; ++i) {
      want_diagonal[i] = want[i * s.nt + i];
      for (i64 j = 0; j < s.nt; ++j) hx[i] += want[i * s.nt + j] * x[j];
    }
    EXPECT_LT(largest_difference(diagonal, want_diagonal), 1e-12) << key;
    EXPECT_LT(largest_difference(sigma, hx), 1e-12) << key;
    EXPECT_LT(largest_difference(by_rows, hx), 1e-12) << key;
    cross.check("hamiltonian_" + key, H, 1e-12);
    // Each row of beta strings formed whole by one node: the same bits on every process count.
    cross.check("sigma_" + key, sigma, 0.0);
    // Formed by rows: the same bits on every process count.
    cross.check("sigma_by_rows_" + key, by_rows, 0.0);
    cross.check("diagonal_" + key, diagonal, 1e-12);
  }
}

// Spaces whose beta strings' lists of singles per orbital pair run past one piece of the
// alpha-beta part (64 singles): (3,5,9) on one process (70 strings hold a given orbital),
// (1,7,11) on up to three (210), with the wider spin either way round: casci_sigma against the
// row-by-row walk, and with its tables kept for several vectors.
TEST(Casci, SigmaOfLargerSpacesAgainstRows) {
  testing::cross_run cross("casci_sigma_larger");
  for (const case_row& c :
       {case_row{4, 4, 9}, case_row{5, 3, 9}, case_row{3, 5, 9}, case_row{1, 7, 11}}) {
    const integrals g = random_integrals(c.m, 60 + c.na);
    const i64 nt = casci_space(c.na, c.nb, c.m).nt;
    const vec x = testing::random_values(static_cast<std::size_t>(nt), 70 + c.na);
    vec sigma(x.size(), 0.0), by_rows(x.size(), 0.0);
    casci_sigma(sigma.data(), x.data(), g.h.data(), g.v.data(), c.na, c.nb, c.m);
    casci_sigma_by_rows(by_rows.data(), x.data(), g.h.data(), g.v.data(), c.na, c.nb, c.m);
    // The tables built once serve the same products; the pool is whole again afterwards.
    const std::int64_t available = mem_available();
    vec kept(2 * x.size(), 0.0);
    {
      const casci_sigma_operator op(g.h.data(), g.v.data(), c.na, c.nb, c.m);
      const vec y = testing::random_values(x.size(), 80 + c.na);
      casci_sigma(kept.data(), x.data(), op);
      casci_sigma(kept.data() + nt, y.data(), op);
      vec once(x.size(), 0.0);
      casci_sigma(once.data(), y.data(), g.h.data(), g.v.data(), c.na, c.nb, c.m);
      if (mp_master()) {
        EXPECT_EQ(vec(kept.begin() + nt, kept.end()), once) << c.key();
      }
    }
    EXPECT_EQ(mem_available(), available) << c.key();
    if (!mp_master()) continue;
    EXPECT_LT(largest_difference(sigma, by_rows), 1e-11) << c.key();
    EXPECT_EQ(vec(kept.begin(), kept.begin() + nt), sigma) << c.key();
    cross.check("sigma_" + c.key(), sigma, 0.0);
  }
}

// What SigmaAndSpinByRows forms for one space (node 0's vectors).
struct by_rows_results {
  vec back, sigma, by_rows, spin_x, spin_y, sigma_mirrored, mirrored;
  double want_spin = 0;
};
by_rows_results sigma_and_spin_by_rows(const case_row& c, const integrals& g, const vec& x,
                                       const vec& y) {
  const casci_dimensions d = casci_space(c.na, c.nb, c.m);
  const i64 size = std::max<i64>(casci_own_rows(d, mp_node()) * d.ca, 1);
  by_rows_results r;
  for (vec* v :
       {&r.back, &r.sigma, &r.by_rows, &r.spin_x, &r.spin_y, &r.sigma_mirrored, &r.mirrored})
    v->assign(x.size(), 0.0);
  vec x_rows(static_cast<std::size_t>(size)), y_rows(x_rows.size());
  casci_deal_rows(x_rows.data(), x.data(), d);
  casci_deal_rows(y_rows.data(), y.data(), d);
  casci_collect_rows(r.back.data(), x_rows.data(), d);
  casci_sigma(r.sigma.data(), x.data(), g.h.data(), g.v.data(), c.na, c.nb, c.m);
  casci_spin_squared(&r.want_spin, x.data(), c.na, c.nb, c.m, 1);
  const casci_sigma_operator op(g.h.data(), g.v.data(), c.na, c.nb, c.m);
  vec sigma_rows(x_rows.size(), 0.0), spin_rows(x_rows.size(), 0.0);
  vec other(x_rows.size(), 0.0), spin_other(x_rows.size(), 0.0);
  casci_sigma_rows(sigma_rows.data(), x_rows.data(), op, spin_rows.data());
  casci_sigma_rows(other.data(), y_rows.data(), op, spin_other.data());
  casci_collect_rows(r.by_rows.data(), sigma_rows.data(), d);
  casci_collect_rows(r.spin_x.data(), spin_rows.data(), d);
  casci_collect_rows(r.spin_y.data(), spin_other.data(), d);
  if (c.na == c.nb) {
    std::fill(sigma_rows.begin(), sigma_rows.end(), 0.0);
    casci_sigma_rows(sigma_rows.data(), x_rows.data(), op, nullptr, true);
    casci_collect_rows(r.sigma_mirrored.data(), sigma_rows.data(), d);
    casci_collect_rows(r.mirrored.data(), x_rows.data(), d);
  }
  return r;
}

// `f` with the host area refused, as the kernels run when the nodes span several hosts.
template <class F> auto across_hosts(F f) {
  mp_host_area_off_for_tests(true);
  auto r = f();
  mp_host_area_off_for_tests(false);
  return r;
}

// Vectors dealt by rows of beta strings (as the Davidson iteration holds them): dealing and
// collecting give the vector back; casci_sigma_rows gives the bits of casci_sigma; its S^2 c
// is symmetric and gives casci_spin_squared's <S^2>; the mirror option makes c symmetric under
// the exchange of the spins (its rows too) before sigma is formed. With the host area refused
// (the forms across hosts) every result has the same bits. (2,0,5) and (1,1,3) leave nodes
// without rows on three processes.
TEST(Casci, SigmaAndSpinByRows) {
  testing::cross_run cross("casci_sigma_rows");
  for (const case_row& c : {case_row{2, 2, 4}, case_row{3, 2, 5}, case_row{2, 0, 5},
                            case_row{1, 1, 3}, case_row{3, 3, 6}, case_row{4, 4, 9}}) {
    const integrals g = random_integrals(c.m, 90 + c.m);
    const casci_dimensions d = casci_space(c.na, c.nb, c.m);
    const vec x = testing::random_values(static_cast<std::size_t>(d.nt), 91 + c.na);
    const vec y = testing::random_values(x.size(), 92 + c.na);
    const by_rows_results r = sigma_and_spin_by_rows(c, g, x, y);
    const by_rows_results apart = across_hosts([&] { return sigma_and_spin_by_rows(c, g, x, y); });
    vec want_mirrored(x.size(), 0.0), want_sigma_mirrored(x.size(), 0.0);
    if (c.na == c.nb) {
      for (i64 b = 0; b < d.cb; ++b)
        for (i64 a = 0; a < d.ca; ++a)
          want_mirrored[b * d.ca + a] = 0.5 * (x[b * d.ca + a] + x[a * d.ca + b]);
      casci_sigma(want_sigma_mirrored.data(), want_mirrored.data(), g.h.data(), g.v.data(), c.na,
                  c.nb, c.m);
    }
    if (!mp_master()) continue;
    EXPECT_EQ(r.back, x) << c.key();
    EXPECT_EQ(r.by_rows, r.sigma) << c.key();
    const double xsx = testing::dot_product(x, r.spin_x);
    EXPECT_NEAR(xsx, r.want_spin, 1e-12 * std::max(1.0, std::fabs(r.want_spin))) << c.key();
    EXPECT_NEAR(testing::dot_product(y, r.spin_x), testing::dot_product(x, r.spin_y),
                1e-12 * std::max(1.0, std::fabs(xsx)))
        << c.key();
    if (c.na == c.nb) {
      EXPECT_EQ(r.mirrored, want_mirrored) << c.key();
      EXPECT_EQ(r.sigma_mirrored, want_sigma_mirrored) << c.key();
    }
    for (const auto& [mine, theirs] : {std::pair{&r.back, &apart.back},
                                       {&r.sigma, &apart.sigma},
                                       {&r.by_rows, &apart.by_rows},
                                       {&r.spin_x, &apart.spin_x},
                                       {&r.spin_y, &apart.spin_y},
                                       {&r.sigma_mirrored, &apart.sigma_mirrored},
                                       {&r.mirrored, &apart.mirrored}})
      EXPECT_EQ(*mine, *theirs) << c.key() << " across hosts";
    EXPECT_EQ(r.want_spin, apart.want_spin) << c.key() << " across hosts";
    cross.check("sigma_" + c.key(), r.by_rows, 0.0);
    cross.check("spin_" + c.key(), r.spin_x, 0.0);
  }
}

// Integrals with zeros: as symmetry leaves them (orbital p of irreducible representation
// p mod 4 in a group of four with products by exclusive or; h and (pq|rs) zero unless the
// product of the representations is the identity), and at random (a fifth of them, more
// patterns of zeros than the alpha-beta part keeps groups of pairs for). (2,3,11) has more than
// 64 orbital pairs. casci_sigma against the row-by-row walk, and casci_sigma_rows with and
// without the host area: the same bits as casci_sigma.
TEST(Casci, SigmaWithVanishingIntegrals) {
  testing::cross_run cross("casci_sigma_zeros");
  for (const bool symmetric : {true, false})
    for (const case_row& c : {case_row{3, 3, 8}, case_row{2, 3, 11}}) {
      const std::string key = c.key() + (symmetric ? "_symmetric" : "_random_zeros");
      integrals g = random_integrals(c.m, 110 + c.m);
      std::mt19937 random(120 + c.m);
      for (int p = 0; p < c.m; ++p)
        for (int q = 0; q <= p; ++q) {
          if (symmetric && p % 4 != q % 4) g.h[pair_of(p, q)] = 0;
          for (int r = 0; r < c.m; ++r)
            for (int t = 0; t <= r; ++t) {
              const i64 pq = pair_of(p, q), rt = pair_of(r, t);
              if (rt > pq) continue;
              const bool vanishes =
                  symmetric ? ((p % 4) ^ (q % 4) ^ (r % 4) ^ (t % 4)) != 0 : random() % 5 == 0;
              if (vanishes) g.v[pair_of(pq, rt)] = 0;
            }
        }
      const casci_dimensions d = casci_space(c.na, c.nb, c.m);
      const vec x = testing::random_values(static_cast<std::size_t>(d.nt), 130 + c.m);
      const vec y = testing::random_values(x.size(), 140 + c.m);
      vec walk(x.size(), 0.0);
      casci_sigma_by_rows(walk.data(), x.data(), g.h.data(), g.v.data(), c.na, c.nb, c.m);
      const by_rows_results r = sigma_and_spin_by_rows(c, g, x, y);
      const by_rows_results apart =
          across_hosts([&] { return sigma_and_spin_by_rows(c, g, x, y); });
      if (!mp_master()) continue;
      EXPECT_LT(largest_difference(r.sigma, walk), 1e-11) << key;
      EXPECT_EQ(r.by_rows, r.sigma) << key;
      EXPECT_EQ(apart.by_rows, r.sigma) << key << " across hosts";
      cross.check("sigma_" + key, r.sigma, 0.0);
    }
}

TEST(Casci, TwoOrbitalsAndEmptySpace) {
  const integrals g = random_integrals(2, 42);
  const vec H = cas_matrix(make_space(1, 1, 2), g);
  if (mp_master()) {
    // Determinant 0: alpha 0, beta 0; 1: alpha 1, beta 0.
    EXPECT_NEAR(H[0], 2 * g.h[0] + g.v4(0, 0, 0, 0), 1e-14);
    EXPECT_NEAR(H[1 * 4 + 1], g.h[2] + g.h[0] + g.v4(1, 1, 0, 0), 1e-14);
    EXPECT_NEAR(H[1 * 4 + 0], g.h[1] + g.v4(1, 0, 0, 0), 1e-14);
  }
  const casci_dimensions none = casci_space(0, 0, 3);
  EXPECT_EQ(none.nt, 1);
  const integrals g3 = random_integrals(3, 43);
  double packed = 9, diagonal = 9, sigma = 0, c = 1;
  casci_hamiltonian(&packed, g3.h.data(), g3.v.data(), 0, 0, 0, 3);
  casci_diagonal(&diagonal, g3.h.data(), g3.v.data(), 0, 0, 3);
  casci_sigma(&sigma, &c, g3.h.data(), g3.v.data(), 0, 0, 3);
  if (!mp_master()) return;
  EXPECT_EQ(packed, 0.0);
  EXPECT_EQ(diagonal, 0.0);
  EXPECT_EQ(sigma, 0.0);
}

// A CAS of orbitals 2 .. 5 inside arrays over 7 orbitals equals the CAS of the arrays cut out.
TEST(Casci, OffsetReadsTheActiveOrbitals) {
  const int offset = 2, m = 4, total = 7;
  const integrals big = random_integrals(total, 77);
  integrals cut;
  cut.m = m;
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q) cut.h.push_back(big.h[pair_of(offset + p, offset + q)]);
  cut.v.resize(static_cast<std::size_t>(10 * 11 / 2));
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q)
      for (int r = 0; r < m; ++r)
        for (int s = 0; s <= r; ++s)
          cut.v[pair_of(pair_of(p, q), pair_of(r, s))] =
              big.v4(offset + p, offset + q, offset + r, offset + s);
  const space s = make_space(2, 1, m);
  const vec inside = cas_matrix(s, big, offset), alone = cas_matrix(s, cut);
  if (mp_master()) {
    EXPECT_EQ(inside, alone);
  }
}

// sum over all index values of h(p,q) D1(p,q) + (pq|rs) D2(pq,rs).
double density_energy(const integrals& g, const vec& d1, const vec& d2) {
  double e = 0;
  for (int p = 0; p < g.m; ++p)
    for (int q = 0; q < g.m; ++q) {
      e += g.h[pair_of(p, q)] * d1[pair_of(p, q)];
      for (int r = 0; r < g.m; ++r)
        for (int s = 0; s < g.m; ++s)
          e += g.v4(p, q, r, s) * d2[pair_of(pair_of(p, q), pair_of(r, s))];
    }
  return e;
}

struct densities {
  vec d1, d2;
};
densities densities_of(const space& s, const vec& x, const vec& y) {
  const i64 pairs = i64{s.m} * (s.m + 1) / 2;
  densities d{vec(pairs, 3.0), vec(pairs * (pairs + 1) / 2, 3.0)};
  casci_densities(x.data(), y.data(), d.d1.data(), d.d2.data(), s.na, s.nb, s.m);
  return d;
}

vec normalised_random(i64 n, std::mt19937& random) {
  std::uniform_real_distribution<double> u(-1, 1);
  vec x(static_cast<std::size_t>(n));
  double norm = 0;
  for (double& e : x) {
    e = u(random);
    norm += e * e;
  }
  for (double& e : x) e /= std::sqrt(norm);
  return x;
}

TEST(Casci, Densities) {
  testing::cross_run cross("casci_densities");
  unsigned seed = 100;
  for (const case_row& c : spaces) {
    const space s = make_space(c.na, c.nb, c.m);
    const integrals g = random_integrals(c.m, seed++);
    std::mt19937 random(seed);
    const vec x = normalised_random(s.nt, random), y = normalised_random(s.nt, random);
    vec sum(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) sum[i] = x[i] + y[i];
    const densities dx = densities_of(s, x, x), dy = densities_of(s, y, y),
                    dxy = densities_of(s, x, y), dsum = densities_of(s, sum, sum);
    // With the host area refused (the forms across hosts): the same bits.
    const densities apart_x = across_hosts([&] { return densities_of(s, x, x); }),
                    apart_xy = across_hosts([&] { return densities_of(s, x, y); });
    const vec H = cas_matrix(s, g);
    const std::string key = c.key();
    if (!mp_master()) continue;
    double trace = 0, rayleigh = 0;
    for (int p = 0; p < s.m; ++p) trace += dx.d1[pair_of(p, p)];
    for (i64 i = 0; i < s.nt; ++i)
      for (i64 j = 0; j < s.nt; ++j) rayleigh += x[i] * H[i * s.nt + j] * x[j];
    EXPECT_NEAR(trace, s.na + s.nb, 1e-12) << key;
    EXPECT_NEAR(density_energy(g, dx.d1, dx.d2), rayleigh, 1e-12) << key;
    // D(x + y) = D(x) + D(y) + 2 D(x, y).
    double worst = 0;
    for (std::size_t k = 0; k < dsum.d1.size(); ++k)
      worst = std::max(worst, std::fabs(dsum.d1[k] - dx.d1[k] - dy.d1[k] - 2 * dxy.d1[k]));
    for (std::size_t k = 0; k < dsum.d2.size(); ++k)
      worst = std::max(worst, std::fabs(dsum.d2[k] - dx.d2[k] - dy.d2[k] - 2 * dxy.d2[k]));
    EXPECT_LT(worst, 1e-12) << key;
    EXPECT_EQ(apart_x.d1, dx.d1) << key;
    EXPECT_EQ(apart_x.d2, dx.d2) << key;
    EXPECT_EQ(apart_xy.d1, dxy.d1) << key;
    EXPECT_EQ(apart_xy.d2, dxy.d2) << key;
    cross.check("d1_" + key, dxy.d1, 0.0);
    cross.check("d2_" + key, dxy.d2, 0.0);
  }
}

// A single determinant: D1 holds its occupation numbers, D2 only the elements ((p,p),(q,q))
// and ((p,q),(p,q)) of its occupied orbitals, and the density energy is its diagonal element.
TEST(Casci, DensitiesOfOneDeterminant) {
  const space s = make_space(3, 2, 5);
  const integrals g = random_integrals(5, 9);
  const i64 I = 17;
  vec e(static_cast<std::size_t>(s.nt), 0.0);
  e[I] = 1;
  const densities d = densities_of(s, e, e);
  std::vector<int> occ(static_cast<std::size_t>(s.nt * 5));
  casci_occupation_lists(occ.data(), 3, 2, 5);
  vec diagonal(static_cast<std::size_t>(s.nt));
  casci_diagonal(diagonal.data(), g.h.data(), g.v.data(), 3, 2, 5);
  if (!mp_master()) return;
  std::vector<int> n(5, 0);
  for (int k = 0; k < 5; ++k) ++n[static_cast<std::size_t>(occ[I * 5 + k])];
  for (int p = 0; p < 5; ++p)
    for (int q = 0; q <= p; ++q)
      EXPECT_EQ(d.d1[pair_of(p, q)], p == q ? n[static_cast<std::size_t>(p)] : 0.0);
  for (int p = 0; p < 5; ++p)
    for (int q = 0; q <= p; ++q)
      for (int r = 0; r < 5; ++r)
        for (int t = 0; t <= r; ++t) {
          const double value = d.d2[pair_of(pair_of(p, q), pair_of(r, t))];
          const bool allowed = (p == q && r == t) || (p == r && q == t);
          const bool occupied = n[static_cast<std::size_t>(p)] && n[static_cast<std::size_t>(q)] &&
                                n[static_cast<std::size_t>(r)] && n[static_cast<std::size_t>(t)];
          if (!allowed || !occupied) {
            EXPECT_EQ(value, 0.0) << p << q << r << t;
          }
        }
  EXPECT_NEAR(density_energy(g, d.d1, d.d2), diagonal[I], 1e-12);
}

TEST(Casci, SpinSquaredOfKnownStates) {
  // m = 2, Na = Nb = 1: (alpha 0, beta 1) is determinant 2, (alpha 1, beta 0) determinant 1.
  const double r = 1 / std::sqrt(2.0);
  const vec states = {0, r, r, 0, 0, r, -r, 0, 1, 0, 0, 0};
  vec values(3, 9.0);
  casci_spin_squared(values.data(), states.data(), 1, 1, 2, 3);
  if (mp_master()) {
    EXPECT_NEAR(values[0], 0.0, 1e-14);
    EXPECT_NEAR(values[1], 2.0, 1e-14);
    EXPECT_NEAR(values[2], 0.0, 1e-14); // closed shell
  }
  // A high-spin determinant: S = (Na - Nb)/2.
  vec high(static_cast<std::size_t>(casci_space(3, 1, 4).nt), 0.0);
  high[0] = 1;
  double value = 0;
  casci_spin_squared(&value, high.data(), 3, 1, 4, 1);
  if (mp_master()) {
    EXPECT_NEAR(value, 2.0, 1e-14);
  }
}

// The eigenvectors of a CAS matrix (random integrals, no spatial symmetry) are spin
// eigenfunctions: <S^2> = S(S+1), with as many states of each S as the space holds.
TEST(Casci, SpinSquaredOfEigenvectors) {
  testing::cross_run cross("casci_spin");
  struct row {
    int na, nb, m;
    std::vector<int> multiplets; // states with S = |Ms|, |Ms| + 1, ...
  };
  for (const row& c :
       {row{2, 2, 4, {20, 15, 1}}, row{3, 1, 4, {15, 1}}, row{3, 2, 5, {75, 24, 1}}}) {
    const space s = make_space(c.na, c.nb, c.m);
    const integrals g = random_integrals(c.m, 31);
    const i64 n = s.nt;
    vec packed(static_cast<std::size_t>(n * (n + 1) / 2));
    casci_hamiltonian(packed.data(), g.h.data(), g.v.data(), 0, s.na, s.nb, s.m);
    vec vectors(static_cast<std::size_t>(n * n)), energies(static_cast<std::size_t>(n));
    if (mp_master())
      eigen_serial(packed.data(), vectors.data(), energies.data(), static_cast<int>(n));
    vec values(static_cast<std::size_t>(n));
    casci_spin_squared(values.data(), vectors.data(), s.na, s.nb, s.m, static_cast<int>(n));
    if (!mp_master()) continue;
    std::vector<int> count(c.multiplets.size(), 0);
    const double ms = 0.5 * std::abs(c.na - c.nb);
    for (const double v : values) {
      const double spin = -0.5 + std::sqrt(0.25 + v);
      const int k = static_cast<int>(std::lround(spin - ms));
      ASSERT_GE(k, 0);
      ASSERT_LT(k, static_cast<int>(count.size()));
      EXPECT_NEAR(v, (ms + k) * (ms + k + 1), 1e-10);
      ++count[static_cast<std::size_t>(k)];
    }
    EXPECT_EQ(count, c.multiplets);
    cross.check("spin_" + std::to_string(c.na) + std::to_string(c.nb), values, 0.0);
  }
}

TEST(Casci, OccupationListsAndListing) {
  std::vector<int> occ(36 * 4);
  casci_occupation_lists(occ.data(), 2, 2, 4);
  EXPECT_EQ(std::vector<int>(occ.begin(), occ.begin() + 8),
            (std::vector<int>{0, 1, 0, 1, 0, 2, 0, 1}));
  vec c(36 * 2, 0.0);
  c[0] = 0.9;
  c[1] = -0.1;
  c[36 + 1] = 0.5;
  c[2] = 0.1; // equal to the threshold below: listed
  c[36 + 3] = 0.0999;
  const double energies[2] = {-1.25, 0.5};
  const std::string listing =
      testing::capture_stdout([&] { casci_print_vector(c.data(), energies, 2, 2, 4, 2, 0.0); });
  if (!mp_master()) return;
  EXPECT_EQ(listing.substr(0, listing.find('\n') + 1), "      E     -1.25000     0.50000\n");
  EXPECT_NE(listing.find("\n |2200|    0.9000000   0.0000000\n |2BA0|   -0.1000000   0.5000000\n"),
            std::string::npos);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'),
            37); // every determinant (NT <= 32 is the caller's rule)
  const std::string big =
      testing::capture_stdout([&] { casci_print_vector(c.data(), energies, 2, 2, 4, 2, 0.1); });
  EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 4); // header, determinants 0, 1 and 2
  const std::string none =
      testing::capture_stdout([&] { casci_print_vector(nullptr, nullptr, 2, 2, 4, 0, 0.0); });
  EXPECT_EQ(none.substr(0, 9), "      E \n");
  EXPECT_EQ(std::count(none.begin(), none.end(), '\n'), 37);
  EXPECT_NE(none.find("\n |2200| \n"), std::string::npos);
}

// Full CI in STO-3G with every orbital active from the program's integrals in
// Loewdin-orthonormalised orbitals (full CI does not depend on the orbitals): the lowest
// eigenvalue plus the nuclear repulsion against psi4 1.3.2, and <S^2> of the lowest state.
class CasciFullCi : public testing::store_test {};

TEST_F(CasciFullCi, AgainstPsi4) {
  testing::cross_run cross("casci_full_ci");
  struct row {
    const char* molecule;
    int na, nb;
    double spin;
  };
  for (const row& c : {row{"water", 5, 5, 0.0}, row{"ch2_triplet", 5, 3, 2.0}}) {
    const testing::reference_table ref =
        testing::read_reference_table(MOLVANE_CASCI_PSI4, c.molecule);
    const testing::mo_integrals mo = testing::sto3g_mo_integrals(ref, 0);
    const int n = mo.m;
    ASSERT_EQ(n, 7);
    const double nuclear = mo.nuclear;
    integrals g;
    g.m = n;
    g.h = mo.h;
    g.v = mo.v;
    if (mp_master()) {
      EXPECT_NEAR(nuclear, ref.scalars.at("nuclear"), 1e-10);
    }
    const space sp = make_space(c.na, c.nb, n);
    const i64 nt = sp.nt;
    vec packed(static_cast<std::size_t>(nt * (nt + 1) / 2));
    casci_hamiltonian(packed.data(), g.h.data(), g.v.data(), 0, c.na, c.nb, n);
    vec vectors(static_cast<std::size_t>(nt * nt)), energies(static_cast<std::size_t>(nt));
    if (mp_master())
      eigen_serial(packed.data(), vectors.data(), energies.data(), static_cast<int>(nt));
    vec spins(4);
    casci_spin_squared(spins.data(), vectors.data(), c.na, c.nb, n, 4);
    // sigma of the lowest eigenvector is its eigenvalue times it.
    vec sigma(static_cast<std::size_t>(nt), 0.0);
    casci_sigma(sigma.data(), vectors.data(), g.h.data(), g.v.data(), c.na, c.nb, n);
    if (!mp_master()) continue;
    EXPECT_NEAR(energies[0] + nuclear, ref.scalars.at("fci"), 1e-10) << c.molecule;
    EXPECT_NEAR(spins[0], c.spin, 1e-10) << c.molecule;
    double worst = 0;
    for (i64 i = 0; i < nt; ++i)
      worst = std::max(worst, std::fabs(sigma[i] - energies[0] * vectors[i]));
    EXPECT_LT(worst, 1e-10) << c.molecule;
    if (ref.arrays.count("roots")) {
      // The four lowest states of the Ms = 0 space, singlets and triplets alike.
      const vec& roots = ref.arrays.at("roots");
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(energies[k] + nuclear, roots[k], 1e-9) << c.molecule << " root " << k;
        EXPECT_TRUE(std::fabs(spins[k]) < 1e-9 || std::fabs(spins[k] - 2) < 1e-9) << spins[k];
      }
    }
    cross.check(std::string("energies_") + c.molecule, vec(energies.begin(), energies.begin() + 4),
                1e-12);
  }
}

} // namespace
} // namespace molvane
