// Integrals transformed to occupied-orbital pairs without stored AO integrals, and the weighted
// contraction of a stored record: every stored block against a dense contraction of the libint2
// tensor, the set of blocks and the header counts (the same on 1, 2 and 3 processes), one
// occupied orbital, a node without pairs, the room check; the stored contraction against the
// libint2 tensor; the two quarter transformations against plain loops.
#include "integrals/two_electron/eri_mo_pairs.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/integrals/libint_basis.h"
#include "tests/integrals/random_orbitals.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;
using i64 = std::int64_t;

class EriMoPairs : public testing::store_test {};

constexpr double tau = 1e-12;

// Ethanol (bohr), no symmetry.
const std::vector<int> ethanol_z = {6, 6, 8, 1, 1, 1, 1, 1, 1};
const std::vector<double> ethanol_xyz = {
    1.88975, -0.18413, 0.02663,  4.75138, -0.17699, 0.03829,  5.66153, -0.24287, 2.56154,
    1.16258, -0.15300, -1.90745, 1.14898, 1.45898,  1.04292,  1.16133, -1.86553, 0.98794,
    5.49067, 1.51617,  -0.89057, 5.48230, -1.83657, -0.95371, 5.01994, 1.24882,  3.42155};

// Dense (mu i | nu j) at ((i O + j) N + mu) N + nu, from the full AO tensor.
std::vector<double> dense_pairs(const basis_record& basis, const std::vector<double>& C, int O) {
  std::vector<double> t;
  {
    libint_test::libint_session session;
    t = libint_test::libint_eri_tensor(basis);
  }
  const i64 N = basis.nbasis;
  // H(mu, gamma, nu, j) = sum_delta (mu gamma | nu delta) C(delta, j)
  std::vector<double> H(N * N * N * O, 0.0);
  for (i64 x = 0; x < N * N * N; ++x)
    for (i64 d = 0; d < N; ++d) {
      const double v = t[x * N + d];
      for (int j = 0; j < O; ++j) H[x * O + j] += v * C[d * O + j];
    }
  std::vector<double> K(i64{O} * O * N * N, 0.0);
  for (i64 mu = 0; mu < N; ++mu)
    for (i64 g = 0; g < N; ++g)
      for (i64 nu = 0; nu < N; ++nu)
        for (int j = 0; j < O; ++j) {
          const double h = H[((mu * N + g) * N + nu) * O + j];
          for (int i = 0; i < O; ++i) K[((i64{i} * O + j) * N + mu) * N + nu] += C[g * O + i] * h;
        }
  return K;
}

struct header {
  i64 blocks, values;
  std::int32_t block_size, shells;
  std::vector<std::int32_t> first, pair_blocks, pair_values;
};

header read_header(const char* record, int S, int O) {
  header h;
  i64 head[2];
  std::int32_t sizes[2];
  dic_read(record, 0, head, sizeof head);
  dic_read(record, 16, sizes, sizeof sizes);
  h.blocks = head[0];
  h.values = head[1];
  h.block_size = sizes[0];
  h.shells = sizes[1];
  h.first.resize(S + 1);
  h.pair_blocks.resize(i64{O} * O);
  h.pair_values.resize(i64{O} * O);
  dic_read(record, 24, h.first.data(), 4 * (S + 1));
  const i64 at = 24 + 4 * i64{S + 1};
  dic_read(record, at, h.pair_blocks.data(), 4 * i64{O} * O);
  dic_read(record, at + 4 * i64{O} * O, h.pair_values.data(), 4 * i64{O} * O);
  return h;
}

struct pair_block {
  int a, b, i, j;
  std::vector<double> values;
};

