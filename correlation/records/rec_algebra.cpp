#include "correlation/records/rec_algebra.h"

#include "correlation/records/dist_record.h"
#include "linalg/matvec.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The master-only vector `name` of n doubles: read on node 0, broadcast when `share`.
void read_master_vector(rec_name name, double* v, i64 n, bool share) {
  if (mp_master()) dist_read(name, 0, v, n);
  if (share) mp_bcast(v, n, 0);
}

// ---- Denominators -----------------------------------------------------------------------------

// The four orbital spaces of a denominator D = ev1[p] + ev2[q] - eo1[i] - eo2[j] for element p of
// sub-block q of block i of row j; the spaces a routine does not have are one zero energy.
struct denominator_spaces {
  const double *eo1, *eo2, *ev1, *ev2;
  int no1, no2, nv1, nv2;
  int kind; // number of named indices: 1 (o), 2 (vo), 3 (voo), 4 (vvoo)
};

[[noreturn]] void zero_denominator(const denominator_spaces& sp, int p, int q, int i, int j) {
  char text[96];
  switch (sp.kind) {
  case 1:
    std::snprintf(text, sizeof text, "occupied %d", i + 1);
    break;
  case 2:
    std::snprintf(text, sizeof text, "occupied %d -> virtual %d", i + 1, p + 1);
    break;
  case 3:
    std::snprintf(text, sizeof text, "occupied %d,%d -> virtual %d", j + 1, i + 1, p + 1);
    break;
  default:
    std::snprintf(text, sizeof text, "occupied %d,%d -> virtual %d,%d", i + 1, j + 1, p + 1, q + 1);
  }
  mp_fatal("\n%d: orbital-energy denominator of %s is zero\n", mp_node(), text);
}

// Every energy of the four spaces is finite and below 1e300 in magnitude (checked first), so a
// difference D is finite and only a division by a zero D is left to catch: the loops count the
// zeros (a count keeps them vectorised) and the row is searched for the first one afterwards.
void check_energies(const double* e, int n, const char* space) {
  for (int k = 0; k < n; ++k)
    if (!(std::fabs(e[k]) < 1e300))
      mp_fatal_collective("\n orbital energy %g of %s orbital %d is not finite\n", e[k], space,
                          k + 1);
}

// Row j: z := a z + b x / D (s < 0) or a z + b x D; a = 0 does not read z.
void denominator_row(double* z, const double* x, const denominator_spaces& sp, int j, double a,
                     double b, int s) {
  const bool dividing = s < 0;
  const int nv1 = sp.nv1;
  const double* ev1 = sp.ev1;
  for (int i = 0; i < sp.no1; ++i)
    for (int q = 0; q < sp.nv2; ++q) {
      const double base = sp.ev2[q] - sp.eo1[i] - sp.eo2[j];
      const i64 at = (static_cast<i64>(i) * sp.nv2 + q) * nv1;
      double* zz = z + at;
      const double* xx = x + at;
      if (!dividing) {
        if (a == 0)
          for (int p = 0; p < nv1; ++p) zz[p] = b * xx[p] * (ev1[p] + base);
        else
          for (int p = 0; p < nv1; ++p) zz[p] = a * zz[p] + b * xx[p] * (ev1[p] + base);
        continue;
      }
      long zeros = 0;
      if (a == 0)
        for (int p = 0; p < nv1; ++p) {
          const double d = ev1[p] + base;
          zeros += d == 0.0;
          zz[p] = b * xx[p] / d;
        }
      else
        for (int p = 0; p < nv1; ++p) {
          const double d = ev1[p] + base;
          zeros += d == 0.0;
          zz[p] = a * zz[p] + b * xx[p] / d;
        }
      if (zeros > 0)
        for (int p = 0; p < nv1; ++p)
          if (ev1[p] + base == 0.0) zero_denominator(sp, p, q, i, j);
    }
}

