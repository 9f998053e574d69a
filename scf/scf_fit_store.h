// The three-index Coulomb integrals (mu nu | P) of the Kohn-Sham SCF held in memory for a whole
// run, so that its Fock builds and first-order builds contract them instead of computing them
// again in every pass.
//
// Every node keeps the blocks of the atom pairs (a, b <= a) dealt to it. A pair whose screened
// primitive-pair list (pair_lists_rihf at the threshold) is empty keeps nothing; the nodes screen
// the pairs together (pair k of the packed order on node k mod nodes, the flags summed), then the
// kept pairs in order go to the node with the smallest sum of na nb so far (ties to the lowest
// node), the same plan on every node (node 0 keeps every node's list). A kept pair holds one Nfit x
// (na nb) block, column (m nb + n) the Nfit values (mu nu | P) of function m of atom a and n of
// atom b (for a = b every ordered pair of the atom's functions).
//
// The blocks are held only when they fit: each node's share is at most its `limit` (by default
// half of what its memory pool has free when the store is made), on every node (otherwise
// nothing is held, held() is false and the callers compute the integrals as before). The blocks
// live in the pool for the lifetime of the object, so it is made before and released after the work
// that uses it (pool blocks are released in reverse order).
//
// Contractions (collective; node 0's arrays, as the direct drivers of
// integrals/one_electron/int3c_coulomb.h, which they replace when the store is held):
//   scf_fit_store_rhs:    out[i Nfit + P] = sum_{mu nu} D_i,mu,nu (mu nu | P), i < count, D_i
//                         packed symmetric (every entry written);
//   scf_fit_store_matrix: J_i += sum_P c_i,P (mu nu | P), packed, i < count.
// Each node takes from node 0 only the density elements of its own blocks and hands back only
// the matrix elements they give (every element of J comes from one block, so the sums do not
// depend on the node count), both through the host area on one host; the fit vectors are summed
// onto node 0. Both run under the timer
// "Coulomb-type Integrals"; the store is made under it too.
//
// Tests: tests/scf/test_scf_fit_store.cpp (against the direct drivers, on 1, 2 and 3 processes;
// a pool too small keeps nothing).
#pragma once

#include "chem/basis.h"

#include <cstdint>
#include <vector>

namespace molvane {

class scf_fit_store {
public:
  // Collective: every node with the same bases and threshold; `limit` < 0: half the free pool.
  scf_fit_store(const basis_record& basis, const basis_record& fit, double threshold,
                std::int64_t limit = -1);
  ~scf_fit_store();
  scf_fit_store(const scf_fit_store&) = delete;
  scf_fit_store& operator=(const scf_fit_store&) = delete;

  bool held() const { return held_; }
  // Bytes this node holds (0 when not held).
  std::int64_t bytes() const { return held_ ? 8 * size_ : 0; }

  struct block {
    int a = 0, b = 0; // atoms, b <= a
    int first_a = 0, first_b = 0, na = 0, nb = 0;
    std::int64_t offset = 0; // in doubles
    int node = 0;            // the node that holds it
  };
  const std::vector<block>& blocks() const { return blocks_; }
  const double* values() const { return values_; }
  int nbasis() const { return n_; }
  int nfit() const { return nf_; }

  // Collective, for the contractions: node 0 hands each node the elements of its blocks of
  // `count` packed matrices (vector after vector; a diagonal block's lower triangle), and takes
  // them back, adding every node's to its matrices (through the host area on one host).
  std::vector<double> scatter(const double* matrices, int count) const;
  void collect(std::vector<double>& own, double* matrices, int count) const;

private:
  std::vector<block> blocks_;
  std::vector<std::vector<block>> dealt_; // node 0: every node's blocks
  double* values_ = nullptr;
  std::int64_t size_ = 0;
  int n_ = 0, nf_ = 0;
  bool held_ = false;
};

void scf_fit_store_rhs(const scf_fit_store& store, const double* densities, double* out, int count);
void scf_fit_store_matrix(const scf_fit_store& store, double* matrices, const double* coefficients,
                          int count);

} // namespace molvane
