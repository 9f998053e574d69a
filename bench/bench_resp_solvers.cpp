// The subspace eigensolver against a plain read of its records: one call of
// resp_subspace_eigen with 10 new vectors on a subspace of n trial vectors of
// length L (10 roots, 10 vectors held at once), against reading the n trial
// and n product vectors once; then a whole Davidson solve (10 roots of a
// diagonally dominant operator, diagonal 1..L plus a rank-4 coupling, products
// by the bench) with its time and the solver's share of it.
//
//   mpiexec.mpich -n 1 build/bench/bench_resp_solvers [L] [n] [scratch directory]
//
// Defaults: L = 1000000, n = 100, TMPDIR (else /tmp); the store takes 16 n L
// bytes on disk (1.6 GB at the defaults), then as much memory.
//
// The plain read takes the bytes the call cannot do without: each trial and
// product vector once. The call's own passes read more (the trial vectors for
// the new rows of the subspace matrix, with the products for the Ritz vectors
// and residuals, and again to project the new directions): the store's read
// counter gives those bytes beside the times, and the processor seconds of the
// call show its arithmetic apart from waiting on a loaded machine or the disk.
//
// Both are timed in alternated pairs (the read first in even pairs, the call
// first in odd ones, so that a change of load between the two halves of a pair
// falls on either side alike): three pairs with the records in the page cache
// (as they sit after being written on a machine with room to spare), then three
// cold, the store's files dropped from the page cache before each timed pass
// (written back, then POSIX_FADV_DONTNEED on every open file of the store), so
// that the read and the eigen call both stream from the disk as they do when
// the records outgrow the memory; then three with the records in a store held
// in memory, whose reads are plain copies: there the call's arithmetic and
// copies are left without the file system's costs, which shows how much of
// the call the store accounts for. Each pair prints its own line; on a loaded
// machine the spread of the pairs is part of the figure.
#include "linalg/vec.h"
#include "properties/resp_solvers.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace molvane;

