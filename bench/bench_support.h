// Pieces shared by the benchmark programs: clocks, best-of timing, the structures of bench/data
// and the reference molecules, the `$basis` groups of a basis file, and muting standard output
// while a set-up prints its summary.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace molvane::bench {

// Bohr radius in Angstrom of the benchmarks that read the reference molecules (CODATA 2014).
inline constexpr double bohr_2014 = 0.52917721067;
// The same, CODATA 2018 (the kernel benchmarks and the geometry benchmarks).
inline constexpr double bohr_2018 = 0.529177210903;
// The same, CODATA 2010 (the atomic calculations and the exchange-correlation integration).
inline constexpr double bohr_2010 = 0.52917721092;

double thread_cpu_seconds(); // CPU seconds of the calling thread
double cpu_seconds();        // CPU seconds of the process (std::clock)
double wall_seconds();       // steady clock

// Largest |v[i]|, and largest |a[i] - b[i]| over the elements of a (b at least as long), for
// the comparisons the benchmarks print.
double max_abs(const std::vector<double>& v);
double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b);

// CPU seconds (process) of the fastest of `repeats` calls of f.
template <class F> double best_cpu(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

// A structure of an xyz file: atomic numbers and Cartesian coordinates in bohr.
struct xyz_molecule {
  std::string name; // the file name without its folder
  std::vector<int> z;
  std::vector<double> xyz; // 3 per atom
  std::size_t atoms() const { return z.size(); }
  std::array<double, 3> position(std::size_t a) const {
    return {xyz[3 * a], xyz[3 * a + 1], xyz[3 * a + 2]};
  }
};

// Reads an xyz file (count, comment, "symbol x y z" in Angstrom; elements H to Ar), converting
// with `bohr_angstrom` Angstrom per bohr. An unreadable file or an unknown element stops the
// program with a message that starts with `program`.
xyz_molecule read_xyz(const std::string& path, const char* program, double bohr_angstrom);

// One shell of a basis file as listed: l, exponents and contraction coefficients.
struct basis_shell {
  int l = 0;
  std::vector<double> exps, coefs;
};

// The shells of each element in the `$basis` group of a basis file.
std::map<int, std::vector<basis_shell>> read_basis_group(const std::string& path,
                                                         const char* program);

// Runs f with standard output sent nowhere (set-up summaries between the figures).
void quietly_call(void (*f)(void*), void* data);
template <class F> void quietly(F&& f) {
  quietly_call([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

} // namespace molvane::bench
