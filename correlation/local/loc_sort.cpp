#include "correlation/local/loc_sort.h"

#include "correlation/local/loc_records.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "runtime/timer.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The host area's share of one group of orbitals in loc_sort_Rmno (doubles; a larger orbital
// goes alone), unless one orbital per node needs more, up to the second bound.
constexpr i64 sort_area_doubles = i64{1} << 23, sort_round_doubles = i64{1} << 26;

// Room for a pass buffer of whole units after `reserve` doubles: at least `largest` doubles,
// else the run stops naming the step and the bytes it needs.
i64 pass_capacity(i64 total, i64 largest, i64 reserve, const char* step) {
  const i64 room = mem_available() / 8 - reserve - 64;
  if (room < largest)
    mp_fatal("\n %s: the memory pool holds %lld bytes, the step needs %lld\n", step,
             static_cast<long long>(mem_available()),
             static_cast<long long>(8 * (largest + reserve + 64)));
  return std::max<i64>(std::min(total, room), 0);
}

// Orbital-major lists of this node's blocks: nlist[o] the block segments, mlist[o] the union of
// the blocks' fitting lists, over the blocks whose domain holds o; off the chunk starts.
loc_orbital_header orbital_lists(const loc_block_header& h) {
  loc_orbital_header o;
  o.No = h.No, o.nbs = h.nbs, o.nfs = h.nfs, o.rows = h.No;
  o.boff = h.boff, o.foff = h.foff;
  o.orb.resize(std::size_t(h.No));
  for (int k = 0; k < h.No; ++k) o.orb[k] = k;
  std::vector<char> fn(std::size_t(i64{h.No} * h.nbs), 0), ff(std::size_t(i64{h.No} * h.nfs), 0);
  for (int b = 0; b < h.nb; ++b)
    for (int k = 0; k < h.olist.count[b]; ++k) {
      const i64 orb = h.olist.row(b)[k];
      fn[orb * h.nbs + h.own[b]] = 1;
      for (int t = 0; t < h.flist.count[b]; ++t) ff[orb * h.nfs + h.flist.row(b)[t]] = 1;
    }
  o.nlist.resize(h.No, h.nbs);
  o.mlist.resize(h.No, h.nfs);
  for (int r = 0; r < h.No; ++r) {
    for (int s = 0; s < h.nbs; ++s)
      if (fn[i64{r} * h.nbs + s]) o.nlist.row(r)[o.nlist.count[r]++] = s;
    for (int f = 0; f < h.nfs; ++f)
      if (ff[i64{r} * h.nfs + f]) o.mlist.row(r)[o.mlist.count[r]++] = f;
  }
  o.off.assign(std::size_t(h.No) + 1, 0);
  for (int r = 0; r < h.No; ++r) o.off[r + 1] = o.off[r] + o.chunk_rows(r) * o.chunk_cols(r);
  return o;
}

// Position tables of every row of an orbital header: basis (rows x nbs) and fitting (rows x nfs)
// local offsets, -1 where a segment is not listed.
struct row_positions {
  std::vector<int> basis, fit;
};
row_positions positions_of(const loc_orbital_header& o) {
  row_positions p;
  p.basis.resize(std::size_t(i64{o.rows} * o.nbs));
  p.fit.resize(std::size_t(i64{o.rows} * o.nfs));
  for (int r = 0; r < o.rows; ++r) {
    loc_segment_positions(o.boff.data(), o.nlist.row(r), o.nlist.count[r], o.nbs,
                          p.basis.data() + i64{r} * o.nbs);
    loc_segment_positions(o.foff.data(), o.mlist.row(r), o.mlist.count[r], o.nfs,
                          p.fit.data() + i64{r} * o.nfs);
  }
  return p;
}

