#include "correlation/transform/corr_ladder.h"

#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_contract.h"
#include "integrals/two_electron/sint_layout.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Pool words kept free for the record's read buffer, granules and tables.
constexpr i64 ladder_margin_words = 8192;

// MO columns from..from+count-1 of U on every node (node 0 reads, broadcast).
void load_columns(std::string_view U, int N, int from, int count, double* c) {
  const i64 size = i64{N} * count;
  if (mp_master()) dic_read(U, i64{N} * from * 8, c, size * 8);
  mp_bcast(c, size);
}

// Y[j][i] = U1 X[j][i] U2^T (forward) or Z[j][i] += U1^T Y[j][i] U2 (back) over this node's rows.
void pair_blocks(std::string_view small, std::string_view big, std::string_view U1,
                 std::string_view U2, int N, int first, int B, int R, int P, int Q, bool forward) {
  mem_array<double> u1(i64{N} * P + 1), u2(i64{N} * Q + 1);
  load_columns(U1, N, first + B, P, u1.data());
  load_columns(U2, N, first + R, Q, u2.data());
  const i64 pq = i64{P} * Q, nn = i64{N} * N;
  mem_array<double> x(pq + 1), y(nn + 1), t(i64{N} * std::max(P, Q) + 1);
  const int nodes = mp_nodes();
  for (int j = mp_node(); j < R; j += nodes) {
    const i64 row = j / nodes;
    for (int i = 0; i < B; ++i) {
      const i64 xs = (row * B + i) * pq * 8, ys = (row * B + i) * nn * 8;
      if (forward) {
        dic_read(small, xs, x.data(), pq * 8);
        // T = X U2^T (P x N), Y = U1 T.
        mat_mult_serial(x.data(), u2.data(), t.data(), P, Q, N, mode_dense, mode_transposed,
                        mode_dense, 1.0, 0.0);
        mat_mult_serial(u1.data(), t.data(), y.data(), N, P, N, mode_dense, mode_dense, mode_dense,
                        1.0, 0.0);
        dic_write(big, ys, y.data(), nn * 8);
      } else {
        dic_read(big, ys, y.data(), nn * 8);
        dic_read(small, xs, x.data(), pq * 8);
        // T = Y U2 (N x Q), Z += U1^T T.
        mat_mult_serial(y.data(), u2.data(), t.data(), N, N, Q, mode_dense, mode_dense, mode_dense,
                        1.0, 0.0);
        mat_mult_serial(u1.data(), t.data(), x.data(), P, N, Q, mode_transposed, mode_dense,
                        mode_dense, 1.0, 1.0);
        dic_write(small, xs, x.data(), pq * 8);
      }
    }
  }
}

} // namespace

void rec_transform_pair_blocks(std::string_view X, std::string_view Y, std::string_view U, int N,
                               int first, int No, int Nv) {
  pair_blocks(X, Y, U, U, N, first, No, No, Nv, Nv, true);
}
void rec_back_transform_pair_blocks(std::string_view Z, std::string_view Y, std::string_view U,
                                    int N, int first, int No, int Nv) {
  pair_blocks(Z, Y, U, U, N, first, No, No, Nv, Nv, false);
}
void rec_transform_pair_blocks_u(std::string_view X, std::string_view Y, std::string_view U1,
                                 std::string_view U2, int N, int first, int B, int R, int P,
                                 int Q) {
  pair_blocks(X, Y, U1, U2, N, first, B, R, P, Q, true);
}
void rec_back_transform_pair_blocks_u(std::string_view Z, std::string_view Y, std::string_view U1,
                                      std::string_view U2, int N, int first, int B, int R, int P,
                                      int Q) {
  pair_blocks(Z, Y, U1, U2, N, first, B, R, P, Q, false);
}

