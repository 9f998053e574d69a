// One sigma step of the excitation-class CI on P processes: every block in vector order gets
// detci_sigma_diag, is scattered into the lower blocks (down kernels) and into its two
// neighbours of the same total level (mixed kernels), and gathers from the lower blocks (up
// kernels). The shape is water/cc-pVDZ with the O 1s frozen, 4 + 4 electrons in m orbitals up
// to level n (m = 12, n = 8: 245,025 determinants, the CAS benchmark's space; m = 23, n = 3: the
// CI(3) space), on random integrals and a random vector (the cost does not depend on the
// values). Prints the wall time and the largest CPU time of one process (best of three steps),
// the kilobytes node 0 sent per step and the kernel calls per step. Then the same product as the
// solver forms it (one broadcast of c, Fa, Fb and v, detci_sigma_strings on every process, one
// sum), with its largest difference from the kernels' sigma. bench_detci_sigma.py runs it on 1,
// 2, 4 and 8 processes beside psi4's detci.
//
//   mpiexec -n P build/bench/bench_detci_sigma [m (12)] [n (8)] [electrons per spin (4)] [strings]
#include "bench/bench_setup.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_sigma.h"
#include "correlation/detci/detci_sigma_strings.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

using namespace molvane;
using namespace molvane::bench;

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int m = argc > 1 ? std::atoi(argv[1]) : 12;
  const int n = argc > 2 ? std::atoi(argv[2]) : 8;
  const int e = argc > 3 ? std::atoi(argv[3]) : 4;
  mem_init(std::int64_t{2} << 30);
  const detci_layout lay = count_strings_by_level(e, e, m, n);
  const std::int64_t pairs = std::int64_t{m} * (m + 1) / 2;
  std::vector<double> fa, fb, v, c, sigma;
  if (mp_master()) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-0.1, 0.1);
    fa.resize(static_cast<std::size_t>(pairs));
    v.resize(static_cast<std::size_t>(pairs * (pairs + 1) / 2));
    c.resize(static_cast<std::size_t>(lay.nk));
    sigma.resize(c.size());
    for (double& x : fa) x = u(rng);
    fb = fa;
    for (double& x : v) x = u(rng);
    for (double& x : c) x = u(rng);
  }
  if (mp_master())
    std::printf(" %d + %d electrons in %d orbitals, level %d: %lld determinants, %d processes\n", e,
                e, m, n, static_cast<long long>(lay.nk), mp_nodes());
  const auto valid = [&](int ka, int kb) {
    return ka >= 0 && kb >= 0 && ka + kb <= n && lay.block_size(ka, kb) > 0;
  };
  int calls = 0;
  const auto step = [&] {
    calls = 0;
    if (mp_master()) std::fill(sigma.begin(), sigma.end(), 0.0);
    const auto at = [&](std::vector<double>& x, int ka, int kb) {
      return mp_master() ? x.data() + lay.block_offset(ka, kb) : nullptr;
    };
    const double *a = fa.data(), *b = fb.data(), *w = v.data();
    for (int level = 0; level <= n; ++level)
      for (int kb = 0; kb <= level; ++kb) {
        const int ka = level - kb;
        if (!valid(ka, kb)) continue;
        double* s = at(sigma, ka, kb);
        const double* x = at(c, ka, kb);
        const auto call = [&](int ta, int tb, auto&& kernel) {
          if (!valid(ta, tb)) return;
          ++calls;
          kernel(at(sigma, ta, tb));
        };
        call(ka, kb, [&](double* t) { detci_sigma_diag(t, x, a, b, w, e, e, m, ka, kb); });
        call(ka - 1, kb, [&](double* t) { detci_sigma_down_a(t, x, a, w, e, e, m, ka, kb); });
        call(ka, kb - 1, [&](double* t) { detci_sigma_down_b(t, x, b, w, e, e, m, ka, kb); });
        call(ka - 2, kb, [&](double* t) { detci_sigma_down_aa(t, x, w, e, e, m, ka, kb); });
        call(ka - 1, kb - 1, [&](double* t) { detci_sigma_down_ab(t, x, w, e, e, m, ka, kb); });
        call(ka, kb - 2, [&](double* t) { detci_sigma_down_bb(t, x, w, e, e, m, ka, kb); });
        call(ka + 1, kb - 1, [&](double* t) { detci_sigma_up_a_down_b(t, x, w, e, e, m, ka, kb); });
        call(ka - 1, kb + 1, [&](double* t) { detci_sigma_down_a_up_b(t, x, w, e, e, m, ka, kb); });
        // Gathers from the lower blocks into this one.
        const auto from = [&](int sa, int sb, auto&& kernel) {
          if (!valid(sa, sb)) return;
          ++calls;
          kernel(at(c, sa, sb));
        };
        from(ka - 1, kb, [&](const double* y) { detci_sigma_up_a(s, y, a, w, e, e, m, ka, kb); });
        from(ka, kb - 1, [&](const double* y) { detci_sigma_up_b(s, y, b, w, e, e, m, ka, kb); });
        from(ka - 2, kb, [&](const double* y) { detci_sigma_up_aa(s, y, w, e, e, m, ka, kb); });
        from(ka - 1, kb - 1, [&](const double* y) { detci_sigma_up_ab(s, y, w, e, e, m, ka, kb); });
        from(ka, kb - 2, [&](const double* y) { detci_sigma_up_bb(s, y, w, e, e, m, ka, kb); });
      }
  };
  // A fifth argument "strings" leaves out the kernel step (large spaces).
  const bool kernels = !(argc > 4 && std::string_view(argv[4]) == "strings");
  mp_statistics s0, s1;
  mp(&s0, sizeof s0, mp_byte, 0, 'i');
  const cost t = kernels ? best_of(3, step) : cost{};
  mp(&s1, sizeof s1, mp_byte, 0, 'i');
  if (mp_master() && kernels) {
    std::printf(" sigma    wall %8.3f s, largest CPU of a process %8.3f s, node 0 sent %8.0f KB, "
                "%d kernel calls\n",
                t.wall, t.cpu, (s1.kb_sent - s0.kb_sent) / 3.0, calls);
    double norm = 0;
    for (const double x : sigma) norm += x * x;
    std::printf(" |sigma|^2 = %.12e\n", norm);
  }
  // The whole product as the solver forms it: c, Fa, Fb and v broadcast once, the string-driven
  // product over each process's share, one sum onto node 0.
  const std::int64_t v_size = pairs * (pairs + 1) / 2;
  std::vector<double> whole(static_cast<std::size_t>(lay.nk)), x(whole.size());
  std::vector<double> a(static_cast<std::size_t>(pairs)), b(a.size()),
      w(static_cast<std::size_t>(v_size));
  const auto product = [&] {
    if (mp_master()) {
      std::copy(fa.begin(), fa.end(), a.begin());
      std::copy(fb.begin(), fb.end(), b.begin());
      std::copy(v.begin(), v.end(), w.begin());
      std::copy(c.begin(), c.end(), x.begin());
    }
    mp_bcast(a.data(), pairs);
    mp_bcast(b.data(), pairs);
    mp_bcast(w.data(), v_size);
    mp_bcast(x.data(), lay.nk);
    std::fill(whole.begin(), whole.end(), 0.0);
    const detci_sigma_operands g(a.data(), b.data(), w.data(), m);
    detci_sigma_strings(whole.data(), x.data(), g, e, e, m, n, mp_nodes(), mp_node());
    mp_sum(whole.data(), lay.nk);
  };
  mp(&s0, sizeof s0, mp_byte, 0, 'i');
  const cost t_strings = best_of(3, product);
  mp(&s1, sizeof s1, mp_byte, 0, 'i');
  if (mp_master()) {
    double norm = 0, difference = 0;
    for (std::size_t k = 0; k < whole.size(); ++k) {
      norm += whole[k] * whole[k];
      difference = std::max(difference, std::fabs(whole[k] - sigma[k]));
    }
    std::printf(" strings  wall %8.3f s, largest CPU of a process %8.3f s, node 0 sent %8.0f KB\n",
                t_strings.wall, t_strings.cpu, (s1.kb_sent - s0.kb_sent) / 3.0);
    std::printf(" |sigma|^2 = %.12e", norm);
    if (kernels) std::printf(", largest difference from the kernels %.2e", difference);
    std::printf("\n");
  }
  mp_finalize();
  return 0;
}
