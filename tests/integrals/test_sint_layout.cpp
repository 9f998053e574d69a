// The shell-pair block layout routines and the builders' checks: gather and scatter round trips
// in every storage mode, the pair offsets, the shell-pair sums, the magnetic builder on a
// one-element record, records that do not fit the caller's basis. On 1, 2 and 3 processes.
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_fock.h"
#include "integrals/two_electron/sint_layout.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace molvane {
namespace {

using testing::random_values;

class SintLayout : public testing::store_test {};

// Shells of sizes 1, 3, 5, 1, 3: n = 13.
const std::vector<std::int32_t> first = {0, 1, 4, 9, 10, 13};
const int ns = 5, n = 13;

struct tables {
  std::vector<std::int64_t> off = std::vector<std::int64_t>(ns * ns + 1);
  std::vector<std::int32_t> size = std::vector<std::int32_t>(ns);
  tables() { sint_shell_pair_offsets(off.data(), size.data(), first.data(), ns); }
};

TEST_F(SintLayout, PairOffsetsFollowTheShellSizes) {
  const tables t;
  EXPECT_EQ(t.size, (std::vector<std::int32_t>{1, 3, 5, 1, 3}));
  EXPECT_EQ(t.off[0], 0);
  EXPECT_EQ(t.off[1], 1);           // after block (0, 0)
  EXPECT_EQ(t.off[2], 1 + 3);       // after (0, 1)
  EXPECT_EQ(t.off[ns + 1], 13 + 3); // after row 0 and block (1, 0)
  EXPECT_EQ(t.off[ns * ns], n * n);
}

// Element (r, c) of the full matrix held in slot `slot` of a k-slot layout.
double layout_at(const std::vector<double>& B, const tables& t, int r, int c, int slot, int k) {
  int I = 0, J = 0;
  while (first[I + 1] <= r) ++I;
  while (first[J + 1] <= c) ++J;
  return B[(t.off[I * ns + J] + (r - first[I]) * t.size[J] + (c - first[J])) * k + slot];
}

TEST_F(SintLayout, GatherAndScatterRoundTrips) {
  const tables t;
  const int k = 3, P = n * (n + 1) / 2;
  const std::vector<double> packed = random_values(P, 1);
  const std::vector<double> full = random_values(n * n, 2);
  auto lower = [&](int r, int c) { return packed[r * (r + 1) / 2 + c]; };
  std::vector<double> B(k * n * n, 7.0);

  std::vector<double> M = packed;
  sint_gather_scatter(M.data(), B.data(), first.data(), t.off.data(), 0, ns, k, sint_packed, 1);
  sint_gather_scatter(M.data(), B.data(), first.data(), t.off.data(), 1, ns, k, sint_packed_anti,
                      1);
  std::vector<double> F = full;
  sint_gather_scatter(F.data(), B.data(), first.data(), t.off.data(), 2, ns, k, sint_dense, 1);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const double x = r >= c ? lower(r, c) : lower(c, r);
      EXPECT_EQ(layout_at(B, t, r, c, 0, k), x);
      EXPECT_EQ(layout_at(B, t, r, c, 1, k), r > c ? x : -x);
      EXPECT_EQ(layout_at(B, t, r, c, 2, k), full[r * n + c]);
    }

  // Back: symmetric mode doubles every element, antisymmetric doubles the off-diagonal ones and
  // clears the diagonal, dense copies.
  std::vector<double> S(P, 0.0), A(P, 0.0), G(n * n, 0.0);
  sint_gather_scatter(S.data(), B.data(), first.data(), t.off.data(), 0, ns, k, sint_packed, 0);
  sint_gather_scatter(A.data(), B.data(), first.data(), t.off.data(), 1, ns, k, sint_packed_anti,
                      0);
  sint_gather_scatter(G.data(), B.data(), first.data(), t.off.data(), 2, ns, k, sint_dense, 0);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) {
      EXPECT_EQ(S[r * (r + 1) / 2 + c], 2 * lower(r, c));
      EXPECT_EQ(A[r * (r + 1) / 2 + c], r == c ? 0.0 : 2 * lower(r, c));
    }
  EXPECT_EQ(G, full);

  // Any other mode changes nothing.
  const std::vector<double> before = B;
  std::vector<double> X = full;
  sint_gather_scatter(X.data(), B.data(), first.data(), t.off.data(), 0, ns, k, 3, 1);
  sint_gather_scatter(X.data(), B.data(), first.data(), t.off.data(), 0, ns, k, 3, 0);
  EXPECT_EQ(B, before);
  EXPECT_EQ(X, full);
}

