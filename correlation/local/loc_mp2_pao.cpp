/*
 * Solves the local MP2 amplitude equations in projected atomic orbitals with an atom domain for
 * each orbital pair, builds densities from the amplitudes and compares the resulting orbital
 * gradient with finite differences. loc_mp2_no_solve drives the work: it localizes the occupied
 * orbitals and sets their domains, pao_energy runs the integral chain and the solver, and the
 * density and gradient routines then work backwards through the same chain. The steps hand data to
 * one another through named records, so the order of calls is part of the contract. Pair data are
 * square blocks (i, j) for the orbitals j a node owns, placed by the offsets of an index record;
 * mp_sum joins the densities, and node 0 keeps the full matrices.
 */
#include "correlation/local/loc_mp2_pao.h"

#include "chem/records.h"
#include "correlation/amplitudes/local_domains.h"
#include "correlation/amplitudes/local_matrices.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/local/loc_chain.h"
#include "correlation/local/loc_lists.h"
#include "correlation/local/loc_mp2.h"
#include "correlation/local/loc_records.h"
#include "correlation/local/loc_sort.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/boys_localize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// Offset of the nv table in the record (ints).
i64 nv_position(const loc_pao_pair_index& p) {
  // The terms follow the write order of loc_write_pao_pair_index: three counts, first (W + 1),
  // owned (nown), size (No), list (No W), offset (No nown + 1). With No = 2, nown = 1 and W = 3
  // that is 3 + 4 + 1 + 2 + 6 + 3 = 19, so nv starts at byte 76. A change of the record's layout
  // has to be repeated here.
  return 3 + i64{p.W} + 1 + p.nown + p.No + i64{p.No} * p.W + i64{p.No} * p.nown + 1;
}

// Node 0 reads a packed matrix of order n; every node receives it.
vec master_packed(std::string_view name, int n) {
  // The other nodes skip the read and wait in the broadcast, so all nodes have to call this at the
  // same point with the same n.
  vec v(static_cast<std::size_t>(packed_size(n)));
  if (mp_master()) dic_read(name, 0, v.data(), 8 * static_cast<i64>(v.size()));
  mp_bcast(v.data(), static_cast<i64>(v.size()));
  return v;
}

// Offset and length count doubles and become bytes here. With n = 0 the record is not touched and
// the result is empty, which is what pairs without functions get.
vec read_doubles(std::string_view name, i64 at, i64 n) {
  vec v(static_cast<std::size_t>(n));
  if (n > 0) dic_read(name, 8 * at, v.data(), 8 * n);
  return v;
}

// An existing record is kept whatever its size, so a caller whose block sizes may have changed has
// to free it first, as loc_pao_occupied_coupling does. A length of zero still allocates one
// double, so the name exists afterwards.
void ensure_record(std::string_view name, i64 doubles) {
  if (!dic_exists(name)) dic_alloc(name, 8 * std::max<i64>(doubles, 1));
}

// Calls f(i, jloc, atoms, na, n) for every owned block in offset order.
template <class Fn> void for_each_pao_block(const loc_pao_pair_index& p, Fn&& f) {
  // One buffer serves all blocks, so the atom pointer handed to f describes the pair only until f
  // returns. Blocks with n = 0 are passed on as well, and f has to cope with them.
  std::vector<int> atoms(static_cast<std::size_t>(std::max(p.W, 1)));
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < p.No; ++i) {
      const int na = p.pair_atoms(i, p.owned[c], atoms.data());
      f(i, c, atoms.data(), na, loc_segment_functions(p.first.data(), atoms.data(), na));
    }
}

loc_pair_layout layout_of(std::string_view index) {
  const loc_pao_pair_index p = loc_read_pao_pair_index(index, false);
  return {p.No, p.nown, p.owned, p.offset};
}

} // namespace

// Merges the domains of orbitals i and j, so the block of a pair covers the atoms of both: {0, 2}
// and {2, 5} give three atoms. out needs room for up to W entries. j is an orbital number here,
// not the owned column c, hence the p.owned[c] at the calls.
int loc_pao_pair_index::pair_atoms(int i, int j, int* out) const {
  int n = 0;
  index_list_union(out, row(i), row(j), &n, size[i], size[j]);
  return n;
}

// The parts carry no lengths of their own: they are cut in written order, with lengths computed
// from the three leading counts. Without with_nv the nv table stays empty, so a caller that
// indexes it has to pass true.
loc_pao_pair_index loc_read_pao_pair_index(std::string_view index, bool with_nv) {
  std::vector<int> all(static_cast<std::size_t>(dic_size(index) / 4));
  dic_read(index, 0, all.data(), 4 * static_cast<i64>(all.size()));
  loc_pao_pair_index p;
  p.No = all[0], p.nown = all[1], p.W = all[2];
  const i64 No = p.No, nown = p.nown, W = p.W;
  auto at = all.begin() + 3;
  // A call advances the shared position, so the calls below have to stand in record order; the
  // comma operator keeps that order within a line.
  const auto take = [&](std::vector<int>& v, i64 n) {
    v.assign(at, at + n);
    at += n;
  };
  take(p.first, W + 1), take(p.owned, nown), take(p.size, No), take(p.list, No * W);
  take(p.offset, No * nown + 1);
  if (with_nv) take(p.nv, No * nown);
  return p;
}

// Rewriting an index clears the nv table, so loc_pair_virtual_spaces has to run again before
// loc_pao_precondition can use the record.
void loc_write_pao_pair_index(std::string_view index, const loc_pao_pair_index& p) {
  std::vector<int> all{p.No, p.nown, p.W};
  for (const std::vector<int>* part : {&p.first, &p.owned, &p.size, &p.list, &p.offset})
    all.insert(all.end(), part->begin(), part->end());
  // Reserves the nv table as zeros; the counts are known only after the pair overlaps have been
  // diagonalized, and are then written in place.
  all.resize(all.size() + static_cast<std::size_t>(i64{p.No} * p.nown), 0);
  const i64 bytes = 4 * static_cast<i64>(all.size());
  // Other domains can change the length of the lists and offsets, so a record of another size is
  // replaced; one of the right size is overwritten.
  if (dic_exists(index) && dic_size(index) != bytes) dic_free(index);
  if (!dic_exists(index)) dic_alloc(index, bytes);
  dic_write(index, 0, all.data(), bytes);
}

