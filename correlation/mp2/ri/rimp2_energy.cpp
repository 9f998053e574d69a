#include "correlation/mp2/ri/rimp2_energy.h"

#include "correlation/mp2/ri/ri_gradient_density.h"

#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// One spin's rows: the (m|vo) record R of nc + no rows of nv x M, the Q_i = V^-1 R_i rows in Q,
// the correlated occupied and the virtual energies.
struct spin_rows {
  std::string_view R, Q;
  int nc, no, nv;
  mem_array<double> eo, ev;
  spin_rows(std::string_view r, std::string_view q, int c, int o, int v)
      : R(r), Q(q), nc(c), no(o), nv(v), eo(o + 1), ev(v + 1) {}
  i64 row(i64 M) const { return i64{nv} * M; }
  i64 slot(int i, i64 M) const { return 8 * row(M) * (i / mp_nodes()); }
  bool mine(int i) const { return i % mp_nodes() == mp_node(); }
};

// Node 0 reads the correlated occupied energies (from orbital nc) and the virtual ones;
// broadcast.
void read_energies(std::string_view e, spin_rows& s) {
  if (mp_master()) {
    dic_read(e, 8 * i64{s.nc}, s.eo.data(), 8 * i64{s.no});
    dic_read(e, 8 * (i64{s.nc} + s.no), s.ev.data(), 8 * i64{s.nv});
  }
  mp_bcast(s.eo.data(), s.no);
  mp_bcast(s.ev.data(), s.nv);
}

// The shared V^-1/2 (packed, from the metric record's second block) on every node.
void read_root(std::string_view metric, int nfit, double* root) {
  const i64 q = packed_size(nfit);
  if (mp_master()) dic_read(metric, 8 * q, root, 8 * q);
  mp_bcast(root, q);
}

