// Level-shifted step, packed solves, Hessian update, subspace eigenproblem
// and rotations.
#include "linalg/solve.h"

#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {

namespace {

using i64 = std::int64_t;

// x = -g/(s + h); returns |x|^2.
double shifted_step(double* x, const double* g, const double* h, double s, int n) {
  double norm2 = 0.0;
  for (int i = 0; i < n; ++i) {
    // The zero test avoids 0/0 when s and h[i] are both 0; the NaN would spoil the whole norm. A
    // non-zero g[i] over a zero denominator gives an infinite norm instead, which the caller
    // treats as a step that is too long.
    x[i] = g[i] == 0.0 ? 0.0 : -(g[i] / (s + h[i]));
    norm2 += x[i] * x[i];
  }
  return norm2;
}

} // namespace

void level_shift_step(double* x, const double* g, const double* h, double* shift, double* pred,
                      double radius, int n) {
  if (n <= 0) return;
  const double hmin = h[vec_argmin(h, n)];
  const double rho2 = radius * radius;
  const double gnorm = std::sqrt(vec_dot(g, g, n));
  double lo, hi;
  if (hmin > 0.0) {
    lo = 0.0;
    hi = gnorm / radius;
  } else {
    // For a negative hmin the lower end sits just above -hmin, so every s + h[i] stays positive:
    // hmin = -2 gives lo = 2.000000000002. At hi each denominator is at least gnorm / radius, so
    // the step fits there and the two ends bracket the radius.
    lo = -1.000000000001 * hmin;
    hi = lo + gnorm / radius;
  }
  double s = lo;
  // A step that already fits at lo is kept, even for a negative hmin, where it may be shorter than
  // the radius.
  if (!(shifted_step(x, g, h, s, n) <= rho2)) {
    // Bisection on the shift: |x(s)| decreases as s grows.
    for (int it = 0; it < 400; ++it) {
      s = (lo + hi) / 2;
      if (shifted_step(x, g, h, s, n) > rho2)
        lo = s;
      else
        hi = s;
      if (!(hi - lo > 1e-12 * hi)) break;
    }
  }
  // x was last filled with this same s, so the shift and the prediction below agree with the step.
  if (shift) *shift = s;
  // Since (h + s) x = -g, the model g.x + x.h x / 2 reduces to this form. With g = 3, h = 1 and s
  // = 2, x is -1 and both give -2.5.
  if (pred) *pred = 0.5 * (vec_dot(g, x, n) - s * vec_dot(x, x, n));
}

void packed_factor(double* A, int n) {
  for (int a = 1; a < n; ++a) {
    double* row = A + packed_slot(a, 0);
    // Rows before a are finished, so their unit-lower entries can be used directly. After this
    // loop row[j] holds L(a, j) D(j), not yet divided by the pivot.
    for (int j = 1; j < a; ++j) row[j] -= vec_dot(A + packed_slot(j, 0), row, j);
    double diag = row[a];
    for (int j = 0; j < a; ++j) {
      // The undivided value is needed again for the diagonal. For the packed matrix 4, 2, 3: u =
      // 2, L = 0.5 and the last pivot is 3 - 2 * 0.5 = 2.
      const double u = row[j];
      row[j] = u / A[packed_slot(j, j)];
      diag -= u * row[j];
    }
    row[a] = diag;
  }
}

