// The mixed NDDO model (model 3): its two-electron terms keep the integrals in which at least
// one of the two pairs lies on one atom (the ket-one-centre list of nddo_eri_ket_onecentre,
// nddo_atoms.h). The density of a one-centre pair is taken in the Loewdin-orthogonalised basis,
// that of any other pair in the basis, and exchange between the two kinds uses the
// half-transformed density H_s = S^-1/2 D_s'. With e over the one-centre pairs, p over all pairs
// and q over the one-centre pairs (ordered index pairs),
//   EJ = sum_e sum_p (e|p) D'_e D_p - 1/2 sum_e sum_q (e|q) D'_e D'_q
//   EK = -sum_s [ sum_e sum_p (mn|ls) H_s(l, m) H_s(s, n) - 1/2 sum_e sum_q (mn|ls) D_s'(m, l)
//        D_s'(n, s) ]
// with D = S^-1/2 D' S^-1/2, and the Fock matrix of spin s is F_s' = H' + dE2/dD_s':
//   Coulomb   J1 + S^-1/2 J2 S^-1/2: J1_e = sum_p (e|p) D_p - sum_q (e|q) D'_q (one-centre pairs
//             only), J2_p = sum_e (e|p) D'_e
//   exchange  K1 + 1/2 (S^-1/2 K2 + K2^T S^-1/2): K1(m, l) = sum (mn|ls) D_s'(n, s) over
//             one-centre (mn), (ls); K2(l, m) = -2 sum (mn|ls) H_s(s, n) over one-centre (mn)
// E2 is of degree two in the densities, so E = E0 + 1/2 sum_s tr(D_s' (F_s' + H')).
//
// The functions run on the calling node alone. Packed matrices are NH long; K2 is dense
// Nf x Nf (rows in the basis, columns in the orthogonalised basis).
#pragma once

#include <cstdint>

namespace molvane {

// The mixed list, its first-function list and the Loewdin matrix of one evaluation.
struct nddo_mixed_list {
  const double* list; // NH Nff
  const double* Sm;   // S^-1/2, packed
  const int* first;   // first function per atom, closed by Nf
  int atoms;
};

// F += J1 + S^-1/2 J2 S^-1/2 for the total orthogonalised density Dp; J2 (packed, may be null)
// receives J2.
void nddo_coulomb_mixed(double* F, double* J2, const double* Dp, const nddo_mixed_list& m);

// F += K1 + 1/2 (S^-1/2 K2 + K2^T S^-1/2) for the spin density Dsp (orthogonalised); K2 (dense,
// may be null) receives K2.
void nddo_exchange_mixed(double* F, double* K2, const double* Dsp, const nddo_mixed_list& m);

// The two-particle density in the list's layout (row e, column p), so that E2 is the sum over
// all ordered index pairs of it times the integrals (Db null: Db = Da, a closed shell):
//   D'_e D_p - 1/2 sum_s (H_s(s, n) H_s(l, m) + H_s(l, n) H_s(s, m))
//   and for p on one atom also - 1/2 D'_e D'_p + 1/4 sum_s (D_s'(s, n) D_s'(l, m) + D_s'(l, n)
//   D_s'(s, m)).
void nddo_density2_mixed(double* P2, const double* Da, const double* Db, const nddo_mixed_list& m);

// The static polarisability of a closed shell: the response of the orbitals (V, e from the SCF,
// orthogonalised basis) to the three components of a uniform field, coupled as -F.mu in the
// one-electron matrix (mu: three packed dipole matrices in the basis), solved by preconditioned
// minimal-residual steps (at most 64 per component, |r| <= 1e-8). Writes the nine second
// derivatives of the energy with respect to the field, (i, j) at i + 3 j; an open shell gives
// zeros (and a line saying so with `print`). Prints " it=%2d: g=%12.10lf" per step and "a:" with
// the result when `print`. Returns false when a component stopped unconverged.
bool nddo_polarizability(double* alpha, const nddo_mixed_list& m, const double* mu, const double* V,
                         const double* e, int na, int nb, int nf, bool print);

} // namespace molvane
