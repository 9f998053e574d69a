/*
 * Adds the separate terms of a singles and doubles CI matrix-vector product, and the quadratic
 * terms of a CCD residual, to arrays the caller owns. Doubles are antisymmetric and only i > j, a
 * > b is stored, one row of virtual pairs per occupied pair; the small helpers turn other index
 * orders into a slot and a sign. The product kernels accumulate, so the caller clears the outputs
 * first and may add the terms in any order. They read c while writing s, so these must be separate
 * arrays. The denominator kernels then turn a residual into an amplitude update.
 */
#include "correlation/ci/cin_kernels.h"

#include "linalg/mult.h"
#include "runtime/fatal.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Integrals of this magnitude or smaller are skipped, in the vvvv and ring terms of the doubles
// only; the other kernels use every integral.
constexpr double screen = 1e-8;

// Slot in a packed symmetric triangle that includes the diagonal, in either index order: (2, 1)
// and (1, 2) both give 3 + 1 = 4. Pair indices without a diagonal go through cin_pair instead.
i64 sym(i64 p, i64 q) {
  return p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p;
}

// A doubles element in any index order: the stored slot and the sign of the extension (0 for
// a repeated index).
struct element {
  i64 slot;
  double sign;
};
// Swapping one index pair flips the sign and swapping both restores it, so the sign is +1 exactly
// when the two pairs are ordered alike. For (i, j, a, b) = (0, 2, 1, 0) the slot is that of (2, 0,
// 1, 0) and the sign is -1. Pv is the row length, the number of virtual pairs.
element doubles_element(int i, int j, int a, int b, i64 Pv) {
  if (i == j || a == b) return {0, 0.0};
  const double sign = (i > j) == (a > b) ? 1.0 : -1.0;
  const i64 ij = i > j ? cin_pair(i, j) : cin_pair(j, i);
  const i64 ab = a > b ? cin_pair(a, b) : cin_pair(b, a);
  return {ij * Pv + ab, sign};
}
double doubles_value(const double* c, int i, int j, int a, int b, i64 Pv) {
  const element e = doubles_element(i, j, a, b, Pv);
  return e.sign == 0.0 ? 0.0 : e.sign * c[e.slot];
}
// The sign is applied on writing as it is on reading, so a contribution to any index order lands
// correctly in the one stored element. Repeated indices are dropped, since slot 0 belongs to a
// real element.
void doubles_add(double* s, int i, int j, int a, int b, i64 Pv, double x) {
  const element e = doubles_element(i, j, a, b, Pv);
  if (e.sign != 0.0) s[e.slot] += e.sign * x;
}

// The stored row of the occupied pair (p, q), p != q, and its sign.
struct row {
  i64 pair;
  double sign;
};
// Requires p != q: equal indices would take the second branch and address a row that does not
// belong to them. Callers skip that case first.
row occupied_row(int p, int q) {
  return p > q ? row{cin_pair(p, q), 1.0} : row{cin_pair(q, p), -1.0};
}

// Number of pairs p > q among n orbitals, 6 for n = 4 and 0 below two orbitals. The product is
// formed in 64 bits.
i64 pairs(int n) {
  return n < 2 ? 0 : i64{n} * (n - 1) / 2;
}

} // namespace

// Adds to *s, so the caller sets the starting value and can sum singles and doubles into one
// scalar.
void cin_singles_dot(double* s, const double* X, const double* Y, int No, int Nv) {
  double sum = 0.0;
  for (i64 p = 0; p < i64{No} * Nv; ++p) sum += X[p] * Y[p];
  *s += sum;
}

// Each stored element counts once, which makes this a quarter of the sum over all index orders.
void cin_doubles_dot(double* s, const double* X, const double* Y, int No, int Nv) {
  double sum = 0.0;
  for (i64 p = 0; p < pairs(No) * pairs(Nv); ++p) sum += X[p] * Y[p];
  *s += sum;
}

void cin_singles_axpy(double* X, const double* Y, const double* s, int No, int Nv) {
  const double f = *s;
  for (i64 p = 0; p < i64{No} * Nv; ++p) X[p] += f * Y[p];
}

