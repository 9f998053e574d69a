// The closed-shell density builders against plain loops of their formulas on random records:
// every block of CCD, CISD and CCSD for the one-particle modes and the accumulate flag, the null
// vvvv name, the CISD normalisation with and without singles, the scratch records freed (a
// record made before the call survives), the shape stop; the unrelaxed CCSD and CISD dipoles of
// water against psi4; on 1, 2 and 3 processes, the runs on more processes against the one-process
// results.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/densities/cc_density_closed.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vec = std::vector<double>;
using i64 = std::int64_t;

// A dense four-index array in the records' storage order (last index fastest).
struct t4 {
  // Extents run from slowest to fastest, the reverse of the order in which the records are
  // declared. A record declared (v, v, o, o) is thus a t4(o, o, v, v), and its gathered values can
  // be copied into d without reordering.
  int n[4];
  vec d;
  // The cast on the first factor makes the whole product a std::size_t. The elements start at
  // zero, which the += loops of the formulas below depend on.
  t4(int a, int b, int c, int e) : n{a, b, c, e}, d(static_cast<std::size_t>(a) * b * c * e, 0.0) {}
  double& operator()(int i, int j, int k, int l) {
    // Indices are not checked against the extents. In a (3, 3, 4, 4) array the element (1, 2, 3,
    // 0) sits at ((1 * 3 + 2) * 4 + 3) * 4 + 0 = 92.
    return d[((i * n[1] + j) * n[2] + k) * n[3] + l];
  }
  double operator()(int i, int j, int k, int l) const {
    return d[((i * n[1] + j) * n[2] + k) * n[3] + l];
  }
};
struct t2 {
  // Follows the same order as t4, so the vo quantities are held as [occupied][virtual], matching
  // records declared (v, o).
  int n[2];
  vec d;
  t2(int a, int b) : n{a, b}, d(static_cast<std::size_t>(a) * b, 0.0) {}
  double& operator()(int i, int j) { return d[i * n[1] + j]; }
  double operator()(int i, int j) const { return d[i * n[1] + j]; }
};
// Twice the direct element minus the one with the last two indices exchanged, called "^" in the
// formulas below. Elements 3 and 1 at (a, b) and (b, a) give 5 and -1; for a = b the value is
// unchanged. The last two extents must be equal.
double bar(const t4& X, int i, int j, int a, int b) {
  return 2 * X(i, j, a, b) - X(i, j, b, a);
}

struct dense_density {
  // Holds both variants of the one-particle blocks: oo and vv as full matrices, doo and dvv as
  // diagonals. The formulas fill one variant according to their full argument and leave the
  // additions to the other out, so a comparison has to pick the matching pair.
  t2 oo, vv, vo;
  vec doo, dvv;
  t4 oooo, vooo, vvoo, vovo, vvvo, vvvv;
  dense_density(int o, int v)
      : oo(o, o), vv(v, v), vo(o, v), doo(o), dvv(v), oooo(o, o, o, o), vooo(o, o, o, v),
        vvoo(o, o, v, v), vovo(o, o, v, v), vvvo(o, v, v, v), vvvv(v, v, v, v) {}
};

// sum_kc L[i][k][a][c] R[k][j][c][b] for element accessors L, R.
template <class FL, class FR> t4 ring(int o, int v, FL L, FR R) {
  // The accessors receive the contracted pair (k, c) in fixed places, and exchanges are expressed
  // by the caller inside the lambda. Passing Y(k, j, b, c) for R(k, j, c, b), for instance,
  // contracts over the last index of Y. The result goes to a new array, so L and R may read arrays
  // that the caller updates afterwards.
  t4 P(o, o, v, v);
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int a = 0; a < v; ++a)
        for (int b = 0; b < v; ++b) {
          double s = 0;
          for (int k = 0; k < o; ++k)
            for (int c = 0; c < v; ++c) s += L(i, k, a, c) * R(k, j, c, b);
          P(i, j, a, b) = s;
        }
  return P;
}
void add(t4& W, const t4& P, double c) {
  // Works on the flat storage, so both arrays need the same extents; only the size of W is
  // consulted.
  for (std::size_t x = 0; x < W.d.size(); ++x) W.d[x] += c * P.d[x];
}
// W[i][j][a][b] += c P[i][j][b][a].
void add_t(t4& W, const t4& P, double c) {
  // P has to be a different array from W: the loop reads the element (b, a) after W(a, b) has been
  // changed. The two virtual extents must be equal.
  for (int i = 0; i < W.n[0]; ++i)
    for (int j = 0; j < W.n[1]; ++j)
      for (int a = 0; a < W.n[2]; ++a)
        for (int b = 0; b < W.n[3]; ++b) W(i, j, a, b) += c * P(i, j, b, a);
}
t4 barred(const t4& X) {
  // The result is a separate copy because bar needs both the (a, b) and the (b, a) element of X;
  // overwriting in place would feed changed values into the second of the pair.
  t4 B = X;
  for (int i = 0; i < X.n[0]; ++i)
    for (int j = 0; j < X.n[1]; ++j)
      for (int a = 0; a < X.n[2]; ++a)
        for (int b = 0; b < X.n[3]; ++b) B(i, j, a, b) = bar(X, i, j, a, b);
  return B;
}

// D += c [sum L^[i][k][b][c] R[k][j][c][a] + sum L^[i][k][c][b] R[k][j][a][c]].
void vovo_ring(t4& D, const t4& L, const t4& R, double c, int o, int v) {
  // The ring is formed with b as its third and a as its fourth index, so it comes out as
  // P[i][j][b][a]; add_t then puts it at D[i][j][a][b]. The index called e in the lambdas is the
  // summed c of the formula.
  add_t(D,
        ring(
            o, v, [&](int i, int k, int b, int e) { return bar(L, i, k, b, e); },
            [&](int k, int j, int e, int a) { return R(k, j, e, a); }),
        c);
  // sum_kc L^[i][k][c][b] R[k][j][a][c]: with P[i][j][b][a] = sum Lt[i][k][b][c] Rt[k][j][c][a].
  add_t(D,
        ring(
            o, v, [&](int i, int k, int b, int e) { return bar(L, i, k, e, b); },
            [&](int k, int j, int e, int a) { return R(k, j, a, e); }),
        c);
}

// W := beta W + quadratic pair term of (X, Y, M).
void quadratic_pair(t4& W, const t4& X, const t4& Y, const t4& M, double beta, int o, int v) {
  // W is scaled before X, Y and M are read, so none of them may be W itself. Both callers pass
  // beta = 0, which discards the old contents and lets W serve as plain workspace.
  for (double& w : W.d) w *= beta;
  // First intermediate, Q = (X^ Y - X Y~) / 2, where Y~ has its virtual indices exchanged. The
  // half matters for the traces taken from Q below; in the ring with M it is made up for by the
  // factor 2.
  t4 Q = ring(
      o, v, [&](int i, int k, int a, int c) { return bar(X, i, k, a, c); },
      [&](int k, int j, int c, int b) { return Y(k, j, c, b); });
  add(Q,
      ring(
          o, v, [&](int i, int k, int a, int c) { return X(i, k, a, c); },
          [&](int k, int j, int c, int b) { return Y(k, j, b, c); }),
      -1.0);
  for (double& q : Q.d) q *= 0.5;
  add(W,
      ring(
          o, v, [&](int i, int k, int a, int c) { return bar(M, i, k, a, c); },
          [&](int k, int j, int c, int b) { return Q(k, j, c, b); }),
      2.0);
  t2 Qvv(v, v), Qoo(o, o);
  // Collects the vv and oo contractions of the pair intermediates, over i = j and a = b
  // respectively. They are built up from two different Q arrays, the first with weight 1 and the
  // second with weight 2, so traces has to run before Q is replaced and both calls must precede
  // any use of Qvv and Qoo.
  auto traces = [&](const t4& Qx, double f) {
    for (int a = 0; a < v; ++a)
      for (int b = 0; b < v; ++b)
        for (int i = 0; i < o; ++i) Qvv(a, b) += f * Qx(i, i, b, a);
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int a = 0; a < v; ++a) Qoo(i, j) += f * Qx(j, i, a, a);
  };
  traces(Q, 1.0);
  // Second intermediate, the ring of X and Y with the virtual indices of both exchanged, again
  // halved. It enters W twice: directly with M, and with the exchanged M into the transposed
  // element through add_t.
  Q = ring(
      o, v, [&](int i, int k, int a, int c) { return X(i, k, c, a); },
      [&](int k, int j, int c, int b) { return Y(k, j, b, c); });
  for (double& q : Q.d) q *= 0.5;
  add(W,
      ring(
          o, v, [&](int i, int k, int a, int c) { return M(i, k, a, c); },
          [&](int k, int j, int c, int b) { return Q(k, j, c, b); }),
      2.0);
  add_t(W,
        ring(
            o, v, [&](int i, int k, int b, int c) { return M(i, k, c, b); },
            [&](int k, int j, int c, int a) { return Q(k, j, c, a); }),
        2.0);
  traces(Q, 2.0);
  // For pair-symmetric X and Y this trace equals dot_bar(X, Y): the first Q contributes X.Y - X.Y~
  // and the second, with its weight 2, adds another X.Y. M is therefore added scaled by the
  // overlap of the two doubles.
  double tr = 0;
  for (int i = 0; i < o; ++i) tr += Qoo(i, i);
  add(W, M, tr);
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int a = 0; a < v; ++a)
        for (int b = 0; b < v; ++b) {
          // The corrections by Qvv and Qoo act on the second index pair (j, b) only, not on (i,
          // a). W is therefore not pair-symmetric on return, and the callers restore that symmetry
          // with pair_symmetrize.
          double s = 0;
          for (int c = 0; c < v; ++c) s -= 2 * M(i, j, a, c) * Qvv(b, c);
          for (int k = 0; k < o; ++k) s -= 2 * M(i, k, a, b) * Qoo(j, k);
          for (int k = 0; k < o; ++k)
            for (int l = 0; l < o; ++l) {
              // Contraction of Y and X over both virtual indices, which then weights M(k, l, a,
              // b). It is recomputed for each a and b, acceptable only because the shapes in these
              // tests are small.
              double q = 0;
              for (int c = 0; c < v; ++c)
                for (int d = 0; d < v; ++d) q += Y(i, j, c, d) * X(k, l, c, d);
              s += q * M(k, l, a, b);
            }
          W(i, j, a, b) += s;
        }
}
void pair_symmetrize(t4& W) {
  // The average reads from a copy; in place, the partner (j, i, b, a) would be computed from an
  // element already averaged. Partners 1 and 3 both become 2, and a second application changes
  // nothing. Needs equal occupied and equal virtual extents.
  t4 O = W;
  for (int i = 0; i < W.n[0]; ++i)
    for (int j = 0; j < W.n[1]; ++j)
      for (int a = 0; a < W.n[2]; ++a)
        for (int b = 0; b < W.n[3]; ++b) W(i, j, a, b) = 0.5 * (O(i, j, a, b) + O(j, i, b, a));
}
void symmetrize(t2& M) {
  // As in pair_symmetrize the copy keeps the averages independent of the loop order. M must be
  // square; its diagonal keeps its values.
  t2 O = M;
  for (int i = 0; i < M.n[0]; ++i)
    for (int j = 0; j < M.n[1]; ++j) M(i, j) = 0.5 * (O(i, j) + O(j, i));
}

