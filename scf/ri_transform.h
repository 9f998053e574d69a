// Three-index integrals half-transformed to a set of orbitals: the (m|no) record from the stored
// (m|nn) records (integrals/two_electron/ri3c_store.h).
//
// (m|no) record, in this node's store, written in sequence:
//   the index record's header copied unchanged (2S + F + 5 int32);
//   per own shell, in the index record's order: nf and the F slots of its fitting-shell list
//   (F + 1 int32, as in the index row), then per own function (ncomp per function for records of
//   ncomp components) one b x L array of doubles, element (orbital o, listed fitting function
//   m) at o L + m, L the functions of the listed fitting shells.
// It is allocated with ri3c_mno_record_bytes (Nown the functions of the own shells), a bound for
// any fit lists; an existing record must have exactly that size. The integral-direct writer
// ri3c_store_mno (integrals/two_electron/ri3c_store.h) writes the same layout.
//
// (m|po) record, distributed by rows: row o of b lives on node o mod nodes at local slot
// o div nodes and holds c x Nfit doubles, element (orbital p, fitting function m) at p Nfit + m.
// Each node allocates c Nfit ceil((b - node) / nodes) doubles (at least one). With both orbital
// sets occupied it is an (m|oo) record: row i, block j = (m|j i).
//
// Every operation is collective; U is an orbital record (orbital k at k N), its rows read on
// node 0 and broadcast. None prints or starts a timer (the callers time them).
// ri_transform_mnn_to_mno(out, index, data, U, f, b, ncomp): (m|j o) = sum_p (m|j p) U[f + o][p]
//   over the partner functions p of each block (that broadcast is its only message).
// ri_transform_mno_to_mpo(out, in, U, a, b, c): row o (o < b) of out = the c x Nfit array
//   (m|p o) = sum_j (m|j o) U[a + b + p][j] over the own functions j of all nodes (summed onto
//   the row's node). For (m|oo) a = -b, c = b.
// ri_transform_mpo_to_mno(in, out, template, U, a, b, c, accumulate): out(m|j o) (+)= sum_p
//   in[o][p][m] U[a + b + p][j] at the template's fit lists (with accumulate the template is
//   out itself; otherwise out is created with the template's header and fit entries).
// ri_transform_mno_to_mnn(in, index, target, U, f, b, accumulate): the target data record's
//   block of own function j (+)= sum_o (m|j o) U[f + o][p] for its partner functions p.
// The (m|po) steps work in batches of orbitals sized from half of the free pool (the smallest
// proposal over the nodes), so that the full-width work array T[o][j][m] fits.
//
// Layout helpers: ri_mno_read gives the header of an (m|no) (or index) record and the global
// index of every own function in record order; ri_listed_functions / ri_listed_indices count
// and list the functions of listed shells; ri_mno_batch_size is the common batch size for `per`
// doubles of work per orbital (a node without own functions proposes no limit; `limit` > 0
// caps it); ri_mno_fill_batch fills B[o][j][m] (bb x nown x Nfit) for orbitals o0 .. o0 + bb
// of a record of no orbitals (a record of ncomp components: ncomp such arrays one after another,
// `work` holding bb Nfit doubles; only the batch's columns are read).
//
// Tests: tests/scf/test_scf_ri_kernels.cpp (against the dense contraction of the in-core
// three-index integrals, 1 to 3 processes, a node without blocks) and
// tests/scf/test_ri_gradient_prep.cpp (the transforms adjoint, the round trip with a full
// orthonormal C, batches of one orbital); the MP2 family's operations in
// tests/scf/test_ri_mp2_transforms.cpp (against dense contractions of the stored records, 1 to
// 3 processes, batches of one orbital).
#pragma once

#include "integrals/two_electron/ri3c_store.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace molvane {