namespace {

double now() {
  return mp_wall_time();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Column k of U: u_k(i) = sin(0.7 (k + 1) (i + 1)), a formula that
// bench_resp_davidson.py repeats for psi4's solver.
void coupling_columns(std::vector<double>& u, std::int64_t L) {
  for (int k = 0; k < 4; ++k)
    for (std::int64_t i = 0; i < L; ++i) u[k * L + i] = std::sin(0.7 * (k + 1) * double(i + 1));
}

// y = (diag(1..L) + 0.01 U U^T) x, U of 4 columns.
void apply(const std::vector<double>& u, const double* x, double* y, std::int64_t L) {
  for (std::int64_t i = 0; i < L; ++i) y[i] = double(i + 1) * x[i];
  for (int k = 0; k < 4; ++k) {
    const double s = 0.01 * vec_dot(u.data() + k * L, x, L);
    vec_axpy(y, u.data() + k * L, s, L);
  }
}

// Drops every file this process holds open under `dir` from the page cache
// (the store unlinks its files after opening them, so they are found through
// /proc/self/fd).
void drop_store_pages(const std::string& dir) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  while (const dirent* e = readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char link[300], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::strncmp(target, dir.c_str(), dir.size()) != 0) continue;
    const int fd = std::atoi(e->d_name);
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  closedir(fds);
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  const std::int64_t L = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int n = argc > 2 ? std::atoi(argv[2]) : 100;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = argc > 3 ? argv[3] : (tmp && *tmp ? tmp : "/tmp");
  mem_init(std::int64_t{24} * L * 8 + (std::int64_t{64} << 20));
  const std::int64_t v = 8 * L;
  // The records of the call, the same values in every store.
  const auto write_records = [&] {
    dic_alloc("b", v * (n + 10));
    dic_alloc("p", v * n);
    dic_alloc("x", v * 10);
    dic_alloc("d", v);
    dic_alloc("g", 8 * std::int64_t(n + 10) * (n + 11) / 2);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> uni(-1, 1);
    std::vector<double> w(L);
    for (int k = 0; k < n; ++k) {
      for (double& x : w) x = uni(rng);
      vec_scale(w.data(), 1 / std::sqrt(vec_dot(w.data(), w.data(), L)), L);
      dic_write("b", k * v, w.data(), v);
      dic_write("p", k * v, w.data(), v);
    }
    for (std::int64_t i = 0; i < L; ++i) w[i] = double(i + 1);
    dic_write("d", 0, w.data(), v);
    std::vector<double> g(std::int64_t(n) * (n + 1) / 2, 0.0);
    for (int j = 0; j < n - 10; ++j) g[std::int64_t(j) * (j + 1) / 2 + j] = 1.0 + j;
    dic_write("g", 0, g.data(), 8 * std::int64_t(g.size()));
  };
  const std::int64_t store_bytes = 16 * n * L + 8 * 21 * L;
  dic_open(dir, 1 + store_bytes / (std::int64_t{1} << 30));
  write_records();
  // The plain read: every trial and product vector once.
  double read_cpu = 0; // processor seconds of the last plain read (user and system)
  const auto plain_read = [&] {
    std::vector<double> w(L);
    const double t0 = now(), c0 = cpu_seconds();
    for (int k = 0; k < n; ++k)
      dic_read("b", k * v, w.data(), v), dic_read("p", k * v, w.data(), v);
    read_cpu = cpu_seconds() - c0;
    return now() - t0;
  };
  std::vector<double> values(10), rn(10);
  double cpu_s = 0;   // processor seconds of the last eigen call (user and system)
  double read_gb = 0; // bytes the last eigen call read from the store
  const auto eigen_call = [&] {
    int m_old = n - 10, m_new = 10;
    const std::int32_t kb0 = dic_usage().read_kb;
    const double t0 = now(), c0 = cpu_seconds();
    resp_subspace_eigen("x", "b", "p", "d", "g", values, rn, 1e-30, m_old, m_new, L, 10, 10, 1);
    cpu_s = cpu_seconds() - c0;
    read_gb = 1024.0 * (dic_usage().read_kb - kb0) / 1e9;
    return now() - t0;
  };
  const double gb = 2.0 * n * v / 1e9;
  // The call's multiply-adds, two flops each: the 10 new rows of the subspace
  // matrix (n L each), then for the 10 roots the Ritz vectors, the residuals,
  // their overlaps with the trial vectors and the projection (n L each).
  const double gflop = 2.0 * double(L) * n * (10 + 4 * 10) / 1e9;
  const auto report = [&](const char* how, int pair, double read_s, double solve_s) {
    std::printf(" L = %lld, subspace %d, %s, pair %d: plain read of %.2f GB %.3f s (%.2f GB/s, "
                "processor %.3f s); one eigen call %.3f s (%.2f GB/s of the same bytes, processor "
                "%.3f s, %.2f GB read in its passes, %.1f GFlop/s of processor time), ratio %.2f\n",
                static_cast<long long>(L), n, how, pair, gb, read_s, gb / read_s, read_cpu, solve_s,
                gb / solve_s, cpu_s, read_gb, gflop / cpu_s, solve_s / read_s);
    std::fflush(stdout);
  };
  // where: 0 page cache, 1 disk, 2 a store in memory.
  const auto pairs = [&](int where) {
    for (int pair = 0; pair < 3; ++pair) {
      const auto timed = [&](auto pass) {
        if (where == 1) drop_store_pages(dir);
        return pass();
      };
      double read_s = 0, solve_s = 0;
      if (pair % 2 == 0) {
        read_s = timed(plain_read);
        solve_s = timed(eigen_call);
      } else {
        solve_s = timed(eigen_call);
        read_s = timed(plain_read);
      }
      report(where == 0   ? "records in the page cache"
             : where == 1 ? "records read from the disk"
                          : "records in a store in memory",
             pair, read_s, solve_s);
    }
  };
  pairs(0);
  pairs(1);
  dic_close();
  // The same call on a store in memory: its reads are copies without the file system, the
  // arithmetic and the copies are left.
  dic_open(dir, -(1 + store_bytes / (std::int64_t{1} << 20)));
  write_records();
  pairs(2);
  dic_close();

  // A whole Davidson solve on L / 10 elements.
  const std::int64_t l = std::max<std::int64_t>(L / 10, 1000);
  dic_open(dir, 2);
  const std::int64_t w8 = 8 * l;
  const int limit = 200;
  dic_alloc("b", w8 * limit);
  dic_alloc("p", w8 * limit);
  dic_alloc("x", w8 * 10);
  dic_alloc("d", w8);
  dic_alloc("g", 8 * std::int64_t(limit) * (limit + 1) / 2);
  dic_alloc("e", 8 * (l + 1));
  std::vector<double> u(4 * l), e(l + 1, 0.0), x(l), y(l);
  coupling_columns(u, l);
  for (std::int64_t i = 0; i < l; ++i) e[i + 1] = double(i + 1);
  dic_write("e", 0, e.data(), 8 * (l + 1));
  const double t0 = now();
  resp_initial_vectors("b", "d", "e", "e", 0, 1, 1, static_cast<int>(l), 0, true, 10, false);
  int m_old = 0, m_new = 10, iterations = 0;
  double in_solver = 0;
  while (m_new > 0 && m_old + m_new <= limit) {
    for (int k = m_old; k < m_old + m_new; ++k) {
      dic_read("b", k * w8, x.data(), w8);
      apply(u, x.data(), y.data(), l);
      dic_write("p", k * w8, y.data(), w8);
    }
    const double t1 = now();
    resp_subspace_eigen("x", "b", "p", "d", "g", values, rn, 1e-6, m_old, m_new, l, 10, 10, 1);
    in_solver += now() - t1;
    ++iterations;
  }
  const double total = now() - t0;
  std::printf(" Davidson, L = %lld, 10 roots to 1e-6: %d iterations, %d vectors, %.3f s, solver "
              "%.0f %%, lowest %.10f\n",
              static_cast<long long>(l), iterations, m_old, total, 100 * in_solver / total,
              values[0]);
  dic_close();
  mp_finalize();
  return 0;
}
