/*
 * Solves the CI of two electrons in two active orbitals twice, first in the given orbitals and
 * then in the natural orbitals of the first solution. The processes together build the core
 * density, then the core Fock contribution and the partly transformed integrals, in that order
 * because each step reads what the one before it wrote. The rest runs on the master alone, where
 * pass finishes the transformation with the current orbitals and hands two small packed arrays to
 * tcscf_ci. Between the passes only the two active columns turn, so the core energy and core Fock
 * operator serve both.
 */
#include "correlation/mcscf/tcscf.h"

#include "correlation/mcscf/casscf_kernels.h"
#include "correlation/transform/corr_stored.h"
#include "linalg/jacobi.h"
#include "linalg/print.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/scf_blocks.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr std::string_view t_transform = "Integral Transformation";
constexpr const char* records[] = {"mc.Dnnc", "mc.Fnnc", "mc.Rnnoo", "mc.Rnono"};

cas_vec read(std::string_view name, i64 count) {
  cas_vec v(static_cast<std::size_t>(count));
  dic_read(name, 0, v.data(), 8 * count);
  return v;
}

// Node 0: the active operator and integrals of the two active columns, printed after "H=" and
// "R=", and the CI with its "E=" line (E0 added). Returns the CI.
tcscf_result pass(const cas_vec& fock_i, const cas_vec& rnnoo, const cas_vec& C, double e0,
                  const cas_dims& d) {
  const cas_vec hoo = casscf_active_operator(fock_i, C, d);
  const cas_vec r = casscf_active_integrals(casscf_transform_third_index(rnnoo, C, d), C, d);
  std::puts("H=");
  print_matrix(hoo.data(), 2, 0);
  std::puts("R=");
  print_matrix(r.data(), 3, 0);
  tcscf_result ci =
      tcscf_ci(std::span<const double, 3>(hoo.data(), 3), std::span<const double, 6>(r.data(), 6));
  std::printf("E=%12.8lf,%12.8lf,%12.8lf,%12.8lf\n", ci.e[0] + e0, ci.e[1] + e0, ci.e[2] + e0,
              ci.e[3] + e0);
  std::fflush(stdout);
  for (double& e : ci.e) e += e0;
  return ci;
}

} // namespace

tcscf_result tcscf_ci(std::span<const double, 3> h, std::span<const double, 6> r) {
  const double s = std::sqrt(2.0);
  const double h00 = h[0], h10 = h[1], h11 = h[2];
  const double g0000 = r[0], g1000 = r[1], g1010 = r[2], g1100 = r[3], g1110 = r[4], g1111 = r[5];
  // Packed rows of the symmetric matrix: a[3] and a[4] couple the open-shell configuration 2 to
  // the closed-shell ones. (10|10) enters a[5] with a plus sign and the triplet with a minus sign,
  // which puts the triplet 2 (10|10) below that diagonal element.
  double a[6] = {2 * h00 + g0000,   g1010,
                 2 * h11 + g1111,   s * (h10 + g1000),
                 s * (h10 + g1110), h00 + h11 + g1100 + g1010};
  tcscf_result out;
  double e[3];
  jacobi(a, out.v.data(), e, 3, 0);
  out.e = {e[0], e[1], e[2], h00 + h11 + g1100 - g1010};
  const double c0 = out.v[0], c1 = out.v[1], c2 = out.v[2];
  // The trace is 2 (c0^2 + c1^2 + c2^2) = 2 for a unit vector, the two active electrons. The
  // vector (1, 0, 0) gives gamma = (2, 0, 0), hence occupations 2 and 0.
  out.gamma = {2 * c0 * c0 + c2 * c2, s * c2 * (c0 + c1), 2 * c1 * c1 + c2 * c2};
  std::puts("E:");
  print_matrix(out.e.data(), 1, 4);
  std::puts("T:");
  print_matrix(out.v.data(), 3, 3);
  std::puts("D:");
  print_matrix(out.gamma.data(), 2, 0);
  double g[3] = {out.gamma[0], out.gamma[1], out.gamma[2]};
  jacobi(g, out.x.data(), out.occupation.data(), 2, 0);
  // The more occupied natural orbital first.
  std::swap(out.occupation[0], out.occupation[1]);
  // Columns are (x[0], x[1]) and (x[2], x[3]); both elements must move with the occupations, or
  // the vectors would belong to the wrong ones.
  std::swap(out.x[0], out.x[2]);
  std::swap(out.x[1], out.x[3]);
  std::puts("d:");
  print_matrix(out.occupation.data(), 1, 2);
  std::puts("X:");
  print_matrix(out.x.data(), 2, 2);
  return out;
}

