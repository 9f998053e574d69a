// The reference two-particle density written in place of the stored integrals, and the in-place
// pass it runs on: every value against the density formed here from the same densities (the
// Hartree-Fock density when both are equal), open shells with equal spins against the closed
// form, the header and index words untouched, an empty record, and passes whose buffers end
// inside blocks against one buffer. Each node checks its own record, on 1, 2 and 3 processes.
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/sint_density.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;

class SintDensity : public testing::store_test {};

// A packed matrix as a dense one.
std::vector<double> dense_of(const std::vector<double>& packed, int n) {
  std::vector<double> d(std::size_t(n) * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c)
      d[std::size_t(r) * n + c] = d[std::size_t(c) * n + r] =
          packed[std::size_t(r) * (r + 1) / 2 + c];
  return d;
}

// This node's record as raw bytes.
std::vector<unsigned char> bytes_of(const char* record) {
  std::vector<unsigned char> b(static_cast<std::size_t>(dic_size(record)));
  if (!b.empty()) dic_read(record, 0, b.data(), std::int64_t(b.size()));
  return b;
}

// The byte offsets of the index words of this node's record.
std::vector<std::int64_t> index_offsets(const char* record) {
  std::vector<std::int64_t> at;
  const eri_record_header h = eri_record_read_header(record);
  std::int64_t pos = eri_record_data_offset(h.shells);
  eri_record_scan(record, eri_record_kind::ordinary, [&](const eri_record_block& b) {
    at.push_back(pos);
    pos += 8 * (1 + b.n);
  });
  return at;
}

// Largest difference of every stored value from want(p, q, r, s) (functions of shells i, j, k,
// l), relative to the largest |want|.
template <class F> double worst_value(const char* record, const basis_record& basis, F&& want) {
  const int* first = basis.shell_first_block;
  double worst = 0, scale = 0;
  eri_record_scan(record, eri_record_kind::ordinary, [&](const eri_record_block& b) {
    std::int64_t x = 0;
    for (int p = first[b.i]; p < first[b.i + 1]; ++p)
      for (int q = first[b.j]; q < first[b.j + 1]; ++q)
        for (int r = first[b.k]; r < first[b.k + 1]; ++r)
          for (int s = first[b.l]; s < first[b.l + 1]; ++s, ++x) {
            const double w = want(p, q, r, s);
            scale = std::max(scale, std::fabs(w));
            worst = std::max(worst, std::fabs(b.values[x] - w));
          }
  });
  return scale > 0 ? worst / scale : worst;
}

TEST_F(SintDensity, ValuesHeaderAndIndexWords) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n();
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-12); });
  const std::vector<double> d1 = testing::random_packed(n, 3, 0.3),
                            d2 = testing::random_packed(n, 4, 0.3);
  testing::write_doubles("D1", d1);
  testing::write_doubles("D2", d2);
  const std::vector<double> D = dense_of(d1, n), E = dense_of(d2, n);
  auto at = [n](const std::vector<double>& m, int a, int b) { return m[std::size_t(a) * n + b]; };
  std::vector<double> X(D.size());
  for (std::size_t x = 0; x < X.size(); ++x) X[x] = 2 * E[x] - D[x];

  const std::vector<unsigned char> before = bytes_of("VNNNN");
  const std::vector<std::int64_t> words = index_offsets("VNNNN");
  sint_fill_reference_density("VNNNN", "D1", "D2", n);
  const std::vector<unsigned char> after = bytes_of("VNNNN");
  ASSERT_EQ(before.size(), after.size());
  const eri_record_header h = eri_record_read_header("VNNNN");
  const std::int64_t header_bytes = eri_record_data_offset(h.shells);
  EXPECT_EQ(std::memcmp(before.data(), after.data(), header_bytes), 0);
  for (std::int64_t w : words) EXPECT_EQ(std::memcmp(&before[w], &after[w], 8), 0) << w;
  EXPECT_EQ(std::memcmp(&before[header_bytes + 8 * (h.blocks + h.values)],
                        &after[header_bytes + 8 * (h.blocks + h.values)],
                        before.size() - header_bytes - 8 * (h.blocks + h.values)),
            0);
  EXPECT_LT(worst_value("VNNNN", *s.basis,
                        [&](int p, int q, int r, int t) {
                          return 8 * (at(X, p, q) * at(D, r, t) + at(D, p, q) * at(X, r, t)) -
                                 2 * (at(X, p, r) * at(D, q, t) + at(D, p, r) * at(X, q, t)) -
                                 2 * (at(X, p, t) * at(D, q, r) + at(D, p, t) * at(X, q, r));
                        }),
            1e-14);

  // Both densities the same: the Hartree-Fock density of D.
  sint_fill_reference_density("VNNNN", "D1", "D1", n);
  EXPECT_LT(worst_value("VNNNN", *s.basis,
                        [&](int p, int q, int r, int t) {
                          return 16 * at(D, p, q) * at(D, r, t) - 4 * at(D, p, r) * at(D, q, t) -
                                 4 * at(D, p, t) * at(D, q, r);
                        }),
            1e-14);

  // Open shell with the beta densities equal to the alpha ones: the closed-shell values.
  sint_fill_reference_density("VNNNN", "D1", "D2", n);
  const std::vector<unsigned char> closed = bytes_of("VNNNN");
  sint_fill_reference_density_open("VNNNN", "D1", "D1", "D2", "D2", n);
  const std::vector<unsigned char> open = bytes_of("VNNNN");
  double worst = 0, scale = 0;
  for (std::size_t x = header_bytes; x + 8 <= open.size(); x += 8) {
    double a, b;
    std::memcpy(&a, &closed[x], 8);
    std::memcpy(&b, &open[x], 8);
    scale = std::max(scale, std::fabs(a));
    worst = std::max(worst, std::fabs(a - b));
  }
  EXPECT_LE(worst, 1e-14 * scale);
}

