// The integral-direct builds against the builds over the stored record of the same integrals
// (which test_sint_fock.cpp checks against libint2): the direct Coulomb and exchange build
// (restricted and unrestricted; segmented and general water, one atom, a water dimer; the
// counters; a zero density) and the Coulomb matrix over atom-pair lists; the Coulomb gradient
// over atom-pair lists and the direct two-electron gradient against central differences of
// their energies at fixed densities (one atom, translations, closed against open with
// Db = Da); the deal and walk that both share: every quartet that passes a screen visited by
// exactly one node; the twin index of the pair lists. On 1, 2 and 3 processes.
#include "chem/molecule.h"
#include "integrals/two_electron/atom_pair_lists.h"
#include "integrals/two_electron/eri_coulomb_direct.h"
#include "integrals/two_electron/eri_direct.h"
#include "integrals/two_electron/eri_fock_direct.h"
#include "integrals/two_electron/eri_grad_direct.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/matvec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;

class EriFockDirect : public testing::store_test {};

using testing::random_packed;

// The packed n x n matrix at the start of a record.
std::vector<double> read_all(const char* record, int n) {
  return testing::read_doubles(record, std::size_t(n) * (n + 1) / 2);
}

// Node 0: the two records agree to 1e-12 of the largest element.
void expect_same(const char* got, const char* want, int n) {
  if (!mp_master()) return;
  const std::vector<double> a = read_all(got, n), b = read_all(want, n);
  double scale = 0, worst = 0;
  for (std::size_t x = 0; x < a.size(); ++x) {
    scale = std::max(scale, std::fabs(b[x]));
    worst = std::max(worst, std::fabs(a[x] - b[x]));
  }
  EXPECT_GT(scale, 0.0) << want;
  EXPECT_LE(worst, 1e-12 * scale) << got << " against " << want;
}

// Two water molecules 5 bohr apart.
const std::vector<int> dimer_z = {8, 1, 1, 8, 1, 1};
const std::vector<double> dimer_xyz = {0.1, -0.2, 0.15, 1.5, 0.9,  -0.4, -1.3, 1.1, 0.3,
                                       0.2, 0.1,  5.4,  1.6, -0.7, 6.0,  -1.2, 0.9, 6.1};

struct direct_case {
  const char* label;
  std::vector<int> z;
  std::vector<double> xyz;
  bool general;
};

