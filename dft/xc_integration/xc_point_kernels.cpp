/*
 * Carries densities and potentials between grid points and either packed lower-triangular matrices
 * or fit vectors. The point-wise matrix routines walk packed rows in runs of consecutive
 * functions, the block routines copy out a dense sub-matrix and work with matrix products, and the
 * fit routines loop directly over the listed functions for one vector, two spins or lanes of four.
 * Routines that form densities overwrite their output, while those that apply potentials add to
 * the target, which must therefore hold a valid start value. Function lists for the matrix
 * routines must ascend, because a packed row holds only columns up to its own index.
 */
#include "dft/xc_integration/xc_point_kernels.h"

#include "dft/xc/xc_layout.h"
#include "linalg/mult.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace molvane {
namespace {

// Rows 0, 1, 2, 3 start at 0, 1, 3, 6, and element (mu, nu) with nu <= mu lies nu further on. The
// product is formed in 64 bits because mu (mu + 1) exceeds a 32-bit int from mu = 46341.
inline std::int64_t row_start(int mu) {
  return std::int64_t{mu} * (mu + 1) / 2;
}

// Runs of consecutive functions in a point's list (the functions of a shell, and of the shells
// of an atom that all reach the point, are numbered consecutively): run k covers list entries
// first[k] .. first[k+1]-1 with global indices starting at start[k]. The row of function mu
// restricted to a run is then contiguous in the packed matrix, and the loops over it vectorise.
int list_runs(const int* functions, int n, int* first, int* start) {
  // The list 3 4 5 9 10 gives first = 0 3 5 and start = 3 9, and returns 2. The closing entry
  // first[runs] = n means that first needs room for n + 1 integers; an empty list gives no runs.
  int runs = 0;
  for (int i = 0; i < n; ++i)
    if (i == 0 || functions[i] != functions[i - 1] + 1) {
      first[runs] = i;
      start[runs++] = functions[i];
    }
  first[runs] = n;
  return runs;
}

// u = D phi over the listed functions (the full symmetric product), from the lower triangle:
// row mu of the i-th function at the list entries 0 .. i, run by run.
void matrix_times_values(const double* D, const double* phi, const int* functions, int n, double* u,
                         int* first, int* start) {
  const int runs = list_runs(functions, n, first, start);
  // The whole of u is cleared first, since row i below also adds to the entries before i.
  for (int i = 0; i < n; ++i) u[i] = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* d = D + row_start(functions[i]);
    const double p = phi[i];
    double sum = 0.0;
    // Each stored element below the diagonal is read once and used twice, for u[i] through sum and
    // for u[j] directly. The run that contains i is cut off at i, so that the diagonal element
    // enters just once, after the loop.
    for (int k = 0; k < runs && first[k] < i; ++k) {
      const int j0 = first[k], j1 = std::min(first[k + 1], i);
      // The pointer is shifted so that row[j] takes list positions: for a run with j0 = 3 and
      // start 9, row[4] is column 10 of the packed row.
      const double* row = d + start[k] - j0;
      for (int j = j0; j < j1; ++j) {
        sum += row[j] * phi[j];
        u[j] += row[j] * p;
      }
    }
    u[i] += sum + d[functions[i]] * p;
  }
}

// The block's sub-matrix of the packed symmetric D, full square (nb x nb).
void block_of_packed(const double* D, const int* functions, int nb, double* Ds) {
  const std::int64_t b = nb;
  for (int i = 0; i < nb; ++i) {
    const double* row = D + row_start(functions[i]);
    // Since the list ascends, functions[j] <= functions[i] and the element lies in the stored
    // triangle; the mirrored copy lets the products use rows and columns of Ds alike.
    for (int j = 0; j <= i; ++j) Ds[i * b + j] = Ds[j * b + i] = row[functions[j]];
  }
}

