/*
 * Computes the closed-shell MP3 and MP4 energies and then their density pieces by calling kernels
 * on named records. The methods of mp_run communicate through those records, above all the
 * residual Gvvoo, which one step fills and a later one clears for reuse. A driver runs first() and
 * w() on T; fourth order adds singles(), quadruples() and triples as the kind asks, then w() on
 * the second-order doubles. The oooo, vvoo, vovo and vvvv pieces are written only after the last
 * residual, because their default names are those of the integrals that the residuals read.
 */
#include "correlation/perturbation/mp_closed.h"

#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/records/rec_print.h"
#include "correlation/transform/corr_ladder.h"
#include "correlation/triples/triples.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <array>
#include <cstdio>

namespace molvane {
namespace {

using i64 = long long;

// The triples entry must stay last: timers() leaves it out by stopping one short, at 4 - 1 = 3
// names.
constexpr std::array<std::string_view, 4> mp_timers = {"vvoooo terms", "vvvooo terms",
                                                       "vvvvoo terms", "vvvvooo terms"};

// The closed-shell driver's plumbing: counts, the record names and the small record algebra.
struct mp_run {
  // Held by reference, so the names and counts must outlive the run.
  const mp_closed_names& r;
  const mp_closed_counts& c;
  int No, Nv;

  mp_run(const mp_closed_names& names, const mp_closed_counts& counts)
      : r(names), c(counts), No(counts.No), Nv(counts.Nv) {}

  bool ao() const { return r.Rvvvv.empty(); }

  // Z := x Z + f X, or with `op` Z := x Z + f (2X - X^T) per pair block.
  void add(std::string_view Z, std::string_view X, double f, double x, bool op = false) const {
    // The scale x comes after the factor f: add(Z, T, 0.5, 1.0) gives Z + T/2, and x = 0.0
    // overwrites Z. With f = 2, x = 1 and op, the result is Z + 4X - 2X^T.
    combine_vector_set_vvoo(Z, X, &f, x, 0, 0, 1, No, Nv, op ? 1 : 0);
  }
  void clear(std::string_view Z) const {
    // With zero source vectors and the scale 0.0 only the zeroing is left, so no coefficient is
    // passed and Z merely fills the source argument.
    combine_vector_set_vvoo(Z, Z, nullptr, 0.0, 0, 0, 0, No, Nv, 0);
  }
  // Z := X/D (the target is not read).
  void over_d(std::string_view Z, std::string_view X) const {
    // The final -1 divides by D, where w() passes 1 to multiply by it. D is negative when the
    // occupied levels lie below the virtual ones.
    apply_denominators_vvoo(Z, X, r.eo, r.ev, 0.0, -1.0, No, Nv, -1);
  }
  double dot(std::string_view X, std::string_view Y) const {
    double v = 0;
    dot_records_vvoo(X, Y, &v, 0, 0, 1, No, Nv);
    return v; // node 0
  }
  void sym(std::string_view G) const { cc_term_Xbaji(G, No, Nv, 0); }

  // FIRST(T): T := R/D; E(2) := <T|R>.
  double first() const {
    // This must come first, since the later steps read T. An element with R = 0.1 and D = -2 gives
    // T = -0.05 and the product T R = -0.005.
    over_d(r.Tvvoo, r.Rvvoo);
    return dot(r.Tvvoo, r.Rvvoo);
  }

