// The spherical components of the integral kernels and the solid harmonics
// that the grid evaluates must be the same functions: same order, same
// scaling. Both are built from the same monomials here and compared.
#include "dft/harmonics/solid_harmonics.h"
#include "integrals/kernels/sph_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

TEST(HarmonicsConvention, TransformOfMonomialsEqualsSolidHarmonics) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coordinate(-1.5, 1.5);
  const int top = sph_max_l;
  std::vector<double> record(solid_harm_point_record_size, 0.0);
  std::vector<double> values(static_cast<std::size_t>((top + 1) * (top + 1)));
  for (int sample = 0; sample < 20; ++sample) {
    const double x = coordinate(random), y = coordinate(random), z = coordinate(random);
    record[1] = x;
    record[2] = y;
    record[3] = z;
    solid_harm_values(values, record, top);
    for (int l = 0; l <= top; ++l) {
      // The monomials of degree l in packed order, as the point record holds them.
      std::vector<double> cartesian((l + 1) * (l + 2) / 2);
      if (l == 0) cartesian[0] = 1;
      for (std::size_t k = 0; l > 0 && k < cartesian.size(); ++k)
        cartesian[k] = record[static_cast<std::size_t>(l * (l + 1) * (l + 2) / 6) + k];
      std::vector<double> spherical(2 * l + 1);
      sph_transform(cartesian.data(), spherical.data(), l, 0);
      const double scale = std::pow(std::sqrt(x * x + y * y + z * z), l);
      for (int m = 0; m < 2 * l + 1; ++m)
        EXPECT_NEAR(spherical[m], values[static_cast<std::size_t>(l * l + m)], 1e-13 * scale)
            << "l=" << l << " component " << m;
    }
  }
}

} // namespace
} // namespace molvane