struct ri_mno_layout {
  ri3c_header h;
  std::vector<int> functions; // global index of every own function, in record order
  int nown() const { return static_cast<int>(functions.size()); }
};
ri_mno_layout ri_mno_read(std::string_view mno);
int ri_listed_functions(const int* ffX, const int* list, int count);
void ri_listed_indices(const int* ffX, const int* list, int count, int* out);
int ri_mno_batch_size(const ri_mno_layout& l, int no, int limit, std::int64_t per);
void ri_mno_fill_batch(std::string_view mno, const ri_mno_layout& l, int no, int o0, int bb,
                       double* B, double* work, int* entry, int ncomp = 1);
// Rows of a (m|po) record of b rows on this node.
int ri_mpo_local_rows(int b);
// ri_transform_mno_to_mpo for any three-index record of b orbitals: fill(o0, bb, B) expands
// orbitals o0 .. o0 + bb - 1 to B[o][j][m] over the own functions `functions` (global indices,
// bb <= batch); collective like it.
using ri_batch_fill = std::function<void(int o0, int bb, double* B)>;
void ri_batches_to_mpo(std::string_view out, const ri_batch_fill& fill,
                       const std::vector<int>& functions, int N, int M, std::string_view orbitals,
                       int a, int b, int c, int batch);

void ri_transform_mnn_to_mno(std::string_view out, std::string_view index, std::string_view data,
                             std::string_view orbitals, int first, int count, int ncomp);
void ri_transform_mno_to_mpo(std::string_view out, std::string_view in, std::string_view orbitals,
                             int a, int b, int c, int batch_limit = 0);
void ri_transform_mpo_to_mno(std::string_view in, std::string_view out, std::string_view tmpl,
                             std::string_view orbitals, int a, int b, int c, int accumulate,
                             int batch_limit = 0);
void ri_transform_mno_to_mnn(std::string_view in, std::string_view index, std::string_view target,
                             std::string_view orbitals, int first, int count, int accumulate);

// The MP2 family's operations (correlation/mp2/ri/).
// ri_transform_mvo_to_mno_mp2(in, out, template, U, Y, a, b, c): out (created with the template's
//   header and fit entries) := sum_p in[o][p][m] U[a + b + p][j] (never accumulated), and node 0
//   adds to rows a + b + p of the N x N record Y the sums sum_o sum_m in[o][p][m] R(m|j o), R the
//   template's integrals (rows it does not touch are left).
// ri_transform_mno_to_mnn_mp2(in, index, data, Y, f, b): node 0 adds to rows f + o of Y the sums
//   sum_j sum_m (m|j o)_in (m|j mu) over the own functions j and partner functions mu.
// ri_copy_mno(out, in, b): out := an exact copy of the (m|no) record in of b orbitals.
// ri_apply_block_metric(X, Q, b): every block array X_j <- Q_blk X_j in place, Q_blk the packed
//   restriction of node 0's packed M x M matrix Q to the block's fitting functions.
// ri_exchange_block_fit(F, index, data, X, metric, a, b): node 0 writes rows a + o (N values
//   each) of F := -sum_j sum_(m,n) (V^-1)_blk[m][n] X(n|j o) (m|j mu), V^-1 the first block of
//   the metric record restricted to each block's fitting functions.
// packed_submatrix_by_shells(full, out, first, shells, count): out (packed) = the restriction of
//   the packed matrix `full` to the functions of the listed shells (first[] their first
//   functions), in list order.
void ri_transform_mvo_to_mno_mp2(std::string_view in, std::string_view out, std::string_view tmpl,
                                 std::string_view orbitals, std::string_view Y, int a, int b, int c,
                                 int batch_limit = 0);
void ri_transform_mno_to_mnn_mp2(std::string_view in, std::string_view index, std::string_view data,
                                 std::string_view Y, int first, int count);
void ri_copy_mno(std::string_view out, std::string_view in, int count);
void ri_apply_block_metric(std::string_view X, std::string_view Q, int count);
void ri_exchange_block_fit(std::string_view F, std::string_view index, std::string_view data,
                           std::string_view X, std::string_view metric, int a, int count);
void packed_submatrix_by_shells(const double* full, double* out, const int* first,
                                const int* shells, int count);

} // namespace molvane
