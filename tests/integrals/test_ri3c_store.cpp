// The stored three-index integrals: the node plan (counts, neighbour rows, the balancer and its
// printed blocks with 64-bit weights), the record layout (index size, rows, blocks), the three
// writers producing the same records, the values against the in-core three-index array, the
// listing and dropping rules at their thresholds, a node without atoms, the step's records and
// lines, the data record of a fitting set not normalised in the Coulomb metric, and the refused
// cases; on 1, 2 and 3 processes.
#include "control/basis_input.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/ri3c_direct.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "integrals/two_electron/ri3c_step.h"
#include "integrals/two_electron/ri3c_store.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using int1e_test::make_system;
using int1e_test::reference_water_xyz;
using int1e_test::reference_water_z;
using int1e_test::system;

class Ri3cStore : public testing::store_test {
protected:
  // Molecule, Basis (def2-SVP) and Basis2 (the basis2 set of `fit_file`, Coulomb-normalised
  // unless `overlap`), or a fitting set given as text.
  void set_up(const std::vector<int>& z, const std::vector<double>& xyz,
              const std::string& fit_text = "def2-svp-jk.in", bool overlap = false) {
    orbital_ = make_system(z, xyz, "def2-svp.in", "Basis");
    if (mp_master()) {
      mol_save("Molecule", *orbital_.mol);
      testing::capture_stdout([&] {
        const bool library = fit_text.ends_with(".in");
        const testing::temp_file text(library ? std::string() : fit_text);
        pool_ptr<basis_record> b =
            basis_setup(library ? testing::basis_library_file(fit_text) : text.path(),
                        library ? "basis2" : "basis", *orbital_.mol, 0, 0, overlap ? 0 : 1);
        basis_save("Basis2", *b);
      });
    }
    fit_.reset(basis_load(true, "Basis2", *orbital_.mol));
  }
  void TearDown() override {
    fit_.reset();
    orbital_.basis.reset();
    orbital_.mol.reset();
    testing::store_test::TearDown();
  }
  // Water and a helium atom 500 bohr away; the shell-pair estimates (complete on node 0).
  std::vector<double> water_and_far_helium() {
    std::vector<int> z = reference_water_z;
    std::vector<double> xyz = reference_water_xyz;
    z.push_back(2);
    xyz.insert(xyz.end(), {500.0, 0.0, 0.0});
    set_up(z, xyz);
    const int S = orbital_.basis->shells;
    std::vector<double> Q(std::size_t(S) * (S + 1) / 2);
    eri_pair_estimates(*orbital_.basis, Q, 1e-10);
    return Q;
  }
  // Every atom on `node`, every atom a neighbour of every other.
  void all_on(int node, std::vector<std::int32_t>& plan, std::vector<std::int32_t>& table) const {
    const int A = orbital_.atoms();
    plan.assign(A, node);
    table.resize(std::size_t(A) * A);
    for (int i = 0; i < A; ++i)
      for (int j = 0; j < A; ++j) table[std::size_t(i) * A + j] = j;
  }
  system orbital_;
  pool_ptr<basis_record> fit_;
};

std::vector<char> read_bytes(std::string_view name) {
  std::vector<char> out(static_cast<std::size_t>(dic_size(name)));
  if (!out.empty()) dic_read(name, 0, out.data(), static_cast<i64>(out.size()));
  return out;
}

// ---- the plan ---------------------------------------------------------------------------------

TEST(Ri3cPlan, OneNodeMakesOnePassAndPrintsItsBlocks) {
  if (!mp_master()) return;
  const std::vector<i64> F = {4, 2, 2, 3};
  std::vector<std::int32_t> plan = {0, 0};
  const std::string out = testing::capture_stdout([&] { ri3c_plan_balance(F, plan, 1); });
  EXPECT_EQ(out, "p:\n  11\nf:\n     11\n");
  EXPECT_EQ(plan, (std::vector<std::int32_t>{0, 0}));
}

