/*
 * Treats a small orbital space with CCD inside a larger one treated with MP2, and forms the
 * multipliers and density of the combination. The amplitudes live in large records; a residual
 * copies their small corner out, applies the CCD terms there, copies the result back and adds the
 * large-space Fock terms. lccd_mp2_records must come first, as it orders the localised orbitals
 * and fills the integrals. The solver then finds amplitudes and multipliers while its work records
 * exist. The density step comes last, since in the gradient run it writes over the integrals.
 */
#include "correlation/amplitudes/lccd_mp2.h"

#include "chem/records.h"
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/cc_steps.h"
#include "correlation/amplitudes/corr_front_closed.h"
#include "correlation/amplitudes/lccd.h"
#include "correlation/amplitudes/lmp2_gradient.h"
#include "correlation/amplitudes/local_domains.h"
#include "correlation/amplitudes/record_stack.h"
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
#include "scf/orbital_localize.h"

#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using cc_steps::add_vvoo;
using cc_steps::ccd_timers;
using cc_steps::dot_vvoo;

// The amplitude residual and the solver are bound to these names, whereas the multiplier and
// density routines take a set of names as an argument.
constexpr embedded_space_names large_space;
constexpr std::string_view TL = large_space.T, ZL = large_space.Z, GL = large_space.G,
                           RL = large_space.R, FOO = large_space.Foo, FVV = large_space.Fvv;

// The large-space Fock terms 2 X Fvv - 2 Foo X added to G, then the pair symmetrisation.
void large_fock_terms(const embedded_space_names& L, std::string_view X, int NO, int NV) {
  // Both calls add to what G already holds, and the symmetrisation then averages the whole of G,
  // source and small-space terms included: 0.3 and 0.1 in two partner elements become 0.2. It
  // therefore has to be the last step of a residual.
  cc_term_vvoo_vv_b(L.G, X, L.Fvv, 2, 1, NO, NV, 1);
  cc_term_vvoo_oo_j(L.G, X, L.Foo, -2, 1, NO, NV, 1);
  cc_term_Xbaji(L.G, NO, NV, 0);
}

} // namespace

// Adds the small-space CCD terms to the corner of G. The corner is replaced, not added to: the
// small residual starts from its own copy of R, so whatever the corner held before, the large R
// included, is dropped and R is not counted twice.
void ccd_embedded_terms_r(std::string_view T, std::string_view G, int NO, int NV, int No, int Nv) {
  const cc_closed_names r;
  // The last argument gives the direction: 1 copies the corner of the large record into the small
  // one, 0 puts the small one back.
  rec_copy_pair_subblocks(T, r.Tvvoo, NO, NV, No, Nv, 1);
  add_vvoo(r.Gvvoo, r.Rvvoo, 1.0, 0.0, No, Nv);
  const double Es = dot_vvoo(r.Rvvoo, r.Tvvoo, No, Nv);
  rec_printf_master("E(CCD)=%12.8lf\n", Es);
  // Es is the pair energy of the small space alone, not the total correlation energy. For Es =
  // -0.2 an amplitude of 0.05 contributes +0.01.
  add_vvoo(r.Gvvoo, r.Tvvoo, mp_master() ? -Es : 0.0, 1.0, No, Nv);
  cc_linear_doubles_r(r, r.Tvvoo, No, Nv);
  cc_quadratic_doubles_r(r, r.Tvvoo, r.Rvvoo, r.Tvvoo, No, Nv);
  rec_copy_pair_subblocks(G, r.Gvvoo, NO, NV, No, Nv, 0);
}

void lccd_mp2_residual_r(const lccd_mp2_counts& c) {
  add_vvoo(GL, RL, 1.0, 0.0, c.NO, c.NV);
  // With no small occupied or virtual orbitals this step falls away and the plain MP2 residual of
  // the large space is left.
  if (c.No > 0 && c.Nv > 0) ccd_embedded_terms_r(TL, GL, c.NO, c.NV, c.No, c.Nv);
  large_fock_terms(large_space, TL, c.NO, c.NV);
}

