/*
 * Turns the text group $nddo into a table of element records indexed by atomic number, stores that
 * table, prints it back as text and hands out pointers to single parameters by name. Reading goes
 * through a scanner, which owns the text and one position in it, and a reader, which asks for the
 * keys in a fixed order and checks each value before later steps rely on it. The writer repeats
 * that key order and the reader's comma rules, so a change to the format has to be made in both.
 * Model word 0 below zero marks an element that was not read.
 */
#include "semiempirical/nddo/nddo_data.h"

#include "chem/elements.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

// The cast is needed because isspace is undefined for a negative char, which a byte above 127 can
// be.
bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The group body scanned item by item; every failure names the element and the key.
class nddo_scanner {
public:
  nddo_scanner(std::string text, std::size_t start) : text_(std::move(text)), pos_(start) {}

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  bool at_end() {
    skip_space();
    return pos_ >= text_.size();
  }
  char peek() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  // " <name> =": the name, then an equals sign, blanks allowed around both.
  bool key(const char* name) {
    // The position is saved before blanks are skipped and restored on a mismatch, so an optional
    // key can be tried and the next key still starts from the same place. The equals sign keeps a
    // short name from matching the start of a longer one: asking for "a" at "ah = 1" fails.
    const std::size_t start = pos_;
    skip_space();
    const std::size_t n = std::strlen(name);
    if (text_.compare(pos_, n, name) == 0) {
      pos_ += n;
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == '=') {
        ++pos_;
        return true;
      }
    }
    pos_ = start;
    return false;
  }
  // "," after white space (a format " ,"), or directly (a format ",") when `tight`.
  bool comma(bool tight = false) {
    const std::size_t start = pos_;
    if (!tight) skip_space();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      return true;
    }
    pos_ = start;
    return false;
  }
  bool integer(int& value) {
    skip_space();
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    errno = 0;
    // The range is tested on the long because it may be wider than int, and the cast would then
    // change a large number. On failure value keeps its old content and the position stays at the
    // text that could not be read, where found() picks it up for the message.
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    pos_ += static_cast<std::size_t>(end - begin);
    return true;
  }
  bool real(double& value) {
    skip_space();
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin) return false;
    value = v;
    pos_ += static_cast<std::size_t>(end - begin);
    return true;
  }
  // A comma-separated list of at most `room` values after its key.
  template <class T, class F> int list(T* out, int room, bool tight, F&& read_one) {
    // Returns how many values were read, 0 if there is no first one. A comma with no value behind
    // it is given back: "1,2,x" with room for 4 returns 2 and leaves ",x". Values beyond the room
    // also stay in the text, so the next expected key fails on them.
    int n = 0;
    if (!read_one(out[0])) return 0;
    for (n = 1; n < room; ++n) {
      const std::size_t start = pos_;
      if (!comma(tight) || !read_one(out[n])) {
        pos_ = start;
        break;
      }
    }
    return n;
  }
  // A list whose commas follow the values directly when `tight` (the formats "%d, %d" of na and
  // nc, so that a core list on the next line, which begins with a comma, is not taken in).
  int ints(int* out, int room, bool tight = false) {
    return list(out, room, tight, [this](int& v) { return integer(v); });
  }
  int reals(double* out, int room) {
    return list(out, room, false, [this](double& v) { return real(v); });
  }
  // The next word (up to white space).
  std::string word() {
    skip_space();
    std::size_t end = pos_;
    while (end < text_.size() && !is_space(text_[end])) ++end;
    std::string w = text_.substr(pos_, end - pos_);
    pos_ = end;
    return w;
  }
  // What stands at the current position, for a message: the rest of the line, at most 40
  // characters.
  std::string found() {
    skip_space();
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] != '\n' && end - pos_ < 40) ++end;
    return pos_ >= text_.size() ? std::string("end of file") : text_.substr(pos_, end - pos_);
  }

private:
  std::string text_;
  std::size_t pos_;
};

// Reads the header once (model, ng, na) and then element blocks until "$end"; the header values
// are copied into each element's record. Apart from the optional rows the keys must appear in
// exactly the order of the calls. Every rejected value ends in fail(), which does not return, so
// the code after a check can rely on it.
class nddo_reader {
public:
  nddo_reader(nddo_scanner& s, nddo_element_record* data) : s_(s), d_(data) {}

