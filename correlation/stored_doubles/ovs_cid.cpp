// OCID: CID in the active virtual space with the u-v rotations optimised (ovs.h).
#include "chem/records.h"
#include "correlation/densities/pair_density.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/records/dist_record.h"
#include "correlation/stored_doubles/ovs.h"
#include "correlation/stored_doubles/ovs_support.h"
#include "correlation/stored_doubles/sbd.h"
#include "correlation/stored_doubles/sbd_support.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;
using sz = std::size_t;
constexpr sz cnt(i64 x) {
  return static_cast<sz>(x);
}

struct cid_counts {
  int n, Nc, No, Nf, Nva, Nu;
};

cid_counts counts_of(const ovs_args& a) {
  const int Nf = a.Nc + a.No;
  return {a.n, a.Nc, a.No, Nf, a.Nact - Nf, a.n - a.Nact};
}

// The whole pair record T on every node: [i][j][a][b] at ((i No + j) Nva + a) Nva + b.
vec gather_pairs(std::string_view T, int No, int Nva) {
  const i64 vv = i64{Nva} * Nva, row = vv * No;
  vec out(cnt(row * No), 0.0);
  const dist_shape s = dist_record_shape(Nva, Nva, No, No, 1);
  for (i64 l = 0; l < s.local_rows; ++l)
    dist_read(T, s.local_offset(l), out.data() + row * s.global_row(l), row);
  mp_sum(out.data(), i64(out.size()));
  mp_bcast(out.data(), i64(out.size()));
  return out;
}

// The densities of the CID functional at fixed amplitudes (every node): N = 2 <R|T> + <T|H' T>,
// T~ = 2T - T^T per block. vovo (the weights of (ai|bj), pair-symmetric): 2 T~ from the
// first-order term and 2 sum_i T~_ji T~_ik from the rings; vvoo (the weights of (bc|jk),
// symmetric in b, c and in j, k): -2 sum_i (T~_ji t_ik + T~_ij^T t_ik^T...) of the exchange
// rings; vvvv (the weights of (ac|bd), with the eight symmetries of the integral): sum_ij
// T~_ij^ab t_ij^cd.
struct cid_densities {
  vec vovo, vvoo, vvvv;
};

cid_densities densities_of(const vec& t, int No, int Nva) {
  const sz V = cnt(Nva), O = cnt(No), vv = V * V;
  const auto at = [&](sz i, sz j, sz a, sz b) { return ((i * O + j) * V + a) * V + b; };
  vec tt(t.size());
  for (sz i = 0; i < O; ++i)
    for (sz j = 0; j < O; ++j)
      for (sz a = 0; a < V; ++a)
        for (sz b = 0; b < V; ++b) tt[at(i, j, a, b)] = 2 * t[at(i, j, a, b)] - t[at(i, j, b, a)];
  cid_densities d;
  d.vovo.assign(t.size(), 0.0);
  d.vvoo.assign(t.size(), 0.0);
  d.vvvv.assign(vv * vv, 0.0);
  vec w2(t.size(), 0.0), v(t.size(), 0.0);
  for (sz i = 0; i < O; ++i)
    for (sz j = 0; j < O; ++j)
      for (sz k = 0; k < O; ++k)
        for (sz a = 0; a < V; ++a)
          for (sz b = 0; b < V; ++b)
            for (sz c = 0; c < V; ++c) {
              // (bj|ck): T~_ij^ab T~_ik^ac; (bc|jk): T~_ij^ab t_ik^ac; (ac|jk): T~_ij^ab t_ik^cb.
              w2[at(j, k, b, c)] += 2 * tt[at(i, j, a, b)] * tt[at(i, k, a, c)];
              v[at(j, k, b, c)] -= 2 * tt[at(i, j, a, b)] * t[at(i, k, a, c)];
              v[at(j, k, a, c)] -= 2 * tt[at(i, j, a, b)] * t[at(i, k, c, b)];
            }
  for (sz j = 0; j < O; ++j)
    for (sz k = 0; k < O; ++k)
      for (sz b = 0; b < V; ++b)
        for (sz c = 0; c < V; ++c) {
          d.vovo[at(j, k, b, c)] =
              2 * tt[at(j, k, b, c)] + 0.5 * (w2[at(j, k, b, c)] + w2[at(k, j, c, b)]);
          d.vvoo[at(j, k, b, c)] = 0.25 * (v[at(j, k, b, c)] + v[at(j, k, c, b)] +
                                           v[at(k, j, b, c)] + v[at(k, j, c, b)]);
        }
  // (ac|bd) at [a][c][b][d].
  vec w(vv * vv, 0.0);
  const auto q = [&](sz a, sz c, sz b, sz e) { return ((a * V + c) * V + b) * V + e; };
  for (sz i = 0; i < O; ++i)
    for (sz j = 0; j < O; ++j)
      for (sz a = 0; a < V; ++a)
        for (sz b = 0; b < V; ++b)
          for (sz c = 0; c < V; ++c)
            for (sz e = 0; e < V; ++e) w[q(a, c, b, e)] += tt[at(i, j, a, b)] * t[at(i, j, c, e)];
  for (sz a = 0; a < V; ++a)
    for (sz c = 0; c < V; ++c)
      for (sz b = 0; b < V; ++b)
        for (sz e = 0; e < V; ++e)
          d.vvvv[q(a, c, b, e)] =
              0.125 * (w[q(a, c, b, e)] + w[q(c, a, b, e)] + w[q(a, c, e, b)] + w[q(c, a, e, b)] +
                       w[q(b, e, a, c)] + w[q(e, b, a, c)] + w[q(b, e, c, a)] + w[q(e, b, c, a)]);
  return d;
}

