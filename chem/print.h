// Report printers shared by the molecule reader, the set-up and the drivers.
// Lengths are printed in Angstrom, angles in degrees.
#pragma once

#include <cstdint>
#include <span>

namespace molvane {

struct molecule;
struct basis_record;

// Angstrom per bohr of the printed structures.
inline constexpr double angstrom_per_bohr = 0.529177249;
// Wavenumbers (cm^-1) per hartree of the printed excitation energies and wavelengths.
inline constexpr double wavenumbers_per_hartree = 219474.6;

// v, or +0 when v prints as zero with `decimals` digits after the point: the sign of rounding
// noise differs with the number of processes, the printed lines must not.
inline double print_zero_unsigned(double v, int decimals) {
  double half = 0.5;
  for (int k = 0; k < decimals; ++k) half *= 0.1;
  return v < half && v > -half ? 0.0 : v;
}

// Bonding radius of element z in bohr for the distance table.
double bond_radius(int z);

// "Atomic Coordinates:" in Angstrom; with `table` and more than one atom
// also the formula and the table of bonded distances.
void mol_print_coordinates(const std::int32_t* z, const double* xyz, int atoms, bool table);

// The highest `occupied_shown` occupied and lowest `virtual_shown` virtual
// orbital energies.
void print_orbital_energies(const double* energies, int total, int occupied, int occupied_shown,
                            int virtual_shown, const char* title);

// Vectors (vector k at k * length) in blocks of 5 columns, with their values
// when `values` is not null.
void print_vectors(const double* vectors, const double* values, int length, int count);
// Pairs of vectors side by side, in blocks of 4 pairs.
void print_vector_pairs(const double* a, const double* b, const double* values, int length,
                        int count);

// One column of the internal-coordinate table.
struct ic_column {
  const char* title;
  const double* values; // one per coordinate
  bool convert;         // stretches to Angstrom, other types to degrees
};
// The internal coordinates (five integers each: type, atoms i, j, k, l
// 0-based, -1 when unused) with one value column per entry of `columns`.
void print_internal_coordinates(int count, const std::int32_t* list,
                                std::span<const ic_column> columns);

// A 64 x 32 character plot of the points, scaled between their extremes.
void print_scatter_plot(const double* x, const double* y, int count);

// Node 0: the overlap population analysis from the packed overlap matrix and the
// occupied orbitals (orbital k at k * N).
void mol_population_analysis(const molecule& mol, const basis_record& basis, const double* overlap,
                             const double* ca, int na, const double* cb, int nb);

// Node 0: the fitted density per atom from given arrays; `charges` holds the charge of every
// fitting function.
void print_fit_density_values(const molecule& mol, const basis_record& fit, const double* charges,
                              const double* da, const double* db, const double* atomic_d);

} // namespace molvane