  void read() {
    int model[3], ng = 0, na[3];
    expect("model");
    if (s_.ints(model, 3) != 3) fail("model", "three integers");
    expect("ng");
    if (!s_.integer(ng)) fail("ng", "an integer");
    expect("na");
    if (s_.ints(na, 3, true) != 3) fail("na", "three integers");
    if (ng < 1 || ng > 4) fail("ng", "1 to 4 rows of br", std::to_string(ng));
    for (int k = 0; k < 3; ++k)
      if (na[k] < 2 || na[k] > 4) fail("na", "2, 3 or 4 Gaussians", std::to_string(na[k]));
    std::printf(" model=%d,%d,%d na=%d,%d,%d\n", model[0], model[1], model[2], na[0], na[1], na[2]);
    for (;;) {
      if (s_.at_end()) fail("$end", "\"$end\" or \"atom\"");
      if (s_.peek() == '$') {
        std::string w = s_.word();
        grp_lower_case(w.data());
        if (w == "$end") break;
        // Makes fail() name the header instead of the last element read, since the bad word
        // belongs to no element.
        z_ = -1;
        fail("atom", "\"$end\" or \"atom\"", w);
      }
      element(model, ng, na);
    }
    std::printf("\n");
  }

private:
  nddo_scanner& s_;
  nddo_element_record* d_;
  int z_ = 0; // element being read, 0 in the header

  [[noreturn]] void fail(const char* key, const char* wanted, const std::string& text = {}) {
    const std::string where = z_ > 0 ? "atom=" + std::to_string(z_) + " (" + elem_symbol(z_) + ")"
                                     : std::string("header");
    // A caller passes text when the offending value has already been consumed; otherwise the
    // message quotes what stands at the current position.
    mp_fatal("\n nddo data, %s, key '%s': found '%s' (expected %s)\n", where.c_str(), key,
             text.empty() ? s_.found().c_str() : text.c_str(), wanted);
  }
  void expect(const char* key) {
    if (!s_.key(key)) fail(key, (std::string("\"") + key + " =\"").c_str());
  }
  // A row of exactly L+1 values.
  void row(const char* key, double* out, int L) {
    expect(key);
    // Asks for up to 4 values even when L is smaller, so that a surplus is noticed: with L = 1,
    // "1,2,3" counts 3 instead of 2 and is refused.
    if (s_.reals(out, 4) != L + 1)
      fail(key, ("exactly " + std::to_string(L + 1) + " values").c_str());
  }
  // An optional row of at most L+1 values over the defaults already in `out`.
  void optional_row(const char* key, double* out, int L) {
    if (!s_.key(key)) return;
    // Goes through a local array so that only the values given replace defaults: for L = 2, a
    // single value in "aq" sets aq[0], and aq[1] and aq[2] keep the values taken from av.
    double v[4];
    const int n = s_.reals(v, 4);
    if (n < 1 || n > L + 1) fail(key, ("1 to " + std::to_string(L + 1) + " values").c_str());
    std::copy(v, v + n, out);
  }

