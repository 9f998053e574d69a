/*
 * Turns the primitives of one atom block into one-centre pair records whose vectors are scaled
 * back transforms of unit vectors. The list builders select primitives by nonzero set-1
 * coefficients, write the scalar fields, and only then size the vector block, because a slice's
 * length depends on its record's L. They do not write the vectors: the matching fill must run
 * after the build, and it finds the exponent and coefficient again through prim_a.
 * fit_prim_records_build takes every primitive and does both steps in one call.
 */
#include "integrals/kernels/fit_records.h"

#include "chem/basis.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/sph_transform.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

constexpr double two_pi_5_2 = 34.986836655249725; // 2 pi^(5/2)

prim_pair_record* records_alloc(std::int64_t n) {
  return static_cast<prim_pair_record*>(mem_alloc(mem_bytes(n, sizeof(prim_pair_record))));
}

double* doubles_alloc(std::int64_t n) {
  return static_cast<double*>(mem_alloc(mem_bytes(n, sizeof(double))));
}

// Largest |set-1 coefficient| of primitive q over the shells of type l.
double largest_of_l(const basis_atom_block& b, int q, int l) {
  // Keeps shells_cum[l + 1] in range: fit_records_build passes on the caller's l without comparing
  // it with lmax.
  if (l > b.lmax) return 0.0;
  const int first = b.shells_cum[l], count = b.shells_cum[l + 1] - first;
  return count > 0 ? vec_max_abs(b.coef[0] + std::int64_t{q} * b.nc + first, count) : 0.0;
}

void record_set(prim_pair_record& r, const basis_atom_block& b, int q, const double centre[3],
                int L) {
  // Resets the whole record first, so fields not set below hold their defaults instead of whatever
  // the pool memory contained.
  r = prim_pair_record{};
  const double a = b.exponent[q];
  r.p = a;
  // a sqrt(a) is a^(3/2): a = 4 gives 8 and K = 34.9868 / 8 = 4.3734.
  r.K = two_pi_5_2 / (a * std::sqrt(a));
  for (int i = 0; i < 3; ++i) r.P[i] = centre[i];
  r.L = L;
  r.prim_a = q;
}

// Gives the records [first, first + count) and the end record after them consecutive slices of
// `doubles` doubles each (per record, from slice(r)) of one new vector block.
template <class Slice> void slices_assign(prim_pair_record* first, int count, Slice slice) {
  // slice is called again in the second loop and must return the same length there. With one
  // vector per component, records of L = 0 and L = 1 take 1 and 3 * 4 = 12 doubles, so herm starts
  // at offsets 0 and 1 and the end record points at 13.
  std::int64_t total = 0;
  for (int r = 0; r < count; ++r) total += slice(first[r]);
  double* next = doubles_alloc(total);
  for (int r = 0; r < count; ++r) {
    first[r].herm = next;
    next += slice(first[r]);
  }
  // Writes one element past the count, which is why every record block is allocated with one extra
  // record. With count 0 this is the only record written.
  first[count] = prim_pair_record{};
  first[count].herm = next;
}

// The 2l+1 vectors of one record: the back transforms of f times the spherical unit vectors,
// vector m at herm + m n, n = n(l + extra_l) (only the order-l block written after clearing).
void expansion_write(double* herm, int l, int n, double f) {
  const int ns = 2 * l + 1;
  vec_fill(herm, 0.0, std::int64_t{ns} * n);
  // Sized for l up to kern_max_shell_l; a larger l would overrun it.
  double unit[2 * kern_max_shell_l + 1];
  for (int m = 0; m < ns; ++m) {
    vec_fill(unit, 0.0, ns);
    unit[m] = f;
    // The offset skips the orders below l. For l = 1 and n = 4 the three vectors start at 0, 4 and
    // 8, and their blocks occupy 1..3, 5..7 and 9..11.
    sph_transform(herm + std::int64_t{m} * n + packed_count(l - 1), unit, l, 1);
  }
}

// (1/(2a))^l by repeated products: a = 0.25 and l = 2 give 2 * 2 = 4; l = 0 gives 1.
double power_half_over(double a, int l) {
  double f = 1.0;
  for (int i = 0; i < l; ++i) f *= 0.5 / a;
  return f;
}

void fill_records(prim_pair_record* list, int count, const basis_atom_block& block, int l,
                  const double* coefficients_of_shell) {
  for (int r = 0; r < count; ++r) {
    const int q = list[r].prim_a;
    double f = power_half_over(block.exponent[q], l);
    // The pointer already stands at the shell's column, so stepping by nc reaches row q: with nc =
    // 3, shell 1 and q = 2 this reads coef[0][7].
    if (coefficients_of_shell) f = coefficients_of_shell[std::int64_t{q} * block.nc] * f;
    expansion_write(list[r].herm, l, packed_count(l), f);
  }
}

} // namespace

void fit_shell_records_build(prim_pair_record** lists_out, int* counts_out,
                             const basis_atom_block& block, const double centre[3], int vectors) {
  kern_check_shell_l("fit_shell_records_build", block);
  const int np = block.na, lmax = block.lmax;
  // Upper bound, since a primitive can appear once under each l: lmax = 2 and 5 primitives reserve
  // 16 records. Selected records are packed without gaps, and an l without any leaves lists_out[l]
  // equal to lists_out[l + 1].
  prim_pair_record* records = records_alloc(std::int64_t{lmax + 1} * np + 1);
  prim_pair_record* next = records;
  for (int l = 0; l <= lmax; ++l) {
    lists_out[l] = next;
    for (int q = 0; q < np; ++q)
      if (largest_of_l(block, q, l) != 0.0) record_set(*next++, block, q, centre, l);
    counts_out[l] = static_cast<int>(next - lists_out[l]);
  }
  lists_out[lmax + 1] = next;
  slices_assign(records, static_cast<int>(next - records), [&](const prim_pair_record& r) {
    return std::int64_t{vectors} * (2 * r.L + 1) * packed_count(r.L);
  });
}

