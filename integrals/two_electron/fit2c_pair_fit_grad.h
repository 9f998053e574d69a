// The nuclear gradient of the pair-atomic two-centre fit (fit2c_pair_fit.h).
//
// The coefficients Z of the ordered pair (i, j) depend on the two positions only through their
// difference, so for every pair with j != i the derivatives dZ/dR_j are formed (everything on
// atom j moving: its orbital and its fitting functions) and g = sum W dZ/dR_j goes to atom j,
// -g to atom i. Pairs with j = i contribute nothing.
//
// fit2c_pair_fit_gradient(weights, index, basis, fit, gradient, four, t, eps): the weight record
// is the coefficient record of fit2c_pair_fit overwritten by the caller, block by block in the
// same layout, with W = dE/dZ; the index record is that fit's. t and eps must be those of the
// fit. Node 0's `gradient` (3 per atom) receives every node's contributions added to what it
// held; other nodes do not touch it. Timer "Two-Center Fit Gradient" (started and stopped
// here). Collective (the timer and the final sum). A basis with a second coefficient set
// (`four` != 0) is refused at the start on every node with a message.
//
// Derivative planes (k = x, y, z of atom j):
//   fit2c_constrained_solve_grad: dZ_k (u x r) of Z = V+ D + g f^T, g = V+ q, M = q.g,
//     f = (s - D^T g) / M (f = 0 when M < eps), with dV+ = -V+ dV V+ (the eigenvalue selection
//     held fixed); dV packed, three planes; dD, ds, dq three planes each.
//   ri3c_pair_fit_block_grad: four planes of u nb_j nb_i laid out like D of ri3c_pair_fit_block:
//     the integrals, then d/dx, d/dy, d/dz of atom j (fitting functions of j: minus the
//     derivative by the centre of i, by translational invariance).
//   fit2c_pair_coefficients_grad: the neighbour-fit planes (3 l r, plane k at k l r) and the
//     own-fit planes (3 m r), element order that of the blocks of fit2c_pair_coefficients.
//   fit2c_atom_pair_metric_grad: the value block (nX x nY, column-major) then its derivatives by
//     X's centre, x, y, z.
// The two checks print "r=%7.1e" per coordinate, the largest deviation of the analytic planes
// from central differences of step 1e-4 bohr on the centre of X (of j), and return the largest;
// the metric check also prints "Vx:" (and y, z) with the analytic plane and again with the
// deviations (nX x nY each).
//
// Tests: tests/integrals/test_fit2c_pair_fit_grad.cpp (the checks, the coefficient planes and
// the whole gradient against central differences of the fit on water/def2-SVP, the dropped
// condition, the zero sum, the refusal of the second set, 1, 2 and 3 processes).
#pragma once

#include "chem/basis.h"

#include <string_view>

namespace molvane {

void fit2c_pair_fit_gradient(std::string_view weights, std::string_view index,
                             const basis_record& basis, const basis_record& fit, double* gradient,
                             int four, double threshold, double eps);

void fit2c_pair_coefficients_grad(double* neighbour_planes, double* own_planes,
                                  const basis_atom_block& orbital_j,
                                  const basis_atom_block& orbital_i, const basis_atom_block& fit_j,
                                  const basis_atom_block& fit_i, const double* centre_j,
                                  const double* centre_i, int four, double tp, double eps);

void fit2c_constrained_solve_grad(double* dZ, const double* D, const double* dD, const double* V,
                                  const double* dV, const double* s, const double* ds,
                                  const double* q, const double* dq, int u, int r, double eps);

void ri3c_pair_fit_block_grad(double* out, const basis_atom_block& orbital_j,
                              const basis_atom_block& orbital_i, const basis_atom_block& fit_j,
                              const basis_atom_block& fit_i, const double* centre_j,
                              const double* centre_i, int four, double tp);

// One shell triple (component of i outer, of j, fitting fastest) into a target laid out like D:
// (f, a, b) to (cF + f) + u ((cJ + a) + nb_j (cI + b)).
void ri3c_block_put(double* target, const double* block, int u, int nbj, int cF, int cJ, int cI,
                    int dF, int dJ, int dI);

// The shell triples of a kern_ri3c_triplet_b result (seven planes per triple) whose largest
// value over the seven planes exceeds x: plane 0 to `value`, planes 1-3 to `by_first` (three
// planes of u nb_j nb_i) and planes 4-6 to `by_second`, each when given.
void ri3c_block_place_grad(double* value, double* by_first, double* by_second, const double* result,
                           int u, int nbj, int nbi, int cF, int cJ, int cI, int dF, int dJ, int dI,
                           int mF, int mJ, int mI, double x);

void fit2c_atom_pair_metric_grad(double* out, const basis_atom_block& X, const basis_atom_block& Y,
                                 const double* cx, const double* cy);

double fit2c_atom_pair_metric_check(const basis_atom_block& X, const basis_atom_block& Y,
                                    const double* cx, const double* cy);
double ri3c_pair_fit_block_check(const basis_atom_block& orbital_j,
                                 const basis_atom_block& orbital_i, const basis_atom_block& fit_j,
                                 const basis_atom_block& fit_i, const double* centre_j,
                                 const double* centre_i, int four, double tp);

} // namespace molvane
