// The AO-to-MO transformation: every Fock block and integral record of the three entry points on
// water/STO-3G against a naive four-index transformation of the unfolded integrals with random
// orbitals and a random Fock matrix; the steps a flag or level leaves out do not touch their
// records (filled with NaN beforehand) and print no timer; the step timers restart with every
// transformation; the MP2 energy formed here from ci.Rvvoo, ci.eo and ci.ev against psi4's
// conventional frozen-core MP2 of water and ethanol/cc-pVDZ. On 1, 2 and 3 processes, each
// compared with the one-process run to 1e-12.
#include "correlation/mp2/stored/mp2_blocks.h"
#include "correlation/records/dist_record.h"
#include "correlation/transform/corr_stored.h"
#include "correlation/transform/motrans.h"
#include "correlation/transform/motrans_density.h"
#include "correlation/transform/motrans_kernels.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/int1e_step.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/scf_hf.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/scf_test_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/integrals/random_orbitals.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using i64 = std::int64_t;
using testing::converged_scf;
using testing::gather_record;
using testing::test_record;

class Motrans : public testing::store_test {};

// ---- The naive reference ---------------------------------------------------------------------

// (pq|rs) over n AO indices followed by the n MOs of C (AO index a, MO k at n + k), transformed
// one index at a time from the unfolded integrals of node 0 (broadcast).
struct naive {
  int n = 0, m = 0;
  vec t; // m^4
  double operator()(int p, int q, int r, int s) const {
    return t[((std::size_t(p) * m + q) * m + r) * m + s];
  }
};

// With several coefficient sets the MOs of set c follow at n (1 + c) + k.
naive naive_transform(const vec& unfolded, const std::vector<vec>& sets, int n) {
  const int m = n * (1 + static_cast<int>(sets.size()));
  auto pair = [](i64 a, i64 b) { return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a; };
  // X[x][a]: row x of the extended set in AO coefficients.
  vec X(std::size_t(m) * n, 0.0);
  for (int a = 0; a < n; ++a) X[std::size_t(a) * n + a] = 1.0;
  for (std::size_t c = 0; c < sets.size(); ++c)
    for (int k = 0; k < n; ++k)
      for (int a = 0; a < n; ++a)
        X[std::size_t(n * (1 + c) + k) * n + a] = sets[c][std::size_t(k) * n + a];
  vec cur(std::size_t(n) * n * n * n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      for (int c = 0; c < n; ++c)
        for (int d = 0; d < n; ++d)
          cur[((std::size_t(a) * n + b) * n + c) * n + d] =
              unfolded[std::size_t(pair(pair(a, b), pair(c, d)))];
  // Turn the leading index and rotate it to the back, four times.
  std::vector<int> dims = {n, n, n, n};
  for (int step = 0; step < 4; ++step) {
    const std::size_t rest = std::size_t(dims[1]) * dims[2] * dims[3];
    vec next(rest * m, 0.0);
    for (int x = 0; x < m; ++x)
      for (int a = 0; a < n; ++a) {
        const double c = X[std::size_t(x) * n + a];
        if (c == 0.0) continue;
        for (std::size_t r = 0; r < rest; ++r)
          next[r * m + x] += c * cur[std::size_t(a) * rest + r];
      }
    cur.swap(next);
    dims = {dims[1], dims[2], dims[3], m};
  }
  return {n, m, cur};
}
naive naive_transform(const vec& unfolded, const vec& C, int n) {
  return naive_transform(unfolded, std::vector<vec>{C}, n);
}

// Dense F C (n x n, column k at k n) for the packed F.
vec fock_times(const vec& F, const vec& C, int n) {
  vec y(std::size_t(n) * n, 0.0);
  for (int k = 0; k < n; ++k)
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b)
        y[std::size_t(k) * n + a] += testing::packed_element(F, a, b) * C[std::size_t(k) * n + b];
  return y;
}

// ---- Record shapes ----------------------------------------------------------------------------

// An integral record: `rows` rows of d1 x d2 x d3 values (d3 fastest), or with pair set d1
// blocks of packed AO pairs; `value(s, i1, i2, i3)` the element (for pairs i2 >= i3 the AOs).
struct record_spec {
  std::string name;
  int rows, d1, d2, d3;
  bool pair;
  std::function<double(int, int, int, int)> value;
  i64 row() const { return pair ? i64{d1} * d2 * (d2 + 1) / 2 : i64{d1} * d2 * d3; }
  test_record shape() const { return {name, static_cast<int>(row()), 1, 1, rows, 1}; }
  vec expected() const {
    vec v;
    for (int s = 0; s < rows; ++s)
      for (int a = 0; a < d1; ++a)
        if (pair) {
          for (int mu = 0; mu < d2; ++mu)
            for (int nu = 0; nu <= mu; ++nu) v.push_back(value(s, a, mu, nu));
        } else {
          for (int b = 0; b < d2; ++b)
            for (int c = 0; c < d3; ++c) v.push_back(value(s, a, b, c));
        }
    return v;
  }
};

// A master-only Fock block or energy vector of `size` doubles.
struct fock_spec {
  std::string name;
  vec value;
};

// The spaces of one transformation as extended indices of the naive tensor.
struct spaces {
  int n, first_c = 0, first_o, first_v, first_O = 0, first_V = 0, first_u = 0;
  int c(int k) const { return n + first_c + k; }
  int o(int i) const { return n + first_o + i; }
  int v(int a) const { return n + first_v + a; }
  int O(int i) const { return n + first_O + i; }
  int V(int a) const { return n + first_V + a; }
  int u(int a) const { return n + first_u + a; }
};

// The records and blocks of motrans_closed (counts nc, no, nv), with singles and level.
struct closed_case {
  int nc, no, nv, singles, level;
};

std::vector<record_spec> closed_records(const naive& g, const spaces& x, int no, int nv) {
  const int n = x.n;
  using q = std::function<double(int, int, int, int)>;
  auto o = [&x](int i) { return x.o(i); };
  auto v = [&x](int a) { return x.v(a); };
  return {
      {"ci.Rnnno", no, n, n, 0, true,
       q([=, &g](int j, int l, int mu, int nu) { return g(mu, nu, l, o(j)); })},
      {"ci.Rnnnv", nv, n, n, 0, true,
       q([=, &g](int d, int l, int mu, int nu) { return g(mu, nu, l, v(d)); })},
      {"ci.Rnnoo", no, no, n, n, false,
       q([=, &g](int j, int i, int l, int mu) { return g(mu, o(i), l, o(j)); })},
      {"ci.Rnono", no, no, n, 0, true,
       q([=, &g](int j, int i, int mu, int nu) { return g(mu, nu, o(i), o(j)); })},
      {"ci.Rnvno", no, nv, n, 0, true,
       q([=, &g](int j, int a, int mu, int nu) { return g(mu, nu, v(a), o(j)); })},
      {"ci.Rnvnv", nv, nv, n, 0, true,
       q([=, &g](int d, int a, int mu, int nu) { return g(mu, nu, v(a), v(d)); })},
      {"ci.Rnooo", no, no, no, n, false,
       q([=, &g](int j, int i, int k, int mu) { return g(mu, o(i), o(k), o(j)); })},
      {"ci.Rnvoo", no, no, nv, n, false,
       q([=, &g](int j, int i, int a, int mu) { return g(mu, o(i), v(a), o(j)); })},
      {"ci.Rnovo", no, no, nv, n, false,
       q([=, &g](int j, int i, int a, int mu) { return g(mu, v(a), o(i), o(j)); })},
      {"ci.Rnvvo", no, nv, nv, n, false,
       q([=, &g](int j, int b, int a, int mu) { return g(mu, v(b), v(a), o(j)); })},
      {"ci.Rnvvv", nv, nv, nv, n, false,
       q([=, &g](int d, int c, int a, int mu) { return g(mu, v(c), v(a), v(d)); })},
      {"ci.Roooo", no, no, no, no, false,
       q([=, &g](int j, int i, int k, int l) { return g(o(l), o(i), o(k), o(j)); })},
      {"ci.Rvooo", no, no, no, nv, false,
       q([=, &g](int j, int i, int k, int a) { return g(v(a), o(i), o(k), o(j)); })},
      {"ci.Rvvoo", no, no, nv, nv, false,
       q([=, &g](int j, int i, int a, int b) { return g(v(b), o(i), v(a), o(j)); })},
      {"ci.Rvovo", no, no, nv, nv, false,
       q([=, &g](int j, int i, int a, int b) { return g(v(b), v(a), o(i), o(j)); })},
      {"ci.Rvvvo", no, nv, nv, nv, false,
       q([=, &g](int j, int b, int a, int c) { return g(v(c), v(b), v(a), o(j)); })},
      {"ci.Rvvvv", nv, nv, nv, nv, false,
       q([=, &g](int d, int c, int a, int b) { return g(v(b), v(c), v(a), v(d)); })},
  };
}

