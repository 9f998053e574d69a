// Density and potential at one grid point: the point kernels of the exchange-correlation
// integrators, from a density matrix on the orbital basis or a fitted density on the fitting
// basis, and back into a Fock matrix or a fit vector.
//
// Inputs are the point's basis values of dft/grid/basis_values.h: n listed functions with
// global indices `functions` (ascending, as the basis-value routines list them for a neighbour
// list) and `stride` numbers per function (value; then d/dx, d/dy, d/dz for the gradient
// forms). Point variables of one spin are four doubles (rho, d rho/dx, d rho/dy, d rho/dz) and
// the potential v of one spin is xc_evaluate's first derivative block (d e/d rho, then
// d e/d(d rho/dx) ...), e the energy density at the point.
//
// Packed symmetric matrices: element (mu, nu), mu >= nu, at mu(mu+1)/2 + nu. The matrix kernels
// visit each stored element of the listed functions once: for the i-th function mu they take
// row mu at the list entries 0 .. i (all <= mu because the list ascends), run by run of
// consecutive indices (a shell's functions, an atom's shells), so that the loops run over
// contiguous memory.
//
//   grid_density_from_matrix_local   rho = sum_mu,nu D phi_mu phi_nu
//   grid_density_from_matrix         rho as above; g_k = 2 sum_mu,nu D (d_k phi_mu) phi_nu
//   grid_potential_to_matrix_local   F_mu,nu += w v_rho phi_mu phi_nu            (mu >= nu)
//   grid_potential_to_matrix         F_mu,nu += phi_mu s_nu + s_mu phi_nu        (mu >= nu)
//                                    s_mu = w (v_rho phi_mu / 2 + sum_k v_k d_k phi_mu)
//                                    (the diagonal gets 2 phi_mu s_mu once), that is
//                                    w [v_rho phi_mu phi_nu + v . grad(phi_mu phi_nu)]
//   grid_density_tau_from_matrix     out[0..4] := rho, grad rho as above, and
//                                    t = sum_c sum_mu,nu D (d_c phi_mu)(d_c phi_nu) (stride >= 4)
//   grid_density_lap_from_matrix     out[0..6] := the same, then u = sum D (lap phi_mu) phi_nu and
//                                    s = sum D (lap phi_mu)(lap phi_nu), lap phi = xx + yy + zz
//                                    (stride >= 10); the variables of the fitted model potentials
//   grid_density_from_fit            out := (sum_i d_(list i) chi_i, and for kind != 0 the
//                                    gradient sum_i d_(list i) grad chi_i; else zeros)
//   grid_potential_to_fit            f_(list i) += w (v_rho chi_i [+ v . grad chi_i for kind != 0])
//   grid_density_from_fit_spins      both spins in one pass over the values (db null: alpha only),
//   grid_potential_to_fit_spins      likewise (fb null: alpha only); the same numbers, bit for
//                                    bit, as the one-spin kernels called twice
//
// So with E = sum_points w e(rho_a, grad rho_a, rho_b, grad rho_b), the matrix added by the
// potential kernels is dE/dD_mu,nu (D_mu,nu and D_nu,mu moved together count once), and the fit
// vector is dE/dd_k. The matrix kernels take a pool block of at most 6n + 2 doubles per call (the
// values laid out by component, the runs and the product D phi) and release it before returning;
// the fit kernels allocate nothing.
//
// Blocks of points (the density-matrix Fock build): np points and the nb functions listed at any
// of them, global indices `functions` ascending; phi holds the block's values component by
// component, each an np x nb column-major matrix (component c at c np nb, entry (p, j) at
// c np nb + j np + p, zero where function j is not listed at point p); components as for the
// point kernels (1 for kind 0, 4 otherwise). With the block's sub-matrix D_s of D, both are two
// matrix products per block:
//   grid_block_density_from_matrix  U = phi D_s; out[4p ..] := rho = sum_j phi_pj U_pj and, for
//                                   kind != 0, g_k = 2 sum_j (d_k phi)_pj U_pj (else zeros);
//                                   a point's numbers do not depend on the other points of the
//                                   block (every sum takes the point's terms in the same order,
//                                   the functions' zeros between them)
//   grid_block_potential_to_matrix  S_pj = w_p (v_rho phi_pj / 2 [+ sum_k v_k (d_k phi)_pj]),
//                                   X = phi^T S, F_mu,nu += X_ij + X_ji (mu = f_i >= nu = f_j)
// the same sums as the point kernels point by point, in another order. v holds 4 doubles per
// point. Each call takes one pool block (nb^2 + np nb + 4 np doubles) and releases it.
//
// The model potentials take the block's values by function instead (grid_point_block::
// by_function: column c of point p at phi + (c np + p) nb, `columns` of them: 1 the values, 4
// with the first derivatives, 5 with the Laplacian):
//   grid_block_model_variables      U = D_s phi (column 0 only, or with `tau` every column);
//                                   out[7p ..] := the 7 model variables of
//                                   grid_density_lap_from_matrix from the columns there are
//                                   (rho; grad rho with 4; t with `tau`; u, s with 5), zeros
//                                   after them
//   grid_block_local_potential_to_matrix
//                                   F_mu,nu += sum_p w_p v_p phi_p,mu phi_p,nu (mu >= nu), v_p
//                                   at v[p stride]
// each one pool block (nb^2 + columns np nb doubles at most), released before returning.
//
// Many fitted densities at one point (the response kernels), their coefficients held function by
// function: coefficient k of function f at ut[f ld + k], `count` (a multiple of 4) of them read
// per function; nc = 1 for kind 0, else 4 value columns:
//   grid_density_from_fit_lanes     out[c count + k] := sum_i ut[f_i ld + k] value_i,c
//   grid_potential_to_fit_lanes     rt[f_i ld + k] += sum_c value_i,c s[c count + k], the
//                                   components added in order c = 0, 1, ...
// four densities to a lane, the sums in registers for up to 12 densities (else each row read
// once per point); every sum runs over the listed functions in list order, so a density's
// numbers depend neither on `count` nor on where it lies among them.
// The rows of such coefficients from vectors of n (sets x nvec of them, vector v at v n) and
// back: width = grid_lane_width(nvec) (nvec rounded up to a multiple of 4), ld = sets width,
// vector k of set s at column s width + k, the columns after each set's nvec zero:
//   grid_lanes_from_vectors         rows := the vectors by function (ld n doubles)
//   grid_vectors_from_lanes         vectors := the used columns of the rows
//
// Checked in tests/dft/test_xc_integration.cpp: against the same sums written out over all
// function pairs, and the integrators' potentials against finite differences of the energy.
#pragma once

