// The robust exchange matrix of the pair-screened Hartree-Fock reference (theory LEHF_N3).
//
// le_exchange_matrix(out, R, Q, metric, no): for the no occupied orbitals of an exact (m|no)
// record R (R^o(m, nu) = (m|nu o), scf/ri_transform.h) and of the pair-transformed record Q of
// the same orbitals (Q^o(m, nu) = sum_mu Cf^{nu mu}_m C(mu, o), ri_pair.h), node 0 writes the
// packed N x N matrix -(X + X^T), X = sum_o [Q^o^T R^o - 1/2 Q^o^T V Q^o], V the metric (the third
// packed block of the metric record). The fitting errors of Q cancel to first order, and the
// result is symmetric whatever its input. Q^o(m, nu) is zero unless m is a fitting function of a
// partner of nu's atom, and every product keeps to those blocks. Per batch of orbitals each node
// reads its own atoms' screened Q (the record's M'(A) rows), forms -1/2 V Q^o of them from V's
// columns at their partner fits (runs of consecutive fitting functions), and writes them by
// fitting atom F into sections that every node reads: the rows on F of the functions of every
// atom listing F as a partner (the host area, or one sum and one broadcast). Then per orbital and
// fitting atom the products over m on F add Q^T [-1/2 V Q | R] to the node's own columns (every
// element takes its terms in the same order whatever the batches and the nodes); the N x N
// result is summed onto node 0. Per orbital that is M S_own + S (NQ + NR) multiply-adds on a node
// (S = sum over atoms of nbf(A) M'(A), S_own the node's share; NR, NQ the node's own functions in
// the two records) instead of M^2 NQ + N M (NQ + NR). Batches are of the common size for
// (NR + NQ) M + S_own doubles each (plus S without the host area). Timer: none (the driver's).
//
// Tests: tests/correlation/test_ri_pair.cpp (both against the dense formula from the stored
// records and pair data of water, 1 to 3 processes).
#pragma once

#include <string_view>

namespace molvane {

// `batch` > 0 caps the batch size (tests: several batches of a small case).
void le_exchange_matrix(std::string_view out, std::string_view R, std::string_view Q,
                        std::string_view metric, int no, int batch = 0);

// The same exchange at the occupied orbitals only, for the Fock matrix projected on them
// (scf_exchange_from_half) while the SCF iterates: node 0 writes KC = K C (N x no, orbital after
// orbital; K the matrix le_exchange_matrix writes, C the first no vectors of `orbitals`, those of
// R and Q). With r = R^o C and q = Q^o C (M x no each),
//   KC = -sum_o [Q^o^T (r - V q) + R^o^T q],
// so per orbital 4 M N no + M^2 no multiply-adds on one node instead of V Q^o over every
// partner fit of every function and the products with it (M S + 2 N S, S = sum_A nbf(A) M'(A)).
// Per batch every node writes its functions' columns of R^o and Q^o (dense M x N) into the host
// area (or sums them onto node 0, which broadcasts them), and orbital o of the batch is node
// (o mod nodes)'s whole: each of its products runs over its full inner dimension on one node.
// The batch is a multiple of the node count where memory allows (at most 2^27 doubles of shared
// R and Q). Timer: none (the driver's).
void le_exchange_occ(std::string_view out, std::string_view R, std::string_view Q,
                     std::string_view orbitals, std::string_view metric, int no, int batch = 0);

} // namespace molvane
