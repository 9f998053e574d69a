#include "integrals/kernels/kern_coulomb.h"

#include "integrals/generated/hermite_kernels.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/hermite_table.h"
#include "integrals/kernels/packed_order.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

constexpr double inv_two_pi_5_2 = 0.028582178201868143; // 1 / (2 pi^(5/2))
constexpr int work_boys = boys_max_order + 1;
constexpr std::int64_t work_fixed = work_boys + cube_size; // Boys values, then the cube
// Largest per-record accumulators and flipped vectors (doubles) of the one-pass gradient.
constexpr std::int64_t one_pass_room = std::int64_t{1} << 20;

// One list as the kernels see it.
struct side {
  const prim_pair_record* list;
  int count;
  int nvec;
  int blocks; // Hermite vectors of n doubles per record vector
  int L;
  int n;
  std::int64_t stride() const { return std::int64_t{blocks} * n; }
};

side side_make(const prim_pair_record* list, int count, int nvec, int blocks) {
  const int L = list[0].L;
  return {list, count, nvec, blocks, L, packed_count(L)};
}

// The record pairs of one outer record with every inner record of a side that pass the
// prefactor screen, in inner order. Kept pair t: the inner record's index at index[t], the centre
// vector (P_a - P_b, or P_b - P_a when `reverse`) at pq + 3t and the scaled Boys values
// pref (-2 rho)^m F_m(rho |PQ|^2), m = 0..order, at boys + t (order + 1), where
// rho = p_a p_b / (p_a + p_b) and pref = sqrt(rho) K_a K_b / (2 pi^(5/2)).
struct pair_seeds {
  double* boys;
  double* pq;
  double* x; // Boys argument rho |PQ|^2
  double* b; // -2 rho (rho of every inner record before the packing)
  double* c; // pref
  std::int32_t* index;
  // The inner side's p, K and P of every record, one array each.
  double* p;
  double* K;
  double* P[3];
};

// Doubles pair_seeds_at needs for `count` inner records of cube order `order`.
std::int64_t seeds_room(int count, int order) {
  return std::int64_t{count} * (order + 12) + count / 2 + 1;
}

// The seed arrays in `room`, with the inner side's records copied in.
pair_seeds pair_seeds_at(double* room, const side& inner, int order) {
  const std::int64_t n = inner.count;
  pair_seeds s;
  s.p = room;
  s.K = s.p + n;
  s.P[0] = s.K + n;
  s.P[1] = s.P[0] + n;
  s.P[2] = s.P[1] + n;
  s.boys = s.P[2] + n;
  s.pq = s.boys + n * (order + 1);
  s.x = s.pq + 3 * n;
  s.b = s.x + n;
  s.c = s.b + n;
  s.index = reinterpret_cast<std::int32_t*>(s.c + n);
  for (std::int64_t i = 0; i < n; ++i) {
    const prim_pair_record& r = inner.list[i];
    s.p[i] = r.p;
    s.K[i] = r.K;
    for (int k = 0; k < 3; ++k) s.P[k][i] = r.P[k];
  }
  return s;
}

// Fills the seeds of `outer` (the A record when OuterIsA, else the B record) with the inner
// side's records; returns the number kept (all of them unless `screen`). rho and the prefactor
// of every pair come first, in a loop over plain arrays, then the kept pairs are packed to the
// front (in place: the slot written never lies after the one read).
template <bool OuterIsA>
int pair_seeds_fill(const pair_seeds& s, const prim_pair_record& outer, int count, int order,
                    bool screen, double threshold, bool reverse) {
  const double op = outer.p, oK = outer.K;
  for (int i = 0; i < count; ++i) {
    const double ip = s.p[i];
    const double rho = OuterIsA ? op * ip / (op + ip) : ip * op / (ip + op);
    s.b[i] = rho;
    s.c[i] = OuterIsA ? std::sqrt(rho) * oK * s.K[i] * inv_two_pi_5_2
                      : std::sqrt(rho) * s.K[i] * oK * inv_two_pi_5_2;
  }
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const double pref = s.c[i];
    if (screen && threshold > std::fabs(pref)) continue;
    const double rho = s.b[i];
    double* pq = s.pq + 3 * std::int64_t{kept};
    for (int k = 0; k < 3; ++k) {
      const double a = OuterIsA ? outer.P[k] : s.P[k][i];
      const double b = OuterIsA ? s.P[k][i] : outer.P[k];
      pq[k] = reverse ? b - a : a - b;
    }
    s.x[kept] = rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]);
    s.b[kept] = -2 * rho;
    s.c[kept] = pref;
    s.index[kept++] = i;
  }
  boys_values_many(s.boys, order + 1, s.x, s.b, s.c, kept, order);
  return kept;
}

