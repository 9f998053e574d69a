// States of a closed shell with one electron removed: CISDI (configuration interaction over the
// bare Hamiltonian) and CCSDI (over the Hamiltonian dressed with the CCSD amplitudes), in the
// space of one-hole (x(i)) and two-hole-one-particle (X(i;j,a)) configurations, spin-adapted.
//
// A state vector is a one-hole part x, a master-only vector of No doubles, and a row-cyclic
// two-hole-one-particle record X (row i holds X(i;j,a) at j Nv + a; X(i;j,a) and X(j;i,a) are
// the two couplings of the holes). Scalar product: <u|v> = sum x_u x_v + sum X_u Xbar_v with
// Xbar(i;j,a) = 2X(i;j,a) - X(j;i,a); the CISDI product is self-adjoint in it. Integrals as in
// motrans.h: R1(i,j,k,a) row i of Rvooo, R4 Roooo, R2 Rvvoo, Rx Rvovo, R3 Rvvvo; F = Fvo.
//
// cisdi_ip_sigma: the CISDI product (H - E_HF) on (x, X), in the kernels of cc_ionised.h:
//   sigma_o(i)     = -e_o(i) x(i) + sum Xbar(i;j,a) F(j,a) - sum R1(k,j,i,a) Xbar(k;j,a)
//   sigma(i;j,a)   = x(i) F(j,a) - sum_k R1(i,j,k,a) x(k) + (e_a - e_i - e_j) X(i;j,a)
//                  + sum R4(k,l,i,j) X(k;l,a) + sum R2(k,j,b,a) Xbar(i;k,b)
//                  - sum Rx(i,l,b,a) X(l;j,b) - sum Rx(j,l,b,a) X(i;l,b).
// ccsdi_ip_sigma: the same, then the terms of the CCSD amplitudes (t1 and the stored tau):
//   the singles of the occupied-virtual integrals and Fock block into sigma_o, the connected
//   doubles A = tau - 2 t1 t1 with its pair energy s = <A|R2> times x, the Fock-times-singles
//   intermediates Qoo, Qvv (twice the trace of Qoo times X), the t1-dressed vv block of Rvvvo.
//
// cisdi_ip_states_solve (collective): the lowest K states by a Davidson iteration in the metric
// above, at most L = (N + 1) K basis vectors; start vectors: a hole in the highest occupied
// orbital, the next lower one and so on; beyond No start vectors, unit two-hole-one-particle
// vectors X(i;i,a) on the smallest e_a - 2 e_i. Per pass " Iteration %2d: K=%3d" and
// " st. %2d: e=%12.10lf, g=%5.0e" per root (a root with g <= threshold is converged); a pass
// adds per root the residual divided by the diagonal, orthogonalised once, if its squared norm
// exceeds 1e-12; the iteration ends when a pass adds nothing, or with " no convergence!" when the
// subspace has no room for another pass. The state s (0-based) stays in the work records x, X
// (unit norm); its total energy E_ref + lambda_s is returned and printed as
// " State %2d: Total Energy = %15.8lf", then " T1 = %10.7lf, T2 = %10.7lf" (the norms of the two
// parts) and the largest one-hole amplitudes.
//
// ccsdi_ip_state_solve (collective): one state from a hole in the highest occupied orbital; per
// product the Rayleigh quotient E = <X|HX>/<X|X> and the residual norm g of HX - E X,
// " iter=%2d: E=%12.9lf, g=%10.8lf"; the step X -= G / D (the diagonal above). It ends when
// g <= threshold or, with " no convergence!", after `limit` products; returns E_ref + E.
//
// cisdi_density (collective): the one- and two-particle density blocks of the state in the work
// records (cc_cisdi.h), written over the oo, vo, vv master records and the oooo, vooo, vvoo, vovo
// records: each block is the derivative of lambda = <X|sigma(X)> with respect to the record of
// its shape that the product reads (F, R1, R4, R2, Rx), the oo and vv diagonals those with
// respect to the orbital energies.
//
// Tests: tests/correlation/test_cc_ionised_states.cpp (water/STO-3G roots against a determinant
// reference, the product's self-adjointness, the Koopmans roots without the couplings, the
// CCSDI product at T = 0, the density blocks against central differences; 1 to 3 processes);
// tests/e2e/test_cc_states.py (two electrons: the exact one-electron states; the lines).
#pragma once

#include <string_view>
#include <vector>

namespace molvane {

struct ip_state_names {
  std::string_view eo{"ci.eo"}, ev{"ci.ev"}, Fvo{"ci.Fvo"}, Roooo{"ci.Roooo"}, Rvooo{"ci.Rvooo"},
      Rvvoo{"ci.Rvvoo"}, Rvovo{"ci.Rvovo"}, Rvvvo{"ci.Rvvvo"};
  std::string_view Tvo{"ci.Tvo"}, Tvvoo{"ci.Tvvoo"}; // CCSD amplitudes (CCSDI)
  std::string_view x{"ci.Tvo"}, X{"ci.Tvvoo"};       // work vector (CISDI: the state)
  std::string_view Avvoo{"ci.Avvoo"}, Qo{"ci.Qo"}, Qoo{"ci.Qoo"}, Qvv{"ci.Qvv"}, Qvo{"ci.Qvo"},
      Qvvoo{"ci.Qvvoo"};
};

struct ip_state_result {
  double E = 0;              // total energy of the state (node 0)
  std::vector<double> roots; // CISDI: the K eigenvalues relative to E_ref (node 0)
  bool converged = false;
};

void cisdi_ip_sigma(const ip_state_names& r, std::string_view x, std::string_view X,
                    std::string_view go, std::string_view gvoo, int No, int Nv);
void ccsdi_ip_sigma(const ip_state_names& r, std::string_view x, std::string_view X,
                    std::string_view go, std::string_view gvoo, int No, int Nv);

ip_state_result cisdi_ip_states_solve(const ip_state_names& r, double E_ref, int No, int Nv,
                                      int state, int K, int N, double threshold);
ip_state_result ccsdi_ip_state_solve(const ip_state_names& r, double E_ref, int No, int Nv,
                                     int limit, double threshold);

struct ip_density_names {
  std::string_view oo{"ci.Foo"}, vo{"ci.Fvo"}, vv{"ci.Fvv"}, oooo{"ci.Roooo"}, vooo{"ci.Rvooo"},
      vvoo{"ci.Rvvoo"}, vovo{"ci.Rvovo"};
};
void cisdi_density(const ip_density_names& d, std::string_view x, std::string_view X, int No,
                   int Nv);

} // namespace molvane
