/*
 * Builds primitive-pair lists grouped in four ways: per contracted shell pair, for one pair of
 * shell types, for all shell types of two atoms, and as one list whose records span several shell
 * types. All share one screening routine and differ in the weight they pass it and in whether
 * pairs on one centre are exempt. Each build first appends the surviving records, then takes one
 * workspace and deals it out in record order. The first three leave the vectors unfilled; the last
 * also computes and normalises them.
 */
#include "integrals/kernels/pair_lists.h"

#include "chem/basis.h"
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/tables_1d.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

constexpr double two_pi_5_2 = 2 * 17.493418327624862; // 2 pi^(5/2)

struct pair_geometry {
  const double* A;
  const double* B;
  double ab2;
  double cut;
  bool one_centre;
};

pair_geometry geometry_make(const double* A, const double* B, double threshold) {
  const double d[3] = {A[0] - B[0], A[1] - B[1], A[2] - B[2]};
  const double ab2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  return {A, B, ab2, pair_screen_cut(threshold), ab2 <= pair_same_centre};
}

// The screening of one candidate with weight w (nonzero): true and the record's p, K, P written
// when the pair is kept.
bool pair_keep(prim_pair_record& r, const pair_geometry& g, double a, double b, double w,
               double threshold, bool one_centre_exempt) {
  const double p = a + b;
  const double v = a * b * g.ab2 / p;
  // This cut ignores the weight and comes before the one-centre exemption. For a positive
  // threshold it drops pairs with exp(-v) below the threshold before the exponential is evaluated.
  if (v > g.cut) return false;
  const double K = two_pi_5_2 * std::exp(-v) / (p * std::sqrt(p));
  // Only the size of w counts, so signed coefficient products may be passed. A rejected pair
  // leaves r untouched, and the caller offers the same slot to the next candidate.
  if (!(one_centre_exempt && g.one_centre) && threshold > std::fabs(w * K)) return false;
  r.p = p;
  r.K = K;
  for (int i = 0; i < 3; ++i) r.P[i] = (a * g.A[i] + b * g.B[i]) / p;
  return true;
}

prim_pair_record* records_alloc(std::int64_t count) {
  return static_cast<prim_pair_record*>(
      mem_alloc(count * static_cast<std::int64_t>(sizeof(prim_pair_record))));
}

double* vectors_alloc(std::int64_t doubles) {
  return static_cast<double*>(mem_alloc(doubles * static_cast<std::int64_t>(sizeof(double))));
}

// Doubles taken by all vectors of one record: vectors = 4, la = 1, lb = 0 and L = 2 give 4 * 3 * 1
// * 10 = 120. Sizing and dealing out both use it, which keeps them in step.
std::int64_t slice(int vectors, int la, int lb, int L) {
  return std::int64_t{vectors} * (2 * la + 1) * (2 * lb + 1) * packed_count(L);
}

// The records of one (la, lb) shell-type pair appended at list[count...]; returns the new count.
int shell_pairs(prim_pair_record* list, int count, const basis_atom_block& A,
                const basis_atom_block& B, const pair_geometry& g, int la, int lb, int extra_l,
                double threshold) {
  for (int j = 0; j < B.na; ++j) {
    const double mb = pair_largest_coefficient(B, j, lb, 1);
    // Zero means primitive j has no nonzero set-1 coefficient in a shell of type lb. The explicit
    // skip matters because the threshold test exempts pairs on one centre and would keep it there.
    if (mb == 0) continue;
    for (int i = 0; i < A.na; ++i) {
      const double ma = pair_largest_coefficient(A, i, la, 1);
      if (ma == 0) continue;
      prim_pair_record& r = list[count];
      if (!pair_keep(r, g, A.exponent[i], B.exponent[j], ma * mb, threshold, true)) continue;
      r.L = la + lb + extra_l;
      r.prim_a = i;
      r.prim_b = j;
      r.herm = r.herm2 = nullptr;
      ++count;
    }
  }
  return count;
}

} // namespace

double pair_screen_cut(double threshold) {
  // A threshold of 1e-10 gives a cut of about 23.03. Zero or negative thresholds have no usable
  // logarithm and get a fixed cut, so very distant pairs are dropped even then.
  return threshold > 0 ? -std::log(threshold) : 50.0;
}

