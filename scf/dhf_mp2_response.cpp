/*
 * Turns the Lagrangian intermediate of the energy pass into the relaxed and energy-weighted
 * densities by solving a linear system for the virtual-occupied block. Node 0 does the algebra;
 * the other nodes join only the two-electron contractions and the convergence broadcast, which
 * must run in the same order on every node. D', W' and r are formed first, G of the unrelaxed D'
 * completes r, the iteration yields x, and x enters D' before either density is transformed. Dense
 * matrices are column-major, L(p, q) at p + q n; packed ones keep the upper element (p, q), p <=
 * q, at packed_slot(q, p).
 */
#include "scf/dhf_mp2_response.h"

#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/dhf_fock.h"
#include "scf/dhf_scf.h"

#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Below this gap a pair counts as degenerate, since dividing by the energy difference would blow
// up rounding noise in L.
constexpr double degenerate = 1e-10;

} // namespace

// Only p < q is formed, as the packed storage implies the conjugate. With e_p = -1.0, e_q = -0.5,
// L(p, q) = 0.2 and L(q, p) = 0.1 the gap is -0.5 and the element is -0.1 / -1.0 = 0.1.
void dhf_pairwise_density(cdouble* out, const cdouble* L, const double* po, const double* e,
                          double threshold, int n) {
  for (i64 q = 0; q < n; ++q) {
    for (i64 p = 0; p < q; ++p) {
      const double gap = e[p] - e[q];
      out[packed_slot(q, p)] = std::abs(gap) > threshold
                                   ? -(L[p + q * n] - std::conj(L[q + p * n])) / (2.0 * gap)
                                   : cdouble(0.0);
    }
    out[packed_slot(q, q)] = po[q];
  }
}

