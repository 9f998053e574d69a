#include "integrals/kernels/kern_fit_pairs.h"

#include "integrals/generated/hermite_kernels.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/eri_core.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/hermite_table.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

constexpr double inv_two_pi = 0.15915494309189535;      // 1 / (2 pi)
constexpr double inv_two_pi_5_2 = 0.028582178201868143; // 1 / (2 pi^(5/2))
constexpr double quarter_pi = 0.7853981633974483;       // pi / 4
constexpr int work_boys = boys_max_order + 1;
constexpr std::int64_t work_fixed = work_boys + cube_size;
constexpr int max_n = packed_count(kern_max_record_l);

// Checks the orders of a pair list and a fitting atom's lists once per call; returns the
// largest n(L) of the pairs and of the fitting records.
struct list_sizes {
  int pair, fit;
};
list_sizes check_orders(const char* who, const prim_pair_record* pairs, int npairs,
                        const prim_pair_record* fit1, const prim_pair_record* fit2, int nfit) {
  const int top_pair = kern_check_list_l(who, pairs, npairs);
  int top_fit = kern_check_list_l(who, fit1, nfit);
  if (fit2) top_fit = std::max(top_fit, kern_check_list_l(who, fit2, nfit));
  kern_check_order(who, top_pair + top_fit);
  return {packed_count(top_pair), packed_count(top_fit)};
}

// From this many vectors on, the two fitting directions contract through one table of cube
// entries per visit (hermite_table.h: the same bits) instead of one straight-line contraction
// per vector.
constexpr int table_vectors = 2;

// The table contraction of one visit: out_j[a] += sum_b in_j[b] R[key(b) + key(a)] for j < nvec
// (out_j at out + j nO, in_j at in + j nI), through `table` (nI nO) and `acc` (nvec nO).
void table_visit(double* out, const double* in, int nvec, int LO, int nI, const double* cube,
                 double* table, double* acc) {
  const int nO = packed_count(LO);
  hermite_table_fill(table, cube, nO, nI, eri_component_keys());
  vec_fill(acc, 0.0, std::int64_t{nvec} * nO);
  hermite_table_contract_of(LO)(acc, in, nvec, nO, nI, table);
  for (std::int64_t x = 0; x < std::int64_t{nvec} * nO; ++x) out[x] += acc[x];
}

// Negates the odd orders of `nvec` vectors of every record of a list (the vectors at herm, or
// at herm2 with `second`).
void flip_all(const prim_pair_record* list, int count, int nvec, bool second) {
  if (!list) return;
  for (int r = 0; r < count; ++r) {
    const int n = packed_count(list[r].L);
    double* base = second ? list[r].herm2 : list[r].herm;
    for (int v = 0; v < nvec; ++v) hermite_flip_odd(base + std::int64_t{v} * n, list[r].L);
  }
}

