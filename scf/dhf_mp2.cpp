/*
 * Computes the second-order correlation energy in the spinor basis and the one- and two-particle
 * densities its gradient needs. The integrals are half transformed into rows of n^3 elements, one
 * per active occupied spinor, dealt round-robin over the nodes. The energy step writes
 * back-transformed amplitudes over the rows and gathers the matrix Y and the occupation changes
 * po, from which the response solver makes the relaxed densities. The integral record is
 * overwritten last, first with the separable density and then with the amplitude part added, so
 * whatever reads integrals has to run earlier.
 */
#include "scf/dhf_mp2.h"

#include "integrals/two_electron/eri_record.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/dhf_fock.h"
#include "scf/dhf_mp2_response.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Node 0's n x `count` columns of C from column `first`, on every node.
void broadcast_columns(const cdouble* C, cdouble* out, int n, int first, int count) {
  const i64 size = i64{n} * count;
  if (mp_master()) vec_copy_complex(out, C + i64{first} * n, size);
  // The count is in doubles, two for each complex element.
  mp(out, 2 * size, mp_double, 0, 'b');
}

// The batch's vectors with the batch index fastest: out[l nb + k] = c_{first + k}(l).
void broadcast_batch(const cdouble* C, cdouble* out, cdouble* scratch, int n, int first, int nb) {
  broadcast_columns(C, scratch, n, first, nb);
  for (int k = 0; k < nb; ++k)
    for (int l = 0; l < n; ++l) out[i64{l} * nb + k] = scratch[i64{k} * n + l];
}

// Byte offset of row i within the record of its owner, node i % nodes, where it is row i / nodes
// of 16 n^3 bytes. With 3 nodes, row 7 belongs to node 1 and starts at 32 n^3, behind rows 1 and
// 4.
i64 row_offset(int i, int n) {
  const i64 n3 = i64{n} * n * n;
  return 16 * n3 * (i / mp_nodes());
}

// The batches of occupied spinors of a pass over the integral record (`min_units` the least
// buffer of its stream): the record's first-function table, node 0's batch size, and per batch
// pass(i0, nb, c, row, work) with the batch's vectors c (broadcast_batch), a row buffer of n^3
// and the work array of nb n^3 elements.
template <class F>
void for_each_batch(std::string_view integrals, const cdouble* C, int n, int nc, int no, int cap,
                    i64 min_units, std::vector<std::int32_t>& first, F&& pass) {
  const i64 n3 = i64{n} * n * n;
  const eri_record_header h = eri_record_read_tables(integrals, n, first);
  const i64 stream = std::max<i64>(h.largest + 2, min_units);
  // The reserve is counted in complex elements: the row buffer, c and scratch at their largest
  // possible width no, and the buffer of the record stream.
  const int b = dhf_mp2_batch(n, no, n3 + 2 * i64{n} * no + stream, cap);
  mem_array<cdouble> c(i64{n} * b), scratch(i64{n} * b), row(n3), work(n3 * b);
  for (int i0 = 0; i0 < no; i0 += b) {
    // The last batch may be shorter, and its arrays are then packed with stride nb, not b. For no
    // = 10 and b = 4 the batches hold 4, 4 and 2 spinors.
    const int nb = std::min(b, no - i0);
    broadcast_batch(C, c.data(), scratch.data(), n, nc + i0, nb);
    pass(i0, nb, c.data(), row.data(), work.data());
  }
}

// Calls f(a, b, c, d, value) for the eight index images (ab|cd) of every stored element of one
// block, the weights of the record kept (so that the images of all blocks count every ordered
// spinor quartet once).
template <class F>
void for_each_image(const eri_record_block& b, const std::vector<std::int32_t>& first,
                    const cdouble* v, F&& f) {
  // (p, q, r, t) = (j, i, l, k): v[0] = w (pq|rt), v[1] = w (qp|rt).
  dhf_for_each_element(dhf_block_spinors(b, first), v,
                       [&](int q, int p, int t, int r, const cdouble* v) {
                         // Conjugation reverses both pairs, conj (pq|rt) = (qp|tr), and exchanging
                         // the electrons swaps the pairs. Each stored value thus yields four
                         // images; x2 is needed besides x1 because for complex spinors reversing
                         // one pair alone gives a different integral.
                         const cdouble x1 = v[0], x2 = v[1], c1 = std::conj(x1), c2 = std::conj(x2);
                         f(p, q, r, t, x1);
                         f(q, p, t, r, c1);
                         f(r, t, p, q, x1);
                         f(t, r, q, p, c1);
                         f(q, p, r, t, x2);
                         f(p, q, t, r, c2);
                         f(r, t, q, p, x2);
                         f(t, r, p, q, c2);
                       });
}

} // namespace

