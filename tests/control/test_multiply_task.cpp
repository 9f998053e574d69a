// The MULTIPLY task: one line per matrix shape of the `test` group.
#include "control/multiply_task.h"
#include "runtime/mp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace molvane {
namespace {

std::string run_mult_test(const char* input) {
  std::FILE* f = std::tmpfile();
  std::fputs(input, f);
  std::rewind(f);
  ::testing::internal::CaptureStdout();
  mult_test(f);
  std::fclose(f);
  return ::testing::internal::GetCapturedStdout();
}

TEST(MultTest, LinesPerShape) {
  const std::string out =
      run_mult_test(" $test nabc=64,64,64, 10,20,30, 0,5,5, 7,7,7 nnn=1 $end\n");
  const std::string big = run_mult_test("$test nabc=200,200,200 nnn=1 $end\n");
  if (!mp_master()) {
    EXPECT_EQ(out + big, ""); // the other nodes take part but print nothing
    return;
  }
  // 1e6 / 64^3 = 3.8: M = 3; 1e6 / 6000 = 166; the zero ends the list.
  EXPECT_NE(out.find("NA=  64, NB=  64, NC=  64, M=    3:  t="), std::string::npos) << out;
  EXPECT_NE(out.find("NA=  10, NB=  20, NC=  30, M=  166:  t="), std::string::npos) << out;
  EXPECT_EQ(out.find("NA=   7"), std::string::npos) << out;
  EXPECT_NE(out.find(", f="), std::string::npos);
  // Sizes beyond the work give M = 1.
  EXPECT_NE(big.find("M=    1: "), std::string::npos) << big;
}

} // namespace
} // namespace molvane
