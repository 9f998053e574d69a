// Closed-shell CID, CISD, CCD, CCSD and CC2: the residuals as ordered sequences of contraction
// kernels (correlation/kernels/), the particle ladder from the stored AO integrals, and the
// drivers that run them on the amplitude iteration (cc_iteration.h).
//
// Records (names in cc_closed_names; counts N basis functions, Nc frozen core, No active
// occupied, Nv virtual orbitals): orbital energies eo, ev and the Fock blocks Fvo (singles, t(a,
// i) at i Nv + a), Foo, Fvv on node 0; the MO integrals Roooo, Rvooo, Rvvoo ((ia|jb)), Rvovo,
// Rvvvo and, when the front end kept them, Rvvvv, row-cyclic as motrans_closed writes them;
// amplitudes Tvo (node 0) and Tvvoo (row-cyclic), residuals Gvo and Gvvoo. An empty Rvvvv name
// means the particle ladder comes from the AO integrals V and the orbitals C through the pair
// records Tnnoo and Gnnoo (N x N blocks, No per row, No rows).
//
// THE STORED CCSD DOUBLES ARE tau = t2 + t1 t1 (tau_ij^ab = t_ij^ab + t_i^a t_j^b), not t2. The
// residual of ccsd_residual_r is written in tau, and the CI-quotient energy of the iteration tends
// to <T1|F> + <T2|R> = sum (2 (ia|jb) - (ib|ja)) tau_ij^ab, which is the CCSD energy only because
// T2 holds tau. Do not "correct" the energy: the printed "T2 =" and the doubles listing are those
// of tau and differ from another program's t2 by the product of the singles.
//
// Residuals (collective; each overwrites G from T and never writes T; D1 X multiplies every
// singles element by e_a - e_i, D2 X every doubles element by e_a + e_b - e_i - e_j):
//   cid_residual_r   G2 = R + D2 T2 + oooo ladder + three rings + vvvv ladder (when stored),
//                    pair-symmetrised;
//   cisd_residual_r  the singles coupled to F, R and the doubles, then the CID doubles with the
//                    singles couplings;
//   ccd_residual_r   the CID terms and the quadratic CCD terms through the work records Qoo, Qvv,
//                    Qoooo, Qvvoo; with `noncanonical` 1 the diagonal step D2 T2 becomes
//                    2 T Fvv - 2 Foo T with the Fock blocks Foo and Fvv;
//   ccsd_residual_r  the CISD terms, then the doubles dressed with singles A = tau - t1 t1 / 3
//                    (Avvoo) and the intermediates Qoo, Qvv, Qvo, Qoooo, Qvooo, Qvvoo; the
//                    integrals Rvvoo and Rvovo may be given as gathered copies (cc_named.h),
//                    which the iteration holds over its passes;
//   cc2_residual_r   CC2 with the doubles t2 (NOT tau) in T2: G2 = (ai|bj)~ + D2 T2, the
//                    (vo|vo) integrals of the T1-dressed orbitals (occupied C_i + sum_a t_i^a
//                    C_a, virtual C_a - sum_i t_i^a C_i, in the master-only N x N record Cd)
//                    transformed from the AO integrals V through the scratch records Dnnno,
//                    Dnnoo, Dnvoo (the shapes of ci.Rnnno, ci.Rnnoo, ci.Rnvoo), under the timer
//                    "T1-dressed (vo|vo)"; then Svvoo := tau = T2 + t1 t1, the energy E =
//                    <T1|F> + <tau|R> (returned on node 0) and G1 = the CCSD singles at (T1,
//                    tau) - E T1, the connected CCSD singles. No T2 T2 and no T1 T2 terms in the
//                    doubles, and no all-virtual integrals: Rvvvv is not read. O(N^5) a pass.
// The intermediates carry nothing between calls: each is written (b = 0) before it is read.
//
// cc_quadratic_doubles_r(names, X, Y, A, No, Nv): G2 += the quadratic doubles terms of CCD with
// the doubles X and the integrals Y in the intermediates (Qvvoo rings and their traces Qvv,
// Qoo, the oooo intermediate Qoooo) acting on the doubles A, before the pair symmetrisation;
// ccd_residual_r adds it with (T, R, T); the fourth-order quadruples of the MP4 drivers call it
// with other arguments (first-order doubles for Y or A).
// cc_quadratic_doubles_tau_r(names, X, Y, A, No, Nv): the same terms in the form of the CCSD
// residual (the combined rings cc_term_XacikYcbkj_2), which adds it with (tau, R, tau); the
// E1(CCSD) residual (cc_response.h) with (Z2, T2, R) and (R, T2, Z2). X and A may be given as
// gathered copies (cc_named.h), which the kernels that read them whole then use.
// cc_linear_doubles_r(names, X, No, Nv): G2 += the doubles couplings of CID acting on X: the
// oooo ladder, the three rings and, when the vvvv integrals are stored, their ladder.
//
// cc_closed_work_records(w, names, Bvvoo, with_g, No, Nv): adds to the stack w the work records
// of ccsd_residual_r and of the multiplier residual (cc_response.h), in this order: Gvo and Gvvoo
// (with_g), Avvoo, Bvvoo (a non-empty name), Qoo, Qvv, Qvo, Qoooo, Qvooo, Qvvoo.
// ccd_work_records(w, names, No, Nv): those of the CCD residual and its multiplier residual
// alone: Gvvoo, Qoo, Qvv, Qoooo, Qvvoo.
//
// cc_ladder_ao_r(names, N, Nc, No, Nv): G2 += sum_cd (ac|bd) T2_ij^cd from the AO integrals:
// T2nn_ij = C_v T2_ij C_v^T, G2nn_ij = sum (mu lambda|nu sigma) T2nn_ij[lambda, sigma] over the
// pairs j <= i, G2_ij += C_v^T G2nn_ij C_v; under the timer "vvvvoo terms".
//
// cc_ladder_ao_u(names, N, Nc, Noa, Nob, Nva, Nvb): the same for the open-shell pair blocks:
// aa pairs (Ca on both sides, Noa x Noa, pairs j <= i), bb pairs (Cb, Nob x Nob, pairs j <= i)
// and ab pairs (Ca on the left, Cb on the right, all Noa x Nob pairs; Nob rows of Noa blocks
// Nva x Nvb, the alpha virtual fastest).
//
// Drivers (collective): header on node 0, the cost-class timers reset, work records, the
// iteration, result lines and the largest amplitudes (at most 16 singles and 32 doubles of at
// least 0.1, orbitals numbered from the first core orbital), work records freed, timers reported.
//   cid_solve_r_v4  stored Rvvvv, k from the front end; no result lines;
//   cid_solve_r     AO ladder; afterwards Zvvoo = Tvvoo / (1 + <T|T>) and its AO form Znnoo;
//   ccd_solve_r     " E(CCD) = ..." and the doubles;
//   cisd_solve_r    5 DIIS slots; " E(CISD) = ...", " T1 = ..., T2 = ..."; with the AO ladder
//                   also Zvvoo and Znnoo as for CID;
//   ccsd_solve_r    " E(CCSD) = ...", " T1 = ..., T2 = ...", singles and doubles; the timer
//                   "CCSD Energy" around the whole driver;
//   cc2_solve_r     5 DIIS slots, the kernel energy (G not shifted by E T), the work records
//                   of the CCSD singles (Gvo, Gvvoo, Avvoo, Qoo, Qvv, Qvo), Svvoo and those of
//                   the dressed transformation (Cd, Dnnno, Dnnoo, Dnvoo); " E(CC2) = ...",
//                   " T1 = ..., T2 = ..." (t2), singles and doubles; the CCSD cost-class timers,
//                   "T1-dressed (vo|vo)" and "CC2 Energy" around the whole driver.
// Each returns the iteration's result and leaves E_ref + E in *E_out on node 0.
//
// Tests: tests/correlation/test_cc_closed.cpp (water/STO-3G integrals: the residuals at T = 0,
// the non-canonical CCD flag, the Jacobians of CCSD and CCD at T = 0 against CISD and CID by
// central differences, the AO ladder against the stored ladder and its open-shell form with Ca = Cb
// against the closed-shell one, the energies at convergence in the tau convention; CC2: doubles
// that see t2 only through D2 t2, singles those of CCSD, the doubles at t2 = 0 against the (vo|vo)
// transformation of the T1-dressed orbitals and the connected CCSD doubles at (t1, t1 t1), the
// energy against psi4; on 1, 2 and 3 processes)
// and tests/e2e/test_cc_energy.py (the drivers end to end against psi4).
#pragma once

