/*
 * Transforms distributed three-index records by orbital coefficients, one chunk at a time, and
 * contracts them into matrices over basis functions and orbitals. Chunks belong either to an
 * orbital or to a basis function of a block, and carry only the segments, fitting functions and
 * orbitals on their lists; compact positions are mapped back to global ones when results are
 * summed. The step and sum classes do the work on a chunk in memory, and the record routines
 * around them supply the reading and writing. Many records are read sequentially, so their chunks
 * must be visited in the stored order, including those that contribute nothing.
 */
#include "correlation/local/loc_chain.h"

#include "correlation/local/loc_lists.h"
#include "correlation/local/loc_records.h"
#include "integrals/two_electron/ri3c_store.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// G (NB x O, column-major) = C(mu, orbitals[o]) over the functions of the segment list.
void full_block(const double* C, int N, const int* boff, const int* segments, int ns,
                const int* orbitals, int O, double* G) {
  const int NB = loc_segment_functions(boff, segments, ns);
  for (int o = 0; o < O; ++o) {
    int p = 0;
    // The row counter p runs on across segments, so the rows are packed without gaps. With boff =
    // {0, 2, 5, 6} and segments {0, 2}, rows 0, 1 and 2 of G hold functions 0, 1 and 5.
    for (int k = 0; k < ns; ++k)
      for (int mu = boff[segments[k]]; mu < boff[segments[k] + 1]; ++mu)
        G[i64{o} * NB + p++] = C[i64{orbitals[o]} * N + mu];
  }
}

// Gives the global function number for every packed row, in the same order as full_block, so that
// results over a chunk can be scattered into full-length columns.
std::vector<int> functions_of(const int* boff, const int* segments, int ns) {
  std::vector<int> out;
  for (int k = 0; k < ns; ++k)
    for (int mu = boff[segments[k]]; mu < boff[segments[k] + 1]; ++mu) out.push_back(mu);
  return out;
}

} // namespace

// The work arrays are sized for the largest possible chunk, all N functions and M fitting
// functions with all Nv orbitals, so product never has to allocate. The extra element keeps them
// non-empty when Nv is 0.
loc_cnv_step::loc_cnv_step(std::string_view C, int first, int Nv, double tau, int N, int M)
    : Nv_(Nv), N_(N), tau_(tau), U_(loc_read_columns(C, first, Nv, N)), G_(i64{N} * Nv + 1),
      X_(i64{M} * Nv + 1) {}

// Must run before pair or product. Only the address of w is kept, so the header has to outlive the
// product calls, and a second begin replaces the pair header that pair returned.
void loc_cnv_step::begin(const loc_orbital_header& w) {
  w_ = &w;
  domains_ = loc_orbital_domains(U_.data(), w.boff.data(), w.nbs, Nv_, tau_);
  loc_pair_header& p = pair_;
  p = {};
  p.No = w.No, p.nown = w.rows, p.Nv = Nv_, p.nfs = w.nfs;
  p.foff = w.foff, p.orb = w.orb;
  p.mlist = w.mlist;
  p.vlist.resize(w.rows, Nv_);
  p.off.assign(std::size_t(w.rows) + 1, 0);
  for (int k = 0; k < w.rows; ++k) {
    // Orbital k gets the union of the domains met by its segments. The offsets count doubles:
    // chunks of 10 and 4 rows with 3 and 5 listed orbitals give off = 0, 30, 50.
    p.vlist.count[k] = loc_domain_union(domains_, w.nlist.row(k), w.nlist.count[k], p.vlist.row(k));
    p.off[k + 1] = p.off[k] + w.chunk_rows(k) * p.vlist.count[k];
  }
}

// Returns the chunk times the domain-restricted coefficients, M x V. The result lives in X_ and
// lasts only until the next call, so it must be written or used before then.
const double* loc_cnv_step::product(int k, const double* chunk) {
  const loc_orbital_header& w = *w_;
  const int M = w.chunk_rows(k), Nk = w.chunk_cols(k), V = pair_.vlist.count[k];
  if (i64{M} * V == 0) return X_.data();
  loc_compact_domain_block(U_.data(), N_, domains_, w.boff.data(), w.nlist.row(k), w.nlist.count[k],
                           pair_.vlist.row(k), V, G_.data());
  // A chunk without basis functions is an empty sum, so its product is set to zero explicitly;
  // otherwise X_ would still hold the values of the previous orbital.
  if (Nk > 0)
    mat_mult_serial(chunk, G_.data(), X_.data(), M, Nk, V, mode_dense, mode_dense, mode_dense, 1.0,
                    0.0);
  else
    vec_fill(X_.data(), 0.0, i64{M} * V);
  return X_.data();
}

