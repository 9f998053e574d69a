/*
 * Drives one in-core calculation from start to end: the request is checked, integrals are computed
 * into memory, the SCF refines the orbitals read from the store, and the final energy is written
 * back. The theory name picks between two integral sets, the exact four-index list or the fitted
 * pair Vinv and B, and the arrays of the unused set get size zero. The CI and coupled-cluster
 * theories reuse H, the list and the orbitals the SCF leaves, so they have to run after it.
 */
#include "incore/reference/incore_run.h"

#include "chem/print.h"
#include "chem/records.h"
#include "correlation/mp2/incore/incore_ci.h"
#include "incore/reference/incore_rimp2.h"
#include "incore/reference/incore_scf.h"
#include "incore/reference/incore_transform.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/eri_incore.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/ri3c_direct.h"
#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double integral_threshold = 1e-20;

// The one-electron set and the nuclear repulsion.
void one_electron_set(const molecule& mol, const basis_record& basis, double* enuc, double* S,
                      double* T, double* H) {
  *enuc = nuc_repulsion(nullptr, nullptr, mol.xyz, mol.charge, mol.atoms);
  timer("One-Electron Integrals", '0');
  int1e_overlap(basis, S, integral_threshold);
  int1e_kinetic(basis, T, integral_threshold);
  // H must hold T before the attraction call, which adds to what is already there.
  vec_copy(H, T, packed_size(basis.nbasis));
  int1e_nuclear_attraction(mol, basis, H, integral_threshold);
  timer("One-Electron Integrals", 'r');
}

// The "CI(" test looks at the start of the name, so "UCI(2)" does not match here and goes to
// open_shell_ci instead.
bool spin_orbital_ci(const std::string& theory) {
  return theory.starts_with("CI(") || theory == "CIS" || theory == "CID" || theory == "CCD" ||
         theory == "CISD" || theory == "CISDT";
}

// Refuses, before any integral, what the path cannot run.
void check_request(const std::string& theory, bool closed) {
  const bool ci = spin_orbital_ci(theory) || theory.find("UCI(") != std::string::npos;
  if (theory != "HF" && theory != "RIHF" && theory != "RIMP2" && !ci)
    mp_fatal("\n theory %s is not a method of the in-core path ($integral direct=-1): it runs "
             "HF, RIHF, RIMP2 and the in-core CI and coupled-cluster theories\n",
             theory.c_str());
  // incore_rimp2_energy takes one set of orbitals and one electron count, so it has no place for a
  // separate beta spin.
  if (theory == "RIMP2" && !closed)
    mp_fatal("\n theory RIMP2 on the in-core path needs a closed-shell reference (equal alpha and "
             "beta electrons, restricted orbitals)\n");
  if (spin_orbital_ci(theory) && closed)
    mp_fatal("\n theory %s on the in-core path needs an unrestricted reference: give "
             "$scf restrict=0 $end\n",
             theory.c_str());
}

// The excitation level of CI(n) and UCI(n): the decimal number from position `at` on.
int excitation_level(const std::string& theory, std::size_t at) {
  // "CI(12)" read from position 3 gives 1, then 10 * 1 + 2 = 12, and stops at the parenthesis;
  // without a digit the result is 0. The cap of 1000 at each step keeps a long run of digits from
  // overflowing the int.
  int n = 0;
  for (std::size_t k = at; k < theory.size() && theory[k] >= '0' && theory[k] <= '9'; ++k)
    n = std::min(10 * n + (theory[k] - '0'), 1000);
  return n;
}

// UCI(n) on alpha and beta strings over the spatial orbitals; returns the energy of state 0.
double open_shell_ci(const std::string& theory, double enuc, const double* Ca, const double* Cb,
                     const double* H, const double* list, int n, int na, int nb, int nc,
                     int nstates) {
  const int act = n - nc;
  // D counts packed orbital pairs. With n = 7 and nc = 1, act is 6 and D is 21. Vaa and Vbb are
  // symmetric over pairs and take 231 elements; Vab couples an alpha pair with a beta pair, lacks
  // that symmetry and takes 21 * 21 = 441.
  const i64 D = packed_size(act);
  mem_array<double> fa(D), fb(D), Vaa(packed_size(D)), Vbb(packed_size(D)), Vab(D * D);
  // Enters the transformation as the nuclear repulsion; the CI takes the value left afterwards, so
  // the two calls cannot be swapped.
  double e = enuc;
  incore_transform_open(&e, fa.data(), fb.data(), Vaa.data(), Vbb.data(), Vab.data(),
                        Ca + i64{nc} * n, Cb + i64{nc} * n, H, list, nc, act, na - nc, nb - nc, n);
  // Freezing lowers the occupied counts but not the virtual ones: act - (na - nc) is n - na.
  const incore_ab_blocks b{fa.data(), fb.data(), Vaa.data(), Vbb.data(), Vab.data(),
                           na - nc,   nb - nc,   n - na,     n - nb};
  const std::size_t at = theory.find("UCI(") + 4;
  return incore_ci_open(e, b, excitation_level(theory, at), nstates).front();
}

