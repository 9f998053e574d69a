// The pair block sort and gathering of the pair-sorted MP2 on synthetic records: every node's
// record sorted in ascending key order with the blocks of one key in input order (no = 1, 4 and
// 10, the last with three levels of groups; a record longer than one read, so that blocks are cut
// by the reads), the sort's group structure in its trace, the gathered layout of the energy step,
// and the shell sums of the orbital bounds by hand; on 1, 2 and 3 processes.
#include "chem/records.h"
#include "correlation/mp2/pairs/mp2_pair_sort.h"
#include "correlation/mp2/pairs/mp2_pairs.h"
#include "integrals/two_electron/eri_mo_pairs.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

class Mp2Pairs : public testing::store_test {};

// Shells of 1, 3, 1, 5 and 6 functions.
const std::vector<std::int32_t> first = {0, 1, 4, 5, 10, 16};

struct block {
  mp2_pair_tag tag;
  std::vector<double> values;
};

// `count` blocks of random shells and orbital pairs, values unique to node and block.
std::vector<block> random_blocks(int no, int count, unsigned seed) {
  std::mt19937 rng(seed);
  const int shells = int(first.size()) - 1;
  std::vector<block> blocks;
  for (int b = 0; b < count; ++b) {
    block x;
    x.tag = {int(rng() % shells), int(rng() % shells), int(rng() % no), int(rng() % no)};
    const int n = (first[x.tag.k + 1] - first[x.tag.k]) * (first[x.tag.l + 1] - first[x.tag.l]);
    for (int v = 0; v < n; ++v) x.values.push_back(1e6 * mp_node() + 100.0 * b + v);
    blocks.push_back(x);
  }
  return blocks;
}

mp2_pair_header header_of(const std::vector<block>& blocks, int no) {
  mp2_pair_header h;
  h.shells = int(first.size()) - 1;
  h.first = first;
  h.largest = 36;
  h.key_blocks.assign(i64{no} * no, 0);
  h.key_values.assign(i64{no} * no, 0);
  for (const block& b : blocks) {
    const i64 key = i64{b.tag.i} * no + b.tag.j;
    h.blocks += 1;
    h.values += i64(b.values.size());
    h.key_blocks[key] += 1;
    h.key_values[key] += std::int32_t(b.values.size());
  }
  return h;
}

void write_record(std::string_view name, const std::vector<block>& blocks, int no) {
  const mp2_pair_header h = header_of(blocks, no);
  dic_alloc(name, eri_mo_pairs_bytes(h.shells, no, h.blocks, h.values));
  mp2_pair_header_write(name, h);
  i64 at = h.bytes();
  for (const block& b : blocks) {
    const double tag = mp2_pair_tag_word(b.tag);
    dic_write(name, at, &tag, 8);
    dic_write(name, at + 8, b.values.data(), 8 * i64(b.values.size()));
    at += 8 * (1 + i64(b.values.size()));
  }
}

// The blocks of a record's stream as they lie (words of the header's blocks and values).
std::vector<block> read_stream(std::string_view name, int no) {
  const mp2_pair_header h = mp2_pair_header_read(name, no);
  std::vector<double> words(h.blocks + h.values);
  if (!words.empty()) dic_read(name, h.bytes(), words.data(), 8 * i64(words.size()));
  std::vector<block> blocks;
  for (std::size_t at = 0; at < words.size();) {
    block b;
    b.tag = mp2_pair_tag_of(words[at]);
    const int n = (first[b.tag.k + 1] - first[b.tag.k]) * (first[b.tag.l + 1] - first[b.tag.l]);
    b.values.assign(words.begin() + at + 1, words.begin() + at + 1 + n);
    blocks.push_back(b);
    at += 1 + n;
  }
  return blocks;
}

bool same(const block& a, const block& b) {
  return a.tag.k == b.tag.k && a.tag.l == b.tag.l && a.tag.i == b.tag.i && a.tag.j == b.tag.j &&
         a.values == b.values;
}

std::vector<block> stable_by_key(std::vector<block> blocks, int no) {
  std::stable_sort(blocks.begin(), blocks.end(), [no](const block& a, const block& b) {
    return a.tag.i * no + a.tag.j < b.tag.i * no + b.tag.j;
  });
  return blocks;
}

TEST_F(Mp2Pairs, SortGivesAscendingKeysWithBlocksOfOneKeyInInputOrder) {
  struct case_ {
    int no, count;
  };
  // 8000 blocks of 11 words on average (up to 37): about 90,000 words, more than one read of
  // 65536 doubles, so that a read cuts a block.
  for (const case_ c : {case_{1, 7}, case_{4, 60}, case_{10, 300}, case_{4, 8000}}) {
    SCOPED_TRACE("no = " + std::to_string(c.no) + ", " + std::to_string(c.count) + " blocks");
    const std::vector<block> input = random_blocks(c.no, c.count, 7u + 31u * mp_node());
    write_record("Ronon", input, c.no);
    mp2_sort_pair_integrals("Rnono", "Ronon", "R_tmp", c.no);
    const std::vector<block> sorted = read_stream("Rnono", c.no);
    const std::vector<block> want = stable_by_key(input, c.no);
    ASSERT_EQ(sorted.size(), want.size());
    for (std::size_t b = 0; b < want.size(); ++b) EXPECT_TRUE(same(sorted[b], want[b])) << b;
    const mp2_pair_header in = mp2_pair_header_read("Ronon", c.no);
    const mp2_pair_header out = mp2_pair_header_read("Rnono", c.no);
    EXPECT_EQ(out.blocks, in.blocks);
    EXPECT_EQ(out.key_values, in.key_values);
    dic_free("Rnono");
    dic_free("Ronon");
  }
}