TEST_F(EriFockDirect, EqualsTheBuildsOverTheStoredRecord) {
  const direct_case cases[] = {
      {"water", water_z, water_xyz, false},
      {"water, general", water_z, water_xyz, true},
      {"one atom", {8}, {0.1, 0.2, -0.3}, false},
      // Six atoms: the batches of the direct Coulomb matrix flush before the last pair.
      {"water dimer", dimer_z, dimer_xyz, false},
  };
  for (const direct_case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::reset_store();
    system s = make_system(c.z, c.xyz, library_basis("cc-pvdz.in", c.general));
    const int n = s.n();
    testing::capture_stdout([&] {
      two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, c.general ? 1 : 0,
                             1e-18);
    });
    if (mp_master()) {
      const std::vector<double> a = random_packed(n, 5), b = random_packed(n, 6);
      dic_write("Da", 0, a.data(), std::int64_t(8 * a.size()));
      dic_write("Db", 0, b.data(), std::int64_t(8 * b.size()));
    }
    sint_jk_separate("RJ", "RK", "Da", "VNNNN", n);
    sint_fock_two_density("UJ", "UKa", "UKb", "Da", "Db", "VNNNN", n);

    eri_counts counts(mp_nodes());
    sint_fock_direct("Molecule", "Basis", "Da", "Db", "J", "Ka", "Kb", "QNN", counts, 1, 1e-14);
    expect_same("J", "RJ", n);
    expect_same("Ka", "RK", n);
    if (mp_master()) {
      EXPECT_FALSE(dic_exists("Kb"));
      long long blocks = 0, values = 0;
      for (int k = 0; k < mp_nodes(); ++k) blocks += counts.blocks[k], values += counts.values[k];
      EXPECT_EQ(counts.blocks[mp_nodes()], blocks);
      EXPECT_EQ(counts.values[mp_nodes()], values);
      EXPECT_GT(blocks, 0);
      // Every shell quartet once at most: not more than the unique quartets of the basis.
      const long long pairs = 1LL * s.basis->shells * (s.basis->shells + 1) / 2;
      EXPECT_LE(blocks, pairs * (pairs + 1) / 2);
    }

    sint_fock_direct("Molecule", "Basis", "Da", "Db", "J2", "Ka2", "Kb2", "QNN", counts, 0, 1e-14);
    expect_same("J2", "UJ", n);
    expect_same("Ka2", "UKa", n);
    expect_same("Kb2", "UKb", n);

    // Over atom-pair lists: J(Da) added to a matrix H, and J(Da), J(Db) at once into a cleared
    // pair of matrices; J(Da) is half the Coulomb record, J(Db) = J(Da + Db) - J(Da).
    const std::size_t P = std::size_t(n) * (n + 1) / 2;
    std::vector<double> D2(2 * P), H = random_packed(n, 9), J1 = H, J2(2 * P, 0.0);
    if (mp_master()) {
      dic_read("Da", 0, D2.data(), std::int64_t(8 * P));
      dic_read("Db", 0, D2.data() + P, std::int64_t(8 * P));
    }
    eri_coulomb_matrix_direct(*s.basis, J1.data(), D2.data(), 1, 1e-20);
    eri_coulomb_matrix_compare(*s.basis, J2.data(), D2.data(), 2, 1e-20);
    if (mp_master()) {
      const std::vector<double> rj = read_all("RJ", n), uj = read_all("UJ", n);
      std::vector<double> a(P), b(P), c(P), want_a(P), want_b(P);
      for (std::size_t x = 0; x < P; ++x) {
        a[x] = J1[x] - H[x];
        b[x] = J2[x];
        c[x] = J2[P + x];
        want_a[x] = rj[x] / 2;
        want_b[x] = uj[x] - rj[x] / 2;
      }
      dic_write("JA", 0, a.data(), std::int64_t(8 * P));
      dic_write("JB", 0, b.data(), std::int64_t(8 * P));
      dic_write("JC", 0, c.data(), std::int64_t(8 * P));
      dic_write("WA", 0, want_a.data(), std::int64_t(8 * P));
      dic_write("WB", 0, want_b.data(), std::int64_t(8 * P));
    }
    expect_same("JA", "WA", n);
    expect_same("JB", "WA", n);
    expect_same("JC", "WB", n);
  }
}

// (1/2) Tr D J(D) for the basis loaded at the molecule's positions moved by `step` along
// coordinate `x` (collective; the value on node 0).
double coulomb_energy(const system& s, const std::vector<double>& D, int x, double step) {
  const int atoms = s.mol->atoms;
  pool_ptr<molecule> mol(mol_alloc(atoms, 1));
  for (int a = 0; a < atoms; ++a) {
    mol->z[a] = s.mol->z[a];
    mol->charge[a] = s.mol->charge[a];
    for (int c = 0; c < 3; ++c) mol->xyz[3 * a + c] = s.mol->xyz[3 * a + c];
  }
  if (x >= 0) mol->xyz[x] += step;
  pool_ptr<basis_record> basis(basis_load(true, "Basis", *mol));
  const int n = basis->nbasis;
  std::vector<double> J(D.size(), 0.0);
  eri_coulomb_matrix_compare(*basis, J.data(), D.data(), 1, 1e-20);
  double e = 0;
  for (int r = 0, p = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c, ++p) e += (r == c ? 0.5 : 1.0) * D[p] * J[p];
  return e;
}

TEST_F(EriFockDirect, CoulombGradientAgainstCentralDifferences) {
  const direct_case cases[] = {
      {"water", water_z, water_xyz, false},
      {"one atom", {8}, {0.1, 0.2, -0.3}, false},
  };
  for (const direct_case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::reset_store();
    system s = make_system(c.z, c.xyz, library_basis("cc-pvdz.in", false));
    const int atoms = static_cast<int>(c.z.size());
    std::vector<double> D = random_packed(s.n(), 21);
    for (double& x : D) x *= 0.1;
    std::vector<double> g(3 * atoms, 0.5);
    eri_coulomb_gradient_direct(*s.basis, D.data(), g.data(), 1e-20);
    if (mp_master())
      for (double& x : g) x -= 0.5; // added to what the array held
    const double h = 1e-4;
    double sum[3] = {};
    for (int x = 0; x < 3 * atoms; ++x) {
      const double fd = (coulomb_energy(s, D, x, h) - coulomb_energy(s, D, x, -h)) / (2 * h);
      if (!mp_master()) continue;
      EXPECT_NEAR(g[x], fd, 1e-8) << "coordinate " << x;
      sum[x % 3] += g[x];
    }
    if (!mp_master()) continue;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(sum[k], 0.0, 1e-10) << "translation " << k;
    if (atoms == 1)
      for (double x : g) EXPECT_NEAR(x, 0.0, 1e-12);
    else
      EXPECT_GT(std::fabs(g[0]), 1e-3);
  }
}

