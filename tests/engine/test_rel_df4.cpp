// The four-component fitted-density Kohn-Sham model (four = 3, scf/rel_df4.h).
//
// Terms: after the SCF of HCl, `Energy` is the sum of ET, Ev, EJ, Ex, Ec and Enn; EJ = 1/2 d.M d
// with the Coulomb metric M of the fitting basis (the fit is the metric solution of the
// projection); Re tr(D S~) = Nel (orthonormal spinors); the spinor energies come in Kramers
// pairs to 1e-8; on 2 and 3 processes the energy equals the one-process run's to 1e-10, `fa` and
// `d` to 1e-8 of their largest element (they are first order in the density, converged to 1e-9).
// Kernels: the commutator of spinors that diagonalise F in the metric S vanishes and is
// anti-Hermitian otherwise, with g its Frobenius norm over the stored triangle; the weighted
// density equals -sum e_i q_i q_i^H.
// Gradients: against central differences of the energies on the grid of the first evaluation
// held fixed (fixed_grid_support.h), HCl and water.
// NonRelativisticLimit (run with MOLVANE_TEST_LIGHT_SCALE=1e4): the energy of water equals that
// of four = 0 with the same basis and finite nuclei on the grid of the four = 0 run to 1e-6.
//
// Basis: the decontracted STO-3G orbital sets of the four-component fixture
// (tests/scf/data/sto-3g-rel2.in) with the def2-svp-jk fitting set; the limit uses def2-SVP with
// the kinetically balanced columns of four_column_basis_text and its four = 0 form.
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "integrals/one_electron/int1e_dirac.h"
#include "integrals/two_electron/fit_metric.h"
#include "linalg/matvec.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/dhf_scf.h"
#include "scf/rel_df4.h"
#include "tests/engine/fixed_grid_support.h"
#include "tests/scf/scf_setup_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

class RelDf4 : public store_test {};

const std::string hcl_group = "$molecule\n cartesian\n  17 0.0 0.0 0.0\n  1 0.0 0.1 1.2746\n$end\n";

// The `$basis` group of one file followed by the `$basis2` group of another.
std::string basis_with_fit(const std::string& orbital_file, const std::string& fit_file) {
  const std::string a = file_text(orbital_file), b = file_text(fit_file);
  const auto end = a.find("$end", a.find("$basis"));
  const auto start = b.find("$basis2");
  return a.substr(0, end + 5) + b.substr(start, b.find("$end", start) + 5 - start);
}

std::string small_basis() {
  return basis_with_fit(basis_library_file("../../tests/scf/data/sto-3g-rel2.in"),
                        basis_library_file("def2-svp-jk.in"));
}

std::string control(const std::string& basis, const std::string& task = "energy") {
  return "$control task=" + task + " basis=" + basis +
         " four=3 $end\n$dft functional=pbe $end\n$scf convergence=1e-9 iterations=60 $end\n";
}

TEST_F(RelDf4, Terms) {
  temp_file basis(small_basis());
  cross_run results("rel_df4_terms");
  std::vector<double> checked, fit_d, fit_f;
  scf_input_setup(control(basis.path()) + hcl_group, [&] {
    engine_evaluate(0);
    const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
    const pool_ptr<basis_record> b(basis_load(true, rec::basis.name, *mol));
    const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
    const int n = 2 * b->nbasis, nf = fit->nbasis;
    const i64 m = packed_size(n);
    std::vector<cdouble> S(m);
    std::vector<double> M(packed_size(nf));
    int1e_dirac_terms(*b, S.data(), 1e-12);
    fit2c_metric(*fit, M.data());
    if (!mp_master()) return;
    const double energy = dic_get(rec::energy), ej = dic_get(rec::e_j);
    const double sum = dic_get(rec::e_t) + dic_get(rec::e_v) + ej + dic_get(rec::e_x) +
                       dic_get(rec::e_c) + dic_get(rec::enn);
    EXPECT_NEAR(energy, sum, 1e-10);
    EXPECT_EQ(dic_get(rec::escf), energy);
    std::vector<double> d(nf), fa(nf), e(n);
    dic_read(rec::fit_d.name, 0, d.data(), 8 * i64{nf});
    dic_read(rec::fit_fa.name, 0, fa.data(), 8 * i64{nf});
    dic_read(rec::orbitals_ea.name, 0, e.data(), 8 * i64{n});
    double dmd = 0;
    for (int i = 0; i < nf; ++i)
      for (int j = 0; j < nf; ++j)
        dmd += d[i] * M[packed_slot(std::max(i, j), std::min(i, j))] * d[j];
    EXPECT_NEAR(ej, 0.5 * dmd, 1e-10 * std::fabs(ej));
    std::vector<cdouble> D(m);
    dic_read("df4.D", 0, D.data(), 16 * m);
    const int nel = dic_get_first(rec::na) + dic_get_first(rec::nb);
    EXPECT_NEAR(mat_trace_product_complex(D.data(), S.data(), n), nel, 1e-10);
    for (int i = 0; i + 1 < n; i += 2) EXPECT_NEAR(e[i], e[i + 1], 1e-8) << "spinor " << i;
    EXPECT_LT(e[nel - 1], e[nel]);
    checked = {energy};
    fit_d = d, fit_f = fa;
  });
  if (!mp_master()) return;
  results.check("energy", checked, 1e-10);
  // The fit vectors are first order in the density, which the SCF converges to about 1e-9.
  results.check("d", fit_d, 1e-8);
  results.check("fa", fit_f, 1e-8);
}

