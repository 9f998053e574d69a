/*
 * Finds the lowest closed-shell single excitations from molecular-orbital integrals whose rows,
 * one per occupied orbital, are spread over the processes. corr_cis builds the diagonal, picks
 * unit vectors from it, then alternates corr_cis_sigma with the subspace solver until no vector is
 * added or the space is full. Each process works through its own rows, and the partial results are
 * summed on node 0, which reads the trial vectors and writes the products.
 */
#include "correlation/cis/cis_mo.h"

#include "correlation/amplitudes/record_stack.h"
#include "correlation/cis/cis.h"
#include "correlation/kernels/cc_kernel_support.h"
#include "linalg/matvec.h"
#include "linalg/vec.h"
#include "properties/resp_solvers.h"
#include "runtime/mp.h"
#include "scf/orbital_gaps.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace molvane {

using cc::i64;

void corr_cis_diagonal(std::string_view vvoo, std::string_view vovo, std::string_view eo,
                       std::string_view ev, std::string_view out, int No, int Nv) {
  const dist_shape s = cc::doubles_shape(No, Nv);
  const i64 vo = i64{No} * Nv, vv = i64{Nv} * Nv;
  cc::work_block w({No, vo, vo, Nv, vv});
  double *e_o = w[0], *b = w[1], *c = w[2], *e_v = w[3], *block = w[4];
  // A process fills just the entries of its own rows; the zeros elsewhere make the sum below
  // deliver each entry once.
  vec_fill(b, 0.0, vo);
  vec_fill(c, 0.0, vo);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    cc::read_row(vvoo, s, i, block, i * vv, vv);
    // Stepping by Nv + 1 walks the diagonal of the block: with Nv = 4, a = 2 takes entry 10, which
    // is row 2, column 2.
    for (int a = 0; a < Nv; ++a) b[i * Nv + a] = block[a * (Nv + 1)];
    cc::read_row(vovo, s, i, block, i * vv, vv);
    for (int a = 0; a < Nv; ++a) c[i * Nv + a] = block[a * (Nv + 1)];
  }
  mp_sum(b, vo, 0);
  mp_sum(c, vo, 0);
  if (!mp_master()) return;
  dist_read(eo, 0, e_o, No);
  dist_read(ev, 0, e_v, Nv);
  // c := 2 b - c, then the orbital-energy gaps added.
  vec_scale(c, -1.0, vo);
  vec_axpy(c, b, 2.0, vo);
  // Without an input vector the bare gaps replace b, so this must follow the line above, which
  // still needs the integrals in b.
  gap_mult(b, nullptr, e_o, e_v, No, Nv);
  vec_axpy(c, b, 1.0, vo);
  dist_write(out, 0, c, vo);
}

void corr_cis_sigma(std::string_view vvoo, std::string_view vovo, std::string_view eo,
                    std::string_view ev, std::string_view trial, std::string_view product,
                    int first, int count, int No, int Nv) {
  if (count <= 0) return;
  const dist_shape s = cc::doubles_shape(No, Nv);
  const i64 vo = i64{No} * Nv, vv = i64{Nv} * Nv, all = vo * count;
  cc::work_block w({s.row, all, all, No, Nv});
  double *row = w[0], *t = w[1], *sigma = w[2], *e_o = w[3], *e_v = w[4];
  if (mp_master()) dist_read(trial, first * vo, t, all);
  mp_bcast(t, all, 0);
  // Row i contributes to sigma for every j, so each process accumulates into a full-size array,
  // whichever rows it holds.
  vec_fill(sigma, 0.0, all);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    // 2 B_ij t_k(., i), then -C_ij^T t_k(., i), into sigma_k(., j).
    cc::read_row(vvoo, s, i, row);
    for (int j = 0; j < No; ++j)
      for (int k = 0; k < count; ++k)
        mat_vec(row + j * vv, t + k * vo + i64{i} * Nv, sigma + k * vo + i64{j} * Nv, Nv, Nv,
                mode_dense, 2.0, 1.0);
    cc::read_row(vovo, s, i, row);
    for (int j = 0; j < No; ++j)
      for (int k = 0; k < count; ++k)
        mat_vec(row + j * vv, t + k * vo + i64{i} * Nv, sigma + k * vo + i64{j} * Nv, Nv, Nv,
                mode_transposed, -1.0, 1.0);
  }
  mp_sum(sigma, all, 0);
  if (!mp_master()) return;
  dist_read(eo, 0, e_o, No);
  dist_read(ev, 0, e_v, Nv);
  // The gaps are added after the sum, on node 0 alone; added by each process before it, they would
  // be counted once per process.
  for (int k = 0; k < count; ++k) gap_mult(sigma + k * vo, t + k * vo, e_o, e_v, No, Nv);
  dist_write(product, first * vo, sigma, all);
}

