// The restricted open-shell Z-vector solver (cphf_zvector_stored.h).
#include "correlation/mp2/stored/cphf_zvector_stored.h"
#include "correlation/mp2/stored/mp2_dense.h"
#include "correlation/mp2/stored/zvector_cg.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;
using mp2_dense::gemm;

constexpr std::string_view tmp_xa = "tmp.Xa", tmp_xb = "tmp.Xb", tmp_za = "tmp.Za",
                           tmp_zb = "tmp.Zb";

// Reads count doubles from the start of the record; the factor 8 converts the count to bytes.
vec read(std::string_view name, i64 count) {
  vec v(count);
  dic_read(name, 0, v.data(), 8 * count);
  return v;
}

// Collective: the MO matrices Phi^T G_s Phi of the open Fock build over the dense MO densities
// Ma, Mb (node 0).
void fock_open(const vec& phi, const vec& Ma, const vec& Mb, vec& Ga, vec& Gb,
               std::string_view integrals, int n) {
  const i64 np = packed_size(n);
  if (mp_master()) {
    dic_write(tmp_xa, 0, mp2_dense::mo_to_ao(phi, Ma, n).data(), 8 * np);
    dic_write(tmp_xb, 0, mp2_dense::mo_to_ao(phi, Mb, n).data(), 8 * np);
  }
  // Every node has to reach this call, although the densities are written and the results read on
  // node 0 alone. Elsewhere Ga and Gb come back as they were passed in.
  sint_fock_open(tmp_za, tmp_zb, tmp_xa, tmp_xb, integrals, n, 1);
  if (!mp_master()) return;
  Ga = mp2_dense::ao_to_mo(phi, read(tmp_za, np), n);
  Gb = mp2_dense::ao_to_mo(phi, read(tmp_zb, np), n);
}

} // namespace

