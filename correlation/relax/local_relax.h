// Orbital relaxation of the correlation methods in localised orbitals (LMP2_N5, LCCD, LCCD+MP2):
// their correlation density arrives as a packed AO matrix in D and their orbital Lagrangian, made
// whole (one- and two-electron parts, the localisation response done) and taken to the canonical
// orbitals, in Wno. All occupied orbitals, core included, form one block.
//
// Orbitals: N functions and orbitals, Nocc occupied (0 .. Nocc-1), Nv = N - Nocc virtual.
// Coefficients U and the Lagrangian Wno are N rows of N (row p = orbital p, function index
// fastest); M_pq = sum_m U[p][m] Wno[q][m]; e the orbital energies; Delta_ai = e_a - e_i. A vo
// vector holds (a, i) at i Nv + a - Nocc; slot s of a record of vo vectors starts at s Nocc Nv.
// Packed matrices (p >= q at p(p+1)/2 + q) hold MO or AO matrices. G[D] is the closed-shell
// two-electron matrix of sint_fock_closed; D(x) = sum_ai x_ai (U_a U_i^T + U_i U_a^T).
//
// pair_block_terms(S, Q, M, e, n, threshold): the pair terms of one diagonal block of n
//   orbitals (M dense n x n, M[p n + q] = M_pq; e the block's energies): for every ordered pair
//   Q_pq = -1/4 (M_pq + M_qp); S_pq = 0 for p = q or |e_q - e_p| <= threshold, otherwise S_pq =
//   (M_pq - M_qp) / (2 (e_q - e_p)) and Q_pq -= S_pq (e_p + e_q) / 2. S, Q dense n x n.
//
// The steps of ccresp_local_relax, collective unless marked node 0 (node 0 holds the records;
// the matrix products are mat_mult's, dealt over the nodes):
// local_relax_pair_terms(D, W, Wno, U, gradient, e, N, Nocc): pair_block_terms on the occupied
//   and on the virtual block with threshold 1e-12; D += U S U^T; W := the packed MO matrix with
//   the two Q blocks and W_ai = -1/2 M_ia; slot 0 of gradient := 1/2 (M_ai - M_ia).
// local_relax_rhs_fock(F, U, gradient, N, Nocc): slot 0 of gradient += U_v^T F U_o.
// local_relax_cg(integrals, F1, D1, U, e, solution, gradient, work, N, Nocc, limit, threshold):
//   solves A x = -b, (A x)_ai = Delta_ai x_ai + (U_v^T G[D(x)] U_o)_ai, b = slot 0 of gradient,
//   by conjugate gradients preconditioned with Delta from x = 0, one Fock build (D1 := D(p), F1
//   := G[D1]) per iteration, in the record `work` that node 0 creates (3 vo vectors: direction,
//   operator product, residual r, r starting at b) and frees before the return; x goes into slot
//   0 of solution, moving against the steps (x := x - alpha p), so that after one iteration x =
//   -alpha h, h = b / Delta, alpha = <h, b> / <h, q>. Node 0 prints " it. %2d: g=%7.1e" per
//   iteration (|r| the 2-norm of the residual); converged when threshold >= |r|. A limit <= 0
//   solves nothing and prints nothing; a right-hand side already within the threshold prints the
//   line of iteration 0 and keeps x = 0 (no 0/0 step); a limit reached without convergence prints
//   " Z-vector equations not converged after %d iterations: g=%7.1e"; a residual norm that is
//   not a number stops the run (" The Z-vector equations diverge ..."); gradient and solution
//   records smaller than one vo vector stop the run naming the record.
// local_relax_vo_energy(W, solution, e, N, Nocc): node 0; W_ai -= e_i x_ai (MO W).
// vo_density_add(out, U, vectors, N, Nocc, slot, accumulate): out := D(x) (accumulate 0) or out
//   += D(x) (1), x the vo vector in `slot` of `vectors`; out packed AO.
// vo_fock_product(F, U, vectors, N, Nocc, slot): slot of `vectors` := U_v^T F U_o, F packed AO.
// local_relax_oo_fock(F, U, W, N, Nocc): W_ij -= (U_o^T F U_o)_ij over the occupied block of the
//   MO W.
// local_relax_energy_weighted_ao(W, U, e, N, Nocc): W_ii -= 2 e_i (i < Nocc), then W := U W U^T
//   (AO).
// local_relax_final_densities(D0, D1, D, U, N, Nocc): D0 := sum_{i<Nocc} U_i U_i^T; D += 2 D0;
//   D1 := D / 2.
// local_block_density(D, coefficients, P, first, n, N, accumulate): D := (accumulate 0) or D +=
//   (1) U_b P U_b^T, P the symmetric part of the dense n x n record of the block of orbitals
//   first .. first + n - 1 of `coefficients` (the correlation density of a front end in AO form).
//
// ccresp_local_relax(D, W, Wno, U, e, gradient, solution, integrals, D0, D1, F1, N, Nocc, limit,
//   threshold): the pair terms; F1 := G[D]; the right-hand side; the solve (work record
//   "tmp.Zvo"); the vo energy term; D += D(x); F1 := G[D]; the oo Fock term; the AO energy-
//   weighted density; the final densities. D ends as the relaxed density (reference included),
//   W the energy-weighted density, D1 half of D and D0 the reference density per spin, as the
//   two-electron gradient reads them. With the whole Lagrangian this solves the equations of
//   hf_response (hf_response.h), whose right-hand side has the opposite sign, to the same x,
//   D and W.
//
// Tests: tests/correlation/test_local_relax.cpp (water/cc-pVDZ: fed with the Lagrangian and
// correlation density of all-electron CCSD the same x, D and W as hf_response; the pair terms at
// the degeneracy threshold; the first iteration; the limits, the zero right-hand side, the stops
// and the freed work record; 1, 2 and 3 processes); tests/e2e/test_local_gradient.py.
#pragma once

