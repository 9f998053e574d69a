#include "correlation/cis/cis_relax.h"

#include "integrals/two_electron/sint_fock.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/resp_solvers.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/orbital_gaps.h"

#include <algorithm>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;
using matrix = std::vector<double>; // dense column-major

// Records of this stage: the right-hand sides go to YCIS and the solutions to XCIS (cis_run's
// records, free by now); the subspace records are its own, created and freed here.
constexpr std::string_view rhs_record = "YCIS", solution_record = "XCIS", trial_record = "cis.ZT",
                           product_record = "cis.ZP", inverse_gaps = "cis.Zd",
                           subspace_record = "cis.ZH", projection_record = "cis.ZR";
constexpr std::string_view vectors_record = "TCIS", fock[2] = {"FaT", "FbT"},
                           zdensity[2] = {"DaX", "DbX"};

// C := alpha op(A) op(B) + beta C on node 0 (A n x k, B k x m after op).
void mult(const double* a, bool ta, const double* b, bool tb, double* c, int n, int k, int m,
          double alpha = 1.0, double beta = 0.0) {
  mat_mult_serial(a, b, c, n, k, m, ta ? mode_transposed : mode_dense,
                  tb ? mode_transposed : mode_dense, mode_dense, alpha, beta);
}

// L^T M R for the n x n M, L n x nl, R n x nr.
matrix sandwich(const double* l, const double* m, const double* r, int n, int nl, int nr) {
  matrix t(i64{n} * nr), out(i64{nl} * nr);
  mult(m, false, r, false, t.data(), n, n, nr);
  mult(l, true, t.data(), false, out.data(), nl, n, nr);
  return out;
}

// alpha L M R^T added into the n x n `out` (L n x p, M p x q, R n x q).
void expand(double* out, const double* l, const double* m, const double* r, int n, int p, int q,
            double alpha) {
  matrix t(i64{n} * q);
  mult(l, false, m, false, t.data(), n, p, q);
  mult(t.data(), false, r, true, out, n, q, n, alpha, 1.0);
}

// Packed (M + M^T) s (symmetric: packed M s).
void pack(double* out, const double* m, int n, double s, bool symmetrise) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      out[packed_slot(i, j)] =
          s * (symmetrise ? m[i64{j} * n + i] + m[i64{i} * n + j] : m[i64{j} * n + i]);
}

// Node 0: slot j of a record of packed or dense matrices.
matrix read_slot(std::string_view name, i64 size, int j) {
  matrix m(size);
  dic_read(name, 8 * j * size, m.data(), 8 * size);
  return m;
}

// The packed matrix as a dense one.
matrix unpack(const double* p, int n) {
  matrix m(i64{n} * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) m[i64{j} * n + i] = m[i64{i} * n + j] = p[packed_slot(i, j)];
  return m;
}

// The two-electron matrices of the packed densities in `dens` slots 0 .. k-1 into the FaT/FbT
// slots (packed).
void fock_of(const cis_run_layout& c, const cis_names& r, std::string_view da, std::string_view db,
             int k) {
  timed_step step("Fock Matrix");
  if (c.restricted)
    sint_fock_closed(fock[0], da, r.integrals, c.n, k);
  else
    sint_fock_open(fock[0], fock[1], da, db, r.integrals, c.n, k);
}