corr_cis_result corr_cis(std::string_view eo, std::string_view ev, std::string_view vvoo,
                         std::string_view vovo, std::string_view out, int No, int Nv, int NE,
                         double threshold) {
  corr_cis_result result;
  const i64 vo = i64{No} * Nv;
  const int nroots = static_cast<int>(std::min<i64>(std::max(NE, 0), vo));
  result.nroots = nroots;
  // With no roots requested, or no excitations to build them from, the result counts as converged
  // and nothing is written to out.
  if (nroots == 0) {
    result.converged = true;
    return result;
  }
  const int L = static_cast<int>(std::min<i64>(vo, 32 * i64{NE}));
  // n is the number of vectors already treated and m the number newly added. No = 5, Nv = 8, NE =
  // 3 give vo = 40, L = 40 and a start with m = 12.
  int m = static_cast<int>(std::min<i64>(4 * i64{NE}, L)), n = 0;
  const bool master = mp_master();
  if (master) {
    std::printf("\n CIS:\n");
    std::fflush(stdout);
  }
  record_stack work;
  work.add("cis.Evo", Nv, No, 0, 0, 1);
  work.add("cis.TK", Nv, No, 0, 0, NE + L);
  work.add("cis.GK", Nv, No, 0, 0, NE + L);
  work.add("cis.H", L, -1, 0, 0, 1);
  corr_cis_diagonal(vvoo, vovo, eo, ev, "cis.Evo", No, Nv);
  corr_cis_guess_vectors("cis.TK", "cis.Evo", Nv, No, m);
  result.omega.assign(nroots, 0.0);
  result.g.assign(nroots, 0.0);
  for (;;) {
    // Products are formed for the m new vectors; those of the first n stay in cis.GK. The solver
    // call then updates n and m for the next pass.
    corr_cis_sigma(vvoo, vovo, eo, ev, "cis.TK", "cis.GK", n, m, No, Nv);
    resp_subspace_eigen(out, "cis.TK", "cis.GK", "cis.Evo", "cis.H", result.omega, result.g,
                        threshold, n, m, vo, nroots, nroots, 1);
    if (master) {
      std::printf(" K=%3d: E=", n);
      for (const double e : result.omega) std::printf("%10.8lf,", e);
      std::printf(" g=");
      for (int j = 0; j < nroots; ++j)
        std::printf("%5.0e%c", result.g[j], j + 1 < nroots ? ',' : '\n');
      std::fflush(stdout);
    }
    // m == 0 means that the solver had nothing to add. With L = 40, n = 38 and m = 3 the loop
    // stops because 41 vectors would exceed L, and the result is not marked converged.
    if (m == 0 || n + m > L) break;
  }
  result.converged = m == 0;
  if (master && !result.converged) {
    // The subspace is full: the vectors stand as they are, with the roots left named.
    std::string left;
    for (int j = 0; j < nroots; ++j)
      if (result.g[j] > threshold) {
        char item[48];
        std::snprintf(item, sizeof item, " %d (g=%.1e)", j + 1, result.g[j]);
        left += item;
      }
    std::printf(" CIS: the subspace is full (%d vectors); roots not converged:%s\n", n,
                left.c_str());
    std::fflush(stdout);
  }
  return result;
}

} // namespace molvane
