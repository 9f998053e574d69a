// General CI (theory GCI): the configuration space against enumeration of all determinants, the
// sparse Hamiltonian and its readers against casci_hamiltonian, the solver's and the listing's
// cases, and gci_run on the RHF orbitals of water (STO-3G, 6-31G and cc-pVDZ, O 1s frozen) and
// H2/cc-pVDZ against psi4 1.3.2 detci (data/gci_psi4.txt from reference/gci_psi4.py): CISD,
// full CI and RAS CI where psi4's determinant count equals NT. On 1, 2 and 3 processes, compared
// with the one-process run.
#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_kernels.h"
#include "correlation/detci/casci_space.h"
#include "correlation/detci/gci_matrix.h"
#include "correlation/detci/gci_solve.h"
#include "correlation/detci/gci_space.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"
#include "tests/correlation/detci_test_support.h"
#include "tests/correlation/scf_test_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;
using config = std::pair<std::vector<int>, std::vector<int>>;

std::vector<config> configurations(const gci_dimensions& d) {
  const gci_counts counts = gci_configurations(nullptr, d);
  std::vector<std::int32_t> list(static_cast<std::size_t>(counts[26] * (d.la() + d.lb())));
  gci_configurations(list.data(), d);
  std::vector<config> out;
  for (i64 i = 0; i < counts[26]; ++i) {
    const std::int32_t* a = list.data() + i * (d.la() + d.lb());
    out.push_back(
        {std::vector<int>(a, a + d.la()), std::vector<int>(a + d.la(), a + d.la() + d.lb())});
  }
  return out;
}

TEST(GciSpace, ExampleOfOneHoleTwoActiveOneVirtual) {
  const gci_dimensions d{1, 2, 1, 1, 1};
  const gci_counts counts = gci_configurations(nullptr, d);
  const std::vector<i64> sizes = {4, 2, 2, 2, 2, 4, 4, 1, 1, 0, 0, 1, 0,
                                  0, 1, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 4};
  EXPECT_EQ(std::vector<i64>(counts.begin(), counts.begin() + 26), sizes);
  EXPECT_EQ(counts[26], 36);
  const std::vector<config> c = configurations(d);
  const std::map<i64, config> expected = {
      {0, {{0, 1}, {0, 1}}},  {1, {{0, 2}, {0, 1}}},  {2, {{0, 1}, {0, 2}}},
      {3, {{0, 2}, {0, 2}}},  {4, {{1, 2}, {0, 1}}},  {5, {{1, 2}, {0, 2}}},
      {12, {{1, 3}, {0, 1}}}, {13, {{2, 3}, {0, 1}}}, {14, {{1, 3}, {0, 2}}},
      {15, {{2, 3}, {0, 2}}}, {32, {{1, 3}, {1, 3}}}, {33, {{2, 3}, {1, 3}}},
      {34, {{1, 3}, {2, 3}}}, {35, {{2, 3}, {2, 3}}}};
  for (const auto& [i, e] : expected) EXPECT_EQ(c[static_cast<std::size_t>(i)], e) << i;
}

// Holes and particles of one spin's list.
std::pair<int, int> holes_particles(const std::vector<int>& l, const gci_dimensions& d) {
  int h = d.no, p = 0;
  for (int x : l) {
    if (x < d.no) --h;
    if (x >= d.no + d.nf) ++p;
  }
  return {h, p};
}

