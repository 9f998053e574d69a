/*
 * Computes the open-shell MP3 energy by spin blocks and then writes the one- and two-particle
 * density pieces. Three spin_block entries, aa, bb and ab, carry the names and shapes, so the
 * steps common to them run as loops, while the contractions that couple spins are written out.
 * Data flows from the integrals R to the amplitudes T, the residual G and the second-order doubles
 * Z, from which the densities follow. The integrals are last read in the residual, so a piece may
 * be written over them afterwards.
 */
#include "correlation/perturbation/mp_open.h"

#include "correlation/amplitudes/record_stack.h"
#include "correlation/kernels/cc_named_u.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/records/rec_print.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <array>

namespace molvane {
namespace {

constexpr std::array<std::string_view, 3> mp_timers = {"vvoooo terms", "vvvooo terms",
                                                       "vvvvoo terms"};

// One doubles spin block: its record names and counts (rows R of B blocks, P fastest).
struct spin_block {
  // Each name is a view into the caller's name set, which must stay alive while the blocks are
  // used.
  std::string_view T, Z, G, R, V; // amplitudes, second order, residual, integrals, vvoo piece
  std::string_view eo1, eo2, ev1, ev2;
  int B, Rows, P, Q;
  double weight; // of the inner products: 1/4 for the same-spin blocks (every image stored)

