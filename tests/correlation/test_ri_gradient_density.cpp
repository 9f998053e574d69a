// The three-index gradient densities on the stored records of water (def2-SVP, def2-svp-jk)
// against dense references in the test: the Coulomb part (Gamma = 1/2 (c_A B + c_B A), the
// packed term -1/4 (c_A c_B^T + c_B c_A^T) added with the flag; A = D gives c_D D and
// -1/2 c_D c_D^T) written over the data record, and the exchange part (-(V^-1 R) B and
// 1/2 sum_o S_o B S_o^T) created and accumulated; and the MP2 Lagrangian of the back-
// transformations of the amplitude density ((m|vo) -> (m|no) -> (m|nn), the Lagrangian rows of
// the virtual and the occupied orbitals) as the derivative of the RI-MP2 energy by the orbital
// coefficients (central differences, frozen core); on 1, 2 and 3 processes.
#include "correlation/mp2/ri/ri_gradient_density.h"
#include "correlation/mp2/ri/rimp2_energy.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_kernels.h"
#include "tests/scf/ri_kernels_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class RiGradientDensity : public ri_records_test {
protected:
  // A random symmetric packed density `name` (node 0), on every node.
  vec density(const char* name, unsigned seed) const {
    const vec d = random_values(std::size_t(packed_size(N_)), seed, 0.3);
    if (mp_master()) {
      dic_alloc(name, 8 * packed_size(N_));
      write_doubles(name, d);
    }
    return d;
  }
  double at(const vec& p, int r, int c) const {
    return p[packed_slot(std::max(r, c), std::min(r, c))];
  }
  // c = V^-1 gamma of the packed density `name`.
  vec fit(const char* name) const {
    if (mp_master()) dic_alloc("gamma", 8 * i64{M_});
    scf_ri_density_to_fit("IMNN", "VMNN", name, "gamma", 1);
    vec g = shared_doubles("gamma", M_), c(M_, 0.0);
    if (mp_master()) dic_free("gamma");
    const vec V = inverse_metric();
    for (int m = 0; m < M_; ++m)
      for (int n = 0; n < M_; ++n) c[m] += at(V, m, n) * g[n];
    return c;
  }
};

// A != D accumulating on a random packed record; A = D replacing it.
class RiGradientCoulomb : public RiGradientDensity, public ::testing::WithParamInterface<bool> {};

TEST_P(RiGradientCoulomb, AgainstDenseReference) {
  const bool same = GetParam();
  const int accumulate = same ? 0 : 1;
  const vec I = dense_mnn("VMNN");
  const vec P0 = random_values(std::size_t(packed_size(M_)), 3, 0.1);
  if (mp_master()) {
    dic_alloc("PMM", 8 * packed_size(M_));
    write_doubles("PMM", P0);
  }
  const vec A = density("A", 1), D = same ? A : density("D", 2);
  vec B(A.size());
  for (std::size_t k = 0; k < B.size(); ++k) B[k] = 2 * D[k] - A[k];
  if (mp_master()) {
    dic_alloc("Bd", 8 * packed_size(N_));
    write_doubles("Bd", B);
  }
  const vec cA = fit("A"), cB = fit("Bd");
  ri_gradient_coulomb_density("A", same ? "A" : "D", "IMNN", "VMNN", "VMNN", "PMM", "VMM",
                              accumulate);
  const vec P = shared_doubles("PMM", packed_size(M_));
  for (int m = 0; m < M_; ++m)
    for (int n = 0; n <= m; ++n) {
      const double want =
          (accumulate ? P0[packed_slot(m, n)] : 0.0) - 0.25 * (cA[m] * cB[n] + cB[m] * cA[n]);
      EXPECT_NEAR(P[packed_slot(m, n)], want, 1e-9 * (1 + std::abs(want)));
      if (same) {
        EXPECT_NEAR(P[packed_slot(m, n)], -0.5 * cA[m] * cA[n], 1e-9 * (1 + std::abs(want)));
      }
    }
  const vec G = dense_mnn("VMNN");
  int stored = 0;
  for (int j = 0; j < N_; ++j)
    for (int mu = 0; mu < N_; ++mu)
      for (int m = 0; m < M_; ++m) {
        const std::size_t k = (std::size_t(j) * N_ + mu) * M_ + m;
        if (I[k] == 0.0) continue;
        ++stored;
        const double want =
            same ? cA[m] * at(A, j, mu) : 0.5 * (cA[m] * at(B, j, mu) + cB[m] * at(A, j, mu));
        EXPECT_NEAR(G[k], want, 1e-9 * (1 + std::abs(want)));
      }
  EXPECT_GT(stored, N_ * M_);
}

INSTANTIATE_TEST_SUITE_P(Densities, RiGradientCoulomb, ::testing::Values(false, true));

