// The in-memory four-index array (eri_incore_all) of benchmark structures on one process:
// functions, doubles held, best wall and CPU seconds of two calls. bench_eri_incore.py runs it
// beside psi4's MintsHelper.ao_eri on one thread.
//
//   build/bench/bench_eri_incore [xyz basis-file] ...   (default water, benzene: cc-pVDZ)
#include "bench/bench_setup.h"
#include "chem/molecule.h"
#include "integrals/two_electron/eri_incore.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace molvane;

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  bench::open_scratch_store();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    const std::string d = MOLVANE_MOLECULES, b = MOLVANE_BASIS;
    args = {d + "/h2o.xyz", b + "/cc-pvdz.in", d + "/benzene.xyz", b + "/cc-pvdz.in"};
  }
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const bench::xyz_molecule m = bench::read_xyz(args[i], "bench_eri_incore", bench::bohr_2014);
    pool_ptr<molecule> mol = bench::closed_shell_record(m);
    if (mp_master()) mol_save("Molecule", *mol);
    pool_ptr<basis_record> basis = bench::basis_group_record(args[i + 1], "basis", *mol, "Basis");
    const std::int64_t n = basis->nbasis, P = n * (n + 1) / 2;
    std::vector<double> out(P * (P + 1) / 2);
    double best = 1e300, best_cpu = 0;
    for (int r = 0; r < 2; ++r) {
      const double c0 = bench::cpu_seconds(), t0 = bench::wall_seconds();
      eri_incore_all(*basis, out, 1e-16);
      const double t = bench::wall_seconds() - t0;
      if (t < best) best = t, best_cpu = bench::cpu_seconds() - c0;
    }
    std::printf(" %s: %lld functions, %lld doubles (%.1f MB), %.3f s wall, %.3f s CPU\n",
                args[i].substr(args[i].find_last_of('/') + 1).c_str(), static_cast<long long>(n),
                static_cast<long long>(P * (P + 1) / 2), 8e-6 * double(P * (P + 1) / 2), best,
                best_cpu);
    std::fflush(stdout);
  }
  dic_close();
  mp_finalize();
  return 0;
}
