/*
 * Alternates a step routine with the evaluation engine until node 0 reports the end, and repeats
 * this for a row of constraint targets in a scan. Control passes through the record store: the
 * step leaves its number and exit flag there, node 0 reads them, and broadcasts keep all nodes in
 * the same branch. The Hessian flag links successive optimisations, because the loop clears it at
 * its end and the scan sets it to -1 after each point.
 */
#include "geometry/optimizer/opt_loop.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "geometry/optimizer/opt_cartesian_step.h"
#include "geometry/optimizer/opt_internal_step.h"
#include "geometry/paths/path_plot_table.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>
#include <cstdio>
#include <span>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The third element of haveE: a Hessian given (> 0) or inherited (< 0).
std::int32_t hessian_flag() {
  std::int32_t flag = 0;
  dic_read_at(rec::have_e, 2, std::span<std::int32_t>(&flag, 1));
  return flag;
}
void put_hessian_flag(std::int32_t flag) {
  dic_write_at(rec::have_e, 2, std::span<const std::int32_t>(&flag, 1));
}

} // namespace

void opt_optimize() {
  int exact = 0, have_hessian = 0, cartesian = 0;
  if (mp_master()) {
    exact = dic_get(rec::opt_exact);
    have_hessian = hessian_flag();
    cartesian = dic_get(rec::opt_cartesian);
    dic_put(rec::opt_step, -1);
  }
  // These values choose which collective routine a node enters, so nodes that disagreed would wait
  // for one another.
  mp_bcast(&exact, 1);
  mp_bcast(&have_hessian, 1);
  mp_bcast(&cartesian, 1);
  for (;;) {
    if (cartesian)
      opt_cartesian_step();
    else
      opt_internal_step();
    int step = 0, exits = 0;
    if (mp_master()) {
      step = dic_get(rec::opt_step);
      exits = dic_get(rec::opt_exits);
    }
    mp_bcast(&step, 1);
    mp_bcast(&exits, 1);
    // Leaving between step and evaluation means that the step which ends the run costs no further
    // evaluation.
    if (exits) break;
    // The first step of a given or inherited Hessian needs no new one.
    engine_evaluate(exact && !(step == 0 && have_hessian != 0) ? 2 : 1);
  }
  if (mp_master()) put_hessian_flag(0);
}

void opt_scan() {
  int points = 0;
  pool_ptr<molecule> mol;
  int nfix = 0, nx = 0;
  if (mp_master()) {
    mol.reset(mol_load(false, rec::molecule.name));
    nx = 3 * mol->atoms;
    nfix = dic_get(rec::opt_nfix);
    points = dic_get(rec::opt_points);
  }
  mp_bcast(&points, 1);
  // With 1 constraint, 7 points and 3 atoms node 0 holds 3 + 14 + 63 = 80 doubles.
  const int p = points > 0 ? points : 0;
  // Node 0: targets, first and second values, s, E and the structures.
  mem_array<double> work(mp_master() ? 3 * static_cast<i64>(nfix) + 2 * static_cast<i64>(p) +
                                           static_cast<i64>(p) * nx
                                     : 0);
  double* target = work.data();
  double* values = target + nfix; // first values, then second values
  double* s = values + 2 * nfix;
  double* e = s + p;
  double* structures = e + p;
  // Both rows are read before the loop, because each point overwrites the first nfix entries of
  // the record with its targets.
  if (mp_master() && nfix > 0)
    dic_read_at(rec::opt_rfix, 0, std::span<double>(values, 2 * static_cast<std::size_t>(nfix)));

  for (int n = 0; n < p; ++n) {
    if (mp_master()) {
      s[n] = p > 1 ? static_cast<double>(n) / (p - 1) : 0.0;
      // From 2.0 to 3.0 over 5 points, n = 1 gives s = 0.25 and the target 0.75 * 2.0 + 0.25 * 3.0
      // = 2.25.
      for (int j = 0; j < nfix; ++j) target[j] = (1.0 - s[n]) * values[j] + s[n] * values[nfix + j];
      if (nfix > 0) dic_write_at(rec::opt_rfix, 0, std::span<const double>(target, nfix));
    }
    opt_optimize();
    if (mp_master()) {
      e[n] = dic_get(rec::energy);
      const pool_ptr<molecule> now(mol_load(false, rec::molecule.name));
      for (int i = 0; i < nx; ++i) structures[static_cast<i64>(n) * nx + i] = now->xyz[i];
      // The optimisation has just cleared the flag. With -1 the next point counts its Hessian as
      // inherited and, with `exact`, makes its first evaluation of order 1.
      put_hessian_flag(-1);
    }
  }

  if (!mp_master()) return;
  std::printf("\n Scan Structures:\n");
  for (int n = 0; n < p; ++n) {
    for (int i = 0; i < nx; ++i) mol->xyz[i] = structures[static_cast<i64>(n) * nx + i];
    std::printf("SCAN> n=%2d, s=%8.6lf, E=%15.8lf\n", n, s[n], e[n]);
    mol_write_group(*mol, "SCAN>", false);
    mol_print_coordinates(mol->z, mol->xyz, mol->atoms, false);
  }
  path_plot_table(p, s, e);
  std::fflush(stdout);
}

} // namespace molvane
