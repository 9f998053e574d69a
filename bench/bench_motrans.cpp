// The AO-to-MO transformation of the correlated methods on P processes, with the MP2 energy from
// its records and one pass of the AO particle ladder.
//
// Usage: mpiexec -n P bench_motrans [MOLECULE.xyz BASIS.in OCCUPIED CORE]...
//        (default: benzene/cc-pVDZ, 21 doubly occupied orbitals, 6 frozen, from bench/data)
//
// For each structure: the stored record (threshold 1e-10) and a Hartree-Fock SCF from the
// core-Hamiltonian guess (orbital gradient 1e-8); then, on the wall clock with all nodes starting
// and ending together, with the CPU seconds of the busiest node:
//   motrans_closed level 3   singles on (CCSD's records without ci.Rvvvv), print level 2: every
//                            step timer " time: integral transformation (..|..)" is printed
//   motrans_closed level 4   the same with the four-virtual records
//   MP2 sum                  E(2) from ci.Rvvoo, ci.eo and ci.ev, each node over its rows
//   AO ladder pass           transform of random pair-symmetric doubles to AO pair blocks, one
//                            corr_ladder_stored_integrals over the No(No+1)/2 pairs (triangular),
//                            back-transform
// and each node's pool high-water mark. bench_motrans.py runs it on 1, 2, 4 and 8 processes
// beside psi4's conventional MP2 on as many threads.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "correlation/records/dist_record.h"
#include "correlation/transform/corr_ladder.h"
#include "correlation/transform/motrans.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/eigen.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace molvane;

namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// Wall seconds of f (collective) and the busiest node's CPU seconds.
template <class F> double timed(F&& f, double* cpu) {
  const double c0 = bench::cpu_seconds();
  const double t = bench::best_wall(1, f);
  double c = bench::cpu_seconds() - c0;
  mp(&c, 1, mp_double, 0, '>');
  *cpu = c;
  return t;
}

// The records of motrans_closed at level 4 with singles, in the order a front end creates them.
void alloc_closed(int n, int no, int nv) {
  for (const char* name : {"ci.Fnc", "ci.Fno", "ci.Fnv", "ci.Fcc", "ci.Foc", "ci.Fvc", "ci.Foo",
                           "ci.Fvo", "ci.Fvv", "ci.ec", "ci.eo", "ci.ev"})
    alloc_dist_record(name, n, n, 1, 0, 1);
  alloc_dist_record("ci.Rnnno", n, -1, n, no, 1);
  alloc_dist_record("ci.Rnnnv", n, -1, n, nv, 1);
  alloc_dist_record("ci.Rnnoo", n, n, no, no, 1);
  alloc_dist_record("ci.Rnono", n, -1, no, no, 1);
  alloc_dist_record("ci.Rnvno", n, -1, nv, no, 1);
  alloc_dist_record("ci.Rnvnv", n, -1, nv, nv, 1);
  alloc_dist_record("ci.Rnooo", n, no, no, no, 1);
  alloc_dist_record("ci.Rnvoo", n, nv, no, no, 1);
  alloc_dist_record("ci.Rnovo", n, nv, no, no, 1);
  alloc_dist_record("ci.Rnvvo", n, nv, nv, no, 1);
  alloc_dist_record("ci.Rnvvv", n, nv, nv, nv, 1);
  alloc_dist_record("ci.Roooo", no, no, no, no, 1);
  alloc_dist_record("ci.Rvooo", nv, no, no, no, 1);
  alloc_dist_record("ci.Rvvoo", nv, nv, no, no, 1);
  alloc_dist_record("ci.Rvovo", nv, nv, no, no, 1);
  alloc_dist_record("ci.Rvvvo", nv, nv, nv, no, 1);
  alloc_dist_record("ci.Rvvvv", nv, nv, nv, nv, 1);
}

// E(2) from ci.Rvvoo (row j: (b i|a j) at (i Nv + a) Nv + b), each node over its rows.
double mp2_sum(int no, int nv) {
  vec eo(no), ev(nv);
  if (mp_master()) {
    dic_read("ci.eo", 0, eo.data(), 8 * i64{no});
    dic_read("ci.ev", 0, ev.data(), 8 * i64{nv});
  }
  mp_bcast(eo.data(), no);
  mp_bcast(ev.data(), nv);
  const i64 row = i64{no} * nv * nv;
  vec r(row);
  double e = 0;
  for (int j = mp_node(); j < no; j += mp_nodes()) {
    dic_read("ci.Rvvoo", (j / mp_nodes()) * row * 8, r.data(), row * 8);
    for (int i = 0; i < no; ++i)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          const double k = r[(i64{i} * nv + b) * nv + a]; // (a i|b j)
          const double x = r[(i64{i} * nv + a) * nv + b]; // (b i|a j) = (a j|b i)
          e += k * (2 * k - x) / (ev[a] + ev[b] - eo[i] - eo[j]);
        }
  }
  mp(&e, 1, mp_double, 0, '+');
  return -e;
}

