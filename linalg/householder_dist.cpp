// The Householder reduction (one node or all of them) and the distributed back-transformation.
//
// The reduction works on blocks of householder::row_block rows of the packed triangle, dealt to
// the nodes in turn (block k on node k mod nodes; one node holds them all). A step's
// matrix-vector product is summed per block, the block's rows in order, and the blocks' sums are
// added exactly (runtime/fixed_sum.h): the product, and with it every reflection, has the same
// bits however the blocks are dealt, on one node (eigen_serial) as on any number of nodes. Per
// step the owner of the row broadcasts the reflection, every node passes over its rows (applying
// the previous step's deferred update to each row in the same pass), the exact sums meet on node
// 0, which forms the update vector and broadcasts it.
//
// The back-transformation deals whole eigenvectors: each node applies the blocks of reflections,
// broadcast from node 0, to its own vectors with the serial kernel, so every vector is formed by
// one node in the order of one node.
#include "linalg/eigen.h"
#include "linalg/householder_kernels.h"
#include "linalg/storage.h"
#include "runtime/fatal.h"
#include "runtime/fixed_sum.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace molvane {

namespace {

using i64 = std::int64_t;
constexpr int row_block = householder::row_block;

int row_owner(int i, int nodes) {
  return (i / row_block) % nodes;
}

// Rows b0..end-1 of the block that starts at row b0, and the doubles they take in packed form.
int block_end(int b0, int n) {
  return std::min(b0 + row_block, n);
}
i64 block_size(int b0, int n) {
  return packed_slot(block_end(b0, n), 0) - packed_slot(b0, 0);
}

i64 held_size(int n, int me, int nodes) {
  i64 size = 0;
  for (int b0 = me * row_block; b0 < n; b0 += nodes * row_block) size += block_size(b0, n);
  return size;
}

// f(b0, rows) for this node's blocks in order, rows pointing at the block's local copy.
template <class F> void for_held_blocks(double* local, int n, int me, int nodes, F&& f) {
  i64 offset = 0;
  for (int b0 = me * row_block; b0 < n; b0 += nodes * row_block) {
    f(b0, local + offset);
    offset += block_size(b0, n);
  }
}

// The grid of the reduction's exact sums. A partial product of a step is a sum of elements of
// one column of the reduced matrix times those of the reflection (|u|^2 = 2): at most sqrt(2)
// times the 2-norm, itself at most n times the largest element of A (node 0's).
struct reduction_grid {
  int q;
  int finite; // 0 when A holds a NaN or an infinity: every product is then NaN
};

reduction_grid grid_of(const double* A, int n) {
  double big = 0.0;
  bool finite = true;
  for (i64 k = 0, size = packed_size(n); k < size; ++k) {
    big = std::max(big, std::fabs(A[k]));
    finite = finite && std::isfinite(A[k]);
  }
  return {fixed_sum_exponent(2.0 * n * big), finite ? 1 : 0};
}

// The reduction of the rows this node holds: rows[i] is row i of the triangle for the rows of
// this node's blocks (every row when nodes == 1, which sends no messages). Every node ends with
// d[1..n-1] and t[1..n-1], node 0 also with d[0]; the rows hold the reflections.
void reduce_rows(double* const* rows, double* d, double* t, int n, int nodes, int me,
                 reduction_grid grid) {
  const bool many = nodes > 1;
  // Five vectors, each on a cache line of its own (the row passes stream them).
  const i64 stride = (static_cast<i64>(n) + 3 + 7) / 8 * 8;
  mem_array<double> work(5 * stride);
  vec_fill(work.data(), 0.0, work.size());
  double* u = work.data(); // the reflection, then d, t and whether it reflects
  double* pending_u = u + stride;
  double* y = pending_u + stride;
  double* pending_y = y + stride;
  double* part = pending_y + stride; // a block's share of the product, zero between blocks
  bool pending = false;
  for (int dd = n - 1; dd >= 1; --dd) {
    const int owner = row_owner(dd, nodes);
    const double* pu = pending ? pending_u : nullptr;
    if (me == owner) {
      double* row = rows[dd];
      householder::row_pass(row, dd + 1, pu, pending_y, nullptr, nullptr);
      u[dd + 2] = householder::reduce_row(row, dd, u[dd], u[dd + 1]) ? 1.0 : 0.0;
      vec_copy(u, row, dd);
    }
    if (many) mp(u, dd + 3, mp_double, owner, 'b');
    d[dd] = u[dd];
    t[dd] = u[dd + 1];
    const bool reflect = u[dd + 2] != 0.0;
    if (!reflect && !pending) continue;
    {
      fixed_sum sums(reflect ? dd : 0, grid.q);
      bool fits = true;
      for (int b0 = me * row_block; b0 < dd; b0 += nodes * row_block) {
        const int end = block_end(b0, dd);
        for (int i = b0; i < end; ++i)
          householder::row_pass(rows[i], i + 1, pu, pending_y, reflect ? u : nullptr, part);
        if (reflect) fits = sums.take(part, end) && fits;
      }
      pending = reflect;
      if (!reflect) continue;
      if (grid.finite && !fits) mp_fatal("\n eigen: a sum of the reduction out of range\n");
      if (many) sums.reduce();
      if (me == 0) {
        if (grid.finite)
          sums.values(y);
        else
          vec_fill(y, std::numeric_limits<double>::quiet_NaN(), dd);
      }
    }
    if (me == 0) {
      // y := -A u + (u.A u / 2) u, applied as A += u y^T + y u^T in the next pass.
      const double tau = 0.5 * vec_dot(u, y, dd);
      vec_scale(y, -1.0, dd);
      vec_axpy(y, u, tau, dd);
    }
    if (many) mp(y, dd, mp_double, 0, 'b');
    std::swap(u, pending_u);
    std::swap(y, pending_y);
  }
  if (me == 0) {
    householder::row_pass(rows[0], 1, pending ? pending_u : nullptr, pending_y, nullptr, nullptr);
    d[0] = rows[0][0];
  }
}

// Vectors first_vector(p) .. first_vector(p + 1) - 1 of the back-transformation go to node p.
int first_vector(int n, int p, int nodes) {
  return static_cast<int>(static_cast<i64>(n) * p / nodes);
}

} // namespace