TEST(Ri3cPlan, BalancesTwoClustersWithWeightsBeyond32Bits) {
  if (!mp_master()) return;
  // Two pairs of strongly coupled atoms (0, 2) and (1, 3), interleaved over two nodes; the
  // weights exceed 2^31 (32-bit sums would overflow).
  const long long big = 3LL << 31, small = 7;
  const std::vector<i64> F = {big, small, big, small, small, big, small, big,
                              big, small, big, small, small, big, small, big};
  std::vector<std::int32_t> plan = {0, 0, 1, 1};
  const std::string out = testing::capture_stdout([&] { ri3c_plan_balance(F, plan, 2); });
  EXPECT_EQ(plan[0], plan[2]);
  EXPECT_EQ(plan[1], plan[3]);
  EXPECT_NE(plan[0], plan[1]);
  const long long load = 4 * big + 4 * small; // per node
  char expected[256];
  std::snprintf(expected, sizeof expected, "p:\n %3lld %3lld\nf:\n %6lld %6lld\n %6lld %6lld\n",
                load, load, 4 * big, 4 * small, 4 * small, 4 * big);
  EXPECT_EQ(out, expected);
}

TEST_F(Ri3cStore, PlanCountsAndNeighbourRows) {
  // Water and a helium atom 500 bohr away: the water atoms list one another, helium itself only.
  std::vector<double> Q = water_and_far_helium();
  const basis_record& b = *orbital_.basis;
  const int A = b.atoms, S = b.shells;
  if (!mp_master()) return;
  std::vector<std::int32_t> plan(A), table(std::size_t(A) * A, 99);
  for (int i = 0; i < A; ++i) plan[i] = i % 2;
  eri_counts counts(2);
  testing::capture_stdout([&] {
    ri3c_plan_counts(Q, std::span<const std::int32_t>(b.shell_first_block, S + 1),
                     std::span<const std::int32_t>(b.atom_shell_cum, A + 1), table, plan, counts, 2,
                     1e-10, 1.0);
  });
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(table[i * A + j], j) << i;
    EXPECT_EQ(table[i * A + 3], -1) << i;
  }
  EXPECT_EQ(table[3 * A + 0], 3);
  EXPECT_EQ(table[3 * A + 1], -1);
  // Counts against a plain double loop over the shell pairs.
  i64 blocks = 0, pairs = 0;
  for (int k = 0; k < S; ++k)
    for (int l = 0; l < S; ++l)
      if (!(1e-10 > Q[eri_pair_index(k, l)])) {
        ++blocks;
        pairs += i64{b.shell_first_block[k + 1] - b.shell_first_block[k]} *
                 (b.shell_first_block[l + 1] - b.shell_first_block[l]);
      }
  EXPECT_EQ(counts.blocks[0] + counts.blocks[1], blocks);
  EXPECT_EQ(counts.values[0] + counts.values[1], pairs);
}