// Node 0, steps of one state and spin before the Z-vector equations: P to the difference-density
// record, the first part of W (returned, packed) and the first part of L into `lagrangian`.
matrix lagrangian_first(const cis_block& b, const double* x, const double* g, int n, double* l1,
                        double* p_packed) {
  const int no = b.no, nv = b.nv;
  const double *co = b.c_occ.data(), *cv = b.c_virt.data();
  const matrix lx = sandwich(cv, g, co, n, nv, no), foo = sandwich(co, g, co, n, no, no),
               fvv = sandwich(cv, g, cv, n, nv, nv);
  matrix z1(i64{nv} * no), w(i64{n} * n), poo(i64{no} * no), pvv(i64{nv} * nv), p(i64{n} * n);
  mult(x, false, foo.data(), true, z1.data(), nv, no, no, -1.0);
  expand(w.data(), cv, z1.data(), co, n, nv, no, 1.0);
  vec_copy(l1, z1.data(), i64{nv} * no);
  mult(fvv.data(), true, x, false, l1, nv, nv, no, 1.0, 1.0);
  mult(x, true, x, false, poo.data(), no, nv, no, -1.0);
  mult(x, false, x, true, pvv.data(), nv, no, nv);
  expand(p.data(), co, poo.data(), co, n, no, no, 1.0);
  expand(p.data(), cv, pvv.data(), cv, n, nv, nv, 1.0);
  pack(p_packed, p.data(), n, 1.0, false);
  // O and V, then W := sym(C_v Z1 C_o^T) - 1/2 C_o O C_o^T - 1/2 C_v V C_v^T.
  matrix o(poo), v(pvv);
  for (int i = 0; i < no; ++i)
    for (int k = 0; k < no; ++k) o[i64{k} * no + i] *= b.e_occ[i] + b.e_occ[k];
  for (int a = 0; a < nv; ++a)
    for (int e = 0; e < nv; ++e) v[i64{e} * nv + a] *= b.e_virt[a] + b.e_virt[e];
  mult(lx.data(), true, x, false, o.data(), no, nv, no, 1.0, 1.0);
  mult(x, true, lx.data(), false, o.data(), no, nv, no, 1.0, 1.0);
  mult(lx.data(), false, x, true, v.data(), nv, no, nv, 1.0, 1.0);
  mult(x, false, lx.data(), true, v.data(), nv, no, nv, 1.0, 1.0);
  matrix wt(w.size());
  mat_add_transpose(wt.data(), w.data(), 0.0, 1.0, n);
  vec_axpy(w.data(), wt.data(), 1.0, i64{n} * n);
  expand(w.data(), co, o.data(), co, n, no, no, -0.5);
  expand(w.data(), cv, v.data(), cv, n, nv, nv, -0.5);
  return w;
}

} // namespace

