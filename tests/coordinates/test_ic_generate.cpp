// Bond detection and coordinate generation: the lists of small molecules,
// hydrogen bonds, fragment joins, the pair generator, the printed block and
// the stops.
#include "coordinates/ic_generate.h"
#include "coordinates/ic_list.h"
#include "tests/coordinates/ic_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using namespace ic_test;

std::vector<ic_record> build(const molecule& m, int max_k = 1000) {
  std::vector<ic_record> list(max_k + 1);
  const int n = ic_build_coordinates(list.data(), m.x.data(), m.z.data(), m.atoms(), max_k);
  list.resize(n + 1);
  EXPECT_EQ(list[n].type, 0);
  return list;
}

bool same(const ic_record& a, const ic_record& b) {
  const int used = ic_atoms_of_type(a.type);
  return a.type == b.type && a.i == b.i && a.j == b.j && (used < 3 || a.k == b.k) &&
         (used < 4 || a.l == b.l);
}

std::set<std::pair<int, int>> stretches(const std::vector<ic_record>& list) {
  std::set<std::pair<int, int>> s;
  for (const ic_record& r : list)
    if (r.type == 1) s.insert({std::min(r.i, r.j), std::max(r.i, r.j)});
  return s;
}

TEST(IcGenerate, SmallMolecules) {
  struct row {
    const char* what;
    molecule m;
    int count;
    std::vector<ic_record> expected; // records at the given positions
    std::vector<int> at;
  };
  const std::vector<row> table = {
      {"water", water(), 3, {{1, 0, 1, -1, -1}, {1, 0, 2, -1, -1}, {2, 1, 0, 2, -1}}, {0, 1, 2}},
      {"carbon dioxide",
       carbon_dioxide(),
       4,
       {{1, 0, 1}, {1, 1, 2}, {4, 0, 0, 1, 2}, {5, 0, 0, 1, 2}},
       {0, 1, 2, 3}},
      {"acetylene",
       acetylene(),
       7,
       {{1, 0, 1},
        {1, 1, 2},
        {1, 2, 3},
        {4, 0, 0, 1, 2},
        {5, 0, 0, 1, 2},
        {4, 0, 0, 2, 3},
        {5, 0, 0, 2, 3}},
       {0, 1, 2, 3, 4, 5, 6}},
      {"formaldehyde",
       formaldehyde(),
       12,
       {{1, 0, 1},
        {1, 0, 2},
        {1, 0, 3},
        {3, 3, 0, 1, 2},
        {3, 2, 0, 1, 3},
        {3, 3, 0, 2, 1},
        {3, 1, 0, 2, 3},
        {3, 2, 0, 3, 1},
        {3, 1, 0, 3, 2}},
       {0, 1, 2, 6, 7, 8, 9, 10, 11}},
      {"methane", methane(), 34, {}, {}},
  };
  for (const row& t : table) {
    SCOPED_TRACE(t.what);
    const auto list = build(t.m);
    ASSERT_EQ(static_cast<int>(list.size()) - 1, t.count);
    for (size_t e = 0; e < t.expected.size(); ++e)
      EXPECT_TRUE(same(list[t.at[e]], t.expected[e])) << "position " << t.at[e];
    int counts[6] = {};
    for (int q = 0; q < t.count; ++q) ++counts[list[q].type];
    if (std::string(t.what) == "carbon dioxide") {
      EXPECT_EQ(counts[2], 0);
    }
    if (std::string(t.what) == "formaldehyde") {
      EXPECT_EQ(counts[2], 3);
      EXPECT_EQ(counts[3], 6);
    }
    if (std::string(t.what) == "methane") {
      EXPECT_EQ(counts[1], 4);
      EXPECT_EQ(counts[2], 6);
      EXPECT_EQ(counts[3], 24);
    }
  }
  // A single atom: the terminator only.
  const molecule one{{6}, {0.1, 0.2, 0.3}};
  EXPECT_EQ(build(one).size(), 1u);
}

