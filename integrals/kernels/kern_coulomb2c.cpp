/*
 * Evaluates Coulomb integrals between one-centre records of two lists, with derivatives up to
 * second order, for a single record pair or contracted over shells. Hermite vectors are first
 * reduced to their nonzero entries, and the second record's entries take on the sign of their
 * order, which leaves a sparse double sum over one cube per pair. In the contracted routine a
 * batch of Boys values feeds the cube, the cube feeds accumulators per first-list shell, and these
 * go to the output with the second record's coefficients. Scratch arrays are cut from shared
 * blocks by offsets, so sizes and pointers must change together.
 */
#include "integrals/kernels/kern_coulomb2c.h"

#include "chem/basis.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/eri_core.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Counts the value together with the derivatives up to this order: 1, then 1 + 3 = 4, then 4 + 6 =
// 10.
int components_of(int order) {
  return order == 0 ? 1 : order == 1 ? 4 : 10;
}

// The order has to be stopped here, since components_of would quietly give 10 components for an
// order of 3.
void check_call(const char* who, int order, int l1, int l2) {
  if (order < 0 || order > 2)
    mp_fatal(" %s: derivative order %d (0, 1 or 2 are known)\n", who, order);
  kern_check_side_l(who, l1);
  kern_check_side_l(who, l2);
  kern_check_order(who, l1 + l2 + order);
}

// Boys values and the cube of the record pair at P1 - P2, seeded with factor * pref.
void cube_fill(double* boys, double* cube, const prim_pair_record& r1, const prim_pair_record& r2,
               int order, double factor) {
  double rho;
  const double pref = eri_pref(r1, r2, &rho);
  const double pq[3] = {r1.P[0] - r2.P[0], r1.P[1] - r2.P[1], r1.P[2] - r2.P[2]};
  boys_values(boys, rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]), -2 * rho, pref * factor,
              order);
  // At order 0 the cube is one element, the seeded Boys value, so no recurrence is needed.
  if (order == 0)
    cube[0] = boys[0];
  else
    hermite_r_cube(order, pq, boys, cube);
}

// The second record's entries with the sign of their order folded in, as cube keys and values.
struct signed_entries {
  int n = 0;
  // The three arrays are not owned. Callers point them into their work block, and signed_of
  // overwrites them and n for a new record.
  std::int32_t* vec;
  std::int32_t* key;
  double* value;
};

// Looking up key and sign here keeps both table accesses out of the inner loop of pair_sum. The
// arrays of out must already have room for n elements.
void signed_of(signed_entries& out, const eri_entry* e, int n) {
  const std::int32_t* keys = eri_component_keys();
  const double* signs = eri_component_signs();
  out.n = n;
  for (int i = 0; i < n; ++i) {
    out.vec[i] = e[i].vec;
    out.key[i] = keys[e[i].comp];
    out.value[i] = signs[e[i].comp] * e[i].value;
  }
}

// C[c2 N1 + c1] += sum over entries e1 of the first record (vector c1) and e2 of the second
// (vector c2) of v1 s2 v2 R[key1 + key2] (R the cube shifted by a derivative offset).
void pair_sum(double* C, int N1, const eri_entry* e1, int n1, const signed_entries& e2,
              const double* R) {
  const std::int32_t* keys = eri_component_keys();
  for (int i = 0; i < n1; ++i) {
    const double v = e1[i].value;
    // Keys add along the axes, so after shifting the base by the first key the second one is a
    // plain index: keys 1 (x) and 41 (y) read element 42 (xy).
    const double* base = R + keys[e1[i].comp];
    double* col = C + e1[i].vec;
    for (int j = 0; j < e2.n; ++j) col[e2.vec[j] * N1] += v * (e2.value[j] * base[e2.key[j]]);
  }
}

} // namespace

