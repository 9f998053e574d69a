// The in-core transformations and CI drivers on small molecules (STO-3G, one process): every
// spin-orbital and alpha-beta block against a dense transformation of the unpacked integral
// list with an independent Fock matrix, E[0] against the SCF energy; full CI of the OH radical
// and triplet CH2 from UCI(n) and CI(n) against psi4 1.3.2 detci energy('fci') (ROHF orbitals,
// tests/correlation/reference/uci_psi4.json); UCI(2) of a closed shell equal to CI(2); the CID
// pair energies; n = 1 and n beyond the orbitals; the residual rule of the level iteration; the
// CISD root count with few singles. The psi4 comparisons of the truncated methods run end to
// end (tests/e2e/test_incore_ci.py).
#include "correlation/mp2/incore/incore_ci.h"
#include "incore/reference/incore_run.h"
#include "incore/reference/incore_scf.h"
#include "incore/reference/incore_transform.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/correlation/cin_test_support.h"
#include "tests/incore/incore_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

class incore_ci_test : public testing::store_test {};

// A molecule in STO-3G with its unrestricted SCF orbitals (or restricted, Cb = Ca) and the
// in-core integral set.
struct molecule_run {
  incore_test::water_set w;
  int n = 0, na = 0, nb = 0;
  double e_scf = 0; // SCF energy with the nuclear repulsion
  std::vector<double> Ca, Cb;
};

molecule_run run_scf(const std::vector<int>& z, const std::vector<double>& xyz, int na, int nb) {
  pair_test::system sys = pair_test::make_system(z, xyz, "sto-3g.in", 0, false);
  molecule_run r;
  r.n = sys.n(), r.na = na, r.nb = nb;
  const int n = r.n;
  const std::size_t pairs = packed_size(n);
  r.w.n = n;
  r.w.S.resize(pairs), r.w.T.resize(pairs), r.w.H.resize(pairs);
  r.w.list.resize(packed_size(pairs));
  std::vector<double> ea(n), eb(n);
  testing::capture_stdout([&] {
    incore_integrals(*sys.mol, *sys.basis, &r.w.enuc, r.w.S.data(), r.w.T.data(), r.w.H.data(),
                     r.w.list.data());
    r.Ca = incore_test::core_orbitals(r.w.H, n), r.Cb = r.Ca;
    incore_scf(r.w.S.data(), r.w.H.data(), r.w.list.data(), r.Ca.data(), r.Cb.data(), ea.data(),
               eb.data(), &r.e_scf, n, na, nb, 0);
  });
  r.e_scf += r.w.enuc;
  return r;
}

const std::vector<int> water_z = {8, 1, 1};
const std::vector<double> water_xyz = {0.0, 0.0, 0.2225, 0.0, 1.4276, -0.89, 0.0, -1.4276, -0.89};
const std::vector<int> oh_z = {8, 1};
const std::vector<double> oh_xyz = {0.0, 0.0, 0.0, 0.0, 0.0, 1.85};
const std::vector<int> ch2_z = {6, 1, 1};
const std::vector<double> ch2_xyz = {0.0, 0.0, 0.0, 0.0, 1.80, 1.20, 0.0, -1.80, 1.20};

// (pq|rs) over all orbitals, C1 for p, q and C2 for r, s, at ((p n + q) n + r) n + s.
std::vector<double> mo_eri(const std::vector<double>& I, const std::vector<double>& C1,
                           const std::vector<double>& C2, int n) {
  const std::size_t n2 = std::size_t(n) * n;
  std::vector<double> half(n2 * n2, 0.0), out(n2 * n2, 0.0);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (std::size_t rs = 0; rs < n2; ++rs) {
        double v = 0;
        for (int u = 0; u < n; ++u)
          for (int t = 0; t < n; ++t) v += C1[p * n + u] * C1[q * n + t] * I[(u * n + t) * n2 + rs];
        half[(p * n + q) * n2 + rs] = v;
      }
  for (std::size_t pq = 0; pq < n2; ++pq)
    for (int r = 0; r < n; ++r)
      for (int s = 0; s < n; ++s) {
        double v = 0;
        for (int u = 0; u < n; ++u)
          for (int t = 0; t < n; ++t)
            v += C2[r * n + u] * C2[s * n + t] * half[pq * n2 + u * n + t];
        out[pq * n2 + r * n + s] = v;
      }
  return out;
}

