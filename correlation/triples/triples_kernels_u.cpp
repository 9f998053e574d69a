// The open-shell leaf kernels of the connected triples (triples_kernels.h).
#include "correlation/triples/triples_kernels.h"
#include "correlation/triples/triples_support.h"

#include "linalg/mult.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cstdint>

namespace molvane {

namespace {

using i64 = std::int64_t;

using triples::rm_mult;

// x * A3[Z](a,b,c) = x (Z(abc) + Z(bca) + Z(cab) - Z(acb) - Z(bac) - Z(cba)) into Y (v^3).
void antisymmetrise3(const double* Z, double* Y, double x, int Nv) {
  // Y must not overlap Z, because one output element reads six positions of Z. For (0,1,2) these
  // are Z(012) + Z(120) + Z(201) - Z(021) - Z(102) - Z(210). When two of a, b, c are equal the six
  // terms cancel in pairs, so a diagonal element is zero up to rounding.
  const i64 v = Nv, vv = v * v;
  auto z = [&](i64 a, i64 b, i64 c) { return Z[a * vv + b * v + c]; };
  for (i64 a = 0; a < v; ++a)
    for (i64 b = 0; b < v; ++b)
      for (i64 c = 0; c < v; ++c)
        Y[a * vv + b * v + c] =
            x * (z(a, b, c) + z(b, c, a) + z(c, a, b) - z(a, c, b) - z(b, a, c) - z(c, b, a));
}

} // namespace

// Same spin: W0(a,b,c) = X(a,c,b) - Y(a,b,c) with X = sum T R3 and Y = sum R1 T (the two sums of
// the formula), so W = (1/2) A3[W0] = -(1/2) A3[X + Y] with both read in storage order.
void triples_w_aaa(const triples_rows_u& ri, const triples_rows_u& rj, const triples_rows_u& rk,
                   int i, int j, int k, const triples_counts_u& n, double* W) {
  // v2 is the int panel length handed to the multiply, so v may not exceed 46340 (46340^2 still
  // fits 31 bits). Row offsets use the 64-bit vv and ov instead, since they also carry an occupied
  // index as a factor.
  const int v = n.NvA, o = n.NoA, v2 = v * v;
  const i64 vv = v2, ov = static_cast<i64>(o) * v;
  mem_array<double> z(vv * v);
  // X[a][cb] = T(k,i)[a][d] R3(j)[d][cb] + T(j,k) R3(i) + T(i,j) R3(k).
  rm_mult(rk.Taa + i * vv, false, rj.R3aa, false, z.data(), v, v, v2, 1.0, 0.0);
  // The first product has beta 0 and so sets the scratch; from here on beta is 1 and the products
  // add. A product moved to the front would have to take over the beta of 0.
  rm_mult(rj.Taa + k * vv, false, ri.R3aa, false, z.data(), v, v, v2, 1.0, 1.0);
  rm_mult(ri.Taa + j * vv, false, rk.R3aa, false, z.data(), v, v, v2, 1.0, 1.0);
  // Y[ab][c] = T(k)^T[ab][l] R1(i,j)[l][c] + T(j)^T R1(k,i) + T(i)^T R1(j,k).
  rm_mult(rk.Taa, true, ri.R1aa + j * ov, false, z.data(), v2, o, v, 1.0, 1.0);
  // The same buffer is now read as v^2 x v instead of v x v^2. Both views are [a][b][c] in memory,
  // so the two sums can share it without a transpose.
  rm_mult(rj.Taa, true, rk.R1aa + i * ov, false, z.data(), v2, o, v, 1.0, 1.0);
  rm_mult(ri.Taa, true, rj.R1aa + k * ov, false, z.data(), v2, o, v, 1.0, 1.0);
  // Exchanging two labels of the argument changes the sign of A3, which turns X(a,c,b) - Y(a,b,c)
  // into -(X + Y) in storage order. One antisymmetrisation therefore serves all six products.
  antisymmetrise3(z.data(), W, -0.5, v);
}

// Reverse of triples_w_aaa: V is first carried back to the scratch Z, then each of the six
// products C = A B of the forward kernel gives two updates, dA += dC B^T and dB += A^T dC. A
// change of a product there needs the same change in its pair here.
void triples_w_adjoint_aaa(const double* V, const triples_rows_u& ri, const triples_rows_u& rj,
                           const triples_rows_u& rk, const triples_accumulators_u& gi,
                           const triples_accumulators_u& gj, const triples_accumulators_u& gk,
                           int i, int j, int k, const triples_counts_u& n) {
  const int v = n.NvA, o = n.NoA, v2 = v * v;
  const i64 vv = v2, ov = static_cast<i64>(o) * v;
  mem_array<double> vz(vv * v);
  const double* Z = vz.data();
  // The antisymmetriser is its own adjoint: the two cyclic permutations are inverses of each other
  // and the three exchanges are their own inverses. The same routine with the same factor -1/2
  // thus maps dE/dW to dE/dZ, and the products below need no further factor.
  antisymmetrise3(V, vz.data(), -0.5, v); // dE/dZ
  // Beta stays 1 in all twelve updates because the accumulators already hold the parts of earlier
  // triples.
  rm_mult(Z, false, rj.R3aa, true, gk.Taa + i * vv, v, v2, v, 1.0, 1.0);
  rm_mult(rk.Taa + i * vv, true, Z, false, gj.R3aa, v, v, v2, 1.0, 1.0);
  rm_mult(Z, false, ri.R3aa, true, gj.Taa + k * vv, v, v2, v, 1.0, 1.0);
  rm_mult(rj.Taa + k * vv, true, Z, false, gi.R3aa, v, v, v2, 1.0, 1.0);
  rm_mult(Z, false, rk.R3aa, true, gi.Taa + j * vv, v, v2, v, 1.0, 1.0);
  rm_mult(ri.Taa + j * vv, true, Z, false, gk.R3aa, v, v, v2, 1.0, 1.0);
  // For the R1 products Z is read as [ab][c]. This update covers the whole T row of k, including
  // block i that was already updated above; the two contributions add.
  rm_mult(ri.R1aa + j * ov, false, Z, true, gk.Taa, o, v, v2, 1.0, 1.0);
  rm_mult(rk.Taa, false, Z, false, gi.R1aa + j * ov, o, v2, v, 1.0, 1.0);
  rm_mult(rk.R1aa + i * ov, false, Z, true, gj.Taa, o, v, v2, 1.0, 1.0);
  rm_mult(rj.Taa, false, Z, false, gk.R1aa + i * ov, o, v2, v, 1.0, 1.0);
  rm_mult(rj.R1aa + k * ov, false, Z, true, gi.Taa, o, v, v2, 1.0, 1.0);
  rm_mult(ri.Taa, false, Z, false, gj.R1aa + k * ov, o, v2, v, 1.0, 1.0);
}

// W'(a,b,c) = sum over (x; y, z) in {(i; j, k), (j; k, i), (k; i, j)} of t1(x,a) R2(y,z,b,c)
// + t1(x,b) R2(y,z,c,a) + t1(x,c) R2(y,z,a,b).
void triples_w_singles_aaa(const triples_rows_u& ri, const triples_rows_u& rj,
                           const triples_rows_u& rk, const double* t1A, int i, int j, int k,
                           const triples_counts_u& n, double* Wp) {
  const i64 v = n.NvA, vv = v * v;
  // The loops below only add, one pass for each of the three choices of x, so W' has to start from
  // zero.
  std::fill(Wp, Wp + vv * v, 0.0);
  const struct {
    const double* t;
    const double* r2;
  } parts[3] = {{t1A + i * v, rj.R2aa + k * vv},
                {t1A + j * v, rk.R2aa + i * vv},
                {t1A + k * v, ri.R2aa + j * vv}};
  for (const auto& p : parts)
    for (i64 a = 0; a < v; ++a)
      for (i64 b = 0; b < v; ++b)
        for (i64 c = 0; c < v; ++c)
          Wp[a * vv + b * v + c] +=
              p.t[a] * p.r2[b * v + c] + p.t[b] * p.r2[c * v + a] + p.t[c] * p.r2[a * v + b];
}

// W' is bilinear in t1 and R2, so each of its nine products sends V' times one factor to the
// accumulator of the other. The table pairs t with y and r2 with g2 at identical offsets, and must
// list the same three combinations as triples_w_singles_aaa.
void triples_w_singles_adjoint_aaa(const double* Vp, const triples_rows_u& ri,
                                   const triples_rows_u& rj, const triples_rows_u& rk,
                                   const double* t1A, const triples_accumulators_u& gi,
                                   const triples_accumulators_u& gj,
                                   const triples_accumulators_u& gk, double* y1A, int i, int j,
                                   int k, const triples_counts_u& n) {
  const i64 v = n.NvA, vv = v * v;
  const struct {
    const double* t;
    double* y;
    const double* r2;
    double* g2;
  } parts[3] = {{t1A + i * v, y1A + i * v, rj.R2aa + k * vv, gj.R2aa + k * vv},
                {t1A + j * v, y1A + j * v, rk.R2aa + i * vv, gk.R2aa + i * vv},
                {t1A + k * v, y1A + k * v, ri.R2aa + j * vv, gi.R2aa + j * vv}};
  for (const auto& p : parts)
    for (i64 a = 0; a < v; ++a)
      for (i64 b = 0; b < v; ++b)
        for (i64 c = 0; c < v; ++c) {
          // An element x at (0,1,2) adds x r2(1,2) to y[0], x r2(2,0) to y[1] and x r2(0,1) to
          // y[2]. With equal indices the same entry is updated more than once, which is what the
          // product rule asks for.
          const double x = Vp[a * vv + b * v + c];
          p.y[a] += x * p.r2[b * v + c];
          p.y[b] += x * p.r2[c * v + a];
          p.y[c] += x * p.r2[a * v + b];
          p.g2[b * v + c] += x * p.t[a];
          p.g2[c * v + a] += x * p.t[b];
          p.g2[a * v + b] += x * p.t[c];
        }
}

// Mixed: W(a,b,c) = (P + X)(a,c,b) + (Q - X)(a,b,c) with, a the B virtual,
//   P[a][cb] = Tab(k,i)[a][d] R3aa(j)[d][cb] - Tab(k,j) R3aa(i),
//   Q[a][bc] = R1ba(i,k)^T[a][l] Taa(j)[l][bc] - R1ba(j,k)^T Taa(i),
//   X[a][p][q] = X1[a][p][q] + X2[p][a][q] + X3[p][q][a]:
//     X1[ap][q] = R3ab(k)^T[ap][d] Taa(i,j)^T[d][q],
//     X2[pa][q] = R3ba(j)^T Tab(k,i) - R3ba(i)^T Tab(k,j), X2[p][aq] -= R1aa(i,j)^T[p][l]
//     Tab(k)[l][aq], X3[p][qa] = R1ab(k,i)^T[p][l] Tba(j)[l][qa] - R1ab(k,j)^T Tba(i).
namespace {

// Lengths of one block of a row: vAA for Taa and R2aa, vAB for Tab and R2ab, oAvA for R1aa, oBvA
// for R1ab, oAvB for R1ba. The four counts must be declared first, since members are initialised
// in declaration order and the products read them.
struct mixed_sizes {
  int oA, oB, vA, vB;
  i64 vAA, vAB, oAvA, oBvA, oAvB;
  explicit mixed_sizes(const triples_counts_u& n)
      : oA(n.NoA), oB(n.NoB), vA(n.NvA), vB(n.NvB), vAA(static_cast<i64>(vA) * vA),
        vAB(static_cast<i64>(vA) * vB), oAvA(static_cast<i64>(oA) * vA),
        oBvA(static_cast<i64>(oB) * vA), oAvB(static_cast<i64>(oA) * vB) {}
};

} // namespace

void triples_w_aab(const triples_rows_u& ri, const triples_rows_u& rj, const triples_rows_u& rk,
                   int i, int j, int k, const triples_counts_u& n, double* W) {
  const mixed_sizes s(n);
  const int vA = s.vA, vB = s.vB, oA = s.oA, oB = s.oB;
  const i64 w = s.vAA * vB;
  // P, Q and the three parts of X are kept apart because each comes out of its multiply in its own
  // index order; they are only combined once all products are done.
  mem_array<double> p(w), q(w), x1(w), x2(w), x3(w);
  // Tab row k block j: [b][a] = (vB x vA); Tab row k: [l][a][q] over oA blocks.
  rm_mult(rk.Tab + i * s.vAB, false, rj.R3aa, false, p.data(), vB, vA, vA * vA, 1.0, 0.0);
  // The second product of each pair is the first with i and j exchanged and enters with a minus
  // sign.
  rm_mult(rk.Tab + j * s.vAB, false, ri.R3aa, false, p.data(), vB, vA, vA * vA, -1.0, 1.0);
  // R1ba row i block k: [l][a] = (oA x vB).
  rm_mult(ri.R1ba + k * s.oAvB, true, rj.Taa, false, q.data(), vB, oA, vA * vA, 1.0, 0.0);
  rm_mult(rj.R1ba + k * s.oAvB, true, ri.Taa, false, q.data(), vB, oA, vA * vA, -1.0, 1.0);
  rm_mult(rk.R3ab, true, ri.Taa + j * s.vAA, true, x1.data(), vB * vA, vA, vA, 1.0, 0.0);
  rm_mult(rj.R3ba, true, rk.Tab + i * s.vAB, false, x2.data(), vA * vB, vB, vA, 1.0, 0.0);
  rm_mult(ri.R3ba, true, rk.Tab + j * s.vAB, false, x2.data(), vA * vB, vB, vA, -1.0, 1.0);
  // x2 was filled as [pa][q] and is now addressed as [p][aq]. The memory order p, a, q is the
  // same, so only the panel sizes change.
  rm_mult(ri.R1aa + j * s.oAvA, true, rk.Tab, false, x2.data(), vA, oA, vB * vA, -1.0, 1.0);
  rm_mult(rk.R1ab + i * s.oBvA, true, rj.Tba, false, x3.data(), vA, oB, vA * vB, 1.0, 0.0);
  rm_mult(rk.R1ab + j * s.oBvA, true, ri.Tba, false, x3.data(), vA, oB, vA * vB, -1.0, 1.0);
  const i64 A = vA;
  // Only the first index may run to vB; both strides are vA. With vA = 3, at(1,1,0) = (1*3 + 1)*3
  // + 0 = 12.
  auto at = [&](i64 a, i64 b, i64 c) { return (a * A + b) * A + c; };
  // X in [a][p][q].
  double* X = x1.data();
  // X2 and X3 are gathered into the order of X1. With vA = 3 and vB = 2 the element a = 1, p = 1,
  // q = 0 is at 12 in X1, at (1*2 + 1)*3 + 0 = 9 in X2 and at (1*3 + 0)*2 + 1 = 7 in X3.
  for (i64 a = 0; a < vB; ++a)
    for (i64 pp = 0; pp < vA; ++pp)
      for (i64 qq = 0; qq < vA; ++qq)
        X[at(a, pp, qq)] += x2[(pp * vB + a) * A + qq] + x3[(pp * A + qq) * vB + a];
  // X enters once with b and c exchanged and once as stored, so its part of W is antisymmetric in
  // the two A virtuals and vanishes at b = c.
  for (i64 a = 0; a < vB; ++a)
    for (i64 b = 0; b < vA; ++b)
      for (i64 c = 0; c < vA; ++c)
        W[at(a, b, c)] = p[at(a, c, b)] + X[at(a, c, b)] + q[at(a, b, c)] - X[at(a, b, c)];
}

void triples_w_adjoint_aab(const double* V, const triples_rows_u& ri, const triples_rows_u& rj,
                           const triples_rows_u& rk, const triples_accumulators_u& gi,
                           const triples_accumulators_u& gj, const triples_accumulators_u& gk,
                           int i, int j, int k, const triples_counts_u& n) {
  const mixed_sizes s(n);
  const int vA = s.vA, vB = s.vB, oA = s.oA, oB = s.oB;
  const i64 w = s.vAA * vB, A = vA;
  auto at = [&](i64 a, i64 b, i64 c) { return (a * A + b) * A + c; };
  mem_array<double> vp(w), vx1(w), vx2(w), vx3(w);
  // Q enters W in storage order with factor 1, so its derivative is V itself and needs no copy.
  const double *VP = vp.data(), *VQ = V, *VX1 = vx1.data(), *VX2 = vx2.data(), *VX3 = vx3.data();
  for (i64 a = 0; a < vB; ++a)
    for (i64 pp = 0; pp < vA; ++pp)
      for (i64 qq = 0; qq < vA; ++qq) {
        // X(a,p,q) appears in W(a,q,p) with a plus sign and in W(a,p,q) with a minus sign, hence
        // the difference. P appears only in W(a,q,p). The writes below scatter to the same
        // positions from which triples_w_aab gathers.
        const double vx = V[at(a, qq, pp)] - V[at(a, pp, qq)];
        vp[at(a, pp, qq)] = V[at(a, qq, pp)];
        vx1[at(a, pp, qq)] = vx;
        vx2[(pp * vB + a) * A + qq] = vx;
        vx3[(pp * A + qq) * vB + a] = vx;
      }
  // P.
  rm_mult(VP, false, rj.R3aa, true, gk.Tab + i * s.vAB, vB, vA * vA, vA, 1.0, 1.0);
  rm_mult(rk.Tab + i * s.vAB, true, VP, false, gj.R3aa, vA, vB, vA * vA, 1.0, 1.0);
  rm_mult(VP, false, ri.R3aa, true, gk.Tab + j * s.vAB, vB, vA * vA, vA, -1.0, 1.0);
  rm_mult(rk.Tab + j * s.vAB, true, VP, false, gi.R3aa, vA, vB, vA * vA, -1.0, 1.0);
  // Q.
  rm_mult(rj.Taa, false, VQ, true, gi.R1ba + k * s.oAvB, oA, vA * vA, vB, 1.0, 1.0);
  rm_mult(ri.R1ba + k * s.oAvB, false, VQ, false, gj.Taa, oA, vB, vA * vA, 1.0, 1.0);
  rm_mult(ri.Taa, false, VQ, true, gj.R1ba + k * s.oAvB, oA, vA * vA, vB, -1.0, 1.0);
  rm_mult(rj.R1ba + k * s.oAvB, false, VQ, false, gi.Taa, oA, vB, vA * vA, -1.0, 1.0);
  // X1.
  rm_mult(ri.Taa + j * s.vAA, true, VX1, true, gk.R3ab, vA, vA, vB * vA, 1.0, 1.0);
  // T(i,j) entered transposed, so its derivative is the transpose of the usual product: [q][ap]
  // times [ap][d] gives [q][d].
  rm_mult(VX1, true, rk.R3ab, true, gi.Taa + j * s.vAA, vA, vB * vA, vA, 1.0, 1.0);
  // X2.
  rm_mult(rk.Tab + i * s.vAB, false, VX2, true, gj.R3ba, vB, vA, vA * vB, 1.0, 1.0);
  rm_mult(rj.R3ba, false, VX2, false, gk.Tab + i * s.vAB, vB, vA * vB, vA, 1.0, 1.0);
  rm_mult(rk.Tab + j * s.vAB, false, VX2, true, gi.R3ba, vB, vA, vA * vB, -1.0, 1.0);
  rm_mult(ri.R3ba, false, VX2, false, gk.Tab + j * s.vAB, vB, vA * vB, vA, -1.0, 1.0);
  // VX2 is read as [p][aq] here, as in the forward product with R1aa. The update of gk.Tab that
  // follows spans the whole row and adds to blocks i and j, which the lines above have already
  // changed.
  rm_mult(rk.Tab, false, VX2, true, gi.R1aa + j * s.oAvA, oA, vB * vA, vA, -1.0, 1.0);
  rm_mult(ri.R1aa + j * s.oAvA, false, VX2, false, gk.Tab, oA, vA, vB * vA, -1.0, 1.0);
  // X3.
  rm_mult(rj.Tba, false, VX3, true, gk.R1ab + i * s.oBvA, oB, vA * vB, vA, 1.0, 1.0);
  rm_mult(rk.R1ab + i * s.oBvA, false, VX3, false, gj.Tba, oB, vA, vA * vB, 1.0, 1.0);
  rm_mult(ri.Tba, false, VX3, true, gk.R1ab + j * s.oBvA, oB, vA * vB, vA, -1.0, 1.0);
  rm_mult(rk.R1ab + j * s.oBvA, false, VX3, false, gi.Tba, oB, vA, vA * vB, -1.0, 1.0);
}

// W'(a,b,c) = t1B(k,a) R2aa(i,j,b,c) + t1A(i,b) R2ab(k,j,a,c) - t1A(i,c) R2ab(k,j,a,b)
//           + t1A(j,c) R2ab(k,i,a,b) - t1A(j,b) R2ab(k,i,a,c).
void triples_w_singles_aab(const triples_rows_u& ri, const triples_rows_u&,
                           const triples_rows_u& rk, const double* t1A, const double* t1B, int i,
                           int j, int k, const triples_counts_u& n, double* Wp) {
  const mixed_sizes s(n);
  const i64 A = s.vA, B = s.vB;
  const double *tk = t1B + k * B, *ti = t1A + i * A, *tj = t1A + j * A;
  // The three R2 blocks needed lie in row i (aa) and row k (ab), which is why the row j argument
  // has no name.
  const double *r2ij = ri.R2aa + j * s.vAA, *r2kj = rk.R2ab + j * s.vAB,
               *r2ki = rk.R2ab + i * s.vAB;
  for (i64 a = 0; a < B; ++a)
    for (i64 b = 0; b < A; ++b)
      for (i64 c = 0; c < A; ++c)
        Wp[(a * A + b) * A + c] = tk[a] * r2ij[b * A + c] + ti[b] * r2kj[a * A + c] -
                                  ti[c] * r2kj[a * A + b] + tj[c] * r2ki[a * A + b] -
                                  tj[b] * r2ki[a * A + c];
}

void triples_w_singles_adjoint_aab(const double* Vp, const triples_rows_u& ri,
                                   const triples_rows_u&, const triples_rows_u& rk,
                                   const double* t1A, const double* t1B,
                                   const triples_accumulators_u& gi, const triples_accumulators_u&,
                                   const triples_accumulators_u& gk, double* y1A, double* y1B,
                                   int i, int j, int k, const triples_counts_u& n) {
  const mixed_sizes s(n);
  const i64 A = s.vA, B = s.vB;
  const double *tk = t1B + k * B, *ti = t1A + i * A, *tj = t1A + j * A;
  double *yk = y1B + k * B, *yi = y1A + i * A, *yj = y1A + j * A;
  const double *r2ij = ri.R2aa + j * s.vAA, *r2kj = rk.R2ab + j * s.vAB,
               *r2ki = rk.R2ab + i * s.vAB;
  // The accumulator blocks have the offsets of the R2 blocks they belong to. Five products in W'
  // give ten updates per element, each with the sign of its product.
  double *g2ij = gi.R2aa + j * s.vAA, *g2kj = gk.R2ab + j * s.vAB, *g2ki = gk.R2ab + i * s.vAB;
  for (i64 a = 0; a < B; ++a)
    for (i64 b = 0; b < A; ++b)
      for (i64 c = 0; c < A; ++c) {
        const double x = Vp[(a * A + b) * A + c];
        yk[a] += x * r2ij[b * A + c];
        yi[b] += x * r2kj[a * A + c];
        yi[c] -= x * r2kj[a * A + b];
        yj[c] += x * r2ki[a * A + b];
        yj[b] -= x * r2ki[a * A + c];
        g2ij[b * A + c] += x * tk[a];
        g2kj[a * A + c] += x * ti[b];
        g2kj[a * A + b] -= x * ti[c];
        g2ki[a * A + b] += x * tj[c];
        g2ki[a * A + c] -= x * tj[b];
      }
}

void triples_energy_kernel_u(const double* W, const double* Wp, double f, double eijk,
                             const double* eva, const double* evA, int Nva, int NvA, double* V,
                             double* Vp, double e[2], double* occ, double* dva, double* dvA) {
  // In the same-spin case the caller passes one array as both eva and evA, and one as both dva and
  // dvA. The updates are separate additions, so coinciding arrays or indices accumulate correctly.
  const i64 A = NvA;
  double e0 = 0, e1 = 0, so = 0;
  for (i64 a = 0; a < Nva; ++a)
    for (i64 b = 0; b < A; ++b)
      for (i64 c = 0; c < A; ++c) {
        const i64 x = (a * A + b) * A + c;
        // Example: f = 1/2, eijk = -2.5 and three virtual energies of 0.5 give D = -1/4. With w =
        // 2 and w' = 1 the element adds -0.5 to e0 and -0.25 to e1, and yields s = 0.1875, V =
        // -0.625 and V' = -0.25.
        const double D = 1.0 / (eijk - eva[a] - evA[b] - evA[c]), w = W[x];
        const double wp = Wp ? Wp[x] : 0.0;
        e0 += f * D * w * w;
        e1 += f * D * w * wp;
        // dD/dev = D^2 while dD/deo = -D^2. The virtual diagonals take +s here; the occupied sum
        // is returned with a plus sign and the caller has to subtract it.
        const double s = f * D * D * (w * w + w * wp);
        so += s;
        dva[a] += s, dvA[b] += s, dvA[c] += s;
        V[x] = f * (2 * D * w + D * wp);
        // Without singles Wp and Vp are null: w' counts as zero, e1 gains nothing and V reduces to
        // 2 f D w.
        if (Vp) Vp[x] = f * D * w;
      }
  e[0] += e0, e[1] += e1;
  *occ += so;
}

} // namespace molvane
