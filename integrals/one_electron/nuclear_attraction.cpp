/*
 * Evaluates the attraction of electrons to nuclei or other point charges, as matrices, as density
 * contractions for gradients and Hessians, as derivative matrices per atom and as sums at probe
 * points. All of it runs over atom pairs whose primitive pairs are held in a record list. For
 * matrices, the kernel first puts the potential into the records, which are then converted to
 * blocks. For gradients and Hessians, the density is expanded into the records first and then
 * evaluated at each charged nucleus. The probe sums take the matrix route and contract the blocks
 * with the density pair by pair.
 */
#include "integrals/one_electron/nuclear_attraction.h"

#include "integrals/kernels/hess_add.h"
#include "integrals/kernels/kern_charges.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_matrix.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/matvec.h"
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

constexpr const char* timer_integrals = "One-Electron Integrals";
constexpr const char* timer_gradient = "One-Electron Gradient";
constexpr const char* timer_2nd = "One-Electron 2nd Derivatives";
constexpr const char* timer_1st = "Coulomb-type 1st Derivatives";

// Adds the attraction potential of nucleus i alone (when `alone`, the records' vectors are
// cleared first) or of every charged nucleus into the records' first vector.
void add_nucleus(const prim_pair_record* list, int count, const molecule& mol, int i, bool alone) {
  // The offset pointers present nucleus i to the kernel as a set of one charge with one vector per
  // record. With alone false the potential adds to what the records hold, which is how several
  // nuclei are summed.
  kern_nuclear_attraction(list, mol.xyz + 3 * i, mol.nuc_a + i, mol.charge + i, count, 1, alone);
}
void add_nuclei(const prim_pair_record* list, int count, const molecule& mol) {
  for (int i = 0; i < mol.atoms; ++i)
    if (mol.charge[i] != 0) add_nucleus(list, count, mol, i, false);
}

// Matrix direction: `outs` output matrices in a block area of `parts` blocks per pair; step
// leaves the `outs` blocks (cleared before) at the front.
void matrix_frame(const basis_record& basis, double* out, int outs, int parts,
                  const std::vector<storage_mode>& modes, bool add, const frame_pair_step& step) {
  // The room follows `parts` and not `outs`, since a step may need more scratch blocks than it
  // delivers: the component member with ncomp = 1 returns one block but works in an area of five.
  frame_matrix_pairs(basis, out, outs, modes, add, frame_pair_room(basis, parts), step);
}

// Density direction: `dens` packed matrices of node 0 (in `mode`) reach every pair as density
// blocks ([matrix][n_t x n_s], doubled for t != s) in a block area of max(parts, dens) blocks.
void density_frame(const basis_record& basis, const double* D, int dens, int parts,
                   storage_mode mode, const frame_pair_step& step) {
  // The larger of the two is taken because the density blocks arrive in the same area that the
  // step may extend. One density with parts = 2 leaves a second block free for relativistic_blocks
  // to fill.
  frame_density_pairs(basis, D, dens, mode, frame_pair_room(basis, std::max(parts, dens)), step);
}

void check_ncomp(const char* who, int ncomp) {
  if (ncomp != 1 && ncomp != 2 && ncomp != 5)
    mp_fatal("\n %s: %d components (1, 2 or 5 are known)\n", who, ncomp);
}

void check_ndens(const char* who, int ndens) {
  if (ndens != 1 && ndens != 2) mp_fatal("\n %s: %d densities (1 or 2 are known)\n", who, ndens);
}

// The exponent of nucleus i in the contractions: 0 for point nuclei.
double contraction_exponent(const molecule& mol, int i) {
  // Used by the contractions alone; the matrix members hand mol.nuc_a to their kernel directly.
  return mol.point ? 0.0 : mol.nuc_a[i];
}

} // namespace

// ---- Matrices --------------------------------------------------------------------------------

void int1e_nuclear_attraction(const molecule& mol, const basis_record& basis, double* V,
                              double threshold) {
  timed_step timer(timer_integrals);
  matrix_frame(basis, V, 1, 1, {mode_packed}, true, [&](const frame_pair& p, double* blocks) {
    frame_pair_list pl(p.B, p.A, 0, 1, threshold);
    if (pl.count == 0) return;
    // The nuclei are summed into a single vector per record, so the conversion to a matrix block
    // runs once however many atoms there are.
    add_nuclei(pl.list, pl.count, mol);
    pair_hermite_to_matrix(pl.list, pl.count, nullptr, p.B.centre, p.A.centre, p.B.block, p.A.block,
                           blocks, 1);
  });
}

