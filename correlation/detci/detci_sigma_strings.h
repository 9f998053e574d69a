// The string-driven form of the whole excitation-class CI product sigma = (H - E_ref) c
// (detci_layout.h), the one detci_sigma (detci_solve.h) applies: the same values as the thirteen
// block kernels of detci_sigma.h summed over every coupled block pair, formed over spin strings
// instead of determinants.
//
// The spin strings of each level are listed once per product with their single replacements
// E_ij |I> = sign |J> (i = j included; the strings one level above the space are listed for the
// intermediate of the same-spin doubles). The vector is copied block by block into two
// matrices, alpha-major C[Ia][Ib] and beta-major C[Ib][Ia], with each element's sort parities
// applied (the strings then ascending). With k_ij = h_ij - 1/2 sum_r (ir|rj), h recovered per
// spin from its reference Fock matrix:
//   sigma1 (beta-beta)   sigma[Ib][Ia] += sum_Jb F_Ib(Jb) C[Jb][Ia],
//                        F_Ib = sum over E_kl |Ib> = s|Kb> of s k_kl |Kb> + 1/2 s s' (ij|kl) E_ij
//                        |Kb>
//   sigma2 (alpha-alpha) the same with the spins exchanged,
//   sigma3 (alpha-beta)  for every beta pair kl, the beta strings it connects gathered into
//                        C'[Ja][x] = s_x C[Ja][Jb_x], then per Ia
//                        V[x] = sum over E_ij |Ia> = s|Ja> of s (ij|kl) C'[Ja][x], scattered to
//                        sigma[Ia][Ib_x]; a block pair whose alpha strings outnumber its beta
//                        strings is formed the other way round (alpha pairs, beta rows) on the
//                        beta-major matrices,
// the inner loops running over the other spin's strings of each allowed level (a pair of strings
// belongs to the space when its levels add up to at most n), in chunks of 8 summed in registers.
// The diagonal (every term returning to the same determinant) is left out of the three and added
// from the reference-relative formula of detci_sigma.h, so that no large energies cancel.
//
// Shares: the rows of sigma1 and sigma2 go to node (string index mod nodes), the orbital pairs of
// sigma3 to the least loaded node by the length of their lists (the same choice on every node),
// the diagonal by alpha string; no messages. The caller sums sigma over the nodes. Every node
// lists the strings and their moves (up to level n + 1; once per space with detci_string_space)
// and takes 4 NK doubles from the pool.
// Tests: tests/correlation/test_detci_sigma.cpp (against the block kernels on random operators,
// full and truncated spaces, 1, 2 and 3 processes).
#pragma once

#include "correlation/detci/detci_sigma.h"
#include "correlation/detci/detci_spin_strings.h"

namespace molvane {

// Adds this node's share of (H - E_ref) c over the whole vector of the space (na, nb, m, n)
// into sigma (NK doubles, vector order); g holds both Fock matrices and the integrals.
void detci_sigma_strings(double* sigma, const double* c, const detci_sigma_operands& g, int na,
                         int nb, int m, int n, int nodes, int node);
// The same over strings listed beforehand.
void detci_sigma_strings(double* sigma, const double* c, const detci_sigma_operands& g,
                         const detci_string_space& space, int nodes, int node);

} // namespace molvane
