// The excitation-level kernels of truncated CI(n): the matrix of H - E_ref over levels 0 .. n
// assembled from the kernels on unit vectors against second quantisation (levels up to 4 for
// four holes in four particles), the packed singles and doubles kernels at levels 1 and 2, the
// transposes, the edge levels, the update and the listing.
#include "correlation/ci/cin_kernels.h"
#include "correlation/ci/detci_strings.h"
#include "linalg/eigen.h"
#include "runtime/mem.h"
#include "tests/correlation/cin_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace cin_test;

class CinLevelKernels : public testing::store_test {};

// The largest difference between the kernels' products of the unit vectors over levels 0 .. n
// and the columns of the matrix H (dim x dim, row-major).
double worst_column(const blocks& b, const std::vector<double>& H, const std::vector<i64>& at,
                    int No, int Nv, int n) {
  const std::size_t dim = static_cast<std::size_t>(at.back());
  double worst = 0.0;
  for (std::size_t J = 0; J < dim; ++J) {
    std::vector<double> unit(dim, 0.0);
    unit[J] = 1.0;
    const auto s = level_product(b, unit, at, No, Nv, n);
    for (std::size_t I = 0; I < dim; ++I) worst = std::max(worst, std::abs(s[I] - H[I * dim + J]));
  }
  return worst;
}

TEST_F(CinLevelKernels, HamiltonianAgainstSecondQuantisation) {
  struct shape {
    int No, Nv, n;
  };
  for (const shape sh : {shape{4, 4, 4}, shape{3, 4, 3}, shape{4, 3, 2}, shape{2, 3, 2}}) {
    const int No = sh.No, Nv = sh.Nv, n = sh.n;
    const model m(No + Nv, 31 + No + Nv);
    const blocks b(m, No, Nv);
    std::vector<i64> at;
    const auto H = second_quantised(m, No, level_space(No, Nv, n, at));
    EXPECT_LT(worst_column(b, H, at, No, Nv, n), 1e-12)
        << "No = " << No << ", Nv = " << Nv << ", n = " << n;
  }
}

// The kernels split their scratch into batches when the pool is short, and with eight holes
// the hole-string terms go row by row: a product over levels 0 .. 4 on a random vector is the
// same with a few tens of kilobytes of free pool as with plenty.
TEST_F(CinLevelKernels, ShortPoolGivesTheSameProduct) {
  struct shape {
    int No, Nv;
    i64 left[2]; // bytes of free pool
  };
  for (const auto& [No, Nv, lefts] :
       {shape{4, 8, {48 << 10, 30 << 10}}, shape{8, 4, {400 << 10, 250 << 10}}}) {
    const int n = 4;
    const model m(No + Nv, 17);
    const blocks b(m, No, Nv);
    std::vector<i64> at;
    const auto c = random_values(level_space(No, Nv, n, at).size(), 5);
    const auto full = level_product(b, c, at, No, Nv, n);
    for (const i64 left : lefts) {
      void* filler = mem_alloc(mem_available() - left);
      const auto s = level_product(b, c, at, No, Nv, n);
      mem_free(filler);
      double worst = 0.0;
      for (std::size_t i = 0; i < s.size(); ++i) worst = std::max(worst, std::abs(s[i] - full[i]));
      EXPECT_LT(worst, 1e-12) << "No = " << No << ", Nv = " << Nv << ", " << left << " bytes left";
    }
  }
}

