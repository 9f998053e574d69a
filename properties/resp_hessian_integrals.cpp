// First stage of the analytic Hessian: the explicit second derivatives at fixed density and the
// first-order fit quantities at fixed density (resp_hessian.h).
//
// At fixed D the Coulomb and exchange-correlation energy depends on the nuclei through the
// three-index integrals, the metric and the grid, and through c_s = V^-1 g_s on both:
//   c_s^x = V^-1 (g_s^x - V^x c_s)                               (`da1`, `db1`)
//   d2/dxdy = sum_s g_s^xy . f_s + sum_s (c/2 - f_s)^T V^xy c_s + Exc^xy
//           + T_x^T V^-1 T_y,  T = sum_s (g_s^x - V^x c_s)
//           + sum_s [c_s^x . P_s^y + P_s^x . c_s^y],  P_s = Q_s + 1/2 K c^x - V^x (f_s - c)
// with K the exchange-correlation kernel of the fit vectors, Q_s = d v_s/dx at fixed c
// (grid_xc_first_derivatives). The fitted potentials at fixed density:
//   f_s^x = V^-1 (Q_s + K c^x - V^x (f_s - c)) + c_a^x + c_b^x          (`fa1`, `fb1`).
#include "properties/resp_hessian.h"
#include "properties/resp_hessian_util.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "dft/xc_integration/xc_gradient.h"
#include "dft/xc_integration/xc_hessian.h"
#include "integrals/one_electron/ecp_local.h"
#include "integrals/one_electron/ecp_semilocal.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/fit_metric_deriv.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdio>
#include <span>
#include <vector>

