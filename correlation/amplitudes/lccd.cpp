/*
 * Solves local MP2 and local CCD for a closed-shell reference whose occupied and virtual orbitals
 * are localised apart, so that the Fock blocks are full matrices. lccd_run creates the records,
 * localises, transforms the integrals, builds the domains and calls one of two solvers. Both rest
 * on lmp2_cg_solve, which is the whole method for MP2 and supplies the starting amplitudes for
 * CCD. Node 0 takes the decisions that end its loop and broadcasts them, so the nodes leave at the
 * same pass. Density blocks replace Fock and integral records and are therefore formed after the
 * energy.
 */
#include "correlation/amplitudes/lccd.h"

#include "chem/records.h"
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/cc_steps.h"
#include "correlation/amplitudes/corr_front_closed.h"
#include "correlation/amplitudes/lmp2_gradient.h"
#include "correlation/amplitudes/local_domains.h"
#include "correlation/densities/cc_density_closed.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/records/rec_print.h"
#include "correlation/transform/motrans.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "scf/boys_localize.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using cc_steps::add_vvoo;
using cc_steps::dot_vvoo;

using cc_steps::ccd_timers;

} // namespace

// Minimises the Hylleraas functional by conjugate gradients. G holds the residual R + A T and is
// carried along by the same step as T, not rebuilt from T; X is the direction, Y its image A X,
// and Z the previous direction.
cc_iteration_result lmp2_cg_solve(const lmp2_domain_names& r, double E_ref, double* E_out, int No,
                                  int Nv, int n, double tau, cg_lines lines, bool densities) {
  const bool print = lines == cg_lines::hylleraas, progress = lines == cg_lines::progress;
  const std::string_view G = "Gvvoo_tmp", X = "Xvvoo_tmp", Y = "Yvvoo_tmp", Z = "Zvvoo_tmp";
  const bool master = mp_master();
  const bool masked = !r.domains.empty();
  cc_iteration_result out;
  {
    record_stack w;
    for (std::string_view name : {G, X, Y, Z}) w.add(name, Nv, Nv, No, No);
    const auto mask = [&](std::string_view V) {
      if (masked) rec_mask_pair_domains(V, r.domains, No, Nv);
    };
    // T starts at zero, so the first residual is R itself. The mask is applied to the copy in G,
    // and R stays whole because the energy below reads it.
    add_vvoo(G, r.R, 1.0, 0.0, No, Nv);
    mask(G);
    combine_vector_set_vvoo(r.T, {}, nullptr, 0.0, 0, 0, 0, No, Nv, 0);
    // A right-hand side within the threshold (zero, or every pair domain empty) leaves T = 0:
    // no step, no 0 / 0.
    const double g0 = dot_vvoo(G, G, No, Nv);
    // A norm that is not a number fails this comparison and goes on into the loop, where the
    // finite test ends the run.
    int small = master && tau >= std::sqrt(g0) ? 1 : 0;
    mp_bcast(&small, 1);
    if (small != 0) {
      out.converged = true;
      if (master) {
        out.g = std::sqrt(g0);
        if (E_out) *E_out = E_ref;
        if (progress) std::printf(" it= 0: g=%7.1e\n", out.g);
        if (print || progress) std::printf(" converged.\n");
        std::fflush(stdout);
      }
      // Skips the loop but not the density part, which still has to replace the records, here with
      // blocks from T = 0.
      n = 0;
    }
    double rho = 0;
    for (int pass = 0; pass < n; ++pass) {
      apply_denominators_vvoo(X, G, r.eo, r.ev, 0.0, -1.0, No, Nv, -1);
      // Y and rho still belong to the previous pass: Y = A Z and rho = <Z|Y>. Subtracting xy / rho
      // times Z makes the new X A-conjugate to Z; xy = 0.02 and rho = 0.4 give the factor -0.05.
      // This must happen before Y is overwritten below. X needs no mask, being built from the
      // masked G and Z.
      if (pass > 0) {
        const double xy = dot_vvoo(X, Y, No, Nv);
        add_vvoo(X, Z, master ? -xy / rho : 0.0, 1.0, No, Nv);
      }
      // The first call replaces Y, the second adds to it, and the pair symmetrisation comes last
      // because it acts on their sum.
      cc_term_vvoo_vv_b(Y, X, r.Fvv, 2, 0, No, Nv, 1);
      cc_term_vvoo_oo_j(Y, X, r.Foo, -2, 1, No, Nv, 1);
      cc_term_Xbaji(Y, No, Nv, 0);
      // Without this mask the update of G would bring in elements outside the pair domains, and
      // the next direction would carry them into T.
      mask(Y);
      rho = dot_vvoo(X, Y, No, Nv);
      const double sigma = dot_vvoo(X, G, No, Nv);
      // Nothing left to minimise (every pair domain empty, or a zero residual): the current
      // amplitudes are the solution.
      int empty = master && rho == 0.0 ? 1 : 0;
      mp_bcast(&empty, 1);
      if (empty != 0) {
        out.converged = true;
        if (master && E_out) *E_out = E_ref + out.E;
        if (master && print) {
          std::printf(" converged.\n");
          std::fflush(stdout);
        }
        break;
      }
      // The step that minimises the functional along X: sigma = -0.2 and rho = 0.4 give alpha =
      // 0.5. T and G must take the same step, or G would no longer be the residual of T.
      const double alpha = master ? -sigma / rho : 0.0;
      add_vvoo(r.T, X, alpha, 1.0, No, Nv);
      add_vvoo(G, Y, alpha, 1.0, No, Nv);
      const double e1 = dot_vvoo(r.T, r.R, No, Nv), e2 = dot_vvoo(r.T, G, No, Nv),
                   g2 = dot_vvoo(G, G, No, Nv);
      out.passes = pass + 1;
      int converged = 0;
      if (master) {
        // With G = R + A T this sum equals 2<T|R> + <T|A T>, whose error is of second order in the
        // error of T. At convergence G vanishes and <T|R> remains.
        out.E = e1 + e2;
        out.g = std::sqrt(g2);
        if (E_out) *E_out = E_ref + out.E;
        // A residual that is not a number (a zero denominator, a broken Fock block) is refused
        // rather than carried into the amplitudes.
        converged = std::isfinite(out.g) ? (tau >= out.g ? 1 : 0) : -1;
        if (print) {
          std::printf(" It=%2d: E=%16.12lf g=%7.1e\n", pass, out.E, out.g);
          if (converged == 1)
            std::printf(" converged.\n");
          else if (pass == n - 1)
            std::printf(" no convergence!\n");
          std::fflush(stdout);
        } else if (progress) {
          std::printf(" it=%2d: g=%7.1e\n", pass, out.g);
          if (converged == 1) std::printf(" converged.\n");
          std::fflush(stdout);
        }
        if (!print && converged == 0 && pass == n - 1) {
          std::printf(" The MP2 start did not converge in %d passes (g=%7.1e): the last amplitudes "
                      "stand\n",
                      n, out.g);
          std::fflush(stdout);
        }
      }
      // One flag carries three outcomes: 1 converged, 0 go on, -1 not a number. It is broadcast
      // before anyone acts on it, since the fatal stop is collective and the break must fall in
      // the same pass on every node.
      mp_bcast(&converged, 1);
      if (converged < 0)
        mp_fatal_collective("\n The doubles equations of the localised orbitals diverge (g is not "
                            "a number in pass %d)\n",
                            pass);
      out.converged = converged == 1;
      if (out.converged) break;
      add_vvoo(Z, X, 1.0, 0.0, No, Nv);
    }
  }
  if (densities) {
    const double two = 2.0;
    // Under the default names D2, Doo and Dvv are the records of R, Foo and Fvv. The integrals and
    // Fock blocks are gone after this, so a caller that still needs them must pass other names or
    // switch the densities off.
    combine_vector_set_vvoo(r.D2, r.T, &two, 0.0, 0, 0, 1, No, Nv, 1);
    cc_term_XabikYabjk(r.T, r.T, r.Doo, -2, 0, No, Nv);
    cc_term_XacijYbcij(r.T, r.T, r.Dvv, 2, 0, No, Nv);
    rec_symmetrize(r.Doo, No);
    rec_symmetrize(r.Dvv, Nv);
  }
  return out;
}

