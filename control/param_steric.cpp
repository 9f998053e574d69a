/*
 * Moves the last atom of the molecule through a list of points, evaluates energy and gradient at
 * each one and then fits atomic charges to the energy differences. Node 0 alone holds the arrays
 * and does the reading, saving and printing. The loop bounds are broadcast so that all processes
 * enter the collective evaluation equally often, and the geometry reaches it through the molecule
 * record.
 */
#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "control/param_fit.h"
#include "engine/engine.h"
#include "linalg/esp_fit.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mp.h"

#include <cstdio>
#include <span>
#include <vector>

namespace molvane {

void param_steric_task() {
  // The arrays take this full size before the group is read, because n arrives in the same read as
  // the data it counts.
  constexpr int max_points = 5810;
  using i64 = std::int64_t;
  pool_ptr<molecule> mol;
  std::vector<double> r, w, v, g;
  int head[2] = {0, 0}; // n, i
  double E0 = 0;
  int N = 0;
  if (mp_master()) {
    mol.reset(mol_load(false, rec::molecule.name));
    N = mol->atoms;
    r.assign(3 * max_points, 0.0);
    w.assign(max_points, 0.0);
    v.assign(max_points, 0.0);
    g.assign(3 * max_points, 0.0);
    const grp_key keys[] = {{"n", grp_int, 1, &head[0]},
                            {"i", grp_int, 1, &head[1]},
                            {"e", grp_double, 1, &E0},
                            {"r", grp_double, 3 * max_points, r.data()},
                            {"w", grp_double, max_points, w.data()},
                            {"v", grp_double, max_points, v.data()},
                            {"g", grp_double, 3 * max_points, g.data()}};
    grp_read(stdin, "steric", keys);
    grp_check_int("steric", "n", 0, head[0], 0, max_points);
    grp_check_int("steric", "i", 0, head[1], 0, max_points);
    std::printf("\n\n Steric: N=%d E0=%11.8lf\n", head[0], E0);
    std::fflush(stdout);
  }
  mp_bcast(head, 2);
  const int n = head[0];
  // Points before i keep the v and g read from the input: n = 10 and i = 4 evaluates points 5 to
  // 10 as printed. With i = n the loop is skipped and the given values go straight to the fit.
  for (int a = head[1]; a < n; ++a) {
    if (mp_master()) {
      // The evaluation takes no geometry argument, so the moved probe must be saved to the record
      // before each call.
      std::copy(r.begin() + 3 * i64{a}, r.begin() + 3 * i64{a} + 3, mol->xyz + 3 * i64{N - 1});
      mol_save(rec::molecule.name, *mol);
      mol_print_coordinates(mol->z, mol->xyz, N, false);
    }
    engine_evaluate(1);
    if (mp_master()) {
      const double E = dic_get(rec::energy);
      dic_read_at(rec::gradient, 3 * i64{N - 1}, std::span<double>(g.data() + 3 * i64{a}, 3));
      v[a] = E - E0;
      std::printf("steric> v(%4d)=%12.9lf g(%5d)=%12.9lf,%12.9lf,%12.9lf\n", a + 1, v[a], 3 * a + 1,
                  g[3 * a], g[3 * a + 1], g[3 * a + 2]);
      std::fflush(stdout);
    }
  }
  if (mp_master() && N < 2) {
    std::printf("\n Steric: no atom besides the probe, no charges to fit\n");
    std::fflush(stdout);
  } else if (mp_master()) {
    std::vector<double> q(mol->charge, mol->charge + N);
    // Passing N - 1 atoms keeps the probe out of the fitted centres.
    esp_fit_charges(v.data(), r.data(), w.data(), mol->xyz, q.data(), n, N - 1);
    std::fflush(stdout);
  }
}

} // namespace molvane
