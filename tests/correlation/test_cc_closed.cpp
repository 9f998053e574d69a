// The closed-shell residuals and drivers on the integrals of water/STO-3G (frozen O 1s, No = 4,
// Nv = 2, after the Hartree-Fock SCF): every residual at T = 0 is (F, R); the Jacobians of CCSD
// and CCD at T = 0 are the linear maps of CISD and CID (central differences, reusable for any
// residual); the non-canonical CCD step with diagonal Fock blocks; the AO ladder against the
// stored one; the CCSD energy at convergence in the tau convention; the scaled amplitudes of the
// AO-ladder CID; the CC2 residual (T1-dressed doubles, against the (vo|vo) transformation of the
// dressed orbitals and the connected CCSD doubles at t2 = 0; CCSD singles) and energy against
// psi4. On 1, 2 and 3 processes.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/transform/motrans.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/eigen.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using i64 = std::int64_t;
using testing::gather_record;
using testing::put_record;
using testing::store_test;
using testing::test_record;

constexpr int Nc = 1, No = 4, Nv = 2, N = 7;
const test_record singles{"ci.Tvo", Nv, No, 1, 0, 1};
const test_record doubles{"ci.Tvvoo", Nv, Nv, No, No, 1};

test_record named(const test_record& shape, const char* name) {
  test_record r = shape;
  r.name = name;
  return r;
}

// Water/STO-3G and every record of the closed-shell methods (level 4); with `work` also the
// residuals and work records that the drivers create themselves.
void water_records(bool work) {
  testing::water_closed_records();
  if (!work) return;
  for (const char* name : {"ci.Gvo", "ci.Qvo"}) alloc_dist_record(name, Nv, No, 1, 0, 1);
  for (const char* name : {"ci.Gvvoo", "ci.Avvoo", "ci.Qvvoo", "ci.Svvoo"})
    alloc_dist_record(name, Nv, Nv, No, No, 1);
  alloc_dist_record("ci.Qoo", No, No, 1, 0, 1);
  alloc_dist_record("ci.Qvv", Nv, Nv, 1, 0, 1);
  alloc_dist_record("ci.Qoooo", No, No, No, No, 1);
  alloc_dist_record("ci.Qvooo", Nv, No, No, No, 1);
  alloc_dist_record("ci.Cd", N, N, 1, 0, 1);
  alloc_dist_record("ci.Dnnno", N, -1, N, No, 1);
  alloc_dist_record("ci.Dnnoo", N, N, No, No, 1);
  alloc_dist_record("ci.Dnvoo", N, Nv, No, No, 1);
}

// Random pair-symmetric doubles (t(a,b,i,j) = t(b,a,j,i)) and random singles, scaled by x.
vec random_doubles(unsigned seed, double x) {
  vec t = testing::random_values(No * No * Nv * Nv, seed, x);
  for (int j = 0; j < No; ++j)
    for (int i = 0; i < No; ++i)
      for (int b = 0; b < Nv; ++b)
        for (int a = 0; a < Nv; ++a) {
          const int p = ((j * No + i) * Nv + b) * Nv + a, q = ((i * No + j) * Nv + a) * Nv + b;
          if (p < q) t[q] = t[p];
        }
  return t;
}

struct amplitudes {
  vec t1, t2;
};

// The residual (G1, G2) of `residual` at the amplitudes (t1, t2), on every node.
amplitudes residual_at(const std::function<void()>& residual, const amplitudes& t) {
  put_record(singles, t.t1);
  put_record(doubles, t.t2);
  residual();
  return {gather_record(named(singles, "ci.Gvo")), gather_record(named(doubles, "ci.Gvvoo"))};
}

// J X by central differences: (r(eps X) - r(-eps X)) / (2 eps), around T = 0.
amplitudes jacobian_times(const std::function<void()>& residual, const amplitudes& x, double eps) {
  const auto scaled = [&](double s) {
    amplitudes y = x;
    for (double& v : y.t1) v *= s;
    for (double& v : y.t2) v *= s;
    return y;
  };
  const amplitudes p = residual_at(residual, scaled(eps)), m = residual_at(residual, scaled(-eps));
  amplitudes out = p;
  for (std::size_t k = 0; k < p.t1.size(); ++k) out.t1[k] = (p.t1[k] - m.t1[k]) / (2 * eps);
  for (std::size_t k = 0; k < p.t2.size(); ++k) out.t2[k] = (p.t2[k] - m.t2[k]) / (2 * eps);
  return out;
}