namespace {

// A plain int record on node 0 (dic_alloc), freed with the object.
class master_int_record {
public:
  // `count` is in ints while dic_alloc is given bytes, hence the factor 4.
  master_int_record(std::string_view name, std::int64_t count) : name_(name) {
    if (mp_master()) dic_alloc(name_, 4 * count);
  }
  // Copying is ruled out because two objects with one name would free the same record twice.
  master_int_record(const master_int_record&) = delete;
  master_int_record& operator=(const master_int_record&) = delete;
  ~master_int_record() {
    if (mp_master()) dic_free(name_);
  }

private:
  std::string name_;
};

} // namespace

cc_iteration_result lmp2_domain_solve(const lmp2_domain_names& r, double E_ref, double* E_out,
                                      int No, int Nv, int n, double tau) {
  return lmp2_cg_solve(r, E_ref, E_out, No, Nv, n, tau, cg_lines::hylleraas, true);
}

cc_iteration_result ccresp_doubles_cg(const lmp2_domain_names& r, int No, int Nv, double tau) {
  // The domains are cleared in a copy, so the default name "ci.Kvoo" cannot mask these amplitudes.
  lmp2_domain_names full = r;
  full.domains = {};
  return lmp2_cg_solve(full, 0.0, nullptr, No, Nv, 32, tau, cg_lines::progress, false);
}

