/*
 * Computes RI-MP2 pair energies and the occupied-occupied density blocks by holding all fitted
 * rows in memory on every node. The rows and energies of each spin are gathered first, so any node
 * can then form the amplitudes of any orbital pair without further communication. The pair loops
 * are split over nodes by one orbital index, and the partial energies and densities are summed at
 * the end. Every node must make the call, since the broadcasts and sums are collective even for a
 * node with no pairs.
 */
#include "correlation/mp2/ri/rimp2_pair_densities.h"

#include "correlation/mp2/stored/mp2_dense.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;
using mp2_dense::dot;
using mp2_dense::gemm;

// One spin's fitted rows B_i^T = V^-1/2 R_i^T (M x nv each, row-major) of the correlated
// orbitals, on every node, and its energies.
struct spin_block {
  int no = 0, nv = 0;
  std::vector<double> B, eo, ev;
  // i counts correlated orbitals from 0, as in eo, so the core offset nc must not be added here.
  const double* row(int i, int M) const { return B.data() + i64{i} * M * nv; }
};

spin_block gather(std::string_view R, std::string_view e, const std::vector<double>& root, int nc,
                  int no, int n, int M) {
  const int nodes = mp_nodes(), node = mp_node();
  spin_block s;
  s.no = no, s.nv = n - nc - no;
  const i64 size = i64{s.nv} * M;
  s.B.assign(no * size, 0.0);
  s.eo.resize(no);
  s.ev.resize(s.nv);
  std::vector<double> r(size);
  for (int i = 0; i < no; ++i) {
    // Ownership follows the full row number, core included. With 3 nodes, nc = 2 and i = 5, o = 7
    // lies on node 1 at slot 2.
    const int o = nc + i, owner = o % nodes;
    double* b = s.B.data() + i * size;
    if (owner == node) {
      dic_read(R, 8 * size * (o / nodes), r.data(), 8 * size);
      mp2_dense::gemm_packed(true, M, s.nv, root.data(), r.data(), b);
    }
    // Each node joins one broadcast per row, in the same order, whether it owns the row or not.
    mp_bcast(b, size, owner);
  }
  if (mp_master()) {
    dic_read(e, 8 * i64{nc}, s.eo.data(), 8 * i64{no});
    // Virtual energies follow core and correlated ones: n = 10, nc = 1, no = 4 puts them at
    // entries 5 to 9.
    dic_read(e, 8 * i64{nc + no}, s.ev.data(), 8 * i64{s.nv});
  }
  mp_bcast(s.eo.data(), no);
  mp_bcast(s.ev.data(), s.nv);
  return s;
}

// k = B_i B_j^T over the fit index (rows of `left`, columns of `right`) and t = k / D.
void amplitudes(const spin_block& left, int i, const spin_block& right, int j, int M,
                std::vector<double>& k, double* t) {
  const int va = left.nv, vb = right.nv;
  gemm(true, false, va, vb, M, 1.0, left.row(i, M), right.row(j, M), 0.0, k.data());
  const double eij = left.eo[i] + right.eo[j];
  for (int a = 0; a < va; ++a)
    for (int b = 0; b < vb; ++b)
      t[i64{a} * vb + b] = k[i64{a} * vb + b] / (eij - left.ev[a] - right.ev[b]);
}

} // namespace

