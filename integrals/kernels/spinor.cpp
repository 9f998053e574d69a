#include "integrals/kernels/spinor.h"

#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

constexpr cdouble I{0, 1};

// The non-zero entries of one table column (spinor), rows ascending: Y_0 is one real harmonic,
// Y_m (m != 0) two.
struct table_column {
  int count;
  int row[2];
  cdouble value[2];
};

// Every l's alpha part (n N values) then beta part, and their columns' non-zero entries.
struct spinor_table_data {
  cdouble* alpha[spinor_max_l + 1];
  cdouble* beta[spinor_max_l + 1];
  cdouble storage[2 * 19 * 38 * 10];
  table_column alpha_columns[spinor_max_l + 1][2 * (2 * spinor_max_l + 1)];
  table_column beta_columns[spinor_max_l + 1][2 * (2 * spinor_max_l + 1)];
};

void columns_of(const cdouble* part, int n, table_column* columns) {
  for (int c = 0; c < 2 * n; ++c) {
    table_column& col = columns[c];
    col.count = 0;
    for (int r = 0; r < n; ++r) {
      const cdouble v = part[r + c * n];
      if (v.real() == 0 && v.imag() == 0) continue;
      if (col.count == 2)
        mp_fatal("spinor table column %d of l=%d has more than two entries", c, (n - 1) / 2);
      col.row[col.count] = r;
      col.value[col.count++] = v;
    }
  }
}

int real_index(int m) { // position of S_m in the order 0, +1, -1, +2, -2, ...
  return m == 0 ? 0 : m > 0 ? 2 * m - 1 : -2 * m;
}

spinor_table_data* spinor_tables_build() {
  static spinor_table_data t;
  const double r2 = std::sqrt(0.5);
  cdouble* next = t.storage;
  for (int l = 0; l <= spinor_max_l; ++l) {
    const int n = 2 * l + 1, N = 2 * n;
    cdouble* a = t.alpha[l] = next;
    cdouble* b = t.beta[l] = next + n * N;
    next += 2 * n * N;
    for (int i = 0; i < 2 * n * N; ++i) a[i] = 0;
    // Adds coef * Y_m to column c of the part `part`.
    auto add_y = [&](cdouble* part, int c, int m, double coef) {
      if (m > l || m < -l) return;
      if (m == 0) {
        part[c * n] += coef;
        return;
      }
      const int mu = m > 0 ? m : -m;
      part[real_index(mu) + c * n] += coef * r2;
      part[real_index(-mu) + c * n] += (m > 0 ? 1.0 : -1.0) * coef * r2 * I;
    };
    for (int block = 0; block < 2; ++block) { // 0: j = l - 1/2, 1: j = l + 1/2
      const int first = block == 0 ? 0 : 2 * l;
      const int twoj = block == 0 ? 2 * l - 1 : 2 * l + 1;
      const double s = block == 0 ? -1 : 1;
      for (int k = 0; 2 * k + 1 <= twoj; ++k) {
        const int two_mu = 2 * k + 1; // mu = k + 1/2
        const int cp = first + 2 * k, cm = cp + 1;
        const double inv = 0.5 / std::sqrt(l + 0.5);
        const double up = std::sqrt(2 * l + two_mu + 1.0) * inv;   // sqrt((l + mu + 1/2)/(2l+1))
        const double down = std::sqrt(2 * l - two_mu + 1.0) * inv; // sqrt((l - mu + 1/2)/(2l+1))
        if (block == 1) {
          add_y(a, cp, k, up);
          add_y(b, cp, k + 1, down);
        } else {
          add_y(a, cp, k, -down);
          add_y(b, cp, k + 1, up);
        }
        for (int r = 0; r < n; ++r) {
          a[r + cm * n] = -s * std::conj(b[r + cp * n]);
          b[r + cm * n] = s * std::conj(a[r + cp * n]);
        }
      }
    }
    columns_of(a, n, t.alpha_columns[l]);
    columns_of(b, n, t.beta_columns[l]);
  }
  return &t;
}

