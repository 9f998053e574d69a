/*
 * Prepares what the SCF iterations start from and forms the energy-weighted density once they end.
 * Node 0 reads the settings and broadcasts them, so that every node takes the same branches
 * through the collective integral and metric builds. The one-electron step comes first; with a
 * fit, the metric and charges are then built into a scf_fit_pending, which is either finished at
 * once or handed to the caller to finish later. The orthonormalisation needs the overlap record
 * written by the set-up, and the weighted density needs the final Fock matrices and orbitals.
 */
#include "scf/scf_dft_setup.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/scf_blocks.h"
#include "scf/scf_dft_fit.h"
#include "scf/scf_orbital_steps.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

struct setup_flags {
  int necp = 0, fit = 0, n3fit = 0, four = 0;
  double field[3] = {};
  double cutij = 0.0;
};

// Packs the settings into one integer and one real array, so two broadcasts carry them all; the
// unpacking below must keep the same order. A store without `four` counts as 0.
setup_flags read_setup_flags() {
  setup_flags f;
  int ints[4] = {};
  double reals[4] = {};
  if (mp_master()) {
    ints[0] = dic_get_first(rec::necp);
    ints[1] = dic_get(rec::fit);
    ints[2] = dic_get(rec::n3fit);
    ints[3] = dic_exists(rec::four) ? dic_get(rec::four) : 0;
    dic_get_array(rec::field, std::span<double>(reals, 3));
    reals[3] = dic_get_first(rec::cutij);
  }
  mp_bcast(ints, 4);
  mp_bcast(reals, 4);
  f.necp = ints[0];
  f.fit = ints[1];
  f.n3fit = ints[2];
  f.four = ints[3];
  for (int c = 0; c < 3; ++c) f.field[c] = reals[c];
  f.cutij = reals[3];
  return f;
}

// The fit metric and the charges; factorised with p = A^-1 s unless `pending` takes them.
void setup_fit_metric(const setup_flags& flags, const molecule& mol, scf_fit_pending* pending) {
  scf_fit_require_n3fit(flags.fit, flags.n3fit);
  // The set-up holds nothing in the host area.
  const pool_ptr<basis_record> fit(basis_load_shared(rec::basis2.name, mol));
  const int nf = fit->nbasis;
  const bool master = mp_master();
  // `fit` holds a character code: 'S' selects the overlap metric, any other nonzero value the
  // Coulomb metric.
  const bool overlap = flags.fit == 'S';
  const char* name = overlap ? "Inversion of S-Matrix" : "Inversion of V-Matrix";
  scf_fit_pending own;
  scf_fit_pending& metric = pending != nullptr ? *pending : own;
  metric.overlap = overlap;
  // Sized on node 0 alone; elsewhere both stay empty, so waiting() is false there. The metric
  // builds below are still entered by every node.
  metric.s.assign(master ? nf : 0, 0.0);
  metric.A.assign(master ? packed_size(nf) : 0, 0.0);
  if (master) int1e_fit_charges(*fit, metric.s.data());
  timer(name, '0');
  timer(name, '-');
  if (overlap)
    int1e_overlap(*fit, metric.A.data(), flags.cutij);
  else
    fit2c_metric(*fit, metric.A.data());
  if (master && pending == nullptr) own.finish(*fit);
  timer(name, '+');
  timer(name, 'r');
}

} // namespace

// The order matters: the factor replaces the metric in A, and both the solve for p and the `invA`
// record use that factor.
void scf_fit_pending::finish(const basis_record& fit) {
  // A repeated call does nothing, so a caller may offer the work at several points.
  if (!waiting()) return;
  const int nf = fit.nbasis;
  std::vector<double> p(nf);
  scf_fit_factor(A.data(), fit, overlap ? "overlap" : "Coulomb");
  packed_solve(A.data(), p.data(), s.data(), nf, 1);
  // Lengths are in bytes: nf = 100 gives 5050 packed doubles, 40400 bytes.
  dic_write(rec::inv_a.name, 0, A.data(), 8 * packed_size(nf));
  dic_write(rec::fit_s.name, 0, s.data(), 8 * i64{nf});
  dic_write(rec::fit_p.name, 0, p.data(), 8 * i64{nf});
  // An empty A is what marks the work as done.
  A = {};
  s = {};
}

void scf_dft_setup(scf_fit_pending* pending) {
  const setup_flags flags = read_setup_flags();
  const bool master = mp_master();
  const double* f = flags.field;
  if (master && (std::fabs(f[0]) > 0.0 || std::fabs(f[1]) > 0.0 || std::fabs(f[2]) > 0.0)) {
    std::printf(" Applied electric field = (%11.8lf, %11.8lf, %11.8lf)\n", f[0], f[1], f[2]);
    std::fflush(stdout);
  }
  // S, T, the dipole and second-moment matrices for the properties, and H0 with the field and
  // the core potentials; for four = 1 the scalar-relativistic metric, kinetic-type matrix,
  // dipoles and H0.
  int1e_step_records names;
  names.ecp = flags.necp != 0 ? rec::ecp.name : std::string_view{};
  names.s = rec::s.name;
  names.h = rec::h0.name;
  names.t = rec::t.name;
  names.sxyz = rec::sxyz.name;
  names.announce = false;
  double enn = 0.0, moments[9] = {};
  // Just the value 1 selects the scalar-relativistic integrals; other values of `four` take the
  // ordinary ones.
  one_electron_integrals(names, &enn, f, moments, flags.four == 1 ? 1 : 0, flags.cutij);
  if (master) dic_put(rec::enn, enn);

  if (flags.fit != 0) {
    const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
    setup_fit_metric(flags, *mol, pending);
  }
}

void scf_dft_orthonormalize() {
  timer("Orthogonalization", '0');
  int v[2] = {};
  if (mp_master()) {
    v[0] = dic_get(rec::restrict);
    v[1] = dic_get(rec::nbasis);
  }
  mp_bcast(v, 2);
  const int restrict = v[0], n = v[1];
  scf_orthonormalize(rec::s.name, rec::orbitals_ca.name, n);
  if (restrict == 0)
    scf_orthonormalize(rec::s.name, rec::orbitals_cb.name, n);
  else if (mp_master())
    dic_copy(rec::orbitals_cb.name, rec::orbitals_ca.name, 0, 0, 8 * i64{n} * n);
  // The 64-bit factor in the copy length above matters: n = 20000 needs 3.2e9 bytes, beyond a
  // 32-bit int.
  timer("Orthogonalization", 'r');
}

// Restricted and closed-shell runs share one flag here.
void scf_dft_weighted_density() {
  const scf_spin_sizes s = scf_share_spin_sizes();
  scf_energy_weighted_density(rec::w.name, rec::fa.name, rec::fb.name, rec::orbitals_ca.name,
                              rec::orbitals_cb.name, s.n, s.na, s.nb,
                              s.restrict != 0 || s.closed != 0);
}

} // namespace molvane
