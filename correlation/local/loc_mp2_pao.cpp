#include "correlation/local/loc_mp2_pao.h"

#include "correlation/local/loc_lists.h"
#include "correlation/local/loc_mp2.h"
#include "correlation/local/loc_records.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// Offset of the nv table in the record (ints).
i64 nv_position(const loc_pao_pair_index& p) {
  return 3 + i64{p.W} + 1 + p.nown + p.No + i64{p.No} * p.W + i64{p.No} * p.nown + 1;
}

// Node 0 reads a packed matrix of order n; every node receives it.
vec master_packed(std::string_view name, int n) {
  vec v(static_cast<std::size_t>(packed_size(n)));
  if (mp_master()) dic_read(name, 0, v.data(), 8 * static_cast<i64>(v.size()));
  mp_bcast(v.data(), static_cast<i64>(v.size()));
  return v;
}

vec read_doubles(std::string_view name, i64 at, i64 n) {
  vec v(static_cast<std::size_t>(n));
  if (n > 0) dic_read(name, 8 * at, v.data(), 8 * n);
  return v;
}

void ensure_record(std::string_view name, i64 doubles) {
  if (!dic_exists(name)) dic_alloc(name, 8 * std::max<i64>(doubles, 1));
}

// Calls f(i, jloc, atoms, na, n) for every owned block in offset order.
template <class Fn> void for_each_pao_block(const loc_pao_pair_index& p, Fn&& f) {
  std::vector<int> atoms(static_cast<std::size_t>(std::max(p.W, 1)));
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < p.No; ++i) {
      const int na = p.pair_atoms(i, p.owned[c], atoms.data());
      f(i, c, atoms.data(), na, loc_segment_functions(p.first.data(), atoms.data(), na));
    }
}

loc_pair_layout layout_of(std::string_view index) {
  const loc_pao_pair_index p = loc_read_pao_pair_index(index, false);
  return {p.No, p.nown, p.owned, p.offset};
}

} // namespace

int loc_pao_pair_index::pair_atoms(int i, int j, int* out) const {
  int n = 0;
  index_list_union(out, row(i), row(j), &n, size[i], size[j]);
  return n;
}

loc_pao_pair_index loc_read_pao_pair_index(std::string_view index, bool with_nv) {
  std::vector<int> all(static_cast<std::size_t>(dic_size(index) / 4));
  dic_read(index, 0, all.data(), 4 * static_cast<i64>(all.size()));
  loc_pao_pair_index p;
  p.No = all[0], p.nown = all[1], p.W = all[2];
  const i64 No = p.No, nown = p.nown, W = p.W;
  auto at = all.begin() + 3;
  const auto take = [&](std::vector<int>& v, i64 n) {
    v.assign(at, at + n);
    at += n;
  };
  take(p.first, W + 1), take(p.owned, nown), take(p.size, No), take(p.list, No * W);
  take(p.offset, No * nown + 1);
  if (with_nv) take(p.nv, No * nown);
  return p;
}

void loc_write_pao_pair_index(std::string_view index, const loc_pao_pair_index& p) {
  std::vector<int> all{p.No, p.nown, p.W};
  for (const std::vector<int>* part : {&p.first, &p.owned, &p.size, &p.list, &p.offset})
    all.insert(all.end(), part->begin(), part->end());
  all.resize(all.size() + static_cast<std::size_t>(i64{p.No} * p.nown), 0);
  const i64 bytes = 4 * static_cast<i64>(all.size());
  if (dic_exists(index) && dic_size(index) != bytes) dic_free(index);
  if (!dic_exists(index)) dic_alloc(index, bytes);
  dic_write(index, 0, all.data(), bytes);
}