int pair_seeds_make(const pair_seeds& s, const prim_pair_record& outer, const side& inner,
                    bool outer_is_a, int order, bool screen, double threshold, bool reverse) {
  return outer_is_a
             ? pair_seeds_fill<true>(s, outer, inner.count, order, screen, threshold, reverse)
             : pair_seeds_fill<false>(s, outer, inner.count, order, screen, threshold, reverse);
}

// Loop over A outside. For each record a, acc_j (n_A doubles, j < nvec_b) collects the
// contraction of block 0 of B's vector j, read to order L_B - lower, with the cube taken at
// P_b - P_a: R(-PQ) carries (-1)^(t+u+v) of the summed key, so acc_j holds the contraction
// with B's odd orders negated times (-1)^|k_A|, which one negation of acc_j's odd orders
// removes. Then components comp0 + d (d < nblocks) of out receive
// dot(acc_j, block first_block + d of A's vector k).
void phase_a_outside(double* out, const side& A, const side& B, int lower, int first_block,
                     int nblocks, int comp0, double threshold, double* work, double* seed_room) {
  const std::int64_t N = std::int64_t{A.nvec} * B.nvec;
  const int order = A.L + B.L - lower;
  const hermite_contract_fn contract = hermite_contract_table[A.L];
  const hermite_gather_fn gather = hermite_gather_table[B.L - lower];
  const hermite_dot_fn dot = hermite_dot_table[A.L];
  double* const acc = work + work_fixed;
  double* const cube = work + work_boys;
  const pair_seeds seeds = pair_seeds_at(seed_room, B, order);
  for (int ia = 0; ia < A.count; ++ia) {
    const prim_pair_record& a = A.list[ia];
    const int kept = pair_seeds_make(seeds, a, B, true, order, true, threshold, true);
    if (kept == 0) continue;
    for (std::int64_t i = 0; i < std::int64_t{B.nvec} * A.n; ++i) acc[i] = 0;
    for (int t = 0; t < kept; ++t) {
      const prim_pair_record& b = B.list[seeds.index[t]];
      hermite_r_cube(order, seeds.pq + 3 * std::int64_t{t},
                     seeds.boys + std::int64_t{t} * (order + 1), cube);
      for (int j = 0; j < B.nvec; ++j)
        contract(acc + std::int64_t{j} * A.n, cube, b.herm + j * B.stride(), gather);
    }
    for (int j = 0; j < B.nvec; ++j) hermite_flip_odd(acc + std::int64_t{j} * A.n, A.L);
    for (int d = 0; d < nblocks; ++d)
      for (int j = 0; j < B.nvec; ++j)
        for (int k = 0; k < A.nvec; ++k)
          out[(comp0 + d) * N + std::int64_t{j} * A.nvec + k] +=
              dot(acc + std::int64_t{j} * A.n, a.herm + k * A.stride() + (first_block + d) * A.n);
  }
}

