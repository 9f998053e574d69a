/*
 * Takes the MO two-particle density blocks back to the AO basis one index at a time, the integral
 * transformation in reverse, and gathers the orbital Lagrangian on the way. In each quarter the
 * Lagrangian passes contract a density with the half-transformed integrals still in a record, then
 * the back passes overwrite that record with the density the next quarter reads. The
 * half-transformed records must therefore hold integrals on entry and are left holding densities.
 * The gradient routines bring the last index into the stored AO record, so they run after the
 * Lagrangian passes that need its integrals.
 */
#include "correlation/transform/motrans_density.h"

#include "correlation/records/rec_algebra.h"
#include "correlation/transform/motrans_kernels.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_contract.h"
#include "integrals/two_electron/sint_density.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Shared by the transformations and motrans_density_gradient; each resets the timer first, so a
// report covers one stage and not their sum.
constexpr const char* density_timer = "density matrix transformation";

// The header line, the timer reset and started, and the Lagrangians (n x n each) cleared.
void begin_transformation(std::initializer_list<std::string_view> lagrangians, int n) {
  if (mp_master()) {
    std::printf("\n Density Matrix Transformation:\n");
    std::fflush(stdout);
  }
  timer(density_timer, '0');
  timer(density_timer, '-');
  if (!mp_master()) return;
  // The Lagrangian passes add their terms to W, so whatever an earlier call left there has to go
  // first. W lives on node 0; the other nodes have already returned.
  const std::vector<double> zero(static_cast<std::size_t>(n) * n, 0.0);
  for (std::string_view W : lagrangians) dic_write(W, 0, zero.data(), 8 * i64{n} * n);
}

} // namespace

// Last Lagrangian quarter: G, with one MO index left, is contracted with the AO integrals
// themselves for the cnt orbitals from first. The stored record must still hold integrals here,
// because the gradient routines later put the AO density into that same record.
void motrans_lagr_stored(std::string_view G, std::string_view integrals, std::string_view W, int n,
                         int first, int cnt) {
  sint_lagrangian_density(G, integrals, W, n, first, cnt);
}

// Runs the closed-shell chain down to Rnnno and, at level 4, Rnnnv, the kind of records
// motrans_density_gradient takes as half_o and half_v. In the back calls the trailing flag is 0
// for the first density written into a record and 1 for those added to it, so flags and call order
// belong together: a pass moved to the front needs the 0 and the former first one the 1.
void motrans_density_closed(const motrans_closed_names& r, const motrans_density_blocks& d,
                            std::string_view W, int n, int nc, int no, int nv, int singles,
                            int level) {
  begin_transformation({W}, n);
  const std::string_view C = r.mos;
  const int of = nc, vf = nc + no;
  // With singles = 0 and level = 4 the vvvv steps run but vooo and vvvo do not; with singles = 1
  // and level = 2 only vooo joins the blocks that always run.
  const bool s = singles != 0, three = s && level > 2, four = level == 4;

  // First index.
  if (four) motrans_lagr_first_index(d.vvvv, r.Rnvvv, W, n, vf, nv, nv, nv, nv);
  if (three) motrans_lagr_first_index(d.vvvo, r.Rnvvo, W, n, vf, nv, nv, nv, no);
  motrans_lagr_first_index(d.vovo, r.Rnovo, W, n, vf, nv, nv, no, no);
  motrans_lagr_first_index(d.vvoo, r.Rnvoo, W, n, vf, nv, nv, no, no);
  if (s) motrans_lagr_first_index(d.vooo, r.Rnooo, W, n, vf, nv, no, no, no);
  // Rnooo is the partner of two blocks, vooo over the virtual range from vf and oooo over the
  // occupied range from of. Both need its integrals, so both come before the oooo back pass
  // replaces them.
  motrans_lagr_first_index(d.oooo, r.Rnooo, W, n, of, no, no, no, no);
  if (four) motrans_back_first_index(d.vvvv, r.Rnvvv, C, n, vf, nv, nv, nv, nv, 0);
  if (three) motrans_back_first_index(d.vvvo, r.Rnvvo, C, n, vf, nv, nv, nv, no, 0);
  motrans_back_first_index(d.vovo, r.Rnovo, C, n, vf, nv, nv, no, no, 0);
  motrans_back_first_index(d.vvoo, r.Rnvoo, C, n, vf, nv, nv, no, no, 0);
  motrans_back_first_index(d.oooo, r.Rnooo, C, n, of, no, no, no, no, 0);
  // Adds to the oooo density just written to Rnooo; placed ahead of that pass, the vooo part would
  // be wiped out by its flag 0.
  if (s) motrans_back_first_index(d.vooo, r.Rnooo, C, n, vf, nv, no, no, no, 1);

  // Second index.
  if (four) motrans_lagr_pair_outer(r.Rnvvv, r.Rnvnv, W, n, vf, nv, nv, nv);
  if (three) motrans_lagr_pair_outer(r.Rnvvo, r.Rnvno, W, n, vf, nv, nv, no);
  motrans_lagr_pair_inner(r.Rnovo, r.Rnono, W, n, vf, nv, no, no);
  // Rnnoo is read as integrals here and in the next call, so no back pass into it may move up
  // between the two.
  motrans_lagr_dense_second(r.Rnooo, r.Rnnoo, W, n, of, no, no, no);
  motrans_lagr_dense_second(r.Rnvoo, r.Rnnoo, W, n, vf, nv, no, no);
  if (four) motrans_back_pair_outer(r.Rnvvv, r.Rnvnv, C, n, vf, nv, nv, nv, 0);
  if (three) motrans_back_pair_outer(r.Rnvvo, r.Rnvno, C, n, vf, nv, nv, no, 0);
  motrans_back_pair_inner(r.Rnovo, r.Rnono, C, n, vf, nv, no, no, 0);
  motrans_back_dense_second(r.Rnvoo, r.Rnnoo, C, n, vf, nv, no, no, 0);
  motrans_back_dense_second(r.Rnooo, r.Rnnoo, C, n, of, no, no, no, 1);

  // Third index.
  if (four) motrans_lagr_block_index(r.Rnvnv, r.Rnnnv, W, n, vf, nv, nv);
  motrans_lagr_block_index(r.Rnono, r.Rnnno, W, n, of, no, no);
  if (three) motrans_lagr_block_index(r.Rnvno, r.Rnnno, W, n, vf, nv, no);
  // The n after the offset counts the index left alone, which is still an AO index in Rnnoo; the
  // other outer-pair calls of this function pass an MO count there. The count after it belongs to
  // the index being handled.
  motrans_lagr_pair_outer(r.Rnnoo, r.Rnnno, W, n, of, n, no, no);
  if (four) motrans_back_block_index(r.Rnvnv, r.Rnnnv, C, n, vf, nv, nv, 0);
  // Rnono starts Rnnno because this step runs for every level. The Rnvno pass depends on singles
  // and level, so it can only be an addition.
  motrans_back_block_index(r.Rnono, r.Rnnno, C, n, of, no, no, 0);
  if (three) motrans_back_block_index(r.Rnvno, r.Rnnno, C, n, vf, nv, no, 1);
  motrans_back_pair_outer(r.Rnnoo, r.Rnnno, C, n, of, n, no, no, 1);

  // Last index.
  if (four) motrans_lagr_stored(r.Rnnnv, r.integrals, W, n, vf, nv);
  motrans_lagr_stored(r.Rnnno, r.integrals, W, n, of, no);
  timer(density_timer, '+');
  timer(density_timer, 'r');
}

