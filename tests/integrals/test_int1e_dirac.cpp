// The four-component one-electron integrals: with the j = l + 1/2 columns equal to the
// j = l - 1/2 ones the spinor transform is unitary on every shell, so the metric and the
// kinetic-type matrix have the spectra of the scalar-relativistic ones, each value twice; the
// kernels of (A, B) and (B, A) are adjoints; without small components the metric is the overlap
// in spinor form (an s shell's block is S times the 2 x 2 unit) and the kinetic-type matrix
// zero; the guess-space metric against C^T S~ C; the gradients against central differences
// (fourth order, h = 1e-4 bohr); a single atom; on 1, 2 and 3 processes (node 0 holds the results,
// the other nodes' arrays stay untouched).
#include "integrals/one_electron/int1e_dirac.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_gradient_test.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

namespace molvane {
namespace {

using namespace int1e_test;

// How the extra coefficient columns follow from the given one c of a primitive of exponent e.
enum class columns {
  equal_j,    // j+ columns equal to the j- ones
  distinct_j, // every column its own
  large_only, // small components zero, j+ large equal to j- large
};

double small_factor(double e) {
  const double s = std::sin(1.3 * e);
  return 0.6 + 0.8 * s * s;
}

// The basis text of `text` (one coefficient column) rewritten with the columns a basis read for
// `four` expects: four = 1 large and small; four = 2 four columns (two for s shells).
std::string with_columns(const std::string& text, int four, columns kind) {
  std::istringstream in(text);
  std::ostringstream out;
  std::string line;
  std::getline(in, line); // $basis
  out << line << '\n';
  while (std::getline(in, line)) {
    if (line.starts_with("$end")) {
      out << line << '\n';
      break;
    }
    int z = 0, shells = 0;
    std::istringstream(line) >> z >> shells;
    out << line << '\n';
    for (int s = 0; s < shells; ++s) {
      std::getline(in, line);
      int l = 0, n = 0;
      std::istringstream(line) >> l >> n;
      out << line << '\n';
      for (int i = 0; i < n; ++i) {
        std::getline(in, line);
        double e = 0, c = 0;
        std::istringstream(line) >> e >> c;
        const double small = kind == columns::large_only ? 0.0 : c * small_factor(e);
        out.precision(17);
        out << "  " << e << ' ' << c << ' ' << small;
        if (four >= 2 && l > 0) {
          if (kind == columns::distinct_j)
            out << ' ' << c * (1 + 0.3 * std::sin(2.1 * e)) << ' '
                << c * small_factor(0.7 * e + 0.4);
          else
            out << ' ' << c << ' ' << small;
        }
        out << '\n';
      }
    }
  }
  return out.str();
}

// Oxygen with s, p, d, f shells and hydrogens with s shells only.
constexpr const char* s_hydrogen_basis = R"($basis
 8 4
  0 2
   8.0 0.4
   0.4 1.0
  1 2
   6.0 0.5
   1.2 0.7
  2 1
   1.1 1.0
  3 1
   0.9 1.0
 1 2
  0 2
   3.0 0.4
   0.5 0.8
  0 1
   0.2 1.0
$end
)";

using cvec = std::vector<cdouble>;

cdouble packed_c(const cvec& m, int r, int c) {
  return r >= c ? m[packed_slot(r, c)] : std::conj(m[packed_slot(c, r)]);
}

std::vector<double> spectrum_c(cvec m, int n) {
  cvec v(static_cast<std::size_t>(n) * n);
  std::vector<double> e(n);
  eigen_hermitian(m.data(), v.data(), e.data(), n);
  std::sort(e.begin(), e.end());
  return e;
}

std::vector<double> spectrum(std::vector<double> m, int n) {
  std::vector<double> v(static_cast<std::size_t>(n) * n), e(n);
  eigen_serial(m.data(), v.data(), e.data(), n);
  std::sort(e.begin(), e.end());
  return e;
}

// A packed Hermitian matrix of order n with elements in [-1, 1].
cvec random_hermitian(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  cvec m(packed_size(n));
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) m[packed_slot(r, c)] = {u(rng), r == c ? 0.0 : u(rng)};
  return m;
}

// Re sum over the whole matrix of conj(W) M, both packed Hermitian.
double full_trace(const cvec& W, const cvec& M, int n) {
  double s = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) {
      const std::int64_t k = packed_slot(r, c);
      s += (r == c ? 1 : 2) * (std::conj(W[k]) * M[k]).real();
    }
  return s;
}

