// The second-order effective Hamiltonian on a CAS reference (correlation/mcscf/caspt2.h) against
// a determinant-by-determinant reference written here: every determinant of the frozen-core
// space is built, the CAS states come from the CAS Hamiltonian by the Slater-Condon rules, and
// every determinant outside the CAS space couples to them through <D|H|Psi_m>; the
// zeroth-order energies are sums of diagonal Fock elements (eps +- delta on the active
// orbitals). Orbitals: RHF orbitals of water (STO-3G, 6-31G) with reference densities of the
// chosen occupation (Da != Db for the open shells). H2, E0, E2(vvoo), E_CI and each class
// matrix must agree to 1e-9; off-diagonal elements up to the states' signs.
#include "correlation/mcscf/caspt2.h"
#include "correlation/transform/corr_stored.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"
#include "tests/correlation/detci_test_support.h"
#include "tests/correlation/scf_test_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using u64 = std::uint64_t;
using testing::detci_pair;

struct caspt2_case {
  const char* basis; // "sto-3g" or "6-31g"
  int nc, nd, no, na, nb, ns;
};

// The determinant-by-determinant model in the correlated orbitals (m of them, frozen core
// folded into h).
struct reference_model {
  int m = 0, nd = 0, no = 0, nv = 0, na = 0, nb = 0, ns = 0;
  vec h;        // m x m
  vec v;        // (pq|rs) at ((p m + q) m + r) m + s
  vec eps, dlt; // per orbital (delta zero outside the active orbitals)
  double e_fixed = 0;

  double g(int p, int q, int r, int s) const {
    return v[((static_cast<std::size_t>(p) * m + q) * m + r) * m + s];
  }
  // Spin orbital k: spatial k mod m, spin k div m.
  double element(u64 d1, u64 d2) const {
    const u64 only1 = d1 & ~d2, only2 = d2 & ~d1;
    const int n = std::popcount(only1);
    const auto spatial = [&](int k) { return k % m; };
    const auto spin = [&](int k) { return k / m; };
    const auto sign_of = [](u64 d, int k) {
      return (std::popcount(d & ((u64{1} << k) - 1)) % 2) ? -1.0 : 1.0;
    };
    if (n == 0) {
      double e = 0;
      for (int i = 0; i < 2 * m; ++i) {
        if (!(d1 >> i & 1)) continue;
        e += h[spatial(i) * m + spatial(i)];
        for (int j = 0; j < 2 * m; ++j) {
          if (!(d1 >> j & 1)) continue;
          e += 0.5 * g(spatial(i), spatial(i), spatial(j), spatial(j));
          if (spin(i) == spin(j)) e -= 0.5 * g(spatial(i), spatial(j), spatial(j), spatial(i));
        }
      }
      return e;
    }
    if (n == 1) {
      const int p = std::countr_zero(only1), q = std::countr_zero(only2);
      if (spin(p) != spin(q)) return 0;
      double sign = sign_of(d2, q);
      const u64 d = d2 ^ (u64{1} << q);
      sign *= sign_of(d, p);
      double e = h[spatial(p) * m + spatial(q)];
      for (int k = 0; k < 2 * m; ++k) {
        if (!(d2 >> k & 1)) continue;
        e += g(spatial(p), spatial(q), spatial(k), spatial(k));
        if (spin(k) == spin(p)) e -= g(spatial(p), spatial(k), spatial(k), spatial(q));
      }
      return sign * e;
    }
    if (n == 2) {
      const int p = std::countr_zero(only1), r = 63 - std::countl_zero(only1);
      const int q = std::countr_zero(only2), s = 63 - std::countl_zero(only2);
      // a+_p a+_r a_s a_q |d2> = sign |d1>.
      double sign = sign_of(d2, q);
      u64 d = d2 ^ (u64{1} << q);
      sign *= sign_of(d, s);
      d ^= u64{1} << s;
      sign *= sign_of(d, r);
      d ^= u64{1} << r;
      sign *= sign_of(d, p);
      double e = 0;
      if (spin(p) == spin(q) && spin(r) == spin(s))
        e += g(spatial(p), spatial(q), spatial(r), spatial(s));
      if (spin(p) == spin(s) && spin(r) == spin(q))
        e -= g(spatial(p), spatial(s), spatial(r), spatial(q));
      return sign * e;
    }
    return 0;
  }
  double zeroth(u64 d) const {
    double e = 0;
    for (int k = 0; k < 2 * m; ++k) {
      if (!(d >> k & 1)) continue;
      const int p = k % m;
      if (p < nd) continue;
      e += eps[p] + (k < m ? dlt[p] : -dlt[p]);
    }
    for (int p = 0; p < nd; ++p)
      for (int s = 0; s < 2; ++s)
        if (!(d >> (p + s * m) & 1)) e -= eps[p];
    return e;
  }
};

