/*
 * Each routine walks the rows of a distributed record that this node owns, one occupied index per
 * row, and gathers its share in local sums. The first contracts two doubles records into occupied
 * and virtual density blocks; the second takes half-transformed integrals to the virtual basis and
 * splits the pair energy by virtual space. Results are complete only after the collective sum, so
 * every node must make the call, even one that holds no rows.
 */
#include "correlation/densities/pair_density.h"

#include "correlation/records/dist_record.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <cstdint>
#include <vector>

namespace molvane {
namespace {
using i64 = std::int64_t;
using vec = std::vector<double>;
} // namespace

void doubles_one_particle_density(std::string_view X, std::string_view Y, std::string_view out,
                                  int Nc, int No, int Nv) {
  const dist_shape shape = dist_record_shape(Nv, Nv, No, No, 1);
  // The i64 widening comes before the products because a row can exceed the int range: No = 100
  // and Nv = 5000 give 2.5e9 doubles.
  const i64 vv = i64{Nv} * Nv, w = i64{No} * vv;
  // Dense No x No and Nv x Nv sums of this node's rows (symmetric by construction).
  vec doo(i64{No} * No, 0.0), dvv(vv, 0.0), x(w), xb(w), y(w);
  for (i64 l = 0; l < shape.local_rows; ++l) {
    dist_read(X, shape.local_offset(l), x.data(), w);
    dist_read(Y, shape.local_offset(l), y.data(), w);
    // With x[a][b] = 0.3 and x[b][a] = 0.1 the combination is 0.5; for a = b it is x itself.
    for (int j = 0; j < No; ++j)
      for (int a = 0; a < Nv; ++a)
        for (int b = 0; b < Nv; ++b)
          xb[j * vv + a * Nv + b] = 2.0 * x[j * vv + a * Nv + b] - x[j * vv + b * Nv + a];
    // Doo -= 1/2 (X^ Y^T + Y X^T) with the rows j as No x Nv^2 matrices.
    mat_mult_serial(xb.data(), y.data(), doo.data(), No, static_cast<int>(vv), No, mode_transposed,
                    mode_dense, mode_transposed, -0.5, 1.0);
    // This product is the transpose of the one above, which makes doo symmetric. The final 1.0
    // keeps the sum over earlier rows.
    mat_mult_serial(y.data(), xb.data(), doo.data(), No, static_cast<int>(vv), No, mode_transposed,
                    mode_dense, mode_transposed, -0.5, 1.0);
    // Dvv += 1/2 (X^T Y + Y^T X^) with the pairs (j, a) as rows of Nv.
    mat_mult_serial(xb.data(), y.data(), dvv.data(), Nv, No * Nv, Nv, mode_dense, mode_transposed,
                    mode_transposed, 0.5, 1.0);
    mat_mult_serial(y.data(), xb.data(), dvv.data(), Nv, No * Nv, Nv, mode_dense, mode_transposed,
                    mode_transposed, 0.5, 1.0);
  }
  // Both sums must precede the return of the other nodes, since they are collective.
  mp_sum(doo.data(), static_cast<i64>(doo.size()));
  mp_sum(dvv.data(), static_cast<i64>(dvv.size()));
  if (!mp_master()) return;
  const int N = Nc + No + Nv;
  vec d(packed_size(N), 0.0);
  // The lower triangle suffices because the block is symmetric. The core and occupied-virtual
  // elements keep their initial zeros.
  for (int j = 0; j < No; ++j)
    for (int l = 0; l <= j; ++l) d[packed_slot(Nc + j, Nc + l)] = doo[i64{j} * No + l];
  for (int b = 0; b < Nv; ++b)
    for (int c = 0; c <= b; ++c) d[packed_slot(Nc + No + b, Nc + No + c)] = dvv[i64{b} * Nv + c];
  dic_write(out, 0, d.data(), 8 * static_cast<i64>(d.size()));
}

void mp2_energy_by_virtual_space(std::string_view integrals, std::string_view orbitals,
                                 std::string_view energies, double* E_in, double* E_mixed,
                                 double* E_out, int Nb, int Nc, int No, int Nvt, int Nv1) {
  // Orbitals lie one after another, Nb doubles each; eo and ev start after the core, so index 0 is
  // the first correlated orbital.
  vec U(i64{Nb} * Nvt), eo(No), ev(Nvt);
  if (mp_master()) {
    dic_read(orbitals, 8 * i64{Nc + No} * Nb, U.data(), 8 * static_cast<i64>(U.size()));
    dic_read(energies, 8 * i64{Nc}, eo.data(), 8 * i64{No});
    dic_read(energies, 8 * i64{Nc + No}, ev.data(), 8 * i64{Nvt});
  }
  mp_bcast(U.data(), static_cast<i64>(U.size()));
  mp_bcast(eo.data(), No);
  mp_bcast(ev.data(), Nvt);
  double sums[3] = {0.0, 0.0, 0.0}; // in, mixed, out
  const dist_shape shape = dist_record_shape(Nb, Nb, No, No, 1);
  const i64 block = i64{Nb} * Nb;
  vec row(block * No), T(i64{Nb} * Nvt), K(i64{Nvt} * Nvt);
  for (i64 l = 0; l < shape.local_rows; ++l) {
    const int i = shape.global_row(l);
    dist_read(integrals, shape.local_offset(l), row.data(), static_cast<i64>(row.size()));
    for (int j = 0; j < No; ++j) {
      // T(m, b) = sum_n h(m, n) U_b(n); K(a, b) = sum_m U_a(m) T(m, b).
      mat_mult_serial(row.data() + j * block, U.data(), T.data(), Nb, Nb, Nvt, mode_dense,
                      mode_dense, mode_dense, 1.0, 0.0);
      // The factor 0.0 overwrites K for each pair, so nothing carries over from the previous j.
      mat_mult_serial(U.data(), T.data(), K.data(), Nvt, Nb, Nvt, mode_transposed, mode_dense,
                      mode_transposed, 1.0, 0.0);
      for (int a = 0; a < Nvt; ++a)
        for (int b = 0; b < Nvt; ++b) {
          const double k = K[i64{a} * Nvt + b];
          const double t = k / (eo[i] + eo[j] - ev[a] - ev[b]);
          // The number of indices below Nv1 picks the slot: for Nv1 = 3, (1, 2) goes to 0, (1, 4)
          // to 1 and (3, 4) to 2.
          sums[(a < Nv1) + (b < Nv1) == 2   ? 0
               : (a < Nv1) + (b < Nv1) == 1 ? 1
                                            : 2] += t * (2.0 * k - K[i64{b} * Nvt + a]);
        }
    }
  }
  mp_sum(sums, 3);
  *E_in = sums[0], *E_mixed = sums[1], *E_out = sums[2];
}

} // namespace molvane
