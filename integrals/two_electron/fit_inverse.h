// The fit metric step: V, its pseudo-inverse and inverse square root over a fit basis, with the
// charge and dipole moments of the fit functions.
//
// invert_v_matrix(molecule, fit basis, shell table, metric record, moment record, threshold),
// under the timer "Inversion of V-Matrix":
//   - with a shell-table name every node writes the first function of every fit shell, then M
//     (shells + 1 int32);
//   - node 0 writes the moments (4M doubles: the integral of every fit function, then its x, y
//     and z moments about the origin) to the moment record and V_mn = (m|n) (packed, Q =
//     M(M+1)/2 doubles) at byte 16Q of the metric record;
//   - then fit_metric_invert.
// fit_metric_invert(V, M, metric record, threshold): V = U diag(l) U^T with ascending l; the
// k leading eigenvalues below the threshold are dropped (the scan stops at the first one that is
// not below it); node 0 prints " vmax=%8.1e, vmin/vmax=%8.1e, M=%d" with the largest eigenvalue,
// smallest / largest (also when the smallest is dropped) and k; node 0 writes
//   bytes 0..8Q    V^-1   = sum_{j >= k} u_j u_j^T / l_j
//   bytes 8Q..16Q  V^-1/2 = sum_{j >= k} u_j u_j^T / sqrt(l_j)
// from one decomposition (the kept vectors are scaled in place twice). V is consumed. The metric
// record (24Q bytes) must exist beforehand: the callers create it with the one-electron step.
//
// Collective: every node calls with the same arguments (eigen, the count broadcast and the two
// products are shared); only node 0's V is read. With `node0_alone` node 0 does all of it and the
// other nodes return at once: the inverse is then the same on every process count (a shared
// product sums its panels in an order that depends on the count, and an ill-conditioned metric
// magnifies that rounding in the fitted energies).
// Tests: tests/integrals/test_fit_inverse.cpp.
#pragma once

#include <string_view>

namespace molvane {

void invert_v_matrix(std::string_view molecule_record, std::string_view fit_basis_record,
                     std::string_view shell_table, std::string_view metric_record,
                     std::string_view moment_record, double threshold, bool node0_alone = false);

void fit_metric_invert(double* V, int m, std::string_view metric_record, double threshold,
                       bool node0_alone = false);

} // namespace molvane
