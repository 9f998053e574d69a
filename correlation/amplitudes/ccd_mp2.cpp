/*
 * Solves closed-shell doubles equations in which all Nu virtual orbitals carry the Fock terms and
 * only the leading Nv carry the coupled-cluster couplings, and on request forms the relaxed
 * density. The run routine turns the settings into counts; the energy routine owns the long-lived
 * records, sets up the orbitals, transforms the integrals and calls the solver. The steps exchange
 * data through named records rather than arguments, so orbitals, transformation, amplitudes,
 * multipliers and density must follow in that order. Energies and norms are valid on node 0 only,
 * while the convergence flag is shared by all nodes.
 */
#include "correlation/amplitudes/ccd_mp2.h"

#include "chem/records.h"
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_steps.h"
#include "correlation/amplitudes/corr_front_closed.h"
#include "correlation/amplitudes/lccd.h"
#include "correlation/amplitudes/lccd_mp2.h"
#include "correlation/amplitudes/lmp2_gradient.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/dispatch/corr_orbitals.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/records/rec_print.h"
#include "correlation/transform/motrans.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using cc_steps::add_vvoo;
using cc_steps::dot_vvoo;

using cc_steps::ccd_timers;
// Tuu and Ruu live as long as the energy routine's stack; Guu is scratch, created separately by
// the solver and by the multiplier step.
constexpr std::string_view Tuu = "ci.Tuuoo", Guu = "ci.Guuoo", Ruu = "ci.Ruuoo";

} // namespace

// Rebuilds Guu from the current Tuu without changing the amplitudes. Guu and the CCD work records
// must already exist.
void ccd_mp2_residual_r(int No, int Nv, int Nu) {
  const cc_closed_names r;
  // The zero factor discards the previous pass's residual, so this line must precede the terms
  // that add to Guu.
  add_vvoo(Guu, Ruu, 1.0, 0.0, No, Nu);
  ccd_embedded_terms_r(Tuu, Guu, No, Nu, No, Nv);
  // The two Fock terms act on one virtual and one occupied index only; the pair symmetrisation at
  // the end supplies the partner index, so it must stay last.
  cc_term_vvoo_vv_b(Guu, Tuu, "ci.Fuu", 2, 1, No, Nu, 1);
  cc_term_vvoo_oo_j(Guu, Tuu, r.Foo, -2, 1, No, Nu, 1);
  cc_term_Xbaji(Guu, No, Nu, 0);
}

// Overwrites Tuu with the solution. Node 0 alone sets E_out and the energy and norms of the
// result; the pass count and the convergence flag are set on every node.
cc_iteration_result ccd_mp2_solve_r(const ccd_mp2_counts& c, double E_ref, double* E_out) {
  const int No = c.No, Nv = c.Nv, Nu = c.Nu;
  const bool master = mp_master();
  rec_printf_master("\n\n CCD+MP2: No=%d, Nv=%d,%d Nvvoo=%d,%d\n", No, Nv, Nu, No * No * Nv * Nv,
                    No * No * Nu * Nu);
  cc_steps::reset_timers(ccd_timers);
  const cc_closed_names r;
  cc_iteration_result out;
  {
    record_stack w;
    w.add(Guu, Nu, Nu, No, No);
    ccd_work_records(w, r, No, Nv);
    w.add("ci.T2K", Nu, Nu, No, No, c.k);
    w.add("ci.G2K", Nu, Nu, No, No, c.k);

    lmp2_domain_names mp2;
    mp2.Fvv = "ci.Fuu", mp2.ev = "ci.eu", mp2.R = Ruu, mp2.T = Tuu, mp2.domains = {};
    // The start needs an iterative solve because Fuu may couple v with the rest of u, so dividing
    // by orbital energies would not give the MP2 amplitudes. Tuu then feeds the first residual.
    ccresp_doubles_cg(mp2, No, Nu, c.tau);
    rec_printf_master("     E(2) =%14.10lf\n", dot_vvoo(Tuu, Ruu, No, Nu));

    cc_diis diis(c.k);
    // Each pass tests before it updates, so the amplitudes left in Tuu are those whose energy and
    // residual were printed. With c.n = 3, at most three residuals are evaluated in this loop and
    // two steps taken.
    for (int pass = 0; pass < c.n; ++pass) {
      ccd_mp2_residual_r(No, Nv, Nu);
      const double E = dot_vvoo(Tuu, Ruu, No, Nu), tt = dot_vvoo(Tuu, Tuu, No, Nu),
                   gg = dot_vvoo(Guu, Guu, No, Nu);
      const bool last = pass + 1 == c.n;
      int converged = 0;
      if (master) {
        out.E = E, out.tt2 = tt, out.g = std::sqrt(gg);
        *E_out = E_ref + E;
        // A NaN norm fails this comparison and counts as not converged.
        converged = c.tau >= out.g ? 1 : 0;
        std::printf(" it.%3d: E=%14.10lf, T=%12.8lf, G=%12.10lf\n", pass, E, std::sqrt(tt), out.g);
        if (converged == 0 && last) std::printf(" no convergence!\n");
        std::fflush(stdout);
      }
      // The norm exists on node 0 only; sharing the decision makes all nodes leave the loop in the
      // same pass, which the collective calls need.
      mp_bcast(&converged, 1);
      out.passes = pass + 1;
      out.converged = converged != 0;
      if (out.converged || last) break;
      diis.step({}, {}, Tuu, Guu, false, No, Nu);
      // Only orbital energies enter the denominators. Off-diagonal Fuu elements act through the
      // residual, so they affect the number of passes, not the solution.
      apply_denominators_vvoo(Tuu, Guu, "ci.eo", "ci.eu", 1.0, -1.0, No, Nu, -1);
    }
  }
  cc_steps::report_timers(ccd_timers);
  return out;
}

