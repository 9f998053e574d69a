// One-centre radial integrals of Gaussians.
//
// Radial functions carry angular parts normalised to 4 pi over the sphere,
// so a primitive r^l exp(-a r^2) of a shell has the squared norm
// gauss_radial_integral(2l + 2, 2a).
#pragma once

namespace molvane {

// 4 pi * integral_0^inf r^n exp(-x r^2) dr = 2 pi Gamma((n+1)/2) / x^((n+1)/2);
// 0 for n < 0.
double gauss_radial_integral(int n, double x);

// Coulomb interaction of two spherical Gaussian charge distributions of
// angular momentum l with exponents a and b on one centre:
// 2 pi^(5/2) / (a b sqrt(a+b)) * prod_{i=1..l} (i - 1/2) / (a + b).
double gauss_coulomb_onecentre(int l, double a, double b);

// Coulomb interaction of two concentric spherical charge distributions
// r^(2a) exp(-p r^2) and r^(2b) exp(-q r^2):
//   G(a, b, p, q) = int int r1^(2a) e^(-p r1^2) |r1 - r2|^-1 r2^(2b) e^(-q r2^2) d3r1 d3r2,
// 0 when a or b is negative; a, b <= gauss_coulomb_max (else the run stops).
// With x = q/p, G = sum_m K[a][b][m] x^(a+b-m) / (p q sqrt(p+q)) * (p/(q(p+q)))^b
// / (p+q)^a, the coefficients K built once from K[0][0][0] = 2 pi^(5/2) by
// differentiating the closed form G(0, 0) with respect to p and q. Relative
// accuracy about 1e-15 for a + b <= 10 (tests/scf/test_atom_integrals.cpp
// checks the closed forms and radial quadrature in extended precision).
constexpr int gauss_coulomb_max = 10;
double gauss_coulomb_radial(int a, int b, double p, double q);

} // namespace molvane
