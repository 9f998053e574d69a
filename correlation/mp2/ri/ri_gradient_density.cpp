/*
 * Builds the density factors of an RI gradient from two packed densities, A and B = 2 D - A:
 * three-index weights in a blocked record and a two-index packed matrix over the fitting
 * functions. The Coulomb route contracts the stored integrals with both densities, solves with the
 * inverse metric on node 0, updates the packed matrix and walks the same blocks again to write the
 * weights. The exchange route works on occupied-orbital rows in scratch records and adds to both
 * results. Block records are read and written sequentially, so each walk must visit the blocks in
 * index order.
 */
#include "correlation/mp2/ri/ri_gradient_density.h"

#include "integrals/two_electron/ri3c_store.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/ri_fit.h"
#include "scf/ri_transform.h"

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Node 0 reads the packed A and D and forms B = 2 D - A; both broadcast.
void read_densities(std::string_view A, std::string_view D, double* a, double* b, i64 p) {
  if (mp_master()) {
    dic_read(A, 0, a, 8 * p);
    dic_read(D, 0, b, 8 * p);
    // b holds D until this point and is overwritten in place, so A has to be read first: D = 0.6
    // and A = 1.0 give B = 0.2.
    for (i64 k = 0; k < p; ++k) b[k] = 2 * b[k] - a[k];
  }
  mp_bcast(a, p);
  mp_bcast(b, p);
}

// Accepts the indices in either order, as the slot is computed with the larger one first.
double packed_at(const double* x, i64 r, i64 c) {
  return x[packed_slot(std::max(r, c), std::min(r, c))];
}

} // namespace

// Reads, changes and rewrites the whole packed record without communication, so the callers run it
// on node 0 alone after their sums. A null x or S leaves out that term; with accumulate 0 the old
// contents are ignored.
void ri_fit_packed_update(std::string_view packed, const double* x, const double* y,
                          const double* S, int M, int accumulate) {
  const i64 q = packed_size(M);
  mem_array<double> P(q + 1);
  if (accumulate)
    dic_read(packed, 0, P.data(), 8 * q);
  else
    vec_fill(P.data(), 0.0, q);
  for (i64 r = 0; r < M; ++r)
    for (i64 c = 0; c <= r; ++c) {
      double& v = P[packed_slot(r, c)];
      // The symmetrised product keeps the result valid for one triangle: x = (1, 2) and y = (3, 4)
      // give -0.25 * (2 * 3 + 4 * 1) = -2.5 at element (1, 0).
      if (x) v -= 0.25 * (x[r] * y[c] + y[r] * x[c]);
      if (S) v += 0.5 * (S[c * M + r] + S[r * M + c]);
    }
  dic_write(packed, 0, P.data(), 8 * q);
}

namespace {

// Walks the blocks of the index record (h its header): fn(partner count, fit count) for every own
// function j with Ap, Bp the partners' elements of row j of a and b; after each shell done(shell
// fit count) with `fits` its fitting functions.
template <class Fn, class Done>
void walk_blocks(const ri3c_header& h, std::string_view index, const double* a, const double* b,
                 double* Ap, double* Bp, int* partner, int* fits, Fn fn, Done done) {
  const int S = h.S;
  const int* ffB = h.ffB.data();
  const int* ffF = h.ffF.data();
  mem_array<int> row(h.row_ints());
  // Rows are then read from the current position, one per own shell, so the callbacks must not
  // move the position of the index record.
  dic_seek(index, 4 * h.header_ints(), 0);
  for (int s = 0; s < h.n; ++s) {
    dic_read(index, -1, row.data(), 4 * h.row_ints());
    // A row holds two counted shell lists with fixed room: for S = 3 the partner count is at 0 and
    // its shells from 1, the fit count at 4 and its shells from 5.
    const int NB = ri_listed_functions(ffB, row.data() + 1, row[0]);
    const int NF = ri_listed_functions(ffF, row.data() + S + 2, row[S + 1]);
    ri_listed_indices(ffB, row.data() + 1, row[0], partner);
    ri_listed_indices(ffF, row.data() + S + 2, row[S + 1], fits);
    // All functions of a shell share the partner and fit lists, which are therefore expanded once
    // per shell; only the density rows change with j.
    for (int j = ffB[h.own[s]]; j < ffB[h.own[s] + 1]; ++j) {
      for (int k = 0; k < NB; ++k) {
        Ap[k] = packed_at(a, j, partner[k]);
        Bp[k] = packed_at(b, j, partner[k]);
      }
      fn(NB, NF);
    }
    done(NF);
  }
}

} // namespace

