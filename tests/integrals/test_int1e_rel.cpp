// The scalar-relativistic one-electron integrals: the four coefficient-set combinations of the
// kernels against the plain overlap, kinetic and multipole kernels over the set-1 and set-2
// contractions; the combined and separated forms of the drivers against each other, against the
// plain drivers and a quadrature of the kinetic-type moments; a basis without set 2; translation
// of the dipoles; the gradient, derivative-matrix and Hessian drivers against central differences
// (h = 1e-4 bohr); a single atom; on 1, 2 and 3 processes (node 0 holds the results, the other
// nodes' arrays stay untouched).
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_kernels.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/int1e_rel_kernels.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace int1e_test;

// The second coefficient of a primitive of exponent e in the shell whose first function on its
// atom is f, relative to the first coefficient: not proportional within a shell.
double set2_factor(double e, int f) {
  // The factor lies between 0.6/c and 1.4/c, so a second coefficient keeps the sign of the first
  // and cannot vanish where the first does not. Set 2 is thereby smaller than set 1 by about 1/c,
  // which is why the tolerances further down carry powers of speed_of_light.
  const double s = std::sin(1.3 * e + f);
  return (0.6 + 0.8 * s * s) / speed_of_light;
}

// Gives every used (primitive, shell) of the basis a second coefficient (set 2), or, with
// `as_set1`, replaces set 1 by those values (a basis whose plain integrals are the set-2 ones).
void give_set2(basis_record& basis, bool as_set1) {
  // The coefficients are held twice, in the atom blocks here and in the shell records below. Both
  // copies must get the same values, or code that reads one copy would work on another basis than
  // code that reads the other.
  for (int a = 0; a < basis.atoms; ++a) {
    basis_atom_block& b = *basis.atom_block[a];
    for (int r = 0; r < b.na; ++r)
      for (int s = 0; s < b.nc; ++s) {
        // A reference, because with as_set1 the new value is written back over set 1; c2 is
        // computed first so that the product still sees the old value. An entry that is zero in
        // set 1, a primitive the shell does not use, stays zero in set 2.
        double& c1 = b.coef[0][r * b.nc + s];
        const double c2 = c1 * set2_factor(b.exponent[r], b.shell_first[s]);
        (as_set1 ? c1 : b.coef[1][r * b.nc + s]) = c2;
      }
  }
  for (int k = 0; k < basis.shells; ++k) {
    shell_record& sh = basis.shell[k];
    // Takes the shell's offset within its atom, not its index in the molecule. It has to agree
    // with shell_first of the atom block, since the sine in set2_factor depends on it.
    const int f = sh.first - basis.atom_first[sh.atom];
    for (int i = 0; i < sh.n; ++i) {
      const double c2 = sh.coef[0][i] * set2_factor(sh.exponent[i], f);
      (as_set1 ? sh.coef[0][i] : sh.coef[1][i]) = c2;
    }
  }
}

// Sums over the full symmetric matrices from their packed triangles, so an off-diagonal slot
// counts twice. For n = 2 the result is D00 M00 + 2 D10 M10 + D11 M11.
double full_trace(const double* D, const double* M, int n) {
  double s = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c)
      s += (r == c ? 1 : 2) * D[packed_slot(r, c)] * M[packed_slot(r, c)];
  return s;
}

// A random dense n x n matrix.
std::vector<double> random_dense(int n, unsigned seed) {
  // The two triangles come from different seeds, and the upper one is shifted by 0.3, so the
  // matrix is not symmetric and a transposed contraction would show. A call uses up seed and seed
  // + 1.
  std::vector<double> a = random_packed(n, seed), b = random_packed(n, seed + 1),
                      m(static_cast<std::size_t>(n) * n);
  // Stored by columns: element (r, c) is at c * n + r. The upper triangle reads its packed source
  // with the indices swapped, because packed_slot is used with the larger index first.
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      m[c * n + r] = r >= c ? a[packed_slot(r, c)] : b[packed_slot(c, r)] + 0.3;
  return m;
}

