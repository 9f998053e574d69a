/*
 * Builds Coulomb and exchange Fock terms, the two-particle density and the closed-shell
 * polarisability from a list of integrals in which one pair lies on one atom. The first three walk
 * the list column by column in one shared pair order, which must match the order in which the list
 * was filled. Densities arrive in the orthogonalised basis and are carried to the basis on both
 * sides or on one before they meet the integrals. The Fock routines add to their output, which
 * lets the polarisability solver stack Coulomb and exchange into one response matrix at each step.
 */
#include "semiempirical/nddo/nddo_mixed.h"

#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "semiempirical/nddo/nddo_atoms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Calls f(column, mu, nu) for every one-centre pair mu >= nu (global indices) in the order of
// the list's columns.
template <class F> void for_each_onecentre_pair(const nddo_mixed_list& m, F&& f) {
  // An atom with n functions gives n(n+1)/2 columns: with 4 functions on atom 0 and 1 on atom 1,
  // columns 0 to 9 belong to atom 0 and column 10 is the pair (4, 4).
  i64 column = 0;
  for (int K = 0; K < m.atoms; ++K)
    for (int k = 0; k < m.first[K + 1] - m.first[K]; ++k)
      for (int l = 0; l <= k; ++l) f(column++, m.first[K] + k, m.first[K] + l);
}

int function_count(const nddo_mixed_list& m) {
  return m.first[m.atoms];
}

// out = S^-1/2 P S^-1/2 (packed).
void sandwich(const double* P, double* out, const nddo_mixed_list& m) {
  const int nf = function_count(m);
  std::vector<double> T(i64{nf} * nf);
  mat_mult_serial(P, m.Sm, T.data(), nf, nf, nf, mode_packed, mode_packed, mode_dense, 1.0, 0.0);
  mat_mult_serial(m.Sm, T.data(), out, nf, nf, nf, mode_packed, mode_dense, mode_packed, 1.0, 0.0);
}

// H = S^-1/2 D' (dense, rows in the basis).
std::vector<double> half_transformed(const double* Dsp, const nddo_mixed_list& m) {
  const int nf = function_count(m);
  std::vector<double> H(i64{nf} * nf);
  mat_mult_serial(m.Sm, Dsp, H.data(), nf, nf, nf, mode_packed, mode_packed, mode_dense, 1.0, 0.0);
  return H;
}

std::vector<double> unpack(const double* P, int n) {
  std::vector<double> D(i64{n} * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) D[i64{i} * n + j] = D[i64{j} * n + i] = P[packed_slot(i, j)];
  return D;
}

// The packed matrix with every off-diagonal element doubled: its dot product with a packed
// matrix is the sum over ordered index pairs.
std::vector<double> ordered_weights(const double* P, int n) {
  // Packed (1, 2, 3) becomes (1, 4, 3); its dot product with packed (5, 6, 7) is 50, as for the
  // full 2 x 2 matrices.
  std::vector<double> w(P, P + packed_size(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) w[packed_slot(i, j)] *= 2.0;
  return w;
}

// Atom of every function.
std::vector<int> atom_of(const nddo_mixed_list& m) {
  std::vector<int> atom(function_count(m));
  for (int K = 0; K < m.atoms; ++K)
    for (int k = m.first[K]; k < m.first[K + 1]; ++k) atom[k] = K;
  return atom;
}

} // namespace

void nddo_coulomb_mixed(double* F, double* J2out, const double* Dp, const nddo_mixed_list& m) {
  const int nf = function_count(m);
  const i64 nh = packed_size(nf);
  std::vector<double> D(nh), J2(nh, 0.0);
  sandwich(Dp, D.data(), m);
  const std::vector<double> Dw = ordered_weights(D.data(), nf), Dpw = ordered_weights(Dp, nf);
  // The one-centre part of the orthogonalised density, weighted, in the basis-pair layout.
  std::vector<double> onecentre(nh, 0.0);
  for_each_onecentre_pair(
      m, [&](i64, int mu, int nu) { onecentre[packed_slot(mu, nu)] = Dpw[packed_slot(mu, nu)]; });
  for_each_onecentre_pair(m, [&](i64 column, int mu, int nu) {
    const double* col = m.list + nh * column;
    const i64 e = packed_slot(mu, nu);
    // Integrals with both pairs one-centre also reach F through J2, so their share is taken out
    // here. For a single function with integral g and S^-1/2 = 1, the two dot products cancel and
    // F gains g D' from J2 alone.
    F[e] += vec_dot(col, Dw.data(), nh) - vec_dot(col, onecentre.data(), nh);
    vec_axpy(J2.data(), col, Dpw[e], nh);
  });
  std::vector<double> T(nh);
  sandwich(J2.data(), T.data(), m);
  vec_axpy(F, T.data(), 1.0, nh);
  if (J2out) vec_copy(J2out, J2.data(), nh);
}

