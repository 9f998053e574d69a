// The stored two-electron integral record: one node's share of the screened electron-repulsion
// integrals (ij|kl), shell quartet by shell quartet, with the symmetry weights multiplied in.
// Every node keeps a record of the same name in its own store; the union over the nodes is the
// whole integral set.
//
// Layout (little-endian; a "unit" is 8 bytes, 16 in the four-component form):
//   0   int64 B   blocks of this node
//   8   int64 V   stored values in units (doubles; complex numbers in the four-component form)
//   16  int32 M   largest block in values: (2 Lmax + 1)^4, magnetic 6 (2 Lmax + 1)^4,
//                 four-component 32 (2 Lmax + 1)^4
//   20  int32 S   shells
//   24  int32 first[S + 1], the first function of each shell, first[S] = N (four-component:
//                 every entry doubled, counting spinor functions)
//   28 + 4 S      B + V units of blocks, without gaps, in the order they were written (readers
//                 must not rely on it, beyond the units below). A block is one index unit and its
//                 values:
//     index word  bits 0-15 l, 16-31 k, 32-47 j, 48-63 i (global shells, i >= j, k >= l);
//                 four-component: a 16-byte slot of int32 l, k, j, i
//     values      n = nf(i) nf(j) nf(k) nf(l), nf(s) = first[s + 1] - first[s]; element
//                 (a, b, c, d) of the four shells' functions at ((a nf(j) + b) nf(k) + c) nf(l) + d
//                 holds w (ab|cd). Magnetic: six sub-blocks of n, components 0-2 with the
//                 magnetic operator on the (ij) side (x, y, z), 3-5 on the (kl) side.
//                 Four-component: ns(i) ns(j) ns(k) ns(l) spinor elements (ns = 2 nf, shell l's
//                 spinors fastest), each two complex numbers as kern_eri_quartet_4c gives them
//                 for the bra spinor pair (j, i) and the ket spinor pair (l, k).
//   then          the unit table: int64 eri_record_unit_mark, int64 U, U int64 block counts.
//                 A unit is a run of consecutive blocks that the quartet plan deals as a whole
//                 (eri_plan.h), so that its blocks and their order are the same on any number
//                 of nodes; the Fock builders sum each unit on its own (sint_fock.h). U = 0 when
//                 the writer was given no units.
// Weights w of a block:
//   unique record (each unordered pair of shell pairs once):
//     (1/2 if i = j)(1/2 if k = l)(1/2 if (i, j) = (k, l)) -- 1, 1/2, 1/4 or 1/8;
//   unfolded record (both (ij|kl) and (kl|ij)): 1/2 (1/2 if i = j)(1/2 if k = l).
// So adding w (ab|cd) once for each of the eight index permutations of every stored element
// counts every ordered function quartet of the retained shell quartets exactly once.
//
// Size: a writer allocates unit (S + 5 + B' + e V') + 8 (U' + 2) bytes from the quartet plan's
// predictions B', V' (elements; e = 1, 6 or 32 values per element) and U' (units), so at least
// 4 S + 12 bytes follow the unit table. The writer checks the room before every block and
// before the unit table and stops with a message naming the record instead of writing past it.
//
// Tests: tests/integrals/test_eri_record.cpp (header, index bits, weights, buffering across
// chunks with blocks above 32,766 values, the size formula, the room check, the reader's checks,
// the unit table).
#pragma once

#include "chem/basis.h"

#include <complex>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

enum class eri_record_kind { ordinary, magnetic, four_component };

// Values per element (1, 6, 32) and bytes per unit (8, 8, 16).
int eri_record_element_values(eri_record_kind kind);
int eri_record_unit_bytes(eri_record_kind kind);
// Doubles per unit (1, 1, 2).
inline int eri_record_unit_doubles(eri_record_kind kind) {
  return eri_record_unit_bytes(kind) / 8;
}

// Largest shell index an index word can hold + 1.
inline constexpr int eri_record_max_shells = 65536;
// Words (units) of the output and read buffers unless one block needs more.
inline constexpr std::int64_t eri_record_buffer_units = 32768;
// Words of the buffer of an in-place pass at least (2 MiB).
inline constexpr std::int64_t eri_record_rewrite_units = 262144;

