// The inner product of the string-driven sigma kernels (detci_sigma_strings.h,
// casci_kernels.h): a sparse combination of matrix rows, summed column chunk by column chunk in
// registers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace molvane {

// A row of a matrix times a factor.
struct detci_row_term {
  double factor;
  const double* row;
};

// For columns x0 .. x0 + count - 1 (count up to Chunk, a multiple of 4), store(x0, sum, count)
// receives sum[x] = sum over the terms of factor row[x0 + x], formed in registers. `padded` says
// that every row may be read up to the next multiple of Chunk columns.
template <int Chunk = 8, class Store>
void detci_sum_rows(const std::vector<detci_row_term>& terms, std::int64_t width, bool padded,
                    Store&& store) {
  using four = double __attribute__((vector_size(32)));
  constexpr int lanes = Chunk / 4;
  static_assert(Chunk % 4 == 0 && lanes >= 1);
  const std::int64_t whole = padded ? width : width / Chunk * Chunk;
  double sum[Chunk];
  for (std::int64_t x0 = 0; x0 < whole; x0 += Chunk) {
    four acc[lanes];
    for (int l = 0; l < lanes; ++l) acc[l] = four{0, 0, 0, 0};
    for (const detci_row_term& t : terms)
      for (int l = 0; l < lanes; ++l) {
        four a;
        std::memcpy(&a, t.row + x0 + 4 * l, sizeof a);
        acc[l] += t.factor * a;
      }
    std::memcpy(sum, acc, sizeof acc);
    store(x0, sum, std::min<std::int64_t>(Chunk, width - x0));
  }
  if (whole >= width) return;
  std::fill(sum, sum + Chunk, 0.0);
  for (const detci_row_term& t : terms)
    for (std::int64_t x = whole; x < width; ++x) sum[x - whole] += t.factor * t.row[x];
  store(whole, sum, width - whole);
}

} // namespace molvane
