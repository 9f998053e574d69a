// Three-index Coulomb blocks: the contracted triplets against the extended-precision reference
// (fitting shells to l = 8), the derivative blocks and gradients against finite differences, the
// second-set and four-component forms, and each kernel's screening equality.
#include "coulomb_test_support.h"
#include "integrals/kernels/kern_coulomb_nddo.h"
#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/kern_ri3c.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/spinor.h"
#include "runtime/mem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace fit_test;
using namespace coulomb_test;

// A block's per-l counts are read only up to lmax; an l above it gives 0 instead of an index past
// the filled range.
int shells_of(const basis_atom_block& b, int l) {
  return l <= b.lmax ? b.shells_per_l[l] : 0;
}

TEST(Ri3cTriplet, AgainstExtendedPrecision) {
  std::mt19937 rng(201);
  struct triplet_case {
    // Angular momenta of the shells on B, C and the fitting atom; an atom with two entries, such
    // as {8, 6}, tests blocks of different l in one call.
    std::vector<int> lb, lc, lk;
    double distance;
  };
  // The lists run from pure s up to l = 5 on B, 4 on C and 8 on the fitting atom, and put high and
  // low l on the same atom.
  const triplet_case cases[] = {{{0}, {0}, {0, 1}, 0.0},
                                {{1, 0}, {2}, {3, 2}, 1.5},
                                {{3}, {1, 1}, {5, 0}, 2.5},
                                {{2}, {4}, {8, 6}, 1.0},
                                {{5}, {0, 2}, {1, 8}, 0.5}};
  for (const triplet_case& tc : cases) {
    const auto pb = random_position(rng, 2.0), pc = random_position(rng, 2.0);
    std::array<double, 3> pk = pb;
    // The fitting atom sits at B's position moved along y, so the first case, with distance 0.0,
    // puts both on one centre while C stays elsewhere.
    pk[1] += tc.distance;
    atom_basis B = random_atom(rng, tc.lb, 2, pb), C = random_atom(rng, tc.lc, 3, pc);
    atom_basis F = random_atom(rng, tc.lk, 3, pk, 0.3, 10.0);
    const auto ref = reference_3c(B, C, F);
    // The fitting atom comes first here and last in reference_3c; the two results are still
    // compared element by element, so both must use the same element order.
    const auto ours = three_index_full(F, B, C);
    // The bound is relative to the largest reference element, so small elements are held to an
    // absolute error and not to eleven digits of their own.
    EXPECT_LT(max_abs_diff(ours, ref), 1e-11 * max_abs(ref)) << tc.lk.front();
  }
}

