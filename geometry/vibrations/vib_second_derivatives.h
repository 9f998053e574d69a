// The first half of the tasks HESSIAN and ANHARMONIC: the Cartesian Hessian
// (rec::hessian) and the dipole and response derivatives (rec::dipole_x,
// rec::polarizability_x) at the structure of `Molecule`.
//
// Three routes, chosen on node 0 and broadcast:
//  - a Hessian given in the `energy` group (haveE[2] != 0): nothing to do;
//  - rec::num_nd 0: one evaluation of order 2 ("ANALYTICAL COMPUTATION OF
//    SECOND DERIVATIVES");
//  - finite differences of gradients (rec::num_nd 1 forward, 2 central, step
//    rec::num_dx bohr): step 0 is the reference structure, step s = 1..n
//    moves coordinate s forward, step n + s backward (n = 3N; central only).
//    Each step is one evaluation of order 1 whose results print as an
//    energy block "num>$Energy%03d" numbered by the step. The Hessian is
//      central  H(i, j) = [(G1_j(i) - G2_j(i)) + (G1_i(j) - G2_i(j))] / 4h,
//      forward  H(i, j) = [(G1_j(i) - g0(i)) + (G1_i(j) - g0(j))] / 2h,
//    exact on a quadratic surface, with errors O(h^2) and O(h) otherwise;
//    the property derivatives are the central or forward differences of
//    the dipole and the 33 response values of `Polariz`. A central Hessian
//    costs 6N + 1 gradients, a forward one 3N + 1.
//
// rec::num_kd {first, last} selects the steps of this run (last -1: all).
// A run that covers only part of them prints " steps %d to %d", keeps its
// step gradients in the work records rec::num_* and returns 1 (the task
// stops there). A run with first step -1 evaluates nothing: it reads every
// step from the groups `energy000`, `energy001`, ... of the input (the
// "num>" blocks of the earlier runs without their prefix) and assembles the
// Hessian; a missing group, or one without energy and gradient, stops the
// run with "*** error in '$energy%03d' : ...".
//
// Refused before any evaluation, with "*** error in '$d2edr2' : ...": a
// negative `displace`, a `length` that is not positive, a first step below
// -1.
//
// Collective; every node returns the same value: 0 when rec::hessian holds
// the Hessian afterwards (haveE[2] is then 1), 1 after a partial run.
// A complete numerical run leaves `Molecule` at the reference structure with
// its energy, gradient, dipole and response values, and prints the final
// "eng>$Energy" block with the Hessian.
#pragma once

#include <cstdio>

namespace molvane {

// `input`: where node 0 reads the groups of a read-back run.
int vib_second_derivatives(std::FILE* input = stdin);

} // namespace molvane