// Visits the fitting records that meet pair record `pr`: for each, fills the Boys values and
// the cube in `work` and calls body(f) with the fitting record. Coulomb type: near-field
// primitives of list 1, then at most one far-field record of list 2. Overlap type (fit2 null):
// list 1 until the cutoff.
template <class Body>
void visit(double* work, const prim_pair_record& pr, const prim_pair_record* fit1,
           const prim_pair_record* fit2, int nfit, double cutoff, Body&& body) {
  const double* C = fit1[0].P;
  const double pc[3] = {pr.P[0] - C[0], pr.P[1] - C[1], pr.P[2] - C[2]};
  const double R2 = pc[0] * pc[0] + pc[1] * pc[1] + pc[2] * pc[2];
  const double p = pr.p;
  double* cube = work + work_boys;
  if (!fit2) { // overlap type
    for (int j = 0; j < nfit; ++j) {
      const double v = fit1[j].p;
      const double rho = p * v / (p + v);
      const double x = rho * R2;
      if (x >= cutoff) return;
      const int order = pr.L + fit1[j].L;
      const double q = v / (p + v);
      work[0] = q * std::sqrt(q) * std::exp(-x) * std::sqrt(p) * p * pr.K * inv_two_pi;
      for (int m = 1; m <= order; ++m) work[m] = -2 * rho * work[m - 1];
      hermite_r_cube(order, pc, work, cube);
      body(fit1[j]);
    }
    return;
  }
  // Coulomb type: the near-field records in chunks of `chunk`, whose Boys values are formed
  // side by side per order before the cubes are visited in record order.
  constexpr int chunk = 16;
  double xs[chunk], bs[chunk], cs[chunk], gx[chunk], gb[chunk], gc[chunk];
  double boys[chunk * work_boys], tmp[chunk * work_boys];
  int orders[chunk], slots[chunk];
  for (int j = 0; j < nfit;) {
    const int j0 = j;
    int n = 0;
    bool far = false;
    for (; j < nfit && n < chunk; ++j, ++n) {
      const double v = fit1[j].p;
      const double rho = p * v / (p + v);
      const double x = rho * R2;
      if (x >= cutoff) {
        far = true;
        break;
      }
      xs[n] = x, bs[n] = -2 * rho, cs[n] = std::sqrt(rho) * pr.K;
      orders[n] = pr.L + fit1[j].L;
    }
    for (int i = 0; i < n; ++i) {
      const int order = orders[i];
      if (order < 0) continue; // done with an earlier record's order
      int g = 0;
      for (int k = i; k < n; ++k)
        if (orders[k] == order) {
          gx[g] = xs[k], gb[g] = bs[k], gc[g] = cs[k];
          slots[g++] = k;
        }
      boys_values_many(tmp, work_boys, gx, gb, gc, g, order);
      for (int k = 0; k < g; ++k) {
        std::copy(tmp + k * work_boys, tmp + k * work_boys + order + 1,
                  boys + slots[k] * work_boys);
        orders[slots[k]] = -1 - order;
      }
    }
    for (int i = 0; i < n; ++i) {
      hermite_r_cube(-1 - orders[i], pc, boys + i * work_boys, cube);
      body(fit1[j0 + i]);
    }
    if (far) { // far field: one record for primitives j, j+1, ...
      const int top = pr.L + fit2[j].L;
      work[0] = pr.K * std::sqrt(quarter_pi / R2);
      for (int m = 0; m < top; ++m) work[m + 1] = -(2 * m + 1) * work[m] / R2;
      hermite_r_cube(top, pc, work, cube);
      body(fit2[j]);
      return;
    }
  }
}

// Pair densities onto the fitting outputs (herm2), both families.
void to_fit(const char* who, const prim_pair_record* fit1, const prim_pair_record* fit2,
            const prim_pair_record* pairs, int nfit, int npairs, int nvec, double threshold) {
  const double cutoff = kern_fit_cutoff(who, threshold);
  if (nfit == 0 || npairs == 0) return;
  const list_sizes top = check_orders(who, pairs, npairs, fit1, fit2, nfit);
  const bool tabled = nvec >= table_vectors;
  const std::int64_t table_room =
      tabled ? std::int64_t{top.pair} * top.fit + std::int64_t{nvec} * top.fit : 0;
  mem_array<double> work(work_fixed + table_room);
  const double* cube = work.data() + work_boys;
  double* table = work.data() + work_fixed;
  double* acc = table + std::int64_t{top.pair} * top.fit;
  // The fitting side carries the sign: its outputs are negated in their odd orders around the
  // whole call, which gives the same sums as negating them around every contraction.
  flip_all(fit1, nfit, nvec, true);
  flip_all(fit2, nfit, nvec, true);
  for (int r = 0; r < npairs; ++r) {
    const prim_pair_record& pr = pairs[r];
    const int n = packed_count(pr.L);
    const hermite_gather_fn gather = hermite_gather_table[pr.L];
    visit(work.data(), pr, fit1, fit2, nfit, cutoff, [&](const prim_pair_record& f) {
      if (tabled) return table_visit(f.herm2, pr.herm, nvec, f.L, n, cube, table, acc);
      const int m = packed_count(f.L);
      const hermite_contract_fn contract = hermite_contract_table[f.L];
      for (int v = 0; v < nvec; ++v)
        contract(f.herm2 + std::int64_t{v} * m, cube, pr.herm + std::int64_t{v} * n, gather);
    });
  }
  flip_all(fit1, nfit, nvec, true);
  flip_all(fit2, nfit, nvec, true);
}

