#include "scf/scf_dft_fock.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/xc_response.h"
#include "dft/xc_integration/xc_scf.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/int3c_overlap.h"
#include "integrals/two_electron/eri_coulomb_direct.h"
#include "linalg/gemm_core.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "scf/scf_dft_fit.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

void require_fit(int fit) {
  if (fit == 0)
    mp_fatal("\n the Kohn-Sham SCF fits the Coulomb term: fit=0 (no fitting basis) is not "
             "possible with theory DFT\n");
}

// The orbital basis of the scalar-relativistic model: its products carry the second set.
bool scalar_relativistic(const basis_record& basis) {
  return basis.atoms > 0 && basis.atom_block[0]->four == 1;
}

// Increments `NevalF`[slot] (node 0).
void count_build(int slot) {
  std::int32_t counts[2];
  dic_get_array(rec::neval_f, counts);
  ++counts[slot];
  dic_put_array(rec::neval_f, counts);
}

// Node 0's settings of a build to every node in one message: `count` integers and the integral
// threshold (every integer is exact as a double).
void broadcast_settings(int* flags, int count, double& threshold) {
  std::vector<double> v(count + 1);
  std::copy(flags, flags + count, v.begin());
  v[count] = threshold;
  mp_bcast(v.data(), count + 1);
  for (int i = 0; i < count; ++i) flags[i] = static_cast<int>(v[i]);
  threshold = v[count];
}

std::vector<double> read_doubles(std::string_view name, i64 count) {
  std::vector<double> v(count);
  dic_read(name, 0, v.data(), 8 * count);
  return v;
}

// The molecule and the bases of a build: the run's when `kept` holds them, else read from the
// records (collective) for the build.
struct run_records {
  pool_ptr<molecule> own_mol;
  pool_ptr<basis_record> own_basis, own_fit;
  const basis_record *basis = nullptr, *fit_basis = nullptr;

  explicit run_records(const scf_dft_kept& kept) {
    if (kept.mol != nullptr && kept.basis != nullptr && kept.fit_basis != nullptr) {
      basis = kept.basis;
      fit_basis = kept.fit_basis;
      return;
    }
    own_mol.reset(mol_load(true, rec::molecule.name));
    own_basis.reset(basis_load(true, rec::basis.name, *own_mol));
    own_fit.reset(basis_load(true, rec::basis2.name, *own_mol));
    basis = own_basis.get();
    fit_basis = own_fit.get();
  }
};

// The fit records of a build: the run's in `kept.metric`, read by its first build (or read again
// when the settings changed), else read for this build alone into `own`. The sizes and modes are
// the same on every node, so every node takes the same branch.
scf_fit_metric& build_metric(const scf_dft_kept& kept, scf_fit_metric& own, int nf, int mode,
                             int n3fit) {
  scf_fit_metric* m = kept.metric != nullptr ? kept.metric : &own;
  if (m == &own || m->nf != nf || m->mode != mode || m->n3fit != n3fit)
    *m = scf_fit_metric_load(nf, mode, n3fit);
  return *m;
}

// Node `me`'s columns [first, last) of a packed lower triangle of order n: cut so that every
// node forms about as many elements.
std::pair<int, int> triangle_columns(int n, int nodes, int me) {
  const i64 total = packed_size(n);
  const auto cut = [&](int p) {
    const i64 goal = total * p / nodes;
    int c = 0;
    for (i64 before = 0; c < n && before < goal; ++c) before += n - c;
    return c;
  };
  return {cut(me), cut(me + 1)};
}

