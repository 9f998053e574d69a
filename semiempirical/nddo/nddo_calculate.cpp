/*
 * Runs one NDDO evaluation, from the stored molecule to energy, moments and gradient.
 * nddo_calculate derives the electron counts and picks a model routine by the first atom's
 * parameter record. The iterative routines build one-electron matrices and repulsion integrals,
 * move to the Loewdin-orthogonalised basis, and hand nddo_qn_solve a lambda that turns orbitals
 * into Fock matrices and an energy. Afterwards they rebuild the densities from the final orbitals
 * and turn them back to the original basis for the gradient. nddo_energy wraps this with reading
 * records, broadcasting parameters and storing results.
 */
#include "semiempirical/nddo/nddo_calculate.h"

#include "chem/molecule.h"
#include "chem/records.h"
#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "semiempirical/nddo/nddo_atoms.h"
#include "semiempirical/nddo/nddo_attraction.h"
#include "semiempirical/nddo/nddo_core.h"
#include "semiempirical/nddo/nddo_eri.h"
#include "semiempirical/nddo/nddo_mixed.h"
#include "semiempirical/nddo/nddo_one_electron.h"
#include "semiempirical/nddo/nddo_pair_ortho.h"
#include "semiempirical/nddo/nddo_scf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include <unistd.h>

