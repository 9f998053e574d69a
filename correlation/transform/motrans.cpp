/*
 * Drives the transformation of the two-electron integrals and Fock matrices from AO to MO records,
 * one index at a time. The closed-shell, local and two-space entries build their Fock blocks, fill
 * a step plan and hand it to one shared runner, which executes up to 17 numbered steps and lets a
 * plan replace or precede a step. The open-shell entry has its own spin-resolved sequence, and two
 * short chains make only the records of one class. Data pass between steps solely through named
 * records, so a step may run only after the one that writes its source.
 */
#include "correlation/transform/motrans.h"

#include "correlation/records/rec_algebra.h"
#include "correlation/transform/motrans_kernels.h"
#include "integrals/two_electron/sint_transform.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdio>
#include <functional>
#include <string>

namespace molvane {
namespace {

// The step labels in the order of the closed-shell transformation; step s (1-based) is label
// s - 1.
constexpr const char* step_labels[17] = {"(nn|no)", "(nn|nv)", "(no|no)", "(nn|oo)", "(nn|vo)",
                                         "(nn|vv)", "(no|oo)", "(no|vo)", "(nv|oo)", "(nv|vo)",
                                         "(nv|vv)", "(oo|oo)", "(vo|oo)", "(vo|vo)", "(vv|oo)",
                                         "(vv|vo)", "(vv|vv)"};

// Takes s from 1 to 17; the table itself counts from 0.
std::string step_timer(int s) {
  return std::string("integral transformation ") + step_labels[s - 1];
}

// One transformation: the common closed-shell steps over the names in `r`, with the o space at
// (of, no) and the v space at (vf, nv). A step whose `replace` is set runs that instead; `before`
// runs first inside the same timer.
struct step_plan {
  motrans_closed_names r;
  int n = 0, of = 0, no = 0, vf = 0, nv = 0;
  bool singles = false;
  int level = 4;
  bool report_steps = false;
  // Indexed by step number, so slot 0 stays empty. The callers' lambdas capture their arguments by
  // reference, so a plan has to be run before the function that built it returns.
  std::function<void()> replace[18], before[18];
};

// Clears the step timers together with the total, so that a second transformation in the same run
// does not add to the times of the first.
void reset_timers(const char* overall) {
  for (int s = 1; s <= 17; ++s) timer(step_timer(s), '0');
  timer(overall, '0');
}

// Walks the steps in ascending number, which is also a valid order of dependence: each step reads
// a record written by a lower-numbered one.
void run_steps(const step_plan& p) {
  const auto& r = p.r;
  const int n = p.n, of = p.of, no = p.no, vf = p.vf, nv = p.nv;
  // `three` needs singles as well as a level above 2, while `four` tests for level 4 exactly and
  // does not depend on singles.
  const bool s = p.singles, three = p.singles && p.level > 2, four = p.level == 4;
  // Labels group the indices by charge distribution and record names do not: step 14, (vo|vo),
  // writes Rvvoo and step 15, (vv|oo), writes Rvovo. The table captures locals by reference and
  // lives only for this call.
  const std::function<void()> common[18] = {
      nullptr,
      [&] { sint_transform_nnnj(r.Rnnno, r.integrals, r.mos, n, of, no); },
      [&] { sint_transform_nnnj(r.Rnnnv, r.integrals, r.mos, n, vf, nv); },
      [&] { motrans_rows_pair_outer(r.Rnnoo, r.Rnnno, r.mos, n, of, n, no, no); },
      [&] { motrans_rows_block_index(r.Rnono, r.Rnnno, r.mos, n, of, no, no); },
      [&] { motrans_rows_block_index(r.Rnvno, r.Rnnno, r.mos, n, vf, nv, no); },
      [&] { motrans_rows_block_index(r.Rnvnv, r.Rnnnv, r.mos, n, vf, nv, nv); },
      [&] { motrans_rows_dense_second(r.Rnooo, r.Rnnoo, r.mos, n, of, no, no, no); },
      [&] { motrans_rows_dense_second(r.Rnvoo, r.Rnnoo, r.mos, n, vf, nv, no, no); },
      [&] { motrans_rows_pair_inner(r.Rnovo, r.Rnono, r.mos, n, vf, nv, no, no); },
      [&] { motrans_rows_pair_outer(r.Rnvvo, r.Rnvno, r.mos, n, vf, nv, nv, no); },
      [&] { motrans_rows_pair_outer(r.Rnvvv, r.Rnvnv, r.mos, n, vf, nv, nv, nv); },
      [&] { motrans_rows_first_index(r.Roooo, r.Rnooo, r.mos, n, of, no, no, no, no); },
      [&] { motrans_rows_first_index(r.Rvooo, r.Rnooo, r.mos, n, vf, nv, no, no, no); },
      [&] { motrans_rows_first_index(r.Rvvoo, r.Rnvoo, r.mos, n, vf, nv, nv, no, no); },
      [&] { motrans_rows_first_index(r.Rvovo, r.Rnovo, r.mos, n, vf, nv, nv, no, no); },
      [&] { motrans_rows_first_index(r.Rvvvo, r.Rnvvo, r.mos, n, vf, nv, nv, nv, no); },
      [&] { motrans_rows_first_index(r.Rvvvv, r.Rnvvv, r.mos, n, vf, nv, nv, nv, nv); }};
  // The flags keep whole chains together. Steps 2, 6, 11 and 17 feed one another and run for
  // `four`; 5, 10 and 16 do the same for `three`. Step 13 needs only singles, as its source from
  // step 7 is always made. At level 3 with singles, all but 2, 6, 11 and 17 run.
  const bool when[18] = {false, true,  four, true, true, three, four, true,  true,
                         true,  three, four, true, s,    true,  true, three, four};
  for (int k = 1; k <= 17; ++k) {
    if (!when[k]) continue;
    const std::string name = step_timer(k);
    timer(name, '-');
    // Extra work precedes the step and does not suppress it; it is counted in the step's time.
    if (p.before[k]) p.before[k]();
    (p.replace[k] ? p.replace[k] : common[k])();
    timer(name, '+');
    if (p.report_steps) timer(name, 'r');
  }
}

} // namespace

namespace {

// motrans_closed.
void closed_steps(const motrans_closed_names& r, int n, int nc, int no, int nv, int singles,
                  int level, int print) {
  // print 0 is silent, any other value gives this heading and the total time, and 2 or more adds
  // the time of each step.
  if (print != 0 && mp_master())
    std::printf("\n Integral Transformation:\n N=%3d, Nc=%2d, No=%2d, Nv=%3d\n", n, nc, no, nv);
  const char* overall = "integral transformation";
  reset_timers(overall);
  timer(overall, '-');
  // Columns are ordered core, occupied, virtual: nc = 1 and no = 4 put the o space at column 1 and
  // the v space at column 5.
  const int of = nc, vf = nc + no;
  // Each half-transformed Fock matrix is made once and then finished with different left spaces,
  // so Fno must exist before Foo and Fvo, and Fnv before Fvv.
  motrans_fock_half(r.Fno, r.fock, r.mos, n, of, no);
  motrans_fock_half(r.Fnv, r.fock, r.mos, n, vf, nv);
  motrans_mo_block(r.Foo, r.Fno, r.mos, n, of, no, no);
  motrans_diagonal(r.eo, r.Foo, no);
  // The core blocks and Fvo are made for singles alone; with singles 0 the records Fnc, Fcc, Foc,
  // Fvc, Fvo and ec are not written here.
  if (singles != 0) {
    motrans_fock_half(r.Fnc, r.fock, r.mos, n, 0, nc);
    motrans_mo_block(r.Fcc, r.Fnc, r.mos, n, 0, nc, nc);
    motrans_diagonal(r.ec, r.Fcc, nc);
    motrans_mo_block(r.Foc, r.Fnc, r.mos, n, of, no, nc);
    motrans_mo_block(r.Fvc, r.Fnc, r.mos, n, vf, nv, nc);
    motrans_mo_block(r.Fvo, r.Fno, r.mos, n, vf, nv, no);
  }
  motrans_mo_block(r.Fvv, r.Fnv, r.mos, n, vf, nv, nv);
  motrans_diagonal(r.ev, r.Fvv, nv);

  step_plan p;
  p.r = r;
  p.n = n, p.of = of, p.no = no, p.vf = vf, p.nv = nv;
  p.singles = singles != 0;
  p.level = level;
  p.report_steps = print >= 2;
  run_steps(p);
  timer(overall, '+');
  if (print != 0) timer(overall, 'r');
}

} // namespace

void motrans_closed(const motrans_closed_names& r, int n, int nc, int no, int nv, int singles,
                    int level, int print) {
  closed_steps(r, n, nc, no, nv, singles, level, print);
}

// Runs the common steps for the leading no and nv orbitals of larger spaces of NO and NV, and
// carries a second chain over the full spaces inside steps 3, 8 and 14.
void motrans_local(const motrans_local_names& x, int n, int nc, int no, int nv, int NO, int NV,
                   int singles, int level) {
  if (mp_master())
    std::printf("\n Integral Transformation:\n N=%3d, Nc=%2d, No=%2d, Nv=%3d, NO=%2d, NV=%3d\n", n,
                nc, no, nv, NO, NV);
  const char* overall = "Integral Transformation";
  reset_timers(overall);
  timer(overall, '-');
  // The v space starts after all NO orbitals, not after the no leading ones: with nc = 1, no = 3,
  // NO = 5 the o columns are 1 to 3, the O columns 1 to 5 and V begins at 6.
  const int of = nc, vf = nc + NO;
  motrans_fock_half(x.FnO, x.fock, x.mos, n, of, NO);
  motrans_fock_half(x.FnV, x.fock, x.mos, n, vf, NV);
  motrans_mo_block(x.FOO, x.FnO, x.mos, n, of, NO, NO);
  // Both sizes come from the same half-transformed record; the small block uses its first no
  // orbitals. The orbital energies eo and ev are taken from the large blocks and have NO and NV
  // entries.
  motrans_mo_block(x.Foo, x.FnO, x.mos, n, of, no, no);
  motrans_diagonal(x.eo, x.FOO, NO);
  if (singles != 0) motrans_mo_block(x.Fvo, x.FnO, x.mos, n, vf, nv, no);
  motrans_mo_block(x.FVV, x.FnV, x.mos, n, vf, NV, NV);
  motrans_mo_block(x.Fvv, x.FnV, x.mos, n, vf, nv, nv);
  motrans_diagonal(x.ev, x.FVV, NV);

  step_plan p;
  p.r.integrals = x.integrals, p.r.fock = x.fock, p.r.mos = x.mos;
  // The o rows of the first quarter are the first No rows of the O record.
  p.r.Rnnno = x.RnnnO, p.r.Rnnnv = x.Rnnnv, p.r.Rnnoo = x.Rnnoo, p.r.Rnono = x.Rnono;
  p.r.Rnvno = x.Rnvno, p.r.Rnvnv = x.Rnvnv, p.r.Rnooo = x.Rnooo, p.r.Rnvoo = x.Rnvoo;
  p.r.Rnovo = x.Rnovo, p.r.Rnvvo = x.Rnvvo, p.r.Rnvvv = x.Rnvvv, p.r.Roooo = x.Roooo;
  p.r.Rvooo = x.Rvooo, p.r.Rvvoo = x.Rvvoo, p.r.Rvovo = x.Rvovo, p.r.Rvvvo = x.Rvvvo;
  p.r.Rvvvv = x.Rvvvv;
  p.n = n, p.of = of, p.no = no, p.vf = vf, p.nv = nv;
  p.singles = singles != 0;
  p.level = level;
  p.report_steps = true;
  // Step 1 must produce all NO rows, because the full-space chain reads them; the common steps
  // that follow pass no and use the leading rows only.
  p.replace[1] = [&] { sint_transform_nnnj(x.RnnnO, x.integrals, x.mos, n, of, NO); };
  // First link of the full-space chain RnnOO, RnVOO, RVVOO. It hangs on steps 3, 8 and 14 because
  // these run for every level and with or without singles, so no link can be skipped.
  p.before[3] = [&] { motrans_rows_pair_outer(x.RnnOO, x.RnnnO, x.mos, n, of, n, NO, NO); };
  p.before[8] = [&] { motrans_rows_dense_second(x.RnVOO, x.RnnOO, x.mos, n, vf, NV, NO, NO); };
  p.before[14] = [&] { motrans_rows_first_index(x.RVVOO, x.RnVOO, x.mos, n, vf, NV, NV, NO, NO); };
  run_steps(p);
  timer(overall, '+');
  timer(overall, 'r');
}

// Here nu counts all virtuals from vf on and nv the leading part of them. The pair records of step
// 14 are needed in both sizes, the other integrals only in the smaller one.
void motrans_two_space(const motrans_two_space_names& x, int n, int nc, int no, int nv, int nu) {
  if (mp_master())
    std::printf("\n integral transformation: N=%3d, Nc=%2d, No=%2d, Nv=%3d,%3d\n", n, nc, no, nv,
                nu - nv);
  const char* overall = "Integral Transformation";
  reset_timers(overall);
  timer(overall, '-');
  const int of = nc, vf = nc + no;
  motrans_fock_half(x.Fno, x.fock, x.mos, n, of, no);
  // Only the large virtual space is half-transformed, so Fuu and eu cover all nu orbitals.
  motrans_fock_half(x.Fnu, x.fock, x.mos, n, vf, nu);
  motrans_mo_block(x.Foo, x.Fno, x.mos, n, of, no, no);
  motrans_diagonal(x.eo, x.Foo, no);
  motrans_mo_block(x.Fuu, x.Fnu, x.mos, n, vf, nu, nu);
  motrans_diagonal(x.eu, x.Fuu, nu);

  step_plan p;
  p.r.integrals = x.integrals, p.r.fock = x.fock, p.r.mos = x.mos;
  p.r.Rnnno = x.Rnnno, p.r.Rnnnv = x.Rnnnv, p.r.Rnnoo = x.Rnnoo, p.r.Rnono = x.Rnono;
  p.r.Rnvno = x.Rnvno, p.r.Rnvnv = x.Rnvnv, p.r.Rnooo = x.Rnooo, p.r.Rnovo = x.Rnovo;
  // Rnvoo and Rvvoo are left unset in the plan's names: the only common steps that use them are 8
  // and 14, and both are replaced below.
  p.r.Rnvvo = x.Rnvvo, p.r.Rnvvv = x.Rnvvv, p.r.Roooo = x.Roooo, p.r.Rvooo = x.Rvooo;
  p.r.Rvovo = x.Rvovo, p.r.Rvvvo = x.Rvvvo, p.r.Rvvvv = x.Rvvvv;
  p.n = n, p.of = of, p.no = no, p.vf = vf, p.nv = nv;
  // Singles together with level 4 switches on all 17 steps.
  p.singles = true;
  p.level = 4;
  p.report_steps = true;
  // Same source and operation as the common step, widened from nv to nu rows so that step 14 can
  // build the full nu by nu blocks.
  p.replace[8] = [&] { motrans_rows_dense_second(x.Rnuoo, x.Rnnoo, x.mos, n, vf, nu, no, no); };
  p.replace[14] = [&] {
    motrans_rows_first_index(x.Ruuoo, x.Rnuoo, x.mos, n, vf, nu, nu, no, no);
    // The small record is cut out of the large one instead of being transformed again, so the copy
    // has to follow the transformation above.
    rec_copy_pair_subblocks(x.Ruuoo, x.Rvvoo, no, nu, no, nv, 1);
  };
  run_steps(p);
  timer(overall, '+');
  timer(overall, 'r');
}

// Both spins share the core count, so their occupied spaces start together, but the virtual ones
// do not: nc = 1, noa = 5, nob = 4 give va = 6 and vb = 5. In the two-letter record suffixes the
// first letter is the spin of the coefficients applied to the newer pair, and the second is the
// spin of the half-transformed source.
void motrans_open(const motrans_open_names& x, int n, int nc, int noa, int nob, int nva, int nvb,
                  int level) {
  if (mp_master())
    std::printf("\n Integral Transformation:\n N=%3d, Nc=%2d, No=%2d,%2d, Nv=%3d,%3d\n", n, nc, noa,
                nob, nva, nvb);
  for (const char* label : {"(nn|no)", "(nn|nv)", "(nn|oo)", "(nn|vo)", "(nn|vv)"})
    timer(std::string("integral transformation ") + label, '0');
  const std::string_view V = x.integrals, Ca = x.mos_a, Cb = x.mos_b;
  // First orbital of the occupied (o) and virtual (v) space of each spin.
  const int oa = nc, ob = nc, va = nc + noa, vb = nc + nob;
  motrans_fock_half(x.Fnoa, x.fock_a, Ca, n, oa, noa);
  motrans_fock_half(x.Fnob, x.fock_b, Cb, n, ob, nob);
  motrans_fock_half(x.Fnva, x.fock_a, Ca, n, va, nva);
  motrans_fock_half(x.Fnvb, x.fock_b, Cb, n, vb, nvb);
  motrans_mo_block(x.Fooa, x.Fnoa, Ca, n, oa, noa, noa);
  motrans_mo_block(x.Foob, x.Fnob, Cb, n, ob, nob, nob);
  motrans_mo_block(x.Fvoa, x.Fnoa, Ca, n, va, nva, noa);
  motrans_mo_block(x.Fvob, x.Fnob, Cb, n, vb, nvb, nob);
  motrans_mo_block(x.Fvva, x.Fnva, Ca, n, va, nva, nva);
  motrans_mo_block(x.Fvvb, x.Fnvb, Cb, n, vb, nvb, nvb);
  motrans_diagonal(x.eoa, x.Fooa, noa);
  motrans_diagonal(x.eob, x.Foob, nob);
  motrans_diagonal(x.eva, x.Fvva, nva);
  motrans_diagonal(x.evb, x.Fvvb, nvb);

  // Guards the chain (nn|nv), (nn|vv), (nv|vv), (vv|vv), whose records are read by no other step
  // here; the remaining steps run at every level.
  const bool four = level == 4;
  // Runs the body at once, so capturing by reference is fine, and brackets all spin cases of a
  // step in one timer.
  const auto step = [](const char* label, const std::function<void()>& run) {
    const std::string name = std::string("integral transformation ") + label;
    timer(name, '-');
    run();
    timer(name, '+');
    timer(name, 'r');
  };
  step("(nn|no)", [&] {
    sint_transform_nnnj(x.Rnnnoa, V, Ca, n, oa, noa);
    sint_transform_nnnj(x.Rnnnob, V, Cb, n, ob, nob);
  });
  if (four)
    step("(nn|nv)", [&] {
      sint_transform_nnnj(x.Rnnnva, V, Ca, n, va, nva);
      sint_transform_nnnj(x.Rnnnvb, V, Cb, n, vb, nvb);
    });
  // Unlike the closed-shell sequence, no record with two untransformed indices beside an oo pair
  // is made: this half-transformed record of one spin serves partners of either spin in the steps
  // below.
  step("(nn|oo)", [&] {
    motrans_rows_block_index(x.Rnonoa, x.Rnnnoa, Ca, n, oa, noa, noa);
    motrans_rows_block_index(x.Rnonob, x.Rnnnob, Cb, n, ob, nob, nob);
  });
  step("(nn|vo)", [&] {
    motrans_rows_block_index(x.Rnvnoa, x.Rnnnoa, Ca, n, va, nva, noa);
    motrans_rows_block_index(x.Rnvnob, x.Rnnnob, Cb, n, vb, nvb, nob);
  });
  if (four)
    step("(nn|vv)", [&] {
      motrans_rows_block_index(x.Rnvnva, x.Rnnnva, Ca, n, va, nva, nva);
      motrans_rows_block_index(x.Rnvnvb, x.Rnnnvb, Cb, n, vb, nvb, nvb);
    });
  // All four spin pairs are needed: ba has no (oo|oo) record of its own but is the source of
  // Rvoooba.
  step("(no|oo)", [&] {
    motrans_rows_pair_outer(x.Rnoooaa, x.Rnonoa, Ca, n, oa, noa, noa, noa);
    motrans_rows_pair_outer(x.Rnoooba, x.Rnonoa, Cb, n, ob, noa, nob, noa);
    motrans_rows_pair_outer(x.Rnoooab, x.Rnonob, Ca, n, oa, nob, noa, nob);
    motrans_rows_pair_outer(x.Rnooobb, x.Rnonob, Cb, n, ob, nob, nob, nob);
  });
  step("(nv|oo)", [&] {
    motrans_rows_pair_inner(x.Rnovoaa, x.Rnonoa, Ca, n, va, nva, noa, noa);
    motrans_rows_pair_inner(x.Rnovoba, x.Rnonoa, Cb, n, vb, nvb, noa, noa);
    motrans_rows_pair_inner(x.Rnovoab, x.Rnonob, Ca, n, va, nva, nob, nob);
    motrans_rows_pair_inner(x.Rnovobb, x.Rnonob, Cb, n, vb, nvb, nob, nob);
  });
  // No ba case is made, since the later steps read only aa, ab and bb from this record: for Rvvoo,
  // and as exchange source for Rvooo and Rvovo.
  step("(no|vo)", [&] {
    motrans_rows_pair_outer(x.Rnvooaa, x.Rnvnoa, Ca, n, oa, nva, noa, noa);
    motrans_rows_pair_outer(x.Rnvooab, x.Rnvnob, Ca, n, oa, nvb, noa, nob);
    motrans_rows_pair_outer(x.Rnvoobb, x.Rnvnob, Cb, n, ob, nvb, nob, nob);
  });
  step("(nv|vo)", [&] {
    motrans_rows_pair_outer(x.Rnvvoaa, x.Rnvnoa, Ca, n, va, nva, nva, noa);
    motrans_rows_pair_outer(x.Rnvvoba, x.Rnvnoa, Cb, n, vb, nva, nvb, noa);
    motrans_rows_pair_outer(x.Rnvvoab, x.Rnvnob, Ca, n, va, nvb, nva, nob);
    motrans_rows_pair_outer(x.Rnvvobb, x.Rnvnob, Cb, n, vb, nvb, nvb, nob);
  });
  if (four)
    step("(nv|vv)", [&] {
      motrans_rows_pair_outer(x.Rnvvvaa, x.Rnvnva, Ca, n, va, nva, nva, nva);
      motrans_rows_pair_outer(x.Rnvvvab, x.Rnvnvb, Ca, n, va, nvb, nva, nvb);
      motrans_rows_pair_outer(x.Rnvvvbb, x.Rnvnvb, Cb, n, vb, nvb, nvb, nvb);
    });
  // The last argument is -1 for same-spin records whose first two indices share a space, here and
  // for Rvvoo, Rvvvo and Rvvvv; mixed-spin records take 1.
  step("(oo|oo)", [&] {
    motrans_rows_first_index_u(x.Rooooaa, x.Rnoooaa, Ca, n, oa, noa, noa, noa, noa, -1);
    motrans_rows_first_index_u(x.Roooobb, x.Rnooobb, Cb, n, ob, nob, nob, nob, nob, -1);
    motrans_rows_first_index_u(x.Rooooab, x.Rnoooab, Ca, n, oa, noa, nob, noa, nob, 1);
  });
  // With v and o as the first two indices, the exchange partner of a same-spin record lies in a
  // different source, Rnvoo. Hence the factor 1 and a separate exchange call, which must come
  // after the record has been written. The ba and ab records get no exchange.
  step("(vo|oo)", [&] {
    motrans_rows_first_index_u(x.Rvoooaa, x.Rnoooaa, Ca, n, va, nva, noa, noa, noa, 1);
    motrans_rows_exchange_sub(x.Rvoooaa, x.Rnvooaa, Ca, n, oa, nva, noa, noa, noa);
    motrans_rows_first_index_u(x.Rvooobb, x.Rnooobb, Cb, n, vb, nvb, nob, nob, nob, 1);
    motrans_rows_exchange_sub(x.Rvooobb, x.Rnvoobb, Cb, n, ob, nvb, nob, nob, nob);
    motrans_rows_first_index_u(x.Rvoooba, x.Rnoooba, Cb, n, vb, nvb, noa, nob, noa, 1);
    motrans_rows_first_index_u(x.Rvoooab, x.Rnoooab, Ca, n, va, nva, nob, noa, nob, 1);
  });
  step("(vo|vo)", [&] {
    motrans_rows_first_index_u(x.Rvvooaa, x.Rnvooaa, Ca, n, va, nva, nva, noa, noa, -1);
    motrans_rows_first_index_u(x.Rvvoobb, x.Rnvoobb, Cb, n, vb, nvb, nvb, nob, nob, -1);
    motrans_rows_first_index_u(x.Rvvooab, x.Rnvooab, Ca, n, va, nva, nvb, noa, nob, 1);
  });
  // Same two-stage scheme as for Rvooo, this time with the virtual coefficients in the exchange
  // call.
  step("(vv|oo)", [&] {
    motrans_rows_first_index_u(x.Rvovoaa, x.Rnovoaa, Ca, n, va, nva, nva, noa, noa, 1);
    motrans_rows_exchange_sub(x.Rvovoaa, x.Rnvooaa, Ca, n, va, nva, nva, noa, noa);
    motrans_rows_first_index_u(x.Rvovobb, x.Rnovobb, Cb, n, vb, nvb, nvb, nob, nob, 1);
    motrans_rows_exchange_sub(x.Rvovobb, x.Rnvoobb, Cb, n, vb, nvb, nvb, nob, nob);
    motrans_rows_first_index_u(x.Rvovoba, x.Rnovoba, Cb, n, vb, nvb, nvb, noa, noa, 1);
    motrans_rows_first_index_u(x.Rvovoab, x.Rnovoab, Ca, n, va, nva, nva, nob, nob, 1);
  });
  step("(vv|vo)", [&] {
    motrans_rows_first_index_u(x.Rvvvoaa, x.Rnvvoaa, Ca, n, va, nva, nva, nva, noa, -1);
    motrans_rows_first_index_u(x.Rvvvobb, x.Rnvvobb, Cb, n, vb, nvb, nvb, nvb, nob, -1);
    motrans_rows_first_index_u(x.Rvvvoba, x.Rnvvoba, Cb, n, vb, nvb, nva, nvb, noa, 1);
    motrans_rows_first_index_u(x.Rvvvoab, x.Rnvvoab, Ca, n, va, nva, nvb, nva, nob, 1);
  });
  if (four)
    step("(vv|vv)", [&] {
      motrans_rows_first_index_u(x.Rvvvvaa, x.Rnvvvaa, Ca, n, va, nva, nva, nva, nva, -1);
      motrans_rows_first_index_u(x.Rvvvvbb, x.Rnvvvbb, Cb, n, vb, nvb, nvb, nvb, nvb, -1);
      motrans_rows_first_index_u(x.Rvvvvab, x.Rnvvvab, Ca, n, va, nva, nvb, nva, nvb, 1);
    });
}

// The closed-shell chain of steps 1, 3, 7 and 12 with the window of m orbitals from `first` in
// place of the o space. Each call reads the record of the one before, and the last packs Roooo
// into `packed`.
void motrans_active(const motrans_active_names& r, std::string_view packed, int n, int first,
                    int m) {
  sint_transform_nnnj(r.Rnnno, r.integrals, r.mos, n, first, m);
  motrans_rows_pair_outer(r.Rnnoo, r.Rnnno, r.mos, n, first, n, m, m);
  motrans_rows_dense_second(r.Rnooo, r.Rnnoo, r.mos, n, first, m, m, m);
  motrans_rows_first_index(r.Roooo, r.Rnooo, r.mos, n, first, m, m, m, m);
  motrans_rows_to_packed4(packed, r.Roooo, m);
}

// Steps 1, 3, 8 and 14 alone, the shortest path to Rvvoo; the caller gets no Fock blocks, orbital
// energies or timings from it.
void motrans_vovo(const motrans_vovo_names& r, int n, int nc, int no, int nv) {
  const int of = nc, vf = nc + no;
  sint_transform_nnnj(r.Rnnno, r.integrals, r.mos, n, of, no);
  // The n in the sixth place keeps the second index in the AO basis; the next call takes it to the
  // virtual space.
  motrans_rows_pair_outer(r.Rnnoo, r.Rnnno, r.mos, n, of, n, no, no);
  motrans_rows_dense_second(r.Rnvoo, r.Rnnoo, r.mos, n, vf, nv, no, no);
  motrans_rows_first_index(r.Rvvoo, r.Rnvoo, r.mos, n, vf, nv, nv, no, no);
}

} // namespace molvane