void cin_doubles_axpy(double* X, const double* Y, const double* s, int No, int Nv) {
  const double f = *s;
  for (i64 p = 0; p < pairs(No) * pairs(Nv); ++p) X[p] += f * Y[p];
}

// Subtracts F_ij c_ja summed over j. Foo is a packed triangle, hence sym for both orders of i and
// j.
void cin_singles_oo_term(double* s1, const double* Foo, const double* c1, int No, int Nv) {
  for (int i = 0; i < No; ++i)
    for (int j = 0; j < No; ++j) {
      const double f = Foo[sym(i, j)];
      for (int a = 0; a < Nv; ++a) s1[i64{i} * Nv + a] -= f * c1[i64{j} * Nv + a];
    }
}

void cin_singles_vv_term(double* s1, const double* Fvv, const double* c1, int No, int Nv) {
  for (int i = 0; i < No; ++i)
    for (int a = 0; a < Nv; ++a) {
      double sum = 0.0;
      for (int b = 0; b < Nv; ++b) sum += Fvv[sym(a, b)] * c1[i64{i} * Nv + b];
      s1[i64{i} * Nv + a] += sum;
    }
}

// K is a packed symmetric matrix over the compound index p = i Nv + a. Each off-diagonal element
// serves both (p, q) and (q, p), and the diagonal is applied once after the inner loop.
void cin_singles_ring_term(double* s1, const double* K, const double* c1, int No, int Nv) {
  const i64 n = i64{No} * Nv;
  for (i64 p = 0; p < n; ++p) {
    const double* kp = K + p * (p + 1) / 2;
    for (i64 q = 0; q < p; ++q) {
      s1[p] += kp[q] * c1[q];
      s1[q] += kp[q] * c1[p];
    }
    s1[p] += kp[p] * c1[p];
  }
}

// s_ia gains the sum over k and b of F_kb c(ik, ab). The terms k = i and b = a need no test here
// because doubles_value returns 0 for them.
void cin_singles_from_doubles_fov(double* s1, const double* Fov, const double* c2, int No, int Nv) {
  const i64 Pv = pairs(Nv);
  for (int i = 0; i < No; ++i)
    for (int a = 0; a < Nv; ++a) {
      double sum = 0.0;
      for (int k = 0; k < No; ++k)
        for (int b = 0; b < Nv; ++b)
          sum += Fov[i64{k} * Nv + b] * doubles_value(c2, i, k, a, b, Pv);
      s1[i64{i} * Nv + a] += sum;
    }
}

// The integrals form one block of Po occupied pairs per (k, l), at k Nv + l. s_km gains the sum
// over l and i > j of v(kl, ij) c(ij, lm), where the sign restores c(ij, lm) when l < m.
void cin_singles_from_doubles_ooov(double* s1, const double* ooov, const double* c2, int No,
                                   int Nv) {
  const i64 Po = pairs(No), Pv = pairs(Nv);
  for (int k = 0; k < No; ++k)
    for (int m = 0; m < Nv; ++m) {
      double sum = 0.0;
      for (int l = 0; l < Nv; ++l) {
        if (l == m) continue;
        const double sign = l > m ? 1.0 : -1.0;
        const i64 lm = l > m ? cin_pair(l, m) : cin_pair(m, l);
        const double* v = ooov + (i64{k} * Nv + l) * Po;
        for (i64 ij = 0; ij < Po; ++ij) sum += sign * v[ij] * c2[ij * Pv + lm];
      }
      s1[i64{k} * Nv + m] += sum;
    }
}

