// The closed-shell connected-triples drivers: pairs j < i visited by every node in the same
// order, rows i and j broadcast from their owners, the third index k dealt to the node that owns
// row k, which reads and writes its own rows of the k-indexed records without messages.
#include "correlation/triples/triples.h"

#include "correlation/kernels/cc_kernel_support.h"
#include "correlation/triples/triples_kernels.h"
#include "correlation/triples/triples_support.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <array>
#include <vector>

namespace molvane {

namespace {

using namespace cc;

struct closed_names {
  std::string_view T, R3, R1, R2, t1; // inputs (R2, t1 empty without singles)
  std::string_view G, P3, P1, P2, Y1; // outputs
  std::string_view eo, ev, d_o, d_v;
};

// The input rows of one occupied index and their derivative accumulators, in one pool block.
class index_rows {
public:
  index_rows(int No, int Nv, bool singles)
      : n_{static_cast<i64>(No) * Nv * Nv, static_cast<i64>(Nv) * Nv * Nv,
           static_cast<i64>(No) * No * Nv, singles ? static_cast<i64>(No) * Nv * Nv : 0},
        block_(2 * (n_[0] + n_[1] + n_[2] + n_[3])) {
    double* at = block_.data();
    for (int x = 0; x < 4; ++x) {
      in_[x] = n_[x] ? at : nullptr;
      acc_[x] = n_[x] ? at + n_[x] : nullptr;
      at += 2 * n_[x];
    }
  }
  // Input buffers and accumulators: 0 T, 1 R3, 2 R1, 3 R2.
  double* in(int x) const { return in_[x]; }
  triples_rows rows() const { return {in_[0], in_[1], in_[2], in_[3]}; }
  triples_accumulators acc() const { return {acc_[0], acc_[1], acc_[2], acc_[3]}; }
  void zero_accumulators() {
    for (int x = 0; x < 4; ++x)
      if (n_[x]) std::fill(acc_[x], acc_[x] + n_[x], 0.0);
  }

private:
  std::array<i64, 4> n_;
  mem_array<double> block_;
  std::array<double*, 4> in_{}, acc_{};
};

// The shared driver; singles adds W', its weights and the R2 and t1 derivatives.
void triples_closed(const closed_names& n, bool singles, double energies[4], int No, int Nv) {
  timed_step t_label("Evvvooo"), t_class("vvvvooo terms");
  const dist_shape ds = doubles_shape(No, Nv), s3 = vvvo_shape(No, Nv), s1 = vooo_shape(No, Nv);
  const i64 v3 = static_cast<i64>(Nv) * Nv * Nv, vo = static_cast<i64>(No) * Nv;
  mem_array<double> work(4 * v3 + 2 * No + 2 * Nv + 2 * vo);
  double *W = work.data(), *V = W + v3, *Wp = V + v3, *Vp = Wp + v3, *eo = Vp + v3, *ev = eo + No,
         *t1 = ev + Nv, *d_o = t1 + vo, *d_v = d_o + No, *y1 = d_v + Nv;
  std::fill(d_o, y1 + vo, 0.0);
  index_rows ri(No, Nv, singles), rj(No, Nv, singles), rk(No, Nv, singles);

  read_master_shared(n.eo, eo, No);
  read_master_shared(n.ev, ev, Nv);
  triples::check_reference(eo, No, ev, Nv);
  if (singles) read_master_shared(n.t1, t1, vo);

  // The outputs: every node zeroes its own rows.
  struct output {
    std::string_view name;
    dist_shape s;
  };
  std::vector<output> outs = {{n.G, ds}};
  if (singles) outs.push_back({n.P2, ds});
  outs.push_back({n.P3, s3});
  outs.push_back({n.P1, s1});
  {
    mem_array<double> zero(std::max({ds.row, s3.row, s1.row}));
    std::fill(zero.begin(), zero.end(), 0.0);
    for (const output& o : outs)
      for (i64 l = 0; l < o.s.local_rows; ++l)
        write_row(o.name, o.s, o.s.global_row(l), zero.data());
  }

  auto share = [&](index_rows& r, int x) {
    share_row(n.T, ds, x, r.in(0));
    if (singles) share_row(n.R2, ds, x, r.in(3));
    share_row(n.R3, s3, x, r.in(1));
    share_row(n.R1, s1, x, r.in(2));
    r.zero_accumulators();
  };
  // The record of each accumulator (T, R2, R3, R1 order) with its shape.
  auto each_output = [&](index_rows& r, auto f) {
    f(n.G, ds, r.acc().T);
    if (singles) f(n.P2, ds, r.acc().R2);
    f(n.P3, s3, r.acc().R3);
    f(n.P1, s1, r.acc().R1);
  };
  // The accumulators of row x summed onto its owner and added to the output rows.
  auto collect = [&](index_rows& r, int x) {
    each_output(r, [&](std::string_view name, const dist_shape& s, double* acc) {
      mp_sum(acc, s.row, s.owner(x));
      if (!owns(s, x)) return;
      mem_array<double> row(s.row);
      read_row(name, s, x, row.data());
      for (i64 e = 0; e < s.row; ++e) row[e] += acc[e];
      write_row(name, s, x, row.data());
    });
  };

  double e[4] = {0, 0, 0, 0};
  for (int i = 0; i < No; ++i) {
    share(ri, i);
    for (int j = 0; j < i; ++j) {
      share(rj, j);
      for (int k = ds.node; k < No; k += ds.nodes) {
        read_row(n.T, ds, k, rk.in(0));
        if (singles) read_row(n.R2, ds, k, rk.in(3));
        read_row(n.R3, s3, k, rk.in(1));
        read_row(n.R1, s1, k, rk.in(2));
        each_output(rk, [&](std::string_view name, const dist_shape& s, double* acc) {
          read_row(name, s, k, acc);
        });
        triples_w_r(ri.rows(), rj.rows(), rk.rows(), i, j, k, No, Nv, W);
        if (singles) {
          triples_w_singles_r(ri.rows(), rj.rows(), rk.rows(), t1, i, j, k, Nv, Wp);
          triples_energy_singles_kernel_r(W, Wp, eo, ev, i, j, k, Nv, V, Vp, e, d_o, d_v);
        } else {
          triples_energy_kernel_r(W, eo, ev, i, j, k, Nv, V, e, d_o, d_v);
        }
        triples_w_adjoint_r(V, ri.rows(), rj.rows(), rk.rows(), ri.acc(), rj.acc(), rk.acc(), i, j,
                            k, No, Nv);
        if (singles)
          triples_w_singles_adjoint_r(Vp, ri.rows(), rj.rows(), rk.rows(), t1, ri.acc(), rj.acc(),
                                      rk.acc(), y1, i, j, k, Nv);
        each_output(rk, [&](std::string_view name, const dist_shape& s, double* acc) {
          write_row(name, s, k, acc);
        });
      }
      collect(rj, j);
    }
    collect(ri, i);
  }

  // The doubles output from the raw derivative G: (2 G(x,y,a,b) + G(x,y,b,a)) / 3 per block.
  {
    mem_array<double> row(ds.row);
    const i64 vv = static_cast<i64>(Nv) * Nv;
    for (i64 l = 0; l < ds.local_rows; ++l) {
      const int x = ds.global_row(l);
      read_row(n.G, ds, x, row.data());
      for (int y = 0; y < No; ++y) {
        double* g = row.data() + y * vv;
        for (int a = 0; a < Nv; ++a)
          for (int b = 0; b <= a; ++b) {
            const double ab = g[a * Nv + b], ba = g[b * Nv + a];
            g[a * Nv + b] = (2 * ab + ba) / 3;
            g[b * Nv + a] = (2 * ba + ab) / 3;
          }
      }
      write_row(n.G, ds, x, row.data());
    }
  }

  mp_sum(e, 4, 0);
  mp_sum(d_o, No + Nv + (singles ? vo : 0), 0);
  if (mp_master()) {
    for (int x = 0; x < 4; ++x) energies[x] = e[x];
    dist_write(n.d_o, 0, d_o, No);
    dist_write(n.d_v, 0, d_v, Nv);
    if (singles) dist_write(n.Y1, 0, y1, vo);
  }
}

} // namespace

void triples_energy_r(std::string_view R3, std::string_view R1, std::string_view T,
                      std::string_view eo, std::string_view ev, std::string_view P3,
                      std::string_view P1, std::string_view G, std::string_view d_o,
                      std::string_view d_v, double* E, int No, int Nv) {
  closed_names n;
  n.T = T, n.R3 = R3, n.R1 = R1, n.G = G, n.P3 = P3, n.P1 = P1;
  n.eo = eo, n.ev = ev, n.d_o = d_o, n.d_v = d_v;
  double e[4] = {0, 0, 0, 0};
  triples_closed(n, false, e, No, Nv);
  if (mp_master()) *E = e[0] + e[1];
}

void triples_energy_ccsd4t_r(std::string_view R2, std::string_view R3, std::string_view R1,
                             std::string_view t1, std::string_view T, std::string_view eo,
                             std::string_view ev, std::string_view P2, std::string_view P3,
                             std::string_view P1, std::string_view Y1, std::string_view G,
                             std::string_view d_o, std::string_view d_v, double* E_triples,
                             double* E_singles, int No, int Nv) {
  closed_names n;
  n.T = T, n.R3 = R3, n.R1 = R1, n.R2 = R2, n.t1 = t1;
  n.G = G, n.P3 = P3, n.P1 = P1, n.P2 = P2, n.Y1 = Y1;
  n.eo = eo, n.ev = ev, n.d_o = d_o, n.d_v = d_v;
  double e[4] = {0, 0, 0, 0};
  triples_closed(n, true, e, No, Nv);
  if (mp_master()) {
    *E_triples = e[0] + e[1];
    *E_singles = e[2] + e[3];
  }
}

} // namespace molvane
