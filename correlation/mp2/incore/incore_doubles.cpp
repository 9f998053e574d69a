// CIS from the singles matrix, and CID and CCD by the doubles amplitude iteration.
#include "correlation/ci/cin_kernels.h"
#include "correlation/mp2/incore/incore_ci.h"
#include "correlation/mp2/incore/incore_subspace.h"
#include "linalg/eigen.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Counts the pairs p > q among n orbitals, so 4 orbitals give 6 and fewer than two give none. The
// widening to 64 bits comes before the product, which could overflow an int.
i64 pairs(int n) {
  return n < 2 ? 0 : i64{n} * (n - 1) / 2;
}

// CID (quadratic = false) or CCD: returns E_ref + the last E (CID) or E_ref + T.Wvvoo (CCD).
double doubles_iteration(double e_ref, const incore_so_blocks& b, bool quadratic, int print) {
  // The reference keeps weight 1 while the doubles amplitudes T are iterated: each pass builds a
  // residual G from the current T, takes the energy and the norm from it, then corrects T through
  // the orbital energy denominators. T, G and Wvvoo share one layout, a row of Pv virtual pairs
  // for each occupied pair.
  const int O = b.O, V = b.V;
  const i64 Po = pairs(O), Pv = pairs(V), n2 = Po * Pv;
  std::vector<double> eo(O), ev(V);
  for (int i = 0; i < O; ++i) eo[i] = b.Foo[packed_slot(i, i)];
  for (int a = 0; a < V; ++a) ev[a] = b.Fvv[packed_slot(a, a)];
  mem_array<double> T(n2), G(n2);
  // Work space for the quadratic kernels alone, so CID asks for length zero.
  mem_array<double> P(quadratic ? Po * Po : 0), X(quadratic ? i64{O} * O * V * V : 0),
      Yoo(quadratic ? i64{O} * O : 0), Yvv(quadratic ? i64{V} * V : 0);
  // T has to start from zero because the same kernel later updates it in place from the residual.
  vec_fill(T.data(), 0.0, n2);
  cin_doubles_denominators(T.data(), b.Wvvoo, eo.data(), ev.data(), O, V);
  std::printf("E2        = %12.8lf\n", vec_dot(T.data(), b.Wvvoo, n2));
  const double listed = quadratic ? 0.025 : 0.01;
  if (print >= 2 && !quadratic) {
    std::puts("R:");
    cin_print_level_coefficients(b.Wvvoo, O, V, 2, 0.01);
  }
  double E = 0, g = 0;
  bool converged = false;
  for (int pass = 0; pass < 64 && !converged; ++pass) {
    if (print >= 2) {
      std::puts("T:");
      cin_print_level_coefficients(T.data(), O, V, 2, listed);
    }
    // G starts afresh from Wvvoo on every pass, and the kernels below then add their terms to it.
    vec_copy(G.data(), b.Wvvoo, n2);
    cin_doubles_vv_term(G.data(), b.Fvv, T.data(), O, V);
    cin_doubles_oo_term(G.data(), b.Foo, T.data(), O, V);
    cin_doubles_oooo_term(G.data(), b.Woooo, T.data(), O, V);
    cin_doubles_ring_term(G.data(), b.Wovov, T.data(), O, V);
    cin_doubles_vvvv_term(G.data(), b.Wvvvv, T.data(), O, V);
    if (quadratic) {
      double ec = vec_dot(T.data(), b.Wvvoo, n2);
      cin_ccd_quadratic_oooo(G.data(), b.Wvvoo, T.data(), P.data(), O, V);
      cin_ccd_quadratic_terms(G.data(), b.Wvvoo, T.data(), X.data(), Yoo.data(), Yvv.data(), &ec, O,
                              V);
    }
    // For CID this is the expectation value over the norm: G already holds Wvvoo once, so T.W +
    // T.G equals 2 T.W + T.H.T. Once G = E T, the formula reduces to E = T.W.
    E = (vec_dot(T.data(), b.Wvvoo, n2) + vec_dot(T.data(), G.data(), n2)) /
        (1.0 + vec_dot(T.data(), T.data(), n2));
    vec_axpy(G.data(), T.data(), -E, n2);
    g = std::sqrt(vec_dot(G.data(), G.data(), n2));
    std::printf(" iter = %2d  E = %12.8lf  g = %10.7lf\n", pass, E, g);
    std::fflush(stdout);
    converged = g < 1e-8;
    // A converged T is left as it is, so that the energies below belong to the same amplitudes as
    // the last E.
    if (!converged) cin_doubles_denominators(T.data(), G.data(), eo.data(), ev.data(), O, V);
  }
  // Running out of passes is only reported; the last energies are still printed and returned.
  if (!converged) incore_report_no_convergence(64, g);
  std::printf("\n E = %15.10lf\n\n", e_ref + E);
  if (quadratic) {
    const double ecc = vec_dot(T.data(), b.Wvvoo, n2);
    std::printf("\n E = %15.10lf\n\n", e_ref + ecc);
    return e_ref + ecc;
  }
  // Pair energies e(ij), i > j, at pair(i, j): row i - 1 of a packed matrix of order O - 1.
  if (O >= 2) {
    std::vector<double> pair_energy(Po);
    // Row p of both arrays belongs to one occupied pair, so these energies add up to T.W. With O =
    // 4 the six values fill a packed triangle of order 3.
    for (i64 p = 0; p < Po; ++p) pair_energy[p] = vec_dot(T.data() + p * Pv, b.Wvvoo + p * Pv, Pv);
    std::puts("E:");
    print_matrix(pair_energy.data(), O - 1, mode_packed);
  }
  return e_ref + E;
}

} // namespace