// Every row of the lists of all nodes' orbital-major headers: the union over the nodes (flag
// tables summed onto node 0, lists broadcast).
loc_list_table union_over_nodes(const loc_list_table& own, int rows) {
  const int w = own.width;
  std::vector<int> flags(std::size_t(std::max<i64>(i64{rows} * w, 1)), 0);
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < own.count[r]; ++k) flags[i64{r} * w + own.row(r)[k]] = 1;
  mp(flags.data(), i64{rows} * w, mp_int, 0, '+');
  loc_list_table g;
  g.resize(rows, w);
  if (mp_master())
    for (int r = 0; r < rows; ++r)
      for (int s = 0; s < w; ++s)
        if (flags[i64{r} * w + s] != 0) g.row(r)[g.count[r]++] = s;
  if (rows > 0) {
    mp_bcast(g.count.data(), rows);
    if (w > 0) mp_bcast(g.list.data(), i64{rows} * w);
  }
  return g;
}

// The list message of one orbital: nlist slot, count, mlist slot, count.
std::vector<int> list_message(const loc_orbital_header& o, int r) {
  std::vector<int> m(std::size_t(o.nbs + o.nfs + 2));
  std::copy_n(o.nlist.row(r), o.nbs, m.begin());
  m[o.nbs] = o.nlist.count[r];
  std::copy_n(o.mlist.row(r), o.nfs, m.begin() + o.nbs + 1);
  m[o.nbs + o.nfs + 1] = o.mlist.count[r];
  return m;
}

struct message_lists {
  const int *segs, *fits;
  int ns, nf;
};
message_lists lists_of(const std::vector<int>& m, int nbs, int nfs) {
  return {m.data(), m.data() + nbs + 1, m[nbs], m[nbs + nfs + 1]};
}

// The owner of every orbital from the owner headers of all nodes (each lists its own orbitals).
std::vector<int> owners_of(const loc_orbital_header& w, int No) {
  std::vector<int> owner(std::size_t(std::max(No, 1)), 0);
  for (int k = 0; k < w.rows; ++k) owner[w.orb[k]] = mp_node();
  if (No > 0) {
    mp(owner.data(), No, mp_int, 0, '+');
    mp_bcast(owner.data(), No);
  }
  return owner;
}

} // namespace

void loc_chunk_scatter(double* dst, const double* src, const int* foff, const int* boff,
                       const int* dst_fits, const int* dst_segs, const int* src_fits,
                       const int* src_segs, int ndf, int nds, int nsf, int nss) {
  const int Md = loc_segment_functions(foff, dst_fits, ndf);
  const int Ms = loc_segment_functions(foff, src_fits, nsf);
  // Walk both ascending lists: (source position, destination position) of common segments.
  const auto common = [](const int* first, const int* a, int na, const int* b, int nb) {
    std::vector<std::pair<int, int>> out; // (position in b, position in a) of every run
    std::vector<int> width;               // its functions
    int p = 0, q = 0, pa = 0, pb = 0;
    while (p < na && q < nb) {
      if (a[p] < b[q]) {
        pa += first[a[p] + 1] - first[a[p]], ++p;
      } else if (b[q] < a[p]) {
        pb += first[b[q] + 1] - first[b[q]], ++q;
      } else {
        // A segment that follows the previous common one in both lists extends its run.
        const int n = first[a[p] + 1] - first[a[p]];
        if (!out.empty() && out.back().first + width.back() == pb &&
            out.back().second + width.back() == pa) {
          width.back() += n;
        } else {
          out.emplace_back(pb, pa);
          width.push_back(n);
        }
        pa += n, pb += n, ++p, ++q;
      }
    }
    return std::make_pair(out, width);
  };
  const auto [bases, bwidth] = common(boff, dst_segs, nds, src_segs, nss);
  const auto [fits, fwidth] = common(foff, dst_fits, ndf, src_fits, nsf);
  // Both chunks over the same fitting functions: every basis run is one copy.
  const bool whole = fits.size() == 1 && fwidth[0] == Ms && Ms == Md;
  for (std::size_t s = 0; s < bases.size(); ++s) {
    if (whole) {
      vec_copy(dst + i64{bases[s].second} * Md, src + i64{bases[s].first} * Ms,
               i64{bwidth[s]} * Ms);
      continue;
    }
    for (int nu = 0; nu < bwidth[s]; ++nu) {
      const double* from = src + i64{bases[s].first + nu} * Ms;
      double* to = dst + i64{bases[s].second + nu} * Md;
      for (std::size_t f = 0; f < fits.size(); ++f)
        vec_copy(to + fits[f].second, from + fits[f].first, fwidth[f]);
    }
  }
}