void rimp2_pair_densities(std::string_view Ra, std::string_view Rb, std::string_view metric,
                          std::string_view ea, std::string_view eb, double e2[4],
                          std::vector<double>& Pa, std::vector<double>& Pb, int nc, int na, int nb,
                          int n, int nfit, bool closed) {
  const int nodes = mp_nodes(), node = mp_node(), M = nfit;
  const i64 q = packed_size(M);
  std::vector<double> root(q);
  // V^-1/2 is the record's second packed block, so the read skips q doubles: M = 3 gives q = 6 and
  // offset 48 bytes.
  if (mp_master()) dic_read(metric, 8 * q, root.data(), 8 * q);
  mp_bcast(root.data(), q);
  const spin_block a = gather(Ra, ea, root, nc, na, n, M);
  const spin_block b = closed ? spin_block{} : gather(Rb, eb, root, nc, nb, n, M);
  Pa.assign(i64{na} * na, 0.0);
  Pb.assign(closed ? 0 : i64{nb} * nb, 0.0);
  double sums[4] = {};

  // The pairs of one spin: closed-shell (2t - t^T) or same-spin antisymmetrised amplitudes.
  const auto same_spin = [&](const spin_block& s, std::vector<double>& P, double& E) {
    const i64 vv = i64{s.nv} * s.nv;
    // t and w keep every i for the current j, because the density below pairs two different i at
    // the same j; k is only valid for the latest i.
    std::vector<double> k(vv), t(s.no * vv), w(s.no * vv);
    for (int j = node; j < s.no; j += nodes) {
      for (int i = 0; i < s.no; ++i) {
        double* ti = t.data() + i * vv;
        double* wi = w.data() + i * vv;
        amplitudes(s, i, s, j, M, k, ti);
        for (int x = 0; x < s.nv; ++x)
          for (int y = 0; y < s.nv; ++y) {
            const i64 xy = i64{x} * s.nv + y, yx = i64{y} * s.nv + x;
            const double d = s.eo[i] + s.eo[j] - s.ev[x] - s.ev[y];
            // The denominator is unchanged when x and y swap, so k[yx] / d is the transposed
            // amplitude. With k[xy] = 0.3, k[yx] = 0.1 and d = -2, closed gives -0.25 and open
            // -0.1.
            wi[xy] = closed ? 2 * ti[xy] - k[yx] / d : (k[xy] - k[yx]) / d;
          }
        E += (closed ? 1.0 : 0.5) * dot(k.data(), wi, vv);
      }
      for (int i = 0; i < s.no; ++i)
        for (int l = 0; l < s.no; ++l)
          P[i64{i} * s.no + l] -= closed ? dot(t.data() + i * vv, w.data() + l * vv, vv)
                                         : 0.5 * dot(w.data() + i * vv, w.data() + l * vv, vv);
    }
  };
  same_spin(a, Pa, closed ? sums[0] : sums[1]);
  if (!closed) {
    same_spin(b, Pb, sums[2]);
    // Opposite spin: over this node's beta J for Pa and the energy, over its alpha i for Pb.
    const i64 vv = i64{a.nv} * b.nv;
    // Sized for the larger occupied count, since the buffer holds all i for one J first and all J
    // for one i afterwards.
    std::vector<double> k(vv), t(std::max(a.no, b.no) * vv);
    for (int J = node; J < b.no; J += nodes) {
      for (int i = 0; i < a.no; ++i) {
        amplitudes(a, i, b, J, M, k, t.data() + i * vv);
        sums[3] += dot(k.data(), t.data() + i * vv, vv);
      }
      for (int i = 0; i < a.no; ++i)
        for (int l = 0; l < a.no; ++l)
          Pa[i64{i} * a.no + l] -= dot(t.data() + i * vv, t.data() + l * vv, vv);
    }
    // Pb needs every J at a fixed i, which the loop above never has together, so the amplitudes
    // are formed again; the energy is not added a second time.
    for (int i = node; i < a.no; i += nodes) {
      for (int J = 0; J < b.no; ++J) amplitudes(a, i, b, J, M, k, t.data() + J * vv);
      for (int J = 0; J < b.no; ++J)
        for (int L = 0; L < b.no; ++L)
          Pb[i64{J} * b.no + L] -= dot(t.data() + J * vv, t.data() + L * vv, vv);
    }
  }
  mp_sum(sums, 4);
  mp_sum(Pa.data(), i64(Pa.size()));
  if (!closed) mp_sum(Pb.data(), i64(Pb.size()));
  if (mp_master()) {
    // The total is formed after the reduction; a closed shell already has it in sums[0], and its
    // other three entries stay zero.
    if (!closed) sums[0] = sums[1] + sums[2] + sums[3];
    for (int x = 0; x < 4; ++x) e2[x] = sums[x];
  }
}

} // namespace molvane