// The doubles contributions to the one-particle blocks (full or diagonal).
void doubles_oo_vv(dense_density& D, const t4& Z2, const t4& T2, bool full, int o, int v) {
  // The full branch symmetrises the complete blocks at the end, so contents present before the
  // call are symmetrised together with the new terms. The accumulate comparisons depend on this.
  if (full) {
    for (int k = 0; k < o; ++k)
      for (int j = 0; j < o; ++j)
        for (int i = 0; i < o; ++i)
          for (int a = 0; a < v; ++a)
            for (int b = 0; b < v; ++b) D.oo(k, j) -= 2 * Z2(i, j, a, b) * bar(T2, i, k, a, b);
    for (int b = 0; b < v; ++b)
      for (int a = 0; a < v; ++a)
        for (int i = 0; i < o; ++i)
          for (int j = 0; j < o; ++j)
            for (int c = 0; c < v; ++c) D.vv(b, a) += 2 * Z2(i, j, c, a) * bar(T2, i, j, c, b);
    symmetrize(D.oo);
    symmetrize(D.vv);
  } else {
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int a = 0; a < v; ++a)
          for (int b = 0; b < v; ++b) {
            // Each product is charged to both occupied and both virtual indices with weight 1,
            // where the full branch uses weight 2 on one of them. For pair-symmetric doubles the
            // diagonals agree. What leaves doo, 2 f per term, arrives in dvv, so the two sums
            // cancel.
            const double f = Z2(i, j, a, b) * bar(T2, i, j, a, b);
            D.doo[i] -= f, D.doo[j] -= f, D.dvv[a] += f, D.dvv[b] += f;
          }
  }
}

// Doooo[i][j][k][l] (+)= c sum L[k][l][a][b] R^[i][j][a][b]; Dvvvv[a][b][c][d] (+)= c sum
// L^[i][j][a][b] R[i][j][c][d].
void oooo_vvvv(dense_density& D, const t4& L, const t4& R, double c, int o, int v) {
  // The ^ combination sits on R for the oooo block and on L for the vvvv block, so exchanging the
  // arguments gives different arrays. CCSD calls this twice with c = 0.5 and the doubles exchanged
  // to average the two orders; CCD makes one call with c = 1.
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int k = 0; k < o; ++k)
        for (int l = 0; l < o; ++l)
          for (int a = 0; a < v; ++a)
            for (int b = 0; b < v; ++b)
              D.oooo(i, j, k, l) += c * L(k, l, a, b) * bar(R, i, j, a, b);
  for (int a = 0; a < v; ++a)
    for (int b = 0; b < v; ++b)
      for (int e = 0; e < v; ++e)
        for (int f = 0; f < v; ++f)
          for (int i = 0; i < o; ++i)
            for (int j = 0; j < o; ++j)
              D.vvvv(a, b, e, f) += c * bar(L, i, j, a, b) * R(i, j, e, f);
}

double dot_bar(const t4& X, const t4& Y) {
  // The value does not depend on which argument carries the ^, since exchanging a and b in the sum
  // moves it from one to the other. It is used as the overlap of two sets of doubles.
  double s = 0;
  for (int i = 0; i < X.n[0]; ++i)
    for (int j = 0; j < X.n[1]; ++j)
      for (int a = 0; a < X.n[2]; ++a)
        for (int b = 0; b < X.n[3]; ++b) s += X(i, j, a, b) * bar(Y, i, j, a, b);
  return s;
}

void ccd_dense(dense_density& D, const t4& T2, const t4& Z2, bool full, bool accumulate, int o,
               int v) {
  // s is the overlap of multipliers and amplitudes. It reduces the weight of T2^ in the vvoo block
  // from 1 to 1 - s, while Z2^ enters with weight 1.
  const double s = dot_bar(Z2, T2);
  t4 Zb = barred(Z2), Tb = barred(T2);
  D.vvoo = Zb;
  add(D.vvoo, Tb, 1 - s);
  // The accumulate flag concerns just the one-particle blocks here. The vvoo block was assigned
  // above, and oooo, vvvv and vovo are cleared below whatever the flag says, unlike in ccsd_dense
  // where the flag applies to the two-particle blocks as well.
  if (!accumulate) {
    std::fill(D.oo.d.begin(), D.oo.d.end(), 0.0);
    std::fill(D.vv.d.begin(), D.vv.d.end(), 0.0);
    std::fill(D.doo.begin(), D.doo.end(), 0.0);
    std::fill(D.dvv.begin(), D.dvv.end(), 0.0);
  }
  doubles_oo_vv(D, Z2, T2, full, o, v);
  std::fill(D.oooo.d.begin(), D.oooo.d.end(), 0.0);
  std::fill(D.vvvv.d.begin(), D.vvvv.d.end(), 0.0);
  oooo_vvvv(D, Z2, T2, 1.0, o, v);
  std::fill(D.vovo.d.begin(), D.vovo.d.end(), 0.0);
  vovo_ring(D.vovo, T2, Z2, -2.0, o, v);
  add(D.vvoo,
      ring(
          o, v, [&](int i, int k, int a, int c) { return Tb(i, k, a, c); },
          [&](int k, int j, int c, int b) { return Zb(k, j, c, b); }),
      2.0);
  // The quadratic term is built in an array of its own, pair-symmetrised there and added in the ^
  // form. The linear vvoo terms added earlier are left without that averaging, which shows because
  // the random doubles of the comparison test have no pair symmetry.
  t4 A(o, o, v, v);
  quadratic_pair(A, Z2, T2, T2, 0.0, o, v);
  pair_symmetrize(A);
  add(D.vvoo, barred(A), 1.0);
}

void cisd_dense(dense_density& D, const t2& T1, const t4& T2, int o, int v) {
  double s1 = 0;
  for (double t : T1.d) s1 += 2 * t * t;
  // w carries the normalisation of the CI vector, whose reference coefficient is 1: with s1 + the
  // doubles overlap = 0.25 it is 2 / 1.25 = 1.6. The factor 2 is already in w, so the quadratic
  // terms below use w where the coupled-cluster formulas have 2.
  const double w = 2.0 / (1.0 + s1 + dot_bar(T2, T2));
  // Starts from zeros, so whatever the caller had in D is dropped; the CISD formulas have no
  // accumulate form.
  D = dense_density(o, v);
  for (int i = 0; i < o; ++i)
    for (int a = 0; a < v; ++a) D.vo(i, a) = 2 * w * T1(i, a);
  D.vvoo = barred(T2);
  // The scaling by w must come before the singles product is added below, as that product brings
  // its own factor 2 w.
  for (double& x : D.vvoo.d) x *= w;
  for (int j = 0; j < o; ++j)
    for (int i = 0; i < o; ++i)
      for (int a = 0; a < v; ++a) D.oo(j, i) -= w * T1(i, a) * T1(j, a);
  for (int b = 0; b < v; ++b)
    for (int a = 0; a < v; ++a)
      for (int i = 0; i < o; ++i) D.vv(b, a) += w * T1(i, a) * T1(i, b);
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int a = 0; a < v; ++a)
        for (int b = 0; b < v; ++b) {
          D.vvoo(i, j, a, b) += 2 * w * T1(i, a) * T1(j, b);
          // This is an assignment, so it has to stay ahead of the vovo_ring call, which adds the
          // doubles part to the same block.
          D.vovo(i, j, a, b) = -w * T1(j, a) * T1(i, b);
        }
  for (int j = 0; j < o; ++j)
    for (int b = 0; b < v; ++b)
      for (int i = 0; i < o; ++i)
        for (int a = 0; a < v; ++a) D.vo(j, b) += 2 * w * bar(T2, i, j, a, b) * T1(i, a);
  for (int i = 0; i < o; ++i)
    for (int c = 0; c < v; ++c)
      for (int a = 0; a < v; ++a)
        for (int b = 0; b < v; ++b)
          for (int k = 0; k < o; ++k) D.vvvo(i, c, a, b) += 2 * w * bar(T2, i, k, a, b) * T1(k, c);
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int k = 0; k < o; ++k)
        for (int a = 0; a < v; ++a)
          for (int c = 0; c < v; ++c) D.vooo(i, j, k, a) -= 2 * w * bar(T2, i, j, c, a) * T1(k, c);
  // The doubles parts carry half the weight of the coupled-cluster ones relative to their
  // prefactor because w contains the 2. No symmetrisation follows: the oo sum is already symmetric
  // in j and k, as exchanging a and b moves the ^ from one factor to the other.
  for (int k = 0; k < o; ++k)
    for (int j = 0; j < o; ++j)
      for (int i = 0; i < o; ++i)
        for (int a = 0; a < v; ++a)
          for (int b = 0; b < v; ++b) D.oo(k, j) -= w * T2(i, j, a, b) * bar(T2, i, k, a, b);
  for (int b = 0; b < v; ++b)
    for (int a = 0; a < v; ++a)
      for (int i = 0; i < o; ++i)
        for (int j = 0; j < o; ++j)
          for (int c = 0; c < v; ++c) D.vv(b, a) += w * T2(i, j, c, a) * bar(T2, i, j, c, b);
  oooo_vvvv(D, T2, T2, 0.5 * w, o, v);
  vovo_ring(D.vovo, T2, T2, -w, o, v);
  t4 Tb = barred(T2);
  add(D.vvoo,
      ring(
          o, v, [&](int i, int k, int a, int c) { return Tb(i, k, a, c); },
          [&](int k, int j, int c, int b) { return Tb(k, j, c, b); }),
      w);
}