void loc_assign_orbital_owners(const int* sizes, int* owner, int No, int nodes) {
  for (int o = 0; o < No; ++o) owner[o] = o % nodes;
  const auto S = [&](int p, int o) { return i64{sizes[i64{p} * No + o]}; };
  for (int sweep = 0; sweep < 32; ++sweep) {
    bool swapped = false;
    for (int j = 1; j < No; ++j)
      for (int i = 0; i < j; ++i) {
        const int p = owner[i], q = owner[j];
        if (p == q) continue;
        if (S(q, j) + S(p, i) < S(p, j) + S(q, i)) {
          std::swap(owner[i], owner[j]);
          swapped = true;
        }
      }
    if (!swapped) break;
  }
}

namespace {

// Every block's data, in order, for one pass of loc_sort_Rmon: feed(place) calls place(b, nu,
// row) for every basis function nu of every block b with data, row its M'(b) x ocnt[b] matrix.
using row_place = std::function<void(int, int, const double*)>;
using row_feed = std::function<void(const row_place&)>;

// Chunks o0 .. o1 - 1 of the orbital-major layout o of block header h, from the rows of `feed`
// (called once), into `buffer` (o.off[o1] - o.off[o0] doubles, zeroed here).
void fill_orbitals(double* buffer, const loc_orbital_header& o, const row_positions& pos,
                   const loc_block_header& h, int o0, int o1, const row_feed& feed) {
  vec_fill(buffer, 0.0, o.off[o1] - o.off[o0]);
  std::vector<std::array<int, 3>> runs;
  std::vector<int> run_start;
  int current = -1;
  feed([&](int b, int nu, const double* row) {
    const int MF = h.fits(b), O = h.olist.count[b], s = h.own[b];
    const int* olist = h.olist.row(b);
    if (b != current) {
      // Per orbital of the pass, the runs of the block's fitting functions that lie one after
      // another in its chunk too: (block position, chunk position, length), one copy each.
      const int* flist = h.flist.row(b);
      current = b;
      runs.clear();
      run_start.assign(std::size_t(O) + 1, 0);
      for (int k = 0; k < O; ++k) {
        run_start[k] = int(runs.size());
        const int orb = olist[k];
        if (orb < o0 || orb >= o1) continue;
        const int* fpos = pos.fit.data() + i64{orb} * h.nfs;
        int local = 0;
        for (int t = 0; t < h.flist.count[b]; ++t) {
          const int f = flist[t], nf = h.foff[f + 1] - h.foff[f];
          if (int(runs.size()) > run_start[k] && runs.back()[1] + runs.back()[2] == fpos[f])
            runs.back()[2] += nf;
          else
            runs.push_back({local, fpos[f], nf});
          local += nf;
        }
      }
      run_start[O] = int(runs.size());
    }
    for (int k = 0; k < O; ++k) {
      const int orb = olist[k];
      if (orb < o0 || orb >= o1) continue;
      const int Mo = o.chunk_rows(orb);
      const i64 column = pos.basis[i64{orb} * h.nbs + s] + nu;
      double* chunk = buffer + (o.off[orb] - o.off[o0]) + column * Mo;
      const double* from = row + i64{k} * MF;
      for (int x = run_start[k]; x < run_start[k + 1]; ++x)
        vec_copy(chunk + runs[x][1], from + runs[x][0], runs[x][2]);
    }
  });
}

// The orbital-major record of block header h from the rows of `feed` (called once per pass), in
// passes of whole orbitals that fit the pool after `reserve` doubles.
void sort_Rmon(std::string_view out, std::string_view out_index, const loc_block_header& h,
               i64 reserve, const row_feed& feed) {
  const loc_orbital_header o = orbital_lists(h);
  const row_positions pos = positions_of(o);
  const int No = h.No;
  const i64 total = o.off[No];
  loc_write_orbital_header(out_index, o);
  dic_alloc(out, 8 * std::max<i64>(total, 1));
  i64 largest = 0;
  for (int r = 0; r < No; ++r) largest = std::max<i64>(largest, o.off[r + 1] - o.off[r]);
  const i64 P = pass_capacity(total, largest, reserve, "Rmon_sort");
  mem_array<double> buffer(P + 1);
  dic_seek(out, 0, 0);
  for (int o0 = 0; o0 < No;) {
    int o1 = o0 + 1;
    while (o1 < No && o.off[o1 + 1] - o.off[o0] <= P) ++o1;
    const i64 length = o.off[o1] - o.off[o0];
    fill_orbitals(buffer.data(), o, pos, h, o0, o1, feed);
    if (length > 0) dic_write(out, -1, buffer.data(), 8 * length);
    o0 = o1;
  }
}

// The rows of a block-major data record, read one basis function at a time.
row_feed record_feed(std::string_view in, const loc_block_header& h, double* row) {
  return [in, &h, row](const row_place& place) {
    dic_seek(in, 0, 0);
    for (int b = 0; b < h.nb; ++b) {
      const i64 per = i64{h.fits(b)} * h.olist.count[b];
      if (per == 0) continue;
      for (int nu = 0; nu < h.nbf(h.own[b]); ++nu) {
        dic_read(in, -1, row, 8 * per);
        place(b, nu, row);
      }
    }
  };
}

// The rows of the first step's producer (whole blocks), one basis function at a time.
row_feed producer_feed(const loc_block_rows& rows) {
  return [&rows](const row_place& place) {
    const loc_block_header& h = rows.header;
    rows.produce([&](int b, const double* data) {
      const i64 per = i64{h.fits(b)} * h.olist.count[b];
      for (int nu = 0; nu < h.nbf(h.own[b]); ++nu) place(b, nu, data + nu * per);
    });
  };
}

} // namespace

