#include "runtime/grp.h"
#include "tests/test_support.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace molvane {
namespace {

// An input file held in memory.
class input_text {
public:
  explicit input_text(const std::string& text) : text_(text) {
    stream_ = fmemopen(text_.data(), text_.size(), "r");
  }
  ~input_text() { std::fclose(stream_); }
  std::FILE* get() const { return stream_; }

private:
  std::string text_;
  std::FILE* stream_;
};

// The destinations of the group "system" with their defaults.
struct system_values {
  int memory[2] = {128, -1};
  int disk = 1;
  char path[32] = "";
  double weights[5] = {1, 1, 1, 1, 1};

  void read(const std::string& text, const char* group = "system") {
    const grp_key keys[] = {
        {"memory", grp_int, 2, memory},
        {"disk", grp_int, 1, &disk},
        {"path", grp_string, sizeof path, path},
        {"weight", grp_double, 5, weights},
        {"dummy", grp_int, 1, &disk},
    };
    input_text in(text);
    grp_read(in.get(), group, keys);
  }
};

TEST(InputGroups, ValuesAbbreviationsAndCase) {
  struct read_case {
    const char* text;
    int memory0, memory1, disk;
    const char* path;
  };
  const read_case cases[] = {
      {"$system memory=64 disk=-16 $end", 64, -1, -16, ""},
      {"text before\n $SyStEm\n MEM = 512,64\n $END", 512, 64, 1, ""},
      {"$system d=3 $end", 128, -1, 3, ""}, // "d" picks the first key beginning with d
      {"$system MEMORY=1 2 path=/scratch/x $end", 1, 2, 1, "/scratch/x"},
      {"$system path = \"/with blank\" $end", 128, -1, 1, "/with blank"},
      {"$system path=\"\" $end", 128, -1, 1, ""},
      {"$system memory = \n 7\n , 8 $end", 7, 8, 1, ""},
      {"$system memory=5 $end\n$system memory=6 $end", 6, -1, 1, ""}, // later occurrence wins
      {"$system memory= $end", 128, -1, 1, ""},      // no number: the default stays
      {"$system memory $end", 128, -1, 1, ""},       // no equals sign: the default stays
      {"$system\tmemory\t=\t9\t$end", 9, -1, 1, ""}, // tabs are blanks
      {"$other memory=1 $end", 128, -1, 1, ""},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.text);
    system_values v;
    v.read(c.text);
    EXPECT_EQ(v.memory[0], c.memory0);
    EXPECT_EQ(v.memory[1], c.memory1);
    EXPECT_EQ(v.disk, c.disk);
    EXPECT_STREQ(v.path, c.path);
  }
}

TEST(InputGroups, StartIndexFillsFromThatElement) {
  system_values v;
  v.read("$system weight(3) = 0.2, 0.3 $end");
  const double expected[5] = {1, 1, 0.2, 0.3, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v.weights[i], expected[i]);
  v.read("$system weight = 1e-3 -2.5E+2 .5 $end");
  EXPECT_EQ(v.weights[0], 1e-3);
  EXPECT_EQ(v.weights[1], -250);
  EXPECT_EQ(v.weights[2], 0.5);
}

TEST(InputGroups, Errors) {
  struct error_case {
    const char* text;
    const char* message;
  };
  const error_case cases[] = {
      {"$system memroy=64 $end", "*** error in '$system' : unknown name memroy\n"},
      {"$system memory=1,2,3 $end", "*** error in '$system' : unknown name 3\n"},
      {"$system memory=64", "*** error in '$system' : '$end' not found\n"},
      {"$system = 3 $end", "*** error in '$system' : '$end' not found\n"},
      {"$system path=", "*** error in '$system' reading variable 'path'\n"},
      {"$system weight(6)=1 $end", "*** error in '$system' reading variable 'weight'\n"},
      {"$system weight(0)=1 $end", "*** error in '$system' reading variable 'weight'\n"},
      {"$system memory=99999999999 $end", "*** error in '$system' reading variable 'memory'\n"},
      {"$system path=/a/path/much/longer/than/thirty-one/characters $end",
       "*** error in '$system' : value of 'path' longer than 31 characters\n"},
      // Real numbers beyond the double range would be read as infinity.
      {"$system weight=1e999 $end", "*** error in '$system' reading variable 'weight'\n"},
      {"$system weight=1,-1e999 $end", "*** error in '$system' reading variable 'weight'\n"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.text);
    system_values v;
    EXPECT_FATAL(v.read(c.text), c.message);
  }
}

TEST(InputGroups, RealsBeyondTheRangeOfADoubleAreRefused) {
  // A run of a million digits overflows just as 1e999 does; a number too
  // small to hold is zero, as meant.
  system_values v;
  EXPECT_FATAL(v.read("$system weight=" + std::string(1 << 20, '9') + " $end"),
               "*** error in '$system' reading variable 'weight'\n");
  v.read("$system weight=1e-999 $end");
  EXPECT_EQ(v.weights[0], 0.0);
}

