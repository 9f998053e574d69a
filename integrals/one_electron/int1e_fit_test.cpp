/*
 * Computes overlaps of three contracted functions and uses them to test how well fitting functions
 * reproduce products of orbital functions. Both fit routines follow one path: orbital overlap Q,
 * three-function overlaps P, packed fit-function overlap S and charges q are laid out in one
 * scratch array, the coefficients are solved from S and P, and the charge of each fitted product
 * is taken off Q. The two-centre routine first merges the fit functions of both atoms into a
 * single set. Columns of P and of the coefficients must run in the element order of Q, because the
 * subtraction pairs them by one index.
 */
#include "integrals/one_electron/int1e_fit_test.h"

#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/sph_transform.h"
#include "integrals/kernels/tables_1d.h"
#include "integrals/one_electron/int1e_kernels.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/print.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr int table_size = ovl1d_plane;

int cartesians(int l) {
  return (l + 1) * (l + 2) / 2;
}

// True when shell s of block X uses primitive k (set 1).
bool uses(const basis_atom_block& X, int k, int s) {
  // Coefficients lie in rows of nc shells per primitive. An exact zero marks a shell that does not
  // contain the primitive, so no tolerance is wanted here.
  return X.coef[0][i64{k} * X.nc + s] != 0.0;
}

// The packed overlap of one atom's functions with themselves (n (n+1) / 2).
void packed_overlap(const double* centre, const basis_atom_block& X, double* packed,
                    double threshold) {
  const int n = X.nf;
  mem_array<double> full(i64{n} * n);
  // Both sides are the same block on the same centre, so the matrix is symmetric and its lower
  // triangle is enough. Element (2, 1) goes to 2 * 3 / 2 + 1 = 4.
  int1e_kern_overlap(full.data(), X, X, centre, centre, threshold);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) packed[i64{i} * (i + 1) / 2 + j] = full[i64{j} * n + i];
}

// c := S^-1 P for the packed overlap S of order m (destroyed) and P of m x cols (column k at
// k m), through the eigenvectors of S scaled by 1/sqrt|lambda|.
void fit_coefficients(double* S, const double* P, double* c, int m, i64 cols) {
  // One allocation holds the eigenvectors V (m x m), the inverse (m x m) and the m eigenvalues.
  mem_array<double> work(2 * i64{m} * m + m);
  double* V = work.data();
  double* inverse = V + i64{m} * m;
  double* e = inverse + i64{m} * m;
  // With column k of V scaled by 1/sqrt|lambda_k|, V V^T is the inverse of S. For m = 1 and S = 4
  // the vector 1 becomes 1/2 and the product 1/4. The fit functions must be linearly independent,
  // since a zero eigenvalue has no inverse.
  jacobi(S, V, e, m, 0);
  mat_scale_vectors(V, e, m, m, 1);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      double x = 0.0;
      for (int k = 0; k < m; ++k) x += V[i64{k} * m + i] * V[i64{k} * m + j];
      inverse[i64{j} * m + i] = x;
    }
  // P and c must not overlap: c(0, k) is written before the whole column k of P has been read for
  // the next row.
  for (i64 k = 0; k < cols; ++k)
    for (int i = 0; i < m; ++i) {
      double x = 0.0;
      for (int j = 0; j < m; ++j) x += inverse[i64{j} * m + i] * P[k * m + j];
      c[k * m + i] = x;
    }
}

// Q(k) -= sum_f c(f, k) q(f) for k < cols.
void subtract_charges(double* Q, const double* c, const double* q, int m, i64 cols) {
  // Column k of c dotted with the charges is the integral of the fitted product k. Q is read as a
  // plain list, so its element k has to be the same orbital pair as column k of c.
  for (i64 k = 0; k < cols; ++k) Q[k] -= vec_dot(c + k * m, q, m);
}

} // namespace