void ccsd_dense(dense_density& D, const t2& T1, const t4& T2, const t2& Z1, const t4& Z2, bool full,
                bool accumulate, int o, int v) {
  // r is the weight of the reference term, the part linear in T alone. With accumulate 0 the old
  // blocks are dropped and vo starts from 2 Z1 + (2 - 2 S) T1; with accumulate 1 the old blocks
  // stay and the coefficient of T1 is just -2 S, so the reference term is not counted a second
  // time.
  const double beta = accumulate ? 1 : 0, r = accumulate ? 0 : 1;
  auto scale = [&](vec& x) {
    for (double& y : x) y *= beta;
  };
  for (vec* x : {&D.oo.d, &D.vv.d, &D.vo.d, &D.doo, &D.dvv, &D.oooo.d, &D.vooo.d, &D.vvoo.d,
                 &D.vovo.d, &D.vvvo.d, &D.vvvv.d})
    scale(*x);
  // The overlap of multipliers and amplitudes, with factor 2 for the singles and the ^ combination
  // for the doubles. It is the counterpart of s in ccd_dense.
  double S = 0;
  for (std::size_t x = 0; x < T1.d.size(); ++x) S += 2 * Z1.d[x] * T1.d[x];
  S += dot_bar(Z2, T2);
  const t4 Zb = barred(Z2), Tb = barred(T2);
  for (std::size_t x = 0; x < T1.d.size(); ++x)
    D.vo.d[x] += 2 * Z1.d[x] + (2 * r - 2 * S) * T1.d[x];
  add(D.vvoo, Zb, 1.0);
  add(D.vvoo, Tb, r - S);
  // The symmetrisation here is repeated in doubles_oo_vv after the doubles terms. That is
  // harmless, as averaging is linear and leaves an already symmetric part unchanged. The diagonal
  // branch needs none.
  if (full) {
    for (int j = 0; j < o; ++j)
      for (int i = 0; i < o; ++i)
        for (int a = 0; a < v; ++a) D.oo(j, i) -= 2 * Z1(i, a) * T1(j, a);
    for (int b = 0; b < v; ++b)
      for (int a = 0; a < v; ++a)
        for (int i = 0; i < o; ++i) D.vv(b, a) += 2 * Z1(i, a) * T1(i, b);
    symmetrize(D.oo);
    symmetrize(D.vv);
  } else {
    for (int i = 0; i < o; ++i)
      for (int a = 0; a < v; ++a)
        D.doo[i] -= 2 * Z1(i, a) * T1(i, a), D.dvv[a] += 2 * Z1(i, a) * T1(i, a);
  }
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int a = 0; a < v; ++a)
        for (int b = 0; b < v; ++b) {
          // T and Z take both roles in these products, so the vvoo contribution is unchanged when
          // (i, a) and (j, b) are exchanged. The vo lines contract the ^ doubles of one set with
          // the singles of the other.
          D.vvoo(i, j, a, b) += 2 * Z1(i, a) * T1(j, b) + 2 * T1(i, a) * Z1(j, b);
          D.vovo(i, j, a, b) += -Z1(j, a) * T1(i, b) - T1(j, a) * Z1(i, b);
          D.vo(j, b) += 2 * Zb(i, j, a, b) * T1(i, a) + 2 * Tb(i, j, a, b) * Z1(i, a);
        }
  for (int i = 0; i < o; ++i)
    for (int c = 0; c < v; ++c)
      for (int a = 0; a < v; ++a)
        for (int b = 0; b < v; ++b)
          for (int k = 0; k < o; ++k)
            D.vvvo(i, c, a, b) += 2 * Zb(i, k, a, b) * T1(k, c) + 2 * Tb(i, k, a, b) * Z1(k, c);
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int k = 0; k < o; ++k)
        for (int a = 0; a < v; ++a)
          for (int c = 0; c < v; ++c)
            D.vooo(i, j, k, a) -= 2 * Zb(i, j, c, a) * T1(k, c) + 2 * Tb(i, j, c, a) * Z1(k, c);
  doubles_oo_vv(D, Z2, T2, full, o, v);
  // Two calls of weight 0.5 with the doubles exchanged average both orders. The pair of vovo_ring
  // calls, with -1 each in place of the single -2 of CCD, and the two rings added to vvoo do the
  // same for the other blocks.
  oooo_vvvv(D, Z2, T2, 0.5, o, v);
  oooo_vvvv(D, T2, Z2, 0.5, o, v);
  vovo_ring(D.vovo, T2, Z2, -1.0, o, v);
  vovo_ring(D.vovo, Z2, T2, -1.0, o, v);
  add(D.vvoo,
      ring(
          o, v, [&](int i, int k, int a, int c) { return Tb(i, k, a, c); },
          [&](int k, int j, int c, int b) { return Zb(k, j, c, b); }),
      1.0);
  add(D.vvoo,
      ring(
          o, v, [&](int i, int k, int a, int c) { return Zb(i, k, a, c); },
          [&](int k, int j, int c, int b) { return Tb(k, j, c, b); }),
      1.0);
  // A collects doubles and a product of singles, and takes the place of M in the next three
  // scopes. After that it is reused as the output of quadratic_pair. Ab is taken here, before
  // that, so it keeps the values belonging to this definition.
  t4 A = T2;
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int a = 0; a < v; ++a)
        for (int b = 0; b < v; ++b) A(i, j, a, b) -= 2.0 / 3.0 * T1(i, a) * T1(j, b);
  const t4 Ab = barred(A);
  // Singles-dressed doubles term (A, Z1, T1).
  {
    // Qvo is Z1 contracted with A^, Qvv and Qoo are the products of the two singles sets summed
    // over occupied and over virtual indices. All three stay local to this scope; the next scopes
    // reuse the names for different quantities.
    t2 Qvo(o, v), Qvv(v, v), Qoo(o, o);
    for (int j = 0; j < o; ++j)
      for (int b = 0; b < v; ++b)
        for (int i = 0; i < o; ++i)
          for (int a = 0; a < v; ++a) Qvo(j, b) += Ab(i, j, a, b) * Z1(i, a);
    for (int b = 0; b < v; ++b)
      for (int a = 0; a < v; ++a)
        for (int i = 0; i < o; ++i) Qvv(b, a) += Z1(i, a) * T1(i, b);
    for (int j = 0; j < o; ++j)
      for (int i = 0; i < o; ++i)
        for (int a = 0; a < v; ++a) Qoo(j, i) += Z1(i, a) * T1(j, a);
    double tr = 0;
    for (int i = 0; i < o; ++i) tr += Qoo(i, i);
    t4 Q(o, o, v, v);
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int a = 0; a < v; ++a)
          for (int b = 0; b < v; ++b) {
            // The sum is gathered in Q first because the block needs its ^ form, which mixes the
            // (a, b) and (b, a) elements and so can be taken only once Q is complete.
            double s = 2 * tr * A(i, j, a, b) + Qvo(i, a) * T1(j, b) + T1(i, a) * Qvo(j, b);
            for (int c = 0; c < v; ++c) s -= 2 * A(i, j, a, c) * Qvv(b, c);
            for (int k = 0; k < o; ++k) s -= 2 * A(i, k, a, b) * Qoo(j, k);
            Q(i, j, a, b) = s;
          }
    add(D.vvoo, barred(Q), 1.0);
  }
  // Singles term from doubles (L = Z2, S = T1, M = A).
  {
    // Here Qvo comes from Z2^ and T1, and Qvv and Qoo from A with Z2^. The trace of Qoo scales T1
    // in the vo block, while Qvv and Qoo themselves enter with a minus sign.
    t2 Qvo(o, v), Qvv(v, v), Qoo(o, o);
    for (int j = 0; j < o; ++j)
      for (int b = 0; b < v; ++b)
        for (int i = 0; i < o; ++i)
          for (int a = 0; a < v; ++a) Qvo(j, b) += Zb(i, j, a, b) * T1(i, a);
    for (int b = 0; b < v; ++b)
      for (int a = 0; a < v; ++a)
        for (int i = 0; i < o; ++i)
          for (int j = 0; j < o; ++j)
            for (int c = 0; c < v; ++c) Qvv(b, a) += 2 * A(i, j, c, a) * Zb(i, j, c, b);
    for (int k = 0; k < o; ++k)
      for (int j = 0; j < o; ++j)
        for (int i = 0; i < o; ++i)
          for (int a = 0; a < v; ++a)
            for (int b = 0; b < v; ++b) Qoo(k, j) += 2 * A(i, j, a, b) * Zb(i, k, a, b);
    double tr = 0;
    for (int i = 0; i < o; ++i) tr += Qoo(i, i);
    for (int i = 0; i < o; ++i)
      for (int a = 0; a < v; ++a) {
        double s = tr * T1(i, a);
        for (int b = 0; b < v; ++b) s -= Qvv(b, a) * T1(i, b);
        for (int k = 0; k < o; ++k) s -= T1(k, a) * Qoo(k, i);
        D.vo(i, a) += s;
      }
    // The second vo contribution passes Qvo through A^, so it contains Z2 once and A once. It
    // needs the finished Qvo and must not be merged with the loop that builds it.
    for (int j = 0; j < o; ++j)
      for (int b = 0; b < v; ++b)
        for (int i = 0; i < o; ++i)
          for (int a = 0; a < v; ++a) D.vo(j, b) += 2 * Ab(i, j, a, b) * Qvo(i, a);
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int k = 0; k < o; ++k)
          for (int a = 0; a < v; ++a)
            D.vooo(i, j, k, a) += -2 * T1(j, a) * Qoo(k, i) + T1(i, a) * Qoo(k, j);
  }
  // Ring term of the vooo and vvvo blocks (L = Z2, S = T1, M = A).
  {
    // Intermediates that stay fixed for the whole scope: Qoooo from both doubles, Qvooo from Z2
    // and one T1. Qvv is different: it fills up in two stages alongside the changing ring Q.
    t4 Qoooo(o, o, o, o), Qvooo(o, o, o, v);
    t2 Qvo(o, v), Qvv(v, v);
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int k = 0; k < o; ++k)
          for (int l = 0; l < o; ++l)
            for (int a = 0; a < v; ++a)
              for (int b = 0; b < v; ++b) Qoooo(i, j, k, l) += 2 * Z2(k, l, a, b) * A(i, j, a, b);
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int k = 0; k < o; ++k)
          for (int a = 0; a < v; ++a)
            for (int c = 0; c < v; ++c) Qvooo(i, j, k, a) += Z2(i, j, c, a) * T1(k, c);
    // Partial trace of Qvooo over its third index against the first or the second, in the same 2
    // minus 1 combination as the doubles. It needs the complete Qvooo.
    for (int j = 0; j < o; ++j)
      for (int a = 0; a < v; ++a)
        for (int k = 0; k < o; ++k) Qvo(j, a) += 2 * Qvooo(k, j, k, a) - Qvooo(j, k, k, a);
    // Both rings feed the vooo and vvvo blocks through the same index patterns and differ only in
    // the four factors: f1 and f2 for vooo, g1 and g2 for vvvo. The lambda takes Q as an argument,
    // so it must be called while the matching ring is still in place.
    auto steps_3_5 = [&](const t4& Q, double f1, double f2, double g1, double g2) {
      for (int i = 0; i < o; ++i)
        for (int j = 0; j < o; ++j)
          for (int k = 0; k < o; ++k)
            for (int a = 0; a < v; ++a)
              for (int c = 0; c < v; ++c)
                D.vooo(i, j, k, a) += f1 * Q(k, i, c, a) * T1(j, c) + f2 * Q(k, j, c, a) * T1(i, c);
      for (int i = 0; i < o; ++i)
        for (int c = 0; c < v; ++c)
          for (int a = 0; a < v; ++a)
            for (int b = 0; b < v; ++b)
              for (int j = 0; j < o; ++j)
                D.vvvo(i, c, a, b) += g1 * Q(j, i, c, a) * T1(j, b) + g2 * Q(j, i, c, b) * T1(j, a);
    };
    // Same combination as the first intermediate of quadratic_pair, Z2^ A - Z2 A~, but without the
    // half; the factors passed to steps_3_5 are set for this form.
    t4 Q = ring(
        o, v, [&](int i, int k, int a, int c) { return Zb(i, k, a, c); },
        [&](int k, int j, int c, int b) { return A(k, j, c, b); });
    add(Q,
        ring(
            o, v, [&](int i, int k, int a, int c) { return Z2(i, k, a, c); },
            [&](int k, int j, int c, int b) { return A(k, j, b, c); }),
        -1.0);
    for (int a = 0; a < v; ++a)
      for (int b = 0; b < v; ++b)
        for (int i = 0; i < o; ++i) Qvv(a, b) += Q(i, i, b, a);
    steps_3_5(Q, 2, -4, 4, -2);
    // Replaces the first ring, whose trace and block contributions have been taken by now. The new
    // one has the virtual indices of both factors exchanged and enters Qvv with weight 2.
    Q = ring(
        o, v, [&](int i, int k, int a, int c) { return Z2(i, k, c, a); },
        [&](int k, int j, int c, int b) { return A(k, j, b, c); });
    for (int a = 0; a < v; ++a)
      for (int b = 0; b < v; ++b)
        for (int i = 0; i < o; ++i) Qvv(a, b) += 2 * Q(i, i, b, a);
    steps_3_5(Q, 4, -2, 2, -4);
    // Has to follow both rings, because only then is Qvv complete. Besides Qvv it uses A^ with Qvo
    // and with Qvooo; the latter runs over both occupied indices of A^.
    for (int i = 0; i < o; ++i)
      for (int c = 0; c < v; ++c)
        for (int a = 0; a < v; ++a)
          for (int b = 0; b < v; ++b) {
            double s = 2 * Qvv(b, c) * T1(i, a) - Qvv(a, c) * T1(i, b);
            for (int k = 0; k < o; ++k) s += 2 * Ab(i, k, a, b) * Qvo(k, c);
            for (int j = 0; j < o; ++j)
              for (int k = 0; k < o; ++k) s -= 2 * Ab(j, k, a, b) * Qvooo(j, k, i, c);
            D.vvvo(i, c, a, b) += s;
          }
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int k = 0; k < o; ++k)
          for (int a = 0; a < v; ++a) {
            // Closes the vooo block with A^ times Qvo and with Qoooo times T1, the last in the
            // direct minus exchanged form over k and l.
            double s = 0;
            for (int c = 0; c < v; ++c) s -= 2 * Ab(i, j, c, a) * Qvo(k, c);
            for (int l = 0; l < o; ++l) s += (2 * Qoooo(i, j, k, l) - Qoooo(i, j, l, k)) * T1(l, a);
            D.vooo(i, j, k, a) += s;
          }
  }
  // Quadratic pair term and the singles quadratic terms into A.
  quadratic_pair(A, Z2, T2, T2, 0.0, o, v);
  {
    // A now holds the result of quadratic_pair. Its former contents are gone, since beta is 0
    // there. This scope adds the terms with four singles or with Z2 and singles, starting from Z2
    // with both virtual indices replaced by occupied ones through T1.
    t4 Q(o, o, o, o);
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int k = 0; k < o; ++k)
          for (int l = 0; l < o; ++l)
            for (int a = 0; a < v; ++a)
              for (int b = 0; b < v; ++b) Q(i, j, k, l) += Z2(i, j, a, b) * T1(k, a) * T1(l, b);
    t2 Qoo(o, o), Qvo(o, v);
    // The same partial trace with weights 2 and -1 as for Qvo above, now over an occupied pair.
    // Its own trace t then scales the product of two singles, and T1 times Qoo gives the vo
    // intermediate.
    for (int j = 0; j < o; ++j)
      for (int l = 0; l < o; ++l)
        for (int k = 0; k < o; ++k) Qoo(j, l) += 2 * Q(k, j, k, l) - Q(j, k, k, l);
    double t = 0;
    for (int i = 0; i < o; ++i) t += Qoo(i, i);
    for (int i = 0; i < o; ++i)
      for (int a = 0; a < v; ++a)
        for (int k = 0; k < o; ++k) Qvo(i, a) += T1(k, a) * Qoo(k, i);
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int a = 0; a < v; ++a)
          for (int b = 0; b < v; ++b) {
            // -2t, the transpose of the residual's quartic singles term (its trace enters with -x).
            double s =
                -2 * t * T1(i, a) * T1(j, b) + 2 * Qvo(i, a) * T1(j, b) + 2 * T1(i, a) * Qvo(j, b);
            // Turns the two remaining occupied indices of Q back into virtual ones with two more
            // T1, giving a term with four singles. This is the highest power of T1 in the
            // formulas.
            for (int k = 0; k < o; ++k)
              for (int l = 0; l < o; ++l) s -= 2 * Q(k, l, i, j) * T1(k, a) * T1(l, b);
            A(i, j, a, b) += s;
          }
  }
  add(D.vvoo, barred(A), 1.0);
  // Averages the whole block, including what was there before when accumulating. It also repairs
  // the one-sided corrections of quadratic_pair, so no separate pair_symmetrize of A is needed.
  pair_symmetrize(D.vvoo);
}

