// The one-electron step and the scalar-relativistic matrices: wall seconds (best of five) for
// caffeine and cholesterol in def2-SVP, on as many processes as the run has.
//
// Usage: mpiexec -n P bench_int1e_step [MOLECULE.xyz]...
//
// Columns: S, T and V the plain drivers (int1e_overlap, int1e_kinetic on node 0 alone by design;
// int1e_nuclear_attraction dealt over the nodes); step = one_electron_integrals writing S, T, H
// and Sxyz into an in-memory store (the dipole and second-moment matrices included), against
// S + T + V (/STV) and against S + T + V + the Sxyz drivers (/all); S~ and T~ the
// scalar-relativistic metric and kinetic-type matrix (a second coefficient set made up from the
// first) against S + T; inverse = fit_metric_invert on the overlap matrix (standing in for a fit
// metric of that size) against one eigen of that size. Threshold 1e-10 throughout.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/fit_inverse.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace molvane;

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 31);
  dic_open("", -1024); // in memory, 1 GB
  const bool master = mp_master();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty())
    files = {std::string(MOLVANE_MOLECULES) + "/caffeine.xyz",
             std::string(MOLVANE_MOLECULES) + "/cholesterol.xyz"};
  const std::string basis_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  if (master) {
    std::printf("one-electron step, def2-SVP, %d process(es): wall seconds, best of 5\n",
                mp_nodes());
    std::printf("%-12s %5s | %8s %8s %8s %8s %8s %5s %5s | %8s %8s %5s | %8s %8s %5s\n", "molecule",
                "N", "S", "T", "V", "Sxyz", "step", "/STV", "/all", "S~", "T~", "/ST", "inverse",
                "eigen", "/eig");
  }
  for (const std::string& file : files) {
    const bench::xyz_molecule m = bench::read_xyz(file, "bench_int1e_step", bench::bohr_2014);
    pool_ptr<molecule> mol = bench::molecule_record(m);
    if (master) mol_save("Molecule", *mol);
    pool_ptr<basis_record> basis = bench::basis_group_record(basis_file, "basis", *mol, "Basis");
    const int n = basis->nbasis;
    const std::int64_t p = packed_size(n);
    std::vector<double> M(master ? p : 0), W(master ? p : 0);
    double* out = master ? M.data() : nullptr;
    const double ts = bench::best_wall(5, [&] { int1e_overlap(*basis, out, 1e-10); });
    const double tt = bench::best_wall(5, [&] { int1e_kinetic(*basis, out, 1e-10); });
    const double tv =
        bench::best_wall(5, [&] { int1e_nuclear_attraction(*mol, *basis, out, 1e-10); });
    std::vector<double> X(master ? 6 * p : 0);
    const double tx = bench::best_wall(5, [&] {
      int1e_multipoles(*basis, master ? X.data() : nullptr, 1e-10);
      int1e_second_moments(*basis, master ? X.data() : nullptr, 1e-10);
    });
    double e = 0, mom[9];
    const double field[3] = {0, 0, 0};
    const int1e_step_records names{.s = "S", .h = "H", .t = "T", .sxyz = "Sxyz"};
    const double tstep = bench::best_wall(5, [&] {
      bench::quietly([&] { one_electron_integrals(names, &e, field, mom, 0, 1e-10); });
    });
    // A second coefficient set for the relativistic drivers (node 0 computes them).
    for (int a = 0; a < basis->atoms; ++a) {
      basis_atom_block& b = *basis->atom_block[a];
      for (int r = 0; r < b.na; ++r)
        for (int c = 0; c < b.nc; ++c)
          b.coef[1][r * b.nc + c] = b.coef[0][r * b.nc + c] * (0.5 + 0.05 * r) / speed_of_light;
    }
    const double trs = bench::best_wall(5, [&] { int1e_rel_terms(*basis, out, 1, 1e-10); });
    const double trt = bench::best_wall(5, [&] { int1e_rel_terms_b(*basis, out, 1, 1e-10); });
    int1e_overlap(*basis, out, 1e-10);
    if (master) dic_alloc("VMM", 24 * p);
    const double tinv = bench::best_wall(5, [&] {
      if (master) W = M;
      bench::quietly([&] { fit_metric_invert(master ? W.data() : nullptr, n, "VMM", 1e-10); });
    });
    std::vector<double> vec(master ? static_cast<std::size_t>(n) * n : 0), ev(master ? n : 0);
    const double teig = bench::best_wall(5, [&] {
      if (master) W = M;
      eigen(master ? W.data() : nullptr, master ? vec.data() : nullptr,
            master ? ev.data() : nullptr, n);
    });
    if (master) {
      std::string name = file.substr(file.find_last_of('/') + 1);
      name = name.substr(0, name.find('.'));
      std::printf(
          "%-12s %5d | %8.4f %8.4f %8.4f %8.4f %8.4f %5.2f %5.2f | %8.4f %8.4f %5.2f | %8.4f %8.4f "
          "%5.2f\n",
          name.c_str(), n, ts, tt, tv, tx, tstep, tstep / (ts + tt + tv),
          tstep / (ts + tt + tv + tx), trs, trt, (trs + trt) / (ts + tt), tinv, teig, tinv / teig);
    }
    basis.reset();
    mol.reset();
    dic_close(); // the next molecule's records have other sizes
    dic_open("", -1024);
  }
  dic_close();
  mp_finalize();
  return 0;
}