// Takes vvvv, vovo, oooo and optionally vvoo over the small spaces and VVOO over the large ones.
// There is no singles or level argument: the vvvv steps always run, and no vooo or vvvo block
// enters. Since v is the leading part of V, both virtual ranges start at nc + NO; for nc = 1 and
// NO = 4 that is orbital 5, whatever no is.
void motrans_density_local(const motrans_local_names& x, const motrans_local_density_blocks& d,
                           std::string_view W, int n, int nc, int no, int nv, int NO, int NV) {
  begin_transformation({W}, n);
  const std::string_view C = x.mos;
  const int of = nc, vf = nc + NO;
  // An empty name for d.vvoo drops the small-space block and with it every use of Rnvoo below.
  const bool small_vvoo = !d.vvoo.empty();
  // The two-space form: one occupied space, whose pair record serves both pair blocks.
  const bool shared = x.RnnOO == x.Rnnoo;

  // First index: the small space's CCD blocks and the large space's pair block.
  motrans_lagr_first_index(d.vvvv, x.Rnvvv, W, n, vf, nv, nv, nv, nv);
  motrans_lagr_first_index(d.vovo, x.Rnovo, W, n, vf, nv, nv, no, no);
  motrans_lagr_first_index(d.VVOO, x.RnVOO, W, n, vf, NV, NV, NO, NO);
  if (small_vvoo) motrans_lagr_first_index(d.vvoo, x.Rnvoo, W, n, vf, nv, nv, no, no);
  motrans_lagr_first_index(d.oooo, x.Rnooo, W, n, of, no, no, no, no);
  motrans_back_first_index(d.vvvv, x.Rnvvv, C, n, vf, nv, nv, nv, nv, 0);
  motrans_back_first_index(d.vovo, x.Rnovo, C, n, vf, nv, nv, no, no, 0);
  motrans_back_first_index(d.VVOO, x.RnVOO, C, n, vf, NV, NV, NO, NO, 0);
  if (small_vvoo) motrans_back_first_index(d.vvoo, x.Rnvoo, C, n, vf, nv, nv, no, no, 0);
  motrans_back_first_index(d.oooo, x.Rnooo, C, n, of, no, no, no, no, 0);

  // Second index.
  motrans_lagr_pair_outer(x.Rnvvv, x.Rnvnv, W, n, vf, nv, nv, nv);
  motrans_lagr_pair_inner(x.Rnovo, x.Rnono, W, n, vf, nv, no, no);
  motrans_lagr_dense_second(x.Rnooo, x.Rnnoo, W, n, of, no, no, no);
  if (small_vvoo) motrans_lagr_dense_second(x.Rnvoo, x.Rnnoo, W, n, vf, nv, no, no);
  motrans_lagr_dense_second(x.RnVOO, x.RnnOO, W, n, vf, NV, NO, NO);
  motrans_back_pair_outer(x.Rnvvv, x.Rnvnv, C, n, vf, nv, nv, nv, 0);
  motrans_back_pair_inner(x.Rnovo, x.Rnono, C, n, vf, nv, no, no, 0);
  if (small_vvoo) motrans_back_dense_second(x.Rnvoo, x.Rnnoo, C, n, vf, nv, no, no, 0);
  // The first pass to reach Rnnoo has to overwrite its integrals: the Rnvoo pass if it ran,
  // otherwise this one. If RnnOO is the same record, the RnVOO pass that follows is a later writer
  // and must add; a separate RnnOO gets its first density there.
  motrans_back_dense_second(x.Rnooo, x.Rnnoo, C, n, of, no, no, no, small_vvoo ? 1 : 0);
  motrans_back_dense_second(x.RnVOO, x.RnnOO, C, n, vf, NV, NO, NO, shared ? 1 : 0);

  // Third index: the o rows are the first No rows of the O record.
  motrans_lagr_block_index(x.Rnvnv, x.Rnnnv, W, n, vf, nv, nv);
  motrans_lagr_block_index(x.Rnono, x.RnnnO, W, n, of, no, no);
  // With a shared record the RnnOO pass already carries everything collected in it, so a separate
  // Rnnoo pass would count the same density twice.
  if (!shared) motrans_lagr_pair_outer(x.Rnnoo, x.RnnnO, W, n, of, n, no, no);
  motrans_lagr_pair_outer(x.RnnOO, x.RnnnO, W, n, of, n, NO, NO);
  motrans_back_block_index(x.Rnvnv, x.Rnnnv, C, n, vf, nv, nv, 0);
  // The O pass comes first because it covers all NO rows of RnnnO; the o passes then add to the
  // leading no rows. With no = 3 and NO = 5, rows 3 and 4 are written by this pass alone, and
  // running it last with flag 0 would erase the o parts.
  motrans_back_pair_outer(x.RnnOO, x.RnnnO, C, n, of, n, NO, NO, 0);
  motrans_back_block_index(x.Rnono, x.RnnnO, C, n, of, no, no, 1);
  if (!shared) motrans_back_pair_outer(x.Rnnoo, x.RnnnO, C, n, of, n, no, no, 1);

  // Last index.
  motrans_lagr_stored(x.Rnnnv, x.integrals, W, n, vf, nv);
  motrans_lagr_stored(x.RnnnO, x.integrals, W, n, of, NO);
  timer(density_timer, '+');
  timer(density_timer, 'r');
}