// The records of one builder call: names, shapes, values.
struct density_records {
  int o, v;
  std::map<std::string, test_record> rec;
  // The map key repeats the name inside the record. Extents are written fastest first, so ci.Rvvvo
  // with (v, v, v, o) corresponds to the t4(o, v, v, v) of dense_density. Both the full ci.Foo,
  // ci.Fvv and the diagonal ci.do, ci.dv are present, so one can be checked as untouched while the
  // other is formed.
  density_records(int o_, int v_) : o(o_), v(v_) {
    rec["ci.Foo"] = {"ci.Foo", o, o, 1, 0, 1};
    rec["ci.Fvv"] = {"ci.Fvv", v, v, 1, 0, 1};
    rec["ci.do"] = {"ci.do", o, 1, 1, 0, 1};
    rec["ci.dv"] = {"ci.dv", v, 1, 1, 0, 1};
    for (const char* n : {"ci.Fvo", "ci.Tvo", "ci.Zvo"}) rec[n] = {n, v, o, 1, 0, 1};
    rec["ci.Roooo"] = {"ci.Roooo", o, o, o, o, 1};
    rec["ci.Rvooo"] = {"ci.Rvooo", v, o, o, o, 1};
    for (const char* n : {"ci.Rvvoo", "ci.Rvovo", "ci.Tvvoo", "ci.Zvvoo"})
      rec[n] = {n, v, v, o, o, 1};
    rec["ci.Rvvvo"] = {"ci.Rvvvo", v, v, v, o, 1};
    rec["ci.Rvvvv"] = {"ci.Rvvvv", v, v, v, v, 1};
  }
  // Stores random values in the records and returns the same numbers for the dense formulas. The
  // seed advances once per record in the sorted order of the names, so adding a record to rec
  // shifts the values of those sorted after it.
  std::map<std::string, vec> put(unsigned seed, double amplitude_scale) {
    std::map<std::string, vec> values;
    for (auto& [name, r] : rec) {
      // Names containing ".T" or ".Z" count as amplitudes and get the smaller scale. ci.Uvo and
      // ci.Uvvoo do not match, which is why the test using them writes their values again with
      // scale 0.3.
      const bool amplitude =
          name.find(".T") != std::string::npos || name.find(".Z") != std::string::npos;
      values[name] = random_values(static_cast<std::size_t>(r.global_size()), seed++,
                                   amplitude ? amplitude_scale : 1.0);
      put_record(r, values[name]);
    }
    return values;
  }
  // A name outside rec makes at() throw, so a misspelt block stops the test instead of being
  // compared with an empty vector.
  vec get(const std::string& name) { return gather_record(rec.at(name)); }
};

