#include "correlation/transform/motrans_density.h"

#include "correlation/transform/motrans_kernels.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_contract.h"
#include "integrals/two_electron/sint_density.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* density_timer = "density matrix transformation";

} // namespace

void motrans_lagr_stored(std::string_view G, std::string_view integrals, std::string_view W, int n,
                         int first, int cnt) {
  sint_lagrangian_density(G, integrals, W, n, first, cnt);
}

void motrans_density_closed(const motrans_closed_names& r, const motrans_density_blocks& d,
                            std::string_view W, int n, int nc, int no, int nv, int singles,
                            int level) {
  if (mp_master()) {
    std::printf("\n Density Matrix Transformation:\n");
    std::fflush(stdout);
  }
  timer(density_timer, '0');
  timer(density_timer, '-');
  if (mp_master()) {
    const std::vector<double> zero(static_cast<std::size_t>(n) * n, 0.0);
    dic_write(W, 0, zero.data(), 8 * i64{n} * n);
  }
  const std::string_view C = r.mos;
  const int of = nc, vf = nc + no;
  const bool s = singles != 0, three = s && level > 2, four = level == 4;

  // First index.
  if (four) motrans_lagr_first_index(d.vvvv, r.Rnvvv, W, n, vf, nv, nv, nv, nv);
  if (three) motrans_lagr_first_index(d.vvvo, r.Rnvvo, W, n, vf, nv, nv, nv, no);
  motrans_lagr_first_index(d.vovo, r.Rnovo, W, n, vf, nv, nv, no, no);
  motrans_lagr_first_index(d.vvoo, r.Rnvoo, W, n, vf, nv, nv, no, no);
  if (s) motrans_lagr_first_index(d.vooo, r.Rnooo, W, n, vf, nv, no, no, no);
  motrans_lagr_first_index(d.oooo, r.Rnooo, W, n, of, no, no, no, no);
  if (four) motrans_back_first_index(d.vvvv, r.Rnvvv, C, n, vf, nv, nv, nv, nv, 0);
  if (three) motrans_back_first_index(d.vvvo, r.Rnvvo, C, n, vf, nv, nv, nv, no, 0);
  motrans_back_first_index(d.vovo, r.Rnovo, C, n, vf, nv, nv, no, no, 0);
  motrans_back_first_index(d.vvoo, r.Rnvoo, C, n, vf, nv, nv, no, no, 0);
  motrans_back_first_index(d.oooo, r.Rnooo, C, n, of, no, no, no, no, 0);
  if (s) motrans_back_first_index(d.vooo, r.Rnooo, C, n, vf, nv, no, no, no, 1);

  // Second index.
  if (four) motrans_lagr_pair_outer(r.Rnvvv, r.Rnvnv, W, n, vf, nv, nv, nv);
  if (three) motrans_lagr_pair_outer(r.Rnvvo, r.Rnvno, W, n, vf, nv, nv, no);
  motrans_lagr_pair_inner(r.Rnovo, r.Rnono, W, n, vf, nv, no, no);
  motrans_lagr_dense_second(r.Rnooo, r.Rnnoo, W, n, of, no, no, no);
  motrans_lagr_dense_second(r.Rnvoo, r.Rnnoo, W, n, vf, nv, no, no);
  if (four) motrans_back_pair_outer(r.Rnvvv, r.Rnvnv, C, n, vf, nv, nv, nv, 0);
  if (three) motrans_back_pair_outer(r.Rnvvo, r.Rnvno, C, n, vf, nv, nv, no, 0);
  motrans_back_pair_inner(r.Rnovo, r.Rnono, C, n, vf, nv, no, no, 0);
  motrans_back_dense_second(r.Rnvoo, r.Rnnoo, C, n, vf, nv, no, no, 0);
  motrans_back_dense_second(r.Rnooo, r.Rnnoo, C, n, of, no, no, no, 1);

  // Third index.
  if (four) motrans_lagr_block_index(r.Rnvnv, r.Rnnnv, W, n, vf, nv, nv);
  motrans_lagr_block_index(r.Rnono, r.Rnnno, W, n, of, no, no);
  if (three) motrans_lagr_block_index(r.Rnvno, r.Rnnno, W, n, vf, nv, no);
  motrans_lagr_pair_outer(r.Rnnoo, r.Rnnno, W, n, of, n, no, no);
  if (four) motrans_back_block_index(r.Rnvnv, r.Rnnnv, C, n, vf, nv, nv, 0);
  motrans_back_block_index(r.Rnono, r.Rnnno, C, n, of, no, no, 0);
  if (three) motrans_back_block_index(r.Rnvno, r.Rnnno, C, n, vf, nv, no, 1);
  motrans_back_pair_outer(r.Rnnoo, r.Rnnno, C, n, of, n, no, no, 1);

  // Last index.
  if (four) motrans_lagr_stored(r.Rnnnv, r.integrals, W, n, vf, nv);
  motrans_lagr_stored(r.Rnnno, r.integrals, W, n, of, no);
  timer(density_timer, '+');
  timer(density_timer, 'r');
}

