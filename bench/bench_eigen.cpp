// Eigen-solver timings.
//
//   mpiexec.mpich -n 1 build/bench/bench_eigen [max n]        serial against dsyevd
//   mpiexec.mpich -n P build/bench/bench_eigen dist [max n]   node 0 alone, the distributed
//                                                             path and the collective eigen
//   mpiexec.mpich -n P build/bench/bench_eigen ortho [max n]  orthogonalize of n vectors on
//                                                             node 0 alone and distributed
//
// The serial table splits eigen_serial into the reduction, the tridiagonal
// solver and the back-transformation and compares the total with
// single-thread LAPACK dsyevd (values and vectors). Random symmetric
// matrices; a clustered spectrum (many equal eigenvalues) is timed as well.
#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "linalg/tridiag.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/linalg/reference_lapack.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace molvane;

namespace {

std::vector<double> random_packed(int n, unsigned seed, bool clustered) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> p(packed_size(n));
  for (double& x : p) x = u(rng);
  if (clustered) {
    // I + a rank-8 perturbation: n - 8 eigenvalues exactly 1.
    std::vector<double> w(8 * std::size_t(n));
    for (double& x : w) x = u(rng);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = i == j ? 1.0 : 0.0;
        for (int k = 0; k < 8; ++k) s += w[k * std::size_t(n) + i] * w[k * std::size_t(n) + j];
        p[packed_slot(i, j)] = s;
      }
  }
  return p;
}

double dsyevd_time(const std::vector<double>& packed, int n) {
  std::vector<double> a(std::size_t(n) * n), w(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      a[std::size_t(j) * n + i] = a[std::size_t(i) * n + j] = packed[packed_slot(i, j)];
  int lwork = -1, liwork = -1, info = 0, iq = 0;
  double q = 0;
  dsyevd_("V", "L", &n, a.data(), &n, w.data(), &q, &lwork, &iq, &liwork, &info);
  lwork = int(q);
  liwork = iq;
  std::vector<double> work(lwork);
  std::vector<int> iwork(liwork);
  const double t0 = mp_wall_time();
  dsyevd_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, iwork.data(), &liwork, &info);
  return mp_wall_time() - t0;
}

void serial_table(int max_n) {
  openblas_set_num_threads(1);
  std::printf("%6s %9s %9s %9s %9s %9s %10s %7s\n", "n", "reduce", "tridiag", "back", "eigen",
              "dsyevd", "clustered", "ratio");
  for (int n : {200, 500, 1000, 1500, 2000, 3000}) {
    if (n > max_n) break;
    const auto p = random_packed(n, 1, false);
    std::vector<double> a = p, v(std::size_t(n) * n), e(n), d(n), t(n);
    double t0 = mp_wall_time();
    tridiagonalize(a.data(), d.data(), t.data(), n);
    const double t_red = mp_wall_time() - t0;
    t0 = mp_wall_time();
    eigen_tridiagonal(d.data(), t.data(), e.data(), v.data(), n);
    const double t_tri = mp_wall_time() - t0;
    t0 = mp_wall_time();
    back_transform(a.data(), v.data(), n);
    eigen_sort(v.data(), e.data(), n, n, 1);
    const double t_back = mp_wall_time() - t0;
    a = p;
    t0 = mp_wall_time();
    eigen_serial(a.data(), v.data(), e.data(), n);
    const double t_all = mp_wall_time() - t0;
    const double t_ref = dsyevd_time(p, n);
    a = random_packed(n, 2, true);
    t0 = mp_wall_time();
    eigen_serial(a.data(), v.data(), e.data(), n);
    const double t_cl = mp_wall_time() - t0;
    std::printf("%6d %9.3f %9.3f %9.3f %9.3f %9.3f %10.3f %6.2fx\n", n, t_red, t_tri, t_back, t_all,
                t_ref, t_cl, t_all / t_ref);
    std::fflush(stdout);
  }
}

// One decomposition of node 0's packed matrix p of order n on the distributed path: the
// reduction, the tridiagonal solver on node 0 and the back-transformation, whatever the order.
// Returns the wall seconds of the reduction and of the back-transformation in parts.
double distributed_eigen(const std::vector<double>& p, int n, double parts[2]) {
  const bool master = mp_master();
  std::vector<double> a = p, v(master ? std::size_t(n) * n : 0), e(master ? n : 0),
                      dt(master ? 2 * n : 0);
  mp_barrier();
  const double t0 = mp_wall_time();
  tridiagonalize_distributed(a.data(), dt.data(), dt.data() + n, n);
  const double t1 = mp_wall_time();
  if (master) eigen_tridiagonal(dt.data(), dt.data() + n, e.data(), v.data(), n);
  const double t2 = mp_wall_time();
  back_transform_distributed(a.data(), v.data(), n);
  if (master) eigen_sort(v.data(), e.data(), n, n, 1);
  mp_barrier();
  const double t3 = mp_wall_time();
  parts[0] = t1 - t0;
  parts[1] = t3 - t2;
  return t3 - t0;
}

