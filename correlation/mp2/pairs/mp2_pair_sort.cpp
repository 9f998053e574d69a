/*
 * Orders the integral blocks of a pair record by their orbital pair key i no + j, then spreads the
 * ordered records over the nodes. A block is a tag word followed by its integrals, and its length
 * follows from the shell sizes in the header. The sort copies blocks between the output and a
 * scratch record in ever smaller key groups and finishes groups of at most four keys in memory.
 * The distribution finds the blocks of a key by summing the per-key counts, so its input must
 * already be in key order.
 */
#include "correlation/mp2/pairs/mp2_pair_sort.h"

#include "chem/records.h"
#include "chem/theory.h"
#include "integrals/two_electron/eri_mo_pairs.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// A larger piece is used when a single key needs more than this.
constexpr i64 read_piece = 65536;      // doubles per read of the sort
constexpr i64 message_piece = 1 << 20; // doubles per message of the gathering

// Streams the blocks of a range of a pair block record in pieces of at most `piece` doubles; a
// block that a piece cuts is completed from the next one in a block buffer of its own.
class block_reader {
public:
  // The record name and the table of first functions are held by reference, so both must outlive
  // the reader. The offset is in bytes, while words and piece count doubles.
  block_reader(std::string_view record, i64 offset, i64 words, i64 piece,
               const std::vector<std::int32_t>& first)
      : record_(record), position_(offset), left_(words), first_(first),
        buffer_(std::max<i64>(std::min(piece, words), 1)) {}

  // The next block (tag word first) and its words, or false at the end of the range.
  bool next(const double*& block, i64& words, mp2_pair_tag& tag) {
    // The returned pointer refers to one of the reader's own buffers and holds only until the
    // following call.
    if (cursor_ == end_ && !load()) return false;
    tag = mp2_pair_tag_of(buffer_[cursor_]);
    // One tag word plus the product of the two shell sizes: shells of 3 and 5 functions give 16
    // words.
    words = 1 + i64{first_[tag.k + 1] - first_[tag.k]} * (first_[tag.l + 1] - first_[tag.l]);
    if (cursor_ + words <= end_) {
      block = buffer_.data() + cursor_;
      cursor_ += words;
      return true;
    }
    // The block runs past the buffer, so its head is saved before load() overwrites it. With 16
    // words needed and 6 left, the next piece supplies 10 and the cursor stops at 10. The loop
    // also copes with a block that spans several pieces.
    one_.resize(words);
    i64 have = end_ - cursor_;
    std::copy(buffer_.data() + cursor_, buffer_.data() + end_, one_.data());
    cursor_ = end_;
    while (have < words) {
      if (!load())
        mp_fatal("\n pair block record %s ends inside a block (node %d)\n",
                 std::string(record_).c_str(), mp_node());
      const i64 take = std::min(words - have, end_);
      std::copy(buffer_.data(), buffer_.data() + take, one_.data() + have);
      have += take;
      cursor_ = take;
    }
    block = one_.data();
    return true;
  }

private:
  bool load() {
    if (left_ == 0) return false;
    const i64 n = std::min<i64>(left_, i64(buffer_.size()));
    dic_read(record_, position_, buffer_.data(), 8 * n);
    position_ += 8 * n;
    left_ -= n;
    cursor_ = 0;
    end_ = n;
    return true;
  }

  std::string_view record_;
  i64 position_, left_;
  const std::vector<std::int32_t>& first_;
  std::vector<double> buffer_, one_;
  i64 cursor_ = 0, end_ = 0;
};

// Buffered sequential writes of whole blocks from a byte offset on.
class block_writer {
public:
  block_writer(std::string_view record, i64 offset, i64 capacity)
      : record_(record), position_(offset), buffer_(std::max<i64>(capacity, 1)) {}
  // The last blocks reach the record only here, so a writer must go out of scope before its output
  // is read back.
  ~block_writer() { flush(); }
  // A copy would write the same buffered blocks a second time from its own destructor.
  block_writer(const block_writer&) = delete;
  block_writer& operator=(const block_writer&) = delete;

  void append(const double* block, i64 words) {
    // Flushing before the size test keeps the order of the blocks: one too large for the buffer
    // goes straight to the record, behind everything appended earlier.
    if (fill_ + words > i64(buffer_.size())) flush();
    if (words > i64(buffer_.size())) {
      dic_write(record_, position_, block, 8 * words);
      position_ += 8 * words;
      return;
    }
    std::copy(block, block + words, buffer_.data() + fill_);
    fill_ += words;
  }
  void flush() {
    if (fill_ == 0) return;
    dic_write(record_, position_, buffer_.data(), 8 * fill_);
    position_ += 8 * fill_;
    fill_ = 0;
  }

private:
  std::string_view record_;
  i64 position_;
  std::vector<double> buffer_;
  i64 fill_ = 0;
};