TEST_F(SintLayout, PairAbsSumsPackedAndDense) {
  std::vector<double> packed = random_values(n * (n + 1) / 2, 3);
  const std::vector<double> full = random_values(n * n, 4);
  // The largest element of the packed matrix on the diagonal, negative, where the upper triangle
  // of a diagonal shell pair (not part of the packed matrix) would be read by a wrong index.
  packed[packed.size() - 1] = -7.5;
  const int pairs = ns * (ns + 1) / 2;
  // Sums and largest elements are added to what S holds.
  std::vector<double> Sp(pairs, 1.0), Sd(pairs, 0.0), Lp(pairs, 0.5);
  sint_pair_abs_sums(packed.data(), Sp.data(), first.data(), ns, 0);
  sint_pair_abs_sums(full.data(), Sd.data(), first.data(), ns, 1);
  sint_pair_abs_largest(packed.data(), Lp.data(), first.data(), ns);
  for (int I = 0; I < ns; ++I)
    for (int J = 0; J <= I; ++J) {
      double sp = 1.0, sd = 0.0, lp = 0.0;
      for (int m = first[I]; m < first[I + 1]; ++m)
        for (int f = first[J]; f < first[J + 1]; ++f) {
          if (f <= m) sp += std::fabs(packed[m * (m + 1) / 2 + f]);
          if (f <= m) lp = std::max(lp, std::fabs(packed[m * (m + 1) / 2 + f]));
          sd += std::fabs(full[m * n + f]) + std::fabs(full[f * n + m]);
        }
      EXPECT_DOUBLE_EQ(Sp[I * (I + 1) / 2 + J], sp) << I << " " << J;
      EXPECT_DOUBLE_EQ(Sd[I * (I + 1) / 2 + J], sd) << I << " " << J;
      EXPECT_EQ(Lp[I * (I + 1) / 2 + J], 0.5 + lp) << I << " " << J;
    }
  EXPECT_EQ(Lp[pairs - 1], 8.0);
}

// Four s shells; node 0's magnetic record holds one element (3 2 | 1 0) with values w0..w5, the
// other nodes' records are empty.
TEST_F(SintLayout, MagneticBuilderOnOneElement) {
  const std::vector<std::int32_t> f4 = {0, 1, 2, 3, 4};
  const double w[6] = {0.3, -0.7, 1.1, 0.2, 0.5, -0.4};
  {
    eri_record_writer out("VhNNNN", eri_record_kind::magnetic, f4, 0, 1, 1);
    if (mp_master()) {
      std::memcpy(out.stage(), w, sizeof w);
      EXPECT_TRUE(out.put(3, 2, 1, 0, 6, 1.0, 0.0));
    }
    out.finish();
  }
  // Packed symmetric D, element (r, c) = 1 + r + 10 c for c <= r.
  std::vector<double> D;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c <= r; ++c) D.push_back(1 + r + 10 * c);
  auto d = [&](int r, int c) { return D[r * (r + 1) / 2 + c]; };
  if (mp_master()) dic_write("D1mag", 0, D.data(), 8 * 10);
  const std::string printed =
      testing::capture_stdout([] { sint_fock_magnetic("Fh", "D1mag", "VhNNNN", 4); });
  if (!mp_master()) {
    EXPECT_EQ(printed, "");
    return;
  }
  EXPECT_NE(printed.find("Fx:\n"), std::string::npos);
  EXPECT_NE(printed.find("Fz:\n"), std::string::npos);
  std::vector<double> F(30);
  dic_read("Fh", 0, F.data(), 8 * 30);
  for (int c = 0; c < 3; ++c) {
    const double a = w[c] + w[c + 3], b = w[c] - w[c + 3];
    std::vector<double> want(10, 0.0);
    want[3 * 4 / 2 + 0] = -a * d(2, 1); // (i, l) = (3, 0)
    want[2 * 3 / 2 + 1] = a * d(3, 0);  // (j, k) = (2, 1)
    want[2 * 3 / 2 + 0] = -b * d(3, 1); // (j, l) = (2, 0)
    want[3 * 4 / 2 + 1] = b * d(2, 0);  // (i, k) = (3, 1)
    for (int x = 0; x < 10; ++x) EXPECT_DOUBLE_EQ(F[c * 10 + x], want[x]) << c << " " << x;
  }
}