// The spin-orbital drivers; returns the energy of the ground state.
double spin_orbital_drivers(const std::string& theory, double enuc, const double* Ca,
                            const double* Cb, const double* H, const double* list, int n, int na,
                            int nb, int nc, int nstates) {
  // Both spins are counted together. For n = 7, na = 5, nb = 4, nc = 1: O = 7 and V = 12 - 7 = 5,
  // so Po = 21, Pv = 10 and nov = 35.
  const int O = na + nb - 2 * nc, V = 2 * (n - nc) - O;
  const i64 Po = i64{O} * (O - 1) / 2, Pv = i64{V} * (V - 1) / 2, nov = i64{O} * V;
  mem_array<double> Foo(packed_size(O)), Fvv(packed_size(V)), Fov(nov), Woooo(packed_size(Po)),
      Wvvoo(Po * Pv), Wovov(packed_size(nov)), Wvvvv(packed_size(Pv)), Wooov(Po * nov),
      Wvvvo(Pv * nov);
  double e = enuc;
  incore_transform(&e, Foo.data(), Fvv.data(), Fov.data(), Woooo.data(), Wvvoo.data(), Wovov.data(),
                   Wvvvv.data(), Wooov.data(), Wvvvo.data(), Ca + i64{nc} * n, Cb + i64{nc} * n, H,
                   list, nc, na - nc, nb - nc, n);
  const incore_so_blocks b{Foo.data(),
                           Fvv.data(),
                           Fov.data(),
                           Woooo.data(),
                           Wvvoo.data(),
                           Wovov.data(),
                           Wvvvv.data(),
                           Wooov.data(),
                           Wvvvo.data(),
                           O,
                           V};
  std::vector<double> E{e};
  if (theory.starts_with("CI(")) E = incore_ci(e, b, excitation_level(theory, 3), nstates);
  if (theory == "CIS") E = incore_cis(e, b);
  if (theory == "CID") E = incore_cid(e, b);
  if (theory == "CCD") E = incore_ccd(e, b);
  if (theory == "CISD") E = incore_cisd(e, b);
  if (theory == "CISDT") {
    // The energies of this CIS run are dropped; the result comes from incore_cisdt, which has to
    // follow it.
    incore_cis(e, b);
    E = incore_cisdt(e, b);
  }
  // Falls back to e when a driver returns no states, since front() needs a non-empty vector.
  return E.empty() ? e : E.front();
}

} // namespace

// The caller owns the arrays: S, T and H need packed_size(n) doubles, the list
// packed_size(packed_size(n)). For 7 functions that is 28 and 406; for 100 the list takes
// 12,753,775 doubles, about 102 MB.
void incore_integrals(const molecule& mol, const basis_record& basis, double* enuc, double* S,
                      double* T, double* H, double* list) {
  incore_single_process("The in-core integrals");
  one_electron_set(mol, basis, enuc, S, T, H);
  const i64 pairs = packed_size(basis.nbasis);
  timer("Two-Electron Integrals", '0');
  eri_incore_all(basis, std::span<double>(list, packed_size(pairs)), integral_threshold);
  timer("Two-Electron Integrals", 'r');
}

// Vinv first receives the metric V itself and is then overwritten by the inverse, the sum over k
// of u_k u_k^T / w_k. It needs packed_size(m) doubles, and B needs packed_size(n) * m.
void incore_ri_integrals(const molecule& mol, const basis_record& basis, const basis_record& fit,
                         double* enuc, double* S, double* T, double* H, double* Vinv, double* B) {
  incore_single_process("The in-core integrals");
  one_electron_set(mol, basis, enuc, S, T, H);
  const int m = fit.nbasis;
  fit2c_metric(fit, Vinv);
  ri3c_direct_rihf(basis, fit, B, integral_threshold);
  timer("Diagonalization of V-Matrix", '0');
  {
    timed_step step("Diagonalization of V-Matrix");
    mem_array<double> U(i64{m} * m), w(m);
    eigen_serial(Vinv, U.data(), w.data(), m);
    // Relies on ascending eigenvalues, w[0] being the smallest. The negated comparison also stops
    // on NaN, and it has to precede the square roots below.
    if (!(w[0] > 0))
      mp_fatal("\n the fit metric is not positive definite (smallest eigenvalue %.3e): the "
               "fitting basis is linearly dependent\n",
               w[0]);
    // Scaling both factors of U U^T by w_k^-1/2 puts 1 / w_k into the product: for w_k = 4 the
    // column is halved and the product carries 1/4.
    for (int k = 0; k < m; ++k) vec_scale(U.data() + i64{k} * m, 1.0 / std::sqrt(w[k]), m);
    mat_mult_serial(U.data(), U.data(), Vinv, m, m, m, mode_dense, mode_transposed, mode_packed,
                    1.0, 0.0);
    std::printf(" vmin=%8.1e, vmax=%8.1e, vmin/vmax=%8.1e\n", w[0], w[m - 1], w[0] / w[m - 1]);
  }
  timer("Diagonalization of V-Matrix", 'r');
}

