// The spin-blocked doubles on the stored integrals (CCD_OLD, CID_OLD): the energies
// of water/cc-pVDZ (frozen O 1s) against psi4 1.3.2's CID (detci, reference/cc_psi4.json) and the
// spin-orbital CCD of tests/tools/cc_spin_orbital.py on psi4's integrals
// (reference/cc_spin_orbital.json), the printed blocks, a limit of one iteration; the record
// kernels' cases and the contribution kernels against plain loops on records with fewer rows
// than processes; the particle ladder in several batches against one. On 1, 2 and 3 processes.
#include "correlation/stored_doubles/sbd.h"
#include "correlation/stored_doubles/sbd_open.h"
#include "integrals/two_electron/sint_contract.h"
#include "integrals/two_electron/sint_transform.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/correlation/hf_stored_support.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class StoredDoubles : public store_test {};

// Correlation energies, Eh: psi4 1.3.2 detci CID (ex_level 2, ex_allow [0, 1]) and the
// spin-orbital CCD, both total minus psi4's SCF energy -76.02676799735477.
constexpr double psi4_scf = -76.02676799735477;
constexpr double cid_correlation = -76.22932573272642 - psi4_scf;
constexpr double ccd_correlation = -76.23730831898507 - psi4_scf;

int count_of(const std::string& text, const std::string& what) {
  int k = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
  return k;
}

// Water's closed-shell orbitals for both spins (Cb, eb copied from Ca, ea).
void copy_beta_orbitals(int n) {
  if (!mp_master()) return;
  dic_alloc("Cb", 8 * i64{n} * n);
  dic_alloc("eb", 8 * i64{n});
  write_doubles("Cb", read_doubles("Ca", std::size_t(n) * n));
  write_doubles("eb", read_doubles("ea", std::size_t(n)));
}

// Unrestricted CCD_OLD on water's orbitals (4 + 4 occupied rows) in a pool held down to what a
// first run was seen to need on this process: it runs and gives the energy of the first run; on
// two and more processes that pool is smaller than the spin-orbital integrals <IJ||AB>,
// <IJ||KL>, <MB||EJ>, amplitudes and residual of all rows. The need is the rise of the pool's
// high-water mark, after a block of the old mark's size has lifted the current use to at least the
// mark (first in this file, before the tests that fill the pool to hold it down).
TEST_F(StoredDoubles, OpenShellRunsInItsShareOfThePool) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n();
  copy_beta_orbitals(n);
  sbd_run_args args;
  args.Nc = 1, args.Noa = 4, args.Nob = 4, args.n = n, args.limit = 3, args.restrict = 0;
  const i64 O = 8, V = 2 * (n - 5);
  std::string out;
  const auto run = [&] {
    double energy = ref.energy;
    out = node0_output([&] { ccd_old_run(args, &energy); });
    mp_bcast(&energy, 1);
    return energy;
  };
  ASSERT_GT(mem_available(), 2 * mem_high_water()) << "the pool's mark is already near its end";
  i64 need = 0;
  double first = 0.0;
  {
    mem_array<char> lift(mem_high_water());
    const i64 base = mem_high_water();
    first = run();
    need = mem_high_water() - base;
  }
  const double second = [&] {
    mem_array<char> hog(mem_available() - need);
    EXPECT_EQ(mem_available(), need);
    return run();
  }();
  EXPECT_NEAR(second, first, 1e-12);
  EXPECT_LT(first, ref.energy - 0.1);
  const i64 whole = 8 * (4 * O * O * V * V + O * O * O * O);
  if (mp_nodes() > 1) {
    EXPECT_LT(need, whole) << "node " << mp_node() << " needed " << need << " bytes";
  }
}