std::vector<pair_block> read_blocks(const char* record, const basis_record& basis, int O,
                                    i64 count) {
  const int* first = basis.shell_first_block;
  std::vector<pair_block> out;
  i64 at = eri_mo_pairs_data_offset(basis.shells, O);
  for (i64 k = 0; k < count; ++k) {
    std::uint32_t word[2];
    dic_read(record, at, word, 8);
    pair_block p{
        int(word[0] >> 16), int(word[0] & 0xffff), int(word[1] >> 16), int(word[1] & 0xffff), {}};
    const i64 n = i64{first[p.a + 1] - first[p.a]} * (first[p.b + 1] - first[p.b]);
    p.values.resize(n);
    dic_read(record, at + 8, p.values.data(), 8 * n);
    at += 8 * (n + 1);
    out.push_back(std::move(p));
  }
  return out;
}

// Q from the integral step, on every node.
std::vector<double> estimates(int S) {
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "", "", 0, 0, 0, 1e-14); });
  return testing::shared_doubles("QNN", std::size_t(S) * (S + 1) / 2);
}

// The first O columns of an N x N column-major matrix as N x O rows (orbital fastest).
std::vector<double> occupied_rows(const std::vector<double>& C, int N, int O) {
  std::vector<double> rows(std::size_t(N) * O);
  for (int mu = 0; mu < N; ++mu)
    for (int i = 0; i < O; ++i) rows[std::size_t(mu) * O + i] = C[std::size_t(i) * N + mu];
  return rows;
}

struct pairs_case {
  const char* label;
  std::vector<int> z;
  std::vector<double> xyz;
  std::string basis;
  int occupied;
};

