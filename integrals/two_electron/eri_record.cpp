/*
 * Writes and reads a sequential record of integral blocks, each an index unit followed by its
 * values, behind a header with counts and the table of first functions. The writer reserves space
 * from predictions, takes blocks through put(), and in finish() appends a table of blocks per unit
 * and replaces the predicted counts by the stored ones. The stream reads the blocks back through
 * one buffer, checks each against header and table, and can store changed values in place. Scan
 * and rewrite are loops over that stream.
 */
#include "integrals/two_electron/eri_record.h"

#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The copy supplies the terminating zero that %s needs and a string_view does not promise.
std::string name_of(std::string_view record) {
  return std::string(record);
}

} // namespace

int eri_record_element_values(eri_record_kind kind) {
  switch (kind) {
  case eri_record_kind::ordinary:
    return 1;
  case eri_record_kind::magnetic:
    return 6;
  case eri_record_kind::four_component:
    return 32;
  }
  return 1;
}

int eri_record_unit_bytes(eri_record_kind kind) {
  return kind == eri_record_kind::four_component ? 16 : 8;
}

// For lmax = 1 a shell has 3 functions, so an ordinary block has at most 81 values and a magnetic
// one 486.
i64 eri_record_largest_block(eri_record_kind kind, int lmax) {
  const i64 f = 2 * i64{lmax} + 1;
  return eri_record_element_values(kind) * f * f * f * f;
}

// A block takes largest + 1 units with its index, so one of any permitted size fits in an empty
// buffer with a unit to spare.
i64 eri_record_buffer_length(i64 largest) {
  return std::max(largest + 2, eri_record_buffer_units);
}

// Ten shells, 4 blocks, 100 elements and 2 units of the ordinary kind give 8 * (15 + 4 + 100) + 8
// * 4 = 984 bytes. The last term is the unit table with its mark and length.
i64 eri_record_bytes(eri_record_kind kind, int shells, i64 blocks, i64 elements, i64 units) {
  return eri_record_unit_bytes(kind) *
             (shells + 5 + blocks + eri_record_element_values(kind) * elements) +
         8 * (units + 2);
}

void eri_record_check_shells(std::string_view record, int shells) {
  if (shells > eri_record_max_shells)
    mp_fatal("\n the basis has %d shells; the two-electron integral record %s holds shell "
             "indices of 16 bits, at most %d shells\n",
             shells, name_of(record).c_str(), eri_record_max_shells);
}

// ---- Writer ----------------------------------------------------------------------------------

eri_record_writer::eri_record_writer(std::string_view record, eri_record_kind kind,
                                     std::span<const std::int32_t> first, int lmax,
                                     i64 predicted_blocks, i64 predicted_elements,
                                     i64 predicted_units)
    : record_(record), kind_(kind), unit_(eri_record_unit_doubles(kind)) {
  const int shells = static_cast<int>(first.size()) - 1;
  // The four-component kind stores its shell indices as 32-bit integers, so the 16-bit limit does
  // not apply to it.
  if (kind != eri_record_kind::four_component) eri_record_check_shells(record, shells);
  largest_ = eri_record_largest_block(kind, lmax);
  length_ = eri_record_buffer_length(largest_);
  offset_ = eri_record_data_offset(shells);
  const i64 bytes =
      eri_record_bytes(kind, shells, predicted_blocks, predicted_elements, predicted_units);
  bytes_ = bytes;
  // Room is counted in storage units, not bytes, and leaves out the header and the space for the
  // unit table.
  room_ = (bytes - offset_ - 8 * (predicted_units + 2)) / eri_record_unit_bytes(kind);
  written_ = fill_ = 0;
  // One allocation holds the index slot, the stage and the buffer in that order. put() relies on
  // the stage following the slot directly.
  pool_ = static_cast<double*>(mem_alloc(mem_bytes((1 + largest_ + length_) * unit_, 8)));
  slot_ = pool_;
  stage_ = slot_ + unit_;
  buffer_ = stage_ + largest_ * unit_;

  dic_alloc(record, bytes);
  // The vector starts zeroed, so padding between the table and the data offset is written as
  // zeros. The counts stored here are provisional until finish().
  std::vector<std::byte> header(static_cast<std::size_t>(offset_));
  const std::int32_t counts32[2] = {static_cast<std::int32_t>(largest_), shells};
  std::memcpy(header.data(), &predicted_blocks, 8);
  std::memcpy(header.data() + 8, &predicted_elements, 8);
  std::memcpy(header.data() + 16, counts32, 8);
  std::memcpy(header.data() + 24, first.data(), first.size_bytes());
  dic_write(record, 0, header.data(), offset_);
}

