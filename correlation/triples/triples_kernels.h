// The leaf kernels of the closed-shell connected triples (triples.h): the intermediates W and W'
// of one triple (i, j, k), the energy with its diagonal derivatives and the energy weights
// V = dE/dW, V' = dE/dW', and the adjoints that turn V and V' into derivatives of the input rows.
// Node-local: no messages, no store access; scratch from the memory pool.
//
// Rows (slowest index first, the formulas of triples.h):
//   T row x   T(x,y,a,b) at (y Nv + a) Nv + b        (No Nv^2)
//   R3 row x  R3(x,a,b,c) at (a Nv + b) Nv + c       (Nv^3)
//   R1 row x  R1(x,y,l,a) at (y No + l) Nv + a       (No^2 Nv)
//   R2 row x  R2(x,y,a,b) as T                        (No Nv^2)
//   t1        t1(x,a) at x Nv + a
// W, W', V, V' are [a][b][c] arrays of Nv^3 doubles.
//
// triples_w_r: W of the triple from rows i, j, k of T, R3, R1 (ten products with the serial
//   multiply on Nv x Nv^2, Nv^2 x Nv and No x Nv^2 panels).
// triples_energy_kernel_r: V := dE/dW of the triple's E = sum D W^2 + (1/9) D U^2; e[0] += the
//   U part, e[1] += the W part; d_o[i], d_o[j], d_o[k] += dE/deo (a repeated index twice),
//   d_v += dE/dev.
// triples_w_adjoint_r: the accumulators g of rows i, j, k receive dE/d(entry) of T, R3 and R1,
//   entry by entry, given V (the raw derivative of T: the driver forms the doubles output).
// triples_w_singles_r: W' from rows i, j, k of R2 and the singles.
// triples_energy_singles_kernel_r: V := d(E + E')/dW, V' := d(E + E')/dW' with
//   E' = sum D W W' + (1/9) D U U'; e[0..3] += the U part of E, the W part of E, the U part of
//   E', the W part of E'; the diagonals of E + E'.
// triples_w_singles_adjoint_r: the R2 accumulators of rows i, j, k receive dE/dR2 and y1 one half
//   of dE/dt1, given V'.
//
// Tests: tests/correlation/test_triples.cpp (V and the diagonals against central differences of
// the kernel energy; every output of the drivers against central differences of their energy).
#pragma once