TEST_F(RiGradientDensity, ExchangePart) {
  const int no = 4;
  orbitals("C", no, 7);
  const vec A = density("A", 8), D = density("D", 9);
  vec B(A.size());
  for (std::size_t k = 0; k < B.size(); ++k) B[k] = 2 * D[k] - A[k];
  if (mp_master()) {
    dic_alloc("PMM", 8 * packed_size(M_));
    write_doubles("PMM", vec(std::size_t(packed_size(M_)), 0.0));
  }
  ri_transform_mnn_to_mno("R", "IMNN", "VMNN", "C", 0, no, 1);
  const vec R = dense_mno("R", no), V = inverse_metric();
  // S(nu, o, m) = (V^-1 R)(m|nu o).
  vec S(R.size(), 0.0);
  for (int nu = 0; nu < N_; ++nu)
    for (int o = 0; o < no; ++o)
      for (int m = 0; m < M_; ++m)
        for (int n = 0; n < M_; ++n)
          S[(std::size_t(nu) * no + o) * M_ + m] +=
              at(V, m, n) * R[(std::size_t(nu) * no + o) * M_ + n];
  for (const int accumulate : {0, 1}) {
    ri_gradient_exchange_density("A", "D", "X", "R", "PMM", "VMM", no, accumulate);
    const vec X = dense_mno("X", no), P = shared_doubles("PMM", packed_size(M_));
    const double times = accumulate ? 2.0 : 1.0;
    for (int j = 0; j < N_; ++j)
      for (int o = 0; o < no; ++o)
        for (int m = 0; m < M_; ++m) {
          const std::size_t k = (std::size_t(j) * no + o) * M_ + m;
          if (R[k] == 0.0) continue;
          double want = 0;
          for (int nu = 0; nu < N_; ++nu)
            want -= S[(std::size_t(nu) * no + o) * M_ + m] * at(B, nu, j);
          EXPECT_NEAR(X[k], times * want, 1e-8 * (1 + std::abs(want)));
        }
    for (int m = 0; m < M_; m += 7)
      for (int n = 0; n <= m; n += 3) {
        double want = 0;
        for (int o = 0; o < no; ++o)
          for (int nu = 0; nu < N_; ++nu)
            for (int mu = 0; mu < N_; ++mu)
              want += 0.5 * S[(std::size_t(nu) * no + o) * M_ + m] * at(B, nu, mu) *
                      S[(std::size_t(mu) * no + o) * M_ + n];
        EXPECT_NEAR(P[packed_slot(m, n)], times * want, 1e-8 * (1 + std::abs(want)));
      }
  }
}

// E2 of orbitals C at fixed orbital energies: the Lagrangian Y[p][mu] of the two back-
// transformations is dE2/dC[p][mu].
TEST_F(RiGradientDensity, LagrangianIsTheOrbitalDerivative) {
  const int no = 5, nc = 1, nv = N_ - no;
  vec C = random_values(std::size_t(N_) * N_, 12, 0.4), e(N_);
  for (int k = 0; k < N_; ++k) e[k] = k < no ? -1.6 + 0.2 * k : 0.3 + 0.1 * (k - no);
  if (mp_master()) {
    for (const char* name : {"t.C", "t.e", "t.p", "t.Y"}) dic_alloc(name, 8 * i64{N_} * N_);
    dic_alloc("t.PMM", 8 * packed_size(M_));
    write_doubles("t.e", e);
    write_doubles("t.Y", vec(std::size_t(N_) * N_, 0.0));
  }
  const auto energy = [&](const vec& c, bool keep) {
    if (mp_master()) write_doubles("t.C", c);
    ri_transform_mnn_to_mno("Rmn", "IMNN", "VMNN", "t.C", 0, no, 1);
    ri_transform_mno_to_mpo("Rmv", "Rmn", "t.C", 0, no, nv);
    double E2 = 0;
    rimp2_energy_closed("Rmv", "P", "Q", "VMM", "t.PMM", "t.e", "t.p", &E2, nc, no - nc, nv, M_);
    mp_bcast(&E2, 1);
    if (keep) {
      ri_transform_mvo_to_mno_mp2("P", "Pmn", "Rmn", "t.C", "t.Y", 0, no, nv);
      ri_transform_mno_to_mnn_mp2("Pmn", "IMNN", "VMNN", "t.Y", 0, no);
      dic_free("Pmn");
    }
    dic_free("P");
    dic_free("Rmv");
    dic_free("Rmn");
    return E2;
  };
  energy(C, true);
  const vec Y = shared_doubles("t.Y", std::size_t(N_) * N_);
  const vec X = random_values(C.size(), 13, 1.0);
  // One direction over all rows, then the virtual and the occupied rows apart.
  for (const int part : {0, 1, 2}) {
    vec d(X.size(), 0.0);
    for (int r = 0; r < N_; ++r)
      if (part == 0 || (part == 1) == (r >= no))
        for (int mu = 0; mu < N_; ++mu) d[std::size_t(r) * N_ + mu] = X[std::size_t(r) * N_ + mu];
    const double h = 1e-5;
    vec up = C, down = C;
    for (std::size_t k = 0; k < C.size(); ++k) up[k] += h * d[k], down[k] -= h * d[k];
    const double fd = (energy(up, false) - energy(down, false)) / (2 * h);
    double got = 0;
    for (std::size_t k = 0; k < C.size(); ++k) got += Y[k] * d[k];
    EXPECT_NEAR(got, fd, 1e-7 * (1 + std::abs(fd))) << "part " << part;
    EXPECT_GT(std::abs(fd), 1e-4);
  }
}

} // namespace
} // namespace molvane
