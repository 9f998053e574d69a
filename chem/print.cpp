/*
 * Formats structures, orbital energies, vectors, internal coordinates, scatter plots and density
 * analyses as text on standard output. Lengths are taken in bohr and angles in radians, and
 * converted only as they are printed. The helpers at the top give the tables common atom labels,
 * row breaks and number widths. The population analysis first gathers charges, spins and bond
 * orders from the orbitals and then prints them; no state is kept between calls.
 */
#include "chem/print.h"

#include "chem/basis.h"
#include "chem/elements.h"
#include "chem/molecule.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

constexpr double degrees_per_radian = 57.29577951308232;

// Labels "C1", "H1", "H2", ...: element symbol and running number.
std::vector<std::string> atom_labels(const std::int32_t* z, int atoms) {
  std::vector<std::string> labels(atoms);
  std::vector<int> seen(max_atomic_number + 1, 0);
  for (int i = 0; i < atoms; ++i) {
    char text[16];
    // The range test guards the index into `seen`; an atomic number outside it is labelled with 0
    // and counted nowhere.
    const int k = z[i] >= 0 && z[i] <= max_atomic_number ? ++seen[z[i]] : 0;
    std::snprintf(text, sizeof text, "%s%d", elem_symbol(z[i]), k);
    labels[i] = std::string(text).substr(0, 7);
  }
  return labels;
}

// The separator before entry `count` (from 0) of a row of the distance and
// bond-order tables: a new line before the 5th, 9th, ... entry.
const char* row_separator(int count) {
  return count > 0 && count % 4 == 0 ? "\n        |  " : "  ";
}

