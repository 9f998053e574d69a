#include "correlation/local/le_exchange.h"

#include "correlation/local/ri_pair.h"
#include "linalg/gemm_core.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fixed_sum.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "scf/ri_transform.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Every atom's partner row on every node (the header of a pair-transformed record holds the rows
// of the node's own atoms only; each atom belongs to one node).
void share_partner_rows(ri_pair_header& h) {
  const i64 qq = i64{h.q} * h.q;
  if (qq == 0) return;
  std::vector<std::int32_t> table(std::size_t(qq), 0);
  for (int b = 0; b < h.nb; ++b) {
    const int A = h.own[b];
    for (int t = 0; t < h.row_count(A); ++t) table[i64{A} * h.q + t] = h.row(A)[t] + 1;
  }
  mp(table.data(), qq, mp_int, 0, '+');
  mp(table.data(), qq, mp_int, 0, 'b');
  for (i64 x = 0; x < qq; ++x) h.partners[x] = table[x] - 1;
}

// The fitting functions of an atom's partners as runs of consecutive functions: global first,
// length, and the first row in the atom's screened matrices (M'(A) rows, partner row order).
struct fit_run {
  int first, length, local;
};
std::vector<fit_run> partner_runs(const ri_pair_header& h, int A) {
  std::vector<fit_run> runs;
  for (int t = 0, local = 0; t < h.row_count(A); ++t) {
    const int F = h.row(A)[t], nf = h.nfit(F);
    if (nf == 0) continue;
    if (!runs.empty() && runs.back().first + runs.back().length == h.foff[F])
      runs.back().length += nf;
    else
      runs.push_back({h.foff[F], nf, local});
    local += nf;
  }
  return runs;
}

// The shared form of the pair-transformed values of a batch of bb orbitals, by fitting atom F:
// the (nfit(F) bb) x cols(F) matrix of Q^o(m, nu) for m on F (row m + nfit(F) o) and the
// functions nu of every atom that lists F as a partner (ascending), starting at bb start[F].
struct fit_sections {
  std::vector<i64> start;   // q + 1
  std::vector<int> column;  // q x q: first column of atom B in section F (F q + B), or -1
  std::vector<int> columns; // cols(F)
  // Runs of atoms with consecutive functions in a section: first column, first function, count.
  struct run {
    int column, function, count;
  };
  std::vector<std::vector<run>> runs;
  explicit fit_sections(const ri_pair_header& h)
      : start(std::size_t(h.q) + 1, 0), column(std::size_t(i64{h.q} * h.q), -1), columns(h.q),
        runs(h.q) {
    for (int B = 0; B < h.q; ++B)
      for (int t = 0; t < h.row_count(B); ++t) column[i64{h.row(B)[t]} * h.q + B] = 0;
    for (int F = 0; F < h.q; ++F) {
      int c = 0;
      for (int B = 0; B < h.q; ++B) {
        if (column[i64{F} * h.q + B] < 0) continue;
        column[i64{F} * h.q + B] = c;
        if (!runs[F].empty() && runs[F].back().function + runs[F].back().count == h.boff[B])
          runs[F].back().count += h.nbf(B);
        else if (h.nbf(B) > 0)
          runs[F].push_back({c, h.boff[B], h.nbf(B)});
        c += h.nbf(B);
      }
      columns[F] = c;
      start[F + 1] = start[F] + i64{h.nfit(F)} * c;
    }
  }
};

// The node's own atoms of a pair-transformed record of no orbitals, orbitals o0 .. o0 + bb - 1:
// per own atom (from bb first[k]) the M'(A) x (nbf(A) bb) matrix, column nu bb + o.
void read_own_blocks(std::string_view Q, const ri_pair_header& h, const std::vector<i64>& first,
                     int no, int o0, int bb, double* T) {
  i64 at = 20 + 12 * i64{h.q};
  for (int k = 0; k < h.nb; ++k) {
    const int A = h.own[k], Mp = h.partner_fits(A);
    at += 4 * (i64{h.q} + 1);
    for (int nu = 0; nu < h.nbf(A); ++nu)
      if (i64{Mp} * bb > 0)
        dic_read(Q, at + 8 * (i64{nu} * no + o0) * Mp, T + bb * first[k] + i64{nu} * bb * Mp,
                 8 * i64{Mp} * bb);
    at += 8 * i64{h.nbf(A)} * Mp * no;
  }
}

// V (the third packed block of the metric record) on every node, dense M x M.
void dense_metric_everywhere(std::string_view metric, int M, double* V) {
  const i64 P = packed_size(M);
  mem_array<double> packed(P + 1);
  if (mp_master()) dic_read(metric, 16 * P, packed.data(), 8 * P);
  mp_bcast(packed.data(), P);
  block_get_put(packed.data(), V, M, M, mode_packed, 0, 0, M, M, 1);
}

} // namespace

