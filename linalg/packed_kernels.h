// Small kernels on packed symmetric matrices and orbital-energy vectors: the energy-weighted
// density terms of the relaxed-density and Z-vector codes, the divided-difference scaling of
// the derivative of an inverse square root, and the listing of orbital pairs by energy gap.
// Serial, no messages; packed element (i, j), j <= i, at i(i+1)/2 + j (linalg/storage.h).
//
// packed_add_energy_sum(P, Q, e, x, start, n):
//   P[ij] += x (e[i] + e[j]) Q[ij] for start <= j <= i < start + n (the diagonal block of the
//   orbital range); n <= 0 changes nothing.
// packed_add_energy_col(P, Q, e, x, start, a, first, b):
//   P[ij] += x e[j] Q[ij] for first <= i < first + b, start <= j < start + a; the caller keeps
//   the column range before the row range (j <= i); a <= 0 or b <= 0 changes nothing.
// packed_scale_pair_root(P, e, n):
//   P[jk] *= -1 / (sqrt(e[k]^2 e[j]) + sqrt(e[j]^2 e[k])) for 0 <= k <= j < n: the divided
//   difference of x^(-1/2) between e[j] and e[k], its derivative -1/(2 e^(3/2)) on the diagonal.
//   Every e[k] must be positive and finite: otherwise the run stops with a message naming k.
// assign_by_smallest_gap(pairs, values, values2, count, key):
//   count slots each take up to `key` candidates; slot j's next candidate is values2[u_j] (u_j
//   the candidates it has taken), its gap values2[u_j] - values[j]. count key times the slot of
//   smallest gap (the lowest slot on equal gaps) takes its candidate: pairs[2r] = u_j,
//   pairs[2r + 1] = j. With ascending occupied energies `values` and virtual ones `values2`
//   this lists the (virtual, occupied) pairs by increasing orbital-energy difference. values2
//   is read at indices below key only; count or key <= 0 writes nothing.
//
// Tests: tests/linalg/test_packed_kernels.cpp (dense loops, the e = (1, 4) factors, the gap
// order of two slots, empty ranges, the stop on e <= 0).
#pragma once

namespace molvane {

void packed_add_energy_sum(double* P, const double* Q, const double* e, double x, int start, int n);
void packed_add_energy_col(double* P, const double* Q, const double* e, double x, int start, int a,
                           int first, int b);
void packed_scale_pair_root(double* P, const double* e, int n);
void assign_by_smallest_gap(int* pairs, const double* values, const double* values2, int count,
                            int key);

} // namespace molvane
