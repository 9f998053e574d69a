// The AO-to-MO transformation of the stored integrals against the libint2 (Debian libint2-dev
// 2.7.2) tensor transformed here with a random orthonormal C: the first-quarter, full and pair
// records of water/cc-pVDZ and of one atom with one d shell, for MO counts that are not a
// multiple of the node count (a node without MOs on three processes), in one pass (mb = count)
// and in one pass per MO (mb = 1, the pool cut down); the back-transformation as the adjoint of
// the forward one, and a zero half density leaving the record as it was; the Lagrangian of a
// half density (its derivative in the coefficients) against the contraction with the libint2
// tensor. On 1, 2 and 3 processes; every node checks its own slots.
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/sint_transform.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/integrals/libint_basis.h"
#include "tests/integrals/random_orbitals.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;
using testing::random_orthonormal;

class SintTransform : public testing::store_test {};

constexpr double tau = 1e-14;

std::size_t pair_index(int a, int b) {
  return a >= b ? std::size_t(a) * (a + 1) / 2 + b : std::size_t(b) * (b + 1) / 2 + a;
}

// The references from the libint2 tensor: first quarter (mu nu | lambda j), full (mu o|lambda j)
// and pair (mu nu|o j) for the MOs first .. first + count - 1.
struct references {
  int n, count;
  std::vector<double> quarter; // [j][lambda][pair]
  std::vector<double> full;    // [j][o][lambda][mu]
  std::vector<double> pair;    // [j][o][pair]
  double scale = 0;
};

references transformed(const basis_record& basis, const std::vector<double>& C, int first,
                       int count) {
  const int n = basis.nbasis;
  const std::size_t P = std::size_t(n) * (n + 1) / 2;
  std::vector<double> t;
  {
    libint_test::libint_session session;
    t = libint_test::libint_eri_tensor(basis);
  }
  auto eri = [&](int p, int q, int r, int s) {
    return t[((std::size_t(p) * n + q) * n + r) * n + s];
  };
  auto c = [&](int mu, int mo) { return C[std::size_t(first + mo) * n + mu]; };
  references R{n, count, {}, {}, {}};
  R.quarter.assign(count * n * P, 0.0);
  // Half: (mu nu|lambda j) over all mu, nu.
  std::vector<double> half(std::size_t(count) * n * n * n);
  for (int j = 0; j < count; ++j)
    for (int mu = 0; mu < n; ++mu)
      for (int nu = 0; nu < n; ++nu)
        for (int l = 0; l < n; ++l) {
          double s = 0;
          for (int g = 0; g < n; ++g) s += eri(mu, nu, l, g) * c(g, j);
          half[((std::size_t(j) * n + l) * n + mu) * n + nu] = s;
          if (nu <= mu) R.quarter[(std::size_t(j) * n + l) * P + pair_index(mu, nu)] = s;
        }
  R.full.assign(std::size_t(count) * count * n * n, 0.0);
  R.pair.assign(std::size_t(count) * count * P, 0.0);
  for (int j = 0; j < count; ++j)
    for (int o = 0; o < count; ++o)
      for (int l = 0; l < n; ++l)
        for (int mu = 0; mu < n; ++mu) {
          double f = 0, p = 0;
          for (int nu = 0; nu < n; ++nu) {
            f += half[((std::size_t(j) * n + l) * n + mu) * n + nu] * c(nu, o);
            // (mu l|o j) for the pair record: sum over lambda of (mu l'|lambda j) C[lambda][o].
            p += half[((std::size_t(j) * n + nu) * n + mu) * n + l] * c(nu, o);
          }
          R.full[((std::size_t(j) * count + o) * n + l) * n + mu] = f;
          if (l <= mu) R.pair[(std::size_t(j) * count + o) * P + pair_index(mu, l)] = p;
        }
  for (double x : R.full) R.scale = std::max(R.scale, std::fabs(x));
  for (double x : R.quarter) R.scale = std::max(R.scale, std::fabs(x));
  return R;
}

// This node's slots of the three records against the references, relative to their largest.
void expect_records(const references& R) {
  const int n = R.n, count = R.count, nodes = mp_nodes(), node = mp_node();
  const std::size_t P = std::size_t(n) * (n + 1) / 2, nn = std::size_t(n) * n;
  const int slots = (count + nodes - node - 1) / nodes;
  EXPECT_EQ(dic_size("R1"), std::int64_t(8 * P * n * slots));
  EXPECT_EQ(dic_size("RF"), std::int64_t(8 * nn * count * slots));
  EXPECT_EQ(dic_size("RP"), std::int64_t(8 * P * count * slots));
  double worst = 0;
  for (int u = 0; u < slots; ++u) {
    const int j = u * nodes + node;
    std::vector<double> q(n * P), f(nn * count), p(P * count);
    dic_read("R1", std::int64_t(8 * u * n * P), q.data(), std::int64_t(8 * q.size()));
    dic_read("RF", std::int64_t(8 * u * nn * count), f.data(), std::int64_t(8 * f.size()));
    dic_read("RP", std::int64_t(8 * u * P * count), p.data(), std::int64_t(8 * p.size()));
    for (std::size_t x = 0; x < q.size(); ++x)
      worst = std::max(worst, std::fabs(q[x] - R.quarter[j * n * P + x]));
    for (std::size_t x = 0; x < f.size(); ++x)
      worst = std::max(worst, std::fabs(f[x] - R.full[j * nn * count + x]));
    for (std::size_t x = 0; x < p.size(); ++x)
      worst = std::max(worst, std::fabs(p[x] - R.pair[j * P * count + x]));
  }
  EXPECT_LE(worst, 1e-12 * R.scale) << "largest " << R.scale;
}