namespace {

// The relaxed density of CCD&MP2: the multipliers, the density blocks of the embedded
// Lagrangian, the back-transformation over the orbitals of ci.Cno, with a smaller second basis
// the response of the split of the virtual space, and the Z-vector relaxation
// (lmp2_gradient.h).
void ccd_mp2_relaxed_density(const corr_settings& s, const ccd_mp2_shape& d,
                             const ccd_mp2_counts& c, double tt) {
  const int N = d.N, Nc = d.Nc, No = c.No, Nv = c.Nv, Nu = c.Nu;
  lccd_mp2_counts e;
  e.NO = No, e.NV = Nu, e.No = No, e.Nv = Nv, e.n = c.n, e.tau = c.tau;
  embedded_space_names L;
  L.T = Tuu, L.Z = "ci.Zuuoo", L.G = Guu, L.R = Ruu, L.Foo = "ci.Foo", L.Fvv = "ci.Fuu";
  L.eo = "ci.eo", L.ev = "ci.eu";
  cc_iteration_result z;
  {
    // The solver's Guu and work records went with its own stack, so they are created anew; this
    // scope frees them before the back-transformation.
    record_stack w;
    w.add(Guu, Nu, Nu, No, No);
    ccd_work_records(w, cc_closed_names{}, No, Nv);
    z = lccd_mp2_multipliers_r(e, L, tt, c.k, "E1(CCD&MP2)");
  }
  if (!z.converged)
    mp_fatal_collective("\n The CCD&MP2 response equations did not converge after %d passes: no "
                        "gradient (raise $ci iterations=)\n",
                        c.n);
  // The density blocks over the records of the transformation: the u blocks over the Fock
  // blocks and Ruuoo, the CCD blocks of v in the v records (the v pair block in the corner of
  // the u one); back-transformed through the two spaces' half-transformed records.
  lccd_mp2_density_names D;
  D.DOO = L.Foo, D.DVV = L.Fvv, D.Dvvoo = Ruu;
  D.Doooo = D.Dvovo = D.Dvvvv = {};
  lccd_mp2_density_r(e, D, L);
  motrans_local_names t;
  t.mos = "ci.Cno", t.RnnnO = "ci.Rnnno", t.RnnOO = "ci.Rnnoo", t.RnVOO = "ci.Rnuoo";
  motrans_local_density_blocks blocks;
  blocks.VVOO = Ruu, blocks.vvoo = {};
  second_space_split split;
  split.nv = Nv, split.m = d.N1, split.Sfp = d.Sfp, split.Spp = d.Spp;
  split.Wfp = d.Wfp, split.Wpp = d.Wpp;
  // With N1 equal to N, v is the whole of u and there is no split to respond to, hence the null
  // pointer.
  nested_relaxed_density(s, t, blocks, D.DOO, D.DVV, N, Nc, No, Nv, No, Nu, false, s.ci_niter,
                         d.N1 != N ? &split : nullptr);
}

} // namespace

