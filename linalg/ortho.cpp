// Orthogonalisation.
#include "linalg/ortho.h"

#include "linalg/elem.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>

namespace molvane {

namespace {

using i64 = std::int64_t;

// A vector whose squared metric norm after projection is at most this
// fraction of its norm on entry depends linearly on the earlier ones: the
// difference has lost all its digits, and rounding alone may leave it
// slightly positive.
constexpr double dependence = 1e-14;

// Row block of node p: rows first .. first + count - 1.
struct row_block {
  int first;
  int count;
};

row_block block_of(int n, int p, int nodes) {
  const int q = n / nodes, r = n % nodes;
  return {p * q + std::min(p, r), q + (p < r ? 1 : 0)};
}

// Deals the row blocks of node 0's n x m matrix M into `local` on every node
// (node 0 sends the blocks of nodes-1 down to 1, then keeps its own).
void deal_rows(double* M, double* local, int n, int m) {
  const int nodes = mp_nodes(), me = mp_node();
  for (int p = nodes - 1; p >= 0; --p) {
    const row_block b = block_of(n, p, nodes);
    if (mp_master()) {
      block_get_put(M, local, n, m, 1, b.first, 0, b.count, m, 1);
      if (p != 0) mp(local, static_cast<i64>(b.count) * m, mp_double, p, 's');
    } else if (p == me) {
      mp(local, static_cast<i64>(b.count) * m, mp_double, 0, 'r');
    }
  }
}

// The reverse: every node's block back into node 0's M.
void collect_rows(double* M, double* local, int n, int m) {
  const int nodes = mp_nodes(), me = mp_node();
  if (mp_master()) {
    block_get_put(M, local, n, m, 1, 0, 0, block_of(n, 0, nodes).count, m, 0);
    for (int p = 1; p < nodes; ++p) {
      const row_block b = block_of(n, p, nodes);
      mp(local, static_cast<i64>(b.count) * m, mp_double, p, 'r');
      block_get_put(M, local, n, m, 1, b.first, 0, b.count, m, 0);
    }
  } else {
    mp(local, static_cast<i64>(block_of(n, me, nodes).count) * m, mp_double, 0, 's');
  }
}

// Releases a pool block (and every block taken after it) when it goes out of
// scope, also when a fatal stop unwinds in a test.
struct pool_scope {
  void* first = nullptr;
  void* take(i64 bytes) {
    void* p = mem_alloc(bytes);
    if (!first) first = p;
    return p;
  }
  ~pool_scope() {
    if (first) mem_free(first);
  }
};

} // namespace

namespace {

// The Gram-Schmidt pass over the local rows (len each) of the m vectors v and of w = S v; the
// partial dot products are summed over the nodes when `sum` is set. Returns the index of the
// first dependent vector (its remaining squared norm in d[index]), or -1.
int gram_schmidt_pass(double* v_local, const double* w_local, double* d, int len, int m, bool sum) {
  for (int i = 0; i < m; ++i) {
    double* vi = v_local + static_cast<i64>(i) * len;
    const double* wi = w_local + static_cast<i64>(i) * len;
    for (int j = 0; j <= i; ++j) d[j] = vec_dot(v_local + static_cast<i64>(j) * len, wi, len);
    if (sum) {
      mp(d, i + 1, mp_double, 0, '+');
      mp(d, i + 1, mp_double, 0, 'b');
    }
    const double entry_norm = d[i];
    for (int j = 0; j < i; ++j) {
      vec_axpy(vi, v_local + static_cast<i64>(j) * len, -d[j], len);
      d[i] -= d[j] * d[j];
    }
    if (!(d[i] > dependence * entry_norm)) {
      d[0] = d[i];
      return i;
    }
    vec_scale(vi, std::sqrt(1.0 / d[i]), len);
  }
  return -1;
}

} // namespace

bool orthogonalize_distributes(int n, int m, int nodes) {
  return nodes > 1 && static_cast<double>(n) * m > orthogonalize_serial_work;
}

void orthogonalize(const double* S, double* V, int n, int m, ortho_path path) {
  timer("Orthogonalization", '-');
  const int nodes = mp_nodes();
  const bool spread =
      nodes > 1 && (path == ortho_path::distributed ||
                    (path == ortho_path::automatic && orthogonalize_distributes(n, m, nodes)));
  const bool master = mp_master();
  int failed = -1;
  double remainder = 0.0;
  {
    pool_scope pool;
    if (spread) {
      // S V by the distributed multiply, dealt in row blocks with V; the projections on all
      // nodes.
      const row_block mine = block_of(n, mp_node(), nodes);
      const i64 local_size = static_cast<i64>(mine.count) * m;
      double* w_local = static_cast<double*>(pool.take(8 * local_size));
      double* w_full =
          master ? static_cast<double*>(mem_alloc(8 * static_cast<i64>(n) * m)) : nullptr;
      mat_mult(S, V, w_full, n, n, m, 0, 1, 1, 1.0, 0.0);
      deal_rows(w_full, w_local, n, m);
      if (master) mem_free(w_full);
      double* v_local = static_cast<double*>(pool.take(8 * local_size));
      deal_rows(V, v_local, n, m);
      double* d = static_cast<double*>(pool.take(8 * static_cast<i64>(std::max(n, m) + 1)));
      failed = gram_schmidt_pass(v_local, w_local, d, mine.count, m, true);
      remainder = d[0];
      if (failed < 0) collect_rows(V, v_local, n, m);
    } else {
      // S V by the multiply of all nodes, the projections on node 0 alone.
      double* w = master ? static_cast<double*>(pool.take(8 * static_cast<i64>(n) * m)) : nullptr;
      mat_mult(S, V, w, n, n, m, 0, 1, 1, 1.0, 0.0);
      if (master) {
        double* d = static_cast<double*>(pool.take(8 * static_cast<i64>(std::max(n, m) + 1)));
        failed = gram_schmidt_pass(V, w, d, n, m, false);
        remainder = d[0];
      }
    }
  }
  if (!spread && nodes > 1) {
    // Every node learns whether node 0 found a dependent vector.
    double status[2] = {static_cast<double>(failed), remainder};
    mp_bcast(status, 2);
    failed = static_cast<int>(status[0]);
    remainder = status[1];
  }
  if (failed >= 0) {
    if (master) mp_fatal(" orthogonalize? s(%d)=%18.15lf\n", failed, remainder);
    mp_stop();
  }
  timer("Orthogonalization", '+');
}

namespace {

// r := S v for the packed symmetric or Hermitian S.
void metric_times(const double* S, const double* v, double* r, int n) {
  mat_vec(S, v, r, n, n, 0, 1.0, 0.0);
}
void metric_times(const cdouble* S, const cdouble* v, cdouble* r, int n) {
  mat_vec_complex(S, v, r, n, n, 0, 1.0, 0.0);
}

// Classical Gram-Schmidt of the n vectors in the metric S on this node; the
// squared norm after projection is the entry norm less the squared
// projections. `name` heads the message for a dependent vector.
template <class T> void orthonormalize_in_metric(const T* S, T* V, int n, const char* name) {
  mem_array<T> r(n);
  for (int i = 0; i < n; ++i) {
    T* v = V + static_cast<i64>(i) * n;
    metric_times(S, v, r.data(), n);
    double a = elem::dot_re(v, r.data(), n);
    const double entry_norm = a;
    for (int j = 0; j < i; ++j) {
      const T* vj = V + static_cast<i64>(j) * n;
      const T delta = elem::dot(vj, r.data(), n);
      elem::axpy(v, vj, -delta, n);
      a -= elem::norm(delta);
    }
    if (!(a > dependence * entry_norm))
      mp_fatal(" %s: vector %d is linearly dependent, s=%18.15lf\n", name, i, a);
    elem::scale(v, std::sqrt(1.0 / a), n);
  }
}

} // namespace

void orthonormalize_metric(const double* S, double* V, int n) {
  orthonormalize_in_metric(S, V, n, "orthonormalize_metric");
}

void orthonormalize_metric_complex(const cdouble* S, cdouble* V, int n) {
  orthonormalize_in_metric(S, V, n, "orthonormalize_metric_complex");
}

void orthogonalize_projected(double* F, double* V, double x, int n, int m) {
  mem_array<double> w(n);
  for (int i = 0; i < m; ++i) {
    double* v = V + static_cast<i64>(i) * n;
    for (int j = 0; j < i; ++j) {
      const double* vj = V + static_cast<i64>(j) * n;
      vec_axpy(v, vj, -vec_dot(v, vj, n), n);
    }
    const double nu = std::sqrt(vec_dot(v, v, n));
    if (nu == 0.0) continue;
    vec_scale(v, 1.0 / nu, n);
    mat_vec(F, v, w.data(), n, n, 0, 1.0, 0.0);
    vec_axpy(w.data(), v, -0.5 * (x + vec_dot(v, w.data(), n)), n);
    sym_rank2_update(F, v, w.data(), n, n, 0, -2.0, 1.0);
  }
}

void permute_vectors(double* V, const int* list, int len, int m) {
  mem_array<int> pos(m);
  for (int k = 0; k < m; ++k) pos[k] = k;
  for (int i = 0; i < m; ++i) {
    int j = i;
    while (j < m && pos[j] != list[i]) ++j;
    if (j == m)
      mp_fatal(" permute_vectors: entry %d of the list (%d) is out of range or repeated\n", i,
               list[i]);
    if (j != i) {
      vec_swap(V + static_cast<i64>(i) * len, V + static_cast<i64>(j) * len, len);
      pos[j] = pos[i];
    }
  }
}

} // namespace molvane