// F_mu,nu += X_ij + X_ji for mu = f_i >= nu = f_j (X nb x nb).
void add_block_symmetric(double* F, const double* X, const int* functions, int nb) {
  const std::int64_t b = nb;
  for (int i = 0; i < nb; ++i) {
    double* row = F + row_start(functions[i]);
    // A diagonal element receives 2 X_ii. The callers therefore put only half of the value term
    // into X, and the sum of the two transposes restores it.
    for (int j = 0; j <= i; ++j) row[functions[j]] += X[j * b + i] + X[i * b + j];
  }
}

} // namespace

void grid_density_from_matrix_local(const double* D, double& rho, const double* values,
                                    const int* functions, int stride, int n) {
  // The buffer holds n values followed by the two integer arrays, 2n + 1 integers in the remaining
  // n + 2 doubles.
  mem_array<double> scratch(2 * std::int64_t{n} + 2);
  double* phi = scratch.data();
  int* first = reinterpret_cast<int*>(phi + n);
  int* start = first + n + 1;
  for (int i = 0; i < n; ++i) phi[i] = values[std::int64_t{i} * stride];
  const int runs = list_runs(functions, n, first, start);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* d = D + row_start(functions[i]);
    double t = 0.0;
    for (int k = 0; k < runs && first[k] < i; ++k) {
      const int j0 = first[k], j1 = std::min(first[k + 1], i);
      const double* row = d + start[k] - j0;
      for (int j = j0; j < j1; ++j) t += row[j] * phi[j];
    }
    // Elements below the diagonal count twice and the diagonal once. With packed D = 1, 0.5, 2 and
    // phi = (1, 2), the first row gives 1 and the second 2 (2 * 0.5 + 4) = 10, so rho = 11, as the
    // full square would give.
    sum += phi[i] * (2.0 * t + d[functions[i]] * phi[i]);
  }
  rho = sum;
}

void grid_density_from_matrix(const double* D, double* out, const double* values,
                              const int* functions, int stride, int n) {
  mem_array<double> scratch(6 * std::int64_t{n} + 2);
  double* phi = scratch.data();
  double* grad = phi + n; // [3][n]
  double* u = grad + 3 * std::int64_t{n};
  int* first = reinterpret_cast<int*>(u + n);
  int* start = first + n + 1;
  for (int i = 0; i < n; ++i) {
    const double* v = values + std::int64_t{i} * stride;
    phi[i] = v[0];
    for (int k = 0; k < 3; ++k) grad[k * std::int64_t{n} + i] = v[1 + k];
  }
  // One product u = D phi serves all four outputs: the density is phi . u and each gradient
  // component is a derivative column times the same u.
  matrix_times_values(D, phi, functions, n, u, first, start);
  double rho = 0.0, g[3] = {};
  for (int i = 0; i < n; ++i) {
    rho += phi[i] * u[i];
    for (int k = 0; k < 3; ++k) g[k] += grad[k * std::int64_t{n} + i] * u[i];
  }
  out[0] = rho;
  // The derivative acts on either factor of phi D phi, and as D is symmetric both terms are equal,
  // hence the 2.
  for (int k = 0; k < 3; ++k) out[1 + k] = 2.0 * g[k];
}