// Every configuration once, ascending lists, in the class of its shape, and exactly the
// determinants of the rule (h, p <= 2 per spin, max(ha, pa) + max(hb, pb) <= 2).
TEST(GciSpace, AgainstEnumerationOfAllDeterminants) {
  const std::vector<gci_dimensions> cases = {{1, 2, 1, 1, 1}, {2, 3, 1, 2, 2}, {0, 3, 1, 2, 2},
                                             {2, 3, 1, 1, 0}, {2, 3, 0, 0, 2}, {2, 2, 2, 2, 2},
                                             {3, 0, 0, 0, 3}, {0, 3, 1, 1, 0}, {0, 1, 1, 1, 0},
                                             {3, 2, 1, 0, 3}, {1, 2, 3, 1, 2}};
  for (const gci_dimensions& d : cases) {
    const std::string name = std::to_string(d.no) + std::to_string(d.nf) + std::to_string(d.na) +
                             std::to_string(d.nb) + std::to_string(d.nv);
    const gci_counts counts = gci_configurations(nullptr, d);
    const std::vector<config> c = configurations(d);
    std::set<config> seen;
    i64 i = 0;
    for (int k = 0; k < 26; ++k) {
      const gci_class_shape s = gci_class_of(k);
      for (i64 e = 0; e < counts[k]; ++e, ++i) {
        const config& x = c[static_cast<std::size_t>(i)];
        EXPECT_TRUE(std::is_sorted(x.first.begin(), x.first.end()) &&
                    std::adjacent_find(x.first.begin(), x.first.end()) == x.first.end());
        EXPECT_TRUE(std::is_sorted(x.second.begin(), x.second.end()) &&
                    std::adjacent_find(x.second.begin(), x.second.end()) == x.second.end());
        const auto [ha, pa] = holes_particles(x.first, d);
        const auto [hb, pb] = holes_particles(x.second, d);
        EXPECT_TRUE(ha == s.ha && pa == s.pa && hb == s.hb && pb == s.pb) << name << " " << i;
        EXPECT_TRUE(seen.insert(x).second) << name << " repeats " << i;
      }
    }
    // Brute force over all lists of La and Lb of the M orbitals.
    const int m = d.m();
    std::vector<std::vector<int>> alpha, beta;
    for (int mask = 0; mask < (1 << m); ++mask) {
      std::vector<int> l;
      for (int p = 0; p < m; ++p)
        if (mask >> p & 1) l.push_back(p);
      if (static_cast<int>(l.size()) == d.la()) alpha.push_back(l);
      if (static_cast<int>(l.size()) == d.lb()) beta.push_back(l);
    }
    std::set<config> rule;
    for (const auto& a : alpha)
      for (const auto& b : beta) {
        const auto [ha, pa] = holes_particles(a, d);
        const auto [hb, pb] = holes_particles(b, d);
        if (ha <= 2 && pa <= 2 && hb <= 2 && pb <= 2 && std::max(ha, pa) + std::max(hb, pb) <= 2)
          rule.insert({a, b});
      }
    EXPECT_EQ(seen, rule) << name;
    EXPECT_EQ(counts[26], static_cast<i64>(rule.size())) << name;
  }
  // More electrons than active orbitals: no reference configuration.
  EXPECT_EQ(gci_configurations(nullptr, {1, 2, 3, 1, 1})[0], 0);
  EXPECT_EQ(gci_configurations(nullptr, {0, 1, 1, 1, 0})[26], 1);
}

// The spaces GCI refuses before any integral work: too few orbitals, fewer reference
// configurations than states (Na > Nf among them), a selected state beyond them, NT >= 2^31.
TEST(GciSpace, Refusals) {
  struct refusal_case {
    gci_settings s;
    int ie;
    std::string text; // empty: accepted
  };
  const std::vector<refusal_case> cases = {
      {{1, 2, 4, 2, 2, 13, 1, 1e-6}, 0, ""},
      {{1, 2, 4, 2, 2, 6, 1, 1e-6}, 0, "exceed the 6 orbitals"},
      {{1, 2, 2, 1, 1, 13, 5, 1e-6},
       0,
       "5 states asked for ($control state), but the reference "
       "space holds NT0=4 configurations"},
      {{1, 2, 2, 3, 1, 13, 1, 1e-6}, 0, "NT0=0"},
      {{1, 2, 2, 1, 1, 13, 4, 1e-6}, 4, "the selected state 4 is not one of the 4 states"},
      {{0, 40, 20, 10, 10, 500, 1, 1e-6}, 0, "beyond the 2^31 - 1"}};
  for (const refusal_case& c : cases) {
    const std::string r = gci_space_refusal(c.s, c.ie);
    if (c.text.empty())
      EXPECT_EQ(r, "");
    else
      EXPECT_NE(r.find(c.text), std::string::npos) << c.text << " / " << r;
  }
}

class GciDriver : public testing::store_test {};

TEST_F(GciDriver, StopsOnARefusedSpace) {
  gci_settings s{1, 2, 2, 1, 1, 13, 5, 1e-6};
  testing::expect_collective_stop(
      [&] {
        gci_run({"H", "VNNNN", "Ca"}, 0.0, s);
      },
      "reference space holds NT0=4");
}

