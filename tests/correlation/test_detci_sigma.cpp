// The sigma kernels of the excitation-class CI: the Hamiltonian assembled from the thirteen
// kernels applied to unit vectors, against casci_hamiltonian (a second, independently written
// Hamiltonian) reordered by the sort parities, and its lowest eigenvalue against psi4 1.3.2 full CI
// (data/casci_psi4.txt) and CISD (data/detci_sigma_psi4.txt, written by
// reference/detci_sigma_psi4.py); the edge cases of single kernels; the CIS matrix against the
// assembled Hamiltonian and psi4's CIS; the couplings to singly external determinants against
// second quantisation. On 1, 2 and 3 processes, compared with the one-process run.
#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_kernels.h"
#include "correlation/detci/cispt2_cis.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_sigma.h"
#include "correlation/detci/detci_sigma_strings.h"
#include "correlation/detci/mrci_couplings.h"
#include "correlation/detci/orbital_lists.h"
#include "linalg/eigen.h"
#include "runtime/mp.h"
#include "tests/correlation/detci_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;
using testing::detci_pair;
using testing::mo_integrals;

// The reference Fock matrices and the reference energy of Na alpha and Nb beta electrons in the
// lowest orbitals.
struct reference {
  vec fa, fb;
  double energy = 0;
};
reference reference_of(const mo_integrals& g, int na, int nb) {
  const int m = g.m;
  reference r;
  r.fa.assign(g.h.size(), 0.0);
  r.fb = r.fa;
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q) {
      double a = g.h[detci_pair(p, q)], b = a;
      for (int j = 0; j < na; ++j) {
        a += g.v4(p, q, j, j) - g.v4(p, j, q, j);
        b += g.v4(p, q, j, j);
      }
      for (int j = 0; j < nb; ++j) {
        b += g.v4(p, q, j, j) - g.v4(p, j, q, j);
        a += g.v4(p, q, j, j);
      }
      r.fa[detci_pair(p, q)] = a;
      r.fb[detci_pair(p, q)] = b;
    }
  for (int j = 0; j < na; ++j) r.energy += 0.5 * (g.h[detci_pair(j, j)] + r.fa[detci_pair(j, j)]);
  for (int j = 0; j < nb; ++j) r.energy += 0.5 * (g.h[detci_pair(j, j)] + r.fb[detci_pair(j, j)]);
  return r;
}

// The dense (H - E_ref) of the space up to level n, K[t NK + s] for source element s and target
// t, assembled column by column from every kernel applied to unit vectors: diag, down and
// mixed from each block, and up from each block into the blocks above it. Node 0 holds it.
vec assembled_hamiltonian(const mo_integrals& g, const reference& r, int na, int nb, int n) {
  const int m = g.m;
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  const i64 nk = lay.nk;
  vec K(static_cast<std::size_t>(nk * nk), 0.0);
  const double *fa = r.fa.data(), *fb = r.fb.data(), *v = g.v.data();
  const auto exists = [&](int ka, int kb) {
    return ka >= 0 && kb >= 0 && ka + kb <= n && lay.block_size(ka, kb) > 0;
  };
  for (int level = 0; level <= n; ++level)
    for (int kb = 0; kb <= level; ++kb) {
      const int ka = level - kb;
      const i64 size = lay.block_size(ka, kb);
      for (i64 j = 0; j < size; ++j) {
        vec unit(static_cast<std::size_t>(size), 0.0);
        unit[static_cast<std::size_t>(j)] = 1.0;
        const i64 column = lay.block_offset(ka, kb) + j;
        // Target block (ta, tb) and the call that fills sigma.
        const auto apply = [&](int ta, int tb, auto&& kernel) {
          if (!exists(ta, tb)) return;
          vec sigma(static_cast<std::size_t>(lay.block_size(ta, tb)), 0.0);
          kernel(sigma.data());
          const i64 offset = lay.block_offset(ta, tb);
          for (std::size_t i = 0; i < sigma.size(); ++i)
            K[static_cast<std::size_t>((offset + static_cast<i64>(i)) * nk + column)] += sigma[i];
        };
        const double* c = unit.data();
        apply(ka, kb, [&](double* s) { detci_sigma_diag(s, c, fa, fb, v, na, nb, m, ka, kb); });
        apply(ka - 1, kb, [&](double* s) { detci_sigma_down_a(s, c, fa, v, na, nb, m, ka, kb); });
        apply(ka, kb - 1, [&](double* s) { detci_sigma_down_b(s, c, fb, v, na, nb, m, ka, kb); });
        apply(ka - 2, kb, [&](double* s) { detci_sigma_down_aa(s, c, v, na, nb, m, ka, kb); });
        apply(ka - 1, kb - 1, [&](double* s) { detci_sigma_down_ab(s, c, v, na, nb, m, ka, kb); });
        apply(ka, kb - 2, [&](double* s) { detci_sigma_down_bb(s, c, v, na, nb, m, ka, kb); });
        apply(ka + 1, kb - 1,
              [&](double* s) { detci_sigma_up_a_down_b(s, c, v, na, nb, m, ka, kb); });
        apply(ka - 1, kb + 1,
              [&](double* s) { detci_sigma_down_a_up_b(s, c, v, na, nb, m, ka, kb); });
        apply(ka + 1, kb, [&](double* s) { detci_sigma_up_a(s, c, fa, v, na, nb, m, ka + 1, kb); });
        apply(ka, kb + 1, [&](double* s) { detci_sigma_up_b(s, c, fb, v, na, nb, m, ka, kb + 1); });
        apply(ka + 2, kb, [&](double* s) { detci_sigma_up_aa(s, c, v, na, nb, m, ka + 2, kb); });
        apply(ka + 1, kb + 1,
              [&](double* s) { detci_sigma_up_ab(s, c, v, na, nb, m, ka + 1, kb + 1); });
        apply(ka, kb + 2, [&](double* s) { detci_sigma_up_bb(s, c, v, na, nb, m, ka, kb + 2); });
      }
    }
  return K;
}

