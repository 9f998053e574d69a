/*
 * Evaluates overlap, kinetic and moment integrals and their nuclear derivatives atom pair by atom
 * pair, and either stores the blocks as matrices or contracts them with a density-like matrix.
 * Most drivers follow one path: a pair walk hands two atoms j and i to a kernel, the kernel fills
 * a dense n_j x n_i block per component, and the block is then shifted, transformed, stored or
 * dotted. The kernels differentiate with respect to the first centre, and the second centre gets
 * its share from translational invariance. The work runs on node 0 alone, except in
 * int1e_overlap_gradient, which splits the atom pairs over the nodes and therefore has to be
 * entered by all of them. The contractions add to the caller's gradient or Hessian, whereas the
 * dipole derivatives and the derivative matrices clear their output first.
 */
#include "integrals/one_electron/int1e_drivers.h"

#include "integrals/kernels/hess_add.h"
#include "integrals/one_electron/int1e_kernels.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>

namespace molvane {
namespace {

constexpr const char* timer_integrals = "One-Electron Integrals";
constexpr const char* timer_gradient = "One-Electron Gradient";
constexpr const char* timer_overlap_gradient = "Overlap-type Gradient";
constexpr const char* timer_1st = "One-Electron 1st Derivatives";
constexpr const char* timer_2nd = "One-Electron 2nd Derivatives";

// Copies the block of atoms j and i out of a packed symmetric matrix of dimension n into a dense
// n_j x n_i array, the same layout as the kernel blocks, so that the two can be dotted element by
// element.
void get_block(const double* M, double* block, int n, const frame_atom& j, const frame_atom& i) {
  frame_block_get(M, block, n, mode_packed, j, i);
}

// Node 0: a whole matrix set from one kernel (j <= i), placed in `mode`.
template <class Kernel>
void place_matrices(const basis_record& basis, double* M, int ncomp, storage_mode mode,
                    Kernel&& kernel) {
  // One buffer with room for ncomp blocks of any pair is reused for the whole walk. The callers
  // pass lambdas because the kernels disagree on argument order: the overlap kernel takes the
  // output first, the kinetic one takes the centres first and the output near the end.
  mem_array<double> blocks(frame_pair_room(basis, ncomp));
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int, int) {
    kernel(blocks.data(), j, i);
    frame_blocks_put(M, blocks.data(), ncomp, basis.nbasis, mode, j, i);
  });
}

// Origin shift of the moment blocks: X += A_x S, Y += A_y S, Z += A_z S (S first, then X, Y, Z).
void shift_dipoles(double* blocks, std::int64_t size, const double* centre) {
  // The kernel gives moments about the first atom's centre A, and x = (x - A_x) + A_x moves them
  // to the common origin. Block 0, the overlap, is only read, so the three shifts are independent
  // of each other. With A_x = 2, S = 0.5 and a centred moment of 0.1, the stored X is 0.1 + 2 *
  // 0.5 = 1.1.
  for (int e = 0; e < 3; ++e) vec_axpy(blocks + (e + 1) * size, blocks, centre[e], size);
}

// The guess-orbital transform M_j^T B M_i of one block into `out` (k_j x k_i).
void guess_transform(const double* block, double* tmp, double* out, const frame_atom& j,
                     const frame_atom& i) {
  // Only the first min_count columns of each atom's vectors take part.
  const int kj = j.block.min_count, ki = i.block.min_count;
  // The right-hand product comes first and leaves B M_i as n_j x k_i in tmp; the second product
  // reduces its rows to k_j. With n_j = 10, n_i = 8, k_j = 3 and k_i = 2, tmp is 10 x 2 and out is
  // 3 x 2. The buffers tmp and out must be distinct, since the second product reads one while
  // writing the other.
  mat_mult_serial(block, i.block.vectors, tmp, j.n, i.n, ki, mode_dense, mode_dense, mode_dense,
                  1.0, 0.0);
  mat_mult_serial(j.block.vectors, tmp, out, kj, j.n, ki, mode_transposed, mode_dense, mode_dense,
                  1.0, 0.0);
}

} // namespace

