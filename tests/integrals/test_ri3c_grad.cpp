// Derivatives of the stored three-index integrals contracted with a weight record: with the
// weights W(P; mu nu) = D(mu, nu) c(P) the three forms equal the three-centre Coulomb gradient of
// int3c_coulomb_fit_gradient_b, agree with one another, keep node 0's earlier content, sum to zero
// over the atoms, and give the same result when one node owns every atom (the others read
// nothing and still take part); the fit step coulomb_type_gradient_fit with two densities and
// vectors; the metric step fit_metric_gradient against central differences
// of sum PMM (P|Q); on 1, 2 and 3 processes.
#include "control/basis_input.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/two_electron/fit2c_pair_fit.h"
#include "integrals/two_electron/fit2c_pair_fit_grad.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/gradient_steps.h"
#include "integrals/two_electron/ri3c_grad.h"
#include "integrals/two_electron/ri3c_step.h"
#include "integrals/two_electron/ri3c_store.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using int1e_test::make_system;
using int1e_test::reference_water_xyz;
using int1e_test::reference_water_z;

class Ri3cGrad : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    orbital_ = make_system(reference_water_z, reference_water_xyz, "def2-svp.in", "Basis");
    if (mp_master()) {
      mol_save("Molecule", *orbital_.mol);
      testing::capture_stdout([&] {
        pool_ptr<basis_record> b = basis_setup(testing::basis_library_file("def2-svp-jk.in"),
                                               "basis2", *orbital_.mol, 0, 0, 1);
        basis_save("Basis2", *b);
      });
    }
    fit_.reset(basis_load(true, "Basis2", *orbital_.mol));
    const int N = orbital_.basis->nbasis, M = fit_->nbasis;
    D_ = testing::random_packed(N, 7, 0.5);
    c_ = testing::random_values(std::size_t(M), 11, 0.5);
  }
  void TearDown() override {
    fit_.reset();
    orbital_.basis.reset();
    orbital_.mol.reset();
    testing::store_test::TearDown();
  }
  // The stored records with the planner's atom plan and neighbour table (broadcast), or every
  // atom on node 0.
  void store(bool all_on_node0) {
    const int A = orbital_.atoms();
    plan_.assign(A, 0);
    table_.assign(std::size_t(A) * A, 0);
    if (all_on_node0) {
      for (int i = 0; i < A; ++i)
        for (int j = 0; j < A; ++j) table_[std::size_t(i) * A + j] = j;
      eri_counts counts(mp_nodes());
      counts.values[0] = i64{orbital_.basis->nbasis} * orbital_.basis->nbasis;
      const ri3c_store_call call{"VMNN", "IMNN", *orbital_.basis, *fit_, plan_, table_, counts,
                                 0,      1e-10};
      ri3c_store_shells(call);
    } else {
      ri3c_step_names names;
      names.index = "IMNN";
      names.data = "VMNN";
      testing::node0_output([&] { coulomb_type_integrals(names, 0, 1, 1e-10, 1e-10); });
      if (mp_master()) {
        dic_read("Kpr", 0, plan_.data(), 4 * i64{A});
        dic_read("Krr", 0, table_.data(), 4 * i64{A} * A);
      }
      mp_bcast(plan_.data(), A);
      mp_bcast(table_.data(), i64{A} * A);
    }
    write_weights();
  }
  // WMNN: D(mu, nu) c(P) at every stored position.
  void write_weights() {
    const ri3c_header h = ri3c_read_header("IMNN");
    const int S = h.S;
    std::vector<int> row(h.row_ints());
    std::vector<double> block;
    dic_alloc("WMNN", std::max<i64>(dic_size("VMNN"), 8));
    dic_seek("WMNN", 0, 0);
    for (int s = 0; s < h.n; ++s) {
      dic_read("IMNN", -1, row.data(), 4 * h.row_ints());
      std::vector<int> nus, ps;
      for (int k = 0; k < row[0]; ++k)
        for (int j = h.ffB[row[1 + k]]; j < h.ffB[row[1 + k] + 1]; ++j) nus.push_back(j);
      for (int k = 0; k < row[S + 1]; ++k)
        for (int j = h.ffF[row[S + 2 + k]]; j < h.ffF[row[S + 2 + k] + 1]; ++j) ps.push_back(j);
      block.clear();
      for (int mu = h.ffB[h.own[s]]; mu < h.ffB[h.own[s] + 1]; ++mu)
        for (const int nu : nus)
          for (const int p : ps)
            block.push_back(
                D_[std::max(mu, nu) * i64(std::max(mu, nu) + 1) / 2 + std::min(mu, nu)] * c_[p]);
      if (!block.empty()) dic_write("WMNN", -1, block.data(), 8 * i64(block.size()));
    }
  }
  std::vector<double> run(void (*form)(const ri3c_grad_call&), double start = 0.0) {
    std::vector<double> g(3 * std::size_t(orbital_.atoms()), start);
    const ri3c_grad_call call{"WMNN", "IMNN", *orbital_.basis, *fit_, g.data(), plan_, table_,
                              0,      1e-10};
    form(call);
    mp_bcast(g.data(), i64(g.size()));
    return g;
  }
  std::vector<double> reference() {
    std::vector<double> g(3 * std::size_t(orbital_.atoms()), 0.0);
    int3c_coulomb_fit_gradient_b(*orbital_.basis, *fit_, g.data(), D_.data(), c_.data(), 1, 1e-12);
    mp_bcast(g.data(), i64(g.size()));
    return g;
  }
  int1e_test::system orbital_;
  pool_ptr<basis_record> fit_;
  std::vector<double> D_, c_;
  std::vector<std::int32_t> plan_, table_;
};

