/*
 * Contracts the stored two-electron integrals with MO coefficients one index at a time, and
 * carries densities back the other way. Forward, each node's record is streamed through a quarter
 * kernel into a shell-blocked layout, each MO's slices are summed onto its owner, and a second
 * step contracts one more index from those slices without the record. In reverse, a half density
 * fills the same layout and is either added to the record or contracted with it into a Lagrangian.
 * Steps that read the record take batches of MOs sized to the free pool, one pass per batch.
 */
#include "integrals/two_electron/sint_transform.h"

#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_record.h"
#include "linalg/mult.h"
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

// Pool granules and table rounding kept free beyond the counted words.
constexpr i64 pool_margin_words = 4096;

// The product is formed in 64 bits because n (n + 1) passes the int range from n = 46,341.
i64 packed_count(int n) {
  return i64{n} * (n + 1) / 2;
}

// The tables of one record and the shell of every function.
struct transform_tables {
  std::vector<std::int32_t> first, size;
  std::vector<i64> offsets;
  std::vector<int> shell_of;
  int ns = 0;
  i64 largest = 0;
  // Layout elements for one MO: the closing offset. It exceeds P n because diagonal shell pairs
  // are held as full squares: shells of sizes 1 and 3 give (1 + 3 + 9) 4 = 52, against P n = 40.
  i64 per_mo() const { return offsets.back(); }
};

transform_tables read_tables(std::string_view integrals, int n) {
  transform_tables t;
  const eri_record_header h = eri_record_read_tables(integrals, n, t.first);
  t.ns = h.shells;
  t.largest = h.largest;
  t.size.resize(std::max(t.ns, 1));
  // One entry for each shell pair Y >= Z and each third shell X, plus the closing one that
  // per_mo() reads.
  t.offsets.resize(static_cast<std::size_t>(i64{t.ns} * t.ns * (t.ns + 1) / 2 + 1));
  sint_pair_index_offsets(t.offsets.data(), t.size.data(), t.first.data(), t.ns);
  t.shell_of.resize(static_cast<std::size_t>(n));
  for (int s = 0; s < t.ns; ++s)
    for (int f = t.first[s]; f < t.first[s + 1]; ++f) t.shell_of[f] = s;
  return t;
}

// The batch: the largest mb the free pool of every node holds, between 1 and count.
int batch_size(int n, int count, i64 per_mo, i64 buffer_words) {
  const i64 free_words = mem_available() / 8;
  const i64 fixed = sint_transform_pool_words(n, count, per_mo, buffer_words, 0);
  // The word count is linear in mb, so the difference between mb = 1 and mb = 0 is the cost of one
  // more MO. When free_words is below the fixed part the quotient is not positive and the clamp
  // still returns 1, leaving it to the allocation to succeed or fail.
  const i64 each = sint_transform_pool_words(n, count, per_mo, buffer_words, 1) - fixed;
  const i64 mb = std::clamp<i64>((free_words - fixed) / each, 1, std::max(count, 1));
  int m = static_cast<int>(mb);
  // The minimum goes to node 0 and from there to all nodes. The batch loops make collective calls,
  // so a node with its own batch size would fall out of step with the others.
  mp(&m, 1, mp_int, 0, '<');
  mp(&m, 1, mp_int, 0, 'b');
  return m;
}

// The work of one pass in batches: the layout, the coefficients of the batch (function-major)
// and a work area for the MO-major columns and the packed vectors of all slots of one function.
struct batch_work {
  batch_work(const transform_tables& t, int n, int count, int mb)
      : layout(t.per_mo() * mb + 1), coef(i64{n} * mb + 1),
        work(std::max(packed_count(n) * mb, i64{n} * count) + 1) {}
  mem_array<double> layout, coef, work;
};

// Node 0 reads the columns of MOs first .. first + m - 1, all nodes get them function-major:
// coef[mu m + t].
void load_coefficients(std::string_view mos, const transform_tables& t, int n, int first, int m,
                       batch_work& w) {
  // The work area serves only as scratch for the columns here, and whatever it held before is
  // lost.
  if (mp_master()) dic_read(mos, i64{first} * n * 8, w.work.data(), i64{m} * n * 8);
  mp(w.work.data(), i64{m} * n, mp_double, 0, 'b');
  block_rows_gather(w.work.data(), w.coef.data(), t.first.data(), t.ns, m, 1);
}

