// Orbital relaxation of a closed- or open-shell correlated density: the Z-vector (coupled-perturbed
// Hartree-Fock) equations on the stored two-electron integrals, and the pair term that completes
// an oo or vv block of which the density step kept only the diagonal.
//
// Orbitals: N functions and orbitals, Nc frozen core (0 .. Nc-1), No correlated occupied, Nocc =
// Nc + No occupied, Nv = N - Nocc virtual. Coefficients U and the Lagrangian Wno are N rows of N
// (row p = orbital p, function index fastest); M_pq = sum_m U[p][m] Wno[q][m]. G[D] is the
// closed-shell two-electron matrix 2J(D) - K(D) of sint_fock_closed; D(x) = sum_ai x_ai (U_a U_i^T
// + U_i U_a^T) for a vo vector x (element (a, i) at i Nv + a - Nocc, every occupied i).
//
// pair_rotation_term(out, Wno, U, d, e, x, N, count, first): node 0 only. For the block of the
//   orbitals first .. first+count-1 with A_rs = M over the block: out[r][s] (dense count x count)
//   = d_r on the diagonal, x (A_rs - A_sr) / (2 (e_s - e_r)) off it when |e_s - e_r| > 1e-6, zero
//   for degenerate pairs; d and e hold the block's values from element 0.
//
// hf_response(D, W, oo, vv, e, Xvo, Wvo, Wno, U, D0, D1, F1, integrals, N, Nc, No, Nv, limit,
//   threshold): collective. With P the MO correlation density (oo block at Nc.., vv block at
//   Nocc.., symmetric), Q_pq = -1/4 (M_pq + M_qp) and Q_ai = -1/2 M_ia, r_ai = 1/2 (M_ia - M_ai),
//   the core-active rotations P_ic = 1/2 (M_ic + M_ci) / (e_i - e_c), it solves
//     A x = b,  (A x)_ai = (e_a - e_i) x_ai + (U_v^T G[D(x)] U_o)_ai,  b = r - (U_v^T G[U P U^T]
//     U_o),
//   by conjugate gradients preconditioned with e_a - e_i from x = 0, one Fock build per iteration,
//   printing "\n HF Response Contributions:" and per iteration " iter. %2d: g = %10.8lf" (|g| the
//   2-norm of the residual); converged when threshold >= |g|. Then P_ai = x_ai, F = G[U P U^T],
//   Q_ij -= (U_o^T F U_o)_ij, P_ii += 2 (i < Nocc), Q_pq -= 1/2 (e_p + e_q) P_pq within the
//   occupied and the virtual block, Q_ai -= e_i P_ai, and writes (packed AO) D = U P U^T, W = U Q
//   U^T, D1 = D / 2, D0 = sum_{i<Nocc} U_i U_i^T, F1 = F; x stays in slot 0 of Xvo. Wvo holds the
//   right-hand side (slot 0), the residual (1) and the last operator product (2); Xvo the solution
//   (0) and the last direction (1).
//   Beyond the bare iteration: a right-hand side already within the threshold prints the line of
//   iteration 0 and keeps x = 0 (no 0/0 step); a limit <= 0 solves nothing (header only); a limit
//   reached without convergence prints " Z-vector equations not converged after %d iterations:
//   g = %10.8lf"; a residual norm that is not a number stops the run (" The Z-vector equations
//   diverge ..."); Wvo and Xvo smaller than 3 and 2 vo vectors stop the run naming the record.
//   All matrix work is on node 0; every node takes part in the Fock builds and gets the flag.
//
// hf_response_u(Da, Db, D, Wa, Wb, W, ooa, oob, vva, vvb, ea, eb, Xa, Xb, Ga, Gb, Wnoa, Wnob, Ca,
//   Cb, D0a, D0b, D1a, D1b, F1a, F1b, integrals, N, Nc, Noa, Nob, Nva, Nvb, limit, threshold):
//   collective; the same for the unrestricted methods, spin by spin (Na = Nc + Noa occupied
//   alpha orbitals, Nb = Nc + Nob beta, the same Nc core): each spin's formulas take 1/2 M^s in
//   place of M; the Fock builds are those of sint_fock_open on the pair of spin densities (F^s =
//   J(Da + Db) - K(D^s)); b^s = r^s - (U_v^T F^s U_o) from D1^s = U P^s U^T (no factor 1/2); one
//   conjugate-gradient iteration over both spins at once (inner products summed over the spins,
//   one direction per spin, shared step lengths), |g| = sqrt(2 (<g^a, g^a> + <g^b, g^b>)); the
//   reference occupation 1; per spin U P U^T into Da, Db and D1a, D1b, U Q U^T into Wa, Wb, the
//   spin's reference density into D0a, D0b; then D = Da + Db and W = Wa + Wb. The printed lines,
//   the stops and the edge cases are those of hf_response; node 0 does the alpha work of every
//   step before the beta work.
//
// Tests: tests/correlation/test_hf_response.cpp (water/cc-pVDZ: zero correlation density gives
// the SCF density and the HF energy-weighted density; a random Lagrangian against the dense
// solve of A assembled from unit trial densities; the iteration limits, Nc = 0, the pair term
// at the degeneracy threshold and with x = 1/2; 1, 2 and 3 processes).
#pragma once

#include <cstdint>
#include <string_view>

namespace molvane {

struct hf_response_result {
  int converged = 0;  // every node
  int iterations = 0; // iterations run (every node)
  double g = 0.0;     // last residual norm (every node)
};

void pair_rotation_term(std::string_view out, std::string_view lagrangian,
                        std::string_view coefficients, std::string_view diagonal,
                        std::string_view energies, double x, int N, int count, int first);

// Collective: node 0 stops the run, naming the record, unless `name` holds at least `slots`
// vectors of `length` doubles.
void relax_check_slots(std::string_view name, std::int64_t length, int slots);

// The gate before a gradient from a relaxation (collective, every node passes the same values):
// a converged solve passes; one stopped with g > 1e-3 stops the run with "\n The <method>
// Z-vector equations are far from convergence (g = %.2e): no gradient\n"; otherwise node 0
// prints "\n The gradient below belongs to a Z-vector relaxation that did not converge (g =
// %.2e)\n" and the gradient follows.
void relax_gradient_gate(std::string_view method, int converged, double g);
hf_response_result hf_response(std::string_view D, std::string_view W, std::string_view oo,
                               std::string_view vv, std::string_view energies,
                               std::string_view solution, std::string_view gradient,
                               std::string_view lagrangian, std::string_view coefficients,
                               std::string_view D0, std::string_view D1, std::string_view F1,
                               std::string_view integrals, int N, int Nc, int No, int Nv, int limit,
                               double threshold);

hf_response_result hf_response_u(std::string_view Da, std::string_view Db, std::string_view D,
                                 std::string_view Wa, std::string_view Wb, std::string_view W,
                                 std::string_view ooa, std::string_view oob, std::string_view vva,
                                 std::string_view vvb, std::string_view ea, std::string_view eb,
                                 std::string_view Xa, std::string_view Xb, std::string_view Ga,
                                 std::string_view Gb, std::string_view Wnoa, std::string_view Wnob,
                                 std::string_view Ca, std::string_view Cb, std::string_view D0a,
                                 std::string_view D0b, std::string_view D1a, std::string_view D1b,
                                 std::string_view F1a, std::string_view F1b,
                                 std::string_view integrals, int N, int Nc, int Noa, int Nob,
                                 int Nva, int Nvb, int limit, double threshold);

} // namespace molvane