void loc_pair_virtual_spaces(std::string_view C, std::string_view index, std::string_view S,
                             std::string_view F, double threshold) {
  loc_pao_pair_index p = loc_read_pao_pair_index(index, false);
  const int No = p.No, N = p.first[p.W];
  vec s(static_cast<std::size_t>(packed_size(N))), f(s.size());
  if (mp_master()) {
    dic_read(S, 0, s.data(), 8 * static_cast<i64>(s.size()));
    dic_read(F, 0, f.data(), 8 * static_cast<i64>(f.size()));
  }
  mp_bcast(s.data(), static_cast<i64>(s.size()));
  mp_bcast(f.data(), static_cast<i64>(f.size()));

  std::vector<int> atoms(static_cast<std::size_t>(std::max(p.W, 1)));
  const auto functions = [&](int i, int j) {
    const int na = p.pair_atoms(i, j, atoms.data());
    return std::pair<int, int>(na, loc_segment_functions(p.first.data(), atoms.data(), na));
  };
  i64 total = 0;
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < No; ++i) {
      const i64 n = functions(i, p.owned[c]).second;
      total += n + n * n;
    }
  if (dic_exists(C)) dic_free(C);
  dic_alloc(C, 8 * std::max<i64>(total, 1));

  p.nv.assign(static_cast<std::size_t>(i64{No} * p.nown), 0);
  i64 at = 0;
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < No; ++i) {
      const auto [na, n] = functions(i, p.owned[c]);
      vec out(static_cast<std::size_t>(n + i64{n} * n), 0.0);
      if (n > 0) {
        vec Sij(static_cast<std::size_t>(packed_size(n))), Fij(Sij.size());
        loc_packed_submatrix_segments(s.data(), Sij.data(), p.first.data(), atoms.data(), na);
        loc_packed_submatrix_segments(f.data(), Fij.data(), p.first.data(), atoms.data(), na);
        vec U(static_cast<std::size_t>(i64{n} * n)), e(static_cast<std::size_t>(n));
        jacobi(Sij.data(), U.data(), e.data(), n, 0);
        eigen_sort(U.data(), e.data(), n, n, -1);
        int nv = 0;
        while (nv < n && e[nv] >= threshold) ++nv;
        p.nv[i + i64{No} * c] = nv;
        if (nv > 0) {
          mat_scale_vectors(U.data(), e.data(), n, nv, 1);
          vec T(static_cast<std::size_t>(i64{n} * nv)),
              Fp(static_cast<std::size_t>(packed_size(nv)));
          mat_mult_serial(Fij.data(), U.data(), T.data(), n, n, nv, mode_packed, mode_dense,
                          mode_dense, 1.0, 0.0);
          mat_mult_serial(U.data(), T.data(), Fp.data(), nv, n, nv, mode_transposed, mode_dense,
                          mode_packed, 1.0, 0.0);
          vec energies(static_cast<std::size_t>(nv));
          jacobi(Fp.data(), U.data(), energies.data(), nv, n);
          std::copy(energies.begin(), energies.end(), out.begin());
          std::copy(U.begin(), U.begin() + i64{n} * nv, out.begin() + n);
        }
      }
      if (!out.empty()) dic_write(C, 8 * at, out.data(), 8 * static_cast<i64>(out.size()));
      at += static_cast<i64>(out.size());
    }
  std::printf("nv:\n");
  if (!p.nv.empty()) print_matrix_int(p.nv.data(), No, p.nown);
  std::fflush(stdout);
  if (!p.nv.empty())
    dic_write(index, 4 * nv_position(p), p.nv.data(), 4 * static_cast<i64>(p.nv.size()));
}