// The blocks of one stored block in the layout and the coefficient rows, for a batch of m.
struct block_view {
  const double *Cl, *Ck, *Cj, *Ci;
  double *ijl, *ijk, *klj, *kli;
  int sl, sk, sj, si;
};

block_view view_of(const transform_tables& t, const eri_record_block& b, double* layout,
                   const double* coef, int m) {
  const int ns = t.ns;
  // The layout has blocks for pairs y >= z only, so callers pass the two shells of a bra or ket in
  // the record's order. The stride m must be the one the layout and coefficients were filled with:
  // a short last batch is packed with its own m, not with mb.
  auto at = [&](int y, int z, int x) {
    return layout + t.offsets[eri_pair_index(y, z) * ns + x] * m;
  };
  // The initializers are positional and several neighbours share a type, so a swapped pair would
  // compile and silently contract the wrong index.
  return {coef + i64{t.first[b.l]} * m,
          coef + i64{t.first[b.k]} * m,
          coef + i64{t.first[b.j]} * m,
          coef + i64{t.first[b.i]} * m,
          at(b.i, b.j, b.l),
          at(b.i, b.j, b.k),
          at(b.k, b.l, b.j),
          at(b.k, b.l, b.i),
          t.size[b.l],
          t.size[b.k],
          t.size[b.j],
          t.size[b.i]};
}

// MO j of the range belongs to node j % nodes and is that node's slot j / nodes; this counts the
// slots of the calling node. With 7 MOs on 3 nodes the results are (7 + 2) / 3 = 3, (7 + 1) / 3 =
// 2 and 7 / 3 = 2.
int local_slots(int count) {
  const int nodes = mp_nodes(), node = mp_node();
  return (count + nodes - node - 1) / nodes;
}

} // namespace

// Must follow the arrays of batch_work: per MO the layout, n coefficients and P packed elements,
// then the part that does not grow with mb. batch_size relies on the result being linear in mb,
// and an array added there without its words here would make batches too large.
std::int64_t sint_transform_pool_words(int n, int count, std::int64_t layout_per_mo,
                                       std::int64_t buffer_words, int mb) {
  // max(P mb, n count) of the work area bounded by the sum.
  return (layout_per_mo + n + packed_count(n)) * mb + i64{n} * count + buffer_words +
         pool_margin_words;
}

// The third shell X runs fastest, so the blocks of one pair (Y, Z) for all X are adjacent. Shells
// of sizes 1 and 3 give the offsets 0, 1, 4, 7, 16, 25, 52.
void sint_pair_index_offsets(std::int64_t* offsets, std::int32_t* sizes, const std::int32_t* first,
                             int ns) {
  for (int x = 0; x < ns; ++x) sizes[x] = first[x + 1] - first[x];
  i64 e = 0;
  offsets[0] = 0;
  for (int Y = 0; Y < ns; ++Y)
    for (int Z = 0; Z <= Y; ++Z)
      for (int X = 0; X < ns; ++X, ++e)
        offsets[e + 1] = offsets[e] + i64{sizes[Y]} * sizes[Z] * sizes[X];
}

