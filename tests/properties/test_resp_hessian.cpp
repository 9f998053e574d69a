// The stages of the analytic Kohn-Sham Hessian on the converged SCF of water in the minimal basis
// with the def2 fitting set: a closed shell writes `faa` only, `da1` = `db1` and `fa1` = `fb1`
// with zero field columns; two iterations allowed (M = 2) leave `X` at zero; the complete
// Hessian keeps its rows summing to zero over the atoms and agrees with central differences of
// the analytic gradient (one column, the SCF and gradient converged again at displaced
// oxygen, extrapolated). resp_dot_products adds s (X_k . Y_i + X_i . Y_k), s = 2 closed and 1 open,
// and splits off `DipoleX` and `Polariz`; the polar tensor printer shows field rows against the
// atom's x, y, z. The finite differences of the end-to-end test (tests/e2e/test_dft_hessian.py)
// cover the open shell, core potentials and the field.
#include "chem/molecule.h"
#include "chem/records.h"
#include "linalg/storage.h"
#include "properties/resp_hessian.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_dft_gradient.h"
#include "tests/properties/response_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using vec = std::vector<double>;

// Water in bohr.
const std::string water_molecule = "$molecule units=bohr\n cartesian\n"
                                   "  8  0.0000  0.0000  0.2217\n"
                                   "  1  0.0000  1.4309 -0.8867\n"
                                   "  1  0.0000 -1.4309 -0.8867\n$end\n";

class RespHessian : public ConvergedKohnSham {
protected:
  void SetUp() override {
    ConvergedKohnSham::SetUp();
    basis_ = std::make_unique<temp_file>(minimal_basis_with_fit());
  }
  // A fresh store, the SCF with oxygen moved by dz bohr along z, and its gradient.
  void converge_at(double dz) {
    reset_store();
    std::string text = water_molecule;
    if (dz != 0) {
      char line[64];
      std::snprintf(line, sizeof line, "  8  0.0000  0.0000  %.12f\n", 0.2217 + dz);
      text.replace(text.find("  8  0.0000  0.0000  0.2217\n"), 28, line);
    }
    converge(text, "$scf convergence=1e-10 $end\n$grid accuracy=1e-10 $end\n", basis_->path());
    node0_output(scf_dft_gradient);
  }
  resp_hessian_settings settings(int iterations) const {
    resp_hessian_settings s;
    s.functional = functional_;
    s.threshold = 1e-12;
    s.tau = 1e-7;
    s.closed = closed_ ? 1 : 0;
    s.natom = 3, s.na = na_, s.nb = nb_, s.nbasis = n_, s.nfit = nf_;
    s.iterations = iterations;
    return s;
  }
  std::unique_ptr<temp_file> basis_;
};

TEST_F(RespHessian, ClosedShellRecordsAndNoIterations) {
  converge_at(0);
  const resp_hessian_settings s = settings(2);
  const std::string out = node0_output([&] {
    resp_hessian_integrals(s);
    resp_first_order_fock(s);
    EXPECT_TRUE(cphf_solve(s));
    resp_dot_products(s);
  });
  if (!mp_master()) return;
  EXPECT_EQ(out.find(" iter ="), std::string::npos);
  EXPECT_NE(out.find(" Solving for responses  10 -  12\n"), std::string::npos);
  EXPECT_TRUE(dic_exists("faa"));
  EXPECT_FALSE(dic_exists("fbb"));
  EXPECT_FALSE(dic_exists("fab"));
  const vec da1 = read_doubles("da1"), db1 = read_doubles("db1");
  const vec fa1 = read_doubles("fa1"), fb1 = read_doubles("fb1");
  ASSERT_EQ(da1.size(), 12u * nf_);
  EXPECT_EQ(da1, db1);
  EXPECT_EQ(fa1, fb1);
  EXPECT_EQ(max_abs(vec(da1.begin() + 9 * nf_, da1.end())), 0.0);
  EXPECT_GT(max_abs(da1), 1e-3);
  EXPECT_EQ(max_abs(read_doubles("X")), 0.0);
  EXPECT_GT(max_abs(read_doubles("Y")), 1e-3);
}