TEST_F(StoredDoubles, WaterEnergiesAndReport) {
  const hf_stored_reference ref = water_hf_stored();
  struct run_case {
    const char* name;
    void (*run)(const sbd_run_args&, double*);
    double expected;
    int limit;
    bool cid;
  };
  const run_case cases[] = {{"CID_OLD", cid_old_run, cid_correlation, 40, true},
                            {"CCD_OLD", ccd_old_run, ccd_correlation, 40, false},
                            {"CCD_OLD limit 1", ccd_old_run, 0.0, 1, false}};
  for (const run_case& c : cases) {
    sbd_run_args args;
    args.Nc = 1, args.Noa = 4, args.Nob = 4, args.n = ref.n(), args.limit = c.limit;
    args.threshold = 1e-8;
    double energy = ref.energy;
    const std::string out = node0_output([&] { c.run(args, &energy); });
    if (!mp_master()) continue;
    SCOPED_TRACE(c.name);
    if (std::getenv("SBD_SHOW")) std::fprintf(stderr, "%s", out.c_str());
    const bool cid = c.cid;
    EXPECT_NE(out.find(cid ? "\n\n Configuration Interaction with Double Substitutions:\n"
                             " Nc=  1, Noa=  4, Nob=  4, Nva=  19, Nvb=  19, NT= 5776\n"
                           : "\n\n Coupled Cluster Equations with Double Substitutions:\n"
                             " Nc=  1, Noa=  4, Nob=  4, Nva=  19, Nvb=  19, NT= 5776\n"),
              std::string::npos);
    // The second-order block is the MP2 energy (ββ printed equal to αα).
    EXPECT_NE(out.find(" E2aa =  -0.02536434  T2aa = "), std::string::npos) << out;
    EXPECT_NE(out.find(" E2   =  -0.20171117  T2   = "), std::string::npos) << out;
    EXPECT_EQ(count_of(out, " noo=10\n"), count_of(out, " Iteration "));
    EXPECT_EQ(count_of(out, " diis:"), cid ? count_of(out, " Iteration ") - 1 : 0);
    EXPECT_EQ(count_of(out, " T0  = "), cid ? 1 : 0);
    char total[64];
    std::snprintf(total, sizeof total, " Total Energy = %16.10lf\n", energy);
    EXPECT_NE(out.find(total), std::string::npos);
    if (c.limit == 1) {
      EXPECT_EQ(count_of(out, " Iteration "), 1);
      continue;
    }
    EXPECT_GT(count_of(out, " Iteration "), 3);
    EXPECT_NEAR(energy - ref.energy, c.expected, 1e-8);
    EXPECT_FALSE(dic_exists("Tvovopq") || dic_exists("Rnnnop") || dic_exists("Qoopp"));
  }
}

// The unrestricted mode on the closed-shell water (beta orbitals copied from alpha): the
// closed-shell energies, without DIIS.
TEST_F(StoredDoubles, ClosedShellRunUnrestricted) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n();
  copy_beta_orbitals(n);
  for (const bool cid : {true, false}) {
    sbd_run_args args;
    args.Nc = 1, args.Noa = 4, args.Nob = 4, args.n = n, args.limit = 80, args.restrict = 0;
    args.threshold = 1e-8;
    double energy = ref.energy;
    const std::string out =
        node0_output([&] { cid ? cid_old_run(args, &energy) : ccd_old_run(args, &energy); });
    if (!mp_master()) continue;
    SCOPED_TRACE(cid ? "CID_OLD" : "CCD_OLD");
    if (std::getenv("SBD_SHOW")) std::fprintf(stderr, "%s", out.c_str());
    EXPECT_NEAR(energy - ref.energy, cid ? cid_correlation : ccd_correlation, 1e-9);
    EXPECT_NE(out.find(cid ? " NT= 23104\n" : " NT= 17328\n"), std::string::npos);
    EXPECT_NE(out.find(" E2aa =  -0.02536434  T2aa = "), std::string::npos) << out;
    EXPECT_NE(out.find(" E2bb =  -0.02536434  T2bb = "), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "noo=16\n"), count_of(out, " Iteration "));
    // CID_OLD's twins take the blocks one at a time: 6 pairs in each same-spin block.
    EXPECT_EQ(count_of(out, "noo=6\n"), cid ? 2 * count_of(out, " Iteration ") : 0);
  }
}

