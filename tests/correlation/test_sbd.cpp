// The spin-blocked doubles on the stored integrals (CCD_OLD, CID_OLD, closed shell): the energies
// of water/cc-pVDZ (frozen O 1s) against psi4 1.3.2's CID (detci, reference/cc_psi4.json) and the
// spin-orbital CCD of tests/tools/cc_spin_orbital.py on psi4's integrals
// (reference/cc_spin_orbital.json), the printed blocks, a limit of one iteration; the record
// kernels' cases and the contribution kernels against plain loops on records with fewer rows
// than processes; the particle ladder in several batches against one. On 1, 2 and 3 processes.
#include "correlation/stored_doubles/sbd.h"
#include "correlation/stored_doubles/sbd_open_rows.h"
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
// two and more processes that pool is smaller than the integrals <IJ||AB>, <IJ||KL>, <MB||EJ>,
// the amplitudes and the residual of all rows. The need is the rise of the pool's high-water
// mark, after a block of the old mark's size has lifted the current use to at least the mark
// (first in this file, before the tests that fill the pool to hold it down).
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
    EXPECT_EQ(count_of(out, " noo=28\n"), count_of(out, " Iteration "));
  }
}

// Rows dealt over the processes, both spins together: each spin orbital on exactly one node,
// ascending, the counts within one of each other (4 + 4 rows on 3 nodes are 3/3/2, not 4/2/2).
TEST(StoredDoublesRows, EvenShares) {
  struct rows_case {
    int count, nodes;
  };
  for (const rows_case c : {rows_case{8, 3}, {7, 2}, {2, 3}, {19, 8}, {1, 1}}) {
    SCOPED_TRACE(std::to_string(c.count) + " rows on " + std::to_string(c.nodes));
    std::vector<int> seen(c.count, 0);
    std::size_t lo = c.count, hi = 0;
    for (int k = 0; k < c.nodes; ++k) {
      const std::vector<int> r = sbd_open_rows(c.count, k, c.nodes);
      EXPECT_TRUE(std::is_sorted(r.begin(), r.end()));
      for (const int I : r) ++seen[I];
      lo = std::min(lo, r.size()), hi = std::max(hi, r.size());
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), c.count);
    EXPECT_LE(hi - lo, 1u);
  }
}

// The ring rows (W_mbej and X) of either spin place every element their spins allow at its own
// place, filling the row exactly: W (row spin s) the E of s with s_B = s_J and the E of the other
// spin with s_B = s_E, s_J = s; X the A of s with s_B = s_J and the A of the other spin with
// s_B = s, s_J = s_A. Counts with empty spins included.
TEST(StoredDoublesRows, RingLayoutsAreOneToOne) {
  struct counts_case {
    int noa, nob, nva, nvb;
  };
  for (const counts_case c : {counts_case{4, 3, 5, 6}, {1, 0, 4, 5}, {2, 2, 3, 3}, {3, 1, 0, 2}}) {
    SCOPED_TRACE(std::to_string(c.noa) + " " + std::to_string(c.nob) + " " + std::to_string(c.nva) +
                 " " + std::to_string(c.nvb));
    const sbd_open_args a{"", "", "", "", "", 0, c.noa, c.nob, c.nva, c.nvb, 0};
    const int O = c.noa + c.nob, V = c.nva + c.nvb;
    for (const bool x : {false, true}) {
      const sbd_open_ring r(a, x);
      for (int s = 0; s < 2; ++s) {
        std::vector<int> hits(static_cast<std::size_t>(r.size[s]), 0);
        for (int E = 0; E < V; ++E)
          for (int B = 0; B < V; ++B)
            for (int J = 0; J < O; ++J) {
              const int sE = E >= c.nva, sB = B >= c.nva, sJ = J >= c.noa;
              const bool allowed =
                  sE == s ? sB == sJ : (x ? sB == s && sJ == sE : sB == sE && sJ == s);
              if (!allowed) continue;
              const i64 k = r.at(s, E, B, J);
              ASSERT_TRUE(k >= 0 && k < r.size[s]) << E << " " << B << " " << J;
              ++hits[k];
            }
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), r.size[s]) << (x ? "X" : "W") << s;
      }
    }
  }
}