double asymmetry(const vec& K, i64 nk) {
  double worst = 0;
  for (i64 i = 0; i < nk; ++i)
    for (i64 j = 0; j < i; ++j) worst = std::max(worst, std::fabs(K[i * nk + j] - K[j * nk + i]));
  return worst;
}

// Lowest eigenvalue of the dense symmetric K (node 0).
vec eigenvalues(const vec& K, i64 nk) {
  vec packed(static_cast<std::size_t>(nk * (nk + 1) / 2));
  for (i64 i = 0; i < nk; ++i)
    for (i64 j = 0; j <= i; ++j) packed[i * (i + 1) / 2 + j] = K[i * nk + j];
  vec vectors(static_cast<std::size_t>(nk * nk)), e(static_cast<std::size_t>(nk));
  eigen_serial(packed.data(), vectors.data(), e.data(), static_cast<int>(nk));
  return e;
}

// The full CI space (n at its largest): the assembled matrix against casci_hamiltonian less
// E_ref, element I of the CAS order standing for the sorted lists of the element.
double difference_from_cas(const vec& K, const mo_integrals& g, const reference& r, int na,
                           int nb) {
  const int m = g.m;
  const int n = std::min(na, m - na) + std::min(nb, m - nb);
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  const i64 nk = lay.nk, ca = binomial(m, na);
  EXPECT_EQ(nk, ca * binomial(m, nb));
  vec cas(static_cast<std::size_t>(nk * (nk + 1) / 2));
  casci_hamiltonian(cas.data(), g.h.data(), g.v.data(), 0, na, nb, m);
  std::vector<int> lists(static_cast<std::size_t>(nk * (na + nb)));
  for (int level = 0; level <= n; ++level)
    for (int kb = 0; kb <= level; ++kb)
      if (lay.block_size(level - kb, kb) > 0)
        detci_block_occupations(
            &lists[static_cast<std::size_t>(lay.block_offset(level - kb, kb) * (na + nb))], na, nb,
            m, level - kb, kb);
  if (!mp_master()) return 0;
  std::vector<i64> where(static_cast<std::size_t>(nk));
  std::vector<int> sign(static_cast<std::size_t>(nk));
  for (i64 e = 0; e < nk; ++e) {
    int* a = &lists[static_cast<std::size_t>(e * (na + nb))];
    sign[e] = orbital_list_sort_parity(a, a + na, na, nb);
    i64 ra = 0, rb = 0;
    for (int i = 0; i < na; ++i) ra += binomial(a[i], i + 1);
    for (int i = 0; i < nb; ++i) rb += binomial(a[na + i], i + 1);
    where[e] = rb * ca + ra;
  }
  double worst = 0;
  for (i64 s = 0; s < nk; ++s)
    for (i64 t = 0; t < nk; ++t) {
      const i64 I = std::max(where[s], where[t]), J = std::min(where[s], where[t]);
      const double expected =
          sign[s] * sign[t] * cas[I * (I + 1) / 2 + J] - (s == t ? r.energy : 0.0);
      worst = std::max(worst, std::fabs(K[t * nk + s] - expected));
    }
  return worst;
}