// The open-shell particle ladder with 4 alpha and 3 beta occupied orbitals on water's orbitals
// (beta copied from alpha): with the pool held down to room for 3 pairs or none (batches of one) it
// gives the residual of the largest batch the cap allows (max(4, 3)^2 = 16 of the 21 pairs); pairs
// of rows of other processes pass through node 0 and back to the row owners. The same-spin blocks
// stay antisymmetric in i, j and in a, b.
TEST_F(StoredDoubles, OpenShellLadderBatches) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n(), Nc = 1, noa = 4, nob = 3, nva = n - Nc - noa, nvb = n - Nc - nob;
  copy_beta_orbitals(n);
  const test_record shapes[3] = {{"Tvovopp", nva, nva, noa, noa, 1},
                                 {"Tvovoqq", nvb, nvb, nob, nob, 1},
                                 {"Tvovopq", nvb, nva, noa, nob, 1}};
  // Same-spin amplitudes antisymmetric in both pairs; the alpha-beta block random.
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int no[2] = {noa, nob}, nv[2] = {nva, nvb};
  for (int k = 0; k < 3; ++k) {
    const test_record& s = shapes[k];
    vec t(static_cast<std::size_t>(s.global_size()));
    for (double& v : t) v = u(gen);
    if (k < 2) {
      const i64 vv = i64{nv[k]} * nv[k];
      vec a(t.size(), 0.0);
      for (int i = 0; i < no[k]; ++i)
        for (int j = 0; j < no[k]; ++j)
          for (int p = 0; p < nv[k]; ++p)
            for (int q = 0; q < nv[k]; ++q) {
              const auto at = [&](int x, int y, int c, int d) {
                return (i64{x} * no[k] + y) * vv + i64{c} * nv[k] + d;
              };
              a[at(i, j, p, q)] =
                  t[at(i, j, p, q)] - t[at(j, i, p, q)] - t[at(i, j, q, p)] + t[at(j, i, q, p)];
            }
      t = a;
    }
    put_record(s, t);
  }
  const sbd_spin_names T{"Tvovopp", "Tvovoqq", "Tvovopq"}, G{"Gvovopp", "Gvovoqq", "Gvovopq"};
  const auto ladder = [&](int room, std::string* out) {
    i64 free_pairs = 0;
    sint_contract_vovo("Fnn", "Dnn", "VNNNN", &free_pairs, 0);
    mem_array<char> hog(room < 0 ? 0 : (free_pairs - room) * 16 * i64{n} * n);
    sbd_axpy_u(G, T, 0.0, 0.0, noa, nob, nva, nvb);
    *out = node0_output([&] {
      sbd_term_abcd_u(G, T, "VNNNN", "Ca", "Cb", "Anonopp", "Anonoqq", "Anonopq", "Dnn", "Fnn", Nc,
                      noa, nob, nva, nvb, n);
    });
    EXPECT_FALSE(dic_exists("Dnn") || dic_exists("Fnn") || dic_exists("Anonopp"));
    vec g[3];
    for (int k = 0; k < 3; ++k) {
      test_record s = shapes[k];
      s.name = std::string(k == 0 ? G.pp : k == 1 ? G.qq : G.pq);
      g[k] = gather_record(s);
    }
    for (const auto name : {"Gvovopq", "Gvovoqq", "Gvovopp"}) dic_free(name);
    return std::vector<vec>(g, g + 3);
  };
  std::string out;
  const std::vector<vec> one = ladder(-1, &out);
  if (mp_master()) EXPECT_EQ(out, "noo=16\n");
  for (int k = 0; k < 2; ++k) {
    const i64 vv = i64{nv[k]} * nv[k];
    double big = 0.0, d = 0.0;
    for (int i = 0; i < no[k]; ++i)
      for (int j = 0; j < no[k]; ++j)
        for (int p = 0; p < nv[k]; ++p)
          for (int q = 0; q < nv[k]; ++q) {
            const double x = one[k][(i64{i} * no[k] + j) * vv + i64{p} * nv[k] + q];
            big = std::max(big, std::abs(x));
            d = std::max({d, std::abs(x + one[k][(i64{j} * no[k] + i) * vv + i64{p} * nv[k] + q]),
                          std::abs(x + one[k][(i64{i} * no[k] + j) * vv + i64{q} * nv[k] + p])});
          }
    EXPECT_GT(big, 1e-3) << k;
    EXPECT_LE(d, 1e-12) << k;
  }
  for (const int room : {3, 0}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " pairs");
    const std::vector<vec> g = ladder(room, &out);
    if (mp_master()) EXPECT_EQ(out, room == 3 ? "noo=3\n" : "noo=1\n");
    double d = 0;
    for (int k = 0; k < 3; ++k)
      for (std::size_t q = 0; q < g[k].size(); ++q) d = std::max(d, std::abs(g[k][q] - one[k][q]));
    EXPECT_LE(d, 1e-12);
  }
  // The twins one block at a time (the alpha-beta block also by alpha rows, qp): the same blocks,
  // the qp block the transpose of pq.
  {
    const vec tpq = gather_record(shapes[2]);
    const test_record qp{"Tvovoqp", nva, nvb, nob, noa, 1}, gqp{"Gvovoqp", nva, nvb, nob, noa, 1};
    const auto turned = [&](const vec& x) { // [J][i][B][a] -> [i][J][a][B]
      vec y(x.size());
      for (int J = 0; J < nob; ++J)
        for (int i = 0; i < noa; ++i)
          for (int B = 0; B < nvb; ++B)
            for (int a = 0; a < nva; ++a)
              y[((i64{i} * nob + J) * nva + a) * nvb + B] =
                  x[((i64{J} * noa + i) * nvb + B) * nva + a];
      return y;
    };
    put_record(qp, turned(tpq));
    sbd_axpy_u(G, T, 0.0, 0.0, noa, nob, nva, nvb);
    put_record(gqp, vec(static_cast<std::size_t>(gqp.global_size()), 0.0));
    out = node0_output([&] {
      sbd_term_abcd_u2("Gvovopp", "", "Tvovopp", "VNNNN", "Ca", "Ca", "Ann", "Dnn", "Fnn", Nc, noa,
                       noa, nva, nva, n, 1);
      sbd_term_abcd_u2("Gvovoqq", "", "Tvovoqq", "VNNNN", "Cb", "Cb", "Ann", "Dnn", "Fnn", Nc, nob,
                       nob, nvb, nvb, n, 1);
      sbd_term_abcd_u2("Gvovopq", "Gvovoqp", "Tvovopq", "VNNNN", "Ca", "Cb", "Ann", "Dnn", "Fnn",
                       Nc, noa, nob, nva, nvb, n, 0);
    });
    if (mp_master()) EXPECT_EQ(out, "noo=6\nnoo=3\nnoo=12\n");
    double d = 0;
    for (int k = 0; k < 3; ++k) {
      test_record s = shapes[k];
      s.name = std::string(k == 0 ? G.pp : k == 1 ? G.qq : G.pq);
      const vec g = gather_record(s);
      for (std::size_t q = 0; q < g.size(); ++q) d = std::max(d, std::abs(g[q] - one[k][q]));
    }
    const vec g = gather_record(gqp), want = turned(one[2]);
    for (std::size_t q = 0; q < g.size(); ++q) d = std::max(d, std::abs(g[q] - want[q]));
    EXPECT_LE(d, 1e-12);
    EXPECT_FALSE(dic_exists("Ann") || dic_exists("Dnn") || dic_exists("Fnn"));
    for (const auto name : {"Gvovoqp", "Gvovopq", "Gvovoqq", "Gvovopp", "Tvovoqp"}) dic_free(name);
  }
  for (const auto name : {"Tvovopq", "Tvovoqq", "Tvovopp"}) dic_free(name);
}

