// The CASSCF steps on water with an spd basis, random one-electron operator and random
// orthonormal orbitals: the Hessian product against the central difference of the orbital
// gradient along the rotation (CI re-solved by full diagonalisation, no core orbital too; the
// Davidson CI held fixed), each first-order kernel against the central difference of its
// zeroth-order kernel, a zero direction giving zeros, the CI response against the central
// difference of the CI densities, the Davidson CI against the full one, the route of large
// spaces (the target states alone, the CI response solved iteratively) against every root and
// in the Hessian product, the NT = 4 ordering of cas_ci_full and the preconditioner at a gap of
// exactly 0.125; the occupied-pair integrals of
// the plain integrals against the stored-integral passes, the nodes' shares of them and the
// shares of the Hessian product's Fock columns summed against the whole, bit for bit. On 1, 2 and
// 3 processes, compared with the one-process run (the integrals, F^I and the Hessian products
// of the plain integrals bit for bit).
#include "correlation/detci/casci_kernels.h"
#include "correlation/detci/casci_space.h"
#include "correlation/mcscf/casscf.h"
#include "correlation/mcscf/mcscf.h"
#include "correlation/mcscf/tcscf.h"
#include "correlation/transform/corr_stored.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using i64 = std::int64_t;

class Casscf : public testing::store_test {};

// Water/spd integrals in "VNNNN", a random one-electron operator "H" and random orthonormal
// orbitals "C0"; returns N.
int water_setup() {
  const eri_store_test::system sys = eri_store_test::make_system(
      eri_store_test::water_z, eri_store_test::water_xyz, eri_store_test::water_spd_basis);
  const int n = sys.n();
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14); });
  // A diagonal-dominant operator so that the core orbital lies low.
  vec h = testing::random_packed(n, 31, 0.1);
  for (int p = 0; p < n; ++p) h[packed_slot(p, p)] += -2.0 + 0.3 * p;
  vec C = testing::random_values(std::size_t(n) * n, 37, 0.2);
  for (int p = 0; p < n; ++p) C[std::size_t(p) * n + p] += 1.0;
  for (int p = 0; p < n; ++p) { // Gram-Schmidt, twice
    for (int pass = 0; pass < 2; ++pass)
      for (int q = 0; q < p; ++q) {
        double s = 0;
        for (int m = 0; m < n; ++m) s += C[std::size_t(p) * n + m] * C[std::size_t(q) * n + m];
        for (int m = 0; m < n; ++m) C[std::size_t(p) * n + m] -= s * C[std::size_t(q) * n + m];
      }
    double s = 0;
    for (int m = 0; m < n; ++m) s += C[std::size_t(p) * n + m] * C[std::size_t(p) * n + m];
    for (int m = 0; m < n; ++m) C[std::size_t(p) * n + m] /= std::sqrt(s);
  }
  testing::master_write("H", h);
  testing::master_write("C0", C);
  testing::master_write("Ca", C);
  return n;
}

const casscf_records records{"S", "H", "VNNNN", "Ca", "ea", "Da", "Db", "D", "W"};

// The plain integrals of "VNNNN" on every node and the work array of the occupied-pair
// transformation of k occupied orbitals over all rows; view(): this node's rows (collective).
struct plain_integrals {
  vec integrals, work;
  plain_integrals(int n, int k)
      : integrals(std::size_t(corr_unfolded_size(n))), work(std::size_t(packed_size(n)) * n * k) {
    corr_unfold_stored_integrals_everywhere(integrals.data(), "VNNNN", n);
  }
  casscf_unfolded view() { return {true, integrals.data(), work.data()}; }
};

// Collective: the occupied-pair integrals of node 0's orbitals C from every node's rows, summed
// onto node 0.
std::pair<vec, vec> occupied_on_nodes(plain_integrals& plain, vec C, const cas_dims& d) {
  C.resize(std::size_t(d.n) * d.n);
  mp_bcast(C.data(), i64(C.size()));
  vec qq, qnq;
  casscf_occupied_integrals(qq, qnq, plain.integrals.data(), plain.work.data(), C, d);
  mp_sum(qq.data(), i64(qq.size()));
  mp_sum(qnq.data(), i64(qnq.size()));
  return {qq, qnq};
}

