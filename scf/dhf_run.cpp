/*
 * Carries out one four-component Hartree-Fock evaluation, from checking the request to storing the
 * results, with an MP2 energy or a nuclear gradient when asked. The driver builds matrices and
 * integrals, chooses the starting spinors, iterates the SCF and stores the ordered spinors before
 * any later step uses them. Matrices live on node 0 while the other nodes hold empty arrays, yet
 * all nodes follow the same sequence because many of the calls are collective. The integral record
 * is shared state: the SCF reads it as integrals, and the gradient expects the two-particle
 * density in its place.
 */
#include "scf/dhf_run.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/dhf_fock.h"
#include "scf/dhf_integrals.h"
#include "scf/dhf_mp2.h"
#include "scf/dhf_scf.h"
#include "scf/scf_blocks.h"
#include "scf/spinor_vectors.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double core_weight = 0.75;

// `first` counts from 0 and the printed numbers from 1. Five entries take two lines, and an empty
// group prints its heading alone.
void print_group(const char* name, const double* e, int first, int count) {
  std::printf(" %s=%4d:", name, count);
  for (int k = 0; k < count; ++k)
    std::printf("%c%4d%15.8lf", k % 4 == 0 ? '\n' : ' ', first + k + 1, e[first + k]);
  std::printf("\n");
}

} // namespace

// Only the "SN_" test looks at a prefix. The others need the exact name in upper case, so "MP2X"
// ends up as an SCF-only run.
dhf_branch dhf_theory_branch(const std::string& theory) {
  if (theory.rfind("SN_", 0) == 0) return dhf_branch::model;
  if (theory == "MP2") return dhf_branch::mp2;
  if (theory == "HF") return dhf_branch::hartree_fock;
  return dhf_branch::scf_only;
}

// Order 2 is refused whatever the theory, order 1 only where no gradient exists. An unknown name
// therefore passes with derivative 0 and stops with derivative 1.
void dhf_check_request(const std::string& theory, int derivative) {
  const dhf_branch branch = dhf_theory_branch(theory);
  if (branch == dhf_branch::model) unbuilt_stop("The small-molecule model Hamiltonian");
  if (derivative == 2)
    mp_fatal_collective("\n the Dirac-Coulomb Hartree-Fock route has no second derivatives: give "
                        "derivative=numeric for a Hessian from its gradients\n");
  if (derivative == 1 && branch != dhf_branch::hartree_fock && branch != dhf_branch::mp2)
    mp_fatal_collective("\n theory %s has no Dirac-Coulomb gradient here: the gradients of the "
                        "four-component route are those of theory=hf and theory=mp2\n",
                        theory.c_str());
}

// The groups lie one after another in e: with nc = 2 and no = 8 they start at indices 0, 2 and 10,
// printed as spinors 1, 3 and 11.
void dhf_print_orbital_energies(const double* e, int nc, int no, int nv) {
  if (!mp_master()) return;
  print_group("nc", e, 0, nc);
  print_group("no", e, nc, no);
  print_group("nv", e, nc + no, nv);
}

// A permutation within the occupied spinors changes neither the density nor the SCF energy. The
// energies move with their vectors, so afterwards they need not ascend across the whole occupied
// range.
void dhf_core_reorder(const cdouble* S, const cdouble* core, cdouble* C, double* e, int n, int nc,
                      int nocc) {
  if (nc <= 0) return;
  mem_array<cdouble> sc(i64{n} * nocc), overlap(i64{nc} * nocc);
  // overlap(k, i) = C_core,k^H S c_i.
  mat_mult_complex(S, C, sc.data(), n, n, nocc, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_complex(core, sc.data(), overlap.data(), nc, n, nocc, mode_transposed, mode_dense,
                   mode_dense, 1.0, 0.0);
  std::vector<int> order;
  // Pass 0 collects the core-like spinors and pass 1 the rest, which keeps the original order
  // inside each group. Weights 0.1, 0.99, 0.98, 0.2 with nc = 2 give the order 1, 2, 0, 3.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < nocc; ++i) {
      double p = 0;
      for (int k = 0; k < nc; ++k) p += std::norm(overlap[i64{i} * nc + k]);
      // A weight of exactly 0.75 goes to the second group. The count is compared with nc at the
      // end of pass 0, while the list holds core-like spinors only.
      if ((p > core_weight) == (pass == 0)) order.push_back(i);
      if (pass == 0 && i == nocc - 1 && static_cast<int>(order.size()) != nc)
        mp_fatal("\n the core reordering found %d core-like spinors among the %d occupied ones, "
                 "not nc=%d\n",
                 static_cast<int>(order.size()), nocc, nc);
    }
  // The reordered vectors are gathered in a separate array, since moving them in place would
  // overwrite columns still to be read.
  mem_array<cdouble> moved(i64{n} * nocc);
  std::vector<double> energies(static_cast<std::size_t>(nocc));
  for (int t = 0; t < nocc; ++t) {
    vec_copy_complex(moved.data() + i64{t} * n, C + i64{order[t]} * n, n);
    energies[t] = e[order[t]];
  }
  vec_copy_complex(C, moved.data(), i64{n} * nocc);
  for (int t = 0; t < nocc; ++t) e[t] = energies[t];
}