// For one function with spin density d, integral g and S^-1/2 = 1, K1 is g d and K2 is -2 g d, so
// F changes by g d - 2 g d = -g d: K1 takes back what K2 counts twice.
void nddo_exchange_mixed(double* F, double* K2out, const double* Dsp, const nddo_mixed_list& m) {
  const int nf = function_count(m);
  const i64 nh = packed_size(nf), nn = i64{nf} * nf;
  const std::vector<double> H = half_transformed(Dsp, m), Dd = unpack(Dsp, nf);
  const std::vector<int> atom = atom_of(m);
  std::vector<double> K2(nn, 0.0), K1(nn, 0.0);
  for_each_onecentre_pair(m, [&](i64 column, int mu, int nu) {
    const double* col = m.list + nh * column;
    // K2(:, mu) -= 2 (mu nu|..) H(:, nu), and the same with mu and nu exchanged.
    mat_mult_serial(col, H.data() + i64{nu} * nf, K2.data() + i64{mu} * nf, nf, nf, 1, mode_packed,
                    mode_dense, mode_dense, -2.0, 1.0);
    if (mu != nu)
      mat_mult_serial(col, H.data() + i64{mu} * nf, K2.data() + i64{nu} * nf, nf, nf, 1,
                      mode_packed, mode_dense, mode_dense, -2.0, 1.0);
    // K1(a, c) += (ab|cd) D'(b, d) over the one-centre ket pairs of every atom.
    const int ab[2][2] = {{mu, nu}, {nu, mu}};
    for (int K = 0; K < m.atoms; ++K)
      for (int c = m.first[K]; c < m.first[K + 1]; ++c)
        for (int d = m.first[K]; d < m.first[K + 1]; ++d) {
          // c and d run through both orders, so c < d occurs here. Their atom need not be that of
          // mu and nu, which lets K1 couple different atoms.
          const double g = col[nddo_pair(c, d)];
          for (int o = 0; o < (mu != nu ? 2 : 1); ++o)
            K1[i64{ab[o][0]} * nf + c] += g * Dd[i64{ab[o][1]} * nf + d];
        }
  });
  // Only the rows of K2 are in the basis, so S^-1/2 acts from the left alone.
  std::vector<double> T(nn);
  mat_mult_serial(m.Sm, K2.data(), T.data(), nf, nf, nf, mode_packed, mode_dense, mode_dense, 1.0,
                  0.0);
  for (int i = 0; i < nf; ++i)
    for (int j = 0; j <= i; ++j)
      F[packed_slot(i, j)] += 0.5 * (K1[i64{i} * nf + j] + K1[i64{j} * nf + i]) +
                              0.5 * (T[i64{j} * nf + i] + T[i64{i} * nf + j]);
  if (K2out) vec_copy(K2out, K2.data(), nn);
}

void nddo_density2_mixed(double* P2, const double* Da, const double* Db, const nddo_mixed_list& m) {
  const int nf = function_count(m);
  const i64 nh = packed_size(nf);
  std::vector<double> Dp(Da, Da + nh), D(nh);
  // Without Db, Da is taken as the density of one spin and the total is 2 Da.
  vec_axpy(Dp.data(), Db ? Db : Da, 1.0, nh);
  sandwich(Dp.data(), D.data(), m);
  const std::vector<double> Ha = half_transformed(Da, m), Hb = Db ? half_transformed(Db, m) : Ha;
  const std::vector<double> Aa = unpack(Da, nf), Ab = Db ? unpack(Db, nf) : Aa;
  const std::vector<int> atom = atom_of(m);
  auto at = [nf](int row, int col) { return i64{col} * nf + row; };
  for_each_onecentre_pair(m, [&](i64 column, int mu, int nu) {
    double* out = P2 + nh * column;
    const double de = Dp[packed_slot(mu, nu)];
    for (int la = 0; la < nf; ++la)
      for (int si = 0; si <= la; ++si) {
        // Exchange is averaged over the two orders of la and si because one element serves both.
        // With one function, S^-1/2 = 1, Da = 1 and Db null, this gives 4 - 2 = 2, the one-centre
        // part below adds -2 + 1 = -1, and the stored value is 1.
        const i64 p = packed_slot(la, si);
        double v =
            de * D[p] - 0.5 * (Ha[at(si, nu)] * Ha[at(la, mu)] + Ha[at(la, nu)] * Ha[at(si, mu)] +
                               Hb[at(si, nu)] * Hb[at(la, mu)] + Hb[at(la, nu)] * Hb[at(si, mu)]);
        if (atom[la] == atom[si])
          v += -0.5 * de * Dp[p] +
               0.25 * (Aa[at(si, nu)] * Aa[at(la, mu)] + Aa[at(la, nu)] * Aa[at(si, mu)] +
                       Ab[at(si, nu)] * Ab[at(la, mu)] + Ab[at(la, nu)] * Ab[at(si, mu)]);
        out[p] = v;
      }
  });
}

