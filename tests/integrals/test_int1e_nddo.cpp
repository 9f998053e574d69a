// The single-shell overlap, moment and kinetic kernels of the NDDO model: against libint2 on the
// normalised shells, derivatives against differences of the order-0 kernels, and the cut-off.
#include "integrals/one_electron/int1e_nddo.h"
#include "tests/integrals/libint_basis.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace molvane {
namespace {

using namespace libint_test;

struct shell {
  std::vector<double> e, c;
  int l;
  std::array<double, 3> at;
};

// Three-Gaussian expansions of the kind the NDDO model passes.
shell shell_a(int l) {
  return {{3.42525091, 0.62391373, 0.16885540},
          {0.15432897, 0.53532814, 0.44463454},
          l,
          {0.1, -0.3, 0.2}};
}
shell shell_b(int l) {
  return {
      {2.2270000, 0.4050000, 0.1095000}, {-0.0999672, 0.3995128, 0.7001155}, l, {1.1, 0.9, -0.8}};
}

using kernel = std::function<void(double*, const shell&, const shell&)>;

std::vector<double> run(const kernel& k, const shell& a, const shell& b, int components) {
  std::vector<double> out(std::size_t(components) * (2 * a.l + 1) * (2 * b.l + 1), -9.0);
  k(out.data(), a, b);
  return out;
}

kernel overlap(int order, double threshold = 1e-15) {
  return [=](double* out, const shell& a, const shell& b) {
    int1e_kern_nddo_overlap(out, a.at.data(), b.at.data(), a.e.data(), b.e.data(), a.c.data(),
                            b.c.data(), int(a.e.size()), int(b.e.size()), a.l, b.l, order,
                            threshold);
  };
}
kernel kinetic(int order) {
  return [=](double* out, const shell& a, const shell& b) {
    int1e_kern_nddo_kinetic(out, a.at.data(), b.at.data(), a.e.data(), b.e.data(), a.c.data(),
                            b.c.data(), int(a.e.size()), int(b.e.size()), a.l, b.l, order, 1e-15);
  };
}
kernel moments() {
  return [=](double* out, const shell& a, const shell& b) {
    int1e_kern_nddo_overlap_b(out, a.at.data(), b.at.data(), a.e.data(), b.e.data(), a.c.data(),
                              b.c.data(), int(a.e.size()), int(b.e.size()), a.l, b.l, 1e-15);
  };
}

libint2::Shell to_libint(const shell& s) {
  libint2::svector<double> e(s.e.begin(), s.e.end()), c;
  for (std::size_t i = 0; i < s.e.size(); ++i)
    c.push_back(s.c[i] / std::pow(2 * s.e[i], (2 * s.l + 3) / 4.0));
  return libint2::Shell(e, {{s.l, true, c}}, s.at);
}

class int1e_nddo : public testing::store_test {};

// libint2's shells are normalised; ours are the given contractions, whose norm is the
// self-overlap of each shell (the same for every spherical component).
TEST_F(int1e_nddo, AgainstLibint) {
  libint_session session;
  for (const auto [la, lb] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1},
                              std::pair{2, 1}, std::pair{2, 2}, std::pair{3, 2}}) {
    const shell a = shell_a(la), b = shell_b(lb);
    shell a_at_a = a, b_at_b = b;
    const double norm_a = run(overlap(0), a, a_at_a, 1)[0];
    const double norm_b = run(overlap(0), b, b_at_b, 1)[0];
    const double scale = 1 / std::sqrt(norm_a * norm_b);
    const int na = 2 * la + 1, nb = 2 * lb + 1;
    const auto S = run(overlap(0), a, b, 1), T = run(kinetic(0), a, b, 1),
               M = run(moments(), a, b, 10);
    const libint2::Shell A = to_libint(a), B = to_libint(b);
    libint2::Engine s_engine(libint2::Operator::overlap, 3, 3),
        t_engine(libint2::Operator::kinetic, 3, 3), m_engine(libint2::Operator::emultipole2, 3, 3);
    m_engine.set_params(a.at);
    s_engine.compute(A, B);
    t_engine.compute(A, B);
    m_engine.compute(A, B);
    // Ours S, X, Y, Z, XX, YY, ZZ, XY, XZ, YZ in libint2's S, x, y, z, xx, xy, xz, yy, yz, zz
    // (both the plain moments of r - A).
    const int from[10] = {0, 1, 2, 3, 4, 7, 9, 5, 6, 8};
    double worst = 0.0;
    for (int i = 0; i < na; ++i)
      for (int j = 0; j < nb; ++j) {
        const int theirs = libint_index(i, la) * nb + libint_index(j, lb), ours = j * na + i;
        worst = std::max(worst, std::abs(S[ours] * scale - s_engine.results()[0][theirs]));
        worst = std::max(worst, std::abs(T[ours] * scale - t_engine.results()[0][theirs]));
        for (int c = 0; c < 10; ++c)
          worst = std::max(
              worst, std::abs(M[c * na * nb + ours] * scale - m_engine.results()[from[c]][theirs]));
      }
    EXPECT_LT(worst, 1e-12) << "l_A = " << la << ", l_B = " << lb;
  }
}