cc_closed_names stored() {
  return {};
}
cc_closed_names ao() {
  cc_closed_names r;
  r.Rvvvv = {};
  return r;
}

TEST_F(store_test, ClosedShellResidualsOnWater) {
  water_records(true);
  const cc_closed_names r = stored();
  const vec F = gather_record(named(singles, "ci.Fvo")),
            R = gather_record(named(doubles, "ci.Rvvoo"));
  ASSERT_GT(testing::max_abs(R), 1e-3);
  const amplitudes zero{vec(No * Nv, 0.0), vec(No * No * Nv * Nv, 0.0)};
  double e = 0;
  // At T = 0 every residual is (F, R) (the doubles-only ones leave G1 alone).
  struct row {
    const char* label;
    std::function<void()> residual;
    bool singles;
  } rows[] = {
      {"CID", [&] { cid_residual_r(r, No, Nv); }, false},
      {"CISD", [&] { cisd_residual_r(r, No, Nv); }, true},
      {"CCD", [&] { ccd_residual_r(r, No, Nv, 0); }, false},
      {"CCSD", [&] { ccsd_residual_r(r, No, Nv); }, true},
      {"CC2", [&] { cc2_residual_r(r, N, Nc, No, Nv, e); }, true},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.label);
    put_record(named(singles, "ci.Gvo"), vec(No * Nv, 7.0));
    const amplitudes g = residual_at(w.residual, zero);
    EXPECT_LT(testing::max_difference(g.t2, R), 1e-14);
    if (w.singles) {
      EXPECT_LT(testing::max_difference(g.t1, F), 1e-14);
    }
  }

  // Jacobians at T = 0: CCSD against CISD, CCD against CID (the linear residuals are exact).
  const amplitudes x{testing::random_values(No * Nv, 3, 0.3), random_doubles(4, 0.3)};
  const auto linear = [&](const std::function<void()>& f) {
    const amplitudes a = residual_at(f, x), b = residual_at(f, zero);
    amplitudes out = a;
    for (std::size_t k = 0; k < a.t1.size(); ++k) out.t1[k] -= b.t1[k];
    for (std::size_t k = 0; k < a.t2.size(); ++k) out.t2[k] -= b.t2[k];
    return out;
  };
  const amplitudes jc = jacobian_times(rows[3].residual, x, 1e-4), lc = linear(rows[1].residual);
  EXPECT_LT(testing::max_difference(jc.t1, lc.t1), 1e-7);
  EXPECT_LT(testing::max_difference(jc.t2, lc.t2), 1e-7);
  EXPECT_GT(testing::max_abs(lc.t2), 1e-2);
  const amplitudes jd = jacobian_times(rows[2].residual, x, 1e-4), ld = linear(rows[0].residual);
  EXPECT_LT(testing::max_difference(jd.t2, ld.t2), 1e-7);
  // ... while the quadratic terms are there: CCSD at x differs from CISD at x.
  EXPECT_GT(testing::max_difference(residual_at(rows[3].residual, x).t2,
                                    residual_at(rows[1].residual, x).t2),
            1e-4);

  // The non-canonical CCD step with Fock blocks diag(e) is the canonical one.
  const vec eo = gather_record({"ci.eo", No, 1, 1, 0, 1}),
            ev = gather_record({"ci.ev", Nv, 1, 1, 0, 1});
  vec foo(No * No, 0.0), fvv(Nv * Nv, 0.0);
  for (int i = 0; i < No; ++i) foo[i * No + i] = eo[i];
  for (int a = 0; a < Nv; ++a) fvv[a * Nv + a] = ev[a];
  put_record({"ci.Foo", No, No, 1, 0, 1}, foo);
  put_record({"ci.Fvv", Nv, Nv, 1, 0, 1}, fvv);
  const amplitudes canonical = residual_at([&] { ccd_residual_r(r, No, Nv, 0); }, x),
                   flag1 = residual_at([&] { ccd_residual_r(r, No, Nv, 1); }, x);
  EXPECT_LT(testing::max_difference(canonical.t2, flag1.t2), 1e-13);

  // The AO ladder adds what the stored vvvv integrals add.
  const cc_closed_names a = ao();
  const amplitudes with_stored = residual_at([&] { cid_residual_r(r, No, Nv); }, x),
                   with_ao = residual_at(
                       [&] {
                         cid_residual_r(a, No, Nv);
                         cc_ladder_ao_r(a, N, Nc, No, Nv);
                       },
                       x),
                   without = residual_at([&] { cid_residual_r(a, No, Nv); }, x);
  EXPECT_LT(testing::max_difference(with_stored.t2, with_ao.t2), 1e-12);
  EXPECT_GT(testing::max_difference(with_stored.t2, without.t2), 1e-4);
}

