// The task RITEST: how well the fitting basis (`Basis2`) reproduces the self-repulsion of every
// product of two orbital basis functions, on one process.
//
// rihf_ri_test(): for every pair j <= i (i outer) prints " %2d %2d %12.8lf %12.8lf\n" with j, i,
// the exact (ij|ij) (eri_incore_all at 1e-16) and exact - fitted, fitted = b^T V^-1 b with
// b_q = (ij|q) (ri3c_direct_rihf at 1e-16) and V the fit metric (fit2c_metric, Cholesky factor by
// packed_factor); the difference is never negative for the Coulomb metric. Refuses more than one
// process and a calculation without a fitting basis, with a message.
//
// Tests: tests/incore/test_incore_ri_test.cpp (the columns against libint2-independent dense
// evaluations of the same integrals, the order of the lines), tests/e2e/test_incore.py (the
// task end to end, the stop on two processes).
#pragma once

namespace molvane {

void rihf_ri_test();

} // namespace molvane
