// The CAS sigma vector and diagonal on P processes at the shape of water/cc-pVDZ with the O 1s
// frozen and 4 + 4 electrons in the m lowest remaining orbitals (m = 12: 245,025 determinants;
// m = 14: 1,002,001), on random integrals and a random vector (the cost does not depend on the
// values). Prints per call: the wall time and the largest CPU time of one process (best of
// three calls), the kilobytes node 0 and all nodes together sent and the messages all nodes
// sent (a broadcast counts once, on its root); "sigma*" with the tables built beforehand
// (casci_sigma_operator); "rows" with c and sigma dealt by rows over the processes as well
// (casci_sigma_rows), as the Davidson iteration applies it, and "rows+S2" with S^2 c formed beside
// it. bench_casci_sigma.py runs it on 1, 2, 4 and 8 processes beside psi4's detci. With the host
// area refused (fourth argument 1) the kernels take the forms they take when the processes span
// several hosts (vectors as messages).
//
//   mpiexec -n P build/bench/bench_casci_sigma [m (default 12)] [electrons per spin (4)]
//       [Davidson iteration: 1 (default) or 0] [host area refused: 0 (default) or 1]
#include "bench/bench_setup.h"
#include "correlation/detci/casci_kernels.h"
#include "correlation/detci/casci_space.h"
#include "correlation/mcscf/cas_ci.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace molvane;
using namespace molvane::bench;

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int m = argc > 1 ? std::atoi(argv[1]) : 12;
  const int n = argc > 2 ? std::atoi(argv[2]) : 4;
  const bool davidson = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  const bool apart = argc > 4 && std::atoi(argv[4]) != 0;
  mp_host_area_off_for_tests(apart);
  mem_init(std::int64_t{2} << 30);
  const casci_dimensions d = casci_space(n, n, m);
  const std::int64_t pairs = std::int64_t{m} * (m + 1) / 2;
  std::vector<double> h, v, c, sigma, diagonal;
  if (mp_master()) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-0.1, 0.1);
    h.resize(static_cast<std::size_t>(pairs));
    v.resize(static_cast<std::size_t>(pairs * (pairs + 1) / 2));
    c.resize(static_cast<std::size_t>(d.nt));
    sigma.resize(c.size());
    diagonal.resize(c.size());
    for (double& x : h) x = u(rng);
    for (double& x : v) x = u(rng);
    for (double& x : c) x = u(rng);
  }
  if (mp_master())
    std::printf(" CAS(%d,%d), %lld determinants, %d processes%s\n", 2 * n, m,
                static_cast<long long>(d.nt), mp_nodes(),
                apart ? ", host area refused (the forms across hosts)" : "");
  // Best of three calls: the wall time and the largest CPU time of one process (the steadier
  // figure on a shared machine), what node 0 and all nodes together sent in one call, and the
  // CPU time of a process outside message passing (its own work, waits left out: the best of
  // the calls per process, then the largest and the sum over the processes).
  const auto parallel = [&](const char* what, const auto& f) {
    mp_statistics s0, s1;
    mp(&s0, sizeof s0, mp_byte, 0, 'i');
    double work = 1e300;
    const cost c = best_of(3, [&] {
      mp_statistics w0, w1;
      mp(&w0, sizeof w0, mp_byte, 0, 'i');
      const double start = cpu_time();
      f();
      const double spent = cpu_time() - start;
      mp(&w1, sizeof w1, mp_byte, 0, 'i');
      work = std::min(work,
                      spent - (w1.send_time - w0.send_time) - (w1.receive_time - w0.receive_time));
    });
    mp(&s1, sizeof s1, mp_byte, 0, 'i');
    double all[3] = {static_cast<double>(s1.kb_sent - s0.kb_sent), work,
                     static_cast<double>(s1.sent - s0.sent)},
           largest = work;
    mp_sum(all, 3);
    mp(&largest, 1, mp_double, 0, '>');
    if (mp_master())
      std::printf(" %-8s wall %8.3f s, largest CPU of a process %8.3f s, node 0 sent %8.0f KB,"
                  " all nodes %8.0f KB in %5.0f messages; CPU outside messages largest %8.3f s,"
                  " all nodes %8.3f s\n",
                  what, c.wall, c.cpu, (s1.kb_sent - s0.kb_sent) / 3.0, all[0] / 3.0, all[2] / 3.0,
                  largest, all[1]);
  };
  parallel("sigma", [&] {
    if (mp_master()) std::fill(sigma.begin(), sigma.end(), 0.0);
    casci_sigma(sigma.data(), c.data(), h.data(), v.data(), n, n, m);
  });
  {
    // As in a Davidson run: the tables built once, outside the timing.
    const casci_sigma_operator op(h.data(), v.data(), n, n, m);
    parallel("sigma*", [&] {
      if (mp_master()) std::fill(sigma.begin(), sigma.end(), 0.0);
      casci_sigma(sigma.data(), c.data(), op);
    });
    // As the Davidson run holds its vectors: c and sigma dealt by rows, nothing on node 0.
    const std::int64_t size = std::max<std::int64_t>(casci_own_rows(d, mp_node()) * d.ca, 1);
    std::vector<double> c_rows(static_cast<std::size_t>(size)), sigma_rows(c_rows.size());
    casci_deal_rows(c_rows.data(), c.data(), d);
    parallel("rows", [&] {
      std::fill(sigma_rows.begin(), sigma_rows.end(), 0.0);
      casci_sigma_rows(sigma_rows.data(), c_rows.data(), op);
    });
    // The same with S^2 c beside it, as the Davidson run forms it.
    std::vector<double> spin_rows(c_rows.size());
    parallel("rows+S2", [&] {
      std::fill(sigma_rows.begin(), sigma_rows.end(), 0.0);
      std::fill(spin_rows.begin(), spin_rows.end(), 0.0);
      casci_sigma_rows(sigma_rows.data(), c_rows.data(), op, spin_rows.data());
    });
  }
  parallel("diagonal", [&] { casci_diagonal(diagonal.data(), h.data(), v.data(), n, n, m); });
  if (davidson) {
    // The whole Davidson iteration for the lowest singlet (residual 1e-6), the orbital energies
    // spread apart (-1 + 0.5 p) so that the closed-shell determinant leads: its " L=" lines,
    // then the wall time (bench_casci_sigma.py divides it by the passes).
    std::vector<double> hd = h;
    if (mp_master())
      for (int p = 0; p < m; ++p)
        hd[static_cast<std::size_t>(p * (p + 1) / 2 + p)] += -1.0 + 0.5 * p;
    const std::vector<double> weights = {1.0};
    mp_barrier();
    const double start = mp_wall_time();
    cas_ci_davidson(hd, v, 0.0, weights, cas_ci_space{n, n, m, 1}, nullptr, 1e-6);
    mp_barrier();
    if (mp_master()) std::printf(" davidson wall %8.3f s\n", mp_wall_time() - start);
  }
  if (mp_master()) {
    double norm = 0;
    for (const double x : sigma) norm += x * x;
    std::printf(" |sigma|^2 = %.12e\n", norm);
  }
  mp_finalize();
  return 0;
}