TEST(DetciSigma, AssembledHamiltonianIsTheCasHamiltonian) {
  testing::cross_run cross("detci_sigma_random");
  struct row {
    int na, nb, m;
  };
  unsigned seed = 11;
  for (const row& c :
       {row{2, 2, 4}, row{3, 2, 5}, row{1, 3, 4}, row{2, 0, 4}, row{4, 1, 6}, row{3, 3, 3}}) {
    const mo_integrals g = testing::random_mo_integrals(c.m, seed += 2);
    const reference r = reference_of(g, c.na, c.nb);
    const int n = std::min(c.na, c.m - c.na) + std::min(c.nb, c.m - c.nb);
    const i64 nk = count_strings_by_level(c.na, c.nb, c.m, n).nk;
    const vec K = assembled_hamiltonian(g, r, c.na, c.nb, n);
    const double cas = difference_from_cas(K, g, r, c.na, c.nb);
    if (!mp_master()) continue;
    const std::string name = std::to_string(c.na) + std::to_string(c.nb) + std::to_string(c.m);
    EXPECT_LT(asymmetry(K, nk), 1e-12) << name;
    EXPECT_LT(cas, 1e-11) << name;
    cross.check("k_" + name, K, 1e-12);
  }
}

TEST(DetciSigma, SingleKernelCases) {
  const int m = 4, na = 2, nb = 2;
  const mo_integrals g = testing::random_mo_integrals(m, 5);
  const reference r = reference_of(g, na, nb);
  const double *fa = r.fa.data(), *fb = r.fb.data(), *v = g.v.data();
  const double c = 0.75;
  // (2,0) holds one element: holes {0,1}, particles {0,1} (orbitals 2 and 3).
  double sigma = 0.25;
  detci_sigma_down_aa(&sigma, &c, v, na, nb, m, 2, 0);
  const double pair = g.v4(2, 0, 3, 1) - g.v4(2, 1, 3, 0);
  if (mp_master()) {
    EXPECT_NEAR(sigma, 0.25 + pair * c, 1e-14);
  }
  sigma = 0.25;
  detci_sigma_up_aa(&sigma, &c, v, na, nb, m, 2, 0);
  if (mp_master()) {
    EXPECT_NEAR(sigma, 0.25 + pair * c, 1e-14);
  }
  // No third alpha hole: the target (3,0) is empty and nothing is added or sent.
  sigma = 0.25;
  detci_sigma_up_aa(&sigma, &c, v, na, nb, m, 3, 0);
  if (mp_master()) {
    EXPECT_EQ(sigma, 0.25);
  }
  // (0,0) into (1,0): element (X, Z) at X (m - Na) + Z gets Fa(Na + Z, X) c.
  vec up(4, 0.0);
  detci_sigma_up_a(up.data(), &c, fa, v, na, nb, m, 1, 0);
  // Block (0,0) gets nothing from the diagonal kernel.
  double reference_element = 0.5;
  detci_sigma_diag(&reference_element, &c, fa, fb, v, na, nb, m, 0, 0);
  // Block (1,0) diagonal: Fa(Z',Z') - Fa(X,X) + (Z'X|Z'X) - (XX|Z'Z').
  vec diag(4, 0.0);
  vec unit(4, 0.0);
  for (int e = 0; e < 4; ++e) {
    std::fill(unit.begin(), unit.end(), 0.0);
    unit[e] = 1.0;
    vec column(4, 0.0);
    detci_sigma_diag(column.data(), unit.data(), fa, fb, v, na, nb, m, 1, 0);
    diag[e] = column[e];
  }
  if (!mp_master()) return;
  EXPECT_EQ(reference_element, 0.5);
  for (int x = 0; x < 2; ++x)
    for (int z = 0; z < 2; ++z) {
      const int e = x * 2 + z, zp = na + z;
      EXPECT_NEAR(up[e], r.fa[detci_pair(zp, x)] * c, 1e-14);
      EXPECT_NEAR(diag[e],
                  r.fa[detci_pair(zp, zp)] - r.fa[detci_pair(x, x)] + g.v4(zp, x, zp, x) -
                      g.v4(x, x, zp, zp),
                  1e-13);
    }
}

