#include "dft/xc_integration/grid_partitions.h"

#include "chem/elements.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>
#include <cstdio>
#include <span>

namespace molvane {

namespace {
using i64 = std::int64_t;
} // namespace

void grid_atomic_partitions(std::string_view atomic, std::string_view alpha, std::string_view beta,
                            int sets) {
  const timed_step timing("Numerical Integration");
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  basis_shell_extents(*fit, grid->cutoff[0]);
  const i64 n = fit->nbasis, k_n = sets * n;
  const int atoms = mol->atoms;

  mem_array<double> c(n + 2 * k_n + 1);
  double* const a = c.data();
  double* const da = a + n;
  double* const db = da + k_n;
  if (mp_master()) {
    dic_read(atomic, 0, a, 8 * n);
    dic_read(alpha, 0, da, 8 * k_n);
    dic_read(beta, 0, db, 8 * k_n);
  }
  mp_bcast(c.data(), n + 2 * k_n);

  // q[0 .. sets*atoms): alpha counts, then beta, set k atom a at k*atoms + a.
  const i64 nq = 2 * i64{sets} * atoms;
  mem_array<double> q(nq + 1);
  for (i64 i = 0; i < nq; ++i) q[i] = 0.0;
  mem_array<double> values(n + 1);
  mem_array<int> functions(n + 1), starts(i64{atoms} + 1);
  const std::span<const double> xyz(mol->xyz, 3 * std::size_t(atoms));
  const std::span<const double> extents(fit->atom_extent, std::size_t(atoms));

  grid_walker walk(*grid, 0, xyz, extents);
  while (walk.next()) {
    const grid_shell& s = walk.shell();
    for (int i = s.node_first; i < s.size; i += s.node_step) {
      grid_basis_values(*fit, s.points + 3 * i, s.neighbours,
                        std::span<double>(values.data(), values.size()),
                        std::span<int>(functions.data(), functions.size()),
                        std::span<int>(starts.data(), starts.size()));
      const auto sum = [&](const double* coef, int j) {
        double r = 0.0;
        for (int m = starts[j]; m < starts[j + 1]; ++m) r += coef[functions[m]] * values[m];
        return r;
      };
      double total = 0.0;
      for (int j = 0; j < s.neighbour_count; ++j) total += sum(a, j);
      if (!(total > 0.0)) continue;
      const double f = s.weights[i] * sum(a, s.owner) / total;
      const int m_end = starts[s.neighbour_count];
      for (int k = 0; k < sets; ++k) {
        double ra = 0.0, rb = 0.0;
        for (int m = 0; m < m_end; ++m) {
          ra += da[k * n + functions[m]] * values[m];
          rb += db[k * n + functions[m]] * values[m];
        }
        q[i64{k} * atoms + s.atom] += f * ra;
        q[(i64{sets} + k) * atoms + s.atom] += f * rb;
      }
    }
  }
  mp_sum(q.data(), nq);

  if (!mp_master()) return;
  const double* qa = q.data();
  const double* qb = qa + i64{sets} * atoms;
  std::printf("\n Atomic partitions of the density:\n   atom    charge    spin\n");
  for (int at = 0; at < atoms; ++at) {
    std::printf(" %3d %2s", at + 1, elem_symbol(mol->z[at]));
    for (int k = 0; k < sets; ++k) {
      double A = qa[i64{k} * atoms + at], B = qb[i64{k} * atoms + at];
      if (k > 0) {
        A += qa[at];
        B += qb[at];
      }
      std::printf("  %8.4lf  %8.4lf", mol->charge[at] - A - B, A - B);
    }
    std::printf("\n");
  }
  std::printf("  total");
  for (int k = 0; k < sets; ++k) {
    double A = 0.0, B = 0.0;
    for (int at = 0; at < atoms; ++at) {
      A += qa[i64{k} * atoms + at];
      B += qb[i64{k} * atoms + at];
    }
    std::printf("  %8.4lf  %8.4lf", A + B, A - B);
  }
  std::printf("\n");
}

} // namespace molvane
