// Symmetric and Hermitian eigen-solvers on one node, and the collective entry.
#include "linalg/eigen.h"

#include "linalg/householder_kernels.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "linalg/tridiag.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>

namespace molvane {

namespace {

using i64 = std::int64_t;

} // namespace

void back_transform(const double* A, double* V, int n) {
  // Rows 0 and 1 hold no reflection, so for n <= 2 the loop does nothing. Blocks go upward because
  // H_2 must act first.
  for (int b = 2; b < n; b += householder::block) {
    const int nb = std::min(householder::block, n - b);
    householder::apply_block(A + packed_slot(b, 0), b, nb, V, n, n);
  }
}

void eigen_serial(double* A, double* V, double* e, int n) {
  if (n <= 0) return;
  {
    // d takes the first n doubles and t the second; the scope releases both before the
    // back-transformation.
    mem_array<double> dt(2 * static_cast<i64>(n));
    tridiagonalize(A, dt.data(), dt.data() + n, n);
    eigen_tridiagonal(dt.data(), dt.data() + n, e, V, n);
  }
  back_transform(A, V, n);
  // Sorting comes last because the sign rule must see the final components, which the reflections
  // change.
  eigen_sort(V, e, n, n, 1);
}

bool eigen_distributes(int n, int nodes) {
  // The division truncates: n = 1200 passes on 4 nodes (300 rows each) but not on 8 (150).
  return nodes >= 2 && n >= eigen_distributed_order && n / nodes >= eigen_serial_rows_per_node;
}

void eigen(double* A, double* V, double* e, int n) {
  if (n < 1) return;
  // The choice depends only on n and the node count, so all nodes take the same branch and the
  // collectives match.
  if (eigen_distributes(n, mp_nodes()))
    eigen_distributed(A, V, e, n);
  else if (mp_master())
    eigen_serial(A, V, e, n);
}

void eigen_distributed(double* A, double* V, double* e, int n) {
  if (n < 1) return;
  const bool master = mp_master();
  {
    mem_array<double> dt(master ? 2 * static_cast<i64>(n) : 0);
    timer("reduce", '0');
    timer("reduce", '-');
    tridiagonalize_distributed(A, dt.data(), dt.data() + n, n);
    timer("reduce", '+');
    timer("reduce", 'r');
    timer("eigen", '0');
    timer("eigen", '-');
    if (master) eigen_tridiagonal(dt.data(), dt.data() + n, e, V, n);
  }
  timer("eigen", '+');
  timer("eigen", 'r');
  timer("reflect", '0');
  timer("reflect", '-');
  back_transform_distributed(A, V, n);
  timer("reflect", '+');
  timer("reflect", 'r');
  if (master) eigen_sort(V, e, n, n, 1);
}

// ---- Hermitian ------------------------------------------------------------

void tridiagonalize_hermitian(cdouble* A, double* d, double* t, cdouble* phase, int n) {
  if (n <= 0) return;
  phase[n - 1] = 1.0;
  for (int dd = n - 1; dd >= 1; --dd) {
    cdouble* row = A + packed_slot(dd, 0);
    // Without a reflection w is the sub-diagonal coupling, whose phase is kept.
    cdouble w;
    if (householder::reduce_row(row, dd, d[dd], w)) {
      // y = A_d u; y -= (Re(u^H y)/2) u; A_d -= u y^H + y u^H (y borrows
      // phase[0..dd-1], whose last element is set below).
      cdouble* y = phase;
      mat_vec_complex(A, row, y, dd, dd, 0, 1.0, 0.0);
      // With H = I - u u^H, this shift of y absorbs the u (u^H A u) u^H term of H A H, leaving a
      // plain rank-2 update.
      const double h = -0.5 * vec_dot_complex_real(row, y, dd);
      vec_axpy_complex(y, row, h, 0.0, dd);
      mat_rank2_update_complex(A, row, y, dd, dd, 0, -2.0, 1.0);
    }
    // The modulus makes the tridiagonal matrix real and the phase is kept for the vectors: w =
    // 3+4i gives t = 5 and phase 0.6+0.8i. A zero w takes phase 1, avoiding a division by zero.
    const double aw = std::abs(w);
    t[dd] = aw;
    phase[dd - 1] = aw != 0.0 ? w / aw : cdouble(1.0);
  }
  d[0] = A[0].real();
}

void back_transform_hermitian(cdouble* V, const cdouble* A, const cdouble* phase, int n) {
  for (int g = 0; g < n; g += 8) {
    const int end = std::min(n, g + 8);
    for (int k = g; k < end; ++k) {
      cdouble* v = V + static_cast<i64>(k) * n;
      v[0] *= phase[0];
      // Phases and reflections alternate in the reverse order of the reduction: elements 0..c-1
      // take phase[c-1] before reflection c acts on them. Element n-1 is never scaled, which
      // matches phase[n-1] = 1.
      for (int c = 2; c < n; ++c) {
        const cdouble p = phase[c - 1];
        vec_scale_complex(v, p.real(), p.imag(), c);
        const cdouble* u = A + packed_slot(c, 0);
        const cdouble s = vec_dot_complex(u, v, c);
        vec_axpy_complex(v, u, -s.real(), -s.imag(), c);
      }
    }
  }
}

void eigen_hermitian(cdouble* A, cdouble* V, double* e, int n) {
  if (n <= 0) return;
  mem_array<double> dt(2 * static_cast<i64>(n));
  mem_array<cdouble> phase(n);
  tridiagonalize_hermitian(A, dt.data(), dt.data() + n, phase.data(), n);
  // The real vectors fill the first n*n of V's 2*n*n doubles and are widened in place after the
  // sort, so no second matrix is needed.
  double* real_vectors = reinterpret_cast<double*>(V);
  eigen_tridiagonal(dt.data(), dt.data() + n, e, real_vectors, n);
  // Unlike in eigen_serial, the sign rule acts here on the real tridiagonal vectors, before phases
  // and reflections.
  eigen_sort(real_vectors, e, n, n, 1);
  vec_real_to_complex(V, real_vectors, static_cast<i64>(n) * n);
  back_transform_hermitian(V, A, phase.data(), n);
}

} // namespace molvane