// For each owned pair, removes the near-dependent combinations of the domain's PAOs and
// diagonalizes the Fock matrix in what remains. C receives the energies and vectors, and the nv
// table of the index the number kept, so the index has to be written first.
void loc_pair_virtual_spaces(std::string_view C, std::string_view index, std::string_view S,
                             std::string_view F, double threshold) {
  loc_pao_pair_index p = loc_read_pao_pair_index(index, false);
  const int No = p.No, N = p.first[p.W];
  vec s(static_cast<std::size_t>(packed_size(N))), f(s.size());
  if (mp_master()) {
    dic_read(S, 0, s.data(), 8 * static_cast<i64>(s.size()));
    dic_read(F, 0, f.data(), 8 * static_cast<i64>(f.size()));
  }
  mp_bcast(s.data(), static_cast<i64>(s.size()));
  mp_bcast(f.data(), static_cast<i64>(f.size()));

  std::vector<int> atoms(static_cast<std::size_t>(std::max(p.W, 1)));
  const auto functions = [&](int i, int j) {
    const int na = p.pair_atoms(i, j, atoms.data());
    return std::pair<int, int>(na, loc_segment_functions(p.first.data(), atoms.data(), na));
  };
  // A first pass over the pairs sizes the record: n energies plus n n vector elements for a block,
  // so n = 5 takes 30 doubles. The space is reserved for all n vectors although fewer may be kept,
  // which makes the offsets independent of nv.
  i64 total = 0;
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < No; ++i) {
      const i64 n = functions(i, p.owned[c]).second;
      total += n + n * n;
    }
  if (dic_exists(C)) dic_free(C);
  dic_alloc(C, 8 * std::max<i64>(total, 1));

  p.nv.assign(static_cast<std::size_t>(i64{No} * p.nown), 0);
  i64 at = 0;
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < No; ++i) {
      const auto [na, n] = functions(i, p.owned[c]);
      // The vectors start at element n, not nv, and the unused tail stays zero. With n = 5 and nv
      // = 3, elements 0 to 2 are energies, 3 and 4 are zero, 5 to 19 hold the three vectors and 20
      // to 29 are zero.
      vec out(static_cast<std::size_t>(n + i64{n} * n), 0.0);
      if (n > 0) {
        vec Sij(static_cast<std::size_t>(packed_size(n))), Fij(Sij.size());
        loc_packed_submatrix_segments(s.data(), Sij.data(), p.first.data(), atoms.data(), na);
        loc_packed_submatrix_segments(f.data(), Fij.data(), p.first.data(), atoms.data(), na);
        vec U(static_cast<std::size_t>(i64{n} * n)), e(static_cast<std::size_t>(n));
        // The PAOs of a domain can be linearly dependent, which shows as tiny eigenvalues of their
        // overlap. The sort puts the largest eigenvalue first, so the vectors worth keeping are
        // the leading columns of U.
        jacobi(Sij.data(), U.data(), e.data(), n, 0);
        eigen_sort(U.data(), e.data(), n, n, -1);
        // Counts the leading eigenvalues not below the threshold. With 1e-8 the values 1.2, 0.4
        // and 3e-10 give nv = 2. The loop stops at the first small value, so it depends on the
        // descending order.
        int nv = 0;
        while (nv < n && e[nv] >= threshold) ++nv;
        p.nv[i + i64{No} * c] = nv;
        if (nv > 0) {
          // The kept columns are rescaled from their overlap eigenvalues before the Fock matrix is
          // projected, because the eigenproblem of Fp below contains no overlap and so needs an
          // orthonormal basis.
          mat_scale_vectors(U.data(), e.data(), n, nv, 1);
          vec T(static_cast<std::size_t>(i64{n} * nv)),
              Fp(static_cast<std::size_t>(packed_size(nv)));
          mat_mult_serial(Fij.data(), U.data(), T.data(), n, n, nv, mode_packed, mode_dense,
                          mode_dense, 1.0, 0.0);
          mat_mult_serial(U.data(), T.data(), Fp.data(), nv, n, nv, mode_transposed, mode_dense,
                          mode_packed, 1.0, 0.0);
          vec energies(static_cast<std::size_t>(nv));
          // U is passed with its column length n and is rotated along with Fp, so its first nv
          // columns end as the pair's virtual orbitals expressed in the PAOs of the domain, ready
          // to be copied out.
          jacobi(Fp.data(), U.data(), energies.data(), nv, n);
          std::copy(energies.begin(), energies.end(), out.begin());
          std::copy(U.begin(), U.begin() + i64{n} * nv, out.begin() + n);
        }
      }
      if (!out.empty()) dic_write(C, 8 * at, out.data(), 8 * static_cast<i64>(out.size()));
      at += static_cast<i64>(out.size());
    }
  std::printf("nv:\n");
  if (!p.nv.empty()) print_matrix_int(p.nv.data(), No, p.nown);
  std::fflush(stdout);
  // Writes the counts alone, straight into the reserved place, and leaves the rest of the index as
  // it was.
  if (!p.nv.empty())
    dic_write(index, 4 * nv_position(p), p.nv.data(), 4 * static_cast<i64>(p.nv.size()));
}

