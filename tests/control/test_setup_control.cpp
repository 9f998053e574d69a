// The rules of the group "control" as the set-up stores them.
#include "chem/records.h"
#include "control/setup.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::capture_stdout;
using testing::store_test;
using testing::temp_file;

// Runs setup_read_control with `text` as the input file (standard input) and
// saves the settings as the set-up does; `settings` keeps what it returned.
class ControlInput : public store_test {
protected:
  control_settings settings;
  // The store is reset first, so a record left by an earlier case cannot satisfy the next one.
  // Returns what the set-up printed, while the values themselves are looked up in the store or in
  // `settings`.
  std::string read(const std::string& text) {
    testing::reset_store();
    temp_file input(text);
    // This rebinds the standard input of the whole process, and it stays bound to the temporary
    // file after the return. A test that reads input must therefore go through this function
    // again.
    std::FILE* saved = std::freopen(input.path().c_str(), "r", stdin);
    EXPECT_NE(saved, nullptr);
    return capture_stdout([this] {
      settings = setup_read_control();
      setup_save_control(settings);
    });
  }
  static std::string text(std::string_view record) {
    // At most 128 bytes are read into a zeroed buffer, and going through c_str() ends the result
    // at the first NUL, so padding in the record does not take part in a comparison.
    std::string t(128, '\0');
    dic_read(record, 0, t.data(), std::min<std::int64_t>(dic_size(record), 128));
    return t.c_str();
  }
  static std::vector<double> doubles(std::string_view record) {
    // The length comes from the stored size, so comparing with an expected vector also checks how
    // many values were saved.
    std::vector<double> v(static_cast<std::size_t>(dic_size(record) / 8));
    dic_read(record, 0, v.data(), dic_size(record));
    return v;
  }
  static std::vector<int> ints(std::string_view record) {
    std::vector<int> v(static_cast<std::size_t>(dic_size(record) / 4));
    dic_read(record, 0, v.data(), dic_size(record));
    return v;
  }
};

TEST_F(ControlInput, Defaults) {
  // Processes other than the master return here and pass without checking anything.
  if (!mp_master()) return;
  read("no groups at all\n");
  EXPECT_EQ(text("task"), "GRADIENT");
  EXPECT_EQ(text("theory"), "DFT");
  EXPECT_EQ(ints("state"), (std::vector<int>{0, 1}));
  EXPECT_EQ(doubles("weight"), (std::vector<double>{1}));
  EXPECT_EQ(dic_get(rec::fit), 'V');
  EXPECT_EQ(dic_get(rec::point), 1);
  // The Kohn-Sham route has analytic second derivatives.
  EXPECT_EQ(dic_get(rec::num_nd), 0);
  EXPECT_EQ(dic_get(rec::nwave), 1);
  EXPECT_EQ(doubles("wave"), (std::vector<double>{0}));
  EXPECT_EQ(ints("polariz"), (std::vector<int>{0, 1}));
  EXPECT_EQ(dic_get(rec::neval), 0);
}

TEST_F(ControlInput, StatesAndWeights) {
  if (!mp_master()) return;
  struct state_case {
    const char* input;
    std::vector<int> state;
    std::vector<double> weight;
  };
  // The second number of `state` is also the length of `weight`. A nonzero first number without
  // weights puts all weight on that state, counted from 1: state=3,2 raises the count to 4 and
  // gives {0, 0, 1, 0}. Given weights are divided by their sum, so 1,0,3 becomes 0.25, 0, 0.75.
  const state_case cases[] = {
      {"$control theory=cis $end", {1, 6}, {1, 0, 0, 0, 0, 0}},
      {"$control theory=tddft state=3,2 $end", {3, 4}, {0, 0, 1, 0}},
      {"$control theory=mcscf state=0,2 weight=2,2 $end", {0, 2}, {0.5, 0.5}},
      {"$control theory=mcscf s=1,3 w=1,0,3 $end", {1, 3}, {0.25, 0, 0.75}},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.input);
    read(c.input);
    EXPECT_EQ(ints("state"), c.state);
    EXPECT_EQ(doubles("weight"), c.weight);
  }
  EXPECT_FATAL(read("$control theory=cis state=0,2000 $end"), "at most 1024 states");
}

