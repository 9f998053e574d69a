// Redistribution of the domain-sorted three-index records (loc_records.h) between the layouts:
// block-major (each node its integral blocks) -> orbital-major (each node its share of every
// orbital's chunk) -> owner (every orbital's complete chunk on one node), and back.
//
// loc_sort_Rmon(out, out_index, in, in_index), timer "Rmon_sort", no messages: the orbital-major
//   record of this node: nlist[o] the segments own[b] of the blocks whose domain holds o, mlist[o]
//   the union of their fitting lists; every value of a block row goes to the chunk of its
//   orbital at (basis position of nu) M(o) + (fitting position). The output is written in passes
//   of whole orbitals that fit the free pool (one input row of at most M No doubles reserved); a
//   pool smaller than the largest chunk plus that row stops the run with a message naming the
//   step and the bytes it needs.
// loc_sort_Rmon_rows(out, out_index, rows, scratch, scratch_index), timer "Rmon_sort": the same
//   record from the rows of the first step (loc_block_rows, loc_records.h) without their
//   block-major record when every node's orbital-major record fits its pool in one pass beside
//   the producer's work room (the transformation then runs inside this step and its timer);
//   otherwise the rows are written to the block-major record `scratch` (created before `out`)
//   and sorted as by loc_sort_Rmon. The same values either way; `scratch` exists afterwards only
//   in the second case (on every node alike).
// loc_sort_Rmno(out, out_index, in, in_index), timer "Rmno_sort": the owner record. The chunk
//   sizes of all nodes (a nodes x No table summed onto node 0) give the owners
//   (loc_assign_orbital_owners, broadcast); the global lists of an orbital are the unions over
//   the nodes. When the nodes share a host (the host area), orbitals go in rounds (the lowest
//   orbital of every owner not yet taken, owners ascending) and in groups of consecutive orbitals
//   of that order, each of at most the larger of 2^23 doubles of parts and room for any one
//   orbital per node (at most 2^26 doubles; a larger orbital alone), so that a group holds a
//   round and its owners work side by side: every node copies its list messages (nlist slot,
//   count, mlist slot, count) and chunks of the group into the area, and after the fence every
//   owner places the parts of its orbitals into their complete chunks (loc_chunk_scatter), all
//   nodes at the same time. Otherwise, orbitals in ascending order: every non-owner sends
//   its list message and then its chunk to the owner, which receives from the other nodes in
//   ascending order and places every part. Both give the same record.
//   With `owners` (an owner index record of an earlier forward sort of the same orbitals) the
//   owners are taken from it instead, so that two chains of one set of orbitals (integrals and
//   pair fit) keep every orbital on the same node.
//   With a sink (loc_owner_sink), begin(w) sees this node's owner header once it is written and
//   chunk(k, data) every owned chunk k = 0, 1, ... as it is completed, on the owner (between
//   the host area's fences, so the other nodes wait for it at the next one); the owner data
//   record is written only with `record` (the index record always). A sink's work is counted
//   under "Rmno_sort" (timers are collective, the owners' chunk counts differ).
// loc_sort_Rmno_rows(out, out_index, rows, owners, mid, mid_index, scratch, scratch_index),
//   timers "Rmon_sort" and "Rmno_sort": loc_sort_Rmon_rows followed by loc_sort_Rmno, the owner
//   record of the rows of the first step. When every node's orbital-major record fits its pool
//   beside the larger of the producer's work room and the owner sort's (three chunks of all
//   fitting by all basis functions), the chunks go from memory straight to the owner sort and
//   neither the block-major nor the orbital-major record is made (the transformation runs
//   inside "Rmon_sort"); otherwise the two steps run through those records, named `scratch` and
//   `mid` (with their indexes). The same owner record either way, on every node alike.
// loc_sort_Pmno(owner data, owner index, data, index), timer "Pmno_sort": the reverse of
//   loc_sort_Rmno: every node's part of each owned chunk, over that node's lists, overwrites its
//   chunk in the orbital-major data record (the layout kept).
// loc_sort_Pmon(data, index, block data, block index), timer "Pmon_sort": the reverse of
//   loc_sort_Rmon: the values of the orbital-major chunks overwrite the block-major data record
//   (an element that no chunk holds becomes 0), in passes of whole blocks; a pool too small for one
//   block stops the run with a message naming the step and the bytes it needs.
// loc_assign_orbital_owners(sizes, owner, No, nodes): owner[o] = o mod nodes, then sweeps over
//   the pairs i < j (j ascending from 1, i from 0 to j - 1) of different owners p, q swap them
//   when S[q][j] + S[p][i] < S[p][j] + S[q][i] (S[p][o] = sizes[p No + o]), until a sweep swaps
//   nothing or after 32 sweeps; every node keeps its count of owned orbitals.
// loc_chunk_scatter(dst, src, foff, boff, dst_fits, dst_segs, src_fits, src_segs, counts): for
//   the source basis segments also in the destination list and the source fitting segments also
//   in the destination fitting list, each function's fitting values copied (not added).
//
// Tests: tests/correlation/test_loc_chain.cpp (forward sorts and both reverse sorts restore
// every element, with a node that holds no block and more processes than orbitals; owner
// assignment keeps the counts; 1 to 3 processes).
#pragma once

#include <functional>
#include <string_view>

namespace molvane {

struct loc_block_rows;
struct loc_orbital_header;

struct loc_owner_sink {
  std::function<void(const loc_orbital_header&)> begin;
  std::function<void(int, const double*)> chunk;
  bool record = true;
};

void loc_sort_Rmon(std::string_view out, std::string_view out_index, std::string_view in,
                   std::string_view in_index);
void loc_sort_Rmon_rows(std::string_view out, std::string_view out_index,
                        const loc_block_rows& rows, std::string_view scratch,
                        std::string_view scratch_index);
void loc_sort_Rmno(std::string_view out, std::string_view out_index, std::string_view in,
                   std::string_view in_index, std::string_view owners = {},
                   const loc_owner_sink* sink = nullptr);
void loc_sort_Rmno_rows(std::string_view out, std::string_view out_index,
                        const loc_block_rows& rows, std::string_view owners, std::string_view mid,
                        std::string_view mid_index, std::string_view scratch,
                        std::string_view scratch_index, const loc_owner_sink* sink = nullptr);
void loc_sort_Pmno(std::string_view owner, std::string_view owner_index, std::string_view data,
                   std::string_view index);
void loc_sort_Pmon(std::string_view data, std::string_view index, std::string_view block,
                   std::string_view block_index);

void loc_assign_orbital_owners(const int* sizes, int* owner, int No, int nodes);
void loc_chunk_scatter(double* dst, const double* src, const int* foff, const int* boff,
                       const int* dst_fits, const int* dst_segs, const int* src_fits,
                       const int* src_segs, int ndf, int nds, int nsf, int nss);

} // namespace molvane