// The shell plan of the four-component writer: the neighbour rows of ri3c_plan_counts, the
// counters summing to the totals, contiguous runs of shells from node 0 on, each node's share
// within one shell's cost of an even split, a shell without a significant pair on no node, the
// same on every node.
TEST_F(Ri3cStore, BlockPlanCutsShellsIntoEvenRunsAndAgreesOnEveryNode) {
  std::vector<double> Q = water_and_far_helium();
  const basis_record& b = *orbital_.basis;
  const int A = b.atoms, S = b.shells, nodes = mp_nodes();
  // Helium's pairs all below the threshold.
  const int helium = b.atom_shell_cum[3];
  for (int k = helium; k < S; ++k)
    for (int l = 0; l <= k; ++l) Q[eri_pair_index(k, l)] = 0.0;
  const std::span<const std::int32_t> first(b.shell_first_block, S + 1),
      atom_shells(b.atom_shell_cum, A + 1);
  std::vector<std::int32_t> plan(S, 99), table(std::size_t(A) * A, 99);
  eri_counts counts(nodes);
  ri3c_block_plan(Q, first, atom_shells, table, plan, counts, 1e-10, 1.0);
  // Every node holds node 0's results.
  std::vector<int> mine(plan.begin(), plan.end());
  for (int i = 0; i < 3; ++i)
    mine.insert(mine.end(), table.begin() + i * A, table.begin() + i * A + 4);
  for (int p = 0; p < nodes; ++p) mine.push_back(static_cast<int>(counts.values[p]));
  std::vector<int> master = mine;
  mp_bcast(master.data(), static_cast<std::int64_t>(master.size()));
  EXPECT_EQ(mine, master);
  EXPECT_EQ(table[3 * A], -1);
  EXPECT_EQ(plan[0], 0);
  EXPECT_EQ(plan[helium - 1], nodes - 1); // water has more shells than nodes
  for (int k = helium; k < S; ++k) EXPECT_EQ(plan[k], -1) << k;
  if (!mp_master()) return; // Q is node 0's
  // The cost of each shell (all pairs significant at the threshold bound it here, scale 1).
  std::vector<i64> cost(S, 0), share(nodes, 0);
  for (int k = 0; k < S; ++k)
    for (int l = 0; l < S; ++l)
      if (!(1e-10 > Q[eri_pair_index(k, l)]))
        cost[k] += i64{first[k + 1] - first[k]} * (first[l + 1] - first[l]);
  i64 total = 0;
  for (int k = 1; k < helium; ++k) EXPECT_GE(plan[k], plan[k - 1]) << k;
  for (int k = 0; k < helium; ++k) share[plan[k]] += cost[k], total += cost[k];
  const i64 largest = *std::max_element(cost.begin(), cost.end());
  for (int p = 0; p < nodes; ++p) {
    EXPECT_EQ(counts.values[p], share[p]) << p;
    EXPECT_LE(std::llabs(nodes * share[p] - total), nodes * largest) << p;
  }
  std::vector<std::int32_t> reference_plan(A, 0), reference_table(std::size_t(A) * A, 99);
  eri_counts reference(1);
  testing::capture_stdout([&] {
    ri3c_plan_counts(Q, first, atom_shells, reference_table, reference_plan, reference, 1, 1e-10,
                     1.0);
  });
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= 3; ++j) EXPECT_EQ(table[i * A + j], reference_table[i * A + j]) << i;
  i64 blocks = 0, values = 0;
  for (int p = 0; p < nodes; ++p) blocks += counts.blocks[p], values += counts.values[p];
  EXPECT_EQ(blocks, reference.blocks[0]);
  EXPECT_EQ(values, reference.values[0]);
}

// ---- row assembly -----------------------------------------------------------------------------

TEST(Ri3cRows, AValueEqualToTheThresholdListsNothing) {
  // One partner s shell (1 function), two fitting s shells, P = 1.
  const int ffB[2] = {0, 1}, ffF[3] = {0, 1, 2};
  double slice[2] = {1e-6, 0.5e-6};
  int fit[2] = {0, 0}, orbital[1] = {0};
  ri3c_row_flags(slice, fit, orbital, ffF, ffB, 2, 1, 1, 1e-6);
  EXPECT_EQ(fit[0] + fit[1] + orbital[0], 0);
  slice[1] = std::nextafter(1e-6, 1.0);
  ri3c_row_flags(slice, fit, orbital, ffF, ffB, 2, 1, 1, 1e-6);
  EXPECT_EQ(fit[0], 0);
  EXPECT_EQ(fit[1], 1);
  EXPECT_EQ(orbital[0], 1);
}

