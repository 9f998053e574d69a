// The excitation-level kernels of truncated CI(n) at the shape of water/cc-pVDZ with a frozen
// core in spin orbitals (No = 8, Nv = 38): the CPU time of every kernel and of a whole product
// sigma = H_N c over levels 0 .. n, timed in a second product after an untimed one. The
// integral blocks are random with the zeros of spin orbitals (alpha orbitals first in each
// space, as the program's transformation lays them out); the vector is first the one the CI(n)
// solver of a closed-shell ground state multiplies, random over the M_s = 0 determinants and
// zero elsewhere (per-kernel lines for it), then random over every M_s sector (its total only).
// The address tables are rebuilt by every kernel call; their share is printed from a separate
// timing of the rebuilds alone, beside the largest pool scratch of the kernels.
// bench_cin_kernels.py runs it beside psi4's detci on water/cc-pVDZ.
//
//   build/bench/bench_cin_kernels [n (default 3)] [No Nv]
#include "bench/bench_support.h"
#include "bench/bench_timing.h"
#include "correlation/ci/cin_kernels.h"
#include "correlation/ci/detci_strings.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace molvane;

namespace {

using i64 = std::int64_t;

using bench::random_block;
// CPU seconds of the process: on a shared machine the wall time of a serial kernel mostly
// measures the load.
const auto cpu_now = bench::cpu_seconds;

double seconds(const std::function<void()>& f) {
  const double t0 = cpu_now();
  f();
  return cpu_now() - t0;
}

// Spin orbitals of one space: the first (n + 1) / 2 alpha, the rest beta.
int spin(int p, int n) {
  return p < (n + 1) / 2 ? 0 : 1;
}

// The ordered pairs (p, q), p > q, of n orbitals in pair order.
std::vector<std::pair<int, int>> pairs(int n) {
  std::vector<std::pair<int, int>> out;
  for (int p = 1; p < n; ++p)
    for (int q = 0; q < p; ++q) out.emplace_back(p, q);
  return out;
}

// Alpha orbitals of every string of length k over n orbitals, in rank order.
std::vector<int> alpha_counts(int n, int k) {
  std::vector<int> out;
  if (k > n) return out;
  int buffer[64];
  int* s = detci_first_string(buffer, k, n);
  do {
    int alpha = 0;
    for (int i = 0; i < k; ++i) alpha += spin(s[i], n) == 0;
    out.push_back(alpha);
  } while (detci_next_string(s, k));
  return out;
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int n = argc > 1 ? std::atoi(argv[1]) : 3;
  const int No = argc > 3 ? std::atoi(argv[2]) : 8, Nv = argc > 3 ? std::atoi(argv[3]) : 38;
  mem_init(i64{1} << 30);
  std::mt19937_64 rng(7);
  const i64 Po = i64{No} * (No - 1) / 2, Pv = i64{Nv} * (Nv - 1) / 2, nov = i64{No} * Nv;
  auto Foo = random_block(No * (No + 1) / 2, rng), Fvv = random_block(Nv * (Nv + 1) / 2, rng),
       Fov = random_block(nov, rng), oooo = random_block(Po * (Po + 1) / 2, rng),
       oovv = random_block(Po * Pv, rng), vvvv = random_block(Pv * (Pv + 1) / 2, rng),
       K = random_block(nov * (nov + 1) / 2, rng), ooov = random_block(nov * Po, rng),
       ovvv = random_block(nov * Pv, rng);
  {
    // Zeros by spin: orbitals 0 .. No - 1 occupied, No .. No + Nv - 1 virtual; <pq||rs> vanishes
    // unless p, q have the spins of r, s in one order or the other.
    auto so = [&](int p) { return p < No ? spin(p, No) : spin(p - No, Nv); };
    auto keep = [&](int p, int q, int r, int t) {
      return (so(p) == so(r) && so(q) == so(t)) || (so(p) == so(t) && so(q) == so(r));
    };
    auto zero_unless = [](double& x, bool kept) { x = kept ? x : 0.0; };
    const auto op = pairs(No), vp = pairs(Nv);
    const int V = No;
    for (int i = 0, k = 0; i < No; ++i)
      for (int j = 0; j <= i; ++j) zero_unless(Foo[k++], so(i) == so(j));
    for (int a = 0, k = 0; a < Nv; ++a)
      for (int b = 0; b <= a; ++b) zero_unless(Fvv[k++], so(V + a) == so(V + b));
    for (int i = 0; i < No; ++i)
      for (int a = 0; a < Nv; ++a) zero_unless(Fov[i64{i} * Nv + a], so(i) == so(V + a));
    for (i64 P = 0, k = 0; P < Po; ++P)
      for (i64 Q = 0; Q <= P; ++Q)
        zero_unless(oooo[k++], keep(op[P].first, op[P].second, op[Q].first, op[Q].second));
    for (i64 P = 0; P < Po; ++P)
      for (i64 Q = 0; Q < Pv; ++Q)
        zero_unless(oovv[P * Pv + Q],
                    keep(op[P].first, op[P].second, V + vp[Q].first, V + vp[Q].second));
    for (i64 P = 0, k = 0; P < Pv; ++P)
      for (i64 Q = 0; Q <= P; ++Q)
        zero_unless(vvvv[k++],
                    keep(V + vp[P].first, V + vp[P].second, V + vp[Q].first, V + vp[Q].second));
    for (i64 P = 0, k = 0; P < nov; ++P)
      for (i64 Q = 0; Q <= P; ++Q) {
        const int i = int(P / Nv), a = int(P % Nv), j = int(Q / Nv), b = int(Q % Nv);
        zero_unless(K[k++], keep(V + a, j, i, V + b));
      }
    for (i64 ka = 0; ka < nov; ++ka)
      for (i64 P = 0; P < Po; ++P)
        zero_unless(ooov[ka * Po + P],
                    keep(op[P].first, op[P].second, int(ka / Nv), V + int(ka % Nv)));
    for (i64 ia = 0; ia < nov; ++ia)
      for (i64 Q = 0; Q < Pv; ++Q)
        zero_unless(ovvv[ia * Pv + Q],
                    keep(int(ia / Nv), V + int(ia % Nv), V + vp[Q].first, V + vp[Q].second));
  }
  std::vector<i64> at{0};
  for (int L = 0; L <= n; ++L) at.push_back(at.back() + binomial(No, L) * binomial(Nv, L));
  const auto full = random_block(at.back(), rng);
  // The M_s = 0 vector: a determinant with as many alpha holes as alpha particles.
  std::vector<double> ms0(full);
  i64 ms0_count = 0;
  for (int L = 0; L <= n; ++L) {
    const auto holes = alpha_counts(No, L), particles = alpha_counts(Nv, L);
    for (std::size_t h = 0; h < holes.size(); ++h)
      for (std::size_t p = 0; p < particles.size(); ++p) {
        double& x = ms0[at[L] + i64(h * particles.size() + p)];
        if (holes[h] == particles[p])
          ++ms0_count;
        else
          x = 0.0;
      }
  }
  std::vector<double> s(at.back(), 0.0);
  std::printf(" CI(%d) kernels, No = %d, Nv = %d: %lld coefficients (%.1f MB per vector), "
              "%lld of them M_s = 0\n",
              n, No, Nv, static_cast<long long>(at.back()), 8e-6 * double(at.back()),
              static_cast<long long>(ms0_count));
  using kernel = void (*)(double*, const double*, const double*, int, int, int);
  struct same {
    const char* name;
    kernel k;
    const std::vector<double>* block;
  };
  struct changing {
    const char* name;
    kernel k;
    const std::vector<double>* block;
    int step;
    bool down;
  };
  // One product untimed first: the pool pages the kernels' scratch lands on are touched once,
  // as in the iterations of a solver, and not charged to the kernels.
  const i64 pool_before = mem_high_water();
  auto product = [&](const std::vector<double>& c, bool print) {
    auto S = [&](int L) { return s.data() + at[L]; };
    auto C = [&](int L) { return c.data() + at[L]; };
    double total = 0.0;
    for (const bool timed : {false, true}) {
      total = 0.0;
      std::fill(s.begin(), s.end(), 0.0);
      for (int L = 0; L <= n; ++L) {
        for (const same& k : {same{"cin_level_oo_term", cin_level_oo_term, &Foo},
                              same{"cin_level_vv_term", cin_level_vv_term, &Fvv},
                              same{"cin_level_ring_term", cin_level_ring_term, &K},
                              same{"cin_level_oooo_term", cin_level_oooo_term, &oooo},
                              same{"cin_level_vvvv_term", cin_level_vvvv_term, &vvvv}}) {
          const double t = seconds([&] { k.k(S(L), k.block->data(), C(L), No, Nv, L); });
          if (print && timed && L > 0) std::printf("   L = %d  %-22s %9.4f s\n", L, k.name, t);
          total += t;
        }
        for (const changing& k :
             {changing{"cin_level_up1_fov", cin_level_up1_fov, &Fov, 1, false},
              changing{"cin_level_up1_ooov", cin_level_up1_ooov, &ooov, 1, false},
              changing{"cin_level_up1_ovvv", cin_level_up1_ovvv, &ovvv, 1, false},
              changing{"cin_level_up2_oovv", cin_level_up2_oovv, &oovv, 2, false},
              changing{"cin_level_down1_fov", cin_level_down1_fov, &Fov, 1, true},
              changing{"cin_level_down1_ooov", cin_level_down1_ooov, &ooov, 1, true},
              changing{"cin_level_down1_ovvv", cin_level_down1_ovvv, &ovvv, 1, true},
              changing{"cin_level_down2_oovv", cin_level_down2_oovv, &oovv, 2, true}}) {
          const int high = k.down ? L + k.step : L, low = high - k.step;
          if (low < 0 || high > n) continue;
          const double t = seconds([&] {
            k.k(k.down ? S(low) : S(high), k.block->data(), k.down ? C(high) : C(low), No, Nv,
                high);
          });
          if (print && timed) std::printf("   L = %d  %-22s %9.4f s\n", high, k.name, t);
          total += t;
        }
      }
    }
    return total;
  };
  std::printf(" M_s = 0 vector (the solver's), per kernel:\n");
  const double ms0_time = product(ms0, true);
  // The product of an M_s = 0 vector stays in M_s = 0.
  double leak = 0.0;
  for (int L = 0; L <= n; ++L) {
    const auto holes = alpha_counts(No, L), particles = alpha_counts(Nv, L);
    for (std::size_t h = 0; h < holes.size(); ++h)
      for (std::size_t p = 0; p < particles.size(); ++p)
        if (holes[h] != particles[p])
          leak = std::max(leak, std::abs(s[at[L] + i64(h * particles.size() + p)]));
  }
  const double full_time = product(full, false);
  // The address tables alone: one per kernel call, as the product above builds them.
  const int calls = 13 * (n + 1);
  const double tables = seconds([&] {
    for (int r = 0; r < calls; ++r) {
      mem_array<std::int32_t> table(i64{n} * (std::max(No, Nv) + 1));
      detci_build_address_table({table.data(), static_cast<std::size_t>(table.size())},
                                std::max(No, Nv) + 1, n);
    }
  });
  std::printf(
      " sigma = H_N c over levels 0 .. %d: M_s = 0 vector %.3f s, every M_s sector %.3f s "
      "(largest sigma element outside M_s = 0 from the M_s = 0 vector %.1e); address tables "
      "%.2e s (%.4f %% of the M_s = 0 product); %.1f MB read and written per product (c and "
      "sigma); kernel scratch at most %.1f MB\n",
      n, ms0_time, full_time, leak, tables, 100 * tables / ms0_time, 16e-6 * double(at.back()),
      1e-6 * double(mem_high_water() - pool_before));
  mp_finalize();
  return 0;
}
