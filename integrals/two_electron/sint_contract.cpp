#include "integrals/two_electron/sint_contract.h"

#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_layout.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Pool granules and the index tables kept free beyond the counted words.
constexpr i64 pool_margin_words = 4096;

// The record's tables: first functions, shell sizes, pair offsets.
struct contract_tables {
  std::vector<std::int32_t> first, size;
  std::vector<i64> off;
  int ns = 0, n = 0;
  i64 largest = 0;
};

contract_tables read_tables(std::string_view integrals) {
  contract_tables t;
  const eri_record_header h = eri_record_read_header(integrals);
  t.first.resize(static_cast<std::size_t>(h.shells) + 1);
  eri_record_read_header(integrals, t.first.data(), h.shells + 1);
  t.ns = h.shells;
  t.n = t.first[t.ns];
  t.largest = h.largest;
  t.size.resize(std::max(t.ns, 1));
  t.off.resize(static_cast<std::size_t>(i64{t.ns} * t.ns + 1));
  sint_shell_pair_offsets(t.off.data(), t.size.data(), t.first.data(), t.ns);
  return t;
}

// (free pool words - fixed) / (2 n^2), the smallest over the nodes, on every node.
void capacity_of(i64* capacity, const contract_tables& t, i64 fixed) {
  const i64 nn = i64{t.n} * t.n;
  i64 c = nn > 0 ? std::max<i64>(mem_available() / 8 - fixed - pool_margin_words, 0) / (2 * nn) : 0;
  mp(&c, 1, mp_int64, 0, '<');
  mp(&c, 1, mp_int64, 0, 'b');
  *capacity = c;
}

// Node 0 reads matrix `index` of `record` into M (n^2 doubles); broadcast; gathered into slot
// `slot` of the layout of `slots` matrices.
void gather_dense(std::string_view record, i64 index, const contract_tables& t, double* M,
                  double* layout, int slot, int slots) {
  const i64 nn = i64{t.n} * t.n;
  if (mp_master()) dic_read(record, index * nn * 8, M, nn * 8);
  mp(M, nn, mp_double, 0, 'b');
  sint_gather_scatter(M, layout, t.first.data(), t.off.data(), slot, t.ns, slots, sint_dense, 1);
}

// The eight blocks jl, lj, jk, kj, il, li, ik, ki of a block in a layout of `slots` matrices.
template <class T>
void eight_blocks(T* out[8], T* layout, const contract_tables& t, const eri_record_block& b,
                  int slots) {
  const sint_block_frame fr{t.off.data(), t.size.data(), t.ns};
  const sint_quartet_blocks<T> q(fr, layout, slots, b.i, b.j, b.k, b.l);
  T* const all[8] = {q.jl, q.lj, q.jk, q.kj, q.il, q.li, q.ik, q.ki};
  std::copy(all, all + 8, out);
}

} // namespace

void sint_kernel_axpy(const double* v, const double* const T[8], double* const Z[8], int s_l,
                      int s_k, int s_j, int s_i, int k, int anti) {
  const double *Tjl = T[0], *Tlj = T[1], *Tjk = T[2], *Tkj = T[3], *Til = T[4], *Tli = T[5],
               *Tik = T[6], *Tki = T[7];
  double *Zjl = Z[0], *Zlj = Z[1], *Zjk = Z[2], *Zkj = Z[3], *Zil = Z[4], *Zli = Z[5], *Zik = Z[6],
         *Zki = Z[7];
  sint_for_elements(s_i, s_j, s_k, s_l, [&](i64 x, const sint_quartet_index& q) {
    const double w = v[x];
    if (!(std::fabs(w) >= sint_contract_skip)) return;
    // Slots from `from` on.
    auto axpy = [&](double* z, i64 zi, const double* s, i64 si, int from) {
      z += zi * k;
      s += si * k;
      for (int t = from; t < k; ++t) z[t] += w * s[t];
    };
    axpy(Zik, q.ik, Tjl, q.jl, 0);
    axpy(Zki, q.ki, Tlj, q.lj, anti);
    axpy(Zil, q.il, Tjk, q.jk, 0);
    axpy(Zli, q.li, Tkj, q.kj, anti);
    axpy(Zjk, q.jk, Til, q.il, 0);
    axpy(Zkj, q.kj, Tli, q.li, anti);
    axpy(Zjl, q.jl, Tik, q.ik, 0);
    axpy(Zlj, q.lj, Tki, q.ki, anti);
  });
}