// Vanishing denominators (every orbital energy the same): a message naming the method, no
// silent result.
TEST_F(StoredDoubles, NonFiniteEnergyStops) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n();
  if (mp_master()) write_doubles("ea", vec(n, -0.5));
  sbd_run_args args;
  args.Nc = 1, args.Noa = 4, args.Nob = 4, args.n = n, args.limit = 3;
  double energy = ref.energy;
  std::string message;
  capture_stdout([&] {
    try {
      cid_old_run(args, &energy);
    } catch (const fatal_stop& stop) {
      message = stop.message;
    }
  });
  if (mp_master())
    EXPECT_NE(message.find("CID_OLD: the energy or the residual norm is not finite"),
              std::string::npos)
        << message;
}

// A pair record of no rows with random values (the same on every node), written.
vec random_pairs(std::string_view name, int no, int nv, unsigned seed, int slots = 1) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  vec x(static_cast<std::size_t>(i64{slots} * no * no * nv * nv));
  for (double& v : x) v = u(g);
  put_record({std::string(name), nv, nv, no, no, slots}, x);
  return x;
}

TEST_F(StoredDoubles, RecordKernelCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const int no : {1, 2, 4}) {
    const int nv = 3;
    const i64 size = i64{no} * no * nv * nv, vv = nv * nv;
    SCOPED_TRACE("no = " + std::to_string(no));
    // Symmetric blocks: no same-spin part.
    vec s = random_pairs("X", no, nv, 1);
    for (i64 b = 0; b < no * no; ++b)
      for (int p = 0; p < nv; ++p)
        for (int q = 0; q < p; ++q) s[b * vv + q * nv + p] = s[b * vv + p * nv + q];
    put_record({"X", nv, nv, no, no, 1}, s);
    double S = -1, O = -1;
    sbd_dot("X", "X", &S, &O, 0, 0, no, nv);
    if (mp_master()) {
      EXPECT_EQ(S, 0.0);
      double o = 0;
      for (double v : s) o += v * v;
      EXPECT_NEAR(O, o, 1e-12);
    }
    // a = 0 never reads Z (NaN), b = 0 never reads X (NaN) and still writes Z.
    const vec x = random_pairs("Y", no, nv, 2);
    put_record({"Z", nv, nv, no, no, 1}, vec(size, nan));
    sbd_axpy("Z", "Y", 0.0, 2.0, 0, 0, no, nv, 1);
    vec z = gather_record({"Z", nv, nv, no, no, 1});
    for (i64 b = 0; b < no * no; ++b)
      for (int p = 0; p < nv; ++p)
        for (int q = 0; q < nv; ++q)
          EXPECT_DOUBLE_EQ(z[b * vv + p * nv + q],
                           2.0 * (2.0 * x[b * vv + p * nv + q] - x[b * vv + q * nv + p]));
    put_record({"W", nv, nv, no, no, 1}, vec(size, nan));
    sbd_axpy("Z", "W", 0.5, 0.0, 0, 0, no, nv, 0);
    const vec z2 = gather_record({"Z", nv, nv, no, no, 1});
    for (i64 k = 0; k < size; ++k) EXPECT_DOUBLE_EQ(z2[k], 0.5 * z[k]);
    // Denominators with a = 0 over a NaN target; the energies 0 .. no+nv-1 from index 1.
    vec e(no + nv + 1);
    for (int k = 0; k <= no + nv; ++k) e[k] = k - 1.0;
    if (mp_master()) {
      dic_alloc("e", 8 * i64(e.size()));
      dic_write("e", 0, e.data(), 8 * i64(e.size()));
    }
    put_record({"Z", nv, nv, no, no, 1}, vec(size, nan));
    sbd_denominators("Z", "Y", "e", 0.0, -1.0, 1, no, nv, -1);
    z = gather_record({"Z", nv, nv, no, no, 1});
    for (int i = 0; i < no; ++i)
      for (int j = 0; j < no; ++j)
        for (int a = 0; a < nv; ++a)
          for (int b = 0; b < nv; ++b) {
            const i64 k = (i64{i} * no + j) * vv + a * nv + b;
            EXPECT_DOUBLE_EQ(z[k], -x[k] / (2.0 * no + a + b - i - j));
          }
    // Pair symmetrisation: block [j][i] becomes the transpose of [i][j] for i > j.
    sbd_symmetrize_pairs("Y", no, nv);
    const vec y = gather_record({"Y", nv, nv, no, no, 1});
    for (int i = 0; i < no; ++i)
      for (int j = 0; j < no; ++j)
        for (int a = 0; a < nv; ++a)
          for (int b = 0; b < nv; ++b) {
            const i64 k = (i64{i} * no + j) * vv + a * nv + b;
            const i64 t = (i64{j} * no + i) * vv + b * nv + a;
            EXPECT_EQ(y[k], i >= j ? x[k] : x[t]);
          }
    if (mp_master()) dic_free("e");
    for (const auto name : {"W", "Z", "Y", "X"}) dic_free(name);
  }
}