// Computes Z = Q [(Q^T X Q) / d] Q^T for a pair, with Q its virtual orbitals and d the orbital
// energy denominator. This divides by the diagonal part of the amplitude equations alone; the
// couplings between pairs are left to the iterations.
void loc_pao_precondition(std::string_view Z, std::string_view X, std::string_view C,
                          std::string_view index, std::string_view Foo) {
  const loc_pao_pair_index p = loc_read_pao_pair_index(index, true);
  const vec F = master_packed(Foo, p.No);
  ensure_record(Z, p.offset[i64{p.No} * p.nown]);
  // Position in C, whose blocks have n + n n doubles and so do not follow the offsets of the
  // index. The pairs come in the order in which loc_pair_virtual_spaces wrote them, and the
  // position has to move on for each of them, also where m is zero.
  i64 at = 0;
  for_each_pao_block(p, [&](int i, int c, const int*, int, int n) {
    const i64 nn = i64{n} * n;
    const vec block = read_doubles(C, at, n + nn);
    at += n + nn;
    const int m = p.nv[i + i64{p.No} * c], j = p.owned[c];
    const vec x = read_doubles(X, p.block(i, c), nn);
    vec z(static_cast<std::size_t>(nn), 0.0);
    // A pair that kept no virtual orbital skips the transformation, and zeros are written for it,
    // so no stale block stays in Z.
    if (m > 0) {
      const double* e = block.data();
      const double* Q = block.data() + n;
      vec T(static_cast<std::size_t>(i64{n} * m)), D(static_cast<std::size_t>(i64{m} * m));
      mat_mult_serial(x.data(), Q, T.data(), n, n, m, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      mat_mult_serial(Q, T.data(), D.data(), m, n, m, mode_transposed, mode_dense, mode_dense, 1.0,
                      0.0);
      // D is now in the basis of the pair's virtual orbitals, where the Fock matrix is diagonal.
      // With F_ii = -0.5, F_jj = -0.4 and virtual energies 0.3 and 0.2 the divisor is -0.9 - 0.5 =
      // -1.4; it is negative as long as the occupied energies lie below the virtual ones.
      const double fij = F[packed_slot(i, i)] + F[packed_slot(j, j)];
      for (int w = 0; w < m; ++w)
        for (int u = 0; u < m; ++u) D[u + i64{m} * w] /= fij - e[u] - e[w];
      mat_mult_serial(Q, D.data(), T.data(), n, m, m, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      mat_mult_serial(T.data(), Q, z.data(), n, m, n, mode_dense, mode_transposed, mode_dense, 1.0,
                      0.0);
    }
    if (nn > 0) dic_write(Z, 8 * p.block(i, c), z.data(), 8 * nn);
  });
}

// Sets Y_hj = -2 sum_k F_kh S X_kj S, with k and h limited to the significant pairs of F and the
// overlaps to neighbouring atoms. Only the first index of the pair is coupled; pao_energy
// symmetrizes Y once loc_pao_virtual_coupling has added its part. Y is overwritten here, so this
// routine has to run first of the two.
void loc_pao_occupied_coupling(std::string_view Y, std::string_view X, std::string_view index,
                               std::string_view S, std::string_view Foo, double t) {
  const loc_pao_pair_index p = loc_read_pao_pair_index(index, false);
  const int No = p.No, W = p.W, N = p.first[W];
  const vec F = master_packed(Foo, No), s = master_packed(S, N);
  std::vector<int> lists(static_cast<std::size_t>(i64{No} * std::max(No, 1))), counts(No);
  loc_significant_lists(F.data(), lists.data(), counts.data(), No, t);
  std::vector<int> near(static_cast<std::size_t>(i64{W} * W)), near_counts(W);
  loc_segment_overlap_lists(s.data(), p.first.data(), near.data(), near_counts.data(), W, t);
  const i64 size = p.offset[i64{No} * p.nown];
  // ensure_record does not check sizes, so a Y left from other domains is freed here. The
  // comparison uses the same minimum of one double as the allocation.
  if (dic_exists(Y) && dic_size(Y) != 8 * std::max<i64>(size, 1)) dic_free(Y);
  ensure_record(Y, size);
  // Per h of the column: the atoms of [hj] and of ext[hj], their counts and functions.
  std::vector<int> atoms(static_cast<std::size_t>(i64{No} * W)), ext(atoms.size());
  std::vector<int> na(No), ne(No), n(No), m(No);
  for (int c = 0; c < p.nown; ++c) {
    const int j = p.owned[c];
    std::vector<vec> out(static_cast<std::size_t>(No));
    for (int h = 0; h < No; ++h) {
      int* a = atoms.data() + i64{h} * W;
      na[h] = p.pair_atoms(h, j, a);
      // ext[hj] adds to the pair's atoms those whose overlap with them is significant. S X S is
      // formed on this larger set, because the target pairs have domains different from that of
      // the source pair.
      loc_block_orbital_union(ext.data() + i64{h} * W, &ne[h], near.data(), near_counts.data(), a,
                              &na[h], W, W, 1);
      n[h] = loc_segment_functions(p.first.data(), a, na[h]);
      m[h] = loc_segment_functions(p.first.data(), ext.data() + i64{h} * W, ne[h]);
      out[h].assign(static_cast<std::size_t>(i64{n[h]} * n[h]), 0.0);
    }
    // k runs over all occupied orbitals, but the blocks (k, j) of an owned j are all in this
    // node's record, so a column is finished without exchanging data.
    for (int k = 0; k < No; ++k) {
      if (counts[k] == 0 || n[k] == 0 || m[k] == 0) continue;
      const vec x = read_doubles(X, p.block(k, c), i64{n[k]} * n[k]);
      // P = Se X_kj Se^T on the extended atoms of [kj], where Se has m rows and n columns. It is
      // made once for k and then reused for all targets h, which is why the loop over h stands
      // inside.
      vec Se(static_cast<std::size_t>(i64{m[k]} * n[k])), T(Se.size()),
          P(static_cast<std::size_t>(i64{m[k]} * m[k]));
      const int* ek = ext.data() + i64{k} * W;
      loc_rect_submatrix_segments(s.data(), Se.data(), p.first.data(), ek,
                                  atoms.data() + i64{k} * W, ne[k], na[k]);
      mat_mult_serial(Se.data(), x.data(), T.data(), m[k], n[k], n[k], mode_dense, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(T.data(), Se.data(), P.data(), m[k], n[k], m[k], mode_dense, mode_transposed,
                      mode_dense, 1.0, 0.0);
      for (int l = 0; l < counts[k]; ++l) {
        // Adds the part of P on the atoms that ext[kj] shares with [hj]. The packed matrix F is
        // addressed with the larger index first, so (k, h) = (1, 3) reads the slot of (3, 1).
        const int h = lists[i64{k} * No + l];
        loc_block_add_segments(out[h].data(), P.data(), p.first.data(), atoms.data() + i64{h} * W,
                               ek, na[h], ne[k],
                               -2 * F[packed_slot(std::max(k, h), std::min(k, h))]);
      }
    }
    // Blocks without contributions are written as zeros too, which loc_pao_virtual_coupling needs,
    // since it reads Y back and adds to it.
    for (int h = 0; h < No; ++h)
      if (!out[h].empty())
        dic_write(Y, 8 * p.block(h, c), out[h].data(), 8 * static_cast<i64>(out[h].size()));
  }
}

// Adds F X S + S X F of the pair's own domain to Y. A block needs no other pair. The last argument
// 1.0 of the second and fourth products keeps what Y already holds, so Y must have been filled by
// loc_pao_occupied_coupling before.
void loc_pao_virtual_coupling(std::string_view Y, std::string_view X, std::string_view index,
                              std::string_view S, std::string_view F) {
  const loc_pao_pair_index p = loc_read_pao_pair_index(index, false);
  const int N = p.first[p.W];
  const vec s = master_packed(S, N), f = master_packed(F, N);
  for_each_pao_block(p, [&](int i, int c, const int* atoms, int na, int n) {
    const i64 nn = i64{n} * n;
    if (nn == 0) return;
    vec Sij(static_cast<std::size_t>(packed_size(n))), Fij(Sij.size());
    loc_packed_submatrix_segments(s.data(), Sij.data(), p.first.data(), atoms, na);
    loc_packed_submatrix_segments(f.data(), Fij.data(), p.first.data(), atoms, na);
    const vec x = read_doubles(X, p.block(i, c), nn);
    vec y = read_doubles(Y, p.block(i, c), nn), T(static_cast<std::size_t>(nn));
    mat_mult_serial(Fij.data(), x.data(), T.data(), n, n, n, mode_packed, mode_dense, mode_dense,
                    1.0, 0.0);
    mat_mult_serial(T.data(), Sij.data(), y.data(), n, n, n, mode_dense, mode_packed, mode_dense,
                    1.0, 1.0);
    mat_mult_serial(Sij.data(), x.data(), T.data(), n, n, n, mode_packed, mode_dense, mode_dense,
                    1.0, 0.0);
    mat_mult_serial(T.data(), Fij.data(), y.data(), n, n, n, mode_dense, mode_packed, mode_dense,
                    1.0, 1.0);
    dic_write(Y, 8 * p.block(i, c), y.data(), 8 * nn);
  });
}

// Forms Z = a X + b Z block by block. The layout is read from the index at each call; pao_energy
// avoids that by keeping its own copy and calling the block routine directly.
void loc_pao_pair_axpby(std::string_view Z, std::string_view X, std::string_view index, double a,
                        double b) {
  loc_pair_axpby_blocks(Z, X, layout_of(index), a, b);
}

void loc_pao_pair_symmetrize(std::string_view Y, std::string_view index) {
  loc_pair_symmetrize_blocks(Y, layout_of(index));
}

void loc_pao_pair_dot(std::string_view A, std::string_view B, std::string_view index,
                      double* result) {
  loc_pair_dot_blocks(A, B, layout_of(index), result);
}

// Turns the second index of the three-index chunks from basis functions into PAOs, Y = R U^T for
// each owned orbital, and writes a new header with the PAO atom domains. Both the projector and
// the domains are cut with the threshold t, so t decides the size of the output.
void loc_transform_pao_RmnoCnn(std::string_view out, std::string_view out_index,
                               std::string_view in, std::string_view in_index,
                               std::string_view projector, std::string_view atoms, int Natom,
                               double t) {
  timer("RmnoCnn", '-');
  const loc_orbital_header h = loc_read_orbital_header(in_index, true);
  const int nbs = h.nbs, nown = h.rows, N = h.boff[nbs];
  std::vector<int> aoff(static_cast<std::size_t>(Natom + 1), 0);
  if (mp_master()) dic_read(atoms, 0, aoff.data(), 4 * i64{Natom + 1});
  mp_bcast(aoff.data(), Natom + 1);
  vec C(static_cast<std::size_t>(i64{N} * N));
  if (mp_master()) dic_read(projector, 0, C.data(), 8 * static_cast<i64>(C.size()));
  mp_bcast(C.data(), static_cast<i64>(C.size()));

  // L(s): the PAO atoms whose projector block on segment s is not below t in Frobenius norm.
  loc_list_table L;
  L.resize(nbs, Natom);
  std::vector<char> keep(static_cast<std::size_t>(i64{nbs} * Natom), 0);
  for (int s = 0; s < nbs; ++s)
    for (int b = 0; b < Natom; ++b) {
      // Squared Frobenius norm of the projector block, compared with t squared to avoid the root:
      // for t = 1e-3 the limit is 1e-6. With t = 0 the test holds even for a zero block, so all
      // atoms are kept.
      double sum = 0;
      for (int mu = aoff[b]; mu < aoff[b + 1]; ++mu)
        for (int nu = h.boff[s]; nu < h.boff[s + 1]; ++nu)
          sum += C[nu + i64{N} * mu] * C[nu + i64{N} * mu];
      if (sum >= t * t) {
        keep[s + i64{nbs} * b] = 1;
        L.row(s)[L.count[s]++] = b;
      }
    }
  // The PAO atom domain of every owned orbital.
  loc_orbital_header o = h;
  // The new header keeps the orbitals and fitting lists of the input and replaces the segments of
  // the column index by atoms; nlist then holds atoms instead of basis segments.
  o.nbs = Natom, o.boff = aoff;
  o.nlist.resize(std::max(nown, 0), Natom);
  std::vector<char> member(static_cast<std::size_t>(Natom));
  for (int c = 0; c < nown; ++c) {
    // An orbital's atoms are the union of L(s) over its own segments. The flags remove duplicates,
    // and the loop over b writes the list in ascending order.
    std::fill(member.begin(), member.end(), 0);
    for (int k = 0; k < h.nlist.count[c]; ++k) {
      const int s = h.nlist.row(c)[k];
      for (int l = 0; l < L.count[s]; ++l) member[L.row(s)[l]] = 1;
    }
    for (int b = 0; b < Natom; ++b)
      if (member[b]) o.nlist.row(c)[o.nlist.count[c]++] = b;
  }
  std::printf("Kn:\n");
  loc_print_domains(h.nlist.list.data(), h.nlist.count.data(), nbs, nown);
  std::printf("Kc:\n");
  loc_print_domains(L.list.data(), L.count.data(), Natom, nbs);
  std::printf("Kv:\n");
  loc_print_domains(o.nlist.list.data(), o.nlist.count.data(), Natom, nown);

  // Offsets count doubles: chunks of 10 x 4 and 10 x 6 give 0, 40 and 100. They are computed after
  // the new lists are complete, because chunk_cols depends on them.
  o.off.assign(static_cast<std::size_t>(nown + 1), 0);
  for (int c = 0; c < nown; ++c) o.off[c + 1] = o.off[c] + o.chunk_rows(c) * o.chunk_cols(c);
  loc_write_orbital_header(out_index, o);
  if (dic_exists(out)) dic_free(out);
  dic_alloc(out, 8 * std::max<i64>(o.off[nown], 1));

  // For the chunk at hand, the first PAO column of an atom within the chunk. It is filled again
  // for each orbital and used only for atoms of its domain.
  std::vector<int> pos(static_cast<std::size_t>(Natom));
  for (int c = 0; c < nown; ++c) {
    const int Mo = h.chunk_rows(c), No_ = h.chunk_cols(c), nP = o.chunk_cols(c);
    if (i64{Mo} * nP == 0) continue;
    loc_segment_positions(aoff.data(), o.nlist.row(c), o.nlist.count[c], Natom, pos.data());
    // The projector cut to this chunk, one row per PAO of the domain and one column per input
    // column. Blocks that were not significant stay zero. An atom b of L(s) is always in the
    // domain, because s is in the orbital's list, so pos[b] is valid.
    vec U(static_cast<std::size_t>(i64{nP} * No_), 0.0);
    int col = 0;
    for (int k = 0; k < h.nlist.count[c]; ++k) {
      const int s = h.nlist.row(c)[k];
      for (int nu = h.boff[s]; nu < h.boff[s + 1]; ++nu, ++col)
        for (int l = 0; l < L.count[s]; ++l) {
          const int b = L.row(s)[l];
          for (int mu = aoff[b]; mu < aoff[b + 1]; ++mu)
            U[pos[b] + (mu - aoff[b]) + i64{nP} * col] = C[nu + i64{N} * mu];
        }
    }
    const vec R = read_doubles(in, h.off[c], i64{Mo} * No_);
    vec Y(static_cast<std::size_t>(i64{Mo} * nP));
    loc_product_transposed(R.data(), U.data(), Y.data(), Mo, No_, nP);
    dic_write(out, 8 * i64{o.off[c]}, Y.data(), 8 * static_cast<i64>(Y.size()));
  }
  timer("RmnoCnn", '+');
}

namespace {

// The projected-AO three-index chunks and the pair blocks of the atom domains: the header, the
// atom and fitting lists of every chunk on every node, the atom form of the pair index (without
// nv) and the batch source. Filled in place: the source's functions refer to the other members.
struct pao_chunks {
  loc_orbital_header h;
  loc_list_table atoms;
  loc_pao_pair_index p;
  loc_pair_source src;
};

// Prepares what loc_pair_exchange and loc_pair_batches need. The pair index is built in memory
// with the same block offsets as the record, so the integral and density routines agree on where a
// pair lies.
void pao_chunks_read(pao_chunks& x, std::string_view R_index, std::string_view domains) {
  x.h = loc_read_orbital_header(R_index, true);
  const loc_orbital_header& h = x.h;
  const int No = h.No, nown = h.rows, Natom = h.nbs, nfs = h.nfs;
  loc_list_table& al = x.atoms;
  loc_list_table ml;
  // The tables have a row for each of the No orbitals, but a node knows only its nown rows at
  // first. loc_expand_block_lists then spreads them by h.orb, so that afterwards a row is
  // addressed by orbital number and not by owned position.
  al.resize(No, Natom);
  ml.resize(No, nfs);
  std::copy(h.nlist.list.begin(), h.nlist.list.begin() + i64{nown} * Natom, al.list.begin());
  std::copy(h.nlist.count.begin(), h.nlist.count.begin() + nown, al.count.begin());
  std::copy(h.mlist.list.begin(), h.mlist.list.begin() + i64{nown} * nfs, ml.list.begin());
  std::copy(h.mlist.count.begin(), h.mlist.count.begin() + nown, ml.count.begin());
  loc_expand_block_lists(al.list.data(), al.count.data(), h.orb.data(), Natom, No, nown);
  loc_expand_block_lists(ml.list.data(), ml.count.data(), h.orb.data(), nfs, No, nown);

  loc_pao_pair_index& p = x.p;
  p.No = No, p.nown = nown, p.W = Natom;
  p.first = h.boff;
  p.owned.assign(h.orb.begin(), h.orb.begin() + nown);
  // The record of the domains holds No counts followed by No rows of Natom atoms, and is split
  // accordingly after the broadcast.
  std::vector<int> k(static_cast<std::size_t>(No + i64{No} * Natom), 0);
  if (mp_master()) dic_read(domains, 0, k.data(), 4 * static_cast<i64>(k.size()));
  mp_bcast(k.data(), static_cast<i64>(k.size()));
  p.size.assign(k.begin(), k.begin() + No);
  p.list.assign(k.begin() + No, k.end());
  std::vector<int> dom(static_cast<std::size_t>(std::max(Natom, 1)));
  p.offset.assign(static_cast<std::size_t>(i64{No} * nown + 1), 0);
  for (int c = 0; c < nown; ++c)
    for (int i = 0; i < No; ++i) {
      const int na = p.pair_atoms(i, p.owned[c], dom.data());
      const i64 n = loc_segment_functions(p.first.data(), dom.data(), na);
      // A block is n x n for the union domain. Pairs with 3 and 5 functions give the offsets 0, 9
      // and 34; the last entry is the total length used to size the records.
      p.offset[i + i64{No} * c + 1] = p.offset[i + i64{No} * c] + static_cast<int>(n * n);
    }

  loc_pair_source& src = x.src;
  src.No = No, src.nown = nown, src.M = h.foff[nfs], src.width = h.boff[Natom];
  src.orb = p.owned;
  src.off = h.off;
  src.foff = h.foff;
  src.fits = std::move(ml);
  // Number of PAO columns in an orbital's chunk, taken from its own atom list; the pair domain
  // from src.domain is a different set of atoms.
  src.columns.resize(static_cast<std::size_t>(No));
  for (int o = 0; o < No; ++o)
    src.columns[o] = loc_segment_functions(p.first.data(), x.atoms.row(o), x.atoms.count[o]);
  src.domain = [&x](int a, int j, int* out) {
    const int na = x.p.pair_atoms(a, j, out);
    return std::pair<int, int>(na, loc_segment_functions(x.p.first.data(), out, na));
  };
  // Adds the columns of orbital o's chunk to the columns of the same atoms in the pair domain d.
  // It adds and does not assign, so the destination has to be zeroed first, as the three-index
  // density does with Bk.
  src.place = [&x](double* dest, const double* chunk, int o, const int* d, int count, int rows) {
    loc_columns_add_segments(dest, chunk, x.p.first.data(), d, x.atoms.row(o), rows, count,
                             x.atoms.count[o]);
  };
}

} // namespace

void loc_pao_pair_integrals(std::string_view K, std::string_view index, std::string_view R,
                            std::string_view R_index, std::string_view metric,
                            std::string_view domains) {
  pao_chunks x;
  pao_chunks_read(x, R_index, domains);
  std::printf("Kno:\n");
  loc_print_domains(x.p.list.data(), x.p.size.data(), x.p.W, x.p.No);
  // Written with an empty nv table, so loc_pair_virtual_spaces has to follow before the solver
  // starts.
  loc_write_pao_pair_index(index, x.p);
  loc_pair_exchange(K, R, metric, x.src, {x.p.No, x.p.nown, x.p.owned, x.p.offset},
                    "loc_pao_pair_integrals", true);
}

namespace {

// 2 T - T^T of a square block.
vec tilde(const vec& t, int n) {
  // The transpose belongs to the same pair with its virtual indices exchanged. Elements 0.3 and
  // 0.1 on either side of the diagonal become 2 x 0.3 - 0.1 = 0.5 and 2 x 0.1 - 0.3 = -0.1.
  vec u(t.size());
  for (int q = 0; q < n; ++q)
    for (int r = 0; r < n; ++r) u[r + i64{n} * q] = 2 * t[r + i64{n} * q] - t[q + i64{n} * r];
  return u;
}

// Node 0 writes a vector into a record of its size (created when missing).
void master_write(std::string_view name, const vec& v) {
  if (!mp_master()) return;
  const i64 bytes = 8 * static_cast<i64>(v.size());
  if (dic_exists(name) && dic_size(name) != bytes) dic_free(name);
  if (!dic_exists(name)) dic_alloc(name, std::max<i64>(bytes, 8));
  if (bytes > 0) dic_write(name, 0, v.data(), bytes);
}

} // namespace

// Sums 2 T~^T S T into D and 2 T~^T F T into W over the owned pairs, with T~ from tilde. W is
// created here and extended by loc_pao_occupied_density, so the two have to be called in this
// order.
void loc_pao_virtual_density(std::string_view T, std::string_view index, std::string_view S,
                             std::string_view F, std::string_view W, std::string_view D) {
  const loc_pao_pair_index p = loc_read_pao_pair_index(index, false);
  const int N = p.first[p.W];
  const vec s = master_packed(S, N), f = master_packed(F, N);
  vec Dacc(static_cast<std::size_t>(packed_size(N)), 0.0), Wacc(Dacc.size(), 0.0);
  for_each_pao_block(p, [&](int i, int c, const int* atoms, int na, int n) {
    const i64 nn = i64{n} * n;
    if (nn == 0) return;
    const vec t = read_doubles(T, p.block(i, c), nn), tt = tilde(t, n);
    vec Sij(static_cast<std::size_t>(packed_size(n))), Fij(Sij.size()),
        X(static_cast<std::size_t>(nn)), Z(Sij.size());
    loc_packed_submatrix_segments(s.data(), Sij.data(), p.first.data(), atoms, na);
    loc_packed_submatrix_segments(f.data(), Fij.data(), p.first.data(), atoms, na);
    // The same two products serve both matrices: the overlap leads to D and the Fock matrix to W.
    for (const auto& [M, acc] : {std::pair<const vec*, vec*>{&Sij, &Dacc}, {&Fij, &Wacc}}) {
      mat_mult_serial(M->data(), t.data(), X.data(), n, n, n, mode_packed, mode_dense, mode_dense,
                      1.0, 0.0);
      mat_mult_serial(tt.data(), X.data(), Z.data(), n, n, n, mode_transposed, mode_dense,
                      mode_packed, 2.0, 0.0);
      loc_packed_add_segments(acc->data(), Z.data(), p.first.data(), atoms, na);
    }
  });
  // So far a node has only the pairs of its own orbitals j; the sums run on all nodes and have to
  // come before node 0 writes.
  mp_sum(Dacc.data(), static_cast<i64>(Dacc.size()));
  mp_sum(Wacc.data(), static_cast<i64>(Wacc.size()));
  master_write(W, Wacc);
  master_write(D, Dacc);
  if (mp_master()) {
    std::printf("Wnn:\n");
    print_matrix(Wacc.data(), N, 0);
    std::printf("Dnn:\n");
    print_matrix(Dacc.data(), N, 0);
    std::fflush(stdout);
  }
}

// Adds the occupied-coupling part to W and forms the occupied density. It uses the lists, extended
// domains and overlap cut of loc_pao_occupied_coupling, so t has to equal the threshold of the
// solver for the densities to match the energy's truncation.
void loc_pao_occupied_density(std::string_view T, std::string_view index, std::string_view S,
                              std::string_view Foo, std::string_view W, std::string_view Doo,
                              double t) {
  const loc_pao_pair_index p = loc_read_pao_pair_index(index, false);
  const int No = p.No, Wd = p.W, N = p.first[Wd];
  const vec F = master_packed(Foo, No), s = master_packed(S, N);
  std::vector<int> lists(static_cast<std::size_t>(i64{No} * std::max(No, 1))), counts(No);
  loc_significant_lists(F.data(), lists.data(), counts.data(), No, t);
  std::vector<int> near(static_cast<std::size_t>(i64{Wd} * Wd)), near_counts(Wd);
  loc_segment_overlap_lists(s.data(), p.first.data(), near.data(), near_counts.data(), Wd, t);
  vec Wacc(static_cast<std::size_t>(packed_size(N)), 0.0);
  // Only node 0 starts from the stored W. The others start from zero, so the sum over the nodes
  // counts the earlier part once.
  if (mp_master()) dic_read(W, 0, Wacc.data(), 8 * static_cast<i64>(Wacc.size()));
  vec Dik(static_cast<std::size_t>(i64{No} * No), 0.0); // (i, k) at i No + k

  std::vector<int> atoms(static_cast<std::size_t>(i64{No} * Wd)), ext(atoms.size());
  std::vector<int> na(No), ne(No), n(No), m(No);
  for (int c = 0; c < p.nown; ++c) {
    const int j = p.owned[c];
    std::vector<vec> tb(static_cast<std::size_t>(No));
    for (int h = 0; h < No; ++h) {
      int* a = atoms.data() + i64{h} * Wd;
      na[h] = p.pair_atoms(h, j, a);
      loc_block_orbital_union(ext.data() + i64{h} * Wd, &ne[h], near.data(), near_counts.data(), a,
                              &na[h], Wd, Wd, 1);
      n[h] = loc_segment_functions(p.first.data(), a, na[h]);
      m[h] = loc_segment_functions(p.first.data(), ext.data() + i64{h} * Wd, ne[h]);
      // The amplitudes of the whole column j stay in memory, since the loop over i combines block
      // (i, j) with the blocks (k, j).
      tb[h] = read_doubles(T, p.block(h, c), i64{n[h]} * n[h]);
    }
    for (int i = 0; i < No; ++i) {
      if (counts[i] == 0 || n[i] == 0 || m[i] == 0) continue;
      const int *ai = atoms.data() + i64{i} * Wd, *ei = ext.data() + i64{i} * Wd;
      const vec tt = tilde(tb[i], n[i]);
      // G1 = S T~ and G2 = S T~^T on the extended atoms of [ij], and P = S T~ S. A collects the
      // coupled amplitudes -F_ik T_kj on the same atoms.
      vec Se(static_cast<std::size_t>(i64{m[i]} * n[i])), G1(Se.size()), G2(Se.size()),
          P(static_cast<std::size_t>(i64{m[i]} * m[i])), A(P.size(), 0.0);
      loc_rect_submatrix_segments(s.data(), Se.data(), p.first.data(), ei, ai, ne[i], na[i]);
      mat_mult_serial(Se.data(), tt.data(), G1.data(), m[i], n[i], n[i], mode_dense, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(G1.data(), Se.data(), P.data(), m[i], n[i], m[i], mode_dense, mode_transposed,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(Se.data(), tt.data(), G2.data(), m[i], n[i], n[i], mode_dense,
                      mode_transposed, mode_dense, 1.0, 0.0);
      for (int l = 0; l < counts[i]; ++l) {
        const int k = lists[i64{i} * No + l];
        const int* ak = atoms.data() + i64{k} * Wd;
        // P restricted to the atoms of [kj], so that it can be contracted element by element with
        // T_kj; atoms of [kj] outside ext[ij] stay zero and add nothing.
        vec Pk(static_cast<std::size_t>(i64{n[k]} * n[k]), 0.0);
        loc_block_add_segments(Pk.data(), P.data(), p.first.data(), ak, ei, na[k], ne[i], 1.0);
        double dot = 0;
        for (std::size_t e = 0; e < Pk.size(); ++e) dot += tb[k][e] * Pk[e];
        Dik[i64{i} * No + k] -= 2 * dot;
        loc_block_add_segments(A.data(), tb[k].data(), p.first.data(), ei, ak, ne[i], na[k],
                               -F[packed_slot(std::max(i, k), std::min(i, k))]);
      }
      // R = A^T G1 + A G2 covers both orders of the virtual indices. Its rows are the extended
      // atoms and its columns the pair's own, so it goes into the packed W as a rectangle together
      // with its transpose.
      vec R(static_cast<std::size_t>(i64{m[i]} * n[i]));
      mat_mult_serial(A.data(), G1.data(), R.data(), m[i], m[i], n[i], mode_transposed, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(A.data(), G2.data(), R.data(), m[i], m[i], n[i], mode_dense, mode_dense,
                      mode_dense, 1.0, 1.0);
      loc_packed_add_rect_sym(Wacc.data(), R.data(), p.first.data(), ei, ai, ne[i], na[i]);
    }
  }
  // The significant pairs only (|F_ik| = |F_ki|: both rows list them); element (i, k), i >= k,
  // from row i.
  vec Dp(static_cast<std::size_t>(packed_size(No)), 0.0);
  for (int i = 0; i < No; ++i)
    for (int l = 0; l < counts[i]; ++l) {
      const int k = lists[i64{i} * No + l];
      if (k <= i) Dp[packed_slot(i, k)] = Dik[i64{i} * No + k];
    }
  // Dik and Wacc contain the owned j only. Adding over the nodes completes the sum over j and
  // brings in the earlier W from node 0.
  mp_sum(Dp.data(), static_cast<i64>(Dp.size()));
  mp_sum(Wacc.data(), static_cast<i64>(Wacc.size()));
  master_write(Doo, Dp);
  master_write(W, Wacc);
}

// Contracts the amplitudes with the fitted integrals into the density P, stored like R, and into
// the two-index fitting density PMM. R, its index, T and the domains must come from the same
// pao_energy run.
void loc_pao_three_index_density(std::string_view T, std::string_view P, std::string_view R,
                                 std::string_view R_index, std::string_view PMM,
                                 std::string_view VMM, std::string_view domains) {
  pao_chunks x;
  pao_chunks_read(x, R_index, domains);
  const loc_pair_source& src = x.src;
  const int M = src.M, nown = src.nown, nfs = static_cast<int>(src.foff.size()) - 1;
  const vec Vinv = master_packed(VMM, M);
  vec Pacc(static_cast<std::size_t>(packed_size(M)), 0.0);
  if (dic_exists(P)) dic_free(P);
  // P has the size and chunk offsets of R, which is why src.off serves both. It is zeroed first,
  // because the last loop skips chunks without functions or visits.
  dic_alloc(P, std::max<i64>(dic_size(R), 8));
  {
    const vec zero(static_cast<std::size_t>(src.off[nown]), 0.0);
    if (!zero.empty()) dic_write(P, 0, zero.data(), 8 * static_cast<i64>(zero.size()));
  }
  // Both products with chunk j are linear in H = Bk T~_kj: Q = H Bj^T and Gamma_j = V_kj^T H
  // only need the sum over k of H on the columns of chunk j (the rows at k's fitting
  // functions). That sum, M x (chunk j's columns), is formed over the batches (the visits of one
  // owned c follow one another in a batch; between batches it waits in a scratch record), and
  // the two products are made once per owned chunk instead of once per pair.
  std::vector<i64> hoff(static_cast<std::size_t>(nown + 1), 0);
  // Start of each owned chunk in the scratch record, with M rows and the columns of the orbital.
  // With M = 100 and 12 and 8 columns the offsets are 0, 1200 and 2000.
  for (int c = 0; c < nown; ++c) hoff[c + 1] = hoff[c] + i64{M} * src.columns[src.orb[c]];
  constexpr std::string_view H_record = "loc_Hfit";
  if (dic_exists(H_record)) dic_free(H_record);
  dic_alloc(H_record, 8 * std::max<i64>(hoff[nown], 1));
  // Tells whether a chunk's sum has been begun. The scratch record is not cleared, so a chunk may
  // be read back only after it has been held once.
  std::vector<char> started(static_cast<std::size_t>(nown), 0);
  vec Hj, Hc, H, Bk;
  // The owned chunk whose sum is in Hj, or -1. For visits with c = 0, 0, 1, 0 the sum of chunk 0
  // is started, kept, written out when chunk 1 starts from zero, and read back for the last visit.
  int held = -1;
  const auto write_back = [&] {
    if (held >= 0 && !Hj.empty())
      dic_write(H_record, 8 * hoff[held], Hj.data(), 8 * static_cast<i64>(Hj.size()));
    held = -1;
  };
  std::vector<int> dom(static_cast<std::size_t>(std::max(x.p.W, 1)));
  const loc_pair_visit visit = [&](int c, int k, const double* Ck, const double*) {
    const int j = src.orb[c], cols = src.columns[j];
    // The change of chunk comes before the early return below, so a chunk whose first pair is
    // empty still gets a zero sum and not the data of the one before.
    if (c != held) {
      write_back();
      if (started[c])
        Hj = read_doubles(H_record, hoff[c], hoff[c + 1] - hoff[c]);
      else
        Hj.assign(static_cast<std::size_t>(hoff[c + 1] - hoff[c]), 0.0);
      held = c, started[c] = 1;
    }
    const int Mj = src.fit_count(j), Mk = src.fit_count(k);
    const auto [count, n] = src.domain(k, j, dom.data());
    if (n == 0 || Mk == 0 || Mj == 0 || cols == 0) return;
    Bk.assign(static_cast<std::size_t>(i64{Mk} * n), 0.0);
    src.place(Bk.data(), Ck, k, dom.data(), count, Mk);
    // T~ for the pair (k, j), read from the block of row k in owned column c; its order n matches
    // the columns of Bk.
    const vec tt = tilde(read_doubles(T, x.p.block(k, c), i64{n} * n), n);
    H.resize(static_cast<std::size_t>(i64{Mk} * n));
    mat_mult_serial(Bk.data(), tt.data(), H.data(), Mk, n, n, mode_dense, mode_dense, mode_dense,
                    1.0, 0.0);
    // H's columns of j's atoms to their chunk columns, its rows to k's fitting functions.
    Hc.assign(static_cast<std::size_t>(i64{Mk} * cols), 0.0);
    loc_columns_add_segments(Hc.data(), H.data(), x.p.first.data(), x.atoms.row(j), dom.data(), Mk,
                             x.atoms.count[j], count);
    // Hc has only the rows of k's fitting functions, packed in list order. The pointer from runs
    // through them without gaps while f gives the row in the full range of M, so fits.row(k) has
    // to have the order of the chunk's rows.
    for (int q = 0; q < cols; ++q) {
      const double* from = Hc.data() + i64{Mk} * q;
      double* to = Hj.data() + i64{M} * q;
      for (int m = 0; m < src.fits.count[k]; ++m) {
        const int sgm = src.fits.row(k)[m];
        for (int f = src.foff[sgm]; f < src.foff[sgm + 1]; ++f) to[f] += *from++;
      }
    }
  };
  loc_pair_batches(R, src, "loc_pao_three_index_density", false, visit);
  // The chunk held at the end has not been written yet; without this call its sum would be missing
  // in the loop below.
  write_back();
  // The list of all fitting segments, so that the segment routines can treat the full range as one
  // more domain.
  std::vector<int> all(static_cast<std::size_t>(std::max(nfs, 1)));
  for (int sgm = 0; sgm < nfs; ++sgm) all[sgm] = sgm;
  for (int c = 0; c < nown; ++c) {
    const int j = src.orb[c], Mj = src.fit_count(j), cols = src.columns[j];
    if (!started[c] || Mj == 0 || cols == 0) continue;
    const vec Hs = read_doubles(H_record, hoff[c], hoff[c + 1] - hoff[c]);
    const vec Bj = read_doubles(R, src.off[c], src.off[c + 1] - src.off[c]);
    // Q = H Bj^T (every fitting function x those of j) into PMM with its transpose.
    vec Q(static_cast<std::size_t>(i64{M} * Mj));
    mat_mult_serial(Hs.data(), Bj.data(), Q.data(), M, cols, Mj, mode_dense, mode_transposed,
                    mode_dense, 1.0, 0.0);
    loc_packed_add_rect_sym(Pacc.data(), Q.data(), src.foff.data(), all.data(), src.fits.row(j),
                            nfs, src.fits.count[j]);
    // Gamma_j = V^-1(all, fits of j)^T H.
    vec V(static_cast<std::size_t>(i64{M} * Mj)), G(static_cast<std::size_t>(i64{Mj} * cols));
    loc_rect_submatrix_segments(Vinv.data(), V.data(), src.foff.data(), all.data(), src.fits.row(j),
                                nfs, src.fits.count[j]);
    // G has Mj rows and the columns of chunk j, the shape of the R chunk at the same offset.
    mat_mult_serial(V.data(), Hs.data(), G.data(), Mj, M, cols, mode_transposed, mode_dense,
                    mode_dense, 1.0, 0.0);
    dic_write(P, 8 * i64{src.off[c]}, G.data(), 8 * static_cast<i64>(G.size()));
  }
  dic_free(H_record);
  mp_sum(Pacc.data(), static_cast<i64>(Pacc.size()));
  master_write(PMM, Pacc);
}

// Derivative of the three-index energy part by the projector elements, summed over the orbitals:
// G^T R for a chunk. Both chunks need the same orbitals and the same fitting rows, since Mo is
// taken from the header of R alone.
void loc_gradient_Ynv(std::string_view P, std::string_view P_index, std::string_view R,
                      std::string_view R_index, std::string_view Y) {
  timer("RmnoCnn", '-');
  const loc_orbital_header ha = loc_read_orbital_header(R_index, true),
                           hp = loc_read_orbital_header(P_index, true);
  const int N = ha.boff[ha.nbs];
  vec Yd(static_cast<std::size_t>(i64{N} * N), 0.0);
  // Gives the function number of each column of a chunk, in list order, so that compact products
  // can be placed in the full matrix.
  const auto functions = [](const loc_orbital_header& h, int c) {
    std::vector<int> f;
    for (int k = 0; k < h.nlist.count[c]; ++k) {
      const int seg = h.nlist.row(c)[k];
      for (int mu = h.boff[seg]; mu < h.boff[seg + 1]; ++mu) f.push_back(mu);
    }
    return f;
  };
  for (int c = 0; c < ha.rows; ++c) {
    const int Mo = ha.chunk_rows(c);
    const std::vector<int> fa = functions(ha, c), fp = functions(hp, c);
    const int na = static_cast<int>(fa.size()), np = static_cast<int>(fp.size());
    if (i64{Mo} * na * np == 0) continue;
    const vec Ra = read_doubles(R, ha.off[c], i64{Mo} * na),
              G = read_doubles(P, hp.off[c], i64{Mo} * np);
    vec Yo(static_cast<std::size_t>(i64{np} * na));
    mat_mult_serial(G.data(), Ra.data(), Yo.data(), np, Mo, na, mode_transposed, mode_dense,
                    mode_dense, 1.0, 0.0);
    // Places the product with the basis function as row and the PAO as column, the order in which
    // loc_transform_pao_RmnoCnn reads the projector.
    for (int q = 0; q < na; ++q)
      for (int r = 0; r < np; ++r) Yd[fa[q] + i64{N} * fp[r]] += Yo[r + i64{np} * q];
  }
  mp_sum(Yd.data(), static_cast<i64>(Yd.size()));
  master_write(Y, Yd);
  if (mp_master()) {
    std::printf("Ynv:\n");
    print_matrix(Yd.data(), N, N);
    std::fflush(stdout);
  }
  timer("RmnoCnn", '+');
}

namespace {

// The record names of one projected space: overlap, Fock matrix and projector.
struct pao_space {
  std::string_view S, F, P;
};

// Nc is the number of core orbitals and Na the end of the occupied ones, so No = Na - Nc are
// correlated. tau screens the transformations and couplings, while threshold ends the iterations.
struct pao_run {
  int Nc = 0, Na = 0, N = 0, Natom = 0, iterations = 0;
  double tau = 0, threshold = 0;
};

// From the first Na columns of loc_Ca (atom domains loc_Kro, occupied Fock block loc_Foo): the
// projected space, the three-index chain, the projected records, the pair integrals, the pair
// virtual spaces and the amplitude solve. Returns the correlation energy on node 0.
double pao_energy(const pao_space& x, const pao_run& r) {
  const int No = r.Na - r.Nc;
  const double tau = r.tau;
  corr_project_orbital_space(rec::s.name, rec::fa.name, "loc_Ca", x.S, x.F, x.P, r.N, r.Na);
  loc_transform_RmnnCno("Rman", "Iman", rec::corr::vmnn.name, rec::corr::imnn.name, "loc_Ca", r.Nc,
                        No, tau);
  // The transformed chunks pass through two sorts, Rman to Rmna to RMNa, before the projection.
  // All these records remain, because the gradient needs RMNa afterwards.
  loc_sort_Rmon("Rmna", "Imna", "Rman", "Iman");
  loc_sort_Rmno("RMNa", "IMNa", "Rmna", "Imna");
  loc_transform_pao_RmnoCnn("Rmva", "Imva", "RMNa", "IMNa", x.P, rec::corr::nr_b.name, r.Natom,
                            tau);
  loc_pao_pair_integrals("Rnnoo", "Innoo", "Rmva", "Imva", rec::corr::vmm.name, "loc_Kro");
  // The last argument is the smallest overlap eigenvalue a pair's virtual space may keep.
  loc_pair_virtual_spaces("Cnnoo", "Innoo", x.S, x.F, 1e-8);

  // The functions below refer to steps itself for its layout, so the object has to stay in place
  // until loc_mp2_iterate returns.
  loc_mp2_steps steps;
  steps.layout = layout_of("Innoo");
  // Preconditions the residual G into X and returns their dot product, from which the solver gets
  // its step factors.
  steps.residual = [&steps] {
    loc_pao_precondition("Xnnoo", "Gnnoo", "Cnnoo", "Innoo", "loc_Foo");
    double xg = 0;
    loc_pair_dot_blocks("Xnnoo", "Gnnoo", steps.layout, &xg);
    return xg;
  };
  // The direction P = X + beta P, kept in X for the couplings and copied to P.
  steps.direction_image = [tau, x, &steps](double beta) {
    // In the first step there is no Pnnoo and X itself is the direction. The test looks only at
    // the record's existence, so a Pnnoo left from an earlier run would be mixed in;
    // pao_free_energy_records has to run between two solves.
    if (dic_exists("Pnnoo")) loc_pair_axpby_blocks("Xnnoo", "Pnnoo", steps.layout, beta, 1);
    loc_pair_axpby_blocks("Pnnoo", "Xnnoo", steps.layout, 1, 0);
    // The order is fixed: the occupied coupling overwrites Y, the virtual coupling adds to it, and
    // the symmetrization needs the complete sum.
    loc_pao_occupied_coupling("Ynnoo", "Xnnoo", "Innoo", x.S, "loc_Foo", tau);
    loc_pao_virtual_coupling("Ynnoo", "Xnnoo", "Innoo", x.S, x.F);
    loc_pao_pair_symmetrize("Ynnoo", "Innoo");
  };
  return loc_mp2_iterate(steps, r.iterations, r.threshold);
}

// Frees the records of the names that exist, in the order given (the reverse of creation).
void free_existing(std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names)
    if (dic_exists(name)) dic_free(name);
}

// The records pao_energy leaves, newest first.
void pao_free_energy_records() {
  // This has to wait until the densities have been formed, since they read Tnnoo, Innoo, Rmva and
  // RMNa.
  free_existing({"Ynnoo", "Pnnoo", "Xnnoo", "Gnnoo", "Tnnoo", "Cnnoo", "Rnnoo", "Innoo", "Rmva",
                 "Imva", "RMNa", "IMNa", "Rmna", "Imna", "Rman", "Iman"});
}

} // namespace

void loc_pao_projector_gradient(std::string_view Z, std::string_view Ynv, std::string_view S,
                                std::string_view F, std::string_view P, std::string_view W,
                                std::string_view D, int N) {
  const bool master = mp_master();
  const i64 nn = i64{N} * N, np = packed_size(N);
  // The matrices are filled on node 0 and stay empty elsewhere. The products below are still
  // called by all nodes, so they must not move into a branch for node 0.
  vec z, p, t, s, f, w, d;
  if (master) {
    z = read_doubles(Ynv, 0, nn), p = read_doubles(P, 0, nn);
    s = read_doubles(S, 0, np), f = read_doubles(F, 0, np);
    w = read_doubles(W, 0, np), d = read_doubles(D, 0, np);
    t.resize(static_cast<std::size_t>(nn));
  }
  // Z += S (P W) / 2 + F (P D) / 2.
  for (const auto& [A, B] : {std::pair<vec*, vec*>{&s, &w}, {&f, &d}}) {
    mat_mult(p.data(), B->data(), t.data(), N, N, N, mode_dense, mode_packed, mode_dense, 1, 0);
    mat_mult(A->data(), t.data(), z.data(), N, N, N, mode_packed, mode_dense, mode_dense, 0.5, 1);
  }
  if (master) {
    ensure_record(Z, nn);
    dic_write(Z, 0, z.data(), 8 * nn);
  }
}

// Projects the sum of both derivatives on the virtual orbitals: Y(a, i) = sum_n C(n, Na + a) [G(n,
// i) + Z(n, i)]. Node 0 gets a matrix of Nv x Na; the other nodes get an empty vector and must not
// index it.
std::vector<double> loc_pao_orbital_gradient(std::string_view C_name, std::string_view G,
                                             std::string_view Z, int N, int Na) {
  std::vector<double> Y;
  if (!mp_master()) return Y;
  const int Nv = N - Na;
  const vec C = read_doubles(C_name, 0, i64{N} * N), g = read_doubles(G, 0, i64{N} * Na),
            z = read_doubles(Z, 0, i64{N} * Na);
  Y.assign(static_cast<std::size_t>(i64{Nv} * Na), 0.0);
  for (int i = 0; i < Na; ++i)
    for (int a = 0; a < Nv; ++a) {
      double sum = 0;
      for (int n = 0; n < N; ++n) {
        const i64 at = n + i64{N} * i;
        sum += C[n + i64{N} * (Na + a)] * (g[at] + z[at]);
      }
      Y[a + i64{Nv} * i] = sum;
    }
  return Y;
}

// Compares Y with central differences of the energy for each rotation between an occupied and a
// virtual orbital. That takes 2 Na Nv full solves: Na = 5 and N = 24 need 190. loc_Foo and loc_Kro
// are not recomputed, so the differences are taken at a fixed occupied Fock block and fixed
// domains.
void loc_pao_gradient_check(const std::vector<double>& Y, std::string_view keyword, int Nc, int Na,
                            int N, int Natom, int iterations, double threshold, double tau) {
  const bool master = mp_master();
  const int Nv = N - Na;
  const pao_run r{Nc, Na, N, Natom, iterations, tau, threshold};
  // The error of a central difference falls with the square of the step, but the energy difference
  // shrinks too, so the amplitudes have to be converged well enough to resolve it.
  const double step = 1e-4;
  vec C0;
  if (master) C0 = read_doubles("loc_Ca", 0, i64{N} * N);
  // Energy with orbitals i and a rotated by the angle t (the other columns as they were).
  const auto energy = [&](int i, int a, double t) {
    if (master) {
      vec C = C0;
      const double c = std::cos(t), sn = std::sin(t);
      for (int n = 0; n < N; ++n) {
        const double ci = C0[n + i64{N} * i], ca = C0[n + i64{N} * a];
        // Both new columns are built from C0, so the second does not see the first one's change.
        // The rotation keeps them orthonormal, and because each call starts from C0, no rotation
        // builds up on another.
        C[n + i64{N} * i] = c * ci + sn * ca;
        C[n + i64{N} * a] = c * ca - sn * ci;
      }
      dic_write("loc_Ca", 0, C.data(), 8 * i64{N} * N);
      dic_alloc("tmp_Svv", 8 * packed_size(N));
      dic_alloc("tmp_Fvv", 8 * packed_size(N));
      dic_alloc("tmp_Cnv", 8 * i64{N} * N);
    }
    const double E = pao_energy({"tmp_Svv", "tmp_Fvv", "tmp_Cnv"}, r);
    // The next call needs a clean start: the temporary records are allocated anew, and the solver
    // must not find the old direction.
    pao_free_energy_records();
    if (master) free_existing({"tmp_Cnv", "tmp_Fvv", "tmp_Svv"});
    return E;
  };
  for (int i = 0; i < Na; ++i)
    for (int a = Na; a < N; ++a) {
      // All nodes run both energies, as pao_energy is collective, but the value counts on node 0
      // only.
      const double plus = energy(i, a, step), minus = energy(i, a, -step);
      if (master) {
        const double d = (plus - minus) / (2 * step);
        // a is the orbital number here, while the rows of Y start at the first virtual, hence a -
        // Na. The bracket shows 4 Y minus the difference and should be near zero.
        std::printf("Y(%2d,%2d)=%15.12lf (%15.12lf)\n", a, i, d, 4 * Y[(a - Na) + i64{Nv} * i] - d);
        std::fflush(stdout);
      }
    }
  if (master) {
    // loc_Ca still holds the last rotated orbitals and is set back to the original ones.
    dic_write("loc_Ca", 0, C0.data(), 8 * i64{N} * N);
    std::printf("\n The run of %.*s ends after the check of its orbital gradient: the lines "
                "Y(a,i) are a check (finite difference, then 4 Y - difference), not a result\n",
                static_cast<int>(keyword.size()), keyword.data());
    std::fflush(stdout);
  }
}

// Runs the whole calculation from settings to gradient check. The energy is stored before the
// gradient work starts, and the records of the solve are kept until the densities have used them.
void loc_mp2_no_solve(std::string_view keyword) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const int Nc = s.ncore, Na = s.na, N = s.nbasis, No = Na - Nc, Nv = N - Na, Natom = s.natom;
  const double tau = s.cutij[1];
  const bool master = mp_master();
  const std::string_view ca = rec::orbitals_ca.name, fa = rec::fa.name, vmm = rec::corr::vmm.name,
                         pmm = rec::corr::pmm.name;
  // Without a correlated occupied or a virtual orbital there are no pairs to solve, so all nodes
  // stop together before any record is allocated.
  if (No <= 0 || Nv <= 0)
    mp_fatal_collective(
        "\n RILMP2_NO needs correlated occupied and virtual orbitals (No=%d, Nv=%d)\n", No, Nv);
  if (master) {
    dic_alloc("loc_Ca", 8 * i64{N} * N);
    dic_copy("loc_Ca", ca, 0, 0, 8 * i64{N} * N);
    dic_alloc("loc_Foo", 8 * packed_size(No));
    for (const char* name : {"loc_Snn", "loc_Fnn"}) dic_alloc(name, 8 * packed_size(N));
    dic_alloc("loc_Cnv", 8 * i64{N} * N);
    dic_alloc("loc_Kro", 4 * (No + i64{No} * Natom));
  }
  localize_orbitals("loc_Ca", "", ca, rec::sxyz.name, Nc, No, N);
  // Needs the localized orbitals, so it has to follow localize_orbitals; the block covers the No
  // orbitals from Nc on.
  corr_transform_packed_block("loc_Foo", fa, "loc_Ca", N, Nc, No);
  corr_project_orbital_space(rec::s.name, fa, "loc_Ca", "loc_Snn", "loc_Fnn", "loc_Cnv", N, Na);
  std::vector<int> atoms(static_cast<std::size_t>(Natom + 1), 0);
  if (master) dic_read(rec::corr::nr_b.name, 0, atoms.data(), 4 * i64{Natom + 1});
  mp_bcast(atoms.data(), Natom + 1);
  // Atoms holding at least a tenth of the largest atom's share of an orbital; every atom with
  // $ci ecut=0 (the complete domains of the RI-MP2 limit).
  corr_local_domains_ri(rec::s.name, "loc_Ca", atoms.data(), "loc_Kro", N, Nc, No, Natom,
                        s.ci_ecut == 0 ? 0.0 : 0.1);

  const pao_run run{Nc, Na, N, Natom, s.iterations, tau, s.conv[0]};
  const double E = pao_energy({"loc_Snn", "loc_Fnn", "loc_Cnv"}, run);
  if (master) {
    const double escf = dic_get(rec::escf);
    dic_put(rec::energy, escf + E);
    dic_put(rec::e_c, E);
  }
  // Remembers whether the fitting density existed before. Its content is replaced below, but the
  // record is freed at the end only if this run created it.
  const bool had_pmm = master && dic_exists(pmm);
  loc_pao_virtual_density("Tnnoo", "Innoo", "loc_Snn", "loc_Fnn", "loc_Wnn", "loc_Dnn");
  loc_pao_occupied_density("Tnnoo", "Innoo", "loc_Snn", "loc_Foo", "loc_Wnn", "loc_Doo", tau);
  loc_pao_three_index_density("Tnnoo", "Pmva", "Rmva", "Imva", pmm, vmm, "loc_Kro");
  // Has to run before the transformation below, which reuses RMNa and IMNa for the density; here
  // they still hold the integrals.
  loc_gradient_Ynv("Pmva", "Imva", "RMNa", "IMNa", "loc_Yvv");

  // The three-index density back to the basis functions and the orbitals' own index: the
  // derivative by the coefficients of the active occupied orbitals (core columns zero).
  loc_transform_RmnoCnn("Pmva", "Imva", "RMNa", "IMNa", "loc_Cnv", tau);
  loc_sort_Pmno("RMNa", "IMNa", "Rmna", "Imna");
  loc_sort_Pmon("Rmna", "Imna", "Rman", "Iman");
  if (master) {
    const vec zero(static_cast<std::size_t>(i64{N} * Na), 0.0);
    dic_alloc("loc_Yno", 8 * i64{N} * Na);
    dic_write("loc_Yno", 0, zero.data(), 8 * i64{N} * Na);
  }
  loc_gradient_RmnnCno("Rman", "Iman", rec::corr::vmnn.name, rec::corr::imnn.name, "loc_Yno", Nc);
  // The projector's part, every occupied orbital.
  loc_pao_projector_gradient("loc_Znv", "loc_Yvv", rec::s.name, fa, "loc_Cnv", "loc_Wnn", "loc_Dnn",
                             N);
  corr_local_matrices("loc_Zno", "loc_Ca", rec::s.name, "loc_Znv", N, Na);
  const std::vector<double> Y = loc_pao_orbital_gradient("loc_Ca", "loc_Yno", "loc_Zno", N, Na);
  if (master) {
    free_existing({"loc_Zno", "loc_Znv", "loc_Yno", "loc_Yvv"});
    if (!had_pmm) free_existing({pmm});
  }
  // A node has its own chunks of Pmva, so all nodes free it, while the matrices around it were
  // written by node 0 alone.
  free_existing({"Pmva"});
  if (master) free_existing({"loc_Doo", "loc_Dnn", "loc_Wnn"});
  pao_free_energy_records();

  // The check solves again under the same record names, so those of the first solve are freed
  // above. loc_Ca, loc_Foo and loc_Kro are still needed by it and are freed last.
  loc_pao_gradient_check(Y, keyword, Nc, Na, N, Natom, s.iterations, s.conv[0], tau);
  if (master) free_existing({"loc_Kro", "loc_Cnv", "loc_Fnn", "loc_Snn", "loc_Foo", "loc_Ca"});
}

} // namespace molvane