// The timer is opened ahead of the node test, so all nodes pass through the same timed step
// although only node 0 computes and writes S.
void int1e_overlap(const basis_record& basis, double* S, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  place_matrices(basis, S, 1, mode_packed,
                 [&](double* out, const frame_atom& j, const frame_atom& i) {
                   int1e_kern_overlap(out, j.block, i.block, j.centre, i.centre, threshold);
                 });
}

void int1e_kinetic(const basis_record& basis, double* T, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  place_matrices(basis, T, 1, mode_packed,
                 [&](double* out, const frame_atom& j, const frame_atom& i) {
                   int1e_kern_kinetic(j.centre, i.centre, j.block, i.block, out, threshold);
                 });
}

// Writes three matrices one after another. Only pairs with j <= i are evaluated, so the
// antisymmetric storage mode has to carry the sign relation to the other half; the symmetric
// packed mode used for S and T would lose it.
void int1e_overlap_components(const basis_record& basis, double* out, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  place_matrices(basis, out, 3, mode_antisymmetric,
                 [&](double* blk, const frame_atom& j, const frame_atom& i) {
                   int1e_kern_overlap_comps(j.centre, i.centre, j.block, i.block, blk, threshold);
                 });
}

void int1e_kinetic_components(const basis_record& basis, double* out, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  place_matrices(basis, out, 3, mode_antisymmetric,
                 [&](double* blk, const frame_atom& j, const frame_atom& i) {
                   int1e_kern_kinetic_comps(j.centre, i.centre, j.block, i.block, blk, threshold);
                 });
}

// Writes the x, y and z moment matrices about the coordinate origin, packed and one after another.
// The kernel delivers four blocks per pair, and the overlap in front serves only for the origin
// shift.
void int1e_multipoles(const basis_record& basis, double* out, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int n = basis.nbasis;
  mem_array<double> blocks(frame_pair_room(basis, 4));
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int, int) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    int1e_kern_multipole(blocks.data(), j.block, i.block, j.centre, i.centre, threshold);
    shift_dipoles(blocks.data(), size, j.centre);
    // Starting one block in skips the overlap, so X becomes the first stored component.
    frame_blocks_put(out, blocks.data() + size, 3, n, mode_packed, j, i);
  });
}

// Writes six packed matrices in the order XX, YY, ZZ, XY, XZ, YZ, all taken about the coordinate
// origin. Each pair needs ten blocks: the overlap, three first moments and six second moments, all
// delivered about atom j's centre.
void int1e_second_moments(const basis_record& basis, double* out, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int n = basis.nbasis;
  mem_array<double> blocks(frame_pair_room(basis, 10));
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int, int) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    double* b = blocks.data();
    int1e_kern_quadrupole(j.centre, i.centre, j.block, i.block, b, threshold);
    const double* A = j.centre;
    const double *S = b, *X = b + size, *Y = b + 2 * size, *Z = b + 3 * size;
    double *XX = b + 4 * size, *YY = b + 5 * size, *ZZ = b + 6 * size;
    double *XY = b + 7 * size, *XZ = b + 8 * size, *YZ = b + 9 * size;
    // Expands x^2 = (x - A)^2 + 2A (x - A) + A^2, and xy likewise with A_y X + A_x Y + A_x A_y S.
    // X, Y and Z must still be the moments about A here; shifting them first, as shift_dipoles
    // does, would count the A^2 terms too often. With A = 2, S = 1, X = 0.5 and XX = 1 the result
    // is 1 + 2 + 4 = 7.
    vec_axpy(XX, X, 2 * A[0], size);
    vec_axpy(XX, S, A[0] * A[0], size);
    vec_axpy(YY, Y, 2 * A[1], size);
    vec_axpy(YY, S, A[1] * A[1], size);
    vec_axpy(ZZ, Z, 2 * A[2], size);
    vec_axpy(ZZ, S, A[2] * A[2], size);
    vec_axpy(XY, X, A[1], size);
    vec_axpy(XY, Y, A[0], size);
    vec_axpy(XY, S, A[0] * A[1], size);
    vec_axpy(XZ, X, A[2], size);
    vec_axpy(XZ, Z, A[0], size);
    vec_axpy(XZ, S, A[0] * A[2], size);
    vec_axpy(YZ, Y, A[2], size);
    vec_axpy(YZ, Z, A[1], size);
    vec_axpy(YZ, S, A[1] * A[2], size);
    frame_blocks_put(out, XX, 6, n, mode_packed, j, i);
  });
}

