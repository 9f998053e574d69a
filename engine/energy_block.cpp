/*
 * Prints the results of an energy calculation as a `$Energy` text group and, in the other
 * direction, reads given results from an input group into the records. The printing side takes
 * record names, leaves out the sections whose name is empty, and works on node 0 alone. The
 * reading side fills its buffers with a mark for "not given", lets the group overwrite them,
 * checks that energy, gradient and Hessian are complete and build on one another, and only then
 * stores them with three flags. Before storing, gradient and Hessian also pass a test that their
 * squares can be summed without overflow.
 */
#include "engine/energy_block.h"

#include "chem/records.h"

#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace molvane {
namespace {

// Marks a value the group did not give. The group reader never stores a
// NaN (it refuses values that are not finite), so no input can look absent.
constexpr double not_given = std::numeric_limits<double>::quiet_NaN();
// A NaN compares unequal even to itself, so the mark has to be tested with isnan, not with ==.
bool given_value(double x) {
  return !std::isnan(x);
}

// The record is read from its start; dic_read takes its length in bytes, hence 8 per double.
std::vector<double> read_all(std::string_view name, std::int64_t count) {
  std::vector<double> v(count);
  dic_read(name, 0, v.data(), 8 * count);
  return v;
}

// Exact comparison: one tiny non-zero value is enough for the section to be printed.
bool all_zero(const double* v, std::int64_t n) {
  return std::all_of(v, v + n, [](double x) { return x == 0.0; });
}

// Three lines of a packed 3x3 triangle: label line with one value, then two
// and three values.
void print_triangle(const char* p, const char* label, const double* v) {
  std::printf("%s %2s%15.8e\n%s   %15.8e %15.8e\n%s   %15.8e %15.8e %15.8e\n", p, label, v[0], p,
              v[1], v[2], p, v[3], v[4], v[5]);
}

void print_rows_of_three(const char* p, const double* v, std::int64_t rows) {
  for (std::int64_t r = 0; r < rows; ++r)
    std::printf("%s   %15.8e %15.8e %15.8e\n", p, v[3 * r], v[3 * r + 1], v[3 * r + 2]);
}

} // namespace