struct reference_result {
  vec e_ci, e0, h2, energies;
  double e2 = 0;
  std::vector<vec> classes;
};

// Strings of `count` electrons among m orbitals as bit masks.
std::vector<u64> strings(int m, int count) {
  std::vector<u64> out;
  for (u64 s = 0; s < (u64{1} << m); ++s)
    if (std::popcount(s) == count) out.push_back(s);
  return out;
}

reference_result reference(const reference_model& x) {
  const int m = x.m, nd = x.nd, no = x.no, ns = x.ns;
  const u64 inactive = (u64{1} << nd) - 1, active = ((u64{1} << (nd + no)) - 1) & ~inactive;
  const u64 virt = ((u64{1} << m) - 1) & ~(inactive | active);
  // The CAS determinants and states.
  std::vector<u64> cas;
  for (u64 a : strings(m, nd + x.na))
    for (u64 b : strings(m, nd + x.nb))
      if ((a & inactive) == inactive && (b & inactive) == inactive && !(a & virt) && !(b & virt))
        cas.push_back(a | b << m);
  const int nt = static_cast<int>(cas.size());
  vec hp(static_cast<std::size_t>(packed_size(nt))), vecs(static_cast<std::size_t>(nt) * nt),
      lambda(static_cast<std::size_t>(nt));
  for (int i = 0; i < nt; ++i)
    for (int j = 0; j <= i; ++j) hp[packed_slot(i, j)] = x.element(cas[i], cas[j]);
  eigen_serial(hp.data(), vecs.data(), lambda.data(), nt);
  std::vector<int> order(static_cast<std::size_t>(nt));
  for (int i = 0; i < nt; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return lambda[a] < lambda[b]; });
  reference_result r;
  vec c(static_cast<std::size_t>(nt) * ns);
  for (int k = 0; k < ns; ++k) {
    r.e_ci.push_back(lambda[order[k]] + x.e_fixed);
    for (int i = 0; i < nt; ++i) c[i * ns + k] = vecs[static_cast<std::size_t>(order[k]) * nt + i];
  }
  r.e0.assign(static_cast<std::size_t>(ns), 0.0);
  for (int i = 0; i < nt; ++i)
    for (int k = 0; k < ns; ++k) r.e0[k] += c[i * ns + k] * c[i * ns + k] * x.zeroth(cas[i]);
  // The constant inactive part of zeroth() is zero for CAS determinants, so E0 and E_D compare.
  r.classes.assign(8, vec(static_cast<std::size_t>(packed_size(ns)), 0.0));
  std::vector<u64> sa, sb;
  for (u64 a : strings(m, nd + x.na))
    if (nd - std::popcount(a & inactive) <= 2 && std::popcount(a & virt) <= 2) sa.push_back(a);
  for (u64 b : strings(m, nd + x.nb))
    if (nd - std::popcount(b & inactive) <= 2 && std::popcount(b & virt) <= 2) sb.push_back(b);
  vec xd(static_cast<std::size_t>(ns));
  for (u64 a : sa)
    for (u64 b : sb) {
      const int ha = nd - std::popcount(a & inactive), hb = nd - std::popcount(b & inactive);
      const int pa = std::popcount(a & virt), pb = std::popcount(b & virt);
      const int h = ha + hb, p = pa + pb;
      if (h > 2 || p > 2 || h + p == 0 || (h == 2 && p == 2)) continue;
      int cls = 0;
      if (h == 1 && p == 1)
        cls = (ha == pa) ? 0 : 6;
      else if (h == 0 && p == 1)
        cls = 1;
      else if (h == 1 && p == 0)
        cls = 2;
      else if (h == 0 && p == 2)
        cls = 3;
      else if (h == 1 && p == 2)
        cls = 4;
      else if (h == 2 && p == 1)
        cls = 5;
      else
        cls = 7;
      const u64 d = a | b << m;
      std::fill(xd.begin(), xd.end(), 0.0);
      bool any = false;
      for (int j = 0; j < nt; ++j) {
        if (std::popcount(d ^ cas[j]) > 4) continue;
        const double hdj = x.element(d, cas[j]);
        if (hdj == 0) continue;
        any = true;
        for (int k = 0; k < ns; ++k) xd[k] += hdj * c[j * ns + k];
      }
      if (!any) continue;
      double fixed = 0;
      if (cls == 0) {
        // eps_k - eps_a of the hole and the particle.
        const u64 holes = (ha == 1 ? (~a & inactive) : (~b & inactive));
        const u64 parts = (pa == 1 ? (a & virt) : (b & virt));
        fixed = x.eps[std::countr_zero(holes)] - x.eps[std::countr_zero(parts)];
      }
      const double ed = x.zeroth(d);
      for (int mm = 0; mm < ns; ++mm)
        for (int l = 0; l <= mm; ++l) {
          const double den = cls == 0 ? fixed : r.e0[l] - ed;
          r.classes[cls][packed_slot(mm, l)] += xd[mm] * xd[l] / den;
        }
    }
  const int nv = x.nv;
  for (int i = 0; i < nd; ++i)
    for (int j = 0; j < nd; ++j)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          const int pa = nd + no + a, pb = nd + no + b;
          const double y = x.g(pa, i, pb, j), z = x.g(pa, j, pb, i);
          r.e2 += y * (2 * y - z) / (x.eps[i] + x.eps[j] - x.eps[pa] - x.eps[pb]);
        }
  r.h2.assign(static_cast<std::size_t>(packed_size(ns)), 0.0);
  for (int k = 0; k < ns; ++k) r.h2[packed_slot(k, k)] = r.e_ci[k] + r.e2;
  for (const vec& cm : r.classes)
    for (std::size_t k = 0; k < cm.size(); ++k) r.h2[k] += cm[k];
  vec h2 = r.h2, v2(static_cast<std::size_t>(ns) * ns);
  r.energies.assign(static_cast<std::size_t>(ns), 0.0);
  eigen_serial(h2.data(), v2.data(), r.energies.data(), ns);
  std::sort(r.energies.begin(), r.energies.end());
  return r;
}