const spinor_table_data& spinor_tables() {
  static const spinor_table_data* const t = spinor_tables_build();
  return *t;
}

void prepare(cdouble* D, std::int64_t size, double beta) {
  if (beta == 0)
    for (std::int64_t i = 0; i < size; ++i) D[i] = 0;
  else if (beta != 1)
    for (std::int64_t i = 0; i < size; ++i) D[i] *= beta;
}

bool zero(cdouble z) {
  return z.real() == 0 && z.imag() == 0;
}

// Tables of a shell pair, whole and by columns.
struct pair_tables {
  const cdouble *Aa, *Ab, *Ba, *Bb;
  const table_column *Ca, *Cb, *Da, *Db; // columns of Aa, Ab, Ba, Bb
  int na, nb, Na, Nb;
};

pair_tables tables_of(int la, int lb) {
  pair_tables t{};
  spinor_tables_get(&t.Aa, &t.Ab, la);
  spinor_tables_get(&t.Ba, &t.Bb, lb);
  const spinor_table_data& all = spinor_tables();
  t.Ca = all.alpha_columns[la], t.Cb = all.beta_columns[la];
  t.Da = all.alpha_columns[lb], t.Db = all.beta_columns[lb];
  t.na = 2 * la + 1, t.nb = 2 * lb + 1, t.Na = 2 * t.na, t.Nb = 2 * t.nb;
  return t;
}

// a b without the library's recovery of infinite parts (every operand here is finite), so the
// products stay inline.
inline cdouble cmul(cdouble a, cdouble b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// The products with a coupling table visit only its non-zero entries (at most two a column), in
// the order of the dense products (cmat_mult_*), so the sums are the same.
// D += alpha A B: A dense (rows x k), B a table given by its `cols` columns, D rows x cols.
void mult_by_table(const cdouble* A, const table_column* B, cdouble* D, int rows, int cols,
                   cdouble alpha) {
  for (int c = 0; c < cols; ++c) {
    cdouble* d = D + std::int64_t{rows} * c;
    for (int j = 0; j < B[c].count; ++j) {
      const cdouble f = cmul(alpha, B[c].value[j]);
      const cdouble* a = A + std::int64_t{rows} * B[c].row[j];
      for (int r = 0; r < rows; ++r) d[r] += cmul(a[r], f);
    }
  }
}

// D = beta D + A^H B: A a table given by its `rows` columns (inner x rows), B inner x cols.
void table_h_times(const table_column* A, const cdouble* B, cdouble* D, int rows, int inner,
                   int cols, double beta) {
  prepare(D, std::int64_t{rows} * cols, beta);
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < A[r].count; ++j) {
      const cdouble f = std::conj(A[r].value[j]);
      const cdouble* b = B + A[r].row[j];
      for (int c = 0; c < cols; ++c)
        D[r + std::int64_t{rows} * c] += cmul(f, b[std::int64_t{inner} * c]);
    }
}

// D = A B: A a table given by its `inner` columns (rows x inner), B inner x cols.
void table_times(const table_column* A, const cdouble* B, cdouble* D, int rows, int inner,
                 int cols) {
  prepare(D, std::int64_t{rows} * cols, 0);
  for (int k = 0; k < inner; ++k)
    for (int j = 0; j < A[k].count; ++j) {
      const cdouble f = A[k].value[j];
      const int r = A[k].row[j];
      for (int c = 0; c < cols; ++c)
        D[r + std::int64_t{rows} * c] += cmul(f, B[k + std::int64_t{inner} * c]);
    }
}

// D = beta D + alpha A B^H: A dense (rows x inner), B a table given by its `inner` columns.
void times_table_h(const cdouble* A, const table_column* B, cdouble* D, int rows, int inner,
                   int cols, cdouble alpha, double beta) {
  prepare(D, std::int64_t{rows} * cols, beta);
  for (int k = 0; k < inner; ++k)
    for (int j = 0; j < B[k].count; ++j) {
      const cdouble f = cmul(alpha, std::conj(B[k].value[j]));
      const cdouble* a = A + std::int64_t{rows} * k;
      cdouble* d = D + std::int64_t{rows} * B[k].row[j];
      for (int r = 0; r < rows; ++r) d[r] += cmul(a[r], f);
    }
}