  void element(const int model[3], int ng, const int na[3]) {
    // Stays 0 until the atomic number has been checked, because fail() looks up an element symbol
    // for any positive z_.
    z_ = 0;
    expect("atom");
    int z = 0;
    if (!s_.integer(z)) fail("atom", "an atomic number");
    if (z < 1 || z > 54) fail("atom", "an atomic number 1..54", std::to_string(z));
    z_ = z;
    // A second block for the same atomic number writes over the same record.
    nddo_element_record& e = d_[z];
    int L = 0;
    expect("L");
    if (!s_.integer(L)) fail("L", "an integer");
    if (L < 0 || L > 3) fail("L", "0 to 3", std::to_string(L));
    e.L = L;
    int ne[4] = {};
    expect("ne");
    // More than L+1 occupations are accepted but the surplus is dropped: with L = 1, "2,4,0" keeps
    // 2 and 4, and nval becomes 6.
    if (s_.ints(ne, 4) < std::max(1, L + 1))
      fail("ne", ("at least " + std::to_string(L + 1) + " values").c_str());
    std::fill(e.ne, e.ne + 4, 0);
    std::copy(ne, ne + L + 1, e.ne);
    int nr[4] = {};
    expect("nr");
    if (s_.ints(nr, 4) != L + 1)
      fail("nr", ("exactly " + std::to_string(L + 1) + " values").c_str());
    std::fill(e.nr, e.nr + 4, 0);
    for (int l = 0; l <= L; ++l) {
      if (nr[l] <= l || nr[l] > 7)
        fail("nr",
             ("a principal quantum number above l = " + std::to_string(l) + " and at most 7")
                 .c_str(),
             std::to_string(nr[l]));
      e.nr[l] = nr[l];
    }
    // The text counts rows of br from 1 and the record from 0; without the key the first row is
    // used.
    int kg = 1;
    if (s_.key("kg") && !s_.integer(kg)) fail("kg", "an integer");
    if (kg < 1 || kg > ng)
      fail("kg", ("a row 1.." + std::to_string(ng)).c_str(), std::to_string(kg));
    expect("E0");
    if (!s_.real(e.E0)) fail("E0", "a real number");

    // Clears all four entries of every row first, so that those above L are 0 and the optional bh
    // and cw default to 0 when absent.
    for (double* f : {e.h, e.ah, e.bh, e.at, e.ct, e.au, e.av, e.ap, e.aq, e.br[0], e.br[1],
                      e.br[2], e.br[3], e.cq, e.cw, e.bw, e.a0, e.f0})
      std::fill(f, f + 4, 0.0);
    row("h", e.h, L);
    row("ah", e.ah, L);
    optional_row("bh", e.bh, L);
    row("at", e.at, L);
    row("ct", e.ct, L);
    row("au", e.au, L);
    row("av", e.av, L);
    row("ap", e.ap, L);
    // Must follow the av row, whose values are the defaults for aq.
    std::copy(e.av, e.av + L + 1, e.aq);
    optional_row("aq", e.aq, L);

    expect("br");
    if (!s_.real(e.br[0][0])) fail("br", "a real number");
    // All rows of br form one comma-separated list. The value at [0][0] is already read, so l
    // starts at 1 in the first row and at 0 in later ones.
    for (int g = 0, l = 1; g < ng; ++g, l = 0) {
      for (; l <= L; ++l)
        if (!s_.comma() || !s_.real(e.br[g][l])) {
          // The list may end only between rows, and the missing rows then repeat the last one.
          // With L = 1 and ng = 3, "1,2,3,4" gives the rows 1,2 and 3,4 and 3,4, while "1,2,3"
          // stops at value 2 of row 2. Setting g to ng ends the outer loop.
          if (l == 0 && g >= 1) {
            for (int r = g; r < ng; ++r) std::copy(e.br[r - 1], e.br[r - 1] + 4, e.br[r]);
            g = ng;
            break;
          }
          fail("br",
               ("value " + std::to_string(l + 1) + " of row " + std::to_string(g + 1)).c_str());
        }
    }

    row("cq", e.cq, L);
    // The default of bw is 2 rather than 0, so it is filled in after the general clearing and
    // before the optional row.
    std::fill(e.bw, e.bw + L + 1, 2.0);
    optional_row("cw", e.cw, L);
    optional_row("bw", e.bw, L);
    row("a0", e.a0, L);
    row("f0", e.f0, L);

    int nc[4] = {};
    expect("nc");
    if (s_.ints(nc, 4, true) < 1) fail("nc", "at least one count");
    for (int l = 0; l < 4; ++l)
      if (nc[l] < 0 || nc[l] > 6) fail("nc", "counts 0 to 6", std::to_string(nc[l]));
    std::copy(nc, nc + 4, e.nc);
    for (int l = 0; l < 4; ++l) {
      std::fill(e.ac[l], e.ac[l] + 6, 0.0);
      std::fill(e.ec[l], e.ec[l] + 6, 0.0);
      for (int k = 0; k < nc[l]; ++k) {
        // The core shells of one l are the nc[l] shells just below the valence shell; an l above L
        // counts down from nr[L]. With nr = 3 and l = 1, one core shell is n = 2 and passes, while
        // two would begin at n = 1, which is not above l, and are refused.
        const int n = (l <= L ? nr[l] : nr[L]) - nc[l] + k;
        if (n <= l)
          fail("nc", ("core shells of l = " + std::to_string(l) + " above n = l").c_str(),
               "n = " + std::to_string(n));
      }
    }
    core_list("ac", e.ac, nc, false);
    core_list("ec", e.ec, nc, true);

    e.nbf = (L + 1) * (L + 1);
    e.nval = 0;
    for (int l = 0; l <= L; ++l) e.nval += e.ne[l];
    // Counts core functions, not electrons: nc = 2,1 gives 2 + 3 = 5.
    e.ncf = 0;
    for (int l = 0; l < 4; ++l) e.ncf += (2 * l + 1) * nc[l];
    e.kg = kg - 1;
    e.ng = ng;
    std::copy(model, model + 3, e.model);
    // The words are stored rotated: "na=2,3,4" becomes 3,4,2 in the record. The writer therefore
    // prints them through nddo_na and not straight from the array.
    for (int k = 0; k < 3; ++k) e.na[(k + 2) % 3] = na[k];
    std::printf(" %s", elem_symbol(z));
  }