// The triplet of one fitting record and one pair record whose |pref| equals the threshold is
// screened out by the three-index kernels and evaluated by the pair-pair Coulomb kernels and the
// semi-empirical kernel, whose tests are strict.
TEST(Ri3cTriplet, ScreeningEqualityPerKernel) {
  // Element 0 of each array is an input value, element 1 a zeroed slot that the records' second
  // pointer refers to and that the matrix kernel below can fill.
  double v1[2] = {1.0, 0.0}, v2[2] = {0.7, 0.0};
  prim_pair_record a{1.3, 2.2, {0.1, 0.2, 0.3}, 0, 0, 0, v1, v1 + 1};
  prim_pair_record b{0.9, 1.7, {-0.4, 0.5, 0.0}, 0, 0, 0, v2, v2 + 1};
  const double rho = a.p * b.p / (a.p + b.p);
  const double pref_ab = std::sqrt(rho) * a.K * b.K * 0.028582178201868143; // a first
  // The same product with the two K factors swapped. The triplet kernel below is given b first and
  // the others a first, so the tie at the threshold must hold in either order.
  const double pref_ba = std::sqrt(rho) * b.K * a.K * 0.028582178201868143; // b first
  struct row {
    const char* kernel;
    bool kept;
    double got;
  };
  // One row per kernel, in call order; the final loop matches rows to `expected` by index, so a
  // new kernel needs an entry at the same place there.
  std::vector<row> table;
  {
    // A value no evaluation is expected to give: if it is still there after the call, the screened
    // triplet wrote nothing.
    double out[1] = {-5.0};
    const int screened = kern_ri3c_prim_triplet(out, b, a, 1, 1, std::fabs(pref_ab));
    table.push_back({"kern_ri3c_prim_triplet", screened == 0, out[0]});
    EXPECT_EQ(out[0], -5.0); // untouched
    // One representable step below |pref| is enough for the triplet to be kept and 0 returned. The
    // row above has already copied out[0], so this call cannot change it.
    EXPECT_EQ(kern_ri3c_prim_triplet(out, b, a, 1, 1, std::nextafter(std::fabs(pref_ab), 0.0)), 0);
  }
  {
    prim_pair_record fa[2] = {a, a}, pb[2] = {b, b};
    fa[0].herm2 = v1 + 1, pb[0].herm2 = v2 + 1;
    // Both output slots must be zero before the call, because a non-zero v1[1] is the only sign
    // that the pair was evaluated.
    v1[1] = v2[1] = 0.0;
    // With first_only the result is looked for on the side of the first list, so v1[1] is read and
    // v2[1] is not.
    kern_coulomb_matrix_pairs(fa, pb, 1, 1, 1, pair_sides::first_only, std::fabs(pref_ab));
    table.push_back({"kern_coulomb_matrix_pairs", v1[1] != 0.0, v1[1]});
  }
  {
    double out[1] = {0.0};
    kern_coulomb_hermite_nddo(out, &a, &b, 1, 1, 1, 1, 0, std::fabs(pref_ab));
    table.push_back({"kern_coulomb_hermite_nddo", out[0] != 0.0, out[0]});
  }
  // Exact equality is intended: if the two orders differed in the last bit, the threshold would no
  // longer be a tie for a kernel that multiplies the other way round.
  EXPECT_EQ(pref_ab, pref_ba);
  const bool expected[3] = {false, true, true};
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(table[i].kept, expected[i]) << table[i].kernel << " " << table[i].got;
}