void int1e_point_charge_attraction(const molecule& charges, const basis_record& basis, double* out,
                                   double threshold) {
  timed_step timer(timer_integrals);
  const int q = charges.atoms;
  // With no charges, out is left untouched and no pair is visited.
  if (q <= 0) return;
  // The result replaces what out held (add is false), unlike int1e_nuclear_attraction, which adds
  // to V.
  matrix_frame(basis, out, q, q, std::vector<storage_mode>(q, mode_packed), false,
               [&](const frame_pair& p, double* blocks) {
                 // One vector per charge keeps the q potentials apart in the records, so one
                 // kernel call and one conversion give q separate matrices.
                 frame_pair_list pl(p.B, p.A, 0, q, threshold);
                 if (pl.count == 0) return;
                 kern_nuclear_attraction(pl.list, charges.xyz, charges.nuc_a, charges.charge,
                                         pl.count, q, false);
                 pair_hermite_to_matrix(pl.list, pl.count, nullptr, p.B.centre, p.A.centre,
                                        p.B.block, p.A.block, blocks, q);
               });
}

void int1e_nuclear_attraction_comp(const molecule& mol, const basis_record& basis, double* out,
                                   int ncomp, double threshold) {
  check_ncomp("int1e_nuclear_attraction_comp", ncomp);
  timed_step timer(timer_integrals);
  // The conversion gives the product part and the gradient part separately even when one matrix is
  // wanted, so at least two blocks are requested.
  const int parts = std::max(ncomp, 2);
  // A single matrix is added to out, while 2 or 5 components overwrite it. The area has five
  // blocks whatever ncomp is, which covers the largest case.
  matrix_frame(basis, out, ncomp, 5, frame_component_modes(1, ncomp), ncomp == 1,
               [&](const frame_pair& p, double* blocks) {
                 // The gradient part differentiates both basis functions, each raising the angular
                 // momentum by one, hence extra_l = 2.
                 frame_pair_list pl(p.B, p.A, 2, 1, threshold);
                 if (pl.count == 0) return;
                 add_nuclei(pl.list, pl.count, mol);
                 pair_hermite_to_matrix_comp(pl.list, pl.count, nullptr, p.B.centre, p.A.centre,
                                             p.B.block, p.A.block, blocks, parts, 1);
                 // For one component, block 0 becomes product + gradient part / 4. Otherwise the
                 // blocks stay apart and those after the first are scaled: with ncomp = 5, blocks
                 // 1 to 4 take the factor and block 0 does not.
                 if (ncomp == 1)
                   vec_axpy(blocks, blocks + p.size, 0.25, p.size);
                 else
                   vec_scale(blocks + p.size, 0.25, (ncomp - 1) * p.size);
               });
}

void int1e_nuclear_attraction_4c(const molecule& mol, const basis_record& basis, cdouble* H,
                                 double threshold) {
  timed_step timer(timer_integrals);
  // Eight blocks are two halves of four, large-component and small-component, with four blocks of
  // p.size making up one complex pair block.
  frame_matrix_pairs_4c(basis, H, 1, frame_pair_room(basis, 8),
                        [&](const frame_pair& p, cdouble* blocks) {
                          frame_pair_list pl(p.B, p.A, 2, 1, threshold);
                          if (pl.count == 0) return;
                          add_nuclei(pl.list, pl.count, mol);
                          // The kernel clears only the first half of its output (the
                          // large-component matrix): cleared here whole.
                          const std::int64_t bsize = 4 * p.size;
                          vec_fill_complex(blocks, 0.0, 0.0, 2 * bsize);
                          pair_hermite_to_matrix_4c(pl.list, pl.count, p.B.centre, p.A.centre,
                                                    p.B.block, p.A.block, blocks, 1);
                          // Folds a quarter of the second half into the first, the one matrix this
                          // function delivers. The second half is scratch.
                          vec_axpy_complex(blocks, blocks + bsize, 0.25, 0.0, bsize);
                        });
}

