#include "semiempirical/forcefield/mm_data.h"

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
#include <string_view>

namespace molvane {
namespace {

enum class section { none, type, atom, bond, pair, angle, torsion1, torsion2 };

struct keyword {
  const char* text;
  section kind;
};
constexpr keyword keywords[] = {{"type", section::type},        {"atom", section::atom},
                                {"bond", section::bond},        {"pair", section::pair},
                                {"angle", section::angle},      {"torsion1", section::torsion1},
                                {"torsion2", section::torsion2}};

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The group body as text, read token by token. `pos` starts just after the group name.
class mm_parser {
public:
  mm_parser(std::string text, std::size_t start, std::string group, mmdata_record& data)
      : text_(std::move(text)), pos_(start), group_(std::move(group)), d_(data) {}

  void parse() {
    section current = section::none;
    bool keyword_seen = false;
    for (;;) {
      if (at_end()) break;
      entry_start_ = pos_;
      entry_.clear();
      const std::string token = next_token();
      if (token[0] == '#') {
        skip_comment();
        continue;
      }
      if (const section s = keyword_of(token); s != section::none) {
        if (s == section::type && keyword_seen)
          stop("\"type\" must be the first keyword of the group and come once");
        keyword_seen = true;
        current = s;
        continue;
      }
      if (current == section::type) {
        add_type(token);
        continue;
      }
      if (current == section::none) unknown_name(token);
      entry_ = std::string(section_name(current)) + " " + token;
      const int first = type_of(token);
      switch (current) {
      case section::atom: {
        mm_entry& e = d_.atom_entry[first];
        read_numbers(e, 5);
        d_.atom_given[first] = 1;
        break;
      }
      case section::bond:
        add_bond(first, next_type());
        break;
      case section::pair: {
        const int second = next_type();
        const int p = mm_pair_index(first, second);
        if (p >= mm_max_pairs)
          stop("pair entries exist for packed type indices below 512 only (this pair: " +
               std::to_string(p) + ")");
        read_numbers(d_.pair_entry[p], 3);
        break;
      }
      case section::angle: {
        const int j = next_type();
        add_angle(first, j, next_type());
        break;
      }
      case section::torsion1:
      case section::torsion2: {
        const int j = next_type();
        const int k = next_type();
        add_torsion(current == section::torsion1, first, j, k, next_type());
        break;
      }
      default:
        break;
      }
    }
    d_.ntypes = ntypes_;
    d_.nslots = mm_slots;
  }

private:
  std::string text_;
  std::size_t pos_;
  std::string group_;
  mmdata_record& d_;
  int ntypes_ = 0;
  int slot_count_[mm_max_types] = {};
  int bonds_ = 0, angles_ = 0, torsions_[2] = {0, 0};
  std::size_t entry_start_ = 0;
  std::string entry_;

  static section keyword_of(const std::string& token) {
    for (const keyword& k : keywords)
      if (token == k.text) return k.kind;
    return section::none;
  }
  static const char* section_name(section s) {
    for (const keyword& k : keywords)
      if (k.kind == s) return k.text;
    return "";
  }

  int line_of(std::size_t at) const {
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + at, '\n'));
  }

  [[noreturn]] void stop(const std::string& why) const {
    mp_fatal("\n $%s, line %d: %s%s%s\n", group_.c_str(), line_of(entry_start_), entry_.c_str(),
             entry_.empty() ? "" : ": ", why.c_str());
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // True at "$end" (which it consumes); the end of the text before it is a fault.
  bool at_end() {
    skip_space();
    if (pos_ >= text_.size()) {
      entry_start_ = pos_;
      entry_.clear();
      stop("the file ends before \"$end\"");
    }
    if (text_.size() - pos_ >= 4 && text_[pos_] == '$') {
      std::string word = text_.substr(pos_ + 1, 3);
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool ends_word =
          pos_ + 4 == text_.size() || !std::isalnum(static_cast<unsigned char>(text_[pos_ + 4]));
      if (word == "end" && ends_word) {
        pos_ += 4;
        return true;
      }
    }
    return false;
  }

  // The next token: up to white space or a "$" that does not begin it.
  std::string next_token() {
    skip_space();
    const std::size_t start = pos_;
    if (pos_ < text_.size()) ++pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != '$') ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // A further token of an entry: the group must not end inside it.
  std::string entry_token(const char* what) {
    if (at_end()) stop(std::string("the group ends where ") + what + " should stand");
    return next_token();
  }

  void skip_comment() {
    while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '$') ++pos_;
  }

  [[noreturn]] void unknown_name(const std::string& name) const {
    mp_fatal("'%s'?\n", name.c_str());
  }

  int type_of(const std::string& name) const {
    if (name.size() < mm_name_size)
      for (int t = 0; t < ntypes_; ++t)
        if (name == d_.type_name[t]) return t;
    unknown_name(name);
  }

  int next_type() {
    const std::string name = entry_token("a type name");
    entry_ += " " + name;
    return type_of(name);
  }

