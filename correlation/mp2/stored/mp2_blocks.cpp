/*
 * Computes second-order pair energies, the correlation densities and the orbital Lagrangians from
 * half-transformed integral blocks, one block per correlated occupied orbital. The kernel adds to
 * the energies, densities and Lagrangians, and overwrites its block with the half-transformed
 * two-particle density. The drivers deal the blocks out over the nodes, sum the partial results
 * and let node 0 write them. Since the integrals are replaced on disk, a driver can run only once
 * on a given set of blocks.
 */
#include "correlation/mp2/stored/mp2_blocks.h"

#include "correlation/mp2/stored/mp2_dense.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;
using mp2_dense::dot;
using mp2_dense::gemm;
using mp2_dense::gemm_packed;

// One spin's orbitals as the kernel sees them. The coefficients, element (m, p) at p N + m, are
// read as the row-major matrix Phi^T, so that the rows of one orbital range are contiguous.
struct spin_set {
  const double* phi;
  const double* e;
  int first, no; // correlated occupied orbitals first .. first + no - 1
  // Packed over all n orbitals; the Lagrangian is n x n with one row per orbital. The kernel only
  // adds to both, so the caller zeroes them before the first block.
  double* density;
  double* lagrangian;
  // First virtual orbital: first = 2 and no = 3 give 5. Frozen orbitals lie below first and get no
  // amplitudes.
  int v0() const { return first + no; }
};