void int1e_nuclear_attraction_magnetic(const molecule& mol, const basis_record& basis, double* out,
                                       double threshold) {
  timed_step timer(timer_integrals);
  // The three matrices are antisymmetric and are added to out; the storage mode has to match the
  // blocks that pair_hermite_to_matrix_b leaves.
  matrix_frame(basis, out, 3, 3, std::vector<storage_mode>(3, mode_antisymmetric), true,
               [&](const frame_pair& p, double* blocks) {
                 frame_pair_list pl(p.B, p.A, 1, 1, threshold);
                 if (pl.count == 0) return;
                 add_nuclei(pl.list, pl.count, mol);
                 pair_hermite_to_matrix_b(pl.list, pl.count, p.B.centre, p.A.centre, p.B.block,
                                          p.A.block, blocks, 1);
               });
}

// ---- Contractions ----------------------------------------------------------------------------

namespace {

// The contraction members: `dens` densities go out; expand(list, count, t, s, blocks, bsize)
// fills the records' `vectors` derivative vectors from the density blocks; then each charged
// nucleus i gives `vectors` values (the derivatives of the energy of the pair's density in its
// potential, kern_point_charge_potential with charge -Z_i) to use(t, s, i, values).
template <class Expand, class Use>
void nuclear_contractions(const molecule& mol, const basis_record& basis, const double* D, int dens,
                          int parts, int extra_l, int vectors, double threshold, Expand&& expand,
                          Use&& use) {
  // Large enough for the second derivatives: two centres have six coordinates, and a symmetric 6 x
  // 6 matrix has 6 * 7 / 2 = 21 distinct elements. Gradient callers use the first six, so
  // `vectors` must not exceed 21.
  double values[21];
  density_frame(basis, D, dens, parts, mode_packed, [&](const frame_pair& p, double* blocks) {
    frame_pair_list pl(p.B, p.A, extra_l, vectors, threshold);
    if (pl.count == 0) return;
    // The density is expanded once per pair, and each nucleus then reads the same records. The
    // expansion is thus not repeated per atom, and it has to be finished before the loop starts.
    expand(pl.list, pl.count, p.B, p.A, blocks, p.size);
    for (int i = 0; i < mol.atoms; ++i) {
      // An uncharged atom has no potential of its own, though its basis functions still take part
      // as t or s.
      if (mol.charge[i] == 0) continue;
      kern_point_charge_potential(pl.list, pl.count, mol.xyz + 3 * i, contraction_exponent(mol, i),
                                  -mol.charge[i], vectors, values);
      use(p.b, p.a, i, values);
    }
  });
}

// Gradient use of six values: derivatives with respect to the centres of t and s; the nucleus
// takes minus their sum.
void add_gradient(double* gradient, double* nuclear, int t, int s, int i, const double* v) {
  frame_gradient_add(gradient, v, t, s, i);
  // Keeps a separate copy of the nucleus share where the caller asks for one. With v = {1, 0, 0,
  // 0.5, 0, 0} the x component of nucleus i changes by -1.5.
  if (nuclear)
    for (int d = 0; d < 3; ++d) nuclear[3 * i + d] -= v[d] + v[3 + d];
}

// The two component blocks of the relativistic contractions, [product density][gradient-part
// density] per pair: (D, D/4) for one density, (D_0, D_1/4) for two.
void relativistic_blocks(double* blocks, std::int64_t bsize, int ndens) {
  // The copy has to come before the scaling, so that block 0 keeps the full density. With two
  // densities the second block already holds D_1, and copying would destroy it.
  if (ndens == 1) vec_copy(blocks + bsize, blocks, bsize);
  vec_scale(blocks + bsize, 0.25, bsize);
}

} // namespace

void int1e_nuclear_attraction_gradient(const molecule& mol, const basis_record& basis,
                                       const double* D, double* gradient, double* nuclear_terms,
                                       double threshold) {
  timed_step timer(timer_gradient);
  const std::int64_t n3 = 3 * static_cast<std::int64_t>(basis.atoms);
  // g collects the complete gradient, nuc the part from moving the nuclei. Each node adds its own
  // pairs, and the results are complete once both sums at the end have run.
  frame_node0_sum g(gradient, n3), nuc(nuclear_terms, n3);
  nuclear_contractions(
      mol, basis, D, 1, 1, 1, 6, threshold,
      [&](prim_pair_record* list, int count, const frame_atom& t, const frame_atom& s,
          double* blocks, std::int64_t) {
        pair_hermite_from_density_grad(list, count, nullptr, t.centre, s.centre, t.block, s.block,
                                       blocks, 1);
      },
      [&](int t, int s, int i, const double* v) {
        add_gradient(g.data(), nuc.data(), t, s, i, v);
      });
  g.sum();
  nuc.sum();
}

