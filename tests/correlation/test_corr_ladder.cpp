// The AO particle ladder from the stored integrals and the pair-block transforms around it: the
// ladder against the dense contraction of the unfolded integrals (water with an spd basis), with
// the triangular pair list (transposed blocks, the diagonal pair transposed) and the rectangular
// one, in one batch and in batches of two and three pairs (several blocks of one owner in a
// message, and batches that split them); the transforms against dense products, the back
// transform adding to its target, the spin-block twins on rectangular blocks; and the chain
// transform, AO ladder, back-transform against the MO ladder on ci.Rvvvv of motrans_closed.
// On 1, 2 and 3 processes, compared with the one-process run to 1e-12.
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/records/dist_record.h"
#include "correlation/transform/corr_ladder.h"
#include "correlation/transform/corr_stored.h"
#include "correlation/transform/motrans.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using i64 = std::int64_t;
using testing::gather_record;
using testing::put_record;
using testing::test_record;

class CorrLadder : public testing::store_test {};

i64 pair_of(i64 a, i64 b) {
  return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a;
}

// The molecule's integral record and the plain integrals (mu nu|lambda sigma) on every node.
struct integrals {
  eri_store_test::system sys;
  vec u; // eightfold packed
  int n() const { return sys.n(); }
  double operator()(int a, int b, int c, int d) const {
    return u[std::size_t(pair_of(pair_of(a, b), pair_of(c, d)))];
  }
};
integrals water(const std::string& basis) {
  integrals g{
      eri_store_test::make_system(eri_store_test::water_z, eri_store_test::water_xyz, basis)};
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14); });
  corr_unfold_stored_integrals("U", "VNNNN", g.n());
  g.u = testing::shared_doubles("U", static_cast<std::size_t>(corr_unfolded_size(g.n())));
  return g;
}

// K(T)[mu, nu] = sum (mu lambda|nu sigma) T[lambda, sigma], element (r, c) at c n + r.
vec ladder(const integrals& g, const double* T) {
  const int n = g.n();
  vec y(std::size_t(n) * n, 0.0);
  for (int mu = 0; mu < n; ++mu)
    for (int nu = 0; nu < n; ++nu) {
      double s = 0;
      for (int l = 0; l < n; ++l)
        for (int sg = 0; sg < n; ++sg) s += g(mu, l, nu, sg) * T[std::size_t(sg) * n + l];
      y[std::size_t(nu) * n + mu] = s;
    }
  return y;
}
vec transposed(const vec& m, int n) {
  vec t(m.size());
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) t[std::size_t(c) * n + r] = m[std::size_t(r) * n + c];
  return t;
}

// Takes all but `words` of the free pool of this node until it goes out of scope.
struct pool_cut {
  std::optional<mem_array<double>> hold;
  explicit pool_cut(i64 words) {
    const i64 keep = mem_available() / 8 - words;
    if (keep > 0) hold.emplace(keep);
  }
};

TEST_F(CorrLadder, LadderAgainstDenseContraction) {
  testing::cross_run cross("ladder");
  const integrals g = water(eri_store_test::water_spd_basis);
  const int n = g.n(), count = 2;
  const i64 nn = i64{n} * n;
  const int largest = eri_record_read_header("VNNNN").largest;
  struct ladder_case {
    const char* label;
    const char* key; // of the comparison with the one-process run
    int triangular;
    i64 batch;  // pairs per pass, 0: all at once
    int blocks; // per row
  };
  // Four rows: on two and three nodes some owners send several blocks and transposes in one
  // message, and batches of three split the blocks of one owner.
  for (const ladder_case& c :
       {ladder_case{"triangular", "triangular", 1, 0, 3},
        ladder_case{"rectangular", "rectangular", 0, 0, 3},
        ladder_case{"triangular in pairs of two", "triangular_2", 1, 2, 3},
        ladder_case{"rectangular in pairs of two", "rectangular_2", 0, 2, 3},
        ladder_case{"triangular, four rows", "triangular_rows4", 1, 0, 4},
        ladder_case{"triangular, four rows in threes", "triangular_rows4_3", 1, 3, 4}}) {
    SCOPED_TRACE(c.label);
    const int blocks = c.blocks;
    const int rows = c.triangular ? blocks : count;
    const test_record in{"T", static_cast<int>(nn), 1, blocks, rows, 1};
    const test_record out{"Y", static_cast<int>(nn), 1, blocks, rows, 1};
    const vec t = testing::random_values(std::size_t(nn) * blocks * rows, 31);
    put_record(in, t);
    put_record(out, vec(t.size(), -7.0));
    {
      std::optional<pool_cut> cut;
      if (c.batch > 0)
        cut.emplace(2 * c.batch * nn + nn + eri_record_buffer_length(largest) + 8192 + 64);
      corr_ladder_stored_integrals("Y", "T", "VNNNN", blocks, count, c.triangular);
    }
    const vec y = gather_record(out);
    vec want(y.size(), -7.0);
    auto block = [&](vec& v, int l, int i) { return v.begin() + (i64{i} * blocks + l) * nn; };
    for (int i = 0; i < rows; ++i)
      for (int l = 0; l < (c.triangular ? i + 1 : blocks); ++l) {
        const vec k = ladder(g, &t[std::size_t((i64{i} * blocks + l) * nn)]);
        std::copy(k.begin(), k.end(), block(want, l, i));
        if (c.triangular) {
          const vec kt = transposed(k, n);
          std::copy(kt.begin(), kt.end(), block(want, i, l));
        }
      }
    EXPECT_LT(testing::max_difference(y, want), 1e-9 * testing::max_abs(want));
    cross.check(c.key, y, 1e-12);
    dic_free("Y");
    dic_free("T");
  }
}

