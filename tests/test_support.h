// Fixtures shared by all unit tests: the fatal stop as an exception, an
// in-memory record store per test, captured standard output, temporary
// input files and the small input texts most tests start from.
#pragma once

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

// n numbers uniform in [-scale, scale] (std::mt19937 seeded with `seed`), the same on every
// node; random_packed: those of a packed symmetric n x n matrix.
std::vector<double> random_values(std::size_t n, unsigned seed, double scale = 1.0);
std::vector<double> random_packed(int n, unsigned seed, double scale = 1.0);

// Largest |a[i] - b[i]| over the elements of `a` (`b` at least as long).
double max_difference(const std::vector<double>& a, const std::vector<double>& b);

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

// Path of a file of the basis library (MOLVANE_DATA, else the source tree).
std::string basis_library_file(const std::string& name);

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
