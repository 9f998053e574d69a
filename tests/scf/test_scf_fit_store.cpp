// The three-index integrals held for a Kohn-Sham run: their fit vectors and Coulomb matrices
// against the direct drivers without the far field (water and hydrogen fluoride, def2-SVP, two
// vectors at once, the matrices added to what they hold; a single atom, whose one block leaves
// the other nodes without any; the densities and matrices through the host area and as across
// hosts; the blocks drawn and dealt), on any number of processes; a pool without room on one node
// keeps nothing on any.
#include "integrals/one_electron/int3c_coulomb.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "scf/scf_fit_store.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace molvane {
namespace {

using pair_test::max_abs;
using pair_test::max_diff;

class scf_fit_store_test : public testing::store_test {};

TEST_F(scf_fit_store_test, ContractionsEqualTheDirectDrivers) {
  const int1e_test::reference water = int1e_test::read_reference("h2o_def2-svp");
  struct case_t {
    const char* name;
    std::vector<int> z;
    std::vector<double> xyz;
  };
  // One atom: a single (diagonal) block, and nodes without any on two or more processes.
  const case_t cases[] = {{"water", water.z, water.xyz},
                          {"two atoms", pair_test::hf_z, pair_test::hf_xyz},
                          {"one atom", {8}, {0.1, -0.2, 0.3}}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    pair_test::system s = pair_test::make_system(c.z, c.xyz, "def2-svp.in", 0, true);
    const int n = s.n(), nfit = s.nfit();
    const std::size_t p = packed_size(n);
    std::vector<double> D = testing::random_packed(n, 1), D2 = testing::random_packed(n, 2);
    D.insert(D.end(), D2.begin(), D2.end());
    const std::vector<double> coef = testing::random_values(2 * nfit, 3);
    std::vector<double> b(2 * nfit, 5.0), J(2 * p, 0.75), rb(2 * nfit), rJ(2 * p, 0.75);
    int3c_coulomb_fit_rhs(*s.basis, *s.fit, D.data(), rb.data(), 2, 0.0);
    int3c_coulomb_matrix(*s.basis, *s.fit, rJ.data(), coef.data(), 2, 0.0);
    const scf_fit_store store(*s.basis, *s.fit, 1e-14);
    ASSERT_TRUE(store.held());
    // The densities reach the nodes, and the matrices' elements come back, through the host
    // area, then as they do across hosts: the same bits, both near the direct drivers.
    const auto both_paths = [](std::vector<double>& out, const std::vector<double>& reference,
                               double start, auto&& contract) {
      std::vector<double> shared;
      for (const bool area : {true, false}) {
        SCOPED_TRACE(area ? "host area" : "across hosts");
        mp_host_area_off_for_tests(!area);
        std::fill(out.begin(), out.end(), start);
        contract();
        if (area) shared = out;
        if (mp_master()) {
          EXPECT_LT(max_diff(out.data(), reference.data(), out.size()),
                    1e-12 * max_abs(reference.data(), reference.size()));
          EXPECT_EQ(out, shared);
        }
      }
    };
    both_paths(b, rb, 5.0, [&] { scf_fit_store_rhs(store, D.data(), b.data(), 2); });
    both_paths(J, rJ, 0.75, [&] { scf_fit_store_matrix(store, J.data(), coef.data(), 2); });
    mp_host_area_off_for_tests(false);
    // The densities already where every node reads them (as the first-order build leaves them in
    // the host area): each node takes its elements from there, not node 0's matrices.
    {
      const std::vector<double> unused(D.size(), 0.0);
      std::vector<double> sb(2 * nfit, 5.0);
      scf_fit_store_rhs(store, unused.data(), sb.data(), 2, D.data());
      if (mp_master()) EXPECT_EQ(sb, b);
    }
    // The blocks dealt as across hosts (each node a host of its own) instead of drawn: other
    // holdings, the same bits.
    mp_host_split_for_tests(1);
    {
      const scf_fit_store dealt(*s.basis, *s.fit, 1e-14);
      std::vector<double> db(2 * nfit, 5.0), dJ(2 * p, 0.75);
      scf_fit_store_rhs(dealt, D.data(), db.data(), 2);
      scf_fit_store_matrix(dealt, dJ.data(), coef.data(), 2);
      if (mp_master()) {
        EXPECT_EQ(db, b);
        EXPECT_EQ(dJ, J);
      }
    }
    mp_host_split_for_tests(0);
  }
}

// Drawn, no node holds more than an even share of all blocks plus the largest one, however fast
// it made them: the holdings are contracted at every build, long after the draw.
TEST_F(scf_fit_store_test, DrawnHoldingsStayNearEven) {
  const int1e_test::reference water = int1e_test::read_reference("h2o_def2-svp");
  pair_test::system s = pair_test::make_system(water.z, water.xyz, "def2-svp.in", 0, true);
  const scf_fit_store store(*s.basis, *s.fit, 1e-14);
  ASSERT_TRUE(store.held());
  std::int64_t sizes[2] = {0, 0}; // this node's doubles, its largest block
  for (const scf_fit_store::block& p : store.blocks()) {
    const std::int64_t doubles = std::int64_t{p.na} * p.nb * store.nfit();
    sizes[0] += doubles;
    sizes[1] = std::max(sizes[1], doubles);
  }
  std::int64_t total = sizes[0], largest = sizes[1];
  mp(&total, 1, mp_int64, 0, '+');
  mp(&largest, 1, mp_int64, 0, '>');
  mp(&total, 1, mp_int64, 0, 'b');
  mp(&largest, 1, mp_int64, 0, 'b');
  EXPECT_LE(sizes[0], (total + mp_nodes() - 1) / mp_nodes() + largest);
}

// A share over the limit on node 0 alone: no node holds anything; the default limit, half the
// free pool, holds water. Dealt (each node a host of its own), a node's room is its share, to the
// byte; drawn, a limit below any node's room refuses too.
TEST_F(scf_fit_store_test, NoRoomOnOneNodeHoldsNothing) {
  const int1e_test::reference water = int1e_test::read_reference("h2o_def2-svp");
  pair_test::system s = pair_test::make_system(water.z, water.xyz, "def2-svp.in", 0, true);
  {
    const scf_fit_store drawn(*s.basis, *s.fit, 1e-10, mp_master() ? 8 : -1);
    EXPECT_FALSE(drawn.held());
  }
  mp_host_split_for_tests(1);
  std::int64_t share = 0;
  {
    const scf_fit_store store(*s.basis, *s.fit, 1e-10);
    ASSERT_TRUE(store.held());
    share = store.bytes();
  }
  ASSERT_GT(share, 0);
  {
    const scf_fit_store store(*s.basis, *s.fit, 1e-10, mp_master() ? share - 8 : share);
    EXPECT_FALSE(store.held());
    EXPECT_EQ(store.bytes(), 0);
    const scf_fit_store exact(*s.basis, *s.fit, 1e-10, share);
    EXPECT_TRUE(exact.held());
  }
  mp_host_split_for_tests(0);
}

} // namespace
} // namespace molvane
