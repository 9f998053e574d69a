// Model potentials on the grid for the correlated methods that run no Kohn-Sham SCF: they build
// an accurate grid from the reference density matrices (grid_scan_xc, grid_construct.h) and
// integrate a model potential (xc_model_matrix.h) into one-electron matrices. All three are
// collective; record names matter on node 0 only, which reads and writes them. Density and
// potential matrices are packed (n(n+1)/2 doubles, n functions of the basis record).
//
//   xc_potential_on_grid(molecule, basis, grid, weights, Da, Db, Va, Vb, restricted)
//     scans the accurate grid on Da/Db with Slater exchange (use43 off), prints " grid: %8d"
//     with its points, writes the grid record and its weights (atomic-solution partition);
//     then integrates the two expansion terms of the fixed model: form VGGA with na = nb = 1,
//     nc = 2, c0 = 0.5, c1 = 2 and (c2, c3) = (1, 0), then (0, 1), so that the first matrix is
//     the local exchange potential L(rho) and the second L(rho) u3. They go to offsets 0 and
//     n(n+1)/2 of Va and, unless restricted, Vb (records the caller has created). Both come
//     from one walk over the grid (grid_model_matrices).
//   xc_potential_model(term)
//     that model with (c2, c3) = (1, 0) for term 0, (0, 1) for term 1.
//   xc_fock_on_grid(molecule, basis, grid, weights, Da0, Db0, Fa0, Fb0, restricted, scan)
//     the run's `functional` integrated as a model potential into Fa0 (and Fb0 unless
//     restricted); with scan != 0 the grid is scanned first (use43 on: Slater exchange), printed,
//     and the grid and weights records written, else the stored weights are used.
//   xc_response_on_grid(molecule, basis, grid, weights, out, D0a, D0b, D1a, D1b, restricted)
//     the parameter gradient of grid_model_matrix_pair on the stored grid and weights for the
//     reference densities D0 and first-order densities D1, `fitted_count` doubles to `out`.
//
// Checked in tests/dft/test_xc_model_grid.cpp and end to end by the RIHFDF run
// (tests/e2e/test_rihfdf.py).
#pragma once

#include "chem/functional.h"

#include <string_view>

namespace molvane {

functional_record xc_potential_model(int term);

void xc_potential_on_grid(std::string_view molecule_name, std::string_view basis_name,
                          std::string_view grid_name, std::string_view weights_name,
                          std::string_view da_name, std::string_view db_name,
                          std::string_view va_name, std::string_view vb_name, int restricted);

void xc_fock_on_grid(std::string_view molecule_name, std::string_view basis_name,
                     std::string_view grid_name, std::string_view weights_name,
                     std::string_view da_name, std::string_view db_name, std::string_view fa_name,
                     std::string_view fb_name, int restricted, int scan);

void xc_response_on_grid(std::string_view molecule_name, std::string_view basis_name,
                         std::string_view grid_name, std::string_view weights_name,
                         std::string_view out_name, std::string_view d0a_name,
                         std::string_view d0b_name, std::string_view d1a_name,
                         std::string_view d1b_name, int restricted);

} // namespace molvane