t4 as_t4(const vec& x, int a, int b, int c, int d) {
  t4 t(a, b, c, d);
  // Replaces the storage as a whole without comparing sizes: x needs a * b * c * d values, or
  // later indexing runs past its end.
  t.d = x;
  return t;
}
t2 as_t2(const vec& x, int a, int b) {
  t2 t(a, b);
  t.d = x;
  return t;
}
// Starts the reference from the values already in the records, which matters when a builder
// accumulates. The map is not const because operator[] is used; a missing name would insert an
// empty vector and leave that block without elements.
dense_density dense_from(std::map<std::string, vec>& x, int o, int v) {
  dense_density D(o, v);
  D.oo.d = x["ci.Foo"], D.vv.d = x["ci.Fvv"], D.vo.d = x["ci.Fvo"], D.doo = x["ci.do"];
  D.dvv = x["ci.dv"], D.oooo.d = x["ci.Roooo"], D.vooo.d = x["ci.Rvooo"];
  D.vvoo.d = x["ci.Rvvoo"], D.vovo.d = x["ci.Rvovo"], D.vvvo.d = x["ci.Rvvvo"];
  D.vvvv.d = x["ci.Rvvvv"];
  return D;
}

void expect_block(density_records& r, const std::string& name, const vec& want,
                  const std::string& label, cross_run& run) {
  const vec got = r.get(name);
  ASSERT_EQ(got.size(), want.size()) << label << " " << name;
  // The tolerance grows with the largest expected element but does not fall below 1e-12: a maximum
  // of 50 allows 5e-11, a maximum of 0.01 still 1e-12. A failed ASSERT leaves only this helper, so
  // the caller goes on with its next block.
  double scale = 1;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (std::size_t k = 0; k < want.size(); ++k)
    ASSERT_NEAR(got[k], want[k], 1e-12 * scale) << label << " " << name << " element " << k;
  run.check(label + "_" + name, got, 1e-12);
}

constexpr const char* scratch_names[] = {"ci.Avvoo", "ci.Qoooo", "ci.Qvooo", "ci.Qvvoo",
                                         "ci.Qoo",   "ci.Qvo",   "ci.Qvv"};

// CCD and CCSD: the one-particle modes, accumulate and the null vvvv name; blocks a builder
// does not form are left as they were, the scratch records are gone, a record made before the
// call survives it.
TEST_F(store_test, CoupledClusterDensitiesAgainstTheirFormulas) {
  cross_run run("cc_density");
  for (const bool singles : {false, true})
    for (const auto& [o, v] : {std::pair{3, 4}, {2, 3}})
      for (const auto& [full, accumulate, vvvv] :
           {std::tuple{1, 0, true}, {1, 1, true}, {0, 1, true}, {0, 0, false}}) {
        const std::string label = std::string(singles ? "ccsd" : "ccd") + "_o" + std::to_string(o) +
                                  "_full" + std::to_string(full) + "_acc" +
                                  std::to_string(accumulate) + (vvvv ? "" : "_novvvv");
        reset_store();
        density_records r(o, v);
        // The seed differs between the combinations of shape, modes and method. All records, the
        // result blocks too, hold random values before the call, so a block that is added to
        // instead of overwritten, or the reverse, shows up.
        auto x = r.put(11 * o + 3 * full + accumulate + 100 * singles, 0.3);
        alloc_dist_record("ci.before", 1, 1, 1, 0, 1);
        dense_density D = dense_from(x, o, v);
        const t4 T2 = as_t4(x["ci.Tvvoo"], o, o, v, v), Z2 = as_t4(x["ci.Zvvoo"], o, o, v, v);
        // Chooses the pair of one-particle records that the builder may write. The pair not chosen
        // is still in r.rec and is expected to keep its values.
        const char* Doo = full ? "ci.Foo" : "ci.do";
        const char* Dvv = full ? "ci.Fvv" : "ci.dv";
        const char* Dvvvv = vvvv ? "ci.Rvvvv" : "";
        if (singles) {
          ccsd_dense(D, as_t2(x["ci.Tvo"], o, v), T2, as_t2(x["ci.Zvo"], o, v), Z2, full,
                     accumulate, o, v);
          ccsd_density_r(Doo, Dvv, "ci.Fvo", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo", "ci.Rvovo",
                         "ci.Rvvvo", Dvvvv, "ci.Tvo", "ci.Tvvoo", "ci.Zvo", "ci.Zvvoo", "ci.Avvoo",
                         "ci.Qoooo", "ci.Qvooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvo", "ci.Qvv", o, v,
                         full, accumulate);
        } else {
          ccd_dense(D, T2, Z2, full, accumulate, o, v);
          ccd_density_r(Doo, Dvv, "ci.Roooo", "ci.Rvvoo", "ci.Rvovo", Dvvvv, "ci.Tvvoo", "ci.Zvvoo",
                        "ci.Avvoo", "ci.Qoooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvv", o, v, full,
                        accumulate);
        }
        // Lists what this combination is expected to write. The maps point into D, so D must stay
        // alive and unmoved until the comparisons below are done.
        std::map<std::string, const vec*> formed{
            {"ci.Roooo", &D.oooo.d}, {"ci.Rvvoo", &D.vvoo.d}, {"ci.Rvovo", &D.vovo.d}};
        formed[Doo] = full ? &D.oo.d : &D.doo;
        formed[Dvv] = full ? &D.vv.d : &D.dvv;
        if (vvvv) formed["ci.Rvvvv"] = &D.vvvv.d;
        if (singles) {
          formed["ci.Fvo"] = &D.vo.d;
          formed["ci.Rvooo"] = &D.vooo.d;
          formed["ci.Rvvvo"] = &D.vvvo.d;
        }
        // Goes through every record of the set, amplitudes and multipliers included, so an input
        // changed by the builder fails as well. The unformed ones are compared exactly because
        // nothing should have written to them.
        for (const auto& [name, shape] : r.rec) {
          if (formed.count(name))
            expect_block(r, name, *formed.at(name), label, run);
          else
            EXPECT_EQ(r.get(name), x[name]) << label << " " << name;
        }
        for (const char* n : scratch_names) EXPECT_FALSE(dic_exists(n)) << n;
        EXPECT_TRUE(dic_exists("ci.before"));
      }
}

TEST_F(store_test, CisdDensityAgainstItsFormulas) {
  cross_run run("cisd_density");
  for (const auto& [o, v] : {std::pair{3, 4}, {2, 3}})
    for (const bool singles : {true, false}) {
      const std::string label = "o" + std::to_string(o) + (singles ? "" : "_nosingles");
      reset_store();
      density_records r(o, v);
      auto x = r.put(7 * o + singles, 0.3);
      // The zeros go both into the map, from which the dense formula is computed, and into the
      // stored record the builder reads; changing one alone would compare two different CI
      // vectors.
      if (!singles) {
        x["ci.Tvo"].assign(x["ci.Tvo"].size(), 0.0);
        put_record(r.rec["ci.Tvo"], x["ci.Tvo"]);
      }
      // The reference starts from zeros although the records still hold random numbers, because
      // the CISD builder is expected to overwrite its blocks.
      dense_density D(o, v);
      const t4 T2 = as_t4(x["ci.Tvvoo"], o, o, v, v);
      cisd_dense(D, as_t2(x["ci.Tvo"], o, v), T2, o, v);
      cisd_density_r("ci.Foo", "ci.Fvo", "ci.Fvv", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo", "ci.Rvovo",
                     "ci.Rvvvo", "ci.Rvvvv", "ci.Tvo", "ci.Tvvoo", o, v);
      expect_block(r, "ci.Foo", D.oo.d, label, run);
      expect_block(r, "ci.Fvv", D.vv.d, label, run);
      expect_block(r, "ci.Fvo", D.vo.d, label, run);
      expect_block(r, "ci.Roooo", D.oooo.d, label, run);
      expect_block(r, "ci.Rvooo", D.vooo.d, label, run);
      expect_block(r, "ci.Rvvoo", D.vvoo.d, label, run);
      expect_block(r, "ci.Rvovo", D.vovo.d, label, run);
      expect_block(r, "ci.Rvvvo", D.vvvo.d, label, run);
      expect_block(r, "ci.Rvvvv", D.vvvv.d, label, run);
      if (!singles) {
        // w = 2 / (1 + s2): the vvoo block starts from w T2^; no vo, vooo, vvvo density.
        EXPECT_EQ(max_abs(r.get("ci.Fvo")), 0.0);
        EXPECT_EQ(max_abs(r.get("ci.Rvooo")), 0.0);
        EXPECT_EQ(max_abs(r.get("ci.Rvvvo")), 0.0);
        const double w = 2.0 / (1.0 + dot_bar(T2, T2));
        // The trace of the oooo block is w/2 sum T2[i][j] . T2^[i][j] = w s2 / 2.
        double trace = 0;
        for (int i = 0; i < o; ++i)
          for (int j = 0; j < o; ++j) trace += D.oooo(i, j, i, j);
        EXPECT_NEAR(trace, 0.5 * w * dot_bar(T2, T2), 1e-12);
      }
    }
}

// ---- The density as the derivative of the coupled-cluster Lagrangian.
//
// With the integral records R (row layouts of the transformation: Roooo[x0][x1][x2][x3] =
// (x3 x1|x2 x0), Rvvoo, Rvooo, Rvvvo likewise, Rvovo[x0][x1][x2][x3] = (x3 x2|x1 x0), Rvvvv =
// (x3 x1|x2 x0)), the Fock block Fvo and the orbital energies, and fixed T, Z:
//   L = (1 - S) E(T) + <Z, G(T)>,  E = <T1|F> + <T2|R>,  S = <Z1|T1> + <Z2|T2>,
// G the residual of the driver before its energy shift, <.|.> the amplitude inner products
// (dot_records_vo, dot_records_vvoo). L is linear in every integral block: a perturbation P of
// one block with the symmetry of the integrals changes L by c_b sum D_b . P, one constant per
// block (and likewise for the orbital energies with the diagonal of Doo, Dvv).