double distance(const double* xyz, int i, int j) {
  const double dx = xyz[3 * i] - xyz[3 * j], dy = xyz[3 * i + 1] - xyz[3 * j + 1],
               dz = xyz[3 * i + 2] - xyz[3 * j + 2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void print_value(double v, bool wide) {
  if (wide) {
    // Above 1 the significant digits are fixed, below it the decimals, so the width holds for
    // moderate values: 12.5 prints as 12.500000 and 0.5 as 0.5000000. The # keeps trailing zeros.
    // Columns are 11 characters wide, or 10 when not `wide`, counting the leading space.
    if (std::fabs(v) > 1)
      std::printf(" %#*.*g", 10, 8, v);
    else
      std::printf(" %*.*lf", 10, 7, v);
  } else {
    if (std::fabs(v) > 1)
      std::printf(" %#9.7g", v);
    else
      std::printf(" %9.6lf", v);
  }
}

} // namespace

double bond_radius(int z) {
  // 0 stands for an unknown radius; the distance table tests for it before dividing.
  if (z < 1 || z > max_atomic_number) return 0.0;
  const double angstrom = z == 105 ? 1.4 : covalent_radius_angstrom(z);
  return angstrom / angstrom_per_bohr;
}

void mol_print_coordinates(const std::int32_t* z, const double* xyz, int atoms, bool table) {
  std::printf("\n Atomic Coordinates:\n");
  for (int i = 0; i < atoms; ++i)
    std::printf("  %2d   %12.8lf %12.8lf %12.8lf\n", z[i], xyz[3 * i] * angstrom_per_bohr,
                xyz[3 * i + 1] * angstrom_per_bohr, xyz[3 * i + 2] * angstrom_per_bohr);
  std::printf(" #\n");
  if (table && atoms > 1) {
    const auto labels = atom_labels(z, atoms);
    std::printf("  formula: ");
    // Elements come in order of atomic number and a count of 1 is left out, so atoms 8, 1, 1 give
    // H2O.
    for (int e = 0; e <= max_atomic_number; ++e) {
      const auto count = std::count(z, z + atoms, e);
      if (count == 0) continue;
      std::printf("%s", elem_symbol(e));
      if (count > 1) std::printf("%d", static_cast<int>(count));
    }
    std::printf("\n  internuclear distances:");
    double largest = 0;
    for (int i = 0; i < atoms; ++i) {
      std::printf("\n  %-5s |", labels[i].c_str());
      const double ri = bond_radius(z[i]);
      int entries = 0;
      for (int j = 0; j < atoms; ++j) {
        if (j == i) continue;
        const double d = distance(xyz, i, j), rj = bond_radius(z[j]);
        // Taken over all pairs, including those too far apart to be listed.
        largest = std::max(largest, d);
        // A pair is listed when closer than the sum of the radii plus their harmonic mean. Two
        // radii of 1.4 bohr give 2.8 + 1.4 = 4.2, one and a half times the sum. The first test
        // avoids 0/0 when both radii are unknown. The separator counts printed entries, not j.
        if (ri + rj > 0 && d < ri + rj + 2 * ri * rj / (ri + rj))
          std::printf("%s%-5s: %7.5lf", row_separator(entries++), labels[j].c_str(),
                      d * angstrom_per_bohr);
      }
    }
    std::printf("\n     largest = %10.5lf\n", largest * angstrom_per_bohr);
  }
  std::printf("\n");
  std::fflush(stdout);
}

void print_orbital_energies(const double* energies, int total, int occupied, int occupied_shown,
                            int virtual_shown, const char* title) {
  std::printf("\n One-Electron Energies %s", title);
  std::printf("\n occupied:");
  // The highest occupied orbitals are shown: with 10 occupied and 4 asked for, first = 6 and
  // numbers 7 to 10 appear. The minimum keeps the index from going below 0; the virtual ones below
  // start at the lowest and stop at `total`.
  const int first = occupied - std::min(occupied_shown, occupied);
  for (int i = first, k = 0; i < occupied; ++i, ++k)
    std::printf("%c%4d%13.6lf", k % 4 == 0 ? '\n' : ' ', i + 1, energies[i]);
  std::printf("\n virtual:");
  const int last = occupied + std::min(virtual_shown, total - occupied);
  for (int i = occupied, k = 0; i < last; ++i, ++k)
    std::printf("%c%4d%13.6lf", k % 4 == 0 ? '\n' : ' ', i + 1, energies[i]);
  std::printf("\n");
}

void print_vectors(const double* vectors, const double* values, int length, int count) {
  // Vectors lie one after another in memory but are printed as columns, five to a block, with
  // component i along row i. The header field of 8 plus 3 blanks matches the 11 characters of a
  // wide value.
  for (int start = 0; start < count; start += 5) {
    const int end = std::min(count, start + 5);
    for (int k = start; k < end; ++k) std::printf("%*d   ", 8, k + 1);
    std::printf("\n");
    if (values) {
      for (int k = start; k < end; ++k) print_value(values[k], true);
      std::printf("\n\n");
    }
    for (int i = 0; i < length; ++i) {
      for (int k = start; k < end; ++k)
        print_value(vectors[static_cast<std::int64_t>(k) * length + i], true);
      std::printf("\n");
    }
    std::printf("\n");
  }
}

void print_vector_pairs(const double* a, const double* b, const double* values, int length,
                        int count) {
  // Each column pairs a[k] with b[k] in two fields of 10 characters; the header and the value,
  // padded by 5 on both sides, fill the same 20.
  for (int start = 0; start < count; start += 4) {
    const int end = std::min(count, start + 4);
    for (int k = start; k < end; ++k) std::printf("      %6d        ", k + 1);
    std::printf("\n");
    if (values) {
      for (int k = start; k < end; ++k) {
        std::printf("     ");
        print_value(values[k], false);
        std::printf("     ");
      }
      std::printf("\n\n");
    }
    for (int i = 0; i < length; ++i) {
      for (int k = start; k < end; ++k) {
        print_value(a[static_cast<std::int64_t>(k) * length + i], false);
        print_value(b[static_cast<std::int64_t>(k) * length + i], false);
      }
      std::printf("\n");
    }
    std::printf("\n");
  }
}

void print_internal_coordinates(int count, const std::int32_t* list,
                                std::span<const ic_column> columns) {
  static const char* const type_names[] = {"", "stretch", "bend", "torsion", "bend-1", "bend-2"};
  auto rule = [&] {
    std::printf("\n ------------------------------");
    // Twelve dashes match the width of a title and of a value, so the rule grows with the number
    // of columns.
    for (std::size_t c = 0; c < columns.size(); ++c) std::printf("------------");
  };
  std::printf("\n INTERNAL COORDINATES");
  rule();
  std::printf("\n  No.  Type      i   j   k   l ");
  for (const ic_column& c : columns) std::printf("%12s", c.title);
  rule();
  for (int q = 0; q < count; ++q) {
    const std::int32_t* e = list + 5 * q;
    const int type = e[0];
    std::printf("\n %4d %-7s %4d%4d%4d%4d ", q + 1, type >= 0 && type <= 5 ? type_names[type] : "",
                e[1] + 1, e[2] + 1, e[3] + 1, e[4] + 1);
    for (const ic_column& c : columns) {
      double v = c.values[q];
      // Only type 1 is a length; the other types are angles. Columns without `convert` are printed
      // as given.
      if (c.convert) v *= type == 1 ? angstrom_per_bohr : degrees_per_radian;
      std::printf("%12.6lf", v);
    }
  }
  rule();
  std::printf("\n");
  std::fflush(stdout);
}

void print_scatter_plot(const double* x, const double* y, int count) {
  constexpr int rows = 33, columns = 66;
  // Each row is 64 columns between and including the left border, then the right border and the
  // newline, so the whole frame prints as one string. Plotted points use columns 0 to 64 and never
  // reach the newline in column 65.
  std::string frame(rows * columns, ' ');
  for (int r = 0; r < rows; ++r) {
    frame[r * columns + 0] = '|';
    frame[r * columns + 64] = '|';
    frame[r * columns + 65] = '\n';
  }
  for (int c = 1; c <= 63; ++c) frame[c] = frame[32 * columns + c] = '-';
  frame[0] = frame[64] = frame[32 * columns] = frame[32 * columns + 64] = ' ';
  // With no points there is no minimum to dereference, and the empty frame is printed.
  if (count > 0) {
    const auto [xmin, xmax] = std::minmax_element(x, x + count);
    const auto [ymin, ymax] = std::minmax_element(y, y + count);
    // Values that are all equal are drawn in the middle of the frame.
    auto scaled = [](double v, double lo, double hi, int span) {
      // Rounds to the nearest cell: the lowest value gives 0, the highest gives span, and the
      // midpoint of a span of 64 gives 32.
      return hi > lo ? static_cast<int>(std::floor(span * (v - lo) / (hi - lo) + 0.5)) : span / 2;
    };
    for (int i = 0; i < count; ++i) {
      const int c = scaled(x[i], *xmin, *xmax, 64);
      // Row 0 is printed first, so y is turned over to put the largest value at the top. Points at
      // the extremes overwrite the border, and points sharing a cell show one star.
      const int r = 32 - scaled(y[i], *ymin, *ymax, 32);
      frame[r * columns + c] = '*';
    }
  }
  std::printf("%s", frame.c_str());
}

void mol_population_analysis(const molecule& mol, const basis_record& basis, const double* overlap,
                             const double* ca, int na, const double* cb, int nb) {
  const int n = basis.nbasis, atoms = mol.atoms;
  auto s = [&](int i, int j) {
    // The overlap is a packed lower triangle stored by rows, so the larger index must select the
    // row: element (2, 1) lies at 2 * 3 / 2 + 1 = 4.
    return i >= j ? overlap[static_cast<std::int64_t>(i) * (i + 1) / 2 + j]
                  : overlap[static_cast<std::int64_t>(j) * (j + 1) / 2 + i];
  };
  // S C for both spins.
  auto times_s = [&](const double* c, int k) {
    // Forming these products once leaves each later matrix element a single sum over the occupied
    // orbitals. A spin without electrons gives an empty array and zero sums.
    std::vector<double> sc(static_cast<std::size_t>(n) * k, 0.0);
    for (int o = 0; o < k; ++o)
      for (int i = 0; i < n; ++i) {
        double v = 0;
        for (int j = 0; j < n; ++j) v += s(i, j) * c[static_cast<std::int64_t>(o) * n + j];
        sc[static_cast<std::size_t>(o) * n + i] = v;
      }
    return sc;
  };
  const auto sca = times_s(ca, na), scb = times_s(cb, nb);
  std::vector<int> atom_of(n);
  // Inverts the ranges in atom_first, which therefore needs an end entry after the last atom.
  for (int a = 0; a < atoms; ++a)
    for (int f = basis.atom_first[a]; f < basis.atom_first[a + 1]; ++f) atom_of[f] = a;
  std::vector<double> charge(mol.charge, mol.charge + atoms), spin(atoms, 0.0);
  std::vector<double> bonds(static_cast<std::size_t>(atoms) * atoms, 0.0);
  // Element (mu, nu) of S P, with P = C C^T the density of one spin. This product is not symmetric
  // in general, so both index orders are needed below.
  auto sum = [&](const std::vector<double>& sc, const double* c, int k, int mu, int nu) {
    double v = 0;
    for (int o = 0; o < k; ++o)
      v += sc[static_cast<std::size_t>(o) * n + mu] * c[static_cast<std::int64_t>(o) * n + nu];
    return v;
  };
  for (int mu = 0; mu < n; ++mu)
    for (int nu = 0; nu <= mu; ++nu) {
      const double xa = sum(sca, ca, na, mu, nu), ya = sum(sca, ca, na, nu, mu);
      const double xb = sum(scb, cb, nb, mu, nu), yb = sum(scb, cb, nb, nu, mu);
      const int A = atom_of[mu], B = atom_of[nu];
      // For two atoms with one function each sharing a doubly occupied bonding orbital, the four
      // elements are 0.5, giving 2 * (0.25 + 0.25) = 1, a single bond.
      const double order = 2 * (xa * ya + xb * yb);
      bonds[static_cast<std::size_t>(A) * atoms + B] += order;
      // Each function pair is visited once, so a term between two atoms is entered in both halves
      // to keep the table symmetric.
      if (A != B) bonds[static_cast<std::size_t>(B) * atoms + A] += order;
      if (mu == nu) {
        // The diagonal elements of S P are the gross populations. They are subtracted from the
        // nuclear charge: in the example above each atom with charge 1 ends at 1 - (0.5 + 0.5) =
        // 0.
        charge[A] -= xa + xb;
        spin[A] += xa - xb;
      }
    }
  const auto labels = atom_labels(mol.z, atoms);
  std::printf("\n Overlap populations:\n  atom    charge   spin p.\n");
  for (int a = 0; a < atoms; ++a)
    std::printf(" %-5s   %7.4lf %9.5lf\n", labels[a].c_str(), charge[a], spin[a]);
  std::printf("\n   Bond orders:");
  for (int a = 0; a < atoms; ++a) {
    std::printf("\n  %-5s |", labels[a].c_str());
    int entries = 0;
    for (int b = 0; b < atoms; ++b) {
      const double order = bonds[static_cast<std::size_t>(a) * atoms + b];
      // The magnitude is compared, so clearly negative orders are listed too.
      if (b != a && std::fabs(order) > 0.05)
        std::printf("%s%-5s: %5.2lf", row_separator(entries++), labels[b].c_str(), order);
    }
  }
  std::printf("\n");
}

void print_fit_density_values(const molecule& mol, const basis_record& fit, const double* charges,
                              const double* da, const double* db, const double* atomic_d) {
  std::printf(" density expansion coefficients\n L=0 components:\n"
              " at.    alpha     beta      total     spin    deform. \n");
  const int atoms = mol.atoms;
  std::vector<double> alpha(atoms, 0.0), beta(atoms, 0.0), atomic(atoms, 0.0);
  for (int a = 0; a < atoms; ++a)
    for (const shell_record* s = fit.atom_shell[a]; s < fit.atom_shell[a + 1]; ++s) {
      // Functions with l > 0 integrate to zero over the sphere and carry no charge, so only s
      // shells count; each has one function, at `first`.
      if (s->l != 0) continue;
      const int f = s->first;
      // The coefficients are weighted before they are printed, so an atom's rows add up to its
      // line under the totals. The last column subtracts the reference atomic_d from the sum of
      // both spins.
      const double w = charges[f];
      std::printf("%4d%10.5lf%10.5lf%10.5lf%10.5lf%10.5lf\n", a + 1, w * da[f], w * db[f],
                  w * (da[f] + db[f]), w * (da[f] - db[f]), w * (da[f] + db[f] - atomic_d[f]));
      alpha[a] += w * da[f];
      beta[a] += w * db[f];
      atomic[a] += w * atomic_d[f];
    }
  std::printf(" totals:\n");
  double total_a = 0, total_b = 0;
  for (int a = 0; a < atoms; ++a) {
    std::printf("%4d            %10.5lf%10.5lf%10.5lf%10.5lf%10.5lf\n", a + 1, alpha[a], beta[a],
                alpha[a] + beta[a], alpha[a] - beta[a], alpha[a] + beta[a] - atomic[a]);
    total_a += alpha[a];
    total_b += beta[a];
  }
  // Sums over all atoms for alpha, beta and both together; spin and deformation are given only per
  // atom.
  std::printf("                %10.5lf%10.5lf%10.5lf\n\n", total_a, total_b, total_a + total_b);
}

} // namespace molvane
