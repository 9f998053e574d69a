// The two-electron integral step: the printed counts, sparsity and timers, the estimate
// record, the records' union independent of the node count, a node without work, and the
// settings that cannot be combined; on 1, 2 and 3 processes.
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/eri_writers.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;

class EriStep : public testing::store_test {};

std::string run_step(std::string_view integrals, std::string_view magnetic, int four, int storage,
                     int routine, double tau = 1e-10) {
  return testing::capture_stdout([&] {
    two_electron_integrals("Molecule", "Basis", "QNN", integrals, magnetic, four, storage, routine,
                           tau);
  });
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The count lines of one pass: per node (when printed) and the total.
struct count_lines {
  std::vector<long long> blocks, values;
  long long total_blocks = -1, total_values = -1;
  int sparsity_lines = 0;
  std::string sparsity;
};

count_lines parse_counts(const std::string& text) {
  count_lines c;
  for (const std::string& line : lines_of(text)) {
    long long b, v;
    int node;
    char expected[128];
    if (std::sscanf(line.c_str(), " %lld blocks, %lld integrals on node %d", &b, &v, &node) == 3) {
      std::snprintf(expected, sizeof expected, " %11lld blocks, %12lld integrals on node %2d", b, v,
                    node);
      EXPECT_EQ(line, expected);
      EXPECT_EQ(node, static_cast<int>(c.blocks.size()));
      c.blocks.push_back(b);
      c.values.push_back(v);
    } else if (std::sscanf(line.c_str(), " %lld blocks, %lld integrals total", &b, &v) == 2) {
      std::snprintf(expected, sizeof expected, " %11lld blocks, %12lld integrals total", b, v);
      EXPECT_EQ(line, expected);
      c.total_blocks = b;
      c.total_values = v;
    } else if (line.starts_with(" sparsity=")) {
      ++c.sparsity_lines;
      c.sparsity = line;
    }
  }
  return c;
}

TEST_F(EriStep, PrintedLinesTimersAndEstimateRecord) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const std::string text = run_step("VNNNN", {}, 0, 0, 0);
  const expanded e = expand_record("VNNNN", s.n(), false);
  if (mp_master()) {
    const count_lines c = parse_counts(text);
    const int nodes = mp_nodes();
    EXPECT_EQ(static_cast<int>(c.blocks.size()), nodes > 1 ? nodes : 0);
    long long b = 0, v = 0;
    for (std::size_t k = 0; k < c.blocks.size(); ++k) b += c.blocks[k], v += c.values[k];
    if (nodes > 1) {
      EXPECT_EQ(b, c.total_blocks);
      EXPECT_EQ(v, c.total_values);
    }
    EXPECT_EQ(c.total_blocks, e.blocks); // the headers of all records
    EXPECT_EQ(c.total_values, e.values);
    const double P = s.n() * (s.n() + 1) / 2.0;
    char expected[64];
    std::snprintf(expected, sizeof expected, " sparsity=%3.1lf", P * (P + 1) / 2 / e.values);
    EXPECT_EQ(c.sparsity_lines, 1);
    EXPECT_EQ(c.sparsity, expected);
    EXPECT_NE(text.find(" time: integral estimates"), std::string::npos) << text;
    EXPECT_NE(text.find(" time: Two-Electron Integrals"), std::string::npos) << text;
    EXPECT_EQ(text.find("Magnetic"), std::string::npos);
  }
  // The estimate record: S(S+1)/2 doubles without a header, on node 0 only.
  const int S = s.basis->shells;
  std::vector<double> Q(std::size_t(S) * (S + 1) / 2);
  eri_pair_estimates(*s.basis, Q, 1e-10);
  if (mp_master()) {
    ASSERT_EQ(dic_size("QNN"), 8 * std::int64_t(Q.size()));
    std::vector<double> stored(Q.size());
    dic_read("QNN", 0, stored.data(), 8 * std::int64_t(Q.size()));
    EXPECT_EQ(stored, Q);
  } else {
    EXPECT_FALSE(dic_exists("QNN"));
  }
}

// four >= 2: the four-component record (every routine and storage 0), its counts against its
// headers and the sparsity over the spinor functions.
TEST_F(EriStep, FourComponentRecord) {
  system s = make_system(water_z, water_xyz, water_spd_basis);
  const std::string text = run_step("Vnnnn", {}, 2, 0, 0);
  eri_record_header h = eri_record_read_header("Vnnnn");
  long long counts[2] = {h.blocks, h.values};
  mp(counts, 2, mp_int64, 0, '+');
  EXPECT_EQ(h.largest, 32 * 625);
  if (mp_master()) {
    const count_lines c = parse_counts(text);
    EXPECT_EQ(c.total_blocks, counts[0]);
    EXPECT_EQ(c.total_values, counts[1]);
    const double n = 2.0 * s.n(), P = n * (n + 1) / 2;
    char expected[64];
    std::snprintf(expected, sizeof expected, " sparsity=%3.1lf", P * (P + 1) / 2 / counts[1]);
    EXPECT_EQ(c.sparsity, expected);
  }
}

