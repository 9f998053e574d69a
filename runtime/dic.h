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
#include <string_view>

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

// Typed records: one value or an array of plain values at offset 0.
template <class T> void dic_put(std::string_view name, const T& value) {
  dic_write(name, 0, &value, sizeof(T));
}
template <class T> void dic_put_array(std::string_view name, const T* values, std::int64_t n) {
  dic_write(name, 0, values, n * static_cast<std::int64_t>(sizeof(T)));
}
template <class T> T dic_get(std::string_view name) {
  T value;
  dic_read(name, 0, &value, sizeof(T));
  return value;
}
template <class T> void dic_get_array(std::string_view name, T* values, std::int64_t n) {
  dic_read(name, 0, values, n * static_cast<std::int64_t>(sizeof(T)));
}

// The core entry point with an operation letter ('r', 'w', 'a', 'f', 's',
// 'i', 'c'); any other letter stops the run.
std::int64_t dic(std::string_view name, std::int64_t offset, void* buffer, std::int64_t size,
                 char op);

} // namespace molvane
