// Exchange kernels behind exchange codes 1 to 7.
//
// Each kernel evaluates the exchange energy density of one spin from that
// spin's (regularised) variables v = (rho, g_x, g_y, g_z) and stores its exact
// derivatives up to `order` into the same-spin blocks `first` (4), `second`
// (10) and `third` (20) of xc_layout.h; blocks above the order are not touched
// and may be null. Elements a kernel does not compute are left as they are
// (`xc_evaluate` zeroes the blocks first). The gradient-corrected kernels
// return 0 and write nothing for rho < 1e-10.
#pragma once

namespace molvane {

// Spin-polarised local exchange constant (3/2)(3/(4 pi))^(1/3): local exchange
// of one spin is -xc_cx rho^(4/3).
inline constexpr double xc_cx = 0.9305257363491001;

// Code 1: Slater exchange, -Cx rho^(4/3); writes the density elements only.
double xc_slater(const double* v, double* first, double* second, double* third, int order);

// Code 2: PBE exchange (kappa 0.804, mu 0.21951497276451706).
double xc_pbe_exchange(const double* v, double* first, double* second, double* third, int order);

// Code 3: B88, -rho^(4/3) (Cx + b1 x^2 / (1 + 6 b2 x asinh x)) with b1 = p[0] and
// b2 = p[1] (each 0.0042 when zero), x = |g| / rho^(4/3).
double xc_b88(const double* v, double* first, double* second, double* third, const double* p,
              int order);

// Code 4: modified PBE exchange (a 0.157, c1 0.21951497276451706, c2 -0.015).
double xc_mpbe_exchange(const double* v, double* first, double* second, double* third, int order);

// Code 5: PBE exchange written in x with the part beta = p[0] (0.000741 when
// zero) of its gradient coefficient carried by a B88 term; p[1] is the PBE
// denominator coefficient D (0.00449276922095889 when zero).
double xc_b88_extended(const double* v, double* first, double* second, double* third,
                       const double* p, int order);

// Code 6: OPTX (a1 1.05151, a2 1.43169, gamma 0.006).
double xc_optx(const double* v, double* first, double* second, double* third, int order);

// Code 7: B88 form with 3 beta in the denominator, beta = p[0] (0.0042 when zero).
double xc_b88_param(const double* v, double* first, double* second, double* third, const double* p,
                    int order);

} // namespace molvane