// The rank of a determinant in the CAS order of casci_space.h over M orbitals.
i64 cas_index(const config& c, int m) {
  i64 ra = 0, rb = 0;
  for (std::size_t i = 0; i < c.first.size(); ++i)
    ra += binomial(c.first[i], static_cast<int>(i) + 1);
  for (std::size_t i = 0; i < c.second.size(); ++i)
    rb += binomial(c.second[i], static_cast<int>(i) + 1);
  return rb * binomial(m, static_cast<int>(c.first.size())) + ra;
}

// The orbitals of a missing from b (both ascending).
int differences(const std::vector<int>& a, const std::vector<int>& b) {
  int missing = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    while (j < b.size() && b[j] < a[i]) ++j;
    missing += j == b.size() || b[j] != a[i];
  }
  return missing;
}

class GciMatrix : public testing::store_test {};

// The stored entries on every node, the readers and NII against the CAS Hamiltonian over all M
// orbitals restricted to the space (the same sign convention: alpha creators, then beta,
// ascending), with E0 on the diagonal.
TEST_F(GciMatrix, EntriesAndReadersAgainstCasciHamiltonian) {
  testing::cross_run cross("gci_matrix");
  const std::vector<std::pair<gci_dimensions, bool>> cases = {{{1, 2, 1, 1, 1}, false},
                                                              {{2, 2, 1, 1, 2}, false},
                                                              {{0, 3, 1, 2, 0}, false},
                                                              {{1, 2, 2, 1, 2}, false},
                                                              {{2, 2, 1, 1, 2}, true}};
  for (const auto& [d, zero] : cases) {
    const std::string name = std::to_string(d.no) + std::to_string(d.nf) + std::to_string(d.na) +
                             std::to_string(d.nb) + std::to_string(d.nv) + (zero ? "z" : "");
    const int m = d.m();
    testing::mo_integrals g = testing::random_mo_integrals(m, 17);
    if (zero) std::fill(g.h.begin(), g.h.end(), 0.0), std::fill(g.v.begin(), g.v.end(), 0.0);
    const double e0 = zero ? 0.0 : -3.25;
    const std::vector<config> c = configurations(d);
    const gci_counts counts = gci_configurations(nullptr, d);
    const i64 nt = counts[26], nt0 = counts[0];
    std::vector<std::int32_t> list(static_cast<std::size_t>(nt * (d.la() + d.lb())));
    gci_configurations(list.data(), d);
    const casci_dimensions cas = casci_space(d.la(), d.lb(), m);
    vec full(static_cast<std::size_t>(packed_size(cas.nt)));
    casci_hamiltonian(full.data(), g.h.data(), g.v.data(), 0, d.la(), d.lb(), m);
    mp_bcast(full.data(), static_cast<i64>(full.size()));
    // The dense matrix of the space.
    vec dense(static_cast<std::size_t>(nt * nt));
    for (i64 j = 0; j < nt; ++j)
      for (i64 k = 0; k < nt; ++k) {
        const i64 a = cas_index(c[j], m), b = cas_index(c[k], m);
        dense[j * nt + k] =
            full[static_cast<std::size_t>(packed_slot(std::max(a, b), std::min(a, b)))] +
            (j == k ? e0 : 0.0);
      }
    gci_build_matrix("ci.HI", e0, g.h, g.v, list, m, d.la(), d.lb(), nt);
    // This node's entries: every coupled pair of its rows, in order, with the dense value.
    const i64 n = gci_matrix_entries("ci.HI");
    std::vector<gci_matrix_entry> entries(static_cast<std::size_t>(n));
    if (n > 0) dic_read("ci.HI", 8, entries.data(), 16 * n);
    std::size_t e = 0;
    i64 coupled = 0;
    for (i64 j = 0; j < nt; ++j)
      for (i64 k = 0; k <= j; ++k) {
        const bool pair =
            differences(c[k].first, c[j].first) + differences(c[k].second, c[j].second) <= 2;
        coupled += pair ? 1 : 0;
        if (!pair || j % mp_nodes() != mp_node()) continue;
        ASSERT_LT(e, entries.size()) << name;
        EXPECT_EQ(entries[e].row, j) << name;
        EXPECT_EQ(entries[e].column, k) << name;
        EXPECT_NEAR(entries[e].value, dense[j * nt + k], 1e-12) << name << " " << j << " " << k;
        ++e;
      }
    EXPECT_EQ(e, entries.size()) << name;
    i64 nii = n;
    mp(&nii, 1, mp_int64, 0, '+');
    if (mp_master()) {
      EXPECT_EQ(nii, coupled) << name;
    }
    // The readers.
    vec block(static_cast<std::size_t>(packed_size(nt0)));
    gci_matrix_reference_block("ci.HI", block.data(), nt0);
    const int k = 3;
    const vec x = testing::random_values(static_cast<std::size_t>(nt * k), 5);
    if (mp_master()) {
      dic_alloc("ci.A", 8 * nt);
      dic_alloc("ci.X", 8 * nt * (k + 1));
      dic_alloc("ci.Y", 8 * nt * (k + 1));
      dic_write("ci.X", 8 * nt, x.data(), 8 * nt * k);
    }
    gci_matrix_diagonal("ci.HI", "ci.A", nt);
    gci_sigma("ci.HI", "ci.X", "ci.Y", 1, k, nt);
    if (mp_master()) {
      for (i64 j = 0; j < nt0; ++j)
        for (i64 i = 0; i <= j; ++i)
          EXPECT_NEAR(block[static_cast<std::size_t>(packed_slot(j, i))], dense[j * nt + i], 1e-12);
      const vec a = testing::read_doubles("ci.A", static_cast<std::size_t>(nt));
      const vec y = testing::read_doubles("ci.Y", static_cast<std::size_t>(nt * (k + 1)));
      for (i64 j = 0; j < nt; ++j) {
        EXPECT_NEAR(a[j], dense[j * nt + j], 1e-12);
        for (int v = 0; v < k; ++v) {
          double s = 0;
          for (i64 i = 0; i < nt; ++i) s += dense[j * nt + i] * x[v * nt + i];
          EXPECT_NEAR(y[(v + 1) * nt + j], s, 1e-11) << name;
        }
      }
      cross.check("sigma_" + name, vec(y.begin() + nt, y.end()), 1e-12);
      for (const char* r : {"ci.Y", "ci.X", "ci.A"}) dic_free(r);
    }
    dic_free("ci.HI");
  }
}

