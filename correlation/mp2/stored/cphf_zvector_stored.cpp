/*
 * Solves for the orbital relaxation of a correlation density and writes the relaxed densities and
 * the energy-weighted density. Node 0 keeps the vectors and does the algebra; the other nodes join
 * through fock_mo, so every node has to enter it equally often. Each spin_state carries P and W
 * from the setup, through the conjugate gradients, to the final write. The density records named
 * in the argument are read as MO matrices and later overwritten by AO ones, so a second call needs
 * fresh input.
 */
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

constexpr std::string_view tmp_da = "Da.tmp", tmp_db = "Db.tmp", tmp_fa = "Fa.tmp",
                           tmp_fb = "Fb.tmp";

// One spin on node 0: Phi^T (row-major), energies, MO density P and energy-weighted W (dense),
// the Lagrangian Y^T (row-major, rows orbitals).
struct spin_state {
  // Set on every node, while the vectors below are filled on node 0 only. The count o includes the
  // frozen core.
  int o = 0, v = 0;
  vec phi, e, P, W, Y;
  i64 offset = 0; // of its block in the Z vector
};

// The count is in doubles, whereas dic_read takes bytes, hence the factor 8.
vec read(std::string_view name, i64 count) {
  vec v(count);
  dic_read(name, 0, v.data(), 8 * count);
  return v;
}

vec to_ao(const spin_state& s, const vec& M, int n) {
  return mp2_dense::mo_to_ao(s.phi, M, n);
}
vec to_mo(const spin_state& s, const vec& G, int n) {
  return mp2_dense::ao_to_mo(s.phi, G, n);
}

// Collective: the Fock-type matrices G(M_s) of the dense MO matrices M_s (node 0), in the MO
// basis of each spin (node 0; empty elsewhere).
std::vector<vec> fock_mo(std::vector<spin_state>& spins, const std::vector<vec>& M,
                         std::string_view integrals, int n) {
  // The number of spins alone selects the mode. M needs one matrix per spin on node 0 and is not
  // touched elsewhere, so other nodes may pass it empty.
  const bool open = spins.size() == 2;
  if (mp_master()) {
    dic_write(tmp_da, 0, to_ao(spins[0], M[0], n).data(), 8 * packed_size(n));
    if (open) dic_write(tmp_db, 0, to_ao(spins[1], M[1], n).data(), 8 * packed_size(n));
  }
  // Reached by every node after node 0 has stored the densities that the build reads.
  if (open)
    sint_fock_open(tmp_fa, tmp_fb, tmp_da, tmp_db, integrals, n, 1);
  else
    sint_fock_closed(tmp_fa, tmp_da, integrals, n, 1);
  std::vector<vec> g;
  if (!mp_master()) return g;
  g.push_back(to_mo(spins[0], read(tmp_fa, packed_size(n)), n));
  if (open) g.push_back(to_mo(spins[1], read(tmp_fb, packed_size(n)), n));
  return g;
}

// Dense symmetric MO matrices with the vo block (and its mirror) from the vector x.
std::vector<vec> vo_matrices(const std::vector<spin_state>& spins, const vec& x, int n) {
  std::vector<vec> m;
  for (const spin_state& s : spins) {
    // With o = 2, v = 3 and i = 1, a = 2, element offset + 5 of x lands at (4, 1) and (1, 4). The
    // other two blocks stay zero.
    vec d(i64{n} * n, 0.0);
    for (int i = 0; i < s.o; ++i)
      for (int a = 0; a < s.v; ++a)
        d[i64{s.o + a} * n + i] = d[i64{i} * n + s.o + a] = x[s.offset + i64{i} * s.v + a];
    m.push_back(std::move(d));
  }
  return m;
}

} // namespace

