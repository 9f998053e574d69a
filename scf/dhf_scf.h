// The Dirac-Coulomb Hartree-Fock SCF on the stored four-component integrals: quasi-Newton
// rotations of the occupied into the virtual spinors, no diagonalisation of the whole Fock
// matrix.
//
// Spinor basis of order n, nocc occupied spinors (one electron each, no time-reversal symmetry),
// nv = n - nocc virtual ones. Vectors: n complex vectors of n components, vector k at k n;
// matrices packed Hermitian (dhf_fock.h). Virtual-occupied arrays: element (a, i) at i nv + a;
// the real product of two of them is x.y = Re sum conj(x_k) y_k. The complex matrix products of
// these operations run on the blocked real multiply (the real 2n x 2k form of the left factor
// times the real view of the right one), several times faster than the complex multiply: they
// are node 0's serial part of every iteration.
//
// dhf_scf (collective; everything but the Fock build on node 0):
//   prints "\n HF: No=%d N=%d" (nocc, n); orthonormalises the starting vectors in S
//   (orthonormalize_metric_complex, which names a dependent vector and its remaining norm); then
//   per iteration it (at most `limit`):
//     D = C_o C_o^H, F = G(D) (dhf_two_electron_matrix, timer "Fock Matrix"),
//     E = Enuc + Re tr(H D) + 1/2 Re tr(G D), F += H;
//     in the first and the last pass the occupied and the virtual spaces are canonicalised
//     (dhf_subspace_canonicalise), the preconditioner 1/(e_a - e_i + max(0, 0.25 - min gap))
//     rebuilt and the BFGS history cleared; when the virtual space holds negative-energy
//     spinors (a basis with separate large- and small-component functions) this happens in
//     every pass, the BFGS pairs are carried into each new canonical frame
//     (dhf_qn_transform) and made without the negative-energy rows (the energy is a maximum
//     along those rotations: their step stays the diagonal one), and the step is not bounded
//     while the energy falls (the bare-nucleus start of such a basis is far off; every pass
//     starts from canonical spinors); an energy rise of more than 1e-8 halves the last step
//     length as the next bound, which doubles in every falling pass after, and clears the
//     pairs;
//     the orbital gradient g(a, i) = c_a^H F c_i and its norm g;
//     the step -H g of the diagonal model with the BFGS pairs (dhf_scf_step), at most 0.125
//     long (the bound above with negative-energy spinors);
//     " it=%2d: E=%20.12lf g=%10.8lf x=%10.8lf";
//     unless it is the last pass, the rotation exp(K) (dhf_rotate_vectors); g <= convergence prints
//     " converged!" and makes the next pass the last, as does reaching limit - 1.
//   A run that ends without " converged!" prints " no convergence!". Timers "Fock Matrix" and
//   "SCF Equations" reported.
//   On return (node 0) C and e hold the spinors, canonical within the occupied and the virtual
//   space, D and F the density and Fock matrix of the last pass.
//
// Tests: tests/scf/test_dhf_scf.cpp (the step, the rotations, canonicalisation) and
// tests/e2e/test_dhf.py (the iteration limits 1 and 2, the step bound, convergence).
#pragma once

#include "linalg/vec.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace molvane {

struct dhf_scf_settings {
  int n = 0, nocc = 0;
  double enuc = 0, convergence = 1e-6;
  int limit = 30;
};

struct dhf_scf_result {
  double energy = 0;   // node 0
  double gradient = 0; // the last g (node 0)
  bool converged = false;
};

// S and H packed on node 0; C (n x n) and e (n) in and out, D and F out, on node 0.
dhf_scf_result dhf_scf(const dhf_scf_settings& s, std::string_view integrals, const cdouble* S,
                       const cdouble* H, cdouble* C, double* e, cdouble* D, cdouble* F);