// Needs the coefficients on every node, because each node writes the blocks of its own shells. The
// target is written from its start and keeps the block order of the index.
void ri_gradient_coulomb_weights(std::string_view index, std::string_view target, const double* a,
                                 const double* b, const double* cA, const double* cB) {
  const ri3c_header h = ri3c_read_header(index);
  const int N = h.nbasis(), M = h.nfit();
  mem_array<int> partner(i64{N} + 1), fits(i64{M} + 1);
  mem_array<double> V(i64{N} * M + 1), Ap(i64{N} + 1), Bp(i64{N} + 1);
  // Gamma (NF x NB, column-major) = 1/2 (c_A B_p + c_B A_p) at the block's fitting functions.
  dic_seek(target, 0, 0);
  walk_blocks(
      h, index, a, b, Ap.data(), Bp.data(), partner.data(), fits.data(),
      [&](int NB, int NF) {
        // An empty block takes no room in the record, and the Coulomb read skips it in the same
        // way, so both records stay in step.
        if (i64{NB} * NF == 0) return;
        for (int k = 0; k < NB; ++k)
          for (int m = 0; m < NF; ++m)
            V[i64{k} * NF + m] = 0.5 * (cA[fits[m]] * Bp[k] + cB[fits[m]] * Ap[k]);
        dic_write(target, -1, V.data(), 8 * i64{NB} * NF);
      },
      [](int) {});
}

void ri_gradient_coulomb_density(std::string_view A, std::string_view D, std::string_view index,
                                 std::string_view target, std::string_view data,
                                 std::string_view packed, std::string_view metric, int accumulate) {
  const ri3c_header h = ri3c_read_header(index);
  const int N = h.nbasis(), M = h.nfit();
  const i64 p = packed_size(N);
  // gamma and c each hold two vectors of length M, the one for A first and the one for B from M
  // on.
  mem_array<double> a(p + 1), b(p + 1), gamma(2 * i64{M} + 2), c(2 * i64{M} + 2);
  read_densities(A, D, a.data(), b.data(), p);
  mem_array<int> partner(i64{N} + 1), fits(i64{M} + 1);
  mem_array<double> V(i64{N} * M + 1), Ap(i64{N} + 1), Bp(i64{N} + 1);
  mem_array<double> local(2 * i64{M} + 2);
  vec_fill(gamma.data(), 0.0, 2 * i64{M});
  vec_fill(local.data(), 0.0, 2 * i64{M});
  dic_seek(data, 0, 0);
  walk_blocks(
      h, index, a.data(), b.data(), Ap.data(), Bp.data(), partner.data(), fits.data(),
      [&](int NB, int NF) {
        if (i64{NB} * NF == 0) return;
        dic_read(data, -1, V.data(), 8 * i64{NB} * NF);
        // local(m) += sum_p V(m, p) A_p, V column-major NF x NB.
        mat_mult_serial(V.data(), Ap.data(), local.data(), NF, NB, 1, mode_dense, mode_dense,
                        mode_dense, 1.0, 1.0);
        mat_mult_serial(V.data(), Bp.data(), local.data() + NF, NF, NB, 1, mode_dense, mode_dense,
                        mode_dense, 1.0, 1.0);
      },
      [&](int NF) {
        // local is numbered by position in the block's fit list and is scattered here: with fits =
        // {4, 7}, local[1] goes to gamma[7] and local[3] to gamma[M + 7].
        for (int m = 0; m < NF; ++m) {
          gamma[fits[m]] += local[m];
          gamma[M + fits[m]] += local[NF + m];
        }
        // The products add to local, and its second half starts at NF, which can differ for the
        // next shell, so the used part must be zero again.
        vec_fill(local.data(), 0.0, 2 * i64{NF});
      });
  // Each node has summed only its own shells; the metric may be applied only to the full sums,
  // which exist on node 0.
  mp(gamma.data(), 2 * i64{M}, mp_double, 0, '+');
  if (mp_master()) {
    const ri_inverse_metric inverse(metric, M);
    inverse.apply(gamma.data(), c.data());
    inverse.apply(gamma.data() + M, c.data() + M);
    ri_fit_packed_update(packed, c.data(), c.data() + M, nullptr, M, accumulate);
  }
  // Every node needs the coefficients for its own weight blocks, though only node 0 computed them.
  mp_bcast(c.data(), 2 * i64{M});
  ri_gradient_coulomb_weights(index, target, a.data(), b.data(), c.data(), c.data() + M);
}

