#include "correlation/ci/detci_strings.h"

#include "runtime/fatal.h"

#include <cstdint>
#include <limits>

namespace molvane {

std::int64_t binomial(int n, int k) {
  if (k < 0) return 0;
  std::int64_t r = 1;
  for (int i = 0; i < k; ++i) r = r * (n - i) / (i + 1);
  return r;
}

void detci_build_address_table(std::span<std::int32_t> table, int width, int levels) {
  if (width <= 0 || levels <= 0) return;
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  // Every entry C(j, k + 1), j < width, k < levels, and the offsets a kernel forms from a
  // row, up to (width - 1) C(width - 1, k), must stay in 32 bits. C(width - 1, k) is formed
  // row by row in 64 bits and checked before it can grow further.
  std::int64_t entry = 1; // C(width - 1, k - 1)
  for (int k = 1; k <= levels; ++k) {
    const std::int64_t offset = std::int64_t{width - 1} * entry;
    entry = entry * (width - k) / k;
    if (entry > limit || offset > limit)
      mp_fatal("\n string address table of width %d and %d levels: its counts exceed 32 bits "
               "(the active space is too large for a determinant CI)\n",
               width, levels);
  }
  if (table.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(levels))
    mp_fatal("\n string address table of width %d and %d levels: %zu entries given\n", width,
             levels, table.size());
  for (int j = 0; j < width; ++j) table[j] = j;
  for (int k = 1; k < levels; ++k) {
    const std::int32_t* above = table.data() + static_cast<std::int64_t>(k - 1) * width;
    std::int32_t* row = table.data() + static_cast<std::int64_t>(k) * width;
    for (int j = 0; j < width; ++j)
      row[j] = static_cast<std::int32_t>(std::int64_t{j - k} * above[j] / (k + 1));
  }
}

} // namespace molvane