// M of a basis whose largest angular momentum is lmax.
std::int64_t eri_record_largest_block(eri_record_kind kind, int lmax);
// Buffer length max(M + 2, 32768) in units.
std::int64_t eri_record_buffer_length(std::int64_t largest);
// Byte offset of the block area.
inline std::int64_t eri_record_data_offset(int shells) {
  return 28 + 4 * std::int64_t{shells};
}
// Bytes allocated for predictions of `blocks` blocks, `elements` function quartets and `units`
// units.
std::int64_t eri_record_bytes(eri_record_kind kind, int shells, std::int64_t blocks,
                              std::int64_t elements, std::int64_t units = 0);
// First word of the unit table.
inline constexpr std::int64_t eri_record_unit_mark = 0x5354494e55; // "UNITS", little-endian

// Stops with a message naming the record when a basis of `shells` shells cannot be stored in
// index words of 16-bit shell indices.
void eri_record_check_shells(std::string_view record, int shells);

inline std::uint64_t eri_index_word(int i, int j, int k, int l) {
  return (std::uint64_t(std::uint16_t(i)) << 48) | (std::uint64_t(std::uint16_t(j)) << 32) |
         (std::uint64_t(std::uint16_t(k)) << 16) | std::uint64_t(std::uint16_t(l));
}
struct eri_shell_quartet {
  int i, j, k, l;
};
inline eri_shell_quartet eri_index_decode(std::uint64_t w) {
  return {int(w >> 48 & 0xffff), int(w >> 32 & 0xffff), int(w >> 16 & 0xffff), int(w & 0xffff)};
}

inline double eri_weight_unique(int i, int j, int k, int l) {
  double w = 1;
  if (i == j) w *= 0.5;
  if (k == l) w *= 0.5;
  if (i == k && j == l) w *= 0.5;
  return w;
}
inline double eri_weight_unfolded(int i, int j, int k, int l) {
  return 0.5 * (i == j ? 0.5 : 1.0) * (k == l ? 0.5 : 1.0);
}

// Writes one node's record: allocation from the predictions, header, buffered blocks, and at
// `finish` the real counts in the header. Blocks are assembled in the staging area (`stage`,
// room for M values) and handed over with `put`. Not collective.
class eri_record_writer {
public:
  // `first` is the first-function table to store (S + 1 entries, doubled by the caller for the
  // four-component form); lmax the basis's largest angular momentum.
  eri_record_writer(std::string_view record, eri_record_kind kind,
                    std::span<const std::int32_t> first, int lmax, std::int64_t predicted_blocks,
                    std::int64_t predicted_elements, std::int64_t predicted_units = 0);
  ~eri_record_writer();
  eri_record_writer(const eri_record_writer&) = delete;
  eri_record_writer& operator=(const eri_record_writer&) = delete;

  double* stage() const { return stage_; }
  std::complex<double>* stage_complex() const {
    return reinterpret_cast<std::complex<double>*>(stage_);
  }
  // The staged block of n units: dropped unless its largest |value| (modulus) is above tau;
  // otherwise multiplied by `weight` and appended. Returns whether it was stored.
  bool put(int i, int j, int k, int l, std::int64_t n, double weight, double tau);
  // The blocks put from here on belong to unit `id`: a new unit starts unless `id` is the
  // current one.
  void unit(std::int64_t id);
  // Writes the rest of the buffer, the unit table and the real counts at offsets 0 and 8.
  void finish();

  std::int64_t blocks() const { return blocks_; }
  std::int64_t values() const { return values_; }

private:
  void append(const double* src, std::int64_t units);
  void flush();

