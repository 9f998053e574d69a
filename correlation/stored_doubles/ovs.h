// MP2 in an optimised virtual space (OMP2): the virtual orbitals split into an active set v
// (Nva = Nact - Nc - No orbitals after the occupied ones, Nact the molecule's "Nactive") and the
// rest u (Nu = n - Nact); the u-v rotations are optimised so that the second-order energy of the
// v space is stationary. Closed shell, stored integrals.
//
// Orbital record "Ca" (column k at k n): core, occupied, v from Nf = Nc + No, u from Nf + Nva.
// The energy of a cycle is the Hylleraas functional at its stationary doubles, T = -R / D with
// R = (ai|bj) of the v space and D the semicanonical denominators, E2 = <R|T> (closed-shell
// product 2S + O of sbd_dot). Rotating C_v := C_v + C_u X (X Nu x Nva, (u, v) at v Nu + u)
// changes it by 2 <G|X> to first order, with
//   G = C_u^T (Y_v + 2 F C_v D_vv),  Y_v = sum_ij h^ij C_v P_ij^T,
// h^ij (mu, nu) = (mu i|nu j) the half-transformed integrals, P = 2 (2T - T^T) per pair block,
// D_vv the vv block of the second-order one-particle density (doubles_one_particle_density) and F
// the AO Fock matrix "Fa". The Hessian products are the derivatives of G at fixed T, P and D_vv
// along a trial X: C_u^T (Y1_v + 2 F C1_v D_vv) + C1_u^T (Y_v + 2 F C_v D_vv) with C1_v = C_u X,
// C1_u = -C_v X^T and Y1_v the Lagrangian of C1_v.
//
// Kernels (collective; node 0 reads and writes the master-only records):
//   ovs_lagrangian(P, Rnono, C1, Y, n, no, nv): Y (node 0, n x nv) := sum_ij h^ij C1 P_ij^T over
//     the pair record P and the full half-AO record Rnono of sint_transform_second ([j][k][nu][mu]
//     = (mu k|nu j)); C1 (n x nv, column-major) given on node 0; each node its rows, summed.
//   ovs_gradient(G, W, C, n, Nf, Nva): G = C_u^T W (NR = Nu Nva) on node 0 from node 0's
//     W = Y_v + 2 F C_v D_vv (n x Nva); returns |G| = sqrt<G|G> on node 0.
//   ovs_preconditioner(A, e, D, n, Nf, Nva): A(u, v) = 0.25 / (d_v (s + e_u - e_v)), s = max(0,
//     0.25 - (e_u,first - e_v,last)); d_v the diagonal element of D_vv, floored at 1e-4 so that an
//     active orbital the doubles do not reach (d_v = 0) gets a bounded step, not a division by 0.
//   ovs_rotate(X, C, n, Nf, Nva): rotate_by_angles between the u and v columns of C.
//
// omp2_run(args, &energy): the header "\n\n Second-Order Correlation Energy with Optimized
// Virtual Space:\n Nc= %2d, Noa= %2d, Nob= %2d, Nva= %3d, Nvb= %3d, NT= %d\n"; (nn|no) and
// (no|no) transformations once; per cycle c (at most 32): v and u semicanonicalised
// (semicanonicalize_block, "ea"), the (vo|vo) integrals of v, the second-order block of the
// stored-integral doubles, " T0  = %12.8lf", " Total Energy = %16.10lf"; G, the preconditioner and
// the Newton step H x = -G by resp_subspace_linear (threshold 0.01 of the convergence threshold,
// trust radius 0.5, at most 32 vectors; " subspace %2d: g = %11.8lf, x = %11.8lf" per product);
// " Cycle    %2d: g = %11.8lf, x = %11.8lf"; converged when |G| <= threshold. A cycle rotates
// unless it is the final pass that follows the first converged cycle (or cycle 30); that pass
// prints " converged!" when it converges too. The step record is cleared before each solve, so
// a gradient the solver takes as zero (no trial vector) means no rotation and x = 0. Finally
// mp2_energy_by_virtual_space splits the MP2 energy over all virtuals of the final orbitals:
// "  E2vv = %12.8lf\n  E2vu = %12.8lf\n  E2uu = %12.8lf\n  E2   = %12.8lf\n". energy := E_ref +
// E2 of the final pass (node 0). Nu = 0 (a minimal basis) gives MP2 at once.
//
// omp2_run(keyword): the dispatcher's entry; node 0 writes "Energy" and "Ec". Open shells,
// direct integrals, gradients and a molecule whose minimal basis leaves no active virtual orbital
// are refused before the SCF (corr_routing.cpp).
//
// Tests: tests/correlation/test_ovs.cpp (for MP2 and CID: G against central differences of the
// energy along random u-v rotations, the Hessian product against differences of G at fixed
// amplitudes, the driver's final energy stationary; the preconditioner floor; 1, 2 and 3
// processes); tests/e2e/test_omp2.py (both keywords end to end, the minimal-basis limits against
// psi4's MP2 and CID, the partition, the CI restarts, the stops).
#pragma once