TEST_F(RespHessian, AgainstDifferencesOfTheGradient) {
  // Central differences at h and 2h, extrapolated (4 D(h) - D(2h)) / 3. Every SCF here adapts
  // its grid anew, which leaves differences of some 4e-5 (the program's own differences, on the
  // reference grid moved with the atoms, agree to 1e-6: tests/e2e/test_dft_hessian.py); a
  // missing or wrong term shows at 1e-3 and more.
  const double h = 0.01;
  vec g[4];
  for (int k = 0; k < 4; ++k) {
    converge_at((k % 2 == 0 ? 1 : -1) * (k < 2 ? h : 2 * h));
    if (mp_master()) g[k] = read_doubles("Gradient", 9);
  }
  converge_at(0);
  const std::string out = node0_output([&] { resp_analytic_hessian(settings(30)); });
  if (!mp_master()) return;
  EXPECT_NE(out.find(" converged!\n"), std::string::npos);
  const vec H = read_doubles("Hessian", packed_size(12));
  // Column of oxygen z against (G(+h) - G(-h)) / 2h.
  for (int i = 0; i < 9; ++i)
    EXPECT_NEAR(packed_element(H, i, 2),
                (4 * (g[0][i] - g[1][i]) / (2 * h) - (g[2][i] - g[3][i]) / (4 * h)) / 3, 1e-4)
        << "row " << i;
  // Translations: every row of the Cartesian block sums to zero per direction; the dipole
  // derivatives of a neutral molecule too.
  for (int i = 0; i < 12; ++i)
    for (int d = 0; d < 3; ++d) {
      double sum = 0;
      for (int a = 0; a < 3; ++a) sum += packed_element(H, i, 3 * a + d);
      EXPECT_NEAR(sum, 0.0, 1e-6) << "row " << i << " direction " << d;
    }
  const vec dx = read_doubles("DipoleX", 27);
  for (int c = 0; c < 9; ++c)
    for (int f = 0; f < 3; ++f) EXPECT_EQ(dx[3 * c + f], packed_element(H, 9 + f, c));
  const vec alpha = read_doubles("Polariz", 6);
  EXPECT_EQ(alpha[2], packed_element(H, 10, 10));
  for (int f = 0; f < 3; ++f) EXPECT_LT(packed_element(H, 9 + f, 9 + f), -0.01);
}

// resp_dot_products on given records: closed shells double, open shells single.
TEST_F(RespHessian, DotProducts) {
  for (const int closed : {1, 0}) {
    resp_hessian_settings s;
    s.closed = closed, s.natom = 1, s.na = 2, s.nb = closed ? 2 : 1, s.nbasis = 4;
    const int np = s.np();
    const auto nvo = static_cast<std::size_t>(s.nvo());
    const vec X = random_values(np * nvo, 3), Y = random_values(np * nvo, 4);
    const vec H0 = random_values(packed_size(np), 5);
    if (mp_master()) {
      write_doubles("Hessian", H0);
      write_doubles("X", X);
      write_doubles("Y", Y);
    }
    node0_output([&] { resp_dot_products(s); });
    if (!mp_master()) continue;
    const vec H = read_doubles("Hessian");
    const double scale = closed ? 2 : 1;
    const auto xy = [&](int k, int i) {
      return dot_product(vec(X.begin() + k * nvo, X.begin() + (k + 1) * nvo),
                         vec(Y.begin() + i * nvo, Y.begin() + (i + 1) * nvo));
    };
    for (int i = 0; i < np; ++i)
      for (int k = 0; k <= i; ++k)
        EXPECT_NEAR(H[packed_slot(i, k)] - H0[packed_slot(i, k)], scale * (xy(k, i) + xy(i, k)),
                    1e-12)
            << "closed " << closed << " element " << i << " " << k;
    const vec dx = read_doubles("DipoleX", 9), alpha = read_doubles("Polariz", 6);
    EXPECT_EQ(dx[3 * 1 + 2], H[packed_slot(3 + 2, 1)]);
    EXPECT_EQ(alpha[4], H[packed_slot(5, 4)]);
    for (const char* name : {"Polariz", "DipoleX", "Y", "X", "Hessian"}) dic_free(name);
  }
}

TEST(RespPrintPolarTensors, FieldRowsAgainstTheAtomsCoordinates) {
  const double t[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::string out = capture_stdout([&] { resp_print_polar_tensors(t, 1); });
  EXPECT_EQ(out, "\n Atomic Polar Tensors:\n"
                 " atom   1: {  1.00000  4.00000  7.00000 }\n"
                 "           {  2.00000  5.00000  8.00000 }\n"
                 "           {  3.00000  6.00000  9.00000 }\n");
}

} // namespace
} // namespace molvane