// Columns c0..c1-1 of the k packed first-order densities D1_j = C C1_j^T + C1_j C^T of one spin
// into `d`; `orbitals` holds C (n x occ), then the k sets C1_j. X = C C1_j^T and T = C1_j C^T
// (whose elements are those of X^T, with the same products in the same order) are formed on
// and below the diagonal, in strips of columns: every element has the same bits however the
// columns are dealt.
void first_order_density_columns(const double* orbitals, int n, int occ, int k, int c0, int c1,
                                 double* d) {
  constexpr int strip = 32;
  if (c1 <= c0) return;
  const i64 block = i64{n} * occ, m = packed_size(n);
  std::vector<double> X(i64{n} * strip), T(i64{n} * strip);
  const gemm::operand C{orbitals, n, occ, mode_dense}, Ct{orbitals, occ, n, mode_transposed};
  for (int j = 0; j < k; ++j) {
    const double* C1 = orbitals + (j + 1) * block;
    double* dj = d + j * m;
    for (int f = c0; f < c1; f += strip) {
      const int rows = n - f, cols = std::min(strip, c1 - f);
      std::fill(X.begin(), X.end(), 0.0);
      std::fill(T.begin(), T.end(), 0.0);
      gemm::multiply(X.data(), rows, C, f, {C1, occ, n, mode_transposed}, f, rows, occ, cols, 1.0);
      gemm::multiply(T.data(), rows, {C1, n, occ, mode_dense}, f, Ct, f, rows, occ, cols, 1.0);
      for (int c = f; c < f + cols; ++c)
        for (int r = c; r < n; ++r) {
          const i64 at = i64{c - f} * rows + (r - f);
          dj[packed_slot(r, c)] = X[at] + T[at];
        }
    }
  }
}

} // namespace

void scf_dft_fock() {
  scf_dft_fock_kept({});
}

void scf_dft_fock_preload(const scf_dft_kept& kept) {
  if (!mp_master() || kept.metric == nullptr) return;
  const int fit_mode = dic_get(rec::fit);
  if (fit_mode == 0) return;
  *kept.metric = scf_fit_metric_load(dic_get(rec::nfit), fit_mode, dic_get(rec::n3fit));
}

