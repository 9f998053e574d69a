/*
 * Turns the derivative of an energy with respect to a block of Boys-localised orbitals into
 * derivatives for the canonical orbitals and the AO dipole matrices. The collective entry point
 * builds the rotation T between the two orbital sets, the block's dipole matrices and the
 * antisymmetric part G of the orbital derivative; node 0 alone then solves the pair-rotation
 * equations by conjugate gradients. The rotation vector found there yields a dipole derivative,
 * which is rotated back with T and folded into both results. Pair vectors number the strict
 * triangle, whereas symmetric matrices are packed with their diagonal, so the two indexings must
 * not be mixed.
 */
#include "correlation/relax/loc_response.h"

#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Needs i > j, since the diagonal has no slot: (1,0), (2,0), (2,1) map to 0, 1, 2.
i64 pair_slot(int i, int j) {
  return i64{i} * (i - 1) / 2 + j;
}

double dot(const std::vector<double>& x, const std::vector<double>& y) {
  double s = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) s += x[k] * y[k];
  return s;
}

// Element (i, j) of packed matrix M of order n.
double at(const double* M, int i, int j) {
  return i >= j ? M[packed_slot(i, j)] : M[packed_slot(j, i)];
}

} // namespace

void loc_boys_hessian_diagonal(double* h, const double* M, int n) {
  const i64 np = packed_size(n);
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < i; ++j) {
      double s = 0.0;
      for (int x = 0; x < 3; ++x) {
        const double* Mx = M + x * np;
        // A pair whose diagonals differ by 3 with coupling 1 contributes 9 - 4 = 5, while a
        // difference of 1 with the same coupling gives -3, so the sum over x can be zero or
        // negative.
        const double d = Mx[packed_slot(j, j)] - Mx[packed_slot(i, i)], o = Mx[packed_slot(i, j)];
        s += d * d - 4.0 * o * o;
      }
      h[pair_slot(i, j)] = s;
    }
}

void loc_boys_hessian_times(double* out, const double* v, const double* M, int n) {
  const i64 a = i64{n} * (n - 1) / 2;
  // The output is cleared before v is read, so out and v must be different arrays; a block with n
  // < 2 has no pairs and ends here.
  for (i64 p = 0; p < a; ++p) out[p] = 0.0;
  if (n < 2) return;
  const std::size_t nn = std::size_t(n) * n;
  // Dense n x n row by row, element (p, q) at p n + q (the serial products in mode -1).
  std::vector<double> K(nn, 0.0), Md(nn), C(nn), Q(nn), X(nn), m(n);
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < i; ++j) {
      // The pair vector becomes a full antisymmetric matrix, with v itself at (i, j) and -v at (j,
      // i), and a zero diagonal from the initial fill.
      K[i * n + j] = v[pair_slot(i, j)];
      K[j * n + i] = -v[pair_slot(i, j)];
    }
  const i64 np = packed_size(n);
  for (int x = 0; x < 3; ++x) {
    const double* Mx = M + x * np;
    for (int p = 0; p < n; ++p) {
      m[p] = Mx[packed_slot(p, p)];
      for (int q = 0; q < n; ++q) Md[p * n + q] = at(Mx, p, q);
    }
    // C = M K; Q_pq = K_pq (m_q - m_p) and X = Q M, so that Q M - M Q = X - X^T.
    mat_mult_serial(Md.data(), K.data(), C.data(), n, n, n, mode_transposed, mode_transposed,
                    mode_transposed, 1.0, 0.0);
    // K and the factor m_q - m_p both change sign when p and q swap, so Q is symmetric; only
    // because of that is M Q the transpose of Q M, which saves a third product.
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q) Q[p * n + q] = K[p * n + q] * (m[q] - m[p]);
    mat_mult_serial(Q.data(), Md.data(), X.data(), n, n, n, mode_transposed, mode_transposed,
                    mode_transposed, 1.0, 0.0);
    for (int i = 1; i < n; ++i)
      for (int j = 0; j < i; ++j) {
        const double A = C[i * n + j] + C[j * n + i], P = X[i * n + j] - X[j * n + i];
        // With a single nonzero pair value k, the three terms reduce to -4 M_ij^2 k, (m_j - m_i)^2
        // k / 2 and (m_j - m_i)^2 k / 2, which add up to the element given by
        // loc_boys_hessian_diagonal.
        out[pair_slot(i, j)] += -2.0 * Md[i * n + j] * (C[j * n + j] - C[i * n + i]) -
                                0.5 * (m[j] - m[i]) * A + 0.5 * P;
      }
  }
}

