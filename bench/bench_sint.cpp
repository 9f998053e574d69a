// The stored-integral algebra of the correlated methods on P processes: the AO-to-MO
// transformation of the occupied orbitals and the two-electron gradient of a stored density.
//
// Usage: mpiexec -n P bench_sint [MOLECULE.xyz BASIS.in OCCUPIED]...
//        (default: benzene/cc-pVDZ with its 21 doubly occupied orbitals from bench/data)
//
// For each structure the stored record is made with the program's threshold 1e-10 (every node
// keeps its part in scratch files under $TMPDIR, default /tmp) and a random orthonormal C (the
// same on every node) is written; printed are, best of two calls on the wall clock (one call when
// it takes ten seconds or more) with all nodes starting and ending together:
//   sint_transform_nnnj      the first quarter (mu nu|lambda j) of the OCCUPIED first MOs: time,
//                            CPU seconds of the busiest node, passes over the record
//                            (ceil(count / mb)), GB/s of record streamed over all passes and
//                            nodes, the sums onto the MOs' owners per pass (mb n reductions of
//                            P doubles, messages of at most 64 KB each), and the time of those
//                            sums alone (the rest is the quarter kernel and the extraction);
//   sint_transform_second    the full record (mu o|lambda j) from it (no messages);
//   both                     the transformation psi4's MintsHelper.mo_eri(Cocc, C, Cocc, C)
//                            gives (bench_sint.py runs psi4 beside it on the same cores);
//   two_electron_gradient    the Hartree-Fock density of a random symmetric D (elements uniform
//                            in [-0.05, 0.05]) written into the record by
//                            sint_fill_reference_density, contracted with the derivative
//                            integrals; eri_grad_direct of the same D (closed shell) beside it,
//                            with the largest difference of the two gradients.
// Run it under mpiexec -n 1, 2, 4, 8 for the parallel efficiency.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/two_electron/eri_grad_direct.h"
#include "integrals/two_electron/eri_grad_stored.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/sint_density.h"
#include "integrals/two_electron/sint_transform.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/random_orbitals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace molvane;

namespace {

constexpr double tau = 1e-10;

// Wall seconds of f (collective): the best of two calls when the first takes less than ten
// seconds, otherwise that one call; `cpu` gets the busiest node's CPU seconds of the best call.
template <class F> double timed(F&& f, double* cpu = nullptr) {
  double best = 1e300, best_cpu = 0;
  for (int r = 0; r < 2; ++r) {
    const double c0 = bench::cpu_seconds();
    const double t = bench::best_wall(1, f);
    double c = bench::cpu_seconds() - c0;
    mp(&c, 1, mp_double, 0, '>');
    if (t < best) best = t, best_cpu = c;
    int more = t < 10.0 ? 1 : 0;
    mp(&more, 1, mp_int, 0, 'b');
    if (!more) break;
  }
  if (cpu) *cpu = best_cpu;
  return best;
}

void bench_one(const std::string& xyz, const std::string& basis_path, int count) {
  const bench::xyz_molecule m = bench::read_xyz(xyz, "bench_sint", bench::bohr_2014);
  pool_ptr<molecule> mol = bench::closed_shell_record(m);
  if (mp_master()) mol_save("Molecule", *mol);
  pool_ptr<basis_record> basis = bench::basis_group_record(basis_path, "basis", *mol, "Basis");
  const int n = basis->nbasis, nodes = mp_nodes(), atoms = basis->atoms;
  const std::int64_t P = std::int64_t{n} * (n + 1) / 2;
  const std::string name = xyz.substr(xyz.find_last_of('/') + 1);
  if (mp_master())
    std::printf("\n%s, %s: %d atoms, %d shells, %d functions, %d MOs, %d processes\n", name.c_str(),
                basis_path.substr(basis_path.find_last_of('/') + 1).c_str(), atoms, basis->shells,
                n, count, nodes);

  const double step = bench::best_wall(1, [&] {
    bench::quietly(
        [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); });
  });
  const std::vector<double> C = testing::random_orthonormal(n, 11);
  if (mp_master()) dic_write("C", 0, C.data(), std::int64_t(8 * C.size()));
  const eri_record_header h = eri_record_read_header("VNNNN");
  std::int64_t bytes = eri_record_data_offset(h.shells) + 8 * (h.blocks + h.values);
  mp(&bytes, 1, mp_int64, 0, '+');

  // The batch the transformation takes (the smallest over the nodes, as it computes it).
  std::vector<std::int64_t> off(
      std::size_t(basis->shells) * basis->shells * (basis->shells + 1) / 2 + 1);
  std::vector<std::int32_t> size(basis->shells);
  sint_pair_index_offsets(off.data(), size.data(), basis->shell_first_block, basis->shells);
  const std::int64_t per_mo = off.back();
  const std::int64_t fixed =
      sint_transform_pool_words(n, count, per_mo, eri_record_buffer_length(h.largest), 0);
  const std::int64_t each =
      sint_transform_pool_words(n, count, per_mo, eri_record_buffer_length(h.largest), 1) - fixed;
  std::int64_t mb = std::clamp<std::int64_t>((mem_available() / 8 - fixed) / each, 1, count);
  mp(&mb, 1, mp_int64, 0, '<');
  mp(&mb, 1, mp_int64, 0, 'b');
  const std::int64_t passes = (count + mb - 1) / mb;

