/*
 * Leaves the matrices of the fit metric step on records. invert_v_matrix loads molecule and basis,
 * writes the moments and V, then hands V to fit_metric_invert, which diagonalises it once and
 * reuses its storage for both products. Each result must therefore be written before the next step
 * overwrites the buffer. The matrices live on node 0; the other nodes pass null pointers into the
 * shared calls.
 */
#include "integrals/two_electron/fit_inverse.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/two_electron/fit_metric.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

constexpr const char* timer_inversion = "Inversion of V-Matrix";

} // namespace

void fit_metric_invert(double* V, int m, std::string_view metric_record, double threshold,
                       bool node0_alone) {
  if (node0_alone && !mp_master()) return;
  const bool master = mp_master();
  const std::int64_t q = packed_size(m), mm = static_cast<std::int64_t>(m) * m;
  mem_array<double> work(master ? mm + m : 0);
  double* vectors = master ? work.data() : nullptr;
  double* e = master ? work.data() + mm : nullptr;
  if (node0_alone)
    eigen_serial(V, vectors, e, m);
  else
    eigen(V, vectors, e, m);
  int k = 0;
  if (master) {
    while (k < m && e[k] < threshold) ++k;
    const double vmax = m > 0 ? e[m - 1] : 0.0, vmin = m > 0 ? e[0] : 0.0;
    std::printf(" vmax=%8.1e, vmin/vmax=%8.1e, M=%d\n", vmax, vmin / vmax, k);
    mat_scale_vectors(vectors + static_cast<std::int64_t>(k) * m, e + k, m, m - k, 1);
  }
  // m - k is a dimension of the shared product, so every node needs the same k. With node0_alone
  // the other nodes have already returned and could not take part in a broadcast.
  if (!node0_alone) mp_bcast(&k, 1);
  double* kept = master ? vectors + static_cast<std::int64_t>(k) * m : nullptr;
  // V := kept kept^T (packed).
  const auto square = [&] {
    if (node0_alone)
      mat_mult_serial(kept, kept, V, m, m - k, m, mode_dense, mode_transposed, mode_packed, 1.0,
                      0.0);
    else
      mat_mult(kept, kept, V, m, m - k, m, mode_dense, mode_transposed, mode_packed, 1.0, 0.0);
  };
  square();
  if (master) {
    dic_write(metric_record, 0, V, 8 * q);
    // The kept vectors already carry 1/sqrt(l), so the second scaling has to multiply them by
    // l^(1/4). For l = 16 the first factor is 1/4 (product 1/16); e becomes 1/4, the second factor
    // is 2, and the product is 1/4 = 1/sqrt(16).
    for (int j = k; j < m; ++j) e[j] = std::sqrt(1.0 / e[j]);
    mat_scale_vectors(kept, e + k, m, m - k, 1);
  }
  square();
  if (master) dic_write(metric_record, 8 * q, V, 8 * q);
}

void invert_v_matrix(std::string_view molecule_record, std::string_view fit_basis_record,
                     std::string_view shell_table, std::string_view metric_record,
                     std::string_view moment_record, double threshold, bool node0_alone) {
  timer(timer_inversion, '0');
  timer(timer_inversion, '-');
  const bool master = mp_master();
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> fit(basis_load(true, fit_basis_record, *mol));
  const int m = fit->nbasis;
  const std::int64_t q = packed_size(m);
  if (!shell_table.empty())
    dic_write(shell_table, 0, fit->shell_first_block,
              4 * (static_cast<std::int64_t>(fit->shells) + 1));
  {
    mem_array<double> work(master ? q + 4 * static_cast<std::int64_t>(m) : 0);
    double* V = master ? work.data() : nullptr;
    double* moments = master ? work.data() + q : nullptr;
    int1e_fit_dipoles(*fit, moments);
    if (master) dic_write(moment_record, 0, moments, 32 * static_cast<std::int64_t>(m));
    fit2c_metric(*fit, V);
    // V goes out before the inversion destroys it. For m = 3, q = 6: V^-1 starts at byte 0, V^-1/2
    // at 48 and V at 96.
    if (master) dic_write(metric_record, 16 * q, V, 8 * q);
    fit_metric_invert(V, m, metric_record, threshold, node0_alone);
  }
  fit.reset();
  mol.reset();
  timer(timer_inversion, '+');
  timer(timer_inversion, 'r');
}

} // namespace molvane