void scf_dft_fock_kept(const scf_dft_kept& kept) {
  // closed, fit, fitxc, N3fit, grid_new, scf_iter, Nbasis, Nfit
  int flags[8] = {};
  double cutij = 0.0;
  const bool master = mp_master();
  if (master) {
    flags[0] = dic_get(rec::closed);
    flags[1] = dic_get(rec::fit);
    flags[2] = dic_get(rec::fitxc);
    flags[3] = dic_get(rec::n3fit);
    flags[4] = dic_get(rec::grid_new);
    flags[5] = dic_get(rec::scf_iter);
    flags[6] = dic_get(rec::nbasis);
    flags[7] = flags[1] != 0 ? dic_get(rec::nfit) : 0;
    cutij = dic_get_first(rec::cutij);
    count_build(0);
  }
  broadcast_settings(flags, 8, cutij);
  const bool closed = flags[0] != 0;
  const int fit_mode = flags[1], fitxc = flags[2], grid_new = flags[4], scf_iter = flags[5];
  const int n = flags[6], nf = flags[7];
  require_fit(fit_mode);
  const int spins = closed ? 1 : 2;
  const i64 m = packed_size(n);

  const run_records records(kept);
  const basis_record* basis = records.basis;
  const basis_record* fit_basis = records.fit_basis;
  scf_fit_metric own_metric;
  scf_fit_metric& fit = build_metric(kept, own_metric, nf, fit_mode, flags[3]);
  fit.components = scalar_relativistic(*basis) ? 1 : 0;
  fit.store = kept.store;
  fit.collect_region = nullptr;

  // Densities (alpha, then beta unless closed) and E1 = tr(D H0).
  std::vector<double> dens(master ? 2 * m : 0), H0(master ? m : 0), D(master ? m : 0);
  double e1 = 0.0;
  if (master) {
    dic_read(rec::da.name, 0, dens.data(), 8 * m);
    dic_read(rec::db.name, 0, dens.data() + m, 8 * m);
    dic_read(rec::h0.name, 0, H0.data(), 8 * m);
    vec_copy(D.data(), dens.data(), m);
    vec_axpy(D.data(), dens.data() + (closed ? 0 : m), 1.0, m);
    e1 = mat_trace_product(D.data(), H0.data(), n, 0, 0);
  }

  // Fit coefficients per spin and in total; EJ = 1/2 g.c.
  std::vector<double> c(master ? 2 * i64{nf} : 0), g(master ? 2 * i64{nf} : 0);
  std::vector<double> ctot(master ? nf : 0), gtot(master ? nf : 0);
  double q[2] = {}, ej = 0.0;
  scf_fit_densities(fit, *basis, *fit_basis, dens.data(), spins, cutij, true, c.data(), g.data(),
                    q);
  if (master) {
    if (closed) {
      vec_copy(c.data() + nf, c.data(), nf);
      vec_copy(g.data() + nf, g.data(), nf);
      q[1] = q[0];
    }
    vec_copy(ctot.data(), c.data(), nf);
    vec_axpy(ctot.data(), c.data() + nf, 1.0, nf);
    vec_copy(gtot.data(), g.data(), nf);
    vec_axpy(gtot.data(), g.data() + nf, 1.0, nf);
    ej = 0.5 * vec_dot(gtot.data(), ctot.data(), nf);
    dic_write(rec::fit_da.name, 0, c.data(), 8 * i64{nf});
    dic_write(rec::fit_db.name, 0, c.data() + nf, 8 * i64{nf});
    dic_write(rec::fit_d.name, 0, ctot.data(), 8 * i64{nf});
  }
  // 'S': the Coulomb energy g.c - 1/2 c^T V c, variational in c; gtot
  // becomes its gradient g - V c.
  if (fit.overlap()) {
    scf_fit_coulomb_residual(*fit_basis, ctot.data(), gtot.data(), 1);
    if (master) ej += 0.5 * vec_dot(gtot.data(), ctot.data(), nf);
  }

  // Grid and the exchange-correlation terms of the fitted density.
  if (grid_new != 0) grid_construct_adaptive(kept.xc);
  if (scf_iter == 0 || grid_new != 0) {
    // New weights (and a new grid): the walks' plans are made again.
    for (grid_shell_plans* p : {kept.plans, kept.response_plans})
      if (p) p->clear();
    if (kept.xc) kept.xc->forget_grid();
    if (fitxc != 0)
      grid_construct_weights_fit(kept.xc);
    else
      grid_construct_weights(kept.xc);
  }
  grid_xc_fit_scf(kept.plans, kept.xc);

  // Potential vectors.
  std::vector<double> f(master ? 2 * i64{nf} : 0);
  double u[2] = {}, ex = 0.0, ec = 0.0;
  if (master) {
    ex = dic_get(rec::e_x);
    ec = dic_get(rec::e_c);
    dic_read(rec::fit_fa.name, 0, f.data(), 8 * i64{nf});
    dic_read(rec::fit_fb.name, 0, f.data() + nf, 8 * i64{nf});
    scf_fit_potentials(fit, f.data(), fit.overlap() ? gtot.data() : ctot.data(), 1, u, spins);
    if (closed) {
      vec_copy(f.data() + nf, f.data(), nf);
      u[1] = u[0];
    }
    dic_write(rec::fit_fa.name, 0, f.data(), 8 * i64{nf});
    dic_write(rec::fit_fb.name, 0, f.data() + nf, 8 * i64{nf});
    dic_write(rec::fit_ua.name, 0, &u[0], 8);
    dic_write(rec::fit_ub.name, 0, &u[1], 8);
  }

  // Kohn-Sham matrices.
  std::vector<double> F(master ? 2 * m : 0);
  if (master) {
    vec_copy(F.data(), H0.data(), m);
    vec_copy(F.data() + m, H0.data(), m);
  }
  if (fitxc != 0) {
    if (fit.overlap()) {
      scf_fit_coulomb_matrix_plain(fit, *basis, *fit_basis, F.data(), ctot.data(), 1, cutij);
      if (master && !closed) vec_copy(F.data() + m, F.data(), m);
      int3c_overlap_fit_matrix(*basis, *fit_basis, F.data(), f.data(), u, spins, cutij);
    } else {
      scf_fit_coulomb_matrix(fit, *basis, *fit_basis, F.data(), f.data(), spins, cutij);
    }
    if (master) {
      dic_write(rec::fa.name, 0, F.data(), 8 * m);
      dic_write(rec::fb.name, 0, F.data() + (closed ? 0 : m), 8 * m);
    }
  } else {
    if (fit_mode == 'J') {
      scf_fit_coulomb_matrix_plain(fit, *basis, *fit_basis, F.data(), ctot.data(), 1, cutij);
    } else {
      eri_coulomb_matrix_direct(*basis, F.data(), D.data(), 1, cutij);
      if (master) {
        const double ej_fit = ej;
        ej = 0.5 * (mat_trace_product(F.data(), D.data(), n, 0, 0) - e1);
        std::printf(" r(J)  =%14.10lf\n", ej_fit - ej);
        std::fflush(stdout);
      }
    }
    if (master) {
      dic_write(rec::fa.name, 0, F.data(), 8 * m);
      dic_write(rec::fb.name, 0, F.data(), 8 * m);
    }
    grid_xc_fock(kept.xc);
    if (master) {
      const double exc_fit = ex + ec;
      ex = dic_get(rec::e_x);
      ec = dic_get(rec::e_c);
      std::printf(" r(xc) =%14.10lf\n", exc_fit - (ex + ec));
      std::fflush(stdout);
      // grid_xc_fock leaves `Fb` alone for a closed shell: keep it equal.
      if (closed) dic_copy(rec::fb.name, rec::fa.name, 0, 0, 8 * m);
    }
  }

  if (master) {
    dic_put(rec::e_j, ej);
    dic_put(rec::e_x, ex);
    dic_put(rec::e_c, ec);
    const double energy = e1 + dic_get(rec::enn) + ej + ex + ec;
    dic_put(rec::escf, energy);
    dic_put(rec::energy, energy);
  }
}

