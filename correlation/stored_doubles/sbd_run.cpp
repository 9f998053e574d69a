// The drivers CCD_OLD and CID_OLD on the spin-blocked pair records, closed shell and unrestricted.
#include "chem/print.h"
#include "chem/records.h"
#include "correlation/densities/pair_density.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/mp2/stored/cphf_zvector_stored.h"
#include "correlation/relax/hf_response.h"
#include "correlation/stored_doubles/sbd.h"
#include "correlation/stored_doubles/sbd_density.h"
#include "correlation/stored_doubles/sbd_open.h"
#include "correlation/stored_doubles/sbd_support.h"
#include "integrals/two_electron/sint_density.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/diis.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The titles serve as the timers' keys: the '0' before the iteration, the '-' and '+' around each
// term and the closing 'r' must all pass the same string.
constexpr std::string_view timer_ijkl = "CI contributions <ij||kl>";
constexpr std::string_view timer_acik = "CI contributions <ac||ik>";
constexpr std::string_view timer_abcd = "CI contributions <ab||cd>";
constexpr std::string_view timer_cc = "CC contributions";

// The two methods share the linear terms. ccd adds the quadratic ones and uses the Q records; cid
// prints its DIIS coefficients and T0 and can go on to densities.
enum class method { ccd, cid };

// Counts of the closed-shell path. run sets nv = n - Nc - no, while sbd_cid_iterate takes nv from
// its caller and checks nothing, so the caller has to keep the four consistent.
struct counts {
  int Nc, no, nv, n;
};

// Values printed with 8 decimals: what rounds to zero prints unsigned (the sign of the rounding
// noise of an empty same-spin block differs with the number of processes).
double p8(double v) {
  return print_zero_unsigned(v, 8);
}

// Node 0 prints one iteration's block: per spin part <R|T>, sqrt <T|T>, sqrt <G|G>, then E and
// the norms of the sums.
void print_iteration(const double rt[3], const double tt[3], const double gg[3], double E) {
  if (!mp_master()) return;
  const char* label[3] = {"aa", "bb", "ab"};
  // tt and gg arrive as squared norms and the roots are taken here. The total is the root of the
  // summed squares, not the sum of the printed parts: tt = 0.01, 0.01, 0.04 prints 0.1, 0.1, 0.2
  // and a total of 0.24494897.
  for (int k = 0; k < 3; ++k)
    std::printf(" E%s = %12.8lf T%s = %12.8lf G%s = %12.8lf\n", label[k], p8(rt[k]), label[k],
                p8(std::sqrt(tt[k])), label[k], p8(std::sqrt(gg[k])));
  std::printf(" E   = %12.8lf T   = %12.8lf G   = %12.8lf\n", p8(E),
              p8(std::sqrt(tt[0] + tt[1] + tt[2])), p8(std::sqrt(gg[0] + gg[1] + gg[2])));
  std::fflush(stdout);
}

double sum3(const double x[3]) {
  return x[0] + x[1] + x[2];
}

// Runs body between the '-' and '+' calls of its timer. The extra 'r' comes in iteration 0 only;
// the drivers issue the 'r' for the whole run after their loops.
void timed(std::string_view name, int it, auto&& body) {
  timer(name, '-');
  body();
  timer(name, '+');
  if (it == 0) timer(name, 'r');
}

// The residual G of the current T: the linear terms and, for CCD, the quadratic ones.
void residual(method m, const sbd_run_args& args, const counts& c, int it) {
  const int no = c.no, nv = c.nv;
  // The old factor 0 and new factor 1 overwrite G with the integrals R, so nothing of the previous
  // iteration survives; the later calls in this function add to it.
  sbd_axpy("Gvovopq", "Rvovopq", 0.0, 1.0, 0, 0, no, nv, 0);
  // Adds the orbital-energy differences times T, the diagonal term. The last argument 1 multiplies
  // by the difference; the amplitude updates pass -1 to divide by it.
  sbd_denominators("Gvovopq", "Tvovopq", args.ea, 1.0, 1.0, c.Nc, no, nv, 1);
  timed(timer_ijkl, it, [&] { sbd_term_ijkl("Gvovopq", "Tvovopq", "Roooopq", no, nv); });
  timed(timer_acik, it, [&] { sbd_term_acik("Gvovopq", "Tvovopq", "Rvvoopq", "Rvovopq", no, nv); });
  timed(timer_abcd, it, [&] {
    const std::string_view A = m == method::ccd ? "Anonopq" : "Ann";
    sbd_term_abcd("Gvovopq", "Tvovopq", args.integrals, args.Ca, A, "Dnn", "Fnn", c.Nc, no, nv,
                  c.n);
    // Symmetrizes everything G holds so far, so it has to follow the three linear terms. The CC
    // terms below are added afterwards and do not pass through it.
    sbd_symmetrize_pairs("Gvovopq", no, nv);
  });
  if (m != method::ccd) return;
  timed(timer_cc, it, [&] {
    // The two builders form the Q intermediates from R and the current T, and the two term calls
    // then contract them into G. Builders must come first, or G would be formed from the previous
    // iteration's amplitudes.
    sbd_cc_oooo("Qoooopq", "Rvovopq", "Tvovopq", no, nv);
    sbd_cc_vovo("Rvovopq", "Tvovopq", "Qvovopp", "Qvovop", "Qoopp", "Qvvpp", no, nv);
    sbd_cc_term_oooo("Gvovopq", "Tvovopq", "Qoooopq", no, nv);
    sbd_cc_term_vovo("Gvovopq", "Tvovopq", "Qvovopp", "Qvovop", "Qoopp", "Qvvpp", no, nv);
  });
}

