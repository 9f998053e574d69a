// Lebedev quadratures on the unit sphere: the 32 published point sets of 6 to 5810 points.
//
// A set of n points integrates every spherical polynomial up to its degree exactly:
//   sum_i w_i f(p_i) = (1/4 pi) * integral of f over the unit sphere,
// with unit vectors p_i (x, y, z one point after the other, 3n doubles) and weights w_i that sum
// to 1. Some sets carry negative weights (sizes 74, 230, 266); they are returned as published.
//
// Every set is a union of octahedral orbits. An orbit has a type 1 to 6, parameters a and b and
// one weight v shared by all its points; its points are written in a fixed order, a +/- sign
// taking + before -:
//   1   6 points  (1,0,0), (-1,0,0), (0,1,0), (0,-1,0), (0,0,1), (0,0,-1)
//   2  12 points  c = 1/sqrt 2: (0,±c,±c), then (±c,0,±c), then (±c,±c,0); in each group the sign
//                 of the later non-zero coordinate varies fastest
//   3   8 points  d = 1/sqrt 3: (±d,±d,±d), sign of z fastest, then y, then x
//   4  24 points  c = sqrt(1 - 2a^2): the groups (±a,±a,±c), (±a,±c,±a), (±c,±a,±a); in each group
//                 the sign of the c coordinate varies fastest, then that of the remaining a
//                 coordinate with the higher index, then the other
//   5  24 points  c = sqrt(1 - a^2): the groups (a,c,0), (c,a,0), (a,0,c), (c,0,a), (0,a,c),
//                 (0,c,a), each with the four signs of its two non-zero coordinates, the later one
//                 varying fastest
//   6  48 points  c = sqrt(1 - a^2 - b^2): the permutations (a,b,c), (a,c,b), (b,a,c), (b,c,a),
//                 (c,a,b), (c,b,a), each with its eight signs, z fastest, then y, then x
// A set is its orbits in the order type 1, 2, 3, then all type-4, type-5 and type-6 orbits, each
// type in the order of the published table; the parameters (16 digits) come from
// data/lebedev.txt, turned into a table at build time in that order, so the point order of
// every set is fixed.
//
// Accuracy: unit length and the weight sum within 1e-15, exactness through the degree within
// 1e-12 (tests/dft/test_grid_lebedev.cpp).
#pragma once

#include <array>
#include <span>

namespace molvane {

inline constexpr int lebedev_set_count = 32;
inline constexpr int lebedev_max_size = 5810;

// The sizes, ascending, and the polynomial degree each integrates exactly.
inline constexpr std::array<int, lebedev_set_count> lebedev_sizes = {
    6,   14,  26,  38,   50,   74,   86,   110,  146,  170,  194,  230,  266,  302,  350,  434,
    590, 770, 974, 1202, 1454, 1730, 2030, 2354, 2702, 3074, 3470, 3890, 4334, 4802, 5294, 5810};
inline constexpr std::array<int, lebedev_set_count> lebedev_degrees = {
    3,  5,  7,  9,  11, 13, 15, 17, 19, 21, 23,  25,  27,  29,  31,  35,
    41, 47, 53, 59, 65, 71, 77, 83, 89, 95, 101, 107, 113, 119, 125, 131};

// Position of size n in lebedev_sizes, or -1.
constexpr int lebedev_set_index(int n) {
  for (int k = 0; k < lebedev_set_count; ++k)
    if (lebedev_sizes[k] == n) return k;
  return -1;
}

// Points of one orbit of each type 1..6 (0 for any other type).
constexpr int lebedev_orbit_size(int type) {
  constexpr int sizes[7] = {0, 6, 12, 8, 24, 24, 48};
  return type >= 1 && type <= 6 ? sizes[type] : 0;
}

// Writes the points of one orbit at points[0..] and gives each the weight v at weights[0..];
// returns the number of points (lebedev_orbit_size(type)). Any other type writes nothing and
// returns 0. Degenerate parameters are not checked (type 4 with a = 1/sqrt 3 gives the cube
// vertices three times). The spans hold at least 3 and 1 numbers per point.
int lebedev_orbit(int type, double a, double b, double v, std::span<double> points,
                  std::span<double> weights);

// Writes the n points and weights of the set of size n and returns n; a size outside
// lebedev_sizes writes nothing and returns 0. The spans hold at least 3n and n numbers.
int lebedev_sphere(int n, std::span<double> points, std::span<double> weights);

} // namespace molvane
