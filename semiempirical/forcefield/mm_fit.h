// What the parameter fit needs of the force field: parameters selected by name, and one
// molecule's fitted values with their central-difference derivatives.
//
// Names: a letter "A" or "B", a digit d (0..4), "(", one to four type names separated by ","
// and closed by ")"; the digit picks values[d] of the entry:
//   A(T) or B(T)             atom entry of type T
//   A(T1,T2)                 bond entry of the bond T1-T2 (either order)
//   B(T1,T2)                 pair entry of the pair T1, T2 (either order)
//   A(T1,T2,T3), B(T1,T2,T3) angle entry with centre T2 and ends T1, T3
//   A(T1,T2,T3,T4)           chain torsion T1-T2-T3-T4
//   B(T1,T2,T3,T4)           improper torsion, centre T2, axis T3, outer types T1 and T4
// A selected value is addressed in place: changing it changes what mm_evaluate sees.
//
// Ordinary mode: energy, gradient (3N), packed Hessian (3N(3N+1)/2), dipole and polarisability
// (12: the dipole, then nine zeros: the force field has no polarisability) and the potentials of
// the charges at P points. Probe mode: the last atom is the probe; energy E0 of the molecule as
// given, then values v (4P): P energies of the probe at the points less E0, then the probe's
// gradient at each point (x, y, z per point).
//
// Derivatives by the D free parameters (the names with index u[k] = p move together by
// +-1e-4, then given their values back exactly): quantity c of an output at c * D + p, the
// layout of the fit's Jacobian rows.
// Tests: tests/semiempirical/test_mm_fit.cpp.
#pragma once

#include "semiempirical/forcefield/mm_data.h"

#include <cstdint>
#include <span>

namespace molvane {

// Fills refs[k] for every name and returns the count; at the first name that does not parse or
// names no entry of `data` returns -k (k its position, 0 for the first name: every result below
// 1 is a failure). A pair index beyond the pair table fails too.
int mm_param_select(double** refs, mmdata_record& data, const char* const* names, int count);

struct mm_fit_molecule {
  int atoms = 0;
  const double* xyz = nullptr; // 3N, bohr
  const char (*type_names)[32] = nullptr;
  const std::int32_t* connect = nullptr; // `stride` per atom
  int stride = 32;
};

// Outputs; the derivative outputs are used only when dE is given (the mode decides which).
struct mm_fit_outputs {
  double* energy = nullptr;
  double* gradient = nullptr; // ordinary mode
  double* hessian = nullptr;  // ordinary mode
  double* dipole = nullptr;   // ordinary mode, 12 values
  double* values = nullptr;   // P potentials, or 4P probe values
  double *dE = nullptr, *dG = nullptr, *dH = nullptr, *dD = nullptr, *dV = nullptr;
};

void mm_fit_derivatives(const mm_fit_molecule& mol, mmdata_record& data,
                        std::span<double* const> refs, std::span<const int> u, int D,
                        const double* points, int P, bool probe, const mm_fit_outputs& out);

} // namespace molvane