// Loop over B outside. For each record b, acc_k (n_B doubles, k < nvec_a) collects the
// contraction of block 0 of A's vector k, read to order L_A - lower; the accumulators are then
// negated in their odd orders (or, for `magnetic`, the cube is taken at P_b - P_a, A's vectors
// are negated around each call instead and no pair is screened); components comp0 + d of out
// receive dot(acc_k, block first_block + d of B's vector j).
void phase_b_outside(double* out, const side& A, const side& B, int lower, int first_block,
                     int nblocks, int comp0, double threshold, bool magnetic, double* work,
                     double* seed_room) {
  const std::int64_t N = std::int64_t{A.nvec} * B.nvec;
  const int order = A.L + B.L - lower;
  const hermite_contract_fn contract = hermite_contract_table[B.L];
  const hermite_gather_fn gather = hermite_gather_table[A.L - lower];
  const hermite_dot_fn dot = hermite_dot_table[B.L];
  double* const acc = work + work_fixed;
  double* const cube = work + work_boys;
  const pair_seeds seeds = pair_seeds_at(seed_room, A, order);
  for (int ib = 0; ib < B.count; ++ib) {
    const prim_pair_record& b = B.list[ib];
    const int kept = pair_seeds_make(seeds, b, A, false, order, !magnetic, threshold, magnetic);
    if (kept == 0) continue;
    for (std::int64_t i = 0; i < std::int64_t{A.nvec} * B.n; ++i) acc[i] = 0;
    for (int t = 0; t < kept; ++t) {
      const prim_pair_record& a = A.list[seeds.index[t]];
      hermite_r_cube(order, seeds.pq + 3 * std::int64_t{t},
                     seeds.boys + std::int64_t{t} * (order + 1), cube);
      for (int k = 0; k < A.nvec; ++k) {
        double* va = a.herm + k * A.stride();
        if (magnetic) hermite_flip_odd(va, A.L);
        contract(acc + std::int64_t{k} * B.n, cube, va, gather);
        if (magnetic) hermite_flip_odd(va, A.L);
      }
    }
    if (!magnetic)
      for (int k = 0; k < A.nvec; ++k) hermite_flip_odd(acc + std::int64_t{k} * B.n, B.L);
    for (int d = 0; d < nblocks; ++d)
      for (int j = 0; j < B.nvec; ++j)
        for (int k = 0; k < A.nvec; ++k)
          out[(comp0 + d) * N + std::int64_t{j} * A.nvec + k] +=
              dot(acc + std::int64_t{k} * B.n, b.herm + j * B.stride() + (first_block + d) * B.n);
  }
}

// Both phases of the gradient kernel in one pass over the record pairs, so that each pair's
// Boys values and cube (at P_b - P_a) are computed once. A's side is phase_a_outside. B's side
// keeps an accumulator set per record b (acc_b, nvec_a * n_B doubles each) and contracts the
// cube with A's vectors whose odd orders are negated beforehand (flipped_a, block 0 of every
// vector of every A record): R(-PQ) then carries exactly the sign (-1)^|k_B| that
// phase_b_outside applies to its accumulators afterwards. Every accumulator sums its terms in
// the order phase_b_outside does, so the bits are the same as the two phases'. `touched` has
// B.count slots.
void phase_both(double* out, const side& A, const side& B, int lower, double threshold,
                double* work, double* acc_b, double* flipped_a, double* touched,
                double* seed_room) {
  const std::int64_t N = std::int64_t{A.nvec} * B.nvec;
  const int order = A.L + B.L - lower;
  const hermite_contract_fn contract_a = hermite_contract_table[A.L];
  const hermite_gather_fn gather_b = hermite_gather_table[B.L - lower];
  const hermite_dot_fn dot_a = hermite_dot_table[A.L];
  const hermite_contract_fn contract_b = hermite_contract_table[B.L];
  const hermite_gather_fn gather_a = hermite_gather_table[A.L - lower];
  const hermite_dot_fn dot_b = hermite_dot_table[B.L];
  double* const acc = work + work_fixed;
  double* const cube = work + work_boys;
  const std::int64_t per_b = std::int64_t{A.nvec} * B.n;
  for (std::int64_t i = 0; i < B.count * per_b; ++i) acc_b[i] = 0;
  for (int ib = 0; ib < B.count; ++ib) touched[ib] = 0;
  for (int ia = 0; ia < A.count; ++ia)
    for (int k = 0; k < A.nvec; ++k) {
      double* v = flipped_a + (std::int64_t{ia} * A.nvec + k) * A.n;
      const double* src = A.list[ia].herm + k * A.stride();
      for (int x = 0; x < A.n; ++x) v[x] = src[x];
      hermite_flip_odd(v, A.L);
    }
  const pair_seeds seeds = pair_seeds_at(seed_room, B, order);
  for (int ia = 0; ia < A.count; ++ia) {
    const prim_pair_record& a = A.list[ia];
    const int kept = pair_seeds_make(seeds, a, B, true, order, true, threshold, true);
    if (kept == 0) continue;
    for (std::int64_t i = 0; i < std::int64_t{B.nvec} * A.n; ++i) acc[i] = 0;
    const double* va = flipped_a + std::int64_t{ia} * A.nvec * A.n;
    for (int t = 0; t < kept; ++t) {
      const int ib = seeds.index[t];
      const prim_pair_record& b = B.list[ib];
      hermite_r_cube(order, seeds.pq + 3 * std::int64_t{t},
                     seeds.boys + std::int64_t{t} * (order + 1), cube);
      for (int j = 0; j < B.nvec; ++j)
        contract_a(acc + std::int64_t{j} * A.n, cube, b.herm + j * B.stride(), gather_b);
      double* ab = acc_b + ib * per_b;
      for (int k = 0; k < A.nvec; ++k)
        contract_b(ab + std::int64_t{k} * B.n, cube, va + std::int64_t{k} * A.n, gather_a);
      touched[ib] = 1;
    }
    for (int j = 0; j < B.nvec; ++j) hermite_flip_odd(acc + std::int64_t{j} * A.n, A.L);
    for (int d = 0; d < 6; ++d)
      for (int j = 0; j < B.nvec; ++j)
        for (int k = 0; k < A.nvec; ++k)
          out[d * N + std::int64_t{j} * A.nvec + k] +=
              dot_a(acc + std::int64_t{j} * A.n, a.herm + k * A.stride() + (1 + d) * A.n);
  }
  for (int ib = 0; ib < B.count; ++ib) {
    if (touched[ib] == 0) continue;
    const prim_pair_record& b = B.list[ib];
    const double* ab = acc_b + ib * per_b;
    for (int d = 0; d < 6; ++d)
      for (int j = 0; j < B.nvec; ++j)
        for (int k = 0; k < A.nvec; ++k)
          out[(6 + d) * N + std::int64_t{j} * A.nvec + k] +=
              dot_b(ab + std::int64_t{k} * B.n, b.herm + j * B.stride() + (1 + d) * B.n);
  }
}

