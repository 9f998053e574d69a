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

} // namespace molvane