// Z := a Z + b X (op) D over the rows of `shape` (master-only: node 0's one slot).
void apply_denominators(rec_name Z, rec_name X, const denominator_spaces& sp, double a, double b,
                        int s, const dist_shape& shape) {
  check_energies(sp.eo1, sp.no1, "occupied");
  check_energies(sp.eo2, sp.no2, "occupied");
  check_energies(sp.ev1, sp.nv1, "virtual");
  check_energies(sp.ev2, sp.nv2, "virtual");
  const i64 w = shape.row;
  const i64 rows = shape.master_only() ? 1 : shape.local_rows;
  if (rows == 0) return;
  mem_array<double> z(w), x(w);
  for (i64 l = 0; l < rows; ++l) {
    const i64 at = shape.master_only() ? 0 : shape.local_offset(l);
    const int j = shape.master_only() ? 0 : shape.global_row(l);
    if (a != 0) dist_read(Z, at, z.data(), w);
    dist_read(X, at, x.data(), w);
    denominator_row(z.data(), x.data(), sp, j, a, b, s);
    dist_write(Z, at, z.data(), w);
  }
}

// ---- Diagonal densities -----------------------------------------------------------------------

// Node 0: D := b D + part (b = 0 does not read D).
void update_diagonal(rec_name D, double* part, int n, double b) {
  if (b != 0) {
    mem_array<double> stored(n);
    dist_read(D, 0, stored.data(), n);
    vec_axpy(part, stored.data(), b, n);
  }
  dist_write(D, 0, part, n);
}

// Node 0: the two parts of a pair of diagonal records, one update when both are one record.
void update_diagonal_pair(rec_name D1, double* part1, int n1, rec_name D2, double* part2, int n2,
                          double b) {
  if (D1 == D2) {
    if (n1 != n2)
      mp_fatal("\n the diagonal record %.*s is named for %d and for %d orbitals\n",
               static_cast<int>(D1.size()), D1.data(), n1, n2);
    vec_axpy(part1, part2, 1.0, n1);
    update_diagonal(D1, part1, n1, b);
    return;
  }
  update_diagonal(D1, part1, n1, b);
  update_diagonal(D2, part2, n2, b);
}

// Row j of X and Y (blocks i of Nv1 x Nv2): the contributions f = a X Y (spin = false) or
// f = a X(p,q) (Y(p,q) - Y(q,p)/2) (spin = true, Nv1 = Nv2) into the four partial diagonals.
void diag_density_row(const double* x, const double* y, int j, double alpha, int no1, int nv1,
                      int nv2, bool spin, double* do1, double* do2, double* dv1, double* dv2) {
  for (int i = 0; i < no1; ++i) {
    const i64 at = static_cast<i64>(i) * nv1 * nv2;
    const double* xb = x + at;
    const double* yb = y + at;
    double block_sum = 0;
    for (int q = 0; q < nv2; ++q) {
      double column_sum = 0;
      const double* xq = xb + static_cast<i64>(q) * nv1;
      const double* yq = yb + static_cast<i64>(q) * nv1;
      for (int p = 0; p < nv1; ++p) {
        const double yv = spin ? yq[p] - 0.5 * yb[static_cast<i64>(p) * nv1 + q] : yq[p];
        const double f = alpha * xq[p] * yv;
        column_sum += f;
        dv1[p] += f;
      }
      dv2[q] += column_sum;
      block_sum += column_sum;
    }
    do1[i] -= block_sum;
    do2[j] -= block_sum;
  }
}

void diag_density_rows(rec_name X, rec_name Y, rec_name D_o1, rec_name D_o2, rec_name D_v1,
                       rec_name D_v2, double alpha, double beta, int no1, int no2, int nv1, int nv2,
                       bool spin) {
  const dist_shape shape = dist_record_shape(nv1, nv2, no1, no2, 1);
  const i64 n = static_cast<i64>(no1) + no2 + nv1 + nv2;
  mem_array<double> part(n);
  vec_fill(part.data(), 0.0, n);
  double* do1 = part.data();
  double* do2 = do1 + no1;
  double* dv1 = do2 + no2;
  double* dv2 = dv1 + nv1;
  if (shape.local_rows > 0) {
    const i64 w = shape.row;
    mem_array<double> x(w);
    mem_array<double> y(X == Y ? 0 : w);
    const double* yv = X == Y ? x.data() : y.data();
    for (i64 l = 0; l < shape.local_rows; ++l) {
      dist_read(X, shape.local_offset(l), x.data(), w);
      if (X != Y) dist_read(Y, shape.local_offset(l), y.data(), w);
      diag_density_row(x.data(), yv, shape.global_row(l), alpha, no1, nv1, nv2, spin, do1, do2, dv1,
                       dv2);
    }
  }
  mp_sum(part.data(), n, 0);
  if (!mp_master()) return;
  update_diagonal_pair(D_o1, do1, no1, D_o2, do2, no2, beta);
  update_diagonal_pair(D_v1, dv1, nv1, D_v2, dv2, nv2, beta);
}