// Cube offsets of the packed Hermite components.
struct component_keys {
  std::int32_t key[packed_count(packed_max_order)];
  constexpr component_keys() : key{} {
    const packed_components c = packed_components_make();
    for (int k = 0; k < packed_count(packed_max_order); ++k)
      key[k] = cube_key(c.x[k], c.y[k], c.z[k]);
  }
};
constexpr component_keys keys;

// sum_a x[a] y[a] (a < n) as four running sums over a mod 4, joined as (s0 + s1) + (s2 + s3).
inline double dot4(const double* x, const double* y, int n) {
  double s[4] = {0, 0, 0, 0};
  int a = 0;
  for (; a + 4 <= n; a += 4)
    for (int l = 0; l < 4; ++l) s[l] += x[a + l] * y[a + l];
  for (int l = 0; a < n; ++a, ++l) s[l] += x[a] * y[a];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// The plain kernel with the shorter list O outside and the other, I, inside (outer_is_a: O is
// the A list). For each outer record o the cube is taken at P_i - P_o for every kept inner
// record i; the table T[b][a] = R[key(b) + key(a)] (inner component b, outer component a) then
// takes acc_j[a] += sum_b c^i_j[b] T[b][a] for every inner vector j (hermite_table.h), record
// after record. R(P_i - P_o) carries (-1)^|key| of the summed key, so negating acc's odd outer
// orders leaves the contraction with the inner side's odd orders negated; out receives
// dot4(acc_j, c^o_k) at (B vector, A vector).
template <int NO>
void value_pass(double* const* out, const prim_pair_record* const* twins, int variants,
                const side& O, const side& I, bool outer_is_a, double threshold, double* work,
                double* acc, double* table, double* seed_room, double* scaled) {
  const int order = O.L + I.L, nO = O.n, nI = I.n;
  const std::int32_t* key = keys.key;
  const std::int64_t nvec_a = outer_is_a ? O.nvec : I.nvec;
  // The twins are the A lists: outer ones share acc, inner ones have one acc each. The seeds
  // take the largest K of the twins; each twin's terms carry its K over that one.
  const int vi = outer_is_a ? 1 : variants;
  const std::int64_t per = std::int64_t{I.nvec} * nO, inner_size = std::int64_t{I.nvec} * nI;
  double* const cube = work + work_boys;
  const pair_seeds seeds = pair_seeds_at(seed_room, I, order);
  // Inner twins: the largest K per record, and every twin's vectors scaled by its K over it
  // (twin v's record i at scaled + (v I.count + i) inner_size).
  if (variants > 1 && !outer_is_a) {
    for (int i = 0; i < I.count; ++i)
      for (int v = 1; v < variants; ++v) seeds.K[i] = std::fmax(seeds.K[i], twins[v][i].K);
    for (int v = 0; v < variants; ++v)
      for (int i = 0; i < I.count; ++i) {
        const double f = twins[v][i].K / seeds.K[i];
        const double* c = twins[v][i].herm;
        double* d = scaled + (std::int64_t{v} * I.count + i) * inner_size;
        for (std::int64_t x = 0; x < inner_size; ++x) d[x] = f * c[x];
      }
  }
  for (int io = 0; io < O.count; ++io) {
    prim_pair_record o = O.list[io];
    if (outer_is_a)
      for (int v = 1; v < variants; ++v) o.K = std::fmax(o.K, twins[v][io].K);
    const int kept = pair_seeds_make(seeds, o, I, outer_is_a, order, true, threshold, outer_is_a);
    if (kept == 0) continue;
    for (std::int64_t x = 0; x < vi * per; ++x) acc[x] = 0;
    for (int t = 0; t < kept; ++t) {
      const int index = seeds.index[t];
      if (order > 0) {
        hermite_r_cube(order, seeds.pq + 3 * std::int64_t{t},
                       seeds.boys + std::int64_t{t} * (order + 1), cube);
        hermite_table_fill(table, cube, nO, nI, key);
      }
      for (int v = 0; v < vi; ++v) {
        const double* c = vi == 1 ? I.list[index].herm
                                  : scaled + (std::int64_t{v} * I.count + index) * inner_size;
        double* av = acc + v * per;
        if (order == 0) // s on both sides: the cube is the Boys value
          for (int j = 0; j < I.nvec; ++j) av[j] += c[j] * seeds.boys[t];
        else
          hermite_table_contract<NO>(av, c, I.nvec, nO, nI, table);
      }
    }
    for (int j = 0; j < vi * I.nvec; ++j) hermite_flip_odd(acc + std::int64_t{j} * nO, O.L);
    for (int v = 0; v < variants; ++v) {
      const double* av = acc + (outer_is_a ? 0 : v * per);
      const prim_pair_record& ov = outer_is_a ? twins[v][io] : o;
      const bool scale = variants > 1 && outer_is_a;
      const double f = scale ? ov.K / o.K : 1.0;
      double* ou = out[v];
      for (int k = 0; k < O.nvec; ++k) {
        const double* c = ov.herm + std::int64_t{k} * nO;
        for (int j = 0; j < I.nvec; ++j) {
          double s = dot4(av + std::int64_t{j} * nO, c, nO);
          if (scale) s *= f;
          if (outer_is_a)
            ou[std::int64_t{j} * nvec_a + k] += s;
          else
            ou[std::int64_t{k} * nvec_a + j] += s;
        }
      }
    }
  }
}

using value_pass_fn = void (*)(double* const*, const prim_pair_record* const*, int, const side&,
                               const side&, bool, double, double*, double*, double*, double*,
                               double*);

// value_pass for the outer order L: fixed sizes up to L = 4, then the general form.
value_pass_fn value_pass_of(int L) {
  switch (L) {
  case 0:
    return value_pass<1>;
  case 1:
    return value_pass<4>;
  case 2:
    return value_pass<10>;
  case 3:
    return value_pass<20>;
  case 4:
    return value_pass<35>;
  default:
    return value_pass<0>;
  }
}

// Hermite integrals R_k (k < n(O), packed order) of total order O <= 4 at the vector pq from
// the scaled Boys values boys[0..O]: R^(m)_{k} with k one step above k1 along axis d (c the
// exponent of k1 along d, k2 two steps below k along d) is c R^(m+1)_{k2} + pq[d] R^(m+1)_{k1},
// level m = O - 1 .. 0 over the components of order <= O - m.
struct low_step {
  std::int8_t axis, k1, k2, c;
};
struct low_steps {
  low_step s[35];
  constexpr low_steps() : s{} {
    const packed_components p = packed_components_make();
    auto index = [&](int x, int y, int z) {
      for (int k = 0; k < 35; ++k)
        if (p.x[k] == x && p.y[k] == y && p.z[k] == z) return k;
      return -1;
    };
    for (int k = 1; k < 35; ++k) {
      int e[3] = {p.x[k], p.y[k], p.z[k]};
      const int d = e[0] > 0 ? 0 : e[1] > 0 ? 1 : 2;
      const int c = e[d] - 1;
      e[d] -= 1;
      const int k1 = index(e[0], e[1], e[2]);
      e[d] -= 1;
      const int k2 = c > 0 ? index(e[0], e[1], e[2]) : 0;
      s[k] = {std::int8_t(d), std::int8_t(k1), std::int8_t(k2), std::int8_t(c)};
    }
  }
};
constexpr low_steps low_step_table;

template <int O> inline void low_r(double* R, const double* pq, const double* boys) {
  double level[O + 1][packed_count(O)];
  level[O][0] = boys[O];
  for (int m = O - 1; m >= 0; --m) {
    const double* up = level[m + 1];
    double* here = level[m];
    here[0] = boys[m];
    for (int k = 1; k < packed_count(O - m); ++k) {
      const low_step& s = low_step_table.s[k];
      here[k] = s.c ? s.c * up[s.k2] + pq[s.axis] * up[s.k1] : pq[s.axis] * up[s.k1];
    }
  }
  for (int k = 0; k < packed_count(O); ++k) R[k] = level[0][k];
}

// sum_index[a][b]: packed index of the sum of components a and b (orders <= 2 each).
struct low_sums {
  std::int8_t at[10][10];
  constexpr low_sums() : at{} {
    const packed_components p = packed_components_make();
    for (int a = 0; a < 10; ++a)
      for (int b = 0; b < 10; ++b)
        for (int k = 0; k < 35; ++k)
          if (p.x[k] == p.x[a] + p.x[b] && p.y[k] == p.y[a] + p.y[b] && p.z[k] == p.z[a] + p.z[b])
            at[a][b] = std::int8_t(k);
  }
};
constexpr low_sums low_sum_table;

// The kept record pairs of kern_coulomb_hermite_low, A's index ascending.
template <int LA, int LB>
void low_pass(double* out, const side& A, const side& B, int kept, const std::int32_t* ia_of,
              const std::int32_t* ib_of, const double* pq, const double* boys, double* acc) {
  constexpr int O = LA + LB, nA = packed_count(LA), nB = packed_count(LB);
  const int nvec_a = A.nvec, nvec_b = B.nvec;
  double R[packed_count(O)];
  for (int t = 0; t < kept;) {
    const int ia = ia_of[t];
    for (int x = 0; x < nvec_b * nA; ++x) acc[x] = 0;
    for (; t < kept && ia_of[t] == ia; ++t) {
      low_r<O>(R, pq + 3 * t, boys + t * (O + 1));
      const double* cb = B.list[ib_of[t]].herm;
      for (int j = 0; j < nvec_b; ++j) {
        const double* c = cb + j * nB;
        double* aj = acc + j * nA;
        for (int a = 0; a < nA; ++a) {
          double s = 0;
          for (int b = 0; b < nB; ++b) s += c[b] * R[low_sum_table.at[a][b]];
          aj[a] += s;
        }
      }
    }
    const double* ca = A.list[ia].herm;
    for (int j = 0; j < nvec_b; ++j) {
      double* aj = acc + j * nA;
      for (int a = 1; a < nA; ++a)
        if (a < 4) aj[a] = -aj[a];
      for (int k = 0; k < nvec_a; ++k) {
        const double* c = ca + k * nA;
        double s = 0;
        for (int a = 0; a < nA; ++a) s += aj[a] * c[a];
        out[std::int64_t{j} * nvec_a + k] += s;
      }
    }
  }
}

using low_pass_fn = void (*)(double*, const side&, const side&, int, const std::int32_t*,
                             const std::int32_t*, const double*, const double*, double*);
constexpr low_pass_fn low_passes[3][3] = {{low_pass<0, 0>, low_pass<0, 1>, low_pass<0, 2>},
                                          {low_pass<1, 0>, low_pass<1, 1>, low_pass<1, 2>},
                                          {low_pass<2, 0>, low_pass<2, 1>, low_pass<2, 2>}};

void clear(double* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = 0;
}

} // namespace

