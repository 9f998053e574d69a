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

} // namespace

int theory_in_class(std::string_view theory, std::string_view class_name) {
  bool member = false;
  if (class_name == "DFT") {
    member = one_of(theory, {"DFT", "TDDFT", "DFT_CNO", "LEDFT", "RIDFT"});
  } else if (class_name == "GRID") {
    member = one_of(theory, {"DFT", "TDDFT", "DFT_CNO", "RIDFT", "LEDFT", "RIHFDF"}) ||
             theory.starts_with("R_");
  } else if (class_name == "CI") {
    member = one_of(theory,
                    {"MP3",      "MP4D",     "MP4DQ",  "MP4SDQ", "MP4SDTQ", "PT3",     "PT4DQ",
                     "PT4SDQ",   "PT4SDTQ",  "CID",    "CISD",   "CCD",     "CCD4S",   "CCD4ST",
                     "CCSD4T#1", "CCSD4T#2", "CCSD4T", "CCSD",   "CCSDSD",  "CCD&MP2", "LCCD+MP2"});
  } else if (class_name == "FIT") {
    member = theory.starts_with("RI") ||
             one_of(theory, {"DFT", "TDDFT", "OSDFT", "DFT_CNO", "LEDFT", "LEHF", "LEHF_N3",
                             "LEMP2_N3", "RIDFT", "TEST_VMNN", "TEST_VNNNN"});
  } else if (class_name == "DUAL") {
    member = one_of(theory, {"CCD&MP2", "SN_CCD&MP2", "SN_CCSD&MP2"});
  }
  return member ? 1 : 0;
}

int option_test_string(std::string_view options, std::string_view word) {
  options = options.substr(0, std::min(options.size(), option_window));
  options = options.substr(0, options.find('\0'));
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

int option_test(std::string_view record, std::string_view word, bool broadcast) {
  char text[option_window + 1] = {};
  if (mp_master() && dic_exists(record)) {
    const std::int64_t size = std::min<std::int64_t>(dic_size(record), option_window);
    dic_read(record, 0, text, size);
  }
  if (broadcast) mp(text, option_window, mp_byte, 0, 'b');
  return option_test_string(std::string_view(text, std::strlen(text)), word);
}

} // namespace molvane