// The unrestricted system by rows, with 4 alpha and 3 beta occupied orbitals on water's
// orbitals: each process takes from the pool exactly its rows of the three integral records (the
// pair rows only their blocks that can be nonzero), and the rows of all processes are each spin
// orbital once. The particle ladder of antisymmetric
// amplitudes with the pool held down to room for 3 pairs or none (batches of one) gives the
// residual of one batch of all 21 pairs (pairs of rows of other processes pass through node 0
// and back to both row owners), antisymmetric in I, J and in A, B.
TEST_F(StoredDoubles, OpenShellRowsAndLadderBatches) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n();
  copy_beta_orbitals(n);
  sbd_open_args a{"VNNNN", "Ca", "Cb", "ea", "eb", 1, 4, 3, n - 5, n - 4, n};
  sbd_open_first_quarter(a);
  const int O = 7, V = 2 * n - 9;
  const i64 R = i64{O} * V * V;
  {
    const i64 before = mem_available();
    const sbd_open_system sys(a);
    const i64 L = static_cast<i64>(sys.rows.size());
    const auto granules = [](i64 doubles) { return (8 * doubles + 63) / 64 * 64; };
    // A pair row of spin s holds Nv(s) (4 Nva + 3 Nvb) doubles, less than a third of O V^2; a
    // row of <MB||EJ> the same and the E of the other spin s' with the B of s' and J of s, less
    // than half of O V^2.
    i64 packed = 0, ring = 0;
    for (const int I : sys.rows) {
      const i64 pair = i64{I < a.noa ? a.nva : a.nvb} * (4 * a.nva + 3 * a.nvb);
      packed += pair;
      ring += pair + (I < a.noa ? i64{a.nvb} * a.nvb * 4 : i64{a.nva} * a.nva * 3);
    }
    EXPECT_EQ(sys.local(), packed);
    EXPECT_LT(3 * packed, L * R + 1);
    EXPECT_LT(2 * ring, L * R + 1);
    EXPECT_EQ(before - mem_available(),
              granules(packed) + granules(L * O * O * O) + granules(ring));
    EXPECT_EQ(sys.held(), packed + ring + L * i64{O} * O * O);
    vec seen(O, 0.0);
    for (const int I : sys.rows) {
      EXPECT_EQ(sys.owner(I), mp_node());
      seen[I] += 1.0;
    }
    mp_sum(seen.data(), O);
    for (int I = 0; mp_master() && I < O; ++I) EXPECT_EQ(seen[I], 1.0) << "row " << I;
    // Even shares of the spin orbitals of both spins: the row counts differ by one at most.
    vec counts(static_cast<std::size_t>(mp_nodes()), 0.0);
    counts[mp_node()] = static_cast<double>(L);
    mp_sum(counts.data(), mp_nodes());
    if (mp_master()) {
      const auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
      EXPECT_LE(*hi - *lo, 1.0);
    }

    // Random amplitudes antisymmetric in I, J and A, B, zero across spins; this node's rows.
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    vec whole(static_cast<std::size_t>(O * R), 0.0);
    const auto spin_o = [&](int I) { return I >= a.noa; };
    const auto spin_v = [&](int A) { return A >= a.nva; };
    const auto at = [&](int I, int J, int A, int B) {
      return (i64{I} * O + J) * V * V + A * V + B;
    };
    for (int I = 0; I < O; ++I)
      for (int J = 0; J < I; ++J)
        for (int A = 0; A < V; ++A)
          for (int B = 0; B < V; ++B) {
            if (spin_o(I) != spin_v(A) || spin_o(J) != spin_v(B) ||
                (spin_o(I) == spin_o(J) && B >= A))
              continue;
            const double t = u(gen);
            whole[at(I, J, A, B)] = t, whole[at(J, I, A, B)] = -t;
            whole[at(I, J, B, A)] = -t, whole[at(J, I, B, A)] = t;
          }
    vec T(static_cast<std::size_t>(sys.local()));
    sys.each([&](i64 k, int I, int J, int A, int B) { T[k] = whole[at(I, J, A, B)]; });
    const auto ladder = [&](int room, std::string* out) {
      i64 free_pairs = 0;
      sint_contract_vovo("Fnn", "Dnn", "VNNNN", &free_pairs, 0);
      mem_array<char> hog(room < 0 ? 0 : (free_pairs - room) * 16 * i64{n} * n);
      vec G(T.size(), 0.0);
      *out = node0_output([&] { sys.ladder(T.data(), G.data(), "Dnn", "Fnn"); });
      EXPECT_FALSE(dic_exists("Dnn") || dic_exists("Fnn"));
      return G;
    };
    std::string out;
    const vec one = ladder(-1, &out);
    if (mp_master()) {
      EXPECT_EQ(out, " noo=21\n");
    }
    // The whole residual from the stored blocks (a block of different spins gives its turned
    // partner too: G_IJ^BA = -G_IJ^AB); the rows of I and J are formed apart.
    vec g(static_cast<std::size_t>(O * R), 0.0);
    sys.each([&](i64 k, int I, int J, int A, int B) {
      g[at(I, J, A, B)] = one[k];
      if (spin_o(I) != spin_o(J)) g[at(I, J, B, A)] = -one[k];
    });
    mp_sum(g.data(), O * R);
    if (mp_master()) {
      double big = 0.0, d = 0.0;
      for (int I = 0; I < O; ++I)
        for (int J = 0; J < O; ++J)
          for (int A = 0; A < V; ++A)
            for (int B = 0; B < V; ++B) {
              const double x = g[at(I, J, A, B)];
              big = std::max(big, std::abs(x));
              d = std::max({d, std::abs(x + g[at(J, I, A, B)]), std::abs(x + g[at(I, J, B, A)])});
            }
      EXPECT_GT(big, 1e-3);
      EXPECT_LE(d, 1e-12);
    }
    for (const int room : {3, 0}) {
      SCOPED_TRACE("room for " + std::to_string(room) + " pairs");
      const vec G = ladder(room, &out);
      if (mp_master()) {
        EXPECT_EQ(out, room == 3 ? " noo= 3\n" : " noo= 1\n");
      }
      double d = 0;
      for (std::size_t k = 0; k < G.size(); ++k) d = std::max(d, std::abs(G[k] - one[k]));
      EXPECT_LE(d, 1e-12);
    }
  }
  sbd_open_free_first_quarter();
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
