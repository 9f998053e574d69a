#include "coordinates/ic_linear_bend.h"

#include "coordinates/ic_detail.h"

#include <algorithm>
#include <cmath>

namespace molvane {

using namespace ic_detail;

void ic_linear_bend_axis(const double* a, double* d) {
  const double x = std::fabs(a[0]), y = std::fabs(a[1]), z = std::fabs(a[2]);
  d[0] = x <= y && x <= z ? 1.0 : 0.0;
  d[1] = y <= z && y <= x ? 1.0 : 0.0;
  d[2] = z <= x && z <= y ? 1.0 : 0.0;
  // All three tie (an arm along a body diagonal): (1,1,1) would be parallel
  // to the arm, so the x axis alone serves.
  if (d[0] + d[1] + d[2] == 3.0) d[1] = d[2] = 0.0;
}

namespace {

// Sum_q h_q d2(unit(d))_q / dd_s dd_t, with dh = unit(d) and r = |d|.
m3 unit_vector_curvature(v3 h, v3 dh, double r) {
  const double hd = dot(h, dh);
  return (1.0 / (r * r)) *
         (-1.0 * outer(dh, h) - outer(h, dh) - hd * identity(1.0) + (3.0 * hd) * outer(dh, dh));
}

// Both components: the value as defined, then the bend between x = n (or w)
// and y = -b (or b), carried through x(unit(d), unit(a)) to d, a and b.
template <int component>
double linear_bend(const double* xi, const double* xj, const double* xk, const double* xl,
                   double* const rows[4], double* const sub[10]) {
  const bool fixed = xi == xj;
  const v3 a = diff(xj, xk), b = diff(xk, xl);
  v3 d;
  if (fixed) {
    const double arm[3] = {a.x, a.y, a.z};
    double axis[3];
    ic_linear_bend_axis(arm, axis);
    d = load(axis);
  } else {
    d = diff(xi, xj);
  }
  const double rd = norm(d), ra = norm(a), rb = norm(b);
  const v3 dh = (1.0 / rd) * d, ah = (1.0 / ra) * a, bh = (1.0 / rb) * b;
  const v3 n = cross(dh, ah);
  const double rn = norm(n);

  double q, c_theta, s_theta, sigma;
  v3 x, y;
  // Both angles come from their sine and cosine (atan2): accurate near
  // pi/2, where these coordinates live and where an arcsine of a sine close
  // to 1 would lose half the digits.
  if constexpr (component == 1) {
    const double s = norm(cross(n, bh)) / rn;
    const double c = dot(n, bh) / rn;
    q = std::atan2(s, -c);
    x = n, y = -b, c_theta = -c, s_theta = std::min(s, 1.0), sigma = -1.0;
  } else {
    const v3 w = cross(n, ah);
    const double s = norm(cross(w, bh)) / rn;
    const double c = dot(w, bh) / rn;
    q = std::atan2(s, c);
    x = w, y = b, c_theta = c, s_theta = std::min(s, 1.0), sigma = 1.0;
  }
  if (!rows[0]) return q;

  const bend_terms t = bend_derivatives(x, y, c_theta, s_theta);
  const v3 g = t.gx;
  const m3 I = identity(1.0);
  // Jacobians of x over unit(d) and unit(a); derivatives of g.x over them
  // (fd, fa first, Fda, Faa second; the second over unit(d) alone is zero).
  m3 Jd, Ja, Fda, Faa;
  v3 fd, fa;
  if constexpr (component == 1) {
    Jd = -1.0 * cross_matrix(ah);
    Ja = cross_matrix(dh);
    fd = cross(ah, g);
    fa = cross(g, dh);
    Fda = -1.0 * cross_matrix(g);
  } else {
    const double da = dot(dh, ah), ga = dot(g, ah);
    Jd = outer(ah, ah) - I;
    Ja = outer(ah, dh) + da * I;
    fd = ga * ah - g;
    fa = ga * dh + da * g;
    Fda = ga * I + outer(ah, g);
    Faa = outer(dh, g) + outer(g, dh);
  }
  const m3 Pd = (1.0 / rd) * (I - outer(dh, dh));
  const m3 Pa = (1.0 / ra) * (I - outer(ah, ah));
  const m3 Jvd = Jd * Pd, Jva = Ja * Pa;
  const v3 gd = transposed_times(Jvd, g), ga = transposed_times(Jva, g), gb = sigma * t.gy;

  // A fixed axis does not move with any atom: atom j acts through a alone.
  if (!fixed) store(rows[0], gd);
  store(rows[1], fixed ? ga : ga - gd);
  store(rows[2], gb - ga);
  store(rows[3], -gb);
  if (!sub[0]) return q;

  const m3 JvdT = transpose(Jvd), JvaT = transpose(Jva);
  vector_hessian H;
  H.h[0][0] = JvdT * t.hxx * Jvd + unit_vector_curvature(fd, dh, rd);
  H.h[0][1] = JvdT * t.hxx * Jva + Pd * Fda * Pa;
  H.h[1][1] = JvaT * t.hxx * Jva + Pa * Faa * Pa + unit_vector_curvature(fa, ah, ra);
  H.h[0][2] = sigma * (JvdT * t.hxy);
  H.h[1][2] = sigma * (JvaT * t.hxy);
  H.h[2][2] = t.hyy;
  H.h[1][0] = transpose(H.h[0][1]);
  H.h[2][0] = transpose(H.h[0][2]);
  H.h[2][1] = transpose(H.h[1][2]);
  const double dj = fixed ? 0.0 : 1.0;
  const double coef[3][4] = {{dj, -dj, 0, 0}, {0, 1, -1, 0}, {0, 0, 1, -1}};
  assemble_second(H, coef, 3, 4, sub);
  return q;
}

} // namespace

double ic_bend1(const double* pi, const double* pj, const double* pk, const double* pl, double* ri,
                double* rj, double* rk, double* rl, double* h00, double* h10, double* h11,
                double* h20, double* h21, double* h22, double* h30, double* h31, double* h32,
                double* h33) {
  double* const rows[4] = {ri, rj, rk, rl};
  double* const sub[10] = {h00, h10, h11, h20, h21, h22, h30, h31, h32, h33};
  return linear_bend<1>(pi, pj, pk, pl, rows, sub);
}

double ic_bend2(const double* pi, const double* pj, const double* pk, const double* pl, double* ri,
                double* rj, double* rk, double* rl, double* h00, double* h10, double* h11,
                double* h20, double* h21, double* h22, double* h30, double* h31, double* h32,
                double* h33) {
  double* const rows[4] = {ri, rj, rk, rl};
  double* const sub[10] = {h00, h10, h11, h20, h21, h22, h30, h31, h32, h33};
  return linear_bend<2>(pi, pj, pk, pl, rows, sub);
}

double ic_bend1_value(const double* pi, const double* pj, const double* pk, const double* pl) {
  return ic_bend1(pi, pj, pk, pl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

double ic_bend2_value(const double* pi, const double* pj, const double* pk, const double* pl) {
  return ic_bend2(pi, pj, pk, pl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

double ic_bend1_first(const double* pi, const double* pj, const double* pk, const double* pl,
                      double* ri, double* rj, double* rk, double* rl) {
  return ic_bend1(pi, pj, pk, pl, ri, rj, rk, rl, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr);
}

double ic_bend2_first(const double* pi, const double* pj, const double* pk, const double* pl,
                      double* ri, double* rj, double* rk, double* rl) {
  return ic_bend2(pi, pj, pk, pl, ri, rj, rk, rl, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace molvane