namespace molvane {
namespace {

using i64 = std::int64_t;

// A null pointer counts as no field, so callers need no test of their own.
bool nonzero_field(const double* f) {
  return f && (f[0] != 0 || f[1] != 0 || f[2] != 0);
}

// The counts of one evaluation.
struct nddo_counts {
  // Electrons in all, alpha and beta electrons, functions and one-centre pairs. nb never exceeds
  // na, which the occupation loops rely on.
  int nel, na, nb, nf, nff;
  // nh = nf(nf+1)/2 is kept in 64 bits because list sizes are products of it and soon pass the int
  // range.
  i64 nh;
};

// Reorders e and the columns of V by the order list: position i takes the orbital that stood at
// position order[i]. The list must be a permutation of 0..nf-1.
void apply_order(double* V, double* e, const nddo_start& start, int nf) {
  // Without a list, or with one shorter than nf, the orbitals keep the order they came in.
  if (!start.order || start.order_count < nf) return;
  // Marks the positions already used: a repeated entry would duplicate one orbital and lose
  // another, so it stops the run like an entry out of range.
  std::vector<char> seen(nf, 0);
  for (int i = 0; i < nf; ++i) {
    const int k = start.order[i];
    if (k < 0 || k >= nf || seen[k])
      mp_fatal("\n NDDO: the orbital order is not a permutation of 1..%d (position %d holds %d)\n",
               nf, i + 1, k + 1);
    seen[k] = 1;
  }
  // The reordering reads from copies, since writing in place would overwrite orbitals still to be
  // moved. The list {0, 2, 1} swaps the second and third.
  const std::vector<double> V0(V, V + i64{nf} * nf), e0(e, e + nf);
  for (int i = 0; i < nf; ++i) {
    const int k = start.order[i];
    e[i] = e0[k];
    vec_copy(V + i64{i} * nf, V0.data() + i64{k} * nf, nf);
  }
}

// H -= F . mu (three packed dipole matrices one after another).
void add_field(double* H, const double* mu, const double* field, i64 nh) {
  for (int k = 0; k < 3; ++k) vec_axpy(H, mu + k * nh, -field[k], nh);
}

// The gradient terms of the basis matrices the models share: the overlap with X, the
// kinetic and core-projector terms with the basis density D.
void add_basis_terms(const double* X, const double* D, double* g, const nddo_molecule& mol) {
  // The three calls add into g. Model 0 passes its energy-weighted W as X; the Loewdin models pass
  // the matrix made by lowdin_x_from_m.
  nddo_overlap_grad(X, g, mol);
  nddo_kinetic_grad(D, g, mol);
  nddo_core_projector_grad(D, g, mol);
}

// The overlap term of a gradient: for an energy that changes through S^-1/2 = U s^-1/2 U^T as
// dE = 2 tr(Z dS^-1/2), given M = Z^T U (dense), X = U Y U^T with Y = U^T M + M^T U scaled by
// the divided differences of x^-1/2 between the eigenvalues s, so that dE = tr(X dS).
void lowdin_x_from_m(const double* M, const double* U, const double* s, double* X, int nf) {
  const i64 nn = i64{nf} * nf;
  std::vector<double> A(nn), B(nn), Y(packed_size(nf));
  // B = U^T M is not symmetric in general. The loop below adds its transpose, so one packed
  // triangle of Y is enough and a diagonal element becomes twice that of B.
  mat_mult_serial(U, M, B.data(), nf, nf, nf, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  for (int j = 0; j < nf; ++j)
    for (int k = 0; k <= j; ++k) Y[packed_slot(j, k)] = B[i64{k} * nf + j] + B[i64{j} * nf + k];
  // For eigenvalues 1 and 4 the divided difference of x^-1/2 is (1 - 0.5) / (1 - 4) = -1/6.
  mat_scale_invsqrt_differences(Y.data(), s, nf);
  // A = Y U^T first, then X = U A; the result is symmetric and is stored packed.
  mat_mult_serial(Y.data(), U, A.data(), nf, nf, nf, mode_packed, mode_transposed, mode_dense, 1.0,
                  0.0);
  mat_mult_serial(U, A.data(), X, nf, nf, nf, mode_dense, mode_dense, mode_packed, 1.0, 0.0);
}

void print_orbitals(const double* e, const double* V, int nf) {
  std::printf("e:\n");
  print_matrix(e, 1, -nf);
  std::printf("C:\n");
  print_matrix(V, nf, nf);
}

// Model 0: one generalised diagonalisation.
nddo_status model_zero(const nddo_molecule& mol, const nddo_counts& c, const double* field,
                       double* energy, double* moments, double* gradient, const nddo_start& start,
                       bool print) {
  const int nf = c.nf;
  const i64 nh = c.nh;
  const double E0 = nddo_core_energy(field, mol);
  std::vector<double> S(nh), H(nh), mu(3 * nh);
  nddo_overlap(S.data(), mol);
  nddo_kinetic(H.data(), 1, mol);
  nddo_core_projector(H.data(), 1, mol);
  nddo_resonance(H.data(), 1, mol);
  nddo_dipole_integrals(mu.data(), mol);
  if (nonzero_field(field)) add_field(H.data(), mu.data(), field, nh);
  if (print) {
    std::printf("E0=%12.8lf:\n", E0);
    std::printf("S:\n");
    print_matrix(S.data(), nf, 0);
    std::printf("H:\n");
    print_matrix(H.data(), nf, 0);
  }
  // S = U s U^T, X = U s^-1/2, H' = X^T H X diagonalised with its rotations taken into X.
  std::vector<double> A(S), X(i64{nf} * nf), s(nf), Hp(nh), T(i64{nf} * nf), e(nf);
  jacobi(A.data(), X.data(), s.data(), nf, 0);
  mat_scale_vectors(X.data(), s.data(), nf, nf, 1);
  mat_mult_serial(H.data(), X.data(), T.data(), nf, nf, nf, mode_packed, mode_dense, mode_dense,
                  1.0, 0.0);
  mat_mult_serial(X.data(), T.data(), Hp.data(), nf, nf, nf, mode_transposed, mode_dense,
                  mode_packed, 1.0, 0.0);
  // X enters as the orthonormalising matrix and leaves as orbital coefficients over the original
  // functions, so no back transformation follows.
  jacobi(Hp.data(), X.data(), e.data(), nf, nf);
  double* V = X.data();
  // Reordering must come before the energy sum, because occupation goes by position: the first na
  // and nb orbitals are filled. With na = 2 and nb = 1 the energy is E0 + 2 e[0] + e[1].
  apply_order(V, e.data(), start, nf);
  double E = E0;
  for (int i = 0; i < c.na; ++i) E += e[i];
  for (int i = 0; i < c.nb; ++i) E += e[i];
  *energy = E;
  if (print) print_orbitals(e.data(), V, nf);
  // D and the energy-weighted W = -(sum e v v^T) over both spins.
  std::vector<double> D(nh), W(nh, 0.0), Db(nh);
  nddo_density(D.data(), V, c.na, nf, 1.0);
  nddo_density(Db.data(), V, c.nb, nf, 1.0);
  vec_axpy(D.data(), Db.data(), 1.0, nh);
  // Both spins share one set of orbitals and nb <= na, so a loop over the alpha orbitals reaches
  // the beta ones too, with weight 2 below nb. The closing factor 1.0 accumulates into W.
  for (int i = 0; i < c.na; ++i)
    mat_mult_serial(V + i64{i} * nf, V + i64{i} * nf, W.data(), nf, 1, nf, mode_dense,
                    mode_transposed, mode_packed, -e[i] * (i < c.nb ? 2.0 : 1.0), 1.0);
  std::vector<double> g(3 * i64{mol.atoms});
  nddo_core_gradient_moments(g.data(), moments, nullptr, mol);
  nddo_electronic_moments(D.data(), moments, 1, mol);
  // A null gradient skips these derivative terms; the moments above are produced in either case.
  if (gradient) {
    add_basis_terms(W.data(), D.data(), g.data(), mol);
    nddo_resonance_grad(D.data(), g.data(), mol);
    vec_copy(gradient, g.data(), g.size());
  }
  // Nothing is iterated, so the status reports convergence with a zero orbital gradient.
  return {0, true, 0.0, 0};
}

// Starting orbitals of the iterative models (not the standard one): the expanded guess, or
// the eigenvectors of the start Hamiltonian (Jacobi rotations for one atom) in the order of the
// list.
void start_orbitals(double* V, double* e, const nddo_molecule& mol, const nddo_counts& c,
                    const nddo_start& start, const int* first, const int* z) {
  const int nf = c.nf;
  // A resumed matrix takes precedence over a guess. It has the nf x nf layout that `keep` receives
  // at the end of a run, and neither the order list nor orbital energies apply to it.
  if (start.resume) {
    vec_copy(V, start.resume, i64{nf} * nf);
    vec_fill(e, 0.0, nf);
    return;
  }
  // A guess made of zeros is treated as absent, so an empty record leads to the start Hamiltonian
  // instead of null orbitals.
  const bool given = start.guess && start.guess_n > 0 &&
                     vec_max_abs(start.guess, i64{start.guess_n} * start.guess_n) > 0;
  if (given) {
    nddo_guess_expand(V, start.guess, start.guess_n, first, z, mol.atoms);
    vec_fill(e, 0.0, nf);
    return;
  }
  std::vector<double> A(c.nh);
  // On this path alone, e holds real eigenvalues and the order list is used; the two cases above
  // return early with e zeroed.
  nddo_guess_hamiltonian(A.data(), mol);
  if (mol.atoms == 1)
    jacobi(A.data(), V, e, nf, 0);
  else
    eigen_serial(A.data(), V, e, nf);
  apply_order(V, e, start, nf);
}

// Model 4: every two-electron integral over the basis, solved in the Loewdin-orthogonalised
// basis. Model 2 (`pairwise`): the pairwise orthogonalised one- and two-electron arrays over
// functions taken as orthonormal (unit overlap).
nddo_status model_full(const nddo_molecule& mol, const nddo_counts& c, double* energy,
                       double* moments, double* gradient, const nddo_start& start, bool print,
                       const int* first, const int* z, bool pairwise) {
  const int nf = c.nf, na = c.na, nb = c.nb, N = mol.atoms;
  // The list grows as nf^4 / 8: 400 functions give nh = 80200 and nr = 3216060100, about 25.7 GB.
  // That is why the size is compared with the physical memory before `list` is allocated.
  const i64 nh = c.nh, nr = nh * (nh + 1) / 2;
  // Every node holds the whole list: refuse one larger than the machine before allocating it.
  const double list_bytes = 8.0 * double(nr),
               machine = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGE_SIZE));
  if (machine > 0 && list_bytes > machine)
    mp_fatal("\n NDDO: the integral list of %d functions needs %.1f GB, more than the %.1f GB of "
             "this machine\n",
             nf, list_bytes / 1e9, machine / 1e9);
  std::vector<double> V(i64{nf} * nf), e(nf);
  start_orbitals(V.data(), e.data(), mol, c, start, first, z);
  const double E0 = nddo_core_energy(nullptr, mol);
  std::vector<double> S(nh), H(nh), Hp(nh), U(i64{nf} * nf), s(nf), list(nr);
  if (pairwise) {
    nddo_pair_ortho_matrices(H.data(), list.data(), mol);
    // S starts as zeros, so a unit diagonal makes it the unit matrix. The transform below then
    // leaves H as it is, and both models share the rest of the routine.
    for (int k = 0; k < nf; ++k) S[packed_slot(k, k)] = 1.0;
  } else {
    nddo_overlap(S.data(), mol);
    nddo_kinetic(H.data(), 1, mol);
    nddo_core_projector(H.data(), 1, mol);
    nddo_core_attraction3c(H.data(), 1, mol);
    nddo_eri_full(list.data(), mol);
  }
  if (print) {
    std::printf("\n Natom=%d\n", N);
    std::printf(" Na=%d Nb=%d Nf=%d NH=%lld NR=%lld\n", na, nb, nf, static_cast<long long>(nh),
                static_cast<long long>(nr));
    std::fflush(stdout);
  }
  // From here on S holds S^-1/2, no longer the overlap; Sm names it in that role. U and s keep the
  // eigenvectors and eigenvalues of the overlap for the gradient.
  nddo_lowdin_transform(S.data(), H.data(), Hp.data(), U.data(), s.data(), nf);
  const double* Sm = S.data();
  const bool closed = na == nb;
  std::vector<double> Da(nh), Db(nh), Ba(nh), Bb(closed ? 0 : nh), T(i64{nf} * nf);
  std::vector<double> Fa(nh), Fb(closed ? 0 : nh);
  // A packed matrix M taken to the other basis: out = Sm M Sm.
  auto sandwich = [&](const double* M, double* out) {
    // T is scratch shared by all calls of this lambda. The same product serves densities going to
    // the original basis and Fock matrices coming from it, because S^-1/2 is symmetric.
    mat_mult_serial(M, Sm, T.data(), nf, nf, nf, mode_packed, mode_packed, mode_dense, 1.0, 0.0);
    mat_mult_serial(Sm, T.data(), out, nf, nf, nf, mode_packed, mode_dense, mode_packed, 1.0, 0.0);
  };
  // Basis Fock matrices of the orbitals V (orthogonalised basis) into Fa, Fb.
  auto basis_fock = [&](const double* Vc) {
    // Densities here count one spin. A closed shell needs just the alpha one and returns before Db
    // is touched; code that wants Db afterwards has to fill it itself.
    nddo_density(Da.data(), Vc, na, nf, 1.0);
    sandwich(Da.data(), Ba.data());
    vec_copy(Fa.data(), H.data(), nh);
    if (closed) {
      nddo_fock_eri(Fa.data(), nullptr, Ba.data(), nullptr, list.data(), nf);
      return;
    }
    nddo_density(Db.data(), Vc, nb, nf, 1.0);
    sandwich(Db.data(), Bb.data());
    vec_copy(Fb.data(), H.data(), nh);
    nddo_fock_eri(Fa.data(), Fb.data(), Ba.data(), Bb.data(), list.data(), nf);
  };
  auto fock = [&](const double* Vc, double* fa, double* fb) {
    basis_fock(Vc);
    sandwich(Fa.data(), fa);
    double E = E0;
    if (closed) {
      // Da is half the closed-shell density, so tr(Da F) + tr(Da H) equals the usual 1/2 tr(D (F +
      // H)). The open-shell form below keeps the factor 1/2 and sums over the spins.
      E += mat_trace_product(Da.data(), fa, nf, 0, 0) +
           mat_trace_product(Da.data(), Hp.data(), nf, 0, 0);
      return E;
    }
    sandwich(Fb.data(), fb);
    E += 0.5 * (mat_trace_product(Da.data(), fa, nf, 0, 0) +
                mat_trace_product(Db.data(), fb, nf, 0, 0)) +
         0.5 * (mat_trace_product(Da.data(), Hp.data(), nf, 0, 0) +
                mat_trace_product(Db.data(), Hp.data(), nf, 0, 0));
    return E;
  };
  // Working on a copy lets the one-atom limit be set without changing the shared nddo_member_eri.
  nddo_qn_member member = nddo_member_eri;
  if (N == 1) member.itmax = 1;
  const nddo_qn_result r = nddo_qn_solve(member, V.data(), e.data(), na, nb, nf, print, fock);
  *energy = r.energy;

