// boys_generate OUT: writes the Boys polynomial table (boys_fit.h) as the C++ source OUT, every
// coefficient as a hexadecimal literal (the exact double). The file is rewritten only when its
// text changes.
#include "integrals/kernels/boys_fit.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  using namespace molvane;
  if (argc != 2) {
    std::fprintf(stderr, "usage: boys_generate OUT\n");
    return 1;
  }
  std::ostringstream out;
  out << "// Written by boys_generate (integrals/kernels/tools): the fitted table of boys_fit.h.\n"
         "#include \"integrals/kernels/boys_fit.h\"\n\n"
         "namespace molvane {\n\n"
         "const boys_table_data boys_table_fitted = {{\n";
  char number[64];
  for (int j = 0; j < boys_intervals; ++j) {
    static boys_interval_coef coef;
    boys_fit_interval(coef, j);
    out << "    {// [" << j << ", " << j + 1 << ")\n";
    for (const auto& group : coef) {
      out << "     {";
      for (const auto& power : group) {
        out << "{";
        for (int l = 0; l < boys_lanes; ++l) {
          std::snprintf(number, sizeof number, "%a", power[l]);
          out << number << (l + 1 < boys_lanes ? "," : "");
        }
        out << "},";
      }
      out << "},\n";
    }
    out << "    },\n";
  }
  out << "}};\n\n} // namespace molvane\n";

  const std::string text = out.str();
  std::ifstream old(argv[1]);
  if (old && std::string(std::istreambuf_iterator<char>(old), {}) == text) return 0;
  std::ofstream file(argv[1]);
  file << text;
  if (!file.flush()) {
    std::fprintf(stderr, "boys_generate: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
