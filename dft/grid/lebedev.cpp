/*
 * Builds a Lebedev sphere by expanding each orbit row of its set into the points related by
 * symmetry. lebedev_sphere finds the set and appends orbit after orbit; lebedev_orbit derives the
 * dependent coordinate from unit length and writes the points through orbit_writer. The nesting of
 * the sign loops fixes the point order, so reordering them would change which point a running
 * index means.
 */
#include "dft/grid/lebedev.h"

#include "dft/grid/lebedev_table.h"

#include <cassert>
#include <cmath>

namespace molvane {
namespace {

// Appends points to an orbit under construction.
struct orbit_writer {
  double* p;
  double* w;
  double v;
  int count = 0;
  void put(double x, double y, double z) {
    p[3 * count] = x;
    p[3 * count + 1] = y;
    p[3 * count + 2] = z;
    w[count] = v;
    ++count;
  }
  // (±x, ±y, ±z), sign of z fastest, then y, then x.
  void signs(double x, double y, double z) {
    // A zero argument would give each point twice, so orbits with a zero coordinate go through put
    // instead.
    for (double sx : {x, -x})
      for (double sy : {y, -y})
        for (double sz : {z, -z}) put(sx, sy, sz);
  }
};

} // namespace

int lebedev_orbit(int type, double a, double b, double v, std::span<double> points,
                  std::span<double> weights) {
  const int n = lebedev_orbit_size(type);
  if (n == 0) return 0;
  assert(points.size() >= std::size_t(3 * n) && weights.size() >= std::size_t(n));
  orbit_writer o{points.data(), weights.data(), v};
  switch (type) {
  case 1:
    o.put(1, 0, 0), o.put(-1, 0, 0);
    o.put(0, 1, 0), o.put(0, -1, 0);
    o.put(0, 0, 1), o.put(0, 0, -1);
    break;
  case 2: {
    const double c = std::sqrt(0.5);
    for (double s : {c, -c})
      for (double t : {c, -c}) o.put(0, s, t);
    for (double s : {c, -c})
      for (double t : {c, -c}) o.put(s, 0, t);
    for (double s : {c, -c})
      for (double t : {c, -c}) o.put(s, t, 0);
    break;
  }
  case 3: {
    const double d = std::sqrt(1.0 / 3.0);
    o.signs(d, d, d);
    break;
  }
  case 4: {
    const double c = std::sqrt(1 - 2 * a * a);
    o.signs(a, a, c);        // (a, a, c): c (z) fastest, then y, then x
    // signs varies z fastest, so the groups with c on y or x need their own loops.
    for (double x : {a, -a}) // (a, c, a): c (y) fastest, then z, then x
      for (double z : {a, -a})
        for (double y : {c, -c}) o.put(x, y, z);
    for (double y : {a, -a}) // (c, a, a): c (x) fastest, then z, then y
      for (double z : {a, -a})
        for (double x : {c, -c}) o.put(x, y, z);
    break;
  }
  case 5: {
    // a = 0.6 gives c = 0.8; g = 3 then takes the pair (0.8, 0.6) into the xz plane, starting at
    // (0.8, 0, 0.6).
    const double c = std::sqrt(1 - a * a);
    const double pairs[6][2] = {{a, c}, {c, a}, {a, c}, {c, a}, {a, c}, {c, a}};
    for (int g = 0; g < 6; ++g)
      for (double s : {pairs[g][0], -pairs[g][0]})
        for (double t : {pairs[g][1], -pairs[g][1]}) {
          if (g < 2)
            o.put(s, t, 0);
          else if (g < 4)
            o.put(s, 0, t);
          else
            o.put(0, s, t);
        }
    break;
  }
  case 6: {
    // Needs a^2 + b^2 <= 1, or c is not a number; a = 0.6, b = 0.48 gives c = 0.64.
    const double c = std::sqrt(1 - a * a - b * b);
    o.signs(a, b, c);
    o.signs(a, c, b);
    o.signs(b, a, c);
    o.signs(b, c, a);
    o.signs(c, a, b);
    o.signs(c, b, a);
    break;
  }
  }
  return o.count;
}

int lebedev_sphere(int n, std::span<double> points, std::span<double> weights) {
  const int k = lebedev_set_index(n);
  if (k < 0) return 0;
  assert(points.size() >= std::size_t(3 * n) && weights.size() >= std::size_t(n));
  const lebedev_set_row& set = lebedev_set_rows[k];
  int count = 0;
  for (int i = set.first; i < set.first + set.count; ++i) {
    const lebedev_orbit_row& orbit = lebedev_orbit_rows[i];
    // count is the offset of the next orbit: in the 14-point set the 6 axis points come first, so
    // the 8 cube vertices start at points[18] and weights[6].
    count += lebedev_orbit(orbit.type, orbit.a, orbit.b, orbit.v, points.subspan(3 * count),
                           weights.subspan(count));
  }
  return count;
}

} // namespace molvane
