/*
 * Runs the set-up steps on text or files and leaves their results in the record store, where the
 * tests read them back. The molecule comes first: the core-potential and basis helpers load the
 * record Molecule that read_molecule_text or an earlier set-up saved. Results are assigned inside
 * the capture lambdas but declared outside, so they outlive the capture.
 */
#include "tests/control/control_test_support.h"

#include "control/basis_input.h"
#include "control/ecp_input.h"
#include "control/molecule_input.h"
#include "control/setup.h"
#include "runtime/dic.h"

#include <cstdio>

namespace molvane::testing {

void read_molecule_text(const std::string& group_text, bool print) {
  temp_file file(group_text);
  pool_ptr<molecule> mol;
  if (print) {
    mol = mol_read_molecule(file.path(), "molecule", 1, true, true);
  } else {
    capture_stdout([&] { mol = mol_read_molecule(file.path(), "molecule", 1, false, true); });
  }
  // ASSERT_TRUE returns from the function on failure, so a null molecule is not dereferenced
  // below; this also requires the void return type.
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

void setup_from_input(const std::string& input_text) {
  temp_file input(input_text);
  // Standard input stays redirected after the return.
  EXPECT_NE(std::freopen(input.path().c_str(), "r", stdin), nullptr);
  capture_stdout([] {
    const control_settings settings = setup_read_control();
    setup_save_control(settings);
    task_setup(settings);
  });
}

} // namespace molvane::testing