double largest_difference(const std::vector<double>& a, const std::vector<double>& b,
                          double shift = 0.0) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i] - shift));
  return d;
}

TEST_F(Ri3cGrad, TheThreeFormsEqualTheThreeCentreCoulombGradient) {
  store(false);
  const std::vector<double> ref = reference();
  const std::vector<double> shells = run(ri3c_grad_shells), prim = run(ri3c_grad_prim),
                            by_atom = run(ri3c_grad_shells_by_atom);
  double largest = 0;
  for (const double x : ref) largest = std::max(largest, std::fabs(x));
  EXPECT_GT(largest, 1e-2);
  EXPECT_LT(largest_difference(shells, ref), 1e-10);
  EXPECT_LT(largest_difference(prim, shells), 1e-12);
  EXPECT_LT(largest_difference(by_atom, shells), 1e-12);
  for (int d = 0; d < 3; ++d) {
    double sum = 0;
    for (int a = 0; a < orbital_.atoms(); ++a) sum += shells[3 * a + d];
    EXPECT_LT(std::fabs(sum), 1e-12) << d;
  }
  // Node 0's earlier content stays (the other nodes' arrays are their own).
  if (mp_master()) {
    const std::vector<double> kept = run(ri3c_grad_shells, 0.25);
    EXPECT_LT(largest_difference(kept, shells, 0.25), 1e-12);
  } else {
    run(ri3c_grad_shells, 0.25);
  }
}

TEST_F(Ri3cGrad, OneNodeOwningEveryAtomGivesTheSameGradient) {
  // Every atom its own neighbour; the other nodes own nothing but take part in the sum.
  store(true);
  const std::vector<double> ref = reference();
  EXPECT_LT(largest_difference(run(ri3c_grad_shells), ref), 1e-10);
  EXPECT_LT(largest_difference(run(ri3c_grad_prim), ref), 1e-10);
}

TEST_F(Ri3cGrad, CoulombStepAddsThePairFitGradientWhenItsRecordsAreNamed) {
  // The pair-fit coefficients serve as their own weights; the step with the pair-fit records
  // named differs from the one without by the pair-fit gradient alone.
  store(false);
  const int A = orbital_.atoms(), M = fit_->nbasis;
  fit2c_pair_fit("Cw", "IC", *orbital_.basis, *fit_, plan_, table_, 0, 1e-10, 1e-10);
  const auto step = [&](bool pair_fit) {
    if (mp_master()) {
      const std::vector<double> zero(std::size_t(packed_size(M)), 0.0);
      dic_write("PMM", 0, zero.data(), 8 * i64(zero.size()));
      dic_write("Gradient", 0, zero.data(), 8 * 3 * i64{A});
    }
    coulomb_type_gradient_names names;
    names.weights = "WMNN";
    if (pair_fit) names.pair_fit_coefficients = "Cw", names.pair_fit_index = "IC";
    testing::node0_output([&] { coulomb_type_gradient(names, 0, 1, 1e-10, 1e-10); });
    std::vector<double> g(3 * std::size_t(A));
    if (mp_master()) dic_read("Gradient", 0, g.data(), 8 * 3 * i64{A});
    mp_bcast(g.data(), 3 * i64{A});
    return g;
  };
  const std::vector<double> without = step(false), with = step(true);
  std::vector<double> pair(3 * std::size_t(A), 0.0);
  testing::node0_output([&] {
    fit2c_pair_fit_gradient("Cw", "IC", *orbital_.basis, *fit_, pair.data(), 0, 1e-10, 1e-10);
  });
  mp_bcast(pair.data(), 3 * i64{A});
  EXPECT_GT(largest_difference(pair, std::vector<double>(pair.size(), 0.0)), 1e-3);
  for (int k = 0; k < 3 * A; ++k) EXPECT_NEAR(with[k] - without[k], pair[k], 1e-12) << k;
}

