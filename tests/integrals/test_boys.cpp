// Boys function against a 60-digit reference table (tests/integrals/data, written by
// integrals/kernels/tools/boys_reference.py with mpmath) over every regime of the evaluator.
#include "integrals/kernels/boys.h"
#include "integrals/kernels/boys_fit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

struct reference_row {
  double x;
  std::vector<double> f; // F_0 .. F_40
};

const std::vector<reference_row>& reference() {
  static const std::vector<reference_row> rows = [] {
    std::vector<reference_row> r;
    std::ifstream in(MOLVANE_BOYS_REFERENCE);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      reference_row row;
      std::string word;
      s >> word;
      row.x = std::strtod(word.c_str(), nullptr);
      while (s >> word) row.f.push_back(std::strtod(word.c_str(), nullptr));
      r.push_back(row);
    }
    return r;
  }();
  return rows;
}

double relative(double value, double exact) {
  return std::fabs(value - exact) / std::fabs(exact);
}

// Values below this are subnormal or close to it and carry fewer digits.
constexpr double smallest_checked = 1e-290;

TEST(Boys, ReferenceTableCoversAllRegimes) {
  const auto& rows = reference();
  ASSERT_GT(rows.size(), 100u);
  bool zero = false, table = false, far = false, huge = false;
  for (const auto& r : rows) {
    ASSERT_EQ(r.f.size(), 41u) << "x = " << r.x;
    zero |= r.x == 0;
    table |= r.x > 100 && r.x < boys_switch[boys_max_order];
    far |= r.x >= 200;
    huge |= r.x >= 1e5;
  }
  EXPECT_TRUE(zero && table && far && huge);
}

// Every highest order at every reference argument: all returned orders within 1e-14.
TEST(Boys, ValuesMatchReferenceForEveryOrder) {
  double worst = 0;
  for (const auto& r : reference())
    for (int mmax = 0; mmax <= boys_max_order; ++mmax) {
      double out[boys_max_order + 1];
      boys_values(out, r.x, 1.0, 1.0, mmax);
      for (int m = 0; m <= mmax; ++m) {
        if (r.f[m] < smallest_checked) continue;
        const double e = relative(out[m], r.f[m]);
        worst = std::fmax(worst, e);
        ASSERT_LE(e, 1e-14) << "x = " << r.x << ", mmax = " << mmax << ", m = " << m;
      }
    }
  RecordProperty("worst_relative_error", std::to_string(worst));
}

TEST(Boys, SeriesMatchesReference) {
  for (const auto& r : reference()) {
    double out[boys_max_order + 1];
    boys_series(out, r.x, boys_max_order);
    for (int m = 0; m <= boys_max_order; ++m)
      if (r.f[m] >= smallest_checked) {
        ASSERT_LE(relative(out[m], r.f[m]), 2e-15) << "x = " << r.x << ", m = " << m;
      }
  }
}

// Dense sampling of every interpolation interval against the series, which the reference table
// pins down to a few ulps.
TEST(Boys, ValuesMatchSeriesAcrossTheTable) {
  std::mt19937_64 rng(3);
  for (int mmax : {0, 1, 3, 7, 12, 20, 29, 40}) {
    std::uniform_real_distribution<double> spread(0.0, boys_switch[mmax] + 30);
    for (int i = 0; i < 3000; ++i) {
      const double x = spread(rng);
      double value[boys_max_order + 1], series[boys_max_order + 1];
      boys_values(value, x, 1.0, 1.0, mmax);
      boys_series(series, x, mmax);
      for (int m = 0; m <= mmax; ++m)
        ASSERT_LE(relative(value[m], series[m]), 1e-14) << "x = " << x << ", m = " << m;
    }
  }
}

TEST(Boys, PrintedValues) {
  struct printed {
    double x;
    int m;
    double f;
  };
  const printed cases[] = {{1, 0, 0.746824132812427},       {1, 1, 0.1894723458204924},
                           {1, 2, 0.1002687981450174},      {10, 0, 0.2802473905066427},
                           {10, 10, 8.578378262173445e-06}, {50, 0, 0.12533141373155}};
  for (const printed& c : cases)
    for (int mmax = c.m; mmax <= boys_max_order; ++mmax) {
      double out[boys_max_order + 1];
      boys_values(out, c.x, 1.0, 1.0, mmax);
      EXPECT_NEAR(out[c.m], c.f, 1e-15 * c.f) << "x = " << c.x << ", mmax = " << mmax;
    }
}

TEST(Boys, ZeroArgumentGivesReciprocalOddNumbers) {
  double out[boys_max_order + 1];
  boys_values(out, 0.0, 1.0, 1.0, boys_max_order);
  for (int m = 0; m <= boys_max_order; ++m) EXPECT_NEAR(out[m], 1.0 / (2 * m + 1), 2e-16) << m;
}

// Both sides of every switch between the table and the asymptotic form agree.
TEST(Boys, SwitchPointsAreSeamless) {
  for (int mmax = 0; mmax <= boys_max_order; ++mmax) {
    const double at = boys_switch[mmax];
    const double below = std::nextafter(at, 0.0);
    double a[boys_max_order + 1], b[boys_max_order + 1];
    boys_values(a, at, 1.0, 1.0, mmax);
    boys_values(b, below, 1.0, 1.0, mmax);
    for (int m = 0; m <= mmax; ++m) EXPECT_LE(relative(b[m], a[m]), 1e-14) << mmax << " " << m;
  }
}