// More than 64 correlated orbitals: the pair screen spans two mask words. Determinants over
// eight orbitals spread up to orbital 69 give the same entries as the same determinants over
// those eight orbitals numbered 0 .. 7 with the integrals carried along.
TEST_F(GciMatrix, PairsBeyondSixtyFourOrbitals) {
  const std::vector<int> orbitals = {1, 5, 30, 62, 63, 64, 66, 69};
  const int wide = 70, narrow = 8;
  const testing::mo_integrals g = testing::random_mo_integrals(wide, 41);
  vec f(static_cast<std::size_t>(packed_size(narrow))),
      r(static_cast<std::size_t>(packed_size(packed_size(narrow))));
  for (int p = 0; p < narrow; ++p)
    for (int q = 0; q <= p; ++q) {
      f[packed_slot(p, q)] = g.h[packed_slot(orbitals[p], orbitals[q])];
      for (int t = 0; t < narrow; ++t)
        for (int u = 0; u <= t; ++u)
          r[testing::detci_pair(packed_slot(p, q), packed_slot(t, u))] =
              g.v4(orbitals[p], orbitals[q], orbitals[t], orbitals[u]);
    }
  // Every alpha triple and beta pair of the eight orbitals, in both numberings.
  std::vector<std::int32_t> in_wide, in_narrow;
  i64 nt = 0;
  for (int a = 0; a < (1 << narrow); ++a)
    for (int b = 0; b < (1 << narrow); ++b) {
      if (std::popcount(static_cast<unsigned>(a)) != 3 ||
          std::popcount(static_cast<unsigned>(b)) != 2)
        continue;
      for (int mask : {a, b})
        for (int p = 0; p < narrow; ++p)
          if (mask >> p & 1) in_wide.push_back(orbitals[p]), in_narrow.push_back(p);
      ++nt;
    }
  const auto entries = [&](const vec& fm, const vec& rm, const std::vector<std::int32_t>& list,
                           int m) {
    gci_build_matrix("ci.HI", 0.5, fm, rm, list, m, 3, 2, nt);
    std::vector<gci_matrix_entry> e(static_cast<std::size_t>(gci_matrix_entries("ci.HI")));
    if (!e.empty()) dic_read("ci.HI", 8, e.data(), 16 * static_cast<i64>(e.size()));
    dic_free("ci.HI");
    return e;
  };
  const std::vector<gci_matrix_entry> a = entries(g.h, g.v, in_wide, wide);
  const std::vector<gci_matrix_entry> b = entries(f, r, in_narrow, narrow);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t e = 0; e < a.size(); ++e) {
    EXPECT_EQ(a[e].row, b[e].row);
    EXPECT_EQ(a[e].column, b[e].column);
    EXPECT_EQ(a[e].value, b[e].value);
  }
  // Pairs of three differences exist here and are left out.
  if (mp_master()) {
    EXPECT_LT(static_cast<i64>(a.size()), (nt * (nt + 1) / 2 + 2) / mp_nodes());
  }
}