// Builds the residual that is linear in Z at fixed T, in the same order as the amplitude residual:
// large source, small corner, Fock terms. The Fock terms act on Z here, not on T.
void lccd_mp2_response_residual_r(const lccd_mp2_counts& c, const embedded_space_names& L) {
  const int NO = c.NO, NV = c.NV, No = c.No, Nv = c.Nv;
  const cc_closed_names r;
  const cc_response_names z;
  add_vvoo(L.G, L.R, 1.0, 0.0, NO, NV);
  if (No > 0 && Nv > 0) {
    // T does not change between calls but is copied anew with Z, so the result does not depend on
    // what the small records held before.
    rec_copy_pair_subblocks(L.T, r.Tvvoo, NO, NV, No, Nv, 1);
    rec_copy_pair_subblocks(L.Z, z.Zvvoo, NO, NV, No, Nv, 1);
    const double s = dot_vvoo(z.Zvvoo, r.Tvvoo, No, Nv);
    // The source in the corner is scaled by 1 - s with s = <Z|T> of the small space: s = 0.2
    // leaves 0.8 R. Outside the corner the source stays R.
    add_vvoo(r.Gvvoo, r.Rvvoo, mp_master() ? 1 - s : 0.0, 0.0, No, Nv);
    const double Es = dot_vvoo(r.Rvvoo, r.Tvvoo, No, Nv);
    rec_printf_master("E(CCD)=%12.8lf\n", Es);
    add_vvoo(r.Gvvoo, z.Zvvoo, mp_master() ? -Es : 0.0, 1.0, No, Nv);
    ccd_response_couplings_r(r, z, No, Nv);
    rec_copy_pair_subblocks(L.G, r.Gvvoo, NO, NV, No, Nv, 0);
  }
  large_fock_terms(L, L.Z, NO, NV);
}

// Solves for Z with the amplitude iteration, Z taking the place of T as the unknown. L.G and the
// small CCD work records must exist during the call, which is why lccd_mp2_solve_r makes it before
// its own record stack goes out of scope.
cc_iteration_result lccd_mp2_multipliers_r(const lccd_mp2_counts& c, const embedded_space_names& L,
                                           double tt, int k, std::string_view method) {
  // `tt` is the norm <T|T>: 0.25 gives the start Z = 0.8 T.
  add_vvoo(L.Z, L.T, mp_master() ? 1 / (1 + tt) : 0.0, 0.0, c.NO, c.NV);
  cc_iteration_records iz;
  iz.eo = L.eo, iz.ev = L.ev, iz.R2 = L.R, iz.T2 = L.Z, iz.G2 = L.G, iz.Y2 = L.R;
  cc_iteration_settings sz;
  sz.method = method;
  // No shift is set, unlike in lccd_solve_r, because the energy terms are already inside the
  // residual.
  sz.form = cc_energy_form::fixed_shift;
  sz.first_order = false;
  sz.No = c.NO, sz.Nv = c.NV, sz.k = k, sz.n = c.n, sz.tau = c.tau;
  return cc_amplitude_iteration(
      iz, sz, [&](double&) { lccd_mp2_response_residual_r(c, L); }, 0.0, nullptr);
}

cc_iteration_result lccd_mp2_solve_r(const lccd_mp2_counts& c, double E_ref, double* E_out) {
  const int NO = c.NO, NV = c.NV, No = c.No, Nv = c.Nv;
  const bool master = mp_master();
  rec_printf_master("\n\n CCD:\n No=%2d, Nv=%3d, Nvvoo=%9d\n", No, Nv, No * No * Nv * Nv);
  cc_steps::reset_timers(ccd_timers);
  const cc_closed_names r;
  cc_iteration_result out;
  {
    record_stack w;
    w.add(GL, NV, NV, NO, NO);
    ccd_work_records(w, r, No, Nv);

    // The start: the MP2 amplitudes of the full large-space Fock blocks.
    lmp2_domain_names mp2;
    // The orbital energies keep their default names, which here are records of the large
    // dimensions.
    mp2.Foo = FOO, mp2.Fvv = FVV, mp2.R = RL, mp2.T = TL, mp2.domains = {};
    ccresp_doubles_cg(mp2, NO, NV, c.tau);
    rec_printf_master("     E(2)  =%14.10lf\n", dot_vvoo(TL, RL, NO, NV));

    cc_iteration_records it;
    it.R2 = RL, it.T2 = TL, it.G2 = GL;
    cc_iteration_settings s;
    s.method = "LCCD+MP2";
    // The iteration takes its energy from the callback. That is <T|R> over the large space, so the
    // pairs outside the small corner count as well.
    s.form = cc_energy_form::kernel;
    s.first_order = false;
    s.No = NO, s.Nv = NV, s.k = 5, s.n = c.n, s.tau = c.tau;
    out = cc_amplitude_iteration(
        it, s,
        [&](double& energy) {
          lccd_mp2_residual_r(c);
          const double E = dot_vvoo(TL, RL, NO, NV);
          if (master) energy = E;
        },
        E_ref, E_out);
    rec_printf_master(" Total Energy = %15.8lf\n", master ? *E_out : 0.0);
    print_top_amplitudes(TL, 0, NO, NV, 32, 0.1);
    cc_steps::report_timers(ccd_timers);

    // The multipliers: Z := T / (1 + <T|T>), then G(Z) with the source <T|R> inside the residual.
    const cc_iteration_result response =
        lccd_mp2_multipliers_r(c, large_space, out.tt2, 5, "E1(LCCD+MP2)");
    out.converged = out.converged && response.converged;
  }
  return out;
}

