// The two-electron integral step on P processes, against libint2 on the same screened quartets.
//
// Usage: mpiexec -n P bench_two_electron [MOLECULE.xyz BASIS.in [general]]...
//        (default: water/cc-pVTZ, benzene/cc-pVDZ, caffeine/cc-pVDZ from bench/data, each as
//        listed (eri_store_prim) and declared "general" (eri_store_shells))
//
// Every node keeps its record in scratch files under $TMPDIR (default /tmp). The step runs with
// the program's default threshold 1e-10. Printed per molecule and writer: the wall time of the
// step (estimates, plan and writer), the stored integrals, integrals per second per process,
// MB/s written over all nodes, the sparsity, the balance (largest over smallest node total of
// stored values; "idle" when a node got no bra pair), and for eri_store_prim the share of the
// writer's time that building the primitive-pair lists would take without the writer's list
// cache, i.e. the ket lists rebuilt for every bra atom pair (the builds timed alone on every
// node, largest share printed). A step of less than a second is repeated and timed per run.
// libint2 then computes, on node 0 alone, every unique shell quartet that passes the same
// estimate screen Q(ij) Q(kl) > tau (segmented copies of the shells, precision tau / (8 Qmax)),
// and its rate in integrals (elements of those quartets) per CPU second is printed beside ours.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/eri_writers.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <libint2.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace molvane;