// y = V^-1 x for the nv columns of x (M x nv), applied as V^-1/2 V^-1/2; t is work.
void apply_inverse(const double* root, const double* x, double* y, double* t, int M, int nv,
                   double scale) {
  mat_mult_serial(root, x, t, M, M, nv, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_serial(root, t, y, M, M, nv, mode_packed, mode_dense, mode_dense, scale, 0.0);
}

// Creates P (zero core rows) and Q with Q_i = V^-1 R_i for this node's correlated rows.
void start_rows(const spin_rows& s, std::string_view P, const double* root, int M) {
  const i64 row = s.row(M), rows = ri_mpo_local_rows(s.nc + s.no);
  dic_alloc(P, 8 * std::max<i64>(1, row * rows));
  dic_alloc(s.Q, 8 * std::max<i64>(1, row * rows));
  mem_array<double> Ri(row + 1), Qi(row + 1), t(row + 1);
  vec_fill(Ri.data(), 0.0, row);
  for (int i = 0; i < s.nc; ++i)
    if (s.mine(i) && row > 0) dic_write(P, s.slot(i, M), Ri.data(), 8 * row);
  for (int i = s.nc; i < s.nc + s.no; ++i) {
    if (!s.mine(i) || row == 0) continue;
    dic_read(s.R, s.slot(i, M), Ri.data(), 8 * row);
    apply_inverse(root, Ri.data(), Qi.data(), t.data(), M, s.nv, 1.0);
    dic_write(s.Q, s.slot(i, M), Qi.data(), 8 * row);
  }
}

// Row j's Q_j from its owner, on every node.
void broadcast_row(const spin_rows& s, int j, int M, double* Qj) {
  const i64 row = s.row(M);
  const int owner = j % mp_nodes();
  if (mp_node() == owner && row > 0) dic_read(s.Q, s.slot(j, M), Qj, 8 * row);
  mp(Qj, row, mp_double, owner, 'b');
}

// Sums the M x nv accumulator G onto row j's owner, which writes it as row j of P.
void gather_row(const spin_rows& s, std::string_view P, int j, int M, double* G) {
  const i64 row = s.row(M);
  const int owner = j % mp_nodes();
  mp(G, row, mp_double, owner, '+');
  if (mp_node() == owner && row > 0) dic_write(P, s.slot(j, M), G, 8 * row);
}

// P_i = 2 V^-1 G_i for this node's correlated rows, W (M x M, dense) += -1/2 P_i Q_i^T.
void finish_rows(const spin_rows& s, std::string_view P, const double* root, int M, double* W) {
  const i64 row = s.row(M);
  mem_array<double> G(row + 1), Pi(row + 1), Qi(row + 1), t(row + 1);
  for (int i = s.nc; i < s.nc + s.no; ++i) {
    if (!s.mine(i) || row == 0) continue;
    dic_read(P, s.slot(i, M), G.data(), 8 * row);
    dic_read(s.Q, s.slot(i, M), Qi.data(), 8 * row);
    apply_inverse(root, G.data(), Pi.data(), t.data(), M, s.nv, 2.0);
    mat_mult_serial(Pi.data(), Qi.data(), W, M, s.nv, M, mode_dense, mode_transposed, mode_dense,
                    -0.5, 1.0);
    dic_write(P, s.slot(i, M), Pi.data(), 8 * row);
  }
}

// The summed W's symmetric part into node 0's packed record (added to its content with
// `accumulate`).
void write_metric_term(std::string_view packed, double* W, int M, int accumulate) {
  mp(W, i64{M} * M, mp_double, 0, '+');
  if (mp_master()) ri_fit_packed_update(packed, nullptr, nullptr, W, M, accumulate);
}

// Node 0 writes the summed diagonals: p[nc .. nc+no-1] occupied, p[nc+no ..] virtual.
void write_diagonal(std::string_view p, const spin_rows& s, double* d) {
  mp(d, i64{s.no} + s.nv, mp_double, 0, '+');
  if (mp_master() && s.no + s.nv > 0) dic_write(p, 8 * i64{s.nc}, d, 8 * (i64{s.no} + s.nv));
}

// For every correlated row i of x held by this node, paired with row j of s (Q_j = V^-1 R_j on
// every node): K = R_i^T Q_j (x.nv x s.nv, (ai|bj) at b x.nv + a), T(a, b) = f(i, a, b, K,
// e_i + e_j - e_a - e_b) and G (M x s.nv) += scale R_i T. Ri, K and T are work arrays.
template <class Element>
void pair_rows(const spin_rows& x, const spin_rows& s, int j, int M, const double* Qj, double* Ri,
               double* K, double* T, double* G, double scale, Element f) {
  const i64 row = x.row(M);
  for (int i = x.nc; i < x.nc + x.no; ++i) {
    if (!x.mine(i) || row == 0 || s.nv == 0) continue;
    dic_read(x.R, x.slot(i, M), Ri, 8 * row);
    mat_mult_serial(Ri, Qj, K, x.nv, M, s.nv, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
    const double eij = x.eo[i - x.nc] + s.eo[j - s.nc];
    for (int b = 0; b < s.nv; ++b)
      for (int a = 0; a < x.nv; ++a) T[i64{b} * x.nv + a] = f(i, a, b, K, eij - x.ev[a] - s.ev[b]);
    mat_mult_serial(Ri, T, G, M, x.nv, s.nv, mode_dense, mode_dense, mode_dense, scale, 1.0);
  }
}

} // namespace

void rimp2_energy_closed(std::string_view R, std::string_view P, std::string_view Q,
                         std::string_view metric, std::string_view packed, std::string_view e,
                         std::string_view p, double* E2, int nc, int no, int nv, int nfit) {
  const int M = nfit;
  spin_rows s(R, Q, nc, no, nv);
  read_energies(e, s);
  mem_array<double> root(packed_size(M) + 1);
  read_root(metric, M, root.data());
  start_rows(s, P, root.data(), M);

  const i64 row = s.row(M), vv = i64{nv} * nv;
  mem_array<double> Qj(row + 1), Ri(row + 1), G(row + 1), K(vv + 1), T(vv + 1);
  mem_array<double> d(i64{no} + nv + 1), W(i64{M} * M + 1);
  vec_fill(d.data(), 0.0, i64{no} + nv);
  vec_fill(W.data(), 0.0, i64{M} * M);
  double* dv = d.data() + no;
  double energy = 0.0;
  for (int j = nc; j < nc + no; ++j) {
    broadcast_row(s, j, M, Qj.data());
    vec_fill(G.data(), 0.0, row);
    // T = t + u = (2K - K^T)/Delta with t = K/Delta, u = (K - K^T)/Delta; G += 2 R_i T.
    pair_rows(s, s, j, M, Qj.data(), Ri.data(), K.data(), T.data(), G.data(), 2.0,
              [&](int i, int a, int b, const double* k, double delta) {
                const double kab = k[i64{b} * nv + a], kba = k[i64{a} * nv + b];
                const double t = kab / delta, u = (kab - kba) / delta, x = t * t + 0.5 * u * u;
                d[i - nc] -= x;
                d[j - nc] -= x;
                dv[a] += x;
                dv[b] += x;
                energy += kab * (t + u);
                return t + u;
              });
    gather_row(s, P, j, M, G.data());
  }
  finish_rows(s, P, root.data(), M, W.data());
  mp(&energy, 1, mp_double, 0, '+');
  if (mp_master()) *E2 = energy;
  write_diagonal(p, s, d.data());
  write_metric_term(packed, W.data(), M, 0);
  dic_free(Q);
}

void rimp2_energy_open(std::string_view Ro, std::string_view R, std::string_view P,
                       std::string_view Q, std::string_view metric, std::string_view packed,
                       std::string_view eo, std::string_view e, std::string_view p, double* Eos,
                       double* Ess, int nc, int noo, int no, int nvo, int nv, int nfit,
                       int accumulate) {
  const int M = nfit;
  spin_rows s(R, Q, nc, no, nv), o(Ro, {}, nc, noo, nvo);
  read_energies(e, s);
  read_energies(eo, o);
  mem_array<double> root(packed_size(M) + 1);
  read_root(metric, M, root.data());
  start_rows(s, P, root.data(), M);

  const i64 row = s.row(M), rowo = o.row(M), vmax = std::max(nv, nvo);
  mem_array<double> Qj(row + 1), RI(std::max(row, rowo) + 1), G(row + 1);
  mem_array<double> K(vmax * nv + 1), T(vmax * nv + 1);
  mem_array<double> d(i64{no} + nv + 1), W(i64{M} * M + 1);
  vec_fill(d.data(), 0.0, i64{no} + nv);
  vec_fill(W.data(), 0.0, i64{M} * M);
  double* dv = d.data() + no;
  double opposite = 0.0, same = 0.0;
  for (int j = nc; j < nc + no; ++j) {
    broadcast_row(s, j, M, Qj.data());
    vec_fill(G.data(), 0.0, row);
    // Opposite spin: t = K(a', b)/Delta for the other spin's rows I, with this spin's j.
    pair_rows(o, s, j, M, Qj.data(), RI.data(), K.data(), T.data(), G.data(), 1.0,
              [&](int, int a, int b, const double* k, double delta) {
                const double kab = k[i64{b} * nvo + a], t = kab / delta;
                opposite += 0.5 * kab * t;
                d[j - nc] -= t * t;
                dv[b] += t * t;
                return t;
              });
    // Same spin: w = (K - K^T)/Delta for this spin's rows.
    pair_rows(s, s, j, M, Qj.data(), RI.data(), K.data(), T.data(), G.data(), 1.0,
              [&](int, int a, int b, const double* k, double delta) {
                const double kab = k[i64{b} * nv + a], kba = k[i64{a} * nv + b];
                const double w = (kab - kba) / delta, x = 0.5 * w * w;
                same += 0.5 * kab * w;
                d[j - nc] -= x;
                dv[b] += x;
                return w;
              });
    gather_row(s, P, j, M, G.data());
  }
  double sums[2] = {opposite, same};
  mp(sums, 2, mp_double, 0, '+');
  if (mp_master()) *Eos = sums[0], *Ess = sums[1];
  write_diagonal(p, s, d.data());
  finish_rows(s, P, root.data(), M, W.data());
  write_metric_term(packed, W.data(), M, accumulate);
  dic_free(Q);
}

} // namespace molvane
