#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_steps.h"
#include "correlation/amplitudes/record_stack.h"

#include "correlation/kernels/cc_density.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/transform/corr_ladder.h"
#include "correlation/transform/motrans.h"
#include "correlation/transform/motrans_kernels.h"
#include "runtime/timer.h"

namespace molvane {
namespace {

using cc_steps::add_vo;
using cc_steps::add_vvoo;
using cc_steps::trace;

// The singles part of CISD and CCSD after G1 := F, G2 := R (rows 3 to 11 of their tables):
// singles_to_singles the diagonal step of the singles and their couplings to the integrals and
// the doubles, singles_to_doubles the terms linear in T1 of the doubles.
void singles_to_singles(const cc_closed_names& r, int No, int Nv) {
  apply_denominators_vo(r.Gvo, r.Tvo, r.eo, r.ev, 1.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vo_to_vo(r.Rvvoo, r.Tvo, r.Gvo, 2, 1, No, Nv, 1);
  cc_term_vvoo_vo_to_vo(r.Rvovo, r.Tvo, r.Gvo, -1, 1, No, Nv, -1);
  cc_term_vvoo_vo_to_vo(r.Tvvoo, r.Fvo, r.Gvo, 1, 1, No, Nv, -2);
  cc_term_XbijkYbajk(r.Rvooo, r.Tvvoo, r.Gvo, -1, 1, No, Nv);
  cc_term_XbcajYbcij(r.Rvvvo, r.Tvvoo, r.Gvo, No, Nv);
}
void singles_to_doubles(const cc_closed_names& r, int No, int Nv) {
  cc_term_vo_vo_to_vvoo(r.Gvvoo, r.Fvo, r.Tvo, 1, 1, No, Nv, 1);
  cc_term_vvvo_vo(r.Gvvoo, r.Rvvvo, r.Tvo, 2, No, Nv);
  cc_term_vooo_vo(r.Gvvoo, r.Rvooo, r.Tvo, -2, No, Nv);
}
void singles_couplings(const cc_closed_names& r, int No, int Nv) {
  singles_to_singles(r, No, Nv);
  singles_to_doubles(r, No, Nv);
}

void singles_start(const cc_closed_names& r, int No, int Nv) {
  add_vo(r.Gvo, r.Fvo, 1.0, 0.0, No, Nv);
  add_vvoo(r.Gvvoo, r.Rvvoo, 1.0, 0.0, No, Nv);
}

void diagonal_doubles(const cc_closed_names& r, int No, int Nv) {
  apply_denominators_vvoo(r.Gvvoo, r.Tvvoo, r.eo, r.ev, 1.0, 1.0, No, Nv, 1);
}

} // namespace

void cc_linear_doubles_r(const cc_closed_names& r, std::string_view X, int No, int Nv) {
  cc_term_XijklYabkl(r.Gvvoo, r.Roooo, X, No, Nv);
  cc_term_XacikYcbkj(r.Gvvoo, r.Rvvoo, X, 2, 1, No, Nv, 1, 1, 2);
  cc_term_XacikYcbkj(r.Gvvoo, r.Rvovo, X, -2, 1, No, Nv, 1, -1, 1);
  cc_term_XacikYcbkj(r.Gvvoo, r.Rvovo, X, -2, 1, No, Nv, -1, -1, -1);
  if (!r.Rvvvv.empty()) cc_term_XabcdYcdij(r.Gvvoo, r.Rvvvv, X, No, Nv);
}

void cid_residual_r(const cc_closed_names& r, int No, int Nv) {
  add_vvoo(r.Gvvoo, r.Rvvoo, 1.0, 0.0, No, Nv);
  diagonal_doubles(r, No, Nv);
  cc_linear_doubles_r(r, r.Tvvoo, No, Nv);
  cc_term_Xbaji(r.Gvvoo, No, Nv, 0);
}

void cisd_residual_r(const cc_closed_names& r, int No, int Nv) {
  singles_start(r, No, Nv);
  singles_couplings(r, No, Nv);
  diagonal_doubles(r, No, Nv);
  cc_linear_doubles_r(r, r.Tvvoo, No, Nv);
  cc_term_Xbaji(r.Gvvoo, No, Nv, 0);
}

void ccd_residual_r(const cc_closed_names& r, int No, int Nv, int noncanonical) {
  const std::string_view T = r.Tvvoo, G = r.Gvvoo, R = r.Rvvoo;
  add_vvoo(G, R, 1.0, 0.0, No, Nv);
  if (noncanonical == 0) {
    diagonal_doubles(r, No, Nv);
  } else {
    cc_term_vvoo_vv_b(G, T, r.Fvv, 2, 1, No, Nv, 1);
    cc_term_vvoo_oo_j(G, T, r.Foo, -2, 1, No, Nv, 1);
  }
  cc_linear_doubles_r(r, r.Tvvoo, No, Nv);
  cc_quadratic_doubles_r(r, T, R, T, No, Nv);
  cc_term_Xbaji(G, No, Nv, 0);
}

void cc_quadratic_doubles_r(const cc_closed_names& r, std::string_view X, std::string_view Y,
                            std::string_view A, int No, int Nv) {
  const std::string_view G = r.Gvvoo, W = r.Qvvoo;
  // Rings through Qvvoo and their traces into Qvv and Qoo.
  cc_term_XacikYcbkj(W, X, Y, 0.5, 0, No, Nv, 1, 1, 2);
  cc_term_XacikYcbkj(W, X, Y, -0.5, 1, No, Nv, 1, -1, 1);
  cc_term_XacikYcbkj(G, W, A, 2, 1, No, Nv, 1, 1, 2);
  cc_term_vvoo_trace_to_vv(W, r.Qvv, 1, 0, No, Nv, -1);
  cc_term_vvoo_trace_to_oo(W, r.Qoo, 1, 0, No, Nv, -1);
  cc_term_XacikYcbkj(W, X, Y, 0.5, 0, No, Nv, 1, -1, -1);
  cc_term_XacikYcbkj(G, W, A, 2, 1, No, Nv, 1, 1, 1);
  cc_term_XacikYcbkj(G, W, A, 2, 1, No, Nv, -1, 1, -1);
  cc_term_vvoo_trace_to_vv(W, r.Qvv, 2, 1, No, Nv, -1);
  cc_term_vvoo_trace_to_oo(W, r.Qoo, 2, 1, No, Nv, -1);
  add_vvoo(G, A, trace(r.Qoo, No), 1.0, No, Nv);
  cc_term_vvoo_vv_b(G, A, r.Qvv, -2, 1, No, Nv, 1);
  cc_term_vvoo_oo_j(G, A, r.Qoo, -2, 1, No, Nv, 1);
  // The oooo intermediate.
  cc_term_XabklYabij(r.Qoooo, X, Y, 1, 0, No, Nv, 1);
  cc_term_XijklYabkl(G, r.Qoooo, A, No, Nv);
}

void cc_quadratic_doubles_tau_r(const cc_closed_names& r, const cc_doubles_copy& X,
                                std::string_view Y, const cc_doubles_copy& A, int No, int Nv) {
  const std::string_view G = r.Gvvoo, W = r.Qvvoo, Woo = r.Qoo, Wvv = r.Qvv;
  cc_term_XacikYcbkj_2(W, X, Y, 0.5, 0, No, Nv, 2);
  cc_term_XacikYcbkj(G, W, A.name(), 2, 1, No, Nv, 1, 1, 2);
  cc_term_vvoo_trace_to_vv(W, Wvv, 1, 0, No, Nv, -1);
  cc_term_vvoo_trace_to_oo(W, Woo, 1, 0, No, Nv, -1);
  cc_term_XacikYcbkj(W, X, Y, 0.5, 0, No, Nv, 1, -1, -1);
  cc_term_XacikYcbkj_2(G, W, A.name(), 2, 1, No, Nv, 1);
  cc_term_vvoo_trace_to_vv(W, Wvv, 2, 1, No, Nv, -1);
  cc_term_vvoo_trace_to_oo(W, Woo, 2, 1, No, Nv, -1);
  add_vvoo(G, A.name(), trace(Woo, No), 1.0, No, Nv);
  cc_term_vvoo_vv_b(G, A.name(), Wvv, -2, 1, No, Nv, 1);
  cc_term_vvoo_oo_j(G, A.name(), Woo, -2, 1, No, Nv, 1);
  cc_term_XabklYabij(r.Qoooo, X, Y, 1, 0, No, Nv, 1);
  cc_term_XijklYabkl(G, r.Qoooo, A, No, Nv);
}

void cc_quadratic_doubles_tau_r(const cc_closed_names& r, std::string_view X, std::string_view Y,
                                std::string_view A, int No, int Nv) {
  cc_quadratic_doubles_tau_r(r, cc_doubles_copy::named(X), Y, cc_doubles_copy::named(A), No, Nv);
}

namespace {
// The singles equations of CCSD: G1 from F, T1 and tau (T2); leaves A for the doubles.
void ccsd_singles_r(const cc_closed_names& r, int No, int Nv) {
  const std::string_view T1 = r.Tvo, T2 = r.Tvvoo, G1 = r.Gvo, A = r.Avvoo, Woo = r.Qoo,
                         Wvv = r.Qvv, Wvo = r.Qvo;
  add_vo(G1, r.Fvo, 1.0, 0.0, No, Nv);
  singles_to_singles(r, No, Nv);
  // A: tau dressed back with a third of the singles product.
  add_vvoo(A, T2, 1.0, 0.0, No, Nv);
  cc_term_vo_vo_to_vvoo(A, T1, T1, -1.0 / 3.0, 1, No, Nv, 1);
  // The oo, vv and vo intermediates.
  cc_term_XabikYabjk(r.Rvvoo, A, Woo, 1, 0, No, Nv);
  cc_term_XacijYbcij(r.Rvvoo, A, Wvv, 1, 0, No, Nv);
  cc_term_vvoo_vo_to_vo(r.Rvvoo, T1, Wvo, 1, 0, No, Nv, -2);
  add_vo(G1, T1, trace(Woo, No), 1.0, No, Nv);
  cc_term_vv_vo_to_vo(G1, Wvv, T1, -1, No, Nv, 1);
  cc_term_oo_vo_to_vo(G1, Woo, T1, -1, 1, No, Nv, 1);
  cc_term_vvoo_vo_to_vo(A, Wvo, G1, 1, 1, No, Nv, -2);
}
} // namespace

void ccsd_residual_r(const cc_closed_names& r, int No, int Nv) {
  ccsd_residual_r(r, cc_doubles_copy::named(r.Rvvoo), cc_doubles_copy::named(r.Rvovo), No, Nv);
}

void ccsd_residual_r(const cc_closed_names& r, const cc_doubles_copy& Rvvoo,
                     const cc_doubles_copy& Rvovo, int No, int Nv) {
  const std::string_view T1 = r.Tvo, T2 = r.Tvvoo, G2 = r.Gvvoo, F = r.Fvo;
  const std::string_view A = r.Avvoo, Woo = r.Qoo, Wvv = r.Qvv, Wvo = r.Qvo, Woooo = r.Qoooo,
                         Wvooo = r.Qvooo, Wvvoo = r.Qvvoo;
  // The singles equations (they leave A for the doubles), then the CISD doubles linear in tau.
  ccsd_singles_r(r, No, Nv);
  add_vvoo(G2, r.Rvvoo, 1.0, 0.0, No, Nv);
  singles_to_doubles(r, No, Nv);
  diagonal_doubles(r, No, Nv);
  // T2 whole on every node once, for the kernels below that read all of it (unchanged).
  const cc_doubles_copy t2(T2, No, Nv);
  cc_term_XijklYabkl(G2, r.Roooo, t2, No, Nv);
  cc_term_XacikYcbkj(G2, Rvvoo, T2, 2, 1, No, Nv, 1, 1, 2);
  cc_term_XacikYcbkj_2(G2, Rvovo, T2, -2, 1, No, Nv, -1);
  if (!r.Rvvvv.empty()) cc_term_XabcdYcdij(G2, r.Rvvvv, T2, No, Nv);
  // Doubles: Fock-like dressing by the singles.
  cc_term_vvoo_vo_to_vo(A, F, Wvo, 1, 0, No, Nv, -2);
  cc_term_vo_vo_to_vv(Wvv, F, T1, 1, 0, No, Nv);
  cc_term_vo_vo_to_oo(Woo, F, T1, 1, 0, No, Nv);
  add_vvoo(G2, A, 2 * trace(Woo, No), 1.0, No, Nv);
  cc_term_vo_vo_to_vvoo(G2, Wvo, T1, 1, 1, No, Nv, 1);
  cc_term_vvoo_vv_b(G2, A, Wvv, -2, 1, No, Nv, 1);
  cc_term_vvoo_oo_j(G2, A, Woo, -2, 1, No, Nv, 1);
  // The three-virtual integrals with one singles amplitude.
  cc_term_vvvo_vo_t(Wvvoo, r.Rvvvo, T1, No, Nv, 1);
  cc_term_vvoo_trace_to_vv(Wvvoo, Wvv, -1, 0, No, Nv, -1);
  cc_term_XacikYcbkj(G2, Wvvoo, A, 2, 1, No, Nv, 1, 1, 2);
  cc_term_vvvo_vo_t(Wvvoo, r.Rvvvo, T1, No, Nv, -1);
  cc_term_vvoo_trace_to_vv(Wvvoo, Wvv, 2, 1, No, Nv, -1);
  cc_term_XacikYcbkj_2(G2, Wvvoo, A, -2, 1, No, Nv, 1);
  cc_term_vvoo_vv_b(G2, A, Wvv, 2, 1, No, Nv, 1);
  cc_term_XbcakYcbij(Wvooo, r.Rvvvo, A, 1, No, Nv);
  cc_term_vooo_vo(G2, Wvooo, T1, -2, No, Nv);
  cc_term_vooo_trace_to_vo(Wvooo, Wvo, No, Nv);
  cc_term_vo_vo_to_vvoo(G2, Wvo, T1, 1, 1, No, Nv, 1);
  // The one-virtual integrals.
  cc_term_XbijkYbajk(r.Rvooo, A, Wvo, -1, 0, No, Nv);
  cc_term_vo_vo_to_vvoo(G2, Wvo, T1, 1, 1, No, Nv, 1);
  cc_term_vooo_vo_to_oo(r.Rvooo, T1, Woo, No, Nv);
  cc_term_vvoo_oo_j(G2, A, Woo, -2, 1, No, Nv, 1);
  cc_term_vooo_vo_to_oooo(Woooo, r.Rvooo, T1, 2, No, Nv);
  cc_term_XijklYabkl(G2, Woooo, A, No, Nv);
  cc_term_XbiklYbajl(Wvooo, r.Rvooo, A, No, Nv);
  cc_term_vooo_vo(G2, Wvooo, T1, 2, No, Nv);
  cc_term_XbjklYabil(Wvooo, r.Rvooo, A, No, Nv);
  cc_term_vooo_vo(G2, Wvooo, T1, 2, No, Nv);
  // The quadratic doubles terms in tau.
  cc_quadratic_doubles_tau_r(r, t2, r.Rvvoo, t2, No, Nv);
  // The singles products through the oooo integrals: the quartic terms in T1 that turn the
  // tau products of the terms above into those of CCSD. The trace term enters with -x (x the
  // trace of Woo): with 2x the energy of water/STO-3G lies 2e-9 Eh below psi4's CCSD and the
  // response equations (cc_response.h) are not the transpose of this residual.
  cc_term_vvoo_vo_to_oooo(Woooo, r.Rvvoo, T1, T1, No, Nv, 0);
  cc_term_oooo_trace_to_oo(Woooo, Woo, No, 1);
  cc_term_vo_vo_to_vvoo(G2, T1, T1, -trace(Woo, No), 1, No, Nv, 1);
  cc_term_oo_vo_to_vo(Wvo, Woo, T1, 1, 0, No, Nv, -1);
  cc_term_vo_vo_to_vvoo(G2, Wvo, T1, 2, 1, No, Nv, 1);
  cc_term_oooo_vo_vo(G2, Woooo, T1, T1, -2, No, Nv, 0);
  cc_term_Xbaji(G2, No, Nv, 0);
}

// CC2: the doubles are the (ai|bj) of the T1-dressed orbitals (occupied C_i + sum_a t_i^a C_a,
// virtual C_a - sum_i t_i^a C_i) plus D2 t2, one (vo|vo) transformation of the stored AO
// integrals per pass; the singles are those of CCSD at tau = t2 + t1 t1, less their unlinked
// E T1.
void cc2_residual_r(const cc_closed_names& r, int N, int Nc, int No, int Nv, double& energy) {
  const std::string_view T1 = r.Tvo, T2 = r.Tvvoo, G1 = r.Gvo, G2 = r.Gvvoo, S = r.Svvoo;
  timer("T1-dressed (vo|vo)", '-');
  motrans_t1_dressed_mos(r.Cd, r.C, T1, N, Nc, No, Nv);
  motrans_vovo({r.V, r.Cd, r.Dnnno, r.Dnnoo, r.Dnvoo, G2}, N, Nc, No, Nv);
  timer("T1-dressed (vo|vo)", '+');
  diagonal_doubles(r, No, Nv);
  cc_term_vo_vo_to_vvoo(S, T1, T1, 0.5, 0, No, Nv, 1);
  add_vvoo(S, T2, 1.0, 1.0, No, Nv);
  cc_closed_names s = r;
  s.Tvvoo = S;
  ccsd_singles_r(s, No, Nv);
  energy = cc_steps::dot_vo(T1, r.Fvo, No, Nv) + cc_steps::dot_vvoo(S, r.Rvvoo, No, Nv);
  add_vo(G1, T1, -energy, 1.0, No, Nv);
}

void cc_ladder_ao_r(const cc_closed_names& r, int N, int Nc, int No, int Nv) {
  timer("vvvvoo terms", '-');
  rec_transform_pair_blocks(r.Tvvoo, r.Tnnoo, r.C, N, Nc, No, Nv);
  corr_ladder_stored_integrals(r.Gnnoo, r.Tnnoo, r.V, No, No, 1);
  rec_back_transform_pair_blocks(r.Gvvoo, r.Gnnoo, r.C, N, Nc, No, Nv);
  timer("vvvvoo terms", '+');
}

void cc_ladder_ao_u(const cc_ladder_u_names& r, int N, int Nc, int Noa, int Nob, int Nva, int Nvb) {
  timer("vvvvoo terms", '-');
  // One spin block: T (R rows of B blocks P x Q) to AO pairs, the ladder, and back.
  const auto block = [&](std::string_view T, std::string_view Tnn, std::string_view G,
                         std::string_view Gnn, std::string_view C1, std::string_view C2, int B,
                         int R, int P, int Q, int symmetric) {
    rec_transform_pair_blocks_u(T, Tnn, C1, C2, N, Nc, B, R, P, Q);
    corr_ladder_stored_integrals(Gnn, Tnn, r.V, B, R, symmetric);
    rec_back_transform_pair_blocks_u(G, Gnn, C1, C2, N, Nc, B, R, P, Q);
  };
  block(r.T_aa, r.Tnn_aa, r.G_aa, r.Gnn_aa, r.Ca, r.Ca, Noa, Noa, Nva, Nva, 1);
  block(r.T_bb, r.Tnn_bb, r.G_bb, r.Gnn_bb, r.Cb, r.Cb, Nob, Nob, Nvb, Nvb, 1);
  block(r.T_ab, r.Tnn_ab, r.G_ab, r.Gnn_ab, r.Ca, r.Cb, Noa, Nob, Nva, Nvb, 0);
  timer("vvvvoo terms", '+');
}

void cc_closed_work_records(record_stack& w, const cc_closed_names& r, std::string_view Bvvoo,
                            bool with_g, int No, int Nv) {
  if (with_g) {
    w.add(r.Gvo, Nv, No, 1, 0);
    w.add(r.Gvvoo, Nv, Nv, No, No);
  }
  w.add(r.Avvoo, Nv, Nv, No, No);
  if (!Bvvoo.empty()) w.add(Bvvoo, Nv, Nv, No, No);
  w.add(r.Qoo, No, No, 1, 0);
  w.add(r.Qvv, Nv, Nv, 1, 0);
  w.add(r.Qvo, Nv, No, 1, 0);
  w.add(r.Qoooo, No, No, No, No);
  w.add(r.Qvooo, Nv, No, No, No);
  w.add(r.Qvvoo, Nv, Nv, No, No);
}

void ccd_work_records(record_stack& w, const cc_closed_names& r, int No, int Nv) {
  w.add(r.Gvvoo, Nv, Nv, No, No);
  w.add(r.Qoo, No, No, 1, 0);
  w.add(r.Qvv, Nv, Nv, 1, 0);
  w.add(r.Qoooo, No, No, No, No);
  w.add(r.Qvvoo, Nv, Nv, No, No);
}

} // namespace molvane
