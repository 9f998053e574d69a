// Four-index electron-repulsion kernels: contracted blocks against an extended-precision
// McMurchie-Davidson reference (segmented and general contractions, every class with l <= 3, a
// sample to l = 8), the gradient against finite differences and translational invariance, the
// shell-pair estimate, the screening equality, the bra-ket transposition, the second-set and
// four-component variants reduced to the plain kernel, and the untouched-input contract.
#include "eri_test_support.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/kern_eri.h"
#include "integrals/kernels/kern_eri_prim.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/kernels/spinor.h"
#include "runtime/mem.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <vector>

namespace molvane {
namespace {

using namespace eri_test;

// One test class (ab|cd): l holds the angular momenta in the order a, b, c, d, so l[0] and l[1]
// belong to the bra and l[2] and l[3] to the ket. Each of the four gets an atom of its own.
struct quartet_case {
  int l[4];
  int primitives; // per atom
  int shells;     // per atom (general contraction when > 1)
};

// Builds both shell-pair lists from the atoms as they stand at the call, so a caller that moves an
// atom and calls again gets integrals for the new geometry. The finite differences of the gradient
// test depend on this.
std::vector<double> eri_block(const atom_basis* at[4], const int l[4], double threshold = 0.0) {
  shell_list bra(*at[0], *at[1], l[0], l[1], 0), ket(*at[2], *at[3], l[2], l[3], 0);
  // Shell quartets times functions per quartet. For l = {1, 0, 1, 1} with two shells per atom this
  // is 16 * (3 * 1 * 3 * 3) = 432 values.
  const std::size_t size = at[0]->shells_of(l[0]).size() * at[1]->shells_of(l[1]).size() *
                           at[2]->shells_of(l[2]).size() * at[3]->shells_of(l[3]).size() *
                           (2 * l[0] + 1) * (2 * l[1] + 1) * (2 * l[2] + 1) * (2 * l[3] + 1);
  // The fill of -7 makes an element the kernel fails to write, or only adds to, show up as a wrong
  // value. A zero fill would hide both in blocks whose elements are small or zero.
  std::vector<double> out(size, -7);
  kern_eri_quartet(out.data(), bra.list, ket.list, at[0]->block(), at[1]->block(), at[2]->block(),
                   at[3]->block(), bra.count, ket.count, l[0], l[1], l[2], l[3], threshold);
  return out;
}

// Compares one random quartet with the reference. The generator is passed by reference and
// advances with each case, so inserting or reordering cases changes the geometries and exponents
// of those that follow in the same test.
void expect_reference(const quartet_case& q, std::mt19937& rng) {
  double pos[4][3];
  for (auto& p : pos) random_position(rng, 2.0, p);
  std::vector<atom_basis> atoms;
  for (int k = 0; k < 4; ++k)
    atoms.push_back(random_atom(rng, q.l[k], q.primitives, q.shells, pos[k], q.shells > 1));
  const atom_basis* at[4] = {&atoms[0], &atoms[1], &atoms[2], &atoms[3]};
  const std::vector<double> got = eri_block(at, q.l);
  const std::vector<long double> want =
      reference_eri(atoms[0], atoms[1], atoms[2], atoms[3], q.l[0], q.l[1], q.l[2], q.l[3]);
  // Must stop here on a mismatch, because the loop below indexes want by the length of got.
  ASSERT_EQ(got.size(), want.size());
  long double big = 0;
  for (long double v : want) big = std::max(big, std::fabs(v));
  long double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  // 1e-12 of the block's largest value. A block can be small against its Hermite terms, which
  // then cancel (high l, centres apart): its rounding error follows the size of the pair
  // distributions, sqrt(max|(ab|ab)| max|(cd|cd)|), and may reach 1e-14 of that (measured
  // 9e-12 of the block for a (00|41) block of largest value 2.7e-6; 2.3e-11 for an (80|00)
  // block of 1.6e-7 with the l = 8 shell's larger terms, hence 1e-13 from l = 6 on).
  const atom_basis* bb[4] = {&atoms[0], &atoms[1], &atoms[0], &atoms[1]};
  // bb and lb describe (ab|ab), kk and lk describe (cd|cd); both go through the same kernel as the
  // block under test.
  const atom_basis* kk[4] = {&atoms[2], &atoms[3], &atoms[2], &atoms[3]};
  const int lb[4] = {q.l[0], q.l[1], q.l[0], q.l[1]}, lk[4] = {q.l[2], q.l[3], q.l[2], q.l[3]};
  // By the Cauchy-Schwarz inequality this product bounds every element of (ab|cd), so it is never
  // much below big and can be far above it when the two distributions barely interact.
  const long double schwarz = std::sqrt(static_cast<long double>(block_max(eri_block(bb, lb))) *
                                        block_max(eri_block(kk, lk)));
  const int lmax = std::max(std::max(q.l[0], q.l[1]), std::max(q.l[2], q.l[3]));
  // The floor decides only for small blocks. With schwarz = 1 and big = 1e-3 at low l, the limit
  // is 1e-15 + 1e-14 = 1.1e-14; with big = 1 it is 1.01e-12 and the floor hardly counts.
  const long double floor = (lmax >= 6 ? 1e-13L : 1e-14L) * schwarz;
  EXPECT_LE(worst, 1e-12L * big + floor)
      << "class (" << q.l[0] << q.l[1] << "|" << q.l[2] << q.l[3] << ") primitives " << q.primitives
      << " shells " << q.shells << " max " << static_cast<double>(big) << " pair scale "
      << static_cast<double>(schwarz);
  // An all-zero reference would let an all-zero result pass the comparison above, so the case must
  // have something to compare.
  EXPECT_GT(big, 0.0L);
}

// The loops run over the 10 pairs with b <= a on each side, 100 classes in total. The second call
// swaps the shells within both pairs, so the orders with the smaller l first are tested too, there
// with one primitive per shell.
TEST(KernEri, EveryClassToFAgainstReference) {
  std::mt19937 rng(11);
  for (int a = 0; a <= 3; ++a)
    for (int b = 0; b <= a; ++b)
      for (int c = 0; c <= 3; ++c)
        for (int d = 0; d <= c; ++d) {
          expect_reference({{a, b, c, d}, 2, 1}, rng);
          expect_reference({{b, a, d, c}, 1, 1}, rng);
        }
}

TEST(KernEri, EveryClassToHAgainstReference) {
  std::mt19937 rng(13);
  // The condition drops the classes with no l above 3, which the previous test covers. As b <= a
  // and d <= c, max(a, c) is the largest l of the class, which leaves 441 - 100 = 341 classes.
  for (int a = 0; a <= 5; ++a)
    for (int b = 0; b <= a; ++b)
      for (int c = 0; c <= 5; ++c)
        for (int d = 0; d <= c; ++d)
          if (std::max(a, c) > 3) expect_reference({{a, b, c, d}, 1, 1}, rng);
}

TEST(KernEri, GeneralContractionAgainstReference) {
  std::mt19937 rng(5);
  // More than one shell per atom also switches on the general-contraction argument of random_atom
  // in expect_reference. The first case has 3 * 3 * 3 * 3 = 81 shell quartets built from 4
  // primitives per atom.
  const quartet_case cases[] = {{{0, 0, 0, 0}, 4, 3},
                                {{1, 0, 1, 1}, 3, 2},
                                {{2, 1, 0, 2}, 3, 2},
                                {{1, 1, 1, 1}, 3, 3},
                                {{3, 0, 2, 1}, 2, 2}};
  for (const quartet_case& q : cases) expect_reference(q, rng);
}

TEST(KernEri, HighClassesAgainstReference) {
  std::mt19937 rng(7);
  const quartet_case cases[] = {{{4, 4, 0, 0}, 1, 1}, {{5, 0, 5, 0}, 1, 1}, {{5, 5, 1, 0}, 1, 1},
                                {{4, 3, 2, 1}, 1, 1}, {{8, 0, 0, 0}, 1, 1}, {{8, 1, 2, 0}, 1, 1},
                                {{6, 2, 4, 0}, 1, 1}, {{8, 8, 0, 0}, 1, 1}};
  for (const quartet_case& q : cases) expect_reference(q, rng);
}

// The Coulomb kernel over lists per contracted shell pair (coefficient-product fillers) gives the
// same contracted integrals, general contraction included.
TEST(KernEri, CoulombKernelOverContractionListsAgainstReference) {
  std::mt19937 rng(17);
  const int classes[][4] = {{0, 0, 0, 0}, {1, 0, 2, 1}, {2, 2, 1, 0}, {3, 1, 0, 2}};
  for (const auto& l : classes) {
    double pos[4][3];
    for (auto& p : pos) random_position(rng, 2.0, p);
    std::vector<atom_basis> atoms;
    // Atoms a and c get two shells, b and d one, so each side has two contracted pairs. Unequal
    // counts matter here: with equal ones, a swapped stride in the index formulas below could go
    // unnoticed.
    for (int k = 0; k < 4; ++k)
      atoms.push_back(random_atom(rng, l[k], 3, k % 2 ? 1 : 2, pos[k], true));
    const std::vector<long double> want =
        reference_eri(atoms[0], atoms[1], atoms[2], atoms[3], l[0], l[1], l[2], l[3]);
    long double big = 0;
    for (long double v : want) big = std::max(big, std::fabs(v));
    prim_pair_record **sb = nullptr, **sk = nullptr;
    int *cb = nullptr, *ck = nullptr;
    // The lists come first and the Hermite coefficients second, since pair_hermite_coefs works on
    // the records that this call has just created. The ket side follows the same two steps.
    pair_lists_by_contraction(&sb, &cb, atoms[0].block(), atoms[1].block(), atoms[0].position(),
                              atoms[1].position(), 0, 1, 0.0);
    pair_hermite_coefs(sb, atoms[0].block(), atoms[1].block(), atoms[0].position(),
                       atoms[1].position());
    pair_lists_by_contraction(&sk, &ck, atoms[2].block(), atoms[3].block(), atoms[2].position(),
                              atoms[3].position(), 0, 1, 0.0);
    pair_hermite_coefs(sk, atoms[2].block(), atoms[3].block(), atoms[2].position(),
                       atoms[3].position());
    const int n[4] = {atoms[0].block().nc, atoms[1].block().nc, atoms[2].block().nc,
                      atoms[3].block().nc};
    const int nb = (2 * l[0] + 1) * (2 * l[1] + 1), nk = (2 * l[2] + 1) * (2 * l[3] + 1);
    std::vector<double> out(nb * nk);
    long double worst = 0;
    for (int d = 0; d < n[3]; ++d)
      for (int c = 0; c < n[2]; ++c)
        for (int b = 0; b < n[1]; ++b)
          for (int a = 0; a < n[0]; ++a) {
            // The first shell of a pair runs fastest in the list index. With n = {2, 1, 2, 1}, the
            // bra pair a = 1, b = 0 is list 1.
            const int kb = b * n[0] + a, kk = d * n[2] + c;
            kern_coulomb_hermite(out.data(), sb[kb], sk[kk], cb[kb], ck[kk], nb, nk, 0.0);
            // Start of this shell quartet in the reference, where a runs fastest and d slowest.
            // For class (10|21), with n = {2, 1, 2, 1} and a = c = 1, it is ((0 * 2 + 1) * 1 + 0)
            // * 2 + 1 = 3 blocks of 3 * 15 values, hence 135.
            const std::size_t sub = (((std::size_t(d) * n[2] + c) * n[1] + b) * n[0] + a) * nb * nk;
            for (int e = 0; e < nb * nk; ++e)
              worst = std::max(worst, std::fabs(out[e] - want[sub + e]));
          }
    mem_free(sk);
    mem_free(sb);
    EXPECT_LE(worst, 1e-12L * big) << "class " << l[0] << l[1] << l[2] << l[3];
  }
}

// Every primitive kernel screens at threshold >= |pref| (equal screens: value kernels return 1
// and leave their output, derivative kernels add nothing) and computes just below it; no kernel
// changes the records' vectors.
TEST(KernEri, ScreeningEqualityAndUntouchedInputsPerKernel) {
  std::mt19937 rng(3);
  double pa[3], pb[3];
  random_position(rng, 2.0, pa);
  random_position(rng, 2.0, pb);
  atom_basis A = random_atom(rng, 1, 1, 1, pa), B = random_atom(rng, 0, 1, 1, pb);
  const int n = 3, F = n * n;
  // Tells whether a gradient kernel did any work, for those that return no status. It looks at the
  // twelve derivatives, three per centre, and needs them to hold exactly -1 before the call.
  auto changed = [](const std::vector<double>& g) {
    return std::any_of(g.begin(), g.begin() + 12, [](double x) { return x != -1.0; });
  };
  using kernel = std::function<bool(const prim_pair_record&, double, std::vector<double>&)>;
  struct row {
    const char* name;
    // Chooses the kind of pair list built for the kernel and, through the table S below, the
    // length of each record's vectors. It has to suit the kernel in the same row.
    int variant;
    kernel run; // true when the kernel computed
  };
  std::vector<double> dens(25 * 4 * F, 0.25);
  const double* d25[25];
  for (int k = 0; k < 25; ++k) d25[k] = dens.data() + k * F;
  std::vector<std::complex<double>> cdens(4 * 32 * F, {0.5, -0.25});
  const std::complex<double>* c4[4] = {cdens.data(), cdens.data() + 32 * F, cdens.data() + 64 * F,
                                       cdens.data() + 96 * F};
  const row rows[] = {
      {"plain", 0,
       [&](const prim_pair_record& r, double t, std::vector<double>& o) {
         return kern_eri_prim_quartet(o.data(), r, r, n, n, t) == 0;
       }},
      {"magnetic", 2,
       [&](const prim_pair_record& r, double t, std::vector<double>& o) {
         return kern_eri_prim_quartet_magnetic(o.data(), r, r, n, n, t) == 0;
       }},
      {"ls", 3,
       [&](const prim_pair_record& r, double t, std::vector<double>& o) {
         return kern_eri_prim_quartet_ls(o.data(), o.data() + F, o.data() + 2 * F, o.data() + 3 * F,
                                         r, r, n, n, t) == 0;
       }},
      {"5x5", 5,
       [&](const prim_pair_record& r, double t, std::vector<double>& o) {
         // The kernel takes 25 separate output blocks; they are laid end to end in o, F values
         // each, so the check for untouched output needs to scan only one buffer.
         double* b[25];
         for (int k = 0; k < 25; ++k) b[k] = o.data() + k * F;
         return kern_eri_prim_quartet_5x5(b, r, r, n, n, t) == 0;
       }},
      {"4c", 5,
       [&](const prim_pair_record& r, double t, std::vector<double>& o) {
         // The four complex blocks of 32 * F values share the real buffer, two doubles per value.
         // This row sets the buffer's size: 4 * 32 * 9 complex values are 2304 doubles.
         auto* z = reinterpret_cast<std::complex<double>*>(o.data());
         std::complex<double>* b[4] = {z, z + 32 * F, z + 64 * F, z + 96 * F};
         return kern_eri_prim_quartet_4c(b, r, r, 1, 0, 1, 0, t) == 0;
       }},
      {"grad", 1,
       [&](const prim_pair_record& r, double t, std::vector<double>& o) {
         kern_eri_prim_quartet_grad(o.data(), dens.data(), r, r, n, n, t);
         return changed(o);
       }},
      {"ls_grad", 4,
       [&](const prim_pair_record& r, double t, std::vector<double>& o) {
         kern_eri_prim_quartet_ls_grad(o.data(), d25, r, r, n, n, t);
         return changed(o);
       }},
      {"5x5_grad", 6,
       [&](const prim_pair_record& r, double t, std::vector<double>& o) {
         // This gradient kernel reports its screening by return value, so changed() is not needed.
         return kern_eri_prim_quartet_5x5_grad(o.data(), d25, r, r, n, n, t) == 0;
       }},
      {"4c_grad", 6,
       [&](const prim_pair_record& r, double t, std::vector<double>& o) {
         kern_eri_prim_quartet_4c_grad(o.data(), c4, r, r, 1, 0, 1, 0, t);
         return changed(o);
       }},
  };
  for (const row& k : rows) {
    shell_list s(A, B, 1, 0, k.variant);
    ASSERT_EQ(s.count, 1);
    const prim_pair_record& r = s.list[0];
    static const int S[7] = {1, 7, 4, 2, 14, 5, 35};
    const std::int64_t size = std::int64_t{S[k.variant]} * n * packed_count(r.L);
    // A copy taken before either call, compared exactly at the end of the loop body. Its length
    // must cover all vectors of the variant, or a write into the later ones would go unseen.
    const std::vector<double> vectors(r.herm, r.herm + size);
    const double rho = r.p * r.p / (2 * r.p);
    // Has to equal the kernel's own prefactor to the last bit. If the kernel's value were one step
    // larger, the call at pref would compute; if one step smaller, the call just below pref would
    // still be screened. Either way one of the two checks fails, so a change of operand order in
    // the kernel may need the same change here.
    const double pref = std::sqrt(rho) * r.K * r.K * 0.028582178201868143;
    std::vector<double> out(2 * 32 * 4 * F, -1.0);
    // The screened call must come first. It has to leave the buffer at -1, and the computing call
    // after it relies on that, because changed() takes any other value as a sign of work.
    EXPECT_FALSE(k.run(r, pref, out)) << k.name;
    for (double v : out) ASSERT_EQ(v, -1.0) << k.name;
    EXPECT_TRUE(k.run(r, std::nextafter(pref, 0.0), out)) << k.name;
    for (std::int64_t i = 0; i < size; ++i) ASSERT_EQ(r.herm[i], vectors[i]) << k.name;
  }
}

// Exchanging bra and ket transposes the block; the kernels leave every record's vectors as they
// were; both accumulation sides agree.
TEST(KernEri, TranspositionAndUntouchedInputs) {
  std::mt19937 rng(21);
  double p[4][3];
  for (auto& x : p) random_position(rng, 2.5, x);
  atom_basis A = random_atom(rng, 2, 1, 1, p[0]), B = random_atom(rng, 1, 1, 1, p[1]),
             C = random_atom(rng, 1, 1, 1, p[2]), D = random_atom(rng, 0, 1, 1, p[3]);
  shell_list bra(A, B, 2, 1, 0), ket(C, D, 1, 0, 0);
  // Function products per side: 5 * 3 = 15 for the d and p shells, 3 * 1 = 3 for the p and s
  // shells.
  const int nb = 15, nk = 3;
  const std::int64_t lb = packed_count(bra.list[0].L) * nb, lk = packed_count(ket.list[0].L) * nk;
  const std::vector<double> before_b(bra.list[0].herm, bra.list[0].herm + lb),
      before_k(ket.list[0].herm, ket.list[0].herm + lk);
  std::vector<double> x(nb * nk), y(nb * nk);
  ASSERT_EQ(kern_eri_prim_quartet(x.data(), bra.list[0], ket.list[0], nb, nk, 0.0), 0);
  ASSERT_EQ(kern_eri_prim_quartet(y.data(), ket.list[0], bra.list[0], nk, nb, 0.0), 0);
  const double big = block_max(x);
  // The ket index is the slow one in both blocks. Ket product i = 1 with bra product j = 4 is x[1
  // * 15 + 4] = x[19] and, after the exchange, y[4 * 3 + 1] = y[13].
  for (int i = 0; i < nk; ++i)
    for (int j = 0; j < nb; ++j) EXPECT_NEAR(x[i * nb + j], y[j * nk + i], 1e-13 * big);
  for (std::int64_t i = 0; i < lb; ++i) ASSERT_EQ(bra.list[0].herm[i], before_b[i]);
  for (std::int64_t i = 0; i < lk; ++i) ASSERT_EQ(ket.list[0].herm[i], before_k[i]);
}

// Gradient contracted with a random density: against 5-point differences of the values, and
// the twelve centre derivatives sum to zero per direction.
TEST(KernEri, GradientAgainstFiniteDifferences) {
  std::mt19937 rng(31);
  const int classes[][4] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 1, 1, 1}, {1, 1, 2, 0}, {3, 2, 1, 0}};
  for (const auto& l : classes) {
    double pos[4][3];
    for (auto& p : pos) random_position(rng, 2.5, p);
    std::vector<atom_basis> atoms;
    // Only the second atom gets two shells, so the density spans two shell quartets and the
    // gradient has to sum over both.
    for (int k = 0; k < 4; ++k) atoms.push_back(random_atom(rng, l[k], 2, k == 1 ? 2 : 1, pos[k]));
    const atom_basis* at[4] = {&atoms[0], &atoms[1], &atoms[2], &atoms[3]};
    const std::vector<double> base = eri_block(at, l);
    std::vector<double> density(base.size());
    std::uniform_real_distribution<double> u(-1, 1);
    for (double& d : density) d = u(rng);
    double grad[12] = {};
    {
      shell_list bra(atoms[0], atoms[1], l[0], l[1], 1), ket(atoms[2], atoms[3], l[2], l[3], 1);
      kern_eri_quartet_grad(density.data(), grad, bra.list, ket.list, atoms[0].block(),
                            atoms[1].block(), atoms[2].block(), atoms[3].block(), bra.count,
                            ket.count, l[0], l[1], l[2], l[3], 0.0);
    }
    // The scalar whose derivative is tested: the integrals contracted with a density that stays
    // fixed. Since the density does not follow the atoms, only the derivatives of the integrals
    // enter.
    auto energy = [&]() {
      const std::vector<double> v = eri_block(at, l);
      double e = 0;
      for (std::size_t i = 0; i < v.size(); ++i) e += v[i] * density[i];
      return e;
    };
    const double h = 1e-3;
    double sum[3] = {};
    double scale = 0;
    for (double g : grad) scale = std::max(scale, std::fabs(g));
    for (int c = 0; c < 4; ++c)
      for (int x = 0; x < 3; ++x) {
        // Moves the atom in place, which the lambda above sees through the pointers in at. The
        // position must be restored before the next axis, or the later differences would belong to
        // another geometry than the analytic gradient.
        double* p = const_cast<double*>(atoms[c].position());
        const double keep = p[x];
        double f[4];
        const double steps[4] = {-2, -1, 1, 2};
        for (int s = 0; s < 4; ++s) {
          p[x] = keep + steps[s] * h;
          f[s] = energy();
        }
        // Restoring the saved value, not subtracting the step, leaves no rounding residue.
        p[x] = keep;
        // Central five-point formula with an error of order h^4, about 1e-12 times a fifth
        // derivative. For f = x the numerator is -2h + 8h + 8h - 2h = 12h, which gives the slope
        // 1.
        const double fd = (f[0] - 8 * f[1] + 8 * f[2] - f[3]) / (12 * h);
        EXPECT_NEAR(grad[3 * c + x], fd, 1e-7 * std::max(1.0, scale))
            << "class " << l[0] << l[1] << l[2] << l[3] << " centre " << c << " axis " << x;
        sum[x] += grad[3 * c + x];
      }
    // Shifting all four centres together leaves the integrals unchanged. The sum uses the analytic
    // values alone, so the tolerance can be tighter than for the differences, which carry
    // truncation and cancellation errors.
    for (double s : sum) EXPECT_NEAR(s, 0.0, 1e-11 * std::max(1.0, scale));
  }
}

