#include "correlation/mp2/ri/rimp2_relax.h"

#include "correlation/mp2/ri/ri_gradient_density.h"
#include "correlation/mp2/stored/mp2_dense.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_direct.h"
#include "scf/scf_ri_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;
using mp2_dense::gemm;

// One spin: its records (`tag` 'a' or 'b'), counts and node 0's orbitals and energies.
struct spin {
  std::string C, e, Da, p, Pmv, Rmn, Rmo, Rmv, Y, Dn, Fn, Pmn;
  int na = 0, nv = 0;
  vec U, eps;
};

spin make_spin(char tag, std::string_view C, std::string_view e, std::string_view Da,
               std::string_view Rmn, int n, int na) {
  const std::string t(1, tag), o = tag == 'a' ? "a" : "b";
  spin s{std::string(C),
         std::string(e),
         std::string(Da),
         "ri.p" + t,
         "ri.Pmv" + t,
         std::string(Rmn),
         "ri.Rm" + o + o,
         "ri.Rmv" + t,
         "ri.Y" + t,
         "ri.Dn" + t,
         "ri.Fn" + t,
         "ri.Pmn" + t,
         na,
         n - na,
         {},
         {}};
  return s;
}

struct relax_case {
  rimp2_relax_names r;
  scf_ri_integrals ints;
  int n, nc, nfit;
  double x; // 1/2: one spin standing for both; 1: unrestricted
  std::vector<spin> spins;
  const rimp2_relax_hooks* hooks = nullptr;
  i64 length() const {
    i64 l = 0;
    for (const spin& s : spins) l += i64{s.na} * s.nv;
    return l;
  }
};

vec read(std::string_view name, i64 count) {
  vec v(count);
  if (count > 0) dic_read(name, 0, v.data(), 8 * count);
  return v;
}

scf_ri_direct_names direct_names(const rimp2_relax_names& r) {
  return {r.molecule, r.basis, r.fit_basis, r.plan, r.neighbours};
}

// Collective: J of the packed densities A + B into node 0's packed record J.
void coulomb(const relax_case& c, std::string_view J, std::string_view A, std::string_view B) {
  const timed_step t("Coulomb  Matrix");
  if (c.ints.direct != 0)
    scf_ri_coulomb_direct(J, A, B, c.r.DJ, c.r.dJ, c.r.metric, direct_names(c.r), c.n, c.nfit,
                          c.ints.four, c.ints.threshold);
  else
    scf_ri_coulomb(J, A, B, c.r.index, c.r.data, c.r.metric, {});
}

// Collective: rows first .. first + count - 1 of node 0's N x N record Y gain
// sum_j sum_m X(m|j o) (m|j mu) for the (m|no) record X of the spin's integrals (direct: through
// the spin's F record, whose rows are work here).
void add_contraction(const relax_case& c, const spin& s, std::string_view X, std::string_view Y,
                     int first, int count) {
  if (c.ints.direct == 0) {
    ri_transform_mno_to_mnn_mp2(X, c.r.index, c.r.data, Y, first, count);
    return;
  }
  scf_ri_direct_pass(X, s.Fn, direct_names(c.r), 0, count, 0, c.ints.four, c.ints.threshold);
  if (!mp_master()) return;
  const i64 size = i64{count} * c.n;
  vec y = read(s.Fn, size), rows(size);
  dic_read(Y, 8 * i64{first} * c.n, rows.data(), 8 * size);
  for (i64 k = 0; k < size; ++k) rows[k] += y[k];
  dic_write(Y, 8 * i64{first} * c.n, rows.data(), 8 * size);
}

// Collective: the first `count` rows of node 0's record F := -sum_j sum_(m,n) (V^-1)_blk[m][n]
// X(n|j o) (m|j mu), V^-1 restricted to each block's fitting functions (direct: X is replaced
// by V^-1_blk X on the way).
void exchange(const relax_case& c, std::string_view F, std::string_view X, int count) {
  const timed_step t("Exchange Matrix");
  if (c.ints.direct == 0) {
    ri_exchange_block_fit(F, c.r.index, c.r.data, X, c.r.metric, 0, count);
    return;
  }
  ri_apply_block_metric(X, c.r.metric, count);
  scf_ri_direct_pass(X, F, direct_names(c.r), 0, count, 0, c.ints.four, c.ints.threshold);
  if (!mp_master()) return;
  vec f = read(F, i64{count} * c.n);
  for (double& v : f) v = -v;
  dic_write(F, 0, f.data(), 8 * i64(f.size()));
}