// Number of i < no with i % nodes equal to this node. For no = 7 on 3 nodes this gives 3, 2 and 2.
int dhf_mp2_local_rows(int no) {
  const int nodes = mp_nodes(), node = mp_node();
  return no > node ? (no - node + nodes - 1) / nodes : 0;
}

int dhf_mp2_batch(int n, int no, std::int64_t reserve, int cap) {
  const i64 n3 = i64{n} * n * n;
  // Pool bytes become complex elements before the reserve is taken off. The result can be zero or
  // negative, which the clamp turns into a batch of one.
  i64 b = (mem_available() / 16 - reserve) / std::max<i64>(n3, 1);
  b = std::clamp<i64>(b, 1, std::max(no, 1));
  // A cap of zero or less leaves the size to the memory. If 80 spinors would fit, no = 30 limits
  // the batch to 30 and a cap of 8 then to 8.
  if (cap > 0) b = std::min<i64>(b, cap);
  int batch = static_cast<int>(b);
  // Free memory can differ between nodes, but the passes make collective calls per spinor of a
  // batch, so all nodes must take node 0's size.
  mp(&batch, 1, mp_int, 0, 'b');
  return batch;
}

// Transforms the second index only: row i collects (x k|y z) = sum_l (x l|y z) c_k(l) for k = nc +
// i. Each batch costs one scan of this node's integral record, followed by a sum over the nodes.
// The integrals must still be unchanged here.
void dhf_mp2_half_transform(std::string_view rows, std::string_view integrals, const cdouble* C,
                            int n, int nc, int no, int batch) {
  const i64 n2 = i64{n} * n, n3 = n2 * n;
  // The minimum of 16 bytes keeps the record from being empty on a node that owns no row.
  dic_alloc(rows, std::max<i64>(16, 16 * n3 * dhf_mp2_local_rows(no)));
  std::vector<std::int32_t> first;
  // Work array: (x k|y z) at ((x n + z) n + y) nb + k, the batch index fastest.
  for_each_batch(integrals, C, n, nc, no, batch, eri_record_buffer_units, first,
                 [&](int i0, int nb, const cdouble* cb, cdouble* row, cdouble* w) {
                   // The images below only add, so the array left by the previous batch has to be
                   // cleared.
                   vec_fill_complex(w, 0.0, 0.0, n3 * nb);
                   eri_record_scan(integrals, eri_record_kind::four_component,
                                   [&](const eri_record_block& blk) {
                                     for_each_image(
                                         blk, first, reinterpret_cast<const cdouble*>(blk.values),
                                         [&](int x, int l, int y, int z, cdouble value) {
                                           cdouble* out = w + ((i64{x} * n + z) * n + y) * nb;
                                           const cdouble* cl = cb + i64{l} * nb;
                                           // Keeping the batch index fastest makes this innermost
                                           // update run over adjacent elements of both arrays.
                                           for (int k = 0; k < nb; ++k) out[k] += value * cl[k];
                                         });
                                   });
                   for (int k = 0; k < nb; ++k) {
                     const int i = i0 + k, owner = i % mp_nodes();
                     // Gathers one spinor's row out of the interleaved array, since rows are
                     // summed and stored one at a time.
                     for (i64 t = 0; t < n3; ++t) row[t] = w[t * nb + k];
                     // Each node has seen only its own integrals, so the partial rows are summed
                     // on the owner. All nodes take part for every k, including those that store
                     // nothing.
                     mp(row, 2 * n3, mp_double, owner, '+');
                     if (mp_node() == owner) dic_write(rows, row_offset(i, n), row, 16 * n3);
                   }
                 });
}

