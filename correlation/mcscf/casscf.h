// The complete-active-space SCF: Nc doubly occupied core orbitals, a full CI of Na alpha and Nb
// beta electrons in No active orbitals, NE states averaged with weights; second-order orbital
// steps (kernels in casscf_kernels.h, CI solvers in cas_ci.h).
//
// casscf_run prints "\n CAS-SCF Calculation:\n Nc=..., NT=..., NX=..." and then, per
// macro-iteration: the core Fock matrix and the active integrals from the stored integrals
// (corr_active_integrals_stored), the CI (full diagonalisation, or the Davidson solver
// restarted from the previous vectors; from cas_ci_every_root_below determinants on the full
// diagonalisation's states come from cas_ci_lowest and its CI response from
// cas_ci_response_iterative), canonical core and virtual orbitals, the generalised
// Fock matrix and the orbital gradient (" Iteration %2d:   time = %8.1lf", " E = " and each
// state's energy, "  G = %12.10lf"); then the level-shifted Newton step of length at most 0.25,
// solved by resp_subspace_linear in at most 32 directions with exact Hessian products (one line
// " subspace %2d: x = ... g = ..." each; with full diagonalisation the CI response enters them,
// with the Davidson solver the CI is held fixed), the rotation (mc_rotate_orbitals) and natural
// active orbitals. " converged." follows a pass whose largest gradient element is at most the
// threshold or whose preconditioned gradient needs no step; one more pass then evaluates and
// lists the CI vectors. A run that reaches the iteration limit says so in one line; its last
// pass evaluates without a step.
//
// Outputs: the orbitals (`orbitals`, natural active orbitals, canonical core and virtual ones)
// and their energies; on node 0 the state energies; D (= Dc + C_act gamma C_act^T), Da = Db =
// D/2 and W; with `density` the stored integral record holds the two-particle density of the
// gradient afterwards (mcscf_gradient_density).
//
// The plain integrals are kept on every node when they and the node's share of the
// transformation's work array take at most half of the free pool on every node: then each
// macro-iteration transforms them once to the occupied pairs, every node its AO rows
// (casscf_occupied_integrals), each block summed onto the nodes that read it, and the Hessian
// products need no pass over the stored integrals: every node forms the Fock columns of its share
// of the occupied-pair blocks. Otherwise every product makes one such pass.
//
// Process counts: with the plain integrals kept, every sum of a pass is taken in an order that
// does not depend on the number of processes (the occupied-pair integrals element by element on the
// node of their AO row, the Hessian products' Fock columns from per-block terms added in block
// order, the CI densities and <S^2> over fixed blocks of determinants, the sigma vectors element by
// element, the rest on node 0), so that from the same orbitals 1, 2 and 3 processes print the same
// lines (the passes over the stored integrals of the other path are split by process). The SCF
// orbitals they start from still differ in their last bits (the SCF's Fock matrices are sums of
// each process's share of the stored integrals); a subspace solve of a pass whose gradient is
// near 1e-6 magnifies that to the eighth decimal of its " subspace" lines, and orbitals of a
// degenerate SCF level (N2's pi) start in another orientation.
//
// Tests: tests/e2e/test_casscf.py (psi4 1.3.2 CASSCF energies, averaged states, the gradient
// against central differences; 1, 2 and 3 processes), tests/correlation/test_casscf.cpp.
#pragma once

#include "correlation/mcscf/cas_ci.h"
#include "correlation/mcscf/casscf_kernels.h"
#include "correlation/mcscf/mcscf.h"

#include <span>
#include <string_view>

