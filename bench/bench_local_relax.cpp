// The orbital relaxations of the correlated gradients beside one Fock build over the stored
// integrals, on P processes: ccresp_local_relax (the local methods) and hf_response (the
// canonical ones) on the same Lagrangian and correlation density.
//
// Usage: mpiexec -n P bench_local_relax [MOLECULE.xyz BASIS.in OCCUPIED]...
//        (default: benzene/cc-pVDZ with its 21 doubly occupied orbitals from bench/data)
//
// The Hartree-Fock reference comes from the stored integrals (threshold 1e-10); the Lagrangian
// and the oo and vv blocks of the correlation density are smooth test patterns (the density's
// AO form for ccresp_local_relax). Printed, best of two rounds, each timing all of them in turn
// (wall seconds, CPU seconds of the busiest process): one sint_fock_closed pass (the mean of
// eight); each relaxation with a limit of 0 (the steps around the solve) and of 8 iterations at
// threshold 0; the time per iteration (the difference over 8) and its ratio to the Fock pass (the
// solvers' own lines come first). One iteration is one Fock build and the node-0 vector work plus
// the distributed products around it, so the ratio shows what those cost.
#include "bench/bench_setup.h"
#include "correlation/relax/hf_response.h"
#include "correlation/relax/local_relax.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace molvane;

namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

vec pattern(i64 count, double scale, int salt) {
  vec v(count);
  for (i64 k = 0; k < count; ++k) v[k] = scale * std::sin(0.37 * static_cast<double>(k) + salt);
  return v;
}

void bench_one(const std::string& xyz, const std::string& basis_path, int occupied) {
  const bench::xyz_molecule m = bench::read_xyz(xyz, "bench_local_relax", bench::bohr_2014);
  const bench::stored_rhf_result rhf = bench::stored_rhf(m, basis_path, occupied, 1e-8, 1e-10);
  const int n = rhf.n, no = occupied, nv = n - occupied;
  const i64 vo = i64{no} * nv, np = packed_size(n);
  const std::string name = xyz.substr(xyz.find_last_of('/') + 1);
  if (mp_master())
    std::printf("\n%s, %s: %d functions, %d occupied, %d virtual, %d processes\n", name.c_str(),
                basis_path.substr(basis_path.find_last_of('/') + 1).c_str(), n, no, nv, mp_nodes());
  const vec L = pattern(i64{n} * n, 0.01, 1);
  vec doo = pattern(i64{no} * no, 0.01, 2), dvv = pattern(i64{nv} * nv, 0.01, 3);
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < i; ++j) doo[i64{j} * no + i] = doo[i64{i} * no + j];
  for (int a = 0; a < nv; ++a)
    for (int b = 0; b < a; ++b) dvv[i64{b} * nv + a] = dvv[i64{a} * nv + b];
  if (mp_master()) {
    dic_alloc("ci.Foo", 8 * i64{no} * no);
    dic_alloc("ci.Fvv", 8 * i64{nv} * nv);
    dic_alloc("ci.Wno", 8 * i64{n} * n);
    dic_alloc("ci.Wvo", 8 * 3 * vo);
    dic_alloc("ci.Xvo", 8 * 2 * vo);
    for (const char* r : {"ci.D0nn", "ci.D1nn", "ci.F1nn", "W"}) dic_alloc(r, 8 * np);
    dic_write("ci.Foo", 0, doo.data(), 8 * i64{no} * no);
    dic_write("ci.Fvv", 0, dvv.data(), 8 * i64{nv} * nv);
  }
  const auto inputs = [&](bool local) {
    if (mp_master()) dic_write("ci.Wno", 0, L.data(), 8 * i64{n} * n);
    if (local) {
      local_block_density("D", "Ca", "ci.Foo", 0, no, n, 0);
      local_block_density("D", "Ca", "ci.Fvv", no, nv, n, 1);
    }
  };
  constexpr int iterations = 8, rounds = 2;
  const auto best = [](bench::cost& b, const bench::cost& c) {
    b.wall = std::min(b.wall, c.wall);
    b.cpu = std::min(b.cpu, c.cpu);
  };
  // Rounds of the Fock passes and the four relaxations in turn, the best of each over the rounds:
  // on a loaded machine the Fock pass and the iterations it is set against are timed close
  // together.
  bench::cost fock, local[2], canonical[2];
  for (int round = 0; round < rounds; ++round) {
    inputs(true);
    // Eight passes in a row, as many as the iterations below, for the same conditions.
    best(fock, (1.0 / iterations) * bench::measure([&] {
                 for (int k = 0; k < iterations; ++k)
                   sint_fock_closed("ci.F1nn", "D", "VNNNN", n, 1);
               }));
    for (int k = 0; k < 2; ++k) {
      const int limit = k == 0 ? 0 : iterations;
      best(local[k], bench::measure([&] {
             inputs(true);
             ccresp_local_relax("D", "W", "ci.Wno", "Ca", "ea", "ci.Wvo", "ci.Xvo", "VNNNN",
                                "ci.D0nn", "ci.D1nn", "ci.F1nn", n, no, limit, 0.0);
           }));
      best(canonical[k], bench::measure([&] {
             inputs(false);
             hf_response("D", "W", "ci.Foo", "ci.Fvv", "ea", "ci.Xvo", "ci.Wvo", "ci.Wno", "Ca",
                         "ci.D0nn", "ci.D1nn", "ci.F1nn", "VNNNN", n, 0, no, nv, limit, 0.0);
           }));
    }
  }
  if (!mp_master()) return;
  std::printf(" %-34s %10s %10s %12s\n", "", "wall s", "cpu s", "/ Fock pass");
  std::printf(" %-34s %10.3f %10.3f %12.2f\n", "sint_fock_closed (one pass)", fock.wall, fock.cpu,
              1.0);
  const auto row = [&](const char* label, const bench::cost c[2]) {
    std::printf(" %-34s %10.3f %10.3f\n", (std::string(label) + ", limit 0").c_str(), c[0].wall,
                c[0].cpu);
    std::printf(" %-34s %10.3f %10.3f\n", (std::string(label) + ", 8 iterations").c_str(),
                c[1].wall, c[1].cpu);
    const double w = (c[1].wall - c[0].wall) / iterations, u = (c[1].cpu - c[0].cpu) / iterations;
    std::printf(" %-34s %10.3f %10.3f %12.2f\n", (std::string(label) + ", per iteration").c_str(),
                w, u, w / fock.wall);
  };
  row("ccresp_local_relax", local);
  row("hf_response", canonical);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{3} << 30);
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
