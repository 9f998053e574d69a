// The robust exchange matrix of the pair-screened Hartree-Fock reference (theory LEHF_N3).
//
// le_exchange_matrix(out, R, Q, metric, no): for the no occupied orbitals of an exact (m|no)
// record R (R^o(m, nu) = (m|nu o), scf/ri_transform.h) and of the pair-transformed record Q of
// the same orbitals (Q^o(m, nu) = sum_mu Cf^{nu mu}_m C(mu, o), ri_pair.h), node 0 writes the
// packed N x N matrix -(X + X^T), X = sum_o [Q^o^T R^o - 1/2 Q^o^T V Q^o], V the metric (the third
// packed block of the metric record). The fitting errors of Q cancel to first order, and the
// result is symmetric whatever its input. Orbitals go in batches of the common size for (NR +
// NQ) M doubles each (NR, NQ the node's own functions in the two records); per orbital Q^o is
// gathered on every node (one sum and one broadcast of N x M), each node contracts its own
// columns, and the N x N result is summed onto node 0. Timer: none (the driver's).
//
// Tests: tests/correlation/test_ri_pair.cpp (against the dense formula from the stored records
// and pair data of water, 1 to 3 processes).
#pragma once

#include <string_view>

namespace molvane {

void le_exchange_matrix(std::string_view out, std::string_view R, std::string_view Q,
                        std::string_view metric, int no);

} // namespace molvane
