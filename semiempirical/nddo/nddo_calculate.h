// The NDDO calculation driver and the energy engine's entry for the theory "NDDO".
//
// nddo_calculate runs one model on the calling node alone (no messages, no store): it forms the
// electron and function counts, builds the matrices of the model selected by model word 1 of
// the first atom's element, solves the SCF and returns the energy, the nine moments (dipole and
// second moments about the origin, nuclear minus electronic) and the gradient.
//   model 0       one generalised diagonalisation H v = e S v (field applied)
//   other words   the standard model: Loewdin-orthogonalised H' with the one-centre diagonal and
//                 the attraction of the other cores, one-centre-pair repulsion Gamma,
//                 quasi-Newton orbital-rotation SCF from the start Hamiltonian (no field)
//   model 1       the one-centre-pair model in the Loewdin-orthogonalised basis: the attraction
//                 of every core added after the transform, the field applied, quasi-Newton SCF
//                 with a line search from the driver's starting orbitals
//   model 2       the pairwise orthogonalised model: one- and two-electron arrays summed over
//                 atoms and atom pairs, each pair Loewdin-orthogonalised on its own, over
//                 functions taken as orthonormal (no field)
//   model 3       the mixed model: the integrals with at least one pair on one atom,
//                 Loewdin-orthogonalised basis, the field applied, quasi-Newton SCF with a line
//                 search; the polarisability on request
//   model 4       the full four-centre model: Loewdin-orthogonalised basis, every two-electron
//                 integral, quasi-Newton SCF with a line search (no field)
//
// nddo_energy: every node loads the molecule and the parameter record (broadcast); node 0 reads
// the order list and the field, runs nddo_calculate with printing and writes "Energy", "Dipole"
// (nine values) and "Gradient". A multiplicity whose parity does not match the electron count,
// a field the model does not couple, or a gradient under a field stop the run with a message.
#pragma once

#include "semiempirical/nddo/nddo_data.h"

#include <vector>

namespace molvane {

struct nddo_system {
  int atoms = 0;
  const int* z = nullptr;
  const double* xyz = nullptr; // bohr
  int charge = 0;
  int mult = 1;
};

// Starting orbitals: the orbital order list (position i takes the orbital at order[i]; null or
// shorter than Nf: none) and the minimal-basis guess coefficients (guess_n x guess_n,
// column-major; null or all zero: the start Hamiltonian's eigenvectors).
// `resume` (Nf x Nf, column-major), when given, replaces both as the starting orbitals;
// `keep`, when given, receives the final orbitals (Nf x Nf) of the iterative models 1, 2, 3 and
// 4 (model 0 and the standard model neither take starting orbitals nor leave any), so that
// repeated evaluations of one molecule can start where the first one ended.
struct nddo_start {
  const int* order = nullptr;
  int order_count = 0;
  const double* guess = nullptr;
  int guess_n = 0;
  const double* resume = nullptr;
  double* keep = nullptr;
};

struct nddo_status {
  int model = -1;        // model word 1 of the first atom's element
  bool converged = true; // false: the solver stopped at its iteration limit
  double gmax = 0;       // largest orbital gradient of its last iteration
  int iterations = 0;    // SCF iterations (0 for model 0)
};

// Outputs: energy, the nine moments, the gradient (3 per atom; null: not computed) and, when
// `polarizability` is given, the nine second derivatives of the energy by the field ((i, j) at
// i + 3 j; model 3 computes them, the other models give zeros).
nddo_status nddo_calculate(const nddo_system& sys, const nddo_element_record* data,
                           const double* field, double* energy, double* moments, double* gradient,
                           const nddo_start& start, bool print, double* polarizability = nullptr);

// Loewdin orthogonalisation: S = U s U^T (eigenvectors in U, column k at k nf); S is replaced by
// S^-1/2 and Hp = S^-1/2 H S^-1/2 (all packed).
void nddo_lowdin_transform(double* S, const double* H, double* Hp, double* U, double* s, int nf);

// The term of the Loewdin transform in the gradient: D = S^-1/2 D' S^-1/2 replaces D', and
// X = U Y U^T with Y = U^T M + M^T U, M = H S^-1/2 D' U, scaled by the divided difference of
// x^-1/2, so that d tr(D' S^-1/2 H S^-1/2) = tr(D dH) + tr(X dS).
void nddo_lowdin_gradient_matrix(double* D, const double* Sm, const double* H, const double* U,
                                 const double* s, double* X, int nf);

// Angular momentum of an element's minimal guess basis (0 for H, He; 1 for the s-p elements;
// 2 for the transition metals; -1 outside 1..54).
int nddo_guess_l(int z);

// Fills the nf x nf starting orbitals V from the minimal-basis guess coefficients (n x n,
// column-major, n = sum over the atoms of (g+1)^2): the atoms' guess rows go to the first
// (g+1)^2 functions of each atom, every further function of an atom becomes a unit column after
// them. A guess whose size does not match, or an atom with fewer functions than its guess
// basis, stops the run with a message.
void nddo_guess_expand(double* V, const double* guess, int n, const int* first, const int* z,
                       int atoms);

void nddo_energy();

} // namespace molvane
