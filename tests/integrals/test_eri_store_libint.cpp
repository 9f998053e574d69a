// The stored two-electron integrals against libint2 (Debian libint2-dev 2.7.2): every writer
// through the integral step on water/cc-pVDZ, the records of all nodes expanded over the eight
// permutations; the shell-pair estimates as bounds; the exact estimates; and the quartets that a
// ket skip by the bra plan would lose. On 1, 2 and 3 processes.
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/eri_writers.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/integrals/libint_basis.h"

#include <libint2.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;
using libint_test::libint_index;
using libint_test::libint_session;

class EriStoreLibint : public testing::store_test {};

// The shells of the basis for libint2: the same exponents, coefficients of normalised
// primitives (libint2 normalises the contraction, as the program does).
std::vector<libint2::Shell> libint_shells(const basis_record& basis, const double* positions) {
  std::vector<libint2::Shell> shells;
  for (int s = 0; s < basis.shells; ++s) {
    const shell_record& r = basis.shell[s];
    libint2::svector<double> e, c;
    for (int i = 0; i < r.n; ++i) {
      e.push_back(r.exponent[i]);
      c.push_back(r.coef[0][i] * std::pow(2 * r.exponent[i], -(2 * r.l + 3) / 4.0));
    }
    const double* p = positions + 3 * r.atom;
    shells.emplace_back(e, libint2::svector<libint2::Shell::Contraction>{{r.l, true, c}},
                        std::array<double, 3>{p[0], p[1], p[2]});
  }
  return shells;
}

int max_nprim(const basis_record& basis) {
  int m = 1;
  for (int s = 0; s < basis.shells; ++s) m = std::max(m, basis.shell[s].n);
  return m;
}

// The full (pq|rs) tensor of libint2 in this program's function order.
tensor libint_tensor(const basis_record& basis) {
  libint_session session;
  tensor t;
  t.n = basis.nbasis;
  t.v = libint_test::libint_eri_tensor(basis);
  return t;
}

// The records' expansion against libint2: every ordered quartet covered exactly once or not at
// all; covered ones to 1e-12, missing ones at or below tau (and a small allowance for the
// primitive pairs the pair lists leave out).
void expect_matches_libint(const expanded& e, const tensor& ref, double tau, const char* label) {
  if (!mp_master()) return;
  const std::size_t size = ref.v.size();
  std::size_t covered = 0, bad_cover = 0, bad_value = 0, bad_missing = 0;
  double worst = 0, worst_missing = 0;
  for (std::size_t x = 0; x < size; ++x) {
    const double c = e.cover.v[x];
    if (c == 1.0) {
      ++covered;
      const double d = std::fabs(e.value.v[x] - ref.v[x]);
      worst = std::max(worst, d);
      if (d > 1e-12) ++bad_value;
    } else if (c == 0.0) {
      worst_missing = std::max(worst_missing, std::fabs(ref.v[x]));
      if (std::fabs(ref.v[x]) > tau * (1 + 1e-6)) ++bad_missing;
    } else {
      ++bad_cover;
    }
  }
  EXPECT_EQ(bad_cover, 0u) << label;
  EXPECT_EQ(bad_value, 0u) << label << ": largest difference " << worst;
  EXPECT_EQ(bad_missing, 0u) << label << ": largest missing " << worst_missing;
  EXPECT_GT(covered, size / 2) << label;
}

// Q and the plan as the step makes them.
struct planned {
  mem_array<double> Q;
  eri_plan plan;
  eri_counts counts;
  double tau_p;
  planned(const basis_record& basis, const std::vector<std::int32_t>& groups, int unique,
          double tau)
      : Q(std::int64_t{basis.shells} * (basis.shells + 1) / 2),
        plan(static_cast<int>(groups.size()) - 1), counts(mp_nodes()) {
    eri_pair_estimates(basis, q(), tau);
    mp(Q.data(), Q.size(), mp_double, 0, 'b');
    eri_quartet_plan(q(), {basis.shell_first_block, std::size_t(basis.shells) + 1}, groups, unique,
                     tau, plan, counts);
    tau_p = eri_pair_threshold(tau, eri_estimates_largest(q()));
  }
  std::span<double> q() { return {Q.data(), static_cast<std::size_t>(Q.size())}; }
};

std::vector<char> record_bytes(std::string_view name) {
  std::vector<char> b(static_cast<std::size_t>(dic_size(name)));
  dic_read(name, 0, b.data(), static_cast<std::int64_t>(b.size()));
  return b;
}

