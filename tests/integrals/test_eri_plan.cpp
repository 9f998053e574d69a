// The quartet plan: greedy assignment with ties to the lowest node, unique and both-order
// counting, -1 group pairs and the ket table, empty shell groups, the counts against the
// quadratic count of their definition, the balance, the units, and the MP2 pair plan; on 1, 2 and 3
// processes, with the same plan on every node.
#include "integrals/two_electron/eri_plan.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/eri_store_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;

class EriPlan : public testing::store_test {};

// Every node holds node 0's plan and predictions.
void expect_same_on_every_node(const eri_plan& plan, const eri_counts& c) {
  const std::int64_t pairs = std::int64_t{plan.groups} * (plan.groups + 1) / 2;
  std::vector<int> mine(plan.node.begin(), plan.node.begin() + pairs);
  std::vector<int> root = mine;
  mp(root.data(), pairs, mp_int, 0, 'b');
  EXPECT_EQ(mine, root);
  std::vector<std::int64_t> v = c.values;
  mp(v.data(), static_cast<std::int64_t>(v.size()), mp_int64, 0, 'b');
  EXPECT_EQ(v, c.values);
}

// Three shells, one per group, all quartets significant.
struct three_shells {
  std::vector<std::int32_t> first, groups = {0, 1, 2, 3};
  std::vector<double> Q = std::vector<double>(6, 1.0);
  explicit three_shells(std::vector<std::int32_t> f) : first(std::move(f)) {}
};

