#include "dft/xc_integration/grid_partitions.h"

#include "chem/elements.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>

namespace molvane {

namespace {
using i64 = std::int64_t;

// The sums at one point in one pass over its functions: per neighbour j the free-atom density
// over j's own functions (added up in neighbour order into `total`, the owner's in `owner`) and
// the density of each of the K sets over all functions in list order (alpha in ra, beta in rb;
// a closed shell forms the alpha ones only).
template <int K, bool closed>
void point_sums(int count, int owner_position, const int* starts, const int* functions,
                const double* values, const double* a, const double* da, const double* db, i64 n,
                double& total, double& owner, double* ra, double* rb) {
  double sa[K] = {}, sb[K] = {};
  double t = 0.0, o = 0.0;
  for (int j = 0; j < count; ++j) {
    double r = 0.0;
    for (int m = starts[j]; m < starts[j + 1]; ++m) {
      const int f = functions[m];
      const double v = values[m];
      r += a[f] * v;
      for (int k = 0; k < K; ++k) {
        sa[k] += da[k * n + f] * v;
        if constexpr (!closed) sb[k] += db[k * n + f] * v;
      }
    }
    t += r;
    if (j == owner_position) o = r;
  }
  total = t;
  owner = o;
  for (int k = 0; k < K; ++k) {
    ra[k] = sa[k];
    rb[k] = closed ? sa[k] : sb[k];
  }
}

using point_sums_routine = void (*)(int, int, const int*, const int*, const double*, const double*,
                                    const double*, const double*, i64, double&, double&, double*,
                                    double*);
} // namespace

void grid_atomic_partitions(std::string_view atomic, std::string_view alpha, std::string_view beta,
                            int sets) {
  const timed_step timing("Numerical Integration");
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  basis_shell_extents(*fit, grid->cutoff[0]);
  if (sets < 1 || sets > 2) mp_fatal("\n grid_atomic_partitions: %d density sets (1 or 2)\n", sets);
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
  // A closed shell has beta coefficients equal to the alpha ones: its beta counts are the alpha
  // counts, summed in the same order, so they are not formed twice.
  const bool closed = std::equal(da, da + k_n, db);

  // q[0 .. sets*atoms): alpha counts, then beta, set k atom a at k*atoms + a.
  const i64 nq = 2 * i64{sets} * atoms;
  mem_array<double> q(nq + 1);
  for (i64 i = 0; i < nq; ++i) q[i] = 0.0;
  mem_array<double> values(n + 1);
  mem_array<int> functions(n + 1), starts(i64{atoms} + 1);
  const std::span<const double> xyz(mol->xyz, 3 * std::size_t(atoms));
  const std::span<const double> extents(fit->atom_extent, std::size_t(atoms));

  // One pass over the point's functions (point_sums).
  const point_sums_routine sums_at = sets == 1
                                         ? (closed ? point_sums<1, true> : point_sums<1, false>)
                                         : (closed ? point_sums<2, true> : point_sums<2, false>);
  double ra[2], rb[2];
  grid_walker walk(*grid, 0, xyz, extents);
  while (walk.next()) {
    const grid_shell& s = walk.shell();
    for (int i = s.node_first; i < s.size; i += s.node_step) {
      grid_basis_values(*fit, s.points + 3 * i, s.neighbours,
                        std::span<double>(values.data(), values.size()),
                        std::span<int>(functions.data(), functions.size()),
                        std::span<int>(starts.data(), starts.size()));
      double total = 0.0, owner = 0.0;
      sums_at(s.neighbour_count, s.owner, starts.data(), functions.data(), values.data(), a, da, db,
              n, total, owner, ra, rb);
      if (!(total > 0.0)) continue;
      const double f = s.weights[i] * owner / total;
      for (int k = 0; k < sets; ++k) {
        q[i64{k} * atoms + s.atom] += f * ra[k];
        q[(i64{sets} + k) * atoms + s.atom] += f * rb[k];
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
