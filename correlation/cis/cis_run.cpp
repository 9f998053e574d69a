/*
 * Finds the lowest singly excited states of a closed-shell or unrestricted reference by Davidson
 * iteration, has their densities relaxed, and prints energies, moments and dominant
 * configurations. Each pass turns trial vectors into transition densities, those into two-electron
 * matrices, and these into products for the subspace solver. A last pass runs on the collapsed
 * state vectors, because the relaxation reads both the vectors and their two-electron matrices by
 * state number. The relaxation then reuses the same work records, so the order of passes,
 * relaxation, report and release is fixed. The keyword entries at the end supply settings and the
 * reference energy, and store the energy of the chosen state.
 */
#include "correlation/cis/cis.h"

#include "chem/print.h"
#include "chem/records.h"
#include "correlation/cis/cis_blocks.h"
#include "correlation/cis/cis_relax.h"
#include "correlation/dispatch/corr_settings.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/resp_solvers.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The moments use twice this value, sqrt(2), for a closed shell: both spins contribute equally,
// and the singlet normalisation takes back a factor sqrt(2).
constexpr double singlet_factor = 0.7071067811865476; // 1/sqrt(2)
// Compared with a running sum of squared coefficients, so it means 99 % of a state only for
// vectors of unit norm.
constexpr double listed_weight = 0.99;

// Work records, in their order of creation.
constexpr std::string_view vectors_record = "TCIS", products_record = "YCIS",
                           zvector_record = "XCIS", trial_record = "TCISM",
                           trial_products = "YCISM", fock_a = "FaT", fock_b = "FbT",
                           zdensity_a = "DaX", zdensity_b = "DbX", gaps_record = "cis.Evo",
                           subspace_record = "cis.HKK";

// Node 0: the spectrum table and the dominant configurations of every state.
void print_report(const cis_run_layout& c, std::span<const double> energies,
                  std::span<const double> transition, std::span<const double> change) {
  std::printf("\n st.      Total       Excitation   Wavelength   Transition    Dipole  \n"
              " No.      Energy      Energy         (nm)       Moment        Change  \n");
  // Slot 0 of the energies is the reference, so state j sits in slot j + 1, while the moment
  // arrays hold three components per state starting at 3 j.
  for (int j = 0; j < c.nstates; ++j) {
    const double omega = energies[j + 1] - energies[0];
    const double* t = transition.data() + 3 * j;
    const double* d = change.data() + 3 * j;
    // 1e7 divided by wavenumbers gives nanometres: an excitation of 0.1 hartree is about 21947
    // cm^-1, hence about 455.6 nm. The two moment columns are the lengths of the Cartesian
    // vectors.
    std::printf(" %3d %14.8lf %12.8lf %12.6lf %12.8lf %10.6lf\n", j + 1, energies[j + 1], omega,
                1e7 / (omega * wavenumbers_per_hartree), std::sqrt(vec_dot(t, t, 3)),
                std::sqrt(vec_dot(d, d, 3)));
  }
  std::vector<double> omega(c.nstates);
  for (int j = 0; j < c.nstates; ++j) omega[j] = energies[j + 1] - energies[0];
  cis_print_configurations(vectors_record, c, omega);
}

} // namespace

