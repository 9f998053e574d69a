/*
 * Stores default grid options and a fixed functional record for the molecule, which must already
 * be in the store because it is loaded first.
 */
#include "tests/correlation/model_potential_support.h"

#include "chem/functional.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "control/grid_options.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <cstdio>

namespace molvane::testing {

void fitted_model_records() {
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  if (!mp_master()) return;
  // An empty input leaves the grid reader nothing to parse, so its defaults stand.
  std::FILE* empty = std::tmpfile();
  capture_stdout([&] { setup_read_grid_options(*mol, empty, true); });
  std::fclose(empty);
  functional_record f;
  f.exchange_code = 16, f.kind = 1, f.fitted = 1;
  f.n[0] = 1, f.n[1] = 1, f.n[2] = 2, f.n[4] = 0;
  // Matches n[0] + n[1] + n[2] = 1 + 1 + 2 and the four p values.
  f.fitted_count = 4;
  f.p[0] = 0.5, f.p[1] = 2.0, f.p[2] = 0.3, f.p[3] = 0.1;
  dic_put(rec::functional, f);
}

} // namespace molvane::testing
