/*
 * Screens the primitive pairs of two centres and lays out the surviving records with zeroed room
 * for their Hermite vectors. The build takes two passes: the first writes the surviving records
 * and sums their sizes, the second hands out slices of a workspace allocated once that sum is
 * known. The vectors are still zero on return. The overload for atom blocks only repackages their
 * fields and forwards.
 */
#include "integrals/kernels/pair_list.h"

#include "chem/basis.h"
#include "integrals/kernels/packed_order.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

constexpr double two_pi_5_2 = 2 * 17.493418327624862; // 2 pi^(5/2)

} // namespace

void pair_list_build(prim_pair_record** list_out, int* count_out, const double centre_a[3],
                     const double centre_b[3], const pair_basis_block& block_a,
                     const pair_basis_block& block_b, int extra_l, int vectors, int second_set,
                     double threshold) {
  const double ab[3] = {centre_a[0] - centre_b[0], centre_a[1] - centre_b[1],
                        centre_a[2] - centre_b[2]};
  const double ab2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
  const bool one_centre = ab2 <= pair_same_centre;

  // The extra slot holds the end record when no pair is dropped; the product is formed in 64 bits
  // so that large blocks cannot overflow an int.
  const std::int64_t room = std::int64_t{block_a.primitives} * block_b.primitives + 1;
  auto* list = static_cast<prim_pair_record*>(
      mem_alloc(room * static_cast<std::int64_t>(sizeof(prim_pair_record))));
  int count = 0;
  std::int64_t total = 0; // Hermite doubles of one set over all records
  for (int j = 0; j < block_b.primitives; ++j) {
    const double b = block_b.exponents[j];
    const double cb =
        vec_max_abs(block_b.coefficients + std::int64_t{j} * block_b.shells, block_b.shells);
    for (int k = 0; k < block_a.primitives; ++k) {
      const double a = block_a.exponents[k];
      const double ca =
          vec_max_abs(block_a.coefficients + std::int64_t{k} * block_a.shells, block_a.shells);
      const double p = a + b;
      const double v = a * b * ab2 / p;
      if (v > pair_exponent_cutoff) continue;
      const double K = two_pi_5_2 * std::exp(-v) / (p * std::sqrt(p));
      // The strict comparison keeps a pair that just meets the threshold, and threshold 0 drops
      // nothing here. The one-centre exemption also keeps pairs whose coefficients are all zero.
      if (threshold > std::fabs(K * ca * cb) && !one_centre) continue;
      prim_pair_record& r = list[count++];
      r.p = p;
      r.K = K;
      for (int i = 0; i < 3; ++i) r.P[i] = (a * centre_a[i] + b * centre_b[i]) / p;
      r.L = block_a.max_l[k] + block_b.max_l[j] + extra_l;
      r.prim_a = k;
      r.prim_b = j;
      total += packed_count(r.L);
    }
  }
  *count_out = count;
  if (count == 0) {
    // The workspace has not been taken yet, so the records are the only block to give back.
    mem_free(list);
    *list_out = nullptr;
    return;
  }
  const int sets = second_set ? 2 : 1;
  const std::int64_t doubles = total * vectors * sets;
  auto* work = static_cast<double*>(mem_alloc(doubles * static_cast<std::int64_t>(sizeof(double))));
  vec_fill(work, 0.0, doubles);
  double* next = work;
  for (int i = 0; i < count; ++i) {
    const std::int64_t set = std::int64_t{vectors} * packed_count(list[i].L);
    list[i].herm = next;
    // With vectors = 1 and L = 2 a set is 10 doubles, so herm2 starts 10 after herm and the next
    // record 20 after it.
    list[i].herm2 = second_set ? next + set : next;
    next += set * sets;
  }
  prim_pair_record& end = list[count];
  end = prim_pair_record{};
  end.herm = next;
  end.herm2 = next;
  *list_out = list;
}

pair_basis_block pair_basis_block_of(const basis_atom_block& block) {
  return {block.na, block.nc, block.exponent, block.coef[0], block.max_l};
}

void pair_list_build(prim_pair_record** list_out, int* count_out, const double centre_a[3],
                     const double centre_b[3], const basis_atom_block& block_a,
                     const basis_atom_block& block_b, int extra_l, int vectors, int second_set,
                     double threshold) {
  pair_list_build(list_out, count_out, centre_a, centre_b, pair_basis_block_of(block_a),
                  pair_basis_block_of(block_b), extra_l, vectors, second_set, threshold);
}

} // namespace molvane
