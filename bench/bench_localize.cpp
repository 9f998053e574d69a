// The Foster-Boys localisation timed in the process, on orbitals given from outside.
//
//   mpiexec.mpich -n P build/bench/bench_localize ORBITALS [REPEATS]
//
// ORBITALS (raw, native byte order): N and n as 64-bit integers, the n occupied vectors of N
// coefficients one after another, then the three N x N dipole matrices x, y, z of the basis
// (bench_analysis.py localize writes them from psi4's orbitals, so that both localisers start
// from the same set). Node 0 stores the vectors and the packed dipole matrices as records, and
// every process calls the program's localize_orbitals on them, as a run with print=localize
// does: the dipole matrices of the set, the sweeps from the Cholesky start and from its mixed
// form, the localised vectors formed and written back. Prints the report line of the first call,
// then "LOC seconds" per call on P processes (wall, all processes starting and ending together),
// best of 3 runs of REPEATS calls (default 20).
//
// Figures (2026-12-16, load average 40 to 50 on the 8 shared cores, wall s per localisation,
// psi4 1.3.2 DF-HF orbitals written as above; sweeps on the packed matrices -> dense interleaved
// matrices with the atan2 skipped below the cut, the same maxima and rotation counts):
// C10H22/cc-pVDZ virtuals (n = 209) 2.6-3.8 -> 1.3-2.9 (three runs each), its occupied
// orbitals (n = 41) 0.029 -> 0.014, staggered ethane/def2-SVP virtuals (n = 49, 1024 sweeps
// from both starts) 0.33 -> 0.13.
#include "bench/bench_setup.h"
#include "bench/bench_support.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/boys_localize.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace molvane;

namespace {

using i64 = std::int64_t;

// Node 0: reads ORBITALS into the records "bench.C" (n vectors of N) and "bench.Sxyz" (x, y, z
// packed N x N) and creates "bench.L"; every node gets N and n.
void store_set(const std::string& path, i64& N, i64& n) {
  i64 sizes[2] = {0, 0};
  int counts[2] = {0, 0};
  std::ifstream in;
  if (mp_master()) {
    in.open(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(sizes), sizeof sizes);
    if (!in || sizes[0] <= 0 || sizes[1] <= 0 || sizes[1] > sizes[0]) sizes[0] = sizes[1] = 0;
  }
  if (mp_master()) {
    counts[0] = int(sizes[0]);
    counts[1] = int(sizes[1]);
  }
  mp_bcast(counts, 2);
  N = counts[0];
  n = counts[1];
  if (N == 0) {
    if (mp_master()) std::fprintf(stderr, "bench_localize: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  if (!mp_master()) return;
  std::vector<double> C(static_cast<std::size_t>(N * n));
  in.read(reinterpret_cast<char*>(C.data()), static_cast<std::streamsize>(8 * C.size()));
  std::vector<double> full(static_cast<std::size_t>(N * N));
  const i64 np = N * (N + 1) / 2;
  std::vector<double> dipole(static_cast<std::size_t>(3 * np));
  for (int c = 0; c < 3; ++c) {
    in.read(reinterpret_cast<char*>(full.data()), static_cast<std::streamsize>(8 * full.size()));
    for (i64 i = 0; i < N; ++i)
      for (i64 j = 0; j <= i; ++j) dipole[c * np + packed_slot(i, j)] = full[i * N + j];
  }
  if (!in) {
    std::fprintf(stderr, "bench_localize: %s is too short\n", path.c_str());
    std::exit(1);
  }
  dic_write("bench.C", 0, C.data(), 8 * N * n);
  dic_write("bench.Sxyz", 0, dipole.data(), 8 * 3 * np);
  dic_alloc("bench.L", 8 * N * n);
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  bench::open_scratch_store();
  if (argc < 2) {
    if (mp_master()) std::fprintf(stderr, "usage: bench_localize ORBITALS [REPEATS]\n");
    std::exit(1);
  }
  i64 N = 0, n = 0;
  store_set(argv[1], N, n);
  const long repeats = argc > 2 ? std::atol(argv[2]) : 20;
  const auto call = [&] {
    localize_orbitals("bench.L", "", "bench.C", "bench.Sxyz", 0, int(n), int(N));
  };
  // The report line of one call, then the timed calls without it.
  if (mp_master()) std::printf("N=%ld n=%ld P=%d\n", long(N), long(n), mp_nodes());
  call();
  double seconds = 0;
  bench::quietly([&] {
    seconds = bench::best_wall(3,
                               [&] {
                                 for (long k = 0; k < repeats; ++k) call();
                               }) /
              double(repeats);
  });
  if (mp_master()) std::printf("LOC %.6e\n", seconds);
  dic_close();
  mp_finalize();
  return 0;
}