// The kernel of one block of orbital j of the spin `same`. closed: `other` is the same set and
// the opposite-spin amplitudes are taken from the same K.
void block_kernel(double& ss, double& os, const spin_set& s, const spin_set& o, bool closed,
                  double* block, int q, int n) {
  const i64 nn = i64{n} * n, np = packed_size(n);
  // A closed run has no separate columns for the other spin, so no2 = 0 switches off the whole
  // opposite-spin loop.
  const int no = s.no, nv = n - s.v0(), no2 = closed ? 0 : o.no, nv2 = n - o.v0();
  const int nt = no + no2;
  const int j = s.first + q;
  const double ej = s.e[j];
  const double* cv = s.phi + i64{s.v0()} * n;  // Phi_v^T, nv x n
  const double* cv2 = o.phi + i64{o.v0()} * n; // Phi'_v^T, nv2 x n
  const i64 vmax = std::max(nv, nv2);

  // Occupied columns of both spins, as the row-major nt x n matrix OC (= [Phi_o | Phi'_o]^T).
  mem_array<double> oc(i64{nt} * n + 1), x(i64{nt} * nn + 1), ck(i64{n} * nt + 1);
  std::copy(s.phi + i64{s.first} * n, s.phi + i64{s.v0()} * n, oc.data());
  if (no2 > 0)
    std::copy(o.phi + i64{o.first} * n, o.phi + i64{o.v0()} * n, oc.data() + i64{no} * n);
  // X_t(m, k) = sum_n (mn|kj) OC(t, n), X_t row-major n x n.
  for (int k = 0; k < n; ++k) {
    // The block is n packed symmetric matrices, one for each k. A single product per k serves all
    // occupied columns, and the scatter below then gives every column t its own contiguous matrix.
    gemm_packed(true, n, nt, block + k * np, oc.data(), ck.data());
    for (int m = 0; m < n; ++m)
      for (int t = 0; t < nt; ++t) x[t * nn + i64{m} * n + k] = ck[i64{m} * nt + t];
  }

  // Amplitudes are kept for all i because the occupied density couples pairs of them. With no = 2
  // and nv = 3 a closed run holds 18 doubles of A followed by 18 of T. The spare element keeps the
  // size above zero when a range is empty.
  mem_array<double> amp(i64{no} * nv * nv * (closed ? 2 : 1) + i64{no2} * nv2 * nv + 1);
  double* A_all = amp.data();
  double* T_all = A_all + i64{no} * nv * nv; // closed: T; open: T' (no2 of nv2 x nv)
  // Sized for the larger virtual space, so both spin loops can share the scratch.
  mem_array<double> t1(vmax * n + 1), t2(vmax * n + 1), K(vmax * vmax + 1), M(vmax * vmax + 1);

  // Same spin (closed: both).
  for (int i = 0; i < no; ++i) {
    const int ii = s.first + i;
    double* Xi = x.data() + i64{i} * nn;
    gemm(false, false, nv, n, n, 1.0, cv, Xi, 0.0, t1.data()); // Phi_v^T X_i
    gemm(false, true, nv, n, n, 1.0, cv, Xi, 0.0, t2.data());  // Phi_v^T X_i^T = (X_i Phi_v)^T
    // K(a, b) = (ai|bj), with a belonging to i and b to j.
    gemm(false, true, nv, nv, n, 1.0, t1.data(), cv, 0.0, K.data());
    double* A = A_all + i64{i} * nv * nv;
    double* T = closed ? T_all + i64{i} * nv * nv : nullptr;
    for (int a = 0; a < nv; ++a)
      for (int b = 0; b < nv; ++b) {
        // Negative for every pair once mp2_check_gap has passed, so the divisions below are
        // defined.
        const double d = s.e[ii] + ej - s.e[s.v0() + a] - s.e[s.v0() + b];
        // i = j: K is symmetric and the pair has no same-spin part (exactly zero).
        const double kab = K[i64{a} * nv + b], kba = ii == j ? kab : K[i64{b} * nv + a];
        // For K(a, b) = 0.2, K(b, a) = 0.1 and d = -2 this stores A = -0.05, adds -0.00125 to ss
        // and, if closed, -0.01 to os.
        A[i64{a} * nv + b] = (kab - kba) / d;
        // The factor 0.25 offsets the sums over both orders of i, j and of a, b.
        ss += 0.25 * (kab - kba) * (kab - kba) / d;
        if (closed) {
          T[i64{a} * nv + b] = kab / d;
          os += 0.5 * kab * kab / d;
        }
      }
    // Lagrangian, virtual rows of Y^T: += (A + 2T) t2 - A t1.
    for (i64 x2 = 0; x2 < i64{nv} * nv; ++x2) M[x2] = A[x2] + (closed ? 2.0 * T[x2] : 0.0);
    double* yv = s.lagrangian + i64{s.v0()} * n;
    // Both Lagrangian products have to be done here, because t1 is reused as scratch for the
    // back-transformation just below.
    gemm(false, false, nv, n, nv, 1.0, M.data(), t2.data(), 1.0, yv);
    gemm(false, false, nv, n, nv, -1.0, A, t1.data(), 1.0, yv);
    // Tt_i = Phi_v (A + T) Phi_v^T replaces X_i.
    for (i64 x2 = 0; x2 < i64{nv} * nv; ++x2) M[x2] = A[x2] + (closed ? T[x2] : 0.0);
    gemm(false, false, nv, n, nv, 1.0, M.data(), cv, 0.0, t1.data());
    // The integrals of this column are no longer needed, as K has been turned into amplitudes, so
    // the back-transformed amplitudes can take their storage.
    gemm(true, false, n, n, nv, 1.0, cv, t1.data(), 0.0, Xi);
  }
  // Opposite spin (unrestricted).
  for (int i = 0; i < no2; ++i) {
    const int ii = o.first + i;
    // The other spin's columns follow the first no in x.
    double* Xi = x.data() + i64{no + i} * nn;
    gemm(false, false, nv2, n, n, 1.0, cv2, Xi, 0.0, t1.data()); // Phi'_v^T X'_i
    // Rectangular: rows are virtuals of the other spin, columns virtuals of this one. There is no
    // exchange partner to subtract.
    gemm(false, true, nv2, nv, n, 1.0, t1.data(), cv, 0.0, K.data());
    gemm(false, true, nv, n, n, 1.0, cv, Xi, 0.0, t2.data()); // (X'_i Phi_v)^T
    double* T = T_all + i64{i} * nv2 * nv;
    for (int a = 0; a < nv2; ++a)
      for (int b = 0; b < nv; ++b) {
        const double d = o.e[ii] + ej - o.e[o.v0() + a] - s.e[s.v0() + b];
        const double k = K[i64{a} * nv + b];
        T[i64{a} * nv + b] = k / d;
        os += 0.5 * k * k / d;
      }
    // Only the other spin's virtual rows are updated. This spin gets its opposite-spin share when
    // the kernel runs on the other spin's blocks, so neither Lagrangian is complete before both
    // loops are done.
    gemm(false, false, nv2, n, nv, 2.0, T, t2.data(), 1.0, o.lagrangian + i64{o.v0()} * n);
    gemm(false, false, nv2, n, nv, 1.0, T, cv, 0.0, t1.data());
    gemm(true, false, n, n, nv2, 1.0, cv2, t1.data(), 0.0, Xi);
  }

  // Densities.
  const auto add_density = [](double* dens, const double* amps, int count, i64 size, int rows,
                              int cols, int occ0, int vir0, double f) {
    // Occupied block: overlaps of the amplitudes of two orbitals, lower triangle only.
    for (int i = 0; i < count; ++i)
      for (int k = 0; k <= i; ++k)
        dens[packed_slot(occ0 + i, occ0 + k)] -= f * dot(amps + i * size, amps + k * size, size);
    // The virtual block gains on its diagonal what the occupied one loses, so the trace does not
    // change: a lone amplitude of -0.1 with f = 1 moves 0.01.
    for (int i = 0; i < count; ++i) {
      const double* t = amps + i * size;
      for (int a = 0; a < rows; ++a)
        for (int c = 0; c <= a; ++c)
          dens[packed_slot(vir0 + a, vir0 + c)] +=
              f * dot(t + i64{a} * cols, t + i64{c} * cols, cols);
    }
  };
  // A is antisymmetric and its sums meet each same-spin pair twice, hence 0.5; T is counted once.
  // In an unrestricted run T goes to the other spin's density.
  add_density(s.density, A_all, no, i64{nv} * nv, nv, nv, s.first, s.v0(), 0.5);
  if (closed)
    add_density(s.density, T_all, no, i64{nv} * nv, nv, nv, s.first, s.v0(), 1.0);
  else
    add_density(o.density, T_all, no2, i64{nv2} * nv, nv2, nv, o.first, o.v0(), 1.0);

  // Occupied columns of the Lagrangians and the half-transformed two-particle density.
  mem_array<double> tk(i64{n} * nt + 1), g(i64{n} * nt + 1), sk(nn + 1);
  // Each packed matrix is used for the last time and then replaced, so the Lagrangian product must
  // come before the write into bk.
  for (int k = 0; k < n; ++k) {
    for (int t = 0; t < nt; ++t)
      for (int m = 0; m < n; ++m) tk[i64{m} * nt + t] = x[t * nn + i64{m} * n + k];
    double* bk = block + k * np;
    gemm_packed(false, n, nt, bk, tk.data(), g.data());
    for (int t = 0; t < nt; ++t) {
      // The first no columns belong to this spin and the rest to the other; a closed run has only
      // the first kind.
      double* y =
          t < no ? s.lagrangian + i64{s.first + t} * n : o.lagrangian + i64{o.first + t - no} * n;
      for (int m = 0; m < n; ++m) y[m] += 2.0 * g[i64{m} * nt + t];
    }
    gemm(false, false, n, n, nt, 1.0, tk.data(), oc.data(), 0.0, sk.data());
    // Packed storage has one slot for (m, l) and (l, m), so it receives their mean: 0.3 and 0.1
    // give 0.2.
    for (int m = 0; m < n; ++m)
      for (int l = 0; l <= m; ++l)
        bk[packed_slot(m, l)] = 0.5 * (sk[i64{m} * n + l] + sk[i64{l} * n + m]);
  }
}

} // namespace

