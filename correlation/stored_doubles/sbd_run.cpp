// The closed-shell drivers CCD_OLD and CID_OLD on the spin-blocked pair records.
#include "chem/records.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/stored_doubles/sbd.h"
#include "integrals/two_electron/sint_transform.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/diis.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr std::string_view timer_ijkl = "CI contributions <ij||kl>";
constexpr std::string_view timer_acik = "CI contributions <ac||ik>";
constexpr std::string_view timer_abcd = "CI contributions <ab||cd>";
constexpr std::string_view timer_cc = "CC contributions";

enum class method { ccd, cid };

struct counts {
  int Nc, no, nv, n;
};

// Node 0 prints the report of one dot-product triple (aa, bb = aa for the closed shell, ab).
void print_second_order(double rt_aa, double rt_ab, double tt_aa, double tt_ab) {
  if (!mp_master()) return;
  std::printf(" E2aa = %12.8lf  T2aa = %10.8lf\n E2bb = %12.8lf  T2bb = %10.8lf\n"
              " E2ab = %12.8lf  T2ab = %10.8lf\n E2   = %12.8lf  T2   = %10.8lf\n",
              rt_aa, std::sqrt(tt_aa), rt_aa, std::sqrt(tt_aa), rt_ab, std::sqrt(tt_ab),
              2 * rt_aa + rt_ab, std::sqrt(2 * tt_aa + tt_ab));
  std::fflush(stdout);
}

void timed(std::string_view name, int it, auto&& body) {
  timer(name, '-');
  body();
  timer(name, '+');
  if (it == 0) timer(name, 'r');
}

// The residual G of the current T: the linear terms and, for CCD, the quadratic ones.
void residual(method m, const sbd_run_args& args, const counts& c, int it) {
  const int no = c.no, nv = c.nv;
  sbd_axpy("Gvovopq", "Rvovopq", 0.0, 1.0, 0, 0, no, nv, 0);
  sbd_denominators("Gvovopq", "Tvovopq", args.ea, 1.0, 1.0, c.Nc, no, nv, 1);
  timed(timer_ijkl, it, [&] { sbd_term_ijkl("Gvovopq", "Tvovopq", "Roooopq", no, nv); });
  timed(timer_acik, it, [&] { sbd_term_acik("Gvovopq", "Tvovopq", "Rvvoopq", "Rvovopq", no, nv); });
  timed(timer_abcd, it, [&] {
    const std::string_view A = m == method::ccd ? "Anonopq" : "Ann";
    sbd_term_abcd("Gvovopq", "Tvovopq", args.integrals, args.Ca, A, "Dnn", "Fnn", c.Nc, no, nv,
                  c.n);
    sbd_symmetrize_pairs("Gvovopq", no, nv);
  });
  if (m != method::ccd) return;
  timed(timer_cc, it, [&] {
    sbd_cc_oooo("Qoooopq", "Rvovopq", "Tvovopq", no, nv);
    sbd_cc_vovo("Rvovopq", "Tvovopq", "Qvovopp", "Qvovop", "Qoopp", "Qvvpp", no, nv);
    sbd_cc_term_oooo("Gvovopq", "Tvovopq", "Qoooopq", no, nv);
    sbd_cc_term_vovo("Gvovopq", "Tvovopq", "Qvovopp", "Qvovop", "Qoopp", "Qvvpp", no, nv);
  });
}

// Stops every node when node 0's energy or residual norm is not finite.
void check_finite(std::string_view name, double E, double g) {
  int bad = mp_master() && !(std::isfinite(E) && std::isfinite(g)) ? 1 : 0;
  mp_bcast(&bad, 1);
  if (bad)
    mp_fatal_collective("\n %s: the energy or the residual norm is not finite (a vanishing "
                        "orbital-energy denominator?)\n",
                        std::string(name).c_str());
}