// Overlap between two different basis sets on the same atoms, written as a dense nbasis x
// second.nbasis matrix. Rows and columns belong to different sets, so there is no symmetry to use
// and all atom pairs are computed, those on one atom included.
void int1e_overlap_dual(const basis_record& basis, const basis_record& second, double* out,
                        double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int n1 = basis.nbasis;
  mem_array<double> block(static_cast<std::int64_t>(basis.max_atom_functions) *
                          second.max_atom_functions);
  for (int i = 0; i < second.atoms; ++i) {
    const frame_atom bi = frame_atom_of(second, i);
    for (int j = 0; j < basis.atoms; ++j) {
      const basis_atom_block& bj = *basis.atom_block[j];
      const int first = basis.atom_first[j], nj = basis.atom_first[j + 1] - first;
      // The row atom's position is read from the second basis, so both sets must list the same
      // atoms in the same order.
      int1e_kern_overlap(block.data(), bj, bi.block, second.positions + 3 * j, bi.centre,
                         threshold);
      block_get_put(out, block.data(), n1, second.nbasis, mode_dense, first, bi.first, nj, bi.n, 0);
    }
  }
}

// Overlap in the space of the guess orbitals, packed with dimension min_total. Each block is
// computed in the full basis, reduced by guess_transform and placed at the atoms' guess offsets
// rather than at their basis offsets.
void int1e_overlap_guess(const basis_record& basis, double* out, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int k = basis.min_total;
  mem_array<double> block(frame_pair_room(basis, 1)), tmp(frame_pair_room(basis, 1)),
      guess(frame_pair_room(basis, 1));
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    const int kj = j.block.min_count, ki = i.block.min_count;
    // Leaves only this pair: an atom without guess orbitals owns no rows or columns in the result,
    // and the walk goes on with the next pair.
    if (kj == 0 || ki == 0) return;
    int1e_kern_overlap(block.data(), j.block, i.block, j.centre, i.centre, threshold);
    guess_transform(block.data(), tmp.data(), guess.data(), j, i);
    block_get_put(out, guess.data(), k, k, mode_packed, basis.min_offset[ja], basis.min_offset[ia],
                  kj, ki, 0);
  });
}

// As int1e_overlap_guess, for the three moment matrices, which follow each other at a distance of
// packed_size(min_total). The origin shift is done in the full basis, before the transform,
// because that is where the matching overlap block is at hand.
void int1e_multipoles_guess(const basis_record& basis, double* out, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int k = basis.min_total;
  const std::int64_t pk = packed_size(k);
  mem_array<double> blocks(frame_pair_room(basis, 4)), tmp(frame_pair_room(basis, 1)),
      guess(frame_pair_room(basis, 1));
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    const int kj = j.block.min_count, ki = i.block.min_count;
    if (kj == 0 || ki == 0) return;
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    int1e_kern_multipole(blocks.data(), j.block, i.block, j.centre, i.centre, threshold);
    shift_dipoles(blocks.data(), size, j.centre);
    for (int e = 0; e < 3; ++e) {
      guess_transform(blocks.data() + (e + 1) * size, tmp.data(), guess.data(), j, i);
      block_get_put(out + e * pk, guess.data(), k, k, mode_packed, basis.min_offset[ja],
                    basis.min_offset[ia], kj, ki, 0);
    }
  });
}

// ---- Gradient contractions -------------------------------------------------------------------

namespace {

// Adds the contraction of D with the derivative matrix to the gradient, without clearing it. The
// packed D is symmetric and each pair is visited in one order only, so the factor 2 stands for the
// mirrored block. The walk is asked for pairs of different atoms: on a single atom +g and -g would
// cancel in the same entry.
template <class Kernel>
void deriv_contract(const basis_record& basis, const double* D, double* gradient, Kernel&& kernel) {
  const std::int64_t sq = frame_pair_room(basis, 1);
  mem_array<double> blocks(3 * sq), dblock(sq);
  frame_serial_pairs(basis, true, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    kernel(blocks.data(), j, i);
    get_block(D, dblock.data(), basis.nbasis, j, i);
    for (int d = 0; d < 3; ++d) {
      // Moving both atoms together leaves the integral unchanged, so atom i gets exactly the
      // opposite of atom j. A dot product of 0.25 gives g = 0.5, that is +0.5 on ja and -0.5 on
      // ia.
      const double g = 2 * vec_dot(dblock.data(), blocks.data() + d * size, size);
      gradient[3 * ja + d] += g;
      gradient[3 * ia + d] -= g;
    }
  });
}

} // namespace