// W = T(S, Z, X, Y) for complex n_a x n_b inputs (Z, X, Y null: scalar only); work holds
// 2 n_a N_b complex values.
void forward(cdouble* W, const cdouble* S, const cdouble* Z, const cdouble* X, const cdouble* Y,
             const pair_tables& t, cdouble* work, double beta) {
  cdouble* Ga = work;
  cdouble* Gb = work + t.na * t.Nb;
  // G_alpha = (S + iZ) B_a - (iX + Y) B_b, G_beta = (S - iZ) B_b + (Y - iX) B_a.
  prepare(work, 2 * std::int64_t{t.na} * t.Nb, 0);
  mult_by_table(S, t.Da, Ga, t.na, t.Nb, 1);
  mult_by_table(S, t.Db, Gb, t.na, t.Nb, 1);
  if (Z) {
    mult_by_table(Z, t.Da, Ga, t.na, t.Nb, I);
    mult_by_table(Z, t.Db, Gb, t.na, t.Nb, -I);
    mult_by_table(X, t.Db, Ga, t.na, t.Nb, -I);
    mult_by_table(Y, t.Db, Ga, t.na, t.Nb, -1);
    mult_by_table(Y, t.Da, Gb, t.na, t.Nb, 1);
    mult_by_table(X, t.Da, Gb, t.na, t.Nb, -I);
  }
  table_h_times(t.Ca, Ga, W, t.Na, t.na, t.Nb, beta);
  table_h_times(t.Cb, Gb, W, t.Na, t.na, t.Nb, 1);
}

// T^+ of W into complex outputs (Z null: S only); work holds 2 n_a N_b complex values.
void adjoint(const cdouble* W, cdouble* S, cdouble* Z, cdouble* X, cdouble* Y, const pair_tables& t,
             cdouble* work) {
  cdouble* Ha = work;
  cdouble* Hb = work + t.na * t.Nb;
  table_times(t.Ca, W, Ha, t.na, t.Na, t.Nb);
  table_times(t.Cb, W, Hb, t.na, t.Na, t.Nb);
  times_table_h(Ha, t.Da, S, t.na, t.Nb, t.nb, {1, 0}, 0);
  times_table_h(Hb, t.Db, S, t.na, t.Nb, t.nb, {1, 0}, 1);
  if (!Z) return;
  times_table_h(Ha, t.Da, Z, t.na, t.Nb, t.nb, {0, -1}, 0);
  times_table_h(Hb, t.Db, Z, t.na, t.Nb, t.nb, {0, 1}, 1);
  times_table_h(Ha, t.Db, X, t.na, t.Nb, t.nb, {0, 1}, 0);
  times_table_h(Hb, t.Da, X, t.na, t.Nb, t.nb, {0, 1}, 1);
  times_table_h(Hb, t.Da, Y, t.na, t.Nb, t.nb, {1, 0}, 0);
  times_table_h(Ha, t.Db, Y, t.na, t.Nb, t.nb, {-1, 0}, 1);
}

void to_complex(cdouble* z, const double* x, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) z[i] = x[i];
}
void real_part(double* x, const cdouble* z, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) x[i] = z[i].real();
}

