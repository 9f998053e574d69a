// The Foster-Boys localisation timed in the process, on orbitals given from outside.
//
//   mpiexec.mpich -n 1 build/bench/bench_localize ORBITALS [REPEATS]
//
// ORBITALS (raw, native byte order): N and n as 64-bit integers, the n occupied vectors of N
// coefficients one after another, then the three N x N dipole matrices x, y, z of the basis
// (bench_analysis.py localize writes them from psi4's orbitals, so that both localisers start
// from the same set). Timed as the program's localisation does it: the dipole matrices of the
// set (two products per component), the Cholesky start and its mixed form, the rotations of
// localize_rotations at threshold 1e-12 from each, and the localised vectors; seconds per
// localisation, best of 3 runs of REPEATS calls (default
// 20). Prints "LOC seconds F F0 rotations-line" for the caller.
//
// Figures (2026-12-16, load average 40 to 50 on the 8 shared cores, wall s per localisation,
// psi4 1.3.2 DF-HF orbitals written as above; sweeps on the packed matrices -> dense interleaved
// matrices with the atan2 skipped below the cut, the same maxima and rotation counts):
// C10H22/cc-pVDZ virtuals (n = 209) 2.6-3.8 -> 1.3-2.9 (three runs each), its occupied
// orbitals (n = 41) 0.029 -> 0.014, staggered ethane/def2-SVP virtuals (n = 49, 1024 sweeps
// from both starts) 0.33 -> 0.13.
#include "bench/bench_support.h"
#include "bench/bench_timing.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/boys_localize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace molvane;

namespace {

using i64 = std::int64_t;

struct orbital_set {
  i64 N = 0, n = 0;
  std::vector<double> C;      // n vectors of N
  std::vector<double> dipole; // x, y, z, packed N x N each
};

orbital_set read_set(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  orbital_set s;
  in.read(reinterpret_cast<char*>(&s.N), sizeof s.N);
  in.read(reinterpret_cast<char*>(&s.n), sizeof s.n);
  if (!in || s.N <= 0 || s.n <= 0 || s.n > s.N) {
    std::fprintf(stderr, "bench_localize: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  s.C.resize(static_cast<std::size_t>(s.N * s.n));
  in.read(reinterpret_cast<char*>(s.C.data()), static_cast<std::streamsize>(8 * s.C.size()));
  std::vector<double> full(static_cast<std::size_t>(s.N * s.N));
  const i64 np = s.N * (s.N + 1) / 2;
  s.dipole.resize(static_cast<std::size_t>(3 * np));
  for (int c = 0; c < 3; ++c) {
    in.read(reinterpret_cast<char*>(full.data()), static_cast<std::streamsize>(8 * full.size()));
    for (i64 i = 0; i < s.N; ++i)
      for (i64 j = 0; j <= i; ++j) s.dipole[c * np + packed_slot(i, j)] = full[i * s.N + j];
  }
  if (!in) {
    std::fprintf(stderr, "bench_localize: %s is too short\n", path.c_str());
    std::exit(1);
  }
  return s;
}

// One localisation as the program forms it; returns F: the dipole matrices of the set, the
// Cholesky start and its mixed form, the sweeps from each (W^T X W), the higher maximum kept
// (the second only above 1e-9 of F), and the localised vectors C W U.
double localize(const orbital_set& s, std::vector<double>& xyz, std::vector<double>& W,
                std::vector<double>& U, std::vector<double>& L) {
  const int N = static_cast<int>(s.N), n = static_cast<int>(s.n);
  const i64 np = s.n * (s.n + 1) / 2, Np = s.N * (s.N + 1) / 2, nn = s.n * s.n;
  for (int c = 0; c < 3; ++c) {
    mat_mult_serial(s.dipole.data() + c * Np, s.C.data(), W.data(), N, N, n, mode_packed,
                    mode_dense, mode_dense, 1.0, 0.0);
    mat_mult_serial(s.C.data(), W.data(), xyz.data() + c * np, n, N, n, mode_transposed, mode_dense,
                    mode_packed, 1.0, 0.0);
  }
  std::vector<double> start(2 * nn), M(3 * np), MW(nn), V(nn);
  localize_start(start.data(), s.C.data(), N, n);
  std::copy(start.begin(), start.begin() + nn, start.begin() + nn);
  localize_mix(start.data() + nn, n);
  double best = 0.0;
  int kept = 0;
  for (int k = 0; k < 2; ++k) {
    const double* Ws = start.data() + k * nn;
    for (int c = 0; c < 3; ++c) {
      mat_mult_serial(xyz.data() + c * np, Ws, MW.data(), n, n, n, mode_packed, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(Ws, MW.data(), M.data() + c * np, n, n, n, mode_transposed, mode_dense,
                      mode_packed, 1.0, 0.0);
    }
    const double F = localize_rotations(M.data(), V.data(), nullptr, 1e-12, n);
    if (k == 0 || F > best + 1e-9 * std::fabs(best)) {
      best = F;
      kept = k;
      std::copy(V.begin(), V.end(), U.begin());
    }
  }
  mat_mult_serial(start.data() + kept * nn, U.data(), MW.data(), n, n, n, mode_dense, mode_dense,
                  mode_dense, 1.0, 0.0);
  mat_mult_serial(s.C.data(), MW.data(), L.data(), N, n, n, mode_dense, mode_dense, mode_dense, 1.0,
                  0.0);
  return best;
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  if (mp_master()) {
    if (argc < 2) {
      std::fprintf(stderr, "usage: bench_localize ORBITALS [REPEATS]\n");
      std::exit(1);
    }
    const orbital_set s = read_set(argv[1]);
    const long repeats = argc > 2 ? std::atol(argv[2]) : 20;
    std::vector<double> xyz(static_cast<std::size_t>(3 * s.n * (s.n + 1) / 2)),
        W(static_cast<std::size_t>(s.N * s.n)), U(static_cast<std::size_t>(s.n * s.n)),
        L(static_cast<std::size_t>(s.N * s.n));
    // The report line of one call, then the timed calls without it.
    std::printf("N=%ld n=%ld\n", static_cast<long>(s.N), static_cast<long>(s.n));
    const double F = localize(s, xyz, W, U, L);
    double seconds = 0;
    bench::quietly([&] {
      seconds = bench::seconds_per_call(repeats, 3,
                                        [&](long) { bench::keep(localize(s, xyz, W, U, L)); });
    });
    std::printf("LOC %.6e %.10f\n", seconds, F);
  }
  mp_finalize();
  return 0;
}