// Sum over all elements of A B for packed symmetric A and B.
double trace_product(const std::vector<double>& a, const std::vector<double>& b, int n) {
  return mat_trace_product(a.data(), b.data(), n, 0, 0);
}

// The two-electron energy of fixed densities Da (and Db) with the molecule moved by `step`
// along coordinate `x`: Tr Da (2J - K)(Da) closed, (1/2) Tr (Da + Db) J(Da + Db) -
// (1/2) Tr [Da K(Da) + Db K(Db)] open; collective, the value on node 0.
double two_electron_energy(const system& s, int closed, int x, double step) {
  const int atoms = s.mol->atoms, n = s.n();
  if (mp_master()) {
    pool_ptr<molecule> mol(mol_alloc(atoms, 1));
    for (int a = 0; a < atoms; ++a) {
      mol->z[a] = s.mol->z[a];
      mol->charge[a] = s.mol->charge[a];
      for (int c = 0; c < 3; ++c) mol->xyz[3 * a + c] = s.mol->xyz[3 * a + c];
    }
    if (x >= 0) mol->xyz[x] += step;
    mol_save("MolX", *mol);
  }
  testing::capture_stdout(
      [] { two_electron_integrals("MolX", "Basis", "QX", {}, {}, 0, 0, 0, 1e-16); });
  eri_counts counts(mp_nodes());
  sint_fock_direct("MolX", "Basis", "Da", "Db", "XJ", "XKa", "XKb", "QX", counts, closed, 1e-16);
  if (!mp_master()) return 0;
  const std::vector<double> da = read_all("Da", n), J = read_all("XJ", n), Ka = read_all("XKa", n);
  if (closed) return trace_product(da, J, n) + trace_product(da, Ka, n);
  const std::vector<double> db = read_all("Db", n), Kb = read_all("XKb", n);
  std::vector<double> t(da.size());
  for (std::size_t p = 0; p < t.size(); ++p) t[p] = da[p] + db[p];
  return 0.5 * trace_product(t, J, n) + 0.5 * (trace_product(da, Ka, n) + trace_product(db, Kb, n));
}