// The solver on random integrals: NT = NT0 gives the exact states without an iteration line; the
// general space converges to the lowest eigenvalues of the dense matrix; NT = 16 with d = 9 stops
// after one iteration with the reference-block eigenvalues (the subspace is full: " no
// convergence!"); residuals all within a loose threshold at once give one line and the start.
TEST_F(GciMatrix, DavidsonCases) {
  testing::cross_run cross("gci_davidson");
  struct solver_case {
    gci_dimensions d;
    int states;
    int lines; // iteration lines printed, -1: some
    double threshold;
    bool converged;
  };
  const std::vector<solver_case> cases = {{{0, 4, 2, 2, 0}, 3, 0, 1e-7, true},
                                          {{2, 2, 1, 1, 2}, 2, -1, 1e-7, true},
                                          {{0, 3, 1, 1, 1}, 9, 1, 1e-7, false},
                                          {{2, 2, 1, 1, 2}, 2, 1, 1e3, true}};
  for (const solver_case& sc : cases) {
    const gci_dimensions& d = sc.d;
    const int m = d.m();
    testing::mo_integrals g = testing::random_mo_integrals(m, 29);
    // A dominant diagonal keeps the random problem well conditioned.
    for (int p = 0; p < m; ++p) g.h[static_cast<std::size_t>(packed_slot(p, p))] += 2.0 * p;
    const gci_counts counts = gci_configurations(nullptr, d);
    const i64 nt = counts[26], nt0 = counts[0];
    std::vector<std::int32_t> list(static_cast<std::size_t>(nt * (d.la() + d.lb())));
    gci_configurations(list.data(), d);
    gci_build_matrix("ci.HI", 0.5, g.h, g.v, list, m, d.la(), d.lb(), nt);
    vec dense(static_cast<std::size_t>(packed_size(nt))),
        block(static_cast<std::size_t>(packed_size(nt0)));
    const gci_solver_records r{"ci.HI", "ci.T", "ci.E", "ci.X", "ci.Y", "ci.A"};
    // The dense matrix through the product with unit vectors.
    if (mp_master()) {
      dic_alloc("unit", 8 * nt * nt);
      dic_alloc("hunit", 8 * nt * nt);
      vec u(static_cast<std::size_t>(nt * nt));
      for (i64 i = 0; i < nt; ++i) u[i * nt + i] = 1;
      dic_write("unit", 0, u.data(), 8 * nt * nt);
    }
    gci_sigma("ci.HI", "unit", "hunit", 0, nt, nt);
    gci_matrix_reference_block("ci.HI", block.data(), nt0);
    vec exact(static_cast<std::size_t>(nt)), ref(static_cast<std::size_t>(nt0));
    if (mp_master()) {
      const vec h = testing::read_doubles("hunit", static_cast<std::size_t>(nt * nt));
      for (i64 j = 0; j < nt; ++j)
        for (i64 i = 0; i <= j; ++i) dense[packed_slot(j, i)] = h[j * nt + i];
      vec v(static_cast<std::size_t>(nt * nt)), v0(static_cast<std::size_t>(nt0 * nt0));
      eigen_serial(dense.data(), v.data(), exact.data(), static_cast<int>(nt));
      eigen_serial(block.data(), v0.data(), ref.data(), static_cast<int>(nt0));
      dic_free("hunit");
      dic_free("unit");
    }
    std::vector<double> e;
    const std::string out =
        testing::node0_output([&] { e = gci_davidson(r, sc.states, nt, nt0, sc.threshold); });
    if (mp_master()) {
      int lines = 0;
      for (std::size_t at = out.find(" it."); at != std::string::npos;
           at = out.find(" it.", at + 1))
        ++lines;
      if (sc.lines >= 0)
        EXPECT_EQ(lines, sc.lines) << out;
      else
        EXPECT_GT(lines, 1) << out;
      const vec stored = testing::read_doubles("ci.E", static_cast<std::size_t>(sc.states));
      for (int s = 0; s < sc.states; ++s) {
        EXPECT_DOUBLE_EQ(stored[s], e[s]);
        if (sc.lines == 1)
          EXPECT_NEAR(e[s], ref[s], 1e-10) << s;
        else
          EXPECT_NEAR(e[s], exact[s], 1e-9) << s << out;
      }
      EXPECT_EQ(out.find(" no convergence!\n") == std::string::npos, sc.converged) << out;
      dic_free("ci.T");
      dic_free("ci.E");
    }
    cross.check("energies_" + std::to_string(sc.states) + "_" + std::to_string(sc.lines), e, 1e-10);
    dic_free("ci.HI");
  }
}

