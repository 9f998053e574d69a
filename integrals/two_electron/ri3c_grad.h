// Derivatives of the stored three-index Coulomb integrals (mn|P) contracted with weights:
//   gradient += sum W(P; mu, nu) d(mu nu|P)/dR
// over every position the stored records hold (ri3c_store.h: mu a function of an own shell, nu
// of a listed orbital shell, P of a listed fitting shell), without storing a derivative integral.
//
// The weight record has the layout of the data record: per row of the index record, in row
// order, (2l + 1) x NB x NF doubles [own component][listed orbital function][listed fitting
// function]. The index record, the atom plan and the neighbour table must be those that wrote
// the data record. Each node streams its own index and weight records once, front to back: for
// each own atom (ascending) the rows of a range of own functions are spread into one work
// buffer per partner atom, [own function][partner function][Nfit], zero where no row lists a
// value (ri3c_row_scatter); then every (partner, own, fitting) atom triple takes the derivative
// kernels (kern_ri3c_triplet_grad, _ls_grad with a non-zero `four`) and
//   gradient[partner] += acc[0..2], gradient[own] += acc[3..5],
//   gradient[fit atom] -= acc[0..2] + acc[3..5]
// (the fitting centre's derivative by translation). Pair lists carry the partner atom first;
// lists, fit records and kernels get t = threshold / 1000. Three forms of one sum (they differ
// only in the order of the additions):
//   ri3c_grad_prim            a whole own atom per range; per atom pair all pair lists at once
//                             (10 x 10 table), per fitting atom all fit records at once, the
//                             weights of the fitting atom gathered densely and handed to
//                             ri3c_atom_triple_grad (_ls)
//   ri3c_grad_shells          one angular-momentum group of an own atom per range (smallest
//                             buffers); one pair list and one fitting group at a time
//   ri3c_grad_shells_by_atom  a whole own atom per range with the lists of ri3c_grad_shells
//   ri3c_grad_mno             the per-group form on the weights of an (m|no) record
//                             (ri3c_store.h: X(q; mu, o) for the orbitals o of an orbital
//                             record): per own shell W(q; mu, nu) = sum_o X(q; mu, o) C(o, nu)
//                             for every function nu of the partner atoms (the partner list is
//                             not screened), then the pass of ri3c_grad_shells; node 0 reads
//                             the orbitals, one broadcast
// Zero weight blocks skip their kernel call (the same sum). Timer "Coulomb-type Gradient"
// (started and stopped; the caller resets and reports it). Collective: node 0's `gradient`
// (3 per atom) keeps its contents and receives the sum of all nodes; other nodes may pass null.
//
// ri3c_atom_triple_grad(E, acc, K, B, A, fit lists/counts per l, pair table/counts, t): acc (6)
// := the weights E [own function of A][function of B][function of K] contracted with the
// derivatives by B (0..2) and A (3..5), over every (lA, lB, lK).
// ri3c_block_take_all: one kernel weight block (own shell, partner shell, fitting shell; each
// [own][partner][fit] component) from a buffer [own][partner dimension][fit dimension].
// ri3c_row_scatter: one own shell's row block into a partner's work buffer (the listed shells of
// that partner only).
//
// Tests: tests/integrals/test_ri3c_grad.cpp (against int3c_coulomb_fit_gradient_b for the
// weights D c, the three forms equal, a node without atoms, 1 to 3 processes);
// tests/scf/test_scf_ri_direct.cpp (ri3c_grad_mno against ri3c_grad_shells on the
// back-transformed weights).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace molvane {

struct ri3c_grad_call {
  std::string_view weights, index;
  const basis_record& basis;
  const basis_record& fit;
  double* gradient = nullptr; // node 0
  std::span<const std::int32_t> plan, neighbours;
  int four = 0;
  double threshold = 1e-10;
};

void ri3c_grad_prim(const ri3c_grad_call& call);
void ri3c_grad_shells(const ri3c_grad_call& call);
void ri3c_grad_shells_by_atom(const ri3c_grad_call& call);

struct ri3c_grad_mno_call {
  std::string_view weights;  // the (m|no) weight record
  std::string_view orbitals; // orbital-major, orbital j at j N; orbitals first .. first + count - 1
  const basis_record& basis;
  const basis_record& fit;
  double* gradient = nullptr; // node 0
  std::span<const std::int32_t> plan, neighbours;
  int first = 0, count = 0;
  int four = 0;
  double threshold = 1e-10;
};
void ri3c_grad_mno(const ri3c_grad_mno_call& call);

void ri3c_atom_triple_grad(const double* E, double acc[6], const basis_atom_block& K,
                           const basis_atom_block& B, const basis_atom_block& A,
                           const prim_pair_record* const* fit_lists,
                           const prim_pair_record* const* pair_lists, const int* fit_counts,
                           const int* pair_counts, double t);
void ri3c_atom_triple_grad_ls(const double* E, double acc[6], const basis_atom_block& K,
                              const basis_atom_block& B, const basis_atom_block& A,
                              const prim_pair_record* const* fit_lists,
                              const prim_pair_record* const* pair_lists, const int* fit_counts,
                              const int* pair_counts, double t);

void ri3c_block_take_all(const double* source, double* out, int fit_dim, int partner_dim,
                         int own_dim, int fit_offset, int partner_offset, int own_offset, int dF,
                         int dP, int dO, int nF, int nP, int nO);

void ri3c_row_scatter(const double* block, double* out, const int* fit_list,
                      const int* orbital_list, const int* ffF, const int* ffB, int row_length,
                      int nf, int partner_first_shell, int partner_end_shell, int nb,
                      int own_components);

} // namespace molvane
