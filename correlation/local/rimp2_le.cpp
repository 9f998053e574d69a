#include "correlation/local/rimp2_le.h"

#include "chem/records.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/local/loc_records.h"
#include "correlation/local/ri_pair.h"
#include "correlation/local/rimp2_le_relax.h"
#include "correlation/mp2/ri/ri_gradient_density.h"
#include "correlation/relax/hf_response.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/ri_transform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_mno = "Transformation (m|nn) -> (m|no)";
constexpr const char* timer_mvo = "Transformation (m|no) -> (m|vo)";
constexpr const char* timer_energy = "MP2 Energy";
constexpr const char* timer_back = "Transformation (m|vo) -> (m|no)";
constexpr const char* timer_nn = "Transformation (m|no) -> (m|nn)";

// Collective: stops the run, before any of it is allocated, when the pool of some node cannot
// hold the `doubles` (in `blocks` pool blocks) that rimp2_le_energy needs at the least (one held
// occupied row beside the broadcast pair), with the numbers of the node that lacks the most and by
// how much to raise its memory=.
void rimp2_le_check_pool(double doubles, int blocks) {
  const double need = 8 * doubles + 64.0 * blocks, available = double(mem_available());
  double worst[3] = {need - available, need, available};
  double short_of = worst[0];
  mp(&short_of, 1, mp_double, 0, '>');
  mp_bcast(&short_of, 1);
  if (short_of <= 0) return;
  // The numbers of the node that lacks the most (the lowest such node).
  int who = worst[0] == short_of ? mp_node() : mp_nodes();
  mp(&who, 1, mp_int, 0, '<');
  mp_bcast(&who, 1);
  if (who != 0) {
    if (mp_node() == who)
      mp(worst, 3, mp_double, 0, 's');
    else if (mp_master())
      mp(worst, 3, mp_double, who, 'r');
  }
  const double MB = 1024.0 * 1024.0;
  mp_fatal_collective(
      "\n LEMP2_N3: the memory pool is too small for the robust RI-MP2 energy (\"MP2 Energy\"), "
      "which holds the fitted (m|va) rows of at least one occupied orbital of a node beside the "
      "broadcast pair: node %d needs %.1f MB and has %.1f MB free.\n Raise memory= (MB) in the "
      "$system group by at least %.0f%s.\n",
      who, worst[1] / MB, worst[2] / MB, std::ceil(worst[0] / MB),
      who == 0 ? "" : " (its second value, the pool of nodes 1, 2, ...)");
}

} // namespace

void ri_pair_transform_mno_to_mpo(std::string_view out, std::string_view mno,
                                  std::string_view orbitals, int a, int b, int c) {
  const ri_pair_header h = ri_pair_read_header_mno(mno, b);
  const int M = h.nfit();
  std::vector<int> functions;
  for (int k = 0; k < h.nb; ++k)
    for (int f = h.boff[h.own[k]]; f < h.boff[h.own[k] + 1]; ++f) functions.push_back(f);
  // The common batch of orbitals: half of the free pool for the expanded rows.
  const i64 per = i64{std::max<int>(int(functions.size()), 1)} * M;
  int batch = static_cast<int>(std::clamp<i64>(mem_available() / 16 / per, 1, std::max(b, 1)));
  mp(&batch, 1, mp_int, 0, '<');
  mp(&batch, 1, mp_int, 0, 'b');
  std::vector<int> filled;
  ri_batches_to_mpo(
      out, [&](int o0, int bb, double* B) { ri_pair_fill_batch(mno, h, b, o0, bb, B, filled); },
      functions, h.nbasis(), M, orbitals, a, b, c, batch);
}