// Holds three bases over the same atoms: rel_ with both coefficient sets, one_ with set 1 alone,
// and two_ whose set 1 carries the set-2 values of rel_. A term of the relativistic integrals that
// involves one set on each side can then be rebuilt by plain kernels from one_ and two_.
class int1e_rel_test : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    rel_ = make_system(mixed_z, mixed_xyz, mixed_basis, "Basis");
    // Done in memory on all processes alike, so the nodes work with the same second set without
    // another load. two_ below goes through the same function and therefore gets the same numbers.
    give_set2(*rel_.basis, false);
    one_ = make_system(mixed_z, mixed_xyz, mixed_basis, "Basis1"); // set 1 only
    two_ = make_system(mixed_z, mixed_xyz, mixed_basis, "Basis2"); // set 2 as set 1
    give_set2(*two_.basis, true);
    n_ = rel_.n();
    p_ = packed_size(n_);
  }
  void TearDown() override {
    // Released in the reverse order of building, each basis before its molecule, because pool
    // blocks nest. This must precede the base TearDown, which ends the store the systems were
    // built in.
    for (system* s : {&two_, &one_, &rel_}) {
      s->basis.reset();
      s->mol.reset();
    }
    testing::store_test::TearDown();
  }
  // One packed matrix set of a driver with (basis, out, mode, threshold).
  std::vector<double> rel(void (*d)(const basis_record&, double*, int, double), int mode,
                          std::int64_t size) {
    // The fill of 7.0 serves two checks: the callers find it unchanged on the other nodes, and on
    // node 0 a driver that added to its output instead of overwriting it would be off by 7.
    std::vector<double> m(size, 7.0);
    d(*rel_.basis, m.data(), mode, 0.0);
    return m;
  }
  std::vector<double> plain(system& s, void (*d)(const basis_record&, double*, double), int count) {
    // Starts from zero, unlike rel, so the result is the same whether the plain driver adds or
    // overwrites. The count matrices follow one another, p_ elements each.
    std::vector<double> m(count * p_, 0.0);
    d(*s.basis, m.data(), 0.0);
    return m;
  }
  system rel_, one_, two_;
  int n_ = 0;
  std::int64_t p_ = 0;
};

