/*
 * Answers two kinds of question about input text: whether a method keyword belongs to a named
 * class, and whether an option string switches a word on or off. The on/off decision is made in
 * one place, option_test_string; option_test feeds it the text of a stored record, and
 * print_option_refusal calls it while checking a print option, so an accepted option reads the
 * same way later. Matching is exact, so the text must already be in upper case.
 */
#include "chem/theory.h"

#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace molvane {
namespace {

bool one_of(std::string_view theory, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), theory) != names.end();
}

constexpr std::size_t option_window = 64;

// Every word a part of the program tests in the print option.
constexpr std::string_view print_words[] = {
    "MMDATA",  "ATOMIC",     "GUESS",  "MOLDEN",  "ENERGIES", "BONDS",   "CHARGES",  "VDW",
    "DENSITY", "ISODENSITY", "MATRIX", "MINIMAL", "PLOT",     "VECTORS", "LOCALIZE", "FIT",
    "GRID",    "EFG",        "ESR",    "DIPOLE",  "SORT",     "PAIRS"};

std::string known_print_words() {
  std::string list;
  for (const std::string_view w : print_words) list += (list.empty() ? "" : " ") + std::string(w);
  return list;
}

} // namespace

int theory_in_class(std::string_view theory, std::string_view class_name) {
  bool member = false;
  if (class_name == "DFT") {
    member = one_of(theory, {"DFT", "TDDFT", "DFT_CNO", "LEDFT", "RIDFT"});
  } else if (class_name == "GRID") {
    // Besides the listed names, a keyword starting with R_ counts whatever follows it.
    member = one_of(theory, {"DFT", "TDDFT", "DFT_CNO", "RIDFT", "LEDFT", "RIHFDF", "MP2DF",
                             "MP2DF_PARAM", "RIMP2DF", "RIMP2DF_PARAM"}) ||
             theory.starts_with("R_");
  } else if (class_name == "CI") {
    member = one_of(theory,
                    {"MP3",      "MP4D",     "MP4DQ",  "MP4SDQ", "MP4SDTQ", "PT3",     "PT4DQ",
                     "PT4SDQ",   "PT4SDTQ",  "CID",    "CISD",   "CCD",     "CCD4S",   "CCD4ST",
                     "CCSD4T#1", "CCSD4T#2", "CCSD4T", "CCSD",   "CCSDSD",  "CCD&MP2", "LCCD+MP2"});
  } else if (class_name == "FIT") {
    // The RI prefix takes in names such as RIMP2DF and RIHFDF, so a new keyword that begins with
    // RI joins this class without an edit here.
    member = theory.starts_with("RI") ||
             one_of(theory, {"DFT", "TDDFT", "OSDFT", "DFT_CNO", "LEDFT", "LEHF", "LEHF_N3",
                             "LEMP2_N3", "RIDFT", "TEST_VMNN", "TEST_VNNNN"});
  } else if (class_name == "DUAL") {
    member = one_of(theory, {"CCD&MP2", "SN_CCD&MP2", "SN_CCSD&MP2"});
  }
  return member ? 1 : 0;
}

// The first occurrence decides, through the character before it. In VECTORS-MOLDEN, MOLDEN is
// found at 8 after a minus: -1. In ISODENSITY+DENSITY, DENSITY is found at 3 after an O: 0,
// although it stands alone later.
int option_test_string(std::string_view options, std::string_view word) {
  options = options.substr(0, std::min(options.size(), option_window));
  options = options.substr(0, options.find('\0'));
  // find would report an empty word at position 0, which counts as on.
  if (word.empty()) return 0;
  const std::size_t at = options.find(word);
  if (at == std::string_view::npos) return 0;
  if (at == 0) return 1;
  switch (options[at - 1]) {
  case '-':
    return -1;
  case '+':
    return 1;
  default:
    return 0;
  }
}

// A repeated word must keep its first switch: MOLDEN+MOLDEN passes, MOLDEN-MOLDEN is refused.
std::string print_option_refusal(std::string_view print) {
  print = print.substr(0, print.find('\0'));
  if (print.empty()) return {};
  const std::string text(print);
  const auto refuse = [&](const std::string& why) {
    return "*** error in '$control' : print=" + text + ": " + why +
           " (print words: " + known_print_words() +
           "; joined by +, a - before a word switches it off, e.g. print=vectors+molden)\n";
  };
  // Past this point the whole text fits the window, so option_test_string sees the same words as
  // this loop.
  if (print.size() > option_window)
    return refuse("longer than " + std::to_string(option_window) +
                  " characters; words beyond them would not be seen");
  std::size_t at = 0;
  // The bound includes print.size() to catch a trailing +: VECTORS+ leaves at on 8, the end, where
  // the empty word is refused.
  while (at <= print.size()) {
    // One word, optionally after a "-" (or a "+" at the start).
    const bool off = at < print.size() && print[at] == '-';
    if (at < print.size() && (print[at] == '-' || print[at] == '+')) ++at;
    std::size_t end = at;
    while (end < print.size() && print[end] >= 'A' && print[end] <= 'Z') ++end;
    const std::string_view word = print.substr(at, end - at);
    if (end < print.size() && print[end] != '+' && print[end] != '-')
      return refuse(std::string("the separator '") + print[end] + "' is not + or -");
    if (word.empty()) return refuse("an empty word");
    if (std::find(std::begin(print_words), std::end(print_words), word) == std::end(print_words))
      return refuse("unknown word " + std::string(word));
    // The test takes a word's first occurrence: DENSITY after ISODENSITY is
    // found inside it.
    if (option_test_string(print, word) != (off ? -1 : 1))
      return refuse("the word " + std::string(word) + " is found first inside another word; " +
                    "put it before that word");
    if (end == print.size()) break;
    // A "-" between words is the switch of the next word, not a separator
    // of its own; a "+" is consumed here.
    at = print[end] == '+' ? end + 1 : end;
  }
  return {};
}

int option_test(std::string_view record, std::string_view word, bool broadcast) {
  // The extra zero byte ends the text even after a full 64-byte read. A record that does not exist
  // leaves the text empty, so the word is absent.
  char text[option_window + 1] = {};
  if (mp_master() && dic_exists(record)) {
    const std::int64_t size = std::min<std::int64_t>(dic_size(record), option_window);
    dic_read(record, 0, text, size);
  }
  // The text is shared, not the answer, so this must come after the read and before the test.
  if (broadcast) mp(text, option_window, mp_byte, 0, 'b');
  return option_test_string(std::string_view(text, std::strlen(text)), word);
}

} // namespace molvane
