// The fitted model potentials of the functional library (dft/xc/xc_model.h) integrated on a
// stored grid, for the correlated methods that use them as a one-electron operator.
//
// Grid g = 0 when `fine` != 0, else 1, walked in the grid's point order with the caller's point
// weights (weights[j] for the j-th point of the grid; the sphere weights are not used) and basis
// extents at cutoff[g]. Density matrices are packed (n(n+1)/2 doubles, n functions of `basis`).
// Inputs are read on node 0 only and broadcast; results are complete on node 0 only. Per point
// and spin the variables of the model come from the density matrix by the functional's kind:
//   kind 0                      rho                       (grid_density_from_matrix_local)
//   kind >= 1, not fitted       rho, grad rho             (grid_density_from_matrix)
//   kind 1, fitted form         rho, grad rho, tau        (grid_density_tau_from_matrix)
//   kind 2, fitted form         ... tau, u, s             (grid_density_lap_from_matrix)
// with basis values of 1, 4 or 10 components for kinds 0, 1, 2.
//
//   grid_model_matrix(mol, basis, grid, weights, Da, Db, Va, Vb, f, restricted, fine)
//     V_s,mu nu = sum_p w_p v_s(r_p) phi_mu phi_nu with v_s = xc_model_potential of the spin's
//     variables, p and n of `f`; Va, Vb overwritten (Vb and Db not touched when restricted).
//     Points are taken in blocks of a shell, by direction from its centre (xc_point_block.h):
//     the variables and the matrix are matrix products over the functions of the block
//     (xc_point_kernels.h).
//   grid_model_matrices(mol, basis, grid, weights, Da, Db, Va, Vb, models, count, restricted,
//                       fine)
//     the same for `count` models of one kind (and fitted or not alike; others stop the run)
//     in one walk that forms the variables once: model t's matrices at Va + t n(n+1)/2 and
//     Vb + t n(n+1)/2, each equal to a grid_model_matrix call of its own, bit for bit.
//   grid_model_matrix_pair(mol, basis, grid, weights, D0a, D0b, D1a, D1b, g, f, restricted,
//                          fine)
//     g_k = sum_p w_p sum_s rho1_s(r_p) dv_s/dp_k (xc_model_potential_gradient), rho1_s the
//     density of D1_s and v_s the potential of D0_s; restricted: 2 rho1_a with the alpha
//     variables once. g has f.fitted_count elements, overwritten.
// Timer "Numerical Integration". Collective: point i of a sphere on node i mod nodes.
//
// Checked in tests/dft/test_xc_model_grid.cpp.
#pragma once

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/molecule.h"
#include "dft/grid/grid_record.h"

namespace molvane {

void grid_model_matrix(const molecule& mol, basis_record& basis, const grid_record& grid,
                       const double* weights, const double* Da, const double* Db, double* Va,
                       double* Vb, const functional_record& functional, int restricted, int fine);

void grid_model_matrices(const molecule& mol, basis_record& basis, const grid_record& grid,
                         const double* weights, const double* Da, const double* Db, double* Va,
                         double* Vb, const functional_record* models, int count, int restricted,
                         int fine);

void grid_model_matrix_pair(const molecule& mol, basis_record& basis, const grid_record& grid,
                            const double* weights, const double* D0a, const double* D0b,
                            const double* D1a, const double* D1b, double* g,
                            const functional_record& functional, int restricted, int fine);

} // namespace molvane