double tcscf_run(std::string_view overlap, std::string_view one_electron,
                 std::string_view integrals, std::string_view orbitals, double nuclear, int nc,
                 int n) {
  const cas_dims d = cas_dimensions(n, nc, 2);
  const bool master = mp_master();
  if (master) {
    std::puts("\n Two-Configuration SCF:");
    const i64 sizes[] = {d.nn, d.nn, 3 * d.nn, 3 * i64{n} * n};
    for (int k = 0; k < 4; ++k) dic_alloc(records[k], 8 * sizes[k]);
  }
  timer(t_transform, '0');
  scf_orthonormalize(overlap, orbitals, n);
  scf_density("mc.Dnnc", {}, orbitals, n, nc);
  timer(t_transform, '-');
  corr_active_integrals_stored("mc.Fnnc", "mc.Rnnoo", "mc.Rnono", "mc.Dnnc", orbitals, integrals, n,
                               nc, 2);
  timer(t_transform, '+');
  double lowest = 0;
  if (master) {
    cas_vec C = read(orbitals, i64{n} * n), fock = read("mc.Fnnc", d.nn);
    cas_vec rnnoo = read("mc.Rnnoo", 3 * d.nn), hoo;
    // E0 = E_nuc + 2 tr(h D) + tr(G D); F^I = h + G.
    const double e0 = casscf_active_hamiltonian(hoo, fock, read(one_electron, d.nn),
                                                read("mc.Dnnc", d.nn), C, nuclear, d);
    std::printf(" E0=%12.8lf\n", e0);
    const tcscf_result first = pass(fock, rnnoo, C, e0, d);
    // The active columns and the pair blocks (00, 10, 11) turned to the natural orbitals.
    const auto& x = first.x;
    double* a0 = C.data() + i64{n} * nc;
    double* a1 = a0 + n;
    for (int m = 0; m < n; ++m) {
      const double u = a0[m], v = a1[m];
      a0[m] = x[0] * u + x[1] * v;
      a1[m] = x[2] * u + x[3] * v;
    }
    // Row q expands the new pair block q in the old blocks 00, 10, 11. Block 10 also stands for
    // 01, hence the factor 2 in the first and last rows. If X merely exchanges the orbitals, x =
    // (0, 1, 1, 0), the rows become (0, 0, 1), (0, 1, 0), (1, 0, 0): blocks 00 and 11 trade
    // places.
    const double T[9] = {x[0] * x[0], 2 * x[0] * x[1],           x[1] * x[1],
                         x[0] * x[2], x[0] * x[3] + x[1] * x[2], x[1] * x[3],
                         x[2] * x[2], 2 * x[2] * x[3],           x[3] * x[3]};
    cas_vec rotated(rnnoo.size(), 0.0);
    for (int q = 0; q < 3; ++q)
      for (int p = 0; p < 3; ++p)
        for (i64 k = 0; k < d.nn; ++k) rotated[q * d.nn + k] += rnnoo[p * d.nn + k] * T[q * 3 + p];
    dic_write(orbitals, 0, C.data(), 8 * i64{n} * n);
    lowest = pass(fock, rotated, C, e0, d).e[0];
    for (int k = 3; k >= 0; --k) dic_free(records[k]);
  }
  timer(t_transform, 'r');
  return lowest;
}

} // namespace molvane