// Nothing is flushed here; blocks still in the buffer reach the record only through finish().
eri_record_writer::~eri_record_writer() {
  mem_free(pool_);
}

// The caller fills the stage with n units first. A block whose largest magnitude does not exceed
// tau is dropped, and the test sees the values before the weight is applied. The return value
// tells whether the block was stored.
bool eri_record_writer::put(int i, int j, int k, int l, i64 n, double weight, double tau) {
  const double big = unit_ == 2 ? vec_max_abs_complex(stage_complex(), n) : vec_max_abs(stage_, n);
  if (!(big > tau)) return false;
  // Checked before the block is copied, so an overfull record stops here instead of running into
  // the space kept for the unit table.
  if (written_ + fill_ + 1 + n > room_)
    mp_fatal("\n the two-electron integral record %s on node %d is full: block (%d %d|%d %d) "
             "needs %lld bytes more than were reserved from the quartet plan\n",
             name_of(record_).c_str(), mp_node(), i, j, k, l,
             static_cast<long long>((written_ + fill_ + 1 + n - room_) * unit_ * 8));
  if (weight != 1.0) vec_scale(stage_, weight, n * unit_);
  if (kind_ == eri_record_kind::four_component) {
    const std::int32_t slot[4] = {l, k, j, i};
    std::memcpy(slot_, slot, 16);
  } else {
    const std::uint64_t word = eri_index_word(i, j, k, l);
    std::memcpy(slot_, &word, 8);
  }
  // Index and values are adjacent in memory, so one copy of 1 + n units moves the whole block.
  append(slot_, 1 + n);
  if (!units_.empty()) ++units_.back();
  ++blocks_;
  values_ += n;
  return true;
}

void eri_record_writer::append(const double* src, i64 units) {
  // A block may be split over two writes. With length 10, fill 8 and 5 units to add, 2 complete
  // the buffer, it is flushed, and 3 start the next one. On return the buffer is never full.
  while (fill_ + units >= length_) {
    const i64 take = length_ - fill_;
    vec_copy(buffer_ + fill_ * unit_, src, take * unit_);
    fill_ = length_;
    flush();
    src += take * unit_;
    units -= take;
  }
  vec_copy(buffer_ + fill_ * unit_, src, units * unit_);
  fill_ += units;
}

void eri_record_writer::flush() {
  if (fill_ == 0) return;
  const i64 unit_bytes = 8 * i64{unit_};
  // The position comes from written_ before it advances; the other order would leave a gap of one
  // buffer.
  dic_write(record_, offset_ + written_ * unit_bytes, buffer_, fill_ * unit_bytes);
  written_ += fill_;
  fill_ = 0;
}

// Repeating the current id does nothing, but returning to an earlier one opens a new entry. A unit
// whose blocks are all dropped keeps its entry of 0, so entries stay in step with the units
// announced.
void eri_record_writer::unit(i64 id) {
  if (!units_.empty() && id == unit_id_) return;
  unit_id_ = id;
  units_.push_back(0);
}

void eri_record_writer::finish() {
  // The flush must come first, because the table goes directly after the last stored unit and
  // written_ has to be final.
  flush();
  std::vector<i64> table{eri_record_unit_mark, static_cast<i64>(units_.size())};
  table.insert(table.end(), units_.begin(), units_.end());
  const i64 at = offset_ + written_ * 8 * unit_;
  const i64 bytes = 8 * static_cast<i64>(table.size());
  if (at + bytes > bytes_)
    mp_fatal("\n the two-electron integral record %s on node %d is full: its table of %lld units "
             "needs %lld bytes more than were reserved from the quartet plan\n",
             name_of(record_).c_str(), mp_node(), static_cast<long long>(units_.size()),
             static_cast<long long>(at + bytes - bytes_));
  dic_write(record_, at, table.data(), bytes);
  // Values are counted in storage units, components included, which is what the stream uses to
  // find the end of the data.
  const i64 counts[2] = {blocks_, values_};
  dic_write(record_, 0, counts, 16);
}

// ---- Reader ----------------------------------------------------------------------------------