TEST_F(store_test, Cc2ResidualOnWater) {
  water_records(true);
  const cc_closed_names r = stored();
  const vec t1 = testing::random_values(No * Nv, 5, 0.1), t2 = random_doubles(6, 0.1);
  const vec zero2(t2.size(), 0.0);
  double e = 0;
  const auto cc2 = [&] { cc2_residual_r(r, N, Nc, No, Nv, e); };
  const amplitudes g = residual_at(cc2, {t1, t2}), g0 = residual_at(cc2, {t1, zero2});
  mp_bcast(&e, 1); // the energy at t2 = 0
  // The doubles see t2 only through the diagonal step D2 t2.
  const vec eo = gather_record({"ci.eo", No, 1, 1, 0, 1}),
            ev = gather_record({"ci.ev", Nv, 1, 1, 0, 1});
  double worst = 0;
  for (int j = 0; j < No; ++j)
    for (int i = 0; i < No; ++i)
      for (int b = 0; b < Nv; ++b)
        for (int a = 0; a < Nv; ++a) {
          const int k = ((j * No + i) * Nv + b) * Nv + a;
          const double d = ev[a] + ev[b] - eo[i] - eo[j];
          worst = std::max(worst, std::abs(g.t2[k] - g0.t2[k] - d * t2[k]));
        }
  EXPECT_LT(worst, 1e-14);
  // The singles are those of CCSD at tau = t2 + t1 t1 without its unlinked E T1 (E the energy
  // the CC2 residual returns): here at t2 = 0.
  vec tau0(zero2.size());
  for (int j = 0; j < No; ++j)
    for (int i = 0; i < No; ++i)
      for (int b = 0; b < Nv; ++b)
        for (int a = 0; a < Nv; ++a)
          tau0[((j * No + i) * Nv + b) * Nv + a] = t1[i * Nv + a] * t1[j * Nv + b];
  const amplitudes s = residual_at([&] { ccsd_residual_r(r, No, Nv); }, {t1, tau0});
  for (std::size_t k = 0; k < t1.size(); ++k) EXPECT_NEAR(g0.t1[k], s.t1[k] - e * t1[k], 1e-14);
  EXPECT_GT(testing::max_difference(g.t1, g0.t1), 1e-4);
  // At t2 = 0 the doubles are the connected CCSD doubles at (t1, tau0): the CCSD residual there
  // is unlinked, G2 = O2 + t1 x O1 + O1 x t1 + E tau0 with G1 = O1 + E T1.
  double worst_connected = 0;
  for (int j = 0; j < No; ++j)
    for (int i = 0; i < No; ++i)
      for (int b = 0; b < Nv; ++b)
        for (int a = 0; a < Nv; ++a) {
          const int k = ((j * No + i) * Nv + b) * Nv + a, ia = i * Nv + a, jb = j * Nv + b;
          const double o2 = s.t2[k] - t1[ia] * s.t1[jb] - s.t1[ia] * t1[jb] + e * tau0[k];
          worst_connected = std::max(worst_connected, std::abs(g0.t2[k] - o2));
        }
  EXPECT_LT(worst_connected, 1e-13);
  // At t2 = 0 the doubles are the integrals (ai|bj) of the T1-dressed orbitals: occupied
  // C_i + sum_c t_i^c C_c, virtual C_a - sum_k t_k^a C_k (the orbitals of the transformation).
  const vec R = gather_record(named(doubles, "ci.Rvvoo"));
  if (mp_master()) {
    const vec C = testing::read_doubles("Ca", static_cast<std::size_t>(N) * N);
    vec Cd = C;
    for (int i = 0; i < No; ++i)
      for (int a = 0; a < Nv; ++a)
        for (int m = 0; m < N; ++m) {
          Cd[(Nc + i) * N + m] += t1[i * Nv + a] * C[(Nc + No + a) * N + m];
          Cd[(Nc + No + a) * N + m] -= t1[i * Nv + a] * C[(Nc + i) * N + m];
        }
    testing::write_doubles("Ca", Cd);
  }
  testing::capture_stdout([&] { motrans_closed({}, N, Nc, No, Nv, 1, 3, 0); });
  const vec dressed = gather_record(named(doubles, "ci.Rvvoo"));
  EXPECT_LT(testing::max_difference(g0.t2, dressed), 1e-13);
  EXPECT_GT(testing::max_difference(dressed, R), 1e-3);
}

