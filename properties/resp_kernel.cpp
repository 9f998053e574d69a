/*
 * Applies the second- or third-order response kernel to k trial densities through one shared
 * routine; the two public functions only fix the order. The densities are projected on the fitting
 * functions, solved to coefficients, sent through the exchange-correlation grid, solved again and
 * expanded to packed matrices. Node 0 holds all the arrays, while every node has to enter the
 * integral and grid calls in the same sequence. One work array w carries the data from step to
 * step.
 */
#include "properties/resp_kernel.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Second order: the kernel of the first-order Kohn-Sham matrix; third order: the second
// derivative of its exchange-correlation part.
void apply_kernel(int order, const resp_kernel_records& r, const functional_record& functional,
                  double threshold, int four, int restricted, int k, int fine,
                  xc_kernel_cache* cache) {
  const bool master = mp_master();
  const bool closed = restricted != 0;
  // Order 2 writes all four coefficient records or none; order 3 only the potential ones.
  const int given =
      order == 2 ? !r.coef_da.empty() + !r.coef_db.empty() + !r.coef_fa.empty() + !r.coef_fb.empty()
                 : 2 * (!r.coef_fa.empty() + !r.coef_fb.empty());
  // In order 3 each potential name counts twice, so 0 and 4 are the valid totals for both orders.
  // A single potential name gives 2, fails here and is reported as 1 after the halving.
  if (given != 0 && given != 4)
    mp_fatal_collective("\n the response kernel takes %s coefficient records or none (%d "
                        "given)\n",
                        order == 2 ? "all four" : "both potential", order == 2 ? given : given / 2);
  if (k < 1)
    mp_fatal_collective("\n the response kernel needs at least one trial density (k = %d)\n", k);

  const pool_ptr<molecule> mol(mol_load(true, r.molecule));
  const pool_ptr<basis_record> basis(basis_load(true, r.basis, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, r.fit, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, r.grid));
  const i64 n = basis->nbasis, m = packed_size(n), nf = fit->nbasis, kf = i64{k} * nf;
  // A closed shell sends only the k alpha densities through the integrals and the first solve. The
  // beta halves of ground, c and w exist all the same, because the grid routines take both spins;
  // they are filled by copying.
  const int spins = closed ? 1 : 2, count = spins * k;

  // Node 0: ground densities, density coefficients c_a, c_b and work vectors w_a, w_b (the
  // beta sets directly after the alpha ones).
  std::vector<double> ground(master ? 2 * nf : 0), c(master ? 2 * kf : 0), w(master ? 2 * kf : 0);
  std::vector<double> factor;
  if (master) {
    dic_read(r.ground_a, 0, ground.data(), 8 * nf);
    if (closed)
      vec_copy(ground.data() + nf, ground.data(), nf);
    else
      dic_read(r.ground_b, 0, ground.data() + nf, 8 * nf);
  }
  {
    // Scoped so that the trial matrices are released before the solves and the grid pass; only
    // their projections in w are needed later.
    std::vector<double> trial(master ? count * m : 0);
    if (master) {
      dic_read(r.trial_a, 0, trial.data(), 8 * k * m);
      if (!closed) dic_read(r.trial_b, 0, trial.data() + k * m, 8 * k * m);
    }
    if (four == 0)
      int3c_coulomb_fit_rhs(*basis, *fit, trial.data(), w.data(), count, threshold);
    else
      int3c_coulomb_fit_rhs_comp(*basis, *fit, trial.data(), w.data(), count, 1, threshold);
  }
  // Called once before each solve instead of keeping the factor, so that its packed_size(nf)
  // doubles do not occupy node 0 during the grid pass.
  const auto read_factor = [&] {
    factor.resize(packed_size(nf));
    dic_read(r.inv_a, 0, factor.data(), 8 * packed_size(nf));
  };
  if (master) {
    read_factor();
    // Out of place: c gets the fitted densities. The right-hand sides in w are then finished with,
    // and the grid pass takes w as its output.
    packed_solve(factor.data(), c.data(), w.data(), static_cast<int>(nf), count);
    if (closed) vec_copy(c.data() + kf, c.data(), kf);
    std::vector<double>().swap(factor);
  }

  {
    // The weights record has to belong to the chosen grid level, since points[g] sets how much of
    // it is read.
    const int g = fine != 0 ? 0 : 1;
    std::vector<double> weights(master ? grid->points[g] : 0);
    if (master) dic_read(r.weights, 0, weights.data(), 8 * i64{grid->points[g]});
    // Other nodes have empty vectors, so they pass null rather than an offset from an empty array.
    double* wa = master ? w.data() : nullptr;
    double* wb = master ? w.data() + kf : nullptr;
    const double* ca = master ? c.data() : nullptr;
    const double* cb = master ? c.data() + kf : nullptr;
    const double* ga = master ? ground.data() : nullptr;
    const double* gb = master ? ground.data() + nf : nullptr;
    if (order == 2 && cache)
      grid_xc_kernel_fit_cached(*mol, *fit, *grid, weights.data(), ga, gb, ca, cb, wa, wb,
                                functional, 1, k, restricted, fine, *cache);
    else if (order == 2)
      grid_xc_kernel_fit(*mol, *fit, *grid, weights.data(), ga, gb, ca, cb, wa, wb, functional, 1,
                         k, restricted, fine);
    else
      grid_xc_kernel3_fit(*mol, *fit, *grid, weights.data(), ga, gb, ca, cb, wa, wb, functional, 1,
                          k, restricted, fine);
  }

  if (master) {
    read_factor();
    // In place: w becomes A^-1 w. A closed shell solves alpha alone and copies the result to beta.
    packed_solve(factor.data(), w.data(), w.data(), static_cast<int>(nf), k);
    if (closed)
      vec_copy(w.data() + kf, w.data(), kf);
    else
      packed_solve(factor.data(), w.data() + kf, w.data() + kf, static_cast<int>(nf), k);
    // Both spins receive the total Coulomb coefficients c_a + c_b. In a closed shell c_b is a
    // copy, so a coefficient of 0.3 adds 0.6. Order 3 skips this because the Coulomb part has no
    // second derivative.
    if (order == 2)
      for (int s = 0; s < 2; ++s) {
        vec_axpy(w.data() + s * kf, c.data(), 1.0, kf);
        vec_axpy(w.data() + s * kf, c.data() + kf, 1.0, kf);
      }
    // Only the first of the k vectors is saved. Its beta part starts at kf, not nf, because all k
    // alpha vectors come first.
    if (given == 4) {
      if (order == 2) {
        dic_write(r.coef_da, 0, c.data(), 8 * nf);
        dic_write(r.coef_db, 0, c.data() + kf, 8 * nf);
      }
      dic_write(r.coef_fa, 0, w.data(), 8 * nf);
      dic_write(r.coef_fb, 0, w.data() + kf, 8 * nf);
    }
    std::vector<double>().swap(factor);
  }

  // Has to start at zero, because the matrix pass adds to its output.
  std::vector<double> out(master ? count * m : 0);
  if (four == 0)
    int3c_coulomb_matrix(*basis, *fit, out.data(), w.data(), count, threshold);
  else
    int3c_coulomb_matrix_comp(*basis, *fit, out.data(), w.data(), count, 1, threshold);
  if (master) {
    dic_write(r.out_a, 0, out.data(), 8 * k * m);
    if (!closed) dic_write(r.out_b, 0, out.data() + k * m, 8 * k * m);
  }
}

} // namespace

void resp_kernel_fit(const resp_kernel_records& r, const functional_record& functional,
                     double threshold, int four, int restricted, int k, int fine,
                     xc_kernel_cache* cache) {
  apply_kernel(2, r, functional, threshold, four, restricted, k, fine, cache);
}

void resp_kernel3_fit(const resp_kernel_records& r, const functional_record& functional,
                      double threshold, int four, int restricted, int k, int fine) {
  apply_kernel(3, r, functional, threshold, four, restricted, k, fine, nullptr);
}

} // namespace molvane
