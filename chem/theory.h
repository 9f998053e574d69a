// Theory classes and print options.
#pragma once

#include <string>
#include <string_view>

namespace molvane {

// 1 when the method keyword belongs to the class "DFT", "GRID", "CI", "FIT"
// or "DUAL", else 0 (also for any other class name).
int theory_in_class(std::string_view theory, std::string_view class_name);

// Looks `word` up in the first 64 characters of the option string held in
// record `record` (words joined by "+", "-" switches a word off): 1 on,
// -1 off, 0 absent. With `broadcast` every node calls it and gets node 0's
// answer; otherwise only node 0 calls it.
int option_test(std::string_view record, std::string_view word, bool broadcast);

// The decision itself, on an option string.
int option_test_string(std::string_view options, std::string_view word);

// Why the upper-cased print option `print` cannot be taken as it stands, or
// an empty text: a word that is not a print word, a separator other than "+"
// and "-", an empty word, or a word beyond the 64 characters the test reads.
std::string print_option_refusal(std::string_view print);

} // namespace molvane
