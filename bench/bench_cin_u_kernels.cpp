// The UCI(n) kernels at the shape of an open-shell molecule in cc-pVDZ with a frozen core (OH:
// Noa = 4, Nob = 3, Nva = 14, Nvb = 15 by default): the CPU time of every kernel and of one
// whole product sigma = (H - E_ref) c over levels 0 .. n, on random operator arrays and a random
// vector, block by block in the pattern of the in-core driver. The address tables are rebuilt
// by every kernel call; their share is printed from a separate timing of the rebuilds alone.
// bench_cin_u_kernels.py runs it beside psi4's detci on the same determinant space.
//
//   build/bench/bench_cin_u_kernels [n (default 3)] [Noa Nob Nva Nvb]
#include "bench/bench_support.h"
#include "bench/bench_timing.h"
#include "correlation/ci/cin_u_kernels.h"
#include "correlation/ci/detci_strings.h"
#include "correlation/detci/detci_layout.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace molvane;

namespace {

using i64 = std::int64_t;

using bench::random_block;
// CPU seconds of the process: on a shared machine the wall time of a serial kernel mostly
// measures the load.
const auto cpu_now = bench::cpu_seconds;

} // namespace

// Builds the random operands, then forms the product once by gathering: each (ka, kb) block of sv
// is the target of one loop pass, which adds up contributions from the cv blocks one or two
// excitations away. All kernel calls go through timed, so per_kernel and calls are complete only
// after the loop, and the table timing at the end depends on that final count.
int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const int n = argc > 1 ? std::atoi(argv[1]) : 3;
  // The four orbital counts are taken together or not at all: with fewer than four after n, the
  // defaults stay for all of them.
  const bool shape = argc > 5;
  const int Noa = shape ? std::atoi(argv[2]) : 4, Nob = shape ? std::atoi(argv[3]) : 3,
            Nva = shape ? std::atoi(argv[4]) : 14, Nvb = shape ? std::atoi(argv[5]) : 15;
  mem_init(i64{1} << 30);
  // The fixed seed gives the same data on every run. The blocks draw from one generator in
  // declaration order, so reordering them changes the numbers in each.
  std::mt19937_64 rng(7);
  // m comes from the alpha counts but serves both spins, so Noa + Nva must equal Nob + Nvb; the
  // default has 4 + 14 = 3 + 15 = 18.
  const int m = Noa + Nva;
  // Packed pair count including the diagonal: m = 18 gives np = 171. The same-spin arrays are
  // packed once more over pairs, 171 * 172 / 2 = 14706 elements, while ab has no symmetry between
  // its alpha and beta pair and needs the full 171 * 171 = 29241.
  const i64 np = i64{m} * (m + 1) / 2;
  const auto fa = random_block(np, rng), fb = random_block(np, rng),
             aa = random_block(np * (np + 1) / 2, rng), bb = random_block(np * (np + 1) / 2, rng),
             ab = random_block(np * np, rng);
  const detci_layout lay = count_strings_by_level(Noa, Nob, m, n);
  const auto cv = random_block(lay.nk, rng);
  std::vector<double> sv(lay.nk, 0.0);
  std::printf(" UCI(%d) kernels, Noa = %d, Nob = %d, Nva = %d, Nvb = %d: %lld determinants "
              "(%.1f MB per vector)\n",
              n, Noa, Nob, Nva, Nvb, static_cast<long long>(lay.nk), 8e-6 * double(lay.nk));
  std::map<std::string, double> per_kernel;
  int calls = 0;
  // Adds the CPU time of f to the entry for its name, so one line of the report sums a kernel over
  // all blocks. For n = 3 the loop below makes 152 calls.
  auto timed = [&](const char* name, const std::function<void()>& f) {
    const double t0 = cpu_now();
    f();
    per_kernel[name] += cpu_now() - t0;
    ++calls;
  };
  auto S = [&](int ka, int kb) { return sv.data() + lay.block_offset(ka, kb); };
  // Checks the levels before asking the layout for an offset, since blocks exist only for ka, kb
  // >= 0 and ka + kb <= n. The conditions around the calls below already keep every request inside
  // that range, so a new call needs a matching condition.
  auto C = [&](int ka, int kb) -> const double* {
    if (ka < 0 || kb < 0 || ka + kb > n) return nullptr;
    return cv.data() + lay.block_offset(ka, kb);
  };
  // Visits the target blocks by total level L, 10 of them for n = 3. The order does not affect the
  // result, because cv is only read and each pass writes its own block of sv.
  for (int L = 0; L <= n; ++L)
    for (int kb = 0; kb <= L; ++kb) {
      const int ka = L - kb;
      double* s = S(ka, kb);
      // The first five kernels keep both levels, so source and target are the same block (ka, kb)
      // and no condition is needed.
      timed("cin_u_oo_term",
            [&] { cin_u_oo_term(s, fa.data(), fb.data(), C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb); });
      timed("cin_u_vv_term",
            [&] { cin_u_vv_term(s, fa.data(), fb.data(), C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb); });
      timed("cin_u_oooo_term", [&] {
        cin_u_oooo_term(s, aa.data(), bb.data(), ab.data(), C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
      });
      timed("cin_u_vvvv_term", [&] {
        cin_u_vvvv_term(s, aa.data(), bb.data(), ab.data(), C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
      });
      timed("cin_u_ring_term", [&] {
        cin_u_ring_term(s, aa.data(), bb.data(), ab.data(), C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
      });
      // Sources with one alpha excitation fewer. The spin-exchanging kernel stays at total level L
      // and receives the levels of its source, (ka - 1, kb + 1), whereas the up1 kernels receive
      // those of the target, (ka, kb).
      if (ka >= 1) {
        timed("cin_u_alpha_up_beta_down", [&] {
          cin_u_alpha_up_beta_down(s, ab.data(), C(ka - 1, kb + 1), Noa, Nob, Nva, Nvb, ka - 1,
                                   kb + 1);
        });
        timed("cin_u_alpha_up1_fov", [&] {
          cin_u_alpha_up1_fov(s, fa.data(), C(ka - 1, kb), Noa, Nob, Nva, Nvb, ka, kb);
        });
        timed("cin_u_alpha_up1_ooov", [&] {
          cin_u_alpha_up1_ooov(s, aa.data(), ab.data(), C(ka - 1, kb), Noa, Nob, Nva, Nvb, ka, kb);
        });
        timed("cin_u_alpha_up1_ovvv", [&] {
          cin_u_alpha_up1_ovvv(s, aa.data(), ab.data(), C(ka - 1, kb), Noa, Nob, Nva, Nvb, ka, kb);
        });
      }
      // The mirror case with the spins swapped: the exchange now reads (ka + 1, kb - 1), which
      // again has total level L.
      if (kb >= 1) {
        timed("cin_u_alpha_down_beta_up", [&] {
          cin_u_alpha_down_beta_up(s, ab.data(), C(ka + 1, kb - 1), Noa, Nob, Nva, Nvb, ka + 1,
                                   kb - 1);
        });
        timed("cin_u_beta_up1_fov",
              [&] { cin_u_beta_up1_fov(s, fb.data(), C(ka, kb - 1), Noa, Nob, Nva, Nvb, ka, kb); });
        timed("cin_u_beta_up1_ooov", [&] {
          cin_u_beta_up1_ooov(s, bb.data(), ab.data(), C(ka, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
        });
        timed("cin_u_beta_up1_ovvv", [&] {
          cin_u_beta_up1_ovvv(s, bb.data(), ab.data(), C(ka, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
        });
      }
      // Double excitations into this block come from level L - 2, split by spin as (2, 0), (1, 1)
      // or (0, 2). Each split has its own condition, so block (1, 1) takes only the mixed one.
      if (ka >= 2)
        timed("cin_u_alpha_alpha_up2", [&] {
          cin_u_alpha_alpha_up2(s, aa.data(), C(ka - 2, kb), Noa, Nob, Nva, Nvb, ka, kb);
        });
      if (ka >= 1 && kb >= 1)
        timed("cin_u_alpha_beta_up2", [&] {
          cin_u_alpha_beta_up2(s, ab.data(), C(ka - 1, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
        });
      if (kb >= 2)
        timed("cin_u_beta_beta_up2", [&] {
          cin_u_beta_beta_up2(s, bb.data(), C(ka, kb - 2), Noa, Nob, Nva, Nvb, ka, kb);
        });
      // Sources one level higher exist only below the top level. The down kernels are passed the
      // source's levels, so for up and down alike the level arguments name the higher block of the
      // pair.
      if (L < n) {
        // Despite its plain name this kernel changes the level: it reads (ka + 1, kb) and writes
        // (ka, kb), the counterpart of cin_u_alpha_up1_fov.
        timed("cin_u_alpha_one_body_term", [&] {
          cin_u_alpha_one_body_term(s, fa.data(), C(ka + 1, kb), Noa, Nob, Nva, Nvb, ka + 1, kb);
        });
        timed("cin_u_alpha_down1_ooov", [&] {
          cin_u_alpha_down1_ooov(s, aa.data(), ab.data(), C(ka + 1, kb), Noa, Nob, Nva, Nvb, ka + 1,
                                 kb);
        });
        timed("cin_u_alpha_down1_ovvv", [&] {
          cin_u_alpha_down1_ovvv(s, aa.data(), ab.data(), C(ka + 1, kb), Noa, Nob, Nva, Nvb, ka + 1,
                                 kb);
        });
        timed("cin_u_beta_one_body_term", [&] {
          cin_u_beta_one_body_term(s, fb.data(), C(ka, kb + 1), Noa, Nob, Nva, Nvb, ka, kb + 1);
        });
        timed("cin_u_beta_down1_ooov", [&] {
          cin_u_beta_down1_ooov(s, bb.data(), ab.data(), C(ka, kb + 1), Noa, Nob, Nva, Nvb, ka,
                                kb + 1);
        });
        timed("cin_u_beta_down1_ovvv", [&] {
          cin_u_beta_down1_ovvv(s, bb.data(), ab.data(), C(ka, kb + 1), Noa, Nob, Nva, Nvb, ka,
                                kb + 1);
        });
      }
      // Sources two levels higher need L + 2 <= n; for n = 3 only L = 0 and L = 1 qualify.
      if (L < n - 1) {
        timed("cin_u_alpha_alpha_down2", [&] {
          cin_u_alpha_alpha_down2(s, aa.data(), C(ka + 2, kb), Noa, Nob, Nva, Nvb, ka + 2, kb);
        });
        timed("cin_u_alpha_beta_down2", [&] {
          cin_u_alpha_beta_down2(s, ab.data(), C(ka + 1, kb + 1), Noa, Nob, Nva, Nvb, ka + 1,
                                 kb + 1);
        });
        timed("cin_u_beta_beta_down2", [&] {
          cin_u_beta_beta_down2(s, bb.data(), C(ka, kb + 2), Noa, Nob, Nva, Nvb, ka, kb + 2);
        });
      }
    }
  double total = 0.0;
  // The map iterates in name order, so the report is alphabetical rather than in call order. The
  // total holds only time spent inside timed.
  for (const auto& [name, t] : per_kernel) {
    std::printf("   %-28s %9.4f s\n", name.c_str(), t);
    total += t;
  }
  // The address tables alone: one per kernel call, as the product above builds them.
  const int width = std::max({Noa, Nob, Nva, Nvb}) + 1, rows = std::max(n, 1) + 1;
  // With the defaults each table has 4 rows of 16 entries. The allocation sits inside the timed
  // loop and is charged to the tables too.
  const double t0 = cpu_now();
  for (int r = 0; r < calls; ++r) {
    mem_array<std::int32_t> table(i64{rows} * width);
    detci_build_address_table({table.data(), static_cast<std::size_t>(table.size())}, width, rows);
  }
  const double tables = cpu_now() - t0;
  // The table time is already contained in the kernel times, so it is shown as a percentage of the
  // total and not added to it.
  std::printf(" sigma = (H - E_ref) c over levels 0 .. %d: %.3f s; address tables %.2e s (%.4f %%) "
              "over %d kernel calls\n",
              n, total, tables, 100 * tables / total, calls);
  mp_finalize();
  return 0;
}