// Order 1 and 2 against central differences of the order below (step 1e-4 bohr on A).
TEST_F(int1e_nddo, DerivativesAgainstDifferences) {
  for (const auto [la, lb] : {std::pair{0, 0}, std::pair{1, 2}, std::pair{2, 1}})
    for (const bool kin : {false, true}) {
      const shell a = shell_a(la), b = shell_b(lb);
      const int block = (2 * la + 1) * (2 * lb + 1);
      const auto k0 = kin ? kinetic(0) : overlap(0);
      const auto k1 = kin ? kinetic(1) : overlap(1);
      const auto d1 = run(k1, a, b, 3), d2 = run(kin ? kinetic(2) : overlap(2), a, b, 6);
      const double h = 1e-4;
      auto shifted = [&](int axis, double step) {
        shell s = a;
        s.at[axis] += step;
        return s;
      };
      double worst1 = 0, worst2 = 0, largest = 0;
      for (int d = 0; d < 3; ++d) {
        const auto plus = run(k0, shifted(d, h), b, 1), minus = run(k0, shifted(d, -h), b, 1);
        for (int e = 0; e < block; ++e) {
          worst1 = std::max(worst1, std::abs(d1[d * block + e] - (plus[e] - minus[e]) / (2 * h)));
          largest = std::max(largest, std::abs(d1[d * block + e]));
        }
      }
      // xx, xy, yy, xz, yz, zz: the derivative along e of the first derivative along d.
      const int dd[6] = {0, 0, 1, 0, 1, 2}, ee[6] = {0, 1, 1, 2, 2, 2};
      for (int c = 0; c < 6; ++c) {
        const auto plus = run(k1, shifted(ee[c], h), b, 3),
                   minus = run(k1, shifted(ee[c], -h), b, 3);
        for (int e = 0; e < block; ++e)
          worst2 = std::max(
              worst2, std::abs(d2[c * block + e] -
                               (plus[dd[c] * block + e] - minus[dd[c] * block + e]) / (2 * h)));
      }
      EXPECT_LT(worst1, 1e-8 * std::max(1.0, largest)) << la << " " << lb << " kinetic " << kin;
      EXPECT_LT(worst2, 1e-7 * std::max(1.0, largest)) << la << " " << lb << " kinetic " << kin;
    }
}

// One centre: no pair is screened and the first derivatives of two s functions vanish; the
// moment kernel's first component is the overlap.
TEST_F(int1e_nddo, SameCentreAndMoments) {
  shell a = shell_a(0), b = shell_b(0);
  b.at = a.at;
  const auto d1 = run(overlap(1), a, b, 3), t1 = run(kinetic(1), a, b, 3);
  for (int d = 0; d < 3; ++d) {
    EXPECT_NEAR(d1[d], 0.0, 1e-15);
    EXPECT_NEAR(t1[d], 0.0, 1e-15);
  }
  const shell p = shell_a(1), q = shell_b(2);
  const auto S = run(overlap(0), p, q, 1), M = run(moments(), p, q, 10);
  for (std::size_t e = 0; e < S.size(); ++e) EXPECT_DOUBLE_EQ(M[e], S[e]);
}

// A single pair with g = a b R^2 / p = 40: skipped under the threshold 1e-15 (cut-off 34.54),
// kept with threshold 0 (cut-off 50); g = 34 is kept under both.
TEST_F(int1e_nddo, CutOff) {
  auto pair_at = [](double g) {
    shell a{{1.0}, {1.0}, 0, {0, 0, 0}}, b{{1.0}, {1.0}, 0, {0, 0, std::sqrt(2 * g)}};
    return std::pair{a, b};
  };
  const auto [a40, b40] = pair_at(40.0);
  EXPECT_EQ(run(overlap(0, 1e-15), a40, b40, 1)[0], 0.0);
  EXPECT_GT(run(overlap(0, 0.0), a40, b40, 1)[0], 0.0);
  const auto [a34, b34] = pair_at(34.0);
  EXPECT_GT(run(overlap(0, 1e-15), a34, b34, 1)[0], 0.0);
  const double expected = std::pow(std::numbers::pi / 2, 1.5) * std::exp(-34.0);
  EXPECT_NEAR(run(overlap(0, 1e-15), a34, b34, 1)[0], expected, 1e-12 * expected);
}

} // namespace
} // namespace molvane