TEST_F(EriMoPairs, BlocksAgainstTheLibintTensor) {
  const pairs_case cases[] = {
      {"water/cc-pVDZ, 5 orbitals", water_z, water_xyz, library_basis("cc-pvdz.in", false), 5},
      {"water/cc-pVDZ, 1 orbital", water_z, water_xyz, library_basis("cc-pvdz.in", false), 1},
      {"ethanol/STO-3G, 13 orbitals", ethanol_z, ethanol_xyz, library_basis("sto-3g.in", false),
       13},
  };
  for (const pairs_case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::reset_store();
    system s = make_system(c.z, c.xyz, c.basis);
    const basis_record& basis = *s.basis;
    const int N = s.n(), S = basis.shells, A = basis.atoms, O = c.occupied;
    const int nodes = mp_nodes(), node = mp_node();
    const std::vector<double> C = occupied_rows(testing::random_orthonormal(N, 11), N, O);
    const std::vector<double> Q = estimates(S);
    std::vector<std::int32_t> plan(std::size_t(A) * (A + 1) / 2);
    for (std::size_t p = 0; p < plan.size(); ++p) plan[p] = std::int32_t(p % nodes);
    const i64 most_blocks = i64{S} * (S + 1) / 2 * O * O;
    dic_alloc("Ronon", eri_mo_pairs_bytes(S, O, most_blocks, most_blocks * 25));
    std::vector<i64> blocks(nodes, 7), values(nodes, 5);
    eri_transform_mo_pairs("Ronon", basis, C, O, Q, plan, blocks, values, tau);

    const header h = read_header("Ronon", S, O);
    EXPECT_EQ(h.shells, S);
    EXPECT_EQ(h.block_size, (2 * basis.lmax + 1) * (2 * basis.lmax + 1));
    EXPECT_EQ(h.first.back(), N);
    EXPECT_EQ(blocks[node], 7 + h.blocks);
    EXPECT_EQ(values[node], 5 + h.values);
    const std::vector<pair_block> got = read_blocks("Ronon", basis, O, h.blocks);
    const std::vector<double> K = dense_pairs(basis, C, O);
    const int* first = basis.shell_first_block;
    std::vector<i64> pair_blocks(i64{O} * O, 0), pair_values(i64{O} * O, 0);
    std::vector<char> seen(std::size_t(S) * S * O * O, 0);
    double worst = 0, largest = 0;
    i64 value_sum = 0;
    for (const pair_block& p : got) {
      ASSERT_GE(p.a, p.b);
      ASSERT_LT(p.a, S);
      ASSERT_LT(p.i, O);
      ASSERT_LT(p.j, O);
      const std::size_t key = ((std::size_t(p.a) * S + p.b) * O + p.i) * O + p.j;
      EXPECT_FALSE(seen[key]) << "block stored twice";
      seen[key] = 1;
      const int nb = first[p.b + 1] - first[p.b];
      double big = 0;
      for (std::size_t x = 0; x < p.values.size(); ++x) {
        const int mu = first[p.a] + int(x) / nb, nu = first[p.b] + int(x) % nb;
        const double ref = K[((i64{p.i} * O + p.j) * N + mu) * N + nu];
        worst = std::max(worst, std::abs(p.values[x] - ref));
        big = std::max(big, std::abs(p.values[x]));
      }
      EXPECT_GT(big, tau);
      largest = std::max(largest, big);
      pair_blocks[i64{p.i} * O + p.j] += 1;
      pair_values[i64{p.i} * O + p.j] += i64(p.values.size());
      value_sum += i64(p.values.size());
    }
    EXPECT_LT(worst, 1e-10);
    EXPECT_EQ(value_sum, h.values);
    for (i64 x = 0; x < i64{O} * O; ++x) {
      EXPECT_EQ(pair_blocks[x], h.pair_blocks[x]);
      EXPECT_EQ(pair_values[x], h.pair_values[x]);
    }
    // Every block of the dense reference clearly above the threshold is stored on some node,
    // and nowhere twice: the union over the nodes is the same set whatever the node count.
    std::vector<double> present(seen.begin(), seen.end());
    mp_sum(present.data(), i64(present.size()));
    mp_bcast(present.data(), i64(present.size()));
    i64 expected = 0, missing = 0, doubled = 0;
    for (int a = 0; a < S; ++a)
      for (int b = 0; b <= a; ++b)
        for (int i = 0; i < O; ++i)
          for (int j = 0; j < O; ++j) {
            double big = 0;
            for (int mu = first[a]; mu < first[a + 1]; ++mu)
              for (int nu = first[b]; nu < first[b + 1]; ++nu)
                big = std::max(big, std::abs(K[((i64{i} * O + j) * N + mu) * N + nu]));
            const double n = present[((std::size_t(a) * S + b) * O + i) * O + j];
            if (n > 1) ++doubled;
            if (big > 2 * tau) {
              ++expected;
              if (n < 1) ++missing;
            }
          }
    EXPECT_GT(expected, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    if (O == 1) {
      EXPECT_EQ(h.pair_blocks[0], h.blocks);
    }
    // (i, j) and (j, i) are both there for some shell pair.
    if (O > 1) {
      bool both = false;
      for (const pair_block& p : got)
        if (p.i != p.j && seen[((std::size_t(p.a) * S + p.b) * O + p.j) * O + p.i]) both = true;
      EXPECT_TRUE(both || h.blocks == 0);
    }
  }
}

// Water/cc-pVDZ with O random orthonormal occupied orbitals and the integral step's estimates.
struct water_case {
  system s;
  int O;
  std::vector<double> C, Q;
  explicit water_case(int occupied)
      : s(make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false))), O(occupied),
        C(occupied_rows(testing::random_orthonormal(s.n(), 5), s.n(), occupied)),
        Q(estimates(s.basis->shells)) {}
};

