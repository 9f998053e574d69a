// Density-fitted Dirac-Coulomb Hartree-Fock: the three-index spinor records and the fitted
// Coulomb and exchange matrices built from them.
//
// Spinor basis of order n = 2 Nbasis (int1e_dirac.h), Nfit fitting functions, matrices packed
// Hermitian (dhf_fock.h: slot c(c+1)/2 + r, r <= c, holds A(r, c)), vectors n x n (vector k at
// k n), D = C_o C_o^H.
//
// Three-index records (every node; written by ri3c_store_4c, layout in ri3c_store.h): the units
// are this node's own orbital shells; for each own spinor i of a unit, in ascending order, an
// F x M slab (fitting index fastest) of (m|mu i) = int chi_m(1) conj(phi_mu(2)) phi_i(2) / r12,
// F the functions of the unit's listed fitting shells and M the spinors of its listed orbital
// shells, in list order.
//
// Occupied records (dhf_transform_occupied; read again by the fitted MP2): the index record
// copies the header of the three-index index record (S, F, the spinor and fitting offsets, the
// unit count and unit shells) and gives per unit the count and list of its fitting shells (F + 1
// int32); the data record holds per unit and own spinor i an F x count slab of
// (m|k i) = sum_mu conj(c_k(mu)) (m|mu i), k over the transformed vectors.
//
//   dhf_three_index_integrals  timers "integral estimates" (the shell-pair estimates of the
//                              spinor basis into the estimate record, node 0, and the shell plan
//                              of ri3c_block_plan) and "Coulomb-type Integrals" (ri3c_store_4c
//                              into the index and data records of every node); node 0 prints
//                              the counts (eri_print_counts) and " sparsity=%3.1lf", n^2 Nfit
//                              over the stored values.
//   dhf_fit_projection         v(m) = Re sum_{mu, i} (m|mu i) D(i, mu): the fit right-hand side
//                              of the density (node 0, Nfit doubles).
//   dhf_fit_coulomb            J(mu, i) = sum_m (m|mu i) d(m) for the coefficients d (node 0).
//   dhf_transform_occupied     the occupied records of vectors first .. first + count - 1 (per
//                              slab one real product: the real view of the slab times the real
//                              and imaginary parts of the vectors); with `v` also the fit
//                              projection of D = sum_k c_k c_k^H from the transformed slabs,
//                              v(m) = Re sum_{k, i} c_k(i) (m|k i) (node 0; `v` given on every node
//                              or on none), so that the SCF reads the three-index record twice per
//                              iteration, not three times.
//   dhf_fit_exchange           -K, K(nu, i) = sum_k sum_mn conj((n|k nu)) Vinv(n, m) (m|k i)
//                              over the transformed vectors k (V^-1 packed, node 0). Batches of
//                              occupied spinors as large as the pool holds (Nfit
//                              dhf_fit_exchange_elements(e, n) complex values per spinor, e this
//                              node's spinors). The items of a batch, one column i of K per
//                              spinor k (ordered by k, then i), are cut into contiguous runs of
//                              about equal cost, one run per node (a column costs Nfit^2 for
//                              V^-1 and Nfit (i + 1) for its rows nu <= i). Every node forms
//                              B_k(m, i) over all fitting functions and its own spinors for the
//                              whole batch and every node gathers B_k(m, i) over all spinors
//                              for the k its run touches: with all nodes on one host from the
//                              host area (mp_host_area), where each node leaves its B_k (one
//                              meeting of the nodes per batch), otherwise by messages (every
//                              other node sends the B_k of those k, one message per pair of
//                              nodes and batch, the pairs met in nodes - 1 rounds of a round
//                              robin, a node in at most one pair per round); then per k of its
//                              run, in order,
//                              W_k = V^-1 B_k over the run's columns (one real product of V^-1
//                              with the real and imaginary parts) and the upper triangle
//                              K(nu, i) += sum_m conj(B_k(m, nu)) W_k(m, i), nu <= i, in panels
//                              of columns (real products on the real views). The packed upper
//                              triangles of the nodes' K are summed onto node 0. A node without
//                              units still takes its run. dhf_fit_exchange_setup makes what
//                              stays the same from call to call (V^-1 on every node, every
//                              node's spinors, the batch: three meetings of the nodes) once,
//                              dhf_fit_exchange_part and dhf_fit_coulomb_part leave the sum to
//                              the caller, so that the SCF sums J - K once.
//   dhf_unpack_three_index     node 0: the dense Nfit x n^2 array of the record (pair (mu, i) at
//                              column i n + mu; the packed form keeps mu <= i at column
//                              i(i+1)/2 + mu), zeros where nothing is stored, summed over the
//                              nodes; prints "%s:" with the output record's name and the matrix
//                              and writes the output record.
//
// Collective: every node calls with the same arguments and walks its own units (a node without
// units takes part with zeros); matrices, vectors and coefficients are read on node 0 and
// broadcast, results summed onto node 0.
//
// Tests: tests/scf/test_dhf_ri.cpp (the fitted matrices against the dense fitted integrals, the
// packed and full unpacking, a node without units, 1 to 3 processes) and tests/e2e/test_dhf_ri.py.
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"
#include "linalg/vec.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace molvane {