std::string basis_text(const char* name) {
  if (std::string(name) == "sto-3g") return eri_store_test::library_basis("sto-3g.in", false);
  std::ifstream f(MOLVANE_BASIS_631G);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Packed C_occ C_occ^T over the first k columns.
vec occupied_density(const vec& C, int n, int k) {
  vec d(static_cast<std::size_t>(packed_size(n)));
  for (int p = 0; p < k; ++p)
    for (int mu = 0; mu < n; ++mu)
      for (int nu = 0; nu <= mu; ++nu) d[packed_slot(mu, nu)] += C[p * n + mu] * C[p * n + nu];
  return d;
}

struct run_outcome {
  caspt2_result pt;
  reference_result ref;
  std::string report;
};

run_outcome run_case(const caspt2_case& t) {
  testing::reset_store();
  // Water (bohr), the geometry of the end-to-end MCSCF tests.
  const std::vector<int> z = {8, 1, 1};
  const std::vector<double> xyz = {0, 0, -0.12942, 0, -1.49413, 1.02743, 0, 1.49413, 1.02743};
  const eri_store_test::system sys = eri_store_test::make_system(z, xyz, basis_text(t.basis));
  const int n = sys.n();
  scf_energy_terms energy;
  testing::hf_start_records(n, energy);
  scf_hf_settings set;
  set.n = n, set.na = set.nb = 5, set.iterations = 100, set.convergence = 1e-11;
  set.threshold = 1e-14;
  int converged = 0;
  testing::capture_stdout([&] { converged = scf_hf_stored({}, set, energy); });
  EXPECT_EQ(converged, 1);
  const int ncd = t.nc + t.nd;
  if (mp_master()) {
    const vec C = testing::read_doubles("Ca", static_cast<std::size_t>(n) * n);
    const vec da = occupied_density(C, n, ncd + t.na), db = occupied_density(C, n, ncd + t.nb);
    dic_write("Da", 0, da.data(), 8 * static_cast<std::int64_t>(da.size()));
    dic_write("Db", 0, db.data(), 8 * static_cast<std::int64_t>(db.size()));
  }
  const caspt2_records r{"H", "VNNNN", "Ca", "ea", "Da", "Db", "D", "Fa", "Fb"};
  const caspt2_space s{n, t.nc, t.nd, t.no, t.na, t.nb};
  const vec weights(static_cast<std::size_t>(t.ns), 1.0 / t.ns);
  run_outcome out;
  out.report = testing::capture_stdout(
      [&] { out.pt = caspt2_run(r, energy.nuclear, weights, s, t.ns, 1e-11); });

  // The reference in the pseudo-canonical orbitals the run left.
  corr_unfold_stored_integrals("U", "VNNNN", n);
  vec C(static_cast<std::size_t>(n) * n);
  if (mp_master()) C = testing::read_doubles("Ca", C.size());
  const testing::mo_integrals g = testing::orbital_mo_integrals(C, n, energy.nuclear);
  if (!mp_master()) return out;
  const vec fa = testing::read_doubles("Fa"), fb = testing::read_doubles("Fb");
  reference_model x;
  const int m = n - t.nc;
  x.m = m, x.nd = t.nd, x.no = t.no, x.nv = m - t.nd - t.no, x.na = t.na, x.nb = t.nb;
  x.ns = t.ns;
  x.h.assign(static_cast<std::size_t>(m) * m, 0.0);
  x.v.assign(static_cast<std::size_t>(m) * m * m * m, 0.0);
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q) {
      const int P = p + t.nc, Q = q + t.nc;
      double e = g.h[detci_pair(P, Q)];
      for (int c = 0; c < t.nc; ++c) e += 2 * g.v4(P, Q, c, c) - g.v4(P, c, c, Q);
      x.h[p * m + q] = e;
      for (int rr = 0; rr < m; ++rr)
        for (int ss = 0; ss < m; ++ss)
          x.v[((static_cast<std::size_t>(p) * m + q) * m + rr) * m + ss] =
              g.v4(P, Q, rr + t.nc, ss + t.nc);
    }
  x.e_fixed = energy.nuclear;
  for (int c = 0; c < t.nc; ++c) {
    x.e_fixed += 2 * g.h[detci_pair(c, c)];
    for (int d = 0; d < t.nc; ++d) x.e_fixed += 2 * g.v4(c, c, d, d) - g.v4(c, d, d, c);
  }
  // Diagonal Fock elements of the reference densities in the orbitals.
  x.eps.assign(static_cast<std::size_t>(m), 0.0);
  x.dlt.assign(static_cast<std::size_t>(m), 0.0);
  for (int p = 0; p < m; ++p) {
    const double* cp = C.data() + static_cast<std::size_t>(p + t.nc) * n;
    const double a = testing::packed_bilinear(fa, cp, cp, n);
    const double b = testing::packed_bilinear(fb, cp, cp, n);
    x.eps[p] = 0.5 * (a + b);
    if (p >= t.nd && p < t.nd + t.no) x.dlt[p] = 0.5 * (a - b);
  }
  out.ref = reference(x);
  return out;
}