// Takes four blocks in the order starts, records, counts, vectors, even when no pair survives, so
// the end record always exists. A primitive pair gets one record per shell pair that keeps it,
// screened with that shell pair's own coefficient product.
void pair_lists_by_contraction(prim_pair_record*** starts_out, int** counts_out,
                               const basis_atom_block& block_a, const basis_atom_block& block_b,
                               const double centre_a[3], const double centre_b[3], int extra_l,
                               int vectors, double threshold) {
  const pair_geometry g = geometry_make(centre_a, centre_b, threshold);
  const int nA = block_a.nc, nB = block_b.nc;
  const std::int64_t lists = std::int64_t{nA} * nB;
  auto** starts = static_cast<prim_pair_record**>(
      mem_alloc((lists + 1) * static_cast<std::int64_t>(sizeof(prim_pair_record*))));
  // At most one record arises per pair of nonzero set-1 coefficients, so each block's uses must be
  // at least its number of nonzero entries; the extra slot is for the end record.
  prim_pair_record* const records = records_alloc(std::int64_t{block_a.uses} * block_b.uses + 1);
  auto* counts = static_cast<int*>(mem_alloc(lists * static_cast<std::int64_t>(sizeof(int))));
  int count = 0;
  std::int64_t total = 0;
  starts[0] = records;
  for (int jb = 0; jb < nB; ++jb)
    for (int ia = 0; ia < nA; ++ia) {
      // With nA = 3, shells ia = 2 and jb = 1 give k = 5. k grows by one per step, so each list
      // begins where the previous one ends.
      const int k = jb * nA + ia, first = count;
      const int la = block_a.shell_l[ia], lb = block_b.shell_l[jb];
      for (int j = 0; j < block_b.na; ++j) {
        const double cb = block_b.coef[0][std::int64_t{j} * nB + jb];
        if (cb == 0.0) continue;
        for (int i = 0; i < block_a.na; ++i) {
          const double ca = block_a.coef[0][std::int64_t{i} * nA + ia];
          if (ca == 0.0) continue;
          prim_pair_record& r = records[count];
          if (!pair_keep(r, g, block_a.exponent[i], block_b.exponent[j], ca * cb, threshold, false))
            continue;
          r.L = la + lb + extra_l;
          r.prim_a = i;
          r.prim_b = j;
          total += slice(vectors, la, lb, r.L);
          ++count;
        }
      }
      counts[k] = count - first;
      // Equal neighbouring entries mark an empty list; the last entry, starts[nA * nB], addresses
      // the end record.
      starts[k + 1] = records + count;
    }
  double* next = vectors_alloc(total);
  for (int jb = 0; jb < nB; ++jb)
    for (int ia = 0; ia < nA; ++ia)
      for (prim_pair_record* x = starts[jb * nA + ia]; x != starts[jb * nA + ia + 1]; ++x) {
        x->herm = x->herm2 = next;
        next += slice(vectors, block_a.shell_l[ia], block_b.shell_l[jb], x->L);
      }
  records[count] = prim_pair_record{};
  records[count].herm = records[count].herm2 = next;
  *starts_out = starts;
  *counts_out = counts;
}

// Bytes of the four blocks taken by pair_lists_by_contraction if screening dropped no pair with
// nonzero coefficients, each rounded up to a multiple of 64 (65 becomes 128). The terms must
// follow any change to those allocations.
std::int64_t pair_lists_by_contraction_room(const basis_atom_block& block_a,
                                            const basis_atom_block& block_b, int extra_l,
                                            int vectors) {
  auto span = [](std::int64_t bytes) { return (bytes + 63) / 64 * 64; };
  auto used = [](const basis_atom_block& block, int shell) {
    std::int64_t n = 0;
    for (int i = 0; i < block.na; ++i)
      n += block.coef[0][std::int64_t{i} * block.nc + shell] != 0.0;
    return n;
  };
  const int nA = block_a.nc, nB = block_b.nc;
  const std::int64_t lists = std::int64_t{nA} * nB;
  std::int64_t doubles = 0;
  for (int jb = 0; jb < nB; ++jb) {
    const std::int64_t pb = used(block_b, jb);
    const int lb = block_b.shell_l[jb];
    for (int ia = 0; ia < nA; ++ia) {
      const int la = block_a.shell_l[ia];
      doubles += used(block_a, ia) * pb * slice(vectors, la, lb, la + lb + extra_l);
    }
  }
  return span((lists + 1) * static_cast<std::int64_t>(sizeof(prim_pair_record*))) +
         span((std::int64_t{block_a.uses} * block_b.uses + 1) *
              static_cast<std::int64_t>(sizeof(prim_pair_record))) +
         span(lists * static_cast<std::int64_t>(sizeof(int))) +
         span(doubles * static_cast<std::int64_t>(sizeof(double)));
}

