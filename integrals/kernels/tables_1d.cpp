/*
 * Fills one-dimensional tables for pairs of Gaussians by recurrence: overlaps, kinetic terms,
 * moments and Hermite expansion coefficients, with centre derivatives of all but the moments. The
 * ovl1d tables keep values in plane 0 and derivatives in the planes after it; the Hermite tables
 * keep a run of coefficients per (i, j). Overlaps feed the kinetic table, and both get their
 * derivative planes from one routine, while a finished Hermite table feeds hermite_e1d_deriv.
 * Derivatives combine neighbouring powers, so the source values must reach beyond the la and lb
 * asked for.
 */
#include "integrals/kernels/tables_1d.h"

namespace molvane {
namespace {

// Derivative planes 1..nder of an ovl1d table from its plane 0, for i <= la, j <= lb:
//   D(i, j) = 2a S(i+1, j) - i S(i-1, j),
//   G(i, j) = 4a^2 S(i+2, j) - 2a (2i+1) S(i, j) + i(i-1) S(i-2, j).
void ovl1d_planes(double* table, double a, int la, int lb, int nder) {
  const double two_a = 2 * a, four_a2 = 4 * a * a;
  if (nder >= 1) {
    double* d = table + ovl1d_plane;
    for (int j = 0; j <= lb; ++j) {
      const double* s = table + ovl1d_stride * j;
      double* dj = d + ovl1d_stride * j;
      dj[0] = two_a * s[1];
      // With nder = 2 this plane runs to i = la + 1, which still reads no further than the filled
      // S(la + 2, j).
      for (int i = 1; i <= la + nder - 1; ++i) dj[i] = two_a * s[i + 1] - i * s[i - 1];
    }
  }
  if (nder == 2) {
    double* g = table + 2 * ovl1d_plane;
    for (int j = 0; j <= lb; ++j) {
      const double* s = table + ovl1d_stride * j;
      double* gj = g + ovl1d_stride * j;
      gj[0] = four_a2 * s[2] - two_a * s[0];
      // For la = 0 the S row is filled only up to i = 2, so s[3] must not be read.
      if (la >= 1) gj[1] = four_a2 * s[3] - 3 * two_a * s[1];
      for (int i = 2; i <= la; ++i)
        gj[i] = four_a2 * s[i + 2] - two_a * (2 * i + 1) * s[i] + i * (i - 1) * s[i - 2];
    }
  }
}

// One step of the Hermite recurrence along one index: from the coefficients src[0..s] of a
// pair of order s to those of order s+1,
//   dst[t] = h src[t-1] + X src[t] + (t+1) src[t+1],
// terms outside 0..s left out, then the zero tail up to t = s+5.
void e1d_step(double* dst, const double* src, int s, double X, double h) {
  // From src = {1} (s = 0) the step gives {X, h}; repeated with the same X it gives {X^2 + h, 2hX,
  // h^2}.
  dst[0] = s >= 1 ? X * src[0] + src[1] : X * src[0];
  for (int t = 1; t < s; ++t) dst[t] = h * src[t - 1] + X * src[t] + (t + 1) * src[t + 1];
  if (s >= 1) dst[s] = h * src[s - 1] + X * src[s];
  dst[s + 1] = h * src[s];
  for (int t = s + 2; t <= s + 5; ++t) dst[t] = 0;
}

// The rule d^m/dA^m x^i = sum_s c_s x^(i+m-2s), c_s = n_s (2a)^(m-s) with integer n_s, the
// terms in descending power; terms with a zero integer factor (negative powers) are dropped.
struct deriv_rule {
  int count = 0;
  int shift[4] = {};
  double coef[4] = {};
};

// m is at most 3, since step m - 1 writes n[m]. Slot s counts lowerings, so its power before a
// step is i + step - 2s. For m = 2, i = 1 the factors go {1}, {1, -1}, {1, -3, 0}, giving shifts 2
// and 0 with coefficients 4a^2 and -6a, as in gj[1] above.
deriv_rule deriv_rule_make(int m, int i, double two_a) {
  long long n[4] = {1, 0, 0, 0};
  for (int step = 0; step < m; ++step) {
    long long next[4] = {};
    for (int s = 0; s <= step; ++s) {
      next[s] += n[s];                          // raise: x^q -> 2a x^(q+1)
      next[s + 1] -= (i + step - 2 * s) * n[s]; // lower: x^q -> -q x^(q-1)
    }
    for (int s = 0; s < 4; ++s) n[s] = next[s];
  }
  deriv_rule r;
  for (int s = 0; s <= m; ++s) {
    if (n[s] == 0) continue;
    double power = 1;
    for (int e = 0; e < m - s; ++e) power *= two_a;
    r.shift[r.count] = m - 2 * s;
    r.coef[r.count] = static_cast<double>(n[s]) * power;
    ++r.count;
  }
  return r;
}

} // namespace

// The caller sets table[0] = S(0, 0), which scales every other entry. x is the first centre minus
// the second, so xpa and xpb run from each centre to the weighted centre. Row j = 1 is written
// even when lb = 0.
void kern_ovl1d_table(double* table, double a, double b, double x, int la, int lb, int nder) {
  const double p = a + b, xpa = -b * x / p, xpb = a * x / p, h = 1 / (2 * p);
  const int top = la + nder;
  double* s0 = table;
  double* s1 = table + ovl1d_stride;
  s0[1] = xpa * s0[0];
  for (int i = 1; i <= top - 1; ++i) s0[i + 1] = xpa * s0[i] + i * h * s0[i - 1];
  s1[0] = xpb * s0[0];
  for (int i = 1; i <= top; ++i) s1[i] = xpb * s0[i] + i * h * s0[i - 1];
  for (int j = 2; j <= lb; ++j) {
    double* sj = table + ovl1d_stride * j;
    const double* s_1 = sj - ovl1d_stride;
    const double* s_2 = sj - 2 * ovl1d_stride;
    sj[0] = xpb * s_1[0] + (j - 1) * h * s_2[0];
    for (int i = 1; i <= top; ++i) sj[i] = xpb * s_1[i] + h * ((j - 1) * s_2[i] + i * s_1[i - 1]);
  }
  ovl1d_planes(table, a, la, lb, nder);
}

// Half the overlap of the two first derivatives, (i x^(i-1) - 2a x^(i+1)) times (j x^(j-1) - 2b
// x^(j+1)). It reads S up to i = la + nder + 1 and j = lb + 1, starting at ovl + shift. out must
// not overlap those values, because row j still needs S from row j - 1.
void kern_kin1d_table(double* out, const double* ovl, double a, double b, int shift, int la, int lb,
                      int nder) {
  const double* s = ovl + shift;
  auto S = [s](int i, int j) { return s[i + ovl1d_stride * j]; };
  const double ab4 = 4 * a * b, a2 = 2 * a, b2 = 2 * b;
  const int top = la + nder;
  // Terms with a factor i or j vanish at index 0; splitting those cases off also avoids index -1.
  out[0] = 2 * a * b * S(1, 1);
  for (int i = 1; i <= top; ++i) out[i] = 0.5 * (ab4 * S(i + 1, 1) - b2 * i * S(i - 1, 1));
  for (int j = 1; j <= lb; ++j) {
    double* tj = out + ovl1d_stride * j;
    tj[0] = 0.5 * (ab4 * S(1, j + 1) - a2 * j * S(1, j - 1));
    for (int i = 1; i <= top; ++i)
      tj[i] = 0.5 * (i * j * S(i - 1, j - 1) + ab4 * S(i + 1, j + 1) - b2 * i * S(i - 1, j + 1) -
                     a2 * j * S(i + 1, j - 1));
  }
  ovl1d_planes(out, a, la, lb, nder);
}

// table[0] is the caller's input. Odd entries stay 0; table[2] = table[0] / (2a) and table[4] = 3
// table[0] / (4a^2).
void kern_moment1d_table(double* table, double a, int n) {
  table[1] = 0;
  for (int k = 1; k <= n - 1; ++k) table[k + 1] = k / (2 * a) * table[k - 1];
}

void hermite_e1d_table(double* table, int la, int lb, double xa, double xb, double p) {
  const double xpa = -xa, xpb = -xb, h = 1 / (2 * p);
  // Starting from 1 means the coefficients carry no pair prefactor.
  table[0] = 1;
  for (int t = 1; t <= 4; ++t) table[t] = 0;
  for (int j = 1; j <= lb; ++j)
    e1d_step(table + e1d_index(0, j, 0), table + e1d_index(0, j - 1, 0), j - 1, xpb, h);
  // Needs the i = 0 entries of the loop above; each then grows in i at fixed j.
  for (int j = 0; j <= lb; ++j)
    for (int i = 1; i <= la; ++i)
      e1d_step(table + e1d_index(i, j, 0), table + e1d_index(i - 1, j, 0), i - 1 + j, xpa, h);
}

// E must be filled to la + nA and lb + nB, and out must be separate from it, since lowered terms
// read entries at smaller i and j.
void hermite_e1d_deriv(double* out, const double* E, int la, int lb, int nA, int nB, double a,
                       double b) {
  const int k = nA + nB;
  for (int j = 0; j <= lb; ++j) {
    const deriv_rule rb = deriv_rule_make(nB, j, 2 * b);
    for (int i = 0; i <= la; ++i) {
      const deriv_rule ra = deriv_rule_make(nA, i, 2 * a);
      double* o = out + e1d_index(i, j, 0);
      for (int t = 0; t <= i + j + k; ++t) {
        double s = 0;
        for (int p = 0; p < ra.count; ++p)
          for (int q = 0; q < rb.count; ++q) {
            const int si = i + ra.shift[p], sj = j + rb.shift[q];
            // A fully lowered term has order i + j - k while t runs to i + j + k. For k = 4 that
            // is 8 past its order, more than the four stored zeros, hence the test.
            if (t <= si + sj) s += ra.coef[p] * rb.coef[q] * E[e1d_index(si, sj, t)];
          }
        o[t] = s;
      }
      for (int t = i + j + k + 1; t <= i + j + 4; ++t) o[t] = 0;
    }
  }
}

// The zero passed for b has no effect: with nB = 0 the rule is the single term with shift 0 and
// coefficient 1.
void hermite_e1d_dA(double* out, const double* E, int la, int lb, double a) {
  hermite_e1d_deriv(out, E, la, lb, 1, 0, a, 0);
}
void hermite_e1d_dA2(double* out, const double* E, int la, int lb, double a) {
  hermite_e1d_deriv(out, E, la, lb, 2, 0, a, 0);
}
// Works on a Hermite table in the e1d layout, not an ovl1d one, and differentiates the second
// index.
void kern_ovl1d_deriv(double* out, const double* E, int la, int lb, double b) {
  hermite_e1d_deriv(out, E, la, lb, 0, 1, 0, b);
}
void kern_ovl1d_deriv2(double* out, const double* E, int la, int lb, double b) {
  hermite_e1d_deriv(out, E, la, lb, 0, 2, 0, b);
}
void hermite_e1d_dAdB(double* out, const double* E, int la, int lb, double a, double b) {
  hermite_e1d_deriv(out, E, la, lb, 1, 1, a, b);
}
void hermite_e1d_dA2dB(double* out, const double* E, int la, int lb, double a, double b) {
  hermite_e1d_deriv(out, E, la, lb, 2, 1, a, b);
}
void hermite_e1d_dAdB2(double* out, const double* E, int la, int lb, double a, double b) {
  hermite_e1d_deriv(out, E, la, lb, 1, 2, a, b);
}
// Uses the highest order deriv_rule_make can hold, and E up to la + 3 and lb + 1.
void hermite_e1d_dA3dB(double* out, const double* E, int la, int lb, double a, double b) {
  hermite_e1d_deriv(out, E, la, lb, 3, 1, a, b);
}
void hermite_e1d_dA2dB2(double* out, const double* E, int la, int lb, double a, double b) {
  hermite_e1d_deriv(out, E, la, lb, 2, 2, a, b);
}
void hermite_e1d_dAdB3(double* out, const double* E, int la, int lb, double a, double b) {
  hermite_e1d_deriv(out, E, la, lb, 1, 3, a, b);
}

} // namespace molvane