namespace {

// rho, grad rho, t (and u, s with the Laplacian column) of one packed matrix at a point; stride
// 4 (values, first derivatives) or 10 (then xx, yy, zz, xy, xz, yz).
void density_tau(const double* P, double* out, const double* values, const int* functions,
                 int stride, int n, bool laplacian) {
  // The fifth column is the Laplacian of each function and reads v[4] to v[6], so it needs stride
  // 10. Without it out receives five numbers, with it seven.
  const int columns = laplacian ? 5 : 4;
  const std::int64_t m = n;
  mem_array<double> scratch(2 * columns * m + m + 2);
  double* phi = scratch.data(); // [columns][n]: phi, phi_x, phi_y, phi_z, lambda
  double* T = phi + columns * m;
  int* first = reinterpret_cast<int*>(T + columns * m);
  int* start = first + n + 1;
  for (int i = 0; i < n; ++i) {
    const double* v = values + std::int64_t{i} * stride;
    for (int c = 0; c < 4; ++c) phi[c * m + i] = v[c];
    if (laplacian) phi[4 * m + i] = v[4] + v[5] + v[6];
  }
  // Each column gets its own product with P, because the later sums pair derivative columns with
  // derivative columns and P phi alone would not do. The run arrays are scratch that each call
  // fills again.
  for (int c = 0; c < columns; ++c)
    matrix_times_values(P, phi + c * m, functions, n, T + c * m, first, start);
  // dot(a, b) is phi_a P phi_b, with the matrix already applied to the second factor.
  const auto dot = [&](int a, int b) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += phi[a * m + i] * T[b * m + i];
    return s;
  };
  out[0] = dot(0, 0);
  for (int c = 1; c < 4; ++c) out[c] = 2.0 * dot(c, 0);
  // The three directions are summed as they are, without a factor of one half.
  out[4] = dot(1, 1) + dot(2, 2) + dot(3, 3);
  if (laplacian) {
    // This is the plain product of the Laplacian column with P phi; unlike the gradient it is not
    // doubled.
    out[5] = dot(4, 0);
    out[6] = dot(4, 4);
  }
}

} // namespace

void grid_density_tau_from_matrix(const double* P, double* out, const double* values,
                                  const int* functions, int stride, int n) {
  density_tau(P, out, values, functions, stride, n, false);
}

void grid_density_lap_from_matrix(const double* P, double* out, const double* values,
                                  const int* functions, int stride, int n) {
  density_tau(P, out, values, functions, stride, n, true);
}

void grid_potential_to_matrix_local(double* F, const double* v, const double* values,
                                    const int* functions, double w, int stride, int n) {
  mem_array<double> scratch(2 * std::int64_t{n} + 2);
  double* phi = scratch.data();
  int* first = reinterpret_cast<int*>(phi + n);
  int* start = first + n + 1;
  for (int i = 0; i < n; ++i) phi[i] = values[std::int64_t{i} * stride];
  const int runs = list_runs(functions, n, first, start);
  const double a = w * v[0];
  for (int i = 0; i < n; ++i) {
    double* f = F + row_start(functions[i]);
    const double s = a * phi[i];
    // The bounds differ from the density loops: i itself is included, so the diagonal is written
    // here too. Each stored element is visited once and receives w v phi_i phi_j in full, without
    // halving.
    for (int k = 0; k < runs && first[k] <= i; ++k) {
      const int j0 = first[k], j1 = std::min(first[k + 1], i + 1);
      double* row = f + start[k] - j0;
      for (int j = j0; j < j1; ++j) row[j] += s * phi[j];
    }
  }
}

void grid_potential_to_matrix(double* F, const double* v, const double* values,
                              const int* functions, double w, int stride, int n) {
  mem_array<double> scratch(3 * std::int64_t{n} + 2);
  double* phi = scratch.data();
  double* s = phi + n;
  int* first = reinterpret_cast<int*>(s + n);
  int* start = first + n + 1;
  // An element receives phi_i s_j + s_i phi_j, so the value term arrives twice and is halved here,
  // while the gradient terms add up to the derivative of the product phi_i phi_j. For v[0] = 2, w
  // = 1, phi = 3 and no gradient part, s is 3 and the diagonal gets 9 + 9 = 18 = 2 * 3 * 3.
  const double half = 0.5 * v[0];
  for (int i = 0; i < n; ++i) {
    const double* x = values + std::int64_t{i} * stride;
    phi[i] = x[0];
    s[i] = w * (half * x[0] + v[1] * x[1] + v[2] * x[2] + v[3] * x[3]);
  }
  const int runs = list_runs(functions, n, first, start);
  for (int i = 0; i < n; ++i) {
    double* f = F + row_start(functions[i]);
    const double p = phi[i], q = s[i];
    for (int k = 0; k < runs && first[k] <= i; ++k) {
      const int j0 = first[k], j1 = std::min(first[k + 1], i + 1);
      double* row = f + start[k] - j0;
      for (int j = j0; j < j1; ++j) row[j] += p * s[j] + q * phi[j];
    }
  }
}

