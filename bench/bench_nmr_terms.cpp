// The magnetic first-order two-electron terms of the density-fitted reference against those of
// the stored four-index one: wall seconds (best of three) of the magnetic three-index writer
// (ri3c_store_magnetic) and of scf_mag_response_ri, against the magnetic four-index writer
// (two_electron_integrals with a magnetic record) and scf_mag_response_stored
// (sint_fock_magnetic), for molecules in def2-SVP with the fitting set of def2-svp.in, on the
// converged closed-shell Hartree-Fock orbitals (threshold 1e-10), in the record store of $TMPDIR.
// No reference program has these terms.
//
// Usage: mpiexec -n P bench_nmr_terms [MOLECULE.xyz]...   (default water and benzene)
#include "bench/bench_setup.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/fit_inverse.h"
#include "integrals/two_electron/ri3c_magnetic.h"
#include "integrals/two_electron/ri3c_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/scf_mag_response.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace molvane;

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 31);
  const bool master = mp_master();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty())
    files = {std::string(MOLVANE_MOLECULES) + "/h2o.xyz",
             std::string(MOLVANE_MOLECULES) + "/benzene.xyz"};
  const std::string basis_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  const double t = 1e-10;
  if (master) {
    std::printf("magnetic two-electron terms, def2-SVP: wall seconds, best of 3, %d processes\n",
                mp_nodes());
    std::printf("%-10s %4s %5s | %9s %9s | %9s %9s | %6s\n", "molecule", "N", "Nfit", "4-index",
                "terms", "3-index", "RI terms", "RI/4");
  }
  for (const std::string& file : files) {
    bench::open_scratch_store();
    const bench::xyz_molecule m = bench::read_xyz(file, "bench_nmr_terms", bench::bohr_2014);
    int electrons = 0;
    for (int z : m.z) electrons += z;
    const int na = electrons / 2;
    const bench::stored_rhf_result rhf = bench::stored_rhf(m, basis_file, na, 1e-6, t);
    const int n = rhf.n;
    {
      pool_ptr<molecule> mol(mol_load(true, "Molecule"));
      pool_ptr<basis_record> basis(basis_load(true, "Basis", *mol));
      pool_ptr<basis_record> fit = bench::basis_group_record(basis_file, "basis2", *mol, "Basis2");
      const int M = fit->nbasis;
      if (master) {
        dic_alloc("Fh", 8 * 3 * packed_size(n));
        dic_alloc("VMM", 8 * 3 * packed_size(M));
      }
      bench::quietly([&] {
        invert_v_matrix("Molecule", "Basis2", "mm_b", "VMM", "s", 1e-10);
        ri3c_step_names names;
        names.index = "IMNN";
        names.data = "VMNN";
        coulomb_type_integrals(names, 0, 1, t, 1e-10);
      });
      eri_counts counts(mp_nodes());
      const double t3 = bench::best_wall(3, [&] {
        ri3c_store_magnetic({"VhMNN", "IhMNN", {}, *basis, *fit, counts, t});
        dic_free("VhMNN");
        dic_free("IhMNN");
      });
      ri3c_store_magnetic({"VhMNN", "IhMNN", {}, *basis, *fit, counts, t});
      double tri = 0;
      bench::quietly([&] { tri = bench::best_wall(3, [&] { scf_mag_response_ri({}, na, n); }); });
      double t4 = 0, tst = 0;
      bench::quietly([&] {
        t4 = bench::best_wall(3, [&] {
          two_electron_integrals("Molecule", "Basis", "Qh", {}, "VhNNNN", 0, 0, 0, t);
          dic_free("VhNNNN");
          if (mp_master()) dic_free("Qh"); // the estimates exist on node 0 only
        });
        two_electron_integrals("Molecule", "Basis", "Qh", {}, "VhNNNN", 0, 0, 0, t);
        tst = bench::best_wall(3, [&] { scf_mag_response_stored({}, na, n); });
      });
      if (master) {
        std::string name = file.substr(file.find_last_of('/') + 1);
        name = name.substr(0, name.find('.'));
        std::printf("%-10s %4d %5d | %9.4f %9.4f | %9.4f %9.4f | %6.2f\n", name.c_str(), n, M, t4,
                    tst, t3, tri, (t3 + tri) / (t4 + tst));
      }
    }
    dic_close();
  }
  mp_finalize();
  return 0;
}