void le_exchange_matrix(std::string_view out, std::string_view R, std::string_view Q,
                        std::string_view metric, int no, int batch) {
  const ri_mno_layout lr = ri_mno_read(R);
  ri_pair_header hq = ri_pair_read_header_mno(Q, no);
  share_partner_rows(hq);
  const int N = lr.h.nbasis(), M = lr.h.nfit(), NR = lr.nown(), q = hq.q;
  const fit_sections sec(hq);
  // The own atoms: functions, partner-fit runs and screened blocks (from bb first[k]).
  std::vector<int> qfunctions;
  std::vector<std::vector<fit_run>> runs(std::size_t(hq.nb));
  std::vector<i64> first(std::size_t(hq.nb) + 1, 0);
  int Mmax = 0;
  for (int k = 0; k < hq.nb; ++k) {
    const int A = hq.own[k];
    for (int f = hq.boff[A]; f < hq.boff[A + 1]; ++f) qfunctions.push_back(f);
    runs[k] = partner_runs(hq, A);
    first[k + 1] = first[k] + i64{hq.nbf(A)} * hq.partner_fits(A);
    Mmax = std::max(Mmax, hq.partner_fits(A));
  }
  const int NQ = int(qfunctions.size()), NZ = NQ + NR;
  const i64 S = sec.start[q], Sown = first[hq.nb];
  mem_array<double> V(i64{M} * M + 1);
  dense_metric_everywhere(metric, M, V.data());
  // Per orbital of a batch: R and -1/2 V Q of the own functions (Z, M x NZ), the own screened
  // blocks and (without the host area) every atom's section.
  const bool shared = mp_host_area(1) != nullptr;
  const int b = ri_mno_batch_size(lr, no, batch, i64{NZ} * M + Sown + (shared ? 0 : S));
  mem_array<double> Z(i64{b} * NZ * M + 1), TA(i64{b} * Sown + 1), work(i64{b} * M + 1),
      Tr(i64{Mmax} * hq.nbf_max() * b + 1), Xown(i64{N} * NZ + 1);
  std::optional<mem_array<double>> Tmine;
  std::vector<int> entry(std::size_t(lr.h.F) + 1);
  vec_fill(Xown.data(), 0.0, i64{N} * NZ);
  for (int o0 = 0; o0 < no; o0 += b) {
    const int bb = std::min(b, no - o0);
    // Z columns: the own atoms' functions (own function j, orbital o at (j bb + o) M), then R
    // (at (bb NQ + o NR + j) M).
    double* ZQ = Z.data();
    double* ZR = Z.data() + i64{bb} * NQ * M;
    ri_mno_fill_batch(R, lr, no, o0, bb, ZR, work.data(), entry.data());
    read_own_blocks(Q, hq, first, no, o0, bb, TA.data());
    // T, the sections of every fitting atom: each node writes its own atoms' columns into the
    // host area (every atom belongs to one node, so every element is written), or sums them
    // onto node 0, which broadcasts them.
    const i64 all = i64{bb} * S;
    double* T = shared ? mp_host_area(all) : nullptr;
    if (!shared) {
      if (!Tmine) Tmine.emplace(i64{b} * S + 1);
      T = Tmine->data();
      vec_fill(T, 0.0, all);
    }
    for (int k = 0, j0 = 0; k < hq.nb; ++k) {
      const int A = hq.own[k], Mp = hq.partner_fits(A), nA = hq.nbf(A), cols = nA * bb;
      const double* TAk = TA.data() + bb * first[k];
      for (int t = 0, local = 0; t < hq.row_count(A); ++t) {
        const int F = hq.row(A)[t], nf = hq.nfit(F);
        double* to = T + bb * sec.start[F] + i64{nf} * bb * sec.column[i64{F} * q + A];
        for (int c = 0; c < cols; ++c) vec_copy(to + i64{c} * nf, TAk + i64{c} * Mp + local, nf);
        local += nf;
      }
      // -1/2 V Q^o over A's partner fits only: per run, V's columns there (V is symmetric)
      // times the block's rows there.
      double* ZA = ZQ + i64{bb} * j0 * M;
      j0 += nA;
      if (cols == 0) continue;
      vec_fill(ZA, 0.0, i64{cols} * M);
      for (const fit_run& r : runs[k]) {
        for (int c = 0; c < cols; ++c)
          vec_copy(Tr.data() + i64{c} * r.length, TAk + i64{c} * Mp + r.local, r.length);
        gemm::multiply(ZA, M, {V.data() + i64{r.first} * M, M, r.length, mode_dense}, 0,
                       {Tr.data(), r.length, cols, mode_dense}, 0, M, r.length, cols, -0.5);
      }
    }
    if (shared) {
      mp_host_area_fence();
    } else {
      mp_sum(T, all);
      mp_bcast(T, all);
    }
    // Per orbital and fitting atom F: X(nu', j) += sum over m on F of Q^o(m, nu') Z_o(m, j) for
    // the functions nu' of the atoms listing F, one product per run of them and part of Z. Every
    // element takes its terms orbital by orbital, atom by atom, whatever the batches and nodes.
    for (int o = 0; o < bb; ++o)
      for (int F = 0; F < q; ++F) {
        const int nf = hq.nfit(F), depth = nf * bb;
        if (nf == 0 || sec.columns[F] == 0) continue;
        const gemm::operand TF{T + bb * sec.start[F] + i64{nf} * o, sec.columns[F], depth,
                               mode_transposed};
        const gemm::operand ZQF{ZQ + i64{o} * M + hq.foff[F], bb * M, NQ, mode_dense};
        const gemm::operand ZRF{ZR + i64{o} * NR * M + hq.foff[F], M, NR, mode_dense};
        for (const fit_sections::run& r : sec.runs[F]) {
          gemm::multiply(Xown.data() + r.function, N, TF, r.column, ZQF, 0, r.count, nf, NQ, 1.0);
          gemm::multiply(Xown.data() + i64{NQ} * N + r.function, N, TF, r.column, ZRF, 0, r.count,
                         nf, NR, 1.0);
        }
      }
  }
  // X (N x N, column nu) from the own columns; K = -(X + X^T).
  mem_array<double> X(i64{N} * N + 1);
  vec_fill(X.data(), 0.0, i64{N} * N);
  for (int j = 0; j < NQ; ++j)
    vec_axpy(X.data() + i64{qfunctions[j]} * N, Xown.data() + i64{j} * N, 1.0, N);
  for (int j = 0; j < NR; ++j)
    vec_axpy(X.data() + i64{lr.functions[j]} * N, Xown.data() + (i64{NQ} + j) * N, 1.0, N);
  mp_sum(X.data(), i64{N} * N);
  if (!mp_master()) return;
  mem_array<double> K(packed_size(N) + 1);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c <= r; ++c) K[packed_slot(r, c)] = -(X[i64{c} * N + r] + X[i64{r} * N + c]);
  dic_write(out, 0, K.data(), 8 * packed_size(N));
}

