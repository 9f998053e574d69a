/*
 * Copies a four-index block by walking the dense buffer in order and computing each element's
 * packed position.
 */
#include "linalg/packed_eri.h"

#include <cstdint>

namespace molvane {

void sm_eri_block_get_put(double* packed, double* B, int s1, int s2, int s3, int s4, int e1, int e2,
                          int e3, int e4, int get) {
  auto pair = [](std::int64_t x, std::int64_t y) {
    // Ordering the larger index first makes swapped pairs coincide: pair(2, 1) and pair(1, 2) both
    // give 2*3/2 + 1 = 4.
    return x > y ? x * (x + 1) / 2 + y : y * (y + 1) / 2 + x;
  };
  std::int64_t at = 0;
  for (int d = s4; d < s4 + e4; ++d)
    for (int c = s3; c < s3 + e3; ++c) {
      const std::int64_t f = pair(d, c);
      for (int b = s2; b < s2 + e2; ++b)
        for (int a = s1; a < s1 + e1; ++a, ++at) {
          const std::int64_t k = pair(pair(b, a), f);
          if (get)
            B[at] = packed[k];
          else
            packed[k] = B[at];
        }
    }
}

} // namespace molvane