// Forms the Cartesian products first, then transforms f and afterwards a and b. Functions b and f
// share a centre, so their powers simply add and a two-index table per axis is enough.
void int1e_blk_overlap3(double* out, const double* sx, const double* sy, const double* sz,
                        int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb, int lf) {
  const int ca = cartesians(la), cb = cartesians(lb), cf = cartesians(lf);
  const int na = 2 * la + 1, nb = 2 * lb + 1, nf = 2 * lf + 1;
  // The last two areas hold one a-b plane each, before and after its transformation. Cartesian
  // size is enough for the spherical plane, as 2l + 1 never exceeds (l + 1)(l + 2) / 2.
  mem_array<double> work(i64{cf} * ca * cb + i64{nf} * ca * cb + 2 * i64{ca} * cb);
  double* cart = work.data();               // (f, a, b) Cartesian
  double* mixed = cart + i64{cf} * ca * cb; // (f spherical, a, b)
  double* block = mixed + i64{nf} * ca * cb;
  double* sph = block + i64{ca} * cb;
  for (int b = 0; b < cb; ++b)
    for (int a = 0; a < ca; ++a) {
      const int ax = px[la][a], ay = py[la][a], az = pz[la][a];
      double* row = cart + i64{cf} * (a + i64{ca} * b);
      for (int f = 0; f < cf; ++f) {
        const int jx = px[lb][b] + px[lf][f], jy = py[lb][b] + py[lf][f],
                  jz = pz[lb][b] + pz[lf][f];
        // The a power is the fast index with stride 23. With a = s, b = x and f = x the x factor
        // is entry 0 + 23 * 2 = 46.
        row[f] = sx[ax + 23 * jx] * sy[ay + 23 * jy] * sz[az + 23 * jz];
      }
      // Keeping f fastest makes each row contiguous, so it can be transformed in place of the
      // loop; for lf = 2 six Cartesian values become five.
      sph_transform(row, mixed + i64{nf} * (a + i64{ca} * b), lf, 0);
    }
  // The a-b transformation needs a contiguous plane, while f is the fast index of the mixed array.
  // Each spherical f is therefore gathered into a plane, transformed and scattered back with
  // stride nf.
  for (int f = 0; f < nf; ++f) {
    for (int b = 0; b < cb; ++b)
      for (int a = 0; a < ca; ++a) block[a + i64{ca} * b] = mixed[f + nf * (a + i64{ca} * b)];
    sph_transform_block(block, sph, la, lb, 0);
    for (int b = 0; b < nb; ++b)
      for (int a = 0; a < na; ++a) out[f + nf * (a + i64{na} * b)] = sph[a + i64{na} * b];
  }
}

