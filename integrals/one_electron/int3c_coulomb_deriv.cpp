/*
 * Computes nuclear derivatives of fitted three-centre Coulomb sums in two directions. In the
 * density direction, the density blocks of an atom pair are expanded into the records of a
 * primitive-pair list, which then meets the lists of one fitting atom after another; the results
 * go to a gradient, a packed Hessian or derivative fit vectors. In the matrix direction, kernels
 * leave potentials in the pair records, which become matrix blocks and are scattered to slots per
 * atom and direction. The public functions mainly choose block counts, extra_l and the expansion
 * for shared templates.
 */
#include "integrals/one_electron/int3c_coulomb_deriv.h"

#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/hess_add.h"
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

constexpr const char* timer_gradient = "Coulomb-type Gradient";
constexpr const char* timer_second = "Coulomb-type 2nd Derivatives";
// Shared by the derivative fit vectors and the derivative matrices, so both are booked under one
// name.
constexpr const char* timer_first = "Coulomb-type 1st Derivatives";

void check_components(const char* who, int components) {
  if (components != 1 && components != 2)
    mp_fatal("\n %s: %d components (1 or 2 are known)\n", who, components);
}

// Pair blocks of the component forms, [vector][part][n_B x n_A] with two parts: one component
// (D) becomes (D, D/4), two (D0, D1) become (D0, D1/4). The blocks of `count` vectors of
// `components` blocks each stand at the front of the area on entry.
void component_blocks(double* blocks, std::int64_t bsize, int count, int components) {
  // One component has to be spread out in place, from block v to blocks 2v and 2v + 1. The loop
  // runs downwards because the target blocks overlap later sources: with three vectors, D2 goes
  // from 2 to 4 and 5, then D1 from 1 to 2 and 3, then D0 to 1. Running upwards, D0's copy would
  // overwrite D1 before it was read. For v = 0 source and target coincide, hence the guard on the
  // first copy.
  if (components == 1) {
    for (int v = count - 1; v >= 0; --v) {
      double* d = blocks + 2 * v * bsize;
      if (v > 0) vec_copy(d, blocks + v * bsize, bsize);
      vec_copy(d + bsize, d, bsize);
    }
  }
  // Block 2v + 1 is the gradient part in both cases, either the copy made above or the caller's
  // D1, so the factor 1/4 is applied here once. The two-component input already has the right
  // layout and needs no move.
  for (int v = 0; v < count; ++v) vec_scale(blocks + (2 * v + 1) * bsize, 0.25, bsize);
}

// ---- Density direction -------------------------------------------------------------------------

// The density-direction derivative drivers: `mats` packed matrices per density go out; per pair
// (b, a) the pair blocks ([vector][matrix][n_B x n_A], in an area of max(mats, parts) blocks per
// vector) reach expand(list, count, pair, blocks), which fills the derivative expansions of a
// pair list of `vectors` vectors per record; then per_pair(list, count, pair) runs.
template <class Expand, class PerPair>
void density_pairs(const basis_record& basis, const double* densities, int count, int mats,
                   int parts, int extra_l, int vectors, double threshold, Expand&& expand,
                   PerPair&& per_pair) {
  // The area is sized by the larger of the two counts because the blocks arrive as `mats` per
  // vector and may be widened in place to `parts` per vector: one component gives mats = 1 and
  // parts = 2, so two blocks per vector are reserved although one is filled on entry.
  frame_density_pairs(basis, densities, count * mats, mode_packed,
                      frame_pair_room(basis, count * std::max(mats, parts)),
                      [&](const frame_pair& pair, double* blocks) {
                        // B comes before A here and in the expansions, matching the n_B x n_A
                        // blocks and the order of the results (B's three directions first).
                        // `vectors` is the room per record for the derivative expansions, not the
                        // number of densities.
                        frame_pair_list pl(pair.B, pair.A, extra_l, vectors, threshold);
                        // With no primitive pair left for this atom pair, both the expansion and
                        // the kernels are skipped, so the pair contributes nothing.
                        if (pl.count == 0) return;
                        expand(pl.list, pl.count, pair, blocks);
                        per_pair(pl.list, pl.count, pair);
                      });
}