namespace molvane {
namespace {

using namespace resp_hessian_detail;

// Node 0: n doubles of a record.
std::vector<double> read_vector(std::string_view name, i64 n) {
  std::vector<double> v(n);
  dic_read(name, 0, v.data(), 8 * n);
  return v;
}

// Nuclear repulsion, overlap, kinetic, nuclear-attraction and core-potential terms, and the
// field rows: the explicit dipole derivatives d mu / dR = Z - d tr(D r)/dR.
void one_electron_terms(const resp_hessian_settings& s, const molecule& mol,
                        const basis_record& basis, double* H) {
  const bool master = mp_master();
  const i64 n = s.nbasis, m = packed_size(n), n3 = 3 * i64{s.natom};
  timer("One-Electron 2nd Derivatives", '0');
  std::vector<double> P(master ? m : 0);
  if (master) {
    std::vector<double> h3(packed_size(n3));
    nuc_repulsion(nullptr, h3.data(), mol.xyz, mol.charge, s.natom);
    vec_copy(H, h3.data(), packed_size(n3));
    dic_read_at(rec::w, 0, std::span<double>(P));
  }
  std::vector<double> dip(master ? 3 * n3 : 0);
  if (s.four == 0) {
    int1e_2nd_derivatives_c(basis, P.data(), H, s.threshold);
    if (master) dic_read_at(rec::d, 0, std::span<double>(P));
    int1e_2nd_derivatives_d(basis, P.data(), H, s.threshold);
    int1e_nuclear_attraction_2nd_derivatives_b(mol, basis, P.data(), H, s.threshold);
    int1e_2nd_derivatives(basis, P.data(), dip.data(), s.threshold);
  } else {
    // The metric S~, the kinetic-type T~ and V + G/4, and the combined dipoles D~ of the
    // field operator.
    int1e_rel_2nd_derivatives(basis, P.data(), H, 1, s.threshold);
    if (master) dic_read_at(rec::d, 0, std::span<double>(P));
    int1e_rel_2nd_derivatives_b(basis, P.data(), H, 1, s.threshold);
    int1e_nuclear_attraction_2nd_derivatives(mol, basis, P.data(), H, 1, s.threshold);
    int1e_rel_dipole_derivatives(basis, P.data(), dip.data(), s.threshold);
  }
  if (master)
    for (int f = 0; f < 3; ++f) {
      double* row = H + packed_slot(n3 + f, 0);
      for (i64 c = 0; c < n3; ++c) row[c] = -dip[f * n3 + c];
      for (int a = 0; a < s.natom; ++a) row[3 * a + f] += mol.charge[a];
      for (int g = 0; g <= f; ++g) row[n3 + g] = 0.0;
    }
  timer("One-Electron 2nd Derivatives", 'r');
  if (s.necp == 0) return;
  timer("ECP 2nd Derivatives", '0');
  const std::vector<ecp_entry> entries = ecp_load_entries(rec::ecp.name, s.natom);
  ecp_2nd_derivatives(entries, basis, P.data(), H);
  ecp_local_2nd_derivatives(entries, basis, P.data(), H);
  timer("ECP 2nd Derivatives", 'r');
}

// The Coulomb and exchange-correlation terms; writes the fit-space records.
void coulomb_xc_terms(const resp_hessian_settings& s, const molecule& mol, basis_record& basis,
                      basis_record& fit, const grid_record& grid, double* H) {
  const bool master = mp_master();
  const bool closed = s.closed != 0;
  const int k = s.spins();
  const i64 n = s.nbasis, m = packed_size(n), nf = s.nfit, n3 = 3 * i64{s.natom};
  const i64 block = n3 * nf; // one spin's 3N fit vectors
  // Node 0: c_a, c_b, c, f_a, f_b, the partition density.
  std::vector<double> ca, cb, c, fa, fb, atomic;
  if (master) {
    ca = read_vector(rec::fit_da.name, nf);
    cb = closed ? ca : read_vector(rec::fit_db.name, nf);
    c.resize(nf);
    for (i64 i = 0; i < nf; ++i) c[i] = ca[i] + cb[i];
    fa = read_vector(rec::fit_fa.name, nf);
    fb = closed ? fa : read_vector(rec::fit_fb.name, nf);
    atomic = read_vector(rec::atomic_d.name, nf);
  }
  // Densities: D (closed) or Da, Db.
  std::vector<double> D(master ? k * m : 0);
  if (master) {
    if (closed) {
      dic_read_at(rec::d, 0, std::span<double>(D));
    } else {
      dic_read_at(rec::da, 0, std::span<double>(D.data(), m));
      dic_read_at(rec::db, 0, std::span<double>(D.data() + m, m));
    }
  }
  // On every node: the kernels tell given from absent arrays by their pointers.
  std::vector<double> coef(2 * nf), right(2 * nf);

  timer("Coulomb-type 2nd Derivatives", '0');
  if (master) {
    vec_copy(coef.data(), fa.data(), nf);
    vec_copy(coef.data() + nf, fb.data(), nf);
  }
  if (s.four == 0)
    int3c_coulomb_fit_2nd_derivatives_b(basis, fit, H, D.data(), coef.data(), k, s.threshold);
  else
    int3c_coulomb_fit_2nd_derivatives(basis, fit, H, D.data(), coef.data(), k, 1, s.threshold);
  if (master)
    for (int sp = 0; sp < k; ++sp) {
      const std::vector<double>& f = sp == 0 ? fa : fb;
      for (i64 i = 0; i < nf; ++i) coef[sp * nf + i] = 0.5 * c[i] - f[i];
      vec_copy(right.data() + sp * nf, closed ? c.data() : (sp == 0 ? ca : cb).data(), nf);
    }
  fit2c_metric_hessian(fit, coef.data(), right.data(), H, k);
  timer("Coulomb-type 2nd Derivatives", 'r');

  grid_xc_second_derivatives(mol, fit, grid, ca.data(), cb.data(), atomic.data(), H, s.functional,
                             1, s.closed);

  // First-order fit vectors at fixed density: A_s = g_s^x - V^x c_s (spin densities).
  timer("Coulomb-type 1st Derivatives", '0');
  std::vector<double> A(master ? k * block : 0);
  if (master && closed) vec_scale(D.data(), 0.5, m);
  if (s.four == 0)
    int3c_coulomb_fit_1st_derivatives_b(basis, fit, A.data(), D.data(), k, s.threshold);
  else
    int3c_coulomb_fit_1st_derivatives(basis, fit, A.data(), D.data(), k, 1, s.threshold);
  if (master)
    for (int sp = 0; sp < k; ++sp)
      for (i64 i = 0; i < nf; ++i) coef[sp * nf + i] = -(sp == 0 ? ca : cb)[i];
  fit2c_metric_deriv_apply(fit, coef.data(), A.data(), k);
  timer("Coulomb-type 1st Derivatives", 'r');

  std::vector<double> d1(master ? 2 * block : 0); // c_a^x, c_b^x
  if (master) {
    // T = A_a + A_b; H += T^T V^-1 T.
    std::vector<double> T(block);
    vec_copy(T.data(), A.data(), block);
    vec_axpy(T.data(), A.data() + (closed ? 0 : block), 1.0, block);
    vec_copy(d1.data(), A.data(), k * block);
    resp_fit_solve(d1.data(), static_cast<int>(nf), k * static_cast<int>(n3));
    if (closed) vec_copy(d1.data() + block, d1.data(), block);
    std::vector<double> dt(block);
    vec_copy(dt.data(), d1.data(), block);
    vec_axpy(dt.data(), d1.data() + block, 1.0, block);
    for (i64 x = 0; x < n3; ++x)
      for (i64 y = 0; y <= x; ++y)
        H[packed_slot(x, y)] += 0.5 * (vec_dot(dt.data() + x * nf, T.data() + y * nf, nf) +
                                       vec_dot(T.data() + x * nf, dt.data() + y * nf, nf));
  }
  std::vector<double>().swap(A);

  // Kernel matrices of the fitted density.
  const i64 tri = packed_size(nf);
  std::vector<double> kaa(master ? tri : 0), kbb(master && !closed ? tri : 0),
      kab(master && !closed ? nf * nf : 0);
  grid_xc_response_hessian(mol, fit, grid, ca.data(), cb.data(), atomic.data(), kaa.data(),
                           s.functional, -1, s.closed);
  if (!closed) {
    grid_xc_response_hessian(mol, fit, grid, ca.data(), cb.data(), atomic.data(), kbb.data(),
                             s.functional, 1, 0);
    grid_xc_response_hessian(mol, fit, grid, ca.data(), cb.data(), atomic.data(), kab.data(),
                             s.functional, 0, 0);
  }

  // P_s = K c^x (both spins' columns).
  std::vector<double> P(master ? 2 * block : 0);
  if (master) {
    resp_mult(kaa.data(), mode_packed, d1.data(), mode_dense, P.data(), nf, nf, n3, 1.0, 0.0);
    if (closed) {
      vec_copy(P.data() + block, P.data(), block);
    } else {
      resp_mult(kab.data(), mode_dense, d1.data() + block, mode_dense, P.data(), nf, nf, n3, 1.0,
                1.0);
      resp_mult(kbb.data(), mode_packed, d1.data() + block, mode_dense, P.data() + block, nf, nf,
                n3, 1.0, 0.0);
      resp_mult(kab.data(), mode_transposed, d1.data(), mode_dense, P.data() + block, nf, nf, n3,
                1.0, 1.0);
    }
  }

  // Q_s = dv_s/dx at fixed c, then Q_s += K c^x - V^x (f_s - c).
  std::vector<double> Q(master ? 2 * block : 0);
  grid_xc_first_derivatives(mol, fit, grid, ca.data(), cb.data(), atomic.data(), Q.data(),
                            Q.data() + block, s.functional, 1, s.closed);
  timer("Coulomb-type 1st Derivatives", '0');
  if (master) {
    if (closed) vec_copy(Q.data() + block, Q.data(), block);
    vec_axpy(Q.data(), P.data(), 1.0, 2 * block);
    for (int sp = 0; sp < 2; ++sp) {
      const std::vector<double>& f = sp == 0 ? fa : fb;
      for (i64 i = 0; i < nf; ++i) coef[sp * nf + i] = c[i] - f[i];
    }
  }
  fit2c_metric_deriv_apply(fit, coef.data(), Q.data(), closed ? 1 : 2);
  timer("Coulomb-type 1st Derivatives", 'r');

  if (!master) return;
  if (closed) vec_copy(Q.data() + block, Q.data(), block);
  // H += sum_s c_s^x . (Q_s - 1/2 P_s)^y + transpose.
  for (int sp = 0; sp < 2; ++sp) {
    const double* d = d1.data() + sp * block;
    double* p = P.data() + sp * block;
    const double* q = Q.data() + sp * block;
    for (i64 i = 0; i < block; ++i) p[i] = q[i] - 0.5 * p[i];
    for (i64 x = 0; x < n3; ++x)
      for (i64 y = 0; y <= x; ++y)
        H[packed_slot(x, y)] +=
            vec_dot(d + x * nf, p + y * nf, nf) + vec_dot(p + x * nf, d + y * nf, nf);
  }
  // fa1, fb1 = V^-1 Q_s + c_a^x + c_b^x.
  resp_fit_solve(Q.data(), static_cast<int>(nf), 2 * static_cast<int>(n3));
  for (int sp = 0; sp < 2; ++sp) {
    vec_axpy(Q.data() + sp * block, d1.data(), 1.0, block);
    vec_axpy(Q.data() + sp * block, d1.data() + block, 1.0, block);
  }
  const i64 np = s.np();
  resp_zero_record(rec_da1, np * nf);
  resp_zero_record(rec_db1, np * nf);
  resp_zero_record(rec_fa1, np * nf);
  resp_zero_record(rec_fb1, np * nf);
  dic_write(rec_da1, 0, d1.data(), 8 * block);
  dic_write(rec_db1, 0, d1.data() + block, 8 * block);
  dic_write(rec_fa1, 0, Q.data(), 8 * block);
  dic_write(rec_fb1, 0, Q.data() + block, 8 * block);
  resp_zero_record(rec_faa, tri);
  dic_write(rec_faa, 0, kaa.data(), 8 * tri);
  if (!closed) {
    resp_zero_record(rec_fbb, tri);
    dic_write(rec_fbb, 0, kbb.data(), 8 * tri);
    resp_zero_record(rec_fab, nf * nf);
    dic_write(rec_fab, 0, kab.data(), 8 * nf * nf);
  }
}

} // namespace

void resp_hessian_integrals(const resp_hessian_settings& s) {
  const bool master = mp_master();
  if (master) {
    std::printf("\n -----------------------------------------\n ANALYTIC SECOND DERIVATIVES OF "
                "SCF ENERGY\n -----------------------------------------\n");
    std::fflush(stdout);
  }
  timer("ANALYTIC SECOND DERIVATIVES", '0');
  timer("ANALYTIC SECOND DERIVATIVES", '-');
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const i64 np = s.np();
  std::vector<double> H(master ? packed_size(np) : 0, 0.0);
  one_electron_terms(s, *mol, *basis, H.data());
  coulomb_xc_terms(s, *mol, *basis, *fit, *grid, H.data());
  if (master) {
    dic_alloc(rec::hessian.name, 8 * packed_size(np));
    dic_write_at(rec::hessian, 0, std::span<const double>(H));
  }
}

} // namespace molvane
