// The AO-to-MO transformation of the correlated methods on P processes, with the MP2 energy from
// its records, one pass of the AO particle ladder and the MO ladder on the same amplitudes.
//
// Usage: mpiexec -n P bench_motrans [MOLECULE.xyz BASIS.in OCCUPIED CORE]...
//        mpiexec -n P bench_motrans --open [MOLECULE.xyz BASIS.in ALPHA BETA CORE]...
//        bench_motrans [--open] --sizes NODES [...]
// (default: benzene/cc-pVDZ from bench/data, 21 doubly occupied orbitals, 6 frozen; with --open
// the radical cation, 21 alpha and 20 beta electrons, 6 frozen)
//
// For each structure: the stored record (threshold 1e-14) and a Hartree-Fock SCF from the
// core-Hamiltonian guess (orbital gradient 1e-10: the MP2 energy follows an orbital error to
// first order; unrestricted with --open); then, on the wall
// clock with all nodes starting and ending together, with the CPU seconds of the busiest node:
//   motrans_closed level 3   singles on (CCSD's records without ci.Rvvvv), print level 2: every
//                            step timer " time: integral transformation (..|..)" is printed
//   motrans_closed level 4   the same with the four-virtual records
//   MP2 sum                  E(2) from ci.Rvvoo, ci.eo and ci.ev, each node over its rows
//   AO ladder                pair-symmetric doubles T (ci.Tvvoo) to AO pair blocks, one
//                            corr_ladder_stored_integrals over the No(No+1)/2 pairs (triangular),
//                            back-transform; each step timed
//   MO ladder                cc_term_XabcdYcdij on ci.Rvvvv and the same T, then cc_term_Xbaji;
//                            the largest difference from the AO chain's result is printed
// With --open: motrans_open at level 4 (every step timer printed) and the UMP2 sum from the
// spin blocks ci.Rvvooaa, ci.Rvvoobb (antisymmetrised) and ci.Rvvooab.
// Each block of the transformation's own report starts with a line "-- <what>". At the end one
// line per process: its pool high-water mark, its record store high-water mark and its peak
// resident size.
//
// The records the transformation and the ladder need go on each node's record store, in the
// scratch directory ($TMPDIR, default /tmp) with the program's share of its free space; a store
// that cannot hold them stops before the first of them with the message of the store's room
// check. --sizes NODES prints, without an SCF, what the records need on NODES processes (the
// busiest process and all together) and the size bound of the stored integrals, so that
// bench_motrans.py can refuse a run the scratch file system has no room for.
//
// bench_motrans.py runs it on 1, 2, 4 and 8 processes beside psi4's conventional MP2 on as many
// threads.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/records/dist_record.h"
#include "correlation/transform/corr_ladder.h"
#include "correlation/transform/motrans.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace molvane;

namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// A distributed record as alloc_dist_record takes it (K = 1).
struct record_shape {
  std::string name;
  int P, Q, B, R;
};