// Sub-blocks <-> the whole N_a x N_b block.
void gather_sub(cdouble* W, const cdouble* const sub[4], int la, int lb) {
  const int Na = 4 * la + 2, Nb = 4 * lb + 2;
  for (int c = 0; c < Nb; ++c)
    for (int r = 0; r < Na; ++r) {
      const int jr = r >= 2 * la, jc = c >= 2 * lb;
      const int rows = jr ? 2 * la + 2 : 2 * la;
      const int rr = jr ? r - 2 * la : r, cc = jc ? c - 2 * lb : c;
      W[r + Na * c] = sub[jr + 2 * jc][rr + rows * cc];
    }
}
void scatter_sub(const cdouble* W, cdouble* const sub[4], int la, int lb) {
  const int Na = 4 * la + 2, Nb = 4 * lb + 2;
  for (int c = 0; c < Nb; ++c)
    for (int r = 0; r < Na; ++r) {
      const int jr = r >= 2 * la, jc = c >= 2 * lb;
      const int rows = jr ? 2 * la + 2 : 2 * la;
      const int rr = jr ? r - 2 * la : r, cc = jc ? c - 2 * lb : c;
      sub[jr + 2 * jc][rr + rows * cc] = W[r + Na * c];
    }
}

} // namespace

// ---- Complex products ------------------------------------------------------------------------

void cmat_mult_rn(const double* A, const cdouble* B, cdouble* D, int rows, int inner, int cols,
                  double alpha_re, double alpha_im, double beta) {
  prepare(D, std::int64_t{rows} * cols, beta);
  const cdouble alpha{alpha_re, alpha_im};
  for (int c = 0; c < cols; ++c)
    for (int k = 0; k < inner; ++k) {
      const cdouble b = B[k + std::int64_t{inner} * c];
      if (zero(b)) continue;
      const cdouble f = cmul(alpha, b);
      for (int r = 0; r < rows; ++r)
        D[r + std::int64_t{rows} * c] += A[r + std::int64_t{rows} * k] * f;
    }
}

void cmat_mult_hn(const cdouble* A, const cdouble* B, cdouble* D, int rows, int inner, int cols,
                  double alpha_re, double alpha_im, double beta) {
  prepare(D, std::int64_t{rows} * cols, beta);
  const cdouble alpha{alpha_re, alpha_im};
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < inner; ++k) {
      const cdouble a = A[k + std::int64_t{inner} * r];
      if (zero(a)) continue;
      const cdouble f = cmul(alpha, std::conj(a));
      for (int c = 0; c < cols; ++c)
        D[r + std::int64_t{rows} * c] += cmul(f, B[k + std::int64_t{inner} * c]);
    }
}

void cmat_mult_nn(const cdouble* A, const cdouble* B, cdouble* D, int rows, int inner, int cols,
                  double alpha_re, double alpha_im, double beta) {
  prepare(D, std::int64_t{rows} * cols, beta);
  const cdouble alpha{alpha_re, alpha_im};
  for (int k = 0; k < inner; ++k)
    for (int r = 0; r < rows; ++r) {
      const cdouble a = A[r + std::int64_t{rows} * k];
      if (zero(a)) continue;
      const cdouble f = cmul(alpha, a);
      for (int c = 0; c < cols; ++c)
        D[r + std::int64_t{rows} * c] += cmul(f, B[k + std::int64_t{inner} * c]);
    }
}

void cmat_mult_nh_real(const cdouble* A, const cdouble* B, double* D, int rows, int inner, int cols,
                       double alpha_re, double alpha_im, double beta) {
  const std::int64_t size = std::int64_t{rows} * cols;
  if (beta == 0)
    for (std::int64_t i = 0; i < size; ++i) D[i] = 0;
  else if (beta != 1)
    for (std::int64_t i = 0; i < size; ++i) D[i] *= beta;
  const cdouble alpha{alpha_re, alpha_im};
  for (int c = 0; c < cols; ++c)
    for (int k = 0; k < inner; ++k) {
      const cdouble b = B[c + std::int64_t{cols} * k];
      if (zero(b)) continue;
      const cdouble f = cmul(alpha, std::conj(b));
      for (int r = 0; r < rows; ++r)
        D[r + std::int64_t{rows} * c] += cmul(A[r + std::int64_t{rows} * k], f).real();
    }
}