// Returns the total energy on node 0 and zero on the other nodes. A null gradient pointer means
// energy only.
double ccd_mp2_energy(const ccd_mp2_shape& d, const ccd_mp2_counts& c, double E_ref,
                      const corr_settings* gradient) {
  const int N = d.N, N1 = d.N1, Nc = d.Nc, No = c.No, Nv = c.Nv, Nu = c.Nu;
  const bool master = mp_master();
  rec_printf_master(" Nc=%d No=%d Nv=%d+%d N=%d,%d\n", Nc, No, Nv, Nu - Nv, N, N1);

  record_stack rec;
  rec.add("ci.Cno", N, N, 1, 0);
  rec.add("ci.Fno", N, No, 1, 0);
  rec.add("ci.Fnu", N, Nu, 1, 0);
  rec.add("ci.Foo", No, No, 1, 0);
  rec.add("ci.Fuu", Nu, Nu, 1, 0);
  rec.add("ci.eo", 1, No, 1, 0);
  rec.add("ci.eu", 1, Nu, 1, 0);
  rec.add("ci.Rnnno", N, -1, N, No);
  rec.add("ci.Rnnoo", N, N, No, No);
  rec.add("ci.Rnono", N, -1, No, No);
  rec.add("ci.Rnvno", N, -1, Nv, No);
  rec.add("ci.Rnooo", N, No, No, No);
  rec.add("ci.Rnuoo", N, Nu, No, No);
  rec.add("ci.Rnovo", N, Nv, No, No);
  rec.add("ci.Rnvvo", N, Nv, Nv, No);
  rec.add("ci.Roooo", No, No, No, No);
  rec.add("ci.Rvooo", Nv, No, No, No);
  rec.add("ci.Rvvoo", Nv, Nv, No, No);
  rec.add("ci.Ruuoo", Nu, Nu, No, No);
  rec.add("ci.Rvovo", Nv, Nv, No, No);
  rec.add("ci.Rvvvo", Nv, Nv, Nv, No);
  rec.add("ci.Rnnnv", N, -1, N, Nv);
  rec.add("ci.Rnvnv", N, -1, Nv, Nv);
  rec.add("ci.Rnvvv", N, Nv, Nv, Nv);
  rec.add("ci.Rvvvv", Nv, Nv, Nv, Nv);
  rec.add("ci.Tvvoo", Nv, Nv, No, No);
  rec.add("ci.Tuuoo", Nu, Nu, No, No);
  if (gradient) {
    // The multipliers and the relaxation's records.
    rec.add("ci.Zvvoo", Nv, Nv, No, No);
    rec.add("ci.Zuuoo", Nu, Nu, No, No);
    corr_closed_relaxation_records(rec, N);
  }

  if (N1 != N) {
    // v: the Nv virtual directions the second basis represents best, u the rest of the virtual
    // space, each canonical within itself.
    corr_second_virtual_space("ci.Cno", rec::orbitals_ca.name, rec::fa.name, d.Sfp, d.Spp, Nc + No,
                              N, N1);
  } else if (master) {
    // The second basis as the orbital basis keeps the whole virtual space: v = u, canonical.
    std::vector<double> c(static_cast<std::size_t>(N) * N);
    // A copy lets every later step read ci.Cno whichever branch ran. The length is in bytes: N = 7
    // gives 49 doubles, 392 bytes.
    dic_read(rec::orbitals_ca.name, 0, c.data(), 8 * static_cast<std::int64_t>(c.size()));
    dic_write("ci.Cno", 0, c.data(), 8 * static_cast<std::int64_t>(c.size()));
  }
  motrans_two_space_names t;
  t.mos = "ci.Cno";
  // Needs ci.Cno filled, and supplies the Fock blocks and integrals the solver reads.
  motrans_two_space(t, N, Nc, No, Nv, Nu);

  double E = 0;
  const cc_iteration_result out = ccd_mp2_solve_r(c, E_ref, &E);
  if (gradient) {
    if (!out.converged)
      mp_fatal_collective("\n The CCD&MP2 amplitude equations did not converge after %d passes: "
                          "no gradient (raise $ci iterations=)\n",
                          c.n);
    // Must come after the solve, since the density blocks overwrite ci.Foo, ci.Fuu and ci.Ruuoo.
    ccd_mp2_relaxed_density(*gradient, d, c, out.tt2);
  }
  return E;
}

void ccd_mp2_run(std::string_view keyword) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const int Nc = s.ncore, No = s.na - Nc;
  double escf = 0;
  if (mp_master()) escf = dic_get(rec::escf);
  ccd_mp2_counts c;
  // With 58 orbital functions, 24 in the second basis, na = 5 and one core orbital, No = 4, Nv =
  // 19 and Nu = 53, printed as Nv=19+34.
  c.No = No, c.Nv = s.nbasis1 - s.na, c.Nu = s.nbasis - s.na;
  c.n = s.ci_niter, c.k = s.ci_ndiis[0], c.tau = s.conv[1];
  const double E =
      ccd_mp2_energy({keyword, s.nbasis, s.nbasis1, Nc}, c, escf, s.derivative == 1 ? &s : nullptr);
  if (mp_master()) {
    dic_put(rec::energy, E);
    dic_put(rec::e_c, E - escf);
  }
}

} // namespace molvane