// Gradient (nres = 6) and second derivatives (nres = 21) of sum_i c_i . b(D_i): the fit lists
// carry the coefficients, every pair list meets every fitting atom, and add(result, b, a, k)
// takes the kernel's sums.
template <class Expand, class Add>
void fit_contractions(const basis_record& basis, const basis_record& fit, const double* densities,
                      const double* coefficients, int count, int mats, int parts, int extra_l,
                      int nres, double threshold, Expand&& expand, Add&& add) {
  // The coefficients exist on node 0 alone, while every node contracts its own atom pairs against
  // all fitting atoms; they must therefore be distributed before the fitting lists are built from
  // them.
  const node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  const fit_lists lists(fit, c.data(), count);
  // Sized for the larger case: 6 sums for a gradient, or 21 = 6 * 7 / 2 for the triangle over the
  // six coordinates of B and A. The array is reused for every fitting atom, so `add` has to take
  // the sums before the next kernel call.
  double result[21];
  density_pairs(basis, densities, count, mats, parts, extra_l, nres * count, threshold, expand,
                [&](prim_pair_record* list, int n, const frame_pair& p) {
                  for (int k = 0; k < lists.atoms(); ++k) {
                    kern_coulomb_fit_grad(lists.list1(k), lists.list2(k), list, result,
                                          lists.primitives(k), n, count, nres, threshold);
                    add(result, p.b, p.a, k);
                  }
                });
}

// The gradient drivers: results 0..2 to atom B, 3..5 to atom A, both taken from the fitting atom.
template <class Expand>
void fit_gradient(const basis_record& basis, const basis_record& fit, double* gradient,
                  const double* densities, const double* coefficients, int count, int mats,
                  int parts, int extra_l, double threshold, Expand&& expand) {
  // A node's pairs add into g.data(), not into the caller's array, which is meaningful on node 0
  // alone. The sum over the nodes has to wait until the pair loop is finished, when the local
  // contributions are complete.
  frame_node0_sum g(gradient, 3 * static_cast<std::int64_t>(basis.atoms));
  fit_contractions(
      basis, fit, densities, coefficients, count, mats, parts, extra_l, 6, threshold, expand,
      [&](const double* r, int b, int a, int k) { frame_gradient_add(g.data(), r, b, a, k); });
  g.sum();
}

// Hessian counterpart of fit_gradient. The kernel yields the 21 second derivatives in the
// coordinates of B and A, and hess_add_3c places them with the first coordinates 3b, 3a and 3k;
// the rows of the fitting atom need no kernel results of their own, since they follow from
// translational invariance.
template <class Expand>
void fit_hessian(const basis_record& basis, const basis_record& fit, double* hessian,
                 const double* densities, const double* coefficients, int count, int mats,
                 int parts, int extra_l, double threshold, Expand&& expand) {
  // The triangle has dimension 3 atoms: three atoms give 9 coordinates and 9 * 10 / 2 = 45
  // elements.
  frame_node0_sum h(hessian, packed_size(3 * basis.atoms));
  fit_contractions(
      basis, fit, densities, coefficients, count, mats, parts, extra_l, 21, threshold, expand,
      [&](const double* r, int b, int a, int k) { hess_add_3c(h.data(), r, 3 * b, 3 * a, 3 * k); });
  h.sum();
}