void incore_run() {
  incore_single_process("The in-core path ($integral direct=-1)");
  // The span covers 64 of the 65 zeroed bytes, so a name that fills it is still terminated.
  char name[65] = {};
  dic_get_array(rec::theory, std::span<char>(name, 64));
  const std::string theory(name);
  const bool closed = dic_get(rec::closed) != 0;
  check_request(theory, closed);
  const int na = dic_get_first(rec::na), nb = dic_get_first(rec::nb);
  const bool fitted = theory == "RIHF" || theory == "RIMP2";
  pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  pool_ptr<basis_record> fit;
  if (fitted) fit.reset(basis_load(true, rec::basis2.name, *mol));
  const int n = basis->nbasis, m = fitted ? fit->nbasis : 0;
  const i64 pairs = packed_size(n), nn = i64{n} * n;
  double enuc = 0, energy = 0;
  mem_array<double> S(pairs), T(pairs), H(pairs);
  mem_array<double> Vinv(fitted ? packed_size(m) : 0), B(fitted ? pairs * m : 0);
  mem_array<double> list(fitted ? 0 : packed_size(pairs));
  if (fitted)
    incore_ri_integrals(*mol, *basis, *fit, &enuc, S.data(), T.data(), H.data(), Vinv.data(),
                        B.data());
  else
    incore_integrals(*mol, *basis, &enuc, S.data(), T.data(), H.data(), list.data());
  // One block holds orbitals, then eigenvalues. For n = 7 the closed case takes 56 doubles with ea
  // at 49; the open case takes 112 with Cb at 49, ea at 98 and eb at 105. When closed, Cb and eb
  // are the same memory as Ca and ea.
  mem_array<double> orbitals(closed ? nn + n : 2 * (nn + n));
  double* Ca = orbitals.data();
  double* Cb = closed ? Ca : Ca + nn;
  double* ea = closed ? Ca + nn : Ca + 2 * nn;
  double* eb = closed ? ea : ea + n;
  dic_read_at(rec::orbitals_ca, 0, std::span<double>(Ca, nn));
  if (!closed) dic_read_at(rec::orbitals_cb, 0, std::span<double>(Cb, nn));
  if (fitted)
    incore_scf_ri(S.data(), H.data(), Vinv.data(), B.data(), Ca, Cb, ea, eb, &energy, n, na, nb,
                  closed ? 1 : 0, m);
  else
    incore_scf(S.data(), H.data(), list.data(), Ca, Cb, ea, eb, &energy, n, na, nb, closed ? 1 : 0);
  const double total = energy + enuc;
  std::printf(" E = %16.8lf\n", total);
  print_vectors(Ca, ea, n, n);
  if (!closed) print_vectors(Cb, eb, n, n);
  dic_write_at(rec::orbitals_ca, 0, std::span<const double>(Ca, nn));
  dic_write_at(rec::orbitals_ea, 0, std::span<const double>(ea, n));
  if (!closed) {
    dic_write_at(rec::orbitals_cb, 0, std::span<const double>(Cb, nn));
    dic_write_at(rec::orbitals_eb, 0, std::span<const double>(eb, n));
  }
  double result = total;
  if (theory == "RIMP2") {
    double e2 = 0;
    incore_rimp2_energy(B.data(), Vinv.data(), Ca, ea, &e2, n, na, m);
    result += e2;
  }
  const int nc = dic_get_first(rec::ncore);
  const int state = dic_get_first(rec::state);
  // With state = 1, UCI(n) is asked for two states and CI(n) for one. HF, RIHF and RIMP2 match
  // neither branch and keep the result from above.
  if (theory.find("UCI(") != std::string::npos)
    result = open_shell_ci(theory, enuc, Ca, Cb, H.data(), list.data(), n, na, nb, nc, state + 1);
  else if (spin_orbital_ci(theory))
    result =
        spin_orbital_drivers(theory, enuc, Ca, Cb, H.data(), list.data(), n, na, nb, nc, state);
  dic_put(rec::energy, result);
}

} // namespace molvane