// Collective, integral-direct form of the separable gradient density of the reference total
// density D0 (node 0's record) and the relaxed D: with c0, c2 = V^-1 gamma of D0 and 2 D - D0
// the packed record gains -1/4 (c0 c2^T + c2 c0^T), and node 0 leaves DJ = (D, D0) and
// dJ = (c0, (c2 - c0) / 2), whose sum_s dJ_s . d gamma(DJ_s) / dR is the three-index term of the
// gradient (coulomb_type_gradient_fit with two densities).
void coulomb_gradient_direct(const relax_case& c, std::string_view D0) {
  const i64 p = packed_size(c.n), M = c.nfit;
  vec d0, d;
  if (mp_master()) {
    d0 = read(D0, p);
    d = read(c.r.D, p);
    vec both = d0;
    for (i64 k = 0; k < p; ++k) both.push_back(2 * d[k] - d0[k]);
    dic_write(c.r.DJ, 0, both.data(), 8 * 2 * p);
  }
  scf_ri_density_to_fit_direct(c.r.dJ, c.r.DJ, direct_names(c.r), 2, c.ints.four, c.ints.threshold);
  if (!mp_master()) return;
  const vec gamma = read(c.r.dJ, 2 * M);
  vec v(2 * M);
  scf_ri_apply_inverse_metric(c.r.metric, c.nfit, gamma.data(), v.data(), 2);
  ri_fit_packed_update(c.r.packed, v.data(), v.data() + M, nullptr, c.nfit, 1);
  for (i64 k = 0; k < M; ++k) v[M + k] = 0.5 * (v[M + k] - v[k]);
  dic_write(c.r.dJ, 0, v.data(), 8 * 2 * M);
  d.insert(d.end(), d0.begin(), d0.end());
  dic_write(c.r.DJ, 0, d.data(), 8 * 2 * p);
}