// Handles one occupied spinor k = nc + i against all active l. On entry row holds M_x(y, z) = (x
// k|y z) with y fastest; on return it holds the amplitudes P_x(y, z) in the same layout. Y and po
// are added to, so the caller clears them once before its first row, and the result is this row's
// share of the energy.
double dhf_mp2_energy_kernel(cdouble* row, const cdouble* C, const double* e, cdouble* Y,
                             double* po, int n, int nc, int no, int i) {
  const int nocc = nc + no, nv = n - nocc, k = nc + i;
  const i64 n2 = i64{n} * n;
  if (no == 0 || nv == 0) return 0.0;
  const cdouble* ca = C + i64{nc} * n;   // active occupied vectors, n x no
  const cdouble* cv = C + i64{nocc} * n; // virtual vectors, n x nv
  mem_array<cdouble> cvc(i64{n} * nv), q(n2 * no), qx(i64{n} * no), u(i64{n} * nv), o(i64{nv} * nv),
      tau(i64{nv} * nv), t1(i64{n} * nv), bl(n2), h(n2 * no), wx(n2);
  vec_copy_complex(cvc.data(), cv, i64{n} * nv);
  vec_conj_complex(cvc.data(), i64{n} * nv);
  // Q_j(y, x) = sum_z M_x(y, z) c_l(z) = (x k|y l), stored q[j][x][y].
  for (int x = 0; x < n; ++x) {
    mat_mult_complex(row + x * n2, ca, qx.data(), n, n, no, mode_dense, mode_dense, mode_dense, 1.0,
                     0.0);
    for (int j = 0; j < no; ++j)
      vec_copy_complex(q.data() + j * n2 + i64{x} * n, qx.data() + i64{j} * n, n);
  }
  double pair = 0;
  for (int j = 0; j < no; ++j) {
    const int l = nc + j;
    // U(y, b') = (b' k|y l); O(a, b) = (b k|a l).
    mat_mult_complex(q.data() + j * n2, cvc.data(), u.data(), n, n, nv, mode_dense, mode_dense,
                     mode_dense, 1.0, 0.0);
    // The transposed mode conjugates as well, which supplies the conj(c_a) that the bra index a
    // requires.
    mat_mult_complex(cv, u.data(), o.data(), nv, n, nv, mode_transposed, mode_dense, mode_dense,
                     1.0, 0.0);
    for (int b = 0; b < nv; ++b) {
      // The loop below visits a < b only and fills both triangles, so the diagonal, zero by
      // antisymmetry, is set here.
      tau[i64{b} * nv + b] = 0.0;
      for (int a = 0; a < b; ++a) {
        // Antisymmetrized integral (b k|a l) - (a k|b l). It vanishes for l = k, because
        // exchanging the electrons turns one term into the other, so that case needs no special
        // branch.
        const cdouble z = o[i64{b} * nv + a] - o[i64{a} * nv + b];
        const double delta = e[k] + e[l] - e[nocc + a] - e[nocc + b];
        // With e[k] = e[l] = -0.5, both virtual energies 0.5 and z = 0.2, delta is -2 and t is
        // -0.1; the pair energy changes by -0.01 and w is 0.005.
        const cdouble t = z / delta;
        // The half is needed because k and l both run over all active spinors, so every pair k, l
        // is met twice across the rows.
        pair += 0.5 * std::real(std::conj(t) * z);
        const double w = 0.5 * std::norm(t);
        // Two occupied entries lose what two virtual entries gain, so the elements of po keep
        // summing to zero.
        po[k] -= w, po[l] -= w, po[nocc + a] += w, po[nocc + b] += w;
        tau[i64{b} * nv + a] = t;
        tau[i64{a} * nv + b] = -t;
      }
    }
    // Y(z, b) += 2 sum_b' U(z, b') conj(tau(b, b')).
    mat_mult_complex(u.data(), tau.data(), Y + i64{nocc} * n, n, nv, nv, mode_dense,
                     mode_transposed, mode_dense, 2.0, 1.0);
    // B_l = C_v tau C_v^T; h[x][l][y] = B_l(y, x).
    mat_mult_complex(cv, tau.data(), t1.data(), n, nv, nv, mode_dense, mode_dense, mode_dense, 1.0,
                     0.0);
    // cvc is already conjugated, so its conjugate transpose is the plain transpose of C_v that B_l
    // calls for.
    mat_mult_complex(t1.data(), cvc.data(), bl.data(), n, nv, n, mode_dense, mode_transposed,
                     mode_dense, 1.0, 0.0);
    // Regroups B_l by x, so that the final loop finds the vectors of all l for one x as a
    // contiguous n x no matrix.
    for (int x = 0; x < n; ++x)
      vec_copy_complex(h.data() + (i64{x} * no + j) * n, bl.data() + i64{x} * n, n);
  }
  // The order inside this loop matters: Y needs the integrals M_x, and the product after it
  // overwrites them with the amplitudes.
  for (int x = 0; x < n; ++x) {
    cdouble* mx = row + x * n2;
    const cdouble* hx = h.data() + i64{x} * n * no;
    // Y(z, l) += 2 sum_xy B_l(y, x) conj(M_x(y, z)); P_x = conj(H_x C_a^H).
    mat_mult_complex(mx, hx, Y + i64{nc} * n, n, n, no, mode_transposed, mode_dense, mode_dense,
                     2.0, 1.0);
    mat_mult_complex(hx, ca, mx, n, no, n, mode_dense, mode_transposed, mode_dense, 1.0, 0.0);
    vec_conj_complex(mx, n2);
  }
  return pair;
}

