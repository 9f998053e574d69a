#include "scf/ri_transform.h"

#include "integrals/two_electron/ri3c_store.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Node 0's rows first .. first + count - 1 of an orbital record (N values each), broadcast.
void read_orbitals(std::string_view orbitals, int first, int count, int N, double* U) {
  if (mp_master() && count > 0) dic_read(orbitals, 8 * i64{first} * N, U, 8 * i64{count} * N);
  mp_bcast(U, i64{count} * N);
}

// Uown[p nown + j] = U[p][functions[j]] for p < c: the orbitals at the own functions.
void own_columns(const double* U, const ri_mno_layout& l, int c, int N, double* Uown) {
  const int nown = l.nown();
  for (int p = 0; p < c; ++p)
    for (int j = 0; j < nown; ++j) Uown[i64{p} * nown + j] = U[i64{p} * N + l.functions[j]];
}

// G (c x nown, column-major: G[j c + p]) at the own functions' columns of a c x N matrix, summed
// onto node 0, which adds it to rows first .. first + c - 1 (N values each) of the record Y.
void add_to_rows(std::string_view Y, const double* G, const ri_mno_layout& l, int first, int c,
                 int N) {
  const i64 size = i64{c} * N;
  mem_array<double> Z(size + 1), rows(size + 1);
  vec_fill(Z.data(), 0.0, size);
  for (int j = 0; j < l.nown(); ++j)
    for (int p = 0; p < c; ++p) Z[i64{p} * N + l.functions[j]] = G[i64{j} * c + p];
  mp(Z.data(), size, mp_double, 0, '+');
  if (!mp_master() || size == 0) return;
  dic_read(Y, 8 * i64{first} * N, rows.data(), 8 * size);
  vec_axpy(rows.data(), Z.data(), 1.0, size);
  dic_write(Y, 8 * i64{first} * N, rows.data(), 8 * size);
}

} // namespace

ri_mno_layout ri_mno_read(std::string_view mno) {
  ri_mno_layout l;
  l.h = ri3c_read_header(mno);
  for (int s = 0; s < l.h.n; ++s)
    for (int j = l.h.ffB[l.h.own[s]]; j < l.h.ffB[l.h.own[s] + 1]; ++j) l.functions.push_back(j);
  return l;
}

int ri_listed_functions(const int* ffX, const int* list, int count) {
  int n = 0;
  for (int k = 0; k < count; ++k) n += ffX[list[k] + 1] - ffX[list[k]];
  return n;
}

void ri_listed_indices(const int* ffX, const int* list, int count, int* out) {
  int n = 0;
  for (int k = 0; k < count; ++k)
    for (int j = ffX[list[k]]; j < ffX[list[k] + 1]; ++j) out[n++] = j;
}

int ri_mno_batch_size(const ri_mno_layout& l, int no, int limit, i64 per) {
  // Half of the free pool: the callers take their results from it after the batches.
  i64 b = l.nown() > 0 && per > 0 ? mem_available() / 16 / per : no;
  b = std::clamp<i64>(b, 1, std::max(no, 1));
  if (limit > 0) b = std::min<i64>(b, limit);
  int common = static_cast<int>(b);
  mp(&common, 1, mp_int, 0, '<');
  mp(&common, 1, mp_int, 0, 'b');
  return common;
}