// The Fock blocks and orbital energies (master-only, n x n at most) and the records of
// motrans_closed at level 4 with singles, in the order a front end creates them.
std::vector<record_shape> closed_records(int n, int no, int nv) {
  std::vector<record_shape> r;
  for (const char* name : {"ci.Fnc", "ci.Fno", "ci.Fnv", "ci.Fcc", "ci.Foc", "ci.Fvc", "ci.Foo",
                           "ci.Fvo", "ci.Fvv", "ci.ec", "ci.eo", "ci.ev"})
    r.push_back({name, n, n, 1, 0});
  r.push_back({"ci.Rnnno", n, -1, n, no});
  r.push_back({"ci.Rnnnv", n, -1, n, nv});
  r.push_back({"ci.Rnnoo", n, n, no, no});
  r.push_back({"ci.Rnono", n, -1, no, no});
  r.push_back({"ci.Rnvno", n, -1, nv, no});
  r.push_back({"ci.Rnvnv", n, -1, nv, nv});
  r.push_back({"ci.Rnooo", n, no, no, no});
  r.push_back({"ci.Rnvoo", n, nv, no, no});
  r.push_back({"ci.Rnovo", n, nv, no, no});
  r.push_back({"ci.Rnvvo", n, nv, nv, no});
  r.push_back({"ci.Rnvvv", n, nv, nv, nv});
  r.push_back({"ci.Roooo", no, no, no, no});
  r.push_back({"ci.Rvooo", nv, no, no, no});
  r.push_back({"ci.Rvvoo", nv, nv, no, no});
  r.push_back({"ci.Rvovo", nv, nv, no, no});
  r.push_back({"ci.Rvvvo", nv, nv, nv, no});
  r.push_back({"ci.Rvvvv", nv, nv, nv, nv});
  // The ladders: the amplitudes, their AO pair blocks in and out, the two results.
  r.push_back({"ci.Tvvoo", nv, nv, no, no});
  r.push_back({"ci.Tnnoo", n, n, no, no});
  r.push_back({"ci.Ynnoo", n, n, no, no});
  r.push_back({"ci.Zvvoo", nv, nv, no, no});
  r.push_back({"ci.Gvvoo", nv, nv, no, no});
  return r;
}

// The Fock blocks and the 28 half-transformed and 21 MO records of motrans_open at level 4.
// "ci.R" p q r s x y: p and r of spin x, q and s of spin y; one row per s.
std::vector<record_shape> open_records(int n, const int no[2], const int nv[2]) {
  std::vector<record_shape> r;
  const char* letter[] = {"a", "b"};
  for (int s = 0; s < 2; ++s) {
    const std::string L = letter[s];
    for (const char* name : {"ci.Fno", "ci.Fnv", "ci.Foo", "ci.Fvo", "ci.Fvv", "ci.eo", "ci.ev"})
      r.push_back({name + L, n, n, 1, 0});
    r.push_back({"ci.Rnnno" + L, n, -1, n, no[s]});
    r.push_back({"ci.Rnnnv" + L, n, -1, n, nv[s]});
    r.push_back({"ci.Rnono" + L, n, -1, no[s], no[s]});
    r.push_back({"ci.Rnvno" + L, n, -1, nv[s], no[s]});
    r.push_back({"ci.Rnvnv" + L, n, -1, nv[s], nv[s]});
  }
  for (int X = 0; X < 2; ++X)
    for (int Y = 0; Y < 2; ++Y) {
      const std::string xy = std::string(letter[X]) + letter[Y];
      const int nox = no[X], nvx = nv[X], noy = no[Y], nvy = nv[Y];
      r.push_back({"ci.Rnooo" + xy, n, noy, nox, noy});
      r.push_back({"ci.Rnovo" + xy, n, nvx, noy, noy});
      r.push_back({"ci.Rnvvo" + xy, n, nvy, nvx, noy});
      r.push_back({"ci.Rvooo" + xy, nvx, noy, nox, noy});
      r.push_back({"ci.Rvovo" + xy, nvx, nvx, noy, noy});
      r.push_back({"ci.Rvvvo" + xy, nvx, nvy, nvx, noy});
      if (X == 1 && Y == 0) continue;
      r.push_back({"ci.Rnvoo" + xy, n, nvy, nox, noy});
      r.push_back({"ci.Rnvvv" + xy, n, nvy, nvx, nvy});
      r.push_back({"ci.Roooo" + xy, nox, noy, nox, noy});
      r.push_back({"ci.Rvvoo" + xy, nvx, nvy, nox, noy});
      r.push_back({"ci.Rvvvv" + xy, nvx, nvy, nvx, nvy});
    }
  return r;
}

i64 record_bytes(const std::vector<record_shape>& records, int nodes, int node) {
  i64 sum = 0;
  for (const record_shape& r : records)
    sum += dist_record_shape(r.P, r.Q, r.B, r.R, 1, nodes, node).bytes();
  return sum;
}