  // W(A) into G (W1 with the singles of Tvo when `singles`, WF with the Fock coupling of Foo
  // and Fvv when `fock`); the AO ladder through the pair records L1 (A) and L2 (its ladder).
  void w(std::string_view A, bool singles, std::string_view L1, std::string_view L2,
         bool fock = false) const {
    // The old contents of G are lost in either branch below, so a caller that still needs them has
    // to save them first.
    const std::string_view G = r.Gvvoo;
    if (fock) {
      // D A overwrites G and so replaces the clear. sym() halves the factors 2 and -2 while
      // spreading each coupling over both sides of the pair. With diagonal blocks, e_i = e_j = -1
      // and e_a = e_b = 1, D is -4 and the couplings give 2 + 2 = 4, so the sum vanishes.
      apply_denominators_vvoo(G, A, r.eo, r.ev, 0.0, -1.0, No, Nv, 1);
      cc_term_vvoo_vv_b(G, A, r.Fvv, 2.0, 1.0, No, Nv, 1);
      cc_term_vvoo_oo_j(G, A, r.Foo, -2.0, 1.0, No, Nv, 1);
    } else {
      clear(G);
    }
    // Tvo is an input here, so singles() has to run before a call with this flag set.
    if (singles) {
      cc_term_vvvo_vo(G, r.Rvvvo, r.Tvo, 2.0, No, Nv);
      cc_term_vooo_vo(G, r.Rvooo, r.Tvo, -2.0, No, Nv);
    }
    cc_term_XijklYabkl(G, r.Roooo, A, No, Nv);
    cc_term_XacikYcbkj(G, r.Rvvoo, A, 2.0, 1.0, No, Nv, 1, 1, 2);
    cc_term_XacikYcbkj(G, r.Rvovo, A, -2.0, 1.0, No, Nv, 1, -1, 1);
    cc_term_XacikYcbkj(G, r.Rvovo, A, -2.0, 1.0, No, Nv, -1, -1, -1);
    if (ao()) {
      cc_closed_names lad;
      lad.Tvvoo = A, lad.Gvvoo = G, lad.Tnnoo = L1, lad.Gnnoo = L2, lad.V = r.V, lad.C = r.C;
      cc_ladder_ao_r(lad, c.N, c.Nc, No, Nv);
    } else {
      cc_term_XabcdYcdij(G, r.Rvvvv, A, No, Nv);
    }
    sym(G);
  }

  // S: the singles residual Gvo of the doubles T, T1 := Gvo/(e_i - e_a); returns E(4)1.
  double singles() const {
    // Both contractions below accumulate, so Gvo must start from zero. The doubles are read from
    // Tvvoo, which first() must have filled.
    combine_vector_set_vo(r.Gvo, r.Gvo, nullptr, 0.0, 0, 0, 0, Nv, No);
    cc_term_XbijkYbajk(r.Rvooo, r.Tvvoo, r.Gvo, -1.0, 1.0, No, Nv);
    cc_term_XbcajYbcij(r.Rvvvo, r.Tvvoo, r.Gvo, No, Nv);
    apply_denominators_vo(r.Tvo, r.Gvo, r.eo, r.ev, 0.0, -1.0, No, Nv, -1);
    double e = 0;
    dot_records_vo(r.Tvo, r.Gvo, &e, 0, 0, 1, Nv, No);
    return e;
  }

  // Q(X, Y; A): the quadruples block, added to G.
  void quadruples(std::string_view X, std::string_view Y, std::string_view A) const {
    cc_closed_names q;
    // Nothing is cleared or symmetrised here: the caller clears G, may add several blocks, as for
    // U23, and then calls sym() once.
    q.Gvvoo = r.Gvvoo, q.Qvvoo = r.Qvvoo, q.Qvv = r.Qvv, q.Qoo = r.Qoo, q.Qoooo = r.Qoooo;
    cc_quadratic_doubles_r(q, X, Y, A, No, Nv);
  }

