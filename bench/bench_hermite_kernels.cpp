// Hermite auxiliary cubes and the straight-line Hermite kernels.
//
// Prints cubes per second for L = 0..8 (straight-line code) against the loop version, and for a
// few higher orders; ns per call of the gather and dot members; and the time per call of the
// contraction members for L = 4, 8, 16, 22 with the gather member as their callback, once with
// the single running sum the kernels use and once with a four-partial-sum gather variant; how far
// the two orders differ; the Coulomb kernel per record pair for pair orders 0 to 8; and the
// Coulomb kernel against its tabled form (kern_coulomb_hermite_tabled, the four-index builds')
// on shell quartets of contracted and single-primitive s, p and d shells.
#include "bench/bench_timing.h"
#include "integrals/generated/hermite_kernels.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/packed_order.h"
#include "runtime/mem.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace molvane;

using bench::keep;
using bench::seconds_per_call;
int main() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> cube(cube_size), boys(41), coef(packed_count(22)), other(packed_count(22));
  for (double& c : cube) c = uniform(rng);
  for (double& b : boys) b = uniform(rng);
  for (double& c : coef) c = uniform(rng);
  for (double& c : other) c = uniform(rng);
  const double pq[3] = {0.3, -0.7, 1.1};

  std::printf("Hermite auxiliary cube (hermite_r_cube)\n");
  std::printf("  %3s  %8s  %16s  %16s\n", "L", "entries", "cubes [M/s]", "loop only [M/s]");
  for (int L : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 24, 32, 40}) {
    const long calls = L <= 8 ? 2'000'000 : 20'000'000 / (packed_count(L) + 1);
    const double t =
        seconds_per_call(calls, 5, [&](long) { hermite_r_cube(L, pq, boys.data(), cube.data()); });
    const double t_loop = seconds_per_call(
        calls, 5, [&](long) { hermite_r_cube_recur(L, pq, boys.data(), cube.data()); });
    keep(cube[0]);
    std::printf("  %3d  %8d  %16.2f  %16.2f\n", L, packed_count(L), 1e-6 / t, 1e-6 / t_loop);
  }

  std::printf("\nGather and dot members, ns per call (single running sum / four partial sums)\n");
  std::printf("  %3s  %6s  %10s  %10s  %10s\n", "L", "terms", "gather", "gather4", "dot");
  for (int L : {0, 2, 4, 6, 8, 10, 12, 16, 20, 22}) {
    const long calls = 200'000'000 / (packed_count(L) + 20);
    double sum = 0;
    const hermite_gather_fn g = hermite_gather_table[L], g4 = hermite_gather_multi_table[L];
    const hermite_dot_fn d = hermite_dot_table[L];
    const double tg =
        seconds_per_call(calls, 5, [&](long i) { sum += g(cube.data() + (i & 7), coef.data()); });
    const double tg4 =
        seconds_per_call(calls, 5, [&](long i) { sum += g4(cube.data() + (i & 7), coef.data()); });
    const double td =
        seconds_per_call(calls, 5, [&](long i) { sum += d(other.data() + (i & 7), coef.data()); });
    keep(sum);
    std::printf("  %3d  %6d  %10.1f  %10.1f  %10.1f\n", L, packed_count(L), tg * 1e9, tg4 * 1e9,
                td * 1e9);
  }

  std::printf("\nContraction members with a gather member of order L', time per call [us]\n");
  std::printf("  %3s  %3s  %9s  %14s  %14s  %8s  %14s\n", "L", "L'", "terms", "single sum",
              "4 partial sums", "ratio", "L'=0 (scalar)");
  std::vector<double> acc(packed_count(22));
  for (int L : {4, 8, 16, 22}) {
    const int Lp = std::min(L, 40 - L - 1);
    const hermite_contract_fn c = hermite_contract_table[L];
    const long calls = 40'000'000 / (packed_count(L) * (packed_count(Lp) + 8));
    const double t1 = seconds_per_call(calls + 1, 5, [&](long) {
      c(acc.data(), cube.data(), coef.data(), hermite_gather_table[Lp]);
    });
    const double t4 = seconds_per_call(calls + 1, 5, [&](long) {
      c(acc.data(), cube.data(), coef.data(), hermite_gather_multi_table[Lp]);
    });
    const double t0 = seconds_per_call(200'000'000 / (packed_count(L) + 8), 5, [&](long) {
      c(acc.data(), cube.data(), coef.data(), hermite_gather_table[0]);
    });
    keep(acc[0]);
    const long terms = long(packed_count(L)) * packed_count(Lp);
    std::printf("  %3d  %3d  %9ld  %14.2f  %14.2f  %8.2f  %14.3f\n", L, Lp, terms, t1 * 1e6,
                t4 * 1e6, t1 / t4, t0 * 1e6);
  }

  // How far the two summation orders differ on Coulomb cubes (random exponents and centres,
  // coefficients in [-1, 1]): the largest relative difference of the contracted values, and the
  // share of values that differ by more than 1e-14 relative.
  std::printf("\nSingle running sum against four partial sums on Coulomb cubes (200 cubes each)\n");
  std::printf("  %3s  %3s  %22s  %18s\n", "L", "L'", "largest rel. difference", "share > 1e-14");
  std::uniform_real_distribution<double> expo(0.1, 3.0), coord(-1.5, 1.5);
  for (int L : {4, 8, 16, 22}) {
    const int Lp = std::min(L, 40 - L - 1);
    double worst = 0;
    long above = 0, total = 0;
    std::vector<double> a1(packed_count(L)), a4(packed_count(L));
    for (int trial = 0; trial < 200; ++trial) {
      const double rho = expo(rng), v[3] = {coord(rng), coord(rng), coord(rng)};
      boys_values(boys.data(), rho * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), -2 * rho, 1.0,
                  L + Lp);
      hermite_r_cube(L + Lp, v, boys.data(), cube.data());
      for (double& c : coef) c = uniform(rng);
      std::fill(a1.begin(), a1.end(), 0.0);
      std::fill(a4.begin(), a4.end(), 0.0);
      hermite_contract_table[L](a1.data(), cube.data(), coef.data(), hermite_gather_table[Lp]);
      hermite_contract_table[L](a4.data(), cube.data(), coef.data(),
                                hermite_gather_multi_table[Lp]);
      for (int k = 0; k < packed_count(L); ++k) {
        if (a1[k] == 0) continue;
        const double d = std::fabs(a1[k] - a4[k]) / std::fabs(a1[k]);
        worst = std::max(worst, d);
        above += d > 1e-14;
        ++total;
      }
    }
    std::printf("  %3d  %3d  %22.2e  %17.2f%%\n", L, Lp, worst, 100.0 * above / total);
  }

  // kern_coulomb_hermite over 8 x 8 records of one vector each (pair orders L_A = L_B = L: ss,
  // pp, dd, ff, gg products); time per record pair, all pairs evaluated.
  mem_init(std::int64_t{64} << 20);
  std::printf("\nkern_coulomb_hermite, 8 x 8 records, one vector each\n");
  std::printf("  %3s  %18s  %18s\n", "L", "ns per record pair", "record pairs [M/s]");
  for (int L : {0, 2, 4, 6, 8}) {
    constexpr int count = 8;
    std::vector<prim_pair_record> a(count + 1), b(count + 1);
    std::vector<double> data(2 * count * packed_count(L));
    for (double& x : data) x = uniform(rng);
    for (int i = 0; i < count; ++i) {
      for (auto* list : {&a, &b}) {
        prim_pair_record& r = (*list)[i];
        r.p = expo(rng);
        r.K = 10 * expo(rng);
        for (double& c : r.P) c = coord(rng);
        r.L = L;
        r.herm = r.herm2 = data.data() + (list == &a ? i : count + i) * packed_count(L);
      }
    }
    double out = 0;
    const double t = seconds_per_call(200'000 / packed_count(L) + 20, 5, [&](long) {
      kern_coulomb_hermite(&out, a.data(), b.data(), count, count, 1, 1, 0.0);
    });
    keep(out);
    std::printf("  %3d  %18.1f  %18.2f\n", L, t / (count * count) * 1e9, count * count / t * 1e-6);
  }

  // Shell quartets (bra | ket): pair orders and function pairs of ss, sp, pp, sd, pd, dd, with
  // count_a x count_b record pairs (contracted 6 x 6 or 9 x 9, single 1 x 1 or mixed).
  struct quartet {
    const char* name;
    int la, lb, nvec_a, nvec_b, count_a, count_b;
  };
  const quartet quartets[] = {
      {"(ss|ss)", 0, 0, 1, 1, 9, 9},   {"(ss|ss)", 0, 0, 1, 1, 1, 1},
      {"(sp|ss)", 1, 0, 3, 1, 6, 9},   {"(sp|sp)", 1, 1, 3, 3, 6, 6},
      {"(pp|ss)", 2, 0, 9, 1, 4, 9},   {"(pp|sp)", 2, 1, 9, 3, 4, 6},
      {"(pp|pp)", 2, 2, 9, 9, 4, 4},   {"(pp|pp)", 2, 2, 9, 9, 1, 1},
      {"(sd|ss)", 2, 0, 5, 1, 1, 9},   {"(pd|sp)", 3, 1, 15, 3, 1, 6},
      {"(pd|pd)", 3, 3, 15, 15, 1, 1}, {"(dd|dd)", 4, 4, 25, 25, 1, 1},
  };
  std::printf("\nkern_coulomb_hermite against kern_coulomb_hermite_tabled on shell quartets\n");
  std::printf("  %-8s  %5s  %6s  %8s  %14s  %14s  %8s\n", "quartet", "L", "vecs", "records",
              "base [ns]", "tabled [ns]", "ratio");
  for (const quartet& q : quartets) {
    std::vector<prim_pair_record> a(q.count_a + 1), b(q.count_b + 1);
    const int na = packed_count(q.la), nb = packed_count(q.lb);
    std::vector<double> data(std::size_t(q.count_a) * q.nvec_a * na +
                             std::size_t(q.count_b) * q.nvec_b * nb);
    for (double& x : data) x = uniform(rng);
    double* next = data.data();
    for (auto* list : {&a, &b}) {
      const bool is_a = list == &a;
      for (int i = 0; i < (is_a ? q.count_a : q.count_b); ++i) {
        prim_pair_record& r = (*list)[i];
        r.p = expo(rng);
        r.K = 10 * expo(rng);
        for (double& c : r.P) c = coord(rng);
        r.L = is_a ? q.la : q.lb;
        r.herm = r.herm2 = next;
        next += is_a ? q.nvec_a * na : q.nvec_b * nb;
      }
    }
    std::vector<double> out(std::size_t(q.nvec_a) * q.nvec_b);
    const long calls = 2'000'000 / (q.count_a * q.count_b * (na + nb) + 50) + 10;
    const double base = seconds_per_call(calls, 5, [&](long) {
      kern_coulomb_hermite(out.data(), a.data(), b.data(), q.count_a, q.count_b, q.nvec_a, q.nvec_b,
                           0.0);
    });
    keep(out[0]);
    const double tabled = seconds_per_call(calls, 5, [&](long) {
      kern_coulomb_hermite_tabled(out.data(), a.data(), b.data(), q.count_a, q.count_b, q.nvec_a,
                                  q.nvec_b, 0.0);
    });
    keep(out[0]);
    std::printf("  %-8s  %2d %2d  %3d %2d  %3d x %-2d  %14.1f  %14.1f  %8.2f\n", q.name, q.la, q.lb,
                q.nvec_a, q.nvec_b, q.count_a, q.count_b, base * 1e9, tabled * 1e9, base / tabled);
  }
  return 0;
}
