#include "runtime/mem.h"

#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace molvane {
namespace {

constexpr int max_blocks = 65536;
constexpr std::uintptr_t granule = 64;

struct pool_state {
  void* raw = nullptr;
  std::uintptr_t base = 0, top = 0, end = 0;
  std::uintptr_t marks[max_blocks];
  int depth = 0;
  std::int64_t high_water = 0;
};
pool_state pool;

// Asks the kernel to back the pool's whole 2 MB pages with huge pages (where transparent huge
// pages are offered on request). Each page of the pool is cleared by the kernel the first time it
// is touched, and on a virtual machine every such fault is costly: filling 200 MB of fresh 4 KB
// pages took 1.4 to 1.8 CPU-s here, against 0.1 to 0.5 s as 2 MB pages and 0.03 s for the same
// memory once touched (the three-index store of a caffeine/def2-SVP SCF is 200 MB). Only a hint:
// the pool's layout does not change, and without huge pages nothing does.
void prefer_huge_pages(void* start, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
  const auto first = (reinterpret_cast<std::uintptr_t>(start) + huge - 1) & ~(huge - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

} // namespace

void mem_init(std::int64_t bytes) {
  if (bytes < 0) mp_fatal("\n malloc(%ld) failed.\n", static_cast<long>(bytes));
  std::free(pool.raw);
  pool.raw = std::malloc(static_cast<std::size_t>(bytes) + granule);
  if (!pool.raw) mp_fatal("\n malloc(%ld) failed.\n", static_cast<long>(bytes));
  prefer_huge_pages(pool.raw, static_cast<std::size_t>(bytes) + granule);
  const auto raw = reinterpret_cast<std::uintptr_t>(pool.raw);
  pool.base = (raw + granule - 1) / granule * granule;
  pool.top = pool.base;
  pool.end = pool.base + static_cast<std::uintptr_t>(bytes);
  pool.depth = 0;
  pool.high_water = 0;
}

void* mem_alloc(std::int64_t bytes) {
  if (pool.depth == max_blocks) mp_fatal("\n memory!\n");
  // A negative size is a caller's overflow: rounded up it could become a
  // block of no bytes that the caller then fills past the pool.
  if (bytes < 0) mp_fatal("\n mem_alloc(%lld): negative size\n", static_cast<long long>(bytes));
  const auto used = static_cast<std::int64_t>(pool.top - pool.base);
  const auto free_bytes = static_cast<std::int64_t>(pool.end - pool.top);
  // Compared before rounding, so a size near the 64-bit limit cannot wrap.
  if (bytes >= free_bytes || (bytes + 63) / 64 * 64 >= free_bytes) {
    const std::int64_t need =
        bytes > INT64_MAX - used - 63 ? INT64_MAX : used + (bytes + 63) / 64 * 64;
    mp_fatal("\n we need %ld bytes of memory...\n", static_cast<long>(need));
  }
  const std::int64_t span = (bytes + 63) / 64 * 64;
  const std::uintptr_t block = pool.top;
  pool.marks[pool.depth++] = block;
  pool.top += static_cast<std::uintptr_t>(span);
  if (used + span > pool.high_water) pool.high_water = used + span;
  return reinterpret_cast<void*>(block);
}

void mem_free(void* address) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (int k = pool.depth - 1; k >= 0; --k) {
    if (pool.marks[k] == a) {
      pool.depth = k;
      pool.top = a;
      return;
    }
  }
  mp_fatal("\n freemem...\n");
}

std::int64_t mem_available() {
  return static_cast<std::int64_t>(pool.end - pool.top) - static_cast<std::int64_t>(granule);
}

std::int64_t mem_high_water() {
  return pool.high_water;
}

void mem_usage_report() {
  int kb = static_cast<int>(pool.high_water / 1024);
  if (!mp_master()) {
    mp(&kb, 1, mp_int, 0, 's');
    return;
  }
  std::printf(" Memory used = %8d KB\n", kb);
  for (int k = 1; k < mp_nodes(); ++k) {
    mp(&kb, 1, mp_int, k, 'r');
    std::printf(" Memory used = %8d KB\n", kb);
  }
  std::fflush(stdout);
}

} // namespace molvane
