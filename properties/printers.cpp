/*
 * Prints stored results straight from the run's records, so callers pass no data. The population
 * analysis involves all nodes because its overlap integrals are computed collectively, and the
 * others leave once that is done; the grid listing and the "mm>" dump run on node 0 alone and load
 * their records without broadcast.
 */
#include "properties/printers.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <cstdio>
#include <span>
#include <vector>

namespace molvane {

void mol_print_populations() {
  pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  pool_ptr<basis_record> basis(basis_load(true, "Basis", *mol));
  std::int32_t counts[4] = {0, 0, 0, 0}; // restrict, four, Na, Nb
  // Only node 0 reads the dictionary; the broadcast gives all nodes the same counts, so they agree
  // on whether to stop before the collective overlap.
  if (mp_master()) {
    counts[0] = dic_get(rec::restrict);
    counts[1] = dic_get(rec::four);
    counts[2] = dic_get_first(rec::na);
    counts[3] = dic_get_first(rec::nb);
  }
  mp_bcast(counts, 4);
  if (counts[1] != 0) unbuilt_stop("int1e_rel_terms (overlap matrix)");
  // The overlap (collective, computed on node 0) and the populations of the occupied orbitals
  // (Na, Nb columns of Ca and Cb; of Ca twice when restricted) on node 0.
  const int n = basis->nbasis, na = counts[2], nb = counts[3];
  std::vector<double> S(mp_master() ? packed_size(n) : 0);
  int1e_overlap(*basis, S.data(), 1e-12);
  if (!mp_master()) return;
  const std::int64_t column = n;
  std::vector<double> ca(column * na), cb(column * nb);
  dic_read_at(rec::orbitals_ca, 0, std::span<double>(ca));
  // A restricted run takes the beta orbitals from the alpha record: with Na = 5 and Nb = 4, cb
  // receives the first four columns of Ca.
  dic_read_at(counts[0] ? rec::orbitals_ca : rec::orbitals_cb, 0, std::span<double>(cb));
  mol_population_analysis(*mol, *basis, S.data(), ca.data(), na, cb.data(), nb);
}

void print_fit_density() {
  if (!mp_master()) return;
  unbuilt_stop("int1e_fit_charges (charges of the fitting functions)");
}

void print_grid() {
  if (!mp_master()) return;
  // The other nodes have already returned, so both loads must be the non-broadcast kind.
  pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
  pool_ptr<grid_record> grid(grid_read(false, rec::grid_record.name));
  for (int a = 0; a < grid->atoms; ++a) {
    // The grid may have more centers than the molecule has atoms; the surplus ones print atomic
    // number 0 instead of reading past mol->z.
    std::printf("\ngrid> center %2d, atom %2d:\n", a + 1, a < mol->atoms ? mol->z[a] : 0);
    for (int j = 0; j < grid->nradial[a]; ++j)
      std::printf("grid> %3d: %4d\n", j + 1, grid->angular[a][2 * j]);
  }
  std::printf("\n");
}

void print_mm_dump() {
  if (!mp_master()) return;
  pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
  const int atoms = mol->atoms;
  auto row = [](const double* v) { std::printf("mm>%22.15e %22.15e %22.15e\n", v[0], v[1], v[2]); };
  std::printf("mm>%d\n", atoms);
  std::printf("mm>\n");
  for (int i = 0; i < atoms; ++i)
    std::printf("mm>%3d %22.15e %22.15e %22.15e\n", mol->z[i], mol->xyz[3 * i], mol->xyz[3 * i + 1],
                mol->xyz[3 * i + 2]);
  std::printf("mm>\n");
  // The flags select the optional blocks: energy, then dipole with gradient, then Hessian. A bare
  // "mm>" line closes the first two, so a reader must know from the flags or the line shapes which
  // blocks are present.
  std::int32_t have[3] = {0, 0, 0};
  dic_get_array(rec::have_e, have);
  if (have[0]) {
    double e;
    e = dic_get(rec::energy);
    std::printf("mm>%22.15e\n", e);
    std::printf("mm>\n");
  }
  if (have[1]) {
    double dipole[3];
    dic_read_at(rec::dipole, 0, std::span<double>(dipole));
    row(dipole);
    std::printf("mm>\n");
    std::vector<double> g(3 * static_cast<std::size_t>(atoms));
    dic_read_at(rec::gradient, 0, std::span<double>(g));
    for (int i = 0; i < atoms; ++i) row(g.data() + 3 * i);
    std::printf("mm>\n");
  }
  if (have[2]) {
    const std::int64_t n = 3 * std::int64_t{atoms};
    std::vector<double> h(n * (n + 1) / 2);
    dic_read_at(rec::hessian, 0, std::span<double>(h));
    for (std::int64_t r = 0; r < n; ++r) {
      std::printf("mm>");
      // Row r of the packed lower triangle starts at r(r+1)/2 and prints r + 1 numbers on one
      // line; two atoms give n = 6 and 21 numbers in total.
      for (std::int64_t c = 0; c <= r; ++c) std::printf(" %22.15e", h[r * (r + 1) / 2 + c]);
      std::printf("\n");
    }
  }
  std::fflush(stdout);
}

} // namespace molvane
