// The single-excitation (CIS) matrix of one determinant with alpha orbitals 0 .. Na-1 and beta
// orbitals 0 .. Nb-1 occupied among m, over all alpha then all beta single excitations:
// alpha i -> a at i Va + (a - Na) (Va = m - Na), beta i -> a at Da + i Vb + (a - Nb) (Da = Na Va,
// Vb = m - Nb). Elements, X = (i -> a), Y = (j -> b):
//   same spin s:    d(i,j) F_s(a,b) - d(a,b) F_s(i,j) + (ai|bj) - (ij|ab)
//   opposite spins: (bj|ai)
// fa, fb packed symmetric over m, the integrals pair-packed (casci_kernels.h); the matrix is
// packed symmetric, (X, Y) with Y <= X at X (X + 1)/2 + Y, (Da + Db)(Da + Db + 1)/2 doubles,
// overwritten. These are the elements of H - E_ref between the singly excited determinants when
// F_s are the Fock matrices of the determinant (detci_sigma.h). Node 0 only; the other nodes
// return at once.
// Tests: tests/correlation/test_detci_sigma.cpp.
#pragma once

namespace molvane {

void cispt2_cis_matrix(double* matrix, const double* fa, const double* fb, const double* v, int na,
                       int nb, int m);

} // namespace molvane
