// The checks of the test theories TEST_VNNNN and TEST_VMNN of the density-fitted Dirac-Coulomb
// route (dhf_ri_run.h).
#include "chem/basis.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/two_electron/fit_metric.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/dhf_ri_run.h"

#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Tighter than the driver's default integral threshold of 1e-10, to keep the screening of the
// direct integrals small in the printed difference.
constexpr double direct_threshold = 1e-12;

// Node 0: R (Nfit x n^2, pair (mu, i) at column i n + mu) of (m|mu i), from the Coulomb
// matrices of the unit coefficient vectors (collective).
void direct_three_index(const basis_record& basis, const basis_record& fit, cdouble* R) {
  const int nfit = fit.nbasis, n = 2 * basis.nbasis;
  const i64 p = packed_size(n);
  std::vector<double> unit(static_cast<std::size_t>(nfit), 0.0);
  std::vector<cdouble> matrix(static_cast<std::size_t>(mp_master() ? p : 0));
  // Every node runs through all m because the matrix build is collective; only node 0 goes on to
  // the unpacking. With a single 1 in the coefficient vector, the Coulomb matrix is exactly the
  // slice (m|mu i) for that m.
  for (int m = 0; m < nfit; ++m) {
    unit.assign(unit.size(), 0.0);
    unit[m] = 1.0;
    if (mp_master()) vec_fill_complex(matrix.data(), 0.0, 0.0, p);
    int3c_coulomb_matrix_4c(basis, fit, matrix.data(), unit.data(), 1, direct_threshold);
    if (!mp_master()) continue;
    // Only the triangle mu <= i is stored, so the other half comes from the conjugate of the
    // mirrored element. With nfit = 10, n = 4 and m = 3, the pair mu = 1, i = 2 goes to (2*4 +
    // 1)*10 + 3 = 93, its mirror to (1*4 + 2)*10 + 3 = 63.
    for (i64 i = 0; i < n; ++i)
      for (i64 mu = 0; mu < n; ++mu)
        R[(i * n + mu) * nfit + m] =
            mu <= i ? matrix[packed_slot(i, mu)] : std::conj(matrix[packed_slot(mu, i)]);
  }
}

void print_largest(double largest) {
  if (mp_master()) std::printf("max=%12.5e\n", largest);
  std::fflush(stdout);
}

} // namespace

void dhf_ri_test_four_index(const cdouble* dense, const basis_record& basis,
                            const basis_record& fit) {
  const int nfit = fit.nbasis, n = 2 * basis.nbasis;
  const i64 n2 = i64{n} * n, pf = packed_size(nfit);
  const bool master = mp_master();
  // The other nodes get empty arrays but still have to make the collective calls below.
  mem_array<cdouble> R(master ? nfit * n2 : 0), W(master ? nfit * n2 : 0);
  direct_three_index(basis, fit, R.data());
  // V^-1 = U diag(1/l) U^T without a cut.
  mem_array<double> V(master ? pf : 0), U(master ? i64{nfit} * nfit : 0), l(master ? nfit : 0),
      inverse(master ? pf : 0);
  fit2c_metric(fit, V.data());
  eigen(V.data(), U.data(), l.data(), nfit);
  // The same array stands on both sides of the next product, so each side carries half of the
  // inverse: an eigenvalue of 4 contributes 1/4, a factor of 1/2 from each.
  if (master) mat_scale_vectors(U.data(), l.data(), nfit, nfit, 1);
  mat_mult(U.data(), U.data(), inverse.data(), nfit, nfit, nfit, mode_dense, mode_transposed,
           mode_packed, 1.0, 0.0);
  // Node 0 works alone from here on, so no collective call may follow.
  if (!master) return print_largest(0.0);
  // (ji|lk) ~ sum_mn (m|j i) V^-1(m, n) (n|l k): the array is R^T V^-1 R.
  mat_mult_mixed(inverse.data(), R.data(), W.data(), nfit, nfit, int(n2), mode_packed, mode_dense,
                 mode_dense, 1.0, 0.0);
  double largest = 0.0;
  std::vector<cdouble> row(static_cast<std::size_t>(n2));
  // With V^-1 already multiplied into W, each of the n^4 elements costs one sum over nfit. The sum
  // is a plain transpose product: R is not conjugated.
  for (i64 a = 0; a < n2; ++a) {
    const cdouble* ra = R.data() + a * nfit;
    for (i64 b = 0; b < n2; ++b) {
      cdouble s = 0.0;
      const cdouble* wb = W.data() + b * nfit;
      for (int m = 0; m < nfit; ++m) s += ra[m] * wb[m];
      largest = std::max(largest, std::abs(dense[a * n2 + b] - s));
    }
  }
  print_largest(largest);
}

void dhf_ri_test_three_index(std::string_view dense_record, const basis_record& basis,
                             const basis_record& fit) {
  const int nfit = fit.nbasis, n = 2 * basis.nbasis;
  const i64 size = i64{nfit} * n * n;
  const bool master = mp_master();
  mem_array<cdouble> R(master ? size : 0), stored(master ? size : 0);
  direct_three_index(basis, fit, R.data());
  if (!master) return print_largest(0.0);
  std::printf("Rmnn:\n");
  print_matrix_complex(R.data(), nfit, int(i64{n} * n));
  dic_read(dense_record, 0, stored.data(), 16 * size);
  double largest = 0.0;
  // Both arrays keep the fitting index fastest, then mu, then i, so they compare element by
  // element.
  for (i64 k = 0; k < size; ++k) largest = std::max(largest, std::abs(R[k] - stored[k]));
  print_largest(largest);
}

} // namespace molvane