// kern_ri3c_triplet_b: its value blocks equal kern_ri3c_triplet's, its derivative blocks are the
// derivatives by B and C (central differences); the gradient functions contract them with a
// density (and add, so two calls give twice the result; an all-zero density gives nothing).
TEST(Ri3cTriplet, DerivativeBlocksAndGradients) {
  std::mt19937 rng(202);
  atom_basis B = random_atom(rng, {1, 1}, 2, {0.3, -0.2, 0.1});
  atom_basis C = random_atom(rng, {2}, 3, {-0.5, 0.7, 0.4});
  atom_basis F = random_atom(rng, {3, 3}, 3, {0.6, 0.4, -0.9}, 0.3, 5.0);
  const int lB = 1, lC = 2, lK = 3;
  const basis_atom_block &b = B.block(), &c = C.block(), &f = F.block();
  const int mB = shells_of(b, lB), mC = shells_of(c, lC), mK = shells_of(f, lK);
  // Elements of one shell triplet; here 7 * 3 * 5 = 105.
  const std::size_t f3 = std::size_t(2 * lK + 1) * (2 * lB + 1) * (2 * lC + 1);
  const std::size_t total = std::size_t(mB) * mC * mK * f3;
  // Pair list and fitting records are rebuilt on each call, so a position changed by the caller
  // takes effect. The threshold 0.0 keeps screening from adding steps to the finite differences.
  auto values = [&] {
    shell_pairs pl(B, C, lB, lC, pair_variant::values);
    type_records fr(F, lK);
    std::vector<double> out(total);
    kern_ri3c_triplet(out.data(), fr.list, pl.list, f, b, c, fr.count, pl.count, lK, lB, lC, 0.0);
    return out;
  };
  // Each triplet has seven consecutive blocks of f3 elements: the value, then the derivatives by
  // B's x, y, z and C's x, y, z. Triplet y thus starts at y * 7 * f3 here but at y * f3 in the
  // value array.
  std::vector<double> blocks(7 * total);
  {
    shell_pairs pl(B, C, lB, lC, pair_variant::grad);
    type_records fr(F, lK);
    kern_ri3c_triplet_b(blocks.data(), fr.list, pl.list, f, b, c, fr.count, pl.count, lK, lB, lC,
                        0.0);
  }
  const auto v0 = values();
  const double big = max_abs(v0);
  for (std::size_t y = 0; y < mB * mC * std::size_t(mK); ++y)
    for (std::size_t e = 0; e < f3; ++e)
      EXPECT_NEAR(blocks[y * 7 * f3 + e], v0[y * f3 + e], 1e-13 * big);
  const double h = 1e-4;
  // Coordinates 0 to 2 move B and 3 to 5 move C. For example, coord 4 moves C along y and is
  // compared with block 5 of each triplet.
  for (int coord = 0; coord < 6; ++coord) {
    double& x = (coord < 3 ? B : C).position()[coord % 3];
    const double keep = x;
    x = keep + h;
    const auto up = values();
    x = keep - h;
    const auto dn = values();
    // The saved value is put back, since adding h again could leave a rounding error in the
    // geometry that the later checks share.
    x = keep;
    double diff = 0;
    for (std::size_t y = 0; y < mB * mC * std::size_t(mK); ++y)
      for (std::size_t e = 0; e < f3; ++e)
        diff = std::max(diff, std::fabs(blocks[y * 7 * f3 + (1 + coord) * f3 + e] -
                                        (up[y * f3 + e] - dn[y * f3 + e]) / (2 * h)));
    EXPECT_LT(diff, 1e-7 * std::max(1.0, big)) << coord;
  }
  // One weight per element of the value array, in the same order, so that sum D * values is the
  // scalar whose gradient is tested.
  const auto D = random_vector(rng, total);
  double grad[6] = {};
  {
    shell_pairs pl(B, C, lB, lC, pair_variant::grad);
    type_records fr(F, lK);
    kern_ri3c_triplet_grad(D.data(), grad, fr.list, pl.list, f, b, c, fr.count, pl.count, lK, lB,
                           lC, 0.0);
    std::vector<double> zero(total, 0.0);
    double none[6] = {};
    kern_ri3c_triplet_grad(zero.data(), none, fr.list, pl.list, f, b, c, fr.count, pl.count, lK, lB,
                           lC, 0.0);
    for (double g : none) EXPECT_EQ(g, 0.0);
    double twice[6] = {};
    for (int k = 0; k < 2; ++k)
      kern_ri3c_triplet_grad(D.data(), twice, fr.list, pl.list, f, b, c, fr.count, pl.count, lK, lB,
                             lC, 0.0);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(twice[k], 2 * grad[k], 1e-13 * std::fabs(grad[k]));
  }
  // The expected gradient comes from the derivative blocks already checked above, so this
  // comparison has no finite-difference error and can use a much tighter bound.
  for (int coord = 0; coord < 6; ++coord) {
    double expected = 0;
    for (std::size_t y = 0; y < mB * mC * std::size_t(mK); ++y)
      for (std::size_t e = 0; e < f3; ++e)
        expected += D[y * f3 + e] * blocks[y * 7 * f3 + (1 + coord) * f3 + e];
    EXPECT_NEAR(grad[coord], expected, 1e-12 * std::max(1.0, std::fabs(expected))) << coord;
  }
  // Translational invariance: the fitting atom's share is minus the sum of B's and C's.
  for (int axis = 0; axis < 3; ++axis) {
    // Only the fitting atom moves here; values() rebuilds its records, while D stays fixed.
    double& x = F.position()[axis];
    const double keep = x;
    x = keep + h;
    const double up = dot(values(), D);
    x = keep - h;
    const double dn = dot(values(), D);
    x = keep;
    EXPECT_NEAR((up - dn) / (2 * h), -(grad[axis] + grad[3 + axis]), 1e-7) << axis;
  }
}