void cmat_mult_nh(const cdouble* A, const cdouble* B, cdouble* D, int rows, int inner, int cols,
                  double alpha_re, double alpha_im, double beta) {
  prepare(D, std::int64_t{rows} * cols, beta);
  const cdouble alpha{alpha_re, alpha_im};
  for (int c = 0; c < cols; ++c)
    for (int k = 0; k < inner; ++k) {
      const cdouble b = B[c + std::int64_t{cols} * k];
      if (zero(b)) continue;
      const cdouble f = cmul(alpha, std::conj(b));
      for (int r = 0; r < rows; ++r)
        D[r + std::int64_t{rows} * c] += cmul(A[r + std::int64_t{rows} * k], f);
    }
}

void spinor_tables_get(const cdouble** alpha, const cdouble** beta, int l) {
  const spinor_table_data& t = spinor_tables();
  *alpha = t.alpha[l];
  *beta = t.beta[l];
}

// ---- Two-index blocks ------------------------------------------------------------------------

namespace {

// One pool block for a pair transform: W, the four real inputs as complex, the outputs, and
// the products' work.
struct pair_work {
  mem_array<cdouble> mem;
  cdouble *W, *in[4], *out[4], *work;
  pair_work(const pair_tables& t)
      : mem(std::int64_t{t.Na} * t.Nb + 8 * std::int64_t{t.na} * t.nb +
            2 * std::int64_t{t.na} * t.Nb) {
    cdouble* p = mem.data();
    W = p, p += t.Na * t.Nb;
    for (auto& x : in) x = p, p += t.na * t.nb;
    for (auto& x : out) x = p, p += t.na * t.nb;
    work = p;
  }
};

} // namespace

void spinor_pair_transform(cdouble* mm, cdouble* pm, cdouble* mp, cdouble* pp, double* M, int la,
                           int lb, int direction) {
  const pair_tables t = tables_of(la, lb);
  pair_work w(t);
  cdouble* const sub[4] = {mm, pm, mp, pp};
  const std::int64_t n = std::int64_t{t.na} * t.nb;
  if (direction <= 0) {
    gather_sub(w.W, sub, la, lb);
    adjoint(w.W, w.out[0], nullptr, nullptr, nullptr, t, w.work);
    real_part(M, w.out[0], n);
    return;
  }
  to_complex(w.in[0], M, n);
  forward(w.W, w.in[0], nullptr, nullptr, nullptr, t, w.work, 0);
  scatter_sub(w.W, sub, la, lb);
}

void spinor_pair_transform_spin(cdouble* mm, cdouble* pm, cdouble* mp, cdouble* pp, double* Z,
                                double* X, double* Y, int la, int lb, int direction) {
  const pair_tables t = tables_of(la, lb);
  pair_work w(t);
  cdouble* const sub[4] = {mm, pm, mp, pp};
  const std::int64_t n = std::int64_t{t.na} * t.nb;
  if (direction <= 0) {
    gather_sub(w.W, sub, la, lb);
    adjoint(w.W, w.out[0], w.out[1], w.out[2], w.out[3], t, w.work);
    real_part(Z, w.out[1], n);
    real_part(X, w.out[2], n);
    real_part(Y, w.out[3], n);
    return;
  }
  gather_sub(w.W, sub, la, lb);
  for (std::int64_t i = 0; i < n; ++i) w.in[0][i] = 0;
  to_complex(w.in[1], Z, n);
  to_complex(w.in[2], X, n);
  to_complex(w.in[3], Y, n);
  forward(w.W, w.in[0], w.in[1], w.in[2], w.in[3], t, w.work, 1);
  scatter_sub(w.W, sub, la, lb);
}

// ---- Batched one-side transforms -------------------------------------------------------------

