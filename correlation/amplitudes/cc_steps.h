// Small steps shared by the closed-shell residuals, drivers and response equations of this
// folder: slot-0 combinations, traces and inner products of the records, the cost-class timers.
// Collective where the record operations are (correlation/records/rec_algebra.h); coefficients
// are node 0's.
#pragma once

#include "correlation/records/rec_algebra.h"
#include "runtime/timer.h"

#include <array>
#include <span>
#include <string_view>

namespace molvane::cc_steps {

// Z := x Z + c X (slot 0 of doubles or singles records).
inline void add_vvoo(std::string_view Z, std::string_view X, double c, double x, int No, int Nv) {
  combine_vector_set_vvoo(Z, X, &c, x, 0, 0, 1, No, Nv, 0);
}
inline void add_vo(std::string_view Z, std::string_view X, double c, double x, int No, int Nv) {
  combine_vector_set_vo(Z, X, &c, x, 0, 0, 1, Nv, No);
}

// The trace of a node-0 n x n record, on every node.
inline double trace(std::string_view X, int n) {
  double x = 0;
  rec_trace(X, &x, n);
  return x;
}

// The amplitude inner products of the doubles and the singles, on node 0.
inline double dot_vvoo(std::string_view X, std::string_view Y, int No, int Nv) {
  double x = 0;
  dot_records_vvoo(X, Y, &x, 0, 0, 1, No, Nv);
  return x;
}
inline double dot_vo(std::string_view X, std::string_view Y, int No, int Nv) {
  double x = 0;
  dot_records_vo(X, Y, &x, 0, 0, 1, Nv, No);
  return x;
}

// The seven cost-class timers of the CCSD kernels, in their report order.
inline constexpr std::array<std::string_view, 7> ccsd_cost_timers = {
    "vvoo   terms", "voooo  terms", "vvooo  terms", "vvvoo  terms",
    "vvoooo terms", "vvvooo terms", "vvvvoo terms"};
// The cost classes of the CCD terms.
inline constexpr std::array<std::string_view, 3> ccd_timers = {"vvoooo terms", "vvvooo terms",
                                                               "vvvvoo terms"};

inline void reset_timers(std::span<const std::string_view> list) {
  for (std::string_view t : list) timer(t, '0');
}
inline void report_timers(std::span<const std::string_view> list) {
  for (std::string_view t : list) timer(t, 'r');
}

} // namespace molvane::cc_steps