void loc_sort_Rmon(std::string_view out, std::string_view out_index, std::string_view in,
                   std::string_view in_index) {
  timer("Rmon_sort", '-');
  const loc_block_header h = loc_read_block_header(in_index);
  mem_array<double> row(i64{h.foff[h.nfs]} * h.No + 1);
  sort_Rmon(out, out_index, h, 0, record_feed(in, h, row.data()));
  timer("Rmon_sort", '+');
}

void loc_sort_Rmon_rows(std::string_view out, std::string_view out_index,
                        const loc_block_rows& rows, std::string_view scratch,
                        std::string_view scratch_index) {
  timer("Rmon_sort", '-');
  const loc_block_header& h = rows.header;
  // One pass holds this node's whole orbital-major record (with the producer's work room): the
  // rows go straight from the producer into it.
  const loc_orbital_header o = orbital_lists(h);
  const bool direct = mem_available() / 8 - rows.work - 64 >= o.off[h.No];
  int all = direct ? 1 : 0;
  mp(&all, 1, mp_int, 0, '<');
  mp_bcast(&all, 1);
  if (all != 0) {
    sort_Rmon(out, out_index, h, rows.work, producer_feed(rows));
  } else {
    timer("Rmon_sort", '+');
    loc_write_block_rows(scratch, scratch_index, rows);
    loc_sort_Rmon(out, out_index, scratch, scratch_index);
    timer("Rmon_sort", '-');
  }
  timer("Rmon_sort", '+');
}