TEST_F(EriStep, UnfoldedRecordPrintsNoSparsity) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const std::string text = run_step("VNNNN", {}, 0, 2, 0);
  if (mp_master()) {
    const count_lines c = parse_counts(text);
    EXPECT_GT(c.total_values, 0);
    EXPECT_EQ(c.sparsity_lines, 0);
  }
}

// A threshold above every integral: every node writes a header-only record, the total line
// shows zeros, and no sparsity line divides by the zero count.
TEST_F(EriStep, NothingStoredPrintsNoSparsity) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const std::string text = run_step("VNNNN", {}, 0, 0, 0, 1e3);
  const eri_record_header h = eri_record_read_header("VNNNN");
  EXPECT_EQ(h.blocks, 0);
  EXPECT_EQ(h.values, 0);
  if (mp_master()) {
    const count_lines c = parse_counts(text);
    EXPECT_EQ(c.total_blocks, 0);
    EXPECT_EQ(c.total_values, 0);
    EXPECT_EQ(c.sparsity_lines, 0);
  }
}

TEST_F(EriStep, EstimatesOnly) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const std::string text = run_step({}, {}, 0, 0, 0);
  if (mp_master()) {
    EXPECT_EQ(text.find("blocks"), std::string::npos);
    EXPECT_EQ(text.find("Two-Electron"), std::string::npos);
    EXPECT_NE(text.find(" time: integral estimates"), std::string::npos);
    EXPECT_TRUE(dic_exists("QNN"));
  }
  EXPECT_FALSE(dic_exists("VNNNN"));
}

TEST_F(EriStep, MagneticPassPrintsCountsWithoutSparsity) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const std::string text = run_step("VNNNN", "VhNNNN", 0, 0, 0);
  const eri_record_header h = eri_record_read_header("VhNNNN");
  long long counts[2] = {h.blocks, h.values};
  mp(counts, 2, mp_int64, 0, '+');
  if (mp_master()) {
    const std::size_t cut = text.find(" time: Two-Electron Integrals");
    ASSERT_NE(cut, std::string::npos);
    const count_lines ordinary = parse_counts(text.substr(0, cut));
    const count_lines magnetic = parse_counts(text.substr(cut));
    EXPECT_EQ(ordinary.sparsity_lines, 1);
    EXPECT_EQ(magnetic.sparsity_lines, 0);
    EXPECT_EQ(static_cast<int>(magnetic.blocks.size()), mp_nodes() > 1 ? mp_nodes() : 0);
    EXPECT_EQ(magnetic.total_blocks, counts[0]);
    EXPECT_EQ(magnetic.total_values, counts[1]);
    EXPECT_EQ(magnetic.total_values % 6, 0);
    EXPECT_NE(text.find(" time: Magnetic Two-Electron Integrals"), std::string::npos);
  }
}

TEST_F(EriStep, SettingsThatCannotBeCombined) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  EXPECT_FATAL(run_step("VNNNN", {}, 1, 2, 0), "storage = 2");
  EXPECT_FATAL(run_step("VNNNN", {}, 1, 2, 0), "four = 1");
  EXPECT_FATAL(run_step("VNNNN", "VhNNNN", 2, 0, 0), "magnetic two-electron integrals");
  EXPECT_FATAL(run_step("VNNNN", "VhNNNN", 2, 0, 0), "four = 2");
  EXPECT_FATAL(run_step({}, "VhNNNN", 0, 2, 0), "storage = 2");
  EXPECT_FALSE(dic_exists("QNN")); // refused before any work
}

// The union of the nodes' records is the record one node writes alone (bit for bit), for the
// atom-pair and the shell-group traversal.
TEST_F(EriStep, SameUnionOnEveryNodeCount) {
  for (const bool general : {false, true}) {
    testing::reset_store();
    system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", general));
    const basis_record& basis = *s.basis;
    const double tau = 1e-10;
    run_step("VNNNN", {}, 0, 0, 1, tau);
    const expanded spread = expand_record("VNNNN", s.n(), false);

    const std::vector<std::int32_t> groups =
        general ? eri_shell_groups(basis) : eri_atom_groups(basis);
    std::vector<double> Q(std::size_t(basis.shells) * (basis.shells + 1) / 2);
    eri_pair_estimates(basis, Q, tau);
    mp(Q.data(), std::int64_t(Q.size()), mp_double, 0, 'b');
    eri_plan plan(static_cast<int>(groups.size()) - 1);
    eri_counts counts(mp_nodes());
    eri_quartet_plan(Q, {basis.shell_first_block, std::size_t(basis.shells) + 1}, groups, 1, tau,
                     plan, counts);
    // Every bra on node 0.
    for (std::int32_t& n : plan.node)
      if (n > 0) n = 0;
    const int nodes = mp_nodes();
    for (int k = 1; k < nodes; ++k) counts.blocks[k] = counts.values[k] = 0;
    counts.blocks[0] = counts.blocks[nodes];
    counts.values[0] = counts.values[nodes];
    const double tau_p = eri_pair_threshold(tau, eri_estimates_largest(Q));
    if (general)
      eri_store_shell_groups("VONE", basis, plan, counts, tau, tau_p);
    else
      eri_store_prim("VONE", basis, Q, plan, counts, tau, tau_p);
    const expanded alone = expand_record("VONE", s.n(), false);
    if (mp_master()) {
      EXPECT_EQ(spread.blocks, alone.blocks);
      EXPECT_EQ(spread.values, alone.values);
      EXPECT_TRUE(spread.value.v == alone.value.v) << "general " << general;
      EXPECT_TRUE(spread.cover.v == alone.cover.v) << "general " << general;
      EXPECT_EQ(counts.blocks[0], counts.blocks[nodes]);
    } else {
      EXPECT_EQ(eri_record_read_header("VONE").blocks, 0);
    }
  }
}

