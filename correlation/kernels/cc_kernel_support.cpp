/*
 * Cuts kernel scratch memory into aligned buffers and moves records of doubles between storage and
 * the nodes' copies. A summed result goes through a start call, which prepares the holder's copy
 * and zeroes the others, then the kernel's additions, then a finish call, which sums the copies
 * onto the holder and writes them. Every node must make both calls for the same rows in the same
 * order, even where it adds nothing. Whole-record gathers and sums run as pairwise exchanges on
 * one schedule of rounds.
 */
#include "correlation/kernels/cc_kernel_support.h"

#include "linalg/matvec.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>

namespace molvane::cc {

kernel_timers::kernel_timers(std::string_view cost_class, std::string_view label)
    : names_{cost_class, label} {
  timers_start(names_);
}

kernel_timers::~kernel_timers() {
  timers_stop(names_);
}

work_block::work_block(std::initializer_list<i64> sizes) {
  // Each part rounded up to whole 64-byte granules, so every buffer stays aligned.
  i64 total = 0;
  // A size of 9 takes 16 doubles; a size of 0 takes none, so that part has the same address as the
  // next. The second loop must step by the same rounding to stay within the block.
  for (const i64 n : sizes) total += (n + 7) / 8 * 8;
  base_ = static_cast<double*>(mem_alloc(mem_bytes(total, 8)));
  double* at = base_;
  int k = 0;
  for (const i64 n : sizes) {
    if (k < max_parts) parts_[k++] = at;
    at += (n + 7) / 8 * 8;
  }
}

work_block::~work_block() {
  mem_free(base_);
}

host_block::host_block(std::initializer_list<i64> sizes) {
  i64 total = 0;
  for (const i64 n : sizes) total += (n + 7) / 8 * 8;
  // Returns before the collective call, so the nodes must agree on whether all sizes are zero.
  if (total == 0) return;
  double* at = mp_host_area(total);
  if (at == nullptr) return;
  int k = 0;
  for (const i64 n : sizes) {
    if (k < max_parts) parts_[k++] = at;
    at += (n + 7) / 8 * 8;
  }
}

void read_master_shared(rec_name name, double* buffer, i64 n) {
  // With n = 0 only the read is skipped; every node still enters the broadcast.
  if (mp_master() && n > 0) dist_read(name, 0, buffer, n);
  mp_bcast(buffer, n, 0);
}

void read_master(rec_name name, double* buffer, i64 n) {
  if (mp_master() && n > 0) dist_read(name, 0, buffer, n);
}

namespace {

// The holder's copy: read (and scaled) or zeroed by the form.
void prepare(rec_name Z, i64 at, double* z, i64 n, zform form, double beta) {
  // With beta = 0 the record is not read, so old contents, even a NaN, cannot reach the result.
  if (form == zform::overwritten || (form == zform::scaled && beta == 0)) {
    vec_fill(z, 0.0, n);
    return;
  }
  dist_read(Z, at, z, n);
  if (form == zform::scaled && beta != 1) vec_scale(z, beta, n);
}

i64 row_count(const dist_shape& s, i64 count) {
  // The default is a full row, not the rest after `first`, so a nonzero `first` needs an explicit
  // count.
  return count < 0 ? s.row : count;
}

} // namespace

void master_result_start(rec_name Z, double* z, i64 n, zform form, double beta) {
  if (mp_master())
    prepare(Z, 0, z, n, form, beta);
  else
    vec_fill(z, 0.0, n);
}

void master_result_finish(rec_name Z, double* z, i64 n) {
  mp_sum(z, n, 0);
  if (mp_master()) dist_write(Z, 0, z, n);
}

void row_result_start(rec_name Z, const dist_shape& s, int r, double* z, i64 count, zform form,
                      double beta) {
  if (owns(s, r))
    prepare(Z, s.row_offset(r), z, count, form, beta);
  else
    vec_fill(z, 0.0, count);
}

void row_result_finish(rec_name Z, const dist_shape& s, int r, double* z, i64 count) {
  mp_sum(z, count, s.owner(r));
  if (owns(s, r)) dist_write(Z, s.row_offset(r), z, count);
}

void row_prepare_local(rec_name Z, const dist_shape& s, int r, double* z, i64 count, zform form,
                       double beta) {
  // Ownership is not tested here; the caller passes only rows this node holds.
  prepare(Z, s.row_offset(r), z, count, form, beta);
}

void read_row(rec_name X, const dist_shape& s, int r, double* buffer, i64 first, i64 count) {
  dist_read(X, s.row_offset(r) + first, buffer, row_count(s, count));
}

void write_row(rec_name X, const dist_shape& s, int r, const double* buffer, i64 first, i64 count) {
  dist_write(X, s.row_offset(r) + first, buffer, row_count(s, count));
}

void share_row(rec_name X, const dist_shape& s, int r, double* buffer, i64 count) {
  const i64 n = row_count(s, count);
  if (owns(s, r)) dist_read(X, s.row_offset(r), buffer, n);
  mp_bcast(buffer, n, s.owner(r));
}

int exchange_rounds(int nodes) {
  // 4 nodes need 3 rounds; 5 nodes need 5, each node sitting out once.
  return nodes < 2 ? 0 : nodes % 2 == 0 ? nodes - 1 : nodes;
}

int exchange_partner(int round, int nodes, int node) {
  // The circle method over an even count n of places (one left empty for an odd node count):
  // place n - 1 meets `round`, every other place x meets 2 round - x mod (n - 1).
  if (nodes < 2) return -1;
  const int n = nodes + nodes % 2;
  // With 4 nodes in round 0, node 3 meets 0 and node 1 gets (-1 % 3 + 3) % 3 = 2. The second
  // modulo is needed because % keeps the sign of a negative difference. Place `round` would meet
  // itself by the formula, so it takes n - 1.
  const int q = node == n - 1   ? round
                : node == round ? n - 1
                                : ((2 * round - node) % (n - 1) + (n - 1)) % (n - 1);
  return q >= nodes ? -1 : q;
}

void share_whole_rows(const dist_shape& s, double* buffer) {
  if (s.nodes < 2) return;
  // Row r lies on node r mod nodes. Both sides walk the rows upwards, so sends and receives pair
  // up without row numbers.
  const auto rows_of_node = [&](int q, auto each) {
    for (int r = q; r < s.rows; r += s.nodes) each(buffer + s.row * r);
  };
  exchange_with_each(
      [&](int q) { rows_of_node(s.node, [&](double* row) { mp(row, s.row, mp_double, q, 's'); }); },
      [&](int q) { rows_of_node(q, [&](double* row) { mp(row, s.row, mp_double, q, 'r'); }); });
}

void share_whole(rec_name X, const dist_shape& s, double* buffer) {
  share_whole_prepared(X, s, buffer, [](double*) {});
}

void whole_result_start(rec_name Z, const dist_shape& s, double* z, zform form, double beta) {
  for (int r = 0; r < s.rows; ++r) row_result_start(Z, s, r, z + s.row * r, s.row, form, beta);
}

void whole_result_finish(rec_name Z, const dist_shape& s, double* z) {
  if (s.nodes > 1) {
    // The copies of q's rows go to q in pieces of at most `whole_result_work` doubles; the
    // pieces of q's copies of this node's rows are added into them as they come.
    mem_array<double> in(std::max<i64>(1, std::min(whole_result_work, s.row)));
    // Sender and receiver cut rows alike: 70000 doubles travel as 32768, 32768 and 4464.
    const auto pieces = [&](int owner, auto each) {
      for (int r = owner; r < s.rows; r += s.nodes)
        for (i64 e = 0; e < s.row; e += in.size())
          each(z + s.row * r + e, std::min(in.size(), s.row - e));
    };
    exchange_with_each(
        [&](int q) { pieces(q, [&](double* piece, i64 n) { mp(piece, n, mp_double, q, 's'); }); },
        [&](int q) {
          pieces(s.node, [&](double* piece, i64 n) {
            mp(in.data(), n, mp_double, q, 'r');
            vec_axpy(piece, in.data(), 1.0, n);
          });
        });
  }
  // Own rows are complete only after the last exchange; the other rows of z still hold just this
  // node's parts.
  for (i64 l = 0; l < s.local_rows; ++l)
    write_row(Z, s, s.global_row(l), z + s.row * s.global_row(l));
}

void spin_adapt_blocks(double* x, i64 blocks, int n) {
  const i64 size = static_cast<i64>(n) * n;
  // Works in place: an off-diagonal pair 3, 1 becomes 5, -1, and the diagonal is unchanged. A
  // second call does not undo the first.
  for (i64 b = 0; b < blocks; ++b) mat_add_transpose(x + b * size, x + b * size, 2.0, -1.0, n);
}

void transpose_blocks(double* x, i64 blocks, int n) {
  const i64 size = static_cast<i64>(n) * n;
  for (i64 b = 0; b < blocks; ++b) mat_add_transpose(x + b * size, x + b * size, 0.0, 1.0, n);
}

void transpose_into(double* dst, const double* src, int rows, int cols, i64 ld) {
  // With rows = 2, cols = 3, ld = 5, element (1, 2) moves from src[11] to dst[5]. The buffers must
  // not overlap.
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r) dst[static_cast<i64>(r) * cols + c] = src[c * ld + r];
}

void copy_strided(double* dst, const double* src, int rows, int cols, i64 ld) {
  for (int c = 0; c < cols; ++c) vec_copy(dst + static_cast<i64>(c) * rows, src + c * ld, rows);
}

} // namespace molvane::cc