void cis_print_configurations(std::string_view vectors, const cis_run_layout& c,
                              std::span<const double> omega) {
  std::printf("\n dominant configurations:\n");
  std::vector<double> x(c.l);
  for (std::size_t j = 0; j < omega.size(); ++j) {
    std::printf("\n st. %2d : E = %11.7lf\n\n", static_cast<int>(j) + 1, omega[j]);
    dic_read(vectors, 8 * static_cast<i64>(j) * c.l, x.data(), 8 * c.l);
    double sum = 0.0;
    // At most one line per element: a vector that is not a number never reaches the sum.
    for (i64 line = 0; line < c.l && !(sum >= listed_weight); ++line) {
      // Takes the largest coefficient still left. Coefficients 0.9, 0.4 and 0.15 give the sums
      // 0.81, 0.97 and 0.9925, so the list stops after three lines.
      const i64 p = vec_argmax_abs(x.data(), c.l);
      // The alpha block fills elements 0 to la - 1 and the beta block follows. A closed shell has
      // l = la, so beta stays false there.
      const bool beta = p >= c.la;
      const i64 q = beta ? p - c.la : p;
      const int nv = beta ? c.nvb : c.nva, no = beta ? c.nb : c.na;
      // Virtuals run fastest within a block. With no = 5, nv = 19 and q = 40, the quotient 2 gives
      // occupied orbital 3, and the remainder 2 gives virtual orbital 5 + 2 + 1 = 8.
      const int i = static_cast<int>(q / nv) + 1, a = no + static_cast<int>(q % nv) + 1;
      if (c.restricted)
        std::printf(" %3d -> %4d : %10.7lf\n", i, a, x[p]);
      else if (beta)
        std::printf(" %3db -> %4db : %10.7lf\n", i, a, x[p]);
      else
        std::printf(" %3da -> %4da : %10.7lf\n", i, a, x[p]);
      sum += x[p] * x[p];
      // Clearing the element lets the next search find the next largest one. It changes the local
      // copy, not the record.
      x[p] = 0.0;
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

namespace {

// Node 0: the transition moments sqrt(2) tr(S_c D) (closed shell) or the sum over the spins,
// and the dipole changes tr(S_c (DaN + DbN)) (closed shell: twice the alpha part).
void moments(const cis_names& r, const cis_run_layout& c, std::span<double> transition,
             std::span<double> change) {
  const int n = c.n;
  const i64 npair = packed_size(n), nn = i64{n} * n;
  std::vector<double> s(3 * npair), d(nn), p(npair);
  dic_read(r.dipoles, 0, s.data(), 8 * 3 * npair);
  for (int j = 0; j < c.nstates; ++j)
    for (int spin = 0; spin < (c.restricted ? 1 : 2); ++spin) {
      // The transition density is not symmetric and is stored as a full square, whereas the
      // difference density is packed; the slot sizes and the last argument of the trace calls
      // differ accordingly.
      dic_read(spin == 0 ? r.dat : r.dbt, 8 * j * nn, d.data(), 8 * nn);
      dic_read(spin == 0 ? r.dan : r.dbn, 8 * j * npair, p.data(), 8 * npair);
      for (int k = 0; k < 3; ++k) {
        const double* sk = s.data() + k * npair;
        // Adds to the output, so the caller must pass arrays of zeros.
        transition[3 * j + k] +=
            (c.restricted ? 2.0 * singlet_factor : 1.0) * mat_trace_product(sk, d.data(), n, 0, 1);
        // cis_relax leaves only the alpha half in DaN for a closed shell, and the factor 2
        // restores the total. The relaxation must therefore have run before this.
        change[3 * j + k] += (c.restricted ? 2.0 : 1.0) * mat_trace_product(sk, p.data(), n, 0, 0);
      }
    }
}

} // namespace

// The initialiser of l reads restricted and la, so both must stay declared ahead of it in the
// struct.
cis_run_layout::cis_run_layout(const cis_settings& s)
    : na(s.na), nb(s.nb), n(s.n), nva(s.n - s.na), nvb(s.n - s.nb), restricted(s.restrict != 0),
      la(i64{s.na} * (s.n - s.na)), l(restricted ? la : la + i64{s.nb} * (s.n - s.nb)) {
  // There cannot be more states than occupied-virtual pairs; callers must use this reduced count
  // rather than the requested one.
  nstates = static_cast<int>(std::min<i64>(s.nstates, l));
  const i64 largest = std::min<i64>(i64{std::max(s.iterations, 1)} * nstates, l);
  // With 3 states, 20 iterations and l = 1000 the limit is 60. With l = 4 the second bound wins
  // and gives 6, which keeps room for the doubled start block.
  limit = static_cast<int>(std::max<i64>(2 * i64{nstates}, largest));
}

std::vector<cis_block> cis_run_layout::blocks(const cis_names& r) const {
  // The order and offsets match the vector layout: alpha at 0, beta at la. A closed shell gets the
  // alpha block alone.
  std::vector<cis_block> b;
  b.push_back(cis_load_block(r.ca, r.ea, r.ca, r.ea, n, na, na, 0));
  if (!restricted) b.push_back(cis_load_block(r.cb, r.eb, r.cb, r.eb, n, nb, nb, la));
  return b;
}

// Collective. On entry energies[0] holds the reference energy on node 0; on return the slots after
// it hold the state energies, also on node 0 only. The span needs nstates + 1 entries and the
// weights nstates.
cis_result cis_run(const cis_names& r, const cis_settings& s, std::span<double> energies,
                   std::span<const double> weights) {
  const bool master = mp_master();
  cis_timers_start();
  const cis_run_layout c(s);
  if (master) {
    std::printf("\n Configuration Interaction with Single Substitutions:\n N = %4d, Na = %3d, Nb "
                "= %3d, Nvo = %6lld\n",
                s.n, s.na, s.nb, static_cast<long long>(c.l));
    std::fflush(stdout);
  }
  // The closed-shell path works with the alpha block alone and doubles it, which holds only for
  // equal spin counts.
  if (c.restricted && s.na != s.nb)
    mp_fatal_collective("\n CIS needs a closed-shell RHF or a UHF reference; this one is "
                        "restricted open-shell (Na = %d, Nb = %d): use $scf restrict=0 $end\n",
                        s.na, s.nb);
  if (c.l == 0) mp_fatal_collective("\n CIS: the reference has no occupied-virtual orbital pair\n");
  const int nst = c.nstates;
  const i64 l = c.l, nn = i64{s.n} * s.n, npair = packed_size(s.n);
  if (master) {
    dic_alloc(vectors_record, 8 * nst * l);
    dic_alloc(products_record, 8 * nst * l);
    dic_alloc(zvector_record, 8 * nst * l);
    // The solver may append nst vectors after the limit (or after the start vectors).
    dic_alloc(trial_record, 8 * (c.limit + i64{nst}) * l);
    dic_alloc(trial_products, 8 * (c.limit + i64{nst}) * l);
    dic_alloc(fock_a, 8 * nst * nn);
    if (!c.restricted) dic_alloc(fock_b, 8 * nst * nn);
    // The relaxation works with symmetric densities, so packed slots suffice here. It also writes
    // packed matrices into the square slots of FaT and FbT, which are large enough for both uses.
    dic_alloc(zdensity_a, 8 * nst * npair);
    if (!c.restricted) dic_alloc(zdensity_b, 8 * nst * npair);
    dic_alloc(gaps_record, 8 * l);
    dic_alloc(subspace_record, 8 * packed_size(c.limit + i64{nst}));
  }
  const std::vector<cis_block> blocks = c.blocks(r);
  const std::string_view dens[2] = {r.dat, r.dbt}, fock[2] = {fock_a, fock_b};
  // Twice as many start vectors as states: unit vectors on the smallest gaps alone can miss a
  // state of a symmetry none of them has.
  const int start = static_cast<int>(std::min<i64>(l, 2 * i64{nst}));
  resp_initial_vectors(trial_record, gaps_record, r.ea, r.eb, 0, s.na, s.nb, c.nva, c.nvb,
                       c.restricted, start, false);

  // Davidson passes; the last one (after the collapse) takes the collapsed Ritz vectors as they
  // are, so that DaT/FaT slot j belong to state j.
  std::vector<double> omega(nst), residual(nst);
  // Vectors below m_old already have products; the m_new vectors after them still need theirs. The
  // solver updates both counts.
  int m_old = 0, m_new = start, iteration = 0;
  bool final = false, forced = false;
  for (;;) {
    // The density and two-electron records hold nst slots, so new vectors go through in batches: 5
    // vectors with nst = 3 make batches of 3 and 2. Each batch overwrites those slots, so its
    // products must be formed before the next begins.
    for (int f = m_old; f < m_old + m_new; f += nst) {
      const int k = std::min(nst, m_old + m_new - f);
      cis_densities(blocks, dens, trial_record, l, s.n, f, k, false);
      {
        timed_step step("Integral Transformation");
        if (c.restricted)
          sint_fock_nonsym(fock_a, r.dat, r.integrals, s.n, k);
        else
          sint_fock_nonsym_open(fock_a, fock_b, r.dat, r.dbt, r.integrals, s.n, k);
      }
      cis_products(blocks, fock, false, trial_record, trial_products, l, s.n, f, k);
    }
    if (final) {
      if (master) {
        std::vector<double> b(l), p(l);
        for (int j = 0; j < nst; ++j) {
          dic_read(trial_record, 8 * j * l, b.data(), 8 * l);
          dic_read(trial_products, 8 * j * l, p.data(), 8 * l);
          // For a unit vector b this is the Rayleigh quotient b·Ab, and the residual below is the
          // length of Ab - omega b. The product is saved first because vec_axpy overwrites p.
          omega[j] = vec_dot(b.data(), p.data(), l);
          dic_write(vectors_record, 8 * j * l, b.data(), 8 * l);
          dic_write(products_record, 8 * j * l, p.data(), 8 * l);
          vec_axpy(p.data(), b.data(), -omega[j], l);
          residual[j] = std::sqrt(vec_dot(p.data(), p.data(), l));
        }
      }
      // The convergence test after the loop runs on every node and needs the residuals there.
      mp_bcast(residual.data(), nst);
    } else {
      resp_subspace_eigen(vectors_record, trial_record, trial_products, gaps_record,
                          subspace_record, omega, residual, s.threshold, m_old, m_new, l, nst, nst,
                          1);
    }
    if (master)
      for (int j = 0; j < nst; ++j) energies[j + 1] = energies[0] + omega[j];
    // The final pass skips the solver, so m_old is still 0 and the subspace size has to be added.
    cis_print_iteration(iteration, m_old + (final ? nst : 0), omega, residual);
    if (final) break;
    ++iteration;
    // Stops when nothing was added or when one more block might not fit. With nst = 3 and a limit
    // of 60, 54 + 3 vectors continue, while 57 + 3 force the collapse and the vectors just
    // appended are dropped.
    if (m_new == 0 || m_old + m_new + nst > c.limit) {
      forced = m_new != 0;
      if (master)
        for (int j = 0; j < nst; ++j) {
          std::vector<double> v(l);
          dic_read(vectors_record, 8 * j * l, v.data(), 8 * l);
          dic_write(trial_record, 8 * j * l, v.data(), 8 * l);
        }
      // Exactly nst new vectors make a single batch, so no later batch replaces the slots that
      // belong to the states.
      m_old = 0, m_new = nst, final = true;
    }
  }
  cis_result result;
  result.nstates = nst;
  // Without a forced collapse the iteration ended because no residual could add a vector: the
  // states are as converged as the subspace can make them.
  result.converged =
      !forced || !(*std::max_element(residual.begin(), residual.end()) >= s.threshold);
  // The residuals are those recomputed in the final pass, so a forced collapse that still meets
  // the threshold counts as converged and prints nothing.
  if (master && forced && !result.converged) {
    std::printf(" CIS states not converged: the subspace reached its limit of %d vectors "
                "(largest residual %.1e)\n",
                c.limit, *std::max_element(residual.begin(), residual.end()));
    std::fflush(stdout);
  }

  // Needs TCIS and FaT (FbT) as the final pass left them, and overwrites YCIS, XCIS and the
  // two-electron matrices. It runs even if the states did not converge; the caller judges by the
  // two flags.
  result.relaxed = cis_relax(r, c, blocks, weights, s.threshold);

  if (master) {
    std::vector<double> transition(3 * nst), change(3 * nst);
    moments(r, c, transition, change);
    print_report(c, energies, transition, change);
    // The report reads TCIS, so the records are released only after it, in the reverse order of
    // their creation.
    for (std::string_view name : {subspace_record, gaps_record}) dic_free(name);
    if (!c.restricted) dic_free(zdensity_b);
    dic_free(zdensity_a);
    if (!c.restricted) dic_free(fock_b);
    for (std::string_view name :
         {fock_a, trial_products, trial_record, zvector_record, products_record, vectors_record})
      dic_free(name);
  }
  cis_timers_finish();
  return result;
}

namespace {

// The dispatcher's keyword: the states of the settings' `state`, the weights of `weight`, the
// energies from the SCF energy; "Energy" := E[IE].
void run_keyword(bool spin_flip) {
  corr_settings c = corr_read_settings();
  corr_classify(c);
  cis_settings s;
  s.na = c.na, s.nb = c.nb, s.n = c.nbasis, s.restrict = c.restrict;
  s.nstates = c.ne, s.iterations = c.iterations, s.threshold = c.conv[0];
  // Sized by the requested number of states; if the run finds fewer, the remaining energies stay
  // 0.
  std::vector<double> energies(c.ne + 1), weights(c.ne);
  if (mp_master()) {
    energies[0] = dic_get(rec::escf);
    dic_get_array(rec::weight, std::span<double>(weights));
  }
  cis_names names;
  if (c.restrict != 0) names.cb = names.ca, names.eb = names.ea; // one orbital set
  const cis_result result =
      spin_flip ? cis_tcism_run(names, s, energies) : cis_run(names, s, energies, weights);
  // Without this test a request for state 5 when only 4 exist would store an energy that was never
  // computed.
  if (c.ie > result.nstates)
    mp_fatal_collective("\n %s: state %d asked for, but there are %d states\n",
                        spin_flip ? "CISM" : "CIS", c.ie, result.nstates);
  // A gradient from unconverged vectors or an unsolved relaxation would be wrong in silence.
  if (!spin_flip && c.derivative == 1 && !(result.converged && result.relaxed))
    mp_fatal_collective("\n CIS: no gradient for state %d: the %s not converged\n", c.ie,
                        result.converged ? "relaxed densities (Z-vector equations) are"
                                         : "excited states are");
  // The state energies exist on node 0 only. For a CIS run, state 0 means the reference energy.
  if (mp_master()) dic_put(rec::energy, energies[c.ie]);
}

} // namespace

void cis_run_keyword(std::string_view) {
  run_keyword(false);
}

void cis_tcism_run_keyword(std::string_view) {
  run_keyword(true);
}

} // namespace molvane