// The fused gradient equals the sum of the primitive gradient kernel over all record pairs with
// the coefficient-contracted density (one primitive per shell: the density itself).
TEST(KernEri, FusedGradientMatchesPrimitiveKernel) {
  std::mt19937 rng(41);
  const int l[4] = {2, 1, 1, 1};
  double pos[4][3];
  for (auto& p : pos) random_position(rng, 2.5, p);
  std::vector<atom_basis> atoms;
  for (int k = 0; k < 4; ++k) atoms.push_back(random_atom(rng, l[k], 1, 1, pos[k]));
  shell_list bra(atoms[0], atoms[1], l[0], l[1], 1), ket(atoms[2], atoms[3], l[2], l[3], 1);
  const int nb = 15, nk = 9;
  std::vector<double> density(nb * nk);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double& d : density) d = u(rng);
  double g1[12] = {}, g2[12] = {};
  // Has to run before the density is scaled, because this call takes the contraction coefficients
  // from the blocks itself. The literal counts of 1 hold because each shell has a single
  // primitive.
  kern_eri_quartet_grad(density.data(), g1, bra.list, ket.list, atoms[0].block(), atoms[1].block(),
                        atoms[2].block(), atoms[3].block(), 1, 1, l[0], l[1], l[2], l[3], 0.0);
  // The primitive kernel receives no coefficients, so their product goes into its density instead.
  // The gradient is linear in the density, so the two results must agree up to rounding.
  const double w = atoms[0].block().coef[0][0] * atoms[1].block().coef[0][0] *
                   atoms[2].block().coef[0][0] * atoms[3].block().coef[0][0];
  for (double& d : density) d *= w;
  kern_eri_prim_quartet_grad(g2, density.data(), bra.list[0], ket.list[0], nb, nk, 0.0);
  for (int k = 0; k < 12; ++k) EXPECT_NEAR(g1[k], g2[k], 1e-12 * std::fabs(g2[k]) + 1e-14);
}

