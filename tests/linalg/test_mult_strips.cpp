// Row strips of a matrix product: bit for bit mat_mult_serial, for every split of the rows and on
// every node count. Run on 1, 2 and 3 processes; every node draws the same operands.
#include "linalg/mult.h"
#include "linalg/mult_strips.h"

#include "tests/linalg/operands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace molvane {
namespace {

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

using strip_case = testing::real_case;
using testing::describe;

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

// Operands of a case and mat_mult_serial's result (beta = 0 over a C full of NaN).
struct operands {
  std::vector<double> a, b, c, serial;
};

operands make_operands(const strip_case& c, unsigned seed) {
  std::mt19937_64 rng(seed);
  operands o;
  o.a = testing::make_real(c.n, c.k, c.modeA, rng).stored;
  o.b = testing::make_real(c.k, c.m, c.modeB, rng).stored;
  o.c = testing::make_real(c.n, c.m, c.modeC, rng).stored;
  if (c.beta == 0.0) std::fill(o.c.begin(), o.c.end(), quiet_nan);
  o.serial = o.c;
  mat_mult_serial(o.a.data(), o.b.data(), o.serial.data(), c.n, c.k, c.m, c.modeA, c.modeB, c.modeC,
                  c.alpha, c.beta);
  return o;
}

// The SCF's products (F C, C^T (F C) packed, C C^T packed, C_v^T t, C_v V, the packed Fock block
// times a block) and the remaining result modes. Sizes: rows off the micro-tile of 8 and the
// micro-panel of 6, packed results over two and three blocks of 64 with a block boundary inside
// a tile, depths of one, two and three chunks of 256 (the last one short).
const strip_case cases[] = {
    {131, 131, 51, 0, 1, 1, 1.0, 0.0},     // F C_occ
    {51, 131, 51, -1, 1, 0, 1.0, 0.0},     // C_occ^T (F C_occ), packed
    {131, 51, 131, 1, -1, 0, 1.0, 0.0},    // C_occ C_occ^T, packed
    {77, 131, 51, -1, 1, 1, -2.0, 0.0},    // C_virt^T t
    {131, 77, 51, 1, 1, 1, 1.0, 1.0},      // C_virt V onto C
    {77, 77, 51, 0, 1, 1, 1.0, -1.0},      // F_vv V - ...
    {150, 517, 150, -1, 1, 0, 0.75, 0.5},  // packed, three chunks, beta
    {150, 300, 150, 1, -1, 2, -1.25, 0.0}, // packed antisymmetric
    {150, 300, 150, -1, 1, -2, 0.5, 1.0},  // antisymmetric, signs exchanged
    {93, 270, 41, 1, -1, -1, 1.5, 0.25},   // row-major result
    {13, 9, 200, -1, -1, -1, 1.0, 0.0},    // row-major, few rows
    {5, 600, 3, 1, 1, 1, 1.0, 0.0},        // fewer rows than a tile
};

// Every split of the rows into two strips, formed one after the other on the calling node,
// gives mat_mult_serial's bits.
TEST(MatMultStrips, EveryTwoStripSplitHasTheSerialBits) {
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const strip_case& c = cases[i];
    const operands o = make_operands(c, 100 + i);
    int failures = 0;
    for (int s = 0; s <= c.n && failures < 3; ++s) {
      std::vector<double> out = o.c;
      mat_mult_rows(o.a.data(), o.b.data(), out.data(), c.n, c.k, c.m, c.modeA, c.modeB, c.modeC,
                    c.alpha, c.beta, {0, s});
      mat_mult_rows(o.a.data(), o.b.data(), out.data(), c.n, c.k, c.m, c.modeA, c.modeB, c.modeC,
                    c.alpha, c.beta, {s, c.n - s});
      if (!same_bits(out, o.serial)) {
        ++failures;
        ADD_FAILURE() << "split at row " << s << ": " << describe(c);
      }
    }
  }
}

// A strip touches its own rows only: a row outside it keeps its bits (NaN included).
TEST(MatMultStrips, AStripWritesOnlyItsRows) {
  const strip_case c{150, 70, 150, -1, 1, 0, 1.0, 0.0};
  const operands o = make_operands(c, 7);
  std::vector<double> out(o.c.size(), quiet_nan);
  mat_mult_rows(o.a.data(), o.b.data(), out.data(), c.n, c.k, c.m, c.modeA, c.modeB, c.modeC,
                c.alpha, c.beta, {60, 70});
  for (std::int64_t s = 0; s < static_cast<std::int64_t>(out.size()); ++s) {
    const bool inside = s >= testing::slot(60, 0) && s < testing::slot(130, 0);
    ASSERT_EQ(std::isnan(out[s]), !inside) << "slot " << s;
    if (inside) {
      ASSERT_EQ(out[s], o.serial[s]) << "slot " << s;
    }
  }
}

// Even splits into 1..9 strips (row counts not multiples of the micro-tile): their union has the
// serial bits.
TEST(MatMultStrips, EvenStripsHaveTheSerialBits) {
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const strip_case& c = cases[i];
    const operands o = make_operands(c, 200 + i);
    for (int nodes = 1; nodes <= 9; ++nodes) {
      std::vector<double> out = o.c;
      for (int t = 0; t < nodes; ++t) {
        const int first = c.n * t / nodes, last = c.n * (t + 1) / nodes;
        mat_mult_rows(o.a.data(), o.b.data(), out.data(), c.n, c.k, c.m, c.modeA, c.modeB, c.modeC,
                      c.alpha, c.beta, {first, last - first});
      }
      EXPECT_TRUE(same_bits(out, o.serial)) << nodes << " nodes: " << describe(c);
    }
  }
}

} // namespace
} // namespace molvane