  void core_list(const char* key, double (*out)[6], const int nc[4], bool energy) {
    for (int l = 0; l < 4; ++l)
      for (int k = 0; k < nc[l]; ++k) {
        // The key stands only before the first s value. With nc = 0,1 both lists begin with a bare
        // comma, just as the writer prints them, and with no core shells at all neither key is
        // read.
        const bool ok = l == 0 && k == 0 ? s_.key(key) : s_.comma();
        if (!ok || !s_.real(out[l][k]))
          fail(key, ("value " + std::to_string(k + 1) + " of l = " + std::to_string(l)).c_str());
        if (energy && out[l][k] > 0) fail(key, "core energies <= 0", std::to_string(out[l][k]));
      }
  }
};

// The selectable parameters: name and offset (in doubles) within an element record.
struct param_name {
  std::string name;
  int offset;
};

// Built once, on the first call. The rows a0 and f0 are not in the table, so they cannot be
// selected by name.
const std::vector<param_name>& param_table() {
  static const std::vector<param_name> table = [] {
    std::vector<param_name> t;
    static const nddo_element_record r{};
    // The offset is measured on a dummy record in units of double, so it applies to any element's
    // record once that is addressed as doubles.
    auto at = [](const double* f) {
      return static_cast<int>(f - reinterpret_cast<const double*>(&r));
    };
    t.push_back({"e0", at(&r.E0)});
    for (int l = 0; l < 4; ++l) t.push_back({"h" + std::to_string(l), at(&r.h[l])});
    const std::pair<const char*, const double*> rows[] = {
        {"ah", r.ah}, {"at", r.at}, {"ct", r.ct}, {"au", r.au}, {"av", r.av}, {"aq", r.aq},
        {"bh", r.bh}, {"cq", r.cq}, {"ap", r.ap}, {"cw", r.cw}, {"bw", r.bw}};
    for (const auto& [name, field] : rows)
      for (int l = 0; l < 4; ++l) t.push_back({name + std::to_string(l), at(field + l)});
    for (int l = 0; l < 4; ++l) t.push_back({"br" + std::to_string(l), at(&r.br[0][l])});
    // The colon keeps the row number apart from the atomic number before it: "6:1br0" is element
    // 6, row 1, while "61br0" would be read as element 61. Row 1 has the same offsets as the plain
    // br names.
    for (int g = 0; g < 4; ++g)
      for (int l = 0; l < 4; ++l)
        t.push_back({":" + std::to_string(g + 1) + "br" + std::to_string(l), at(&r.br[g][l])});
    // Each l has 6 slots, and the digits are l and n, with n starting at l + 1: "ac12" is offset 6
    // from the start of ac, the first slot of l = 1.
    for (const auto& [name, field] : {std::pair{"ac", &r.ac[0][0]}, std::pair{"ec", &r.ec[0][0]}})
      for (int l = 0, top[4] = {6, 6, 5, 4}; l < 4; ++l)
        for (int n = l + 1; n <= top[l]; ++n)
          t.push_back(
              {name + std::to_string(l) + std::to_string(n), at(field + 6 * l + n - l - 1)});
    return t;
  }();
  return table;
}

} // namespace

void nddo_read_group(std::FILE* stream, nddo_element_record* data) {
  std::memset(data, 0, nddo_data_bytes);
  // Zero could pass for a real model word, so -1 marks the elements that the group does not
  // contain.
  for (int z = 0; z < nddo_elements; ++z) std::fill(data[z].model, data[z].model + 3, -1);
  std::rewind(stream);
  if (grp_find(stream, "nddo", true) != 0) mp_fatal("\n nddo data: no group '$nddo'\n");
  // Has to be taken before the rewind. It is a byte position in the stream and is used as an index
  // into the text read from the beginning, so that text must keep the file's byte positions.
  const long start = std::ftell(stream);
  std::rewind(stream);
  nddo_scanner scanner(grp_read_text(stream, "'$nddo'"),
                       static_cast<std::size_t>(std::max(start, 0L)));
  nddo_reader(scanner, data).read();
}

void nddo_read_data_file(const char* path, const char* record_name) {
  const bool main_input = path[0] == 0;
  std::printf("\n nddo data file: '%s'\n", path);
  std::FILE* stream = main_input ? stdin : std::fopen(path, "r");
  if (!stream) mp_fatal("\n file '%s'?\n", path);
  mem_array<nddo_element_record> buffer(nddo_elements);
  nddo_read_group(stream, buffer.data());
  // With an empty path the group came from stdin, which stays open for whatever reads it next.
  if (!main_input) std::fclose(stream);
  dic_write(record_name, 0, buffer.data(), nddo_data_bytes);
  std::fflush(stdout);
}