// C_x^T F C_y (count x by count y, column-major) from FC = F C; with x < 0 F C_y itself.
vec fock_block(const vec& FC, const vec& C, int n, int fx, int cx, int fy, int cy) {
  vec b;
  for (int q = 0; q < cy; ++q)
    for (int p = 0; p < (fx < 0 ? n : cx); ++p) {
      if (fx < 0) {
        b.push_back(FC[std::size_t(fy + q) * n + p]);
        continue;
      }
      double s = 0;
      for (int a = 0; a < n; ++a)
        s += C[std::size_t(fx + p) * n + a] * FC[std::size_t(fy + q) * n + a];
      b.push_back(s);
    }
  return b;
}
vec diagonal(const vec& block, int m) {
  vec d(m);
  for (int p = 0; p < m; ++p) d[p] = block[std::size_t(p) * m + p];
  return d;
}

std::vector<fock_spec> closed_blocks(const vec& FC, const vec& C, int n, int nc, int no, int nv) {
  const int o = nc, v = nc + no;
  const vec Fcc = fock_block(FC, C, n, 0, nc, 0, nc), Foo = fock_block(FC, C, n, o, no, o, no),
            Fvv = fock_block(FC, C, n, v, nv, v, nv);
  return {{"ci.Fnc", fock_block(FC, C, n, -1, 0, 0, nc)},
          {"ci.Fno", fock_block(FC, C, n, -1, 0, o, no)},
          {"ci.Fnv", fock_block(FC, C, n, -1, 0, v, nv)},
          {"ci.Fcc", Fcc},
          {"ci.Foc", fock_block(FC, C, n, o, no, 0, nc)},
          {"ci.Fvc", fock_block(FC, C, n, v, nv, 0, nc)},
          {"ci.Foo", Foo},
          {"ci.Fvo", fock_block(FC, C, n, v, nv, o, no)},
          {"ci.Fvv", Fvv},
          {"ci.ec", diagonal(Fcc, nc)},
          {"ci.eo", diagonal(Foo, no)},
          {"ci.ev", diagonal(Fvv, nv)}};
}

// Collective: creates every record (row-cyclic or master-only) filled with NaN.
void alloc_nan(const std::vector<record_spec>& records, const std::vector<fock_spec>& blocks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const record_spec& r : records) {
    alloc_dist_record(r.name, static_cast<int>(r.row()), 1, 1, r.rows, 1);
    const vec fill(static_cast<std::size_t>(dic_size(r.name) / 8), nan);
    if (!fill.empty()) dic_write(r.name, 0, fill.data(), dic_size(r.name));
  }
  for (const fock_spec& b : blocks) {
    alloc_dist_record(b.name, static_cast<int>(b.value.size()), 1, 1, 0, 1);
    const vec fill(static_cast<std::size_t>(dic_size(b.name) / 8), nan);
    dic_write(b.name, 0, fill.data(), dic_size(b.name));
  }
}

bool all_nan(const vec& v) {
  for (double x : v)
    if (!std::isnan(x)) return false;
  return true;
}

// Checks every record and block against its reference, or (untouched) that it still holds NaN
// only; the values go to the cross-run comparison under `key`.
void expect_records(const std::vector<record_spec>& records, const std::vector<fock_spec>& blocks,
                    const std::function<bool(const std::string&)>& written,
                    testing::cross_run& cross, const std::string& key) {
  for (const record_spec& r : records) {
    SCOPED_TRACE(r.name);
    const vec got = gather_record(r.shape());
    if (!written(r.name)) {
      EXPECT_TRUE(all_nan(got));
      continue;
    }
    const vec want = r.expected();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(testing::max_difference(got, want), 1e-12 * std::max(1.0, testing::max_abs(want)));
    cross.check(key + "_" + r.name, got, 1e-12);
  }
  for (const fock_spec& b : blocks) {
    SCOPED_TRACE(b.name);
    const vec got = testing::shared_doubles(b.name, b.value.size());
    if (!written(b.name)) {
      EXPECT_TRUE(all_nan(got));
      continue;
    }
    EXPECT_LT(testing::max_difference(got, b.value),
              1e-12 * std::max(1.0, testing::max_abs(b.value)));
    cross.check(key + "_" + b.name, got, 1e-12);
  }
}

// Water/STO-3G (7 functions) with its integral record, random orbitals in Ca and a random packed
// Fock matrix in Fa; the naive tensor and F C on every node.
struct water_fixture {
  eri_store_test::system sys;
  vec C, F, FC;
  naive g;
  int n() const { return sys.n(); }
};
water_fixture water_sto3g() {
  water_fixture w{eri_store_test::make_system(eri_store_test::water_z, eri_store_test::water_xyz,
                                              eri_store_test::library_basis("sto-3g.in", false))};
  const int n = w.n();
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14); });
  corr_unfold_stored_integrals("U", "VNNNN", n);
  const vec unfolded =
      testing::shared_doubles("U", static_cast<std::size_t>(corr_unfolded_size(n)));
  w.C = testing::random_orthonormal(n, 17);
  for (double& c : w.C) c *= 1.3; // any columns will do: the transformation is linear
  w.F = testing::random_packed(n, 23);
  testing::master_write("Ca", w.C);
  testing::master_write("Fa", w.F);
  w.g = naive_transform(unfolded, w.C, n);
  w.FC = fock_times(w.F, w.C, n);
  return w;
}

const std::vector<std::string> singles_records = {"ci.Fnc",   "ci.Fcc",  "ci.ec",    "ci.Foc",
                                                  "ci.Fvc",   "ci.Fvo",  "ci.Rnvno", "ci.Rnvvo",
                                                  "ci.Rvooo", "ci.Rvvvo"};
