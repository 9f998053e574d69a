// The three-index Coulomb integrals (mu nu | P) of the Kohn-Sham SCF held in memory for a whole
// run, so that its Fock builds and first-order builds contract them instead of computing them
// again in every pass.
//
// The kept atom pairs (a, b <= a) are those whose screened primitive-pair list (pair_lists_rihf
// at the threshold) is not empty; the nodes screen the pairs together (pair k of the packed order
// on node k mod nodes, the flags summed). A kept pair holds one Nfit x (na nb) block, column
// (m nb + n) the Nfit values (mu nu | P) of function m of atom a and n of atom b (for a = b every
// ordered pair of the atom's functions). On one host the nodes draw the blocks, largest na nb
// first, as they come free (the faster cores make more of them), each node while it has
// room for the block it drew last; across hosts each kept pair in order goes to the node with the
// smallest sum of na nb so far (ties to the lowest node). Node 0 learns every node's list at the
// first contraction.
//
// The blocks are held only when they fit: each node's room is at most its `limit` (by default
// half of what its memory pool has free when the store is made), on every node (otherwise
// nothing is held, held() is false and the callers compute the integrals as before). The room is
// the node's share when dealt; when drawn an even share of all blocks plus the largest one (never
// more than all of them), so that the drawn blocks always find a place and the holdings stay near
// even for the contractions, whatever the nodes' speeds while they were made. The blocks live in
// the pool for the lifetime of the object, so it is made before and released after the work that
// uses it (pool blocks are released in reverse order).
//
// Contractions (collective; node 0's arrays, as the direct drivers of
// integrals/one_electron/int3c_coulomb.h, which they replace when the store is held):
//   scf_fit_store_rhs:    out[i Nfit + P] = sum_{mu nu} D_i,mu,nu (mu nu | P), i < count, D_i
//                         packed symmetric (every entry written);
//   scf_fit_store_matrix: J_i += sum_P c_i,P (mu nu | P), packed, i < count.
// Each node takes from node 0 only the density elements of its own blocks and hands back only
// the matrix elements they give (every element of J comes from one block), both through the host
// area on one host; each block's part of the fit vectors is added exactly (runtime/fixed_sum.h)
// onto node 0. So neither result depends on the node count or on which node drew which block. Both
// run under the timer "Coulomb-type Integrals"; the store is made under it too.
//
// Tests: tests/scf/test_scf_fit_store.cpp (against the direct drivers, on 1, 2 and 3 processes;
// a pool too small keeps nothing; the same bits when drawn and when dealt).
#pragma once

#include "chem/basis.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace molvane {

class scf_fit_store {
public:
  // Collective: every node with the same bases and threshold; `limit` < 0: half the free pool.
  // `node0_first` (if given) runs on node 0 before it makes its first block, while the other
  // nodes make theirs: node 0's serial work that their blocks cover when they are drawn.
  scf_fit_store(const basis_record& basis, const basis_record& fit, double threshold,
                std::int64_t limit = -1, const std::function<void()>& node0_first = {});
  ~scf_fit_store();
  scf_fit_store(const scf_fit_store&) = delete;
  scf_fit_store& operator=(const scf_fit_store&) = delete;

  bool held() const { return held_; }
  // Bytes this node keeps for its blocks (0 when not held).
  std::int64_t bytes() const { return held_ ? 8 * room_ : 0; }

  struct block {
    int a = 0, b = 0; // atoms, b <= a
    int first_a = 0, first_b = 0, na = 0, nb = 0;
    std::int64_t offset = 0; // in doubles
    int node = 0;            // the node that holds it
    int index = 0;           // among the kept pairs, in the packed order
  };
  const std::vector<block>& blocks() const { return blocks_; }
  const double* values() const { return values_; }
  int nbasis() const { return n_; }
  int nfit() const { return nf_; }

  // Collective, for the contractions: node 0 hands each node the elements of its blocks of
  // `count` packed matrices (vector after vector; a diagonal block's lower triangle), and takes
  // them back, adding every node's to its matrices (through the host area on one host). With
  // `shared` (the same matrices where every node already reads them: the host area after its
  // fence) every node takes its elements from there, with no message and no further fence. With
  // `region` (count packed matrices of the host area, on every node alike, that no node reads or
  // writes from this call until the fence inside it: the caller knows the order) collect takes its
  // place in the area there, without mp_host_area's barrier.
  std::vector<double> scatter(const double* matrices, int count,
                              const double* shared = nullptr) const;
  void collect(std::vector<double>& own, double* matrices, int count,
               double* region = nullptr) const;

private:
  // Collective: node 0 learns every node's blocks (once).
  void learn_holders() const;

  std::vector<block> blocks_;
  mutable std::vector<std::vector<block>> dealt_; // node 0: every node's blocks
  mutable bool holders_known_ = false;
  int kept_ = 0; // kept pairs
  double* values_ = nullptr;
  std::int64_t size_ = 0, room_ = 0;
  int n_ = 0, nf_ = 0;
  bool held_ = false;
};

// `shared`: the densities also where every node reads them (scatter's).
void scf_fit_store_rhs(const scf_fit_store& store, const double* densities, double* out, int count,
                       const double* shared = nullptr);
// `region`: collect's.
void scf_fit_store_matrix(const scf_fit_store& store, double* matrices, const double* coefficients,
                          int count, double* region = nullptr);

} // namespace molvane