// Stops cleanly, with the store's message (naming the largest record), when this node's store
// cannot hold the records; then creates them.
void alloc_records(const std::vector<record_shape>& records, const char* what) {
  const auto largest = std::max_element(records.begin(), records.end(),
                                        [](const record_shape& a, const record_shape& b) {
                                          return record_bytes({a}, 1, 0) < record_bytes({b}, 1, 0);
                                        });
  dic_check_room(largest->name, record_bytes(records, mp_nodes(), mp_node()), what, "");
  for (const record_shape& r : records) alloc_dist_record(r.name, r.P, r.Q, r.B, r.R, 1);
}

// Calls f(j, row) for each row j of the R rows of w doubles this node owns, and writes the row
// back.
void fill_rows(const char* name, i64 w, int R, const std::function<void(int, vec&)>& f) {
  vec row(w);
  for (int j = mp_node(); j < R; j += mp_nodes()) {
    f(j, row);
    dic_write(name, (j / mp_nodes()) * w * 8, row.data(), w * 8);
  }
}

// Node 0's vector of `count` doubles, broadcast.
vec shared_vector(const std::string& name, int count) {
  vec v(count);
  if (mp_master()) dic_read(name, 0, v.data(), 8 * i64{count});
  mp_bcast(v.data(), count);
  return v;
}

// E(2) from ci.Rvvoo (row j: (b i|a j) at (i Nv + a) Nv + b), each node over its rows.
double mp2_sum(int no, int nv) {
  const vec eo = shared_vector("ci.eo", no), ev = shared_vector("ci.ev", nv);
  const i64 row = i64{no} * nv * nv;
  vec r(row);
  double e = 0;
  for (int j = mp_node(); j < no; j += mp_nodes()) {
    dic_read("ci.Rvvoo", (j / mp_nodes()) * row * 8, r.data(), row * 8);
    for (int i = 0; i < no; ++i)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          const double k = r[(i64{i} * nv + b) * nv + a]; // (a i|b j)
          const double x = r[(i64{i} * nv + a) * nv + b]; // (b i|a j) = (a j|b i)
          e += k * (2 * k - x) / (ev[a] + ev[b] - eo[i] - eo[j]);
        }
  }
  mp(&e, 1, mp_double, 0, '+');
  return -e;
}

// The UMP2 energy from the spin blocks of motrans_open: e[0] aa and e[1] bb, 1/4 sum
// <ij||ab>^2 / D over the antisymmetrised ci.Rvvooaa and ci.Rvvoobb, e[2] ab, sum (ai|bj)^2 / D
// over ci.Rvvooab (row j of spin y: [i (x)][a (y)][b (x)]); each node over its rows.
void ump2_sum(const int no[2], const int nv[2], double e[3]) {
  const vec eo[2] = {shared_vector("ci.eoa", no[0]), shared_vector("ci.eob", no[1])};
  const vec ev[2] = {shared_vector("ci.eva", nv[0]), shared_vector("ci.evb", nv[1])};
  const char* name[] = {"ci.Rvvooaa", "ci.Rvvoobb", "ci.Rvvooab"};
  for (int k = 0; k < 3; ++k) {
    const int X = k == 1 ? 1 : 0, Y = k == 0 ? 0 : 1;
    const double w = k < 2 ? 0.25 : 1.0;
    const i64 row = i64{no[X]} * nv[Y] * nv[X];
    vec r(row);
    e[k] = 0;
    for (int j = mp_node(); j < no[Y]; j += mp_nodes()) {
      dic_read(name[k], (j / mp_nodes()) * row * 8, r.data(), row * 8);
      for (int i = 0; i < no[X]; ++i)
        for (int a = 0; a < nv[Y]; ++a)
          for (int b = 0; b < nv[X]; ++b) {
            const double v = r[(i64{i} * nv[Y] + a) * nv[X] + b];
            e[k] -= w * v * v / (ev[X][b] + ev[Y][a] - eo[X][i] - eo[Y][j]);
          }
    }
  }
  mp(e, 3, mp_double, 0, '+');
}