const std::vector<std::string> three_virtual = {"ci.Rnvno", "ci.Rnvvo", "ci.Rvvvo"};
const std::vector<std::string> four_virtual = {"ci.Rnnnv", "ci.Rnvnv", "ci.Rnvvv", "ci.Rvvvv"};
bool among(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST_F(Motrans, ClosedRecordsAgainstNaiveTransformation) {
  testing::cross_run cross("motrans_closed");
  const water_fixture w = water_sto3g();
  const int n = w.n(), nc = 1, no = 4, nv = 2;
  const spaces x{n, 0, nc, nc + no};
  const auto records = closed_records(w.g, x, no, nv);
  const auto blocks = closed_blocks(w.FC, w.C, n, nc, no, nv);
  // singles, level; the step labels a print level of 2 must and must not report.
  struct flag_case {
    int singles, level;
    std::vector<const char*> reported, silent;
  };
  const flag_case cases[] = {
      {1, 4, {"(nn|nv)", "(vv|vv)", "(vo|oo)", "(vv|vo)"}, {}},
      {0, 4, {"(nn|nv)", "(vv|vv)"}, {"(vo|oo)", "(nn|vo)", "(vv|vo)"}},
      {1, 3, {"(nn|vo)", "(vv|vo)", "(vo|oo)"}, {"(nn|nv)", "(nn|vv)", "(nv|vv)", "(vv|vv)"}},
      {1, 2, {"(vo|oo)", "(vo|vo)"}, {"(nn|vo)", "(vv|vo)", "(nn|nv)", "(vv|vv)"}},
  };
  for (const flag_case& c : cases) {
    const std::string key =
        "singles" + std::to_string(c.singles) + "_level" + std::to_string(c.level);
    SCOPED_TRACE(key);
    alloc_nan(records, blocks);
    const std::string out =
        testing::node0_output([&] { motrans_closed({}, n, nc, no, nv, c.singles, c.level, 2); });
    auto written = [&](const std::string& name) {
      if (c.singles == 0 && among(singles_records, name)) return false;
      if (c.level < 3 && among(three_virtual, name)) return false;
      if (c.level < 4 && among(four_virtual, name)) return false;
      return true;
    };
    expect_records(records, blocks, written, cross, key);
    if (!mp_master()) continue;
    EXPECT_NE(out.find("\n Integral Transformation:\n N=  7, Nc= 1, No= 4, Nv=  2\n"),
              std::string::npos)
        << out;
    for (const char* label : c.reported)
      EXPECT_NE(out.find(std::string("integral transformation ") + label), std::string::npos)
          << label << "\n"
          << out;
    for (const char* label : c.silent)
      EXPECT_EQ(out.find(std::string("integral transformation ") + label), std::string::npos)
          << label << "\n"
          << out;
  }
}

// The section time of a step timer is restarted by every transformation, so a report shows that
// transformation's time, not a sum over earlier ones.
TEST_F(Motrans, StepTimersRestartWithEveryTransformation) {
  const water_fixture w = water_sto3g();
  const int n = w.n(), nc = 1, no = 4, nv = 2;
  const auto records = closed_records(w.g, spaces{n, 0, nc, nc + no}, no, nv);
  const auto blocks = closed_blocks(w.FC, w.C, n, nc, no, nv);
  alloc_nan(records, blocks);
  // Half a second of CPU time per node on both timers; the transformation of water/STO-3G takes a
  // small part of that even on a loaded machine (where waiting in MPI also counts as CPU time):
  // three processes on two cores beside other work, 30 to 60 ms on node 0.
  double preload[2] = {};
  int k = 0;
  for (const char* name : {"integral transformation (vo|vo)", "integral transformation"}) {
    timer(name, '-');
    const double start = cpu_time();
    volatile double sink = 0;
    while (cpu_time() - start < 0.5) sink = sink + 1.0;
    timer(name, '+');
    preload[k++] = timer(name, 't');
  }
  testing::node0_output([&] { motrans_closed({}, n, nc, no, nv, 1, 4, 0); });
  const double step = timer("integral transformation (vo|vo)", 't');
  const double whole = timer("integral transformation", 't');
  if (mp_master()) {
    EXPECT_LT(step, 0.5 * preload[0]);
    EXPECT_LT(whole, 0.5 * preload[1]);
  }
}

// The records of motrans_local: those of motrans_closed over the small spaces (o, v the first no
// and nv of O and V), RnnnO in place of Rnnno, and the large space's RnnOO, RnVOO and RVVOO.
std::vector<record_spec> local_records(const naive& g, const spaces& x, int no, int nv, int NO,
                                       int NV) {
  const int n = x.n;
  auto records = closed_records(g, x, no, nv);
  records[0] = {"ci.RnnnO", NO, n, n, 0, true, [&g, x](int j, int l, int mu, int nu) {
                  return g(mu, nu, l, x.O(j));
                }};
  records.push_back({"ci.RnnOO", NO, NO, n, n, false,
                     [&g, x](int j, int i, int l, int mu) { return g(mu, x.O(i), l, x.O(j)); }});
  records.push_back({"ci.RnVOO", NO, NO, NV, n, false, [&g, x](int j, int i, int a, int mu) {
                       return g(mu, x.O(i), x.V(a), x.O(j));
                     }});
  records.push_back({"ci.RVVOO", NO, NO, NV, NV, false, [&g, x](int j, int i, int a, int b) {
                       return g(x.V(b), x.O(i), x.V(a), x.O(j));
                     }});
  return records;
}

// The Fock blocks of motrans_local.
std::vector<fock_spec> local_blocks(const vec& FC, const vec& C, int n, int nc, int no, int nv,
                                    int NO, int NV) {
  const int O = nc, V = nc + NO;
  const vec FOO = fock_block(FC, C, n, O, NO, O, NO), FVV = fock_block(FC, C, n, V, NV, V, NV);
  return {
      {"ci.FnO", fock_block(FC, C, n, -1, 0, O, NO)},
      {"ci.FnV", fock_block(FC, C, n, -1, 0, V, NV)},
      {"ci.FOO", FOO},
      {"ci.FVV", FVV},
      {"ci.Foo", fock_block(FC, C, n, O, no, O, no)},
      {"ci.Fvo", fock_block(FC, C, n, V, nv, O, no)},
      {"ci.Fvv", fock_block(FC, C, n, V, nv, V, nv)},
      {"ci.eo", diagonal(FOO, NO)}, // NO values
      {"ci.ev", diagonal(FVV, NV)}, // NV values
  };
}

TEST_F(Motrans, LocalRecordsAgainstNaiveTransformation) {
  testing::cross_run cross("motrans_local");
  const water_fixture w = water_sto3g();
  const int n = w.n(), nc = 1, no = 3, nv = 1, NO = 4, NV = 2;
  spaces x{n, 0, nc, nc + NO};
  x.first_O = nc, x.first_V = nc + NO;
  const auto records = local_records(w.g, x, no, nv, NO, NV);
  const auto blocks = local_blocks(w.FC, w.C, n, nc, no, nv, NO, NV);
  alloc_nan(records, blocks);
  const std::string out =
      testing::node0_output([&] { motrans_local({}, n, nc, no, nv, NO, NV, 1, 4); });
  expect_records(
      records, blocks, [](const std::string&) { return true; }, cross, "local");
  if (mp_master()) {
    EXPECT_NE(
        out.find("\n Integral Transformation:\n N=  7, Nc= 1, No= 3, Nv=  1, NO= 4, NV=  2\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("integral transformation (vv|oo)"), std::string::npos) << out;
    EXPECT_NE(out.find("Integral Transformation"), std::string::npos) << out;
  }
}

TEST_F(Motrans, TwoSpaceRecordsAgainstNaiveTransformation) {
  testing::cross_run cross("motrans_two_space");
  const water_fixture w = water_sto3g();
  const int n = w.n(), nc = 1, no = 4, nv = 1, nu = 2;
  spaces x{n, 0, nc, nc + no};
  x.first_u = nc + no;
  const naive& g = w.g;
  auto records = closed_records(g, x, no, nv);
  records.push_back({"ci.Rnuoo", no, no, nu, n, false,
                     [&](int j, int i, int a, int mu) { return g(mu, x.o(i), x.u(a), x.o(j)); }});
  records.push_back({"ci.Ruuoo", no, no, nu, nu, false, [&](int j, int i, int a, int b) {
                       return g(x.u(b), x.o(i), x.u(a), x.o(j));
                     }});
  const int o = nc, u = nc + no;
  const vec Foo = fock_block(w.FC, w.C, n, o, no, o, no),
            Fuu = fock_block(w.FC, w.C, n, u, nu, u, nu);
  const std::vector<fock_spec> blocks = {
      {"ci.Fno", fock_block(w.FC, w.C, n, -1, 0, o, no)},
      {"ci.Fnu", fock_block(w.FC, w.C, n, -1, 0, u, nu)},
      {"ci.Foo", Foo},
      {"ci.Fuu", Fuu},
      {"ci.eo", diagonal(Foo, no)},
      {"ci.eu", diagonal(Fuu, nu)},
  };
  alloc_nan(records, blocks);
  const std::string out = testing::node0_output([&] { motrans_two_space({}, n, nc, no, nv, nu); });
  // ci.Rnvoo is not a record of this transformation.
  auto written = [](const std::string& name) { return name != "ci.Rnvoo"; };
  expect_records(records, blocks, written, cross, "two_space");
  if (mp_master())
    EXPECT_NE(out.find("\n integral transformation: N=  7, Nc= 1, No= 4, Nv=  1,  1\n"),
              std::string::npos)
        << out;
}

// ---- The unrestricted transformation --------------------------------------------------------

// Occupied orbital i and virtual orbital a of spin s (0 alpha, 1 beta) as extended indices of
// the naive tensor of {Ca, Cb}.
struct spin_spaces {
  int n, nc, no[2], nv[2];
  int o(int s, int i) const { return n * (1 + s) + nc + i; }
  int v(int s, int a) const { return n * (1 + s) + nc + no[s] + a; }
};

// The 28 half-transformed and 21 MO records of motrans_open; same-spin MO records hold the
// integral less its exchange partner.
std::vector<record_spec> open_records(const naive& g, const spin_spaces& x) {
  const int n = x.n;
  using q = std::function<double(int, int, int, int)>;
  const char letter[] = "ab";
  std::vector<record_spec> r;
  for (int s = 0; s < 2; ++s) {
    const std::string L(1, letter[s]);
    const int no = x.no[s], nv = x.nv[s];
    auto o = [x, s](int i) { return x.o(s, i); };
    auto v = [x, s](int a) { return x.v(s, a); };
    r.push_back({"ci.Rnnno" + L, no, n, n, 0, true,
                 q([=, &g](int j, int l, int mu, int nu) { return g(mu, nu, l, o(j)); })});
    r.push_back({"ci.Rnnnv" + L, nv, n, n, 0, true,
                 q([=, &g](int d, int l, int mu, int nu) { return g(mu, nu, l, v(d)); })});
    r.push_back({"ci.Rnono" + L, no, no, n, 0, true,
                 q([=, &g](int j, int i, int mu, int nu) { return g(mu, nu, o(i), o(j)); })});
    r.push_back({"ci.Rnvno" + L, no, nv, n, 0, true,
                 q([=, &g](int j, int a, int mu, int nu) { return g(mu, nu, v(a), o(j)); })});
    r.push_back({"ci.Rnvnv" + L, nv, nv, n, 0, true,
                 q([=, &g](int d, int a, int mu, int nu) { return g(mu, nu, v(a), v(d)); })});
  }
  // "ci.R" pqrs xy: p and r of spin x, q and s of spin y.
  for (int X = 0; X < 2; ++X)
    for (int Y = 0; Y < 2; ++Y) {
      const std::string xy = std::string(1, letter[X]) + letter[Y];
      const bool ba = X == 1 && Y == 0;
      const double same = X == Y ? 1.0 : 0.0;
      auto ox = [x, X](int i) { return x.o(X, i); };
      auto vx = [x, X](int a) { return x.v(X, a); };
      auto oy = [x, Y](int i) { return x.o(Y, i); };
      auto vy = [x, Y](int a) { return x.v(Y, a); };
      const int nox = x.no[X], nvx = x.nv[X], noy = x.no[Y], nvy = x.nv[Y];
      r.push_back({"ci.Rnooo" + xy, noy, nox, noy, n, false,
                   q([=, &g](int j, int k, int i, int mu) { return g(mu, ox(k), oy(i), oy(j)); })});
      r.push_back({"ci.Rnovo" + xy, noy, noy, nvx, n, false,
                   q([=, &g](int j, int i, int a, int mu) { return g(mu, vx(a), oy(i), oy(j)); })});
      r.push_back({"ci.Rnvvo" + xy, noy, nvx, nvy, n, false,
                   q([=, &g](int j, int b, int a, int mu) { return g(mu, vx(b), vy(a), oy(j)); })});
      r.push_back(
          {"ci.Rvooo" + xy, noy, nox, noy, nvx, false, q([=, &g](int j, int k, int i, int a) {
             return g(vx(a), ox(k), oy(i), oy(j)) - same * g(oy(i), ox(k), vx(a), oy(j));
           })});
      r.push_back(
          {"ci.Rvovo" + xy, noy, noy, nvx, nvx, false, q([=, &g](int j, int i, int a, int b) {
             return g(vx(b), vx(a), oy(i), oy(j)) - same * g(vx(a), oy(i), vx(b), oy(j));
           })});
      r.push_back(
          {"ci.Rvvvo" + xy, noy, nvx, nvy, nvx, false, q([=, &g](int j, int b, int a, int c) {
             return g(vx(c), vx(b), vy(a), oy(j)) - same * g(vy(a), vx(b), vx(c), oy(j));
           })});
      if (ba) continue;
      r.push_back({"ci.Rnvoo" + xy, noy, nox, nvy, n, false,
                   q([=, &g](int j, int i, int a, int mu) { return g(mu, ox(i), vy(a), oy(j)); })});
      r.push_back({"ci.Rnvvv" + xy, nvy, nvx, nvy, n, false,
                   q([=, &g](int d, int c, int a, int mu) { return g(mu, vx(c), vy(a), vy(d)); })});
      r.push_back(
          {"ci.Roooo" + xy, noy, nox, noy, nox, false, q([=, &g](int j, int k, int i, int l) {
             return g(ox(l), ox(k), oy(i), oy(j)) - same * g(oy(i), ox(k), ox(l), oy(j));
           })});
      r.push_back(
          {"ci.Rvvoo" + xy, noy, nox, nvy, nvx, false, q([=, &g](int j, int i, int a, int b) {
             return g(vx(b), ox(i), vy(a), oy(j)) - same * g(vy(a), ox(i), vx(b), oy(j));
           })});
      r.push_back(
          {"ci.Rvvvv" + xy, nvy, nvx, nvy, nvx, false, q([=, &g](int d, int c, int a, int b) {
             return g(vx(b), vx(c), vy(a), vy(d)) - same * g(vy(a), vx(c), vx(b), vy(d));
           })});
    }
  return r;
}

std::vector<fock_spec> open_blocks(const vec FC[2], const vec C[2], const spin_spaces& x) {
  std::vector<fock_spec> b;
  const int n = x.n, o = x.nc;
  for (int s = 0; s < 2; ++s) {
    const std::string L(1, "ab"[s]);
    const int no = x.no[s], nv = x.nv[s], v = x.nc + no;
    const vec Foo = fock_block(FC[s], C[s], n, o, no, o, no),
              Fvv = fock_block(FC[s], C[s], n, v, nv, v, nv);
    b.push_back({"ci.Fno" + L, fock_block(FC[s], C[s], n, -1, 0, o, no)});
    b.push_back({"ci.Fnv" + L, fock_block(FC[s], C[s], n, -1, 0, v, nv)});
    b.push_back({"ci.Foo" + L, Foo});
    b.push_back({"ci.Fvo" + L, fock_block(FC[s], C[s], n, v, nv, o, no)});
    b.push_back({"ci.Fvv" + L, Fvv});
    b.push_back({"ci.eo" + L, diagonal(Foo, no)});
    b.push_back({"ci.ev" + L, diagonal(Fvv, nv)});
  }
  return b;
}

const std::vector<std::string> open_four_virtual = {
    "ci.Rnnnva",  "ci.Rnnnvb",  "ci.Rnvnva",  "ci.Rnvnvb",  "ci.Rnvvvaa",
    "ci.Rnvvvbb", "ci.Rnvvvab", "ci.Rvvvvaa", "ci.Rvvvvbb", "ci.Rvvvvab"};

// Water/STO-3G with different random orbitals and Fock matrices per spin and three alpha, two
// beta correlated occupied orbitals: every record at levels 4 and 3 against the naive
// spin-orbital transformation.
TEST_F(Motrans, OpenRecordsAgainstNaiveTransformation) {
  testing::cross_run cross("motrans_open");
  water_fixture w = water_sto3g();
  const int n = w.n();
  const spin_spaces x{n, 1, {3, 2}, {3, 4}};
  const vec C[2] = {w.C, testing::random_orthonormal(n, 31)};
  const vec F[2] = {w.F, testing::random_packed(n, 37)};
  testing::master_write("Cb", C[1]);
  testing::master_write("Fb", F[1]);
  const vec unfolded =
      testing::shared_doubles("U", static_cast<std::size_t>(corr_unfolded_size(n)));
  const naive g = naive_transform(unfolded, std::vector<vec>{C[0], C[1]}, n);
  const vec FC[2] = {fock_times(F[0], C[0], n), fock_times(F[1], C[1], n)};
  const auto records = open_records(g, x);
  const auto blocks = open_blocks(FC, C, x);
  ASSERT_EQ(records.size(), 49u);
  for (const int level : {4, 3}) {
    const std::string key = "level" + std::to_string(level);
    SCOPED_TRACE(key);
    alloc_nan(records, blocks);
    const std::string out =
        testing::node0_output([&] { motrans_open({}, n, 1, 3, 2, 3, 4, level); });
    auto written = [&](const std::string& name) {
      return level == 4 || !among(open_four_virtual, name);
    };
    expect_records(records, blocks, written, cross, key);
    // The antisymmetrised same-spin blocks vanish on their diagonals.
    const vec aa = gather_record({"ci.Rvvooaa", 3 * 3 * 3, 1, 1, 3, 1});
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i)
        for (int a = 0; a < 3; ++a) EXPECT_EQ(aa[((j * 3 + i) * 3 + a) * 3 + a], 0.0);
    if (!mp_master()) continue;
    EXPECT_NE(out.find("\n Integral Transformation:\n N=  7, Nc= 1, No= 3, 2, Nv=  3,  4\n"),
              std::string::npos)
        << out;
    for (const char* label : {"(nn|nv)", "(nn|vv)", "(nv|vv)", "(vv|vv)"})
      EXPECT_EQ(out.find(std::string("integral transformation ") + label) != std::string::npos,
                level == 4)
          << label << "\n"
          << out;
    for (const char* label : {"(nn|no)", "(no|oo)", "(vo|oo)", "(vv|oo)", "(vv|vo)"})
      EXPECT_NE(out.find(std::string("integral transformation ") + label), std::string::npos)
          << label << "\n"
          << out;
  }
}

// The mixed-spin four-virtual records of a large basis on one process exceed 2^31 doubles: their
// row offsets and sizes are exact (shapes only).
TEST(MotransShapes, FourVirtualSpinBlocksPastTwoToThe31) {
  const int n = 300, nva = 221, nvb = 219;
  const std::int64_t vvv = std::int64_t{nva} * nvb * nva, nvv = std::int64_t{n} * nva * nvb;
  // ci.Rvvvvab: nvb rows [c][a][b]; ci.Rnvvvab: nvb rows [c][a][mu].
  const dist_shape v = dist_record_shape(nva, nvb, nva, nvb, 1, 1, 0),
                   h = dist_record_shape(n, nvb, nva, nvb, 1, 1, 0);
  EXPECT_EQ(v.row_offset(nvb - 1), vvv * (nvb - 1));
  EXPECT_EQ(v.bytes(), 8 * vvv * nvb);
  EXPECT_GT(vvv * nvb, std::int64_t{1} << 31);
  EXPECT_EQ(h.row_offset(nvb - 1), nvv * (nvb - 1));
  EXPECT_EQ(h.bytes(), 8 * nvv * nvb);
}

// An antisymmetrised last-quarter block must be square: the run stops naming the kernel and the
// two counts.
TEST_F(Motrans, AntisymmetrisedBlocksMustBeSquare) {
  testing::expect_collective_stop(
      [] { motrans_rows_first_index_u("ci.Rvvooaa", "ci.Rnvooaa", "Ca", 7, 4, 3, 2, 2, 2, -1); },
      "motrans_rows_first_index_u: an antisymmetrised block must be square, but it has 3 new "
      "and 2 old orbitals");
}

// A closed shell run unrestricted (Ca = Cb, Fa = Fb): the mixed-spin records equal the
// closed-shell records, the same-spin ones those less their exchange partners.
TEST_F(Motrans, OpenRecordsOfAClosedShellEqualTheClosedRecords) {
  const water_fixture w = water_sto3g();
  const int n = w.n(), nc = 1, no = 4, nv = 2;
  testing::master_write("Cb", w.C);
  testing::master_write("Fb", w.F);
  const auto closed = closed_records(w.g, spaces{n, 0, nc, nc + no}, no, nv);
  const vec C[2] = {w.C, w.C};
  const vec FC[2] = {w.FC, w.FC};
  const spin_spaces x{n, nc, {no, no}, {nv, nv}};
  alloc_nan(closed, closed_blocks(w.FC, w.C, n, nc, no, nv));
  alloc_nan(open_records(w.g, x), open_blocks(FC, C, x));
  testing::node0_output([&] {
    motrans_closed({}, n, nc, no, nv, 1, 4, 0);
    motrans_open({}, n, nc, no, no, nv, nv, 4);
  });
  // Each record: its closed twin, the row and block extents (d1, d2, d3, the last fastest) and
  // whether the exchange partner of a same-spin element lies in the same record (the indices of
  // d2 and d3 exchanged; the partners of vooo and vovo come from another record).
  struct twin {
    const char* name;
    int rows, d1, d2, d3;
    bool partner_here;
  };
  const twin twins[] = {{"ci.Roooo", no, no, no, no, true}, {"ci.Rvooo", no, no, no, nv, false},
                        {"ci.Rvvoo", no, no, nv, nv, true}, {"ci.Rvovo", no, no, nv, nv, false},
                        {"ci.Rvvvo", no, nv, nv, nv, true}, {"ci.Rvvvv", nv, nv, nv, nv, true}};
  for (const twin& t : twins) {
    SCOPED_TRACE(t.name);
    const int row = t.d1 * t.d2 * t.d3;
    const vec ref = gather_record({t.name, row, 1, 1, t.rows, 1});
    const vec ab = gather_record({std::string(t.name) + "ab", row, 1, 1, t.rows, 1});
    const vec aa = gather_record({std::string(t.name) + "aa", row, 1, 1, t.rows, 1});
    const vec bb = gather_record({std::string(t.name) + "bb", row, 1, 1, t.rows, 1});
    EXPECT_LT(testing::max_difference(ab, ref), 1e-12);
    EXPECT_LT(testing::max_difference(aa, bb), 1e-12);
    if (!t.partner_here) continue;
    auto at = [&](int r, int p, int q, int s) {
      return ((std::size_t(r) * t.d1 + p) * t.d2 + q) * t.d3 + s;
    };
    for (int r = 0; r < t.rows; ++r)
      for (int p = 0; p < t.d1; ++p)
        for (int q = 0; q < t.d2; ++q)
          for (int s = 0; s < t.d3; ++s) {
            EXPECT_NEAR(aa[at(r, p, q, s)], ref[at(r, p, q, s)] - ref[at(r, p, s, q)], 1e-12);
          }
  }
}

// ---- The density back-transformation ---------------------------------------------------------

// The values of this node's stored record, in record order.
vec stored_values(std::string_view record) {
  vec v;
  eri_record_scan(record, eri_record_kind::ordinary,
                  [&](const eri_record_block& b) { v.insert(v.end(), b.values, b.values + b.n); });
  return v;
}

// Sum over the nodes of the stored integrals dotted with a copy of them that `fill` rewrote from
// zeros ("Z", freed again).
double stored_dot(const std::function<void()>& fill) {
  dic_copy("Z", "VNNNN", 0, 0, dic_size("VNNNN"));
  eri_record_rewrite("Z", eri_record_kind::ordinary, 0,
                     [](const eri_record_block& b, double* v) { std::fill_n(v, b.n, 0.0); });
  fill();
  const vec x = stored_values("VNNNN"), z = stored_values("Z");
  double s = 0;
  for (std::size_t e = 0; e < x.size(); ++e) s += x[e] * z[e];
  mp(&s, 1, mp_double, 0, '+');
  mp_bcast(&s, 1);
  dic_free("Z");
  return s;
}

// A final MO record of motrans_closed and the record of its random density.
// Its weight in the sum and, for the open-shell same-spin blocks that motrans_open
// antisymmetrises in one pass, antisymmetric in its two fastest indices.
struct density_class {
  std::string record, density;
  double weight = 1.0;
  bool antisymmetric = false;
};

// sum over the classes of weight <density, record> with the records as the last transformation left
// them (every node).
double density_sum(const std::vector<record_spec>& records,
                   const std::vector<density_class>& classes) {
  double s = 0;
  for (const density_class& k : classes) {
    const auto spec = std::find_if(records.begin(), records.end(),
                                   [&](const record_spec& r) { return r.name == k.record; });
    test_record g = spec->shape();
    const vec r = gather_record(g);
    g.name = k.density;
    const vec d = gather_record(g);
    for (std::size_t e = 0; e < r.size(); ++e) s += k.weight * r[e] * d[e];
  }
  return s;
}

// For random densities Gamma of the final classes, S(C) = sum <Gamma, R(C)>: the half densities
// left in ci.Rnnno (and ci.Rnnnv) back-transformed into the stored record dot the integrals to
// S (the adjoint), and W is dS/dC by central differences, with zero core columns. Levels 2, 3
// and 4, with and without singles.
TEST_F(Motrans, DensityBackTransformationIsTheAdjointWithItsLagrangian) {
  const water_fixture w = water_sto3g();
  const int n = w.n(), nc = 1, no = 4, nv = 2;
  const spaces x{n, 0, nc, nc + no};
  const auto records = closed_records(w.g, x, no, nv);
  const auto blocks = closed_blocks(w.FC, w.C, n, nc, no, nv);
  const auto transform = [&](int singles, int level) {
    alloc_nan(records, blocks);
    testing::capture_stdout([&] { motrans_closed({}, n, nc, no, nv, singles, level, 0); });
  };
  struct level_case {
    int singles, level;
  };
  for (const level_case c :
       {level_case{1, 4}, level_case{0, 4}, level_case{1, 3}, level_case{1, 2}}) {
    SCOPED_TRACE("singles " + std::to_string(c.singles) + ", level " + std::to_string(c.level));
    std::vector<density_class> classes = {
        {"ci.Roooo", "g.oooo"}, {"ci.Rvvoo", "g.vvoo"}, {"ci.Rvovo", "g.vovo"}};
    if (c.singles) classes.push_back({"ci.Rvooo", "g.vooo"});
    if (c.singles && c.level > 2) classes.push_back({"ci.Rvvvo", "g.vvvo"});
    if (c.level == 4) classes.push_back({"ci.Rvvvv", "g.vvvv"});
    unsigned seed = 40;
    for (const density_class& k : classes) {
      const auto spec = std::find_if(records.begin(), records.end(),
                                     [&](const record_spec& r) { return r.name == k.record; });
      test_record g = spec->shape();
      g.name = k.density;
      testing::put_record(
          g, testing::random_values(static_cast<std::size_t>(g.global_size()), seed++));
    }
    transform(c.singles, c.level);
    const double S = density_sum(records, classes);
    testing::put_record({"ci.Wno", n * n, 1, 1, 0, 1}, vec(std::size_t(n) * n, 1.0));
    motrans_density_blocks d{"g.oooo", "g.vooo", "g.vvoo", "g.vovo", "g.vvvo", "g.vvvv"};
    if (c.level < 4) d.vvvv = {};
    const std::string out = testing::node0_output(
        [&] { motrans_density_closed({}, d, "ci.Wno", n, nc, no, nv, c.singles, c.level); });
    if (mp_master()) EXPECT_NE(out.find("\n Density Matrix Transformation:\n"), std::string::npos);
    const double right = stored_dot([&] {
      sint_backtransform_density("ci.Rnnno", "Z", "Ca", n, nc, no);
      if (c.level == 4) sint_backtransform_density("ci.Rnnnv", "Z", "Ca", n, nc + no, nv);
    });
    EXPECT_NEAR(right, S, 1e-11 * std::fabs(S)) << S;
    const vec W = testing::shared_doubles("ci.Wno", std::size_t(n) * n);
    for (int mu = 0; mu < n; ++mu) EXPECT_EQ(W[mu], 0.0) << "core column, function " << mu;
    // (function, MO): occupied and virtual columns.
    const double h = 1e-4;
    for (const auto [mu, q] :
         {std::pair{0, 1}, std::pair{4, 3}, std::pair{6, 5}, std::pair{2, 6}}) {
      double sides[2];
      for (int side = 0; side < 2; ++side) {
        vec C = w.C;
        C[std::size_t(q) * n + mu] += side == 0 ? h : -h;
        testing::master_write("Ca", C);
        transform(c.singles, c.level);
        sides[side] = density_sum(records, classes);
      }
      const double want = (sides[0] - sides[1]) / (2 * h);
      EXPECT_NEAR(W[std::size_t(q) * n + mu], want, 1e-7 * std::max(1.0, std::fabs(want)))
          << "function " << mu << ", MO " << q;
    }
    testing::master_write("Ca", w.C);
  }
}

// The same for motrans_density_local over the nested spaces of motrans_local (o, v the first 3
// and 1 of O = 4 and V = 2 orbitals): the small space's oooo, vovo, vvvv (and vvoo, or that left
// in the corner of the large pair block) and the large VVOO; RnnnO and Rnnnv back-transformed
// into the stored record dot the integrals to S, W is dS/dC.
TEST_F(Motrans, LocalDensityBackTransformationIsTheAdjointWithItsLagrangian) {
  const water_fixture w = water_sto3g();
  const int n = w.n(), nc = 1, no = 3, nv = 1, NO = 4, NV = 2;
  spaces x{n, 0, nc, nc + NO};
  x.first_O = nc, x.first_V = nc + NO;
  const auto records = local_records(w.g, x, no, nv, NO, NV);
  const auto blocks = local_blocks(w.FC, w.C, n, nc, no, nv, NO, NV);
  const auto transform = [&] {
    alloc_nan(records, blocks);
    testing::capture_stdout([&] { motrans_local({}, n, nc, no, nv, NO, NV, 0, 4); });
  };
  for (const bool small_vvoo : {true, false}) {
    SCOPED_TRACE(small_vvoo ? "small vvoo" : "vvoo in the large block");
    std::vector<density_class> classes = {{"ci.RVVOO", "g.VVOO"},
                                          {"ci.Roooo", "g.oooo"},
                                          {"ci.Rvovo", "g.vovo"},
                                          {"ci.Rvvvv", "g.vvvv"}};
    if (small_vvoo) classes.push_back({"ci.Rvvoo", "g.vvoo"});
    unsigned seed = 60;
    for (const density_class& k : classes) {
      const auto spec = std::find_if(records.begin(), records.end(),
                                     [&](const record_spec& r) { return r.name == k.record; });
      test_record g = spec->shape();
      g.name = k.density;
      testing::put_record(
          g, testing::random_values(static_cast<std::size_t>(g.global_size()), seed++));
    }
    transform();
    const double S = density_sum(records, classes);
    testing::put_record({"ci.Wno", n * n, 1, 1, 0, 1}, vec(std::size_t(n) * n, 1.0));
    motrans_local_density_blocks d{"g.VVOO", "g.oooo", "g.vvoo", "g.vovo", "g.vvvv"};
    if (!small_vvoo) d.vvoo = {};
    const std::string out = testing::node0_output(
        [&] { motrans_density_local({}, d, "ci.Wno", n, nc, no, nv, NO, NV); });
    if (mp_master()) EXPECT_NE(out.find("\n Density Matrix Transformation:\n"), std::string::npos);
    const double right = stored_dot([&] {
      sint_backtransform_density("ci.RnnnO", "Z", "Ca", n, nc, NO);
      sint_backtransform_density("ci.Rnnnv", "Z", "Ca", n, nc + NO, nv);
    });
    EXPECT_NEAR(right, S, 1e-11 * std::fabs(S)) << S;
    const vec W = testing::shared_doubles("ci.Wno", std::size_t(n) * n);
    for (int mu = 0; mu < n; ++mu) EXPECT_EQ(W[mu], 0.0) << "core column, function " << mu;
    // (function, MO): small and large occupied, small and large virtual columns.
    const double h = 1e-4;
    for (const auto [mu, q] :
         {std::pair{0, 1}, std::pair{3, 4}, std::pair{6, 5}, std::pair{2, 6}}) {
      double sides[2];
      for (int side = 0; side < 2; ++side) {
        vec C = w.C;
        C[std::size_t(q) * n + mu] += side == 0 ? h : -h;
        testing::master_write("Ca", C);
        transform();
        sides[side] = density_sum(records, classes);
      }
      const double want = (sides[0] - sides[1]) / (2 * h);
      EXPECT_NEAR(W[std::size_t(q) * n + mu], want, 1e-7 * std::max(1.0, std::fabs(want)))
          << "function " << mu << ", MO " << q;
    }
    testing::master_write("Ca", w.C);
  }
}

// The active space of the CI front end (all MOs above one core MO): the packed (pq|rs) of
// motrans_active against the naive tensor; motrans_packed4_to_rows and motrans_rows_to_packed4
// inverse of each other; for a random packed density P and S(C) = sum over every index order of
// (pq|rs) P, the three-AO density that motrans_density_active leaves, back-transformed into the
// stored record, dots the integrals to S (the adjoint), and W is dS/dC by central differences
// with a zero core column; the square conversions.
TEST_F(Motrans, ActiveSpaceIntegralsAndTheirLagrangian) {
  const water_fixture w = water_sto3g();
  const int n = w.n(), nc = 1, m = n - nc;
  const i64 total = packed_size(packed_size(m));
  const auto canon = [](int i, int j, int k, int l) {
    const i64 ij = i >= j ? packed_slot(i, j) : packed_slot(j, i);
    const i64 kl = k >= l ? packed_slot(k, l) : packed_slot(l, k);
    return ij >= kl ? packed_slot(ij, kl) : packed_slot(kl, ij);
  };
  alloc_dist_record("ci_Rnnoo", n, n, m, m, 1);
  alloc_dist_record("ci_Rnooo", n, m, m, m, 1);
  alloc_dist_record("ci_Roooo", m, m, m, m, 1);
  alloc_dist_record("R", static_cast<int>(total), 1, 0, 0, 1);
  alloc_dist_record("P", static_cast<int>(total), 1, 0, 0, 1);
  alloc_dist_record("Q", static_cast<int>(total), 1, 0, 0, 1);
  const vec P = testing::random_values(static_cast<std::size_t>(total), 71);
  testing::master_write("P", P);
  // S of the current Ca, from the packed integrals.
  const auto energy = [&] {
    motrans_active({}, "R", n, nc, m);
    const vec R = testing::shared_doubles("R", static_cast<std::size_t>(total));
    double s = 0;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j)
        for (int k = 0; k < m; ++k)
          for (int l = 0; l < m; ++l) s += R[canon(i, j, k, l)] * P[canon(i, j, k, l)];
    return s;
  };
  const double S = energy();
  const vec R = testing::shared_doubles("R", static_cast<std::size_t>(total));
  const int a = n + nc;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      for (int k = 0; k < m; ++k)
        for (int l = 0; l < m; ++l)
          ASSERT_NEAR(R[canon(i, j, k, l)], w.g(a + i, a + j, a + k, a + l), 1e-12)
              << i << j << k << l;
  // The row form and back.
  motrans_packed4_to_rows("P", "ci_Roooo", m);
  motrans_rows_to_packed4("Q", "ci_Roooo", m);
  EXPECT_EQ(testing::shared_doubles("Q", static_cast<std::size_t>(total)), P);
  motrans_active({}, "R", n, nc, m);
  testing::put_record({"W", n * n, 1, 1, 0, 1}, vec(std::size_t(n) * n, 0.0));
  motrans_density_active({}, "P", "W", n, nc, m);
  const double right =
      stored_dot([&] { sint_backtransform_density("ci_Rnnno", "Z", "Ca", n, nc, m); });
  EXPECT_NEAR(right, S, 1e-11 * std::fabs(S)) << S;
  const vec W = testing::shared_doubles("W", std::size_t(n) * n);
  for (int mu = 0; mu < n; ++mu) EXPECT_EQ(W[mu], 0.0) << "core column, function " << mu;
  const double h = 1e-4;
  for (const auto [mu, q] : {std::pair{0, 1}, std::pair{4, 3}, std::pair{6, 6}}) {
    double sides[2];
    for (int side = 0; side < 2; ++side) {
      vec C = w.C;
      C[std::size_t(q) * n + mu] += side == 0 ? h : -h;
      testing::master_write("Ca", C);
      sides[side] = energy();
    }
    const double want = (sides[0] - sides[1]) / (2 * h);
    EXPECT_NEAR(W[std::size_t(q) * n + mu], want, 1e-7 * std::max(1.0, std::fabs(want)))
        << "function " << mu << ", MO " << q;
  }
  testing::master_write("Ca", w.C);
  // The square conversions: a symmetric matrix to packed and back.
  const vec X = testing::random_packed(m, 5);
  alloc_dist_record("X", static_cast<int>(packed_size(m)), 1, 0, 0, 1);
  alloc_dist_record("Y", m, m, 0, 0, 1);
  alloc_dist_record("X2", static_cast<int>(packed_size(m)), 1, 0, 0, 1);
  testing::master_write("X", X);
  motrans_unpack_square("Y", "X", m);
  const vec Y = testing::shared_doubles("Y", std::size_t(m) * m);
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q)
      EXPECT_EQ(Y[std::size_t(q) * m + p], X[p >= q ? packed_slot(p, q) : packed_slot(q, p)]);
  motrans_pack_square("X2", "Y", m);
  EXPECT_EQ(testing::shared_doubles("X2", static_cast<std::size_t>(packed_size(m))), X);
}