TEST(Ri3cRows, APShellRowWithPAndDPartnersAndOneDFittingShellHas120Doubles) {
  // Orbital shells: 0 = own p (3), 1 = partner p (3), 2 = partner d (5); fitting shells: 0 = s,
  // 1 = d (5). The partner atom holds shells 1 and 2; only fitting shell 1 is flagged.
  const int ffB[4] = {0, 3, 6, 11}, ffF[3] = {0, 1, 6};
  const int nk = 8, nfit = 6, P = 3;
  std::vector<double> slice(std::size_t(P) * nk * nfit);
  for (std::size_t i = 0; i < slice.size(); ++i) slice[i] = double(i + 1);
  const int fit_flags[2] = {0, 1}, orbital_flags[3] = {0, 1, 1};
  std::vector<double> block(120, -1.0);
  ri3c_row_gather(block.data(), slice.data(), fit_flags, orbital_flags, ffF, ffB, 2, 1, 2, 3, P);
  for (int p = 0; p < P; ++p)
    for (int j = 0; j < nk; ++j)
      for (int k = 0; k < 5; ++k)
        EXPECT_EQ(block[(p * nk + j) * 5 + k], slice[(std::size_t(p) * nk + j) * nfit + 1 + k]);
}

TEST(Ri3cRows, ATripleEqualToTheDropThresholdIsSkipped) {
  // Two s shell triples of one value each: the first equal to x (dropped), the second above.
  const double result[2] = {2e-13, 3e-13};
  double target[2] = {0, 0};
  ri3c_block_place(target, result, 2, 1, 0, 0, 0, 1, 1, 1, 2, 1, 1, 2e-13);
  EXPECT_EQ(target[0], 0.0);
  EXPECT_EQ(target[1], 3e-13);
  double back = 0;
  ri3c_block_take(target, &back, 2, 1, 1, 0, 0, 1, 1, 1);
  EXPECT_EQ(back, 3e-13);
}

// ---- the writers ------------------------------------------------------------------------------

// The step with the records of one writer; returns what node 0 printed.
std::string step(int v_alg, double t = 1e-10) {
  ri3c_step_names names;
  names.index = "IMNN";
  names.data = "VMNN";
  return testing::node0_output([&] { coulomb_type_integrals(names, 0, v_alg, t, 1e-10); });
}

