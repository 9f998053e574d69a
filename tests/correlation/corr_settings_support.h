// The settings records of the post-Hartree-Fock dispatcher written from a corr_settings record,
// as the set-up leaves them, for the tests that run the dispatcher's readers or a front end in
// process: the keyword as "theory", the scalar and pair records (the second of each pair from
// the struct where it has one, else 0), the two thresholds and the first function of each atom
// (`first_functions`, indexed by natom1). Node 0 writes; the other nodes do nothing.
#pragma once

#include "correlation/dispatch/corr_settings.h"

#include <cstdint>
#include <span>

namespace molvane::testing {

void put_corr_settings(const corr_settings& s, std::span<const std::int32_t> first_functions);

} // namespace molvane::testing
