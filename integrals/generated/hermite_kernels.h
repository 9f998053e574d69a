// Straight-line Hermite kernels, one member per Hermite order L = 0..22, reached through three
// tables of 24 slots (slot L holds the member of order L, slot 23 is null).
//
// Notation: n(L) = (L+1)(L+2)(L+3)/6 components of order <= L in the packed order of
// integrals/kernels/packed_order.h; component k = (t, u, v) has the cube key
// key(k) = t + 41u + 1681v, its offset in the 41 x 41 x 41 Hermite auxiliary cube.
//
//   hermite_gather_table[L](R, c) -> double
//       sum over k < n(L) of c[k] * R[key(k)], one running sum in packed order starting with the
//       product of term 0. Reads n(L) coefficients and n(L) cube entries; R may be the cube
//       shifted by a component's key. With L = 0 and c pointing at one weight: c[0] * R[0].
//   hermite_dot_table[L](a, b) -> double
//       sum over k < n(L) of a[k] * b[k], one running sum in ascending k; symmetric bit for bit.
//   hermite_contract_table[L](out, R, c, gather)
//       out[k] += gather(R + key(k), c) for k = 0..n(L)-1 in packed order: one call per
//       component, each result added to out[k] before the next call. Adds, never clears. With
//       gather = hermite_gather_table[L'] this gives
//       out[k] += sum over j < n(L') of c[j] * R[key(k) + key(j)],
//       the inner sum of a two-sided Hermite contraction; the cube must be filled to order
//       L + L' (+ the order of a derivative shift of R), at most 40.
//
// The members test nothing, allocate nothing and keep no state. The bodies are written by
// hermite_generate into the build tree and compiled without floating-point contraction, so
// every product is rounded before it is added and the results do not depend on the build.
#pragma once

namespace molvane {

using hermite_gather_fn = double (*)(const double* R, const double* c);
using hermite_dot_fn = double (*)(const double* a, const double* b);
using hermite_contract_fn = void (*)(double* out, const double* R, const double* c,
                                     hermite_gather_fn gather);

inline constexpr int hermite_table_orders = 23;

extern const hermite_contract_fn hermite_contract_table[hermite_table_orders + 1];
extern const hermite_gather_fn hermite_gather_table[hermite_table_orders + 1];
extern const hermite_dot_fn hermite_dot_table[hermite_table_orders + 1];

// The Hermite auxiliary cube of orders 1..8 as straight-line code (entry 0 is null); used by
// hermite_r_cube (integrals/kernels/hermite_cube.h), whose arguments it takes.
using hermite_cube_fn = void (*)(const double* pq, const double* boys, double* cube);
extern const hermite_cube_fn hermite_r_cube_fixed_table[9];

// Benchmarks only (library molvane_generated_multi): the gather family with four partial sums
// (term k into sum k mod 4, joined as (s0 + s1) + (s2 + s3)).
extern const hermite_gather_fn hermite_gather_multi_table[hermite_table_orders + 1];

} // namespace molvane
