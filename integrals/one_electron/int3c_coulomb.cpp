/*
 * Contracts three-index Coulomb integrals in two directions: orbital densities into vectors over
 * the fit functions, and fit coefficients into orbital matrices. Both directions walk over atom
 * pairs, build a list of primitive pairs for each, and loop over the fit atoms with that list. For
 * a vector the density blocks are first expanded into the pair records, which the fit kernel then
 * reads; for a matrix the kernel first gathers potentials in the records, which are then turned
 * into blocks. The scalar, component and four-component variants differ in how many blocks a
 * vector has and in where the factor of a quarter enters.
 */
#include "integrals/one_electron/int3c_coulomb.h"

#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_list.h"
#include "integrals/kernels/pair_matrix.h"
#include "integrals/one_electron/fit_frame.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

// Shared by both directions, so their times are booked under one name.
constexpr const char* timer_coulomb = "Coulomb-type Integrals";

// Called before the timer starts. The accepted counts give max(components, 2) = 2, 2 and 5 blocks
// per vector in the callers.
void check_components(const char* who, int components) {
  if (components != 1 && components != 2 && components != 5)
    mp_fatal("\n %s: %d components (1, 2 or 5 are known)\n", who, components);
}

// ---- Vector direction ------------------------------------------------------------------------

// The fit-vector drivers: `mats` packed matrices per vector go out; expand(list, count, pair,
// blocks) fills the pair records' Hermite vectors from the pair blocks ([vector][matrix][n_B x
// n_A], in a block area of `parts` blocks per vector).
template <class Expand>
void fit_vectors(const basis_record& basis, const basis_record& fit, const double* densities,
                 double* out, int count, int mats, int parts, int extra_l, double threshold,
                 const char* who, Expand&& expand) {
  // Only `mats` blocks per vector are loaded, while the block area has room for `parts`; when
  // parts is larger, expand has to spread the loaded blocks itself. The expansion runs once per
  // atom pair, ahead of the loop over fit atoms, because its result does not depend on the fit
  // atom.
  fit_parts_sum(
      fit, count, true, out, nullptr, 0, who, [&](const fit_lists& lists, fit_parts& sums) {
        frame_density_pairs(basis, densities, count * mats, frame_component_modes(count, mats),
                            frame_pair_room(basis, count * parts),
                            [&](const frame_pair& pair, double* blocks) {
                              // B comes before A here, in the centres and blocks given to the
                              // Hermite routines, and in the n_B x n_A block shape. Swapping the
                              // two in one place alone would mismatch the records and the blocks.
                              frame_pair_list pl(pair.B, pair.A, extra_l, count, threshold);
                              // A pair with no surviving primitive pair leaves before the
                              // expansion and before sums.open.
                              if (pl.count == 0) return;
                              expand(pl.list, pl.count, pair, blocks);
                              // Names the pair's atom before the first contribution of that pair
                              // is computed, so it has to stay ahead of the loop.
                              sums.open(pair.a);
                              for (int k = 0; k < lists.atoms(); ++k)
                                kern_coulomb_fit(lists.list1(k), lists.list2(k), pl.list,
                                                 lists.primitives(k), pl.count, count, threshold);
                            });
      });
}

} // namespace

void int3c_coulomb_fit_rhs(const basis_record& basis, const basis_record& fit,
                           const double* densities, double* out, int count, double threshold) {
  timed_step timer(timer_coulomb);
  // One matrix and one block per vector, so the loaded blocks already have the layout the
  // expansion reads.
  fit_vectors(basis, fit, densities, out, count, 1, 1, 0, threshold, "int3c_coulomb_fit_rhs",
              [&](prim_pair_record* list, int n, const frame_pair& p, const double* blocks) {
                pair_hermite_from_density(list, n, nullptr, p.B.centre, p.A.centre, p.B.block,
                                          p.A.block, blocks, count);
              });
}

