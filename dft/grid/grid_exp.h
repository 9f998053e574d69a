// exp(x) of a block of arguments in one loop the compiler vectorises (the radial factors of the
// basis functions at a grid point: one exponential per primitive in reach).
//
//   x = k ln2 + r,  k = nearest integer to x / ln2,  |r| <= ln2 / 2 (+ rounding),
//   exp(x) = 2^k p(r),  p the Taylor polynomial of degree 13 (remainder below 5e-18 relative),
//   r by a two-part ln2 (k ln2_hi exact in double), 2^k built in the exponent bits.
//
// Domain: -708 <= x <= 0 (arguments below -708 are taken as -708, whose value 3e-308 is below
// every cut-off the grid uses). No branches, no calls: every lane does the same work.
//
// Accuracy: within 2 ulp of std::exp over [-708, 0] (2.2e-16 relative measured, gate 4.5e-16, over
// 2e5 arguments, tests/dft/test_grid_basis_values.cpp).
#pragma once

#include <bit>
#include <cstdint>

namespace molvane {

// y may be x.
inline void grid_exp_block(const double* x, double* y, int n) {
  constexpr double log2e = 1.4426950408889634074;
  constexpr double ln2_hi = 6.93147180369123816490e-01; // 0x3fe62e42fee00000: 32 low bits zero
  constexpr double ln2_lo = 1.90821492927058770002e-10;
  constexpr double shifter = 0x1.8p52; // rounds to an integer held in the low mantissa bits
  constexpr double c[14] = {1.0,
                            1.0,
                            1.0 / 2,
                            1.0 / 6,
                            1.0 / 24,
                            1.0 / 120,
                            1.0 / 720,
                            1.0 / 5040,
                            1.0 / 40320,
                            1.0 / 362880,
                            1.0 / 3628800,
                            1.0 / 39916800,
                            1.0 / 479001600,
                            1.0 / 6227020800};
  // The clamp in a loop of its own: in the main loop its branch would split the loop.
  for (int i = 0; i < n; ++i) {
    const double xi = x[i];
    y[i] = xi < -708.0 ? -708.0 : xi;
  }
  for (int i = 0; i < n; ++i) {
    const double v = y[i];
    const double t = v * log2e + shifter;
    const double k = t - shifter;
    const double r = (v - k * ln2_hi) - k * ln2_lo;
    const double p =
        c[0] +
        r * (c[1] +
             r * (c[2] +
                  r * (c[3] +
                       r * (c[4] +
                            r * (c[5] +
                                 r * (c[6] +
                                      r * (c[7] +
                                           r * (c[8] +
                                                r * (c[9] +
                                                     r * (c[10] +
                                                          r * (c[11] +
                                                               r * (c[12] + r * c[13]))))))))))));
    const std::int64_t ki = std::bit_cast<std::int64_t>(t) - std::bit_cast<std::int64_t>(shifter);
    y[i] = p * std::bit_cast<double>((ki + 1023) << 52);
  }
}

} // namespace molvane