cphf_zvector_result cphf_zvector_stored(const cphf_zvector_names& r, int nc, int na, int nb, int n,
                                        int closed, double threshold) {
  const bool open = closed == 0;
  const i64 nn = i64{n} * n, np = packed_size(n);
  std::vector<spin_state> spins(open ? 2 : 1);
  // For n = 5, nc = 1, na = 2, nb = 1 alpha has 3 x 2 elements from 0 and beta 2 x 3 from 6, so
  // the length is 12. A closed run ignores nb.
  i64 length = 0;
  for (std::size_t s = 0; s < spins.size(); ++s) {
    spins[s].o = nc + (s == 0 ? na : nb);
    spins[s].v = n - spins[s].o;
    spins[s].offset = length;
    length += i64{spins[s].o} * spins[s].v;
  }
  if (mp_master()) {
    dic_alloc(tmp_da, 8 * np);
    if (open) dic_alloc(tmp_db, 8 * np);
    dic_alloc(tmp_fa, 8 * np);
    if (open) dic_alloc(tmp_fb, 8 * np);
  }

  // Lagrangian terms, the frozen-core block and the right-hand side.
  vec b(mp_master() ? length : 0);
  std::vector<vec> P;
  if (mp_master()) {
    for (std::size_t k = 0; k < spins.size(); ++k) {
      spin_state& s = spins[k];
      const bool alpha = k == 0;
      s.phi = read(alpha ? r.Ca : r.Cb, nn);
      s.e = read(alpha ? r.ea : r.eb, n);
      s.Y = read(alpha ? r.Ya : r.Yb, nn);
      const vec pp = read(alpha ? r.Da : r.Db, np);
      s.P.assign(nn, 0.0);
      mp2_dense::unpack(pp.data(), s.P.data(), n);
      vec yp(nn);
      gemm(false, true, n, n, n, 1.0, s.Y.data(), s.phi.data(), 0.0, yp.data()); // Y^T Phi
      s.W.assign(nn, 0.0);
      // The symmetric form fills the whole matrix first; the loop after it replaces the mixed
      // block, so the two may not be swapped.
      for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
          s.W[i64{p} * n + q] = -0.25 * (yp[i64{p} * n + q] + yp[i64{q} * n + p]);
      for (int i = 0; i < s.o; ++i)
        for (int a = s.o; a < n; ++a) {
          s.W[i64{a} * n + i] = s.W[i64{i} * n + a] = -0.5 * yp[i64{a} * n + i];
          b[s.offset + i64{i} * s.v + a - s.o] = 0.5 * (yp[i64{a} * n + i] - yp[i64{i} * n + a]);
        }
      // Only active rows are visited, and this has to precede the first Fock build, whose density
      // includes the core-active block.
      for (int i = nc; i < s.o; ++i)
        for (int c = 0; c < nc; ++c) {
          const double gap = s.e[i] - s.e[c];
          // The tolerance is relative above one: 2e-7 at an energy of -20, but 1e-8 at -0.5. The
          // negated comparison also catches a NaN gap.
          if (!(std::fabs(gap) > 1e-8 * std::max(1.0, std::fabs(s.e[i]))))
            mp_fatal("\n The frozen core orbital %d (energy %.10f) and the correlated occupied "
                     "orbital %d (energy %.10f) have equal energies: their relaxation is not "
                     "defined; choose another frozen core with $scf core=\n",
                     c + 1, s.e[c], i + 1, s.e[i]);
          s.P[i64{i} * n + c] = s.P[i64{c} * n + i] = -2.0 * s.W[i64{i} * n + c] / gap;
        }
      P.push_back(s.P);
    }
  }
  {
    // The response of the unrelaxed density moves to the right-hand side. The enclosing scope
    // releases these matrices before the iterations start.
    const std::vector<vec> G = fock_mo(spins, P, r.integrals, n);
    if (mp_master())
      for (const spin_state& s : spins) {
        // The address difference is the index of the spin.
        const vec& g = G[&s - spins.data()];
        for (int i = 0; i < s.o; ++i)
          for (int a = 0; a < s.v; ++a) b[s.offset + i64{i} * s.v + a] -= g[i64{s.o + a} * n + i];
      }
  }

  // Preconditioned conjugate gradients.
  vec x, diag(b.size());
  if (mp_master())
    for (const spin_state& s : spins)
      for (int i = 0; i < s.o; ++i)
        for (int a = 0; a < s.v; ++a) diag[s.offset + i64{i} * s.v + a] = s.e[s.o + a] - s.e[i];
  // Each application costs one collective Fock build. Nodes other than 0 hand over P, which is
  // empty there, and leave ap alone; on node 0 ap must already be as long as p.
  const auto apply = [&](const vec& p, vec& ap) {
    const std::vector<vec> G =
        fock_mo(spins, mp_master() ? vo_matrices(spins, p, n) : P, r.integrals, n);
    if (!mp_master()) return;
    for (const spin_state& s : spins) {
      const vec& g = G[&s - spins.data()];
      for (int i = 0; i < s.o; ++i)
        for (int a = 0; a < s.v; ++a) {
          const i64 t = s.offset + i64{i} * s.v + a;
          ap[t] = g[i64{s.o + a} * n + i] + diag[t] * p[t];
        }
    }
  };
  // The code below uses whatever x the solver leaves, converged or not, so the caller has to look
  // at the returned flag.
  const cphf_zvector_result result =
      zvector_cg(b, diag, x, apply, cphf_zvector_max_iterations, threshold, "%12.10lf");

  // Relaxed densities and the energy-weighted density.
  if (mp_master())
    for (std::size_t k = 0; k < spins.size(); ++k) {
      spin_state& s = spins[k];
      for (int i = 0; i < s.o; ++i)
        for (int a = 0; a < s.v; ++a)
          s.P[i64{s.o + a} * n + i] = s.P[i64{i} * n + s.o + a] = x[s.offset + i64{i} * s.v + a];
      // The list holds copies, so it must be refreshed for the last Fock build to see the
      // relaxation.
      P[k] = s.P;
    }
  const std::vector<vec> G = fock_mo(spins, P, r.integrals, n);
  if (mp_master()) {
    vec d_sum(np, 0.0), w_sum(np, 0.0), wmo(np);
    for (std::size_t k = 0; k < spins.size(); ++k) {
      spin_state& s = spins[k];
      const bool alpha = k == 0;
      for (int i = 0; i < s.o; ++i) {
        for (int j = 0; j < s.o; ++j) s.W[i64{i} * n + j] -= G[k][i64{i} * n + j];
        // The reference occupation is added after the Fock build, which must see the correlation
        // part alone, and before the energy weighting, which must include it.
        s.P[i64{i} * n + i] += 1.0;
      }
      for (int p2 = 0; p2 < n; ++p2)
        for (int q = 0; q < n; ++q) {
          const bool occ_p = p2 < s.o, occ_q = q < s.o;
          const i64 t = i64{p2} * n + q;
          // Within a block the mean energy applies: e = -0.5 and P = 0.98 on the diagonal add 0.49
          // to W. A mixed element takes the occupied orbital's energy from either side, which
          // keeps W symmetric.
          if (occ_p == occ_q)
            s.W[t] -= 0.5 * (s.e[p2] + s.e[q]) * s.P[t];
          else
            s.W[t] -= s.e[occ_p ? p2 : q] * s.P[t];
        }
      mp2_dense::pack(s.W.data(), wmo.data(), n);
      dic_write(alpha ? r.Wa : r.Wb, 0, wmo.data(), 8 * np);
      const vec d_ao = to_ao(s, s.P, n), w_ao = to_ao(s, s.W, n);
      dic_write(alpha ? r.Da : r.Db, 0, d_ao.data(), 8 * np);
      // In closed mode the single spin stands for two, so the sums take it twice, while the spin
      // records keep it once.
      const double f = open ? 1.0 : 2.0;
      for (i64 t = 0; t < np; ++t) d_sum[t] += f * d_ao[t], w_sum[t] += f * w_ao[t];
      vec ref(nn, 0.0);
      for (int i = 0; i < s.o; ++i) ref[i64{i} * n + i] = 1.0;
      dic_write(alpha ? r.Da0 : r.Db0, 0, to_ao(s, ref, n).data(), 8 * np);
    }
    dic_write(r.D, 0, d_sum.data(), 8 * np);
    dic_write(r.W, 0, w_sum.data(), 8 * np);
    // Freed in the reverse of the allocation order.
    if (open) dic_free(tmp_fb);
    dic_free(tmp_fa);
    if (open) dic_free(tmp_db);
    dic_free(tmp_da);
  }
  return result;
}

} // namespace molvane