// A whole sigma vector as the solver forms it (every block: diagonal, down and mixed kernels,
// then the up kernels from the lower blocks) against casci_sigma, for more orbitals than a
// 64-bit occupation holds.
TEST(DetciSigma, WholeVectorBeyondSixtyFourOrbitals) {
  const int m = 66, na = 1, nb = 1, n = 2;
  const mo_integrals g = testing::random_mo_integrals(m, 90);
  const reference r = reference_of(g, na, nb);
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  ASSERT_EQ(lay.nk, i64{m} * m);
  vec c = testing::random_values(static_cast<std::size_t>(lay.nk), 91);
  vec sigma(c.size(), 0.0);
  const double *fa = r.fa.data(), *fb = r.fb.data(), *v = g.v.data();
  const auto block = [&](vec& x, int ka, int kb) { return x.data() + lay.block_offset(ka, kb); };
  for (int level = 0; level <= n; ++level)
    for (int kb = 0; kb <= level; ++kb) {
      const int ka = level - kb;
      double* s = block(sigma, ka, kb);
      const double* x = block(c, ka, kb);
      detci_sigma_diag(s, x, fa, fb, v, na, nb, m, ka, kb);
      if (ka >= 1) detci_sigma_down_a(block(sigma, ka - 1, kb), x, fa, v, na, nb, m, ka, kb);
      if (kb >= 1) detci_sigma_down_b(block(sigma, ka, kb - 1), x, fb, v, na, nb, m, ka, kb);
      if (ka >= 1 && kb >= 1)
        detci_sigma_down_ab(block(sigma, ka - 1, kb - 1), x, v, na, nb, m, ka, kb);
      if (kb >= 1) detci_sigma_up_a_down_b(block(sigma, ka + 1, kb - 1), x, v, na, nb, m, ka, kb);
      if (ka >= 1) detci_sigma_down_a_up_b(block(sigma, ka - 1, kb + 1), x, v, na, nb, m, ka, kb);
      if (ka >= 1) detci_sigma_up_a(s, block(c, ka - 1, kb), fa, v, na, nb, m, ka, kb);
      if (kb >= 1) detci_sigma_up_b(s, block(c, ka, kb - 1), fb, v, na, nb, m, ka, kb);
      if (ka >= 1 && kb >= 1) detci_sigma_up_ab(s, block(c, ka - 1, kb - 1), v, na, nb, m, ka, kb);
    }
  // The same in the CAS order: element (alpha orbital p, beta orbital q) is determinant
  // q m + p, with the sign +1 (one electron per spin).
  std::vector<int> lists(static_cast<std::size_t>(lay.nk * 2));
  for (int level = 0; level <= n; ++level)
    for (int kb = 0; kb <= level; ++kb)
      detci_block_occupations(
          &lists[static_cast<std::size_t>(lay.block_offset(level - kb, kb) * 2)], na, nb, m,
          level - kb, kb);
  vec cas_c(c.size()), cas_sigma(c.size(), 0.0);
  if (mp_master())
    for (i64 e = 0; e < lay.nk; ++e) cas_c[lists[2 * e + 1] * m + lists[2 * e]] = c[e];
  casci_sigma(cas_sigma.data(), cas_c.data(), g.h.data(), g.v.data(), na, nb, m);
  if (!mp_master()) return;
  double worst = 0;
  for (i64 e = 0; e < lay.nk; ++e) {
    const i64 I = lists[2 * e + 1] * m + lists[2 * e];
    worst = std::max(worst, std::fabs(sigma[e] - (cas_sigma[I] - r.energy * cas_c[I])));
  }
  EXPECT_LT(worst, 1e-11);
}

// The whole product of the block kernels (detci_sigma_local, one node), in the order of the
// product the solver formed with them before the string-driven form.
vec kernel_product(const vec& c, const detci_sigma_operands& g, int na, int nb, int m, int n) {
  const detci_layout lay = count_strings_by_level(na, nb, m, n);
  vec sigma(c.size(), 0.0);
  const auto holds = [&](int ka, int kb) {
    return ka >= 0 && kb >= 0 && ka + kb <= n && lay.block_size(ka, kb) > 0;
  };
  i64 counter = 0;
  const auto apply = [&](detci_kernel kernel, int ka, int kb, int ta, int tb, int ca, int cb) {
    if (!holds(ta, tb) || !holds(ca, cb)) return;
    counter = detci_sigma_local(sigma.data() + lay.block_offset(ta, tb),
                                c.data() + lay.block_offset(ca, cb), g, kernel, na, nb, m, ka, kb,
                                counter, 1, 0);
  };
  for (int level = 0; level <= n; ++level)
    for (int kb = 0; kb <= level; ++kb) {
      const int ka = level - kb;
      if (!holds(ka, kb)) continue;
      apply(detci_kernel::diag, ka, kb, ka, kb, ka, kb);
      apply(detci_kernel::down_a_up_b, ka, kb, ka - 1, kb + 1, ka, kb);
      apply(detci_kernel::up_a_down_b, ka, kb, ka + 1, kb - 1, ka, kb);
      apply(detci_kernel::down_a, ka, kb, ka - 1, kb, ka, kb);
      apply(detci_kernel::down_b, ka, kb, ka, kb - 1, ka, kb);
      apply(detci_kernel::down_aa, ka, kb, ka - 2, kb, ka, kb);
      apply(detci_kernel::down_ab, ka, kb, ka - 1, kb - 1, ka, kb);
      apply(detci_kernel::down_bb, ka, kb, ka, kb - 2, ka, kb);
      apply(detci_kernel::up_a, ka, kb, ka, kb, ka - 1, kb);
      apply(detci_kernel::up_b, ka, kb, ka, kb, ka, kb - 1);
      apply(detci_kernel::up_aa, ka, kb, ka, kb, ka - 2, kb);
      apply(detci_kernel::up_ab, ka, kb, ka, kb, ka - 1, kb - 1);
      apply(detci_kernel::up_bb, ka, kb, ka, kb, ka, kb - 2);
    }
  return sigma;
}