// Groups of the kernels against the plain kernels: overlap (1,1), kinetic (2,1), (1,2), (2,2).
TEST_F(int1e_rel_test, KernelGroupsAreThePlainIntegralsOfTheTwoContractions) {
  if (!mp_master()) return; // kernels are serial
  const int nmax = rel_.basis->max_atom_functions;
  // Room for the six Hessian components of the largest atom pair plus one guard element. With nmax
  // = 10 that is 601 elements, and the guard of a full Hessian block sits at index 600.
  const std::size_t room = 6 * static_cast<std::size_t>(nmax) * nmax + 1;
  std::vector<double> g[4], ref(room), mixed(room);
  for (auto& v : g) v.assign(room, 9.0);
  const basis_record &R = *rel_.basis, &O = *one_.basis, &T = *two_.basis;
  // The list has two on-site pairs, (0,0) and (1,1), and off-site pairs in both orders: j < i in
  // (0,1), j > i in (2,1) and (3,0). A kernel that mixed up its two atoms would fail in the
  // off-site ones.
  for (const auto& [j, i] : {std::pair{0, 0}, {0, 1}, {2, 1}, {3, 0}, {1, 1}}) {
    SCOPED_TRACE(::testing::Message() << "atoms " << j << ", " << i);
    // The centres are taken from rel_ for all three bases, which is valid because they were built
    // from the same coordinates.
    const double *cj = R.positions + 3 * j, *ci = R.positions + 3 * i;
    const basis_atom_block &rj = *R.atom_block[j], &ri = *R.atom_block[i];
    const basis_atom_block &oj = *O.atom_block[j], &oi = *O.atom_block[i];
    const basis_atom_block &tj = *T.atom_block[j], &ti = *T.atom_block[i];
    const std::size_t size = static_cast<std::size_t>(rj.nf) * ri.nf;
    // T21 and T12 from mixed sets: the kinetic kernel is bilinear in the two atoms' sets.
    struct kcase {
      const char* name;
      // Number of blocks of size elements in each group: 1, 3 or 6. It sets the length compared
      // and, as ncomp * size, the index of the guard element.
      int ncomp;
      void (*rel)(double*, double*, double*, double*, const basis_atom_block&,
                  const basis_atom_block&, const double*, const double*, double);
      // The plain kernels order their arguments differently from one another. The lambdas below
      // bring them to one signature and fix the threshold at 0; they capture nothing, so they
      // convert to these function pointers.
      void (*ovl)(const basis_atom_block&, const basis_atom_block&, const double*, const double*,
                  double*);
      void (*kin)(const basis_atom_block&, const basis_atom_block&, const double*, const double*,
                  double*);
    };
    // The Hessian kernel of the relativistic integrals takes the centres first, so it too is
    // wrapped to fit the signature of the other two.
    const kcase cases[] = {
        {"value", 1, int1e_kern_overlap_metric,
         [](auto& a, auto& b, auto* ca, auto* cb, double* o) {
           int1e_kern_overlap(o, a, b, ca, cb, 0.0);
         },
         [](auto& a, auto& b, auto* ca, auto* cb, double* o) {
           int1e_kern_kinetic(ca, cb, a, b, o, 0.0);
         }},
        {"gradient", 3, int1e_kern_overlap_metric_grad,
         [](auto& a, auto& b, auto* ca, auto* cb, double* o) {
           int1e_kern_overlap_grad(o, a, b, ca, cb, 0.0);
         },
         [](auto& a, auto& b, auto* ca, auto* cb, double* o) {
           int1e_kern_kinetic_grad(ca, cb, a, b, o, 0.0);
         }},
        {"hessian", 6,
         [](double* o0, double* o1, double* o2, double* o3, const basis_atom_block& a,
            const basis_atom_block& b, const double* ca, const double* cb,
            double t) { int1e_kern_overlap_metric_hess(ca, cb, a, b, o0, o1, o2, o3, t); },
         [](auto& a, auto& b, auto* ca, auto* cb, double* o) {
           int1e_kern_overlap_hess(ca, cb, a, b, o, 0.0);
         },
         [](auto& a, auto& b, auto* ca, auto* cb, double* o) {
           int1e_kern_kinetic_hess(ca, cb, a, b, o, 0.0);
         }},
    };
    for (const kcase& k : cases) {
      SCOPED_TRACE(k.name);
      const std::size_t m = k.ncomp * size;
      // The refill is needed because a guard index of one case may lie inside the data of another.
      // With size = 20 the guard is at 20 for the value, 60 for the gradient and 120 for the
      // Hessian.
      for (auto& v : g) std::fill(v.begin(), v.end(), 9.0);
      k.rel(g[0].data(), g[1].data(), g[2].data(), g[3].data(), rj, ri, cj, ci, 0.0);
      k.ovl(oj, oi, cj, ci, ref.data());
      EXPECT_LT(max_diff(g[0].data(), ref.data(), m), 1e-12);
      // Group 1 has set 2 on atom j and set 1 on atom i, group 2 the reverse. Passing tj with oi,
      // then oj with ti, rebuilds these mixed integrals, and exchanging the two groups would be
      // noticed because the sets are not proportional.
      k.kin(tj, oi, cj, ci, ref.data());
      // The tolerance shrinks by 1/c for each set-2 side, as the integrals themselves do. A fixed
      // 1e-12 would be a much weaker relative check for the (2,2) group, which is smaller by
      // 1/c^2.
      EXPECT_LT(max_diff(g[1].data(), ref.data(), m), 1e-12 / speed_of_light);
      k.kin(oj, ti, cj, ci, ref.data());
      EXPECT_LT(max_diff(g[2].data(), ref.data(), m), 1e-12 / speed_of_light);
      k.kin(tj, ti, cj, ci, ref.data());
      EXPECT_LT(max_diff(g[3].data(), ref.data(), m), 1e-12 / (speed_of_light * speed_of_light));
      for (const auto& v : g) EXPECT_EQ(v[m], 9.0); // nothing beyond the components
    }
    // Moments: the overlap-type group as the multipole kernel.
    int1e_kern_overlap_metric_b(g[0].data(), g[1].data(), g[2].data(), g[3].data(), rj, ri, cj, ci,
                                0.0);
    // Four blocks of size elements are compared here, which fits in the room for six. The kinetic
    // check that follows concerns a single block, since the operator there carries no moment.
    int1e_kern_multipole(ref.data(), oj, oi, cj, ci, 0.0);
    EXPECT_LT(max_diff(g[0].data(), ref.data(), 4 * size), 1e-12);
    int1e_kern_kinetic(cj, ci, tj, oi, ref.data(), 0.0);
    EXPECT_LT(max_diff(g[1].data(), ref.data(), size), 1e-12 / speed_of_light);
  }
}

