// The two-block relativistic Kohn-Sham model (four = 2, scf/rel_dirac_dft.h).
//
// InverseSqrt: A^(-1/2) A A^(-1/2) = 1 for a symmetric positive-definite matrix; a matrix with an
// eigenvalue of 1e-15 of its largest stops with the smallest eigenvalue named.
// Blocks: after an SCF of water, H_SS equals the second nuclear block minus 37557.72483648822
// S_SS and H_LL the first, element by element; the closed shell writes `Fb` = `Fa` and `db` =
// `da`.
// TwoStarts: the converged orbitals turned by 0.3 rad between an occupied and a virtual orbital
// (in both blocks) and the bare-Hamiltonian start reach the same energy to 1e-8 on one grid.
// Gradients: against central differences of the energies on the grid of the first evaluation
// held fixed (see fixed_grid_support.h; an adaptive grid picks its shells anew at each structure
// and the differences then miss the gradient by a few 1e-6 Eh/bohr). PBE of water (closed
// shell), of the water cation (open shell), and of HBr with the all-electron basis of the
// end-to-end tests (agreement 1.3e-7, 1.3e-7 and 1.2e-7 Eh/bohr).
//
// Basis: def2-SVP with the kinetically balanced second sets of four_column_basis_text and the
// def2-svp-jk fitting set (HBr: tests/scf/data/cc-pvdz-rel2.in). On 1, 2 and 3 processes.
#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/rel_dirac_dft.h"
#include "tests/engine/fixed_grid_support.h"
#include "tests/scf/scf_setup_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

class RelDiracDft : public store_test {};

std::string control(const std::string& basis, const std::string& task = "energy") {
  return "$control task=" + task + " basis=" + basis +
         " four=2 $end\n$dft functional=pbe $end\n$scf convergence=1e-9 iterations=60 $end\n";
}

std::string svp_two_block() {
  return four_column_basis_text(file_text(basis_library_file("def2-svp-jk.in")));
}

// A = Q diag(l) Q^T with Q a product of plane rotations, packed.
std::vector<double> spd_matrix(int n, double smallest) {
  std::vector<double> Q(n * n, 0.0), A(packed_size(n), 0.0);
  for (int i = 0; i < n; ++i) Q[i * n + i] = 1;
  for (int p = 0; p + 1 < n; ++p) {
    const double c = std::cos(0.3 + p), s = std::sin(0.3 + p);
    for (int r = 0; r < n; ++r) {
      const double a = Q[p * n + r], b = Q[(p + 1) * n + r];
      Q[p * n + r] = c * a - s * b;
      Q[(p + 1) * n + r] = s * a + c * b;
    }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      for (int k = 0; k < n; ++k) {
        const double l = k == 0 ? smallest : 1.0 + k;
        A[packed_slot(i, j)] += Q[k * n + i] * l * Q[k * n + j];
      }
  return A;
}

double packed_at(const std::vector<double>& A, int i, int j) {
  return i >= j ? A[packed_slot(i, j)] : A[packed_slot(j, i)];
}

TEST_F(RelDiracDft, InverseSqrt) {
  const int n = 6;
  const std::vector<double> A = spd_matrix(n, 0.05);
  std::vector<double> X = A;
  rel_inverse_sqrt(X.data(), n, "test matrix");
  if (mp_master())
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double v = 0;
        for (int k = 0; k < n; ++k)
          for (int l = 0; l < n; ++l)
            v += packed_at(X, i, k) * packed_at(A, k, l) * packed_at(X, l, j);
        EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-12) << i << " " << j;
      }
  std::vector<double> B = spd_matrix(n, 1e-15);
  expect_collective_stop([&] { rel_inverse_sqrt(B.data(), n, "test matrix"); },
                         "the test matrix is near-singular: smallest eigenvalue");
}

