// Records beyond the water/cc-pVDZ comparison: blocks of L = 7 shells larger than the 32,768-word
// buffer written by both kinds of writer, the magnetic record under a translation of the
// molecule, and the four-component record with zero small components; on 1, 2 and 3 processes.
#include "integrals/kernels/spinor.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/eri_writers.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/eri_store_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <map>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;

class EriSpecial : public testing::store_test {};

// Captures what the step prints, so that it stays out of the test's own output. The molecule and
// basis go in by record name, so the callers build them with make_system first.
void run_step(std::string_view integrals, int storage, int routine, double tau) {
  testing::capture_stdout([&] {
    two_electron_integrals("Molecule", "Basis", "QNN", integrals, {}, 0, storage, routine, tau);
  });
}

// The ordinary tensor on every node.
tensor ordinary_everywhere(std::string_view record, int n) {
  // The broadcast from process 0 gives every process the full tensor, which it needs to check its
  // own share of another record's blocks.
  expanded e = expand_record(record, n, false);
  mp(e.value.v.data(), std::int64_t(e.value.v.size()), mp_double, 0, 'b');
  return e.value;
}

// Oxygen with two L = 7 shells: (77|77) blocks of 50,625 values.
const std::string l7_basis = R"($basis
 8 3
  0 1
   1.0 1.0
  7 1
   1.2 1.0
  7 1
   0.7 1.0
 1 1
  0 1
   0.5 1.0
$end
)";

TEST_F(EriSpecial, BlocksAboveTheBufferFromBothWriterKinds) {
  const std::vector<int> z = {8, 1};
  const std::vector<double> xyz = {0, 0, 0, 0.3, 0.2, 1.8};
  const double tau = 1e-10;
  expanded by_pairs, by_groups;
  int crossing = 0;
  for (const bool general : {false, true}) {
    // Both passes write a record VNNNN, so the store is emptied before each one and the first
    // result survives only in its expanded form.
    testing::reset_store();
    std::string text = l7_basis;
    // The offset 7 is the length of the "$basis" line with its newline, so the option becomes the
    // first line inside the group. The shells and exponents stay the same and the two records must
    // agree.
    if (general) text.insert(text.find("$basis\n") + 7, " type = general\n");
    system s = make_system(z, xyz, text);
    run_step("VNNNN", 0, 0, tau); // eri_store_prim, then eri_store_shells
    const eri_record_header h = eri_record_read_header("VNNNN");
    EXPECT_EQ(h.largest, 50625);
    // Does a block straddle a boundary of the 50,627-word buffers?
    const std::int64_t W = eri_record_buffer_length(h.largest);
    // Position of the block's index word, counted in words. A block takes 1 + n words and its last
    // value lies at at + n. With W = 50627 a first block of 50625 values ends at word 50625,
    // inside buffer 0; a following block of one value has its index word at 50626 and its value at
    // 50627, so it straddles.
    std::int64_t at = 0;
    eri_record_scan("VNNNN", eri_record_kind::ordinary, [&](const eri_record_block& b) {
      if (at / W != (at + b.n) / W) ++crossing;
      at += 1 + b.n;
    });
    (general ? by_groups : by_pairs) = expand_record("VNNNN", s.n(), false);
  }
  // A single process may hold no straddling block, so only the sum over the processes, on the
  // master, has to be positive.
  mp(&crossing, 1, mp_int, 0, '+');
  if (!mp_master()) return;
  EXPECT_GT(crossing, 0);
  double big = 0, worst = 0, worst_unshared = 0;
  for (std::size_t x = 0; x < by_pairs.value.v.size(); ++x) {
    big = std::max(big, std::fabs(by_pairs.value.v[x]));
    // A block whose largest value is close to tau may be dropped by one writer and kept by the
    // other. Elements that both records cover once are compared with each other; for the rest both
    // values must stay within tau.
    if (by_pairs.cover.v[x] == 1 && by_groups.cover.v[x] == 1)
      worst = std::max(worst, std::fabs(by_pairs.value.v[x] - by_groups.value.v[x]));
    else
      worst_unshared = std::max(
          {worst_unshared, std::fabs(by_pairs.value.v[x]), std::fabs(by_groups.value.v[x])});
  }
  // The bound is strict and scales with the largest integral, so two records without any values
  // fail here instead of passing as equal.
  EXPECT_LT(worst, 1e-12 * big);
  EXPECT_LE(worst_unshared, tau);
}

