/*
 * Runs the integral stage for density fitting: it loads the molecule and bases, builds shell-pair
 * estimates, turns them into an atom plan with neighbour rows, and hands these to the optional
 * pair fit and Coulomb writer. Plan, table and counters are made on node 0 and broadcast, so the
 * nodes go on from the same data. The counters change meaning on the way: planned sizes going into
 * the Coulomb writer, stored amounts coming out.
 */
#include "integrals/two_electron/ri3c_step.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/fit2c_pair_fit.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_records.h"
#include "integrals/two_electron/ri3c_magnetic.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "integrals/two_electron/ri3c_store.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_estimates = "integral estimates";
// The frame in ri3c_store.cpp starts and stops the timer of this same name, so the step just
// resets and reports it; the two strings have to stay equal.
constexpr const char* timer_integrals = "Coulomb-type Integrals";
constexpr const char* timer_pair_fit = "Two-Center Fit";

} // namespace

// Takes the largest diagonal element of the one-centre blocks and applies the root once at the
// end. Without fitting functions the result is 0, which the caller raises to 1.
double ri3c_fit_largest_self(const basis_record& fit) {
  double largest = 0.0;
  for (int a = 0; a < fit.atoms; ++a) {
    const basis_atom_block& A = *fit.atom_block[a];
    if (A.nf == 0) continue;
    const fit_type_records records(A, fit.positions + 3 * a);
    mem_array<double> block(i64{A.nf} * A.nf);
    fit2c_atom_pair_block(block.data(), A, A, records.lists(), records.lists(), records.counts(),
                          records.counts());
    for (int p = 0; p < A.nf; ++p) largest = std::max(largest, block[i64{p} * A.nf + p]);
  }
  return std::sqrt(largest);
}

void coulomb_type_integrals(const ri3c_step_names& names, int four, int v_alg, double threshold,
                            double ricut) {
  if (!names.magnetic_data.empty() && four != 0)
    mp_fatal("\n the magnetic three-index integrals exist for the non-relativistic Hamiltonian "
             "only, not for four = %d\n",
             four);
  const bool master = mp_master();
  const int nodes = mp_nodes();
  const pool_ptr<molecule> mol(mol_load(true, names.molecule));
  const pool_ptr<basis_record> basis_block(basis_load(true, names.basis, *mol));
  const pool_ptr<basis_record> fit_block(basis_load(true, names.fit, *mol));
  const basis_record &basis = *basis_block, &fit = *fit_block;
  const int atoms = basis.atoms, S = basis.shells;
  if (!names.fit_shells.empty())
    dic_write(names.fit_shells, 0, fit.shell_first_block, 4 * (i64{fit.shells} + 1));

  eri_counts counts(nodes);
  mem_array<std::int32_t> tables(i64{atoms} + i64{atoms} * atoms + 1);
  std::int32_t* plan = tables.data();
  std::int32_t* neighbours = plan + atoms;

  timer(timer_estimates, '0');
  timer(timer_estimates, '-');
  // The estimates bound the stored values through sqrt((P|P)) <= scale; they drop primitive
  // pairs below (threshold / scale)^2, far below what the bound needs.
  const double scale = std::max(1.0, ri3c_fit_largest_self(fit));
  {
    // The inner scope releases the estimates before the later stages run. The extra element stays
    // out of the spans and the record.
    mem_array<double> Q(i64{S} * (S + 1) / 2 + 1); // every node: the others sum their share in it
    eri_pair_estimates(basis, std::span<double>(Q.data(), Q.size() - 1), threshold / scale);
    if (master) {
      // Fills the starting plan that ri3c_plan_counts reads and rebalances, so it has to come
      // first.
      mol_partition_atoms(mol->xyz, plan, atoms, nodes);
      ri3c_plan_counts(std::span<const double>(Q.data(), Q.size() - 1),
                       std::span<const std::int32_t>(basis.shell_first_block, std::size_t(S) + 1),
                       std::span<const std::int32_t>(basis.atom_shell_cum, std::size_t(atoms) + 1),
                       std::span<std::int32_t>(neighbours, std::size_t(atoms) * atoms),
                       std::span<std::int32_t>(plan, std::size_t(atoms)), counts, nodes, threshold,
                       scale);
    }
    mp_bcast(neighbours, i64{atoms} * atoms);
    mp_bcast(plan, atoms);
    // ri3c_store_shells and ri3c_store_prim size their data record from their own node's entry of
    // values, so the planned counts must reach the nodes before either runs.
    mp(counts.values.data(), nodes, mp_int64, 0, 'b');
    mp(counts.blocks.data(), nodes, mp_int64, 0, 'b');
    if (master) {
      dic_write(names.estimates, 0, Q.data(), 8 * (Q.size() - 1));
      dic_write(names.plan, 0, plan, 4 * i64{atoms});
      dic_write(names.neighbours, 0, neighbours, 4 * i64{atoms} * atoms);
    }
  }
  timer(timer_estimates, '+');
  timer(timer_estimates, 'r');

  if (!names.pair_fit_coefficients.empty()) {
    timer(timer_pair_fit, '0');
    fit2c_pair_fit(names.pair_fit_coefficients, names.pair_fit_index, basis, fit,
                   std::span<const std::int32_t>(plan, std::size_t(atoms)),
                   std::span<const std::int32_t>(neighbours, std::size_t(atoms) * atoms), four,
                   threshold, ricut);
    timer(timer_pair_fit, 'r');
  }

  if (!names.data.empty()) {
    timer(timer_integrals, '0');
    // The call refers to counts, so the writer replaces the planned sizes in it by what it stored.
    const ri3c_store_call call{
        names.data,
        names.index,
        basis,
        fit,
        std::span<const std::int32_t>(plan, std::size_t(atoms)),
        std::span<const std::int32_t>(neighbours, std::size_t(atoms) * atoms),
        counts,
        four,
        threshold};
    if (v_alg != 0)
      ri3c_store_shells(call);
    else
      ri3c_store_prim(call);
    eri_print_counts(counts);
    // Entry `nodes` is the total summed onto node 0. The product is formed in double to avoid
    // integer overflow: 300 fitting and 100 orbital functions with 1,000,000 stored values print
    // 3.0.
    if (master && counts.values[nodes] > 0)
      std::printf(" sparsity=%3.1lf\n",
                  double(fit.nbasis) * basis.nbasis * basis.nbasis / double(counts.values[nodes]));
    std::fflush(stdout);
    timer(timer_integrals, 'r');
  }
  if (!names.magnetic_data.empty()) {
    timer(timer_integrals, '0');
    // Separate counters keep the magnetic totals apart from the Coulomb numbers held in counts.
    eri_counts magnetic(nodes);
    ri3c_store_magnetic(
        {names.magnetic_data, names.magnetic_index, {}, basis, fit, magnetic, threshold});
    eri_print_counts(magnetic);
    std::fflush(stdout);
    timer(timer_integrals, 'r');
  }
}

} // namespace molvane