// A record of four s shells holding the one block (1 0|1 0) = 0.5.
void one_block_record(const char* name) {
  const std::vector<std::int32_t> f4 = {0, 1, 2, 3, 4};
  eri_record_writer out(name, eri_record_kind::ordinary, f4, 0, 1, 1);
  out.stage()[0] = 0.5;
  out.put(1, 0, 1, 0, 1, 1.0, 0.0);
  out.finish();
}

// A record of another basis, and a broken index word: a message naming the record, on every node.
TEST_F(SintLayout, RecordsThatDoNotFitStop) {
  one_block_record("VNNNN");
  std::vector<double> D(21, 0.1);
  if (mp_master()) dic_write("D", 0, D.data(), 8 * 21);
  EXPECT_FATAL(sint_fock_closed("F", "D", "VNNNN", 6, 1), "VNNNN has 4 basis functions, not 6");

  // Shell 9 in the index word of a four-shell record.
  std::vector<char> bytes(static_cast<std::size_t>(dic_size("VNNNN")));
  dic_read("VNNNN", 0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
  const std::uint64_t word = eri_index_word(9, 0, 1, 0);
  std::memcpy(bytes.data() + eri_record_data_offset(4), &word, 8);
  dic_write("VBAD", 0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
  if (mp_master()) dic_write("D", 0, D.data(), 8 * 10);
  EXPECT_FATAL(sint_jk_separate("J", "K", "D", "VBAD", 4), "VBAD is broken");
}

// Broken headers: each case patches the good one-block record and names the message it must
// give; a largest-block field far above what the shell table allows is read with a buffer the
// table bounds, and gives the good record's matrices.
TEST_F(SintLayout, BrokenHeadersStopWithTheRecordsName) {
  one_block_record("VNNNN");
  std::vector<char> good(static_cast<std::size_t>(dic_size("VNNNN")));
  dic_read("VNNNN", 0, good.data(), static_cast<std::int64_t>(good.size()));
  std::vector<double> D(10, 0.1);
  auto patched = [&](std::size_t at, auto value) {
    std::vector<char> bytes = good;
    std::memcpy(bytes.data() + at, &value, sizeof value);
    dic_write("VBAD", 0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
    if (mp_master()) dic_write("D", 0, D.data(), 8 * 10);
  };
  struct bad_header {
    std::size_t at;
    std::int64_t value;
    int bytes;
    const char* message;
  };
  const bad_header cases[] = {
      {0, 1000, 8, "VBAD is shorter than its header says"}, // a thousand blocks announced
      {0, 0, 8, "VBAD is broken: a block count other than the header's"},
      {16, 0, 4, "VBAD is broken: a block larger than the header's largest block"},
      {20, -1, 4, "VBAD has a broken header"},                      // shell count
      {24 + 8, 1, 4, "VBAD has a broken table of first functions"}, // first[2] = first[1]
  };
  for (const bad_header& c : cases) {
    if (c.at == 0 && c.value == 0) {
      // No blocks, two values: the same length, one block too many.
      std::vector<char> bytes = good;
      const std::int64_t counts[2] = {0, 2};
      std::memcpy(bytes.data(), counts, 16);
      dic_write("VBAD", 0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
      if (mp_master()) dic_write("D", 0, D.data(), 8 * 10);
    } else if (c.bytes == 8) {
      patched(c.at, c.value);
    } else {
      patched(c.at, static_cast<std::int32_t>(c.value));
    }
    SCOPED_TRACE(c.message);
    EXPECT_FATAL(sint_jk_separate("J", "K", "D", "VBAD", 4), c.message);
  }

  if (mp_master()) dic_write("D", 0, D.data(), 8 * 10);
  sint_jk_separate("J0", "K0", "D", "VNNNN", 4);
  patched(16, std::int32_t{1} << 30);
  sint_jk_separate("J1", "K1", "D", "VBAD", 4);
  if (mp_master())
    for (const char* name : {"J", "K"}) {
      std::vector<double> a(10), b(10);
      dic_read(std::string(name) + "0", 0, a.data(), 80);
      dic_read(std::string(name) + "1", 0, b.data(), 80);
      EXPECT_EQ(a, b) << name;
    }
}

} // namespace
} // namespace molvane
