// The stored two-electron integral record: header, index words, weights, the drop test, the
// buffered output across chunk boundaries (blocks above 32,766 values), the size formula, the
// room check, the four-component slots, the reader's checks and the unit table.
#include "integrals/two_electron/eri_record.h"
#include "runtime/dic.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <vector>

namespace molvane {
namespace {

class EriRecord : public testing::store_test {};

template <class T> T raw(std::string_view record, std::int64_t offset) {
  T v;
  dic_read(record, offset, &v, sizeof(T));
  return v;
}

TEST_F(EriRecord, HeaderIndexWordAndSize) {
  const std::vector<std::int32_t> first = {0, 1, 4, 9}; // s, p, d
  {
    eri_record_writer w("V", eri_record_kind::ordinary, first, 2, 3, 100);
    for (int x = 0; x < 3 * 5 * 3; ++x) w.stage()[x] = 1.0 + x;
    EXPECT_TRUE(w.put(2, 1, 1, 0, 45, 1.0, 1e-10));
    w.stage()[0] = 2.0;
    EXPECT_TRUE(w.put(0, 0, 0, 0, 1, 0.125, 1e-10));
    w.finish();
    EXPECT_EQ(w.blocks(), 2);
    EXPECT_EQ(w.values(), 46);
  }
  EXPECT_EQ(dic_size("V"), 8 * (3 + 5 + 3 + 100) + 16); // 8 (S + 5 + B' + V') + 8 (U' + 2)
  EXPECT_EQ(raw<std::int64_t>("V", 0), 2);
  EXPECT_EQ(raw<std::int64_t>("V", 8), 46);
  EXPECT_EQ(raw<std::int32_t>("V", 16), 625); // (2 Lmax + 1)^4
  EXPECT_EQ(raw<std::int32_t>("V", 20), 3);
  for (int s = 0; s <= 3; ++s) EXPECT_EQ(raw<std::int32_t>("V", 24 + 4 * s), first[s]);
  const std::int64_t data = eri_record_data_offset(3);
  EXPECT_EQ(data, 40);
  // Index word: bits 0-15 l, 16-31 k, 32-47 j, 48-63 i; as two 32-bit words (k << 16) | l and
  // (i << 16) | j.
  EXPECT_EQ(raw<std::uint64_t>("V", data), (2ull << 48) | (1ull << 32) | (1ull << 16));
  EXPECT_EQ(raw<std::uint32_t>("V", data), (1u << 16) | 0u);
  EXPECT_EQ(raw<std::uint32_t>("V", data + 4), (2u << 16) | 1u);
  EXPECT_EQ(raw<double>("V", data + 8), 1.0);
  EXPECT_EQ(raw<double>("V", data + 8 * 45), 45.0);
  EXPECT_EQ(raw<std::uint64_t>("V", data + 8 * 46), 0u);
  EXPECT_EQ(raw<double>("V", data + 8 * 47), 0.25); // weighted after the drop test
  const eri_shell_quartet q = eri_index_decode(eri_index_word(65535, 7, 300, 2));
  EXPECT_EQ(q.i, 65535);
  EXPECT_EQ(q.j, 7);
  EXPECT_EQ(q.k, 300);
  EXPECT_EQ(q.l, 2);
}

TEST_F(EriRecord, Weights) {
  struct row {
    int i, j, k, l;
    double unique, unfolded;
  };
  const row rows[] = {{0, 0, 0, 0, 0.125, 0.125}, {1, 0, 1, 0, 0.5, 0.5},
                      {1, 1, 0, 0, 0.25, 0.125},  {2, 1, 1, 0, 1.0, 0.5},
                      {2, 2, 1, 0, 0.5, 0.25},    {3, 3, 3, 3, 0.125, 0.125}};
  for (const row& r : rows) {
    EXPECT_EQ(eri_weight_unique(r.i, r.j, r.k, r.l), r.unique) << r.i << r.j << r.k << r.l;
    EXPECT_EQ(eri_weight_unfolded(r.i, r.j, r.k, r.l), r.unfolded) << r.i << r.j << r.k << r.l;
  }
}

TEST_F(EriRecord, DropTestBeforeWeighting) {
  const std::vector<std::int32_t> first = {0, 1};
  eri_record_writer w("V", eri_record_kind::ordinary, first, 0, 4, 4);
  const double tau = 1e-8;
  w.stage()[0] = tau; // equal: dropped
  EXPECT_FALSE(w.put(0, 0, 0, 0, 1, 0.125, tau));
  w.stage()[0] = -1.5 * tau; // above before weighting, below after it: kept
  EXPECT_TRUE(w.put(0, 0, 0, 0, 1, 0.125, tau));
  w.stage()[0] = std::nan("");
  EXPECT_FALSE(w.put(0, 0, 0, 0, 1, 1.0, tau));
  w.finish();
  EXPECT_EQ(raw<std::int64_t>("V", 0), 1);
  EXPECT_EQ(raw<double>("V", eri_record_data_offset(1) + 8), -1.5 * tau * 0.125);
  EXPECT_EQ(eri_record_data_offset(1), 32); // S = 1: the block area at byte 32
}

// Blocks of an L = 7 shell quartet (50,625 values) through buffers of 50,627 words: blocks
// straddle the chunk boundaries of writer and reader alike.
TEST_F(EriRecord, LargeBlocksCrossBuffers) {
  const std::vector<std::int32_t> first = {0, 15, 16}; // an L = 7 shell, an s shell
  const std::int64_t M = eri_record_largest_block(eri_record_kind::ordinary, 7);
  ASSERT_EQ(M, 50625);
  ASSERT_EQ(eri_record_buffer_length(M), 50627);
  ASSERT_EQ(eri_record_buffer_length(1), 32768);
  struct planned_block {
    int i, j, k, l;
    std::int64_t n;
  };
  const planned_block blocks[] = {{0, 0, 0, 0, 50625}, {1, 1, 0, 0, 225},   {0, 0, 0, 0, 50625},
                                  {1, 0, 1, 0, 225},   {0, 0, 0, 0, 50625}, {1, 1, 1, 1, 1},
                                  {0, 0, 0, 0, 50625}};
  std::int64_t total = 0;
  for (const auto& b : blocks) total += b.n;
  {
    eri_record_writer w("V", eri_record_kind::ordinary, first, 7, 7, total);
    double next = 1;
    for (const auto& b : blocks) {
      for (std::int64_t x = 0; x < b.n; ++x) w.stage()[x] = next++;
      ASSERT_TRUE(w.put(b.i, b.j, b.k, b.l, b.n, 1.0, 0.0));
    }
    w.finish();
  }
  std::size_t seen = 0;
  double next = 1;
  bool ok = true;
  eri_record_scan("V", eri_record_kind::ordinary, [&](const eri_record_block& b) {
    ASSERT_LT(seen, std::size(blocks));
    EXPECT_EQ(b.i, blocks[seen].i);
    EXPECT_EQ(b.l, blocks[seen].l);
    EXPECT_EQ(b.n, blocks[seen].n);
    for (std::int64_t x = 0; x < b.n; ++x) ok = ok && b.values[x] == next++;
    ++seen;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, std::size(blocks));
}

TEST_F(EriRecord, NeverWritesPastItsRoom) {
  const std::vector<std::int32_t> first = {0, 1, 4};
  eri_record_writer w("VhNNNN", eri_record_kind::magnetic, first, 1, 1, 1); // room: 1 + 6 words
  for (int x = 0; x < 6; ++x) w.stage()[x] = 1;
  EXPECT_TRUE(w.put(0, 0, 0, 0, 6, 1.0, 0.0));
  for (int x = 0; x < 54; ++x) w.stage()[x] = 1;
  EXPECT_FATAL(w.put(1, 1, 0, 0, 54, 1.0, 0.0), "VhNNNN on node");
  EXPECT_FATAL(w.put(1, 1, 0, 0, 54, 1.0, 0.0), "is full");
}

TEST_F(EriRecord, ShellIndicesOf16Bits) {
  eri_record_check_shells("VNNNN", 65536);
  EXPECT_FATAL(eri_record_check_shells("VNNNN", 65537), "65537 shells");
  std::vector<std::int32_t> first(65538);
  for (std::size_t s = 0; s < first.size(); ++s) first[s] = static_cast<std::int32_t>(s);
  EXPECT_FATAL(eri_record_writer("VNNNN", eri_record_kind::ordinary, first, 0, 0, 0),
               "record VNNNN");
}

TEST_F(EriRecord, FourComponentSlots) {
  // Two s shells: doubled table {0, 2, 4}; a block of four s shells holds 32 complex numbers.
  const std::vector<std::int32_t> first = {0, 2, 4};
  {
    eri_record_writer w("Vnnnn", eri_record_kind::four_component, first, 0, 1, 1);
    for (int x = 0; x < 32; ++x) w.stage_complex()[x] = {1.0 + x, -1.0 - x};
    EXPECT_TRUE(w.put(1, 0, 1, 0, 32, 0.5, 1e-10));
    w.finish();
  }
  EXPECT_EQ(dic_size("Vnnnn"), 16 * (2 + 5 + 1 + 32) + 16); // 16 (S + 5 + B' + 32 V') + 16
  EXPECT_EQ(raw<std::int32_t>("Vnnnn", 16), 32);            // M
  EXPECT_EQ(raw<std::int32_t>("Vnnnn", 24 + 8), 4);         // last entry: twice N
  const std::int64_t data = eri_record_data_offset(2);
  const std::int32_t slot[4] = {
      raw<std::int32_t>("Vnnnn", data), raw<std::int32_t>("Vnnnn", data + 4),
      raw<std::int32_t>("Vnnnn", data + 8), raw<std::int32_t>("Vnnnn", data + 12)};
  EXPECT_EQ(slot[0], 0); // l, k, j, i
  EXPECT_EQ(slot[1], 1);
  EXPECT_EQ(slot[2], 0);
  EXPECT_EQ(slot[3], 1);
  EXPECT_EQ(raw<double>("Vnnnn", data + 16 + 16 * 31 + 8), -16.0); // imaginary, weighted
  EXPECT_EQ(raw<std::int64_t>("Vnnnn", 8), 32);
  int blocks = 0;
  eri_record_scan("Vnnnn", eri_record_kind::four_component, [&](const eri_record_block& b) {
    EXPECT_EQ(b.n, 32);
    EXPECT_EQ(b.i, 1);
    EXPECT_EQ(b.l, 0);
    EXPECT_EQ(b.values[1], -0.5);
    ++blocks;
  });
  EXPECT_EQ(blocks, 1);
}

TEST_F(EriRecord, HeaderOnlyRecord) {
  const std::vector<std::int32_t> first = {0, 1, 4};
  {
    eri_record_writer w("V", eri_record_kind::ordinary, first, 1, 0, 0);
    w.finish();
  }
  EXPECT_EQ(dic_size("V"), 8 * (2 + 5) + 16);
  EXPECT_EQ(raw<std::int64_t>("V", 0), 0);
  EXPECT_EQ(raw<std::int64_t>("V", 8), 0);
  int blocks = 0;
  eri_record_scan("V", eri_record_kind::ordinary, [&](const eri_record_block&) { ++blocks; });
  EXPECT_EQ(blocks, 0);
}

// Units: a new one at every change of id, counted in stored blocks (a dropped block counts for
// none, a unit may hold none); the table after the block area, read back by eri_record_units.
TEST_F(EriRecord, UnitTable) {
  const std::vector<std::int32_t> first = {0, 1, 4};
  {
    eri_record_writer w("V", eri_record_kind::ordinary, first, 1, 4, 20, 3);
    w.unit(5);
    for (int b = 0; b < 2; ++b) {
      w.stage()[0] = 1.0;
      EXPECT_TRUE(w.put(0, 0, 0, 0, 1, 1.0, 0.0));
    }
    w.unit(5); // the current unit: no new one
    w.stage()[0] = 0.0;
    EXPECT_FALSE(w.put(0, 0, 0, 0, 1, 1.0, 0.5)); // dropped
    w.unit(7);
    for (int x = 0; x < 3; ++x) w.stage()[x] = 2.0;
    EXPECT_TRUE(w.put(1, 0, 0, 0, 3, 1.0, 0.0));
    w.unit(9);
    w.finish();
  }
  EXPECT_EQ(dic_size("V"), 8 * (2 + 5 + 4 + 20) + 8 * (3 + 2));
  EXPECT_EQ(eri_record_units("V", eri_record_kind::ordinary), (std::vector<std::int64_t>{2, 1, 0}));
  const std::int64_t table = eri_record_data_offset(2) + 8 * (3 + 5);
  EXPECT_EQ(raw<std::int64_t>("V", table), eri_record_unit_mark);
  EXPECT_EQ(raw<std::int64_t>("V", table + 8), 3);
  // Counts that do not add up to the header's blocks, or no mark: no table.
  const std::int64_t wrong = 4;
  dic_write("V", table + 16, &wrong, 8);
  EXPECT_TRUE(eri_record_units("V", eri_record_kind::ordinary).empty());
  const std::int64_t none = 0;
  dic_write("V", table, &none, 8);
  EXPECT_TRUE(eri_record_units("V", eri_record_kind::ordinary).empty());
  // A writer without units leaves an empty table; more units than reserved stop the writer.
  {
    eri_record_writer w("W", eri_record_kind::ordinary, first, 1, 1, 1);
    w.stage()[0] = 1.0;
    EXPECT_TRUE(w.put(0, 0, 0, 0, 1, 1.0, 0.0));
    w.finish();
  }
  EXPECT_TRUE(eri_record_units("W", eri_record_kind::ordinary).empty());
  EXPECT_EQ(raw<std::int64_t>("W", eri_record_data_offset(2) + 16 + 8), 0);
  {
    eri_record_writer w("X", eri_record_kind::ordinary, first, 1, 1, 1);
    for (int u = 0; u < 5; ++u) w.unit(u);
    w.stage()[0] = 1.0;
    EXPECT_TRUE(w.put(0, 0, 0, 0, 1, 1.0, 0.0));
    EXPECT_FATAL(w.finish(), "table of 5 units");
  }
}

TEST_F(EriRecord, ReaderRefusesBrokenRecords) {
  const std::vector<std::int32_t> first = {0, 1, 4};
  {
    eri_record_writer w("V", eri_record_kind::ordinary, first, 1, 2, 10);
    w.stage()[0] = 1;
    w.put(0, 0, 0, 0, 1, 1.0, 0.0);
    w.finish();
  }
  const std::int64_t data = eri_record_data_offset(2);
  auto scan = [] {
    eri_record_scan("V", eri_record_kind::ordinary, [](const eri_record_block&) {});
  };
  const std::uint64_t unordered = eri_index_word(0, 1, 0, 0);
  dic_write("V", data, &unordered, 8);
  EXPECT_FATAL(scan(), "not ordered");
  const std::uint64_t outside = eri_index_word(5, 0, 0, 0);
  dic_write("V", data, &outside, 8);
  EXPECT_FATAL(scan(), "outside the table");
  const std::uint64_t fine = eri_index_word(0, 0, 0, 0);
  dic_write("V", data, &fine, 8);
  dic_write("V", data + 16, &fine, 8); // over the unit table: a block of one value
  const std::int64_t more = 2;
  dic_write("V", 0, &more, 8);
  EXPECT_FATAL(scan(), "past the header's counts");
}

} // namespace
} // namespace molvane
