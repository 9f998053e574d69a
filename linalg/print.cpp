// Matrix printers.
#include "linalg/print.h"

#include "linalg/elem.h"
#include "linalg/storage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace molvane {

namespace {

using i64 = std::int64_t;

// Columns of row i and the position of element (i, j) for a layout.
int columns_of(int i, int layout) {
  return layout == 0 ? i + 1 : layout > 0 ? layout : -layout;
}

i64 position(int i, int j, int n, int layout) {
  if (layout == 0) return packed_slot(i, j);
  if (layout > 0) return static_cast<i64>(j) * n + i;
  return static_cast<i64>(i) * -layout + j;
}

// put(element) for the elements of row i, in column order.
template <class T, class Put> void put_row(const T* A, int i, int n, int layout, Put put) {
  for (int j = 0, cols = columns_of(i, layout); j < cols; ++j) put(A[position(i, j, n, layout)]);
}

void print_element(cdouble z) {
  std::printf("(%12.8lf,%12.8lf)", z.real(), z.imag());
}
void print_element(int v) {
  std::printf(" %3d", v);
}

// The complex and integer printers: cols > 0 column-major, 0 the packed
// triangle (complex: element M(i, j) of slot (i, j), the conjugate of the
// stored value); a negative count prints empty rows.
template <class T> void print_elements(const T* M, int n, int cols) {
  for (int i = 0; i < n; ++i) {
    if (cols >= 0)
      put_row(M, i, n, cols, [&](T x) {
        if constexpr (elem::is_complex<T>)
          if (cols == 0) x = std::conj(x);
        print_element(x);
      });
    std::printf("\n");
  }
}

} // namespace

void print_matrix(const double* A, int n, int layout) {
  for (int i = 0; i < n; ++i) {
    put_row(A, i, n, layout, [](double x) {
      const int e = x == 0.0 ? 0 : static_cast<int>(std::log10(std::fabs(x)));
      int decimals;
      if (e < -9) {
        x = 0.0;
        decimals = 10;
      } else {
        decimals = 10 - std::min(std::max(e, 0), 9);
      }
      std::printf(" %*.*lf", 13, decimals, x);
    });
    std::printf("\n");
  }
}

void print_matrix_complex(const cdouble* Z, int n, int cols) {
  print_elements(Z, n, cols);
}

void print_matrix_int(const int* M, int n, int cols) {
  print_elements(M, n, cols);
}

void print_matrix_map(const double* A, double threshold, int n, int layout) {
  int above = 0, below = 0;
  for (int i = 0; i < n; ++i) {
    std::printf("|");
    put_row(A, i, n, layout, [&](double x) {
      const bool big = std::fabs(x) > threshold;
      std::printf(big ? "*" : " ");
      (big ? above : below) += 1;
    });
    std::printf("|\n n=%d,%d\n", above, below);
  }
}

void print_flag_map(const int* flags, int rows, int cols) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j)
      std::printf("%s", flags[static_cast<i64>(j) * rows + i] != 0 ? "*" : ".");
    std::printf("\n");
  }
}

} // namespace molvane