// Fourth-order central difference (h = 1e-4 bohr) of f() with respect to coordinate `coord`
// of the molecule; the position is restored.
double five_point_difference(system& s, int coord, const std::function<double()>& f) {
  constexpr double h = 1e-4;
  double& x = s.mol->xyz[coord];
  const double x0 = x;
  double v[4];
  const double steps[4] = {-2 * h, -h, h, 2 * h};
  for (int k = 0; k < 4; ++k) {
    x = x0 + steps[k];
    v[k] = f();
  }
  x = x0;
  return (v[0] - 8 * v[1] + 8 * v[2] - v[3]) / (12 * h);
}

using driver = void (*)(const basis_record&, cdouble*, double);
using gradient_driver = void (*)(const basis_record&, const cdouble*, double*, double);

class int1e_dirac_test : public testing::store_test {
protected:
  void TearDown() override {
    for (auto s = systems_.rbegin(); s != systems_.rend(); ++s) { // pool order
      s->basis.reset();
      s->mol.reset();
    }
    testing::store_test::TearDown();
  }
  system& make(const std::string& text, int four, const char* record,
               const std::vector<int>& z = mixed_z, const std::vector<double>& xyz = mixed_xyz,
               int normalisation = 0) {
    systems_.push_back(make_system(z, xyz, text, record, normalisation, four));
    return systems_.back();
  }
  // The packed complex matrix of a driver; other nodes get the untouched fill value.
  static cvec matrix(driver d, const system& s) {
    cvec m(packed_size(2 * s.n()), cdouble(7.0, 7.0));
    d(*s.basis, m.data(), 0.0);
    return m;
  }
  std::deque<system> systems_; // references stay valid as systems are added
};

TEST_F(int1e_dirac_test, EqualJColumnsGiveTheScalarRelativisticSpectraTwice) {
  system& dirac = make(with_columns(mixed_basis, 2, columns::equal_j), 2, "Basis");
  system& rel = make(with_columns(mixed_basis, 1, columns::equal_j), 1, "BasisRel");
  const int n = rel.n();
  ASSERT_EQ(dirac.n(), n);
  const cvec S = matrix(int1e_dirac_terms, dirac), T = matrix(int1e_dirac_terms_b, dirac);
  std::vector<double> s(packed_size(n), 7.0), t(packed_size(n), 7.0);
  int1e_rel_terms(*rel.basis, s.data(), 1, 0.0);
  int1e_rel_terms_b(*rel.basis, t.data(), 1, 0.0);
  if (!mp_master()) {
    for (const cvec* m : {&S, &T})
      for (const cdouble& v : *m) ASSERT_EQ(v, cdouble(7.0, 7.0));
    return;
  }
  for (const auto& [name, spinor, real] :
       {std::tuple{"metric", &S, &s}, std::tuple{"kinetic type", &T, &t}}) {
    SCOPED_TRACE(name);
    const std::vector<double> e2 = spectrum_c(*spinor, 2 * n), e = spectrum(*real, n);
    double largest = 0;
    for (int k = 0; k < n; ++k) {
      const double scale = std::max(1.0, std::abs(e[k]));
      EXPECT_NEAR(e2[2 * k], e[k], 1e-11 * scale) << k;
      EXPECT_NEAR(e2[2 * k + 1], e[k], 1e-11 * scale) << k;
      largest = std::max(largest, std::abs(e[k]));
    }
    EXPECT_GT(largest, 0.5); // a spectrum worth comparing
  }
}

TEST_F(int1e_dirac_test, KernelsOfSwappedAtomsAreAdjoints) {
  system& d = make(with_columns(mixed_basis, 2, columns::distinct_j), 2, "Basis");
  if (!mp_master()) return; // kernels are serial
  const basis_record& B = *d.basis;
  const int nmax = 2 * B.max_atom_functions;
  const std::size_t room = 3 * static_cast<std::size_t>(nmax) * nmax;
  for (const auto& [j, i] : {std::pair{0, 0}, {0, 1}, {2, 1}, {3, 3}}) {
    SCOPED_TRACE(::testing::Message() << "atoms " << j << ", " << i);
    const basis_atom_block &bj = *B.atom_block[j], &bi = *B.atom_block[i];
    const double *cj = B.positions + 3 * j, *ci = B.positions + 3 * i;
    const int nj = 2 * bj.nf, ni = 2 * bi.nf;
    std::vector<cvec> f(5, cvec(room)), b(5, cvec(room));
    int1e_kern_dirac_metric(cj, ci, bj, bi, f[0].data(), f[1].data(), 0.0);
    int1e_kern_dirac_metric(ci, cj, bi, bj, b[0].data(), b[1].data(), 0.0);
    int1e_kern_dirac_kinetic(cj, ci, bj, bi, f[2].data(), f[3].data(), f[4].data(), 0.0);
    int1e_kern_dirac_kinetic(ci, cj, bi, bj, b[2].data(), b[3].data(), b[4].data(), 0.0);
    // S^LL, 1/2 T^SS and T^SS are adjoint to themselves, T^LS to T^SL.
    const int partner[5] = {0, 1, 3, 2, 4};
    double largest = 0;
    for (int k = 0; k < 5; ++k)
      for (int c = 0; c < ni; ++c)
        for (int r = 0; r < nj; ++r) {
          const cdouble x = f[k][r + c * nj], y = std::conj(b[partner[k]][c + r * ni]);
          EXPECT_LT(std::abs(x - y), 1e-13 * (1 + std::abs(x))) << k << ' ' << r << ' ' << c;
          largest = std::max(largest, std::abs(x.imag()));
        }
    if (j != i) {
      EXPECT_GT(largest, 1e-3); // complex blocks between atoms
    }
  }
}