void motrans_density_gradient(std::string_view integrals, std::string_view mos, std::string_view D0,
                              std::string_view D1, std::string_view half_o, std::string_view half_v,
                              std::string_view T, std::string_view X, int n, int nc, int no, int nv,
                              int level, int pair) {
  timer(density_timer, '0');
  timer(density_timer, '-');
  sint_fill_reference_density(integrals, D0, D1, n);
  sint_backtransform_density(half_o, integrals, mos, n, nc, no);
  if (level == 4) sint_backtransform_density(half_v, integrals, mos, n, nc + no, nv);
  if (pair != 0) corr_pair_density_to_stored(X, T, integrals, 1.0, no, no, 2);
  timer(density_timer, '+');
  timer(density_timer, 'r');
}

void corr_pair_density_to_stored(std::string_view X, std::string_view T, std::string_view integrals,
                                 double factor, int count, int n, int mode) {
  const int nodes = mp_nodes(), node = mp_node();
  // The pairs (block, row), row slowest.
  std::vector<std::pair<int, int>> pairs;
  if (mode == 0) {
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < count; ++k) pairs.emplace_back(k, i);
  } else {
    for (int i = 0; i < count; ++i)
      for (int l = 0; l <= i; ++l) pairs.emplace_back(l, i);
  }
  if (pairs.empty()) return;
  const eri_record_header h = eri_record_read_header(integrals);
  std::vector<std::int32_t> first(static_cast<std::size_t>(h.shells) + 1);
  eri_record_read_header(integrals, first.data(), h.shells + 1);
  const int N = first[h.shells];
  const i64 nn = i64{N} * N, total = static_cast<i64>(pairs.size());
  i64 capacity = 0;
  sint_contract_vovo_dot({}, integrals, &capacity, 0);
  // The work record of node 0 takes its share of the pool as well.
  const i64 batch = std::clamp<i64>(capacity / 2, 1, total);
  constexpr std::string_view work = "ci.pair_density";
  if (mp_master()) dic_alloc(work, 16 * batch * nn);
  mem_array<double> t(nn + 1), x(nn + 1);
  for (i64 start = 0; start < total; start += batch) {
    const i64 m = std::min(batch, total - start);
    for (i64 p = 0; p < m; ++p) {
      const auto [l, i] = pairs[static_cast<std::size_t>(start + p)];
      const int owner = i % nodes;
      const i64 at = (l + i64{count} * (i / nodes)) * nn * 8;
      if (node == owner) {
        dic_read(T, at, t.data(), nn * 8);
        dic_read(X, at, x.data(), nn * 8);
      }
      mp(t.data(), nn, mp_double, owner, 'b');
      mp(x.data(), nn, mp_double, owner, 'b');
      if (!mp_master()) continue;
      if (mode != 0 && l != i)
        for (i64 e = 0; e < nn; ++e) t[e] *= 2.0;
      if (mode == 2)
        mat_add_transpose(x.data(), x.data(), 2.0 * factor, -factor, N);
      else
        for (i64 e = 0; e < nn; ++e) x[e] *= factor;
      dic_write(work, 2 * p * nn * 8, t.data(), nn * 8);
      dic_write(work, (2 * p + 1) * nn * 8, x.data(), nn * 8);
    }
    sint_contract_vovo_dot(work, integrals, nullptr, static_cast<int>(m));
  }
  if (mp_master()) dic_free(work);
}

void corr_ao_ladder_lagrangian(std::string_view Z, std::string_view G, std::string_view mos,
                               std::string_view W, double x, int n, int nc, int no, int nv) {
  const i64 nn = i64{n} * n, nvn = i64{n} * nv, vv = i64{nv} * nv, at = i64{n} * (nc + no) * 8;
  mem_array<double> g(nn + 1), p(nvn + 1), c(nvn + 1), w(nvn + 1), z(vv + 1);
  if (mp_master()) {
    dic_read(mos, at, c.data(), nvn * 8);
    dic_read(W, at, w.data(), nvn * 8);
  } else {
    std::fill_n(w.data(), nvn, 0.0);
  }
  mp(c.data(), nvn, mp_double, 0, 'b');
  const int nodes = mp_nodes();
  for (int i = mp_node(); i < no; i += nodes) {
    const i64 r = i / nodes;
    for (int j = 0; j < no; ++j) {
      dic_read(G, (j + no * r) * nn * 8, g.data(), nn * 8);
      dic_read(Z, (j + no * r) * vv * 8, z.data(), vv * 8);
      mat_add_transpose(z.data(), z.data(), 2.0, -1.0, nv);
      mat_mult_serial(g.data(), c.data(), p.data(), n, n, nv, mode_dense, mode_dense, mode_dense,
                      1.0, 0.0);
      mat_mult_serial(p.data(), z.data(), w.data(), n, nv, nv, mode_dense, mode_transposed,
                      mode_dense, x, 1.0);
      mat_mult_serial(g.data(), c.data(), p.data(), n, n, nv, mode_transposed, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(p.data(), z.data(), w.data(), n, nv, nv, mode_dense, mode_dense, mode_dense,
                      x, 1.0);
    }
  }
  mp(w.data(), nvn, mp_double, 0, '+');
  if (mp_master()) dic_write(W, at, w.data(), nvn * 8);
}

} // namespace molvane
