// The effective two-particle density of one shell quartet built from one-particle matrices: a
// reference density D, a correction E that enters only linearly, and a third matrix X that need
// not be symmetric. For the direct two-electron gradient of a correlated density.
//
// Shells 1..4 have N1..N4 functions, written m, l, k, j. The quartet buffer holds (m, l, k, j) at
// m + N1 (l + N2 (k + N3 j)) and is only added to. The twelve pair blocks are passed in the order
// (1,2), (2,1), (3,4), (4,3), (1,3), (3,1), (2,3), (3,2), (1,4), (4,1), (2,4), (4,2); block (s, t)
// holds element (p, q) at q Ns + p (column-major), with three values per element (D, E, X) in the
// restricted form and six (Da, Db, Ea, Eb, Xa, Xb) in the unrestricted one. A transposed value such
// as X(l, m) comes from the block of the reversed pair.
//
// Restricted (one value per spin, half of the spin-summed matrix):
//   16 [D(ml) D(kj) + E(ml) D(kj) + D(ml) E(kj)] + 8 [X(ml) + X(lm)] [X(kj) + X(jk)]
//   - 4 [D(mk) D(lj) + E(mk) D(lj) + D(mk) E(lj)] - 4 [D(lk) D(mj) + E(lk) D(mj) + D(lk) E(mj)]
//   - 4 [X(mk) X(lj) + X(km) X(jl) + X(lk) X(mj) + X(kl) X(jm)].
// Unrestricted (T = Da + Db, F = Ea + Eb, sums over the spins s):
//   4 T(ml) T(kj) + 4 [T(ml) F(kj) + F(ml) T(kj)]
//   + 2 [Xa + Xb](ml, lm) [Xa + Xb](kj, jk)   (each factor the sum of both orientations)
//   - 2 sum_s [Ds(mk) Ds(lj) + Ds(lk) Ds(mj)]
//   - 2 sum_s [Ds(mk) Es(lj) + Es(mk) Ds(lj) + Ds(lk) Es(mj) + Es(lk) Ds(mj)]
//   - 2 sum_s [Xs(mk) Xs(lj) + Xs(km) Xs(jl) + Xs(lk) Xs(mj) + Xs(kl) Xs(jm)].
// Equal spins in the unrestricted form give the restricted result.
//
// Tests: tests/integrals/test_eri_quartet_density.cpp (one function per shell against the
// closed form, equal spins, E = X = 0 against the gradient's six-block density, two calls).
#pragma once

#include <span>

namespace molvane {

void eri_quartet_density_restricted(double* quartet, std::span<const double* const, 12> blocks,
                                    int n1, int n2, int n3, int n4);
void eri_quartet_density_unrestricted(double* quartet, std::span<const double* const, 12> blocks,
                                      int n1, int n2, int n3, int n4);

} // namespace molvane