void ri_mno_fill_batch(std::string_view mno, const ri_mno_layout& l, int no, int o0, int bb,
                       double* B, double* work, int* entry, int ncomp) {
  const int F = l.h.F, M = l.h.nfit(), nown = l.nown();
  const int* ffF = l.h.ffF.data();
  const i64 size = i64{bb} * nown * M;
  vec_fill(B, 0.0, ncomp * size);
  dic_seek(mno, 4 * l.h.header_ints(), 0);
  int j = 0;
  std::vector<int> fits(static_cast<std::size_t>(M));
  for (int s = 0; s < l.h.n; ++s) {
    dic_read(mno, -1, entry, 4 * (i64{F} + 1));
    const int L = ri_listed_functions(ffF, entry + 1, entry[0]);
    ri_listed_indices(ffF, entry + 1, entry[0], fits.data());
    for (int f = l.h.ffB[l.h.own[s]]; f < l.h.ffB[l.h.own[s] + 1]; ++f, ++j) {
      if (L == 0 || no == 0) continue;
      // Only the batch's columns of each component: L x bb of the component's L x no.
      for (int c = 0; c < ncomp; ++c) {
        dic_seek(mno, -1, 8 * i64{o0} * L);
        dic_read(mno, -1, work, 8 * i64{bb} * L);
        dic_seek(mno, -1, 8 * i64{no - o0 - bb} * L);
        for (int o = 0; o < bb; ++o) {
          double* to = B + c * size + (i64{o} * nown + j) * M;
          const double* from = work + i64{o} * L;
          for (int m = 0; m < L; ++m) to[fits[m]] = from[m];
        }
      }
    }
  }
}

int ri_mpo_local_rows(int b) {
  const int node = mp_node(), nodes = mp_nodes();
  return b > node ? (b - node + nodes - 1) / nodes : 0;
}

void ri_transform_mnn_to_mno(std::string_view out, std::string_view index, std::string_view data,
                             std::string_view orbitals, int first, int count, int ncomp) {
  const ri3c_header h = ri3c_read_header(index);
  const int S = h.S, F = h.F, N = h.nbasis(), b = count;
  const int* ffB = h.ffB.data();
  const int* ffF = h.ffF.data();
  i64 nown = 0;
  for (int s = 0; s < h.n; ++s) nown += ffB[h.own[s] + 1] - ffB[h.own[s]];

  mem_array<double> U(i64{b} * N + 1);
  if (mp_master()) dic_read(orbitals, 8 * i64{first} * N, U.data(), 8 * i64{b} * N);
  mp_bcast(U.data(), i64{b} * N);

  dic_alloc(out, ri3c_mno_record_bytes(S, F, h.nfit(), nown, b, ncomp));
  dic_write(out, 0, &h.S, 4);
  dic_write(out, -1, &h.F, 4);
  dic_write(out, -1, h.ffB.data(), 4 * (i64{S} + 1));
  dic_write(out, -1, h.ffF.data(), 4 * (i64{F} + 1));
  dic_write(out, -1, &h.n, 4);
  dic_write(out, -1, h.own.data(), 4 * i64{S});
  dic_seek(index, 4 * h.header_ints(), 0);
  dic_seek(data, 0, 0);

  mem_array<int> row(h.row_ints());
  mem_array<double> G(i64{b} * N + 1);        // U at the partner functions, NB x b
  mem_array<double> V(i64{N} * h.nfit() + 1); // one own function's NB x NF array
  mem_array<double> X(i64{b} * h.nfit() + 1); // its b x NF result
  for (int s = 0; s < h.n; ++s) {
    dic_read(index, -1, row.data(), 4 * h.row_ints());
    const int nb = row[0], nf = row[S + 1];
    const int* orbital_list = row.data() + 1;
    const int* fit_list = row.data() + S + 2;
    dic_write(out, -1, row.data() + S + 1, 4 * (i64{F} + 1));
    int NB = 0, NF = 0;
    for (int k = 0; k < nf; ++k) NF += ffF[fit_list[k] + 1] - ffF[fit_list[k]];
    // G(p, o) column-major NB x b: U[first + o] at the listed partner functions.
    for (int k = 0; k < nb; ++k) NB += ffB[orbital_list[k] + 1] - ffB[orbital_list[k]];
    for (int o = 0; o < b; ++o) {
      int p = 0;
      for (int k = 0; k < nb; ++k)
        for (int j = ffB[orbital_list[k]]; j < ffB[orbital_list[k] + 1]; ++j)
          G[i64{o} * NB + p++] = U[i64{o} * N + j];
    }
    const int own_functions = (ffB[h.own[s] + 1] - ffB[h.own[s]]) * ncomp;
    for (int j = 0; j < own_functions; ++j) {
      const i64 size = i64{NB} * NF;
      if (size > 0) dic_read(data, -1, V.data(), 8 * size);
      if (NF > 0 && b > 0) {
        if (NB > 0)
          // X(m, o) = sum_p V(m, p) G(p, o): V column-major NF x NB, X column-major NF x b.
          mat_mult_serial(V.data(), G.data(), X.data(), NF, NB, b, mode_dense, mode_dense,
                          mode_dense, 1.0, 0.0);
        else
          std::fill(X.data(), X.data() + i64{NF} * b, 0.0);
        dic_write(out, -1, X.data(), 8 * i64{NF} * b);
      }
    }
  }
}

} // namespace molvane

