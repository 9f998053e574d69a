// The closed-shell CI(n) front end: corr_front_ci(keyword), collective, called by the dispatcher
// after the Hartree-Fock reference for the theory keywords "CI(n" (n read by corr_ci_level). The
// determinant CI truncated at n excitations over all orbitals above the frozen core, for the
// `state` count NE of states (detci_solve.h, no restart, threshold the input's `convergence`),
// on the active integrals of the M = N - Nc orbitals from MO Nc:
//   1. node 0 prints "\n CI: Nc=%d No=%d Nv=%d K=%d NT=%d MT=%d NE=%d IE=%d\n" (Nv = M - No,
//      NT the vector length, MT the largest block);
//   2. the core: D0 = C_c C_c^T (packed), F = H + 2 J(D0) - K(D0) and
//      E0 = 2 Tr(D0 H) + Tr(D0 (2 J - K)) + Enuc, printed " E0=%15.10lf\n" (Enuc is taken from the
//      reference's records: ESCF - ET - Ev - EJ - Ex);
//   3. the active integrals: F C_act, h = C_act^T F C_act, and (pq|rs) by the quarter steps of
//      the MO transformation (sint_transform_nnnj, pair outer, dense second, first index),
//      gathered into the packed arrays of the solver;
//   4. detci_solve with the state weights (1 for the state IE, 0 for the others), so that the
//      weighted densities are those of state IE;
//   5. the density of state IE back to the AO basis: "D" := C_act D C_act^T + 2 D0 (the core
//      electrons included, so that the dispatcher's moments are those of the whole CI density),
//      and the orbital Lagrangian Y (N x N, column per MO, the derivative of the state energy
//      with respect to the active MO coefficients at fixed core: 2 F C_act D and the mirror
//      kernels of the quarter steps, motrans_density.h) printed with rec_print_blocks
//      ("ci_Yno(b,0):" for every MO b);
//   6. node 0 writes "Energy" := E[IE] and "Ec" := E[IE] - "ESCF";
//   7. the records, created in the order ci_H, ci_R, ci_Da, ci_Db, ci_D, ci_P, ci_DaI, ci_DbI,
//      ci_DI, ci_PI, ci_TI, ci_Yno, ci_D0nn, ci_Fnn (node 0) and ci_Hno, ci_Hoo, ci_Rnnno,
//      ci_Rnnoo, ci_Rnooo, ci_Roooo (row-cyclic), are freed newest first.
// No gradient: a CI(n) gradient and direct integrals are refused before the reference
// (corr_routing.cpp), as are a negative level and a selected state IE >= NE.
//
// Tests: tests/e2e/test_ci_front.py (water/6-31G, O 1s frozen, CI(2) and CI(3) with three
// states against psi4 1.3.2 detci; the CI dipole against psi4's one-particle density; the
// printed lines on 1, 2 and 3 processes) and tests/correlation/test_motrans.cpp (the
// conversions).
#pragma once

#include <string_view>

namespace molvane {

// The excitation level of a "CI(" keyword: the decimal integer after the prefix (leading blanks
// and a sign allowed, reading stops at the first non-digit, 0 without a digit).
int corr_ci_level(std::string_view keyword);

void corr_front_ci(std::string_view keyword);

} // namespace molvane