eri_record_header eri_record_read_header(std::string_view record, std::int32_t* first,
                                         i64 first_room) {
  eri_record_header h{};
  // The first 24 bytes are read straight into the struct, so its leading fields must keep the
  // order the writer uses: blocks, values, largest, shells.
  dic_read(record, 0, &h, 24);
  if (h.shells < 0 || h.largest < 0 || h.blocks < 0 || h.values < 0)
    mp_fatal("\n the two-electron integral record %s has a broken header\n",
             name_of(record).c_str());
  if (first) {
    if (first_room < h.shells + 1)
      mp_fatal("\n the two-electron integral record %s has %d shells, more than the basis\n",
               name_of(record).c_str(), h.shells);
    dic_read(record, 24, first, 4 * (i64{h.shells} + 1));
    // Block sizes and offsets come from this table: it must start at 0 and rise.
    bool rising = first[0] == 0;
    // The rise must be strict, which also rejects a shell without functions.
    for (int s = 0; rising && s < h.shells; ++s) rising = first[s + 1] > first[s];
    if (!rising)
      mp_fatal("\n the two-electron integral record %s has a broken table of first functions\n",
               name_of(record).c_str());
  }
  return h;
}

eri_record_header eri_record_read_tables(std::string_view record, int n,
                                         std::vector<std::int32_t>& first) {
  // The header is read twice: first for the number of shells, which sizes the vector, then with
  // the table.
  const eri_record_header h = eri_record_read_header(record);
  first.assign(static_cast<std::size_t>(h.shells) + 1, 0);
  eri_record_read_header(record, first.data(), h.shells + 1);
  if (first[h.shells] != n)
    mp_fatal("\n the two-electron integral record %s has %d basis functions, not %d\n",
             name_of(record).c_str(), first[h.shells], n);
  return h;
}

eri_record_stream::eri_record_stream(std::string_view record, eri_record_kind kind, i64 min_units,
                                     bool rewrite)
    : record_(record), kind_(kind), rewrite_(rewrite), unit_(eri_record_unit_doubles(kind)) {
  header_ = eri_record_read_header(record);
  first_.resize(static_cast<std::size_t>(header_.shells) + 1);
  eri_record_read_header(record, first_.data(), header_.shells + 1);
  total_ = header_.blocks + header_.values;
  offset_ = eri_record_data_offset(header_.shells);
  // Checked once here, so later reads bounded by total_ stay inside the record.
  if (offset_ + total_ * 8 * unit_ > dic_size(record))
    mp_fatal("\n the two-electron integral record %s is shorter than its header says\n",
             name_of(record).c_str());
  // The buffer holds the largest block the shell table allows, whatever the header's
  // largest-block field says; a block above that field is refused by next().
  const int spinor = kind == eri_record_kind::four_component ? 2 : 1;
  i64 widest = 0;
  for (int s = 0; s < header_.shells; ++s)
    widest = std::max(widest, i64{first_[s + 1] - first_[s]});
  // For the four-component kind the table counts two entries per function used in the block size,
  // so widths are halved here and in next().
  widest /= spinor;
  const i64 allowed = eri_record_element_values(kind) * widest * widest * widest * widest;
  length_ = std::max(std::min(i64{header_.largest}, allowed) + 2, min_units);
  buffer_ = static_cast<double*>(mem_alloc(mem_bytes(length_ * unit_, 8)));
}

eri_record_stream::~eri_record_stream() {
  mem_free(buffer_);
}

void eri_record_stream::bad(const char* what) const {
  mp_fatal("\n the two-electron integral record %s is broken: %s\n", name_of(record_).c_str(),
           what);
}

// The units are counted from the start of the buffer, which corresponds to position base_ in the
// data.
void eri_record_stream::write_back(i64 units) {
  if (rewrite_ && units > 0)
    dic_write(record_, offset_ + base_ * 8 * unit_, buffer_, units * 8 * unit_);
}

void eri_record_stream::refill() {
  // Return the finished part, keep the unconsumed tail, then read on.
  const i64 unit_bytes = 8 * i64{unit_};
  // This has to precede the move below, which overwrites the finished part. With 10 units held and
  // 7 consumed, 7 are returned, 3 move to the front and base_ grows by 7.
  write_back(pos_);
  const i64 keep = have_ - pos_;
  if (keep > 0 && pos_ > 0) std::memmove(buffer_, buffer_ + pos_ * unit_, keep * unit_bytes);
  base_ += pos_;
  // The total limits the read, so the unit table behind the data is never taken for blocks.
  const i64 more = std::min(length_ - keep, total_ - base_ - keep);
  if (more > 0)
    dic_read(record_, offset_ + (base_ + keep) * unit_bytes, buffer_ + keep * unit_,
             more * unit_bytes);
  have_ = keep + more;
  pos_ = 0;
}