void corr_ladder_stored_integrals(std::string_view out, std::string_view in,
                                  std::string_view integrals, int n, int count, int triangular) {
  std::vector<std::int32_t> first;
  const eri_record_header h = eri_record_read_header(integrals);
  first.resize(static_cast<std::size_t>(h.shells) + 1);
  eri_record_read_header(integrals, first.data(), h.shells + 1);
  const int ns = h.shells, N = first[ns];
  std::vector<std::int32_t> size(std::max(ns, 1));
  std::vector<i64> off(static_cast<std::size_t>(i64{ns} * ns + 1));
  sint_shell_pair_offsets(off.data(), size.data(), first.data(), ns);

  // The pairs (l, i) grouped by the owner of row i (rows and blocks in order within an owner),
  // so that the blocks an owner contributes to a batch travel as one message.
  const int nodes = mp_nodes(), node = mp_node();
  std::vector<std::pair<int, int>> pairs;
  const int rows = triangular != 0 ? n : count;
  for (int o = 0; o < nodes; ++o)
    for (int i = o; i < rows; i += nodes)
      for (int l = 0; l < (triangular != 0 ? i + 1 : n); ++l) pairs.emplace_back(l, i);
  const i64 total = static_cast<i64>(pairs.size()), nn = i64{N} * N;
  if (total == 0 || nn == 0) return;

  // Every node takes the smallest batch any node holds, so that all make the same passes.
  const i64 room =
      mem_available() / 8 - nn - eri_record_buffer_length(h.largest) - ladder_margin_words;
  i64 batch = std::clamp<i64>(room / (2 * nn), 1, total);
  mp(&batch, 1, mp_int64, 0, '<');
  mp(&batch, 1, mp_int64, 0, 'b');

  auto at = [&](int l, int i) { return (i64{l} + i64{n} * (i / nodes)) * nn * 8; };
  auto owner_of = [&](i64 p) { return pairs[p].second % nodes; };
  auto target_of = [&](i64 p) { return pairs[p].first % nodes; };
  mem_array<double> area(2 * batch * nn + nn + 1);
  double* T = area.data();
  double* Z = T + batch * nn;
  double* M = Z + batch * nn;
  // Transposes M in place (N x N).
  auto transpose = [&] {
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < r; ++c) std::swap(M[i64{c} * N + r], M[i64{r} * N + c]);
  };
  for (i64 start = 0; start < total; start += batch) {
    const int k = static_cast<int>(std::min(batch, total - start));
    // The runs [t0, t1) of slots of one owner, in order.
    std::vector<std::pair<int, int>> runs;
    for (int t = 0; t < k; ++t)
      if (t == 0 || owner_of(start + t) != owner_of(start + t - 1))
        runs.emplace_back(t, t + 1);
      else
        runs.back().second = t + 1;
    // The input blocks, dense in the slots of Z: each owner reads its own and broadcasts them
    // in one message.
    for (const auto& [t0, t1] : runs) {
      const int owner = owner_of(start + t0);
      if (node == owner)
        for (int t = t0; t < t1; ++t) {
          const auto [l, i] = pairs[start + t];
          dic_read(in, at(l, i), Z + t * nn, nn * 8);
        }
      mp_bcast(Z + t0 * nn, (t1 - t0) * nn, owner);
    }
    for (int t = 0; t < k; ++t)
      sint_gather_scatter(Z + t * nn, T, first.data(), off.data(), t, ns, k, sint_dense, 1);
    vec_fill(Z, 0.0, k * nn);
    sint_contract_layout(integrals, T, Z, k);
    // This node's parts of the results, dense in the slots of T, each owner's summed onto it
    // in one message.
    for (int t = 0; t < k; ++t)
      sint_gather_scatter(T + t * nn, Z, first.data(), off.data(), t, ns, k, sint_dense, 0);
    for (const auto& [t0, t1] : runs) mp_sum(T + t0 * nn, (t1 - t0) * nn, owner_of(start + t0));
    for (int t = 0; t < k; ++t) {
      const auto [l, i] = pairs[start + t];
      if (node != owner_of(start + t)) continue;
      dic_write(out, at(l, i), T + t * nn, nn * 8);
      // With `triangular`, the transpose as block i of row l when this node holds row l too.
      if (triangular == 0 || target_of(start + t) != node) continue;
      vec_copy(M, T + t * nn, nn);
      transpose();
      dic_write(out, at(i, l), M, nn * 8);
    }
    if (triangular == 0 || nodes == 1) continue;
    // The transposes for the other nodes: the blocks from one owner to one holder of rows l go
    // in one message, the pairs of nodes taken in one order on every node.
    for (int from = 0; from < nodes; ++from)
      for (int to = 0; to < nodes; ++to) {
        if (from == to || (node != from && node != to)) continue;
        std::vector<int> slots;
        for (int t = 0; t < k; ++t)
          if (owner_of(start + t) == from && target_of(start + t) == to) slots.push_back(t);
        if (slots.empty()) continue;
        const i64 length = static_cast<i64>(slots.size()) * nn;
        if (node == from) {
          for (std::size_t s = 0; s < slots.size(); ++s)
            vec_copy(Z + static_cast<i64>(s) * nn, T + slots[s] * nn, nn);
          mp(Z, length, mp_double, to, 's');
          continue;
        }
        mp(Z, length, mp_double, from, 'r');
        for (std::size_t s = 0; s < slots.size(); ++s) {
          const auto [l, i] = pairs[start + slots[s]];
          vec_copy(M, Z + static_cast<i64>(s) * nn, nn);
          transpose();
          dic_write(out, at(i, l), M, nn * 8);
        }
      }
  }
}

} // namespace molvane