// With the zeros of spin orbitals (alpha first in each space, or alpha and beta alternating,
// unequal counts) the kernels group orbitals and pairs by spin and skip zero blocks and zero
// columns: the matrix from unit vectors, and the products of a vector over every M_s sector and
// of one that is zero outside the reference's M_s, equal second quantisation.
TEST_F(CinLevelKernels, SpinOrbitalZerosAndOneSector) {
  struct shape {
    int No, Nv, n;
    bool alternate;
  };
  for (const shape sh : {shape{4, 6, 4, false}, shape{3, 5, 3, true}}) {
    const int No = sh.No, Nv = sh.Nv, n = sh.n, N = No + Nv;
    auto spin = [&](int p) {
      const int q = p < No ? p : p - No, size = p < No ? No : Nv;
      return sh.alternate ? q % 2 : q < (size + 1) / 2 ? 0 : 1;
    };
    model m(N, 41 + N);
    for (int p = 0; p < N; ++p)
      for (int q = 0; q < N; ++q) {
        if (spin(p) != spin(q)) m.f[p * N + q] = 0.0;
        for (int r = 0; r < N; ++r)
          for (int t = 0; t < N; ++t)
            if (spin(p) != spin(q) || spin(r) != spin(t))
              m.eri[((std::size_t(p) * N + q) * N + r) * N + t] = 0.0;
      }
    const blocks b(m, No, Nv);
    std::vector<i64> at;
    const auto space = level_space(No, Nv, n, at);
    const std::size_t dim = space.size();
    const auto H = second_quantised(m, No, space);
    const double worst = worst_column(b, H, at, No, Nv, n);
    EXPECT_LT(worst, 1e-12) << "unit vectors, No = " << No << ", Nv = " << Nv;
    auto alpha = [&](unsigned bits) {
      int count = 0;
      for (int p = 0; p < N; ++p) count += (bits >> p & 1u) && spin(p) == 0;
      return count;
    };
    auto every = random_values(dim, 9);
    auto one_sector = every;
    int zeros = 0;
    for (std::size_t I = 0; I < dim; ++I)
      if (alpha(space[I].bits) != alpha(space[0].bits)) one_sector[I] = 0.0, ++zeros;
    ASSERT_GT(zeros, 0);
    for (const std::vector<double>* c : {&every, &one_sector}) {
      const auto s = level_product(b, *c, at, No, Nv, n);
      double off = 0.0;
      for (std::size_t I = 0; I < dim; ++I) {
        double expected = 0.0;
        for (std::size_t J = 0; J < dim; ++J) expected += H[I * dim + J] * (*c)[J];
        off = std::max(off, std::abs(s[I] - expected));
      }
      EXPECT_LT(off, 1e-12) << (c == &every ? "every sector" : "one sector") << ", No = " << No
                            << ", Nv = " << Nv;
    }
  }
}

// At levels 1 and 2 the level kernels equal the packed ones (no integral at the screening
// threshold in a random model).
TEST_F(CinLevelKernels, PackedKernelsAtLevelsOneAndTwo) {
  const int No = 4, Nv = 5;
  const model m(No + Nv, 3);
  const blocks b(m, No, Nv);
  const i64 nov = i64{No} * Nv, nd = npairs(No) * npairs(Nv);
  const auto c1 = random_values(nov, 1), c2 = random_values(nd, 2);
  using level_kernel = void (*)(double*, const double*, const double*, int, int, int);
  using packed_kernel = void (*)(double*, const double*, const double*, int, int);
  struct same {
    level_kernel level;
    packed_kernel packed;
    const std::vector<double>* block;
    int L;
  };
  for (const same& k : {same{cin_level_oo_term, cin_singles_oo_term, &b.Foo, 1},
                        same{cin_level_vv_term, cin_singles_vv_term, &b.Fvv, 1},
                        same{cin_level_ring_term, cin_singles_ring_term, &b.K, 1},
                        same{cin_level_oo_term, cin_doubles_oo_term, &b.Foo, 2},
                        same{cin_level_vv_term, cin_doubles_vv_term, &b.Fvv, 2},
                        same{cin_level_ring_term, cin_doubles_ring_term, &b.K, 2},
                        same{cin_level_oooo_term, cin_doubles_oooo_term, &b.oooo, 2},
                        same{cin_level_vvvv_term, cin_doubles_vvvv_term, &b.vvvv, 2}}) {
    const auto& c = k.L == 1 ? c1 : c2;
    std::vector<double> x(c.size(), 0.0), y(c.size(), 0.0);
    k.level(x.data(), k.block->data(), c.data(), No, Nv, k.L);
    k.packed(y.data(), k.block->data(), c.data(), No, Nv);
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(x[i] - y[i]));
    EXPECT_LT(worst, 1e-12) << "level " << k.L;
  }
  // Between levels 1 and 2: up = from singles, down = from doubles.
  struct between {
    level_kernel up, down;
    packed_kernel from_singles, from_doubles;
    const std::vector<double>* block;
  };
  for (const between& k :
       {between{cin_level_up1_fov, cin_level_down1_fov, cin_doubles_from_singles_fov,
                cin_singles_from_doubles_fov, &b.Fov},
        between{cin_level_up1_ooov, cin_level_down1_ooov, cin_doubles_from_singles_ooov,
                cin_singles_from_doubles_ooov, &b.ooov},
        between{cin_level_up1_ovvv, cin_level_down1_ovvv, cin_doubles_from_singles_ovvv,
                cin_singles_from_doubles_ovvv, &b.ovvv}}) {
    std::vector<double> up(nd, 0.0), fs(nd, 0.0), down(nov, 0.0), fd(nov, 0.0);
    k.up(up.data(), k.block->data(), c1.data(), No, Nv, 2);
    k.from_singles(fs.data(), k.block->data(), c1.data(), No, Nv);
    k.down(down.data(), k.block->data(), c2.data(), No, Nv, 2);
    k.from_doubles(fd.data(), k.block->data(), c2.data(), No, Nv);
    double worst = 0.0;
    for (i64 i = 0; i < nd; ++i) worst = std::max(worst, std::abs(up[i] - fs[i]));
    for (i64 i = 0; i < nov; ++i) worst = std::max(worst, std::abs(down[i] - fd[i]));
    EXPECT_LT(worst, 1e-12);
  }
  // The doubles update with shift 0 equals the packed one.
  std::vector<double> x(nd, 0.0), y(nd, 0.0);
  cin_level_denominators(x.data(), c2.data(), b.Foo.data(), b.Fvv.data(), 0.0, No, Nv, 2);
  cin_doubles_denominators(y.data(), c2.data(), b.eo.data(), b.ev.data(), No, Nv);
  for (i64 i = 0; i < nd; ++i) EXPECT_NEAR(x[i], y[i], 1e-12 * std::abs(y[i]));
}

