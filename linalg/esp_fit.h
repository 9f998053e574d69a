// Point charges on the nuclei fitted to potential values at points, by weighted least squares
// without constraints (neither the total charge nor the dipole is imposed).
//
// esp_fit_charges(v, points, weights, nuclei, q, m, a): with A[i][j] = 1 / |r_i - R_j| and the
// weights w_i, q solves B q = g, B = A^T W A (B_jk = sum_i w_i A_ij A_ik), g = A^T W v, through
// the eigenvectors U and eigenvalues l of B (jacobi): q = U diag(1/l) U^T g. Eigenvalues at or
// below 1e-12 of the largest (fewer independent points than atoms, two nuclei at one place) are
// left out of the inverse instead of giving unbounded charges; a well-conditioned fit is the
// same either way. Prints on the calling node, each label on a line of its own followed by its
// array (print_matrix): "a:" the eigenvalues, "g:" U^T g, "q:" the charges in the eigenvector
// basis, "C:" U, "q:" the charges, then "sum=%10.7lf" of the charges, and "v:" the residuals
// v - A q, which replace v on return. Serial.
//
// Tests: tests/linalg/test_esp_fit.cpp (one charge on a sphere: Z and zero residuals; doubled
// weights; several charges reproduced exactly; the printed sum; a dependent design).
#pragma once

namespace molvane {

void esp_fit_charges(double* v, const double* points, const double* weights, const double* nuclei,
                     double* q, int m, int a);

} // namespace molvane