// ---- Slot combinations ------------------------------------------------------------------------

// Element offset of slot t of local row l (a master-only record: its one row on node 0).
i64 slot_row_offset(const dist_shape& shape, i64 l, int t) {
  return shape.master_only() ? shape.slot_offset(t) : shape.local_offset(l, t);
}
i64 rows_here(const dist_shape& shape) {
  if (shape.master_only()) return mp_master() ? 1 : 0;
  return shape.local_rows;
}

// Every Nv x Nv block of the row of w doubles := 2 block - block^T.
void spin_adapt_row(double* row, i64 w, int nv) {
  const i64 s = static_cast<i64>(nv) * nv;
  for (i64 at = 0; at < w; at += s) mat_add_transpose(row + at, row + at, 2.0, -1.0, nv);
}

void combine_slots(rec_name Z, rec_name X, const double* c_in, double x, int t, int u, int m,
                   const dist_shape& shape, int spin_block) {
  if (shape.master_only() && !mp_master()) return;
  mem_array<double> c(m + 1);
  if (mp_master()) {
    c[0] = x;
    for (int k = 0; k < m; ++k) c[k + 1] = c_in[k];
  }
  if (!shape.master_only()) mp_bcast(c.data(), m + 1, 0);
  const i64 rows = rows_here(shape);
  if (rows == 0) return;
  const i64 w = shape.row;
  mem_array<double> z(w), y(m > 0 ? w : 0);
  for (i64 l = 0; l < rows; ++l) {
    if (c[0] != 0) {
      dist_read(Z, slot_row_offset(shape, l, t), z.data(), w);
      if (c[0] != 1) vec_scale(z.data(), c[0], w);
    } else {
      vec_fill(z.data(), 0.0, w);
    }
    for (int k = 0; k < m; ++k) {
      if (c[k + 1] == 0) continue;
      dist_read(X, slot_row_offset(shape, l, u + k), y.data(), w);
      if (spin_block > 0) spin_adapt_row(y.data(), w, spin_block);
      vec_axpy(z.data(), y.data(), c[k + 1], w);
    }
    dist_write(Z, slot_row_offset(shape, l, t), z.data(), w);
  }
}

// ---- Dot products -----------------------------------------------------------------------------

// sums[k] = sum over this node's rows of <X[u+k], Y'[w]>, Y' = 2 Y - Y^T per Nv x Nv block when
// spin_block > 0; summed onto node 0 for a row-cyclic record; node 0 then sets (or, with
// `accumulate`, adds) v[k] := factor sums[k].
void dot_slots(rec_name X, rec_name Y, double* v, int u, int w, int m, const dist_shape& shape,
               int spin_block, double factor, bool accumulate) {
  if (shape.master_only() && !mp_master()) return;
  if (m <= 0) return;
  mem_array<double> sums(m);
  vec_fill(sums.data(), 0.0, m);
  const i64 rows = rows_here(shape);
  if (rows > 0) {
    const i64 n = shape.row;
    mem_array<double> y(n), x(n);
    for (i64 l = 0; l < rows; ++l) {
      dist_read(Y, slot_row_offset(shape, l, w), y.data(), n);
      if (spin_block > 0) spin_adapt_row(y.data(), n, spin_block);
      for (int k = 0; k < m; ++k) {
        dist_read(X, slot_row_offset(shape, l, u + k), x.data(), n);
        sums[k] += vec_dot(x.data(), y.data(), n);
      }
    }
  }
  if (!shape.master_only()) mp_sum(sums.data(), m, 0);
  if (!mp_master()) return;
  for (int k = 0; k < m; ++k) v[k] = (accumulate ? v[k] : 0.0) + factor * sums[k];
}

} // namespace

