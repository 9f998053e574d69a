// A run's set-up for the SCF tests: the input read as a run reads it, then the molecule and
// basis set-up on every node, and `then` inside the same collective section (its output
// dropped).
#pragma once

#include "control/setup.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace molvane::testing {

// Node 0 reads and saves the control settings of `input_text` (given on standard input), every
// node runs task_setup, then `then`.
inline void scf_input_setup(const std::string& input_text, const std::function<void()>& then) {
  temp_file input(input_text);
  node0_output([&] {
    control_settings control;
    if (mp_master()) {
      std::FILE* in = std::freopen(input.path().c_str(), "r", stdin);
      ASSERT_NE(in, nullptr);
      control = setup_read_control();
      setup_save_control(control);
    }
    task_setup(control);
    then();
  });
}

// Water (def2-SVP with the def2-svp-jk fitting set, theory RIDFT), for the tests of the
// density-fitted hybrid SCF.
inline void ridft_water_setup(const std::function<void()>& then) {
  scf_input_setup("$control task=energy theory=ridft basis=" +
                      basis_library_file("def2-svp-jk.in") + " $end\n" + water_group,
                  then);
}

} // namespace molvane::testing