// All driver calls and the quadrature come before the branch on the node, so the processes make
// the same calls in the same order.
TEST_F(int1e_rel_test, CombinedAndSeparatedFormsAgreeWithThePlainDrivers) {
  // Mode 1 gives one packed matrix, mode 2 the two parts one after the other: the set-1 overlap in
  // the first p_ elements and half the set-2 kinetic matrix in the next p_.
  const std::vector<double> s1 = rel(int1e_rel_terms, 1, p_), s2 = rel(int1e_rel_terms, 2, 2 * p_);
  const std::vector<double> t1 = rel(int1e_rel_terms_b, 1, p_);
  // The separated kinetic-type matrix has set 1 on one side and set 2 on the other. It is not
  // symmetric and needs the full n x n square instead of a triangle.
  const std::vector<double> m2 = rel(int1e_rel_terms_b, 2, static_cast<std::int64_t>(n_) * n_);
  const std::vector<double> d1 = rel(int1e_rel_terms_c, 1, 3 * p_);
  // The first three packed matrices are the set-1 dipoles, the last three the kinetic-type moments
  // of set 2, each in the order x, y, z.
  const std::vector<double> d2 = rel(int1e_rel_terms_c, 2, 6 * p_);
  const std::vector<double> S = plain(one_, int1e_overlap, 1), X = plain(one_, int1e_multipoles, 3);
  const std::vector<double> T22 = plain(two_, int1e_kinetic, 1);
  // 1/4 sum_k <d_k phi2| r_e |d_k phi2> about the origin, by quadrature over the set-2 basis.
  const std::vector<double> q = quadrature(
      *two_.basis, 3,
      [](const point_values& u, const point_values& v, const std::array<double, 3>& r, double* o) {
        // The factor 0.25 below follows from the metric: the kinetic integral is half the dot
        // product of the gradients, and the metric takes half of that again. The moments weight
        // the same density with r_e.
        const double gg = u.g[0] * v.g[0] + u.g[1] * v.g[1] + u.g[2] * v.g[2];
        for (int e = 0; e < 3; ++e) o[e] = 0.25 * gg * r[e];
      });
  if (!mp_master()) {
    for (const auto* v : {&s1, &s2, &t1, &m2, &d1, &d2})
      for (double x : *v) ASSERT_EQ(x, 7.0);
    return;
  }
  // The largest deviation of each quantity is collected, so a fault gives one message per quantity
  // and not one per matrix element.
  double worst[6] = {};
  for (int r = 0; r < n_; ++r)
    for (int c = 0; c <= r; ++c) {
      const std::int64_t k = packed_slot(r, c);
      worst[0] = std::max(worst[0], std::abs(s2[k] - S[k]));
      worst[0] = std::max(worst[0], std::abs(s2[p_ + k] - 0.5 * T22[k]));
      worst[1] = std::max(worst[1], std::abs(s1[k] - s2[k] - s2[p_ + k]));
      // M + M^T on the triangle is the combined matrix plus 2c^2 T22.
      const double mm = m2[c * n_ + r] + m2[r * n_ + c];
      // T22 here is the whole kinetic matrix of set 2, so its factor is c^2. This equals 2c^2
      // times the halved matrix that the separated metric stores.
      worst[2] =
          std::max(worst[2], std::abs(mm - t1[k] - speed_of_light * speed_of_light * T22[k]));
      for (int e = 0; e < 3; ++e) {
        worst[3] = std::max(worst[3], std::abs(d2[e * p_ + k] - X[e * p_ + k]));
        // The quadrature returns full squares, n_ * n_ elements per component, while the driver
        // returns triangles; hence the two different index forms for the same element.
        worst[4] = std::max(worst[4], std::abs(d2[(3 + e) * p_ + k] - q[e * n_ * n_ + c * n_ + r]));
        worst[5] =
            std::max(worst[5], std::abs(d1[e * p_ + k] - d2[e * p_ + k] - d2[(3 + e) * p_ + k]));
      }
    }
  EXPECT_LT(worst[0], 1e-12) << "separated metric";
  EXPECT_LT(worst[1], 1e-14) << "mode 1 = mode 2 sum";
  // Looser than the metric check because rounding in T22 is multiplied by c^2 before the large
  // terms are subtracted.
  EXPECT_LT(worst[2], 1e-9) << "coupling matrix";
  EXPECT_LT(worst[3], 1e-12) << "set-1 dipoles";
  // This limit allows for the error of the quadrature; the analytic comparisons around it are held
  // to tighter ones.
  EXPECT_LT(worst[4], 1e-10) << "kinetic-type moments";
  EXPECT_LT(worst[5], 1e-14) << "combined dipoles";
  // The coupling matrix is not symmetric.
  EXPECT_GT(std::abs(m2[1 * n_ + 0] - m2[0 * n_ + 1]), 1e-6);
}

