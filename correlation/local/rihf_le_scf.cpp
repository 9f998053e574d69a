/*
 * Runs the closed-shell Hartree-Fock loop of the pair-screened reference, with named records
 * carrying the data between the kernels. Each pass turns the orbitals into a density, builds
 * Coulomb and exchange parts from it, forms the Fock matrix and energy, and takes a quasi-Newton
 * step. Convergence or the pass limit only marks the following pass as the last, so the loop ends
 * on matrices built from the final orbitals. The energy-weighted density and optional gradient
 * densities follow, then the work records are freed.
 */
#include "correlation/local/rihf_le_scf.h"

#include "correlation/local/le_exchange.h"
#include "correlation/local/le_gradient.h"
#include "correlation/local/ri_pair.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_kernels.h"

#include <algorithm>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_coulomb = "Coulomb Matrix";
constexpr const char* timer_mno = "Transformation (m|nn) -> (m|no)";
constexpr const char* timer_exchange = "Exchange Matrix";
constexpr const char* timer_scf = "SCF Equations";
constexpr double step_limit = 0.25;

} // namespace

int rihf_le_scf(const rihf_le_names& r, const scf_rihf_settings& set, scf_energy_terms& energy) {
  const bool master = mp_master();
  const int n = set.n, na = set.na, nb = set.nb, M = set.nfit;
  // An open shell would get no exchange (the robust exchange is the closed shell's): refused.
  if (set.restrict == 0 || na != nb)
    mp_fatal_collective("\n the pair-screened Hartree-Fock reference (LEHF_N3, LEMP2_N3) needs a "
                        "closed shell (restrict=1 and as many alpha as beta electrons)\n");
  if (na > n) mp_fatal("\n LEHF_N3: %d occupied orbitals do not fit %d basis functions\n", na, n);
  const i64 m = scf_rotation_length(n, na, nb, 1), p = packed_size(n);

  for (const char* name : {timer_coulomb, timer_mno, timer_exchange, timer_scf}) timer(name, '0');
  timer(timer_scf, '-');
  scf_orthonormalize(r.S, r.Ca, n);
  if (master) {
    std::printf("\n\n HF: No=%d,%d N=%d M=%d\n", na, nb, n, M);
    std::fflush(stdout);
    // These stay allocated for the whole loop. The record store is a stack, so Rmna and Qmna of
    // each pass go above them and must be gone before these are freed.
    dic_alloc(r.Fnn, 8 * p);
    dic_alloc(r.dm, 8 * i64{M});
    dic_alloc(r.vm, 8 * i64{M});
    dic_alloc(r.G, 8 * std::max<i64>(3 * m, 1));
    dic_alloc(r.X, 8 * std::max<i64>(m, 1));
    // Room for 2 iterations + 1 vectors of length m: 20 iterations give 41 m doubles. The outer
    // max keeps the size above zero when there are no rotations.
    dic_alloc(r.Hbfgs, 8 * std::max<i64>((2 * i64{std::max(set.iterations, 0)} + 1) * m, 1));
    dic_alloc(r.FKna, 8 * i64{n} * std::max(na, 1));
  }
  // Alpha and beta slots name the same records, as both spins share one set of orbitals.
  const scf_fock_records fock{r.H, {}, r.FJ, r.Fa, r.Fa, r.Fa, r.Fa, r.Da, r.Da, r.D};
  const scf_newton_records newton{r.Fa, r.Fa, r.Ca, r.Ca, r.ea, r.ea, r.G, r.X, r.Hbfgs};
  bool done = set.iterations <= 0, converged = false;
  int pairs = 0;
  double g = 0.0;
  for (int it = 0;; ++it) {
    scf_density(r.Da, {}, r.Ca, n, na);
    // D = Da + Da, the total density of both spins.
    if (master) record_lincomb(r.D, r.Da, r.Da, 1.0, 1.0, 0, 0, 0, p);

    timer(timer_coulomb, '-');
    ri_pair_density_to_fit(r.pair_index, r.pair_data, r.D, r.dm, 1);
    scf_ri_density_to_fit(r.index, r.data, r.D, r.vm, 1);
    // Needs dm complete and vm still holding the plain projection; afterwards vm is the residual,
    // which only the pair-fit term below may take.
    ri_fit_residual(r.metric, r.dm, r.vm, M, 1);
    scf_ri_fit_to_matrix(r.index, r.data, r.FJ, r.dm, 1);
    ri_pair_fit_to_matrix(r.pair_index, r.pair_data, r.Fnn, r.vm, 1);
    if (master) record_lincomb(r.FJ, r.FJ, r.Fnn, 1.0, 1.0, 0, 0, 0, p);
    timer(timer_coulomb, '+');

    timer(timer_mno, '-');
    ri_transform_mnn_to_mno(r.Rmna, r.index, r.data, r.Ca, 0, na, 1);
    ri_pair_transform_mno(r.Qmna, r.pair_index, r.pair_data, r.Ca, 0, na);
    timer(timer_mno, '+');
    timer(timer_exchange, '-');
    // The passes that canonicalise (the first and the last) take the whole exchange matrix; the
    // others need only its occupied columns (the gradient and the energy see nothing else).
    if (done || it == 0) {
      le_exchange_matrix(r.Fa, r.Rmna, r.Qmna, r.metric, na);
    } else {
      le_exchange_occ(r.FKna, r.Rmna, r.Qmna, r.Ca, r.metric, na);
      scf_exchange_from_half(r.Fa, r.S, r.FKna, r.Ca, n, na);
    }
    timer(timer_exchange, '+');
    // Reverse order of creation, as the stack store requires.
    dic_free(r.Qmna);
    dic_free(r.Rmna);

    scf_fock_energy(fock, energy, std::nullopt, n, 1);

    double step = step_limit;
    g = scf_quasi_newton_pass(newton, n, na, nb, 1, done || it == 0, it > 0, pairs, step);
    const double seconds = timer(timer_scf, 't');
    if (master) {
      std::printf(" it=%3d: E=%15.12lf g=%10.8lf x=%10.8lf t=%8.1lf\n", it, energy.total, g, step,
                  seconds);
      std::fflush(stdout);
    }
    // Leaves before the rotation, so Ca still belongs to the Fa just built.
    if (done) break;
    scf_rotate_orbitals(r.X, r.Ca, r.Ca, n, 0, na, nb, 1);
    // One more pass follows at the rotated orbitals; it replaces g but leaves converged set.
    if (g < set.convergence) {
      done = converged = true;
      if (master) {
        std::printf(" converged!\n");
        std::fflush(stdout);
      }
    }
    // With iterations = 20, pass 19 sets this and pass 20 is the last.
    if (it + 1 >= set.iterations) done = true;
  }

  if (!converged && master) {
    std::printf(" no convergence! g=%10.8lf\n", g);
    std::fflush(stdout);
  }
  scf_energy_weighted_density(r.W, r.Fa, r.Fa, r.Ca, r.Ca, n, na, nb, 1);
  if (set.gradient != 0) {
    scf_check_for_derivatives(g, converged, 1);
    rihf_le_gradient_densities(r, na, M);
  }
  if (master) {
    // Last created, first freed.
    for (const std::string_view name : {r.FKna, r.Hbfgs, r.X, r.G, r.vm, r.dm, r.Fnn})
      dic_free(name);
    if (dic_exists(r.Cb)) dic_copy(r.Cb, r.Ca, 0, 0, 8 * i64{n} * n);
    if (dic_exists(r.eb)) dic_copy(r.eb, r.ea, 0, 0, 8 * i64{n});
    if (dic_exists(r.Fb)) dic_copy(r.Fb, r.Fa, 0, 0, 8 * p);
  }
  timer(timer_scf, '+');
  for (const char* name : {timer_coulomb, timer_exchange, timer_mno, timer_scf}) timer(name, 'r');
  // Node 0's verdict is broadcast so that every node returns the same value.
  int flag = converged ? 1 : 0;
  mp_bcast(&flag, 1);
  return flag;
}

} // namespace molvane