void int1e_overlap_deriv_contract(const basis_record& basis, const double* D, double* gradient,
                                  double threshold) {
  timed_step timer(timer_gradient);
  if (!mp_master()) return;
  deriv_contract(basis, D, gradient, [&](double* out, const frame_atom& j, const frame_atom& i) {
    int1e_kern_overlap_grad(out, j.block, i.block, j.centre, i.centre, threshold);
  });
}

void int1e_kinetic_deriv_contract(const basis_record& basis, const double* D, double* gradient,
                                  double threshold) {
  timed_step timer(timer_gradient);
  if (!mp_master()) return;
  deriv_contract(basis, D, gradient, [&](double* out, const frame_atom& j, const frame_atom& i) {
    int1e_kern_kinetic_grad(j.centre, i.centre, j.block, i.block, out, threshold);
  });
}

// Gradient of the rectangular overlap contracted with W, a dense nbasis x second.nbasis matrix. As
// in int1e_overlap_dual, both sets must share the atom list.
void int1e_overlap_dual_deriv_contract(const basis_record& basis, const basis_record& second,
                                       const double* W, double* gradient, double threshold) {
  timed_step timer(timer_gradient);
  if (!mp_master()) return;
  const int n1 = basis.nbasis;
  const std::int64_t room = std::int64_t{basis.max_atom_functions} * second.max_atom_functions;
  mem_array<double> blocks(3 * room), wblock(room);
  for (int i = 0; i < second.atoms; ++i) {
    const frame_atom bi = frame_atom_of(second, i);
    for (int j = 0; j < basis.atoms; ++j) {
      if (j == i) continue; // one centre: no derivative
      const basis_atom_block& bj = *basis.atom_block[j];
      const int first = basis.atom_first[j], nj = basis.atom_first[j + 1] - first;
      const std::int64_t size = std::int64_t{nj} * bi.n;
      // An atom may carry no functions in one of the two sets; its empty block is skipped before
      // the kernel is called.
      if (size == 0) continue;
      // d<mu|P>/dA for mu on atom j (centre A); the second centre takes the opposite.
      int1e_kern_overlap_grad(blocks.data(), bj, bi.block, second.positions + 3 * j, bi.centre,
                              threshold);
      // The last argument selects the direction: 1 copies from the matrix into the block, 0 from
      // the block into the matrix. W is therefore only read, and the const_cast merely satisfies
      // the shared signature.
      block_get_put(const_cast<double*>(W), wblock.data(), n1, second.nbasis, mode_dense, first,
                    bi.first, nj, bi.n, 1);
      for (int d = 0; d < 3; ++d) {
        // There is no factor 2 here, unlike in deriv_contract: each element of the rectangular
        // matrix is met once and has no mirrored partner.
        const double g = vec_dot(wblock.data(), blocks.data() + d * size, size);
        gradient[3 * j + d] += g;
        gradient[3 * i + d] -= g;
      }
    }
  }
}

