// Pair-list kernels against point and Gaussian charges and probe points.
//
// The Hermite vectors of a list of primitive-pair records (pair_list.h; L per record, lists of
// mixed L allowed) meet a set of charges: charge i at C_i with exponent g_i (0: a point) and
// charge Z_i, a Gaussian charge normalised to total charge Z_i. With h = p for a point and
// h = p g_i / (p + g_i) otherwise, each record and charge gets the Boys values
// w[m] = c (-2h)^m F_m(h |P - C_i|^2) and the Hermite cube R at P - C_i (hermite_cube.h), with
// c = +-K sqrt(h) / pi^(3/2). So for a point charge R_tuv is (2 pi / p) exp(-(ab/p)|AB|^2) times
// the Hermite Coulomb integral R°_tuv of unit factor, the potential of the Hermite Gaussian
// Lambda_tuv of the record at C_i; for a Gaussian charge h replaces p in R° and the factor is
// 2 pi sqrt(g) exp(-(ab/p)|AB|^2) / (p sqrt(p + g)).
//
// Each call takes one pool block (41 Boys values, the 41^3 cube, accumulators where stated) and
// releases it; none with a record count of 0. Records must have L <= 22, and L + order <= 40
// for kern_potential_points: checked once per call (kern_limits.h). The table calls are those of
// the generated kernels (integrals/generated/hermite_kernels.h).
//
// Tests: tests/integrals/test_kern_charges.cpp (closed forms of two s functions for point and
// Gaussian charges, charge blocks, potential derivatives against finite differences, the
// semi-empirical layout); test_fit_libint.cpp (nuclear attraction against libint2's nuclear
// operator, Gaussian nuclei against its three-centre integrals).
#pragma once

#include "integrals/kernels/pair_list.h"

namespace molvane {

// Nuclear attraction: for every record, herm2 holds `charges` blocks of n(L) doubles; block i
// receives Z_i R_tuv with c = -K sqrt(h) / pi^(3/2) (negative for positive charges): the
// attraction potential of charge i for each Hermite component. C: three doubles per charge;
// g, Z: one per charge. With `zero` each record's charges n(L) doubles are cleared first,
// otherwise the call adds to them (several calls accumulate several charge sets).
void kern_nuclear_attraction(const prim_pair_record* list, const double* C, const double* g,
                             const double* Z, int count, int charges, bool zero);

// Potential derivatives at probe points: out holds one vector of n(order) doubles per point,
// added to (not cleared). For each record and point, with c = +K sqrt(h) / pi^(3/2) and the cube
// of order L + order,
//   out_i[k] += (-1)^|k| sum_k' herm[k'] R_{k + k'}
// (herm the record's first vector): the derivative of order (t, u, v) of the record's potential
// at C_i with respect to C_i, order 0 the potential, 1 and 2 its first and second derivatives,
// in the packed order. `exponents` may be null (every point a point probe); a zero entry is a
// point probe. The caller's out vectors keep their signs apart from the added terms.
void kern_potential_points(double* out, const double* points, const double* exponents,
                           const prim_pair_record* list, int count, int npoints, int order);

// Potential of `nvec` vectors of every record at one charge: out[i] (cleared first, also when
// count is 0) = sum over records of Z gather(R, vector i at herm + i n(L)), c = +K sqrt(h) /
// pi^(3/2): Z times the potential at C of the densities the vectors expand.
void kern_point_charge_potential(const prim_pair_record* list, int count, const double C[3],
                                 double g, double Z, int nvec, double* out);

// Semi-empirical wrappers over the Gaussian-expansion lists of one shell pair (every record
// with the first record's L; no threshold): with x = p |P - C|^2 and c = K sqrt(p) / pi^(3/2),
// acc = R_tuv of the record at the point C, then
//   kern_point_potential_nddo:      out[i] (nvec doubles, cleared) += dot(acc, vector i),
//                                   vector i at herm + i n(L);
//   kern_point_potential_nddo_grad: out[c nvec + i] (7 nvec doubles, cleared) += dot(acc,
//                                   block c of vector i), vector i at herm + 7 i n(L), its seven
//                                   blocks the product and its A_x, A_y, A_z, B_x, B_y, B_z
//                                   derivatives.
void kern_point_potential_nddo(double* out, const double C[3], const prim_pair_record* list,
                               int count, int nvec);
void kern_point_potential_nddo_grad(double* out, const double C[3], const prim_pair_record* list,
                                    int count, int nvec);

} // namespace molvane