namespace {

// Slots t0 .. t1 - 1 of the slice lambda: packed vector t at packed + (t - t0) P.
void transform_slots(double* packed, double* layout, const std::int32_t* first,
                     const std::int64_t* offsets, int lambda, int t0, int t1, int ns, int mb,
                     int direction) {
  // The shell holding function lambda is the last one that starts at or before it: with first =
  // {0, 1, 4} and lambda = 2 the bound is entry 2, so X = 1 and x = 1. This needs 0 <= lambda <
  // first[ns].
  const int X = static_cast<int>(std::upper_bound(first, first + ns + 1, lambda) - first) - 1;
  const int sX = first[X + 1] - first[X], x = lambda - first[X];
  const i64 P = packed_count(first[ns]);
  for (int Y = 0; Y < ns; ++Y) {
    const int sY = first[Y + 1] - first[Y];
    for (int Z = 0; Z <= Y; ++Z) {
      const int sZ = first[Z + 1] - first[Z];
      const i64 base = offsets[(i64{Y} * (Y + 1) / 2 + Z) * ns + X];
      auto at = [&](int y, int z) { return layout + (base + (i64{y} * sZ + z) * sX + x) * mb; };
      for (int y = 0; y < sY; ++y) {
        const i64 mu = first[Y] + y;
        // In a diagonal shell pair only z <= y has a place in the packed triangle; running to sZ
        // would write into the next row.
        const int zend = Y == Z ? y + 1 : sZ;
        for (int z = 0; z < zend; ++z) {
          double* p = packed + mu * (mu + 1) / 2 + first[Z] + z;
          double* a = at(y, z);
          if (direction == 0) {
            // Going out, a diagonal pair is read at (y, z) alone and doubled, whereas going in the
            // value is stored unscaled at both positions. The two directions are therefore not
            // inverses on diagonal pairs.
            const double f = Y == Z ? 2.0 : 1.0;
            for (int t = t0; t < t1; ++t) p[(t - t0) * P] = f * a[t];
          } else {
            // A diagonal shell pair receives the value at both of its positions.
            double* b = Y == Z ? at(z, y) : a;
            for (int t = t0; t < t1; ++t) a[t] = b[t] = p[(t - t0) * P];
          }
        }
      }
    }
  }
}

// The half density of the batch's MOs start .. start + m - 1 in the layout: per function the
// slices of all MOs from their owners, doubled, then put in at once (every position of the
// layout is set by some (lambda, t)).
void load_half_density(std::string_view half_density, const transform_tables& t, int n, int start,
                       int m, batch_work& w) {
  const int nodes = mp_nodes(), node = mp_node();
  const i64 P = packed_count(n);
  for (int lambda = 0; lambda < n; ++lambda) {
    for (int s = 0; s < m; ++s) {
      // Ownership and file slot count from the start of the MO range, not from MO 0. With 3 nodes,
      // j = 7 is read by node 1 from its slot 2. All nodes run both loops in the same order
      // because each slice is a broadcast.
      const int j = start + s, owner = j % nodes;
      double* slice = w.work.data() + s * P;
      if (node == owner)
        dic_read(half_density, (i64{j / nodes} * n + lambda) * P * 8, slice, P * 8);
      mp(slice, P, mp_double, owner, 'b');
    }
    vec_scale(w.work.data(), 2.0, P * m);
    transform_slots(w.work.data(), w.layout.data(), t.first.data(), t.offsets.data(), lambda, 0, m,
                    t.ns, m, 1);
  }
}

} // namespace

void sint_transform_block(double* packed, double* layout, const std::int32_t* first,
                          const std::int64_t* offsets, int lambda, int t, int ns, int mb,
                          int direction) {
  // A range of one slot makes t - t0 zero, so `packed` is a single vector of P elements whatever t
  // is.
  transform_slots(packed, layout, first, offsets, lambda, t, t + 1, ns, mb, direction);
}

// Each value (ij|kl) is used four times, once with each index contracted away: the coefficient of
// k goes with the target ijl, that of l with ijk, of i with klj and of j with kli. The targets are
// only added to, so the caller zeroes them before the first block. Values are taken as stored,
// with no weight applied here.
void sint_transform_quarter_block(const double* v, const double* C_l, const double* C_k,
                                  const double* C_j, const double* C_i, double* L_ijl,
                                  double* L_ijk, double* L_klj, double* L_kli, int s_l, int s_k,
                                  int s_j, int s_i, int mb) {
  i64 x = 0;
  for (int e = 0; e < s_i; ++e)
    for (int f = 0; f < s_j; ++f) {
      double* ijl = L_ijl + (i64{e} * s_j + f) * s_l * mb;
      double* ijk = L_ijk + (i64{e} * s_j + f) * s_k * mb;
      const double* ci = C_i + i64{e} * mb;
      const double* cj = C_j + i64{f} * mb;
      for (int g = 0; g < s_k; ++g) {
        const double* ck = C_k + i64{g} * mb;
        double* ijk_g = ijk + i64{g} * mb;
        for (int h = 0; h < s_l; ++h, ++x) {
          const double w = v[x];
          // Skipping is safe for the value index, since x advances in the loop header together
          // with h.
          if (w == 0) continue;
          const double* cl = C_l + i64{h} * mb;
          double* ijl_h = ijl + i64{h} * mb;
          // Ket-pair targets are addressed with the pair (g, h) slow and the bra function fast,
          // matching the offsets. With s_l = 3, s_j = 2, mb = 4 and g = 1, h = 2, f = 1 the
          // element is ((3 + 2) 2 + 1) 4 = 44.
          double* klj = L_klj + ((i64{g} * s_l + h) * s_j + f) * mb;
          double* kli = L_kli + ((i64{g} * s_l + h) * s_i + e) * mb;
          for (int t = 0; t < mb; ++t) {
            // Targets may overlap when shells coincide: for k = l the ijl and ijk blocks are the
            // same memory, and at g = h one element takes both updates. The pointers must
            // therefore not be declared free of aliasing.
            ijl_h[t] += w * ck[t];
            ijk_g[t] += w * cl[t];
            klj[t] += w * ci[t];
            kli[t] += w * cj[t];
          }
        }
      }
    }
}