void lccd_mp2_records(record_stack& rec, const lccd_mp2_shape& d, const lccd_mp2_counts& c) {
  const int N = d.N, Nc = d.Nc, M = d.M, NO = c.NO, NV = c.NV, No = c.No, Nv = c.Nv;
  const bool master = mp_master();
  rec.add("ci.Cno_loc", N, N, 1, 0);
  rec.add("ci.FnO", N, NO, 1, 0);
  rec.add("ci.FnV", N, NV, 1, 0);
  rec.add(FOO, NO, NO, 1, 0);
  rec.add(FVV, NV, NV, 1, 0);
  rec.add("ci.Foo", No, No, 1, 0);
  rec.add("ci.Fvv", Nv, Nv, 1, 0);
  // Unlike "ci.Foo" and "ci.Fvv" these have the large dimensions, since the denominators run over
  // the large space.
  rec.add("ci.eo", 1, NO, 1, 0);
  rec.add("ci.ev", 1, NV, 1, 0);
  rec.add("ci.RnnnO", N, -1, N, NO);
  rec.add("ci.RnnOO", N, N, NO, NO);
  rec.add("ci.Rnnoo", N, N, No, No);
  rec.add("ci.Rnono", N, -1, No, No);
  rec.add("ci.Rnooo", N, No, No, No);
  rec.add("ci.RnVOO", N, NV, NO, NO);
  rec.add("ci.Rnvoo", N, Nv, No, No);
  rec.add("ci.Rnovo", N, Nv, No, No);
  rec.add("ci.Roooo", No, No, No, No);
  rec.add(RL, NV, NV, NO, NO);
  rec.add("ci.Rvvoo", Nv, Nv, No, No);
  rec.add("ci.Rvovo", Nv, Nv, No, No);
  rec.add("ci.Rnnnv", N, -1, N, Nv);
  rec.add("ci.Rnvnv", N, -1, Nv, Nv);
  rec.add("ci.Rnvvv", N, Nv, Nv, Nv);
  // The all-virtual block exists for the small space alone, which is what keeps the method
  // affordable: NV = 100 and Nv = 20 need 160000 elements instead of 10^8.
  rec.add("ci.Rvvvv", Nv, Nv, Nv, Nv);
  rec.add(TL, NV, NV, NO, NO);
  rec.add(ZL, NV, NV, NO, NO);
  // Working copies of the corners of the large T and Z. The residuals overwrite them, so a change
  // made here alone is lost.
  rec.add("ci.Tvvoo", Nv, Nv, No, No);
  rec.add("ci.Zvvoo", Nv, Nv, No, No);

  // The canonical core columns, then the active occupied and the virtual orbitals localised
  // apart and ordered by their population on the first fragment.
  if (master) {
    std::vector<double> c(static_cast<std::size_t>(N) * N);
    dic_read(rec::orbitals_ca.name, 0, c.data(), 8 * static_cast<std::int64_t>(c.size()));
    dic_write("ci.Cno_loc", 0, c.data(), 8 * static_cast<std::int64_t>(c.size()));
  }
  localize_orbitals("ci.Cno_loc", "", rec::orbitals_ca.name, rec::sxyz.name, Nc, NO, N);
  localize_orbitals("ci.Cno_loc", "", rec::orbitals_ca.name, rec::sxyz.name, Nc + NO, NV, N);
  // The order of the columns decides which orbitals form the small space, so the sorting must
  // follow the localisation and precede the transformation. Occupied and virtual orbitals are
  // sorted within their own ranges and do not mix.
  corr_sort_by_population(rec::s.name, "ci.Cno_loc", N, M, Nc, NO);
  corr_sort_by_population(rec::s.name, "ci.Cno_loc", N, M, Nc + NO, NV);
  print_orbital_populations(rec::s.name, "ci.Cno_loc", rec::n_basis.name, d.natom, N, Nc, NO, 0);
  print_orbital_populations(rec::s.name, "ci.Cno_loc", rec::n_basis.name, d.natom, N, Nc + NO, NV,
                            0);

  motrans_local_names t;
  t.mos = "ci.Cno_loc";
  // Without singles no record was added for these blocks, so their names are blanked.
  t.Rnvno = t.Rnvvo = t.Rvooo = t.Rvvvo = t.Fvo = {};
  motrans_local(t, N, Nc, No, Nv, NO, NV, 0, 4);
}

