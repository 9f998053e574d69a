// General CI (gci_run) after a stored-integral RHF: per space NT, NII, the "CI Matrix" wall time,
// the Davidson wall time (the rest of gci_run after the matrix; the integral transformation
// before it is reported apart) and the largest ci.HI record of one process.
//
// ci.HI holds 16 bytes per element (NII) plus 8, dealt cyclically by rows over the processes.
//
// Usage: mpiexec -n P bench_gci [MOLECULE.xyz BASIS.in OCCUPIED NC NO NF NA STATES]...
// (OCCUPIED doubly occupied orbitals of the RHF; Nc frozen, No doubly occupied correlated, Nf
// active with NA electrons of each spin; NC + NO + NA = OCCUPIED). Without arguments: water
// (bench/data/h2o.xyz) in cc-pVDZ with Nc = 1: the (2,2) active space (No = 3) and the (4,4)
// one (No = 2), one state. bench_gci.py runs it on 1, 2, 4 and 8 processes beside psi4's detci.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "correlation/detci/gci_solve.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/int1e_step.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/scf_hf.h"

#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

struct space {
  int nc, no, nf, na, states;
};

void bench_one(const std::string& xyz, const std::string& basis_path, int occupied,
               const std::vector<space>& spaces) {
  const bench::xyz_molecule m = bench::read_xyz(xyz, "bench_gci", bench::bohr_2014);
  const bench::stored_rhf_result rhf = bench::stored_rhf(m, basis_path, occupied, 1e-9, 1e-12);
  const int n = rhf.n;
  const std::string name = xyz.substr(xyz.find_last_of('/') + 1);
  if (mp_master())
    std::printf("\n%s, %s: %d functions, SCF energy %.10f, %d processes\n", name.c_str(),
                basis_path.substr(basis_path.find_last_of('/') + 1).c_str(), n, rhf.total,
                mp_nodes());
  for (const space& sp : spaces) {
    gci_settings s;
    s.nc = sp.nc, s.no = sp.no, s.nf = sp.nf, s.na = s.nb = sp.na, s.n = n;
    s.states = sp.states;
    s.convergence = 1e-6;
    const gci_counts counts =
        gci_configurations(nullptr, {sp.no, sp.nf, sp.na, sp.na, n - sp.nc - sp.no - sp.nf});
    std::vector<double> e;
    // gci_run prints its header, NII, the "CI Matrix" timer line and the iterations.
    const double total = bench::best_wall(1, [&] {
      e = gci_run({"H", "VNNNN", "Ca"}, rhf.nuclear, s);
    });
    const double matrix = timer("CI Matrix", 't');
    if (mp_master())
      std::printf(
          " Nc=%d No=%d Nf=%d Na=Nb=%d Nv=%d states %d: NT %lld, E %.10f, gci_run wall %.3f "
          "s, CI Matrix CPU (all processes) %.3f s\n",
          sp.nc, sp.no, sp.nf, sp.na, n - sp.nc - sp.no - sp.nf, sp.states,
          static_cast<long long>(counts[gci_class_count]), e[0], total, matrix);
  }
}

} // namespace
} // namespace molvane

int main(int argc, char** argv) {
  using namespace molvane;
  mp_init(&argc, &argv);
  mem_init(std::int64_t{2} << 30);
  bench::open_scratch_store();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    const std::string d = MOLVANE_MOLECULES, b = MOLVANE_BASIS;
    args = {d + "/h2o.xyz", b + "/cc-pvdz.in", "5", "1", "3", "2", "1", "1",
            d + "/h2o.xyz", b + "/cc-pvdz.in", "5", "1", "2", "4", "2", "1"};
  }
  for (std::size_t i = 0; i + 7 < args.size(); i += 8)
    bench_one(args[i], args[i + 1], std::stoi(args[i + 2]),
              {{std::stoi(args[i + 3]), std::stoi(args[i + 4]), std::stoi(args[i + 5]),
                std::stoi(args[i + 6]), std::stoi(args[i + 7])}});
  dic_close();
  mp_finalize();
  return 0;
}