// Collective: the Fock responses of node 0's dense symmetric MO spin densities dm[s]: the AO spin
// densities into the spins' Da records, J of their sum (one spin: twice it), K(D_s) U_o of each
// spin through its half-transformed density and the block exchange; node 0 returns per spin
// [U^T G_s U](p, i) for every p and occupied i (N x na, row-major).
// With `x` (every node; its data on node 0) the densities are those of the vo vector x
// (vo_densities), which the hook may use.
std::vector<vec> fock_response(const relax_case& c, const std::vector<vec>& dm,
                               const vec* x = nullptr) {
  const int n = c.n;
  // The response iterations' J in the orbital basis, when the hooks give it.
  const bool coulomb_vo = c.hooks && x && c.hooks->coulomb_vo;
  vec Jvo;
  if (mp_master())
    for (std::size_t k = 0; k < c.spins.size(); ++k) {
      const spin& s = c.spins[k];
      const vec dao = mp2_dense::mo_to_ao(s.U, dm[k], n);
      dic_write(s.Da, 0, dao.data(), 8 * packed_size(n));
      vec h(i64{n} * n);
      gemm(true, false, n, n, n, 1.0, dm[k].data(), s.U.data(), 0.0, h.data());
      dic_write(s.Dn, 0, h.data(), 8 * i64{n} * n);
    }
  if (c.hooks) {
    const spin& s = c.spins.front();
    if (x && mp_master()) {
      dic_alloc("ri.Xvo", 8 * std::max<i64>(1, c.length()));
      dic_write("ri.Xvo", 0, x->data(), 8 * c.length());
    }
    c.hooks->response(coulomb_vo ? "" : "ri.FJnn", s.Da, s.Dn, s.Fn, x ? "ri.Xvo" : "");
    if (coulomb_vo) {
      if (mp_master()) dic_alloc("ri.Jvo", 8 * std::max<i64>(1, c.length()));
      c.hooks->coulomb_vo("ri.Xvo", "ri.Jvo");
      if (mp_master()) {
        Jvo = read("ri.Jvo", c.length());
        dic_free("ri.Jvo");
      }
    }
    if (x && mp_master()) dic_free("ri.Xvo");
  } else {
    coulomb(c, "ri.FJnn", c.spins.front().Da, c.spins.back().Da);
  }
  for (const spin& s : c.spins) {
    if (c.hooks) break;
    {
      const timed_step t("Transformation (m|vo) -> (m|no)");
      ri_transform_mpo_to_mno(s.Rmo, s.Pmn, s.Rmn, s.Dn, -s.na, s.na, s.na, 0);
      ri_transform_mpo_to_mno(s.Rmv, s.Pmn, s.Rmn, s.Dn, 0, s.na, s.nv, 1);
    }
    exchange(c, s.Fn, s.Pmn, s.na);
  }
  std::vector<vec> out;
  if (!mp_master()) return out;
  vec Jd(coulomb_vo ? 0 : i64{n} * n);
  if (!coulomb_vo) mp2_dense::unpack(read("ri.FJnn", packed_size(n)).data(), Jd.data(), n);
  for (const spin& s : c.spins) {
    // G[i] = F[i] + J U_i (na x N), then U G^T (N x na).
    vec G = read(s.Fn, i64{s.na} * n), o(i64{n} * s.na);
    if (!coulomb_vo) gemm(false, false, s.na, n, n, 1.0, s.U.data(), Jd.data(), 1.0, G.data());
    gemm(false, true, n, s.na, n, 1.0, s.U.data(), G.data(), 0.0, o.data());
    if (coulomb_vo)
      for (int i = 0; i < s.na; ++i)
        for (int a = 0; a < s.nv; ++a) o[i64{s.na + a} * s.na + i] += Jvo[i64{i} * s.nv + a];
    out.push_back(std::move(o));
  }
  return out;
}

// The dense MO densities of a vo vector x (per spin, element (a, i) at i nv + a).
std::vector<vec> vo_densities(const relax_case& c, const double* x) {
  std::vector<vec> out;
  for (const spin& s : c.spins) {
    vec m(i64{c.n} * c.n, 0.0);
    for (int i = 0; i < s.na; ++i)
      for (int a = 0; a < s.nv; ++a)
        m[i64{s.na + a} * c.n + i] = m[i64{i} * c.n + s.na + a] = x[i64{i} * s.nv + a];
    out.push_back(std::move(m));
    x += i64{s.na} * s.nv;
  }
  return out;
}

// y (+)= the vo blocks of the responses g (scaled), x (optional) times the orbital-energy gaps.
void vo_blocks(const relax_case& c, const std::vector<vec>& g, double scale, const double* x,
               double* y) {
  for (std::size_t k = 0; k < c.spins.size(); ++k) {
    const spin& s = c.spins[k];
    for (int i = 0; i < s.na; ++i)
      for (int a = 0; a < s.nv; ++a) {
        const i64 t = i64{i} * s.nv + a;
        y[t] += scale * g[k][i64{s.na + a} * s.na + i] +
                (x ? (s.eps[s.na + a] - s.eps[i]) * x[t] : 0.0);
      }
    y += i64{s.na} * s.nv;
    if (x) x += i64{s.na} * s.nv;
  }
}

// Collective: A x for node 0's vo vector x (returned on node 0).
vec operator_product(const relax_case& c, const vec& x) {
  const std::vector<vec> g = fock_response(
      c, mp_master() ? vo_densities(c, x.data()) : std::vector<vec>(c.spins.size()), &x);
  vec y;
  if (!mp_master()) return y;
  y.assign(x.size(), 0.0);
  vo_blocks(c, g, 1.0, x.data(), y.data());
  return y;
}