  // Final densities and basis Fock matrices; the Loewdin term from sum_sigma F_sigma and
  // D_sigma'.
  basis_fock(V.data());
  // For a closed shell basis_fock has not filled Db, which the population printout needs.
  nddo_density(Db.data(), V.data(), nb, nf, 1.0);
  if (print) {
    print_orbitals(e.data(), V.data(), nf);
    nddo_print_populations(Da.data(), Db.data(), first, N);
  }
  std::vector<double> X(nh), Xb(nh), D(nh);
  if (closed) {
    // The order matters: the total D' goes in, nddo_lowdin_gradient_matrix overwrites it with the
    // total density in the original basis, D keeps that, and halving restores the one-spin density
    // for the two-particle step.
    vec_scale(Da.data(), 2.0, nh);
    nddo_lowdin_gradient_matrix(Da.data(), Sm, Fa.data(), U.data(), s.data(), X.data(), nf);
    vec_copy(D.data(), Da.data(), nh);
    vec_scale(Da.data(), 0.5, nh);
    // The storage of the integral list is reused for the two-particle density, so the integrals
    // are gone after this call.
    nddo_density2_eri(list.data(), Da.data(), nullptr, nf);
  } else {
    // Each spin density pairs with its own Fock matrix, so the two overlap terms are formed apart
    // and then summed in X. Da and Db leave these calls in the original basis.
    nddo_lowdin_gradient_matrix(Da.data(), Sm, Fa.data(), U.data(), s.data(), X.data(), nf);
    nddo_lowdin_gradient_matrix(Db.data(), Sm, Fb.data(), U.data(), s.data(), Xb.data(), nf);
    vec_axpy(X.data(), Xb.data(), 1.0, nh);
    vec_copy(D.data(), Da.data(), nh);
    vec_axpy(D.data(), Db.data(), 1.0, nh);
    nddo_density2_eri(list.data(), Da.data(), Db.data(), nf);
  }
  std::vector<double> g(3 * i64{N});
  nddo_core_gradient_moments(g.data(), moments, nullptr, mol);
  // Flag 0 uses the one-centre blocks, 1 the whole matrix; the pairwise model treats its functions
  // as orthonormal.
  nddo_electronic_moments(D.data(), moments, pairwise ? 0 : 1, mol);
  if (gradient) {
    if (pairwise) {
      nddo_pair_ortho_grad(D.data(), list.data(), g.data(), mol);
    } else {
      add_basis_terms(X.data(), D.data(), g.data(), mol);
      nddo_core_attraction3c_grad(D.data(), g.data(), mol);
      nddo_eri_full_grad(list.data(), g.data(), mol);
    }
    vec_copy(gradient, g.data(), g.size());
  }
  if (start.keep) vec_copy(start.keep, V.data(), i64{nf} * nf);
  return {pairwise ? 2 : 4, r.converged, r.gmax, r.iterations};
}

// The standard model and model 1: one-centre-pair repulsion Gamma in the Loewdin-orthogonalised
// basis. The standard model adds the one-centre diagonal and the other cores' attraction after
// the transform and starts from the start Hamiltonian; model 1 transforms the one-electron
// matrix with the one-centre diagonal less each atom's own-core attraction, adds the attraction
// of every core unchanged, applies the field and starts from the driver's orbitals.
nddo_status model_pairs(const nddo_molecule& mol, const nddo_counts& c, const double* field,
                        double* energy, double* moments, double* gradient, const nddo_start& start,
                        bool print, const int* first, const int* z, bool model1) {
  const int nf = c.nf, na = c.na, nb = c.nb, N = mol.atoms;
  // Two atoms of 4 functions have nff = 20 and ng = 210, against 666 integrals in the full list
  // over their 36 pairs.
  const i64 nh = c.nh, ng = i64{c.nff} * (c.nff + 1) / 2;
  const double E0 = nddo_core_energy(model1 ? field : nullptr, mol);
  *energy = E0;
  std::vector<double> S(nh), H(nh), Hp(nh), U(i64{nf} * nf), s(nf);
  std::vector<double> gamma(ng), V(i64{nf} * nf), e(nf);
  nddo_overlap(S.data(), mol);
  nddo_kinetic(H.data(), 1, mol);
  nddo_core_projector(H.data(), 1, mol);
  nddo_resonance(H.data(), 0, mol);
  if (model1) {
    std::vector<double> A(nh, 0.0), mu(3 * nh);
    // The own-core attraction is taken out of H before the transform and comes back through A,
    // which holds every core's attraction. It therefore enters the orthogonalised basis unchanged,
    // not mixed between atoms.
    nddo_core_attraction2c(H.data(), -1, mol);
    nddo_core_attraction2c(A.data(), 0, mol);
    nddo_pair_eri2c(gamma.data(), mol);
    nddo_dipole_integrals(mu.data(), mol);
    if (nonzero_field(field)) add_field(H.data(), mu.data(), field, nh);
    if (print) {
      std::printf("\n Natom=%d\n", N);
      std::printf(" Na=%d Nb=%d Nf=%d Nff=%d NH=%lld NR=%lld\n", na, nb, nf, c.nff,
                  static_cast<long long>(nh), static_cast<long long>(ng));
      std::fflush(stdout);
    }
    start_orbitals(V.data(), e.data(), mol, c, start, first, z);
    nddo_lowdin_transform(S.data(), H.data(), Hp.data(), U.data(), s.data(), nf);
    // The transform writes Hp afresh, so the attraction can be added only after it. The standard
    // branch below keeps the same order.
    vec_axpy(Hp.data(), A.data(), 1.0, nh);
  } else {
    nddo_lowdin_transform(S.data(), H.data(), Hp.data(), U.data(), s.data(), nf);
    nddo_core_attraction2c(Hp.data(), 1, mol);
    std::vector<double> start_matrix(nh);
    nddo_pair_eri2c(gamma.data(), mol);
    nddo_guess_hamiltonian(start_matrix.data(), mol);
    if (print) {
      std::printf("\n NDDO: Natom=%d\n", N);
      std::printf(" Na=%d Nb=%d Nf=%d Nff=%d\n", na, nb, nf, c.nff);
      std::fflush(stdout);
    }
    // Start: the eigenvectors of the start Hamiltonian, in the order of the list.
    eigen_serial(start_matrix.data(), V.data(), e.data(), nf);
    apply_order(V.data(), e.data(), start, nf);
  }

  const bool closed = na == nb;
  std::vector<double> Da(nh), Db(closed ? 0 : nh), D(closed ? 0 : nh);
  auto fock = [&](const double* Vc, double* Fa, double* Fb) {
    nddo_density(Da.data(), Vc, na, nf, 1.0);
    if (closed) {
      vec_copy(Fa, Hp.data(), nh);
      // Repulsion acts on the total density, exchange on a single spin, so Da is doubled for the
      // first call and halved again for the second.
      vec_scale(Da.data(), 2.0, nh);
      nddo_coulomb_pairs(Fa, Da.data(), gamma.data(), first, N);
      vec_scale(Da.data(), 0.5, nh);
      nddo_exchange_pairs(Fa, Da.data(), gamma.data(), first, N);
      // Hp is added to form tr(Da (F + H)) and then subtracted, because the solver must receive
      // the plain Fock matrix in Fa.
      vec_axpy(Fa, Hp.data(), 1.0, nh);
      const double E = E0 + mat_trace_product(Da.data(), Fa, nf, 0, 0);
      vec_axpy(Fa, Hp.data(), -1.0, nh);
      return E;
    }
    nddo_density(Db.data(), Vc, nb, nf, 1.0);
    vec_copy(D.data(), Da.data(), nh);
    vec_axpy(D.data(), Db.data(), 1.0, nh);
    vec_copy(Fa, Hp.data(), nh);
    nddo_coulomb_pairs(Fa, D.data(), gamma.data(), first, N);
    // Both spins feel the same repulsion: it is computed once from D and copied before the
    // exchange terms make Fa and Fb differ.
    vec_copy(Fb, Fa, nh);
    nddo_exchange_pairs(Fa, Da.data(), gamma.data(), first, N);
    nddo_exchange_pairs(Fb, Db.data(), gamma.data(), first, N);
    vec_axpy(Fa, Hp.data(), 1.0, nh);
    vec_axpy(Fb, Hp.data(), 1.0, nh);
    const double E = E0 + 0.5 * (mat_trace_product(Da.data(), Fa, nf, 0, 0) +
                                 mat_trace_product(Db.data(), Fb, nf, 0, 0));
    vec_axpy(Fa, Hp.data(), -1.0, nh);
    vec_axpy(Fb, Hp.data(), -1.0, nh);
    return E;
  };
  const nddo_qn_result r = nddo_qn_solve(model1 ? nddo_member_gamma : nddo_member_ortho, V.data(),
                                         e.data(), na, nb, nf, print, fock);
  *energy = r.energy;

  // Densities of the final orbitals: D' (total) and the pair two-particle density.
  nddo_density(Da.data(), V.data(), na, nf, 1.0);
  std::vector<double> Dbeta(nh), Dp(nh), P2(ng);
  nddo_density(Dbeta.data(), V.data(), nb, nf, 1.0);
  if (print) {
    print_orbitals(e.data(), V.data(), nf);
    nddo_print_populations(Da.data(), Dbeta.data(), first, N);
  }
  vec_copy(Dp.data(), Da.data(), nh);
  vec_axpy(Dp.data(), Dbeta.data(), 1.0, nh);
  // P2 needs the spin densities in the orthogonalised basis, where the pair repulsion gamma acts.
  nddo_density2_pairs(P2.data(), Da.data(), Dbeta.data(), first, N);

  // Moments: the standard model's one-centre blocks of D'; model 1's whole basis density.
  std::vector<double> g(3 * i64{N}), X(nh);
  nddo_core_gradient_moments(g.data(), moments, nullptr, mol);
  // Until nddo_lowdin_gradient_matrix is called, Dp is the density D' in the orthogonalised basis.
  // The standard model's moments, and the attraction gradient, have to be taken before that.
  if (!model1) nddo_electronic_moments(Dp.data(), moments, 0, mol);
  nddo_core_attraction2c_grad(Dp.data(), g.data(), mol);
  nddo_pair_eri2c_grad(P2.data(), g.data(), mol);
  // Replaces Dp by the density in the original basis. H is still the untransformed one-electron
  // matrix and S is S^-1/2; the terms added to Hp after the transform do not depend on the overlap
  // and stay out.
  nddo_lowdin_gradient_matrix(Dp.data(), S.data(), H.data(), U.data(), s.data(), X.data(), nf);
  // Model 1 added its dipole matrices before the transform, so its moments use the converted Dp.
  if (model1) nddo_electronic_moments(Dp.data(), moments, 1, mol);
  if (gradient) {
    add_basis_terms(X.data(), Dp.data(), g.data(), mol);
    nddo_resonance_grad(Dp.data(), g.data(), mol);
    vec_copy(gradient, g.data(), g.size());
  }
  if (model1 && start.keep) vec_copy(start.keep, V.data(), i64{nf} * nf);
  return {model1 ? 1 : -1, r.converged, r.gmax, r.iterations};
}

// Model 3: the mixed model (integrals with at least one pair on one atom) in the
// Loewdin-orthogonalised basis, the field applied; the polarisability on request.
nddo_status model_mixed(const nddo_molecule& mol, const nddo_counts& c, const double* field,
                        double* energy, double* moments, double* gradient, double* polarizability,
                        const nddo_start& start, bool print, const int* first, const int* z) {
  const int nf = c.nf, na = c.na, nb = c.nb, N = mol.atoms;
  // The list is nh x nff. For 100 atoms of 4 functions, nh = 80200 and nff = 1000 give 80200000
  // values, about 0.64 GB, where the full list takes 25.7 GB.
  const i64 nh = c.nh, nr = nh * c.nff, nn = i64{nf} * nf;
  const double E0 = nddo_core_energy(field, mol);
  std::vector<double> S(nh), H(nh), Hp(nh), U(nn), s(nf), mu(3 * nh), list(nr);
  nddo_overlap(S.data(), mol);
  nddo_kinetic(H.data(), 1, mol);
  nddo_core_projector(H.data(), 1, mol);
  nddo_core_attraction3c(H.data(), 1, mol);
  nddo_eri_ket_onecentre(list.data(), mol);
  nddo_dipole_integrals(mu.data(), mol);
  // The field joins H before the transform, so it is carried into the orthogonalised basis and
  // into Q below.
  if (nonzero_field(field)) add_field(H.data(), mu.data(), field, nh);
  if (print) {
    std::printf("\n Natom=%d\n", N);
    std::printf(" Na=%d Nb=%d Nf=%d Nff=%d NH=%lld NR=%lld\n", na, nb, nf, c.nff,
                static_cast<long long>(nh), static_cast<long long>(nr));
    std::fflush(stdout);
  }
  std::vector<double> V(nn), e(nf);
  start_orbitals(V.data(), e.data(), mol, c, start, first, z);
  nddo_lowdin_transform(S.data(), H.data(), Hp.data(), U.data(), s.data(), nf);
  // S is S^-1/2 by now. It must not change while ml is in use, since the repulsion, exchange and
  // density routines below work through it.
  const nddo_mixed_list ml{list.data(), S.data(), first, N};
  const bool closed = na == nb;
  std::vector<double> Da(nh), Db(nh), Dt(nh);
  // Densities of the orbitals: Da, Db (Db = Da for a closed shell) and their sum Dt.
  auto densities = [&](const double* Vc) {
    nddo_density(Da.data(), Vc, na, nf, 1.0);
    nddo_density(Db.data(), Vc, nb, nf, 1.0);
    vec_copy(Dt.data(), Da.data(), nh);
    vec_axpy(Dt.data(), Db.data(), 1.0, nh);
  };
  auto fock = [&](const double* Vc, double* fa, double* fb) {
    densities(Vc);
    vec_copy(fa, Hp.data(), nh);
    // The null argument leaves out the second output, which is not needed during the iteration; it
    // is requested later for the overlap term.
    nddo_coulomb_mixed(fa, nullptr, Dt.data(), ml);
    if (closed) {
      nddo_exchange_mixed(fa, nullptr, Da.data(), ml);
      return E0 + mat_trace_product(Da.data(), fa, nf, 0, 0) +
             mat_trace_product(Da.data(), Hp.data(), nf, 0, 0);
    }
    // fa holds the one-electron matrix and the repulsion of both spins here, so fb copies it
    // before exchange is added to each.
    vec_copy(fb, fa, nh);
    nddo_exchange_mixed(fa, nullptr, Da.data(), ml);
    nddo_exchange_mixed(fb, nullptr, Db.data(), ml);
    return E0 +
           0.5 * (mat_trace_product(Da.data(), fa, nf, 0, 0) +
                  mat_trace_product(Db.data(), fb, nf, 0, 0)) +
           0.5 * mat_trace_product(Dt.data(), Hp.data(), nf, 0, 0);
  };
  const nddo_qn_result r =
      nddo_qn_solve(nddo_member_mixed, V.data(), e.data(), na, nb, nf, print, fock);
  *energy = r.energy;
  // Refills Da, Db and Dt from the returned orbitals; everything below uses these.
  densities(V.data());
  if (print) {
    print_orbitals(e.data(), V.data(), nf);
    nddo_print_populations(Da.data(), Db.data(), first, N);
  }
  if (polarizability)
    nddo_polarizability(polarizability, ml, mu.data(), V.data(), e.data(), na, nb, nf, print);

  // The overlap term: M = (H + J2) S^-1/2 D' U + 1/2 sum_s K2_s D_s' U.
  std::vector<double> work(nh), Q(H), J2(nh), K2(nn), A(nn), B(nn), M(nn, 0.0), X(nh);
  // Now the second output J2 is wanted and `work` merely receives the first.
  nddo_coulomb_mixed(work.data(), J2.data(), Dt.data(), ml);
  vec_axpy(Q.data(), J2.data(), 1.0, nh);
  mat_mult_serial(Dt.data(), U.data(), A.data(), nf, nf, nf, mode_packed, mode_dense, mode_dense,
                  1.0, 0.0);
  mat_mult_serial(S.data(), A.data(), B.data(), nf, nf, nf, mode_packed, mode_dense, mode_dense,
                  1.0, 0.0);
  mat_mult_serial(Q.data(), B.data(), M.data(), nf, nf, nf, mode_packed, mode_dense, mode_dense,
                  1.0, 0.0);
  // For a closed shell one pass with weight 1 replaces two equal passes with weight 1/2. The final
  // factor 1.0 adds to the part of M computed above.
  for (int spin = 0; spin < (closed ? 1 : 2); ++spin) {
    const double* Ds = spin == 0 ? Da.data() : Db.data();
    nddo_exchange_mixed(work.data(), K2.data(), Ds, ml);
    mat_mult_serial(Ds, U.data(), A.data(), nf, nf, nf, mode_packed, mode_dense, mode_dense, 1.0,
                    0.0);
    mat_mult_serial(K2.data(), A.data(), M.data(), nf, nf, nf, mode_dense, mode_dense, mode_dense,
                    closed ? 1.0 : 0.5, 1.0);
  }
  lowdin_x_from_m(M.data(), U.data(), s.data(), X.data(), nf);
  std::vector<double> D(nh), P2(nr);
  // D = S^-1/2 Dt S^-1/2 is the density over the original functions, used for the moments and the
  // one-electron gradient.
  mat_mult_serial(Dt.data(), S.data(), A.data(), nf, nf, nf, mode_packed, mode_packed, mode_dense,
                  1.0, 0.0);
  mat_mult_serial(S.data(), A.data(), D.data(), nf, nf, nf, mode_packed, mode_dense, mode_packed,
                  1.0, 0.0);
  nddo_density2_mixed(P2.data(), Da.data(), closed ? nullptr : Db.data(), ml);

  std::vector<double> g(3 * i64{N});
  nddo_core_gradient_moments(g.data(), moments, nullptr, mol);
  nddo_electronic_moments(D.data(), moments, 1, mol);
  if (gradient) {
    add_basis_terms(X.data(), D.data(), g.data(), mol);
    nddo_core_attraction3c_grad(D.data(), g.data(), mol);
    nddo_eri_ket_onecentre_grad(P2.data(), g.data(), mol);
    vec_copy(gradient, g.data(), g.size());
  }
  if (start.keep) vec_copy(start.keep, V.data(), i64{nf} * nf);
  return {3, r.converged, r.gmax, r.iterations};
}

} // namespace

