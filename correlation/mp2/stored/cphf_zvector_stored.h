// The Z-vector (coupled-perturbed Hartree-Fock) equations of a correlation energy that is not
// variational in the orbitals, on the stored two-electron integrals: the orbital relaxation of
// the correlation density, the relaxed AO densities and the energy-weighted density the gradient
// reads. Closed shell (one spin standing for both) and unrestricted references.
//
// Per spin: coefficients Phi (element (function m, orbital p) at p N + m), energies e, O = Nc +
// No occupied orbitals (frozen core included: every occupied orbital relaxes), V = N - O
// virtual; P the MO correlation density (packed), Y the Lagrangian (element (m, p) at p N + m).
//   W := -1/4 (Y^T Phi + Phi^T Y) (MO), its virtual-occupied block -1/2 (Y_v^T Phi_o);
//   b(a, i) := 1/2 [(Y^T Phi)(a, i) - (Phi^T Y)(a, i)];
//   frozen core: P(i, K) := -2 W(i, K) / (e_i - e_K) for active i and core K (equal energies of
//     a core and an active orbital stop the run naming both: the core is then not separable);
//   b -= Phi_v^T G(Phi P Phi^T) Phi_o, G the Fock build (closed: 2J - K; open: per spin
//     J(Da + Db) - K(Ds));
//   A x = b by preconditioned conjugate gradients, A p = (e_a - e_i) p + Phi_v^T G(Delta) Phi_o
//     with Delta = Phi_v p Phi_o^T + Phi_o p^T Phi_v^T of each spin, preconditioner e_a - e_i;
//     one Fock build per iteration, at most 32, the line " iter %2d: g = %12.10lf" with g the
//     largest residual element; converged when g <= threshold (a right-hand side already below
//     it still takes one iteration). Not converged: the line
//     " Z-vector equations not converged after 32 iterations: g = %12.10lf".
//   P(a, i) := x(a, i); G = G(Phi P Phi^T); W_oo -= (Phi^T G Phi)_oo; P(i, i) += 1;
//   W(p, q) -= 1/2 (e_p + e_q) P(p, q) over the occupied and the virtual block,
//   W(a, i) -= e_i P(a, i).
// Out (node 0 writes): Da, Db the relaxed AO spin densities with the reference; D their sum;
// W the AO energy-weighted density of both spins; Wa, Wb its MO spin parts; Da0, Db0 the
// reference densities Phi_o Phi_o^T. Closed mode uses only the alpha names (D = 2 Da, W twice
// the alpha part; Db and Db0 are not written). Work records on node 0, created and freed in
// this order: "Da.tmp", "Db.tmp", "Fa.tmp", "Fb.tmp" (the beta ones only when open); the
// iteration vectors stay in node 0's pool (O V + Ob Vb doubles each).
// Collective: every node calls with the same arguments; node 0 does the algebra, every node
// takes part in the Fock builds and receives the convergence flag.
//
// Tests: tests/correlation/test_mp2_stored.cpp (tr(D S), the dipole of D against central
// differences of the MP2 energy in a field, closed against unrestricted on a closed shell, the
// frozen-core block, a right-hand side below the threshold), on 1, 2 and 3 processes.
#pragma once

#include <string_view>

namespace molvane {

struct cphf_zvector_names {
  std::string_view Da0, Db0, Da, Db, D, Wa, Wb, W, Ya, Yb, Ca, Cb, ea, eb, integrals;
};

struct cphf_zvector_result {
  int converged = 0;  // every node
  int iterations = 0; // every node
  double g = 0.0;     // the last largest residual element (every node)
};

inline constexpr int cphf_zvector_max_iterations = 32;

cphf_zvector_result cphf_zvector_stored(const cphf_zvector_names& names, int nc, int na, int nb,
                                        int n, int closed, double threshold);

// The restricted open shell: one orbital set (Ca, ea) for both spins, doubly occupied 0 .. Nd-1
// (Nd = Nc + Nb'), singly occupied Nd .. Nd+Ns-1, virtual the rest; D the MO correlation density
// of both spins, lzab its alpha-minus-beta diagonal on the singly occupied orbitals, Ya the
// Lagrangian, Fa and Fb the reference Fock matrices (AO, packed; their MO blocks below, Fso and
// Fvs those of (Fa + Fb)/2). The Z vector has the blocks so (Ns x Nd), vo (Nv x Nd) and vs
// (Nv x Ns). With YP = Y^T Phi (MO), W := -1/4 (YP + YP^T), the frozen-core block of P as in
// the closed solver over the doubly occupied rows, and the right-hand side
//   b_so = 1/2 [YP(s, i) - YP(i, s)] + (P_ss Fso - Fso P_dd)(s, i) - Gb(s, i),
//   b_vo = 1/2 [YP(a, i) - YP(i, a)] - (Ga + Gb)(a, i),
//   b_vs = 1/2 [YP(a, s) - YP(s, a)] + (P_vv Fvs - Fvs P_ss)(a, s) - Ga(a, s),
// G_s the MO Fock terms of the correlation spin densities P/2 +- diag(lzab)/2, and
// W_so = -[YP(s, i)/2 + (P_ss Fso)(s, i)], W_vo = -YP(a, i)/2, W_vs = -[YP(a, s)/2 +
// (P_vv Fvs)(a, s)]: the Lagrangian's orbital gradient in every block, as in the closed solver
// (which it equals for Ns = 0). The operator on p: (A p)_so = Gb(s, i) + Fb_ss p_so - p_so Fb_dd
// + Fb_vs^T p_vo + p_vs^T Fb_vd, (A p)_vo = (Ga + Gb)(a, i) + 2 (e_a - e_i) p_vo + 2 Fvs p_so -
// 2 p_vs Fso, (A p)_vs = Ga(a, s) + Fa_vv p_vs - p_vs Fa_ss - Fa_vd p_so^T - p_vo Fa_sd^T, G of
// the trial densities (beta: so and vo blocks of p; alpha: vo and vs blocks);
// preconditioner e_s - e_i, 2 (e_a - e_i), e_a - e_s;
// at most 48 iterations, the line " iter %2d: g = %10.8lf". The relaxed spin densities P/2 +-
// diag(lzab)/2 with x in the so, vo (both spins) and vs blocks; W gains the energy-weighted and
// Fock-block terms and the Fock terms of the relaxed correlation densities, and the reference
// part (-2 e_i on the doubly occupied diagonal, -Fa over the singly occupied block and its
// coupling to the doubly occupied one). Out: Da, Db, D relaxed AO densities
// with the reference, W the AO energy-weighted density of both spins, Da0 = Phi_d Phi_d^T +
// Phi_s Phi_s^T, Db0 = Phi_d Phi_d^T. Work records "tmp.Xa", "tmp.Xb", "tmp.Za", "tmp.Zb" on
// node 0 (created and freed in this order and its reverse).
struct cphf_zvector_open_names {
  std::string_view Da0, Db0, Da, Db, D, W, Ca, ea, Fa, Fb, Ya, lzab, integrals;
};

inline constexpr int cphf_zvector_open_max_iterations = 48;

cphf_zvector_result cphf_zvector_stored_open(const cphf_zvector_open_names& names, int nc, int na,
                                             int nb, int n, double threshold);

} // namespace molvane
