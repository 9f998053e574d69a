/*
 * Fits densities with three-centre overlap integrals: right-hand sides, matrices and a nuclear
 * gradient all come from one walk over atom pairs (b, a). Each pair becomes a list of
 * primitive-pair records. Towards the fit vectors, the density blocks are expanded into the
 * records first and the kernels then run them against each fit atom. Towards the matrices the flow
 * is reversed: the kernels gather the fit atoms into the records, which are then turned into
 * matrix blocks. The functions are collective, since inputs are broadcast from node 0 and results
 * are summed back to it.
 */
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

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

constexpr const char* timer_integrals = "Overlap-type Integrals";
constexpr const char* timer_gradient = "Overlap-type Gradient";

// The density direction: per atom pair (b, a) with a non-empty pair list of `vectors` vectors
// per record, step(list, count, pair, pair blocks) runs (count blocks n_B x n_A, doubled for
// b != a).
template <class Step>
void density_pairs(const basis_record& basis, const double* densities, int count, int extra_l,
                   int vectors, double threshold, Step&& step) {
  frame_density_pairs(basis, densities, count, mode_packed, frame_pair_room(basis, count),
                      [&](const frame_pair& pair, double* blocks) {
                        frame_pair_list pl(pair.B, pair.A, extra_l, vectors, threshold);
                        // With no primitive pair above the threshold there is nothing to expand,
                        // so step can rely on at least one record.
                        if (pl.count == 0) return;
                        step(pl.list, pl.count, pair, blocks);
                      });
}

} // namespace

void int3c_overlap_fit_rhs(const basis_record& basis, const basis_record& fit,
                           const double* densities, double* out, double* electrons, int count,
                           double threshold) {
  timed_step timer(timer_integrals);
  // The electron counts are summed beside the vectors, in the same parts.
  fit_parts_sum(fit, count, false, out, electrons, count, "int3c_overlap_fit_rhs",
                [&](const fit_lists& lists, fit_parts& sums) {
                  density_pairs(
                      basis, densities, count, 0, count, threshold,
                      [&](prim_pair_record* list, int n, const frame_pair& p, const double* d) {
                        // The part of atom a is opened before sums.extra() is passed on, because
                        // this pair's electron counts go there.
                        sums.open(p.a);
                        // One expansion per pair serves the whole loop over fit atoms, so it has
                        // to come before the first kernel call.
                        pair_hermite_from_density(list, n, sums.extra(), p.B.centre, p.A.centre,
                                                  p.B.block, p.A.block, d, count);
                        for (int k = 0; k < lists.atoms(); ++k)
                          kern_overlap_hermite(lists.list1(k), list, lists.primitives(k), n, count,
                                               threshold);
                      });
                });
}

void int3c_overlap_fit_matrix(const basis_record& basis, const basis_record& fit, double* matrices,
                              const double* coefficients, const double* multipliers, int count,
                              double threshold) {
  timed_step timer(timer_integrals);
  // The cast makes the product 64-bit before it is formed, since count times the fit size may
  // exceed an int. The broadcast has to precede the fit lists, which are built from c.data() on
  // each node.
  const node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  const node0_broadcast lambda(multipliers, count);
  const fit_lists lists(fit, c.data(), count, false);
  frame_matrix_pairs(basis, matrices, count, mode_packed, true, frame_pair_room(basis, count),
                     [&](const frame_pair& p, double* blocks) {
                       frame_pair_list pl(p.B, p.A, 0, count, threshold);
                       if (pl.count == 0) return;
                       // The fit atoms all go into the same records, so the conversion to matrix
                       // blocks below runs once per pair and not once per fit atom.
                       for (int k = 0; k < lists.atoms(); ++k)
                         kern_overlap_hermite_b(pl.list, lists.list1(k), pl.count,
                                                lists.primitives(k), count, false, threshold);
                       // The multipliers enter here, which adds lambda_i S in the same conversion.
                       // A pair dropped for an empty list therefore loses its overlap term as
                       // well.
                       pair_hermite_to_matrix(pl.list, pl.count, lambda.data(), p.B.centre,
                                              p.A.centre, p.B.block, p.A.block, blocks, count);
                     });
}

void int3c_overlap_fit_gradient(const basis_record& basis, const basis_record& fit,
                                double* gradient, const double* densities,
                                const double* coefficients, const double* multipliers, int count,
                                double threshold) {
  timed_step timer(timer_gradient);
  frame_node0_sum g(gradient, 3 * static_cast<std::int64_t>(basis.atoms));
  const node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  const node0_broadcast lambda(multipliers, count);
  const fit_lists lists(fit, c.data(), count, false);
  // Six doubles per density: the derivatives of its electron count by the centre of b (x, y, z),
  // then by the centre of a.
  std::vector<double> acc(6 * static_cast<std::size_t>(count));
  double r[6];
  // A derivative raises the angular momentum by one, hence extra_l = 1. Each density needs six
  // derivative vectors, so count = 2 asks for 12 vectors per record.
  density_pairs(basis, densities, count, 1, 6 * count, threshold,
                [&](prim_pair_record* list, int n, const frame_pair& p, const double* d) {
                  const int b = p.b, a = p.a;
                  // Cleared for each pair, because the loop below adds acc to the gradient and
                  // leftovers would be counted again.
                  std::fill(acc.begin(), acc.end(), 0.0);
                  pair_hermite_from_density_grad(list, n, acc.data(), p.B.centre, p.A.centre,
                                                 p.B.block, p.A.block, d, count);
                  double* grad = g.data();
                  for (int i = 0; i < count; ++i)
                    for (int x = 0; x < 3; ++x) {
                      // For i = 1 and x = 2, acc[8] goes to the z component of atom b and acc[11]
                      // to that of atom a, both weighted by the second multiplier.
                      grad[3 * b + x] += lambda.data()[i] * acc[6 * i + x];
                      grad[3 * a + x] += lambda.data()[i] * acc[6 * i + 3 + x];
                    }
                  for (int k = 0; k < lists.atoms(); ++k) {
                    // r receives the derivatives by the two orbital centres alone. The share of
                    // fit atom k follows from them, since moving all three centres together
                    // changes nothing.
                    kern_overlap_hermite_grad(lists.list1(k), list, r, lists.primitives(k), n,
                                              count, 6, threshold);
                    frame_gradient_add(grad, r, b, a, k);
                  }
                });
  g.sum();
}

} // namespace molvane
