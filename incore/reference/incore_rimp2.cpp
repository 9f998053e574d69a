/*
 * Turns the three-index integrals into occupied-virtual products and sums the MP2 energy pair by
 * pair. For each occupied i, its block of T is multiplied by the inverse metric once, and the
 * result W serves every partner j <= i. No four-index list is stored, only one nv x nv matrix K at
 * a time.
 */
#include "incore/reference/incore_rimp2.h"

#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/timer.h"

#include <cstdint>
#include <cstdio>

namespace molvane {

using i64 = std::int64_t;

void incore_ri3c_mo_transform(double* T, const double* B, const double* Cocc, const double* Cvirt,
                              int n, int nocc, int nvirt, int m) {
  const i64 pairs = packed_size(n);
  if (nocc == 0 || nvirt == 0) return;
  mem_array<double> Bq(pairs), X(i64{n} * nocc), Y(i64{nvirt} * nocc);
  for (int q = 0; q < m; ++q) {
    // Fitting functions run fastest in B, so the values of one q lie m apart; gathered, they form
    // one packed symmetric matrix.
    for (i64 p = 0; p < pairs; ++p) Bq[p] = B[p * m + q];
    mat_mult_serial(Bq.data(), Cocc, X.data(), n, n, nocc, mode_packed, mode_dense, mode_dense, 1.0,
                    0.0);
    mat_mult_serial(Cvirt, X.data(), Y.data(), nvirt, n, nocc, mode_transposed, mode_dense,
                    mode_dense, 1.0, 0.0);
    for (i64 x = 0; x < i64{nvirt} * nocc; ++x) T[x * m + q] = Y[x];
  }
}

void incore_rimp2_energy(const double* B, const double* Vinv, const double* C, const double* e,
                         double* E, int n, int no, int m) {
  timer("RI-MP2 Energy", '0');
  timer("RI-MP2 Energy", '-');
  const int nv = n - no;
  mem_array<double> T(i64{m} * nv * no), W(i64{m} * nv), K(i64{nv} * nv);
  incore_ri3c_mo_transform(T.data(), B, C, C + i64{no} * n, n, no, nv, m);
  double total = 0;
  for (int i = 0; i < no; ++i) {
    const double* Ti = T.data() + i64{i} * nv * m;
    // Without virtual orbitals the products are skipped, and each pair is still printed with
    // energy 0.
    if (nv > 0)
      mat_mult_serial(Vinv, Ti, W.data(), m, m, nv, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    for (int j = 0; j <= i; ++j) {
      double pair = 0;
      if (nv > 0) {
        // K(b, a) = (ia|jb) at a nv + b.
        mat_mult_serial(T.data() + i64{j} * nv * m, W.data(), K.data(), nv, m, nv, mode_transposed,
                        mode_dense, mode_dense, 1.0, 0.0);
        for (int a = 0; a < nv; ++a)
          for (int b = 0; b < nv; ++b) {
            const double k = K[i64{a} * nv + b], kx = K[i64{b} * nv + a];
            pair += k * (4 * k - 2 * kx) / (e[i] + e[j] - e[no + a] - e[no + b]);
          }
      }
      // A pair i != j is visited once but stands for two ordered pairs. One occupied and one
      // virtual orbital with k = 0.1 give 0.1 (0.4 - 0.2) = 0.02 over the denominator, halved to
      // 0.01 = k^2.
      if (i == j) pair *= 0.5;
      total += pair;
      std::printf("E(%2d,%2d) = %10.7lf\n", j, i, pair);
    }
  }
  std::printf("E2 = %10.7lf\n", total);
  *E = total;
  timer("RI-MP2 Energy", '+');
  timer("RI-MP2 Energy", 'r');
}

} // namespace molvane