// On return S is replaced by S^-1/2 and Hp is S^-1/2 H S^-1/2, while U and s describe the original
// overlap. The eigenvalues must be positive: a nearly dependent basis gives tiny ones and very
// large elements in S^-1/2.
void nddo_lowdin_transform(double* S, const double* H, double* Hp, double* U, double* s, int nf) {
  std::vector<double> F(i64{nf} * nf), T(i64{nf} * nf);
  eigen_serial(S, U, s, nf);
  vec_copy(F.data(), U, i64{nf} * nf);
  // Mode 2 scales the columns by s^-1/4, so F F^T yields U s^-1/2 U^T in one symmetric product. An
  // eigenvalue of 16 scales its column by 1/2, and the product carries 1/4 = 16^-1/2.
  mat_scale_vectors(F.data(), s, nf, nf, 2);
  mat_mult_serial(F.data(), F.data(), S, nf, nf, nf, mode_dense, mode_transposed, mode_packed, 1.0,
                  0.0);
  mat_mult_serial(H, S, T.data(), nf, nf, nf, mode_packed, mode_packed, mode_dense, 1.0, 0.0);
  mat_mult_serial(S, T.data(), Hp, nf, nf, nf, mode_packed, mode_dense, mode_packed, 1.0, 0.0);
}