void grid_block_density_from_matrix(const double* D, int kind, const double* phi,
                                    const int* functions, int np, int nb, double* out) {
  const std::int64_t b = nb, block = std::int64_t{np} * nb;
  mem_array<double> scratch(b * b + block + 4 * std::int64_t{np} + 1);
  double* Ds = scratch.data();
  double* U = Ds + b * b;
  // The packed rows are scattered in memory, so the elements among the block's functions are first
  // copied into a dense square.
  block_of_packed(D, functions, nb, Ds);
  // U = phi Ds, the inner sum over the functions taken in groups of 256 global indices (rows j
  // of Ds are its columns): each group is one chunk of the product, so a point's terms are
  // summed alike whatever other points share its block.
  for (int j0 = 0; j0 < nb;) {
    // Functions 250, 255, 256, 600 form the groups {250, 255}, {256} and {600}. The bounds depend
    // on global indices and not on places in the block.
    int j1 = j0 + 1;
    while (j1 < nb && functions[j1] / 256 == functions[j0] / 256) ++j1;
    // The first group overwrites U, which has not been initialised, and the later groups add to
    // it; a factor of 1 in the first call would bring in whatever the scratch held.
    mat_mult_serial(phi + j0 * std::int64_t{np}, Ds + j0 * b, U, np, j1 - j0, nb, mode_dense,
                    mode_transposed, mode_dense, 1.0, j0 == 0 ? 0.0 : 1.0);
    j0 = j1;
  }
  // Column by column (contiguous over the points), each point's sum still in the order of j.
  double* sums = U + block; // [4][np]
  // All four sums are cleared even when only the value is formed, so that with kind 0 the gradient
  // entries of out are zero rather than undefined.
  std::fill(sums, sums + 4 * std::int64_t{np}, 0.0);
  const int components = kind == 0 ? 1 : 4;
  for (int c = 0; c < components; ++c) {
    double* sum = sums + c * std::int64_t{np};
    for (int j = 0; j < nb; ++j) {
      const double* x = phi + c * block + j * std::int64_t{np};
      const double* u = U + j * std::int64_t{np};
      for (int p = 0; p < np; ++p) sum[p] += x[p] * u[p];
    }
  }
  for (int p = 0; p < np; ++p)
    for (int c = 0; c < 4; ++c)
      out[4 * std::int64_t{p} + c] = (c == 0 ? 1.0 : 2.0) * sums[c * std::int64_t{np} + p];
}