std::vector<double> incore_cis(double e_ref, const incore_so_blocks& b, int print) {
  const int O = b.O, V = b.V;
  const i64 n = i64{O} * V;
  mem_array<double> A(packed_size(n)), U(n * n), lam(n), u(n), s(n);
  // The kernels applied to unit vector k give column k of the matrix. As the matrix is symmetric,
  // the first k + 1 elements of that column are also row k of the lower triangle, which is all
  // that the packed form keeps.
  for (i64 k = 0; k < n; ++k) {
    vec_fill(u.data(), 0.0, n);
    vec_fill(s.data(), 0.0, n);
    u[k] = 1.0;
    cin_singles_oo_term(s.data(), b.Foo, u.data(), O, V);
    cin_singles_vv_term(s.data(), b.Fvv, u.data(), O, V);
    cin_singles_ring_term(s.data(), b.Wovov, u.data(), O, V);
    vec_copy(A.data() + packed_slot(k, 0), s.data(), k + 1);
  }
  if (print >= 2) {
    std::vector<double> diag(n);
    for (i64 k = 0; k < n; ++k) diag[k] = A[packed_slot(k, k)];
    std::puts("H:");
    print_matrix(A.data(), static_cast<int>(n), mode_packed);
    std::puts("h:");
    print_matrix(diag.data(), V, O);
  }
  eigen_serial(A.data(), U.data(), lam.data(), static_cast<int>(n));
  std::vector<double> E(n);
  for (i64 k = 0; k < n; ++k) {
    // The eigenvalues are measured from the reference energy, so e_ref enters only the totals.
    E[k] = e_ref + lam[k];
    std::printf(" E = %15.8lf  dE = %11.8lf\n", E[k], lam[k]);
    cin_print_level_coefficients(U.data() + k * n, O, V, 1, 0.01);
  }
  std::fflush(stdout);
  return E;
}

std::vector<double> incore_cid(double e_ref, const incore_so_blocks& b, int print) {
  return {doubles_iteration(e_ref, b, false, print)};
}

std::vector<double> incore_ccd(double e_ref, const incore_so_blocks& b, int print) {
  return {doubles_iteration(e_ref, b, true, print)};
}

} // namespace molvane