// Pair-symmetric doubles, T[j][i][b][a] = T[i][j][a][b], the same on every process count.
double amplitude(int j, int i, int b, int a, int no, int nv) {
  if (j < i || (j == i && b < a)) return amplitude(i, j, a, b, no, nv);
  const double k = ((double(j) * no + i) * nv + b) * nv + a;
  return 0.01 * std::sin(0.37 * k + 1.0);
}

// The largest difference of two row-cyclic records of R rows of w doubles and the largest
// element of the second, over every node.
std::pair<double, double> largest_difference(const char* x, const char* y, i64 w, int R) {
  vec a(w), b(w);
  double d[2] = {0, 0};
  for (int j = mp_node(); j < R; j += mp_nodes()) {
    dic_read(x, (j / mp_nodes()) * w * 8, a.data(), w * 8);
    dic_read(y, (j / mp_nodes()) * w * 8, b.data(), w * 8);
    for (i64 k = 0; k < w; ++k) {
      d[0] = std::max(d[0], std::abs(a[k] - b[k]));
      d[1] = std::max(d[1], std::abs(b[k]));
    }
  }
  mp(d, 2, mp_double, 0, '>');
  return {d[0], d[1]};
}

void print_cost(const char* what, const bench::cost& c) {
  if (mp_master())
    std::printf(" %-28s %9.3f s  (CPU %9.3f s, busiest node)\n", what, c.wall, c.cpu);
}

// Node 0 prints the line that opens a block of the transformation's own report.
void section(const char* what) {
  if (!mp_master()) return;
  std::printf("-- %s\n", what);
  std::fflush(stdout);
}

