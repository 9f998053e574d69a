// The frame the two chain-of-structures path tasks share: the start (title,
// options, the input chain), the evaluation of every structure of a cycle,
// the printed structure sets, the guarded rank-two Hessian update and the
// final listing. The task records are the rec::path_* keys of
// chem/records.h, in node 0's store.
#pragma once

#include "chem/molecule.h"

#include <cstdint>
#include <vector>

namespace molvane {

// What every node knows of a chain task, and what node 0 holds besides.
struct path_task {
  int points = 0, exact = 0, max_steps = 0; // broadcast
  // Node 0 only.
  pool_ptr<molecule> mol;
  int atoms = 0, nx = 0;
  std::vector<double> chain;   // points x 3N, bohr
  std::vector<double> weights; // 3N: the atom's mass (mass-weighted) or 1
};

// Collective. Node 0 prints the title and " %3d atoms, %4d cartesian
// coordinates, %2d path points\n", reads the options and the molecule; the
// counts are broadcast. Refused before anything is evaluated: fewer than two
// points (the two ends of the chain would be one structure).
path_task path_chain_begin();

// Node 0: the weights (" mass-weighted" or " no mass-weighting") and the
// starting chain: the input structures superposed each on its predecessor
// when there are `points` of them, else "\n Interpolation between 2 Input
// Structures:" and the chain interpolated between the first and the last
// (coordinates of `Opt.K`, or generated for the two ends). Refused before
// anything is evaluated: ends that coincide after superposition, and, for a
// given chain, two consecutive structures that coincide.
void path_chain_start(path_task& task);

// Node 0: each structure's `molecule` group on "mol>" lines, with
// `path_lines` again on "path>" lines (Cartesian), and its coordinate table.
void path_chain_print(path_task& task, const double* chain, bool path_lines);

// Collective: evaluates every structure of `Path.X` in order (order 2 with
// `exact`), storing `Path.E`, `Path.G` and, with `exact`, `Path.H`; after
// each evaluation the orbitals (and grid) are kept per structure: in cycle
// 0 each structure starts from the one before it, later from its own of the
// last cycle. `grid_adapt` takes the value given.
void path_chain_evaluate(path_task& task, int cycle, int grid_adapt);

// Node 0: "PATH> Path Point %2d: E = %14.8lf\n" with the structure of the
// record `structures` (Path.X, or Path.Xo for the structures last
// evaluated) and its energy of `Path.E`, its group on "PATH>" lines
// (Cartesian) and on "MOL>" lines when the molecule came as a z-matrix, and
// its coordinate table.
void path_chain_listing(path_task& task, bool last_evaluated);

// The secant update of a structure's Hessian (packed, order n) for a step s
// with the observed gradient change y, p = H s given: BFGS, H += y y^T/(y.s)
// - p p^T/(s.p), when both curvatures y.s and s.p are clearly positive (at
// least 0.3 |y||s| and 0.3 |p||s|); otherwise Powell's symmetric update,
// which takes up a negative curvature and divides by s.s only. A step of
// zero length or a non-finite product leaves H unchanged and prints
// " Hessian update skipped\n"; returns whether H was updated.
bool path_hessian_update(double* h, const double* y, const double* p, const double* s, int n);

} // namespace molvane