TEST(GciListing, CodesClassesAndThreshold) {
  const gci_dimensions d{1, 2, 1, 1, 1};
  const gci_counts counts = gci_configurations(nullptr, d);
  const i64 nt = counts[26];
  std::vector<std::int32_t> list(static_cast<std::size_t>(nt * 4));
  gci_configurations(list.data(), d);
  vec v(static_cast<std::size_t>(2 * nt));
  v[0] = 0.9;         // state 0, configuration 0: 2|20|0
  v[nt + 12] = 0.001; // state 1, configuration 12 (class 5) at the threshold
  v[35] = 0.0009;     // below
  const vec e = {-76.1, -75.9};
  const std::string out =
      testing::capture_stdout([&] { gci_print_configurations(v, e, list, counts, d, 2, 0.001); });
  EXPECT_NE(out.find("\n" + std::string(17, ' ') + "   -76.10000   -75.90000\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("       0 |2|20|0|   0.9000000   0.0000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      12 |B|20|A|   0.0000000   0.0010000\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("      35 |"), std::string::npos) << out;
  for (int c = 0; c < 26; ++c) {
    char header[8];
    std::snprintf(header, sizeof header, " %2d:\n", c);
    EXPECT_NE(out.find(header), std::string::npos) << c;
  }
}

struct psi4_case {
  std::string basis, name;
  int nc, no, nf, na, nv, states;
  bool exact; // psi4's determinant count equals NT: the energies agree
};

class GciPsi4 : public testing::store_test {};

// gci_run on the converged RHF orbitals of the molecule of `ref` (`occupied` orbitals) for every
// case, against psi4's energy of the same name.
void against_psi4(const testing::reference_table& ref, int occupied,
                  const std::vector<psi4_case>& cases, testing::cross_run& cross) {
  std::string basis;
  scf_energy_terms energy;
  int n = 0;
  for (const psi4_case& c : cases) {
    if (c.basis != basis) {
      basis = c.basis;
      dic_close();
      dic_open("", -1024);
      const std::string text =
          basis == "six31g"
              ? testing::file_text(MOLVANE_BASIS_631G)
              : eri_store_test::library_basis(basis == "sto3g" ? "sto-3g.in" : "cc-pvdz.in", false);
      n = eri_store_test::make_system(ref.z, ref.xyz, text).n();
      testing::hf_start_records(n, energy);
      scf_hf_settings set;
      set.n = n;
      set.na = set.nb = occupied;
      set.iterations = 100;
      set.convergence = 1e-11;
      set.threshold = 1e-14;
      int converged = 0;
      testing::capture_stdout([&] { converged = scf_hf_stored({}, set, energy); });
      EXPECT_EQ(converged, 1);
    }
    const std::string key = c.basis + "_" + c.name;
    gci_settings s;
    s.nc = c.nc, s.no = c.no, s.nf = c.nf, s.na = s.nb = c.na, s.n = n, s.states = c.states;
    s.convergence = 1e-6;
    std::vector<double> e;
    const std::string out = testing::node0_output([&] {
      e = gci_run({"H", "VNNNN", "Ca"}, energy.nuclear, s);
    });
    const gci_counts counts =
        gci_configurations(nullptr, {c.no, c.nf, c.na, c.na, n - c.nc - c.no - c.nf});
    if (mp_master()) {
      const double psi4 = ref.scalars.at(key);
      const i64 determinants = static_cast<i64>(ref.scalars.at(key + "_determinants"));
      EXPECT_EQ(counts[26] == determinants, c.exact) << key << " NT=" << counts[26];
      if (c.exact) {
        EXPECT_NEAR(e[0], psi4, 1e-9) << key << out;
      } else {
        EXPECT_GT(e[0], psi4) << key;
        EXPECT_LT(e[0], ref.scalars.at(c.basis + "_cisd")) << key;
      }
      char head[48], nt[32];
      std::snprintf(head, sizeof head, "\n Configuration Interaction:\n\n Nc=%2d", c.nc);
      std::snprintf(nt, sizeof nt, " NT=%7lld\n", static_cast<long long>(counts[26]));
      EXPECT_NE(out.find(head), std::string::npos) << out;
      EXPECT_NE(out.find(nt), std::string::npos) << out;
      EXPECT_NE(out.find(" NII = "), std::string::npos) << out;
      EXPECT_EQ(out.find("no convergence"), std::string::npos) << out;
      // NT = NT0: the start vectors are exact and no iteration is printed.
      EXPECT_EQ(out.find(" it. ") == std::string::npos, counts[26] == counts[0]) << out;
      for (std::size_t k = 1; k < e.size(); ++k) EXPECT_GE(e[k], e[k - 1]);
      // The listing's header shows the final energies.
      char header[32];
      std::snprintf(header, sizeof header, " %11.5lf", e[0]);
      EXPECT_NE(out.find(header), std::string::npos) << out;
    }
    cross.check(key + std::to_string(c.no) + std::to_string(c.nf), e, 1e-10);
  }
}

// Water with the O 1s frozen: CISD (Nf = 0), full CI (one hole and one particle orbital, and
// No = Nv = 0: NT = NT0, no iteration line), RAS CI with holes only (Nv = 0) and with particles
// only (No = 0), where psi4's determinant count is NT. In the general case psi4's RAS space is
// larger (it admits, for example, two alpha holes with one beta particle), so GCI lies between
// its energy and CISD's.
TEST_F(GciPsi4, Water) {
  testing::cross_run cross("gci_water");
  against_psi4(testing::read_reference_table(MOLVANE_GCI_PSI4, "water"), 5,
               {{"sto3g", "cisd", 1, 4, 0, 0, 2, 1, true},
                {"sto3g", "fci", 1, 1, 4, 3, 1, 2, true},
                {"sto3g", "fci", 1, 0, 6, 4, 0, 1, true},
                {"sto3g", "ras_2_4_0", 1, 2, 4, 2, 0, 1, true},
                {"sto3g", "ras_2_2_2", 1, 2, 2, 2, 2, 1, true},
                {"six31g", "cisd", 1, 4, 0, 0, 8, 1, true},
                {"six31g", "ras_0_5_7", 1, 0, 5, 4, 7, 1, true},
                {"six31g", "ras_2_3_7", 1, 2, 3, 2, 7, 1, false},
                {"ccpvdz", "cisd", 1, 4, 0, 0, 19, 1, true}},
               cross);
}

// H2/cc-pVDZ, nothing frozen: every split of its two electrons is full CI.
TEST_F(GciPsi4, HydrogenMoleculeSplits) {
  testing::cross_run cross("gci_h2");
  against_psi4(testing::read_reference_table(MOLVANE_GCI_PSI4, "h2"), 1,
               {{"ccpvdz", "fci", 0, 1, 0, 0, 9, 1, true},
                {"ccpvdz", "fci", 0, 0, 2, 1, 8, 1, true},
                {"ccpvdz", "fci", 0, 1, 3, 0, 6, 1, true},
                {"ccpvdz", "fci", 0, 0, 10, 1, 0, 1, true}},
               cross);
}

} // namespace
} // namespace molvane
