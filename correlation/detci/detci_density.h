// The one- and two-particle densities of an excitation-class CI vector (detci_layout.h), one
// pair of blocks per kernel call, and the step that turns the kernels' sums into densities.
// The solver forms the same densities over spin strings (detci_density_strings.h); these
// kernels are its reference in the tests.
//
// Arrays. da, db packed symmetric over the m orbitals ((p, q) at max (max + 1)/2 + min); p the
// two-particle density over pairs of packed pairs, element ((pq),(rs)) at pair(pair(p, q),
// pair(r, s)), M (M + 1)/2 doubles with M = m (m + 1)/2.
//
// Meaning after detci_density_finish, for a vector c (its norm is not assumed):
//   da[p, q] = <c| a+_pa a_qa |c>,  db likewise,
//   p[(pq),(rs)] = 1/2 the average, over the index orders that share the packed element, of
//   G(pq|rs) = sum over spins s, t of <c| a+_ps a+_rt a_st a_qs |c>
// so that for a normalised state E = E_core + sum_pq h_pq D_pq + sum_pqrs (pq|rs) P_pqrs with
// every index order summed.
//
// Kernels. Each adds the contributions of every pair of determinants of its two blocks that a
// one- or two-electron operator connects, the occupied orbitals that stay (spectators) included,
// into node 0's accumulators (never cleared):
//   kernel                              neighbour block   accumulators   pairs met
//   detci_density_same_block            (ka, kb) copy     da, db, p      both orders
//   detci_density_alpha_down_beta_up    (ka-1, kb+1)      p              one order (factor 1)
//   detci_density_alpha_up_beta_down    (ka+1, kb-1)      p              one order (factor 1)
//   detci_density_alpha_single          (ka-1, kb)        da, p          once, factor 2
//   detci_density_beta_single           (ka, kb-1)        db, p          once, factor 2
//   detci_density_alpha_double          (ka-2, kb)        p              once, factor 2
//   detci_density_alpha_beta_double     (ka-1, kb-1)      p              once, factor 2
//   detci_density_beta_double           (ka, kb-2)        p              once, factor 2
// so that calling, for every block of the vector, the same-block kernel and each kernel whose
// neighbour holds determinants covers every ordered pair of determinants exactly once (the two
// cross-spin kernels meet each pair from both of its blocks). The raw sums hold twice the
// one-particle element for p != q and, per packed two-particle element, 1/2 the sum of G over
// the index orders that share it; detci_density_finish halves and divides.
//
// Protocol: collective; every node passes the same integers, the blocks are read on node 0
// only. Node 0 broadcasts the current block, then the neighbour block; the hole rows of the
// current block (first three kernels) or of the neighbour block (the others) go to node
// row mod nodes; the accumulators are summed onto node 0 in the order da, db, p. Both blocks
// must belong to the space and hold determinants.
// Tests: tests/correlation/test_detci_solve.cpp (against densities formed from the determinants
// by second quantisation, the trace identities and the state energies; 1, 2 and 3 processes).
#pragma once

namespace molvane {

void detci_density_same_block(const double* copy, const double* current, double* da, double* db,
                              double* p, int na, int nb, int m, int ka, int kb);
void detci_density_alpha_down_beta_up(const double* neighbour, const double* current, double* p,
                                      int na, int nb, int m, int ka, int kb);
void detci_density_alpha_up_beta_down(const double* neighbour, const double* current, double* p,
                                      int na, int nb, int m, int ka, int kb);
void detci_density_alpha_single(const double* neighbour, const double* current, double* da,
                                double* p, int na, int nb, int m, int ka, int kb);
void detci_density_beta_single(const double* neighbour, const double* current, double* db,
                               double* p, int na, int nb, int m, int ka, int kb);
void detci_density_alpha_double(const double* neighbour, const double* current, double* p, int na,
                                int nb, int m, int ka, int kb);
void detci_density_alpha_beta_double(const double* neighbour, const double* current, double* p,
                                     int na, int nb, int m, int ka, int kb);
void detci_density_beta_double(const double* neighbour, const double* current, double* p, int na,
                               int nb, int m, int ka, int kb);

// Node 0 only (the other nodes return at once): halves the off-diagonal elements of da and db
// and divides every element of p by the number of index orders that share it (2 for p != q,
// 2 for r != s, 2 for (pq) != (rs), multiplied).
void detci_density_finish(double* da, double* db, double* p, int na, int nb, int m);

} // namespace molvane
