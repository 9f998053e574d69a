/*
 * Runs the Hermite recursion from the seeds to the cube and negates the odd orders of packed
 * vectors.
 */
#include "integrals/kernels/hermite_cube.h"

#include "integrals/generated/hermite_kernels.h"
#include "integrals/kernels/packed_order.h"

namespace molvane {

void hermite_r_cube(int L, const double* pq, const double* boys, double* cube) {
  if (L == 0) {
    cube[0] = boys[0];
  } else if (L <= 8) {
    hermite_r_cube_fixed_table[L](pq, boys, cube);
  } else {
    hermite_r_cube_recur(L, pq, boys, cube);
  }
}

void hermite_r_cube_recur(int L, const double* pq, const double* boys, double* cube) {
  constexpr int su = cube_stride_u, sv = cube_stride_v;
  const double X = pq[0], Y = pq[1], Z = pq[2];
  cube[0] = boys[L];
  for (int k = 1; k <= L; ++k) {
    for (int v = k; v >= 0; --v) {
      for (int u = k - v; u >= 0; --u) {
        double* line = cube + su * u + sv * v;
        // t > 0: along the line, downward.
        for (int t = k - u - v; t > 0; --t) {
          // For L = 2, level 1 leaves line[1] = X boys[2] and line[0] = boys[1], so level 2 gives
          // line[2] = X X boys[2] + boys[1].
          double r = X * line[t - 1];
          if (t > 1) r += (t - 1) * line[t - 2];
          line[t] = r;
        }
        double r;
        if (u > 0) {
          r = Y * line[-su];
          if (u > 1) r += (u - 1) * line[-2 * su];
        } else if (v > 0) {
          r = Z * line[-sv];
          if (v > 1) r += (v - 1) * line[-2 * sv];
        } else {
          // The origin comes last in each level, after its neighbours have read the old seed from
          // it.
          r = boys[L - k];
        }
        line[0] = r;
      }
    }
  }
}

void hermite_flip_odd(double* vec, int L) {
  const int top = L < packed_max_order ? L : packed_max_order;
  // Order 1 covers k = 1..3 and order 3 covers k = 10..19.
  for (int l = 1; l <= top; l += 2)
    for (int k = packed_count(l - 1); k < packed_count(l); ++k) vec[k] = -vec[k];
}

} // namespace molvane