// Node 0 builds the right-hand side and the operator's Fock blocks, zvector_cg solves for the
// rotations, and the solution completes the spin densities and W. All nodes must enter, because
// each Fock build is collective. r.D changes meaning on the way: it is read as the packed MO
// correlation density and ends as the total AO density.
cphf_zvector_result cphf_zvector_stored_open(const cphf_zvector_open_names& r, int nc, int na,
                                             int nb, int n, double threshold) {
  const i64 nn = i64{n} * n, np = packed_size(n);
  // Orbitals run doubly occupied (core included), singly occupied, virtual, which needs na >= nb.
  // With nc = 1, na = 5, nb = 4 and n = 20: nd = 5, ns = 1, v0 = 6 and nv = 14, so the blocks hold
  // 5, 70 and 14 elements and length is 89.
  const int nd = nc + nb, ns = na - nb, v0 = nc + na, nv = n - v0;
  // Z vector: so (s, i) at s nd + i... stored as three blocks: so (Ns x Nd), vo (Nv x Nd),
  // vs (Nv x Ns), each row-major.
  const i64 lso = i64{ns} * nd, lvo = i64{nv} * nd, lvs = i64{nv} * ns, length = lso + lvo + lvs;
  if (mp_master())
    for (const auto name : {tmp_xa, tmp_xb, tmp_za, tmp_zb}) dic_alloc(name, 8 * np);
  // b and diag have their full length on every node but are filled on node 0; the dense matrices
  // stay empty elsewhere.
  vec phi, e, P, W, Fa, Fb, lz, b(length), diag(length);
  const auto D = [&](vec& M, int p, int q) -> double& { return M[i64{p} * n + q]; };
  const auto sym = [&](vec& M, int p, int q, double v) {
    M[i64{p} * n + q] = M[i64{q} * n + p] = v;
  };
  if (mp_master()) {
    phi = read(r.Ca, nn);
    e = read(r.ea, n);
    lz = read(r.lzab, n);
    const vec y = read(r.Ya, nn);
    P.assign(nn, 0.0);
    mp2_dense::unpack(read(r.D, np).data(), P.data(), n);
    Fa = mp2_dense::ao_to_mo(phi, read(r.Fa, np), n);
    Fb = mp2_dense::ao_to_mo(phi, read(r.Fb, np), n);
    vec yp(nn);
    gemm(false, true, n, n, n, 1.0, y.data(), phi.data(), 0.0, yp.data()); // Y^T Phi
    W.assign(nn, 0.0);
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q)
        W[i64{p} * n + q] = -0.25 * (yp[i64{p} * n + q] + yp[i64{q} * n + p]);
    // Core and correlated doubly occupied orbitals mix through a direct division by their energy
    // gap, not through the Z vector: W = -0.05 and a gap of 20 give P = 0.005. This must precede
    // the right-hand side, whose sums over k run over the core too. Core to singly occupied pairs
    // belong to the so block, where i starts at 0.
    for (int i = nc; i < nd; ++i)
      for (int c = 0; c < nc; ++c) {
        const double gap = e[i] - e[c];
        // The negated comparison also catches a NaN gap. The limit grows with the orbital energy:
        // at e = -20 a gap up to 2e-7 counts as degenerate.
        if (!(std::fabs(gap) > 1e-8 * std::max(1.0, std::fabs(e[i]))))
          mp_fatal("\n The frozen core orbital %d (energy %.10f) and the correlated occupied "
                   "orbital %d (energy %.10f) have equal energies: their relaxation is not "
                   "defined; choose another frozen core with $scf core=\n",
                   c + 1, e[c], i + 1, e[i]);
        sym(P, i, c, -2.0 * D(W, i, c) / gap);
      }
    vec pm(np);
    mp2_dense::pack(P.data(), pm.data(), n);
    dic_write(r.D, 0, pm.data(), 8 * np);
    // Right-hand side and the partial blocks of W; Fso, Fvs the averaged blocks.
    const auto fso = [&](int s, int i) { return 0.5 * (D(Fa, s, i) + D(Fb, s, i)); };
    // The so block of W is replaced by -part, the share of the gradient taken from the singly
    // occupied side, while b receives the difference between the two sides. The Fock sums appear
    // because the averaged Fock matrix may couple the shells; the vs block below follows the same
    // pattern.
    for (int s = 0; s < ns; ++s)
      for (int i = 0; i < nd; ++i) {
        const int ps = nd + s;
        double pf = 0.0, fp = 0.0;
        for (int t = 0; t < ns; ++t) pf += D(P, ps, nd + t) * fso(nd + t, i);
        for (int k = 0; k < nd; ++k) fp += fso(ps, k) * D(P, k, i);
        const double part = 0.5 * yp[i64{ps} * n + i] + pf;
        sym(W, ps, i, -part);
        b[i64{s} * nd + i] = part - fp - 0.5 * yp[i64{i} * n + ps];
        diag[i64{s} * nd + i] = e[ps] - e[i];
      }
    for (int a = 0; a < nv; ++a)
      for (int i = 0; i < nd; ++i) {
        const int pa = v0 + a;
        sym(W, pa, i, -0.5 * yp[i64{pa} * n + i]);
        b[lso + i64{a} * nd + i] = 0.5 * yp[i64{pa} * n + i] - 0.5 * yp[i64{i} * n + pa];
        // A vo rotation enters both spin densities, so its diagonal estimate is doubled: e_a = 0.2
        // and e_i = -0.5 give 1.4, where an so or vs pair with the same gap would have 0.7.
        diag[lso + i64{a} * nd + i] = 2.0 * (e[pa] - e[i]);
      }
    for (int a = 0; a < nv; ++a)
      for (int s = 0; s < ns; ++s) {
        const int pa = v0 + a, ps = nd + s;
        double pf = 0.0, fp = 0.0;
        for (int c = 0; c < nv; ++c) pf += D(P, pa, v0 + c) * fso(v0 + c, ps);
        for (int t = 0; t < ns; ++t) fp += fso(pa, nd + t) * D(P, nd + t, ps);
        const double part = 0.5 * yp[i64{pa} * n + ps] + pf;
        sym(W, pa, ps, -part);
        b[lso + lvo + i64{a} * ns + s] = part - fp - 0.5 * yp[i64{ps} * n + pa];
        diag[lso + lvo + i64{a} * ns + s] = e[pa] - e[ps];
      }
  }
  // The correlation spin densities' Fock terms.
  const auto spin_densities = [&](const vec& M, vec& Xa, vec& Xb) {
    // P is split evenly and lz then shifts the singly occupied diagonal in opposite directions, so
    // the sum stays P and the spin difference becomes lz. P = -0.02 and lz = 0.01 give alpha
    // -0.005 and beta -0.015.
    Xa = M, Xb = M;
    for (i64 t = 0; t < nn; ++t) Xa[t] *= 0.5, Xb[t] *= 0.5;
    for (int s = nd; s < nd + ns; ++s) D(Xa, s, s) += 0.5 * lz[s], D(Xb, s, s) -= 0.5 * lz[s];
  };
  {
    vec Xa, Xb, Ga, Gb;
    if (mp_master()) spin_densities(P, Xa, Xb);
    fock_open(phi, Xa, Xb, Ga, Gb, r.integrals, n);
    if (mp_master()) {
      // Each block takes the Fock response of the spins in which its two orbitals differ in
      // occupation: s and i are both filled in alpha, so so takes Gb; a and s are both empty in
      // beta, so vs takes Ga; vo takes both.
      for (int s = 0; s < ns; ++s)
        for (int i = 0; i < nd; ++i) b[i64{s} * nd + i] -= D(Gb, nd + s, i);
      for (int a = 0; a < nv; ++a)
        for (int i = 0; i < nd; ++i)
          b[lso + i64{a} * nd + i] -= D(Ga, v0 + a, i) + D(Gb, v0 + a, i);
      for (int a = 0; a < nv; ++a)
        for (int s = 0; s < ns; ++s) b[lso + lvo + i64{a} * ns + s] -= D(Ga, v0 + a, nd + s);
    }
  }

  // The operator on a vector p: trial densities, the open Fock build and the Fock-block terms.
  const auto apply = [&](const vec& p, vec& ap) {
    vec Ma, Mb, Ga, Gb;
    if (mp_master()) {
      Ma.assign(nn, 0.0), Mb.assign(nn, 0.0);
      // The trial vector is spread over the spins by the same rule as the right-hand side: so into
      // beta, vs into alpha, vo into both. The operator would lose its symmetry if the two
      // mappings differed.
      for (int s = 0; s < ns; ++s)
        for (int i = 0; i < nd; ++i) sym(Mb, nd + s, i, p[i64{s} * nd + i]);
      for (int a = 0; a < nv; ++a)
        for (int i = 0; i < nd; ++i) {
          sym(Mb, v0 + a, i, p[lso + i64{a} * nd + i]);
          sym(Ma, v0 + a, i, p[lso + i64{a} * nd + i]);
        }
      for (int a = 0; a < nv; ++a)
        for (int s = 0; s < ns; ++s) sym(Ma, v0 + a, nd + s, p[lso + lvo + i64{a} * ns + s]);
    }
    // This build is collective, so apply has to be called on every node. The results below are
    // stored by index, hence ap must already hold length elements on node 0.
    fock_open(phi, Ma, Mb, Ga, Gb, r.integrals, n);
    if (!mp_master()) return;
    const auto pso = [&](int s, int i) { return p[i64{s} * nd + i]; };
    const auto pvo = [&](int a, int i) { return p[lso + i64{a} * nd + i]; };
    const auto pvs = [&](int a, int s) { return p[lso + lvo + i64{a} * ns + s]; };
    const auto fso = [&](int q1, int q2) { return 0.5 * (D(Fa, q1, q2) + D(Fb, q1, q2)); };
    for (int s = 0; s < ns; ++s)
      for (int i = 0; i < nd; ++i) {
        const int ps = nd + s;
        // Beta response first, then the beta Fock matrix acting on the rotation from either side;
        // the last sum couples so to the vo and vs blocks through the virtual orbitals.
        double v = D(Gb, ps, i);
        for (int t = 0; t < ns; ++t) v += D(Fb, ps, nd + t) * pso(t, i);
        for (int k = 0; k < nd; ++k) v -= pso(s, k) * D(Fb, k, i);
        for (int a = 0; a < nv; ++a)
          v += D(Fb, v0 + a, ps) * pvo(a, i) + pvs(a, s) * D(Fb, v0 + a, i);
        ap[i64{s} * nd + i] = v;
      }
    for (int a = 0; a < nv; ++a)
      for (int i = 0; i < nd; ++i) {
        const int pa = v0 + a;
        // The diagonal part uses orbital energies, the coupling to so and vs the averaged Fock
        // matrix. Its factor 2 restores the sum over spins: Fa = 0.1 and Fb = 0.3 average to 0.2
        // and contribute 0.4.
        double v = D(Ga, pa, i) + D(Gb, pa, i) + 2.0 * (e[pa] - e[i]) * pvo(a, i);
        for (int s = 0; s < ns; ++s)
          v += 2.0 * fso(pa, nd + s) * pso(s, i) - 2.0 * pvs(a, s) * fso(nd + s, i);
        ap[lso + i64{a} * nd + i] = v;
      }
    for (int a = 0; a < nv; ++a)
      for (int s = 0; s < ns; ++s) {
        const int pa = v0 + a, ps = nd + s;
        double v = D(Ga, pa, ps);
        for (int c = 0; c < nv; ++c) v += D(Fa, pa, v0 + c) * pvs(c, s);
        for (int t = 0; t < ns; ++t) v -= pvs(a, t) * D(Fa, nd + t, ps);
        for (int i = 0; i < nd; ++i) v -= D(Fa, pa, i) * pso(s, i) + pvo(a, i) * D(Fa, ps, i);
        ap[lso + lvo + i64{a} * ns + s] = v;
      }
  };

  vec x;
  const cphf_zvector_result result =
      zvector_cg(b, diag, x, apply, cphf_zvector_open_max_iterations, threshold, "%10.8lf");

  // Relaxed spin densities, the energy-weighted density.
  vec Pa, Pb, Ga, Gb;
  // The densities are still corrections without the reference occupation, which is added after the
  // last Fock build.
  if (mp_master()) {
    spin_densities(P, Pa, Pb);
    for (int s = 0; s < ns; ++s)
      for (int i = 0; i < nd; ++i) sym(Pb, nd + s, i, x[i64{s} * nd + i]);
    for (int a = 0; a < nv; ++a)
      for (int i = 0; i < nd; ++i) {
        sym(Pb, v0 + a, i, x[lso + i64{a} * nd + i]);
        sym(Pa, v0 + a, i, x[lso + i64{a} * nd + i]);
      }
    for (int a = 0; a < nv; ++a)
      for (int s = 0; s < ns; ++s) sym(Pa, v0 + a, nd + s, x[lso + lvo + i64{a} * ns + s]);
    const auto block_of = [&](int p) { return p < nd ? 0 : p < nd + ns ? 1 : 2; };
    // Pairs within one shell are weighted by their mean orbital energy, virtual to doubly occupied
    // pairs by the occupied energy. Pairs of a singly occupied orbital with another shell get
    // nothing here, since the loops below give them explicit Fock sums.
    for (int p2 = 0; p2 < n; ++p2)
      for (int q = 0; q < n; ++q) {
        const double pt = D(Pa, p2, q) + D(Pb, p2, q);
        const int bp = block_of(p2), bq = block_of(q);
        if (bp == bq)
          D(W, p2, q) -= 0.5 * (e[p2] + e[q]) * pt;
        else if (bp == 2 && bq == 0)
          D(W, p2, q) -= e[q] * pt;
        else if (bp == 0 && bq == 2)
          D(W, p2, q) -= e[p2] * pt;
      }
    const auto xso = [&](int s, int i) { return x[i64{s} * nd + i]; };
    const auto xvo = [&](int a, int i) { return x[lso + i64{a} * nd + i]; };
    const auto xvs = [&](int a, int s) { return x[lso + lvo + i64{a} * ns + s]; };
    for (int s = 0; s < ns; ++s)
      for (int i = 0; i < nd; ++i) {
        double v = 0.0;
        for (int k = 0; k < nd; ++k) v += xso(s, k) * D(Fb, k, i);
        for (int a = 0; a < nv; ++a) v += xvs(a, s) * D(Fa, v0 + a, i);
        // The updated element is written to both triangles, which keeps W symmetric for the packed
        // AO transformation at the end.
        sym(W, nd + s, i, D(W, nd + s, i) - v);
      }
    for (int a = 0; a < nv; ++a)
      for (int i = 0; i < nd; ++i) {
        double v = 0.0;
        for (int s = 0; s < ns; ++s) v += xvs(a, s) * D(Fa, nd + s, i);
        sym(W, v0 + a, i, D(W, v0 + a, i) - v);
      }
    for (int a = 0; a < nv; ++a)
      for (int s = 0; s < ns; ++s) {
        double v = 0.0;
        for (int t = 0; t < ns; ++t) v += xvs(a, t) * D(Fa, nd + t, nd + s);
        for (int i = 0; i < nd; ++i) v += xvo(a, i) * D(Fa, nd + s, i);
        sym(W, v0 + a, nd + s, D(W, v0 + a, nd + s) - v);
      }
  }
  // This must run before the reference is added to Pa and Pb, because W needs the response of the
  // correction alone.
  fock_open(phi, Pa, Pb, Ga, Gb, r.integrals, n);
  if (mp_master()) {
    // Each spin contributes over its own occupied orbitals: alpha over the doubly and singly
    // occupied ones, beta over the doubly occupied ones. Gb therefore appears in this block and
    // not in the two that follow.
    for (int i = 0; i < nd; ++i)
      for (int k = 0; k < nd; ++k) D(W, i, k) -= D(Ga, i, k) + D(Gb, i, k);
    for (int s = nd; s < nd + ns; ++s)
      for (int t = nd; t < nd + ns; ++t) D(W, s, t) -= D(Ga, s, t);
    for (int s = nd; s < nd + ns; ++s)
      for (int i = 0; i < nd; ++i) sym(W, s, i, D(W, s, i) - D(Ga, s, i));
    // The reference terms.
    for (int i = 0; i < nd; ++i) D(W, i, i) -= 2.0 * e[i];
    // The singly occupied reference part takes the whole alpha Fock block, including its coupling
    // to the doubly occupied orbitals, where the line above needs just twice the orbital energy.
    for (int s = nd; s < nd + ns; ++s) {
      for (int t = nd; t < nd + ns; ++t) D(W, s, t) -= D(Fa, s, t);
      for (int i = 0; i < nd; ++i) sym(W, s, i, D(W, s, i) - D(Fa, s, i));
    }
    vec ref_a(nn, 0.0), ref_b(nn, 0.0);
    for (int i = 0; i < nd; ++i) D(ref_a, i, i) = D(ref_b, i, i) = 1.0;
    for (int s = nd; s < nd + ns; ++s) D(ref_a, s, s) = 1.0;
    // Adding the reference turns the corrections into full spin densities. For nd = 5 and ns = 1
    // it contributes 6 alpha and 5 beta electrons.
    for (i64 t = 0; t < nn; ++t) Pa[t] += ref_a[t], Pb[t] += ref_b[t];
    const vec da = mp2_dense::mo_to_ao(phi, Pa, n), db = mp2_dense::mo_to_ao(phi, Pb, n);
    vec dt(np);
    for (i64 t = 0; t < np; ++t) dt[t] = da[t] + db[t];
    dic_write(r.Da, 0, da.data(), 8 * np);
    dic_write(r.Db, 0, db.data(), 8 * np);
    // The total AO density replaces the MO density stored earlier under the same name, so a later
    // reader of r.D must expect the AO form.
    dic_write(r.D, 0, dt.data(), 8 * np);
    dic_write(r.W, 0, mp2_dense::mo_to_ao(phi, W, n).data(), 8 * np);
    dic_write(r.Da0, 0, mp2_dense::mo_to_ao(phi, ref_a, n).data(), 8 * np);
    dic_write(r.Db0, 0, mp2_dense::mo_to_ao(phi, ref_b, n).data(), 8 * np);
    for (const auto name : {tmp_zb, tmp_za, tmp_xb, tmp_xa}) dic_free(name);
  }
  return result;
}

} // namespace molvane
