// The services of the guess on small model problems: the block orthonormalisation in a metric,
// the orbital populations with their printed table, and the localisation by populations.
// The collective services run on every node; node 0 checks.
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/block_orthonormalize.h"
#include "scf/orbital_localize.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

// Checks the guess services against reference values worked out here with plain loops. Vectors are
// stored one after another, vector k starting at k * n, and a metric is a packed lower triangle.
// Fixed seeds give every node the same metric and vectors, so node 0 can rebuild the expected
// result from its own copies. Where orthonormal orbitals are needed, gram_schmidt runs first and
// times_metric forms S C from its result, because the population and localisation routines take
// both arrays and expect them to match.
constexpr int n = 9;

// A positive definite packed metric with unit diagonal and couplings of up to 0.1.
std::vector<double> model_metric(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  std::vector<double> s(packed_size(n));
  // The eight couplings in a row add up to at most 0.8, less than the diagonal 1, so the matrix is
  // diagonally dominant and hence positive definite. A larger n needs smaller couplings: with n =
  // 12 the bound would be 1.1.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) s[packed_slot(i, j)] = i == j ? 1.0 : u(gen);
  return s;
}
double metric_product(const std::vector<double>& s, const double* x, const double* y) {
  double sum = 0.0;
  // Runs over the full square, so each off-diagonal element enters twice. max and min turn (i, j)
  // into the row >= column order of the packed triangle.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) sum += x[i] * s[packed_slot(std::max(i, j), std::min(i, j))] * y[j];
  return sum;
}
std::vector<double> times_metric(const std::vector<double>& s, const std::vector<double>& c) {
  std::vector<double> sc(c.size(), 0.0);
  for (std::size_t k = 0; k < c.size() / n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        sc[k * n + i] += s[packed_slot(std::max(i, j), std::min(i, j))] * c[k * n + j];
  return sc;
}
// Makes the vectors of c orthonormal in the metric s, one after another.
void gram_schmidt(const std::vector<double>& s, std::vector<double>& c) {
  const int count = static_cast<int>(c.size() / n);
  for (int k = 0; k < count; ++k) {
    // The earlier vectors already have norm 1, so p needs no division. It is taken from the partly
    // reduced vector k, which keeps rounding errors small.
    for (int j = 0; j < k; ++j) {
      const double p = metric_product(s, &c[j * n], &c[k * n]);
      for (int i = 0; i < n; ++i) c[k * n + i] -= p * c[j * n + i];
    }
    // Taken after the projections. A vector that depends linearly on the earlier ones would leave
    // a norm near zero here, so the input must be independent.
    const double norm = std::sqrt(metric_product(s, &c[k * n], &c[k * n]));
    for (int i = 0; i < n; ++i) c[k * n + i] /= norm;
  }
}
// Largest |V^T S V - 1|.
double orthonormality_error(const std::vector<double>& s, const std::vector<double>& v) {
  const int count = static_cast<int>(v.size() / n);
  double worst = 0.0;
  for (int a = 0; a < count; ++a)
    for (int b = 0; b < count; ++b)
      worst = std::max(worst, std::fabs(metric_product(s, &v[a * n], &v[b * n]) - (a == b)));
  return worst;
}

TEST(BlockOrthonormalisation, BlocksStayApart) {
  struct block_case {
    int nc, no;
  };
  // Block sizes 2, 3, 4, then an empty first block with 4 and 5, then a single block of all nine.
  for (const block_case c : {block_case{2, 3}, block_case{0, 4}, block_case{0, 0}}) {
    const std::vector<double> s = model_metric(7);
    const std::vector<double> start = random_values(std::size_t(n) * n, 11, -1.0, 1.0);
    std::vector<double> v = start;
    orthonormalize_blocks(v.data(), s.data(), n, c.nc, c.no);
    // Uses continue instead of return, so that the other nodes still join the collective call of
    // the next case.
    if (!mp_master()) continue;
    EXPECT_LT(orthonormality_error(s, v), 1e-12) << c.nc << " " << c.no;
    // Each block spans what its start vectors span beyond the earlier blocks: start vector k
    // of block b has no component outside the output vectors 0 .. end of b.
    for (int k = 0; k < n; ++k) {
      // For nc = 2 and no = 3, vector 1 gives end 2, vector 4 gives 5 and vector 5 gives 9.
      const int end = k < c.nc ? c.nc : k < c.nc + c.no ? c.nc + c.no : n;
      std::vector<double> rest(start.begin() + k * n, start.begin() + (k + 1) * n);
      for (int j = 0; j < end; ++j) {
        // The output vectors are orthonormal in s, so subtracting these projections leaves just
        // the part of the start vector outside their span.
        const double p = metric_product(s, &v[j * n], &start[k * n]);
        for (int i = 0; i < n; ++i) rest[i] -= p * v[j * n + i];
      }
      EXPECT_LT(std::sqrt(metric_product(s, rest.data(), rest.data())), 1e-10)
          << "start vector " << k << " leaves its blocks (" << c.nc << ", " << c.no << ")";
    }
  }
}

TEST(BlockOrthonormalisation, OrthonormalBlocksUnchanged) {
  // Unit metric, vectors already orthonormal (a rotation of the unit vectors).
  std::vector<double> s(packed_size(n), 0.0), v(n * n, 0.0);
  for (int i = 0; i < n; ++i) s[packed_slot(i, i)] = 1.0;
  for (int k = 0; k < n; ++k) v[k * n + k] = 1.0;
  // Vectors 2 and 3 both lie in the middle block (2 to 5). Rotating them shows that the vectors
  // themselves are kept, not only the space they span.
  const double c = std::cos(0.3), si = std::sin(0.3);
  for (int i = 0; i < n; ++i) {
    // Both old values are saved first, since the second assignment needs the unrotated a.
    const double a = v[2 * n + i], b = v[3 * n + i];
    v[2 * n + i] = c * a + si * b;
    v[3 * n + i] = c * b - si * a;
  }
  const std::vector<double> start = v;
  orthonormalize_blocks(v.data(), s.data(), n, 2, 4);
  if (!mp_master()) return;
  for (int i = 0; i < n * n; ++i) EXPECT_NEAR(v[i], start[i], 1e-12) << i;
}

// Three atoms owning functions 0-2, 3-5 and 6-8.
const std::vector<int> offsets = {0, 3, 6, 9};

TEST(OrbitalPopulations, AddUpToTheNorm) {
  const std::vector<double> s = model_metric(3);
  if (!mp_master()) return; // serial
  std::vector<double> c = random_values(std::size_t(n) * 4, 5, -1.0, 1.0);
  gram_schmidt(s, c);
  const std::vector<double> sc = times_metric(s, c);
  std::vector<double> p(4 * 3);
  orbital_atom_populations(p.data(), c.data(), sc.data(), offsets.data(), n, 4, 3);
  // Summed over the atoms, the populations of orbital i give c^T S c, which is 1 after
  // gram_schmidt.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[3 * i] + p[3 * i + 1] + p[3 * i + 2], 1.0, 1e-12);
}

class PopulationTable : public store_test {};

TEST_F(PopulationTable, PrintsTheChosenOrbitals) {
  const std::vector<double> s = model_metric(9);
  const std::vector<double> c = random_values(std::size_t(n) * 5, 13, -1.0, 1.0);
  if (mp_master()) {
    dic_write("S", 0, s.data(), 8 * static_cast<std::int64_t>(s.size()));
    dic_write("C", 0, c.data(), 8 * static_cast<std::int64_t>(c.size()));
    dic_write("n_basis", 0, offsets.data(), 4 * 4);
  }
  for (int flag : {0, 1}) {
    const std::string text =
        capture_stdout([&] { print_orbital_populations("S", "C", "n_basis", 3, n, 1, 3, flag); });
    if (!mp_master()) continue;
    // Orbitals 1, 2, 3 only, atoms in rows.
    const std::vector<double> sc = times_metric(s, c);
    std::vector<double> p(3 * 3);
    for (int i = 0; i < 3; ++i)
      for (int a = 0; a < 3; ++a) {
        double q = 0.0;
        // With flag 0 the population is the sum of c times S c over the atom's functions, with
        // flag 1 the sum of (S c) squared. The offset i + 1 skips orbital 0.
        for (int mu = offsets[a]; mu < offsets[a + 1]; ++mu)
          q += (flag ? sc : c)[(i + 1) * n + mu] * sc[(i + 1) * n + mu];
        p[3 * i + a] = q;
      }
    // The expected text comes from print_matrix itself, so this test does not depend on the number
    // format.
    const std::string table = capture_stdout([&] { print_matrix(p.data(), 3, 3); });
    EXPECT_EQ(text, "pop:\n" + table) << "flag " << flag;
  }
}

TEST(Localisation, KeepsTheSpaceAndGathersPopulations) {
  if (!mp_master()) return; // serial
  const std::vector<double> s = model_metric(21);
  std::vector<double> c = random_values(std::size_t(n) * 3, 23, -1.0, 1.0);
  gram_schmidt(s, c);
  std::vector<double> sc = times_metric(s, c);
  // The localisation works in place, so the starting orbitals are kept for the density comparison.
  const std::vector<double> c0 = c;
  auto sum_of_squares = [&](const std::vector<double>& cv, const std::vector<double>& scv) {
    std::vector<double> p(9);
    orbital_atom_populations(p.data(), cv.data(), scv.data(), offsets.data(), n, 3, 3);
    double sum = 0.0;
    // Grows as orbitals gather on single atoms: populations 1, 0, 0 add 1, while three times 1/3
    // add only 1/3.
    for (double q : p) sum += q * q;
    return sum;
  };
  const double before = sum_of_squares(c, sc);
  const std::string text = capture_stdout(
      [&] { localize_by_populations(c.data(), sc.data(), n, 3, 3, offsets.data()); });
  EXPECT_GE(sum_of_squares(c, sc), before - 1e-12);
  // The density of the three orbitals and S C are kept.
  const std::vector<double> sc_new = times_metric(s, c);
  // sc must have been rotated together with c, or it would no longer equal S times the new
  // orbitals.
  for (std::size_t i = 0; i < sc.size(); ++i) EXPECT_NEAR(sc[i], sc_new[i], 1e-12);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      double d0 = 0.0, d1 = 0.0;
      // An orthogonal rotation among the three orbitals changes each one but not this sum.
      for (int k = 0; k < 3; ++k) {
        d0 += c0[k * n + a] * c0[k * n + b];
        d1 += c[k * n + a] * c[k * n + b];
      }
      EXPECT_NEAR(d0, d1, 1e-12);
    }
  EXPECT_NE(text.find("  tmax = "), std::string::npos);
}

TEST(Localisation, OneOrbital) {
  if (!mp_master()) return;
  std::vector<double> c(n, 0.0), sc(n, 0.0);
  // Equal c and sc mean a unit metric here. The populations are 1, 0, 0, so the sum of squares is
  // 1.
  c[0] = sc[0] = 1.0;
  const std::string text = capture_stdout(
      [&] { localize_by_populations(c.data(), sc.data(), n, 1, 3, offsets.data()); });
  // The populations twice, one sweep with no pair.
  const std::string sum = "  localization sum =     1.000000\n";
  // Different first and last positions mean that the line occurs at least twice.
  EXPECT_NE(text.find(sum), text.rfind(sum));
  EXPECT_NE(text.find("  tmax = 0.00000000\n"), std::string::npos);
  // Equal positions, with the line above proving a match, mean exactly one occurrence.
  EXPECT_EQ(text.find("tmax"), text.rfind("tmax"));
}

} // namespace
} // namespace molvane