  void add_type(const std::string& name) {
    if (ntypes_ == mm_max_types) mp_fatal("N=%d\n", ntypes_ + 1);
    if (name.size() >= mm_name_size) {
      entry_ = "type " + name;
      stop("a type name has at most 31 characters");
    }
    std::memcpy(d_.type_name[ntypes_], name.data(), name.size());
    ++ntypes_;
  }

  // The two integers, then `values` doubles.
  void read_numbers(mm_entry& e, int values) {
    for (int k = 0; k < 2 + values; ++k) {
      const std::string token = entry_token("a number");
      const char* s = token.c_str();
      char* end = nullptr;
      errno = 0;
      bool good;
      if (k < 2) {
        const long v = std::strtol(s, &end, 10);
        good = end != s && *end == 0 && errno == 0 && v >= INT_MIN && v <= INT_MAX;
        if (good) e.ints[k] = static_cast<std::int32_t>(v);
      } else {
        const double v = std::strtod(s, &end);
        good = end != s && *end == 0;
        if (good) e.values[k - 2] = v;
      }
      if (!good)
        stop("number " + std::to_string(k + 1) + " of " + std::to_string(2 + values) + " is '" +
             token + "', not " + (k < 2 ? "an integer" : "a number"));
    }
  }

  int slot(int x, int y) const { return d_.bond_slot[x + ntypes_ * y]; }
  int bond_end(int x, int y) const { return d_.type_bonds[mm_slots * y + slot(x, y)]; }

  // Slot of the x-y bond in the list of y; the bond must have a line before this one.
  int need_slot(int x, int y) const {
    const int s = slot(x, y);
    if (s < 0)
      stop(std::string("no bond ") + d_.type_name[std::min(x, y)] + " " +
           d_.type_name[std::max(x, y)] + " on an earlier line");
    return s;
  }

  void add_bond(int i, int j) {
    if (slot(i, j) >= 0) stop("a second bond line for these two types");
    if (bonds_ == mm_max_bonds) mp_fatal("Nij=%d\n", 2 * bonds_);
    if (slot_count_[j] == mm_slots || slot_count_[i] == mm_slots) mp_fatal("M=%d\n", mm_slots);
    const int b = bonds_;
    d_.bond_slot[i + ntypes_ * j] = slot_count_[j];
    d_.bond_slot[j + ntypes_ * i] = slot_count_[i];
    d_.type_bonds[mm_slots * j + slot_count_[j]] = 2 * b;
    d_.type_bonds[mm_slots * i + slot_count_[i]] = 2 * b + 1;
    ++slot_count_[j];
    if (i != j) ++slot_count_[i];
    mm_entry& e = d_.bond_entry[b];
    read_numbers(e, 3);
    if (i > j) e.values[2] = -e.values[2];
    ++bonds_;
  }

  void add_angle(int i, int j, int k) {
    const int si = need_slot(i, j), sk = need_slot(k, j);
    if (angles_ == mm_max_angles) stop("more than 2048 angle lines");
    d_.angle_index[(mm_slots * j + si) * mm_slots + sk] = angles_;
    d_.angle_index[(mm_slots * j + sk) * mm_slots + si] = angles_;
    mm_entry& e = d_.angle_entry[angles_];
    read_numbers(e, 5);
    if (i > k) std::swap(e.values[3], e.values[4]);
    ++angles_;
  }

  void add_torsion(bool chain, int i, int j, int k, int l) {
    int& count = torsions_[chain ? 0 : 1];
    std::int32_t* index = chain ? d_.torsion1_index : d_.torsion2_index;
    auto at = [&](int end, int s1, int s2) -> std::int32_t& {
      return index[(mm_slots * end + s1) * mm_slots + s2];
    };
    if (chain) {
      const int s_ij = need_slot(i, j), s_lk = need_slot(l, k);
      need_slot(j, k);
      if (count == mm_max_torsions) stop("more than 8192 torsion1 lines");
      at(bond_end(j, k), s_lk, s_ij) = count;
      at(bond_end(k, j), s_ij, s_lk) = count;
    } else {
      const int s_ij = need_slot(i, j), s_lj = need_slot(l, j);
      need_slot(j, k);
      if (count == mm_max_torsions) stop("more than 8192 torsion2 lines");
      at(bond_end(j, k), s_lj, s_ij) = count;
      at(bond_end(j, k), s_ij, s_lj) = count;
    }
    mm_entry& e = (chain ? d_.torsion1_entry : d_.torsion2_entry)[count];
    read_numbers(e, 3);
    ++count;
  }
};

} // namespace

