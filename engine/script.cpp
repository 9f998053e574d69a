// The external-program theory "SCRIPT".
#include "chem/molecule.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace molvane {
namespace {

struct exchange_files {
  std::string in, out;
  exchange_files() {
    char name[32];
    std::snprintf(name, sizeof name, "z%d.in", static_cast<int>(getpid()));
    in = name;
    std::snprintf(name, sizeof name, "z%d.out", static_cast<int>(getpid()));
    out = name;
  }
  void remove() const {
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
};

// Stops the run after removing both exchange files.
template <class... Args>
[[noreturn]] void script_failure(const exchange_files& files, const char* format, Args... args) {
  files.remove();
  mp_fatal(format, args...);
}

void write_input(const exchange_files& files, const molecule& mol, int derivative) {
  std::FILE* f = std::fopen(files.in.c_str(), "w");
  if (!f) script_failure(files, "\n cannot write '%s'\n", files.in.c_str());
  std::fprintf(f, " %d\n %d %d\n %d\n", derivative, mol.frag_charge[0], mol.frag_mult[0],
               mol.atoms);
  for (int i = 0; i < mol.atoms; ++i)
    std::fprintf(f, " %3d %20.13e %20.13e %20.13e\n", mol.z[i], mol.xyz[3 * i], mol.xyz[3 * i + 1],
                 mol.xyz[3 * i + 2]);
  if (std::fclose(f) != 0) script_failure(files, "\n cannot write '%s'\n", files.in.c_str());
}

// Reads `count` numbers; a missing or short file is an error, never zeros.
std::vector<double> read_numbers(const exchange_files& files, std::size_t count) {
  std::FILE* f = std::fopen(files.out.c_str(), "r");
  if (!f) script_failure(files, "\n no output file '%s' from the command\n", files.out.c_str());
  std::vector<double> values(count);
  std::size_t got = 0;
  while (got < count && std::fscanf(f, "%lf", &values[got]) == 1) ++got;
  std::fclose(f);
  if (got < count)
    script_failure(files, "\n '%s' holds %zu of the %zu numbers expected\n", files.out.c_str(), got,
                   count);
  return values;
}

} // namespace

void engine_script() {
  if (!mp_master()) return;
  const int derivative = dic_get(rec::derivative);
  const exchange_files files;
  int atoms = 0;
  {
    const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
    atoms = mol->atoms;
    // A stale or foreign output file must never be read as our result.
    std::remove(files.out.c_str());
    write_input(files, *mol, derivative);
  }

  const char* command = std::getenv("energy");
  if (!command || !*command) command = "energy";
  const std::string line = std::string(command) + " < " + files.in + " > " + files.out;
  std::fflush(stdout);
  if (std::system(line.c_str()) != 0) script_failure(files, "\n command failed\n");

  const std::size_t n = 3 * static_cast<std::size_t>(atoms);
  const std::size_t hessian = derivative == 2 ? n * (n + 1) / 2 : 0;
  const std::vector<double> values = read_numbers(files, 1 + n + hessian);
  dic_put(rec::energy, values[0]);
  dic_write("Gradient", 0, values.data() + 1, static_cast<std::int64_t>(n * sizeof(double)));
  if (derivative == 2)
    dic_write("Hessian", 0, values.data() + 1 + n,
              static_cast<std::int64_t>(hessian * sizeof(double)));
  files.remove();
  std::printf("\n\n Energy=%16.10lf\n\n", values[0]);
  std::fflush(stdout);
}

} // namespace molvane