// A negative `number` gives the plain group name, otherwise it is appended with at least three
// digits (7 gives `$Energy007`). `p` is put before every line of the group, `$end` included.
void print_energy_block(std::string_view energy, std::string_view gradient,
                        std::string_view hessian, std::string_view dipole,
                        std::string_view polarizability, std::string_view dipole_derivatives,
                        std::string_view polarizability_derivatives, int atoms, const char* p,
                        int number) {
  if (!mp_master()) return;
  const std::int64_t n = 3 * std::int64_t{atoms};
  if (number < 0)
    std::printf("\n\n%s$Energy\n", p);
  else
    std::printf("\n\n%s$Energy%03d\n", p, number);
  if (!energy.empty()) std::printf("%s E=%19.12e\n", p, read_all(energy, 1)[0]);
  if (!dipole.empty()) {
    const auto d = read_all(dipole, 3);
    std::printf("%s D=%15.8e %15.8e %15.8e\n", p, d[0], d[1], d[2]);
  }
  if (!polarizability.empty()) {
    // 33 values: a packed triangle of 6, then 27 printed as nine rows of three. Each part is left
    // out when it is entirely zero.
    const auto a = read_all(polarizability, 33);
    if (!all_zero(a.data(), 6)) print_triangle(p, "A=", a.data());
    if (!all_zero(a.data() + 6, 27)) print_rows_of_three(p, a.data() + 6, 9);
  }
  // Declared outside the branch because the largest component is printed from it after `$end`.
  std::vector<double> g;
  if (!gradient.empty()) {
    g = read_all(gradient, n);
    for (int i = 0; i < atoms; ++i)
      std::printf("%s %2s%15.8e %15.8e %15.8e\n", p, i == 0 ? "G=" : "  ", g[3 * i], g[3 * i + 1],
                  g[3 * i + 2]);
  }
  if (!dipole_derivatives.empty()) {
    const auto dx = read_all(dipole_derivatives, 3 * n);
    for (std::int64_t k = 0; k < n; ++k)
      std::printf("%s %2s%15.8e %15.8e %15.8e\n", p, k == 0 ? "Dx=" : "   ", dx[3 * k],
                  dx[3 * k + 1], dx[3 * k + 2]);
  }
  if (!polarizability_derivatives.empty()) {
    // For n coordinates the record holds n triangles (6n values), then 9n and 18n further values,
    // which start at 6n and 15n and fill 3n and 6n rows. With one atom, n = 3: 99 values, the
    // later parts starting at 18 and 45.
    const auto ax = read_all(polarizability_derivatives, 33 * n);
    for (std::int64_t k = 0; k < n; ++k)
      print_triangle(p, k == 0 ? "Ax=" : "   ", ax.data() + 6 * k);
    if (!all_zero(ax.data() + 6 * n, 27 * n)) {
      print_rows_of_three(p, ax.data() + 6 * n, 3 * n);
      print_rows_of_three(p, ax.data() + 15 * n, 6 * n);
    }
  }
  if (!hessian.empty()) {
    const std::int64_t h = n * (n + 1) / 2;
    const auto v = read_all(hessian, h);
    // Two groups of three values share a line. An odd group ends the line, and so does the last
    // group, whichever it is: two atoms give 21 values, seven groups and four lines, the last
    // holding one group.
    for (std::int64_t start = 0, group = 0; start < h; start += 3, ++group) {
      const std::int64_t count = std::min<std::int64_t>(3, h - start);
      if (group % 2 == 0)
        std::printf("%s %2s", p, group == 0 ? "H=" : "  ");
      else
        std::printf(" ");
      for (std::int64_t k = 0; k < count; ++k)
        std::printf(k == 0 ? "%15.8e" : " %15.8e", v[start + k]);
      if (group % 2 == 1 || start + 3 >= h) std::printf("\n");
    }
  }
  std::printf("%s$end\n\n", p);
  if (!gradient.empty()) {
    double largest = 0;
    for (double x : g) largest = std::max(largest, std::fabs(x));
    std::printf(" G(max) = %10.8lf\n\n", largest);
  }
  std::fflush(stdout);
}

// Returns an empty string when the sum of squares is finite, else the place and value of the
// largest element. Finite input can fail too: 1e200 squared is already infinite. An empty span
// sums to zero and returns before any element is used.
std::string energy_unusable_values(std::span<const double> values, bool packed) {
  double sum = 0;
  std::size_t largest = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    sum += values[k] * values[k];
    if (!(std::fabs(values[k]) <= std::fabs(values[largest]))) largest = k;
  }
  if (std::isfinite(sum)) return {};
  // Coordinates run x, y, z atom by atom and atoms count from 1, so index 5 is "2 z".
  auto coordinate = [](std::int64_t i) { return std::to_string(i / 3 + 1) + " " + "xyz"[i % 3]; };
  std::string where;
  if (packed) {
    // Row r holds elements r(r+1)/2 .. r(r+1)/2 + r.
    std::int64_t r = 0;
    while ((r + 1) * (r + 2) / 2 <= static_cast<std::int64_t>(largest)) ++r;
    // Example: element 7 lies in row 3, which starts at 6, so c = 1 and the text reads "atoms 2 x
    // and 1 y".
    const std::int64_t c = static_cast<std::int64_t>(largest) - r * (r + 1) / 2;
    where = "atoms " + coordinate(r) + " and " + coordinate(c);
  } else {
    where = "atom " + coordinate(static_cast<std::int64_t>(largest));
  }
  char value[32];
  std::snprintf(value, sizeof value, "%g", values[largest]);
  return where + ": " + value;
}