// Stops every node when node 0's energy or residual norm is not finite.
void check_finite(std::string_view name, double E, double g) {
  // E is formed on node 0 alone, so only that node judges; the others hold 0 until the broadcast.
  // All nodes then enter the collective stop together. A NaN norm would otherwise just fail the
  // threshold comparison and the loop would run on to its limit.
  int bad = mp_master() && !(std::isfinite(E) && std::isfinite(g)) ? 1 : 0;
  mp_bcast(&bad, 1);
  if (bad)
    mp_fatal_collective("\n %s: the energy or the residual norm is not finite (a vanishing "
                        "orbital-energy denominator?)\n",
                        std::string(name).c_str());
}

// The iteration; returns node 0's last energy, the last <T|T> (closed-shell total) and whether
// it converged (every node).
bool iterate(method m, const sbd_run_args& args, const counts& c, double* E_out, double* tt_out,
             const char* label = " Iteration") {
  const int no = c.no, nv = c.nv;
  const std::string_view name = m == method::ccd ? "CCD_OLD" : "CID_OLD";
  // B is the lower triangle of the 4 by 4 matrix of residual overlaps, packed by rows into 10
  // values, and lives through all iterations because each pass renews only the entries of one
  // slot.
  double B[10] = {}, coef[4] = {};
  // stored counts the filled history slots, 4 at most; q is the slot the next T and G are written
  // to.
  int stored = 0, q = 0;
  double E = 0.0, tt_sum = 0.0;
  int converged = 0;
  for (int it = 0; it < args.limit; ++it) {
    if (mp_master()) {
      std::printf("%s %2d:\n", label, it);
      std::fflush(stdout);
    }
    // G has to be rebuilt first: T was changed at the end of the previous pass, and the energy and
    // the norm below both belong to the T of this pass.
    residual(m, args, c, it);
    double tt[3] = {}, rt[3] = {}, gt[3] = {}, gg[3] = {};
    sbd_closed_dot("Tvovopq", "Tvovopq", tt, no, nv);
    sbd_closed_dot("Rvovopq", "Tvovopq", rt, no, nv);
    sbd_closed_dot("Gvovopq", "Tvovopq", gt, no, nv);
    tt_sum = sum3(tt);
    // The projected energy over the norm of the reference plus doubles, with the reference counted
    // as 1. G still contains R and the diagonal term here. With sums rt = -0.30, gt = 0.02 and tt
    // = 0.12, E = -0.28 / 1.12 = -0.25. Other nodes keep E = 0.
    if (mp_master()) E = (sum3(rt) + sum3(gt)) / (1.0 + tt_sum);
    // Turns G into the residual proper, which vanishes at a solution. This must come after gt was
    // taken, since the energy needs G without the shift, and before gg, which decides convergence.
    sbd_axpy("Gvovopq", "Tvovopq", 1.0, -E, 0, 0, no, nv, 0);
    sbd_closed_dot("Gvovopq", "Gvovopq", gg, no, nv);
    const double g = std::sqrt(sum3(gg));
    print_iteration(rt, tt, gg, E);
    // Only node 0 compares; the broadcast below gives every node the same answer, so that all
    // leave the loop in the same pass and none is left alone in a collective call.
    converged = mp_master() && g <= args.threshold ? 1 : 0;
    check_finite(name, E, g);
    mp_bcast(&converged, 1);
    // Leaving before the update also in the last allowed pass keeps T, E and <T|T> consistent: the
    // record still holds the amplitudes that the returned values were computed from.
    if (converged || it == args.limit - 1) break;
    // DIIS over four slots of T and G.
    sbd_axpy("TpqK", "Tvovopq", 0.0, 1.0, q, 0, no, nv, 0);
    sbd_axpy("GpqK", "Gvovopq", 0.0, 1.0, q, 0, no, nv, 0);
    stored = std::min(stored + 1, 4);
    // Slot q is the only one that changed, so its overlaps with the filled slots are the only
    // entries of B to renew. The pair (q, q) is included, as stored already counts slot q.
    for (int l = 0; l < stored; ++l) {
      double S = 0, O = 0;
      sbd_dot("GpqK", "GpqK", &S, &O, l, q, no, nv);
      const int hi = std::max(l, q), lo = std::min(l, q);
      // Row hi of the packed triangle starts at hi (hi + 1) / 2: slots 3 and 1 go to 3 * 4 / 2 + 1
      // = 7, and 3 with 3 to the last place, 9. The same-spin part S counts twice, for alpha-alpha
      // and beta-beta.
      B[hi * (hi + 1) / 2 + lo] = 2 * S + O;
    }
    // The coefficients are solved for on node 0 only; on the other nodes coef keeps its zeros.
    if (mp_master()) {
      diis_solve(std::span<const double>(B, 10), std::span<double>(coef, 4), stored);
      if (m == method::cid) diis_print(std::span<const double>(coef, 4), q, stored);
    }
    // Replaces T and G by the same linear combination of the stored slots. The factor 0 at l = 0
    // discards the current records, which loses nothing because both were copied into slot q
    // above.
    for (int l = 0; l < stored; ++l) {
      sbd_axpy("Tvovopq", "TpqK", l == 0 ? 0.0 : 1.0, coef[l], 0, l, no, nv, 0);
      sbd_axpy("Gvovopq", "GpqK", l == 0 ? 0.0 : 1.0, coef[l], 0, l, no, nv, 0);
    }
    // The slots are reused in a ring: passes 0 to 3 fill slots 0 to 3, and pass 4 overwrites slot
    // 0, the oldest.
    q = (q + 1) % 4;
    // The step T = T - G / Delta, taken from the extrapolated T with the extrapolated residual, so
    // it has to follow the loop that combines both.
    sbd_denominators("Tvovopq", "Gvovopq", args.ea, 1.0, -1.0, c.Nc, no, nv, -1);
  }
  *E_out = E, *tt_out = tt_sum;
  return converged != 0;
}