TEST_F(Ri3cStore, TheWritersStoreTheSameRecordsOfTheStatedLayout) {
  set_up(reference_water_z, reference_water_xyz);
  const basis_record &b = *orbital_.basis, &f = *fit_;
  const int A = b.atoms, S = b.shells, F = f.shells;
  const std::string printed = step(1);
  const std::vector<char> index = read_bytes("IMNN"), data = read_bytes("VMNN");
  // Index size and header.
  const ri3c_header h = ri3c_read_header("IMNN");
  EXPECT_EQ(h.S, S);
  EXPECT_EQ(h.F, F);
  EXPECT_EQ(i64(index.size()), 4 * (2 * i64{S} + F + 5) + 4 * i64{h.n} * (S + F + 2));
  for (int s = 0; s <= S; ++s) EXPECT_EQ(h.ffB[s], b.shell_first_block[s]);
  for (int s = 0; s <= F; ++s) EXPECT_EQ(h.ffF[s], f.shell_first_block[s]);
  // The lines: per node (more than one), total, sparsity.
  if (mp_master()) {
    std::istringstream in(printed);
    long long bl = 0, in_total = 0, sum = 0, sum_blocks = 0;
    int node_lines = 0, totals = 0, sparsity = 0;
    for (std::string line; std::getline(in, line);) {
      long long x, y;
      int node;
      if (std::sscanf(line.c_str(), " %lld blocks, %lld integrals on node %d", &x, &y, &node) == 3)
        ++node_lines, sum += y, sum_blocks += x;
      else if (std::sscanf(line.c_str(), " %lld blocks, %lld integrals total", &x, &y) == 2)
        ++totals, bl = x, in_total = y;
      else if (line.rfind(" sparsity=", 0) == 0)
        ++sparsity;
    }
    EXPECT_EQ(node_lines, mp_nodes() > 1 ? mp_nodes() : 0);
    EXPECT_EQ(totals, 1);
    EXPECT_EQ(sparsity, 1);
    if (mp_nodes() > 1) {
      EXPECT_EQ(sum, in_total);
      EXPECT_EQ(sum_blocks, bl);
    }
    EXPECT_NE(printed.find("p:\n"), std::string::npos);
    EXPECT_NE(printed.find("f:\n"), std::string::npos);
    // The plan tables on node 0.
    EXPECT_EQ(dic_size("Kpr"), 4 * A);
    EXPECT_EQ(dic_size("Krr"), 4 * A * A);
    EXPECT_EQ(dic_size("QNN"), 8 * i64{S} * (S + 1) / 2);
  }
  EXPECT_EQ(dic_size("mm_b"), 4 * (F + 1));
  // The other two writers give byte-identical records.
  std::vector<std::int32_t> plan(A), table(std::size_t(A) * A);
  if (mp_master()) {
    dic_read("Kpr", 0, plan.data(), 4 * A);
    dic_read("Krr", 0, table.data(), 4 * i64{A} * A);
  }
  mp_bcast(plan.data(), A);
  mp_bcast(table.data(), i64{A} * A);
  dic_free("VMNN");
  dic_free("IMNN");
  for (int writer = 0; writer < 2; ++writer) {
    // The plan's counts again (they size the data record).
    eri_counts counts(mp_nodes());
    counts.values[mp_node()] = i64(data.size()) / 8 / f.nbasis + 1;
    const ri3c_store_call call{"VMNN2", "IMNN2", b, f, plan, table, counts, 0, 1e-10};
    if (writer == 0)
      ri3c_store_prim(call);
    else
      ri3c_store_shells_by_atom(call);
    const std::vector<char> index2 = read_bytes("IMNN2"), data2 = read_bytes("VMNN2");
    EXPECT_EQ(index2, index) << writer;
    const std::size_t used = 8 * std::size_t(counts.values[mp_node()]); // this node's doubles
    ASSERT_GE(data2.size(), used);
    ASSERT_GE(data.size(), used);
    EXPECT_EQ(std::memcmp(data2.data(), data.data(), used), 0) << writer;
    dic_free("VMNN2");
    dic_free("IMNN2");
  }
}

TEST_F(Ri3cStore, StoredBlocksHoldTheInCoreIntegralsAndListByTheRule) {
  if (mp_nodes() > 1) GTEST_SKIP() << "the in-core array is made on one process";
  set_up(reference_water_z, reference_water_xyz);
  const basis_record &b = *orbital_.basis, &f = *fit_;
  const int N = b.nbasis, M = f.nbasis;
  std::vector<double> full(std::size_t(packed_size(N)) * M);
  testing::capture_stdout([&] { ri3c_direct_rihf(b, f, full.data(), 1e-14); });
  const double t = 1e-4; // coarse, so that shells go unlisted
  step(0, t);
  const ri3c_header h = ri3c_read_header("IMNN");
  std::vector<int> row(h.row_ints());
  std::vector<double> block;
  dic_seek("VMNN", 0, 0);
  double worst = 0;
  int checked = 0;
  for (int s = 0; s < h.n; ++s) {
    dic_read("IMNN", -1, row.data(), 4 * h.row_ints());
    const int nb = row[0], nf = row[h.S + 1];
    std::vector<int> nus, ps;
    std::vector<char> listed_nu(N, 0), listed_p(M, 0);
    for (int k = 0; k < nb; ++k)
      for (int j = h.ffB[row[1 + k]]; j < h.ffB[row[1 + k] + 1]; ++j)
        nus.push_back(j), listed_nu[j] = 1;
    for (int k = 0; k < nf; ++k)
      for (int j = h.ffF[row[h.S + 2 + k]]; j < h.ffF[row[h.S + 2 + k] + 1]; ++j)
        ps.push_back(j), listed_p[j] = 1;
    const int own = h.own[s];
    for (int mu = h.ffB[own]; mu < h.ffB[own + 1]; ++mu) {
      block.resize(nus.size() * ps.size());
      if (!block.empty()) dic_read("VMNN", -1, block.data(), 8 * i64(block.size()));
      for (std::size_t j = 0; j < nus.size(); ++j)
        for (std::size_t k = 0; k < ps.size(); ++k) {
          const double ref =
              full[packed_slot(std::max(mu, nus[j]), std::min(mu, nus[j])) * M + ps[k]];
          const double got = block[j * ps.size() + k];
          // A stored value is the integral (the kernels drop primitive contributions at t' =
          // t / 1000), or 0 for a dropped triple (|value| <= t').
          worst = std::max(worst, got == 0.0 ? std::max(0.0, std::fabs(ref) - t * 1e-3)
                                             : std::fabs(got - ref));
          ++checked;
        }
      // Every value of an unlisted shell is at or below t.
      for (int nu = 0; nu < N; ++nu)
        for (int p = 0; p < M; ++p)
          if (!listed_nu[nu] || !listed_p[p]) {
            EXPECT_LE(std::fabs(full[packed_slot(std::max(mu, nu), std::min(mu, nu)) * M + p]),
                      t + 100 * t * 1e-3);
          }
    }
  }
  EXPECT_GT(checked, 1000);
  EXPECT_LT(worst, 100 * t * 1e-3);
}

