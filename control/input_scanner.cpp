/*
 * Splits input text held in memory into numbers, words and marks, with one position that moves
 * forward as items are accepted. A read that fails puts the position back to where it was, white
 * space included, so the caller can try another kind of item or quote the offending text with
 * peek_line. The two free functions at the end let callers treat the main input and a named file
 * alike.
 */
#include "control/input_scanner.h"

#include "runtime/grp.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace molvane {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

input_scanner input_scanner::from_stream(std::FILE* stream) {
  // Capped as the group reader caps its input: an endless file stops the run.
  return input_scanner(grp_read_text(stream, "the input"));
}

void input_scanner::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Moves past white space even when more text follows, which does no harm because every reader
// skips it anyway.
bool input_scanner::at_end() {
  skip_space();
  return pos_ >= text_.size();
}

std::optional<int> input_scanner::read_int() {
  const std::size_t start = pos_;
  skip_space();
  std::size_t i = pos_;
  if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i]))) ++i;
  // An integer must not run on into a fraction or a name ("8.0", "8a").
  if (i == digits || (i < text_.size() &&
                      (text_[i] == '.' || std::isalpha(static_cast<unsigned char>(text_[i]))))) {
    pos_ = start;
    return std::nullopt;
  }
  errno = 0;
  // Only the range can fail here, since the scan above has already found a sign and digits. ERANGE
  // catches what overflows long long, the comparisons what overflows int.
  const long long v = std::strtoll(text_.c_str() + pos_, nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    pos_ = start;
    return std::nullopt;
  }
  pos_ = i;
  return static_cast<int>(v);
}

std::optional<double> input_scanner::read_double() {
  const std::size_t start = pos_;
  skip_space();
  // Decimal numbers only: sign, digits with an optional point, exponent.
  std::size_t i = pos_;
  if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i]))) ++i, ++digits;
  if (i < text_.size() && text_[i] == '.') {
    ++i;
    while (i < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i]))) ++i, ++digits;
  }
  if (digits == 0) {
    pos_ = start;
    return std::nullopt;
  }
  // The exponent is taken only if a digit follows it: "2e-3" is read whole, while "2e" gives 2 and
  // leaves the "e" unread.
  if (i < text_.size() &&
      (text_[i] == 'e' || text_[i] == 'E' || text_[i] == 'd' || text_[i] == 'D')) {
    std::size_t j = i + 1;
    if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
    if (j < text_.size() && std::isdigit(static_cast<unsigned char>(text_[j]))) {
      while (j < text_.size() && std::isdigit(static_cast<unsigned char>(text_[j]))) ++j;
      i = j;
    }
  }
  // Works on a copy because strtod does not know the letter d: "1.5d-3" becomes "1.5e-3". The copy
  // also ends where the scan ended, so strtod cannot read further.
  std::string number = text_.substr(pos_, i - pos_);
  for (char& c : number)
    if (c == 'd' || c == 'D') c = 'e'; // Fortran-style exponents
  const double v = std::strtod(number.c_str(), nullptr);
  // A number too large for a double, such as 1e999, is refused instead of being passed on as
  // infinity.
  if (!std::isfinite(v)) {
    pos_ = start;
    return std::nullopt;
  }
  pos_ = i;
  return v;
}

// The stop character itself stays unread. The result is empty at the end of the text or when a
// stop comes first, so a caller that loops must check for that.
std::string input_scanner::read_word(std::string_view stops) {
  skip_space();
  std::string word;
  while (pos_ < text_.size() && !is_space(text_[pos_]) &&
         stops.find(text_[pos_]) == std::string_view::npos)
    word.push_back(text_[pos_++]);
  return word;
}

bool input_scanner::read_char(char c) {
  const std::size_t start = pos_;
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  pos_ = start;
  return false;
}

// The word must not run on into a longer name: "set" is found in "set=" but not in "sets" or
// "set_a".
bool input_scanner::read_keyword(std::string_view word) {
  const std::size_t start = pos_;
  skip_space();
  if (text_.compare(pos_, word.size(), word) == 0) {
    const std::size_t end = pos_ + word.size();
    if (end >= text_.size() ||
        !(std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_')) {
      pos_ = end;
      return true;
    }
  }
  pos_ = start;
  return false;
}

// Accepts blanks after the "$" and any letter case, so "$ END" counts, but "$endx" does not
// because the whole word is compared.
bool input_scanner::at_group_end(bool consume) {
  const std::size_t start = pos_;
  skip_space();
  bool found = false;
  if (pos_ < text_.size() && text_[pos_] == '$') {
    ++pos_;
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    std::string word;
    while (pos_ < text_.size() && !is_space(text_[pos_]))
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos_++]))));
    found = word == "end";
  }
  // The mark is passed only when it was found and the caller asked for that; otherwise nothing has
  // moved.
  if (!found || !consume) pos_ = start;
  return found;
}

// Skips blank lines as well, so the text returned starts at the next item to be read; that item
// stays unread.
std::string input_scanner::peek_line() {
  skip_space();
  const std::size_t end = text_.find('\n', pos_);
  std::string line = text_.substr(pos_, end == std::string::npos ? std::string::npos : end - pos_);
  while (!line.empty() && is_space(line.back())) line.pop_back();
  return line;
}

std::FILE* open_input(std::string_view path) {
  if (path.empty()) return stdin;
  return std::fopen(std::string(path).c_str(), "r");
}

// Must get the same path as open_input: an empty one means standard input, which stays open for
// the readers that follow.
void close_input(std::FILE* stream, std::string_view path) {
  if (stream && !path.empty()) std::fclose(stream);
}

} // namespace molvane
