// The Boys function F_m(x) = integral_0^1 t^(2m) exp(-x t^2) dt, all orders at once.
//
// Every Coulomb-type integral starts its Hermite recursion from the scaled values
// c * b^m * F_m(x) with x = rho |PQ|^2, b = -2 rho and c the kernel's prefactor;
// `boys_values` returns exactly those for m = 0..mmax, mmax <= 40.
//
// Accuracy (tests/integrals against a 60-digit table): boys_values is within 1e-14 relative of
// F_m(x) for every order 0..40 and every x >= 0 whose value is a normal double; boys_series is
// within a few units in the last place.
#pragma once

#include <cstdint>

namespace molvane {

inline constexpr int boys_max_order = 40;

// From this argument on, boys_values of highest order mmax uses the asymptotic form: there
// Gamma(m + 1/2, x) / Gamma(m + 1/2) < 1e-17 for all m <= mmax, so dropping the e^-x terms costs
// nothing. Written by integrals/kernels/tools/boys_reference.py --switch.
inline constexpr double boys_switch[boys_max_order + 1] = {
    37,   41.5, 45,    48,    50.5, 53.5, 56,    58.5, 60.5, 63,    65.5, 67.5, 69.5, 71.5,
    73.5, 76,   78,    79.5,  81.5, 83.5, 85.5,  87.5, 89.5, 91,    93,   94.5, 96.5, 98.5,
    100,  102,  103.5, 105.5, 107,  109,  110.5, 112,  114,  115.5, 117,  119,  120.5};

// values[m] = F_m(x) for m = 0..mmax (x >= 0, mmax >= 0): for x < 200 the power series of
// F_mmax and the downward recursion, both in extended precision; for x >= 200 the asymptotic
// form F_0 = sqrt(pi / (4x)) and the upward recursion. Slow; the table (boys_fit.h) is
// fitted to it.
void boys_series(double* values, double x, int mmax);

// out[m] = c * b^m * F_m(x) for m = 0..mmax, 0 <= mmax <= 40, x >= 0.
//   x < boys_switch[mmax]: every order F_m from its own table of degree-12 polynomials on the
//     intervals [j, j+1) (Chebyshev fits converted to powers of x - j - 1/2), four orders side by
//     side; no recursion between orders and no exponential;
//   otherwise F_0 = sqrt(pi / (4x)) and F_{m+1} = (m + 1/2) F_m / x.
// The scale is applied as a running product: out[m] = (c * b * ... * b) * F_m(x), so b = c = 1
// returns plain F_m(x) and b = -2 rho alternates the signs. The table is fitted at build
// time (boys_fit.h).
void boys_values(double* out, double x, double b, double c, int mmax);

// boys_values for `count` arguments of one order: out + p * stride receives, bit for bit, what
// boys_values(out + p * stride, x[p], b[p], c[p], mmax) writes. The table polynomials of eight
// arguments are evaluated side by side, which hides the latency of each one's Horner chain.
void boys_values_many(double* out, std::int64_t stride, const double* x, const double* b,
                      const double* c, int count, int mmax);

} // namespace molvane
