// The Fock build, the inverse square root and the nuclear gradient of the two-block relativistic
// Kohn-Sham model (scf/rel_dirac_dft.h).
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/xc_gradient.h"
#include "dft/xc_integration/xc_scf.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_deriv.h"
#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/rel_dirac_dft.h"
#include "scf/scf_dft_fit.h"

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// An eigenvalue of a metric not above this fraction of the largest makes its inverse root
// useless: the basis is near-dependent in that metric.
constexpr double inverse_sqrt_floor = 1e-13;

// Node 0: count doubles of a record from element `first` (nothing elsewhere).
void read_doubles(std::string_view name, i64 first, double* out, i64 count) {
  // Records are addressed in bytes, hence the factor 8. Other processes leave `out` untouched, so
  // it can be a single element there.
  if (mp_master() && count > 0) dic_read(name, 8 * first, out, 8 * count);
}
void write_doubles(std::string_view name, i64 first, const double* in, i64 count) {
  if (mp_master() && count > 0) dic_write(name, 8 * first, in, 8 * count);
}

// Increments `NevalF`[0] (node 0).
void count_fock_build() {
  if (!mp_master()) return;
  // The record is a pair: both counters are read and written back so that the second survives the
  // update.
  std::int32_t counts[2];
  dic_get_array(rec::neval_f, counts);
  ++counts[0];
  dic_put_array(rec::neval_f, counts);
}

// The settings of one call, read on node 0 and broadcast.
struct fock_settings {
  int closed = 1, grid_new = 0, scf_iter = 0, n = 0, nf = 0;
  double cutij = 0.0;

  // The five integers travel in one array, so the packing here and the unpacking in the last line
  // must keep the same order.
  void share() {
    int v[5] = {};
    if (mp_master()) {
      v[0] = dic_get(rec::closed);
      v[1] = dic_get(rec::grid_new);
      v[2] = dic_get(rec::scf_iter);
      v[3] = dic_get(rec::nbasis);
      v[4] = dic_get(rec::nfit);
      cutij = dic_get_first(rec::cutij);
    }
    mp_bcast(v, 5);
    mp_bcast(&cutij, 1);
    closed = v[0], grid_new = v[1], scf_iter = v[2], n = v[3], nf = v[4];
  }
};

// Set-up: the nuclear repulsion, the metric and bare-Hamiltonian blocks and the fit metric.
void fock_setup(const fock_settings& s, const molecule& mol, const basis_record& basis,
                const basis_record& fit) {
  const bool master = mp_master();
  const i64 n = s.n, nn = packed_size(n);
  const double c = rel_light_speed();
  if (master) {
    const double enn = nuc_repulsion(nullptr, nullptr, mol.xyz, mol.charge, mol.atoms);
    dic_put(rec::enn, enn);
  }
  // On node 0, S is two packed triangles (LL, SS) and H the same two followed by the full N x N
  // coupling block. With N = 3 a triangle has 6 elements, so the coupling starts at element 12 and
  // H holds 21.
  mem_array<double> S(master ? 2 * nn : 1), H(master ? 2 * nn + n * n : 1);
  int1e_rel_terms(basis, S.data(), 2, s.cutij);
  int1e_rel_terms_b(basis, H.data() + 2 * nn, 2, s.cutij);
  int1e_nuclear_attraction_comp(mol, basis, H.data(), 2, s.cutij);
  if (master) {
    // The SS block becomes V_SS - 2c^2 S_SS, which puts the zero of energy at the electron's rest
    // energy. Both S and the nuclear attraction in H must be complete before this line.
    vec_axpy(H.data() + nn, S.data() + nn, -2 * c * c, nn);
    write_doubles(rec::s.name, 0, S.data(), 2 * nn);
    write_doubles(rec::h0.name, 0, H.data(), 2 * nn + n * n);
  }

  const char* name = "Inversion of V-Matrix";
  timer(name, '0');
  timer(name, '-');
  mem_array<double> A(master ? packed_size(s.nf) : 1);
  fit2c_metric(fit, A.data());
  if (master) {
    // The factor replaces the metric in A. fock_iteration reads it back and passes it to
    // packed_solve in every build, so the set-up has to come first.
    scf_fit_factor(A.data(), fit, "Coulomb");
    write_doubles(rec::inv_a.name, 0, A.data(), packed_size(s.nf));
  }
  timer(name, '+');
  timer(name, 'r');
}