// For random densities Gamma of the 21 spin blocks (antisymmetric where motrans_open
// antisymmetrises), S(Ca, Cb) = sum w <Gamma, R(Ca, Cb)> with w = 4 for the mixed oooo, vvoo and
// vvvv blocks, else 1: the AO-index densities motrans_density_open leaves in Rnnno (and Rnnnv)
// back-transformed into the stored record dot the integrals to S (the adjoint), and Wa, Wb are 2
// dS/dCa, 2 dS/dCb by central differences. Levels 4 and 3, with and without singles, three alpha
// and two beta correlated occupied orbitals.
TEST_F(Motrans, OpenDensityBackTransformationIsTheAdjointWithItsLagrangian) {
  water_fixture w = water_sto3g();
  const int n = w.n(), nc = 1, noa = 3, nob = 2, nva = n - nc - noa, nvb = n - nc - nob;
  const spin_spaces x{n, nc, {noa, nob}, {nva, nvb}};
  const vec C[2] = {w.C, testing::random_orthonormal(n, 31)};
  const vec F[2] = {w.F, testing::random_packed(n, 37)};
  testing::master_write("Cb", C[1]);
  testing::master_write("Fb", F[1]);
  const vec unfolded =
      testing::shared_doubles("U", static_cast<std::size_t>(corr_unfolded_size(n)));
  const naive g = naive_transform(unfolded, std::vector<vec>{C[0], C[1]}, n);
  const vec FC[2] = {fock_times(F[0], C[0], n), fock_times(F[1], C[1], n)};
  const auto records = open_records(g, x);
  const auto blocks = open_blocks(FC, C, x);
  const auto transform = [&](int level) {
    alloc_nan(records, blocks);
    testing::capture_stdout([&] { motrans_open({}, n, nc, noa, nob, nva, nvb, level); });
  };
  struct level_case {
    int singles, level;
  };
  for (const level_case c : {level_case{1, 4}, level_case{0, 4}, level_case{1, 3}}) {
    SCOPED_TRACE("singles " + std::to_string(c.singles) + ", level " + std::to_string(c.level));
    std::vector<density_class> classes;
    const auto add = [&](const char* stem, const char* xy, double weight, bool antisymmetric) {
      classes.push_back(
          {std::string("ci.R") + stem + xy, std::string("g.") + stem + xy, weight, antisymmetric});
    };
    for (const char* stem : {"oooo", "vvoo"}) {
      add(stem, "aa", 1, true), add(stem, "bb", 1, true), add(stem, "ab", 4, false);
    }
    for (const char* xy : {"aa", "bb", "ab", "ba"}) add("vovo", xy, 1, false);
    if (c.singles)
      for (const char* xy : {"aa", "bb", "ab", "ba"}) {
        add("vooo", xy, 1, false);
        add("vvvo", xy, 1, xy[0] == xy[1]);
      }
    if (c.level == 4)
      add("vvvv", "aa", 1, true), add("vvvv", "bb", 1, true), add("vvvv", "ab", 4, false);
    // The random densities, kept for the sums of the differences (the call scales them).
    std::vector<std::pair<test_record, vec>> densities;
    unsigned seed = 60;
    for (const density_class& k : classes) {
      const auto spec = std::find_if(records.begin(), records.end(),
                                     [&](const record_spec& r) { return r.name == k.record; });
      test_record t = spec->shape();
      t.name = k.density;
      vec v = testing::random_values(static_cast<std::size_t>(t.global_size()), seed++);
      if (k.antisymmetric) {
        const int m = spec->d3;
        ASSERT_EQ(spec->d2, m) << k.record;
        for (std::size_t b = 0; b < v.size(); b += std::size_t(m) * m)
          for (int p = 0; p < m; ++p)
            for (int q = 0; q <= p; ++q) {
              const double a = v[b + std::size_t(p) * m + q] - v[b + std::size_t(q) * m + p];
              v[b + std::size_t(p) * m + q] = a;
              v[b + std::size_t(q) * m + p] = -a;
            }
      }
      densities.emplace_back(t, v);
    }
    const auto put_densities = [&] {
      for (const auto& [t, v] : densities) testing::put_record(t, v);
    };
    put_densities();
    transform(c.level);
    const double S = density_sum(records, classes);
    for (const char* W : {"ci.Wnoa", "ci.Wnob"})
      testing::put_record({W, n * n, 1, 1, 0, 1}, vec(std::size_t(n) * n, 1.0));
    motrans_open_density_blocks d;
    const auto name = [&](const char* stem, const char* xy) -> std::string_view {
      for (const density_class& k : classes)
        if (k.density == std::string("g.") + stem + xy) return k.density;
      return {};
    };
    d.ooooaa = name("oooo", "aa"), d.oooobb = name("oooo", "bb"), d.ooooab = name("oooo", "ab");
    d.voooaa = name("vooo", "aa"), d.vooobb = name("vooo", "bb"), d.voooab = name("vooo", "ab");
    d.voooba = name("vooo", "ba");
    d.vvooaa = name("vvoo", "aa"), d.vvoobb = name("vvoo", "bb"), d.vvooab = name("vvoo", "ab");
    d.vovoaa = name("vovo", "aa"), d.vovobb = name("vovo", "bb"), d.vovoab = name("vovo", "ab");
    d.vovoba = name("vovo", "ba");
    d.vvvoaa = name("vvvo", "aa"), d.vvvobb = name("vvvo", "bb"), d.vvvoab = name("vvvo", "ab");
    d.vvvoba = name("vvvo", "ba");
    d.vvvvaa = name("vvvv", "aa"), d.vvvvbb = name("vvvv", "bb"), d.vvvvab = name("vvvv", "ab");
    motrans_open_names t;
    if (c.level < 4)
      t.Rnnnva = t.Rnnnvb = t.Rnvnva = t.Rnvnvb = t.Rnvvvaa = t.Rnvvvbb = t.Rnvvvab = {};
    const std::string out = testing::node0_output([&] {
      motrans_density_open(t, d, "ci.Wnoa", "ci.Wnob", n, nc, noa, nob, nva, nvb, c.singles,
                           c.level);
    });
    if (mp_master()) EXPECT_NE(out.find("\n Density Matrix Transformation:\n"), std::string::npos);
    const double right = stored_dot([&] {
      sint_backtransform_density("ci.Rnnnoa", "Z", "Ca", n, nc, noa);
      sint_backtransform_density("ci.Rnnnob", "Z", "Cb", n, nc, nob);
      if (c.level == 4) {
        sint_backtransform_density("ci.Rnnnva", "Z", "Ca", n, nc + noa, nva);
        sint_backtransform_density("ci.Rnnnvb", "Z", "Cb", n, nc + nob, nvb);
      }
    });
    EXPECT_NEAR(right, S, 1e-11 * std::fabs(S)) << S;
    const vec W[2] = {testing::shared_doubles("ci.Wnoa", std::size_t(n) * n),
                      testing::shared_doubles("ci.Wnob", std::size_t(n) * n)};
    for (int mu = 0; mu < n; ++mu)
      EXPECT_TRUE(W[0][mu] == 0.0 && W[1][mu] == 0.0) << "core column, function " << mu;
    // (spin, function, MO): occupied and virtual columns of both spins.
    const double h = 1e-4;
    for (const auto& [spin, mu, q] :
         {std::tuple{0, 0, 1}, std::tuple{0, 4, 3}, std::tuple{0, 6, 5}, std::tuple{1, 2, 2},
          std::tuple{1, 5, 3}, std::tuple{1, 3, 6}}) {
      const char* mos = spin == 0 ? "Ca" : "Cb";
      double sides[2];
      for (int side = 0; side < 2; ++side) {
        vec Cs = C[spin];
        Cs[std::size_t(q) * n + mu] += side == 0 ? h : -h;
        testing::master_write(mos, Cs);
        put_densities();
        transform(c.level);
        sides[side] = density_sum(records, classes);
      }
      testing::master_write(mos, C[spin]);
      const double want = 2 * (sides[0] - sides[1]) / (2 * h);
      EXPECT_NEAR(W[spin][std::size_t(q) * n + mu], want, 1e-7 * std::max(1.0, std::fabs(want)))
          << "spin " << spin << ", function " << mu << ", MO " << q;
    }
  }
}