double* mat_cyclic_scatter_packed(const double* A, int n) {
  const int nodes = mp_nodes(), me = mp_node();
  auto* local = static_cast<double*>(mem_alloc(8 * std::max<i64>(1, held_size(n, me, nodes))));
  if (mp_master()) {
    for (int b0 = 0; b0 < n; b0 += row_block)
      if (row_owner(b0, nodes) != 0)
        mp(const_cast<double*>(A + packed_slot(b0, 0)), block_size(b0, n), mp_double,
           row_owner(b0, nodes), 's');
    for_held_blocks(local, n, 0, nodes, [&](int b0, double* rows) {
      vec_copy(rows, A + packed_slot(b0, 0), block_size(b0, n));
    });
  } else {
    for_held_blocks(local, n, me, nodes,
                    [&](int b0, double* rows) { mp(rows, block_size(b0, n), mp_double, 0, 'r'); });
  }
  return local;
}

void mat_cyclic_gather_packed(double* A, const double* local, int n) {
  const int nodes = mp_nodes(), me = mp_node();
  double* held = const_cast<double*>(local);
  if (mp_master()) {
    for_held_blocks(held, n, 0, nodes, [&](int b0, double* rows) {
      vec_copy(A + packed_slot(b0, 0), rows, block_size(b0, n));
    });
    for (int b0 = 0; b0 < n; b0 += row_block)
      if (row_owner(b0, nodes) != 0)
        mp(A + packed_slot(b0, 0), block_size(b0, n), mp_double, row_owner(b0, nodes), 'r');
  } else {
    for_held_blocks(held, n, me, nodes,
                    [&](int b0, double* rows) { mp(rows, block_size(b0, n), mp_double, 0, 's'); });
  }
}

void mat_cyclic_vec(const double* local, const double* x, double* y, int n) {
  const int nodes = mp_nodes(), me = mp_node();
  vec_fill(y, 0.0, n);
  for_held_blocks(const_cast<double*>(local), n, me, nodes, [&](int b0, double* rows) {
    for (int i = b0; i < block_end(b0, n); ++i)
      householder::row_pass(rows + (packed_slot(i, 0) - packed_slot(b0, 0)), i + 1, nullptr,
                            nullptr, x, y);
  });
}

