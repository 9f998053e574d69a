/*
 * Runs one self-consistent-field loop for both integral routes; the two public functions at the
 * end only choose the route. Each pass turns the working orbitals into densities, builds the Fock
 * matrices and the energy from them, takes a gradient and a step, and rotates the orbitals for the
 * next pass. Matrices and orbitals pass between these calls as named records on node 0, so the
 * work records are created before the first call that needs them. The calls inside are collective,
 * so every node must take the same branches and leave the loop on the same pass.
 */
#include "scf/scf_hf.h"

#include "integrals/two_electron/eri_fock_direct.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Reset in this order at the start, reported in the order of the report list at the end.
constexpr const char* hf_timers_reset[] = {"SCF Equations", "Fock Matrix", "Matrix Multiply",
                                           "Plane Rotations", "Diagonalization"};
constexpr const char* hf_timers_report[] = {"Fock Matrix", "Matrix Multiply", "Plane Rotations",
                                            "Diagonalization", "SCF Equations"};

enum class fock_route { stored, direct };

// `last` is decided at the end of one pass and acts in the next. The closing pass is therefore a
// full one, and its density, energy and Fock matrices belong to the orbitals that are left behind.
int hf_loop(const scf_hf_names& r, const scf_hf_settings& set, scf_energy_terms& energy,
            fock_route route) {
  const bool master = mp_master();
  const bool stored = route == fock_route::stored;
  const int n = set.n, na = set.na, nb = set.nb, restrict = set.restrict;
  // Equal electron counts alone do not make the run closed: with restrict = 0 both spins are still
  // built. With na = 5, nb = 4 and restrict = 1 it is 0 too, and the beta density then comes from
  // the alpha orbitals.
  const int closed = restrict != 0 && na == nb ? 1 : 0;
  const i64 m = scf_rotation_length(n, na, nb, restrict);
  const i64 nn = i64{n} * n, p = packed_size(n);
  if (nb < 0 || na < nb || na > n)
    mp_fatal("\n Hartree-Fock: %d alpha and %d beta electrons do not fit %d basis functions "
             "(0 <= Nb <= Na <= N)\n",
             na, nb, n);

  if (master) std::printf("\n Hartree-Fock Equations:\n");
  for (const char* name : hf_timers_reset) timer(name, '0');
  timer("SCF Equations", '-');

  // Work records on node 0, freed in reverse order of creation.
  const std::string_view wa = stored ? r.Ca0 : r.Ca, wb = stored ? r.Cb0 : r.Cb;
  if (master) {
    if (stored) {
      dic_alloc(r.Ca0, 8 * nn);
      dic_alloc(r.Cb0, 8 * nn);
    } else {
      for (const std::string_view name : {r.FKa, r.FKb, r.Da1, r.Db1, r.J1}) dic_alloc(name, 8 * p);
    }
    // One slot and two more per allowed iteration: 48 iterations give 97 slots of m doubles. A
    // negative limit counts as 0, and the max with 1 below still creates each record when there is
    // nothing to rotate (m = 0).
    const i64 slots = 2 * i64{std::max(set.iterations, 0)} + 1;
    dic_alloc(r.G, 8 * std::max<i64>(3 * m, 1));
    dic_alloc(r.X, 8 * std::max<i64>(m, 1));
    dic_alloc(r.Z, 8 * std::max<i64>(slots * m, 1));
    std::printf(" it.       energy         change         gradient     change       time%s\n",
                stored ? "" : "     integrals");
    std::fflush(stdout);
  }
  if (stored) {
    scf_orthonormalize_split(r.S, r.Ca, r.Ca0, n, n);
    if (restrict == 0) scf_orthonormalize_split(r.S, r.Cb, r.Cb0, n, n);
  } else {
    scf_orthonormalize(r.S, r.Ca, n);
    if (restrict == 0) scf_orthonormalize(r.S, r.Cb, n);
  }

  eri_counts counts(mp_nodes());
  // The stored builds write straight into Fa and Fb, so these names serve as input and as result.
  // The direct route needs FKa and FKb apart, because later change builds add onto them and a
  // finished Fock matrix there would spoil the sum.
  const scf_fock_records fock{
      r.H, r.V, r.FJ, stored ? r.Fa : r.FKa, stored ? r.Fb : r.FKb, r.Fa, r.Fb, r.Da, r.Db, r.D};
  const scf_newton_records newton{r.Fa, r.Fb, wa, wb, r.ea, r.eb, r.G, r.X, r.Z};
  bool last = set.iterations < 2, converged = false;
  int pairs = 0, whole = 0; // whole: the pass of the last whole direct build
  double previous = 0.0, g = 0.0;
  for (int i = 0;; ++i) {
    // The direct route keeps the change of the densities since the previous pass.
    const bool change = !stored && i > 0;
    // An empty name asks for no change record. Pass 0 has no earlier density to subtract, so it
    // asks for none.
    scf_density(r.Da, change ? r.Da1 : std::string_view{}, wa, n, na);
    if (closed == 0)
      scf_density(r.Db, change ? r.Db1 : std::string_view{}, restrict != 0 ? wa : wb, n, nb);

    timer("Fock Matrix", '-');
    if (!stored) {
      // A change build drops the quartets the change does not reach; the matrices it leaves
      // differ from a whole build's by small amounts that add up over the passes. Once the
      // gradient nears what such differences move it by, only whole builds let it fall further.
      const bool near = g <= direct_change_gradient * set.threshold;
      // g is still the gradient of the previous pass here; its starting value 0 does no harm, as
      // pass 0 is built whole anyway. At threshold 1e-10 the limit is 1e-6, so g = 5e-7 forces a
      // whole build. After a whole build on pass 3, pass 19 is whole at the latest.
      if (i == 0 || last || near || i - whole >= direct_rebuild) {
        whole = i;
        sint_fock_direct(r.molecule, r.basis, r.Da, r.Db, r.J1, r.FKa, r.FKb, r.estimates, counts,
                         closed, set.threshold);
      } else {
        sint_fock_direct_add(r.molecule, r.basis, r.Da1, r.Db1, r.J1, r.FKa, r.FKb, r.estimates,
                             counts, closed, set.threshold);
      }
      // J1 must stay free of the one-electron part, since the next change build adds onto it. FJ
      // is the copy that scf_fock_energy may complete.
      if (master) dic_copy(r.FJ, r.J1, 0, 0, 8 * p);
    } else if (closed != 0) {
      sint_jk_separate(r.FJ, r.Fa, r.Da, r.integrals, n);
    } else {
      sint_fock_two_density(r.FJ, r.Fa, r.Fb, r.Da, r.Db, r.integrals, n);
    }
    timer("Fock Matrix", '+');
    scf_fock_energy(fock, energy, std::nullopt, n, closed);

    double step = 0.5;
    g = scf_quasi_newton_pass(newton, n, na, nb, restrict, last || i == 0, i > 0, pairs, step);

    const double seconds = timer("SCF Equations", 't');
    if (master) {
      // Only node 0 has the energy, so `previous` is kept there alone and serves the printout; no
      // loop decision rests on it.
      const double change = i == 0 ? 0.0 : energy.total - previous;
      std::printf(" %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf", i, energy.total, change, g, step,
                  seconds);
      if (stored) {
        std::printf("\n");
      } else {
        std::printf("%13lld\n", static_cast<long long>(counts.values.back()));
      }
      std::fflush(stdout);
      previous = energy.total;
    }
    // Leaving here skips both the rotation and the convergence test below. With iterations = 1 the
    // gradient of the only pass is therefore judged after the loop.
    if (last) break;
    // With iterations = 5 this fires at i = 3, so pass 4, the fifth, is the last.
    if (i + 2 == set.iterations) last = true;
    if (g < set.convergence) {
      last = true;
      converged = true;
      if (master) {
        std::printf(" converged!\n");
        std::fflush(stdout);
      }
    }
    scf_rotate_orbitals(r.X, wa, wb, n, 0, na, nb, restrict);
  }
  // A run stopped by the iteration limit says so, unless its last pass met the threshold.
  converged = converged || g < set.convergence;
  if (!converged && master) {
    std::printf(" no convergence!\n");
    std::fflush(stdout);
  }

  if (stored) {
    // The density must be formed before the copies go, because in this route wa and wb name Ca0
    // and Cb0.
    scf_energy_weighted_density(r.W, r.Fa, r.Fb, wa, wb, n, na, nb, restrict);
    scf_orthonormalize_split(r.S, r.Ca0, r.Ca, n, set.nactive != 0 ? na : n);
    if (restrict == 0) scf_orthonormalize_split(r.S, r.Cb0, r.Cb, n, set.nactive != 0 ? nb : n);
    if (master)
      for (const std::string_view name : {r.Z, r.X, r.G, r.Cb0, r.Ca0}) dic_free(name);
  } else {
    if (master)
      for (const std::string_view name : {r.Z, r.X, r.G, r.J1, r.Db1, r.Da1, r.FKb, r.FKa})
        dic_free(name);
    // Here wa and wb are Ca and Cb themselves, so none of the records just freed is needed.
    scf_energy_weighted_density(r.W, r.Fa, r.Fb, wa, wb, n, na, nb, restrict);
  }
  // Restricted orbitals serve both spins.
  if (master&& restrict != 0) {
    if (dic_exists(r.Cb)) dic_copy(r.Cb, r.Ca, 0, 0, 8 * nn);
    if (dic_exists(r.eb)) dic_copy(r.eb, r.ea, 0, 0, 8 * i64{n});
  }

  timer("SCF Equations", '+');
  for (const char* name : hf_timers_report) timer(name, 'r');
  int flag = converged ? 1 : 0;
  mp_bcast(&flag, 1);
  return flag;
}

} // namespace

int scf_hf_stored(const scf_hf_names& names, const scf_hf_settings& settings,
                  scf_energy_terms& energy) {
  return hf_loop(names, settings, energy, fock_route::stored);
}

int scf_hf_direct(const scf_hf_names& names, const scf_hf_settings& settings,
                  scf_energy_terms& energy) {
  return hf_loop(names, settings, energy, fock_route::direct);
}

} // namespace molvane
