// Water (def2-SVP with the def2-svp-jk fitting set, theory RIDFT) set up from an input as a run
// is, for the tests of the density-fitted hybrid SCF; `then` runs inside the same collective
// section (its output dropped).
#pragma once

#include "control/setup.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace molvane::testing {

inline void ridft_water_setup(const std::function<void()>& then) {
  const std::string basis = basis_library_file("def2-svp-jk.in");
  temp_file input("$control task=energy theory=ridft basis=" + basis + " $end\n" + water_group);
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

} // namespace molvane::testing
