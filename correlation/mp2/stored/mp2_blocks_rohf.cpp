// The restricted open-shell kernel and driver of mp2_blocks.h.
#include "correlation/mp2/stored/mp2_blocks.h"
#include "correlation/mp2/stored/mp2_dense.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;
using mp2_dense::gemm;
using mp2_dense::gemm_packed;

// Node 0: the open-shell shifts L_s = 1/2 [Phi_s^T (Fa - Fb) Phi_s]_ss of the singly occupied
// orbitals nc + nb .. nc + na - 1 (phi: the coefficients).
void rohf_shifts(double* shift, const double* phi, std::string_view Fa, std::string_view Fb, int nc,
                 int na, int nb, int n) {
  const i64 nn = i64{n} * n, np = packed_size(n);
  mem_array<double> fa(np), fb(np), h(nn);
  dic_read(Fa, 0, fa.data(), 8 * np);
  dic_read(Fb, 0, fb.data(), 8 * np);
  // The half difference overwrites fa while still packed, so one unpacking serves the shifts of
  // the whole singly occupied range; fb is not needed after this line.
  for (i64 x = 0; x < np; ++x) fa[x] = 0.5 * (fa[x] - fb[x]);
  mp2_dense::unpack(fa.data(), h.data(), n);
  for (int s = 0; s < na - nb; ++s) {
    const double* c = phi + i64{nc + nb + s} * n;
    double l = 0.0;
    // Row m of the unpacked matrix times c is element m of its product with Phi_s; weighting by
    // c[m] and summing leaves the diagonal element L_s.
    for (int m = 0; m < n; ++m) l += c[m] * mp2_dense::dot(h.data() + i64{m} * n, c, n);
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
  rohf_shifts(shift.data(), phi.data(), Fa, Fb, nc, na, nb, n);
  const auto refuse = [](const char* from, int i, double ei, const char* into, int a, double ea) {
    mp_fatal("\n MP2: the %s orbital %d (energy %.10f) does not lie below the %s orbital %d "
             "(energy %.10f); the pair denominators would not be negative\n",
             from, i + 1, ei, into, a + 1, ea);
  };
  // Only the edge orbitals u0-1 and v0 are compared, which relies on energies ascending within the
  // doubly occupied and virtual ranges. The negated comparison also refuses equal energies and
  // NaN. An empty range (nb = 0 or v0 = n) has no edge, so its test is skipped.
  if (nb > 0 && v0 < n && !(eps[v0] > eps[u0 - 1]))
    refuse("highest doubly occupied", u0 - 1, eps[u0 - 1], "lowest virtual", v0, eps[v0]);
  // The shift can reorder the singly occupied orbitals, so each one is tested rather than the
  // edges. With e_s = -0.30 and L_s = -0.15, s counts as -0.45 when excited from and as -0.15 when
  // excited into; the first must lie below the virtuals, the second above the doubly occupied
  // orbitals.
  for (int s = 0; s < ns; ++s) {
    const double from = eps[u0 + s] + shift[s], into = eps[u0 + s] - shift[s];
    if (nb > 0 && !(into > eps[u0 - 1]))
      refuse("highest doubly occupied", u0 - 1, eps[u0 - 1], "shifted singly occupied", u0 + s,
             into);
    if (v0 < n && !(eps[v0] > from))
      refuse("shifted singly occupied", u0 + s, from, "lowest virtual", v0, eps[v0]);
  }
}

// Energy-only kernel: it leaves the block as it was and adds to sums, which the caller must zero
// before the first block. Orbital j = nc + q decides which families are summed, so the split at q
// = nd is what makes each family count once over the blocks.
void mp2_block_energy_rohf(double sums[7], const double* block, const double* phi, const double* e,
                           const double* shift, int q, int nc, int nd, int ns, int n) {
  const i64 nn = i64{n} * n, np = packed_size(n);
  const int no = nd + ns, u0 = nc + nd, nu = n - u0, nv = nu - ns, v0 = u0 + ns;
  const int j = nc + q;
  // L of the singly occupied orbital s (0 .. ns-1).
  const auto L = [&](int s) { return shift[s]; };
  mem_array<double> x(i64{no} * nn + 1), ck(i64{n} * no + 1), t1(i64{nu} * n + 1),
      Q(i64{nu} * nu + 1);
  const double* oc = phi + i64{nc} * n; // the no occupied rows of Phi^T
  for (int k = 0; k < n; ++k) {
    gemm_packed(true, n, no, block + k * np, oc, ck.data());
    // Reorders so that matrix p of x holds (m p|k j) at (m, k), with k the function next to j.
    // Matrix p can then be transformed on its own later.
    for (int m = 0; m < n; ++m)
      for (int p = 0; p < no; ++p) x[p * nn + i64{m} * n + k] = ck[i64{m} * no + p];
  }
  // Q_p(x, y) = (x p|y j) over the singly occupied and virtual orbitals (u0 ..), x, y < nu.
  const double* cu = phi + i64{u0} * n;
  // Overwrites Q (and t1) for one occupied p, so whatever at() returns belongs to the latest call.
  const auto q_block = [&](int p) {
    gemm(false, false, nu, n, n, 1.0, cu, x.data() + p * nn, 0.0, t1.data());
    gemm(false, true, nu, nu, n, 1.0, t1.data(), cu, 0.0, Q.data());
  };
  // Indices 0 .. ns-1 are singly occupied orbitals and ns .. nu-1 virtuals, hence the ns + a
  // below.
  const auto at = [&](int r, int c) { return Q[i64{r} * nu + c]; };
  const double* ev = e + v0;
  if (q < nd) {
    const double ej = e[j];
    // 1 (i -> a): u_a = sum_s (as|sj).
    mem_array<double> u(nv + 1);
    // u must be complete over s before it is squared, because the cross terms between different s
    // belong to the energy.
    std::fill(u.begin(), u.end(), 0.0);
    for (int s = 0; s < ns; ++s) {
      q_block(nd + s);
      for (int a = 0; a < nv; ++a) u[a] += at(ns + a, s);
    }
    for (int a = 0; a < nv; ++a) sums[0] += 0.5 * u[a] * u[a] / (ej - ev[a]);
    for (int i = 0; i < nd; ++i) {
      const double ei = e[nc + i];
      q_block(i);
      // 2 (ij -> ab).
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          // The exchange integral (bi|aj) is the transposed element of the same Q, so no second
          // transformation is needed.
          const double kab = at(ns + a, ns + b), kba = at(ns + b, ns + a);
          const double d = ei + ej - ev[a] - ev[b];
          sums[1] += (2.0 * kab - kba) * kab / d;
        }
      // 5 (ij -> sb) and 6 (ij -> st).
      for (int s = 0; s < ns; ++s) {
        const double es = e[u0 + s];
        for (int a = 0; a < nv; ++a) {
          const double r = at(ns + a, s), rp = at(s, ns + a);
          sums[4] += (2.0 * r - rp) * r / (ei + ej - es + L(s) - ev[a]);
        }
        for (int t = 0; t < ns; ++t) {
          const double et = e[u0 + t];
          // The numerator is antisymmetric in s and t: s = t gives zero, and with a single singly
          // occupied orbital the whole family vanishes. Both shifts enter with a plus sign because
          // the energies excited into are e_s - L_s and e_t - L_t.
          const double w = (at(s, t) - at(t, s)) / (ei + ej - es - et + L(s) + L(t));
          sums[5] += 0.5 * w * at(s, t);
        }
      }
    }
  } else {
    const int t = q - nd;
    const double et = e[j], lt = L(t);
    for (int i = 0; i < nd; ++i) {
      const double ei = e[nc + i];
      q_block(i);
      // 3 (it -> sb).
      for (int s = 0; s < ns; ++s)
        for (int a = 0; a < nv; ++a) {
          // Here j is the singly occupied t, so this element is (si|at), with s on the side of i.
          const double k = at(s, ns + a);
          sums[2] += k * k / (ei + et + lt - e[u0 + s] + L(s) - ev[a]);
        }
      // 4 (it -> ab).
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          const double kab = at(ns + a, ns + b), kba = at(ns + b, ns + a);
          sums[3] += (2.0 * kab - kba) * kab / (ei + et + lt - ev[a] - ev[b]);
        }
    }
    // 7 (st -> ab).
    for (int s = 0; s < ns; ++s) {
      q_block(nd + s);
      const double es = e[u0 + s];
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          const double kab = at(ns + a, ns + b), kba = at(ns + b, ns + a);
          sums[6] += 0.5 * (kab - kba) * kab / (es + et + L(s) + lt - ev[a] - ev[b]);
        }
    }
  }
}

