// The part of an NDDO energy that depends on the atoms alone: the free-atom constants E0, the
// repulsion of the cores (charges Z = nval), the cores' energy in a field, and the nuclear
// moments. When model word 1 of atom 0's element is 0, each core pair also gets the screening
// term -Z_A Z_B (s_A s_A|s_B s_B) (s functions with zeta = av[0], n = nr[0]; nG = na word 2 of
// the first atom of the pair).
//
//   nddo_core_energy            E = sum E0 + sum_(j<i) Z_i Z_j / R_ij (+ screening)
//                               (+ sum Z_A F.R_A with a field)
//   nddo_core_gradient_moments  zeroes the gradient and the moment vector (nddo_atoms.h), adds
//                               the nuclear moments about the origin, the core-repulsion and
//                               screening gradient and Z_A F with a field
//   nddo_core_pair_ss           the screening term of one pair (d = 0) or its three
//                               derivatives with respect to A (d = 1)
// `field` is three doubles (atomic units) or null. Two atoms at one position stop the run
// naming them.
#pragma once

#include "semiempirical/nddo/nddo_atoms.h"

namespace molvane {

double nddo_core_energy(const double* field, const nddo_molecule& mol);
void nddo_core_gradient_moments(double* gradient, double* moments, const double* field,
                                const nddo_molecule& mol);
void nddo_core_pair_ss(double* out, const double* A, const double* B, const nddo_element_record& ea,
                       const nddo_element_record& eb, int d);

} // namespace molvane
