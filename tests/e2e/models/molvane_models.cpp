// molvane_models input [outputs]: the program with the model surfaces of the
// end-to-end tests in process. A run of the SCRIPT theory whose command is
// "... opt_model.py MODEL" or "... path_log_model.py MODEL" is answered
// here, as the Python command would answer it (the same exchange files,
// the same faults of MODEL_FAULT, the same log "model_log"), without a
// process per evaluation; any other command runs as in the program. For
// the tests only: the program itself has no such theory.
#include "control/dispatch.h"
#include "engine/engine.h"
#include "model_surfaces.h"
#include "runtime/startup.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The model that a command line names, or "" when it names none; `logged`
// tells the logging variant.
std::string model_of(const std::string& command, bool& logged) {
  std::istringstream words(command);
  std::string word;
  while (words >> word) {
    const auto ends = [&](const std::string& tail) {
      return word.size() >= tail.size() &&
             word.compare(word.size() - tail.size(), tail.size(), tail) == 0 &&
             (word.size() == tail.size() || word[word.size() - tail.size() - 1] == '/');
    };
    if (ends("opt_model.py") || ends("path_log_model.py")) {
      logged = ends("path_log_model.py");
      std::string name, extra;
      if (!(words >> name) || (words >> extra)) return "";
      return molvane_test::model_known(name) ? name : "";
    }
  }
  return "";
}

// The fault of this call (MODEL_FAULT = KIND:K, calls counted in the file
// "model_calls"), or "".
std::string fault_now() {
  const char* spec = std::getenv("MODEL_FAULT");
  if (!spec || !*spec) return "";
  const std::string s = spec;
  const auto colon = s.find(':');
  const std::string kind = s.substr(0, colon);
  const int at = std::atoi(s.c_str() + colon + 1);
  int count = 0;
  if (std::ifstream in("model_calls"); in) in >> count;
  ++count;
  std::ofstream("model_calls") << count;
  return count == at ? kind : "";
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}

// The answer of the model `name` to the exchange text: the output text, or
// false for a failed command (a fault of MODEL_FAULT).
bool answer(const std::string& name, const std::string& text, std::string& output) {
  std::istringstream words(text);
  int order = 0, charge = 0, mult = 0, n = 0;
  words >> order >> charge >> mult >> n;
  std::vector<double> xyz(3 * static_cast<std::size_t>(n));
  for (int a = 0; a < n; ++a) {
    int z = 0;
    words >> z >> xyz[3 * a] >> xyz[3 * a + 1] >> xyz[3 * a + 2];
  }
  const std::string fault = fault_now();
  if (fault == "fail") return false;
  const molvane_test::model_result r = molvane_test::model_evaluate(name, xyz, order);
  char number[32];
  const auto put = [&](double v, const char* before) {
    std::snprintf(number, sizeof number, "%.15e", v);
    output += before;
    output += number;
  };
  if (fault == "nan")
    output = "nan";
  else
    put(r.energy, "");
  if (fault != "short") {
    for (int a = 0; a < n; ++a) {
      put(r.gradient[3 * a], "\n");
      put(r.gradient[3 * a + 1], " ");
      put(r.gradient[3 * a + 2], " ");
    }
    if (order == 2) {
      const int n3 = 3 * n;
      for (int row = 0; row < n3; ++row)
        for (int c = 0; c <= row; ++c)
          put(r.hessian[static_cast<std::size_t>(row) * n3 + c], row + c == 0 ? "\n" : " ");
    }
  }
  output += "\n";
  return true;
}

int stand_in(const char* command, const char* in_file, const char* out_file) {
  bool logged = false;
  const std::string name = model_of(command, logged);
  if (name.empty()) return -1;
  std::ifstream in(in_file);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (logged) std::ofstream("model_log", std::ios::app) << trimmed(text) << "\n";
  std::string output;
  const bool ok = answer(name, text, output);
  std::ofstream(out_file) << output;
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  // "molvane_models --model NAME": answers one exchange text on standard
  // input as "opt_model.py NAME" does (test_opt_model.py compares the two).
  if (argc == 3 && std::string(argv[1]) == "--model") {
    std::stringstream text;
    text << std::cin.rdbuf();
    std::string output;
    if (!molvane_test::model_known(argv[2]) || !answer(argv[2], text.str(), output)) return 1;
    std::cout << output;
    return 0;
  }
  molvane::start_run(&argc, &argv);
  molvane::engine_set_script_stand_in(stand_in);
  molvane::task_dispatch();
  return 0;
}
