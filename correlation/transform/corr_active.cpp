/*
 * Moves data between matrices over n basis functions and the stored two-electron integrals for a
 * window of a active orbitals, in two directions. One entry point contracts the integrals with a
 * density and with orbital-pair products, giving a Fock-type matrix plus Coulomb and exchange
 * matrices per pair; the other runs back over the integral record with densities and pair matrices
 * as input. Both pack their K matrices into one shell-blocked array, where a slot number selects
 * the matrix, so slot numbers must agree between filling, kernel and gathering. Node 0 does the
 * explicit matrix reads and writes, and broadcasts and sums connect the nodes.
 */
#include "correlation/transform/corr_stored.h"

#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_active.h"
#include "integrals/two_electron/sint_layout.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The record's first functions and the shell-pair offsets of its layout.
struct layout_tables {
  std::vector<std::int32_t> first, size;
  std::vector<i64> off;
  int ns = 0;
  // The frame holds raw pointers into off and size, so the tables must outlive it and must not be
  // resized meanwhile.
  sint_block_frame frame() const { return {off.data(), size.data(), ns}; }
};
layout_tables read_layout(std::string_view integrals, int n) {
  layout_tables t;
  t.ns = eri_record_read_tables(integrals, n, t.first).shells;
  t.size.resize(std::max(t.ns, 1));
  t.off.resize(static_cast<std::size_t>(i64{t.ns} * t.ns + 1));
  sint_shell_pair_offsets(t.off.data(), t.size.data(), t.first.data(), t.ns);
  return t;
}

// Node 0 reads `count` doubles of `record` at element `at`; every node receives them.
void read_shared(std::string_view record, i64 at, double* x, i64 count) {
  // The offset is counted in doubles and becomes bytes here, while the direct dic_write calls
  // below pass bytes themselves.
  if (mp_master()) dic_read(record, at * 8, x, count * 8);
  mp_bcast(x, count);
}

} // namespace

// Fills slots slot to slot + a(a+1)/2 - 1 with the products of orbitals t >= u, pair p = t(t+1)/2
// + u. With flag 0 the product is symmetrised, otherwise row index follows t and column index u:
// for ct = (1,0), cu = (0,1) the flagged form has only m[0][1] = 1, the symmetrised one 0.5 in
// both off-diagonal places.
void corr_active_pair_densities(const double* C, double* layout, const std::int32_t* first,
                                const std::int64_t* off, int slot, int ns, int K, int a, int flag) {
  const int n = first[ns];
  const i64 nn = i64{n} * n;
  mem_array<double> m(nn + 1);
  for (int t = 0, p = 0; t < a; ++t)
    for (int u = 0; u <= t; ++u, ++p) {
      const double *ct = C + i64{t} * n, *cu = C + i64{u} * n;
      for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
          m[i64{r} * n + c] = flag != 0 ? ct[r] * cu[c] : 0.5 * (ct[r] * cu[c] + cu[r] * ct[c]);
      sint_gather_scatter(m.data(), layout, first, off, slot + p, ns, K, sint_dense, 1);
    }
}

