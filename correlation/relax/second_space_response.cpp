#include "correlation/relax/second_space_response.h"

#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Node 0: the symmetric H of the v-w rotations (n x n dense, zero outside the vw and wv blocks)
// from Y = B^T W_B and M_B = B^T A B; returns the gap between the two spaces' eigenvalues of M.
double rotation_weights(const double* Y, const double* MB, double* H, int n, int nv) {
  const int nw = n - nv;
  std::fill(H, H + i64{n} * n, 0.0);
  mem_array<double> Mv(packed_size(nv)), Mw(packed_size(nw)), Uv(i64{nv} * nv), Uw(i64{nw} * nw),
      lv(nv), lw(nw), g(i64{nv} * nw), t(i64{nv} * nw);
  for (int p = 0; p < nv; ++p)
    for (int q = 0; q <= p; ++q) Mv[packed_slot(p, q)] = MB[i64{q} * n + p];
  for (int p = 0; p < nw; ++p)
    for (int q = 0; q <= p; ++q) Mw[packed_slot(p, q)] = MB[i64{nv + q} * n + nv + p];
  eigen_serial(Mv.data(), Uv.data(), lv.data(), nv);
  eigen_serial(Mw.data(), Uw.data(), lw.data(), nw);
  // g_pq = Y_pq - Y_qp for p in v, q in w (nv x nw, column-major).
  for (int q = 0; q < nw; ++q)
    for (int p = 0; p < nv; ++p)
      g[i64{q} * nv + p] = Y[i64{nv + q} * n + p] - Y[i64{p} * n + nv + q];
  // M_vv X - X M_ww = g in the two eigenbases: X' = Uv^T g Uw / (lv_i - lw_j), X = Uv X' Uw^T.
  mat_mult_serial(Uv.data(), g.data(), t.data(), nv, nv, nw, mode_transposed, mode_dense,
                  mode_dense, 1.0, 0.0);
  mat_mult_serial(t.data(), Uw.data(), g.data(), nv, nw, nw, mode_dense, mode_dense, mode_dense,
                  1.0, 0.0);
  const double gap = lv[0] - lw[nw - 1];
  if (gap > 0)
    for (int j = 0; j < nw; ++j)
      for (int i = 0; i < nv; ++i) g[i64{j} * nv + i] /= lv[i] - lw[j];
  mat_mult_serial(Uv.data(), g.data(), t.data(), nv, nv, nw, mode_dense, mode_dense, mode_dense,
                  1.0, 0.0);
  mat_mult_serial(t.data(), Uw.data(), g.data(), nv, nw, nw, mode_dense, mode_transposed,
                  mode_dense, 1.0, 0.0);
  for (int q = 0; q < nw; ++q)
    for (int p = 0; p < nv; ++p) {
      const double x = 0.5 * g[i64{q} * nv + p];
      H[i64{nv + q} * n + p] = x;
      H[i64{p} * n + nv + q] = x;
    }
  return gap / std::max(1.0, std::fabs(lv[nv - 1]));
}

} // namespace