// The same from the kernels on one node: all AO pairs at once, then every row of the exchange
// blocks.
std::pair<vec, vec> occupied_by_kernels(const plain_integrals& plain, const vec& C,
                                        const cas_dims& d) {
  const int n = d.n;
  const i64 nk = i64{n} * (d.nc + d.no), nq = packed_size(d.nc + d.no);
  vec w(std::size_t(d.nn * nk)), qq(std::size_t(nq * d.nn), 0.0), qnq(std::size_t(nq * n * n), 0.0),
      scratch;
  std::vector<int> rows(static_cast<std::size_t>(n));
  for (int m = 0; m < n; ++m) rows[std::size_t(m)] = m;
  casscf_occupied_half(w.data(), plain.integrals.data(), C, d, rows, scratch);
  casscf_occupied_coulomb(qq, w.data(), C, d, 0, d.nn);
  std::vector<const double*> row(std::size_t(n), nullptr);
  for (int m = 0; m < n; ++m) {
    for (int l = 0; l < n; ++l)
      row[std::size_t(l)] = w.data() + packed_slot(std::max(m, l), std::min(m, l)) * nk;
    casscf_occupied_exchange(qnq, row, C, d, m, scratch);
  }
  return {qq, qnq};
}

// Node 0's state at the orbitals C0 rotated by t kappa (collective); with `frozen` the CI
// densities are those of `frozen` (the CI held fixed), else those of the full CI solved again.
casscf_point point_at(const vec& kappa, double t, const casscf_space& s, std::span<const double> w,
                      const cas_ci_states* frozen = nullptr) {
  const cas_dims d = cas_dimensions(s.n, s.nc, s.no);
  if (mp_master()) {
    vec angles(kappa);
    for (double& x : angles) x *= t;
    const vec C = testing::read_doubles("C0");
    dic_write("Ca", 0, C.data(), 8 * i64(C.size()));
    dic_alloc("X", 8 * d.nx);
    dic_write("X", 0, angles.data(), 8 * d.nx);
  }
  mc_rotate_orbitals("X", "Ca", s.n, s.nc, s.no, 1);
  if (mp_master()) dic_free("X");
  casscf_point p = casscf_evaluate(records, 0.0, w, s, {});
  if (frozen != nullptr && mp_master()) {
    p.ci = *frozen;
    casscf_refock(p, d);
  }
  return p;
}

// Node 0: (4 (f(h/2) - f(-h/2))/h - (f(h) - f(-h))/(2h))/3, error of order h^4, of
// f(t) = pick(point_at(t)) (collective).
template <class Pick>
vec difference_along(const vec& kappa, const casscf_space& s, std::span<const double> w,
                     const cas_ci_states* frozen, Pick pick) {
  const double h = 2e-4;
  std::vector<vec> f;
  for (const double t : {h, -h, h / 2, -h / 2}) {
    const casscf_point p = point_at(kappa, t, s, w, frozen); // collective
    f.push_back(mp_master() ? pick(p) : vec{});
  }
  if (!mp_master()) return {};
  vec out(f[0].size());
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = (4 * (f[2][k] - f[3][k]) / h - (f[0][k] - f[1][k]) / (2 * h)) / 3;
  return out;
}