// Y += sum_jk g^jk C1 V_jk over this node's rows j of the packed (mu nu|k j) record; summed.
vec vvoo_term(std::string_view Rnnoo, const vec& V, const vec& C1, int n, int No, int Nva) {
  const i64 P = packed_size(n), nC = i64{n} * Nva, vv = i64{Nva} * Nva;
  vec C(C1), acc(cnt(nC), 0.0), packed(cnt(P * No)), g(cnt(i64{n} * n)), W(cnt(nC));
  mp_bcast(C.data(), nC);
  const dist_shape s = dist_record_shape(Nva, Nva, No, No, 1);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int j = s.global_row(l);
    dist_read(Rnnoo, l * P * No, packed.data(), P * No);
    for (int k = 0; k < No; ++k) {
      const double* p = packed.data() + k * P;
      for (int mu = 0; mu < n; ++mu)
        for (int nu = 0; nu <= mu; ++nu)
          g[cnt(i64{mu} * n + nu)] = g[cnt(i64{nu} * n + mu)] = p[packed_slot(mu, nu)];
      mat_mult_serial(g.data(), C.data(), W.data(), n, n, Nva, mode_dense, mode_dense, mode_dense,
                      1.0, 0.0);
      mat_mult_serial(W.data(), V.data() + (i64{j} * No + k) * vv, acc.data(), n, Nva, Nva,
                      mode_dense, mode_dense, mode_dense, 1.0, 1.0);
    }
  }
  mp_sum(acc.data(), nC);
  return acc;
}

// The particle ladder's part of W through the first quarter Q_d (this node's slots of
// sint_transform_nnnj over the v orbitals: n blocks of the packed (mu nu|lambda d)):
// M_d = Q_d X gives the packed (mu nu|b d) of the orbitals X (n x Nva), and
//   Y(mu, a) += f sum_{b,c} W(a,c,b,d) [S(M_d(., b)) Z](mu, c)
// with S the symmetric unpacking. W = sum_c 2 J(C W_ac C^T) C_c is f = 2 with X = Z = C; its
// derivative along C1 is f = 4 with X = C1, Z = C plus f = 2 with X = C, Z = C1.
struct ladder_quarter {
  std::vector<vec> states; // M_d of C for this node's slots d
  std::vector<int> ds;     // those d
};

vec quarter_times(std::string_view Q, int slot, const vec& X, int n, int Nva) {
  const i64 P = packed_size(n);
  vec q(cnt(P * n)), M(cnt(P * Nva));
  dist_read(Q, i64{slot} * n * P, q.data(), P * n);
  mat_mult_serial(q.data(), X.data(), M.data(), int(P), n, Nva, mode_dense, mode_dense, mode_dense,
                  1.0, 0.0);
  return M;
}

void ladder_add(vec& Y, const vec& M, const vec& Z, const vec& W, int d, double f, int n, int Nva) {
  const sz V = sz(Nva);
  vec S(cnt(i64{n} * n)), SZ(cnt(i64{n} * Nva));
  const i64 P = packed_size(n);
  for (int b = 0; b < Nva; ++b) {
    const double* m = M.data() + i64{b} * P;
    for (int mu = 0; mu < n; ++mu)
      for (int nu = 0; nu <= mu; ++nu)
        S[cnt(i64{mu} * n + nu)] = S[cnt(i64{nu} * n + mu)] = m[packed_slot(mu, nu)];
    mat_mult_serial(S.data(), Z.data(), SZ.data(), n, n, Nva, mode_dense, mode_dense, mode_dense,
                    1.0, 0.0);
    for (sz a = 0; a < V; ++a)
      for (sz c = 0; c < V; ++c) {
        const double w = W[((a * V + c) * V + sz(b)) * V + sz(d)];
        if (w != 0.0) vec_axpy(Y.data() + i64(a) * n, SZ.data() + i64(c) * n, f * w, n);
      }
  }
}

