// A scanner over the text of one input group, for the readers whose
// grammar is a stream of numbers and keywords (molecule, basis and
// core-potential groups).
//
// It reads numbers the way the formatted input of C does (blanks and line
// ends are skipped before every item) but never consumes anything it does
// not accept, so a reader can try an item and fall back to another.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace molvane {

class input_scanner {
public:
  explicit input_scanner(std::string text) : text_(std::move(text)) {}

  // Reads the rest of `stream` (from its current position).
  static input_scanner from_stream(std::FILE* stream);

  std::size_t position() const { return pos_; }
  void restore(std::size_t position) { pos_ = position; }
  bool at_end();

  // Skips blanks and line ends.
  void skip_space();
  // A decimal integer ("%d"); nothing consumed on failure.
  std::optional<int> read_int();
  // A finite real number ("%lf"); nothing consumed on failure.
  std::optional<double> read_double();
  // The next run of characters that are neither white space nor in `stops`
  // (possibly empty).
  std::string read_word(std::string_view stops = "");
  // Consumes the character `c` after white space; false (nothing consumed)
  // when another character stands there.
  bool read_char(char c);
  // Consumes `word` after white space when it stands there followed by a
  // character that cannot continue a name.
  bool read_keyword(std::string_view word);
  // True when "$end" (any case) is the next text; consumes it when `consume`.
  bool at_group_end(bool consume);
  // The next non-blank text up to the line end, for messages.
  std::string peek_line();

private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Opens `path` for reading, or returns standard input (not to be closed)
// for an empty path; null when the file cannot be opened.
std::FILE* open_input(std::string_view path);
void close_input(std::FILE* stream, std::string_view path);

} // namespace molvane
