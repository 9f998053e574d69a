/*
 * Builds the weights with which three-index and metric derivatives enter the gradient of a
 * density-fitted SCF: Coulomb, exchange and fit-vector parts. Each node works on its own rows,
 * while sums over rows, energies and the packed metric term end on node 0. The Coulomb fits
 * replace the packed record and the exchange fit adds to it, so a Coulomb fit sharing that record
 * has to run first. The fit-vector step can do either, chosen separately for rows and packed
 * record by its two flags.
 */
#include "scf/ri_fit.h"

#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"

#include <algorithm>
#include <span>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The shared part of the Coulomb fits: q = sum over the records' own rows i < count of
// weight(i) (m|ii); node 0: d = V^-1 q, E_J = q.d / 2, packed := -d d^T / 2; d broadcast; each
// record is created as count rows of count blocks, zero but for block i of row i = weight(i) d.
struct coulomb_rows {
  std::string_view R, out;
  // Both the number of rows and the number of blocks per row, so a row holds count * M doubles.
  int count;
};
template <class Weight>
void coulomb_fit(std::span<const coulomb_rows> records, std::string_view metric,
                 std::string_view packed, double* coulomb, int nfit, Weight weight) {
  const i64 M = nfit;
  const int node = mp_node(), nodes = mp_nodes();
  mem_array<double> q(M + 1), d(M + 1);
  vec_fill(q.data(), 0.0, M);
  // All records enter q before the solve, so with two spins d and the energy come from the total
  // density, cross terms included.
  for (const coulomb_rows& r : records) {
    const i64 row = i64{r.count} * M;
    // Row i sits at local position i / nodes: with 3 nodes, node 1 owns rows 1, 4, 7 and finds row
    // 4 at position 1. Only its diagonal block i is read.
    for (int i = node; i < r.count; i += nodes) {
      mem_array<double> block(M);
      dic_read(r.R, 8 * (row * (i / nodes) + i64{i} * M), block.data(), 8 * M);
      vec_axpy(q.data(), block.data(), weight(i), M);
    }
  }
  mp(q.data(), M, mp_double, 0, '+');
  if (mp_master()) {
    const ri_inverse_metric V(metric, nfit);
    V.apply(q.data(), d.data());
    *coulomb = 0.5 * vec_dot(q.data(), d.data(), M);
    mem_array<double> P(packed_size(nfit) + 1);
    // The metric part follows from d(V^-1) = -V^-1 dV V^-1, which turns q V^-1 q / 2 into -d dV d
    // / 2. For d = (2, 3) the packed triangle is -2, -3, -4.5.
    for (i64 p = 0, k = 0; p < M; ++p)
      for (i64 s = 0; s <= p; ++s, ++k) P[k] = -0.5 * d[p] * d[s];
    dic_write(packed, 0, P.data(), 8 * packed_size(nfit));
  }
  // Only node 0 has solved for d, but every node writes its own rows from it.
  mp_bcast(d.data(), M);
  for (const coulomb_rows& r : records) {
    const i64 row = i64{r.count} * M;
    dic_alloc(r.out, 8 * std::max<i64>(1, row * ri_mpo_local_rows(r.count)));
    mem_array<double> Ri(row + 1);
    for (int i = node; i < r.count; i += nodes) {
      // Clearing per row is needed because the buffer still holds the previous own row's block, at
      // another position.
      vec_fill(Ri.data(), 0.0, row);
      vec_axpy(Ri.data() + i64{i} * M, d.data(), weight(i), M);
      dic_write(r.out, 8 * row * (i / nodes), Ri.data(), 8 * row);
    }
  }
}

} // namespace

ri_inverse_metric::ri_inverse_metric(std::string_view metric, int nfit)
    : n_(nfit), root_(packed_size(nfit) + 1), work_(nfit + 1) {
  dic_read(metric, 8 * packed_size(nfit), root_.data(), 8 * packed_size(nfit));
}

// The intermediate vector lives in the member work_, so calls on one object must not overlap in
// time.
void ri_inverse_metric::apply(const double* x, double* y) const {
  mat_vec(root_.data(), x, work_.data(), n_, n_, mode_packed, 1.0, 0.0);
  mat_vec(root_.data(), work_.data(), y, n_, n_, mode_packed, 1.0, 0.0);
}

void ri_coulomb_fit_closed(std::string_view R, std::string_view metric, std::string_view out,
                           std::string_view packed, double* coulomb, int no, int nd, int nfit) {
  const coulomb_rows records[] = {{R, out, no}};
  // With no = 3 and nd = 2 the weights are 2, 2, 1: doubly occupied orbitals come first.
  coulomb_fit(records, metric, packed, coulomb, nfit, [nd](int i) { return i < nd ? 2.0 : 1.0; });
}

void ri_coulomb_fit_open(std::string_view Ra, std::string_view Rb, std::string_view metric,
                         std::string_view outA, std::string_view outB, std::string_view packed,
                         double* coulomb, int na, int nb, int nfit) {
  const coulomb_rows records[] = {{Ra, outA, na}, {Rb, outB, nb}};
  coulomb_fit(records, metric, packed, coulomb, nfit, [](int) { return 1.0; });
}