// Random values with the permutational symmetry of the integrals of each record.
vec symmetric_record(const std::string& kind, int o, int v, unsigned seed) {
  // The extents are the letters of kind read backwards, v for virtual and o for occupied: "vooo"
  // gives (o, o, o, v) and "vvvo" gives (o, v, v, v). A kind not named in the tests below would
  // end in the vvvo branch.
  const int n0 = kind == "vvvv" ? v : o;
  const int n1 = kind == "vvvv" || kind == "vvvo" ? v : o;
  const int n2 = kind == "oooo" || kind == "vooo" ? o : v;
  const int n3 = kind == "oooo" ? o : v;
  t4 X(n0, n1, n2, n3);
  X.d = random_values(X.d.size(), seed, 0.5);
  // The averages read X and write Y, so each is taken over unchanged values. A block is averaged
  // over those index exchanges that map it onto itself: eight orders where all four indices are of
  // one type, four for vovo and two for the rest.
  t4 Y = X;
  for (int p = 0; p < n0; ++p)
    for (int q = 0; q < n1; ++q)
      for (int r = 0; r < n2; ++r)
        for (int t = 0; t < n3; ++t) {
          double& y = Y(p, q, r, t);
          if (kind == "oooo" || kind == "vvvv") // (t q|r p): the eight orders of the quartet
            y = (X(p, q, r, t) + X(p, r, q, t) + X(t, q, r, p) + X(t, r, q, p) + X(q, p, t, r) +
                 X(q, t, p, r) + X(r, p, t, q) + X(r, t, p, q)) /
                8;
          else if (kind == "vvoo") // (t q|r p) = (r p|t q)
            y = (X(p, q, r, t) + X(q, p, t, r)) / 2;
          else if (kind == "vovo") // (t r|q p): t <-> r and q <-> p
            y = (X(p, q, r, t) + X(q, p, r, t) + X(p, q, t, r) + X(q, p, t, r)) / 4;
          else if (kind == "vooo") // (t q|r p): r <-> p
            y = (X(p, q, r, t) + X(r, q, p, t)) / 2;
          else // vvvo (t q|r p): t <-> q
            y = (X(p, q, r, t) + X(p, t, r, q)) / 2;
        }
  return Y.d;
}

// Pair-symmetric random amplitudes: X[i][j][a][b] = X[j][i][b][a].
vec pair_symmetric(int o, int v, unsigned seed, double scale) {
  // Scales the random numbers first and averages afterwards, so the elements do not exceed the
  // range drawn.
  t4 X(o, o, v, v);
  X.d = random_values(X.d.size(), seed, scale);
  pair_symmetrize(X);
  return X.d;
}

// Collective: L of the CCD (singles = false) or CCSD driver residual at the stored records;
// the same on every node.
double lagrangian(bool singles, int o, int v) {
  // The scratch records of the residual are named in cc_closed_names and put on a record_stack
  // local to the inner scope. The singles-only ones are added just for CCSD. The scope ends before
  // the broadcast, so the stack's lifetime covers the residual and the dot products.
  cc_closed_names names;
  double L = 0;
  {
    record_stack work;
    if (singles) work.add(names.Gvo, v, o, 1, 0);
    work.add(names.Gvvoo, v, v, o, o);
    if (singles) work.add(names.Avvoo, v, v, o, o);
    work.add(names.Qoo, o, o, 1, 0);
    work.add(names.Qvv, v, v, 1, 0);
    if (singles) work.add(names.Qvo, v, o, 1, 0);
    work.add(names.Qoooo, o, o, o, o);
    if (singles) work.add(names.Qvooo, v, o, o, o);
    work.add(names.Qvvoo, v, v, o, o);
    if (singles)
      ccsd_residual_r(names, o, v);
    else
      ccd_residual_r(names, o, v, 0);
    // The three singles sums stay at zero for CCD, so the one expression for L below serves both
    // methods.
    double e2 = 0, s2 = 0, zg2 = 0, e1 = 0, s1 = 0, zg1 = 0;
    dot_records_vvoo(names.Tvvoo, names.Rvvoo, &e2, 0, 0, 1, o, v);
    dot_records_vvoo(names.Zvvoo, names.Tvvoo, &s2, 0, 0, 1, o, v);
    dot_records_vvoo(names.Zvvoo, names.Gvvoo, &zg2, 0, 0, 1, o, v);
    if (singles) {
      dot_records_vo(names.Tvo, names.Fvo, &e1, 0, 0, 1, v, o);
      dot_records_vo("ci.Zvo", names.Tvo, &s1, 0, 0, 1, v, o);
      dot_records_vo("ci.Zvo", names.Gvo, &zg1, 0, 0, 1, v, o);
    }
    L = (1 - s1 - s2) * (e1 + e2) + zg1 + zg2;
  }
  mp_bcast(&L, 1);
  return L;
}

struct block_case {
  // Ties a stored integral record to the kind that symmetric_record understands; the record name
  // alone does not tell it which index symmetries to impose.
  std::string record, kind;
  double constant; // c_b
};

TEST_F(store_test, DensityIsTheDerivativeOfTheLagrangian) {
  const int o = 3, v = 4;
  const std::vector<block_case> blocks{{"ci.Rvvoo", "vvoo", 1.0}, {"ci.Roooo", "oooo", 1.0},
                                       {"ci.Rvovo", "vovo", 1.0}, {"ci.Rvvvv", "vvvv", 1.0},
                                       {"ci.Rvooo", "vooo", 1.0}, {"ci.Rvvvo", "vvvo", 1.0}};
  for (const bool singles : {false, true}) {
    SCOPED_TRACE(singles ? "CCSD" : "CCD");
    reset_store();
    density_records r(o, v);
    auto x = r.put(77, 0.1);
    for (const block_case& b : blocks) {
      // The integral blocks filled by put have no permutational symmetry, so they are replaced, in
      // the map as well as in the store. The perturbations added later start from the values in
      // the map.
      x[b.record] = symmetric_record(b.kind, o, v, 300 + b.kind[1] + 7 * b.kind[3]);
      put_record(r.rec.at(b.record), x[b.record]);
    }
    for (const char* t : {"ci.Tvvoo", "ci.Zvvoo"}) {
      // The character at position 3 of the name is T or Z and selects the seed. The amplitudes
      // need the pair symmetry here, since L and the density are compared through two different
      // sets of formulas.
      x[t] = pair_symmetric(o, v, t[3] == 'T' ? 5 : 6, 0.1);
      put_record(r.rec.at(t), x[t]);
    }
    if (!singles) {
      // CCD forms no vo density that could be contracted with this block, so it is set to zero and
      // is not perturbed either.
      x["ci.Fvo"].assign(x["ci.Fvo"].size(), 0.0);
      put_record(r.rec.at("ci.Fvo"), x["ci.Fvo"]);
    }
    const test_record eo{"ci.eo", o, 1, 1, 0, 1}, ev{"ci.ev", v, 1, 1, 0, 1};
    vec e_o = random_values(o, 8, 0.3), e_v = random_values(v, 9, 0.3);
    // Moves the occupied energies down and the virtual ones up by 1, which keeps the two groups
    // apart around zero. They are stored as ci.eo and ci.ev, outside density_records.
    for (double& e : e_o) e -= 1.0;
    for (double& e : e_v) e += 1.0;
    put_record(eo, e_o);
    put_record(ev, e_v);

    // L at the stored records and after each perturbation, before the builder overwrites them.
    const double L0 = lagrangian(singles, o, v);
    // Because L is linear in each block, the difference after one finite perturbation is the exact
    // derivative along it. No small step is needed, and the check loses no digits to one.
    std::map<std::string, vec> perturbation;
    std::map<std::string, double> change;
    for (const block_case& b : blocks) {
      if (!singles && (b.kind == "vooo" || b.kind == "vvvo")) continue;
      perturbation[b.record] = symmetric_record(b.kind, o, v, 500 + b.kind[2]);
      vec shifted = x[b.record];
      for (std::size_t k = 0; k < shifted.size(); ++k) shifted[k] += perturbation[b.record][k];
      put_record(r.rec.at(b.record), shifted);
      change[b.record] = lagrangian(singles, o, v) - L0;
      // The block is put back before the next one is changed, so each entry of change belongs to
      // one perturbation, and the builder later starts from the unperturbed records.
      put_record(r.rec.at(b.record), x[b.record]);
    }
    if (singles) {
      perturbation["ci.Fvo"] = random_values(o * v, 600, 0.5);
      vec shifted = x["ci.Fvo"];
      for (int k = 0; k < o * v; ++k) shifted[k] += perturbation["ci.Fvo"][k];
      put_record(r.rec.at("ci.Fvo"), shifted);
      change["ci.Fvo"] = lagrangian(singles, o, v) - L0;
      put_record(r.rec.at("ci.Fvo"), x["ci.Fvo"]);
    }
    // Position 4 of the names separates o from v. The perturbation of an energy changes a diagonal
    // quantity only, so it is compared with the diagonal of the oo or vv density.
    for (const auto& [name, e] : {std::pair{"ci.eo", &e_o}, {"ci.ev", &e_v}}) {
      const int count = static_cast<int>(e->size());
      perturbation[name] = random_values(count, name[4] == 'o' ? 700 : 701, 0.5);
      vec shifted = *e;
      for (int k = 0; k < count; ++k) shifted[k] += perturbation[name][k];
      put_record(name[4] == 'o' ? eo : ev, shifted);
      change[name] = lagrangian(singles, o, v) - L0;
      put_record(name[4] == 'o' ? eo : ev, *e);
    }

    // CCSD with diagonal one-particle blocks, CCD with full ones.
    if (singles)
      ccsd_density_r("ci.do", "ci.dv", "ci.Fvo", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo", "ci.Rvovo",
                     "ci.Rvvvo", "ci.Rvvvv", "ci.Tvo", "ci.Tvvoo", "ci.Zvo", "ci.Zvvoo", "ci.Avvoo",
                     "ci.Qoooo", "ci.Qvooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvo", "ci.Qvv", o, v, 0, 0);
    else
      ccd_density_r("ci.Foo", "ci.Fvv", "ci.Roooo", "ci.Rvvoo", "ci.Rvovo", "ci.Rvvvv", "ci.Tvvoo",
                    "ci.Zvvoo", "ci.Avvoo", "ci.Qoooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvv", o, v, 1, 0);
    for (const auto& [name, p] : perturbation) {
      vec d;
      // The energies have no density record of their own name. CCSD was run with diagonal blocks,
      // which are used directly; for CCD the diagonal is picked from the full matrix, element k *
      // m + k, for example 2 * 4 + 2 = 10 for the third virtual orbital.
      if (name == "ci.eo" || name == "ci.ev") {
        const bool occ = name == "ci.eo";
        if (singles) {
          d = r.get(occ ? "ci.do" : "ci.dv");
        } else {
          const vec full = r.get(occ ? "ci.Foo" : "ci.Fvv");
          const int m = occ ? o : v;
          for (int k = 0; k < m; ++k) d.push_back(full[k * m + k]);
        }
      } else {
        d = r.get(name);
      }
      // c_b = 1 for every block: L changes by sum D . P.
      EXPECT_NEAR(change[name], dot_product(d, p), 1e-11 * std::max(1.0, std::fabs(change[name])))
          << name;
      // Guards against an empty agreement: if a perturbation did not reach L at all, both sides
      // could be near zero and the comparison above would pass.
      EXPECT_GT(std::fabs(change[name]), 1e-4) << name;
    }
  }
}