// Runs the unrestricted chain for both spins. For the first and second index the first spin letter
// of a record picks the orbitals and Lagrangian, and the second letter names the pair record that
// receives the result: Rnoooab is handled with Ca and Wa and goes into Rnonob. Several d blocks
// are scaled in place, so a second call with the same blocks would scale them twice.
void motrans_density_open(const motrans_open_names& r, const motrans_open_density_blocks& d,
                          std::string_view Wa, std::string_view Wb, int n, int nc, int noa, int nob,
                          int nva, int nvb, int singles, int level) {
  begin_transformation({Wa, Wb}, n);
  const std::string_view Ca = r.mos_a, Cb = r.mos_b;
  const bool s = singles != 0, four = level == 4;
  const int oa = nc, ob = nc, va = nc + noa, vb = nc + nob;

  // The same-spin blocks stand for both orders of their antisymmetrised pairs, the mixed ones
  // for the two spin orders.
  const auto scale = [](std::string_view x, double f, int B, int R, int P, int Q) {
    combine_vector_set_vvoo_u(x, x, nullptr, f, 0, 0, 0, B, R, P, Q);
  };
  scale(d.ooooaa, 2, noa, noa, noa, noa);
  scale(d.oooobb, 2, nob, nob, nob, nob);
  scale(d.ooooab, 4, noa, nob, noa, nob);
  scale(d.vvooaa, 2, noa, noa, nva, nva);
  scale(d.vvoobb, 2, nob, nob, nvb, nvb);
  scale(d.vvooab, 4, noa, nob, nva, nvb);
  // Of the vvvo blocks only the same-spin ones are scaled. The mixed vvvo blocks and all vooo and
  // vovo blocks enter without a factor.
  if (s) {
    scale(d.vvvoaa, 2, nva, noa, nva, nva);
    scale(d.vvvobb, 2, nvb, nob, nvb, nvb);
  }
  if (four) {
    scale(d.vvvvaa, 2, nva, nva, nva, nva);
    scale(d.vvvvbb, 2, nvb, nvb, nvb, nvb);
    scale(d.vvvvab, 4, nva, nvb, nva, nvb);
  }

  // Last quarter: the Lagrangian terms, then the densities back into the (n.|..) records.
  motrans_lagr_first_index(d.ooooaa, r.Rnoooaa, Wa, n, oa, noa, noa, noa, noa);
  motrans_lagr_first_index(d.oooobb, r.Rnooobb, Wb, n, ob, nob, nob, nob, nob);
  motrans_lagr_first_index(d.ooooab, r.Rnoooab, Wa, n, oa, noa, nob, noa, nob);
  motrans_lagr_first_index(d.vvooaa, r.Rnvooaa, Wa, n, va, nva, nva, noa, noa);
  motrans_lagr_first_index(d.vvoobb, r.Rnvoobb, Wb, n, vb, nvb, nvb, nob, nob);
  motrans_lagr_first_index(d.vvooab, r.Rnvooab, Wa, n, va, nva, nvb, noa, nob);
  motrans_lagr_first_index(d.vovoaa, r.Rnovoaa, Wa, n, va, nva, nva, noa, noa);
  motrans_lagr_first_index(d.vovobb, r.Rnovobb, Wb, n, vb, nvb, nvb, nob, nob);
  motrans_lagr_first_index(d.vovoab, r.Rnovoab, Wa, n, va, nva, nva, nob, nob);
  motrans_lagr_first_index(d.vovoba, r.Rnovoba, Wb, n, vb, nvb, nvb, noa, noa);
  // Same-spin vovo integrals are (b a|i j) - (a i|b j), the second part taken from Rnvoo. This
  // pass supplies the Lagrangian term of that part, so it must see integrals in Rnvooaa and
  // precede every back pass into that record.
  motrans_lagr_exchange_sub(d.vovoaa, r.Rnvooaa, Wa, n, va, nva, nva, noa, noa);
  motrans_lagr_exchange_sub(d.vovobb, r.Rnvoobb, Wb, n, vb, nvb, nvb, nob, nob);
  if (four) {
    motrans_lagr_first_index(d.vvvvaa, r.Rnvvvaa, Wa, n, va, nva, nva, nva, nva);
    motrans_lagr_first_index(d.vvvvbb, r.Rnvvvbb, Wb, n, vb, nvb, nvb, nvb, nvb);
    motrans_lagr_first_index(d.vvvvab, r.Rnvvvab, Wa, n, va, nva, nvb, nva, nvb);
  }
  if (s) {
    motrans_lagr_first_index(d.voooaa, r.Rnoooaa, Wa, n, va, nva, noa, noa, noa);
    motrans_lagr_first_index(d.vooobb, r.Rnooobb, Wb, n, vb, nvb, nob, nob, nob);
    motrans_lagr_first_index(d.voooab, r.Rnoooab, Wa, n, va, nva, nob, noa, nob);
    motrans_lagr_first_index(d.voooba, r.Rnoooba, Wb, n, vb, nvb, noa, nob, noa);
    // The exchange partner (i q|a j) of a vooo integral opens with an occupied index, hence the
    // offset oa here where the direct vooo pass uses va.
    motrans_lagr_exchange_sub(d.voooaa, r.Rnvooaa, Wa, n, oa, nva, noa, noa, noa);
    motrans_lagr_exchange_sub(d.vooobb, r.Rnvoobb, Wb, n, ob, nvb, nob, nob, nob);
    motrans_lagr_first_index(d.vvvoaa, r.Rnvvoaa, Wa, n, va, nva, nva, nva, noa);
    motrans_lagr_first_index(d.vvvobb, r.Rnvvobb, Wb, n, vb, nvb, nvb, nvb, nob);
    motrans_lagr_first_index(d.vvvoab, r.Rnvvoab, Wa, n, va, nva, nvb, nva, nob);
    motrans_lagr_first_index(d.vvvoba, r.Rnvvoba, Wb, n, vb, nvb, nva, nvb, noa);
  }
  motrans_back_first_index(d.ooooaa, r.Rnoooaa, Ca, n, oa, noa, noa, noa, noa, 0);
  motrans_back_first_index(d.oooobb, r.Rnooobb, Cb, n, ob, nob, nob, nob, nob, 0);
  motrans_back_first_index(d.ooooab, r.Rnoooab, Ca, n, oa, noa, nob, noa, nob, 0);
  motrans_back_first_index(d.vvooaa, r.Rnvooaa, Ca, n, va, nva, nva, noa, noa, 0);
  motrans_back_first_index(d.vvoobb, r.Rnvoobb, Cb, n, vb, nvb, nvb, nob, nob, 0);
  motrans_back_first_index(d.vvooab, r.Rnvooab, Ca, n, va, nva, nvb, noa, nob, 0);
  motrans_back_first_index(d.vovoaa, r.Rnovoaa, Ca, n, va, nva, nva, noa, noa, 0);
  motrans_back_first_index(d.vovobb, r.Rnovobb, Cb, n, vb, nvb, nvb, nob, nob, 0);
  motrans_back_first_index(d.vovoab, r.Rnovoab, Ca, n, va, nva, nva, nob, nob, 0);
  motrans_back_first_index(d.vovoba, r.Rnovoba, Cb, n, vb, nvb, nvb, noa, noa, 0);
  // The exchange part joins the vvoo density in Rnvooaa. This call has no flag to start a record,
  // so the vvoo pass with flag 0 has to come first.
  motrans_back_exchange_sub(d.vovoaa, r.Rnvooaa, Ca, n, va, nva, nva, noa, noa);
  motrans_back_exchange_sub(d.vovobb, r.Rnvoobb, Cb, n, vb, nvb, nvb, nob, nob);
  if (four) {
    motrans_back_first_index(d.vvvvaa, r.Rnvvvaa, Ca, n, va, nva, nva, nva, nva, 0);
    motrans_back_first_index(d.vvvvbb, r.Rnvvvbb, Cb, n, vb, nvb, nvb, nvb, nvb, 0);
    motrans_back_first_index(d.vvvvab, r.Rnvvvab, Ca, n, va, nva, nvb, nva, nvb, 0);
  }
  if (s) {
    motrans_back_first_index(d.voooaa, r.Rnoooaa, Ca, n, va, nva, noa, noa, noa, 1);
    motrans_back_first_index(d.vooobb, r.Rnooobb, Cb, n, vb, nvb, nob, nob, nob, 1);
    motrans_back_first_index(d.voooab, r.Rnoooab, Ca, n, va, nva, nob, noa, nob, 1);
    // Rnoooba gets no oooo density, since ooooab stands for both spin orders; this is its first
    // writer and takes 0. The other three Rnooo records already hold an oooo part and take 1.
    motrans_back_first_index(d.voooba, r.Rnoooba, Cb, n, vb, nvb, noa, nob, noa, 0);
    motrans_back_exchange_sub(d.voooaa, r.Rnvooaa, Ca, n, oa, nva, noa, noa, noa);
    motrans_back_exchange_sub(d.vooobb, r.Rnvoobb, Cb, n, ob, nvb, nob, nob, nob);
    motrans_back_first_index(d.vvvoaa, r.Rnvvoaa, Ca, n, va, nva, nva, nva, noa, 0);
    motrans_back_first_index(d.vvvobb, r.Rnvvobb, Cb, n, vb, nvb, nvb, nvb, nob, 0);
    motrans_back_first_index(d.vvvoab, r.Rnvvoab, Ca, n, va, nva, nvb, nva, nob, 0);
    motrans_back_first_index(d.vvvoba, r.Rnvvoba, Cb, n, vb, nvb, nva, nvb, noa, 0);
  }

  // Second quarter (no dense (nn|oo) record: the (no|oo) and (nv|oo) mirrors use the pair
  // kernels on Rnono).
  motrans_lagr_pair_outer(r.Rnoooaa, r.Rnonoa, Wa, n, oa, noa, noa, noa);
  motrans_lagr_pair_outer(r.Rnooobb, r.Rnonob, Wb, n, ob, nob, nob, nob);
  motrans_lagr_pair_outer(r.Rnoooab, r.Rnonob, Wa, n, oa, nob, noa, nob);
  // Without singles no density was written to Rnoooba, which still holds what the transformation
  // left there. The test keeps that from being read as a density, here and in the matching back
  // pass.
  if (s) motrans_lagr_pair_outer(r.Rnoooba, r.Rnonoa, Wb, n, ob, noa, nob, noa);
  motrans_lagr_pair_outer(r.Rnvooaa, r.Rnvnoa, Wa, n, oa, nva, noa, noa);
  motrans_lagr_pair_outer(r.Rnvoobb, r.Rnvnob, Wb, n, ob, nvb, nob, nob);
  motrans_lagr_pair_outer(r.Rnvooab, r.Rnvnob, Wa, n, oa, nvb, noa, nob);
  motrans_lagr_pair_inner(r.Rnovoaa, r.Rnonoa, Wa, n, va, nva, noa, noa);
  motrans_lagr_pair_inner(r.Rnovobb, r.Rnonob, Wb, n, vb, nvb, nob, nob);
  motrans_lagr_pair_inner(r.Rnovoab, r.Rnonob, Wa, n, va, nva, nob, nob);
  motrans_lagr_pair_inner(r.Rnovoba, r.Rnonoa, Wb, n, vb, nvb, noa, noa);
  if (four) {
    motrans_lagr_pair_outer(r.Rnvvvaa, r.Rnvnva, Wa, n, va, nva, nva, nva);
    motrans_lagr_pair_outer(r.Rnvvvbb, r.Rnvnvb, Wb, n, vb, nvb, nvb, nvb);
    motrans_lagr_pair_outer(r.Rnvvvab, r.Rnvnvb, Wa, n, va, nvb, nva, nvb);
  }
  if (s) {
    motrans_lagr_pair_outer(r.Rnvvoaa, r.Rnvnoa, Wa, n, va, nva, nva, noa);
    motrans_lagr_pair_outer(r.Rnvvobb, r.Rnvnob, Wb, n, vb, nvb, nvb, nob);
    motrans_lagr_pair_outer(r.Rnvvoab, r.Rnvnob, Wa, n, va, nvb, nva, nob);
    motrans_lagr_pair_outer(r.Rnvvoba, r.Rnvnoa, Wb, n, vb, nva, nvb, noa);
  }
  motrans_back_pair_outer(r.Rnoooaa, r.Rnonoa, Ca, n, oa, noa, noa, noa, 0);
  motrans_back_pair_outer(r.Rnooobb, r.Rnonob, Cb, n, ob, nob, nob, nob, 0);
  motrans_back_pair_outer(r.Rnoooab, r.Rnonob, Ca, n, oa, nob, noa, nob, 1);
  if (s) motrans_back_pair_outer(r.Rnoooba, r.Rnonoa, Cb, n, ob, noa, nob, noa, 1);
  motrans_back_pair_outer(r.Rnvooaa, r.Rnvnoa, Ca, n, oa, nva, noa, noa, 0);
  motrans_back_pair_outer(r.Rnvoobb, r.Rnvnob, Cb, n, ob, nvb, nob, nob, 0);
  motrans_back_pair_outer(r.Rnvooab, r.Rnvnob, Ca, n, oa, nvb, noa, nob, 1);
  // All four Rnovo passes add, because the Rnoooaa and Rnooobb passes have already started Rnonoa
  // and Rnonob.
  motrans_back_pair_inner(r.Rnovoaa, r.Rnonoa, Ca, n, va, nva, noa, noa, 1);
  motrans_back_pair_inner(r.Rnovobb, r.Rnonob, Cb, n, vb, nvb, nob, nob, 1);
  motrans_back_pair_inner(r.Rnovoab, r.Rnonob, Ca, n, va, nva, nob, nob, 1);
  motrans_back_pair_inner(r.Rnovoba, r.Rnonoa, Cb, n, vb, nvb, noa, noa, 1);
  if (four) {
    motrans_back_pair_outer(r.Rnvvvaa, r.Rnvnva, Ca, n, va, nva, nva, nva, 0);
    motrans_back_pair_outer(r.Rnvvvbb, r.Rnvnvb, Cb, n, vb, nvb, nvb, nvb, 0);
    motrans_back_pair_outer(r.Rnvvvab, r.Rnvnvb, Ca, n, va, nvb, nva, nvb, 1);
  }
  if (s) {
    motrans_back_pair_outer(r.Rnvvoaa, r.Rnvnoa, Ca, n, va, nva, nva, noa, 1);
    motrans_back_pair_outer(r.Rnvvobb, r.Rnvnob, Cb, n, vb, nvb, nvb, nob, 1);
    motrans_back_pair_outer(r.Rnvvoab, r.Rnvnob, Ca, n, va, nvb, nva, nob, 1);
    motrans_back_pair_outer(r.Rnvvoba, r.Rnvnoa, Cb, n, vb, nva, nvb, noa, 1);
  }

  // Third quarter.
  motrans_lagr_block_index(r.Rnonoa, r.Rnnnoa, Wa, n, oa, noa, noa);
  motrans_lagr_block_index(r.Rnonob, r.Rnnnob, Wb, n, ob, nob, nob);
  if (four) {
    motrans_lagr_block_index(r.Rnvnva, r.Rnnnva, Wa, n, va, nva, nva);
    motrans_lagr_block_index(r.Rnvnvb, r.Rnnnvb, Wb, n, vb, nvb, nvb);
  }
  // Unlike the closed-shell chain, the Rnvno steps run at every level and without singles, because
  // here the Rnvoo densities travel through Rnvno.
  motrans_lagr_block_index(r.Rnvnoa, r.Rnnnoa, Wa, n, va, nva, noa);
  motrans_lagr_block_index(r.Rnvnob, r.Rnnnob, Wb, n, vb, nvb, nob);
  motrans_back_block_index(r.Rnonoa, r.Rnnnoa, Ca, n, oa, noa, noa, 0);
  motrans_back_block_index(r.Rnonob, r.Rnnnob, Cb, n, ob, nob, nob, 0);
  motrans_back_block_index(r.Rnvnoa, r.Rnnnoa, Ca, n, va, nva, noa, 1);
  motrans_back_block_index(r.Rnvnob, r.Rnnnob, Cb, n, vb, nvb, nob, 1);
  if (four) {
    motrans_back_block_index(r.Rnvnva, r.Rnnnva, Ca, n, va, nva, nva, 0);
    motrans_back_block_index(r.Rnvnvb, r.Rnnnvb, Cb, n, vb, nvb, nvb, 0);
  }

  // Last index.
  if (four) {
    motrans_lagr_stored(r.Rnnnva, r.integrals, Wa, n, va, nva);
    motrans_lagr_stored(r.Rnnnvb, r.integrals, Wb, n, vb, nvb);
  }
  motrans_lagr_stored(r.Rnnnoa, r.integrals, Wa, n, oa, noa);
  motrans_lagr_stored(r.Rnnnob, r.integrals, Wb, n, ob, nob);
  // Doubles both Lagrangians as a whole, so it has to follow the last term. A mixed oooo term,
  // scaled by 4 at the start, thus counts 8 times in total, a same-spin one 4 times and an
  // unscaled vovo term twice.
  combine_vector_set_vo(Wa, Wa, nullptr, 2.0, 0, 0, 0, n, n);
  combine_vector_set_vo(Wb, Wb, nullptr, 2.0, 0, 0, 0, n, n);
  timer(density_timer, '+');
  timer(density_timer, 'r');
}