void sint_kernel_dot(double* v, const double* const AB[8], int s_l, int s_k, int s_j, int s_i,
                     int k) {
  const double *jl = AB[0], *lj = AB[1], *jk = AB[2], *kj = AB[3], *il = AB[4], *li = AB[5],
               *ik = AB[6], *ki = AB[7];
  const int slots = 2 * k;
  sint_for_elements(s_i, s_j, s_k, s_l, [&](i64 x, const sint_quartet_index& q) {
    // <A of block a at element ea, B of block b at element eb> over the k slots.
    auto dot = [&](const double* a, i64 ea, const double* b, i64 eb) {
      const double* A = a + ea * slots;
      const double* B = b + eb * slots + k;
      double s = 0;
      for (int t = 0; t < k; ++t) s += A[t] * B[t];
      return s;
    };
    double s = dot(ik, q.ik, jl, q.jl);
    s += dot(ki, q.ki, lj, q.lj);
    s += dot(il, q.il, jk, q.jk);
    s += dot(li, q.li, kj, q.kj);
    s += dot(jk, q.jk, il, q.il);
    s += dot(kj, q.kj, li, q.li);
    s += dot(jl, q.jl, ik, q.ik);
    s += dot(lj, q.lj, ki, q.ki);
    // Adding +0 would turn a stored -0 into +0: zero amplitudes leave every byte alone.
    if (s != 0) v[x] += s;
  });
}

void sint_contract_layout(std::string_view integrals, const double* T, double* Z, int k, int anti) {
  const contract_tables t = read_tables(integrals);
  eri_record_stream in(integrals, eri_record_kind::ordinary, eri_record_buffer_units, false);
  eri_record_block b;
  double* values;
  while (in.next(b, values)) {
    const double* Tb[8];
    double* Zb[8];
    eight_blocks<const double>(Tb, T, t, b, k);
    eight_blocks<double>(Zb, Z, t, b, k);
    sint_kernel_axpy(values, Tb, Zb, t.size[b.l], t.size[b.k], t.size[b.j], t.size[b.i], k, anti);
  }
}

void sint_contract_vovo(std::string_view out, std::string_view amplitudes,
                        std::string_view integrals, std::int64_t* capacity, int k, int anti) {
  const contract_tables t = read_tables(integrals);
  if (capacity) {
    capacity_of(capacity, t, eri_record_buffer_length(t.largest));
    return;
  }
  if (k <= 0) return;
  const i64 nn = i64{t.n} * t.n;
  mem_array<double> area(2 * k * nn + 1);
  double* Z = area.data();
  double* T = area.data() + k * nn;
  for (int s = 0; s < k; ++s) gather_dense(amplitudes, s, t, Z, T, s, k);
  vec_fill(Z, 0.0, k * nn);
  anti = std::clamp(anti, 0, k);
  sint_contract_layout(integrals, T, Z, k, anti);
  // The input layout serves as the work matrix of the sums; a missing output is made with room
  // for all k.
  if (mp_master() && !dic_exists(out)) dic_alloc(out, k * nn * 8);
  for (int s = 0; s < k; ++s) {
    sint_gather_scatter(T, Z, t.first.data(), t.off.data(), s, t.ns, k, sint_dense, 0);
    mp(T, nn, mp_double, 0, '+');
    // An antisymmetric slot holds the half of the updates whose other half is its negated
    // transpose.
    if (mp_master() && s < anti)
      for (int r = 0; r < t.n; ++r) {
        T[i64{r} * t.n + r] = 0.0;
        for (int c = 0; c < r; ++c) {
          const double v = T[i64{r} * t.n + c] - T[i64{c} * t.n + r];
          T[i64{r} * t.n + c] = v, T[i64{c} * t.n + r] = -v;
        }
      }
    if (mp_master()) dic_write(out, s * nn * 8, T, nn * 8);
  }
}

void sint_contract_vovo_dot(std::string_view pairs, std::string_view integrals,
                            std::int64_t* capacity, int k) {
  const contract_tables t = read_tables(integrals);
  const i64 nn = i64{t.n} * t.n;
  if (capacity) {
    capacity_of(capacity, t,
                std::max(eri_record_buffer_length(t.largest), eri_record_rewrite_units) + nn);
    return;
  }
  if (k <= 0) return;
  mem_array<double> area(2 * k * nn + nn + 1);
  double* layout = area.data();
  double* M = area.data() + 2 * k * nn;
  for (int p = 0; p < k; ++p) {
    gather_dense(pairs, 2 * i64{p}, t, M, layout, p, 2 * k);
    gather_dense(pairs, 2 * i64{p} + 1, t, M, layout, k + p, 2 * k);
  }
  eri_record_rewrite(integrals, eri_record_kind::ordinary, eri_record_rewrite_units,
                     [&](const eri_record_block& b, double* values) {
                       const double* AB[8];
                       eight_blocks<const double>(AB, layout, t, b, 2 * k);
                       sint_kernel_dot(values, AB, t.size[b.l], t.size[b.k], t.size[b.j],
                                       t.size[b.i], k);
                     });
}

} // namespace molvane
