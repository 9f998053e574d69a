// The restricted open-shell kernel with densities, Lagrangian and the half-transformed
// two-particle density, and its driver (mp2_blocks.h).
#include "correlation/mp2/stored/mp2_blocks.h"
#include "correlation/mp2/stored/mp2_dense.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;
using mp2_dense::dot;
using mp2_dense::gemm;
using mp2_dense::gemm_packed;

// Node 0: the open-shell shifts L_s = 1/2 [Phi_s^T (Fa - Fb) Phi_s]_ss of the singly occupied
// orbitals nc + nb .. nc + na - 1 (phi: the coefficients) and, unless null, H = 1/2 (Fa - Fb)
// Phi_s (row s at s N).
void rohf_shifts(double* shift, double* H, const double* phi, std::string_view Fa,
                 std::string_view Fb, int nc, int na, int nb, int n) {
  const i64 nn = i64{n} * n, np = packed_size(n);
  mem_array<double> fa(np), fb(np), h(nn);
  dic_read(Fa, 0, fa.data(), 8 * np);
  dic_read(Fb, 0, fb.data(), 8 * np);
  for (i64 x = 0; x < np; ++x) fa[x] = 0.5 * (fa[x] - fb[x]);
  mp2_dense::unpack(fa.data(), h.data(), n);
  for (int s = 0; s < na - nb; ++s) {
    const double* c = phi + i64{nc + nb + s} * n;
    double l = 0.0;
    for (int m = 0; m < n; ++m) {
      // hm is element m of 1/2 (Fa - Fb) Phi_s. It is a row element of H and also half of the
      // quadratic form for L_s, so both come from one product.
      const double hm = mp2_dense::dot(h.data() + i64{m} * n, c, n);
      if (H) H[i64{s} * n + m] = hm;
      l += c[m] * hm;
    }
    shift[s] = l;
  }
}

} // namespace

void mp2_check_gap_rohf(std::string_view C, std::string_view e, std::string_view Fa,
                        std::string_view Fb, int nc, int na, int nb, int n) {
  if (!mp_master()) return;
  const i64 nn = i64{n} * n;
  const int ns = na - nb, u0 = nc + nb, v0 = nc + na;
  mem_array<double> phi(nn), eps(n), shift(ns + 1);
  dic_read(C, 0, phi.data(), 8 * nn);
  dic_read(e, 0, eps.data(), 8 * i64{n});
  // The gap test needs the shifts alone, so it passes null for H.
  rohf_shifts(shift.data(), nullptr, phi.data(), Fa, Fb, nc, na, nb, n);
  const auto refuse = [](const char* from, int i, double ei, const char* into, int a, double ea) {
    mp_fatal("\n MP2: the %s orbital %d (energy %.10f) does not lie below the %s orbital %d "
             "(energy %.10f); the pair denominators would not be negative\n",
             from, i + 1, ei, into, a + 1, ea);
  };
  // Both ranges must be non-empty for this test; the negated comparison also refuses equal
  // energies and NaN.
  if (nb > 0 && v0 < n && !(eps[v0] > eps[u0 - 1]))
    refuse("highest doubly occupied", u0 - 1, eps[u0 - 1], "lowest virtual", v0, eps[v0]);
  // Both shifted energies of s are tested, because s is left in some families and entered in
  // others. With e_s = -0.30 and L_s = +0.10 it counts as -0.20 when left and -0.40 when entered.
  for (int s = 0; s < ns; ++s) {
    const double from = eps[u0 + s] + shift[s], into = eps[u0 + s] - shift[s];
    if (nb > 0 && !(into > eps[u0 - 1]))
      refuse("highest doubly occupied", u0 - 1, eps[u0 - 1], "shifted singly occupied", u0 + s,
             into);
    if (v0 < n && !(eps[v0] > from))
      refuse("shifted singly occupied", u0 + s, from, "lowest virtual", v0, eps[v0]);
  }
}