// Builds the AO density in the stored record V from the reference densities and the records
// motrans_density_open leaves behind. V stops serving as integrals from the first call on, so
// every Lagrangian pass against it must be finished. No timer runs here.
void motrans_density_gradient_u(const motrans_open_names& r, std::string_view D0a,
                                std::string_view D0b, std::string_view D1a, std::string_view D1b,
                                const motrans_open_pairs& pairs, int n, int nc, int noa, int nob,
                                int nva, int nvb, int ladder) {
  const std::string_view V = r.integrals;
  sint_fill_reference_density_open(V, D0a, D0b, D1a, D1b, n);
  sint_backtransform_density(r.Rnnnoa, V, r.mos_a, n, nc, noa);
  sint_backtransform_density(r.Rnnnob, V, r.mos_b, n, nc, nob);
  if (ladder != 0) {
    // The pair matrices take the place of Rnnnva and Rnnnvb, which are not read in this branch.
    // Same-spin pairs use mode 1 and run over l <= i, six pairs instead of nine for noa = 3; mixed
    // pairs have no such symmetry, so mode 0 takes all noa x nob.
    corr_pair_density_to_stored(pairs.Zaa, pairs.Taa, V, 0.25, noa, noa, 1);
    corr_pair_density_to_stored(pairs.Zbb, pairs.Tbb, V, 0.25, nob, nob, 1);
    corr_pair_density_to_stored(pairs.Zab, pairs.Tab, V, 1.0, noa, nob, 0);
  } else {
    sint_backtransform_density(r.Rnnnva, V, r.mos_a, n, nc + noa, nva);
    sint_backtransform_density(r.Rnnnvb, V, r.mos_b, n, nc + nob, nvb);
  }
}

