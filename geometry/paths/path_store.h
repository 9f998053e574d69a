// The services shared by the two chain-of-structures path tasks (PATH and
// PATHX): one copy of the orbitals and of the grid per structure of the
// chain, the rigid superposition of a structure on another or on its
// principal axes, and the interpolation of a chain between two structures.
// All run on node 0 and print trace lines into the report.
//
// Structures are N x 3 doubles in bohr (atom a at 3a); a chain is M
// structures one after another. Weights: 3N doubles, one per Cartesian
// coordinate; the superposition reads the first of each atom's three.
#pragma once

#include "coordinates/ic_record.h"

namespace molvane {

// After the evaluation of structure `save`: the current orbitals (`Ca`, `ea`
// and, for an open shell (`closed` 0), `Cb`, `eb`) are copied to the records
// of the same name with the suffix ":%03d" of `save`, then the plain records
// are replaced by the copies of `load` (which must exist; the first cycle
// calls it with save == load). Without an orbital basis (`Nbasis` 0: the
// external-program theory, MM, NDDO) no orbitals are copied. When the
// theory integrates on a grid (`grid` non-zero) `Grid` is kept the same
// way. Prints "\n inam=%s jnam=%s\n" with the two suffixes. Every node may
// call it; nodes other than 0 return at once.
void path_swap_structure_records(int save, int load);

// With a reference: the structure is moved rigidly onto it, minimising
// sum_a w_a |x_a - r_a|^2 by Gauss-Newton steps in three angles and a
// translation (at most 512, each largest component cut to 0.1), one line
// " iter %3d: d = %16.12lf, g = %16.12lf, x = %16.12lf\n" per step (root of
// the sum, largest gradient, largest step) until the step is below 1e-10;
// when the limit is reached, " superposition not converged after 512
// steps\n". Without a reference (null): the structure is centred on its
// weighted centroid and turned onto its weighted principal axes, with
// e1_x, e2_y >= 0 and e3 = e1 x e2 (a proper rotation: the structure is
// never mirrored), printing "d:" with the weighted sum, "H:" with the
// inertia tensor and the axes as the columns of a 3 x 3 matrix.
void path_align_structure(const double* reference, double* structure, const double* weights,
                          int atoms);

// The same superposition on a reference without any print.
void path_superpose_quiet(const double* reference, double* structure, const double* weights,
                          int atoms);

// Fills the inner structures of `chain` (M x 3N; the first and the last hold
// the ends on entry): the first structure is put onto its principal axes,
// the internal coordinates (the K records of `list`, or, with K = 0, those
// generated for the pair of ends) are interpolated linearly with the
// parameters s_i (s_0 = 0, s_{M-1} = 1), each structure is
// back-transformed from its predecessor (weights 1, 0.125, 0.03125 for
// stretches, bends and the other types) and superposed on it, and the s_i
// are adjusted by Gauss-Newton steps (pseudo-inverse of the normal matrix,
// eigenvalues below 1e-12 of the largest left out) until consecutive
// weighted distances agree to 1e-8 ("\n iter = %2d, ds(max) = %15.12lf\n"
// per round). After 24 rounds it prints " interpolation not converged:
// ds(max) = %15.12lf\n" and keeps the structures of the last round. The
// last structure enters through its internal coordinates only.
void path_interpolate_chain(double* chain, const double* weights, const int* z,
                            const ic_record* list, int nx, int m, int k);

} // namespace molvane