// The string-driven product, each node's share summed, against the block kernels on random
// operators and vectors: full and truncated spaces, unequal spins, empty spins, a spin with a
// single virtual orbital, level 0 and a wide space (20 orbitals). Fa and Fb are drawn independently
// (the product recovers each spin's one-electron operator from its own Fock matrix).
TEST(DetciSigma, StringProductEqualsTheBlockKernels) {
  testing::cross_run cross("detci_sigma_strings");
  struct row {
    int na, nb, m, n;
  };
  unsigned seed = 200;
  for (const row& c :
       {row{3, 2, 7, 2}, row{3, 2, 7, 5}, row{2, 2, 6, 3}, row{2, 3, 6, 4}, row{1, 0, 4, 2},
        row{0, 2, 5, 2}, row{4, 4, 5, 1}, row{4, 3, 5, 2}, row{2, 2, 5, 0}, row{2, 1, 20, 2}}) {
    const int m = c.m;
    const i64 pairs = i64{m} * (m + 1) / 2;
    // Every node draws the same operators and vector.
    const vec fa = testing::random_values(static_cast<std::size_t>(pairs), seed += 3);
    const vec fb = testing::random_values(static_cast<std::size_t>(pairs), seed + 1);
    const vec v =
        testing::random_values(static_cast<std::size_t>(pairs * (pairs + 1) / 2), seed + 2, 0.5);
    const detci_layout lay = count_strings_by_level(c.na, c.nb, m, c.n);
    const vec x = testing::random_values(static_cast<std::size_t>(lay.nk), seed + 3);
    const detci_sigma_operands g(fa.data(), fb.data(), v.data(), m);
    vec sigma(x.size(), 0.0);
    detci_sigma_strings(sigma.data(), x.data(), g, c.na, c.nb, m, c.n, mp_nodes(), mp_node());
    mp_sum(sigma.data(), lay.nk);
    if (!mp_master()) continue;
    const vec reference = kernel_product(x, g, c.na, c.nb, m, c.n);
    const std::string name = std::to_string(c.na) + "," + std::to_string(c.nb) + "," +
                             std::to_string(m) + "," + std::to_string(c.n);
    EXPECT_LT(testing::max_difference(sigma, reference), 1e-12) << name;
    if (c.n > 0) {
      EXPECT_GT(testing::max_abs(reference), 0.1) << name;
    }
    cross.check("s_" + name, sigma, 1e-12);
  }
}

// The CIS matrix against the assembled Hamiltonian over the blocks (1,0) and (0,1).
double cis_difference(const mo_integrals& g, int na, int nb) {
  const int m = g.m;
  const reference r = reference_of(g, na, nb);
  const i64 d = i64{na} * (m - na) + i64{nb} * (m - nb);
  vec cis(static_cast<std::size_t>(d * (d + 1) / 2), 9.0);
  cispt2_cis_matrix(cis.data(), r.fa.data(), r.fb.data(), g.v.data(), na, nb, m);
  const vec K = assembled_hamiltonian(g, r, na, nb, 1);
  if (!mp_master()) return 0;
  const i64 nk = 1 + d;
  double worst = 0;
  for (i64 x = 0; x < d; ++x)
    for (i64 y = 0; y <= x; ++y)
      worst = std::max(worst, std::fabs(cis[x * (x + 1) / 2 + y] - K[(x + 1) * nk + y + 1]));
  return worst;
}