namespace molvane {

// The records of the MCSCF driver: overlap, one-electron Hamiltonian, stored integrals,
// orbitals, orbital energies, Da, Db, D, W.
using casscf_records = mcscf_records;

struct casscf_space {
  int n = 0, nc = 0, no = 0, na = 0, nb = 0, states = 1;
};

struct casscf_options {
  double convergence = 1e-6;
  int iterations = 32;
  bool full_diagonalisation = true;
  bool density = false; // leave the gradient's two-particle density in the integral record
};

struct casscf_result {
  double energy = 0;      // sum w_s E_s of the last pass (node 0)
  double gradient = 0;    // the largest orbital gradient element of the last pass (every node)
  bool converged = false; // (every node)
};

// The steps of one macro-iteration, collective (node 0 holds the results).
//
// casscf_work: the work records of the driver, created on node 0 in order and freed in reverse
// order with the object.
class casscf_work {
public:
  casscf_work(const cas_dims& d, std::int64_t slots);
  ~casscf_work();
  casscf_work(const casscf_work&) = delete;
  casscf_work& operator=(const casscf_work&) = delete;
};

// Node 0's state at the orbitals of the orbital record: integral blocks, CI, Fock matrices, the
// generalised Fock columns and the gradient (no canonicalisation).
struct casscf_point {
  cas_vec C;                      // orbitals
  cas_vec fock_i, f;              // F^I, F^I + F^A (packed AO)
  cas_vec rnnoo, rnono, rnooo;    // integral blocks
  cas_vec hoo, roooo;             // active operator and integrals
  cas_vec gno, gradient;          // generalised Fock columns, gradient
  double e_core = 0, largest = 0; // core energy, max |gradient|
  cas_ci_states ci;
  // With the plain integrals in memory: the integrals of the occupied pairs (casscf_occupied_
  // integrals), from which the Hessian products take their Fock columns (`occupied`, every node;
  // summed only in the blocks the node reads, casscf_sum_pair_blocks).
  // core_rotation: R of casscf_first_order_fock_columns once the core orbitals were turned.
  cas_vec rnnqq, rnqnq, core_rotation;
  bool occupied = false;
  // The CI of the full diagonalisation holds every root (cas_ci_full), else only the target
  // states (cas_ci_lowest, or the Davidson solver); every node.
  bool every_root = false;
};

// The plain integrals (corr_unfold_stored_integrals) and the work array of this node's share of
// the occupied-pair transformation (casscf_occupied_work_size doubles), on every node when the
// run keeps them (`on`).
struct casscf_unfolded {
  bool on = false;
  const double* integrals = nullptr;
  double* work = nullptr;
};
// Collective: the occupied-pair integrals (casscf_kernels.h) of the AO rows m (pairs m l, l <= m)
// with m mod nodes = node: the columns mn of rnnqq of the node's rows and the rows m of rnqnq,
// zero elsewhere. The quarter-transformed blocks W(l m) of other nodes' rows l > m that the rows
// m read are sent by their nodes. Every element is summed whole in a fixed order, so the shares
// of 1, 2 or 3 nodes add up to the same bits. `work`: casscf_occupied_work_size doubles.
void casscf_occupied_integrals(cas_vec& rnnqq, cas_vec& rnqnq, const double* unfolded, double* work,
                               const cas_vec& C, const cas_dims& d);
std::int64_t casscf_occupied_work_size(const cas_dims& d);
// Collective: gathers the nodes' shares of the occupied-pair integrals (casscf_occupied_
// integrals) block by block onto the nodes that read them: each block of
// casscf_fock_column_blocks onto the node of its Hessian-product share, the blocks of two active
// orbitals onto node 0, and the diagonal core blocks (F^I) to node 0 as well. The other blocks
// of a node keep its own share. Each node sends only the rows it formed, once (a sum of whole
// blocks moved every block through every node, zeros and all).
void casscf_sum_pair_blocks(cas_vec& rnnqq, cas_vec& rnqnq, const cas_dims& d);

struct casscf_ci_mode {
  bool full = true;                       // full diagonalisation, else Davidson
  const cas_ci_states* restart = nullptr; // Davidson start vectors
  double threshold = 1e-7;                // Davidson residual threshold
  bool print = false;                     // full diagonalisation: list the target states
  // Full diagonalisation: every root below this many determinants, from it on the target
  // states alone and the iterative CI response (cas_ci.h).
  std::int64_t every_root_below = cas_ci_every_root_below;
};

// Without the plain integrals the core Fock matrix and the active-pair integrals come from one
// pass over the stored integrals (corr_active_integrals_stored); with them, from the
// occupied-pair integrals, transformed by every node and summed onto node 0.
casscf_point casscf_evaluate(const casscf_records& r, double nuclear,
                             std::span<const double> weights, const casscf_space& s,
                             const casscf_ci_mode& mode, const casscf_unfolded& unfolded = {});
// Node 0: F = F^I + F^A, the generalised Fock columns and the gradient of p's integrals and
// the CI densities in p.ci (after casscf_evaluate, or with other densities: the CI frozen).
void casscf_refock(casscf_point& p, const cas_dims& d);
// After the orbitals of p.C were changed within the core and within the virtual block:
// the gradient again (p.gno's core columns, p.gradient, p.largest).
void casscf_regradient(casscf_point& p, const cas_dims& d);
// The Hessian product along kappa (node 0's NX doubles), with the CI response when `response`
// (p.ci from the full diagonalisation: from every root, or solved iteratively). Its Fock columns
// come from p's occupied-pair integrals when p has them (every node a share), else from one pass
// over the stored integrals with the two first-order densities (sint_fock_closed).
cas_vec casscf_hessian_product(const casscf_point& p, std::span<const double> kappa,
                               std::string_view integrals, std::span<const double> weights,
                               const casscf_space& s, bool response);

// Collective; energies (NE doubles) and weights on node 0.
casscf_result casscf_run(const casscf_records& r, double nuclear, std::span<double> energies,
                         std::span<const double> weights, const casscf_space& s,
                         const casscf_options& o);

// The CASMP2 reference step after casscf_run (collective): the CAS CI once more in the orbitals
// of the record by full diagonalisation, its listing of the NE target states (with total
// energies and <S^2>), and canonical core and virtual orbitals of F^I + F^A (each block
// diagonalised, ascending; the active orbitals kept) written to the orbital record with their
// energies (core and virtual eigenvalues, the diagonal active elements). State energies into
// `energies` (node 0).
void casmp2_reference(const casscf_records& r, double nuclear, std::span<double> energies,
                      std::span<const double> weights, const casscf_space& s);

} // namespace molvane