namespace {

// The orbitals in rounds: the lowest orbital of every owner not yet taken, owners ascending, round
// after round. Each owner's orbitals keep their ascending order.
std::vector<int> owner_rounds(const std::vector<int>& owner, int No, int nodes) {
  std::vector<std::vector<int>> owned(std::size_t(std::max(nodes, 1)));
  for (int r = 0; r < No; ++r) owned[owner[r]].push_back(r);
  std::vector<int> order;
  order.reserve(std::size_t(No));
  for (std::size_t round = 0; int(order.size()) < No; ++round)
    for (const std::vector<int>& mine : owned)
      if (round < mine.size()) order.push_back(mine[round]);
  return order;
}

// Copies the chunk of orbital r of the orbital-major layout (o.off[r + 1] - o.off[r] doubles, not
// 0) to `to`; called for the orbitals in any order.
using chunk_source = std::function<void(int r, double* to)>;

// loc_sort_Rmno of the orbital-major layout o, its chunks from `next`.
void sort_Rmno(std::string_view out, std::string_view out_index, const loc_orbital_header& o,
               std::string_view owners, const chunk_source& next, const loc_owner_sink* sink) {
  const bool record = sink == nullptr || sink->record;
  const int No = o.No, nodes = mp_nodes(), node = mp_node();
  std::vector<int> owner;
  if (owners.empty()) {
    std::vector<int> sizes(std::size_t(std::max<i64>(i64{nodes} * No, 1)), 0);
    for (int r = 0; r < No; ++r) sizes[i64{node} * No + r] = o.off[r + 1] - o.off[r];
    mp(sizes.data(), i64{nodes} * No, mp_int, 0, '+');
    owner.assign(std::size_t(std::max(No, 1)), 0);
    if (mp_master()) loc_assign_orbital_owners(sizes.data(), owner.data(), No, nodes);
    if (No > 0) mp_bcast(owner.data(), No);
  } else {
    owner = owners_of(loc_read_orbital_header(owners, true), No);
  }
  const loc_list_table gn = union_over_nodes(o.nlist, No), gm = union_over_nodes(o.mlist, No);

  loc_orbital_header w;
  w.owner = true, w.No = No, w.nbs = o.nbs, w.nfs = o.nfs;
  w.boff = o.boff, w.foff = o.foff;
  for (int r = 0; r < No; ++r)
    if (owner[r] == node) w.orb.push_back(r);
  w.rows = static_cast<int>(w.orb.size());
  w.nlist.resize(w.rows, o.nbs);
  w.mlist.resize(w.rows, o.nfs);
  w.off.assign(std::size_t(w.rows) + 1, 0);
  i64 largest = 0;
  for (int r = 0; r < No; ++r)
    largest =
        std::max<i64>(largest, i64{loc_segment_functions(o.foff.data(), gm.row(r), gm.count[r])} *
                                   loc_segment_functions(o.boff.data(), gn.row(r), gn.count[r]));
  for (int k = 0; k < w.rows; ++k) {
    const int r = w.orb[k];
    std::copy_n(gn.row(r), o.nbs, w.nlist.row(k));
    std::copy_n(gm.row(r), o.nfs, w.mlist.row(k));
    w.nlist.count[k] = gn.count[r], w.mlist.count[k] = gm.count[r];
    w.off[k + 1] = w.off[k] + w.chunk_rows(k) * w.chunk_cols(k);
  }
  loc_write_orbital_header(out_index, w);
  if (record) {
    dic_alloc(out, 8 * std::max<i64>(w.off[w.rows], 1));
    dic_seek(out, 0, 0);
  }
  if (sink != nullptr) sink->begin(w);
  mem_array<double> complete(largest + 1);
  // Owned chunk k is complete: to the record and the sink.
  const auto done = [&](int k) {
    const i64 full = i64{w.chunk_rows(k)} * w.chunk_cols(k);
    if (record && full > 0) dic_write(out, -1, complete.data(), 8 * full);
    if (sink != nullptr) sink->chunk(k, complete.data());
  };
  const auto place = [&](int k, const double* src, const message_lists& l) {
    loc_chunk_scatter(complete.data(), src, o.foff.data(), o.boff.data(), w.mlist.row(k),
                      w.nlist.row(k), l.fits, l.segs, w.mlist.count[k], w.nlist.count[k], l.nf,
                      l.ns);
  };
  const int message = o.nbs + o.nfs + 2;
  if (nodes > 1 && mp_host_area(1) != nullptr) {
    // Through the host area, in groups of orbitals: every node copies its chunks and list
    // messages of the group in, then every owner gathers its orbitals' parts, all at once.
    std::vector<i64> part(std::size_t(std::max<i64>(i64{nodes} * No, 1)), 0);
    for (int r = 0; r < No; ++r) part[i64{r} * nodes + node] = o.off[r + 1] - o.off[r];
    mp(part.data(), i64{nodes} * No, mp_int64, 0, '+');
    mp(part.data(), i64{nodes} * No, mp_int64, 0, 'b');
    const auto orbital_total = [&](int r) {
      i64 t = i64{nodes} * message;
      for (int p = 0; p < nodes; ++p) t += part[i64{r} * nodes + p];
      return t;
    };
    // The orbitals in rounds, each owner's next one in turn (owner_rounds), and a group holds
    // at least one round: the owners gather and hand on their orbitals of a group side by side.
    const std::vector<int> order = owner_rounds(owner, No, nodes);
    i64 widest = 0;
    for (int r = 0; r < No; ++r) widest = std::max(widest, orbital_total(r));
    const i64 room = std::max(sort_area_doubles,
                              std::min(sort_round_doubles, i64{std::min(nodes, No)} * widest));
    for (int g0 = 0, k = 0; g0 < No;) {
      i64 total = orbital_total(order[g0]);
      int g1 = g0 + 1;
      while (g1 < No && total + orbital_total(order[g1]) <= room)
        total += orbital_total(order[g1++]);
      double* area = mp_host_area(total);
      // Per orbital: the nodes' list messages (one double per int), then their chunks.
      i64 base = 0;
      for (int g = g0; g < g1; ++g) {
        const int r = order[g];
        double* lists = area + base;
        double* chunk = lists + i64{nodes} * message;
        for (int p = 0; p < node; ++p) chunk += part[i64{r} * nodes + p];
        const std::vector<int> mine = list_message(o, r);
        std::copy(mine.begin(), mine.end(), lists + i64{node} * message);
        const i64 size = part[i64{r} * nodes + node];
        if (size > 0) next(r, chunk);
        base += orbital_total(r);
      }
      mp_host_area_fence();
      base = 0;
      std::vector<int> lists(static_cast<std::size_t>(message));
      for (int g = g0; g < g1; ++g) {
        const int r = order[g];
        if (owner[r] == node) {
          vec_fill(complete.data(), 0.0, i64{w.chunk_rows(k)} * w.chunk_cols(k));
          const double* chunk = area + base + i64{nodes} * message;
          for (int p = 0; p < nodes; ++p) {
            const double* from = area + base + i64{p} * message;
            for (int x = 0; x < message; ++x) lists[x] = int(from[x]);
            place(k, chunk, lists_of(lists, o.nbs, o.nfs));
            chunk += part[i64{r} * nodes + p];
          }
          done(k++);
        }
        base += orbital_total(r);
      }
      g0 = g1;
    }
  } else {
    mem_array<double> mine(largest + 1), part(largest + 1);
    std::vector<int> received(static_cast<std::size_t>(message));
    for (int r = 0, k = 0; r < No; ++r) {
      const i64 size = o.off[r + 1] - o.off[r];
      if (size > 0) next(r, mine.data());
      const std::vector<int> lists = list_message(o, r);
      if (owner[r] == node) {
        const i64 full = i64{w.chunk_rows(k)} * w.chunk_cols(k);
        vec_fill(complete.data(), 0.0, full);
        place(k, mine.data(), lists_of(lists, o.nbs, o.nfs));
        for (int p = 0; p < nodes; ++p) {
          if (p == node) continue;
          mp(received.data(), message, mp_int, p, 'r');
          const message_lists l = lists_of(received, o.nbs, o.nfs);
          const i64 n = i64{loc_segment_functions(o.foff.data(), l.fits, l.nf)} *
                        loc_segment_functions(o.boff.data(), l.segs, l.ns);
          if (n > 0) mp(part.data(), n, mp_double, p, 'r');
          place(k, part.data(), l);
        }
        done(k++);
      } else {
        mp(const_cast<int*>(lists.data()), message, mp_int, owner[r], 's');
        if (size > 0) mp(mine.data(), size, mp_double, owner[r], 's');
      }
    }
  }
}

} // namespace