TEST(DetciSigma, CisMatrix) {
  // One electron of each spin in two orbitals: the elements written out.
  const mo_integrals g = testing::random_mo_integrals(2, 21);
  const reference r = reference_of(g, 1, 1);
  vec cis(3, 9.0);
  cispt2_cis_matrix(cis.data(), r.fa.data(), r.fb.data(), g.v.data(), 1, 1, 2);
  // Every orbital occupied in both spins: dimension 0, nothing written.
  double untouched = 9.0;
  cispt2_cis_matrix(&untouched, r.fa.data(), r.fb.data(), g.v.data(), 2, 2, 2);
  if (mp_master()) {
    const auto fa = [&](int p, int q) { return r.fa[detci_pair(p, q)]; };
    const auto fb = [&](int p, int q) { return r.fb[detci_pair(p, q)]; };
    const double tail = g.v4(1, 0, 1, 0) - g.v4(0, 0, 1, 1);
    EXPECT_NEAR(cis[0], fa(1, 1) - fa(0, 0) + tail, 1e-14);
    EXPECT_NEAR(cis[2], fb(1, 1) - fb(0, 0) + tail, 1e-14);
    EXPECT_NEAR(cis[1], g.v4(1, 0, 1, 0), 1e-14);
    EXPECT_EQ(untouched, 9.0);
  }
  struct row {
    int na, nb, m;
  };
  unsigned seed = 30;
  for (const row& c : {row{2, 2, 4}, row{3, 1, 5}, row{1, 2, 4}, row{3, 3, 4}}) {
    const double worst = cis_difference(testing::random_mo_integrals(c.m, ++seed), c.na, c.nb);
    if (mp_master()) {
      EXPECT_LT(worst, 1e-12) << c.na << c.nb << c.m;
    }
  }
  // Closed shell (Fa = Fb): the alpha and beta blocks agree and the matrix is symmetric under
  // the exchange of the spins.
  const mo_integrals h = testing::random_mo_integrals(5, 40);
  const reference s = reference_of(h, 2, 2);
  const int d = 12;
  vec closed(d * (d + 1) / 2);
  cispt2_cis_matrix(closed.data(), s.fa.data(), s.fb.data(), h.v.data(), 2, 2, 5);
  if (!mp_master()) return;
  const auto at = [&](int x, int y) {
    return x >= y ? closed[x * (x + 1) / 2 + y] : closed[y * (y + 1) / 2 + x];
  };
  for (int x = 0; x < d; ++x)
    for (int y = 0; y < d; ++y) EXPECT_NEAR(at(x, y), at((x + 6) % d, (y + 6) % d), 1e-14);
}

// Second quantisation over spin-orbital bit masks: alpha orbital p at bit p, beta at bit T + p
// (T orbitals in all), so the creators of a determinant stand alpha first, each spin ascending.
bool apply(std::uint64_t& det, int& sign, int k, bool create) {
  const bool occupied = det >> k & 1u;
  if (occupied == create) return false;
  if (std::popcount(det & ((std::uint64_t{1} << k) - 1)) % 2) sign = -sign;
  det ^= std::uint64_t{1} << k;
  return true;
}

// <J|H|I> for every J, H = sum h a+_p a_q + 1/2 sum (pq|rs) a+_p a+_r a_s a_q.
std::map<std::uint64_t, double> h_times(std::uint64_t det, const mo_integrals& g) {
  std::map<std::uint64_t, double> out;
  const int T = g.m;
  for (int sp = 0; sp < 2; ++sp)
    for (int p = 0; p < T; ++p)
      for (int q = 0; q < T; ++q) {
        std::uint64_t d = det;
        int sign = 1;
        if (apply(d, sign, sp * T + q, false) && apply(d, sign, sp * T + p, true))
          out[d] += sign * g.h[detci_pair(p, q)];
      }
  for (int sp = 0; sp < 2; ++sp)
    for (int st = 0; st < 2; ++st)
      for (int p = 0; p < T; ++p)
        for (int q = 0; q < T; ++q)
          for (int r = 0; r < T; ++r)
            for (int s = 0; s < T; ++s) {
              std::uint64_t d = det;
              int sign = 1;
              if (apply(d, sign, sp * T + q, false) && apply(d, sign, st * T + s, false) &&
                  apply(d, sign, st * T + r, true) && apply(d, sign, sp * T + p, true))
                out[d] += 0.5 * sign * g.v4(p, q, r, s);
            }
  return out;
}

// The strings of n electrons in m orbitals as bit masks, in rank order.
std::vector<std::uint64_t> strings_of(int n, int m) {
  std::vector<std::uint64_t> s;
  for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << m); ++mask)
    if (std::popcount(mask) == n) s.push_back(mask);
  return s; // for one popcount, ascending masks are the colexicographic order
}

