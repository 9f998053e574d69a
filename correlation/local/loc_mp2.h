// Local MP2 in localised orbitals with a domain of localised virtual orbitals per occupied
// orbital (theory RILMP2): the pair index record, the pair exchange integrals, the six kernels
// of the amplitude solve and the driver.
//
// Pair domains: [ij] = the ascending union of the domains of i and j (record loc_Kvo: No counts,
// then No rows of Nv virtual indices), so [ij] = [ji] and [ii] = dom(i). A pair block (i, j) is
// an n_ij x n_ij column-major matrix over [ij], rows on i's side. Every occupied j is owned by the
// node that owns its three-index chunk (the orbital-pair record Imva, loc_records.h); that node
// keeps the blocks (i, j) of every i, in the order owned j, then i = 0 .. No - 1. All No^2 blocks
// exist, the diagonal ones too.
//
// Pair index record (int32, one per node): No, nown, W (= Nv), owned[nown], size[No], list[No W],
// offset[No nown + 1] (block (i, jloc) starts at offset[i + No jloc] doubles; offset[0] = 0).
// Pair records (K, T, G, X, Y) hold offset[No nown] doubles on each node.
//
// loc_pair_integrals(K, index, R, R_index, metric, domains), collective: writes the pair index
//   record and K_kj(a, b) = sum_PQ (P|a k) (V^-1)_PQ (Q|b j) for a in [kj] held by chunk k and b
//   in [kj] held by chunk j (zero elsewhere in the block), V^-1 the first packed block of the
//   metric record. The chunks of other nodes are broadcast by their owners in batches that fit
//   the pool (budget the minimum over the nodes); a pool that cannot hold one chunk stops the run
//   with a message naming the step and the bytes it needs. When every chunk holds every fitting
//   function and V^-1 is positive definite, the chunks are first turned into G^T B (V^-1 = G G^T,
//   G lower triangular from the Cholesky factor) and K_kj = (G^T B_k)^T (G^T B_j); the driver
//   forms G^T B before the domains (loc_pair_factored_chunks), whose estimates (ai|ai) are its
//   columns' squares, and hands it on.
// Kernels (collective; scalars broadcast from node 0; the Fock records, packed, read on node 0):
//   loc_pair_axpby(Z, X, index, a, b): Z := b Z + a X (Z created when missing; a = b = 0 zeroes Z
//     without reading X).
//   loc_pair_precondition(Z, X, index, Foo, Fvv, a, b): Z := b Z + a X / (f_uu + f_ww - f_ii -
//     f_jj) over u, w in [ij].
//   loc_pair_occupied_coupling(Y, X, index, Foo, t): Y_hj := -2 sum_k F_kh X_kj over the index
//     pairs common to [kj] and [hj], only for |F_kh| >= t (Y created, overwritten).
//   loc_pair_virtual_coupling(Y, X, index, Fvv): Y_ij += F X_ij + X_ij F, F over [ij].
//   loc_pair_symmetrize(Y, index): Y_ij := Y_ji^T := (Y_ij + Y_ji^T) / 2; a pair split over two
//     nodes exchanges one block each way.
//   loc_pair_dot(A, B, index, result): sum_ij <A_ij | 2 B_ij - B_ij^T>, stored on node 0 only.
// loc_mp2_solve(keyword), collective, the dispatcher's RILMP2 after loc_rihf_scf (loc_scf.h):
//   node 0 prints "\n AAAAAAAAAAAAAAA"; the active occupied orbitals and the virtual orbitals of
//   Ca are localised apart into loc_Cna (core columns canonical); loc_Foo, loc_Fvv = the Fock
//   blocks of Fa; the three-index chain (RmnnCno with the second cutij value tau, the two sorts,
//   RmnoCnv of the virtuals with tau); loc_Rvo = (ai|ai) ("Kvo:"); the domains (ci ecut,
//   corr_local_orbital_domains_ri: "Evo:", "Lv:", "Kvo:"); the pair integrals; then
//   preconditioned conjugate gradients with the exact line search on the Hylleraas functional
//   (loc_mp2_iterate): T = 0, G = K; per pass X = G / D, xg = <X|G>, P = X + beta P, Y = A P
//   (occupied couplings below tau skipped), symmetrised, alpha = -<P|G>/<P|Y>, G += alpha Y,
//   E += 2 alpha <P|G> + alpha^2 <P|Y> (the Hylleraas functional of T = sum alpha P, which is
//   not formed), line " it=%2d: E =%22.15e, xg=%11.4e, gg=%11.4e",
//   " conv.!" when |xg| < (SCF convergence)^2 (the loop ends after that pass), at most the SCF
//   iteration count of passes. Node 0 writes Energy = ESCF + E and Ec = E. Every
//   record made here is freed. With every virtual in every domain, tau = 0 and a converged solve
//   the energy is the RI-MP2 energy of the same orbitals and fit. Timers (report): "Local
//   Orbitals", "Local Three-Index Chain", "Local Domains", "Local Pair Integrals", and per pass
//   of loc_mp2_iterate (both drivers) "Local MP2 Image" and "Local MP2 Step".
//
// Tests: tests/correlation/test_loc_mp2.cpp (the kernels against dense algebra on 1 to 3
// processes), tests/e2e/test_loc_mp2.py (RI-MP2 and psi4 with complete domains, real domains,
// 1 to 3 processes).
#pragma once

