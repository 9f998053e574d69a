// Real solid harmonics at a point, alone or with their Cartesian derivatives up to third order.
//
// Every basis function is a radial factor times a real solid harmonic of the displacement from
// its atom; the grid code calls these routines once per point and atom in reach to get all
// harmonics up to the atom's largest angular momentum in one go.
//
// Convention (shared with the spherical components of the integral kernels and of the printed
// wave functions):
//
//   S_lm = sqrt(2l+1) * sqrt((2 - delta(mu,0)) (l-mu)! / (l+mu)!) * A_m(x, y) * Pi_l,mu(z, r^2)
//   Pi_l,mu = sum_k (-1)^k (2l-2k)! / (2^l k! (l-k)! (l-mu-2k)!) z^(l-mu-2k) (r^2)^k
//   A_m = Re (x + iy)^mu for m >= 0,  Im (x + iy)^mu for m < 0,       mu = |m|,
//
// that is sqrt(2l+1) times the Racah-normalised real regular solid harmonics without the
// Condon-Shortley phase: S_lm = sqrt(4 pi) r^l Y_lm, the mean of S_lm S_l'm' over the unit sphere
// is delta(ll') delta(mm'), and S_l0 = sqrt(2l+1) z^l on the z axis. The first ones:
//
//   l = 0:  1
//   l = 1:  sqrt(3) z,  sqrt(3) x,  sqrt(3) y                                   (m = 0, +1, -1)
//   l = 2:  sqrt(5) (z^2 - (x^2 + y^2)/2),  sqrt(15) xz,  sqrt(15) yz,
//           (sqrt(15)/2) (x^2 - y^2),  sqrt(15) xy                    (m = 0, +1, -1, +2, -2)
//   l = 3:  (sqrt(7)/2) z (2z^2 - 3x^2 - 3y^2),  sqrt(21/8) x (4z^2 - x^2 - y^2),
//           sqrt(21/8) y (4z^2 - x^2 - y^2),  (sqrt(105)/2) z (x^2 - y^2),  sqrt(105) xyz,
//           sqrt(35/8) (x^3 - 3xy^2),  sqrt(35/8) (3x^2 y - y^3)
//
// Order: l ascending, within one l the order m = 0, +1, -1, +2, -2, ..., +l, -l. Harmonic (l, m)
// has index l^2 + j with j = 0 for m = 0, 2m - 1 for m > 0 and 2|m| for m < 0
// (`solid_harm_index`); a shell of angular momentum L uses the 2L + 1 harmonics from L^2 on.
//
// Level: 0 to 8 computes l = 0..level; any other value (9 and above, or negative) computes
// l = 0..9. Nothing above l = 9 exists.
//
// Output layout: per harmonic, its value and derivatives interleaved, in packed Cartesian order:
//   1 number  (values):  S
//   4 numbers (grad):    S, d/dx, d/dy, d/dz
//   10 numbers (hess):   ... then xx, yy, zz, xy, xz, yz
//   20 numbers (3rd):    ... then xxx, yyy, zzz, xxy, xxz, xyy, yyz, xzz, yzz, xyz
// Harmonic k occupies out[n k] to out[n k + n - 1]. Every number of levels 0..L is written, the
// identically vanishing ones as +0.0; nothing beyond n (L+1)^2 is touched, and out is never read.
//
// The point record is a caller-owned array of doubles: slots 1, 2, 3 hold x, y, z (read only
// from level 1 on, never changed); slot 0 is neither read nor written. From level 2 on, the
// routines leave the Cartesian monomials of degree 2 to L in slots 4 to n(L) - 1,
// n(L) = (L+1)(L+2)(L+3)/6, degree d starting at slot d(d+1)(d+2)/6, each degree in packed
// order (degree 2: x^2, y^2, z^2, xy, xz, yz; degree 3: x^3, y^3, z^3, x^2y, x^2z, xy^2, y^2z,
// xz^2, yz^2, xyz; ...). Scratch slots are never read before being written, so earlier contents
// do not matter. At level 0 the record is not accessed at all.
//
// The routines are straight-line code with literal coefficients (no loop, call, division or
// square root), written at build time by dft/harmonics/tools/solid_harmonics_generate.py into
// the build tree; they keep no state and are safe on distinct arrays. No argument is checked: the
// caller provides the sizes for the level it passes, or the largest sizes
// (`solid_harm_point_record_size` record slots and `solid_harm_output_size(order)` outputs)
// whenever the level may lie outside 0 to 8.
#pragma once

#include <cstddef>
#include <span>

namespace molvane {

inline constexpr int solid_harm_max_l = 9;

// The point record: x, y, z in slots 1 to 3, the monomials of degree 2 to L from slot 4 on.
using solid_harm_point_record = std::span<double>;

// Effective highest l for a level argument.
constexpr int solid_harm_level(int level) {
  return level >= 0 && level < solid_harm_max_l ? level : solid_harm_max_l;
}

// Index of harmonic (l, m) in the output order.
constexpr int solid_harm_index(int l, int m) {
  return l * l + (m == 0 ? 0 : m > 0 ? 2 * m - 1 : -2 * m);
}

// Number of harmonics for l = 0..L.
constexpr std::size_t solid_harm_count(int L) {
  return std::size_t(L + 1) * std::size_t(L + 1);
}

// Point-record slots used up to l = L (the record is not used at L = 0).
constexpr std::size_t solid_harm_record_slots(int L) {
  return L == 0 ? 0 : std::size_t((L + 1) * (L + 2) * (L + 3) / 6);
}

// Numbers per harmonic for derivative order 0 to 3: 1, 4, 10, 20.
constexpr std::size_t solid_harm_components(int order) {
  return std::size_t((order + 1) * (order + 2) * (order + 3) / 6);
}

// Sizes that fit every level.
inline constexpr std::size_t solid_harm_point_record_size = 220;
constexpr std::size_t solid_harm_output_size(int order) {
  return solid_harm_components(order) * solid_harm_count(solid_harm_max_l);
}

// Values: (L+1)^2 numbers.
void solid_harm_values(std::span<double> out, solid_harm_point_record point, int level);
// Values and first derivatives: 4 (L+1)^2 numbers.
void solid_harm_grad(std::span<double> out, solid_harm_point_record point, int level);
// Values, first and second derivatives: 10 (L+1)^2 numbers.
void solid_harm_hess(std::span<double> out, solid_harm_point_record point, int level);
// Values and derivatives up to third order: 20 (L+1)^2 numbers.
void solid_harm_3rd(std::span<double> out, solid_harm_point_record point, int level);

} // namespace molvane