// out[m] = c b^m F_m(x) with the scale applied as a running product.
TEST(Boys, ScalesByRunningProduct) {
  const double rho = 0.8125, c = 0.375;
  for (double x : {0.0, 0.3, 17.0, 90.0, 300.0}) {
    double plain[boys_max_order + 1], scaled[boys_max_order + 1];
    boys_values(plain, x, 1.0, 1.0, boys_max_order);
    boys_values(scaled, x, -2 * rho, c, boys_max_order);
    double f = c;
    for (int m = 0; m <= boys_max_order; ++m) {
      EXPECT_EQ(scaled[m], f * plain[m]) << "x = " << x << ", m = " << m;
      EXPECT_EQ(std::signbit(scaled[m]), m % 2 == 1);
      f *= -2 * rho;
    }
  }
}

TEST(Boys, RepeatedCallsGiveIdenticalValues) {
  double a[boys_max_order + 1], b[boys_max_order + 1];
  boys_values(a, 3.7, -1.5, 2.0, 17);
  for (int i = 0; i < 3; ++i) {
    boys_values(b, 3.7, -1.5, 2.0, 17);
    for (int m = 0; m <= 17; ++m) EXPECT_EQ(a[m], b[m]);
  }
}

// The table written at build time is the fit itself, bit for bit (first, a middle and the last
// interval; the padding lanes past order 40 are zero).
TEST(Boys, BuiltTableIsTheFit) {
  for (int j : {0, 37, boys_intervals - 1}) {
    boys_interval_coef fit;
    boys_fit_interval(fit, j);
    for (int g = 0; g < boys_groups; ++g)
      for (int k = 0; k <= boys_degree; ++k)
        for (int l = 0; l < boys_lanes; ++l) {
          const double built = boys_table_fitted.coef[j][g][k][l];
          EXPECT_EQ(std::bit_cast<std::uint64_t>(built), std::bit_cast<std::uint64_t>(fit[g][k][l]))
              << "interval " << j << " order " << boys_lanes * g + l << " power " << k;
          if (boys_lanes * g + l > boys_max_order) {
            EXPECT_EQ(built, 0.0);
          }
        }
  }
}

// Only out[0..mmax] is written.
TEST(Boys, WritesExactlyTheRequestedOrders) {
  for (double x : {0.5, 150.0}) {
    double out[boys_max_order + 1];
    for (double& v : out) v = std::numeric_limits<double>::quiet_NaN();
    boys_values(out, x, 1.0, 1.0, 5);
    for (int m = 0; m <= 5; ++m) EXPECT_FALSE(std::isnan(out[m]));
    for (int m = 6; m <= boys_max_order; ++m) EXPECT_TRUE(std::isnan(out[m]));
  }
}

// Arguments outside the domain give NaN rather than reading outside the table.
TEST(Boys, NegativeOrNaNArgumentGivesNaN) {
  double out[boys_max_order + 1];
  for (double x : {-3.5, std::numeric_limits<double>::quiet_NaN()}) {
    boys_values(out, x, 1.0, 1.0, 6);
    for (int m = 0; m <= 6; ++m) EXPECT_TRUE(std::isnan(out[m])) << x;
  }
}

// The batched form writes, argument by argument, exactly what boys_values writes, whatever mix
// of table and asymptotic arguments a batch holds and however the count splits into batches;
// the padding between the arguments' slots is left alone.
TEST(Boys, ManyMatchesOneAtATimeBitForBit) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> table_x(0.0, 121.0), scale(-3.0, 3.0);
  for (const int mmax : {0, 3, 4, 9, 17, 40})
    for (const int count : {0, 1, 7, 8, 9, 17, 40}) {
      std::vector<double> x(count), b(count), c(count);
      for (int p = 0; p < count; ++p) {
        switch (p % 5) {
        case 0:
          x[p] = table_x(gen);
          break;
        case 1:
          x[p] = boys_switch[mmax] + table_x(gen);
          break; // asymptotic
        case 2:
          x[p] = boys_switch[mmax];
          break; // first asymptotic argument
        case 3:
          x[p] = p % 2 ? 0.0 : std::nextafter(boys_switch[mmax], 0.0);
          break;
        default:
          x[p] = table_x(gen) / 64;
        }
        b[p] = scale(gen);
        c[p] = scale(gen);
      }
      const std::int64_t stride = mmax + 3;
      std::vector<double> many(count * stride + 1, -7.0);
      boys_values_many(many.data(), stride, x.data(), b.data(), c.data(), count, mmax);
      for (int p = 0; p < count; ++p) {
        double one[boys_max_order + 1];
        boys_values(one, x[p], b[p], c[p], mmax);
        for (int m = 0; m <= mmax; ++m)
          EXPECT_EQ(std::bit_cast<std::uint64_t>(many[p * stride + m]),
                    std::bit_cast<std::uint64_t>(one[m]))
              << "mmax " << mmax << " count " << count << " argument " << p << " x " << x[p];
        for (std::int64_t m = mmax + 1; m < stride; ++m) EXPECT_EQ(many[p * stride + m], -7.0);
      }
      EXPECT_EQ(many[count * stride], -7.0);
    }
}

} // namespace
} // namespace molvane