namespace {

// g += s f for `count` reals s and one complex f (real or imaginary for the tables' entries), g
// as its real and imaginary parts.
void axpy_real_complex(double* g_re, double* g_im, const double* s, cdouble f, int count) {
  const double fr = f.real(), fi = f.imag();
  if (fr != 0)
    for (int i = 0; i < count; ++i) g_re[i] += s[i] * fr;
  if (fi != 0)
    for (int i = 0; i < count; ++i) g_im[i] += s[i] * fi;
}

// w += h g for `count` complex g and one complex h, all as real and imaginary parts.
void axpy_complex(double* w_re, double* w_im, const double* g_re, const double* g_im, cdouble h,
                  int count) {
  const double hr = h.real(), hi = h.imag();
  if (hi == 0) {
    for (int i = 0; i < count; ++i) w_re[i] += hr * g_re[i];
    for (int i = 0; i < count; ++i) w_im[i] += hr * g_im[i];
  } else if (hr == 0) {
    for (int i = 0; i < count; ++i) w_re[i] -= hi * g_im[i];
    for (int i = 0; i < count; ++i) w_im[i] += hi * g_re[i];
  } else {
    for (int i = 0; i < count; ++i) w_re[i] += hr * g_re[i] - hi * g_im[i];
    for (int i = 0; i < count; ++i) w_im[i] += hr * g_im[i] + hi * g_re[i];
  }
}

} // namespace

// The steps of forward() on whole rows: the real inputs are read in place (count index fastest),
// G_alpha and G_beta are kept as real and imaginary parts per (a, c') with the count index
// fastest, and each table entry (real or imaginary) costs two real products per row element at
// most. The terms are summed in the order of forward().
// Only output rows [r0, r1) and columns [c0, c1) are formed; they are added to `out` (add) or
// written over it.
namespace {
void triplet_transform(cdouble* out, const double* S, const double* Z, const double* X,
                       const double* Y, const pair_tables& t, int count, int r0, int r1, int c0,
                       int c1, bool add_to) {
  if (count <= 0) return;
  const std::int64_t cn = count, g_size = 2 * cn * t.na * t.Nb;
  mem_array<double> mem(2 * g_size + 2 * cn);
  double* Ga = mem.data(); // (re, im) rows of each (a, c'), a fastest
  double* Gb = Ga + g_size;
  double* w_re = Gb + g_size;
  double* w_im = w_re + cn;
  for (double* G : {Ga, Gb}) // the columns [c0, c1)
    for (std::int64_t k = 2 * cn * t.na * c0; k < 2 * cn * t.na * c1; ++k) G[k] = 0;
  // Column c' of G += input (rows a, count each) times table column c' of D, times alpha.
  auto add = [&](double* G, const double* in, const table_column* D, cdouble alpha) {
    for (int c = c0; c < c1; ++c)
      for (int j = 0; j < D[c].count; ++j) {
        const cdouble f = cmul(alpha, D[c].value[j]);
        const double* src = in + cn * t.na * D[c].row[j];
        for (int a = 0; a < t.na; ++a) {
          double* g = G + 2 * cn * (a + std::int64_t{t.na} * c);
          axpy_real_complex(g, g + cn, src + cn * a, f, count);
        }
      }
  };
  add(Ga, S, t.Da, 1);
  add(Gb, S, t.Db, 1);
  if (Z) {
    add(Ga, Z, t.Da, I);
    add(Gb, Z, t.Db, -I);
    add(Ga, X, t.Db, -I);
    add(Ga, Y, t.Db, -1);
    add(Gb, Y, t.Da, 1);
    add(Gb, X, t.Da, -I);
  }
  // W = A_a^H G_alpha + A_b^H G_beta, element by element.
  for (int c = c0; c < c1; ++c)
    for (int r = r0; r < r1; ++r) {
      for (int i = 0; i < count; ++i) w_re[i] = w_im[i] = 0;
      for (int part = 0; part < 2; ++part) {
        const table_column& col = (part == 0 ? t.Ca : t.Cb)[r];
        const double* G = part == 0 ? Ga : Gb;
        for (int j = 0; j < col.count; ++j) {
          const double* g = G + 2 * cn * (col.row[j] + std::int64_t{t.na} * c);
          axpy_complex(w_re, w_im, g, g + cn, std::conj(col.value[j]), count);
        }
      }
      cdouble* o = out + cn * (r + std::int64_t{t.Na} * c);
      if (add_to)
        for (int i = 0; i < count; ++i) o[i] += cdouble{w_re[i], w_im[i]};
      else
        for (int i = 0; i < count; ++i) o[i] = {w_re[i], w_im[i]};
    }
}
} // namespace

