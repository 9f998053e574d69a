// Reads in place from the named-record store (dic.h): a record of an in-memory store is used
// where it lies, without a copy into a buffer.
#pragma once

#include <cstdint>
#include <string_view>

namespace molvane {

// The `size` bytes at `offset` of a record read in place, without a copy, when the store holds
// its records in memory (counted as read, the position moved as by dic_read); null for a store
// on scratch files. Valid while the record lives; a write to those bytes shows through.
const void* dic_view(std::string_view name, std::int64_t offset, std::int64_t size);
// Tests of the copying forms: dic_view returns null while `off`.
void dic_views_off_for_tests(bool off);

} // namespace molvane