void loc_pao_precondition(std::string_view Z, std::string_view X, std::string_view C,
                          std::string_view index, std::string_view Foo) {
  const loc_pao_pair_index p = loc_read_pao_pair_index(index, true);
  const vec F = master_packed(Foo, p.No);
  ensure_record(Z, p.offset[i64{p.No} * p.nown]);
  i64 at = 0;
  for_each_pao_block(p, [&](int i, int c, const int*, int, int n) {
    const i64 nn = i64{n} * n;
    const vec block = read_doubles(C, at, n + nn);
    at += n + nn;
    const int m = p.nv[i + i64{p.No} * c], j = p.owned[c];
    const vec x = read_doubles(X, p.block(i, c), nn);
    vec z(static_cast<std::size_t>(nn), 0.0);
    if (m > 0) {
      const double* e = block.data();
      const double* Q = block.data() + n;
      vec T(static_cast<std::size_t>(i64{n} * m)), D(static_cast<std::size_t>(i64{m} * m));
      mat_mult_serial(x.data(), Q, T.data(), n, n, m, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      mat_mult_serial(Q, T.data(), D.data(), m, n, m, mode_transposed, mode_dense, mode_dense, 1.0,
                      0.0);
      const double fij = F[packed_slot(i, i)] + F[packed_slot(j, j)];
      for (int w = 0; w < m; ++w)
        for (int u = 0; u < m; ++u) D[u + i64{m} * w] /= fij - e[u] - e[w];
      mat_mult_serial(Q, D.data(), T.data(), n, m, m, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      mat_mult_serial(T.data(), Q, z.data(), n, m, n, mode_dense, mode_transposed, mode_dense, 1.0,
                      0.0);
    }
    if (nn > 0) dic_write(Z, 8 * p.block(i, c), z.data(), 8 * nn);
  });
}

void loc_pao_occupied_coupling(std::string_view Y, std::string_view X, std::string_view index,
                               std::string_view S, std::string_view Foo, double t) {
  const loc_pao_pair_index p = loc_read_pao_pair_index(index, false);
  const int No = p.No, W = p.W, N = p.first[W];
  const vec F = master_packed(Foo, No), s = master_packed(S, N);
  std::vector<int> lists(static_cast<std::size_t>(i64{No} * std::max(No, 1))), counts(No);
  loc_significant_lists(F.data(), lists.data(), counts.data(), No, t);
  std::vector<int> near(static_cast<std::size_t>(i64{W} * W)), near_counts(W);
  loc_segment_overlap_lists(s.data(), p.first.data(), near.data(), near_counts.data(), W, t);
  const i64 size = p.offset[i64{No} * p.nown];
  if (dic_exists(Y) && dic_size(Y) != 8 * std::max<i64>(size, 1)) dic_free(Y);
  ensure_record(Y, size);
  // Per h of the column: the atoms of [hj] and of ext[hj], their counts and functions.
  std::vector<int> atoms(static_cast<std::size_t>(i64{No} * W)), ext(atoms.size());
  std::vector<int> na(No), ne(No), n(No), m(No);
  for (int c = 0; c < p.nown; ++c) {
    const int j = p.owned[c];
    std::vector<vec> out(static_cast<std::size_t>(No));
    for (int h = 0; h < No; ++h) {
      int* a = atoms.data() + i64{h} * W;
      na[h] = p.pair_atoms(h, j, a);
      loc_block_orbital_union(ext.data() + i64{h} * W, &ne[h], near.data(), near_counts.data(), a,
                              &na[h], W, W, 1);
      n[h] = loc_segment_functions(p.first.data(), a, na[h]);
      m[h] = loc_segment_functions(p.first.data(), ext.data() + i64{h} * W, ne[h]);
      out[h].assign(static_cast<std::size_t>(i64{n[h]} * n[h]), 0.0);
    }
    for (int k = 0; k < No; ++k) {
      if (counts[k] == 0 || n[k] == 0 || m[k] == 0) continue;
      const vec x = read_doubles(X, p.block(k, c), i64{n[k]} * n[k]);
      vec Se(static_cast<std::size_t>(i64{m[k]} * n[k])), T(Se.size()),
          P(static_cast<std::size_t>(i64{m[k]} * m[k]));
      const int* ek = ext.data() + i64{k} * W;
      loc_rect_submatrix_segments(s.data(), Se.data(), p.first.data(), ek,
                                  atoms.data() + i64{k} * W, ne[k], na[k]);
      mat_mult_serial(Se.data(), x.data(), T.data(), m[k], n[k], n[k], mode_dense, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(T.data(), Se.data(), P.data(), m[k], n[k], m[k], mode_dense, mode_transposed,
                      mode_dense, 1.0, 0.0);
      for (int l = 0; l < counts[k]; ++l) {
        const int h = lists[i64{k} * No + l];
        loc_block_add_segments(out[h].data(), P.data(), p.first.data(), atoms.data() + i64{h} * W,
                               ek, na[h], ne[k],
                               -2 * F[packed_slot(std::max(k, h), std::min(k, h))]);
      }
    }
    for (int h = 0; h < No; ++h)
      if (!out[h].empty())
        dic_write(Y, 8 * p.block(h, c), out[h].data(), 8 * static_cast<i64>(out[h].size()));
  }
}

void loc_pao_virtual_coupling(std::string_view Y, std::string_view X, std::string_view index,
                              std::string_view S, std::string_view F) {
  const loc_pao_pair_index p = loc_read_pao_pair_index(index, false);
  const int N = p.first[p.W];
  const vec s = master_packed(S, N), f = master_packed(F, N);
  for_each_pao_block(p, [&](int i, int c, const int* atoms, int na, int n) {
    const i64 nn = i64{n} * n;
    if (nn == 0) return;
    vec Sij(static_cast<std::size_t>(packed_size(n))), Fij(Sij.size());
    loc_packed_submatrix_segments(s.data(), Sij.data(), p.first.data(), atoms, na);
    loc_packed_submatrix_segments(f.data(), Fij.data(), p.first.data(), atoms, na);
    const vec x = read_doubles(X, p.block(i, c), nn);
    vec y = read_doubles(Y, p.block(i, c), nn), T(static_cast<std::size_t>(nn));
    mat_mult_serial(Fij.data(), x.data(), T.data(), n, n, n, mode_packed, mode_dense, mode_dense,
                    1.0, 0.0);
    mat_mult_serial(T.data(), Sij.data(), y.data(), n, n, n, mode_dense, mode_packed, mode_dense,
                    1.0, 1.0);
    mat_mult_serial(Sij.data(), x.data(), T.data(), n, n, n, mode_packed, mode_dense, mode_dense,
                    1.0, 0.0);
    mat_mult_serial(T.data(), Fij.data(), y.data(), n, n, n, mode_dense, mode_packed, mode_dense,
                    1.0, 1.0);
    dic_write(Y, 8 * p.block(i, c), y.data(), 8 * nn);
  });
}

void loc_pao_pair_axpby(std::string_view Z, std::string_view X, std::string_view index, double a,
                        double b) {
  loc_pair_axpby_blocks(Z, X, layout_of(index), a, b);
}

void loc_pao_pair_symmetrize(std::string_view Y, std::string_view index) {
  loc_pair_symmetrize_blocks(Y, layout_of(index));
}

void loc_pao_pair_dot(std::string_view A, std::string_view B, std::string_view index,
                      double* result) {
  loc_pair_dot_blocks(A, B, layout_of(index), result);
}

} // namespace molvane