void rimp2_le_energy(const rimp2_le_energy_records& r, double* E2, int nc, int no, int nv, int M) {
  const int nodes = mp_nodes(), node = mp_node(), na = nc + no, N = na + nv;
  const i64 row = i64{nv} * M, row2 = 2 * row, P = packed_size(M), nn = i64{nv} * nv;
  std::vector<double> energies(std::size_t(N) + 1), V(std::size_t(P) + 1);
  if (mp_master()) {
    dic_read(r.e, 0, energies.data(), 8 * i64{N});
    dic_read(r.metric, 16 * P, V.data(), 8 * P);
  }
  mp_bcast(energies.data(), N);
  mp_bcast(V.data(), P);
  const int local = ri_mpo_local_rows(na);
  const bool densities = !r.P.empty();
  // Each held row j keeps Y_j = [A_j; S_j] (2M x nv: per virtual its M values of A, then of S),
  // its block of K and with the densities its block of T and its sums [G_j; H_j]; beside them
  // the broadcast X_i = [S_i; A_i], with the densities its sums [H_i; G_i], a row to add them
  // into the records and p; forming X keeps four rows, the metric pass after the pairs three
  // rows and W.
  const i64 per = (densities ? 2 : 1) * (row2 + nn);
  const double fixed = (densities ? 5.0 : 2.0) * double(row) + (densities ? N : 0);
  const double metric_pass = densities ? 3.0 * double(row) + double(M) * M : 0.0;
  rimp2_le_check_pool(std::max({fixed + double(per), metric_pass, 4.0 * double(row)}),
                      densities ? 12 : 6);
  if (densities) {
    dic_alloc(r.P, 8 * std::max<i64>(1, row * local));
    dic_alloc(r.Q, 8 * std::max<i64>(1, row * local));
  }
  // X_j of this node's correlated rows with A_j = R_j - 1/2 V S_j, once (freed first: the store
  // is a stack). In this form each pair's K is one product over 2M and each sum of the densities
  // one product for all the held rows.
  dic_alloc(r.A, 8 * std::max<i64>(1, row2 * local));
  if (row > 0) {
    mem_array<double> Sk(row + 1), Ak(row + 1), Xk(row2 + 1);
    for (int k = 0; k < local; ++k) {
      if (node + k * nodes < nc) continue;
      dic_read(r.S, 8 * row * k, Sk.data(), 8 * row);
      dic_read(r.R, 8 * row * k, Ak.data(), 8 * row);
      mat_mult_serial(V.data(), Sk.data(), Ak.data(), M, M, nv, mode_packed, mode_dense, mode_dense,
                      -0.5, 1.0);
      for (int a = 0; a < nv; ++a) {
        vec_copy(Xk.data() + a * 2 * i64{M}, Sk.data() + a * i64{M}, M);
        vec_copy(Xk.data() + a * 2 * i64{M} + M, Ak.data() + a * i64{M}, M);
      }
      dic_write(r.A, 8 * row2 * k, Xk.data(), 8 * row2);
    }
  }
  // Rows k of P and Q gain the G and H halves of x (2M x nv, G at offset g in each column;
  // written at the first addition).
  std::vector<char> stored(std::size_t(local) + 1, 0);
  double sum = 0;
  mem_array<double> p(densities ? i64{N} + 1 : 1);
  if (densities) vec_fill(p.data(), 0.0, N);
  {
    mem_array<double> Xi(row2 + 1), Zi(densities ? row2 + 1 : 1), add(densities ? row + 1 : 1);
    const auto add_rows = [&](int k, const double* x, int g) {
      for (const auto& [name, at] : {std::pair{r.P, g}, std::pair{r.Q, M - g}}) {
        if (stored[k]) dic_read(name, 8 * row * k, add.data(), 8 * row);
        for (int a = 0; a < nv; ++a) {
          const double* from = x + a * 2 * i64{M} + at;
          double* to = add.data() + a * i64{M};
          if (stored[k])
            vec_axpy(to, from, 1.0, M);
          else
            vec_copy(to, from, M);
        }
        dic_write(name, 8 * row * k, add.data(), 8 * row);
      }
      stored[k] = 1;
    };
    // The held rows per batch: as many as the pool holds, the fewest of all nodes.
    const i64 room = mem_available() - 64 * 4 - 8 * 16;
    int batch = row == 0 ? 1 : int(std::clamp<i64>(room / (8 * per), 1, std::max(local, 1)));
    mp(&batch, 1, mp_int, 0, '<');
    mp(&batch, 1, mp_int, 0, 'b');
    const int most = (na + nodes - 1) / nodes, batches = row == 0 ? 0 : (most + batch - 1) / batch;
    const i64 slots = std::max(1, std::min(batch, local));
    // Y of the batch's rows side by side (2M x batch nv), then their [G; H], K and T blocks.
    mem_array<double> Y(slots * row2 + 1), W(densities ? slots * row2 + 1 : 1), K(slots * nn + 1),
        T(densities ? slots * nn + 1 : 1);
    for (int b = 0; b < batches; ++b) {
      const int k0 = b * batch, k1 = std::min(local, k0 + batch);
      int kc = k0; // the batch's first correlated row
      while (kc < k1 && node + kc * nodes < nc) ++kc;
      for (int k = kc; k < k1; ++k) {
        double* Yj = Y.data() + (k - k0) * row2;
        dic_read(r.A, 8 * row2 * k, Yj, 8 * row2);
        for (int a = 0; a < nv; ++a) {
          double* column = Yj + a * 2 * i64{M};
          std::swap_ranges(column, column + M, column + M);
        }
      }
      if (densities) vec_fill(W.data(), 0.0, slots * row2);
      // Each unordered pair once, on the node of j <= i: K_ji = K_ij^T, so the pair (j, i) adds
      // as much to the energy and to p as (i, j), and its t + u is the transpose.
      for (int i = std::max(nc, k0 * nodes); i < na; ++i) {
        const int owner = i % nodes;
        if (node == owner) dic_read(r.A, 8 * row2 * (i / nodes), Xi.data(), 8 * row2);
        mp_bcast(Xi.data(), row2, owner);
        // The held rows j = node + k nodes, kc <= k < kb, with j <= i.
        const int kb = std::clamp((i - node) / nodes + 1, kc, k1);
        const int c = i < node ? 0 : kb - kc;
        if (densities) vec_fill(Zi.data(), 0.0, row2);
        if (c > 0) {
          double* Yc = Y.data() + (kc - k0) * row2;
          // K_j (column-major nv x nv, K_j[b nv + a]) = X_i^T Y_j = S_i^T A_j + A_i^T S_j: the
          // robust (ia|jb), for all the held rows at once.
          mat_mult_serial(Xi.data(), Yc, K.data(), nv, 2 * M, c * nv, mode_transposed, mode_dense,
                          mode_dense, 1.0, 0.0);
          for (int k = kc; k < kb; ++k) {
            const int j = node + k * nodes;
            const double* Kj = K.data() + (k - kc) * nn;
            double* Tj = T.data() + (densities ? (k - kc) * nn : 0);
            const double eij = energies[i] + energies[j], f = j == i ? 1.0 : 2.0;
            double pair = 0;
            for (int bv = 0; bv < nv; ++bv)
              for (int av = 0; av < nv; ++av) {
                const double kab = Kj[i64{bv} * nv + av], kba = Kj[i64{av} * nv + bv];
                const double delta = eij - energies[na + av] - energies[na + bv];
                const double t = kab / delta, u = (kab - kba) / delta;
                pair += kab * (t + u);
                if (densities) {
                  Tj[i64{bv} * nv + av] = t + u;
                  const double w = f * (t * t + 0.5 * u * u);
                  p[i] -= w, p[j] -= w, p[na + av] += w, p[na + bv] += w;
                }
              }
            sum += f * pair;
          }
          if (densities) {
            // [H_i; G_i](m, a) += 4 sum_(j,b) Y_j(m, b) T_j(a, b); [G_j; H_j](m, a) += 4 sum_b
            // X_i(m, b) T_j(b, a) for j != i.
            mat_mult_serial(Yc, T.data(), Zi.data(), 2 * M, c * nv, nv, mode_dense, mode_transposed,
                            mode_dense, 4.0, 1.0);
            const int cj = node + (kb - 1) * nodes == i ? c - 1 : c;
            if (cj > 0)
              mat_mult_serial(Xi.data(), T.data(), W.data() + (kc - k0) * row2, 2 * M, nv, cj * nv,
                              mode_dense, mode_dense, mode_dense, 4.0, 1.0);
          }
        }
        if (!densities) continue;
        mp(Zi.data(), row2, mp_double, owner, '+');
        if (node == owner) add_rows(i / nodes, Zi.data(), M);
      }
      if (!densities) continue;
      for (int k = kc; k < k1; ++k) add_rows(k, W.data() + (k - k0) * row2, 0);
    }
  }
  dic_free(r.A);
  mp_sum(&sum, 1);
  mp_bcast(&sum, 1);
  *E2 = sum;
  if (!densities) return;
  mp_sum(p.data(), N);
  if (mp_master()) dic_write(r.p, 8 * i64{nc}, p.data() + nc, 8 * i64{N - nc});
  // Core rows zero; Q_i := H_i - 1/2 V P_i; the metric term -1/2 sum_(i,a) P_ia S_ia^T.
  mem_array<double> Pi(row + 1), Qi(row + 1), Si(row + 1), W(i64{M} * M + 1);
  vec_fill(W.data(), 0.0, i64{M} * M);
  for (int k = 0; k < local; ++k) {
    const int i = node + k * nodes;
    if (row == 0) break;
    if (i < nc || !stored[k]) {
      vec_fill(Pi.data(), 0.0, row);
      dic_write(r.P, 8 * row * k, Pi.data(), 8 * row);
      dic_write(r.Q, 8 * row * k, Pi.data(), 8 * row);
      continue;
    }
    dic_read(r.P, 8 * row * k, Pi.data(), 8 * row);
    dic_read(r.Q, 8 * row * k, Qi.data(), 8 * row);
    dic_read(r.S, 8 * row * k, Si.data(), 8 * row);
    mat_mult_serial(V.data(), Pi.data(), Qi.data(), M, M, nv, mode_packed, mode_dense, mode_dense,
                    -0.5, 1.0);
    dic_write(r.Q, 8 * row * k, Qi.data(), 8 * row);
    mat_mult_serial(Pi.data(), Si.data(), W.data(), M, nv, M, mode_dense, mode_transposed,
                    mode_dense, -0.5, 1.0);
  }
  mp(W.data(), i64{M} * M, mp_double, 0, '+');
  if (mp_master()) ri_fit_packed_update(r.pmm, nullptr, nullptr, W.data(), M, 0);
}

