#include "properties/printers.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "dft/grid/grid_record.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <cstdio>
#include <vector>

namespace molvane {

void mol_print_populations() {
  pool_ptr<molecule> mol(mol_load(true, "Molecule"));
  pool_ptr<basis_record> basis(basis_load(true, "Basis", *mol));
  std::int32_t counts[4] = {0, 0, 0, 0}; // restrict, four, Na, Nb
  if (mp_master()) {
    dic_read("restrict", 0, &counts[0], 4);
    dic_read("four", 0, &counts[1], 4);
    dic_read("Na", 0, &counts[2], 4);
    dic_read("Nb", 0, &counts[3], 4);
  }
  mp_bcast(counts, 4);
  unbuilt_stop(counts[1] == 0 ? "int1e_overlap (overlap matrix)"
                              : "int1e_rel_terms (overlap matrix)");
}

void print_fit_density() {
  if (!mp_master()) return;
  unbuilt_stop("int1e_fit_charges (charges of the fitting functions)");
}

void print_grid() {
  if (!mp_master()) return;
  pool_ptr<molecule> mol(mol_load(false, "Molecule"));
  pool_ptr<grid_record> grid(grid_read(false, "Grid"));
  for (int a = 0; a < grid->atoms; ++a) {
    std::printf("\ngrid> center %2d, atom %2d:\n", a + 1, a < mol->atoms ? mol->z[a] : 0);
    for (int j = 0; j < grid->nradial[a]; ++j)
      std::printf("grid> %3d: %4d\n", j + 1, grid->angular[a][2 * j]);
  }
  std::printf("\n");
}

void print_mm_dump() {
  if (!mp_master()) return;
  pool_ptr<molecule> mol(mol_load(false, "Molecule"));
  const int atoms = mol->atoms;
  auto row = [](const double* v) { std::printf("mm>%22.15e %22.15e %22.15e\n", v[0], v[1], v[2]); };
  std::printf("mm>%d\n", atoms);
  std::printf("mm>\n");
  for (int i = 0; i < atoms; ++i)
    std::printf("mm>%3d %22.15e %22.15e %22.15e\n", mol->z[i], mol->xyz[3 * i], mol->xyz[3 * i + 1],
                mol->xyz[3 * i + 2]);
  std::printf("mm>\n");
  std::int32_t have[3] = {0, 0, 0};
  dic_read("haveE", 0, have, sizeof have);
  if (have[0]) {
    double e;
    dic_read("Energy", 0, &e, 8);
    std::printf("mm>%22.15e\n", e);
    std::printf("mm>\n");
  }
  if (have[1]) {
    double dipole[3];
    dic_read("Dipole", 0, dipole, sizeof dipole);
    row(dipole);
    std::printf("mm>\n");
    std::vector<double> g(3 * static_cast<std::size_t>(atoms));
    dic_read("Gradient", 0, g.data(), 8 * static_cast<std::int64_t>(g.size()));
    for (int i = 0; i < atoms; ++i) row(g.data() + 3 * i);
    std::printf("mm>\n");
  }
  if (have[2]) {
    const std::int64_t n = 3 * std::int64_t{atoms};
    std::vector<double> h(n * (n + 1) / 2);
    dic_read("Hessian", 0, h.data(), 8 * static_cast<std::int64_t>(h.size()));
    for (std::int64_t r = 0; r < n; ++r) {
      std::printf("mm>");
      for (std::int64_t c = 0; c <= r; ++c) std::printf(" %22.15e", h[r * (r + 1) / 2 + c]);
      std::printf("\n");
    }
  }
  std::fflush(stdout);
}

} // namespace molvane
