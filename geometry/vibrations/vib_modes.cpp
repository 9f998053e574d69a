/*
 * Turns a packed Cartesian Hessian into normal modes in two calls that work on the same array: the
 * first projects, weights and marks the rigid motions in place, the second destroys that matrix to
 * give sorted eigenpairs.
 */
#include "geometry/vibrations/vib_modes.h"

#include "chem/elements.h"
#include "geometry/optimizer/opt_cartesian_step.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/ortho.h"
#include "runtime/mem.h"

#include <cmath>

namespace molvane {

double vib_mass_factor() {
  return elem_amu_in_electron_masses;
}

int vib_project_and_weight(double* h, const double* xyz, const double* inv_sqrt_m, int n) {
  mem_array<double> basis(6 * std::int64_t{n});
  const int external = opt_external_motions(xyz, basis.data(), n);
  orthogonalize_projected(h, basis.data(), 0.0, n, external);
  mat_scale_outer(h, inv_sqrt_m, n);
  // The projection left each sqrt(m) v a null vector of the weighted matrix:
  // give them a large eigenvalue of their own.
  for (int k = 0; k < external; ++k)
    for (int i = 0; i < n; ++i) basis[std::int64_t{k} * n + i] /= inv_sqrt_m[i];
  orthogonalize_projected(h, basis.data(), vib_projected_eigenvalue, n, external);
  return external;
}

void vib_diagonalize(double* h, double* vectors, double* values, int n, const double* inv_sqrt_m) {
  jacobi(h, vectors, values, n, 0);
  if (inv_sqrt_m)
    for (int k = 0; k < n; ++k)
      vec_mul(vectors + std::int64_t{k} * n, vectors + std::int64_t{k} * n, inv_sqrt_m, n);
  // Clears rounding noise before the sort, so that an eigenvalue of -1e-14 does not pass for an
  // imaginary mode. The limit applies to the eigenvalue: 1e-12 means omega = 1e-6 hartree.
  for (int k = 0; k < n; ++k)
    if (std::fabs(values[k]) < vib_zero_eigenvalue) values[k] = 0;
  eigen_sort(vectors, values, n, n, 1);
}

} // namespace molvane