void fit_shell_records_fill(prim_pair_record* const* lists, const int* counts,
                            const basis_atom_block& block) {
  for (int l = 0; l <= block.lmax; ++l) fill_records(lists[l], counts[l], block, l, nullptr);
}

void fit_records_build(prim_pair_record** list_out, int* count_out, const basis_atom_block& block,
                       const double centre[3], int l, int vectors) {
  kern_check_shell_l("fit_records_build", block);
  prim_pair_record* records = records_alloc(block.na + 1);
  int count = 0;
  for (int q = 0; q < block.na; ++q)
    if (largest_of_l(block, q, l) != 0.0) record_set(records[count++], block, q, centre, l);
  slices_assign(records, count, [&](const prim_pair_record& r) {
    return std::int64_t{vectors} * (2 * r.L + 1) * packed_count(r.L);
  });
  *list_out = records;
  *count_out = count;
}

void fit_records_fill(prim_pair_record* list, int count, const basis_atom_block& block, int l) {
  fill_records(list, count, block, l, nullptr);
}

void fit_shell_lists_contracted(prim_pair_record*** starts_out, int** counts_out,
                                const basis_atom_block& block, const double centre[3], int extra_l,
                                int vectors) {
  kern_check_shell_l("fit_shell_lists_contracted", block);
  const int nc = block.nc;
  auto** starts =
      static_cast<prim_pair_record**>(mem_alloc(mem_bytes(nc + 1, sizeof(prim_pair_record*))));
  std::int64_t uses = 0;
  // Must use the same test as the selection loop below, because this count is the exact size of
  // the record block. A primitive used by several shells is counted, and gets a record, once for
  // each.
  for (std::int64_t i = 0; i < std::int64_t{block.na} * nc; ++i) uses += block.coef[0][i] != 0.0;
  prim_pair_record* records = records_alloc(uses + 1);
  auto* counts = static_cast<int*>(mem_alloc(mem_bytes(nc, sizeof(int))));
  prim_pair_record* next = records;
  for (int s = 0; s < nc; ++s) {
    starts[s] = next;
    for (int q = 0; q < block.na; ++q)
      if (block.coef[0][std::int64_t{q} * nc + s] != 0.0)
        record_set(*next++, block, q, centre, block.shell_l[s]);
    counts[s] = static_cast<int>(next - starts[s]);
  }
  // The fill takes each list's length from starts[s + 1] - starts[s], so the last shell needs this
  // entry.
  starts[nc] = next;
  slices_assign(records, static_cast<int>(next - records), [&](const prim_pair_record& r) {
    return std::int64_t{vectors} * (2 * r.L + 1) * packed_count(r.L + extra_l);
  });
  *starts_out = starts;
  *counts_out = counts;
}

void fit_shell_lists_contracted_fill(prim_pair_record* const* starts,
                                     const basis_atom_block& block) {
  for (int s = 0; s < block.nc; ++s)
    fill_records(starts[s], static_cast<int>(starts[s + 1] - starts[s]), block, block.shell_l[s],
                 block.coef[0] + s);
}

void fit_prim_records_build(prim_pair_record** list_out, const double centre[3],
                            const basis_atom_block& block) {
  kern_check_shell_l("fit_prim_records_build", block);
  const int np = block.na;
  // For lowest l = 0 this sums 2l + 1 over l = 0..L, for example 1 + 3 + 5 = 9 at L = 2. The fill
  // loop below chooses its first l by the same test; the two must agree or vec would not end at
  // the next record's slice.
  auto vector_count = [&](int q) {
    const int L = block.max_l[q];
    return block.min_l[q] == 0 ? (L + 1) * (L + 1) : 2 * L + 1;
  };
  prim_pair_record* records = records_alloc(np + 1);
  for (int q = 0; q < np; ++q) {
    prim_pair_record& r = records[q];
    r = prim_pair_record{};
    r.p = block.exponent[q];
    r.K = 1.0;
    for (int i = 0; i < 3; ++i) r.P[i] = centre[i];
    r.L = block.max_l[q];
  }
  slices_assign(records, np, [&](const prim_pair_record& r) {
    // Recovers q from the record's address, which works only because slices_assign passes
    // references to the array elements, not copies.
    return std::int64_t{vector_count(static_cast<int>(&r - records))} * packed_count(r.L);
  });
  for (int q = 0; q < np; ++q) {
    prim_pair_record& r = records[q];
    const double a = r.p;
    const int L = r.L, n = packed_count(L);
    // g[l] = a^(-3/2) (1/(2a))^l, built by recurrence: a = 0.25 gives 8, 16, 32.
    double g[kern_max_shell_l + 1];
    g[0] = 1.0 / (a * std::sqrt(a));
    for (int i = 1; i <= L; ++i) g[i] = g[i - 1] / (2 * a);
    vec_fill(r.herm, 0.0, std::int64_t{vector_count(q)} * n);
    double* vec = r.herm;
    double unit[2 * kern_max_shell_l + 1];
    for (int l = block.min_l[q] == 0 ? 0 : L; l <= L; ++l)
      for (int m = 0; m <= 2 * l; ++m, vec += n) {
        vec_fill(unit, 0.0, 2 * l + 1);
        unit[m] = g[l];
        // Vectors have the stride n of the largest order L, but the block position follows l: at L
        // = 2 a vector has 10 entries, with l = 1 at 1..3 and l = 2 at 4..9.
        sph_transform(vec + packed_count(l - 1), unit, l, 1);
      }
  }
  *list_out = records;
}

} // namespace molvane