// Closed-shell counterpart of motrans_density_gradient_u. The record half_v is read only at level
// 4, and the pair term is independent of that choice. T precedes X in this signature but follows
// it in the call below; the two are treated differently there, so they must not be swapped.
void motrans_density_gradient(std::string_view integrals, std::string_view mos, std::string_view D0,
                              std::string_view D1, std::string_view half_o, std::string_view half_v,
                              std::string_view T, std::string_view X, int n, int nc, int no, int nv,
                              int level, int pair) {
  timer(density_timer, '0');
  timer(density_timer, '-');
  sint_fill_reference_density(integrals, D0, D1, n);
  sint_backtransform_density(half_o, integrals, mos, n, nc, no);
  if (level == 4) sint_backtransform_density(half_v, integrals, mos, n, nc + no, nv);
  if (pair != 0) corr_pair_density_to_stored(X, T, integrals, 1.0, no, no, 2);
  timer(density_timer, '+');
  timer(density_timer, 'r');
}

// Contracts pairs of N x N matrices from T and X into the stored record in batches. Both records
// are distributed by row i with count blocks per row. Mode 0 takes all n x count pairs; the other
// modes take l <= i below count and ignore n, and mode 2 also combines X with its transpose. Every
// node must walk the same pair list, since each pair is broadcast.
void corr_pair_density_to_stored(std::string_view X, std::string_view T, std::string_view integrals,
                                 double factor, int count, int n, int mode) {
  const int nodes = mp_nodes(), node = mp_node();
  // The pairs (block, row), row slowest.
  std::vector<std::pair<int, int>> pairs;
  if (mode == 0) {
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < count; ++k) pairs.emplace_back(k, i);
  } else {
    for (int i = 0; i < count; ++i)
      for (int l = 0; l <= i; ++l) pairs.emplace_back(l, i);
  }
  // The list depends on the arguments alone, so all nodes leave together. Past this point total is
  // at least 1, which the bounds of the clamp below require.
  if (pairs.empty()) return;
  const eri_record_header h = eri_record_read_header(integrals);
  // The header is read twice: first for the number of shells, then with room for the shells + 1
  // offsets, whose last entry is the basis size N.
  std::vector<std::int32_t> first(static_cast<std::size_t>(h.shells) + 1);
  eri_record_read_header(integrals, first.data(), h.shells + 1);
  const int N = first[h.shells];
  const i64 nn = i64{N} * N, total = static_cast<i64>(pairs.size());
  i64 capacity = 0;
  // Called with no density and count 0 just to obtain the capacity in pairs. Half of it is used: a
  // capacity of 50 with 36 pairs gives a batch of 25 and passes of 25 and 11, while a capacity of
  // 1 halves to 0 and is raised to 1.
  sint_contract_vovo_dot({}, integrals, &capacity, 0);
  // The work record of node 0 takes its share of the pool as well.
  const i64 batch = std::clamp<i64>(capacity / 2, 1, total);
  constexpr std::string_view work = "ci.pair_density";
  // Two matrices of 8-byte values per pair make 16 bytes per element, sized for a full batch.
  if (mp_master()) dic_alloc(work, 16 * batch * nn);
  mem_array<double> t(nn + 1), x(nn + 1);
  for (i64 start = 0; start < total; start += batch) {
    const i64 m = std::min(batch, total - start);
    for (i64 p = 0; p < m; ++p) {
      const auto [l, i] = pairs[static_cast<std::size_t>(start + p)];
      // Rows are dealt out cyclically. With 3 nodes, count = 5, i = 7 and l = 2, the owner is node
      // 1, the local row is 2 and the block is 2 + 5 * 2 = 12.
      const int owner = i % nodes;
      const i64 at = (l + i64{count} * (i / nodes)) * nn * 8;
      if (node == owner) {
        dic_read(T, at, t.data(), nn * 8);
        dic_read(X, at, x.data(), nn * 8);
      }
      mp(t.data(), nn, mp_double, owner, 'b');
      mp(x.data(), nn, mp_double, owner, 'b');
      // The other nodes may skip ahead only after both broadcasts, which need every node for every
      // pair.
      if (!mp_master()) continue;
      // Stands in for the mirrored pair (i, l) that the list leaves out. Doubling one factor of
      // the product is enough; doubling X as well would give 4.
      if (mode != 0 && l != i)
        for (i64 e = 0; e < nn; ++e) t[e] *= 2.0;
      // Mode 2 forms factor * (2 x - x^T): with factor 1, mirrored elements 3 and 1 become 5 and
      // -1.
      if (mode == 2)
        mat_add_transpose(x.data(), x.data(), 2.0 * factor, -factor, N);
      else
        for (i64 e = 0; e < nn; ++e) x[e] *= factor;
      dic_write(work, 2 * p * nn * 8, t.data(), nn * 8);
      dic_write(work, (2 * p + 1) * nn * 8, x.data(), nn * 8);
    }
    // Passes m and not batch, since a short last pass leaves matrices of the previous one behind
    // it in the work record.
    sint_contract_vovo_dot(work, integrals, nullptr, static_cast<int>(m));
  }
  if (mp_master()) dic_free(work);
}

