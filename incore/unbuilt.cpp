/*
 * Puts the theory name into a message and ends the run with it.
 */
#include "incore/unbuilt.h"

#include "runtime/fatal.h"

#include <string>

namespace molvane {

void incore_ci_drivers(std::string_view theory) {
  unbuilt_stop(
      ("The in-core CI and coupled-cluster drivers (theory " + std::string(theory) + ")").c_str());
}

} // namespace molvane