TEST(KernEri, PairEstimate) {
  std::mt19937 rng(51);
  double pa[3], pb[3];
  random_position(rng, 2.0, pa);
  random_position(rng, 2.0, pb);
  // One primitive: |w| sqrt(max |(ab|ab)|) exactly as the block gives it.
  {
    atom_basis A = random_atom(rng, 2, 1, 1, pa), B = random_atom(rng, 1, 1, 1, pb);
    shell_list s(A, B, 2, 1, 0);
    double est = -1;
    kern_eri_pair_estimate(&est, s.list, A.block(), B.block(), s.count, 2, 1, 0.0);
    const atom_basis* at[4] = {&A, &B, &A, &B};
    const int l[4] = {2, 1, 2, 1};
    const std::vector<double> v = eri_block(at, l);
    double diag = 0;
    for (int i = 0; i < 15; ++i) diag = std::max(diag, std::fabs(v[i * 15 + i]));
    // The estimate includes the contraction coefficients, as the block does. For a single
    // primitive no sum over records loosens the bound, so equality up to rounding can be asked
    // for, not just an inequality.
    EXPECT_NEAR(est, std::sqrt(block_max(v)), 1e-13 * est);
  }
  // Contracted: an upper bound of sqrt(max |(ab|ab)|) for every shell pair.
  {
    atom_basis A = random_atom(rng, 1, 3, 2, pa, true), B = random_atom(rng, 0, 3, 1, pb);
    shell_list s(A, B, 1, 0, 0);
    double est[2] = {-1, -1};
    kern_eri_pair_estimate(est, s.list, A.block(), B.block(), s.count, 1, 0, 0.0);
    const atom_basis* at[4] = {&A, &B, &A, &B};
    const int l[4] = {1, 0, 1, 0};
    const std::vector<double> v = eri_block(at, l); // shells (a, b, c, d), 2 x 1 x 2 x 1
    for (int a = 0; a < 2; ++a) {
      double m = 0;
      // Among the four blocks of 9 values, the pair with itself sits at 0 for a = 0 and at (1 * 2
      // + 1) * 9 = 27 for a = 1. The blocks between them mix the two shells and do not belong to
      // either estimate.
      const std::size_t off = ((a * 1 + 0) * 2 + a) * 9; // (a, 0, a, 0)
      for (int e = 0; e < 9; ++e) m = std::max(m, std::fabs(v[off + e]));
      // One-sided on purpose: too large an estimate costs only time, whereas one that is too small
      // would let screening drop integrals that matter. The factor allows for rounding.
      EXPECT_GE(est[a], std::sqrt(m) * (1 - 1e-14));
    }
  }
  // Every record screened out: zeros.
  {
    atom_basis A = random_atom(rng, 0, 2, 1, pa), B = random_atom(rng, 0, 2, 1, pb);
    shell_list s(A, B, 0, 0, 0);
    double est = -1;
    // The start value of -1 shows that the function writes the zero itself even when no record
    // survives the threshold.
    kern_eri_pair_estimate(&est, s.list, A.block(), B.block(), s.count, 0, 0, 1e300);
    EXPECT_EQ(est, 0.0);
  }
}