// The transpose of the quarter transformation: the same four pairings of coefficient and layout
// block, now summed over the batch into the value itself. The layout is only read, so overlapping
// blocks do no harm.
void sint_backtransform_quarter_block(double* v, const double* C_l, const double* C_k,
                                      const double* C_j, const double* C_i, const double* L_ijl,
                                      const double* L_ijk, const double* L_klj, const double* L_kli,
                                      int s_l, int s_k, int s_j, int s_i, int mb) {
  i64 x = 0;
  for (int e = 0; e < s_i; ++e)
    for (int f = 0; f < s_j; ++f) {
      const double* ijl = L_ijl + (i64{e} * s_j + f) * s_l * mb;
      const double* ijk = L_ijk + (i64{e} * s_j + f) * s_k * mb;
      const double* ci = C_i + i64{e} * mb;
      const double* cj = C_j + i64{f} * mb;
      for (int g = 0; g < s_k; ++g) {
        const double* ck = C_k + i64{g} * mb;
        const double* ijk_g = ijk + i64{g} * mb;
        for (int h = 0; h < s_l; ++h, ++x) {
          const double* cl = C_l + i64{h} * mb;
          const double* ijl_h = ijl + i64{h} * mb;
          const double* klj = L_klj + ((i64{g} * s_l + h) * s_j + f) * mb;
          const double* kli = L_kli + ((i64{g} * s_l + h) * s_i + e) * mb;
          double s = 0;
          for (int t = 0; t < mb; ++t)
            s += ck[t] * ijl_h[t] + cl[t] * ijk_g[t] + ci[t] * klj[t] + cj[t] * kli[t];
          // Adding +0 would turn a stored -0 into +0: a zero density leaves every byte alone.
          if (s != 0) v[x] += s;
        }
      }
    }
}

// Contracts three indices of each integral block with the layout and leaves the fourth as a
// function row of W. Each layout block feeds the index it lacks: ijl goes to W_k, ijk to W_l, klj
// to W_i and kli to W_j. The W rows may be the same memory when shells coincide, so all updates
// are additions.
void sint_kernel_lagr(const double* v, const double* L_ijl, const double* L_ijk,
                      const double* L_klj, const double* L_kli, double* W_l, double* W_k,
                      double* W_j, double* W_i, int s_l, int s_k, int s_j, int s_i, int mb) {
  i64 x = 0;
  for (int e = 0; e < s_i; ++e)
    for (int f = 0; f < s_j; ++f) {
      const double* ijl = L_ijl + (i64{e} * s_j + f) * s_l * mb;
      const double* ijk = L_ijk + (i64{e} * s_j + f) * s_k * mb;
      double* wi = W_i + i64{e} * mb;
      double* wj = W_j + i64{f} * mb;
      for (int g = 0; g < s_k; ++g) {
        double* wk = W_k + i64{g} * mb;
        const double* ijk_g = ijk + i64{g} * mb;
        for (int h = 0; h < s_l; ++h, ++x) {
          const double w = v[x];
          if (w == 0) continue;
          double* wl = W_l + i64{h} * mb;
          const double* ijl_h = ijl + i64{h} * mb;
          const double* klj = L_klj + ((i64{g} * s_l + h) * s_j + f) * mb;
          const double* kli = L_kli + ((i64{g} * s_l + h) * s_i + e) * mb;
          for (int t = 0; t < mb; ++t) {
            wk[t] += w * ijl_h[t];
            wl[t] += w * ijk_g[t];
            wi[t] += w * klj[t];
            wj[t] += w * kli[t];
          }
        }
      }
    }
}