// The trace of node 0: g and the first-level groups, then the splits into quarters.
TEST_F(Mp2Pairs, SortGroupsByTheOrbitalPairCount) {
  struct case_ {
    int no;
    std::vector<std::string> lines; // in this order
  };
  const case_ cases[] = {
      {1, {"Noo=1, nomin=4, g=4", "kl1=0, no1=1:", "1", "no1=  1", "no1=  1"}},
      {4,
       {"Noo=16, nomin=4, g=4", "kl1=0, no1=4:", "kl1=12, no1=4:", "1000100010001000", "no1=  4"}},
      {10,
       {"Noo=100, nomin=4, g=32", "kl1=0, no1=32:", "kl1=32, no1=32:", "kl1=64, no1=32:",
        "kl1=96, no1=4:", "no1= 32", "kl2=  0,no2= 16", "kl2=  0, no2= 16:", "kl4=  0, no4=  8",
        "kl4=  8, no4=  8", "no1=  8", "kl4=  2, no4=  2", "no1=  2"}},
  };
  if (mp_master()) dic_write(rec::print.name, 0, "SORT", 5);
  for (const case_& c : cases) {
    SCOPED_TRACE("no = " + std::to_string(c.no));
    write_record("Ronon", random_blocks(c.no, 4 * c.no * c.no, 11u), c.no);
    const std::string text =
        testing::node0_output([&] { mp2_sort_pair_integrals("Rnono", "Ronon", "R_tmp", c.no); });
    if (mp_master()) {
      std::vector<std::string> lines;
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
      auto at = lines.begin();
      for (const std::string& line : c.lines) {
        at = std::find(at, lines.end(), line);
        ASSERT_NE(at, lines.end()) << line << "\n" << text.substr(0, 2000);
      }
      // One line of group flags per refinement pass; the last pass splits nothing.
      const auto flags = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.size() == std::size_t(c.no * c.no) &&
               l.find_first_not_of("01") == std::string::npos;
      });
      EXPECT_EQ(flags, c.no == 10 ? 3 : 1);
    }
    dic_free("Rnono");
    dic_free("Ronon");
  }
}

// Node d holds, for every i = d, d + nodes, ... and every j, the blocks of (i, j) of all nodes
// (node 0's first) and then those of (j, i).
TEST_F(Mp2Pairs, GatheringPutsBothKeyOrdersOnTheOwnerOfTheFirstOrbital) {
  const int no = 5, nodes = mp_nodes(), node = mp_node();
  const std::vector<block> input = random_blocks(no, 120, 3u + 17u * node);
  write_record("Ronon", input, no);
  mp2_sort_pair_integrals("Rnono", "Ronon", "R_tmp", no);
  mp2_pair_distribute("Rpair", "Rnono", no);
  // Every node's blocks, rebuilt from the seeds.
  std::vector<std::vector<block>> all;
  for (int src = 0; src < nodes; ++src) {
    std::vector<block> b = random_blocks(no, 120, 3u + 17u * src);
    for (block& x : b)
      for (std::size_t v = 0; v < x.values.size(); ++v) x.values[v] += 1e6 * (src - node);
    all.push_back(stable_by_key(b, no));
  }
  std::vector<block> want;
  for (int i = node; i < no; i += nodes)
    for (int j = 0; j < no; ++j)
      for (const int key : {i * no + j, j * no + i}) {
        for (const auto& blocks : all)
          for (const block& b : blocks)
            if (b.tag.i * no + b.tag.j == key) want.push_back(b);
        if (j == i) break;
      }
  const std::vector<block> got = read_stream("Rpair", no);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t b = 0; b < want.size(); ++b) EXPECT_TRUE(same(got[b], want[b])) << b;
  // The header's per-key counts are those of all nodes.
  const mp2_pair_header h = mp2_pair_header_read("Rpair", no);
  for (int key = 0; key < no * no; ++key) {
    int count = 0;
    for (const auto& blocks : all)
      for (const block& b : blocks) count += b.tag.i * no + b.tag.j == key;
    EXPECT_EQ(h.key_blocks[key], count) << key;
  }
  dic_free("Rpair");
  dic_free("Rnono");
  dic_free("Ronon");
}

TEST(Mp2PairSums, ShellSumsOfAbsoluteCoefficients) {
  // Three functions in shells {0}, {1, 2}; two orbitals (orbital-major rows of N = 3).
  const std::vector<double> C = {1.0, -2.0, 0.5, -0.25, 3.0, -4.0};
  const std::vector<std::int32_t> shells = {0, 1, 3};
  std::vector<double> out(4);
  shell_coef_abs_sums(C, out, shells, 2, 2);
  EXPECT_EQ(out, (std::vector<double>{1.0, 0.25, 2.5, 7.0}));
}

} // namespace
} // namespace molvane
