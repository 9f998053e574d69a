// Derivatives of the stored three-index integrals contracted with a weight record: with the
// weights W(P; mu nu) = D(mu, nu) c(P) the three forms equal the three-centre Coulomb gradient of
// int3c_coulomb_fit_gradient_b, agree with one another, keep node 0's earlier content, sum to zero
// over the atoms, and give the same result when one node owns every atom (the others read
// nothing and still take part); on 1, 2 and 3 processes.
#include "control/basis_input.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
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

} // namespace
} // namespace molvane