TEST_F(int1e_dirac_test, WithoutSmallComponentsTheMetricIsTheOverlapInSpinorForm) {
  system& d = make(with_columns(s_hydrogen_basis, 2, columns::large_only), 2, "Basis");
  system& plain = make(s_hydrogen_basis, 0, "BasisPlain");
  const int n = plain.n();
  const cvec S = matrix(int1e_dirac_terms, d), T = matrix(int1e_dirac_terms_b, d);
  std::vector<double> s(packed_size(n), 7.0);
  int1e_overlap(*plain.basis, s.data(), 0.0);
  if (!mp_master()) return;
  for (const cdouble& v : T) ASSERT_EQ(v, cdouble(0.0, 0.0));
  // The hydrogens carry s shells only: their block is S times the 2 x 2 unit.
  const basis_record& B = *d.basis;
  for (int r = 2 * B.atom_first[1]; r < 2 * n; ++r)
    for (int c = 2 * B.atom_first[1]; c <= r; ++c) {
      const cdouble want = (r % 2 == c % 2) ? s[packed_slot(r / 2, c / 2)] : 0.0;
      EXPECT_LT(std::abs(S[packed_slot(r, c)] - want), 1e-14) << r << ' ' << c;
    }
  const std::vector<double> e2 = spectrum_c(S, 2 * n), e = spectrum(s, n);
  for (int k = 0; k < n; ++k) {
    EXPECT_NEAR(e2[2 * k], e[k], 1e-12);
    EXPECT_NEAR(e2[2 * k + 1], e[k], 1e-12);
  }
}

// Three guess functions on oxygen and one per hydrogen, then one on every atom (a matrix of
// 2 x 2 atom blocks), against C^T S~ C over the whole spinor basis.
TEST_F(int1e_dirac_test, GuessMetricIsTheProjectedMetric) {
  system& d = make(with_columns(mixed_basis, 2, columns::distinct_j), 2, "Basis");
  basis_record& B = *d.basis;
  const int A = B.atoms, n = B.nbasis;
  const cvec S = matrix(int1e_dirac_terms, d);
  for (const int k0 : {3, 1}) {
    SCOPED_TRACE(::testing::Message() << k0 << " guess functions on the first atom");
    std::mt19937 rng(11 + k0);
    std::uniform_real_distribution<double> u(-1, 1);
    int K = 0;
    for (int a = 0; a < A; ++a) {
      basis_atom_block& b = *B.atom_block[a];
      b.min_count = a == 0 ? k0 : 1;
      B.min_offset[a] = K;
      K += b.min_count;
      for (int k = 0; k < 4 * b.nf * b.nf; ++k) b.vectors[k] = u(rng);
    }
    B.min_offset[A] = K;
    B.min_total = K;
    cvec G(packed_size(2 * K), cdouble(7.0, 7.0));
    int1e_dirac_terms_guess(B, G.data(), 0.0);
    if (!mp_master()) {
      for (const cdouble& v : G) ASSERT_EQ(v, cdouble(7.0, 7.0));
      continue;
    }
    // The dense 2N x 2K matrix of the atoms' first 2k columns.
    std::vector<double> C(4 * static_cast<std::size_t>(n) * K, 0.0);
    for (int a = 0; a < A; ++a) {
      const basis_atom_block& b = *B.atom_block[a];
      const int na = 2 * b.nf;
      for (int c = 0; c < 2 * b.min_count; ++c)
        for (int r = 0; r < na; ++r)
          C[2 * B.atom_first[a] + r + (2 * B.min_offset[a] + c) * 2 * n] = b.vectors[r + c * na];
    }
    for (int p = 0; p < 2 * K; ++p)
      for (int q = 0; q <= p; ++q) {
        cdouble want = 0;
        for (int r = 0; r < 2 * n; ++r)
          for (int c = 0; c < 2 * n; ++c)
            want += C[r + p * 2 * n] * packed_c(S, r, c) * C[c + q * 2 * n];
        EXPECT_LT(std::abs(G[packed_slot(p, q)] - want), 1e-12 * (1 + std::abs(want)))
            << p << ' ' << q;
      }
  }
}