// The derivative fit vectors: fit lists of 3 atoms count vectors, starting at zero.
template <class Expand>
void fit_first_derivatives(const basis_record& basis, const basis_record& fit, double* out,
                           const double* densities, int count, int mats, int parts, int extra_l,
                           double threshold, Expand&& expand) {
  const int atoms = basis.atoms;
  // No coefficients are passed: here the fitting side receives the results instead of supplying a
  // factor. There is one vector for each density, atom and direction, so memory grows with 3 atoms
  // count fit vectors.
  fit_parts_sum(fit, 3 * atoms * count, true, out, nullptr, 0, "int3c_coulomb_fit_1st",
                [&](const fit_lists& lists, fit_parts& sums) {
                  // Six expansions per density, three directions for B and three for A; the
                  // fitting atom's derivative is obtained from these.
                  density_pairs(basis, densities, count, mats, parts, extra_l, 6 * count, threshold,
                                expand, [&](prim_pair_record* list, int n, const frame_pair& p) {
                                  // Must precede the kernel calls of this pair. Pairs with an
                                  // empty list return earlier in density_pairs and do not reach
                                  // this step.
                                  sums.open(p.a);
                                  // The offsets 3b, 3a and 3k select the atom's vectors within one
                                  // density, and 3 atoms is the step to the next density. With 4
                                  // atoms, direction y of atom 2 for density 1 is vector 12 + 6 +
                                  // 1 = 19, the same as (1 * 4 + 2) * 3 + 1.
                                  for (int k = 0; k < lists.atoms(); ++k)
                                    kern_coulomb_fit_1st(lists.list1(k), lists.list2(k), list,
                                                         lists.primitives(k), n, count, 3 * p.b,
                                                         3 * p.a, 3 * k, 3 * atoms, threshold);
                                });
                });
}

// The pair expansions of the three forms.
auto plain_gradient_expansion(int count) {
  // The counts are captured by value because the closure outlives this function's parameters.
  return [count](prim_pair_record* list, int n, const frame_pair& p, double* blocks) {
    pair_hermite_from_density_grad(list, n, nullptr, p.B.centre, p.A.centre, p.B.block, p.A.block,
                                   blocks, count);
  };
}
auto component_gradient_expansion(int count, int components) {
  return [count, components](prim_pair_record* list, int n, const frame_pair& p, double* blocks) {
    // Has to run before the expansion, which reads two parts per vector with the factor 1/4
    // already included. It changes the pair blocks in place, so it may be applied just once per
    // pair.
    component_blocks(blocks, p.size, count, components);
    pair_hermite_from_density_comp_grad(list, n, nullptr, p.B.centre, p.A.centre, p.B.block,
                                        p.A.block, blocks, count);
  };
}

// ---- Matrix direction --------------------------------------------------------------------------