cc_iteration_result lccd_solve_r(double E_ref, double* E_out, int No, int Nv, int n, double tau) {
  const bool master = mp_master();
  rec_printf_master("\n\n CCD:\n No=%2d, Nv=%3d, Nvvoo=%9d\n", No, Nv, Nv * Nv * No * No);
  cc_steps::reset_timers(ccd_timers);
  const cc_closed_names r;
  cc_iteration_result out;
  {
    record_stack w;
    ccd_work_records(w, r, No, Nv);

    // The start: the MP2 amplitudes of the full Fock blocks.
    lmp2_domain_names mp2;
    mp2.domains = {};
    // The outcome is not tested: these amplitudes only start the iteration below, which has its
    // own convergence test.
    ccresp_doubles_cg(mp2, No, Nv, tau);
    const double e2 = dot_vvoo(r.Tvvoo, r.Rvvoo, No, Nv);
    rec_printf_master("     E(2)  =%14.10lf\n", e2);

    cc_iteration_settings s;
    s.method = "LCCD";
    s.first_order = false;
    s.No = No, s.Nv = Nv, s.k = 5, s.n = n, s.tau = tau;
    out = cc_amplitude_iteration(
        {}, s, [&](double&) { ccd_residual_r(r, No, Nv, 1); }, E_ref, E_out);
    // E_out is read here on node 0, so unlike in lmp2_cg_solve it may not be null there.
    rec_printf_master(" Total Energy = %15.8lf\n", master ? *E_out : 0.0);
    print_top_amplitudes(r.Tvvoo, 0, No, Nv, 32, 0.1);
    cc_steps::report_timers(ccd_timers);

    // The multipliers: Z := T / (1 + <T|T>), then the fixed-shift form with shift E.
    add_vvoo(r.Zvvoo, r.Tvvoo, master ? 1 / (1 + out.tt2) : 0.0, 0.0, No, Nv);
    const cc_response_names z;
    cc_iteration_records it;
    it.T2 = z.Zvvoo, it.Y2 = z.Y2;
    cc_iteration_settings sz = s;
    sz.method = "E1(LCCD)";
    sz.form = cc_energy_form::fixed_shift;
    // T is fixed by now and the response equations are linear in Z, so the converged correlation
    // energy enters as a constant.
    sz.shift = out.E;
    const cc_iteration_result response = cc_amplitude_iteration(
        it, sz, [&](double&) { ccd_response_residual_r(r, z, No, Nv, 1); }, 0.0, nullptr);
    // The density needs both T and Z, so one failed iteration marks the whole result as not
    // converged.
    out.converged = out.converged && response.converged;
  }
  return out;
}

