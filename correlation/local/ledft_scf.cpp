/*
 * Runs the Kohn-Sham iterations of the pair-fitted DFT reference and applies the Coulomb metric to
 * a fit vector. Each pass goes from orbitals to densities, fit vectors, potentials, Fock matrices,
 * energy and gradient, and then rotates the orbitals for the next pass. The matrices and vectors
 * travel through named records that node 0 copies, while the routines in between are entered by
 * every node. The vector record dJ is reused within a pass: it holds densities first and
 * potentials afterwards.
 */
#include "correlation/local/ledft_scf.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "correlation/local/ri_pair.h"
#include "integrals/two_electron/fit_metric.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/scf_blocks.h"

#include <algorithm>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_integrals = "Coulomb-type Integrals";
constexpr const char* timer_scf = "SCF Equations";
constexpr const char* ledft_timers[] = {
    timer_integrals,   "Transformation (m|nn) -> (m|no)", "Transformation (m|no) -> (m|oo)",
    "Exchange Matrix", "Numerical Integration",           timer_scf};
constexpr double step_limit = 0.25;

} // namespace

// The input is read completely into x before anything is written, which is what allows `out` and
// `in` to be the same record. Nodes other than 0 pass one-element buffers, but still have to enter
// the metric product.
void ledft_fit_coulomb_vector(std::string_view molecule_record, std::string_view fit_basis,
                              std::string_view out, std::string_view in) {
  const pool_ptr<molecule> mol(mol_load(true, molecule_record));
  const pool_ptr<basis_record> fit(basis_load(true, fit_basis, *mol));
  const i64 M = fit->nbasis;
  const bool master = mp_master();
  mem_array<double> x(master ? M + 1 : 1), y(master ? M + 1 : 1);
  if (master) {
    dic_read(in, 0, x.data(), 8 * M);
    vec_fill(y.data(), 0.0, M);
  }
  fit2c_metric_apply(*fit, x.data(), y.data(), 1);
  if (master) dic_write(out, 0, y.data(), 8 * M);
}

scf_ridft_names ledft_names() {
  scf_ridft_names names;
  names.index = "IC";
  names.data = "Cmnn";
  return names;
}