// Fitting inputs (herm) onto the pair outputs (herm2), both families.
void to_pairs(const char* who, const prim_pair_record* pairs, const prim_pair_record* fit1,
              const prim_pair_record* fit2, int npairs, int nfit, int nvec, bool zero,
              double threshold) {
  const double cutoff = kern_fit_cutoff(who, threshold);
  if (npairs == 0) return;
  if (nfit == 0) {
    if (zero)
      for (int r = 0; r < npairs; ++r)
        vec_fill(pairs[r].herm2, 0.0, std::int64_t{nvec} * packed_count(pairs[r].L));
    return;
  }
  const list_sizes top = check_orders(who, pairs, npairs, fit1, fit2, nfit);
  const bool tabled = nvec >= table_vectors;
  const std::int64_t table_room =
      tabled ? std::int64_t{top.pair} * top.fit + std::int64_t{nvec} * top.pair : 0;
  mem_array<double> work(work_fixed + table_room);
  const double* cube = work.data() + work_boys;
  double* table = work.data() + work_fixed;
  double* acc = table + std::int64_t{top.pair} * top.fit;
  flip_all(fit1, nfit, nvec, false);
  flip_all(fit2, nfit, nvec, false);
  for (int r = 0; r < npairs; ++r) {
    const prim_pair_record& pr = pairs[r];
    const int n = packed_count(pr.L);
    if (zero) vec_fill(pr.herm2, 0.0, std::int64_t{nvec} * n);
    const hermite_contract_fn contract = hermite_contract_table[pr.L];
    visit(work.data(), pr, fit1, fit2, nfit, cutoff, [&](const prim_pair_record& f) {
      const int m = packed_count(f.L);
      if (tabled) return table_visit(pr.herm2, f.herm, nvec, pr.L, m, cube, table, acc);
      const hermite_gather_fn gather = hermite_gather_table[f.L];
      for (int v = 0; v < nvec; ++v)
        contract(pr.herm2 + std::int64_t{v} * n, cube, f.herm + std::int64_t{v} * m, gather);
    });
  }
  flip_all(fit1, nfit, nvec, false);
  flip_all(fit2, nfit, nvec, false);
}

// Derivative contraction onto out[nc], both families.
void grad(const char* who, const prim_pair_record* fit1, const prim_pair_record* fit2,
          const prim_pair_record* pairs, double* out, int nfit, int npairs, int nf, int nc,
          double threshold) {
  const double cutoff = kern_fit_cutoff(who, threshold);
  vec_fill(out, 0.0, nc);
  if (nfit == 0 || npairs == 0) return;
  check_orders(who, pairs, npairs, fit1, fit2, nfit);
  mem_array<double> work(work_fixed + max_n);
  const double* cube = work.data() + work_boys;
  double* scratch = work.data() + work_fixed;
  // The fitting vectors carry the sign (negated in their odd orders for the whole call). Per
  // visit the potential of fitting vector k at the pair's Hermite components is formed once
  // (scratch, n(L)) and dotted with the nc pair vectors of k: one contraction per fitting vector
  // instead of one per pair vector.
  flip_all(fit1, nfit, nf, false);
  flip_all(fit2, nfit, nf, false);
  for (int r = 0; r < npairs; ++r) {
    const prim_pair_record& pr = pairs[r];
    const int n = packed_count(pr.L);
    const hermite_contract_fn contract = hermite_contract_table[pr.L];
    const hermite_dot_fn dot = hermite_dot_table[pr.L];
    visit(work.data(), pr, fit1, fit2, nfit, cutoff, [&](const prim_pair_record& f) {
      const int m = packed_count(f.L);
      const hermite_gather_fn gather = hermite_gather_table[f.L];
      for (int k = 0; k < nf; ++k) {
        vec_fill(scratch, 0.0, n);
        contract(scratch, cube, f.herm + std::int64_t{k} * m, gather);
        for (int i = 0; i < nc; ++i)
          out[i] += dot(scratch, pr.herm + (std::int64_t{k} * nc + i) * n);
      }
    });
  }
  flip_all(fit1, nfit, nf, false);
  flip_all(fit2, nfit, nf, false);
}