void kern_coulomb_hermite(double* out, const prim_pair_record* list_a,
                          const prim_pair_record* list_b, int count_a, int count_b, int nvec_a,
                          int nvec_b, double threshold) {
  clear(out, std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0) return;
  const side A = side_make(list_a, count_a, nvec_a, 1), B = side_make(list_b, count_b, nvec_b, 1);
  const int order = A.L + B.L;
  if (count_a > count_b) {
    const std::int64_t acc = std::int64_t{nvec_a} * B.n;
    mem_array<double> work(work_fixed + acc + seeds_room(count_a, order));
    phase_b_outside(out, A, B, 0, 0, 1, 0, threshold, false, work.data(),
                    work.data() + work_fixed + acc);
  } else {
    const std::int64_t acc = std::int64_t{nvec_b} * A.n;
    mem_array<double> work(work_fixed + acc + seeds_room(count_b, order));
    phase_a_outside(out, A, B, 0, 0, 1, 0, threshold, work.data(), work.data() + work_fixed + acc);
  }
}

void kern_coulomb_hermite_low(double* out, const prim_pair_record* list_a,
                              const prim_pair_record* list_b, int count_a, int count_b, int nvec_a,
                              int nvec_b, double threshold, double* work) {
  if (count_a == 0 || count_b == 0) {
    clear(out, std::int64_t{nvec_a} * nvec_b);
    return;
  }
  const int la = list_a[0].L, lb = list_b[0].L;
  if (la > kern_coulomb_low_max_l || lb > kern_coulomb_low_max_l) {
    kern_coulomb_hermite(out, list_a, list_b, count_a, count_b, nvec_a, nvec_b, threshold);
    return;
  }
  clear(out, std::int64_t{nvec_a} * nvec_b);
  const side A = side_make(list_a, count_a, nvec_a, 1), B = side_make(list_b, count_b, nvec_b, 1);
  const int order = la + lb;
  const std::int64_t pairs = std::int64_t{count_a} * count_b;
  double* const x = work;
  double* const b = x + pairs;
  double* const c = b + pairs;
  double* const pq = c + pairs;
  double* const boys = pq + 3 * pairs;
  double* const acc = boys + pairs * (order + 1);
  std::int32_t* const ia_of = reinterpret_cast<std::int32_t*>(acc + std::int64_t{nvec_b} * 10);
  std::int32_t* const ib_of = ia_of + pairs;
  int kept = 0;
  for (int ia = 0; ia < count_a; ++ia) {
    const prim_pair_record& ra = list_a[ia];
    for (int ib = 0; ib < count_b; ++ib) {
      const prim_pair_record& rb = list_b[ib];
      const double rho = ra.p * rb.p / (ra.p + rb.p);
      const double pref = std::sqrt(rho) * ra.K * rb.K * inv_two_pi_5_2;
      if (threshold > std::fabs(pref)) continue;
      double* v = pq + 3 * std::int64_t{kept};
      for (int k = 0; k < 3; ++k) v[k] = rb.P[k] - ra.P[k];
      x[kept] = rho * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      b[kept] = -2 * rho;
      c[kept] = pref;
      ia_of[kept] = ia;
      ib_of[kept++] = ib;
    }
  }
  if (kept == 0) return;
  boys_values_many(boys, order + 1, x, b, c, kept, order);
  low_passes[la][lb](out, A, B, kept, ia_of, ib_of, pq, boys, acc);
}