// Water/STO-3G (frozen O 1s): at converged amplitudes the residual vanishes, so the Lagrangian is
// the correlation energy for any Z: the density blocks contracted with the Fock blocks and the
// integral records give the driver's E(corr) (CCD and CCSD with random multipliers; CISD, whose
// density is that of the normalised CI vector).
TEST_F(store_test, DensityContractsToTheCorrelationEnergyOnWater) {
  constexpr int N = water_N, Nc = water_Nc, o = water_No, v = water_Nv;
  for (const char* method : {"CCD", "CCSD", "CISD"}) {
    SCOPED_TRACE(method);
    // The records are rebuilt for each method because the density builder writes its result over
    // the Fock and integral blocks of the previous pass.
    water_closed_records();
    const std::string m = method;
    cc_closed_counts c;
    // The convergence threshold is set below the 1e-10 allowed for the energy, since for CCD and
    // CCSD the remaining residual enters the contraction weighted by the random multipliers.
    c.N = N, c.Nc = Nc, c.No = o, c.Nv = v, c.n = 100, c.k = 5, c.tau = 1e-12;
    cc_iteration_result out;
    double E = 0;
    capture_stdout([&] {
      out = m == "CCD"    ? ccd_solve_r({}, c, 0.0, &E)
            : m == "CCSD" ? ccsd_solve_r({}, c, 0.0, &E)
                          : cisd_solve_r({}, c, 0.0, &E);
    });
    ASSERT_TRUE(out.converged);
    // Only the names and shapes are wanted here. put is not called, as it would replace the
    // integrals and the converged amplitudes by random numbers.
    density_records r(o, v);
    if (m != "CISD") {
      alloc_dist_record("ci.Zvo", v, o, 1, 0, 1);
      put_record(r.rec.at("ci.Zvo"), random_values(o * v, 31, 0.2));
      put_record(r.rec.at("ci.Zvvoo"), pair_symmetric(o, v, 32, 0.2));
    }
    // The Fock and integral blocks have to be gathered before the builder runs, because the
    // density comes back under the same record names.
    std::map<std::string, vec> x;
    for (const char* n : {"ci.Foo", "ci.Fvv", "ci.Fvo", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo",
                          "ci.Rvovo", "ci.Rvvvo", "ci.Rvvvv"})
      x[n] = r.get(n);
    std::vector<std::string> blocks{"ci.Foo",   "ci.Fvv",   "ci.Roooo",
                                    "ci.Rvvoo", "ci.Rvovo", "ci.Rvvvv"};
    if (m == "CCD") {
      ccd_density_r("ci.Foo", "ci.Fvv", "ci.Roooo", "ci.Rvvoo", "ci.Rvovo", "ci.Rvvvv", "ci.Tvvoo",
                    "ci.Zvvoo", "ci.Avvoo", "ci.Qoooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvv", o, v, 1, 0);
    } else {
      // The CCD blocks are extended by the three that need singles. CISD uses the same list as
      // CCSD, though its builder takes vo before vv.
      for (const char* n : {"ci.Fvo", "ci.Rvooo", "ci.Rvvvo"}) blocks.push_back(n);
      if (m == "CCSD")
        ccsd_density_r("ci.Foo", "ci.Fvv", "ci.Fvo", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo", "ci.Rvovo",
                       "ci.Rvvvo", "ci.Rvvvv", "ci.Tvo", "ci.Tvvoo", "ci.Zvo", "ci.Zvvoo",
                       "ci.Avvoo", "ci.Qoooo", "ci.Qvooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvo", "ci.Qvv",
                       o, v, 1, 0);
      else
        cisd_density_r("ci.Foo", "ci.Fvo", "ci.Fvv", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo", "ci.Rvovo",
                       "ci.Rvvvo", "ci.Rvvvv", "ci.Tvo", "ci.Tvvoo", o, v);
    }
    double contracted = 0;
    // r.get now returns density blocks and x still holds the integrals gathered earlier. The sum
    // needs no extra factor per block, in agreement with the constants of 1 found in the
    // derivative test.
    for (const std::string& b : blocks) contracted += dot_product(r.get(b), x[b]);
    if (mp_master()) {
      // A correlation energy near zero would make the comparison below meaningless, so a clearly
      // negative one is required first.
      EXPECT_LT(out.E, -1e-2);
      EXPECT_NEAR(contracted, out.E, 1e-10);
    }
  }
}

// The unrelaxed dipole of distorted water/cc-pVDZ (O 1s frozen): the SCF dipole plus the
// one-particle blocks (oo, vv, vo) of the density contracted with the MO dipole integrals, with T
// and Z (CCSD) or the normalised CI vector (CISD) converged, against psi4 1.3.2's expectation-value
// dipoles "CC DIPOLE" of properties('ccsd') and "CI DIPOLE" of detci's properties('cisd')
// (reference/cc_dipole_psi4.json, "h2o_distorted", made by cc_dipole_psi4.py beside it), au;
// both agree to 1e-9.
TEST_F(store_test, UnrelaxedDipolesOfWaterAgainstPsi4) {
  // The counts must add up to the basis size: N = 24 functions with v = 19 virtual orbitals leave
  // Nc + o = 5 doubly occupied ones, one of them the frozen O 1s.
  constexpr int N = 24, Nc = water_Nc, o = water_No, v = 19;
  struct dipole_case {
    const char* method;
    double psi4[3];
  };
  const dipole_case cases[] = {
      {"CCSD", {0.009628577135703531, 0.7835735405429005, -0.13311736029269383}},
      {"CISD", {0.00918817048271836, 0.7952108859532311, -0.1349415732614878}}};
  const double scf_psi4[3] = {0.00809157761985202, 0.8399884156526589, -0.14211729198540746};
  for (const dipole_case& dc : cases) {
    SCOPED_TRACE(dc.method);
    const bool cc = std::string(dc.method) == "CCSD";
    water_closed_records("cc-pvdz.in", N, v);
    cc_closed_counts c;
    c.N = N, c.Nc = Nc, c.No = o, c.Nv = v, c.n = 100, c.k = 5, c.tau = 1e-10;
    cc_iteration_result out, z;
    double E = 0;
    capture_stdout([&] { out = cc ? ccsd_solve_r({}, c, 0.0, &E) : cisd_solve_r({}, c, 0.0, &E); });
    ASSERT_TRUE(out.converged);
    density_records r(o, v);
    if (cc) {
      alloc_dist_record("ci.Zvo", v, o, 1, 0, 1);
      // The response equations supply the multipliers, which have to be the converged ones here: a
      // dipole is not one of the quantities for which arbitrary Z give the right answer. CISD
      // needs no such step, as its density follows from the CI vector alone.
      capture_stdout([&] { z = ccsd_response_solve_r({}, cc_response_names{}, c, 0); });
      ASSERT_TRUE(z.converged);
      ccsd_density_r("ci.Foo", "ci.Fvv", "ci.Fvo", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo", "ci.Rvovo",
                     "ci.Rvvvo", "ci.Rvvvv", "ci.Tvo", "ci.Tvvoo", "ci.Zvo", "ci.Zvvoo", "ci.Avvoo",
                     "ci.Qoooo", "ci.Qvooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvo", "ci.Qvv", o, v, 1, 0);
    } else {
      cisd_density_r("ci.Foo", "ci.Fvo", "ci.Fvv", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo", "ci.Rvovo",
                     "ci.Rvvvo", "ci.Rvvvv", "ci.Tvo", "ci.Tvvoo", o, v);
    }
    const vec doo = r.get("ci.Foo"), dvv = r.get("ci.Fvv"), dvo = r.get("ci.Fvo");
    // The blocks are gathered before this point, so the processes that leave the loop body here
    // have taken part in the gathers as well.
    if (!mp_master()) continue;
    const vec C = read_doubles("Ca"), sxyz = read_doubles("Sxyz");
    const i64 pk = packed_size(N);
    // <p| r_k |q> of orbitals p, q (column p of Ca at p N).
    const auto mo = [&](int k, int p, int q) {
      // Sxyz holds one packed triangle per direction, found at k * pk. A pair of basis functions
      // is stored once, hence the larger index first in packed_slot, while the double loop runs
      // over both orders.
      double s = 0;
      for (int m = 0; m < N; ++m)
        for (int n = 0; n < N; ++n)
          s += C[i64{p} * N + m] * sxyz[k * pk + packed_slot(std::max(m, n), std::min(m, n))] *
               C[i64{q} * N + n];
      return s;
    };
    // Orbitals are ordered frozen, active occupied, virtual. The density blocks count from the
    // first active orbital, so their indices need the offset Nc for occupied and first_v for
    // virtual ones.
    const int first_v = Nc + o;
    for (int k = 0; k < 3; ++k) {
      double nuclear = 0;
      for (int a = 0; a < 3; ++a)
        nuclear += eri_store_test::water_z[a] * eri_store_test::water_xyz[3 * a + k];
      double scf = 0, corr = 0;
      // The SCF part includes the frozen orbital and has the factor 2 for double occupation. The
      // correlation part has no frozen contribution, because the density blocks cover active
      // orbitals alone.
      for (int i = 0; i < first_v; ++i) scf += 2 * mo(k, i, i);
      for (int i = 0; i < o; ++i)
        for (int j = 0; j < o; ++j) corr += doo[j * o + i] * mo(k, Nc + i, Nc + j);
      for (int a = 0; a < v; ++a)
        for (int b = 0; b < v; ++b) corr += dvv[b * v + a] * mo(k, first_v + a, first_v + b);
      // The vo block is contracted once, without a mirrored ov sum, since its elements already
      // carry both halves, as the leading term 2 Z1 + 2 T1 of the CCSD formula shows.
      for (int i = 0; i < o; ++i)
        for (int a = 0; a < v; ++a) corr += dvo[i * v + a] * mo(k, first_v + a, Nc + i);
      // Electrons carry negative charge, so their expectation values are subtracted from the
      // nuclear sum. Checking the SCF part by itself first tells a wrong integral or orbital from
      // a wrong density.
      EXPECT_NEAR(nuclear - scf, scf_psi4[k], 1e-8) << "SCF dipole " << k;
      EXPECT_NEAR(nuclear - scf - corr, dc.psi4[k], 1e-8) << "dipole " << k;
    }
  }
}

