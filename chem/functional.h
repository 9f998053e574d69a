// The functional record: which exchange-correlation functional a calculation
// uses. The set-up fills it from the functional keyword of the `dft` group and
// stores it as the record `functional` (312 bytes); the grid integrators read
// it back and hand it to `xc_evaluate`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace molvane {

// Exchange codes of the record.
enum class xc_exchange_code : std::int32_t {
  none = 0,         // Hartree-Fock and the correlation-only keywords
  slater = 1,       // local exchange
  pbe = 2,          // PBE exchange
  b88 = 3,          // B88 with numerator and denominator coefficients p[0], p[1]
  mpbe = 4,         // modified PBE exchange
  b88_extended = 5, // PBE exchange with part of its gradient term as a B88 term
  optx = 6,         // OPTX
  b88_param = 7,    // B88 form with 3 beta in the denominator
  fitted = 16,      // the fitted model potentials (no energy functional)
};

// Correlation codes of the record; a is the mixing factor p[2].
enum class xc_correlation_code : std::int32_t {
  none = 0,
  pw92 = 1,      // PW92 local correlation
  vwn_rpa = 2,   // VWN, RPA parameter set
  pbe = 3,       // PBE correlation
  lyp = 4,       // LYP
  pbe_mixed = 5, // PBE with its gradient term H scaled by a
  lyp_vwn = 6,   // a LYP + (1 - a) VWN (RPA set)
  lyp_pw92 = 7,  // a LYP + (1 - a) PW92
  vwn5 = 8,      // VWN, parameter set V
  lyp_local = 9, // LYP without its gradient terms
};

// Kind of a functional.
enum class xc_kind : std::int32_t {
  unresolved = -1,
  local = 0,
  gradient = 1,
  fitted_vt2 = 2, // the VT2 fitted form (needs the kinetic-energy density)
};

// Layout of the record `functional`. Integer fields are stored as 32-bit
// integers so that the record keeps its byte layout in the store.
struct functional_record {
  double exact_exchange = 0.0;       // a: fraction of Hartree-Fock exchange
  double exchange_scale = 1.0;       // b: scale of the density-functional exchange
  double p[32] = {};                 // parameters (key p of `dft`)
  std::int32_t exchange_code = 0;    // xc_exchange_code
  std::int32_t correlation_code = 0; // xc_correlation_code
  std::int32_t kind = -1;            // xc_kind
  std::int32_t fitted = 0;           // 1 for the fitted forms VGGA, VGGA#1, VT2
  std::int32_t n[5] = {};            // integer parameters; n[4] the fitted form 0, 1, 2
  std::int32_t fitted_count = 0;     // number of fitted-form parameters
};

static_assert(sizeof(functional_record) == 312);
static_assert(offsetof(functional_record, p) == 16);
static_assert(offsetof(functional_record, exchange_code) == 272);
static_assert(offsetof(functional_record, correlation_code) == 276);
static_assert(offsetof(functional_record, kind) == 280);
static_assert(offsetof(functional_record, fitted) == 284);
static_assert(offsetof(functional_record, n) == 288);
static_assert(offsetof(functional_record, fitted_count) == 308);

} // namespace molvane