// Edge levels: the Fov pair at L = 1 couples the reference; kernels beyond their levels do
// nothing; L = No leaves one hole row on which the oo term is -sum_i Foo[i][i].
TEST_F(CinLevelKernels, EdgeLevels) {
  const int No = 3, Nv = 4;
  const model m(No + Nv, 9);
  const blocks b(m, No, Nv);
  const auto c1 = random_values(i64{No} * Nv, 4);
  double s0 = 0.0, expected = 0.0;
  cin_level_down1_fov(&s0, b.Fov.data(), c1.data(), No, Nv, 1);
  for (std::size_t p = 0; p < c1.size(); ++p) expected += b.Fov[p] * c1[p];
  EXPECT_NEAR(s0, expected, 1e-13);
  const double c0 = 0.7;
  std::vector<double> s1(c1.size(), 0.0);
  cin_level_up1_fov(s1.data(), b.Fov.data(), &c0, No, Nv, 1);
  for (std::size_t p = 0; p < c1.size(); ++p) EXPECT_DOUBLE_EQ(s1[p], c0 * b.Fov[p]);

  std::vector<double> big(64, 1.0), out(64, 0.0);
  for (auto kernel : {cin_level_down1_ooov, cin_level_up1_ooov})
    kernel(out.data(), b.ooov.data(), big.data(), No, Nv, 1);
  for (auto kernel : {cin_level_down1_ovvv, cin_level_up1_ovvv})
    kernel(out.data(), b.ovvv.data(), big.data(), No, Nv, 1);
  for (int L : {0, 1}) {
    cin_level_down2_oovv(out.data(), b.oovv.data(), big.data(), No, Nv, L);
    cin_level_up2_oovv(out.data(), b.oovv.data(), big.data(), No, Nv, L);
    cin_level_oooo_term(out.data(), b.oooo.data(), big.data(), No, Nv, L);
    cin_level_vvvv_term(out.data(), b.vvvv.data(), big.data(), No, Nv, L);
  }
  cin_level_oo_term(out.data(), b.Foo.data(), big.data(), No, Nv, 0);
  cin_level_oo_term(out.data(), b.Foo.data(), big.data(), No, Nv, No + 1);
  for (const double v : out) EXPECT_EQ(v, 0.0);

  const int np = 4; // C(4, 3) particle strings, one hole string at L = No = 3
  const auto c3 = random_values(np, 6);
  std::vector<double> s3(np, 0.0);
  cin_level_oo_term(s3.data(), b.Foo.data(), c3.data(), No, Nv, No);
  const double trace = b.Foo[0] + b.Foo[2] + b.Foo[5];
  for (int p = 0; p < np; ++p) EXPECT_NEAR(s3[p], -trace * c3[p], 1e-13);
}

// The level update stops on a vanishing difference, naming level and strings.
TEST_F(CinLevelKernels, DenominatorStop) {
  const int No = 2, Nv = 2;
  const std::vector<double> Foo{-1.0, 0.0, -0.5}, Fvv{-2.5, 0.0, 1.0};
  std::vector<double> c(4, 0.0), s(4, 1.0);
  cin_level_denominators(c.data(), s.data(), Foo.data(), Fvv.data(), 0.2, No, Nv, 1);
  EXPECT_DOUBLE_EQ(c[1], 1.0 / (0.2 - 1.0 - 1.0));
  EXPECT_FATAL(cin_level_denominators(c.data(), s.data(), Foo.data(), Fvv.data(), 0.0, No, Nv, 2),
               "level 2: orbital-energy difference 0 for holes 1 2, particles 1 2");
}