// For a caller that wants the density in records of its own. lccd_mp2_run does without them and
// names existing integral records instead.
void lccd_mp2_density_records(record_stack& rec, const lccd_mp2_density_names& d, int NO, int NV) {
  rec.add(d.DOO, NO, NO, 1, 0);
  rec.add(d.DVV, NV, NV, 1, 0);
  rec.add(d.Doooo, NO, NO, NO, NO);
  rec.add(d.Dvvoo, NV, NV, NO, NO);
  rec.add(d.Dvovo, NV, NV, NO, NO);
  rec.add(d.Dvvvv, NV, NV, NV, NV);
}

void lccd_mp2_density_r(const lccd_mp2_counts& c, const lccd_mp2_density_names& d,
                        const embedded_space_names& L) {
  const int NO = c.NO, NV = c.NV, No = c.No, Nv = c.Nv;
  const double one = 1.0, minus_one = -1.0;
  // The large space: the MP2 Lagrangian <T|R> + <Z|G(T)>.
  combine_vector_set_vvoo(d.Dvvoo, L.Z, &one, 0.0, 0, 0, 1, NO, NV, 1);
  combine_vector_set_vvoo(d.Dvvoo, L.T, &one, 1.0, 0, 0, 1, NO, NV, 1);
  cc_term_XabikYabjk(L.Z, L.T, d.DOO, -2, 0, NO, NV);
  cc_term_XacijYbcij(L.Z, L.T, d.DVV, 2, 0, NO, NV);
  rec_symmetrize(d.DOO, NO);
  rec_symmetrize(d.DVV, NV);
  // The one name Doooo decides for the three blocks, so Doooo, Dvovo and Dvvvv must be given or
  // left empty together.
  const bool corners = !d.Doooo.empty();
  if (corners) {
    combine_vector_set_vvoo_u(d.Doooo, {}, nullptr, 0.0, 0, 0, 0, NO, NO, NO, NO);
    combine_vector_set_vvoo(d.Dvovo, {}, nullptr, 0.0, 0, 0, 0, NO, NV, 0);
    combine_vector_set_vvoo_u(d.Dvvvv, {}, nullptr, 0.0, 0, 0, 0, NV, NV, NV, NV);
  }
  if (No == 0 || Nv == 0) return;

  // The small space: the CCD blocks of (T, Z) without the source term Z^ and with -s T^ in place
  // of the energy's (1 - s) T^ (the small residual carries neither R nor the Fock terms), put
  // into the corners of the large blocks.
  const cc_closed_names r;
  const cc_response_names z;
  rec_copy_pair_subblocks(L.T, r.Tvvoo, NO, NV, No, Nv, 1);
  rec_copy_pair_subblocks(L.Z, z.Zvvoo, NO, NV, No, Nv, 1);
  // The small one-particle blocks (Fock terms) are not part of this Lagrangian.
  record_stack scratch;
  // ccd_density_r has to write its one-particle blocks somewhere; these records take them and are
  // freed on return.
  scratch.add("ci.Doo_small", No, No, 1, 0);
  scratch.add("ci.Dvv_small", Nv, Nv, 1, 0);
  ccd_density_r("ci.Doo_small", "ci.Dvv_small", r.Roooo, r.Rvvoo, r.Rvovo, r.Rvvvv, r.Tvvoo,
                z.Zvvoo, r.Avvoo, r.Qoooo, r.Qvvoo, r.Qoo, r.Qvv, No, Nv, 1, 0);
  // ccd_density_r has put Z^ + (1 - s) T^ into the block. Taking one Z^ and one T^ away leaves -s
  // T^: with s = 0.2 the factor 0.8 becomes -0.2.
  combine_vector_set_vvoo(r.Rvvoo, z.Zvvoo, &minus_one, 1.0, 0, 0, 1, No, Nv, 1);
  combine_vector_set_vvoo(r.Rvvoo, r.Tvvoo, &minus_one, 1.0, 0, 0, 1, No, Nv, 1);
  // Corner of Dvvoo += small Dvvoo (through Tvvoo, no longer needed).
  rec_copy_pair_subblocks(d.Dvvoo, r.Tvvoo, NO, NV, No, Nv, 1);
  // The copy routine replaces a corner and cannot add to it, so the corner is read out, summed
  // here and written back.
  combine_vector_set_vvoo(r.Tvvoo, r.Rvvoo, &one, 1.0, 0, 0, 1, No, Nv, 0);
  rec_copy_pair_subblocks(d.Dvvoo, r.Tvvoo, NO, NV, No, Nv, 0);
  if (!corners) return; // the small oooo, vovo and vvvv blocks stay in the small records
  // Plain copies are enough for these three, because the large blocks were zeroed above.
  rec_copy_pair_subblocks(d.Doooo, r.Roooo, NO, NO, No, No, 0);
  rec_copy_pair_subblocks(d.Dvovo, r.Rvovo, NO, NV, No, Nv, 0);
  rec_copy_pair_subblocks(d.Dvvvv, r.Rvvvv, NV, NV, Nv, Nv, 0);
}