// One row per writer: how the step is called, and the writer it must choose.
struct writer_case {
  const char* label;
  bool general;
  int storage, routine, four;
  void (*writer)(std::string_view, const basis_record&, std::span<const double>, const eri_plan&,
                 eri_counts&, double, double);
};

void prim(std::string_view r, const basis_record& b, std::span<const double> Q, const eri_plan& p,
          eri_counts& c, double t, double tp) {
  eri_store_prim(r, b, Q, p, c, t, tp);
}
void unfolded(std::string_view r, const basis_record& b, std::span<const double> Q,
              const eri_plan& p, eri_counts& c, double t, double tp) {
  eri_store_prim_unfolded(r, b, Q, p, c, t, tp);
}
void shells(std::string_view r, const basis_record& b, std::span<const double>, const eri_plan& p,
            eri_counts& c, double t, double tp) {
  eri_store_shells(r, b, p, c, t, tp);
}
void shell_groups(std::string_view r, const basis_record& b, std::span<const double>,
                  const eri_plan& p, eri_counts& c, double t, double tp) {
  eri_store_shell_groups(r, b, p, c, t, tp);
}
void shells_ls(std::string_view r, const basis_record& b, std::span<const double>,
               const eri_plan& p, eri_counts& c, double t, double tp) {
  eri_store_shells_ls(r, b, p, c, t, tp);
}
void shell_groups_ls(std::string_view r, const basis_record& b, std::span<const double>,
                     const eri_plan& p, eri_counts& c, double t, double tp) {
  eri_store_shell_groups_ls(r, b, p, c, t, tp);
}

TEST_F(EriStoreLibint, EveryWriterOnWaterCcPvdz) {
  const writer_case cases[] = {
      {"eri_store_prim", false, 0, 0, 0, prim},
      {"eri_store_prim_unfolded", false, 2, 0, 0, unfolded},
      {"eri_store_prim_unfolded (general basis)", true, 2, 1, 0, unfolded},
      {"eri_store_shells", true, 0, 0, 0, shells},
      {"eri_store_shell_groups", true, 0, 1, 0, shell_groups},
      {"eri_store_shells_ls", false, 0, 0, 1, shells_ls},
      {"eri_store_shell_groups_ls", true, 1, 1, 1, shell_groups_ls},
  };
  const double tau = 1e-12;
  tensor ref;
  for (const writer_case& c : cases) {
    testing::reset_store();
    // The second-set writers get a zero second coefficient set: ordinary integrals.
    system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", c.general),
                           [](basis_record& b) { basis_set_zero(b, 1); });
    if (ref.v.empty() && mp_master()) ref = libint_tensor(*s.basis);
    testing::capture_stdout([&] {
      two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, c.four, c.storage, c.routine,
                             tau);
    });
    const expanded e = expand_record("VNNNN", s.n(), c.storage == 2);
    expect_matches_libint(e, ref, tau, c.label);

    // The step chose this writer: a direct call writes the same bytes on every node.
    const bool groups = c.routine == 1 && c.storage != 2 && (c.four != 0 || c.general);
    {
      planned p(*s.basis, groups ? eri_shell_groups(*s.basis) : eri_atom_groups(*s.basis),
                c.storage != 2, tau);
      const std::vector<std::int64_t> predicted = p.counts.values;
      c.writer("VCHECK", *s.basis, p.q(), p.plan, p.counts, tau, p.tau_p);
      EXPECT_EQ(record_bytes("VNNNN"), record_bytes("VCHECK")) << c.label;
      // Node 0 holds every node's stored counts; each is within its prediction.
      if (mp_master()) {
        for (int k = 0; k < mp_nodes(); ++k) EXPECT_LE(p.counts.values[k], predicted[k]);
        EXPECT_EQ(p.counts.blocks[mp_nodes()], e.blocks) << c.label;
        EXPECT_EQ(p.counts.values[mp_nodes()], e.values) << c.label;
      }
    }
  }
}

TEST_F(EriStoreLibint, EstimatesBoundEveryQuartet) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const basis_record& basis = *s.basis;
  std::vector<double> Q(std::size_t(basis.shells) * (basis.shells + 1) / 2, -1.0);
  eri_pair_estimates(basis, Q, 1e-10);
  if (!mp_master()) {
    for (double q : Q) EXPECT_EQ(q, -1.0); // untouched off node 0
    return;
  }
  const tensor ref = libint_tensor(basis);
  const int* first = basis.shell_first_block;
  int violations = 0;
  for (int i = 0; i < basis.shells; ++i)
    for (int j = 0; j <= i; ++j)
      for (int k = 0; k < basis.shells; ++k)
        for (int l = 0; l <= k; ++l) {
          double big = 0;
          for (int p = first[i]; p < first[i + 1]; ++p)
            for (int q = first[j]; q < first[j + 1]; ++q)
              for (int r = first[k]; r < first[k + 1]; ++r)
                for (int t = first[l]; t < first[l + 1]; ++t)
                  big = std::max(big, std::fabs(ref.at(p, q, r, t)));
          if (big > Q[eri_pair_index(i, j)] * Q[eri_pair_index(k, l)] * (1 + 1e-12)) ++violations;
        }
  EXPECT_EQ(violations, 0);
}