  std::string_view record_;
  eri_record_kind kind_;
  int unit_; // doubles per unit
  std::int64_t largest_, length_;
  std::int64_t room_;    // units the block area can hold
  std::int64_t written_; // units written to the store
  std::int64_t fill_;    // units in the buffer
  std::int64_t offset_;  // byte offset of the block area
  std::int64_t blocks_ = 0, values_ = 0;
  std::int64_t bytes_;              // allocated
  std::int64_t unit_id_ = -1;       // current unit
  std::vector<std::int64_t> units_; // blocks per unit
  double* pool_;
  double* slot_; // index unit, followed directly by the staging area
  double* stage_;
  double* buffer_;
};

// ---- Reading -----------------------------------------------------------------------------------

struct eri_record_header {
  std::int64_t blocks, values;
  std::int32_t largest, shells;
};

// One block as a reader sees it; values has n units (n * unit doubles).
struct eri_record_block {
  int i, j, k, l;
  std::int64_t n;
  const double* values;
};

// Reads the header and the first-function table (S + 1 entries) of this node's record.
eri_record_header eri_record_read_header(std::string_view record, std::int32_t* first = nullptr,
                                         std::int64_t first_room = 0);
// The header and the first-function table of this node's record, checked against the caller's
// function count n: a record whose table does not end at n stops with a message naming it.
eri_record_header eri_record_read_tables(std::string_view record, int n,
                                         std::vector<std::int32_t>& first);

// One pass over the block area of this node's record, block by block, in buffers of
// max(M + 2, min_units) units (M no larger than the shell table allows; the readers pass
// eri_record_buffer_units, the in-place passes eri_record_rewrite_units, the tests smaller ones
// to put block ends at buffer ends), the buffer taken from the pool when the stream is made. next()
// checks every block before it hands it out and stops with a message naming the record when its
// shells lie outside the table, are not ordered (i >= j, k >= l), exceed M or run past the counts
// of the header, or when the header's block count is not met. With `rewrite` the values handed out
// may be changed in place: every buffer is written back where it was read before the next read, and
// the last one when next() returns false, so each unit is read once and written once and values
// left alone stay the same byte for byte.
class eri_record_stream {
public:
  eri_record_stream(std::string_view record, eri_record_kind kind, std::int64_t min_units,
                    bool rewrite);
  ~eri_record_stream();
  eri_record_stream(const eri_record_stream&) = delete;
  eri_record_stream& operator=(const eri_record_stream&) = delete;

  // The next block (its values also as `values`, writable in a rewrite), or false at the end.
  bool next(eri_record_block& b, double*& values);
  const eri_record_header& header() const { return header_; }
  // The record's first-function table (S + 1 entries).
  const std::vector<std::int32_t>& first() const { return first_; }

private:
  void refill();
  void write_back(std::int64_t units);
  [[noreturn]] void bad(const char* what) const;

  std::string_view record_;
  eri_record_kind kind_;
  bool rewrite_;
  int unit_; // doubles per unit
  eri_record_header header_{};
  std::vector<std::int32_t> first_;
  std::int64_t total_ = 0, offset_ = 0, length_ = 0;
  std::int64_t base_ = 0; // unit of the block area at the start of the buffer
  std::int64_t have_ = 0; // units in the buffer
  std::int64_t pos_ = 0;  // next unit in the buffer
  std::int64_t blocks_ = 0;
  bool done_ = false;
  double* buffer_;
};

// The block counts of the units of this node's record, in record order; empty when the record
// has no unit table (one not made by eri_record_writer, or one with U = 0).
std::vector<std::int64_t> eri_record_units(std::string_view record, eri_record_kind kind);

// Streams the block area in buffers of max(M + 2, 32768) units and calls f for every block.
// Stops with a message naming the record when a block's shells lie outside the table, are not
// ordered (i >= j, k >= l), exceed M or run past the counts of the header.
void eri_record_scan(std::string_view record, eri_record_kind kind,
                     const std::function<void(const eri_record_block&)>& f);

// The same pass in place (eri_record_stream with `rewrite`): f may change the values of every
// block, and a record whose values f leaves alone is unchanged byte for byte.
void eri_record_rewrite(std::string_view record, eri_record_kind kind, std::int64_t min_units,
                        const std::function<void(const eri_record_block& b, double* values)>& f);

} // namespace molvane