// The AO-ladder pair part: the record of zeros so filled dotted with the integrals is
// sum_p sum (mu lambda|nu sigma) X'_p(mu, nu) T_p(lambda, sigma) over the pairs of each mode.
TEST_F(Motrans, PairDensityIntoTheStoredRecord) {
  const water_fixture w = water_sto3g();
  const int n = w.n(), count = 3;
  const vec u = testing::shared_doubles("U", static_cast<std::size_t>(corr_unfolded_size(n)));
  auto pair = [](i64 a, i64 b) { return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a; };
  auto eri = [&](int a, int b, int c, int d) { // (ab|cd)
    return u[static_cast<std::size_t>(pair(pair(a, b), pair(c, d)))];
  };
  const std::size_t nn = std::size_t(n) * n;
  for (const int mode : {0, 1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const int rows = mode == 0 ? 2 : count; // mode 0: n = 2 rows of count blocks
    const test_record shape{"", n, n, count, rows, 1};
    test_record t = shape, xr = shape;
    t.name = "pair.T" + std::to_string(mode), xr.name = "pair.X" + std::to_string(mode);
    const vec T = testing::random_values(std::size_t(t.global_size()), 70 + mode);
    const vec X = testing::random_values(std::size_t(xr.global_size()), 80 + mode);
    testing::put_record(t, T);
    testing::put_record(xr, X);
    const double factor = 0.7;
    double want = 0;
    for (int i = 0; i < rows; ++i)
      for (int l = 0; l < count; ++l) {
        if (mode != 0 && l > i) continue;
        const double* Tp = T.data() + (std::size_t(i) * count + l) * nn;
        const double* Xp = X.data() + (std::size_t(i) * count + l) * nn;
        const double t2 = mode != 0 && l != i ? 2.0 : 1.0;
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b) {
            const double xab =
                factor * (mode == 2 ? 2 * Xp[a + n * b] - Xp[b + n * a] : Xp[a + n * b]);
            for (int c = 0; c < n; ++c)
              for (int d = 0; d < n; ++d) want += xab * eri(a, c, b, d) * t2 * Tp[c + n * d];
          }
      }
    const double got = stored_dot(
        [&] { corr_pair_density_to_stored(xr.name, t.name, "Z", factor, count, rows, mode); });
    EXPECT_NEAR(got, want, 1e-11 * std::fabs(want)) << want;
  }
}