void mat_cyclic_rank2_update(double* local, const double* v, const double* w, int n) {
  const int nodes = mp_nodes(), me = mp_node();
  for_held_blocks(local, n, me, nodes, [&](int b0, double* rows) {
    for (int i = b0; i < block_end(b0, n); ++i) {
      double* row = rows + (packed_slot(i, 0) - packed_slot(b0, 0));
      const double a = 0.5 * w[i], b = 0.5 * v[i];
      for (int j = 0; j <= i; ++j) row[j] += a * v[j] + b * w[j];
    }
  });
}

void tridiagonalize(double* A, double* d, double* t, int n) {
  if (n <= 0) return;
  mem_array<double*> rows(n);
  for (int i = 0; i < n; ++i) rows[i] = A + packed_slot(i, 0);
  reduce_rows(rows.data(), d, t, n, 1, 0, grid_of(A, n));
}

void tridiagonalize_distributed(double* A, double* d, double* t, int n) {
  if (n <= 0) return;
  const int nodes = mp_nodes(), me = mp_node();
  const bool master = mp_master();
  mem_array<double> own_dt(master ? 0 : 2 * static_cast<i64>(n));
  if (!master) {
    d = own_dt.data();
    t = own_dt.data() + n;
  }
  int head[2] = {0, 0};
  if (master) {
    const reduction_grid grid = grid_of(A, n);
    head[0] = grid.q;
    head[1] = grid.finite;
  }
  mp(head, 2, mp_int, 0, 'b');
  double* local = mat_cyclic_scatter_packed(A, n);
  {
    mem_array<double*> rows(n);
    std::fill(rows.begin(), rows.end(), nullptr);
    for_held_blocks(local, n, me, nodes, [&](int b0, double* held) {
      for (int i = b0; i < block_end(b0, n); ++i)
        rows[i] = held + (packed_slot(i, 0) - packed_slot(b0, 0));
    });
    reduce_rows(rows.data(), d, t, n, nodes, me, {head[0], head[1]});
  }
  mat_cyclic_gather_packed(A, local, n);
  mem_free(local);
}

void back_transform_distributed(const double* A, double* V, int n) {
  if (n <= 0) return;
  const int nodes = mp_nodes(), me = mp_node();
  const bool master = mp_master();
  const auto vectors = [&](int p) {
    return first_vector(n, p + 1, nodes) - first_vector(n, p, nodes);
  };
  const auto doubles = [&](int p) { return static_cast<i64>(vectors(p)) * n; };
  // Node 0 transforms its vectors in place.
  double* local = master ? V : static_cast<double*>(mem_alloc(8 * std::max<i64>(1, doubles(me))));
  if (master) {
    for (int p = 1; p < nodes; ++p)
      if (doubles(p) > 0)
        mp(V + static_cast<i64>(first_vector(n, p, nodes)) * n, doubles(p), mp_double, p, 's');
  } else if (doubles(me) > 0) {
    mp(local, doubles(me), mp_double, 0, 'r');
  }
  {
    // Rows b..b+nb-1 of the triangle: at most nb rows of at most n doubles.
    mem_array<double> rows(static_cast<i64>(householder::block) * n);
    for (int b = 2; b < n; b += householder::block) {
      const int nb = std::min(householder::block, n - b);
      const i64 count = packed_slot(b + nb, 0) - packed_slot(b, 0);
      if (master) vec_copy(rows.data(), A + packed_slot(b, 0), count);
      mp(rows.data(), count, mp_double, 0, 'b');
      householder::apply_block(rows.data(), b, nb, local, n, vectors(me));
    }
  }
  if (master) {
    for (int p = 1; p < nodes; ++p)
      if (doubles(p) > 0)
        mp(V + static_cast<i64>(first_vector(n, p, nodes)) * n, doubles(p), mp_double, p, 'r');
  } else {
    if (doubles(me) > 0) mp(local, doubles(me), mp_double, 0, 's');
    mem_free(local);
  }
}

} // namespace molvane
