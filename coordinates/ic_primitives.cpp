/*
 * Computes stretches, bends and torsions in terms of difference vectors between atoms rather than
 * the atoms themselves. Each routine finds the value first and returns early when no derivatives
 * are wanted, then writes the rows, then the second derivatives. Bend and torsion build their
 * second derivatives over the difference vectors, and assemble_second carries them over to atom
 * pairs by the chain rule; the stretch is simple enough to write its blocks directly. Two small
 * helpers give the printed name of a type and the length of a list.
 */
#include "coordinates/ic_primitives.h"

#include "coordinates/ic_detail.h"
#include "coordinates/ic_record.h"

#include <cmath>

namespace molvane {

namespace ic_detail {

// Each difference vector m is the sum over atoms P of coef[m][P] x_P, so block (P, Q) is the sum
// over m and n of coef[m][P] coef[n][Q] H[m][n]. In a bend the vertex has -1 in both vectors, so
// its diagonal block is the sum of all four H blocks, and block (1, 0) is -(H[0][0] + H[1][0]).
void assemble_second(const vector_hessian& H, const double coef[3][4], int vectors, int atoms,
                     double* const sub[10]) {
  for (int P = 0; P < atoms; ++P)
    for (int Q = 0; Q <= P; ++Q) {
      double full[3][3] = {};
      for (int m = 0; m < vectors; ++m) {
        if (coef[m][P] == 0) continue;
        for (int n = 0; n < vectors; ++n) {
          const double f = coef[m][P] * coef[n][Q];
          if (f == 0) continue;
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) full[a][b] += f * H.h[m][n][a][b];
        }
      }
      // Sub-blocks are numbered along the lower triangle: P = 2, Q = 1 gives 2 * 3 / 2 + 1 = 4,
      // which is h21 in the callers' arrays.
      double* out = sub[P * (P + 1) / 2 + Q];
      // The exact block is symmetric but rounding can split mirrored elements, so their mean is
      // stored.
      if (P == Q) {
        out[0] = full[0][0];
        out[1] = 0.5 * (full[1][0] + full[0][1]);
        out[2] = full[1][1];
        out[3] = 0.5 * (full[2][0] + full[0][2]);
        out[4] = 0.5 * (full[2][1] + full[1][2]);
        out[5] = full[2][2];
      } else {
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) out[3 * a + b] = full[a][b];
      }
    }
}

} // namespace ic_detail

using namespace ic_detail;

namespace {

// The angle in [0, pi] from its sine (>= 0) and cosine. Equal to asin(s),
// or pi - asin(s) for c < 0, to rounding, and accurate near pi/2 too, where
// the arcsine of a sine close to 1 loses half the digits.
double angle_from(double s, double c) {
  return std::atan2(s, c);
}

} // namespace

const char* ic_type_name(int type) {
  switch (type) {
  case ic_stretch_type:
    return "stretch";
  case ic_bend_type:
    return "bend";
  case ic_torsion_type:
    return "torsion";
  case ic_bend1_type:
    return "bend-1";
  case ic_bend2_type:
    return "bend-2";
  default:
    return "?";
  }
}

int ic_count(const ic_record* list) {
  int n = 0;
  while (list[n].type != 0) ++n;
  return n;
}

double ic_stretch(const double* pi, const double* pj, double* ri, double* rj, double* h00,
                  double* h10, double* h11) {
  const v3 e = diff(pi, pj);
  const double r = norm(e);
  if (!ri) return r;
  const v3 u = (1.0 / r) * e;
  store(ri, u);
  store(rj, -u);
  if (!h00) return r;
  // (I - e e^T) / r on (0,0) and (1,1), its negative on (1,0).
  const m3 p = (1.0 / r) * (identity(1.0) - outer(u, u));
  const double lower[6] = {p[0][0], p[1][0], p[1][1], p[2][0], p[2][1], p[2][2]};
  // The value depends only on the difference of the two points, so both diagonal blocks are equal
  // and the mixed block is their negative.
  for (int t = 0; t < 6; ++t) h00[t] = h11[t] = lower[t];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) h10[3 * a + b] = -p[a][b];
  return r;
}

double ic_bend(const double* pi, const double* pj, const double* pk, double* ri, double* rj,
               double* rk, double* h00, double* h10, double* h11, double* h20, double* h21,
               double* h22) {
  const v3 u = diff(pi, pj), v = diff(pk, pj);
  const double r1 = norm(u), r2 = norm(v);
  const v3 a = (1.0 / r1) * u, b = (1.0 / r2) * v;
  const v3 axb = cross(a, b);
  double s = norm(axb);
  // Rounding can push the cross product of two unit vectors slightly above length 1, which no sine
  // can be.
  if (s > 1.0) s = 1.0;
  const double c = dot(a, b);
  const double theta = angle_from(s, c);
  if (!ri) return theta;
  const bend_terms t = bend_derivatives(u, v, c, s);
  store(ri, t.gx);
  store(rk, t.gy);
  // Moving all three atoms together leaves the angle unchanged, so the rows must sum to zero and
  // the vertex takes the negative of the other two.
  store(rj, -(t.gx + t.gy));
  if (!h00) return theta;
  // Over u = x_i - x_j and v = x_k - x_j.
  vector_hessian H;
  H.h[0][0] = t.hxx;
  H.h[1][1] = t.hyy;
  H.h[0][1] = t.hxy;
  H.h[1][0] = transpose(t.hxy);
  // Rows are the vectors u and v, columns the atoms i, j and k. The third row is padding, as only
  // two vectors are passed on.
  const double coef[3][4] = {{1, -1, 0, 0}, {0, -1, 1, 0}, {0, 0, 0, 0}};
  double* const sub[10] = {h00, h10, h11, h20, h21, h22};
  assemble_second(H, coef, 2, 3, sub);
  return theta;
}

