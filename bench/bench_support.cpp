/*
 * Gives the benchmark programs their clocks, two small text-file parsers, an output mute and two
 * error norms. Each clock counts from its own origin, so only the difference of two readings of
 * the same clock is meaningful. The parsers end the process with status 1 when the file cannot be
 * opened.
 */
#include "bench/bench_support.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace molvane::bench {

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double cpu_seconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

xyz_molecule read_xyz(const std::string& path, const char* program, double bohr_angstrom) {
  static const char* symbols[] = {"H",  "He", "Li", "Be", "B",  "C", "N", "O",  "F",
                                  "Ne", "Na", "Mg", "Al", "Si", "P", "S", "Cl", "Ar"};
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", program, path.c_str());
    std::exit(1);
  }
  xyz_molecule m;
  m.name = path.substr(path.find_last_of('/') + 1);
  int n = 0;
  std::string line;
  in >> n;
  // Extraction stops before the newline, so this call finishes the count line and the next one
  // drops the comment line.
  std::getline(in, line);
  std::getline(in, line);
  for (int a = 0; a < n; ++a) {
    std::string sym;
    double x[3];
    in >> sym >> x[0] >> x[1] >> x[2];
    int z = 0;
    // The table is in order of atomic number: "C" at index 5 gives z = 6, and an unmatched symbol
    // leaves 0.
    for (int e = 0; e < 18; ++e)
      if (sym == symbols[e]) z = e + 1;
    if (z == 0) {
      std::fprintf(stderr, "%s: element %s is not in the benchmark's table\n", program,
                   sym.c_str());
      std::exit(1);
    }
    m.z.push_back(z);
    for (double v : x) m.xyz.push_back(v / bohr_angstrom);
  }
  return m;
}

std::map<int, std::vector<basis_shell>> read_basis_group(const std::string& path,
                                                         const char* program) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", program, path.c_str());
    std::exit(1);
  }
  std::string line;
  // Prefix test at column one; without such a line the stream is exhausted and the result stays
  // empty.
  while (std::getline(in, line) && line.rfind("$basis", 0) != 0) {
  }
  std::map<int, std::vector<basis_shell>> out;
  while (std::getline(in, line) && line.rfind("$end", 0) != 0) {
    std::istringstream head(line);
    int z = 0, shells = 0;
    // Lines that do not begin with two integers, such as blanks or options, are skipped.
    if (!(head >> z >> shells)) continue;
    std::vector<basis_shell> element;
    for (int s = 0; s < shells; ++s) {
      basis_shell sh;
      int n = 0;
      in >> sh.l >> n;
      for (int i = 0; i < n; ++i) {
        double e, c;
        in >> e >> c;
        sh.exps.push_back(e);
        sh.coefs.push_back(c);
      }
      element.push_back(sh);
    }
    // Consumes the rest of the last primitive's line, so the loop resumes at the next element's
    // header.
    std::getline(in, line);
    out[z] = element;
  }
  return out;
}

void quietly_call(void (*f)(void*), void* data) {
  // Text buffered earlier must reach the real output before descriptor 1 is redirected.
  std::fflush(stdout);
  const int saved = dup(1), null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  f(data);
  // Flushed while still redirected, otherwise f's buffered text would appear after the restore.
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
}

// An empty vector gives 0.
double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0;
  for (std::size_t x = 0; x < a.size(); ++x) m = std::max(m, std::fabs(a[x] - b[x]));
  return m;
}

} // namespace molvane::bench