// The hole-hole ladder and the ring terms against plain loops over the formulas, with two
// occupied rows (fewer than three processes).
TEST_F(StoredDoubles, ContributionKernelsAgainstLoops) {
  const int no = 2, nv = 3;
  const i64 vv = nv * nv, oo = no * no;
  const auto at = [&](int i, int j, int a, int b, int w) {
    return (i64{i} * no + j) * w * w + i64{a} * w + b;
  };
  vec t = random_pairs("T", no, nv, 3);
  // T pair-symmetric, as the drivers keep it.
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < i; ++j)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) t[at(j, i, b, a, nv)] = t[at(i, j, a, b, nv)];
  put_record({"T", nv, nv, no, no, 1}, t);
  const vec g0 = random_pairs("G", no, nv, 4);
  const vec vvoo = random_pairs("V", no, nv, 5), vovo = random_pairs("R", no, nv, 6);
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  vec oooo(oo * oo);
  for (double& v : oooo) v = u(gen);
  put_record({"O", no, no, no, no, 1}, oooo);

  sbd_term_ijkl("G", "T", "O", no, nv);
  vec g = gather_record({"G", nv, nv, no, no, 1});
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < no; ++j)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          double s = g0[at(i, j, a, b, nv)];
          // <ij|kl> = (ik|jl) = O[k][l][i][j].
          for (int k = 0; k < no; ++k)
            for (int l = 0; l < no; ++l) s += oooo[at(k, l, i, j, no)] * t[at(k, l, a, b, nv)];
          EXPECT_NEAR(g[at(i, j, a, b, nv)], s, 1e-12);
        }

  put_record({"G", nv, nv, no, no, 1}, g0);
  sbd_term_acik("G", "T", "V", "R", no, nv);
  g = gather_record({"G", nv, nv, no, no, 1});
  const auto X = [&](int i, int j, int a, int b) {
    double s = 0;
    for (int k = 0; k < no; ++k)
      for (int c = 0; c < nv; ++c) {
        const double tac = t[at(i, k, a, c, nv)], tca = t[at(i, k, c, a, nv)];
        s += (2 * tac - tca) * vovo[at(k, j, c, b, nv)] - tac * vvoo[at(k, j, b, c, nv)] -
             t[at(i, k, c, b, nv)] * vvoo[at(k, j, a, c, nv)];
      }
    return s;
  };
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < no; ++j)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b)
          EXPECT_NEAR(g[at(i, j, a, b, nv)], g0[at(i, j, a, b, nv)] + X(i, j, a, b) + X(j, i, b, a),
                      1e-12);
  (void)vv;
  for (const auto name : {"O", "R", "V", "G", "T"}) dic_free(name);
}

