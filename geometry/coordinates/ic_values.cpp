/*
 * Computes distances, bend angles and torsions from raw point coordinates with a few small vector
 * helpers. Both angle functions form a sine and a cosine from cross and dot products of unit
 * vectors and pass them to one common routine.
 */
#include "geometry/coordinates/ic_values.h"

#include <cmath>

namespace molvane {
namespace {

constexpr double pi = 3.141592653589793;

struct vec3 {
  double x, y, z;
};
vec3 diff(const double* a, const double* b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
double dot(vec3 a, vec3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
double norm(vec3 a) {
  return std::sqrt(dot(a, a));
}
vec3 scale(vec3 a, double s) {
  return {a.x * s, a.y * s, a.z * s};
}
vec3 cross(vec3 a, vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The angle from its sine and cosine, accurate near 0 and pi.
double angle(double s, double c) {
  // Rounding can lift the sine slightly above 1, where asin would return NaN.
  if (s > 1.0) s = 1.0;
  return c < 0.0 ? pi - std::asin(s) : std::asin(s);
}

} // namespace

double ic_stretch_value(const double* p, const double* q) {
  return norm(diff(p, q));
}

double ic_bend_value(const double* p, const double* q, const double* r) {
  // Both outer points must differ from q, or the scaling divides by zero.
  vec3 a = diff(p, q), b = diff(r, q);
  a = scale(a, 1.0 / norm(a));
  b = scale(b, 1.0 / norm(b));
  return angle(norm(cross(a, b)), dot(a, b));
}

double ic_torsion_value(const double* p, const double* q, const double* r, const double* s) {
  vec3 a = diff(p, q), b = diff(q, r), c = diff(r, s);
  a = scale(a, 1.0 / norm(a));
  b = scale(b, 1.0 / norm(b));
  c = scale(c, 1.0 / norm(c));
  const vec3 u = cross(a, b), w = cross(b, c);
  const double uw = norm(u) * norm(w);
  const double tau = angle(norm(cross(u, w)) / uw, dot(u, w) / uw);
  // The sign comes from the side on which s lies. For the example in the header u = (0, 1, 0) and
  // c = (-0.5, -0.866, 0), so u.c is negative and tau = 60 degrees becomes -60.
  return dot(u, c) < 0.0 ? -tau : tau;
}

} // namespace molvane
