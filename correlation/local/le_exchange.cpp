#include "correlation/local/le_exchange.h"

#include "correlation/local/ri_pair.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "scf/ri_transform.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace molvane {

using i64 = std::int64_t;

void le_exchange_matrix(std::string_view out, std::string_view R, std::string_view Q,
                        std::string_view metric, int no) {
  const ri_mno_layout lr = ri_mno_read(R);
  const ri_pair_header hq = ri_pair_read_header_mno(Q, no);
  const int N = lr.h.nbasis(), M = lr.h.nfit(), NR = lr.nown();
  int NQ = 0;
  for (int b = 0; b < hq.nb; ++b) NQ += hq.nbf(hq.own[b]);
  // V on every node, dense.
  const i64 P = packed_size(M);
  mem_array<double> V(i64{M} * M + 1);
  {
    mem_array<double> packed(P + 1);
    if (mp_master()) dic_read(metric, 16 * P, packed.data(), 8 * P);
    mp_bcast(packed.data(), P);
    block_get_put(packed.data(), V.data(), M, M, mode_packed, 0, 0, M, M, 1);
  }
  // A batch holds R and Q of its orbitals, V Q, and (without the host area) the whole Q.
  const int b = ri_mno_batch_size(lr, no, 0, (i64{NR} + 2 * i64{NQ} + N) * M);
  mem_array<double> BR(i64{b} * NR * M + 1), BQ(i64{b} * NQ * M + 1), work(i64{b} * M + 1),
      W(i64{b} * NQ * M + 1), XR(i64{N} * NR + 1), XQ(i64{N} * NQ + 1);
  std::optional<mem_array<double>> Tmine;
  std::vector<int> entry(std::size_t(lr.h.F) + 1), qfunctions;
  vec_fill(XR.data(), 0.0, i64{N} * NR);
  vec_fill(XQ.data(), 0.0, i64{N} * NQ);
  const i64 NM = i64{N} * M;
  for (int o0 = 0; o0 < no; o0 += b) {
    const int bb = std::min(b, no - o0);
    ri_mno_fill_batch(R, lr, no, o0, bb, BR.data(), work.data(), entry.data());
    ri_pair_fill_batch(Q, hq, no, o0, bb, BQ.data(), qfunctions);
    // T (per orbital M x N, column mu) = Q^o of every atom: each node writes its own columns of
    // the batch into the host area, or sums them onto node 0, which broadcasts them.
    double* T = mp_host_area(i64{bb} * NM);
    const bool shared = T != nullptr;
    if (shared) {
      const i64 all = i64{bb} * NM, nodes = mp_nodes(), me = mp_node();
      vec_fill(T + all * me / nodes, 0.0, all * (me + 1) / nodes - all * me / nodes);
      mp_host_area_fence();
    } else {
      if (!Tmine) Tmine.emplace(i64{b} * NM + 1);
      T = Tmine->data();
      vec_fill(T, 0.0, i64{bb} * NM);
    }
    for (int o = 0; o < bb; ++o) {
      const double* Qo = BQ.data() + i64{o} * NQ * M;
      for (int j = 0; j < NQ; ++j)
        vec_copy(T + o * NM + i64{qfunctions[j]} * M, Qo + i64{j} * M, M);
    }
    if (shared) {
      mp_host_area_fence();
    } else {
      mp_sum(T, i64{bb} * NM);
      mp_bcast(T, i64{bb} * NM);
    }
    // V Q^o of the batch's own columns in one product.
    if (NQ > 0)
      mat_mult_serial(V.data(), BQ.data(), W.data(), M, M, bb * NQ, mode_dense, mode_dense,
                      mode_dense, 1.0, 0.0);
    for (int o = 0; o < bb; ++o) {
      const double* To = T + o * NM;
      if (NQ > 0)
        mat_mult_serial(To, W.data() + i64{o} * NQ * M, XQ.data(), N, M, NQ, mode_transposed,
                        mode_dense, mode_dense, 1.0, 1.0);
      if (NR > 0)
        mat_mult_serial(To, BR.data() + i64{o} * NR * M, XR.data(), N, M, NR, mode_transposed,
                        mode_dense, mode_dense, 1.0, 1.0);
    }
  }
  // X (N x N, column nu) from the own columns of both records; K = -(X + X^T).
  mem_array<double> X(i64{N} * N + 1);
  vec_fill(X.data(), 0.0, i64{N} * N);
  for (int j = 0; j < NR; ++j)
    vec_axpy(X.data() + i64{lr.functions[j]} * N, XR.data() + i64{j} * N, 1.0, N);
  for (int j = 0; j < NQ; ++j)
    vec_axpy(X.data() + i64{qfunctions[j]} * N, XQ.data() + i64{j} * N, -0.5, N);
  mp_sum(X.data(), i64{N} * N);
  if (!mp_master()) return;
  mem_array<double> K(packed_size(N) + 1);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c <= r; ++c) K[packed_slot(r, c)] = -(X[i64{c} * N + r] + X[i64{r} * N + c]);
  dic_write(out, 0, K.data(), 8 * packed_size(N));
}

} // namespace molvane
