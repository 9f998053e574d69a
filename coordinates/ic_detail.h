// Small vector algebra and the second-derivative assembly shared by the
// primitives of this folder. Not an interface of the library.
//
// Every primitive is written as a function of up to three difference vectors
// w_m = sum_P coef[m][P] x_P of the record's atoms (P = 0..3 for i, j, k, l).
// Its second derivatives over the vectors (a 9 x 9 matrix H, row 3m + a for
// component a of vector m) give those over the atoms by
//   d2q / dx_{P,a} dx_{Q,b} = sum_{m,n} coef[m][P] coef[n][Q] H[3m + a][3n + b].
#pragma once

#include <cmath>

namespace molvane::ic_detail {

inline constexpr double pi = 3.141592653589793;

struct v3 {
  double x = 0, y = 0, z = 0;
  double operator[](int c) const { return c == 0 ? x : c == 1 ? y : z; }
};
inline v3 load(const double* p) {
  return {p[0], p[1], p[2]};
}
inline void store(double* p, v3 a) {
  p[0] = a.x, p[1] = a.y, p[2] = a.z;
}
inline v3 operator+(v3 a, v3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline v3 operator-(v3 a, v3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline v3 operator-(v3 a) {
  return {-a.x, -a.y, -a.z};
}
inline v3 operator*(double s, v3 a) {
  return {s * a.x, s * a.y, s * a.z};
}
inline v3 diff(const double* p, const double* q) {
  return {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
}
inline double dot(v3 a, v3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline double norm(v3 a) {
  return std::sqrt(dot(a, a));
}
inline v3 cross(v3 a, v3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// 3 x 3 matrix, m[r][c].
struct m3 {
  double m[3][3] = {};
  double* operator[](int r) { return m[r]; }
  const double* operator[](int r) const { return m[r]; }
};
inline m3 outer(v3 a, v3 b) {
  m3 r;
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q < 3; ++q) r[p][q] = a[p] * b[q];
  return r;
}
inline m3 identity(double s) {
  m3 r;
  r[0][0] = r[1][1] = r[2][2] = s;
  return r;
}
// [v]x: the matrix of x -> v cross x.
inline m3 cross_matrix(v3 v) {
  m3 r;
  r[0][1] = -v.z, r[0][2] = v.y;
  r[1][0] = v.z, r[1][2] = -v.x;
  r[2][0] = -v.y, r[2][1] = v.x;
  return r;
}
inline m3 operator+(const m3& a, const m3& b) {
  m3 r;
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q < 3; ++q) r[p][q] = a[p][q] + b[p][q];
  return r;
}
inline m3 operator-(const m3& a, const m3& b) {
  m3 r;
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q < 3; ++q) r[p][q] = a[p][q] - b[p][q];
  return r;
}
inline m3 operator*(double s, const m3& a) {
  m3 r;
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q < 3; ++q) r[p][q] = s * a[p][q];
  return r;
}
inline m3 operator*(const m3& a, const m3& b) {
  m3 r;
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q < 3; ++q) r[p][q] = a[p][0] * b[0][q] + a[p][1] * b[1][q] + a[p][2] * b[2][q];
  return r;
}
inline m3 transpose(const m3& a) {
  m3 r;
  for (int p = 0; p < 3; ++p)
    for (int q = 0; q < 3; ++q) r[p][q] = a[q][p];
  return r;
}
// a^T v.
inline v3 transposed_times(const m3& a, v3 v) {
  return {a[0][0] * v.x + a[1][0] * v.y + a[2][0] * v.z,
          a[0][1] * v.x + a[1][1] * v.y + a[2][1] * v.z,
          a[0][2] * v.x + a[1][2] * v.y + a[2][2] * v.z};
}

// Second derivatives over up to three vectors: blocks h[m][n] = d2q/dw_m dw_n.
struct vector_hessian {
  m3 h[3][3];
};

// The angle theta between vectors x and y (cos theta = c, sin theta = s, as
// the caller computed and capped them): gradients over x and y and the three
// blocks of second derivatives.
struct bend_terms {
  v3 gx, gy;
  m3 hxx, hxy, hyy;
};
inline bend_terms bend_derivatives(v3 x, v3 y, double c, double s) {
  const double rx = norm(x), ry = norm(y);
  const v3 xh = (1.0 / rx) * x, yh = (1.0 / ry) * y;
  const v3 xy = cross(xh, yh);
  bend_terms t;
  t.gx = (1.0 / (rx * s)) * cross(xh, xy);
  t.gy = (-1.0 / (ry * s)) * cross(yh, xy);
  const double cot = c / s;
  const m3 I = identity(1.0);
  t.hxx =
      (1.0 / (rx * rx * s)) * (outer(xh, yh) + outer(yh, xh) - (3.0 * c) * outer(xh, xh) + c * I) -
      cot * outer(t.gx, t.gx);
  t.hyy =
      (1.0 / (ry * ry * s)) * (outer(yh, xh) + outer(xh, yh) - (3.0 * c) * outer(yh, yh) + c * I) -
      cot * outer(t.gy, t.gy);
  t.hxy = (1.0 / (rx * ry * s)) * (outer(xh, xh) + outer(yh, yh) - c * outer(xh, yh) - I) -
          cot * outer(t.gx, t.gy);
  return t;
}

// Writes the sub-blocks (P, Q), P >= Q, of the first `atoms` atoms into
// sub[ic_subblock index]; diagonal sub-blocks keep the lower triangle with
// every mixed entry the mean of its two mirror terms.
void assemble_second(const vector_hessian& H, const double coef[3][4], int vectors, int atoms,
                     double* const sub[10]);

} // namespace molvane::ic_detail