// Loops over primitive triples, builds one set of axis tables for each that survives screening,
// and adds the resulting blocks into the contracted shells. B and F must sit on the same centre
// cb, since their exponents are merged into one.
void int1e_kern_overlap3(const double* ca, const double* cb, const basis_atom_block& A,
                         const basis_atom_block& B, const basis_atom_block& F, double* out,
                         int layout, double threshold) {
  const int nA = A.nf, nB = B.nf, nF = F.nf;
  vec_fill(out, 0.0, i64{nF} * nA * nB);
  const double X[3] = {ca[0] - cb[0], ca[1] - cb[1], ca[2] - cb[2]};
  const double r2 = X[0] * X[0] + X[1] * X[1] + X[2] * X[2];
  // A threshold of 1e-10 gives a cut of about 23.03, to be compared with the exponent g of the
  // Gaussian prefactor.
  const double cut = threshold > 0 ? -std::log(threshold) : 50.0;
  const double pi_3_2 = std::numbers::pi * std::sqrt(std::numbers::pi);
  int1e_powers px, py, pz;
  cart_tables_get(&px, &py, &pz, nullptr, nullptr);
  // Three axis tables are followed by one spherical block, sized for L = 9 on all three functions
  // (2 * 9 + 1 = 19).
  mem_array<double> work(3 * i64{table_size} + 19 * 19 * 19);
  double* tab = work.data();
  double* blk = tab + 3 * table_size;
  for (int q = 0; q < B.na; ++q) {
    const double b = B.exponent[q];
    for (int r = 0; r < A.na; ++r) {
      const double a = A.exponent[r];
      for (int t = 0; t < F.na; ++t) {
        // For a = 1, b = f = 0.5 and r2 = 2 this gives bf = 1, p = 2 and g = 1. The triple is
        // skipped with continue, not break, because nothing here requires sorted exponents.
        const double bf = b + F.exponent[t], p = a + bf, g = a * bf * r2 / p;
        if (g > cut) continue;
        for (int axis = 0; axis < 3; ++axis) {
          double* s = tab + axis * table_size;
          // The full prefactor is put into the z table alone. The block multiplies one entry from
          // each axis, so the factor enters exactly once.
          s[0] = axis == 2 ? pi_3_2 * std::exp(-g) / (p * std::sqrt(p)) : 1.0;
          // The table reaches the highest a power and the highest summed b and f power of this
          // triple, so it serves all the angular momentum combinations below.
          kern_ovl1d_table(s, a, bf, X[axis], A.max_l[r], B.max_l[q] + F.max_l[t], 0);
        }
        for (int lb = B.min_l[q]; lb <= B.max_l[q]; ++lb)
          for (int la = A.min_l[r]; la <= A.max_l[r]; ++la)
            for (int lf = F.min_l[t]; lf <= F.max_l[t]; ++lf) {
              // The block depends on the primitives and angular momenta but not on the
              // contraction. It is built at the first shell triple that needs it and reused with
              // other coefficients for the rest.
              bool built = false;
              const int sa_n = 2 * la + 1, sb_n = 2 * lb + 1, sf_n = 2 * lf + 1;
              for (int sb = B.shells_cum[lb]; sb < B.shells_cum[lb + 1]; ++sb) {
                if (!uses(B, q, sb)) continue;
                for (int sa = A.shells_cum[la]; sa < A.shells_cum[la + 1]; ++sa) {
                  if (!uses(A, r, sa)) continue;
                  for (int sf = F.shells_cum[lf]; sf < F.shells_cum[lf + 1]; ++sf) {
                    if (!uses(F, t, sf)) continue;
                    if (!built) {
                      int1e_blk_overlap3(blk, tab, tab + table_size, tab + 2 * table_size, px, py,
                                         pz, la, lb, lf);
                      built = true;
                    }
                    const double c = A.coef[0][i64{r} * A.nc + sa] * B.coef[0][i64{q} * B.nc + sb] *
                                     F.coef[0][i64{t} * F.nc + sf];
                    // The block itself keeps the order f, a, b in both cases. For the other layout
                    // the target dimensions, offsets and sizes name b before a, and the last
                    // argument changes to -1.
                    if (layout == 1)
                      mat_add_block3(out, blk, c, nF, nA, F.shell_first[sf], A.shell_first[sa],
                                     B.shell_first[sb], sf_n, sa_n, sb_n, 1);
                    else
                      mat_add_block3(out, blk, c, nF, nB, F.shell_first[sf], B.shell_first[sb],
                                     A.shell_first[sa], sf_n, sb_n, sa_n, -1);
                  }
                }
              }
            }
      }
    }
  }
}

void int1e_atomic_fit_test(const double* centre, const basis_atom_block& orbital,
                           const basis_atom_block& fit, double* out, double threshold) {
  const int n = orbital.nf, m = fit.nf;
  const i64 nn = i64{n} * n;
  // For n = 2 and m = 3 the parts take 4, 12, 6 and 3 doubles, 25 in all.
  mem_array<double> work(nn + i64{m} * nn + i64{m} * (m + 1) / 2 + m);
  double* Q = work.data();
  double* P = Q + nn;
  double* S = P + i64{m} * nn;
  double* q = S + i64{m} * (m + 1) / 2;
  int1e_kern_overlap(Q, orbital, orbital, centre, centre, threshold);
  // Layout 1 puts the first orbital ahead of the second, which is the column-major order of Q.
  int1e_kern_overlap3(centre, centre, orbital, orbital, fit, P, 1, threshold);
  packed_overlap(centre, fit, S, threshold);
  int1e_kern_charge(fit, q);
  std::printf("Q:\n");
  print_matrix(Q, n, n);
  std::printf("P:\n");
  print_matrix(P, m, int(nn));
  // S is destroyed here, and out must hold m * n * n doubles.
  fit_coefficients(S, P, out, m, nn);
  subtract_charges(Q, out, q, m, nn);
  std::printf("Q:\n");
  print_matrix(Q, n, n);
}