// ---- MP2 against psi4 ------------------------------------------------------------------------

struct mp2_case {
  const char* label;
  std::vector<int> z;
  std::vector<double> angstrom;
  int occupied, core;
  double scf, correlation; // psi4 1.3.2, tests/correlation/data/mp2_psi4_*.in
};

// E(2) = sum (ai|bj) [2 (ai|bj) - (aj|bi)] / (e_a + e_b - e_i - e_j) from ci.Rvvoo (row j,
// (b i|a j) at (i Nv + a) Nv + b), collective.
double mp2_energy(int no, int nv) {
  const vec r = gather_record({"ci.Rvvoo", no * nv * nv, 1, 1, no, 1});
  const vec eo = testing::shared_doubles("ci.eo", no), ev = testing::shared_doubles("ci.ev", nv);
  auto K = [&](int i, int a, int j, int b) { // (ai|bj)
    return r[((std::size_t(j) * no + i) * nv + b) * nv + a];
  };
  double e = 0;
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < no; ++j)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b)
          e +=
              K(i, a, j, b) * (2 * K(i, a, j, b) - K(j, a, i, b)) / (ev[a] + ev[b] - eo[i] - eo[j]);
  return -e;
}

TEST_F(Motrans, Mp2EnergyAgainstPsi4) {
  testing::cross_run cross("mp2");
  const mp2_case cases[] = {
      {"water",
       {8, 1, 1},
       {0.0, 0.0, 0.11779, 0.0, 0.755453, -0.471161, 0.0, -0.755453, -0.471161},
       5,
       1,
       -76.026767997355,
       -0.201711168195},
      {"ethanol",
       {6, 6, 8, 1, 1, 1, 1, 1, 1},
       {1.00001, -0.09744, 0.01409,  2.5143,  -0.09366, 0.02026, 2.99598, -0.12852, 1.3555,
        0.61521, -0.08096, -1.00937, 0.60801, 0.77205,  0.55189, 0.61453, -0.98719, 0.52279,
        2.90572, 0.80231,  -0.47126, 2.90129, -0.97186, -0.5047, 2.6564,  0.66084,  1.81059},
       13,
       3,
       -154.090979333181,
       -0.481333304309},
  };
  for (const mp2_case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::reset_store();
    const int n = converged_scf(c.z, c.angstrom, c.occupied, c.occupied, 1, c.scf);
    const int nc = c.core, no = c.occupied - c.core, nv = n - c.occupied;
    for (const char* name : {"ci.Fno", "ci.Fnv", "ci.Foo", "ci.Fvv", "ci.eo", "ci.ev"})
      alloc_dist_record(name, n * n, 1, 1, 0, 1);
    alloc_dist_record("ci.Rnnno", n, -1, n, no, 1);
    alloc_dist_record("ci.Rnnoo", n, n, no, no, 1);
    alloc_dist_record("ci.Rnono", n, -1, no, no, 1);
    alloc_dist_record("ci.Rnooo", n, no, no, no, 1);
    alloc_dist_record("ci.Rnvoo", n, nv, no, no, 1);
    alloc_dist_record("ci.Rnovo", n, nv, no, no, 1);
    alloc_dist_record("ci.Roooo", no, no, no, no, 1);
    alloc_dist_record("ci.Rvvoo", nv, nv, no, no, 1);
    alloc_dist_record("ci.Rvovo", nv, nv, no, no, 1);
    testing::node0_output([&] { motrans_closed({}, n, nc, no, nv, 0, 2, 1); });
    const double e2 = mp2_energy(no, nv);
    if (mp_master()) EXPECT_NEAR(e2, c.correlation, 1e-9);
    cross.check(c.label, e2, 1e-12);
  }
}