void sint_transform_nnnj(std::string_view first_quarter, std::string_view integrals,
                         std::string_view mos, int n, int first, int count) {
  const transform_tables t = read_tables(integrals, n);
  const int nodes = mp_nodes(), node = mp_node();
  const i64 P = packed_count(n);
  // Allocated before the early return, so an empty range still goes through the allocation, with
  // zero bytes.
  dic_alloc(first_quarter, 8 * P * n * local_slots(count));
  if (count <= 0) return;
  // The record buffer is counted in advance because the stream is opened while batch_work already
  // holds its arrays.
  const int mb = batch_size(n, count, t.per_mo(), eri_record_buffer_length(t.largest));
  batch_work w(t, n, count, mb);
  for (int start = 0; start < count; start += mb) {
    const int m = std::min(mb, count - start);
    load_coefficients(mos, t, n, first + start, m, w);
    // The kernel only adds, so what the previous batch left must be cleared. A short batch uses
    // just the first per_mo m elements.
    vec_fill(w.layout.data(), 0.0, t.per_mo() * m);
    {
      eri_record_stream in(integrals, eri_record_kind::ordinary, eri_record_buffer_units, false);
      eri_record_block b;
      double* values;
      // Each node sees only its own blocks here, so the layout holds partial sums until the
      // reduction onto the owners below.
      while (in.next(b, values)) {
        const block_view q = view_of(t, b, w.layout.data(), w.coef.data(), m);
        sint_transform_quarter_block(values, q.Cl, q.Ck, q.Cj, q.Ci, q.ijl, q.ijk, q.klj, q.kli,
                                     q.sl, q.sk, q.sj, q.si, m);
      }
    }
    // Per function the slices of all slots at once (the layout holds a function's slots side
    // by side), then one sum per MO onto its owner.
    for (int lambda = 0; lambda < n; ++lambda) {
      transform_slots(w.work.data(), w.layout.data(), t.first.data(), t.offsets.data(), lambda, 0,
                      m, t.ns, m, 0);
      for (int s = 0; s < m; ++s) {
        const int j = start + s, owner = j % nodes;
        double* slice = w.work.data() + s * P;
        // After this sum only the owner's slice is complete, and so only the owner writes.
        mp(slice, P, mp_double, owner, '+');
        if (node == owner)
          dic_write(first_quarter, (i64{j / nodes} * n + lambda) * P * 8, slice, P * 8);
      }
    }
  }
}

void sint_transform_second(std::string_view full, std::string_view pair,
                           std::string_view first_quarter, std::string_view mos, int n, int first,
                           int count) {
  const i64 P = packed_count(n), nn = i64{n} * n, nc = i64{n} * count;
  const int slots = local_slots(count);
  // One allocation carved into four parts. `result` is sized for the larger output, n^2 count,
  // which also covers P count.
  mem_array<double> area((P + nc) * n + 2 * nc + 1);
  double* block = area.data();    // n P: the first quarter of one slot
  double* result = block + n * P; // n^2 count, or P count
  double* C = result + nc * n;    // n x count, column o at o n
  double* product = C + nc;       // n x count
  if (mp_master()) dic_read(mos, i64{first} * n * 8, C, nc * 8);
  mp(C, nc, mp_double, 0, 'b');
  if (!full.empty()) dic_alloc(full, 8 * nn * count * slots);
  if (!pair.empty()) dic_alloc(pair, 8 * P * count * slots);
  for (int u = 0; u < slots; ++u) {
    dic_read(first_quarter, i64{u} * n * P * 8, block, n * P * 8);
    if (!full.empty()) {
      // For fixed lambda the slice is a packed symmetric matrix, so the product contracts one
      // index of the pair. Column o lands at o n^2 + lambda n, which leaves the free pair index
      // fastest, then lambda, then o.
      for (int lambda = 0; lambda < n; ++lambda) {
        mat_mult_serial(block + lambda * P, C, product, n, n, count, mode_packed, mode_dense,
                        mode_dense, 1.0, 0.0);
        for (int o = 0; o < count; ++o)
          vec_copy(result + o * nn + i64{lambda} * n, product + i64{o} * n, n);
      }
      dic_write(full, i64{u} * nn * count * 8, result, nn * count * 8);
    }
    if (!pair.empty()) {
      // Here the whole slot is read as a P x n matrix with lambda as its column, so lambda is
      // contracted and the pair stays packed. `result` is reused, which is why the full output is
      // written before this point.
      mat_mult_serial(block, C, result, static_cast<int>(P), n, count, mode_dense, mode_dense,
                      mode_dense, 1.0, 0.0);
      dic_write(pair, i64{u} * P * count * 8, result, P * count * 8);
    }
  }
}