// The state of a cycle at the CID amplitudes in Tvovopq (<T|T> = tt): W = s (Y_vovo + Y_vvoo +
// Y_vvvv + 2 F Cv Dvv), s = 1 / (1 + <T|T>), and its response.
ovs_state state_of(const ovs_args& a, const cid_counts& c, double tt) {
  ovs_state st = ovs_state_columns(a, c.Nf, c.Nva);
  const int n = c.n, No = c.No, Nva = c.Nva;
  const vec t = gather_pairs("Tvovopq", No, Nva);
  cid_densities d = densities_of(t, No, Nva);
  // The vovo weights into the pair record of ovs_lagrangian.
  const dist_shape s = dist_record_shape(Nva, Nva, No, No, 1);
  const i64 row = i64{Nva} * Nva * No;
  for (i64 l = 0; l < s.local_rows; ++l)
    dist_write("Pvovopq", s.local_offset(l), d.vovo.data() + row * s.global_row(l), row);
  doubles_one_particle_density("Tvovopq", "Tvovopq", "ovs.Dmo", c.Nc, No, Nva);
  vec F, Dvv;
  double scale = 1.0 / (1.0 + tt);
  mp_bcast(&scale, 1);
  if (mp_master()) {
    F.resize(cnt(packed_size(n)));
    dic_read(a.F, 0, F.data(), 8 * packed_size(n));
    Dvv = ovs_density_vv("ovs.Dmo", c.Nf, Nva);
  }
  // The first quarter over the v orbitals for the particle ladder, freed with the state.
  ovs_timed("integral transformation (nn|nv)", false,
            [&] { sint_transform_nnnj("ocid.Rnnnv", a.integrals, a.C, n, c.Nf, Nva); });
  const std::shared_ptr<void> quarter(nullptr, [](void*) { dic_free("ocid.Rnnnv"); });
  auto lq = std::make_shared<ladder_quarter>();
  vec Cv = st.Cv;
  mp_bcast(Cv.data(), i64(Cv.size()));
  for (int dd = mp_node(), slot = 0; dd < Nva; dd += mp_nodes(), ++slot) {
    lq->ds.push_back(dd);
    lq->states.push_back(quarter_times("ocid.Rnnnv", slot, Cv, n, Nva));
  }
  st.response = [d, F, Dvv, Cv, lq, quarter, scale, n, No, Nva](const vec& C1) {
    vec W(cnt(i64{n} * Nva), 0.0);
    ovs_lagrangian("Pvovopq", "Rnonopq", C1.data(), W.data(), n, No, Nva);
    const vec Wvvoo = vvoo_term("Rnnoopq", d.vvoo, C1, n, No, Nva);
    vec C(C1);
    mp_bcast(C.data(), i64(C.size()));
    int same = mp_master() && C1 == Cv ? 1 : 0;
    mp_bcast(&same, 1);
    vec L(cnt(i64{n} * Nva), 0.0);
    for (std::size_t k = 0; k < lq->ds.size(); ++k) {
      const int dd = lq->ds[k];
      if (same) {
        ladder_add(L, lq->states[k], Cv, d.vvvv, dd, 2.0, n, Nva);
      } else {
        ladder_add(L, quarter_times("ocid.Rnnnv", int(k), C, n, Nva), Cv, d.vvvv, dd, 4.0, n, Nva);
        ladder_add(L, lq->states[k], C, d.vvvv, dd, 2.0, n, Nva);
      }
    }
    mp_sum(L.data(), i64(L.size()));
    if (mp_master()) {
      vec_axpy(W.data(), Wvvoo.data(), 1.0, i64{n} * Nva);
      vec_axpy(W.data(), L.data(), 1.0, i64{n} * Nva);
      ovs_add_fock(W, F, C1, Dvv, n, Nva);
      vec_scale(W.data(), scale, i64{n} * Nva);
    }
    return W;
  };
  st.W = st.response(st.Cv);
  return st;
}

} // namespace

void ocid_prepare(const ovs_args& a) {
  const cid_counts c = counts_of(a);
  const int No = c.No, Nva = c.Nva;
  sbd_alloc("Roooopq", No, No, 1);
  for (const char* name : {"Rvovopq", "Rvvoopq", "Tvovopq", "Gvovopq", "Pvovopq"})
    sbd_alloc(name, No, Nva, 1);
  sbd_alloc("TpqK", No, Nva, 4);
  sbd_alloc("GpqK", No, Nva, 4);
  if (mp_master()) dic_alloc("ovs.Dmo", 8 * packed_size(a.Nact));
  ovs_timed("integral transformation (nn|no)", true,
            [&] { sint_transform_nnnj("Rnnnop", a.integrals, a.C, c.n, c.Nc, No); });
  ovs_timed("integral transformation (no|no)", true,
            [&] { sint_transform_second("Rnonopq", "Rnnoopq", "Rnnnop", a.C, c.n, c.Nc, No); });
}

