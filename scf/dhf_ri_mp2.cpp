/*
 * Computes a second-order energy from fitted three-index integrals, handled as one Nfit x Nv slab
 * per occupied spinor. dhf_mp2_ri has the occupied index transformed, then the virtual one (R),
 * multiplies the active slabs by V^-1 (Q) and contracts Q_i with R_j over the pairs. The slabs
 * pass from step to step through named records, so the order of the steps is fixed. They are
 * spread cyclically over the nodes by owner, row_offset and local_rows, which have to agree with
 * each other.
 */
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/dhf_ri.h"
#include "scf/dhf_ri_run.h"

#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_virtual = "Transformation (m|no) -> (m|vo)";
constexpr const char* timer_energy = "E2";

// Occupied spinor k lives on node k mod nodes, local row k div nodes.
int owner(int k) {
  return k % mp_nodes();
}
// Byte offset inside the owner's own record, at 16 bytes per complex value. With 3 nodes, k = 7 is
// local row 2 of node 1 and starts at 32 nfit nv.
i64 row_offset(int k, int nfit, int nv) {
  return 16 * i64{k / mp_nodes()} * nfit * nv;
}
// How many k below nocc fall on this node, rounded up from its first one: 7 spinors on 3 nodes
// give 3, 2 and 2. A node numbered nocc or higher holds none.
i64 local_rows(int nocc) {
  const int nodes = mp_nodes(), node = mp_node();
  return node < nocc ? (nocc - node + nodes - 1) / nodes : 0;
}

// R_k(P, a) = sum_i (P|k i) c_a(i) for every occupied k into `out` (rows cyclic).
void dhf_transform_virtual(std::string_view out, const cdouble* C, int n, int nocc, int nfit) {
  const dhf_ri_units u = dhf_ri_read_units("Imon", true);
  const int nv = n - nocc, e = u.functions();
  std::vector<cdouble> cv(static_cast<std::size_t>(i64{n} * nv));
  if (mp_master()) vec_copy_complex(cv.data(), C + i64{nocc} * n, i64{n} * nv);
  mp(cv.data(), 2 * i64{n} * nv, mp_double, 0, 'b');
  // This node's rows of the virtual vectors, e x nv.
  std::vector<cdouble> local(static_cast<std::size_t>(i64{e} * nv));
  // c counts this node's spinors in unit order, the column order of the blocks from
  // dhf_ri_occupied_blocks. The product below pairs the two by position, so both must keep that
  // order.
  int c = 0;
  for (const dhf_ri_unit& unit : u.units)
    for (int t = 0; t < unit.count; ++t, ++c)
      for (int a = 0; a < nv; ++a) local[i64{a} * e + c] = cv[i64{a} * n + unit.first + t];
  // The floor of 16 bytes gives a node without rows a record of nonzero size.
  dic_alloc(out, std::max<i64>(16, 16 * local_rows(nocc) * nfit * nv));
  const i64 row = i64{nfit} * nv;
  mem_array<cdouble> part(row);
  // The batch is the smallest over the nodes, so every node steps through the same k0 and meets
  // the others in the same sums.
  const int batch = dhf_ri_batch(e, nfit, nocc, 16 * row);
  mem_array<cdouble> B(i64{nfit} * e * batch);
  for (int k0 = 0; k0 < nocc; k0 += batch) {
    const int m = std::min(batch, nocc - k0);
    dhf_ri_occupied_blocks(u, "Rmon", nocc, k0, m, B.data());
    for (int k = 0; k < m; ++k) {
      mat_mult_complex(B.data() + i64{k} * nfit * e, local.data(), part.data(), nfit, e, nv,
                       mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      const int kk = k0 + k, o = owner(kk);
      // Each node has summed over its own spinors i alone, so the slab is complete after this sum
      // and only its owner writes it.
      mp(part.data(), 2 * row, mp_double, o, '+');
      if (mp_node() == o) dic_write(out, row_offset(kk, nfit, nv), part.data(), 16 * row);
    }
  }
}

// Q_k = V^-1 R_k for the active occupied rows this node owns.
void dhf_apply_fit_inverse(std::string_view out, std::string_view in, const double* v_inverse,
                           int nc, int no, int nv, int nfit) {
  const i64 pf = packed_size(nfit), row = i64{nfit} * nv;
  std::vector<double> vinv(static_cast<std::size_t>(pf));
  if (mp_master()) vec_copy(vinv.data(), v_inverse, pf);
  mp_bcast(vinv.data(), pf);
  // With equal names the record is overwritten in place: each row is read whole into r before q
  // goes back to the same offset.
  if (out != in) dic_alloc(out, std::max<i64>(16, 16 * local_rows(nc + no) * row));
  mem_array<cdouble> r(row), q(row);
  // Core rows are skipped but keep their places, since the offsets count k from the first core
  // spinor.
  for (int k = nc; k < nc + no; ++k) {
    if (owner(k) != mp_node()) continue;
    dic_read(in, row_offset(k, nfit, nv), r.data(), 16 * row);
    mat_mult_mixed(vinv.data(), r.data(), q.data(), nfit, nfit, nv, mode_packed, mode_dense,
                   mode_dense, 1.0, 0.0);
    dic_write(out, row_offset(k, nfit, nv), q.data(), 16 * row);
  }
}

// E2 = sum_i sum_j sum_{a < b} 1/2 Re(conj(T) Z), Z = <ji|ab> - <ji|ba> from O = R_j^T Q_i,
// T = Z / (e_i + e_j - e_a - e_b); every i broadcast once by its owner, every node its own j.
double dhf_mp2_ri_energy_pass(const double* energies, int n, int nc, int no, int nfit) {
  const int nocc = nc + no, nv = n - nocc;
  std::vector<double> e(static_cast<std::size_t>(n));
  if (mp_master()) vec_copy(e.data(), energies, n);
  mp_bcast(e.data(), n);
  const i64 row = i64{nfit} * nv;
  mem_array<cdouble> q(row), r(row), o(i64{nv} * nv);
  double pair = 0.0;
  for (int i = nc; i < nocc; ++i) {
    if (mp_node() == owner(i)) dic_read("Qmvo", row_offset(i, nfit, nv), q.data(), 16 * row);
    // This stands outside the loop over j because a node that owns no j still has to join the
    // broadcast.
    mp(q.data(), 2 * row, mp_double, owner(i), 'b');
    for (int j = nc; j < nocc; ++j) {
      if (owner(j) != mp_node()) continue;
      dic_read("Rmvo", row_offset(j, nfit, nv), r.data(), 16 * row);
      // O(a, b) = sum_P R_j(P, a) Q_i(P, b): conj(R_j)^H Q_i.
      vec_conj_complex(r.data(), row);
      mat_mult_complex(r.data(), q.data(), o.data(), nv, nfit, nv, mode_transposed, mode_dense,
                       mode_dense, 1.0, 0.0);
      for (int b = 0; b < nv; ++b)
        for (int a = 0; a < b; ++a) {
          // Exchanging i and j transposes O and flips the sign of z, so both orders add the same
          // |z|^2 and the factor 0.5 counts each pair once. For i = j, O is symmetric and z
          // vanishes up to rounding.
          const cdouble z = o[i64{b} * nv + a] - o[i64{a} * nv + b];
          const double delta = e[i] + e[j] - e[nocc + a] - e[nocc + b];
          pair += 0.5 * std::norm(z) / delta;
        }
    }
  }
  mp_sum(&pair, 1);
  return pair;
}

} // namespace