void mm_read_group(std::FILE* stream, const char* group, mmdata_record& data) {
  std::memset(&data, 0, sizeof data);
  std::fill(std::begin(data.bond_slot), std::end(data.bond_slot), -1);
  std::fill(std::begin(data.type_bonds), std::end(data.type_bonds), -1);
  std::fill(std::begin(data.angle_index), std::end(data.angle_index), -1);
  std::fill(std::begin(data.torsion1_index), std::end(data.torsion1_index), -1);
  std::fill(std::begin(data.torsion2_index), std::end(data.torsion2_index), -1);

  std::rewind(stream);
  if (grp_find(stream, group, true) != 0) mp_fatal("\n '%s'?\n", group);
  const long start = std::ftell(stream);
  std::rewind(stream);
  std::string text = grp_read_text(stream, std::string("'$") + group + "'");
  mm_parser parser(std::move(text), static_cast<std::size_t>(std::max(start, 0L)), group, data);
  parser.parse();
}

void mm_read_data_file(const char* path, const char* record_name) {
  const bool main_input = path[0] == 0;
  std::FILE* stream = main_input ? stdin : std::fopen(path, "r");
  if (!stream) mp_fatal("\nfile '%s'?\n", path);
  std::printf("\n mm file: '%s'\n", path);
  std::fflush(stdout);
  mem_array<mmdata_record> buffer(1);
  mm_read_group(stream, "mmdata", buffer[0]);
  if (!main_input) std::fclose(stream);
  dic_write(record_name, 0, buffer.data(), sizeof(mmdata_record));
}

void mm_write_data_file(const mmdata_record& d) {
  const int n = d.ntypes;
  const char(*name)[mm_name_size] = d.type_name;
  auto slot = [&](int x, int y) { return d.bond_slot[x + n * y]; };
  auto bond_end = [&](int x, int y) { return d.type_bonds[mm_slots * y + slot(x, y)]; };
  auto at = [](const std::int32_t* index, int end, int s1, int s2) {
    return index[(mm_slots * end + s1) * mm_slots + s2];
  };
  std::printf("$mmdata\ntype\n");
  for (int t = 0; t < n; ++t) std::printf("%-8s\n", name[t]);
  std::printf("atom\n");
  for (int t = 0; t < n; ++t) {
    if (!d.atom_given[t]) continue;
    const mm_entry& e = d.atom_entry[t];
    std::printf("%-8s %d %d %14.9lf %11.8lf %11.8lf %10.8lf %10.8lf\n", name[t], e.ints[0],
                e.ints[1], e.values[0], e.values[1], e.values[2], e.values[3], e.values[4]);
  }
  std::printf("bond\n");
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      if (slot(j, i) < 0) continue;
      const mm_entry& e = d.bond_entry[bond_end(j, i) / 2];
      std::printf("%-8s %-8s %d %d %10.8lf %10.8lf %11.8lf\n", name[j], name[i], e.ints[0],
                  e.ints[1], e.values[0], e.values[1], e.values[2]);
    }
  std::printf("angle\n");
  for (int c = 0; c < n; ++c)
    for (int k = 0; k < n; ++k) {
      if (slot(k, c) < 0) continue;
      for (int l = 0; l <= k; ++l) {
        if (slot(l, c) < 0) continue;
        const int a = d.angle_index[(mm_slots * c + slot(k, c)) * mm_slots + slot(l, c)];
        if (a < 0) continue;
        const mm_entry& e = d.angle_entry[a];
        std::printf("%-8s %-8s %-8s %d %d %10.8lf %10.8lf %10.8lf %10.8lf %10.8lf\n", name[l],
                    name[c], name[k], e.ints[0], e.ints[1], e.values[0], e.values[1], e.values[2],
                    e.values[3], e.values[4]);
      }
    }
  auto torsion_line = [&](const mm_entry& e, int a, int b, int c, int f) {
    std::printf("%-8s %-8s %-8s %-8s %d %d %10.8lf %10.8lf %10.8lf\n", name[a], name[b], name[c],
                name[f], e.ints[0], e.ints[1], e.values[0], e.values[1], e.values[2]);
  };
  std::printf("torsion1\n");
  for (int k = 0; k < n; ++k)
    for (int l = 0; l <= k; ++l) {
      if (slot(l, k) < 0) continue;
      for (int m = 0; m < n; ++m) {
        if (slot(m, k) < 0) continue;
        for (int f = 0; f < n; ++f) {
          if (slot(f, l) < 0 || (k == l && f > m)) continue;
          const int t = at(d.torsion1_index, bond_end(l, k), slot(m, k), slot(f, l));
          if (t >= 0) torsion_line(d.torsion1_entry[t], f, l, k, m);
        }
      }
    }
  std::printf("torsion2\n");
  for (int l = 0; l < n; ++l)
    for (int m = 0; m < n; ++m) {
      if (slot(m, l) < 0) continue;
      for (int f = 0; f < n; ++f) {
        if (slot(f, m) < 0) continue;
        for (int h = 0; h <= f; ++h) {
          if (slot(h, m) < 0) continue;
          const int t = at(d.torsion2_index, bond_end(m, l), slot(f, m), slot(h, m));
          if (t >= 0) torsion_line(d.torsion2_entry[t], h, m, l, f);
        }
      }
    }
  std::printf("pair\n$end\n");
}

} // namespace molvane