// The iteration; returns node 0's last energy and the last <T|T> (closed-shell total).
void iterate(method m, const sbd_run_args& args, const counts& c, double* E_out, double* tt_out) {
  const int no = c.no, nv = c.nv;
  const std::string_view name = m == method::ccd ? "CCD_OLD" : "CID_OLD";
  double B[10] = {}, coef[4] = {};
  int stored = 0, q = 0;
  double E = 0.0, tt = 0.0;
  for (int it = 0; it < args.limit; ++it) {
    if (mp_master()) {
      std::printf(" Iteration %2d:\n", it);
      std::fflush(stdout);
    }
    residual(m, args, c, it);
    double tt_aa = 0, tt_ab = 0, rt_aa = 0, rt_ab = 0, gt_aa = 0, gt_ab = 0;
    sbd_dot("Tvovopq", "Tvovopq", &tt_aa, &tt_ab, 0, 0, no, nv);
    sbd_dot("Rvovopq", "Tvovopq", &rt_aa, &rt_ab, 0, 0, no, nv);
    sbd_dot("Gvovopq", "Tvovopq", &gt_aa, &gt_ab, 0, 0, no, nv);
    tt = 2 * tt_aa + tt_ab;
    if (mp_master()) E = (2 * rt_aa + rt_ab + 2 * gt_aa + gt_ab) / (1.0 + tt);
    sbd_axpy("Gvovopq", "Tvovopq", 1.0, -E, 0, 0, no, nv, 0);
    double gg_aa = 0, gg_ab = 0;
    sbd_dot("Gvovopq", "Gvovopq", &gg_aa, &gg_ab, 0, 0, no, nv);
    const double g = std::sqrt(2 * gg_aa + gg_ab);
    int converged = 0;
    if (mp_master()) {
      std::printf(" Eaa = %12.8lf Taa = %12.8lf Gaa = %12.8lf\n"
                  " Ebb = %12.8lf Tbb = %12.8lf Gbb = %12.8lf\n"
                  " Eab = %12.8lf Tab = %12.8lf Gab = %12.8lf\n"
                  " E   = %12.8lf T   = %12.8lf G   = %12.8lf\n",
                  rt_aa, std::sqrt(tt_aa), std::sqrt(gg_aa), rt_aa, std::sqrt(tt_aa),
                  std::sqrt(gg_aa), rt_ab, std::sqrt(tt_ab), std::sqrt(gg_ab), E, std::sqrt(tt), g);
      std::fflush(stdout);
      converged = g <= args.threshold ? 1 : 0;
    }
    check_finite(name, E, g);
    mp_bcast(&converged, 1);
    if (converged || it == args.limit - 1) break;
    // DIIS over four slots of T and G.
    sbd_axpy("TpqK", "Tvovopq", 0.0, 1.0, q, 0, no, nv, 0);
    sbd_axpy("GpqK", "Gvovopq", 0.0, 1.0, q, 0, no, nv, 0);
    stored = std::min(stored + 1, 4);
    for (int l = 0; l < stored; ++l) {
      double S = 0, O = 0;
      sbd_dot("GpqK", "GpqK", &S, &O, l, q, no, nv);
      const int hi = std::max(l, q), lo = std::min(l, q);
      B[hi * (hi + 1) / 2 + lo] = 2 * S + O;
    }
    if (mp_master()) {
      diis_solve(std::span<const double>(B, 10), std::span<double>(coef, 4), stored);
      if (m == method::cid) diis_print(std::span<const double>(coef, 4), q, stored);
    }
    for (int l = 0; l < stored; ++l) {
      sbd_axpy("Tvovopq", "TpqK", l == 0 ? 0.0 : 1.0, coef[l], 0, l, no, nv, 0);
      sbd_axpy("Gvovopq", "GpqK", l == 0 ? 0.0 : 1.0, coef[l], 0, l, no, nv, 0);
    }
    q = (q + 1) % 4;
    sbd_denominators("Tvovopq", "Gvovopq", args.ea, 1.0, -1.0, c.Nc, no, nv, -1);
  }
  *E_out = E, *tt_out = tt;
}

