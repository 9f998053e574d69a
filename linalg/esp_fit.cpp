/*
 * Builds the normal equations from a matrix of inverse distances, solves them in the eigenvector
 * basis and rotates the result back to charges. That matrix is kept to the end, because the
 * residuals need it too.
 */
#include "linalg/esp_fit.h"

#include "linalg/jacobi.h"
#include "linalg/print.h"
#include "linalg/storage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {

void esp_fit_charges(double* v, const double* points, const double* weights, const double* nuclei,
                     double* q, int m, int a) {
  using i64 = std::int64_t;
  // A column-major: A[i + m j].
  std::vector<double> A(i64{m} * a), g(a, 0.0), B(packed_size(a), 0.0), U(i64{a} * a), l(a), gp(a),
      qp(a);
  for (int j = 0; j < a; ++j)
    for (int i = 0; i < m; ++i) {
      const double dx = points[3 * i] - nuclei[3 * j], dy = points[3 * i + 1] - nuclei[3 * j + 1],
                   dz = points[3 * i + 2] - nuclei[3 * j + 2];
      A[i + i64{m} * j] = 1 / std::sqrt(dx * dx + dy * dy + dz * dz);
    }
  for (int j = 0; j < a; ++j) {
    const double* aj = A.data() + i64{m} * j;
    for (int i = 0; i < m; ++i) g[j] += weights[i] * aj[i] * v[i];
    for (int k = 0; k <= j; ++k) {
      const double* ak = A.data() + i64{m} * k;
      double s = 0;
      for (int i = 0; i < m; ++i) s += weights[i] * aj[i] * ak[i];
      // Symmetry leaves only k <= j to form; element (2,1) lands in slot 3 + 1 = 4.
      B[i64{j} * (j + 1) / 2 + k] = s;
    }
  }
  jacobi(B.data(), U.data(), l.data(), a, 0);
  double largest = 0;
  for (double x : l) largest = std::max(largest, std::abs(x));
  for (int k = 0; k < a; ++k) {
    double s = 0;
    // Eigenvector k is contiguous: with a = 3, component 2 of vector 1 is U[5].
    for (int j = 0; j < a; ++j) s += U[i64{k} * a + j] * g[j];
    gp[k] = s;
    // Rounding can make a zero eigenvalue slightly negative, hence the absolute value; the strict
    // test also avoids 0/0 when all are zero.
    qp[k] = std::abs(l[k]) > 1e-12 * largest ? s / l[k] : 0.0;
  }
  double sum = 0;
  for (int j = 0; j < a; ++j) {
    double s = 0;
    for (int k = 0; k < a; ++k) s += U[i64{k} * a + j] * qp[k];
    q[j] = s;
    sum += s;
  }
  std::printf("a:\n");
  print_matrix(l.data(), 1, a);
  std::printf("g:\n");
  print_matrix(gp.data(), 1, a);
  std::printf("q:\n");
  print_matrix(qp.data(), 1, a);
  std::printf("C:\n");
  print_matrix(U.data(), a, a);
  std::printf("q:\n");
  print_matrix(q, a, 1);
  std::printf("sum=%10.7lf\n", sum);
  // Overwrites the input potential, which g needed above, so calling again with the same v fits
  // the residuals.
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < a; ++j) v[i] -= A[i + i64{m} * j] * q[j];
  std::printf("v:\n");
  print_matrix(v, m, 1);
}

} // namespace molvane
