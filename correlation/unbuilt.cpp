/*
 * Ends a run that asks for a correlated method the build lacks: each entry point hands a fixed
 * phrase and the caller's keyword to one helper, which joins them and stops.
 */
#include "correlation/unbuilt.h"

#include "runtime/fatal.h"

#include <string>

namespace molvane {
namespace {

// A string_view need not end in a null, so the keyword is copied into a string; that temporary
// outlives the call.
[[noreturn]] void stop(const char* what, std::string_view keyword) {
  unbuilt_stop((std::string(what) + " " + std::string(keyword)).c_str());
}

} // namespace

void corr_front_closed_method(std::string_view k) {
  stop("The correlated method", k);
}
void corr_front_closed_densities(std::string_view k) {
  stop("The relaxed density and gradient of", k);
}
void sm_front_s(std::string_view k) {
  stop("The small-molecule method", k);
}
void sm_front_u(std::string_view k) {
  stop("The small-molecule method", k);
}
void sm_front_sn(std::string_view k) {
  stop("The small-molecule method", k);
}
void sm_front_un(std::string_view k) {
  stop("The small-molecule method", k);
}
void sm_front_rn(std::string_view k) {
  stop("The small-molecule method", k);
}
void sm_front_r(std::string_view k) {
  stop("The small-molecule method", k);
}
void sm_front_ri_r(std::string_view k) {
  stop("The small-molecule method", k);
}

} // namespace molvane