// Adds the derivative of the sum over the a columns of Y^T S X to the gradient on node 0. X and Y
// are dense nbasis x a matrices. All nodes must call it with the same basis and a, since the
// broadcasts and the final sum are collective; there is no early return for the other nodes.
void int1e_overlap_gradient(const basis_record& basis, const double* X, const double* Y,
                            double* gradient, int a, double threshold) {
  timed_step timer(timer_overlap_gradient);
  const int n = basis.nbasis, nmax = basis.max_atom_functions, atoms = basis.atoms;
  const int nodes = mp_nodes(), node = mp_node();
  const bool master = mp_master();
  const std::int64_t sq = frame_pair_room(basis, 1), na = static_cast<std::int64_t>(nmax) * a;
  const std::int64_t nx = static_cast<std::int64_t>(n) * a;
  // One allocation is cut into three derivative blocks and six panels of at most nmax rows and a
  // columns: X and Y for both atoms, then the two products.
  mem_array<double> work(3 * sq + 6 * na);
  double* deriv = work.data();
  double *xj = deriv + 3 * sq, *yj = xj + na, *xk = yj + na, *yk = xk + na;
  double *p1 = yk + na, *p2 = p1 + na;
  // Node 0 uses the caller's arrays; the others hold copies and a gradient of their own.
  mem_array<double> own(master ? 0 : 2 * nx + 3 * atoms);
  double* x = master ? const_cast<double*>(X) : own.data();
  double* y = master ? const_cast<double*>(Y) : own.data() + nx;
  double* g = master ? gradient : own.data() + 2 * nx;
  // The private gradients start at zero, while node 0 sums directly into the caller's array. Its
  // earlier contents thus enter the final sum exactly once.
  if (!master) vec_fill(g, 0.0, 3 * atoms);
  mp_bcast(x, nx);
  mp_bcast(y, nx);

  // Atoms are dealt out in turn: with 2 nodes, node 0 takes j = 0, 2, 4 and node 1 takes j = 1, 3,
  // 5. The inner loop grows with j, so dealing in turn spreads the work better than contiguous
  // ranges would.
  for (int j = node; j < atoms; j += nodes) {
    const frame_atom bj = frame_atom_of(basis, j);
    // Gathers the atom's rows into a compact panel with leading dimension bj.n, the shape the
    // matrix products below expect. The panels of atom j are loaded once and reused for all k.
    block_get_put_padded(x, xj, n, a, mode_dense, bj.first, 0, bj.n, a, bj.n);
    block_get_put_padded(y, yj, n, a, mode_dense, bj.first, 0, bj.n, a, bj.n);
    for (int k = 0; k < j; ++k) {
      const frame_atom bk = frame_atom_of(basis, k);
      const std::int64_t size = static_cast<std::int64_t>(bk.n) * bj.n;
      int1e_kern_overlap_grad(deriv, bk.block, bj.block, bk.centre, bj.centre, threshold);
      block_get_put_padded(x, xk, n, a, mode_dense, bk.first, 0, bk.n, a, bk.n);
      block_get_put_padded(y, yk, n, a, mode_dense, bk.first, 0, bk.n, a, bk.n);
      for (int d = 0; d < 3; ++d) {
        const double* c = deriv + d * size;
        mat_mult_serial(c, xj, p1, bk.n, bj.n, a, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
        mat_mult_serial(c, xk, p2, bj.n, bk.n, a, mode_transposed, mode_dense, mode_dense, 1.0,
                        0.0);
        // Both orders of the pair are added explicitly, y_k^T dS x_j and y_j^T dS^T x_k. X and Y
        // may differ, so the two terms are in general unequal and doubling one of them would be
        // wrong.
        const double gd = vec_dot(yk, p1, static_cast<std::int64_t>(bk.n) * a) +
                          vec_dot(yj, p2, static_cast<std::int64_t>(bj.n) * a);
        g[3 * k + d] += gd;
        g[3 * j + d] -= gd;
      }
    }
  }
  mp_sum(g, 3 * atoms);
}

// ---- Derivative matrices ---------------------------------------------------------------------

namespace {

// Builds the derivative matrices of atoms a0 to a0 + na - 1, three packed matrices per atom in the
// order x, y, z. A pair touches the matrices of its own two atoms only, and those outside the
// range are dropped.
template <class Kernel>
void deriv_matrices(const basis_record& basis, int a0, int na, double* out, Kernel&& kernel) {
  const int n = basis.nbasis;
  const std::int64_t p = packed_size(n);
  // Clearing is required, because an atom's matrices receive only the blocks in which that atom
  // takes part with another one; the remaining elements have to read as zero.
  vec_fill(out, 0.0, 3 * na * p);
  mem_array<double> blocks(frame_pair_room(basis, 3));
  const auto in_range = [&](int atom) { return atom >= a0 && atom < a0 + na; };
  frame_serial_pairs(basis, true, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    if (!in_range(ja) && !in_range(ia)) return;
    kernel(blocks.data(), j, i);
    // With a0 = 2 and na = 2, the pair (1, 3) skips this branch and is stored for atom 3 only,
    // starting at matrix 3 * (3 - 2) = 3.
    if (in_range(ja))
      frame_blocks_put(out + 3 * (ja - a0) * p, blocks.data(), 3, n, mode_packed, j, i);
    if (in_range(ia)) {
      // The sign is flipped in place, so the block for atom j must already have been stored.
      vec_scale(blocks.data(), -1.0, 3 * static_cast<std::int64_t>(j.n) * i.n);
      frame_blocks_put(out + 3 * (ia - a0) * p, blocks.data(), 3, n, mode_packed, j, i);
    }
  });
}

} // namespace