// The particle ladder in batches: with the pool held down so that sint_contract_vovo reports
// room for 3 pairs (batches 3, 3, 3, 1) or for none (batches of one), G equals that of one
// batch of all ten pairs of water/cc-pVDZ (four occupied rows: on 2 and 3 processes pairs owned
// by other nodes pass through node 0), and no batch record is left.
TEST_F(StoredDoubles, LadderBatchesAgreeWithOneBatch) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n(), Nc = 1, no = 4, nv = n - Nc - no;
  const vec t = random_pairs("Tpairs", no, nv, 8), g0 = random_pairs("Gpairs", no, nv, 9);
  const test_record g_shape{"Gpairs", nv, nv, no, no, 1};
  const auto ladder = [&](int room, std::string* out) {
    i64 free_pairs = 0;
    sint_contract_vovo("Fnn", "Dnn", "VNNNN", &free_pairs, 0);
    // Each pair takes 2 n^2 words (a multiple of the pool's 64-byte granule): holding back the
    // pairs above `room` on every node leaves exactly `room` on the tightest one.
    const i64 pair_bytes = 16 * i64{n} * n;
    mem_array<char> hog(room < 0 ? 0 : (free_pairs - room) * pair_bytes);
    i64 left = 0;
    sint_contract_vovo("Fnn", "Dnn", "VNNNN", &left, 0);
    if (room >= 0) EXPECT_EQ(left, room);
    put_record(g_shape, g0);
    *out = node0_output([&] {
      sbd_term_abcd("Gpairs", "Tpairs", "VNNNN", "Ca", "Ann", "Dnn", "Fnn", Nc, no, nv, n);
    });
    EXPECT_FALSE(dic_exists("Ann") || dic_exists("Dnn") || dic_exists("Fnn"));
    return gather_record(g_shape);
  };
  std::string out;
  const vec one = ladder(-1, &out);
  if (mp_master()) EXPECT_EQ(out, " noo=10\n");
  double moved = 0;
  for (i64 k = 0; k < i64(one.size()); ++k) moved = std::max(moved, std::abs(one[k] - g0[k]));
  EXPECT_GT(moved, 1e-3);
  for (const int room : {3, 0}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " pairs");
    const vec g = ladder(room, &out);
    if (mp_master()) EXPECT_EQ(out, room == 3 ? " noo= 3\n" : " noo= 1\n");
    double d = 0;
    for (i64 k = 0; k < i64(g.size()); ++k) d = std::max(d, std::abs(g[k] - one[k]));
    EXPECT_LE(d, 1e-12);
  }
  for (const auto name : {"Gpairs", "Tpairs"}) dic_free(name);
}

} // namespace
} // namespace molvane