void dhf_store_spinors(const cdouble* S, cdouble* C, double* e, int n, int nc, int no, int negative,
                       std::string_view save) {
  const int nocc = nc + no;
  if (mp_master()) {
    if (nc > 0 && negative == 0) {
      // A complex value takes 16 bytes, so this is the number of whole spinors of length n in the
      // record.
      const i64 have = dic_size(rec::c_core.name) / (16 * i64{n});
      if (have < nc)
        mp_fatal("\n the core reordering needs %d core-guess spinors, the guess gave %lld\n", nc,
                 static_cast<long long>(have));
      mem_array<cdouble> core(i64{n} * nc);
      dic_read(rec::c_core.name, 0, core.data(), 16 * i64{n} * nc);
      dhf_core_reorder(S, core.data(), C, e, n, nc, nocc);
    }
    // The save below takes its data from these two records by name, so they must hold the
    // reordered spinors first.
    dic_write(rec::orbitals_ca.name, 0, C, 16 * i64{n} * n);
    dic_write(rec::orbitals_ea.name, 0, e, 8 * i64{n});
  }
  dhf_write_spinor_vectors(save, rec::orbitals_ca.name, rec::orbitals_ea.name, n);
  if (mp_master()) {
    std::printf("\n one-electron energies:\n");
    dhf_print_orbital_energies(e, nc, no, n - nocc);
  }
}

int dhf_electronic_start(const cdouble* S, const cdouble* H, cdouble* C, double* e, int n) {
  const i64 nn = i64{n} * n;
  mem_array<cdouble> s(packed_size(n)), u(nn), x(nn);
  mem_array<double> sv(n), ev(n);
  vec_copy_complex(s.data(), S, packed_size(n));
  eigen_hermitian(s.data(), u.data(), sv.data(), n);
  // Scaling by 1/(|u| sqrt(s)) makes X^H S X the unit matrix, which needs S positive definite. A
  // vector of length 2 with s = 0.25 gets the factor 1/(2*0.5) = 1.
  for (int k = 0; k < n; ++k) {
    // eigen_hermitian leaves the vectors unnormalised.
    const double norm =
        std::sqrt(vec_dot_complex_real(u.data() + k * i64{n}, u.data() + k * i64{n}, n));
    for (int r = 0; r < n; ++r) x[k * i64{n} + r] = u[k * i64{n} + r] / (norm * std::sqrt(sv[k]));
  }
  // Over the full range this solves for the bare Hamiltonian: x becomes its solutions and ev their
  // energies. The count below relies on ascending order.
  dhf_subspace_canonicalise(H, x.data(), ev.data(), n, 0, n);
  // The bound -c^2 lies midway in the gap between the electronic states near zero and the
  // negative-energy ones below -2c^2.
  const double bound = dhf_negative_energy_bound();
  int negative = 0;
  while (negative < n && ev[negative] < bound) ++negative;
  if (negative == 0) return 0;
  const i64 electronic = i64{n} * (n - negative);
  // The SCF occupies the leading columns, so the electronic solutions must come first. With n = 6
  // and two negative ones, columns 2 to 5 move to 0 to 3 and columns 0 and 1 to 4 and 5; likewise
  // e[0] = ev[2] and e[4] = ev[0].
  vec_copy_complex(C, x.data() + i64{negative} * n, electronic);
  vec_copy_complex(C + electronic, x.data(), i64{negative} * n);
  for (int k = 0; k < n; ++k) e[k] = ev[(k + negative) % n];
  return negative;
}