// The spin-orbital model of a run (frozen core nc): active occupied alpha, occupied beta,
// virtual alpha, virtual beta; f the Fock matrix of the whole determinant, (pq|rs) zero across
// spins; and the reference energy.
struct spin_model {
  cin_test::model m{1, 1};
  int O = 0, V = 0;
  double e_ref = 0;
};

spin_model build_spin_model(const molecule_run& r, int nc) {
  const int n = r.n;
  const auto I = r.w.dense_exact();
  const auto aa = mo_eri(I, r.Ca, r.Ca, n), bb = mo_eri(I, r.Cb, r.Cb, n),
             ab = mo_eri(I, r.Ca, r.Cb, n);
  auto at = [n](const std::vector<double>& v, int p, int q, int s, int t) {
    return v[((std::size_t(p) * n + q) * n + s) * n + t];
  };
  auto h = [&](const std::vector<double>& C, int p, int q) {
    double v = 0;
    for (int u = 0; u < n; ++u)
      for (int t = 0; t < n; ++t)
        v += C[p * n + u] * C[q * n + t] * r.w.H[packed_slot(std::max(u, t), std::min(u, t))];
    return v;
  };
  // Fock matrices of both spins over all orbitals.
  std::vector<double> fa(n * n), fb(n * n);
  spin_model s;
  s.e_ref = r.w.enuc;
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) {
      double a = h(r.Ca, p, q), b = h(r.Cb, p, q);
      for (int k = 0; k < r.na; ++k) a += at(aa, p, q, k, k) - at(aa, p, k, k, q);
      for (int k = 0; k < r.nb; ++k) a += at(ab, p, q, k, k);
      for (int k = 0; k < r.nb; ++k) b += at(bb, p, q, k, k) - at(bb, p, k, k, q);
      for (int k = 0; k < r.na; ++k) b += at(ab, k, k, p, q);
      fa[p * n + q] = a, fb[p * n + q] = b;
    }
  for (int i = 0; i < r.na; ++i) s.e_ref += 0.5 * (h(r.Ca, i, i) + fa[i * n + i]);
  for (int i = 0; i < r.nb; ++i) s.e_ref += 0.5 * (h(r.Cb, i, i) + fb[i * n + i]);
  // Spin orbitals: (spin, orbital).
  std::vector<std::pair<int, int>> so;
  for (int i = nc; i < r.na; ++i) so.emplace_back(0, i);
  for (int i = nc; i < r.nb; ++i) so.emplace_back(1, i);
  for (int a = r.na; a < n; ++a) so.emplace_back(0, a);
  for (int a = r.nb; a < n; ++a) so.emplace_back(1, a);
  s.O = r.na + r.nb - 2 * nc, s.V = 2 * n - r.na - r.nb;
  const int ns = s.O + s.V;
  s.m = cin_test::model(ns, 1);
  for (int p = 0; p < ns; ++p)
    for (int q = 0; q < ns; ++q) {
      const auto [sp, op] = so[p];
      const auto [sq, oq] = so[q];
      s.m.f[p * ns + q] = sp != sq ? 0.0 : (sp == 0 ? fa : fb)[op * n + oq];
      for (int t = 0; t < ns; ++t)
        for (int u = 0; u < ns; ++u) {
          const auto [st, ot] = so[t];
          const auto [su, ou] = so[u];
          double v = 0;
          if (sp == sq && st == su) {
            if (sp == 0 && st == 0) v = at(aa, op, oq, ot, ou);
            if (sp == 1 && st == 1) v = at(bb, op, oq, ot, ou);
            if (sp == 0 && st == 1) v = at(ab, op, oq, ot, ou);
            if (sp == 1 && st == 0) v = at(ab, ot, ou, op, oq);
          }
          s.m.eri[((std::size_t(p) * ns + q) * ns + t) * ns + u] = v;
        }
    }
  return s;
}

