// The critical points of the electron density (print word DENSITY): where its gradient vanishes
// away from the nuclei (bond, ring and cage points).
//
// prop_critical_points(molecule, basis, first, second, mode), collective. Mode 1: `basis` is the
// fitting basis and the density the sum of the fit vectors `first` and `second`; mode 2: `first`
// is a packed density matrix over the orbital basis (`second` unused). Start points fill the
// principal box of the nuclei (prop_principal_axes, half-extents widened by 2 bohr) at 0.1 bohr,
// c + 0.1 (i a1 + j a2 + k a3), k outermost; start t goes to node t mod P. From each, a Newton
// search in the eigenbasis of the density's Hessian H (prop_cp_search): the step
// u_k = (v_k . grad rho) / l_k; it stops unconverged where rho <= 0, an eigenvalue is zero, a step
// is longer than 0.2 bohr or the point leaves the 0.2 bohr ball around its start, or after 16
// moves; it converges when a step is at most 1e-6 bohr (the values of the next evaluation are
// kept). Converged points join a node's list unless one lies within 1e-6 bohr; node 0 merges
// the lists in node order the same way, drops points within 0.1 bohr of a nucleus and prints
// each with its density and the eigenvalues of H, then the atoms and points in Angstrom ending
// with " #". A list of more than 27 A^2 + 1000 points stops with a message. Timer "Density".
//
// Tests: tests/properties/test_prop_esp.cpp (the search on a two-centre density against its
// bond midpoint, a start without density, the merge); tests/e2e/test_analysis.py (water).
#pragma once

#include "chem/basis.h"

#include <string_view>

namespace molvane {

// One Newton search from `entry` (position in, then position, rho and packed Hessian out: 10
// doubles); returns whether it converged. `fitted`: `density` is a fit vector, else a packed
// matrix. The shell extents must be set (basis_shell_extents).
bool prop_cp_search(const basis_record& basis, const double* density, bool fitted, double* entry,
                    double tolerance, double limit);

void prop_critical_points(std::string_view molecule, std::string_view basis, std::string_view first,
                          std::string_view second, int mode);

} // namespace molvane