void int3c_coulomb_fit_rhs_comp(const basis_record& basis, const basis_record& fit,
                                const double* densities, double* out, int count, int components,
                                double threshold) {
  check_components("int3c_coulomb_fit_rhs_comp", components);
  timed_step timer(timer_coulomb);
  const int parts = std::max(components, 2);
  // Pair blocks [vector][part][n_B x n_A]: part 0 the product's density, parts 1.. a quarter
  // of the further components' (with one component, a quarter of the same density).
  fit_vectors(basis, fit, densities, out, count, components, parts, 2, threshold,
              "int3c_coulomb_fit_rhs_comp",
              [&](prim_pair_record* list, int n, const frame_pair& p, double* blocks) {
                const std::int64_t bsize = p.size;
                // The frame has loaded one block per vector, packed at the front, but the
                // expansion wants two. Going from the last vector down keeps unread sources
                // intact: with count = 3, block 2 goes to 4 and 5, then block 1 to 2 and 3, then
                // block 0 to 1. Going upwards, vector 0 would overwrite block 1 before vector 1
                // was read.
                if (components == 1) {
                  for (int v = count - 1; v >= 0; --v) {
                    double* d = blocks + 2 * v * bsize;
                    if (v > 0) vec_copy(d, blocks + v * bsize, bsize);
                    vec_copy(d + bsize, d, bsize);
                  }
                }
                // Has to follow the spreading, since only then do the further parts hold their
                // data. With parts = 5 and v = 1 it scales blocks 6 to 9 and leaves block 5, the
                // product's density, as it is.
                for (int v = 0; v < count; ++v)
                  vec_scale(blocks + (v * parts + 1) * bsize, 0.25, (parts - 1) * bsize);
                pair_hermite_from_density_comp(list, n, nullptr, p.B.centre, p.A.centre, p.B.block,
                                               p.A.block, blocks, parts, count);
              });
}

// Follows the same steps as fit_vectors, but on complex blocks with two spin components per
// function. A pair block therefore has 4 n_B n_A elements, and large plus small make the 8 per
// vector in the room request: with p.size = 6 that is 24 elements per block and 48 per vector.
void int3c_coulomb_fit_rhs_4c(const basis_record& basis, const basis_record& fit,
                              const cdouble* densities, double* out, int count, double threshold) {
  timed_step timer(timer_coulomb);
  // Pair blocks [vector][large, small][2 n_B x 2 n_A]: the density and a quarter of it.
  fit_parts_sum(fit, count, true, out, nullptr, 0, "int3c_coulomb_fit_rhs_4c",
                [&](const fit_lists& lists, fit_parts& sums) {
                  frame_density_pairs_4c(
                      basis, densities, count, frame_pair_room(basis, 8 * count),
                      [&](const frame_pair& p, cdouble* blocks) {
                        frame_pair_list pl(p.B, p.A, 2, count, threshold);
                        if (pl.count == 0) return;
                        // Brings the loaded densities into the large and small layout, so it must
                        // run before the Hermite expansion reads the blocks.
                        frame_large_small(blocks, 4 * p.size, count);
                        pair_hermite_from_density_4c(pl.list, pl.count, p.B.centre, p.A.centre,
                                                     p.B.block, p.A.block, blocks, count);
                        sums.open(p.a);
                        for (int k = 0; k < lists.atoms(); ++k)
                          kern_coulomb_fit(lists.list1(k), lists.list2(k), pl.list,
                                           lists.primitives(k), pl.count, count, threshold);
                      });
                });
}

// ---- Matrix direction ------------------------------------------------------------------------

namespace {

// The Coulomb-matrix drivers: `outs` output matrices per coefficient vector, `parts` kernel
// blocks per vector; to_matrix(list, count, pair, blocks) turns the pair records' potentials
// into the blocks, combine(blocks, bsize) forms the `outs` blocks per vector at the front of the
// block area ([vector][output][n_B x n_A]).
template <class ToMatrix, class Combine>
void coulomb_matrices(const basis_record& basis, const basis_record& fit, double* matrices,
                      const double* coefficients, int count, int outs, int parts, int extra_l,
                      const std::vector<storage_mode>& modes, bool add, double threshold,
                      ToMatrix&& to_matrix, Combine&& combine) {
  // Declared before `lists`, so it is destroyed after it and the coefficient buffer stays valid as
  // long as the lists are in use.
  const node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  const fit_lists lists(fit, c.data(), count);
  frame_matrix_pairs(basis, matrices, count * outs, modes, add,
                     frame_pair_room(basis, count * parts),
                     [&](const frame_pair& p, double* blocks) {
                       frame_pair_list pl(p.B, p.A, extra_l, count, threshold);
                       if (pl.count == 0) return;
                       // The potentials of all fit atoms are summed in the pair records first, so
                       // the costly step back to orbital blocks runs once per pair. Compared with
                       // kern_coulomb_fit the argument order is turned round: the pair list comes
                       // before the fit lists, and pl.count before the fit primitives.
                       for (int k = 0; k < lists.atoms(); ++k)
                         kern_coulomb_fit_deriv(pl.list, lists.list1(k), lists.list2(k), pl.count,
                                                lists.primitives(k), count, false, threshold);
                       to_matrix(pl.list, pl.count, p, blocks);
                       combine(blocks, p.size);
                     });
}

} // namespace

void int3c_coulomb_matrix(const basis_record& basis, const basis_record& fit, double* matrices,
                          const double* coefficients, int count, double threshold) {
  timed_step timer(timer_coulomb);
  // The single kernel block per vector is already the output, so the combine step is empty.
  coulomb_matrices(
      basis, fit, matrices, coefficients, count, 1, 1, 0,
      std::vector<storage_mode>(count, mode_packed), true, threshold,
      [&](prim_pair_record* list, int n, const frame_pair& p, double* blocks) {
        pair_hermite_to_matrix(list, n, nullptr, p.B.centre, p.A.centre, p.B.block, p.A.block,
                               blocks, count);
      },
      [](double*, std::int64_t) {});
}

