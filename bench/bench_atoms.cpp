// Figures of the atomic calculations: wall time of "atomic calculations" (every atom's
// spherical-atom solution and the fit of its density, def2-SVP with its J-fitting basis) for
// cholesterol and carotene, beside the time of solving every atom anew (no reuse of the
// solutions of equal atoms). As the scale of one SCF iteration, libint2 builds the overlap,
// kinetic and nuclear-attraction matrices of the same basis in the same run: no SCF iteration
// costs less than that.
//
// Usage: bench_atoms [BASIS-FILE]   (default: data/basis/def2-svp.in of the source tree)
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/elements.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "control/basis_input.h"
#include "control/setup.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/atom_calculations.h"
#include "scf/atom_solve.h"
#include "scf/atoms_group.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef MOLVANE_BENCH_LIBINT2
#include <libint2.hpp>
#endif

namespace {

using namespace molvane;

using bench::quietly;

pool_ptr<molecule> read_xyz(const std::string& path) {
  return bench::closed_shell_record(bench::read_xyz(path, "bench_atoms", bench::bohr_2010));
}

#ifdef MOLVANE_BENCH_LIBINT2
// Shell conversion and the search for the largest sizes stay outside the clock; the engines are
// built inside it. Each operator runs over the shell pairs with j <= i only, as the matrices are
// symmetric: 3 shells give 6 pairs, not 9. The integrals are computed but not stored in a matrix.
double libint2_one_electron(const molecule& mol, const basis_record& basis) {
  std::vector<libint2::Shell> shells;
  for (int s = 0; s < basis.shells; ++s) {
    const shell_record& sh = basis.shell[s];
    libint2::svector<double> e(sh.exponent, sh.exponent + sh.n), c(sh.coef[0], sh.coef[0] + sh.n);
    // The flag true asks libint2 for solid-harmonic functions, 5 for a d shell instead of 6
    // Cartesian ones. One contraction is passed per shell, from coef[0].
    shells.emplace_back(e, libint2::svector<libint2::Shell::Contraction>{{sh.l, true, c}},
                        std::array<double, 3>{sh.position[0], sh.position[1], sh.position[2]});
  }
  std::vector<std::pair<double, std::array<double, 3>>> charges;
  for (int a = 0; a < mol.atoms; ++a)
    charges.push_back({mol.charge[a], {mol.xyz[3 * a], mol.xyz[3 * a + 1], mol.xyz[3 * a + 2]}});
  // An engine sizes its scratch space from these two bounds at construction, so they must cover
  // every shell it will be given.
  std::size_t max_nprim = 0;
  int max_l = 0;
  for (const auto& s : shells)
    max_nprim = std::max(max_nprim, s.nprim()), max_l = std::max(max_l, s.contr[0].l);
  const double start = bench::wall_seconds();
  double check = 0.0;
  for (auto op :
       {libint2::Operator::overlap, libint2::Operator::kinetic, libint2::Operator::nuclear}) {
    libint2::Engine engine(op, max_nprim, max_l, 0);
    if (op == libint2::Operator::nuclear) engine.set_params(charges);
    // Bound once by reference: each compute call refreshes the pointers seen through buf.
    const auto& buf = engine.results();
    for (std::size_t i = 0; i < shells.size(); ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        engine.compute(shells[i], shells[j]);
        // libint2 leaves a null pointer when it screens out the whole shell pair, so the test must
        // come before the read.
        if (buf[0]) check += buf[0][0];
      }
  }
  const double t = bench::wall_seconds() - start;
  // Makes the printed output depend on check, so that the optimiser cannot drop the integral loops
  // as unused work.
  if (check == 12345.678) std::printf(" ");
  return t;
}
#endif

// atom_calculations takes no arguments: its input is put into the store first, so the records
// below must precede the timed runs. The store is opened and closed within each call, which lets
// the next molecule put records under the same names.
void figure(const std::string& name, const std::string& xyz, const std::string& basis_file) {
  dic_open("", -1024);
  pool_ptr<molecule> mol = read_xyz(xyz);
  pool_ptr<basis_record> basis, fit;
  quietly([&] {
    basis = basis_setup(basis_file, "basis", *mol, 0, 0, 0);
    fit = basis_setup(basis_file, "basis2", *mol, 0, 0, 1);
  });
  setup_save_molecule(*mol);
  setup_save_basis(*basis, basis_kind::orbital);
  setup_save_basis(*fit, basis_kind::fit);
  dic_put(rec::four, 0);
  const std::int32_t necp[2] = {0, 0};
  dic_put_array(rec::necp, necp);
  dic_put(rec::fit, 'V');
  dic_put(rec::fitxc, 1);
  functional_record pbe;
  pbe.exchange_code = 2, pbe.correlation_code = 3, pbe.kind = 1;
  dic_put(rec::functional, pbe);
  // An empty file stands in for the input, so the table is formed without any user entries.
  std::FILE* empty = std::tmpfile();
  const std::vector<std::int32_t> table = atom_read_atoms_group(empty);
  std::fclose(empty);
  dic_put_array(rec::atoms, table);
  char print[128] = {};
  dic_put_array(rec::print, std::span<const char>(print, 128));

  // Starts above any real time, so the first run always replaces it; the minimum of three then
  // discards runs slowed by other load.
  double best = 1e300;
  for (int r = 0; r < 3; ++r) {
    const double start = bench::wall_seconds();
    quietly([] { atom_calculations(); });
    best = std::min(best, bench::wall_seconds() - start);
  }
  // Every atom solved anew, on copies of the blocks.
  const double start = bench::wall_seconds();
  // One vector for the whole fitting basis; each atom gets the part starting at its own atom_first
  // offset.
  std::vector<double> slice(fit->nbasis, 0.0);
  for (int a = 0; a < mol->atoms; ++a) {
    atom_solve_input in;
    // The table is flat with one row per atomic number, so carbon's row starts at element 6 *
    // atoms_columns.
    in.atoms_row =
        std::span<const std::int32_t>(table.data() + mol->z[a] * atoms_columns, atoms_columns);
    in.z = mol->z[a];
    in.functional = pbe;
    in.fitxc = 1;
    // Atoms are numbered from 1 here, while a counts from 0.
    in.atom = a + 1;
    atom_solve(*basis->atom_block[a], fit->atom_block[a], in, slice.data() + fit->atom_first[a]);
  }
  // A single pass, not a best of three as above.
  const double every = bench::wall_seconds() - start;
  std::printf("%-12s %4d atoms %5d functions %5d fitting functions\n", name.c_str(), mol->atoms,
              basis->nbasis, fit->nbasis);
  std::printf("    atomic calculations        %9.4f s (equal atoms share one solution)\n", best);
  // For example, 0.37 s over 74 atoms prints as 5.00 ms per atom.
  std::printf("    every atom solved anew     %9.4f s (%.2f ms per atom)\n", every,
              every / mol->atoms * 1e3);
#ifdef MOLVANE_BENCH_LIBINT2
  const double t1 = libint2_one_electron(*mol, *basis);
  std::printf("    libint2 S, T, V matrices   %9.4f s (atomic calculations %.1f %% of it)\n", t1,
              100 * best / t1);
#endif
  fit.reset();
  basis.reset();
  mol.reset();
  dic_close();
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
#ifdef MOLVANE_BENCH_LIBINT2
  // libint2 must be initialised before the first engine is constructed in figure, and finalised
  // only after the last one is gone.
  libint2::initialize();
#endif
  const std::string source = MOLVANE_SOURCE_DIR;
  const std::string basis = argc > 1 ? argv[1] : source + "/data/basis/def2-svp.in";
  std::printf("Atomic calculations, def2-SVP with its J-fitting basis (one core)\n\n");
  for (const char* name : {"cholesterol", "carotene"})
    figure(name, source + "/bench/data/" + name + ".xyz", basis);
#ifdef MOLVANE_BENCH_LIBINT2
  libint2::finalize();
#endif
  mp_finalize();
  return 0;
}
