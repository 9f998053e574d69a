#include "chem/molden.h"

#include "chem/basis.h"
#include "chem/elements.h"
#include "chem/gauss.h"
#include "chem/molecule.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

// Shell letters by angular momentum, up to the largest L a basis can hold.
constexpr char shell_letters[] = "spdfghijk";
static_assert(sizeof shell_letters - 1 == basis_max_l + 1);

void print_atoms(const molecule& mol) {
  std::printf("mos>[Molden Format]\n");
  std::printf("mos>[Atoms] AU\n");
  for (int i = 0; i < mol.atoms; ++i) {
    const double* r = mol.xyz + 3 * i;
    std::printf("mos> %2s %3d %3d %19.12lf %19.12lf %19.12lf\n", elem_symbol(mol.z[i]), i + 1,
                mol.z[i], r[0], r[1], r[2]);
  }
}

// Numbers carry 14 significant digits (positions 12 decimals in bohr), so
// that the orbitals read back are orthonormal and give the energy to 1e-10.

// Every shell with the coefficients of its normalised primitives, those
// whose coefficient is zero (primitives of other shells of a general
// contraction) left out.
void print_basis(const basis_record& basis) {
  std::printf("mos>[5D]\n");
  // [5D] makes d and f spherical; g needs its own flag.
  if (basis.lmax >= 4) std::printf("mos>[9G]\n");
  std::printf("mos>[GTO]\n");
  for (int a = 0; a < basis.atoms; ++a) {
    std::printf("mos> %3d\n", a + 1);
    const basis_atom_block& block = *basis.atom_block[a];
    for (int k = 0; k < block.nc; ++k) {
      const int l = block.shell_l[k];
      auto coefficient = [&](int i) { return block.coef[0][i * block.nc + k]; };
      int used = 0;
      for (int i = 0; i < block.na; ++i)
        if (coefficient(i) != 0) ++used;
      std::printf("mos> %c %2d\n", shell_letters[l], used);
      for (int i = 0; i < block.na; ++i) {
        if (coefficient(i) == 0) continue;
        const double alpha = block.exponent[i];
        std::printf("mos> %20.13e %21.13e\n", alpha,
                    coefficient(i) * std::sqrt(gauss_radial_integral(2 * l + 2, 2 * alpha)));
      }
    }
    std::printf("mos>\n");
  }
}

// One spin set of orbitals; p shells go out as x, y, z (stored z, x, y).
void print_orbitals(const basis_record& basis, std::string_view vectors_record,
                    std::string_view energies_record, const char* spin, int count,
                    const auto& occupation) {
  const int n = basis.nbasis;
  count = std::clamp(count, 0, n);
  mem_array<double> energies(count > 0 ? count : 1);
  mem_array<double> vector(n > 0 ? n : 1);
  if (count > 0) dic_read(energies_record, 0, energies.data(), 8 * std::int64_t{count});
  for (int i = 0; i < count; ++i) {
    dic_read(vectors_record, 8 * std::int64_t{n} * i, vector.data(), 8 * std::int64_t{n});
    for (int s = 0; s < basis.shells; ++s) {
      const shell_record& shell = basis.shell[s];
      if (shell.l != 1) continue;
      double* p = vector.data() + shell.first;
      const double z = p[0];
      p[0] = p[1];
      p[1] = p[2];
      p[2] = z;
    }
    std::printf("mos>Sym=C1\n");
    std::printf("mos>Ene=%14.7lf\n", energies[i]);
    std::printf("mos>Spin=%s\n", spin);
    std::printf("mos>Occup=%10.8lf\n", occupation(i));
    for (int f = 0; f < n; ++f) std::printf("mos>%4d %21.13e\n", f + 1, vector[f]);
  }
}

} // namespace

void write_molden(std::string_view molecule_record, std::string_view basis_record_name,
                  std::string_view alpha_vectors, std::string_view beta_vectors,
                  std::string_view alpha_energies, std::string_view beta_energies, int na, int nb,
                  bool restricted, bool occupied_only) {
  if (!mp_master()) return;
  pool_ptr<molecule> mol(mol_load(false, molecule_record));
  pool_ptr<basis_record> basis(basis_load(false, basis_record_name, *mol));
  const int n = basis->nbasis;

  print_atoms(*mol);
  print_basis(*basis);
  std::printf("mos>[MO]\n");
  if (restricted) {
    print_orbitals(*basis, alpha_vectors, alpha_energies, "Alpha", occupied_only ? na : n,
                   [&](int i) { return (i < na ? 1.0 : 0.0) + (i < nb ? 1.0 : 0.0); });
  } else {
    print_orbitals(*basis, alpha_vectors, alpha_energies, "Alpha", occupied_only ? na : n,
                   [&](int i) { return i < na ? 1.0 : 0.0; });
    print_orbitals(*basis, beta_vectors, beta_energies, "Beta", occupied_only ? nb : n,
                   [&](int i) { return i < nb ? 1.0 : 0.0; });
  }
  std::fflush(stdout);
}

} // namespace molvane
