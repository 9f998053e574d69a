/*
 * Reads input groups of the form "$name key=value ... $end" into arrays that the caller describes
 * in a table of keys, and refuses values outside their allowed range. grp_read takes the whole
 * stream into memory, and a group_parser then alternates between finding the group's name, reading
 * its items and demanding "$end". The same group search works on a stream or on text in memory,
 * since both sources offer get, unget and exhausted. Malformed input and refused values do not
 * come back as return codes: they stop the run through mp_fatal, so code after a check may rely on
 * it.
 */
#include "runtime/grp.h"

#include "runtime/fatal.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace molvane {
namespace {

// Longest group word taken. A 65th character is pushed back and the first 64 alone are compared.
constexpr std::size_t max_name = 64;

// Line feeds are left out on purpose: a group word must stand on the same line as its "$". A
// carriage return counts as blank, so a name before "\r\n" ends cleanly.
bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\r';
}
bool is_space(int c) {
  return is_blank(c) || c == '\n' || c == '\f' || c == '\v';
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char above 127 may be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Characters from a stream, with one character of push-back. The count of
// characters taken lets a search give up on an endless file.
struct stream_source {
  std::FILE* f;
  std::int64_t taken = 0;
  int get() {
    ++taken;
    return getc_unlocked(f);
  }
  // Pushing back EOF does nothing, so callers can return whatever character stopped them without
  // testing it first.
  void unget(int c) {
    if (c != EOF) {
      --taken;
      std::ungetc(c, f);
    }
  }
  bool exhausted() const { return taken > grp_max_input_bytes; }
};

// Characters from text held in memory, with unlimited push-back.
struct text_source {
  // Held by reference: the string must outlive the source.
  const std::string& text;
  std::size_t pos = 0;
  // EOF leaves `pos` where it is, which is why unget must not step back for it. The cast keeps a
  // byte of value 255 distinct from EOF.
  int get() { return pos < text.size() ? static_cast<unsigned char>(text[pos++]) : EOF; }
  void unget(int c) {
    if (c != EOF) --pos;
  }
  static bool exhausted() { return false; }
};

// The word after a "$": blanks skipped, then up to 64 non-blank characters.
template <class Source> std::string read_group_word(Source& in) {
  // "$ abc" and "$abc" both give "abc"; a "$" at the end of a line gives an empty word. Only white
  // space ends the word, so "$end$abc" is the single word "end$abc".
  int c = in.get();
  while (is_blank(c)) c = in.get();
  std::string word;
  while (c != EOF && !is_space(c) && word.size() < max_name) {
    word.push_back(static_cast<char>(c));
    c = in.get();
  }
  in.unget(c);
  return lower(word);
}

// Returns 0 with the source just after the wanted name, else 1. With `search` it passes over
// everything up to a matching "$name"; without it the next non-space character must already be the
// "$". A mismatching word has been consumed by then, while a character other than "$" is put back.
template <class Source> int find_group(Source& in, std::string_view name, bool search) {
  const std::string wanted = lower(name);
  if (!search) {
    int c = in.get();
    while (is_space(c)) c = in.get();
    if (c != '$') {
      in.unget(c);
      return 1;
    }
    return read_group_word(in) == wanted ? 0 : 1;
  }
  for (;;) {
    int c = in.get();
    while (c != EOF && c != '$' && !in.exhausted()) c = in.get();
    // Tested ahead of EOF, so that a stream which never ends stops the run instead of being
    // scanned forever.
    if (in.exhausted())
      mp_fatal("*** error : no '$%s' in the first %lld MB of the input\n", wanted.c_str(),
               static_cast<long long>(grp_max_input_bytes >> 20));
    if (c == EOF) return 1;
    if (read_group_word(in) == wanted) return 0;
  }
}

// Parser of the body of one group occurrence, held in memory.
class group_parser {
public:
  // The text and the key table are referred to, not copied, and must live as long as the parser;
  // the group name is copied.
  group_parser(const std::string& text, std::string_view group, std::span<const grp_key> keys)
      : in_{text}, text_(text), group_(group), keys_(keys) {}

  // Reads every occurrence of the group.
  void read_all() {
    while (find_group(in_, group_, true) == 0) {
      // read_items must stop in front of the "$" for the "$end" test to succeed. A later
      // occurrence of the group writes over the values of an earlier one and leaves the keys it
      // does not name alone.
      read_items();
      if (find_group(in_, "end", false) != 0)
        mp_fatal("*** error in '$%s' : '$end' not found\n", group_.c_str());
    }
  }

private:
  // The one reading position, advanced by all the methods below, some of them through `pos`
  // directly.
  text_source in_;
  const std::string& text_;
  std::string group_;
  std::span<const grp_key> keys_;

  void skip_space() {
    while (in_.pos < text_.size() && is_space(text_[in_.pos])) ++in_.pos;
  }
  void skip_blanks() {
    while (in_.pos < text_.size() && is_blank(text_[in_.pos])) ++in_.pos;
  }
  int peek() const {
    return in_.pos < text_.size() ? static_cast<unsigned char>(text_[in_.pos]) : EOF;
  }

  // "$" is included so that "$end" may follow a value or key without a space.
  static bool ends_token(int c) {
    return c == EOF || is_space(c) || c == '(' || c == ')' || c == '=' || c == '$';
  }

  // An empty result means that the end of the text or one of ( ) = $ stands next; that character
  // is not consumed.
  std::string read_token() {
    skip_space();
    std::string token;
    while (!ends_token(peek())) token.push_back(static_cast<char>(in_.get()));
    return lower(token);
  }

  // A key may be shortened to any leading part, and the first fit in table order wins. With
  // "maxit" listed before "max", the token "max" selects "maxit", so the shorter name has to come
  // first. Names in the table must be lower case, as tokens are.
  const grp_key* match(const std::string& token) const {
    for (const grp_key& key : keys_)
      if (std::string_view(key.name).starts_with(token)) return &key;
    return nullptr;
  }

  void read_items() {
    for (;;) {
      const std::string token = read_token();
      // Must precede match, since an empty token is a prefix of every name. A stray "=" or "("
      // also ends the items here, and read_all then reports the missing "$end".
      if (token.empty()) return;
      const grp_key* key = match(token);
      if (!key) mp_fatal("*** error in '$%s' : unknown name %s\n", group_.c_str(), token.c_str());
      if (key->type == grp_string)
        read_string(*key, token);
      else
        read_numbers(*key, token);
    }
  }

  // Length of a decimal number at the current position (0 if there is
  // none): sign, digits, and for doubles a fraction and an exponent.
  std::size_t number_length(bool floating) const {
    // Measures without moving the position. "1.5e3" gives 5 as a double; "1e+" gives 1, because an
    // exponent without digits is not taken; a lone "." gives 0. As an integer "2.5" gives 1, and
    // the ".5" left over is then read as a key name.
    std::size_t i = in_.pos;
    auto digit = [&](std::size_t k) {
      return k < text_.size() && std::isdigit(static_cast<unsigned char>(text_[k]));
    };
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    std::size_t digits = 0;
    while (digit(i)) ++i, ++digits;
    if (floating) {
      if (i < text_.size() && text_[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++digits;
      }
      if (digits > 0 && i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
        if (digit(j)) {
          while (digit(j)) ++j;
          i = j;
        }
      }
    }
    return digits > 0 ? i - in_.pos : 0;
  }

  // Reads one number into element `index`; false when none stands here.
  bool read_number(const grp_key& key, int index, const std::string& token) {
    const std::size_t length = number_length(key.type == grp_double);
    if (length == 0) return false;
    // Cutting out the measured characters keeps strtod from accepting forms that number_length
    // does not, such as hexadecimal or "inf".
    const std::string number = text_.substr(in_.pos, length);
    in_.pos += length;
    // strtoll sets errno on failure but does not clear it on success, so an old ERANGE would look
    // like an overflow here.
    errno = 0;
    if (key.type == grp_int) {
      const long long v = std::strtoll(number.c_str(), nullptr, 10);
      if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        mp_fatal("*** error in '$%s' reading variable '%s'\n", group_.c_str(), token.c_str());
      static_cast<int*>(key.destination)[index] = static_cast<int>(v);
    } else {
      // A number too large for a double (1e999) would be read as infinity;
      // one too small to hold (1e-999) is zero, which is what was meant.
      const double v = std::strtod(number.c_str(), nullptr);
      if (!std::isfinite(v))
        mp_fatal("*** error in '$%s' reading variable '%s'\n", group_.c_str(), token.c_str());
      static_cast<double*>(key.destination)[index] = v;
    }
    return true;
  }

  // Elements are counted from 1 in the input: "a(3)=7 8" sets `first` to 3 and writes indices 2
  // and 3 of the destination, if `count` is at least 4.
  void read_numbers(const grp_key& key, const std::string& token) {
    int first = 1;
    skip_space();
    if (peek() == '(') {
      in_.get();
      skip_blanks();
      const std::size_t length = number_length(false);
      const std::size_t start = in_.pos;
      in_.pos += length;
      if (length == 0 || peek() != ')')
        mp_fatal("*** error in '$%s' reading variable '%s'\n", group_.c_str(), token.c_str());
      in_.get();
      first = std::atoi(text_.substr(start, length).c_str());
      // A start index outside the destination is refused, never written.
      if (first < 1 || first > key.count)
        mp_fatal("*** error in '$%s' reading variable '%s'\n", group_.c_str(), token.c_str());
    }
    skip_space();
    if (peek() != '=') return; // no value: the key keeps its default
    in_.get();
    skip_space();
    // The list goes on while numbers follow and elements remain (a key may
    // have no element at all, e.g. orbitals of an empty basis); after each
    // number a run of blanks, commas and line ends is skipped. Whatever
    // stopped the list is read as the next key.
    for (int index = first - 1; index < key.count; ++index) {
      // With no number after "=", nothing is written. Numbers beyond `count` are not skipped: for
      // two elements, "=1 2 3" leaves "3" to be looked up as a key.
      if (!read_number(key, index, token)) return;
      // A run of separators counts as one, so "1,,2" fills two neighbouring elements and leaves no
      // gap.
      while (in_.pos < text_.size() && (is_space(text_[in_.pos]) || text_[in_.pos] == ','))
        ++in_.pos;
    }
  }

  // Unlike for numbers, the "=" may be missing, and the next word is then the value. Quotes
  // enclose a value only after "=". The value keeps its case.
  void read_string(const grp_key& key, const std::string& token) {
    skip_space();
    const bool equals = peek() == '=';
    if (equals) {
      in_.get();
      skip_space();
    }
    std::string value;
    if (equals && peek() == '"') {
      in_.get();
      // The quoted text runs to the next quote, across spaces and line ends; there is no escape
      // for a quote inside it.
      const std::size_t close = text_.find('"', in_.pos);
      if (close == std::string::npos)
        mp_fatal("*** error in '$%s' reading variable '%s'\n", group_.c_str(), token.c_str());
      value = text_.substr(in_.pos, close - in_.pos);
      in_.pos = close + 1;
    } else {
      if (peek() == EOF)
        mp_fatal("*** error in '$%s' reading variable '%s'\n", group_.c_str(), token.c_str());
      while (peek() != EOF && !is_space(peek())) value.push_back(static_cast<char>(in_.get()));
      // Reached with a leading quote only when "=" was missing; the value is then empty.
      if (!value.empty() && value[0] == '"') value.clear();
    }
    // `count` is the size of the destination in characters, terminator included: a count of 8
    // holds 7 characters.
    if (value.size() + 1 > static_cast<std::size_t>(key.count))
      mp_fatal("*** error in '$%s' : value of '%s' longer than %d characters\n", group_.c_str(),
               token.c_str(), key.count - 1);
    std::memcpy(key.destination, value.c_str(), value.size() + 1);
  }
};

} // namespace

// Starts at the stream's current position and, on success, leaves it just after the name, so the
// caller can read the group's body itself.
int grp_find(std::FILE* stream, std::string_view name, bool search) {
  stream_source in{stream};
  return find_group(in, name, search);
}

std::string grp_read_text(std::FILE* stream, std::string_view what) {
  std::string text;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
    // Checked before the append, so the text held never exceeds the limit.
    if (static_cast<std::int64_t>(text.size() + n) > grp_max_input_bytes)
      mp_fatal("*** error in %.*s : input longer than %lld MB\n", static_cast<int>(what.size()),
               what.data(), static_cast<long long>(grp_max_input_bytes >> 20));
    text.append(chunk, n);
  }
  return text;
}