TEST_F(EriPlan, GreedyAssignmentTiesToTheLowestNode) {
  // Unique counts 1 .. 6 for the group pairs in order; unique = 0 counts 6 each, so every
  // second pair meets equal totals.
  const three_shells s({0, 1, 2, 3});
  const int nodes = mp_nodes();
  struct expectation {
    int unique;
    std::vector<int> plan[4]; // by node count
    std::int64_t total;
  };
  const expectation cases[] = {
      {1, {{}, {0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 1}, {0, 1, 2, 0, 1, 2}}, 21},
      {0, {{}, {0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 1}, {0, 1, 2, 0, 1, 2}}, 36}};
  for (const expectation& e : cases) {
    eri_plan plan(3);
    eri_counts c(nodes);
    eri_quartet_plan(s.Q, s.first, s.groups, e.unique, 0.5, plan, c, 0);
    ASSERT_LE(nodes, 3);
    EXPECT_EQ(std::vector<int>(plan.node.begin(), plan.node.end()), e.plan[nodes]);
    EXPECT_EQ(std::vector<int>(plan.unit.begin(), plan.unit.end()),
              (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(c.blocks[nodes], e.total);
    EXPECT_EQ(c.values[nodes], e.total);
    std::int64_t sum = 0;
    for (int k = 0; k < nodes; ++k) sum += c.blocks[k];
    EXPECT_EQ(sum, e.total);
    for (std::uint8_t k : plan.ket) EXPECT_EQ(k, 1);
    expect_same_on_every_node(plan, c);
  }
}

// Units of at least 5 values over the unique counts 1 .. 6: pairs {0, 1, 2}, {3, 4}, {5} (the last
// unit smaller) on any number of nodes, dealt whole and largest first (9, then 6 and 6 in pair
// order); the default target 8 n^2 = 72 makes one.
TEST_F(EriPlan, UnitsAreCutAlikeOnAnyNodeCount) {
  const three_shells s({0, 1, 2, 3});
  const int nodes = mp_nodes();
  ASSERT_LE(nodes, 3);
  const std::vector<int> by_nodes[4] = {
      {}, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 1}, {1, 1, 1, 0, 0, 2}};
  eri_plan plan(3);
  eri_counts c(nodes);
  eri_quartet_plan(s.Q, s.first, s.groups, 1, 0.5, plan, c, 5);
  EXPECT_EQ(std::vector<int>(plan.unit.begin(), plan.unit.end()),
            (std::vector<int>{0, 0, 0, 1, 1, 2}));
  EXPECT_EQ(std::vector<int>(plan.node.begin(), plan.node.end()), by_nodes[nodes]);
  std::int64_t units = 0;
  for (int k = 0; k < nodes; ++k) units += eri_plan_units(plan, k);
  EXPECT_EQ(units, 3);
  expect_same_on_every_node(plan, c);
  eri_quartet_plan(s.Q, s.first, s.groups, 1, 0.5, plan, c);
  EXPECT_EQ(std::vector<int>(plan.unit.begin(), plan.unit.end()),
            (std::vector<int>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(eri_plan_units(plan, 0), 1);
}

TEST_F(EriPlan, ValuesCountFunctionQuartets) {
  // s, p and d shells: pair sizes 1, 3, 9, 5, 15, 25 in list order.
  const three_shells s({0, 1, 4, 9});
  const int nodes = mp_nodes();
  eri_plan plan(3);
  eri_counts c(nodes);
  eri_quartet_plan(s.Q, s.first, s.groups, 1, 0.5, plan, c);
  EXPECT_EQ(c.values[nodes], 1 * 1 + 3 * 4 + 9 * 13 + 5 * 18 + 15 * 33 + 25 * 58);
  eri_quartet_plan(s.Q, s.first, s.groups, 0, 0.5, plan, c);
  EXPECT_EQ(c.values[nodes], 58 * 58);
}

TEST_F(EriPlan, MinusOneAndTheKetTable) {
  // Shells 0 and 1 far apart (tiny Q(1,0)), shell 2 heavy. Pair (1,0) counts nothing as a bra
  // (its products with itself and (0,0) are at or below tau) but pairs with (2,2) as a ket.
  // Pair (2,0) cannot reach tau with any partner.
  std::vector<double> Q(6);
  Q[eri_pair_index(0, 0)] = 1.0;
  Q[eri_pair_index(1, 0)] = 1e-9;
  Q[eri_pair_index(1, 1)] = 1.0;
  Q[eri_pair_index(2, 0)] = 1e-12;
  Q[eri_pair_index(2, 1)] = 0.5;
  Q[eri_pair_index(2, 2)] = 10.0;
  const std::vector<std::int32_t> first = {0, 1, 2, 3}, groups = {0, 1, 2, 3};
  eri_plan plan(3);
  eri_counts c(mp_nodes());
  eri_quartet_plan(Q, first, groups, 1, 2e-9, plan, c);
  EXPECT_EQ(plan.node[eri_pair_index(1, 0)], -1);
  EXPECT_EQ(plan.ket[eri_pair_index(1, 0)], 1);
  EXPECT_EQ(plan.node[eri_pair_index(2, 0)], -1);
  EXPECT_EQ(plan.ket[eri_pair_index(2, 0)], 0);
  EXPECT_GE(plan.node[eri_pair_index(2, 2)], 0);
  // Unique counts in list order (0,0), (1,0), (1,1), (2,1), (2,2): 1, 0, 2, 3 and 5, the last
  // with (1,0) as a ket (10 * 1e-9 > 2e-9).
  EXPECT_EQ(c.blocks[mp_nodes()], 1 + 0 + 2 + 3 + 5);
  expect_same_on_every_node(plan, c);
}

// The counts of the search against the quadratic loop of their definition, on random
// estimates over groups of several shells.
TEST_F(EriPlan, CountsEqualTheQuadraticDefinition) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-6, 1);
  const int S = 40;
  std::vector<std::int32_t> first{0}, groups{0};
  for (int s = 0; s < S; ++s) first.push_back(first.back() + 1 + 2 * int(rng() % 3));
  while (groups.back() < S) groups.push_back(std::min(S, groups.back() + int(rng() % 4)));
  const int G = static_cast<int>(groups.size()) - 1; // includes empty groups
  std::vector<double> Q(S * (S + 1) / 2);
  for (double& q : Q) q = std::pow(10.0, u(rng));
  mp(Q.data(), static_cast<std::int64_t>(Q.size()), mp_double, 0, 'b');
  const double tau = 1e-6, qmax = *std::max_element(Q.begin(), Q.end());
  for (int unique : {1, 0}) {
    eri_plan plan(G);
    eri_counts c(mp_nodes());
    eri_quartet_plan(Q, first, groups, unique, tau, plan, c);
    struct entry {
      int l, m;
      std::int64_t gp;
    };
    std::vector<entry> list;
    for (int g = 0; g < G; ++g)
      for (int h = 0; h <= g; ++h)
        for (int l = groups[g]; l < groups[g + 1]; ++l)
          for (int m = groups[h]; m < groups[h + 1] && m <= l; ++m)
            if (qmax * Q[eri_pair_index(l, m)] > tau) list.push_back({l, m, eri_pair_index(g, h)});
    std::vector<std::int64_t> blocks(std::size_t(G) * (G + 1) / 2), values(blocks.size());
    auto size = [&](const entry& e) {
      return std::int64_t{first[e.l + 1] - first[e.l]} * (first[e.m + 1] - first[e.m]);
    };
    for (std::size_t p = 0; p < list.size(); ++p)
      for (std::size_t q = 0; q < (unique ? p + 1 : list.size()); ++q)
        if (Q[eri_pair_index(list[p].l, list[p].m)] * Q[eri_pair_index(list[q].l, list[q].m)] >
            tau) {
          blocks[list[p].gp] += 1;
          values[list[p].gp] += size(list[p]) * size(list[q]);
        }
    std::int64_t tb = 0, tv = 0;
    for (std::size_t p = 0; p < blocks.size(); ++p) {
      tb += blocks[p], tv += values[p];
      EXPECT_EQ(plan.node[p] < 0, values[p] == 0) << p;
    }
    EXPECT_EQ(c.blocks[mp_nodes()], tb);
    EXPECT_EQ(c.values[mp_nodes()], tv);
    expect_same_on_every_node(plan, c);
  }
}

// An atom with s and d shells but no p: an empty shell group whose pairs count nothing.
TEST_F(EriPlan, EmptyShellGroup) {
  const std::string text = R"($basis
 2 2
  0 1
   1.0 1.0
  2 1
   0.8 1.0
 1 1
  0 1
   0.5 1.0
$end
)";
  system s = make_system({2, 1}, {0, 0, 0, 0, 0, 1.4}, text);
  const std::vector<std::int32_t> groups = eri_shell_groups(*s.basis);
  EXPECT_EQ(groups, (std::vector<std::int32_t>{0, 1, 1, 2, 3})); // He s, p (empty), d; H s
  std::vector<double> Q(std::size_t(s.basis->shells) * (s.basis->shells + 1) / 2);
  eri_pair_estimates(*s.basis, Q, 1e-10);
  mp(Q.data(), static_cast<std::int64_t>(Q.size()), mp_double, 0, 'b');
  eri_plan plan(4);
  eri_counts c(mp_nodes());
  eri_quartet_plan(Q, {s.basis->shell_first_block, std::size_t(s.basis->shells) + 1}, groups, 1,
                   1e-10, plan, c);
  for (int g = 0; g < 4; ++g) {
    EXPECT_EQ(plan.node[eri_pair_index(1, g)], -1) << g;
    EXPECT_EQ(plan.ket[eri_pair_index(1, g)], 0) << g;
  }
  EXPECT_GE(plan.node[eri_pair_index(2, 0)], 0);
  EXPECT_GE(plan.node[eri_pair_index(3, 2)], 0);
}