// incore_transform of a run into arrays of its own.
struct so_arrays {
  std::vector<double> Foo, Fvv, Fov, oooo, oovv, K, vvvv, ooov, ovvv;
  double e = 0;
  int O = 0, V = 0;
  incore_so_blocks blocks() const {
    return {Foo.data(), Fvv.data(),  Fov.data(),  oooo.data(), oovv.data(),
            K.data(),   vvvv.data(), ooov.data(), ovvv.data(), O,
            V};
  }
};

so_arrays transform(const molecule_run& r, int nc) {
  so_arrays t;
  const int n = r.n;
  t.O = r.na + r.nb - 2 * nc, t.V = 2 * (n - nc) - t.O;
  const i64 O = t.O, V = t.V, Po = O * (O - 1) / 2, Pv = V * (V - 1) / 2;
  t.Foo.resize(packed_size(O)), t.Fvv.resize(packed_size(V)), t.Fov.resize(O * V);
  t.oooo.resize(packed_size(Po)), t.oovv.resize(Po * Pv), t.K.resize(packed_size(O * V));
  t.vvvv.resize(packed_size(Pv)), t.ooov.resize(Po * O * V), t.ovvv.resize(Pv * O * V);
  t.e = r.w.enuc;
  testing::capture_stdout([&] {
    incore_transform(&t.e, t.Foo.data(), t.Fvv.data(), t.Fov.data(), t.oooo.data(), t.oovv.data(),
                     t.K.data(), t.vvvv.data(), t.ooov.data(), t.ovvv.data(), r.Ca.data() + nc * n,
                     r.Cb.data() + nc * n, r.w.H.data(), r.w.list.data(), nc, r.na - nc, r.nb - nc,
                     n);
  });
  return t;
}

struct ab_arrays {
  std::vector<double> fa, fb, Vaa, Vbb, Vab;
  double e = 0;
  int na = 0, nb = 0, nva = 0, nvb = 0;
  incore_ab_blocks blocks() const {
    return {fa.data(), fb.data(), Vaa.data(), Vbb.data(), Vab.data(), na, nb, nva, nvb};
  }
};

ab_arrays transform_open(const molecule_run& r, int nc) {
  ab_arrays t;
  const int n = r.n, act = n - nc;
  const i64 D = packed_size(act);
  t.fa.resize(D), t.fb.resize(D), t.Vaa.resize(packed_size(D)), t.Vbb.resize(packed_size(D));
  t.Vab.resize(D * D);
  t.na = r.na - nc, t.nb = r.nb - nc, t.nva = n - r.na, t.nvb = n - r.nb;
  t.e = r.w.enuc;
  testing::capture_stdout([&] {
    incore_transform_open(&t.e, t.fa.data(), t.fb.data(), t.Vaa.data(), t.Vbb.data(), t.Vab.data(),
                          r.Ca.data() + nc * n, r.Cb.data() + nc * n, r.w.H.data(), r.w.list.data(),
                          nc, act, t.na, t.nb, n);
  });
  return t;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  return incore_test::max_diff(a, b);
}