// Node 0: the unrelaxed MO density, the energy-weighted density of the Lagrangian and the
// right-hand side of one spin from its Lagrangian Y and density diagonal p.
void lagrangian_pieces(const relax_case& c, const spin& s, vec& dm, vec& w, double* z) {
  const int n = c.n, nc = c.nc, na = s.na;
  const i64 nn = i64{n} * n;
  const vec Y = read(s.Y, nn), p = read(s.p, n);
  vec L(nn);
  gemm(false, true, n, n, n, c.x, s.U.data(), Y.data(), 0.0, L.data()); // L[p][q] = x U_p.Y_q
  const auto at = [&](int i, int j) { return L[i64{i} * n + j]; };
  dm.assign(nn, 0.0);
  w.assign(nn, 0.0);
  const auto put = [n](vec& m, int i, int j, double v) {
    m[i64{i} * n + j] = m[i64{j} * n + i] = v;
  };
  for (const auto& [first, last] : {std::pair{nc, na}, std::pair{na, n}})
    for (int i = first; i < last; ++i) {
      put(dm, i, i, c.x * p[i]);
      for (int j = first; j <= i; ++j) {
        put(w, i, j, -0.25 * (at(i, j) + at(j, i)));
        const double gap = s.eps[j] - s.eps[i];
        if (j < i) put(dm, i, j, std::abs(gap) > 1e-6 ? (at(i, j) - at(j, i)) / (2 * gap) : 0.0);
      }
    }
  for (int k = 0; k < nc; ++k)
    for (int j = nc; j < na; ++j) {
      put(dm, k, j, -0.5 * at(k, j) / (s.eps[k] - s.eps[j]));
      put(w, k, j, -0.25 * at(k, j));
    }
  for (int i = 0; i < na; ++i)
    for (int a = na; a < n; ++a) {
      put(w, a, i, -0.5 * at(i, a));
      z[i64{i} * s.nv + a - na] = 0.5 * at(i, a) - (i >= nc ? 0.5 * at(a, i) : 0.0);
    }
}

} // namespace