// Under a translation t of every atom the magnetic operator (R_B - R_A) x r of a pair gains
// (R_B - R_A) x t, so each component changes by that times the ordinary integral: components
// 0-2 with the pair (i, j) (A the atom of j, B that of i), 3-5 with (k, l).
TEST_F(EriSpecial, MagneticRecordUnderTranslation) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const basis_record& basis = *s.basis;
  const double tau = 1e-12;
  run_step("VNNNN", 0, 0, tau);
  const tensor T = ordinary_everywhere("VNNNN", s.n());

  eri_counts counts(mp_nodes());
  eri_store_magnetic("VH0", "QH", basis, counts, tau);
  // Number of shell pairs i >= j, the length of the estimate record: 12 shells give 78.
  const std::int64_t S2 = std::int64_t{basis.shells} * (basis.shells + 1) / 2;
  std::vector<double> Q(static_cast<std::size_t>(S2));
  eri_pair_estimates_exact(basis, Q, tau);
  if (mp_master()) {
    std::vector<double> stored(Q.size());
    dic_read("QH", 0, stored.data(), 8 * S2);
    EXPECT_EQ(stored, Q);
  }
  const eri_record_header h = eri_record_read_header("VH0");
  // Six components of a block of four d shells, 6 times 5^4 values.
  EXPECT_EQ(h.largest, 6 * 625);

  const double t[3] = {0.3, -0.2, 0.5};
  for (int a = 0; a < basis.atoms; ++a)
    for (int c = 0; c < 3; ++c) s.mol->xyz[3 * a + c] += t[c];
  eri_store_magnetic("VH1", {}, basis, counts, tau);

  // Blocks of the unshifted molecule under their packed shell indices, so that the second scan
  // finds its partner whatever order the blocks come in.
  std::map<std::uint64_t, std::vector<double>> before;
  eri_record_scan("VH0", eri_record_kind::magnetic, [&](const eri_record_block& b) {
    before[eri_index_word(b.i, b.j, b.k, b.l)].assign(b.values, b.values + b.n);
  });
  const int* first = basis.shell_first_block;
  auto atom = [&](int shell) { return basis.shell[shell].atom; };
  // Position differences do not change under the shift, so it does not matter that this reads them
  // after the atoms have moved. For a difference (1, 0, 0) and the t above the result is (0, -0.5,
  // -0.2).
  auto cross = [&](int from, int to, double* out) { // (R_to - R_from) x t
    double d[3];
    for (int c = 0; c < 3; ++c) d[c] = basis.positions[3 * to + c] - basis.positions[3 * from + c];
    out[0] = d[1] * t[2] - d[2] * t[1];
    out[1] = d[2] * t[0] - d[0] * t[2];
    out[2] = d[0] * t[1] - d[1] * t[0];
  };
  long long matched = 0, unmatched_big = 0, one_centre_nonzero = 0;
  double worst = 0;
  eri_record_scan("VH1", eri_record_kind::magnetic, [&](const eri_record_block& b) {
    // The six components follow one another, n values each, so component c of element x is at c n
    // + x.
    const std::int64_t n = b.n / 6;
    // With both shells on one atom R_B - R_A vanishes, and components 0-2 must be exactly zero,
    // not merely small.
    if (atom(b.i) == atom(b.j))
      for (std::int64_t x = 0; x < 3 * n; ++x) one_centre_nonzero += b.values[x] != 0;
    const auto it = before.find(eri_index_word(b.i, b.j, b.k, b.l));
    // The first record dropped this block, so there is nothing to subtract; its values may exceed
    // the threshold only slightly.
    if (it == before.end()) {
      for (std::int64_t x = 0; x < b.n; ++x) unmatched_big += std::fabs(b.values[x]) > 10 * tau;
      return;
    }
    ++matched;
    double bra[3], ket[3];
    cross(atom(b.j), atom(b.i), bra);
    cross(atom(b.l), atom(b.k), ket);
    // Stored values carry the weight while T does not, so the expected change needs it: 1/8 for
    // four equal shells, 1/2 for (1 0|1 0), 1 for (2 1|1 0).
    const double w = eri_weight_unique(b.i, b.j, b.k, b.l);
    const int ni = first[b.i + 1] - first[b.i], nj = first[b.j + 1] - first[b.j];
    const int nk = first[b.k + 1] - first[b.k], nl = first[b.l + 1] - first[b.l];
    std::int64_t x = 0;
    for (int p = 0; p < ni; ++p)
      for (int q = 0; q < nj; ++q)
        for (int r = 0; r < nk; ++r)
          for (int u = 0; u < nl; ++u, ++x) {
            const double v =
                w * T.at(first[b.i] + p, first[b.j] + q, first[b.k] + r, first[b.l] + u);
            for (int c = 0; c < 6; ++c) {
              const double expected = (c < 3 ? bra[c] : ket[c - 3]) * v;
              const double change = b.values[c * n + x] - it->second[c * n + x];
              worst = std::max(worst, std::fabs(change - expected));
            }
          }
  });
  // Without a matched block the bound on worst would hold trivially.
  EXPECT_GT(matched, 0);
  EXPECT_EQ(unmatched_big, 0);
  EXPECT_EQ(one_centre_nonzero, 0);
  EXPECT_LT(worst, 1e-10);
}

