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

// For columns x0 .. x0 + count - 1 (count up to 8), store(x0, sum, count) receives
// sum[x] = sum over the terms of factor row[x0 + x], formed in registers. `padded` says that
// every row may be read up to the next multiple of 8 columns.
template <class Store>
void detci_sum_rows(const std::vector<detci_row_term>& terms, std::int64_t width, bool padded,
                    Store&& store) {
  using four = double __attribute__((vector_size(32)));
  constexpr std::int64_t chunk = 8;
  const std::int64_t whole = padded ? width : width / chunk * chunk;
  double sum[chunk];
  for (std::int64_t x0 = 0; x0 < whole; x0 += chunk) {
    four low = {0, 0, 0, 0}, high = low;
    for (const detci_row_term& t : terms) {
      four a, b;
      std::memcpy(&a, t.row + x0, sizeof a);
      std::memcpy(&b, t.row + x0 + 4, sizeof b);
      low += t.factor * a;
      high += t.factor * b;
    }
    std::memcpy(sum, &low, sizeof low);
    std::memcpy(sum + 4, &high, sizeof high);
    store(x0, sum, std::min(chunk, width - x0));
  }
  if (whole >= width) return;
  std::fill(sum, sum + chunk, 0.0);
  for (const detci_row_term& t : terms)
    for (std::int64_t x = whole; x < width; ++x) sum[x - whole] += t.factor * t.row[x];
  store(whole, sum, width - whole);
}

} // namespace molvane