void loc_boys_dipole_response(double* dM, const double* M, const double* kappa, int n) {
  const i64 np = packed_size(n);
  for (i64 k = 0; k < 3 * np; ++k) dM[k] = 0.0;
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < i; ++j) {
      // These are the partial derivatives of k M_ij (m_j - m_i). With k = 2, M_ij = 0.5 and m_j -
      // m_i = 3, the diagonal changes are +1 and -1 and the stored off-diagonal is 3; counted
      // twice in a full contraction, it gives the derivative 6.
      const double k = kappa[pair_slot(i, j)];
      for (int x = 0; x < 3; ++x) {
        const double* Mx = M + x * np;
        double* D = dM + x * np;
        const double o = Mx[packed_slot(i, j)];
        D[packed_slot(j, j)] += k * o;
        D[packed_slot(i, i)] -= k * o;
        D[packed_slot(i, j)] += 0.5 * k * (Mx[packed_slot(j, j)] - Mx[packed_slot(i, i)]);
      }
    }
}

loc_boys_solve_result loc_boys_response_solve(const double* M, const double* G, double* dM, int n,
                                              double threshold) {
  loc_boys_solve_result out;
  const i64 a = i64{n} * (n - 1) / 2;
  const std::size_t sa = static_cast<std::size_t>(a);
  std::vector<double> s(sa), h(sa), kappa(sa, 0.0), z(sa), d(sa), Hd(sa);
  if (a > 0) {
    // s starts as 2 G and is kept equal to 2 G + H kappa throughout, so driving it to zero gives H
    // kappa = -2 G.
    for (int i = 1; i < n; ++i)
      for (int j = 0; j < i; ++j) s[pair_slot(i, j)] = 2.0 * G[packed_slot(i, j)];
    loc_boys_hessian_diagonal(h.data(), M, n);
    int flat = 0;
    // Only the preconditioner is altered here; the Hessian product still uses the true curvature,
    // so the equations being solved stay the same.
    for (double& e : h)
      if (std::fabs(e) < 1e-12) {
        e = 1.0;
        ++flat;
      }
    if (flat > 0)
      std::printf(" Localization response: %d of %lld pairs without curvature take a plain step\n",
                  flat, static_cast<long long>(a));
    double dHd_prev = 0.0;
    out.converged = false;
    // In exact arithmetic conjugate gradients need at most a steps, so 2a leaves as many again for
    // rounding.
    for (i64 k = 0; k < 2 * a; ++k) {
      for (std::size_t p = 0; p < sa; ++p) z[p] = s[p] / h[p];
      if (k == 0) {
        d = z;
      } else {
        // Hd still holds the product for the previous direction, so subtracting this multiple
        // makes the new direction conjugate to it; it must be read before the next Hessian product
        // overwrites it.
        const double beta = dHd_prev != 0.0 ? dot(z, Hd) / dHd_prev : 0.0;
        for (std::size_t p = 0; p < sa; ++p) d[p] = z[p] - beta * d[p];
      }
      loc_boys_hessian_times(Hd.data(), d.data(), M, n);
      const double dHd = dot(d, Hd);
      // A zero curvature along d (a zero right-hand side) leaves nothing to step.
      const double f = dHd != 0.0 ? -dot(d, s) / dHd : 0.0;
      for (std::size_t p = 0; p < sa; ++p) {
        // With one pair, h = 4 and s = 2: z = d = 0.5, Hd = 2, dHd = 1 and f = -1, giving kappa =
        // -0.5 and s = 0.
        kappa[p] += f * d[p];
        s[p] += f * Hd[p];
      }
      dHd_prev = dHd;
      out.iterations = static_cast<int>(k + 1);
      out.g = std::sqrt(dot(s, s));
      std::printf(" it=%3lld: g=%7.1e\n", static_cast<long long>(k), out.g);
      // Zero curvature gives a zero step that would repeat unchanged, so the loop ends, but it
      // counts as converged only if the residual is below the threshold.
      if (out.g < threshold || dHd == 0.0) {
        out.converged = out.g < threshold;
        break;
      }
    }
    if (!out.converged)
      std::printf(" Localization response not converged after %d iterations: g=%7.1e\n",
                  out.iterations, out.g);
    std::fflush(stdout);
    // The iteration solved for -2 G, so the sign is flipped to give H kappa = 2 G; in the one-pair
    // case -0.5 becomes 0.5.
    for (double& e : kappa) e = -e;
  }
  loc_boys_dipole_response(dM, M, kappa.data(), n);
  return out;
}