void loc_sort_Rmno(std::string_view out, std::string_view out_index, std::string_view in,
                   std::string_view in_index, std::string_view owners, const loc_owner_sink* sink) {
  timer("Rmno_sort", '-');
  const loc_orbital_header o = loc_read_orbital_header(in_index, false);
  sort_Rmno(
      out, out_index, o, owners,
      [&](int r, double* to) { dic_read(in, 8 * o.off[r], to, 8 * (o.off[r + 1] - o.off[r])); },
      sink);
  timer("Rmno_sort", '+');
}

void loc_sort_Rmno_rows(std::string_view out, std::string_view out_index,
                        const loc_block_rows& rows, std::string_view owners, std::string_view mid,
                        std::string_view mid_index, std::string_view scratch,
                        std::string_view scratch_index, const loc_owner_sink* sink) {
  timer("Rmon_sort", '-');
  const loc_block_header& h = rows.header;
  const loc_orbital_header o = orbital_lists(h);
  const int No = h.No;
  const i64 total = o.off[No];
  // The owner sort holds at most three chunks of fitting x basis functions beside the buffer.
  const i64 sort_work = 3 * (i64{h.foff[h.nfs]} * h.boff[h.nbs] + 1) + 64;
  const bool fits = mem_available() / 8 - std::max(rows.work, sort_work) - 64 >= total;
  int all = fits ? 1 : 0;
  mp(&all, 1, mp_int, 0, '<');
  mp_bcast(&all, 1);
  if (all == 0) {
    timer("Rmon_sort", '+');
    loc_sort_Rmon_rows(mid, mid_index, rows, scratch, scratch_index);
    loc_sort_Rmno(out, out_index, mid, mid_index, owners, sink);
    return;
  }
  mem_array<double> buffer(total + 1);
  const row_positions pos = positions_of(o);
  fill_orbitals(buffer.data(), o, pos, h, 0, No, producer_feed(rows));
  timer("Rmon_sort", '+');
  timer("Rmno_sort", '-');
  sort_Rmno(
      out, out_index, o, owners,
      [&](int r, double* to) { vec_copy(to, buffer.data() + o.off[r], o.off[r + 1] - o.off[r]); },
      sink);
  timer("Rmno_sort", '+');
}

