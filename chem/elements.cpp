/*
 * Answers lookups by atomic number from constant tables and derives a Gaussian nuclear charge
 * distribution from the mass number. Each table is indexed directly by z, with entry 0 as a
 * placeholder for no element. The tables do not all end at the same element, so the range checks
 * differ: symbols, masses and covalent radii stop at 105, while mass numbers, and the nuclear
 * model built on them, reach 118. Out-of-range input yields "?" or zero instead of an error.
 */
#include "chem/elements.h"

#include <array>
#include <cmath>
#include <numbers>

namespace molvane {
namespace {

// Position is the only key, so an entry inserted or dropped shifts all the elements after it. A
// list that is too short still compiles and leaves null pointers at the end.
constexpr const char* symbols[max_atomic_number + 1] = {
    "?",  "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",
    "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga",
    "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag",
    "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu",
    "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au",
    "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "Am",
    "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Ku", "Ns"};

// Masses of the most abundant isotope (a few elements: the standard atomic
// weight or a long-lived isotope).
constexpr double masses[max_atomic_number + 1] = {
    0.0,      1.007825, 4.0026,   7.016,    9.01218,  11.00931, 12.0,     14.00307, 15.99491,
    18.9984,  19.99244, 22.9898,  23.98504, 26.98153, 27.97693, 30.97376, 31.97207, 34.96885,
    39.948,   38.96371, 39.96259, 44.95592, 47.9,     50.944,   51.9405,  54.9381,  55.9349,
    58.9332,  57.9353,  62.9298,  63.9291,  68.9257,  73.9219,  74.9216,  79.9165,  78.9183,
    83.9115,  84.9117,  87.9056,  89.9054,  89.9043,  92.906,   97.9055,  97.0,     101.9037,
    102.9048, 105.9032, 106.9041, 113.9036, 114.9041, 119.9022, 120.9038, 129.9067, 126.9044,
    131.9042, 132.9054, 137.9052, 138.9063, 139.9054, 140.9076, 141.9077, 144.9127, 151.9197,
    152.9212, 157.9241, 158.9253, 163.9292, 164.9303, 165.9303, 168.9342, 173.9389, 174.9408,
    179.9465, 180.948,  183.9509, 186.9557, 191.9615, 192.9629, 194.9648, 196.9665, 201.9706,
    204.9744, 207.9766, 208.9804, 208.9824, 209.9871, 222.0176, 223.0197, 226.0254, 227.0278,
    232.0381, 231.0359, 238.0508, 237.0482, 244.0642, 243.0614, 247.0703, 247.0703, 251.0796,
    252.0829, 257.0751, 258.0986, 259.1009, 260.1053, 261.1087, 262.0};

// Covalent radii in Angstrom by atomic number.
constexpr double covalent_angstrom[106] = {
    0.1,  0.35, 0.2,  1.45, 1.05, 0.85, 0.7, 0.65, 0.6,  0.5,  0.4,  1.8,  1.5,  1.25, 1.1,  1,
    1,    1,    0.9,  2.2,  1.8,  1.6,  1.4, 1.35, 1.4,  1.4,  1.4,  1.35, 1.35, 1.35, 1.35, 1.3,
    1.25, 1.15, 1.15, 1.15, 1,    2.35, 2,   1.8,  1.55, 1.45, 1.45, 1.35, 1.3,  1.35, 1.4,  1.6,
    1.55, 1.55, 1.45, 1.45, 1.4,  1.4,  1.3, 2.35, 1.98, 1.69, 1.65, 1.65, 1.64, 1.65, 1.66, 1.85,
    1.61, 1.59, 1.59, 1.58, 1.57, 1.56, 1.7, 1.56, 1.44, 1.34, 1.3,  1.28, 1.26, 1.26, 1.29, 1.34,
    1.44, 1.55, 1.54, 1.52, 1.53, 1.53, 1.5, 2.7,  2.23, 1.87, 1.78, 1.61, 1.4,  1.4,  1.4,  1.4,
    1.4,  1.4,  1.4,  1.4,  1.4,  1.4,  1.4, 1.4,  1.4,  0};

// Separate from `masses`: changing an atomic mass there does not alter the nuclear model, which
// reads only these integers.
constexpr std::array<short, 119> mass_numbers = {
    0,   1,   4,   7,   9,   11,  12,  14,  16,  19,  20,  23,  24,  27,  28,  31,  32,
    35,  40,  39,  40,  45,  48,  51,  52,  55,  56,  59,  58,  63,  64,  69,  74,  75,
    80,  79,  84,  85,  88,  89,  90,  93,  98,  98,  102, 103, 106, 107, 114, 115, 120,
    121, 130, 127, 132, 133, 138, 139, 140, 141, 144, 145, 152, 153, 158, 159, 162, 162,
    168, 169, 174, 175, 180, 181, 184, 187, 192, 193, 195, 197, 202, 205, 208, 209, 209,
    210, 222, 223, 226, 227, 232, 231, 238, 237, 244, 243, 247, 247, 251, 252, 257, 258,
    259, 262, 263, 262, 266, 264, 277, 268, 281, 272, 285, 287, 289, 289, 289, 291, 293};

} // namespace

// Returns a pointer to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* elem_symbol(int z) {
  return z >= 1 && z <= max_atomic_number ? symbols[z] : "?";
}
double elem_mass(int z) {
  return z >= 1 && z <= max_atomic_number ? masses[z] : 0.0;
}

// Unlike the symbol and mass lookups this accepts z = 0, whose entry is 0.1 and not zero.
double covalent_radius_angstrom(int z) {
  return z >= 0 && z <= 105 ? covalent_angstrom[z] : 0.0;
}
// Carbon, with 0.7 Angstrom, gives 1.89 * 0.7 = 1.323 bohr. Distance thresholds tuned to this
// rounded factor would shift slightly with a more exact one.
double covalent_radius(int z) {
  return 1.89 * covalent_radius_angstrom(z);
}

// The upper bound follows the array's size, so extending the table extends the accepted range here
// and in atom_finite_nucleus.
int atom_mass_number(int z) {
  return z >= 0 && z < static_cast<int>(mass_numbers.size()) ? mass_numbers[z] : 0;
}

void atom_finite_nucleus(double& exponent, double& charge_factor, int z) {
  if (z < 0 || z >= static_cast<int>(mass_numbers.size())) {
    exponent = charge_factor = 0.0;
    return;
  }
  // Lengths are in units of 1e-4 fm, so 8360 is 0.836 fm and the divisor is the bohr radius,
  // 52917.7249 fm; the quotient is in bohr. For hydrogen, M = 1 gives 14060 / 529177249, about
  // 2.66e-5 bohr.
  const double radius =
      (8360.0 * std::cbrt(static_cast<double>(mass_numbers[z])) + 5700.0) / 529177249.0;
  // A Gaussian exp(-a r^2) has the mean square radius 3 / (2a), so this choice makes its root mean
  // square radius equal `radius`; for hydrogen the exponent is about 2.12e9.
  exponent = 3.0 / (2.0 * radius * radius);
  // With this factor the Gaussian integrates over all space to z. For z = 0 the exponent is still
  // finite and only the factor vanishes.
  charge_factor = z * std::pow(exponent / std::numbers::pi, 1.5);
}

} // namespace molvane