void kern_coulomb2c_prim_deriv(double* out, const prim_pair_record& first,
                               const prim_pair_record& second, int order, int N1, int N2) {
  const char* who = "kern_coulomb2c_prim_deriv";
  check_call(who, order, first.L, second.L);
  const int d = components_of(order);
  const i64 NN = i64{N1} * N2;
  const int n1 = packed_count(first.L), n2 = packed_count(second.L);
  // Sized as if no entry were zero; eri_entries returns how many were really written.
  mem_array<eri_entry> entries(i64{N1} * n1 + i64{N2} * n2);
  eri_entry* e1 = entries.data();
  eri_entry* e2raw = e1 + i64{N1} * n1;
  const int ne1 = eri_entries(e1, first.herm, N1, first.L);
  const int ne2 = eri_entries(e2raw, second.herm, N2, second.L);
  mem_array<double> work(eri_boys_room + eri_cube_room + 2 * i64{ne2} + ne2);
  double* boys = work.data();
  double* cube = boys + eri_boys_room;
  signed_entries e2;
  // The index arrays live in the tail of the double block: 2 ne2 integers of 32 bits take the
  // space of ne2 doubles.
  e2.value = cube + eri_cube_room;
  e2.vec = reinterpret_cast<std::int32_t*>(e2.value + ne2);
  e2.key = e2.vec + ne2;
  signed_of(e2, e2raw, ne2);
  vec_fill(out, 0.0, d * NN);
  cube_fill(boys, cube, first, second, first.L + second.L + order, 1.0);
  // One cube serves the d components, which differ just in where the sum starts. The cube
  // therefore has to reach order L1 + L2 + order.
  for (int k = 0; k < d; ++k)
    pair_sum(out + k * NN, N1, e1, ne1, e2, cube + hermite_deriv_offsets[k]);
}