TEST_F(incore_ci_test, SpinOrbitalBlocksAgainstADenseTransformation) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  // The OH radical (alpha and beta orbitals differ) with and without the frozen O 1s.
  const molecule_run r = run_scf(oh_z, oh_xyz, 5, 4);
  for (const int nc : {0, 1}) {
    const spin_model s = build_spin_model(r, nc);
    const cin_test::blocks b(s.m, s.O, s.V);
    const so_arrays t = transform(r, nc);
    EXPECT_NEAR(t.e, s.e_ref, 1e-11) << nc;
    EXPECT_NEAR(t.e, r.e_scf, 1e-9) << nc;
    EXPECT_LT(max_diff(t.Foo, b.Foo), 1e-11) << nc;
    EXPECT_LT(max_diff(t.Fvv, b.Fvv), 1e-11) << nc;
    EXPECT_LT(max_diff(t.Fov, b.Fov), 1e-11) << nc;
    EXPECT_LT(max_diff(t.oooo, b.oooo), 1e-11) << nc;
    EXPECT_LT(max_diff(t.oovv, b.oovv), 1e-11) << nc;
    EXPECT_LT(max_diff(t.K, b.K), 1e-11) << nc;
    EXPECT_LT(max_diff(t.vvvv, b.vvvv), 1e-11) << nc;
    EXPECT_LT(max_diff(t.ooov, b.ooov), 1e-11) << nc;
    EXPECT_LT(max_diff(t.ovvv, b.ovvv), 1e-11) << nc;
  }
}

TEST_F(incore_ci_test, AlphaBetaBlocksAgainstADenseTransformation) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const molecule_run r = run_scf(oh_z, oh_xyz, 5, 4);
  const int n = r.n, nc = 1, act = n - nc;
  const auto I = r.w.dense_exact();
  const auto aa = mo_eri(I, r.Ca, r.Ca, n), bb = mo_eri(I, r.Cb, r.Cb, n),
             ab = mo_eri(I, r.Ca, r.Cb, n);
  auto at = [n](const std::vector<double>& v, int p, int q, int s, int t) {
    return v[((std::size_t(p) * n + q) * n + s) * n + t];
  };
  const ab_arrays t = transform_open(r, nc);
  const spin_model s = build_spin_model(r, nc);
  EXPECT_NEAR(t.e, s.e_ref, 1e-11);
  const i64 D = packed_size(act);
  double worst = 0;
  for (int p = 0; p < act; ++p)
    for (int q = 0; q <= p; ++q)
      for (int u = 0; u < act; ++u)
        for (int v = 0; v <= u; ++v) {
          const i64 x = packed_slot(p, q), y = packed_slot(u, v);
          const int P = p + nc, Q = q + nc, U = u + nc, W = v + nc;
          worst = std::max(worst, std::abs(t.Vab[y * D + x] - at(ab, P, Q, U, W)));
          if (y > x) continue;
          worst = std::max(worst, std::abs(t.Vaa[packed_slot(x, y)] - at(aa, P, Q, U, W)));
          worst = std::max(worst, std::abs(t.Vbb[packed_slot(x, y)] - at(bb, P, Q, U, W)));
        }
  EXPECT_LT(worst, 1e-11);
  // The Fock matrices are those of the spin-orbital model (alpha occupied first there).
  const int O = s.O, ns = s.O + s.V;
  auto so_alpha = [&](int p) { return p < t.na ? p : O + p - t.na; };
  auto so_beta = [&](int p) { return p < t.nb ? t.na + p : O + t.nva + p - t.nb; };
  worst = 0;
  for (int p = 0; p < act; ++p)
    for (int q = 0; q <= p; ++q) {
      worst = std::max(worst,
                       std::abs(t.fa[packed_slot(p, q)] - s.m.f[so_alpha(p) * ns + so_alpha(q)]));
      worst =
          std::max(worst, std::abs(t.fb[packed_slot(p, q)] - s.m.f[so_beta(p) * ns + so_beta(q)]));
    }
  EXPECT_LT(worst, 1e-11);
}

// The last " E = " or "   E = " value of a driver's output.
std::vector<double> printed_energies(const std::string& out, const std::string& pattern) {
  std::vector<double> e;
  const std::regex re(pattern);
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    e.push_back(std::stod((*it)[1]));
  return e;
}