// A plan that gives this node nothing leaves a header with zero counts and no blocks.
TEST_F(EriMoPairs, NodeWithoutPairsWritesAnEmptyHeader) {
  const water_case w(3);
  const basis_record& basis = *w.s.basis;
  const int S = basis.shells, O = w.O, nodes = mp_nodes();
  const std::vector<double>&C = w.C, &Q = w.Q;
  // Every atom pair to a node that does not run (with one process: node 1).
  std::vector<std::int32_t> plan(6, nodes == 1 ? 1 : nodes - 1);
  dic_alloc("Ronon", eri_mo_pairs_bytes(S, O, 4000, 100000));
  std::vector<i64> blocks(nodes, 0), values(nodes, 0);
  if (mp_node() == nodes - 1 && nodes > 1) {
    eri_transform_mo_pairs("Ronon", basis, C, O, Q, plan, blocks, values, tau);
    EXPECT_GT(blocks[mp_node()], 0);
    return;
  }
  eri_transform_mo_pairs("Ronon", basis, C, O, Q, plan, blocks, values, tau);
  const header h = read_header("Ronon", S, O);
  EXPECT_EQ(h.blocks, 0);
  EXPECT_EQ(h.values, 0);
  EXPECT_EQ(blocks[mp_node()], 0);
  for (std::int32_t x : h.pair_blocks) EXPECT_EQ(x, 0);
  for (std::int32_t x : h.pair_values) EXPECT_EQ(x, 0);
}

// A record too small for this node's blocks stops, naming the record, before writing past it.
TEST_F(EriMoPairs, RecordWithoutRoomStops) {
  const water_case w(5);
  const basis_record& basis = *w.s.basis;
  const int S = basis.shells, O = w.O, nodes = mp_nodes();
  const std::vector<double>&C = w.C, &Q = w.Q;
  std::vector<std::int32_t> plan(6);
  for (std::size_t p = 0; p < plan.size(); ++p) plan[p] = std::int32_t(p % nodes);
  dic_alloc("Ronon", eri_mo_pairs_bytes(S, O, 1, 0));
  dic_alloc("after", 64);
  const std::vector<unsigned char> before(64, 0);
  dic_write("after", 0, before.data(), 64);
  std::vector<i64> blocks(nodes, 0), values(nodes, 0);
  EXPECT_FATAL(eri_transform_mo_pairs("Ronon", basis, C, O, Q, plan, blocks, values, tau),
               "MO-pair record Ronon");
  std::vector<unsigned char> after(64, 1);
  dic_read("after", 0, after.data(), 64);
  EXPECT_EQ(after, before);
}

// Inputs the record cannot hold or the arrays do not cover stop with a message before any block.
TEST_F(EriMoPairs, RefusedInputs) {
  const std::string basis_text = "$basis\n 1 1\n  0 1\n   1.0 1.0\n$end\n";
  system s = make_system({1}, {0.0, 0.0, 0.0}, basis_text);
  const basis_record& basis = *s.basis;
  const int nodes = mp_nodes();
  const std::vector<double> Q = {1.0};
  const std::vector<std::int32_t> plan = {0};
  std::vector<i64> blocks(nodes, 0), values(nodes, 0);
  struct refusal {
    const char* label;
    int occupied;
    std::size_t plan_size;
    const char* text;
  };
  for (const refusal& r : {refusal{"no orbitals", 0, 1, "0 occupied orbitals given"},
                           refusal{"65536 orbitals", 65536, 1, "65536 occupied orbitals given"},
                           refusal{"short plan", 1, 0, "shorter than the basis"}}) {
    SCOPED_TRACE(r.label);
    const std::vector<double> C(std::max(r.occupied, 1), 0.5);
    EXPECT_FATAL(eri_transform_mo_pairs("Ronon", basis, C, r.occupied, Q,
                                        std::span(plan).first(r.plan_size), blocks, values, tau),
                 r.text);
  }
  EXPECT_FALSE(dic_exists("Ronon"));
  EXPECT_FATAL(eri_transform_mo_pairs("Ronon", basis, std::vector<double>{1.0}, 1, Q, plan, blocks,
                                      values, tau),
               "must exist before");
}