void loc_sort_Pmno(std::string_view owner_data, std::string_view owner_index, std::string_view data,
                   std::string_view index) {
  timer("Pmno_sort", '-');
  const loc_orbital_header w = loc_read_orbital_header(owner_index, true);
  const loc_orbital_header o = loc_read_orbital_header(index, false);
  const int No = o.No, nodes = mp_nodes(), node = mp_node();
  const std::vector<int> owner = owners_of(w, No);
  i64 largest = 0;
  for (int k = 0; k < w.rows; ++k) largest = std::max<i64>(largest, w.off[k + 1] - w.off[k]);
  for (int r = 0; r < No; ++r) largest = std::max<i64>(largest, o.off[r + 1] - o.off[r]);
  mp(&largest, 1, mp_int64, 0, '>');
  mp(&largest, 1, mp_int64, 0, 'b');
  dic_seek(owner_data, 0, 0);
  dic_seek(data, 0, 0);
  mem_array<double> complete(largest + 1), part(largest + 1);
  const int message = o.nbs + o.nfs + 2;
  std::vector<int> received(static_cast<std::size_t>(message));
  for (int r = 0, k = 0; r < No; ++r) {
    const i64 size = o.off[r + 1] - o.off[r];
    const std::vector<int> lists = list_message(o, r);
    if (owner[r] == node) {
      const i64 full = w.off[k + 1] - w.off[k];
      if (full > 0) dic_read(owner_data, -1, complete.data(), 8 * full);
      const auto extract = [&](const message_lists& l) {
        const i64 n = i64{loc_segment_functions(o.foff.data(), l.fits, l.nf)} *
                      loc_segment_functions(o.boff.data(), l.segs, l.ns);
        vec_fill(part.data(), 0.0, n);
        loc_chunk_scatter(part.data(), complete.data(), o.foff.data(), o.boff.data(), l.fits,
                          l.segs, w.mlist.row(k), w.nlist.row(k), l.nf, l.ns, w.mlist.count[k],
                          w.nlist.count[k]);
        return n;
      };
      for (int p = 0; p < nodes; ++p) {
        if (p == node) continue;
        mp(received.data(), message, mp_int, p, 'r');
        const i64 n = extract(lists_of(received, o.nbs, o.nfs));
        if (n > 0) mp(part.data(), n, mp_double, p, 's');
      }
      extract(lists_of(lists, o.nbs, o.nfs));
      ++k;
    } else {
      mp(const_cast<int*>(lists.data()), message, mp_int, owner[r], 's');
      if (size > 0) mp(part.data(), size, mp_double, owner[r], 'r');
    }
    if (size > 0) dic_write(data, -1, part.data(), 8 * size);
  }
  timer("Pmno_sort", '+');
}

