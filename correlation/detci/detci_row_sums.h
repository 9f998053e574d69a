// The inner product of the string-driven sigma kernels (detci_sigma_strings.h,
// casci_kernels.h): a sparse combination of matrix rows, summed column chunk by column chunk in
// registers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace molvane {

// A row of a matrix times a factor.
struct detci_row_term {
  double factor;
  const double* row;
};

// The terms of a sum as a count and an accessor: term(k) is the k-th detci_row_term, formed
// when it is read (so that a kernel need not store a list of terms for every chunk of columns).
template <class Term> struct detci_terms_by {
  std::int64_t n;
  const Term& term;
  std::int64_t size() const { return n; }
  detci_row_term operator[](std::int64_t k) const { return term(k); }
};
template <class Term> detci_terms_by(std::int64_t, const Term&) -> detci_terms_by<Term>;

// store(x0, sum, count) with sum[x] = sum over the terms of factor row[x0 + x] for x below
// 4 Lanes, formed in registers (columns up to x0 + 4 Lanes are read). Terms: a span of
// detci_row_term or a detci_terms_by.
template <int Lanes, class Terms, class Store>
void detci_sum_lanes(const Terms& terms, std::int64_t x0, std::int64_t count, Store& store) {
  using four = double __attribute__((vector_size(32)));
  four acc[Lanes];
  for (int l = 0; l < Lanes; ++l) acc[l] = four{0, 0, 0, 0};
  const auto n = static_cast<std::int64_t>(terms.size());
  for (std::int64_t k = 0; k < n; ++k) {
    const detci_row_term t = terms[k];
    for (int l = 0; l < Lanes; ++l) {
      four a;
      std::memcpy(&a, t.row + x0 + 4 * l, sizeof a);
      acc[l] += t.factor * a;
    }
  }
  double sum[4 * Lanes];
  std::memcpy(sum, acc, sizeof acc);
  store(x0, sum, count);
}

// The same for the first `lanes` (1 .. Lanes) lanes.
template <int Lanes, class Terms, class Store>
void detci_sum_some_lanes(int lanes, const Terms& terms, std::int64_t x0, std::int64_t count,
                          Store& store) {
  if constexpr (Lanes > 1)
    if (lanes < Lanes) return detci_sum_some_lanes<Lanes - 1>(lanes, terms, x0, count, store);
  detci_sum_lanes<Lanes>(terms, x0, count, store);
}

// For columns x0 .. x0 + count - 1 (count up to Chunk, a multiple of 4), store(x0, sum, count)
// receives sum[x] = sum over the terms of factor row[x0 + x] (in the order of the terms), formed
// in registers. `padded` says that every row may be read up to the next multiple of 4 columns:
// the last columns then go through the registers too, in as few lanes of 4 as they need;
// otherwise one by one (padded, each sum is formed the same way wherever its column falls).
// Terms: a span of detci_row_term or a detci_terms_by.
template <int Chunk = 8, class Terms, class Store>
void detci_sum_rows(const Terms& terms, std::int64_t width, bool padded, Store&& store) {
  constexpr int lanes = Chunk / 4;
  static_assert(Chunk % 4 == 0 && lanes >= 1);
  const std::int64_t whole = width / Chunk * Chunk;
  for (std::int64_t x0 = 0; x0 < whole; x0 += Chunk)
    detci_sum_lanes<lanes>(terms, x0, Chunk, store);
  if (whole >= width) return;
  const std::int64_t rest = width - whole;
  if (padded) {
    detci_sum_some_lanes<lanes>(static_cast<int>((rest + 3) / 4), terms, whole, rest, store);
    return;
  }
  double sum[Chunk];
  std::fill(sum, sum + Chunk, 0.0);
  const auto n = static_cast<std::int64_t>(terms.size());
  for (std::int64_t k = 0; k < n; ++k) {
    const detci_row_term t = terms[k];
    for (std::int64_t x = whole; x < width; ++x) sum[x - whole] += t.factor * t.row[x];
  }
  store(whole, sum, rest);
}

} // namespace molvane
