// Test operands in every storage mode, built from their full dense form so
// that results can be checked against the reference BLAS.
#pragma once

#include "linalg/storage.h"

#include <complex>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace molvane::testing {

using cd = std::complex<double>;

inline std::int64_t slot(std::int64_t i, std::int64_t j) {
  return i * (i + 1) / 2 + j;
}
inline bool is_packed(int mode) {
  return mode == 0 || mode == 2 || mode == -2;
}

// A real product case C := beta C + alpha A B: sizes (A n x k, B k x m), storage modes, scales.
struct real_case {
  int n, k, m;
  int modeA, modeB, modeC;
  double alpha, beta;
};

inline std::string describe(const real_case& c) {
  char text[160];
  std::snprintf(text, sizeof text, "n=%d k=%d m=%d modes=(%d,%d,%d) alpha=%g beta=%g", c.n, c.k,
                c.m, c.modeA, c.modeB, c.modeC, c.alpha, c.beta);
  return text;
}

// A real rows x cols operand: its storage in `mode` and its full column-major
// form.
struct real_operand {
  std::vector<double> stored;
  std::vector<double> full;
};

// Full element (r, c) of a real matrix stored in `mode`.
inline double full_element(const std::vector<double>& s, int rows, int cols, int mode, int r,
                           int c) {
  switch (mode) {
  case 1:
    return s[std::int64_t(c) * rows + r];
  case -1:
    return s[std::int64_t(r) * cols + c];
  case 0:
    return r >= c ? s[slot(r, c)] : s[slot(c, r)];
  case 2:
    return r <= c ? s[slot(c, r)] : -s[slot(r, c)];
  case -2:
    return r <= c ? -s[slot(c, r)] : s[slot(r, c)];
  }
  return 0.0;
}

inline real_operand make_real(int rows, int cols, int mode, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  real_operand op;
  op.stored.resize(is_packed(mode) ? slot(rows, 0) : std::int64_t(rows) * cols);
  for (double& v : op.stored) v = u(rng);
  // An antisymmetric matrix has a zero diagonal.
  if (mode == 2 || mode == -2)
    for (int i = 0; i < rows; ++i) op.stored[slot(i, i)] = 0.0;
  op.full.resize(std::int64_t(rows) * cols);
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r)
      op.full[std::int64_t(c) * rows + r] = full_element(op.stored, rows, cols, mode, r, c);
  return op;
}

struct complex_operand {
  std::vector<cd> stored;
  std::vector<cd> full;
};

// Full element of a complex matrix: mode -1 is the conjugate transpose of
// the stored row-major array, mode 0 packed Hermitian (slot (i, k), k <= i,
// holds M(k, i)).
inline cd full_element(const std::vector<cd>& s, int rows, int cols, int mode, int r, int c) {
  switch (mode) {
  case 1:
    return s[std::int64_t(c) * rows + r];
  case -1:
    return std::conj(s[std::int64_t(r) * cols + c]);
  case 0:
    return r <= c ? s[slot(c, r)] : std::conj(s[slot(r, c)]);
  }
  return 0.0;
}

inline complex_operand make_complex(int rows, int cols, int mode, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  complex_operand op;
  op.stored.resize(is_packed(mode) ? slot(rows, 0) : std::int64_t(rows) * cols);
  for (cd& v : op.stored) v = {u(rng), u(rng)};
  if (mode == 0)
    for (int i = 0; i < rows; ++i) op.stored[slot(i, i)].imag(0.0);
  op.full.resize(std::int64_t(rows) * cols);
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r)
      op.full[std::int64_t(c) * rows + r] = full_element(op.stored, rows, cols, mode, r, c);
  return op;
}

} // namespace molvane::testing