TEST_F(Ri3cGrad, FitStepAddsTheThreeCentreTermsOfEveryDensityAndVector) {
  // coulomb_type_gradient_fit with two densities and two fit vectors adds the gradient of
  // c_1 . gamma(D_1) + c_2 . gamma(D_2) to the record Gradient.
  const int A = orbital_.atoms(), N = orbital_.basis->nbasis, M = fit_->nbasis;
  std::vector<double> D = D_, c = c_;
  const std::vector<double> D2 = testing::random_packed(N, 19, 0.5);
  const std::vector<double> c2 = testing::random_values(std::size_t(M), 23, 0.5);
  D.insert(D.end(), D2.begin(), D2.end());
  c.insert(c.end(), c2.begin(), c2.end());
  if (mp_master()) {
    dic_write("DJ", 0, D.data(), 8 * i64(D.size()));
    dic_write("dJ", 0, c.data(), 8 * i64(c.size()));
    const std::vector<double> start(3 * std::size_t(A), 0.25);
    dic_write("Gradient", 0, start.data(), 8 * 3 * i64{A});
  }
  coulomb_type_gradient_fit("dJ", "DJ", "Gradient", "Molecule", "Basis", "Basis2", 2, 0, 1e-12);
  std::vector<double> g(3 * std::size_t(A)), ref(3 * std::size_t(A), 0.25);
  if (mp_master()) dic_read("Gradient", 0, g.data(), 8 * 3 * i64{A});
  mp_bcast(g.data(), 3 * i64{A});
  int3c_coulomb_fit_gradient_b(*orbital_.basis, *fit_, ref.data(), D_.data(), c_.data(), 1, 1e-12);
  int3c_coulomb_fit_gradient_b(*orbital_.basis, *fit_, ref.data(), D2.data(), c2.data(), 1, 1e-12);
  mp_bcast(ref.data(), 3 * i64{A});
  if (mp_master()) {
    EXPECT_GT(largest_difference(ref, std::vector<double>(ref.size(), 0.25)), 1e-2);
    EXPECT_LT(largest_difference(g, ref), 1e-12);
  }
}

TEST_F(Ri3cGrad, MetricStepEqualsCentralDifferencesOfTheContractionWithTheMetric) {
  // fit_metric_gradient adds d/dR sum_PQ PMM_PQ (P|Q) to the record Gradient.
  const int A = orbital_.atoms(), M = fit_->nbasis;
  const std::vector<double> pmm = testing::random_packed(M, 17, 0.5);
  if (mp_master()) {
    dic_write("PMM", 0, pmm.data(), 8 * i64(pmm.size()));
    const std::vector<double> start(3 * std::size_t(A), 0.5);
    dic_write("Gradient", 0, start.data(), 8 * 3 * i64{A});
  }
  fit_metric_gradient("PMM", "Gradient", "Molecule", "Basis2");
  std::vector<double> g(3 * std::size_t(A));
  if (mp_master()) dic_read("Gradient", 0, g.data(), 8 * 3 * i64{A});
  mp_bcast(g.data(), 3 * i64{A});
  // sum_PQ PMM_PQ V_PQ over the full square at a moved structure.
  auto contraction = [&](int x, double step) {
    pool_ptr<molecule> mol(mol_load(true, "Molecule"));
    mol->xyz[x] += step;
    const pool_ptr<basis_record> fit(basis_load(true, "Basis2", *mol));
    std::vector<double> V(std::size_t(packed_size(M)));
    fit2c_metric(*fit, V.data());
    double e = 0;
    for (int p = 0, k = 0; p < M; ++p)
      for (int q = 0; q <= p; ++q, ++k) e += (p == q ? 1.0 : 2.0) * pmm[k] * V[k];
    return e;
  };
  // Central differences of steps h and 2h extrapolated: (4 D(h) - D(2h)) / 3.
  const double h = 1e-4;
  for (int x = 0; x < 3 * A; ++x) {
    const double d1 = (contraction(x, h) - contraction(x, -h)) / (2 * h);
    const double d2 = (contraction(x, 2 * h) - contraction(x, -2 * h)) / (4 * h);
    const double fd = (4 * d1 - d2) / 3;
    if (mp_master()) {
      EXPECT_NEAR(g[x] - 0.5, fd, 1e-8 * (1 + std::fabs(fd))) << "coordinate " << x;
    }
  }
}

} // namespace
} // namespace molvane