// Collective. The accumulate flag governs only `out`; the packed term is added in either case, so
// `packed` must already hold a valid matrix.
void ri_gradient_exchange_density(std::string_view A, std::string_view D, std::string_view out,
                                  std::string_view R, std::string_view packed,
                                  std::string_view metric, int no, int accumulate) {
  const ri_mno_layout l = ri_mno_read(R);
  const int N = l.h.nbasis(), M = l.h.nfit();
  const i64 p = packed_size(N), nn = i64{N} * N;
  // Without accumulation out starts as zeros at R's fit lists (a back-transformation of no
  // columns creates it).
  if (!accumulate) ri_transform_mpo_to_mno({}, out, R, {}, -no, no, 0, 0);
  {
    // The enclosing scope ends before the back-transformation, so the dense work arrays are
    // released first.
    mem_array<double> a(p + 1), b(p + 1);
    read_densities(A, D, a.data(), b.data(), p);
    if (mp_master()) {
      mem_array<double> U(nn + 1);
      vec_fill(U.data(), 0.0, nn);
      // A unit matrix as coefficients leaves the second basis index untransformed, which gives
      // rows over all N functions.
      for (i64 k = 0; k < N; ++k) U[k * N + k] = 1.0;
      dic_alloc("ri.I", 8 * nn);
      dic_write("ri.I", 0, U.data(), 8 * nn);
      // The minus sign is put into the matrix here, so the back-transformation, which only adds,
      // subtracts the exchange part.
      for (i64 r = 0; r < N; ++r)
        for (i64 c = 0; c < N; ++c) U[r * N + c] = -packed_at(b.data(), r, c);
      dic_alloc("ri.B", 8 * nn);
      dic_write("ri.B", 0, U.data(), 8 * nn);
    }
    // Rows o of ri.S: (m|nu o) over all nu, then S_o = V^-1 of them; the packed term
    // 1/2 S_o B S_o^T (M x M) summed over the rows.
    ri_transform_mno_to_mpo("ri.S", R, "ri.I", -no, no, N);
    mem_array<double> root(packed_size(M) + 1), Bd(nn + 1);
    // The root is the second packed matrix of the metric record: for M = 3 the first one takes 6
    // doubles and this one starts at byte 48.
    if (mp_master()) dic_read(metric, 8 * packed_size(M), root.data(), 8 * packed_size(M));
    mp_bcast(root.data(), packed_size(M));
    for (i64 r = 0; r < N; ++r)
      for (i64 c = 0; c < N; ++c) Bd[r * N + c] = packed_at(b.data(), r, c);
    const i64 row = i64{N} * M, mm = i64{M} * M;
    mem_array<double> X(row + 1), Y(row + 1), T(row + 1), P(mm + 1);
    vec_fill(P.data(), 0.0, mm);
    for (int o = mp_node(); o < no; o += mp_nodes()) {
      // Rows are dealt out in turn and stored densely per node: with 3 nodes, node 1 holds o = 1,
      // 4, 7 in places 0, 1, 2.
      const i64 at = 8 * row * (o / mp_nodes());
      dic_read("ri.S", at, X.data(), 8 * row);
      // Multiplying by the root twice, here and in the next call, gives the full inverse metric
      // without forming it.
      mat_mult_serial(root.data(), X.data(), T.data(), M, M, N, mode_packed, mode_dense, mode_dense,
                      1.0, 0.0);
      mat_mult_serial(root.data(), T.data(), Y.data(), M, M, N, mode_packed, mode_dense, mode_dense,
                      1.0, 0.0);
      // The fitted rows replace the raw ones because the back-transformation below reads ri.S
      // again.
      dic_write("ri.S", at, Y.data(), 8 * row);
      // T = S_o B (M x N), P += 1/2 T S_o^T.
      mat_mult_serial(Y.data(), Bd.data(), T.data(), M, N, N, mode_dense, mode_dense, mode_dense,
                      1.0, 0.0);
      mat_mult_serial(T.data(), Y.data(), P.data(), M, N, M, mode_dense, mode_transposed,
                      mode_dense, 0.5, 1.0);
    }
    mp(P.data(), mm, mp_double, 0, '+');
    // P is already summed over the nodes, and the update averages it with its transpose before
    // adding it.
    if (mp_master()) ri_fit_packed_update(packed, nullptr, nullptr, P.data(), M, 1);
  }
  ri_transform_mpo_to_mno("ri.S", out, out, "ri.B", -no, no, N, 1);
  dic_free("ri.S");
  // These two records were created on node 0 only, whereas ri.S exists on every node.
  if (mp_master()) {
    dic_free("ri.B");
    dic_free("ri.I");
  }
}

} // namespace molvane
