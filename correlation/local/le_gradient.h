// The gradient densities of the pair-screened Hartree-Fock reference (theory LEHF_N3,
// rihf_le_scf.h) and the row-cyclic kernels they use.
//
// The closed-shell energy of the reference, with d = Cf D (pair fit of D = 2 Da), gamma =
// (m|nn) D, V the fit metric, R_ij = (m|ij) and Q_ij = the pair-fit coefficients of the product
// of occupied orbitals i and j:
//   E = Enuc + tr(H D) + gamma.d - 1/2 d V d - sum_ij [2 Q_ij . R_ij - Q_ij V Q_ij].
// Its derivatives by the three quantities that depend on the nuclei:
//   by (m|ij):  Gamma_ij = 2 d delta_ij - 2 Q_ij;
//   by Cf_ij:   P_ij     = 2 (gamma - V d) delta_ij - 2 R_ij + 2 V Q_ij;
//   by V:       PMM      = -1/2 d d^T + sum_ij Q_ij Q_ij^T (packed, symmetric).
// Back-transformed to basis functions, Gamma replaces the integral record (VMNN) and P the pair
// fit (Cmnn), so that the three-index derivative contraction, the derivative of the pair fit
// (fit2c_pair_fit_grad.h) and the metric derivative of PMM give the two-electron gradient.
//
// Row-cyclic records (scf/ri_transform.h): row i on node i mod nodes at local slot i div nodes,
//   w blocks of M doubles per row (block j of row i = the M-vector of the pair (i, j)).
// le_rows_fit_diagonal(rows, fit, x, count, M): creates `rows` (count rows of count blocks),
//   zero but block i of row i = x v, v the first M doubles of node 0's record `fit`.
// le_exchange_gradient_rows(A, B, pmm, R, Q, metric, s, rows, w, M): for every row i of this
//   node: A_i -= s Q_i, B_i -= s R_i - s V Q_i; node 0's packed `pmm` += (s/2) sum_i Q_i Q_i^T
//   (summed over the nodes). V is the third packed block of the metric record.
// ri_rows_subtract_metric(A, B, metric, M, w, rows): A_i -= V B_i for every row of this node.
// ri_pair_transform_mpo_to_mno(in, out, tmpl, orbitals, a, b, c, accumulate): the pair twin of
//   ri_transform_mpo_to_mno: out_nu(m, o) (+)= sum_p in[o][p][m] U[a + b + p][nu] for the own
//   functions nu of every block of the pair-transformed record `tmpl` (ri_pair.h) at its listed
//   fitting functions; out is created with tmpl's header and block rows unless it is tmpl (then its
//   values are replaced, or added to with `accumulate`). The node's part of the record is held in
//   memory in groups of blocks as large as the pool allows (the rows of `in` broadcast once per
//   group); a pool that cannot hold one block stops the run with the raise of memory= it needs.
//   With a record name Y, node 0 also adds to rows a + b + p of the N x N record Y the sums
//   sum_o sum_m in[o][p][m] tmpl_nu(m, o) over the own functions nu of all nodes (the pair twin
//   of ri_transform_mvo_to_mno_mp2).
// rihf_le_gradient_densities(names, na, M): after the last pass of rihf_le_scf (dm and vm hold
//   d and gamma - V d of the final orbitals): "Transformation (m|nn) -> (m|no)" Rmna, Qmna;
//   "Transformation (m|no) -> (m|oo)" Rmaa, Qmaa; PMM, Dmaa (Gamma) and Pmaa (P) above;
//   "Transformation (m|oo) -> (m|no)" both back onto Rmna and Qmna; "Transformation (m|no) ->
//   (m|nn)" into VMNN and Cmnn, which no longer hold integrals and fit coefficients. The
//   work records are freed in reverse order of creation.
//
// Collective. Tests: tests/correlation/test_le_gradient.cpp (the row kernels and the pair
// back-transformation with its Lagrangian rows against dense formulas, 1 to 3 processes) and
// tests/e2e/test_lehf.py (the LEHF_N3 gradient of water against central differences of its
// energy, the same on 1, 2 and 3 processes).
#pragma once

#include "correlation/local/rihf_le_scf.h"

#include <string_view>

namespace molvane {

void le_rows_fit_diagonal(std::string_view rows, std::string_view fit, double x, int count, int M);
void le_exchange_gradient_rows(std::string_view A, std::string_view B, std::string_view pmm,
                               std::string_view R, std::string_view Q, std::string_view metric,
                               double s, int rows, int w, int M);
void ri_rows_subtract_metric(std::string_view A, std::string_view B, std::string_view metric, int M,
                             int w, int rows);
void ri_pair_transform_mpo_to_mno(std::string_view in, std::string_view out, std::string_view tmpl,
                                  std::string_view orbitals, int a, int b, int c, int accumulate,
                                  std::string_view Y = {});
void rihf_le_gradient_densities(const rihf_le_names& names, int na, int M);

} // namespace molvane