// The integrals form one block of Pv virtual pairs per (i, a). The pair sign is constant along a
// row of c2, so it multiplies the finished inner sum instead of each product.
void cin_singles_from_doubles_ovvv(double* s1, const double* ovvv, const double* c2, int No,
                                   int Nv) {
  const i64 Pv = pairs(Nv);
  for (int m = 0; m < No; ++m)
    for (int a = 0; a < Nv; ++a) {
      double sum = 0.0;
      for (int i = 0; i < No; ++i) {
        if (i == m) continue;
        const row r = occupied_row(i, m);
        const double* v = ovvv + (i64{i} * Nv + a) * Pv;
        const double* c = c2 + r.pair * Pv;
        double part = 0.0;
        for (i64 bc = 0; bc < Pv; ++bc) part += v[bc] * c[bc];
        sum += r.sign * part;
      }
      s1[i64{m} * Nv + a] += sum;
    }
}

// Transpose of cin_singles_from_doubles_fov: the four signed products antisymmetrise c_ia F_jb in
// i, j and in a, b. A change of sign or factor in one must be made in the other, or the CI matrix
// loses its symmetry.
void cin_doubles_from_singles_fov(double* s2, const double* Fov, const double* c1, int No, int Nv) {
  const i64 Pv = pairs(Nv);
  for (int i = 1; i < No; ++i)
    for (int j = 0; j < i; ++j) {
      double* s = s2 + cin_pair(i, j) * Pv;
      const double *ci = c1 + i64{i} * Nv, *cj = c1 + i64{j} * Nv;
      const double *fi = Fov + i64{i} * Nv, *fj = Fov + i64{j} * Nv;
      for (int a = 1; a < Nv; ++a)
        for (int b = 0; b < a; ++b)
          s[cin_pair(a, b)] += ci[a] * fj[b] - cj[a] * fi[b] - ci[b] * fj[a] + cj[b] * fi[a];
    }
}

// Transpose of cin_singles_from_doubles_ooov, with the same integral layout. The occupied pair is
// already antisymmetric in the integrals, so only a and b need the explicit difference.
void cin_doubles_from_singles_ooov(double* s2, const double* ooov, const double* c1, int No,
                                   int Nv) {
  const i64 Po = pairs(No), Pv = pairs(Nv);
  for (i64 ij = 0; ij < Po; ++ij) {
    double* s = s2 + ij * Pv;
    for (int a = 1; a < Nv; ++a)
      for (int b = 0; b < a; ++b) {
        double sum = 0.0;
        for (int k = 0; k < No; ++k)
          sum += ooov[(i64{k} * Nv + a) * Po + ij] * c1[i64{k} * Nv + b] -
                 ooov[(i64{k} * Nv + b) * Po + ij] * c1[i64{k} * Nv + a];
        s[cin_pair(a, b)] += sum;
      }
  }
}

// Transpose of cin_singles_from_doubles_ovvv. Here the virtual pair comes straight from the
// integral block and the difference is taken over i and j.
void cin_doubles_from_singles_ovvv(double* s2, const double* ovvv, const double* c1, int No,
                                   int Nv) {
  const i64 Pv = pairs(Nv);
  for (int i = 1; i < No; ++i)
    for (int j = 0; j < i; ++j) {
      double* s = s2 + cin_pair(i, j) * Pv;
      for (int a = 0; a < Nv; ++a) {
        const double cj = c1[i64{j} * Nv + a], ci = c1[i64{i} * Nv + a];
        const double* vi = ovvv + (i64{i} * Nv + a) * Pv;
        const double* vj = ovvv + (i64{j} * Nv + a) * Pv;
        for (i64 bc = 0; bc < Pv; ++bc) s[bc] += vi[bc] * cj - vj[bc] * ci;
      }
    }
}

