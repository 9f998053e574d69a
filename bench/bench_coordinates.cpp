// Internal-coordinate algebra of one optimisation step on large molecules.
//
//   mpiexec.mpich -n 1 build/bench/bench_coordinates [file.xyz ...]
//
// Default: carotene (96 atoms) and cholesterol (74 atoms) from bench/data.
// Per molecule: the coordinate count and the time of generation, evaluation
// with second derivatives, two step spaces (without and with one
// constraint), the internal gradient and Hessian product, a BFGS update over
// two structures, the Hessian transfer and the back-transformation (with its
// iteration count). The sum is one internal step's algebra (target: below
// 1 s for carotene on one core). Reference lines: one LAPACK dsyevd of order
// 3N (the diagonalisation inside each step space) and five dgemm products of
// order 3N (the dense work of the transfer), single-threaded OpenBLAS.
#include "bench/bench_support.h"
#include "bench/bench_timing.h"
#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_generate.h"
#include "coordinates/ic_hessian.h"
#include "coordinates/ic_list.h"
#include "coordinates/ic_model_hessian.h"
#include "coordinates/ic_step_space.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/linalg/reference_lapack.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace molvane;

namespace {

using bench::xyz_molecule;

double now() {
  return mp_wall_time();
}

// Runs f with standard output sent to a temporary file; returns the number
// of lines starting with `prefix` that it printed.
template <class F> int count_printed(const char* prefix, F&& f) {
  std::fflush(stdout);
  char name[] = "/tmp/bench_coordinatesXXXXXX";
  const int fd = mkstemp(name);
  const int saved = dup(1);
  dup2(fd, 1);
  f();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(name);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.rfind(prefix, 0) == 0;
  close(fd);
  unlink(name);
  return count;
}

void run(const xyz_molecule& m) {
  const int n = static_cast<int>(m.z.size()), nx = 3 * n;
  const int max_k = 3072 * n;
  std::vector<ic_record> list(max_k + 2);
  std::printf("\n%s: %d atoms, %d Cartesian coordinates\n", m.name.c_str(), n, nx);
  std::printf("  %-44s %10s %10s\n", "step", "seconds", "reference");

  double total = 0;
  auto line = [&](const char* what, double t, double ref = -1) {
    total += t;
    if (ref >= 0)
      std::printf("  %-44s %10.4f %10.4f\n", what, t, ref);
    else
      std::printf("  %-44s %10.4f\n", what, t);
  };

  double t0 = now();
  const int nq = ic_build_coordinates(list.data(), m.xyz.data(), m.z.data(), n, max_k);
  const double t_gen = now() - t0;
  int counts[6] = {};
  for (int k = 0; k < nq; ++k) ++counts[list[k].type];
  std::printf("  %d internal coordinates: %d stretches, %d bends, %d torsions, %d linear-bend "
              "components\n",
              nq, counts[1], counts[2], counts[3], counts[4] + counts[5]);
  line("generation", t_gen);

  std::vector<double> q(nq), b(12 * nq), h(78 * nq), w(nq);
  ic_fill_by_type(list.data(), w.data(), 1.0, 0.5, 0.125);
  t0 = now();
  ic_evaluate(list.data(), m.xyz.data(), q.data(), b.data(), h.data());
  line("ic_evaluate with second derivatives", now() - t0);

  // Step spaces: without constraints, and with the first stretch fixed.
  std::vector<double> basis(static_cast<size_t>(nx) * nx), fixed(nq, 0.0);
  fixed[0] = 1.0;
  int count = 0, count_c = 0;
  t0 = now();
  ic_active_space(basis.data(), b.data(), w.data(), nullptr, list.data(), &count, nx, nq, 0);
  const double t_as1 = now() - t0;
  // Reference: one dsyevd of order 3N (values and vectors).
  std::vector<double> G(packed_size(nx), 0.0), a(static_cast<size_t>(nx) * nx), ev(nx);
  ic_btwb_matrix(G.data(), b.data(), b.data(), w.data(), list.data(), nx, nq, 0);
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j <= i; ++j) a[j * nx + i] = a[i * nx + j] = G[packed_slot(i, j)];
  int lwork = -1, liwork = -1, info = 0, iq = 0;
  double wq = 0;
  dsyevd_("V", "L", &nx, a.data(), &nx, ev.data(), &wq, &lwork, &iq, &liwork, &info);
  lwork = static_cast<int>(wq);
  liwork = iq;
  std::vector<double> work(lwork);
  std::vector<int> iwork(liwork);
  t0 = now();
  dsyevd_("V", "L", &nx, a.data(), &nx, ev.data(), work.data(), &lwork, iwork.data(), &liwork,
          &info);
  const double t_dsyevd = now() - t0;
  line("ic_active_space, no constraint", t_as1, t_dsyevd);
  t0 = now();
  std::vector<double> basis_c(static_cast<size_t>(nx) * nx);
  ic_active_space(basis_c.data(), b.data(), w.data(), fixed.data(), list.data(), &count_c, nx, nq,
                  1);
  line("ic_active_space, one constraint", now() - t0, t_dsyevd);
  std::printf("  %d and %d independent variables\n", count, count_c);

