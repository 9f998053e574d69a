/*
 * Runs over each pair block in storage order with one running index p, forming the energy
 * difference for each pair on the fly. The routines share no state; apart from the division and
 * the null-X forms they add to Y, which must therefore hold valid values on entry.
 */
#include "scf/orbital_gaps.h"

namespace molvane {

void gap_mult(double* Y, const double* X, const double* e1, const double* e2, int nk, int ni) {
  if (nk <= 0 || ni <= 0) return;
  long p = 0;
  for (int k = 0; k < nk; ++k)
    for (int i = 0; i < ni; ++i, ++p) {
      const double gap = e2[i] - e1[k];
      // With X and Y the same array the result is (1 + gap) X: 3.0 at gap 0.5 becomes 4.5.
      Y[p] = X ? gap * X[p] + Y[p] : gap;
    }
}

// Precondition: shift + e2[i] - e1[k] is non-zero for every pair.
void gap_divide(double* Y, const double* X, const double* e1, const double* e2, double shift,
                int nk, int ni) {
  if (nk <= 0 || ni <= 0) return;
  long p = 0;
  for (int k = 0; k < nk; ++k)
    for (int i = 0; i < ni; ++i, ++p) Y[p] = X[p] / (shift + (e2[i] - e1[k]));
}

void gap_mult_packed(double* Y, const double* X, const double* e, int n) {
  long p = 0;
  for (int j = 0; j < n; ++j)
    for (int k = 0; k <= j; ++k, ++p) {
      const double gap = e[j] - e[k];
      Y[p] = X ? gap * X[p] + Y[p] : gap;
    }
}

void gap_mult_shifted(double* Y, const double* X, const double* e1, const double* e2, double shift,
                      int nk, int ni) {
  if (nk <= 0 || ni <= 0) return;
  long p = 0;
  for (int k = 0; k < nk; ++k)
    for (int i = 0; i < ni; ++i, ++p) Y[p] = (shift + (e2[i] - e1[k])) * X[p] + Y[p];
}

void energy_mean_mult_packed(double* Y, const double* e, const double* X, int n) {
  long p = 0;
  for (int j = 0; j < n; ++j)
    for (int k = 0; k <= j; ++k, ++p) Y[p] -= 0.5 * (e[j] + e[k]) * X[p];
}

} // namespace molvane