// One Fock build from the spin densities of the records.
void fock_iteration(const fock_settings& s, const basis_record& basis, const basis_record& fit) {
  const bool master = mp_master();
  const bool closed = s.closed != 0;
  const int spins = closed ? 1 : 2;
  const i64 nn = packed_size(s.n), nf = s.nf;
  count_fock_build();

  // Densities (LL, SS per spin) and their fit right-hand sides; closed shell b_b = b_a.
  mem_array<double> dens(master ? 4 * nn : 1), b(master ? 2 * nf : 1), cf(master ? 3 * nf : 1);
  mem_array<double> factor(master ? packed_size(nf) : 1);
  read_doubles(rec::da.name, 0, dens.data(), 2 * nn);
  if (!closed) read_doubles(rec::db.name, 0, dens.data() + 2 * nn, 2 * nn);
  int3c_coulomb_fit_rhs_comp(basis, fit, dens.data(), b.data(), spins, 2, s.cutij);
  double* ca = cf.data();
  double* cb = ca + nf;
  double* d = cb + nf;
  if (master) {
    if (closed) vec_copy(b.data() + nf, b.data(), nf);
    read_doubles(rec::inv_a.name, 0, factor.data(), packed_size(nf));
    packed_solve(factor.data(), ca, b.data(), static_cast<int>(nf), 2);
    vec_copy(d, ca, nf);
    vec_axpy(d, cb, 1.0, nf);
    // E_J = (b_a + b_b).d / 2 with d = c_a + c_b, the same as d' V d / 2. For one fit function
    // with V = 2 and b_a = b_b = 3: c_a = c_b = 1.5, d = 3 and E_J = 4.5 + 4.5 = 9.
    const double ej = 0.5 * vec_dot(b.data(), d, nf) + 0.5 * vec_dot(b.data() + nf, d, nf);
    // grid_xc_fit_scf takes no arguments: the fitted density reaches it through these records, so
    // they must be written before it runs.
    write_doubles(rec::fit_da.name, 0, ca, nf);
    write_doubles(rec::fit_db.name, 0, cb, nf);
    write_doubles(rec::fit_d.name, 0, d, nf);
    dic_put(rec::e_j, ej);
  }

  // Grid and the exchange-correlation terms of the fitted density.
  if (s.grid_new != 0) grid_construct_adaptive();
  // Weights belong to one grid: they are made in the first iteration even if the grid is kept, and
  // again after each rebuild.
  if (s.scf_iter == 0 || s.grid_new != 0) grid_construct_weights_fit();
  grid_xc_fit_scf();

  // Potential vectors f = V^-1 f_xc + d per spin.
  mem_array<double> f(master ? 2 * nf : 1);
  if (master) {
    // These records hold the bare exchange-correlation vectors here and the complete potentials,
    // Coulomb part included, after the block. Running the block again without a new
    // grid_xc_fit_scf would take the full potential for a right-hand side.
    read_doubles(rec::fit_fa.name, 0, b.data(), nf);
    read_doubles(rec::fit_fb.name, 0, b.data() + nf, nf);
    packed_solve(factor.data(), f.data(), b.data(), static_cast<int>(nf), 2);
    vec_axpy(f.data(), d, 1.0, nf);
    vec_axpy(f.data() + nf, d, 1.0, nf);
    if (closed) vec_copy(f.data() + nf, f.data(), nf);
    write_doubles(rec::fit_fa.name, 0, f.data(), nf);
    write_doubles(rec::fit_fb.name, 0, f.data() + nf, nf);
  }

  // Two-electron blocks (F_LL, F_SS) per spin.
  mem_array<double> F(master ? 4 * nn : 1);
  int3c_coulomb_matrix_comp(basis, fit, F.data(), f.data(), spins, 2, s.cutij);
  write_doubles(rec::fa.name, 0, F.data(), 2 * nn);
  // A closed shell has one spin in F, so `Fb` is written from the alpha blocks.
  write_doubles(rec::fb.name, 0, F.data() + (closed ? 0 : 2 * nn), 2 * nn);
}

} // namespace

// Replaces the packed symmetric A by A^(-1/2); collective, with the matrix on node 0. Eigenvectors
// scaled by e^(-1/4) are multiplied by their own transpose, giving V e^(-1/2) V'. An eigenvalue 16
// gives the factor 0.5, and 0.5 x 0.5 = 0.25 = 16^(-1/2).
void rel_inverse_sqrt(double* A, int n, const char* what) {
  const bool master = mp_master();
  const i64 nv = master ? i64{n} * n : 1;
  mem_array<double> V(nv), e(master ? n : 1);
  double smallest = 0, largest = 0;
  if (master && n > 0) {
    eigen_serial(A, V.data(), e.data(), n);
    // Relies on eigen_serial returning the eigenvalues in ascending order.
    smallest = e[0];
    largest = e[n - 1];
  }
  double range[2] = {smallest, largest};
  // The fatal call below is collective, so all processes need the same range to take the same
  // branch.
  mp_bcast(range, 2);
  // Written to fail for a NaN too.
  if (n > 0 && !(range[0] > inverse_sqrt_floor * range[1] && range[0] > 0))
    mp_fatal_collective("\n the %s is near-singular: smallest eigenvalue %.3e, largest %.3e\n",
                        what, range[0], range[1]);
  if (master)
    for (int k = 0; k < n; ++k) vec_scale(V.data() + i64{k} * n, std::pow(e[k], -0.25), n);
  mat_mult(V.data(), V.data(), A, n, n, n, mode_dense, mode_transposed, mode_packed, 1.0, 0.0);
}

