// The groups `guess` and `ce` and the guess records.
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/guess_input.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace molvane {
namespace {

class GuessInputTest : public ::testing::Test {
protected:
  void SetUp() override { dic_open("", -16); }
  void TearDown() override { dic_close(); }
};

constexpr int nbasis = 3; // order lists of 2 Nbasis = 6 entries

// Runs the reader on `input`.
void run(const std::string& input, int restrict) {
  std::FILE* f = std::tmpfile();
  std::fputs(input.c_str(), f);
  struct closer {
    std::FILE* f;
    ~closer() { std::fclose(f); }
  } guard{f};
  guess_read_input(nbasis, restrict, f);
}

template <class T> std::vector<T> record(const char* name) {
  std::vector<T> v(dic_size(name) / sizeof(T));
  dic_read(name, 0, v.data(), static_cast<std::int64_t>(v.size() * sizeof(T)));
  return v;
}

std::int32_t flag(const char* name) {
  std::int32_t value = 0;
  dic_read(name, 0, &value, sizeof value);
  return value;
}

TEST_F(GuessInputTest, WithoutGroupsTheOrderIsTheIdentity) {
  if (!mp_master()) return;
  run("$control\n$end\n", 0);
  std::vector<std::int32_t> identity(2 * nbasis);
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(record<std::int32_t>("guess_na"), identity);
  EXPECT_EQ(record<std::int32_t>("guess_nb"), identity);
  for (const char* name : {"guess.read", "guess.mix", "guess.loc", "guess.skip"})
    EXPECT_EQ(flag(name), 0) << name;
  EXPECT_FALSE(dic_exists("guess_Ca"));
}

TEST_F(GuessInputTest, OrdersAndSwitches) {
  if (!mp_master()) return;
  // Unrestricted: the alpha order from "na", the beta order from "nb".
  run("$guess\n na=2 1\n nb(4)=6 5 4\n mix=1 loc=1 skip=3 read=1\n$end\n", 0);
  EXPECT_EQ(record<std::int32_t>("guess_na"), (std::vector<std::int32_t>{1, 0, 2, 3, 4, 5}));
  EXPECT_EQ(record<std::int32_t>("guess_nb"), (std::vector<std::int32_t>{0, 1, 2, 5, 4, 3}));
  EXPECT_EQ(flag("guess.mix"), 1);
  EXPECT_EQ(flag("guess.loc"), 1);
  EXPECT_EQ(flag("guess.skip"), 3);
  EXPECT_EQ(flag("guess.read"), 1);
  // Restricted: nb follows na, and mixing is off.
  run("$guess\n n=3 2 1\n nb=2 1\n mix=1\n$end\n", 1);
  EXPECT_EQ(record<std::int32_t>("guess_na"), (std::vector<std::int32_t>{2, 1, 0, 3, 4, 5}));
  EXPECT_EQ(record<std::int32_t>("guess_nb"), record<std::int32_t>("guess_na"));
  EXPECT_EQ(flag("guess.mix"), 0);
  EXPECT_FATAL(run("$guess\n order=1\n$end\n", 0), "unknown name order");
}

TEST_F(GuessInputTest, VectorsFromTheCeGroup) {
  if (!mp_master()) return;
  // Alpha only: beta is a copy.
  run("$guess\n read=-1\n$end\n$ce\n n=2\n c=1 2 3 4\n e=-1 0.5\n$end\n", 0);
  EXPECT_EQ(record<double>("guess_Ca"), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(record<double>("guess_ea"), (std::vector<double>{-1, 0.5}));
  EXPECT_EQ(record<double>("guess_Cb"), record<double>("guess_Ca"));
  EXPECT_EQ(record<double>("guess_eb"), record<double>("guess_ea"));
  // Both spins; "ca" and "ea" are the alpha keys too. Only the first n^2
  // values of the lists are written.
  dic_close();
  dic_open("", -16);
  run("$guess\n read=-2\n$end\n$ce\n n=1\n ca=7 8\n ea=-2\n cb=0.5\n eb=-3\n$end\n", 0);
  EXPECT_EQ(record<double>("guess_Ca"), (std::vector<double>{7}));
  EXPECT_EQ(record<double>("guess_Cb"), (std::vector<double>{0.5}));
  EXPECT_EQ(record<double>("guess_ea"), (std::vector<double>{-2}));
  EXPECT_EQ(record<double>("guess_eb"), (std::vector<double>{-3}));
  // Without n the matrices are 2 Nbasis square.
  dic_close();
  dic_open("", -16);
  run("$guess\n read=-1\n$end\n", 0);
  EXPECT_EQ(record<double>("guess_Ca").size(), 36u);
  // n beyond the lists is refused.
  EXPECT_FATAL(run("$guess\n read=-1\n$end\n$ce\n n=7\n$end\n", 0), "n = 7 outside 1..6");
  // The group ce is not read unless asked for.
  dic_close();
  dic_open("", -16);
  run("$ce\n n=1 c=1\n$end\n", 0);
  EXPECT_FALSE(dic_exists("guess_Ca"));
}

} // namespace
} // namespace molvane