#include "correlation/local/loc_records.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace molvane {

struct loc_pair_index {
  int No = 0, nown = 0, W = 0;
  std::vector<int> owned, size, list, offset;
  const int* row(int i) const { return list.data() + std::int64_t{i} * W; }
  // [ij] into out (at least W entries); returns n_ij.
  int pair_domain(int i, int j, int* out) const;
  std::int64_t block(int i, int jloc) const { return offset[i + std::int64_t{No} * jloc]; }
  std::int64_t doubles() const { return offset[std::int64_t{No} * nown]; }
};
loc_pair_index loc_read_pair_index(std::string_view index);

// The block layout that the form-independent kernels need: the owned orbitals and the offsets
// (block (i, jloc) square of dimension sqrt(offset[k + 1] - offset[k]), k = i + No jloc).
struct loc_pair_layout {
  int No = 0, nown = 0;
  std::vector<int> owned, offset;
  int dimension(int i, int jloc) const;
  std::int64_t block(int i, int jloc) const { return offset[i + std::int64_t{No} * jloc]; }
  std::int64_t doubles() const { return offset[std::int64_t{No} * nown]; }
};
loc_pair_layout loc_pair_layout_of(const loc_pair_index& p);
void loc_write_pair_index(std::string_view index, const loc_pair_index& p);

// loc_pair_factored_chunks(L, R, R_index, metric, Kvo), collective: when every chunk of R holds
// every fitting function and V^-1 (the metric record's first packed block) is positive definite,
// writes L = G^T B of every chunk (V^-1 = G G^T; the layout of R; L may be R, whose chunks are
// then replaced) and the exchange estimates
// (ai|ai) = |column a of L_i|^2 (node 0, Nv x No, the record and the "Kvo:" map of
// loc_exchange_EKvo) and returns true; otherwise writes neither and returns false.
bool loc_pair_factored_chunks(std::string_view L, std::string_view R, std::string_view R_index,
                              std::string_view metric, std::string_view Kvo);
// `factored`: the record L of loc_pair_factored_chunks for R, whose chunks the pair integrals
// then take as G^T B instead of forming it again.
void loc_pair_integrals(std::string_view K, std::string_view index, std::string_view R,
                        std::string_view R_index, std::string_view metric, std::string_view domains,
                        std::string_view factored = {});

// The batched K of both forms of the pair index record: every node's chunks (R at off[c] doubles,
// fit index fastest, owned orbitals orb[c]) broadcast by their owners in batches, K_kj = Bk^T V_kj
// Bj with the chunk columns put at their places in [kj] by `place` (rows = the chunk's fitting
// functions, from the fit lists over the segments foff); `domain` writes [kj] (count entries)
// and returns (count, n_kj). K is re-created at the layout's size. `step` names the stop of a
// pool too small for one chunk; `verbose` prints "kpo:", "mn:" and "io=%d, no=%d" per batch.
struct loc_pair_source {
  int No = 0, nown = 0, M = 0, width = 0; // width: the column count of the budget
  std::vector<int> orb, off, foff;
  std::vector<int> columns; // chunk columns of all No orbitals
  loc_list_table fits;      // fit segments of all No orbitals
  std::function<std::pair<int, int>(int k, int j, int* dom)> domain;
  std::function<void(double* dest, const double* chunk, int o, const int* dom, int count, int rows)>
      place;
  // Optional: appends (chunk column, place in dom) of the columns of orbital o's chunk that lie
  // in the pair domain dom (count entries); with it K_kj is formed on those columns only.
  std::function<void(int o, const int* dom, int count, std::vector<std::pair<int, int>>& out)>
      columns_in;
  // K_jk = K_kj^T: only the blocks (k, j) with k <= j are formed, the others follow from the
  // symmetrisation of K at the end (the diagonal blocks made exactly symmetric by it).
  bool transposed_pairs = false;
  // Optional, with columns_in and every fitting function in every chunk: a record that holds
  // G^T B of the chunks (the layout of R, loc_pair_factored_chunks), taken instead of forming it.
  std::string_view factored;
  int fit_count(int o) const; // fitting functions of orbital o's chunk
};
// The batch loop under it: visit(c, k, chunk k, chunk of owned c) for every owned c and every k
// (batches of k in ascending order, owned c inside each batch); `planned`, when given, first
// learns the number of batches (the same on every node).
using loc_pair_visit =
    std::function<void(int c, int k, const double* chunk_k, const double* chunk_c)>;
void loc_pair_batches(std::string_view R, const loc_pair_source& src, const char* step,
                      bool verbose, const loc_pair_visit& visit,
                      const std::function<void(int batches)>& planned = {});
