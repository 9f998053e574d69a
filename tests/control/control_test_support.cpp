#include "tests/control/control_test_support.h"

#include "control/basis_input.h"
#include "control/ecp_input.h"
#include "control/molecule_input.h"
#include "control/setup.h"
#include "runtime/dic.h"

#include <cstdlib>
#include <unistd.h>

namespace molvane::testing {

void store_test::SetUp() {
  dic_open("", -256);
}
void store_test::TearDown() {
  dic_close();
}

void reset_store() {
  dic_close();
  dic_open("", -256);
}

std::string capture_stdout(const std::function<void()>& body) {
  std::fflush(stdout);
  std::FILE* sink = std::tmpfile();
  const int saved = dup(1);
  dup2(fileno(sink), 1);
  try {
    body();
  } catch (...) {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(sink);
    throw;
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  std::rewind(sink);
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, sink)) > 0) text.append(chunk, n);
  std::fclose(sink);
  return text;
}

temp_file::temp_file(const std::string& text) {
  char name[] = "/tmp/molvane_testXXXXXX";
  const int fd = mkstemp(name);
  path_ = name;
  std::FILE* f = fdopen(fd, "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

temp_file::~temp_file() {
  if (stream_) std::fclose(stream_);
  std::remove(path_.c_str());
}

std::FILE* temp_file::stream() {
  if (!stream_) stream_ = std::fopen(path_.c_str(), "r");
  return stream_;
}

std::string basis_library_file(const std::string& name) {
  const char* dir = std::getenv("MOLVANE_DATA");
  return std::string(dir ? dir : MOLVANE_SOURCE_DATA) + "/basis/" + name;
}

void read_molecule_text(const std::string& group_text, bool print) {
  temp_file file(group_text);
  pool_ptr<molecule> mol;
  if (print) {
    mol = mol_read_molecule(file.path(), "molecule", 1, true, true);
  } else {
    capture_stdout([&] { mol = mol_read_molecule(file.path(), "molecule", 1, false, true); });
  }
  ASSERT_TRUE(mol) << group_text;
  setup_save_molecule(*mol);
}

pool_ptr<molecule> load_molecule() {
  return pool_ptr<molecule>(mol_load(false, "Molecule"));
}

std::string read_ecp_and_save(const std::string& path) {
  const pool_ptr<molecule> mol = load_molecule();
  ecp_set ecp;
  const std::string out = capture_stdout([&] { ecp = setup_read_ecp(path, *mol); });
  setup_save_core_potentials(ecp, *mol);
  return out;
}

std::string read_basis_and_save(const std::string& path, const char* group, basis_kind kind,
                                int dual, int four, int normalisation) {
  const pool_ptr<molecule> mol = load_molecule();
  pool_ptr<basis_record> basis;
  const std::string out =
      capture_stdout([&] { basis = basis_setup(path, group, *mol, dual, four, normalisation); });
  setup_save_basis(*basis, kind);
  return out;
}

} // namespace molvane::testing