// Rewinding makes the result independent of earlier reads, so groups can be asked for in any
// order. A group that is absent is no error: its destinations keep their values.
void grp_read(std::FILE* stream, std::string_view group, std::span<const grp_key> keys) {
  std::rewind(stream);
  const std::string name = lower(group);
  const std::string text = grp_read_text(stream, "'$" + name + "'");
  group_parser parser(text, name, keys);
  parser.read_all();
}

namespace {

std::string key_name(std::string_view key, int element) {
  std::string name(key);
  if (element > 0) name += "(" + std::to_string(element) + ")";
  return name;
}

// %g with enough digits to tell the value from the bound it passed.
std::string real_text(double value) {
  // The longest result, such as "-1.23456789012e-308", has 19 characters and fits with its
  // terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", value);
  return text;
}

} // namespace

// The views need not be terminated, hence the explicit lengths. Element 0 names the key alone,
// element 3 gives "key(3)".
void grp_refuse(std::string_view group, std::string_view key, int element, std::string_view value,
                std::string_view allowed) {
  mp_fatal("*** error in '$%.*s' : %s=%.*s (allowed: %.*s)\n", static_cast<int>(group.size()),
           group.data(), key_name(key, element).c_str(), static_cast<int>(value.size()),
           value.data(), static_cast<int>(allowed.size()), allowed.data());
}