// A quartet whose every primitive quartet is screened out gives zeros; a zero coefficient keeps
// its primitive out of that shell.
TEST(KernEri, ScreenedQuartetIsZero) {
  std::mt19937 rng(61);
  double p[4][3];
  for (auto& x : p) random_position(rng, 2.0, x);
  std::vector<atom_basis> atoms;
  for (int k = 0; k < 4; ++k) atoms.push_back(random_atom(rng, 1, 2, 1, p[k]));
  const atom_basis* at[4] = {&atoms[0], &atoms[1], &atoms[2], &atoms[3]};
  const int l[4] = {1, 1, 1, 1};
  // eri_block fills its result with -7 beforehand, so zeros here mean that the kernel clears the
  // block even though no primitive quartet contributes.
  for (double v : eri_block(at, l, 1e300)) EXPECT_EQ(v, 0.0);
}

// With zero second-set coefficients the ls block is the plain block.
TEST(KernEri, SecondSetZeroGivesPlainBlock) {
  std::mt19937 rng(71);
  const int l[4] = {1, 0, 2, 1};
  double pos[4][3];
  for (auto& p : pos) random_position(rng, 2.5, p);
  std::vector<atom_basis> atoms;
  for (int k = 0; k < 4; ++k) {
    atoms.push_back(random_atom(rng, l[k], 2, 1, pos[k]));
    // Sets the second coefficient set to zero on all four atoms, so that the terms built from it
    // vanish and the plain integrals remain.
    atoms.back().set_extra(1, 0.0, 0.0, rng);
  }
  const atom_basis* at[4] = {&atoms[0], &atoms[1], &atoms[2], &atoms[3]};
  const std::vector<double> plain = eri_block(at, l);
  // The ls kernel needs lists of variant 3, while eri_block built its own of variant 0 for the
  // plain result. The comparison therefore covers the list filling as well as the kernel.
  shell_list bra(atoms[0], atoms[1], l[0], l[1], 3), ket(atoms[2], atoms[3], l[2], l[3], 3);
  std::vector<double> ls(plain.size(), -1);
  kern_eri_quartet_ls(ls.data(), bra.list, ket.list, atoms[0].block(), atoms[1].block(),
                      atoms[2].block(), atoms[3].block(), bra.count, ket.count, l[0], l[1], l[2],
                      l[3], 0.0);
  const double big = block_max(plain);
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(ls[i], plain[i], 1e-13 * big);
}