// Passing the same basis on both sides makes the rectangular result a square that must equal the
// packed metric, which gives a reference without a second implementation.
TEST_F(int1e_rel_test, DualBasisFormIsTheMetricUnpacked) {
  std::vector<double> s1(p_), s2(2 * p_), d1(static_cast<std::size_t>(n_) * n_, 7.0),
      d2(2 * d1.size(), 7.0);
  int1e_rel_terms(*rel_.basis, s1.data(), 1, 0.0);
  int1e_rel_terms(*rel_.basis, s2.data(), 2, 0.0);
  int1e_rel_terms_dual(*rel_.basis, *rel_.basis, d1.data(), 1, 0.0);
  int1e_rel_terms_dual(*rel_.basis, *rel_.basis, d2.data(), 2, 0.0);
  if (!mp_master()) {
    for (double x : d2) ASSERT_EQ(x, 7.0);
    return;
  }
  // Offset of the second full matrix in d2, the counterpart of p_ in the packed s2.
  const std::size_t nn = d1.size();
  for (int r = 0; r < n_; ++r)
    for (int c = 0; c < n_; ++c) {
      // The packed form holds r >= c only, so an upper element reads its mirror: (1, 3) is
      // compared with slot (3, 1). Running over the whole square also checks that the result is
      // symmetric.
      const std::int64_t k = packed_slot(std::max(r, c), std::min(r, c));
      ASSERT_NEAR(d1[c * n_ + r], s1[k], 1e-14);
      ASSERT_NEAR(d2[c * n_ + r], s2[k], 1e-14);
      ASSERT_NEAR(d2[nn + c * n_ + r], s2[p_ + k], 1e-14);
    }
}

// one_ was never given a second set, so the terms containing set 2 drop out. The matrix t is
// filled with 7.0 beforehand, so the driver must write its zeros and not merely leave the array
// alone.
TEST_F(int1e_rel_test, WithoutSet2TheMetricIsTheOverlapAndTheKineticTypeMatrixZero) {
  const basis_record& b = *one_.basis;
  std::vector<double> s(p_), t(p_, 7.0), d(3 * p_);
  int1e_rel_terms(b, s.data(), 1, 0.0);
  int1e_rel_terms_b(b, t.data(), 1, 0.0);
  int1e_rel_terms_c(b, d.data(), 1, 0.0);
  const std::vector<double> S = plain(one_, int1e_overlap, 1), X = plain(one_, int1e_multipoles, 3);
  if (!mp_master()) return;
  EXPECT_LT(max_diff(s, S), 1e-15);
  for (double v : t) ASSERT_EQ(v, 0.0);
  EXPECT_LT(max_diff(d, X), 1e-13);
}

// Moving the origin by t adds t_e times the metric to dipole e. The combined metric is the right
// factor, not the plain overlap, because the kinetic-type moments shift by their own share of it.
TEST_F(int1e_rel_test, DipolesFollowATranslationOfTheMolecule) {
  const std::vector<double> d0 = rel(int1e_rel_terms_c, 1, 3 * p_);
  const std::vector<double> s = rel(int1e_rel_terms, 1, p_);
  const double t[3] = {0.7, -1.1, 0.4};
  // Only the molecule's coordinates are changed, while the drivers receive only the basis. The
  // test thus relies on the basis seeing the molecule's array; nothing is moved back, as the
  // fixture builds new systems for each test.
  for (int a = 0; a < rel_.atoms(); ++a)
    for (int e = 0; e < 3; ++e) rel_.mol->xyz[3 * a + e] += t[e];
  const std::vector<double> d1 = rel(int1e_rel_terms_c, 1, 3 * p_);
  if (!mp_master()) return;
  for (int e = 0; e < 3; ++e)
    for (std::int64_t k = 0; k < p_; ++k)
      ASSERT_NEAR(d1[e * p_ + k], d0[e * p_ + k] + t[e] * s[k], 1e-12) << e << ", " << k;
}

using rel_contract = void (*)(const basis_record&, const double*, double*, int, double);
using rel_matrix = void (*)(const basis_record&, double*, int, double);
using rel_matrices = void (*)(const basis_record&, int, int, double*, double);

