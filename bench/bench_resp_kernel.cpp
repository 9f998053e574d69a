// The fitted response kernel after the Kohn-Sham SCF (PBE/def2-SVP, default model) of a
// structure of bench/data: one resp_kernel_fit call for k = 1, 5, 10 and 20 restricted trial
// densities with the kernel cache of a response solve (filled by a first call), best of three, wall
// seconds and the largest CPU seconds of one process (the steadier figure on a shared machine),
// with the cost per density relative to k = 1; the batch pays one pass of three-index integrals for
// the right-hand sides, one grid pass and one three-index pass for the matrices whatever k is.
//
// Usage: mpiexec -n P build/bench/bench_resp_kernel [MOLECULE.xyz]   (default: caffeine)
#include "bench/bench_setup.h"
#include "chem/records.h"
#include "control/setup.h"
#include "linalg/storage.h"
#include "properties/resp_kernel.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/guess.h"
#include "scf/scf_dft_run.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace molvane {
namespace {

using bench::best_of;
using bench::cost;
using bench::quietly;

// The program's input for the structure: task ENERGY, theory DFT, def2-SVP.
std::string input_text(const std::string& xyz) {
  std::ifstream in(xyz);
  int count = 0;
  std::string line;
  std::getline(in, line);
  count = std::stoi(line);
  std::getline(in, line);
  std::ostringstream text;
  text << "$control task=energy basis=" << MOLVANE_SOURCE_DIR << "/data/basis/def2-svp.in $end\n"
       << "$molecule\n cartesian\n";
  const std::string symbols = "HHeLiBeBCNOF";
  for (int i = 0; i < count && std::getline(in, line); ++i) {
    std::istringstream words(line);
    std::string symbol, x, y, z;
    words >> symbol >> x >> y >> z;
    const int z_number = symbol == "H" ? 1 : symbol == "C" ? 6 : symbol == "N" ? 7 : 8;
    text << "  " << z_number << " " << x << " " << y << " " << z << "\n";
  }
  text << "$end\n";
  return text.str();
}

void figure(const std::string& name, const std::string& xyz) {
  dic_open("", -2048);
  char path[] = "/tmp/bench_resp_kernel_XXXXXX";
  if (mp_master()) {
    const int fd = mkstemp(path);
    const std::string text = input_text(xyz);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
    close(fd);
  }
  const auto setup = [&] {
    control_settings control;
    if (mp_master()) {
      if (std::freopen(path, "r", stdin) == nullptr) return;
      control = setup_read_control();
      setup_save_control(control);
    }
    task_setup(control);
    guess_initial();
    scf_dft_run();
  };
  if (std::getenv("BENCH_VERBOSE"))
    setup();
  else
    quietly([&] { setup(); });
  if (mp_master()) std::remove(path);
  int n = 0, nf = 0;
  functional_record f;
  if (mp_master()) {
    n = dic_get(rec::nbasis);
    nf = dic_get(rec::nfit);
    f = dic_get(rec::functional);
  }
  mp_bcast(&n, 1);
  mp_bcast(&nf, 1);
  mp(&f, sizeof f, mp_byte, 0, 'b');
  const std::int64_t m = packed_size(n);
  if (mp_master()) {
    std::vector<double> x(20 * m);
    for (std::int64_t p = 0; p < 20 * m; ++p) x[p] = 0.01 * std::sin(0.37 * p);
    dic_write("b.X", 0, x.data(), 8 * 20 * m);
    dic_alloc("b.Y", 8 * 20 * m);
  }
  resp_kernel_records r;
  r.out_a = "b.Y", r.out_b = "b.Y", r.trial_a = "b.X", r.trial_b = "b.X";
  // As in a response solve: the first call fills the cache of the functional's second
  // derivatives, the measured calls read it.
  xc_kernel_cache cache;
  quietly([&] { resp_kernel_fit(r, f, 1e-10, 0, 1, 1, 1, &cache); });
  double one = 0, grid_one = 0;
  if (mp_master())
    std::printf("%s: %d functions, %d fitting functions, %d processes\n", name.c_str(), n, nf,
                mp_nodes());
  for (int k : {1, 5, 10, 20}) {
    for (const char* t : {"Coulomb-type Integrals", "Numerical Integration"}) timer(t, '0');
    const cost c =
        best_of(3, [&] { quietly([&] { resp_kernel_fit(r, f, 1e-10, 0, 1, k, 1, &cache); }); });
    // The timers hold the CPU seconds of all processes over the three calls.
    const double integrals = timer("Coulomb-type Integrals", 't') / 3;
    const double grid = timer("Numerical Integration", 't') / 3;
    if (k == 1) one = c.cpu, grid_one = grid;
    if (mp_master())
      std::printf("  resp_kernel_fit k = %2d: %8.3f s wall, %8.3f s CPU (largest process), "
                  "%5.2f x the CPU of k = 1; CPU of all processes: three-index %7.3f s, grid "
                  "%7.3f s (%5.2f x k = 1)\n",
                  k, c.wall, c.cpu, c.cpu / one, integrals, grid, grid / grid_one);
  }
  std::fflush(stdout);
  dic_close();
}

} // namespace
} // namespace molvane

int main(int argc, char** argv) {
  using namespace molvane;
  mp_init(&argc, &argv);
  mem_init(std::int64_t{2048} << 20);
  const std::string xyz = argc > 1 ? argv[1] : std::string(MOLVANE_BENCH_DATA) + "/caffeine.xyz";
  std::string name = xyz.substr(xyz.find_last_of('/') + 1);
  name = name.substr(0, name.find('.'));
  figure(name, xyz);
  mp_finalize();
  return 0;
}
