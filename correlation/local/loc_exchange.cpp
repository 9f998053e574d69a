/*
 * Forms fitted exchange energies, exchange matrices and gradient densities one owned orbital block
 * at a time. Each kernel reads a block of three-index integrals, restricts a dense copy of a
 * metric block to that block's fitting functions, multiplies, and contracts the product with the
 * integrals or coefficients. A node fills in only the results of the orbitals it owns; the sum
 * over nodes at the end completes them on node 0, which writes the records. Blocks are mostly read
 * and written at a running record position, so the loops must follow header order and skip the
 * same empty blocks everywhere. The P record made by loc_exchange_EKoo is what loc_exchange_PKoo
 * later overwrites.
 */
#include "correlation/local/loc_exchange.h"

#include "correlation/local/loc_lists.h"
#include "correlation/local/loc_records.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/fixed_sum.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Block `which` (0 V^-1, 2 V) of the metric record on every node, packed.
std::vector<double> read_metric(std::string_view metric, int M, int which) {
  // Every block of the record holds P doubles, so block `which` starts at byte 8 * which * P: for
  // M = 3, P = 6 and V (which = 2) starts at byte 96. The vector gets one extra element so that it
  // is not empty when M = 0.
  const i64 P = packed_size(M);
  std::vector<double> V(std::size_t(P + 1));
  if (mp_master()) dic_read(metric, 8 * which * P, V.data(), 8 * P);
  mp_bcast(V.data(), P);
  return V;
}

// The functions of the listed segments, ascending.
std::vector<int> segment_functions(const std::vector<int>& foff, const int* segments, int count) {
  // The order of the list is kept, so the result ascends only if the segments do. With foff = 0,
  // 3, 5, 9 the segments 0 and 2 give 0 1 2 5 6 7 8.
  std::vector<int> out;
  for (int t = 0; t < count; ++t)
    for (int m = foff[segments[t]]; m < foff[segments[t] + 1]; ++m) out.push_back(m);
  return out;
}
// The order is also the row order of owned block k, so element p is the global number of the
// block's row p.
std::vector<int> fit_functions(const loc_pair_header& h, int k) {
  return segment_functions(h.foff, h.mlist.row(k), h.mlist.count[k]);
}

// One block of the metric record (0: V^-1, 2: V) as a dense M x M matrix that every node reads
// during one step: in the host area (node 0 reads the packed block into it, every node unpacks
// its share of the rows), else a copy of each node's own from the broadcast packed block.
class dense_metric {
public:
  // `shared` false: a copy of the node's own even on one host (the host area stays free for
  // other uses during the step).
  dense_metric(std::string_view metric, int M, int which, bool shared = true) : M_(M) {
    // The shared area holds the dense matrix first and the packed block behind it, hence MM + P
    // doubles.
    const i64 P = packed_size(M), MM = i64{M} * M;
    double* area = shared ? mp_host_area(MM + P) : nullptr;
    // Without a host area each node unpacks a private copy. The branch must go the same way on
    // every node, because read_metric ends in a broadcast.
    if (area == nullptr) {
      const std::vector<double> packed = read_metric(metric, M, which);
      own_.resize(std::size_t(MM + 1));
      // The cast only meets the parameter type: the packed block is the source here and own_ is
      // filled.
      block_get_put(const_cast<double*>(packed.data()), own_.data(), M, M, mode_packed, 0, 0, M, M,
                    1);
      data_ = own_.data();
      return;
    }
    double* packed = area + MM;
    if (mp_master() && P > 0) dic_read(metric, 8 * which * P, packed, 8 * P);
    // No node may start unpacking before node 0 has finished reading the packed block.
    mp_host_area_fence();
    // Row r of the packed lower triangle is column r down to the diagonal and row r left of it.
    const i64 nodes = mp_nodes(), me = mp_node();
    // The rows are split without gaps or overlap: M = 10 on 4 nodes gives rows 0-1, 2-4, 5-6 and
    // 7-9. Row r writes only the elements (r, c) and (c, r) with c <= r, so no element is written
    // by two nodes although the writes reach into other rows.
    for (i64 r = M * me / nodes; r < M * (me + 1) / nodes; ++r) {
      const double* row = packed + packed_slot(r, 0);
      vec_copy(area + r * M, row, r + 1);
      for (i64 c = 0; c < r; ++c) area[c * M + r] = row[c];
    }
    // A node's own share is not enough for a product, so all wait here until the whole matrix is
    // filled.
    mp_host_area_fence();
    data_ = area;
  }
  // The dense n x n block of the ascending functions f: the matrix itself when f lists all M,
  // else `out` filled (loc_dense_submatrix_indices).
  const double* restriction(const std::vector<int>& f, double* out) const {
    // The test on n alone suffices because f ascends without repeats: M_ entries can then only be
    // all functions. Callers must use the returned pointer, not `out`, which stays untouched in
    // that case and otherwise needs n * n doubles.
    const int n = int(f.size());
    if (n == M_) return data_;
    loc_dense_submatrix_indices(data_, M_, out, f.data(), n);
    return out;
  }

private:
  int M_;
  std::vector<double> own_;
  // Points into own_ or into the host area; in the second case the matrix is valid only while
  // nobody else uses that area.
  const double* data_ = nullptr;
};