void int1e_nuclear_attraction_gradient_rel(const molecule& mol, const basis_record& basis,
                                           const double* D, double* gradient, int ndens,
                                           double threshold) {
  // Checked first because ndens sets both the number of matrices read from D and how
  // relativistic_blocks treats the second block.
  check_ndens("int1e_nuclear_attraction_gradient_rel", ndens);
  timed_step timer(timer_gradient);
  frame_node0_sum g(gradient, 3 * static_cast<std::int64_t>(basis.atoms));
  // The gradient part needs two extra units of angular momentum and the nuclear derivative one
  // more, hence extra_l = 3. Two parts give room for the product and gradient-part densities.
  nuclear_contractions(
      mol, basis, D, ndens, 2, 3, 6, threshold,
      [&](prim_pair_record* list, int count, const frame_atom& t, const frame_atom& s,
          double* blocks, std::int64_t bsize) {
        // Prepares both density blocks in place, so it must precede the expansion, which reads the
        // two together.
        relativistic_blocks(blocks, bsize, ndens);
        pair_hermite_from_density_comp_grad(list, count, nullptr, t.centre, s.centre, t.block,
                                            s.block, blocks, 1);
      },
      [&](int t, int s, int i, const double* v) { add_gradient(g.data(), nullptr, t, s, i, v); });
  g.sum();
}

void int1e_nuclear_attraction_gradient_4c(const molecule& mol, const basis_record& basis,
                                          const cdouble* D, double* gradient, double threshold) {
  timed_step timer(timer_gradient);
  frame_node0_sum g(gradient, 3 * static_cast<std::int64_t>(basis.atoms));
  // The complex four-component blocks do not fit nuclear_contractions, so this function carries
  // its own loop over the nuclei; a change to the shared loop has to be repeated here.
  double values[6];
  // The large-component density and a quarter of it as the small-component one.
  frame_density_pairs_4c(
      basis, D, 1, frame_pair_room(basis, 8), [&](const frame_pair& p, cdouble* blocks) {
        frame_pair_list pl(p.B, p.A, 3, 6, threshold);
        if (pl.count == 0) return;
        // Splits the area into two halves of 4 * p.size, which is why the room is eight blocks. It
        // has to run before the expansion reads both halves.
        frame_large_small(blocks, 4 * p.size, 1);
        pair_hermite_from_density_4c_grad(pl.list, pl.count, p.B.centre, p.A.centre, p.B.block,
                                          p.A.block, blocks, 1);
        for (int i = 0; i < mol.atoms; ++i) {
          if (mol.charge[i] == 0) continue;
          kern_point_charge_potential(pl.list, pl.count, mol.xyz + 3 * i,
                                      contraction_exponent(mol, i), -mol.charge[i], 6, values);
          add_gradient(g.data(), nullptr, p.b, p.a, i, values);
        }
      });
  g.sum();
}

void int1e_nuclear_attraction_2nd_derivatives_b(const molecule& mol, const basis_record& basis,
                                                const double* D, double* hessian,
                                                double threshold) {
  timed_step timer(timer_2nd);
  const std::int64_t n3 = 3 * static_cast<std::int64_t>(basis.atoms);
  // The Hessian is a packed triangle over all coordinates: two atoms give n3 = 6 and 21 elements.
  frame_node0_sum h(hessian, packed_size(n3));
  // Two derivatives raise the angular momentum by two, and the 21 vectors are the distinct second
  // derivatives by the centres of t and s. hess_add_3c receives the offsets of the first
  // coordinate of t, s and the nucleus.
  nuclear_contractions(
      mol, basis, D, 1, 1, 2, 21, threshold,
      [&](prim_pair_record* list, int count, const frame_atom& t, const frame_atom& s,
          double* blocks, std::int64_t) {
        pair_hermite_from_density_hess(list, count, t.centre, s.centre, t.block, s.block, blocks,
                                       1);
      },
      [&](int t, int s, int i, const double* v) { hess_add_3c(h.data(), v, 3 * t, 3 * s, 3 * i); });
  h.sum();
}

