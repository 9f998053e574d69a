// The atom-pair frame of the drivers over screened primitive-pair lists (fit vectors, Coulomb
// fit matrices, nuclear attraction, core potentials and their derivatives): atoms dealt to the
// nodes by estimated work, density strips sent out from node 0, matrix strips gathered on node 0.
//
// A pair's lists are built with the primitives of b first and those of a second, so that a
// kernel's atom-pair block (n_B x n_A, first atom fastest) is a piece of a strip as it stands.
//
// Strip of atom A, one per matrix, matrix after matrix: the elements (nu, mu) of a matrix with
// mu on atom A and nu = 0 .. off(A+1)-1, column-major with leading dimension off(A+1) (nu
// fastest): off(A+1) n_A doubles. The diagonal block A x A is held whole. Pair block (A, B): the
// rows off(B) .. off(B+1)-1 of the strip, an n_B x n_A column-major block.
//
// Matrices: packed (linalg/storage.h: symmetric, or antisymmetric in mode 2), the i-th of a set
// P = N(N+1)/2 doubles after the (i-1)-th; they matter on node 0 only.
//
// Rounds: the atoms are taken in rounds of consecutive atoms whose strips fit in a quarter of the
// smallest free pool of the nodes (one atom per round on one node). Per round the atoms are
// dealt, the costliest first, each to the node with the least estimated work so far (the
// primitive pairs of its pairs (b, a), b <= a, that survive the screening, weighted by their
// Hermite length, and a fixed share per pair); every node visits the pairs of its atoms in the
// order of atoms a, then b = 0 .. a. Density direction: node 0 cuts the strips of each node's
// atoms out of its matrices and sends them in one message per node before it takes its own
// pairs. Matrix direction: every node puts the blocks of its pairs into the cleared strips of its
// atoms and sends them to node 0 in one message; node 0 adds its own strips into its matrices,
// then those of nodes 1, 2, ... in turn. So a node waits for node 0 once per round (usually the
// whole molecule), not once per atom. On one node the walk is the serial one (atom by atom,
// b = 0 .. a) and the results are those of the plain loop bit for bit; on more nodes matrices
// are the same bits (every strip comes from one node), fit vectors too when summed by strip atoms
// (fit_parts_sum, fit_frame.h), and gradients, sums over pairs, agree to rounding.
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace molvane {

// Atom a of a basis: its block, centre, first function and function count.
struct frame_atom {
  const basis_atom_block& block;
  const double* centre;
  int first, n;
};
frame_atom frame_atom_of(const basis_record& basis, int a);

// Calls f(atom j, atom i, j, i) for i = 0 .. atoms-1 (outer) and j = 0 .. i (j < i when
// `strict`): the serial walk of the drivers that compute on node 0 alone.
template <class F> void frame_serial_pairs(const basis_record& basis, bool strict, F&& f) {
  for (int i = 0; i < basis.atoms; ++i) {
    const frame_atom ai = frame_atom_of(basis, i);
    for (int j = 0; j < (strict ? i : i + 1); ++j) f(frame_atom_of(basis, j), ai, j, i);
  }
}

// The block (j, i) of an n x n matrix in `mode` into `block` (n_j x n_i column-major), and
// `ncomp` consecutive such blocks back into matrices P = N(N+1)/2 apart.
void frame_block_get(const double* M, double* block, int n, storage_mode mode, const frame_atom& j,
                     const frame_atom& i);
void frame_blocks_put(double* M, const double* blocks, int ncomp, int n, storage_mode mode,
                      const frame_atom& j, const frame_atom& i);

// Room for `blocks` pair blocks of the largest atom: blocks mA^2 elements.
inline std::int64_t frame_pair_room(const basis_record& basis, std::int64_t blocks) {
  return blocks * basis.max_atom_functions * basis.max_atom_functions;
}

// Doubles of one strip of atom a: n_a off(a+1). Largest over the atoms: frame_strip_max.
std::int64_t frame_strip_size(const basis_record& basis, int a);
std::int64_t frame_strip_max(const basis_record& basis);

// The pair block (a, b), b <= a, of one strip into `block` (n_b x n_a, b fastest), and back.
void frame_pair_get(const basis_record& basis, const double* strip, int a, int b, double* block);
void frame_pair_put(const basis_record& basis, double* strip, int a, int b, const double* block);

// The screened pair list (b, a) of the orbital basis (pair_list_build, primitives of b first,
// one set of `vectors` Hermite vectors), released on destruction; empty: list null, count 0.
struct frame_pair_list {
  prim_pair_record* list = nullptr;
  int count = 0;
  frame_pair_list(const frame_atom& b, const frame_atom& a, int extra_l, int vectors,
                  double threshold);
  ~frame_pair_list();
  frame_pair_list(const frame_pair_list&) = delete;
  frame_pair_list& operator=(const frame_pair_list&) = delete;
};

// One atom pair (b, a), b <= a, of a frame walk: both atoms and the doubles of one pair block
// (n_B n_A).
struct frame_pair {
  int b, a;
  frame_atom B, A;
  std::int64_t size;
};

// Called once per atom pair of this node with the pair and its block area.
using frame_pair_step = std::function<void(const frame_pair& pair, double* blocks)>;
using frame_pair_step_4c = std::function<void(const frame_pair& pair, cdouble* blocks)>;

// Density direction: the `count` matrices of node 0 (in modes[m], P apart) reach every pair
// (b, a) of this node as pair blocks [matrix][n_B x n_A] at the front of `room` doubles
// (room >= count mA^2), doubled for b != a (the pair stands for (mu nu) and (nu mu)); the diagonal
// pair is taken once as it stands, both orders inside its block. Then step(pair, blocks) runs;
// it may use the whole area.
void frame_density_pairs(const basis_record& basis, const double* matrices, int count,
                         std::span<const storage_mode> modes, std::int64_t room,
                         const frame_pair_step& step);
void frame_density_pairs(const basis_record& basis, const double* matrices, int count,
                         storage_mode mode, std::int64_t room, const frame_pair_step& step);

// Matrix direction: for every pair of this node the first count n_B n_A doubles of the block
// area (`room` doubles) are cleared and step(pair, blocks) leaves the pair blocks of the `count`
// matrices there ([matrix][n_B x n_A]). Node 0 adds them into its matrices (in modes[m], P apart)
// when `add` is set, or writes them over the matrices' elements otherwise.
void frame_matrix_pairs(const basis_record& basis, double* matrices, int count,
                        std::span<const storage_mode> modes, bool add, std::int64_t room,
                        const frame_pair_step& step);
void frame_matrix_pairs(const basis_record& basis, double* matrices, int count, storage_mode mode,
                        bool add, std::int64_t room, const frame_pair_step& step);

// Four-component (spinor) forms: packed Hermitian matrices of order 2N with complex elements
// (P4 = N(2N+1) apart, linalg/storage.h); the pair block of (b, a) is the 2 n_B x 2 n_A complex
// block of the spinor functions of both atoms (4 size elements); `room` in complex elements
// (>= 4 count mA^2). Density blocks are doubled for b != a; node 0 adds the matrix blocks.
void frame_density_pairs_4c(const basis_record& basis, const cdouble* matrices, int count,
                            std::int64_t room, const frame_pair_step_4c& step);
void frame_matrix_pairs_4c(const basis_record& basis, cdouble* matrices, int count,
                           std::int64_t room, const frame_pair_step_4c& step);

// Adds the six derivatives r of a three-centre term of the pair (b, a) and centre k to a gradient
// (3 doubles per atom): r[0..2] to atom b, r[3..5] to atom a, their sum taken from atom k.
inline void frame_gradient_add(double* g, const double* r, int b, int a, int k) {
  for (int d = 0; d < 3; ++d) {
    g[3 * b + d] += r[d];
    g[3 * a + d] += r[3 + d];
    g[3 * k + d] -= r[d] + r[3 + d];
  }
}

// The spinor pair blocks of `count` densities ([vector][2 n_B x 2 n_A], `bsize` elements each)
// spread in place into [vector][large, small], the small-component block a quarter of the large.
void frame_large_small(cdouble* blocks, std::int64_t bsize, int count);

// The storage modes of `count` sets of `components` matrices: components 2, 3 and 4 of a set of
// five (cross products of gradients, antisymmetric) in mode 2, all others in mode 0.
std::vector<storage_mode> frame_component_modes(int count, int components);

// An array of n doubles summed onto node 0 by sum(): the caller's on node 0, a cleared one of
// this node's own elsewhere (and on node 0 when the caller passes none: the sum is then
// dropped, but every node takes part in it).
class frame_node0_sum {
public:
  frame_node0_sum(double* caller, std::int64_t n)
      : n_(n), mine_(!mp_master() || !caller), own_(mine_ ? n : 0),
        data_(mine_ ? own_.data() : caller) {
    if (mine_) vec_fill(data_, 0.0, n_);
  }
  double* data() const { return data_; }
  void sum() { mp_sum(data_, n_); }

private:
  std::int64_t n_;
  bool mine_;
  mem_array<double> own_;
  double* data_;
};

// An array given on node 0 and broadcast into a private copy on the other nodes.
class node0_broadcast {
public:
  node0_broadcast(const double* values, std::int64_t n);
  const double* data() const { return data_; }

private:
  mem_array<double> own_;
  double* data_;
};

} // namespace molvane