// D is both input and output: it enters as D' in the orthogonalised basis and leaves as the
// density in the original one. X has to be formed first, since it needs D'. Callers that still
// want D' must use it before or keep a copy.
void nddo_lowdin_gradient_matrix(double* D, const double* Sm, const double* H, const double* U,
                                 const double* s, double* X, int nf) {
  const i64 nn = i64{nf} * nf;
  std::vector<double> A(nn), M(nn);
  // M = H S^-1/2 D' U.
  mat_mult_serial(D, U, A.data(), nf, nf, nf, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_serial(Sm, A.data(), M.data(), nf, nf, nf, mode_packed, mode_dense, mode_dense, 1.0,
                  0.0);
  // The finished product lies in A; the array M holds just the intermediate S^-1/2 D' U.
  mat_mult_serial(H, M.data(), A.data(), nf, nf, nf, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  lowdin_x_from_m(A.data(), U, s, X, nf);
  // D = S^-1/2 D' S^-1/2.
  mat_mult_serial(D, Sm, A.data(), nf, nf, nf, mode_packed, mode_packed, mode_dense, 1.0, 0.0);
  mat_mult_serial(Sm, A.data(), D, nf, nf, nf, mode_packed, mode_dense, mode_packed, 1.0, 0.0);
}

// Gives the highest l of an atom's guess basis, which then has (l + 1)^2 functions: 1 for
// hydrogen, 4 for carbon, 9 for iron. The -1 for z outside 1..54 makes that count 0.
int nddo_guess_l(int z) {
  if (z < 1 || z > 54) return -1;
  if (z <= 2) return 0;
  if ((z >= 21 && z <= 30) || (z >= 39 && z <= 48)) return 2;
  return 1;
}

// Spreads guess orbitals over a larger basis. The first n columns carry the guess, and each
// function outside the guess basis gets a unit column of its own. An atom with nbf = 9 and z = 6
// beside one with nbf = 1 and z = 1 has n = 5 and nf = 10: columns 5 to 9 are units on functions 4
// to 8.
void nddo_guess_expand(double* V, const double* guess, int n, const int* first, const int* z,
                       int atoms) {
  const int nf = first[atoms];
  int total = 0;
  for (int A = 0; A < atoms; ++A) {
    const int g = nddo_guess_l(z[A]), m = (g + 1) * (g + 1);
    if (first[A + 1] - first[A] < m)
      mp_fatal("\n NDDO guess: atom %d has %d functions, fewer than the %d of its guess basis\n",
               A + 1, first[A + 1] - first[A], m);
    total += m;
  }
  // Matching sizes ensure that the row counter below stays inside the guess and that the extra
  // columns end exactly at nf.
  if (total != n)
    mp_fatal("\n NDDO guess: the guess orbitals have %d rows, the atoms' guess bases %d\n", n,
             total);
  vec_fill(V, 0.0, i64{nf} * nf);
  for (int j = 0; j < n; ++j) {
    int row = 0;
    for (int A = 0; A < atoms; ++A) {
      const int g = nddo_guess_l(z[A]), m = (g + 1) * (g + 1);
      // `row` counts through the compact guess rows while first[A] gives the place in the full
      // basis; the leading m functions of an atom are its shells up to l = g.
      for (int k = 0; k < m; ++k) V[i64{j} * nf + first[A] + k] = guess[i64{j} * n + row + k];
      row += m;
    }
  }
  int column = n;
  for (int A = 0; A < atoms; ++A) {
    const int g = nddo_guess_l(z[A]);
    for (int k = (g + 1) * (g + 1); k < first[A + 1] - first[A]; ++k)
      V[i64{column++} * nf + first[A] + k] = 1.0;
  }
}

nddo_status nddo_calculate(const nddo_system& sys, const nddo_element_record* data,
                           const double* field, double* energy, double* moments, double* gradient,
                           const nddo_start& start, bool print, double* polarizability) {
  const nddo_atom_table_record table = nddo_atom_table(data, sys.z, sys.atoms);
  const nddo_molecule mol{sys.xyz, table.element.data(), sys.atoms};
  nddo_counts c{};
  c.nel = table.electrons - sys.charge;
  c.nf = table.nf;
  c.nff = table.nff;
  c.nh = packed_size(c.nf);
  // Seven electrons with multiplicity 2 give 7 - 2 + 1 = 6, so nb = 3 and na = 4. Eight electrons
  // with multiplicity 2 give the odd number 7 and stop the run.
  if (sys.mult < 1 || (c.nel - sys.mult + 1) % 2 != 0 || c.nel - sys.mult + 1 < 0)
    mp_fatal("\n NDDO: %d valence electrons cannot have multiplicity %d\n", c.nel, sys.mult);
  c.nb = (c.nel - sys.mult + 1) / 2;
  c.na = c.nb + sys.mult - 1;
  if (c.na > c.nf) mp_fatal("\n NDDO: %d alpha electrons do not fit in %d functions\n", c.na, c.nf);
  // The first atom's record decides for the whole molecule, so there must be at least one atom.
  const int model = table.element[0]->model[1];
  // Cleared for all models, since model 3 is the one that goes on to fill it.
  if (polarizability) std::fill(polarizability, polarizability + 9, 0.0);
  if (model == 3)
    return model_mixed(mol, c, field, energy, moments, gradient, polarizability, start, print,
                       table.first.data(), sys.z);
  if (model == 2 || model == 4)
    return model_full(mol, c, energy, moments, gradient, start, print, table.first.data(), sys.z,
                      model == 2);
  if (model == 0) {
    if (print) {
      std::printf("\n Natom=%d\n", sys.atoms);
      std::printf(" Na=%d Nb=%d Nf=%d\n", c.na, c.nb, c.nf);
      std::fflush(stdout);
    }
    return model_zero(mol, c, field, energy, moments, gradient, start, print);
  }
  // Any other model word ends here. The routine returns -1 for the standard model, and the word
  // from the record replaces it.
  nddo_status s = model_pairs(mol, c, field, energy, moments, gradient, start, print,
                              table.first.data(), sys.z, model == 1);
  s.model = model;
  return s;
}

void nddo_energy() {
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  mem_array<nddo_element_record> data(nddo_elements);
  if (mp_master()) dic_read(nddo_record_name, 0, data.data(), nddo_data_bytes);
  // All processes must reach this broadcast, so the others may return only after it; the
  // evaluation itself runs on the master.
  mp(data.data(), nddo_data_bytes, mp_byte, 0, 'b');
  if (!mp_master()) return;
  const int N = mol->atoms;
  // With 16 entries per atom the list covers up to 16 N functions; for a larger basis apply_order
  // would ignore it.
  std::vector<int> order(16 * i64{N});
  dic_get_array(rec::guess_na, std::span<int>(order.data(), order.size()));
  const int nc = dic_get(rec::guess_nc);
  std::vector<double> guess(i64{nc} * nc);
  if (nc > 0) dic_get_array(rec::guess_ca, std::span<double>(guess.data(), guess.size()));
  double field[3] = {0, 0, 0};
  if (dic_exists(rec::field)) dic_get_array(rec::field, std::span<double>(field, 3));
  // Without the record the gradient is requested, so an energy-only run has to ask for it
  // explicitly.
  const int derivative = dic_exists(rec::derivative) ? dic_get(rec::derivative) : 1;
  // This test guards the indexing of data by z[0] just below.
  if (N < 1 || mol->z[0] < 1 || mol->z[0] >= nddo_elements)
    mp_fatal("\n NDDO: no atoms of the parameter file\n");
  const int model = data[mol->z[0]].model[1];
  // These models add the field to their one-electron matrix. The others would ignore it without
  // notice, so a field given to them stops the run.
  const bool couples = model == 0 || model == 1 || model == 3;
  if (nonzero_field(field) && !couples)
    mp_fatal("\n NDDO: model %d does not couple to an electric field; remove the field\n", model);
  if (nonzero_field(field) && derivative >= 1)
    mp_fatal("\n NDDO: the gradient does not hold the field term; ask for the energy alone\n");

  nddo_system sys;
  sys.atoms = N;
  sys.z = mol->z;
  sys.xyz = mol->xyz;
  sys.charge = mol->frag_charge[0];
  sys.mult = mol->frag_mult[0];
  nddo_start start;
  start.order = order.data();
  start.order_count = static_cast<int>(order.size());
  start.guess = guess.data();
  start.guess_n = nc;
  double energy = 0, moments[9] = {};
  std::vector<double> gradient(3 * i64{N});
  // Needs no initial values: nddo_calculate clears it before choosing a model.
  double polarizability[9];
  const nddo_status status = nddo_calculate(sys, data.data(), field, &energy, moments,
                                            gradient.data(), start, true, polarizability);
  if (!status.converged) {
    std::printf(" no convergence!\n");
    if (derivative >= 1) {
      // The negated comparison also stops the run when gmax is not a number, which gmax > 1e-3
      // would let pass. A value such as 5e-4 goes on with a notice.
      if (!(status.gmax <= 1e-3)) mp_fatal("\n SCF is far from convergence\n");
      std::printf("\n The gradient below belongs to an SCF that did not converge "
                  "(largest orbital gradient %.2e)\n",
                  status.gmax);
    }
    std::fflush(stdout);
  }
  // Records are written after the convergence test, so a run stopped there stores no energy. An
  // unconverged energy-only run still stores its result.
  dic_put(rec::energy, energy);
  dic_put_array(rec::dipole, std::span<const double>(moments, 9));
  if (derivative >= 1)
    dic_put_array(rec::gradient, std::span<const double>(gradient.data(), 3 * N));
}

} // namespace molvane