// One row per operator form, so the derivative tests run the same steps for both. A new form needs
// its matrix, gradient, Hessian and derivative-matrix drivers with these signatures.
struct rel_case {
  const char* name;
  rel_matrix matrix;
  rel_contract gradient, hessian;
  // The two integers are the first atom and the number of atoms: (2, 1) asks for atom 2 alone, (0,
  // A) for all atoms.
  rel_matrices matrices;
  // Decides the shape of the mode 2 density: two packed triangles for the metric, one full n x n
  // matrix for the kinetic type.
  bool kinetic;
};
const rel_case rel_cases[] = {
    {"metric", int1e_rel_terms, int1e_rel_gradient, int1e_rel_2nd_derivatives,
     int1e_rel_1st_derivatives, false},
    {"kinetic type", int1e_rel_terms_b, int1e_rel_gradient_b, int1e_rel_2nd_derivatives_b,
     int1e_rel_1st_derivatives_b, true},
};

// The contracted energy of one form: mode 1 sum D X~; mode 2 the separated sums (metric:
// sum D0 S11 + sum D1 (T22/2); kinetic type: 2 sum_kl M(k, l) c<phi1_k|T|phi2_l>).
double form_energy(const rel_case& rc, const basis_record& b, int mode, const double* D, int n) {
  const std::int64_t p = packed_size(n);
  if (mode == 1) {
    // The vector starts at zero and stays so on nodes whose output is not written, so the energy
    // there is 0. The callers compare differences on node 0 only.
    std::vector<double> m(p);
    rc.matrix(b, m.data(), 1, 0.0);
    return full_trace(D, m.data(), n);
  }
  if (!rc.kinetic) {
    std::vector<double> m(2 * p);
    rc.matrix(b, m.data(), 2, 0.0);
    // The second matrix already contains the factor 1/2 of T22, so none is applied here.
    return full_trace(D, m.data(), n) + full_trace(D + p, m.data() + p, n);
  }
  std::vector<double> m(static_cast<std::size_t>(n) * n);
  rc.matrix(b, m.data(), 2, 0.0);
  double e = 0;
  // Density and matrix share the same column layout, so equal indices belong together and no
  // transpose is needed. The factor 2 stands for the mirrored product, which is not stored.
  for (std::size_t k = 0; k < m.size(); ++k) e += 2 * D[k] * m[k];
  return e;
}

TEST_F(int1e_rel_test, GradientsMatchFiniteDifferencesInBothForms) {
  const int A = rel_.atoms();
  const std::vector<double> D = random_packed(n_, 3), D1 = random_packed(n_, 4);
  std::vector<double> DD(D);
  DD.insert(DD.end(), D1.begin(), D1.end());
  const std::vector<double> M = random_dense(n_, 5);
  for (const rel_case& rc : rel_cases)
    for (int mode : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << rc.name << ", mode " << mode);
      const double* dens = mode == 1 ? D.data() : rc.kinetic ? M.data() : DD.data();
      // The gradient drivers add to their output. Starting at 0.5 and subtracting it below would
      // expose one that overwrites.
      std::vector<double> g(3 * A, 0.5);
      rc.gradient(*rel_.basis, dens, g.data(), mode, 0.0);
      std::vector<double> fd(3 * A);
      for (int k = 0; k < 3 * A; ++k)
        fd[k] = central_difference(rel_, k, [&] {
          return std::vector<double>{form_energy(rc, *rel_.basis, mode, dens, n_)};
        })[0];
      if (!mp_master()) {
        for (double v : g) ASSERT_EQ(v, 0.5);
        continue;
      }
      double sum[3] = {};
      for (int k = 0; k < 3 * A; ++k) {
        // The tolerance is absolute for small values and relative for large ones: with fd = 50 it
        // is about 1.02e-5, with fd near 0 it is 2e-7.
        EXPECT_NEAR(g[k] - 0.5, fd[k], 2e-7 * (1 + std::abs(fd[k]))) << "coordinate " << k;
        sum[k % 3] += g[k] - 0.5;
      }
      // Moving all atoms together leaves the energy unchanged, so the gradient summed over atoms
      // vanishes in each direction. This check does not depend on the step of the finite
      // differences and can be much tighter.
      for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-10);
    }
}