// The derivative-matrix frame: per atom pair, 3 batch n blocks (slot of batch atom X, vector j,
// direction d at (j batch + X - first) 3 + d) collect the derivatives of the pair's matrix
// elements; to_blocks(list, count, B, A, out) turns the pair records' potentials into six
// blocks per vector (d/dB x, y, z, d/dA x, y, z) at `out`.
template <class ToBlocks>
void matrix_derivatives(const basis_record& basis, const basis_record& fit, double* matrices,
                        const double* coefficients, int first, int batch, int count, int extra_l,
                        int kernel_blocks, double threshold, ToBlocks&& to_blocks) {
  // `outs` counts the output matrices: a batch of 3 atoms with 2 coefficient vectors needs 3 * 3 *
  // 2 = 18. The slots of one atom pair grow in the same proportion, which is what the batch size
  // keeps in bounds.
  const int atoms = basis.atoms, outs = 3 * batch * count;
  const node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  const fit_lists lists(fit, c.data(), count);
  // One scratch area serves all pairs and fitting atoms. It is sized by what the kernel side
  // writes (6 or 12 blocks per vector), which can be more than the six blocks per vector that
  // scatter reads.
  mem_array<double> kblocks(frame_pair_room(basis, count * kernel_blocks));
  const auto in_batch = [&](int x) { return x >= first && x < first + batch; };
  frame_matrix_pairs(basis, matrices, outs, mode_packed, true, frame_pair_room(basis, outs),
                     [&](const frame_pair& p, double* slots) {
                       const int b = p.b, a = p.a;
                       const std::int64_t bsize = p.size;
                       frame_pair_list pl(p.B, p.A, extra_l, count, threshold);
                       if (pl.count == 0) return;
                       // Adds the six blocks of every vector: d/dB to B's slot, d/dA to A's, and
                       // with a fitting atom k of the batch both taken from k's slot.
                       const auto scatter = [&](int k) {
                         // Slot example: with first = 2, batch = 3, vector 1, atom 3 and direction
                         // y, the index is (1 * 3 + 3 - 2) * 3 + 1 = 13. If B and A are the same
                         // atom, both derivatives add into one slot. If k is that atom too, the
                         // four additions cancel, as they must for an integral whose three centres
                         // move together.
                         for (int j = 0; j < count; ++j) {
                           const double* d = kblocks.data() + 6 * j * bsize;
                           for (int x = 0; x < 3; ++x) {
                             // The batch test also guards the index: an atom outside the batch
                             // would give a slot outside this pair's area.
                             if (in_batch(b))
                               vec_axpy(slots + ((j * batch + b - first) * 3 + x) * bsize,
                                        d + x * bsize, 1.0, bsize);
                             if (in_batch(a))
                               vec_axpy(slots + ((j * batch + a - first) * 3 + x) * bsize,
                                        d + (3 + x) * bsize, 1.0, bsize);
                             // k = -1 marks the pass that sums over several fitting atoms, none of
                             // which has a slot. Any other k comes from the batch loop, so k -
                             // first is in range without a test.
                             if (k >= 0) {
                               double* kslot = slots + ((j * batch + k - first) * 3 + x) * bsize;
                               vec_axpy(kslot, d + x * bsize, -1.0, bsize);
                               vec_axpy(kslot, d + (3 + x) * bsize, -1.0, bsize);
                             }
                           }
                         }
                       };
                       // Fitting atoms outside the batch matter only through the movement of B or
                       // A. If neither is in the batch, their whole contribution would be
                       // discarded, so the kernels are not run for them.
                       if (in_batch(b) || in_batch(a)) {
                         bool any = false;
                         for (int k = 0; k < atoms; ++k) {
                           // Batch atoms are left to the loop below, because their potentials also
                           // feed their own slot and must stay separate. Taking them here as well
                           // would count them twice.
                           if (in_batch(k)) continue;
                           kern_coulomb_fit_deriv(pl.list, lists.list1(k), lists.list2(k), pl.count,
                                                  lists.primitives(k), count, false, threshold);
                           any = true;
                         }
                         // Stays false when the batch covers the whole molecule; there is then
                         // nothing gathered to convert. Otherwise one conversion serves all
                         // outside atoms: with 10 atoms and a batch of 3, seven kernel calls share
                         // one to_blocks, and the batch adds three more.
                         if (any) {
                           to_blocks(pl.list, pl.count, p, kblocks.data(), bsize);
                           scatter(-1);
                         }
                       }
                       // Runs for every pair with a non-empty list, even if B and A are both
                       // outside the batch, since moving the fitting atom alone changes the
                       // integral. The kernel flag is true here, where each atom is converted by
                       // itself, and false above, where several are gathered.
                       for (int k = first; k < first + batch; ++k) {
                         kern_coulomb_fit_deriv(pl.list, lists.list1(k), lists.list2(k), pl.count,
                                                lists.primitives(k), count, true, threshold);
                         to_blocks(pl.list, pl.count, p, kblocks.data(), bsize);
                         // Must follow the conversion directly, because the next k uses the same
                         // scratch blocks.
                         scatter(k);
                       }
                     });
}

// Accepts a non-empty range of atoms inside the molecule and at least one vector; the slot
// arithmetic of matrix_derivatives relies on this. With 5 atoms, first = 3 and batch = 2 pass,
// while batch = 3 stops with atoms 3 .. 5 of 5 in the message.
void check_batch(const char* who, const basis_record& basis, int first, int batch, int count) {
  if (first < 0 || batch < 1 || first + batch > basis.atoms || count < 1)
    mp_fatal("\n %s: atoms %d .. %d of %d, %d vectors: not a batch of this molecule\n", who, first,
             first + batch - 1, basis.atoms, count);
}

} // namespace

