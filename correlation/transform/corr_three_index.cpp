/*
 * Turns three-index records held per node into a master-side matrix, overwrites them with a fitted
 * density product, and fills block-diagonal row-cyclic records. Both three-index routines decode
 * the node's index record first, then walk own shells, their functions mu, the listed orbital
 * functions and the listed fitting functions in that fixed order. The data record has no offsets
 * of its own: a running position, advanced by one block per mu, is the only link between index and
 * data. The nodes meet only in sums and broadcasts, so every node has to make the same calls.
 */
#include "correlation/records/dist_record.h"
#include "correlation/transform/corr_stored.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// This node's three-index index record: the shell tables, the own shells and per own shell the
// listed orbital and fitting shells.
struct three_index_rows {
  int S = 0, F = 0;
  // First-function tables of S + 1 and F + 1 entries: shell s covers functions ffB[s] to ffB[s +
  // 1] - 1, so the closing entry is the total count that n() and nfit() return.
  std::vector<std::int32_t> ffB, ffF;
  struct row {
    int shell;
    std::vector<int> orbital, fitting;
  };
  std::vector<row> rows;
  int n() const { return ffB[S]; }
  int nfit() const { return ffF[F]; }
};

// Reads the fixed head first, since the length of the rest depends on S and F. The header holds 2
// sizes, S + 1 and F + 1 table entries, the number of own shells and S slots for their numbers, 2S
// + F + 5 words together; for S = 3, F = 4 that is 15.
three_index_rows read_rows(std::string_view index) {
  three_index_rows t;
  std::int32_t head[2];
  dic_read(index, 0, head, 8);
  t.S = head[0], t.F = head[1];
  const i64 header = 2 * i64{t.S} + t.F + 5;
  std::vector<std::int32_t> h(static_cast<std::size_t>(header));
  dic_read(index, 0, h.data(), header * 4);
  t.ffB.assign(h.begin() + 2, h.begin() + 3 + t.S);
  t.ffF.assign(h.begin() + 3 + t.S, h.begin() + 4 + t.S + t.F);
  const int own = h[4 + t.S + t.F];
  // Each row has a fixed width whatever its lists hold: a count and S orbital slots, then a count
  // and F fitting slots. Only the counted entries are meaningful.
  const i64 width = i64{t.S} + t.F + 2;
  std::vector<std::int32_t> r(static_cast<std::size_t>(own * width));
  if (own > 0) dic_read(index, header * 4, r.data(), own * width * 4);
  for (int k = 0; k < own; ++k) {
    const std::int32_t* x = r.data() + k * width;
    three_index_rows::row w;
    w.shell = h[5 + t.S + t.F + k];
    w.orbital.assign(x + 1, x + 1 + x[0]);
    const std::int32_t* f = x + 1 + t.S;
    w.fitting.assign(f + 1, f + 1 + f[0]);
    t.rows.push_back(std::move(w));
  }
  return t;
}

// The functions of the listed shells of a table, in order.
std::vector<int> functions_of(const std::vector<int>& shells, const std::vector<std::int32_t>& ff) {
  std::vector<int> f;
  for (int s : shells)
    for (int x = ff[s]; x < ff[s + 1]; ++x) f.push_back(x);
  return f;
}

} // namespace

// Scatters each mu block, fitting index fastest, into a zeroed full-size array on every node;
// functions missing from the lists therefore stay zero.
void corr_three_index_to_matrix(std::string_view index, std::string_view data,
                                std::string_view out) {
  const three_index_rows t = read_rows(index);
  const int n = t.n(), M = t.nfit();
  const i64 size = i64{M} * packed_size(n);
  mem_array<double> y(size + 1);
  std::fill_n(y.data(), size, 0.0);
  i64 at = 0;
  for (const auto& r : t.rows) {
    const std::vector<int> nu = functions_of(r.orbital, t.ffB), m = functions_of(r.fitting, t.ffF);
    const i64 block = i64(nu.size()) * i64(m.size());
    mem_array<double> b(block + 1);
    for (int mu = t.ffB[r.shell]; mu < t.ffB[r.shell + 1]; ++mu) {
      // The whole block is read even though entries with nu > mu are dropped below, because the
      // position must advance by the full block for the next mu.
      dic_read(data, at * 8, b.data(), block * 8);
      at += block;
      for (std::size_t j = 0; j < nu.size(); ++j) {
        // Only the lower triangle has a slot; the packed index expects the larger function first.
        if (nu[j] > mu) continue;
        double* dst = y.data() + i64{M} * packed_slot(mu, nu[j]);
        for (std::size_t k = 0; k < m.size(); ++k) dst[m[k]] = b[i64(j * m.size() + k)];
      }
    }
  }
  mp_sum(y.data(), size);
  if (!mp_master()) return;
  if (!dic_exists(out)) dic_alloc(out, size * 8);
  dic_write(out, 0, y.data(), size * 8);
}

