// The atom-pair frame of the drivers over screened primitive-pair lists (fit vectors, Coulomb
// fit matrices, nuclear attraction and its derivatives): atoms dealt to the nodes in cycles,
// density strips sent out from node 0, matrix strips gathered on node 0.
//
// Atom A belongs to node A mod nodes; cycle r covers the atoms r nodes .. r nodes + nodes - 1.
// The node of atom A visits the pairs (A, B), B = 0..A, and for each builds the pair list with
// the primitives of B first and those of A second, so that a kernel's atom-pair block
// (n_B x n_A, first atom fastest) is a piece of the strip as it stands.
//
// Strip of atom A, one per matrix, matrix after matrix: the elements (nu, mu) of a matrix with
// mu on atom A and nu = 0 .. off(A+1)-1, column-major with leading dimension off(A+1) (nu
// fastest): off(A+1) n_A doubles. The diagonal block A x A is held whole. Pair block (A, B): the
// rows off(B) .. off(B+1)-1 of the strip, an n_B x n_A column-major block.
//
// Matrices: packed (linalg/storage.h: symmetric, or antisymmetric in mode 2), the i-th of a set
// P = N(N+1)/2 doubles after the (i-1)-th; they matter on node 0 only.
//
// Messages: only between node 0 and node k, one per atom and direction, in increasing atom
// order on every node; node 0 sends in the order k = nodes-1 .. 1 within a cycle (density
// direction) and receives in the order k = 1 .. nodes-1 (matrix direction), so sends and
// receives match one to one. A node without an atom in a cycle neither sends nor receives.
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace molvane {

// Atom a of a basis: its block, centre, first function and function count.
struct frame_atom {
  const basis_atom_block& block;
  const double* centre;
  int first, n;
};
frame_atom frame_atom_of(const basis_record& basis, int a);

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

// Called once per atom of this node with the atom and its strips.
using frame_atom_step = std::function<void(int atom, double* strips)>;

// Density direction: for every atom A of this node, the strips of the `count` matrices of
// node 0 (in `mode`, P apart) arrive in `strips` (room for count frame_strip_max doubles), then
// step(A, strips) runs. Node 0 extracts and sends the strips of the other nodes' atoms of a cycle
// before its own.
void frame_density_cycles(const basis_record& basis, const double* matrices, int count,
                          storage_mode mode, double* strips, const frame_atom_step& step);
// The same with a storage mode per matrix (count entries).
void frame_density_cycles(const basis_record& basis, const double* matrices, int count,
                          const storage_mode* modes, double* strips, const frame_atom_step& step);

// Matrix direction: for every atom A of this node the `count` strips are cleared and
// step(A, strips) fills them; the other nodes send them to node 0 at once. Node 0 takes, per
// cycle, its own atom's strips and then those of nodes 1, 2, ... and adds each into its matrix
// (read, add, write back in `mode`) when `add` is set, or writes it over the matrix's elements
// otherwise. `scratch` holds frame_strip_max doubles (read back on node 0).
void frame_matrix_cycles(const basis_record& basis, double* matrices, int count, storage_mode mode,
                         bool add, double* strips, double* scratch, const frame_atom_step& step);
// The same with a storage mode per matrix (count entries).
void frame_matrix_cycles(const basis_record& basis, double* matrices, int count,
                         const storage_mode* modes, bool add, double* strips, double* scratch,
                         const frame_atom_step& step);

// Four-component (spinor) forms: packed Hermitian matrices of order 2N with complex elements
// (P4 = N(2N+1) apart, linalg/storage.h), strips of spinor functions 2 off(A) .. 2 off(A+1)-1
// against 0 .. 2 off(A+1)-1 (4 frame_strip_size complex elements), pair block (A, B) the
// 2 n_B x 2 n_A complex block at rows 2 off(B) of the strip. The cycles, messages and their order
// are those of the real forms.
using frame_atom_step_4c = std::function<void(int atom, cdouble* strips)>;
void frame_pair_get_4c(const basis_record& basis, const cdouble* strip, int a, int b,
                       cdouble* block);
void frame_pair_put_4c(const basis_record& basis, cdouble* strip, int a, int b,
                       const cdouble* block);
// strips: room for 4 count frame_strip_max complex elements.
void frame_density_cycles_4c(const basis_record& basis, const cdouble* matrices, int count,
                             cdouble* strips, const frame_atom_step_4c& step);
// Node 0 adds every strip into its matrix; scratch: 4 frame_strip_max complex elements.
void frame_matrix_cycles_4c(const basis_record& basis, cdouble* matrices, int count,
                            cdouble* strips, cdouble* scratch, const frame_atom_step_4c& step);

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

} // namespace molvane