#include <cstdint>

namespace molvane {

void grid_density_from_matrix_local(const double* D, double& rho, const double* values,
                                    const int* functions, int stride, int n);
void grid_density_from_matrix(const double* D, double* out, const double* values,
                              const int* functions, int stride, int n);
void grid_density_tau_from_matrix(const double* P, double* out, const double* values,
                                  const int* functions, int stride, int n);
void grid_density_lap_from_matrix(const double* P, double* out, const double* values,
                                  const int* functions, int stride, int n);
void grid_potential_to_matrix_local(double* F, const double* v, const double* values,
                                    const int* functions, double w, int stride, int n);
void grid_potential_to_matrix(double* F, const double* v, const double* values,
                              const int* functions, double w, int stride, int n);

void grid_block_density_from_matrix(const double* D, int kind, const double* phi,
                                    const int* functions, int np, int nb, double* out);
void grid_block_potential_to_matrix(double* F, int kind, const double* v, const double* w,
                                    const double* phi, const int* functions, int np, int nb);
void grid_block_model_variables(const double* D, int columns, bool tau, const double* phi,
                                const int* functions, int np, int nb, double* out);
void grid_block_local_potential_to_matrix(double* F, const double* v, int stride, const double* w,
                                          const double* phi, const int* functions, int np, int nb);

// kind 0 reads only the values; any other kind the values and the first derivatives.
void grid_density_from_fit(int kind, int n, const int* functions, const double* values, int stride,
                           const double* d, double* out);
void grid_potential_to_fit(int kind, int n, const int* functions, const double* values, int stride,
                           double* f, const double* v, double w);
void grid_density_from_fit_spins(int kind, int n, const int* functions, const double* values,
                                 int stride, const double* da, const double* db, double* alpha,
                                 double* beta);
void grid_potential_to_fit_spins(int kind, int n, const int* functions, const double* values,
                                 int stride, double* fa, double* fb, const double* va,
                                 const double* vb, double w);

void grid_density_from_fit_lanes(int kind, int n, const int* functions, const double* values,
                                 int stride, const double* ut, std::int64_t ld, int count,
                                 double* out);
void grid_potential_to_fit_lanes(int kind, int n, const int* functions, const double* values,
                                 int stride, double* rt, std::int64_t ld, int count,
                                 const double* s);
int grid_lane_width(int nvec);
void grid_lanes_from_vectors(const double* vectors, std::int64_t sets, int nvec, int width,
                             std::int64_t n, double* rows);
void grid_vectors_from_lanes(const double* rows, std::int64_t sets, int nvec, int width,
                             std::int64_t n, double* vectors);

} // namespace molvane