void int3c_coulomb_matrix_comp(const basis_record& basis, const basis_record& fit, double* matrices,
                               const double* coefficients, int count, int components,
                               double threshold) {
  check_components("int3c_coulomb_matrix_comp", components);
  timed_step timer(timer_coulomb);
  const int parts = std::max(components, 2);
  // The add flag is set for one component only, where the call matches the packed form of
  // int3c_coulomb_matrix.
  coulomb_matrices(
      basis, fit, matrices, coefficients, count, components, parts, 2,
      frame_component_modes(count, components), components == 1, threshold,
      [&](prim_pair_record* list, int n, const frame_pair& p, double* blocks) {
        pair_hermite_to_matrix_comp(list, n, nullptr, p.B.centre, p.A.centre, p.B.block, p.A.block,
                                    blocks, parts, count);
      },
      [&](double* blocks, std::int64_t bsize) {
        for (int v = 0; v < count; ++v) {
          double* b = blocks + v * parts * bsize;
          // Folds two kernel blocks into one output and closes the gap. Going upwards is right
          // here: with count = 3, vector 1 moves from block 2 to 1, which vector 0 has finished
          // with, and then vector 2 from block 4 to 2.
          if (components == 1) {
            vec_axpy(b, b + bsize, 0.25, bsize);
            if (v > 0) vec_copy(blocks + v * bsize, b, bsize);
          } else {
            // Here parts equals components, so the blocks already lie as [vector][output] and need
            // only the factor, the same quarter that int3c_coulomb_fit_rhs_comp applies to the
            // densities.
            vec_scale(b + bsize, 0.25, (parts - 1) * bsize);
          }
        }
      });
}

void int3c_coulomb_matrix_4c(const basis_record& basis, const basis_record& fit, cdouble* matrices,
                             const double* coefficients, int count, double threshold) {
  timed_step timer(timer_coulomb);
  const node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  const fit_lists lists(fit, c.data(), count);
  // Kernel blocks [vector][large, small][2 n_B x 2 n_A], folded into large + small / 4.
  frame_matrix_pairs_4c(basis, matrices, count, frame_pair_room(basis, 8 * count),
                        [&](const frame_pair& p, cdouble* blocks) {
                          frame_pair_list pl(p.B, p.A, 2, count, threshold);
                          if (pl.count == 0) return;
                          // Counts complex elements of one 2 n_B x 2 n_A block; each vector owns
                          // two such blocks until the fold below.
                          const std::int64_t bsize = 4 * p.size;
                          for (int k = 0; k < lists.atoms(); ++k)
                            kern_coulomb_fit_deriv(pl.list, lists.list1(k), lists.list2(k),
                                                   pl.count, lists.primitives(k), count, false,
                                                   threshold);
                          // The kernel clears only the first half of its output (the
                          // large-component matrices): cleared here whole.
                          vec_fill_complex(blocks, 0.0, 0.0, 2 * count * bsize);
                          pair_hermite_to_matrix_4c(pl.list, pl.count, p.B.centre, p.A.centre,
                                                    p.B.block, p.A.block, blocks, count);
                          // With bsize = 24, vector 1 has its large block at 48 and its small one
                          // at 72; the sum moves to 24, where the small block of vector 0 has
                          // already been used. The frame then finds the results packed one block
                          // per vector.
                          for (int v = 0; v < count; ++v) {
                            cdouble* large = blocks + 2 * v * bsize;
                            vec_axpy_complex(large, large + bsize, 0.25, 0.0, bsize);
                            if (v > 0) vec_copy_complex(blocks + v * bsize, large, bsize);
                          }
                        });
}

void int3c_coulomb_matrix_magnetic(const basis_record& basis, const basis_record& fit,
                                   double* matrices, const double* coefficients, int count,
                                   double threshold) {
  timed_step timer(timer_coulomb);
  // Each coefficient vector gives three matrices, stored as antisymmetric. The kernel writes
  // exactly these three blocks per vector, so nothing is left to combine.
  coulomb_matrices(
      basis, fit, matrices, coefficients, count, 3, 3, 1,
      std::vector<storage_mode>(3 * count, mode_antisymmetric), true, threshold,
      [&](prim_pair_record* list, int n, const frame_pair& p, double* blocks) {
        pair_hermite_to_matrix_b(list, n, p.B.centre, p.A.centre, p.B.block, p.A.block, blocks,
                                 count);
      },
      [](double*, std::int64_t) {});
}

} // namespace molvane