// Each family forms amplitudes from the integrals of one occupied p at a time, adding to the
// energy, density and external columns of Y, and collecting AO amplitudes in amp. The last loop
// contracts amp with the block for the occupied columns and only then overwrites the block, so a
// second call on the same block would no longer find integrals. Outputs accumulate and must start
// at zero. For q < nd row q of tau is set; for q >= nd the rows of all doubly occupied orbitals
// must already be there.
void mp2_block_kernel_rohf(double sums[7], double* dens, double* yt, double* lzab, double* tau,
                           double* block, const double* phi, const double* e, const double* H,
                           const double* shift, int q, int nc, int nd, int ns, int n) {
  const i64 nn = i64{n} * n, np = packed_size(n);
  const int no = nd + ns, u0 = nc + nd, nu = n - u0, nv = nu - ns, v0 = u0 + ns;
  const int j = nc + q;
  const double ej = e[j];
  const double* ev = e + v0;
  const double* es = e + u0;
  const double* cs = phi + i64{u0} * n; // Phi_s^T
  const double* cv = phi + i64{v0} * n; // Phi_v^T
  const double* cd = phi + i64{nc} * n; // Phi_d^T
  const double* L = shift;
  const i64 vv = i64{nv} * nv, vs = i64{nv} * ns, ss2 = i64{ns} * ns;
  // Maps either index order to the one stored element of the symmetric density. Loops must
  // therefore visit each off-diagonal pair once, which is why they stop at c <= a or k <= i.
  const auto P = [&](int r, int c) -> double& {
    return dens[packed_slot(std::max(r, c), std::min(r, c))];
  };

  vec x(i64{no} * nn), ck(i64{n} * no), t1(i64{nu} * n), t2(i64{nu} * n), Q(i64{nu} * nu),
      tmp(i64{std::max({nv, ns, nd})} * n + 1);
  for (int k = 0; k < n; ++k) {
    gemm_packed(true, n, no, block + k * np, cd, ck.data());
    for (int m = 0; m < n; ++m)
      for (int p = 0; p < no; ++p) x[p * nn + i64{m} * n + k] = ck[i64{m} * no + p];
  }
  // t1(x, m) = (x p|m j), t2(x, m) = (m p|x j), Q(x, y) = (x p|y j), x, y over s and v.
  const double* cu = cs;
  // Overwrites t1, t2 and Q for one p, so everything read from them, also through at(), t1s, t1v
  // and t2v, belongs to the latest call. t1 leaves the function next to j open and t2 the one next
  // to p; the Lagrangian needs one or the other according to which external orbital it
  // differentiates.
  const auto integrals = [&](int p) {
    gemm(false, false, nu, n, n, 1.0, cu, x.data() + p * nn, 0.0, t1.data());
    gemm(false, true, nu, n, n, 1.0, cu, x.data() + p * nn, 0.0, t2.data());
    gemm(false, true, nu, nu, n, 1.0, t1.data(), cu, 0.0, Q.data());
  };
  const auto at = [&](int r, int c) { return Q[i64{r} * nu + c]; };
  const double* t1s = t1.data();
  const double* t1v = t1.data() + i64{ns} * n;
  const double* t2v = t2.data() + i64{ns} * n;
  // The three pointers address adjoining column ranges: column nd + s of yd is column s of ys. The
  // closing loop relies on this when it runs yd over all no occupied orbitals.
  double* yd = yt + i64{nc} * n;
  double* ys = yt + i64{u0} * n;
  double* yv = yt + i64{v0} * n;
  // AO amplitude matrices, one per occupied orbital, replace X once its integrals are used.
  vec amp(i64{no} * nn, 0.0);
  // A (ra x rc) row-major into AO: amp_p += f Phi_r A Phi_c^T, Phi_r^T = cr (ra x n).
  const auto to_ao = [&](int p, const double* cr, int ra, const double* A, const double* cc, int rc,
                         double f) {
    if (ra <= 0 || rc <= 0) return;
    gemm(false, false, ra, n, rc, 1.0, A, cc, 0.0, tmp.data());
    gemm(true, false, n, n, ra, f, cr, tmp.data(), 1.0, amp.data() + p * nn);
  };
  // R collects the singly occupied density from amplitudes that excite out of s (negative) and S
  // from those that excite into s (positive). They stay apart until the end because the shift L_s
  // acts on their difference.
  vec R(ss2, 0.0), S(ss2, 0.0);
  vec work(std::max(vv, vs) + 1);

  if (q < nd) {
    // Families 3' and 4' (t singly) and the singles source u.
    vec u(nv, 0.0), r3(i64{ns} * vs), R4(i64{ns} * vv), M4(i64{ns} * vv);
    // These are the excitations of families 3 and 4 seen from the doubly occupied partner. Their
    // energy and external Lagrangian columns come from the singly occupied blocks, so sums[2] and
    // sums[3] are left alone here. What this view adds is the t, t' density, which needs
    // amplitudes of different t for the same j, and the matching part of the two-particle density.
    for (int t = 0; t < ns; ++t) {
      integrals(nd + t);
      // The same integrals give the term s = t of the singles source, (at|tj).
      for (int a = 0; a < nv; ++a) u[a] += at(ns + a, t);
      double* r = r3.data() + t * vs;
      double* Rt = R4.data() + t * vv;
      double* Mt = M4.data() + t * vv;
      for (int a = 0; a < nv; ++a)
        for (int s = 0; s < ns; ++s)
          r[i64{a} * ns + s] = at(ns + a, s) / (es[t] + ej + L[t] - es[s] + L[s] - ev[a]);
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b)
          Rt[i64{a} * nv + b] = at(ns + a, ns + b) / (ej + es[t] + L[t] - ev[a] - ev[b]);
      // A separate pass, because Mt reads the transposed element Rt(b, a), which must already be
      // filled.
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b)
          Mt[i64{a} * nv + b] = 2 * Rt[i64{a} * nv + b] - Rt[i64{b} * nv + a];
      for (int a = 0; a < nv; ++a)
        for (int c = 0; c <= a; ++c)
          P(v0 + a, v0 + c) += dot(r + i64{a} * ns, r + i64{c} * ns, ns) +
                               dot(Rt + i64{a} * nv, Mt + i64{c} * nv, nv);
      to_ao(nd + t, cv, nv, r, cs, ns, 1.0);
      to_ao(nd + t, cv, nv, Mt, cv, nv, 1.0);
    }
    // Runs after the loop over t since it pairs the stored amplitudes of two different t.
    for (int t = 0; t < ns; ++t)
      for (int t2_ = 0; t2_ < ns; ++t2_)
        R[i64{t} * ns + t2_] -= dot(r3.data() + t * vs, r3.data() + t2_ * vs, vs) +
                                dot(R4.data() + t * vv, M4.data() + t2_ * vv, vv);
    // Assigned, not added: row q is written by this block alone. With u = 0.02 and e_j - e_a =
    // -1.0, tau is -0.02 and the energy gains 0.5 * (-0.02) * 0.02 = -0.0002. The density and
    // Lagrangian of the singles wait for the singly occupied blocks.
    for (int a = 0; a < nv; ++a) {
      const double ta = u[a] / (ej - ev[a]);
      tau[i64{q} * nv + a] = ta;
      sums[0] += 0.5 * ta * u[a];
    }
    // Families 2, 5 and 6 (i doubly).
    vec T2(i64{nd} * vv), M2(i64{nd} * vv), r5(i64{nd} * vs), p5(i64{nd} * vs), M5(i64{nd} * vs),
        N5(i64{nd} * vs), w6(i64{nd} * ss2);
    for (int i = 0; i < nd; ++i) {
      const double ei = e[nc + i];
      integrals(i);
      double* T = T2.data() + i * vv;
      double* M = M2.data() + i * vv;
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b)
          T[i64{a} * nv + b] = at(ns + a, ns + b) / (ei + ej - ev[a] - ev[b]);
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          M[i64{a} * nv + b] = 2 * T[i64{a} * nv + b] - T[i64{b} * nv + a];
          sums[1] += M[i64{a} * nv + b] * at(ns + a, ns + b);
        }
      for (int a = 0; a < nv; ++a)
        for (int c = 0; c <= a; ++c)
          P(v0 + a, v0 + c) += 2 * dot(T + i64{a} * nv, M + i64{c} * nv, nv);
      // The sum over ordered pairs meets (i, j) and (j, i), and exchanging them transposes M. One
      // term with factor 4 therefore stands for the two terms of factor 2 that family 4 has to
      // write out.
      gemm(true, false, nv, n, nv, 4.0, M, t1v, 1.0, yv);
      to_ao(i, cv, nv, M, cv, nv, 2.0);
      double* r = r5.data() + i * vs;
      double* rp = p5.data() + i * vs;
      double* Mp = M5.data() + i * vs;
      double* Np = N5.data() + i * vs;
      for (int a = 0; a < nv; ++a)
        for (int s = 0; s < ns; ++s) {
          // s is entered, so it counts as e_s - L_s and its shift appears with a plus sign. The
          // denominator is symmetric in i and j, so r and rp share it.
          const double d = ei + ej - es[s] + L[s] - ev[a];
          const i64 y = i64{a} * ns + s;
          r[y] = at(ns + a, s) / d;
          rp[y] = at(s, ns + a) / d;
          Mp[y] = 2 * r[y] - rp[y];
          // Np is what Mp would be with i and j exchanged. It serves the terms where s, not a, is
          // paired with i.
          Np[y] = 2 * rp[y] - r[y];
          sums[4] += Mp[y] * at(ns + a, s);
        }
      for (int a = 0; a < nv; ++a)
        for (int c = 0; c <= a; ++c)
          P(v0 + a, v0 + c) += dot(r + i64{a} * ns, Mp + i64{c} * ns, ns);
      for (int s = 0; s < ns; ++s)
        for (int s2 = 0; s2 < ns; ++s2)
          for (int a = 0; a < nv; ++a)
            S[i64{s} * ns + s2] += rp[i64{a} * ns + s] * Np[i64{a} * ns + s2];
      gemm(true, false, ns, n, nv, 2.0, Mp, t1v, 1.0, ys);
      gemm(false, false, nv, n, ns, 2.0, Np, t1s, 1.0, yv);
      to_ao(i, cv, nv, Mp, cs, ns, 1.0);
      // Transposes Np to (s, a), because in this second half s is paired with p = i and a with j.
      for (int a = 0; a < nv; ++a)
        for (int s = 0; s < ns; ++s) work[i64{s} * nv + a] = Np[i64{a} * ns + s];
      to_ao(i, cs, ns, work.data(), cv, nv, 1.0);
      double* w = w6.data() + i * ss2;
      for (int s = 0; s < ns; ++s)
        for (int t = 0; t < ns; ++t) {
          // Antisymmetric in s and t and zero for s = t; the factors 0.5 below allow for each pair
          // of s and t being met in both orders.
          w[i64{s} * ns + t] = (at(s, t) - at(t, s)) / (ei + ej - es[s] - es[t] + L[s] + L[t]);
          sums[5] += 0.5 * w[i64{s} * ns + t] * at(s, t);
        }
      for (int s = 0; s < ns; ++s)
        for (int s2 = 0; s2 < ns; ++s2)
          S[i64{s} * ns + s2] += 0.5 * dot(w + i64{s} * ns, w + i64{s2} * ns, ns);
      gemm(true, false, ns, n, ns, 2.0, w, t1s, 1.0, ys);
      to_ao(i, cs, ns, w, cs, ns, 1.0);
    }
    // Needs the amplitudes of i and k for the same j, which is why the loop above stores those of
    // every doubly occupied orbital instead of reusing one buffer.
    for (int i = 0; i < nd; ++i)
      for (int k = 0; k <= i; ++k)
        P(nc + i, nc + k) -= 2 * dot(T2.data() + i * vv, M2.data() + k * vv, vv) +
                             dot(r5.data() + i * vs, M5.data() + k * vs, vs) +
                             dot(p5.data() + i * vs, N5.data() + k * vs, vs) +
                             0.5 * dot(w6.data() + i * ss2, w6.data() + k * ss2, ss2);
  } else {
    const int tb = q - nd; // the block's singly occupied orbital
    const double lt = L[tb];
    // The block q = nd belongs to exactly one node, so this test adds the singles density once
    // over the whole run. Tau is complete by then.
    if (tb == 0)
      for (int i = 0; i < nd; ++i) {
        for (int k = 0; k <= i; ++k)
          P(nc + i, nc + k) -= 0.5 * dot(tau + i64{i} * nv, tau + i64{k} * nv, nv);
        for (int a = 0; a < nv; ++a)
          for (int c = 0; c <= a; ++c)
            P(v0 + a, v0 + c) += 0.5 * tau[i64{i} * nv + a] * tau[i64{i} * nv + c];
      }
    // Singles, with the block orbital's own integrals; family 7 with s = t vanishes.
    integrals(nd + tb);
    if (nd > 0) {
      // tau is stored (i, a) at i nv + a: tau^T t2_v and tau (Phi_d^T X_t^T).
      gemm(false, false, nd, n, nv, 1.0, tau, t2v, 1.0, yd);
      vec t2d(i64{nd} * n);
      // The doubly occupied orbitals lie outside the range of t2, so (mt|it) is formed separately
      // from the same half-transformed matrix.
      gemm(false, true, nd, n, n, 1.0, cd, x.data() + (nd + tb) * nn, 0.0, t2d.data());
      gemm(true, false, nv, n, nd, 1.0, tau, t2d.data(), 1.0, yv);
      vec tv(i64{nv} * nd);
      for (int i = 0; i < nd; ++i)
        for (int a = 0; a < nv; ++a) tv[i64{a} * nd + i] = tau[i64{i} * nv + a];
      // Tau goes in with a paired to p and then with i paired to p, half each, so the amplitude
      // matrix is symmetric like the integrals (mt|kt).
      to_ao(nd + tb, cv, nv, tv.data(), cd, nd, 0.5);
      to_ao(nd + tb, cd, nd, tau, cv, nv, 0.5);
    }
    // Family 7 (s singly).
    vec w7(i64{ns} * vv);
    for (int s = 0; s < ns; ++s) {
      integrals(nd + s);
      double* w = w7.data() + s * vv;
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          const double kab = at(ns + a, ns + b), kba = at(ns + b, ns + a);
          w[i64{a} * nv + b] = (kab - kba) / (es[s] + es[tb] + L[s] + lt - ev[a] - ev[b]);
          sums[6] += 0.5 * w[i64{a} * nv + b] * kab;
        }
      for (int a = 0; a < nv; ++a)
        for (int c = 0; c <= a; ++c)
          P(v0 + a, v0 + c) += 0.5 * dot(w + i64{a} * nv, w + i64{c} * nv, nv);
      gemm(true, false, nv, n, nv, 2.0, w, t1v, 1.0, yv);
      to_ao(nd + s, cv, nv, w, cv, nv, 1.0);
    }
    // Runs after the loop because it pairs amplitudes of different s for the same block orbital;
    // the row for s = tb is zero.
    for (int s = 0; s < ns; ++s)
      for (int s2 = 0; s2 < ns; ++s2)
        R[i64{s} * ns + s2] -= 0.5 * dot(w7.data() + s * vv, w7.data() + s2 * vv, vv);
    // Families 3 and 4 (i doubly).
    vec r3(i64{nd} * vs), R4(i64{nd} * vv), M4(i64{nd} * vv);
    for (int i = 0; i < nd; ++i) {
      const double ei = e[nc + i];
      integrals(i);
      double* r = r3.data() + i * vs; // (s, a) at s nv + a
      for (int s = 0; s < ns; ++s)
        for (int a = 0; a < nv; ++a) {
          const double k = at(s, ns + a);
          // The block's orbital is left (+L) and s is entered (also +L). This r is stored as (s,
          // a), the transpose of the layout used in the doubly occupied branch.
          r[i64{s} * nv + a] = k / (ei + es[tb] + lt - es[s] + L[s] - ev[a]);
          sums[2] += r[i64{s} * nv + a] * k;
        }
      for (int s = 0; s < ns; ++s)
        for (int s2 = 0; s2 < ns; ++s2)
          S[i64{s} * ns + s2] += dot(r + i64{s} * nv, r + i64{s2} * nv, nv);
      // The external orbitals differ in kind, so each column range gets its own term: a is
      // differentiated next to t through t1, s next to i through t2.
      gemm(true, false, nv, n, ns, 2.0, r, t1s, 1.0, yv);
      gemm(false, false, ns, n, nv, 2.0, r, t2v, 1.0, ys);
      to_ao(i, cs, ns, r, cv, nv, 1.0);
      double* Ri = R4.data() + i * vv;
      double* M = M4.data() + i * vv;
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b)
          Ri[i64{a} * nv + b] = at(ns + a, ns + b) / (ei + es[tb] + lt - ev[a] - ev[b]);
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          M[i64{a} * nv + b] = 2 * Ri[i64{a} * nv + b] - Ri[i64{b} * nv + a];
          sums[3] += M[i64{a} * nv + b] * at(ns + a, ns + b);
        }
      for (int a = 0; a < nv; ++a)
        for (int c = 0; c <= a; ++c)
          P(v0 + a, v0 + c) += dot(Ri + i64{a} * nv, M + i64{c} * nv, nv);
      // i and t lie in different ranges, so no exchanged pair supplies the second term; both
      // virtual positions of M are differentiated explicitly.
      gemm(false, false, nv, n, nv, 2.0, M, t2v, 1.0, yv);
      gemm(true, false, nv, n, nv, 2.0, M, t1v, 1.0, yv);
      to_ao(i, cv, nv, M, cv, nv, 1.0);
    }
    for (int i = 0; i < nd; ++i)
      for (int k = 0; k <= i; ++k)
        P(nc + i, nc + k) -= dot(r3.data() + i * vs, r3.data() + k * vs, vs) +
                             dot(R4.data() + i * vv, M4.data() + k * vv, vv);
  }

  // The singly occupied block, its spin difference and the off-diagonal correction.
  vec G(ss2, 0.0); // Phi_s^T H
  // G(s, s) equals the shift L_s; the off-diagonal elements couple different singly occupied
  // orbitals in the correction below.
  for (int s = 0; s < ns; ++s)
    for (int s2 = 0; s2 < ns; ++s2) G[i64{s} * ns + s2] = dot(cs + i64{s} * n, H + i64{s2} * n, n);
  for (int s = 0; s < ns; ++s) {
    for (int s2 = 0; s2 <= s; ++s2) P(u0 + s, u0 + s2) += R[i64{s} * ns + s2] + S[i64{s} * ns + s2];
    // The denominators contain e_s + L_s when s is left and -e_s + L_s when it is entered. The
    // derivative with respect to e_s is thus R + S, the density, and with respect to L_s it is R -
    // S. With R = -0.03 and S = 0.01 the density gains -0.02 and om is -0.04.
    const double om = R[i64{s} * ns + s] - S[i64{s} * ns + s];
    // L_s is quadratic in Phi_s, so at fixed Fa and Fb its derivative is 2 H_s, weighted here by
    // om.
    for (int m = 0; m < n; ++m) ys[i64{s} * n + m] += 2 * om * H[i64{s} * n + m];
    lzab[u0 + s] += om;
  }
  for (int s = 0; s < ns; ++s)
    for (int s2 = 0; s2 < s; ++s2) {
      const double gap = es[s2] - es[s];
      // Near-equal energies would make the division blow up, so such a pair gets no correction.
      if (std::fabs(gap) < 1e-8) continue;
      const auto om = [&](int a, int b) { return R[i64{a} * ns + b] - S[i64{a} * ns + b]; };
      // Exchanging s and s2 changes the sign of numerator and gap alike, so one triangle is
      // enough. The term is linear in R and S, so corrections made block by block add up to the
      // total. Example: gap -0.2, L[s2] - L[s] = -0.05, om(s, s2) = 0.004 and equal diagonals give
      // 0.001.
      P(u0 + s, u0 + s2) +=
          ((L[s2] - L[s]) * om(s, s2) + (om(s2, s2) - om(s, s)) * G[i64{s} * ns + s2]) / gap;
    }

  // Occupied columns of the Lagrangian and the half-transformed two-particle density.
  vec tk(i64{n} * no), g(i64{n} * no), sk(nn);
  for (int k = 0; k < n; ++k) {
    for (int p = 0; p < no; ++p)
      for (int m = 0; m < n; ++m) tk[i64{m} * no + p] = amp[p * nn + i64{m} * n + k];
    double* bk = block + k * np;
    // Must come before the packed matrix is overwritten below, since it still reads the integrals
    // (mn|kj).
    gemm_packed(false, n, no, bk, tk.data(), g.data());
    for (int p = 0; p < no; ++p)
      for (int m = 0; m < n; ++m) yd[i64{p} * n + m] += 2.0 * g[i64{m} * no + p];
    gemm(false, false, n, n, no, 1.0, tk.data(), cd, 0.0, sk.data());
    // Averaging with the transpose makes the matrix symmetric, so the packed triangle loses
    // nothing.
    for (int m = 0; m < n; ++m)
      for (int l = 0; l <= m; ++l)
        bk[packed_slot(m, l)] = 0.5 * (sk[i64{m} * n + l] + sk[i64{l} * n + m]);
  }
}