void kern_coulomb_hermite_tabled(double* out, const prim_pair_record* list_a,
                                 const prim_pair_record* list_b, int count_a, int count_b,
                                 int nvec_a, int nvec_b, double threshold) {
  kern_coulomb_hermite_tabled_twins(&out, &list_a, 1, list_b, count_a, count_b, nvec_a, nvec_b,
                                    threshold);
}

void kern_coulomb_hermite_tabled_twins(double* const* out, const prim_pair_record* const* lists_a,
                                       int variants, const prim_pair_record* list_b, int count_a,
                                       int count_b, int nvec_a, int nvec_b, double threshold) {
  for (int v = 0; v < variants; ++v) clear(out[v], std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0 || variants < 1) return;
  const side A = side_make(lists_a[0], count_a, nvec_a, 1),
             B = side_make(list_b, count_b, nvec_b, 1);
  const bool outer_is_a = count_a <= count_b;
  const side& O = outer_is_a ? A : B;
  const side& I = outer_is_a ? B : A;
  const std::int64_t acc = std::int64_t{outer_is_a ? 1 : variants} * I.nvec * O.n,
                     table = std::int64_t{I.n} * O.n,
                     scaled = variants > 1 && !outer_is_a
                                  ? std::int64_t{variants} * I.count * I.nvec * I.n
                                  : 0;
  mem_array<double> work(work_fixed + acc + table + scaled + seeds_room(I.count, O.L + I.L));
  double* const w = work.data() + work_fixed;
  value_pass_of(O.L)(out, lists_a, variants, O, I, outer_is_a, threshold, work.data(), w, w + acc,
                     w + acc + table + scaled, w + acc + table);
}

