// Nuclear repulsion (energy, gradient, Hessian) and the charge moments of the nuclei.
//
// Coordinates: x, y, z per atom in bohr; charges: one per atom (the nuclear charge field of
// the molecule, which a core potential may have reduced). Gradient: 3A doubles, atom-major,
// hartree/bohr. Hessian: the packed lower triangle of the 3A x 3A matrix, coordinate 3a + c,
// element (p, q), p >= q, at p(p+1)/2 + q.
//
// Checked against psi4 energies, two unit charges one bohr apart and finite differences
// (tests/integrals/test_nuclear.cpp).
#pragma once

namespace molvane {

// E = sum_{l < j} Z_l Z_j / |R_l - R_j|, on node 0 only: clears and fills the gradient and the
// Hessian when they are given and returns E. Every other node returns 0 at once and touches
// neither array. A pair in which either charge is zero is skipped (ghost atoms may share a
// position); two charged nuclei at one position stop the run with a message naming both atoms.
double nuc_repulsion(double* gradient, double* hessian, const double* xyz, const double* charges,
                     int atoms);

// The nine moments sum Z x, Z y, Z z, Z x^2, Z y^2, Z z^2, Z xy, Z xz, Z yz about the origin,
// cleared and filled on whichever node calls it.
void nuc_moments(double* out, const double* xyz, const double* charges, int atoms);

} // namespace molvane