// Two pair lists.
void pairs_pairs(const char* who, const prim_pair_record* list_a, const prim_pair_record* list_b,
                 int count_a, int count_b, int nvec, pair_sides sides, double threshold) {
  if (count_a == 0 || count_b == 0) return;
  const int top_a = kern_check_list_l(who, list_a, count_a);
  const int top_b = kern_check_list_l(who, list_b, count_b);
  kern_check_order(who, top_a + top_b);
  mem_array<double> work(work_fixed);
  double* cube = work.data() + work_boys;
  const bool both = sides == pair_sides::both;
  for (int ib = 0; ib < count_b; ++ib) {
    const prim_pair_record& b = list_b[ib];
    const int nb = packed_count(b.L);
    for (int v = 0; v < nvec; ++v) {
      hermite_flip_odd(b.herm + std::int64_t{v} * nb, b.L);
      hermite_flip_odd(b.herm2 + std::int64_t{v} * nb, b.L);
    }
    for (int ia = 0; ia < count_a; ++ia) {
      const prim_pair_record& a = list_a[ia];
      const double rho = a.p * b.p / (a.p + b.p);
      const double pref = std::sqrt(rho) * a.K * b.K * inv_two_pi_5_2;
      if (threshold > std::fabs(pref)) continue;
      const double pq[3] = {a.P[0] - b.P[0], a.P[1] - b.P[1], a.P[2] - b.P[2]};
      const double x = rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]);
      const int order = a.L + b.L;
      boys_values(work.data(), x, -2 * rho, pref, order);
      hermite_r_cube(order, pq, work.data(), cube);
      const int na = packed_count(a.L);
      for (int v = 0; v < nvec; ++v) {
        hermite_contract_table[a.L](a.herm2 + std::int64_t{v} * na, cube,
                                    b.herm + std::int64_t{v} * nb, hermite_gather_table[b.L]);
        if (both)
          hermite_contract_table[b.L](b.herm2 + std::int64_t{v} * nb, cube,
                                      a.herm + std::int64_t{v} * na, hermite_gather_table[a.L]);
      }
    }
    for (int v = 0; v < nvec; ++v) {
      hermite_flip_odd(b.herm + std::int64_t{v} * nb, b.L);
      hermite_flip_odd(b.herm2 + std::int64_t{v} * nb, b.L);
    }
  }
}

} // namespace

void kern_coulomb_fit(const prim_pair_record* fit1, const prim_pair_record* fit2,
                      const prim_pair_record* pairs, int nfit, int npairs, int nvec,
                      double threshold) {
  to_fit("kern_coulomb_fit", fit1, fit2, pairs, nfit, npairs, nvec, threshold);
}

void kern_coulomb_fit_deriv(const prim_pair_record* pairs, const prim_pair_record* fit1,
                            const prim_pair_record* fit2, int npairs, int nfit, int nvec, bool zero,
                            double threshold) {
  to_pairs("kern_coulomb_fit_deriv", pairs, fit1, fit2, npairs, nfit, nvec, zero, threshold);
}