// The caller steers this through the `scf_iter` record: a negative value runs the set-up, any
// other one Fock build. Settings are read anew on each call.
void rel_dft_fock() {
  fock_settings s;
  s.share();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  if (s.scf_iter < 0)
    fock_setup(s, *mol, *basis, *fit);
  else
    fock_iteration(s, *basis, *fit);
}

void rel_dirac_dft_gradient() {
  const bool master = mp_master();
  fock_settings s;
  s.share();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  const bool closed = s.closed != 0;
  const int spins = closed ? 1 : 2;
  const i64 n = s.n, nn = packed_size(n), nf = s.nf;
  const i64 atoms3 = 3 * i64{mol->atoms};

  std::vector<double> G(master ? atoms3 : 1, 0.0);
  if (master) nuc_repulsion(G.data(), nullptr, mol->xyz, mol->charge, mol->atoms);

  const char* one_timer = "One-Electron Gradient";
  timer(one_timer, '0');
  {
    mem_array<double> M(master ? std::max(2 * nn, n * n) : 1);
    // One buffer takes three matrices in turn: the triangles of `W` for the metric terms, the
    // square coupling part of `D` from element 2 nn on, and the triangles of `D` for the nuclear
    // attraction.
    read_doubles(rec::w.name, 0, M.data(), 2 * nn);
    int1e_rel_gradient(*basis, M.data(), G.data(), 2, s.cutij);
    read_doubles(rec::d.name, 2 * nn, M.data(), n * n);
    int1e_rel_gradient_b(*basis, M.data(), G.data(), 2, s.cutij);
    read_doubles(rec::d.name, 0, M.data(), 2 * nn);
    int1e_nuclear_attraction_gradient_rel(*mol, *basis, M.data(), G.data(), 2, s.cutij);
  }
  timer(one_timer, 'r');

  const char* coulomb_timer = "Coulomb-type Gradient";
  timer(coulomb_timer, '0');
  {
    // Densities (closed shell: twice `Da`), then d, da, db, fa, fb.
    mem_array<double> v(master ? 2 * spins * nn + 5 * nf : 1);
    double* dens = v.data();
    double* d = dens + 2 * spins * nn;
    double* cs = d + nf; // da, db
    double* fs = cs + 2 * nf;
    if (master) {
      read_doubles(rec::da.name, 0, dens, 2 * nn);
      // With equal spins D_a.F_a + D_b.F_b = 2 D_a.F_a, so the doubled density needs the alpha
      // potential alone.
      if (closed)
        vec_scale(dens, 2.0, 2 * nn);
      else
        read_doubles(rec::db.name, 0, dens + 2 * nn, 2 * nn);
      read_doubles(rec::fit_d.name, 0, d, nf);
      read_doubles(rec::fit_da.name, 0, cs, nf);
      read_doubles(rec::fit_db.name, 0, cs + nf, nf);
      read_doubles(rec::fit_fa.name, 0, fs, nf);
      read_doubles(rec::fit_fb.name, 0, fs + nf, nf);
    }
    // Needs the plain f_s, so it has to run before the loop below overwrites `fs`.
    int3c_coulomb_fit_gradient(*basis, *fit, G.data(), dens, fs, spins, 2, s.cutij);
    if (master) {
      // Pairs (d/2 - f_s, c_s); closed shell (d/2 - f_a, d).
      for (int sp = 0; sp < spins; ++sp) {
        vec_scale(fs + sp * nf, -1.0, nf);
        vec_axpy(fs + sp * nf, d, 0.5, nf);
      }
      // With f_a = f_b and c_a + c_b = d the two spin pairs collapse into one, so d takes the
      // place of c_a. For d = 3 and f_a = 4: 2 x (-2.5 x 1.5) = -2.5 x 3.
      if (closed) vec_copy(cs, d, nf);
    }
    fit2c_metric_gradient(*fit, fs, cs, G.data(), spins);
  }
  timer(coulomb_timer, 'r');
  // Stored before the exchange-correlation step, which gets no array from here and has to work on
  // the record.
  if (master) write_doubles(rec::gradient.name, 0, G.data(), atoms3);

  const char* xc_timer = "Ex. - Corr.  Gradient";
  timer(xc_timer, '0');
  grid_xc_gradient_fit();
  timer(xc_timer, 'r');
}

} // namespace molvane