// Position of the ordered pair (i, j) in a no by no table, so (i, j) and (j, i) have different
// keys. With no = 3, i = 2 and j = 1 the key is 7.
i64 key_of(const mp2_pair_tag& t, int no) {
  return i64{t.i} * no + t.j;
}

// The sort's trace (print word SORT, node 0 only).
struct sort_trace {
  bool on = false;
  const std::vector<std::int32_t>* first = nullptr;

  void block(const mp2_pair_tag& t) const {
    if (on) std::printf("ijkl=%2d,%2d,%2d,%2d\n", t.k, t.l, t.j, t.i);
  }
  // Every integral of a block: the function of the larger orbital index first.
  void integrals(const double* block) const {
    if (!on) return;
    const mp2_pair_tag t = mp2_pair_tag_of(block[0]);
    const auto& f = *first;
    const int nk = f[t.k + 1] - f[t.k];
    for (int x = 0; x < f[t.l + 1] - f[t.l]; ++x)
      for (int y = 0; y < nk; ++y) {
        const int mu = f[t.l] + x, nu = f[t.k] + y; // (mu i | nu j)
        // The function of shell k runs fastest, after the tag word: with nk = 3, x = 1 and y = 2
        // the value is at block[6].
        const double v = block[1 + i64{x} * nk + y];
        if (t.i > t.j)
          std::printf(" %2d %2d %2d %2d %12.8lf\n", mu, nu, t.j, t.i, v);
        else if (t.i < t.j)
          std::printf(" %2d %2d %2d %2d %12.8lf\n", nu, mu, t.i, t.j, v);
        else
          std::printf(" %2d %2d %2d %2d %12.8lf\n", std::min(mu, nu), std::max(mu, nu), t.i, t.j,
                      v);
      }
  }
};

} // namespace

// Takes the four 16-bit indices out of the bit pattern of the word, the inverse of
// mp2_pair_tag_word. The word is no meaningful number and must only be copied, never computed
// with.
mp2_pair_tag mp2_pair_tag_of(double word) {
  std::uint32_t w[2];
  std::memcpy(w, &word, sizeof w);
  return {int(w[0] & 0xffffu), int(w[0] >> 16), int(w[1] >> 16), int(w[1] & 0xffffu)};
}

// Packs l above k in the first half and i above j in the second, so each index must lie in
// 0..65535. For example k = 3 and l = 2 give 2 * 65536 + 3 = 131075 as the first half.
double mp2_pair_tag_word(const mp2_pair_tag& t) {
  const std::uint32_t w[2] = {(std::uint32_t(t.l) << 16) | std::uint32_t(t.k),
                              (std::uint32_t(t.i) << 16) | std::uint32_t(t.j)};
  double word;
  std::memcpy(&word, w, sizeof word);
  return word;
}

mp2_pair_header mp2_pair_header_read(std::string_view record, int no) {
  mp2_pair_header h;
  const i64 noo = i64{no} * no;
  std::int32_t sizes[2];
  dic_read(record, 0, &h.blocks, 8);
  dic_read(record, 8, &h.values, 8);
  dic_read(record, 16, sizes, 8);
  h.largest = sizes[0], h.shells = sizes[1];
  // One entry more than there are shells, so that first[s + 1] - first[s] is the size of the last
  // shell too.
  h.first.resize(h.shells + 1);
  h.key_blocks.resize(noo);
  h.key_values.resize(noo);
  dic_read(record, 24, h.first.data(), 4 * (i64{h.shells} + 1));
  // The fixed part takes 24 bytes and the table of first functions 4 (shells + 1). With 10 shells
  // and no = 3 the block counts start at byte 68 and the value counts at 104. Reader and writer
  // must keep the same layout.
  const i64 at = 28 + 4 * i64{h.shells};
  dic_read(record, at, h.key_blocks.data(), 4 * noo);
  dic_read(record, at + 4 * noo, h.key_values.data(), 4 * noo);
  return h;
}

void mp2_pair_header_write(std::string_view record, const mp2_pair_header& h) {
  const i64 noo = i64(h.key_blocks.size());
  const std::int32_t sizes[2] = {h.largest, h.shells};
  dic_write(record, 0, &h.blocks, 8);
  dic_write(record, 8, &h.values, 8);
  dic_write(record, 16, sizes, 8);
  dic_write(record, 24, h.first.data(), 4 * (i64{h.shells} + 1));
  const i64 at = 28 + 4 * i64{h.shells};
  dic_write(record, at, h.key_blocks.data(), 4 * noo);
  dic_write(record, at + 4 * noo, h.key_values.data(), 4 * noo);
}