// A Hermitian n x n F and a metric S = A^H A (packed), complex with phases.
void model_matrices(int n, std::vector<cdouble>& F, std::vector<cdouble>& S) {
  F.assign(packed_size(n), 0.0);
  S.assign(packed_size(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k <= i; ++k) {
      // Slot (i, k) holds element (k, i).
      F[packed_slot(i, k)] =
          i == k ? cdouble(0.3 * i - 1.0, 0.0)
                 : cdouble(0.1 * std::cos(i + 2.0 * k), 0.07 * std::sin(3.0 * i - k));
      cdouble s = 0;
      for (int j = 0; j < n; ++j) {
        const cdouble aj_k = j == k ? 1.0 : cdouble(0.05 * std::sin(j + k), 0.03 * std::cos(j - k));
        const cdouble aj_i = j == i ? 1.0 : cdouble(0.05 * std::sin(j + i), 0.03 * std::cos(j - i));
        s += std::conj(aj_k) * aj_i;
      }
      S[packed_slot(i, k)] = s;
    }
}

TEST_F(RelDf4, Kernels) {
  if (!mp_master()) return;
  const int n = 6, nel = 2;
  std::vector<cdouble> F, S;
  model_matrices(n, F, S);
  auto full = [&](const std::vector<cdouble>& P, int r, int c) {
    return r <= c ? P[packed_slot(c, r)] : std::conj(P[packed_slot(r, c)]);
  };
  // Q: the solutions of F q = e S q (unit vectors made orthonormal in S, then turned into the
  // eigenvectors of Q^H F Q, as the SCF does), checked first.
  std::vector<cdouble> Q(n * n, 0.0);
  for (int i = 0; i < n; ++i) Q[i * n + i] = 1.0;
  orthonormalize_metric_complex(S.data(), Q.data(), n);
  const std::vector<cdouble> Q0 = Q;
  std::vector<double> e(n);
  dhf_subspace_canonicalise(F.data(), Q.data(), e.data(), n, 0, n);
  // F Q = S Q diag(e).
  for (int c = 0; c < n; ++c)
    for (int r = 0; r < n; ++r) {
      cdouble fq = 0, sq = 0;
      for (int k = 0; k < n; ++k) {
        fq += full(F, r, k) * Q[c * n + k];
        sq += full(S, r, k) * Q[c * n + k];
      }
      ASSERT_NEAR(std::abs(fq - e[c] * sq), 0.0, 1e-12);
    }
  std::vector<cdouble> G(packed_size(n));
  EXPECT_LT(rel_df4_commutator(Q0.data(), Q.data(), S.data(), F.data(), G.data(), n, nel), 1e-12);
  // Occupied spinor 1 turned towards virtual spinor 3: no longer an invariant subspace of F.
  std::vector<cdouble> P = Q;
  const double c = std::cos(0.2), s = std::sin(0.2);
  for (int r = 0; r < n; ++r) {
    P[1 * n + r] = c * Q[1 * n + r] + s * Q[3 * n + r];
    P[3 * n + r] = c * Q[3 * n + r] - s * Q[1 * n + r];
  }
  const double g = rel_df4_commutator(Q0.data(), P.data(), S.data(), F.data(), G.data(), n, nel);
  double norm = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(G[packed_slot(i, i)].real(), 0.0, 1e-12);
    for (int k = 0; k <= i; ++k) norm += std::norm(G[packed_slot(i, k)]);
  }
  EXPECT_GT(g, 1e-3);
  EXPECT_NEAR(g, std::sqrt(norm), 1e-14);
  // W = -sum e_i q_i q_i^H.
  std::vector<cdouble> W(packed_size(n));
  rel_df4_weighted_density(Q.data(), e.data(), W.data(), n, nel);
  for (int c = 0; c < n; ++c)
    for (int r = 0; r <= c; ++r) {
      cdouble w = 0;
      for (int i = 0; i < nel; ++i) w -= e[i] * Q[i * n + r] * std::conj(Q[i * n + c]);
      EXPECT_NEAR(std::abs(full(W, r, c) - w), 0.0, 1e-13) << r << " " << c;
    }
}

TEST_F(RelDf4, GradientsEqualCentralDifferences) {
  temp_file basis(small_basis());
  const std::string head = control(basis.path(), "gradient");
  const std::vector<fd_case> cases = {
      {"four=3 HCl PBE", head + hcl_group, {2, 4, 5}, 1e-5},
      {"four=3 water PBE", head + psi4_water_group, {2, 4, 5}, 1e-5},
  };
  cross_run results("rel_df4_gradients");
  for (const fd_case& c : cases) check_against_differences(c, results);
}

// Run with the speed of light scaled by 1e4 (the CTest entry test_rel_df4.limit).
TEST_F(RelDf4, NonRelativisticLimit) {
  if (rel_light_speed() < 1000 * speed_of_light)
    GTEST_SKIP() << "runs with MOLVANE_TEST_LIGHT_SCALE=1e4";
  temp_file basis(four_column_basis_text(file_text(basis_library_file("def2-svp-jk.in"))));
  const auto [e0, e3] = water_energies_on_one_grid(control(basis.path()));
  if (mp_master()) {
    std::printf("  four=3 at c x 1e4 %.10f, four=0 %.10f (%+.1e)\n", e3, e0, e3 - e0);
    EXPECT_NEAR(e3, e0, 1e-6);
  }
}

} // namespace
} // namespace molvane