void corr_active_integrals_stored(std::string_view fock, std::string_view pair_coulomb,
                                  std::string_view pair_exchange, std::string_view density,
                                  std::string_view mos, std::string_view integrals, int n,
                                  int first_active, int a) {
  const layout_tables t = read_layout(integrals, n);
  // Slot 0 is the density, 1 to A the symmetrised products, 1 + A to 2A the plain ones; a = 2
  // gives A = 3, K = 7 and slots 0, 1-3, 4-6.
  const int A = a * (a + 1) / 2, K = 2 * A + 1;
  const i64 nn = i64{n} * n, P = packed_size(n);
  mem_array<double> in(K * nn + 1), out(K * nn + 1), C(i64{n} * a + 1), m(nn + 1);
  read_shared(density, 0, m.data(), P);
  read_shared(mos, i64{n} * first_active, C.data(), i64{n} * a);
  // The density must be scattered before m is reused as the gather buffer.
  sint_gather_scatter(m.data(), in.data(), t.first.data(), t.off.data(), 0, t.ns, K, sint_packed,
                      1);
  corr_active_pair_densities(C.data(), in.data(), t.first.data(), t.off.data(), 1, t.ns, K, a, 0);
  corr_active_pair_densities(C.data(), in.data(), t.first.data(), t.off.data(), 1 + A, t.ns, K, a,
                             1);
  // The blocks accumulate over the scan, so the output starts from zero.
  vec_fill(out.data(), 0.0, K * nn);
  eri_record_scan(integrals, eri_record_kind::ordinary, [&](const eri_record_block& b) {
    const sint_quartet_blocks<const double> qi(t.frame(), in.data(), K, b.i, b.j, b.k, b.l);
    const sint_quartet_blocks<double> qo(t.frame(), out.data(), K, b.i, b.j, b.k, b.l);
    sint_kernel_active_fock(b.values, qi, qo, t.size[b.i], t.size[b.j], t.size[b.k], t.size[b.l],
                            A);
  });
  auto gather = [&](int slot, int mode, i64 count, double scale) {
    sint_gather_scatter(m.data(), out.data(), t.first.data(), t.off.data(), slot, t.ns, K, mode, 0);
    // The sum is collective, so every node must call gather for the same slots in the same order,
    // though only node 0 writes.
    mp_sum(m.data(), count);
    if (scale != 1.0) vec_scale(m.data(), scale, count);
  };
  gather(0, sint_packed, P, 1.0);
  if (mp_master()) dic_write(fock, 0, m.data(), P * 8);
  for (int p = 0; p < A; ++p) {
    gather(1 + p, sint_packed, P, 2.0);
    if (mp_master()) dic_write(pair_coulomb, p * P * 8, m.data(), P * 8);
  }
  for (int p = 0; p < A; ++p) {
    // Built from unsymmetrised products, these are kept as full n x n matrices, so the record
    // stride is nn rather than P.
    gather(1 + A + p, sint_dense, nn, 1.0);
    if (mp_master()) dic_write(pair_exchange, p * nn * 8, m.data(), nn * 8);
  }
}

void corr_stored_integrals_update(std::string_view d1, std::string_view d2,
                                  std::string_view pair_matrices, std::string_view mos,
                                  std::string_view integrals, int n, int first_active, int a) {
  const layout_tables t = read_layout(integrals, n);
  // One more leading slot than above: a = 2 gives K = 8, with slots 0 and 1 for the densities, 2-4
  // for the products and 5-7 for the pair matrices.
  const int A = a * (a + 1) / 2, K = 2 * A + 2;
  const i64 nn = i64{n} * n, P = packed_size(n);
  mem_array<double> in(K * nn + 1), C(i64{n} * a + 1), m(P + 1), y(P + 1);
  auto put = [&](double* x, int slot) {
    sint_gather_scatter(x, in.data(), t.first.data(), t.off.data(), slot, t.ns, K, sint_packed, 1);
  };
  read_shared(d1, 0, m.data(), P);
  read_shared(d2, 0, y.data(), P);
  // Slot 1 takes 2 d2 - d1, formed while m still holds d1; the loop over pairs later overwrites m.
  for (i64 e = 0; e < P; ++e) y[e] = 2 * y[e] - m[e];
  put(m.data(), 0);
  put(y.data(), 1);
  read_shared(mos, i64{n} * first_active, C.data(), i64{n} * a);
  corr_active_pair_densities(C.data(), in.data(), t.first.data(), t.off.data(), 2, t.ns, K, a, 0);
  for (int p = 0; p < A; ++p) {
    read_shared(pair_matrices, p * P, m.data(), P);
    put(m.data(), 2 + A + p);
  }
  eri_record_rewrite(
      integrals, eri_record_kind::ordinary, eri_record_rewrite_units,
      [&](const eri_record_block& b, double* values) {
        const sint_quartet_blocks<const double> q(t.frame(), in.data(), K, b.i, b.j, b.k, b.l);
        sint_kernel_cas_density(values, q, t.size[b.i], t.size[b.j], t.size[b.k], t.size[b.l], A);
      });
}

} // namespace molvane