// Runs the kernel over this node's rows and sums the results. C and e are read on node 0 only, and
// Y and po are written whole there; the other nodes return 0.
double dhf_mp2_energy(std::string_view rows, const cdouble* C, const double* e, cdouble* Y,
                      double* po, int n, int nc, int no) {
  const i64 n2 = i64{n} * n, n3 = n2 * n;
  mem_array<cdouble> c(n2), y(n2);
  mem_array<double> en(n), p(n);
  broadcast_columns(C, c.data(), n, 0, n);
  if (mp_master()) vec_copy(en.data(), e, n);
  mp(en.data(), n, mp_double, 0, 'b');
  vec_fill_complex(y.data(), 0.0, 0.0, n2);
  vec_fill(p.data(), 0.0, n);
  double e2 = 0;
  {
    mem_array<cdouble> row(n3);
    // Starting at the node number with a stride of the node count visits just the rows that the
    // half transformation stored here.
    for (int i = mp_node(); i < no; i += mp_nodes()) {
      dic_read(rows, row_offset(i, n), row.data(), 16 * n3);
      e2 +=
          dhf_mp2_energy_kernel(row.data(), c.data(), en.data(), y.data(), p.data(), n, nc, no, i);
      // The amplitudes replace the integrals in the same slot, so this step cannot be repeated
      // without a new half transformation.
      dic_write(rows, row_offset(i, n), row.data(), 16 * n3);
    }
  }
  mp(&e2, 1, mp_double, 0, '+');
  mp(y.data(), 2 * n2, mp_double, 0, '+');
  mp(p.data(), n, mp_double, 0, '+');
  if (!mp_master()) return 0.0;
  vec_copy_complex(Y, y.data(), n2);
  vec_copy(po, p.data(), n);
  return e2;
}

// Adds the non-separable part to the values already in the record, so the separable density must
// have been written there before. Each batch rewrites this node's whole record once, and the
// density is complete only after the last batch.
void dhf_mp2_pair_density_into_integrals(std::string_view rows, std::string_view integrals,
                                         const cdouble* C, int n, int nc, int no, int batch) {
  const i64 n2 = i64{n} * n, n3 = n2 * n;
  std::vector<std::int32_t> first;
  // Work array: P_k(x; y, z) at ((x n + z) n + y) nb + k, the batch index fastest.
  for_each_batch(
      integrals, C, n, nc, no, batch, eri_record_rewrite_units, first,
      [&](int i0, int nb, const cdouble* cb, cdouble* row, cdouble* work) {
        for (int k = 0; k < nb; ++k) {
          const int i = i0 + k, owner = i % mp_nodes();
          if (mp_node() == owner) dic_read(rows, row_offset(i, n), row, 16 * n3);
          // The blocks of any node can involve every basis spinor, so each row is needed in full
          // on all nodes.
          mp(row, 2 * n3, mp_double, owner, 'b');
          for (i64 t = 0; t < n3; ++t) work[t * nb + k] = row[t];
        }
        const cdouble* P = work;
        // The arguments are x, y, z, but y is the faster of the last two in memory, as in the
        // rows. The returned pointer addresses nb adjacent values, one per spinor of the batch.
        auto at = [&](int x, int y, int z) { return P + ((i64{x} * n + z) * n + y) * nb; };
        eri_record_rewrite(integrals, eri_record_kind::four_component, eri_record_rewrite_units,
                           [&](const eri_record_block& blk, double* values) {
                             dhf_for_each_element(
                                 dhf_block_spinors(blk, first), reinterpret_cast<cdouble*>(values),
                                 [&](int q, int p, int t, int r, cdouble* v) {
                                   const cdouble *cp = cb + i64{p} * nb, *cq = cb + i64{q} * nb,
                                                 *cr = cb + i64{r} * nb, *ct = cb + i64{t} * nb;
                                   const cdouble *tqp = at(t, q, p), *qtr = at(q, t, r),
                                                 *rpq = at(r, p, q), *prt = at(p, r, t),
                                                 *tpq = at(t, p, q), *ptr = at(p, t, r),
                                                 *rqp = at(r, q, p), *qrt = at(q, r, t);
                                   // Sums of conj(..) terms are conjugated once.
                                   cdouble g1c = 0, g1 = 0, g2c = 0, g2 = 0;
                                   // Sums over the occupied spinors of the batch the products of
                                   // an amplitude with the vector of the remaining index, four for
                                   // each of the two stored values.
                                   for (int k = 0; k < nb; ++k) {
                                     g1c += tqp[k] * cr[k] + cp[k] * qtr[k];
                                     g1 += rpq[k] * ct[k] + cq[k] * prt[k];
                                     g2c += tpq[k] * cr[k] + cq[k] * ptr[k];
                                     g2 += rqp[k] * ct[k] + cp[k] * qrt[k];
                                   }
                                   // Adding instead of assigning keeps the separable part and the
                                   // contributions of earlier batches.
                                   v[0] += std::conj(g1c) + g1;
                                   v[1] += std::conj(g2c) + g2;
                                 });
                           });
      });
}