TEST_F(ControlInput, FitLetterNucleusAndDual) {
  if (!mp_master()) return;
  struct fit_case {
    const char* input;
    int fit, point, dual;
  };
  // `fit` holds a character code or 0. A given letter is stored in upper case, and fit=0 clears it
  // for dft but not for rimp2. An explicit nucleus=point keeps `point` at 1.
  const fit_case cases[] = {
      {"$control fit=x $end", 'X', 1, 0},
      {"$control theory=rimp2 $end", 'V', 1, 0},
      {"$control theory=rimp2 fit=0 $end", 'V', 1, 0},
      {"$control theory=hf $end", 0, 1, 0},
      {"$control theory=dft fit=0 $end", 0, 1, 0},
      {"$control four=1 $end", 'V', 0, 0},
      {"$control nucleus=finite $end", 'V', 0, 0},
      {"$control four=2 nucleus=point $end", 'V', 1, 0},
      {"$control theory=ccd&mp2 $end", 0, 1, 1},
  };
  for (const fit_case& c : cases) {
    SCOPED_TRACE(c.input);
    read(c.input);
    EXPECT_EQ(dic_get(rec::fit), c.fit);
    EXPECT_EQ(dic_get(rec::point), c.point);
    EXPECT_EQ(dic_get(rec::dual), c.dual);
  }
  EXPECT_FATAL(read("$control fit=xy $end"), "fit");
}

TEST_F(ControlInput, Derivatives) {
  if (!mp_master()) return;
  read("$control theory=hf $end $d2edr2 length=0.005 steps=2,7 $end");
  EXPECT_EQ(dic_get(rec::num_nd), 2);
  EXPECT_EQ(dic_get(rec::num_dx), 0.005);
  EXPECT_EQ(ints("num_kd"), (std::vector<int>{2, 7}));
  read("$control theory=script $end $d2edr2 length=0.005 $end");
  EXPECT_EQ(dic_get(rec::num_nd), 0);
  EXPECT_EQ(dic_get(rec::num_dx), 0.001); // d2edr2 read only for numerical derivatives
  read("$control derivative=numeric $end $d2edr2 displace=4 $end");
  EXPECT_EQ(dic_get(rec::num_nd), 4);
  // Plain dft gives 0 in the Defaults test; four=2 alone moves it to numerical derivatives, with 2
  // as the value when no displace is given.
  read("$control theory=dft four=2 $end");
  EXPECT_EQ(dic_get(rec::num_nd), 2);
  read("$control derivative=analytic $end");
  EXPECT_EQ(dic_get(rec::num_nd), 0); // refused by the engine when second derivatives are asked
  EXPECT_FATAL(read("$control derivative=fast $end"), " FAST?\n");
}

TEST_F(ControlInput, WavelengthsBecomePhotonEnergies) {
  if (!mp_master()) return;
  const std::string out = read("$control wavelength=500,0,300 $end");
  const std::vector<double> wave = doubles("wave");
  ASSERT_EQ(wave.size(), 3u);
  // For 500 nm this is 1e7 / 109737300 = 0.0911267, the energy in the printed line. The 0 entry
  // keeps its place in the list, is stored as 0 without a division, and prints no line.
  EXPECT_DOUBLE_EQ(wave[0], 1e7 / (500 * 219474.6));
  EXPECT_EQ(wave[1], 0);
  EXPECT_DOUBLE_EQ(wave[2], 1e7 / (300 * 219474.6));
  EXPECT_NE(out.find(" wavelength= 500.00000 nm : energy=0.09112672 au\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" wavelength= 300.00000 nm"), std::string::npos);
  EXPECT_EQ(out.find(" wavelength=   0"), std::string::npos);
}

TEST_F(ControlInput, SaveTargetsAndBasisPath) {
  if (!mp_master()) return;
  // The part of save after the colon goes to a record of its own. The basis name is expected back
  // unchanged, which holds only while the environment variable `basis` is unset.
  read("$control save=orbitals.bin:x basis=def2-svp.in print=vectors+molden $end");
  EXPECT_EQ(text("scfsave"), "orbitals.bin");
  EXPECT_EQ(text("nosave"), "x");
  EXPECT_EQ(settings.basis_file, "def2-svp.in");
  EXPECT_EQ(text("PRINT"), "VECTORS+MOLDEN");
  setenv("basis", "/opt/basis", 1);
  read("$control save=plain basis=def2-svp.in $end");
  unsetenv("basis");
  EXPECT_EQ(text("scfsave"), "plain");
  // Without a colon the second record reads as empty, so nothing of the earlier "x" survives.
  EXPECT_EQ(text("nosave"), "");
  EXPECT_EQ(settings.basis_file, "/opt/basis/def2-svp.in");
}

} // namespace
} // namespace molvane
