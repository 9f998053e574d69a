#include "correlation/relax/semicanonical.h"

#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>
#include <vector>

namespace molvane {

void semicanonicalize_block(std::string_view fock, std::string_view orbitals,
                            std::string_view rotation, std::string_view energies, int N, int k,
                            int b, std::string_view eigen_timer) {
  if (b <= 0) return;
  using i64 = std::int64_t;
  const bool master = mp_master();
  // Node 0 holds the operands; the other nodes take part in the collective steps only.
  std::vector<double> F(master ? packed_size(N) : 1), U(master ? i64{b} * N : 1),
      T(master ? i64{N} * b : 1), f(master ? packed_size(b) : 1), V(master ? i64{b} * b : 1),
      w(master ? b : 1), Unew(master ? i64{b} * N : 1);
  if (master) {
    dic_read(fock, 0, F.data(), 8 * packed_size(N));
    dic_read(orbitals, 8 * i64{k} * N, U.data(), 8 * i64{b} * N);
  }
  // T(m, s) = sum_n F(m, n) U[k+s][n]; f(r, s) = sum_m U[k+r][m] T(m, s).
  mat_mult(F.data(), U.data(), T.data(), N, N, b, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(U.data(), T.data(), f.data(), b, N, b, mode_transposed, mode_dense, mode_packed, 1.0,
           0.0);
  if (!eigen_timer.empty()) timer(eigen_timer, '-');
  eigen(f.data(), V.data(), w.data(), b);
  if (!eigen_timer.empty()) timer(eigen_timer, '+');
  // New orbital r = sum_s V_r[s] U[k+s].
  mat_mult(V.data(), U.data(), Unew.data(), b, b, N, mode_transposed, mode_transposed,
           mode_transposed, 1.0, 0.0);
  if (!master) return;
  dic_write(orbitals, 8 * i64{k} * N, Unew.data(), 8 * i64{b} * N);
  dic_write(energies, 8 * i64{k}, w.data(), 8 * i64{b});
  if (!rotation.empty()) dic_write(rotation, 0, V.data(), 8 * i64{b} * b);
}

} // namespace molvane
