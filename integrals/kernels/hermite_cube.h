// The Hermite auxiliary cube R_tuv and the odd-order sign flip of packed Hermite vectors.
//
// The McMurchie-Davidson kernels weight every pair of Hermite components of two charge
// distributions by R_tuv = R^(0)_tuv(X, Y, Z), generated from the seeds R^(n)_000 by
//   R^(n)_tuv = X R^(n+1)_{t-1,u,v} + (t-1) R^(n+1)_{t-2,u,v}   (t > 0),
//   R^(n)_0uv = Y R^(n+1)_{0,u-1,v} + (u-1) R^(n+1)_{0,u-2,v}   (t = 0, u > 0),
//   R^(n)_00v = Z R^(n+1)_{0,0,v-1} + (v-1) R^(n+1)_{0,0,v-2}   (t = u = 0, v > 0),
// t lowered first, then u, then v. Coulomb kernels seed with the scaled Boys values
// c (-2 rho)^n F_n(rho |PQ|^2) of boys_values; other seeds serve the overlap-type kernels.
//
// The cube is 41 x 41 x 41 doubles owned by the caller, R_tuv at t + 41u + 1681v, so that the
// straight-line kernels of integrals/generated address any entry with a constant offset.
#pragma once

namespace molvane {

// Fills cube[t + 41u + 1681v] = R_tuv for every t + u + v <= L (0 <= L <= 40) from the centre
// vector pq = (X, Y, Z) and the seeds boys[0..L]. Only those n(L) = (L+1)(L+2)(L+3)/6 entries
// are written; the cube is never cleared. Orders 1..8 run as straight-line code, higher orders
// by hermite_r_cube_recur; both give the same bits.
void hermite_r_cube(int L, const double* pq, const double* boys, double* cube);

// The same recursion by loops, in place in the cube: level k = 1..L overwrites the entries of
// level k-1 (R^(L-k+1)) by R^(L-k), visiting v, u and t downward so that every value read is
// still of the previous level.
void hermite_r_cube_recur(int L, const double* pq, const double* boys, double* cube);

// Reverses the sign of every component of odd total order 1, 3, ..., <= min(L, 21) of a packed
// Hermite vector (components n(l-1) .. n(l)-1 of order l); even orders are untouched, L <= 0
// changes nothing, 0.0 becomes -0.0 and a second call restores the vector. Two-sided kernels
// apply it to the second distribution, whose components enter with the sign (-1)^(t+u+v).
void hermite_flip_odd(double* vec, int L);

} // namespace molvane
