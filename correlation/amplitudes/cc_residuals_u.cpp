// The open-shell residuals (cc_open.h): sequences of spin-blocked kernel calls. oa, ob, va, vb
// are the counts of the spin blocks; every call names the counts of its operands' indices.
#include "correlation/amplitudes/cc_open.h"
#include "correlation/amplitudes/cc_response_u.h"
#include "correlation/amplitudes/record_stack.h"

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
  // The count 1 and the old weight 0.0 make the vector-set combination a plain copy: Z := 0 Z + 1
  // X, so what Z held before does not enter.
  const double one = 1.0;
  combine_vector_set_vo(Z, X, &one, 0.0, 0, 0, 1, v, o);
}
void copy_vvoo(rec_name Z, rec_name X, int o1, int o2, int v1, int v2) {
  const double one = 1.0;
  combine_vector_set_vvoo_u(Z, X, &one, 0.0, 0, 0, 1, o1, o2, v1, v2);
}
// Z := Z + c X with c formed on node 0 (the combination broadcasts it).
void add_vo(rec_name Z, rec_name X, double c, int o, int v) {
  // With one coefficient and old weight 1.0 the combination accumulates. Z has to be started by a
  // copy or by the caller before a term is added this way.
  combine_vector_set_vo(Z, X, &c, 1.0, 0, 0, 1, v, o);
}
void add_vvoo(rec_name Z, rec_name X, double c, int o1, int o2, int v1, int v2) {
  combine_vector_set_vvoo_u(Z, X, &c, 1.0, 0, 0, 1, o1, o2, v1, v2);
}
// Z += D X, D the orbital-energy difference of each element.
void diagonal_vo(rec_name Z, rec_name X, rec_name eo, rec_name ev, int o, int v) {
  // The two 1.0 are the weight of the old Z and the factor of the product, and the closing 1
  // multiplies by the energy difference. ccd4s_singles_term_u passes -1 there to divide by it
  // instead.
  apply_denominators_vo(Z, X, eo, ev, 1.0, 1.0, o, v, 1);
}
void diagonal_vvoo(rec_name Z, rec_name X, rec_name eo1, rec_name eo2, rec_name ev1, rec_name ev2,
                   int o1, int o2, int v1, int v2) {
  apply_denominators_vvoo_u(Z, X, eo1, eo2, ev1, ev2, 1.0, 1.0, o1, o2, v1, v2, 1);
}
// The trace of a node-0 n x n record, on every node.
double trace(rec_name X, int n) {
  double x = 0;
  // The record sits on node 0 but the number scales terms on all processes, so the trace is a
  // collective step: every process has to reach it, in the same order.
  rec_trace(X, &x, n);
  return x;
}

// The doubles blocks of one kind: amplitudes, multipliers, integrals (ba: the block transpose of
// ab, where one is kept).
struct doubles_set {
  // The members are record names, not data. Swapping one set for another in a call swaps the
  // arrays a kernel sequence reads, which is how the response residuals reuse the code of the
  // amplitude residuals.
  rec_name aa, bb, ab, ba;
};
doubles_set amplitudes(const cc_open_names& r) {
  return {r.Taa, r.Tbb, r.Tab, r.Tba};
}
// The ba name is handed out whether or not that record has been formed. The amplitude residuals
// pass this set as P of ccd_quadratic, where ba is not read; the response residuals pass it as Q,
// Y and H, where it is, and rebuild it first.
doubles_set integrals(const cc_open_names& r) {
  return {r.Rvvooaa, r.Rvvoobb, r.Rvvooab, r.Rvvooba};
}

// Tba := Tab^T block by block.
void rebuild_ba(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // Weight 0.0 for the old Tba and 1.0 for the transpose, so a stale Tba is replaced whole. It has
  // to be run again whenever Tab changes and before any kernel that reads Tba.
  cc_term_Xbaji_ab_u(r.Tba, r.Tab, 0.0, 1.0, oa, ob, va, vb);
}

// G2 := R (the first-order right-hand side).
void doubles_start(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // Overwrites the three G blocks, so it has to come before the calls that accumulate on them.
  copy_vvoo(r.Gaa, r.Rvvooaa, oa, oa, va, va);
  copy_vvoo(r.Gbb, r.Rvvoobb, ob, ob, vb, vb);
  copy_vvoo(r.Gab, r.Rvvooab, oa, ob, va, vb);
}

// G2 += D T2, the oooo ladder and the ring terms of the three blocks.
void linear_doubles(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // D acts on whatever the T names hold. In CCSD that is tau, and in the response residuals, which
  // pass a renamed set, it is the multipliers Z.
  diagonal_vvoo(r.Gaa, r.Taa, r.eoa, r.eoa, r.eva, r.eva, oa, oa, va, va);
  diagonal_vvoo(r.Gbb, r.Tbb, r.eob, r.eob, r.evb, r.evb, ob, ob, vb, vb);
  diagonal_vvoo(r.Gab, r.Tab, r.eoa, r.eob, r.eva, r.evb, oa, ob, va, vb);
  // The sum over k and l is unrestricted. In a same-spin block it meets each pair twice, as (k, l)
  // and (l, k) with equal products, hence 0.5; in ab the two indices differ in spin and the weight
  // is 1.
  cc_term_XijklYabkl_u(r.Gaa, r.Rooooaa, r.Taa, 0.5, oa, oa, va, va);
  cc_term_XijklYabkl_u(r.Gbb, r.Roooobb, r.Tbb, 0.5, ob, ob, vb, vb);
  cc_term_XijklYabkl_u(r.Gab, r.Rooooab, r.Tab, 1, oa, ob, va, vb);
  // A same-spin ring term stands for four signed permutations (i with j, a with b). It is added
  // once with weight 4, and the closing antisymmetrisation averages over the four: 4 x 1/4 = 1 for
  // each. That is why the same-spin calls carry 4 and the ab calls below carry 1.
  cc_term_XacikYcbkj_u(r.Gaa, r.Rvovoaa, r.Taa, -4, 1, oa, oa, oa, va, va, va, -1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gbb, r.Rvovobb, r.Tbb, -4, 1, ob, ob, ob, vb, vb, vb, -1, 1, 1);
  cc_term_XacikYbcjk_u(r.Gaa, r.Rvvooab, r.Tab, 4, 1, oa, oa, ob, va, va, vb, 1, -1, 1);
  cc_term_XacikYcbkj_u2(r.Gbb, r.Rvvooab, r.Tab, 4, 1, ob, ob, oa, vb, vb, va, 1, 1, 1);
  // The ab block has no exchange symmetry to generate the partners of a ring, so its six rings are
  // written out: the summed pair alpha or beta, the integral on the left or on the right, and the
  // two mixed-spin rings with Rvovoab and Rvovoba.
  cc_term_XacikYcbkj_u(r.Gab, r.Rvvooab, r.Tbb, 1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYbcjk_u(r.Gab, r.Tab, r.Rvovobb, -1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gab, r.Taa, r.Rvvooab, 1, 1, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gab, r.Rvovoaa, r.Tab, -1, 1, oa, ob, oa, va, vb, va, -1, 1, 1);
  cc_term_XacikYbcjk_u(r.Gab, r.Tab, r.Rvovoab, -1, 1, oa, ob, ob, vb, va, va, -1, 1, -1);
  cc_term_XacikYcbkj_u(r.Gab, r.Rvovoba, r.Tab, -1, 1, oa, ob, oa, vb, va, vb, -1, -1, -1);
}

// G2 += the particle ladder from the stored vvvv blocks (pairs j <= i of the same-spin blocks).
void stored_ladder(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // The 0.5 again cancels the double count of the virtual pair c, d in a same-spin sum. The
  // closing 1 limits these two blocks to half of the pairs, so this step has to precede the
  // antisymmetrisation; the ab block passes 0 because its pairs i, j and j, i are different
  // elements.
  cc_term_XabcdYcdij_u(r.Gaa, r.Rvvvvaa, r.Taa, 0.5, oa, oa, va, va, 1);
  cc_term_XabcdYcdij_u(r.Gbb, r.Rvvvvbb, r.Tbb, 0.5, ob, ob, vb, vb, 1);
  cc_term_XabcdYcdij_u(r.Gab, r.Rvvvvab, r.Tab, 1, oa, ob, va, vb, 0);
}

// The same-spin residual blocks antisymmetrised.
void antisymmetrise(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // The weights of the residuals rest on this pass being an average over the four signed
  // permutations: R is antisymmetric already, enters with weight 1 and has to come out unchanged.
  // A term that is antisymmetric in one index pair and needs the two permutations of the other is
  // therefore added with 2, one that needs all four with 4. The ab block is left alone. It has to
  // run once, after the last term added to Gaa and Gbb.
  cc_term_Xbaji_u(r.Gaa, oa, va);
  cc_term_Xbaji_u(r.Gbb, ob, vb);
}

// G1 := b G1 + the singles terms of the doubles T with the vooo and vvoo integrals (b is the
// old weight of the first call of each spin).
void singles_of_doubles(const cc_open_names& r, double b, int oa, int ob, int va, int vb) {
  // These two calls carry b and so have to stay first. With b = 0 they start G1a and G1b afresh,
  // and the six calls below add with weight 1.
  cc_term_XbijkYbajk_u(r.Rvoooaa, r.Taa, r.G1a, -0.5, b, oa, oa, va, va);
  cc_term_XbijkYbajk_u(r.Rvooobb, r.Tbb, r.G1b, -0.5, b, ob, ob, vb, vb);
  cc_term_XbijkYbajk_u(r.Rvoooab, r.Tab, r.G1b, -1, 1, oa, ob, va, vb);
  // Here and in the last vvvo call the beta index of the mixed doubles has to come first, so the
  // transposed block is read. Tba must match Tab on entry.
  cc_term_XbijkYbajk_u(r.Rvoooba, r.Tba, r.G1a, -1, 1, ob, oa, vb, va);
  cc_term_XbcajYbcij_u(r.Rvvvoaa, r.Taa, r.G1a, 0.5, 1, oa, oa, va, va);
  cc_term_XbcajYbcij_u(r.Rvvvobb, r.Tbb, r.G1b, 0.5, 1, ob, ob, vb, vb);
  cc_term_XbcajYbcij_u(r.Rvvvoab, r.Tab, r.G1a, 1, 1, oa, ob, va, vb);
  cc_term_XbcajYbcij_u(r.Rvvvoba, r.Tba, r.G1b, 1, 1, ob, oa, vb, va);
}

// G += x (2 Rvvvo T1 - 2 Rvooo T1) in the same-spin blocks and x (Rvvvo T1 - Rvooo T1) in ab,
// before the antisymmetrisation of the same-spin blocks.
void doubles_of_singles(const cc_open_names& r, const doubles_set& G, double x, int oa, int ob,
                        int va, int vb) {
  // The transpose of singles_of_doubles in the open-shell inner product, which the weights show:
  // 2x here times the 1/4 of a same-spin block is x/2, against the 0.5 there, and x in ab stands
  // against 1 there. If a weight changes in one of the two, the other has to follow.
  cc_term_vvvo_vo_u(G.aa, r.Rvvvoaa, r.T1a, 2 * x, oa, oa, va, va);
  cc_term_vvvo_vo_u(G.bb, r.Rvvvobb, r.T1b, 2 * x, ob, ob, vb, vb);
  cc_term_vvvo_vo_u(G.ab, r.Rvvvoab, r.T1a, x, oa, ob, va, vb);
  cc_term_vvvo_vo_u2(G.ab, r.Rvvvoba, r.T1b, x, oa, ob, va, vb);
  cc_term_vooo_vo_u(G.aa, r.Rvoooaa, r.T1a, -2 * x, oa, oa, va, va);
  cc_term_vooo_vo_u(G.bb, r.Rvooobb, r.T1b, -2 * x, ob, ob, vb, vb);
  cc_term_vooo_vo_u(G.ab, r.Rvoooab, r.T1b, -x, oa, ob, va, vb);
  cc_term_vooo_vo_u2(G.ab, r.Rvoooba, r.T1a, -x, oa, ob, va, vb);
}

// G1 += D T1 + the singles couplings to the integrals, F and the doubles; G2 += the terms
// linear in T1.
void singles_terms(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // From here on the routine only accumulates on G1 and G2. The amplitude residuals load F and R
  // first through singles_linear; ccsd_response_residual_u calls it directly on a G that already
  // holds its right-hand side.
  diagonal_vo(r.G1a, r.T1a, r.eoa, r.eva, oa, va);
  diagonal_vo(r.G1b, r.T1b, r.eob, r.evb, ob, vb);
  cc_term_vvoo_vo_to_vo_u(r.Rvovoaa, r.T1a, r.G1a, -1, 1, oa, oa, va, va, -1);
  cc_term_vvoo_vo_to_vo_u(r.Rvovobb, r.T1b, r.G1b, -1, 1, ob, ob, vb, vb, -1);
  cc_term_vvoo_vo_to_vo_u(r.Rvvooab, r.T1b, r.G1a, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Rvvooab, r.T1a, r.G1b, 1, 1, oa, ob, va, vb, 1);
  // The doubles meet F with weight 1 in the singles, and the singles meet F with weight 4 in the
  // same-spin doubles further down. With the 1/4 of the inner product these are the same coupling
  // read in both directions: 4 x 1/4 = 1.
  cc_term_vvoo_vo_to_vo_u(r.Taa, r.Fa, r.G1a, 1, 1, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Tbb, r.Fb, r.G1b, 1, 1, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Tab, r.Fb, r.G1a, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Tab, r.Fa, r.G1b, 1, 1, oa, ob, va, vb, 1);
  singles_of_doubles(r, 1.0, oa, ob, va, vb);
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.T1a, r.Fa, 4, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.T1b, r.Fb, 4, 1, ob, ob, vb, vb, 1);
  // The two ab calls are the two ways of sharing F and T1 between the spins. In the same-spin
  // blocks the antisymmetrisation makes the second product from the first.
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.Fb, 1, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.Fa, r.T1b, 1, 1, oa, ob, va, vb, 1);
  // The ba member may stay empty, as doubles_of_singles does not touch it.
  doubles_of_singles(r, {r.Gaa, r.Gbb, r.Gab, {}}, 1.0, oa, ob, va, vb);
}

