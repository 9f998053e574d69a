// Collective kernels of the CAS determinant space (casci_space.h): the active-space
// Hamiltonian
//   H = sum h(p,q) E(p,q) + 1/2 sum (pq|rs) (E(p,q) E(r,s) - delta(q,r) E(p,s))
// (spin-summed excitation operators, no constant term) applied to CAS vectors, its diagonal and
// its matrix, and the densities and <S^2> of CAS vectors.
//
// Operands: h packed symmetric over the orbitals (p, q) at pair(p, q) = max (max + 1)/2 + min;
// two-electron integrals (pq|rs) pair-packed at pair(pair(p, q), pair(r, s)), P (P + 1)/2
// doubles for P = m (m + 1)/2 orbital pairs. Matrix elements from determinant I to J with the
// walk's phase (casci_space.h): single q -> p, phase h(q, p); same-spin u < v -> x < y,
// phase ((xu|yv) - (yu|xv)); alpha q -> p with beta s -> r, phase (pq|rs). The walk also
// re-inserts removed orbitals, so the diagonal and the mixed terms come from the same classes.
//
// Protocol: every node calls a kernel with the same integers. Node 0 passes the arrays and
// alone holds the result; the other nodes ignore the array arguments (null is fine), allocate
// their own from the pool and release them before returning. Node 0 broadcasts the inputs,
// determinant I is handled by node I mod nodes, and the partial results are summed onto node 0
// (casci_sigma and casci_diagonal deal whole rows of beta strings instead, which node 0
// gathers). When the nodes share one host, the whole vectors every node reads and the parts
// node 0 gathers pass through the host area (runtime/mp_host.h) instead of messages.
// Tests: tests/correlation/test_casci.cpp (1, 2 and 3 processes; water and triplet CH2/STO-3G
// full CI against psi4).
#pragma once

#include "correlation/detci/casci_space.h"

#include <cstdint>
#include <memory>

namespace molvane {

// sigma += H c on node 0 (the caller clears sigma). Formed over strings: the CAS vector is the
// matrix c[b][a] of beta and alpha strings, and node k forms the rows of sigma of the beta
// strings b = k mod nodes whole: the beta-beta part as combinations of rows of c, the
// alpha-alpha part on the transpose of its rows, and the alpha-beta part per orbital pair of its
// beta singles, the rows of c they reach gathered and combined over every alpha string's
// singles. Node 0 places c in the host area and every node its rows of sigma there, which node 0
// adds to sigma (nodes on one host); across hosts node 0 broadcasts c (one message) and each
// node sends its rows to node 0.
// Every element is formed by one node in the same order on any process count, so sigma has the
// same bits on every count. Every node takes about one vector plus three times its share of
// rows from the pool.
void casci_sigma(double* sigma, const double* c, const double* h, const double* v, int na, int nb,
                 int m);

// The tables of casci_sigma for one Hamiltonian (the integrals, the string tables, the merged
// same-spin couplings and the node's alpha-beta pieces), built once for many products, as in a
// Davidson run. Collective: node 0 passes h and v. Its pool blocks stay taken while it lives;
// blocks taken after it must be released before it goes.
struct casci_sigma_tables;
class casci_sigma_operator {
public:
  casci_sigma_operator(const double* h, const double* v, int na, int nb, int m);
  ~casci_sigma_operator();
  casci_sigma_operator(const casci_sigma_operator&) = delete;
  casci_sigma_operator& operator=(const casci_sigma_operator&) = delete;
  const casci_sigma_tables& tables() const { return *t_; }

private:
  std::unique_ptr<casci_sigma_tables> t_;
};
// casci_sigma with the tables of `op`.
void casci_sigma(double* sigma, const double* c, const casci_sigma_operator& op);

// A CAS vector dealt by rows, as casci_sigma deals its work: node k holds the rows of the beta
// strings b = k + j nodes for j below casci_own_rows(d, k), in that order, each row the C(m, Na)
// coefficients of the alpha strings.
std::int64_t casci_own_rows(const casci_dimensions& d, int node);
// Collective: every node's rows := those of node 0's vector (through the host area on one host,
// else one message to each node).
void casci_deal_rows(double* rows, const double* vector, const casci_dimensions& d);
// Collective: node 0's vector := every node's rows (through the host area on one host, else
// one message from each node).
void casci_collect_rows(double* vector, const double* rows, const casci_dimensions& d);

// sigma_rows += H c for the node's rows, with c dealt by rows too, as the Davidson iteration
// keeps its vectors: every node writes its rows of c into the host area (nodes on one host) or
// broadcasts them (across hosts), forms its rows of sigma as casci_sigma does (the same bits)
// and keeps them; nothing is collected on node 0. With `spin_rows` the node's rows of S^2 c are
// added there from the same c. With `mirror` (Na = Nb only) c is first made symmetric under the
// exchange of the alpha and beta strings, c(b, a) and c(a, b) both replaced by their mean, the
// caller's rows included (on one host each node mirrors its own rows only).
void casci_sigma_rows(double* sigma_rows, double* c_rows, const casci_sigma_operator& op,
                      double* spin_rows = nullptr, bool mirror = false);

// sigma += H c on node 0 like casci_sigma, but element I is formed whole by node I mod nodes
// from the excitations of determinant I in a fixed order (H is symmetric), so that sigma has
// the same bits on every process count (casci_sigma has too, but sums in another order). The
// slower of the two, kept for the CAS-SCF CI response, whose orbital steps it decides.
void casci_sigma_by_rows(double* sigma, const double* c, const double* h, const double* v, int na,
                         int nb, int m);

// diagonal := H(I, I) for every determinant; the rows of beta strings b = k mod nodes by node
// k, as in casci_sigma.
void casci_diagonal(double* diagonal, const double* h, const double* v, int na, int nb, int m);
// The same dealt by rows: every node's own rows of the diagonal (node 0 passes h and v).
void casci_diagonal_rows(double* rows, const double* h, const double* v, int na, int nb, int m);

// h_matrix := the lower triangle of H, (I, J) with J <= I at I (I + 1)/2 + J. h and v span
// offset + m orbitals; active orbital p is read as orbital offset + p.
void casci_hamiltonian(double* h_matrix, const double* h, const double* v, int offset, int na,
                       int nb, int m);

// Spin-summed densities of the vectors x and y (NT doubles each), symmetrised over the two
// orderings; with x = y the densities of x. d1 packed symmetric over m (m (m + 1)/2 doubles),
// d2 pair-packed like the integrals; both replaced. Normalisation: sum over all index values
// of h(p,q) d1(p,q) + (pq|rs) d2(pq,rs) is <x|H|x> for x = y. Summed over fixed blocks of
// determinants (casci_block_sums): the same bits on every process count.
void casci_densities(const double* x, const double* y, double* d1, double* d2, int na, int nb,
                     int m);

// values[s] := <S^2> of the k normalised vectors that follow each other in `vectors` (summed
// like the densities).
void casci_spin_squared(double* values, const double* vectors, int na, int nb, int m, int k);

} // namespace molvane