void int1e_overlap_deriv_matrices(const basis_record& basis, int a0, int na, double* out,
                                  double threshold) {
  timed_step timer(timer_1st);
  if (!mp_master()) return;
  deriv_matrices(basis, a0, na, out, [&](double* blk, const frame_atom& j, const frame_atom& i) {
    int1e_kern_overlap_grad(blk, j.block, i.block, j.centre, i.centre, threshold);
  });
}

void int1e_kinetic_deriv_matrices(const basis_record& basis, int a0, int na, double* out,
                                  double threshold) {
  timed_step timer(timer_1st);
  if (!mp_master()) return;
  deriv_matrices(basis, a0, na, out, [&](double* blk, const frame_atom& j, const frame_atom& i) {
    int1e_kern_kinetic_grad(j.centre, i.centre, j.block, i.block, blk, threshold);
  });
}

// ---- Dipole derivatives and second derivatives -----------------------------------------------

void int1e_2nd_derivatives(const basis_record& basis, const double* D, double* out,
                           double threshold) {
  // Contracts D with the derivatives of the dipole integrals. The result is a 3 x 3 atoms array
  // written row by row: the row is the dipole component e, the column is 3 * atom + direction.
  timed_step timer(timer_2nd);
  if (!mp_master()) return;
  const int atoms = basis.atoms;
  const std::int64_t sq = frame_pair_room(basis, 1);
  vec_fill(out, 0.0, 9 * atoms);
  mem_array<double> blocks(16 * sq), dblock(sq);
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    get_block(D, dblock.data(), basis.nbasis, j, i);
    // The mirrored block of two different atoms is counted by doubling, whereas a pair on one atom
    // counts once. Such pairs cannot be left out here, because the overlap term below does not
    // cancel.
    if (ja != ia) vec_scale(dblock.data(), 2.0, size);
    int1e_kern_dipole_grad(blocks.data(), j.block, i.block, j.centre, i.centre, threshold);
    double s[16];
    for (int b = 0; b < 16; ++b) s[b] = vec_dot(dblock.data(), blocks.data() + b * size, size);
    for (int e = 1; e <= 3; ++e)
      for (int d = 1; d <= 3; ++d) {
        // Index 4 * d + e combines derivative direction d with operator e, where 0 means no
        // derivative or the plain overlap. The origin-based moment is the centred one plus A_e S,
        // so its derivative gives A_e dS, the centred derivative and, for d = e, S itself from
        // dA_e/dA_d. With A_e = 2, s[4d] = 0.5, s[4d + e] = 0.1 and s[0] = 1.5, v is 1.1; atom ja
        // gets 2.6 and atom ia -1.1. Their sum 1.5 is the change when both atoms move together.
        const double v = j.centre[e - 1] * s[4 * d] + s[4 * d + e];
        double* row = out + (e - 1) * 3 * atoms;
        row[3 * ja + d - 1] += v + (d == e ? s[0] : 0.0);
        row[3 * ia + d - 1] -= v;
      }
  });
}