TEST_F(store_test, OpenShellAoLadderWithEqualOrbitals) {
  // With Cb = Ca and the same pair-symmetric amplitudes in the aa, bb and ab blocks, every block
  // of the open-shell AO ladder is the closed-shell one.
  water_records(true);
  if (mp_master()) testing::write_doubles("Cb", testing::read_doubles("Ca"));
  const vec t = random_doubles(8, 0.2), zero(t.size(), 0.0);
  cc_ladder_u_names u;
  u.Tnn_aa = "Taa_nn", u.Tnn_bb = "Tbb_nn", u.Tnn_ab = "Tab_nn";
  u.Gnn_aa = "Gaa_nn", u.Gnn_bb = "Gbb_nn", u.Gnn_ab = "Gab_nn";
  u.T_aa = "Taa", u.T_bb = "Tbb", u.T_ab = "Tab", u.G_aa = "Gaa", u.G_bb = "Gbb", u.G_ab = "Gab";
  for (std::string_view name : {u.Tnn_aa, u.Tnn_bb, u.Tnn_ab, u.Gnn_aa, u.Gnn_bb, u.Gnn_ab})
    alloc_dist_record(name, N, N, No, No, 1);
  for (std::string_view name : {u.T_aa, u.T_bb, u.T_ab})
    put_record(named(doubles, std::string(name).c_str()), t);
  for (std::string_view name : {u.G_aa, u.G_bb, u.G_ab})
    put_record(named(doubles, std::string(name).c_str()), zero);
  cc_ladder_ao_u(u, N, Nc, No, No, Nv, Nv);
  put_record(doubles, t);
  put_record(named(doubles, "ci.Gvvoo"), zero);
  cc_ladder_ao_r(ao(), N, Nc, No, Nv);
  const vec closed = gather_record(named(doubles, "ci.Gvvoo"));
  EXPECT_GT(testing::max_abs(closed), 1e-4);
  for (std::string_view name : {u.G_aa, u.G_bb, u.G_ab}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_LT(
        testing::max_difference(gather_record(named(doubles, std::string(name).c_str())), closed),
        1e-13);
  }
}