void mp2_block_kernel_closed(double& same, double& opposite, double* density, double* lagrangian,
                             double* block, const double* phi, const double* e, int q, int nc,
                             int no, int n) {
  // The same set is passed for both spins; with closed set, the kernel updates it only through the
  // first.
  const spin_set s{phi, e, nc, no, density, lagrangian};
  block_kernel(same, opposite, s, s, true, block, q, n);
}

void mp2_block_kernel_uhf(double& same, double& opposite, double* density, double* density_other,
                          double* lagrangian, double* lagrangian_other, double* block,
                          const double* phi, const double* phi_other, const double* e,
                          const double* e_other, int q, int nc, int no, int no_other, int n) {
  const spin_set s{phi, e, nc, no, density, lagrangian};
  const spin_set o{phi_other, e_other, nc, no_other, density_other, lagrangian_other};
  block_kernel(same, opposite, s, o, false, block, q, n);
}

namespace {

// Node 0 reads `count` doubles of a record, every node receives them.
void read_broadcast(std::string_view name, double* v, i64 count) {
  // Collective: every node has to call this in the same order, although only node 0 touches the
  // record.
  if (mp_master()) dic_read(name, 0, v, 8 * count);
  mp_bcast(v, count);
}

// One loop over a node's blocks of one spin: read, kernel, write back (scaled by `scale`).
template <class Kernel>
void block_loop(std::string_view blocks, int count, int n, double scale, Kernel&& kernel) {
  const i64 np = packed_size(n), size = i64{n} * np;
  const int nodes = mp_nodes(), node = mp_node();
  mem_array<double> block(size);
  // Blocks are dealt out in turn and stored densely on each node: of 7 blocks on 3 nodes, node 1
  // has q = 1 and 4, at positions 0 and 1 of its record. A node beyond the count does nothing here
  // but still joins the sums afterwards.
  for (int q = node; q < count; q += nodes) {
    const i64 offset = i64{q / nodes} * size * 8;
    dic_read(blocks, offset, block.data(), 8 * size);
    kernel(block.data(), q);
    // The scale affects only the density written back, not what the kernel has accumulated.
    if (scale != 1.0)
      for (i64 x = 0; x < size; ++x) block[x] *= scale;
    dic_write(blocks, offset, block.data(), 8 * size);
  }
}

} // namespace