void int1e_nuclear_attraction_2nd_derivatives(const molecule& mol, const basis_record& basis,
                                              const double* D, double* hessian, int ndens,
                                              double threshold) {
  check_ndens("int1e_nuclear_attraction_2nd_derivatives", ndens);
  timed_step timer(timer_2nd);
  const std::int64_t n3 = 3 * static_cast<std::int64_t>(basis.atoms);
  frame_node0_sum h(hessian, packed_size(n3));
  // Here extra_l = 4: two units for the gradient part and two for the second derivatives.
  nuclear_contractions(
      mol, basis, D, ndens, 2, 4, 21, threshold,
      [&](prim_pair_record* list, int count, const frame_atom& t, const frame_atom& s,
          double* blocks, std::int64_t bsize) {
        relativistic_blocks(blocks, bsize, ndens);
        pair_hermite_from_density_comp_hess(list, count, nullptr, t.centre, s.centre, t.block,
                                            s.block, blocks, 1);
      },
      [&](int t, int s, int i, const double* v) { hess_add_3c(h.data(), v, 3 * t, 3 * s, 3 * i); });
  h.sum();
}

// ---- Derivative matrices ---------------------------------------------------------------------

namespace {

// The range derivative matrices: grad(list, count, t, s, six) leaves in `six` the six
// derivative blocks (centre t: x, y, z, then centre s) of the potential held in the records.
// Block set of atom k in range: out blocks 3 (k - first) .. + 2.
template <class Grad>
void range_derivatives(const molecule& mol, const basis_record& basis, double* out, int first,
                       int count, const char* who, int extra_l, int kernel_blocks, double threshold,
                       Grad&& grad) {
  // Comparing first with basis.atoms - count avoids forming first + count, which could overflow.
  // With 5 atoms, first = 3 and count = 2 pass (3 > 3 is false), while count = 3 is refused (3 >
  // 2).
  if (first < 0 || count < 0 || first > basis.atoms - count)
    mp_fatal("\n %s: atoms %d to %d are not all among the %d atoms\n", who, first + 1,
             first + count, basis.atoms);
  timed_step timer(timer_1st);
  if (count == 0) return;
  const auto in_range = [&](int a) { return a >= first && a < first + count; };
  const std::int64_t sq = frame_pair_room(basis, 1);
  // The conversion may write more than the six blocks it finally leaves, so the scratch follows
  // kernel_blocks: 12 for the variant with a gradient part.
  mem_array<double> six(std::max(6, kernel_blocks) * sq);
  bool charged_in_range = false;
  // A charged nucleus in the range contributes to all pairs through its own motion, even where
  // neither basis centre is in the range.
  for (int k = first; k < first + count; ++k) charged_in_range |= mol.charge[k] != 0;
  matrix_frame(basis, out, 3 * count, 3 * count, std::vector<storage_mode>(3 * count, mode_packed),
               true, [&](const frame_pair& p, double* blocks) {
                 const bool slot_t = in_range(p.b), slot_s = in_range(p.a);
                 // Decided before the record list is built, so that pairs without a contribution
                 // cost nothing.
                 if (!slot_t && !slot_s && !charged_in_range) return;
                 frame_pair_list pl(p.B, p.A, extra_l, 1, threshold);
                 if (pl.count == 0) return;
                 // Adds `sign` times the derivative blocks of centre c (0: t, 1: s) to atom k's
                 // set.
                 const auto add = [&](int k, int c, double sign) {
                   // For k = first + 1 and c = 1, blocks 3 to 5 of six (centre s) are added to
                   // blocks 3 to 5 of the output, the set of the second atom in the range.
                   vec_axpy(blocks + 3 * (k - first) * p.size, six.data() + 3 * c * p.size, sign,
                            3 * p.size);
                 };
                 // Nuclei outside the range have no output set of their own. They matter only
                 // through the motion of the basis centres, so their potentials are summed and
                 // differentiated in one go. Nothing is needed when neither centre is in the
                 // range.
                 if (slot_t || slot_s) {
                   for (int i = 0; i < mol.atoms; ++i)
                     if (!in_range(i) && mol.charge[i] != 0)
                       add_nucleus(pl.list, pl.count, mol, i, false);
                   grad(pl.list, pl.count, p.B, p.A, six.data(), p.size);
                   if (slot_t) add(p.b, 0, 1.0);
                   if (slot_s) add(p.a, 1, 1.0);
                 }
                 // Nuclei in the range are taken one at a time, because the derivative by each
                 // nucleus goes to its own set and could not be separated from a summed potential.
                 for (int k = first; k < first + count; ++k) {
                   if (mol.charge[k] == 0) continue;
                   // Clears the records first: they still hold the outside nuclei or the previous
                   // k, which would otherwise be counted again.
                   add_nucleus(pl.list, pl.count, mol, k, true);
                   grad(pl.list, pl.count, p.B, p.A, six.data(), p.size);
                   if (slot_t) add(p.b, 0, 1.0);
                   if (slot_s) add(p.a, 1, 1.0);
                   // By translational invariance the derivative by nucleus k is minus the sum of
                   // those by t and s. If k is also the atom of both t and s, the four additions
                   // cancel, as they must when everything moves together.
                   add(k, 0, -1.0);
                   add(k, 1, -1.0);
                 }
               });
}

} // namespace