void setup_read_energy_group(std::string_view group, std::int32_t atoms, std::int32_t nwave,
                             std::FILE* input) {
  const std::int64_t n = 3 * std::int64_t{atoms}, h = n * (n + 1) / 2;
  const std::string name(group);
  double e = not_given, dipole[9] = {}, a[33] = {};
  // Only e, g and h carry the mark. The dipole, polarizability and derivative buffers start at
  // zero, so whatever the group omits there is stored as zero without a message.
  std::vector<double> g(n, not_given), dx(3 * n, 0.0), ax(33 * n, 0.0);
  // The Hessian, 3N(3N+1)/2 values, is held only when the input has the
  // group: a large molecule without given results never builds it.
  std::rewind(input);
  const bool group_present = grp_find(input, name, true) == 0;
  std::vector<double> hessian;
  if (group_present) {
    // The h matrix elements are followed by 3n + 6 zeros, which are stored with them in the
    // Hessian record; the checks below must therefore stop at h.
    hessian.assign(h + 3 * n + 6, 0.0);
    std::fill(hessian.begin(), hessian.begin() + h, not_given);
  }
  // `r` and `dx` fill the same buffer.
  const grp_key keys[] = {{"e", grp_double, 1, &e},
                          {"d", grp_double, 3, dipole},
                          {"a", grp_double, 33, a},
                          {"g", grp_double, static_cast<int>(n), g.data()},
                          {"h", grp_double, static_cast<int>(h), hessian.data()},
                          {"dx", grp_double, static_cast<int>(3 * n), dx.data()},
                          {"ax", grp_double, static_cast<int>(33 * n), ax.data()},
                          {"r", grp_double, static_cast<int>(3 * n), dx.data()}};
  if (group_present) grp_read(input, name, keys);

  // A result counts as given only when all its values are; partly given
  // lists and a gradient or Hessian without what comes before are refused
  // rather than silently dropped.
  auto given = [&](const double* v, std::int64_t count, const char* what) {
    // None set means absent, all set means given, and anything between is refused: with two atoms,
    // five gradient values stop here. A count of zero is never given.
    const auto set = std::count_if(v, v + count, given_value);
    if (set != 0 && set != count)
      mp_fatal("*** error in '$%s' : %s needs %lld values, %lld given\n", name.c_str(), what,
               static_cast<long long>(count), static_cast<long long>(set));
    return count > 0 && set == count;
  };
  const bool have_e = given_value(e);
  const bool have_g = given(g.data(), n, "the gradient g");
  // group_present must be tested first: without the group the vector is empty and has no h
  // elements to count.
  const bool have_h = group_present && given(hessian.data(), h, "the Hessian h");
  if (have_g && !have_e)
    mp_fatal("*** error in '$%s' : a gradient needs the energy e\n", name.c_str());
  if (have_h && !have_g)
    mp_fatal("*** error in '$%s' : a Hessian needs the gradient g\n", name.c_str());
  // An absent Hessian is passed as an empty span, since its vector may be empty.
  for (const auto& [have, values, packed, what] :
       {std::tuple{have_g, std::span<const double>(g), false, "the gradient g"},
        std::tuple{have_h, std::span<const double>(hessian.data(), have_h ? h : 0), true,
                   "the Hessian h"}})
    if (have)
      if (const std::string where = energy_unusable_values(values, packed); !where.empty())
        mp_fatal("*** error in '$%s' : %s is beyond what the steps can use: its squares "
                 "overflow (%s)\n",
                 name.c_str(), what, where.c_str());

  if (have_e)
    std::printf("\n\n Energy provided (%22.15e).\n", e);
  else
    e = 0.0;
  if (have_g)
    std::printf(" Gradient too.\n");
  else
    std::fill(g.begin(), g.end(), 0.0);
  if (have_h) std::printf(" Hessian too.\n");

  // The flags tell a given zero from an absent value, because a missing energy or gradient is
  // stored as zeros.
  const std::int32_t have[3] = {have_e, have_g, have_h};
  dic_put_array(rec::have_e, have);
  dic_put(rec::energy, e);
  dic_put_array(rec::dipole, dipole);
  // Space for one set of 33 per wave, at least one; the group supplies the first set only.
  dic_alloc(rec::polarizability, 33 * std::int64_t{std::max(nwave, 1)});
  dic_write_at(rec::polarizability, 0, std::span<const double>(a));
  dic_put_array(rec::gradient, g);
  dic_put_array(rec::dipole_x, dx);
  dic_put_array(rec::polarizability_x, ax);
  // Written only when given, so have[2] must be consulted before relying on this record.
  if (have_h) dic_put_array(rec::hessian, hessian);
}

} // namespace molvane
