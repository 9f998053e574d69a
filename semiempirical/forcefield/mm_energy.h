// The force-field energy with its analytic gradient and Hessian.
//
// E = sum of atom energies
//   + sum over bonds       1/2 k (r - r0)^2
//   + sum over angles      1/2 k_theta dtheta^2 + k_rr dr1 dr2 + dtheta (k1 dr1 + k2 dr2)
//   + sum over torsions    V (1 - cos(n (phi - phi0)))        (chains and impropers)
//   + sum over pairs       (exp(-X (r - a_m - a_l)) + q_m q_l) / r,  X = 2 b_m b_l / (b_m + b_l)
// Pairs are all atoms neither bonded nor bonded to a common atom; no cut-off, no scaling.
// Charges are the base charges of the types, moved by the charge increments of the bonds.
// Angles, torsions and distances are those of coordinates/ic_primitives.h (the torsion sign
// included); atomic units throughout.
//
// Tests: tests/semiempirical/test_mm_energy.cpp (derivatives against differences, the typing
// rules, the fixtures against tests/semiempirical/tools/mm_reference.py).
#pragma once

#include "semiempirical/forcefield/mm_data.h"

#include <cstdint>

namespace molvane {

// Per-term kernels on the points of their atoms: the term energy, its gradient (3 per atom, in
// the order of the points) and, when `hessian` is not null, the lower triangle of its 3n x 3n
// second derivatives packed by rows (n the number of points). Outputs are overwritten.
double mm_bond_term(const double* p0, const double* p1, double r0, double k, double* gradient,
                    double* hessian);
// Points d, j (the centre), c: r1 = |d - j|, r2 = |j - c|; k1 goes with r1, k2 with r2.
struct mm_angle_parameters {
  double theta0, r1, r2, k_theta, k_rr, k1, k2;
};
double mm_angle_term(const double* pd, const double* pj, const double* pc,
                     const mm_angle_parameters& p, double* gradient, double* hessian);
// `phase_barrier` points at phi0 and V.
double mm_torsion_term(const double* p0, const double* p1, const double* p2, const double* p3,
                       const double* phase_barrier, int n, double* gradient, double* hessian);
// (a, b) of each atom and the product of the charges.
double mm_pair_term(const double* p0, const double* p1, const double* ab0, const double* ab1,
                    double qq, double* gradient, double* hessian);
double mm_inverse_distance(const double* p0, const double* p1);

// One evaluation, node-local. xyz: 3N (bohr); type names 32 bytes per atom; connections
// `stride` per atom, each list ending at its first negative entry (the lists mutual). Energy,
// dipole (sum of q R) and gradient (3N) are written; the Hessian (packed lower triangle of
// 3N x 3N, by rows) only when not null; the potentials of the charges at `npoints` points only
// when npoints > 0. An atom whose type is not in the record ("'<name>'"), a type without atom
// line, coincident atoms and straight angles or torsion chains stop the run with a message
// naming them.
void mm_evaluate(double* energy, double* dipole, double* gradient, double* hessian,
                 double* potentials, const double* points, const double* xyz,
                 const char (*type_names)[32], const std::int32_t* connections,
                 const mmdata_record& data, int atoms, int stride, int npoints);

// The theory "MM", collective: every node loads the molecule and node 0's record "mmdata";
// node 0 evaluates and writes Energy, Dipole, Gradient and Hessian.
void mm_energy();

} // namespace molvane