// Both bounds are allowed values; `note` is only appended to the message.
void grp_check_int(std::string_view group, std::string_view key, int element, std::int64_t value,
                   std::int64_t lo, std::int64_t hi, std::string_view note) {
  if (value >= lo && value <= hi) return;
  std::string allowed = std::to_string(lo) + " to " + std::to_string(hi);
  if (!note.empty()) allowed += " " + std::string(note);
  grp_refuse(group, key, element, std::to_string(value), allowed);
}

void grp_check_flag(std::string_view group, std::string_view key, int element, std::int64_t value) {
  if (value == 0 || value == 1) return;
  grp_refuse(group, key, element, std::to_string(value), "0 or 1");
}

void grp_check_real(std::string_view group, std::string_view key, int element, double value,
                    const grp_real_range& range) {
  // Written as conditions to be met, so a NaN fails both and is refused. An open bound 0 and a
  // closed bound 1 are reported as "0 < key <= 1".
  const bool above = range.lo_kind == grp_bound::open ? value > range.lo : value >= range.lo;
  const bool below = range.hi_kind == grp_bound::open ? value < range.hi : value <= range.hi;
  if (above && below) return;
  const std::string name(key);
  std::string allowed = real_text(range.lo) + (range.lo_kind == grp_bound::open ? " < " : " <= ") +
                        name + (range.hi_kind == grp_bound::open ? " < " : " <= ") +
                        real_text(range.hi);
  if (!range.unit.empty()) allowed += " " + std::string(range.unit);
  grp_refuse(group, key, element, real_text(value), allowed);
}

// Works in place on text that must be writable and terminated.
void grp_lower_case(char* text) {
  for (; *text; ++text) *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

void grp_upper_case(char* text) {
  for (; *text; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

} // namespace molvane
