// Fixtures shared by all unit tests: the fatal stop as an exception, an
// in-memory record store per test, captured standard output, temporary
// input files and the small input texts most tests start from.
#pragma once

#include "runtime/dic.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::testing {

// Thrown by the test stop hook in place of aborting the run.
struct fatal_stop {
  std::string message;
};

// Installs the throwing stop hook (done by the shared test main).
void install_fatal_hook();

// Water (Angstrom) as a `molecule` group: the molecule of most tests.
inline const std::string water_group = R"($molecule
 cartesian
  8   0.0  0.0  0.1173
  1   0.0  0.7572 -0.4692
  1   0.0 -0.7572 -0.4692
$end
)";

// Water at psi4's geometry of the reference energies (Angstrom), and its
// doublet cation: the molecules checked against psi4 numbers.
inline const std::string psi4_water_atoms = R"( cartesian
  8  0.000000  0.000000  0.117790
  1  0.000000  0.755453 -0.471161
  1  0.000000 -0.755453 -0.471161
)";
inline const std::string psi4_water_group = "$molecule\n" + psi4_water_atoms + "$end\n";
inline const std::string psi4_water_cation_group =
    "$molecule\n charge=1 mult=2\n" + psi4_water_atoms + "$end\n";

// Opens a 256 MB in-memory record store for every test and closes it after.
class store_test : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
};

// Closes the store and opens an empty one.
void reset_store();

// What `body` prints on standard output.
std::string capture_stdout(const std::function<void()>& body);

// Runs the collective `body` on every node and returns what node 0 printed
// (empty on the other nodes).
std::string node0_output(const std::function<void()>& body);

// The whole store record `name` read as doubles (its size over 8), on the
// calling node.
std::vector<double> read_doubles(std::string_view name);
// The first `count` doubles of the store record `name`.
std::vector<double> read_doubles(std::string_view name, std::size_t count);
// The first double of the store record `name`.
double read_double(std::string_view name);
// Writes `values` at the start of the store record `name`.
void write_doubles(std::string_view name, const std::vector<double>& values);

// Collective: the first `count` doubles of node 0's record `name`, on every node.
std::vector<double> shared_doubles(std::string_view name, std::size_t count);
// Collective: node 0's 32-bit integer record `name` (its first element), on every node.
int shared_int(std::string_view name);
// Node 0 writes `values` at the start of the record `name`; the other nodes do nothing.
void master_write(std::string_view name, const std::vector<double>& values);
// Node 0 writes the 32-bit integer `value` at the start of the record `name`.
void master_put_int(std::string_view name, int value);
// The same by record key.
inline std::vector<double> shared_doubles(const record_key<double, 0>& key, std::size_t count) {
  return shared_doubles(key.name, count);
}
inline int shared_int(const record_key<std::int32_t, 1>& key) {
  return shared_int(key.name);
}
inline void master_write(const record_key<double, 0>& key, const std::vector<double>& values) {
  master_write(key.name, values);
}
inline void master_put_int(const record_key<std::int32_t, 1>& key, int value) {
  master_put_int(key.name, value);
}

// `count` elements uniform in [lo, hi] (std::mt19937 seeded with `seed`), the same on every
// node.
std::vector<double> random_values(std::size_t count, unsigned seed, double lo, double hi);
// The same in [-scale, scale].
inline std::vector<double> random_values(std::size_t count, unsigned seed, double scale = 1.0) {
  return random_values(count, seed, -scale, scale);
}
// A packed symmetric n x n matrix of elements uniform in [-scale, scale] (random_values).
std::vector<double> random_packed(int n, unsigned seed, double scale = 1.0);

// Sum of a[i] b[i] over the elements of `a`, in order.
double dot_product(const std::vector<double>& a, const std::vector<double>& b);
// Largest |a[i]|.
double max_abs(const std::vector<double>& a);
// Largest |a[i] - b[i]| over the elements of `a` (`b` at least as long).
double max_difference(const std::vector<double>& a, const std::vector<double>& b);

