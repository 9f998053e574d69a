/*
 * Sums Coulomb interactions, or their derivatives of one chosen order, over the record pairs of
 * two lists. For each outer record the inner records are contracted with their cubes into
 * accumulators, and the outer record's own vectors are applied once at the end. The two branches
 * do the same sum with the lists in exchanged roles; they differ in where the sign of the second
 * list's components is applied.
 */
#include "integrals/kernels/kern_coulomb_nddo.h"

#include "integrals/generated/hermite_kernels.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/eri_core.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Boys values and cube of the record pair at P1 - P2; false when threshold > |pref|.
bool pair_cube(double* boys, double* cube, const prim_pair_record& r1, const prim_pair_record& r2,
               int order, double threshold) {
  double rho;
  const double pref = eri_pref(r1, r2, &rho);
  // Tested before the costly steps. After a false return boys and cube hold old contents and must
  // not be read. With threshold 0 no pair is skipped.
  if (threshold > std::fabs(pref)) return false;
  const double pq[3] = {r1.P[0] - r2.P[0], r1.P[1] - r2.P[1], r1.P[2] - r2.P[2]};
  boys_values(boys, rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]), -2 * rho, pref, order);
  hermite_r_cube(order, pq, boys, cube);
  return true;
}

} // namespace

void kern_coulomb_hermite_nddo(double* out, const prim_pair_record* list1,
                               const prim_pair_record* list2, int N1, int N2, int a, int b, int c,
                               double threshold) {
  const char* who = "kern_coulomb_hermite_nddo";
  if (c < 0 || c > 2) mp_fatal(" %s: derivative order %d (0, 1 or 2 are known)\n", who, c);
  const int s = (c + 1) * (c + 2) / 2;
  // The output is cleared before the empty-list return, and list1[0] and list2[0] are read only
  // after it.
  vec_fill(out, 0.0, i64{s} * a * b);
  if (N1 <= 0 || N2 <= 0) return;
  const int L1 = list1[0].L, L2 = list2[0].L;
  kern_check_side_l(who, L1);
  kern_check_side_l(who, L2);
  kern_check_order(who, c + L1 + L2);
  const int n1 = packed_count(L1), n2 = packed_count(L2);
  const int order = c + L1 + L2;
  const int* off = hermite_order_offsets[c];
  // With 50 records against 3, the closing dot products run for 3 outer records instead of 50,
  // while the number of pairs stays 150.
  const bool second_outer = N1 > N2;
  // Accumulators of the outer record: s x (component pairs of the inner list) vectors of the
  // outer record's order; then one flipped copy of an inner vector.
  const i64 nacc = second_outer ? i64{s} * a * n2 : i64{s} * b * n1;
  mem_array<double> work(eri_boys_room + eri_cube_room + nacc + std::max(n1, n2));
  double* boys = work.data();
  double* cube = boys + eri_boys_room;
  double* acc = cube + eri_cube_room;
  double* copy = acc + nacc;
  if (second_outer) {
    // The contraction and the dot product are chosen by the outer record's L, the gather step by
    // the inner one's.
    const hermite_contract_fn contract = hermite_contract_table[L2];
    const hermite_gather_fn gather = hermite_gather_table[L1];
    const hermite_dot_fn dot = hermite_dot_table[L2];
    for (int r2 = 0; r2 < N2; ++r2) {
      vec_fill(acc, 0.0, nacc);
      bool any = false;
      for (int r1 = 0; r1 < N1; ++r1) {
        if (!pair_cube(boys, cube, list1[r1], list2[r2], order, threshold)) continue;
        any = true;
        for (int i = 0; i < a; ++i)
          for (int k = 0; k < s; ++k)
            contract(acc + (i64{k} * a + i) * n2, cube + off[k], list1[r1].herm + i64{i} * n1,
                     gather);
      }
      if (!any) continue;
      // The accumulators run over the second list's components here, so the sign can wait until
      // the inner records are summed and is applied once per accumulator.
      for (i64 x = 0; x < i64{s} * a; ++x) hermite_flip_odd(acc + x * n2, L2);
      for (int k = 0; k < s; ++k)
        for (int j = 0; j < b; ++j)
          for (int i = 0; i < a; ++i)
            out[(i64{k} * b + j) * a + i] +=
                dot(acc + (i64{k} * a + i) * n2, list2[r2].herm + i64{j} * n2);
    }
    return;
  }
  const hermite_contract_fn contract = hermite_contract_table[L1];
  const hermite_gather_fn gather = hermite_gather_table[L2];
  const hermite_dot_fn dot = hermite_dot_table[L1];
  for (int r1 = 0; r1 < N1; ++r1) {
    vec_fill(acc, 0.0, nacc);
    bool any = false;
    for (int r2 = 0; r2 < N2; ++r2) {
      if (!pair_cube(boys, cube, list1[r1], list2[r2], order, threshold)) continue;
      any = true;
      for (int j = 0; j < b; ++j) {
        // Here the second list's components are summed inside the contraction, so the sign must be
        // on the vector beforehand. The input is const, hence the copy.
        vec_copy(copy, list2[r2].herm + i64{j} * n2, n2);
        hermite_flip_odd(copy, L2);
        for (int k = 0; k < s; ++k)
          contract(acc + (i64{k} * b + j) * n1, cube + off[k], copy, gather);
      }
    }
    // If the whole inner list was screened out, the accumulators are zero and the dot products can
    // be left out.
    if (!any) continue;
    for (int k = 0; k < s; ++k)
      for (int j = 0; j < b; ++j)
        for (int i = 0; i < a; ++i)
          out[(i64{k} * b + j) * a + i] +=
              dot(acc + (i64{k} * b + j) * n1, list1[r1].herm + i64{i} * n1);
  }
}

} // namespace molvane