// ---- Gradients ---------------------------------------------------------------------------------

void int3c_coulomb_fit_gradient_b(const basis_record& basis, const basis_record& fit,
                                  double* gradient, const double* densities,
                                  const double* coefficients, int count, double threshold) {
  timed_step timer(timer_gradient);
  // The three ones are one matrix per density, one block part and extra_l = 1 for a single
  // differentiation.
  fit_gradient(basis, fit, gradient, densities, coefficients, count, 1, 1, 1, threshold,
               plain_gradient_expansion(count));
}

void int3c_coulomb_fit_gradient(const basis_record& basis, const basis_record& fit,
                                double* gradient, const double* densities,
                                const double* coefficients, int count, int components,
                                double threshold) {
  check_components("int3c_coulomb_fit_gradient", components);
  timed_step timer(timer_gradient);
  // Two parts are passed whatever the component count, as component_blocks always produces two.
  // extra_l is 3: one for the nuclear derivative and two for the gradients on both functions in
  // the second part.
  fit_gradient(basis, fit, gradient, densities, coefficients, count, components, 2, 3, threshold,
               component_gradient_expansion(count, components));
}

// Has its own pair loop because the spinor blocks are complex and twice as large in each
// dimension. Once they are expanded, the real kernel and the adder of the other gradients serve
// unchanged.
void int3c_coulomb_fit_gradient_4c(const basis_record& basis, const basis_record& fit,
                                   double* gradient, const cdouble* densities,
                                   const double* coefficients, int count, double threshold) {
  timed_step timer(timer_gradient);
  frame_node0_sum g(gradient, 3 * static_cast<std::int64_t>(basis.atoms));
  const node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  const fit_lists lists(fit, c.data(), count);
  double r[6];
  // Pair blocks [vector][large, small][2 n_B x 2 n_A].
  frame_density_pairs_4c(
      basis, densities, count, frame_pair_room(basis, 8 * count),
      [&](const frame_pair& p, cdouble* blocks) {
        frame_pair_list pl(p.B, p.A, 3, 6 * count, threshold);
        if (pl.count == 0) return;
        // A spinor block of 2 n_B x 2 n_A has 4 p.size elements, the length given here. With a
        // large and a small part per vector that makes 8 p.size, which is the room requested
        // above. The split has to come before the expansion, which takes both parts.
        frame_large_small(blocks, 4 * p.size, count);
        pair_hermite_from_density_4c_grad(pl.list, pl.count, p.B.centre, p.A.centre, p.B.block,
                                          p.A.block, blocks, count);
        for (int k = 0; k < lists.atoms(); ++k) {
          kern_coulomb_fit_grad(lists.list1(k), lists.list2(k), pl.list, r, lists.primitives(k),
                                pl.count, count, 6, threshold);
          frame_gradient_add(g.data(), r, p.b, p.a, k);
        }
      });
  g.sum();
}

// ---- Second derivatives ------------------------------------------------------------------------

void int3c_coulomb_fit_2nd_derivatives_b(const basis_record& basis, const basis_record& fit,
                                         double* hessian, const double* densities,
                                         const double* coefficients, int count, double threshold) {
  timed_step timer(timer_second);
  // extra_l is 2, one for each differentiation; fit_hessian supplies the 21 expansions per
  // density.
  fit_hessian(basis, fit, hessian, densities, coefficients, count, 1, 1, 2, threshold,
              [count](prim_pair_record* list, int n, const frame_pair& p, double* blocks) {
                pair_hermite_from_density_hess(list, n, p.B.centre, p.A.centre, p.B.block,
                                               p.A.block, blocks, count);
              });
}