// Node 0 prints the driver's header and flushes.
void print_header(method m, int Nc, int noa, int nob, int nva, int nvb, i64 nt) {
  if (!mp_master()) return;
  std::printf(m == method::ccd ? "\n\n Coupled Cluster Equations with Double Substitutions:\n"
                               : "\n\n Configuration Interaction with Double Substitutions:\n");
  std::printf(" Nc= %2d, Noa= %2d, Nob= %2d, Nva= %3d, Nvb= %3d, NT= %lld\n", Nc, noa, nob, nva,
              nvb, static_cast<long long>(nt));
  std::fflush(stdout);
}

std::string_view title_of(method m) {
  return m == method::ccd ? "Coupled Cluster Equations" : "Configuration Interaction";
}

// The start of an unrestricted run: the header with NT, the method's timer started, the first
// quarters Rnnnop and Rnnnoq of both spins; returns the timer's title.
std::string_view open_start(method m, const sbd_run_args& args, i64 nt) {
  const int Nc = args.Nc, noa = args.Noa, nob = args.Nob, n = args.n;
  print_header(m, Nc, noa, nob, n - Nc - noa, n - Nc - nob, nt);
  // The title's timer is still running on return. The caller has to stop it with '+' under the
  // returned title and also has to free the two first-quarter records made here.
  const std::string_view title = title_of(m);
  timer(title, '0');
  timer(title, '-');
  timer_titled_step("integral transformation (nn|nj)", [&] {
    sint_transform_nnnj("Rnnnop", args.integrals, args.Ca, n, Nc, noa);
    sint_transform_nnnj("Rnnnoq", args.integrals, args.Cb, n, Nc, nob);
  });
  return title;
}