// Greedy balance on benzene/cc-pVDZ: the largest over the smallest predicted node total.
TEST_F(EriPlan, Balance) {
  const std::vector<int> z = {6, 6, 6, 6, 6, 6, 1, 1, 1, 1, 1, 1};
  std::vector<double> xyz;
  for (int k = 0; k < 12; ++k) {
    const double r = k < 6 ? 2.64 : 4.69, t = 1.0471975511965976 * (k % 6);
    xyz.insert(xyz.end(), {r * std::cos(t), r * std::sin(t), 0.0});
  }
  system s = make_system(z, xyz, library_basis("cc-pvdz.in", true));
  const basis_record& basis = *s.basis;
  std::vector<double> Q(std::size_t(basis.shells) * (basis.shells + 1) / 2);
  eri_pair_estimates(basis, Q, 1e-10);
  mp(Q.data(), static_cast<std::int64_t>(Q.size()), mp_double, 0, 'b');
  const int nodes = mp_nodes();
  double spread[2] = {};
  int kind = 0;
  for (const auto& groups : {eri_atom_groups(basis), eri_shell_groups(basis)}) {
    const int G = static_cast<int>(groups.size()) - 1;
    eri_plan plan(G);
    eri_counts c(nodes);
    eri_quartet_plan(Q, {basis.shell_first_block, std::size_t(basis.shells) + 1}, groups, 1, 1e-10,
                     plan, c);
    const auto [lo, hi] = std::minmax_element(c.values.begin(), c.values.begin() + nodes);
    spread[kind++] = double(*hi) / double(std::max<std::int64_t>(*lo, 1));
    expect_same_on_every_node(plan, c);
  }
  EXPECT_LT(spread[0], 1.25);
  EXPECT_LT(spread[1], 1.02);
  if (nodes > 1 && mp_master())
    std::printf(" balance (largest / smallest node) on %d nodes: atoms %.3f, shell groups %.3f\n",
                nodes, spread[0], spread[1]);
}

TEST_F(EriPlan, PairQuartetCounts) {
  // Two atoms: atom 0 with shells 0 (s) and 1 (p), atom 1 with shell 2 (s); m = 2 entries per
  // shell.
  const std::vector<std::int32_t> first = {0, 1, 4, 5}, atoms = {0, 2, 3};
  const std::vector<double> E = {1.0, 0.1, 2.0, 1e-3, 0.5, 1e-4};
  const double tau = 0.05;
  eri_plan plan(2);
  eri_counts c(mp_nodes());
  eri_pair_quartet_counts(E, 2, first, atoms, tau, plan, c);
  // Pair (0,0): shells 0,1 x 0,1, products above 0.05: (0,0): 1, 0.1, 0.1 -> 3 [0.01 no];
  // (0,1): 1*2, 0.1*2 -> 2 [1e-3 terms no]; (1,0): 2; (1,1): 4 -> 1. Values 3*1 + 2*3 + 2*3 + 9.
  // Pair (1,0): shell 2 x shells 0,1: (2,0): 0.5, 0.05 -> 1 (0.05 not above); (2,1): 1.0 -> 1.
  // Pair (1,1): 0.25 -> 1.
  std::int64_t blocks = 0, values = 0;
  for (int k = 0; k < mp_nodes(); ++k) blocks += c.blocks[k], values += c.values[k];
  EXPECT_EQ(blocks, (3 + 2 + 2 + 1) + (1 + 1) + 1);
  EXPECT_EQ(values, (3 + 6 + 6 + 9) + (1 + 3) + 1);
  EXPECT_GE(plan.node[0], 0);
  EXPECT_EQ(plan.node[0], 0);
  expect_same_on_every_node(plan, c);
}

} // namespace
} // namespace molvane
