#include "correlation/densities/cc_density_open.h"

#include "correlation/amplitudes/cc_open.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/densities/cc_density_closed.h"
#include "correlation/kernels/cc_named_u.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/kernels/cc_terms_u.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/mp.h"

namespace molvane {
namespace {

struct spin_counts {
  int oa, ob, va, vb;
};

// The four doubles records of one amplitude set.
struct doubles_set {
  rec_name aa, bb, ab, ba;
};

// The density records the pair blocks write.
struct pair_targets {
  rec_name Dooa, Doob, Dvva, Dvvb;
  rec_name Dooooaa, Doooobb, Dooooab, Dvvooab;
  rec_name Dvovoaa, Dvovobb, Dvovoba, Dvovoab;
  rec_name Dvvvvaa, Dvvvvbb, Dvvvvab;
  bool vvvv;
};

void check(rec_name name, int P, int Q, int B, int R) {
  density_check_record(name, density_shape{P, Q, B, R}, 1, "density");
}
void check_doubles(const doubles_set& x, const spin_counts& n) {
  check(x.aa, n.va, n.va, n.oa, n.oa);
  check(x.bb, n.vb, n.vb, n.ob, n.ob);
  check(x.ab, n.va, n.vb, n.oa, n.ob);
  check(x.ba, n.vb, n.va, n.ob, n.oa);
}
void check_one_particle(const pair_targets& t, int full, const spin_counts& n) {
  check(t.Dooa, n.oa, full ? n.oa : 1, 1, 0);
  check(t.Doob, n.ob, full ? n.ob : 1, 1, 0);
  check(t.Dvva, n.va, full ? n.va : 1, 1, 0);
  check(t.Dvvb, n.vb, full ? n.vb : 1, 1, 0);
}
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
void check_vvoo_targets(rec_name aa, rec_name bb, rec_name ab, const spin_counts& n) {
  check(aa, n.va, n.va, n.oa, n.oa);
  check(bb, n.vb, n.vb, n.ob, n.ob);
  check(ab, n.va, n.vb, n.oa, n.ob);
}

// Z := x Z + c X over every row of a doubles record of the counts (B, R, P, Q).
void combine(rec_name Z, rec_name X, double c, double x, int B, int R, int P, int Q) {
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

// A value formed on node 0, on every node.
double broadcast(double x) {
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
  const int oa = n.oa, ob = n.ob, va = n.va, vb = n.vb;
  cc_term_XabikYabjk_u(X.aa, Y.aa, t.Dooa, -0.25 * s, beta, oa, oa, va, va);
  cc_term_XabikYabjk_u(X.ab, Y.ab, t.Dooa, -0.5 * s, 1.0, oa, ob, va, vb);
  cc_term_XabikYabjk_u(X.bb, Y.bb, t.Doob, -0.25 * s, beta, ob, ob, vb, vb);
  cc_term_XabkiYabkj_u(X.ab, Y.ab, t.Doob, -0.5 * s, 1.0, oa, ob, va, vb);
  cc_term_XacijYbcij_u(X.aa, Y.aa, t.Dvva, 0.25 * s, beta, oa, oa, va, va, 1);
  cc_term_XacijYbcij_u(X.ab, Y.ab, t.Dvva, 0.5 * s, 1.0, oa, ob, va, vb, 1);
  cc_term_XacijYbcij_u(X.bb, Y.bb, t.Dvvb, 0.25 * s, beta, ob, ob, vb, vb, 1);
  cc_term_XacijYbcij_u(X.ab, Y.ab, t.Dvvb, 0.5 * s, 1.0, oa, ob, vb, va, -1);
}

// The diagonals of the oo and vv blocks of the pair (X, Y): f = X Y (1/4 X Y in the same-spin
// blocks) off every stored element; beta scales the stored vectors first.
void one_particle_diagonals(const pair_targets& t, const doubles_set& X, const doubles_set& Y,
                            double beta, const spin_counts& n) {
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
  const int oa = n.oa, ob = n.ob, va = n.va, vb = n.vb;
  cc_term_XabklYabij_u(t.Dooooaa, X.aa, Y.aa, s / 16, beta_ov, oa, oa, va, va);
  cc_term_XabklYabij_u(t.Doooobb, X.bb, Y.bb, s / 16, beta_ov, ob, ob, vb, vb);
  cc_term_XabklYabij_u(t.Dooooab, X.ab, Y.ab, s / 8, beta_ov, oa, ob, va, vb);
  // Dvovoaa[i][j][a][b] = -s/2 sum Yaa[i][k][b][c] Xaa[k][j][c][a] + Yba[i][k][b][c]
  // Xab[k][j][c][a].
  cc_term_XacikYcbkj_u(t.Dvovoaa, X.aa, Y.aa, -s / 2, beta_same, oa, oa, oa, va, va, va, 1, 1, -1);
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
  if (!t.vvvv) return;
  cc_term_XabijYcdij_u(t.Dvvvvaa, X.aa, Y.aa, s / 16, beta_ov, oa, oa, va, va);
  cc_term_XabijYcdij_u(t.Dvvvvbb, X.bb, Y.bb, s / 16, beta_ov, ob, ob, vb, vb);
  cc_term_XabijYcdij_u(t.Dvvvvab, X.ab, Y.ab, s / 8, beta_ov, oa, ob, va, vb);
}

} // namespace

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
  combine_blocks(Dvvooaa, Dvvoobb, Dvvooab, T, 0.5 / (1.0 + s), 0.0, n);
  const double w = broadcast(1.0 / (1.0 + s));
  one_particle_pairs(t, T, T, 2 * w, 0.0, n);
  two_particle_pairs(t, T, T, 2 * w, 0.0, 0.0, 0.0, n);
}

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
  for (rec_name r : {Dvoa, T1a}) check(r, va, oa, 1, 0);
  for (rec_name r : {Dvob, T1b}) check(r, vb, ob, 1, 0);
  check(Dvoooaa, va, oa, oa, oa);
  check(Dvooobb, vb, ob, ob, ob);
  check(Dvoooab, va, ob, oa, ob);
  check(Dvoooba, vb, oa, ob, oa);
  check(Dvvvoaa, va, va, va, oa);
  check(Dvvvobb, vb, vb, vb, ob);
  check(Dvvvoab, va, vb, va, ob);
  check(Dvvvoba, vb, va, vb, oa);