// CCD_OLD's unrestricted mode: the three spin blocks pp, qq, pq and the open-shell kernels, no
// DIIS.
void run_open_ccd(const sbd_run_args& args, double* energy) {
  const method m = method::ccd;
  const int Nc = args.Nc, noa = args.Noa, nob = args.Nob, n = args.n;
  const int nva = n - Nc - noa, nvb = n - Nc - nob;
  // Widened before the products for NT: with 50 occupied and 1000 virtual orbitals one same-spin
  // block has 2500000000 elements, more than a 32-bit int holds.
  const i64 Noa = noa, Nob = nob, Nva = nva, Nvb = nvb;
  const std::string_view title =
      open_start(m, args, Nva * Nva * Noa * Noa + Nvb * Nvb * Nob * Nob + Nva * Nvb * Noa * Nob);
  timer_titled_step("integral transformation (ai|bj)", [&] {
    sbd_transform_aibj_u("Roooopp", "Rooooqq", "Roooopq", "Rvovopp", "Rvovoqq", "Rvovopq",
                         "Rvvoopp", "Rvvooqq", "Rvvoopq", "Rvvooqp", "Rnnnop", "Rnnnoq", args.Ca,
                         args.Cb, n, Nc, noa, nob, nva, nvb);
  });
  for (const auto name : {timer_ijkl, timer_acik, timer_abcd, timer_cc}) timer(name, '0');
  // Each set is ordered alpha-alpha, beta-beta, alpha-beta, the order in which dot fills its parts
  // and print_iteration labels them.
  const sbd_spin_names R{"Rvovopp", "Rvovoqq", "Rvovopq"}, T{"Tvovopp", "Tvovoqq", "Tvovopq"},
      G{"Gvovopp", "Gvovoqq", "Gvovopq"};
  // Places 0 to 2 are the oooo intermediates and 3 to 8 the vovo ones. The calls below pick them
  // by index and the clean-up walks the array backwards, so a changed order has to be carried
  // through both.
  const std::string_view Q[9] = {"Qoooopp", "Qooooqq", "Qoooopq", "Qvovopp", "Qvovoqq",
                                 "Qvovopq", "Qvovoqp", "Qvovop",  "Qvovoq"};
  const auto dot = [&](const sbd_spin_names& X, const sbd_spin_names& Y, double parts[3]) {
    sbd_dot_u(X, Y, &parts[0], &parts[1], &parts[2], noa, nob, nva, nvb);
  };
  // Starts from the first-order amplitudes T = -R / Delta; the factor 0 ignores whatever T held.
  // <R|T> of these amplitudes is the second-order energy printed below.
  sbd_denominators_u(T, R, args.ea, args.eb, Nc, noa, nob, nva, nvb, -1, 0.0, -1.0);
  double E = 0.0, rt[3] = {}, tt[3] = {}, gt[3] = {}, gg[3] = {};
  dot(R, T, rt);
  dot(T, T, tt);
  sbd_print_second_order(rt, tt);
  for (int it = 0; it < args.limit; ++it) {
    if (mp_master()) {
      std::printf(" Iteration %2d:\n", it);
      std::fflush(stdout);
    }
    sbd_axpy_u(G, R, 0.0, 1.0, noa, nob, nva, nvb);
    sbd_denominators_u(G, T, args.ea, args.eb, Nc, noa, nob, nva, nvb, 1, 1.0, 1.0);
    timed(timer_ijkl, it,
          [&] { sbd_term_ijkl_u(G, T, "Roooopp", "Rooooqq", "Roooopq", noa, nob, nva, nvb); });
    timed(timer_acik, it, [&] {
      sbd_term_acik_u(G, T, "Rvvoopp", "Rvvooqq", "Rvvoopq", "Rvvooqp", "Rvovopq", noa, nob, nva,
                      nvb);
    });
    timed(timer_abcd, it, [&] {
      sbd_term_abcd_u(G, T, args.integrals, args.Ca, args.Cb, "Anonopp", "Anonoqq", "Anonopq",
                      "Dnn", "Fnn", Nc, noa, nob, nva, nvb, n);
    });
    timed(timer_cc, it, [&] {
      // As in the closed-shell residual, the intermediates are formed from the T of this pass
      // before the two term calls read them; T stays unchanged until the end of the pass.
      sbd_cc_oooo_u(Q[0], Q[1], Q[2], R, T, noa, nob, nva, nvb);
      sbd_cc_vovo_u(Q[3], Q[4], Q[5], Q[6], Q[7], Q[8], R, T, noa, nob, nva, nvb);
      sbd_cc_term_oooo_u(G, T, Q[0], Q[1], Q[2], noa, nob, nva, nvb);
      sbd_cc_term_vovo_u(G, T, Q[3], Q[4], Q[5], Q[6], Q[7], Q[8], noa, nob, nva, nvb);
    });
    dot(T, T, tt);
    dot(R, T, rt);
    dot(G, T, gt);
    if (mp_master()) E = (sum3(rt) + sum3(gt)) / (1.0 + sum3(tt));
    // gt had to be taken from G before this shift; gg must come after it, since convergence is
    // judged on the residual without E T.
    sbd_axpy_u(G, T, 1.0, -E, noa, nob, nva, nvb);
    dot(G, G, gg);
    const double g = std::sqrt(sum3(gg));
    print_iteration(rt, tt, gg, E);
    int converged = mp_master() && g <= args.threshold ? 1 : 0;
    check_finite("CCD_OLD", E, g);
    mp_bcast(&converged, 1);
    if (converged || it == args.limit - 1) break;
    // A plain step T = T - G / Delta with no history. It is skipped in the final pass, so T and
    // the printed energy stay matched.
    sbd_denominators_u(T, G, args.ea, args.eb, Nc, noa, nob, nva, nvb, -1, 1.0, -1.0);
  }
  if (mp_master()) {
    *energy += E;
    std::printf(" Total Energy = %16.10lf\n", *energy);
    std::fflush(stdout);
  }
  for (const auto name : {timer_ijkl, timer_acik, timer_abcd, timer_cc}) timer(name, 'r');
  // Freed in the reverse order of creation.
  for (int k = 8; k >= 0; --k) dic_free(Q[k]);
  for (const auto name : {"Gvovopq", "Gvovoqq", "Gvovopp", "Tvovopq", "Tvovoqq", "Tvovopp",
                          "Rvvoopq", "Rvvooqq", "Rvvooqp", "Rvvoopp", "Rvovopq", "Rvovoqq",
                          "Rvovopp", "Roooopq", "Rooooqq", "Roooopp", "Rnnnoq", "Rnnnop"})
    dic_free(name);
  timer(title, '+');
  timer(title, 'r');
}

