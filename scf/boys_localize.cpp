#include "scf/boys_localize.h"

#include "linalg/jacobi.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

i64 packed(i64 n) {
  return n * (n + 1) / 2;
}

double diagonal_squares(const double* xyz, i64 np, int k) {
  const i64 d = packed(k + 1) - 1;
  double s = 0.0;
  for (int c = 0; c < 3; ++c) s += xyz[c * np + d] * xyz[c * np + d];
  return s;
}

} // namespace

double localize_rotations(double* xyz, double* U, double* centroids, double threshold, int n) {
  const i64 np = packed(n);
  vec_fill(U, 0.0, i64{n} * n);
  for (int k = 0; k < n; ++k) U[i64{k} * n + k] = 1.0;
  double F = 0.0;
  for (int k = 0; k < n; ++k) F += diagonal_squares(xyz, np, k);
  const double F0 = F;
  double cut = threshold;
  long rotations = 0;
  for (int sweep = 0; sweep < 1024; ++sweep) {
    double largest = 0.0;
    long rotated = 0;
    for (int l = 1; l < n; ++l)
      for (int m = 0; m < l; ++m) {
        double A = 0.0, B = 0.0;
        for (int c = 0; c < 3; ++c) {
          const double* M = xyz + c * np;
          const double d = M[packed(l + 1) - 1] - M[packed(m + 1) - 1];
          const double o = M[packed(l) + m];
          B += d * o;
          A += 0.25 * d * d - o * o;
        }
        if (std::fabs(A) + std::fabs(B) <= 1e-15) continue;
        // Where B vanishes but for rounding (a symmetric pair at A < 0, whose two rotations by
        // +-pi/4 are equally good), take B = 0: the same rotation whatever the noise, so the
        // orbital order does not follow the last digits of the input.
        if (std::fabs(B) <= 1e-12 * std::fabs(A)) B = 0.0;
        const double theta = -0.25 * std::atan2(B, A);
        largest = std::max(largest, std::fabs(theta));
        if (std::fabs(theta) < cut) continue;
        const double s = std::sin(theta), cs = std::cos(theta);
        F -= diagonal_squares(xyz, np, m) + diagonal_squares(xyz, np, l);
        vec_rotate(U + i64{m} * n, U + i64{l} * n, s, cs, n);
        for (int c = 0; c < 3; ++c) packed_rotate(xyz + c * np, m, l, s, cs, n);
        F += diagonal_squares(xyz, np, m) + diagonal_squares(xyz, np, l);
        ++rotated;
      }
    rotations += rotated;
    if (rotated == 0 && threshold >= cut) break;
    cut = std::max(threshold / 4, largest / 16);
  }
  std::printf(" localize: xx=%12.10lf,%12.10lf nij=%ld t=%7.1e\n", F, F0, rotations, cut);
  if (centroids)
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < 3; ++c) centroids[3 * k + c] = xyz[c * np + packed(k + 1) - 1];
  return F;
}

void localize_orbitals(std::string_view output, std::string_view rotation, std::string_view input,
                       std::string_view dipoles, int first, int n, int nbasis) {
  const timed_step timing("Localization");
  const bool master = mp_master();
  const i64 N = nbasis, Nn = N * n, np = packed(n);
  mem_array<double> small(master ? 3 * np + i64{n} * n + 1 : 1);
  double* xyz = small.data();
  double* U = xyz + 3 * np;
  {
    mem_array<double> work(master ? packed(N) + 2 * Nn + 1 : 1);
    double* S = work.data();
    double* C = S + packed(N);
    double* W = C + Nn;
    if (master) dic_read(input, 8 * i64{first} * N, C, 8 * Nn);
    for (int c = 0; c < 3; ++c) {
      if (master) dic_read(dipoles, 8 * c * packed(N), S, 8 * packed(N));
      mat_mult(S, C, W, nbasis, nbasis, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
      mat_mult(C, W, xyz + c * np, n, nbasis, n, mode_transposed, mode_dense, mode_packed, 1.0,
               0.0);
    }
  }
  if (master) {
    localize_rotations(xyz, U, nullptr, 1e-12, n);
    if (!rotation.empty()) dic_write(rotation, 0, U, 8 * i64{n} * n);
  }
  mem_array<double> work(master ? 2 * Nn + 1 : 1);
  double* C = work.data();
  double* L = C + Nn;
  if (master) dic_read(input, 8 * i64{first} * N, C, 8 * Nn);
  // L = C U: localised k = sum_j U[k n + j] C_j (U column-major, one vector per column).
  mat_mult(C, U, L, nbasis, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  if (master) {
    dic_write(output, 8 * i64{first} * N, L, 8 * Nn);
    std::fflush(stdout);
  }
}

} // namespace molvane
