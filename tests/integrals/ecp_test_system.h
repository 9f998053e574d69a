// The small molecule of the core-potential tests: a heavy atom with s, s, p, d (general
// contraction over the s exponents) and two lighter atoms with s and p; exponents up to 9, so
// that the quadrature references resolve them.
#pragma once

#include <vector>

namespace molvane::ecp_test {

inline constexpr const char* ecp_basis = R"($basis
 8 4
  0 3
   9.0 0.3
   2.0 0.6
   0.5 0.4
  0 2
   2.0 -0.2
   0.3 1.0
  1 2
   4.0 0.5
   0.7 0.7
  2 1
   1.1 1.0
 1 2
  0 2
   3.0 0.4
   0.5 0.8
  1 1
   0.8 1.0
$end
)";

inline const std::vector<int> ecp_z = {8, 1, 1};
inline const std::vector<double> ecp_xyz = {0.1, -0.2, 0.15, 1.5, 0.9, -0.4, -1.3, 1.1, 0.3};

} // namespace molvane::ecp_test
