#include "integrals/kernels/kern_coulomb.h"

#include "integrals/generated/hermite_kernels.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/packed_order.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

constexpr double inv_two_pi_5_2 = 0.028582178201868143; // 1 / (2 pi^(5/2))
constexpr int work_boys = boys_max_order + 1;
constexpr std::int64_t work_fixed = work_boys + cube_size; // Boys values, then the cube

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

// Boys values and Hermite cube of the record pair (a, b) into work; false when the pair's
// prefactor is below the threshold. The cube is taken at P_a - P_b, or at P_b - P_a when
// `reverse`.
bool pair_cube(double* work, const prim_pair_record& a, const prim_pair_record& b, int order,
               bool screen, double threshold, bool reverse) {
  const double rho = a.p * b.p / (a.p + b.p);
  const double pref = std::sqrt(rho) * a.K * b.K * inv_two_pi_5_2;
  if (screen && threshold > std::fabs(pref)) return false;
  double pq[3];
  for (int i = 0; i < 3; ++i) pq[i] = reverse ? b.P[i] - a.P[i] : a.P[i] - b.P[i];
  const double x = rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]);
  boys_values(work, x, -2 * rho, pref, order);
  hermite_r_cube(order, pq, work, work + work_boys);
  return true;
}

// Loop over A outside. For each record a, acc_j (n_A doubles, j < nvec_b) collects the
// contraction of block 0 of B's vector j, read to order L_B - lower and negated in its odd
// orders around the call; then components comp0 + d (d < nblocks) of out receive
// dot(acc_j, block first_block + d of A's vector k).
void phase_a_outside(double* out, const side& A, const side& B, int lower, int first_block,
                     int nblocks, int comp0, double threshold, double* work) {
  const std::int64_t N = std::int64_t{A.nvec} * B.nvec;
  const int order = A.L + B.L - lower;
  const hermite_contract_fn contract = hermite_contract_table[A.L];
  const hermite_gather_fn gather = hermite_gather_table[B.L - lower];
  const hermite_dot_fn dot = hermite_dot_table[A.L];
  double* const acc = work + work_fixed;
  for (int ia = 0; ia < A.count; ++ia) {
    const prim_pair_record& a = A.list[ia];
    for (std::int64_t i = 0; i < std::int64_t{B.nvec} * A.n; ++i) acc[i] = 0;
    bool any = false;
    for (int ib = 0; ib < B.count; ++ib) {
      const prim_pair_record& b = B.list[ib];
      if (!pair_cube(work, a, b, order, true, threshold, false)) continue;
      any = true;
      for (int j = 0; j < B.nvec; ++j) {
        double* vb = b.herm + j * B.stride();
        hermite_flip_odd(vb, B.L);
        contract(acc + std::int64_t{j} * A.n, work + work_boys, vb, gather);
        hermite_flip_odd(vb, B.L);
      }
    }
    if (!any) continue;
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
                     int nblocks, int comp0, double threshold, bool magnetic, double* work) {
  const std::int64_t N = std::int64_t{A.nvec} * B.nvec;
  const int order = A.L + B.L - lower;
  const hermite_contract_fn contract = hermite_contract_table[B.L];
  const hermite_gather_fn gather = hermite_gather_table[A.L - lower];
  const hermite_dot_fn dot = hermite_dot_table[B.L];
  double* const acc = work + work_fixed;
  for (int ib = 0; ib < B.count; ++ib) {
    const prim_pair_record& b = B.list[ib];
    for (std::int64_t i = 0; i < std::int64_t{A.nvec} * B.n; ++i) acc[i] = 0;
    bool any = false;
    for (int ia = 0; ia < A.count; ++ia) {
      const prim_pair_record& a = A.list[ia];
      if (!pair_cube(work, a, b, order, !magnetic, threshold, magnetic)) continue;
      any = true;
      for (int k = 0; k < A.nvec; ++k) {
        double* va = a.herm + k * A.stride();
        if (magnetic) hermite_flip_odd(va, A.L);
        contract(acc + std::int64_t{k} * B.n, work + work_boys, va, gather);
        if (magnetic) hermite_flip_odd(va, A.L);
      }
    }
    if (!any) continue;
    if (!magnetic)
      for (int k = 0; k < A.nvec; ++k) hermite_flip_odd(acc + std::int64_t{k} * B.n, B.L);
    for (int d = 0; d < nblocks; ++d)
      for (int j = 0; j < B.nvec; ++j)
        for (int k = 0; k < A.nvec; ++k)
          out[(comp0 + d) * N + std::int64_t{j} * A.nvec + k] +=
              dot(acc + std::int64_t{k} * B.n, b.herm + j * B.stride() + (first_block + d) * B.n);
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
  if (count_a > count_b) {
    mem_array<double> work(work_fixed + std::int64_t{nvec_a} * B.n);
    phase_b_outside(out, A, B, 0, 0, 1, 0, threshold, false, work.data());
  } else {
    mem_array<double> work(work_fixed + std::int64_t{nvec_b} * A.n);
    phase_a_outside(out, A, B, 0, 0, 1, 0, threshold, work.data());
  }
}

void kern_coulomb_hermite_grad(double* out, const prim_pair_record* list_a,
                               const prim_pair_record* list_b, int count_a, int count_b, int nvec_a,
                               int nvec_b, double threshold) {
  clear(out, 12 * std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0) return;
  const side A = side_make(list_a, count_a, nvec_a, 7), B = side_make(list_b, count_b, nvec_b, 7);
  mem_array<double> work(work_fixed + std::int64_t{nvec_b} * A.n + std::int64_t{nvec_a} * B.n);
  phase_a_outside(out, A, B, 1, 1, 6, 0, threshold, work.data());
  phase_b_outside(out, A, B, 1, 1, 6, 6, threshold, false, work.data());
}

void kern_coulomb_hermite_nddo_a(double* out, const prim_pair_record* list_a,
                                 const prim_pair_record* list_b, int count_a, int count_b,
                                 int nvec_a, int nvec_b, double threshold) {
  clear(out, 13 * std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0) return;
  const side A = side_make(list_a, count_a, nvec_a, 7), B = side_make(list_b, count_b, nvec_b, 7);
  mem_array<double> work(work_fixed + std::int64_t{nvec_b} * A.n + std::int64_t{nvec_a} * B.n);
  phase_a_outside(out, A, B, 1, 0, 7, 0, threshold, work.data());
  phase_b_outside(out, A, B, 1, 1, 6, 7, threshold, false, work.data());
}

void kern_coulomb_hermite_nddo_b(double* out, const prim_pair_record* list_a,
                                 const prim_pair_record* list_b, int count_a, int count_b,
                                 int nvec_a, int nvec_b, double threshold) {
  clear(out, 7 * std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0) return;
  const side A = side_make(list_a, count_a, nvec_a, 7), B = side_make(list_b, count_b, nvec_b, 1);
  mem_array<double> work(work_fixed + std::int64_t{nvec_b} * A.n);
  phase_a_outside(out, A, B, 0, 0, 7, 0, threshold, work.data());
}

void kern_coulomb_hermite_magnetic(double* out, const prim_pair_record* list_a,
                                   const prim_pair_record* list_b, int count_a, int count_b,
                                   int nvec_a, int nvec_b) {
  clear(out, 3 * std::int64_t{nvec_a} * nvec_b);
  if (count_a == 0 || count_b == 0) return;
  const side A = side_make(list_a, count_a, nvec_a, 1), B = side_make(list_b, count_b, nvec_b, 4);
  mem_array<double> work(work_fixed + std::int64_t{nvec_a} * B.n);
  phase_b_outside(out, A, B, 0, 1, 3, 0, 0.0, true, work.data());
}

} // namespace molvane