#include "correlation/amplitudes/cc_iteration.h"
#include "correlation/kernels/cc_named.h"

#include <string_view>

namespace molvane {

struct cc_closed_names {
  std::string_view eo{"ci.eo"}, ev{"ci.ev"}, Fvo{"ci.Fvo"}, Foo{"ci.Foo"}, Fvv{"ci.Fvv"};
  std::string_view Roooo{"ci.Roooo"}, Rvooo{"ci.Rvooo"}, Rvvoo{"ci.Rvvoo"}, Rvovo{"ci.Rvovo"},
      Rvvvo{"ci.Rvvvo"}, Rvvvv{"ci.Rvvvv"};
  std::string_view Tvo{"ci.Tvo"}, Tvvoo{"ci.Tvvoo"}, Gvo{"ci.Gvo"}, Gvvoo{"ci.Gvvoo"};
  std::string_view Avvoo{"ci.Avvoo"}, Qoo{"ci.Qoo"}, Qvv{"ci.Qvv"}, Qvo{"ci.Qvo"},
      Qoooo{"ci.Qoooo"}, Qvooo{"ci.Qvooo"}, Qvvoo{"ci.Qvvoo"};
  std::string_view Zvvoo{"ci.Zvvoo"}, Tnnoo{"ci.Tnnoo"}, Gnnoo{"ci.Gnnoo"}, Znnoo{"ci.Znnoo"};
  // CC2: tau, the T1-dressed orbitals and the scratch records of their (vo|vo) transformation.
  std::string_view Svvoo{"ci.Svvoo"}, Cd{"ci.Cd"}, Dnnno{"ci.Dnnno"}, Dnnoo{"ci.Dnnoo"},
      Dnvoo{"ci.Dnvoo"};
  std::string_view V{"VNNNN"}, C{"Ca"};
};

// The records of the open-shell AO ladder (spin blocks aa, bb, ab).
struct cc_ladder_u_names {
  std::string_view V{"VNNNN"}, Ca{"Ca"}, Cb{"Cb"};
  std::string_view Tnn_aa, Tnn_bb, Tnn_ab, Gnn_aa, Gnn_bb, Gnn_ab;
  std::string_view T_aa, T_bb, T_ab, G_aa, G_bb, G_ab;
};

struct cc_closed_counts {
  int N = 0, Nc = 0, No = 0, Nv = 0;
  int n = 1, k = 5; // iteration limit, DIIS slots
  double tau = 1e-6;
};

void cid_residual_r(const cc_closed_names& r, int No, int Nv);
void cisd_residual_r(const cc_closed_names& r, int No, int Nv);
void ccd_residual_r(const cc_closed_names& r, int No, int Nv, int noncanonical);
void ccsd_residual_r(const cc_closed_names& r, int No, int Nv);
void ccsd_residual_r(const cc_closed_names& r, const cc_doubles_copy& Rvvoo,
                     const cc_doubles_copy& Rvovo, int No, int Nv);
void cc2_residual_r(const cc_closed_names& r, int N, int Nc, int No, int Nv, double& energy);
void cc_quadratic_doubles_r(const cc_closed_names& r, std::string_view X, std::string_view Y,
                            std::string_view A, int No, int Nv);
void cc_quadratic_doubles_tau_r(const cc_closed_names& r, std::string_view X, std::string_view Y,
                                std::string_view A, int No, int Nv);
void cc_quadratic_doubles_tau_r(const cc_closed_names& r, const cc_doubles_copy& X,
                                std::string_view Y, const cc_doubles_copy& A, int No, int Nv);
void cc_linear_doubles_r(const cc_closed_names& r, std::string_view X, int No, int Nv);
class record_stack;
void cc_closed_work_records(record_stack& w, const cc_closed_names& r, std::string_view Bvvoo,
                            bool with_g, int No, int Nv);
void ccd_work_records(record_stack& w, const cc_closed_names& r, int No, int Nv);
void cc_ladder_ao_r(const cc_closed_names& r, int N, int Nc, int No, int Nv);
void cc_ladder_ao_u(const cc_ladder_u_names& r, int N, int Nc, int Noa, int Nob, int Nva, int Nvb);

cc_iteration_result cid_solve_r_v4(const cc_closed_names& r, const cc_closed_counts& c,
                                   double E_ref, double* E_out);
cc_iteration_result cid_solve_r(const cc_closed_names& r, const cc_closed_counts& c, double E_ref,
                                double* E_out);
cc_iteration_result ccd_solve_r(const cc_closed_names& r, const cc_closed_counts& c, double E_ref,
                                double* E_out);
cc_iteration_result cisd_solve_r(const cc_closed_names& r, const cc_closed_counts& c, double E_ref,
                                 double* E_out);
cc_iteration_result ccsd_solve_r(const cc_closed_names& r, const cc_closed_counts& c, double E_ref,
                                 double* E_out);
cc_iteration_result cc2_solve_r(const cc_closed_names& r, const cc_closed_counts& c, double E_ref,
                                double* E_out);

} // namespace molvane
