// The functionals the exchange-correlation and atom tests use, as the record `functional` holds
// them.
#pragma once

#include "chem/functional.h"

#include <cstdint>

namespace molvane::testing {

// Local (Slater) exchange alone.
inline functional_record slater() {
  functional_record f;
  f.exchange_code = static_cast<std::int32_t>(xc_exchange_code::slater);
  f.kind = static_cast<std::int32_t>(xc_kind::local);
  return f;
}

// PBE exchange and correlation.
inline functional_record pbe() {
  functional_record f;
  f.exchange_code = static_cast<std::int32_t>(xc_exchange_code::pbe);
  f.correlation_code = static_cast<std::int32_t>(xc_correlation_code::pbe);
  f.kind = static_cast<std::int32_t>(xc_kind::gradient);
  return f;
}

// PBE exchange, no correlation.
inline functional_record pbe_exchange() {
  functional_record f;
  f.exchange_code = static_cast<std::int32_t>(xc_exchange_code::pbe);
  f.kind = static_cast<std::int32_t>(xc_kind::gradient);
  return f;
}

} // namespace molvane::testing
