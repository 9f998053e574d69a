// The open-shell residuals (cc_open.h): sequences of spin-blocked kernel calls. oa, ob, va, vb
// are the counts of the spin blocks; every call names the counts of its operands' indices.
#include "correlation/amplitudes/cc_open.h"

#include "correlation/kernels/cc_density.h"
#include "correlation/kernels/cc_named_u.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/kernels/cc_terms_u.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/mp.h"

namespace molvane {
namespace {

// Z := X (slot 0).
void copy_vo(rec_name Z, rec_name X, int o, int v) {
  const double one = 1.0;
  combine_vector_set_vo(Z, X, &one, 0.0, 0, 0, 1, v, o);
}
void copy_vvoo(rec_name Z, rec_name X, int o1, int o2, int v1, int v2) {
  const double one = 1.0;
  combine_vector_set_vvoo_u(Z, X, &one, 0.0, 0, 0, 1, o1, o2, v1, v2);
}
// Z := Z + c X with c formed on node 0 (the combination broadcasts it).
void add_vo(rec_name Z, rec_name X, double c, int o, int v) {
  combine_vector_set_vo(Z, X, &c, 1.0, 0, 0, 1, v, o);
}
void add_vvoo(rec_name Z, rec_name X, double c, int o1, int o2, int v1, int v2) {
  combine_vector_set_vvoo_u(Z, X, &c, 1.0, 0, 0, 1, o1, o2, v1, v2);
}
// Z += D X, D the orbital-energy difference of each element.
void diagonal_vo(rec_name Z, rec_name X, rec_name eo, rec_name ev, int o, int v) {
  apply_denominators_vo(Z, X, eo, ev, 1.0, 1.0, o, v, 1);
}
void diagonal_vvoo(rec_name Z, rec_name X, rec_name eo1, rec_name eo2, rec_name ev1, rec_name ev2,
                   int o1, int o2, int v1, int v2) {
  apply_denominators_vvoo_u(Z, X, eo1, eo2, ev1, ev2, 1.0, 1.0, o1, o2, v1, v2, 1);
}
// The trace of a node-0 n x n record, on every node.
double trace(rec_name X, int n) {
  double x = 0;
  rec_trace(X, &x, n);
  return x;
}

// Tba := Tab^T block by block.
void rebuild_ba(const cc_open_names& r, int oa, int ob, int va, int vb) {
  cc_term_Xbaji_ab_u(r.Tba, r.Tab, 0.0, 1.0, oa, ob, va, vb);
}

// G2 := R (the first-order right-hand side).
void doubles_start(const cc_open_names& r, int oa, int ob, int va, int vb) {
  copy_vvoo(r.Gaa, r.Rvvooaa, oa, oa, va, va);
  copy_vvoo(r.Gbb, r.Rvvoobb, ob, ob, vb, vb);
  copy_vvoo(r.Gab, r.Rvvooab, oa, ob, va, vb);
}

// G2 += D T2, the oooo ladder and the ring terms of the three blocks.
void linear_doubles(const cc_open_names& r, int oa, int ob, int va, int vb) {
  diagonal_vvoo(r.Gaa, r.Taa, r.eoa, r.eoa, r.eva, r.eva, oa, oa, va, va);
  diagonal_vvoo(r.Gbb, r.Tbb, r.eob, r.eob, r.evb, r.evb, ob, ob, vb, vb);
  diagonal_vvoo(r.Gab, r.Tab, r.eoa, r.eob, r.eva, r.evb, oa, ob, va, vb);
  cc_term_XijklYabkl_u(r.Gaa, r.Rooooaa, r.Taa, 0.5, oa, oa, va, va);
  cc_term_XijklYabkl_u(r.Gbb, r.Roooobb, r.Tbb, 0.5, ob, ob, vb, vb);
  cc_term_XijklYabkl_u(r.Gab, r.Rooooab, r.Tab, 1, oa, ob, va, vb);
  cc_term_XacikYcbkj_u(r.Gaa, r.Rvovoaa, r.Taa, -4, 1, oa, oa, oa, va, va, va, -1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gbb, r.Rvovobb, r.Tbb, -4, 1, ob, ob, ob, vb, vb, vb, -1, 1, 1);
  cc_term_XacikYbcjk_u(r.Gaa, r.Rvvooab, r.Tab, 4, 1, oa, oa, ob, va, va, vb, 1, -1, 1);
  cc_term_XacikYcbkj_u2(r.Gbb, r.Rvvooab, r.Tab, 4, 1, ob, ob, oa, vb, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gab, r.Rvvooab, r.Tbb, 1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYbcjk_u(r.Gab, r.Tab, r.Rvovobb, -1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gab, r.Taa, r.Rvvooab, 1, 1, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gab, r.Rvovoaa, r.Tab, -1, 1, oa, ob, oa, va, vb, va, -1, 1, 1);
  cc_term_XacikYbcjk_u(r.Gab, r.Tab, r.Rvovoab, -1, 1, oa, ob, ob, vb, va, va, -1, 1, -1);
  cc_term_XacikYcbkj_u(r.Gab, r.Rvovoba, r.Tab, -1, 1, oa, ob, oa, vb, va, vb, -1, -1, -1);
}

// G2 += the particle ladder from the stored vvvv blocks (pairs j <= i of the same-spin blocks).
void stored_ladder(const cc_open_names& r, int oa, int ob, int va, int vb) {
  cc_term_XabcdYcdij_u(r.Gaa, r.Rvvvvaa, r.Taa, 0.5, oa, oa, va, va, 1);
  cc_term_XabcdYcdij_u(r.Gbb, r.Rvvvvbb, r.Tbb, 0.5, ob, ob, vb, vb, 1);
  cc_term_XabcdYcdij_u(r.Gab, r.Rvvvvab, r.Tab, 1, oa, ob, va, vb, 0);
}

// The same-spin residual blocks antisymmetrised.
void antisymmetrise(const cc_open_names& r, int oa, int ob, int va, int vb) {
  cc_term_Xbaji_u(r.Gaa, oa, va);
  cc_term_Xbaji_u(r.Gbb, ob, vb);
}

// G1 := F + D T1 + the singles couplings to the integrals, F and the doubles; G2 := R + the
// terms linear in T1.
void singles_linear(const cc_open_names& r, int oa, int ob, int va, int vb) {
  copy_vo(r.G1a, r.Fa, oa, va);
  copy_vo(r.G1b, r.Fb, ob, vb);
  copy_vvoo(r.Gaa, r.Rvvooaa, oa, oa, va, va);
  copy_vvoo(r.Gbb, r.Rvvoobb, ob, ob, vb, vb);
  copy_vvoo(r.Gab, r.Rvvooab, oa, ob, va, vb);
  diagonal_vo(r.G1a, r.T1a, r.eoa, r.eva, oa, va);
  diagonal_vo(r.G1b, r.T1b, r.eob, r.evb, ob, vb);
  cc_term_vvoo_vo_to_vo_u(r.Rvovoaa, r.T1a, r.G1a, -1, 1, oa, oa, va, va, -1);
  cc_term_vvoo_vo_to_vo_u(r.Rvovobb, r.T1b, r.G1b, -1, 1, ob, ob, vb, vb, -1);
  cc_term_vvoo_vo_to_vo_u(r.Rvvooab, r.T1b, r.G1a, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Rvvooab, r.T1a, r.G1b, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Taa, r.Fa, r.G1a, 1, 1, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Tbb, r.Fb, r.G1b, 1, 1, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Tab, r.Fb, r.G1a, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Tab, r.Fa, r.G1b, 1, 1, oa, ob, va, vb, 1);
  cc_term_XbijkYbajk_u(r.Rvoooaa, r.Taa, r.G1a, -0.5, 1, oa, oa, va, va);
  cc_term_XbijkYbajk_u(r.Rvooobb, r.Tbb, r.G1b, -0.5, 1, ob, ob, vb, vb);
  cc_term_XbijkYbajk_u(r.Rvoooab, r.Tab, r.G1b, -1, 1, oa, ob, va, vb);
  cc_term_XbijkYbajk_u(r.Rvoooba, r.Tba, r.G1a, -1, 1, ob, oa, vb, va);
  cc_term_XbcajYbcij_u(r.Rvvvoaa, r.Taa, r.G1a, 0.5, 1, oa, oa, va, va);
  cc_term_XbcajYbcij_u(r.Rvvvobb, r.Tbb, r.G1b, 0.5, 1, ob, ob, vb, vb);
  cc_term_XbcajYbcij_u(r.Rvvvoab, r.Tab, r.G1a, 1, 1, oa, ob, va, vb);
  cc_term_XbcajYbcij_u(r.Rvvvoba, r.Tba, r.G1b, 1, 1, ob, oa, vb, va);
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.T1a, r.Fa, 4, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.T1b, r.Fb, 4, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.Fb, 1, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.Fa, r.T1b, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvvo_vo_u(r.Gaa, r.Rvvvoaa, r.T1a, 2, oa, oa, va, va);
  cc_term_vvvo_vo_u(r.Gbb, r.Rvvvobb, r.T1b, 2, ob, ob, vb, vb);
  cc_term_vvvo_vo_u(r.Gab, r.Rvvvoab, r.T1a, 1, oa, ob, va, vb);
  cc_term_vvvo_vo_u2(r.Gab, r.Rvvvoba, r.T1b, 1, oa, ob, va, vb);
  cc_term_vooo_vo_u(r.Gaa, r.Rvoooaa, r.T1a, -2, oa, oa, va, va);
  cc_term_vooo_vo_u(r.Gbb, r.Rvooobb, r.T1b, -2, ob, ob, vb, vb);
  cc_term_vooo_vo_u(r.Gab, r.Rvoooab, r.T1b, -1, oa, ob, va, vb);
  cc_term_vooo_vo_u2(r.Gab, r.Rvoooba, r.T1a, -1, oa, ob, va, vb);
}

// The dressed doubles A = tau - 2/3 t1 t1 and the CCSD terms through the oo, vv, vo, ring, vooo
// and oooo intermediates built from A, T1, F and the integrals.
void ccsd_dressed(const cc_open_names& r, int oa, int ob, int va, int vb) {
  double ta = 0, tb = 0;
  ccsd_dressed_doubles_u(r, oa, ob, va, vb);
  cc_term_XabikYabjk_u(r.Rvvooaa, r.Aaa, r.Qooa, 0.5, 0, oa, oa, va, va);
  cc_term_XabikYabjk_u(r.Rvvooab, r.Aab, r.Qooa, 1, 1, oa, ob, va, vb);
  cc_term_XabikYabjk_u(r.Rvvoobb, r.Abb, r.Qoob, 0.5, 0, ob, ob, vb, vb);
  cc_term_XabkiYabkj_u(r.Rvvooab, r.Aab, r.Qoob, 1, 1, oa, ob, va, vb);
  cc_term_XacijYbcij_u(r.Rvvooaa, r.Aaa, r.Qvva, 0.5, 0, oa, oa, va, va, 1);
  cc_term_XacijYbcij_u(r.Rvvooab, r.Aab, r.Qvva, 1, 1, oa, ob, va, vb, 1);
  cc_term_XacijYbcij_u(r.Rvvoobb, r.Abb, r.Qvvb, 0.5, 0, ob, ob, vb, vb, 1);
  cc_term_XacijYbcij_u(r.Rvvooab, r.Aab, r.Qvvb, 1, 1, oa, ob, vb, va, -1);
  cc_term_vvoo_vo_to_vo_u(r.Rvvooaa, r.T1a, r.Qvoa, 1, 0, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Rvvooab, r.T1b, r.Qvoa, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Rvvoobb, r.T1b, r.Qvob, 1, 0, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Rvvooab, r.T1a, r.Qvob, 1, 1, oa, ob, va, vb, 1);
  ta = trace(r.Qooa, oa);
  tb = trace(r.Qoob, ob);
  add_vo(r.G1a, r.T1a, 0.5 * (ta + tb), oa, va);
  add_vo(r.G1b, r.T1b, 0.5 * (ta + tb), ob, vb);
  cc_term_vv_vo_to_vo(r.G1a, r.Qvva, r.T1a, -1, oa, va, 1);
  cc_term_vv_vo_to_vo(r.G1b, r.Qvvb, r.T1b, -1, ob, vb, 1);
  cc_term_oo_vo_to_vo(r.G1a, r.Qooa, r.T1a, -1, 1, oa, va, 1);
  cc_term_oo_vo_to_vo(r.G1b, r.Qoob, r.T1b, -1, 1, ob, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Aaa, r.Qvoa, r.G1a, 1, 1, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Aab, r.Qvob, r.G1a, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Abb, r.Qvob, r.G1b, 1, 1, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Aab, r.Qvoa, r.G1b, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Aaa, r.Fa, r.Qvoa, 1, 0, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Aab, r.Fb, r.Qvoa, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Abb, r.Fb, r.Qvob, 1, 0, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Aab, r.Fa, r.Qvob, 1, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vv(r.Qvva, r.Fa, r.T1a, 1, 0, oa, va);
  cc_term_vo_vo_to_vv(r.Qvvb, r.Fb, r.T1b, 1, 0, ob, vb);
  cc_term_vo_vo_to_oo(r.Qooa, r.Fa, r.T1a, 1, 0, oa, va);
  cc_term_vo_vo_to_oo(r.Qoob, r.Fb, r.T1b, 1, 0, ob, vb);
  ta = trace(r.Qooa, oa);
  tb = trace(r.Qoob, ob);
  add_vvoo(r.Gaa, r.Aaa, ta + tb, oa, oa, va, va);
  add_vvoo(r.Gbb, r.Abb, ta + tb, ob, ob, vb, vb);
  add_vvoo(r.Gab, r.Aab, ta + tb, oa, ob, va, vb);
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.T1a, r.Qvoa, 4, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.T1b, r.Qvob, 4, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.Qvob, 1, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.Qvoa, r.T1b, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vv_b_u(r.Gaa, r.Aaa, r.Qvva, -2, oa, oa, va, va, 1);
  cc_term_vvoo_vv_b_u(r.Gbb, r.Abb, r.Qvvb, -2, ob, ob, vb, vb, 1);
  cc_term_vvoo_vv_b_u(r.Gab, r.Aab, r.Qvva, -1, oa, ob, va, vb, 1);
  cc_term_vvoo_vv_a_u(r.Gab, r.Aab, r.Qvvb, -1, oa, ob, va, vb, 1);
  cc_term_vvoo_oo_j_u(r.Gaa, r.Aaa, r.Qooa, -2, oa, oa, va, va);
  cc_term_vvoo_oo_j_u(r.Gbb, r.Abb, r.Qoob, -2, ob, ob, vb, vb);
  cc_term_vvoo_oo_j_u(r.Gab, r.Aab, r.Qooa, -1, oa, ob, va, vb);
  cc_term_vvoo_oo_i_u(r.Gab, r.Aab, r.Qoob, -1, oa, ob, va, vb);
  cc_term_vvvo_vo_sym_u(r.Qvovoaaaa, r.Rvvvoaa, r.T1a, oa, oa, va, va, va, 1);
  cc_term_vvvo_vo_sym_u(r.Qvovobbbb, r.Rvvvobb, r.T1b, ob, ob, vb, vb, vb, 1);
  cc_term_vvvo_vo_sym_u(r.Qvovoaabb, r.Rvvvoab, r.T1a, oa, ob, va, vb, va, 1);
  cc_term_vvvo_vo_sym_u(r.Qvovobbaa, r.Rvvvoba, r.T1b, ob, oa, vb, va, vb, 1);
  cc_term_vvvo_vo_sym_u(r.Qvovoabab, r.Rvvvoab, r.T1b, ob, ob, va, va, vb, -1);
  cc_term_vvvo_vo_sym_u(r.Qvovobaba, r.Rvvvoba, r.T1a, oa, oa, vb, vb, va, -1);
  cc_term_vvoo_trace_to_vv(r.Qvovoaaaa, r.Qvva, -1, 0, oa, va, -1);
  cc_term_vvoo_trace_to_vv(r.Qvovoabab, r.Qvva, 1, 1, ob, va, -1);
  cc_term_vvoo_trace_to_vv(r.Qvovobbbb, r.Qvvb, -1, 0, ob, vb, -1);
  cc_term_vvoo_trace_to_vv(r.Qvovobaba, r.Qvvb, 1, 1, oa, vb, -1);
  cc_term_vvoo_vv_b_u(r.Gaa, r.Aaa, r.Qvva, 2, oa, oa, va, va, 1);
  cc_term_vvoo_vv_b_u(r.Gbb, r.Abb, r.Qvvb, 2, ob, ob, vb, vb, 1);
  cc_term_vvoo_vv_b_u(r.Gab, r.Aab, r.Qvva, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vv_a_u(r.Gab, r.Aab, r.Qvvb, 1, oa, ob, va, vb, 1);
  cc_term_XacikYcbkj_u(r.Gaa, r.Qvovoaaaa, r.Aaa, 4, 1, oa, oa, oa, va, va, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gbb, r.Qvovobbbb, r.Abb, 4, 1, ob, ob, ob, vb, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gaa, r.Qvovoaabb, r.Aba, 4, 1, oa, oa, ob, va, va, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gbb, r.Qvovobbaa, r.Aab, 4, 1, ob, ob, oa, vb, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gab, r.Qvovoaaaa, r.Aab, 1, 1, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYbcjk_u(r.Gab, r.Aaa, r.Qvovobbaa, 1, 1, oa, ob, oa, va, vb, va, 1, -1, 1);
  cc_term_XacikYcbkj_u(r.Gab, r.Qvovoaabb, r.Abb, 1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYbcjk_u(r.Gab, r.Aab, r.Qvovobbbb, 1, 1, oa, ob, ob, va, vb, vb, 1, -1, 1);
  cc_term_XacikYcbkj_u(r.Gab, r.Qvovobaba, r.Aab, -1, 1, oa, ob, oa, vb, va, vb, 1, -1, -1);
  cc_term_XacikYbcjk_u(r.Gab, r.Aab, r.Qvovoabab, -1, 1, oa, ob, ob, vb, va, va, -1, 1, -1);
  cc_term_XbcakYbcij_u(r.Qvoooaa, r.Rvvvoaa, r.Aaa, 1, oa, oa, va, va);
  cc_term_XbcakYbcij_u(r.Qvooobb, r.Rvvvobb, r.Abb, 1, ob, ob, vb, vb);
  cc_term_XbcakYbcij_u(r.Qvoooab, r.Rvvvoab, r.Aab, 2, oa, ob, va, vb);
  cc_term_XbcakYbcij_u(r.Qvoooba, r.Rvvvoba, r.Aba, 2, ob, oa, vb, va);
  cc_term_vooo_trace_to_vo_u(r.Qvoooaa, r.Qvoa, 1, 0, oa, oa, va);
  cc_term_vooo_trace_to_vo_u(r.Qvoooab, r.Qvoa, 1, 1, oa, ob, va);
  cc_term_vooo_trace_to_vo_u(r.Qvooobb, r.Qvob, 1, 0, ob, ob, vb);
  cc_term_vooo_trace_to_vo_u(r.Qvoooba, r.Qvob, 1, 1, ob, oa, vb);
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.T1a, r.Qvoa, 2, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.T1b, r.Qvob, 2, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.Qvob, 0.5, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.Qvoa, r.T1b, 0.5, 1, oa, ob, va, vb, 1);
  cc_term_vooo_vo_u(r.Gaa, r.Qvoooaa, r.T1a, -1, oa, oa, va, va);
  cc_term_vooo_vo_u(r.Gbb, r.Qvooobb, r.T1b, -1, ob, ob, vb, vb);
  cc_term_vooo_vo_u(r.Gab, r.Qvoooab, r.T1b, -0.5, oa, ob, va, vb);
  cc_term_vooo_vo_u2(r.Gab, r.Qvoooba, r.T1a, -0.5, oa, ob, va, vb);
  cc_term_XbijkYbajk_u(r.Rvoooaa, r.Aaa, r.Qvoa, 1, 0, oa, oa, va, va);
  cc_term_XbijkYbajk_u(r.Rvooobb, r.Abb, r.Qvob, 1, 0, ob, ob, vb, vb);
  cc_term_XbijkYbajk_u(r.Rvoooab, r.Aab, r.Qvob, 2, 1, oa, ob, va, vb);
  cc_term_XbijkYbajk_u(r.Rvoooba, r.Aba, r.Qvoa, 2, 1, ob, oa, vb, va);
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.T1a, r.Qvoa, -2, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.T1b, r.Qvob, -2, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.Qvob, -0.5, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.Qvoa, r.T1b, -0.5, 1, oa, ob, va, vb, 1);
  cc_term_vooo_vo_to_oo_u(r.Rvoooaa, r.T1a, r.Qooa, 1, 0, oa, oa, va, -1);
  cc_term_vooo_vo_to_oo_u(r.Rvooobb, r.T1b, r.Qoob, 1, 0, ob, ob, vb, -1);
  cc_term_vooo_vo_to_oo_u(r.Rvoooab, r.T1a, r.Qoob, 1, 1, oa, ob, va, -1);
  cc_term_vooo_vo_to_oo_u(r.Rvoooba, r.T1b, r.Qooa, 1, 1, ob, oa, vb, -1);
  cc_term_vvoo_oo_j_u(r.Gaa, r.Aaa, r.Qooa, -2, oa, oa, va, va);
  cc_term_vvoo_oo_j_u(r.Gbb, r.Abb, r.Qoob, -2, ob, ob, vb, vb);
  cc_term_vvoo_oo_j_u(r.Gab, r.Aab, r.Qooa, -1, oa, ob, va, vb);
  cc_term_vvoo_oo_i_u(r.Gab, r.Aab, r.Qoob, -1, oa, ob, va, vb);
  cc_term_vooo_vo_to_oooo_u(r.Qooooaa, r.Rvoooaa, r.T1a, 1, oa, oa, va);
  cc_term_vooo_vo_to_oooo_u(r.Qoooobb, r.Rvooobb, r.T1b, 1, ob, ob, vb);
  cc_term_vooo_vo_to_oooo_u(r.Qooooab, r.Rvoooab, r.T1a, 1, oa, ob, va);
  cc_term_vooo_vo_to_oooo_u2(r.Qooooab, r.Rvoooba, r.T1b, 1, oa, ob, vb);
  cc_term_XijklYabkl_u(r.Gaa, r.Qooooaa, r.Aaa, 1, oa, oa, va, va);
  cc_term_XijklYabkl_u(r.Gbb, r.Qoooobb, r.Abb, 1, ob, ob, vb, vb);
  cc_term_XijklYabkl_u(r.Gab, r.Qooooab, r.Aab, 1, oa, ob, va, vb);
  cc_term_XbilkYbalj_u(r.Qvoooaa, r.Rvoooaa, r.Aaa, 1, 0, oa, oa, oa, va, va);
  cc_term_XbilkYbalj_u(r.Qvoooaa, r.Rvoooba, r.Aba, 1, 1, oa, oa, ob, va, vb);
  cc_term_XbilkYbalj_u(r.Qvooobb, r.Rvooobb, r.Abb, 1, 0, ob, ob, ob, vb, vb);
  cc_term_XbilkYbalj_u(r.Qvooobb, r.Rvoooab, r.Aab, 1, 1, ob, ob, oa, vb, va);
  cc_term_XbilkYbalj_u2(r.Qvoooab, r.Rvoooba, r.Aab, 1, 0, oa, ob, oa, va, vb);
  cc_term_XbjlkYabil_u(r.Qvoooab, r.Rvoooab, r.Aaa, -1, 1, oa, ob, oa, va, va);
  cc_term_XbjlkYabil_u(r.Qvoooab, r.Rvooobb, r.Aab, -1, 1, oa, ob, ob, va, vb);
  cc_term_XbilkYbalj_u2(r.Qvoooba, r.Rvoooab, r.Aba, 1, 0, ob, oa, ob, vb, va);
  cc_term_XbjlkYabil_u(r.Qvoooba, r.Rvoooba, r.Abb, -1, 1, ob, oa, ob, vb, vb);
  cc_term_XbjlkYabil_u(r.Qvoooba, r.Rvoooaa, r.Aba, -1, 1, ob, oa, oa, vb, va);
  cc_term_vooo_vo_u(r.Gaa, r.Qvoooaa, r.T1a, 4, oa, oa, va, va);
  cc_term_vooo_vo_u(r.Gbb, r.Qvooobb, r.T1b, 4, ob, ob, vb, vb);
  cc_term_vooo_vo_u(r.Gab, r.Qvoooab, r.T1b, 1, oa, ob, va, vb);
  cc_term_vooo_vo_u2(r.Gab, r.Qvoooba, r.T1a, 1, oa, ob, va, vb);
}

} // namespace

void ccsd_dressed_doubles_u(const cc_open_names& r, int oa, int ob, int va, int vb) {
  const double m23 = -2.0 / 3.0;
  copy_vvoo(r.Aaa, r.Taa, oa, oa, va, va);
  copy_vvoo(r.Abb, r.Tbb, ob, ob, vb, vb);
  copy_vvoo(r.Aab, r.Tab, oa, ob, va, vb);
  copy_vvoo(r.Aba, r.Tba, ob, oa, vb, va);
  cc_term_vo_vo_to_vvoo_u(r.Aaa, r.T1a, r.T1a, m23, 1, oa, oa, va, va, 0);
  cc_term_vo_vo_to_vvoo_u(r.Abb, r.T1b, r.T1b, m23, 1, ob, ob, vb, vb, 0);
  cc_term_vo_vo_to_vvoo_u(r.Aab, r.T1a, r.T1b, m23, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Aba, r.T1b, r.T1a, m23, 1, ob, oa, vb, va, 1);
}

// The terms cubic and quartic in T1 through the oooo intermediate of the vvoo integrals and two
// singles, its oo traces and their scalar s.
void ccsd_singles_products_u(const cc_open_names& r, int oa, int ob, int va, int vb) {
  double ta = 0, tb = 0, s = 0;
  cc_term_vvoo_vo_to_oooo_u(r.Qooooaa, r.Rvvooaa, r.T1a, r.T1a, oa, oa, va, va);
  cc_term_vvoo_vo_to_oooo_u(r.Qoooobb, r.Rvvoobb, r.T1b, r.T1b, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_oooo_u(r.Qooooab, r.Rvvooab, r.T1a, r.T1b, oa, ob, va, vb);
  cc_term_vvoo_trace_to_vv_u(r.Qooooaa, r.Qooa, 1, 0, oa, oa);
  cc_term_vvoo_trace_to_vv_u(r.Qooooab, r.Qooa, 1, 1, oa, ob);
  cc_term_vvoo_trace_to_vv_u(r.Qoooobb, r.Qoob, 1, 0, ob, ob);
  cc_term_vvoo_diag_to_oo_u(r.Qooooab, r.Qoob, 1, 1, oa, ob);
  ta = trace(r.Qooa, oa);
  tb = trace(r.Qoob, ob);
  if (mp_master()) s = ta + tb;
  mp_bcast(&s, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.T1a, r.T1a, -2 * s, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.T1b, r.T1b, -2 * s, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.T1b, -s, 1, oa, ob, va, vb, 1);
  cc_term_oo_vo_to_vo(r.Qvoa, r.Qooa, r.T1a, 1, 0, oa, va, -1);
  cc_term_oo_vo_to_vo(r.Qvob, r.Qoob, r.T1b, 1, 0, ob, vb, -1);
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.Qvoa, r.T1a, 8, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.Qvob, r.T1b, 8, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.Qvoa, r.T1b, 2, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.Qvob, 2, 1, oa, ob, va, vb, 1);
  cc_term_oooo_vo_vo_u(r.Gaa, r.Qooooaa, r.T1a, r.T1a, -2, oa, oa, va, va);
  cc_term_oooo_vo_vo_u(r.Gbb, r.Qoooobb, r.T1b, r.T1b, -2, ob, ob, vb, vb);
  cc_term_oooo_vo_vo_u(r.Gab, r.Qooooab, r.T1a, r.T1b, -2, oa, ob, va, vb);
}

void ccd_ring_intermediates_u(const cc_open_names& r, double x, int oa, int ob, int va, int vb) {
  cc_term_XacikYcbkj_u(r.Qvovoaaaa, r.Rvvooaa, r.Taa, x, 0, oa, oa, oa, va, va, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Qvovoaaaa, r.Rvvooab, r.Tba, x, 1, oa, oa, ob, va, va, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Qvovobbbb, r.Rvvoobb, r.Tbb, x, 0, ob, ob, ob, vb, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Qvovobbbb, r.Rvvooab, r.Tab, x, 1, ob, ob, oa, vb, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Qvovoaabb, r.Rvvooaa, r.Tab, x, 0, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Qvovoaabb, r.Rvvooab, r.Tbb, x, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Qvovobbaa, r.Rvvoobb, r.Tba, x, 0, ob, oa, ob, vb, va, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Qvovobbaa, r.Rvvooab, r.Taa, x, 1, ob, oa, oa, vb, va, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Qvovoabab, r.Rvvooab, r.Tab, x, 0, ob, ob, oa, va, va, vb, -1, -1, 1);
  cc_term_XacikYcbkj_u(r.Qvovobaba, r.Rvvooab, r.Tba, x, 0, oa, oa, ob, vb, vb, va, -1, -1, 1);
}

void ccd_quadratic_u(const cc_open_names& r, int oa, int ob, int va, int vb) {
  double ta = 0, tb = 0;
  ccd_ring_intermediates_u(r, 0.5, oa, ob, va, vb);
  cc_term_vvoo_trace_to_oo(r.Qvovoaaaa, r.Qooa, 1, 0, oa, va, 1);
  cc_term_vvoo_trace_to_vv(r.Qvovoaaaa, r.Qvva, 1, 0, oa, va, 1);
  cc_term_vvoo_trace_to_oo(r.Qvovobbbb, r.Qoob, 1, 0, ob, vb, 1);
  cc_term_vvoo_trace_to_vv(r.Qvovobbbb, r.Qvvb, 1, 0, ob, vb, 1);
  cc_term_vvoo_trace_to_oo(r.Qvovoabab, r.Qoob, 1, 1, ob, va, 1);
  cc_term_vvoo_trace_to_vv(r.Qvovoabab, r.Qvva, 1, 1, ob, va, 1);
  cc_term_vvoo_trace_to_oo(r.Qvovobaba, r.Qooa, 1, 1, oa, vb, 1);
  cc_term_vvoo_trace_to_vv(r.Qvovobaba, r.Qvvb, 1, 1, oa, vb, 1);
  ta = trace(r.Qooa, oa);
  tb = trace(r.Qoob, ob);
  add_vvoo(r.Gaa, r.Taa, 0.5 * (ta + tb), oa, oa, va, va);
  add_vvoo(r.Gbb, r.Tbb, 0.5 * (ta + tb), ob, ob, vb, vb);
  add_vvoo(r.Gab, r.Tab, 0.5 * (ta + tb), oa, ob, va, vb);
  cc_term_vvoo_vv_b_u(r.Gaa, r.Taa, r.Qvva, -2, oa, oa, va, va, 1);
  cc_term_vvoo_vv_b_u(r.Gbb, r.Tbb, r.Qvvb, -2, ob, ob, vb, vb, 1);
  cc_term_vvoo_vv_b_u(r.Gab, r.Tab, r.Qvva, -1, oa, ob, va, vb, 1);
  cc_term_vvoo_vv_a_u(r.Gab, r.Tab, r.Qvvb, -1, oa, ob, va, vb, 1);
  cc_term_vvoo_oo_j_u(r.Gaa, r.Taa, r.Qooa, -2, oa, oa, va, va);
  cc_term_vvoo_oo_j_u(r.Gbb, r.Tbb, r.Qoob, -2, ob, ob, vb, vb);
  cc_term_vvoo_oo_j_u(r.Gab, r.Tab, r.Qooa, -1, oa, ob, va, vb);
  cc_term_vvoo_oo_i_u(r.Gab, r.Tab, r.Qoob, -1, oa, ob, va, vb);
  cc_term_XacikYcbkj_u2(r.Gaa, r.Qvovoaaaa, r.Taa, 4, 1, oa, oa, oa, va, va, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gbb, r.Qvovobbbb, r.Tbb, 4, 1, ob, ob, ob, vb, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gaa, r.Qvovobbaa, r.Tba, 4, 1, oa, oa, ob, va, va, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gbb, r.Qvovoaabb, r.Tab, 4, 1, ob, ob, oa, vb, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gab, r.Qvovoaaaa, r.Tab, 1, 1, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gab, r.Taa, r.Qvovoaabb, 1, 1, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gab, r.Qvovobbaa, r.Tbb, 1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gab, r.Tba, r.Qvovobbbb, 1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gab, r.Qvovobaba, r.Tab, 1, 1, oa, ob, oa, vb, va, vb, 1, -1, -1);
  cc_term_XacikYcbkj_u2(r.Gab, r.Tba, r.Qvovoabab, 1, 1, oa, ob, ob, vb, va, va, -1, 1, -1);
  cc_term_XabklYabij_u(r.Qooooaa, r.Taa, r.Rvvooaa, 0.5, 0, oa, oa, va, va);
  cc_term_XabklYabij_u(r.Qoooobb, r.Tbb, r.Rvvoobb, 0.5, 0, ob, ob, vb, vb);
  cc_term_XabklYabij_u(r.Qooooab, r.Tab, r.Rvvooab, 1, 0, oa, ob, va, vb);
  cc_term_XijklYabkl_u(r.Gaa, r.Qooooaa, r.Taa, 0.5, oa, oa, va, va);
  cc_term_XijklYabkl_u(r.Gbb, r.Qoooobb, r.Tbb, 0.5, ob, ob, vb, vb);
  cc_term_XijklYabkl_u(r.Gab, r.Qooooab, r.Tab, 1, oa, ob, va, vb);
}

void cid_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv) {
  doubles_start(r, oa, ob, va, vb);
  linear_doubles(r, oa, ob, va, vb);
  if (vvvv) stored_ladder(r, oa, ob, va, vb);
  antisymmetrise(r, oa, ob, va, vb);
}

void ccd_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv) {
  rebuild_ba(r, oa, ob, va, vb);
  doubles_start(r, oa, ob, va, vb);
  linear_doubles(r, oa, ob, va, vb);
  if (vvvv) stored_ladder(r, oa, ob, va, vb);
  ccd_quadratic_u(r, oa, ob, va, vb);
  antisymmetrise(r, oa, ob, va, vb);
}

void cisd_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb) {
  rebuild_ba(r, oa, ob, va, vb);
  singles_linear(r, oa, ob, va, vb);
  linear_doubles(r, oa, ob, va, vb);
  stored_ladder(r, oa, ob, va, vb);
  antisymmetrise(r, oa, ob, va, vb);
}

void ccsd_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv) {
  rebuild_ba(r, oa, ob, va, vb);
  singles_linear(r, oa, ob, va, vb);
  linear_doubles(r, oa, ob, va, vb);
  if (vvvv) stored_ladder(r, oa, ob, va, vb);
  ccsd_dressed(r, oa, ob, va, vb);
  ccd_quadratic_u(r, oa, ob, va, vb);
  ccsd_singles_products_u(r, oa, ob, va, vb);
  antisymmetrise(r, oa, ob, va, vb);
}

} // namespace molvane