void corr_second_space_response(std::string_view canonical, std::string_view rebuilt,
                                std::string_view overlap, std::string_view Sfp,
                                std::string_view Spp, std::string_view W, std::string_view Wfp,
                                std::string_view Wpp, int first, int n, int nv, int N, int m) {
  const timed_step timing("Second-basis response");
  const bool master = mp_master();
  const i64 Nn = i64{N} * n, nn = i64{n} * n, Nm = i64{N} * m, mn = i64{m} * n, mm = i64{m} * m;
  const auto size = [&](i64 count) { return master ? count : 1; };
  mem_array<double> V(size(Nn)), B(size(Nn)), WB(size(Nn)), work(size(Nn)), AB(size(Nn)),
      S(size(packed_size(N))), T(size(nn)), Y(size(nn)), MB(size(nn)), H(size(nn)), sfp(size(Nm)),
      spp(size(packed_size(m))), Q(size(mm)), lambda(size(m)), inv(size(mm)), X1(size(mn)),
      X2(size(mn)), P1(size(Nm)), RP(size(Nm)), R(size(i64{N} * N)), wpp(size(packed_size(m)));
  if (master) {
    dic_read(canonical, 8 * i64{first} * N, V.data(), 8 * Nn);
    dic_read(rebuilt, 8 * i64{first} * N, B.data(), 8 * Nn);
    dic_read(overlap, 0, S.data(), 8 * packed_size(N));
    dic_read(W, 8 * i64{first} * N, WB.data(), 8 * Nn);
    dic_read(Sfp, 0, sfp.data(), 8 * Nm);
    dic_read(Spp, 0, spp.data(), 8 * packed_size(m));
    // Spp^-1 from its eigenvectors (positive: corr_second_virtual_space checked it).
    eigen_serial(spp.data(), Q.data(), lambda.data(), m);
    std::fill(inv.begin(), inv.end(), 0.0);
    for (int k = 0; k < m; ++k) {
      const double* q = Q.data() + i64{k} * m;
      for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) inv[i64{j} * m + i] += q[i] * q[j] / lambda[k];
    }
  }
  // T = V^T S B, Y = B^T W_B, A B = Sfp Spp^-1 Sfp^T B, M_B = B^T A B.
  mat_mult(S.data(), B.data(), work.data(), N, N, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(V.data(), work.data(), T.data(), n, N, n, mode_transposed, mode_dense, mode_dense, 1.0,
           0.0);
  mat_mult(B.data(), WB.data(), Y.data(), n, N, n, mode_transposed, mode_dense, mode_dense, 1.0,
           0.0);
  mat_mult(sfp.data(), B.data(), X1.data(), m, N, n, mode_transposed, mode_dense, mode_dense, 1.0,
           0.0);
  mat_mult(inv.data(), X1.data(), X2.data(), m, m, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(sfp.data(), X2.data(), AB.data(), N, m, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(B.data(), AB.data(), MB.data(), n, N, n, mode_transposed, mode_dense, mode_dense, 1.0,
           0.0);
  const bool split = nv > 0 && nv < n;
  double gap = 1.0;
  if (master) {
    if (split)
      gap = rotation_weights(Y.data(), MB.data(), H.data(), n, nv);
    else
      std::fill(H.begin(), H.end(), 0.0);
  }
  mp_bcast(&gap, 1);
  if (!(gap > 1e-10))
    mp_fatal_collective("\n the split of the virtual space by the second basis has no derivative: "
                        "v and its complement share a weight in the second basis (gap %.3e)\n",
                        gap);
  // dE/dV = (W_B - 2 A B H) T^T.
  mat_mult(AB.data(), H.data(), WB.data(), N, n, n, mode_dense, mode_dense, mode_dense, -2.0, 1.0);
  mat_mult(WB.data(), T.data(), work.data(), N, n, n, mode_dense, mode_transposed, mode_dense, 1.0,
           0.0);
  if (master) dic_write(W, 8 * i64{first} * N, work.data(), 8 * Nn);
  // R = -B H B^T; dE/dSfp = 2 R P1 and dE/dSpp = -P1^T R P1 with P1 = Sfp Spp^-1.
  mat_mult(B.data(), H.data(), AB.data(), N, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(AB.data(), B.data(), R.data(), N, n, N, mode_dense, mode_transposed, mode_dense, -1.0,
           0.0);
  mat_mult(sfp.data(), inv.data(), P1.data(), N, m, m, mode_dense, mode_dense, mode_dense, 1.0,
           0.0);
  mat_mult(R.data(), P1.data(), RP.data(), N, N, m, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(P1.data(), RP.data(), wpp.data(), m, N, m, mode_transposed, mode_dense, mode_packed,
           -1.0, 0.0);
  if (!master) return;
  for (i64 k = 0; k < Nm; ++k) RP[k] *= 2.0;
  dic_write(Wfp, 0, RP.data(), 8 * Nm);
  dic_write(Wpp, 0, wpp.data(), 8 * packed_size(m));
}

} // namespace molvane
