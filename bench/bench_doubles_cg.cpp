// The first-order doubles solver of non-canonical orbitals (ccresp_doubles_cg) per pass, on
// distributed records in the in-memory store, and the memory traffic it implies.
//
//   mpiexec.mpich -n P build/bench/bench_doubles_cg [o v]   (default 15 93: benzene cc-pVDZ with
//   frozen core)
//
// Fock blocks with diagonals spread like orbital energies (occupied -1.5 .. -0.5, virtual 0.2 ..
// 3) and small off-diagonal couplings, a pair-symmetric right-hand side; the threshold 0 runs all
// 32 passes. Printed: the wall time per pass (best of two solves, max over the nodes), the CPU time
// of the busiest process per pass, and the rate in GB/s of the doubles records one pass streams:
// 31 sweeps of an o^2 v^2 record (the denominators 2, the conjugation 5, the operator 7, the two
// step lengths 4, the two updates 6, the energy and norm 5, the copy of the direction 2), summed
// over the nodes.
#include "correlation/amplitudes/lccd.h"
#include "correlation/records/dist_record.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace molvane;

namespace {

using i64 = std::int64_t;

// Node 0 record of an n x n Fock block: diagonal d(k), couplings 0.01 sin(...) off it.
void fock_block(const char* name, const char* energies, int n, double lo, double hi) {
  alloc_dist_record(name, n, n, 1, 0, 1);
  alloc_dist_record(energies, 1, n, 1, 0, 1);
  if (!mp_master()) return;
  std::vector<double> f(static_cast<std::size_t>(n) * n), e(n);
  for (int k = 0; k < n; ++k) e[k] = lo + (hi - lo) * k / std::max(1, n - 1);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q <= p; ++q)
      f[i64{p} * n + q] = f[i64{q} * n + p] = p == q ? e[p] : 0.01 * std::sin(0.37 * (p + 3 * q));
  dist_write(name, 0, f.data(), i64{n} * n);
  dist_write(energies, 0, e.data(), n);
}

// Row-cyclic doubles record (rows i, blocks j, elements a b) with R_ij^ab = u_ia u_jb, which is
// pair-symmetric as the integrals (ia|jb) are.
void doubles(const char* name, int o, int v) {
  alloc_dist_record(name, v, v, o, o, 1);
  const dist_shape shape = dist_record_shape(v, v, o, o, 1);
  const auto u = [](int i, int a) { return 0.1 * std::sin(0.37 * i + 0.23 * a + 1.0); };
  std::vector<double> row(shape.row);
  for (i64 l = 0; l < shape.local_rows; ++l) {
    const int i = static_cast<int>(shape.global_row(l));
    for (int j = 0; j < o; ++j)
      for (int a = 0; a < v; ++a)
        for (int b = 0; b < v; ++b) row[(i64{j} * v + a) * v + b] = u(i, a) * u(j, b);
    dist_write(name, shape.local_offset(l), row.data(), shape.row);
  }
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int o = argc > 1 ? std::atoi(argv[1]) : 15;
  const int v = argc > 2 ? std::atoi(argv[2]) : 93;
  const int nodes = mp_nodes();
  const i64 size = i64{o} * o * v * v, local = 6 * (size / nodes + i64{o} * v * v);
  mem_init(8 * (4 * i64{o} * v * v) + (i64{128} << 20));
  dic_open("", -(8 * local / (1 << 20) + 64));
  fock_block("ci.Foo", "ci.eo", o, -1.5, -0.5);
  fock_block("ci.Fvv", "ci.ev", v, 0.2, 3.0);
  doubles("ci.Rvvoo", o, v);
  doubles("ci.Tvvoo", o, v);
  lmp2_domain_names names;
  names.domains = {};
  double best = 1e300, cpu = 1e300;
  int passes = 0;
  for (int r = 0; r < 2; ++r) {
    mp_barrier();
    const double w0 = mp_wall_time(), c0 = cpu_time();
    const cc_iteration_result out = ccresp_doubles_cg(names, o, v, 0.0);
    double c = cpu_time() - c0;
    mp_barrier();
    const double w = mp_wall_time() - w0;
    mp(&c, 1, mp_double, 0, '>');
    passes = out.passes;
    best = std::min(best, w), cpu = std::min(cpu, c);
  }
  if (mp_master()) {
    const double per = best / passes, bytes = 31.0 * 8.0 * static_cast<double>(size);
    std::printf("\nccresp_doubles_cg: o=%d v=%d (record %.1f MB), %d processes, %d passes\n", o, v,
                8e-6 * static_cast<double>(size), nodes, passes);
    std::printf(" per pass: wall %.4f s, cpu %.4f s (busiest process), %.2f GB/s\n", per,
                cpu / passes, 1e-9 * bytes / per);
  }
  dic_close();
  mp_finalize();
  return 0;
}