// Every pass scans forward and appends, so blocks with equal keys keep their input order. After
// the first pass each group already lies in its final byte range of the output, and later steps
// only reorder blocks inside that range.
void mp2_sort_pair_integrals(std::string_view out, std::string_view in, std::string_view scratch,
                             int no) {
  const mp2_pair_header h = mp2_pair_header_read(in, no);
  const i64 noo = i64{no} * no, hb = h.bytes(), total = h.blocks + h.values;
  std::vector<i64> off(noo + 1, 0);
  i64 pmax = 0;
  for (i64 k = 0; k < noo; ++k) {
    // off[k] is the final word offset of key k behind the header; all passes take their read and
    // write positions from it.
    off[k + 1] = off[k] + h.key_words(k);
    pmax = std::max(pmax, h.key_words(k));
  }
  // A mismatch would send groups into each other's range, so the sort stops before it writes.
  if (off[noo] != total)
    mp_fatal("\n pair block record %s: its per-pair counts add up to %lld words, its totals to "
             "%lld (node %d)\n",
             std::string(in).c_str(), static_cast<long long>(off[noo]),
             static_cast<long long>(total), mp_node());
  // No block is longer than pmax, so a piece of at least that size cuts a block at most once.
  const i64 piece = std::max(std::min(total, read_piece), pmax);
  const i64 capacity = 4 * pmax;
  // The group size grows until four groups cover all keys, which limits the first pass to four
  // readings of the input. For no = 10 there are 100 keys and g becomes 32, giving groups of 32,
  // 32, 32 and 4.
  int g = 4;
  if (noo > 16) {
    g = 8;
    while (4 * i64{g} < noo) g *= 2;
  }
  dic_alloc(out, eri_mo_pairs_bytes(h.shells, no, h.blocks, h.values));
  mp2_pair_header_write(out, h);
  // Scratch holds one group at a time, at most g keys of at most pmax words each.
  dic_alloc(scratch, 8 * std::max<i64>(pmax * g, 1));

  sort_trace trace;
  trace.on = mp_master() && option_test(rec::print.name, "SORT", false) > 0;
  trace.first = &h.first;
  if (trace.on) std::printf("Noo=%lld, nomin=%d, g=%d\n", static_cast<long long>(noo), 4, g);

  std::vector<char> starts(noo, 0);
  const double* block = nullptr;
  i64 words = 0;
  mp2_pair_tag tag{};
  // Appends the blocks of keys [lo, hi) of a stream to a writer.
  const auto select = [&](block_reader reader, block_writer& writer, i64 lo, i64 hi) {
    // The whole stream is read and the blocks with keys outside [lo, hi) are skipped, so each
    // selected range costs one full reading of its source.
    while (reader.next(block, words, tag)) {
      const i64 key = key_of(tag, no);
      if (key < lo || key >= hi) continue;
      trace.block(tag);
      writer.append(block, words);
    }
  };

  // Pass 1: one stream of the input per first-level group.
  for (i64 kl1 = 0; kl1 < noo; kl1 += g) {
    const i64 no1 = std::min<i64>(g, noo - kl1);
    // Marks the first key of a group. Key 0 is marked on the first turn, which groups() needs
    // before it can extend the last entry of its list.
    starts[kl1] = 1;
    if (trace.on)
      std::printf("kl1=%lld, no1=%lld:\n", static_cast<long long>(kl1),
                  static_cast<long long>(no1));
    block_writer writer(out, hb + 8 * off[kl1], capacity);
    select(block_reader(in, hb, total, piece, h.first), writer, kl1, kl1 + no1);
  }

  const auto groups = [&] {
    std::vector<std::pair<i64, i64>> list; // start, keys
    for (i64 k = 0; k < noo; ++k)
      if (starts[k])
        list.push_back({k, 1});
      else
        list.back().second += 1;
    return list;
  };

  // Refinement: every group of more than four keys into quarters, until none is left.
  for (bool split = true; split;) {
    split = false;
    if (trace.on) {
      for (i64 k = 0; k < noo; ++k) std::printf("%d", int(starts[k]));
      std::printf("\n");
    }
    // The list is built once per round, so the marks set below take effect only in the next round.
    for (const auto& [s, l] : groups()) {
      if (trace.on) std::printf("no1=%3lld\n", static_cast<long long>(l));
      if (l <= 4) continue;
      split = true;
      // The first half takes the odd key: a group of 5 splits into 3 and 2, then into quarters of
      // 2, 1, 1 and 1. A group of 32 gives quarters of 8, which the next round cuts to 2.
      const i64 half[2][2] = {{s, (l + 1) / 2}, {s + (l + 1) / 2, l - (l + 1) / 2}};
      const i64 group_words = off[s + l] - off[s];
      {
        // The inner scope ends the writer, and with it flushes scratch, before the halves are read
        // back from there.
        block_writer writer(scratch, 0, capacity);
        for (const auto& hf : half) {
          if (trace.on)
            std::printf("kl2=%3lld,no2=%3lld\n", static_cast<long long>(hf[0]),
                        static_cast<long long>(hf[1]));
          select(block_reader(out, hb + 8 * off[s], group_words, piece, h.first), writer, hf[0],
                 hf[0] + hf[1]);
        }
      }
      for (const auto& hf : half) {
        if (trace.on)
          std::printf("kl2=%3lld, no2=%3lld:\n", static_cast<long long>(hf[0]),
                      static_cast<long long>(hf[1]));
        const i64 q1 = (hf[1] + 1) / 2;
        const i64 quarter[2][2] = {{hf[0], q1}, {hf[0] + q1, hf[1] - q1}};
        block_writer writer(out, hb + 8 * off[hf[0]], capacity);
        for (const auto& q : quarter) {
          // Marking an empty quarter would mark the start of the following group, or a place
          // beyond the table.
          if (q[1] == 0) continue;
          if (trace.on)
            std::printf("kl4=%3lld, no4=%3lld\n", static_cast<long long>(q[0]),
                        static_cast<long long>(q[1]));
          starts[q[0]] = 1;
          // Scratch holds the group alone, so offsets in it count from the group's first word. The
          // second half begins where the words of the first end.
          select(block_reader(scratch, 8 * (off[hf[0]] - off[s]), off[hf[0] + hf[1]] - off[hf[0]],
                              piece, h.first),
                 writer, q[0], q[0] + q[1]);
        }
      }
    }
  }

  // Final ordering of the groups of two to four keys, in memory.
  std::vector<double> group;
  // Groups of one key are already in place. The others are read whole into memory, so writing the
  // blocks back over the same range loses nothing, and one scan per key puts them in order.
  for (const auto& [s, l] : groups()) {
    if (trace.on) std::printf("no1=%3lld\n", static_cast<long long>(l));
    if (l < 2) continue;
    const i64 group_words = off[s + l] - off[s];
    group.resize(group_words);
    if (group_words > 0) dic_read(out, hb + 8 * off[s], group.data(), 8 * group_words);
    const auto each_block = [&](auto&& f) {
      for (i64 at = 0; at < group_words;) {
        const mp2_pair_tag t = mp2_pair_tag_of(group[at]);
        const i64 w = 1 + i64{h.first[t.k + 1] - h.first[t.k]} * (h.first[t.l + 1] - h.first[t.l]);
        f(group.data() + at, w, t);
        at += w;
      }
    };
    each_block([&](const double* b, i64, const mp2_pair_tag&) { trace.integrals(b); });
    block_writer writer(out, hb + 8 * off[s], capacity);
    for (i64 k = s; k < s + l; ++k) {
      if (trace.on) std::printf("kl2=%lld\n", static_cast<long long>(k - s));
      each_block([&](const double* b, i64 w, const mp2_pair_tag& t) {
        if (key_of(t, no) != k) return;
        trace.block(t);
        trace.integrals(b);
        writer.append(b, w);
      });
    }
  }
  if (trace.on) std::fflush(stdout);
  dic_free(scratch);
}