// The dipole derivatives of the combined dipoles (the field term of the scalar-relativistic
// gradient): against central differences of sum D D~_e, whose set-2 part is the kinetic-type
// moments (a driver that took the set-1 dipoles alone misses them by 4e-4 here).
TEST_F(int1e_rel_test, DipoleDerivativesMatchFiniteDifferences) {
  const int A = rel_.atoms();
  const std::vector<double> D = random_packed(n_, 6);
  // Component c and coordinate k are at c * 3A + k. Here the result is compared without
  // subtracting the fill, so this driver overwrites, unlike the gradient drivers.
  std::vector<double> out(9 * A, 0.5);
  int1e_rel_dipole_derivatives(*rel_.basis, D.data(), out.data(), 0.0);
  // This local hides the fixture's function of the same name for the rest of the test. It holds
  // the derivatives of the set-1 dipoles alone, against which the set-2 share is measured.
  std::vector<double> plain(9 * A, 0.0);
  int1e_2nd_derivatives(*rel_.basis, D.data(), plain.data(), 0.0);
  std::vector<double> fd(9 * A);
  for (int k = 0; k < 3 * A; ++k) {
    // One pair of displaced geometries yields all three dipole components, so the matrices are not
    // rebuilt for each component.
    const std::vector<double> d = central_difference(rel_, k, [&] {
      const std::vector<double> m = rel(int1e_rel_terms_c, 1, 3 * p_);
      std::vector<double> e(3);
      for (int c = 0; c < 3; ++c) e[c] = full_trace(D.data(), m.data() + c * p_, n_);
      return e;
    });
    for (int c = 0; c < 3; ++c) fd[c * 3 * A + k] = d[c];
  }
  const std::vector<double> metric = rel(int1e_rel_terms, 1, p_);
  if (!mp_master()) {
    for (double v : out) ASSERT_EQ(v, 0.5);
    return;
  }
  double set2 = 0;
  for (int k = 0; k < 9 * A; ++k) {
    EXPECT_NEAR(out[k], fd[k], 2e-7 * (1 + std::abs(fd[k])))
        << "component " << k / (3 * A) << ", coordinate " << k % (3 * A);
    set2 = std::max(set2, std::abs(out[k] - plain[k]));
  }
  EXPECT_GT(set2, 1e-4); // the set-2 part is tested, not negligible
  // A translation moves every dipole by the trace of D with the metric: sum_a d/dR_a D~_e =
  // delta_de sum D S~.
  const double trace = full_trace(D.data(), metric.data(), n_);
  for (int e = 0; e < 3; ++e)
    for (int d = 0; d < 3; ++d) {
      double sum = 0;
      for (int a = 0; a < A; ++a) sum += out[e * 3 * A + 3 * a + d];
      EXPECT_NEAR(sum, d == e ? trace : 0.0, 1e-10) << e << ", " << d;
    }
}

TEST_F(int1e_rel_test, DerivativeMatricesAreTheDerivativesOfTheMatrices) {
  const int A = rel_.atoms();
  for (const rel_case& rc : rel_cases) {
    SCOPED_TRACE(rc.name);
    // Matrices are ordered by atom, then direction, so matrix 3a + d belongs to atom a. The fill
    // of 3.0 makes sure that the zeros expected below were really written.
    std::vector<double> part(3 * p_, 3.0), all(3 * A * p_, 3.0);
    rc.matrices(*rel_.basis, 2, 1, part.data(), 0.0);
    rc.matrices(*rel_.basis, 0, A, all.data(), 0.0);
    // The coordinates 6, 7 and 8 displaced below are x, y and z of atom 2, the atom requested for
    // part.
    std::vector<std::vector<double>> fd(3);
    for (int d = 0; d < 3; ++d)
      fd[d] = central_difference(rel_, 6 + d, [&] {
        std::vector<double> m(p_);
        rc.matrix(*rel_.basis, m.data(), 1, 0.0);
        return m;
      });
    if (!mp_master()) {
      for (double v : part) ASSERT_EQ(v, 3.0);
      continue;
    }
    for (int d = 0; d < 3; ++d) {
      double scale = 0;
      for (double v : fd[d]) scale = std::max(scale, std::abs(v));
      EXPECT_LT(max_diff(part.data() + d * p_, fd[d].data(), p_), 2e-7 * (1 + scale)) << d;
      // Exact equality: the matrices of an atom must not depend on which range of atoms was asked
      // for.
      EXPECT_EQ(max_diff(part.data() + d * p_, all.data() + (6 + d) * p_, p_), 0.0);
      // Pairs without atom 2 and the on-site block of atom 2 stay zero.
      const int f0 = rel_.basis->atom_first[2], f1 = rel_.basis->atom_first[3];
      for (int r = 0; r < n_; ++r)
        for (int c = 0; c <= r; ++c) {
          // The flags agree when both functions sit on atom 2 or neither does. In the first case
          // the two move together and their integral does not change, so its derivative is exactly
          // zero.
          const bool on2r = r >= f0 && r < f1, on2c = c >= f0 && c < f1;
          if (on2r == on2c) {
            ASSERT_EQ(part[d * p_ + packed_slot(r, c)], 0.0) << r << ", " << c;
          }
        }
    }
    for (int d = 0; d < 3; ++d)
      for (std::int64_t e = 0; e < p_; ++e) {
        // Translational invariance holds for each matrix element separately, not only for a
        // contracted sum, so errors that cancel in the gradient are seen here.
        double s = 0;
        for (int a = 0; a < A; ++a) s += all[(3 * a + d) * p_ + e];
        ASSERT_NEAR(s, 0.0, 1e-9);
      }
  }
}