TEST_F(int1e_dirac_test, GradientsMatchFiniteDifferences) {
  system& d = make(with_columns(mixed_basis, 2, columns::distinct_j), 2, "Basis");
  const int A = d.atoms(), n2 = 2 * d.n();
  const cvec W = random_hermitian(n2, 5);
  for (const auto& [name, terms, gradient] :
       {std::tuple{"metric", driver{int1e_dirac_terms}, gradient_driver{int1e_dirac_gradient}},
        std::tuple{"kinetic type", driver{int1e_dirac_terms_b},
                   gradient_driver{int1e_dirac_gradient_b}}}) {
    SCOPED_TRACE(name);
    std::vector<double> g(3 * A, 0.5);
    gradient(*d.basis, W.data(), g.data(), 0.0);
    std::vector<double> fd(3 * A);
    for (int k = 0; k < 3 * A; ++k)
      fd[k] = five_point_difference(d, k, [&] {
        const cvec M = matrix(terms, d);
        return mp_master() ? full_trace(W, M, n2) : 0.0;
      });
    if (!mp_master()) {
      for (double v : g) ASSERT_EQ(v, 0.5);
      continue;
    }
    double sum[3] = {}, largest = 0;
    for (int k = 0; k < 3 * A; ++k) {
      EXPECT_NEAR(g[k] - 0.5, fd[k], 1e-8 * std::max(1.0, std::abs(fd[k]))) << "coordinate " << k;
      sum[k % 3] += g[k] - 0.5;
      largest = std::max(largest, std::abs(fd[k]));
    }
    for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-9 * std::max(1.0, largest));
    EXPECT_GT(largest, 1e-2);
  }
}

TEST_F(int1e_dirac_test, OneAtomAddsNothingToTheGradient) {
  system& d =
      make(with_columns(mixed_basis, 2, columns::distinct_j), 2, "Basis", {8}, {0.1, 0.2, 0.3});
  const cvec W = random_hermitian(2 * d.n(), 6);
  std::vector<double> g(3, 0.25);
  int1e_dirac_gradient(*d.basis, W.data(), g.data(), 0.0);
  int1e_dirac_gradient_b(*d.basis, W.data(), g.data(), 0.0);
  for (double v : g) EXPECT_EQ(v, 0.25);
}

// A small fitting set for the Coulomb term of the derivative test.
constexpr const char* fit_basis = R"($basis
 8 3
  0 1
   4.0 1.0
  0 1
   0.8 1.0
  1 1
   1.2 1.0
 1 2
  0 1
   1.5 1.0
  1 1
   0.9 1.0
$end
)";

// The derivative test of the task TEST_V44BBA over the stored records: 3A lines per term, the
// largest difference and status 0; a gradient driver that is off by 1e-3 fails the check.
TEST_F(int1e_dirac_test, DerivativeTestPassesAndCatchesAWrongGradient) {
  const std::vector<int> z = {8, 1, 1};
  const std::vector<double> xyz(mixed_xyz.begin(), mixed_xyz.begin() + 9);
  system& d = make(with_columns(mixed_basis, 2, columns::distinct_j), 2, "Basis", z, xyz);
  make(fit_basis, 0, "Basis2", z, xyz, 1);
  if (mp_master()) mol_save("Molecule", *d.mol);
  int status = -1;
  const std::string out = testing::node0_output([&] { status = int1e_numeric_gradient_test(); });
  EXPECT_EQ(status, 0) << out;
  if (mp_master()) {
    int lines = 0;
    for (std::size_t p = out.find(" g("); p != std::string::npos; p = out.find(" g(", p + 1))
      ++lines;
    EXPECT_EQ(lines, 2 * 9) << out;
    EXPECT_NE(out.find(" largest difference "), std::string::npos) << out;
  }
  const int n2 = 2 * d.n();
  const cvec D = random_hermitian(n2, 8);
  double worst = 0;
  testing::node0_output([&] {
    worst = int1e_gradient_check(
        *d.mol, n2, D.data(),
        {[&](cdouble* V) { int1e_nuclear_attraction_4c(*d.mol, *d.basis, V, 1e-30); },
         [&](double* g) {
           int1e_nuclear_attraction_gradient_4c(*d.mol, *d.basis, D.data(), g, 1e-30);
           if (mp_master()) g[4] += 1e-3;
         }});
  });
  EXPECT_GT(worst, 1e-6);
  EXPECT_LT(worst, 1e-3);
}

} // namespace
} // namespace molvane