  const double norm = singles_product(T1a, T1b, T1a, T1b, n) + doubles_product(T, T, n);
  transpose_ab(Tba, Tab, n);
  const double f1 = broadcast(2.0 / (1.0 + norm));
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
  cc_term_vvoo_vo_to_vo_u(Taa, T1a, Dvoa, 2 * w, 1.0, oa, oa, va, va, 1);
  cc_term_vvoo_vo_to_vo_u(Tbb, T1b, Dvob, 2 * w, 1.0, ob, ob, vb, vb, 1);
  cc_term_vvoo_vo_to_vo_u(Tab, T1b, Dvoa, 2 * w, 1.0, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vo_u2(Tab, T1a, Dvob, 2 * w, 1.0, oa, ob, va, vb, 1);
  cc_term_vvoo_vo_to_vooo_u2(Dvoooaa, Taa, T1a, -w, 0.0, oa, oa, va, va);
  cc_term_vvoo_vo_to_vooo_u2(Dvooobb, Tbb, T1b, -w, 0.0, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_vooo_u2(Dvoooab, Tab, T1b, -2 * w, 0.0, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vooo_u2(Dvoooba, Tba, T1a, -2 * w, 0.0, ob, oa, vb, va);
  cc_term_vvoo_vo_to_vvvo_u(Dvvvoaa, Taa, T1a, w, 0.0, oa, oa, va, va);
  cc_term_vvoo_vo_to_vvvo_u(Dvvvobb, Tbb, T1b, w, 0.0, ob, ob, vb, vb);
  cc_term_vvoo_vo_to_vvvo_u(Dvvvoab, Tab, T1a, 2 * w, 0.0, oa, ob, va, vb);
  cc_term_vvoo_vo_to_vvvo_u(Dvvvoba, Tba, T1b, 2 * w, 0.0, ob, oa, vb, va);
  // The doubles terms of CID, added to the blocks the singles began.
  one_particle_pairs(t, T, T, 2 * w, 1.0, n);
  two_particle_pairs(t, T, T, 2 * w, 0.0, 1.0, 0.0, n);
}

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
  combine_blocks(Dvvooaa, Dvvoobb, Dvvooab, T, 0.25 * (1.0 - s), 0.0, n);
  combine_blocks(Dvvooaa, Dvvoobb, Dvvooab, Z, 0.25, 1.0, n);
  if (full) {
    one_particle_pairs(t, Z, T, 1.0, beta, n);
    one_particle_pairs(t, T, Z, 1.0, 1.0, n);
  } else {
    one_particle_diagonals(t, Z, T, beta, n);
  }
  two_particle_pairs(t, Z, T, 1.0, 0.0, 0.0, 0.0, n);
  two_particle_pairs(t, T, Z, 1.0, 1.0, 1.0, 1.0, n);

  // The open-shell quadratic pair term into A: the CCD residual's quadratic terms with Z as the
  // right-hand records.
  record_stack scratch;
  scratch.add(Aaa, va, va, oa, oa);
  scratch.add(Abb, vb, vb, ob, ob);
  scratch.add(Aab, va, vb, oa, ob);
  scratch.add(Qooooaa, oa, oa, oa, oa);
  scratch.add(Qoooobb, ob, ob, ob, ob);
  scratch.add(Qooooab, oa, ob, oa, ob);
  scratch.add(Qvovoaaaa, va, va, oa, oa);
  scratch.add(Qvovobbbb, vb, vb, ob, ob);
  scratch.add(Qvovoaabb, va, vb, oa, ob);
  scratch.add(Qvovobbaa, vb, va, ob, oa);
  scratch.add(Qvovoabab, va, va, ob, ob);
  scratch.add(Qvovobaba, vb, vb, oa, oa);
  scratch.add(Qooa, oa, oa, 1, 0);
  scratch.add(Qoob, ob, ob, 1, 0);
  scratch.add(Qvva, va, va, 1, 0);
  scratch.add(Qvvb, vb, vb, 1, 0);
  cc_open_names q;
  q.Taa = Taa, q.Tbb = Tbb, q.Tab = Tab, q.Tba = Tba;
  q.Rvvooaa = Zaa, q.Rvvoobb = Zbb, q.Rvvooab = Zab;
  q.Gaa = Aaa, q.Gbb = Abb, q.Gab = Aab;
  q.Qooooaa = Qooooaa, q.Qoooobb = Qoooobb, q.Qooooab = Qooooab;
  q.Qvovoaaaa = Qvovoaaaa, q.Qvovobbbb = Qvovobbbb, q.Qvovoaabb = Qvovoaabb;
  q.Qvovobbaa = Qvovobbaa, q.Qvovoabab = Qvovoabab, q.Qvovobaba = Qvovobaba;
  q.Qooa = Qooa, q.Qoob = Qoob, q.Qvva = Qvva, q.Qvvb = Qvvb;
  combine_vector_set_vvoo_u(Aaa, Aaa, nullptr, 0.0, 0, 0, 0, oa, oa, va, va);
  combine_vector_set_vvoo_u(Abb, Abb, nullptr, 0.0, 0, 0, 0, ob, ob, vb, vb);
  combine_vector_set_vvoo_u(Aab, Aab, nullptr, 0.0, 0, 0, 0, oa, ob, va, vb);
  ccd_quadratic_u(q, oa, ob, va, vb);
  cc_term_Xbaji_u(Aaa, oa, va);
  cc_term_Xbaji_u(Abb, ob, vb);
  combine(Dvvooaa, Aaa, 0.25, 1.0, oa, oa, va, va);
  combine(Dvvoobb, Abb, 0.25, 1.0, ob, ob, vb, vb);
  combine(Dvvooab, Aab, 0.25, 1.0, oa, ob, va, vb);
}

} // namespace molvane
