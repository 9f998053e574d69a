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
void value_pass(double* out, const side& O, const side& I, bool outer_is_a, double threshold,
                double* work, double* acc, double* table, double* seed_room) {
  const int order = O.L + I.L, nO = O.n, nI = I.n;
  const std::int32_t* key = keys.key;
  const std::int64_t nvec_a = outer_is_a ? O.nvec : I.nvec;
  double* const cube = work + work_boys;
  const pair_seeds seeds = pair_seeds_at(seed_room, I, order);
  for (int io = 0; io < O.count; ++io) {
    const prim_pair_record& o = O.list[io];
    const int kept = pair_seeds_make(seeds, o, I, outer_is_a, order, true, threshold, outer_is_a);
    if (kept == 0) continue;
    for (std::int64_t x = 0; x < std::int64_t{I.nvec} * nO; ++x) acc[x] = 0;
    if (order == 0) // s on both sides: the cube is the Boys value
      for (int t = 0; t < kept; ++t) {
        const double* c = I.list[seeds.index[t]].herm;
        for (int j = 0; j < I.nvec; ++j) acc[j] += c[j] * seeds.boys[t];
      }
    for (int t = 0; t < kept && order > 0; ++t) {
      const prim_pair_record& r = I.list[seeds.index[t]];
      hermite_r_cube(order, seeds.pq + 3 * std::int64_t{t},
                     seeds.boys + std::int64_t{t} * (order + 1), cube);
      hermite_table_fill(table, cube, nO, nI, key);
      hermite_table_contract<NO>(acc, r.herm, I.nvec, nO, nI, table);
    }
    for (int j = 0; j < I.nvec; ++j) hermite_flip_odd(acc + std::int64_t{j} * nO, O.L);
    for (int k = 0; k < O.nvec; ++k) {
      const double* c = o.herm + std::int64_t{k} * nO;
      for (int j = 0; j < I.nvec; ++j) {
        const double s = dot4(acc + std::int64_t{j} * nO, c, nO);
        if (outer_is_a)
          out[std::int64_t{j} * nvec_a + k] += s;
        else
          out[std::int64_t{k} * nvec_a + j] += s;
      }
    }
  }
}

using value_pass_fn = void (*)(double*, const side&, const side&, bool, double, double*, double*,
                               double*, double*);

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

void kern_coulomb_hermite_tabled(double* out, const prim_pair_record* list_a,
                                 const prim_pair_record* list_b, int count_a, int count_b,
                                 int nvec_a, int nvec_b, double threshold) {
  clear(out, std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0) return;
  const side A = side_make(list_a, count_a, nvec_a, 1), B = side_make(list_b, count_b, nvec_b, 1);
  const bool outer_is_a = count_a <= count_b;
  const side& O = outer_is_a ? A : B;
  const side& I = outer_is_a ? B : A;
  const std::int64_t acc = std::int64_t{I.nvec} * O.n, table = std::int64_t{I.n} * O.n;
  mem_array<double> work(work_fixed + acc + table + seeds_room(I.count, O.L + I.L));
  double* const w = work.data() + work_fixed;
  value_pass_of(O.L)(out, O, I, outer_is_a, threshold, work.data(), w, w + acc, w + acc + table);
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