// Each first-order kernel against the central difference of its zeroth-order kernel along
// kappa, the CI densities held fixed: C1, D1 (through the total density), H1, R1nooo, R1oooo
// and the generalised Fock columns G1; with one active orbital R1 is 4 (0'0|00).
TEST_F(Casscf, FirstOrderKernelsAreTheDifferencesOfTheirKernels) {
  const int n = water_setup();
  const std::vector<double> weights = {1.0};
  for (const casscf_space s : {casscf_space{n, 1, 4, 2, 2, 1}, casscf_space{n, 2, 1, 1, 0, 1},
                               casscf_space{n, 4, 2, 1, 1, 1}}) {
    const cas_dims d = cas_dimensions(n, s.nc, s.no);
    const vec kappa = testing::random_values(std::size_t(d.nx), 43, 1.0);
    const casscf_work work(d, 1);
    if (mp_master()) testing::write_doubles("Ca", testing::read_doubles("C0"));
    const casscf_point p = casscf_evaluate(records, 0.0, weights, s, {});
    vec c1, d1, g1;
    if (mp_master()) {
      c1 = casscf_first_order_orbitals(kappa, p.C, d);
      d1 = casscf_first_order_densities(p.C, c1, p.ci.dw, d);
      testing::write_doubles("mc.D1nn", d1);
    }
    sint_fock_closed("mc.F1nn", "mc.D1nn", "VNNNN", n, 2);
    const auto pick_c = [](const casscf_point& q) { return q.C; };
    const auto pick_d = [&](const casscf_point& q) {
      return casscf_total_density(q.C, p.ci.dw, d);
    };
    const auto pick_h = [](const casscf_point& q) { return q.hoo; };
    const auto pick_rnooo = [](const casscf_point& q) { return q.rnooo; };
    const auto pick_roooo = [](const casscf_point& q) { return q.roooo; };
    const auto pick_g = [](const casscf_point& q) { return q.gno; };
    const vec dc = difference_along(kappa, s, weights, &p.ci, pick_c);
    const vec dd = difference_along(kappa, s, weights, &p.ci, pick_d);
    const vec dh = difference_along(kappa, s, weights, &p.ci, pick_h);
    const vec dr3 = difference_along(kappa, s, weights, &p.ci, pick_rnooo);
    const vec dr4 = difference_along(kappa, s, weights, &p.ci, pick_roooo);
    const vec dg = difference_along(kappa, s, weights, &p.ci, pick_g);
    plain_integrals plain(n, s.nc + s.no);
    // The core orbitals B = C_core G (G turning the first two), R = G^T.
    vec B = p.C, R(std::size_t(s.nc) * s.nc, 0.0);
    if (mp_master() && s.nc >= 2) {
      const double c = std::cos(0.3), sn = std::sin(0.3);
      for (int m = 0; m < n; ++m) {
        B[m] = c * p.C[m] + sn * p.C[n + m];
        B[n + m] = -sn * p.C[m] + c * p.C[n + m];
      }
      for (int k = 0; k < s.nc; ++k) R[std::size_t(k) * s.nc + k] = 1.0;
      R[0] = c, R[1] = -sn, R[s.nc] = sn, R[s.nc + 1] = c;
    }
    const auto [rnnqq, rnqnq] = occupied_on_nodes(plain, p.C, d);
    const auto [bqq, bnqn] = s.nc >= 2 ? occupied_on_nodes(plain, B, d) : std::pair<vec, vec>{};
    if (!mp_master()) continue;
    g1 = casscf_fock_columns(testing::read_doubles("mc.F1nn"), p.C, d);
    {
      // The occupied-pair integrals give F^I, the active-pair blocks and the Fock columns of
      // the stored-integral passes; the shares of the nodes' rows are those of the whole.
      vec rnnoo, rnono;
      const auto [qq, qnq] = occupied_by_kernels(plain, p.C, d);
      EXPECT_EQ(testing::max_difference(qq, rnnqq), 0.0);
      EXPECT_EQ(testing::max_difference(qnq, rnqnq), 0.0);
      vec fock_i = casscf_core_fock_two_electron(rnnqq, rnqnq, d);
      const vec h = testing::read_doubles("H");
      for (i64 k = 0; k < d.nn; ++k) fock_i[k] += h[k];
      casscf_active_pair_blocks(rnnoo, rnono, rnnqq, rnqnq, d);
      const vec columns = casscf_first_order_fock_columns(rnnqq, rnqnq, c1, p.ci.dw, {}, d);
      {
        // The blocks of three parts, summed, give the same bits as the whole.
        vec blocks;
        for (int part = 0; part < 3; ++part) {
          const vec share =
              casscf_first_order_fock_blocks(rnnqq, rnqnq, c1, p.ci.dw, {}, d, part, 3);
          blocks.resize(share.size(), 0.0);
          for (std::size_t x = 0; x < share.size(); ++x) blocks[x] += share[x];
        }
        EXPECT_EQ(testing::max_difference(casscf_first_order_fock_sum(blocks, {}, d), columns),
                  0.0);
      }
      if (s.nc >= 2) {
        // The integrals of the turned core orbitals B.
        const vec turned = casscf_first_order_fock_columns(bqq, bnqn, c1, p.ci.dw, R, d);
        EXPECT_LT(testing::max_difference(turned, g1), 1e-12 * testing::max_abs(g1))
            << "turned core, No " << s.no;
      }
      for (const auto& [name, mine, stored] :
           {std::tuple{"F^I", fock_i, p.fock_i}, std::tuple{"Rnnoo", rnnoo, p.rnnoo},
            std::tuple{"Rnono", rnono, p.rnono}, std::tuple{"G1 columns", columns, g1}}) {
        ASSERT_EQ(mine.size(), stored.size()) << name;
        EXPECT_LT(testing::max_difference(mine, stored), 1e-12 * testing::max_abs(stored))
            << name << " No " << s.no;
      }
    }
    vec total(static_cast<std::size_t>(d.nn));
    for (i64 k = 0; k < d.nn; ++k) total[k] = 2 * (d1[k] + d1[d.nn + k]);
    const vec zero_gamma(static_cast<std::size_t>(d.np), 0.0);
    const vec zero_pi(static_cast<std::size_t>(d.npp), 0.0);
    const vec r1nooo = casscf_first_order_mixed_integrals(p.rnnoo, p.rnono, c1, d);
    const vec r1oooo = casscf_first_order_active_integrals(p.rnooo, c1, d);
    const vec fa1 = casscf_active_fock(p.rnnoo, p.rnono, zero_gamma, d);
    const std::string label = "No " + std::to_string(s.no);
    for (const auto& [name, mine, difference] :
         {std::tuple{"C1", c1, dc}, std::tuple{"D1", total, dd},
          std::tuple{"H1", casscf_first_order_hamiltonian(p.fock_i, g1, p.C, c1, d), dh},
          std::tuple{"R1nooo", r1nooo, dr3}, std::tuple{"R1oooo", r1oooo, dr4},
          std::tuple{"G1",
                     casscf_first_order_generalized_fock(p.fock_i, p.f, g1, fa1, p.C, c1, p.ci.dw,
                                                         zero_gamma, p.rnooo, r1nooo, p.ci.pw,
                                                         zero_pi, d),
                     dg}}) {
      ASSERT_EQ(mine.size(), difference.size()) << name << " " << label;
      EXPECT_GT(testing::max_abs(mine), 1e-3) << name << " " << label;
      EXPECT_LT(testing::max_difference(mine, difference), 1e-7 * testing::max_abs(mine))
          << name << " " << label;
    }
    if (s.no == 1) {
      // (0'0|00) = sum_m C1_m0 (m0|00).
      double x = 0;
      for (int m = 0; m < n; ++m) x += c1[i64{s.nc} * n + m] * p.rnooo[m];
      ASSERT_EQ(r1oooo.size(), 1u);
      EXPECT_NEAR(r1oooo[0], 4 * x, 1e-12 * std::fabs(x));
    }
  }
}

