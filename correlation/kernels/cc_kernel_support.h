// Pieces shared by the contraction kernels of the correlated methods (cc_terms.h, cc_named.h,
// cc_pair_exchange.h, cc_density.h): timers, the one pool block of a call, the preparation and
// the collection of master-only and row-cyclic results, and block rearrangements in buffers.
//
// Result preparation follows the factor form of the kernel on the node that holds the stored
// result (node 0 for a master-only matrix, the row's owner for a row-cyclic row):
//   scaled       Z := beta Z (beta = 0: Z is not read, the copy starts from zeros);
//   added        Z is read and left unscaled;
//   overwritten  Z is not read, the copy starts from zeros.
// Every other node starts its copy from zeros, so that a sum onto the holder adds the parts.
#pragma once

#include "correlation/records/dist_record.h"
#include "linalg/vec.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace molvane::cc {

using i64 = std::int64_t;
using rec_name = std::string_view;

// The cost class and the label of a named kernel: both started at entry (after one barrier of
// the nodes) and stopped at exit.
class kernel_timers {
public:
  kernel_timers(std::string_view cost_class, std::string_view label);
  ~kernel_timers();
  kernel_timers(const kernel_timers&) = delete;
  kernel_timers& operator=(const kernel_timers&) = delete;

private:
  std::string_view names_[2];
};

// One pool block cut into buffers of the given sizes (in doubles, in order); released with
// the object.
class work_block {
public:
  explicit work_block(std::initializer_list<i64> sizes);
  ~work_block();
  work_block(const work_block&) = delete;
  work_block& operator=(const work_block&) = delete;
  double* operator[](int k) const { return parts_[k]; }

private:
  static constexpr int max_parts = 8;
  double* base_ = nullptr;
  double* parts_[max_parts] = {};
};

// The host area (mp_host_area) cut into parts of the given sizes (in doubles, in order, each
// aligned to 64 bytes), when the nodes run on one host; otherwise, or for parts of no doubles at
// all, no parts (held() false). Collective unless every size is zero. The parts stay valid until
// the next use of the host area.
class host_block {
public:
  explicit host_block(std::initializer_list<i64> sizes);
  bool held() const { return parts_[0] != nullptr; }
  double* operator[](int k) const { return parts_[k]; }

private:
  static constexpr int max_parts = 4;
  double* parts_[max_parts] = {};
};

enum class zform { scaled, added, overwritten };

// Shapes of the closed-shell record kinds (o occupied, v virtual orbitals).
inline dist_shape doubles_shape(int o, int v) {
  return dist_record_shape(v, v, o, o, 1);
} // vvoo
inline dist_shape vvvo_shape(int o, int v) {
  return dist_record_shape(v, v, v, o, 1);
}
inline dist_shape vooo_shape(int o, int v) {
  return dist_record_shape(v, o, o, o, 1);
}
inline dist_shape oooo_shape(int o) {
  return dist_record_shape(o, o, o, o, 1);
}
inline dist_shape vvvv_shape(int v) {
  return dist_record_shape(v, v, v, v, 1);
}
// The two-hole-one-particle records of the ionised states: row i, No blocks of Nv ("voo"), and
// one Nv x Nv block per occupied row ("vvo").
inline dist_shape voo_shape(int o, int v) {
  return dist_record_shape(1, v, o, o, 1);
}
inline dist_shape vvo_shape(int o, int v) {
  return dist_record_shape(v, v, 1, o, 1);
}

inline bool owns(const dist_shape& s, int r) {
  return s.owner(r) == s.node;
}
// The rows of a row-cyclic record that node q holds.
inline i64 rows_on(const dist_shape& s, int q) {
  return q < s.rows ? (s.rows - q + s.nodes - 1) / s.nodes : 0;
}

// Node 0 reads the master-only record (n doubles) and broadcasts it.
void read_master_shared(rec_name name, double* buffer, i64 n);
// Node 0 reads the master-only record; nothing is sent.
void read_master(rec_name name, double* buffer, i64 n);

// A master-only result of n doubles: node 0 prepares its copy by the form, the others zero.
void master_result_start(rec_name Z, double* z, i64 n, zform form, double beta = 1.0);
// The copies summed onto node 0, which writes the record.
void master_result_finish(rec_name Z, double* z, i64 n);

// Row r of a row-cyclic result (`count` doubles from the start of the row): the owner
// prepares its copy by the form, every other node zeroes it.
void row_result_start(rec_name Z, const dist_shape& s, int r, double* z, i64 count, zform form,
                      double beta = 1.0);
// The copies of row r summed onto its owner, which writes them.
void row_result_finish(rec_name Z, const dist_shape& s, int r, double* z, i64 count);
// The owner's own row r prepared by the form (no messages; local patterns).
void row_prepare_local(rec_name Z, const dist_shape& s, int r, double* z, i64 count, zform form,
                       double beta = 1.0);

// Row r (owned by this node), `count` doubles from element `first` of the row.
void read_row(rec_name X, const dist_shape& s, int r, double* buffer, i64 first = 0,
              i64 count = -1);
void write_row(rec_name X, const dist_shape& s, int r, const double* buffer, i64 first = 0,
               i64 count = -1);
// The owner of row r reads it and broadcasts it to every node.
void share_row(rec_name X, const dist_shape& s, int r, double* buffer, i64 count = -1);

