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
  std::function<void()> replace[18], before[18];
};

void reset_timers(const char* overall) {
  for (int s = 1; s <= 17; ++s) timer(step_timer(s), '0');
  timer(overall, '0');
}

void run_steps(const step_plan& p) {
  const auto& r = p.r;
  const int n = p.n, of = p.of, no = p.no, vf = p.vf, nv = p.nv;
  const bool s = p.singles, three = p.singles && p.level > 2, four = p.level == 4;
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
  const bool when[18] = {false, true,  four, true, true, three, four, true,  true,
                         true,  three, four, true, s,    true,  true, three, four};
  for (int k = 1; k <= 17; ++k) {
    if (!when[k]) continue;
    const std::string name = step_timer(k);
    timer(name, '-');
    if (p.before[k]) p.before[k]();
    (p.replace[k] ? p.replace[k] : common[k])();
    timer(name, '+');
    if (p.report_steps) timer(name, 'r');
  }
}

} // namespace

void motrans_closed(const motrans_closed_names& r, int n, int nc, int no, int nv, int singles,
                    int level, int print) {
  if (print != 0 && mp_master())
    std::printf("\n Integral Transformation:\n N=%3d, Nc=%2d, No=%2d, Nv=%3d\n", n, nc, no, nv);
  const char* overall = "integral transformation";
  reset_timers(overall);
  timer(overall, '-');
  const int of = nc, vf = nc + no;
  motrans_fock_half(r.Fno, r.fock, r.mos, n, of, no);
  motrans_fock_half(r.Fnv, r.fock, r.mos, n, vf, nv);
  motrans_mo_block(r.Foo, r.Fno, r.mos, n, of, no, no);
  motrans_diagonal(r.eo, r.Foo, no);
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

void motrans_local(const motrans_local_names& x, int n, int nc, int no, int nv, int NO, int NV,
                   int singles, int level) {
  if (mp_master())
    std::printf("\n Integral Transformation:\n N=%3d, Nc=%2d, No=%2d, Nv=%3d, NO=%2d, NV=%3d\n", n,
                nc, no, nv, NO, NV);
  const char* overall = "Integral Transformation";
  reset_timers(overall);
  timer(overall, '-');
  const int of = nc, vf = nc + NO;
  motrans_fock_half(x.FnO, x.fock, x.mos, n, of, NO);
  motrans_fock_half(x.FnV, x.fock, x.mos, n, vf, NV);
  motrans_mo_block(x.FOO, x.FnO, x.mos, n, of, NO, NO);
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
  p.replace[1] = [&] { sint_transform_nnnj(x.RnnnO, x.integrals, x.mos, n, of, NO); };
  p.before[3] = [&] { motrans_rows_pair_outer(x.RnnOO, x.RnnnO, x.mos, n, of, n, NO, NO); };
  p.before[8] = [&] { motrans_rows_dense_second(x.RnVOO, x.RnnOO, x.mos, n, vf, NV, NO, NO); };
  p.before[14] = [&] { motrans_rows_first_index(x.RVVOO, x.RnVOO, x.mos, n, vf, NV, NV, NO, NO); };
  run_steps(p);
  timer(overall, '+');
  timer(overall, 'r');
}

void motrans_two_space(const motrans_two_space_names& x, int n, int nc, int no, int nv, int nu) {
  if (mp_master())
    std::printf("\n integral transformation: N=%3d, Nc=%2d, No=%2d, Nv=%3d,%3d\n", n, nc, no, nv,
                nu - nv);
  const char* overall = "Integral Transformation";
  reset_timers(overall);
  timer(overall, '-');
  const int of = nc, vf = nc + no;
  motrans_fock_half(x.Fno, x.fock, x.mos, n, of, no);
  motrans_fock_half(x.Fnu, x.fock, x.mos, n, vf, nu);
  motrans_mo_block(x.Foo, x.Fno, x.mos, n, of, no, no);
  motrans_diagonal(x.eo, x.Foo, no);
  motrans_mo_block(x.Fuu, x.Fnu, x.mos, n, vf, nu, nu);
  motrans_diagonal(x.eu, x.Fuu, nu);

  step_plan p;
  p.r.integrals = x.integrals, p.r.fock = x.fock, p.r.mos = x.mos;
  p.r.Rnnno = x.Rnnno, p.r.Rnnnv = x.Rnnnv, p.r.Rnnoo = x.Rnnoo, p.r.Rnono = x.Rnono;
  p.r.Rnvno = x.Rnvno, p.r.Rnvnv = x.Rnvnv, p.r.Rnooo = x.Rnooo, p.r.Rnovo = x.Rnovo;
  p.r.Rnvvo = x.Rnvvo, p.r.Rnvvv = x.Rnvvv, p.r.Roooo = x.Roooo, p.r.Rvooo = x.Rvooo;
  p.r.Rvovo = x.Rvovo, p.r.Rvvvo = x.Rvvvo, p.r.Rvvvv = x.Rvvvv;
  p.n = n, p.of = of, p.no = no, p.vf = vf, p.nv = nv;
  p.singles = true;
  p.level = 4;
  p.report_steps = true;
  p.replace[8] = [&] { motrans_rows_dense_second(x.Rnuoo, x.Rnnoo, x.mos, n, vf, nu, no, no); };
  p.replace[14] = [&] {
    motrans_rows_first_index(x.Ruuoo, x.Rnuoo, x.mos, n, vf, nu, nu, no, no);
    rec_copy_pair_subblocks(x.Ruuoo, x.Rvvoo, no, nu, no, nv, 1);
  };
  run_steps(p);
  timer(overall, '+');
  timer(overall, 'r');
}

} // namespace molvane