// The second coefficient set: (grad b . grad c | k) = sum_x d2/dB_x dC_x (bc|k), so
// kern_ri3c_triplet_ls - kern_ri3c_triplet = 0.25 (set-2 products) times that mixed derivative
// (the test atoms' set 2 is 0.5 times set 1); its gradient against finite differences; with zero
// second components the four-component block is the spinor form of the real one.
TEST(Ri3cTriplet, SecondSetAndFourComponentForms) {
  std::mt19937 rng(203);
  const int lB = 1, lC = 1, lK = 2;
  atom_basis B = random_atom(rng, {1}, 2, {0.2, 0.3, -0.1});
  atom_basis C = random_atom(rng, {1, 0}, 2, {-0.6, 0.4, 0.5});
  atom_basis F = random_atom(rng, {2}, 2, {0.5, -0.5, 0.2}, 0.4, 4.0);
  const basis_atom_block &b = B.block(), &c = C.block(), &f = F.block();
  const int mB = shells_of(b, lB), mC = shells_of(c, lC), mK = shells_of(f, lK);
  const std::size_t f3 = std::size_t(2 * lK + 1) * (2 * lB + 1) * (2 * lC + 1);
  const std::size_t total = std::size_t(mB) * mC * mK * f3;
  // The pair list must be built in the variant that belongs to the kernel, so one flag selects
  // both.
  auto run = [&](bool ls) {
    shell_pairs pl(B, C, lB, lC, ls ? pair_variant::ls : pair_variant::values);
    type_records fr(F, lK);
    std::vector<double> out(total);
    if (ls)
      kern_ri3c_triplet_ls(out.data(), fr.list, pl.list, f, b, c, fr.count, pl.count, lK, lB, lC,
                           0.0);
    else
      kern_ri3c_triplet(out.data(), fr.list, pl.list, f, b, c, fr.count, pl.count, lK, lB, lC, 0.0);
    return out;
  };
  const auto plain = run(false), ls = run(true);
  // The second difference divides by 4 h * h = 4e-6, which magnifies rounding errors, hence a
  // larger step than the 1e-4 used for first derivatives.
  const double h = 1e-3;
  std::vector<double> mixed(total, 0.0);
  for (int x = 0; x < 3; ++x) {
    double &bx = B.position()[x], &cx = C.position()[x];
    const double kb = bx, kc = cx;
    std::vector<double> v[4];
    // The four displacements are (+,+), (+,-), (-,+) and (-,-) for B and C along the same axis; v0
    // - v1 - v2 + v3 cancels the value and the single derivatives and leaves 4 h * h times the
    // mixed one.
    const int sb[4] = {1, 1, -1, -1}, sc[4] = {1, -1, 1, -1};
    for (int k = 0; k < 4; ++k) {
      bx = kb + sb[k] * h, cx = kc + sc[k] * h;
      v[k] = run(false);
    }
    // Both atoms must be back in place before the next axis, or its differences would be taken at
    // a shifted geometry.
    bx = kb, cx = kc;
    for (std::size_t i = 0; i < total; ++i)
      mixed[i] += (v[0][i] - v[1][i] - v[2][i] + v[3][i]) / (4 * h * h);
  }
  double diff = 0, big = 0;
  for (std::size_t i = 0; i < total; ++i) {
    // The first 0.25 is the factor of the second-set term; the other is 0.5 * 0.5, the set-2 to
    // set-1 ratio taken once for B and once for C.
    diff = std::max(diff, std::fabs(ls[i] - plain[i] - 0.25 * 0.25 * mixed[i]));
    big = std::max(big, std::fabs(mixed[i]));
  }
  // Makes sure the mixed derivative is not negligible, otherwise the relative bound below would be
  // testing noise.
  EXPECT_GT(big, 1e-3);
  EXPECT_LT(diff, 1e-5 * big);

  // ls_grad against finite differences of sum D ls.
  const auto D = random_vector(rng, total);
  double grad[6] = {};
  {
    shell_pairs pl(B, C, lB, lC, pair_variant::ls_grad);
    type_records fr(F, lK);
    kern_ri3c_triplet_ls_grad(D.data(), grad, fr.list, pl.list, f, b, c, fr.count, pl.count, lK, lB,
                              lC, 0.0);
  }
  const double g = 1e-4;
  // run(true) holds the plain integral plus the second-set term, so these differences test the
  // gradient of both together.
  for (int coord = 0; coord < 6; ++coord) {
    double& x = (coord < 3 ? B : C).position()[coord % 3];
    const double keep = x;
    x = keep + g;
    const double up = dot(run(true), D);
    x = keep - g;
    const double dn = dot(run(true), D);
    x = keep;
    EXPECT_NEAR(grad[coord], (up - dn) / (2 * g), 1e-7) << coord;
  }

  // Zero second components (sets 2 and 4), set 3 = set 1: LL|k is the spinor form of the real
  // block and the small-component part adds nothing.
  atom_basis B0 = random_atom(rng, {1, 2}, 2, {0.1, 0.2, 0.3});
  atom_basis C0 = random_atom(rng, {1}, 2, {0.4, -0.3, -0.2});
  for (atom_basis* atom : {&B0, &C0}) {
    basis_atom_block& blk = atom->block();
    // Indices 1 and 3 are sets 2 and 4. They are cleared before the lists below are built, so both
    // the real and the four-component run use the changed atoms.
    for (int i = 0; i < blk.na * blk.nc; ++i) blk.coef[1][i] = blk.coef[3][i] = 0.0;
  }
  for (int lb0 : {1, 2}) {
    const int lc0 = 1;
    const basis_atom_block &b0 = B0.block(), &c0 = C0.block();
    const int nb = shells_of(b0, lb0), nc = shells_of(c0, lc0);
    // For lb0 = 2 the real block has 5 * 15 = 75 elements and the spinor block 5 * 10 * 6 = 300,
    // as each l gives 2 * (2l + 1) spinor functions.
    const int nc_fit = 2 * lK + 1, nc_pair = (2 * lb0 + 1) * (2 * lc0 + 1);
    const std::size_t real3 = std::size_t(nc_fit) * nc_pair;
    const std::size_t spin3 = std::size_t(nc_fit) * (4 * lb0 + 2) * (4 * lc0 + 2);
    std::vector<double> real(std::size_t(nb) * nc * mK * real3);
    std::vector<std::complex<double>> spin(std::size_t(nb) * nc * mK * spin3), expect(spin3);
    {
      shell_pairs pl(B0, C0, lb0, lc0, pair_variant::values);
      type_records fr(F, lK);
      kern_ri3c_triplet(real.data(), fr.list, pl.list, f, b0, c0, fr.count, pl.count, lK, lb0, lc0,
                        0.0);
    }
    {
      shell_pairs pl(B0, C0, lb0, lc0, pair_variant::c4);
      type_records fr(F, lK);
      kern_ri3c_triplet_4c(spin.data(), fr.list, pl.list, f, b0, c0, fr.count, pl.count, lK, lb0,
                           lc0, 0.0);
    }
    double d4 = 0, b4 = 0;
    for (std::size_t y = 0; y < std::size_t(nb) * nc * mK; ++y) {
      // Only the first real block is supplied; the null pointers leave out the other three, which
      // the small-component check in PrimitiveKernels does supply. `expect` holds a single triplet
      // and is refilled for each y.
      spinor_triplet_transform(expect.data(), real.data() + y * real3, nullptr, nullptr, nullptr,
                               lb0, lc0, nc_fit);
      for (std::size_t e = 0; e < spin3; ++e) {
        d4 = std::max(d4, std::abs(spin[y * spin3 + e] - expect[e]));
        b4 = std::max(b4, std::abs(expect[e]));
      }
    }
    EXPECT_GT(b4, 0.0);
    EXPECT_LT(d4, 1e-12 * b4) << lb0;
  }
}