  // A model Hessian and a gradient of the same shape as the optimiser's.
  std::vector<double> k(nq), H(packed_size(nx), 0.0), g(nx);
  ic_model_force_constants(list.data(), m.xyz.data(), m.z.data(), k.data());
  ic_btwb_matrix(H.data(), b.data(), b.data(), k.data(), list.data(), nx, nq, 0);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double& v : g) v = 0.01 * u(rng);

  std::vector<double> gq(nq);
  t0 = now();
  ic_gradient_to_internal(gq.data(), g.data(), m.xyz.data(), b.data(), w.data(), list.data(), nx,
                          nq);
  line("ic_gradient_to_internal", now() - t0);

  // A step: a small Cartesian displacement, its internal change.
  std::vector<double> x1 = m.xyz, dx(nx);
  for (double& v : dx) v = 0.02 * u(rng);
  for (int i = 0; i < nx; ++i) x1[i] += dx[i];
  std::vector<double> q1(nq), b1(12 * nq), h1(78 * nq), dq(nq), p(nq);
  ic_evaluate(list.data(), x1.data(), q1.data(), b1.data(), h1.data());
  for (int i = 0; i < nq; ++i) dq[i] = q1[i] - q[i];
  ic_wrap_torsions(list.data(), dq.data());
  t0 = now();
  ic_hessian_product(p.data(), dq.data(), H.data(), g.data(), m.xyz.data(), b.data(), h.data(),
                     w.data(), list.data(), nx, nq);
  line("ic_hessian_product", now() - t0);

  std::vector<double> rows(2 * nx), grads(2 * nx), Hu = H;
  std::copy(m.xyz.begin(), m.xyz.end(), rows.begin());
  std::copy(x1.begin(), x1.end(), rows.begin() + nx);
  std::copy(g.begin(), g.end(), grads.begin());
  for (int i = 0; i < nx; ++i) grads[nx + i] = g[i] + 0.01 * u(rng);
  t0 = now();
  count_printed(" Hessian update", [&] {
    opt_hessian_update(Hu.data(), rows.data(), grads.data(), w.data(), list.data(), nx, nq, 2, 0);
  });
  line("opt_hessian_update, two structures", now() - t0);

  // Transfer with P over the unconstrained step space.
  std::vector<double> P(packed_size(nx), 0.0), Hn(packed_size(nx));
  for (int v = 0; v < count; ++v)
    sym_rank2_update(P.data(), basis.data() + static_cast<size_t>(v) * nx,
                     basis.data() + static_cast<size_t>(v) * nx, nx, nx, mode_packed, 1.0, 1.0);
  t0 = now();
  ic_hessian_transfer(Hn.data(), H.data(), g.data(), P.data(), q.data(), b.data(), h.data(),
                      q1.data(), b1.data(), h1.data(), w.data(), list.data(), nx, nq);
  const double t_tr = now() - t0;
  std::vector<double> A(static_cast<size_t>(nx) * nx, 0.5), B(A), C(A.size());
  t0 = now();
  for (int r = 0; r < 5; ++r) reference::gemm(nx, nx, nx, 1.0, A.data(), B.data(), 0.0, C.data());
  line("ic_hessian_transfer (reference: 5 dgemm)", t_tr, now() - t0);

  // Back-transformation to the values of the displaced structure.
  std::vector<double> x = m.xyz;
  bool done = false;
  t0 = now();
  const int iterations = count_printed(" iter", [&] {
    done = ic_to_cartesian(x.data(), q1.data(), w.data(), list.data(), nx, nq, 1);
  });
  char label[64];
  std::snprintf(label, sizeof label, "ic_to_cartesian, %d iterations%s", iterations,
                done ? "" : " (not converged)");
  line(label, now() - t0);
  std::printf("  %-44s %10.4f   (target 1 s for carotene)\n", "one internal step's algebra", total);
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{2} << 30);
  if (mp_master()) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
    if (files.empty())
      files = {MOLVANE_BENCH_DATA "/carotene.xyz", MOLVANE_BENCH_DATA "/cholesterol.xyz"};
    for (const std::string& f : files)
      run(bench::read_xyz(f, "bench_coordinates", bench::bohr_2018));
  }
  mp_finalize();
  return 0;
}