void mp2_energy_density_blocks(std::string_view blocks, std::string_view C, std::string_view e,
                               std::string_view density, std::string_view lagrangian,
                               double energy[8], int nc, int no, int n) {
  const i64 nn = i64{n} * n, np = packed_size(n);
  mem_array<double> phi(nn), eps(n), dens(np), y(nn);
  read_broadcast(C, phi.data(), nn);
  read_broadcast(e, eps.data(), n);
  std::fill(dens.begin(), dens.end(), 0.0);
  std::fill(y.begin(), y.end(), 0.0);
  double sums[2] = {0.0, 0.0};
  // One set of blocks stands for both spins, hence the factor 2; the unrestricted driver writes a
  // set for each spin and uses 1.
  block_loop(blocks, no, n, 2.0, [&](double* block, int q) {
    mp2_block_kernel_closed(sums[0], sums[1], dens.data(), y.data(), block, phi.data(), eps.data(),
                            q, nc, no, n);
  });
  mp_sum(sums, 2);
  mp_sum(dens.data(), np);
  mp_sum(y.data(), nn);
  // Only node 0 gets the energies; elsewhere the caller's array stays as it was.
  if (!mp_master()) return;
  dic_write(density, 0, dens.data(), 8 * np);
  dic_write(lagrangian, 0, y.data(), 8 * nn);
  // Sums of -0.01 and -0.03 give -0.01 for each same-spin part, -0.06 for the opposite-spin part
  // and -0.08 in total.
  energy[1] = energy[2] = sums[0];
  energy[3] = 2.0 * sums[1];
  energy[0] = 2.0 * sums[0] + 2.0 * sums[1];
}