void corr_localisation_response(std::string_view dipoles, std::string_view canonical,
                                std::string_view localised, std::string_view overlap,
                                std::string_view W_in, std::string_view W_out,
                                std::string_view response, int first, int n, int N,
                                int accumulate) {
  const timed_step timing("Localization(1)");
  const bool master = mp_master();
  const i64 Nn = i64{N} * n, nn = i64{n} * n, np = packed_size(n), NP = packed_size(N);
  // Records and full matrices live on node 0 only; the other nodes hold one element per array just
  // to take part in the collective products.
  const auto size = [&](i64 count) { return master ? count : 1; };
  mem_array<double> V(size(Nn)), B(size(Nn)), WB(size(Nn)), Wn(size(Nn)), E(size(Nn)),
      work(size(Nn)), A(size(NP)), R(size(NP)), T(size(nn)), P(size(nn)), tmp(size(nn)),
      M(size(3 * np)), dM(size(3 * np)), dMp(size(np)), G(size(np));
  if (master) {
    dic_read(canonical, 8 * i64{first} * N, V.data(), 8 * Nn);
    dic_read(localised, 8 * i64{first} * N, B.data(), 8 * Nn);
    dic_read(overlap, 0, A.data(), 8 * NP);
    if (accumulate == 0) dic_alloc(response, 8 * 3 * NP);
  }
  // T = V^T (S B).
  mat_mult(A.data(), B.data(), work.data(), N, N, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(V.data(), work.data(), T.data(), n, N, n, mode_transposed, mode_dense, mode_dense, 1.0,
           0.0);
  for (int x = 0; x < 3; ++x) {
    if (master) dic_read(dipoles, 8 * x * NP, A.data(), 8 * NP);
    mat_mult(A.data(), B.data(), work.data(), N, N, n, mode_packed, mode_dense, mode_dense, 1.0,
             0.0);
    mat_mult(B.data(), work.data(), M.data() + x * np, n, N, n, mode_transposed, mode_dense,
             mode_packed, 1.0, 0.0);
  }
  if (master) dic_read(W_in, 8 * i64{first} * N, WB.data(), 8 * Nn);
  // P = B^T W_B; G = (P - P^T) / 2.
  mat_mult(B.data(), WB.data(), P.data(), n, N, n, mode_transposed, mode_dense, mode_dense, 1.0,
           0.0);
  if (master) {
    // P is stored with its row index fastest, so P_ij sits at j n + i and this forms (P_ij - P_ji)
    // / 2; the diagonal becomes zero.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        G[packed_slot(i, j)] = 0.5 * (P[i64{j} * n + i] - P[i64{i} * n + j]);
    loc_boys_response_solve(M.data(), G.data(), dM.data(), n, 1e-12);
  }
  // This starts the canonical derivative as W_B T^T; the dipole loop below adds to it, so it has
  // to come first.
  mat_mult(WB.data(), T.data(), Wn.data(), N, n, n, mode_dense, mode_transposed, mode_dense, 1.0,
           0.0);
  for (int x = 0; x < 3; ++x) {
    // dM' = T dM T^T, E = V dM'.
    mat_mult(dM.data() + x * np, T.data(), tmp.data(), n, n, n, mode_packed, mode_transposed,
             mode_dense, 1.0, 0.0);
    mat_mult(T.data(), tmp.data(), dMp.data(), n, n, n, mode_dense, mode_dense, mode_packed, 1.0,
             0.0);
    mat_mult(V.data(), dMp.data(), E.data(), N, n, n, mode_dense, mode_packed, mode_dense, 1.0,
             0.0);
    if (master) dic_read(dipoles, 8 * x * NP, A.data(), 8 * NP);
    mat_mult(A.data(), E.data(), Wn.data(), N, N, n, mode_packed, mode_dense, mode_dense, 2.0, 1.0);
    // The old matrix is needed only when accumulating; otherwise the factor 0 in the next product
    // overwrites R. E V^T is symmetric because dM' is, so packed storage loses nothing.
    if (master && accumulate != 0) dic_read(response, 8 * x * NP, R.data(), 8 * NP);
    mat_mult(E.data(), V.data(), R.data(), N, n, N, mode_dense, mode_transposed, mode_packed, 1.0,
             accumulate != 0 ? 1.0 : 0.0);
    if (master) dic_write(response, 8 * x * NP, R.data(), 8 * NP);
  }
  // Only the n columns from `first` are written; the rest of W_out is left as it was.
  if (master) dic_write(W_out, 8 * i64{first} * N, Wn.data(), 8 * Nn);
}

} // namespace molvane
