// The NDDO self-consistent field: the quasi-Newton orbital-rotation engine its solvers share,
// the contractions of the one-centre-pair repulsion matrix Gamma (nddo_pair_eri2c's layout,
// nddo_atoms.h) and the population analysis.
//
// Orbitals V are Nf x Nf, orbital i in column i, orthonormal in the orthogonalised basis; spaces
// d = 0..Nb-1 (doubly occupied), s = Nb..Na-1 (singly occupied, alpha), v = Na..Nf-1 (empty).
// Densities D_sigma' = sum over the occupied orbitals of spin sigma of v v^T (packed), D' = Da'
// + Db'. The energy of a member is E = E0 + 1/2 sum_sigma tr(D_sigma' (F_sigma' + H')).
//
// Rotation vector: blocks ds ((s, d) at d ns + s), dv ((v, d) at nd ns + d nv + v) and sv
// ((v, s) at nd ns + nd nv + s nv + v). One iteration of the engine: rotate by the last step
// (pairs (higher, lower) of each block, lower orbitals in groups of six), Fock matrices and
// energy, the line search of the member, pseudo-canonical orbitals within each space after a
// reset and at the end, the preconditioner 1/(gap + max(0, 0.25 - smallest gap)) after a reset,
// the gradient g_ds = Vs^T Fb Vd, g_dv = Vv^T (Fa + Fb)/2 Vd, g_sv = Vv^T Fa Vs, the direction
// from the preconditioner and the product-form BFGS pairs, the step -x limited to xmax.
#pragma once

#include <functional>
#include <vector>

namespace molvane {

// Limits of one member of the solver family.
struct nddo_qn_member {
  int history;      // BFGS pairs before a reset
  double xmax;      // largest step element
  double gconv;     // convergence threshold of max |g|
  int line_search;  // 0: none; 1: accept a fall or max|x| < 0.01; 2: a fall, or finish at 1e-11
  int itmax;        // iteration limit (1: pseudo-canonical start orbitals only)
  int first_update; // first iteration that adds a BFGS pair
  const char* line; // iteration line: it, E, gmax, max|x|
};

inline constexpr nddo_qn_member nddo_member_ortho{
    16, 0.0625, 1e-8, 0, 256, 1, " it=%2d: E=%20.15lf g=%12.10lf x=%12.10lf\n"};
// Model 1.
inline constexpr nddo_qn_member nddo_member_gamma{
    24, 0.25, 1e-10, 2, 256, 2, " it=%3d: E=%21.15lf g=%12.10lf x=%12.10lf\n"};
// Model 3.
inline constexpr nddo_qn_member nddo_member_mixed = nddo_member_gamma;
// Models 2 and 4 (the iteration limit is 1 for one atom).
inline constexpr nddo_qn_member nddo_member_eri{
    32, 0.25, 1e-9, 1, 256, 1, " it=%3d: E=%21.15lf g=%12.10lf x=%12.10lf\n"};

// What the engine hands back besides the orbitals.
struct nddo_qn_result {
  double energy = 0;
  double gmax = 0; // largest orbital gradient of the last iteration
  bool converged = false;
  int iterations = 0; // iteration lines
};

// The energy of orbitals V (orthogonalised basis) and the Fock matrices Fa', Fb' (packed; Fb'
// is the same array as Fa' when Na = Nb, and then holds F').
using nddo_fock_builder = std::function<double(const double* V, double* Fa, double* Fb)>;

// Runs the quasi-Newton engine from the orbitals in V; on return V holds the final
// pseudo-canonical orbitals and e their energies. Prints the iteration lines (and the line
// search trials) with `print`.
nddo_qn_result nddo_qn_solve(const nddo_qn_member& member, double* V, double* e, int na, int nb,
                             int nf, bool print, const nddo_fock_builder& fock);

// Packed densities of the first `count` columns of V (times `weight`).
void nddo_density(double* D, const double* V, int count, int nf, double weight);

// Gamma contractions (packed matrices, `first` the first-function list closed by Nf):
//   nddo_coulomb_pairs    J += sum (mu nu|la si) D_la,si over one-centre pairs
//   nddo_exchange_pairs   F -= K, K_mu,la = sum (mu nu|la si) D_nu,si, nu on mu's atom and si
//                         on la's
//   nddo_density2_pairs   the two-particle density in Gamma's layout: for every stored element
//                         the sum over its distinct ordered index quadruples (ab|cd) of
//                         1/2 D'_ab D'_cd - 1/2 sum_sigma D_sigma'_ac D_sigma'_bd, so that the
//                         two-electron energy is its plain dot product with Gamma (Db' null:
//                         a closed shell with Da' = Db')
void nddo_coulomb_pairs(double* J, const double* D, const double* gamma, const int* first,
                        int atoms);
void nddo_exchange_pairs(double* F, const double* D, const double* gamma, const int* first,
                         int atoms);
void nddo_density2_pairs(double* P2, const double* Da, const double* Db, const int* first,
                         int atoms);

// Full integral list (pair-packed, nddo_eri_full's layout) over nf functions, basis densities:
//   nddo_fock_eri       F_sigma += J[Da + Db] - K[D_sigma] (Fb and Db null: a closed shell,
//                       Da = Db, Fa += J[2 Da] - K[Da])
//   nddo_density2_eri   overwrites the list with its two-particle density 1/4 [2 D_mn D_ls -
//                       sum_sigma (Ds_ml Ds_ns + Ds_ms Ds_nl)], D = Da + Db, so that the
//                       two-electron energy is the sum over all ordered index quadruples of the
//                       stored density times the integral (Db null: Db = Da)
void nddo_fock_eri(double* Fa, double* Fb, const double* Da, const double* Db, const double* list,
                   int nf);
void nddo_density2_eri(double* list, const double* Da, const double* Db, int nf);

// Prints " pop:" and the shell populations of every atom, then " bond:" and the bond orders
// 2 sum (Da'^2 + Db'^2) of every atom pair (packed N x N, zero diagonal).
void nddo_print_populations(const double* Da, const double* Db, const int* first, int atoms);

} // namespace molvane