// Column-major products for the references: A (r x k) B (k x c), with transposes as asked.
vec product(const vec& A, bool ta, const vec& B, bool tb, int r, int k, int c) {
  vec y(std::size_t(r) * c, 0.0);
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) {
      double s = 0;
      for (int x = 0; x < k; ++x) {
        const double a = ta ? A[std::size_t(i) * k + x] : A[std::size_t(x) * r + i];
        const double b = tb ? B[std::size_t(x) * c + j] : B[std::size_t(j) * k + x];
        s += a * b;
      }
      y[std::size_t(j) * r + i] = s;
    }
  return y;
}

TEST_F(CorrLadder, PairBlockTransforms) {
  testing::cross_run cross("pair_blocks");
  const int N = 5, first = 1, mos = 9;
  const vec U1 = testing::random_values(std::size_t(N) * mos, 41);
  const vec U2 = testing::random_values(std::size_t(N) * mos, 43);
  testing::master_write("U1", U1);
  testing::master_write("U2", U2);
  // Columns from..from+count-1 of U.
  auto columns = [&](const vec& U, int from, int count) {
    return vec(U.begin() + i64{N} * from, U.begin() + i64{N} * (from + count));
  };
  struct pair_case {
    const char* label;
    bool spin;
    int B, R, P, Q;
  };
  for (const pair_case& c :
       {pair_case{"closed", false, 2, 2, 3, 3}, pair_case{"spin_blocks", true, 2, 3, 3, 2}}) {
    SCOPED_TRACE(c.label);
    const std::string_view u2 = c.spin ? "U2" : "U1";
    const vec& V2 = c.spin ? U2 : U1;
    const i64 pq = i64{c.P} * c.Q, nn = i64{N} * N;
    const test_record X{"X", c.P, c.Q, c.B, c.R, 1}, Y{"Y", N, N, c.B, c.R, 1};
    const vec x = testing::random_values(std::size_t(pq) * c.B * c.R, 47);
    put_record(X, x);
    put_record(Y, vec(std::size_t(nn) * c.B * c.R, 0.0));
    if (c.spin)
      rec_transform_pair_blocks_u("X", "Y", "U1", "U2", N, first, c.B, c.R, c.P, c.Q);
    else
      rec_transform_pair_blocks("X", "Y", "U1", N, first, c.B, c.P);
    const vec A = columns(U1, first + c.B, c.P), Bm = columns(V2, first + c.R, c.Q);
    const vec y = gather_record(Y);
    vec want, back;
    for (int b = 0; b < c.B * c.R; ++b) {
      const vec xb(x.begin() + b * pq, x.begin() + (b + 1) * pq);
      const vec yb = product(A, false, product(xb, false, Bm, true, c.P, c.Q, N), false, N, c.P, N);
      want.insert(want.end(), yb.begin(), yb.end());
      // The back transform of Y, added twice onto X.
      const vec zb = product(A, true, product(yb, false, Bm, false, N, N, c.Q), false, c.P, N, c.Q);
      for (i64 e = 0; e < pq; ++e) back.push_back(xb[e] + 2 * zb[e]);
    }
    EXPECT_LT(testing::max_difference(y, want), 1e-12 * testing::max_abs(want));
    for (int twice = 0; twice < 2; ++twice)
      if (c.spin)
        rec_back_transform_pair_blocks_u("X", "Y", "U1", u2, N, first, c.B, c.R, c.P, c.Q);
      else
        rec_back_transform_pair_blocks("X", "Y", "U1", N, first, c.B, c.P);
    const vec z = gather_record(X);
    EXPECT_LT(testing::max_difference(z, back), 1e-12 * testing::max_abs(back));
    cross.check(std::string(c.label) + "_forward", y, 1e-12);
    cross.check(std::string(c.label) + "_back", z, 1e-12);
    dic_free("Y");
    dic_free("X");
  }
}