  double cpu_first = 0, cpu_second = 0;
  const double t_first = timed(
      [&] {
        sint_transform_nnnj("R1", "VNNNN", "C", n, 0, count);
        dic_free("R1");
      },
      &cpu_first);
  sint_transform_nnnj("R1", "VNNNN", "C", n, 0, count);
  const double t_second = timed(
      [&] {
        sint_transform_second("RF", "", "R1", "C", n, 0, count);
        dic_free("RF");
      },
      &cpu_second);
  dic_free("R1");
  // The sums onto the owners alone: count n reductions of P doubles, as the passes make them.
  const double t_sums = bench::best_wall(1, [&] {
    std::vector<double> v(P, 1.0);
    for (int j = 0; j < count; ++j)
      for (int lambda = 0; lambda < n; ++lambda) mp(v.data(), P, mp_double, j % nodes, '+');
  });

  // The stored gradient against the direct one.
  std::vector<double> D(P);
  {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-0.05, 0.05);
    for (double& x : D) x = u(gen);
  }
  std::vector<double> g0(3 * std::size_t(atoms), 0.0), direct(g0.size()), stored(g0.size());
  if (mp_master()) dic_write("Da", 0, D.data(), std::int64_t(8 * P));
  if (mp_master()) dic_write("Grad", 0, g0.data(), std::int64_t(8 * g0.size()));
  eri_counts counts(nodes);
  double cpu_direct = 0, cpu_stored = 0;
  const double t_direct = timed(
      [&] {
        if (mp_master()) dic_write("Grad", 0, g0.data(), std::int64_t(8 * g0.size()));
        bench::quietly(
            [&] { eri_grad_direct("Molecule", "Basis", "Grad", "Da", "", "QNN", counts, 1, tau); });
      },
      &cpu_direct);
  if (mp_master()) dic_read("Grad", 0, direct.data(), std::int64_t(8 * g0.size()));
  const double t_fill =
      bench::best_wall(1, [&] { sint_fill_reference_density("VNNNN", "Da", "Da", n); });
  const double t_stored = timed(
      [&] {
        if (mp_master()) dic_write("Grad", 0, g0.data(), std::int64_t(8 * g0.size()));
        bench::quietly(
            [] { two_electron_gradient("Molecule", "Basis", "VNNNN", "Grad", 0, 0, 0, tau); });
      },
      &cpu_stored);
  if (mp_master()) dic_read("Grad", 0, stored.data(), std::int64_t(8 * g0.size()));

  if (mp_master()) {
    const double gb = 1e-9;
    const std::int64_t pieces = (P * 8 + 65535) / 65536;
    std::printf(" integral step          %9.3f s   record %.1f MB over the nodes\n", step,
                bytes / 1048576.0);
    std::printf(" sint_transform_nnnj    %9.3f s   cpu %8.3f s (busiest node)   mb %lld, %lld "
                "passes, %6.2f GB/s streamed; per pass %lld sums of %lld doubles (%lld messages "
                "each), the sums alone %8.3f s\n",
                t_first, cpu_first, static_cast<long long>(mb), static_cast<long long>(passes),
                bytes * passes / t_first * gb, static_cast<long long>(mb * n),
                static_cast<long long>(P), static_cast<long long>(pieces), t_sums);
    std::printf(" sint_transform_second  %9.3f s   cpu %8.3f s\n", t_second, cpu_second);
    std::printf(" transformation         %9.3f s   (first quarter + full record)\n",
                t_first + t_second);
    std::printf(" sint_fill_reference_density %5.3f s\n", t_fill);
    std::printf(" two_electron_gradient  %9.3f s   cpu %8.3f s;  eri_grad_direct %9.3f s  cpu "
                "%8.3f s;  stored / direct %.2f;  gradients differ by %.1e (largest %.3e)\n",
                t_stored, cpu_stored, t_direct, cpu_direct, t_stored / t_direct,
                bench::max_abs_diff(stored, direct), bench::max_abs(direct));
    std::fflush(stdout);
    for (const char* r : {"Grad", "Da"}) dic_free(r);
  }
  if (mp_master()) dic_free("C");
  dic_free("VNNNN");
  if (mp_master())
    for (const char* r : {"QNN", "Basis", "Molecule"}) dic_free(r);
  mp_barrier();
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  bench::open_scratch_store();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    const std::string d = MOLVANE_MOLECULES, b = MOLVANE_BASIS;
    args = {d + "/benzene.xyz", b + "/cc-pvdz.in", "21"};
  }
  for (std::size_t i = 0; i + 2 < args.size(); i += 3)
    bench_one(args[i], args[i + 1], std::stoi(args[i + 2]));
  dic_close();
  mp_finalize();
  return 0;
}