  // Two energy records per index kind let one routine serve all the blocks: aa passes the same
  // record twice, while ab passes the alpha and the beta one.
  void over_d(std::string_view target, std::string_view X) const {
    apply_denominators_vvoo_u(target, X, eo1, eo2, ev1, ev2, 0.0, -1.0, B, Rows, P, Q, -1);
  }
  double dot(std::string_view X, std::string_view Y) const {
    double v = 0;
    dot_records_vvoo_u(X, Y, &v, 0, 0, 1, B, Rows, P, Q);
    // A same-spin double is stored as four images (ij or ji, ab or ba), so its product x is summed
    // to 4x and 0.25 restores x. Mixed doubles are stored once.
    return weight * v; // node 0
  }
  void clear(std::string_view target) const {
    combine_vector_set_vvoo_u(target, target, nullptr, 0.0, 0, 0, 0, B, Rows, P, Q);
  }
  // target := x target + f X.
  void add(std::string_view target, std::string_view X, double f, double x) const {
    combine_vector_set_vvoo_u(target, X, &f, x, 0, 0, 1, B, Rows, P, Q);
  }
};

} // namespace

// Collective: every node must make the call, while the energies and *E_out are meaningful on node
// 0.
mp_open_energies mp3_energy_u(const mp_open_names& r, const mp_open_counts& c, double E_ref,
                              double* E_out) {
  const int oa = c.NoA, ob = c.NoB, va = c.NvA, vb = c.NvB;
  rec_printf_master("\n\n MP3:\n No=%2d,%2d, Nv=%3d,%3d\n", oa, ob, va, vb);
  for (std::string_view t : mp_timers) timer(t, '0');
  const spin_block blocks[3] = {
      {r.Taa, r.Zaa, r.Gaa, r.Rvvooaa, r.Pvvooaa, r.eoa, r.eoa, r.eva, r.eva, oa, oa, va, va, 0.25},
      {r.Tbb, r.Zbb, r.Gbb, r.Rvvoobb, r.Pvvoobb, r.eob, r.eob, r.evb, r.evb, ob, ob, vb, vb, 0.25},
      {r.Tab, r.Zab, r.Gab, r.Rvvooab, r.Pvvooab, r.eoa, r.eob, r.eva, r.evb, oa, ob, va, vb, 1.0}};
  mp_open_energies e;
  {
    record_stack work;
    // The shape is given here as P, Q, B, Rows, whereas the methods of spin_block pass B, Rows, P,
    // Q to the kernels.
    for (const spin_block& s : blocks) work.add(s.G, s.P, s.Q, s.B, s.Rows);

    // First order.
    for (int k = 0; k < 3; ++k) {
      // T is overwritten with R/D before its product with R gives the energy part, so the caller
      // need not initialise it.
      blocks[k].over_d(blocks[k].T, blocks[k].R);
      e.e2[k] = blocks[k].dot(blocks[k].T, blocks[k].R);
    }
    rec_printf_master(" E(2)aa = %15.10lf\n E(2)bb = %15.10lf\n E(2)ab = %15.10lf\n"
                      " E(2)   = %15.10lf\n",
                      e.e2[0], e.e2[1], e.e2[2], e.e2_total());

    // The residual of T.
    for (const spin_block& s : blocks) s.clear(s.G);
    // The same-spin ladders take 0.5 because a free sum over k and l meets each pair twice, as kl
    // and lk. The mixed ladder meets it once and takes 1.0. The particle ladders below follow the
    // same rule.
    cc_term_XijklYabkl_u(r.Gaa, r.Rooooaa, r.Taa, 0.5, oa, oa, va, va);
    cc_term_XijklYabkl_u(r.Gbb, r.Roooobb, r.Tbb, 0.5, ob, ob, vb, vb);
    cc_term_XijklYabkl_u(r.Gab, r.Rooooab, r.Tab, 1.0, oa, ob, va, vb);
    cc_term_XacikYcbkj_u(r.Gaa, r.Rvovoaa, r.Taa, -4.0, 1.0, oa, oa, oa, va, va, va, -1, 1, 1);
    cc_term_XacikYcbkj_u(r.Gbb, r.Rvovobb, r.Tbb, -4.0, 1.0, ob, ob, ob, vb, vb, vb, -1, 1, 1);
    // Same-spin pairs also couple through the opposite spin, here with the sum over beta orbitals.
    // The bb line below sums over alpha ones and needs the other kernel, since the mixed record is
    // stored with alpha first.
    cc_term_XacikYbcjk_u(r.Gaa, r.Rvvooab, r.Tab, 4.0, 1.0, oa, oa, ob, va, va, vb, 1, -1, 1);
    cc_term_XacikYcbkj_u2(r.Gbb, r.Rvvooab, r.Tab, 4.0, 1.0, ob, ob, oa, vb, vb, va, 1, 1, 1);
    // The mixed block gets its six ring terms one by one, because exchanging its electrons would
    // also exchange the spins and no later step can supply the partners.
    cc_term_XacikYcbkj_u(r.Gab, r.Rvvooab, r.Tbb, 1.0, 1.0, oa, ob, ob, va, vb, vb, 1, 1, 1);
    cc_term_XacikYbcjk_u(r.Gab, r.Tab, r.Rvovobb, -1.0, 1.0, oa, ob, ob, va, vb, vb, 1, 1, 1);
    cc_term_XacikYcbkj_u(r.Gab, r.Taa, r.Rvvooab, 1.0, 1.0, oa, ob, oa, va, vb, va, 1, 1, 1);
    cc_term_XacikYcbkj_u(r.Gab, r.Rvovoaa, r.Tab, -1.0, 1.0, oa, ob, oa, va, vb, va, -1, 1, 1);
    cc_term_XacikYbcjk_u(r.Gab, r.Tab, r.Rvovoab, -1.0, 1.0, oa, ob, ob, vb, va, va, -1, 1, -1);
    cc_term_XacikYcbkj_u(r.Gab, r.Rvovoba, r.Tab, -1.0, 1.0, oa, ob, oa, vb, va, vb, -1, -1, -1);
    cc_term_XabcdYcdij_u(r.Gaa, r.Rvvvvaa, r.Taa, 0.5, oa, oa, va, va, 1);
    cc_term_XabcdYcdij_u(r.Gbb, r.Rvvvvbb, r.Tbb, 0.5, ob, ob, vb, vb, 1);
    cc_term_XabcdYcdij_u(r.Gab, r.Rvvvvab, r.Tab, 1.0, oa, ob, va, vb, 0);
    // This runs after the last same-spin term, since it acts on the complete sums in Gaa and Gbb.
    // The mixed block has no such step.
    cc_term_Xbaji_u(r.Gaa, oa, va);
    cc_term_Xbaji_u(r.Gbb, ob, vb);

    for (int k = 0; k < 3; ++k) e.e3[k] = blocks[k].dot(blocks[k].T, blocks[k].G);
    const double ec = e.e2_total() + e.e3_total();
    // Other nodes leave *E_out as it was and pass 0.0 to the print call instead of reading it.
    if (mp_master()) *E_out = e.e2_total() + E_ref + e.e3_total();
    rec_printf_master(" E(3)aa = %15.10lf\n E(3)bb = %15.10lf\n E(3)ab = %15.10lf\n"
                      " E(3)   = %15.10lf\n E(c)   = %15.10lf\n E      = %15.10lf\n",
                      e.e3[0], e.e3[1], e.e3[2], e.e3_total(), ec, mp_master() ? *E_out : 0.0);

    // The density pieces: Z := T(2); the vvoo pieces (T + T(2))/2; Z := T(2) + T/2.
    for (const spin_block& s : blocks) s.over_d(s.Z, s.G);
    // Tba is the mixed set with the spin roles exchanged. It has to exist before the Pvovoaa and
    // Pvovoba terms below, which read it.
    cc_term_Xbaji_ab_u(r.Tba, r.Tab, 0.0, 1.0, oa, ob, va, vb);
    for (const spin_block& s : blocks) {
      // The 0.0 drops the old contents of V. Both additions need Z to be plain T(2), so they come
      // before the loop that adds T/2 to it.
      s.add(s.V, s.T, 0.5, 0.0);
      s.add(s.V, s.Z, 0.5, 1.0);
    }
    for (const spin_block& s : blocks) s.add(s.Z, s.T, 0.5, 1.0);
    // The one-particle blocks.
    cc_term_XabikYabjk_u(r.Zaa, r.Taa, r.Dooa, -1.0, 0.0, oa, oa, va, va);
    // The factors follow from the block weights: -2 x 0.25 x 2 = -1 for aa, where an alpha orbital
    // can be either index of the pair, and -2 x 1 x 1 = -2 for ab. The virtual blocks use the same
    // sizes with a plus sign.
    cc_term_XabikYabjk_u(r.Zab, r.Tab, r.Dooa, -2.0, 1.0, oa, ob, vb, va);
    cc_term_XabikYabjk_u(r.Zbb, r.Tbb, r.Doob, -1.0, 0.0, ob, ob, vb, vb);
    cc_term_XabkiYabkj_u(r.Zab, r.Tab, r.Doob, -2.0, 1.0, oa, ob, va, vb);
    cc_term_XacijYbcij_u(r.Zaa, r.Taa, r.Dvva, 1.0, 0.0, oa, oa, va, va, 1);
    cc_term_XacijYbcij_u(r.Zab, r.Tab, r.Dvva, 2.0, 1.0, oa, ob, va, vb, 1);
    cc_term_XacijYbcij_u(r.Zbb, r.Tbb, r.Dvvb, 1.0, 0.0, ob, ob, vb, vb, 1);
    cc_term_XacijYbcij_u(r.Zab, r.Tab, r.Dvvb, 2.0, 1.0, oa, ob, vb, va, -1);
    // Z and T differ, so their products are not symmetric in general, and this has to wait until
    // both spin contributions are in.
    rec_symmetrize(r.Dooa, oa);
    rec_symmetrize(r.Doob, ob);
    rec_symmetrize(r.Dvva, va);
    rec_symmetrize(r.Dvvb, vb);
    // oooo.
    cc_term_XabklYabij_u(r.Pooooaa, r.Taa, r.Taa, 0.125, 0.0, oa, oa, va, va);
    cc_term_XabklYabij_u(r.Poooobb, r.Tbb, r.Tbb, 0.125, 0.0, ob, ob, vb, vb);
    cc_term_XabklYabij_u(r.Pooooab, r.Tab, r.Tab, 0.25, 0.0, oa, ob, va, vb);
    // vovo, and the ring terms of the mixed vvoo piece.
    cc_term_XacikYcbkj_u(r.Pvovoaa, r.Taa, r.Taa, -1.0, 0.0, oa, oa, oa, va, va, va, 1, 1, -1);
    // The same-spin vovo pieces sum over both spins of the contracted pair: the aa product starts
    // the record with 0.0 and this one adds to it.
    cc_term_XacikYcbkj_u(r.Pvovoaa, r.Tab, r.Tba, -1.0, 1.0, oa, oa, ob, va, va, vb, 1, 1, -1);
    cc_term_XacikYcbkj_u(r.Pvovobb, r.Tbb, r.Tbb, -1.0, 0.0, ob, ob, ob, vb, vb, vb, 1, 1, -1);
    cc_term_XacikYcbkj_u2(r.Pvovobb, r.Tab, r.Tab, -1.0, 1.0, ob, ob, oa, vb, vb, va, 1, 1, -1);
    cc_term_XacikYcbkj_u2(r.Pvovoab, r.Tab, r.Tab, -1.0, 0.0, ob, ob, oa, va, va, vb, -1, -1, 1);
    cc_term_XacikYcbkj_u(r.Pvovoba, r.Tab, r.Tba, -1.0, 0.0, oa, oa, ob, vb, vb, va, -1, -1, 1);
    // The scale 1.0 keeps the linear part (T + T(2))/2 already stored in this piece. The two terms
    // run over a beta and an alpha contracted pair.
    cc_term_XacikYcbkj_u(r.Pvvooab, r.Tab, r.Tbb, 0.5, 1.0, oa, ob, ob, va, vb, vb, 1, 1, 1);
    cc_term_XacikYcbkj_u(r.Pvvooab, r.Taa, r.Tab, 0.5, 1.0, oa, ob, oa, va, vb, va, 1, 1, 1);
    // vvvv.
    cc_term_XabijYcdij_u(r.Pvvvvaa, r.Taa, r.Taa, 0.125, 0.0, oa, oa, va, va);
    // Same-spin pieces carry half the mixed factor, 0.125 against 0.25, as in the oooo piece.
    cc_term_XabijYcdij_u(r.Pvvvvbb, r.Tbb, r.Tbb, 0.125, 0.0, ob, ob, vb, vb);
    cc_term_XabijYcdij_u(r.Pvvvvab, r.Tab, r.Tab, 0.25, 0.0, oa, ob, va, vb);
  }
  for (std::string_view t : mp_timers) timer(t, 'r');
  return e;
}

} // namespace molvane