void ri_exchange_fit_oo(std::string_view R, std::string_view metric, std::string_view out,
                        std::string_view packed, double* exchange, double scale, int accumulate,
                        int count, int a, int nfit) {
  const i64 M = nfit, q = packed_size(nfit), row = i64{a} * M;
  const int node = mp_node(), nodes = mp_nodes();
  mem_array<double> root(q + 1), Q(q + 1);
  if (mp_master()) dic_read(metric, 8 * q, root.data(), 8 * q);
  mp_bcast(root.data(), q);
  // accumulate concerns out only; the energy and the packed record are added to in either case, so
  // both must hold valid values beforehand.
  if (!accumulate) dic_alloc(out, 8 * std::max<i64>(1, row * ri_mpo_local_rows(a)));
  vec_fill(Q.data(), 0.0, q);
  double energy = 0.0;
  mem_array<double> Ri(row + 1), Si(row + 1), old(row + 1);
  const i64 used = i64{count} * M;
  for (int i = node; i < count; i += nodes) {
    // The stride is the full row of a blocks, though only the first count blocks are read and
    // written.
    const i64 at = 8 * row * (i / nodes);
    dic_read(R, at, Ri.data(), 8 * used);
    // S_i = -V^-1/2 (V^-1/2 R_i), the count blocks as columns of an M x count matrix.
    mat_mult_serial(root.data(), Ri.data(), old.data(), nfit, nfit, count, mode_packed, mode_dense,
                    mode_dense, 1.0, 0.0);
    mat_mult_serial(root.data(), old.data(), Si.data(), nfit, nfit, count, mode_packed, mode_dense,
                    mode_dense, -1.0, 0.0);
    // Energy and Q use the unscaled S_i and get the factor once after the loop. Scaling S_i
    // earlier would put scale^3 into the packed term and scale^2 into the energy.
    energy += 0.5 * vec_dot(Ri.data(), Si.data(), used);
    mat_mult_serial(Si.data(), Si.data(), Q.data(), nfit, count, nfit, mode_dense, mode_transposed,
                    mode_packed, 0.5, 1.0);
    vec_scale(Si.data(), scale, used);
    if (accumulate) {
      // old held the half-transformed block until S_i was formed and is free for reuse here.
      dic_read(out, at, old.data(), 8 * used);
      vec_axpy(Si.data(), old.data(), 1.0, used);
    }
    dic_write(out, at, Si.data(), 8 * used);
  }
  mp(&energy, 1, mp_double, 0, '+');
  mp(Q.data(), q, mp_double, 0, '+');
  if (!mp_master()) return;
  *exchange += scale * energy;
  mem_array<double> P(q + 1);
  dic_read(packed, 0, P.data(), 8 * q);
  vec_axpy(P.data(), Q.data(), scale, q);
  dic_write(packed, 0, P.data(), 8 * q);
}

void ri_add_fit_vector_to_mii(std::string_view rows, std::string_view packed, std::string_view f,
                              std::string_view g, std::string_view h, double x, int count, int a,
                              int nfit, int accumulate_packed, int accumulate_rows) {
  const i64 M = nfit, q = packed_size(nfit), row = i64{a} * M;
  const int node = mp_node(), nodes = mp_nodes();
  mem_array<double> v(3 * M + 1);
  double *c = v.data(), *d = c + M, *w = d + M;
  if (mp_master()) {
    dic_read(f, 0, c, 8 * M);
    dic_read(g, 0, d, 8 * M);
    dic_read(h, 0, w, 8 * M);
  }
  // Rows need h itself, so it is broadcast before node 0 overwrites w with h - f; c and d stay on
  // node 0.
  mp_bcast(w, M);
  if (!accumulate_rows) dic_alloc(rows, 8 * std::max<i64>(1, row * ri_mpo_local_rows(a)));
  {
    // The enclosing scope releases the row buffer before node 0 allocates the packed matrix.
    mem_array<double> Ri(row + 1);
    // Without accumulation every own row is written (zeros past count).
    const int last = accumulate_rows ? count : a;
    for (int i = node; i < last; i += nodes) {
      const i64 at = 8 * row * (i / nodes);
      if (accumulate_rows)
        dic_read(rows, at, Ri.data(), 8 * row);
      else
        vec_fill(Ri.data(), 0.0, row);
      if (i < count) vec_axpy(Ri.data() + i * M, w, x, M);
      dic_write(rows, at, Ri.data(), 8 * row);
    }
  }
  if (!mp_master()) return;
  mem_array<double> P(q + 1);
  if (accumulate_packed)
    dic_read(packed, 0, P.data(), 8 * q);
  else
    vec_fill(P.data(), 0.0, q);
  // For M = 1, x = 2, f = 4, g = 2, h = 5: w = 1 and the packed element gains -0.5 * 16 - (2 + 2)
  // = -12.
  vec_axpy(w, c, -1.0, M); // w = h - f
  for (i64 p = 0, k = 0; p < M; ++p)
    for (i64 r = 0; r <= p; ++r, ++k)
      P[k] += -0.25 * x * c[p] * c[r] - 0.5 * x * (w[p] * d[r] + d[p] * w[r]);
  dic_write(packed, 0, P.data(), 8 * q);
}

} // namespace molvane
