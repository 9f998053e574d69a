/*
 * Evaluates closed-shell triples one (i, j, k) at a time: dense matrix products build W(a,b,c), an
 * energy kernel turns it into energies and weights V = dE/dW, and reverse differentiation carries
 * V back onto the input rows. The singles variants do the same for W' and Vp. The adjoints need
 * the same rows and indices as the forward step, and each forward product has its counterpart
 * there, so signs and layouts must change together. W, W', V and Vp are overwritten per triple,
 * whereas energies, d_o, d_v, y1 and the row accumulators are added to and must be initialised by
 * the caller.
 */
#include "correlation/triples/triples_kernels.h"

#include "correlation/triples/triples_support.h"
#include "linalg/mult.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cstdint>

namespace molvane {

namespace triples {

// C (n x m) = alpha op(A) op(B) + beta C for row-major storage, where op(A) is n x k and op(B) is
// k x m. Since only the shape arguments fix the interpretation, one v^3 block can serve as v x v^2
// or as v^2 x v without moving data.
void rm_mult(const double* A, bool ta, const double* B, bool tb, double* C, int n, int k, int m,
             double alpha, double beta) {
  if (n == 0 || m == 0) return;
  // An empty inner sum adds nothing, but C must still be scaled. For beta == 0 zero is assigned
  // rather than multiplied, so an uninitialised or NaN entry does not survive.
  if (k == 0) {
    for (std::int64_t x = 0; x < static_cast<std::int64_t>(n) * m; ++x)
      C[x] = beta == 0 ? 0.0 : beta * C[x];
    return;
  }
  // As the column-major product C^T (m x n) = op(B)^T op(A)^T: a row-major matrix is the
  // column-major image of its transpose.
  mat_mult_serial(B, A, C, m, k, n, tb ? mode_transposed : mode_dense,
                  ta ? mode_transposed : mode_dense, mode_dense, alpha, beta);
}

// With homo < lumo, eo(i) + eo(j) + eo(k) lies strictly below any sum of three virtual energies,
// so every denominator in the energy kernels is negative and nonzero.
void check_reference(const double* eo, int No, const double* ev, int Nv) {
  // On an empty range max_element and min_element return the end pointer, which must not be
  // dereferenced.
  if (No == 0 || Nv == 0) return;
  const double homo = *std::max_element(eo, eo + No), lumo = *std::min_element(ev, ev + Nv);
  // The negated comparison also stops when homo or lumo is NaN, which homo >= lumo would let
  // through.
  if (!(homo < lumo))
    mp_fatal_collective(
        "\n connected triples: the active virtual orbital energy %.10f does not lie "
        "above the active occupied orbital energy %.10f\n",
        lumo, homo);
}

} // namespace triples

namespace {

using i64 = std::int64_t;
using triples::rm_mult;

// V0(a,b,c) = V(a,b,c) - V(a,c,b) into Va ([a][b][c]) and Vb ([b][a][c]).
void antisymmetrised_weights(const double* V, double* Va, double* Vb, int Nv) {
  // Transposes the step W(a,b,c) = W0(a,b,c) - W0(a,c,b): each W0 element enters W twice with
  // opposite signs, so dE/dW0 is the same difference of V. Vb holds the same numbers with a and b
  // exchanged, for the products that were formed as [b][a][c].
  const i64 v = Nv, vv = v * v;
  for (i64 a = 0; a < v; ++a)
    for (i64 b = 0; b < v; ++b)
      for (i64 c = 0; c < v; ++c) {
        const double x = V[a * vv + b * v + c] - V[a * vv + c * v + b];
        Va[a * vv + b * v + c] = x;
        Vb[b * vv + a * v + c] = x;
      }
}

// The weights of the three permutations in U(a,b,c) = W(a,b,c) - W(c,b,a) - W(b,a,c).
inline double u_of(const double* W, i64 a, i64 b, i64 c, i64 v) {
  const i64 vv = v * v;
  return W[a * vv + b * v + c] - W[c * vv + b * v + a] - W[b * vv + a * v + c];
}

constexpr double ninth = 1.0 / 9.0, two_ninths = 2.0 / 9.0;

} // namespace

void triples_w_r(const triples_rows& ri, const triples_rows& rj, const triples_rows& rk, int i,
                 int j, int k, int No, int Nv, double* W) {
  const i64 v = Nv, vv = v * v, ov = static_cast<i64>(No) * Nv;
  const int v2 = Nv * Nv;
  mem_array<double> wb(vv * v), A(vv), B(ov);
  // A(d,c) = T(i,j,d,c) - T(i,j,c,d); B(l,c) = R1(i,j,l,c) - R1(j,i,l,c).
  const double* tij = ri.T + j * vv;
  // Combining the direct and exchanged parts first lets one product with R3(k) replace two; the
  // same holds for B and T(k).
  for (i64 d = 0; d < v; ++d)
    for (i64 c = 0; c < v; ++c) A[d * v + c] = tij[d * v + c] - tij[c * v + d];
  const double *r1ij = ri.R1 + j * ov, *r1ji = rj.R1 + i * ov;
  for (i64 x = 0; x < ov; ++x) B[x] = r1ij[x] - r1ji[x];

  // The terms indexed [a][b][c].
  rm_mult(rk.T + i * vv, false, rj.R3, false, W, Nv, Nv, v2, -1.0, 0.0);
  rm_mult(rk.T + j * vv, false, ri.R3, false, W, Nv, Nv, v2, 1.0, 1.0);
  // Here the v^3 block is read as [ab][c]: the transposed R3(k) has rows ab and columns d, and A
  // supplies d to c.
  rm_mult(rk.R3, true, A.data(), false, W, v2, Nv, Nv, 1.0, 1.0);
  rm_mult(rk.T, true, B.data(), false, W, v2, No, Nv, -1.0, 1.0);
  rm_mult(ri.R1 + k * ov, true, rj.T, false, W, Nv, No, v2, 1.0, 1.0);
  rm_mult(rj.R1 + k * ov, true, ri.T, false, W, Nv, No, v2, -1.0, 1.0);
  // The terms indexed [b][a][c].
  double* Wb = wb.data();
  // In these four terms b is the slower index of the transposed factor, so the result comes out as
  // [b][a][c] and needs its own buffer. The first product has beta 0, so wb needs no clearing.
  rm_mult(rj.R3, true, rk.T + i * vv, false, Wb, v2, Nv, Nv, -1.0, 0.0);
  rm_mult(ri.R3, true, rk.T + j * vv, false, Wb, v2, Nv, Nv, 1.0, 1.0);
  rm_mult(rj.T, true, rk.R1 + i * ov, false, Wb, v2, No, Nv, 1.0, 1.0);
  rm_mult(ri.T, true, rk.R1 + j * ov, false, Wb, v2, No, Nv, -1.0, 1.0);

  for (i64 a = 0; a < v; ++a)
    for (i64 b = 0; b < v; ++b)
      for (i64 c = 0; c < v; ++c) W[a * vv + b * v + c] += Wb[b * vv + a * v + c];
  // W(a,b,c) = W0(a,b,c) - W0(a,c,b).
  for (i64 a = 0; a < v; ++a) {
    double* w = W + a * vv;
    for (i64 b = 0; b < v; ++b) {
      // W is antisymmetric in b and c, hence zero on the diagonal. Each pair is read before either
      // element is written, which makes the in-place update valid: 5 and 2 become 3 and -3.
      w[b * v + b] = 0;
      for (i64 c = 0; c < b; ++c) {
        const double x = w[b * v + c] - w[c * v + b];
        w[b * v + c] = x;
        w[c * v + b] = -x;
      }
    }
  }
}

void triples_energy_kernel_r(const double* W, const double* eo, const double* ev, int i, int j,
                             int k, int Nv, double* V, double e[2], double* d_o, double* d_v) {
  const i64 v = Nv, vv = v * v;
  // V has to be zero before the loop because each (a,b,c) also scatters into (c,b,a) and (b,a,c),
  // which may be visited earlier or later.
  for (i64 x = 0; x < vv * v; ++x) V[x] = 0;
  const double eijk = eo[i] + eo[j] + eo[k];
  double e1 = 0, e2 = 0, occ = 0;
  for (i64 a = 0; a < v; ++a)
    for (i64 b = 0; b < v; ++b)
      for (i64 c = 0; c < v; ++c) {
        const double D = 1.0 / (eijk - ev[a] - ev[b] - ev[c]);
        const double w = W[a * vv + b * v + c], u = u_of(W, a, b, c, v);
        e2 += D * w * w;
        e1 += ninth * D * u * u;
        // The derivative of D with respect to an occupied energy is -D^2 and to a virtual one
        // +D^2, so s enters d_v with a plus and d_o with a minus. For D = -0.5, w = 1, u = 3 both
        // energy parts are -0.5 and s = 0.25 + 0.25 = 0.5.
        const double s = (D * w) * (D * w) + ninth * (D * u) * (D * u);
        occ += s;
        d_v[a] += s, d_v[b] += s, d_v[c] += s;
        // r is the derivative of (1/9) D U^2 with respect to U, passed to the three W elements of
        // U with their signs +, -, -.
        const double r = two_ninths * D * u;
        V[a * vv + b * v + c] += 2 * D * w + r;
        V[c * vv + b * v + a] -= r;
        V[b * vv + a * v + c] -= r;
      }
  e[0] += e1, e[1] += e2;
  // When k equals i or j, the same element is reduced twice, as it must be, since that energy
  // occurs twice in eijk.
  d_o[i] -= occ, d_o[j] -= occ, d_o[k] -= occ;
}

void triples_w_adjoint_r(const double* V, const triples_rows& ri, const triples_rows& rj,
                         const triples_rows& rk, const triples_accumulators& gi,
                         const triples_accumulators& gj, const triples_accumulators& gk, int i,
                         int j, int k, int No, int Nv) {
  // For a term C = alpha A B the adjoints are dE/dA = alpha V B^T and dE/dB = alpha A^T V, so each
  // forward product yields two products here. They use beta 1 to add to the accumulators, except
  // those into the scratch blocks gA and gB.
  const i64 v = Nv, vv = v * v, ov = static_cast<i64>(No) * Nv;
  const int v2 = Nv * Nv;
  mem_array<double> va(vv * v), vb(vv * v), A(vv), gA(vv), B(ov), gB(ov);
  const double *Va = va.data(), *Vb = vb.data();
  antisymmetrised_weights(V, va.data(), vb.data(), Nv);
  const double* tij = ri.T + j * vv;
  for (i64 d = 0; d < v; ++d)
    for (i64 c = 0; c < v; ++c) A[d * v + c] = tij[d * v + c] - tij[c * v + d];
  const double *r1ij = ri.R1 + j * ov, *r1ji = rj.R1 + i * ov;
  for (i64 x = 0; x < ov; ++x) B[x] = r1ij[x] - r1ji[x];

  // -T(k,i) R3(j) and +T(k,j) R3(i), [a][bc].
  rm_mult(Va, false, rj.R3, true, gk.T + i * vv, Nv, v2, Nv, -1.0, 1.0);
  rm_mult(rk.T + i * vv, true, Va, false, gj.R3, Nv, Nv, v2, -1.0, 1.0);
  rm_mult(Va, false, ri.R3, true, gk.T + j * vv, Nv, v2, Nv, 1.0, 1.0);
  rm_mult(rk.T + j * vv, true, Va, false, gi.R3, Nv, Nv, v2, 1.0, 1.0);
  // R3(k)^T A, [ab][c].
  rm_mult(A.data(), false, Va, true, gk.R3, Nv, Nv, v2, 1.0, 1.0);
  rm_mult(rk.R3, false, Va, false, gA.data(), Nv, v2, Nv, 1.0, 0.0);
  double* gij = gi.T + j * vv;
  // gA is the derivative with respect to the combination A, so it goes to T(i,j,d,c) with a plus
  // and to T(i,j,c,d) with a minus. For d == c the two cancel, as A vanishes there.
  for (i64 d = 0; d < v; ++d)
    for (i64 c = 0; c < v; ++c) {
      gij[d * v + c] += gA[d * v + c];
      gij[c * v + d] -= gA[d * v + c];
    }
  // -T(k)^T B, [ab][c].
  rm_mult(B.data(), false, Va, true, gk.T, No, Nv, v2, -1.0, 1.0);
  rm_mult(rk.T, false, Va, false, gB.data(), No, v2, Nv, -1.0, 0.0);
  double *g1ij = gi.R1 + j * ov, *g1ji = gj.R1 + i * ov;
  // The minus sign of the forward term is already in gB through alpha, so only the signs of
  // R1(i,j) and R1(j,i) within B remain.
  for (i64 x = 0; x < ov; ++x) g1ij[x] += gB[x], g1ji[x] -= gB[x];
  // +R1(i,k)^T T(j) and -R1(j,k)^T T(i), [a][bc].
  rm_mult(rj.T, false, Va, true, gi.R1 + k * ov, No, v2, Nv, 1.0, 1.0);
  rm_mult(ri.R1 + k * ov, false, Va, false, gj.T, No, Nv, v2, 1.0, 1.0);
  rm_mult(ri.T, false, Va, true, gj.R1 + k * ov, No, v2, Nv, -1.0, 1.0);
  rm_mult(rj.R1 + k * ov, false, Va, false, gi.T, No, Nv, v2, -1.0, 1.0);
  // -R3(j)^T T(k,i) and +R3(i)^T T(k,j), [ba][c].
  rm_mult(rk.T + i * vv, false, Vb, true, gj.R3, Nv, Nv, v2, -1.0, 1.0);
  rm_mult(rj.R3, false, Vb, false, gk.T + i * vv, Nv, v2, Nv, -1.0, 1.0);
  rm_mult(rk.T + j * vv, false, Vb, true, gi.R3, Nv, Nv, v2, 1.0, 1.0);
  rm_mult(ri.R3, false, Vb, false, gk.T + j * vv, Nv, v2, Nv, 1.0, 1.0);
  // +T(j)^T R1(k,i) and -T(i)^T R1(k,j), [ba][c].
  rm_mult(rk.R1 + i * ov, false, Vb, true, gj.T, No, Nv, v2, 1.0, 1.0);
  rm_mult(rj.T, false, Vb, false, gk.R1 + i * ov, No, v2, Nv, 1.0, 1.0);
  rm_mult(rk.R1 + j * ov, false, Vb, true, gi.T, No, Nv, v2, -1.0, 1.0);
  rm_mult(ri.T, false, Vb, false, gk.R1 + j * ov, No, v2, Nv, -1.0, 1.0);
}

// Overwrites Wp with W', antisymmetric in b and c like W. The three R2 blocks come from rows j, k
// and i in turn, so all three rows need their R2 part loaded.
void triples_w_singles_r(const triples_rows& ri, const triples_rows& rj, const triples_rows& rk,
                         const double* t1, int i, int j, int k, int Nv, double* Wp) {
  const i64 v = Nv, vv = v * v;
  const double *ti = t1 + i * v, *tj = t1 + j * v, *tk = t1 + k * v;
  const double *r2jk = rj.R2 + k * vv, *r2ki = rk.R2 + i * vv, *r2ij = ri.R2 + j * vv;
  // W'0(a,b,c) = t1(i,b) R2(j,k,c,a) + t1(j,c) R2(k,i,a,b) + t1(k,a) R2(i,j,b,c).
  auto w0 = [&](i64 a, i64 b, i64 c) {
    return ti[b] * r2jk[c * v + a] + tj[c] * r2ki[a * v + b] + tk[a] * r2ij[b * v + c];
  };
  for (i64 a = 0; a < v; ++a)
    for (i64 b = 0; b < v; ++b)
      for (i64 c = 0; c < v; ++c) Wp[a * vv + b * v + c] = w0(a, b, c) - w0(a, c, b);
}

void triples_energy_singles_kernel_r(const double* W, const double* Wp, const double* eo,
                                     const double* ev, int i, int j, int k, int Nv, double* V,
                                     double* Vp, double e[4], double* d_o, double* d_v) {
  const i64 v = Nv, vv = v * v;
  for (i64 x = 0; x < vv * v; ++x) V[x] = 0, Vp[x] = 0;
  const double eijk = eo[i] + eo[j] + eo[k];
  double ea = 0, eb = 0, ec = 0, ed = 0, occ = 0;
  for (i64 a = 0; a < v; ++a)
    for (i64 b = 0; b < v; ++b)
      for (i64 c = 0; c < v; ++c) {
        const double D = 1.0 / (eijk - ev[a] - ev[b] - ev[c]);
        const i64 abc = a * vv + b * v + c, cba = c * vv + b * v + a, bac = b * vv + a * v + c;
        const double w = W[abc], wp = Wp[abc], u = u_of(W, a, b, c, v), up = u_of(Wp, a, b, c, v);
        eb += D * w * w;
        ed += D * w * wp;
        ea += ninth * D * u * u;
        ec += ninth * D * u * up;
        // The derivative with respect to D covers the triples and the singles energy together, so
        // d_o and d_v belong to their sum.
        const double s = D * D * (w * w + w * wp) + ninth * D * D * (u * u + u * up);
        occ += s;
        d_v[a] += s, d_v[b] += s, d_v[c] += s;
        // W occurs in both D W^2 and D W W', W' only in the latter. V therefore gets 2 D w + D wp
        // and Vp just D w; with W' = 0, V equals that of the kernel without singles.
        V[abc] += 2 * D * w + D * wp;
        Vp[abc] += D * w;
        const double r = ninth * D * (2 * u + up), rp = ninth * D * u;
        V[abc] += r, V[cba] -= r, V[bac] -= r;
        Vp[abc] += rp, Vp[cba] -= rp, Vp[bac] -= rp;
      }
  // Slots 0 and 1 hold the U^2 and W^2 energies, slots 2 and 3 the U U' and W W' ones; the caller
  // adds them pairwise.
  e[0] += ea, e[1] += eb, e[2] += ec, e[3] += ed;
  d_o[i] -= occ, d_o[j] -= occ, d_o[k] -= occ;
}

void triples_w_singles_adjoint_r(const double* Vp, const triples_rows& ri, const triples_rows& rj,
                                 const triples_rows& rk, const double* t1,
                                 const triples_accumulators& gi, const triples_accumulators& gj,
                                 const triples_accumulators& gk, double* y1, int i, int j, int k,
                                 int Nv) {
  // Takes only Vp, because R2 and t1 enter through W' alone; the weights V go through
  // triples_w_adjoint_r.
  const i64 v = Nv, vv = v * v;
  const double *ti = t1 + i * v, *tj = t1 + j * v, *tk = t1 + k * v;
  const double *r2jk = rj.R2 + k * vv, *r2ki = rk.R2 + i * vv, *r2ij = ri.R2 + j * vv;
  double *g2jk = gj.R2 + k * vv, *g2ki = gk.R2 + i * vv, *g2ij = gi.R2 + j * vv;
  double *yi = y1 + i * v, *yj = y1 + j * v, *yk = y1 + k * v;
  for (i64 a = 0; a < v; ++a)
    for (i64 b = 0; b < v; ++b)
      for (i64 c = 0; c < v; ++c) {
        // dE/dW'0(a,b,c); the singles output is one half of dE/dt1.
        const double x = Vp[a * vv + b * v + c] - Vp[a * vv + c * v + b], h = 0.5 * x;
        // Each of the three products in W'0 gives x times its other factor. R2 receives the full
        // derivative and y1 half of it: x = 0.4 with an R2 element of 0.5 adds 0.1, not 0.2.
        g2jk[c * v + a] += x * ti[b];
        g2ki[a * v + b] += x * tj[c];
        g2ij[b * v + c] += x * tk[a];
        yi[b] += h * r2jk[c * v + a];
        yj[c] += h * r2ki[a * v + b];
        yk[a] += h * r2ij[b * v + c];
      }
}

} // namespace molvane