// Gives node d every block whose key contains an orbital i with i mod nodes = d, in either
// position. All nodes must call it together, each with its own sorted record.
void mp2_pair_distribute(std::string_view out, std::string_view in, int no) {
  const int nodes = mp_nodes(), node = mp_node();
  const mp2_pair_header h = mp2_pair_header_read(in, no);
  const i64 noo = i64{no} * no, hb = h.bytes();
  // Blocks and words of every key on every node (row = node), exact 64-bit sums.
  std::vector<i64> blocks(i64{nodes} * noo, 0), words(i64{nodes} * noo, 0);
  for (i64 k = 0; k < noo; ++k) {
    // Each node fills only its own row and leaves the others zero, so the sum assembles the full
    // table on node 0 and the broadcast hands it to everyone. All nodes can then work out the same
    // layouts without further exchange.
    blocks[node * noo + k] = h.key_blocks[k];
    words[node * noo + k] = h.key_words(k);
  }
  mp(blocks.data(), i64(blocks.size()), mp_int64, 0, '+');
  mp(words.data(), i64(words.size()), mp_int64, 0, '+');
  mp(blocks.data(), i64(blocks.size()), mp_int64, 0, 'b');
  mp(words.data(), i64(words.size()), mp_int64, 0, 'b');
  std::vector<i64> at_in(noo + 1, 0);
  for (i64 k = 0; k < noo; ++k) at_in[k + 1] = at_in[k] + h.key_words(k);

  // The pieces node d receives, in its reading order: (source, key, words).
  struct piece {
    int source;
    i64 key, words;
  };
  const auto layout = [&](int d) {
    std::vector<piece> list;
    // With 2 nodes and no = 3, node 1 has i = 1 and takes keys 3, 1, 4, 5 and 7 in that order.
    // When one node owns both orbitals of a pair, the pair's two keys appear in its list twice,
    // once under each orbital.
    for (int i = d; i < no; i += nodes)
      for (int j = 0; j < no; ++j)
        for (const i64 key : {i64{i} * no + j, i64{j} * no + i}) {
          for (int src = 0; src < nodes; ++src)
            if (words[src * noo + key] > 0) list.push_back({src, key, words[src * noo + key]});
          // For i = j both keys are the same, and a second turn would store the blocks twice.
          if (j == i) break;
        }
    return list;
  };

  mp2_pair_header o = h;
  o.blocks = o.values = 0;
  const std::vector<piece> mine = layout(node);
  for (const piece& p : mine) {
    o.blocks += blocks[p.source * noo + p.key];
    o.values += p.words - blocks[p.source * noo + p.key];
  }
  // These counts are sums over all nodes, while the totals above cover what this node stores. They
  // need not agree, so offsets in the new record cannot be derived from the per-key counts.
  for (i64 k = 0; k < noo; ++k) {
    i64 b = 0, w = 0;
    for (int src = 0; src < nodes; ++src) b += blocks[src * noo + k], w += words[src * noo + k];
    o.key_blocks[k] = std::int32_t(b);
    o.key_values[k] = std::int32_t(w - b);
  }
  dic_alloc(out, eri_mo_pairs_bytes(h.shells, no, o.blocks, o.values));
  mp2_pair_header_write(out, o);

  std::vector<double> buffer;
  for (int dst = 0; dst < nodes; ++dst) {
    const std::vector<piece> list = dst == node ? mine : layout(dst);
    // Where each piece goes in dst's record.
    std::vector<i64> place(list.size());
    // Running sum of the piece lengths in words, in reading order, so pieces can arrive by source
    // and still land where the reader expects them.
    for (std::size_t p = 0, at = 0; p < list.size(); at += list[p].words, ++p) place[p] = i64(at);
    for (int src = 0; src < nodes; ++src) {
      // All nodes go through the destinations and sources in the same order, and only the two ends
      // of a transfer take part, so each send meets its receive.
      if (node != src && node != dst) continue;
      // Messages of whole pieces of at most message_piece doubles (a larger piece alone).
      std::size_t p = 0;
      while (p < list.size()) {
        std::vector<std::size_t> batch;
        i64 size = 0;
        for (; p < list.size(); ++p) {
          if (list[p].source != src) continue;
          // The piece that does not fit stays at p and opens the next message. Pieces of 600000,
          // 400000 and 300000 words travel as 1000000 and 300000. Both ends form the same batches
          // from the same list, so the lengths agree.
          if (!batch.empty() && size + list[p].words > message_piece) break;
          batch.push_back(p);
          size += list[p].words;
        }
        if (batch.empty()) break;
        buffer.resize(size);
        if (node == src) {
          i64 fill = 0;
          for (const std::size_t b : batch) {
            // Reads all blocks of a key in one go, which works only because they lie together in
            // the sorted input.
            dic_read(in, hb + 8 * at_in[list[b].key], buffer.data() + fill, 8 * list[b].words);
            fill += list[b].words;
          }
          // A node's own pieces skip the message and go from this buffer straight to the output.
          if (dst != src) mp(buffer.data(), size, mp_double, dst, 's');
        } else {
          mp(buffer.data(), size, mp_double, src, 'r');
        }
        if (node == dst) {
          i64 fill = 0;
          for (const std::size_t b : batch) {
            dic_write(out, o.bytes() + 8 * place[b], buffer.data() + fill, 8 * list[b].words);
            fill += list[b].words;
          }
        }
      }
    }
  }
}

} // namespace molvane