// Four components with zero small components: LL|LL is the spinor transform of the real block.
TEST(KernEri, FourComponentWithoutSmallComponentsIsRealBlock) {
  std::mt19937 rng(81);
  const int l[4] = {1, 0, 1, 1};
  double pos[4][3];
  for (auto& p : pos) random_position(rng, 2.5, p);
  std::vector<atom_basis> atoms;
  for (int k = 0; k < 4; ++k) {
    atoms.push_back(random_atom(rng, l[k], 1, 1, pos[k]));
    atoms.back().set_extra(1, 0.0, 0.0, rng);
    atoms.back().set_extra(2, 1.0, 0.0, rng); // j = l + 1/2 large set = the first set
    atoms.back().set_extra(3, 0.0, 0.0, rng);
  }
  const atom_basis* at[4] = {&atoms[0], &atoms[1], &atoms[2], &atoms[3]};
  const std::vector<double> real = eri_block(at, l);
  shell_list bra(atoms[0], atoms[1], l[0], l[1], 5), ket(atoms[2], atoms[3], l[2], l[3], 5);
  const int F = 3 * 1 * 3 * 3;
  std::vector<std::complex<double>> spin(32 * F), want(32 * F);
  kern_eri_quartet_4c(spin.data(), bra.list, ket.list, atoms[0].block(), atoms[1].block(),
                      atoms[2].block(), atoms[3].block(), bra.count, ket.count, l[0], l[1], l[2],
                      l[3], 0.0);
  // The remaining fifteen pointers are null, so the plain block is the only input of the transform
  // that produces the expected values.
  const double* blocks[16] = {real.data()};
  spinor_quartet_transform(want.data(), blocks, l[0], l[1], l[2], l[3]);
  const double big = block_max(real);
  // The comparison is strict, so it would also fail if the real block were entirely zero.
  for (int i = 0; i < 32 * F; ++i) EXPECT_LT(std::abs(spin[i] - want[i]), 1e-13 * big) << i;
}