int dense_cholesky(double* A, int n) {
  constexpr int block = 64;
  const auto at = [A, n](int r, int c) -> double& { return A[r + static_cast<i64>(n) * c]; };
  std::vector<double> panel, product;
  for (int k0 = 0; k0 < n; k0 += block) {
    const int k1 = std::min(n, k0 + block), kb = k1 - k0;
    // The block's columns, left to right, over all rows below the diagonal: the earlier
    // blocks' terms were subtracted already.
    for (int j = k0; j < k1; ++j) {
      double* col = &at(j, j);
      for (int c = k0; c < j; ++c) vec_axpy(col, &at(j, c), -at(j, c), n - j);
      // The negated test reports a NaN pivot too. Returning here leaves the strict upper triangle
      // as it came in.
      if (!(col[0] > 0)) return j + 1;
      const double d = std::sqrt(col[0]);
      col[0] = d;
      vec_scale(col + 1, 1.0 / d, n - j - 1);
    }
    if (k1 == n) break;
    // The rows below the block, transposed (kb x (n - k1)), so that any range of them is a
    // contiguous operand; the columns right of the block lose panel x panel^T, block by block,
    // on and below the diagonal.
    const int rest = n - k1;
    panel.resize(static_cast<std::size_t>(static_cast<i64>(kb) * rest));
    for (int c = 0; c < kb; ++c)
      for (int r = 0; r < rest; ++r) panel[c + static_cast<i64>(kb) * r] = at(k1 + r, k0 + c);
    for (int c0 = k1; c0 < n; c0 += block) {
      const int c1 = std::min(n, c0 + block), rows = n - c0, cols = c1 - c0;
      product.resize(static_cast<std::size_t>(static_cast<i64>(rows) * cols));
      // Skips the panel columns that belong to rows above c0. With n = 150 and the first block
      // done, c0 = 128 starts 64 columns in and updates 22 rows by 22 columns.
      const double* p = panel.data() + static_cast<i64>(kb) * (c0 - k1);
      mat_mult_serial(p, p, product.data(), rows, kb, cols, mode_transposed, mode_dense, mode_dense,
                      1.0, 0.0);
      // The product also fills entries above the diagonal; each column is therefore subtracted
      // from its diagonal entry downwards.
      for (int c = 0; c < cols; ++c)
        vec_axpy(&at(c0 + c, c0 + c), product.data() + c + static_cast<i64>(rows) * c, -1.0,
                 rows - c);
    }
  }
  for (int c = 1; c < n; ++c) vec_fill(&at(0, c), 0.0, c);
  return 0;
}

void packed_solve(const double* L, double* X, const double* B, int n, int count) {
  const int m = n < 0 ? -n : n;
  for (int r = 0; r < count; ++r) {
    double* x = X + static_cast<i64>(r) * m;
    const double* b = B + static_cast<i64>(r) * m;
    // b[j] is read before x[j] is written and no later b[j] is touched, which is what lets X be B.
    for (int j = 0; j < m; ++j) x[j] = b[j] - vec_dot(L + packed_slot(j, 0), x, j);
    if (n < 0) {
      // The square roots need positive pivots. The squared length of the result is then b.A^-1 b.
      for (int j = 0; j < m; ++j) x[j] /= std::sqrt(L[packed_slot(j, j)]);
      continue;
    }
    for (int j = 0; j < m; ++j) x[j] /= L[packed_slot(j, j)];
    // Row j of L is column j of its transpose, so going downwards x[j] is final when it is used.
    // With L = 0.5, D = (4, 2) and b = (8, 7), x goes from (8, 3) to (2, 1.5) to (1.25, 1.5).
    for (int j = m - 1; j >= 1; --j) vec_axpy(x, L + packed_slot(j, 0), -x[j], j);
  }
}

void hessian_update(double* H, const double* s, const double* y, int n, int psb) {
  if (n <= 0) return;
  mem_array<double> p(n);
  mat_vec(H, s, p.data(), n, n, 0, 1.0, 0.0);
  if (psb) {
    mem_array<double> r(n);
    for (int i = 0; i < n; ++i) r[i] = y[i] - p[i];
    const double a = vec_dot(s, s, n);
    if (!(a > 0.0)) return;
    const double sr = vec_dot(s, r.data(), n);
    // H += (s r^T + r s^T)/a - (s.r/a^2) s s^T.
    sym_rank2_update(H, s, r.data(), n, n, 0, 2.0 / a, 1.0);
    // With both terms added the new H maps s to p + r = y.
    sym_rank2_update(H, s, s, n, n, 0, -sr / (a * a), 1.0);
    return;
  }
  const double sy = vec_dot(s, y, n), sp = vec_dot(s, p.data(), n);
  const double scale = std::sqrt(vec_dot(s, s, n) * vec_dot(y, y, n));
  // Negated comparisons make a NaN skip the update as well.
  if (!(sy > 1e-10 * scale) || !(sp > 0.0)) return;
  sym_rank2_update(H, y, y, n, n, 0, 1.0 / sy, 1.0);
  // p was formed from the old H before the first update, so the two updates do not disturb each
  // other.
  sym_rank2_update(H, p.data(), p.data(), n, n, 0, -1.0 / sp, 1.0);
}

