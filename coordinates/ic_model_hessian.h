// Model force constants and the Cartesian model Hessian.
//
// One element rule: for atoms A, B at distance r, with R the radius table
// (Angstrom / 0.529, bohr) and s the stiffness table (Z = 1..105; 0 for Z = 0,
// 106, 107),
//   r0 = (R_A + R_B)/2 - (R_A - R_B)^2 / (8 (R_A + R_B)),  rho = (r0/r)^5.64
// (rho = 0 when both radii are 0), and
//   kind  1: sqrt(s1 s2) rho12              (stretch 1-2)
//   kind  2: 0.1 rho12 rho23                (bend 1-2-3, vertex 2)
//   kind  3: 0.025 rho12 rho23 rho34        (torsion along the chain 1-2-3-4)
//   kind -3: 0.025 rho12 rho23 rho24        (1, 3 and 4 all on 2)
//   other kinds 0; the result is max(k, 0.001).
// Examples (tests/geometry/test_ic_model_hessian.cpp): C-H at 2.0 bohr
// 0.404803, C-C at 2.9 bohr 0.273836.
//
// Hessians are packed symmetric 3N x 3N (linalg/storage.h), atom-major.
// Atomic numbers outside 0 to 107 stop with a message naming the number.
#pragma once

#include "coordinates/ic_record.h"

namespace molvane {

double ic_force_constant(int z1, int z2, int z3, int z4, double r1, double r2, double r3, int kind);

// One constant per record of the list: stretches kind 1, bends kind 2,
// bend-1/bend-2 0.1 times the kind-1 value of the bond k-l (floor 0.0001),
// torsions kind 3 or -3 as the five distances i-j, i-k, j-k, k-l, j-l decide
// which atoms carry the ends; other types the floor.
void ic_model_force_constants(const ic_record* list, const double* x, const int* z, double* k);

// Overwrites H with 0.001 on the diagonal plus k b b^T for every stretch,
// bend (near-linear ones, sine <= 0.1, as the two fixed-axis linear-bend
// components), torsion (a near-linear end angle as the two linear-bend
// components) and out-of-plane torsion whose atom pairs lie within 10 bohr.
void opt_model_hessian(double* H, const double* x, const int* z, int n);

// Adds k u v^T to the 3 x 3 block of atoms a and b of the packed H (for
// a == b, k u u^T to the lower triangle of the diagonal block; v unused).
void opt_hessian_add_block(double* H, const double* u, const double* v, double k, int a, int b);

} // namespace molvane