// With zero small components (sets 2 and 4) and equal large sets for j = l -+ 1/2, every
// four-component block is the spinor transform of the ordinary block, with the same weight.
TEST_F(EriSpecial, FourComponentRecordWithZeroSmallComponents) {
  // The set arguments count from 0: 1 and 3 are the small sets, 0 and 2 the large ones made equal.
  system s = make_system(water_z, water_xyz, water_spd_basis, [](basis_record& b) {
    basis_set_zero(b, 1);
    basis_set_zero(b, 3);
    basis_set_copy(b, 2, 0);
  });
  const basis_record& basis = *s.basis;
  const double tau = 1e-11;
  run_step("VNNNN", 0, 0, tau);
  const tensor T = ordinary_everywhere("VNNNN", s.n());

  write_4c_record(basis, "Vnnnn", tau);

  std::vector<std::int32_t> first(std::size_t(basis.shells) + 1);
  const eri_record_header h = eri_record_read_header("Vnnnn", first.data(), basis.shells + 1);
  // Each of the four shells doubles its functions and each element has two complex values, hence 2
  // times 10^4 for four d shells.
  EXPECT_EQ(h.largest, 32 * 625);
  EXPECT_EQ(first[basis.shells], 2 * basis.nbasis);
  const int* f1 = basis.shell_first_block;
  long long blocks = 0, s_blocks = 0;
  double worst = 0;
  eri_record_scan("Vnnnn", eri_record_kind::four_component, [&](const eri_record_block& b) {
    ++blocks;
    const int li = basis.shell[b.i].l, lj = basis.shell[b.j].l, lk = basis.shell[b.k].l,
              ll = basis.shell[b.l].l;
    if (li + lj + lk + ll == 0) {
      ++s_blocks;
      EXPECT_EQ(b.n, 32);
    }
    // The real block in the kernel's order: shell j fastest, then i, l, k.
    const int nj = 2 * lj + 1, ni = 2 * li + 1, nl = 2 * ll + 1, nk = 2 * lk + 1;
    std::vector<double> real(std::size_t(ni) * nj * nk * nl);
    std::size_t x = 0;
    for (int d = 0; d < nk; ++d)
      for (int c = 0; c < nl; ++c)
        for (int bb = 0; bb < ni; ++bb)
          for (int a = 0; a < nj; ++a, ++x)
            real[x] = T.at(f1[b.i] + bb, f1[b.j] + a, f1[b.k] + d, f1[b.l] + c);
    // Only the first of the sixteen real blocks is given; the initialisation leaves the other
    // pointers null.
    const double* blocks16[16] = {real.data()};
    std::vector<cdouble> spinor(std::size_t(b.n));
    spinor_quartet_transform(spinor.data(), blocks16, lj, li, ll, lk);
    const double w = eri_weight_unique(b.i, b.j, b.k, b.l);
    const int Nj = 2 * nj, Ni = 2 * ni, Nl = 2 * nl, Nk = 2 * nk;
    // For this kind b.n counts complex numbers, while b.values points to doubles.
    const auto* stored = reinterpret_cast<const cdouble*>(b.values);
    double big = 0;
    for (std::int64_t y = 0; y < b.n; ++y) big = std::max(big, std::abs(spinor[y]));
    for (int si = 0; si < Ni; ++si)
      for (int sj = 0; sj < Nj; ++sj)
        for (int sk = 0; sk < Nk; ++sk)
          for (int sl = 0; sl < Nl; ++sl)
            for (int f = 0; f < 2; ++f) {
              // The record runs with shell l fastest, the kernel with shell j; in both, the two
              // values f are adjacent. For four s shells, si = sl = 1 and the other indices 0 give
              // rec = 18 and ker = 12.
              const std::int64_t rec = 2 * (((std::int64_t{si} * Nj + sj) * Nk + sk) * Nl + sl) + f;
              const std::int64_t ker = f + 2 * (sj + Nj * (si + Ni * (sl + std::int64_t{Nl} * sk)));
              // The error is relative to the block's largest element. The tiny addend prevents 0/0
              // in a vanishing block, whose NaN std::max would silently pass over.
              worst = std::max(worst, std::abs(stored[rec] - w * spinor[ker]) / (big + 1e-300));
            }
  });
  long long total[2] = {blocks, s_blocks};
  mp(total, 2, mp_int64, 0, '+');
  if (mp_master()) {
    EXPECT_GT(total[0], 0);
    EXPECT_GT(total[1], 0);
  }
  EXPECT_LT(worst, 1e-10);
}

} // namespace
} // namespace molvane