TEST_F(EriFockDirect, TwoElectronGradientAgainstCentralDifferences) {
  const direct_case cases[] = {
      {"water", water_z, water_xyz, false},
      {"one atom", {8}, {0.1, 0.2, -0.3}, false},
  };
  for (const direct_case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::reset_store();
    system s = make_system(c.z, c.xyz, library_basis("cc-pvdz.in", false));
    const int atoms = static_cast<int>(c.z.size()), n = s.n();
    testing::capture_stdout(
        [] { two_electron_integrals("Molecule", "Basis", "QNN", {}, {}, 0, 0, 0, 1e-16); });
    std::vector<double> da = random_packed(n, 41), db = random_packed(n, 42);
    for (double& x : da) x *= 0.1;
    for (double& x : db) x *= 0.1;
    const std::vector<double> start(3 * atoms, 0.25);
    if (mp_master()) {
      dic_write("Da", 0, da.data(), std::int64_t(8 * da.size()));
      dic_write("Db", 0, db.data(), std::int64_t(8 * db.size()));
      dic_write("DaCopy", 0, da.data(), std::int64_t(8 * da.size()));
    }
    for (const int closed : {1, 0}) {
      SCOPED_TRACE(closed ? "closed" : "open");
      if (mp_master()) dic_write("Gradient", 0, start.data(), 8 * 3 * atoms);
      eri_counts counts(mp_nodes());
      eri_grad_direct("Molecule", "Basis", "Gradient", "Da", "Db", "QNN", counts, closed, 1e-16);
      std::vector<double> g(3 * atoms);
      if (mp_master()) dic_read("Gradient", 0, g.data(), 8 * 3 * atoms);
      for (double& x : g) x -= 0.25; // added to what the record held
      const double h = 1e-4;
      double sum[3] = {};
      for (int x = 0; x < 3 * atoms; ++x) {
        const double fd =
            (two_electron_energy(s, closed, x, h) - two_electron_energy(s, closed, x, -h)) /
            (2 * h);
        if (!mp_master()) continue;
        EXPECT_NEAR(g[x], fd, 1e-8) << "coordinate " << x;
        sum[x % 3] += g[x];
      }
      if (!mp_master()) continue;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(sum[k], 0.0, 1e-10) << "translation " << k;
      double largest = 0;
      for (double x : g) largest = std::max(largest, std::fabs(x));
      if (atoms == 1)
        EXPECT_LE(largest, 1e-12);
      else
        EXPECT_GT(largest, 1e-2);
    }

    // Closed shell against open with Db = Da.
    std::vector<double> closed_g(3 * atoms), open_g(3 * atoms);
    const std::vector<double> zero(3 * atoms, 0.0);
    eri_counts counts(mp_nodes());
    if (mp_master()) dic_write("Gradient", 0, zero.data(), 8 * 3 * atoms);
    eri_grad_direct("Molecule", "Basis", "Gradient", "Da", "Db", "QNN", counts, 1, 1e-16);
    if (mp_master()) dic_read("Gradient", 0, closed_g.data(), 8 * 3 * atoms);
    if (mp_master()) dic_write("Gradient", 0, zero.data(), 8 * 3 * atoms);
    eri_grad_direct("Molecule", "Basis", "Gradient", "Da", "DaCopy", "QNN", counts, 0, 1e-16);
    if (mp_master()) {
      dic_read("Gradient", 0, open_g.data(), 8 * 3 * atoms);
      for (int x = 0; x < 3 * atoms; ++x) EXPECT_NEAR(open_g[x], closed_g[x], 1e-11) << x;
    }
  }
}

// The gradient of the effective two-particle density (eri_grad_density) by identities with the
// direct gradient G(A) of tr A (2J - K)(A): with E = X = 0 it is G(D); E adds
// (G(D + E) - G(D - E)) / 2; a symmetric X alone gives 2 G(X); the unrestricted form with equal
// spins (a non-symmetric X) gives the restricted one. Central differences of the whole CIS energy
// are the end-to-end test's.
TEST_F(EriFockDirect, DensityGradientIdentities) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n(), atoms = s.mol->atoms;
  const std::int64_t N2 = std::int64_t{n} * n;
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", {}, {}, 0, 0, 0, 1e-16); });
  std::vector<double> D = random_packed(n, 51), E = random_packed(n, 52), S = random_packed(n, 53);
  for (double& x : D) x *= 0.1;
  for (double& x : E) x *= 0.05;
  for (double& x : S) x *= 0.05;
  const auto dense = [n](const std::vector<double>& p) {
    std::vector<double> m(std::size_t(n) * n);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c <= r; ++c) m[r * n + c] = m[c * n + r] = p[r * (r + 1) / 2 + c];
    return m;
  };
  const auto combine = [](const std::vector<double>& a, const std::vector<double>& b, double f) {
    std::vector<double> out(a);
    for (std::size_t x = 0; x < out.size(); ++x) out[x] += f * b[x];
    return out;
  };
  const std::vector<double> zero(D.size(), 0.0), zero_dense(N2, 0.0);
  std::vector<double> X = dense(S);
  for (int r = 0; r < n; ++r) // not symmetric
    for (int c = 0; c < r; ++c) X[r * n + c] += 0.03 * std::sin(r + 2.0 * c);
  const auto direct = [&](const std::vector<double>& A) {
    std::vector<double> g(3 * atoms, 0.0);
    const double* p[1] = {A.data()};
    eri_counts counts(mp_nodes());
    eri_grad_direct(*s.basis, p, g.data(), "QNN", counts, 1e-16);
    return g;
  };
  const auto density = [&](std::vector<const std::vector<double>*> d,
                           std::vector<const std::vector<double>*> e,
                           std::vector<const std::vector<double>*> x) {
    std::vector<double> g(3 * atoms, 0.0);
    std::vector<const double*> p;
    for (const auto* v : d) p.push_back(v->data());
    for (const auto* v : e) p.push_back(v->data());
    for (const auto* v : x) p.push_back(v->data());
    const std::size_t k = d.size();
    eri_counts counts(mp_nodes());
    eri_grad_density(*s.basis, {{p.data(), k}, {p.data() + k, k}, {p.data() + 2 * k, k}}, g.data(),
                     "QNN", counts, 1e-16);
    return g;
  };
  const auto expect = [&](const std::vector<double>& got, const std::vector<double>& want,
                          const char* what) {
    if (!mp_master()) return;
    double largest = 0;
    for (int x = 0; x < 3 * atoms; ++x) {
      EXPECT_NEAR(got[x], want[x], 1e-11) << what << " coordinate " << x;
      largest = std::max(largest, std::fabs(want[x]));
    }
    EXPECT_GT(largest, 1e-3) << what;
  };
  const std::vector<double> gd = direct(D);
  expect(density({&D}, {&zero}, {&zero_dense}), gd, "E = X = 0");
  const std::vector<double> plus = direct(combine(D, E, 1)), minus = direct(combine(D, E, -1));
  expect(density({&D}, {&E}, {&zero_dense}), combine(gd, combine(plus, minus, -1), 0.5),
         "the linear correction");
  const std::vector<double> sym = dense(S);
  expect(density({&zero}, {&zero}, {&sym}), combine(direct(S), direct(S), 1), "a symmetric X");
  expect(density({&D, &D}, {&E, &E}, {&X, &X}), density({&D}, {&E}, {&X}), "equal spins");
}