void dhf_three_index_integrals(const basis_record& basis, const basis_record& fit,
                               std::string_view estimate_record, std::string_view index,
                               std::string_view data, double threshold);

// One unit of a node's three-index records: its own spinors first .. first + count - 1, the
// listed spinors (M, none for an occupied record) and fitting functions (F).
struct dhf_ri_unit {
  int first = 0, count = 0;
  std::vector<int> orbital, fit;
  std::int64_t slab() const { return std::int64_t(fit.size()) * std::int64_t(orbital.size()); }
};
struct dhf_ri_units {
  std::vector<std::int32_t> header; // the leading ints of the index record
  std::vector<dhf_ri_unit> units;
  int n = 0, nfit = 0;
  int functions() const;       // the own spinors of all units
  std::int64_t values() const; // the values of all slabs (the record may be longer)
};
// occupied: an index record written by dhf_transform_occupied.
dhf_ri_units dhf_ri_read_units(std::string_view index, bool occupied);

// D and the result on node 0.
void dhf_fit_projection(std::string_view index, std::string_view data, const cdouble* D, double* v);
// `held`: this node's whole data record in memory (dhf_ri_hold), read in place of the record.
void dhf_fit_coulomb(std::string_view index, std::string_view data, const double* d, cdouble* J,
                     const cdouble* held = nullptr);
// This node's share of J added to J (packed, every node; d on every node): the sums of
// dhf_fit_coulomb before they are summed over the nodes.
void dhf_fit_coulomb_part(const dhf_ri_units& u, std::string_view data, const double* d, cdouble* J,
                          const cdouble* held = nullptr);
void dhf_transform_occupied(std::string_view out_index, std::string_view out_data,
                            std::string_view index, std::string_view data, const cdouble* C,
                            int first, int count, double* v = nullptr,
                            const cdouble* held = nullptr);
void dhf_fit_exchange(std::string_view occupied_index, std::string_view occupied_data,
                      const double* v_inverse, int nocc, cdouble* F);
// What the exchange of one occupied index, V^-1 and nocc keeps from call to call (an SCF calls
// it in every iteration): the index's units, V^-1 on every node, the global columns of this
// node's spinors and of every node's (in that node's order), the batch. Collective.
struct dhf_ri_exchange {
  dhf_ri_units units;
  int nocc = 0, batch = 1;
  std::vector<double> v_inverse;
  std::vector<int> columns;
  std::vector<std::vector<int>> owned;
};
dhf_ri_exchange dhf_fit_exchange_setup(std::string_view occupied_index, const double* v_inverse,
                                       int nocc);
// This node's share of K subtracted from G (packed, every node): the sums of
// dhf_fit_exchange before they are summed over the nodes. Collective.
void dhf_fit_exchange_part(const dhf_ri_exchange& plan, std::string_view occupied_data, cdouble* G);
// The complex values per fitting function and occupied spinor of a dhf_fit_exchange batch on a
// node with e of the n spinors.
std::int64_t dhf_fit_exchange_elements(std::int64_t e, int n);
// The number of occupied spinors a batch of Nfit x e complex matrices per spinor can take from
// the pool after `reserve` bytes, at least 1 and at most `count`, the smallest over the nodes; a
// node without spinors (e = 0) counts Nfit elements per spinor.
int dhf_ri_batch(std::int64_t e, int nfit, int count, std::int64_t reserve);
// B_k of the occupied records for k in [k0, k0 + batch): Nfit x e each (own spinors in unit
// order), at k Nfit e.
// A round robin of the nodes: in each of dhf_ri_rounds(nodes) rounds every node meets at most
// one other (dhf_ri_round_partner: -1 when it sits the round out), and every pair meets once.
int dhf_ri_rounds(int nodes);
int dhf_ri_round_partner(int me, int round, int nodes);
void dhf_ri_occupied_blocks(const dhf_ri_units& u, std::string_view occupied_data, int nocc, int k0,
                            int batch, cdouble* B);

void dhf_unpack_three_index(std::string_view index, std::string_view data, std::string_view out,
                            bool full);

} // namespace molvane
