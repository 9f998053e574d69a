// Excitation energies of the density-fitted Kohn-Sham model by linear response (no
// Tamm-Dancoff approximation), in the squared-energy form: with Delta the diagonal of the
// orbital-energy gaps e_a - e_i and K the response kernel of resp_kernel_fit (Coulomb plus
// exchange-correlation of the fitted first-order density, no exact exchange), the lowest n
// eigenvalues Omega^2 of
//   Delta^2 + 2 Delta^(1/2) B Delta^(1/2),   B = C_virt^T K[D(x)] C_occ,
// where D(x) = C_virt x C_occ^T + C_occ x^T C_virt^T is the symmetric density of a vector; in
// a restricted run (singlets) both spins carry D(x). Found by the Davidson solver of
// resp_subspace_eigen, batches of trial densities going through one kernel call each.
//
// Excitation vectors (L doubles): alpha element (i, a) at i nva + a (occupied outer, virtual
// fastest), then in unrestricted runs the beta block at La + i nvb + a. Orbitals come from the
// records `Ca`, `Cb` (n x n column-major, orbital j at j n, occupied first) and `ea`, `eb`.
//
// tddft_run (collective), after the Kohn-Sham SCF of the same structure: prints the header
// (Na, Nb, La, Lb, L, Kmax), the initial vectors, one block per Davidson iteration (subspace
// size, the excitation energies Omega, the residual norms of the squared problem), the
// configurations of every state, one summary line per state and the spectrum table, then the
// timers "Coulomb-type Integrals", "Numerical Integration", "Matrix Multiply" and "Excitation
// Energies". Subspace: K0 = min(L, 2n) start vectors on the smallest gaps, at most
// Kmax = min(L, K0 + n (iterations + 1)) vectors; batches of min(n, 20) restricted and
// min(n, 10) unrestricted densities. A loop that ends at Kmax unconverged says so with its
// largest residual norm. Returns on node 0 the excitation energy of the followed state
// (counted from 1); with `gradient` set it goes on with the relaxed-density stage of that state
// (tddft_relaxed_density, tddft_gradient.h). No `td.` record is left.
// Stops with a message: a restricted open shell, more states than orbital pairs, a negative
// squared excitation energy (an unstable reference).
//
// tddft_trial_densities (collective): the packed densities D(sqrt(Delta) x) of vectors first
// .. first + count - 1 of `trial`, slot j (offset j n(n+1)/2) of the alpha record and, unless
// restricted, of the beta record.
// tddft_products (collective): for the same vectors and the kernel matrices Y_j of the two
// records, the products p = sqrt(Delta) (C_virt^T Y_j C_occ) + Delta^2 x at the vectors'
// positions of `product`.
// tddft_product_combine: that combination on one spin block, B (element (i, a) at i nvirt + a,
// replaced by p), x, the occupied energies and the virtual ones.
//
// Tests: tests/properties/test_tddft.cpp (densities and products against plain loops, the
// Davidson energies against the dense matrix built from the kernel, unrestricted singlets and
// triplets of a closed shell, the report), tests/e2e/test_tddft.py (water end to end on 1 and 3
// processes, psi4 references).
#pragma once

#include "chem/functional.h"

#include <span>
#include <string_view>

namespace molvane {

struct tddft_settings {
  functional_record functional;
  double escf = 0.0;        // node 0
  double threshold = 1e-10; // integral cut-off (cutij[0])
  int na = 0, nb = 0, nbasis = 0, nfit = 0;
  int nstates = 6, followed = 1; // followed state counted from 1
  int four = 0, restrict = 1, iterations = 16;
  double convergence = 1e-6;
  bool gradient = false;
  // The SCF took its exchange-correlation from the density matrix (fitxc=0): the fitted kernel
  // takes the spin floor of xc_kernel_cache (xc_fit_services.h). Same on every node.
  bool matrix_xc = false;
  // Node 0, when not empty: all n excitation energies and the 3n transition moments.
  std::span<double> energies, moments;
};

// The orbital records of a run.
struct tddft_orbitals {
  std::string_view ca = "Ca", cb = "Cb", ea = "ea", eb = "eb";
};

double tddft_run(const tddft_settings& s);

void tddft_trial_densities(std::string_view out_a, std::string_view out_b,
                           const tddft_orbitals& orbitals, std::string_view trial, int nbasis,
                           int na, int nb, bool restricted, int first, int count);

void tddft_products(std::string_view kernel_a, std::string_view kernel_b,
                    const tddft_orbitals& orbitals, std::string_view product,
                    std::string_view trial, int nbasis, int na, int nb, bool restricted, int first,
                    int count);

// The Z-vector forms (tddft_gradient.h): the density C_virt z C_occ^T + C_occ z^T C_virt^T of
// vector `index` (no sqrt(Delta) scaling), and its product (C_virt^T Y C_occ) + Delta z at the
// vector's position of `product`. Collective.
void tddft_z_trial_density(std::string_view out_a, std::string_view out_b,
                           const tddft_orbitals& orbitals, std::string_view trial, int nbasis,
                           int na, int nb, bool restricted, int index);
void tddft_z_products(std::string_view kernel_a, std::string_view kernel_b,
                      const tddft_orbitals& orbitals, std::string_view product,
                      std::string_view trial, int nbasis, int na, int nb, bool restricted,
                      int index);

void tddft_product_combine(double* product, const double* trial, const double* e_occ,
                           const double* e_virt, int nocc, int nvirt);

} // namespace molvane
