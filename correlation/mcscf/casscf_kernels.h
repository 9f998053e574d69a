// The zeroth- and first-order kernels of the complete-active-space SCF (casscf.h), on node 0's
// arrays (no messages; the driver makes the collective calls between them).
//
// Orbitals C: N x N, column p (orbital p) at p N; Nc core columns, then No active, then
// Nv = N - Nc - No virtual ones. Pairs of active orbitals i >= j at ij = i (i + 1)/2 + j,
// Np = No (No + 1)/2; pairs of pairs at pair(ij, kl), Npp = Np (Np + 1)/2; f_ij = 2 for i != j,
// 1 for i = j. Packed AO matrices: nn = N (N + 1)/2.
//
// Integral blocks (from corr_active_integrals_stored and the driver):
//   Rnnoo  Np packed AO matrices (mn|ij), pair ij at ij nn;
//   Rnono  Np dense AO matrices, (m i|n j) at m N + n for the pair i >= j, pair ij at ij N^2;
//   Rnooo  (m k|ij) at (ij No + k) N + m;   Roooo  (ij|kl) pair-packed.
// Densities of the active space, spin-summed: gamma (packed, trace = active electrons) and Pi
// (pair-packed) with E = E_core + sum h gamma + sum_{pqrs} (pq|rs) Pi(pq, rs) over all indices
// (casci_densities).
//
// Generalised Fock columns G (N x (Nc + No)): core column c is F C_c with F = F^I + F^A
// (F^I = h + G(Dc), Dc = C_core C_core^T, G(D) = 2J(D) - K(D); F^A = G(C_act gamma C_act^T / 2));
// active column t is 1/2 F^I C_act gamma(., t) + sum_{k,i,j} (m k|ij) Pi(kt, ij).
// Rotation vector (NX = (No + Nv) Nc + Nv No): active-core (t, c) at c No + t, virtual-core
// (a, c) at No Nc + c Nv + a, virtual-active (a, t) at No Nc + Nv Nc + t Nv + a, in the sense of
// mc_rotate_orbitals with a non-zero flag. The gradient
//   g(t,c) = C_t^T F C_c - G_t^T C_c,  g(a,c) = C_a^T F C_c,  g(a,t) = C_a^T G_t
// is one quarter of dE/dkappa. The first-order kernels follow the orbitals C + C1 (C1 of a
// direction kappa) and give the Hessian product as the first-order change of that gradient.
//
// Tests: tests/correlation/test_casscf.cpp (first-order kernels and the Hessian product against
// central differences; the preconditioner at a gap of 0.125), tests/e2e/test_casscf.py.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace molvane {

using cas_vec = std::vector<double>;

struct cas_dims {
  int n = 0, nc = 0, no = 0, nv = 0;
  std::int64_t np = 0, npp = 0, nn = 0, nx = 0;
};
cas_dims cas_dimensions(int n, int nc, int no);

// F^I := h + G (G the core Fock record's two-electron matrix) in place of fock; returns
// E_core = nuclear + tr(h Dc) + tr(F^I Dc) and writes Hoo = C_act^T F^I C_act (packed).
double casscf_active_hamiltonian(cas_vec& hoo, cas_vec& fock, const cas_vec& h, const cas_vec& dc,
                                 const cas_vec& C, double nuclear, const cas_dims& d);
// C_act^T F C_act (packed) of a packed AO matrix F.
cas_vec casscf_active_operator(const cas_vec& f, const cas_vec& C, const cas_dims& d);
// (m k|ij) = sum_n (mn|ij) C_nk.
cas_vec casscf_transform_third_index(const cas_vec& rnnoo, const cas_vec& C, const cas_dims& d);
// (ij|kl) = sum_m C_mi (m j|kl).
cas_vec casscf_active_integrals(const cas_vec& rnooo, const cas_vec& C, const cas_dims& d);
// F^A[gamma] = sum_{ij} gamma_ij ((mn|ij) - 1/2 (m i|n j)) over ordered pairs, packed.
cas_vec casscf_active_fock(const cas_vec& rnnoo, const cas_vec& rnono, const cas_vec& gamma,
                           const cas_dims& d);
// Active columns of G (N x No): 1/2 F^I C_act gamma + sum (m k|ij) Pi(kt, ij).
cas_vec casscf_generalized_fock_active(const cas_vec& fock_i, const cas_vec& C,
                                       const cas_vec& gamma, const cas_vec& rnooo,
                                       const cas_vec& pi, const cas_dims& d);