void int1e_nuclear_attraction_1st_derivatives(const molecule& mol, const basis_record& basis,
                                              double* out, int first, int count, double threshold) {
  // A plain first derivative: one extra unit of angular momentum, and the six blocks are delivered
  // in final form.
  range_derivatives(
      mol, basis, out, first, count, "int1e_nuclear_attraction_1st_derivatives", 1, 6, threshold,
      [&](const prim_pair_record* list, int n, const frame_atom& t, const frame_atom& s,
          double* six, std::int64_t) {
        pair_hermite_to_matrix_grad(list, n, t.centre, s.centre, t.block, s.block, six, 1);
      });
}

void int1e_nuclear_attraction_1st_derivatives_b(const molecule& mol, const basis_record& basis,
                                                double* out, int first, int count,
                                                double threshold) {
  // The gradient part adds two units to the one for the derivative, and with two blocks per
  // coordinate the conversion writes twelve.
  range_derivatives(
      mol, basis, out, first, count, "int1e_nuclear_attraction_1st_derivatives_b", 3, 12, threshold,
      [&](const prim_pair_record* list, int n, const frame_atom& t, const frame_atom& s,
          double* six, std::int64_t bsize) {
        // Twelve blocks (per coordinate the product, then the gradient part),
        // combined in place into six: block d = product + gradient part / 4.
        pair_hermite_to_matrix_comp_grad(list, n, t.centre, s.centre, t.block, s.block, six, 1);
        // The order has to be ascending. Block d is written from blocks 2d and 2d + 1, which no
        // earlier step has overwritten: d = 1 reads 2 and 3, d = 5 reads 10 and 11. Going down, d
        // = 5 would destroy block 5 before d = 2 reads it. For d = 0 source and target coincide,
        // so the copy is skipped.
        for (int d = 0; d < 6; ++d) {
          double* target = six + d * bsize;
          const double* product = six + 2 * d * bsize;
          if (d > 0) vec_copy(target, product, bsize);
          vec_axpy(target, product + bsize, 0.25, bsize);
        }
      });
}

// ---- NMR shielding sums ----------------------------------------------------------------------

