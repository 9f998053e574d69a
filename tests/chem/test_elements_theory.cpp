/*
 * Checks the element tables, the theory classes and the print options against tables of expected
 * answers. Most tests call pure lookups on literals, one row per rule or edge. The last one needs
 * the record store: node 0 writes a PRINT record and the option test is then asked on all nodes,
 * so it must run between dic_open and dic_close.
 */
#include "chem/elements.h"
#include "chem/theory.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <cstring>
#include <set>
#include <string>

namespace molvane {
namespace {

TEST(ElementData, SymbolsAndMasses) {
  struct element_case {
    int z;
    const char* symbol;
    double mass;
  };
  // Both ends of the table are covered: 105 is the last number with a symbol, while 0, 106 and -3
  // must give "?" and mass 0 instead of reading outside it.
  const element_case cases[] = {
      {1, "H", 1.007825},   {6, "C", 12.0},      {18, "Ar", 39.948},    {43, "Tc", 97.0},
      {52, "Te", 129.9067}, {53, "I", 126.9044}, {103, "Lr", 260.1053}, {104, "Ku", 261.1087},
      {105, "Ns", 262.0},   {0, "?", 0.0},       {106, "?", 0.0},       {-3, "?", 0.0},
  };
  for (const element_case& c : cases) {
    SCOPED_TRACE(c.z);
    EXPECT_STREQ(elem_symbol(c.z), c.symbol);
    EXPECT_EQ(elem_mass(c.z), c.mass);
  }
}

TEST(ElementData, SymbolsAreDistinctAndShort) {
  std::set<std::string> seen;
  for (int z = 1; z <= max_atomic_number; ++z) {
    const std::string s = elem_symbol(z);
    EXPECT_TRUE(s.size() == 1 || s.size() == 2) << z;
    // insert().second is false when the symbol is already in the set, so a duplicate fails here.
    EXPECT_TRUE(seen.insert(s).second) << s;
    // The margin of 1e-12 lets z = 1 pass the strict comparison with its own mass.
    EXPECT_GT(elem_mass(z), elem_mass(1) - 1e-12) << z;
  }
}

TEST(TheoryClasses, Membership) {
  struct class_case {
    const char* theory;
    const char* class_name;
    int member;
  };
  // Names that contain one another sit side by side: R_CCSD belongs to GRID but RI_R_CCSD does
  // not, and neither DF nor RIHFDF counts as DFT.
  const class_case cases[] = {
      {"DFT", "DFT", 1},        {"HF", "DFT", 0},        {"R_CCSD", "GRID", 1},
      {"RI_R_CCSD", "GRID", 0}, {"RI_R_CCSD", "FIT", 1}, {"RIMP2", "FIT", 1},
      {"DFT", "FIT", 1},        {"LEHF_N3", "FIT", 1},   {"HF", "FIT", 0},
      {"CCSD", "CI", 1},        {"CCSD4T#2", "CI", 1},   {"LCCD+MP2", "CI", 1},
      {"MP2", "CI", 0},         {"CCSDT", "CI", 0},      {"SN_CCD&MP2", "DUAL", 1},
      {"CCD&MP2", "DUAL", 1},   {"DFT", "SCF", 0},       {"TDDFT", "GRID", 1},
      {"RIHFDF", "GRID", 1},    {"MP2DF", "GRID", 1},    {"RIMP2DF_PARAM", "GRID", 1},
      {"RIHFDF", "DFT", 0},     {"DF", "DFT", 0},
  };
  for (const class_case& c : cases)
    EXPECT_EQ(theory_in_class(c.theory, c.class_name), c.member)
        << c.theory << " in " << c.class_name;
}

TEST(PrintOptions, FirstOccurrenceDecides) {
  struct option_case {
    const char* options;
    const char* word;
    int result;
  };
  // The result is 1 for a word switched on, -1 for one with a minus directly before it, and 0
  // otherwise. In ISODENSITY+DENSITY the first match starts at offset 3, after a letter, and the
  // later whole word is not considered.
  const option_case cases[] = {
      {"VECTORS+MOLDEN", "VECTORS", 1},
      {"VECTORS+MOLDEN", "MOLDEN", 1},
      {"VECTORS+-ENERGIES", "ENERGIES", -1},
      {"-ENERGIES", "ENERGIES", -1},
      {"ISODENSITY+DENSITY", "DENSITY", 0}, // inside ISODENSITY first
      {"DENSITY+ISODENSITY", "DENSITY", 1},
      {"DENSITY+ISODENSITY", "ISODENSITY", 1},
      {"MOLDEN", "BONDS", 0},
      {"", "MOLDEN", 0},
  };
  for (const option_case& c : cases)
    EXPECT_EQ(option_test_string(c.options, c.word), c.result) << c.options << " " << c.word;
}

// The set-up takes a print option only when every word is one the program
// tests and the option test finds it as written.
TEST(PrintOptions, RefusalNamesTheFault) {
  struct refusal_case {
    const char* print;
    const char* why; // empty: accepted
  };
  const refusal_case cases[] = {
      {"", ""},
      {"VECTORS+MOLDEN", ""},
      {"-ENERGIES+VECTORS-MOLDEN", ""},
      {"VECTORS+-MOLDEN", ""},
      {"+GRID", ""},
      {"DENSITY+ISODENSITY", ""},
      {"VECTORS,MOLDEN", "the separator ',' is not + or -"},
      {"VECTORS MOLDEN", "the separator ' ' is not + or -"},
      {"MOLDEN+VECTROS", "unknown word VECTROS"},
      {"VECTORS+", "an empty word"},
      {"ISODENSITY+DENSITY", "the word DENSITY is found first inside another word"},
      {"GRID+XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
       "longer than 64 characters"},
  };
  for (const refusal_case& c : cases) {
    const std::string why = print_option_refusal(c.print);
    if (*c.why == 0) {
      EXPECT_EQ(why, "") << c.print;
    } else {
      // The message must quote the complete print text before the fault, so the two are searched
      // for as one string.
      EXPECT_NE(why.find(std::string("print=") + c.print + ": " + c.why), std::string::npos)
          << c.print << ": " << why;
    }
  }
}

TEST(PrintOptions, RecordIsBroadcastAndCutAt64) {
  dic_open("", -1);
  char print[128] = {};
  if (mp_master()) {
    // GRID+ and 60 X fill 65 characters, so the cut at 64 falls inside the X run and MOLDEN,
    // starting at offset 66, is lost. The whole text has 80 characters and fits the buffer.
    std::string text(60, 'X');
    text += "+MOLDEN+VECTORS";
    std::strcpy(print, ("GRID+" + text).c_str());
    dic_write("PRINT", 0, print, sizeof print);
  }
  EXPECT_EQ(option_test("PRINT", "GRID", true), 1);
  EXPECT_EQ(option_test("PRINT", "MOLDEN", true), 0); // beyond the 64th character
  dic_close();
}

} // namespace
} // namespace molvane