double dhf_mp2_ri(const dhf_mp2_ri_settings& s, const double* v_inverse, const cdouble* C,
                  const double* e, double e0) {
  const int n = s.n, nc = s.nc, no = s.no, nocc = nc + no, nv = n - nocc, nfit = s.nfit;
  timer(timer_virtual, '0');
  timer(timer_energy, '0');
  if (mp_master()) std::printf("\n MP2: Nc=%d No=%d Nv=%d N=%d\n", nc, no, nv, n);
  timer(timer_virtual, '-');
  dhf_transform_occupied("Imon", "Rmon", "Imnn", "Vmnn", C, 0, nocc);
  dhf_transform_virtual("Rmvo", C, n, nocc, nfit);
  dhf_apply_fit_inverse("Qmvo", "Rmvo", v_inverse, nc, no, nv, nfit);
  timer(timer_virtual, '+');
  timer(timer_energy, '-');
  // Without virtual or active occupied spinors there are no pairs, and the energy is zero.
  const double e2 = nv > 0 && no > 0 ? dhf_mp2_ri_energy_pass(e, n, nc, no, nfit) : 0.0;
  timer(timer_energy, '+');
  if (mp_master()) {
    std::printf(" E0 = %15.8lf\n E2 = %15.8lf\n E  = %15.8lf\n", e0, e2, e0 + e2);
    std::fflush(stdout);
  }
  dic_free("Qmvo");
  dic_free("Rmvo");
  dic_free("Rmon");
  dic_free("Imon");
  timer(timer_virtual, 'r');
  timer(timer_energy, 'r');
  return e2;
}

} // namespace molvane