bool nddo_polarizability(double* alpha, const nddo_mixed_list& m, const double* mu, const double* V,
                         const double* e, int na, int nb, int nf, bool print) {
  std::fill(alpha, alpha + 9, 0.0);
  // An open shell returns true with a zero tensor, so the return value alone does not tell it from
  // a converged result.
  if (na != nb) {
    if (print) std::printf(" open shell: no polarisability is computed\n");
    return true;
  }
  const int no = na, nv = nf - na;
  const i64 n = i64{no} * nv, nh = packed_size(nf);
  if (n == 0) return true;
  const double* Vo = V;
  const double* Vv = V + i64{no} * nf;
  // Gaps, and the preconditioner's gaps shifted as the solvers shift them.
  std::vector<double> gap(n), pre(n);
  double smallest = 1e300;
  for (int o = 0; o < no; ++o)
    for (int v = 0; v < nv; ++v) {
      gap[i64{o} * nv + v] = e[no + v] - e[o];
      smallest = std::min(smallest, gap[i64{o} * nv + v]);
    }
  // Keeps the divisors in pre at about 0.25 or more, even with tiny or negative gaps: a smallest
  // gap of 0.1 shifts all by 0.15, one of 0.5 shifts nothing. The gaps in the equation itself stay
  // unshifted, so the shift alters the path to the solution, not the solution.
  const double shift = std::max(0.0, 0.25 - smallest);
  for (i64 k = 0; k < n; ++k) pre[k] = gap[k] + shift;
  // Right-hand sides b_k(o, v) = v_v^T (S^-1/2 mu_k S^-1/2) v_o, at o nv + v.
  std::vector<double> b(3 * n), T(i64{nf} * std::max(no, 1)), M(nh);
  auto project = [&](const double* F, double* out) { // out(o, v) = v_v^T F v_o, at o nv + v
    mat_mult_serial(F, Vo, T.data(), nf, nf, no, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    mat_mult_serial(Vv, T.data(), out, nv, nf, no, mode_transposed, mode_dense, mode_dense, 1.0,
                    0.0);
  };
  for (int k = 0; k < 3; ++k) {
    sandwich(mu + k * nh, M.data(), m);
    project(M.data(), b.data() + k * n);
  }
  std::vector<double> x(3 * n, 0.0), r(n), p(n), q(n), D1(nh), F1(nh), Y(i64{nf} * no);
  bool converged = true;
  for (int k = 0; k < 3; ++k) {
    double* xk = x.data() + k * n;
    // x starts at zero and r = b + A x is updated along with it, so the loop solves A x = -b, A
    // being the gaps plus the two-electron response.
    vec_copy(r.data(), b.data() + k * n, n);
    bool done = false;
    for (int step = 0; step < 64; ++step) {
      for (i64 j = 0; j < n; ++j) {
        p[j] = r[j] / pre[j];
        q[j] = gap[j] * p[j];
      }
      // D1 = Vv p Vo^T + Vo p^T Vv^T, p read as the nv x no matrix.
      mat_mult_serial(Vv, p.data(), Y.data(), nf, nv, no, mode_dense, mode_dense, mode_dense, 1.0,
                      0.0);
      vec_fill(D1.data(), 0.0, nh);
      for (int i = 0; i < nf; ++i)
        for (int j = 0; j <= i; ++j) {
          double s = 0;
          for (int o = 0; o < no; ++o)
            s +=
                Y[i64{o} * nf + i] * Vo[i64{o} * nf + j] + Vo[i64{o} * nf + i] * Y[i64{o} * nf + j];
          D1[packed_slot(i, j)] = s;
        }
      vec_fill(F1.data(), 0.0, nh);
      nddo_coulomb_mixed(F1.data(), nullptr, D1.data(), m);
      // D1 is the response of one spin while Coulomb needs both, hence the factor 2. The scaling
      // has to come before the exchange call, which adds to F1 and must stay unscaled.
      vec_scale(F1.data(), 2.0, nh);
      nddo_exchange_mixed(F1.data(), nullptr, D1.data(), m);
      std::vector<double> a1(n);
      project(F1.data(), a1.data());
      vec_axpy(q.data(), a1.data(), 1.0, n);
      const double pq = vec_dot(p.data(), q.data(), n);
      // This length makes the new residual orthogonal to p. A component with b = 0 gives p = 0 and
      // pq = 0; the zero length then avoids 0 / 0 and the norm test ends the loop at step 0.
      const double a = pq != 0.0 ? -vec_dot(p.data(), r.data(), n) / pq : 0.0;
      vec_axpy(xk, p.data(), a, n);
      vec_axpy(r.data(), q.data(), a, n);
      const double norm = std::sqrt(vec_dot(r.data(), r.data(), n));
      if (print) std::printf(" it=%2d: g=%12.10lf\n", step, norm);
      if (norm <= 1e-8) {
        done = true;
        break;
      }
    }
    if (!done) {
      converged = false;
      if (print)
        std::printf(" the response to field component %d did not converge in 64 steps\n", k + 1);
    }
  }
  // The 4 is two spins times the two halves of D1. One orbital pair with b = 1 and A = 0.5 gives x
  // = -2 and an entry of -8. An unconverged component still enters with its last x.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      alpha[i + 3 * j] = 4.0 * vec_dot(x.data() + i * n, b.data() + j * n, n);
  if (print) {
    std::printf("a:\n");
    print_matrix(alpha, 3, 3);
    std::fflush(stdout);
  }
  return converged;
}

} // namespace molvane