// CID_OLD's unrestricted mode: the rows of each spin with their twins (the alpha-beta block by
// alpha rows, qp, and by beta rows, pq); no DIIS (the equal weights of its history printed all the
// same).
void run_open_cid(const sbd_run_args& args, double* energy) {
  const int Nc = args.Nc, noa = args.Noa, nob = args.Nob, n = args.n;
  const int nva = n - Nc - noa, nvb = n - Nc - nob;
  // Counts pairs of single excitations, so the alpha-beta block enters twice, as it is stored. For
  // Noa = 3, Nva = 4, Nob = 2, Nvb = 5: 12 + 10 = 22 and NT = 484 = 144 + 100 + 2 * 120, where the
  // CCD header would give 364.
  const i64 nt = i64{noa} * nva + i64{nob} * nvb;
  const std::string_view title = open_start(method::cid, args, nt * nt);
  timer_titled_step("integral transformation (ai|bj)", [&] {
    // In both calls the orbitals and counts of the other spin come first and those of the row spin
    // second, the same order as ou, os, vu, vs in the table below.
    sbd_transform_aibj_u2("Roooopp", "Rooooqp", "Rvovopp", "Rvovoqp", "Rvvoopp", "Rvvooqp",
                          "Rnnnop", args.Cb, args.Ca, n, Nc, nob, noa, nvb, nva);
    sbd_transform_aibj_u2("Rooooqq", "Roooopq", "Rvovoqq", "Rvovopq", "Rvvooqq", "Rvvoopq",
                          "Rnnnoq", args.Ca, args.Cb, n, Nc, noa, nob, nva, nvb);
  });
  for (const auto name : {timer_ijkl, timer_acik, timer_abcd}) timer(name, '0');
  // The rows of each spin: (vo|vo), T, G and (oo|oo) records (same, mixed), the (vv|oo) ones (same,
  // the other spin's same, mixed of these rows, mixed of the other spin's), the other spin's T, the
  // energies and counts (other spin, row spin).
  struct rows {
    const char *R, *Rm, *T, *Tm, *G, *Gm, *O, *Om, *W, *Wu, *X, *Xu, *Tu;
    std::string_view e_other, e_row;
    int ou, os, vu, vs;
  };
  // Entry 0 describes the alpha rows, entry 1 the beta rows, each the spin mirror of the other.
  // The initialisers are positional: a new or moved member of rows has to be matched in both
  // entries, and most neighbours share a type, so a swap would compile.
  const rows sides[2] = {{"Rvovopp", "Rvovoqp", "Tvovopp", "Tvovoqp", "Gvovopp", "Gvovoqp",
                          "Roooopp", "Rooooqp", "Rvvoopp", "Rvvooqq", "Rvvooqp", "Rvvoopq",
                          "Tvovoqq", args.eb, args.ea, nob, noa, nvb, nva},
                         {"Rvovoqq", "Rvovopq", "Tvovoqq", "Tvovopq", "Gvovoqq", "Gvovopq",
                          "Rooooqq", "Roooopq", "Rvvooqq", "Rvvoopp", "Rvvoopq", "Rvvooqp",
                          "Tvovopp", args.ea, args.eb, noa, nob, nva, nvb}};
  using pair_of = std::pair<const char*, const char*>;
  // <X|Y> by parts: the alpha rows' same block, the beta rows', the two mixed halves.
  const auto dot = [&](auto&& X, auto&& Y, double parts[3]) {
    // Each side yields its own same-spin part and one half of the mixed part; only the sum of the
    // two halves is the alpha-beta value, so a single side cannot give it.
    double half[2] = {};
    for (int k = 0; k < 2; ++k) {
      const rows& r = sides[k];
      const pair_of x = X(r), y = Y(r);
      sbd_dot_u2(x.first, x.second, y.first, y.second, &parts[k], &half[k], r.ou, r.os, r.vu, r.vs);
    }
    parts[2] = half[0] + half[1];
  };
  const auto R = [](const rows& r) { return pair_of{r.R, r.Rm}; };
  const auto T = [](const rows& r) { return pair_of{r.T, r.Tm}; };
  const auto G = [](const rows& r) { return pair_of{r.G, r.Gm}; };
  // Both sides have to be updated, because the mixed amplitudes exist once per row spin and each
  // copy is read by the terms of its own rows.
  for (const rows& r : sides)
    sbd_denominators_u2(r.T, r.Tm, r.R, r.Rm, r.e_other, r.e_row, Nc, r.ou, r.os, r.vu, r.vs, -1,
                        0.0, -1.0);
  double E = 0.0, rt[3] = {}, tt[3] = {}, gt[3] = {}, gg[3] = {};
  dot(R, T, rt);
  dot(T, T, tt);
  sbd_print_second_order(rt, tt);
  // Counts slots for the printed weights only; no T or G is kept in this mode.
  int stored = 0;
  for (int it = 0; it < args.limit; ++it) {
    if (mp_master()) {
      std::printf(" Iteration %2d:\n", it);
      std::fflush(stdout);
    }
    for (const rows& r : sides) {
      sbd_axpy_u2(r.G, r.Gm, r.R, r.Rm, 0.0, 1.0, r.ou, r.os, r.vu, r.vs);
      sbd_denominators_u2(r.G, r.Gm, r.T, r.Tm, r.e_other, r.e_row, Nc, r.ou, r.os, r.vu, r.vs, 1,
                          1.0, 1.0);
    }
    timed(timer_ijkl, it, [&] {
      // One call per row spin. T is fixed while the terms are formed, so the order of the two
      // sides does not matter to what they read.
      for (const rows& r : sides)
        sbd_term_ijkl_u2(r.G, r.Gm, r.T, r.Tm, r.O, r.Om, r.ou, r.os, r.vu, r.vs);
    });
    timed(timer_acik, it, [&] {
      // The rows of one spin also need the other spin's same-spin amplitudes, Tu. The update of T
      // therefore waits until both sides have finished every term.
      for (const rows& r : sides)
        sbd_term_acik_u2(r.G, r.Gm, r.Tu, r.T, r.Tm, r.Wu, r.W, r.X, r.Xu, r.Rm, r.ou, r.os, r.vu,
                         r.vs);
    });
    timed(timer_abcd, it, [&] {
      sbd_term_abcd_u2("Gvovopp", "", "Tvovopp", args.integrals, args.Ca, args.Ca, "Ann", "Dnn",
                       "Fnn", Nc, noa, noa, nva, nva, n, 1);
      sbd_term_abcd_u2("Gvovoqq", "", "Tvovoqq", args.integrals, args.Cb, args.Cb, "Ann", "Dnn",
                       "Fnn", Nc, nob, nob, nvb, nvb, n, 1);
      // The mixed block takes one call, not one per side: it reads the alpha-beta amplitudes from
      // Tvovopq alone and is given both residual copies. The last argument is 0 here and 1 in the
      // two same-spin calls.
      sbd_term_abcd_u2("Gvovopq", "Gvovoqp", "Tvovopq", args.integrals, args.Ca, args.Cb, "Ann",
                       "Dnn", "Fnn", Nc, noa, nob, nva, nvb, n, 0);
    });
    dot(T, T, tt);
    dot(R, T, rt);
    dot(G, T, gt);
    if (mp_master()) E = (sum3(rt) + sum3(gt)) / (1.0 + sum3(tt));
    for (const rows& r : sides) sbd_axpy_u2(r.G, r.Gm, r.T, r.Tm, 1.0, -E, r.ou, r.os, r.vu, r.vs);
    dot(G, G, gg);
    const double g = std::sqrt(sum3(gg));
    print_iteration(rt, tt, gg, E);
    int converged = mp_master() && g <= args.threshold ? 1 : 0;
    check_finite("CID_OLD", E, g);
    mp_bcast(&converged, 1);
    if (converged || it == args.limit - 1) break;
    if (mp_master()) {
      stored = std::min(stored + 1, 4);
      // Equal weights that sum to 1: 1.0 in pass 0, 0.5 each in pass 1, 0.25 each from pass 3 on.
      // They go to the printout and do not enter the step below.
      const double w[4] = {1.0 / stored, 1.0 / stored, 1.0 / stored, 1.0 / stored};
      diis_print(std::span<const double>(w, 4), it % 4, stored);
    }
    for (const rows& r : sides)
      sbd_denominators_u2(r.T, r.Tm, r.G, r.Gm, r.e_other, r.e_row, Nc, r.ou, r.os, r.vu, r.vs, -1,
                          1.0, -1.0);
  }
  if (mp_master()) {
    // The weight of the reference in the normalised wave function: <T|T> = 0.5625 gives sqrt(1 /
    // 1.5625) = 0.8. tt is still that of the final T, since the loop ends before an update.
    std::printf(" T0  = %12.8lf\n", std::sqrt(1.0 / (1.0 + sum3(tt))));
    *energy += E;
    std::printf(" Total Energy = %16.10lf\n", *energy);
    std::fflush(stdout);
  }
  for (const auto name : {timer_ijkl, timer_acik, timer_abcd}) timer(name, 'r');
  for (const auto name :
       {"Gvovopq", "Gvovoqq", "Gvovoqp", "Gvovopp", "Tvovopq", "Tvovoqq", "Tvovoqp", "Tvovopp",
        "Rvvoopq", "Rvvooqq", "Rvovopq", "Rvovoqq", "Roooopq", "Rooooqq", "Rvvooqp", "Rvvoopp",
        "Rvovoqp", "Rvovopp", "Rooooqp", "Roooopp", "Rnnnoq",  "Rnnnop"})
    dic_free(name);
  timer(title, '+');
  timer(title, 'r');
}