void nddo_write_data_file(const nddo_element_record* data, const char* first_line) {
  auto values = [](const char* key, const double* v, int n) {
    std::printf("%s", key);
    for (int i = 0; i < n; ++i) std::printf(i ? ",%11.8lf" : "%11.8lf", v[i]);
    std::printf("\n");
  };
  std::printf("%s\n", first_line);
  // The header is printed once, from the first element present, because the reader gave the same
  // model, ng and na to every element.
  for (int z = 1; z < nddo_elements; ++z)
    if (data[z].model[0] >= 0) {
      const nddo_element_record& e = data[z];
      std::printf("model=%d,%d,%d\n", e.model[0], e.model[1], e.model[2]);
      std::printf("ng=%d\n", e.ng);
      std::printf("na=%d,%d,%d\n", nddo_na(e, 0), nddo_na(e, 1), nddo_na(e, 2));
      break;
    }
  for (int z = 1; z < nddo_elements; ++z) {
    const nddo_element_record& e = data[z];
    if (e.model[0] < 0) continue;
    const int n = e.L + 1;
    std::printf("\natom=%d\n", z);
    std::printf("L=%d", e.L);
    std::printf(" ne=%d", e.ne[0]);
    for (int l = 1; l <= e.L; ++l) std::printf(",%d", e.ne[l]);
    std::printf(" nr=");
    for (int l = 0; l <= e.L; ++l) std::printf(l ? ",%d" : "%d", e.nr[l]);
    std::printf("\nkg=%d\n", e.kg + 1);
    std::printf("E0=%11.8lf\n", e.E0);
    values("h =", e.h, n);
    values("ah=", e.ah, n);
    values("bh=", e.bh, n);
    values("at=", e.at, n);
    values("ct=", e.ct, n);
    values("au=", e.au, n);
    values("av=", e.av, n);
    values("ap=", e.ap, n);
    values("aq=", e.aq, n);
    for (int g = 0; g < e.ng; ++g) {
      std::printf("%s", g ? "   " : "br=");
      // Each row but the last ends in a comma, so that the reader sees one continuous list across
      // the lines.
      for (int l = 0; l < n; ++l)
        std::printf("%11.8lf%s", e.br[g][l], g == e.ng - 1 && l == n - 1 ? "" : ",");
      std::printf("\n");
    }
    values("cq=", e.cq, n);
    values("cw=", e.cw, n);
    values("bw=", e.bw, n);
    values("a0=", e.a0, n);
    values("f0=", e.f0, n);
    // m is the highest l with core shells; counts after it are left out, and the reader takes them
    // as 0. Without any core shells "nc=0" is printed.
    int m = 0;
    for (int l = 0; l < 4; ++l)
      if (e.nc[l] != 0) m = l;
    std::printf("nc=");
    for (int l = 0; l <= m; ++l) std::printf(l ? ",%d" : "%d", e.nc[l]);
    std::printf("\n");
    for (const auto& [key, list] : {std::pair{"ac=", e.ac}, std::pair{"ec=", e.ec}}) {
      for (int l = 0; l <= m; ++l)
        for (int k = 0; k < e.nc[l]; ++k)
          std::printf("%s%11.8lf", l == 0 && k == 0 ? key : ",", list[l][k]);
      std::printf("\n");
    }
  }
  std::printf("\n$end\n");
  std::fflush(stdout);
}

// Fills refs with addresses inside data, so they stay valid only as long as that table does;
// writing through them changes the records directly.
int nddo_param_select(double** refs, int capacity, nddo_element_record* data,
                      const char* const* names, int count) {
  const std::vector<param_name>& table = param_table();
  int held = 0;
  for (int i = 0; i < count; ++i) {
    const char* name = names[i];
    char* rest = nullptr;
    errno = 0;
    // Parsed as an integer because a floating-point parser would take "6e0" as one number instead
    // of element 6 and parameter "e0".
    const long z = std::strtol(name, &rest, 10);
    if (rest == name || errno == ERANGE || z < 1 || z > 54) return -i;
    double* base = reinterpret_cast<double*>(&data[z]);
    for (const param_name& p : table) {
      // A bare atomic number selects the whole table for that element, 95 different values from 99
      // names.
      if (*rest != 0 && p.name != rest) continue;
      double* address = base + p.offset;
      // An address already held is skipped before the capacity test, so "6br0" together with
      // "6:1br0" takes one place and a repeated name does not stop the run when refs is full.
      if (std::find(refs, refs + held, address) != refs + held) continue;
      if (held == capacity)
        mp_fatal("\n nddo parameters: '%s' selects more than the %d values the fit can vary\n",
                 name, capacity);
      refs[held++] = address;
    }
  }
  return held;
}

} // namespace molvane