void dhf_hf_weighted_density(cdouble* W, const cdouble* F, const cdouble* C, int n, int nocc) {
  if (nocc == 0) return vec_fill_complex(W, 0.0, 0.0, packed_size(n));
  mem_array<cdouble> fc(i64{n} * nocc), foo(i64{nocc} * nocc);
  mat_mult_complex(F, C, fc.data(), n, n, nocc, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_complex(C, fc.data(), foo.data(), nocc, n, nocc, mode_transposed, mode_dense, mode_dense,
                   1.0, 0.0);
  // fc is reused: F C_o is no longer needed once F_oo exists, and it now takes C_o F_oo. F_oo is
  // formed in full, so the spinors need not be canonical.
  mat_mult_complex(C, foo.data(), fc.data(), n, nocc, nocc, mode_dense, mode_dense, mode_dense, 1.0,
                   0.0);
  mat_mult_complex(fc.data(), C, W, n, nocc, n, mode_dense, mode_transposed, mode_packed, -1.0,
                   0.0);
}

void dhf_run(const dhf_run_settings& s) {
  dhf_check_request(s.theory, s.derivative);
  const bool master = mp_master();
  const int n = s.n, nocc = s.nc + s.no;
  const i64 p = packed_size(n), nn = i64{n} * n;
  const std::string_view integrals = rec::vnnnn_4c.name;
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  if (2 * basis->nbasis != n || nocc > n || s.nc < 0 || s.no < 0)
    mp_fatal_collective("\n Dirac-Coulomb Hartree-Fock: %d electrons (%d core) in %d spinors of "
                        "%d functions\n",
                        nocc, s.nc, n, basis->nbasis);

  const i64 m = master ? p : 0;
  mem_array<cdouble> S(m), T(m), H(m), D(m), F(m), W(m);
  mem_array<cdouble> C(master ? nn : 0);
  mem_array<double> e(master ? n : 0);
  const double enuc =
      dhf_one_electron_integrals(*mol, *basis, S.data(), T.data(), H.data(), s.threshold);
  dhf_two_electron_integrals(rec::qnn_4c.name, integrals, s.threshold);

  if (master) {
    dic_read(rec::orbitals_ca.name, 0, C.data(), 16 * nn);
    dic_read(rec::orbitals_ea.name, 0, e.data(), 8 * i64{n});
  }
  // The other nodes get 0 here, which is harmless because dhf_store_spinors looks at the count on
  // node 0 only.
  const int negative = master ? dhf_electronic_start(S.data(), H.data(), C.data(), e.data(), n) : 0;
  dhf_scf_settings scf;
  scf.n = n, scf.nocc = nocc, scf.enuc = enuc, scf.convergence = s.convergence;
  scf.limit = s.iterations;
  const dhf_scf_result result =
      dhf_scf(scf, integrals, S.data(), H.data(), C.data(), e.data(), D.data(), F.data());

  // This comes before MP2, which needs the nc core spinors in front, and before the convergence
  // gate, so the spinors are already stored if the run ends there. D and F are in the basis
  // functions and are unaffected by the reordering.
  dhf_store_spinors(S.data(), C.data(), e.data(), n, s.nc, s.no, negative, s.save);

  const dhf_branch branch = dhf_theory_branch(s.theory);
  const bool gradient_run =
      s.derivative == 1 && (branch == dhf_branch::hartree_fock || branch == dhf_branch::mp2);
  if (gradient_run) {
    // Only node 0 has the SCF outcome; the broadcast lets all nodes take the same decision at the
    // gate.
    double gmax = result.gradient;
    int converged = result.converged ? 1 : 0;
    mp(&gmax, 1, mp_double, 0, 'b');
    mp(&converged, 1, mp_int, 0, 'b');
    scf_check_for_derivatives(gmax, converged != 0, 1);
  }
  double energy = result.energy;
  if (branch == dhf_branch::mp2) {
    // Energy, relaxed density, W and the two-particle density, whatever the derivative order.
    dhf_mp2_settings m;
    m.n = n, m.nc = s.nc, m.no = s.no, m.convergence = s.convergence, m.limit = s.iterations;
    const double e2 = dhf_mp2(m, integrals, D.data(), W.data(), C.data(), e.data(), energy);
    if (master) energy += e2;
  } else if (gradient_run) {
    if (master) dhf_hf_weighted_density(W.data(), F.data(), C.data(), n, nocc);
    // From here on the record no longer holds integrals. The MP2 branch leaves its own
    // two-particle density there, so the same gradient calls serve both theories.
    dhf_pair_density_into_integrals(integrals, D.data(), D.data(), n);
  }
  std::vector<double> gradient;
  if (gradient_run) {
    gradient.resize(master ? 3 * std::size_t(mol->atoms) : 0);
    dhf_one_electron_gradient(*mol, *basis, D.data(), W.data(), gradient.data(), s.threshold);
    dhf_two_electron_gradient(*basis, integrals, gradient.data(), s.threshold);
  }
  // The store frees only its newest record: the integrals and estimates go before the results
  // are written (which may create their records).
  dic_free(integrals);
  if (master) {
    dic_free(rec::qnn_4c.name);
    // The two energies differ by E2 after MP2 and are equal otherwise.
    dic_put(rec::energy, energy);
    dic_put(rec::escf, result.energy);
    const double gmax[2] = {result.gradient, 0.0};
    dic_put_array(rec::scf_gmax, gmax);
    if (!gradient.empty())
      dic_write(rec::gradient.name, 0, gradient.data(), 8 * i64(gradient.size()));
  }
}

} // namespace molvane