void apply_denominators_o(rec_name Z, rec_name X, rec_name d, double a, double b, int n, int s) {
  if (!mp_master()) return;
  mem_array<double> e(n);
  read_master_vector(d, e.data(), n, false);
  const double zero = 0;
  const denominator_spaces sp{e.data(), &zero, &zero, &zero, n, 1, 1, 1, 1};
  apply_denominators(Z, X, sp, a, b, s, dist_record_shape(n, 1, 1, 0, 1));
}

void apply_denominators_vo(rec_name Z, rec_name X, rec_name e_o, rec_name e_v, double a, double b,
                           int No, int Nv, int s) {
  if (!mp_master()) return;
  mem_array<double> eo(No), ev(Nv);
  read_master_vector(e_o, eo.data(), No, false);
  read_master_vector(e_v, ev.data(), Nv, false);
  const double zero = 0;
  const denominator_spaces sp{eo.data(), &zero, ev.data(), &zero, No, 1, Nv, 1, 2};
  apply_denominators(Z, X, sp, a, b, s, dist_record_shape(Nv, No, 1, 0, 1));
}

void apply_denominators_voo(rec_name Z, rec_name X, rec_name e_o, rec_name e_v, double a, double b,
                            int No, int Nv, int s) {
  mem_array<double> eo(No), ev(Nv);
  read_master_vector(e_o, eo.data(), No, true);
  read_master_vector(e_v, ev.data(), Nv, true);
  const double zero = 0;
  const denominator_spaces sp{eo.data(), eo.data(), ev.data(), &zero, No, No, Nv, 1, 3};
  apply_denominators(Z, X, sp, a, b, s, dist_record_shape(Nv, 1, No, No, 1));
}

void apply_denominators_vvoo(rec_name Z, rec_name X, rec_name e_o, rec_name e_v, double a, double b,
                             int No, int Nv, int s) {
  apply_denominators_vvoo_u(Z, X, e_o, e_o, e_v, e_v, a, b, No, No, Nv, Nv, s);
}

void apply_denominators_vvoo_u(rec_name Z, rec_name X, rec_name e_o1, rec_name e_o2, rec_name e_v1,
                               rec_name e_v2, double a, double b, int No1, int No2, int Nv1,
                               int Nv2, int s) {
  mem_array<double> e(static_cast<i64>(No1) + No2 + Nv1 + Nv2);
  double* eo1 = e.data();
  double* eo2 = eo1 + No1;
  double* ev1 = eo2 + No2;
  double* ev2 = ev1 + Nv1;
  read_master_vector(e_o1, eo1, No1, true);
  read_master_vector(e_o2, eo2, No2, true);
  read_master_vector(e_v1, ev1, Nv1, true);
  read_master_vector(e_v2, ev2, Nv2, true);
  const denominator_spaces sp{eo1, eo2, ev1, ev2, No1, No2, Nv1, Nv2, 4};
  apply_denominators(Z, X, sp, a, b, s, dist_record_shape(Nv1, Nv2, No1, No2, 1));
}

void rec_diag_density_vo(rec_name X, rec_name Y, rec_name D_o, rec_name D_v, double a, double b,
                         int No, int Nv) {
  if (!mp_master()) return;
  const i64 n = static_cast<i64>(No) * Nv;
  mem_array<double> part(static_cast<i64>(No) + Nv), x(n), y(n);
  vec_fill(part.data(), 0.0, No + Nv);
  dist_read(X, 0, x.data(), n);
  dist_read(Y, 0, y.data(), n);
  double zero_row = 0;
  // One row of No blocks of Nv x 1: D_o2 is a dummy of one element.
  diag_density_row(x.data(), y.data(), 0, a, No, Nv, 1, false, part.data(), &zero_row,
                   part.data() + No, &zero_row);
  update_diagonal(D_o, part.data(), No, b);
  update_diagonal(D_v, part.data() + No, Nv, b);
}

void rec_diag_density_vvoo(rec_name X, rec_name Y, rec_name D_o, rec_name D_v, double a, double b,
                           int No, int Nv) {
  diag_density_rows(X, Y, D_o, D_o, D_v, D_v, a, b, No, No, Nv, Nv, true);
}