void subspace_eigen(double* F, double* P, double* e, int n, int k, int keep) {
  if (k <= 0 || n <= 0) return;
  const bool master = mp_master();
  const i64 nk = static_cast<i64>(n) * k;
  // F serves as R only when it is known to be large enough.
  const bool own_r = keep != 0 || nk > packed_size(n);
  mem_array<double> q(master ? nk : 0);
  // R takes the packed projection of order k and later the n x k product, hence the larger size.
  // With n = 10, F has 55 doubles: k = 5 needs 50 and can use F, k = 6 needs 60 and cannot.
  mem_array<double> r_block(master && own_r ? std::max(nk, packed_size(k)) : 0);
  double* R = own_r ? r_block.data() : F;
  mat_mult(F, P, q.data(), n, n, k, 0, 1, 1, 1.0, 0.0);
  mat_mult(P, q.data(), R, k, n, k, -1, 1, 0, 1.0, 0.0);
  // The product F P in q is used up, so q is reused for the k x k eigenvectors; it has room for
  // them when k <= n.
  eigen(R, q.data(), e, k);
  mat_mult(P, q.data(), R, n, k, k, 1, 1, 1, 1.0, 0.0);
  if (master) vec_copy(P, R, nk);
}

void mat_apply_rotations(double* V, double* W, const double* f, const double* g, int len, int k,
                         int k2) {
  if (k <= 0 || k2 <= 0) return;
  const auto vec = [len](double* base, int i) { return base + static_cast<i64>(i) * len; };
  if (W == V) {
    // Rotations that share a vector do not commute, so changing the block width or the loop order
    // changes the result.
    for (int j0 = 0; j0 < k2; j0 += 6) {
      const int j1 = std::min(k2, j0 + 6);
      for (int i = 0; i + 1 < j1; ++i)
        for (int j = std::max(j0, i + 1); j < j1; ++j) {
          const i64 e = static_cast<i64>(j) * (j + 1) / 2 + i;
          vec_rotate(vec(V, i), vec(V, j), f[e], g[e], len);
        }
    }
    return;
  }
  for (int j0 = 0; j0 < k2; j0 += 6) {
    const int j1 = std::min(k2, j0 + 6);
    for (int i = 0; i < k; ++i)
      for (int j = j0; j < j1; ++j) {
        const i64 e = i + static_cast<i64>(k) * j;
        vec_rotate(vec(V, i), vec(W, j), f[e], g[e], len);
      }
  }
}

// Rotations of fewer element updates than this (rows times k times k2) are made by node 0 alone,
// with no message: dealing the rows and gathering them back costs the other nodes more than they
// save (caffeine/def2-SVP's orbital step, 260 rows and 10659 pairs, takes about 1.2 ms on one
// node). Each row takes the same operations either way, so the bits are the same.
constexpr i64 rotation_serial_work = i64{1} << 23;