void report_memory() {
  const int nodes = mp_nodes();
  vec table(3 * static_cast<std::size_t>(nodes), 0.0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  table[3 * mp_node()] = mem_high_water() / 1048576.0;
  table[3 * mp_node() + 1] = dic_usage().high_water_kb / 1024.0;
  table[3 * mp_node() + 2] = usage.ru_maxrss / 1024.0;
  mp(table.data(), static_cast<i64>(table.size()), mp_double, 0, '+');
  if (mp_master())
    for (int k = 0; k < nodes; ++k)
      std::printf(" process %d: pool %8.1f MB, store %8.1f MB, resident %8.1f MB\n", k,
                  table[3 * k], table[3 * k + 1], table[3 * k + 2]);
}

void bench_closed(const std::string& xyz, const std::string& basis_path, int occupied, int nc) {
  const bench::xyz_molecule m = bench::read_xyz(xyz, "bench_motrans", bench::bohr_2014);
  const bench::stored_rhf_result rhf = bench::stored_rhf(m, basis_path, occupied, 1e-10, 1e-14);
  const int n = rhf.n, nodes = mp_nodes();
  const int no = occupied - nc, nv = n - occupied;
  if (mp_master())
    std::printf("\n== %s, %s: %d functions, Nc %d, No %d, Nv %d, %d processes\n SCF energy %.10f\n",
                m.name.c_str(), basis_path.substr(basis_path.find_last_of('/') + 1).c_str(), n, nc,
                no, nv, nodes, rhf.total);
  if (mp_master() && !rhf.converged) std::printf(" SCF not converged\n");

  alloc_records(closed_records(n, no, nv), "the records of motrans_closed and the ladders");
  double e2 = 0;
  section("motrans_closed level 3");
  const bench::cost t3 = bench::measure([&] { motrans_closed({}, n, nc, no, nv, 1, 3, 2); });
  section("motrans_closed level 4");
  const bench::cost t4 = bench::measure([&] { motrans_closed({}, n, nc, no, nv, 1, 4, 2); });
  section("results");
  const bench::cost tmp2 = bench::measure([&] { e2 = mp2_sum(no, nv); });

  // The same amplitudes through the AO chain and through the MO ladder.
  const i64 row = i64{no} * nv * nv;
  fill_rows("ci.Tvvoo", row, no, [&](int j, vec& r) {
    for (int i = 0; i < no; ++i)
      for (int b = 0; b < nv; ++b)
        for (int a = 0; a < nv; ++a) r[(i64{i} * nv + b) * nv + a] = amplitude(j, i, b, a, no, nv);
  });
  for (const char* name : {"ci.Zvvoo", "ci.Gvvoo"})
    fill_rows(name, row, no, [](int, vec& r) { std::fill(r.begin(), r.end(), 0.0); });
  const bench::cost to_ao = bench::measure(
      [&] { rec_transform_pair_blocks("ci.Tvvoo", "ci.Tnnoo", "Ca", n, nc, no, nv); });
  const bench::cost ao = bench::measure(
      [&] { corr_ladder_stored_integrals("ci.Ynnoo", "ci.Tnnoo", "VNNNN", no, no, 1); });
  const bench::cost from_ao = bench::measure(
      [&] { rec_back_transform_pair_blocks("ci.Zvvoo", "ci.Ynnoo", "Ca", n, nc, no, nv); });
  bench::cost mo, exchange;
  bench::quietly([&] {
    mo = bench::measure([&] { cc_term_XabcdYcdij("ci.Gvvoo", "ci.Rvvvv", "ci.Tvvoo", no, nv); });
    exchange = bench::measure([&] { cc_term_Xbaji("ci.Gvvoo", no, nv, 0); });
  });
  const auto [difference, largest] = largest_difference("ci.Zvvoo", "ci.Gvvoo", row, no);

  print_cost("motrans_closed level 3", t3);
  print_cost("motrans_closed level 4", t4);
  print_cost("MP2 sum", tmp2);
  print_cost("level 3 + MP2 sum", t3 + tmp2);
  print_cost("AO pair blocks", to_ao);
  print_cost("AO ladder pass", ao);
  print_cost("AO back-transform", from_ao);
  print_cost("AO chain", to_ao + ao + from_ao);
  print_cost("MO ladder XabcdYcdij", mo);
  print_cost("MO pair exchange Xbaji", exchange);
  if (mp_master()) {
    std::printf(" E(2) = %.12f, total %.12f\n", e2, rhf.total + e2);
    std::printf(" ladder pairs %d; AO ladder pass / MO ladder %.3f, AO chain / MO ladder and "
                "exchange %.3f; results differ by %.1e (largest element %.1e)\n",
                no * (no + 1) / 2, ao.wall / mo.wall,
                (to_ao + ao + from_ao).wall / (mo + exchange).wall, difference, largest);
  }
  report_memory();
  mp_barrier();
}

void bench_open(const std::string& xyz, const std::string& basis_path, int na, int nb, int nc) {
  const bench::xyz_molecule m = bench::read_xyz(xyz, "bench_motrans", bench::bohr_2014);
  const bench::stored_rhf_result uhf = bench::stored_hf(m, basis_path, na, nb, 0, 1e-10, 1e-14);
  const int n = uhf.n, nodes = mp_nodes();
  const int no[2] = {na - nc, nb - nc}, nv[2] = {n - na, n - nb};
  if (mp_master())
    std::printf("\n== %s, %s: %d functions, Nc %d, No %d,%d, Nv %d,%d, %d processes, UHF\n"
                " SCF energy %.10f\n",
                m.name.c_str(), basis_path.substr(basis_path.find_last_of('/') + 1).c_str(), n, nc,
                no[0], no[1], nv[0], nv[1], nodes, uhf.total);
  if (mp_master() && !uhf.converged) std::printf(" SCF not converged\n");
  alloc_records(open_records(n, no, nv), "the level-4 records of motrans_open");
  section("motrans_open level 4");
  const bench::cost t4 =
      bench::measure([&] { motrans_open({}, n, nc, no[0], no[1], nv[0], nv[1], 4); });
  section("results");
  double e[3] = {};
  const bench::cost tmp2 = bench::measure([&] { ump2_sum(no, nv, e); });
  print_cost("motrans_open level 4", t4);
  print_cost("UMP2 sum", tmp2);
  print_cost("level 4 + UMP2 sum", t4 + tmp2);
  if (mp_master())
    std::printf(" E(2) = %.12f, total %.12f (aa %.12f, bb %.12f, ab %.12f)\n", e[0] + e[1] + e[2],
                uhf.total + e[0] + e[1] + e[2], e[0], e[1], e[2]);
  report_memory();
  mp_barrier();
}

// --sizes: the basis of the structure alone, and what the records need on `nodes` processes.
void print_sizes(const std::string& xyz, const std::string& basis_path, bool open, int na, int nb,
                 int nc, int nodes) {
  const bench::xyz_molecule m = bench::read_xyz(xyz, "bench_motrans", bench::bohr_2014);
  const pool_ptr<molecule> mol = bench::closed_shell_record(m);
  const int n = bench::basis_group_record(basis_path, "basis", *mol, "Basis")->nbasis;
  const int no[2] = {na - nc, nb - nc}, nv[2] = {n - na, n - nb};
  const auto records = open ? open_records(n, no, nv) : closed_records(n, no[0], nv[0]);
  i64 most = 0, all = 0;
  for (int k = 0; k < nodes; ++k) {
    const i64 b = record_bytes(records, nodes, k);
    most = std::max(most, b);
    all += b;
  }
  // The stored integrals: at most one 8-byte value per distinct function quartet, and the
  // index words (counted as many again, a generous bound).
  const i64 pairs = i64{n} * (n + 1) / 2;
  const double integrals = 2.0 * 8 * pairs * (pairs + 1) / 2;
  if (mp_master())
    std::printf("sizes %s: %d functions, %d processes: records %.0f bytes on the busiest process,"
                " %.0f bytes in all; stored integrals at most %.0f bytes in all\n",
                m.name.c_str(), n, nodes, double(most), double(all), integrals);
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{3} << 30);
  std::vector<std::string> args(argv + 1, argv + argc);
  bool open = false;
  int sizes = 0;
  while (!args.empty() && args.front().rfind("--", 0) == 0) {
    if (args.front() == "--open") {
      open = true;
      args.erase(args.begin());
    } else if (args.front() == "--sizes" && args.size() > 1) {
      sizes = std::stoi(args[1]);
      args.erase(args.begin(), args.begin() + 2);
    } else {
      if (mp_master()) std::fprintf(stderr, "bench_motrans: unknown option %s\n", args[0].c_str());
      mp_finalize();
      return 1;
    }
  }
  const std::size_t group = open ? 5 : 4;
  if (args.empty()) {
    const std::string d = MOLVANE_MOLECULES, b = MOLVANE_BASIS;
    args = {d + "/benzene.xyz", b + "/cc-pvdz.in", "21", "6"};
    if (open) args.insert(args.begin() + 3, "20");
  }
  bench::open_scratch_store(
      sizes ? 1 : dic_files_for_free_space(bench::scratch_directory(), mp_nodes()));
  for (std::size_t i = 0; i + group <= args.size(); i += group) {
    const int na = std::stoi(args[i + 2]), nb = open ? std::stoi(args[i + 3]) : na;
    const int nc = std::stoi(args[i + group - 1]);
    if (sizes)
      print_sizes(args[i], args[i + 1], open, na, nb, nc, sizes);
    else if (open)
      bench_open(args[i], args[i + 1], na, nb, nc);
    else
      bench_closed(args[i], args[i + 1], na, nc);
  }
  dic_close();
  mp_finalize();
  return 0;
}