// Transform, AO ladder, back-transform of pair-symmetric doubles t(a,b,i,j) = t(b,a,j,i) equals
// Z(a,b,i,j) = sum_cd (ac|bd) t(c,d,i,j) from ci.Rvvvv ((b c|a d) at row d, [c][a][b]), and so
// does the MO ladder kernel on ci.Rvvvv followed by the pair exchange.
TEST_F(CorrLadder, AoChainEqualsMoLadder) {
  testing::cross_run cross("chain");
  const integrals g = water(eri_store_test::water_spd_basis);
  const int n = g.n(), nc = 1, no = 3, nv = 6;
  testing::master_write("Ca", testing::random_values(std::size_t(n) * n, 53));
  testing::master_write("Fa", testing::random_packed(n, 59));
  for (const char* name : {"ci.Fno", "ci.Fnv", "ci.Foo", "ci.Fvv", "ci.eo", "ci.ev"})
    alloc_dist_record(name, n * n, 1, 1, 0, 1);
  alloc_dist_record("ci.Rnnno", n, -1, n, no, 1);
  alloc_dist_record("ci.Rnnnv", n, -1, n, nv, 1);
  alloc_dist_record("ci.Rnnoo", n, n, no, no, 1);
  alloc_dist_record("ci.Rnono", n, -1, no, no, 1);
  alloc_dist_record("ci.Rnvnv", n, -1, nv, nv, 1);
  alloc_dist_record("ci.Rnooo", n, no, no, no, 1);
  alloc_dist_record("ci.Rnvoo", n, nv, no, no, 1);
  alloc_dist_record("ci.Rnovo", n, nv, no, no, 1);
  alloc_dist_record("ci.Rnvvv", n, nv, nv, nv, 1);
  alloc_dist_record("ci.Roooo", no, no, no, no, 1);
  alloc_dist_record("ci.Rvvoo", nv, nv, no, no, 1);
  alloc_dist_record("ci.Rvovo", nv, nv, no, no, 1);
  alloc_dist_record("ci.Rvvvv", nv, nv, nv, nv, 1);
  testing::node0_output([&] { motrans_closed({}, n, nc, no, nv, 0, 4, 0); });
  const vec R = gather_record({"ci.Rvvvv", nv * nv * nv, 1, 1, nv, 1});
  auto vvvv = [&](int a, int c, int b, int d) { // (ac|bd) = row d, [c][b][a]
    return R[((std::size_t(d) * nv + c) * nv + b) * nv + a];
  };
  // t(a,b,i,j) at row j, block i, b nv + a; pair-symmetric.
  const vec r = testing::random_values(std::size_t(nv) * nv * no * no, 61);
  vec t(r.size());
  auto at = [&](int a, int b, int i, int j) {
    return ((std::size_t(j) * no + i) * nv + b) * nv + a;
  };
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < no; ++j)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) t[at(a, b, i, j)] = r[at(a, b, i, j)] + r[at(b, a, j, i)];
  vec want(t.size(), 0.0);
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < no; ++j)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          double s = 0;
          for (int c = 0; c < nv; ++c)
            for (int d = 0; d < nv; ++d) s += vvvv(a, c, b, d) * t[at(c, d, i, j)];
          want[at(a, b, i, j)] = s;
        }
  const test_record X{"ci.Tvvoo", nv, nv, no, no, 1}, Z{"ci.Zvvoo", nv, nv, no, no, 1};
  for (int triangular : {0, 1}) {
    SCOPED_TRACE(triangular ? "triangular" : "rectangular");
    put_record(X, t);
    put_record(Z, vec(t.size(), 0.0));
    alloc_dist_record("ci.Tnnoo", n, n, no, no, 1);
    alloc_dist_record("ci.Ynnoo", n, n, no, no, 1);
    rec_transform_pair_blocks("ci.Tvvoo", "ci.Tnnoo", "Ca", n, nc, no, nv);
    corr_ladder_stored_integrals("ci.Ynnoo", "ci.Tnnoo", "VNNNN", no, no, triangular);
    rec_back_transform_pair_blocks("ci.Zvvoo", "ci.Ynnoo", "Ca", n, nc, no, nv);
    const vec z = gather_record(Z);
    EXPECT_LT(testing::max_difference(z, want), 1e-10 * std::max(1.0, testing::max_abs(want)));
    cross.check(triangular ? "triangular" : "rectangular", z, 1e-12);
    dic_free("ci.Ynnoo");
    dic_free("ci.Tnnoo");
    dic_free("ci.Zvvoo");
    dic_free("ci.Tvvoo");
  }
  // The MO ladder kernel on ci.Rvvvv, with the pair exchange that fills the blocks i > j, gives
  // the same doubles.
  put_record(X, t);
  put_record(Z, vec(t.size(), 0.0));
  testing::node0_output([&] {
    cc_term_XabcdYcdij("ci.Zvvoo", "ci.Rvvvv", "ci.Tvvoo", no, nv);
    cc_term_Xbaji("ci.Zvvoo", no, nv, 0);
  });
  const vec mo = gather_record(Z);
  EXPECT_LT(testing::max_difference(mo, want), 1e-10 * std::max(1.0, testing::max_abs(want)));
  cross.check("mo_ladder", mo, 1e-12);
  dic_free("ci.Zvvoo");
  dic_free("ci.Tvvoo");
}

} // namespace
} // namespace molvane
