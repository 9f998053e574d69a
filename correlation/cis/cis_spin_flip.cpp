/*
 * Finds the lowest spin-flip CIS states, excitations from alpha occupied to beta virtual orbitals,
 * by iterating in a growing subspace of trial vectors. The orbital gaps are written first, because
 * they choose the unit start vectors and are also handed to the eigenvalue solver. Each pass turns
 * the new trial vectors into densities, contracts these with the exchange integrals and stores the
 * products; the solver then updates the energies and either appends vectors or reports none left.
 * The master node owns the work records, while all nodes run the loop.
 */
#include "correlation/cis/cis.h"

#include "correlation/cis/cis_blocks.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/resp_solvers.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/orbital_gaps.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Overwrites a gap already used, so the next minimum search passes over it; this works only while
// real gaps stay below this value.
constexpr double taken = 100000000.0;

// Work records in their order of creation (TCIS, DaT and FaT are the CIS records).
constexpr std::string_view vectors_record = "TCIS", gaps_record = "cis.Evo", fock_record = "FaT",
                           trial_record = "cis.TK", product_record = "cis.GK",
                           subspace_record = "cis.HKK";

} // namespace

// Writes unit vectors on the smallest gaps, in rising order: gaps 0.5, 0.2, 0.9 with count 2 give
// (0,1,0), then (1,0,0).
void corr_cis_guess_vectors(std::string_view vectors, std::string_view diagonal, int nv, int no,
                            int count) {
  if (!mp_master()) return;
  const i64 c = i64{nv} * no;
  // More vectors than pairs would force a pair to be picked twice, giving linearly dependent start
  // vectors.
  if (count < 0 || count > c)
    mp_fatal("\n %d CIS start vectors requested from %lld orbital pairs\n", count,
             static_cast<long long>(c));
  mem_array<double> d(c), unit(c);
  dic_read(diagonal, 0, d.data(), 8 * c);
  vec_fill(unit.data(), 0.0, c);
  for (int j = 0; j < count; ++j) {
    const i64 at = vec_argmin(d.data(), c);
    d[at] = taken;
    unit[at] = 1.0;
    dic_write(vectors, 8 * j * c, unit.data(), 8 * c);
    // Clearing the one set element lets the same buffer serve the next vector.
    unit[at] = 0.0;
  }
}

cis_result cis_tcism_run(const cis_names& r, const cis_settings& s, std::span<double> energies) {
  const bool master = mp_master();
  cis_timers_start();
  const int n = s.n, nv = s.n - s.nb;
  const i64 l = i64{s.na} * nv;
  if (master) {
    std::printf("\n CIS: N=%4d, Na=%3d, Nb=%3d, Nvo=%6lld\n", n, s.na, s.nb,
                static_cast<long long>(l));
    std::fflush(stdout);
  }
  if (l == 0) mp_fatal_collective("\n CIS: the reference has no spin-flip orbital pair\n");
  const int nst = static_cast<int>(std::min<i64>(s.nstates, l));
  // With 3 states and 1000 pairs the limit is 96 and the start 6, and the trial and product
  // records have room for 99 vectors.
  const int limit = static_cast<int>(std::min<i64>(l, 32 * i64{nst}));
  // Twice as many start vectors as states: unit vectors on the smallest gaps alone can miss a
  // state of a symmetry none of them has.
  const int start = static_cast<int>(std::min<i64>(l, 2 * i64{nst}));
  const i64 nn = i64{n} * n;
  // The solver may append up to nst vectors after `limit` (or after the start vectors).
  if (master) {
    dic_alloc(vectors_record, 8 * nst * l);
    dic_alloc(gaps_record, 8 * l);
    dic_alloc(fock_record, 8 * nst * nn);
    dic_alloc(trial_record, 8 * (limit + i64{nst}) * l);
    dic_alloc(product_record, 8 * (limit + i64{nst}) * l);
    dic_alloc(subspace_record, 8 * packed_size(limit + i64{nst}));
  }
  const cis_block block[1] = {cis_load_block(r.ca, r.ea, r.cb, r.eb, n, s.na, s.nb, 0)};
  const std::string_view dens[1] = {r.dat}, fock[1] = {fock_record};
  if (master) {
    std::vector<double> d(l);
    gap_mult(d.data(), nullptr, block[0].e_occ.data(), block[0].e_virt.data(), s.na, nv);
    dic_write(gaps_record, 0, d.data(), 8 * l);
  }
  corr_cis_guess_vectors(trial_record, gaps_record, nv, s.na, start);

  std::vector<double> omega(nst), g(nst);
  int m_old = 0, m_new = start;
  for (;;) {
    // Only vectors added since the last pass are multiplied; earlier products stay in their
    // record. Batches hold at most nst vectors because the Fock record has room for nst matrices:
    // 6 new vectors with nst 4 run as 4 and 2.
    for (int f = m_old; f < m_old + m_new; f += nst) {
      const int k = std::min(nst, m_old + m_new - f);
      cis_densities(block, dens, trial_record, l, n, f, k, false);
      {
        timed_step step("Integral Transformation");
        sint_exchange_nonsym(fock_record, r.dat, r.integrals, n, k);
      }
      cis_products(block, fock, false, trial_record, product_record, l, n, f, k);
    }
    resp_subspace_eigen(vectors_record, trial_record, product_record, gaps_record, subspace_record,
                        omega, g, s.threshold, m_old, m_new, l, nst, nst, 1);
    if (master) {
      std::printf(" K=%3d: E=", m_old);
      for (double e : omega) std::printf("%10.8lf,", e);
      std::printf(" g=");
      for (int j = 0; j < nst; ++j) std::printf("%5.0e%c", g[j], j + 1 < nst ? ',' : '\n');
      std::fflush(stdout);
    }
    // No new vectors means convergence. Passing the limit must also stop here, since another
    // append could overrun the records.
    if (m_new == 0 || m_old + m_new > limit) break;
  }
  cis_result result;
  result.nstates = nst;
  result.converged = m_new == 0;
  if (master) {
    if (!result.converged) {
      std::printf(" CIS states not converged: the subspace reached its limit of %d vectors\n",
                  limit);
      std::fflush(stdout);
    }
    // The caller supplies the reference energy in energies[0] and room for nst more; only the
    // master's span is filled, even without convergence.
    for (int j = 0; j < nst; ++j) energies[j + 1] = energies[0] + omega[j];
    // Newest first, the reverse of their creation.
    for (std::string_view name :
         {subspace_record, product_record, trial_record, fock_record, gaps_record, vectors_record})
      dic_free(name);
  }
  cis_timers_finish();
  return result;
}

} // namespace molvane