// The pool cut down so that the transformations take batches of one MO; released with it.
class one_mo_batches {
public:
  one_mo_batches(const basis_record& basis, int count, std::int64_t buffer_words) {
    const int ns = basis.shells, n = basis.nbasis;
    std::vector<std::int64_t> off(std::size_t(ns) * ns * (ns + 1) / 2 + 1);
    std::vector<std::int32_t> size(ns);
    sint_pair_index_offsets(off.data(), size.data(), basis.shell_first_block, ns);
    const std::int64_t per_mo = off.back();
    const std::int64_t keep =
        8 * (sint_transform_pool_words(n, count, per_mo, buffer_words, 1) + per_mo / 2);
    ballast_ = mem_alloc(mem_available() - keep);
  }
  ~one_mo_batches() { mem_free(ballast_); }
  one_mo_batches(const one_mo_batches&) = delete;
  one_mo_batches& operator=(const one_mo_batches&) = delete;

private:
  void* ballast_;
};

struct transform_case {
  const char* label;
  std::vector<int> z;
  std::vector<double> xyz;
  std::string basis;
  int first, count;
};

TEST_F(SintTransform, RecordsAgainstTheLibintTensor) {
  const std::string d_shell = "$basis\n 8 1\n  2 2\n   1.3 0.6\n   0.4 0.5\n$end\n";
  const transform_case cases[] = {
      {"water, 5 MOs", water_z, water_xyz, library_basis("cc-pvdz.in", false), 3, 5},
      {"water, 2 MOs", water_z, water_xyz, library_basis("cc-pvdz.in", false), 0, 2},
      {"one d shell", {8}, {0.1, 0.2, -0.3}, d_shell, 0, 5},
  };
  for (const transform_case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::reset_store();
    system s = make_system(c.z, c.xyz, c.basis);
    const int n = s.n();
    const std::vector<double> C = random_orthonormal(n, 7);
    if (mp_master()) testing::write_doubles("C", C);
    testing::capture_stdout(
        [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); });
    const references R = transformed(*s.basis, C, c.first, c.count);
    sint_transform_nnnj("R1", "VNNNN", "C", n, c.first, c.count);
    sint_transform_second("RF", "RP", "R1", "C", n, c.first, c.count);
    expect_records(R);
    // One MO per pass.
    dic_free("RP");
    dic_free("RF");
    dic_free("R1");
    {
      const one_mo_batches cut(*s.basis, c.count, eri_record_buffer_units);
      sint_transform_nnnj("R1", "VNNNN", "C", n, c.first, c.count);
    }
    sint_transform_second("RF", "RP", "R1", "C", n, c.first, c.count);
    expect_records(R);
  }
}

// Every value of this node's record, in record order.
std::vector<double> values_of(const char* record) {
  std::vector<double> v;
  eri_record_scan(record, eri_record_kind::ordinary,
                  [&](const eri_record_block& b) { v.insert(v.end(), b.values, b.values + b.n); });
  return v;
}

std::vector<unsigned char> bytes_of(const char* record) {
  std::vector<unsigned char> b(static_cast<std::size_t>(dic_size(record)));
  dic_read(record, 0, b.data(), std::int64_t(b.size()));
  return b;
}