// G1 := F + the singles terms, G2 := R + the terms linear in T1.
void singles_linear(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // The copies set the old weight to zero, so G may hold anything on entry; they have to precede
  // singles_terms, which adds to all five blocks.
  copy_vo(r.G1a, r.Fa, oa, va);
  copy_vo(r.G1b, r.Fb, ob, vb);
  copy_vvoo(r.Gaa, r.Rvvooaa, oa, oa, va, va);
  copy_vvoo(r.Gbb, r.Rvvoobb, ob, ob, vb, vb);
  copy_vvoo(r.Gab, r.Rvvooab, oa, ob, va, vb);
  singles_terms(r, oa, ob, va, vb);
}

// The six ring intermediates Qvovo := x P Q (aaaa, bbbb, aabb, bbaa, abab, baba; Q needs its ba
// image) and their oo and vv traces Qoo, Qvv of both spins.
void ring_intermediates(const cc_open_names& r, const doubles_set& P, const doubles_set& Q,
                        double x, int oa, int ob, int va, int vb) {
  // The calls come in pairs for the first four intermediates: the summed particle-hole pair is
  // first of one spin and then of the other. The first call of a pair has old weight 0 and clears
  // the record, the second has 1 and adds, so the order inside a pair is fixed. P.ba is not read.
  cc_term_XacikYcbkj_u(r.Qvovoaaaa, P.aa, Q.aa, x, 0, oa, oa, oa, va, va, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Qvovoaaaa, P.ab, Q.ba, x, 1, oa, oa, ob, va, va, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Qvovobbbb, P.bb, Q.bb, x, 0, ob, ob, ob, vb, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Qvovobbbb, P.ab, Q.ab, x, 1, ob, ob, oa, vb, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Qvovoaabb, P.aa, Q.ab, x, 0, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Qvovoaabb, P.ab, Q.bb, x, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Qvovobbaa, P.bb, Q.ba, x, 0, ob, oa, ob, vb, va, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Qvovobbaa, P.ab, Q.aa, x, 1, ob, oa, oa, vb, va, va, 1, 1, 1);
  // The two mixed intermediates take a single contraction each, with the summed pair itself of
  // mixed spin. Qvovoabab has beta occupied and alpha virtual indices (counts ob, va), Qvovobaba
  // alpha occupied and beta virtual ones (oa, vb).
  cc_term_XacikYcbkj_u2(r.Qvovoabab, P.ab, Q.ab, x, 0, ob, ob, oa, va, va, vb, -1, -1, 1);
  cc_term_XacikYcbkj_u(r.Qvovobaba, P.ab, Q.ba, x, 0, oa, oa, ob, vb, vb, va, -1, -1, 1);
  // Each trace record is started from a same-spin intermediate with weight 0 and completed from a
  // mixed one with weight 1. Qvovoabab feeds Qoob and Qvva, Qvovobaba feeds Qooa and Qvvb,
  // following the spins of the indices that are left open.
  cc_term_vvoo_trace_to_oo(r.Qvovoaaaa, r.Qooa, 1, 0, oa, va, 1);
  cc_term_vvoo_trace_to_vv(r.Qvovoaaaa, r.Qvva, 1, 0, oa, va, 1);
  cc_term_vvoo_trace_to_oo(r.Qvovobbbb, r.Qoob, 1, 0, ob, vb, 1);
  cc_term_vvoo_trace_to_vv(r.Qvovobbbb, r.Qvvb, 1, 0, ob, vb, 1);
  cc_term_vvoo_trace_to_oo(r.Qvovoabab, r.Qoob, 1, 1, ob, va, 1);
  cc_term_vvoo_trace_to_vv(r.Qvovoabab, r.Qvva, 1, 1, ob, va, 1);
  cc_term_vvoo_trace_to_oo(r.Qvovobaba, r.Qooa, 1, 1, oa, vb, 1);
  cc_term_vvoo_trace_to_vv(r.Qvovobaba, r.Qvvb, 1, 1, oa, vb, 1);
}

// G2 += the quadratic CCD terms, written for the amplitudes (P = the vvoo integrals, Q = Y = T)
// and for the two halves of their transposed Jacobian (P = T with Q = R, Y = Z, and with Q = Z,
// Y = R): the six ring intermediates of P and Q, their oo and vv traces and the scalar 1/2 (t_a
// + t_b), applied to Y; the hole-ladder intermediate of Q and P, applied to Y. Q and Y need their
// ba images.
void ccd_quadratic(const cc_open_names& r, const doubles_set& P, const doubles_set& Q,
                   const doubles_set& Y, int oa, int ob, int va, int vb) {
  double ta = 0, tb = 0;
  // Overwrites the six Qvovo records and Qooa, Qoob, Qvva, Qvvb. Whatever an earlier step left in
  // them is lost, so earlier users must be finished.
  ring_intermediates(r, P, Q, 0.5, oa, ob, va, vb);
  ta = trace(r.Qooa, oa);
  tb = trace(r.Qoob, ob);
  // The scalar is the inner product of P and Q. At x = 1/2 the traces together hold 1/2 P.Q of aa,
  // 1/2 of bb, and 1/2 of ab four times over (aaaa, bbbb, abab, baba). Half of that is 1/4 aa +
  // 1/4 bb + 1 ab. With P = R and Q = T it is the doubles energy <T|R>.
  add_vvoo(r.Gaa, Y.aa, 0.5 * (ta + tb), oa, oa, va, va);
  add_vvoo(r.Gbb, Y.bb, 0.5 * (ta + tb), ob, ob, vb, vb);
  add_vvoo(r.Gab, Y.ab, 0.5 * (ta + tb), oa, ob, va, vb);
  // Y is antisymmetric in i and j already, so two permutations remain and the same-spin weight is
  // -2. In ab the virtual pair has one index of each spin, and Qvva and Qvvb act on them in
  // separate calls with -1; the oo terms that follow are built alike.
  cc_term_vvoo_vv_b_u(r.Gaa, Y.aa, r.Qvva, -2, oa, oa, va, va, 1);
  cc_term_vvoo_vv_b_u(r.Gbb, Y.bb, r.Qvvb, -2, ob, ob, vb, vb, 1);
  cc_term_vvoo_vv_b_u(r.Gab, Y.ab, r.Qvva, -1, oa, ob, va, vb, 1);
  cc_term_vvoo_vv_a_u(r.Gab, Y.ab, r.Qvvb, -1, oa, ob, va, vb, 1);
  cc_term_vvoo_oo_j_u(r.Gaa, Y.aa, r.Qooa, -2, oa, oa, va, va);
  cc_term_vvoo_oo_j_u(r.Gbb, Y.bb, r.Qoob, -2, ob, ob, vb, vb);
  cc_term_vvoo_oo_j_u(r.Gab, Y.ab, r.Qooa, -1, oa, ob, va, vb);
  cc_term_vvoo_oo_i_u(r.Gab, Y.ab, r.Qoob, -1, oa, ob, va, vb);
  // Weight 4 for the four permutations of a same-spin ring and 1 for the six ab rings. In the ab
  // block the product is formed with Y on either side, since no later symmetrisation supplies the
  // mirrored term.
  cc_term_XacikYcbkj_u2(r.Gaa, r.Qvovoaaaa, Y.aa, 4, 1, oa, oa, oa, va, va, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gbb, r.Qvovobbbb, Y.bb, 4, 1, ob, ob, ob, vb, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gaa, r.Qvovobbaa, Y.ba, 4, 1, oa, oa, ob, va, va, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gbb, r.Qvovoaabb, Y.ab, 4, 1, ob, ob, oa, vb, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gab, r.Qvovoaaaa, Y.ab, 1, 1, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gab, Y.aa, r.Qvovoaabb, 1, 1, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gab, r.Qvovobbaa, Y.bb, 1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gab, Y.ba, r.Qvovobbbb, 1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Gab, r.Qvovobaba, Y.ab, 1, 1, oa, ob, oa, vb, va, vb, 1, -1, -1);
  cc_term_XacikYcbkj_u2(r.Gab, Y.ba, r.Qvovoabab, 1, 1, oa, ob, ob, vb, va, va, -1, 1, -1);
  // Same-spin weights of 0.5 occur twice, here for the virtual pair and below for the occupied
  // pair, so a product enters with 1/4 under two unrestricted sums. In ab both sums run over
  // distinct pairs and both weights are 1.
  cc_term_XabklYabij_u(r.Qooooaa, Q.aa, P.aa, 0.5, 0, oa, oa, va, va);
  cc_term_XabklYabij_u(r.Qoooobb, Q.bb, P.bb, 0.5, 0, ob, ob, vb, vb);
  cc_term_XabklYabij_u(r.Qooooab, Q.ab, P.ab, 1, 0, oa, ob, va, vb);
  cc_term_XijklYabkl_u(r.Gaa, r.Qooooaa, Y.aa, 0.5, oa, oa, va, va);
  cc_term_XijklYabkl_u(r.Gbb, r.Qoooobb, Y.bb, 0.5, ob, ob, vb, vb);
  cc_term_XijklYabkl_u(r.Gab, r.Qooooab, Y.ab, 1, oa, ob, va, vb);
}

