#include "correlation/local/le_gradient.h"

#include "correlation/local/ri_pair.h"
#include "correlation/local/rimp2_le.h"
#include "linalg/gemm_core.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/ri_transform.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_mno = "Transformation (m|nn) -> (m|no)";
constexpr const char* timer_moo = "Transformation (m|no) -> (m|oo)";
constexpr const char* timer_oo_back = "Transformation (m|oo) -> (m|no)";
constexpr const char* timer_nn_back = "Transformation (m|no) -> (m|nn)";

// The packed metric V (third block of the metric record) into V on every node.
void read_metric(std::string_view metric, int M, double* V) {
  const i64 P = packed_size(M);
  if (mp_master()) dic_read(metric, 16 * P, V, 8 * P);
  mp_bcast(V, P);
}

} // namespace

void le_rows_fit_diagonal(std::string_view rows, std::string_view fit, double x, int count, int M) {
  const int node = mp_node(), nodes = mp_nodes();
  const i64 row = i64{count} * M;
  mem_array<double> v(i64{M} + 1), Ri(row + 1);
  if (mp_master()) dic_read(fit, 0, v.data(), 8 * i64{M});
  mp_bcast(v.data(), M);
  dic_alloc(rows, 8 * std::max<i64>(1, row * ri_mpo_local_rows(count)));
  for (int i = node; i < count; i += nodes) {
    vec_fill(Ri.data(), 0.0, row);
    vec_axpy(Ri.data() + i64{i} * M, v.data(), x, M);
    dic_write(rows, 8 * row * (i / nodes), Ri.data(), 8 * row);
  }
}

void le_exchange_gradient_rows(std::string_view A, std::string_view B, std::string_view pmm,
                               std::string_view R, std::string_view Q, std::string_view metric,
                               double s, int rows, int w, int M) {
  const int node = mp_node(), nodes = mp_nodes();
  const i64 row = i64{w} * M, P = packed_size(M);
  mem_array<double> V(P + 1), PM(P + 1);
  read_metric(metric, M, V.data());
  if (mp_master())
    dic_read(pmm, 0, PM.data(), 8 * P);
  else
    vec_fill(PM.data(), 0.0, P);
  mem_array<double> Ri(row + 1), Qi(row + 1), Ai(row + 1), Bi(row + 1);
  for (int i = node; i < rows; i += nodes) {
    if (row == 0) break;
    const i64 at = 8 * row * (i / nodes);
    dic_read(R, at, Ri.data(), 8 * row);
    dic_read(Q, at, Qi.data(), 8 * row);
    dic_read(A, at, Ai.data(), 8 * row);
    dic_read(B, at, Bi.data(), 8 * row);
    // PM += (s/2) Q_i Q_i^T (Q_i as M x w).
    mat_mult_serial(Qi.data(), Qi.data(), PM.data(), M, w, M, mode_dense, mode_transposed,
                    mode_packed, 0.5 * s, 1.0);
    vec_axpy(Ai.data(), Qi.data(), -s, row);
    vec_axpy(Bi.data(), Ri.data(), -s, row);
    mat_mult_serial(V.data(), Qi.data(), Bi.data(), M, M, w, mode_packed, mode_dense, mode_dense, s,
                    1.0);
    dic_write(A, at, Ai.data(), 8 * row);
    dic_write(B, at, Bi.data(), 8 * row);
  }
  mp_sum(PM.data(), P);
  if (mp_master()) dic_write(pmm, 0, PM.data(), 8 * P);
}