void scf_dft_fock_response() {
  scf_dft_fock_response_kept({});
}

namespace {

// The first-order build's settings on node 0 (`cutij`[1] into `cutij`): fit, Na, Nb, closed, useD1,
// d2svs, N3fit, use_d2Exc, grid_spare, ND1, Nbasis, Nfit, d1small.
void read_response_settings(int* flags, double& cutij) {
  flags[0] = dic_get(rec::fit);
  flags[1] = dic_get_first(rec::na);
  flags[2] = dic_get_first(rec::nb);
  flags[3] = dic_get(rec::closed);
  flags[4] = dic_get(rec::use_d1);
  flags[5] = dic_get(rec::d2svs);
  flags[6] = dic_get(rec::n3fit);
  flags[7] = dic_get(rec::use_d2exc);
  flags[8] = dic_get(rec::grid_spare);
  flags[9] = dic_get(rec::nd1);
  flags[10] = dic_get(rec::nbasis);
  flags[11] = flags[0] != 0 ? dic_get(rec::nfit) : 0;
  flags[12] = dic_exists(rec::d1small) ? dic_get(rec::d1small) : 0;
  double cut[2];
  dic_get_array(rec::cutij, cut);
  cutij = cut[1];
}

// Node 0: the walk of the response runs on the accurate grid unless `grid_spare` is set: `fine`
// receives the setting to restore.
void choose_response_grid(int grid_spare, std::int32_t& fine) {
  fine = dic_get(rec::grid_fine);
  dic_put(rec::grid_fine, grid_spare == 0 ? 1 : 0);
}

} // namespace

void scf_dft_response_step_area(scf_dft_response_step& step, int n, const int occ[2], bool closed,
                                i64 caller) {
  const int spins = closed ? 1 : 2;
  const i64 m = packed_size(n);
  i64 orbitals = 0;
  for (int s = 0; s < spins; ++s) orbitals += 2 * i64{n} * occ[s];
  step.d1_at = spins * m;
  step.orbitals_at = 2 * spins * m;
  step.caller_at = step.orbitals_at + orbitals;
  step.area = mp_nodes() > 1 ? mp_host_area(step.caller_at + caller) : nullptr;
}

void scf_dft_response_step_settings(scf_dft_response_step& step, const scf_dft_kept& kept) {
  const bool master = mp_master();
  std::int32_t fine = 0;
  if (master) {
    dic_put(rec::nd1, 1);
    dic_put(rec::use_d2exc, 0);
    read_response_settings(step.flags, step.cutij);
    choose_response_grid(step.flags[8], fine);
  }
  // Node 0's writes to the area come before its message.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  broadcast_settings(step.flags, 13, step.cutij);
  step.xc = xc_response_read_settings(kept.response != nullptr);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (master) {
    dic_put(rec::grid_fine, fine);
    const i64 kf = step.flags[11];
    step.c1.assign(2 * kf, 0.0);
    step.f1.assign(2 * kf, 0.0);
  }
}