namespace molvane {

void ri_batches_to_mpo(std::string_view out, const ri_batch_fill& fill,
                       const std::vector<int>& functions, int N, int M, std::string_view orbitals,
                       int a, int b, int c, int batch) {
  const int nown = static_cast<int>(functions.size()), nodes = mp_nodes();
  const i64 row = i64{c} * M;
  dic_alloc(out, 8 * std::max<i64>(1, row * ri_mpo_local_rows(b)));
  mem_array<double> U(i64{c} * N + 1), Uown(i64{c} * nown + 1);
  read_orbitals(orbitals, a + b, c, N, U.data());
  for (int p = 0; p < c; ++p)
    for (int j = 0; j < nown; ++j) Uown[i64{p} * nown + j] = U[i64{p} * N + functions[j]];
  mem_array<double> T(i64{batch} * nown * M + 1), S(row + 1);
  for (int o0 = 0; o0 < b; o0 += batch) {
    const int bb = std::min(batch, b - o0);
    fill(o0, bb, T.data());
    for (int o = o0; o < o0 + bb; ++o) {
      // S (Nfit x c, column-major) = T_o (Nfit x nown) Uown (nown x c).
      if (nown > 0 && c > 0)
        mat_mult_serial(T.data() + i64{o - o0} * nown * M, Uown.data(), S.data(), M, nown, c,
                        mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      else
        vec_fill(S.data(), 0.0, row);
      const int owner = o % nodes;
      mp(S.data(), row, mp_double, owner, '+');
      if (mp_node() == owner && row > 0) dic_write(out, 8 * row * (o / nodes), S.data(), 8 * row);
    }
  }
}

void ri_transform_mno_to_mpo(std::string_view out, std::string_view in, std::string_view orbitals,
                             int a, int b, int c, int batch_limit) {
  const ri_mno_layout l = ri_mno_read(in);
  const int batch = ri_mno_batch_size(l, b, batch_limit, i64{l.nown()} * l.h.nfit());
  mem_array<int> entry(i64{l.h.F} + 1);
  mem_array<double> work(i64{b} * l.h.nfit() + 1);
  ri_batches_to_mpo(
      out,
      [&](int o0, int bb, double* B) {
        ri_mno_fill_batch(in, l, b, o0, bb, B, work.data(), entry.data());
      },
      l.functions, l.h.nbasis(), l.h.nfit(), orbitals, a, b, c, batch);
}

namespace {

// The back-transformation (m|po) -> (m|no) of ri_transform_mpo_to_mno; with a Lagrangian record
// Y also G[p][j] = sum_o sum_m in[o][p][m] tmpl(m|j o) over the own functions j, summed onto
// node 0 and added to rows a + b + p of Y (ri_transform_mvo_to_mno_mp2).
void mpo_to_mno(std::string_view in, std::string_view out, std::string_view tmpl,
                std::string_view orbitals, int a, int b, int c, int accumulate, int batch_limit,
                std::string_view Y) {
  if (accumulate) tmpl = out;
  const ri_mno_layout l = ri_mno_read(tmpl);
  const int S = l.h.S, F = l.h.F, N = l.h.nbasis(), M = l.h.nfit(), nown = l.nown();
  const int nodes = mp_nodes();
  const int* ffF = l.h.ffF.data();
  const bool copy = out != tmpl;
  // The blocks' fit lists and the byte offsets of their first arrays in out.
  mem_array<int> entry(i64{F} + 1);
  std::vector<std::vector<int>> fits(static_cast<std::size_t>(l.h.n));
  std::vector<i64> offsets(static_cast<std::size_t>(l.h.n));
  {
    if (copy) {
      dic_alloc(out, ri3c_mno_record_bytes(S, F, M, nown, b, 1));
      dic_copy(out, tmpl, 0, 0, 4 * l.h.header_ints());
    }
    i64 pos = 4 * l.h.header_ints();
    for (int s = 0; s < l.h.n; ++s) {
      dic_read(tmpl, pos, entry.data(), 4 * (i64{F} + 1));
      if (copy) dic_write(out, pos, entry.data(), 4 * (i64{F} + 1));
      pos += 4 * (i64{F} + 1);
      const int L = ri_listed_functions(ffF, entry.data() + 1, entry[0]);
      fits[s].resize(static_cast<std::size_t>(L));
      ri_listed_indices(ffF, entry.data() + 1, entry[0], fits[s].data());
      offsets[s] = pos;
      const int functions = l.h.ffB[l.h.own[s] + 1] - l.h.ffB[l.h.own[s]];
      pos += functions * (L > 0 && b > 0 ? 8 * i64{b} * L : 0);
    }
  }
  mem_array<double> U(i64{c} * N + 1), Uown(i64{c} * nown + 1);
  read_orbitals(orbitals, a + b, c, N, U.data());
  own_columns(U.data(), l, c, N, Uown.data());
  const bool lagrangian = !Y.empty();
  const int batch = ri_mno_batch_size(l, b, batch_limit, i64{nown} * M * (lagrangian ? 2 : 1));
  const i64 row = i64{c} * M;
  mem_array<double> R(row + 1), T(i64{batch} * nown * M + 1), X(i64{b} * M + 1);
  mem_array<double> TR(lagrangian ? i64{batch} * nown * M + 1 : 1);
  mem_array<double> G(lagrangian ? i64{c} * nown + 1 : 1);
  if (lagrangian) vec_fill(G.data(), 0.0, i64{c} * nown);
  for (int o0 = 0; o0 < b; o0 += batch) {
    const int bb = std::min(batch, b - o0);
    if (lagrangian) ri_mno_fill_batch(tmpl, l, b, o0, bb, TR.data(), X.data(), entry.data());
    for (int o = o0; o < o0 + bb; ++o) {
      const int owner = o % nodes;
      if (mp_node() == owner && row > 0) dic_read(in, 8 * row * (o / nodes), R.data(), 8 * row);
      mp(R.data(), row, mp_double, owner, 'b');
      // G (c x nown) += R^T (c x Nfit) TR_o (Nfit x nown).
      if (lagrangian && nown > 0 && c > 0)
        mat_mult_serial(R.data(), TR.data() + i64{o - o0} * nown * M, G.data(), c, M, nown,
                        mode_transposed, mode_dense, mode_dense, 1.0, 1.0);
      // T_o (Nfit x nown) = R (Nfit x c) Uown^T (c x nown).
      if (nown > 0 && c > 0)
        mat_mult_serial(R.data(), Uown.data(), T.data() + i64{o - o0} * nown * M, M, c, nown,
                        mode_dense, mode_transposed, mode_dense, 1.0, 0.0);
      else
        vec_fill(T.data() + i64{o - o0} * nown * M, 0.0, i64{nown} * M);
    }
    int j = 0;
    for (int s = 0; s < l.h.n; ++s) {
      const int L = static_cast<int>(fits[s].size());
      const int functions = l.h.ffB[l.h.own[s] + 1] - l.h.ffB[l.h.own[s]];
      for (int f = 0; f < functions; ++f, ++j) {
        if (L == 0 || b == 0) continue;
        // The batch's orbitals o0 .. o0 + bb - 1 of the function's array (b x L, orbital rows):
        // read back when accumulating, else from zero (each row is written by its one batch).
        const i64 at = offsets[s] + 8 * (i64{f} * b + o0) * L, count = i64{bb} * L;
        if (accumulate)
          dic_read(out, at, X.data(), 8 * count);
        else
          vec_fill(X.data(), 0.0, count);
        for (int o = o0; o < o0 + bb; ++o) {
          const double* t = T.data() + (i64{o - o0} * nown + j) * M;
          double* x = X.data() + i64{o - o0} * L;
          for (int m = 0; m < L; ++m) x[m] += t[fits[s][m]];
        }
        dic_write(out, at, X.data(), 8 * count);
      }
    }
  }
  if (lagrangian) add_to_rows(Y, G.data(), l, a + b, c, N);
}

} // namespace

void ri_transform_mpo_to_mno(std::string_view in, std::string_view out, std::string_view tmpl,
                             std::string_view orbitals, int a, int b, int c, int accumulate,
                             int batch_limit) {
  mpo_to_mno(in, out, tmpl, orbitals, a, b, c, accumulate, batch_limit, {});
}

void ri_transform_mvo_to_mno_mp2(std::string_view in, std::string_view out, std::string_view tmpl,
                                 std::string_view orbitals, std::string_view Y, int a, int b, int c,
                                 int batch_limit) {
  mpo_to_mno(in, out, tmpl, orbitals, a, b, c, 0, batch_limit, Y);
}

void ri_transform_mno_to_mnn(std::string_view in, std::string_view index, std::string_view target,
                             std::string_view orbitals, int first, int count, int accumulate) {
  const ri3c_header h = ri3c_read_header(index);
  const int S = h.S, F = h.F, N = h.nbasis(), M = h.nfit(), b = count;
  const int* ffB = h.ffB.data();
  const int* ffF = h.ffF.data();
  mem_array<double> U(i64{b} * N + 1);
  read_orbitals(orbitals, first, b, N, U.data());
  dic_seek(index, 4 * h.header_ints(), 0);
  dic_seek(in, 4 * h.header_ints(), 0);
  mem_array<int> row(h.row_ints()), entry(i64{F} + 1);
  mem_array<double> G(i64{b} * N + 1), X(i64{b} * M + 1), V(i64{N} * M + 1);
  i64 pos = 0;
  for (int s = 0; s < h.n; ++s) {
    dic_read(index, -1, row.data(), 4 * h.row_ints());
    dic_read(in, -1, entry.data(), 4 * (i64{F} + 1));
    const int nb = row[0];
    const int* partners = row.data() + 1;
    const int NB = ri_listed_functions(ffB, partners, nb);
    const int NF = ri_listed_functions(ffF, row.data() + S + 2, row[S + 1]);
    const int L = ri_listed_functions(ffF, entry.data() + 1, entry[0]);
    // G (b x NB, column-major): U[first + o] at the partner functions.
    int p = 0;
    for (int k = 0; k < nb; ++k)
      for (int nu = ffB[partners[k]]; nu < ffB[partners[k] + 1]; ++nu, ++p)
        for (int o = 0; o < b; ++o) G[i64{p} * b + o] = U[i64{o} * N + nu];
    const int functions = ffB[h.own[s] + 1] - ffB[h.own[s]];
    for (int f = 0; f < functions; ++f) {
      if (L > 0 && b > 0) dic_read(in, -1, X.data(), 8 * i64{b} * L);
      const i64 size = i64{NB} * NF;
      if (size == 0) continue;
      if (accumulate) dic_read(target, pos, V.data(), 8 * size);
      // V (NF x NB, column-major) (+)= X (NF x b) G (b x NB).
      if (b > 0)
        mat_mult_serial(X.data(), G.data(), V.data(), NF, b, NB, mode_dense, mode_dense, mode_dense,
                        1.0, accumulate ? 1.0 : 0.0);
      else if (!accumulate)
        vec_fill(V.data(), 0.0, size);
      dic_write(target, pos, V.data(), 8 * size);
      pos += 8 * size;
    }
  }
}

} // namespace molvane

namespace molvane {

void packed_submatrix_by_shells(const double* full, double* out, const int* first,
                                const int* shells, int count) {
  std::vector<int> index;
  for (int k = 0; k < count; ++k)
    for (int m = first[shells[k]]; m < first[shells[k] + 1]; ++m) index.push_back(m);
  const i64 L = static_cast<i64>(index.size());
  for (i64 r = 0; r < L; ++r)
    for (i64 c = 0; c <= r; ++c) {
      const i64 x = index[r], y = index[c];
      out[packed_slot(r, c)] = full[packed_slot(std::max(x, y), std::min(x, y))];
    }
}

namespace {

// Z (b x N, row o at o N) = sum_j sum_m X'(m|j o) (m|j mu) over the own functions j and partner
// functions mu, X' the (m|no) record `in` of b orbitals or, when `metric` is given (packed M x M
// on every node), its block restriction applied to each array; summed onto node 0 (the fit lists
// of the record and the index agree).
void contract_to_rows(std::string_view in, std::string_view index, std::string_view data, int b,
                      const double* metric, double* Z) {
  const ri3c_header h = ri3c_read_header(index);
  const int S = h.S, F = h.F, N = h.nbasis(), M = h.nfit();
  const int* ffB = h.ffB.data();
  const int* ffF = h.ffF.data();
  const i64 size = i64{b} * N;
  // The arrays of all functions of a shell at once, so that its metric block is applied in one
  // product.
  int widest = 0;
  for (int s = 0; s < h.n; ++s) widest = std::max(widest, ffB[h.own[s] + 1] - ffB[h.own[s]]);
  const i64 shell = i64{widest} * b * M;
  mem_array<double> W(size + 1), X(shell + 1), B(metric ? shell + 1 : 1), V(i64{N} * M + 1);
  mem_array<double> block(metric ? packed_size(M) + 1 : 1);
  vec_fill(Z, 0.0, size);
  dic_seek(index, 4 * h.header_ints(), 0);
  dic_seek(in, 4 * h.header_ints(), 0);
  dic_seek(data, 0, 0);
  mem_array<int> row(h.row_ints()), entry(i64{F} + 1), partner(i64{N} + 1);
  for (int s = 0; s < h.n; ++s) {
    dic_read(index, -1, row.data(), 4 * h.row_ints());
    dic_read(in, -1, entry.data(), 4 * (i64{F} + 1));
    const int NB = ri_listed_functions(ffB, row.data() + 1, row[0]);
    const int NF = ri_listed_functions(ffF, row.data() + S + 2, row[S + 1]);
    const int L = ri_listed_functions(ffF, entry.data() + 1, entry[0]);
    ri_listed_indices(ffB, row.data() + 1, row[0], partner.data());
    if (metric) packed_submatrix_by_shells(metric, block.data(), ffF, entry.data() + 1, entry[0]);
    vec_fill(W.data(), 0.0, i64{b} * NB);
    const int functions = ffB[h.own[s] + 1] - ffB[h.own[s]];
    const i64 each = i64{b} * L;
    if (each > 0) dic_read(in, -1, X.data(), 8 * each * functions);
    // B (L x functions b) = Q_blk X for all functions of the shell.
    if (metric && each > 0)
      mat_mult_serial(block.data(), X.data(), B.data(), L, L, b * functions, mode_packed,
                      mode_dense, mode_dense, 1.0, 0.0);
    const double* XB = metric ? B.data() : X.data();
    for (int f = 0; f < functions; ++f) {
      if (i64{NB} * NF > 0) dic_read(data, -1, V.data(), 8 * i64{NB} * NF);
      if (b == 0 || NB == 0 || NF == 0) continue;
      // W (b x NB) += B_f^T V.
      mat_mult_serial(XB + f * each, V.data(), W.data(), b, NF, NB, mode_transposed, mode_dense,
                      mode_dense, 1.0, 1.0);
    }
    for (int p = 0; p < NB; ++p)
      for (int o = 0; o < b; ++o) Z[i64{o} * N + partner[p]] += W[i64{p} * b + o];
  }
  mp(Z, size, mp_double, 0, '+');
}

} // namespace

void ri_transform_mno_to_mnn_mp2(std::string_view in, std::string_view index, std::string_view data,
                                 std::string_view Y, int first, int count) {
  const int N = ri3c_read_header(index).nbasis();
  const i64 size = i64{count} * N;
  mem_array<double> Z(size + 1), rows(size + 1);
  contract_to_rows(in, index, data, count, nullptr, Z.data());
  if (!mp_master() || size == 0) return;
  dic_read(Y, 8 * i64{first} * N, rows.data(), 8 * size);
  vec_axpy(rows.data(), Z.data(), 1.0, size);
  dic_write(Y, 8 * i64{first} * N, rows.data(), 8 * size);
}

void ri_copy_mno(std::string_view out, std::string_view in, int count) {
  const ri_mno_layout l = ri_mno_read(in);
  const i64 bytes = ri3c_mno_record_bytes(l.h.S, l.h.F, l.h.nfit(), l.nown(), count, 1);
  dic_alloc(out, bytes);
  dic_copy(out, in, 0, 0, bytes);
}

void ri_apply_block_metric(std::string_view X, std::string_view Q, int count) {
  const ri_mno_layout l = ri_mno_read(X);
  const int F = l.h.F, M = l.h.nfit(), b = count;
  const i64 q = packed_size(M);
  int widest = 0;
  for (int s = 0; s < l.h.n; ++s)
    widest = std::max(widest, l.h.ffB[l.h.own[s] + 1] - l.h.ffB[l.h.own[s]]);
  // The arrays of all functions of a shell in one product.
  const i64 shell = i64{widest} * b * M;
  mem_array<double> full(q + 1), block(q + 1), A(shell + 1), B(shell + 1);
  if (mp_master()) dic_read(Q, 0, full.data(), 8 * q);
  mp_bcast(full.data(), q);
  mem_array<int> entry(i64{F} + 1);
  i64 pos = 4 * l.h.header_ints();
  for (int s = 0; s < l.h.n; ++s) {
    dic_read(X, pos, entry.data(), 4 * (i64{F} + 1));
    pos += 4 * (i64{F} + 1);
    const int L = ri_listed_functions(l.h.ffF.data(), entry.data() + 1, entry[0]);
    packed_submatrix_by_shells(full.data(), block.data(), l.h.ffF.data(), entry.data() + 1,
                               entry[0]);
    const int functions = l.h.ffB[l.h.own[s] + 1] - l.h.ffB[l.h.own[s]];
    const i64 bytes = 8 * i64{b} * L * functions;
    if (bytes == 0) continue;
    dic_read(X, pos, A.data(), bytes);
    // B (L x functions b) = Q_blk (L x L, packed) A (L x functions b).
    mat_mult_serial(block.data(), A.data(), B.data(), L, L, b * functions, mode_packed, mode_dense,
                    mode_dense, 1.0, 0.0);
    dic_write(X, pos, B.data(), bytes);
    pos += bytes;
  }
}

void ri_exchange_block_fit(std::string_view F_out, std::string_view index, std::string_view data,
                           std::string_view X, std::string_view metric, int a, int count) {
  const ri3c_header h = ri3c_read_header(index);
  const int N = h.nbasis(), M = h.nfit();
  const i64 q = packed_size(M), size = i64{count} * N;
  mem_array<double> full(q + 1), Z(size + 1);
  if (mp_master()) dic_read(metric, 0, full.data(), 8 * q);
  mp_bcast(full.data(), q);
  contract_to_rows(X, index, data, count, full.data(), Z.data());
  if (!mp_master() || size == 0) return;
  vec_scale(Z.data(), -1.0, size);
  dic_write(F_out, 8 * i64{a} * N, Z.data(), 8 * size);
}

} // namespace molvane