bool cis_relax(const cis_names& r, const cis_run_layout& c, std::span<const cis_block> blocks,
               std::span<const double> weights, double threshold) {
  const bool master = mp_master();
  const int n = c.n, nst = c.nstates, spins = c.restricted ? 1 : 2;
  const i64 l = c.l, nn = i64{n} * n, npair = packed_size(n);
  const std::string_view diff[2] = {r.dan, r.dbn}, wrec[2] = {r.wa, r.wb};

  // Steps before the Z-vector equations: P_j to DaN/DbN, W in node 0's memory, L_j to YCIS.
  std::vector<matrix> w(master ? nst * spins : 0);
  if (master) {
    matrix x(l), rhs(l), pp(npair);
    for (int j = 0; j < nst; ++j) {
      dic_read(vectors_record, 8 * j * l, x.data(), 8 * l);
      for (int s = 0; s < spins; ++s) {
        const cis_block& b = blocks[s];
        matrix g = read_slot(fock[s], nn, j);
        matrix gt(nn);
        mat_add_transpose(gt.data(), g.data(), 0.0, 1.0, n); // G stored by rows
        w[j * spins + s] = lagrangian_first(b, x.data() + b.offset, gt.data(), n,
                                            rhs.data() + b.offset, pp.data());
        dic_write(diff[s], 8 * j * npair, pp.data(), 8 * npair);
      }
      dic_write(rhs_record, 8 * j * l, rhs.data(), 8 * l);
    }
  }
  fock_of(c, r, r.dan, r.dbn, nst);
  if (master) {
    matrix rhs(l);
    for (int j = 0; j < nst; ++j) {
      dic_read(rhs_record, 8 * j * l, rhs.data(), 8 * l);
      for (int s = 0; s < spins; ++s) {
        const cis_block& b = blocks[s];
        const matrix g = unpack(read_slot(fock[s], npair, j).data(), n);
        const matrix lg = sandwich(b.c_virt.data(), g.data(), b.c_occ.data(), n, b.nv, b.no);
        vec_axpy(rhs.data() + b.offset, lg.data(), 1.0, b.size());
        const matrix goo = sandwich(b.c_occ.data(), g.data(), b.c_occ.data(), n, b.no, b.no);
        expand(w[j * spins + s].data(), b.c_occ.data(), goo.data(), b.c_occ.data(), n, b.no, b.no,
               -1.0);
      }
      dic_write(rhs_record, 8 * j * l, rhs.data(), 8 * l);
    }
  }

  // The Z-vector equations of all states in one subspace.
  const int cap = c.limit;
  if (master) {
    dic_alloc(trial_record, 8 * cap * l);
    dic_alloc(product_record, 8 * cap * l);
    dic_alloc(inverse_gaps, 8 * l);
    dic_alloc(subspace_record, 8 * packed_size(cap));
    dic_alloc(projection_record, 8 * i64{cap} * nst);
    matrix d(l), zero(nst * l, 0.0);
    for (const cis_block& b : blocks) {
      gap_mult(d.data() + b.offset, nullptr, b.e_occ.data(), b.e_virt.data(), b.no, b.nv);
      for (i64 q = 0; q < b.size(); ++q) d[b.offset + q] = 1.0 / d[b.offset + q];
    }
    dic_write(inverse_gaps, 0, d.data(), 8 * l);
    dic_write(solution_record, 0, zero.data(), 8 * nst * l);
  }
  std::vector<double> x_norms(nst), r_norms(nst);
  int m_old = 0, m_new = 0, iteration = 0;
  const auto solve = [&] {
    resp_subspace_linear(solution_record, rhs_record, trial_record, product_record, inverse_gaps,
                         subspace_record, projection_record, x_norms, r_norms, threshold, nullptr,
                         m_old, m_new, nst, l);
  };
  solve();
  bool converged = true;
  while (m_new > 0) {
    for (int f = m_old; f < m_old + m_new; f += nst) {
      const int k = std::min(nst, m_old + m_new - f);
      cis_densities(blocks, zdensity, trial_record, l, n, f, k, true);
      fock_of(c, r, zdensity[0], zdensity[1], k);
      cis_products(blocks, fock, true, trial_record, product_record, l, n, f, k);
    }
    solve();
    cis_print_iteration(iteration++, m_old, {}, r_norms);
    if (m_new > 0 && m_old + m_new + nst > cap) {
      converged = false;
      if (master)
        std::printf(" Z-vector equations not converged: the subspace reached its limit of %d "
                    "vectors (largest residual %.1e)\n",
                    cap, *std::max_element(r_norms.begin(), r_norms.end()));
      break;
    }
  }

  // The relaxed difference densities and energy-weighted matrices, and the weighted density.
  cis_densities(blocks, zdensity, solution_record, l, n, 0, nst, true);
  fock_of(c, r, zdensity[0], zdensity[1], nst);
  if (master) {
    const double half = c.restricted ? 0.5 : 1.0;
    matrix z(l), total(npair, 0.0), pp(npair);
    double weight_sum = 0.0;
    for (int j = 0; j < nst; ++j) weight_sum += weights[j];
    for (int s = 0; s < spins; ++s) {
      const cis_block& b = blocks[s];
      matrix ref(i64{n} * n);
      mult(b.c_occ.data(), false, b.c_occ.data(), true, ref.data(), n, b.no, n,
           c.restricted ? 2.0 : 1.0);
      pack(pp.data(), ref.data(), n, weight_sum, false);
      vec_axpy(total.data(), pp.data(), 1.0, npair);
    }
    for (int j = 0; j < nst; ++j) {
      dic_read(solution_record, 8 * j * l, z.data(), 8 * l);
      for (int s = 0; s < spins; ++s) {
        const cis_block& b = blocks[s];
        matrix p = read_slot(diff[s], npair, j);
        const matrix dz = read_slot(zdensity[s], npair, j);
        vec_axpy(p.data(), dz.data(), 1.0, npair);
        vec_scale(p.data(), half, npair);
        dic_write(diff[s], 8 * j * npair, p.data(), 8 * npair);
        vec_axpy(total.data(), p.data(), (c.restricted ? 2.0 : 1.0) * weights[j], npair);

        matrix& wj = w[j * spins + s];
        const matrix g = unpack(read_slot(fock[s], npair, j).data(), n);
        const matrix goo = sandwich(b.c_occ.data(), g.data(), b.c_occ.data(), n, b.no, b.no);
        expand(wj.data(), b.c_occ.data(), goo.data(), b.c_occ.data(), n, b.no, b.no, -1.0);
        matrix ze(z.begin() + b.offset, z.begin() + b.offset + b.size());
        for (int i = 0; i < b.no; ++i) vec_scale(ze.data() + i64{i} * b.nv, b.e_occ[i], b.nv);
        matrix t(i64{n} * n);
        expand(t.data(), b.c_virt.data(), ze.data(), b.c_occ.data(), n, b.nv, b.no, 1.0);
        pack(pp.data(), wj.data(), n, half, false);
        matrix ps(npair);
        pack(ps.data(), t.data(), n, -half, true);
        vec_axpy(pp.data(), ps.data(), 1.0, npair);
        dic_write(wrec[s], 8 * j * npair, pp.data(), 8 * npair);
      }
    }
    dic_write(r.d, 0, total.data(), 8 * npair);
    for (std::string_view name :
         {projection_record, subspace_record, inverse_gaps, product_record, trial_record})
      dic_free(name);
  }
  int flag = converged ? 1 : 0;
  mp_bcast(&flag, 1);
  return flag != 0;
}

} // namespace molvane