void int3c_coulomb_fit_2nd_derivatives(const basis_record& basis, const basis_record& fit,
                                       double* hessian, const double* densities,
                                       const double* coefficients, int count, int components,
                                       double threshold) {
  check_components("int3c_coulomb_fit_2nd_derivatives", components);
  timed_step timer(timer_second);
  // extra_l = 4 combines two nuclear differentiations with the two gradients of the second part.
  fit_hessian(
      basis, fit, hessian, densities, coefficients, count, components, 2, 4, threshold,
      [count, components](prim_pair_record* list, int n, const frame_pair& p, double* blocks) {
        component_blocks(blocks, p.size, count, components);
        pair_hermite_from_density_comp_hess(list, n, nullptr, p.B.centre, p.A.centre, p.B.block,
                                            p.A.block, blocks, count);
      });
}

// ---- Derivative fit vectors --------------------------------------------------------------------

void int3c_coulomb_fit_1st_derivatives_b(const basis_record& basis, const basis_record& fit,
                                         double* out, const double* densities, int count,
                                         double threshold) {
  timed_step timer(timer_first);
  fit_first_derivatives(basis, fit, out, densities, count, 1, 1, 1, threshold,
                        plain_gradient_expansion(count));
}

void int3c_coulomb_fit_1st_derivatives(const basis_record& basis, const basis_record& fit,
                                       double* out, const double* densities, int count,
                                       int components, double threshold) {
  check_components("int3c_coulomb_fit_1st_derivatives", components);
  timed_step timer(timer_first);
  // Uses the same expansion as the component gradient, with the same two parts and extra_l = 3;
  // what differs is that the fitting index stays open instead of being contracted with
  // coefficients.
  fit_first_derivatives(basis, fit, out, densities, count, components, 2, 3, threshold,
                        component_gradient_expansion(count, components));
}

// ---- Derivative Coulomb matrices ---------------------------------------------------------------

void int3c_coulomb_matrix_1st_derivatives(const basis_record& basis, const basis_record& fit,
                                          double* matrices, const double* coefficients, int first,
                                          int atoms, int count, double threshold) {
  check_batch("int3c_coulomb_matrix_1st_derivatives", basis, first, atoms, count);
  timed_step timer(timer_first);
  // The plain conversion already delivers the six blocks per vector that scatter expects, so no
  // folding is needed and the block size argument is ignored.
  matrix_derivatives(
      basis, fit, matrices, coefficients, first, atoms, count, 1, 6, threshold,
      [count](prim_pair_record* list, int n, const frame_pair& p, double* out, std::int64_t) {
        pair_hermite_to_matrix_grad(list, n, p.B.centre, p.A.centre, p.B.block, p.A.block, out,
                                    count);
      });
}

void int3c_coulomb_matrix_1st_derivatives_b(const basis_record& basis, const basis_record& fit,
                                            double* matrices, const double* coefficients, int first,
                                            int atoms, int count, double threshold) {
  check_batch("int3c_coulomb_matrix_1st_derivatives_b", basis, first, atoms, count);
  timed_step timer(timer_first);
  // Twelve kernel blocks per vector (per coordinate the product and the gradient block), folded
  // into six: product + 1/4 gradient.
  matrix_derivatives(
      basis, fit, matrices, coefficients, first, atoms, count, 3, 12, threshold,
      [count](prim_pair_record* list, int n, const frame_pair& p, double* out, std::int64_t bsize) {
        pair_hermite_to_matrix_comp_grad(list, n, p.B.centre, p.A.centre, p.B.block, p.A.block, out,
                                         count);
        // Folding in place is possible because target m = 6j + d is read from blocks 2m and 2m +
        // 1, and m rises: a write never reaches a block that is still to be read. For j = 1, d =
        // 2, blocks 16 and 17 go to block 8. Only m = 0 has source and target equal, where the
        // copy is skipped and just the quarter of block 1 is added.
        for (int j = 0; j < count; ++j)
          for (int d = 0; d < 6; ++d) {
            double* dst = out + (6 * j + d) * bsize;
            const double* src = out + (12 * j + 2 * d) * bsize;
            if (dst != src) vec_copy(dst, src, bsize);
            vec_axpy(dst, src + bsize, 0.25, bsize);
          }
      });
}

} // namespace molvane