double rimp2_relax(const rimp2_relax_names& r, const scf_ri_integrals& ints, int n, int nc, int na,
                   int nb, int restrict, int nfit, double threshold, int gradient,
                   const rimp2_relax_hooks* hooks) {
  relax_case c{r, ints, n, nc, nfit, restrict != 0 ? 0.5 : 1.0, {}, hooks};
  const rimp2_relax_hooks lines;
  const rimp2_relax_hooks& h = hooks ? *hooks : lines;
  c.spins.push_back(make_spin('a', r.Ca, r.ea, r.Da, r.mno_a, n, na));
  if (restrict == 0) c.spins.push_back(make_spin('b', r.Cb, r.eb, r.Db, r.mno_b, n, nb));
  const i64 nn = i64{n} * n, length = c.length();
  if (mp_master()) {
    const vec zero(nn, 0.0);
    for (spin& s : c.spins) {
      for (const std::string& name : {s.Y, s.Dn}) dic_alloc(name, 8 * nn);
      dic_write(s.Y, 0, zero.data(), 8 * nn);
      s.U = read(s.C, nn);
      s.eps = read(s.e, n);
    }
    dic_alloc("ri.FJnn", 8 * packed_size(n));
    for (const spin& s : c.spins) dic_alloc(s.Fn, 8 * nn);
  }
  // Y = dE2/dC: virtual rows from the back-transformation, occupied rows from the contraction.
  if (hooks) hooks->lagrangian(c.spins.front().Y);
  for (const spin& s : c.spins) {
    if (hooks) break;
    {
      const timed_step t("Transformation (m|vo) -> (m|no)");
      ri_transform_mvo_to_mno_mp2(s.Pmv, s.Pmn, s.Rmn, s.C, s.Y, 0, s.na, s.nv);
    }
    const timed_step t("Transformation (m|no) -> (m|nn)");
    add_contraction(c, s, s.Pmn, s.Y, 0, s.na);
  }

  // The MO densities of the Lagrangian, W and the right-hand side (node 0).
  std::vector<vec> dm(c.spins.size()), w(c.spins.size());
  vec z(mp_master() ? length : 0, 0.0);
  if (mp_master())
    for (std::size_t k = 0, off = 0; k < c.spins.size(); off += c.spins[k].na * c.spins[k].nv, ++k)
      lagrangian_pieces(c, c.spins[k], dm[k], w[k], z.data() + off);
  const std::vector<vec> g0 = fock_response(c, dm);
  if (mp_master()) vo_blocks(c, g0, -1.0, nullptr, z.data());

  // A x = z by preconditioned conjugate gradients.
  timer(h.timer, '-');
  if (mp_master()) {
    std::printf("%s", h.title);
    std::fflush(stdout);
  }
  vec x(mp_master() ? length : 0, 0.0), res = z, d, q, gap(mp_master() ? length : 0, 0.0);
  if (mp_master()) {
    const vec ones(length, 1.0);
    vo_blocks(c, std::vector<vec>(c.spins.size(), vec(nn, 0.0)), 0.0, ones.data(), gap.data());
  }
  const auto precondition = [&](const vec& v) {
    vec t(v.size());
    for (i64 k = 0; k < length; ++k) t[k] = v[k] / gap[k];
    return t;
  };
  double g = mp_master() ? std::sqrt(mp2_dense::dot(res.data(), res.data(), length)) : 0.0;
  mp_bcast(&g, 1);
  double rho = 0;
  if (mp_master()) {
    q = precondition(res);
    d = q;
    rho = mp2_dense::dot(res.data(), q.data(), length);
  }
  // A step stops the iterations when it cannot be taken (curvature or preconditioned residual
  // not positive: the residual is at rounding level); the solution so far is kept.
  double stalled = 0.0;
  for (int k = 0; k < 24 && g > threshold && stalled == 0.0; ++k) {
    const vec Ad = operator_product(c, d);
    if (mp_master()) {
      const double curvature = mp2_dense::dot(d.data(), Ad.data(), length);
      if (curvature > 0 && rho > 0) {
        const double alpha = rho / curvature;
        for (i64 t = 0; t < length; ++t) x[t] += alpha * d[t], res[t] -= alpha * Ad[t];
        g = std::sqrt(mp2_dense::dot(res.data(), res.data(), length));
        q = precondition(res);
        const double next = mp2_dense::dot(res.data(), q.data(), length);
        for (i64 t = 0; t < length; ++t) d[t] = q[t] + next / rho * d[t];
        rho = next;
      } else {
        stalled = 1.0;
      }
    }
    double state[2] = {g, stalled};
    mp_bcast(state, 2);
    g = state[0], stalled = state[1];
    const double time = timer(h.timer, 't');
    if (mp_master()) {
      std::printf(h.line, k + 1, g, time);
      std::fflush(stdout);
    }
  }
  timer(h.timer, '+');
  timer(h.timer, 'r');
  if (g > threshold && mp_master()) {
    std::printf(" CPHF equations not converged: g = %12.8lf\n", g);
    std::fflush(stdout);
  }

  // The relaxed spin densities: the vo blocks x; W loses the occupied block of the Fock response
  // of the whole correlation density.
  if (mp_master()) {
    const std::vector<vec> vo = vo_densities(c, x.data());
    for (std::size_t k = 0; k < dm.size(); ++k)
      for (i64 t = 0; t < nn; ++t) dm[k][t] += vo[k][t];
  }
  const std::vector<vec> g1 = fock_response(c, dm);
  if (mp_master()) {
    vec D(packed_size(n), 0.0), W(packed_size(n), 0.0);
    const double weight = restrict != 0 ? 2.0 : 1.0;
    for (std::size_t k = 0; k < c.spins.size(); ++k) {
      const spin& s = c.spins[k];
      for (int i = 0; i < s.na; ++i)
        for (int j = 0; j < s.na; ++j) w[k][i64{i} * n + j] -= g1[k][i64{i} * s.na + j];
      // The reference, and the orbital-energy terms of the relaxed density.
      for (int i = 0; i < s.na; ++i) dm[k][i64{i} * n + i] += 1.0;
      for (int p = 0; p < n; ++p)
        for (int t = 0; t < n; ++t) {
          const double v = dm[k][i64{p} * n + t];
          const bool po = p < s.na, to = t < s.na;
          w[k][i64{p} * n + t] -=
              po == to ? 0.5 * (s.eps[p] + s.eps[t]) * v : s.eps[po ? p : t] * v;
        }
      const vec dao = mp2_dense::mo_to_ao(s.U, dm[k], n), wao = mp2_dense::mo_to_ao(s.U, w[k], n);
      dic_write(s.Da, 0, dao.data(), 8 * packed_size(n));
      for (i64 t = 0; t < packed_size(n); ++t) D[t] += weight * dao[t], W[t] += weight * wao[t];
    }
    dic_write(r.D, 0, D.data(), 8 * packed_size(n));
    dic_write(r.W, 0, W.data(), 8 * packed_size(n));
  }
  if (gradient && hooks) hooks->gradient();
  if (gradient && !hooks) {
    // The reference densities (total ri.D0; per spin ri.D0a, ri.D0b when unrestricted), then the
    // three-index two-particle density in place of the integrals and the metric terms added to
    // the MP2 term in the packed record.
    std::vector<std::string> refs = {"ri.D0"};
    if (restrict == 0) refs = {"ri.D0", "ri.D0a", "ri.D0b"};
    if (mp_master()) {
      vec total(packed_size(n), 0.0);
      std::vector<vec> spin_refs;
      for (const spin& s : c.spins) {
        vec ref(nn, 0.0);
        for (int i = 0; i < s.na; ++i) ref[i64{i} * n + i] = 1.0;
        spin_refs.push_back(mp2_dense::mo_to_ao(s.U, ref, n));
        for (i64 t = 0; t < packed_size(n); ++t)
          total[t] += (restrict != 0 ? 2.0 : 1.0) * spin_refs.back()[t];
      }
      dic_alloc("ri.D0", 8 * packed_size(n));
      dic_write("ri.D0", 0, total.data(), 8 * packed_size(n));
      for (std::size_t k = 1; k < refs.size(); ++k) {
        dic_alloc(refs[k], 8 * packed_size(n));
        dic_write(refs[k], 0, spin_refs[k - 1].data(), 8 * packed_size(n));
      }
    }
    {
      const timed_step t("Coulomb  Matrix");
      if (ints.direct != 0)
        coulomb_gradient_direct(c, "ri.D0");
      else
        ri_gradient_coulomb_density("ri.D0", r.D, r.index, r.data, r.data, r.packed, r.metric, 1);
    }
    for (std::size_t k = 0; k < c.spins.size(); ++k) {
      const spin& s = c.spins[k];
      const bool closed = restrict != 0;
      {
        const timed_step t("Exchange Matrix");
        ri_gradient_exchange_density(closed ? "ri.D0" : refs[1 + k], closed ? r.D : s.Da, s.Pmn,
                                     s.Rmn, r.packed, r.metric, s.na, 0);
      }
      {
        const timed_step t("Transformation (m|vo) -> (m|no)");
        ri_transform_mpo_to_mno(s.Pmv, s.Pmn, s.Rmn, s.C, 0, s.na, s.nv, 1);
      }
      const timed_step t("Transformation (m|no) -> (m|nn)");
      if (ints.direct != 0)
        ri_copy_mno(s.Rmn, s.Pmn, s.na);
      else
        ri_transform_mno_to_mnn(s.Pmn, r.index, r.data, s.C, 0, s.na, 1);
    }
    if (mp_master())
      for (auto k = refs.rbegin(); k != refs.rend(); ++k) dic_free(*k);
  }
  if (hooks && hooks->release) hooks->release();
  if (!hooks)
    for (auto s = c.spins.rbegin(); s != c.spins.rend(); ++s) dic_free(s->Pmn);
  if (mp_master()) {
    for (auto s = c.spins.rbegin(); s != c.spins.rend(); ++s) dic_free(s->Fn);
    dic_free("ri.FJnn");
    for (auto s = c.spins.rbegin(); s != c.spins.rend(); ++s) {
      dic_free(s->Dn);
      dic_free(s->Y);
    }
  }
  return g;
}

} // namespace molvane