void ri_rows_subtract_metric(std::string_view A, std::string_view B, std::string_view metric, int M,
                             int w, int rows) {
  const int node = mp_node(), nodes = mp_nodes();
  const i64 row = i64{w} * M;
  mem_array<double> V(packed_size(M) + 1);
  read_metric(metric, M, V.data());
  mem_array<double> Ai(row + 1), Bi(row + 1);
  for (int i = node; i < rows; i += nodes) {
    if (row == 0) break;
    const i64 at = 8 * row * (i / nodes);
    dic_read(A, at, Ai.data(), 8 * row);
    dic_read(B, at, Bi.data(), 8 * row);
    mat_mult_serial(V.data(), Bi.data(), Ai.data(), M, M, w, mode_packed, mode_dense, mode_dense,
                    -1.0, 1.0);
    dic_write(A, at, Ai.data(), 8 * row);
  }
}

void ri_pair_transform_mpo_to_mno(std::string_view in, std::string_view out, std::string_view tmpl,
                                  std::string_view orbitals, int a, int b, int c, int accumulate,
                                  std::string_view Y) {
  const ri_pair_header h = ri_pair_read_header_mno(tmpl, b);
  const int N = h.nbasis(), M = h.nfit(), q = h.q, nodes = mp_nodes();
  if (out != tmpl) dic_alloc(out, dic_size(tmpl));
  // The own functions in record order, the byte offset of every block's data and of its
  // matrices in the node's buffer.
  std::vector<int> functions;
  std::vector<i64> at(std::size_t(h.nb)), base(std::size_t(h.nb) + 1, 0);
  i64 pos = 20 + 12 * i64{q};
  for (int k = 0; k < h.nb; ++k) {
    const int A = h.own[k];
    for (int f = h.boff[A]; f < h.boff[A + 1]; ++f) functions.push_back(f);
    pos += 4 * (i64{q} + 1);
    at[k] = pos;
    base[k + 1] = base[k] + i64{h.nbf(A)} * h.partner_fits(A) * b;
    pos += 8 * (base[k + 1] - base[k]);
  }
  // A new out takes the template's header and block rows; every block's data is written below.
  if (out != tmpl) {
    dic_copy(out, tmpl, 0, 0, 20 + 12 * i64{q});
    for (int k = 0; k < h.nb; ++k) {
      const i64 head = 4 * (i64{q} + 1);
      dic_copy(out, tmpl, at[k] - head, at[k] - head, head);
    }
  }
  const int nown = static_cast<int>(functions.size());
  // With Y: G[p][j] = sum_o sum_m in[o][p][m] tmpl_j(m, o), the template's values read before
  // out may replace them.
  const bool lagrangian = !Y.empty();
  mem_array<double> G(lagrangian ? i64{c} * nown + 1 : 1);
  if (lagrangian) vec_fill(G.data(), 0.0, i64{c} * nown);
  // Uown (nown x c, column p) = U[a + b + p] at the own functions.
  mem_array<double> U(i64{c} * N + 1), Uown(i64{c} * nown + 1);
  if (mp_master() && c > 0) dic_read(orbitals, 8 * i64{N} * (a + b), U.data(), 8 * i64{c} * N);
  mp_bcast(U.data(), i64{c} * N);
  for (int p = 0; p < c; ++p)
    for (int j = 0; j < nown; ++j) Uown[i64{p} * nown + j] = U[i64{p} * N + functions[j]];
  const i64 row = i64{c} * M;
  mem_array<double> Ro(row + 1), T(i64{nown} * M + 1), Ug(i64{c} * nown + 1);
  // The node's blocks in groups whose part of out (and of the template, with Y) the pool holds;
  // every node runs as many groups as the node with the most.
  const int copies = lagrangian ? 2 : 1;
  const i64 room = (mem_available() - 64 * 4) / 8 / copies - 16;
  i64 largest = 0;
  for (int k = 0; k < h.nb; ++k) largest = std::max(largest, base[k + 1] - base[k]);
  double short_of = double(copies) * double(largest - room) * 8;
  mp(&short_of, 1, mp_double, 0, '>');
  mp_bcast(&short_of, 1);
  if (short_of > 0)
    mp_fatal_collective("\n the back-transformation onto the pair-fit (m|no) record '%.*s' holds "
                        "one atom's functions of a node at once: raise memory= (MB) in the "
                        "$system group by at least %.0f\n",
                        int(out.size()), out.data(), std::ceil(short_of / (1024.0 * 1024.0)));
  std::vector<int> starts{0};
  for (int k = 0; k < h.nb; ++k)
    if (base[k + 1] - base[starts.back()] > room) starts.push_back(k);
  starts.push_back(h.nb);
  int groups = int(starts.size()) - 1;
  mp(&groups, 1, mp_int, 0, '>');
  mp(&groups, 1, mp_int, 0, 'b');
  std::vector<int> first_function(std::size_t(h.nb) + 1, 0);
  for (int k = 0; k < h.nb; ++k) first_function[k + 1] = first_function[k] + h.nbf(h.own[k]);
  for (int g = 0; g < groups; ++g) {
    const int k0 = g + 1 < int(starts.size()) ? starts[g] : h.nb;
    const int k1 = g + 1 < int(starts.size()) ? starts[g + 1] : h.nb;
    const i64 b0 = base[k0], size = base[k1] - b0;
    const int j0 = first_function[k0], nj = first_function[k1] - j0;
    mem_array<double> Wt(lagrangian ? size + 1 : 1), W(size + 1);
    for (int k = k0; k < k1; ++k) {
      const i64 part = base[k + 1] - base[k];
      if (part == 0) continue;
      if (lagrangian) dic_read(tmpl, at[k], Wt.data() + base[k] - b0, 8 * part);
      if (accumulate && out == tmpl)
        dic_read(out, at[k], W.data() + base[k] - b0, 8 * part);
      else
        vec_fill(W.data() + base[k] - b0, 0.0, part);
    }
    // The group's rows of Uown.
    for (int p = 0; p < c; ++p)
      for (int j = 0; j < nj; ++j) Ug[i64{p} * nj + j] = Uown[i64{p} * nown + j0 + j];
    for (int o = 0; o < b; ++o) {
      const int owner = o % nodes;
      if (mp_node() == owner && row > 0) dic_read(in, 8 * row * (o / nodes), Ro.data(), 8 * row);
      mp(Ro.data(), row, mp_double, owner, 'b');
      if (nj == 0 || c == 0) continue;
      // T (M x nj) = R_o (M x c) Ug^T.
      mat_mult_serial(Ro.data(), Ug.data(), T.data(), M, c, nj, mode_dense, mode_transposed,
                      mode_dense, 1.0, 0.0);
      int j = j0;
      for (int k = k0; k < k1; ++k) {
        const int A = h.own[k], Mp = h.partner_fits(A), nbf = h.nbf(A), rows = h.row_count(A);
        // Orbital o's array of function nu of the block at o Mp + nu b Mp.
        const i64 at_o = base[k] - b0 + i64{o} * Mp, stride = i64{b} * Mp;
        int offset = 0;
        for (int s = 0; s < rows; ++s) {
          const int F = h.row(A)[s], L = h.nfit(F);
          for (int nu = 0; nu < nbf; ++nu)
            vec_axpy(W.data() + at_o + nu * stride + offset,
                     T.data() + i64{j - j0 + nu} * M + h.foff[F], 1.0, L);
          // G[p][j + nu] += sum_m tmpl_(j+nu)(m, o) R_o(m, p) over the partner's fits, as one
          // product: (nbf x L, rows nu of the template) times (L x c, rows of R_o).
          if (lagrangian && L > 0)
            gemm::multiply(G.data() + j, nown,
                           {Wt.data() + at_o + offset, nbf, int(stride), mode_transposed}, 0,
                           {Ro.data() + h.foff[F], M, c, mode_dense}, 0, nbf, L, c, 1.0);
          offset += L;
        }
        j += nbf;
      }
    }
    for (int k = k0; k < k1; ++k) {
      const i64 part = base[k + 1] - base[k];
      if (part > 0) dic_write(out, at[k], W.data() + base[k] - b0, 8 * part);
    }
  }
  if (!lagrangian) return;
  // Rows a + b + p of node 0's N x N record Y gain G at the own functions of every node.
  mem_array<double> rows(i64{c} * N + 1);
  vec_fill(rows.data(), 0.0, i64{c} * N);
  for (int p = 0; p < c; ++p)
    for (int j = 0; j < nown; ++j) rows[i64{p} * N + functions[j]] = G[i64{p} * nown + j];
  mp(rows.data(), i64{c} * N, mp_double, 0, '+');
  if (!mp_master() || c == 0) return;
  mem_array<double> old(i64{c} * N + 1);
  dic_read(Y, 8 * i64{N} * (a + b), old.data(), 8 * i64{c} * N);
  vec_axpy(rows.data(), old.data(), 1.0, i64{c} * N);
  dic_write(Y, 8 * i64{N} * (a + b), rows.data(), 8 * i64{c} * N);
}

