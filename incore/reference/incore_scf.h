// Hartree-Fock with DIIS for small molecules with every integral in memory, on one process:
// Fock matrices from the canonical integral list (incore_scf) or from density-fitted
// three-index integrals (incore_scf_ri), restricted closed-shell or unrestricted.
//
// Storage: N basis functions, m = N(N+1)/2; packed symmetric matrices at P(i, j) =
// max(i, j)(max(i, j) + 1)/2 + min(i, j) (linalg/storage.h). Orbitals: N x N, orbital k at k N;
// the first Na (Nb) of Ca (Cb) occupied. Densities D = sum over occupied c c^T (orbitals singly
// counted).
//
// The canonical integral list: every (ij|kl) with i >= j, k >= l, P(i,j) >= P(k,l) once, read as
// the packed symmetric matrix over pairs (element (P(i,j), P(k,l)) = (ij|kl)): the array of
// eri_incore_all. Its walk order is i = 0..N-1, j <= i, k <= i, l <= j when k = i, else l <= k.
//
// Three-index integrals B: element (P(m, n), q) at P(m, n) M + q for M fitting functions; Vinv the
// packed inverse fit metric.
//
// Fock builders (outputs cleared first):
//   incore_coulomb_exchange(J, K, D, list, n): J = 2 J(D), K = -K(D), J(D)_pq = sum_rs (pq|rs)
//     D_rs, K(D)_pq = sum_rs (pr|qs) D_rs; for the closed-shell D, J is the Coulomb matrix of 2D.
//   incore_coulomb_exchange_open(J, Ka, Kb, Da, Db, list, n): J = J(Da + Db), Ka = -K(Da),
//     Kb = -K(Db).
//   incore_ri_coulomb_exchange(J, K, C, B, Vinv, N, nocc, M): the same as the closed builder with
//     the fitted integrals (ab|cd) = sum_pq (ab|p) Vinv_pq (q|cd), D from the first nocc orbitals.
//   incore_ri_coulomb_exchange_open(J, Ka, Kb, Ca, Cb, B, Vinv, N, na, nb, M): the same as the
//     open builder, fitted.
//   eri_list_half_transform(out, vectors, list, n, count): for each of `count` vectors c_q (n
//     doubles each, consecutive) out[q n m + x m + P(y, z)] = sum_w (yz|xw) c_q(w) (cleared
//     first), every index order of the list counted once.
//   ri3c_half_transform(T, B, C, N, nocc, M): T[(i N + n) M + q] = sum_k B[P(n,k) M + q] C[i N + k]
//     for the first nocc orbitals (orbital i's block an M x N column-major matrix).
//
// incore_scf(S, H, list, Ca, Cb, ea, eb, E, N, Na, Nb, closed) and incore_scf_ri(S, H, Vinv, B,
// Ca, Cb, ea, eb, E, N, Na, Nb, closed, M): Ca (Cb unless closed) hold the starting orbitals;
// with closed nonzero the caller passes Cb = Ca, eb = ea, Nb = Na. The start is orthonormalised in
// S (Gram-Schmidt) and kept as the fixed basis X of the whole run; every pass prints
// " %3d%18.10lf%15.10lf%13.8lf%9.1lf\n" (pass, electronic energy, its change (0 on pass 0), the
// norm of the newest DIIS error X^T (F D S - S D F) X, CPU seconds of "SCF Equations"), the fitted
// driver "EJ=%12.8lf\n" with the Coulomb energy before it; DIIS over up to 4 Fock matrices. The
// loop ends when the error norm falls below 1e-6 after pass 0 (without a further
// diagonalisation), or after 48 passes with " no convergence!". On return C, e hold the orbitals
// and eigenvalues of the last diagonalisation and E the last electronic energy (no nuclear
// repulsion). One process only: with more the run stops, saying so. Timer "SCF Equations".
//
// Tests: tests/incore/test_incore_scf.cpp (the builders against dense J and K from the unpacked
// list and from the fitted integrals, the SCF on water against the stored-integral route, a
// converged start, the 48-pass limit, the stop on two processes).
#pragma once

#include <cstdint>

namespace molvane {

// Stops the run with a message on more than one process: `what` runs on one process only.
void incore_single_process(const char* what);

void incore_coulomb_exchange(double* J, double* K, const double* D, const double* list, int n);
void incore_coulomb_exchange_open(double* J, double* Ka, double* Kb, const double* Da,
                                  const double* Db, const double* list, int n);
void eri_list_half_transform(double* out, const double* vectors, const double* list, int n,
                             int count);
void ri3c_half_transform(double* T, const double* B, const double* C, int n, int nocc, int m);
void incore_ri_coulomb_exchange(double* J, double* K, const double* C, const double* B,
                                const double* Vinv, int n, int nocc, int m);
void incore_ri_coulomb_exchange_open(double* J, double* Ka, double* Kb, const double* Ca,
                                     const double* Cb, const double* B, const double* Vinv, int n,
                                     int na, int nb, int m);

void incore_scf(const double* S, const double* H, const double* list, double* Ca, double* Cb,
                double* ea, double* eb, double* E, int n, int na, int nb, int closed);
void incore_scf_ri(const double* S, const double* H, const double* Vinv, const double* B,
                   double* Ca, double* Cb, double* ea, double* eb, double* E, int n, int na, int nb,
                   int closed, int m);

} // namespace molvane