void loc_pair_exchange(std::string_view K, std::string_view R, std::string_view metric,
                       const loc_pair_source& src, const loc_pair_layout& layout, const char* step,
                       bool verbose);

void loc_pair_axpby(std::string_view Z, std::string_view X, std::string_view index, double a,
                    double b);
void loc_pair_precondition(std::string_view Z, std::string_view X, std::string_view index,
                           std::string_view Foo, std::string_view Fvv, double a, double b);
void loc_pair_occupied_coupling(std::string_view Y, std::string_view X, std::string_view index,
                                std::string_view Foo, double t);
void loc_pair_virtual_coupling(std::string_view Y, std::string_view X, std::string_view index,
                               std::string_view Fvv);
void loc_pair_symmetrize(std::string_view Y, std::string_view index);
// Pair records held in pool blocks instead of the store (the amplitude solve's, see
// loc_mp2_iterate): (name, first double of the record) per record; find gives nullptr for a
// record in the store.
struct loc_pair_held {
  std::vector<std::pair<std::string_view, double*>> blocks;
  double* find(std::string_view name) const;
};
// One pass over the blocks for the iteration's image: P := G / D + beta P (D as in
// loc_pair_precondition; P read only when beta != 0; beta from node 0), then Y := the occupied
// and the virtual coupling of P (not symmetrised), column by column with the P blocks of a
// column held in memory; the same numbers as the kernels one after another. With `dots`, also
// {<P|Y>, <P|G>} (Y as formed here) on node 0. With `pairs_once` the virtual coupling of a pair
// goes twice into one of its blocks (i, j) and (j, i) and not into the other: the same Y once
// symmetrised when P is symmetric (P_ij = P_ji^T), at half the products. Records found in
// `held` are read and written there instead of the store.
void loc_pair_image(std::string_view Y, std::string_view P, std::string_view G,
                    std::string_view index, std::string_view Foo, std::string_view Fvv, double t,
                    double beta, double* dots = nullptr, bool pairs_once = false,
                    const loc_pair_held* held = nullptr);
// <X|G> with X = G / D formed block by block (not stored); the sum on node 0 only.
double loc_pair_preconditioned_dot(std::string_view G, std::string_view index, std::string_view Foo,
                                   std::string_view Fvv);
void loc_pair_dot(std::string_view A, std::string_view B, std::string_view index, double* result);
// The same three on a layout (any form of the pair index record).
void loc_pair_axpby_blocks(std::string_view Z, std::string_view X, const loc_pair_layout& p,
                           double a, double b);
void loc_pair_symmetrize_blocks(std::string_view Y, const loc_pair_layout& p);
void loc_pair_dot_blocks(std::string_view A, std::string_view B, const loc_pair_layout& p,
                         double* result);

// The amplitude solve of both drivers, preconditioned conjugate gradients with the exact line
// search on the Hylleraas functional, on the pair records Tnnoo, Gnnoo, Pnnoo (direction), Ynnoo
// and Rnnoo (K) of the block layout: T = 0, G = K; per pass `residual` (xg = <X|G>, X = G
// preconditioned), beta = xg / (the previous pass's xg; 0 on the first), `direction_image` (P :=
// X + beta P, Y = A P symmetrised), alpha = -<P|G>/<P|Y> (both sums in one pass over the blocks),
// T += alpha P, G += alpha Y with E = <T|K> + <T|G> and <G|G> in one further pass, the iteration
// line (xg of the pass) and " conv.!" when |xg| < threshold^2, at most `iterations` passes.
// The first pass is the steepest-descent step. Returns E on node 0 (0 elsewhere).
//
// With direction_image_dots and without the amplitudes, Gnnoo, Pnnoo and Ynnoo in turn are held
// in one pool block for the whole solve while the node's pool holds them besides a reserve (an
// eighth of what it had free, at least 16 MB): the records held pass no more through the store
// (with all three none does); the same numbers either way.
struct loc_mp2_steps {
  std::function<double()> residual;                 // xg on node 0
  std::function<void(double beta)> direction_image; // beta from node 0
  // Optional, in place of direction_image: P and Y = A P not symmetrised (the step symmetrises
  // Y as it adds it to G), the same pass also storing {<P|Y>, <P|G>} on node 0; the pair records
  // in `held` are read and written there.
  std::function<void(double beta, double* dots, const loc_pair_held& held)> direction_image_dots;
  // Optional: x = g / D over block (i, c) of the layout (n x n); with it the first xg is formed
  // from G = K block by block and the step's pass forms the next ones (`residual` not called).
  std::function<void(int i, int c, int n, const double* g, double* x)> precondition;
  // false: T is not formed (nor R read per pass); E follows the step sizes instead of
  // <T|R> + <T|G>, the same functional.
  bool amplitudes = true;
  loc_pair_layout layout;
};
double loc_mp2_iterate(const loc_mp2_steps& steps, int iterations, double threshold);

void loc_mp2_solve(std::string_view keyword);

} // namespace molvane