// A build plus the build on a change of the densities added to it (sint_fock_direct_add) equals
// the build of the changed densities, restricted and unrestricted; a small change computes fewer
// quartets than the whole build.
TEST_F(EriFockDirect, TheBuildOfAChangeAddsUp) {
  system s = make_system(dimer_z, dimer_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n();
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", {}, {}, 0, 0, 0, 1e-14); });
  if (mp_master()) {
    std::vector<double> a = random_packed(n, 21), b = random_packed(n, 22);
    const std::vector<double> da = random_packed(n, 23, 1e-8), db = random_packed(n, 24, 1e-8);
    dic_write("Da", 0, a.data(), std::int64_t(8 * a.size()));
    dic_write("Db", 0, b.data(), std::int64_t(8 * b.size()));
    dic_write("dDa", 0, da.data(), std::int64_t(8 * da.size()));
    dic_write("dDb", 0, db.data(), std::int64_t(8 * db.size()));
    for (std::size_t x = 0; x < a.size(); ++x) a[x] += da[x], b[x] += db[x];
    dic_write("Da2", 0, a.data(), std::int64_t(8 * a.size()));
    dic_write("Db2", 0, b.data(), std::int64_t(8 * b.size()));
  }
  // Node 0: the largest difference of two records.
  auto difference = [&](const char* a, const char* b) {
    return mp_master() ? testing::max_difference(read_all(a, n), read_all(b, n)) : 0.0;
  };
  for (const int restricted : {1, 0}) {
    SCOPED_TRACE(restricted ? "restricted" : "unrestricted");
    const char* K[2][2] = {{"Ka", "Kb"}, {"Ka2", "Kb2"}};
    for (const double threshold : {1e-14, 1e-10}) {
      eri_counts whole(mp_nodes()), change(mp_nodes());
      sint_fock_direct("Molecule", "Basis", "Da2", "Db2", "J", K[0][0], K[0][1], "QNN", whole,
                       restricted, threshold);
      sint_fock_direct("Molecule", "Basis", "Da", "Db", "J2", K[1][0], K[1][1], "QNN", whole,
                       restricted, threshold);
      sint_fock_direct_add("Molecule", "Basis", "dDa", "dDb", "J2", K[1][0], K[1][1], "QNN", change,
                           restricted, threshold);
      if (threshold < 1e-12) { // equal to rounding
        expect_same("J2", "J", n);
        for (int t = 0; t < 2 - restricted; ++t) expect_same(K[1][t], K[0][t], n);
        continue;
      }
      // At 1e-10 the change's screen drops many quartets, at a cost of the threshold's order.
      if (!mp_master()) continue;
      EXPECT_LT(difference("J2", "J"), 1e-8);
      for (int t = 0; t < 2 - restricted; ++t) EXPECT_LT(difference(K[1][t], K[0][t]), 1e-8);
      EXPECT_GT(change.blocks[mp_nodes()], 0);
      EXPECT_LT(4 * change.blocks[mp_nodes()], 3 * whole.blocks[mp_nodes()]);
    }
  }
}

// Every node walks its share under each screen; summed over the nodes, every quartet (i >= j,
// k >= l, (kl) <= (ij), both pair lists non-empty) that passes the screen is visited once and
// no other quartet is. Dealt by estimated cost, the quartets of a few atom pairs still reach
// every node.
TEST_F(EriFockDirect, TheWalkVisitsEveryQuartetThatPassesTheScreenOnce) {
  system s = make_system({8, 1, 1, 8, 1, 1},
                         {0.1, -0.2, 0.15, 1.5, 0.9, -0.4, -1.3, 1.1, 0.3, 0.2, 0.1, 5.4, 1.6, -0.7,
                          6.0, -1.2, 0.9, 6.1},
                         library_basis("cc-pvdz.in", false));
  const basis_record& basis = *s.basis;
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", {}, {}, 0, 0, 0, 1e-12); });
  const std::vector<double> da = random_packed(s.n(), 11, 0.1), db = random_packed(s.n(), 12);
  const double* densities[2] = {da.data(), db.data()};
  const eri_direct_setup setup(basis, densities, "QNN");
  const std::int64_t pairs = setup.pairs, quartets = pairs * (pairs + 1) / 2;
  for (const eri_direct_screen screen :
       {eri_direct_screen::fock, eri_direct_screen::fock_change, eri_direct_screen::gradient}) {
    const double threshold = screen == eri_direct_screen::gradient ? 1e-7 : 1e-6;
    SCOPED_TRACE(screen == eri_direct_screen::fock          ? "fock"
                 : screen == eri_direct_screen::fock_change ? "fock_change"
                                                            : "gradient");
    const double cut = threshold / (8 * setup.qmax * setup.xmax);
    eri_direct_share share(setup);
    atom_pair_list_cache lists(basis, cut, screen == eri_direct_screen::gradient);
    eri_direct_deal(setup, screen, threshold, lists, share);
    std::vector<std::int64_t> seen(quartets, 0);
    std::int64_t mine = 0;
    eri_direct_walk(setup, share, lists, [&](const eri_direct_quartet& q) {
      if (!setup.significant(screen, q.i, q.j, q.k, q.l, q.qij, q.qkl, threshold)) return;
      seen[eri_pair_index(eri_pair_index(q.i, q.j), eri_pair_index(q.k, q.l))] += 1;
      ++mine;
    });
    mp(seen.data(), quartets, mp_int64, 0, '+');
    std::vector<std::int64_t> busy(mp_nodes() + 1, 0);
    busy[mp_node()] = mine > 0 ? 1 : 0;
    mp(busy.data(), mp_nodes(), mp_int64, 0, '+');

    // The same quartets by brute force over the shells.
    const int* cum = basis.atom_shell_cum;
    auto atom_of = [&](int shell) {
      return static_cast<int>(std::upper_bound(cum, cum + basis.atoms + 1, shell) - cum) - 1;
    };
    auto count_of = [&](int a, int b) { // a >= b, so atom_of(a) >= atom_of(b)
      const int A = atom_of(a), B = atom_of(b);
      return atom_pair_lists_use(lists, A, B)->count(a - cum[A], b - cum[B]);
    };
    std::int64_t wanted = 0, wrong = 0;
    for (int i = 0; i < setup.ns; ++i)
      for (int j = 0; j <= i; ++j)
        for (int k = 0; k <= i; ++k)
          for (int l = 0; l <= k; ++l) {
            const std::int64_t ij = eri_pair_index(i, j), kl = eri_pair_index(k, l);
            if (kl > ij) continue;
            // The walk's bra is the pair of the later atom pair: reorder when (k, l) lies on it.
            const int A = atom_of(i), B = atom_of(j), E = atom_of(k), F = atom_of(l);
            const bool swap = std::max(E, F) > std::max(A, B) ||
                              (std::max(E, F) == std::max(A, B) && std::min(E, F) > std::min(A, B));
            const int bi = swap ? k : i, bj = swap ? l : j, ki = swap ? i : k, kj = swap ? j : l;
            const bool pass =
                count_of(bi, bj) > 0 && count_of(ki, kj) > 0 &&
                setup.significant(screen, bi, bj, ki, kj, setup.Q[eri_pair_index(bi, bj)],
                                  setup.Q[eri_pair_index(ki, kj)], threshold);
            const std::int64_t at = eri_pair_index(eri_pair_index(bi, bj), eri_pair_index(ki, kj));
            wanted += pass ? 1 : 0;
            if (mp_master() && seen[at] != (pass ? 1 : 0)) ++wrong;
          }
    if (!mp_master()) continue;
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(wanted, 0);
    EXPECT_LT(wanted, quartets); // the screen drops some
    for (int k = 0; k < mp_nodes(); ++k) EXPECT_EQ(busy[k], 1) << "node " << k;
  }
}

// The twin index of the pair lists: every list's twin is itself or an earlier list with the same
// records in p, P and L and shells of the same angular momenta; oxygen's two contracted s shells
// of cc-pVDZ share their primitives, so their lists with any hydrogen shell are twins.
TEST_F(EriFockDirect, TwinListsShareTheirRecords) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const basis_record& basis = *s.basis;
  const basis_atom_block &O = *basis.atom_block[0], &H = *basis.atom_block[1];
  ASSERT_EQ(O.shell_l[0], 0);
  ASSERT_EQ(O.shell_l[1], 0);
  for (const auto [upper, lower] : {std::pair{0, 0}, {1, 0}}) {
    const atom_pair_lists lists(basis, upper, lower, 1e-14, false);
    const basis_atom_block &up = *basis.atom_block[upper], &lo = *basis.atom_block[lower];
    int twins = 0;
    for (int y = 0; y < up.nc; ++y)
      for (int x = 0; x < lo.nc; ++x) {
        const int t = lists.twin(y, x), ty = t / lo.nc, tx = t % lo.nc;
        ASSERT_LE(t, y * lo.nc + x);
        if (t == y * lo.nc + x) continue;
        ++twins;
        EXPECT_EQ(up.shell_l[ty], up.shell_l[y]);
        EXPECT_EQ(lo.shell_l[tx], lo.shell_l[x]);
        ASSERT_EQ(lists.count(ty, tx), lists.count(y, x));
        for (int r = 0; r < lists.count(y, x); ++r) {
          const prim_pair_record &a = lists.list(y, x)[r], &b = lists.list(ty, tx)[r];
          EXPECT_EQ(a.p, b.p);
          EXPECT_EQ(a.L, b.L);
          for (int k = 0; k < 3; ++k) EXPECT_EQ(a.P[k], b.P[k]);
        }
      }
    EXPECT_GT(twins, 0);
  }
  // Hydrogen (upper) with oxygen (lower): O's second s shell pairs with each H shell as its
  // first does.
  const atom_pair_lists oh(basis, 1, 0, 1e-14, false);
  for (int y = 0; y < H.nc; ++y) EXPECT_EQ(oh.twin(y, 1), oh.twin(y, 0)) << y;
  EXPECT_GT(O.nc, 1);
}

TEST_F(EriFockDirect, ZeroDensityGivesZeroMatrices) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n();
  testing::capture_stdout(
      [&] { two_electron_integrals("Molecule", "Basis", "QNN", {}, {}, 0, 0, 0, 1e-12); });
  const std::vector<double> zero(std::size_t(n) * (n + 1) / 2, 0.0);
  if (mp_master()) dic_write("D0", 0, zero.data(), std::int64_t(8 * zero.size()));
  eri_counts counts(mp_nodes());
  counts.blocks.assign(counts.blocks.size(), 7);
  counts.values.assign(counts.values.size(), 7);
  sint_fock_direct("Molecule", "Basis", "D0", "D0", "J", "Ka", "Kb", "QNN", counts, 0, 1e-12);
  if (!mp_master()) return;
  EXPECT_EQ(read_all("J", n), zero);
  EXPECT_EQ(read_all("Ka", n), zero);
  EXPECT_EQ(read_all("Kb", n), zero);
  for (int k = 0; k <= mp_nodes(); ++k) {
    EXPECT_EQ(counts.blocks[k], 0);
    EXPECT_EQ(counts.values[k], 0);
  }
}

} // namespace
} // namespace molvane