void bench_one(const std::string& xyz, const std::string& basis_path, int occupied, int nc) {
  const bench::xyz_molecule m = bench::read_xyz(xyz, "bench_motrans", bench::bohr_2014);
  const bench::stored_rhf_result rhf = bench::stored_rhf(m, basis_path, occupied, 1e-8, 1e-10);
  const int n = rhf.n, nodes = mp_nodes();
  const int no = occupied - nc, nv = n - occupied;
  const std::string name = xyz.substr(xyz.find_last_of('/') + 1);
  if (mp_master())
    std::printf("\n%s, %s: %d functions, Nc %d, No %d, Nv %d, %d processes\n", name.c_str(),
                basis_path.substr(basis_path.find_last_of('/') + 1).c_str(), n, nc, no, nv, nodes);
  if (mp_master()) std::printf(" SCF energy %.10f\n", rhf.total);

  alloc_closed(n, no, nv);
  double cpu3 = 0, cpu4 = 0, cpu_mp2 = 0, cpu_ladder = 0, e2 = 0;
  const double t3 = timed([&] { motrans_closed({}, n, nc, no, nv, 1, 3, 2); }, &cpu3);
  const double t4 = timed([&] { motrans_closed({}, n, nc, no, nv, 1, 4, 2); }, &cpu4);
  const double tmp2 = timed([&] { e2 = mp2_sum(no, nv); }, &cpu_mp2);

  // Random pair-symmetric doubles, transformed, laddered and back.
  alloc_dist_record("ci.Tvvoo", nv, nv, no, no, 1);
  alloc_dist_record("ci.Znnoo", n, n, no, no, 1);
  alloc_dist_record("ci.Ynnoo", n, n, no, no, 1);
  {
    const i64 row = i64{no} * nv * nv;
    vec r(row);
    for (int j = mp_node(); j < no; j += nodes) {
      std::mt19937 gen(j + 1);
      std::uniform_real_distribution<double> u(-0.01, 0.01);
      for (double& x : r) x = u(gen);
      dic_write("ci.Tvvoo", (j / nodes) * row * 8, r.data(), row * 8);
    }
  }
  const double tl = timed(
      [&] {
        rec_transform_pair_blocks("ci.Tvvoo", "ci.Znnoo", "Ca", n, nc, no, nv);
        corr_ladder_stored_integrals("ci.Ynnoo", "ci.Znnoo", "VNNNN", no, no, 1);
        rec_back_transform_pair_blocks("ci.Tvvoo", "ci.Ynnoo", "Ca", n, nc, no, nv);
      },
      &cpu_ladder);
  if (mp_master()) {
    std::printf(" motrans_closed level 3   %9.3f s  (CPU %9.3f s busiest node)\n", t3, cpu3);
    std::printf(" motrans_closed level 4   %9.3f s  (CPU %9.3f s)\n", t4, cpu4);
    std::printf(" MP2 sum                  %9.3f s  (CPU %9.3f s)  E(2) = %.10f\n", tmp2, cpu_mp2,
                e2);
    std::printf(" level 3 + MP2 sum        %9.3f s\n", t3 + tmp2);
    std::printf(" AO ladder pass           %9.3f s  (CPU %9.3f s), %d pairs\n", tl, cpu_ladder,
                no * (no + 1) / 2);
  }
  mem_usage_report();
  mp_barrier();
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{3} << 30);
  bench::open_scratch_store();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    const std::string d = MOLVANE_MOLECULES, b = MOLVANE_BASIS;
    args = {d + "/benzene.xyz", b + "/cc-pvdz.in", "21", "6"};
  }
  for (std::size_t i = 0; i + 3 < args.size(); i += 4)
    bench_one(args[i], args[i + 1], std::stoi(args[i + 2]), std::stoi(args[i + 3]));
  dic_close();
  mp_finalize();
  return 0;
}