loc_ynv_sum::loc_ynv_sum(int N, int Nv)
    : N_(N), Nv_(Nv), T_(i64{N} * std::max(Nv, 1) + 1), Y_(i64{N} * Nv) {}

// Adds the contribution of one orbital, R_k^T P_k, to the N x Nv sum. R and P must share the
// fitting rows of chunk k, as they do when the pair header was built from w.
void loc_ynv_sum::add(const loc_orbital_header& w, const loc_pair_header& p, int k, const double* R,
                      const double* P) {
  const int Mk = w.chunk_rows(k), Nk = w.chunk_cols(k), V = p.vlist.count[k];
  if (i64{Mk} * Nk * V == 0) return;
  // T (Nk x V) = R_k^T P_k.
  mat_mult_serial(R, P, T_.data(), Nk, Mk, V, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  const std::vector<int> fn = functions_of(w.boff.data(), w.nlist.row(k), w.nlist.count[k]);
  // Orbital k's term alone (each element once), added exactly.
  for (int v = 0; v < V; ++v) {
    // Columns go to the global orbital number from vlist and rows to the global function from fn.
    // Plain assignment is enough because this is the separate term of one orbital; done closes it
    // and the accumulation over orbitals happens there.
    double* y = Y_.part() + i64{p.vlist.row(k)[v]} * N_;
    const double* t = T_.data() + i64{v} * Nk;
    for (int i = 0; i < Nk; ++i) y[fn[i]] = t[i];
  }
  Y_.done();
}

void loc_ynv_sum::write(std::string_view target, int first, int add) {
  const i64 size = i64{N_} * Nv_;
  // Finishing comes before the node 0 test because every node has to contribute its part of the
  // sum; only node 0 then touches the target record.
  double* Y = Y_.finish("loc_transform_RmnoYnv");
  if (mp_master() && size > 0) {
    // With `add` the stored columns are read back and added first, otherwise they are replaced.
    // The block starts at column `first`: N = 10 and first = 5 give byte offset 400.
    if (add != 0) {
      mem_array<double> stored(size);
      dic_read(target, 8 * i64{N_} * first, stored.data(), 8 * size);
      vec_axpy(Y, stored.data(), 1.0, size);
    }
    dic_write(target, 8 * i64{N_} * first, Y, 8 * size);
  }
}

void loc_transform_RmnoCnv(std::string_view out, std::string_view out_index, std::string_view owner,
                           std::string_view owner_index, std::string_view C, int first, int Nv,
                           double tau) {
  timer("RmnoCnv", '-');
  const loc_orbital_header w = loc_read_orbital_header(owner_index, true);
  loc_cnv_step step(C, first, Nv, tau, w.boff[w.nbs], w.foff[w.nfs]);
  step.begin(w);
  // A reference into the step object, valid while `step` lives and begin is not called again.
  const loc_pair_header& p = step.pair();
  i64 largest = 0;
  for (int k = 0; k < w.rows; ++k) largest = std::max<i64>(largest, w.off[k + 1] - w.off[k]);
  loc_write_pair_header(out_index, p);
  dic_alloc(out, 8 * std::max<i64>(p.off[w.rows], 1));
  dic_seek(out, 0, 0);
  dic_seek(owner, 0, 0);
  mem_array<double> chunk(largest + 1);
  for (int k = 0; k < w.rows; ++k) {
    const int M = w.chunk_rows(k), Nk = w.chunk_cols(k), V = p.vlist.count[k];
    // The read stands before the test on V because the position in the owner record must advance
    // past this chunk even if no orbital is listed for it. Chunks of zero size take no space in
    // `out`, in agreement with the offsets made by begin.
    if (i64{M} * Nk > 0) dic_read(owner, -1, chunk.data(), 8 * i64{M} * Nk);
    if (i64{M} * V == 0) continue;
    dic_write(out, -1, step.product(k, chunk.data()), 8 * i64{M} * V);
  }
  timer("RmnoCnv", '+');
}

void loc_transform_RmnoYnv(std::string_view P, std::string_view P_index, std::string_view R,
                           std::string_view R_index, std::string_view target, int first, int add) {
  timer("RmnoYnv", '-');
  const loc_pair_header p = loc_read_pair_header(P_index);
  const loc_orbital_header w = loc_read_orbital_header(R_index, true);
  const int N = w.boff[w.nbs], Nv = p.Nv, M = w.foff[w.nfs];
  loc_ynv_sum sum(N, Nv);
  mem_array<double> Rk(i64{M} * N + 1), Pk(i64{M} * std::max(Nv, 1) + 1);
  dic_seek(P, 0, 0);
  dic_seek(R, 0, 0);
  for (int k = 0; k < w.rows; ++k) {
    const int Mk = w.chunk_rows(k), Nk = w.chunk_cols(k), V = p.vlist.count[k];
    // Both records are read sequentially, each under its own size test. One of the two chunks can
    // be empty while the other is not; it must still be consumed, and add then ignores the
    // orbital.
    if (i64{Mk} * Nk > 0) dic_read(R, -1, Rk.data(), 8 * i64{Mk} * Nk);
    if (i64{Mk} * V > 0) dic_read(P, -1, Pk.data(), 8 * i64{Mk} * V);
    sum.add(w, p, k, Rk.data(), Pk.data());
  }
  sum.write(target, first, add);
  timer("RmnoYnv", '+');
}

// The back-transformation of the orbital-ordered chunks: each becomes P_k G^T, an Mk x Nk block
// that replaces the chunk of the owner record in place. The coefficients come from full_block, so
// no domain threshold is applied to them here.
void loc_transform_PmvoCnv(std::string_view P, std::string_view P_index, std::string_view owner,
                           std::string_view owner_index, std::string_view C, int first) {
  timer("PmvoCnv", '-');
  const loc_pair_header p = loc_read_pair_header(P_index);
  const loc_orbital_header w = loc_read_orbital_header(owner_index, true);
  const int N = w.boff[w.nbs], M = w.foff[w.nfs];
  const std::vector<double> U = loc_read_columns(C, first, p.Nv, N);
  mem_array<double> Pk(i64{M} * std::max(p.Nv, 1) + 1), G(i64{N} * std::max(p.Nv, 1) + 1),
      out(i64{M} * N + 1);
  dic_seek(P, 0, 0);
  for (int k = 0; k < w.rows; ++k) {
    const int Mk = w.chunk_rows(k), Nk = w.chunk_cols(k), V = p.vlist.count[k];
    // P is read sequentially and has to advance before the skip below. The owner record is written
    // at explicit offsets, so skipped orbitals need no care there.
    if (i64{Mk} * V > 0) dic_read(P, -1, Pk.data(), 8 * i64{Mk} * V);
    if (i64{Mk} * Nk == 0) continue;
    full_block(U.data(), N, w.boff.data(), w.nlist.row(k), w.nlist.count[k], p.vlist.row(k), V,
               G.data());
    loc_product_transposed(Pk.data(), G.data(), out.data(), Mk, V, Nk);
    dic_write(owner, 8 * i64{w.off[k]}, out.data(), 8 * i64{Mk} * Nk);
  }
  timer("PmvoCnv", '+');
}

// The counterpart of loc_transform_PmvoCnv for records ordered by basis function: for each own
// function nu of a block, the MF x O chunk of P is expanded to MF x NB and overwrites the
// corresponding chunk of `data`.
void loc_transform_PmonCno(std::string_view P, std::string_view P_index, std::string_view data,
                           std::string_view index, std::string_view C, int first) {
  timer("PmonCno", '-');
  const loc_block_header h = loc_read_block_header(P_index);
  const ri3c_header in = ri3c_read_header(index);
  const int N = in.nbasis(), M = in.nfit();
  const std::vector<double> U = loc_read_columns(C, first, h.No, N);
  loc_list_table blist, flist;
  loc_read_integral_lists(index, blist, flist);
  dic_seek(data, 0, 0);
  dic_seek(P, 0, 0);
  mem_array<double> G(i64{N} * std::max(h.No, 1) + 1), Pb(i64{M} * std::max(h.No, 1) + 1),
      out(i64{M} * N + 1);
  for (int b = 0; b < h.nb; ++b) {
    const int NB = loc_segment_functions(in.ffB.data(), blist.row(b), blist.count[b]);
    const int MF = loc_segment_functions(in.ffF.data(), flist.row(b), flist.count[b]);
    const int O = h.olist.count[b];
    // The coefficients depend only on the lists of the block, so one G serves all of its functions
    // nu.
    full_block(U.data(), N, in.ffB.data(), blist.row(b), blist.count[b], h.olist.row(b), O,
               G.data());
    for (int nu = 0; nu < h.nbf(h.own[b]); ++nu) {
      // P may hold a chunk for which there is nothing to write, so it is read before the test on
      // NB. The writes into `data` are sequential too, and their order and sizes must follow the
      // layout of the integral record.
      if (i64{MF} * O > 0) dic_read(P, -1, Pb.data(), 8 * i64{MF} * O);
      if (i64{MF} * NB == 0) continue;
      loc_product_transposed(Pb.data(), G.data(), out.data(), MF, O, NB);
      dic_write(data, -1, out.data(), 8 * i64{MF} * NB);
    }
  }
  timer("PmonCno", '+');
}

// Replaces every chunk of the owner record by the third-index chunk times X, with X(r, nu) stored
// by rows r of length N. Blocks of X with a small norm are dropped, and only the segments listed
// for the orbital in both headers take part.
void loc_transform_RmnoCnn(std::string_view third, std::string_view third_index,
                           std::string_view owner, std::string_view owner_index, std::string_view X,
                           double tau) {
  timer("RmnoCnn", '-');
  const loc_orbital_header w = loc_read_orbital_header(owner_index, true);
  const loc_orbital_header t = loc_read_orbital_header(third_index, true);
  // Chunk k of one record is paired with chunk k of the other by position alone, so both must own
  // the same orbitals in the same order.
  if (t.orb != w.orb)
    mp_fatal("\n loc_transform_RmnoCnn: the third-index and owner records of node %d own "
             "different orbitals\n",
             mp_node());
  const int N = w.boff[w.nbs], nts = t.nbs, NT = t.boff[nts];
  std::vector<double> Xm(std::size_t(std::max<i64>(i64{NT} * N, 1)));
  if (mp_master() && i64{NT} * N > 0) dic_read(X, 0, Xm.data(), 8 * i64{NT} * N);
  mp_bcast(Xm.data(), i64{NT} * N);
  // listed[i nts + j]: third segment j kept for basis segment i (block norm not below tau).
  std::vector<char> listed(std::size_t(std::max<i64>(i64{w.nbs} * nts, 1)), 0);
  for (int i = 0; i < w.nbs; ++i)
    for (int j = 0; j < nts; ++j) {
      double sum = 0;
      for (int r = t.boff[j]; r < t.boff[j + 1]; ++r)
        for (int c = w.boff[i]; c < w.boff[i + 1]; ++c)
          sum += Xm[i64{r} * N + c] * Xm[i64{r} * N + c];
      // Squared norms are compared, which avoids a root. A block exactly at the threshold stays:
      // one element 0.5 with tau = 0.5 gives 0.25 < 0.25, which is false. With tau = 0 nothing is
      // dropped.
      listed[i64{i} * nts + j] = !(sum < tau * tau) ? 1 : 0;
    }
  i64 largest = 0, widest = 0;
  for (int k = 0; k < w.rows; ++k) {
    // `in` and `out` share one size, the larger of the two records' chunks, while G needs the
    // largest product of both column counts for the same orbital.
    largest = std::max<i64>(largest, std::max(w.off[k + 1] - w.off[k], t.off[k + 1] - t.off[k]));
    widest = std::max<i64>(widest, i64{w.chunk_cols(k)} * t.chunk_cols(k));
  }
  mem_array<double> in(largest + 1), out(largest + 1), G(widest + 1);
  for (int k = 0; k < w.rows; ++k) {
    const int M = w.chunk_rows(k), Nk = w.chunk_cols(k), T = t.chunk_cols(k);
    // The product carries the fitting rows through unchanged, so both chunks must have the same
    // number of them.
    if (t.chunk_rows(k) != M)
      mp_fatal("\n loc_transform_RmnoCnn: orbital %d has %d fitting functions in the third-index "
               "record and %d in the owner record\n",
               w.orb[k], t.chunk_rows(k), M);
    if (i64{M} * Nk == 0) continue;
    if (i64{M} * T > 0) dic_read(third, 8 * i64{t.off[k]}, in.data(), 8 * i64{M} * T);
    // G (Nk x T, column-major): X(r, nu) where the segment of r is kept for that of nu.
    vec_fill(G.data(), 0.0, i64{Nk} * T);
    int q = 0;
    for (int a = 0; a < t.nlist.count[k]; ++a) {
      const int j = t.nlist.row(k)[a];
      for (int r = t.boff[j]; r < t.boff[j + 1]; ++r, ++q) {
        int p = 0;
        for (int b = 0; b < w.nlist.count[k]; ++b) {
          const int i = w.nlist.row(k)[b];
          // The counter p advances for dropped blocks as well, which leaves their elements at the
          // zero set above and keeps the later rows in place.
          const bool keep = listed[i64{i} * nts + j] != 0;
          for (int nu = w.boff[i]; nu < w.boff[i + 1]; ++nu, ++p)
            if (keep) G[i64{q} * Nk + p] = Xm[i64{r} * N + nu];
        }
      }
    }
    loc_product_transposed(in.data(), G.data(), out.data(), M, T, Nk);
    dic_write(owner, 8 * i64{w.off[k]}, out.data(), 8 * i64{M} * Nk);
  }
  timer("RmnoCnn", '+');
}

// Builds the N x No matrix G(mu, o) = sum over nu and m of P(m, o) (m|mu nu), each node from its
// own blocks, then sums it over the nodes. Node 0 writes it from column `first` on and prints it.
void loc_gradient_RmnnCno(std::string_view P, std::string_view P_index, std::string_view data,
                          std::string_view index, std::string_view out, int first) {
  timer("RmnnCno", '-');
  const loc_block_header h = loc_read_block_header(P_index);
  const ri3c_header in = ri3c_read_header(index);
  const int S = in.S, N = in.nbasis(), M = in.nfit(), No = h.No;
  loc_list_table blist, flist;
  loc_read_integral_lists(index, blist, flist);
  // The orbitals reaching every segment through the blocks that list it.
  loc_list_table union_lists;
  // Used only for the map printed under "Kc". Marking flags first removes the duplicates that
  // arise when several blocks list the same segment, and the scan afterwards leaves each list in
  // ascending order.
  union_lists.resize(S, No);
  {
    std::vector<char> flag(std::size_t(std::max<i64>(i64{S} * No, 1)), 0);
    for (int b = 0; b < h.nb; ++b)
      for (int t = 0; t < blist.count[b]; ++t)
        for (int k = 0; k < h.olist.count[b]; ++k)
          flag[i64{blist.row(b)[t]} * No + h.olist.row(b)[k]] = 1;
    for (int s = 0; s < S; ++s)
      for (int o = 0; o < No; ++o)
        if (flag[i64{s} * No + o]) union_lists.row(s)[union_lists.count[s]++] = o;
  }
  std::printf("Kn:\n");
  loc_print_domains(blist.list.data(), blist.count.data(), S, h.nb);
  std::printf("Km:\n");
  loc_print_domains(h.flist.list.data(), h.flist.count.data(), h.nfs, h.nb);
  std::printf("Kc:\n");
  loc_print_domains(union_lists.list.data(), union_lists.count.data(), No, S);
  std::printf("Ko:\n");
  loc_print_domains(h.olist.list.data(), h.olist.count.data(), No, h.nb);
  const i64 size = i64{N} * No;
  mem_array<double> G(size + 1), V(i64{N} * M + 1), Pb(i64{M} * std::max(No, 1) + 1),
      T(i64{N} * std::max(No, 1) + 1);
  vec_fill(G.data(), 0.0, size);
  dic_seek(data, 0, 0);
  dic_seek(P, 0, 0);
  for (int b = 0; b < h.nb; ++b) {
    const std::vector<int> fn = functions_of(in.ffB.data(), blist.row(b), blist.count[b]);
    const int NB = int(fn.size()), MF = h.fits(b), O = h.olist.count[b];
    for (int nu = 0; nu < h.nbf(h.own[b]); ++nu) {
      // Integrals and P advance together, one chunk per function nu, so both reads precede the
      // skip for an empty product.
      if (i64{MF} * NB > 0) dic_read(data, -1, V.data(), 8 * i64{MF} * NB);
      if (i64{MF} * O > 0) dic_read(P, -1, Pb.data(), 8 * i64{MF} * O);
      if (i64{MF} * NB * O == 0) continue;
      // T (O x NB) = P^T (integrals).
      mat_mult_serial(Pb.data(), V.data(), T.data(), O, MF, NB, mode_transposed, mode_dense,
                      mode_dense, 1.0, 0.0);
      for (int p = 0; p < NB; ++p)
        for (int o = 0; o < O; ++o) G[i64{h.olist.row(b)[o]} * N + fn[p]] += T[i64{p} * O + o];
    }
  }
  mp_sum(G.data(), size);
  if (mp_master()) {
    if (size > 0) dic_write(out, 8 * i64{N} * first, G.data(), 8 * size);
    std::printf("%.*s:\n", static_cast<int>(out.size()), out.data());
    if (size > 0) print_matrix(G.data(), N, No);
    std::fflush(stdout);
  }
  timer("RmnnCno", '+');
}

// Estimates for each shell s and orbital o the sum over shells t of Q(s, t) times the summed
// absolute coefficients of o in t. Node 0 reads the inputs and writes the result.
void loc_shell_orbital_estimate(std::string_view out, std::string_view estimates,
                                std::string_view C, std::string_view index, int No) {
  int sizes[2] = {0, No};
  std::vector<int> boff;
  if (mp_master()) {
    // The index record begins with the number of shells as a 4-byte integer; the table of nbs + 1
    // function offsets starts at byte 8. The count is broadcast because every node sizes its
    // arrays with it.
    dic_read(index, 0, sizes, 4);
    boff.resize(std::size_t(sizes[0]) + 1);
    dic_read(index, 8, boff.data(), 4 * (i64{sizes[0]} + 1));
  }
  mp_bcast(sizes, 2);
  const int nbs = sizes[0];
  const i64 P = packed_size(nbs);
  mem_array<double> Q(P + 1), Cno(i64{nbs} * No + 1), Qno(i64{nbs} * No + 1);
  if (mp_master()) {
    const int N = boff[nbs];
    std::vector<double> U(std::size_t(std::max<i64>(i64{N} * No, 1)));
    dic_read(estimates, 0, Q.data(), 8 * P);
    if (No > 0) dic_read(C, 0, U.data(), 8 * i64{N} * No);
    for (int o = 0; o < No; ++o)
      for (int s = 0; s < nbs; ++s) {
        // Absolute values keep opposite signs from cancelling: coefficients 0.3 and -0.4 in one
        // shell give 0.7, not 0.1.
        double sum = 0;
        for (int mu = boff[s]; mu < boff[s + 1]; ++mu) sum += std::abs(U[i64{o} * N + mu]);
        Cno[i64{o} * nbs + s] = sum;
      }
  }
  // All nodes enter the product, with the estimates as a packed symmetric matrix; the others
  // return right after it, and the output is left to node 0.
  mat_mult(Q.data(), Cno.data(), Qno.data(), nbs, nbs, No, mode_packed, mode_dense, mode_dense, 1.0,
           0.0);
  if (!mp_master()) return;
  if (i64{nbs} * No > 0) dic_write(out, 0, Qno.data(), 8 * i64{nbs} * No);
  std::printf("Qnn:\n");
  print_matrix_map(Q.data(), 1e-6, nbs, 0);
  std::printf("Cno:\n");
  if (No > 0) print_matrix_map(Cno.data(), 1e-6, nbs, No);
  std::printf("Qno:\n");
  if (No > 0) print_matrix_map(Qno.data(), 1e-6, nbs, No);
  std::fflush(stdout);
}

} // namespace molvane