// A key may have no elements (the orbitals of an empty basis): a value for
// it is never written, and is read as the next key.
TEST(InputGroups, KeyWithoutElementsTakesNoValue) {
  struct empty_case {
    const char* text;
    const char* message; // nullptr: read without a stop
  };
  const empty_case cases[] = {
      {"$guess n=1 $end", "*** error in '$guess' : unknown name 1\n"},
      {"$guess n = \n 7 , 8 $end", "*** error in '$guess' : unknown name 7\n"},
      {"$guess n(1)=1 $end", "*** error in '$guess' reading variable 'n'\n"},
      {"$guess n= $end", nullptr},
      {"$guess n $end", nullptr},
  };
  for (const empty_case& c : cases) {
    SCOPED_TRACE(c.text);
    int guard[2] = {-5, -6}; // the zero-element destination and what follows it
    const grp_key keys[] = {{"n", grp_int, 0, guard}};
    input_text in(c.text);
    if (c.message)
      EXPECT_FATAL(grp_read(in.get(), "guess", keys), c.message);
    else
      grp_read(in.get(), "guess", keys);
    EXPECT_EQ(guard[0], -5);
    EXPECT_EQ(guard[1], -6);
  }
}

// An endless input (/dev/zero) stops the run once it passes the largest
// input the program accepts, when a group is read and when one is sought.
TEST(InputGroups, EndlessInputStops) {
  std::FILE* zero = std::fopen("/dev/zero", "r");
  ASSERT_NE(zero, nullptr);
  system_values v;
  const grp_key keys[] = {{"disk", grp_int, 1, &v.disk}};
  EXPECT_FATAL(grp_read(zero, "system", keys),
               "*** error in '$system' : input longer than 64 MB\n");
  std::rewind(zero);
  EXPECT_FATAL(grp_find(zero, "basis", true),
               "*** error : no '$basis' in the first 64 MB of the input\n");
  std::fclose(zero);
}

TEST(InputGroups, FindPositionsAfterTheName) {
  input_text in("junk $basis\n H 1 $end $Ecp x");
  EXPECT_EQ(grp_find(in.get(), "ecp", true), 0);
  char word[8] = {};
  ASSERT_EQ(std::fscanf(in.get(), "%7s", word), 1);
  EXPECT_STREQ(word, "x");
  std::rewind(in.get());
  EXPECT_EQ(grp_find(in.get(), "basis", false), 1); // "junk" comes first
  EXPECT_EQ(grp_find(in.get(), "nothing", true), 1);
}

// Values outside their range: the group, the key with its element, the
// value and what is allowed, in one message.
TEST(InputGroups, RangeChecksNameGroupKeyAndRange) {
  grp_check_int("scf", "iterations", 2, 1000, 0, 1000);
  EXPECT_FATAL(grp_check_int("scf", "iterations", 2, 2147483647, 0, 1000),
               "*** error in '$scf' : iterations(2)=2147483647 (allowed: 0 to 1000)\n");
  EXPECT_FATAL(grp_check_int("optimize", "points", 0, -1, 1, 7, "for task SCAN"),
               "*** error in '$optimize' : points=-1 (allowed: 1 to 7 for task SCAN)\n");
  grp_check_flag("grid", "use43", 0, 0);
  EXPECT_FATAL(grp_check_flag("grid", "use43", 0, -1),
               "*** error in '$grid' : use43=-1 (allowed: 0 or 1)\n");
  const grp_real_range temperature{0, 1e5, grp_bound::open, grp_bound::closed, "K"};
  grp_check_real("thermo", "temperature", 1, 1e5, temperature);
  EXPECT_FATAL(grp_check_real("thermo", "temperature", 1, 0, temperature),
               "temperature(1)=0 (allowed: 0 < temperature <= 100000 K)\n");
  EXPECT_FATAL(grp_check_real("thermo", "temperature", 3, 1e308, temperature),
               "*** error in '$thermo' : temperature(3)=1e+308 (allowed: 0 < temperature <= "
               "100000 K)\n");
  // Twelve digits: a value just past its bound does not print as the bound.
  EXPECT_FATAL(grp_check_real("x", "r", 0, 1.00000000001, {0, 1}),
               "r=1.00000000001 (allowed: 0 <= r <= 1)");
}

TEST(InputGroups, CaseConversion) {
  char text[] = "Mixed Case 1+x";
  grp_upper_case(text);
  EXPECT_STREQ(text, "MIXED CASE 1+X");
  grp_lower_case(text);
  EXPECT_STREQ(text, "mixed case 1+x");
}

} // namespace
} // namespace molvane