// The iteration of dhf_scf (from the "HF: No=" line to " no convergence!") with another
// two-electron matrix: `two_electron`(C, D, G) is called collectively in every pass with the
// vectors and the density on node 0 and writes G (packed, node 0); E = Enuc + Re tr(H D) +
// 1/2 Re tr(G D), F = H + G. The caller keeps the timers.
using dhf_fock_build = std::function<void(const cdouble* C, const cdouble* D, cdouble* G)>;
dhf_scf_result dhf_scf_iterate(const dhf_scf_settings& s, const cdouble* S, const cdouble* H,
                               cdouble* C, double* e, cdouble* D, cdouble* F,
                               const dhf_fock_build& two_electron);

// The operations of the loop (calling node).
// D = C_o C_o^H (packed) of the first nocc vectors.
void dhf_density(const cdouble* C, cdouble* D, int n, int nocc);
// Vectors first .. first + count - 1 made the eigenvectors of C_sub^H F C_sub (phase rule and
// ascending order of eigen_sort_complex), eigenvalues to e[first ..].
// `rotation` (count x count, may be null) receives U of C_sub := C_sub U.
void dhf_subspace_canonicalise(const cdouble* F, cdouble* C, double* e, int n, int first, int count,
                               cdouble* rotation = nullptr);
// A(a, i) = 1 / (d(a, i) + max(0, shift - min d)), d(a, i) = e[nocc + a] - e[i], where the
// minimum and the shift leave out the negative-energy virtual spinors (e below
// dhf_negative_energy_bound()): their pairs keep 1 / d < 0, a Newton step towards the maximum.
void dhf_scf_preconditioner(double* A, const double* e, double shift, int n, int nocc);
// -c^2 (rel_light_speed): spinor energies below it belong to negative-energy solutions, which
// a basis with separate large- and small-component functions has.
double dhf_negative_energy_bound();
// g(a, i) = c_a^H F c_i; returns sqrt(sum |g|^2).
double dhf_scf_gradient(const cdouble* F, const cdouble* C, cdouble* g, int n, int nocc);

// The quasi-Newton state: the current gradient g, the previous gradient and direction, the last
// step, the diagonal model and the BFGS pairs (u_k, v_k), room for `limit` pairs.
struct dhf_qn_state {
  dhf_qn_state(std::int64_t count, int limit);
  std::int64_t count; // nv nocc
  std::vector<cdouble> g, g_old, z_old, step;
  std::vector<double> a;
  std::vector<cdouble> pairs; // u_k at 2k count, v_k at (2k + 1) count
  int npairs = 0, room = 0;
  // The first `skip` virtual rows (of `rows`) stay out of the pairs: the negative-energy
  // spinors, along whose rotations the energy is a maximum, keep the diagonal model alone.
  int rows = 0, skip = 0;
  void mask(cdouble* x) const; // zeroes those rows of a virtual-occupied array
};

// The step into state.step from state.g: z = A g plus the pairs' terms; with `update` first a
// new pair from the previous step (kept when m > 0); X = -z scaled to at most `bound`. Returns
// the step length taken.
double dhf_scf_step(dhf_qn_state& state, bool update, double bound);

// The arrays of the state (previous gradient and direction, last step, pairs) carried into the
// frame C_o := C_o Uo, C_v := C_v Uv: X := Uv^H X Uo; the pairs masked again.
void dhf_qn_transform(dhf_qn_state& q, const cdouble* Uo, const cdouble* Uv, int nv, int nocc);

// The unitary rotation exp(K), K the anti-Hermitian matrix whose virtual-occupied block is X:
// C_o := C_o cos(T) + C_v X sinc(T), C_v := C_v + C_v X g(T) X^H - C_o sinc(T) X^H with
// T = (X^H X)^(1/2) and g(t) = (cos t - 1) / t^2 (by the eigenvectors of X^H X). For a single
// pair (x, t = |x|) this is c_i := cos t c_i + (x sin t / t) c_a, c_a := cos t c_a - conj(x
// sin t / t) c_i. Unlike a sequence of such pair rotations it does not depend on the basis
// chosen inside the occupied and the virtual space (for instance inside degenerate Kramers
// pairs), so that the iterations do not depend on the rounding of the Fock matrix, which
// differs with the number of processes.
void dhf_rotate_vectors(cdouble* C, const cdouble* X, int n, int nocc);

} // namespace molvane