// The primitive kernels against the contracted ones for one primitive each, and the primitive
// four-component kernel with zero small components.
TEST(Ri3cTriplet, PrimitiveKernels) {
  std::mt19937 rng(204);
  // One exponent and one coefficient per atom, with l = 2, 1 and 3, so each contracted block comes
  // from a single primitive triplet.
  atom_basis B({0.9}, {{2, {1.0}}}, {0.2, 0.1, -0.3});
  atom_basis C({1.4}, {{1, {1.0}}}, {-0.3, 0.5, 0.2});
  atom_basis F({0.7}, {{3, {1.0}}}, {0.4, 0.0, 0.6});
  const basis_atom_block &b = B.block(), &c = C.block(), &f = F.block();
  // 2 * 3 + 1 = 7 fitting components and 5 * 3 = 15 pair components; they must follow the momenta
  // passed to the lists.
  const int nc_fit = 7, nc_pair = 15;
  const std::size_t F3 = std::size_t(nc_fit) * nc_pair;
  shell_pairs pl(B, C, 2, 1, pair_variant::values);
  shell_pairs pg(B, C, 2, 1, pair_variant::grad);
  shell_pairs p5(B, C, 2, 1, pair_variant::c4);
  type_records fr(F, 3);
  // A fatal check, because the code below passes a count of 1 and reads element 0 of each list.
  ASSERT_EQ(pl.count, 1);
  std::vector<double> contracted(F3), prim(F3), b7(7 * F3), five(5 * F3);
  kern_ri3c_triplet(contracted.data(), fr.list, pl.list, f, b, c, 1, 1, 3, 2, 1, 0.0);
  EXPECT_EQ(kern_ri3c_prim_triplet(prim.data(), fr.list[0], pl.list[0], nc_fit, nc_pair, 0.0), 0);
  // The primitive kernel leaves out the contraction coefficients, so their product, read back from
  // the blocks, links its result to the contracted one.
  const double w = b.coef[0][0] * c.coef[0][0] * f.coef[0][0];
  for (std::size_t e = 0; e < F3; ++e)
    EXPECT_NEAR(contracted[e], w * prim[e], 1e-14 * max_abs(contracted));
  EXPECT_EQ(kern_ri3c_prim_triplet_b(b7.data(), fr.list[0], pg.list[0], nc_fit, nc_pair, 0.0), 0);
  // Differently normalised records of the same primitive pair give the same integrals.
  for (std::size_t e = 0; e < F3; ++e) EXPECT_NEAR(b7[e], prim[e], 1e-13 * max_abs(prim));
  double* o = five.data();
  // Five real blocks of F3 elements each: the first is the input of LL, the remaining four
  // together that of SS.
  EXPECT_EQ(kern_ri3c_prim_triplet_5(o, o + F3, o + 2 * F3, o + 3 * F3, o + 4 * F3, fr.list[0],
                                     p5.list[0], nc_fit, nc_pair, 0.0),
            0);
  // 4l + 2 gives 10 spinor functions for l = 2 and 6 for l = 1, so each array has 7 * 10 * 6 = 420
  // elements.
  std::vector<std::complex<double>> LL(std::size_t(nc_fit) * 10 * 6), SS(LL.size()),
      expect(LL.size());
  EXPECT_EQ(kern_ri3c_prim_triplet_4c(LL.data(), SS.data(), fr.list[0], p5.list[0], 3, 2, 1, 0.0),
            0);
  spinor_triplet_transform(expect.data(), o, nullptr, nullptr, nullptr, 2, 1, nc_fit);
  // Compared bit for bit: the four-component kernel has to give exactly what the five-block kernel
  // followed by the spinor transform gives, with no rounding allowance.
  for (std::size_t e = 0; e < LL.size(); ++e) EXPECT_EQ(LL[e], expect[e]);
  spinor_triplet_transform(expect.data(), o + F3, o + 2 * F3, o + 3 * F3, o + 4 * F3, 2, 1, nc_fit);
  for (std::size_t e = 0; e < SS.size(); ++e) EXPECT_EQ(SS[e], expect[e]);
}

} // namespace
} // namespace molvane