namespace {

// The points and exponents of node 0 on every node (exponents 0 for point probes), and unit
// charges.
struct probe_points {
  // One allocation holds three arrays in a row: 3 npts coordinates, npts exponents, npts charges.
  // With npts = 2 they start at 0, 6 and 8. It must stay declared ahead of the pointers, which are
  // initialised from it in order of declaration.
  mem_array<double> data;
  double *xyz, *g, *z;
  probe_points(const double* points, const double* exponents, int npts)
      : data(5 * static_cast<std::int64_t>(npts)), xyz(data.data()), g(xyz + 3 * npts),
        z(g + npts) {
    // The caller's arrays are read on node 0 alone, and so is the choice between given and zero
    // exponents.
    if (mp_master()) {
      vec_copy(xyz, points, 3 * npts);
      if (exponents)
        vec_copy(g, exponents, npts);
      else
        vec_fill(g, 0.0, npts);
    }
    // Coordinates and exponents are adjacent, so one broadcast of 4 npts doubles carries both. The
    // unit charges need no transfer and are set locally.
    mp_bcast(xyz, 4 * static_cast<std::int64_t>(npts));
    vec_fill(z, 1.0, npts);
  }
};

// The NMR sums: `dens` densities (storage `mode`), lists with extra_l and one vector per point,
// to_matrix(list, count, t, s, blocks) giving `per_point` blocks per point; out[per_point dens'
// k + ...] as stated by `add`.
template <class ToMatrix, class Add>
void nmr_sums(const basis_record& basis, const double* points, const double* exponents,
              const double* D, double* out, int npts, int dens, storage_mode mode, int extra_l,
              int per_point, double threshold, ToMatrix&& to_matrix, Add&& add) {
  timed_step timer(timer_gradient);
  // All nodes have to agree on npts, because the constructor below broadcasts; a node that
  // returned here alone would leave the others waiting.
  if (npts <= 0) return;
  probe_points probes(points, exponents, npts);
  frame_node0_sum sums(out, 9 * static_cast<std::int64_t>(npts));
  // The matrix blocks need their own area, since the one supplied by the frame holds the density
  // blocks they are contracted with. It is allocated once and reused for each pair.
  mem_array<double> blocks(frame_pair_room(basis, per_point * npts));
  density_frame(basis, D, dens, dens, mode, [&](const frame_pair& p, double* density) {
    frame_pair_list pl(p.B, p.A, extra_l, npts, threshold);
    if (pl.count == 0) return;
    // One vector per point keeps the npts potentials apart, so a single call covers the probes for
    // this pair.
    kern_nuclear_attraction(pl.list, probes.xyz, probes.g, probes.z, pl.count, npts, false);
    to_matrix(pl.list, pl.count, p.B, p.A, blocks.data());
    add(sums.data(), blocks.data(), density, p.size);
  });
  sums.sum();
}

} // namespace

void int1e_nmr_paramagnetic_sums(const basis_record& basis, const double* points,
                                 const double* exponents, const double* D, double* out, int npts,
                                 double threshold) {
  // Three antisymmetric densities meet three matrix blocks per point, which makes the nine sums
  // per point that nmr_sums reserves.
  nmr_sums(
      basis, points, exponents, D, out, npts, 3, mode_antisymmetric, 2, 3, threshold,
      [&](const prim_pair_record* list, int n, const frame_atom& t, const frame_atom& s,
          double* blocks) {
        pair_hermite_to_matrix_c(list, n, t.centre, s.centre, t.block, s.block, blocks, npts);
      },
      [&](double* sums, const double* blocks, const double* density, std::int64_t bsize) {
        // The density index runs slower than the matrix component: k = 1, d = 2, c = 0 puts the
        // product of matrix block 3 and density block 2 into sums[15].
        for (int k = 0; k < npts; ++k)
          for (int d = 0; d < 3; ++d)
            for (int c = 0; c < 3; ++c)
              sums[9 * k + 3 * d + c] +=
                  vec_dot(blocks + (3 * k + c) * bsize, density + d * bsize, bsize);
      });
}

void int1e_nmr_diamagnetic_sums(const basis_record& basis, const double* points,
                                const double* exponents, const double* D, double* out, int npts,
                                double threshold) {
  // A single packed density meets nine blocks per point, so the nine sums come from the matrices
  // alone and row 9k + j of the product below lands in sums[9k + j].
  nmr_sums(
      basis, points, exponents, D, out, npts, 1, mode_packed, 3, 9, threshold,
      [&](const prim_pair_record* list, int n, const frame_atom& t, const frame_atom& s,
          double* blocks) {
        pair_hermite_to_matrix_d(list, n, t.centre, s.centre, t.block, s.block, blocks, npts);
      },
      [&](double* sums, const double* blocks, const double* density, std::int64_t bsize) {
        // One product over the 9 npts blocks (the rows of a row-major matrix):
        // sums += blocks density.
        mat_vec(blocks, density, sums, 9 * npts, static_cast<int>(bsize), mode_transposed, 1.0,
                1.0);
      });
}

} // namespace molvane
