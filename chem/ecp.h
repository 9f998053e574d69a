// Effective core potentials: the per-atom entry of the record `ECP`.
#pragma once

#include <cstdint>

namespace molvane {

constexpr int ecp_max_channels = 4; // semi-local channels l = 0..3
// Terms per channel. The def2 potentials carry up to 10 terms in one
// channel (each semi-local channel also lists the local terms it cancels),
// so the entry holds 16.
constexpr int ecp_max_terms = 16;

// One atom's potential (1640 bytes): a local channel that applies to every
// l and semi-local channels l = 0..lmax-1; a term is c r^(n-2) exp(-a r^2).
struct ecp_entry {
  std::int32_t ncore;  // core electrons replaced (0: no potential)
  std::int32_t lmax;   // number of semi-local channels; the local one is labelled lmax
  std::int32_t nlocal; // terms of the local channel
  std::int32_t nterms[ecp_max_channels];
  std::int32_t local_n[ecp_max_terms];
  std::int32_t n[ecp_max_channels][ecp_max_terms];
  std::int32_t spare;
  double local_c[ecp_max_terms];
  double c[ecp_max_channels][ecp_max_terms];
  double local_a[ecp_max_terms];
  double a[ecp_max_channels][ecp_max_terms];
  double spare2;
};
static_assert(sizeof(ecp_entry) == 1640);

} // namespace molvane