void expect_same_up_to_state_signs(const vec& got, const vec& want, int ns, double tol,
                                   const std::string& what) {
  for (int m = 0; m < ns; ++m)
    for (int l = 0; l <= m; ++l) {
      const double a = got[packed_slot(m, l)], b = want[packed_slot(m, l)];
      if (m == l)
        EXPECT_NEAR(a, b, tol) << what << " (" << m << "," << l << ")";
      else
        EXPECT_NEAR(std::fabs(a), std::fabs(b), tol) << what << " (" << m << "," << l << ")";
    }
}

using Caspt2 = testing::store_test;

TEST_F(Caspt2, EffectiveHamiltonianMatchesTheDeterminantModel) {
  const caspt2_case cases[] = {
      {"sto-3g", 1, 2, 3, 2, 2, 1}, // water CAS(4,3), one state
      {"sto-3g", 1, 2, 3, 2, 2, 2}, // two states
      {"sto-3g", 1, 2, 3, 2, 1, 2}, // open shell: Da != Db, delta != 0
      {"6-31g", 1, 3, 2, 1, 1, 2},  // CAS(2,2) in 6-31G
      {"sto-3g", 1, 0, 4, 4, 4, 1}, // no inactive orbital, Na = No: one determinant
      {"sto-3g", 1, 2, 4, 2, 2, 2}, // no virtual orbital
  };
  const char* names[] = {"  o ->  v", "  f ->  v", "  o ->  f", " ff -> vv",
                         " of -> vv", " oo -> fv", " of -> fv", " oo -> ff"};
  for (const caspt2_case& t : cases) {
    const run_outcome o = run_case(t);
    if (!mp_master()) continue;
    const std::string label = std::string(t.basis) + " nd=" + std::to_string(t.nd) +
                              " no=" + std::to_string(t.no) + " na=" + std::to_string(t.na) +
                              " nb=" + std::to_string(t.nb) + " ns=" + std::to_string(t.ns);
    for (int k = 0; k < t.ns; ++k) {
      EXPECT_NEAR(o.pt.e_ci[k], o.ref.e_ci[k], 1e-9) << label << " E_CI " << k;
      EXPECT_NEAR(o.pt.pt.e0[k], o.ref.e0[k], 1e-9) << label << " E0 " << k;
      EXPECT_NEAR(o.pt.energies[k], o.ref.energies[k], 1e-9) << label << " energy " << k;
    }
    EXPECT_NEAR(o.pt.e2_vvoo, o.ref.e2, 1e-10) << label;
    if (t.nd == 0) {
      EXPECT_EQ(o.pt.e2_vvoo, 0.0) << label;
    }
    // The classes with an inactive hole, or a virtual particle, vanish without such orbitals.
    const int with_hole[] = {0, 2, 4, 5, 6, 7}, with_particle[] = {0, 1, 3, 4, 5, 6};
    for (int c : t.nd == 0 ? std::span<const int>(with_hole) : std::span<const int>())
      for (double v : o.pt.pt.classes[c]) EXPECT_EQ(v, 0.0) << label << names[c];
    const int nv = (t.basis == std::string("sto-3g") ? 7 : 13) - t.nc - t.nd - t.no;
    for (int c : nv == 0 ? std::span<const int>(with_particle) : std::span<const int>())
      for (double v : o.pt.pt.classes[c]) EXPECT_EQ(v, 0.0) << label << names[c];
    for (int c = 0; c < 8; ++c)
      expect_same_up_to_state_signs(o.pt.pt.classes[c], o.ref.classes[c], t.ns, 1e-10,
                                    label + names[c]);
    expect_same_up_to_state_signs(o.pt.pt.h2, o.ref.h2, t.ns, 1e-9, label + " H2");
    // One state: H2 is E_CI + E2(vvoo) + the eight sums, each of them not positive here.
    if (t.ns == 1) {
      for (int c = 0; c < 8; ++c) EXPECT_LE(o.pt.pt.classes[c][0], 0.0) << label << names[c];
    }
  }
}