// The collective eigen on P processes, best of two: node 0 alone (eigen_serial, the other nodes
// waiting), the distributed path with its reduction and back-transformation, and eigen itself
// (the path the program takes at this order).
void distributed_table(int max_n) {
  if (mp_master())
    std::printf("nodes=%d\n%6s %9s %9s %9s %9s %9s\n", mp_nodes(), "n", "serial", "distrib",
                "reduce", "back", "eigen");
  for (int n : {300, 600, 900, 1000, 1200, 1500, 2000, 3000}) {
    if (n > max_n) break;
    const bool master = mp_master();
    std::vector<double> p = master ? random_packed(n, 1, false) : std::vector<double>();
    double best[3] = {1e300, 1e300, 1e300}, parts[2] = {0, 0}, best_parts[2] = {0, 0};
    for (int repeat = 0; repeat < 2; ++repeat) {
      std::vector<double> a = p, v(master ? std::size_t(n) * n : 0), e(master ? n : 0);
      mp_barrier();
      double t0 = mp_wall_time();
      if (master) eigen_serial(a.data(), v.data(), e.data(), n);
      mp_barrier();
      best[0] = std::min(best[0], mp_wall_time() - t0);
      const double t = distributed_eigen(p, n, parts);
      if (t < best[1]) {
        best[1] = t;
        best_parts[0] = parts[0];
        best_parts[1] = parts[1];
      }
      a = p;
      mp_barrier();
      t0 = mp_wall_time();
      eigen(a.data(), v.data(), e.data(), n);
      mp_barrier();
      best[2] = std::min(best[2], mp_wall_time() - t0);
    }
    if (master)
      std::printf("%6d %9.3f %9.3f %9.3f %9.3f %9.3f\n", n, best[0], best[1], best_parts[0],
                  best_parts[1], best[2]);
    std::fflush(stdout);
  }
}

// orthogonalize of n vectors of n components (a random, well-conditioned set in a metric near
// the identity), best of three, node 0 alone and distributed; the path the program takes.
void ortho_table(int max_n) {
  if (mp_master())
    std::printf("nodes=%d\n%6s %10s %12s  %s\n", mp_nodes(), "n", "serial s", "distributed s",
                "chosen");
  for (int n : {100, 200, 400, 622, 1000, 1500, 2000, 3000}) {
    if (n > max_n) break;
    std::vector<double> S, V;
    if (mp_master()) {
      std::mt19937_64 rng(3);
      std::uniform_real_distribution<double> u(-1, 1);
      S.resize(packed_size(n));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) S[packed_slot(i, j)] = i == j ? 1.0 : 0.3 * u(rng) / n;
      V.resize(std::size_t(n) * n);
      for (double& x : V) x = u(rng);
    }
    double best[2] = {1e300, 1e300};
    for (int repeat = 0; repeat < 3; ++repeat)
      for (int p = 0; p < 2; ++p) {
        std::vector<double> W = V;
        mp_barrier();
        const double t0 = mp_wall_time();
        orthogonalize(S.data(), W.data(), n, n,
                      p == 0 ? ortho_path::serial : ortho_path::distributed);
        mp_barrier();
        best[p] = std::min(best[p], mp_wall_time() - t0);
      }
    if (mp_master())
      std::printf("%6d %10.3f %12.3f  %s\n", n, best[0], best[1],
                  orthogonalize_distributes(n, n, mp_nodes()) ? "distributed" : "serial");
    std::fflush(stdout);
  }
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{2} << 30);
  const bool dist = argc > 1 && std::strcmp(argv[1], "dist") == 0;
  const bool ortho = argc > 1 && std::strcmp(argv[1], "ortho") == 0;
  const int max_n = argc > 1 + (dist || ortho) ? std::atoi(argv[1 + (dist || ortho)]) : 3000;
  if (dist)
    distributed_table(max_n);
  else if (ortho)
    ortho_table(max_n);
  else if (mp_master())
    serial_table(max_n);
  mp_finalize();
  return 0;
}
