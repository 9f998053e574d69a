// The diagonal of the excitation-class CI Hamiltonian (detci_layout.h) relative to the reference
// determinant, one block per call:
//   <D|H|D> - <ref|H|ref> = sum over the excitations x of D (particles +1, holes -1, with spin)
//       of s_x F_s(x, x) + 1/2 sum_{x,y} s_x s_y [(xx|yy) - d(s_x, s_y) (xy|yx)],
// written as: per particle and hole the Fock diagonal of its spin (beta first, then alpha);
// per same-spin pair of holes or of particles +U, per same-spin hole-particle pair -U with
// U(p, q) = (pp|qq) - (pq|pq); per opposite-spin pair +J for two holes or two particles and -J
// for a hole and a particle, J(p, q) = (pp|qq). Exact when fa and fb are the reference's Fock
// matrices of the same h and integrals (detci_reference_fock).
// Tests: tests/correlation/test_detci_solve.cpp (against <D|H - E_ref|D> assembled from the sigma
// kernels and the single-block formulas; 1, 2 and 3 processes).
#pragma once

namespace molvane {

// Collective (every node passes the same integers; fa, fb packed symmetric over the m orbitals
// and the pair-packed integrals v are read on node 0 only, block written on node 0 only):
// overwrites block (ka, kb) with the diagonal. Node 0 broadcasts the Fock diagonals, U and J;
// hole row r is filled by node r mod nodes and the rows are summed onto node 0.
void detci_diagonal_block(double* block, const double* fa, const double* fb, const double* v,
                          int na, int nb, int m, int ka, int kb);

} // namespace molvane