// Each row (i, j) loses F_ik c(kj) + F_jk c(ik), summed over k. For i = 2, j = 1, k = 0 the first
// part needs c(0, 1), read as row (1, 0) with sign -1, and the second reads row (2, 0) with sign
// +1.
void cin_doubles_oo_term(double* s2, const double* Foo, const double* c2, int No, int Nv) {
  const i64 Pv = pairs(Nv);
  for (int i = 1; i < No; ++i)
    for (int j = 0; j < i; ++j) {
      double* s = s2 + cin_pair(i, j) * Pv;
      for (int k = 0; k < No; ++k) {
        // c(jj) vanishes by antisymmetry and has no stored row, so the term is left out; k = i is
        // the same case in the second part.
        if (k != j) {
          const row r = occupied_row(k, j);
          const double f = r.sign * Foo[sym(i, k)];
          const double* c = c2 + r.pair * Pv;
          for (i64 ab = 0; ab < Pv; ++ab) s[ab] -= f * c[ab];
        }
        if (k != i) {
          const row r = occupied_row(i, k);
          const double f = r.sign * Foo[sym(j, k)];
          const double* c = c2 + r.pair * Pv;
          for (i64 ab = 0; ab < Pv; ++ab) s[ab] -= f * c[ab];
        }
      }
    }
}

// Virtual counterpart of the occupied term, with a plus sign: F_ae c(eb) + F_be c(ae) summed over
// e. The excluded e = b and e = a would be repeated virtual indices.
void cin_doubles_vv_term(double* s2, const double* Fvv, const double* c2, int No, int Nv) {
  const i64 Po = pairs(No), Pv = pairs(Nv);
  for (i64 ij = 0; ij < Po; ++ij) {
    double* s = s2 + ij * Pv;
    const double* c = c2 + ij * Pv;
    for (int a = 1; a < Nv; ++a)
      for (int b = 0; b < a; ++b) {
        double sum = 0.0;
        for (int e = 0; e < Nv; ++e) {
          if (e != b) sum += Fvv[sym(a, e)] * (e > b ? c[cin_pair(e, b)] : -c[cin_pair(b, e)]);
          if (e != a) sum += Fvv[sym(b, e)] * (a > e ? c[cin_pair(a, e)] : -c[cin_pair(e, a)]);
        }
        s[cin_pair(a, b)] += sum;
      }
  }
}

// oooo is a packed symmetric matrix over occupied pair indices, so one element couples rows p and
// q both ways.
void cin_doubles_oooo_term(double* s2, const double* oooo, const double* c2, int No, int Nv) {
  const i64 Po = pairs(No), Pv = pairs(Nv);
  for (i64 p = 0; p < Po; ++p)
    for (i64 q = 0; q <= p; ++q) {
      const double x = oooo[p * (p + 1) / 2 + q];
      double *sp = s2 + p * Pv, *sq = s2 + q * Pv;
      const double *cp = c2 + p * Pv, *cq = c2 + q * Pv;
      // On the diagonal both updates would hit the same row and count the element twice.
      if (p == q) {
        for (i64 ab = 0; ab < Pv; ++ab) sp[ab] += x * cp[ab];
      } else {
        for (i64 ab = 0; ab < Pv; ++ab) {
          sp[ab] += x * cq[ab];
          sq[ab] += x * cp[ab];
        }
      }
    }
}

// Applies a packed symmetric matrix over virtual pairs to each row of c2. Row p collects its lower
// part in sum while the mirrored elements go directly to s[q], so one pass over the triangle
// covers the full matrix.
void cin_doubles_vvvv_term(double* s2, const double* vvvv, const double* c2, int No, int Nv) {
  const i64 Po = pairs(No), Pv = pairs(Nv);
  for (i64 ij = 0; ij < Po; ++ij) {
    double* s = s2 + ij * Pv;
    const double* c = c2 + ij * Pv;
    for (i64 p = 0; p < Pv; ++p) {
      const double* vp = vvvv + p * (p + 1) / 2;
      double sum = 0.0;
      for (i64 q = 0; q < p; ++q) {
        const double x = vp[q];
        if (!(std::abs(x) > screen)) continue;
        sum += x * c[q];
        s[q] += x * c[p];
      }
      if (std::abs(vp[p]) > screen) sum += vp[p] * c[p];
      s[p] += sum;
    }
  }
}