namespace molvane {

// Rows of one occupied index: the inputs (const) or their derivative accumulators.
struct triples_rows {
  const double *T = nullptr, *R3 = nullptr, *R1 = nullptr, *R2 = nullptr;
};
struct triples_accumulators {
  double *T = nullptr, *R3 = nullptr, *R1 = nullptr, *R2 = nullptr;
};

void triples_w_r(const triples_rows& ri, const triples_rows& rj, const triples_rows& rk, int i,
                 int j, int k, int No, int Nv, double* W);

void triples_energy_kernel_r(const double* W, const double* eo, const double* ev, int i, int j,
                             int k, int Nv, double* V, double e[2], double* d_o, double* d_v);

void triples_w_adjoint_r(const double* V, const triples_rows& ri, const triples_rows& rj,
                         const triples_rows& rk, const triples_accumulators& gi,
                         const triples_accumulators& gj, const triples_accumulators& gk, int i,
                         int j, int k, int No, int Nv);

void triples_w_singles_r(const triples_rows& ri, const triples_rows& rj, const triples_rows& rk,
                         const double* t1, int i, int j, int k, int Nv, double* Wp);

void triples_energy_singles_kernel_r(const double* W, const double* Wp, const double* eo,
                                     const double* ev, int i, int j, int k, int Nv, double* V,
                                     double* Vp, double e[4], double* d_o, double* d_v);

void triples_w_singles_adjoint_r(const double* Vp, const triples_rows& ri, const triples_rows& rj,
                                 const triples_rows& rk, const double* t1,
                                 const triples_accumulators& gi, const triples_accumulators& gj,
                                 const triples_accumulators& gk, double* y1, int i, int j, int k,
                                 int Nv);

// ---- Open shells (triples.h): A the spin of the same-spin pair, B the other -----------------
//
// Rows (slowest index first):
//   Taa row i (A)   [j][a][b], all A                    Tab row k (B)  [j][b][a]: j A occ, b B virt
//   Tba row j (A)   [l][a][b]: l B occ, a A, b B virt   R3aa row i     [a][b][c], all A
//   R3ab row k (B)  [d][a][c]: d, c A, a B virtual      R3ba row j (A) [d][c][a]: d, a B, c A virt
//   R1aa row i      [j][l][a], all A                    R1ab row k (B) [i][l][c]: i A, l B, c A
//   R1ba row i (A)  [k][l][a]: k B, l A occ, a B virt   R2aa row i     [j][b][c]; R2ab row k (B)
//                                                                      [j][a][c]: a B, c A virt
// W, V: same-spin [a][b][c] over NvA^3; mixed [a][b][c] with a the B virtual (NvB NvA^2).
// The adjoints add dE/d(entry) to the accumulators (the driver scales the same-spin doubles by 4
// and the mixed vvoo output by 1/4); the singles accumulators receive dE/dt1 itself.
struct triples_rows_u {
  const double *Taa = nullptr, *Tab = nullptr, *Tba = nullptr;
  const double *R3aa = nullptr, *R3ab = nullptr, *R3ba = nullptr;
  const double *R1aa = nullptr, *R1ab = nullptr, *R1ba = nullptr;
  const double *R2aa = nullptr, *R2ab = nullptr;
};
struct triples_accumulators_u {
  double *Taa = nullptr, *Tab = nullptr, *Tba = nullptr;
  double *R3aa = nullptr, *R3ab = nullptr, *R3ba = nullptr;
  double *R1aa = nullptr, *R1ab = nullptr, *R1ba = nullptr;
  double *R2aa = nullptr, *R2ab = nullptr;
};
// Counts of one call.
struct triples_counts_u {
  int NoA, NoB, NvA, NvB;
};

// Same-spin triple i > j > k (rows of the aa records of i, j, k).
void triples_w_aaa(const triples_rows_u& ri, const triples_rows_u& rj, const triples_rows_u& rk,
                   int i, int j, int k, const triples_counts_u& n, double* W);
void triples_w_adjoint_aaa(const double* V, const triples_rows_u& ri, const triples_rows_u& rj,
                           const triples_rows_u& rk, const triples_accumulators_u& gi,
                           const triples_accumulators_u& gj, const triples_accumulators_u& gk,
                           int i, int j, int k, const triples_counts_u& n);
void triples_w_singles_aaa(const triples_rows_u& ri, const triples_rows_u& rj,
                           const triples_rows_u& rk, const double* t1A, int i, int j, int k,
                           const triples_counts_u& n, double* Wp);
void triples_w_singles_adjoint_aaa(const double* Vp, const triples_rows_u& ri,
                                   const triples_rows_u& rj, const triples_rows_u& rk,
                                   const double* t1A, const triples_accumulators_u& gi,
                                   const triples_accumulators_u& gj,
                                   const triples_accumulators_u& gk, double* y1A, int i, int j,
                                   int k, const triples_counts_u& n);

// Mixed triple: i > j of spin A (rows of the aa and ba records), k of spin B (rows of the ab
// records).
void triples_w_aab(const triples_rows_u& ri, const triples_rows_u& rj, const triples_rows_u& rk,
                   int i, int j, int k, const triples_counts_u& n, double* W);
void triples_w_adjoint_aab(const double* V, const triples_rows_u& ri, const triples_rows_u& rj,
                           const triples_rows_u& rk, const triples_accumulators_u& gi,
                           const triples_accumulators_u& gj, const triples_accumulators_u& gk,
                           int i, int j, int k, const triples_counts_u& n);
void triples_w_singles_aab(const triples_rows_u& ri, const triples_rows_u& rj,
                           const triples_rows_u& rk, const double* t1A, const double* t1B, int i,
                           int j, int k, const triples_counts_u& n, double* Wp);
void triples_w_singles_adjoint_aab(const double* Vp, const triples_rows_u& ri,
                                   const triples_rows_u& rj, const triples_rows_u& rk,
                                   const double* t1A, const double* t1B,
                                   const triples_accumulators_u& gi,
                                   const triples_accumulators_u& gj,
                                   const triples_accumulators_u& gk, double* y1A, double* y1B,
                                   int i, int j, int k, const triples_counts_u& n);

// Energies: D = 1 / (eo_i + eo_j + eo_k - ev_a - ev_b - ev_c) with each index's spin; f = 1/6
// (same spin) or 1/2 (mixed): e[0] += f D w^2, V = 2 f D w; with singles also e[1] += f D w w',
// V = f (2 D w + D w'), V' = f D w. The diagonal updates s = f D^2 (w^2 + w w') go to d_o at i, j
// (spin A) and k (d_ok: A or B), to dvk at a (A or B) and to dvA at b and c.
void triples_energy_kernel_u(const double* W, const double* Wp, double f, double eijk,
                             const double* eva, const double* evA, int Nva, int NvA, double* V,
                             double* Vp, double e[2], double* occ, double* dva, double* dvA);

} // namespace molvane