void run(method m, const sbd_run_args& args, double* energy) {
  if (args.restrict == 0 || args.Noa != args.Nob || args.limit < 1)
    mp_fatal_collective("\n theory %s needs a closed-shell reference and at least one iteration\n",
                        m == method::ccd ? "CCD_OLD" : "CID_OLD");
  const counts c{args.Nc, args.Noa, args.n - args.Nc - args.Noa, args.n};
  const int no = c.no, nv = c.nv, n = c.n;
  const std::string_view title =
      m == method::ccd ? "Coupled Cluster Equations" : "Configuration Interaction";
  if (mp_master()) {
    std::printf(m == method::ccd ? "\n\n Coupled Cluster Equations with Double Substitutions:\n"
                                 : "\n\n Configuration Interaction with Double Substitutions:\n");
    std::printf(" Nc= %2d, Noa= %2d, Nob= %2d, Nva= %3d, Nvb= %3d, NT= %lld\n", c.Nc, no, no, nv,
                nv, static_cast<long long>(i64{no} * no * nv * nv));
    std::fflush(stdout);
  }
  timer(title, '0');
  timer(title, '-');
  const bool cc = m == method::ccd;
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
  const auto step = [](std::string_view name, auto&& body) {
    timer(name, '0');
    timer(name, '-');
    body();
    timer(name, '+');
    timer(name, 'r');
  };
  step("integral transformation (nn|nj)",
       [&] { sint_transform_nnnj("Rnnnop", args.integrals, args.Ca, n, c.Nc, no); });
  step("integral transformation (ai|bj)", [&] {
    sint_transform_second("Rnonopq", "Rnnoopq", "Rnnnop", args.Ca, n, c.Nc, no);
    sbd_transform_aibj("Rvovopq", "Rvvoopq", "Roooopq", "Rnonopq", "Rnnoopq", args.Ca, n, c.Nc, no,
                       nv);
  });
  for (const auto name : {timer_ijkl, timer_acik, timer_abcd, timer_cc})
    if (cc || name != timer_cc) timer(name, '0');

  sbd_denominators("Tvovopq", "Rvovopq", args.ea, 0.0, -1.0, c.Nc, no, nv, -1);
  double rt_aa = 0, rt_ab = 0, tt_aa = 0, tt_ab = 0;
  sbd_dot("Rvovopq", "Tvovopq", &rt_aa, &rt_ab, 0, 0, no, nv);
  sbd_dot("Tvovopq", "Tvovopq", &tt_aa, &tt_ab, 0, 0, no, nv);
  print_second_order(rt_aa, rt_ab, tt_aa, tt_ab);
  sbd_alloc("TpqK", no, nv, 4);
  sbd_alloc("GpqK", no, nv, 4);

  double E = 0.0, tt = 0.0;
  iterate(m, args, c, &E, &tt);

  if (mp_master()) {
    if (!cc) std::printf(" T0  = %12.8lf\n", std::sqrt(1.0 / (1.0 + tt)));
    *energy += E;
    std::printf(" Total Energy = %16.10lf\n", *energy);
    std::fflush(stdout);
  }
  for (const auto name : {timer_ijkl, timer_acik, timer_abcd, timer_cc})
    if (cc || name != timer_cc) timer(name, 'r');
  for (const auto name : {"GpqK", "TpqK", "Rnnoopq", "Rnonopq", "Rnnnop", "Gvovopq"})
    dic_free(name);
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
  a.Nc = c.ncore, a.Noa = c.na - c.ncore, a.Nob = c.nb - c.ncore, a.n = c.nbasis;
  a.restrict = c.restrict, a.limit = c.iterations, a.threshold = c.conv[1];
  mp_bcast(&a.threshold, 1);
  double escf = 0.0, energy = 0.0;
  if (mp_master()) energy = escf = dic_get(rec::escf);
  run(m, a, &energy);
  if (mp_master()) {
    dic_put(rec::energy, energy);
    dic_put(rec::e_c, energy - escf);
  }
}

} // namespace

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