double ic_torsion(const double* pi, const double* pj, const double* pk, const double* pl,
                  double* ri, double* rj, double* rk, double* rl, double* h00, double* h10,
                  double* h11, double* h20, double* h21, double* h22, double* h30, double* h31,
                  double* h32, double* h33) {
  const v3 a = diff(pi, pj), b = diff(pj, pk), c = diff(pk, pl);
  const double r1 = norm(a), r2 = norm(b), r3 = norm(c);
  const v3 ah = (1.0 / r1) * a, bh = (1.0 / r2) * b, ch = (1.0 / r3) * c;
  const v3 u = cross(ah, bh), w = cross(bh, ch);
  const double nu = norm(u), nw = norm(w);
  const double s = norm(cross(u, w)) / (nu * nw);
  const double ct = dot(u, w) / (nu * nw);
  double tau = angle_from(s, ct);
  // The sine above is a norm and cannot be negative, so the angle so far is only a magnitude and
  // the sign has to come from this triple product. Being strict, the test leaves exactly planar
  // cases positive.
  if (dot(u, ch) < 0.0) tau = -tau;
  if (!ri) return tau;
  const double u2 = nu * nu, w2 = nw * nw;
  const v3 gi = (1.0 / (r1 * u2)) * u;
  const v3 gl = (-1.0 / (r3 * w2)) * w;
  // This is minus the derivative with respect to b. Since x_j enters a with -1 and b with +1, row
  // j is -gi - t; row k follows in the same way, and the four rows sum to zero.
  const v3 t = (dot(ah, bh) / (r2 * u2)) * u + (dot(bh, ch) / (r2 * w2)) * w;
  store(ri, gi);
  store(rl, gl);
  store(rj, -gi - t);
  store(rk, t + (1.0 / (r3 * w2)) * w);
  if (!h00) return tau;

  // Over a, b, c: dtau/da = Ga = |b| m/|m|^2 (m = a x b), dtau/dc = Gc =
  // |b| n/|n|^2 (n = b x c), dtau/db = -alpha Ga - beta Gc with
  // alpha = a.b/|b|^2, beta = b.c/|b|^2.
  const v3 m = cross(a, b), n = cross(b, c);
  const double m2 = dot(m, m), n2 = dot(n, n), b2 = r2 * r2;
  const v3 Ga = (r2 / m2) * m, Gc = (r2 / n2) * n;
  const double alpha = dot(a, b) / b2, beta = dot(b, c) / b2;
  // d(m/|m|^2)/dw = Pm J with Pm = (I - 2 m m^T/|m|^2)/|m|^2.
  const m3 I = identity(1.0);
  const m3 Pm = (1.0 / m2) * (I - (2.0 / m2) * outer(m, m));
  const m3 Pn = (1.0 / n2) * (I - (2.0 / n2) * outer(n, n));
  const m3 Haa = r2 * (Pm * (-1.0 * cross_matrix(b)));
  const m3 Hab = (1.0 / (m2 * r2)) * outer(m, b) + r2 * (Pm * cross_matrix(a));
  const m3 Hcc = r2 * (Pn * cross_matrix(b));
  const m3 Hcb = (1.0 / (n2 * r2)) * outer(n, b) + r2 * (Pn * (-1.0 * cross_matrix(c)));
  const v3 dalpha_db = (1.0 / b2) * a - (2.0 * dot(a, b) / (b2 * b2)) * b;
  const v3 dbeta_db = (1.0 / b2) * c - (2.0 * dot(b, c) / (b2 * b2)) * b;
  // Product rule on dtau/db: beta and Gc do not contain a, so only the derivatives of alpha, which
  // is b/|b|^2, and of Ga remain. Hbc follows the same pattern for c.
  const m3 Hba = (-1.0 / b2) * outer(Ga, b) - alpha * Haa;
  const m3 Hbc = (-1.0 / b2) * outer(Gc, b) - beta * Hcc;
  const m3 Hbb = -1.0 * outer(Ga, dalpha_db) - alpha * Hab - outer(Gc, dbeta_db) - beta * Hcb;

  // Ga does not contain c and Gc does not contain a, so the blocks [0][2] and [2][0] are not
  // assigned and have to be zero from the start.
  vector_hessian H;
  H.h[0][0] = Haa;
  H.h[0][1] = Hab;
  H.h[1][0] = Hba;
  H.h[1][1] = Hbb;
  H.h[1][2] = Hbc;
  H.h[2][1] = Hcb;
  H.h[2][2] = Hcc;
  const double coef[3][4] = {{1, -1, 0, 0}, {0, 1, -1, 0}, {0, 0, 1, -1}};
  double* const sub[10] = {h00, h10, h11, h20, h21, h22, h30, h31, h32, h33};
  assemble_second(H, coef, 3, 4, sub);
  return tau;
}

} // namespace molvane
