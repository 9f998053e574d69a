// Molecular dynamics on the force field (the task DYNAMIC): velocity Verlet with unit masses,
// the velocities rescaled at every step so that the total energy follows a schedule above the
// lowest potential energy seen so far.
//
// Options, group "dynamic": t = t0,t1 (the two phases of the schedule, default 100,0),
// e = e0,e1,e2 (energies per atom, default 0.003 each; e1 and e2 default to e0), dt (0.1),
// v and r (the volume or radius, reported only), nt (steps between coordinate blocks, 100).
// The target total energy is Umin + e0 + (e1 - e0) tau / t0 while tau < t0, then
// Umin + e1 + (e2 - e1) (tau - t0) / t1. The first pass only starts the velocities along the
// force with kinetic energy e0 N (at rest where the gradient is zero); then one line per step
// "t= E= U= T= s=" and the coordinates after every nt-th line. The Molecule record is left as
// it was.
//
// Tests: tests/semiempirical/test_mm_dynamics.cpp, tests/e2e/test_mm.py.
#pragma once

#include "semiempirical/forcefield/mm_data.h"

#include <cstdint>

namespace molvane {

struct dyn_settings {
  double t[2] = {100.0, 0.0};
  double e[3] = {-1, -1, -1};
  double dt = 0.1;
  double r = -1;
  int nt = 100;
};

// Loop passes of the settings: trunc((t0 + t1 + 1.25 dt) / dt).
std::int64_t dyn_pass_count(const dyn_settings& s);

// Node 0 integrates and prints; the other nodes return at once. xyz (3N, bohr) is moved.
void dyn_integrate(double* xyz, const std::int32_t* z, const char (*type_names)[32],
                   const std::int32_t* connections, const mmdata_record& data, int atoms,
                   int stride, const dyn_settings& s);

// The task DYNAMIC, collective: the molecule and the record "mmdata" on every node, the group
// "dynamic" read and checked on node 0 and broadcast, then the trajectory.
void dyn_mm_run();

} // namespace molvane