void loc_sort_Pmon(std::string_view data, std::string_view index, std::string_view block,
                   std::string_view block_index) {
  timer("Pmon_sort", '-');
  const loc_block_header h = loc_read_block_header(block_index);
  const loc_orbital_header o = loc_read_orbital_header(index, false);
  const row_positions pos = positions_of(o);
  const int No = h.No;
  std::vector<i64> start(std::size_t(h.nb) + 1, 0);
  i64 largest_block = 0, largest_chunk = 0;
  for (int b = 0; b < h.nb; ++b) {
    start[b + 1] = start[b] + h.doubles(b);
    largest_block = std::max(largest_block, h.doubles(b));
  }
  for (int r = 0; r < No; ++r)
    largest_chunk = std::max<i64>(largest_chunk, o.off[r + 1] - o.off[r]);
  mem_array<double> chunk(largest_chunk + 1);
  const i64 P = pass_capacity(start[h.nb], largest_block, 0, "Pmon_sort");
  mem_array<double> buffer(P + 1);
  // Position of every orbital in every block's domain (-1 outside).
  std::vector<int> opos(std::size_t(std::max<i64>(i64{h.nb} * No, 1)), -1);
  for (int b = 0; b < h.nb; ++b)
    for (int k = 0; k < h.olist.count[b]; ++k) opos[i64{b} * No + h.olist.row(b)[k]] = k;
  dic_seek(block, 0, 0);
  for (int b0 = 0; b0 < h.nb;) {
    int b1 = b0 + 1;
    while (b1 < h.nb && start[b1 + 1] - start[b0] <= P) ++b1;
    vec_fill(buffer.data(), 0.0, start[b1] - start[b0]);
    dic_seek(data, 0, 0);
    for (int r = 0; r < No; ++r) {
      const i64 size = o.off[r + 1] - o.off[r];
      if (size == 0) continue;
      dic_read(data, -1, chunk.data(), 8 * size);
      const int Mo = o.chunk_rows(r);
      const int* fpos = pos.fit.data() + i64{r} * o.nfs;
      for (int b = b0; b < b1; ++b) {
        const int k = opos[i64{b} * No + r], s = h.own[b];
        const i64 column = pos.basis[i64{r} * o.nbs + s];
        if (k < 0 || column < 0) continue;
        const int MF = h.fits(b), O = h.olist.count[b];
        for (int nu = 0; nu < h.nbf(s); ++nu) {
          double* to = buffer.data() + (start[b] - start[b0]) + (i64{nu} * O + k) * MF;
          const double* from = chunk.data() + (column + nu) * Mo;
          int local = 0;
          for (int t = 0; t < h.flist.count[b]; ++t) {
            const int f = h.flist.row(b)[t], nf = h.foff[f + 1] - h.foff[f];
            if (fpos[f] >= 0) vec_copy(to + local, from + fpos[f], nf);
            local += nf;
          }
        }
      }
    }
    if (start[b1] > start[b0]) dic_write(block, -1, buffer.data(), 8 * (start[b1] - start[b0]));
    b0 = b1;
  }
  timer("Pmon_sort", '+');
}

} // namespace molvane