void rec_diag_density_vvoo_u(rec_name X, rec_name Y, rec_name D_o1, rec_name D_o2, rec_name D_v1,
                             rec_name D_v2, double a, double b, int No1, int No2, int Nv1,
                             int Nv2) {
  diag_density_rows(X, Y, D_o1, D_o2, D_v1, D_v2, a, b, No1, No2, Nv1, Nv2, false);
}

void combine_vector_set_vo(rec_name Z, rec_name X, const double* c, double x, int t, int u, int m,
                           int P, int Q) {
  combine_slots(Z, X, c, x, t, u, m, dist_record_shape(P, Q, 1, 0, 1), 0);
}

void combine_vector_set_vvoo(rec_name Z, rec_name X, const double* c, double x, int t, int u, int m,
                             int No, int Nv, int spin) {
  combine_slots(Z, X, c, x, t, u, m, dist_record_shape(Nv, Nv, No, No, 1), spin != 0 ? Nv : 0);
}

void combine_vector_set_vvoo_u(rec_name Z, rec_name X, const double* c, double x, int t, int u,
                               int m, int B, int R, int P, int Q) {
  combine_slots(Z, X, c, x, t, u, m, dist_record_shape(P, Q, B, R, 1), 0);
}

void combine_vector_set_voo(rec_name Z, rec_name X, const double* c, double x, int t, int u, int m,
                            int No, int Nv) {
  combine_slots(Z, X, c, x, t, u, m, dist_record_shape(Nv, 1, No, No, 1), 0);
}

void dot_records_o(rec_name X, rec_name Y, double* v, int u, int w, int m, int n) {
  dot_slots(X, Y, v, u, w, m, dist_record_shape(n, 1, 1, 0, 1), 0, 1.0, true);
}

void dot_records_vo(rec_name X, rec_name Y, double* v, int u, int w, int m, int P, int Q) {
  dot_slots(X, Y, v, u, w, m, dist_record_shape(P, Q, 1, 0, 1), 0, 2.0, false);
}

void dot_records_vvoo(rec_name X, rec_name Y, double* v, int u, int w, int m, int No, int Nv) {
  dot_slots(X, Y, v, u, w, m, dist_record_shape(Nv, Nv, No, No, 1), Nv, 1.0, false);
}

void dot_records_vvoo_u(rec_name X, rec_name Y, double* v, int u, int w, int m, int B, int R, int P,
                        int Q) {
  dot_slots(X, Y, v, u, w, m, dist_record_shape(P, Q, B, R, 1), 0, 1.0, false);
}

void dot_records_voo(rec_name X, rec_name Y, double* v, int u, int w, int m, int No, int Nv) {
  if (m <= 0) return;
  const dist_shape shape = dist_record_shape(Nv, 1, No, No, 1);
  const i64 n = shape.row; // No Nv: row i holds blocks j of Nv
  mem_array<double> sums(m), whole(n * No), y(n);
  vec_fill(sums.data(), 0.0, m);
  vec_fill(whole.data(), 0.0, n * No);
  // W_i[j] += 2 Y_i[j], W_j[i] -= Y_i[j], from every row of Y broadcast by its owner.
  for (int i = 0; i < No; ++i) {
    if (shape.owner(i) == shape.node) dist_read(Y, shape.row_offset(i, w), y.data(), n);
    mp_bcast(y.data(), n, shape.owner(i));
    vec_axpy(whole.data() + i * n, y.data(), 2.0, n);
    for (int j = 0; j < No; ++j)
      vec_axpy(whole.data() + j * n + static_cast<i64>(i) * Nv, y.data() + static_cast<i64>(j) * Nv,
               -1.0, Nv);
  }
  for (i64 l = 0; l < shape.local_rows; ++l) {
    const int i = shape.global_row(l);
    for (int k = 0; k < m; ++k) {
      dist_read(X, shape.local_offset(l, u + k), y.data(), n);
      sums[k] += vec_dot(y.data(), whole.data() + i * n, n);
    }
  }
  mp_sum(sums.data(), m, 0);
  if (mp_master())
    for (int k = 0; k < m; ++k) v[k] += sums[k];
}

} // namespace molvane
