// The excitation-class CI solver on P processes: one product (H - E_ref) v through the store
// (detci_sigma: blocks read and written by node 0, kernels collective) and whole solves for one
// and for three states (detci_solve with its initial guess, preconditioner and densities, its
// iteration lines printed). The
// Hamiltonian is synthetic but shaped like a molecule's (orbital energies -1 .. +1 plus small
// random couplings), so that the Davidson iteration converges in a few passes; the cost per
// product does not depend on the values. Spaces of the figures in the closing note:
//   5 5 13 10   water/6-31G full CI, all electrons (1,656,369 determinants)
//   4 4 12 8    water/6-31G full CI, O 1s frozen (245,025)
//   4 4 12 4    water/6-31G CI(4), O 1s frozen
//   5 5 26 4    N2/cc-pVDZ CI(4), N 1s frozen
// Prints per space: the determinants, the wall time and busiest CPU of one product (best of
// three), node 0's KB sent per product (the broadcast volume), node 0's store traffic per
// product, the wall time of the initial guess (three states) and of one state's densities, and
// the wall time of the solves. bench_detci_solve.py runs
// it on 1, 2, 4 and 8 processes beside psi4's detci.
//
//   mpiexec -n P build/bench/bench_detci_solve [Na Nb m n [product | one]]
#include "bench/bench_setup.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_solve.h"
#include "correlation/detci/detci_spin_strings.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

using namespace molvane;
using namespace molvane::bench;

namespace {

using i64 = std::int64_t;

i64 pair_of(i64 p, i64 q) {
  return p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p;
}

const detci_records records{"b.h", "b.v",   "b.T",   "b.Da", "b.Db", "b.D",
                            "b.P", "b.Daw", "b.Dbw", "b.Dw", "b.Pw"};

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int na = argc > 4 ? std::atoi(argv[1]) : 4;
  const int nb = argc > 4 ? std::atoi(argv[2]) : 4;
  const int m = argc > 4 ? std::atoi(argv[3]) : 12;
  const int n = argc > 4 ? std::atoi(argv[4]) : 4;
  mem_init(std::int64_t{2} << 30);
  open_scratch_store();
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  const i64 one = i64{m} * (m + 1) / 2, two = one * (one + 1) / 2;
  if (mp_master()) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> h(static_cast<std::size_t>(one)), v(static_cast<std::size_t>(two));
    for (int p = 0; p < m; ++p)
      for (int q = 0; q <= p; ++q) h[pair_of(p, q)] = p == q ? -1.0 + 2.0 * p / m : 0.01 * u(rng);
    for (double& x : v) x = 0.005 * u(rng);
    for (int p = 0; p < m; ++p)
      for (int q = 0; q < m; ++q) v[pair_of(pair_of(p, p), pair_of(q, q))] = 0.1;
    dic_write(records.h, 0, h.data(), one * 8);
    dic_write(records.v, 0, v.data(), two * 8);
    dic_alloc(records.vectors, 3 * lay.nk * 8);
    dic_alloc(records.da, 3 * one * 8);
    dic_alloc(records.db, 3 * one * 8);
    dic_alloc(records.d, 3 * one * 8);
    dic_alloc(records.p, 3 * two * 8);
    std::vector<double> x(static_cast<std::size_t>(lay.nk));
    for (double& y : x) y = u(rng);
    dic_write("b.B", 0, x.data(), lay.nk * 8);
    dic_alloc("b.S", lay.nk * 8);
    std::printf(" %d + %d electrons in %d orbitals, level %d: %lld determinants (largest block "
                "%lld), %d processes\n",
                na, nb, m, n, static_cast<long long>(lay.nk), static_cast<long long>(lay.mt),
                mp_nodes());
  }
  const detci_space space{na, nb, m, n};
  mp_statistics s0, s1;
  const dic_usage_counts u0 = dic_usage();
  mp(&s0, sizeof s0, mp_byte, 0, 'i');
  double e_ref = 0;
  const cost product =
      best_of(3, [&] { detci_sigma("b.S", "b.B", records.h, records.v, &e_ref, 0, space); });
  mp(&s1, sizeof s1, mp_byte, 0, 'i');
  const dic_usage_counts u1 = dic_usage();
  if (mp_master())
    std::printf(" product  wall %8.3f s, busiest CPU %8.3f s, node 0 sent %9.0f KB, store read "
                "%9.0f KB and written %9.0f KB\n",
                product.wall, product.cpu, (s1.kb_sent - s0.kb_sent) / 3.0,
                (u1.read_kb - u0.read_kb) / 3.0, (u1.written_kb - u0.written_kb) / 3.0);
  std::fflush(stdout);
  // Listing the strings and their moves: part of every detci_sigma call above, done once per
  // solve.
  {
    const cost listing = measure([&] { const detci_string_space strings(na, nb, m, n); });
    if (mp_master())
      std::printf(" strings listed (in each product above, once per solve) wall %8.3f s\n",
                  listing.wall);
  }
  // The steps of a solve outside the products: the initial guess of three states (diagonal,
  // selection and the Hamiltonian among the chosen determinants) and one state's densities.
  {
    std::vector<double> guess(3);
    const cost start = measure([&] {
      detci_initial_guess(records.h, records.v, records.vectors, &e_ref, guess, space, 3, 24);
    });
    const cost density =
        measure([&] { detci_state_density(records.vectors, records, 1.0, 0, space); });
    if (mp_master())
      std::printf(" guess of 3 states wall %8.3f s, busiest CPU %8.3f s; density of one state "
                  "wall %8.3f s, busiest CPU %8.3f s\n",
                  start.wall, start.cpu, density.wall, density.cpu);
    std::fflush(stdout);
  }
  // A sixth argument "product" stops after the product and the steps above, "one" after the
  // solve of one state.
  const std::string_view stop = argc > 5 ? argv[5] : "";
  for (int states : {1, 3}) {
    if (stop == "product" || (stop == "one" && states > 1)) break;
    std::vector<double> energies(3), weights(3, 1.0 / states);
    const cost solve = measure(
        [&] { detci_solve(records, 0.0, energies, weights, space, states, false, 1e-5, false); });
    if (mp_master())
      std::printf(" solve of %d state%s wall %8.3f s, busiest CPU %8.3f s, E0 = %.10f\n", states,
                  states > 1 ? "s" : " ", solve.wall, solve.cpu, energies[0]);
  }
  mp_finalize();
  return 0;
}
