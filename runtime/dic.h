// The named-record store: each node's private store of byte records.
//
// Records lie one after another in one 64-bit address space, backed by
// scratch files of 1 GiB each or by one block of memory. A record is named by
// the first 16 bytes of its name. Records are created by a first write at
// offset 0 or by `dic_alloc`, and freed strictly in reverse order of
// creation. A negative offset continues at the record's current position.
// Every misuse prints a message naming the record and stops all nodes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace molvane {

void dic_read(std::string_view name, std::int64_t offset, void* buffer, std::int64_t size);
void dic_write(std::string_view name, std::int64_t offset, const void* buffer, std::int64_t size);
// Creates the record, or checks the size of an existing one.
void dic_alloc(std::string_view name, std::int64_t size);
// Frees the most recently created record.
void dic_free(std::string_view name);
// Moves the record's position: to offset + size, or on by size if offset < 0.
void dic_seek(std::string_view name, std::int64_t offset, std::int64_t size);
int dic_exists(std::string_view name);
// Size of an existing record (stops the run if it does not exist).
std::int64_t dic_size(std::string_view name);

// Copies `size` bytes through a pool buffer; creates the destination when
// its offset is 0 and it does not exist.
void dic_copy(std::string_view destination, std::string_view source,
              std::int64_t destination_offset, std::int64_t source_offset, std::int64_t size);

// files > 0: that many scratch files of 1 GiB in `path` (a ':'-separated
// list gives one directory per node); files <= 0: an in-memory store of
// -files MB.
void dic_open(std::string_view path, std::int64_t files);
// The scratch directory of this node from `path_list` (a ':'-separated
// list gives one directory per node; stops when this node has none).
std::string dic_node_directory(std::string_view path_list);

// The limit of a store whose size the input does not set: this share of the
// free space of the node's scratch file system, divided among the `sharing`
// nodes of the host, in files of 1 GiB (1 to 511). Scratch files take
// space only as records are written.
inline constexpr double dic_free_space_share = 0.8;
std::int64_t dic_files_for_free_space(std::string_view directory, int sharing);

// Collective, before a large record is created: every node passes the size
// of its part (`bytes`, 0 for none). When a node's store cannot hold it,
// node 0 prints once what ran out, the bytes needed on the node that needs
// most against the limit and what to set ($system disk=, then `advice`,
// e.g. "$integral direct=1"), and every node stops. `what` names the data
// ("the stored two-electron integrals").
void dic_check_room(std::string_view record, std::int64_t bytes, std::string_view what,
                    std::string_view advice);

// Closes and removes the scratch files or releases the memory block. The
// usage counters keep their values.
void dic_close();

// High-water address, bytes written and bytes read, in KB.
struct dic_usage_counts {
  std::int32_t high_water_kb, written_kb, read_kb;
};
dic_usage_counts dic_usage();
// Collective: node 0 prints every node's usage line.
void dic_usage_report();

// A record of the program: its name with the type and count of its elements
// (Count 0: the count is known only at run time, e.g. 3N gradient values).
// The program's records are declared once, as constants of this type, so a
// misspelt name or a wrong element type does not compile.
template <class T, std::int64_t Count = 1> struct record_key {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(Count >= 0);
  using value_type = T;
  static constexpr std::int64_t count = Count;
  std::string_view name;
};

// Stops the run when `given` elements do not fit a record of `count`
// elements (count 0: any number).
void dic_record_count_check(std::string_view name, std::int64_t count, std::int64_t given);

// One value at offset 0.
template <class T> void dic_put(const record_key<T, 1>& key, const std::type_identity_t<T>& value) {
  dic_write(key.name, 0, &value, sizeof(T));
}
template <class T> T dic_get(const record_key<T, 1>& key) {
  T value;
  dic_read(key.name, 0, &value, sizeof(T));
  return value;
}

// Element 0 of an array record.
template <class T, std::int64_t N> T dic_get_first(const record_key<T, N>& key) {
  T value;
  dic_read(key.name, 0, &value, sizeof(T));
  return value;
}

// The elements of an array record from offset 0: all of a fixed-count
// record, any number of a run-time-count record.
template <class T, std::int64_t N>
void dic_put_array(const record_key<T, N>& key, std::span<const std::type_identity_t<T>> values) {
  dic_record_count_check(key.name, N, static_cast<std::int64_t>(values.size()));
  dic_write(key.name, 0, values.data(), static_cast<std::int64_t>(values.size_bytes()));
}
template <class T, std::int64_t N>
void dic_get_array(const record_key<T, N>& key, std::span<std::type_identity_t<T>> values) {
  dic_record_count_check(key.name, N, static_cast<std::int64_t>(values.size()));
  dic_read(key.name, 0, values.data(), static_cast<std::int64_t>(values.size_bytes()));
}
// Creates the record with `count` elements, or checks the size of an
// existing one.
template <class T, std::int64_t N> void dic_alloc(const record_key<T, N>& key, std::int64_t count) {
  dic_record_count_check(key.name, N, count);
  dic_alloc(key.name, count * static_cast<std::int64_t>(sizeof(T)));
}
template <class T, std::int64_t N> int dic_exists(const record_key<T, N>& key) {
  return dic_exists(key.name);
}
// Elements [first, first + values.size()) of an array record.
template <class T, std::int64_t N>
void dic_write_at(const record_key<T, N>& key, std::int64_t first, std::span<const std::type_identity_t<T>> values) {
  constexpr auto size = static_cast<std::int64_t>(sizeof(T));
  dic_write(key.name, first * size, values.data(), static_cast<std::int64_t>(values.size_bytes()));
}
template <class T, std::int64_t N>
void dic_read_at(const record_key<T, N>& key, std::int64_t first, std::span<std::type_identity_t<T>> values) {
  constexpr auto size = static_cast<std::int64_t>(sizeof(T));
  dic_read(key.name, first * size, values.data(), static_cast<std::int64_t>(values.size_bytes()));
}

// The core entry point with an operation letter ('r', 'w', 'a', 'f', 's',
// 'i', 'c'); any other letter stops the run.
std::int64_t dic(std::string_view name, std::int64_t offset, void* buffer, std::int64_t size,
                 char op);

// A record laid out as consecutive fields. One list of fields per record
// layout serves both directions: written in order, or read in order on
// node 0 and, with `broadcast`, sent to every node (collective).
struct dic_field {
  void* data;
  std::int64_t bytes;
};
// Writes the fields from `offset` (-1: the record's current position).
void dic_write_fields(std::string_view name, std::int64_t offset,
                      std::span<const dic_field> fields);
void dic_read_fields(std::string_view name, std::int64_t offset, std::span<const dic_field> fields,
                     bool broadcast);

} // namespace molvane