TEST(DetciSigma, ExternalCouplingsAgainstSecondQuantisation) {
  testing::cross_run cross("detci_sigma_mrci");
  struct row {
    int o, na, nb, m, nv;
    bool single; // a single-determinant vector
  };
  unsigned seed = 60;
  for (const row& c :
       {row{1, 2, 2, 3, 2, false}, row{0, 2, 1, 4, 1, false}, row{1, 2, 1, 3, 0, false},
        row{0, 0, 2, 3, 2, false}, row{1, 1, 2, 3, 2, false}, row{1, 2, 2, 3, 2, true}}) {
    const int T = c.o + c.m + c.nv;
    const mo_integrals g = testing::random_mo_integrals(T, seed += 2);
    const std::vector<std::uint64_t> alpha = strings_of(c.na, c.m), beta = strings_of(c.nb, c.m);
    const i64 ca = static_cast<i64>(alpha.size()), nt = ca * static_cast<i64>(beta.size());
    vec cas = testing::random_values(static_cast<std::size_t>(nt), seed);
    if (c.single) {
      std::fill(cas.begin(), cas.end(), 0.0);
      cas[static_cast<std::size_t>(nt / 2)] = 1.0;
    }
    const i64 ra = binomial(c.m, c.na - 1), rb = binomial(c.m, c.nb - 1);
    vec gvfa(static_cast<std::size_t>(ra * static_cast<i64>(beta.size()) * c.nv), 0.0);
    vec gvfb(static_cast<std::size_t>(ca * rb * c.nv), 0.0);
    mrci_external_couplings(gvfa.data(), gvfb.data(), cas.data(), g.h.data(), g.v.data(), c.o, c.na,
                            c.nb, c.m, c.nv);
    if (!mp_master()) continue;
    // Active orbital p is orbital o + p, external v is o + m + v.
    const auto place = [&](std::uint64_t active, int spin) { return active << (c.o + spin * T); };
    std::map<std::uint64_t, double> hc;
    for (std::size_t b = 0; b < beta.size(); ++b)
      for (std::size_t a = 0; a < alpha.size(); ++a) {
        const double x = cas[b * alpha.size() + a];
        if (x == 0) continue;
        for (const auto& [d, value] : h_times(place(alpha[a], 0) | place(beta[b], 1), g))
          hc[d] += value * x;
      }
    const auto lookup = [&](std::uint64_t d) {
      const auto it = hc.find(d);
      return it == hc.end() ? 0.0 : it->second;
    };
    const std::vector<std::uint64_t> fewer_a = strings_of(c.na - 1, c.m),
                                     fewer_b = strings_of(c.nb - 1, c.m);
    double worst = 0;
    for (int e = 0; e < c.nv; ++e) {
      const std::uint64_t external = std::uint64_t{1} << (c.o + c.m + e);
      if (c.na > 0)
        for (std::size_t b = 0; b < beta.size(); ++b)
          for (std::size_t k = 0; k < fewer_a.size(); ++k) {
            const std::uint64_t d = place(fewer_a[k], 0) | external | place(beta[b], 1);
            const double got = gvfa[(b * fewer_a.size() + k) * c.nv + e];
            worst = std::max(worst, std::fabs(got - lookup(d)));
          }
      if (c.nb > 0)
        for (std::size_t k = 0; k < fewer_b.size(); ++k)
          for (std::size_t a = 0; a < alpha.size(); ++a) {
            const std::uint64_t d = place(alpha[a], 0) | place(fewer_b[k], 1) | (external << T);
            const double got = gvfb[(k * alpha.size() + a) * c.nv + e];
            worst = std::max(worst, std::fabs(got - lookup(d)));
          }
    }
    EXPECT_LT(worst, 1e-12) << c.o << c.na << c.nb << c.m << c.nv;
    const std::string name = std::to_string(c.na) + std::to_string(c.nb) + std::to_string(c.nv);
    cross.check("gvfa_" + name + (c.single ? "s" : ""), gvfa, 1e-12);
    cross.check("gvfb_" + name + (c.single ? "s" : ""), gvfb, 1e-12);
  }
}

TEST(DetciSigma, ExternalCouplingTraceOnlyOnNodeZero) {
  const mo_integrals g = testing::random_mo_integrals(4, 80);
  vec cas = testing::random_values(9, 81); // Na = Nb = 1 in m = 3: 9 determinants
  vec gvfa(3 * 1, 0.0), gvfb(3 * 1, 0.0);
  const std::string quiet = testing::capture_stdout([&] {
    mrci_external_couplings(gvfa.data(), gvfb.data(), cas.data(), g.h.data(), g.v.data(), 0, 1, 1,
                            3, 1);
  });
  EXPECT_EQ(quiet, "");
  const std::string trace = testing::capture_stdout([&] {
    mrci_external_couplings(gvfa.data(), gvfb.data(), cas.data(), g.h.data(), g.v.data(), 0, 1, 1,
                            3, 1, 2);
  });
  if (!mp_master()) {
    EXPECT_EQ(trace, "");
    return;
  }
  // Both passes list the nine determinants; the first is |1|1|.
  EXPECT_EQ(trace.substr(0, 10), "  0: |1|1|");
  std::size_t headers = 0;
  for (std::size_t at = trace.find(": |"); at != std::string::npos; at = trace.find(": |", at + 1))
    ++headers;
  EXPECT_EQ(headers, 18u);
  EXPECT_NE(trace.find("     | |1| s= 1\n"), std::string::npos);
}

// Water and triplet CH2 in STO-3G, every orbital in the space at full level, Loewdin orbitals:
// the assembled Hamiltonian against casci_hamiltonian and its lowest eigenvalue against psi4's
// full CI.
class DetciSigmaPsi4 : public testing::store_test {};