namespace {

constexpr double tau = 1e-10;

using bench::cpu_seconds;

using bench::xyz_molecule;

// Node 0: saves the molecule and the basis of `path` (declared general on request).
void save_system(const xyz_molecule& m, const std::string& path, bool general) {
  if (!mp_master()) return;
  pool_ptr<molecule> mol = bench::molecule_record(m);
  mol_save("Molecule", *mol);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (general) s.insert(s.find("$basis\n") + 7, " type = general\n");
  char name[] = "/tmp/molvane_bench_basisXXXXXX";
  const int fd = mkstemp(name);
  if (write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::exit(1);
  close(fd);
  bench::quietly([&] {
    pool_ptr<basis_record> b = basis_setup(name, "basis", *mol, 0, 0, 0);
    basis_save("Basis", *b);
  });
  unlink(name);
}

// libint2 shells with the program's functions (coefficients of normalised primitives).
std::vector<libint2::Shell> libint_shells(const basis_record& basis) {
  std::vector<libint2::Shell> shells;
  for (int s = 0; s < basis.shells; ++s) {
    const shell_record& r = basis.shell[s];
    libint2::svector<double> e, c;
    for (int i = 0; i < r.n; ++i) {
      e.push_back(r.exponent[i]);
      c.push_back(r.coef[0][i] * std::pow(2 * r.exponent[i], -(2 * r.l + 3) / 4.0));
    }
    const double* p = basis.positions + 3 * r.atom;
    shells.emplace_back(e, libint2::svector<libint2::Shell::Contraction>{{r.l, true, c}},
                        std::array<double, 3>{p[0], p[1], p[2]});
  }
  return shells;
}

// libint2 over the unique quartets passing the estimate screen: integrals per CPU second.
double libint_rate(const basis_record& basis, const std::vector<double>& Q, long long* count) {
  libint2::initialize();
  const std::vector<libint2::Shell> shells = libint_shells(basis);
  int nprim = 1;
  for (const auto& s : shells) nprim = std::max(nprim, int(s.nprim()));
  libint2::Engine engine(libint2::Operator::coulomb, nprim, basis.lmax, 0);
  engine.set_precision(eri_pair_threshold(tau, eri_estimates_largest(Q)));
  const auto& buf = engine.results();
  double sink = 0;
  long long n = 0;
  int runs = 0;
  const double t0 = cpu_seconds();
  do { // repeated until a second has passed, as the step
    ++runs;
    for (int i = 0; i < basis.shells; ++i)
      for (int j = 0; j <= i; ++j) {
        const double qij = Q[eri_pair_index(i, j)];
        const std::int64_t ij = eri_pair_index(i, j);
        for (int k = 0; k <= i; ++k)
          for (int l = 0; l <= k && eri_pair_index(k, l) <= ij; ++l) {
            if (!(qij * Q[eri_pair_index(k, l)] > tau)) continue;
            engine.compute(shells[i], shells[j], shells[k], shells[l]);
            const std::size_t size =
                shells[i].size() * shells[j].size() * shells[k].size() * shells[l].size();
            n += static_cast<long long>(size);
            if (buf[0]) sink += buf[0][0];
          }
      }
  } while (cpu_seconds() - t0 < 1);
  const double t = cpu_seconds() - t0;
  libint2::finalize();
  if (sink == 12345.678) std::printf("\n");
  *count = n / runs;
  return n / t;
}

// The list builds of eri_store_prim on this node, timed alone (CPU seconds).
double prim_list_seconds(const basis_record& basis, const eri_plan& plan, double tau_p) {
  const double t0 = cpu_seconds();
  auto build = [&](int lower, int upper) {
    prim_pair_record** starts = nullptr;
    int* counts = nullptr;
    const double* pl = basis.positions + 3 * lower;
    const double* pu = basis.positions + 3 * upper;
    pair_lists_by_contraction(&starts, &counts, *basis.atom_block[lower], *basis.atom_block[upper],
                              pl, pu, 0, 1, tau_p);
    pair_hermite_coefs(starts, *basis.atom_block[lower], *basis.atom_block[upper], pl, pu);
    return starts;
  };
  for (int a = 0; a < basis.atoms; ++a)
    for (int b = 0; b <= a; ++b) {
      if (plan.node[eri_pair_index(a, b)] != mp_node()) continue;
      prim_pair_record** bra = build(b, a);
      for (int c = 0; c <= a; ++c)
        for (int d = 0; d <= c; ++d) {
          if (c == a && d > b) break;
          if (!plan.ket[eri_pair_index(c, d)]) continue;
          mem_free(build(d, c));
        }
      mem_free(bra);
    }
  return cpu_seconds() - t0;
}

struct run_figures {
  double wall, writer_cpu;
  long long blocks, values;
  double balance, sparsity;
};

void bench_one(const std::string& xyz, const std::string& basis_path, bool general) {
  const xyz_molecule m = bench::read_xyz(xyz, "bench_two_electron", bench::bohr_2014);
  save_system(m, basis_path, general);
  pool_ptr<molecule> mol(mol_load(true, "Molecule"));
  pool_ptr<basis_record> basis(basis_load(true, "Basis", *mol));
  if (mp_master())
    std::printf("\n%s, %s%s\n", xyz.c_str(), basis_path.c_str(),
                general ? ", declared general" : "");
  const int nodes = mp_nodes();

  // The step, timed on the wall clock; its own lines are printed as usual. A step of less than
  // a second is repeated (the first run then only warms up tables and pool pages) until the
  // repeats take a second; the figures are per run.
  auto step = [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); };
  mp_barrier();
  double w0 = mp_wall_time(), c0 = cpu_seconds();
  step();
  double cpu = cpu_seconds() - c0;
  mp_barrier();
  double wall = mp_wall_time() - w0;
  int repeats = wall < 1 ? static_cast<int>(std::ceil(1 / std::max(wall, 1e-3))) : 0;
  mp(&repeats, 1, mp_int, 0, 'b');
  if (repeats > 0) {
    mp_barrier();
    w0 = mp_wall_time(), c0 = cpu_seconds();
    for (int r = 0; r < repeats; ++r) {
      dic_free("VNNNN");
      step();
    }
    cpu = (cpu_seconds() - c0) / repeats;
    mp_barrier();
    wall = (mp_wall_time() - w0) / repeats;
  }

  const eri_record_header h = eri_record_read_header("VNNNN");
  std::vector<long long> mine(2 * static_cast<std::size_t>(nodes) + 2, 0);
  mine[2 * mp_node()] = h.blocks;
  mine[2 * mp_node() + 1] = h.values;
  mp(mine.data(), static_cast<std::int64_t>(mine.size()), mp_int64, 0, '+');
  mp(&cpu, 1, mp_double, 0, '+');

  // Share of the list builds in eri_store_prim.
  double share = 0;
  std::vector<double> Q(std::size_t(basis->shells) * (basis->shells + 1) / 2);
  eri_pair_estimates(*basis, Q, tau);
  mp(Q.data(), static_cast<std::int64_t>(Q.size()), mp_double, 0, 'b');
  if (!general) {
    eri_plan plan(basis->atoms);
    eri_counts counts(nodes);
    const std::vector<std::int32_t> groups = eri_atom_groups(*basis);
    eri_quartet_plan(Q, {basis->shell_first_block, std::size_t(basis->shells) + 1}, groups, 1, tau,
                     plan, counts);
    const double lists =
        prim_list_seconds(*basis, plan, eri_pair_threshold(tau, eri_estimates_largest(Q)));
    std::vector<double> t(static_cast<std::size_t>(nodes), 0.0);
    t[mp_node()] = lists;
    mp(t.data(), nodes, mp_double, 0, '+');
    if (mp_master()) share = *std::max_element(t.begin(), t.end()) / (cpu / nodes);
  }
  dic_free("VNNNN");
  if (mp_master()) {
    dic_free("QNN");
    dic_free("Basis");
    dic_free("Molecule");
  }

  long long libint_count = 0;
  double libint = 0;
  if (mp_master()) libint = libint_rate(*basis, Q, &libint_count);
  mp_barrier();

  if (mp_master()) {
    long long blocks = 0, values = 0, lo = -1, hi = 0;
    for (int k = 0; k < nodes; ++k) {
      blocks += mine[2 * k];
      values += mine[2 * k + 1];
      lo = lo < 0 ? mine[2 * k + 1] : std::min(lo, mine[2 * k + 1]);
      hi = std::max(hi, mine[2 * k + 1]);
    }
    char balance_text[32] = "idle";
    if (lo > 0) std::snprintf(balance_text, sizeof balance_text, "%6.4f", double(hi) / double(lo));
    const std::string balance = balance_text;
    const double P = 0.5 * basis->nbasis * (basis->nbasis + 1.0);
    const double mb = 8.0 * (blocks + values) / 1048576.0;
    const double rate = values / wall / nodes, rate_cpu = values / cpu;
    std::string name = xyz.substr(xyz.find_last_of('/') + 1);
    name += general ? " general" : "";
    std::printf("\n%-24s N %4d  P %d  %-10s wall %8.3f s  stored %11lld  %7.2f M/s per process"
                "  %8.1f MB/s  sparsity %5.2f  balance %s\n",
                name.c_str(), basis->nbasis, nodes, general ? "shells" : "prim", wall, values,
                rate / 1e6, mb / wall, 0.5 * P * (P + 1) / values, balance.c_str());
    std::printf("%-24s libint2 (1 process) %7.2f M/s on %lld screened integrals; ours / libint2 "
                "per process %5.2f (wall), %5.2f (CPU: %.2f M/s)",
                "", libint / 1e6, libint_count, rate / libint, rate_cpu / libint, rate_cpu / 1e6);
    if (!general)
      std::printf("; uncached list builds %4.1f %% of the writer's CPU time", 100 * share);
    std::printf("\n\n");
    std::fflush(stdout);
  }
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  bench::open_scratch_store();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    const std::string d = MOLVANE_MOLECULES, b = MOLVANE_BASIS;
    args = {
        d + "/h2o.xyz",      b + "/cc-pvtz.in", d + "/h2o.xyz",      b + "/cc-pvtz.in", "general",
        d + "/benzene.xyz",  b + "/cc-pvdz.in", d + "/benzene.xyz",  b + "/cc-pvdz.in", "general",
        d + "/caffeine.xyz", b + "/cc-pvdz.in", d + "/caffeine.xyz", b + "/cc-pvdz.in", "general"};
  }
  for (std::size_t i = 0; i + 1 < args.size();) {
    const bool general = i + 2 < args.size() && args[i + 2] == "general";
    bench_one(args[i], args[i + 1], general);
    i += general ? 3 : 2;
  }
  dic_close();
  mp_finalize();
  return 0;
}