// G += the two-electron part sum (m k|ij) Pi(kt, ij) in the active columns (N x No).
void casscf_generalized_fock_two_electron(double* gact, const cas_vec& rnooo, const cas_vec& pi,
                                          const cas_dims& d);
// The gradient and the core columns F C_core (written into gno's first Nc columns); returns
// max |g|.
double casscf_orbital_gradient(cas_vec& g, cas_vec& gno, const cas_vec& f, const cas_vec& C,
                               const cas_dims& d);
// 1/gap over the rotation vector from the orbital energies, the gaps shifted up when the
// smallest is below 0.125 so that it becomes 0.125.
cas_vec casscf_gradient_preconditioner(std::span<const double> e, const cas_dims& d);
// Canonical core and virtual orbitals of F (packed AO); with `natural` the active orbitals are
// first turned into natural orbitals of gamma (descending occupation). Rewrites C, writes the
// orbital energies (core and virtual eigenvalues, diagonal active elements).
void casscf_canonicalize(cas_vec& C, std::span<double> e, const cas_vec& f, const cas_vec* gamma,
                         const cas_dims& d);

// The integrals of all pairs of occupied orbitals (core and active, Nq = No'(No' + 1)/2 pairs of
// No' = Nc + No) from the plain integrals `unfolded` (corr_unfold_stored_integrals' layout):
// rnnqq (mn|ij) in the layout of Rnnoo and rnqnq (m i|n j) in the layout of Rnono, pair ij of
// occupied i >= j (casscf_occupied_integrals in casscf.h puts the steps together):
// casscf_occupied_half: W(mn) = (mn|i l) = sum_s C_si (mn|ls) (the quarter transformation)
// for the AO pairs m n, n <= m, of the AO rows m of `rows` (ascending), pair after pair at
// (x N + l) No' + i for the x-th pair (v: work space, kept between calls);
// casscf_occupied_coulomb: the columns mn = first .. last - 1 of rnnqq from their W(mn) at w;
// casscf_occupied_exchange: row m of every block of rnqnq, sum over l = 0 .. N - 1 in order of
// C_li W(ml)(j, n), from the N blocks W(ml) at w[l] (scratch: work space).
// Each element comes whole from one call, so the shares of any split give the same bits.
void casscf_occupied_half(double* w, const double* unfolded, const cas_vec& C, const cas_dims& d,
                          std::span<const int> rows, cas_vec& v);
void casscf_occupied_coulomb(cas_vec& rnnqq, const double* w, const cas_vec& C, const cas_dims& d,
                             std::int64_t first, std::int64_t last);
void casscf_occupied_exchange(cas_vec& rnqnq, std::span<const double* const> w, const cas_vec& C,
                              const cas_dims& d, int m, cas_vec& scratch);
// From the occupied-pair integrals: the two-electron part 2J(Dc) - K(Dc) of F^I (packed), and
// Rnnoo, Rnono (the active pairs).
cas_vec casscf_core_fock_two_electron(const cas_vec& rnnqq, const cas_vec& rnqnq,
                                      const cas_dims& d);
void casscf_active_pair_blocks(cas_vec& rnnoo, cas_vec& rnono, const cas_vec& rnnqq,
                               const cas_vec& rnqnq, const cas_dims& d);

// First-order orbitals C1 of the direction kappa.
cas_vec casscf_first_order_orbitals(std::span<const double> kappa, const cas_vec& C,
                                    const cas_dims& d);
// Two packed matrices: D1a = d(C_core C_core^T), D1b = d(C_act gamma C_act^T / 2).
cas_vec casscf_first_order_densities(const cas_vec& C, const cas_vec& C1, const cas_vec& gamma,
                                     const cas_dims& d);