TEST(IcGenerate, PrintedBlock) {
  const auto list = build(water());
  EXPECT_EQ(captured([&] { ic_print_coordinates(list.data()); }),
            " coord=\n  1,1,2,0,0,\n  1,1,3,0,0,\n  2,2,1,3,0,\n");
  // Groups: stretches by their larger atom, seven in a group break after
  // six; widths follow the largest atom number.
  std::vector<ic_record> many;
  for (int a = 0; a < 7; ++a) many.push_back({1, a, 11, -1, -1});
  many.push_back({2, 0, 3, 1, -1});
  many.push_back({3, 4, 5, 2, 0});
  many.push_back({1, 0, 1, -1, -1});
  many.push_back({0});
  EXPECT_EQ(captured([&] { ic_print_coordinates(many.data()); }),
            " coord=\n"
            "  1, 1, 2, 0, 0,\n"
            "  1, 1,12, 0, 0,  1, 2,12, 0, 0,  1, 3,12, 0, 0,  1, 4,12, 0, 0,  1, 5,12, 0, 0,"
            "  1, 6,12, 0, 0,\n  1, 7,12, 0, 0,\n"
            "  2, 1, 4, 2, 0,\n"
            "  3, 5, 6, 3, 1,\n");
}

TEST(IcGenerate, HydrogenBondsAndFragmentJoins) {
  // Water dimer: the bridging hydrogen (atom 1) bonds to the acceptor (3)
  // through the hydrogen-bond pass; no other join.
  const auto dimer = build(water_dimer());
  const std::set<std::pair<int, int>> expected = {{0, 1}, {0, 2}, {1, 3}, {3, 4}, {3, 5}};
  EXPECT_EQ(stretches(dimer), expected);

  // H2 + He on a line: one join (helium to both hydrogens), three stretches
  // and nothing else.
  const auto hhe = build(hydrogen_helium());
  ASSERT_EQ(hhe.size(), 4u);
  EXPECT_TRUE(same(hhe[0], {1, 0, 1}));
  EXPECT_TRUE(same(hhe[1], {1, 0, 2}));
  EXPECT_TRUE(same(hhe[2], {1, 1, 2}));

  // Row order: covalent partners, then hydrogen bonds, then joins.
  const molecule d = water_dimer();
  std::vector<int> rows(6 * 64), counts(6, 0);
  ic_connectivity(rows.data(), counts.data(), d.x.data(), d.z.data(), 6, 64);
  EXPECT_EQ(counts[3], 3);
  EXPECT_EQ(rows[3 * 64 + 2], 1); // the hydrogen bond after the covalent 4, 5
  // Connectivity adds to rows given: a second pass changes nothing.
  ic_connectivity(rows.data(), counts.data(), d.x.data(), d.z.data(), 6, 64);
  EXPECT_EQ(counts[3], 3);
}