// CID_OLD's closed-shell densities after the energy: the normalised amplitudes S = T / (1 + <T|T>),
// the one-particle density (written over args.Da), the two-particle blocks, their way back to the
// AO basis with the orbital Lagrangian, the orbital relaxation ("D", "W") and, for a gradient, the
// AO two-particle density over the stored integral record. <T|T> is node 0's.
void cid_closed_density(const sbd_run_args& args, const counts& c, double tt) {
  const int no = c.no, nv = c.nv, n = c.n, Nc = c.Nc;
  const i64 nn = i64{n} * n, np = packed_size(n);
  // These three records exist on node 0 only, so their release at the end is guarded in the same
  // way.
  if (mp_master()) {
    dic_alloc("Ynop", 8 * nn);
    dic_alloc("Woop", 8 * np);
    dic_alloc("D0p", 8 * np);
  }
  for (const auto name : {"Svovopq", "Pvovopq", "Pvvoopq"}) sbd_alloc(name, no, nv, 1);
  sbd_alloc("Poooopq", no, no, 1);
  // For <T|T> = 0.25 the factor is 0.8. S carries the whole normalisation, so products of S with
  // the unscaled T in the calls below are normalised once, not twice.
  const double t0 = mp_master() ? 1.0 / (1.0 + tt) : 0.0;
  sbd_axpy("Svovopq", "Tvovopq", 0.0, t0, 0, 0, no, nv, 0);
  doubles_one_particle_density("Svovopq", "Tvovopq", args.Da, Nc, no, nv);
  sbd_density_oooo("Svovopq", "Tvovopq", "Poooopq", no, nv);
  sbd_axpy("Pvovopq", "Svovopq", 0.0, 2.0, 0, 0, no, nv, 1);
  // Both factors are 0, so the record starts out as zeros before sbd_density_vovo receives it.
  sbd_axpy("Pvvoopq", "Svovopq", 0.0, 0.0, 0, 0, no, nv, 0);
  sbd_density_vovo("Svovopq", "Tvovopq", "Pvvoopq", "Pvovopq", no, nv);
  sbd_density_backtransform("Pvovopq", "Pvvoopq", "Poooopq", "Pnonopq", "Pnnoopq", "Rnonopq",
                            "Rnnoopq", args.Ca, "Ynop", n, Nc, no, nv);
  // Needs Rnnnop as the first-quarter integrals, so it has to run before the gradient branch
  // reuses that record for the density. Ynop must be complete after the next call, since the
  // response equations take it as input.
  sbd_lagrangian_occupied("Pnonopq", "Pnnoopq", "Rnnnop", "Ynop", n, Nc, no);
  sbd_lagrangian_abcd("Svovopq", "Tvovopq", args.integrals, args.Ca, "Ynop", "Ann", "Dnn", "Fnn",
                      Nc, no, nv, n);
  cphf_zvector_result z;
  timer_titled_step("Response Contributions", [&] {
    // The closed shell passes the alpha records in both spin places: one density, one Lagrangian,
    // one set of orbitals and energies.
    const cphf_zvector_names r{"D0p",   "D0p",   args.Da, args.Da, args.D,
                               "Woop",  "Woop",  args.W,  "Ynop",  "Ynop",
                               args.Ca, args.Ca, args.ea, args.ea, args.integrals};
    z = cphf_zvector_stored(r, Nc, no, no, n, 1, args.response_threshold);
  });
  if (args.gradient != 0) {
    // Stands before the first write over the integral record, so an unconverged response is dealt
    // with while the integrals are still intact.
    relax_gradient_gate("CID_OLD", z.converged, z.g);
    // From here Rnnnop holds the half-transformed density instead of integrals. The record is not
    // restored; run only frees it afterwards.
    sbd_density_to_nnnj("Pnonopq", "Pnnoopq", "Rnnnop", args.Ca, n, Nc, no);
    // Writes density over the AO integrals in args.integrals. Whatever still needs the integrals,
    // such as the Lagrangian and the response solver above, has to be finished by now.
    sint_fill_reference_density(args.integrals, "D0p", args.Da, n);
    sint_backtransform_density("Rnnnop", args.integrals, args.Ca, n, Nc, no);
    sbd_density_abcd("Svovopq", "Tvovopq", args.integrals, args.Ca, "Ann", "Dnn", Nc, no, nv, n);
  }
  for (const auto name : {"Pnnoopq", "Pnonopq", "Poooopq", "Pvvoopq", "Pvovopq", "Svovopq"})
    dic_free(name);
  if (mp_master())
    for (const auto name : {"D0p", "Woop", "Ynop"}) dic_free(name);
}

