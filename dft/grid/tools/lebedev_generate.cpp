// Writes the orbit table of the Lebedev sets from the data file.
//
// Usage: lebedev_generate DATA OUTPUT
//
// DATA holds one orbit a line, "size type a b v", '#' lines being comments, the orbits of each
// set together and in the published order. The numbers are copied into OUTPUT (C++) as they are
// written, so the table holds exactly the published digits. The file is checked first, and any
// fault stops the build with a message naming the line: every size is one of lebedev_sizes,
// the sets come in ascending order, each once; the types of one set do not decrease; the square
// roots of the orbit formulas have non-negative arguments; the points of a set add up to its
// size and its weights to 1.
#include "dft/grid/lebedev.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct orbit {
  int type;
  std::string a, b, v; // the numbers as written
};

struct set {
  int size;
  std::vector<orbit> orbits;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "lebedev_generate: %s: %s\n", where.c_str(), what.c_str());
  std::exit(1);
}

double number(const std::string& text, const std::string& where) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || errno != 0 || !std::isfinite(v))
    fail(where, "'" + text + "' is not a number");
  return v;
}

std::vector<set> read_sets(const char* path) {
  std::ifstream in(path);
  if (!in) fail(path, "cannot open");
  std::vector<set> sets;
  std::string line;
  for (int number_of_line = 1; std::getline(in, line); ++number_of_line) {
    const std::string where = std::string(path) + ":" + std::to_string(number_of_line);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int size = 0;
    orbit o;
    std::string rest;
    if (!(fields >> size >> o.type >> o.a >> o.b >> o.v) || (fields >> rest))
      fail(where, "expected 'size type a b v'");
    if (molvane::lebedev_set_index(size) < 0) fail(where, "unknown size " + std::to_string(size));
    if (molvane::lebedev_orbit_size(o.type) == 0)
      fail(where, "unknown orbit type " + std::to_string(o.type));
    const double a = number(o.a, where), b = number(o.b, where);
    number(o.v, where);
    const double root = o.type == 4 ? 1 - 2 * a * a : o.type == 5 ? 1 - a * a : 1 - a * a - b * b;
    if (o.type >= 4 && root < 0) fail(where, "square root of a negative number");
    if (sets.empty() || sets.back().size != size) {
      if (!sets.empty() && size <= sets.back().size) fail(where, "sets out of order");
      sets.push_back({size, {}});
    } else if (o.type < sets.back().orbits.back().type) {
      fail(where, "orbit types out of order");
    }
    sets.back().orbits.push_back(o);
  }
  if (sets.size() != molvane::lebedev_sizes.size())
    fail(path, std::to_string(sets.size()) + " sets instead of " +
                   std::to_string(molvane::lebedev_sizes.size()));
  for (const set& s : sets) {
    int points = 0;
    double sum = 0;
    for (const orbit& o : s.orbits) {
      points += molvane::lebedev_orbit_size(o.type);
      sum += molvane::lebedev_orbit_size(o.type) * std::strtod(o.v.c_str(), nullptr);
    }
    const std::string where = std::string(path) + ": size " + std::to_string(s.size);
    if (points != s.size) fail(where, std::to_string(points) + " points");
    if (std::fabs(sum - 1) > 1e-14) fail(where, "weights do not sum to 1");
  }
  return sets;
}

std::string table_text(const std::vector<set>& sets, const char* data) {
  std::ostringstream out;
  out << "// Written by lebedev_generate from " << data << "; not kept in the source tree.\n"
      << "#include \"dft/grid/lebedev_table.h\"\n\nnamespace molvane {\n\n"
      << "const lebedev_set_row lebedev_set_rows[lebedev_set_count] = {\n";
  int first = 0;
  for (const set& s : sets) {
    out << "    {" << s.size << ", " << first << ", " << s.orbits.size() << "},\n";
    first += int(s.orbits.size());
  }
  out << "};\n\nconst lebedev_orbit_row lebedev_orbit_rows[" << first << "] = {\n";
  for (const set& s : sets) {
    out << "    // " << s.size << " points\n";
    for (const orbit& o : s.orbits)
      out << "    {" << o.type << ", " << o.a << ", " << o.b << ", " << o.v << "},\n";
  }
  out << "};\n\n";
  for (std::size_t k = 0; k < sets.size(); ++k)
    out << "static_assert(lebedev_sizes[" << k << "] == " << sets[k].size << ");\n";
  out << "\n} // namespace molvane\n";
  return out.str();
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lebedev_generate DATA OUTPUT\n");
    return 1;
  }
  std::ofstream out(argv[2]);
  out << table_text(read_sets(argv[1]), "data/lebedev.txt");
  if (!out) fail(argv[2], "cannot write");
  return 0;
}