TEST_F(Ri3cStore, ANodeWithoutAtomsWritesAHeaderAndCountsNothing) {
  set_up(reference_water_z, reference_water_xyz);
  const basis_record &b = *orbital_.basis, &f = *fit_;
  std::vector<std::int32_t> plan, table;
  all_on(0, plan, table);
  // Node 0 an empty neighbour row for hydrogen 2: its rows list nothing.
  table[2 * 3 + 0] = -1;
  eri_counts counts(mp_nodes());
  counts.values[0] = i64{b.nbasis} * b.nbasis;
  const ri3c_store_call call{"VMNN", "IMNN", b, f, plan, table, counts, 0, 1e-10};
  ri3c_store_shells(call);
  const ri3c_header h = ri3c_read_header("IMNN");
  const int S = b.shells, F = f.shells;
  if (mp_node() != 0) {
    EXPECT_EQ(h.n, 0);
    EXPECT_EQ(dic_size("IMNN"), 4 * (2 * i64{S} + F + 5));
    EXPECT_EQ(dic_size("VMNN"), 0);
  } else {
    EXPECT_EQ(h.n, S);
    // The rows of hydrogen 2's shells (the last ones) list nothing.
    std::vector<int> row(h.row_ints());
    for (int s = 0; s < S; ++s) {
      dic_read("IMNN", -1, row.data(), 4 * h.row_ints());
      if (s >= b.atom_shell_cum[2]) {
        EXPECT_EQ(row[0], 0);
        EXPECT_EQ(row[S + 1], 0);
      }
    }
    for (int p = 1; p < mp_nodes(); ++p) {
      EXPECT_EQ(counts.values[p], 0);
      EXPECT_EQ(counts.blocks[p], 0);
    }
    EXPECT_EQ(counts.values[mp_nodes()], counts.values[0]);
    EXPECT_GT(counts.values[0], 0);
  }
}

TEST_F(Ri3cStore, TheDirectCaseWritesOnlyTheTables) {
  set_up(reference_water_z, reference_water_xyz);
  ri3c_step_names names; // no pair fit, no three-index or magnetic records
  const std::string out =
      testing::node0_output([&] { coulomb_type_integrals(names, 0, 1, 1e-10, 1e-10); });
  EXPECT_EQ(dic_exists("IMNN"), 0);
  EXPECT_EQ(dic_exists("VMNN"), 0);
  EXPECT_EQ(dic_exists("mm_b"), 1);
  if (mp_master()) {
    for (const char* name : {"QNN", "Kpr", "Krr"}) EXPECT_EQ(dic_exists(name), 1) << name;
    EXPECT_EQ(out.find("blocks,"), std::string::npos);
  }
}