void pair_list_shell(prim_pair_record** list_out, int* count_out, const basis_atom_block& block_a,
                     const basis_atom_block& block_b, const double centre_a[3],
                     const double centre_b[3], int la, int lb, int extra_l, int vectors,
                     double threshold) {
  const pair_geometry g = geometry_make(centre_a, centre_b, threshold);
  prim_pair_record* const list = records_alloc(std::int64_t{block_a.na} * block_b.na + 1);
  const int count = shell_pairs(list, 0, block_a, block_b, g, la, lb, extra_l, threshold);
  *count_out = count;
  if (count == 0) {
    mem_free(list);
    *list_out = nullptr;
    return;
  }
  const std::int64_t each = slice(vectors, la, lb, la + lb + extra_l);
  double* work = vectors_alloc(count * each);
  for (int i = 0; i < count; ++i) list[i].herm = list[i].herm2 = work + i * each;
  *list_out = list;
}

void pair_lists_by_shell(prim_pair_record** lists_out, int* counts_out,
                         const basis_atom_block& block_a, const basis_atom_block& block_b,
                         const double centre_a[3], const double centre_b[3], int extra_l,
                         int vectors, double threshold) {
  const pair_geometry g = geometry_make(centre_a, centre_b, threshold);
  prim_pair_record* const list = records_alloc(
      std::int64_t{block_a.na} * block_b.na * (block_a.lmax + 1) * (block_b.lmax + 1) + 1);
  // The table is 10 by 10 with lb as the row, so both lmax values must not exceed 9; la = 2, lb =
  // 1 lands at 12. Entries beyond the blocks' lmax remain null with count 0.
  for (int i = 0; i < 100; ++i) lists_out[i] = nullptr, counts_out[i] = 0;
  int count = 0;
  std::int64_t total = 0;
  for (int lb = 0; lb <= block_b.lmax; ++lb)
    for (int la = 0; la <= block_a.lmax; ++la) {
      lists_out[lb * 10 + la] = list + count;
      const int first = count;
      count = shell_pairs(list, count, block_a, block_b, g, la, lb, extra_l, threshold);
      counts_out[lb * 10 + la] = count - first;
      total += (count - first) * slice(vectors, la, lb, la + lb + extra_l);
    }
  if (count == 0) {
    mem_free(list);
    lists_out[0] = nullptr;
    return;
  }
  double* next = vectors_alloc(total);
  for (int lb = 0; lb <= block_b.lmax; ++lb)
    for (int la = 0; la <= block_a.lmax; ++la) {
      prim_pair_record* l = lists_out[lb * 10 + la];
      const std::int64_t each = slice(vectors, la, lb, la + lb + extra_l);
      for (int i = 0; i < counts_out[lb * 10 + la]; ++i, next += each)
        l[i].herm = l[i].herm2 = next;
    }
}