// The same derivatives summed over the dipole components, with a separate packed matrix F for each
// component, and added to the gradient. The kernel runs once per pair and its 16 blocks serve all
// three matrices.
void int1e_2nd_derivatives_b(const basis_record& basis, const double* F, double* gradient,
                             double threshold) {
  timed_step timer(timer_2nd);
  if (!mp_master()) return;
  const std::int64_t sq = frame_pair_room(basis, 1), p = packed_size(basis.nbasis);
  mem_array<double> blocks(16 * sq), fblock(sq);
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    int1e_kern_dipole_grad(blocks.data(), j.block, i.block, j.centre, i.centre, threshold);
    double s[3][16];
    for (int e = 0; e < 3; ++e) {
      get_block(F + e * p, fblock.data(), basis.nbasis, j, i);
      if (ja != ia) vec_scale(fblock.data(), 2.0, size);
      for (int b = 0; b < 16; ++b) s[e][b] = vec_dot(fblock.data(), blocks.data() + b * size, size);
    }
    for (int d = 1; d <= 3; ++d) {
      double g = 0;
      for (int e = 1; e <= 3; ++e) g += j.centre[e - 1] * s[e - 1][4 * d] + s[e - 1][4 * d + e];
      // Only the component e = d has the extra overlap term, hence the single s[d - 1][0], and it
      // belongs to the first atom alone.
      gradient[3 * ja + d - 1] += g + s[d - 1][0];
      gradient[3 * ia + d - 1] -= g;
    }
  });
}

namespace {

// Contracts D with the six distinct second derivatives of each pair and adds them to the Hessian.
// The factor 2 stands for the mirrored block, as in deriv_contract. The kernel's component order
// must be the one hess_add_2c expects, since h is passed on unchanged.
template <class Kernel>
void hessian_contract(const basis_record& basis, const double* D, double* hessian,
                      Kernel&& kernel) {
  const std::int64_t sq = frame_pair_room(basis, 1);
  mem_array<double> blocks(6 * sq), dblock(sq);
  frame_serial_pairs(basis, true, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    kernel(blocks.data(), j, i);
    get_block(D, dblock.data(), basis.nbasis, j, i);
    double h[6];
    for (int c = 0; c < 6; ++c) h[c] = 2 * vec_dot(dblock.data(), blocks.data() + c * size, size);
    hess_add_2c(hessian, h, 3 * ja, 3 * ia);
  });
}

} // namespace

void int1e_2nd_derivatives_c(const basis_record& basis, const double* D, double* hessian,
                             double threshold) {
  timed_step timer(timer_2nd);
  if (!mp_master()) return;
  hessian_contract(basis, D, hessian, [&](double* blk, const frame_atom& j, const frame_atom& i) {
    int1e_kern_overlap_hess(j.centre, i.centre, j.block, i.block, blk, threshold);
  });
}

void int1e_2nd_derivatives_d(const basis_record& basis, const double* D, double* hessian,
                             double threshold) {
  timed_step timer(timer_2nd);
  if (!mp_master()) return;
  hessian_contract(basis, D, hessian, [&](double* blk, const frame_atom& j, const frame_atom& i) {
    int1e_kern_kinetic_hess(j.centre, i.centre, j.block, i.block, blk, threshold);
  });
}

// ---- Fit functions ---------------------------------------------------------------------------

void int1e_fit_dipoles(const basis_record& basis, double* out) {
  if (!mp_master()) return;
  const int n = basis.nbasis;
  mem_array<double> work(4 * static_cast<std::int64_t>(basis.max_atom_functions));
  for (int a = 0; a < basis.atoms; ++a) {
    const frame_atom at = frame_atom_of(basis, a);
    double* w = work.data();
    int1e_kern_moment(w, at.block);
    // The same origin shift as in shift_dipoles, for single functions: column 0 stays unchanged
    // and supplies the factor for the other three.
    for (int e = 0; e < 3; ++e) vec_axpy(w + (e + 1) * at.n, w, at.centre[e], at.n);
    // The work array is packed by the atom's own count at.n, the output by nbasis, so the columns
    // are copied one at a time.
    for (int k = 0; k < 4; ++k) vec_copy(out + k * n + at.first, w + k * at.n, at.n);
  }
}

// Each atom's kernel writes straight into its own slice of out, which starts at atom_first[a], so
// no work array is needed.
void int1e_fit_charges(const basis_record& basis, double* out) {
  if (!mp_master()) return;
  for (int a = 0; a < basis.atoms; ++a)
    int1e_kern_charge(*basis.atom_block[a], out + basis.atom_first[a]);
}

} // namespace molvane
