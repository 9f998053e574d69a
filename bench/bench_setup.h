// Molecule records of the benchmark structures (for the benchmarks that run the program's
// set-up and drivers).
#pragma once

#include "bench/bench_support.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include <cstdint>
#include <string>

#include <algorithm>

namespace molvane::bench {

// Atomic numbers, nuclear charges and coordinates of m; one fragment, nothing else set.
pool_ptr<molecule> molecule_record(const xyz_molecule& m);

// The same as a closed-shell neutral molecule: point group C1, half the electrons in each spin,
// all atoms in the one fragment.
pool_ptr<molecule> closed_shell_record(const xyz_molecule& m);

// The basis group `group` of `file` for mol (no core potentials, spherical functions): node 0
// sets it up with its summary muted and stores it as `record`; every node loads it from there.
// Collective.
pool_ptr<basis_record> basis_group_record(const std::string& file, const char* group,
                                          const molecule& mol, const std::string& record);

// Synthetic four-component coefficient sets of a basis read with one column: set 2 (small
// component, stored divided by c) made up from set 1, sets 3 and 4 (j = l + 1/2) from sets 1
// and 2 with another factor, so that no two sets are equal.
void synthetic_four_component_sets(basis_record& basis);

// Collective: the closed-shell molecule m in the basis group "basis" of `basis_path` (records
// Molecule, Basis), its one-electron (H, T, S) and stored two-electron integrals (QNN, VNNNN,
// Schwarz threshold `threshold`), the core-Hamiltonian start and the Hartree-Fock of `occupied`
// orbitals converged to `convergence` in at most 200 iterations (Ca, ea, Da, Fa, ...), all
// quietly; `converged` tells whether it got there.
struct stored_rhf_result {
  int n = 0;          // basis functions
  double nuclear = 0; // nuclear repulsion energy
  double total = 0;   // SCF energy (node 0)
  bool converged = false;
};
stored_rhf_result stored_rhf(const xyz_molecule& m, const std::string& basis_path, int occupied,
                             double convergence, double threshold);
// The same with na alpha and nb beta electrons (the molecule's charge follows from them),
// restricted (restrict != 0: closed shell or ROHF) or unrestricted (restrict = 0: Ca, Cb, Fa, Fb,
// ea, eb).
stored_rhf_result stored_hf(const xyz_molecule& m, const std::string& basis_path, int na, int nb,
                            int restrict, double convergence, double threshold);

// The scratch directory of the record store: $TMPDIR, default /tmp.
std::string scratch_directory();
// Opens the record store in scratch_directory(), where every node keeps its records, in at most
// `files` scratch files of 1 GiB per node.
void open_scratch_store(std::int64_t files = 16);

// Wall seconds of the fastest of `repeats` calls of f, all nodes starting and ending together.
// Collective.
template <class F> double best_wall(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    mp_barrier();
    const double t0 = wall_seconds();
    f();
    mp_barrier();
    best = std::min(best, wall_seconds() - t0);
  }
  return best;
}

// Wall seconds of the collective f and the largest CPU seconds of one process during it (with
// MPICH's polling a waiting process keeps its CPU busy, so on an idle machine the two agree; on a
// shared one the CPU figure is the steadier), the same on every node.
struct cost {
  double wall = 1e300, cpu = 1e300;
};

template <class F> cost measure(F&& f) {
  mp_barrier();
  const double start = mp_wall_time(), cpu_start = cpu_time();
  f();
  double cpu = cpu_time() - cpu_start;
  mp_barrier();
  double t[2] = {mp_wall_time() - start, 0.0};
  mp(&cpu, 1, mp_double, 0, '>');
  t[1] = cpu;
  mp_bcast(t, 2);
  return {t[0], t[1]};
}

// Best of `repeats` runs (the machine may be shared).
template <class F> cost best_of(int repeats, F&& f) {
  cost best;
  for (int r = 0; r < repeats; ++r) {
    const cost c = measure(f);
    best.wall = std::min(best.wall, c.wall);
    best.cpu = std::min(best.cpu, c.cpu);
  }
  return best;
}

inline cost operator+(cost a, cost b) {
  return {a.wall + b.wall, a.cpu + b.cpu};
}

// The CPU seconds of every process during the collective f less those it spent inside message
// passing and barriers (host-area fences and host-counter resets among them), where a waiting
// process polls: the largest and the mean over the processes, the same on every node. Their ratio
// is the imbalance of the work itself.
struct work_spread {
  double largest = 0, mean = 0;
};
template <class F> work_spread measure_work(F&& f) {
  const auto in_messages = [] {
    mp_statistics s;
    mp(&s, sizeof s, mp_byte, 0, 'i');
    return s.send_time + s.receive_time + mp_barrier_time();
  };
  mp_barrier();
  const double message_start = in_messages(), cpu_start = cpu_time();
  f();
  const double own = (cpu_time() - cpu_start) - (in_messages() - message_start);
  double t[2] = {own, own};
  mp(t, 1, mp_double, 0, '>');
  mp_sum(t + 1, 1);
  t[1] /= mp_nodes();
  mp_bcast(t, 2);
  return {t[0], t[1]};
}
inline cost operator*(double k, cost a) {
  return {k * a.wall, k * a.cpu};
}

} // namespace molvane::bench
