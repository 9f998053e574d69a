/*
 * Builds primitive-pair lists for two shells given as plain exponent and coefficient arrays, and
 * computes their Hermite vectors. For two centres the work takes two calls: pair_list_nddo screens
 * the pairs and hands out vector slices, then pair_hermite_nddo or pair_hermite_nddo_grad writes
 * the slices and normalises through the shared fill. The second call must get the same arrays,
 * centres and shell types, because a record keeps only primitive indices. For one centre
 * pair_hermite_nddo_b does everything at once, with neither screening nor normalisation.
 */
#include "integrals/kernels/pair_lists_nddo.h"

#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/kernels/tables_1d.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double two_pi_5_2 = 34.986836655249725; // 2 pi^(5/2)

prim_pair_record* records_alloc(i64 count) {
  return static_cast<prim_pair_record*>(mem_alloc(mem_bytes(count, sizeof(prim_pair_record))));
}

double* vectors_alloc(i64 doubles) {
  return static_cast<double*>(mem_alloc(mem_bytes(doubles, sizeof(double))));
}

pair_sph_tables cart_of() {
  pair_sph_tables c{};
  cart_tables_get(&c.x, &c.y, &c.z, &c.inverse, nullptr);
  return c;
}

// Fills and normalises every record of a pair_list_nddo list with the variant's vectors.
void fill(pair_variant v, const char* who, prim_pair_record* list, const double* A, const double* B,
          const double* ea, const double* eb, const double* ca, const double* cb, int la, int lb,
          int count) {
  // The order checks run before the empty-list return, so an unsupported shell type is reported
  // even when screening left no pair.
  kern_check_l(who, la);
  kern_check_l(who, lb);
  pair_fill_check_order(who, la, lb, pair_variant_extra_l(v));
  if (count <= 0) return;
  const pair_sph_tables cart = cart_of();
  // One scratch block serves all records; each record overwrites the tables of the one before.
  mem_array<double> work(i64{pair_fill_table_count(v)} * e1d_size);
  // Vectors per record: for the grad variant with la = 1, lb = 0 this is 7 * 3 * 1 = 21, each
  // packed_count(r.L) long.
  const i64 per = i64{pair_variant_vectors(v)} * (2 * la + 1) * (2 * lb + 1);
  for (int i = 0; i < count; ++i) {
    prim_pair_record& r = list[i];
    const double s =
        pair_fill_record(r, v, ea[r.prim_a], eb[r.prim_b], A, B, la, lb, work.data(), cart);
    const double c = ca[r.prim_a] * cb[r.prim_b];
    // Only the sign of c stays in the vectors; its size moves to K, so K times vector still
    // carries c. With c = -0.5 and s = 2 the vectors are multiplied by -0.5 and K by 1, product
    // -0.5. The division needs c nonzero, which pair_list_nddo guarantees by dropping zero
    // weights. K is scaled in place, so a list is filled once.
    vec_scale(r.herm, c / (s * std::fabs(c)), per * packed_count(r.L));
    r.K *= s * std::fabs(c);
  }
}

} // namespace

void pair_list_nddo(prim_pair_record** list_out, int* count_out, const double centre_a[3],
                    const double centre_b[3], const double* exponents_a, const double* exponents_b,
                    const double* coefficients_a, const double* coefficients_b, int nA, int nB,
                    int la, int lb, int extra_l, int vectors, double threshold) {
  kern_check_l("pair_list_nddo", la);
  kern_check_l("pair_list_nddo", lb);
  const double cut = pair_screen_cut(threshold);
  const double d[3] = {centre_a[0] - centre_b[0], centre_a[1] - centre_b[1],
                       centre_a[2] - centre_b[2]};
  const double ab2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  // Room for every pair plus the end record, since the number of survivors is known only after the
  // loop.
  prim_pair_record* list = records_alloc(i64{nA} * nB + 1);
  int count = 0;
  for (int j = 0; j < nB; ++j)
    for (int i = 0; i < nA; ++i) {
      const double a = exponents_a[i], b = exponents_b[j], p = a + b;
      const double w = coefficients_a[i] * coefficients_b[j];
      if (w == 0.0) continue;
      const double v = a * b * ab2 / p;
      // Tested before exp is evaluated. At threshold 1e-10 the cut is about 23.03, so two
      // exponents of 1 (v = |AB|^2 / 2) are dropped once |AB|^2 exceeds about 46.05.
      if (v > cut) continue;
      const double K = two_pi_5_2 * std::exp(-v) / (p * std::sqrt(p));
      // With a threshold of 0 or below this never drops a pair; the exponent test alone then
      // screens.
      if (std::fabs(w * K) < threshold) continue;
      prim_pair_record& r = list[count++];
      r = prim_pair_record{};
      r.p = p;
      r.K = K;
      for (int x = 0; x < 3; ++x) r.P[x] = (a * centre_a[x] + b * centre_b[x]) / p;
      r.L = la + lb + extra_l;
      r.prim_a = i;
      r.prim_b = j;
    }
  *count_out = count;
  if (count == 0) {
    mem_free(list);
    *list_out = nullptr;
    return;
  }
  // The slice length is the same for all records because la, lb and extra_l are fixed for the
  // list.
  const i64 slice = i64{vectors} * (2 * la + 1) * (2 * lb + 1) * packed_count(la + lb + extra_l);
  double* next = vectors_alloc(slice * count);
  // herm and herm2 share one slice here, so what is written through one is read through the other.
  for (int r = 0; r < count; ++r, next += slice) list[r].herm = list[r].herm2 = next;
  list[count] = prim_pair_record{};
  list[count].herm = next;
  *list_out = list;
}