TEST_F(int1e_rel_test, HessianTermsMatchFiniteDifferencesOfTheGradient) {
  const int nc = 3 * rel_.atoms();
  const std::vector<double> D = random_packed(n_, 8), D1 = random_packed(n_, 9);
  std::vector<double> DD(D);
  DD.insert(DD.end(), D1.begin(), D1.end());
  const std::vector<double> M = random_dense(n_, 10);
  for (const rel_case& rc : rel_cases)
    for (int mode : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << rc.name << ", mode " << mode);
      const double* dens = mode == 1 ? D.data() : rc.kinetic ? M.data() : DD.data();
      // One packed triangle over all coordinates; 6 coordinates would give 21 elements. The 0.25
      // has the role of the 0.5 in the gradient test: the driver adds.
      std::vector<double> h(packed_size(nc), 0.25);
      rc.hessian(*rel_.basis, dens, h.data(), mode, 0.0);
      std::vector<std::vector<double>> fd(nc);
      for (int k = 0; k < nc; ++k)
        fd[k] = central_difference(rel_, k, [&] {
          // Must start at zero in each evaluation, since the gradient driver adds to what it
          // finds.
          std::vector<double> g(nc, 0.0);
          rc.gradient(*rel_.basis, dens, g.data(), mode, 0.0);
          return g;
        });
      if (!mp_master()) {
        for (double v : h) ASSERT_EQ(v, 0.25);
        continue;
      }
      // Runs over the full square, so each off-diagonal element is compared with two independent
      // differences, row k column l and the reverse.
      for (int k = 0; k < nc; ++k)
        for (int l = 0; l < nc; ++l)
          EXPECT_NEAR(packed_at(h.data(), k, l) - 0.25, fd[k][l], 2e-7 * (1 + std::abs(fd[k][l])))
              << k << ", " << l;
    }
}

TEST_F(int1e_rel_test, OneAtomGivesTheOnSiteBlocksAndNoDerivatives) {
  // Built on top of the three systems of the fixture and therefore released inside the test,
  // before TearDown frees the others.
  system at = make_system({8}, {0.3, -0.2, 0.1}, mixed_basis, "Basis3");
  give_set2(*at.basis, false);
  const int n = at.n();
  const std::int64_t p = packed_size(n);
  // g and h are outputs that drivers add to, so they should keep their 1.0; dm is overwritten and
  // should change from 5.0 to zero.
  std::vector<double> s(p), sref(p), g(3, 1.0), h(6, 1.0), dm(3 * p, 5.0);
  int1e_rel_terms(*at.basis, s.data(), 1, 0.0);
  {
    std::vector<double> m(2 * p);
    int1e_rel_terms(*at.basis, m.data(), 2, 0.0);
    for (std::int64_t k = 0; k < p; ++k) sref[k] = m[k] + m[p + k];
  }
  const std::vector<double> D = random_packed(n, 1);
  int1e_rel_gradient(*at.basis, D.data(), g.data(), 1, 0.0);
  // Adds to the same g as the call before, so the check at the end covers both forms at once.
  int1e_rel_gradient_b(*at.basis, D.data(), g.data(), 1, 0.0);
  int1e_rel_2nd_derivatives(*at.basis, D.data(), h.data(), 1, 0.0);
  int1e_rel_1st_derivatives_b(*at.basis, 0, 1, dm.data(), 0.0);
  // Placed before the early return so that all nodes release the system, not just node 0.
  at.basis.reset();
  at.mol.reset();
  if (!mp_master()) return;
  EXPECT_LT(max_diff(s, sref), 1e-15);
  for (double v : g) EXPECT_EQ(v, 1.0);
  for (double v : h) EXPECT_EQ(v, 1.0);
  for (double v : dm) ASSERT_EQ(v, 0.0);
}

} // namespace
} // namespace molvane
