// The shell table `Atoms`: the built-in rows, the group `atoms` and the core
// models.
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/atoms_group.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

using row = std::array<std::int32_t, atoms_columns>;

// An in-memory store for every test.
class AtomsGroupTest : public ::testing::Test {
protected:
  void SetUp() override { dic_open("", -16); }
  void TearDown() override { dic_close(); }
};

// Reads the group text and returns the table.
std::vector<row> read_table(const std::string& input) {
  std::FILE* f = std::tmpfile();
  std::fputs(input.c_str(), f);
  struct closer {
    std::FILE* f;
    ~closer() { std::fclose(f); }
  } guard{f};
  const std::vector<std::int32_t> flat = atom_read_atoms_group(f);
  std::vector<row> table(atoms_elements);
  EXPECT_EQ(flat.size() * sizeof(std::int32_t), 11872u);
  std::memcpy(table.data(), flat.data(), std::min<std::size_t>(11872, flat.size() * 4));
  return table;
}

// A row from the counts of s, p, d, f (other l zero).
row make(std::array<int, 4> active, std::array<int, 4> core, std::array<int, 4> electrons,
         int minimal, int core_orbitals, int valence_l) {
  row r{};
  r[0] = minimal;
  r[1] = core_orbitals;
  r[2] = valence_l;
  for (int l = 0; l < 4; ++l) {
    r[4 + l] = active[l];
    r[12 + l] = core[l];
    r[20 + l] = electrons[l];
  }
  return r;
}