void run(method m, const sbd_run_args& args, double* energy) {
  // Equal alpha and beta counts are not enough: with restrict = 0 such a system still takes the
  // unrestricted drivers. restrict != 0 with unequal counts fits neither path and stops below.
  const bool closed = args.restrict != 0 && args.Noa == args.Nob;
  if ((!closed && args.restrict != 0) || args.limit < 1)
    mp_fatal_collective("\n theory %s needs a closed-shell or an unrestricted reference and at "
                        "least one iteration\n",
                        m == method::ccd ? "CCD_OLD" : "CID_OLD");
  // The unrestricted drivers do their own allocation, timing and release. They do not look at
  // args.density or args.gradient, which matter on the closed-shell path only.
  if (!closed) return m == method::ccd ? run_open_ccd(args, energy) : run_open_cid(args, energy);
  const counts c{args.Nc, args.Noa, args.n - args.Nc - args.Noa, args.n};
  const int no = c.no, nv = c.nv, n = c.n;
  const std::string_view title = title_of(m);
  print_header(m, c.Nc, no, no, nv, nv, i64{no} * no * nv * nv);
  timer(title, '0');
  timer(title, '-');
  const bool cc = m == method::ccd;
  // The two small square intermediates live on node 0 alone, unlike the pair records below, so
  // their release has the same guard.
  if (cc && mp_master()) {
    dic_alloc("Qoopp", 8 * i64{no} * no);
    dic_alloc("Qvvpp", 8 * i64{nv} * nv);
  }
  sbd_alloc("Roooopq", no, no, 1);
  sbd_alloc("Rvovopq", no, nv, 1);
  sbd_alloc("Rvvoopq", no, nv, 1);
  sbd_alloc("Tvovopq", no, nv, 1);
  if (cc) {
    sbd_alloc("Qoooopq", no, no, 1);
    sbd_alloc("Qvovopp", no, nv, 1);
    sbd_alloc("Qvovop", no, nv, 1);
  }
  sbd_alloc("Gvovopq", no, nv, 1);
  timer_titled_step("integral transformation (nn|nj)",
                    [&] { sint_transform_nnnj("Rnnnop", args.integrals, args.Ca, n, c.Nc, no); });
  timer_titled_step("integral transformation (ai|bj)", [&] {
    sint_transform_second("Rnonopq", "Rnnoopq", "Rnnnop", args.Ca, n, c.Nc, no);
    sbd_transform_aibj("Rvovopq", "Rvvoopq", "Roooopq", "Rnonopq", "Rnnoopq", args.Ca, n, c.Nc, no,
                       nv);
  });
  // The CC timer is started for CCD only; the report after the iteration uses the same condition
  // so that CID never asks for a timer it did not start.
  for (const auto name : {timer_ijkl, timer_acik, timer_abcd, timer_cc})
    if (cc || name != timer_cc) timer(name, '0');

  // First-order amplitudes T = -R / Delta, the starting point of the iteration. They need R
  // complete, so they follow the transformation.
  sbd_denominators("Tvovopq", "Rvovopq", args.ea, 0.0, -1.0, c.Nc, no, nv, -1);
  double rt[3] = {}, tt2[3] = {};
  sbd_closed_dot("Rvovopq", "Tvovopq", rt, no, nv);
  sbd_closed_dot("Tvovopq", "Tvovopq", tt2, no, nv);
  sbd_print_second_order(rt, tt2);
  // The 4 slots match the limit on stored and the wrap of q in iterate, along with the sizes of B
  // and coef there; a longer history means changing all of them.
  sbd_alloc("TpqK", no, nv, 4);
  sbd_alloc("GpqK", no, nv, 4);

  double E = 0.0, tt = 0.0;
  const bool converged = iterate(m, args, c, &E, &tt);

  if (mp_master()) {
    if (!cc) std::printf(" T0  = %12.8lf\n", std::sqrt(1.0 / (1.0 + tt)));
    *energy += E;
    std::printf(" Total Energy = %16.10lf\n", *energy);
    std::fflush(stdout);
  }
  for (const auto name : {timer_ijkl, timer_acik, timer_abcd, timer_cc})
    if (cc || name != timer_cc) timer(name, 'r');
  // The DIIS history goes first (the last records made).
  dic_free("GpqK");
  dic_free("TpqK");
  // Placed after the history is released, to keep the memory peak down, and before the records T,
  // Rnonopq, Rnnoopq and Rnnnop are freed, which the density still reads. Without a gradient,
  // unconverged amplitudes are let through.
  if (args.density != 0) {
    // A gradient of amplitudes that are no solution is no derivative of anything.
    if (args.gradient != 0 && !converged)
      mp_fatal_collective("\n The CID_OLD amplitude equations did not converge: no gradient "
                          "(raise $scf iterations=)\n");
    cid_closed_density(args, c, tt);
  }
  for (const auto name : {"Rnnoopq", "Rnonopq", "Rnnnop", "Gvovopq"}) dic_free(name);
  if (cc)
    for (const auto name : {"Qvovop", "Qvovopp", "Qoooopq"}) dic_free(name);
  for (const auto name : {"Tvovopq", "Rvvoopq", "Rvovopq", "Roooopq"}) dic_free(name);
  if (cc && mp_master()) {
    dic_free("Qvvpp");
    dic_free("Qoopp");
  }
  timer(title, '+');
  timer(title, 'r');
}

