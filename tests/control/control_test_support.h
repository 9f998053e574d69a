// Helpers of the molecular-input tests: an in-memory record store per test,
// captured standard output and small input files.
#pragma once

#include "chem/molecule.h"
#include "control/setup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace molvane::testing {

// Water (Angstrom) as a `molecule` group: the molecule of most tests.
inline const std::string water_group = R"($molecule
 cartesian
  8   0.0  0.0  0.1173
  1   0.0  0.7572 -0.4692
  1   0.0 -0.7572 -0.4692
$end
)";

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

// A temporary file holding `text`, removed when the object goes away.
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

// Path of a file of the basis library (MOLVANE_DATA, else the source tree).
std::string basis_library_file(const std::string& name);
// Reads a `molecule` group given as text (point nuclei) and saves it as the
// set-up does: the record `Molecule` with its counts.
void read_molecule_text(const std::string& group_text, bool print = false);
// Node 0: the record `Molecule`.
pool_ptr<molecule> load_molecule();
// Node 0: the core potentials of the file for the record `Molecule`, saved
// as the set-up saves them; returns what was printed.
std::string read_ecp_and_save(const std::string& path);
// Node 0: a basis set of the file for the record `Molecule`, saved as the
// set-up saves it; returns what was printed.
std::string read_basis_and_save(const std::string& path, const char* group, basis_kind kind,
                                int dual = 0, int four = 0, int normalisation = 0);

} // namespace molvane::testing