void sint_backtransform_density(std::string_view half_density, std::string_view integrals,
                                std::string_view mos, int n, int first, int count) {
  if (count <= 0) return;
  const transform_tables t = read_tables(integrals, n);
  // The rewrite may need a larger buffer than one block requires, so the batch is sized against
  // the bigger of the two.
  const i64 buffer = std::max(eri_record_buffer_length(t.largest), eri_record_rewrite_units);
  const int mb = batch_size(n, count, t.per_mo(), buffer);
  batch_work w(t, n, count, mb);
  for (int start = 0; start < count; start += mb) {
    const int m = std::min(mb, count - start);
    load_coefficients(mos, t, n, first + start, m, w);
    load_half_density(half_density, t, n, start, m, w);
    // Every batch adds its share to the values the record already holds, so the final record is
    // its earlier content plus the sum over all batches. Repeating the call would add the density
    // a second time.
    eri_record_rewrite(integrals, eri_record_kind::ordinary, eri_record_rewrite_units,
                       [&](const eri_record_block& b, double* values) {
                         const block_view q = view_of(t, b, w.layout.data(), w.coef.data(), m);
                         sint_backtransform_quarter_block(values, q.Cl, q.Ck, q.Cj, q.Ci, q.ijl,
                                                          q.ijk, q.klj, q.kli, q.sl, q.sk, q.sj,
                                                          q.si, m);
                       });
  }
}

void sint_lagrangian_density(std::string_view half_density, std::string_view integrals,
                             std::string_view lagrangian, int n, int first, int count) {
  if (count <= 0) return;
  const transform_tables t = read_tables(integrals, n);
  const int mb = batch_size(n, count, t.per_mo(), eri_record_buffer_length(t.largest));
  batch_work w(t, n, count, mb);
  // The accumulator (function-major, mb per function) takes the place of the coefficients.
  double* acc = w.coef.data();
  for (int start = 0; start < count; start += mb) {
    const int m = std::min(mb, count - start);
    load_half_density(half_density, t, n, start, m, w);
    // The accumulator is cleared per batch because each batch covers different MOs and is added to
    // the file on its own.
    vec_fill(acc, 0.0, i64{n} * m);
    {
      eri_record_stream in(integrals, eri_record_kind::ordinary, eri_record_buffer_units, false);
      eri_record_block b;
      double* values;
      while (in.next(b, values)) {
        const block_view q = view_of(t, b, w.layout.data(), acc, m);
        // view_of receives the accumulator in place of coefficients, so its C pointers address
        // these same rows but are const; W supplies the writable ones.
        const auto W = [&](int shell) { return acc + i64{t.first[shell]} * m; };
        sint_kernel_lagr(values, q.ijl, q.ijk, q.klj, q.kli, W(b.l), W(b.k), W(b.j), W(b.i), q.sl,
                         q.sk, q.sj, q.si, m);
      }
    }
    mp(acc, i64{n} * m, mp_double, 0, '+');
    if (mp_master()) {
      double* columns = w.work.data(); // n x m, column t at t n
      const i64 at = i64{first + start} * n * 8;
      // The columns are read, increased and written back by node 0 alone, so they must exist
      // beforehand and keep earlier contributions. The offset uses the absolute MO number first +
      // start, whereas the half density is addressed from start. The work area is free by now, the
      // layout having been filled from it.
      dic_read(lagrangian, at, columns, i64{n} * m * 8);
      for (int s = 0; s < m; ++s)
        for (int mu = 0; mu < n; ++mu) columns[i64{s} * n + mu] += acc[i64{mu} * m + s];
      dic_write(lagrangian, at, columns, i64{n} * m * 8);
    }
  }
}

} // namespace molvane