// Element (i, j) of a packed symmetric matrix (lower triangle by rows), either triangle.
double packed_element(const std::vector<double>& p, int i, int j);
// u^T F v for F packed symmetric of order n, summed over the full square.
double packed_bilinear(const std::vector<double>& F, const double* u, const double* v, int n);
// Packed sum of c_k c_k^T over the first `count` columns of the n-row column-major `c`.
std::vector<double> packed_density(const std::vector<double>& c, int n, int count);

// A temporary file holding `text` (in TMPDIR, else /tmp), removed when the
// object goes away.
class temp_file {
public:
  explicit temp_file(const std::string& text);
  ~temp_file();
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  const std::string& path() const { return path_; }
  // The file opened for reading (closed with the object).
  std::FILE* stream();

private:
  std::string path_;
  std::FILE* stream_ = nullptr;
};

// Collective stop (mp_fatal_collective): `body` must end in the fatal stop on every node, and
// node 0's message (the others stop without one) must contain `text`.
void expect_collective_stop(const std::function<void()>& body, const std::string& text);

// One molecule's block of a committed reference table (the psi4 tables of tests/*/data):
// "molecule NAME", "atoms K" and K lines "Z x y z" (bohr), "nbf N", scalar lines "KEY value",
// and arrays: "matrix NAME" or a bare "NAME" line followed by lines of numbers.
struct reference_table {
  std::vector<int> z;
  std::vector<double> xyz;
  int n = 0;
  std::map<std::string, double> scalars;
  std::map<std::string, std::vector<double>> arrays;
};
reference_table read_reference_table(const std::string& path, const std::string& molecule);

// The whole text of the file at `path` (a test failure when it cannot be read).
std::string file_text(const std::string& path);

// Path of a file of the basis library (MOLVANE_DATA, else the source tree).
std::string basis_library_file(const std::string& name);

// The text of a basis file with the four coefficient columns of the four-component bases, as
// tests/tools/four_column_basis.py writes them: in the group `$basis` every primitive "e c"
// becomes "e c s" (s shells) or "e c s c s" (large and small for j = l - 1/2, then j = l + 1/2),
// s = c (the kinetically balanced partner) or 0 when `small` is false. Other lines are copied.
std::string four_column_basis_text(const std::string& text, bool small = true);

// Results of one process count, compared with those of the single-process run of the same test
// program: the run on one process writes them to the file named by the environment variable
// MOLVANE_XC_REFERENCE (CTest runs it first as a fixture); runs on more processes compare with
// it. Without the variable nothing is written or compared.
class cross_run {
public:
  explicit cross_run(const std::string& name);
  // Node 0: records a result of the one-process run, or checks it against it within `tolerance`
  // (relative to the largest magnitude of the reference values, at least 1).
  void check(const std::string& key, const std::vector<double>& values, double tolerance);
  void check(const std::string& key, double value, double tolerance) {
    check(key, std::vector<double>{value}, tolerance);
  }
  // True on every node of a run on more processes that compares with the one-process results
  // (collective: node 0 decides).
  bool comparing() const;
  ~cross_run();

private:
  std::string path_;
  bool writing_ = false, active_ = false;
  std::map<std::string, std::vector<double>> reference_, written_;
};

} // namespace molvane::testing

// Runs `statement`, expects it to end in the fatal stop and the stop's
// message to contain `text`.
#define EXPECT_FATAL(statement, text)                                                              \
  do {                                                                                             \
    bool stopped_ = false;                                                                         \
    try {                                                                                          \
      statement;                                                                                   \
    } catch (const ::molvane::testing::fatal_stop& stop_) {                                        \
      stopped_ = true;                                                                             \
      EXPECT_NE(stop_.message.find(text), std::string::npos)                                       \
          << "message was: [" << stop_.message << "]";                                             \
    }                                                                                              \
    EXPECT_TRUE(stopped_) << "expected a fatal stop: " #statement;                                 \
  } while (0)