TEST(IcGenerate, BondsMatchAPlainDistanceTest) {
  // Caffeine (Angstrom): every covalent bond is a pair closer than
  // R_a + R_b + 1.2 R_a R_b/(R_a + R_b).
  const std::vector<int> z = {6, 7, 6, 7, 6, 6, 6, 8, 7, 6, 6, 8,
                              7, 6, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const std::vector<double> xa = {
      -3.24618, -1.13546, 0.03255,  -2.26660, -0.07902, 0.00381,  -2.52320, 1.26649,  -0.00719,
      -1.40979, 1.97347,  -0.00995, -0.41579, 1.04221,  -0.00412, -0.90964, -0.22708, -0.00120,
      -0.08625, -1.38471, 0.00359,  -0.54302, -2.52430, 0.00338,  1.27649,  -1.07876, 0.00907,
      2.22304,  -2.17683, 0.02181,  1.82823,  0.21917,  0.00594,  3.05135,  0.38752,  0.00760,
      0.93582,  1.29193,  0.00260,  1.42769,  2.65783,  0.01001,  -4.25004, -0.70429, 0.00592,
      -3.11357, -1.70473, 0.95625,  -3.09686, -1.77518, -0.84083, -3.52644, 1.67397,  -0.00977,
      1.73359,  -3.15382, 0.02332,  2.85061,  -2.09345, 0.91530,  2.86644,  -2.10321, -0.86099,
      2.51997,  2.69680,  0.03791,  1.03976,  3.17402,  0.89394,  1.08338,  3.16736,  -0.89505,
  };
  std::vector<double> x(xa.size());
  for (size_t t = 0; t < x.size(); ++t) x[t] = xa[t] * bohr;
  const molecule m{z, x};
  const auto list = build(m, 100000);
  auto radius = [](int zz) { return zz == 1 ? 0.35 : zz == 6 ? 0.70 : zz == 7 ? 0.65 : 0.60; };
  std::set<std::pair<int, int>> plain;
  for (int k = 0; k < m.atoms(); ++k)
    for (int l = 0; l < k; ++l) {
      const double ra = radius(z[l]), rb = radius(z[k]);
      double d2 = 0;
      for (int c = 0; c < 3; ++c)
        d2 += (xa[3 * k + c] - xa[3 * l + c]) * (xa[3 * k + c] - xa[3 * l + c]);
      if (std::sqrt(d2) <= ra + rb + 1.2 * ra * rb / (ra + rb)) plain.insert({l, k});
    }
  EXPECT_FALSE(plain.empty());
  // The generator may add hydrogen bonds and joins; here there are none.
  EXPECT_EQ(stretches(list), plain);
}

TEST(IcGenerate, PairGenerator) {
  // Identical structures: the same list (no bend within 0.1 of straight).
  const molecule w = water();
  std::vector<ic_record> pair(100);
  int n = ic_build_coordinates_pair(pair.data(), w.x.data(), w.x.data(), w.z.data(), 3, 99);
  const auto single = build(w);
  ASSERT_EQ(n + 1, static_cast<int>(single.size()));
  for (int q = 0; q < n; ++q) EXPECT_TRUE(same(pair[q], single[q]));

  // A bend at 179 degrees: dropped by the single generator (which uses the
  // linear-bend pair), kept by the pair generator.
  const double a = 179.0 * deg;
  const molecule bent{
      {8, 6, 8},
      {1.16 * bohr, 0, 0, 0, 0, 0, 1.16 * bohr * std::cos(a), 1.16 * bohr * std::sin(a), 0}};
  const auto one = build(bent);
  n = ic_build_coordinates_pair(pair.data(), bent.x.data(), bent.x.data(), bent.z.data(), 3, 99);
  auto has_bend = [](const ic_record* l, int count) {
    for (int q = 0; q < count; ++q)
      if (l[q].type == 2) return true;
    return false;
  };
  EXPECT_FALSE(has_bend(one.data(), static_cast<int>(one.size()) - 1));
  EXPECT_TRUE(has_bend(pair.data(), n));

  // The union of both structures' bonds: a chain 0-1-2-3 and a ring-like
  // form with 0-3 bonded and 1-2 broken.
  const std::vector<int> z = {6, 6, 6, 6};
  std::vector<double> x1 = {0, 0, 0, 1.5, 0, 0, 2.25, 1.3, 0, 3.75, 1.3, 0};
  std::vector<double> x2 = {0, 0, 0, 1.5, 0, 0, 0.9, 2.7, 0, 0, 1.5, 0};
  for (double& v : x1) v *= bohr;
  for (double& v : x2) v *= bohr;
  n = ic_build_coordinates_pair(pair.data(), x1.data(), x2.data(), z.data(), 4, 99);
  EXPECT_TRUE(same(pair[0], {1, 0, 1}));
  EXPECT_TRUE(same(pair[1], {1, 1, 2}));
  EXPECT_TRUE(same(pair[2], {1, 2, 3}));
  EXPECT_TRUE(same(pair[3], {1, 0, 3}));
  EXPECT_EQ(pair[4].type, 2);
}

TEST(IcGenerate, StopsAndOddInput) {
  // 65 hydrogens around a caesium atom, all within its covalent threshold
  // and clear of each other.
  molecule m{{55}, {0, 0, 0}};
  for (int p = 0; p < 65; ++p) {
    const double y = 1.0 - 2.0 * (p + 0.5) / 65, r = std::sqrt(1 - y * y);
    const double phi = p * pi * (3.0 - std::sqrt(5.0));
    m.z.push_back(1);
    for (double c : {r * std::cos(phi), y, r * std::sin(phi)}) m.x.push_back(2.9 * bohr * c);
  }
  std::vector<ic_record> list(100000);
  EXPECT_FATAL(ic_build_coordinates(list.data(), m.x.data(), m.z.data(), m.atoms(), 99999),
               " too many bonds.\n");

  // MaxK: the stop comes after exactly MaxK records.
  const molecule w = water();
  std::vector<ic_record> small(3, ic_record{9, 9, 9, 9, 9});
  EXPECT_FATAL(ic_build_coordinates(small.data(), w.x.data(), w.z.data(), 3, 2), "MaxK=2\n");
  EXPECT_TRUE(same(small[0], {1, 0, 1}));
  EXPECT_TRUE(same(small[1], {1, 0, 2}));
  EXPECT_EQ(small[2].type, 9);

  // Atomic number 0: no covalent bond between two such atoms (the formula
  // would be 0/0); the fragment join still connects them.
  EXPECT_EQ(ic_bond_threshold(0, 0, 1, 0.3), 0.0);
  const molecule ghosts{{0, 0}, {0, 0, 0, 1.0, 0, 0}};
  const auto g = build(ghosts);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_TRUE(same(g[0], {1, 0, 1}));
  const molecule bad{{6, 106}, {0, 0, 0, 2.0, 0, 0}};
  EXPECT_FATAL(build(bad), "atom 2: atomic number 106");

  // A half bond in rows handed in.
  std::vector<int> rows(2 * 64), counts = {1, 0};
  rows[0] = 1;
  const molecule h2{{1, 1}, {0, 0, 0, 1.4, 0, 0}};
  EXPECT_FATAL(ic_connectivity(rows.data(), counts.data(), h2.x.data(), h2.z.data(), 2, 64),
               "connect?\n");
}

TEST(IcGenerate, ThresholdsAndTests) {
  // Two carbons: 0.7 + 0.7 + 0.42 = 1.82 Angstrom; H...N 2.12, H...O 2.10.
  EXPECT_NEAR(ic_bond_threshold(6, 6, 1, 0.3), 1.82 * bohr, 1e-12);
  EXPECT_NEAR(ic_bond_threshold(1, 7, 0, 0.3), 2.12 * bohr, 1e-12);
  EXPECT_NEAR(ic_bond_threshold(8, 1, 0, 0.3), 2.10 * bohr, 1e-12);
  EXPECT_NEAR(ic_bond_threshold(1, 6, 0, 0.3), 0.21 * bohr, 1e-12);
  EXPECT_EQ(ic_bond_threshold(8, 8, 0, 0.3), 0.0);
  const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, straight[3] = {2, 0.1, 0}, back[3] = {0, 0.1, 0},
               bent[3] = {1, 1, 0};
  EXPECT_EQ(ic_collinear_test(a, b, straight, 0.25), 1);
  EXPECT_EQ(ic_collinear_test(a, b, back, 0.25), -1);
  EXPECT_EQ(ic_collinear_test(a, b, bent, 0.25), 0);
  // A regular tetrahedral centre passes in every ordering, a flat one too.
  const molecule m = methane();
  const double* c = m.x.data();
  EXPECT_NE(ic_triple_product_test(c + 3, c, c + 6, c + 9, 0.5), 0);
  EXPECT_NE(ic_triple_product_test(c + 6, c, c + 3, c + 9, 0.5), 0);
  const double t[3] = {0, 0, 1}, m0[3] = {0, 0, 0}, f[3] = {1, 0, 0.9}, h[3] = {0, 1, 0.9};
  EXPECT_EQ(ic_triple_product_test(t, m0, h, f, 0.5), 0); // strongly pyramidal
  EXPECT_EQ(ic_triple_product_test(t, m0, f, h, 0.5), -1);
}

} // namespace
} // namespace molvane
