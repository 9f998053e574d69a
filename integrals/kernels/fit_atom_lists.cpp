/*
 * Converts between fit-space vectors, stored by spherical shell, and Hermite vectors attached to
 * the primitives of one fitting atom. fit_prim_lists_build lays out two record lists over shared
 * storage and can load coefficients into them; with none given, the zeroed vectors are ready to
 * collect kernel results. fit_prim_lists_fill goes the opposite way, folding list 2 into list 1
 * and then transforming to shells. Both use the same scale factors and skip the same zero
 * coefficients, which keeps them transposes of each other.
 */
#include "integrals/kernels/fit_atom_lists.h"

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

constexpr int max_l = kern_max_shell_l;
// The blocks for l = 0..max_l fill this exactly, since the sum of 2l+1 is (max_l+1)^2; l = 2, for
// example, takes slots 4 to 8.
constexpr int sph_scratch = (max_l + 1) * (max_l + 1); // blocks of 2l+1 at l^2

void scale_factors(double* f, double a, int L) {
  f[0] = 1.0 / (a * std::sqrt(a));
  for (int l = 1; l <= L; ++l) f[l] = f[l - 1] / (2 * a);
}

} // namespace

void fit_prim_lists_build(prim_pair_record** list1_out, prim_pair_record** list2_out,
                          int* count_out, const double position[3], const basis_atom_block& block,
                          const double* coefficients, int nvec) {
  kern_check_shell_l("fit_prim_lists_build", block);
  const int np = block.na;
  auto* list1 = static_cast<prim_pair_record*>(
      mem_alloc(mem_bytes(2 * (std::int64_t{np} + 1), sizeof(prim_pair_record))));
  prim_pair_record* list2 = list1 + np + 1;
  *list1_out = list1;
  if (list2_out) *list2_out = list2;
  *count_out = np;

  std::int64_t sum1 = 0, sum2 = 0;
  int M = 0;
  // Walking down from the last primitive makes M the maximum over i and everything after it: max_l
  // of 2, 3, 1 gives list 2 orders 3, 3, 1.
  for (int i = np - 1; i >= 0; --i) {
    const int L = block.max_l[i];
    if (L > M) M = L;
    list1[i] = prim_pair_record{};
    list2[i] = prim_pair_record{};
    list1[i].L = L;
    list2[i].L = M;
    sum1 += packed_count(L);
    sum2 += packed_count(M);
  }
  const std::int64_t total = (sum1 + sum2) * nvec;
  auto* work = static_cast<double*>(mem_alloc(mem_bytes(total, sizeof(double))));
  vec_fill(work, 0.0, total);
  double* next = work;
  for (prim_pair_record* list : {list1, list2}) {
    for (int i = 0; i < np; ++i) {
      prim_pair_record& r = list[i];
      if (list == list1) r.p = block.exponent[i];
      r.K = 1.0;
      for (int c = 0; c < 3; ++c) r.P[c] = position[c];
      r.herm = r.herm2 = next;
      next += std::int64_t{nvec} * packed_count(r.L);
    }
    list[np] = prim_pair_record{};
    list[np].herm = list[np].herm2 = next;
  }
  if (!coefficients) return;

  const int nc = block.nc, nF = block.nf;
  double f[max_l + 1], sph[sph_scratch];
  for (int i = 0; i < np; ++i) {
    const int L = list1[i].L, n = packed_count(L);
    scale_factors(f, block.exponent[i], L);
    for (int v = 0; v < nvec; ++v) {
      vec_fill(sph, 0.0, (L + 1) * (L + 1));
      const double* x = coefficients + std::int64_t{v} * nF;
      for (int s = 0; s < nc; ++s) {
        const double c = block.coef[0][std::int64_t{i} * nc + s];
        // Besides saving work, this skip matters for bounds: L covers only shells with a nonzero
        // coefficient, so a skipped shell may have l > L, where f is not set and sph is not
        // cleared.
        if (c == 0.0) continue;
        const int l = block.shell_l[s];
        vec_axpy(sph + l * l, x + block.shell_first[s], c * f[l], 2 * l + 1);
      }
      double* vec = list1[i].herm + std::int64_t{v} * n;
      for (int l = 0; l <= L; ++l) sph_transform(vec + packed_count(l - 1), sph + l * l, l, 1);
    }
    // Record i of list 1 is complete by now. Since M_j >= L_i for j <= i and lower orders come
    // first, its n entries match the start of the longer list 2 vector.
    for (int j = 0; j <= i; ++j)
      for (int v = 0; v < nvec; ++v)
        vec_axpy(list2[j].herm + std::int64_t{v} * packed_count(list2[j].L),
                 list1[i].herm + std::int64_t{v} * n, 1.0, n);
  }
}

void fit_prim_lists_fill(const prim_pair_record* list1, const prim_pair_record* list2,
                         const basis_atom_block& block, double* out, int nvec) {
  kern_check_shell_l("fit_prim_lists_fill", block);
  const int np = block.na, nc = block.nc, nF = block.nf;
  vec_fill(out, 0.0, std::int64_t{nvec} * nF);
  double f[max_l + 1], sph[sph_scratch];
  for (int i = 0; i < np; ++i) {
    const int L = list1[i].L, n = packed_count(L);
    scale_factors(f, block.exponent[i], L);
    // This must precede the transform below, which reads list 1. It changes list 1 in place, so a
    // second call on the same lists would add list 2 again.
    if (list2)
      for (int j = 0; j <= i; ++j)
        for (int v = 0; v < nvec; ++v)
          vec_axpy(list1[i].herm2 + std::int64_t{v} * n,
                   list2[j].herm2 + std::int64_t{v} * packed_count(list2[j].L), 1.0, n);
    for (int v = 0; v < nvec; ++v) {
      double* vec = list1[i].herm2 + std::int64_t{v} * n;
      for (int l = 0; l <= L; ++l) sph_transform(vec + packed_count(l - 1), sph + l * l, l, 0);
      double* y = out + std::int64_t{v} * nF;
      for (int s = 0; s < nc; ++s) {
        const double c = block.coef[0][std::int64_t{i} * nc + s];
        if (c == 0.0) continue;
        const int l = block.shell_l[s];
        vec_axpy(y + block.shell_first[s], sph + l * l, c * f[l], 2 * l + 1);
      }
    }
  }
}

} // namespace molvane