// The values pointer refers to the buffer and holds only until the following call, which may move
// or replace the contents.
bool eri_record_stream::next(eri_record_block& b, double*& values) {
  if (done_) return false;
  if (base_ + pos_ >= total_) {
    // The last stretch never meets another refill, so its changes are stored here.
    write_back(pos_);
    done_ = true;
    if (blocks_ != header_.blocks) bad("a block count other than the header's");
    return false;
  }
  if (pos_ >= have_) refill();
  b = eri_record_block{};
  if (kind_ == eri_record_kind::four_component) {
    std::int32_t slot[4];
    std::memcpy(slot, buffer_ + pos_ * unit_, 16);
    b.l = slot[0], b.k = slot[1], b.j = slot[2], b.i = slot[3];
  } else {
    std::uint64_t word;
    std::memcpy(&word, buffer_ + pos_ * unit_, 8);
    const eri_shell_quartet q = eri_index_decode(word);
    b.i = q.i, b.j = q.j, b.k = q.k, b.l = q.l;
  }
  const int S = header_.shells;
  if (b.i < 0 || b.j < 0 || b.k < 0 || b.l < 0 || b.i >= S || b.j >= S || b.k >= S || b.l >= S)
    bad("a shell index outside the table");
  if (b.i < b.j || b.k < b.l) bad("a block whose shells are not ordered");
  const int spinor = kind_ == eri_record_kind::four_component ? 2 : 1;
  auto nf = [&](int s) { return i64{first_[s + 1] - first_[s]} / spinor; };
  b.n = eri_record_element_values(kind_) * nf(b.i) * nf(b.j) * nf(b.k) * nf(b.l);
  if (b.n > header_.largest) bad("a block larger than the header's largest block");
  if (base_ + pos_ + 1 + b.n > total_) bad("a block running past the header's counts");
  // The index may be in the buffer while its values are not. The refill moves the block to the
  // front, so the pointer to its values must be taken afterwards.
  if (pos_ + 1 + b.n > have_) {
    refill();
    if (1 + b.n > have_) bad("a block longer than the read buffer");
  }
  values = buffer_ + (pos_ + 1) * unit_;
  b.values = values;
  pos_ += 1 + b.n;
  ++blocks_;
  return true;
}

// An empty result means no usable table: too little space, another mark, an impossible length, a
// negative entry, or entries that do not add up to the block count.
std::vector<i64> eri_record_units(std::string_view record, eri_record_kind kind) {
  const eri_record_header h = eri_record_read_header(record);
  const i64 at =
      eri_record_data_offset(h.shells) + (h.blocks + h.values) * eri_record_unit_bytes(kind);
  const i64 size = dic_size(record);
  i64 head[2] = {0, 0};
  if (at + 16 > size) return {};
  dic_read(record, at, head, 16);
  // The length is checked against the bytes left before it sizes the vector, so a wrong number
  // cannot cause a huge allocation.
  if (head[0] != eri_record_unit_mark || head[1] <= 0 || head[1] > (size - at - 16) / 8) return {};
  std::vector<i64> units(static_cast<std::size_t>(head[1]));
  dic_read(record, at + 16, units.data(), 8 * head[1]);
  i64 total = 0;
  for (const i64 u : units) {
    if (u < 0) return {};
    total += u;
  }
  if (total != h.blocks) return {};
  return units;
}

void eri_record_scan(std::string_view record, eri_record_kind kind,
                     const std::function<void(const eri_record_block&)>& f) {
  eri_record_stream in(record, kind, eri_record_buffer_units, false);
  eri_record_block b;
  double* values;
  while (in.next(b, values)) f(b);
}

// Changed values are stored when the buffer moves on or the last block has passed, so the loop has
// to run to the end. Index units go back as they were read; only values should be altered.
void eri_record_rewrite(std::string_view record, eri_record_kind kind, i64 min_units,
                        const std::function<void(const eri_record_block&, double*)>& f) {
  eri_record_stream in(record, kind, min_units, true);
  eri_record_block b;
  double* values;
  while (in.next(b, values)) f(b, values);
}

} // namespace molvane