void ocid_release() {
  for (const char* name : {"Rnnoopq", "Rnonopq", "Rnnnop"}) dic_free(name);
  if (mp_master()) dic_free("ovs.Dmo");
  for (const char* name :
       {"GpqK", "TpqK", "Pvovopq", "Gvovopq", "Tvovopq", "Rvvoopq", "Rvovopq", "Roooopq"})
    dic_free(name);
}

ocid_energy ocid_solve(const ovs_args& a, int limit, bool restart) {
  const cid_counts c = counts_of(a);
  ovs_semicanonicalize(a, c.Nf, c.Nva);
  ovs_timed("integral transformation (vo|vo)", true, [&] {
    sbd_transform_aibj("Rvovopq", "Rvvoopq", "Roooopq", "Rnonopq", "Rnnoopq", a.C, c.n, c.Nc, c.No,
                       c.Nva);
  });
  if (restart) {
    sbd_denominators("Tvovopq", "Rvovopq", a.e, 0.0, -1.0, c.Nc, c.No, c.Nva, -1);
    double rt[3] = {}, tt[3] = {};
    sbd_closed_dot("Rvovopq", "Tvovopq", rt, c.No, c.Nva);
    sbd_closed_dot("Tvovopq", "Tvovopq", tt, c.No, c.Nva);
    sbd_print_second_order(rt, tt);
  }
  sbd_run_args s;
  s.integrals = a.integrals, s.Ca = a.C, s.ea = a.e;
  s.Nc = c.Nc, s.Noa = c.No, s.Nob = c.No, s.n = c.n, s.limit = limit, s.threshold = a.threshold;
  ocid_energy out;
  sbd_cid_iterate(s, c.Nva, " iteration", &out.E, &out.tt);
  mp_bcast(&out.tt, 1);
  return out;
}

double ocid_cycle_gradient(const ovs_args& a, double tt, std::string_view G) {
  const cid_counts c = counts_of(a);
  const ovs_state s = state_of(a, c, tt);
  return ovs_gradient(G, s.W.data(), a.C, c.n, c.Nf, c.Nva);
}

void ocid_cycle_hessian_product(const ovs_args& a, double tt, int slot) {
  const cid_counts c = counts_of(a);
  ovs_hessian_product(state_of(a, c, tt), c.n, c.Nf, c.Nva, slot);
}

void ocid_run(const ovs_args& a, int limit, double* energy) {
  const cid_counts c = counts_of(a);
  const int No = c.No, Nva = c.Nva, Nu = c.Nu;
  if (Nva < 1 || Nu < 0)
    mp_fatal_collective("\n OCID: %d active orbitals leave no active virtual orbital\n", a.Nact);
  double E_ref = 0;
  if (mp_master()) {
    std::printf("\n\n Configuration Interaction with Double Substitutions:\n Nc= %2d, Noa= %2d, "
                "Nob= %2d, Nva= %3d, Nvb= %3d, NT= %lld\n",
                c.Nc, No, No, Nva, Nva, static_cast<long long>(i64{No} * No * Nva * Nva));
    std::fflush(stdout);
    E_ref = *energy;
  }
  timer("Configuration Interaction", '0');
  timer("Configuration Interaction", '-');
  ocid_prepare(a);
  int restart = 1, done = 0;
  constexpr double trust_radius = 0.5;
  for (int cycle = 0; cycle < 16; ++cycle) {
    const ocid_energy e = ocid_solve(a, limit, restart != 0);
    if (mp_master()) {
      std::printf(" T0  = %12.8lf\n", std::sqrt(1.0 / (1.0 + e.tt)));
      *energy = E_ref + e.E;
      std::printf(" Total Energy = %16.10lf\n", *energy);
      std::fflush(stdout);
    }
    // The cycle's test is strict, unlike the CI's own.
    const ovs_step st =
        ovs_linear_step(a, state_of(a, c, e.tt), "ovs.Dmo", cycle, done != 0, a.threshold, true);
    if (done) break;
    if (mp_master()) {
      done = st.converged || cycle == 14 ? 1 : 0;
      restart = done || st.x >= 0.25 * trust_radius ? 1 : 0;
    }
    mp_bcast(&done, 1);
    mp_bcast(&restart, 1);
  }
  ocid_release();
  timer("Configuration Interaction", '+');
  timer("Configuration Interaction", 'r');
}

void ocid_run(std::string_view) {
  ovs_run_keyword([](const ovs_args& a, int limit, double* energy) { ocid_run(a, limit, energy); });
}

} // namespace molvane