TEST_F(Ri3cStore, AFittingSetNotNormalisedInTheCoulombMetricStaysInsideItsRecord) {
  // Diffuse s fitting functions normalised in the overlap have (P|P) far above 1 ((P|P) = 4 pi /
  // alpha): a row lists orbital shells whose pair estimate lies below t, beyond the count of
  // the significant pairs.
  const std::string diffuse = R"($basis
 8 3
  0 1
   0.5 1.0
  0 1
   0.02 1.0
  0 1
   0.005 1.0
 1 2
  0 1
   0.3 1.0
  0 1
   0.01 1.0
$end
)";
  set_up(reference_water_z, reference_water_xyz, diffuse, true);
  const double largest = ri3c_fit_largest_self(*fit_);
  EXPECT_GT(largest, 10.0);
  const double t = 0.2;
  try {
    step(1, t);
  } catch (const testing::fatal_stop& e) {
    FAIL() << e.message;
  }
  // What the rows hold against the count of the significant pairs alone.
  const basis_record& b = *orbital_.basis;
  const int S = b.shells;
  std::vector<double> Q(std::size_t(S) * (S + 1) / 2);
  if (mp_master()) dic_read("QNN", 0, Q.data(), 8 * i64(Q.size()));
  mp_bcast(Q.data(), i64(Q.size()));
  const ri3c_header h = ri3c_read_header("IMNN");
  i64 significant = 0, listed = 0, stored = 0;
  std::vector<int> row(h.row_ints());
  for (int s = 0; s < h.n; ++s) {
    dic_read("IMNN", -1, row.data(), 4 * h.row_ints());
    int NB = 0, NF = 0;
    for (int k = 0; k < row[0]; ++k) NB += h.ffB[row[1 + k] + 1] - h.ffB[row[1 + k]];
    for (int k = 0; k < row[S + 1]; ++k) NF += h.ffF[row[S + 2 + k] + 1] - h.ffF[row[S + 2 + k]];
    const int own = h.own[s], P = h.ffB[own + 1] - h.ffB[own];
    stored += i64{P} * NB * NF;
    listed += i64{P} * NB;
    for (int l = 0; l < S; ++l)
      if (!(t > Q[eri_pair_index(own, l)])) significant += i64{P} * (h.ffB[l + 1] - h.ffB[l]);
  }
  EXPECT_LE(8 * stored, dic_size("VMNN"));
  // Summed over the nodes, the rows list more function pairs than the significant pairs hold.
  double totals[2] = {double(listed), double(significant)};
  mp_sum(totals, 2);
  if (mp_master()) {
    EXPECT_GT(totals[0], totals[1]);
  }
}

TEST_F(Ri3cStore, RefusedCasesStopBeforeAnyIntegral) {
  set_up(reference_water_z, reference_water_xyz);
  ri3c_step_names names;
  names.magnetic_index = "IhMNN";
  names.magnetic_data = "VhMNN";
  EXPECT_FATAL(coulomb_type_integrals(names, 1, 1, 1e-10, 1e-10),
               "magnetic three-index integrals exist for the non-relativistic Hamiltonian only, "
               "not for four = 1");
  // A fitting basis beyond the tables of ri3c_store_prim (its L read as 11).
  std::vector<std::int32_t> plan, table;
  all_on(0, plan, table);
  eri_counts counts(mp_nodes());
  const int lmax = fit_->lmax;
  fit_->lmax = 11;
  const ri3c_store_call call{"VMNN", "IMNN", *orbital_.basis, *fit_, plan, table, counts, 0, 1e-10};
  EXPECT_FATAL(ri3c_store_prim(call), "fitting shells to L = 10");
  fit_->lmax = lmax;
  EXPECT_EQ(dic_exists("IMNN"), 0);
}

} // namespace
} // namespace molvane