// The largest n^2 over blocks of fewer than all M functions (the room a restriction needs).
template <class Count> i64 largest_restriction(int rows, int M, Count count) {
  // Blocks that list all M functions need no room, as restriction returns the full matrix for
  // them. With M = 10 and counts 10, 4, 6 the result is 36; with complete blocks only it is 0,
  // which is why the callers add 1 to the allocation.
  i64 largest = 0;
  for (int k = 0; k < rows; ++k)
    if (const int n = count(k); n < M) largest = std::max(largest, i64{n} * n);
  return largest;
}

// dst (rows dfit, columns dorb) := the elements of src (rows sfit, columns sorb) at common
// fitting functions (global numbers) and common orbitals; 0 elsewhere. `where` is M ints.
void block_project(double* dst, const std::vector<int>& dfit, const int* dorb, int dc,
                   const double* src, const std::vector<int>& sfit, const int* sorb, int sc,
                   std::vector<int>& where) {
  // `where` becomes the inverse of dfit: global fitting function to row of dst, or -1 if dst lacks
  // it. For dfit = {2, 5} and sfit = {1, 2, 5}, source row 0 is dropped and rows 1 and 2 go to
  // rows 0 and 1.
  const i64 Md = i64(dfit.size()), Ms = i64(sfit.size());
  vec_fill(dst, 0.0, Md * dc);
  // The caller reuses the array for all blocks, so entries of the previous block must go first.
  std::fill(where.begin(), where.end(), -1);
  for (i64 p = 0; p < Md; ++p) where[dfit[p]] = int(p);
  // Merge of the two orbital lists, which must both ascend. Only orbitals found in both are
  // copied; the other columns of dst keep their zeros.
  for (int p = 0, q = 0; p < dc && q < sc;) {
    if (dorb[p] < sorb[q]) {
      ++p;
    } else if (sorb[q] < dorb[p]) {
      ++q;
    } else {
      for (i64 m = 0; m < Ms; ++m)
        if (where[sfit[m]] >= 0) dst[p * Md + where[sfit[m]]] = src[q * Ms + m];
      ++p, ++q;
    }
  }
}

// K summed onto node 0.
void sum_pairs(std::vector<double>& K) {
  // Each element is set by the owner of its orbital and is zero on the other nodes, so the sum
  // merely collects them.
  mp_sum(K.data(), i64(K.size()));
}

} // namespace

