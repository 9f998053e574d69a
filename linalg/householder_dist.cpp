// Distributed Householder reduction and back-transformation.
//
// The packed matrix and the eigenvectors are dealt to the nodes
// row-cyclically; node 0 keeps the input, the tridiagonal result and the
// final vectors. Per reduction step the owner of the row broadcasts the
// reflection, every node adds its rows' part of the matrix-vector product
// (applying the previous step's deferred update to each row in the same
// pass), the parts are summed onto the owner, and the owner broadcasts the
// update vector. The back-transformation broadcasts blocks of reflections
// from node 0 and applies them with two products per block, whose partial
// sums over the nodes' components are added up across the nodes.
#include "linalg/eigen.h"
#include "linalg/householder_kernels.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <utility>

namespace molvane {

namespace {

using i64 = std::int64_t;

// Rows of the triangle owned by node p, and their doubles.
int owned_rows(int n, int p, int nodes) {
  return n > p ? (n - p + nodes - 1) / nodes : 0;
}

i64 local_row_offset(i64 q, i64 p, i64 nodes) {
  return q * (2 * p + 2 + nodes * (q - 1)) / 2;
}

i64 local_packed_size(int n, int p, int nodes) {
  return local_row_offset(owned_rows(n, p, nodes), p, nodes);
}

void sum_everywhere(double* buf, i64 count) {
  mp(buf, count, mp_double, 0, '+');
  mp(buf, count, mp_double, 0, 'b');
}

} // namespace

double* mat_cyclic_scatter_packed(const double* A, int n) {
  const int nodes = mp_nodes(), me = mp_node();
  auto* local =
      static_cast<double*>(mem_alloc(8 * std::max<i64>(1, local_packed_size(n, me, nodes))));
  for (int i = 0; i < n; ++i) {
    const int owner = i % nodes;
    double* dst = local + local_row_offset(i / nodes, owner, nodes);
    if (mp_master()) {
      if (owner == 0)
        vec_copy(dst, A + packed_slot(i, 0), i + 1);
      else
        mp(const_cast<double*>(A + packed_slot(i, 0)), i + 1, mp_double, owner, 's');
    } else if (owner == me) {
      mp(dst, i + 1, mp_double, 0, 'r');
    }
  }
  return local;
}

void mat_cyclic_gather_packed(double* A, const double* local, int n) {
  const int nodes = mp_nodes(), me = mp_node();
  for (int i = 0; i < n; ++i) {
    const int owner = i % nodes;
    const double* src = local + local_row_offset(i / nodes, owner, nodes);
    if (mp_master()) {
      if (owner == 0)
        vec_copy(A + packed_slot(i, 0), src, i + 1);
      else
        mp(A + packed_slot(i, 0), i + 1, mp_double, owner, 'r');
    } else if (owner == me) {
      mp(const_cast<double*>(src), i + 1, mp_double, 0, 's');
    }
  }
}

// Node 0 moves rows of the column-major V through a tile of `tile_rows`
// rows, stored row by row, so that V is read and written column-wise.
constexpr int tile_rows = 16;

double* mat_cyclic_scatter_rows(const double* V, int n, int len) {
  const int nodes = mp_nodes(), me = mp_node();
  const int r = owned_rows(n, me, nodes);
  auto* local = static_cast<double*>(mem_alloc(8 * std::max<i64>(1, static_cast<i64>(r) * len)));
  mem_array<double> tile(static_cast<i64>(tile_rows) * len);
  for (int i0 = 0; i0 < n; i0 += tile_rows) {
    const int rows = std::min(tile_rows, n - i0);
    if (mp_master())
      for (int c = 0; c < len; ++c)
        for (int k = 0; k < rows; ++k)
          tile[static_cast<i64>(k) * len + c] = V[static_cast<i64>(c) * n + i0 + k];
    for (int k = 0; k < rows; ++k) {
      const int i = i0 + k, owner = i % nodes, s = i / nodes;
      double* row = tile.data() + static_cast<i64>(k) * len;
      if (mp_master() && owner != 0) {
        mp(row, len, mp_double, owner, 's');
      } else if (owner == me) {
        if (!mp_master()) mp(row, len, mp_double, 0, 'r');
        for (int c = 0; c < len; ++c) local[static_cast<i64>(c) * r + s] = row[c];
      }
    }
  }
  return local;
}

void mat_cyclic_gather_rows(double* V, const double* local, int n, int len) {
  const int nodes = mp_nodes(), me = mp_node();
  const int r = owned_rows(n, me, nodes);
  mem_array<double> tile(static_cast<i64>(tile_rows) * len);
  for (int i0 = 0; i0 < n; i0 += tile_rows) {
    const int rows = std::min(tile_rows, n - i0);
    for (int k = 0; k < rows; ++k) {
      const int i = i0 + k, owner = i % nodes, s = i / nodes;
      double* row = tile.data() + static_cast<i64>(k) * len;
      if (owner == me)
        for (int c = 0; c < len; ++c) row[c] = local[static_cast<i64>(c) * r + s];
      if (mp_master() && owner != 0)
        mp(row, len, mp_double, owner, 'r');
      else if (!mp_master() && owner == me)
        mp(row, len, mp_double, 0, 's');
    }
    if (mp_master())
      for (int c = 0; c < len; ++c)
        for (int k = 0; k < rows; ++k)
          V[static_cast<i64>(c) * n + i0 + k] = tile[static_cast<i64>(k) * len + c];
  }
}

void mat_cyclic_vec(const double* local, const double* x, double* y, int n) {
  const int nodes = mp_nodes(), me = mp_node();
  vec_fill(y, 0.0, n);
  for (int q = 0, i = me; i < n; ++q, i += nodes)
    householder::row_pass(const_cast<double*>(local + local_row_offset(q, me, nodes)), i + 1,
                          nullptr, nullptr, x, y);
}

void mat_cyclic_rank2_update(double* local, const double* v, const double* w, int n) {
  const int nodes = mp_nodes(), me = mp_node();
  for (int q = 0, i = me; i < n; ++q, i += nodes) {
    double* row = local + local_row_offset(q, me, nodes);
    const double a = 0.5 * w[i], b = 0.5 * v[i];
    for (int j = 0; j <= i; ++j) row[j] += a * v[j] + b * w[j];
  }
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
  mem_array<double> work(4 * static_cast<i64>(n));
  double* u = work.data();
  double* y = u + n;
  double* pending_u = y + n;
  double* pending_y = pending_u + n;
  bool pending = false;
  double* local = mat_cyclic_scatter_packed(A, n);

  for (int dd = n - 1; dd >= 1; --dd) {
    const int owner = dd % nodes;
    d[dd] = t[dd] = 0.0;
    if (me == owner) {
      double* row = local + local_row_offset(dd / nodes, owner, nodes);
      householder::row_pass(row, dd + 1, pending ? pending_u : nullptr, pending_y, nullptr,
                            nullptr);
      householder::reduce_row(row, dd, d[dd], t[dd]);
      vec_copy(u, row, dd);
    }
    mp(u, dd, mp_double, owner, 'b');
    const bool reflect = vec_max_abs(u, dd) != 0.0;
    if (reflect) vec_fill(y, 0.0, dd);
    for (int q = 0, i = me; i < dd; ++q, i += nodes)
      householder::row_pass(local + local_row_offset(q, me, nodes), i + 1,
                            pending ? pending_u : nullptr, pending_y, reflect ? u : nullptr, y);
    pending = reflect;
    if (!reflect) continue;
    mp(y, dd, mp_double, owner, '+');
    if (me == owner) {
      const double tau = 0.5 * vec_dot(u, y, dd);
      vec_scale(y, -1.0, dd);
      vec_axpy(y, u, tau, dd);
    }
    mp(y, dd, mp_double, owner, 'b');
    std::swap(u, pending_u);
    std::swap(y, pending_y);
  }
  if (master) {
    householder::row_pass(local, 1, pending ? pending_u : nullptr, pending_y, nullptr, nullptr);
    d[0] = local[0];
  }
  mp(d + 1, n - 1, mp_double, 0, '+');
  mp(t + 1, n - 1, mp_double, 0, '+');
  mat_cyclic_gather_packed(A, local, n);
  mem_free(local);
}

void back_transform_distributed(const double* A, double* V, int n) {
  if (n <= 0) return;
  const int nodes = mp_nodes(), me = mp_node();
  double* local = mat_cyclic_scatter_rows(V, n, n);
  const int r = owned_rows(n, me, nodes);
  {
    // Rows b..b+nb-1 of the triangle: at most nb rows of at most n doubles.
    mem_array<double> rows(static_cast<i64>(householder::block) * n);
    for (int b = 2; b < n; b += householder::block) {
      const int nb = std::min(householder::block, n - b);
      const i64 count = packed_slot(b + nb, 0) - packed_slot(b, 0);
      if (mp_master()) vec_copy(rows.data(), A + packed_slot(b, 0), count);
      mp(rows.data(), count, mp_double, 0, 'b');
      householder::apply_block(rows.data(), b, nb, local, r, n, me, nodes, sum_everywhere);
    }
  }
  mat_cyclic_gather_rows(V, local, n, n);
  mem_free(local);
}

} // namespace molvane