// The weighted contraction of the stored record with the integrals recomputed equals
// sum w v (ij|kl) over the stored values v, with the integrals from libint2.
TEST_F(EriMoPairs, StoredContractAgainstTheLibintTensor) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const basis_record& basis = *s.basis;
  const int N = s.n();
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", "", 0, 0, 0, 1e-14); });
  std::vector<double> t;
  {
    libint_test::libint_session session;
    t = libint_test::libint_eri_tensor(basis);
  }
  const int* first = basis.shell_first_block;
  double expected = 0;
  eri_record_scan("VNNNN", eri_record_kind::ordinary, [&](const eri_record_block& b) {
    const int nj = first[b.j + 1] - first[b.j], nk = first[b.k + 1] - first[b.k];
    const int nl = first[b.l + 1] - first[b.l];
    const double w = eri_weight_unique(b.i, b.j, b.k, b.l);
    for (i64 x = 0; x < b.n; ++x) {
      const i64 d = x % nl, c = x / nl % nk, bb = x / nl / nk % nj, a = x / nl / nk / nj;
      const i64 p = first[b.i] + a, q = first[b.j] + bb, r = first[b.k] + c, u = first[b.l] + d;
      expected += w * b.values[x] * t[((p * N + q) * N + r) * N + u];
    }
  });
  mp_sum(&expected, 1);
  mp_bcast(&expected, 1);
  double got = 0;
  const std::string out =
      testing::capture_stdout([&] { got = eri_stored_contract("VNNNN", basis, 1e-14); });
  EXPECT_GT(expected, 1.0);
  EXPECT_NEAR(got, expected, 1e-11 * expected);
}

// The two quarter transformations against their formulas on random arrays of unequal sizes,
// with r = 1 (plain dot products) among them; both only add.
TEST_F(EriMoPairs, QuarterTransformationsAgainstLoops) {
  struct sizes {
    int c, n, c2, c3, r;
  };
  for (const sizes z : {sizes{3, 2, 5, 4, 3}, sizes{1, 3, 2, 2, 1}, sizes{5, 1, 3, 2, 4}}) {
    SCOPED_TRACE(::testing::Message()
                 << z.c << " " << z.n << " " << z.c2 << " " << z.c3 << " " << z.r);
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-1, 1);
    auto random = [&](i64 size) {
      std::vector<double> v(size);
      for (double& x : v) x = u(gen);
      return v;
    };
    const std::vector<double> I = random(i64{z.c} * z.n * z.c2 * z.c3);
    const std::vector<double> C1 = random(i64{z.c} * z.r);
    std::vector<double> half = random(i64{z.r} * z.c2 * z.n * z.c3);
    std::vector<double> want = half;
    for (int i = 0; i < z.c3; ++i)
      for (int j = 0; j < z.n; ++j)
        for (int k = 0; k < z.c2; ++k)
          for (int o = 0; o < z.r; ++o)
            for (int l = 0; l < z.c; ++l)
              want[o + z.r * (k + z.c2 * (j + z.n * i))] +=
                  I[l + z.c * (j + z.n * (k + z.c2 * i))] * C1[l * z.r + o];
    eri_mo_transform_first(half.data(), I.data(), C1.data(), z.c, z.n, z.c2, z.c3, z.r);
    for (std::size_t x = 0; x < want.size(); ++x) EXPECT_NEAR(half[x], want[x], 1e-13);

    // The second on the first's output: its c is the first's n, its n the first's c2, its c2
    // the first's c3.
    const std::vector<double> C2 = random(i64{z.c2} * z.r);
    std::vector<double> out = random(i64{z.c3} * z.n * z.r * z.r);
    std::vector<double> want2 = out;
    for (int a = 0; a < z.c3 * z.n; ++a)
      for (int o2 = 0; o2 < z.r; ++o2)
        for (int o1 = 0; o1 < z.r; ++o1)
          for (int k = 0; k < z.c2; ++k)
            want2[(a * z.r + o2) * z.r + o1] +=
                C2[k * z.r + o2] * half[(i64{a} * z.c2 + k) * z.r + o1];
    eri_mo_transform_second(out.data(), half.data(), C2.data(), z.n, z.c2, z.c3, z.r);
    for (std::size_t x = 0; x < want2.size(); ++x) EXPECT_NEAR(out[x], want2[x], 1e-13);
  }
}

} // namespace
} // namespace molvane