// Work room kept between the calls of pair. Pa is sized for all M fitting functions and Nv
// orbitals, Va for the largest restricted metric. K starts at zero, so pairs that no list contains
// add nothing to the energy.
struct loc_ekoo_step::state {
  int M, No;
  dense_metric Vinv;
  std::vector<double> K;
  mem_array<double> Pa, Va;
  state(std::string_view metric, int M_, int No_, int Nv, i64 restriction, bool shared)
      : M(M_), No(No_), Vinv(metric, M_, 0, shared),
        K(std::size_t(std::max<i64>(i64{No_} * No_, 1)), 0.0), Pa(i64{M_} * std::max(Nv, 1) + 1),
        Va(restriction + 1) {}
};

loc_ekoo_step::loc_ekoo_step(std::string_view metric, int M, int No, int Nv, i64 restriction,
                             bool shared)
    : s_(std::make_unique<state>(metric, M, No, Nv, restriction, shared)) {}

// Defined here because unique_ptr can destroy `state` only where the type is complete.
loc_ekoo_step::~loc_ekoo_step() = default;

// B holds the block by columns, one column of Ma fitting functions per listed orbital. The result
// lies in s.Pa, so the next call overwrites it.
const double* loc_ekoo_step::pair(const loc_pair_header& h, int k, const double* B) {
  state& s = *s_;
  const int a = h.orb[k], c = h.vlist.count[k];
  const std::vector<int> f = fit_functions(h, k);
  const int Ma = int(f.size());
  // An empty block leaves its K entries at zero; the pointer returned then carries no new data.
  if (i64{Ma} * c == 0) return s.Pa.data();
  // The factor -1 puts the sign into P, so the dot products below come out as -B^T V^-1 B. With a
  // single fitting function, V^-1 = 2 and B = 3, P = -6 and K = -18.
  mat_mult_serial(s.Vinv.restriction(f, s.Va.data()), B, s.Pa.data(), Ma, Ma, c, mode_dense,
                  mode_dense, mode_dense, -1.0, 0.0);
  for (int q = 0; q < c; ++q)
    s.K[i64{a} * s.No + h.vlist.row(k)[q]] =
        vec_dot(B + i64{q} * Ma, s.Pa.data() + i64{q} * Ma, Ma);
  return s.Pa.data();
}

void loc_ekoo_step::finish(std::string_view pairs, double* energy) {
  state& s = *s_;
  sum_pairs(s.K);
  double e = 0.0;
  // Only node 0 holds the complete K after the sum, so it alone forms the energy, and the others
  // get it by the broadcast.
  if (mp_master()) {
    for (i64 x = 0; x < i64{s.No} * s.No; ++x) e += s.K[x];
    if (!pairs.empty() && s.No > 0) dic_write(pairs, 0, s.K.data(), 8 * i64{s.No} * s.No);
  }
  mp_bcast(&e, 1);
  *energy = e;
}

// Reads R and writes P in step: both have the same size and block order, so each running position
// stays on the block at hand.
void loc_exchange_EKoo(std::string_view R, std::string_view P, std::string_view R_index,
                       std::string_view metric, std::string_view pairs, double* energy) {
  timer("EKoo", '-');
  const loc_pair_header h = loc_read_pair_header(R_index);
  const int M = h.foff[h.nfs];
  const auto fits = [&](int k) {
    return loc_segment_functions(h.foff.data(), h.mlist.row(k), h.mlist.count[k]);
  };
  loc_ekoo_step step(metric, M, h.No, h.Nv, largest_restriction(h.nown, M, fits), true);
  dic_alloc(P, dic_size(R));
  dic_seek(P, 0, 0);
  dic_seek(R, 0, 0);
  mem_array<double> B(i64{M} * std::max(h.Nv, 1) + 1);
  for (int k = 0; k < h.nown; ++k) {
    const int c = h.vlist.count[k], Ma = fits(k);
    // Empty blocks occupy no space in either record, so skipping them does not shift the
    // positions.
    if (i64{Ma} * c == 0) continue;
    dic_read(R, -1, B.data(), 8 * i64{Ma} * c);
    dic_write(P, -1, step.pair(h, k, B.data()), 8 * i64{Ma} * c);
  }
  step.finish(pairs, energy);
  timer("EKoo", '+');
}