// A := tau - 2/3 t1 t1 in the blocks aa, bb, ab and ba.
void dressed_doubles(const cc_open_names& r, int oa, int ob, int va, int vb) {
  const double m23 = -2.0 / 3.0;
  // Example for one element: with tau = 0.10 and the product of singles 0.03, A = 0.10 - 0.02 =
  // 0.08, which is t2 = 0.07 plus a third of the product.
  copy_vvoo(r.Aaa, r.Taa, oa, oa, va, va);
  copy_vvoo(r.Abb, r.Tbb, ob, ob, vb, vb);
  copy_vvoo(r.Aab, r.Tab, oa, ob, va, vb);
  // Taken from Tba and not from Aab, so rebuild_ba has to have run for the current Tab.
  copy_vvoo(r.Aba, r.Tba, ob, oa, vb, va);
  // The closing 0 asks for the antisymmetrised product in the same-spin blocks: no
  // antisymmetrising pass follows for A, and the later contractions rely on its antisymmetry. The
  // products in ab and ba are plain, with 1.
  cc_term_vo_vo_to_vvoo_u(r.Aaa, r.T1a, r.T1a, m23, 1, oa, oa, va, va, 0);
  cc_term_vo_vo_to_vvoo_u(r.Abb, r.T1b, r.T1b, m23, 1, ob, ob, vb, vb, 0);
  cc_term_vo_vo_to_vvoo_u(r.Aab, r.T1a, r.T1b, m23, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Aba, r.T1b, r.T1a, m23, 1, ob, oa, vb, va, 1);
}

// Qvovo := the vvvo integrals with T1 in the six ring patterns; Qvv := their vv traces (same-spin
// with -1, mixed with +1).
void ring_of_vvvo_singles(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // Reuses the Qvovo records, so the rings of vvvo with T1 and the rings of ccd_quadratic cannot
  // be held together. The two mixed-spin patterns are formed with -1 as the closing argument.
  cc_term_vvvo_vo_sym_u(r.Qvovoaaaa, r.Rvvvoaa, r.T1a, oa, oa, va, va, va, 1);
  cc_term_vvvo_vo_sym_u(r.Qvovobbbb, r.Rvvvobb, r.T1b, ob, ob, vb, vb, vb, 1);
  cc_term_vvvo_vo_sym_u(r.Qvovoaabb, r.Rvvvoab, r.T1a, oa, ob, va, vb, va, 1);
  cc_term_vvvo_vo_sym_u(r.Qvovobbaa, r.Rvvvoba, r.T1b, ob, oa, vb, va, vb, 1);
  cc_term_vvvo_vo_sym_u(r.Qvovoabab, r.Rvvvoab, r.T1b, ob, ob, va, va, vb, -1);
  cc_term_vvvo_vo_sym_u(r.Qvovobaba, r.Rvvvoba, r.T1a, oa, oa, vb, vb, va, -1);
  // The same-spin trace comes first with old weight 0 and clears Qvva and Qvvb; the mixed one is
  // added. The users of Qvv from this routine apply it with the opposite sign to that of the Qvv
  // terms in ccd_quadratic.
  cc_term_vvoo_trace_to_vv(r.Qvovoaaaa, r.Qvva, -1, 0, oa, va, -1);
  cc_term_vvoo_trace_to_vv(r.Qvovoabab, r.Qvva, 1, 1, ob, va, -1);
  cc_term_vvoo_trace_to_vv(r.Qvovobbbb, r.Qvvb, -1, 0, ob, vb, -1);
  cc_term_vvoo_trace_to_vv(r.Qvovobaba, r.Qvvb, 1, 1, oa, vb, -1);
}

// Qvooo := the vvvo integrals with A (aa, bb, ab, ba) and Qvo := their traces.
void vooo_of_dressed(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // The records hold twice the contraction. A same-spin sum over the virtual pair would take 1/2
  // and a mixed one 1; here they get 1 and 2. The callers halve their own weights to match, for
  // example 2 instead of 4 and 0.5 instead of 1 in the products with T1.
  cc_term_XbcakYbcij_u(r.Qvoooaa, r.Rvvvoaa, r.Aaa, 1, oa, oa, va, va);
  cc_term_XbcakYbcij_u(r.Qvooobb, r.Rvvvobb, r.Abb, 1, ob, ob, vb, vb);
  cc_term_XbcakYbcij_u(r.Qvoooab, r.Rvvvoab, r.Aab, 2, oa, ob, va, vb);
  cc_term_XbcakYbcij_u(r.Qvoooba, r.Rvvvoba, r.Aba, 2, ob, oa, vb, va);
  // Qvoa collects the alpha virtual index from the aa and ab records, Qvob the beta one from bb
  // and ba. The traces inherit the factor of two from Qvooo.
  cc_term_vooo_trace_to_vo_u(r.Qvoooaa, r.Qvoa, 1, 0, oa, oa, va);
  cc_term_vooo_trace_to_vo_u(r.Qvoooab, r.Qvoa, 1, 1, oa, ob, va);
  cc_term_vooo_trace_to_vo_u(r.Qvooobb, r.Qvob, 1, 0, ob, ob, vb);
  cc_term_vooo_trace_to_vo_u(r.Qvoooba, r.Qvob, 1, 1, ob, oa, vb);
}