void mp2_energy_density_blocks_uhf(std::string_view blocks_a, std::string_view blocks_b,
                                   std::string_view Ca, std::string_view Cb, std::string_view ea,
                                   std::string_view eb, std::string_view density_a,
                                   std::string_view density_b, std::string_view lagrangian_a,
                                   std::string_view lagrangian_b, double energy[8], int nc, int na,
                                   int nb, int n) {
  const i64 nn = i64{n} * n, np = packed_size(n);
  // Densities and Lagrangians of both spins share one array, so that a single global sum covers
  // them all.
  mem_array<double> phi_a(nn), phi_b(nn), e_a(n), e_b(n), work(2 * np + 2 * nn);
  read_broadcast(Ca, phi_a.data(), nn);
  read_broadcast(Cb, phi_b.data(), nn);
  read_broadcast(ea, e_a.data(), n);
  read_broadcast(eb, e_b.data(), n);
  std::fill(work.begin(), work.end(), 0.0);
  double* da = work.data();
  double* db = da + np;
  double* ya = db + np;
  double* yb = ya + nn;
  double sums[4] = {0.0, 0.0, 0.0, 0.0}; // S_a, O_a, S_b, O_b
  block_loop(blocks_a, na, n, 1.0, [&](double* block, int q) {
    mp2_block_kernel_uhf(sums[0], sums[1], da, db, ya, yb, block, phi_a.data(), phi_b.data(),
                         e_a.data(), e_b.data(), q, nc, na, nb, n);
  });
  // The roles of the spins are exchanged, including the accumulators, which supplies the
  // opposite-spin terms missing after the first loop.
  block_loop(blocks_b, nb, n, 1.0, [&](double* block, int q) {
    mp2_block_kernel_uhf(sums[2], sums[3], db, da, yb, ya, block, phi_b.data(), phi_a.data(),
                         e_b.data(), e_a.data(), q, nc, nb, na, n);
  });
  mp_sum(sums, 4);
  mp_sum(work.data(), work.size());
  if (!mp_master()) return;
  dic_write(density_a, 0, da, 8 * np);
  dic_write(density_b, 0, db, 8 * np);
  dic_write(lagrangian_a, 0, ya, 8 * nn);
  dic_write(lagrangian_b, 0, yb, 8 * nn);
  energy[1] = sums[0];
  energy[2] = sums[2];
  // Each spin's blocks yield half of the opposite-spin energy, so the two halves are added without
  // a further factor.
  energy[3] = sums[1] + sums[3];
  energy[0] = energy[1] + energy[2] + energy[3];
}

void mp2_check_gap(std::string_view e, int occupied, int n, const char* spin) {
  // With no occupied or no virtual orbital there are no pairs and nothing to compare.
  if (!mp_master() || occupied <= 0 || occupied >= n) return;
  mem_array<double> eps(n);
  dic_read(e, 0, eps.data(), 8 * i64{n});
  // Looks only at the two neighbours of the boundary, so it relies on energies ascending within
  // each range. With 5 occupied orbitals it compares entries 4 and 5, reported as orbitals 5 and
  // 6. The negated test also stops on NaN.
  const double homo = eps[occupied - 1], lumo = eps[occupied];
  if (!(lumo > homo))
    mp_fatal("\n MP2: the lowest virtual %s orbital (%d, energy %.10f) does not lie above the "
             "highest occupied one (%d, energy %.10f); the pair denominators would not be "
             "negative\n",
             spin, occupied + 1, lumo, occupied, homo);
}

} // namespace molvane