// A writer refuses a plan over the other kind of groups instead of reading past it.
TEST_F(EriStep, WriterRefusesAPlanOverOtherGroups) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", true));
  const basis_record& basis = *s.basis;
  std::vector<double> Q(std::size_t(basis.shells) * (basis.shells + 1) / 2, 1.0);
  eri_plan atoms(basis.atoms);
  eri_counts counts(mp_nodes());
  eri_quartet_plan(Q, {basis.shell_first_block, std::size_t(basis.shells) + 1},
                   eri_atom_groups(basis), 1, 1e-10, atoms, counts);
  EXPECT_FATAL(eri_store_shell_groups("V", basis, atoms, counts, 1e-10, 1e-12),
               "needs a plan over shell groups");
  EXPECT_FALSE(dic_exists("V"));
}

// eri_store_prim keeps the lists of the first atom pairs for the whole writer as far as the pool
// allows and rebuilds the others: the record does not depend on how many are kept.
TEST_F(EriStep, ListCacheOfAnySizeWritesTheSameRecord) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const basis_record& basis = *s.basis;
  const double tau = 1e-10;
  std::vector<double> Q(std::size_t(basis.shells) * (basis.shells + 1) / 2);
  eri_pair_estimates(basis, Q, tau);
  mp(Q.data(), std::int64_t(Q.size()), mp_double, 0, 'b');
  const std::vector<std::int32_t> groups = eri_atom_groups(basis);
  eri_plan plan(basis.atoms);
  eri_counts predicted(mp_nodes());
  eri_quartet_plan(Q, {basis.shell_first_block, std::size_t(basis.shells) + 1}, groups, 1, tau,
                   plan, predicted);
  const double tau_p = eri_pair_threshold(tau, eri_estimates_largest(Q));
  auto bytes = [](const char* name) {
    std::vector<char> b(static_cast<std::size_t>(dic_size(name)));
    dic_read(name, 0, b.data(), std::int64_t(b.size()));
    return b;
  };
  eri_counts counts = predicted;
  eri_store_prim("VALL", basis, Q, plan, counts, tau, tau_p);
  const char* names[] = {"V0", "V1", "V2"};
  // Pool left beyond the writer's own block and its reserve of 64 MB: twice the cache budget,
  // which here holds none, one or three of the six atom pairs' lists (100, 19 and 4 KB first).
  const std::int64_t M = eri_record_largest_block(eri_record_kind::ordinary, basis.lmax);
  const std::int64_t own = 8 * (1 + M + eri_record_buffer_length(M)) + 64;
  const std::int64_t spare[] = {0, 220 << 10, 250 << 10};
  for (int k = 0; k < 3; ++k) {
    void* filler = mem_alloc(mem_available() - (std::int64_t{64} << 20) - own - spare[k]);
    counts = predicted;
    eri_store_prim(names[k], basis, Q, plan, counts, tau, tau_p);
    mem_free(filler);
    EXPECT_EQ(bytes(names[k]), bytes("VALL")) << spare[k];
  }
}

// One atom: one atom pair, which goes to node 0; every other node writes a header-only record
// and still takes part in the reductions.
TEST_F(EriStep, NodeWithoutWorkWritesTheHeaderOnly) {
  system s = make_system({10}, {0.1, 0.2, 0.3}, library_basis("cc-pvdz.in", false));
  const std::string text = run_step("VNNNN", {}, 0, 0, 0);
  const eri_record_header h = eri_record_read_header("VNNNN");
  if (mp_master()) {
    EXPECT_GT(h.blocks, 0);
    const count_lines c = parse_counts(text);
    for (std::size_t k = 1; k < c.blocks.size(); ++k) EXPECT_EQ(c.values[k], 0);
    EXPECT_EQ(c.total_blocks, h.blocks);
  } else {
    EXPECT_EQ(h.blocks, 0);
    EXPECT_EQ(h.values, 0);
    EXPECT_EQ(dic_size("VNNNN"), 8 * (s.basis->shells + 5) + 16); // and an empty unit table
  }
}

} // namespace
} // namespace molvane