// The dressed doubles A = tau - 2/3 t1 t1 and the CCSD terms through the oo, vv, vo, ring, vooo
// and oooo intermediates built from A, T1, F and the integrals.
void ccsd_dressed(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // The Q records are scratch that is refilled group by group below: each group forms its
  // intermediates and applies them before the next one overwrites them. Moving a use past the next
  // fill silently changes the term. T holds tau throughout and is not written.
  double ta = 0, tb = 0;
  dressed_doubles(r, oa, ob, va, vb);
  // The first group closes the singles equations: Qoo and Qvv from R and A, Qvo from R and T1. The
  // 0.5 belongs to the double count of a same-spin pair, and in each record the same-spin part
  // with old weight 0 precedes the mixed part.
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
  // Half the sum of the traces is <R|A> in the open-shell inner product. Qooa and Qoob together
  // hold 1/2 aa + 1/2 bb + 2 ab, the ab part once in each, and half of it is 1/4, 1/4 and 1.
  add_vo(r.G1a, r.T1a, 0.5 * (ta + tb), oa, va);
  add_vo(r.G1b, r.T1b, 0.5 * (ta + tb), ob, vb);
  cc_term_vv_vo_to_vo(r.G1a, r.Qvva, r.T1a, -1, oa, va, 1);
  cc_term_vv_vo_to_vo(r.G1b, r.Qvvb, r.T1b, -1, ob, vb, 1);
  cc_term_oo_vo_to_vo(r.G1a, r.Qooa, r.T1a, -1, 1, oa, va, 1);
  cc_term_oo_vo_to_vo(r.G1b, r.Qoob, r.T1b, -1, 1, ob, vb, 1);
  // The last singles terms of this routine. They read the Qvo made of R and T1, which the next
  // group replaces.
  cc_term_vvoo_vo_to_vo_u(r.Aaa, r.Qvoa, r.G1a, 1, 1, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Aab, r.Qvob, r.G1a, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Abb, r.Qvob, r.G1b, 1, 1, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Aab, r.Qvoa, r.G1b, 1, 1, oa, ob, va, vb, 1);
  // Second group, the dressing by F: Qvo is now A with F, and Qvv and Qoo are products of F with
  // T1. All of it vanishes when Fa and Fb are zero.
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
  // No factor 1/2 here, unlike the singles above: the trace of F T1 counts each amplitude once in
  // its own spin, so ta + tb is already <T1|F>.
  add_vvoo(r.Gaa, r.Aaa, ta + tb, oa, oa, va, va);
  add_vvoo(r.Gbb, r.Abb, ta + tb, ob, ob, vb, vb);
  add_vvoo(r.Gab, r.Aab, ta + tb, oa, ob, va, vb);
  // The product of T1 with Qvo has no permutation symmetry, so the same-spin blocks take weight 4.
  // In ab both assignments of the spins are added explicitly.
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
  // Third group, vvvo with one T1. From here Qvv is the trace of these rings, no longer F T1, and
  // it is applied with +2 and +1 where the earlier Qvv had -2 and -1.
  ring_of_vvvo_singles(r, oa, ob, va, vb);
  cc_term_vvoo_vv_b_u(r.Gaa, r.Aaa, r.Qvva, 2, oa, oa, va, va, 1);
  cc_term_vvoo_vv_b_u(r.Gbb, r.Abb, r.Qvvb, 2, ob, ob, vb, vb, 1);
  cc_term_vvoo_vv_b_u(r.Gab, r.Aab, r.Qvva, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vv_a_u(r.Gab, r.Aab, r.Qvvb, 1, oa, ob, va, vb, 1);
  cc_term_XacikYcbkj_u(r.Gaa, r.Qvovoaaaa, r.Aaa, 4, 1, oa, oa, oa, va, va, va, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gbb, r.Qvovobbbb, r.Abb, 4, 1, ob, ob, ob, vb, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gaa, r.Qvovoaabb, r.Aba, 4, 1, oa, oa, ob, va, va, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(r.Gbb, r.Qvovobbaa, r.Aab, 4, 1, ob, ob, oa, vb, vb, va, 1, 1, 1);
  // Every ab ring with A on the left goes through the bcjk kernel, so the transposed doubles Aba
  // are needed only for the alpha block above.
  cc_term_XacikYcbkj_u(r.Gab, r.Qvovoaaaa, r.Aab, 1, 1, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYbcjk_u(r.Gab, r.Aaa, r.Qvovobbaa, 1, 1, oa, ob, oa, va, vb, va, 1, -1, 1);
  cc_term_XacikYcbkj_u(r.Gab, r.Qvovoaabb, r.Abb, 1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYbcjk_u(r.Gab, r.Aab, r.Qvovobbbb, 1, 1, oa, ob, ob, va, vb, vb, 1, -1, 1);
  // The mixed rings enter with -1, while ccd_quadratic adds its mixed rings with +1. The sign
  // belongs with the way ring_of_vvvo_singles fills these two records; the two places must be
  // changed together.
  cc_term_XacikYcbkj_u(r.Gab, r.Qvovobaba, r.Aab, -1, 1, oa, ob, oa, vb, va, vb, 1, -1, -1);
  cc_term_XacikYbcjk_u(r.Gab, r.Aab, r.Qvovoabab, -1, 1, oa, ob, ob, vb, va, va, -1, 1, -1);
  // Fourth group. The records come doubled, so the weights that follow are half of the usual ones:
  // 2 and 0.5 for the products of Qvo with T1, -1 and -0.5 for the contraction of Qvooo with T1.
  vooo_of_dressed(r, oa, ob, va, vb);
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.T1a, r.Qvoa, 2, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.T1b, r.Qvob, 2, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.Qvob, 0.5, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.Qvoa, r.T1b, 0.5, 1, oa, ob, va, vb, 1);
  cc_term_vooo_vo_u(r.Gaa, r.Qvoooaa, r.T1a, -1, oa, oa, va, va);
  cc_term_vooo_vo_u(r.Gbb, r.Qvooobb, r.T1b, -1, ob, ob, vb, vb);
  cc_term_vooo_vo_u(r.Gab, r.Qvoooab, r.T1b, -0.5, oa, ob, va, vb);
  cc_term_vooo_vo_u2(r.Gab, r.Qvoooba, r.T1a, -0.5, oa, ob, va, vb);
  // The same doubling as in vooo_of_dressed: 1 and 2 stand for 1/2 and 1, and the products with T1
  // then take -2 and -0.5 instead of -4 and -1.
  cc_term_XbijkYbajk_u(r.Rvoooaa, r.Aaa, r.Qvoa, 1, 0, oa, oa, va, va);
  cc_term_XbijkYbajk_u(r.Rvooobb, r.Abb, r.Qvob, 1, 0, ob, ob, vb, vb);
  cc_term_XbijkYbajk_u(r.Rvoooab, r.Aab, r.Qvob, 2, 1, oa, ob, va, vb);
  cc_term_XbijkYbajk_u(r.Rvoooba, r.Aba, r.Qvoa, 2, 1, ob, oa, vb, va);
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.T1a, r.Qvoa, -2, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.T1b, r.Qvob, -2, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.Qvob, -0.5, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.Qvoa, r.T1b, -0.5, 1, oa, ob, va, vb, 1);
  // The oo dressing from vooo and T1. Each spin of the occupied pair gets a part from T1 of its
  // own spin, which clears the record, and then one from the other spin.
  cc_term_vooo_vo_to_oo_u(r.Rvoooaa, r.T1a, r.Qooa, 1, 0, oa, oa, va, -1);
  cc_term_vooo_vo_to_oo_u(r.Rvooobb, r.T1b, r.Qoob, 1, 0, ob, ob, vb, -1);
  cc_term_vooo_vo_to_oo_u(r.Rvoooab, r.T1a, r.Qoob, 1, 1, oa, ob, va, -1);
  cc_term_vooo_vo_to_oo_u(r.Rvoooba, r.T1b, r.Qooa, 1, 1, ob, oa, vb, -1);
  cc_term_vvoo_oo_j_u(r.Gaa, r.Aaa, r.Qooa, -2, oa, oa, va, va);
  cc_term_vvoo_oo_j_u(r.Gbb, r.Abb, r.Qoob, -2, ob, ob, vb, vb);
  cc_term_vvoo_oo_j_u(r.Gab, r.Aab, r.Qooa, -1, oa, ob, va, vb);
  cc_term_vvoo_oo_i_u(r.Gab, r.Aab, r.Qoob, -1, oa, ob, va, vb);
  // The ab block is built in two calls, one with T1a and one with T1b, and both have to precede
  // its use. The weight 1 in the same-spin ladder below is 1/2 for the double count of the summed
  // occupied pair times 2 for the two permutations of i and j.
  cc_term_vooo_vo_to_oooo_u(r.Qooooaa, r.Rvoooaa, r.T1a, 1, oa, oa, va);
  cc_term_vooo_vo_to_oooo_u(r.Qoooobb, r.Rvooobb, r.T1b, 1, ob, ob, vb);
  cc_term_vooo_vo_to_oooo_u(r.Qooooab, r.Rvoooab, r.T1a, 1, oa, ob, va);
  cc_term_vooo_vo_to_oooo_u2(r.Qooooab, r.Rvoooba, r.T1b, 1, oa, ob, vb);
  cc_term_XijklYabkl_u(r.Gaa, r.Qooooaa, r.Aaa, 1, oa, oa, va, va);
  cc_term_XijklYabkl_u(r.Gbb, r.Qoooobb, r.Abb, 1, ob, ob, vb, vb);
  cc_term_XijklYabkl_u(r.Gab, r.Qooooab, r.Aab, 1, oa, ob, va, vb);
  // Qvooo is refilled with the contractions of vooo with A that leave one virtual and three
  // occupied indices open. The old weights 0, 1 and 0, 1, 1 mark where each of the four records
  // starts; the mixed records collect three parts because the summed pair can carry either spin
  // and the index left on A can be either occupied one.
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
  // Applied at full weight, 4 and 1, since these records are not doubled.
  cc_term_vooo_vo_u(r.Gaa, r.Qvoooaa, r.T1a, 4, oa, oa, va, va);
  cc_term_vooo_vo_u(r.Gbb, r.Qvooobb, r.T1b, 4, ob, ob, vb, vb);
  cc_term_vooo_vo_u(r.Gab, r.Qvoooab, r.T1b, 1, oa, ob, va, vb);
  cc_term_vooo_vo_u2(r.Gab, r.Qvoooba, r.T1a, 1, oa, ob, va, vb);
}

// The terms cubic and quartic in T1 through the oooo intermediate of the vvoo integrals and two
// singles, its oo traces and their scalar s.
void ccsd_singles_products(const cc_open_names& r, int oa, int ob, int va, int vb) {
  double ta = 0, tb = 0, s = 0;
  // Qoooo, Qoo and Qvo are taken over once more, so this has to follow ccsd_dressed and
  // ccd_quadratic, which use the same names.
  cc_term_vvoo_vo_to_oooo_u(r.Qooooaa, r.Rvvooaa, r.T1a, r.T1a, oa, oa, va, va);
  cc_term_vvoo_vo_to_oooo_u(r.Qoooobb, r.Rvvoobb, r.T1b, r.T1b, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_oooo_u(r.Qooooab, r.Rvvooab, r.T1a, r.T1b, oa, ob, va, vb);
  // The ab intermediate contributes to both spins: tracing its beta pair adds to Qooa, tracing its
  // alpha pair adds to Qoob. The second trace needs a different kernel because the traced index is
  // the other one.
  cc_term_vvoo_trace_to_vv_u(r.Qooooaa, r.Qooa, 1, 0, oa, oa);
  cc_term_vvoo_trace_to_vv_u(r.Qooooab, r.Qooa, 1, 1, oa, ob);
  cc_term_vvoo_trace_to_vv_u(r.Qoooobb, r.Qoob, 1, 0, ob, ob);
  cc_term_vvoo_diag_to_oo_u(r.Qooooab, r.Qoob, 1, 1, oa, ob);
  ta = trace(r.Qooa, oa);
  tb = trace(r.Qoob, ob);
  // The scalar is formed on one process and broadcast, so every process scales its part of G with
  // the same number.
  if (mp_master()) s = ta + tb;
  mp_bcast(&s, 1);
  // The plain product with weight -2s becomes -s (t_i^a t_j^b - t_i^b t_j^a) after the four-fold
  // average: the two direct and the two exchanged images each bring 2 x 1/4 = 1/2. That agrees
  // with -s in the ab block.
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.T1a, r.T1a, -2 * s, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.T1b, r.T1b, -2 * s, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.T1b, -s, 1, oa, ob, va, vb, 1);
  cc_term_oo_vo_to_vo(r.Qvoa, r.Qooa, r.T1a, 1, 0, oa, va, -1);
  cc_term_oo_vo_to_vo(r.Qvob, r.Qoob, r.T1b, 1, 0, ob, vb, -1);
  // Qvo is Qoo applied to T1. The 8 is 4 permutations times the factor 2 that the ab block shows
  // directly.
  cc_term_vo_vo_to_vvoo_u(r.Gaa, r.Qvoa, r.T1a, 8, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gbb, r.Qvob, r.T1b, 8, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.Qvoa, r.T1b, 2, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Gab, r.T1a, r.Qvob, 2, 1, oa, ob, va, vb, 1);
  cc_term_oooo_vo_vo_u(r.Gaa, r.Qooooaa, r.T1a, r.T1a, -2, oa, oa, va, va);
  cc_term_oooo_vo_vo_u(r.Gbb, r.Qoooobb, r.T1b, r.T1b, -2, ob, ob, vb, vb);
  cc_term_oooo_vo_vo_u(r.Gab, r.Qooooab, r.T1a, r.T1b, -2, oa, ob, va, vb);
}

// G1 += t/4 Y1 - 1/2 Qvv Y1 - 1/2 Y1 Qoo, t the sum of the traces of Qooa and Qoob.
void singles_of_one_particle(const cc_open_names& r, rec_name y1a, rec_name y1b, int oa, int ob,
                             int va, int vb) {
  // t/4 and -1/2 are half of the weights 1/2 and -1 with which ccsd_dressed applies the same kind
  // of records, because the callers form Qoo and Qvv with doubled weights.
  const double t = trace(r.Qooa, oa) + trace(r.Qoob, ob);
  add_vo(r.G1a, y1a, t / 4, oa, va);
  add_vo(r.G1b, y1b, t / 4, ob, vb);
  cc_term_vv_vo_to_vo(r.G1a, r.Qvva, y1a, -0.5, oa, va, -1);
  cc_term_vv_vo_to_vo(r.G1b, r.Qvvb, y1b, -0.5, ob, vb, -1);
  cc_term_oo_vo_to_vo(r.G1a, r.Qooa, y1a, -0.5, 1, oa, va, -1);
  cc_term_oo_vo_to_vo(r.G1b, r.Qoob, y1b, -0.5, 1, ob, vb, -1);
}

// The E1(CCSD) terms through the dressed doubles A (the transposed Jacobian of ccsd_dressed and
// of the singles dressing of the doubles residual), in groups that share the work records.
// Singles terms through the oo, vv and vo intermediates of A with Z1 and the integrals.
void response_singles_of_a(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // Qvo := A Z1 is used at the end of this routine with the integrals, so the steps between must
  // leave Qvoa and Qvob untouched; singles_of_one_particle reads only Qoo and Qvv.
  cc_term_vvoo_vo_to_vo_u(r.Aaa, r.Z1a, r.Qvoa, 1, 0, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Abb, r.Z1b, r.Qvob, 1, 0, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Aab, r.Z1b, r.Qvoa, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Aab, r.Z1a, r.Qvob, 1, 1, oa, ob, va, vb, 1);
  // Weights 1 and 2 where ccsd_dressed has 0.5 and 1: the doubled form that
  // singles_of_one_particle expects.
  cc_term_XabikYabjk_u(r.Rvvooaa, r.Aaa, r.Qooa, 1, 0, oa, oa, va, va);
  cc_term_XabikYabjk_u(r.Rvvoobb, r.Abb, r.Qoob, 1, 0, ob, ob, vb, vb);
  cc_term_XabikYabjk_u(r.Rvvooab, r.Aab, r.Qooa, 2, 1, oa, ob, va, vb);
  cc_term_XabkiYabkj_u(r.Rvvooab, r.Aab, r.Qoob, 2, 1, oa, ob, va, vb);
  cc_term_XacijYbcij_u(r.Rvvooaa, r.Aaa, r.Qvva, 1, 0, oa, oa, va, va, 1);
  cc_term_XacijYbcij_u(r.Rvvoobb, r.Abb, r.Qvvb, 1, 0, ob, ob, vb, vb, 1);
  cc_term_XacijYbcij_u(r.Rvvooab, r.Aab, r.Qvva, 2, 1, oa, ob, va, vb, 1);
  cc_term_XacijYbcij_u(r.Rvvooab, r.Aab, r.Qvvb, 2, 1, oa, ob, vb, va, -1);
  singles_of_one_particle(r, r.Z1a, r.Z1b, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vo_u(r.Rvvooaa, r.Qvoa, r.G1a, 1, 1, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Rvvoobb, r.Qvob, r.G1b, 1, 1, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Rvvooab, r.Qvob, r.G1a, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Rvvooab, r.Qvoa, r.G1b, 1, 1, oa, ob, va, vb, 1);
}

// U := w U + the doubles terms of the one-particle products of T1 with Y1 (Qvv, Qoo, the sum of
// their traces t) and of Qvo (which the caller formed) with Y1, applied to X.
void u_of_one_particle(const cc_open_names& r, rec_name y1a, rec_name y1b, const doubles_set& X,
                       double w, int oa, int ob, int va, int vb) {
  // The old weight 0 discards the previous Qvv and Qoo. Qvo is input and stays as it was, which
  // response_u_of_z2 relies on to use it again afterwards.
  cc_term_vo_vo_to_vv(r.Qvva, r.T1a, y1a, 1, 0, oa, va);
  cc_term_vo_vo_to_vv(r.Qvvb, r.T1b, y1b, 1, 0, ob, vb);
  cc_term_vo_vo_to_oo(r.Qooa, r.T1a, y1a, 1, 0, oa, va);
  cc_term_vo_vo_to_oo(r.Qoob, r.T1b, y1b, 1, 0, ob, vb);
  const double t = trace(r.Qooa, oa) + trace(r.Qoob, ob);
  // The weight w decides whether U is started or continued: 0.0 in response_u_of_singles, which
  // therefore has to run first, and 1.0 in response_u_of_z2. The coefficient t is the trace sum of
  // T1 with y1, the inner product of the two singles.
  combine_vector_set_vvoo_u(r.Uaa, X.aa, &t, w, 0, 0, 1, oa, oa, va, va);
  combine_vector_set_vvoo_u(r.Ubb, X.bb, &t, w, 0, 0, 1, ob, ob, vb, vb);
  combine_vector_set_vvoo_u(r.Uab, X.ab, &t, w, 0, 0, 1, oa, ob, va, vb);
  cc_term_vo_vo_to_vvoo_u(r.Uaa, y1a, r.Qvoa, 4, 1, oa, oa, va, va, 1);
  cc_term_vo_vo_to_vvoo_u(r.Ubb, y1b, r.Qvob, 4, 1, ob, ob, vb, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Uab, y1a, r.Qvob, 1, 1, oa, ob, va, vb, 1);
  cc_term_vo_vo_to_vvoo_u(r.Uab, r.Qvoa, y1b, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vv_b_u(r.Uaa, X.aa, r.Qvva, -2, oa, oa, va, va, 1);
  cc_term_vvoo_vv_b_u(r.Ubb, X.bb, r.Qvvb, -2, ob, ob, vb, vb, 1);
  cc_term_vvoo_vv_b_u(r.Uab, X.ab, r.Qvva, -1, oa, ob, va, vb, 1);
  cc_term_vvoo_vv_a_u(r.Uab, X.ab, r.Qvvb, -1, oa, ob, va, vb, 1);
  cc_term_vvoo_oo_j_u(r.Uaa, X.aa, r.Qooa, -2, oa, oa, va, va);
  cc_term_vvoo_oo_j_u(r.Ubb, X.bb, r.Qoob, -2, ob, ob, vb, vb);
  cc_term_vvoo_oo_j_u(r.Uab, X.ab, r.Qooa, -1, oa, ob, va, vb);
  cc_term_vvoo_oo_i_u(r.Uab, X.ab, r.Qoob, -1, oa, ob, va, vb);
}

// U := the doubles terms of T1 and Z1 (through the vo, vv and oo products of T1 with Z1).
void response_u_of_singles(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // Qvo := R T1 is the input u_of_one_particle asks for. With Z1 as y1 and the integrals as X, the
  // call below fills U from nothing.
  cc_term_vvoo_vo_to_vo_u(r.Rvvooaa, r.T1a, r.Qvoa, 1, 0, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Rvvoobb, r.T1b, r.Qvob, 1, 0, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Rvvooab, r.T1b, r.Qvoa, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Rvvooab, r.T1a, r.Qvob, 1, 1, oa, ob, va, vb, 1);
  u_of_one_particle(r, r.Z1a, r.Z1b, integrals(r), 0.0, oa, ob, va, vb);
}

// Singles terms through the oooo and ring intermediates of Z2 and A, with F and the integrals.
void response_singles_of_z2_a(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // Both intermediates are doubled here: 1 and 2 for the oooo records against 0.5 and 1 in
  // ccd_quadratic, and x = 1.0 for the rings against 0.5. This is balanced by the weights 0.25 and
  // 0.5 of the oooo terms and the halves in the Qvv, Qoo and singles_of_one_particle terms.
  cc_term_XabklYabij_u(r.Qooooaa, r.Zaa, r.Aaa, 1, 0, oa, oa, va, va);
  cc_term_XabklYabij_u(r.Qoooobb, r.Zbb, r.Abb, 1, 0, ob, ob, vb, vb);
  cc_term_XabklYabij_u(r.Qooooab, r.Zab, r.Aab, 2, 0, oa, ob, va, vb);
  // A takes the place of Q, so its ba block has to be current; dressed_doubles fills it. The call
  // also leaves the traces Qoo and Qvv that the terms with F, vvvo and vooo below need.
  ring_intermediates(r, {r.Zaa, r.Zbb, r.Zab, r.Zba}, {r.Aaa, r.Abb, r.Aab, r.Aba}, 1.0, oa, ob, va,
                     vb);
  singles_of_one_particle(r, r.Fa, r.Fb, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vo_u(r.Qvovoaaaa, r.Fa, r.G1a, 1, 1, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Qvovobbbb, r.Fb, r.G1b, 1, 1, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Qvovoaabb, r.Fb, r.G1a, 1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Qvovobbaa, r.Fa, r.G1b, 1, 1, ob, oa, vb, va, 1);
  cc_term_vvvo_vv_to_vo_u(r.Rvvvoaa, r.Qvva, r.G1a, 0.5, oa, va, va);
  cc_term_vvvo_vv_to_vo_u(r.Rvvvobb, r.Qvvb, r.G1b, 0.5, ob, vb, vb);
  cc_term_vvvo_vv_to_vo_u(r.Rvvvoba, r.Qvvb, r.G1a, 0.5, oa, vb, va);
  cc_term_vvvo_vv_to_vo_u(r.Rvvvoab, r.Qvva, r.G1b, 0.5, ob, va, vb);
  cc_term_vooo_oo_to_vo_u(r.Rvoooaa, r.Qooa, r.G1a, -0.5, oa, oa, va);
  cc_term_vooo_oo_to_vo_u(r.Rvooobb, r.Qoob, r.G1b, -0.5, ob, ob, vb);
  cc_term_vooo_oo_to_vo_u(r.Rvoooab, r.Qoob, r.G1a, -0.5, oa, ob, va);
  cc_term_vooo_oo_to_vo_u(r.Rvoooba, r.Qooa, r.G1b, -0.5, ob, oa, vb);
  cc_term_XajklYijkl_u(r.Rvoooaa, r.Qooooaa, r.G1a, 0.25, oa, oa, va);
  cc_term_XajklYijkl_u(r.Rvooobb, r.Qoooobb, r.G1b, 0.25, ob, ob, vb);
  cc_term_XajklYijkl_u(r.Rvoooab, r.Qooooab, r.G1a, 0.5, oa, ob, va);
  cc_term_XajklYijkl_u2(r.Rvoooba, r.Qooooab, r.G1b, 0.5, ob, oa, vb);
  // The ring records meet the vvvo and then the vooo integrals. In both groups the spin of the
  // pair contracted away may equal or differ from that of the result, so all six Qvovo records
  // appear and have to survive until the last call.
  cc_term_XabcjYcbij_u(r.Rvvvoaa, r.Qvovoaaaa, r.G1a, 1, oa, oa, va, va, va, 1);
  cc_term_XabcjYcbij_u(r.Rvvvobb, r.Qvovobbbb, r.G1b, 1, ob, ob, vb, vb, vb, 1);
  cc_term_XabcjYcbij_u(r.Rvvvoab, r.Qvovoaabb, r.G1a, 1, oa, ob, va, vb, va, 1);
  cc_term_XabcjYcbij_u(r.Rvvvoba, r.Qvovobbaa, r.G1b, 1, ob, oa, vb, va, vb, 1);
  cc_term_XabcjYcbij_u(r.Rvvvoba, r.Qvovobaba, r.G1a, -1, oa, oa, va, vb, vb, -1);
  cc_term_XabcjYcbij_u(r.Rvvvoab, r.Qvovoabab, r.G1b, -1, ob, ob, vb, va, va, -1);
  cc_term_XbjikYabjk_u(r.Rvoooaa, r.Qvovoaaaa, r.G1a, 1, oa, oa, va);
  cc_term_XbjikYabjk_u(r.Rvooobb, r.Qvovobbbb, r.G1b, 1, ob, ob, vb);
  cc_term_XbjikYabjk_u(r.Rvoooab, r.Qvovoabab, r.G1a, 1, oa, ob, va);
  cc_term_XbjikYabjk_u(r.Rvoooba, r.Qvovobaba, r.G1b, 1, ob, oa, vb);
  cc_term_XbjkiYabjk_u(r.Rvoooba, r.Qvovoaabb, r.G1a, -1, oa, ob, va, vb);
  cc_term_XbjkiYabjk_u(r.Rvoooab, r.Qvovobbaa, r.G1b, -1, ob, oa, vb, va);
}

// Singles terms through the vooo intermediates of A with the integrals, applied to Z2.
void response_singles_of_vooo(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // Leaves doubled Qvooo and Qvo, hence 0.5 where a plain vvoo-vo term has 1, and -0.25 and -0.5
  // where singles_of_doubles has -0.5 and -1.
  vooo_of_dressed(r, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vo_u(r.Zaa, r.Qvoa, r.G1a, 0.5, 1, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Zbb, r.Qvob, r.G1b, 0.5, 1, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Zab, r.Qvob, r.G1a, 0.5, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Zab, r.Qvoa, r.G1b, 0.5, 1, oa, ob, va, vb, 1);
  cc_term_XbijkYbajk_u(r.Qvoooaa, r.Zaa, r.G1a, -0.25, 1, oa, oa, va, va);
  cc_term_XbijkYbajk_u(r.Qvooobb, r.Zbb, r.G1b, -0.25, 1, ob, ob, vb, vb);
  cc_term_XbijkYbajk_u(r.Qvoooab, r.Zab, r.G1b, -0.5, 1, oa, ob, va, vb);
  cc_term_XbijkYbajk_u(r.Qvoooba, r.Zba, r.G1a, -0.5, 1, ob, oa, vb, va);
  // Qvo is reused for vooo with A, again in doubled form, and is applied to Z2 with the opposite
  // sign to the first Qvo. The first four Z2 terms must be done by then.
  cc_term_XbijkYbajk_u(r.Rvoooaa, r.Aaa, r.Qvoa, 1, 0, oa, oa, va, va);
  cc_term_XbijkYbajk_u(r.Rvooobb, r.Abb, r.Qvob, 1, 0, ob, ob, vb, vb);
  cc_term_XbijkYbajk_u(r.Rvoooab, r.Aab, r.Qvob, 2, 1, oa, ob, va, vb);
  cc_term_XbijkYbajk_u(r.Rvoooba, r.Aba, r.Qvoa, 2, 1, ob, oa, vb, va);
  cc_term_vvoo_vo_to_vo_u(r.Zaa, r.Qvoa, r.G1a, -0.5, 1, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Zbb, r.Qvob, r.G1b, -0.5, 1, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Zab, r.Qvob, r.G1a, -0.5, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Zab, r.Qvoa, r.G1b, -0.5, 1, oa, ob, va, vb, 1);
}

// U += the doubles terms of Z2 with T1 and F (vooo, oo, vv, vo, oooo and ring intermediates).
void response_u_of_z2(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // Qvooo := Z2 T1 for the four spin patterns. The ba pattern reads Zba, so the transposed
  // multipliers have to be formed before this routine.
  cc_term_vvoo_vo_to_vooo_u2(r.Qvoooaa, r.Zaa, r.T1a, 1, 0, oa, oa, va, va);
  cc_term_vvoo_vo_to_vooo_u2(r.Qvooobb, r.Zbb, r.T1b, 1, 0, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_vooo_u2(r.Qvoooab, r.Zab, r.T1b, 1, 0, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vooo_u2(r.Qvoooba, r.Zba, r.T1a, 1, 0, ob, oa, vb, va);
  cc_term_vooo_trace_to_vo_u(r.Qvoooaa, r.Qvoa, 1, 0, oa, oa, va);
  cc_term_vooo_trace_to_vo_u(r.Qvooobb, r.Qvob, 1, 0, ob, ob, vb);
  cc_term_vooo_trace_to_vo_u(r.Qvoooab, r.Qvoa, 1, 1, oa, ob, va);
  cc_term_vooo_trace_to_vo_u(r.Qvoooba, r.Qvob, 1, 1, ob, oa, vb);
  // Adds to the U that response_u_of_singles started (w = 1.0), with F in place of Z1 and Z2 in
  // place of the integrals. It replaces Qoo and Qvv but keeps the Qvo traces, which the vooo and
  // vvvo terms after it read.
  u_of_one_particle(r, r.Fa, r.Fb, {r.Zaa, r.Zbb, r.Zab, r.Zba}, 1.0, oa, ob, va, vb);
  cc_term_vooo_vo_u(r.Uaa, r.Rvoooaa, r.Qvoa, -2, oa, oa, va, va);
  cc_term_vooo_vo_u(r.Ubb, r.Rvooobb, r.Qvob, -2, ob, ob, vb, vb);
  cc_term_vooo_vo_u(r.Uab, r.Rvoooab, r.Qvob, -1, oa, ob, va, vb);
  cc_term_vooo_vo_u2(r.Uab, r.Rvoooba, r.Qvoa, -1, oa, ob, va, vb);
  cc_term_vvvo_vo_u(r.Uaa, r.Rvvvoaa, r.Qvoa, 2, oa, oa, va, va);
  cc_term_vvvo_vo_u(r.Ubb, r.Rvvvobb, r.Qvob, 2, ob, ob, vb, vb);
  cc_term_vvvo_vo_u(r.Uab, r.Rvvvoab, r.Qvoa, 1, oa, ob, va, vb);
  cc_term_vvvo_vo_u2(r.Uab, r.Rvvvoba, r.Qvob, 1, oa, ob, va, vb);
  // Products of two vooo arrays, the integrals and Qvooo = Z2 T1. In the same-spin blocks one
  // order with weight 4 is enough, because the antisymmetrisation supplies the other permutations;
  // the ab block needs both orders written out.
  cc_term_XalikYbkjl_u(r.Ubb, r.Rvooobb, r.Qvooobb, -4, ob, ob, ob, vb, vb);
  cc_term_XalikYbkjl_u(r.Ubb, r.Rvoooba, r.Qvoooba, -4, ob, ob, oa, vb, vb);
  cc_term_XalikYbkjl_u(r.Uaa, r.Rvoooaa, r.Qvoooaa, -4, oa, oa, oa, va, va);
  cc_term_XalikYbkjl_u(r.Uaa, r.Rvoooab, r.Qvoooab, -4, oa, oa, ob, va, va);
  cc_term_XalikYbkjl_u(r.Uab, r.Rvoooab, r.Qvooobb, -1, oa, ob, ob, va, vb);
  cc_term_XalikYbkjl_u(r.Uab, r.Qvoooab, r.Rvooobb, -1, oa, ob, ob, va, vb);
  cc_term_XalikYbkjl_u(r.Uab, r.Rvoooaa, r.Qvoooba, -1, oa, ob, oa, va, vb);
  cc_term_XalikYbkjl_u(r.Uab, r.Qvoooaa, r.Rvoooba, -1, oa, ob, oa, va, vb);
  cc_term_XalikYbkjl_u2(r.Uab, r.Rvoooba, r.Qvoooab, 1, oa, ob, va, vb);
  cc_term_XalikYbkjl_u2(r.Uab, r.Qvoooba, r.Rvoooab, 1, oa, ob, va, vb);
  cc_term_XabckYckij_u(r.Uaa, r.Rvvvoaa, r.Qvoooaa, -1, oa, oa, va, va);
  cc_term_XabckYckij_u(r.Ubb, r.Rvvvobb, r.Qvooobb, -1, ob, ob, vb, vb);
  cc_term_XabckYckij_u(r.Uab, r.Rvvvoab, r.Qvoooab, -1, oa, ob, va, vb);
  cc_term_XabckYckij_u2(r.Uab, r.Rvvvoba, r.Qvoooba, -1, oa, ob, va, vb);
  // Qoo and Qoooo are refilled as in ccsd_dressed, but the closing argument is 1 instead of -1
  // here, and the ladder below sums over the other index pair of Qoooo. Both go with the
  // transposed Jacobian, in which an intermediate acts with its sides exchanged.
  cc_term_vooo_vo_to_oo_u(r.Rvoooaa, r.T1a, r.Qooa, 1, 0, oa, oa, va, 1);
  cc_term_vooo_vo_to_oo_u(r.Rvooobb, r.T1b, r.Qoob, 1, 0, ob, ob, vb, 1);
  cc_term_vooo_vo_to_oo_u(r.Rvoooba, r.T1b, r.Qooa, 1, 1, ob, oa, vb, 1);
  cc_term_vooo_vo_to_oo_u(r.Rvoooab, r.T1a, r.Qoob, 1, 1, oa, ob, va, 1);
  cc_term_vooo_vo_to_oooo_u(r.Qooooaa, r.Rvoooaa, r.T1a, 1, oa, oa, va);
  cc_term_vooo_vo_to_oooo_u(r.Qoooobb, r.Rvooobb, r.T1b, 1, ob, ob, vb);
  cc_term_vooo_vo_to_oooo_u(r.Qooooab, r.Rvoooab, r.T1a, 1, oa, ob, va);
  cc_term_vooo_vo_to_oooo_u2(r.Qooooab, r.Rvoooba, r.T1b, 1, oa, ob, vb);
  cc_term_XklijYabkl_u(r.Uaa, r.Qooooaa, r.Zaa, 1, oa, oa, va, va);
  cc_term_XklijYabkl_u(r.Ubb, r.Qoooobb, r.Zbb, 1, ob, ob, vb, vb);
  cc_term_XklijYabkl_u(r.Uab, r.Qooooab, r.Zab, 1, oa, ob, va, vb);
  cc_term_vvoo_oo_j_u(r.Uaa, r.Zaa, r.Qooa, -2, oa, oa, va, va);
  cc_term_vvoo_oo_j_u(r.Ubb, r.Zbb, r.Qoob, -2, ob, ob, vb, vb);
  cc_term_vvoo_oo_j_u(r.Uab, r.Zab, r.Qooa, -1, oa, ob, va, vb);
  cc_term_vvoo_oo_i_u(r.Uab, r.Zab, r.Qoob, -1, oa, ob, va, vb);
  // Overwrites the rings left by response_singles_of_z2_a and the Qvv of F with T1. The vv terms
  // then pass -1 at the end where ccsd_dressed passes 1, once more the transposed use.
  ring_of_vvvo_singles(r, oa, ob, va, vb);
  cc_term_vvoo_vv_b_u(r.Uaa, r.Zaa, r.Qvva, 2, oa, oa, va, va, -1);
  cc_term_vvoo_vv_b_u(r.Ubb, r.Zbb, r.Qvvb, 2, ob, ob, vb, vb, -1);
  cc_term_vvoo_vv_b_u(r.Uab, r.Zab, r.Qvva, 1, oa, ob, va, vb, -1);
  cc_term_vvoo_vv_a_u(r.Uab, r.Zab, r.Qvvb, 1, oa, ob, va, vb, -1);
  cc_term_XacikYcbkj_u2(r.Uaa, r.Qvovoaaaa, r.Zaa, 4, 1, oa, oa, oa, va, va, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Ubb, r.Qvovobbbb, r.Zbb, 4, 1, ob, ob, ob, vb, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Uaa, r.Qvovobbaa, r.Zba, 4, 1, oa, oa, ob, va, va, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Ubb, r.Qvovoaabb, r.Zab, 4, 1, ob, ob, oa, vb, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Uab, r.Qvovoaaaa, r.Zab, 1, 1, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Uab, r.Zaa, r.Qvovoaabb, 1, 1, oa, ob, oa, va, vb, va, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Uab, r.Qvovobbaa, r.Zbb, 1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Uab, r.Zba, r.Qvovobbbb, 1, 1, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u2(r.Uab, r.Qvovobaba, r.Zab, -1, 1, oa, ob, oa, vb, va, vb, 1, -1, -1);
  cc_term_XacikYcbkj_u2(r.Uab, r.Zba, r.Qvovoabab, -1, 1, oa, ob, ob, vb, va, va, -1, 1, -1);
}

// G2 += U; the same-spin U antisymmetrised feeds the singles through T1.
void response_u_into_g(const cc_open_names& r, int oa, int ob, int va, int vb) {
  // G2 takes U as it stands, since the final antisymmetrisation of G covers the same-spin blocks.
  // This has to stay ahead of the two calls that modify Uaa and Ubb in place.
  add_vvoo(r.Gaa, r.Uaa, 1, oa, oa, va, va);
  add_vvoo(r.Gbb, r.Ubb, 1, ob, ob, vb, vb);
  add_vvoo(r.Gab, r.Uab, 1, oa, ob, va, vb);
  cc_term_Xbaji_u(r.Uaa, oa, va);
  cc_term_Xbaji_u(r.Ubb, ob, vb);
  // U is the derivative with respect to A. As A = tau - 2/3 t1 t1, tau passes U to G2 with weight
  // 1 and T1 passes it to G1 through -2/3 of its product with T1. The contraction needs the
  // antisymmetric same-spin blocks just made.
  cc_term_vvoo_vo_to_vo_u(r.Uaa, r.T1a, r.G1a, -2.0 / 3.0, 1, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(r.Ubb, r.T1b, r.G1b, -2.0 / 3.0, 1, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(r.Uab, r.T1b, r.G1a, -2.0 / 3.0, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(r.Uab, r.T1a, r.G1b, -2.0 / 3.0, 1, oa, ob, va, vb, 1);
}

// Singles terms of the oooo intermediate of X with two T1 (its oo traces, the scalar of their
// sum) applied to H, and of H with T1 applied to that intermediate: X = Z2 with H = the vvoo
// integrals, then the reverse.
void response_oooo_singles(const cc_open_names& r, const doubles_set& X, const doubles_set& H,
                           int oa, int ob, int va, int vb) {
  double t = 0;
  // Refills Qoooo, Qoo and later Qvo and Qvooo. X is read in aa, bb and ab; H is also read in ba,
  // so that block has to be current for whichever set is passed as H.
  cc_term_vvoo_vo_to_oooo_u(r.Qooooaa, X.aa, r.T1a, r.T1a, oa, oa, va, va);
  cc_term_vvoo_vo_to_oooo_u(r.Qoooobb, X.bb, r.T1b, r.T1b, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_oooo_u(r.Qooooab, X.ab, r.T1a, r.T1b, oa, ob, va, vb);
  cc_term_vvoo_trace_to_vv_u(r.Qooooaa, r.Qooa, 1, 0, oa, oa);
  cc_term_vvoo_trace_to_vv_u(r.Qoooobb, r.Qoob, 1, 0, ob, ob);
  cc_term_vvoo_trace_to_vv_u(r.Qooooab, r.Qooa, 1, 1, oa, ob);
  cc_term_vvoo_diag_to_oo_u(r.Qooooab, r.Qoob, 1, 1, oa, ob);
  t = trace(r.Qooa, oa) + trace(r.Qoob, ob);
  // Qvo := t T1 - 2 Qoo T1 merges the scalar and the trace terms, so H needs to be contracted with
  // a single vo record per spin. The weights mirror -s and 2 of ccsd_singles_products; the outer
  // factor -1 restores the signs.
  cc_term_oo_vo_to_vo(r.Qvoa, r.Qooa, r.T1a, -2, 0, oa, va, -1);
  cc_term_oo_vo_to_vo(r.Qvob, r.Qoob, r.T1b, -2, 0, ob, vb, -1);
  add_vo(r.Qvoa, r.T1a, t, oa, va);
  add_vo(r.Qvob, r.T1b, t, ob, vb);
  cc_term_vvoo_vo_to_vo_u(H.aa, r.Qvoa, r.G1a, -1, 1, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(H.bb, r.Qvob, r.G1b, -1, 1, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(H.ab, r.Qvob, r.G1a, -1, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(H.ab, r.Qvoa, r.G1b, -1, 1, oa, ob, va, vb, 1);
  // Qvo changes its meaning to 2 H T1 once the first contraction is done, while Qoo still holds
  // the traces of X and is applied to it.
  cc_term_vvoo_vo_to_vo_u(H.aa, r.T1a, r.Qvoa, 2, 0, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(H.bb, r.T1b, r.Qvob, 2, 0, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(H.ab, r.T1b, r.Qvoa, 2, 1, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(H.ab, r.T1a, r.Qvob, 2, 1, oa, ob, va, vb, 1);
  cc_term_oo_vo_to_vo(r.G1a, r.Qooa, r.Qvoa, 1, 1, oa, va, 1);
  cc_term_oo_vo_to_vo(r.G1b, r.Qoob, r.Qvob, 1, 1, ob, vb, 1);
  // The last group needs Qoooo of X intact from the top of the routine and meets it with H T1. The
  // mixed records take -2 against -1 for the same-spin ones, whose sum over the occupied pair runs
  // over both orders.
  cc_term_vvoo_vo_to_vooo_u2(r.Qvoooaa, H.aa, r.T1a, 1, 0, oa, oa, va, va);
  cc_term_vvoo_vo_to_vooo_u2(r.Qvooobb, H.bb, r.T1b, 1, 0, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_vooo_u2(r.Qvoooab, H.ab, r.T1b, 1, 0, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vooo_u2(r.Qvoooba, H.ba, r.T1a, 1, 0, ob, oa, vb, va);
  cc_term_XajklYklij_u(r.Qvoooaa, r.Qooooaa, r.G1a, -1, 1, oa, oa, va);
  cc_term_XajklYklij_u(r.Qvooobb, r.Qoooobb, r.G1b, -1, 1, ob, ob, vb);
  cc_term_XajklYklij_u(r.Qvoooab, r.Qooooab, r.G1a, -2, 1, oa, ob, va);
  cc_term_XajklYklij_u2(r.Qvoooba, r.Qooooab, r.G1b, -2, 1, ob, oa, vb);
}

} // namespace

// Tba is copied into Aba without being rebuilt here, so the caller has to have formed it from the
// present Tab.
void ccsd_dressed_doubles_u(const cc_open_names& r, int oa, int ob, int va, int vb) {
  dressed_doubles(r, oa, ob, va, vb);
}

// Adds to the G blocks without antisymmetrising them. A caller outside the residuals has to run
// that step itself if it needs antisymmetric same-spin blocks.
void ccsd_singles_products_u(const cc_open_names& r, int oa, int ob, int va, int vb) {
  ccsd_singles_products(r, oa, ob, va, vb);
}

// Besides the six rings this overwrites Qooa, Qoob, Qvva and Qvvb with their traces. The
// amplitudes are passed as the second set, so Tba is read and Rvvooba is not.
void ccd_ring_intermediates_u(const cc_open_names& r, double x, int oa, int ob, int va, int vb) {
  ring_intermediates(r, integrals(r), amplitudes(r), x, oa, ob, va, vb);
}

void ccd_quadratic_u(const cc_open_names& r, int oa, int ob, int va, int vb) {
  ccd_quadratic(r, integrals(r), amplitudes(r), amplitudes(r), oa, ob, va, vb);
}

// Tba is not rebuilt because neither linear_doubles nor stored_ladder reads it. With vvvv = 0 the
// particle ladder is left out entirely and has to be added by the caller.
void cid_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv) {
  doubles_start(r, oa, ob, va, vb);
  linear_doubles(r, oa, ob, va, vb);
  if (vvvv) stored_ladder(r, oa, ob, va, vb);
  antisymmetrise(r, oa, ob, va, vb);
}

// rebuild_ba comes first for the sake of ccd_quadratic, where the amplitudes serve as Q and Y and
// both need the transposed block.
void ccd_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv) {
  rebuild_ba(r, oa, ob, va, vb);
  doubles_start(r, oa, ob, va, vb);
  linear_doubles(r, oa, ob, va, vb);
  if (vvvv) stored_ladder(r, oa, ob, va, vb);
  ccd_quadratic(r, integrals(r), amplitudes(r), amplitudes(r), oa, ob, va, vb);
  antisymmetrise(r, oa, ob, va, vb);
}

// Tba is needed by the singles terms of the mixed doubles. There is no flag for the ladder, so the
// three Rvvvv records have to exist.
void cisd_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb) {
  rebuild_ba(r, oa, ob, va, vb);
  singles_linear(r, oa, ob, va, vb);
  linear_doubles(r, oa, ob, va, vb);
  stored_ladder(r, oa, ob, va, vb);
  antisymmetrise(r, oa, ob, va, vb);
}

// The order is fixed by shared storage: singles_linear overwrites G and so precedes every term
// that adds, and the last three groups refill the same Q records one after another. ccd_quadratic
// runs on tau, not on t2; ccsd_dressed and ccsd_singles_products carry the terms that correct for
// it. The antisymmetrisation closes the sequence.
void ccsd_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv) {
  rebuild_ba(r, oa, ob, va, vb);
  singles_linear(r, oa, ob, va, vb);
  linear_doubles(r, oa, ob, va, vb);
  if (vvvv) stored_ladder(r, oa, ob, va, vb);
  ccsd_dressed(r, oa, ob, va, vb);
  ccd_quadratic(r, integrals(r), amplitudes(r), amplitudes(r), oa, ob, va, vb);
  ccsd_singles_products(r, oa, ob, va, vb);
  antisymmetrise(r, oa, ob, va, vb);
}

// The full same-spin array holds one independent amplitude four times with alternating sign. For
// an amplitude 0.1 the record product gives 4 x 0.01, and the factor 1/4 brings it back to 0.01.
// An ab element occurs once and counts fully.
double cc_open_dot(const cc_open_rhs& X, const cc_open_rhs& Y, int oa, int ob, int va, int vb) {
  double v[5] = {};
  // Empty singles names in X mark a doubles-only vector, as the CCD response passes it. The two
  // slots then stay at the zero they were initialised with, and the names in Y are not looked at.
  if (!X.a.empty()) {
    dot_records_vo(X.a, Y.a, &v[0], 0, 0, 1, va, oa);
    dot_records_vo(X.b, Y.b, &v[1], 0, 0, 1, vb, ob);
  }
  dot_records_vvoo_u(X.aa, Y.aa, &v[2], 0, 0, 1, oa, oa, va, va);
  dot_records_vvoo_u(X.bb, Y.bb, &v[3], 0, 0, 1, ob, ob, vb, vb);
  dot_records_vvoo_u(X.ab, Y.ab, &v[4], 0, 0, 1, oa, ob, va, vb);
  // dot_records_vo returns twice the plain sum.
  return 0.5 * (v[0] + v[1]) + 0.25 * (v[2] + v[3]) + v[4];
}

// Adds to G without clearing it, so the caller decides what G starts from. The sequence writes
// Tba, Zba and Rvvooba and the Q records, but not T, Z or the other integral blocks.
void ccd_response_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv) {
  const cc_open_rhs Z{{}, {}, r.Zaa, r.Zbb, r.Zab}, T{{}, {}, r.Taa, r.Tbb, r.Tab};
  // <Z|T> scales R because R is the derivative of the energy <T|R> with respect to T.
  const double zt = cc_open_dot(Z, T, oa, ob, va, vb);
  add_vvoo(r.Gaa, r.Rvvooaa, -zt, oa, oa, va, va);
  add_vvoo(r.Gbb, r.Rvvoobb, -zt, ob, ob, vb, vb);
  add_vvoo(r.Gab, r.Rvvooab, -zt, oa, ob, va, vb);
  rebuild_ba(r, oa, ob, va, vb);
  // Three transposed blocks are needed, not one: in the two quadratic calls R and Z each appear
  // once as Q and once as Y, and both roles read ba.
  cc_term_Xbaji_ab_u(r.Zba, r.Zab, 0.0, 1.0, oa, ob, va, vb);
  cc_term_Xbaji_ab_u(r.Rvvooba, r.Rvvooab, 0.0, 1.0, oa, ob, va, vb);
  // The terms linear in the doubles, with Z in place of T.
  cc_open_names z = r;
  // z is a copy of the names with the amplitudes redirected to Z, while G, the energies and the
  // integrals stay those of r. The terms linear in the doubles can be reused as they are because
  // the linear CI operator is symmetric for real orbitals, so its transpose is itself.
  z.Taa = r.Zaa, z.Tbb = r.Zbb, z.Tab = r.Zab, z.Tba = r.Zba;
  linear_doubles(z, oa, ob, va, vb);
  if (vvvv) stored_ladder(z, oa, ob, va, vb);
  const doubles_set t = amplitudes(r), R = integrals(r), m = amplitudes(z);
  // The product T R T gives two terms when differentiated, with Z and R changing places. Each call
  // refills the Q records for itself, and both add to G.
  ccd_quadratic(r, t, R, m, oa, ob, va, vb);
  ccd_quadratic(r, t, m, R, oa, ob, va, vb);
  antisymmetrise(r, oa, ob, va, vb);
}

// Overwrites T1a and T1b with the first-order-like singles that the doubles generate, sets E to
// their energy and y.aa, y.bb, y.ab to its derivative with respect to the doubles. The singles
// members of y are not touched.
void ccd4s_singles_term_u(const cc_open_names& r, const cc_open_rhs& y, int oa, int ob, int va,
                          int vb, double& E) {
  record_stack w;
  w.add(r.G1a, va, oa, 1, 0);
  w.add(r.G1b, vb, ob, 1, 0);
  rebuild_ba(r, oa, ob, va, vb);
  // b = 0.0 lets the first call of each spin clear the new work records, so they need no zeroing.
  singles_of_doubles(r, 0.0, oa, ob, va, vb);
  // T1 := -G1 / D, with the old T1 dropped by the weight 0.0. For G1 = 0.02 and D = 0.5 this gives
  // T1 = -0.04 and a share of -0.0008 in E; the record product returns -0.0016, which the factor
  // 0.5 below halves.
  apply_denominators_vo(r.T1a, r.G1a, r.eoa, r.eva, 0.0, -1.0, oa, va, -1);
  apply_denominators_vo(r.T1b, r.G1b, r.eob, r.evb, 0.0, -1.0, ob, vb, -1);
  double e[2] = {};
  dot_records_vo(r.T1a, r.G1a, &e[0], 0, 0, 1, va, oa);
  dot_records_vo(r.T1b, r.G1b, &e[1], 0, 0, 1, vb, ob);
  E = 0.5 * (e[0] + e[1]);
  // No source vectors, a null coefficient list and old weight 0.0: the call just clears the block.
  // That is needed because doubles_of_singles only adds.
  combine_vector_set_vvoo_u(y.aa, y.aa, nullptr, 0.0, 0, 0, 0, oa, oa, va, va);
  combine_vector_set_vvoo_u(y.bb, y.bb, nullptr, 0.0, 0, 0, 0, ob, ob, vb, vb);
  combine_vector_set_vvoo_u(y.ab, y.ab, nullptr, 0.0, 0, 0, 0, oa, ob, va, vb);
  // x = 2 because E is quadratic in G1: dE = 2 T1 dG1, and doubles_of_singles is the transpose of
  // the step that made G1 from the doubles.
  doubles_of_singles(r, {y.aa, y.bb, y.ab, {}}, 2.0, oa, ob, va, vb);
  cc_term_Xbaji_u(y.aa, oa, va);
  cc_term_Xbaji_u(y.bb, ob, vb);
}

void cc_singles_density_terms_u(const cc_open_density_names& d, const cc_open_names& r, int oa,
                                int ob, int va, int vb, int full, int accumulate) {
  // Every density record below is written by exactly one call, so this single weight either
  // replaces the old contents (0) or adds to them (1) throughout.
  const double w = accumulate ? 1.0 : 0.0;
  if (full) {
    // The occupied block loses what the virtual block gains. One amplitude of 0.1 gives -0.01 on
    // the occupied and +0.01 on the virtual diagonal, so the number of electrons of each spin is
    // unchanged. The other branch passes both records to one diagonal-density call.
    cc_term_vo_vo_to_oo(d.Doa, r.T1a, r.T1a, -1, w, oa, va);
    cc_term_vo_vo_to_oo(d.Dob, r.T1b, r.T1b, -1, w, ob, vb);
    cc_term_vo_vo_to_vv(d.Dva, r.T1a, r.T1a, 1, w, oa, va);
    cc_term_vo_vo_to_vv(d.Dvb, r.T1b, r.T1b, 1, w, ob, vb);
  } else {
    rec_diag_density_vo(r.T1a, r.T1a, d.Doa, d.Dva, 1, w, oa, va);
    rec_diag_density_vo(r.T1b, r.T1b, d.Dob, d.Dvb, 1, w, ob, vb);
  }
  // The ba density blocks read Tba, so it is brought up to date here and its old contents are
  // lost.
  rebuild_ba(r, oa, ob, va, vb);
  // The mixed blocks carry twice the same-spin weight, -2 against -1 here and 2 against 1 for the
  // vvvo blocks.
  cc_term_vvoo_vo_to_vooo_u2(d.Pvoooaa, r.Taa, r.T1a, -1, w, oa, oa, va, va);
  cc_term_vvoo_vo_to_vooo_u2(d.Pvooobb, r.Tbb, r.T1b, -1, w, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_vooo_u2(d.Pvoooab, r.Tab, r.T1b, -2, w, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vooo_u2(d.Pvoooba, r.Tba, r.T1a, -2, w, ob, oa, vb, va);
  cc_term_vvoo_vo_to_vvvo_u(d.Pvvvoaa, r.Taa, r.T1a, 1, w, oa, oa, va, va);
  cc_term_vvoo_vo_to_vvvo_u(d.Pvvvobb, r.Tbb, r.T1b, 1, w, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_vvvo_u(d.Pvvvoab, r.Tab, r.T1a, 2, w, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vvvo_u(d.Pvvvoba, r.Tba, r.T1b, 2, w, ob, oa, vb, va);
}

void ccsd_response_residual_u(const cc_open_names& r, int oa, int ob, int va, int vb, int vvvv) {
  const cc_open_rhs Z{r.Z1a, r.Z1b, r.Zaa, r.Zbb, r.Zab}, T{r.T1a, r.T1b, r.Taa, r.Tbb, r.Tab};
  // The same weight goes to F and R, which together are the derivative of the energy <T1|F> +
  // <T2|R>. G is added to, not cleared, so it has to be set by the caller.
  const double s0 = -cc_open_dot(Z, T, oa, ob, va, vb);
  add_vo(r.G1a, r.Fa, s0, oa, va);
  add_vo(r.G1b, r.Fb, s0, ob, vb);
  add_vvoo(r.Gaa, r.Rvvooaa, s0, oa, oa, va, va);
  add_vvoo(r.Gbb, r.Rvvoobb, s0, ob, ob, vb, vb);
  add_vvoo(r.Gab, r.Rvvooab, s0, oa, ob, va, vb);
  rebuild_ba(r, oa, ob, va, vb);
  cc_term_Xbaji_ab_u(r.Zba, r.Zab, 0.0, 1.0, oa, ob, va, vb);
  cc_term_Xbaji_ab_u(r.Rvvooba, r.Rvvooab, 0.0, 1.0, oa, ob, va, vb);
  // The terms of the CISD form, with Z in place of T.
  cc_open_names z = r;
  // Both singles and doubles are redirected to Z, including Zba, which singles_terms reads through
  // singles_of_doubles; it was therefore rebuilt above. T itself stays reachable through r.
  z.T1a = r.Z1a, z.T1b = r.Z1b, z.Taa = r.Zaa, z.Tbb = r.Zbb, z.Tab = r.Zab, z.Tba = r.Zba;
  singles_terms(z, oa, ob, va, vb);
  linear_doubles(z, oa, ob, va, vb);
  if (vvvv) stored_ladder(z, oa, ob, va, vb);
  // A belongs to the amplitudes T, so r and not z is passed. It has to exist before the next
  // steps, and Aba in it depends on the Tba rebuilt above.
  dressed_doubles(r, oa, ob, va, vb);
  response_singles_of_a(r, oa, ob, va, vb);
  // The U sequence: this call starts U with weight 0, response_u_of_z2 adds to it, and
  // response_u_into_g spends it. The calls between leave U alone but refill the Q records, which
  // each of them forms for itself.
  response_u_of_singles(r, oa, ob, va, vb);
  response_singles_of_z2_a(r, oa, ob, va, vb);
  response_singles_of_vooo(r, oa, ob, va, vb);
  response_u_of_z2(r, oa, ob, va, vb);
  response_u_into_g(r, oa, ob, va, vb);
  const doubles_set t = amplitudes(r), R = integrals(r), m = amplitudes(z);
  ccd_quadratic(r, t, R, m, oa, ob, va, vb);
  ccd_quadratic(r, t, m, R, oa, ob, va, vb);
  // The quartic products of R with four T1 are bilinear in R and Z in the response, so the two
  // sets exchange roles between the calls. Both need their ba block in the role of H.
  response_oooo_singles(r, m, R, oa, ob, va, vb);
  response_oooo_singles(r, R, m, oa, ob, va, vb);
  // Covers the terms of the whole sequence, including U, which was added to G before its own
  // same-spin blocks were antisymmetrised.
  antisymmetrise(r, oa, ob, va, vb);
}

} // namespace molvane