void mp2_energy_density_blocks_rohf(std::string_view blocks, std::string_view Fa,
                                    std::string_view Fb, std::string_view C, std::string_view e,
                                    std::string_view density, std::string_view lagrangian,
                                    std::string_view lzab_out, double energy[8], int nc, int na,
                                    int nb, int n) {
  const i64 nn = i64{n} * n, np = packed_size(n);
  const int nd = nb, ns = na - nb, nv = n - nc - na;
  vec phi(nn), eps(n), shift(ns + 1, 0.0), H(i64{ns} * n + 1, 0.0);
  if (mp_master()) {
    dic_read(C, 0, phi.data(), 8 * nn);
    dic_read(e, 0, eps.data(), 8 * i64{n});
    rohf_shifts(shift.data(), H.data(), phi.data(), Fa, Fb, nc, na, nb, n);
  }
  mp_bcast(phi.data(), nn);
  mp_bcast(eps.data(), n);
  mp_bcast(shift.data(), ns + 1);
  mp_bcast(H.data(), i64{ns} * n + 1);
  // Zeros matter for tau too: a node fills only the rows of its own doubly occupied orbitals, and
  // the sum over nodes is right only if its other rows are zero.
  vec dens(np, 0.0), y(nn, 0.0), lz(n, 0.0), tau(i64{nd} * nv + 1, 0.0);
  double sums[7] = {};
  const i64 size = i64{n} * np;
  const int nodes = mp_nodes();
  vec block(size);
  // Reads and writes the same slot, so the integrals in the record are replaced block by block.
  const auto run = [&](int q) {
    const i64 offset = i64{q / nodes} * size * 8;
    dic_read(blocks, offset, block.data(), 8 * size);
    mp2_block_kernel_rohf(sums, dens.data(), y.data(), lz.data(), tau.data(), block.data(),
                          phi.data(), eps.data(), H.data(), shift.data(), q, nc, nd, ns, n);
    dic_write(blocks, offset, block.data(), 8 * size);
  };
  // q carries over from the first loop to the second, which keeps the distribution intact. With 3
  // nodes, nd = 5 and na = 8, node 1 runs q = 1 and 4, joins the exchange of tau, then runs q = 7.
  int q = mp_node();
  for (; q < nd; q += nodes) run(q);
  // Every node needs every singles amplitude before the first singly occupied block.
  mp_sum(tau.data(), tau.size());
  mp_bcast(tau.data(), tau.size());
  for (; q < na; q += nodes) run(q);
  // Everything the kernel accumulates is additive over blocks, so plain sums finish the result;
  // tau is already complete and must not be summed again.
  mp_sum(sums, 7);
  mp_sum(dens.data(), np);
  mp_sum(y.data(), nn);
  mp_sum(lz.data(), n);
  if (!mp_master()) return;
  dic_write(density, 0, dens.data(), 8 * np);
  dic_write(lagrangian, 0, y.data(), 8 * nn);
  dic_write(lzab_out, 0, lz.data(), 8 * i64{n});
  energy[0] = 0.0;
  // The components go to energy[1] .. energy[7] and their total to energy[0], on node 0 only.
  for (int k = 0; k < 7; ++k) energy[0] += energy[k + 1] = sums[k];
}

} // namespace molvane
