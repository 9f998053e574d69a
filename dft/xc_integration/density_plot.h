// The density plot of the print word PLOT and its point services: the electron density and
// four derived functions on a regular grid of points around the molecule, printed as "f>"
// lines for other programs.
//
// Point record (11 doubles): rho, d_x rho, d_y rho, d_z rho, xx, xy, yy, xz, yz, zz, t with
// t = sum_c sum_mn P_mn d_c phi_m d_c phi_n (the density-matrix form only; 0 for fit vectors).
// Printed functions per point, g = |grad rho|, H the matrix of second derivatives:
//   1 rho   2 g rho^(-4/3)   3 (tr H) rho^(-5/3)   4 (grad rho . H grad rho) rho^(-13/3)
//   5 g^2 / (rho t + 1e-30)
// Columns 2 to 5 print 0 where rho <= 0 (a fitted density can be negative) and column 5 prints
// 0 for fitted densities, which have no t, so every printed number is finite.
//
// Box: with several atoms the principal box of the nuclei (prop_principal_axes) with every
// non-zero half-extent widened by 2 bohr (a planar molecule keeps nz = 0); one atom: the radial
// line from the nucleus along x to 7.995 bohr. Points centre + 0.005 (i a1 + j a2 + k a3),
// i = -nx..nx (innermost), j = -ny..ny, k = -nz..nz; n = h / 0.005 truncated (h = 8 gives
// 1599). A plot of more than 10^7 points is refused, naming nx, ny and nz, before anything is
// printed. Report: "\n DeNSiTy PLoT:", "f># nx=%d ny=%d nz=%d nf=5", one line "f>" with five
// " %14.7e" per point.
// Tests: tests/dft/test_density_plot.cpp (point services), tests/e2e/test_analysis.py (plot).
#pragma once

#include "chem/basis.h"

#include <string_view>

namespace molvane {

inline constexpr long long plot_point_limit = 10000000;

// Serial. The box of `count` points (3 doubles each): c the mean; the axes (three unit vectors,
// axis k at axes[3k]) the eigenvectors of the unit-weight inertia tensor of the displacements;
// per axis the half-extent h_k = (max_k - min_k)/2 of the projections (both bounds start at 0),
// and c moved to the middle of the box.
void prop_principal_axes(const double* points, double* centre, double* axes, double* half,
                         int count);

// Serial. From the packed density matrix D over the basis and the basis values of `count`
// listed functions (10 per function in the layout of grid_basis_values_d2, global indices in
// `functions`): rho = phi^T D phi, grad = 2 phi_c^T D phi, the packed Hessian (xx, xy, yy, xz,
// yz, zz) 2 phi_cd^T D phi + 2 phi_c^T D phi_d, and, when tau is given,
// tau = sum_c phi_c^T D phi_c.
void prop_density_at_point(double& rho, double* gradient, double* hessian, double* tau,
                           const double* D, const double* values, const int* functions, int count);

// Point buffers for the two point services: room for every function of the basis.
struct plot_point_buffers {
  explicit plot_point_buffers(const basis_record& basis);
  ~plot_point_buffers();
  plot_point_buffers(const plot_point_buffers&) = delete;
  plot_point_buffers& operator=(const plot_point_buffers&) = delete;
  double* values;
  int* functions;
  int* starts;
  int* atoms;
};

// The point record (10 entries; t, out[10], is set to 0) of the fitted density sum c_m chi_m,
// over the functions of the atoms whose squared extent (basis_shell_extents) reaches the point.
void grid_plot_point_fit(const basis_record& basis, const double* coefficients, const double* point,
                         double* out, plot_point_buffers& work);
// The point record (all 11 entries) of the packed density matrix, over the same atoms.
void grid_plot_point_matrix(const basis_record& basis, const double* D, const double* point,
                            double* out, plot_point_buffers& work);

// Collective; node 0 prints. mode 1: `first` and `second` name the alpha and beta fit vectors
// over `basis` and their sum is plotted; any other mode: `first` names a packed density matrix
// over `basis` (second unused).
void grid_density_plot(std::string_view molecule_name, std::string_view basis_name,
                       std::string_view first, std::string_view second, int mode);

} // namespace molvane