double* scf_dft_response_step_orbitals(scf_dft_response_step& step, double* own) {
  return step.area != nullptr ? step.area + step.orbitals_at : own;
}

void scf_dft_fock_response_kept(const scf_dft_kept& kept, const scf_dft_response_orbitals& held) {
  // fit, Na, Nb, closed, useD1, d2svs, N3fit, use_d2Exc, grid_spare, ND1, Nbasis, Nfit, d1small
  int flags[13] = {};
  double cutij = 0.0;
  const bool master = mp_master();
  scf_dft_response_step* const step = held.step;
  if (step != nullptr) {
    std::copy(step->flags, step->flags + 13, flags);
    cutij = step->cutij;
  } else {
    if (master) read_response_settings(flags, cutij);
    broadcast_settings(flags, 13, cutij);
  }
  if (master) count_build(1);
  const int fit_mode = flags[0], na = flags[1], nb = flags[2];
  const bool closed = flags[3] != 0, use_d1 = flags[4] != 0, exact_coulomb = flags[5] == 0;
  const bool use_d2exc = flags[7] != 0;
  const int grid_spare = flags[8], k = flags[9], n = flags[10], nf = flags[11], d1small = flags[12];
  require_fit(fit_mode);
  const int spins = closed ? 1 : 2;
  const i64 m = packed_size(n), kf = i64{k} * nf;

  const run_records records(kept);
  const basis_record* basis = records.basis;
  const basis_record* fit_basis = records.fit_basis;
  scf_fit_metric own_metric;
  scf_fit_metric& fit = build_metric(kept, own_metric, nf, fit_mode, flags[6]);
  fit.components = scalar_relativistic(*basis) && d1small != 0 ? 1 : 0;
  fit.store = kept.store;
  fit.collect_region = step != nullptr ? step->area : nullptr;

  // The fit-space records live for this call unless the caller made them (none in a step).
  bool created = false;
  if (master && step == nullptr && dic_exists(rec::fit_da1) == 0) {
    created = true;
    for (const auto& key : {rec::fit_da1, rec::fit_db1, rec::fit_fa1, rec::fit_fb1, rec::fit_v1})
      dic_alloc(key, kf);
  }

  // First-order densities: alpha sets, then (open shell) beta sets.
  const int occ[2] = {na, nb};
  std::vector<double> D1(master ? spins * k * m : 0);
  // Node 0's orbitals when D1 is formed here: per spin C, then the k sets C1 (the caller's, or
  // read into `own_orbitals`).
  std::vector<double> own_orbitals;
  const double* orbitals = held.orbitals;
  i64 orbitals_size = 0;
  // D1 in the host area when the nodes formed it there: the fit takes its elements from there.
  const double* shared_D1 = nullptr;
  if (use_d1) {
    if (master) {
      dic_read(rec::da1.name, 0, D1.data(), 8 * k * m);
      if (!closed) dic_read(rec::db1.name, 0, D1.data() + k * m, 8 * k * m);
    }
  } else {
    // Node 0 reads the orbitals, then (open shell) the beta ones: per spin C, then the k sets C1.
    for (int s = 0; s < spins; ++s) orbitals_size += (k + 1) * i64{n} * occ[s];
    if (master && orbitals == nullptr) {
      own_orbitals.resize(orbitals_size);
      for (i64 s = 0, at = 0; s < spins; at += (k + 1) * i64{n} * occ[s], ++s) {
        const i64 block = i64{n} * occ[s];
        dic_read(s == 0 ? rec::orbitals_ca.name : rec::orbitals_cb.name, 0,
                 own_orbitals.data() + at, 8 * block);
        dic_read(s == 0 ? rec::ca1.name : rec::cb1.name, 0, own_orbitals.data() + at + block,
                 8 * k * block);
      }
      orbitals = own_orbitals.data();
    }
    // On one host every node forms its share of the columns of D1 from the orbitals in the host
    // area and writes them there; else node 0 forms them all. A step's orbitals are in its area
    // already (node 0's `orbitals` point there), and its settings or the caller's message after
    // the last build told the nodes so.
    double* area = nullptr;
    double* source_area = nullptr;
    double* d1_area = nullptr;
    if (step != nullptr) {
      area = step->area;
      if (area != nullptr) {
        source_area = area + step->orbitals_at;
        d1_area = area + step->d1_at;
      }
    } else {
      area = mp_nodes() > 1 ? mp_host_area(orbitals_size + spins * k * m) : nullptr;
      if (area != nullptr) {
        if (master) vec_copy(area, orbitals, orbitals_size);
        mp_host_area_fence();
        source_area = area;
        d1_area = area + orbitals_size;
      }
    }
    if (area != nullptr || master) {
      const double* source = area != nullptr ? source_area : orbitals;
      double* out = area != nullptr ? d1_area : D1.data();
      const auto [c0, c1] =
          area != nullptr ? triangle_columns(n, mp_nodes(), mp_node()) : std::pair<int, int>{0, n};
      for (i64 s = 0, at = 0; s < spins; at += (k + 1) * i64{n} * occ[s], ++s)
        first_order_density_columns(source + at, n, occ[s], k, c0, c1, out + s * k * m);
    }
    if (area != nullptr) {
      mp_host_area_fence();
      shared_D1 = d1_area;
      // The contraction of the held integrals takes D1 from the area; the other fits read node
      // 0's copy.
      if (master && !(fit.stored() && !fit.overlap())) vec_copy(D1.data(), d1_area, spins * k * m);
    }
  }

  // Fit of the first-order densities.
  const int count = spins * k;
  std::vector<double> own_c1(master && step == nullptr ? 2 * kf : 0), g1(master ? 2 * kf : 0),
      q1(count);
  std::vector<double>& c1 = step != nullptr ? step->c1 : own_c1;
  scf_fit_densities(fit, *basis, *fit_basis, D1.data(), count, cutij, exact_coulomb, c1.data(),
                    g1.data(), q1.data(), shared_D1);
  std::vector<double> c1tot(master ? kf : 0), e(master ? kf : 0);
  if (master) {
    if (closed) {
      vec_copy(c1.data() + kf, c1.data(), kf);
      vec_copy(g1.data() + kf, g1.data(), kf);
    }
    vec_copy(c1tot.data(), c1.data(), kf);
    vec_axpy(c1tot.data(), c1.data() + kf, 1.0, kf);
    if (step == nullptr) {
      dic_write(rec::fit_da1.name, 0, c1.data(), 8 * kf);
      dic_write(rec::fit_db1.name, 0, c1.data() + kf, 8 * kf);
    }
    if (fit.overlap() && exact_coulomb) {
      vec_copy(e.data(), g1.data(), kf);
      vec_axpy(e.data(), g1.data() + kf, 1.0, kf);
      if (step == nullptr) dic_write(rec::fit_v1.name, 0, e.data(), 8 * kf);
    }
  }

  // Exchange-correlation response of the fitted first-order densities.
  std::vector<double> own_f1(master && step == nullptr ? 2 * kf : 0);
  std::vector<double>& f1 = step != nullptr ? step->f1 : own_f1;
  if (!use_d2exc && step != nullptr) {
    // The step chose the grid and read the walk's settings once.
    const xc_response_held fits{&step->xc, c1.data(), c1.data() + kf, f1.data(), f1.data() + kf};
    grid_xc_response_fit_kept(kept.response, kept.response_plans, kept.xc,
                              master ? fits : xc_response_held{&step->xc});
  } else if (!use_d2exc) {
    std::int32_t fine = 0;
    if (master) choose_response_grid(grid_spare, fine);
    grid_xc_response_fit_kept(kept.response, kept.response_plans, kept.xc);
    if (master) {
      dic_put(rec::grid_fine, fine);
      dic_read(rec::fit_fa1.name, 0, f1.data(), 8 * kf);
      dic_read(rec::fit_fb1.name, 0, f1.data() + kf, 8 * kf);
    }
  } else if (master) {
    const std::vector<double> faa = read_doubles(rec::fit_faa.name, packed_size(nf));
    mat_mult_serial(faa.data(), c1.data(), f1.data(), nf, nf, k, mode_packed, mode_dense,
                    mode_dense, 1.0, 0.0);
    if (closed) {
      vec_copy(f1.data() + kf, f1.data(), kf);
    } else {
      const std::vector<double> fab = read_doubles(rec::fit_fab.name, i64{nf} * nf);
      const std::vector<double> fbb = read_doubles(rec::fit_fbb.name, packed_size(nf));
      const double* ca1 = c1.data();
      const double* cb1 = c1.data() + kf;
      mat_mult_serial(fab.data(), cb1, f1.data(), nf, nf, k, mode_dense, mode_dense, mode_dense,
                      1.0, 1.0);
      mat_mult_serial(fbb.data(), cb1, f1.data() + kf, nf, nf, k, mode_packed, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(fab.data(), ca1, f1.data() + kf, nf, nf, k, mode_transposed, mode_dense,
                      mode_dense, 1.0, 1.0);
    }
  }

  // Potential vectors: the Coulomb part of 'S' is g1 - V c1 with the exact
  // second derivative (d2svs 0), else the potential V c1 of the fit alone.
  if (fit.overlap()) {
    if (master && !exact_coulomb) vec_fill(e.data(), 0.0, kf);
    scf_fit_coulomb_residual(*fit_basis, c1tot.data(), e.data(), k);
    if (master && !exact_coulomb) vec_scale(e.data(), -1.0, kf);
  } else if (master) {
    vec_copy(e.data(), c1tot.data(), kf);
  }
  std::vector<double> u(2 * k);
  if (master) {
    // A closed shell's beta vectors are its alpha ones (grid_xc_response_fit copies them).
    scf_fit_potentials(fit, f1.data(), e.data(), k, u.data(), closed ? k : 2 * k);
    if (closed) {
      vec_copy(f1.data() + kf, f1.data(), kf);
      std::copy(u.begin(), u.begin() + k, u.begin() + k);
    }
    if (step == nullptr) {
      dic_write(rec::fit_fa1.name, 0, f1.data(), 8 * kf);
      dic_write(rec::fit_fb1.name, 0, f1.data() + kf, 8 * kf);
    }
  }

  // First-order Fock matrices, alpha sets then (open shell) beta sets.
  std::vector<double> F1(master ? count * m : 0);
  if (fit.overlap()) {
    if (exact_coulomb) {
      scf_fit_coulomb_matrix_plain(fit, *basis, *fit_basis, F1.data(), c1tot.data(), k, cutij);
      if (master && !closed) vec_copy(F1.data() + k * m, F1.data(), k * m);
    }
    int3c_overlap_fit_matrix(*basis, *fit_basis, F1.data(), f1.data(), u.data(), count, cutij);
  } else {
    scf_fit_coulomb_matrix(fit, *basis, *fit_basis, F1.data(), f1.data(), count, cutij);
  }

  // The work records go before the outputs are written, so that an output record created
  // here does not sit above them in the store.
  if (master && created)
    for (const auto& key : {rec::fit_v1, rec::fit_fb1, rec::fit_fa1, rec::fit_db1, rec::fit_da1})
      dic_free(key.name);

  if (use_d1) {
    if (master) {
      dic_write(rec::fa1.name, 0, F1.data(), 8 * k * m);
      dic_write(rec::fb1.name, 0, F1.data() + (closed ? 0 : k * m), 8 * k * m);
    }
  } else if (step != nullptr) {
    step->F1_area = step->area != nullptr && fit.stored() && !fit.overlap() ? step->area : nullptr;
    if (master) step->F1 = std::move(F1);
  } else {
    for (int s = 0; s < spins && master; ++s) {
      const i64 block = i64{n} * occ[s];
      std::vector<double> out(k * block);
      const double* C = orbitals + (s == 0 ? 0 : (k + 1) * i64{n} * occ[0]);
      for (int j = 0; j < k && occ[s] > 0; ++j)
        mat_mult_serial(F1.data() + (s * k + j) * m, C, out.data() + j * block, n, n, occ[s],
                        mode_packed, mode_dense, mode_dense, 1.0, 0.0);
      dic_write(s == 0 ? rec::f1ca.name : rec::f1cb.name, 0, out.data(), 8 * k * block);
    }
  }
}

} // namespace molvane