// ccsd_density_along_r: the blocks gain the derivative along U of what the CCSD builder adds with
// accumulate 1 (the five-point difference of the dense formulas, exact for their quartic in
// the step), the oo, vv and vvoo blocks already there symmetrised; with and without vvvv; the
// scratch records are gone; a record of another shape is refused.
TEST_F(store_test, CcsdDensityAlongUIsTheDerivativeOfItsFormulas) {
  cross_run run("cc_density_along");
  for (const auto& [o, v, vvvv] : {std::tuple{3, 4, true}, {2, 5, false}}) {
    const std::string label = "along_o" + std::to_string(o) + (vvvv ? "" : "_novvvv");
    reset_store();
    density_records r(o, v);
    // The direction U is added to r.rec, so the closing loop over the records also verifies that
    // the builder leaves it unchanged.
    r.rec["ci.Uvo"] = {"ci.Uvo", v, o, 1, 0, 1};
    r.rec["ci.Uvvoo"] = {"ci.Uvvoo", v, v, o, o, 1};
    auto x = r.put(7 * o + vvvv, 0.3);
    x["ci.Uvo"] = random_values(static_cast<std::size_t>(o) * v, 91, 0.3);
    x["ci.Uvvoo"] = random_values(static_cast<std::size_t>(o) * o * v * v, 92, 0.3);
    put_record(r.rec.at("ci.Uvo"), x["ci.Uvo"]);
    put_record(r.rec.at("ci.Uvvoo"), x["ci.Uvvoo"]);
    const t2 T1 = as_t2(x["ci.Tvo"], o, v), U1 = as_t2(x["ci.Uvo"], o, v),
             Z1 = as_t2(x["ci.Zvo"], o, v);
    const t4 T2 = as_t4(x["ci.Tvvoo"], o, o, v, v), U2 = as_t4(x["ci.Uvvoo"], o, o, v, v),
             Z2 = as_t4(x["ci.Zvvoo"], o, o, v, v);
    // The reference begins with the old contents, averaged in the way the builder does it. The
    // derivative added afterwards needs no further averaging, as ccsd_dense returns its blocks
    // symmetrised.
    dense_density D = dense_from(x, o, v);
    symmetrize(D.oo);
    symmetrize(D.vv);
    pair_symmetrize(D.vvoo);
    // The combination is (8 f(h) - 8 f(-h) - f(2h) + f(-2h)) / (12 h). For f(t) = t it gives (16 h
    // - 4 h) / (12 h) = 1, and for t^4 the terms cancel to 0 as they should. With h = 0.25 the
    // steps are exact in binary.
    const double h = 0.25, step[4] = {h, -h, 2 * h, -2 * h}, weight[4] = {8, -8, -1, 1};
    for (int s = 0; s < 4; ++s) {
      t2 T1s = T1;
      t4 T2s = T2;
      for (std::size_t k = 0; k < T1s.d.size(); ++k) T1s.d[k] += step[s] * U1.d[k];
      for (std::size_t k = 0; k < T2s.d.size(); ++k) T2s.d[k] += step[s] * U2.d[k];
      // P starts at zero and accumulate is 1, so it contains just what the builder adds. With
      // accumulate 0 the reference term linear in T would be included, and its derivative 2 U1 and
      // U2^ would appear in the vo and vvoo blocks. The multipliers are held fixed while T moves.
      dense_density P(o, v);
      ccsd_dense(P, T1s, T2s, Z1, Z2, true, true, o, v);
      const double w = weight[s] / (12 * h);
      for (const auto& [to, from] : {std::pair{&D.oo.d, &P.oo.d},
                                     {&D.vv.d, &P.vv.d},
                                     {&D.vo.d, &P.vo.d},
                                     {&D.oooo.d, &P.oooo.d},
                                     {&D.vooo.d, &P.vooo.d},
                                     {&D.vvoo.d, &P.vvoo.d},
                                     {&D.vovo.d, &P.vovo.d},
                                     {&D.vvvo.d, &P.vvvo.d},
                                     {&D.vvvv.d, &P.vvvv.d}})
        for (std::size_t k = 0; k < to->size(); ++k) (*to)[k] += w * (*from)[k];
    }
    alloc_dist_record("ci.before", 1, 1, 1, 0, 1);
    ccsd_density_along_r({"ci.Foo", "ci.Fvv", "ci.Fvo", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo",
                          "ci.Rvovo", "ci.Rvvvo", vvvv ? "ci.Rvvvv" : ""},
                         "ci.Tvo", "ci.Tvvoo", "ci.Uvo", "ci.Uvvoo", "ci.Zvo", "ci.Zvvoo", o, v);
    const std::map<std::string, const vec*> formed{
        {"ci.Foo", &D.oo.d},     {"ci.Fvv", &D.vv.d},     {"ci.Fvo", &D.vo.d},
        {"ci.Roooo", &D.oooo.d}, {"ci.Rvooo", &D.vooo.d}, {"ci.Rvvoo", &D.vvoo.d},
        {"ci.Rvovo", &D.vovo.d}, {"ci.Rvvvo", &D.vvvo.d}, {"ci.Rvvvv", &D.vvvv.d}};
    for (const auto& [name, shape] : r.rec) {
      // In the case without vvvv the record still exists with its random values, and it falls into
      // the branch that demands no change.
      if (formed.count(name) && (vvvv || name != "ci.Rvvvv"))
        expect_block(r, name, *formed.at(name), label, run);
      else
        EXPECT_EQ(r.get(name), x[name]) << label << " " << name;
    }
    for (const char* n : scratch_names) EXPECT_FALSE(dic_exists(n)) << n;
    // These scratch records belong to the derivative builder and come on top of the shared list in
    // scratch_names.
    for (const char* n : {"ci.dAvvoo", "ci.dQoo", "ci.dQvo", "ci.dQoooo"})
      EXPECT_FALSE(dic_exists(n)) << n;
    EXPECT_TRUE(dic_exists("ci.before"));
  }
  // Singles of a calculation with five virtual orbitals.
  reset_store();
  // The record ci.Uvo is made consistently with five virtual orbitals while the call says v = 4,
  // so the stop has to come from the builder's own check of the shapes.
  density_records r(3, 4);
  r.rec["ci.Uvo"] = {"ci.Uvo", 5, 3, 1, 0, 1};
  r.rec["ci.Uvvoo"] = {"ci.Uvvoo", 4, 4, 3, 3, 1};
  r.put(5, 0.3);
  expect_collective_stop(
      [&] {
        ccsd_density_along_r({"ci.Foo", "ci.Fvv", "ci.Fvo", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo",
                              "ci.Rvovo", "ci.Rvvvo", "ci.Rvvvv"},
                             "ci.Tvo", "ci.Tvvoo", "ci.Uvo", "ci.Uvvoo", "ci.Zvo", "ci.Zvvoo", 3,
                             4);
      },
      "density record ci.Uvo holds ");
}

TEST_F(store_test, DensityBuildersRefuseRecordsOfAnotherShape) {
  const int o = 3, v = 4;
  density_records r(o, v);
  // The multipliers of a calculation with five virtual orbitals.
  r.rec["ci.Zvvoo"] = {"ci.Zvvoo", 5, 5, o, o, 1};
  r.put(1, 0.3);
  // Kept to show that the refused call stopped before it wrote to a result block: the vvoo density
  // would otherwise have replaced these values.
  const auto before = r.get("ci.Rvvoo");
  expect_collective_stop(
      [&] {
        ccd_density_r("ci.Foo", "ci.Fvv", "ci.Roooo", "ci.Rvvoo", "ci.Rvovo", "", "ci.Tvvoo",
                      "ci.Zvvoo", "ci.Avvoo", "ci.Qoooo", "ci.Qvvoo", "ci.Qoo", "ci.Qvv", o, v, 1,
                      0);
      },
      "density record ci.Zvvoo holds ");
  EXPECT_EQ(r.get("ci.Rvvoo"), before);
  // oo, vv, vo named in the order of the CCSD builder.
  expect_collective_stop(
      [&] {
        // With the names in this order ci.Fvo stands where the vv block is expected. It holds 4 *
        // 3 doubles, 96 bytes, where 4 * 4 doubles, 128 bytes, are needed.
        cisd_density_r("ci.Foo", "ci.Fvv", "ci.Fvo", "ci.Roooo", "ci.Rvooo", "ci.Rvvoo", "ci.Rvovo",
                       "ci.Rvvvo", "", "ci.Tvo", "ci.Tvvoo", o, v);
      },
      "density record ci.Fvo holds 96 bytes, 128 expected");
}

} // namespace
} // namespace molvane