// The unrestricted MP2 energy of the doublet methyl radical/cc-pVDZ (UHF, frozen 1s) formed
// from the spin blocks of motrans_open at level 3: E(aa) + E(bb) = 1/4 sum <ij||ab>^2 / D over
// ci.Rvvooaa and ci.Rvvoobb, E(ab) = sum (ai|bj)^2 / D over ci.Rvvooab, against psi4 1.3.2's
// conventional UHF-MP2 (the numbers of tests/correlation/test_mp2_stored.cpp,
// reference/mp2_psi4.py) and against the stored-integral UHF-MP2 of correlation/mp2/stored.
TEST_F(Motrans, OpenShellMp2OfMethylAgainstPsi4) {
  testing::cross_run cross("motrans_open_mp2");
  const double psi4_scf = -39.56380676495491, psi4_same = -0.024503791022052898,
               psi4_opposite = -0.1020949718801703;
  const int nc = 1, na = 5, nb = 4;
  const int n = converged_scf(
      {6, 1, 1, 1},
      {0.0, 0.0, 0.0, 1.079, 0.0, 0.0, -0.5395, 0.934441, 0.0, -0.5395, -0.934441, 0.0}, na, nb, 0,
      psi4_scf);
  const spin_spaces x{n, nc, {na - nc, nb - nc}, {n - na, n - nb}};
  const naive unused;
  auto records = open_records(unused, x);
  std::erase_if(records, [](const record_spec& r) { return among(open_four_virtual, r.name); });
  std::vector<fock_spec> blocks;
  for (const std::string name :
       {"ci.Fnoa", "ci.Fnob", "ci.Fnva", "ci.Fnvb", "ci.Fooa", "ci.Foob", "ci.Fvoa", "ci.Fvob",
        "ci.Fvva", "ci.Fvvb", "ci.eoa", "ci.eob", "ci.eva", "ci.evb"})
    blocks.push_back({name, vec(std::size_t(n) * n)});
  alloc_nan(records, blocks);
  testing::node0_output([&] { motrans_open({}, n, nc, x.no[0], x.no[1], x.nv[0], x.nv[1], 3); });
  double e[3] = {}; // aa, bb, ab
  for (int k = 0; k < 3; ++k) {
    const int X = k == 1 ? 1 : 0, Y = k == 0 ? 0 : 1;
    const int nox = x.no[X], nvx = x.nv[X], noy = x.no[Y], nvy = x.nv[Y];
    const char* suffix[] = {"aa", "bb", "ab"};
    // Row j (o_y) of blocks i (o_x) of [a (v_y)][b (v_x)].
    const vec r =
        gather_record({std::string("ci.Rvvoo") + suffix[k], nox * nvy * nvx, 1, 1, noy, 1});
    const vec eox = testing::shared_doubles(X ? "ci.eob" : "ci.eoa", nox),
              evx = testing::shared_doubles(X ? "ci.evb" : "ci.eva", nvx),
              eoy = testing::shared_doubles(Y ? "ci.eob" : "ci.eoa", noy),
              evy = testing::shared_doubles(Y ? "ci.evb" : "ci.eva", nvy);
    for (int j = 0; j < noy; ++j)
      for (int i = 0; i < nox; ++i)
        for (int a = 0; a < nvy; ++a)
          for (int b = 0; b < nvx; ++b) {
            const double v = r[((std::size_t(j) * nox + i) * nvy + a) * nvx + b];
            e[k] -= (k < 2 ? 0.25 : 1.0) * v * v / (evx[b] + evy[a] - eox[i] - eoy[j]);
          }
  }
  if (mp_master()) {
    EXPECT_NEAR(e[0] + e[1], psi4_same, 1e-9);
    EXPECT_NEAR(e[2], psi4_opposite, 1e-9);
  }
  cross.check("methyl", vec{e[0], e[1], e[2]}, 1e-12);
  // The stored-integral UHF-MP2 on the first-quarter records that motrans_open left.
  if (mp_master()) {
    for (const char* name : {"Dma", "Dmb"}) dic_alloc(name, 8 * packed_size(n));
    for (const char* name : {"Yma", "Ymb"}) dic_alloc(name, 8 * i64{n} * n);
  }
  double stored[8] = {};
  mp2_energy_density_blocks_uhf("ci.Rnnnoa", "ci.Rnnnob", "Ca", "Cb", "ea", "eb", "Dma", "Dmb",
                                "Yma", "Ymb", stored, nc, x.no[0], x.no[1], n);
  if (mp_master())
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e[k], stored[k + 1], 1e-10) << k;
}

} // namespace
} // namespace molvane