void kern_coulomb_fit_grad(const prim_pair_record* fit1, const prim_pair_record* fit2,
                           const prim_pair_record* pairs, double* out, int nfit, int npairs, int nf,
                           int nc, double threshold) {
  grad("kern_coulomb_fit_grad", fit1, fit2, pairs, out, nfit, npairs, nf, nc, threshold);
}

void kern_coulomb_fit_1st(const prim_pair_record* fit1, const prim_pair_record* fit2,
                          const prim_pair_record* pairs, int nfit, int npairs, int nvec, int o1,
                          int o2, int o3, int s, double threshold) {
  const char* who = "kern_coulomb_fit_1st";
  const double cutoff = kern_fit_cutoff(who, threshold);
  if (nfit == 0 || npairs == 0) return;
  check_orders(who, pairs, npairs, fit1, fit2, nfit);
  mem_array<double> work(work_fixed + 6 * max_n);
  const double* cube = work.data() + work_boys;
  double* scratch = work.data() + work_fixed;
  for (int r = 0; r < npairs; ++r) {
    const prim_pair_record& pr = pairs[r];
    const int n = packed_count(pr.L);
    const hermite_gather_fn gather = hermite_gather_table[pr.L];
    visit(work.data(), pr, fit1, fit2, nfit, cutoff, [&](const prim_pair_record& f) {
      const int m = packed_count(f.L);
      const hermite_contract_fn contract = hermite_contract_table[f.L];
      for (int v = 0; v < nvec; ++v) {
        vec_fill(scratch, 0.0, 6 * std::int64_t{m});
        for (int b = 0; b < 6; ++b) {
          contract(scratch + std::int64_t{b} * m, cube, pr.herm + (6 * std::int64_t{v} + b) * n,
                   gather);
          hermite_flip_odd(scratch + std::int64_t{b} * m, f.L);
        }
        double* out = f.herm2;
        const std::int64_t sv = std::int64_t{s} * v;
        vec_axpy(out + (sv + o1) * m, scratch, 1.0, 3 * std::int64_t{m});
        vec_axpy(out + (sv + o2) * m, scratch + 3 * m, 1.0, 3 * std::int64_t{m});
        vec_axpy(out + (sv + o3) * m, scratch, -1.0, 3 * std::int64_t{m});
        vec_axpy(out + (sv + o3) * m, scratch + 3 * m, -1.0, 3 * std::int64_t{m});
      }
    });
  }
}

void kern_overlap_hermite(const prim_pair_record* fit, const prim_pair_record* pairs, int nfit,
                          int npairs, int nvec, double threshold) {
  to_fit("kern_overlap_hermite", fit, nullptr, pairs, nfit, npairs, nvec, threshold);
}

void kern_overlap_hermite_b(const prim_pair_record* pairs, const prim_pair_record* fit, int npairs,
                            int nfit, int nvec, bool zero, double threshold) {
  to_pairs("kern_overlap_hermite_b", pairs, fit, nullptr, npairs, nfit, nvec, zero, threshold);
}

void kern_overlap_hermite_grad(const prim_pair_record* fit, const prim_pair_record* pairs,
                               double* out, int nfit, int npairs, int nf, int nc,
                               double threshold) {
  grad("kern_overlap_hermite_grad", fit, nullptr, pairs, out, nfit, npairs, nf, nc, threshold);
}

void kern_coulomb_matrix_pairs(const prim_pair_record* list_a, const prim_pair_record* list_b,
                               int count_a, int count_b, int nvec, pair_sides sides,
                               double threshold) {
  pairs_pairs("kern_coulomb_matrix_pairs", list_a, list_b, count_a, count_b, nvec, sides,
              threshold);
}

void kern_ri3c_pairs_fit(const prim_pair_record* list_a, const prim_pair_record* list_b,
                         int count_a, int count_b, int nvec, pair_sides sides, double threshold) {
  pairs_pairs("kern_ri3c_pairs_fit", list_a, list_b, count_a, count_b, nvec, sides, threshold);
}

} // namespace molvane