TEST_F(CinLevelKernels, Listing) {
  // No = 4, Nv = 3, L = 1: hole 1, particle 2 at 1 * 3 + 2; the threshold itself is not listed.
  std::vector<double> c1(12, 0.0);
  c1[1 * 3 + 2] = -0.5;
  c1[0] = 0.01;
  c1[11] = 0.0100001;
  const auto text =
      testing::capture_stdout([&] { cin_print_level_coefficients(c1.data(), 4, 3, 1, 0.01); });
  EXPECT_EQ(text, " |1011 001|  -0.500000\n |1110 001|   0.010000\n");
  const double c0 = 0.98;
  EXPECT_EQ(testing::capture_stdout([&] { cin_print_level_coefficients(&c0, 4, 3, 0, 0.03); }),
            " |1111 000|   0.980000\n");
  EXPECT_EQ(testing::capture_stdout([&] { cin_print_level_coefficients(&c0, 4, 3, 5, 0.03); }), "");
}

// Water/STO-3G with the O 1s frozen (8 occupied and 4 virtual spin orbitals): the lowest
// eigenvalue of the kernels' matrix over levels 0 .. 2 and 0 .. 4 plus the Hartree-Fock energy
// equals psi4 1.3.2 detci's CISD and FCI energies. Orbitals and integrals from psi4
// (tests/correlation/tools/cin_water_psi4.py), whose RHF solution any other converged RHF
// matches up to rotations that leave both energies unchanged.
TEST_F(CinLevelKernels, WaterCisdAndFciAgainstPsi4) {
  std::ifstream in(MOLVANE_CIN_WATER);
  ASSERT_TRUE(in.good());
  std::string line, word;
  int nmo = 0, nocc = 0;
  double e_scf = 0, e_cisd = 0, e_fci = 0;
  std::vector<double> eps;
  std::vector<double> eri;
  auto at = [&](int p, int q, int r, int s) -> double& {
    return eri[((std::size_t(p) * nmo + q) * nmo + r) * nmo + s];
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    if (std::isalpha(static_cast<unsigned char>(line[0]))) {
      fields >> word;
      if (word == "nmo") {
        fields >> nmo >> word >> nocc;
        eri.assign(std::size_t(nmo) * nmo * nmo * nmo, 0.0);
      } else if (word == "scf") {
        fields >> e_scf;
      } else if (word == "cisd") {
        fields >> e_cisd;
      } else if (word == "fci") {
        fields >> e_fci;
      } else if (word == "eps") {
        double e;
        while (fields >> e) eps.push_back(e);
      }
      continue;
    }
    int p, q, r, t;
    double v;
    fields >> p >> q >> r >> t >> v;
    for (const auto [a, b] : {std::pair{p, q}, std::pair{q, p}})
      for (const auto [c, d] : {std::pair{r, t}, std::pair{t, r}})
        at(a, b, c, d) = at(c, d, a, b) = v;
  }
  ASSERT_EQ(nmo, 7);
  ASSERT_EQ(nocc, 5);
  // Active spin orbitals: occupied spatial 1 .. 4, then virtual 5, 6; alpha and beta adjacent.
  const int core = 1, No = 2 * (nocc - core), Nv = 2 * (nmo - nocc), n = No + Nv;
  model m(n, 1);
  auto spatial = [&](int p) { return core + p / 2; };
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) m.f[p * n + q] = p == q ? eps[spatial(p)] : 0.0;
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s)
          m.eri[((std::size_t(p) * n + q) * n + r) * n + s] =
              p % 2 == q % 2 && r % 2 == s % 2 ? at(spatial(p), spatial(q), spatial(r), spatial(s))
                                               : 0.0;
  const blocks b(m, No, Nv);
  for (const auto [levels, expected] : {std::pair{2, e_cisd}, std::pair{4, e_fci}}) {
    std::vector<i64> offsets;
    const int dim = static_cast<int>(level_space(No, Nv, levels, offsets).size());
    std::vector<double> packed_h;
    std::vector<std::vector<double>> columns;
    for (int J = 0; J < dim; ++J) {
      std::vector<double> unit(dim, 0.0);
      unit[J] = 1.0;
      columns.push_back(level_product(b, unit, offsets, No, Nv, levels));
    }
    for (int I = 0; I < dim; ++I)
      for (int J = 0; J <= I; ++J) packed_h.push_back(columns[J][I]);
    std::vector<double> vectors(std::size_t(dim) * dim), values(dim);
    eigen_serial(packed_h.data(), vectors.data(), values.data(), dim);
    EXPECT_NEAR(e_scf + values[0], expected, 1e-10) << "levels 0 .. " << levels;
  }
}

} // namespace
} // namespace molvane