void rihf_le_gradient_densities(const rihf_le_names& r, int na, int M) {
  constexpr std::string_view Rmaa = "Rmaa", Qmaa = "Qmaa", Dmaa = "Dmaa", Pmaa = "Pmaa";
  for (const char* name : {timer_moo, timer_oo_back, timer_nn_back}) timer(name, '0');
  timer(timer_mno, '-');
  ri_transform_mnn_to_mno(r.Rmna, r.index, r.data, r.Ca, 0, na, 1);
  ri_pair_transform_mno(r.Qmna, r.pair_index, r.pair_data, r.Ca, 0, na);
  timer(timer_mno, '+');
  timer(timer_moo, '-');
  ri_transform_mno_to_mpo(Rmaa, r.Rmna, r.Ca, -na, na, na);
  ri_pair_transform_mno_to_mpo(Qmaa, r.Qmna, r.Ca, -na, na, na);
  timer(timer_moo, '+');
  // The Coulomb parts (d on the diagonal blocks of Dmaa, gamma - V d on those of Pmaa, -1/2 d d^T
  // in PMM), then the exchange parts with factor 2.
  le_rows_fit_diagonal(Dmaa, r.dm, 2.0, na, M);
  le_rows_fit_diagonal(Pmaa, r.vm, 2.0, na, M);
  if (mp_master()) {
    const i64 P = packed_size(M);
    mem_array<double> d(i64{M} + 1), PM(P + 1);
    dic_read(r.dm, 0, d.data(), 8 * i64{M});
    for (i64 p = 0, k = 0; p < M; ++p)
      for (i64 s = 0; s <= p; ++s, ++k) PM[k] = -0.5 * d[p] * d[s];
    dic_write(r.PMM, 0, PM.data(), 8 * P);
  }
  le_exchange_gradient_rows(Dmaa, Pmaa, r.PMM, Rmaa, Qmaa, r.metric, 2.0, na, na, M);
  timer(timer_oo_back, '-');
  ri_transform_mpo_to_mno(Dmaa, r.Rmna, r.Rmna, r.Ca, -na, na, na, 0);
  ri_pair_transform_mpo_to_mno(Pmaa, r.Qmna, r.Qmna, r.Ca, -na, na, na, 0);
  timer(timer_oo_back, '+');
  timer(timer_nn_back, '-');
  ri_transform_mno_to_mnn(r.Rmna, r.index, r.data, r.Ca, 0, na, 0);
  ri_pair_back_transform(r.Qmna, r.pair_index, r.pair_data, r.Ca, 0, na, 0);
  timer(timer_nn_back, '+');
  for (const std::string_view name : {Pmaa, Dmaa, Qmaa, Rmaa, r.Qmna, r.Rmna}) dic_free(name);
  for (const char* name : {timer_moo, timer_oo_back, timer_nn_back}) timer(name, 'r');
}

} // namespace molvane