void rotate_by_angles(double* V, double* W, const double* angles, int rows, int k, int k2) {
  const int nodes = mp_nodes(), me = mp_node();
  const bool master = mp_master();
  if (static_cast<i64>(rows) * k * k2 < rotation_serial_work) {
    if (!master || rows <= 0 || k <= 0) return;
    const bool same = W == V;
    const i64 count = same ? static_cast<i64>(k) * (k + 1) / 2 : static_cast<i64>(k) * k2;
    mem_array<double> f(count), g(count);
    for (i64 e = 0; e < count; ++e) {
      f[e] = -std::sin(angles[e]);
      g[e] = std::cos(angles[e]);
    }
    mat_apply_rotations(V, same ? V : W, f.data(), g.data(), rows, k, same ? k : k2);
    return;
  }
  // The pointers count on node 0 only, so its answer is broadcast and all nodes take the same
  // form.
  int same = master ? (W == V) : 0;
  mp(&same, 1, mp_int, 0, 'b');
  if (same) k2 = 0;
  const i64 count = same ? static_cast<i64>(k) * (k + 1) / 2 : static_cast<i64>(k) * k2;
  if (rows <= 0 || k <= 0 || count <= 0) return;
  mem_array<double> f(count), g(count);
  if (master)
    for (i64 e = 0; e < count; ++e) {
      f[e] = -std::sin(angles[e]);
      g[e] = std::cos(angles[e]);
    }
  mp(f.data(), count, mp_double, 0, 'b');
  mp(g.data(), count, mp_double, 0, 'b');

  const int q = (rows + nodes - 1) / nodes;
  // Splits each node's share q into equal panels of at most 128 rows. For 1000 rows on 3 nodes, q
  // = 334 makes 3 pieces, P = 112, and the cycles start at rows 0, 336 and 672.
  const int P = (q + (q + 127) / 128 - 1) / ((q + 127) / 128);
  mem_array<double> pv(static_cast<i64>(P) * k), pw(static_cast<i64>(P) * std::max(k2, 1));
  for (int o = 0; o < rows; o += nodes * P) {
    // Node 0 keeps the first panel of the cycle, nodes 1.. get the next ones.
    for (int p = 1; p < nodes; ++p) {
      // Both sides compute the same h, so message lengths match; a panel past the last row gets h
      // = 0.
      const int r0 = std::min(rows, o + p * P), h = std::min(P, rows - r0);
      if (master) {
        block_get_put(V, pv.data(), rows, k, 1, r0, 0, h, k, 1);
        mp(pv.data(), static_cast<i64>(h) * k, mp_double, p, 's');
        if (!same) {
          block_get_put(W, pw.data(), rows, k2, 1, r0, 0, h, k2, 1);
          mp(pw.data(), static_cast<i64>(h) * k2, mp_double, p, 's');
        }
      } else if (p == me) {
        mp(pv.data(), static_cast<i64>(h) * k, mp_double, 0, 'r');
        if (!same) mp(pw.data(), static_cast<i64>(h) * k2, mp_double, 0, 'r');
        // Rotations combine vectors component by component, so each panel of rows can be treated
        // alone. Passing pv twice selects the same-set form, and k replaces the k2 zeroed above.
        mat_apply_rotations(pv.data(), same ? pv.data() : pw.data(), f.data(), g.data(), h, k,
                            same ? k : k2);
        mp(pv.data(), static_cast<i64>(h) * k, mp_double, 0, 's');
        if (!same) mp(pw.data(), static_cast<i64>(h) * k2, mp_double, 0, 's');
      }
    }
    if (master) {
      const int h = std::min(P, rows - o);
      block_get_put(V, pv.data(), rows, k, 1, o, 0, h, k, 1);
      if (!same) block_get_put(W, pw.data(), rows, k2, 1, o, 0, h, k2, 1);
      mat_apply_rotations(pv.data(), same ? pv.data() : pw.data(), f.data(), g.data(), h, k,
                          same ? k : k2);
      block_get_put(V, pv.data(), rows, k, 1, o, 0, h, k, 0);
      if (!same) block_get_put(W, pw.data(), rows, k2, 1, o, 0, h, k2, 0);
      // Results are collected only after node 0 has stored its own panel, because pv and pw now
      // serve as receive buffers.
      for (int p = 1; p < nodes; ++p) {
        const int r0 = std::min(rows, o + p * P), h2 = std::min(P, rows - r0);
        mp(pv.data(), static_cast<i64>(h2) * k, mp_double, p, 'r');
        block_get_put(V, pv.data(), rows, k, 1, r0, 0, h2, k, 0);
        if (!same) {
          mp(pw.data(), static_cast<i64>(h2) * k2, mp_double, p, 'r');
          block_get_put(W, pw.data(), rows, k2, 1, r0, 0, h2, k2, 0);
        }
      }
    }
  }
}

} // namespace molvane