// The first-order Fock columns G1 (N x (Nc + No)) that the kernels below take: core column c
// is (G(D1a) + G(D1b)) C_c, active column t is G(D1a) C_t. casscf_fock_columns forms them from
// the packed G(D1a), G(D1b) (g1, one after the other); casscf_first_order_fock_columns from the
// occupied-pair integrals, without a pass over the stored integrals: with D = sum_k (y_k C_k^T +
// C_k y_k^T) (y_c = C1_c for D1a, y_t = 1/2 sum_u C1_u gamma_ut for D1b),
// G(D) C_q = sum_k (4 (m q|n k) - (m k|n q) - (mn|qk)) y_k.
cas_vec casscf_fock_columns(const cas_vec& g1, const cas_vec& C, const cas_dims& d);
// The occupied pairs (i, j), i >= j, j in the core, whose blocks casscf_first_order_fock_columns
// reads, in the order it takes them (i ascending, then j).
std::vector<std::pair<int, int>> casscf_fock_column_blocks(const cas_dims& d);
// `rotation` (Nc x Nc, may be empty): the integrals belong to core orbitals B with
// C_core = B R, as after casscf_canonicalize turned the core orbitals of the transformation.
cas_vec casscf_first_order_fock_columns(const cas_vec& rnnqq, const cas_vec& rnqnq,
                                        const cas_vec& C1, const cas_vec& gamma,
                                        const cas_vec& rotation, const cas_dims& d);
// The same in two steps, for a share of the blocks on each process: the terms of block t of
// casscf_fock_column_blocks (2 N doubles at 2 N t: those of column i, then of column j) for
// the blocks t % parts = part, zeros for the others; then the columns of the blocks' terms
// added in block order, so that the shares of any number of parts summed (each block is one
// part's) give the same bits.
cas_vec casscf_first_order_fock_blocks(const cas_vec& rnnqq, const cas_vec& rnqnq,
                                       const cas_vec& C1, const cas_vec& gamma,
                                       const cas_vec& rotation, const cas_dims& d, int part,
                                       int parts);
cas_vec casscf_first_order_fock_sum(const cas_vec& blocks, const cas_vec& rotation,
                                    const cas_dims& d);
// R = B_core^T S C_core (Nc x Nc) of orbitals B and C that span the same core (S packed).
cas_vec casscf_core_rotation(const cas_vec& s, const cas_vec& B, const cas_vec& C,
                             const cas_dims& d);
// H1 = C_act^T F^I C1_act + C1_act^T F^I C_act + C_act^T G(D1a) C_act (packed), G1 the
// first-order Fock columns.
cas_vec casscf_first_order_hamiltonian(const cas_vec& fock_i, const cas_vec& g1, const cas_vec& C,
                                       const cas_vec& C1, const cas_dims& d);
// (m r'|pq) + (m r|p'q) + (m r|pq'), layout of Rnooo.
cas_vec casscf_first_order_mixed_integrals(const cas_vec& rnnoo, const cas_vec& rnono,
                                           const cas_vec& C1, const cas_dims& d);
// (i'j|kl) + (ij'|kl) + (ij|k'l) + (ij|kl'), layout of Roooo.
cas_vec casscf_first_order_active_integrals(const cas_vec& rnooo, const cas_vec& C1,
                                            const cas_dims& d);
// First-order change of G: core columns F C1_core + (G(D1a) + G(D1b) + F^A[gamma1]) C_core;
// active columns 1/2 (F^I C1_act + G(D1a) C_act) gamma + 1/2 F^I C_act gamma1 + R1nooo Pi +
// Rnooo Pi1. g1: the first-order Fock columns; fa1 = F^A[gamma1].
cas_vec casscf_first_order_generalized_fock(const cas_vec& fock_i, const cas_vec& f,
                                            const cas_vec& g1, const cas_vec& fa1, const cas_vec& C,
                                            const cas_vec& C1, const cas_vec& gamma,
                                            const cas_vec& gamma1, const cas_vec& rnooo,
                                            const cas_vec& r1nooo, const cas_vec& pi,
                                            const cas_vec& pi1, const cas_dims& d);
// The first-order change of the gradient (the Hessian product along kappa).
cas_vec casscf_hessian_vector(const cas_vec& gno, const cas_vec& g1no, const cas_vec& C,
                              const cas_vec& C1, const cas_dims& d);

// Final densities (packed AO): Dc = 2 C_core C_core^T, D = Dc + C_act gamma C_act^T, and
// W = 2 C_occ M C_occ^T with M = -(C_occ^T G) symmetrised over the occupied orbitals.
cas_vec casscf_total_density(const cas_vec& C, const cas_vec& gamma, const cas_dims& d);
cas_vec casscf_energy_weighted_density(const cas_vec& gno, const cas_vec& C, const cas_dims& d);

} // namespace molvane