// Drives the steps in their required order and returns the correlation energy on node 0, zero
// elsewhere. On return D holds the correlation plus the SCF density, and the integral record holds
// the two-particle density, so later code can no longer read integrals from it.
double dhf_mp2(const dhf_mp2_settings& s, std::string_view integrals, cdouble* D, cdouble* W,
               const cdouble* C, const double* e, double e0) {
  const int n = s.n, nc = s.nc, no = s.no, nocc = nc + no, nv = n - nocc;
  const bool master = mp_master();
  const std::string_view rows = "Rnnno";
  timer("MP2", '0');
  timer("MP2", '-');
  if (master) {
    std::printf("\n MP2: Nc=%d No=%d Nv=%d N=%d\n", nc, no, nv, n);
    std::fflush(stdout);
  }
  const i64 m = master ? i64{n} * n : 0;
  mem_array<cdouble> Y(m);
  mem_array<double> po(master ? n : 0);
  timer_titled_step("Rnnno",
                    [&] { dhf_mp2_half_transform(rows, integrals, C, n, nc, no, s.batch); });
  double e2 = 0;
  timer_titled_step("E2", [&] {
    e2 = dhf_mp2_energy(rows, C, e, Y.data(), po.data(), n, nc, no);
    if (master) {
      std::printf(" E0 = %15.8lf\n E2 = %15.8lf\n E  = %15.8lf\n", e0, e2, e0 + e2);
      std::fflush(stdout);
    }
  });
  const dhf_response_settings r{n, nocc, s.convergence, s.limit};
  mem_array<cdouble> scf_density(master ? packed_size(n) : 0);
  // The solver is handed the integral record too, which is why the response has to finish before
  // the rewriting starts.
  timer_titled_step("HF response", [&] {
    dhf_mp2_relaxed_densities(r, integrals, Y.data(), po.data(), C, e, D, W, scf_density.data());
  });
  timer_titled_step("Pnnno", [&] {
    // D becomes 2 D_corr + D_SCF for the separable part, then D_corr + D_SCF.
    if (master)
      for (i64 k = 0; k < packed_size(n); ++k) D[k] = 2.0 * D[k] + scf_density[k];
    // The separable part pairs the SCF density with 2 D_corr + D_SCF: this gives the SCF
    // two-electron energy plus the correlation density in the SCF field, without a term quadratic
    // in D_corr.
    dhf_pair_density_into_integrals(integrals, scf_density.data(), D, n);
    // Undoes the doubling: elements D_corr = 0.1 and D_SCF = 1 were combined to 1.2, and 0.5 (1.2
    // + 1) = 1.1 is their plain sum.
    if (master)
      for (i64 k = 0; k < packed_size(n); ++k) D[k] = 0.5 * (D[k] + scf_density[k]);
    dhf_mp2_pair_density_into_integrals(rows, integrals, C, n, nc, no, s.batch);
    // The amplitude rows have had their last use and their storage is released on each node.
    dic_free(rows);
  });
  timer("MP2", '+');
  timer("MP2", 'r');
  return master ? e2 : 0.0;
}

} // namespace molvane
