/*
 * Completes a set of independent second-derivative blocks by translational invariance and adds all
 * of them to a packed Hessian. Each public call forms the dependent blocks in small local arrays,
 * then passes symmetric ones to add_diagonal and mixed ones to add_cross. Every write to H is an
 * addition, so successive calls accumulate.
 */
#include "integrals/kernels/hess_add.h"

namespace molvane {
namespace {

constexpr long packed(long r, long c) {
  return r * (r + 1) / 2 + c;
} // r >= c

double sym(const double* s, int i, int j) {
  return i >= j ? s[i * (i + 1) / 2 + j] : s[j * (j + 1) / 2 + i];
}

// Adds a symmetric block at the diagonal position of centre u.
void add_diagonal(double* H, const double* s, int u) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) H[packed(u + i, u + j)] += s[i * (i + 1) / 2 + j];
}

// Adds a full block with rows on centre u and columns on centre v.
void add_cross(double* H, const double (&x)[3][3], int u, int v) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Comparing u with v settles the triangle for all nine elements, as distinct centres lie at
      // least 3 apart. On one centre the block and its mirror coincide, so x[i][i] counts twice.
      if (u > v)
        H[packed(u + i, v + j)] += x[i][j];
      else if (u < v)
        H[packed(v + j, u + i)] += x[i][j];
      else if (i >= j)
        H[packed(u + i, u + j)] += x[i][j] + x[j][i];
    }
}

} // namespace

void hess_add_2c(double* H, const double h[6], int a, int b) {
  add_diagonal(H, h, a);
  add_diagonal(H, h, b);
  double x[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) x[i][j] = -sym(h, i, j);
  add_cross(H, x, b, a);
}

void hess_add_3c(double* H, const double v[21], int a, int b, int c) {
  const double* AA = v;
  const double* BB = v + 6;
  const double* X = v + 12;
  double ba[3][3], ca[3][3], cb[3][3], cc[6];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      ba[i][j] = X[3 * i + j];
      ca[i][j] = -(sym(AA, i, j) + X[3 * i + j]);
      // X has its rows on b, but this block needs its columns there, hence the swapped indices.
      cb[i][j] = -(sym(BB, i, j) + X[3 * j + i]);
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j)
      cc[i * (i + 1) / 2 + j] = sym(AA, i, j) + sym(BB, i, j) + X[3 * i + j] + X[3 * j + i];
  add_diagonal(H, AA, a);
  add_diagonal(H, BB, b);
  add_diagonal(H, cc, c);
  add_cross(H, ba, b, a);
  add_cross(H, ca, c, a);
  add_cross(H, cb, c, b);
}

} // namespace molvane