TEST_F(DetciSigmaPsi4, FullCi) {
  testing::cross_run cross("detci_sigma_fci");
  struct row {
    const char* molecule;
    int na, nb;
  };
  for (const row& c : {row{"water", 5, 5}, row{"ch2_triplet", 5, 3}}) {
    const testing::reference_table ref =
        testing::read_reference_table(MOLVANE_CASCI_PSI4, c.molecule);
    const mo_integrals g = testing::sto3g_mo_integrals(ref, 0);
    const reference r = reference_of(g, c.na, c.nb);
    const int n = std::min(c.na, g.m - c.na) + std::min(c.nb, g.m - c.nb);
    const vec K = assembled_hamiltonian(g, r, c.na, c.nb, n);
    const double cas = difference_from_cas(K, g, r, c.na, c.nb);
    if (!mp_master()) continue;
    const i64 nk = count_strings_by_level(c.na, c.nb, g.m, n).nk;
    EXPECT_LT(asymmetry(K, nk), 1e-12);
    EXPECT_LT(cas, 1e-11);
    const vec e = eigenvalues(K, nk);
    EXPECT_NEAR(e[0] + r.energy + g.nuclear, ref.scalars.at("fci"), 1e-10) << c.molecule;
    cross.check(std::string("fci_") + c.molecule, e[0], 1e-12);
  }
}

// Water/STO-3G in its RHF orbitals: the reference energy is the SCF energy, CISD from the
// kernels at n = 2 with no frozen orbital and with the O 1s frozen (folded into h), and CIS at
// n = 1, against psi4 detci.
TEST_F(DetciSigmaPsi4, CisdAndCis) {
  testing::cross_run cross("detci_sigma_cisd");
  const testing::reference_table ref = testing::read_reference_table(MOLVANE_DETCI_PSI4, "water");
  const mo_integrals g = testing::sto3g_mo_integrals(ref, 5);
  const reference r = reference_of(g, 5, 5);
  if (mp_master()) {
    EXPECT_NEAR(r.energy + g.nuclear, ref.scalars.at("scf"), 1e-9);
  }
  for (int frozen = 0; frozen <= 1; ++frozen) {
    // The frozen orbitals folded into h and a constant.
    mo_integrals a;
    a.m = g.m - frozen;
    a.h.assign(static_cast<std::size_t>(a.m * (a.m + 1) / 2), 0.0);
    const i64 pairs = a.h.size();
    a.v.assign(static_cast<std::size_t>(pairs * (pairs + 1) / 2), 0.0);
    double core = 0;
    for (int i = 0; i < frozen; ++i) core += 2 * g.h[detci_pair(i, i)];
    for (int i = 0; i < frozen; ++i)
      for (int j = 0; j < frozen; ++j) core += 2 * g.v4(i, i, j, j) - g.v4(i, j, i, j);
    for (int p = 0; p < a.m; ++p)
      for (int q = 0; q <= p; ++q) {
        double x = g.h[detci_pair(p + frozen, q + frozen)];
        for (int i = 0; i < frozen; ++i)
          x += 2 * g.v4(p + frozen, q + frozen, i, i) - g.v4(p + frozen, i, q + frozen, i);
        a.h[detci_pair(p, q)] = x;
        for (int s = 0; s < a.m; ++s)
          for (int t = 0; t <= s; ++t)
            a.v[detci_pair(detci_pair(p, q), detci_pair(s, t))] =
                g.v4(p + frozen, q + frozen, s + frozen, t + frozen);
      }
    const int na = 5 - frozen;
    const reference ra = reference_of(a, na, na);
    const i64 nk = count_strings_by_level(na, na, a.m, 2).nk;
    const vec K = assembled_hamiltonian(a, ra, na, na, 2);
    if (!mp_master()) continue;
    EXPECT_LT(asymmetry(K, nk), 1e-12);
    const double energy = eigenvalues(K, nk)[0] + ra.energy + core + g.nuclear;
    EXPECT_NEAR(energy, ref.scalars.at(frozen ? "cisd_fc1" : "cisd_fc0"), 1e-9) << frozen;
    cross.check("cisd_" + std::to_string(frozen), energy, 1e-12);
  }
  // CIS: every singlet excitation energy of psi4 is an eigenvalue of the CIS matrix.
  const int d = 2 * 5 * 2;
  vec cis(d * (d + 1) / 2);
  cispt2_cis_matrix(cis.data(), r.fa.data(), r.fb.data(), g.v.data(), 5, 5, 7);
  if (!mp_master()) return;
  vec vectors(d * d), e(d);
  eigen_serial(cis.data(), vectors.data(), e.data(), d);
  const vec& roots = ref.arrays.at("cis_roots");
  for (std::size_t k = 1; k < roots.size(); ++k) {
    const double excitation = roots[k] - roots[0];
    double nearest = 1e9;
    for (const double x : e) nearest = std::min(nearest, std::fabs(x - excitation));
    EXPECT_LT(nearest, 1e-8) << "root " << k;
  }
  cross.check("cis", e, 1e-12);
}

} // namespace
} // namespace molvane
