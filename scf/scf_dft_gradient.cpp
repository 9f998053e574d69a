#include "scf/scf_dft_gradient.h"

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/xc_integration/xc_gradient.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/int3c_overlap.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/two_electron/eri_coulomb_direct.h"
#include "integrals/two_electron/fit_metric_deriv.h"
#include "integrals/two_electron/gradient_steps.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* overlap_timer = "Overlap-type Gradient";
constexpr const char* coulomb_timer = "Coulomb-type Gradient";
constexpr const char* xc_timer = "Ex. - Corr.  Gradient";

// The run's settings as node 0 reads them, on every node.
struct gradient_settings {
  std::int32_t necp = 0, closed = 1, fit = 0, fitxc = 0, four = 0;
  double cutij = 0.0;
  double field[3] = {};

  void read() {
    if (mp_master()) {
      necp = dic_get_first(rec::necp);
      closed = dic_get(rec::closed);
      fit = dic_get(rec::fit);
      fitxc = dic_get(rec::fitxc);
      four = dic_exists(rec::four) ? dic_get(rec::four) : 0;
      cutij = dic_get_first(rec::cutij);
      dic_get_array(rec::field, std::span<double>(field, 3));
    }
    std::int32_t flags[5] = {necp, closed, fit, fitxc, four};
    mp_bcast(flags, 5);
    necp = flags[0];
    closed = flags[1];
    fit = flags[2];
    fitxc = flags[3];
    four = flags[4];
    double values[4] = {cutij, field[0], field[1], field[2]};
    mp_bcast(values, 4);
    cutij = values[0];
    for (int k = 0; k < 3; ++k) field[k] = values[1 + k];
  }
};

// Node 0: n doubles of a record (a block of the caller's vector); elsewhere nothing.
void read_on_master(const record_key<double, 0>& key, double* out, i64 n) {
  if (mp_master()) dic_get_array(key, std::span<double>(out, n));
}

// Node 0: y := a x + b y for n doubles (y is not read when b = 0).
void combine(double* y, double b, const double* x, double a, i64 n) {
  if (!mp_master()) return;
  for (i64 i = 0; i < n; ++i) y[i] = a * x[i] + (b == 0.0 ? 0.0 : b * y[i]);
}