// For each pair i, j adds x (G Cv) Y^T + x (G^T Cv) Y to the virtual columns of W, where Y = 2 Z -
// Z^T, G is the n x n block and Z the nv x nv block of that pair. Each node handles its own rows
// i, and node 0 holds the sum.
void corr_ao_ladder_lagrangian(std::string_view Z, std::string_view G, std::string_view mos,
                               std::string_view W, double x, int n, int nc, int no, int nv) {
  const i64 nn = i64{n} * n, nvn = i64{n} * nv, vv = i64{nv} * nv, at = i64{n} * (nc + no) * 8;
  mem_array<double> g(nn + 1), p(nvn + 1), c(nvn + 1), w(nvn + 1), z(vv + 1);
  if (mp_master()) {
    dic_read(mos, at, c.data(), nvn * 8);
    dic_read(W, at, w.data(), nvn * 8);
  } else {
    // Only node 0 starts from the stored W, so the final sum counts the old values once. A node
    // without rows, such as node 2 of 3 when no = 2, contributes zeros.
    std::fill_n(w.data(), nvn, 0.0);
  }
  mp(c.data(), nvn, mp_double, 0, 'b');
  const int nodes = mp_nodes();
  for (int i = mp_node(); i < no; i += nodes) {
    const i64 r = i / nodes;
    for (int j = 0; j < no; ++j) {
      dic_read(G, (j + no * r) * nn * 8, g.data(), nn * 8);
      dic_read(Z, (j + no * r) * vv * 8, z.data(), vv * 8);
      mat_add_transpose(z.data(), z.data(), 2.0, -1.0, nv);
      mat_mult_serial(g.data(), c.data(), p.data(), n, n, nv, mode_dense, mode_dense, mode_dense,
                      1.0, 0.0);
      mat_mult_serial(p.data(), z.data(), w.data(), n, nv, nv, mode_dense, mode_transposed,
                      mode_dense, x, 1.0);
      mat_mult_serial(g.data(), c.data(), p.data(), n, n, nv, mode_transposed, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(p.data(), z.data(), w.data(), n, nv, nv, mode_dense, mode_dense, mode_dense,
                      x, 1.0);
    }
  }
  mp(w.data(), nvn, mp_double, 0, '+');
  if (mp_master()) dic_write(W, at, w.data(), nvn * 8);
}

// Two-spin form, with Z blocks of nv1 x nv2, rows i over no2 and blocks j over no1; Z is used as
// read, without the transpose combination of the closed-shell routine. With mixed = 0, C2 and W2
// are not touched and nv2 must equal nv1, because the second set of orbitals is then the first.
void corr_ao_ladder_lagrangian_u(std::string_view Z, std::string_view G, std::string_view C1,
                                 std::string_view C2, std::string_view W1, std::string_view W2,
                                 double x, int n, int nc, int no1, int no2, int nv1, int nv2,
                                 int mixed) {
  const bool two = mixed != 0;
  const i64 nn = i64{n} * n, n1 = i64{n} * nv1, n2 = i64{n} * nv2, zz = i64{nv1} * nv2;
  const i64 at1 = i64{n} * (nc + no1) * 8, at2 = i64{n} * (nc + no2) * 8;
  mem_array<double> g(nn + 1), p1(n1 + 1), p2(n2 + 1), c1(n1 + 1), w1(n1 + 1), z(zz + 1);
  mem_array<double> c2s(two ? n2 + 1 : 1), w2s(two ? n2 + 1 : 1);
  // For equal spins these point at the first set, so both products of a pair accumulate in w1.
  // That is also why the broadcast, the sum and the write of the second set are skipped: summing
  // the same buffer twice would corrupt it.
  double* c2 = two ? c2s.data() : c1.data();
  double* w2 = two ? w2s.data() : w1.data();
  if (mp_master()) {
    dic_read(C1, at1, c1.data(), n1 * 8);
    dic_read(W1, at1, w1.data(), n1 * 8);
    if (two) {
      dic_read(C2, at2, c2, n2 * 8);
      dic_read(W2, at2, w2, n2 * 8);
    }
  } else {
    std::fill_n(w1.data(), n1, 0.0);
    if (two) std::fill_n(w2, n2, 0.0);
  }
  mp(c1.data(), n1, mp_double, 0, 'b');
  if (two) mp(c2, n2, mp_double, 0, 'b');
  const int nodes = mp_nodes();
  for (int i = mp_node(); i < no2; i += nodes) {
    const i64 r = i / nodes;
    for (int j = 0; j < no1; ++j) {
      const i64 b = j + i64{no1} * r;
      dic_read(G, b * nn * 8, g.data(), nn * 8);
      dic_read(Z, b * zz * 8, z.data(), zz * 8);
      // W1v += x (G C2v) Z^T, W2v += x (G^T C1v) Z.
      mat_mult_serial(g.data(), c2, p2.data(), n, n, nv2, mode_dense, mode_dense, mode_dense, 1.0,
                      0.0);
      mat_mult_serial(p2.data(), z.data(), w1.data(), n, nv2, nv1, mode_dense, mode_transposed,
                      mode_dense, x, 1.0);
      mat_mult_serial(g.data(), c1.data(), p1.data(), n, n, nv1, mode_transposed, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(p1.data(), z.data(), w2, n, nv1, nv2, mode_dense, mode_dense, mode_dense, x,
                      1.0);
    }
  }
  mp(w1.data(), n1, mp_double, 0, '+');
  if (two) mp(w2, n2, mp_double, 0, '+');
  if (!mp_master()) return;
  dic_write(W1, at1, w1.data(), n1 * 8);
  if (two) dic_write(W2, at2, w2, n2 * 8);
}

// Carries the single active-space block through the chain, each record having one writer and
// therefore flag 0. Unlike the other transformations it does not clear W, so the terms come on top
// of what the caller left there, and it neither prints nor times.
void motrans_density_active(const motrans_active_names& r, std::string_view packed,
                            std::string_view W, int n, int first, int m) {
  // Expands node 0's packed array into the distributed rows the kernels read; the integrals in
  // Roooo are replaced by the density at this point.
  motrans_packed4_to_rows(packed, r.Roooo, m);
  motrans_lagr_first_index(r.Roooo, r.Rnooo, W, n, first, m, m, m, m);
  motrans_back_first_index(r.Roooo, r.Rnooo, r.mos, n, first, m, m, m, m, 0);
  motrans_lagr_dense_second(r.Rnooo, r.Rnnoo, W, n, first, m, m, m);
  motrans_back_dense_second(r.Rnooo, r.Rnnoo, r.mos, n, first, m, m, m, 0);
  motrans_lagr_pair_outer(r.Rnnoo, r.Rnnno, W, n, first, n, m, m);
  motrans_back_pair_outer(r.Rnnoo, r.Rnnno, r.mos, n, first, n, m, m, 0);
  motrans_lagr_stored(r.Rnnno, r.integrals, W, n, first, m);
}

} // namespace molvane