// The occupation tables: counts of the full CI spaces, the empty spaces, the reference row first
// and every row a set of distinct active orbitals.
TEST(Caspt2Tables, CountsAndRows) {
  struct row {
    int na, nb, no;
    std::int64_t count;
  };
  const row cases[] = {
      {1, 1, 2, 4},   // the largest level reaches every determinant: 2 x 2
      {2, 2, 2, 1},   // Na = No: one determinant
      {3, 2, 2, 0},   // more electrons than orbitals: empty
      {-1, 1, 2, 0},  // fewer than none: empty
      {0, 0, 3, 1},   // no electron: one empty row
      {2, 1, 4, 24},  // C(4,2) C(4,1)
      {3, 3, 6, 400}, // C(6,3)^2
  };
  for (const row& c : cases) {
    const ci_occupation_rows t = ci_occupation_table(c.na, c.nb, c.no, -1);
    EXPECT_EQ(t.count, c.count) << c.na << "," << c.nb << "," << c.no;
    if (t.count == 0) continue;
    const int w = c.na + c.nb;
    ASSERT_EQ(t.lists.size(), static_cast<std::size_t>(t.count * w));
    for (int k = 0; k < c.na; ++k) EXPECT_EQ(t.lists[k], k);
    for (int k = 0; k < c.nb; ++k) EXPECT_EQ(t.lists[c.na + k], k);
    for (std::int64_t r = 0; r < t.count; ++r) {
      std::vector<int> a(t.lists.begin() + r * w, t.lists.begin() + r * w + c.na);
      std::vector<int> b(t.lists.begin() + r * w + c.na, t.lists.begin() + (r + 1) * w);
      for (auto* v : {&a, &b}) {
        std::sort(v->begin(), v->end());
        EXPECT_TRUE(std::adjacent_find(v->begin(), v->end()) == v->end());
        for (int q : *v) EXPECT_TRUE(q >= 0 && q < c.no);
      }
    }
  }
}

