// The pair-atomic two-centre fit of the LE models and its gradient against the stored
// three-index writer of the same molecule: wall seconds (best of three) of fit2c_pair_fit,
// fit2c_pair_fit_gradient (the coefficients as their own weights) and ri3c_store_shells, for
// molecules in def2-SVP with the def2-svp-jk fitting set, on the plan and neighbour table of
// ri3c_block_plan (threshold 1e-10, eigenvalue cut-off 1e-10), in the record store of $TMPDIR.
// No reference program has this model.
//
// Usage: mpiexec -n P bench_pair_fit [MOLECULE.xyz]...   (default benzene and caffeine)
//
// Columns: the ordered atom pairs listed, the writer, the pair fit, the pair-fit gradient, the
// ratio fit / writer (target: below 1; the fit's work grows with the atom pairs, not with the
// fitting basis) and the megabytes of the two data records (all nodes).
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/fit2c_pair_fit.h"
#include "integrals/two_electron/fit2c_pair_fit_grad.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "integrals/two_electron/ri3c_step.h"
#include "integrals/two_electron/ri3c_store.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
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
  if (files.empty())
    files = {std::string(MOLVANE_MOLECULES) + "/benzene.xyz",
             std::string(MOLVANE_MOLECULES) + "/caffeine.xyz"};
  const std::string orbital_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  const std::string fit_file = std::string(MOLVANE_BASIS) + "/def2-svp-jk.in";
  const double t = 1e-10, eps = 1e-10;
  if (master) {
    std::printf("pair fit against the three-index writer, def2-SVP / def2-svp-jk: wall seconds, "
                "best of 3, %d processes\n",
                mp_nodes());
    std::printf("%-10s %4s %5s %5s | %8s %8s %8s %6s | %8s %8s\n", "molecule", "N", "Nfit", "pairs",
                "writer", "fit", "gradient", "/wrt", "MB wrt", "MB fit");
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::string& file = files[k];
    const bench::xyz_molecule m = bench::read_xyz(file, "bench_pair_fit", bench::bohr_2014);
    pool_ptr<molecule> mol = bench::molecule_record(m);
    pool_ptr<basis_record> basis =
        bench::basis_group_record(orbital_file, "basis", *mol, "Basis" + std::to_string(k));
    pool_ptr<basis_record> fit =
        bench::basis_group_record(fit_file, "basis2", *mol, "Fit" + std::to_string(k));
    const int A = basis->atoms, S = basis->shells, nodes = mp_nodes();
    std::vector<double> Q(std::size_t(S) * (S + 1) / 2);
    const double scale = std::max(1.0, ri3c_fit_largest_self(*fit));
    eri_pair_estimates(*basis, Q, t / scale);
    std::vector<std::int32_t> shell_plan(S), plan(A, -1), table(std::size_t(A) * A);
    eri_counts plan_counts(nodes);
    ri3c_block_plan(Q, std::span<const std::int32_t>(basis->shell_first_block, S + 1),
                    std::span<const std::int32_t>(basis->atom_shell_cum, A + 1), table, shell_plan,
                    plan_counts, t, scale);
    // The pair fit deals atoms: each to the node of its first planned shell.
    for (int a = 0; a < A; ++a)
      for (int s = basis->atom_shell_cum[a]; s < basis->atom_shell_cum[a + 1] && plan[a] < 0; ++s)
        plan[a] = shell_plan[s];
    int pairs = 0;
    for (int i = 0; i < A; ++i)
      for (int k = 0; k < A && table[std::size_t(i) * A + k] >= 0; ++k) ++pairs;
    eri_counts counts(nodes);
    const double twriter = bench::best_wall(3, [&] {
      for (int p = 0; p <= nodes; ++p) counts.values[p] = plan_counts.values[p];
      ri3c_store_shells({"VMNN", "IMNN", *basis, *fit, {}, table, counts, 0, t, shell_plan});
      dic_free("VMNN");
      dic_free("IMNN");
    });
    const double tfit = bench::best_wall(3, [&] {
      fit2c_pair_fit("Cmnn", "ICmnn", *basis, *fit, plan, table, 0, t, eps);
      dic_free("Cmnn");
      dic_free("ICmnn");
    });
    fit2c_pair_fit("Cmnn", "ICmnn", *basis, *fit, plan, table, 0, t, eps);
    std::vector<double> gradient(3 * std::size_t(A), 0.0);
    const double tgrad = bench::best_wall(3, [&] {
      fit2c_pair_fit_gradient("Cmnn", "ICmnn", *basis, *fit, gradient.data(), 0, t, eps);
    });
    double mb_fit = 1e-6 * double(dic_size("Cmnn"));
    mp(&mb_fit, 1, mp_double, 0, '+');
    dic_free("Cmnn");
    dic_free("ICmnn");
    if (master) {
      std::string name = file.substr(file.find_last_of('/') + 1);
      name = name.substr(0, name.find('.'));
      std::printf("%-10s %4d %5d %5d | %8.3f %8.3f %8.3f %6.2f | %8.1f %8.1f\n", name.c_str(),
                  basis->nbasis, fit->nbasis, pairs, twriter, tfit, tgrad, tfit / twriter,
                  8e-6 * double(counts.values[nodes]), mb_fit);
    }
    fit.reset();
    basis.reset();
    mol.reset();
  }
  mp_finalize();
  return 0;
}