void spinor_triplet_transform(cdouble* out, const double* S, const double* Z, const double* X,
                              const double* Y, int la, int lb, int count) {
  const pair_tables t = tables_of(la, lb);
  triplet_transform(out, S, Z, X, Y, t, count, 0, t.Na, 0, t.Nb, false);
}

void spinor_triplet_transform_add(cdouble* out, const double* S, const double* Z, const double* X,
                                  const double* Y, int la, int lb, int count, int jrow, int jcol) {
  const pair_tables t = tables_of(la, lb);
  const int r0 = jrow ? 2 * la : 0, r1 = jrow ? t.Na : 2 * la;
  const int c0 = jcol ? 2 * lb : 0, c1 = jcol ? t.Nb : 2 * lb;
  triplet_transform(out, S, Z, X, Y, t, count, r0, r1, c0, c1, true);
}

void spinor_bra_transform(cdouble* out, const double* S, const double* Z, const double* X,
                          const double* Y, int la, int lb, int count) {
  if (!out) return;
  const pair_tables t = tables_of(la, lb);
  pair_work w(t);
  const std::int64_t n = std::int64_t{t.na} * t.nb, N = std::int64_t{t.Na} * t.Nb;
  for (int k = 0; k < count; ++k) {
    to_complex(w.in[0], S + k * n, n);
    if (Z) {
      to_complex(w.in[1], Z + k * n, n);
      to_complex(w.in[2], X + k * n, n);
      to_complex(w.in[3], Y + k * n, n);
    }
    forward(out + k * N, w.in[0], Z ? w.in[1] : nullptr, w.in[2], w.in[3], t, w.work, 0);
  }
}

void spinor_bra_transform_adjoint(const cdouble* in, double* S, double* Z, double* X, double* Y,
                                  int la, int lb, int count) {
  if (!in) return;
  const pair_tables t = tables_of(la, lb);
  pair_work w(t);
  const std::int64_t n = std::int64_t{t.na} * t.nb, N = std::int64_t{t.Na} * t.Nb;
  for (int k = 0; k < count; ++k) {
    adjoint(in + k * N, w.out[0], Z ? w.out[1] : nullptr, w.out[2], w.out[3], t, w.work);
    real_part(S + k * n, w.out[0], n);
    if (Z) {
      real_part(Z + k * n, w.out[1], n);
      real_part(X + k * n, w.out[2], n);
      real_part(Y + k * n, w.out[3], n);
    }
  }
}

void spinor_ket_transform(cdouble* out, const cdouble* S, const cdouble* Z, const cdouble* X,
                          const cdouble* Y, int lc, int ld, int count) {
  const pair_tables t = tables_of(lc, ld);
  const std::int64_t n = std::int64_t{t.na} * t.nb, N = std::int64_t{t.Na} * t.Nb;
  mem_array<cdouble> mem(8 * n + 2 * N + 2 * std::int64_t{t.na} * t.Nb);
  cdouble* rows = mem.data(); // 4 gathered rows, then their conjugates
  cdouble* W = rows + 8 * n;  // two spinor blocks
  cdouble* work = W + 2 * N;
  const cdouble* src[4] = {S, Z, X, Y};
  const int groups = Z ? 4 : 1;
  for (int i = 0; i < count; ++i) {
    for (int g = 0; g < groups; ++g)
      for (std::int64_t k = 0; k < n; ++k) {
        rows[g * n + k] = src[g][i + std::int64_t{count} * k];
        rows[(4 + g) * n + k] = std::conj(rows[g * n + k]);
      }
    for (int f = 0; f < 2; ++f) {
      const cdouble* r = rows + 4 * f * n;
      forward(W + f * N, r, Z ? r + n : nullptr, r + 2 * n, r + 3 * n, t, work, 0);
    }
    for (std::int64_t k = 0; k < N; ++k) {
      out[2 * i + 2 * std::int64_t{count} * k] = W[k];
      out[2 * i + 1 + 2 * std::int64_t{count} * k] = W[N + k];
    }
  }
}