void kern_coulomb2c_deriv(double* out, const prim_pair_record* list1, const prim_pair_record* list2,
                          const basis_atom_block& block1, const basis_atom_block& block2,
                          int count1, int count2, int order, int l1, int l2) {
  const char* who = "kern_coulomb2c_deriv";
  check_call(who, order, l1, l2);
  const int d = components_of(order);
  const int N1 = 2 * l1 + 1, N2 = 2 * l2 + 1;
  const i64 NN = i64{N1} * N2, dNN = d * NN;
  // A type above the atom's lmax counts as zero shells, and the per-type arrays are not read for
  // it.
  const int m1 = l1 <= block1.lmax ? block1.shells_per_l[l1] : 0;
  const int m2 = l2 <= block2.lmax ? block2.shells_per_l[l2] : 0;
  // Cleared before the early return, so an empty list still leaves zeros in the output.
  vec_fill(out, 0.0, i64{m1} * m2 * dNN);
  if (count1 == 0 || count2 == 0 || m1 == 0 || m2 == 0) return;
  // These bounds size the entry room below, so no record may have a larger L than the value
  // returned for its list. The order is tested again because the first check knew only l1 and l2.
  const int top1 = kern_check_list_l(who, list1, count1);
  const int top2 = kern_check_list_l(who, list2, count2);
  kern_check_order(who, top1 + top2 + order);
  const int first1 = block1.shells_cum[l1], first2 = block2.shells_cum[l2];
  const i64 room1 = i64{N1} * packed_count(top1), room2 = i64{N2} * packed_count(top2);
  constexpr int batch_room = eri_boys_room + 4; // Boys values, PQ, the record's index

  // The first list's entries and its records' single shell of nonzero weight (-1 none,
  // -2 several); the second record's entries.
  mem_array<eri_entry> entries(i64{count1} * room1 + room2);
  mem_array<int> info(3 * i64{count1} + 1);
  int* start = info.data(); // entries of record r1 from start[r1] to start[r1 + 1]
  int* single = start + count1 + 1;
  start[0] = 0;
  for (int r = 0; r < count1; ++r) {
    // Entries are packed without gaps: records with 3, 0 and 5 of them give start = 0, 3, 3, 8.
    // Equal neighbours mark a record that adds nothing.
    start[r + 1] = start[r] + eri_entries(entries.data() + start[r], list1[r].herm, N1, list1[r].L);
    const double* w1 = block1.coef[0] + i64{list1[r].prim_a} * block1.nc + first1;
    single[r] = -1;
    // Weights 0, 0.7, 0 give 1; weights 0.3, 0, 0.5 give 0 first and then -2.
    for (int s = 0; s < m1; ++s)
      if (w1[s] != 0.0) single[r] = single[r] == -1 ? s : -2;
  }
  eri_entry* e2raw = entries.data() + start[count1];
  mem_array<double> work(i64{batch_room} * count1 + eri_cube_room + i64{m1} * dNN + dNN + m1 +
                         2 * room2);
  double* batch = work.data();
  double* cube = batch + i64{batch_room} * count1;
  double* acc = cube + eri_cube_room; // per first-list shell: d blocks of N2 x N1
  double* tmp = acc + i64{m1} * dNN;
  double* touched = tmp + dNN;
  signed_entries e2;
  e2.value = touched + m1;
  e2.vec = reinterpret_cast<std::int32_t*>(e2.value + room2);
  e2.key = e2.vec + room2;

  for (int r2 = 0; r2 < count2; ++r2) {
    const prim_pair_record& rec2 = list2[r2];
    const double* w2 = block2.coef[0] + i64{rec2.prim_a} * block2.nc + first2;
    bool any2 = false;
    for (int s = 0; s < m2; ++s) any2 = any2 || w2[s] != 0.0;
    if (!any2) continue;
    signed_of(e2, e2raw, eri_entries(e2raw, rec2.herm, N2, rec2.L));
    if (e2.n == 0) continue;
    // The Boys values of every record of the first list first (independent, they overlap).
    int kept = 0;
    for (int r1 = 0; r1 < count1; ++r1) {
      if (single[r1] == -1 || start[r1] == start[r1 + 1]) continue;
      const prim_pair_record& rec1 = list1[r1];
      double rho;
      const double pref = eri_pref(rec1, rec2, &rho);
      // Skipped records leave no gap in the batch, so a slot's position is not the record index.
      // That index is stored in the slot as a double, which holds an int exactly.
      double* e = batch + i64{kept++} * batch_room;
      double* pq = e + eri_boys_room;
      pq[0] = rec1.P[0] - rec2.P[0], pq[1] = rec1.P[1] - rec2.P[1], pq[2] = rec1.P[2] - rec2.P[2];
      pq[3] = r1;
      // A record of one shell is weighted through the cube's seed.
      const double w = single[r1] >= 0
                           ? block1.coef[0][i64{rec1.prim_a} * block1.nc + first1 + single[r1]]
                           : 1.0;
      boys_values(e, rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]), -2 * rho, pref * w,
                  rec1.L + rec2.L + order);
    }
    if (kept == 0) continue;
    vec_fill(acc, 0.0, i64{m1} * dNN);
    vec_fill(touched, 0.0, m1);
    for (int b = 0; b < kept; ++b) {
      const double* e = batch + i64{b} * batch_room;
      const int r1 = static_cast<int>(e[eri_boys_room + 3]);
      const prim_pair_record& rec1 = list1[r1];
      hermite_r_cube(rec1.L + rec2.L + order, e + eri_boys_room, e, cube);
      const eri_entry* e1 = entries.data() + start[r1];
      const int ne1 = start[r1 + 1] - start[r1];
      const double* w1 = block1.coef[0] + i64{rec1.prim_a} * block1.nc + first1;
      // A one-shell record has its coefficient in the Boys values already and goes straight to its
      // accumulator; weighting it again would count the coefficient twice. Other records are
      // formed once in tmp and then spread over their shells.
      double* dst = single[r1] >= 0 ? acc + i64{single[r1]} * dNN : tmp;
      if (single[r1] < 0) vec_fill(tmp, 0.0, dNN);
      for (int k = 0; k < d; ++k)
        pair_sum(dst + k * NN, N1, e1, ne1, e2, cube + hermite_deriv_offsets[k]);
      if (single[r1] < 0)
        for (int s = 0; s < m1; ++s)
          if (w1[s] != 0.0) vec_axpy(acc + i64{s} * dNN, tmp, w1[s], dNN);
      for (int s = 0; s < m1; ++s)
        if (w1[s] != 0.0) touched[s] = 1.0;
    }
    for (int s1 = 0; s1 < m1; ++s1) {
      if (touched[s1] == 0.0) continue;
      // With m1 = 2, shells s1 = 1 and s2 = 1 fall in sub-block 1 * 2 + 1 = 3. Shells no kept
      // record touched were passed over above, as their accumulators are zero.
      for (int s2 = 0; s2 < m2; ++s2)
        if (w2[s2] != 0.0)
          vec_axpy(out + (i64{s2} * m1 + s1) * dNN, acc + i64{s1} * dNN, w2[s2], dNN);
    }
  }
}

} // namespace molvane