  // The oooo, vovo and vvvv pieces of the amplitudes Z with T, and the ring term of the vvoo
  // piece (the pieces overwritten, the vvoo piece added to).
  void pair_pieces(std::string_view Z, bool vvvv) const {
    const std::string_view T = r.Tvvoo;
    // A scale of 0.0 starts a piece and 1.0 extends it, so the two vovo terms cannot be swapped.
    // Pvvoo must already hold its linear part when the last term is added.
    cc_term_XabklYabij(r.Poooo, Z, T, 1.0, 0.0, No, Nv, -2);
    if (vvvv) cc_term_XabijYcdij(r.Pvvvv, Z, T, 1.0, 0.0, No, Nv);
    cc_term_XacikYcbkj(r.Pvovo, Z, T, -2.0, 0.0, No, Nv, -1, 1, 2);
    cc_term_XacikYcbkj(r.Pvovo, Z, T, -2.0, 1.0, No, Nv, -1, -1, -2);
    cc_term_XacikYcbkj(r.Pvvoo, Z, T, 2.0, 1.0, No, Nv, 1, 2, 2);
  }
};

enum class mp4_kind { d, dq, sdq, sdtq, pt4 };

// The cost-class timers, with "vvvvooo terms" for the triples drivers.
void timers(char op, bool triples = false) {
  for (std::size_t k = 0; k < mp_timers.size() - (triples ? 0 : 1); ++k) timer(mp_timers[k], op);
}

} // namespace

mp_energies mp3_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                         double* E_out) {
  const mp_run m(r, c);
  const int No = c.No, Nv = c.Nv;
  rec_printf_master("\n\n MP3:\n No=%d, Nv=%d, Nvvoo=%lld\n", No, Nv, i64{Nv} * Nv * No * No);
  timers('0');
  mp_energies e;
  {
    record_stack work;
    work.add(r.Gvvoo, Nv, Nv, No, No);
    e.e2 = m.first();
    rec_printf_master(" E(2) = %15.10lf\n", e.e2);
    m.w(r.Tvvoo, false, r.Tnnoo, r.Gnnoo);
    e.e3 = m.dot(r.Tvvoo, r.Gvvoo);
    // The energy parts are valid on node 0 only, so the other nodes leave *E_out untouched.
    if (mp_master()) *E_out = e.e2 + E_ref + e.e3;
    rec_printf_master(" E(3) = %15.10lf\n E(c) = %15.10lf\n E    = %15.10lf\n", e.e3, e.e3 + e.e2,
                      mp_master() ? *E_out : 0.0);

    // DENSITY3.
    const std::string_view T = r.Tvvoo, Z = r.Zvvoo, V = r.Pvvoo;
    m.over_d(Z, r.Gvvoo);
    // With the default names this overwrites Rvvoo, so first() and w() cannot be run again after
    // this point.
    m.add(V, T, 2.0, 0.0, true);
    m.add(V, Z, 2.0, 1.0, true);
    // The denominator enters E(2) once and E(3) twice, so its derivative carries T(2) with twice
    // the weight of T. Z = T(2) + T/2 keeps that ratio, and the factors -4 and 4 below supply the
    // common scale.
    m.add(Z, T, 0.5, 1.0);
    cc_term_XabikYabjk(Z, T, r.Foo, -4.0, 0.0, No, Nv);
    cc_term_XacijYbcij(Z, T, r.Fvv, 4.0, 0.0, No, Nv);
    rec_symmetrize(r.Foo, No);
    rec_symmetrize(r.Fvv, Nv);
    cc_term_XabklYabij(r.Poooo, T, T, 1.0, 0.0, No, Nv, -2);
    // Z is free to take T here because Foo and Fvv have already been formed from its earlier
    // contents.
    if (m.ao())
      m.add(Z, T, 1.0, 0.0);
    else
      cc_term_XabijYcdij(r.Pvvvv, T, T, 1.0, 0.0, No, Nv);
    cc_term_XacikYcbkj(r.Pvovo, T, T, -2.0, 0.0, No, Nv, -1, 1, 2);
    cc_term_XacikYcbkj(r.Pvovo, T, T, -2.0, 1.0, No, Nv, -1, -1, -2);
    cc_term_XacikYcbkj(V, T, T, 2.0, 1.0, No, Nv, 1, 2, 2);
  }
  timers('r');
  return e;
}

