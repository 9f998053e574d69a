// The spatial partition of atoms into groups of fixed sizes.
#include "chem/molecule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

TEST(PartitionAtoms, KeepsClustersTogether) {
  // Two clusters far apart; atoms start interleaved over the two groups.
  const double xyz[18] = {0, 0, 0, 20, 0, 0, 0, 1, 0, 20, 1, 0, 1, 0, 0, 21, 0, 0};
  std::int32_t group[6];
  mol_partition_atoms(xyz, group, 6, 2);
  EXPECT_EQ(group[0], group[2]);
  EXPECT_EQ(group[0], group[4]);
  EXPECT_EQ(group[1], group[3]);
  EXPECT_EQ(group[1], group[5]);
  EXPECT_NE(group[0], group[1]);
}

TEST(PartitionAtoms, KeepsGroupSizesAndOneGroupTakesAll) {
  const double xyz[15] = {0, 0, 0, 5, 0, 0, 0.5, 0, 0, 5.5, 0, 0, 10, 0, 0};
  std::int32_t group[5];
  mol_partition_atoms(xyz, group, 5, 3);
  int sizes[3] = {};
  for (std::int32_t g : group) ++sizes[g];
  EXPECT_EQ(sizes[0], 2); // atoms 0, 3 start in group 0
  EXPECT_EQ(sizes[1], 2);
  EXPECT_EQ(sizes[2], 1);
  mol_partition_atoms(xyz, group, 5, 1);
  EXPECT_TRUE(std::all_of(group, group + 5, [](std::int32_t g) { return g == 0; }));
}

} // namespace
} // namespace molvane