// Four components in windows of bra shell pairs: every value bit for bit the full call's, for
// shells sharing some primitives (records reaching several pairs, some none of a window); with
// the triangle flag the pairs (a > b) of a side with one shell set are left zero.
TEST(KernEri, FourComponentWindowsEqualTheFullCall) {
  std::mt19937 rng(83);
  double px[3], py[3];
  random_position(rng, 2.5, px);
  random_position(rng, 2.5, py);
  // Three shells built on the same three primitives give nine shell pairs per side, so one
  // primitive record can contribute to several pairs and those pairs can fall into different
  // windows.
  atom_basis X = random_atom(rng, 1, 3, 3, px, true), Y = random_atom(rng, 0, 3, 3, py, true);
  for (int set = 1; set < 4; ++set) {
    X.set_extra(set, 1.0, 0.3, rng);
    Y.set_extra(set, 1.0, 0.3, rng);
  }
  shell_list bra(X, X, 1, 1, 5), ket(Y, Y, 0, 0, 5);
  // G is the size of one shell quartet: 32 complex components for each of 3 * 3 * 1 * 1 function
  // products. nyb and nyk count the shell pairs of bra and ket.
  const int G = 32 * 9, nyb = 9, nyk = 9;
  std::vector<std::complex<double>> full(std::size_t(G) * nyb * nyk);
  kern_eri_quartet_4c(full.data(), bra.list, ket.list, X.block(), X.block(), Y.block(), Y.block(),
                      bra.count, ket.count, 1, 1, 0, 0, 0.0);
  double big = 0;
  for (const auto& v : full) big = std::max(big, std::abs(v));
  // Guards the exact comparisons below, which would mean nothing between two blocks of zeros.
  EXPECT_GT(big, 1e-3);
  for (const bool triangle : {false, true})
    for (const int window : {1, 4, 9}) {
      // Holds one window at a time and is reused for the next, so the callback must check it
      // before returning. The fill of -1 shows whether the pairs dropped by the triangle flag are
      // really set to zero.
      std::vector<std::complex<double>> part(std::size_t(G) * window * nyk, -1.0);
      int next = 0;
      kern_eri_quartet_4c(
          part.data(), bra.list, ket.list, X.block(), X.block(), Y.block(), Y.block(), bra.count,
          ket.count, 1, 1, 0, 0, 0.0, window, triangle, [&](int first, int count) {
            // Windows must arrive in ascending order without gaps. For nine pairs and a window of
            // 4 the calls are (0, 4), (4, 4) and (8, 1).
            ASSERT_EQ(first, next);
            ASSERT_EQ(count, std::min(window, nyb - first));
            next += count;
            for (int yk = 0; yk < nyk; ++yk)
              for (int y = 0; y < count; ++y) {
                const int yb = first + y;
                // yb % 3 is the first shell of the pair and yb / 3 the second. Pair 1 is (1, 0)
                // and is dropped, pair 3 is (0, 1) and is kept; 1, 2 and 5 are the dropped ones.
                // Both sides pair an atom with itself, so the rule applies to each.
                const bool dropped = triangle && (yb % 3 > yb / 3 || yk % 3 > yk / 3);
                for (int e = 0; e < G; ++e)
                  ASSERT_EQ(part[(std::size_t(yk) * count + y) * G + e],
                            dropped ? std::complex<double>(0.0)
                                    : full[(std::size_t(yk) * nyb + yb) * G + e])
                      << triangle << " " << window << " " << yb << " " << yk << " " << e;
              }
          });
      // A failed assertion inside the callback leaves only the callback, and a callback that never
      // runs checks nothing, so the total is verified here.
      EXPECT_EQ(next, nyb);
    }
}

// Lists of shells whose order exceeds the cube are refused with a message.
TEST(KernEri, OrderAboveCubeIsRefused) {
  std::mt19937 rng(91);
  double p[3] = {0, 0, 0};
  atom_basis A = random_atom(rng, 9, 1, 1, p);
  prim_pair_record* list = nullptr;
  int count = 0;
  // Building the list has to fail by itself; no integral kernel is called. Two shells with l = 9
  // already give 9 + 9 = 18 for the pair.
  EXPECT_FATAL(
      {
        shell_list s(A, A, 9, 9, 4);
        (void)s;
      },
      "above the limit");
  (void)list;
  (void)count;
}

} // namespace
} // namespace molvane