// Each primitive pair gets at most one record, covering several shell types at once, so its weight
// is the product of the two largest coefficients over whole rows. Pairs on one centre are not
// exempt from the threshold.
void pair_lists_rihf(prim_pair_record** list_out, int* count_out, const double centre_a[3],
                     const double centre_b[3], const basis_atom_block& block_a,
                     const basis_atom_block& block_b, double threshold) {
  pair_fill_check_order("pair_lists_rihf", block_a.lmax, block_b.lmax, 0);
  const pair_geometry g = geometry_make(centre_a, centre_b, threshold);
  prim_pair_record* const list = records_alloc(std::int64_t{block_a.na} * block_b.na + 1);
  auto signed_largest = [](const basis_atom_block& X, int q) {
    const double* row = X.coef[0] + std::int64_t{q} * X.nc;
    return row[vec_argmax_abs(row, X.nc)];
  };
  // With min_l = 0 a primitive counts every l up to max_l, 1 + 3 + 5 = 9 functions for max_l = 2;
  // otherwise it counts max_l alone, here 5. The fill loops below must apply the same rule, or the
  // vectors would not match the room counted for them.
  auto functions = [](const basis_atom_block& X, int q) {
    const int l = X.max_l[q];
    return X.min_l[q] == 0 ? (l + 1) * (l + 1) : 2 * l + 1;
  };
  int count = 0;
  std::int64_t total = 0;
  for (int j = 0; j < block_b.na; ++j) {
    const double mb = signed_largest(block_b, j);
    if (mb == 0) continue; // a zero weight is never listed, whatever the threshold
    for (int i = 0; i < block_a.na; ++i) {
      const double ma = signed_largest(block_a, i);
      if (ma == 0) continue;
      prim_pair_record& r = list[count];
      if (!pair_keep(r, g, block_a.exponent[i], block_b.exponent[j], ma * mb, threshold, false))
        continue;
      r.L = block_a.max_l[i] + block_b.max_l[j];
      r.prim_a = i;
      r.prim_b = j;
      total += std::int64_t{functions(block_a, i)} * functions(block_b, j) * packed_count(r.L);
      ++count;
    }
  }
  *count_out = count;
  if (count == 0) {
    mem_free(list);
    *list_out = nullptr;
    return;
  }
  double* next = vectors_alloc(total);
  pair_sph_tables cart{};
  cart_tables_get(&cart.x, &cart.y, &cart.z, &cart.inverse, nullptr);
  mem_array<double> tables(3 * std::int64_t{e1d_size});
  double* E[3] = {tables.data(), tables.data() + e1d_size, tables.data() + 2 * e1d_size};
  for (int k = 0; k < count; ++k) {
    prim_pair_record& r = list[k];
    const int i = r.prim_a, j = r.prim_b;
    const int lai = block_a.max_l[i], lbj = block_b.max_l[j];
    for (int x = 0; x < 3; ++x)
      hermite_e1d_table(E[x], lai, lbj, centre_a[x] - r.P[x], centre_b[x] - r.P[x], r.p);
    // All blocks of the record use the length of its highest order, so one self-estimate and one
    // scaling can run over them as consecutive vectors.
    const int n = packed_count(r.L);
    r.herm = r.herm2 = next;
    const int low_a = block_a.min_l[i] == 0 ? 0 : lai, low_b = block_b.min_l[j] == 0 ? 0 : lbj;
    // When both primitives span l = 0 and 1, the four blocks hold 1 + 3 + 3 + 9 = 16 vectors, the
    // product of the two function counts.
    for (int lb = low_b; lb <= lbj; ++lb)
      for (int la = low_a; la <= lai; ++la) {
        pair_sph_hermite(next, e1d_axes{E[0], E[1], E[2]}, cart, n, la, lb);
        next += std::int64_t{2 * la + 1} * (2 * lb + 1) * n;
      }
    const std::int64_t vectors = std::int64_t{functions(block_a, i)} * functions(block_b, j);
    const double s = pair_hermite_self_estimate(r.herm, r.p, r.L, static_cast<int>(vectors));
    // The scaling leaves K times a vector unchanged. Largest coefficients -2 and 3 give m = -6:
    // the vectors are divided by -6s and K is multiplied by it, so K can be negative and its
    // magnitude is what measures the record.
    const double m = signed_largest(block_a, i) * signed_largest(block_b, j);
    vec_scale(r.herm, 1 / (s * m), vectors * n);
    r.K *= s * m;
  }
  list[count] = prim_pair_record{};
  list[count].herm = list[count].herm2 = next;
  *list_out = list;
}

} // namespace molvane