TEST_F(Casscf, HessianProductIsTheDifferenceOfTheGradient) {
  testing::cross_run cross("casscf_hessian");
  const int n = water_setup();
  const std::vector<double> weights = {0.7, 0.3};
  // The CI re-solved by full diagonalisation (its response in the product), or found by the
  // Davidson solver and held fixed.
  // With `iterative` the full diagonalisation's route of large spaces: the target states alone
  // and the CI response solved iteratively.
  struct hessian_case {
    casscf_space s;
    bool full, iterative = false;
  };
  for (const hessian_case c :
       {hessian_case{{n, 1, 4, 2, 2, 1}, true}, hessian_case{{n, 2, 3, 2, 1, 2}, true},
        hessian_case{{n, 0, 4, 2, 2, 1}, true}, hessian_case{{n, 1, 5, 3, 3, 1}, false},
        hessian_case{{n, 2, 4, 2, 1, 2}, false}, hessian_case{{n, 1, 4, 2, 2, 2}, true, true},
        hessian_case{{n, 2, 4, 2, 1, 1}, true, true}}) {
    const casscf_space s = c.s;
    const cas_dims d = cas_dimensions(n, s.nc, s.no);
    vec kappa = testing::random_values(std::size_t(d.nx), 41, 1.0);
    const std::span<const double> w(weights.data(), std::size_t(s.states));
    const std::string label = std::to_string(s.nc) + std::to_string(s.no) +
                              (c.full ? "" : "davidson") + (c.iterative ? "iterative" : "");
    casscf_ci_mode mode{c.full};
    if (c.iterative) mode.every_root_below = 0;
    // The product with the Fock columns of a pass over the stored integrals and with those of
    // the occupied-pair integrals.
    vec y, y_plain;
    {
      plain_integrals plain(n, s.nc + s.no);
      const casscf_work work(d, 1);
      if (mp_master()) testing::write_doubles("Ca", testing::read_doubles("C0"));
      casscf_point p;
      testing::capture_stdout([&] { p = casscf_evaluate(records, 0.0, w, s, mode); });
      y = casscf_hessian_product(p, kappa, "VNNNN", w, s, c.full);
      const vec zero =
          casscf_hessian_product(p, vec(std::size_t(d.nx), 0.0), "VNNNN", w, s, c.full);
      casscf_point q;
      testing::capture_stdout([&] { q = casscf_evaluate(records, 0.0, w, s, mode, plain.view()); });
      y_plain = casscf_hessian_product(q, kappa, "VNNNN", w, s, c.full);
      const vec zero_plain =
          casscf_hessian_product(q, vec(std::size_t(d.nx), 0.0), "VNNNN", w, s, c.full);
      if (mp_master()) {
        EXPECT_EQ(testing::max_abs(zero), 0.0);
        EXPECT_EQ(testing::max_abs(zero_plain), 0.0);
        // The iterative CI response stops at residuals of 1e-9 of its right-hand side, which the
        // two products reach along slightly different paths.
        EXPECT_LT(testing::max_difference(y, y_plain),
                  (c.iterative ? 1e-8 : 1e-12) * testing::max_abs(y))
            << label;
        // What node 0 reads of the occupied-pair integrals of the nodes' rows, summed block by
        // block (F^I, the active-pair blocks): the same bits as one process's.
        cross.check("fock_i" + label, q.fock_i, 0.0);
        cross.check("rnnoo" + label, q.rnnoo, 0.0);
        cross.check("rnono" + label, q.rnono, 0.0);
      }
      // The CI of the unrotated orbitals (only node 0's is read).
      const cas_ci_states* frozen = c.full ? nullptr : &p.ci;
      const vec difference =
          difference_along(kappa, s, w, frozen, [](const casscf_point& q) { return q.gradient; });
      if (mp_master()) {
        EXPECT_LT(testing::max_difference(y, difference), 1e-7 * testing::max_abs(y)) << label;
      }
    }
    if (mp_master()) {
      cross.check("y" + label, y, 1e-9);
      cross.check("yplain" + label, y_plain, 0.0);
    }
  }
}