void rimp2_le_run(std::string_view) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const int nc = s.ncore, na = s.na, n = s.nbasis, M = s.nfit, nv = n - na;
  for (const char* name : {timer_mno, timer_mvo, timer_energy, timer_back, timer_nn,
                           "Coulomb Matrix", "Exchange Matrix"})
    timer(name, '0');
  if (mp_master()) {
    std::printf("\n MP2:\n");
    std::fflush(stdout);
    const std::vector<double> zero(std::size_t(n) + 1, 0.0);
    dic_alloc("ri.pa", 8 * i64{n});
    dic_write("ri.pa", 0, zero.data(), 8 * i64{n});
  }
  timer(timer_mno, '-');
  ri_pair_transform_mno("Smna", "ICmnn", "Cmnn", "Ca", 0, na);
  ri_transform_mnn_to_mno("Rmna", rec::corr::imnn.name, rec::corr::vmnn.name, "Ca", 0, na, 1);
  timer(timer_mno, '+');
  timer(timer_mno, 'r');
  timer(timer_mvo, '-');
  ri_pair_transform_mno_to_mpo("Smaa", "Smna", "Ca", -na, na, na);
  ri_pair_transform_mno_to_mpo("Smva", "Smna", "Ca", 0, na, nv);
  ri_transform_mno_to_mpo("Rmaa", "Rmna", "Ca", -na, na, na);
  ri_transform_mno_to_mpo("Rmva", "Rmna", "Ca", 0, na, nv);
  timer(timer_mvo, '+');
  timer(timer_mvo, 'r');
  timer(timer_energy, '-');
  double e2 = 0;
  rimp2_le_energy(
      {"Rmva", "Smva", "Pmva", "Qmva", rec::corr::vmm.name, rec::corr::pmm.name, "ea", "ri.pa"},
      &e2, nc, na - nc, nv, M);
  timer(timer_energy, '+');
  timer(timer_energy, 'r');
  if (mp_master()) {
    const double total = dic_get(rec::escf) + e2;
    std::printf(" E2 = %15.8lf\n E  = %15.8lf\n", e2, total);
    std::fflush(stdout);
    dic_put(rec::energy, total);
    dic_put(rec::e_c, e2);
  }
  // The relaxed density (always) and, for a gradient, the gradient densities.
  const double g = rimp2_le_relax({n, nc, na, M, s.conv[0], s.derivative == 1 ? 1 : 0});
  for (const char* name : {timer_back, timer_nn, "Coulomb Matrix", "Exchange Matrix"})
    timer(name, 'r');
  for (const char* name : {"Qmva", "Pmva", "Rmva", "Rmaa", "Smva", "Smaa", "Rmna", "Smna"})
    dic_free(name);
  if (mp_master()) dic_free("ri.pa");
  if (s.derivative == 1) relax_gradient_gate("LEMP2_N3", g <= s.conv[0] ? 1 : 0, g);
}

} // namespace molvane
