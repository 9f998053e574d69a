#include "integrals/one_electron/int3c_overlap.h"

#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_list.h"
#include "integrals/kernels/pair_matrix.h"
#include "integrals/one_electron/fit_frame.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>
#include <vector>

namespace molvane {
namespace {

constexpr const char* timer_integrals = "Overlap-type Integrals";
constexpr const char* timer_gradient = "Overlap-type Gradient";

std::int64_t square(int n) {
  return static_cast<std::int64_t>(n) * n;
}

// The density direction: per atom pair (B, A), b <= a, with a non-empty pair list of `vectors`
// vectors per record, step(list, count, B, A, b, a, pair blocks) runs (count blocks n_B x n_A,
// doubled for B != A).
template <class Step>
void density_pairs(const basis_record& basis, const double* densities, int count, int extra_l,
                   int vectors, double threshold, double* strips, double* blocks, Step&& step) {
  frame_density_cycles(basis, densities, count, mode_packed, strips, [&](int a, double* s) {
    const frame_atom A = frame_atom_of(basis, a);
    const std::int64_t size = frame_strip_size(basis, a);
    for (int b = 0; b <= a; ++b) {
      const frame_atom B = frame_atom_of(basis, b);
      const std::int64_t bsize = static_cast<std::int64_t>(A.n) * B.n;
      frame_pair_list pl(B, A, extra_l, vectors, threshold);
      if (pl.count == 0) continue;
      for (int m = 0; m < count; ++m) frame_pair_get(basis, s + m * size, a, b, blocks + m * bsize);
      if (b != a) vec_scale(blocks, 2.0, count * bsize);
      step(pl.list, pl.count, B, A, b, a, blocks);
    }
  });
}

} // namespace

void int3c_overlap_fit_rhs(const basis_record& basis, const basis_record& fit,
                           const double* densities, double* out, double* electrons, int count,
                           double threshold) {
  timed_step timer(timer_integrals);
  const int mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  const std::int64_t nfit = static_cast<std::int64_t>(count) * fit.nbasis;
  const std::int64_t strip_doubles = count * frame_strip_max(basis);
  const std::int64_t block_doubles = count * square(mA);
  mem_array<double> work(strip_doubles + block_doubles + count * static_cast<std::int64_t>(mF));
  double* strips = work.data();
  double* blocks = strips + strip_doubles;
  double* values = blocks + block_doubles;
  // Nodes other than 0: the fit vectors and, behind them, the counts.
  mem_array<double> own(mp_master() ? 0 : nfit + count);
  double* vectors = mp_master() ? out : own.data();
  double* counts = mp_master() ? electrons : own.data() + nfit;
  vec_fill(counts, 0.0, count);
  {
    fit_lists lists(fit, nullptr, count, values, false);
    density_pairs(basis, densities, count, 0, count, threshold, strips, blocks,
                  [&](prim_pair_record* list, int n, const frame_atom& B, const frame_atom& A, int,
                      int, const double* d) {
                    pair_hermite_from_density(list, n, counts, B.centre, A.centre, B.block, A.block,
                                              d, count);
                    for (int k = 0; k < lists.atoms(); ++k)
                      kern_overlap_hermite(lists.list1(k), list, lists.primitives(k), n, count,
                                           threshold);
                  });
    for (int k = lists.atoms() - 1; k >= 0; --k) {
      const int first = fit.atom_first[k], nk = fit.atom_first[k + 1] - first;
      fit_prim_lists_fill(lists.list1(k), nullptr, *fit.atom_block[k], values, count);
      block_get_put(vectors, values, fit.nbasis, count, mode_dense, first, 0, nk, count, 0);
    }
  }
  mp_sum(vectors, nfit);
  mp_sum(counts, count);
}

void int3c_overlap_fit_matrix(const basis_record& basis, const basis_record& fit, double* matrices,
                              const double* coefficients, const double* multipliers, int count,
                              double threshold) {
  timed_step timer(timer_integrals);
  const int mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  const std::int64_t strip_max = frame_strip_max(basis);
  const std::int64_t strip_doubles = count * strip_max;
  const std::int64_t block_doubles = count * square(mA);
  mem_array<double> work(strip_doubles + strip_max + block_doubles +
                         count * static_cast<std::int64_t>(mF));
  double* strips = work.data();
  double* scratch = strips + strip_doubles;
  double* blocks = scratch + strip_max;
  double* cut = blocks + block_doubles;
  node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  node0_broadcast lambda(multipliers, count);
  fit_lists lists(fit, c.data(), count, cut, false);
  frame_matrix_cycles(basis, matrices, count, mode_packed, true, strips, scratch,
                      [&](int a, double* s) {
                        const frame_atom A = frame_atom_of(basis, a);
                        const std::int64_t size = frame_strip_size(basis, a);
                        for (int b = 0; b <= a; ++b) {
                          const frame_atom B = frame_atom_of(basis, b);
                          const std::int64_t bsize = static_cast<std::int64_t>(A.n) * B.n;
                          {
                            frame_pair_list pl(B, A, 0, count, threshold);
                            if (pl.count == 0) continue;
                            for (int k = 0; k < lists.atoms(); ++k)
                              kern_overlap_hermite_b(pl.list, lists.list1(k), pl.count,
                                                     lists.primitives(k), count, false, threshold);
                            pair_hermite_to_matrix(pl.list, pl.count, lambda.data(), B.centre,
                                                   A.centre, B.block, A.block, blocks, count);
                          }
                          for (int m = 0; m < count; ++m)
                            frame_pair_put(basis, s + m * size, a, b, blocks + m * bsize);
                        }
                      });
}

void int3c_overlap_fit_gradient(const basis_record& basis, const basis_record& fit,
                                double* gradient, const double* densities,
                                const double* coefficients, const double* multipliers, int count,
                                double threshold) {
  timed_step timer(timer_gradient);
  const int mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  const std::int64_t strip_doubles = count * frame_strip_max(basis);
  const std::int64_t block_doubles = count * square(mA);
  mem_array<double> work(strip_doubles + block_doubles + count * static_cast<std::int64_t>(mF) +
                         6 * count);
  double* strips = work.data();
  double* blocks = strips + strip_doubles;
  double* cut = blocks + block_doubles;
  double* acc = cut + count * static_cast<std::int64_t>(mF);
  frame_node0_sum g(gradient, 3 * static_cast<std::int64_t>(basis.atoms));
  node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  node0_broadcast lambda(multipliers, count);
  fit_lists lists(fit, c.data(), count, cut, false);
  double r[6];
  density_pairs(basis, densities, count, 1, 6 * count, threshold, strips, blocks,
                [&](prim_pair_record* list, int n, const frame_atom& B, const frame_atom& A, int b,
                    int a, const double* d) {
                  vec_fill(acc, 0.0, 6 * count);
                  pair_hermite_from_density_grad(list, n, acc, B.centre, A.centre, B.block, A.block,
                                                 d, count);
                  double* grad = g.data();
                  for (int i = 0; i < count; ++i)
                    for (int x = 0; x < 3; ++x) {
                      grad[3 * b + x] += lambda.data()[i] * acc[6 * i + x];
                      grad[3 * a + x] += lambda.data()[i] * acc[6 * i + 3 + x];
                    }
                  for (int k = 0; k < lists.atoms(); ++k) {
                    kern_overlap_hermite_grad(lists.list1(k), list, r, lists.primitives(k), n,
                                              count, 6, threshold);
                    for (int x = 0; x < 3; ++x) {
                      grad[3 * b + x] += r[x];
                      grad[3 * a + x] += r[3 + x];
                      grad[3 * k + x] -= r[x] + r[3 + x];
                    }
                  }
                });
  g.sum();
}

} // namespace molvane