// The Coulomb terms of the fitted Fock build (fit != 0) and the exact one (fit 0 or fitxc 0
// outside 'J'), added to node 0's gradient.
void coulomb_terms(const gradient_settings& s, const basis_record& basis, const basis_record* fit,
                   double* G) {
  const i64 n = basis.nbasis, m = n * (n + 1) / 2;
  const bool master = mp_master();
  const bool open = s.closed == 0;
  if ((s.fitxc == 0 && s.fit != 'J') || fit == nullptr) {
    mem_array<double> D(master ? m : 1);
    read_on_master(rec::d, D.data(), m);
    eri_coulomb_gradient_direct(basis, D.data(), G, s.cutij);
    return;
  }
  const i64 nf = fit->nbasis;
  // Fit-space vectors: c, c_a, c_b, f_a, f_b, e_a, e_b, two multipliers.
  mem_array<double> v(master ? 7 * nf + 2 : 1);
  double* c = v.data();
  double* cs = c + nf; // c_a, c_b
  double* fs = cs + 2 * nf;
  double* es = fs + 2 * nf;
  double* u = es + 2 * nf;
  read_on_master(rec::fit_d, c, nf);
  // Densities: D, or Da and Db next to each other.
  const bool spins = s.fitxc != 0 && open;
  mem_array<double> D(master ? (spins ? 2 : 1) * m : 1);

  if (s.fitxc == 0 || s.fit == 'S') {
    // The Coulomb energy g.c - 1/2 c^T V c of the fitted density (with c = V^-1 g: 1/2 g.c).
    read_on_master(rec::d, D.data(), m);
    int3c_coulomb_fit_gradient_b(basis, *fit, G, D.data(), c, 1, s.cutij);
    combine(es, 0.0, c, -0.5, nf);
    fit2c_metric_gradient(*fit, es, c, G, 1);
    if (s.fitxc == 0) return;
  }

  const int k = open ? 2 : 1;
  read_on_master(rec::fit_da, cs, nf);
  read_on_master(rec::fit_db, cs + nf, nf);
  read_on_master(rec::fit_fa, fs, nf);
  read_on_master(rec::fit_fb, fs + nf, nf);
  read_on_master(rec::fit_ua, u, 1);
  read_on_master(rec::fit_ub, u + 1, 1);
  if (s.fit == 'S') {
    // Overlap-type three-index terms of each spin with its potential and multiplier, then the
    // fit-function overlap of the coefficients with minus the potentials.
    if (open) {
      read_on_master(rec::da, D.data(), m);
      read_on_master(rec::db, D.data() + m, m);
    } else {
      // D is held from the Coulomb part; the total coefficients pair with f_a.
      if (master) vec_copy(cs, c, nf);
    }
    int3c_overlap_fit_gradient(basis, *fit, G, D.data(), fs, u, k, s.cutij);
    if (master) vec_scale(fs, -1.0, k * nf);
    int1e_overlap_gradient(*fit, cs, fs, G, k, s.cutij);
    return;
  }
  // Coulomb-metric fit: three-index terms with the potentials f_s, two-centre terms with
  // e_s = -f_s + c/2 against c_s (closed shell: D with f_a, and e_a against c).
  if (open) {
    read_on_master(rec::da, D.data(), m);
    read_on_master(rec::db, D.data() + m, m);
  } else {
    read_on_master(rec::d, D.data(), m);
    if (master) vec_copy(cs, c, nf);
  }
  if (s.four == 1)
    int3c_coulomb_fit_gradient(basis, *fit, G, D.data(), fs, k, 1, s.cutij);
  else
    int3c_coulomb_fit_gradient_b(basis, *fit, G, D.data(), fs, k, s.cutij);
  if (master)
    for (int sp = 0; sp < k; ++sp) {
      vec_copy(es + sp * nf, c, nf);
      combine(es + sp * nf, 0.5, fs + sp * nf, -1.0, nf);
    }
  fit2c_metric_gradient(*fit, es, cs, G, k);
}

} // namespace

void scf_dft_gradient() {
  const bool master = mp_master();
  gradient_settings s;
  s.read();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(s.fit != 0 ? basis_load(true, rec::basis2.name, *mol) : nullptr);
  const int atoms = mol->atoms;
  const i64 n3 = 3 * i64{atoms};
  const i64 n = basis->nbasis, m = n * (n + 1) / 2;

  std::vector<double> G(n3, 0.0);
  if (s.four == 1) {
    one_electron_gradient_rel({}, s.field, s.cutij);
    if (master) dic_get_array(rec::gradient, std::span<double>(G));
  } else {
    mem_array<double> W(master ? m : 1), D(master ? m : 1);
    if (master) {
      nuc_repulsion(G.data(), nullptr, mol->xyz, mol->charge, atoms);
      dic_get_array(rec::w, std::span<double>(W.data(), m));
      dic_get_array(rec::d, std::span<double>(D.data(), m));
    }
    one_electron_gradient_terms(*mol, *basis, s.necp != 0 ? rec::ecp.name : std::string_view{},
                                W.data(), D.data(), s.field, G.data(), s.cutij);
  }

  timer(overlap_timer, '0');
  timer(coulomb_timer, '0');
  coulomb_terms(s, *basis, fit.get(), G.data());
  if (s.fitxc != 0) timer(overlap_timer, 'r');
  timer(coulomb_timer, 'r');
  if (master) dic_put_array(rec::gradient, std::span<const double>(G));

  timer(xc_timer, '0');
  if (s.fitxc == 0)
    grid_xc_gradient();
  else
    grid_xc_gradient_fit();
  timer(xc_timer, 'r');
}

} // namespace molvane