// Same scheme as loc_exchange_EKoo, but the factor is +1, K is rectangular with Nv elements per
// occupied orbital, and the fitted coefficients are dropped after use.
void loc_exchange_EKvo(std::string_view R, std::string_view R_index, std::string_view metric,
                       std::string_view result) {
  timer("EKvo", '-');
  const loc_pair_header h = loc_read_pair_header(R_index);
  const int No = h.No, Nv = h.Nv, M = h.foff[h.nfs];
  const dense_metric Vinv(metric, M, 0);
  std::vector<double> K(std::size_t(std::max<i64>(i64{Nv} * No, 1)), 0.0);
  const auto fits = [&](int k) {
    return loc_segment_functions(h.foff.data(), h.mlist.row(k), h.mlist.count[k]);
  };
  mem_array<double> B(i64{M} * std::max(Nv, 1) + 1), VB(i64{M} * std::max(Nv, 1) + 1),
      Va(largest_restriction(h.nown, M, fits) + 1);
  dic_seek(R, 0, 0);
  for (int k = 0; k < h.nown; ++k) {
    const int i = h.orb[k], c = h.vlist.count[k], Mi = fits(k);
    if (i64{Mi} * c == 0) continue;
    dic_read(R, -1, B.data(), 8 * i64{Mi} * c);
    mat_mult_serial(Vinv.restriction(fit_functions(h, k), Va.data()), B.data(), VB.data(), Mi, Mi,
                    c, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
    for (int q = 0; q < c; ++q)
      K[i64{i} * Nv + h.vlist.row(k)[q]] =
          vec_dot(B.data() + i64{q} * Mi, VB.data() + i64{q} * Mi, Mi);
  }
  loc_exchange_Kvo_close(K, Nv, No, result);
  timer("EKvo", '+');
}

void loc_exchange_Kvo_close(std::vector<double>& K, int Nv, int No, std::string_view result) {
  sum_pairs(K);
  // With no occupied or no virtual orbitals nothing is written or printed, but every node has
  // still taken part in the sum.
  if (mp_master() && i64{Nv} * No > 0) {
    dic_write(result, 0, K.data(), 8 * i64{Nv} * No);
    std::printf("Kvo:\n");
    print_matrix(K.data(), Nv, No);
    std::fflush(stdout);
  }
}

void loc_exchange_robust_Koo(std::string_view R, std::string_view P, std::string_view R_index,
                             std::string_view Q, std::string_view Vout, std::string_view Q_index,
                             std::string_view metric, double* energy) {
  const loc_pair_header hr = loc_read_pair_header(R_index), hq = loc_read_pair_header(Q_index);
  // Both chains must keep every orbital on the same node (loc_sort_Rmno with `owners`).
  if (hr.orb != hq.orb || hr.No != hq.No)
    mp_fatal("\n loc_exchange_robust_Koo: the integral and pair-fit records of node %d own "
             "different orbitals\n",
             mp_node());
  // Buffers are as wide as the wider of the two orbital lists, since R and Q blocks of the same
  // orbital may list different numbers of orbitals.
  const int No = hr.No, M = hr.foff[hr.nfs], width = std::max({hr.Nv, hq.Nv, 1});
  const dense_metric V(metric, M, 2);
  std::vector<double> K(std::size_t(std::max<i64>(i64{No} * No, 1)), 0.0);
  dic_alloc(P, dic_size(R));
  dic_alloc(Vout, dic_size(Q));
  for (const std::string_view name : {R, Q, P, Vout}) dic_seek(name, 0, 0);
  const i64 block = i64{M} * width + 1;
  mem_array<double> Ra(block), Qa(block), T(block), W(block), U(block),
      VQ(largest_restriction(hq.nown, M,
                             [&](int k) {
                               return loc_segment_functions(hq.foff.data(), hq.mlist.row(k),
                                                            hq.mlist.count[k]);
                             }) +
         1);
  std::vector<int> where(std::size_t(M) + 1);
  for (int k = 0; k < hr.nown; ++k) {
    const int a = hr.orb[k], cR = hr.vlist.count[k], cQ = hq.vlist.count[k];
    const std::vector<int> fr = fit_functions(hr, k), fq = fit_functions(hq, k);
    const i64 MR = i64(fr.size()), MQ = i64(fq.size());
    // Both blocks are read before any work, each on its own size test, so that an empty block in
    // one record does not upset the position in the other.
    if (MR * cR > 0) dic_read(R, -1, Ra.data(), 8 * MR * cR);
    if (MQ * cQ > 0) dic_read(Q, -1, Qa.data(), 8 * MQ * cQ);
    const int* orR = hr.vlist.row(k);
    const int* orQ = hq.vlist.row(k);
    if (MQ * cQ > 0) {
      block_project(T.data(), fq, orQ, cQ, Ra.data(), fr, orR, cR, where);
      // T is kept beside W because the pair energies need both. If R has no block here, T is all
      // zeros and W becomes -V Q.
      vec_copy(W.data(), T.data(), MQ * cQ);
      mat_mult_serial(V.restriction(fq, VQ.data()), Qa.data(), W.data(), int(MQ), int(MQ), cQ,
                      mode_dense, mode_dense, mode_dense, -1.0, 1.0);
      for (int q = 0; q < cQ; ++q) {
        const double* w = W.data() + q * MQ;
        const double* t = T.data() + q * MQ;
        const double* x = Qa.data() + q * MQ;
        double s = 0.0;
        // W + T = 2 T - V Q, so the sum is 2 T.Q - Q.V Q. With one function, T = 3, V = 2 and Q =
        // 1: W = 1 and s = 4 = 6 - 2.
        for (i64 m = 0; m < MQ; ++m) s += (w[m] + t[m]) * x[m];
        K[i64{a} * No + orQ[q]] = s;
      }
      // The sign is turned only now, after K has used W as it was.
      vec_scale(W.data(), -1.0, MQ * cQ);
      dic_write(Vout, -1, W.data(), 8 * MQ * cQ);
    }
    if (MR * cR > 0) {
      // Written even if Q has no block for this orbital: U is then zero, and P still keeps R's
      // layout.
      block_project(U.data(), fr, orR, cR, Qa.data(), fq, orQ, cQ, where);
      vec_scale(U.data(), -1.0, MR * cR);
      dic_write(P, -1, U.data(), 8 * MR * cR);
    }
  }
  sum_pairs(K);
  double e = 0.0;
  if (mp_master()) {
    // K is positive-signed here, unlike in loc_ekoo_step, so the energy subtracts it.
    for (i64 x = 0; x < i64{No} * No; ++x) e -= K[x];
    std::printf("EK=%22.15e\n", e);
    std::printf("Koo:\n");
    if (No > 0) print_matrix(K.data(), No, No);
    std::fflush(stdout);
  }
  mp_bcast(&e, 1);
  *energy = e;
}

// Overwrites the P record, so a second run on the same record would start from already changed
// densities.
void loc_exchange_PKoo(std::string_view P, std::string_view P_index, std::string_view PMM,
                       std::string_view d, double a, double b) {
  timer("PKoo", '-');
  const loc_pair_header h = loc_read_pair_header(P_index);
  const int M = h.foff[h.nfs];
  const i64 PM = packed_size(M);
  std::vector<double> dv(std::size_t(M) + 1, 0.0), A(std::size_t(PM) + 1, 0.0);
  // Only node 0 fills A before the loop, so the d d^T term or the stored PMM enters the final sum
  // once. For a = 2 and d = (1, 3) the packed elements are -1, -3, -9.
  if (mp_master()) {
    dic_read(d, 0, dv.data(), 8 * i64{M});
    if (a != 0.0) {
      for (int r = 0; r < M; ++r)
        for (int c = 0; c <= r; ++c) A[packed_slot(r, c)] = -0.5 * a * dv[r] * dv[c];
    } else {
      dic_read(PMM, 0, A.data(), 8 * PM);
    }
  }
  // Every node needs d, because it adds d to the blocks of its own orbitals.
  mp_bcast(dv.data(), M);
  mem_array<double> Pa(i64{M} * std::max(h.Nv, 1) + 1), PP(PM + 1), da(i64{M} + 1);
  for (int k = 0; k < h.nown; ++k) {
    const int c = h.vlist.count[k];
    const int* fits = h.mlist.row(k);
    const int Ma = loc_segment_functions(h.foff.data(), fits, h.mlist.count[k]);
    const i64 size = i64{Ma} * c;
    if (size == 0) continue;
    // Blocks are addressed by their offset in doubles, since each one is written back to the place
    // it was read from.
    dic_read(P, 8 * i64{h.off[k]}, Pa.data(), 8 * size);
    // The product must use the unscaled P_a, so it comes before the scaling by b and the addition
    // of d below.
    mat_mult_serial(Pa.data(), Pa.data(), PP.data(), Ma, c, Ma, mode_dense, mode_transposed,
                    mode_packed, 0.5 * b, 0.0);
    loc_packed_add_segments(A.data(), PP.data(), h.foff.data(), fits, h.mlist.count[k]);
    vec_scale(Pa.data(), b, size);
    loc_gather_vector_segments(dv.data(), da.data(), h.foff.data(), fits, h.mlist.count[k]);
    // The column exists only if the orbital is in its own list; otherwise nothing is added.
    for (int q = 0; q < c; ++q)
      if (h.vlist.row(k)[q] == h.orb[k]) vec_axpy(Pa.data() + i64{q} * Ma, da.data(), b, Ma);
    dic_write(P, 8 * i64{h.off[k]}, Pa.data(), 8 * size);
  }
  mp_sum(A.data(), PM);
  if (mp_master()) dic_write(PMM, 0, A.data(), 8 * PM);
  timer("PKoo", '+');
}

void loc_fock_ri_FKnn(std::string_view R, std::string_view R_index, std::string_view metric,
                      std::string_view F) {
  timer("ri_FKnn", '-');
  const loc_orbital_header w = loc_read_orbital_header(R_index, true);
  const int N = w.boff[w.nbs], M = w.foff[w.nfs];
  const dense_metric Vinv(metric, M, 0);
  const i64 PN = packed_size(N);
  // B and VB hold a full M x N chunk, the largest that a domain can give.
  mem_array<double> B(i64{M} * N + 1), VB(i64{M} * N + 1),
      Va(largest_restriction(w.rows, M, [&](int k) { return w.chunk_rows(k); }) + 1), Fa(PN + 1);
  // Each orbital's term alone, added exactly: F has the same bits whichever node owns which
  // orbital.
  fixed_sum_parts Fsum(PN);
  dic_seek(R, 0, 0);
  for (int k = 0; k < w.rows; ++k) {
    const int Ma = w.chunk_rows(k), na = w.chunk_cols(k);
    if (i64{Ma} * na == 0) continue;
    dic_read(R, -1, B.data(), 8 * i64{Ma} * na);
    mat_mult_serial(
        Vinv.restriction(segment_functions(w.foff, w.mlist.row(k), w.mlist.count[k]), Va.data()),
        B.data(), VB.data(), Ma, Ma, na, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
    // The second product closes -B^T (V^-1 B). Only the packed triangle over the chunk's own
    // functions is formed.
    mat_mult_serial(B.data(), VB.data(), Fa.data(), na, Ma, na, mode_transposed, mode_dense,
                    mode_packed, -1.0, 0.0);
    // Spreads the local triangle over the full packed matrix; done() then closes this orbital's
    // term before the next one starts.
    loc_packed_add_segments(Fsum.part(), Fa.data(), w.boff.data(), w.nlist.row(k),
                            w.nlist.count[k]);
    Fsum.done();
  }
  const double* total = Fsum.finish("loc_fock_ri_FKnn");
  if (mp_master()) dic_write(F, 0, total, 8 * PN);
  timer("ri_FKnn", '+');
}

} // namespace molvane
