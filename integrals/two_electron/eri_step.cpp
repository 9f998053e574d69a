/*
 * Drives the two-electron integral step on every node: settings are checked first, then the basis
 * is loaded, the pair estimates Q are made and shared, and the quartet plan is drawn up from them.
 * `counts` links the parts: the plan fills it with predictions, which feed the scratch check and
 * size the record, and the writer then replaces them by the real counts that are printed. The
 * magnetic writer makes a plan of its own and overwrites the same counts, so it must run after the
 * ordinary ones are printed.
 */
#include "integrals/two_electron/eri_step.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_writers.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_estimates = "integral estimates";
// The writers in eri_writers.cpp make the '-' and '+' calls for this timer and the magnetic one,
// while the '0' and 'r' calls are made here, so the text must be the same in both places.
constexpr const char* timer_integrals = "Two-Electron Integrals";
constexpr const char* timer_magnetic = "Magnetic Two-Electron Integrals";

void check_settings(std::string_view integral_record, std::string_view magnetic_record, int four,
                    int storage) {
  if (!integral_record.empty() && storage == 2 && four != 0)
    mp_fatal("\n the integral setting storage = 2 (both orders of every quartet) cannot be "
             "combined with four = %d: the second-coefficient-set integrals are stored only "
             "once per quartet\n",
             four);
  if (!magnetic_record.empty() && (four != 0 || storage == 2))
    mp_fatal("\n the magnetic two-electron integrals cannot be made with %s\n",
             four != 0 ? ("four = " + std::to_string(four)).c_str()
                       : "the integral setting storage = 2");
}

} // namespace

void two_electron_integrals(std::string_view molecule_record, std::string_view basis_name,
                            std::string_view estimate_record, std::string_view integral_record,
                            std::string_view magnetic_record, int four, int storage, int routine,
                            double tau) {
  check_settings(integral_record, magnetic_record, four, storage);
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> loaded(basis_load(true, basis_name, *mol));
  const basis_record& basis = *loaded;
  if (!integral_record.empty()) eri_record_check_shells(integral_record, basis.shells);
  if (!magnetic_record.empty()) eri_record_check_shells(magnetic_record, basis.shells);
  const int nodes = mp_nodes();
  eri_counts counts(nodes);

  // Must pick the same kind of groups as the writer chosen further down, since the writers stop
  // when the number of groups does not fit (check_plan). With four = 0, routine = 1 and a basis
  // that is not general, for example, eri_store_prim runs, and it needs atoms.
  const bool shell_groups =
      four >= 2 || (routine == 1 && storage != 2 && (four != 0 || basis.general != 0));
  const std::vector<std::int32_t> groups =
      shell_groups ? eri_shell_groups(basis) : eri_atom_groups(basis);
  eri_plan plan(static_cast<int>(groups.size()) - 1);

  timer(timer_estimates, '0');
  timer(timer_estimates, '-');
  mem_array<double> Q(i64{basis.shells} * (basis.shells + 1) / 2);
  const std::span<double> q{Q.data(), static_cast<std::size_t>(Q.size())};
  eri_pair_estimates(basis, q, tau);
  // Node 0's Q replaces the others before planning and screening, so that all nodes work from
  // identical numbers.
  mp(Q.data(), Q.size(), mp_double, 0, 'b');
  const std::span<const std::int32_t> first{basis.shell_first_block,
                                            static_cast<std::size_t>(basis.shells) + 1};
  // The four-component record keeps single group pairs dealt in turn: its writer's blocks do
  // not follow the pair predictions closely enough for merged units (water on three nodes
  // overflowed node 0's share), and its Fock build sums in an order of its own anyway.
  eri_quartet_plan(q, first, groups, storage != 2 ? 1 : 0, tau, plan, counts, four >= 2 ? 0 : -1);
  const double tau_p = eri_pair_threshold(tau, eri_estimates_largest(q));
  if (mp_master() && !estimate_record.empty())
    dic_write(estimate_record, 0, Q.data(), 8 * Q.size());
  timer(timer_estimates, '+');
  timer(timer_estimates, 'r');

  if (!integral_record.empty()) {
    // Every node's share of the record against its scratch limit, before any
    // integral is computed: one message for the run, not one node's abort. The
    // second-set writers (four = 1) write ordinary records.
    const eri_record_kind kind =
        four >= 2 ? eri_record_kind::four_component : eri_record_kind::ordinary;
    dic_check_room(integral_record,
                   eri_record_bytes(kind, basis.shells, counts.blocks[mp_node()],
                                    counts.values[mp_node()], eri_plan_units(plan, mp_node())),
                   "the stored two-electron integrals",
                   four >= 2 ? "a smaller basis" : "$integral direct=1");
    timer(timer_integrals, '0');
    // The order of the tests matters: four >= 2 also satisfies four != 0, and a basis that is not
    // general goes to eri_store_prim whatever `routine` is. The second branch has four = 0,
    // because check_settings has stopped the other case.
    if (four >= 2)
      eri_store_4c(integral_record, basis, plan, counts, tau, tau_p);
    else if (storage == 2)
      eri_store_prim_unfolded(integral_record, basis, q, plan, counts, tau, tau_p);
    else if (four != 0 && routine == 1)
      eri_store_shell_groups_ls(integral_record, basis, plan, counts, tau, tau_p);
    else if (four != 0)
      eri_store_shells_ls(integral_record, basis, plan, counts, tau, tau_p);
    else if (basis.general == 0)
      eri_store_prim(integral_record, basis, q, plan, counts, tau, tau_p);
    else if (routine == 1)
      eri_store_shell_groups(integral_record, basis, plan, counts, tau, tau_p);
    else
      eri_store_shells(integral_record, basis, plan, counts, tau, tau_p);
    eri_print_counts(counts);
    // An unfolded record holds quartets in both orders, so a ratio to the unique quartets would
    // not fit it; the test on the total avoids a division by zero. With n = 2, P = 3 and there are
    // 6 unique quartets, so 3 stored values print 2.0.
    if (mp_master() && storage != 2 && counts.values[nodes] > 0) {
      // Functions, or spinor functions (two per function) in the four-component record.
      const double n = (four >= 2 ? 2.0 : 1.0) * basis.nbasis, P = 0.5 * n * (n + 1);
      std::printf(" sparsity=%3.1lf\n",
                  0.5 * P * (P + 1) / static_cast<double>(counts.values[nodes]));
    }
    timer(timer_integrals, 'r');
  }

  if (!magnetic_record.empty()) {
    timer(timer_magnetic, '0');
    eri_store_magnetic(magnetic_record, {}, basis, counts, tau);
    eri_print_counts(counts);
    timer(timer_magnetic, 'r');
  }
}

// Entries 0 to nodes - 1 belong to the nodes and entry `nodes` is the total. The writers sum them
// onto node 0, hence the early return elsewhere; a single node prints just the total.
void eri_print_counts(const eri_counts& counts) {
  if (!mp_master()) return;
  const int nodes = mp_nodes();
  if (nodes > 1)
    for (int k = 0; k < nodes; ++k)
      std::printf(" %11lld blocks, %12lld integrals on node %2d\n",
                  static_cast<long long>(counts.blocks[k]),
                  static_cast<long long>(counts.values[k]), k);
  std::printf(" %11lld blocks, %12lld integrals total\n",
              static_cast<long long>(counts.blocks[nodes]),
              static_cast<long long>(counts.values[nodes]));
}

} // namespace molvane