// Goes through the triangle of K over compound indices P = (i, k) and Q = (j, l) and moves
// amplitudes between them with a spectator pair (m, f). A stored element is reached from four
// index orders, and the signs in doubles_value and doubles_add turn these into the antisymmetrised
// sum.
void cin_doubles_ring_term(double* s2, const double* K, const double* c2, int No, int Nv) {
  if (No < 2 || Nv < 2) return;
  const i64 Pv = pairs(Nv), n = i64{No} * Nv;
  for (i64 P = 0; P < n; ++P)
    for (i64 Q = 0; Q <= P; ++Q) {
      double x = K[P * (P + 1) / 2 + Q];
      if (!(std::abs(x) > screen)) continue;
      // For P = Q the two updates below are identical, so half the integral in each gives the full
      // contribution once.
      if (P == Q) x *= 0.5;
      const int i = static_cast<int>(P / Nv), k = static_cast<int>(P % Nv);
      const int j = static_cast<int>(Q / Nv), l = static_cast<int>(Q % Nv);
      for (int m = 0; m < No; ++m) {
        // m = i or m = j makes the source or the target of each update a repeated-index element,
        // which is zero; the test on f does the same for virtuals.
        if (m == i || m == j) continue;
        for (int f = 0; f < Nv; ++f) {
          if (f == k || f == l) continue;
          doubles_add(s2, j, m, l, f, Pv, x * doubles_value(c2, i, m, k, f, Pv));
          doubles_add(s2, i, m, k, f, Pv, x * doubles_value(c2, j, m, l, f, Pv));
        }
      }
    }
}

// Adds Y / (e_i - e_a) to X. With e_i = -0.5, e_a = 0.25 and Y = 0.3 the divisor is -0.75 and X
// changes by -0.4. Only an exactly zero or non-finite difference stops the run; the message counts
// orbitals from 1.
void cin_singles_denominators(double* X, const double* Y, const double* eo, const double* ev,
                              int No, int Nv) {
  for (int i = 0; i < No; ++i)
    for (int a = 0; a < Nv; ++a) {
      const double d = eo[i] - ev[a];
      if (d == 0.0 || !std::isfinite(d))
        mp_fatal("\n CI update at level 1: orbital-energy difference %g for hole %d, particle "
                 "%d\n",
                 d, i + 1, a + 1);
      X[i64{i} * Nv + a] += Y[i64{i} * Nv + a] / d;
    }
}

// Same update with e_i + e_j - e_a - e_b. The message lists the smaller index of each pair first,
// the reverse of the storage order.
void cin_doubles_denominators(double* X, const double* Y, const double* eo, const double* ev,
                              int No, int Nv) {
  const i64 Pv = pairs(Nv);
  for (int i = 1; i < No; ++i)
    for (int j = 0; j < i; ++j) {
      const i64 ij = cin_pair(i, j) * Pv;
      for (int a = 1; a < Nv; ++a)
        for (int b = 0; b < a; ++b) {
          const double d = eo[i] + eo[j] - ev[a] - ev[b];
          if (d == 0.0 || !std::isfinite(d))
            mp_fatal("\n CI update at level 2: orbital-energy difference %g for holes %d %d, "
                     "particles %d %d\n",
                     d, j + 1, i + 1, b + 1, a + 1);
          X[ij + cin_pair(a, b)] += Y[ij + cin_pair(a, b)] / d;
        }
    }
}

// W is scratch for Po x Po doubles and is overwritten, whereas Z is added to. Forming T V^T first
// keeps the intermediate in the occupied pairs and avoids a Pv x Pv matrix.
void cin_ccd_quadratic_oooo(double* Z, const double* V, const double* T, double* W, int No,
                            int Nv) {
  const i64 Po = pairs(No), Pv = pairs(Nv);
  if (Po == 0 || Pv == 0) return;
  const int po = static_cast<int>(Po), pv = static_cast<int>(Pv);
  // W = T V^T and Z += W T, all row-major.
  mat_mult_serial(T, V, W, po, pv, po, mode_transposed, mode_dense, mode_transposed, 1.0, 0.0);
  mat_mult_serial(W, T, Z, po, po, pv, mode_transposed, mode_transposed, mode_transposed, 1.0, 1.0);
}