// Full CI is invariant under orbital rotations: from the unrestricted orbitals both drivers
// reach psi4 detci energy('fci') of ROHF orbitals (no frozen core).
TEST_F(incore_ci_test, FullCiOfOpenShellsAgainstPsi4) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  struct fci_case {
    const char* name;
    std::vector<int> z;
    std::vector<double> xyz;
    int na, nb;
    double psi4;
  };
  const std::vector<fci_case> cases = {{"OH", oh_z, oh_xyz, 5, 4, -74.38859494104581},
                                       {"CH2", ch2_z, ch2_xyz, 5, 3, -38.46973403683822}};
  for (const fci_case& k : cases) {
    const molecule_run r = run_scf(k.z, k.xyz, k.na, k.nb);
    const ab_arrays ab = transform_open(r, 0);
    const so_arrays so = transform(r, 0);
    std::vector<double> eu, es;
    const std::string out = testing::capture_stdout([&] {
      eu = incore_ci_open(ab.e, ab.blocks(), k.na + k.nb, 2);
      es = incore_ci(so.e, so.blocks(), so.O, 1);
    });
    EXPECT_NEAR(eu[0], k.psi4, 1e-9) << k.name;
    EXPECT_NEAR(es[0], k.psi4, 1e-9) << k.name;
    EXPECT_EQ(eu.size(), 2u);
    // The level headings of the alpha-beta driver end at the highest level with determinants.
    EXPECT_NE(out.find(" excitation level = "), std::string::npos) << k.name;
  }
}

TEST_F(incore_ci_test, ClosedShellUci2EqualsCi2) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const molecule_run r = run_scf(water_z, water_xyz, 5, 5);
  const ab_arrays ab = transform_open(r, 1);
  const so_arrays so = transform(r, 1);
  std::vector<double> eu, es;
  const std::string out = testing::capture_stdout([&] {
    eu = incore_ci_open(ab.e, ab.blocks(), 2, 1);
    es = incore_ci(so.e, so.blocks(), 2, 1);
  });
  EXPECT_NEAR(eu[0], es[0], 1e-8);
  // psi4 1.3.2 detci ex_level 2, frozen O 1s (tests/correlation/reference/uci_psi4.json).
  EXPECT_NEAR(es[0], -75.01194244121717, 1e-8);
  // One state: the extension table has all differences 0 and every level ends when the
  // residual is at most 1e-4.
  const std::regex table(R"(\n +E +dE +g +\n +(-?\d+\.\d{8}) *(-?\d+\.\d{8}) *(\d+\.\d{8})\n)");
  std::vector<double> g;
  for (std::sregex_iterator it(out.begin(), out.end(), table), end; it != end; ++it)
    g.push_back(std::stod((*it)[3]));
  ASSERT_GE(g.size(), 4u);
  EXPECT_LE(g.back(), 1e-4);
  EXPECT_GT(g.front(), 1e-4);
}

TEST_F(incore_ci_test, CidPairEnergiesAddUpToTheEnergy) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const molecule_run r = run_scf(oh_z, oh_xyz, 5, 4);
  const so_arrays so = transform(r, 1);
  std::vector<double> e;
  const std::string out = testing::capture_stdout([&] { e = incore_cid(so.e, so.blocks()); });
  const auto pos = out.find("\nE:\n");
  ASSERT_NE(pos, std::string::npos);
  std::istringstream rows(out.substr(pos + 4));
  double sum = 0, v = 0;
  int count = 0;
  while (rows >> v) sum += v, ++count;
  EXPECT_EQ(count, so.O * (so.O - 1) / 2);
  EXPECT_NEAR(so.e + sum, e[0], 1e-8);
  const auto last = printed_energies(out, R"(\n E = +(-?\d+\.\d{10})\n)");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NEAR(last[0], e[0], 1e-10);
  // The last iteration line is the converged one.
  const auto g = printed_energies(out, R"( g = +(\d+\.\d{7})\n)");
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(g.back(), 0.0);
  // The listings only at print level 2: "R:" once, "T:" per pass.
  EXPECT_EQ(out.find("T:\n"), std::string::npos);
  const std::string listed = testing::capture_stdout([&] { incore_cid(so.e, so.blocks(), 2); });
  EXPECT_NE(listed.find("\nR:\n"), std::string::npos);
  std::size_t passes = 0;
  for (std::size_t at = listed.find("\nT:\n"); at != std::string::npos;
       at = listed.find("\nT:\n", at + 1))
    ++passes;
  EXPECT_EQ(passes, g.size());
  const std::string cis = testing::capture_stdout([&] { incore_cis(so.e, so.blocks(), 2); });
  EXPECT_NE(cis.find("H:\n"), std::string::npos);
  EXPECT_NE(cis.find("\nh:\n"), std::string::npos);
}

