// Reads in place from the named-record store (dic.h): a record of an in-memory store is used
// where it lies, without a copy into a buffer; and reads started ahead of their use.
#pragma once

#include <cstdint>
#include <string_view>

namespace molvane {

// The `size` bytes at `offset` of a record read in place, without a copy, when the store holds
// its records in memory (counted as read, the position moved as by dic_read); null for a store
// on scratch files. Valid while the record lives; a write to those bytes shows through.
const void* dic_view(std::string_view name, std::int64_t offset, std::int64_t size);
// Asks the system to start reading `size` bytes at `offset` of the record into its page cache
// and returns at once, so that a later dic_read of them need not wait for the disk; nothing for
// an in-memory store. Bytes outside the record stop the run as a read of them would.
void dic_prefetch(std::string_view name, std::int64_t offset, std::int64_t size);
// Tests of the copying forms: dic_view returns null while `off`.
void dic_views_off_for_tests(bool off);

} // namespace molvane