// Builds the intermediate X(i, j, a, b), contracts it to Yvv, Yoo and the scalar s, then adds all
// remaining products with T to Z. X needs No^2 Nv^2 doubles, Yoo No^2 and Yvv Nv^2; these and s
// are overwritten. In X and Yoo the first index of each kind comes from T and the second from V,
// so they are not symmetric in general and index order matters below.
void cin_ccd_quadratic_terms(double* Z, const double* V, const double* T, double* X, double* Yoo,
                             double* Yvv, double* s, int No, int Nv) {
  const i64 Pv = pairs(Nv);
  const i64 nv = Nv, no = No;
  auto x_at = [&](int i, int j, int a, int b) -> double& {
    return X[((i * no + j) * nv + a) * nv + b];
  };
  for (int i = 0; i < No; ++i)
    for (int j = 0; j < No; ++j)
      for (int a = 0; a < Nv; ++a)
        for (int b = 0; b < Nv; ++b) {
          double sum = 0.0;
          for (int m = 0; m < No; ++m) {
            // Repeated indices give zero amplitudes or integrals, so skipping them saves work
            // without changing the sum.
            if (m == i || m == j) continue;
            for (int e = 0; e < Nv; ++e) {
              if (e == a || e == b) continue;
              sum += doubles_value(V, m, j, e, b, Pv) * doubles_value(T, m, i, e, a, Pv);
            }
          }
          x_at(i, j, a, b) = 0.25 * sum;
        }
  for (int a = 0; a < Nv; ++a)
    for (int b = 0; b < Nv; ++b) {
      double sum = 0.0;
      for (int k = 0; k < No; ++k) sum += x_at(k, k, a, b);
      Yvv[a * nv + b] = sum;
    }
  for (int i = 0; i < No; ++i)
    for (int j = 0; j < No; ++j) {
      double sum = 0.0;
      for (int a = 0; a < Nv; ++a) sum += x_at(i, j, a, a);
      Yoo[i * no + j] = sum;
    }
  // The trace of Yoo runs over all index orders of V T, four per stored element, and the 0.25 in X
  // reduces this to the plain sum over stored elements.
  double energy = 0.0;
  for (int j = 0; j < No; ++j) energy += Yoo[j * no + j];
  *s = energy;
  // Without an occupied or a virtual pair Z has no elements, but the intermediates and s have
  // already been set.
  if (No < 2 || Nv < 2) return;
  for (int i = 1; i < No; ++i)
    for (int j = 0; j < i; ++j)
      for (int a = 1; a < Nv; ++a)
        for (int b = 0; b < a; ++b) {
          const i64 slot = cin_pair(i, j) * Pv + cin_pair(a, b);
          double z = energy * T[slot];
          // Yoo replaces i and then j by the summed g. doubles_value supplies the sign, and the
          // zero when g meets the other index.
          for (int g = 0; g < No; ++g)
            z -= 2.0 * (Yoo[i * no + g] * doubles_value(T, g, j, a, b, Pv) +
                        Yoo[j * no + g] * doubles_value(T, i, g, a, b, Pv));
          for (int e = 0; e < Nv; ++e)
            z -= 2.0 * (Yvv[a * nv + e] * doubles_value(T, i, j, e, b, Pv) +
                        Yvv[b * nv + e] * doubles_value(T, i, j, a, e, Pv));
          // One product of T with X, antisymmetrised: exchanging a and b or i and j changes the
          // sign, exchanging both does not. This keeps Z antisymmetric like T, as storing only i >
          // j, a > b requires.
          double ring = 0.0;
          for (int g = 0; g < No; ++g)
            for (int w = 0; w < Nv; ++w)
              ring += doubles_value(T, g, j, w, b, Pv) * x_at(i, g, a, w) -
                      doubles_value(T, g, j, w, a, Pv) * x_at(i, g, b, w) -
                      doubles_value(T, g, i, w, b, Pv) * x_at(j, g, a, w) +
                      doubles_value(T, g, i, w, a, Pv) * x_at(j, g, b, w);
          Z[slot] += z + 2.0 * ring;
        }
}

} // namespace molvane