// A record without blocks is left as it was (every node's own header-only record).
TEST_F(SintDensity, EmptyRecordUnchanged) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n();
  {
    const std::span<const std::int32_t> first(s.basis->shell_first_block,
                                              std::size_t(s.basis->shells) + 1);
    eri_record_writer w("Empty", eri_record_kind::ordinary, first, s.basis->lmax, 0, 0);
    w.finish();
  }
  testing::write_doubles("D1", testing::random_packed(n, 5));
  const std::vector<unsigned char> before = bytes_of("Empty");
  sint_fill_reference_density("Empty", "D1", "D1", n);
  sint_fill_reference_density_open("Empty", "D1", "D1", "D1", "D1", n);
  EXPECT_EQ(bytes_of("Empty"), before);
}

// Passes with buffers of the largest block plus two words end inside blocks again and again;
// they must see and write the same values as passes with one large buffer. A record of
// another function count is refused with its name.
TEST_F(SintDensity, BufferEndsInsideBlocks) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n();
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-12); });
  const eri_record_header h = eri_record_read_header("VNNNN");
  ASSERT_LT(h.largest + 2, h.blocks + h.values);
  // Each value becomes a function of its block and position.
  auto mark = [](const eri_record_block& b, double* v) {
    for (std::int64_t x = 0; x < b.n; ++x) v[x] = std::sin(b.i + 2.0 * b.j + 3.0 * b.k + b.l + x);
  };
  const std::vector<unsigned char> original = bytes_of("VNNNN");
  eri_record_rewrite("VNNNN", eri_record_kind::ordinary, 1 << 22, mark);
  const std::vector<unsigned char> one_buffer = bytes_of("VNNNN");
  dic_write("VNNNN", 0, original.data(), std::int64_t(original.size()));
  eri_record_rewrite("VNNNN", eri_record_kind::ordinary, 0, mark);
  EXPECT_EQ(bytes_of("VNNNN"), one_buffer);
  // Reading with small buffers sees the same blocks.
  std::vector<double> seen, seen_small;
  eri_record_scan("VNNNN", eri_record_kind::ordinary, [&](const eri_record_block& b) {
    seen.insert(seen.end(), b.values, b.values + b.n);
  });
  {
    eri_record_stream in("VNNNN", eri_record_kind::ordinary, 0, false);
    eri_record_block b;
    double* v;
    while (in.next(b, v)) seen_small.insert(seen_small.end(), v, v + b.n);
  }
  EXPECT_EQ(seen, seen_small);
  EXPECT_EQ(std::int64_t(seen.size()), h.values);

  testing::write_doubles("D1", testing::random_packed(n + 1, 5));
  EXPECT_FATAL(sint_fill_reference_density("VNNNN", "D1", "D1", n + 1),
               "record VNNNN has 24 basis functions, not 25");
}

} // namespace
} // namespace molvane