static mp_energies mp4_energy(mp4_kind kind, const mp_closed_names& r, const mp_closed_counts& c,
                              double E_ref, double* E_out) {
  const mp_run m(r, c);
  const int No = c.No, Nv = c.Nv;
  // The flags nest: dq sets q alone, sdq sets q and s, and both triples kinds set q, s and t3.
  const bool pt4 = kind == mp4_kind::pt4, t3 = pt4 || kind == mp4_kind::sdtq;
  const bool q = kind != mp4_kind::d, s = t3 || kind == mp4_kind::sdq;
  const i64 nvo = i64{Nv} * No, nvvoo = nvo * nvo, nvvvooo = nvvoo * nvo;
  if (kind == mp4_kind::d)
    rec_printf_master("\n\n MP4D:\n No=%2d, Nv=%3d, Nvvoo=%9lld\n", No, Nv, nvvoo);
  if (kind == mp4_kind::dq)
    rec_printf_master("\n\n MP4DQ:\n No=%2d, Nv=%3d, Nvvoo=%9lld\n", No, Nv, nvvoo);
  if (kind == mp4_kind::sdq)
    rec_printf_master("\n\n MP4SDQ:\n No=%2d, Nv=%3d, Nvo=%5lld, Nvvoo=%9lld\n", No, Nv, nvo,
                      nvvoo);
  if (t3)
    rec_printf_master("\n\n %s:\n No=%2d, Nv=%3d, Nvo=%5lld, Nvvoo=%9lld, Nvvvooo=%17lld\n",
                      pt4 ? "pt4SDTQ" : "MP4SDTQ", No, Nv, nvo, nvvoo, nvvvooo);
  timers('0', t3);
  mp_energies e;
  {
    // The work records live as long as this scope, so every step that reads them, including the
    // final additions from Qvvvo and Qvooo, has to stay inside it.
    record_stack work;
    if (q) {
      work.add(r.Qoo, No, No, 1, 0);
      work.add(r.Qvv, Nv, Nv, 1, 0);
      work.add(r.Qoooo, No, No, No, No);
      work.add(r.Qvvoo, Nv, Nv, No, No);
    }
    if (pt4) {
      work.add(r.Qvooo, Nv, No, No, No);
      work.add(r.Qvvvo, Nv, Nv, Nv, No);
    }
    if (s) work.add(r.Gvo, Nv, No, 1, 0);
    for (std::string_view name : {r.Gvvoo, r.T22, r.T23}) work.add(name, Nv, Nv, No, No);
    if (q) work.add(r.X23, Nv, Nv, No, No);
    if (t3) work.add(r.Y23, Nv, Nv, No, No);
    if (q)
      for (std::string_view name : {r.U23, r.Q23}) work.add(name, Nv, Nv, No, No);
    const std::string_view T = r.Tvvoo, R = r.Rvvoo, G = r.Gvvoo, Z = r.Zvvoo, V = r.Pvvoo;
    // The triples' vvvo and vooo pieces: straight into the targets, or (pt4SDTQ, whose targets
    // may be the integrals the triples read) into work records added at the end.
    const std::string_view P3 = pt4 ? r.Qvvvo : r.Pvvvo, P1 = pt4 ? r.Qvooo : r.Pvooo;

    // The energy.
    e.e2 = m.first();
    rec_printf_master(" E(2)  = %15.10lf\n", e.e2);
    m.w(T, false, r.Tnnoo, r.Gnnoo, pt4);
    e.e3 = m.dot(T, G);
    rec_printf_master(" E(3)  = %15.10lf\n", e.e3);
    if (s) {
      e.e41 = m.singles();
      rec_printf_master(" E(4)1 = %15.10lf\n", e.e41);
    }
    // T(2) is kept in its own record because G, still needed for E(4)2 on the next line, is
    // cleared afterwards for the quadruples.
    m.over_d(r.T22, G);
    e.e42 = m.dot(r.T22, G);
    double norm = 0;
    if (!q) {
      if (mp_master()) *E_out = E_ref + e.correlation();
      rec_printf_master(" E(4)2 = %15.10lf\n E(c)  = %15.10lf\n E     = %15.10lf\n", e.e42,
                        e.correlation(), mp_master() ? *E_out : 0.0);
    } else {
      rec_printf_master(" E(4)2 = %15.10lf\n", e.e42);
      m.clear(G);
      m.quadruples(T, R, T);
      m.sym(G);
      norm = m.dot(T, T);
      // The renormalisation part is subtracted here: E(2) = -0.05 and <T|T> = 0.02 change the
      // result by +0.001. The norm is kept for Q23.
      e.e44 = m.dot(T, G) - e.e2 * norm;
      // X23 has to be taken before the triples, which use G for their own doubles derivative.
      m.over_d(r.X23, G);
      if (t3) {
        rec_printf_master(" E(4)4 = %15.10lf\n", e.e44);
        triples_energy_r(r.Rvvvo, r.Rvooo, T, r.eo, r.ev, P3, P1, G, r.d_o, r.d_v, &e.e43, No, Nv);
        m.sym(G);
        m.over_d(r.Y23, G);
      }
      const double e4 = e.e41 + e.e42 + e.e43 + e.e44;
      if (mp_master()) *E_out = E_ref + e.correlation();
      if (t3)
        rec_printf_master(" E(4)3 = %15.10lf\n", e.e43);
      else
        rec_printf_master(" E(4)4 = %15.10lf\n", e.e44);
      rec_printf_master(" E(4)  = %15.10lf\n E(c)  = %15.10lf\n E     = %15.10lf\n", e4,
                        e.correlation(), mp_master() ? *E_out : 0.0);
    }

    // The derivatives of the energy that the density needs.
    m.w(r.T22, s, r.Znnoo, r.Ynnoo, pt4);
    // The call above put its AO pair records in Znnoo and Ynnoo, so those of T in Tnnoo and Gnnoo
    // survive for the AO step near the end.
    m.over_d(r.T23, G);
    if (q) {
      m.clear(G);
      m.quadruples(T, T, R);
      m.quadruples(R, T, T);
      m.sym(G);
      m.over_d(r.U23, G);
      m.over_d(r.Q23, T);
      const double minus_norm = -norm; // node 0's values steer the combination
      combine_vector_set_vvoo(r.Q23, T, &minus_norm, -e.e2, 0, 0, 1, No, Nv, 0);
      // This last block stays in G undivided by D. It enters the vvoo piece directly and not Z, so
      // G must not be reused before that sum is complete.
      m.clear(G);
      m.quadruples(T, T, T);
      m.sym(G);
    }

    // The vvoo piece.
    m.add(V, T, 2.0, 0.0, true);
    m.add(V, r.T22, 2.0, 1.0, true);
    m.add(V, r.T23, 2.0, 1.0, true);
    if (q) {
      // Q23 must be added before it is rescaled for the one-particle blocks below.
      m.add(V, r.Q23, 2.0, 1.0, true);
      m.add(V, r.X23, 1.0, 1.0, true);
      if (t3) m.add(V, r.Y23, 1.0, 1.0, true);
      m.add(V, r.U23, 1.0, 1.0, true);
      m.add(V, G, 1.0, 1.0, true);
    }
    // The one-particle blocks.
    m.add(Z, T, 1.0, 0.0);
    m.add(Z, r.T22, 2.0, 1.0);
    m.add(Z, r.T23, 2.0, 1.0);
    if (q) {
      // Q23 holds -E(2) T/D - <T|T> T, and doubling it and adding <T|T> T leaves -2 E(2) T/D -
      // <T|T> T. The two parts need different weights because E(2) contains one denominator and
      // <T|T> two.
      m.add(r.Q23, T, norm, 2.0);
      m.add(Z, r.X23, 1.0, 1.0);
      if (t3) m.add(Z, r.Y23, 1.0, 1.0);
      for (std::string_view x : {r.U23, r.Q23}) m.add(Z, x, 1.0, 1.0);
    }
    if (t3) {
      // Diagonals only, added to the triples' ones.
      rec_diag_density_vvoo(Z, T, r.d_o, r.d_v, 2.0, 1.0, No, Nv);
      // The scale 1.0 in these calls preserves what the triples have already stored in d_o and
      // d_v.
      rec_diag_density_vo(r.Tvo, r.Tvo, r.d_o, r.d_v, 2.0, 1.0, No, Nv);
      rec_diag_density_vvoo(r.T22, r.T22, r.d_o, r.d_v, 2.0, 1.0, No, Nv);
    } else {
      // The 0.0 discards the entry contents of Foo, which w() does not read for these kinds. Later
      // terms add with 1.0, and symmetrising waits until the last of them.
      cc_term_XabikYabjk(Z, T, r.Foo, -2.0, 0.0, No, Nv);
      cc_term_XacijYbcij(Z, T, r.Fvv, 2.0, 0.0, No, Nv);
      if (s) {
        cc_term_vo_vo_to_oo(r.Foo, r.Tvo, r.Tvo, -2.0, 1.0, No, Nv);
        cc_term_vo_vo_to_vv(r.Fvv, r.Tvo, r.Tvo, 2.0, 1.0, No, Nv);
      }
      cc_term_XabikYabjk(r.T22, r.T22, r.Foo, -2.0, 1.0, No, Nv);
      cc_term_XacijYbcij(r.T22, r.T22, r.Fvv, 2.0, 1.0, No, Nv);
      rec_symmetrize(r.Foo, No);
      rec_symmetrize(r.Fvv, Nv);
    }
    // The other two-particle pieces from Z = T + 2 T(2).
    m.add(Z, T, 1.0, 0.0);
    m.add(Z, r.T22, 2.0, 1.0);
    if (pt4) {
      // The part of the one-particle density from Z with T as full blocks over the Fock blocks,
      // taken out of the diagonals.
      rec_diag_density_vvoo(Z, T, r.d_o, r.d_v, -2.0, 1.0, No, Nv);
      // Foo and Fvv can be overwritten only now, because both w() calls of this kind read them as
      // Fock blocks. A diagonal share of -0.02 leaves d_o above and reappears in Foo, so their sum
      // is unchanged.
      cc_term_XabikYabjk(Z, T, r.Foo, -2.0, 0.0, No, Nv);
      cc_term_XacijYbcij(Z, T, r.Fvv, 2.0, 0.0, No, Nv);
      rec_symmetrize(r.Foo, No);
      rec_symmetrize(r.Fvv, Nv);
    }
    m.pair_pieces(Z, !m.ao());
    if (s) {
      // For MP4SDTQ the targets already hold the triples' part. For MP4SDQ there is none, and for
      // pt4SDTQ it waits in Qvvvo and Qvooo, so 0.0 clears the old contents.
      const double b = kind == mp4_kind::sdtq ? 1.0 : 0.0; // MP4SDTQ adds to the triples' pieces
      cc_term_vvoo_vo_to_vvvo(r.Pvvvo, T, r.Tvo, 4.0, b, No, Nv);
      cc_term_vvoo_vo_to_vooo(r.Pvooo, T, r.Tvo, -4.0, b, No, Nv, -2);
    }
    if (m.ao()) {
      rec_transform_pair_blocks(Z, r.Znnoo, r.C, c.N, c.Nc, No, Nv);
      const double one = 1.0;
      // The ladder is linear in its amplitudes, so 2 Ynnoo + Gnnoo is the ladder of Z = T + 2 T(2)
      // without another pass over the AO integrals.
      combine_vector_set_vvoo_u(r.Ynnoo, r.Gnnoo, &one, 2.0, 0, 0, 1, No, No, c.N, c.N);
    }
    if (pt4) {
      const double one = 1.0;
      // The counts are the creation shape with its last two numbers moved to the front: Qvvvo was
      // created as Nv, Nv, Nv, No and is passed as Nv, No, Nv, Nv.
      combine_vector_set_vvoo_u(r.Pvvvo, r.Qvvvo, &one, 1.0, 0, 0, 1, Nv, No, Nv, Nv);
      combine_vector_set_vvoo_u(r.Pvooo, r.Qvooo, &one, 1.0, 0, 0, 1, No, No, Nv, No);
    }
  }
  timers('r', t3);
  return e;
}

mp_energies mp4d_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                          double* E_out) {
  return mp4_energy(mp4_kind::d, r, c, E_ref, E_out);
}
mp_energies mp4dq_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                           double* E_out) {
  return mp4_energy(mp4_kind::dq, r, c, E_ref, E_out);
}
mp_energies mp4sdq_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                            double* E_out) {
  return mp4_energy(mp4_kind::sdq, r, c, E_ref, E_out);
}
mp_energies mp4sdtq_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                             double* E_out) {
  return mp4_energy(mp4_kind::sdtq, r, c, E_ref, E_out);
}
// This is the one kind whose w() calls include the Fock coupling, so Foo and Fvv must hold the
// Fock blocks on entry.
mp_energies pt4sdtq_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                             double* E_out) {
  return mp4_energy(mp4_kind::pt4, r, c, E_ref, E_out);
}

} // namespace molvane