#include <string_view>

namespace molvane {

struct ovs_args {
  std::string_view integrals{"VNNNN"}, C{"Ca"}, e{"ea"}, F{"Fa"};
  int n = 0, Nc = 0, No = 0, Nact = 0;
  double threshold = 1e-6;
};

void ovs_lagrangian(std::string_view P, std::string_view Rnono, const double* C1, double* Y, int n,
                    int no, int nv);
double ovs_gradient(std::string_view G, const double* W, std::string_view C, int n, int Nf,
                    int Nva);
void ovs_preconditioner(std::string_view A, std::string_view e, std::string_view D, int n, int Nf,
                        int Nva);
void ovs_rotate(std::string_view X, std::string_view C, int n, int Nf, int Nva);

// The pieces of a cycle, for the driver and the tests (collective):
//   ovs_prepare(a, report): the pair records Rvovopq, Tvovopq, Pvovopq and the half-transformed
//     Rnnnop, Rnonopq of the occupied orbitals (timers reported with `report`); ovs_release frees
//     them;
//   ovs_cycle_densities(a, D): D (node 0, packed Nact) := the second-order density of Tvovopq,
//     Pvovopq := 2 (2T - T^T);
//   ovs_cycle_gradient(a, D, G): G of the current orbitals at the fixed P and D; |G| on node 0;
//   ovs_cycle_hessian_product(a, D, slot): Y1uv[slot] := the derivative of that G along X1uv[slot]
//     (P, D fixed; the records of the linear equations exist).
void ovs_prepare(const ovs_args& a, bool report);
void ovs_release();
void ovs_cycle_densities(const ovs_args& a, std::string_view D);
double ovs_cycle_gradient(const ovs_args& a, std::string_view D, std::string_view G);
void ovs_cycle_hessian_product(const ovs_args& a, std::string_view D, int slot);

// The second-order energy E2 of the v space of the orbitals C after semicanonicalising the v and
// u blocks, from the half-transformed record "Rnonopq" into "Rvovopq", "Tvovopq"; node 0.
double ovs_mp2_energy(const ovs_args& a);

void omp2_run(const ovs_args& args, double* energy);
void omp2_run(std::string_view keyword);

// OCID, the same optimisation for CID in the v space (ovs_cid.cpp): the functional
// E = (2 <R|T> + <T|H' T>) / (1 + <T|T>) of the CID iteration of CID_OLD (sbd_cid_iterate, the
// AO particle ladder over the v orbitals), converged, so that its orbital gradient is that at
// fixed amplitudes: W = s (Y_vovo + Y_vvoo + Y_vvvv + 2 F C_v D_vv), s = 1 / (1 + <T|T>), with the
// weights of (ai|bj), (ab|ij) and (ab|cd) in the CID functional (the vvvv part from the first
// quarter (mu nu|lambda d) of sint_transform_nnnj over the v orbitals, made once per cycle into
// the record "ocid.Rnnnv", which the cycle's state holds and frees).
//   ocid_prepare(a) / ocid_release(): the pair records, DIIS slots and the occupied
//     half-transformations (Rnnnop, Rnonopq, Rnnoopq);
//   ocid_solve(a, limit, restart): v and u semicanonical, the (vo|vo), (vv|oo) and (oo|oo)
//     integrals of v, with `restart` the first-order start and its second-order block, then the
//     CID iteration (" iteration %2d:"); node 0's E and <T|T>;
//   ocid_cycle_gradient(a, tt, G), ocid_cycle_hessian_product(a, tt, slot): as for OMP2 at the
//     amplitudes in Tvovopq;
//   ocid_run(args, limit, &energy): the header "\n\n Configuration Interaction with Double
//     Substitutions:\n Nc= ...", cycles 0 .. 15 (" T0  = ", " Total Energy = ", the Newton step
//     with threshold = the convergence threshold, " Cycle    %2d: g = , x = "), converged when
//     |G| < threshold (strictly), the final pass after the first converged cycle (or cycle 14)
//     restarts the CI and does not rotate; after a step |x| >= 0.125 the next CI restarts from
//     first order, otherwise it starts from the previous amplitudes. energy := E_ref + the CID
//     energy of the last pass; returns to the caller (the dispatcher writes "Energy", "Ec").
struct ocid_energy {
  double E = 0, tt = 0; // node 0's E; <T|T> on every node
};
void ocid_prepare(const ovs_args& a);
void ocid_release();
ocid_energy ocid_solve(const ovs_args& a, int limit, bool restart);
double ocid_cycle_gradient(const ovs_args& a, double tt, std::string_view G);
void ocid_cycle_hessian_product(const ovs_args& a, double tt, int slot);
void ocid_run(const ovs_args& args, int limit, double* energy);
void ocid_run(std::string_view keyword);

} // namespace molvane
