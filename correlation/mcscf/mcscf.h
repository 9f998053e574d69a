// The multiconfiguration SCF on the excitation-class CI (detci/detci_solve.h): nc optimised core
// orbitals, No active orbitals holding Na alpha and Nb beta electrons in determinants up to an
// excitation level above the reference, Nv = N - nc - No virtual orbitals; `states` states
// averaged with weights.
//
// Orbitals: the record `orbitals` (N x N, column p = orbital p at p N), core columns first, then
// the active ones, then the virtual ones.
//
// Rotation vector (gradient, preconditioner, step), nrot = (No + Nv) nc + Nv No + No (No + 1)/2
// doubles in four blocks: active-core (No x nc, active index fastest), active-active (packed
// t >= u at t (t + 1)/2 + u; the diagonal is held but never rotated), virtual-core (Nv x nc,
// virtual fastest), virtual-active (Nv x No, virtual fastest).
//
// Generalised Fock columns G (N x N AO-by-orbital, column-major), half the usual generalised
// Fock matrix: core column c is F C_c with F = Fc + Fo the total Fock operator (Fc = H + G(Dc) of
// the core density Dc = C_core C_core^T, Fo = J(Da) - K(Da)/2 of the active AO density
// Da = C_act Dw C_act^T); active column t is 1/2 Fc C_act Dw(., t) + sum_uvw (mu u|v w) P_tuvw
// with Dw and P the weighted one- and two-particle densities of the CI (detci_density.h).
// The gradient blocks are then
//   g_tc = (C_t^T F C_c) - (C_c^T G_t),   g_tu = (C_u^T G_t) - (C_t^T G_u),
//   g_ac = C_a^T F C_c,                   g_at = C_a^T G_t,
// one quarter of dE/dtheta for the plane rotations of mc_rotate_orbitals; g_tu is zero when t and
// u lie in the same of the reference's groups (0 .. Nb-1, Nb .. Na-1, Na .. No-1).
//
// mcscf_run prints "\n MCSCF Calculation:\n Nc = ..., NT=..." (NT the number of determinants)
// and one "\n ITERATION %2d: E = ..., g = ..., time = ..." line per pass; after convergence (g
// below the threshold) or at pass Niter - 2 it turns the active orbitals into natural orbitals
// (their occupations after " o:") and runs one final pass with a fresh CI start and the full CI
// listing. A run that ends unconverged says so with its g. The last permitted pass takes no
// orbital step, so the returned orbitals always match the returned densities.
//
// Tests: tests/e2e/test_mcscf.py (water and OH against psi4 1.3.2 CASSCF, RASSCF and
// state-averaged CASSCF energies; 1, 2 and 3 processes), tests/correlation/test_mcscf.cpp
// (mc_rotate_orbitals).
#pragma once

#include <span>
#include <string_view>

namespace molvane {

struct mcscf_records {
  std::string_view overlap, one_electron, integrals, orbitals, orbital_energies;
  std::string_view da, db, d, w;
};

struct mcscf_space {
  int n = 0, nc = 0, no = 0, na = 0, nb = 0, level = 0;
};

struct mcscf_result {
  double energy = 0;      // the weighted energy of the last pass (node 0)
  double gradient = 0;    // the largest orbital gradient element of the last pass (every node)
  bool converged = false; // the gradient fell below the threshold (every node)
};

// Collective. energies (states doubles, node 0) receives the state energies; weights (node 0)
// weigh them; `nuclear` is the nuclear repulsion energy.
// With `density` the stored integral record is left holding the two-particle density of the
// gradient (sint_density.h): the separable part of Dc and D/2 (D the total AO density) plus the
// active part back-transformed (sint_backtransform_density); D, Da, Db and W for the
// one-electron terms.
mcscf_result mcscf_run(const mcscf_records& r, double nuclear, std::span<double> energies,
                       std::span<const double> weights, const mcscf_space& s, int states,
                       double convergence, int iterations, bool density);

// Collective: the stored integral record `integrals` replaced by the two-particle density of the
// gradient: the separable part of the packed densities `core_density` (C_core C_core^T) and
// `half_density` (D/2) (sint_fill_reference_density) plus the active part of the pair-packed
// two-particle density `pair_density` (node 0's record) back-transformed with the active
// orbitals (sint_backtransform_density). Leaves this node's scratch record "Rnnno", which the
// caller frees.
void mcscf_gradient_density(std::string_view integrals, std::string_view orbitals,
                            std::string_view core_density, std::string_view half_density,
                            std::string_view pair_density, int n, int nc, int no);

// Collective: the operators of the m = n - nc orbitals above the nc core orbitals of
// r.orbitals, which the second steps (mc_second.h) work on: `hm` (packed m x m, node 0) receives
// C_m^T Fc C_m with the core Fock operator Fc = H + G(Dc), Dc = C_core C_core^T, and `rmm`
// (node 0, pair-packed like the integrals of detci_solve.h) the integrals (pq|rs) of the m
// orbitals from the stored integral record. Node 0 creates both records. Returns E_core, the
// nuclear repulsion plus the core energy 2 Tr(Dc H) + Tr(Dc G(Dc)), on every node. Only
// r.one_electron, r.integrals and r.orbitals are read.
double mcscf_correlated_operators(std::string_view hm, std::string_view rmm, const mcscf_records& r,
                                  double nuclear, int n, int nc);

// Collective: the orbitals of `orbitals` rotated by the angles of `angles` (node 0's records):
// per angle theta on columns x (first-named block) and y, x := cos x - sin y,
// y := cos y + sin x, in the blocks active-core, active-active (flag 0 only, pair (i, j), j > i,
// at i + j (j + 1)/2), virtual-core, virtual-active; with a non-zero flag the angle record has no
// active-active block.
void mc_rotate_orbitals(std::string_view angles, std::string_view orbitals, int n, int nc, int no,
                        int flag);

} // namespace molvane
