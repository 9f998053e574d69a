// The one- and two-particle densities of an excitation-class CI vector (detci_layout.h) formed
// over spin strings (detci_spin_strings.h) instead of determinants, the form detci_state_density
// (detci_solve.h) uses; the block kernels of detci_density.h give the same values.
//
// With the vector copied into the alpha-major and beta-major string matrices C:
//   one spin s       D_s[p][q] = sum over the moves a+_p a_q |I> = s |J> of s W(J, I), W(J, I)
//                    the sum over the other spin's strings K of C[J][K] C[I][K] (K allowed with
//                    both); the same-spin part of G from a+_p a+_r a_s a_q = E_pq E_rs - d_qr E_ps
//                    over the pairs of moves I -> K' -> J (K' up to one level above the space);
//   both spins       <E^a_pq E^b_rs> per beta pair rs: the beta strings it connects gathered
//                    into C'[Ja][x] = s_x C[Ja][Jb_x] and C''[Ia][x] = C[Ia][Ib_x], and per alpha
//                    move Ia -> Ja the dot of the two rows; added at G[pq][rs] and G[rs][pq].
//                    A block pair whose alpha strings outnumber its beta strings is formed the
//                    other way round, so that the dots run over the wider side.
// Shares: the rows of the one-spin parts go to node (string index mod nodes), the orbital pairs
// of the mixed part as in the product (detci_pairs_of_node); no messages. Every node takes
// 2 NK doubles from the pool.
// Tests: tests/correlation/test_detci_solve.cpp (against the block kernels and against the
// densities formed from the determinants; 1, 2 and 3 processes).
#pragma once

#include "correlation/detci/detci_spin_strings.h"

namespace molvane {

// Adds this node's share of the densities of c (NK doubles in vector order, the same on every
// node) of the space into d (2 m m: D_alpha[p][q] = <c|a+_pa a_qa|c> at p m + q,
// D_beta after it) and g (m^4: G[p][q][r][s] = sum over spins s, t of
// <c|a+_ps a+_rt a_st a_qs|c> at ((p m + q) m + r) m + s).
void detci_density_strings(double* d, double* g, const double* c, const detci_string_space& space,
                           int nodes, int node);

} // namespace molvane