// <T x, y> over the packed vectors (off-diagonal pairs twice) equals the sum over the stored
// values of x T+(y), for x the integrals and y a random half density; a zero half density
// changes no byte.
TEST_F(SintTransform, BackTransformationIsTheAdjoint) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n(), first = 1, count = 5, nodes = mp_nodes(), node = mp_node();
  const std::size_t P = std::size_t(n) * (n + 1) / 2;
  const int slots = (count + nodes - node - 1) / nodes;
  if (mp_master()) testing::write_doubles("C", random_orthonormal(n, 9));
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); });
  sint_transform_nnnj("R1", "VNNNN", "C", n, first, count);
  // y: random in every slot of this node (seeded by the MO), zero in "Y0".
  std::vector<double> y(P * n * slots), tx(y.size()), zero(y.size(), 0.0);
  for (int u = 0; u < slots; ++u) {
    std::mt19937 gen(100 + u * nodes + node);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (std::size_t x = 0; x < P * n; ++x) y[u * P * n + x] = d(gen);
  }
  dic_alloc("Y", std::int64_t(8 * y.size()));
  dic_alloc("Y0", std::int64_t(8 * y.size()));
  if (!y.empty()) {
    dic_write("Y", 0, y.data(), std::int64_t(8 * y.size()));
    dic_write("Y0", 0, zero.data(), std::int64_t(8 * y.size()));
    dic_read("R1", 0, tx.data(), std::int64_t(8 * tx.size()));
  }
  double left = 0;
  for (std::size_t b = 0; b < std::size_t(n) * slots; ++b)
    for (int mu = 0; mu < n; ++mu)
      for (int nu = 0; nu <= mu; ++nu) {
        const std::size_t x = b * P + pair_index(mu, nu);
        left += (mu == nu ? 1 : 2) * tx[x] * y[x];
      }
  const std::vector<double> x = values_of("VNNNN");
  const std::int64_t size = dic_size("VNNNN");
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "one MO per pass" : "one pass");
    dic_copy("Z", "VNNNN", 0, 0, size);
    eri_record_rewrite("Z", eri_record_kind::ordinary, 0, [](const eri_record_block& b, double* v) {
      for (std::int64_t e = 0; e < b.n; ++e) v[e] = 0.0;
    });
    {
      std::optional<one_mo_batches> small;
      if (cut) small.emplace(*s.basis, count, eri_record_rewrite_units);
      sint_backtransform_density("Y", "Z", "C", n, first, count);
    }
    const std::vector<double> z = values_of("Z");
    double right = 0;
    for (std::size_t e = 0; e < x.size(); ++e) right += x[e] * z[e];
    double sums[2] = {left, right};
    mp(sums, 2, mp_double, 0, '+');
    if (mp_master()) {
      EXPECT_NEAR(sums[1], sums[0], 1e-12 * std::fabs(sums[0])) << sums[0];
    }
    dic_free("Z");
  }
  // A zero half density leaves the integral record as it was.
  const std::vector<unsigned char> before = bytes_of("VNNNN");
  sint_backtransform_density("Y0", "VNNNN", "C", n, first, count);
  EXPECT_EQ(bytes_of("VNNNN"), before);
}

// W(sigma, first + j) += sum (mu nu|lambda sigma) y_j(mu nu, lambda) over every ordered mu, nu,
// against the libint2 tensor, added to what W held (in one pass and one MO per pass).
TEST_F(SintTransform, LagrangianAgainstTheDenseContraction) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n(), first = 2, count = 4, nodes = mp_nodes(), node = mp_node();
  const std::size_t P = std::size_t(n) * (n + 1) / 2, nn = std::size_t(n) * n;
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); });
  std::vector<double> t;
  {
    libint_test::libint_session session;
    t = libint_test::libint_eri_tensor(*s.basis);
  }
  // y_j on every node (seeded by the MO); each node stores its own slots.
  std::vector<double> y(count * n * P);
  for (int j = 0; j < count; ++j) {
    std::mt19937 gen(300 + j);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (std::size_t x = 0; x < n * P; ++x) y[j * n * P + x] = d(gen);
  }
  const int slots = (count + nodes - node - 1) / nodes;
  dic_alloc("Y", std::int64_t(8 * P * n * slots));
  for (int j = node; j < count; j += nodes)
    dic_write("Y", std::int64_t(8 * (j / nodes) * n * P), y.data() + j * n * P,
              std::int64_t(8 * n * P));
  std::vector<double> start(nn);
  for (std::size_t x = 0; x < nn; ++x) start[x] = 0.01 * double(x % 7);
  std::vector<double> want = start;
  double scale = 0;
  for (int j = 0; j < count; ++j)
    for (int sg = 0; sg < n; ++sg) {
      double w = 0;
      for (int mu = 0; mu < n; ++mu)
        for (int nu = 0; nu < n; ++nu)
          for (int l = 0; l < n; ++l)
            w += t[((std::size_t(mu) * n + nu) * n + l) * n + sg] *
                 y[(std::size_t(j) * n + l) * P + pair_index(mu, nu)];
      want[std::size_t(first + j) * n + sg] += w;
      scale = std::max(scale, std::fabs(w));
    }
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "one MO per pass" : "one pass");
    if (mp_master()) testing::write_doubles("W", start);
    {
      std::optional<one_mo_batches> small;
      if (cut) small.emplace(*s.basis, count, eri_record_buffer_units);
      sint_lagrangian_density("Y", "VNNNN", "W", n, first, count);
    }
    if (mp_master()) {
      std::vector<double> w(nn);
      dic_read("W", 0, w.data(), std::int64_t(8 * nn));
      double worst = 0;
      for (std::size_t x = 0; x < nn; ++x) worst = std::max(worst, std::fabs(w[x] - want[x]));
      EXPECT_LE(worst, 1e-12 * scale) << "largest " << scale;
    }
  }
}

} // namespace
} // namespace molvane
