// The four-component three-index writer against the real one on the same basis: wall seconds
// (best of three) of ri3c_store_4c and ri3c_store_shells for a molecule in def2-SVP with
// synthetic coefficient sets (set 2 made up from set 1, sets 3 and 4 from sets 1 and 2 with
// another factor, as bench_int1e_dirac) and the fitting basis of def2-svp.in, on the plan of
// ri3c_block_plan (threshold 1e-10), in the record store of $TMPDIR.
//
// Usage: mpiexec -n P bench_ri3c_store_4c [MOLECULE.xyz]...   (default ethanol: the complex
// record of caffeine, 64 Nfit N^2 bytes, would take gigabytes)
//
// Columns: real = ri3c_store_shells, 4c = ri3c_store_4c (2N spinors, complex values), their
// ratio (target: at most 8), and the megabytes each data record holds.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "integrals/two_electron/ri3c_store.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace molvane;

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 31);
  bench::open_scratch_store();
  const bool master = mp_master();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) files = {std::string(MOLVANE_MOLECULES) + "/ethanol.xyz"};
  const std::string basis_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  if (master) {
    std::printf("three-index records, def2-SVP: wall seconds, best of 3, %d processes\n",
                mp_nodes());
    std::printf("%-12s %5s %5s | %8s %8s %5s | %8s %8s\n", "molecule", "N", "Nfit", "real", "4c",
                "/real", "MB real", "MB 4c");
  }
  for (const std::string& file : files) {
    const bench::xyz_molecule m = bench::read_xyz(file, "bench_ri3c_store_4c", bench::bohr_2014);
    pool_ptr<molecule> mol = bench::molecule_record(m);
    pool_ptr<basis_record> basis = bench::basis_group_record(basis_file, "basis", *mol, "Basis");
    pool_ptr<basis_record> fit = bench::basis_group_record(basis_file, "basis2", *mol, "Basis2");
    bench::synthetic_four_component_sets(*basis);
    const int A = basis->atoms, S = basis->shells, nodes = mp_nodes();
    std::vector<double> Q(std::size_t(S) * (S + 1) / 2);
    eri_pair_estimates(*basis, Q, 1e-10);
    std::vector<std::int32_t> plan(S), table(std::size_t(A) * A);
    eri_counts plan_counts(nodes);
    ri3c_block_plan(Q, std::span<const std::int32_t>(basis->shell_first_block, S + 1),
                    std::span<const std::int32_t>(basis->atom_shell_cum, A + 1), table, plan,
                    plan_counts, 1e-10, 1.0);
    eri_counts counts(nodes);
    const auto with_plan_counts = [&] {
      for (int p = 0; p <= nodes; ++p) counts.values[p] = plan_counts.values[p];
    };
    const double treal = bench::best_wall(3, [&] {
      with_plan_counts();
      ri3c_store_shells({"VMNN", "IMNN", *basis, *fit, {}, table, counts, 0, 1e-10, plan});
      dic_free("VMNN");
      dic_free("IMNN");
    });
    const std::int64_t real_values = counts.values[nodes];
    const double t4c = bench::best_wall(3, [&] {
      ri3c_store_4c({"Vmnn", "Imnn", *basis, *fit, {}, table, counts, 0, 1e-10, plan});
      dic_free("Vmnn");
      dic_free("Imnn");
    });
    const std::int64_t values_4c = counts.values[nodes];
    if (master) {
      std::string name = file.substr(file.find_last_of('/') + 1);
      name = name.substr(0, name.find('.'));
      std::printf("%-12s %5d %5d | %8.4f %8.4f %5.2f | %8.1f %8.1f\n", name.c_str(), basis->nbasis,
                  fit->nbasis, treal, t4c, t4c / treal, 8e-6 * real_values, 16e-6 * values_4c);
    }
    fit.reset();
    basis.reset();
    mol.reset();
  }
  dic_close();
  mp_finalize();
  return 0;
}