#include "correlation/relax/hf_response.h"

#include <string_view>

namespace molvane {

inline constexpr std::string_view local_relax_work_record = "tmp.Zvo";
inline constexpr double local_relax_degenerate_gap = 1e-12;

void pair_block_terms(double* S, double* Q, const double* M, const double* e, int n,
                      double threshold);

void local_relax_pair_terms(std::string_view D, std::string_view W, std::string_view lagrangian,
                            std::string_view coefficients, std::string_view gradient,
                            std::string_view energies, int N, int Nocc);
void local_relax_rhs_fock(std::string_view F1, std::string_view coefficients,
                          std::string_view gradient, int N, int Nocc);
hf_response_result local_relax_cg(std::string_view integrals, std::string_view F1,
                                  std::string_view D1, std::string_view coefficients,
                                  std::string_view energies, std::string_view solution,
                                  std::string_view gradient, std::string_view work, int N, int Nocc,
                                  int limit, double threshold);
void local_relax_vo_energy(std::string_view W, std::string_view solution, std::string_view energies,
                           int N, int Nocc);
void vo_density_add(std::string_view out, std::string_view coefficients, std::string_view vectors,
                    int N, int Nocc, int slot, int accumulate);
void vo_fock_product(std::string_view F, std::string_view coefficients, std::string_view vectors,
                     int N, int Nocc, int slot);
void local_relax_oo_fock(std::string_view F1, std::string_view coefficients, std::string_view W,
                         int N, int Nocc);
void local_relax_energy_weighted_ao(std::string_view W, std::string_view coefficients,
                                    std::string_view energies, int N, int Nocc);
void local_relax_final_densities(std::string_view D0, std::string_view D1, std::string_view D,
                                 std::string_view coefficients, int N, int Nocc);

void local_block_density(std::string_view D, std::string_view coefficients, std::string_view P,
                         int first, int n, int N, int accumulate);

hf_response_result ccresp_local_relax(std::string_view D, std::string_view W,
                                      std::string_view lagrangian, std::string_view coefficients,
                                      std::string_view energies, std::string_view gradient,
                                      std::string_view solution, std::string_view integrals,
                                      std::string_view D0, std::string_view D1, std::string_view F1,
                                      int N, int Nocc, int limit, double threshold);

} // namespace molvane