void corr_stored_three_index_transform(std::string_view index, std::string_view data,
                                       std::string_view matrices, std::string_view vectors,
                                       int count) {
  // Checked before any reading or broadcasting, because the arrays below are sized and split by
  // count.
  if (count != 1 && count != 2)
    mp_fatal_collective("\n corr_stored_three_index_transform: %d matrices given, 1 or 2 taken\n",
                        count);
  const three_index_rows t = read_rows(index);
  const int n = t.n(), M = t.nfit();
  const i64 P = packed_size(n);
  mem_array<double> D(count * P + 1), x(i64{count} * M + 1);
  if (mp_master()) {
    dic_read(matrices, 0, D.data(), count * P * 8);
    dic_read(vectors, 0, x.data(), i64{count} * M * 8);
  }
  mp_bcast(D.data(), count * P);
  mp_bcast(x.data(), i64{count} * M);
  const double* D1 = D.data();
  const double* D2 = count == 2 ? D.data() + P : D1;
  const double* x1 = x.data();
  // With count 1 the second pair aliases the first and is not used by the formula.
  const double* x2 = count == 2 ? x.data() + M : x1;
  const double half = count == 2 ? 0.5 : 1.0;
  i64 at = 0;
  for (const auto& r : t.rows) {
    const std::vector<int> nu = functions_of(r.orbital, t.ffB), m = functions_of(r.fitting, t.ffF);
    const i64 block = i64(nu.size()) * i64(m.size());
    mem_array<double> b(block + 1);
    for (int mu = t.ffB[r.shell]; mu < t.ffB[r.shell + 1]; ++mu) {
      for (std::size_t j = 0; j < nu.size(); ++j) {
        // Here nu may exceed mu, and both orders are kept in the block, so the indices are sorted
        // to reach the packed element.
        const i64 s = packed_slot(std::max(mu, nu[j]), std::min(mu, nu[j]));
        for (std::size_t k = 0; k < m.size(); ++k)
          b[i64(j * m.size() + k)] =
              count == 2 ? half * (x1[m[k]] * D2[s] + x2[m[k]] * D1[s]) : x1[m[k]] * D1[s];
      }
      // Blocks go back to the positions from which corr_three_index_to_matrix would read them; the
      // previous values are overwritten without being read.
      dic_write(data, at * 8, b.data(), block * 8);
      at += block;
    }
  }
}

// The shape is built from the same arguments as the allocation, so local row numbers and offsets
// agree with the record.
void rec_fill_rows(std::string_view out, std::string_view vector, double a, double b, int count,
                   int n, int width) {
  alloc_dist_record(out, width, 1, count, count, 1);
  mem_array<double> v(i64{width} + 1);
  if (mp_master()) dic_read(vector, 0, v.data(), i64{width} * 8);
  mp_bcast(v.data(), width);
  const dist_shape shape = dist_record_shape(width, 1, count, count, 1);
  mem_array<double> row(shape.row + 1);
  for (i64 l = 0; l < shape.local_rows; ++l) {
    const int i = shape.global_row(l);
    const double s = i < n ? b : a;
    // The buffer is reused, so the block written for the previous local row has to be cleared.
    std::fill_n(row.data(), shape.row, 0.0);
    // With width 2, n = 2 and count 3, row 2 gets a v[0], a v[1] at elements 4 and 5 and zeros
    // elsewhere; rows 0 and 1 use b.
    for (int e = 0; e < width; ++e) row[i64{i} * width + e] = s * v[e];
    dic_write(out, shape.local_offset(l) * 8, row.data(), shape.row * 8);
  }
}

} // namespace molvane
