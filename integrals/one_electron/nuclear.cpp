/*
 * Sums the Coulomb repulsion of point charges over atom pairs, with optional first and second
 * derivatives, and separately forms their first and second moments. Each pair is visited once, and
 * its energy term is reused to scale the derivative terms.
 */
#include "integrals/one_electron/nuclear.h"

#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdint>

namespace molvane {

double nuc_repulsion(double* gradient, double* hessian, const double* xyz, const double* charges,
                     int atoms) {
  if (!mp_master()) return 0;
  const std::int64_t ncoord = 3 * static_cast<std::int64_t>(atoms);
  if (gradient) vec_fill(gradient, 0.0, ncoord);
  if (hessian) vec_fill(hessian, 0.0, packed_size(ncoord));
  double energy = 0;
  for (int j = 0; j < atoms; ++j) {
    for (int l = 0; l < j; ++l) {
      const double zz = charges[l] * charges[j];
      // This test has to stay ahead of the distance test, or uncharged atoms sharing a position
      // would stop the run.
      if (zz == 0) continue;
      const double d[3] = {xyz[3 * l] - xyz[3 * j], xyz[3 * l + 1] - xyz[3 * j + 1],
                           xyz[3 * l + 2] - xyz[3 * j + 2]};
      const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if (r2 == 0)
        mp_fatal("\n nuclear repulsion: atoms %d and %d lie at the same position\n", l + 1, j + 1);
      const double e = zz / std::sqrt(r2);
      energy += e;
      if (gradient) {
        // Unit charges at x = 0 (l) and x = 2 (j) give d = -2, e = 0.5 and a = 0.125, so the
        // gradient is +0.25 on l and -0.25 on j.
        const double a = e / r2;
        for (int c = 0; c < 3; ++c) {
          gradient[3 * l + c] -= a * d[c];
          gradient[3 * j + c] += a * d[c];
        }
      }
      if (hessian) {
        const double b = e / (r2 * r2);
        const double dx2 = d[0] * d[0], dy2 = d[1] * d[1], dz2 = d[2] * d[2];
        const double h[3][3] = {
            {b * (2 * dx2 - dy2 - dz2), 3 * b * d[0] * d[1], 3 * b * d[0] * d[2]},
            {3 * b * d[0] * d[1], b * (2 * dy2 - dz2 - dx2), 3 * b * d[1] * d[2]},
            {3 * b * d[0] * d[2], 3 * b * d[1] * d[2], b * (2 * dz2 - dx2 - dy2)}};
        // The diagonal blocks are symmetric and stored as a lower triangle, so c stops at r; a
        // full loop would add the off-diagonal elements twice.
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c <= r; ++c) {
            hessian[packed_slot(3 * l + r, 3 * l + c)] += h[r][c];
            hessian[packed_slot(3 * j + r, 3 * j + c)] += h[r][c];
          }
        // Since l < j, each row 3j + r lies below each column 3l + c, so all nine elements belong
        // to the packed triangle.
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) hessian[packed_slot(3 * j + r, 3 * l + c)] -= h[r][c];
      }
    }
  }
  return energy;
}

void nuc_moments(double* out, const double* xyz, const double* charges, int atoms) {
  vec_fill(out, 0.0, 9);
  for (int a = 0; a < atoms; ++a) {
    // The third coordinate is called w because z holds the charge.
    const double z = charges[a], x = xyz[3 * a], y = xyz[3 * a + 1], w = xyz[3 * a + 2];
    out[0] += z * x;
    out[1] += z * y;
    out[2] += z * w;
    out[3] += z * x * x;
    out[4] += z * y * y;
    out[5] += z * w * w;
    out[6] += z * x * y;
    out[7] += z * x * w;
    out[8] += z * y * w;
  }
}

} // namespace molvane