// Random active operator and integrals of m orbitals (the integrals with the permutational
// symmetry of the pair-packed layout), the same on every node.
std::pair<vec, vec> random_active(int m, unsigned seed) {
  const i64 np = packed_size(m);
  vec h = testing::random_packed(m, seed, 0.3), g = testing::random_packed(int(np), seed + 1, 0.05);
  for (int p = 0; p < m; ++p) h[packed_slot(p, p)] += -1.0 + 0.4 * p;
  for (i64 p = 0; p < np; ++p) g[packed_slot(p, p)] += 0.5;
  return {h, g};
}

// Two electrons of opposite spin in two orbitals: the three singlets in ascending energy, then
// the triplet of Ms = 0; weights (1, 0) give the first state's densities.
TEST_F(Casscf, FullCiPutsTheLowestSpinFirst) {
  const auto [h, g] = random_active(2, 51);
  const std::vector<double> weights = {1.0, 0.0};
  std::string out;
  cas_ci_states r;
  out = testing::node0_output([&] { r = cas_ci_full(h, g, 0.5, weights, {1, 1, 2, 2}, true); });
  if (!mp_master()) return;
  ASSERT_EQ(r.energies.size(), 4u);
  EXPECT_LT(r.energies[0], r.energies[1]);
  EXPECT_LT(r.energies[1], r.energies[2]);
  // The triplet: (|A B| - |B A|)/sqrt 2 over the open-shell determinants 1 and 2.
  const double* t = r.vectors.data() + 12;
  EXPECT_NEAR(std::fabs(t[1]), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(t[1] + t[2], 0.0, 1e-12);
  EXPECT_NE(out.find(" <S^2> =  0.000000  0.000000"), std::string::npos) << out;
  for (std::size_t k = 0; k < r.dw.size(); ++k) EXPECT_EQ(r.dw[k], r.d[k]);
  for (std::size_t k = 0; k < r.pw.size(); ++k) EXPECT_EQ(r.pw[k], r.p[k]);
}

// With Na = Nb the two blocks of the alpha-beta exchange give the same NT roots as the whole
// matrix, each vector normalised and an eigenvector of it.
TEST_F(Casscf, SplitRootsAreEveryRootOfTheWholeMatrix) {
  for (const cas_ci_space space : {cas_ci_space{2, 2, 4, 1}, cas_ci_space{3, 3, 5, 1}}) {
    const auto [h, g] = random_active(space.no, 43);
    const i64 nt = casci_space(space.na, space.nb, space.no).nt;
    vec hm(static_cast<std::size_t>(packed_size(nt)));
    casci_hamiltonian(hm.data(), h.data(), g.data(), 0, space.na, space.nb, space.no);
    if (!mp_master()) continue;
    vec whole(hm), split(hm), V(static_cast<std::size_t>(nt * nt)), W(V.size()),
        e(static_cast<std::size_t>(nt)), f(e.size());
    eigen_serial(whole.data(), V.data(), e.data(), int(nt));
    cas_ci_split_roots(split, W.data(), f.data(), space);
    EXPECT_LT(testing::max_difference(f, e), 1e-10);
    double worst = 0;
    for (i64 k = 0; k < nt; ++k) {
      const double* v = W.data() + k * nt;
      double norm = 0;
      for (i64 i = 0; i < nt; ++i) {
        double hv = 0;
        for (i64 j = 0; j < nt; ++j) hv += hm[packed_slot(std::max(i, j), std::min(i, j))] * v[j];
        worst = std::max(worst, std::fabs(hv - f[k] * v[i]));
        norm += v[i] * v[i];
      }
      EXPECT_NEAR(norm, 1.0, 1e-12) << k;
    }
    EXPECT_LT(worst, 1e-10) << space.no;
  }
}

// The listing: every coefficient up to NT = 32, beyond only those of at least 0.01.
TEST_F(Casscf, ListingThreshold) {
  for (const auto& [space, all] :
       {std::pair{cas_ci_space{1, 1, 4, 1}, true}, std::pair{cas_ci_space{2, 2, 4, 1}, false}}) {
    const auto [h, g] = random_active(4, 71);
    const std::vector<double> weights = {1.0};
    const std::string out = testing::node0_output(
        [&, &h = h, &g = g] { cas_ci_full(h, g, 0.0, weights, space, true); });
    if (!mp_master()) continue;
    int lines = 0, small = 0;
    for (std::size_t at = out.find(" |"); at != std::string::npos; at = out.find(" |", at + 1)) {
      ++lines;
      if (std::fabs(std::stod(out.substr(out.find("| ", at + 2) + 1))) < 0.01) ++small;
    }
    if (all) {
      EXPECT_EQ(lines, 16) << out;
    } else {
      EXPECT_LT(lines, 36) << out;
      EXPECT_EQ(small, 0) << out;
    }
  }
}

// The Davidson solver finds the lowest singlets of the full solver; restarted from its own
// vectors it stores no new vector and prints one " L=" line.
TEST_F(Casscf, DavidsonFindsTheStatesOfTheFullSolver) {
  const auto [h, g] = random_active(4, 61);
  const std::vector<double> weights = {0.5, 0.5};
  const cas_ci_space space{2, 2, 4, 2};
  cas_ci_states full, davidson, again;
  testing::capture_stdout([&] {
    full = cas_ci_full(h, g, 0.0, weights, space, false);
    davidson = cas_ci_davidson(h, g, 0.0, weights, space, nullptr, 1e-9);
  });
  const std::string out = testing::node0_output(
      [&] { again = cas_ci_davidson(h, g, 0.0, weights, space, &davidson, 1e-6); });
  if (!mp_master()) return;
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(davidson.energies[k], full.energies[k], 1e-10) << k;
  EXPECT_LT(testing::max_difference(davidson.dw, full.dw), 1e-8);
  std::size_t lines = 0;
  for (std::size_t at = out.find(" L="); at != std::string::npos; at = out.find(" L=", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << out;
}

// The Davidson solver with its vectors dealt by rows over the nodes: doublets, singlets of 100
// determinants, and Nb = 0 (one row: the other nodes hold none): the states of the full
// solver, their <S^2> line and densities; with the host area refused (as across hosts) the
// same bits.
TEST_F(Casscf, DavidsonOnSpacesDealtByRows) {
  for (const cas_ci_space space :
       {cas_ci_space{3, 2, 5, 2}, cas_ci_space{3, 3, 5, 2}, cas_ci_space{2, 0, 4, 1}}) {
    const auto [h, g] = random_active(space.no, 71 + space.no);
    const std::vector<double> weights(static_cast<std::size_t>(space.states), 1.0);
    cas_ci_states full, davidson;
    testing::capture_stdout(
        [&, &h = h, &g = g] { full = cas_ci_full(h, g, 0.0, weights, space, false); });
    const std::string out = testing::node0_output([&, &h = h, &g = g] {
      davidson = cas_ci_davidson(h, g, 0.0, weights, space, nullptr, 1e-9);
    });
    cas_ci_states apart;
    mp_host_area_off_for_tests(true);
    testing::capture_stdout(
        [&, &h = h, &g = g] { apart = cas_ci_davidson(h, g, 0.0, weights, space, nullptr, 1e-9); });
    mp_host_area_off_for_tests(false);
    if (!mp_master()) continue;
    const std::string key = std::to_string(space.na) + "," + std::to_string(space.nb);
    EXPECT_EQ(apart.energies, davidson.energies) << key;
    EXPECT_EQ(apart.vectors, davidson.vectors) << key;
    EXPECT_EQ(apart.dw, davidson.dw) << key;
    EXPECT_EQ(apart.pw, davidson.pw) << key;
    for (int k = 0; k < space.states; ++k)
      EXPECT_NEAR(davidson.energies[k], full.energies[k], 1e-10) << key << " " << k;
    EXPECT_LT(testing::max_difference(davidson.dw, full.dw), 1e-8) << key;
    const double s = 0.5 * (space.na - space.nb);
    char want[32];
    std::snprintf(want, sizeof want, " <S^2> = %9.6lf", s * (s + 1));
    EXPECT_NE(out.find(want), std::string::npos) << key << "\n" << out;
  }
}

// The CI response: the change of the averaged densities along (h1, g1) against the central
// difference of the full solver's densities at (h + t h1, g + t g1), singlets and a doublet.
TEST_F(Casscf, ResponseIsTheDifferenceOfTheDensities) {
  for (const cas_ci_space space : {cas_ci_space{2, 2, 4, 2}, cas_ci_space{2, 1, 4, 2}}) {
    const auto [h, g] = random_active(4, 81);
    const auto [h1, g1] = random_active(4, 91);
    const std::vector<double> weights = {0.6, 0.4};
    const auto densities = [&, &h = h, &g = g, &h1 = h1, &g1 = g1](double t) {
      vec ht(h), gt(g);
      for (std::size_t k = 0; k < ht.size(); ++k) ht[k] += t * h1[k];
      for (std::size_t k = 0; k < gt.size(); ++k) gt[k] += t * g1[k];
      cas_ci_states r;
      testing::capture_stdout([&] { r = cas_ci_full(ht, gt, 0.0, weights, space, false); });
      vec both(r.dw);
      both.insert(both.end(), r.pw.begin(), r.pw.end());
      return both;
    };
    cas_ci_states at0;
    testing::capture_stdout(
        [&, &h = h, &g = g] { at0 = cas_ci_full(h, g, 0.0, weights, space, false); });
    const vec response = cas_ci_response(h1, g1, at0, weights, space);
    const double step = 1e-4;
    const vec p1 = densities(step), m1 = densities(-step), p2 = densities(step / 2),
              m2 = densities(-step / 2);
    if (!mp_master()) continue;
    vec difference(p1.size());
    for (std::size_t k = 0; k < p1.size(); ++k)
      difference[k] = (4 * (p2[k] - m2[k]) / step - (p1[k] - m1[k]) / (2 * step)) / 3;
    ASSERT_EQ(response.size(), difference.size());
    EXPECT_GT(testing::max_abs(response), 1e-3);
    EXPECT_LT(testing::max_difference(response, difference), 1e-8 * testing::max_abs(response))
        << space.na << space.nb;
  }
}

// The route of large spaces against every root: cas_ci_lowest gives the states, densities and
// listing of cas_ci_full, and cas_ci_response_iterative its response (two singlets, two
// doublets, one singlet of 100 determinants).
TEST_F(Casscf, LowestStatesAndIterativeResponseEqualEveryRoot) {
  for (const cas_ci_space space :
       {cas_ci_space{2, 2, 4, 2}, cas_ci_space{3, 2, 5, 2}, cas_ci_space{3, 3, 5, 1}}) {
    const auto [h, g] = random_active(space.no, 101 + space.no);
    const auto [h1, g1] = random_active(space.no, 131);
    const std::vector<double> weights =
        space.states == 2 ? std::vector<double>{0.6, 0.4} : std::vector<double>{1.0};
    cas_ci_states full, lowest;
    const std::string listed = testing::node0_output(
        [&, &h = h, &g = g] { full = cas_ci_full(h, g, 0.25, weights, space, true); });
    const std::string listing = testing::node0_output(
        [&, &h = h, &g = g] { lowest = cas_ci_lowest(h, g, 0.25, weights, space, nullptr, true); });
    const vec every = cas_ci_response(h1, g1, full, weights, space);
    const vec iterative = cas_ci_response_iterative(h, g, h1, g1, lowest, weights, space);
    if (!mp_master()) continue;
    const std::string key = std::to_string(space.na) + "," + std::to_string(space.nb);
    for (int k = 0; k < space.states; ++k)
      EXPECT_NEAR(lowest.energies[k], full.energies[k], 1e-12) << key << " " << k;
    EXPECT_LT(testing::max_difference(lowest.dw, full.dw), 1e-9) << key;
    EXPECT_LT(testing::max_difference(lowest.pw, full.pw), 1e-9) << key;
    EXPECT_EQ(listing, listed) << key;
    ASSERT_EQ(iterative.size(), every.size());
    EXPECT_LT(testing::max_difference(iterative, every), 1e-8 * testing::max_abs(every)) << key;
  }
}

TEST_F(Casscf, PreconditionerAtTheSmallestGapOfOneEighth) {
  // Nc = 1, No = 1, Nv = 1: gaps (t, c) = 0.125, (a, c) = 1.125, (a, t) = 1.
  const cas_dims d = cas_dimensions(3, 1, 1);
  const vec e = {-1.0, -0.875, 0.125};
  const vec a = casscf_gradient_preconditioner(e, d);
  EXPECT_EQ(a, (vec{1 / 0.125, 1 / 1.125, 1 / 1.0}));
  const vec shifted = casscf_gradient_preconditioner(vec{-1.0, -0.975, 0.125}, d);
  EXPECT_DOUBLE_EQ(shifted[0], 1 / 0.125);
  EXPECT_DOUBLE_EQ(shifted[2], 1 / (1.1 + 0.1));
}

// Without couplings the three singlets are the configuration energies and the natural
// occupations 2 and 0; the triplet stays fourth whatever its value.
TEST(Tcscf, ZeroCouplingsGiveTheConfigurations) {
  const double h[3] = {-1.0, 0.0, -0.4}, r[6] = {0.6, 0.0, 0.0, 0.3, 0.0, 0.5};
  tcscf_result t;
  testing::capture_stdout(
      [&] { t = tcscf_ci(std::span<const double, 3>(h, 3), std::span<const double, 6>(r, 6)); });
  EXPECT_DOUBLE_EQ(t.e[0], -1.4); // both in orbital 0: 2 h00 + (00|00)
  EXPECT_DOUBLE_EQ(t.e[1], -1.1); // one in each: h00 + h11 + (11|00)
  EXPECT_DOUBLE_EQ(t.e[2], -0.3); // both in orbital 1
  EXPECT_DOUBLE_EQ(t.e[3], -1.1); // the triplet, unsorted
  EXPECT_DOUBLE_EQ(t.occupation[0], 2.0);
  EXPECT_DOUBLE_EQ(t.occupation[1], 0.0);
}

} // namespace
} // namespace molvane