void run_keyword(method m) {
  corr_settings c = corr_read_settings();
  corr_classify(c);
  sbd_run_args a;
  // na and nb include the core orbitals, while the drivers count correlated ones. With na = 5,
  // ncore = 1 and nbasis = 13, Noa = 4 and run finds 13 - 1 - 4 = 8 virtuals.
  a.Nc = c.ncore, a.Noa = c.na - c.ncore, a.Nob = c.nb - c.ncore, a.n = c.nbasis;
  // The two convergence settings serve different solvers: conv[1] ends the amplitude iteration,
  // conv[0] the orbital response.
  a.restrict = c.restrict, a.limit = c.iterations, a.threshold = c.conv[1];
  a.response_threshold = c.conv[0];
  // CID_OLD's closed-shell relaxed density (the only gradient the dispatcher lets through).
  a.density = m == method::cid ? 1 : 0, a.gradient = c.derivative;
  mp_bcast(&a.threshold, 1);
  mp_bcast(&a.response_threshold, 1);
  double escf = 0.0, energy = 0.0;
  // The drivers add the correlation energy to what energy holds, so it has to start as the SCF
  // energy. Only node 0 reads, updates and stores it; elsewhere it stays 0.
  if (mp_master()) energy = escf = dic_get(rec::escf);
  run(m, a, &energy);
  if (mp_master()) {
    dic_put(rec::energy, energy);
    // The correlation energy is recovered as the difference, which is why escf is kept apart from
    // the value that run changes.
    dic_put(rec::e_c, energy - escf);
  }
}

} // namespace

// Node 0 prints the second-order block: <R|T> and <T|T> by spin part (aa, bb, ab).
void sbd_print_second_order(const double rt[3], const double tt[3]) {
  if (!mp_master()) return;
  std::printf(" E2aa = %12.8lf  T2aa = %10.8lf\n E2bb = %12.8lf  T2bb = %10.8lf\n"
              " E2ab = %12.8lf  T2ab = %10.8lf\n E2   = %12.8lf  T2   = %10.8lf\n",
              p8(rt[0]), p8(std::sqrt(tt[0])), p8(rt[1]), p8(std::sqrt(tt[1])), p8(rt[2]),
              p8(std::sqrt(tt[2])), p8(rt[0] + rt[1] + rt[2]),
              p8(std::sqrt(tt[0] + tt[1] + tt[2])));
  std::fflush(stdout);
}

// sbd_dot as three spin parts (the beta-beta part is the alpha-alpha one).
void sbd_closed_dot(sbd_name X, sbd_name Y, double parts[3], int no, int nv) {
  // sbd_dot returns the same-spin and the opposite-spin part, stored as parts 0 and 2. With part 1
  // a copy of part 0, the sum of the parts is 2 S + O, the same weighting as in the DIIS matrix.
  sbd_dot(X, Y, &parts[0], &parts[2], 0, 0, no, nv);
  parts[1] = parts[0];
}

// Runs the iteration on records that the caller has already set up: the integrals, starting
// amplitudes in Tvovopq, Gvovopq and the four-slot TpqK and GpqK. The convergence flag is not
// passed on, and E is meaningful on node 0 only.
void sbd_cid_iterate(const sbd_run_args& args, int nv, const char* label, double* E, double* tt) {
  const counts c{args.Nc, args.Noa, nv, args.n};
  iterate(method::cid, args, c, E, tt, label);
}

// On node 0 energy must hold the reference energy on entry; the correlation energy is added to it.
// The other nodes' value is left untouched.
void ccd_old_run(const sbd_run_args& args, double* energy) {
  run(method::ccd, args, energy);
}
void cid_old_run(const sbd_run_args& args, double* energy) {
  run(method::cid, args, energy);
}
void ccd_old_run(std::string_view) {
  run_keyword(method::ccd);
}
void cid_old_run(std::string_view) {
  run_keyword(method::cid);
}

} // namespace molvane