void dhf_mp2_lagrangian_blocks(cdouble* Dp, cdouble* Wp, cdouble* r, const cdouble* Y,
                               const cdouble* C, const double* po, const double* e, int n,
                               int nocc) {
  const int nv = n - nocc;
  mem_array<cdouble> L(i64{n} * n);
  mat_mult_complex(C, Y, L.data(), n, n, n, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  dhf_pairwise_density(Dp, L.data(), po, e, degenerate, n);
  for (i64 q = 0; q < n; ++q)
    for (i64 p = 0; p <= q; ++p) {
      const bool vo = p < nocc && q >= nocc;
      // The pairwise rule has filled this block too; it is cleared so that the first G sees the
      // unrelaxed part alone, and the response solution replaces it later.
      if (vo) Dp[packed_slot(q, p)] = 0.0;
      // L need not be Hermitian: the two diagonal blocks average it with its adjoint, while the
      // mixed block takes L(i, a) as it is.
      Wp[packed_slot(q, p)] =
          vo ? -0.5 * L[p + q * n] : -0.25 * (L[p + q * n] + std::conj(L[q + p * n]));
    }
  for (i64 i = 0; i < nocc; ++i)
    for (i64 a = 0; a < nv; ++a)
      r[i * nv + a] = 0.5 * (std::conj(L[i + (nocc + a) * n]) - L[nocc + a + i * n]);
}

void dhf_mo_to_basis(cdouble* out, const cdouble* C, const cdouble* M, int n) {
  mem_array<cdouble> cm(i64{n} * n);
  mat_mult_complex(C, M, cm.data(), n, n, n, mode_dense, mode_packed, mode_dense, 1.0, 0.0);
  mat_mult_complex(cm.data(), C, out, n, n, n, mode_dense, mode_transposed, mode_packed, 1.0, 0.0);
}

void dhf_vo_matrix_to_basis(cdouble* out, const cdouble* C, const cdouble* x, int n, int nocc) {
  const int nv = n - nocc;
  mem_array<cdouble> cx(i64{n} * nocc), f(i64{n} * n);
  mat_mult_complex(C + i64{nocc} * n, x, cx.data(), n, nv, nocc, mode_dense, mode_dense, mode_dense,
                   1.0, 0.0);
  mat_mult_complex(cx.data(), C, f.data(), n, nocc, n, mode_dense, mode_transposed, mode_dense, 1.0,
                   0.0);
  // One product f serves both terms, the second being its adjoint; the diagonal becomes 2 Re f(c,
  // c) and is therefore real.
  for (i64 c = 0; c < n; ++c)
    for (i64 r = 0; r <= c; ++r) out[packed_slot(c, r)] = f[r + c * n] + std::conj(f[c + r * n]);
}

void dhf_basis_to_vo(cdouble* out, const cdouble* M, const cdouble* C, double alpha, double beta,
                     int n, int nocc) {
  const int nv = n - nocc;
  mem_array<cdouble> mc(i64{n} * nocc);
  mat_mult_complex(M, C, mc.data(), n, n, nocc, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  // Clears old contents before the product, because the solver passes `image` here without having
  // filled it.
  if (beta == 0.0) vec_fill_complex(out, 0.0, 0.0, i64{nv} * nocc);
  mat_mult_complex(C + i64{nocc} * n, mc.data(), out, nv, n, nocc, mode_transposed, mode_dense,
                   mode_dense, alpha, beta);
}

void dhf_insert_vo_block(cdouble* M, const cdouble* x, int n, int nocc) {
  const int nv = n - nocc;
  // An occupied index lies below every virtual one, so the packed triangle holds (i, a) and takes
  // the conjugate of x(a, i).
  for (i64 i = 0; i < nocc; ++i)
    for (i64 a = 0; a < nv; ++a) M[packed_slot(nocc + a, i)] = std::conj(x[i * nv + a]);
}

void dhf_vo_denominator(cdouble* y, const cdouble* x, const double* e, double alpha, double beta,
                        int nocc, int nv, int mode) {
  for (i64 i = 0; i < nocc; ++i)
    for (i64 a = 0; a < nv; ++a) {
      const double gap = e[nocc + a] - e[i];
      // Mode < 0 needs a nonzero gap for every pair. The solver uses the inverse as preconditioner
      // and the plain gap as the diagonal part of the operator.
      const double f = mode < 0 ? 1.0 / gap : gap;
      const i64 k = i * nv + a;
      y[k] = (beta == 0.0 ? cdouble(0.0) : beta * y[k]) + alpha * f * x[k];
    }
}

// Needs the solved block in Dp and G of the relaxed density. It subtracts from the starting W'
// already in Wp, so it may run only once per Wp.
void dhf_mp2_weighted_density(cdouble* Wp, const cdouble* Dp, const double* e, const cdouble* GD,
                              const cdouble* C, int n, int nocc) {
  mem_array<cdouble> gc(i64{n} * nocc), goo(i64{nocc} * nocc);
  mat_mult_complex(GD, C, gc.data(), n, n, nocc, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_complex(C, gc.data(), goo.data(), nocc, n, nocc, mode_transposed, mode_dense, mode_dense,
                   1.0, 0.0);
  for (i64 q = 0; q < n; ++q)
    for (i64 p = 0; p <= q; ++p) {
      const i64 slot = packed_slot(q, p);
      const bool po = p < nocc, qo = q < nocc;
      // Dp is only the correction to the SCF density, so the occupied diagonal gains the missing
      // 1.
      const cdouble d = Dp[slot] + (p == q && qo ? 1.0 : 0.0);
      if (po && qo)
        Wp[slot] -= goo[p + q * nocc] + 0.5 * (e[p] + e[q]) * d;
      else if (!po && !qo)
        Wp[slot] -= 0.5 * (e[p] + e[q]) * d;
      else
        Wp[slot] -= e[p] * d;
    }
}

void dhf_mp2_relaxed_densities(const dhf_response_settings& s, std::string_view integrals,
                               const cdouble* Y, const double* po, const cdouble* C,
                               const double* e, cdouble* D, cdouble* W, cdouble* scf_density) {
  const int n = s.n, nocc = s.nocc, nv = n - nocc;
  const bool master = mp_master();
  // Zero sizes leave the work arrays empty on the other nodes, which pass them only to the
  // collective calls.
  const i64 p = master ? packed_size(n) : 0, vo = master ? i64{nv} * nocc : 0;
  mem_array<cdouble> Dp(p), Wp(p), X(p), G(p), r(vo), x(vo), z(vo), dir(vo), prev(vo), image(vo),
      image_prev(vo);
  if (master) {
    dhf_mp2_lagrangian_blocks(Dp.data(), Wp.data(), r.data(), Y, C, po, e, n, nocc);
    dhf_mo_to_basis(X.data(), C, Dp.data(), n);
  }
  dhf_two_electron_matrix(integrals, X.data(), G.data(), n);
  if (master) {
    // Alpha -1 and beta 1 subtract the response to the unrelaxed density from the r built out of
    // L.
    dhf_basis_to_vo(r.data(), G.data(), C, -1.0, 1.0, n, nocc);
    vec_fill_complex(x.data(), 0.0, 0.0, vo);
  }
  double denominator = 0, g = 0;
  int converged = 0, it = 0;
  for (; it < s.limit && !converged; ++it) {
    if (master) {
      dhf_vo_denominator(z.data(), r.data(), e, 1.0, 0.0, nocc, nv, -1);
      vec_copy_complex(dir.data(), z.data(), vo);
      if (it > 0) {
        // Makes the new direction conjugate to the previous one: `denominator` and `image_prev`
        // still hold <d, A d> and A d of the last step.
        const double beta = -vec_dot_complex_real(z.data(), image_prev.data(), vo) / denominator;
        vec_axpy_complex(dir.data(), prev.data(), beta, 0.0, vo);
      }
      dhf_vo_matrix_to_basis(X.data(), C, dir.data(), n, nocc);
    }
    dhf_two_electron_matrix(integrals, X.data(), G.data(), n);
    if (master) {
      dhf_basis_to_vo(image.data(), G.data(), C, 1.0, 0.0, n, nocc);
      // Beta 1 adds the energy-gap term to the two-electron part just written, so this must follow
      // the beta 0 call above.
      dhf_vo_denominator(image.data(), dir.data(), e, 1.0, 1.0, nocc, nv, 1);
      // The response operator is symmetric in the real product Re <u, v>, not in the complex
      // one (it is not complex-linear), so the steps take the real parts.
      const double a = vec_dot_complex_real(dir.data(), image.data(), vo);
      const double b = vec_dot_complex_real(dir.data(), r.data(), vo);
      if (a == 0.0) {
        // A zero right-hand side: x = 0 solves it.
        g = 0.0;
      } else {
        // The minus sign is carried by alpha: b = 0.2 and a = 0.4 give -0.5, so r loses half the
        // image and x gains half the direction.
        const double alpha = -b / a;
        vec_axpy_complex(r.data(), image.data(), alpha, 0.0, vo);
        vec_axpy_complex(x.data(), dir.data(), -alpha, 0.0, vo);
        g = std::sqrt(vec_dot_complex_real(r.data(), r.data(), vo));
      }
      std::printf(" it=%2d: g=%12.10lf\n", it, g);
      std::fflush(stdout);
      // A zero `a` must also end the loop, as it would be the divisor of the next beta.
      converged = g <= s.convergence || a == 0.0 ? 1 : 0;
      denominator = a;
      vec_copy_complex(prev.data(), dir.data(), vo);
      vec_copy_complex(image_prev.data(), image.data(), vo);
    }
    // Only node 0 knows the residual; without this broadcast the nodes would disagree on the
    // number of collective contractions.
    mp(&converged, 1, mp_int, 0, 'b');
  }
  if (master && !converged) {
    std::printf(" response not converged: g=%12.10lf\n", g);
    std::fflush(stdout);
  }
  if (master) {
    // Must precede both the transformation to D and the weighted density, which read the complete
    // D'.
    dhf_insert_vo_block(Dp.data(), x.data(), n, nocc);
    dhf_mo_to_basis(D, C, Dp.data(), n);
  }
  // G is rebuilt from the relaxed D, since the last one belongs to a search direction.
  dhf_two_electron_matrix(integrals, D, G.data(), n);
  if (master) {
    dhf_mp2_weighted_density(Wp.data(), Dp.data(), e, G.data(), C, n, nocc);
    dhf_mo_to_basis(W, C, Wp.data(), n);
    dhf_density(C, scf_density, n, nocc);
  }
}

} // namespace molvane
