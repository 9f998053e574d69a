// Helpers shared by the internal-coordinate tests: structures built from
// internal parameters, small molecules, central differences and captured
// output.
#pragma once

#include "coordinates/ic_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace molvane::ic_test {

inline constexpr double pi = 3.141592653589793;
inline constexpr double deg = pi / 180.0;
inline constexpr double bohr = 1.8897259885789233; // bohr per Angstrom

// The point at distance r from c, angle b-c-new theta, torsion a-b-c-new
// phi (this program's sign), in bohr and radians.
inline std::vector<double> place(const double* a, const double* b, const double* c, double r,
                                 double theta, double phi) {
  auto sub = [](const double* p, const double* q) {
    return std::vector<double>{p[0] - q[0], p[1] - q[1], p[2] - q[2]};
  };
  auto cross = [](const std::vector<double>& u, const std::vector<double>& v) {
    return std::vector<double>{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                               u[0] * v[1] - u[1] * v[0]};
  };
  auto unit = [](std::vector<double> u) {
    const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& v : u) v /= n;
    return u;
  };
  const auto bc = unit(sub(c, b));
  const auto n = unit(cross(sub(b, a), bc));
  const auto m = cross(n, bc);
  // Standard construction (IUPAC sign), then the sign flipped for this
  // program's convention.
  const double d[3] = {-r * std::cos(theta), r * std::sin(theta) * std::cos(-phi),
                       r * std::sin(theta) * std::sin(-phi)};
  std::vector<double> p(3);
  for (int t = 0; t < 3; ++t) p[t] = c[t] + d[0] * bc[t] + d[1] * m[t] + d[2] * n[t];
  return p;
}

// Appends a point to a structure.
inline void add_point(std::vector<double>& x, const std::vector<double>& p) {
  x.insert(x.end(), p.begin(), p.end());
}

// A list with a terminator.
inline std::vector<ic_record> make_list(std::initializer_list<ic_record> records) {
  std::vector<ic_record> v(records);
  v.push_back({0, 0, 0, 0, 0});
  return v;
}

// Standard output of f().
template <class F> std::string captured(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// Symbols and coordinates (Angstrom) into atomic numbers and bohr.
struct molecule {
  std::vector<int> z;
  std::vector<double> x;
  int atoms() const { return static_cast<int>(z.size()); }
};
molecule water();
molecule carbon_dioxide();
molecule acetylene();
molecule formaldehyde();
molecule methane();
// Two waters, the donor hydrogen 1.94 Angstrom from the acceptor oxygen.
molecule water_dimer();
// Propyne: a linear chain C-C#C-H whose linear bends take the methyl
// hydrogens as reference atoms.
molecule propyne();
// Hydrogens at x = 0 and 0.74 Angstrom and helium at x = 5 Angstrom.
molecule hydrogen_helium();

} // namespace molvane::ic_test