int ledft_scf(const scf_ridft_names& r, const scf_ridft_settings& set,
              const functional_record& functional, double nuclear, double energy[5]) {
  const bool master = mp_master();
  const int n = set.n, na = set.na, nb = set.nb, restrict = set.restrict, M = set.nfit;
  // Na = Nb = 5 restricted gives closed = 1 and k = 1. Na = 5, Nb = 4 restricted gives k = 2: both
  // spins then share Ca but have different densities.
  const int closed = restrict != 0 && na == nb ? 1 : 0;
  const int k = closed ? 1 : 2;
  const i64 m = scf_rotation_length(n, na, nb, restrict);
  const i64 p = packed_size(n);
  if (nb < 0 || na < nb || na > n)
    mp_fatal("\n le-DFT: %d alpha and %d beta electrons do not fit %d basis functions "
             "(0 <= Nb <= Na <= N)\n",
             na, nb, n);

  for (const char* name : ledft_timers) timer(name, '0');
  timer(timer_scf, '-');
  if (master) {
    std::printf("\n le-DFT:\n");
    std::printf(" it.       energy       energy change    g            x            time\n");
    std::fflush(stdout);
  }
  scf_orthonormalize(r.S, r.Ca, n);
  if (restrict == 0) scf_orthonormalize(r.S, r.Cb, n);
  if (master) {
    // Sized for two spins in every case: two packed matrices in DJ, three (J and two potentials)
    // in FJ, three fit vectors in dJ. A closed-shell run leaves the last part of each unused by
    // its k.
    dic_alloc(r.DJ, 16 * p);
    dic_alloc(r.FJ, 24 * p);
    dic_alloc(r.dJ, 24 * i64{M});
    // Room for 2 x iterations + 1 vectors of length m, so 20 iterations give 41. The lower bounds
    // of one double keep the records non-empty when there is nothing to rotate.
    const i64 slots = 2 * i64{std::max(set.iterations, 0)} + 1;
    dic_alloc(r.G, 8 * std::max<i64>(3 * m, 1));
    dic_alloc(r.X, 8 * std::max<i64>(m, 1));
    dic_alloc(r.Hbfgs, 8 * std::max<i64>(slots * m, 1));
  }

  // Fa and Fb hold the exchange-correlation matrices when the Fock assembly reads them as its
  // (zero-scaled) exchange inputs, and receive H + J + Vxc.
  const scf_fock_records fock{r.H, {}, r.FJ, r.Fa, r.Fb, r.Fa, r.Fb, r.Da, r.Db, r.D};
  const scf_newton_records newton{r.Fa, r.Fb, r.Ca, r.Cb, r.ea, r.eb, r.G, r.X, r.Hbfgs};
  const std::string_view spin_b = restrict != 0 ? r.Ca : r.Cb;
  bool done = false, converged = false;
  int pairs = 0;
  double previous = 0.0, g = 0.0;
  for (int i = 0;; ++i) {
    scf_density(r.Da, {}, r.Ca, n, na);
    if (!closed) scf_density(r.Db, {}, spin_b, n, nb);
    if (master) {
      dic_copy(r.DJ, r.Da, 0, 0, 8 * p);
      if (!closed) dic_copy(r.DJ, r.Db, 8 * p, 0, 8 * p);
    }
    ri_pair_density_to_fit(r.index, r.data, r.DJ, r.dJ, k);
    scf_split_spin_vector(r.da, r.db, r.dJ, M, k);
    double exc[2] = {0, 0};
    scf_grid_xc_fit(r, functional, exc[0], exc[1], closed, i == 0 && set.grid_adapt != 0, i == 0);
    // This overwrites the densities in dJ with the input of the back-transformation, so it has to
    // follow the grid step. The metric product then replaces the first vector only and leaves the
    // potentials behind it as they are.
    scf_join_vectors(r.fa, r.fb, r.dJ, M);
    ledft_fit_coulomb_vector(r.molecule, r.fit_basis, r.dJ, r.dJ);
    ri_pair_fit_to_matrix(r.index, r.data, r.FJ, r.dJ, k + 1);
    if (master) {
      dic_copy(r.Fa, r.FJ, 0, 8 * p, 8 * p);
      if (!closed) dic_copy(r.Fb, r.FJ, 0, 16 * p, 8 * p);
    }

    scf_energy_terms terms;
    terms.nuclear = nuclear;
    scf_fock_energy(fock, terms, 0.0, n, closed);
    if (master) scf_ridft_energy_parts(terms, exc, energy);

    double step = step_limit;
    g = scf_quasi_newton_pass(newton, n, na, nb, restrict, done || i == 0, i > 0, pairs, step);

    const double seconds = timer(timer_scf, 't');
    if (master) scf_ridft_pass_line(i, energy[0], previous, g, step, seconds);
    // Leaving before the rotation keeps Ca and Cb the orbitals from which the final Fock matrices
    // and energy were built; the energy-weighted density below relies on that.
    if (done) break;
    scf_rotate_orbitals(r.X, r.Ca, r.Cb, n, 0, na, nb, restrict);
    // The gradient tested here belongs to the orbitals before the rotation just made, so one more
    // pass is needed to evaluate the rotated ones.
    if (g < set.convergence) {
      done = converged = true;
      if (master) {
        std::printf(" converged!\n");
        std::fflush(stdout);
      }
    }
    if (i + 2 >= set.iterations) done = true;
  }
  if (!converged && master) {
    std::printf(" no convergence!\n");
    std::fflush(stdout);
  }

  scf_energy_weighted_density(r.W, r.Fa, r.Fb, r.Ca, r.Cb, n, na, nb, restrict);
  if (master) {
    for (const std::string_view name : {r.Hbfgs, r.X, r.G, r.dJ, r.FJ, r.DJ}) dic_free(name);
    if (restrict != 0) {
      if (dic_exists(r.Cb)) dic_copy(r.Cb, r.Ca, 0, 0, 8 * i64{n} * n);
      if (dic_exists(r.eb)) dic_copy(r.eb, r.ea, 0, 0, 8 * i64{n});
    }
  }
  timer(timer_scf, '+');
  for (const char* name : ledft_timers) timer(name, 'r');
  // Node 0's flag is broadcast so that all nodes return the same result.
  int flag = converged ? 1 : 0;
  mp_bcast(&flag, 1);
  return flag;
}

} // namespace molvane
