#include "correlation/local/le_exchange.h"

#include "correlation/local/ri_pair.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"

#include <algorithm>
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
  const int b = ri_mno_batch_size(lr, no, 0, (i64{NR} + NQ) * M);
  mem_array<double> BR(i64{b} * NR * M + 1), BQ(i64{b} * NQ * M + 1), work(i64{b} * M + 1),
      T(i64{N} * M + 1), W(i64{NQ} * M + 1), XR(i64{N} * NR + 1), XQ(i64{N} * NQ + 1);
  std::vector<int> entry(std::size_t(lr.h.F) + 1), qfunctions;
  vec_fill(XR.data(), 0.0, i64{N} * NR);
  vec_fill(XQ.data(), 0.0, i64{N} * NQ);
  for (int o0 = 0; o0 < no; o0 += b) {
    const int bb = std::min(b, no - o0);
    ri_mno_fill_batch(R, lr, no, o0, bb, BR.data(), work.data(), entry.data());
    ri_pair_fill_batch(Q, hq, no, o0, bb, BQ.data(), qfunctions);
    for (int o = 0; o < bb; ++o) {
      const double* Ro = BR.data() + i64{o} * NR * M;
      const double* Qo = BQ.data() + i64{o} * NQ * M;
      // T (M x N, column mu) = Q^o of every atom.
      vec_fill(T.data(), 0.0, i64{N} * M);
      for (int j = 0; j < NQ; ++j) vec_copy(T.data() + i64{qfunctions[j]} * M, Qo + i64{j} * M, M);
      mp_sum(T.data(), i64{N} * M);
      mp_bcast(T.data(), i64{N} * M);
      if (NQ > 0) {
        mat_mult_serial(V.data(), Qo, W.data(), M, M, NQ, mode_dense, mode_dense, mode_dense, 1.0,
                        0.0);
        mat_mult_serial(T.data(), W.data(), XQ.data(), N, M, NQ, mode_transposed, mode_dense,
                        mode_dense, 1.0, 1.0);
      }
      if (NR > 0)
        mat_mult_serial(T.data(), Ro, XR.data(), N, M, NR, mode_transposed, mode_dense, mode_dense,
                        1.0, 1.0);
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