TEST_F(RelDiracDft, Blocks) {
  temp_file basis(svp_two_block());
  scf_input_setup(control(basis.path()) + psi4_water_group, [&] {
    engine_evaluate(0);
    const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
    const pool_ptr<basis_record> b(basis_load(true, rec::basis.name, *mol));
    const i64 n = b->nbasis, nn = packed_size(n);
    std::vector<double> V(2 * nn);
    double cutij = 0;
    if (mp_master()) cutij = dic_get_first(rec::cutij);
    mp_bcast(&cutij, 1);
    int1e_nuclear_attraction_comp(*mol, *b, V.data(), 2, cutij);
    if (!mp_master()) return;
    std::vector<double> S(2 * nn), H(2 * nn), Fa(2 * nn), Fb(2 * nn);
    dic_read(rec::s.name, 0, S.data(), 8 * 2 * nn);
    dic_read(rec::h0.name, 0, H.data(), 8 * 2 * nn);
    dic_read(rec::fa.name, 0, Fa.data(), 8 * 2 * nn);
    dic_read(rec::fb.name, 0, Fb.data(), 8 * 2 * nn);
    for (i64 k = 0; k < nn; ++k) {
      EXPECT_NEAR(H[k], V[k], 1e-10 * (1 + std::fabs(V[k])));
      const double ss = V[nn + k] - 37557.72483648822 * S[nn + k];
      EXPECT_NEAR(H[nn + k], ss, 1e-10 * (1 + std::fabs(ss)));
    }
    for (i64 k = 0; k < 2 * nn; ++k) EXPECT_EQ(Fa[k], Fb[k]);
    const int nf = dic_get(rec::nfit);
    std::vector<double> da(nf), db(nf);
    dic_read(rec::fit_da.name, 0, da.data(), 8 * i64{nf});
    dic_read(rec::fit_db.name, 0, db.data(), 8 * i64{nf});
    EXPECT_EQ(da, db);
  });
}

TEST_F(RelDiracDft, TwoStarts) {
  temp_file basis(svp_two_block());
  double first = 0, second = 0;
  scf_input_setup(control(basis.path()) + psi4_water_group, [&] {
    engine_evaluate(0);
    if (mp_master()) {
      first = dic_get(rec::energy);
      // Occupied orbital 1 turned towards virtual orbital 6 in both blocks; the grid kept.
      const int n = dic_get(rec::nbasis), na = dic_get_first(rec::na);
      std::vector<double> C(2 * i64{n} * n);
      dic_read(rec::orbitals_ca.name, 0, C.data(), 8 * static_cast<i64>(C.size()));
      const double c = std::cos(0.3), s = std::sin(0.3);
      for (int part = 0; part < 2; ++part)
        for (int r = 0; r < n; ++r) {
          double* block = C.data() + part * i64{n} * n;
          const double a = block[1 * n + r], v = block[i64{na + 1} * n + r];
          block[1 * n + r] = c * a + s * v;
          block[i64{na + 1} * n + r] = c * v - s * a;
        }
      dic_write(rec::orbitals_ca.name, 0, C.data(), 8 * static_cast<i64>(C.size()));
      dic_put(rec::grid_adapt, 0);
      const double gmax[2] = {1.0, 1.0};
      dic_put_array(rec::scf_gmax, gmax);
    }
    engine_evaluate(0);
    if (mp_master()) second = dic_get(rec::energy);
  });
  if (mp_master()) {
    EXPECT_NEAR(first, second, 1e-8);
  }
}

// Run with the speed of light scaled by 1e4 (the CTest entry test_rel_dirac_dft.limit): the
// energy equals that of the non-relativistic model (four = 0, the same basis and finite nuclei)
// on the same grid (the one the non-relativistic run adapted, held fixed), up to the relativistic
// shift times 1e-8 (-6e-10 Eh). With grids adapted anew the two runs differ by 2e-8.
TEST_F(RelDiracDft, NonRelativisticLimit) {
  if (rel_light_speed() < 1000 * speed_of_light)
    GTEST_SKIP() << "runs with MOLVANE_TEST_LIGHT_SCALE=1e4";
  temp_file basis(svp_two_block());
  const auto [e0, e2] = water_energies_on_one_grid(control(basis.path()));
  if (mp_master()) {
    EXPECT_NEAR(e2, e0, 2e-9);
  }
}

TEST_F(RelDiracDft, GradientsEqualCentralDifferences) {
  temp_file basis(svp_two_block());
  const std::string head = control(basis.path(), "gradient");
  const std::vector<fd_case> cases = {
      {"four=2 water PBE", head + psi4_water_group, {2, 4, 5}, 1e-6},
      {"four=2 water cation PBE", head + psi4_water_cation_group, {2, 4}, 1e-6},
  };
  cross_run results("rel_dirac_dft_gradients");
  for (const fd_case& c : cases) check_against_differences(c, results);
}

// HBr with the all-electron relativistic basis of the end-to-end tests (decontracted cc-pVDZ,
// tests/tools/rel_basis.py): the small-component terms of a heavy core.
TEST_F(RelDiracDft, HeavyAtomGradientEqualsCentralDifferences) {
  const std::string basis = basis_library_file("../../tests/scf/data/cc-pvdz-rel2.in");
  const std::string hbr = "$molecule\n cartesian\n  35 0.0 0.0 0.0\n  1 0.0 0.1 1.4145\n$end\n";
  cross_run results("rel_dirac_dft_heavy_atom");
  check_against_differences({"four=2 HBr PBE", control(basis, "gradient") + hbr, {1, 2, 5}, 1e-6},
                            results);
}

} // namespace
} // namespace molvane
