// Reader of input groups.
//
// A group opens with "$" and its name and closes with "$end"; inside stand
// items "key = value" in free layout. Keys may be abbreviated (the first
// descriptor whose name begins with the token wins) and numeric keys take
// lists, optionally from element n when written "key(n) = ...". Every
// occurrence of a group is read, in file order. Read on node 0; callers
// broadcast what they read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace molvane {

enum grp_key_type : int { grp_string = 0, grp_int = 1, grp_double = 2 };

// One key: its lower-case name, the destination's type, its element count
// (for a string, the size of its buffer including the terminator) and the
// destination, which keeps its value unless the input sets it.
struct grp_key {
  const char* name;
  grp_key_type type;
  int count;
  void* destination;
};

// The most text one input file may hold: far beyond any real input (a
// molecule of a million atoms), small enough that an endless file such as
// /dev/zero stops the run with a message instead of filling the memory.
inline constexpr std::int64_t grp_max_input_bytes = std::int64_t{64} << 20;

// The rest of `stream` from its current position. Text beyond
// `grp_max_input_bytes` stops the run with "*** error in <what> : input
// longer than 64 MB".
std::string grp_read_text(std::FILE* stream, std::string_view what);

// Positions the stream just after "$name". With `search` the stream is
// scanned forward for the group; without it only the next non-blank text is
// examined. Returns 0 when found, 1 when not; a search that passes
// `grp_max_input_bytes` without finding it stops the run.
int grp_find(std::FILE* stream, std::string_view name, bool search);

// Rewinds the stream and reads every occurrence of the group. Stops the run
// with a message on an unknown key, an unreadable string value, an integer
// outside the int range, a real number that is not finite (1e999), a start
// index outside the key's elements or a missing "$end".
void grp_read(std::FILE* stream, std::string_view group, std::span<const grp_key> keys);

// Checks of values read from a group, made by the reader of the group on
// node 0 before any work. A value outside its range stops the run with one
// message that names the group, the key (with the element counted from 1
// for a list: "iterations(2)") and what is allowed:
//   "*** error in '$scf' : iterations(2)=2147483647 (allowed: 0 to 1000)"
//   "*** error in '$thermo' : temperature(1)=1e+308 (allowed: 0 < temperature <= 100000 K)"
// `element` 0 names a key of one value. `allowed` is the text after
// "allowed: ".
[[noreturn]] void grp_refuse(std::string_view group, std::string_view key, int element,
                             std::string_view value, std::string_view allowed);
// lo <= value <= hi; `note` (may be empty) follows the range, e.g. "for task IRC".
void grp_check_int(std::string_view group, std::string_view key, int element, std::int64_t value,
                   std::int64_t lo, std::int64_t hi, std::string_view note = {});
// A flag: 0 or 1.
void grp_check_flag(std::string_view group, std::string_view key, int element, std::int64_t value);
// A real number in a range whose ends are open (<) or closed (<=); `unit`
// (may be empty) follows the range.
enum class grp_bound { open, closed };
struct grp_real_range {
  double lo, hi;
  grp_bound lo_kind = grp_bound::closed, hi_kind = grp_bound::closed;
  std::string_view unit = {};
};
void grp_check_real(std::string_view group, std::string_view key, int element, double value,
                    const grp_real_range& range);

void grp_lower_case(char* text);
void grp_upper_case(char* text);

} // namespace molvane