void kern_coulomb_hermite_grad(double* out, const prim_pair_record* list_a,
                               const prim_pair_record* list_b, int count_a, int count_b, int nvec_a,
                               int nvec_b, double threshold) {
  clear(out, 12 * std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0) return;
  const side A = side_make(list_a, count_a, nvec_a, 7), B = side_make(list_b, count_b, nvec_b, 7);
  const std::int64_t acc = std::int64_t{nvec_b} * A.n + std::int64_t{nvec_a} * B.n;
  const std::int64_t seeds = seeds_room(count_a > count_b ? count_a : count_b, A.L + B.L - 1);
  // The one-pass form when its accumulators are modest and the pool has room for them.
  const std::int64_t acc_b = std::int64_t{count_b} * nvec_a * B.n;
  const std::int64_t flipped = std::int64_t{count_a} * nvec_a * A.n;
  const std::int64_t both = work_fixed + acc + acc_b + flipped + count_b + seeds;
  if (acc_b + flipped <= one_pass_room && 8 * both + (std::int64_t{1} << 20) <= mem_available()) {
    mem_array<double> work(both);
    double* const w = work.data() + work_fixed + acc;
    phase_both(out, A, B, 1, threshold, work.data(), w, w + acc_b, w + acc_b + flipped,
               w + acc_b + flipped + count_b);
    return;
  }
  mem_array<double> work(work_fixed + acc + seeds);
  double* const seed_room = work.data() + work_fixed + acc;
  phase_a_outside(out, A, B, 1, 1, 6, 0, threshold, work.data(), seed_room);
  phase_b_outside(out, A, B, 1, 1, 6, 6, threshold, false, work.data(), seed_room);
}