// Pattern local: for every row i of the row-cyclic result Z (shape zs) that this node owns, in
// increasing order: its copy prepared by the form, row i of the operand X (shape xs) read unless
// X is empty (into `xr`), `add`(i) on the copy `z`, and the row written back.
template <class Add>
void local_rows(rec_name Z, const dist_shape& zs, zform form, double beta, rec_name X,
                const dist_shape& xs, double* z, double* xr, Add add) {
  for (i64 l = 0; l < zs.local_rows; ++l) {
    const int i = zs.global_row(l);
    row_prepare_local(Z, zs, i, z, zs.row, form, beta);
    if (!X.empty()) read_row(X, xs, i, xr);
    add(i);
    write_row(Z, zs, i, z);
  }
}

// Pairwise exchanges: rounds in which every node meets at most one other, every pair of nodes
// meeting once; every node runs the rounds in the same order, so that an exchange never waits for
// a node busy with a later one. The rounds of `nodes` nodes, and the partner of `node` in a round
// (-1: none in that round).
int exchange_rounds(int nodes);
int exchange_partner(int round, int nodes, int node);
// Called for every other node q in the order of the rounds: `send`(q) and `receive`(q) make this
// node's messages to and from q, the lower node of the pair sending first.
template <class Send, class Receive> void exchange_with_each(Send send, Receive receive) {
  for (int round = 0; round < exchange_rounds(mp_nodes()); ++round) {
    const int q = exchange_partner(round, mp_nodes(), mp_node());
    if (q < 0) continue;
    if (mp_node() < q) {
      send(q);
      receive(q);
    } else {
      receive(q);
      send(q);
    }
  }
}

// The rows of the whole copy at `buffer` that this node holds sent to every other node, and
// theirs received into place (pairwise exchanges).
void share_whole_rows(const dist_shape& s, double* buffer);
// Gather: the whole row-cyclic record on every node, row r at buffer + r w.
void share_whole(rec_name X, const dist_shape& s, double* buffer);
// This node's rows of the whole copy at `buffer` (row r at buffer + r s.row) read into place and
// prepared by `prepare`(row).
template <class Prepare>
void place_own_rows(rec_name X, const dist_shape& s, double* buffer, Prepare prepare) {
  for (std::int64_t l = 0; l < s.local_rows; ++l) {
    double* row = buffer + s.row * s.global_row(l);
    read_row(X, s, s.global_row(l), row);
    prepare(row);
  }
}
// As share_whole, each row prepared by `prepare`(row) on its owner before it is sent. Every
// node reads and prepares all its rows first, so that no message waits for a preparation.
template <class Prepare>
void share_whole_prepared(rec_name X, const dist_shape& s, double* buffer, Prepare prepare) {
  place_own_rows(X, s, buffer, prepare);
  share_whole_rows(s, buffer);
}
// The whole row-cyclic record in a part of the host area (row r at x + r s.row): every node
// places and prepares its own rows, then the fence (mp_host_area_fence), after which every node
// reads every row. Nothing moves between nodes.
template <class Prepare>
void host_whole_prepared(rec_name X, const dist_shape& s, double* x, Prepare prepare) {
  place_own_rows(X, s, x, prepare);
  mp_host_area_fence();
}
// Sums through the host area: the copies of n doubles at z on every node added in node order,
// in rounds of at most `chunk` doubles through `area`, (nodes + 1) chunk doubles of the host area
// that no node still reads. Each round every node writes its copy of the round's elements, forms
// the sums of an even share of them, and after a fence calls `take`(e0, e1, sums), the sums of
// elements [e0, e1) at sums[e - e0]. Collective (two fences per round).
template <class Take> void host_sum(double* area, i64 chunk, const double* z, i64 n, Take take) {
  const int nodes = mp_nodes(), node = mp_node();
  double* sums = area + nodes * chunk;
  for (i64 e0 = 0; e0 < n; e0 += chunk) {
    const i64 len = std::min(chunk, n - e0);
    vec_copy(area + node * chunk, z + e0, len);
    mp_host_area_fence();
    const i64 s0 = len * node / nodes, s1 = len * (node + 1) / nodes;
    vec_copy(sums + s0, area + s0, s1 - s0);
    for (int q = 1; q < nodes; ++q) vec_axpy(sums + s0, area + q * chunk + s0, 1.0, s1 - s0);
    mp_host_area_fence();
    take(e0, e0 + len, static_cast<const double*>(sums));
  }
}

// Accumulate all: every row of the whole copy prepared by the form on its owner and zeroed
// elsewhere (start); then each node's copies of a row sent to its owner, which adds them in the
// order of the exchanges and writes the row (finish; `whole_result_work` doubles of pool).
inline constexpr i64 whole_result_work = 32768;
void whole_result_start(rec_name Z, const dist_shape& s, double* z, zform form, double beta = 1.0);
void whole_result_finish(rec_name Z, const dist_shape& s, double* z);

// Every n x n block of `blocks` consecutive blocks replaced by 2B - B^T (or by B^T).
void spin_adapt_blocks(double* x, i64 blocks, int n);
void transpose_blocks(double* x, i64 blocks, int n);
// dst (cols x rows, column-major) := src^T, src rows x cols column-major with leading
// dimension ld.
void transpose_into(double* dst, const double* src, int rows, int cols, i64 ld);
// dst (rows x cols, leading dimension rows) := the sub-matrix of src with leading dimension ld.
void copy_strided(double* dst, const double* src, int rows, int cols, i64 ld);

} // namespace molvane::cc