void int1e_atomic_fit_test_b(const double* centre1, const double* centre2,
                             const basis_atom_block& orbital1, const basis_atom_block& orbital2,
                             const basis_atom_block& fit1, const basis_atom_block& fit2,
                             double* out, double threshold) {
  const int n1 = orbital1.nf, n2 = orbital2.nf, m1 = fit1.nf, m2 = fit2.nf, m = m1 + m2;
  const i64 cols = i64{n1} * n2;
  // The square buffer is sized for the larger fit set because it serves both same-centre overlaps
  // in turn.
  mem_array<double> work(cols + 2 * i64{m} * cols + i64{m} * (m + 1) / 2 + m +
                         i64{std::max(m1, m2)} * std::max(m1, m2) + i64{m1} * m2);
  double* Q = work.data();
  double* P = Q + cols;
  double* part = P + i64{m} * cols;
  double* S = part + i64{m} * cols;
  double* q = S + i64{m} * (m + 1) / 2;
  double* same = q + m;
  double* cross = same + i64{std::max(m1, m2)} * std::max(m1, m2);
  int1e_kern_overlap(Q, orbital1, orbital2, centre1, centre2, threshold);
  // Rows of atom 1's fit functions: atom 2's orbitals on the first centre, layout -1 gives
  // (fit, orbital of atom 1, orbital of atom 2); rows of atom 2's with layout 1.
  int1e_kern_overlap3(centre2, centre1, orbital2, orbital1, fit1, part, -1, threshold);
  // Both batches run over atom 1's orbitals before atom 2's, so column k means the same pair in
  // each. The second batch starts after the m1 * cols values of the first.
  int1e_kern_overlap3(centre1, centre2, orbital1, orbital2, fit2, part + i64{m1} * cols, 1,
                      threshold);
  // Stacks the two batches into columns of m rows. With m1 = 2, m2 = 3 and k = 1, P[5..6] come
  // from part[2..3] and P[7..9] from the second batch at 3..5.
  for (i64 k = 0; k < cols; ++k) {
    for (int f = 0; f < m1; ++f) P[k * m + f] = part[k * m1 + f];
    for (int f = 0; f < m2; ++f) P[k * m + m1 + f] = part[i64{m1} * cols + k * m2 + f];
  }
  // The fit-function overlap over both sets, packed: blocks (1,1), (2,1) and (2,2).
  const auto put = [&](int i, int j, double x) { S[i64{i} * (i + 1) / 2 + j] = x; };
  int1e_kern_overlap(same, fit1, fit1, centre1, centre1, threshold);
  for (int i = 0; i < m1; ++i)
    for (int j = 0; j <= i; ++j) put(i, j, same[i64{j} * m1 + i]);
  int1e_kern_overlap(cross, fit1, fit2, centre1, centre2, threshold);
  // The cross overlap has atom 1's function fastest, whereas the packed lower triangle needs atom
  // 2's functions as rows. The element is therefore read transposed.
  for (int i = 0; i < m2; ++i)
    for (int j = 0; j < m1; ++j) put(m1 + i, j, cross[i64{i} * m1 + j]);
  // Overwrites the overlap of the first set, which has already been packed; the stride is now m2.
  int1e_kern_overlap(same, fit2, fit2, centre2, centre2, threshold);
  for (int i = 0; i < m2; ++i)
    for (int j = 0; j <= i; ++j) put(m1 + i, m1 + j, same[i64{j} * m2 + i]);
  // The charges follow the row order of P and S: atom 1's functions, then atom 2's.
  int1e_kern_charge(fit1, q);
  int1e_kern_charge(fit2, q + m1);
  fit_coefficients(S, P, out, m, cols);
  subtract_charges(Q, out, q, m, cols);
  std::printf("Q:\n");
  print_matrix(Q, n1, n2);
}

} // namespace molvane