void kern_coulomb_hermite_nddo_a(double* out, const prim_pair_record* list_a,
                                 const prim_pair_record* list_b, int count_a, int count_b,
                                 int nvec_a, int nvec_b, double threshold) {
  clear(out, 13 * std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0) return;
  const side A = side_make(list_a, count_a, nvec_a, 7), B = side_make(list_b, count_b, nvec_b, 7);
  const std::int64_t acc = std::int64_t{nvec_b} * A.n + std::int64_t{nvec_a} * B.n;
  mem_array<double> work(work_fixed + acc +
                         seeds_room(count_a > count_b ? count_a : count_b, A.L + B.L - 1));
  double* const seeds = work.data() + work_fixed + acc;
  phase_a_outside(out, A, B, 1, 0, 7, 0, threshold, work.data(), seeds);
  phase_b_outside(out, A, B, 1, 1, 6, 7, threshold, false, work.data(), seeds);
}

void kern_coulomb_hermite_nddo_b(double* out, const prim_pair_record* list_a,
                                 const prim_pair_record* list_b, int count_a, int count_b,
                                 int nvec_a, int nvec_b, double threshold) {
  clear(out, 7 * std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0) return;
  const side A = side_make(list_a, count_a, nvec_a, 7), B = side_make(list_b, count_b, nvec_b, 1);
  const std::int64_t acc = std::int64_t{nvec_b} * A.n;
  mem_array<double> work(work_fixed + acc + seeds_room(count_b, A.L + B.L));
  phase_a_outside(out, A, B, 0, 0, 7, 0, threshold, work.data(), work.data() + work_fixed + acc);
}

void kern_coulomb_hermite_magnetic(double* out, const prim_pair_record* list_a,
                                   const prim_pair_record* list_b, int count_a, int count_b,
                                   int nvec_a, int nvec_b) {
  clear(out, 3 * std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0) return;
  const side A = side_make(list_a, count_a, nvec_a, 1), B = side_make(list_b, count_b, nvec_b, 4);
  const std::int64_t acc = std::int64_t{nvec_a} * B.n;
  mem_array<double> work(work_fixed + acc + seeds_room(count_a, A.L + B.L));
  phase_b_outside(out, A, B, 0, 1, 3, 0, 0.0, true, work.data(), work.data() + work_fixed + acc);
}

} // namespace molvane