void grid_block_potential_to_matrix(double* F, int kind, const double* v, const double* w,
                                    const double* phi, const int* functions, int np, int nb) {
  const std::int64_t b = nb, block = std::int64_t{np} * nb;
  mem_array<double> scratch(b * b + block + 1);
  double* X = scratch.data();
  double* S = X + b * b;
  for (int j = 0; j < nb; ++j) {
    const std::int64_t col = j * std::int64_t{np};
    for (int p = 0; p < np; ++p) {
      const double* vp = v + 4 * std::int64_t{p};
      // Halved because add_block_symmetric adds X and its transpose. The gradient terms are not
      // halved: the two transposes supply the derivative of each factor.
      double s = 0.5 * vp[0] * phi[col + p];
      if (kind != 0)
        s += vp[1] * phi[block + col + p] + vp[2] * phi[2 * block + col + p] +
             vp[3] * phi[3 * block + col + p];
      S[col + p] = w[p] * s;
    }
  }
  // Only the value column of phi enters as the left factor, since the derivative columns have
  // already been folded into S. X is not symmetric when gradient terms are present.
  mat_mult_serial(phi, S, X, nb, np, nb, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  add_block_symmetric(F, X, functions, nb);
}

void grid_block_model_variables(const double* D, int columns, bool tau, const double* phi,
                                const int* functions, int np, int nb, double* out) {
  const std::int64_t b = nb, points = np;
  // Only the sums with tau need D applied to derivative columns. For 100 points and 4 columns the
  // product has 400 right-hand sides with tau and 100 without.
  const int products = tau ? columns : 1;
  mem_array<double> scratch(b * b + products * points * b + 1);
  double* Ds = scratch.data();
  double* U = Ds + b * b;
  block_of_packed(D, functions, nb, Ds);
  // The columns of phi follow one another without gaps, so one product covers them all.
  mat_mult_serial(Ds, phi, U, nb, nb, products * np, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  // Column c of point p: phi + (c np + p) nb, likewise in U.
  const auto dot = [&](int a, int c, int p) {
    const double* x = phi + (a * points + p) * b;
    const double* u = U + (c * points + p) * b;
    double sum = 0.0;
    for (int j = 0; j < nb; ++j) sum += x[j] * u[j];
    return sum;
  };
  for (int p = 0; p < np; ++p) {
    double* o = out + 7 * std::int64_t{p};
    // Each point owns seven numbers whatever was asked for; the entries beyond the early exits
    // below stay zero.
    std::fill(o, o + 7, 0.0);
    o[0] = dot(0, 0, p);
    if (columns < 4) continue;
    for (int c = 1; c < 4; ++c) o[c] = 2.0 * dot(c, 0, p);
    if (!tau) continue;
    o[4] = dot(1, 1, p) + dot(2, 2, p) + dot(3, 3, p);
    if (columns < 5) continue;
    o[5] = dot(4, 0, p);
    o[6] = dot(4, 4, p);
  }
}

void grid_block_local_potential_to_matrix(double* F, const double* v, int stride, const double* w,
                                          const double* phi, const int* functions, int np, int nb) {
  const std::int64_t b = nb, block = std::int64_t{np} * nb;
  mem_array<double> scratch(b * b + block + 1);
  double* X = scratch.data();
  double* S = X + b * b;
  for (int p = 0; p < np; ++p) {
    // The factor 0.5 is undone by add_block_symmetric. Here phi has functions down and points
    // across, so the product below transposes the second factor instead of the first.
    const double a = 0.5 * w[p] * v[std::int64_t{p} * stride];
    const double* x = phi + p * b;
    double* y = S + p * b;
    for (int j = 0; j < nb; ++j) y[j] = a * x[j];
  }
  mat_mult_serial(phi, S, X, nb, np, nb, mode_dense, mode_transposed, mode_dense, 1.0, 0.0);
  add_block_symmetric(F, X, functions, nb);
}

void grid_density_from_fit(int kind, int n, const int* functions, const double* values, int stride,
                           const double* d, double* out) {
  double rho = 0.0, gx = 0.0, gy = 0.0, gz = 0.0;
  if (kind == 0) {
    // The density is linear in the coefficients, so neither the value nor the gradient carries a
    // factor of two, in contrast to the matrix routines. d is indexed by global function, values
    // by list entry.
    for (int i = 0; i < n; ++i) rho += d[functions[i]] * values[std::int64_t{i} * stride];
  } else {
    for (int i = 0; i < n; ++i) {
      const double c = d[functions[i]];
      const double* x = values + std::int64_t{i} * stride;
      rho += c * x[0];
      gx += c * x[1];
      gy += c * x[2];
      gz += c * x[3];
    }
  }
  out[0] = rho;
  out[1] = gx;
  out[2] = gy;
  out[3] = gz;
}

void grid_potential_to_fit(int kind, int n, const int* functions, const double* values, int stride,
                           double* f, const double* v, double w) {
  // This is the transpose of grid_density_from_fit: the coefficients that weighted the values
  // there become the targets here, with the point weight folded into the potential once, before
  // the loop.
  const double a = w * v[0];
  if (kind == 0) {
    for (int i = 0; i < n; ++i) f[functions[i]] += a * values[std::int64_t{i} * stride];
    return;
  }
  const double bx = w * v[1], by = w * v[2], bz = w * v[3];
  for (int i = 0; i < n; ++i) {
    const double* x = values + std::int64_t{i} * stride;
    f[functions[i]] += a * x[0] + bx * x[1] + by * x[2] + bz * x[3];
  }
}

void grid_density_from_fit_spins(int kind, int n, const int* functions, const double* values,
                                 int stride, const double* da, const double* db, double* alpha,
                                 double* beta) {
  // Without a second density only alpha is written and beta is left untouched.
  if (!db) {
    grid_density_from_fit(kind, n, functions, values, stride, da, alpha);
    return;
  }
  // Both spins in one pass: each sum takes its terms in the same order as
  // grid_density_from_fit, and the two chains of multiply-adds overlap.
  double a[4] = {}, b[4] = {};
  if (kind == 0) {
    for (int i = 0; i < n; ++i) {
      const double x = values[std::int64_t{i} * stride];
      a[0] += da[functions[i]] * x;
      b[0] += db[functions[i]] * x;
    }
  } else {
    for (int i = 0; i < n; ++i) {
      const double ca = da[functions[i]], cb = db[functions[i]];
      const double* x = values + std::int64_t{i} * stride;
      for (int k = 0; k < 4; ++k) {
        a[k] += ca * x[k];
        b[k] += cb * x[k];
      }
    }
  }
  std::copy(a, a + 4, alpha);
  std::copy(b, b + 4, beta);
}

void grid_potential_to_fit_spins(int kind, int n, const int* functions, const double* values,
                                 int stride, double* fa, double* fb, const double* va,
                                 const double* vb, double w) {
  // Without a second target vb is not read, so it may be null as well.
  if (!fb) {
    grid_potential_to_fit(kind, n, functions, values, stride, fa, va, w);
    return;
  }
  const double a0 = w * va[0], b0 = w * vb[0];
  if (kind == 0) {
    for (int i = 0; i < n; ++i) {
      const double x = values[std::int64_t{i} * stride];
      fa[functions[i]] += a0 * x;
      fb[functions[i]] += b0 * x;
    }
    return;
  }
  const double ax = w * va[1], ay = w * va[2], az = w * va[3];
  const double bx = w * vb[1], by = w * vb[2], bz = w * vb[3];
  for (int i = 0; i < n; ++i) {
    const double* x = values + std::int64_t{i} * stride;
    fa[functions[i]] += a0 * x[0] + ax * x[1] + ay * x[2] + az * x[3];
    fb[functions[i]] += b0 * x[0] + bx * x[1] + by * x[2] + bz * x[3];
  }
}

namespace {

using four = double __attribute__((vector_size(32)));

// Lanes k0 .. k0 + 4 L - 1 of grid_density_from_fit_lanes, summed in registers. Every index into
// the register arrays is a constant of an unrolled expansion, so that the sums stay in registers
// (loops over them let the compiler keep the sums on the stack, one store and load per term).
template <int nc, int L>
void density_lanes(int n, const int* functions, const double* values, int stride, const double* ut,
                   std::int64_t ld, int k0, int count, double* out) {
  four acc[nc][L];
  // One flat index covers both dimensions: with nc = 4 and L = 3, j = 7 is component 2, vector 1.
  xc_unrolled<nc * L>([&](auto j) { acc[j / L][j % L] = four{0.0, 0.0, 0.0, 0.0}; });
  for (int i = 0; i < n; ++i) {
    const double* row = ut + functions[i] * ld + k0;
    const double* x = values + std::int64_t{i} * stride;
    four r[L];
    xc_unrolled<L>([&](auto l) { std::memcpy(&r[l], row + 4 * l, sizeof(four)); });
    xc_unrolled<nc>([&](auto c) {
      const double a = x[c];
      xc_unrolled<L>([&](auto l) { acc[c][l] += a * r[l]; });
    });
  }
  xc_unrolled<nc * L>([&](auto j) {
    // out is laid out component by component with count lanes each. For count 12, k0 = 0 and L =
    // 3, j = 7 goes to 2 * 12 + 4 = 28, the start of lanes 4 to 7 of component 2.
    std::memcpy(out + std::int64_t{j / L} * count + k0 + 4 * (j % L), &acc[j / L][j % L],
                sizeof(four));
  });
}

// Lanes k0 .. k0 + 4 L - 1 of grid_potential_to_fit_lanes.
template <int nc, int L>
void potential_lanes(int n, const int* functions, const double* values, int stride, double* rt,
                     std::int64_t ld, int k0, int count, const double* s) {
  four t[nc][L];
  // The potentials are loaded once, before the loop, in the same component-by-lane layout as the
  // densities. No point weight is applied here, so s has to include it already.
  xc_unrolled<nc * L>([&](auto j) {
    std::memcpy(&t[j / L][j % L], s + std::int64_t{j / L} * count + k0 + 4 * (j % L), sizeof(four));
  });
  for (int i = 0; i < n; ++i) {
    double* row = rt + functions[i] * ld + k0;
    const double* x = values + std::int64_t{i} * stride;
    xc_unrolled<L>([&](auto l) {
      // A function's lanes are loaded, receive the terms of all nc components and are stored once,
      // rather than once per component.
      four r;
      std::memcpy(&r, row + 4 * l, sizeof(four));
      xc_unrolled<nc>([&](auto c) { r += x[c] * t[c][l]; });
      std::memcpy(row + 4 * l, &r, sizeof(four));
    });
  }
}

// More densities than the registers hold: each function's row read once, the sums kept in
// `out` (in the first level cache), the same operations in the same order per sum.
template <int nc>
void density_wide(int n, const int* functions, const double* values, int stride, const double* ut,
                  std::int64_t ld, int count, double* out) {
  std::fill(out, out + std::int64_t{nc} * count, 0.0);
  for (int i = 0; i < n; ++i) {
    const double* row = ut + functions[i] * ld;
    const double* x = values + std::int64_t{i} * stride;
    // Whole vectors are read and written, so count must be a multiple of four; otherwise the last
    // step would run into the next component's lanes.
    for (int k0 = 0; k0 < count; k0 += 4) {
      four r;
      std::memcpy(&r, row + k0, sizeof(four));
      for (int c = 0; c < nc; ++c) {
        four acc;
        std::memcpy(&acc, out + std::int64_t{c} * count + k0, sizeof(four));
        acc += x[c] * r;
        std::memcpy(out + std::int64_t{c} * count + k0, &acc, sizeof(four));
      }
    }
  }
}

// Counterpart of density_wide: the potentials are loaded again from s for each function instead of
// being held in registers, and the result is added to the rows of rt.
template <int nc>
void potential_wide(int n, const int* functions, const double* values, int stride, double* rt,
                    std::int64_t ld, int count, const double* s) {
  for (int i = 0; i < n; ++i) {
    double* row = rt + functions[i] * ld;
    const double* x = values + std::int64_t{i} * stride;
    for (int k0 = 0; k0 < count; k0 += 4) {
      four r;
      std::memcpy(&r, row + k0, sizeof(four));
      for (int c = 0; c < nc; ++c) {
        four t;
        std::memcpy(&t, s + std::int64_t{c} * count + k0, sizeof(four));
        r += x[c] * t;
      }
      std::memcpy(row + k0, &r, sizeof(four));
    }
  }
}

// The lanes of `count` densities, twelve at a time (all the registers the sums can take) and
// the last four or eight together.
template <int nc, template <int, int> class Lanes, class... Args>
void by_lanes(int count, Args&&... args) {
  // A count of 12 takes one pass of three vectors, 8 one of two and 4 one of one. Any other
  // remainder matches no branch and its lanes would be skipped, so count has to be a multiple of
  // four, as grid_lane_width returns.
  int k0 = 0;
  for (; k0 + 12 <= count; k0 += 12) Lanes<nc, 3>::run(k0, count, args...);
  if (count - k0 == 8)
    Lanes<nc, 2>::run(k0, count, args...);
  else if (count - k0 == 4)
    Lanes<nc, 1>::run(k0, count, args...);
}

// A function template cannot be passed as a template template argument, so this struct carries it.
// k0 and count come first because by_lanes supplies them and forwards the rest unchanged.
template <int nc, int L> struct density_lanes_of {
  static void run(int k0, int count, int n, const int* functions, const double* values, int stride,
                  const double* ut, std::int64_t ld, double* out) {
    density_lanes<nc, L>(n, functions, values, stride, ut, ld, k0, count, out);
  }
};
template <int nc, int L> struct potential_lanes_of {
  static void run(int k0, int count, int n, const int* functions, const double* values, int stride,
                  double* rt, std::int64_t ld, const double* s) {
    potential_lanes<nc, L>(n, functions, values, stride, rt, ld, k0, count, s);
  }
};

} // namespace

void grid_density_from_fit_lanes(int kind, int n, const int* functions, const double* values,
                                 int stride, const double* ut, std::int64_t ld, int count,
                                 double* out) {
  // Above twelve lanes the register version would need several passes over the function list,
  // reading each row again every time.
  if (count > 12) {
    if (kind == 0)
      density_wide<1>(n, functions, values, stride, ut, ld, count, out);
    else
      density_wide<4>(n, functions, values, stride, ut, ld, count, out);
    return;
  }
  if (kind == 0)
    by_lanes<1, density_lanes_of>(count, n, functions, values, stride, ut, ld, out);
  else
    by_lanes<4, density_lanes_of>(count, n, functions, values, stride, ut, ld, out);
}

void grid_potential_to_fit_lanes(int kind, int n, const int* functions, const double* values,
                                 int stride, double* rt, std::int64_t ld, int count,
                                 const double* s) {
  if (count > 12) {
    if (kind == 0)
      potential_wide<1>(n, functions, values, stride, rt, ld, count, s);
    else
      potential_wide<4>(n, functions, values, stride, rt, ld, count, s);
    return;
  }
  if (kind == 0)
    by_lanes<1, potential_lanes_of>(count, n, functions, values, stride, rt, ld, s);
  else
    by_lanes<4, potential_lanes_of>(count, n, functions, values, stride, rt, ld, s);
}

int grid_lane_width(int nvec) {
  // Rounds up to whole vectors: 1 gives 4, 4 stays 4, 5 gives 8.
  return (nvec + 3) / 4 * 4;
}

void grid_lanes_from_vectors(const double* vectors, std::int64_t sets, int nvec, int width,
                             std::int64_t n, double* rows) {
  // One row per function holds all sets side by side. With 2 sets, 3 vectors and width 4, ld is 8
  // and vector 2 of set 1, the input vector number 5, lands in column 6.
  const std::int64_t ld = sets * width;
  // The padding lanes from nvec to width are never filled below, so they must be zero for the
  // densities formed from them to be zero too.
  std::fill(rows, rows + ld * n, 0.0);
  for (std::int64_t s = 0; s < sets; ++s)
    for (int k = 0; k < nvec; ++k) {
      const double* v = vectors + (s * nvec + k) * n;
      double* o = rows + s * width + k;
      for (std::int64_t f = 0; f < n; ++f) o[f * ld] = v[f];
    }
}

void grid_vectors_from_lanes(const double* rows, std::int64_t sets, int nvec, int width,
                             std::int64_t n, double* vectors) {
  // Inverse of grid_lanes_from_vectors, and sets, nvec and width must be the same as there. Only
  // the first nvec lanes of a set are copied, so whatever gathered in the padding is dropped.
  const std::int64_t ld = sets * width;
  for (std::int64_t s = 0; s < sets; ++s)
    for (int k = 0; k < nvec; ++k) {
      double* v = vectors + (s * nvec + k) * n;
      const double* o = rows + s * width + k;
      for (std::int64_t f = 0; f < n; ++f) v[f] = o[f * ld];
    }
}

} // namespace molvane