void lccd_mp2_run(std::string_view keyword) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  lccd_mp2_counts c;
  // With nbasis 50, na 10, ncore 2 and nbasf 25, na1 5, ncore1 1 this gives NO = 8, NV = 40, No =
  // 4, Nv = 20.
  c.NO = s.na - s.ncore, c.NV = s.nbasis - s.na, c.No = s.na1 - s.ncore1, c.Nv = s.nbasf - s.na1;
  c.n = 64, c.tau = s.conv[1];
  const int N = s.nbasis, Nc = s.ncore;
  rec_printf_master(" Nc=%2d NO=%2d NV=%3d N=%3d\n", Nc, c.NO, c.NV, N);
  rec_printf_master("       No=%2d Nv=%3d M=%3d\n", c.No, c.Nv, s.nbasf);
  const bool gradient = s.derivative == 1 && keyword == "LCCD+MP2";
  const bool master = mp_master();
  if (gradient) lmp2_dipole_record(N); // read by the gradient

  double escf = 0;
  if (master) escf = dic_get(rec::escf);
  // Starting from the reference energy makes "Ec" zero for a keyword that does not enter the
  // solver below.
  double E = escf;
  record_stack rec;
  lccd_mp2_records(rec, {N, Nc, s.nbasf, s.natom}, c);
  if (keyword == "LCCD+MP2") {
    const cc_iteration_result out = lccd_mp2_solve_r(c, escf, &E);
    if (gradient && !out.converged)
      mp_fatal_collective("\n The LCCD+MP2 amplitude or response equations did not converge "
                          "after 64 passes: no gradient\n");
  }
  if (master) {
    dic_put(rec::energy, E);
    dic_put(rec::e_c, E - escf);
  }
  if (!gradient) return;

  // The density blocks over the integral records they belong to (the large one-particle and
  // pair blocks over FOO, FVV and RVVOO, the small pair block in its corner, the small CCD
  // blocks in the small records), back-transformed through the records of the energy's
  // transformation, then the relaxed density of the local methods.
  lccd_mp2_density_names d;
  d.DOO = FOO, d.DVV = FVV, d.Dvvoo = RL;
  // Empty names make lccd_mp2_density_r leave the small blocks in the small integral records, so
  // no NV^4 record is needed.
  d.Doooo = d.Dvovo = d.Dvvvv = {};
  lccd_mp2_density_r(c, d);
  corr_closed_relaxation_records(rec, N);
  motrans_local_names t;
  t.mos = "ci.Cno_loc";
  motrans_local_density_blocks blocks;
  // The small pair block already sits in the corner of the large one; naming it here as well would
  // count it twice.
  blocks.vvoo = {};
  nested_relaxed_density(s, t, blocks, d.DOO, d.DVV, N, Nc, c.No, c.Nv, c.NO, c.NV, true,
                         lccd_mp2_relax_limit);
}

} // namespace molvane