void pair_hermite_nddo(prim_pair_record* list, const double centre_a[3], const double centre_b[3],
                       const double* exponents_a, const double* exponents_b,
                       const double* coefficients_a, const double* coefficients_b, int la, int lb,
                       int count) {
  fill(pair_variant::values, "pair_hermite_nddo", list, centre_a, centre_b, exponents_a,
       exponents_b, coefficients_a, coefficients_b, la, lb, count);
}

void pair_hermite_nddo_grad(prim_pair_record* list, const double centre_a[3],
                            const double centre_b[3], const double* exponents_a,
                            const double* exponents_b, const double* coefficients_a,
                            const double* coefficients_b, int la, int lb, int count) {
  fill(pair_variant::grad, "pair_hermite_nddo_grad", list, centre_a, centre_b, exponents_a,
       exponents_b, coefficients_a, coefficients_b, la, lb, count);
}

void pair_hermite_nddo_b(prim_pair_record** list_out, const double centre[3],
                         const double* exponents_a, const double* exponents_b,
                         const double* coefficients_a, const double* coefficients_b, int nA, int nB,
                         int la, int lb) {
  kern_check_l("pair_hermite_nddo_b", la);
  kern_check_l("pair_hermite_nddo_b", lb);
  // Pairs with a zero coefficient stay in the list, so record j nA + i is always the pair (i, j).
  // With nA or nB zero the caller still gets a block holding the end record, not a null list.
  const int count = nA * nB;
  const int L = la + lb, n = packed_count(L);
  const i64 slice = i64{2 * la + 1} * (2 * lb + 1) * n;
  prim_pair_record* list = records_alloc(i64{count} + 1);
  double* next = vectors_alloc(slice * count);
  {
    mem_array<double> tables(3 * i64{e1d_size});
    const pair_sph_tables cart = cart_of();
    double* E[3] = {tables.data(), tables.data() + e1d_size, tables.data() + 2 * e1d_size};
    int r = 0;
    for (int j = 0; j < nB; ++j)
      for (int i = 0; i < nA; ++i, ++r) {
        prim_pair_record& rec = list[r];
        rec = prim_pair_record{};
        const double p = exponents_b[j] + exponents_a[i];
        rec.p = p;
        // Both functions sit on one centre, so |AB|^2 = 0 and the factor exp(-v) is 1.
        rec.K = two_pi_5_2 / (p * std::sqrt(p));
        for (int x = 0; x < 3; ++x) rec.P[x] = centre[x];
        rec.L = L;
        rec.prim_a = i;
        rec.prim_b = j;
        rec.herm = rec.herm2 = next;
        // P coincides with both centres, so the displacements are zero and the three axes get
        // tables from identical arguments.
        for (int x = 0; x < 3; ++x) hermite_e1d_table(E[x], la, lb, 0.0, 0.0, p);
        pair_sph_hermite(rec.herm, {E[0], E[1], E[2]}, cart, n, la, lb);
        // The coefficients go straight into the vectors and K stays bare; nothing is divided, so a
        // zero product just gives zero vectors.
        vec_scale(rec.herm, coefficients_a[i] * coefficients_b[j], slice);
        next += slice;
      }
  }
  list[count] = prim_pair_record{};
  list[count].herm = next;
  *list_out = list;
}

} // namespace molvane