TEST_F(store_test, ClosedShellDriversOnWater) {
  water_records(false);
  cc_closed_counts c;
  c.N = N, c.Nc = Nc, c.No = No, c.Nv = Nv, c.n = 60, c.k = 5, c.tau = 1e-11;
  // CCSD: at convergence the energy is <T1|F> + <T2|R> with the stored doubles (tau), and the
  // AO ladder gives the same energy as the stored vvvv integrals.
  double E_stored = 0, E_ao = 0;
  cc_iteration_result out;
  testing::capture_stdout([&] { out = ccsd_solve_r(stored(), c, 0.0, &E_stored); });
  EXPECT_TRUE(out.converged);
  double x1 = 0, x2 = 0;
  dot_records_vo("ci.Tvo", "ci.Fvo", &x1, 0, 0, 1, Nv, No);
  dot_records_vvoo("ci.Tvvoo", "ci.Rvvoo", &x2, 0, 0, 1, No, Nv);
  if (mp_master()) {
    EXPECT_NEAR(out.E, x1 + x2, 1e-10);
    EXPECT_LT(out.E, -1e-2);
  }
  testing::capture_stdout([&] { ccsd_solve_r(ao(), c, 0.0, &E_ao); });
  if (mp_master()) {
    EXPECT_NEAR(E_ao, E_stored, 1e-10);
  }

  // CC2 on either ladder against psi4 1.3.2 energy('cc2') (ccenergy) for this water: STO-3G,
  // geometry in bohr, symmetry c1, RHF, scf_type pk, freeze_core true, e_convergence and
  // d_convergence 1e-10, r_convergence 1e-9; correlation energy -0.039999926036728 Eh
  // (total -75.00520181100573, SCF -74.965201884969).
  for (const cc_closed_names& names : {stored(), ao()}) {
    double E_cc2 = 0;
    testing::capture_stdout([&] { out = cc2_solve_r(names, c, 0.0, &E_cc2); });
    EXPECT_TRUE(out.converged);
    if (mp_master()) {
      EXPECT_NEAR(E_cc2, -0.039999926036728, 1e-9);
    }
  }

  // The AO-ladder CID leaves Zvvoo = T / (1 + <T|T>) and its AO form, the stored one neither.
  put_record(named(doubles, "ci.Zvvoo"), vec(No * No * Nv * Nv, 0.0));
  double E_cid = 0, E_cid4 = 0;
  testing::capture_stdout([&] { out = cid_solve_r(ao(), c, 0.0, &E_cid); });
  const vec t = gather_record(doubles), z = gather_record(named(doubles, "ci.Zvvoo"));
  double tt = 0;
  dot_records_vvoo("ci.Tvvoo", "ci.Tvvoo", &tt, 0, 0, 1, No, Nv);
  mp_bcast(&tt, 1);
  for (std::size_t k = 0; k < t.size(); ++k) EXPECT_NEAR(z[k], t[k] / (1 + tt), 1e-14);
  EXPECT_GT(testing::max_abs(gather_record({"ci.Znnoo", N, N, No, No, 1})), 1e-4);
  put_record(named(doubles, "ci.Zvvoo"), vec(No * No * Nv * Nv, 0.0));
  testing::capture_stdout([&] { cid_solve_r_v4(stored(), c, 0.0, &E_cid4); });
  EXPECT_EQ(testing::max_abs(gather_record(named(doubles, "ci.Zvvoo"))), 0.0);
  if (mp_master()) {
    EXPECT_NEAR(E_cid, E_cid4, 1e-10);
  }

  // The AO-ladder CISD leaves them too, with <T|T> over singles and doubles; the stored one
  // touches neither record.
  const test_record znnoo{"ci.Znnoo", N, N, No, No, 1};
  const vec zero_ao(gather_record(znnoo).size(), 0.0);
  put_record(named(doubles, "ci.Zvvoo"), vec(No * No * Nv * Nv, 0.0));
  put_record(znnoo, zero_ao);
  double E_cisd = 0, E_cisd4 = 0;
  testing::capture_stdout([&] { out = cisd_solve_r(ao(), c, 0.0, &E_cisd); });
  const vec t2 = gather_record(doubles), z2 = gather_record(named(doubles, "ci.Zvvoo"));
  double t1t1 = 0, t2t2 = 0;
  dot_records_vo("ci.Tvo", "ci.Tvo", &t1t1, 0, 0, 1, Nv, No);
  dot_records_vvoo("ci.Tvvoo", "ci.Tvvoo", &t2t2, 0, 0, 1, No, Nv);
  mp_bcast(&t1t1, 1);
  mp_bcast(&t2t2, 1);
  EXPECT_GT(t1t1, 0.0);
  for (std::size_t k = 0; k < t2.size(); ++k) EXPECT_NEAR(z2[k], t2[k] / (1 + t1t1 + t2t2), 1e-14);
  EXPECT_GT(testing::max_abs(gather_record(znnoo)), 1e-4);
  put_record(named(doubles, "ci.Zvvoo"), vec(No * No * Nv * Nv, 0.0));
  put_record(znnoo, zero_ao);
  testing::capture_stdout([&] { cisd_solve_r(stored(), c, 0.0, &E_cisd4); });
  EXPECT_EQ(testing::max_abs(gather_record(named(doubles, "ci.Zvvoo"))), 0.0);
  EXPECT_EQ(testing::max_abs(gather_record(znnoo)), 0.0);
  if (mp_master()) {
    EXPECT_NEAR(E_cisd, E_cisd4, 1e-10);
  }
}

} // namespace
} // namespace molvane