void spinor_ket_transform_adjoint(const cdouble* in, cdouble* S, cdouble* Z, cdouble* X, cdouble* Y,
                                  int lc, int ld, int count) {
  const pair_tables t = tables_of(lc, ld);
  const std::int64_t n = std::int64_t{t.na} * t.nb, N = std::int64_t{t.Na} * t.Nb;
  mem_array<cdouble> mem(2 * N + 8 * n + 2 * std::int64_t{t.na} * t.Nb);
  cdouble* W = mem.data();
  cdouble* comp = W + 2 * N; // 4 components of each of the two rows
  cdouble* work = comp + 8 * n;
  cdouble* dst[4] = {S, Z, X, Y};
  const int groups = Z ? 4 : 1;
  for (int i = 0; i < count; ++i) {
    for (std::int64_t k = 0; k < N; ++k) {
      W[k] = in[2 * i + 2 * std::int64_t{count} * k];
      W[N + k] = in[2 * i + 1 + 2 * std::int64_t{count} * k];
    }
    for (int f = 0; f < 2; ++f) {
      cdouble* c = comp + 4 * f * n;
      adjoint(W + f * N, c, Z ? c + n : nullptr, c + 2 * n, c + 3 * n, t, work);
    }
    for (int g = 0; g < groups; ++g)
      for (std::int64_t k = 0; k < n; ++k)
        dst[g][i + std::int64_t{count} * k] = comp[g * n + k] + std::conj(comp[(4 + g) * n + k]);
  }
}

// ---- Four-index blocks -----------------------------------------------------------------------

void spinor_quartet_transform(cdouble* out, const double* const blocks[16], int la, int lb, int lc,
                              int ld) {
  const std::int64_t kets = std::int64_t{2 * lc + 1} * (2 * ld + 1);
  const std::int64_t bras = std::int64_t{4 * la + 2} * (4 * lb + 2);
  const int groups = blocks[4] ? 4 : 1;
  mem_array<cdouble> G(4 * bras * kets);
  for (int g = 0; g < groups; ++g) {
    const double* const* b = blocks + 4 * g;
    spinor_bra_transform(G.data() + g * bras * kets, b[0], b[1], b[2], b[3], la, lb,
                         static_cast<int>(kets));
  }
  const cdouble* g0 = G.data();
  spinor_ket_transform(out, g0, groups == 4 ? g0 + bras * kets : nullptr, g0 + 2 * bras * kets,
                       g0 + 3 * bras * kets, lc, ld, static_cast<int>(bras));
}

void spinor_quartet_transform_adjoint(const cdouble* in, double* const blocks[16], int la, int lb,
                                      int lc, int ld) {
  const std::int64_t kets = std::int64_t{2 * lc + 1} * (2 * ld + 1);
  const std::int64_t bras = std::int64_t{4 * la + 2} * (4 * lb + 2);
  const int groups = blocks[4] ? 4 : 1;
  mem_array<cdouble> G(4 * bras * kets);
  cdouble* g0 = G.data();
  spinor_ket_transform_adjoint(in, g0, groups == 4 ? g0 + bras * kets : nullptr,
                               g0 + 2 * bras * kets, g0 + 3 * bras * kets, lc, ld,
                               static_cast<int>(bras));
  for (int g = 0; g < groups; ++g) {
    double* const* b = blocks + 4 * g;
    spinor_bra_transform_adjoint(g0 + g * bras * kets, b[0], b[1], b[2], b[3], la, lb,
                                 static_cast<int>(kets));
  }
}

} // namespace molvane