void mp2_energy_blocks_rohf(std::string_view blocks, std::string_view Fa, std::string_view Fb,
                            std::string_view C, std::string_view e, double energy[8], int nc,
                            int na, int nb, int n) {
  const i64 nn = i64{n} * n, np = packed_size(n);
  const int nd = nb, ns = na - nb;
  mem_array<double> phi(nn), eps(n), shift(ns + 1);
  if (mp_master()) {
    dic_read(C, 0, phi.data(), 8 * nn);
    dic_read(e, 0, eps.data(), 8 * i64{n});
    rohf_shifts(shift.data(), phi.data(), Fa, Fb, nc, na, nb, n);
  }
  // Only node 0 has filled the three arrays; the other nodes need them before their first kernel
  // call.
  mp_bcast(phi.data(), nn);
  mp_bcast(eps.data(), n);
  mp_bcast(shift.data(), ns + 1);
  double sums[7] = {};
  const i64 size = i64{n} * np;
  const int nodes = mp_nodes();
  mem_array<double> block(size);
  // Walks the orbitals this node owns: with 3 nodes, node 1 takes q = 1, 4, 7 from slots 0, 1, 2
  // of its record. The doubly and singly occupied blocks may come in any order here, since the
  // energy kernel carries nothing but the sums between calls.
  for (int q = mp_node(); q < na; q += nodes) {
    dic_read(blocks, i64{q / nodes} * size * 8, block.data(), 8 * size);
    mp2_block_energy_rohf(sums, block.data(), phi.data(), eps.data(), shift.data(), q, nc, nd, ns,
                          n);
  }
  mp_sum(sums, 7);
  if (!mp_master()) return;
  energy[0] = 0.0;
  // Stores component k in energy[k + 1] and adds the same value to the total in energy[0].
  for (int k = 0; k < 7; ++k) energy[0] += energy[k + 1] = sums[k];
}

} // namespace molvane
