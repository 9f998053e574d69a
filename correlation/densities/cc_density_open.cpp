/*
 * Builds the spin-resolved one- and two-particle density records of four open-shell methods: CID
 * and CISD, normalised by one plus the squared amplitudes, and CCD and CCSD, formed from
 * amplitudes T and multipliers Z. Each builder checks the record shapes, takes a scalar product of
 * its amplitude sets, refills the ba transposes, starts the target blocks and then adds the
 * contraction terms through the shared helpers. Data passes between steps through named records,
 * so order matters: the first write to a block carries its scale factor and later writes add with
 * 1.0. CCD and CCSD also create scratch records, which CCSD refills with different intermediates
 * as it proceeds.
 */
#include "correlation/densities/cc_density_open.h"

#include "correlation/amplitudes/cc_open.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/densities/cc_density_closed.h"
#include "correlation/kernels/cc_density.h"
#include "correlation/kernels/cc_named_u.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/kernels/cc_terms_u.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <utility>

namespace molvane {
namespace {

// The builders fill this by position as {Noa, Nob, Nva, Nvb}. The fields are plain ints, so a
// swapped order still compiles.
struct spin_counts {
  int oa, ob, va, vb;
};

// The four doubles records of one amplitude set.
struct doubles_set {
  // For T and Z the ba record is derived data: transpose_ab overwrites it from ab at the start of
  // a builder, so whatever the caller left there is lost. It must be refreshed whenever ab
  // changes.
  rec_name aa, bb, ab, ba;
};

// The density records the pair blocks write.
struct pair_targets {
  // Filled by position in the builders, where a wrong order still compiles. Here Dvovoba stands
  // before Dvovoab, while singles_targets puts the ab member before ba.
  rec_name Dooa, Doob, Dvva, Dvvb;
  rec_name Dooooaa, Doooobb, Dooooab, Dvvooab;
  rec_name Dvovoaa, Dvovobb, Dvovoba, Dvovoab;
  rec_name Dvvvvaa, Dvvvvbb, Dvvvvab;
  // When false, the vvvv records are neither checked nor written. CID and CCD derive it from
  // novvvv, CISD sets it to true, and CCSD takes an empty Dvvvvaa name to mean that no vvvv blocks
  // are wanted.
  bool vvvv;
};

// The density records the singles terms write.
struct singles_targets {
  // The ab records come before ba in this list, but cisd_density_u and ccsd_density_u take Dvoooba
  // before Dvoooab and Dvvvoba before Dvvvoab. Their initialisers therefore swap the pairs on
  // purpose and must not be reordered to match the argument lists.
  rec_name Dvoa, Dvob, Dvoooaa, Dvooobb, Dvoooab, Dvoooba, Dvvvoaa, Dvvvobb, Dvvvoab, Dvvvoba;
};

// The arguments run virtual or leading pair first (P, Q) and then the block pair (B, R). A plain
// matrix is described with B = 1 and R = 0, the same form in which add_scratch creates its
// two-index records.
void check(rec_name name, int P, int Q, int B, int R) {
  density_check_record(name, density_shape{P, Q, B, R}, 1, "density");
}
void check_doubles(const doubles_set& x, const spin_counts& n) {
  check(x.aa, n.va, n.va, n.oa, n.oa);
  check(x.bb, n.vb, n.vb, n.ob, n.ob);
  check(x.ab, n.va, n.vb, n.oa, n.ob);
  check(x.ba, n.vb, n.va, n.ob, n.oa);
}
// With full set, the blocks are square matrices; otherwise they hold diagonals as one column. For
// 5 alpha occupied orbitals Dooa must be 5 x 5 or 5 x 1.
void check_one_particle(const pair_targets& t, int full, const spin_counts& n) {
  check(t.Dooa, n.oa, full ? n.oa : 1, 1, 0);
  check(t.Doob, n.ob, full ? n.ob : 1, 1, 0);
  check(t.Dvva, n.va, full ? n.va : 1, 1, 0);
  check(t.Dvvb, n.vb, full ? n.vb : 1, 1, 0);
}
// In the mixed vovo blocks both virtual indices have one spin and both occupied indices the other,
// unlike the mixed oooo and vvvv blocks, where the spins alternate. With oa = 5, ob = 4, va = 8
// and vb = 9, Dvovoab is 8 x 8 x 4 x 4 and Dvovoba is 9 x 9 x 5 x 5.
void check_pair_targets(const pair_targets& t, const spin_counts& n) {
  check(t.Dooooaa, n.oa, n.oa, n.oa, n.oa);
  check(t.Doooobb, n.ob, n.ob, n.ob, n.ob);
  check(t.Dooooab, n.oa, n.ob, n.oa, n.ob);
  check(t.Dvovoaa, n.va, n.va, n.oa, n.oa);
  check(t.Dvovobb, n.vb, n.vb, n.ob, n.ob);
  check(t.Dvovoab, n.va, n.va, n.ob, n.ob);
  check(t.Dvovoba, n.vb, n.vb, n.oa, n.oa);
  if (!t.vvvv) return;
  check(t.Dvvvvaa, n.va, n.va, n.va, n.va);
  check(t.Dvvvvbb, n.vb, n.vb, n.vb, n.vb);
  check(t.Dvvvvab, n.va, n.vb, n.va, n.vb);
}
void check_singles_targets(const singles_targets& t, const spin_counts& n) {
  check(t.Dvoa, n.va, n.oa, 1, 0);
  check(t.Dvob, n.vb, n.ob, 1, 0);
  check(t.Dvoooaa, n.va, n.oa, n.oa, n.oa);
  check(t.Dvooobb, n.vb, n.ob, n.ob, n.ob);
  check(t.Dvoooab, n.va, n.ob, n.oa, n.ob);
  check(t.Dvoooba, n.vb, n.oa, n.ob, n.oa);
  check(t.Dvvvoaa, n.va, n.va, n.va, n.oa);
  check(t.Dvvvobb, n.vb, n.vb, n.vb, n.ob);
  check(t.Dvvvoab, n.va, n.vb, n.va, n.ob);
  check(t.Dvvvoba, n.vb, n.va, n.vb, n.oa);
}
// There is no ba target: the mixed vvoo density is kept as ab alone, so terms that would land in
// ba have to be written into ab.
void check_vvoo_targets(rec_name aa, rec_name bb, rec_name ab, const spin_counts& n) {
  check(aa, n.va, n.va, n.oa, n.oa);
  check(bb, n.vb, n.vb, n.ob, n.ob);
  check(ab, n.va, n.vb, n.oa, n.ob);
}

// Z := x Z + c X over every row of a doubles record of the counts (B, R, P, Q).
void combine(rec_name Z, rec_name X, double c, double x, int B, int R, int P, int Q) {
  // The counts arrive here with the occupied pair first (B, R, P, Q), the reverse of the order
  // check() takes.
  combine_vector_set_vvoo_u(Z, X, &c, x, 0, 0, 1, B, R, P, Q);
}
// The same-spin and mixed blocks of X: Z^x := x Z^x + c X^x.
void combine_blocks(rec_name Zaa, rec_name Zbb, rec_name Zab, const doubles_set& X, double c,
                    double x, const spin_counts& n) {
  combine(Zaa, X.aa, c, x, n.oa, n.oa, n.va, n.va);
  combine(Zbb, X.bb, c, x, n.ob, n.ob, n.vb, n.vb);
  combine(Zab, X.ab, c, x, n.oa, n.ob, n.va, n.vb);
}

// 1/4 <Xaa|Yaa> + 1/4 <Xbb|Ybb> + <Xab|Yab>, complete on node 0.
double doubles_product(const doubles_set& X, const doubles_set& Y, const spin_counts& n) {
  // The same-spin records hold both orders of i, j and of a, b, so a distinct amplitude is met
  // four times, which the factor 1/4 undoes. A single aa amplitude of 0.1 sums to 4 x 0.01 = 0.04
  // and contributes 0.01. A mixed amplitude appears once and keeps weight 1.
  double s[3] = {0.0, 0.0, 0.0};
  dot_records_vvoo_u(X.aa, Y.aa, &s[0], 0, 0, 1, n.oa, n.oa, n.va, n.va);
  dot_records_vvoo_u(X.bb, Y.bb, &s[1], 0, 0, 1, n.ob, n.ob, n.vb, n.vb);
  dot_records_vvoo_u(X.ab, Y.ab, &s[2], 0, 0, 1, n.oa, n.ob, n.va, n.vb);
  return 0.25 * s[0] + 0.25 * s[1] + s[2];
}
// sum T1a^2 + sum T1b^2 (dot_records_vo returns twice the product), complete on node 0.
double singles_product(rec_name Xa, rec_name Xb, rec_name Ya, rec_name Yb, const spin_counts& n) {
  double s[2] = {0.0, 0.0};
  dot_records_vo(Xa, Ya, &s[0], 0, 0, 1, n.va, n.oa);
  dot_records_vo(Xb, Yb, &s[1], 0, 0, 1, n.vb, n.ob);
  return 0.5 * (s[0] + s[1]);
}

// The trace of a node-0 n x n record, on every node.
double trace(rec_name X, int n) {
  double t = 0.0;
  rec_trace(X, &t, n);
  return t;
}

// A value formed on node 0, on every node.
double broadcast(double x) {
  // Every node has to reach this call, since it is a collective broadcast. The argument matters on
  // node 0; the other nodes' partial values are replaced.
  mp_bcast(&x, 1);
  return x;
}

// The ba record := the block transpose of the ab record.
void transpose_ab(rec_name ba, rec_name ab, const spin_counts& n) {
  cc_term_Xbaji_ab_u(ba, ab, 0.0, 1.0, n.oa, n.ob, n.va, n.vb);
}

// The oo and vv blocks of the doubles pair (X, Y) with weight s; beta scales the stored matrices
// at the first write of each.
void one_particle_pairs(const pair_targets& t, const doubles_set& X, const doubles_set& Y, double s,
                        double beta, const spin_counts& n) {
  // Each matrix gets a same-spin and a mixed contribution. The same-spin call comes first and
  // applies beta, and the mixed one adds with 1.0; swapping them with beta = 0 would erase the
  // mixed part. The same-spin weight is half the mixed one because its sum over the contracted
  // pair runs over both orders. With s = 2 the oo weights are -0.5 and -1.0, and the vv weights
  // are the same with a plus sign.
  const int oa = n.oa, ob = n.ob, va = n.va, vb = n.vb;
  cc_term_XabikYabjk_u(X.aa, Y.aa, t.Dooa, -0.25 * s, beta, oa, oa, va, va);
  cc_term_XabikYabjk_u(X.ab, Y.ab, t.Dooa, -0.5 * s, 1.0, oa, ob, va, vb);
  cc_term_XabikYabjk_u(X.bb, Y.bb, t.Doob, -0.25 * s, beta, ob, ob, vb, vb);
  cc_term_XabkiYabkj_u(X.ab, Y.ab, t.Doob, -0.5 * s, 1.0, oa, ob, va, vb);
  cc_term_XacijYbcij_u(X.aa, Y.aa, t.Dvva, 0.25 * s, beta, oa, oa, va, va, 1);
  cc_term_XacijYbcij_u(X.ab, Y.ab, t.Dvva, 0.5 * s, 1.0, oa, ob, va, vb, 1);
  cc_term_XacijYbcij_u(X.bb, Y.bb, t.Dvvb, 0.25 * s, beta, ob, ob, vb, vb, 1);
  // The beta virtual is the second one of an ab record, so this contraction runs over the alpha
  // virtual instead. That is why the counts are passed as vb, va and the last argument is -1.
  cc_term_XacijYbcij_u(X.ab, Y.ab, t.Dvvb, 0.5 * s, 1.0, oa, ob, vb, va, -1);
}

// The diagonals of the oo and vv blocks of the pair (X, Y): f = X Y (1/4 X Y in the same-spin
// blocks) off every stored element; beta scales the stored vectors first.
void one_particle_diagonals(const pair_targets& t, const doubles_set& X, const doubles_set& Y,
                            double beta, const spin_counts& n) {
  // A same-spin product reaches the same vector through both of its occupied (or virtual) indices,
  // so 0.25 amounts to 1/2 per orbital, matching the full matrices when one_particle_pairs is run
  // for (X, Y) and (Y, X) with s = 1. The mixed call touches the vectors of both spins and so has
  // to follow both same-spin calls, which apply beta.
  const int oa = n.oa, ob = n.ob, va = n.va, vb = n.vb;
  rec_diag_density_vvoo_u(X.aa, Y.aa, t.Dooa, t.Dooa, t.Dvva, t.Dvva, 0.25, beta, oa, oa, va, va);
  rec_diag_density_vvoo_u(X.bb, Y.bb, t.Doob, t.Doob, t.Dvvb, t.Dvvb, 0.25, beta, ob, ob, vb, vb);
  rec_diag_density_vvoo_u(X.ab, Y.ab, t.Dooa, t.Doob, t.Dvva, t.Dvvb, 1.0, 1.0, oa, ob, va, vb);
}

// The oooo, vovo, mixed vvoo and vvvv blocks of the pair (X, Y) with weight s. beta_ov scales the
// stored oooo and vvvv blocks, beta_same the same-spin and beta_mixed the mixed vovo blocks; the
// mixed vvoo terms are always added.
void two_particle_pairs(const pair_targets& t, const doubles_set& X, const doubles_set& Y, double s,
                        double beta_ov, double beta_same, double beta_mixed, const spin_counts& n) {
  // The blocks come out unsymmetrised in X and Y, so the coupled-cluster builders call this for
  // (Z, T) and again for (T, Z) with weight 1. With X = Y = T one call of weight 2w does the work
  // of both. The mixed vvoo terms have no scale factor, so Dvvooab must already have been started
  // by the caller.
  const int oa = n.oa, ob = n.ob, va = n.va, vb = n.vb;
  cc_term_XabklYabij_u(t.Dooooaa, X.aa, Y.aa, s / 16, beta_ov, oa, oa, va, va);
  cc_term_XabklYabij_u(t.Doooobb, X.bb, Y.bb, s / 16, beta_ov, ob, ob, vb, vb);
  cc_term_XabklYabij_u(t.Dooooab, X.ab, Y.ab, s / 8, beta_ov, oa, ob, va, vb);
  // Dvovoaa[i][j][a][b] = -s/2 sum Yaa[i][k][b][c] Xaa[k][j][c][a] + Yba[i][k][b][c]
  // Xab[k][j][c][a].
  cc_term_XacikYcbkj_u(t.Dvovoaa, X.aa, Y.aa, -s / 2, beta_same, oa, oa, oa, va, va, va, 1, 1, -1);
  // This term and the one for Dvovoba read Y.ba, so transpose_ab must have been run on Y
  // beforehand. X.ba is not used. In the (Z, T) and (T, Z) pair of calls this means that both ba
  // records have to be current.
  cc_term_XacikYcbkj_u(t.Dvovoaa, X.ab, Y.ba, -s / 2, 1.0, oa, oa, ob, va, va, vb, 1, 1, -1);
  // Dvovobb: -s/2 sum Ybb[i][k][b][c] Xbb[k][j][c][a] + Xab[j][k][a][c] Yab[i][k][b][c].
  cc_term_XacikYcbkj_u(t.Dvovobb, X.bb, Y.bb, -s / 2, beta_same, ob, ob, ob, vb, vb, vb, 1, 1, -1);
  cc_term_XacikYcbkj_u2(t.Dvovobb, X.ab, Y.ab, -s / 2, 1.0, ob, ob, oa, vb, vb, va, 1, 1, -1);
  // Dvovoab = -s/2 sum Xab[j][k][c][b] Yab[i][k][c][a]; Dvovoba = -s/2 sum Yba[i][k][c][a]
  // Xab[k][j][b][c].
  cc_term_XacikYcbkj_u2(t.Dvovoab, X.ab, Y.ab, -s / 2, beta_mixed, ob, ob, oa, va, va, vb, -1, -1,
                        1);
  cc_term_XacikYcbkj_u(t.Dvovoba, X.ab, Y.ba, -s / 2, beta_mixed, oa, oa, ob, vb, vb, va, -1, -1,
                       1);
  // Dvvooab += s/4 sum Ybb[i][k][a][c] Xab[k][j][c][b] + s/4 sum Yab[i][k][a][c] Xaa[k][j][c][b].
  cc_term_XacikYcbkj_u(t.Dvvooab, X.ab, Y.bb, s / 4, 1.0, oa, ob, ob, va, vb, vb, 1, 1, 1);
  cc_term_XacikYcbkj_u(t.Dvvooab, X.aa, Y.ab, s / 4, 1.0, oa, ob, oa, va, vb, va, 1, 1, 1);
  // The vvvv terms stand last so that this return skips nothing else.
  if (!t.vvvv) return;
  cc_term_XabijYcdij_u(t.Dvvvvaa, X.aa, Y.aa, s / 16, beta_ov, oa, oa, va, va);
  cc_term_XabijYcdij_u(t.Dvvvvbb, X.bb, Y.bb, s / 16, beta_ov, ob, ob, vb, vb);
  cc_term_XabijYcdij_u(t.Dvvvvab, X.ab, Y.ab, s / 8, beta_ov, oa, ob, va, vb);
}

// Dvoa[j][b] := beta Dvoa + s sum Xaa[i][j][a][b] sa[i][a] + s sum Xab[i][j][a][b] sb[i][a];
// Dvob[j][b] := beta Dvob + s sum Xbb[i][j][a][b] sb[i][a], then Dvob[i][a] += s sum_jb
// Xab[i][j][a][b] sa[j][b].
void doubles_times_singles_vo(rec_name Dvoa, rec_name Dvob, const doubles_set& X, rec_name sa,
                              rec_name sb, double s, double beta, const spin_counts& n) {
  // The two same-spin calls must stay ahead of the mixed ones, because they apply beta to Dvoa and
  // Dvob. The CCSD builder relies on beta = 0 to refill the scratch vectors Qvoa and Qvob, and on
  // beta = 1 to add to the density.
  const int oa = n.oa, ob = n.ob, va = n.va, vb = n.vb;
  cc_term_vvoo_vo_to_vo_u(X.aa, sa, Dvoa, s, beta, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(X.bb, sb, Dvob, s, beta, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(X.ab, sb, Dvoa, s, 1.0, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(X.ab, sa, Dvob, s, 1.0, oa, ob, va, vb, 1);
}

// The doubles X times the singles (sa, sb) with weight s: Dvo += s X . s, Dvooo = beta Dvooo
// - s/2 X . s (ab, ba: -s), Dvvvo = beta Dvvvo + s/2 X . s (ab, ba: s).
void doubles_times_singles(const singles_targets& t, const doubles_set& X, rec_name sa, rec_name sb,
                           double s, double beta, const spin_counts& n) {
  // beta applies to the vooo and vvvo blocks; the vo blocks are added to with 1.0 and must have
  // been started by the caller. The mixed blocks get twice the same-spin weight: for s = 2w,
  // Dvoooaa takes -w and Dvoooab takes -2w. X.ba is read here, so the transpose has to be current.
  const int oa = n.oa, ob = n.ob, va = n.va, vb = n.vb;
  doubles_times_singles_vo(t.Dvoa, t.Dvob, X, sa, sb, s, 1.0, n);
  cc_term_vvoo_vo_to_vooo_u2(t.Dvoooaa, X.aa, sa, -s / 2, beta, oa, oa, va, va);
  cc_term_vvoo_vo_to_vooo_u2(t.Dvooobb, X.bb, sb, -s / 2, beta, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_vooo_u2(t.Dvoooab, X.ab, sb, -s, beta, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vooo_u2(t.Dvoooba, X.ba, sa, -s, beta, ob, oa, vb, va);
  cc_term_vvoo_vo_to_vvvo_u(t.Dvvvoaa, X.aa, sa, s / 2, beta, oa, oa, va, va);
  cc_term_vvoo_vo_to_vvvo_u(t.Dvvvobb, X.bb, sb, s / 2, beta, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_vvvo_u(t.Dvvvoab, X.ab, sa, s, beta, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vvvo_u(t.Dvvvoba, X.ba, sb, s, beta, ob, oa, vb, va);
}

// The names of the quadratic pair term (ccd_quadratic_u with Z as the right-hand records and A as
// the target) and of the scratch it shares with the CCSD terms.
struct open_scratch {
  // Initialised by position: CCD lists the first sixteen names and leaves the rest empty, which
  // add_scratch takes as "do not create". A new record that CCD also needs must go before the
  // CCSD-only names, and both initialisers must be changed with it.
  rec_name Aaa, Abb, Aab, Qooooaa, Qoooobb, Qooooab;
  rec_name Qvovoaaaa, Qvovobbbb, Qvovoaabb, Qvovobbaa, Qvovoabab, Qvovobaba;
  rec_name Qooa, Qoob, Qvva, Qvvb;
  // CCSD only (empty for CCD).
  rec_name Aba{}, Qooooba{}, Qvoooaa{}, Qvooobb{}, Qvoooab{}, Qvoooba{}, Qvoa{}, Qvob{};
};

// Creates the scratch in the builders' order (A, Qoooo, Qvooo, Qvovo, Qoo, Qvo, Qvv; the CCSD
// records where they stand), skipping the empty names.
void add_scratch(record_stack& s, const open_scratch& q, const spin_counts& n) {
  // Among the vovo intermediates the aabb and bbaa records have mixed virtual and mixed occupied
  // pairs, while abab and baba have two virtuals of one spin and two occupied indices of the
  // other. The counts below follow this, so Qvovoabab is va x va x ob x ob.
  const int oa = n.oa, ob = n.ob, va = n.va, vb = n.vb;
  const auto add = [&](rec_name name, int P, int Q, int B, int R) {
    if (!name.empty()) s.add(name, P, Q, B, R);
  };
  add(q.Aaa, va, va, oa, oa);
  add(q.Abb, vb, vb, ob, ob);
  add(q.Aab, va, vb, oa, ob);
  add(q.Aba, vb, va, ob, oa);
  add(q.Qooooaa, oa, oa, oa, oa);
  add(q.Qoooobb, ob, ob, ob, ob);
  add(q.Qooooab, oa, ob, oa, ob);
  add(q.Qooooba, ob, oa, ob, oa);
  add(q.Qvoooaa, va, oa, oa, oa);
  add(q.Qvooobb, vb, ob, ob, ob);
  add(q.Qvoooab, va, ob, oa, ob);
  add(q.Qvoooba, vb, oa, ob, oa);
  add(q.Qvovoaaaa, va, va, oa, oa);
  add(q.Qvovobbbb, vb, vb, ob, ob);
  add(q.Qvovoaabb, va, vb, oa, ob);
  add(q.Qvovobbaa, vb, va, ob, oa);
  add(q.Qvovoabab, va, va, ob, ob);
  add(q.Qvovobaba, vb, vb, oa, oa);
  add(q.Qooa, oa, oa, 1, 0);
  add(q.Qoob, ob, ob, 1, 0);
  add(q.Qvoa, va, oa, 1, 0);
  add(q.Qvob, vb, ob, 1, 0);
  add(q.Qvva, va, va, 1, 0);
  add(q.Qvvb, vb, vb, 1, 0);
}
// Recasts the density problem as an amplitude residual: the multipliers Z stand where the residual
// kernels read the vvoo integrals. T1a and T1b are not set here, so a caller whose kernels need
// singles must add them.
cc_open_names quadratic_names(const doubles_set& T, const doubles_set& Z, const open_scratch& q) {
  cc_open_names r;
  r.Taa = T.aa, r.Tbb = T.bb, r.Tab = T.ab, r.Tba = T.ba;
  r.Rvvooaa = Z.aa, r.Rvvoobb = Z.bb, r.Rvvooab = Z.ab;
  // The target G and the work record A are given the same names, so the quadratic terms are
  // collected in the scratch A records rather than in a density block.
  r.Gaa = q.Aaa, r.Gbb = q.Abb, r.Gab = q.Aab;
  r.Aaa = q.Aaa, r.Abb = q.Abb, r.Aab = q.Aab;
  r.Qooooaa = q.Qooooaa, r.Qoooobb = q.Qoooobb, r.Qooooab = q.Qooooab;
  r.Qvovoaaaa = q.Qvovoaaaa, r.Qvovobbbb = q.Qvovobbbb, r.Qvovoaabb = q.Qvovoaabb;
  r.Qvovobbaa = q.Qvovobbaa, r.Qvovoabab = q.Qvovoabab, r.Qvovobaba = q.Qvovobaba;
  r.Qooa = q.Qooa, r.Qoob = q.Qoob, r.Qvva = q.Qvva, r.Qvvb = q.Qvvb;
  r.Aba = q.Aba, r.Qvoooaa = q.Qvoooaa, r.Qvooobb = q.Qvooobb, r.Qvoooab = q.Qvoooab;
  r.Qvoooba = q.Qvoooba, r.Qvoa = q.Qvoa, r.Qvob = q.Qvob;
  return r;
}

// A := the open-shell quadratic pair term of (T, Z): the CCD residual's quadratic terms with Z
// in place of the integrals, into A cleared first.
void quadratic_pair_term(const cc_open_names& r, const spin_counts& n) {
  // Clearing is needed because A is reused: in CCSD it still holds the dressed doubles at this
  // point. With no vectors and a factor of 0.0 the combine call just zeroes the record. Aba is
  // left alone.
  const int oa = n.oa, ob = n.ob, va = n.va, vb = n.vb;
  combine_vector_set_vvoo_u(r.Gaa, r.Gaa, nullptr, 0.0, 0, 0, 0, oa, oa, va, va);
  combine_vector_set_vvoo_u(r.Gbb, r.Gbb, nullptr, 0.0, 0, 0, 0, ob, ob, vb, vb);
  combine_vector_set_vvoo_u(r.Gab, r.Gab, nullptr, 0.0, 0, 0, 0, oa, ob, va, vb);
  ccd_quadratic_u(r, oa, ob, va, vb);
}

} // namespace

// Forms s = <T|T> and divides by the norm 1 + s, so the blocks belong to a normalised wave
// function. For s = 0.25 the vvoo block is 0.4 T, w is 0.8 and the pair terms run with weight 1.6.
// The target blocks are overwritten, and so is Tba.
void cid_density_u(rec_name Dooa, rec_name Doob, rec_name Dvva, rec_name Dvvb, rec_name Dooooaa,
                   rec_name Doooobb, rec_name Dooooab, rec_name Dvvooaa, rec_name Dvvoobb,
                   rec_name Dvvooab, rec_name Dvovoaa, rec_name Dvovobb, rec_name Dvovoba,
                   rec_name Dvovoab, rec_name Dvvvvaa, rec_name Dvvvvbb, rec_name Dvvvvab,
                   rec_name Taa, rec_name Tbb, rec_name Tab, rec_name Tba, int Noa, int Nob,
                   int Nva, int Nvb, int novvvv) {
  const spin_counts n{Noa, Nob, Nva, Nvb};
  const doubles_set T{Taa, Tbb, Tab, Tba};
  const pair_targets t{Dooa,    Doob,    Dvva,    Dvvb,    Dooooaa, Doooobb, Dooooab, Dvvooab,
                       Dvovoaa, Dvovobb, Dvovoba, Dvovoab, Dvvvvaa, Dvvvvbb, Dvvvvab, !novvvv};
  check_doubles(T, n);
  check_one_particle(t, 1, n);
  check_pair_targets(t, n);
  check_vvoo_targets(Dvvooaa, Dvvoobb, Dvvooab, n);

  const double s = doubles_product(T, T, n);
  transpose_ab(Tba, Tab, n);
  // This has to come before two_particle_pairs: the factor 0.0 discards the old contents of
  // Dvvooab, and the pair terms are then added to it.
  combine_blocks(Dvvooaa, Dvvoobb, Dvvooab, T, 0.5 / (1.0 + s), 0.0, n);
  // The product s is complete on node 0 alone, so the weight is formed there and sent out;
  // otherwise the nodes would scale their shares of the contractions differently.
  const double w = broadcast(1.0 / (1.0 + s));
  one_particle_pairs(t, T, T, 2 * w, 0.0, n);
  two_particle_pairs(t, T, T, 2 * w, 0.0, 0.0, 0.0, n);
}

// Works like cid_density_u with the singles included in the norm. For a norm of 0.25 the vo blocks
// start as 1.6 T1, the vvoo blocks as 0.4 T and w is 0.8. The singles products start the oo, vv
// and same-spin vovo blocks, so the doubles terms that follow must add to these instead of
// overwriting them.
void cisd_density_u(rec_name Dooa, rec_name Doob, rec_name Dvoa, rec_name Dvob, rec_name Dvva,
                    rec_name Dvvb, rec_name Dooooaa, rec_name Doooobb, rec_name Dooooab,
                    rec_name Dvoooaa, rec_name Dvooobb, rec_name Dvoooba, rec_name Dvoooab,
                    rec_name Dvvooaa, rec_name Dvvoobb, rec_name Dvvooab, rec_name Dvovoaa,
                    rec_name Dvovobb, rec_name Dvovoba, rec_name Dvovoab, rec_name Dvvvoaa,
                    rec_name Dvvvobb, rec_name Dvvvoba, rec_name Dvvvoab, rec_name Dvvvvaa,
                    rec_name Dvvvvbb, rec_name Dvvvvab, rec_name T1a, rec_name T1b, rec_name Taa,
                    rec_name Tbb, rec_name Tab, rec_name Tba, int Noa, int Nob, int Nva, int Nvb) {
  const spin_counts n{Noa, Nob, Nva, Nvb};
  const int oa = Noa, ob = Nob, va = Nva, vb = Nvb;
  const doubles_set T{Taa, Tbb, Tab, Tba};
  const pair_targets t{Dooa,    Doob,    Dvva,    Dvvb,    Dooooaa, Doooobb, Dooooab, Dvvooab,
                       Dvovoaa, Dvovobb, Dvovoba, Dvovoab, Dvvvvaa, Dvvvvbb, Dvvvvab, true};
  check_doubles(T, n);
  check_one_particle(t, 1, n);
  check_pair_targets(t, n);
  check_vvoo_targets(Dvvooaa, Dvvoobb, Dvvooab, n);
  const singles_targets st{Dvoa,    Dvob,    Dvoooaa, Dvooobb, Dvoooab,
                           Dvoooba, Dvvvoaa, Dvvvobb, Dvvvoab, Dvvvoba};
  check_singles_targets(st, n);
  check(T1a, va, oa, 1, 0);
  check(T1b, vb, ob, 1, 0);

  const double norm = singles_product(T1a, T1b, T1a, T1b, n) + doubles_product(T, T, n);
  transpose_ab(Tba, Tab, n);
  const double f1 = broadcast(2.0 / (1.0 + norm));
  // The factor 0.0 starts the vo blocks afresh. It must run before doubles_times_singles, which
  // adds its part to Dvoa and Dvob whatever beta it is given.
  combine_vector_set_vo(Dvoa, T1a, &f1, 0.0, 0, 0, 1, va, oa);
  combine_vector_set_vo(Dvob, T1b, &f1, 0.0, 0, 0, 1, vb, ob);
  combine_blocks(Dvvooaa, Dvvoobb, Dvvooab, T, broadcast(0.5 / (1.0 + norm)), 0.0, n);
  const double w = broadcast(1.0 / (1.0 + norm));
  // The one-particle blocks of the singles.
  cc_term_vo_vo_to_oo(Dooa, T1a, T1a, -w, 0.0, oa, va);
  cc_term_vo_vo_to_oo(Doob, T1b, T1b, -w, 0.0, ob, vb);
  cc_term_vo_vo_to_vv(Dvva, T1a, T1a, w, 0.0, oa, va);
  cc_term_vo_vo_to_vv(Dvvb, T1b, T1b, w, 0.0, ob, vb);
  // Singles products: Dvovo^x[i][j][a][b] = -w T1[j][a] T1[i][b]; Dvvooab += w/2 T1a[j][b]
  // T1b[i][a].
  cc_term_vo_vo_to_vvoo_u(Dvovoaa, T1a, T1a, w, 0.0, oa, oa, va, va, -1);
  cc_term_vo_vo_to_vvoo_u(Dvovobb, T1b, T1b, w, 0.0, ob, ob, vb, vb, -1);
  cc_term_vo_vo_to_vvoo_u(Dvvooab, T1a, T1b, 0.5 * w, 1.0, oa, ob, va, vb, 1);
  // Doubles times singles: Dvo, vooo, vvvo.
  doubles_times_singles(st, T, T1a, T1b, 2 * w, 0.0, n);
  // The doubles terms of CID, added to the blocks the singles began.
  one_particle_pairs(t, T, T, 2 * w, 1.0, n);
  // The middle factor is 1.0 because the T1 products have already started Dvovoaa and Dvovobb. The
  // oooo, vvvv and mixed vovo blocks get their first write here, hence 0.0 for those.
  two_particle_pairs(t, T, T, 2 * w, 0.0, 1.0, 0.0, n);
}

// Unlike the CI builders this one does not divide by a norm: the product s = <Z|T> enters through
// the factor 1 - s on T. The vvoo block is made of a quarter each of (1 - s) T, Z and the
// quadratic pair term of T and Z. Both Tba and Zba are overwritten.
void ccd_density_u(rec_name Dooa, rec_name Doob, rec_name Dvva, rec_name Dvvb, rec_name Dooooaa,
                   rec_name Doooobb, rec_name Dooooab, rec_name Dvvooaa, rec_name Dvvoobb,
                   rec_name Dvvooab, rec_name Dvovoaa, rec_name Dvovobb, rec_name Dvovoba,
                   rec_name Dvovoab, rec_name Dvvvvaa, rec_name Dvvvvbb, rec_name Dvvvvab,
                   rec_name Taa, rec_name Tbb, rec_name Tab, rec_name Tba, rec_name Zaa,
                   rec_name Zbb, rec_name Zab, rec_name Zba, rec_name Aaa, rec_name Abb,
                   rec_name Aab, rec_name Qooooaa, rec_name Qoooobb, rec_name Qooooab,
                   rec_name Qvovoaaaa, rec_name Qvovobbbb, rec_name Qvovoaabb, rec_name Qvovobbaa,
                   rec_name Qvovoabab, rec_name Qvovobaba, rec_name Qooa, rec_name Qoob,
                   rec_name Qvva, rec_name Qvvb, int Noa, int Nob, int Nva, int Nvb, int full,
                   int novvvv, int accumulate) {
  const spin_counts n{Noa, Nob, Nva, Nvb};
  const int oa = Noa, ob = Nob, va = Nva, vb = Nvb;
  const doubles_set T{Taa, Tbb, Tab, Tba}, Z{Zaa, Zbb, Zab, Zba};
  const pair_targets t{Dooa,    Doob,    Dvva,    Dvvb,    Dooooaa, Doooobb, Dooooab, Dvvooab,
                       Dvovoaa, Dvovobb, Dvovoba, Dvovoab, Dvvvvaa, Dvvvvbb, Dvvvvab, !novvvv};
  check_doubles(T, n);
  check_doubles(Z, n);
  check_one_particle(t, full, n);
  check_pair_targets(t, n);
  check_vvoo_targets(Dvvooaa, Dvvoobb, Dvvooab, n);
  const double beta = accumulate ? 1.0 : 0.0;

  const double s = doubles_product(Z, T, n);
  transpose_ab(Tba, Tab, n);
  transpose_ab(Zba, Zab, n);
  // With s = 0.2 the block starts as 0.2 T, and the next call adds 0.25 Z. The second call must
  // keep the factor 1.0, or the T part is lost.
  combine_blocks(Dvvooaa, Dvvoobb, Dvvooab, T, 0.25 * (1.0 - s), 0.0, n);
  combine_blocks(Dvvooaa, Dvvoobb, Dvvooab, Z, 0.25, 1.0, n);
  if (full) {
    // A product of Z and T is not symmetric in its two free indices, so the full matrices take
    // both orders; the second call adds with 1.0 to keep the first. Diagonals do not change when Z
    // and T are exchanged, so the other branch needs a single call.
    one_particle_pairs(t, Z, T, 1.0, beta, n);
    one_particle_pairs(t, T, Z, 1.0, 1.0, n);
  } else {
    one_particle_diagonals(t, Z, T, beta, n);
  }
  two_particle_pairs(t, Z, T, 1.0, 0.0, 0.0, 0.0, n);
  // Swapping the roles of Z and T supplies the transposed half. The scale factors are 1.0 here
  // because the preceding call has just written the blocks.
  two_particle_pairs(t, T, Z, 1.0, 1.0, 1.0, 1.0, n);

  // The open-shell quadratic pair term into A: the CCD residual's quadratic terms with Z as the
  // right-hand records.
  const open_scratch names{Aaa,       Abb,       Aab,       Qooooaa,   Qoooobb,   Qooooab,
                           Qvovoaaaa, Qvovobbbb, Qvovoaabb, Qvovobbaa, Qvovoabab, Qvovobaba,
                           Qooa,      Qoob,      Qvva,      Qvvb};
  record_stack scratch;
  add_scratch(scratch, names, n);
  quadratic_pair_term(quadratic_names(T, Z, names), n);
  // The same-spin blocks need the pair-exchanged counterpart of the term. The mixed block does not
  // go through this, since exchanging its two particles leads to ba and not back to ab. It has to
  // happen before the quarter of A is added to the density.
  cc_term_Xbaji_u(Aaa, oa, va);
  cc_term_Xbaji_u(Abb, ob, vb);
  combine(Dvvooaa, Aaa, 0.25, 1.0, oa, oa, va, va);
  combine(Dvvoobb, Abb, 0.25, 1.0, ob, ob, vb, vb);
  combine(Dvvooab, Aab, 0.25, 1.0, oa, ob, va, vb);
}

// Builds the blocks in numbered steps: terms linear in T and Z, products of two amplitudes, then
// higher products formed through scratch intermediates. full chooses symmetrised oo and vv
// matrices or their diagonals, and an empty Dvvvvaa drops the vvvv blocks. Tba and Zba are
// overwritten, while T1, Z1 and the other amplitude records are only read.
void ccsd_density_u(rec_name Dooa, rec_name Doob, rec_name Dvva, rec_name Dvvb, rec_name Dvoa,
                    rec_name Dvob, rec_name Dooooaa, rec_name Doooobb, rec_name Dooooab,
                    rec_name Dvoooaa, rec_name Dvooobb, rec_name Dvoooba, rec_name Dvoooab,
                    rec_name Dvvooaa, rec_name Dvvoobb, rec_name Dvvooab, rec_name Dvovoaa,
                    rec_name Dvovobb, rec_name Dvovoba, rec_name Dvovoab, rec_name Dvvvoaa,
                    rec_name Dvvvobb, rec_name Dvvvoba, rec_name Dvvvoab, rec_name Dvvvvaa,
                    rec_name Dvvvvbb, rec_name Dvvvvab, rec_name T1a, rec_name T1b, rec_name Taa,
                    rec_name Tbb, rec_name Tab, rec_name Tba, rec_name Z1a, rec_name Z1b,
                    rec_name Zaa, rec_name Zbb, rec_name Zab, rec_name Zba, rec_name Aaa,
                    rec_name Abb, rec_name Aab, rec_name Aba, rec_name Qooooaa, rec_name Qoooobb,
                    rec_name Qooooab, rec_name Qooooba, rec_name Qvoooaa, rec_name Qvooobb,
                    rec_name Qvoooab, rec_name Qvoooba, rec_name Qvovoaaaa, rec_name Qvovobbbb,
                    rec_name Qvovoaabb, rec_name Qvovobbaa, rec_name Qvovoabab, rec_name Qvovobaba,
                    rec_name Qooa, rec_name Qoob, rec_name Qvoa, rec_name Qvob, rec_name Qvva,
                    rec_name Qvvb, int Noa, int Nob, int Nva, int Nvb, int full, int accumulate) {
  const spin_counts n{Noa, Nob, Nva, Nvb};
  const int oa = Noa, ob = Nob, va = Nva, vb = Nvb;
  const doubles_set T{Taa, Tbb, Tab, Tba}, Z{Zaa, Zbb, Zab, Zba}, A{Aaa, Abb, Aab, Aba};
  const pair_targets t{
      Dooa,    Doob,    Dvva,    Dvvb,    Dooooaa, Doooobb, Dooooab, Dvvooab,
      Dvovoaa, Dvovobb, Dvovoba, Dvovoab, Dvvvvaa, Dvvvvbb, Dvvvvab, !Dvvvvaa.empty()};
  const singles_targets st{Dvoa,    Dvob,    Dvoooaa, Dvooobb, Dvoooab,
                           Dvoooba, Dvvvoaa, Dvvvobb, Dvvvoab, Dvvvoba};
  check_doubles(T, n);
  check_doubles(Z, n);
  for (rec_name r : {T1a, Z1a}) check(r, va, oa, 1, 0);
  for (rec_name r : {T1b, Z1b}) check(r, vb, ob, 1, 0);
  check_one_particle(t, full, n);
  check_pair_targets(t, n);
  check_singles_targets(st, n);
  check_vvoo_targets(Dvvooaa, Dvvoobb, Dvvooab, n);
  // r is the constant part of the factor r - S on T, which stands apart from the multipliers. With
  // S = 0.2 the factor is 0.8 normally and -0.2 when accumulating.
  const double beta = accumulate ? 1.0 : 0.0, r = accumulate ? 0.0 : 1.0;

  timer("CCSD D.M.", '0');
  timer("CCSD D.M.", '-');
  {
    const open_scratch names{Aaa,       Abb,       Aab,       Qooooaa,   Qoooobb,   Qooooab,
                             Qvovoaaaa, Qvovobbbb, Qvovoaabb, Qvovobbaa, Qvovoabab, Qvovobaba,
                             Qooa,      Qoob,      Qvva,      Qvvb,      Aba,       Qooooba,
                             Qvoooaa,   Qvooobb,   Qvoooab,   Qvoooba,   Qvoa,      Qvob};
    record_stack scratch;
    // Scratch records change meaning on the way, so steps cannot be moved freely. Qvoa and Qvob
    // hold A . Z1 in step 16, Z . T1 in step 17 and the traces of Qvooo in step 18. Qoo and Qvv
    // are likewise refilled, and Aaa, Abb and Aab hold the dressed doubles until step 19 replaces
    // them.
    add_scratch(scratch, names, n);
    // The singles are added by hand because quadratic_names leaves them out, and q is later passed
    // to the dressed-doubles and singles-products kernels.
    cc_open_names q = quadratic_names(T, Z, names);
    q.T1a = T1a, q.T1b = T1b;

    // 2-5. S, the transposed ab records and the terms linear in T and Z.
    const double S = singles_product(Z1a, Z1b, T1a, T1b, n) + doubles_product(Z, T, n);
    transpose_ab(Tba, Tab, n);
    transpose_ab(Zba, Zab, n);
    const double one = 1.0, rs = r - S;
    combine_vector_set_vo(Dvoa, T1a, &rs, 0.0, 0, 0, 1, va, oa);
    combine_vector_set_vo(Dvoa, Z1a, &one, 1.0, 0, 0, 1, va, oa);
    combine_vector_set_vo(Dvob, T1b, &rs, 0.0, 0, 0, 1, vb, ob);
    combine_vector_set_vo(Dvob, Z1b, &one, 1.0, 0, 0, 1, vb, ob);
    combine_blocks(Dvvooaa, Dvvoobb, Dvvooab, T, 0.25 * rs, beta, n);
    combine_blocks(Dvvooaa, Dvvoobb, Dvvooab, Z, 0.25, 1.0, n);
    // 6. The one-particle blocks of the singles.
    if (full) {
      cc_term_vo_vo_to_oo(Dooa, Z1a, T1a, -1.0, beta, oa, va);
      cc_term_vo_vo_to_oo(Doob, Z1b, T1b, -1.0, beta, ob, vb);
      cc_term_vo_vo_to_vv(Dvva, Z1a, T1a, 1.0, beta, oa, va);
      cc_term_vo_vo_to_vv(Dvvb, Z1b, T1b, 1.0, beta, ob, vb);
      // Only Z1 T1 was formed, not T1 Z1, so the matrices are symmetrised here instead of by a
      // second product.
      for (const auto& [D, m] : {std::pair{Dooa, oa}, {Doob, ob}, {Dvva, va}, {Dvvb, vb}})
        rec_symmetrize(D, m);
    } else {
      rec_diag_density_vo(Z1a, T1a, Dooa, Dvva, 1.0, beta, oa, va);
      rec_diag_density_vo(Z1b, T1b, Doob, Dvvb, 1.0, beta, ob, vb);
    }
    // 7. Singles times singles.
    cc_term_vo_vo_to_vvoo_u(Dvovoaa, Z1a, T1a, 0.5, beta, oa, oa, va, va, -1);
    // Z1 T1 and T1 Z1 share the weight, 0.5 each in the same-spin vovo blocks and 0.25 each in the
    // mixed vvoo block. Just the first write to a same-spin block carries beta.
    cc_term_vo_vo_to_vvoo_u(Dvovoaa, T1a, Z1a, 0.5, 1.0, oa, oa, va, va, -1);
    cc_term_vo_vo_to_vvoo_u(Dvovobb, Z1b, T1b, 0.5, beta, ob, ob, vb, vb, -1);
    cc_term_vo_vo_to_vvoo_u(Dvovobb, T1b, Z1b, 0.5, 1.0, ob, ob, vb, vb, -1);
    cc_term_vo_vo_to_vvoo_u(Dvvooab, Z1a, T1b, 0.25, 1.0, oa, ob, va, vb, 1);
    cc_term_vo_vo_to_vvoo_u(Dvvooab, T1a, Z1b, 0.25, 1.0, oa, ob, va, vb, 1);
    // 8. Doubles times singles.
    doubles_times_singles(st, T, Z1a, Z1b, 1.0, beta, n);
    // The second half exchanges T and Z. It must add with 1.0, because the call before it has
    // applied beta to the vooo and vvvo blocks.
    doubles_times_singles(st, Z, T1a, T1b, 1.0, 1.0, n);
    // 9. The one-particle blocks of the doubles.
    if (full) {
      // One call of weight 2.0 followed by symmetrisation takes the place of the two calls of
      // weight 1.0 in ccd_density_u. It adds to the singles part, which is already symmetric and
      // so passes unchanged through the second symmetrisation.
      one_particle_pairs(t, Z, T, 2.0, 1.0, n);
      for (const auto& [D, m] : {std::pair{Dooa, oa}, {Doob, ob}, {Dvva, va}, {Dvvb, vb}})
        rec_symmetrize(D, m);
    } else {
      one_particle_diagonals(t, Z, T, 1.0, n);
    }
    // 10-14. The pair blocks of (Z, T) and (T, Z).
    two_particle_pairs(t, Z, T, 1.0, beta, 1.0, 0.0, n);
    two_particle_pairs(t, T, Z, 1.0, 1.0, 1.0, 1.0, n);
    // 15. The dressed doubles A = tau - 2/3 t1 t1.
    ccsd_dressed_doubles_u(q, oa, ob, va, vb);
    // 16. Singles-dressed doubles.
    cc_term_vvoo_vo_to_vo_u(Aaa, Z1a, Qvoa, 1.0, 0.0, oa, oa, va, va, 1);
    // Qvoa gathers A . Z1 over both spins of Z1. The aa call before it clears the record, so this
    // one has to add; the same holds for the two Qvob calls.
    cc_term_vvoo_vo_to_vo_u(Aab, Z1b, Qvoa, 1.0, 1.0, oa, ob, va, vb, 1);
    cc_term_vvoo_vo_to_vo_u(Abb, Z1b, Qvob, 1.0, 0.0, ob, ob, vb, vb, 1);
    cc_term_vvoo_vo_to_vo_u2(Aab, Z1a, Qvob, 1.0, 1.0, oa, ob, va, vb, 1);
    cc_term_vo_vo_to_vv(Qvva, Z1a, T1a, 1.0, 0.0, oa, va);
    cc_term_vo_vo_to_vv(Qvvb, Z1b, T1b, 1.0, 0.0, ob, vb);
    cc_term_vo_vo_to_oo(Qooa, Z1a, T1a, 1.0, 0.0, oa, va);
    cc_term_vo_vo_to_oo(Qoob, Z1b, T1b, 1.0, 0.0, ob, vb);
    // The trace of Z1 T1 over the occupied orbitals equals the full product <Z1|T1>, so the number
    // comes from matrices needed anyway. It weights the term in which the singles product merely
    // multiplies A.
    const double ts = trace(Qooa, oa) + trace(Qoob, ob);
    combine_blocks(Dvvooaa, Dvvoobb, Dvvooab, A, 0.25 * ts, 1.0, n);
    cc_term_vo_vo_to_vvoo_u(Dvvooaa, T1a, Qvoa, 0.25, 1.0, oa, oa, va, va, 0);
    cc_term_vo_vo_to_vvoo_u(Dvvooaa, Qvoa, T1a, 0.25, 1.0, oa, oa, va, va, 0);
    cc_term_vo_vo_to_vvoo_u(Dvvoobb, T1b, Qvob, 0.25, 1.0, ob, ob, vb, vb, 0);
    cc_term_vo_vo_to_vvoo_u(Dvvoobb, Qvob, T1b, 0.25, 1.0, ob, ob, vb, vb, 0);
    cc_term_vo_vo_to_vvoo_u(Dvvooab, T1a, Qvob, 0.25, 1.0, oa, ob, va, vb, 1);
    cc_term_vo_vo_to_vvoo_u(Dvvooab, Qvoa, T1b, 0.25, 1.0, oa, ob, va, vb, 1);
    // For equal spins one index is dressed with weight -0.5, and the pair exchange at the end of
    // the builder brings in the other. The mixed block has no such exchange step, so it gets a
    // separate call for each index at -0.25.
    cc_term_vvoo_vv_b_u(Dvvooaa, Aaa, Qvva, -0.5, oa, oa, va, va, 1);
    cc_term_vvoo_vv_b_u(Dvvoobb, Abb, Qvvb, -0.5, ob, ob, vb, vb, 1);
    cc_term_vvoo_vv_b_u(Dvvooab, Aab, Qvva, -0.25, oa, ob, va, vb, 1);
    cc_term_vvoo_vv_a_u(Dvvooab, Aab, Qvvb, -0.25, oa, ob, va, vb, 1);
    cc_term_vvoo_oo_j_u(Dvvooaa, Aaa, Qooa, -0.5, oa, oa, va, va);
    cc_term_vvoo_oo_j_u(Dvvoobb, Abb, Qoob, -0.5, ob, ob, vb, vb);
    cc_term_vvoo_oo_j_u(Dvvooab, Aab, Qooa, -0.25, oa, ob, va, vb);
    cc_term_vvoo_oo_i_u(Dvvooab, Aab, Qoob, -0.25, oa, ob, va, vb);
    // 17. The occupied part.
    cc_term_XabikYabjk_u(Zaa, Aaa, Qooa, 1.0, 0.0, oa, oa, va, va);
    // These Qoo matrices carry weights 1 and 2, twice those of the Qvv matrices built further down
    // (1/2 and 1). That is why the vo terms use -0.5 with Qoo but -1.0 with Qvv; changing one
    // scale requires changing the other.
    cc_term_XabikYabjk_u(Zab, Aab, Qooa, 2.0, 1.0, oa, ob, va, vb);
    cc_term_XabikYabjk_u(Zbb, Abb, Qoob, 1.0, 0.0, ob, ob, vb, vb);
    cc_term_XabkiYabkj_u(Zab, Aab, Qoob, 2.0, 1.0, oa, ob, va, vb);
    cc_term_oo_vo_to_vooo_u(Dvoooaa, T1a, Qooa, -0.25, oa, oa, va, 1);
    // The same-spin block must change sign when its two like occupied indices are exchanged, so it
    // takes a direct and an exchanged call of opposite sign. The mixed blocks have no exchange
    // partner and take one call at twice the weight. The vvvo terms of step 18 follow the same
    // pattern.
    cc_term_oo_vo_to_vooo_u(Dvoooaa, T1a, Qooa, 0.25, oa, oa, va, -1);
    cc_term_oo_vo_to_vooo_u(Dvooobb, T1b, Qoob, -0.25, ob, ob, vb, 1);
    cc_term_oo_vo_to_vooo_u(Dvooobb, T1b, Qoob, 0.25, ob, ob, vb, -1);
    cc_term_oo_vo_to_vooo_u(Dvoooab, T1a, Qoob, -0.5, oa, ob, va, 1);
    cc_term_oo_vo_to_vooo_u(Dvoooba, T1b, Qooa, -0.5, ob, oa, vb, 1);
    // The vo terms of the singles-dressed doubles of the residual (its Fock-block part, A t1 F):
    // Dvo -= 1/2 Qoo t1, Dvo -= Qvv^T t1 with Qvv[c][b] = 1/2 sum Zaa[i][j][a][b] Aaa[i][j][a][c]
    // + sum Zab[i][j][a][b] Aab[i][j][a][c] (beta: over the fastest index), Dvo += <Z|A> t1 +
    // A . (Z . t1). Without them Dvo would not be the derivative of the Lagrangian with respect
    // to the Fock block.
    cc_term_oo_vo_to_vo(Dvoa, Qooa, T1a, -0.5, 1.0, oa, va, 1);
    cc_term_oo_vo_to_vo(Dvob, Qoob, T1b, -0.5, 1.0, ob, vb, 1);
    cc_term_XacijYbcij_u(Zaa, Aaa, Qvva, 0.5, 0.0, oa, oa, va, va, 1);
    cc_term_XacijYbcij_u(Zab, Aab, Qvva, 1.0, 1.0, oa, ob, va, vb, 1);
    cc_term_XacijYbcij_u(Zbb, Abb, Qvvb, 0.5, 0.0, ob, ob, vb, vb, 1);
    cc_term_XacijYbcij_u(Zab, Aab, Qvvb, 1.0, 1.0, oa, ob, vb, va, -1);
    cc_term_vv_vo_to_vo(Dvoa, Qvva, T1a, -1.0, oa, va, 1);
    cc_term_vv_vo_to_vo(Dvob, Qvvb, T1b, -1.0, ob, vb, 1);
    const double za = doubles_product(Z, A, n);
    combine_vector_set_vo(Dvoa, T1a, &za, 1.0, 0, 0, 1, va, oa);
    combine_vector_set_vo(Dvob, T1b, &za, 1.0, 0, 0, 1, vb, ob);
    // Overwrites A . Z1, last read in step 16, with Z . T1. The next line contracts it with A,
    // giving A . (Z . T1) without ever forming a larger intermediate.
    doubles_times_singles_vo(Qvoa, Qvob, Z, T1a, T1b, 1.0, 0.0, n);
    doubles_times_singles_vo(Dvoa, Dvob, A, Qvoa, Qvob, 1.0, 1.0, n);
    // 18. The ring part: the six ring intermediates of (A, Z), their vv traces, Qvooo = Z t1.
    {
      // A copy is altered so that the ring kernel reads A in place of T, while q keeps the true T
      // for steps 19 and 20.
      cc_open_names ring = q;
      ring.Taa = Aaa, ring.Tbb = Abb, ring.Tab = Aab, ring.Tba = Aba;
      ccd_ring_intermediates_u(ring, 1.0, oa, ob, va, vb);
    }
    cc_term_vvoo_trace_to_vv(Qvovoaaaa, Qvva, 1.0, 0.0, oa, va, 1);
    // The alpha vv matrix sums the occupied trace over both spins: the aaaa record first with 0.0,
    // then abab, whose virtuals are also alpha. The beta matrix does the same with bbbb and baba.
    cc_term_vvoo_trace_to_vv(Qvovoabab, Qvva, 1.0, 1.0, ob, va, 1);
    cc_term_vvoo_trace_to_vv(Qvovobbbb, Qvvb, 1.0, 0.0, ob, vb, 1);
    cc_term_vvoo_trace_to_vv(Qvovobaba, Qvvb, 1.0, 1.0, oa, vb, 1);
    cc_term_vvoo_vo_to_vooo_u2(Qvoooaa, Zaa, T1a, 1.0, 0.0, oa, oa, va, va);
    cc_term_vvoo_vo_to_vooo_u2(Qvooobb, Zbb, T1b, 1.0, 0.0, ob, ob, vb, vb);
    cc_term_vvoo_vo_to_vooo_u2(Qvoooab, Zab, T1b, 1.0, 0.0, oa, ob, va, vb);
    cc_term_vvoo_vo_to_vooo_u2(Qvoooba, Zba, T1a, 1.0, 0.0, ob, oa, vb, va);
    // Qvoa and Qvob change contents again, now to traces of Qvooo. The A . Qvo terms below depend
    // on these, not on the earlier Z . T1.
    cc_term_vooo_trace_to_vo_u(Qvoooaa, Qvoa, 1.0, 0.0, oa, oa, va);
    cc_term_vooo_trace_to_vo_u(Qvoooab, Qvoa, 1.0, 1.0, oa, ob, va);
    cc_term_vooo_trace_to_vo_u(Qvooobb, Qvob, 1.0, 0.0, ob, ob, vb);
    cc_term_vooo_trace_to_vo_u(Qvoooba, Qvob, 1.0, 1.0, ob, oa, vb);
    cc_term_vv_vo_to_vvvo_u(Dvvvoaa, Qvva, T1a, 0.25, oa, va, va, -1, 1);
    cc_term_vv_vo_to_vvvo_u(Dvvvoaa, Qvva, T1a, -0.25, oa, va, va, -1, -1);
    cc_term_vv_vo_to_vvvo_u(Dvvvobb, Qvvb, T1b, 0.25, ob, vb, vb, -1, 1);
    cc_term_vv_vo_to_vvvo_u(Dvvvobb, Qvvb, T1b, -0.25, ob, vb, vb, -1, -1);
    cc_term_vv_vo_to_vvvo_u(Dvvvoab, Qvva, T1b, 0.5, ob, va, vb, -1, 1);
    cc_term_vv_vo_to_vvvo_u(Dvvvoba, Qvvb, T1a, 0.5, oa, vb, va, -1, 1);
    cc_term_vvoo_vo_to_vvvo_u(Dvvvoaa, Aaa, Qvoa, 0.5, 1.0, oa, oa, va, va);
    cc_term_vvoo_vo_to_vvvo_u(Dvvvobb, Abb, Qvob, 0.5, 1.0, ob, ob, vb, vb);
    cc_term_vvoo_vo_to_vvvo_u(Dvvvoab, Aab, Qvoa, 1.0, 1.0, oa, ob, va, vb);
    cc_term_vvoo_vo_to_vvvo_u(Dvvvoba, Aba, Qvob, 1.0, 1.0, ob, oa, vb, va);
    cc_term_vvoo_vo_to_vvvo_u2(Dvvvoaa, Qvovoaaaa, T1a, 0.5, 1.0, oa, oa, va, va, va, 1);
    cc_term_vvoo_vo_to_vvvo_u2(Dvvvoaa, Qvovoaaaa, T1a, -0.5, 1.0, oa, oa, va, va, va, -1);
    cc_term_vvoo_vo_to_vvvo_u2(Dvvvobb, Qvovobbbb, T1b, 0.5, 1.0, ob, ob, vb, vb, vb, 1);
    cc_term_vvoo_vo_to_vvvo_u2(Dvvvobb, Qvovobbbb, T1b, -0.5, 1.0, ob, ob, vb, vb, vb, -1);
    cc_term_vvoo_vo_to_vvvo_u2(Dvvvoab, Qvovoaabb, T1a, 1.0, 1.0, oa, ob, va, vb, va, 1);
    cc_term_vvoo_vo_to_vvvo_u2(Dvvvoab, Qvovoabab, T1b, -1.0, 1.0, ob, ob, vb, va, va, -1);
    cc_term_vvoo_vo_to_vvvo_u2(Dvvvoba, Qvovobbaa, T1b, 1.0, 1.0, ob, oa, vb, va, vb, 1);
    cc_term_vvoo_vo_to_vvvo_u2(Dvvvoba, Qvovobaba, T1a, -1.0, 1.0, oa, oa, va, vb, vb, -1);
    cc_term_XabjkYcijk_u(Dvvvoaa, Aaa, Qvoooaa, -0.25, oa, oa, va, va);
    cc_term_XabjkYcijk_u(Dvvvobb, Abb, Qvooobb, -0.25, ob, ob, vb, vb);
    // The mixed weight is four times the same-spin one: a factor of 2 as in the other vvvo terms,
    // and another because the same-spin sum over j and k meets each pair in both orders.
    cc_term_XabjkYcijk_u(Dvvvoab, Aab, Qvoooab, -1.0, oa, ob, va, vb);
    cc_term_XabjkYcijk_u(Dvvvoba, Aba, Qvoooba, -1.0, ob, oa, vb, va);
    cc_term_XabklYabij_u(Qooooaa, Zaa, Aaa, 1.0, 0.0, oa, oa, va, va);
    cc_term_XabklYabij_u(Qoooobb, Zbb, Abb, 1.0, 0.0, ob, ob, vb, vb);
    cc_term_XabklYabij_u(Qooooab, Zab, Aab, 2.0, 0.0, oa, ob, va, vb);
    // The transpose kernel is reused with occupied counts in the virtual places, turning the ab
    // oooo record into ba. Dvoooba needs it, as its leading occupied index is beta.
    cc_term_Xbaji_ab_u(Qooooba, Qooooab, 0.0, 1.0, oa, ob, oa, ob);
    cc_term_oooo_vo_to_vooo_u(Dvoooaa, Qooooaa, T1a, 0.25, oa, oa, va);
    cc_term_oooo_vo_to_vooo_u(Dvooobb, Qoooobb, T1b, 0.25, ob, ob, vb);
    cc_term_oooo_vo_to_vooo_u(Dvoooab, Qooooab, T1a, 0.5, oa, ob, va);
    cc_term_oooo_vo_to_vooo_u(Dvoooba, Qooooba, T1b, 0.5, ob, oa, vb);
    cc_term_vvoo_vo_to_vooo_u2(Dvoooaa, Aaa, Qvoa, -0.5, 1.0, oa, oa, va, va);
    cc_term_vvoo_vo_to_vooo_u2(Dvooobb, Abb, Qvob, -0.5, 1.0, ob, ob, vb, vb);
    cc_term_vvoo_vo_to_vooo_u2(Dvoooab, Aab, Qvob, -1.0, 1.0, oa, ob, va, vb);
    cc_term_vvoo_vo_to_vooo_u2(Dvoooba, Aba, Qvoa, -1.0, 1.0, ob, oa, vb, va);
    cc_term_voo_vo_u(Dvoooaa, Qvovoaaaa, T1a, 0.5, oa, oa, va, va);
    cc_term_vvoo_vo_to_vooo_u(Dvoooaa, Qvovoaaaa, T1a, -0.5, oa, oa, va, va);
    cc_term_voo_vo_u(Dvooobb, Qvovobbbb, T1b, 0.5, ob, ob, vb, vb);
    cc_term_vvoo_vo_to_vooo_u(Dvooobb, Qvovobbbb, T1b, -0.5, ob, ob, vb, vb);
    cc_term_voo_vo_u(Dvoooab, Qvovoabab, T1a, 1.0, oa, ob, va, va);
    cc_term_vvoo_vo_to_vooo_u(Dvoooab, Qvovobbaa, T1b, -1.0, oa, ob, va, vb);
    cc_term_voo_vo_u(Dvoooba, Qvovobaba, T1b, 1.0, ob, oa, vb, vb);
    // The ring intermediates are used here for the last time before step 19, where the quadratic
    // pair term works in the same Q records. Anything that needs them or the dressed doubles in
    // Aaa, Abb and Aab must stay above that step.
    cc_term_vvoo_vo_to_vooo_u(Dvoooba, Qvovoaabb, T1a, -1.0, ob, oa, vb, va);
    // 19. The quadratic pair term of (T, Z) into Aaa, Abb, Aab (Aba keeps A).
    quadratic_pair_term(q, n);
    // 20. The terms quadratic in the singles.
    ccsd_singles_products_u(q, oa, ob, va, vb);
    // 21.
    combine(Dvvooaa, Aaa, 0.25, 1.0, oa, oa, va, va);
    combine(Dvvoobb, Abb, 0.25, 1.0, ob, ob, vb, vb);
    combine(Dvvooab, Aab, 0.25, 1.0, oa, ob, va, vb);
    // The pair exchange comes last because the same-spin terms of step 16 dressed one index only.
    // Any further one-sided term for Dvvooaa or Dvvoobb must be added before this point.
    cc_term_Xbaji_u(Dvvooaa, oa, va);
    cc_term_Xbaji_u(Dvvoobb, ob, vb);
  }
  timer("CCSD D.M.", '+');
  timer("CCSD D.M.", 'r');
}

} // namespace molvane
