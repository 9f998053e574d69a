// The four-component metric and kinetic-type matrix against the scalar-relativistic ones on the
// same basis: wall seconds (best of five) for caffeine in def2-SVP with synthetic coefficient
// sets (set 2 made up from set 1, sets 3 and 4 from sets 1 and 2 with another factor), node 0
// computing as the drivers do.
//
// Usage: mpiexec -n 1 bench_int1e_dirac [MOLECULE.xyz]...
//
// Columns: S~ + T~ (real) = int1e_rel_terms + int1e_rel_terms_b (mode 1), dirac =
// int1e_dirac_terms + int1e_dirac_terms_b (complex 2N x 2N output), and their ratio (target: at
// most 4, the cost of the complex output); the gradients likewise.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/one_electron/int1e_dirac.h"
#include "integrals/one_electron/int1e_rel.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

using namespace molvane;

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 31);
  dic_open("", -1024);
  const bool master = mp_master();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) files = {std::string(MOLVANE_MOLECULES) + "/caffeine.xyz"};
  const std::string basis_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  if (master) {
    std::printf("four-component one-electron matrices, def2-SVP: wall seconds, best of 5\n");
    std::printf("%-12s %5s | %8s %8s %5s | %8s %8s %5s\n", "molecule", "N", "real", "dirac",
                "/real", "grad", "grad4c", "/real");
  }
  for (const std::string& file : files) {
    const bench::xyz_molecule m = bench::read_xyz(file, "bench_int1e_dirac", bench::bohr_2014);
    pool_ptr<molecule> mol = bench::molecule_record(m);
    pool_ptr<basis_record> basis = bench::basis_group_record(basis_file, "basis", *mol, "Basis");
    const int n = basis->nbasis;
    bench::synthetic_four_component_sets(*basis);
    std::vector<double> M(master ? packed_size(n) : 0), g(3 * basis->atoms);
    std::vector<cdouble> C(master ? packed_size(2 * n) : 0);
    double* out = master ? M.data() : nullptr;
    cdouble* cout = master ? C.data() : nullptr;
    const double treal = bench::best_wall(5, [&] {
      int1e_rel_terms(*basis, out, 1, 1e-10);
      int1e_rel_terms_b(*basis, out, 1, 1e-10);
    });
    const double tdirac = bench::best_wall(5, [&] {
      int1e_dirac_terms(*basis, cout, 1e-10);
      int1e_dirac_terms_b(*basis, cout, 1e-10);
    });
    for (std::size_t k = 0; k < M.size(); ++k) M[k] = std::sin(0.1 * double(k));
    for (std::size_t k = 0; k < C.size(); ++k) C[k] = {std::sin(0.1 * double(k)), 0.3};
    const double tgrad = bench::best_wall(5, [&] {
      int1e_rel_gradient(*basis, out, g.data(), 1, 1e-10);
      int1e_rel_gradient_b(*basis, out, g.data(), 1, 1e-10);
    });
    const double tgrad4 = bench::best_wall(5, [&] {
      int1e_dirac_gradient(*basis, cout, g.data(), 1e-10);
      int1e_dirac_gradient_b(*basis, cout, g.data(), 1e-10);
    });
    if (master) {
      std::string name = file.substr(file.find_last_of('/') + 1);
      name = name.substr(0, name.find('.'));
      std::printf("%-12s %5d | %8.4f %8.4f %5.2f | %8.4f %8.4f %5.2f\n", name.c_str(), n, treal,
                  tdirac, tdirac / treal, tgrad, tgrad4, tgrad4 / tgrad);
    }
    basis.reset();
    mol.reset();
    dic_close();
    dic_open("", -1024);
  }
  dic_close();
  mp_finalize();
  return 0;
}
