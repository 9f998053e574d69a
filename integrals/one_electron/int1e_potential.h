// The Coulomb potential of an electron density and its derivatives at points:
//   V(R) = sum_{mu nu} D_mu,nu integral mu(r) nu(r) / |r - R| dr
// (positive for a positive density; the attraction matrix of a unit charge at R is -V_R in
// these terms: V(R) = -Tr(D V_R)), and its Cartesian derivatives with respect to R up to order
// L, in the Hermite packed order of kern_charges.h: n(L) = (L+1)(L+2)(L+3)/6 values per point,
// order 0 the potential, then the three first and the six second derivatives.
//
// The density is one packed symmetric matrix on node 0; the atoms are dealt to the nodes and the
// strips sent from node 0 (pair_frame.h); the values of all nodes are summed onto node 0 and
// added to the caller's array there (n(L) doubles per point, point after point). A Gaussian
// nucleus of exponent g stands for the charge distribution (g/pi)^(3/2) exp(-g |r - R|^2): the
// pair exponent p is replaced by p g / (p + g).
//
// With the small-component part (bases with a second coefficient set), the density stands for
// both the product and, times 1/4, the gradient product of the two functions (int3c_coulomb.h,
// components = 1).
//
// Collective: every node calls with the same arguments (the arrays matter on node 0); the timer
// "One-Electron Integrals" runs from first to last.
//
// Tests: tests/integrals/test_int1e_potential.cpp (order 0 against the attraction matrices of
// unit charges, orders 1 and 2 against finite differences, point nuclei against the same
// positions as points, Gaussian nuclei, added values, the small-component part, on 1, 2 and 3
// processes).
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"

namespace molvane {

// values[i n(order) + k] += derivative k of V at point i (points: 3 doubles per point, bohr);
// a negative order or point count stops all nodes with a message naming the driver.
void int1e_potential_at_points(double* values, const double* points, const double* density,
                               const basis_record& basis, int order, int count,
                               bool small_component, double threshold);

// The same at the nuclei of `mol` (one point per atom, Gaussian nuclei with their exponents
// unless the molecule's point flag is set), pair lists screened at 1e-12; the field form
// includes the small-component part.
void int1e_density_at_nuclei(const molecule& mol, const basis_record& basis, const double* density,
                             int order, double* values);
void int1e_field_at_nuclei(const molecule& mol, const basis_record& basis, const double* density,
                           int order, double* values);

} // namespace molvane