void lccd_run(std::string_view keyword) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const bool ccd = keyword == "LCCD";
  const int N = s.nbasis, Nc = s.ncore, No = s.na - Nc, Nv = N - s.na;
  const int level = ccd ? 4 : 2;
  const bool master = mp_master();
  rec_printf_master("\n Nc=%2d No=%2d Nv=%3d N=%3d\n", Nc, No, Nv, N);

  const bool gradient = s.derivative == 1;
  if (gradient) lmp2_dipole_record(N); // outlives the method's records: the gradient reads it
  record_stack rec;
  rec.add("loc_Cno", N, N, 1, 0);
  corr_closed_records(rec, corr_closed_shape{N, Nc, No, Nv, false, level, false, 0});
  if (gradient) corr_closed_relaxation_records(rec, N);
  rec.add("ci.Qvo", Nv, No, 1, 0);
  rec.add("ci.Tvvoo", Nv, Nv, No, No);
  rec.add("ci.Zvvoo", Nv, Nv, No, No);
  const master_int_record kvo("ci.Kvo", No + std::int64_t{No} * Nv);
  // Room for one int plus Nv ints per occupied orbital in the first record and per ordered pair in
  // this one: No = 4 and Nv = 19 give 80 and 320 ints. The 64-bit casts come before the products
  // so that these cannot overflow an int.
  const master_int_record kvoo("ci.Kvoo", std::int64_t{No} * (std::int64_t{No} * Nv + No));

  // The canonical core columns, then the active occupied and the virtual orbitals localised
  // apart.
  if (master) {
    std::vector<double> c(static_cast<std::size_t>(N) * N);
    dic_read(rec::orbitals_ca.name, 0, c.data(), 8 * static_cast<std::int64_t>(c.size()));
    dic_write("loc_Cno", 0, c.data(), 8 * static_cast<std::int64_t>(c.size()));
  }
  // Two separate calls, because mixing occupied with virtual orbitals would change the reference
  // determinant. The core columns lie outside both ranges and stay as copied.
  localize_orbitals("loc_Cno", "", rec::orbitals_ca.name, rec::sxyz.name, Nc, No, N);
  localize_orbitals("loc_Cno", "", rec::orbitals_ca.name, rec::sxyz.name, Nc + No, Nv, N);

  motrans_closed_names t;
  t.mos = "loc_Cno";
  // LMP2_N5 has no records for these blocks, so their names are blanked before the transformation.
  if (level < 4) t.Rnnnv = t.Rnvnv = t.Rnvvv = t.Rvvvv = {};
  motrans_closed(t, N, Nc, No, Nv, 0, level, 1);

  // Each step feeds the next: the pair integrals give "ci.Qvo", this the orbital domains, and
  // these the pair domains that lmp2_domain_solve masks with. LCCD passes no domain name on, so
  // its amplitudes are not cut.
  corr_local_pair_integrals("ci.Rvvoo", "ci.Qvo", No, Nv);
  corr_local_orbital_domains("ci.Qvo", "ci.eo", "ci.ev", "ci.Kvo", No, Nv, s.ci_ecut);
  corr_local_pair_domains("ci.Kvoo", "ci.Kvo", No, Nv);

  double escf = 0, E = 0;
  if (master) escf = dic_get(rec::escf);
  if (ccd) {
    const cc_iteration_result out = lccd_solve_r(escf, &E, No, Nv, 64, s.conv[1]);
    if (gradient) {
      // A gradient of amplitudes or multipliers that are not solutions is no derivative.
      if (!out.converged)
        mp_fatal_collective("\n The LCCD amplitude or response equations did not converge after "
                            "64 passes: no gradient\n");
      const cc_closed_names r;
      ccd_density_r(r.Foo, r.Fvv, r.Roooo, r.Rvvoo, r.Rvovo, r.Rvvvv, r.Tvvoo, r.Zvvoo, r.Avvoo,
                    r.Qoooo, r.Qvvoo, r.Qoo, r.Qvv, No, Nv, 1, 0);
      motrans_density_blocks d;
      local_relaxed_density(s, t, d, r.Foo, r.Fvv, N, Nc, No, Nv, 4, true, s.iterations);
    }
  } else {
    const cc_iteration_result out =
        lmp2_domain_solve({}, escf, &E, No, Nv, s.iterations, s.conv[1]);
    if (gradient && !out.converged)
      mp_fatal_collective("\n The LMP2_N5 amplitude equations did not converge after %d passes: "
                          "no gradient (raise $scf iterations=)\n",
                          s.iterations);
    // MP2 has no density in the ring and oooo blocks.
    combine_vector_set_vvoo("ci.Rvovo", {}, nullptr, 0.0, 0, 0, 0, No, Nv, 0);
    // Both records still hold integrals, which a later reader of the density blocks would take for
    // density. With no input vector and the factor 0.0 the call just zeroes the record.
    combine_vector_set_vvoo_u("ci.Roooo", {}, nullptr, 0.0, 0, 0, 0, No, No, No, No);
    if (gradient) lmp2_relaxed_density(s, N, Nc, No, Nv);
  }
  if (master) {
    dic_put(rec::energy, E);
    dic_put(rec::e_c, E - escf);
  }
}

} // namespace molvane