// Synthetic inputs for caspt2_second_order: random integral rows and Fock matrix over
// nd + no + nv orbitals, the full CI table of (na, nb) in no orbitals.
struct synthetic {
  caspt2_space s;
  caspt2_blocks blocks;
  vec eps, delta, vectors, e2arr;
  ci_occupation_rows ci;
  int ns = 0;
  caspt2_second_order_result run() const {
    caspt2_second_order_result r;
    testing::capture_stdout(
        [&] { r = caspt2_second_order(blocks, eps, delta, vectors, ci, e2arr, s, ns); });
    return r;
  }
};

synthetic make_synthetic(int nd, int no, int nv, int na, int nb, int ns, unsigned seed) {
  synthetic x;
  x.s = {nd + no + nv, 0, nd, no, na, nb};
  x.ns = ns;
  const int m = nd + no + nv;
  x.blocks.m = m;
  x.blocks.mq = nd + no;
  for (int j = 0; j < no; ++j) x.blocks.rows.push_back(j);
  x.blocks.g = testing::random_values(static_cast<std::size_t>(m) * m * (nd + no) * no, seed, 0.3);
  x.blocks.fc = testing::random_values(static_cast<std::size_t>(m) * m, seed + 1, 0.2);
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < p; ++q) x.blocks.fc[q * m + p] = x.blocks.fc[p * m + q];
  for (int p = 0; p < m; ++p)
    x.eps.push_back(p < nd        ? -2.0 + 0.3 * p
                    : p < nd + no ? -0.4 + 0.2 * (p - nd)
                                  : 1.0 + 0.5 * (p - nd - no));
  for (int t = 0; t < no; ++t) x.delta.push_back(0.01 * (t + 1));
  x.ci = ci_occupation_table(na, nb, no, -1);
  x.vectors = testing::random_values(static_cast<std::size_t>(x.ci.count * ns), seed + 2);
  for (int k = 0; k < ns; ++k) x.e2arr.push_back(-1.0 + 0.25 * k);
  return x;
}

// A state whose coefficients change sign changes the signs of its off-diagonal elements only.
TEST_F(Caspt2, StateSignFlipsItsOffDiagonalElements) {
  synthetic x = make_synthetic(2, 2, 3, 1, 1, 2, 11);
  const caspt2_second_order_result a = x.run();
  for (std::int64_t i = 0; i < x.ci.count; ++i) x.vectors[x.ci.count + i] *= -1;
  const caspt2_second_order_result b = x.run();
  ASSERT_EQ(a.classes.size(), 8u);
  for (int c = 0; c <= 8; ++c) {
    const vec& p = c < 8 ? a.classes[c] : a.h2;
    const vec& q = c < 8 ? b.classes[c] : b.h2;
    EXPECT_NEAR(q[0], p[0], 1e-13) << c;
    EXPECT_NEAR(q[2], p[2], 1e-13) << c;
    EXPECT_NEAR(q[1], -p[1], 1e-13) << c;
    EXPECT_NE(p[1], 0.0) << c;
  }
}

// One active orbital with one alpha electron: class f -> v couples the CI determinant to the
// empty occupation through f(a, t); a virtual orbital at E0 - e(L) makes it an intruder.
TEST_F(Caspt2, IntruderDeterminantStops) {
  synthetic x = make_synthetic(0, 1, 2, 1, 0, 1, 5);
  x.vectors = {1.0};
  const caspt2_second_order_result fine = x.run();
  EXPECT_NE(fine.classes[1][0], 0.0);
  x.eps[2] = x.eps[0] + x.delta[0]; // the second virtual orbital at E0 = eps_t + delta_t
  // The stop is collective; node 0 prints the message.
  EXPECT_FATAL(x.run(), mp_master()
                            ? "class  f ->  v with a=2 has a zero zeroth-order energy difference"
                            : "");
}

} // namespace
} // namespace molvane
