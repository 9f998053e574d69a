/*
 * Moves matrices between packed or dense storage and the shell-pair blocks of the Fock builds, and
 * condenses a matrix to one magnitude per shell pair. The pair offsets are computed first, from
 * the shells' first functions, and the gather/scatter routine finds its blocks through them.
 * Nothing is kept between calls: every buffer is the caller's.
 */
#include "integrals/two_electron/sint_layout.h"

#include <algorithm>
#include <cmath>

namespace molvane {

using i64 = std::int64_t;

// Reads first[ns] as the end of the last shell, so `first` needs ns + 1 entries. Shells of sizes 1
// and 3 give the offsets 0, 1, 4, 7, 16.
void sint_shell_pair_offsets(i64* off, std::int32_t* size, const std::int32_t* first, int ns) {
  for (int x = 0; x < ns; ++x) size[x] = first[x + 1] - first[x];
  off[0] = 0;
  for (int I = 0; I < ns; ++I)
    for (int J = 0; J < ns; ++J) {
      const i64 p = i64{I} * ns + J;
      off[p + 1] = off[p] + i64{size[I]} * size[J];
    }
}

void sint_gather_scatter(double* M, double* B, const std::int32_t* first, const i64* off, int t,
                         int ns, int k, int mode, int direction) {
  if (mode == sint_dense) {
    const i64 n = first[ns];
    for (int I = 0; I < ns; ++I)
      for (int J = 0; J < ns; ++J) {
        const int sI = first[I + 1] - first[I], sJ = first[J + 1] - first[J];
        double* b = B + off[i64{I} * ns + J] * k + t;
        for (int a = 0; a < sI; ++a) {
          double* row = M + (first[I] + a) * n + first[J];
          double* brow = b + i64{a} * sJ * k;
          if (direction == 1)
            for (int c = 0; c < sJ; ++c) brow[i64{c} * k] = row[c];
          else
            for (int c = 0; c < sJ; ++c) row[c] = brow[i64{c} * k];
        }
      }
    return;
  }
  if (mode != sint_packed && mode != sint_packed_anti) return;
  const double sign = mode == sint_packed ? 1.0 : -1.0;
  for (int I = 0; I < ns; ++I)
    for (int J = 0; J <= I; ++J) {
      const int sI = first[I + 1] - first[I], sJ = first[J + 1] - first[J];
      double* bij = B + off[i64{I} * ns + J] * k + t;
      double* bji = B + off[i64{J} * ns + I] * k + t;
      for (int a = 0; a < sI; ++a) {
        const i64 m = first[I] + a;
        for (int c = 0; c < sJ; ++c) {
          const i64 f = first[J] + c;
          if (f > m) continue;
          double& x = M[m * (m + 1) / 2 + f];
          double& lower = bij[(i64{a} * sJ + c) * k];
          double& upper = bji[(i64{c} * sI + a) * k];
          // On a diagonal element both references name the same place, so the second store wins.
          if (direction == 1) {
            lower = x;
            upper = sign * x;
          }
        }
      }
      // Scatter overwrites M first and adds the mirror block second, so M needs no zeroing, but
      // the two loops cannot be swapped. Layout values 3 at (m, f) and 5 at (f, m) give 8, or -2
      // in the antisymmetric mode.
      if (direction == 1) continue;
      for (int a = 0; a < sI; ++a) {
        const i64 m = first[I] + a;
        for (int c = 0; c < sJ; ++c) {
          const i64 f = first[J] + c;
          if (f <= m) M[m * (m + 1) / 2 + f] = bij[(i64{a} * sJ + c) * k];
        }
      }
      for (int a = 0; a < sI; ++a) {
        const i64 m = first[I] + a;
        for (int c = 0; c < sJ; ++c) {
          const i64 f = first[J] + c;
          if (f <= m) M[m * (m + 1) / 2 + f] += sign * bji[(i64{c} * sI + a) * k];
        }
      }
    }
}

void sint_pair_abs_sums(const double* M, double* S, const std::int32_t* first, int ns, int flag) {
  const i64 n = first[ns];
  for (int I = 0; I < ns; ++I)
    for (int J = 0; J <= I; ++J) {
      double s = 0;
      for (i64 m = first[I]; m < first[I + 1]; ++m)
        for (i64 f = first[J]; f < first[J + 1]; ++f) {
          if (flag == 0) {
            if (f <= m) s += std::fabs(M[m * (m + 1) / 2 + f]);
          } else {
            // A diagonal shell pair meets each element from both sides and so yields twice the
            // absolute sum of its block.
            s += std::fabs(M[m * n + f]) + std::fabs(M[f * n + m]);
          }
        }
      S[i64{I} * (I + 1) / 2 + J] += s;
    }
}

void sint_pair_abs_largest(const double* M, double* S, const std::int32_t* first, int ns) {
  for (int I = 0; I < ns; ++I)
    for (int J = 0; J <= I; ++J) {
      double s = 0;
      for (i64 m = first[I]; m < first[I + 1]; ++m) {
        const double* row = M + m * (m + 1) / 2;
        for (i64 f = first[J]; f < first[J + 1] && f <= m; ++f) s = std::max(s, std::fabs(row[f]));
      }
      // The largest is found per call and then added, so calls for several matrices into one S
      // bound every element of their sum.
      S[i64{I} * (I + 1) / 2 + J] += s;
    }
}

} // namespace molvane