TEST_F(AtomsGroupTest, BuiltInRowsOfSomeElements) {
  if (!mp_master()) return;
  const std::vector<row> t = read_table("$control\n$end\n");
  // Dummy atom: nothing, and its equal s counts give valence l -1.
  EXPECT_EQ(t[0], make({0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, -1));
  EXPECT_EQ(t[1], make({1, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, 1, 0, 0));
  EXPECT_EQ(t[6], make({2, 1, 0, 0}, {1, 0, 0, 0}, {4, 2, 0, 0}, 5, 1, 1));
  EXPECT_EQ(t[26], make({4, 3, 1, 0}, {2, 1, 0, 0}, {8, 12, 6, 0}, 18, 5, 2));
  EXPECT_EQ(t[53], make({5, 4, 2, 0}, {4, 3, 2, 0}, {10, 23, 20, 0}, 27, 23, 1));
  // Gadolinium: one d electron, the 4f shell active, a small core.
  EXPECT_EQ(t[64], make({6, 5, 3, 1}, {3, 2, 1, 0}, {12, 24, 21, 7}, 43, 14, 3));
  EXPECT_EQ(t[57], make({6, 5, 3, 0}, {4, 3, 2, 0}, {12, 24, 21, 0}, 36, 23, 2));
  EXPECT_EQ(t[92], make({7, 6, 4, 2}, {4, 3, 2, 1}, {14, 30, 31, 17}, 59, 30, 3));
  // Element 105: equal f counts, so the valence l is 2.
  EXPECT_EQ(t[105], make({7, 6, 4, 2}, {5, 4, 3, 2}, {14, 30, 33, 28}, 59, 46, 2));
}

// Every element's electrons add up to its atomic number, and the orbital
// counts of slots 0 and 1 follow from the shells.
TEST_F(AtomsGroupTest, EveryRowIsConsistent) {
  if (!mp_master()) return;
  const std::vector<row> t = read_table("$control\n$end\n");
  for (int z = 0; z < atoms_elements; ++z) {
    const row& r = t[z];
    int electrons = 0, minimal = 0, core = 0;
    for (int l = 0; l < 8; ++l) {
      electrons += r[20 + l];
      minimal += (2 * l + 1) * r[4 + l];
      core += (2 * l + 1) * r[12 + l];
      EXPECT_LE(r[12 + l], r[4 + l]) << "Z=" << z;
      EXPECT_LE(r[20 + l], 2 * (2 * l + 1) * r[4 + l]) << "Z=" << z << " l=" << l;
    }
    EXPECT_EQ(electrons, z);
    EXPECT_EQ(r[0], minimal) << "Z=" << z;
    EXPECT_EQ(r[1], core) << "Z=" << z;
    EXPECT_EQ(r[3], 0);
  }
}

TEST_F(AtomsGroupTest, GroupOverridesSlotsByElementAndL) {
  if (!mp_master()) return;
  // Carbon: three s and two p shells and other electron counts, given as
  // lists starting at slot 10 Z + l.
  const std::vector<row> t =
      read_table("$atoms\n active(60) = 3 2\n occ(60)=2 3 1\n core(80)=1 1\n$end\n");
  EXPECT_EQ(t[6], make({3, 2, 0, 0}, {1, 0, 0, 0}, {2, 3, 1, 0}, 9, 1, 1));
  // Oxygen with a core p shell: p counts equal, so the valence l is 0.
  EXPECT_EQ(t[8], make({2, 1, 0, 0}, {1, 1, 0, 0}, {4, 4, 0, 0}, 5, 4, 0));
  // Active and core shells that differ for every l give valence l 7.
  const std::vector<row> all = read_table("$atoms\n active(10) = 2 1 1 1 1 1 1 1\n"
                                          " core(10) = 1 0 0 0 0 0 0 0\n$end\n");
  EXPECT_EQ(all[1][2], 7);
  EXPECT_EQ(all[1][0], 2 + 3 + 5 + 7 + 9 + 11 + 13 + 15);
  EXPECT_EQ(all[1][11], 1); // l = 7 reaches the record

  EXPECT_FATAL(read_table("$atoms\n active(1050) = 1\n$end\n"), "reading variable 'active'");
  EXPECT_FATAL(read_table("$atoms\n core(60) = 3\n$end\n"), "element 6, l = 0: 2 active, 3 core");
  EXPECT_FATAL(read_table("$atoms\n occupation(11) = -1\n$end\n"), "element 1, l = 1");
  EXPECT_FATAL(read_table("$atoms\n shells = 1\n$end\n"), "unknown name shells");
}

TEST_F(AtomsGroupTest, CoreModels) {
  if (!mp_master()) return;
  // The model overrides a core count given in the group.
  std::vector<row> t = read_table("$atoms\n mcore=-1 core(60)=0\n$end\n");
  EXPECT_EQ(t[6][12], 1);
  EXPECT_EQ(t[6][1], 1);
  // Without the model the given count stays.
  t = read_table("$atoms\n core(60)=0\n$end\n");
  EXPECT_EQ(t[6][12], 0);
  // mcore = 6 changes nothing.
  const std::vector<row> plain = read_table("$control\n$end\n");
  EXPECT_EQ(read_table("$atoms\n mcore=6\n$end\n"), plain);
  // mcore = 5: no core shells below lanthanum, one s core shell from Fr on.
  t = read_table("$atoms\n mcore=5\n$end\n");
  for (int z = 0; z <= 57; ++z) EXPECT_EQ(t[z][1], 0) << "Z=" << z;
  EXPECT_EQ(t[87][1], 1);
  EXPECT_EQ(t[105][1], 1);
  // mcore = 2 for iron: one s core shell; the active shells stay.
  t = read_table("$atoms\n mcore=2\n$end\n");
  EXPECT_EQ(t[26], make({4, 3, 1, 0}, {1, 0, 0, 0}, {8, 12, 6, 0}, 18, 1, 2));
  // A dash in the model keeps the f core count of the group.
  t = read_table("$atoms\n mcore=3 active(563)=1 core(563)=1\n$end\n");
  EXPECT_EQ(t[56][12 + 3], 1);
  EXPECT_EQ(t[56][12], 2);

  std::array<std::int32_t, 4> core = {9, 9, 9, 9};
  atom_core_model(core, 19, 1);
  EXPECT_EQ(core, (std::array<std::int32_t, 4>{2, 1, 0, 9}));
  core = {9, 9, 9, 9};
  atom_core_model(core, 19, 0);
  EXPECT_EQ(core, (std::array<std::int32_t, 4>{9, 9, 9, 9}));
}

} // namespace
} // namespace molvane