TEST_F(incore_ci_test, LevelOneAndClippedLevels) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const molecule_run r = run_scf(water_z, water_xyz, 5, 5);
  const so_arrays so = transform(r, 1); // O = 8, V = 4
  std::vector<double> e1, e9, e4;
  const std::string one = testing::capture_stdout([&] { e1 = incore_ci(so.e, so.blocks(), 1, 3); });
  EXPECT_EQ(one.find("excitation level"), std::string::npos);
  EXPECT_NEAR(e1[0], so.e, 1e-8); // Brillouin: the reference is the lowest state
  EXPECT_EQ(e1.size(), 3u);
  const std::string nine =
      testing::capture_stdout([&] { e9 = incore_ci(so.e, so.blocks(), 9, 0); });
  EXPECT_NE(nine.find(" N =  4: No =   70, Nv =    1, No*Nv =       70\n"), std::string::npos);
  EXPECT_EQ(nine.find(" N =  5:"), std::string::npos);
  EXPECT_NE(nine.find(" states followed: 1\n"), std::string::npos);
  testing::capture_stdout([&] { e4 = incore_ci(so.e, so.blocks(), 4, 1); });
  EXPECT_EQ(e9.size(), 1u);
  EXPECT_NEAR(e9[0], e4[0], 1e-10);
}

TEST_F(incore_ci_test, CisdWithFewSinglesFollowsFewerRoots) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  // H2 in STO-3G: O = 2, V = 2, four singles: 5 roots from 4 CIS vectors.
  const molecule_run r = run_scf({1, 1}, {0.0, 0.0, 0.0, 0.0, 0.0, 1.4}, 1, 1);
  const so_arrays so = transform(r, 0);
  std::vector<double> e;
  const std::string out = testing::capture_stdout([&] { e = incore_cisd(so.e, so.blocks()); });
  EXPECT_NE(out.find(" 4 singles: CISD follows 5 roots from 4 CIS vectors\n"), std::string::npos);
  ASSERT_EQ(e.size(), 5u);
  // CISD of two electrons is full CI: the lowest root equals CI(2).
  std::vector<double> full;
  testing::capture_stdout([&] { full = incore_ci(so.e, so.blocks(), 2, 1); });
  EXPECT_NEAR(e[0], full[0], 1e-9);
}

TEST_F(incore_ci_test, PassLimitIsReported) {
  // Random integrals over a nearly vanishing gap: the doubles iteration cannot converge in 64
  // passes, and the driver says so after its last pass.
  const int No = 4, Nv = 4;
  cin_test::model m(No + Nv, 7);
  for (int p = 0; p < No + Nv; ++p) m.f[p * (No + Nv) + p] = p < No ? -0.05 : 0.05;
  const cin_test::blocks b(m, No, Nv);
  const incore_so_blocks so{b.Foo.data(),
                            b.Fvv.data(),
                            b.Fov.data(),
                            b.oooo.data(),
                            b.oovv.data(),
                            b.K.data(),
                            b.vvvv.data(),
                            b.ooov.data(),
                            b.ovvv.data(),
                            No,
                            Nv};
  const std::string out = testing::capture_stdout([&] { incore_cid(0.0, so); });
  EXPECT_NE(out.find(" iter = 63 "), std::string::npos);
  EXPECT_NE(out.find(" no convergence after 64 passes: residual norm "), std::string::npos);
}

} // namespace
} // namespace molvane