void le_exchange_occ(std::string_view out, std::string_view R, std::string_view Q,
                     std::string_view orbitals, std::string_view metric, int no, int batch) {
  const ri_mno_layout lr = ri_mno_read(R);
  const ri_pair_header hq = ri_pair_read_header_mno(Q, no);
  const int N = lr.h.nbasis(), M = lr.h.nfit(), NR = lr.nown();
  const int node = mp_node(), nodes = mp_nodes();
  std::vector<i64> first(std::size_t(hq.nb) + 1, 0);
  for (int k = 0; k < hq.nb; ++k)
    first[k + 1] = first[k] + i64{hq.nbf(hq.own[k])} * hq.partner_fits(hq.own[k]);
  const i64 Sown = first[hq.nb], MN = i64{M} * N;
  mem_array<double> V(i64{M} * M + 1);
  dense_metric_everywhere(metric, M, V.data());
  mem_array<double> C(i64{N} * no + 1);
  if (mp_master()) dic_read(orbitals, 0, C.data(), 8 * i64{N} * no);
  mp_bcast(C.data(), i64{N} * no);
  // Batches: the node's R columns and Q blocks of each orbital, and the shared R^o' and Q^o'
  // (dense M x N each; a copy of the node's own without the host area), at most 2^27 doubles of
  // them, a multiple of the node count of orbitals where that fits.
  const bool shared = mp_host_area(1) != nullptr;
  const i64 cap = std::max<i64>(1, (i64{1} << 27) / (2 * MN));
  int b = ri_mno_batch_size(lr, no, batch > 0 ? int(std::min<i64>(batch, cap)) : int(cap),
                            i64{NR} * M + Sown + 2 * i64{M} * no + (shared ? 0 : 2 * MN));
  if (b >= nodes) b -= b % nodes;
  const int most = (b + nodes - 1) / nodes; // orbitals of a batch on one node
  const i64 Mno = i64{M} * no;
  mem_array<double> ZR(i64{b} * NR * M + 1), TA(i64{b} * Sown + 1), work(i64{b} * M + 1),
      r(most * Mno + 1), q(most * Mno + 1), XT(i64{no} * N + 1);
  std::optional<mem_array<double>> mine;
  std::vector<int> entry(std::size_t(lr.h.F) + 1);
  vec_fill(XT.data(), 0.0, i64{no} * N);
  if (!shared) mine.emplace(2 * i64{b} * MN + 1); // before the sums' arrays (stack order)
  // The orbitals of a batch are split over the nodes by the node count: each orbital's terms
  // of X^T are formed alone and the orbitals added exactly, so that X has the same bits on any
  // number of nodes.
  fixed_sum_over_nodes(XT.data(), i64{no} * N, "le_exchange_occ", [&](fixed_sum& sums) {
    bool fits_grid = true;
    for (int o0 = 0; o0 < no; o0 += b) {
      const int bb = std::min(b, no - o0);
      ri_mno_fill_batch(R, lr, no, o0, bb, ZR.data(), work.data(), entry.data());
      read_own_blocks(Q, hq, first, no, o0, bb, TA.data());
      // R^o' (at 2 o' M N) and Q^o' (at (2 o' + 1) M N) of the batch: every node writes its own
      // columns (each function belongs to one node in each record).
      const i64 all = 2 * i64{bb} * MN;
      double* T = shared ? mp_host_area(all) : nullptr;
      if (!shared) {
        T = mine->data();
        vec_fill(T, 0.0, all);
      }
      for (int o = 0; o < bb; ++o) {
        double* To = T + 2 * i64{o} * MN;
        for (int j = 0; j < NR; ++j)
          vec_copy(To + i64{lr.functions[j]} * M, ZR.data() + (i64{o} * NR + j) * M, M);
        for (int k = 0; k < hq.nb; ++k) {
          const int A = hq.own[k], Mp = hq.partner_fits(A);
          for (int nu = 0; nu < hq.nbf(A); ++nu) {
            double* column = To + MN + i64{hq.boff[A] + nu} * M;
            const double* block = TA.data() + bb * first[k] + (i64{nu} * bb + o) * Mp;
            vec_fill(column, 0.0, M);
            for (int t = 0, local = 0; t < hq.row_count(A); ++t) {
              const int F = hq.row(A)[t], nf = hq.nfit(F);
              vec_copy(column + hq.foff[F], block + local, nf);
              local += nf;
            }
          }
        }
      }
      if (shared) {
        mp_host_area_fence();
      } else {
        mp_sum(T, all);
        mp_bcast(T, all);
      }
      // Orbital o' of the batch on node o' mod nodes: r = R C, q = Q C; r := r - V q for all of
      // the node's orbitals in one product; then X^T -= r^T Q + q^T R. Each product runs over the
      // whole of its inner dimension in one order.
      const int count = bb > node ? (bb - node + nodes - 1) / nodes : 0;
      if (count == 0) continue;
      vec_fill(r.data(), 0.0, count * Mno);
      vec_fill(q.data(), 0.0, count * Mno);
      for (int i = 0; i < count; ++i) {
        const i64 o = node + i64{i} * nodes;
        gemm::multiply(r.data() + i * Mno, M, {T + 2 * o * MN, M, N, mode_dense}, 0,
                       {C.data(), N, no, mode_dense}, 0, M, N, no, 1.0);
        gemm::multiply(q.data() + i * Mno, M, {T + (2 * o + 1) * MN, M, N, mode_dense}, 0,
                       {C.data(), N, no, mode_dense}, 0, M, N, no, 1.0);
      }
      gemm::multiply(r.data(), M, {V.data(), M, M, mode_dense}, 0,
                     {q.data(), M, count * no, mode_dense}, 0, M, M, count * no, -1.0);
      for (int i = 0; i < count; ++i) {
        const i64 o = node + i64{i} * nodes;
        gemm::multiply(XT.data(), no, {r.data() + i * Mno, no, M, mode_transposed}, 0,
                       {T + (2 * o + 1) * MN, M, N, mode_dense}, 0, no, M, N, -1.0);
        gemm::multiply(XT.data(), no, {q.data() + i * Mno, no, M, mode_transposed}, 0,
                       {T + 2 * o * MN, M, N, mode_dense}, 0, no, M, N, -1.0);
        fits_grid = sums.take(XT.data()) && fits_grid;
      }
    }
    return fits_grid;
  });
  if (!mp_master()) return;
  mem_array<double> X(i64{N} * no + 1);
  for (int o = 0; o < no; ++o)
    for (int nu = 0; nu < N; ++nu) X[i64{o} * N + nu] = XT[i64{nu} * no + o];
  dic_write(out, 0, X.data(), 8 * i64{N} * no);
}

} // namespace molvane
