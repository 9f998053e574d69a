// Basis functions at a grid point: values and Cartesian derivatives up to third order of the
// functions of the point's neighbour atoms that reach it, with the point's active function list.
//
// A function of atom B, shell s (angular momentum L) and harmonic position q is
//   phi(d) = R_s(r^2) S_Lq(d),   d = point - R_B,   R_s = sum_k C(k,s) exp(-alpha_k r^2),
// S_Lq the real solid harmonic of dft/harmonics/solid_harmonics.h and C the atom block's set-1
// contraction matrix (primitive k, shell s at k nc + s), which multiplies the bare primitives.
// Derivatives follow from d_a R = d_a R' (R' = sum C (-2 alpha) e, likewise R'', R''') and the
// harmonics' own derivatives, e.g.
//   d_a phi     = R S_a + d_a R' S
//   d_ab phi    = R S_ab + R' (d_a S_b + d_b S_a) + delta_ab R' S + d_a d_b R'' S
//   d_abc phi   = R S_abc + R' (d_a S_bc + d_b S_ac + d_c S_ab + delta_ab S_c + delta_ac S_b
//                 + delta_bc S_a) + R'' (d_a d_b S_c + d_a d_c S_b + d_b d_c S_a
//                 + (delta_ab d_c + delta_ac d_b + delta_bc d_a) S) + d_a d_b d_c R''' S.
//
// Screening: the squared extents t_k = -ln(threshold)/alpha_k of the atom blocks
// (basis_shell_extents, set by the caller for its threshold) decide what is evaluated. An atom
// with r^2 > t_0 (its smallest exponent) is skipped before any harmonic is computed; a primitive
// with r^2 > t_k contributes nothing; a shell whose radial factors all vanish gives no entries.
// So every function left out has all its primitives below the threshold at the point.
//
// Output, per call: the number of listed functions m; `functions`[0..m) their global indices,
// atom by atom in neighbour-list order, shells in atom order, harmonics m = 0, +1, -1, ...:
// ascending for an ascending neighbour list; `starts`[j] the list position of neighbour j's
// first function and starts[n] = m (n neighbours; a skipped atom has an empty range);
// `values`[c k .. c k + c) the c components of entry k:
//   c = 1   phi
//   c = 4   ... then d/dx, d/dy, d/dz
//   c = 10  ... then xx, yy, zz, xy, xz, yz
//   c = 20  ... then xxx, yyy, zzz, xxy, xxz, xyy, yyz, xzz, yzz, xyz
// The output spans hold room for every function of the neighbour atoms (c per function for the
// values) and n + 1 offsets.
//
// The exponentials of the primitives in reach of an atom are taken in one block
// (grid_exp_block, within 2 ulp of std::exp).
//
// Each call takes one pool block (harmonics up to basis_max_l with their components, and the
// radial factors of the widest atom in the list) and releases it before returning.
//
// Accuracy: values against a direct evaluation of the contracted functions, derivatives against
// central differences, and the one-centre overlap block of water/def2-SVP integrated on an atom
// grid against the analytic matrix to 1e-9 (tests/dft/test_grid_basis_values.cpp).
#pragma once

#include "chem/basis.h"

#include <span>

namespace molvane {

// Values: 1 component per function.
int grid_basis_values(const basis_record& basis, const double* point, const int* neighbours,
                      std::span<double> values, std::span<int> functions, std::span<int> starts);
// Values and first derivatives: 4 components.
int grid_basis_values_d1(const basis_record& basis, const double* point, const int* neighbours,
                         std::span<double> values, std::span<int> functions, std::span<int> starts);
// Up to second derivatives: 10 components.
int grid_basis_values_d2(const basis_record& basis, const double* point, const int* neighbours,
                         std::span<double> values, std::span<int> functions, std::span<int> starts);
// Up to third derivatives: 20 components.
int grid_basis_values_d3(const basis_record& basis, const double* point, const int* neighbours,
                         std::span<double> values, std::span<int> functions, std::span<int> starts);

} // namespace molvane