TEST_F(EriStoreLibint, ExactEstimatesAreSchwarzFactors) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", true));
  const basis_record& basis = *s.basis;
  std::vector<double> Q(std::size_t(basis.shells) * (basis.shells + 1) / 2, 0.0);
  eri_pair_estimates_exact(basis, Q, 1e-10);
  if (!mp_master()) return;
  libint_session session;
  libint2::Engine engine(libint2::Operator::coulomb, max_nprim(basis), basis.lmax, 0);
  engine.set_precision(0.0);
  const std::vector<libint2::Shell> shells = libint_shells(basis, basis.positions);
  for (int i = 0; i < basis.shells; ++i)
    for (int j = 0; j <= i; ++j) {
      const libint2::Shell& a = shells[i];
      const libint2::Shell& b = shells[j];
      engine.compute(a, b, a, b);
      const double* r = engine.results()[0];
      const int n = int(a.size() * b.size());
      double big = 0;
      for (int x = 0; x < n * n; ++x) big = std::max(big, std::fabs(r[x]));
      EXPECT_NEAR(Q[eri_pair_index(i, j)], std::sqrt(big), 1e-12 * std::sqrt(big))
          << "shells " << i << " " << j;
    }
}

// Two distant light atoms whose pair estimate is tiny, then a heavy atom at their midpoint with
// a large one: the pair's own bra count is zero (its plan entry -1), yet (heavy heavy | light
// light) is above tau. The ket table keeps the pair; the record holds the quartet.
TEST_F(EriStoreLibint, KetSkipLosesNothing) {
  const std::string text = R"($basis
 1 1
  0 1
   0.3 1.0
 8 2
  0 1
   10000.0 1.0
  0 1
   2.0 1.0
$end
)";
  const double R = 10.0;
  system s = make_system({1, 1, 8}, {0, 0, 0, R, 0, 0, R / 2, 0, 0}, text);
  const basis_record& basis = *s.basis;
  std::vector<double> Q(std::size_t(basis.shells) * (basis.shells + 1) / 2);
  eri_pair_estimates(basis, Q, 1e-14);
  mp(Q.data(), Q.size(), mp_double, 0, 'b');
  // Shells: 0 (H1 s), 1 (H2 s), 2 (O tight s), 3 (O s).
  const double q10 = Q[eri_pair_index(1, 0)], q00 = Q[eri_pair_index(0, 0)],
               q11 = Q[eri_pair_index(1, 1)], q22 = Q[eri_pair_index(2, 2)];
  ASSERT_GT(q22, 3 * std::max(q00, q11));
  // tau just above the pair's products with itself and the earlier pairs.
  const double tau = 1.15 * q10 * std::max(q00, q10);
  ASSERT_LT(q10 * std::max(q00, q10), tau);
  ASSERT_GT(q10 * q22, tau);

  const std::vector<std::int32_t> groups = eri_atom_groups(basis);
  eri_plan plan(basis.atoms);
  eri_counts counts(mp_nodes());
  eri_quartet_plan(Q, {basis.shell_first_block, std::size_t(basis.shells) + 1}, groups, 1, tau,
                   plan, counts);
  EXPECT_EQ(plan.node[eri_pair_index(1, 0)], -1); // the fixture hits the fault
  EXPECT_EQ(plan.ket[eri_pair_index(1, 0)], 1);   // and the ket table keeps the pair

  testing::capture_stdout(
      [&] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); });
  const expanded e = expand_record("VNNNN", s.n(), false);
  if (mp_master()) {
    const tensor ref = libint_tensor(basis);
    ASSERT_GT(std::fabs(ref.at(2, 2, 1, 0)), tau); // the quartet the skip would lose
    EXPECT_EQ(e.cover.at(2, 2, 1, 0), 1.0);
  }
  expect_matches_libint(e, mp_master() ? libint_tensor(basis) : tensor{}, tau, "ket skip");
}

} // namespace
} // namespace molvane
