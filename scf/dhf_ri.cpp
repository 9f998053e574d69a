#include "scf/dhf_ri.h"

#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "integrals/two_electron/ri3c_step.h"
#include "integrals/two_electron/ri3c_store.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_estimates = "integral estimates";
constexpr const char* timer_integrals = "Coulomb-type Integrals";

// Sums a complex array onto node 0.
void sum_complex(cdouble* x, i64 count) {
  mp(x, 2 * count, mp_double, 0, '+');
}
void bcast_complex(cdouble* x, i64 count) {
  mp(x, 2 * count, mp_double, 0, 'b');
}

// Calls f(unit, i, slab) for every own spinor i of every unit, the F x M slabs read in order.
template <class F> void for_each_slab(const dhf_ri_units& u, std::string_view data, F&& f) {
  i64 largest = 0;
  for (const dhf_ri_unit& unit : u.units) largest = std::max(largest, unit.slab());
  std::vector<cdouble> slab(static_cast<std::size_t>(largest));
  if (!u.units.empty()) dic_seek(data, 0, 0);
  for (const dhf_ri_unit& unit : u.units)
    for (int t = 0; t < unit.count; ++t) {
      if (unit.slab() > 0) dic_read(data, -1, slab.data(), 16 * unit.slab());
      f(unit, unit.first + t, slab.data());
    }
}

// The complex products below run as real products (the blocked real multiply is several times
// faster than the complex one) on the real view of a dense complex matrix: an n x k complex
// matrix is a 2n x k real one, real and imaginary parts of a column alternating.

// C = A B for A (F x M) and B (M x count), B given as its parts [Re B | Im B] (M x 2 count):
// the view of A times those parts gives A Re B and A Im B, combined into C (F x count). `work`
// holds 4 F count doubles.
void product_split(const cdouble* A, const double* parts, cdouble* C, int F, int M, int count,
                   double* work) {
  if (F == 0 || count == 0) return;
  mat_mult_serial(reinterpret_cast<const double*>(A), parts, work, 2 * F, M, 2 * count, mode_dense,
                  mode_dense, mode_dense, 1.0, 0.0);
  const i64 half = 2 * i64{F} * count;
  for (i64 x = 0; x < i64{F} * count; ++x) {
    const double* re = work + 2 * x; // (A Re B)(q, k)
    const double* im = work + half + 2 * x;
    C[x] = cdouble(re[0] - im[1], re[1] + im[0]);
  }
}

// [Re B | Im B] (M x 2 count) of B (M x count).
void split_parts(const cdouble* B, int M, int count, double* parts) {
  const i64 size = i64{M} * count;
  for (i64 x = 0; x < size; ++x) parts[x] = B[x].real(), parts[size + x] = B[x].imag();
}

// T += [Re(A^H B) | Im(A^H B)] (n x 2e) for A (k x n) and B (k x e): the view of A transposed
// times the views of B and -i B side by side (Re sum conj(a) b = a.re b.re + a.im b.im, and the
// imaginary part is the real part of conj(a) (-i b)). `work` holds 4 k e doubles.
void add_adjoint_product(const cdouble* A, const cdouble* B, double* T, int n, int k, int e,
                         double* work) {
  if (n == 0 || k == 0 || e == 0) return;
  const i64 size = i64{k} * e;
  std::copy_n(reinterpret_cast<const double*>(B), 2 * size, work);
  for (i64 x = 0; x < size; ++x)
    work[2 * size + 2 * x] = B[x].imag(), work[2 * size + 2 * x + 1] = -B[x].real();
  mat_mult_serial(reinterpret_cast<const double*>(A), work, T, n, 2 * k, 2 * e, mode_transposed,
                  mode_dense, mode_dense, 1.0, 1.0);
}

// D(r, c) of a packed Hermitian matrix.
cdouble packed_element(const cdouble* A, i64 r, i64 c) {
  return r <= c ? A[c * (c + 1) / 2 + r] : std::conj(A[r * (r + 1) / 2 + c]);
}

} // namespace

void dhf_three_index_integrals(const basis_record& basis, const basis_record& fit,
                               std::string_view estimate_record, std::string_view index,
                               std::string_view data, double threshold) {
  const bool master = mp_master();
  const int nodes = mp_nodes(), atoms = basis.atoms, S = basis.shells;
  eri_counts counts(nodes);
  std::vector<std::int32_t> shell_plan(S), neighbours(std::size_t(atoms) * atoms);
  timer(timer_estimates, '0');
  timer(timer_estimates, '-');
  {
    // The estimates bound the stored values through sqrt((P|P)) <= scale.
    const double scale = std::max(1.0, ri3c_fit_largest_self(fit));
    std::vector<double> Q(std::size_t(S) * (S + 1) / 2);
    eri_pair_estimates(basis, Q, threshold / scale);
    ri3c_block_plan(Q, std::span<const std::int32_t>(basis.shell_first_block, std::size_t(S) + 1),
                    std::span<const std::int32_t>(basis.atom_shell_cum, std::size_t(atoms) + 1),
                    neighbours, shell_plan, counts, threshold, scale);
    if (master) dic_write(estimate_record, 0, Q.data(), 8 * i64(Q.size()));
  }
  timer(timer_estimates, '+');
  timer(timer_estimates, 'r');

  timer(timer_integrals, '0');
  ri3c_store_4c({data, index, basis, fit, {}, neighbours, counts, 0, threshold, shell_plan});
  eri_print_counts(counts);
  if (master && counts.values[nodes] > 0) {
    const double n = 2.0 * basis.nbasis;
    std::printf(" sparsity=%3.1lf\n", n * n * fit.nbasis / double(counts.values[nodes]));
  }
  std::fflush(stdout);
  timer(timer_integrals, 'r');
}

int dhf_ri_units::functions() const {
  int e = 0;
  for (const dhf_ri_unit& unit : units) e += unit.count;
  return e;
}

dhf_ri_units dhf_ri_read_units(std::string_view index, bool occupied) {
  const ri3c_header h = ri3c_read_header(index);
  dhf_ri_units u;
  u.n = h.nbasis(), u.nfit = h.nfit();
  u.header.resize(static_cast<std::size_t>(h.header_ints()));
  dic_read(index, 0, u.header.data(), 4 * h.header_ints());
  const i64 row = occupied ? i64{h.F} + 1 : h.row_ints();
  std::vector<std::int32_t> r(static_cast<std::size_t>(row));
  for (int k = 0; k < h.n; ++k) {
    dic_read(index, 4 * (h.header_ints() + k * row), r.data(), 4 * row);
    dhf_ri_unit unit;
    const int s = h.own[k];
    unit.first = h.ffB[s], unit.count = h.ffB[s + 1] - h.ffB[s];
    const std::int32_t* fits = r.data();
    if (!occupied) {
      for (int b = 0; b < r[0]; ++b)
        for (int j = h.ffB[r[1 + b]]; j < h.ffB[r[1 + b] + 1]; ++j) unit.orbital.push_back(j);
      fits = r.data() + h.S + 1;
    }
    for (int f = 0; f < fits[0]; ++f)
      for (int q = h.ffF[fits[1 + f]]; q < h.ffF[fits[1 + f] + 1]; ++q) unit.fit.push_back(q);
    u.units.push_back(std::move(unit));
  }
  return u;
}

void dhf_fit_projection(std::string_view index, std::string_view data, const cdouble* D,
                        double* v) {
  const dhf_ri_units u = dhf_ri_read_units(index, false);
  const i64 p = packed_size(u.n);
  std::vector<cdouble> d(static_cast<std::size_t>(p));
  if (mp_master()) vec_copy_complex(d.data(), D, p);
  bcast_complex(d.data(), p);
  std::vector<double> out(static_cast<std::size_t>(u.nfit), 0.0);
  std::vector<cdouble> di;
  for_each_slab(u, data, [&](const dhf_ri_unit& unit, int i, const cdouble* slab) {
    const i64 F = i64(unit.fit.size()), M = i64(unit.orbital.size());
    for (i64 j = 0; j < M; ++j) {
      const cdouble dij = packed_element(d.data(), i, unit.orbital[j]);
      const cdouble* col = slab + j * F;
      for (i64 q = 0; q < F; ++q) out[unit.fit[q]] += std::real(col[q] * dij);
    }
  });
  mp_sum(out.data(), u.nfit);
  if (mp_master()) vec_copy(v, out.data(), u.nfit);
}

void dhf_fit_coulomb(std::string_view index, std::string_view data, const double* d, cdouble* J) {
  const dhf_ri_units u = dhf_ri_read_units(index, false);
  std::vector<double> c(static_cast<std::size_t>(u.nfit));
  if (mp_master()) vec_copy(c.data(), d, u.nfit);
  mp_bcast(c.data(), u.nfit);
  const i64 p = packed_size(u.n);
  std::vector<cdouble> j(static_cast<std::size_t>(p), 0.0);
  for_each_slab(u, data, [&](const dhf_ri_unit& unit, int i, const cdouble* slab) {
    const i64 F = i64(unit.fit.size()), M = i64(unit.orbital.size());
    for (i64 b = 0; b < M; ++b) {
      const int mu = unit.orbital[b];
      if (mu > i) continue;
      const cdouble* col = slab + b * F;
      cdouble s = 0.0;
      for (i64 q = 0; q < F; ++q) s += col[q] * c[unit.fit[q]];
      j[packed_slot(i, mu)] += s;
    }
  });
  sum_complex(j.data(), p);
  if (mp_master()) vec_copy_complex(J, j.data(), p);
}

void dhf_transform_occupied(std::string_view out_index, std::string_view out_data,
                            std::string_view index, std::string_view data, const cdouble* C,
                            int first, int count, double* v) {
  const dhf_ri_units u = dhf_ri_read_units(index, false);
  const int n = u.n;
  // conj(c_k(mu)) of the vectors, k fastest per mu.
  std::vector<cdouble> cc(static_cast<std::size_t>(i64{n} * count));
  if (mp_master())
    for (int k = 0; k < count; ++k)
      for (int mu = 0; mu < n; ++mu)
        cc[i64{mu} * count + k] = std::conj(C[i64{first + k} * n + mu]);
  bcast_complex(cc.data(), i64{n} * count);

  // The index: the header, then per unit its fitting shells.
  const ri3c_header h = ri3c_read_header(index);
  std::vector<std::int32_t> ints(u.header);
  std::vector<std::int32_t> row(static_cast<std::size_t>(h.row_ints()));
  i64 values = 0;
  for (int k = 0; k < h.n; ++k) {
    dic_read(index, 4 * (h.header_ints() + k * h.row_ints()), row.data(), 4 * h.row_ints());
    ints.insert(ints.end(), row.begin() + h.S + 1, row.begin() + h.S + 2 + h.F);
    values += i64(u.units[k].fit.size()) * u.units[k].count * count;
  }
  dic_alloc(out_index, 4 * i64(ints.size()));
  dic_write(out_index, 0, ints.data(), 4 * i64(ints.size()));
  dic_alloc(out_data, std::max<i64>(16, 16 * values));
  // v(m) = Re sum_k sum_i c_k(i) (m|k i), the projection of D = sum_k c_k c_k^H.
  std::vector<double> projection(v != nullptr ? u.nfit : 0, 0.0);
  const auto sum_projection = [&] {
    if (v == nullptr) return;
    mp_sum(projection.data(), u.nfit);
    if (mp_master()) vec_copy(v, projection.data(), u.nfit);
  };
  if (values == 0) return sum_projection();

  std::vector<cdouble> cl, out;
  std::vector<double> parts, work;
  const dhf_ri_unit* current = nullptr;
  i64 offset = 0;
  for_each_slab(u, data, [&](const dhf_ri_unit& unit, int i, const cdouble* slab) {
    const int F = int(unit.fit.size()), M = int(unit.orbital.size());
    if (current != &unit) {
      current = &unit;
      cl.resize(static_cast<std::size_t>(i64{M} * count));
      for (int j = 0; j < M; ++j)
        for (int k = 0; k < count; ++k) cl[i64{k} * M + j] = cc[i64{unit.orbital[j]} * count + k];
      parts.resize(static_cast<std::size_t>(2 * i64{M} * count));
      split_parts(cl.data(), M, count, parts.data());
      out.resize(static_cast<std::size_t>(i64{F} * count));
      work.resize(static_cast<std::size_t>(4 * i64{F} * count));
    }
    product_split(slab, parts.data(), out.data(), F, M, count, work.data());
    if (v != nullptr)
      for (int k = 0; k < count; ++k) {
        const cdouble c = std::conj(cc[i64{i} * count + k]);
        const cdouble* col = out.data() + i64{k} * F;
        for (int q = 0; q < F; ++q) projection[unit.fit[q]] += std::real(c * col[q]);
      }
    dic_write(out_data, offset, out.data(), 16 * i64{F} * count);
    offset += 16 * i64{F} * count;
  });
  sum_projection();
}

int dhf_ri_batch(i64 e, int nfit, int count, i64 reserve) {
  const i64 per = std::max<i64>(1, std::max<i64>(e, 1) * nfit);
  const i64 room = std::max<i64>(0, mem_available() - reserve) / 16;
  int batch = static_cast<int>(std::clamp<i64>(room / per, 1, std::max(count, 1)));
  mp(&batch, 1, mp_int, 0, '<');
  mp(&batch, 1, mp_int, 0, 'b');
  return batch;
}

void dhf_ri_occupied_blocks(const dhf_ri_units& u, std::string_view occupied_data, int nocc, int k0,
                            int batch, cdouble* B) {
  const i64 e = u.functions(), nfit = u.nfit;
  vec_fill_complex(B, 0.0, 0.0, e * nfit * batch);
  i64 largest = 0;
  for (const dhf_ri_unit& unit : u.units) largest = std::max<i64>(largest, i64(unit.fit.size()));
  std::vector<cdouble> slab(static_cast<std::size_t>(largest * nocc));
  i64 column = 0;
  if (!u.units.empty()) dic_seek(occupied_data, 0, 0);
  for (const dhf_ri_unit& unit : u.units) {
    const i64 F = i64(unit.fit.size());
    for (int t = 0; t < unit.count; ++t, ++column) {
      if (F > 0) dic_read(occupied_data, -1, slab.data(), 16 * F * nocc);
      for (int k = 0; k < batch; ++k) {
        cdouble* b = B + (k * e + column) * nfit;
        const cdouble* s = slab.data() + (k0 + k) * F;
        for (i64 q = 0; q < F; ++q) b[unit.fit[q]] = s[q];
      }
    }
  }
}

i64 dhf_fit_exchange_elements(i64 e, int n) {
  return e + 5 * i64{n};
}

void dhf_fit_exchange(std::string_view occupied_index, std::string_view occupied_data,
                      const double* v_inverse, int nocc, cdouble* F) {
  const dhf_ri_units u = dhf_ri_read_units(occupied_index, true);
  const int n = u.n, nfit = u.nfit, e = u.functions();
  const int nodes = mp_nodes(), me = mp_node();
  const i64 pf = packed_size(nfit), p = packed_size(n);
  std::vector<double> vinv(static_cast<std::size_t>(pf));
  if (mp_master()) vec_copy(vinv.data(), v_inverse, pf);
  mp_bcast(vinv.data(), pf);
  // Global columns of this node's spinors; of every node's, in that node's order.
  std::vector<int> columns;
  for (const dhf_ri_unit& unit : u.units)
    for (int t = 0; t < unit.count; ++t) columns.push_back(unit.first + t);
  std::vector<std::vector<int>> owned(static_cast<std::size_t>(nodes));
  {
    std::vector<int> place(static_cast<std::size_t>(2 * n), 0); // node + 1, position
    for (int c = 0; c < e; ++c) place[columns[c]] = me + 1, place[n + columns[c]] = c;
    mp(place.data(), 2 * n, mp_int, 0, '+');
    mp(place.data(), 2 * n, mp_int, 0, 'b');
    for (int col = 0; col < n; ++col) {
      if (place[col] == 0) continue; // a spinor of no unit: zero rows
      std::vector<int>& list = owned[static_cast<std::size_t>(place[col] - 1)];
      if (int(list.size()) <= place[n + col]) list.resize(place[n + col] + 1);
      list[place[n + col]] = col;
    }
  }

  // [Re K | Im K] (n x 2n): this node's share of K(nu, i) over all columns.
  mem_array<double> K(2 * i64{n} * n);
  vec_fill(K.data(), 0.0, 2 * i64{n} * n);
  const i64 be = i64{nfit} * e, bn = i64{nfit} * n;
  // A batch of occupied spinors is dealt over the nodes: each node forms B_k (Nfit x e) of its
  // own spinors for the whole batch, sends every other node the B_k of that node's share, and
  // so holds B_k(m, i) over all spinors for its share of k. Per spinor of the batch: B_k, and at
  // most the whole B_k, the parts of it and of V^-1 B_k (later the work of the adjoint product),
  // W_k, and a received block (Nfit x n each).
  const int batch = dhf_ri_batch(dhf_fit_exchange_elements(e, n), nfit, nocc, 0);
  const int most = (batch + nodes - 1) / nodes;
  mem_array<cdouble> B(be * batch), full(bn * most), W(bn * most), in(bn * most);
  mem_array<double> parts(4 * bn * most);
  for (int k0 = 0; k0 < nocc; k0 += batch) {
    const int m = std::min(batch, nocc - k0);
    const auto share = [&](int q) { return int(i64{m} * q / nodes); };
    const int mine = share(me), mk = share(me + 1) - mine;
    dhf_ri_occupied_blocks(u, occupied_data, nocc, k0, m, B.data());
    vec_fill_complex(full.data(), 0.0, 0.0, bn * mk);
    // full(m, i) of the share's k-th spinor at (k n + i) Nfit.
    const auto place = [&](const cdouble* block, const std::vector<int>& cols) {
      const int w = int(cols.size());
      for (int k = 0; k < mk; ++k)
        for (int c = 0; c < w; ++c)
          std::copy_n(block + (i64{k} * w + c) * nfit, nfit,
                      full.data() + (i64{k} * n + cols[c]) * nfit);
    };
    place(B.data() + i64{mine} * be, columns);
    // The blocks of each pair of nodes, the pairs in one order on every node, the lower node
    // sending first (a send waits for its receive).
    for (int a = 0; a < nodes; ++a)
      for (int b = a + 1; b < nodes; ++b) {
        if (me != a && me != b) continue;
        const int other = me == a ? b : a;
        const std::vector<int>& cols = owned[static_cast<std::size_t>(other)];
        const i64 out = i64(share(other + 1) - share(other)) * be;
        const i64 got = i64{mk} * nfit * i64(cols.size());
        cdouble* send = B.data() + i64{share(other)} * be;
        if (me == a) {
          mp(send, 2 * out, mp_double, other, 's');
          mp(in.data(), 2 * got, mp_double, other, 'r');
        } else {
          mp(in.data(), 2 * got, mp_double, other, 'r');
          mp(send, 2 * out, mp_double, other, 's');
        }
        place(in.data(), cols);
      }
    if (mk == 0) continue;
    // W_k = V^-1 B_k over the share, then K += W_k^H B_k in the order of k (so that the sum does
    // not depend on the batch).
    const i64 size = bn * mk;
    double* split = parts.data();
    double* fitted = split + 2 * size; // [Re V^-1 B | Im V^-1 B]
    split_parts(full.data(), nfit, n * mk, split);
    mat_mult_serial(vinv.data(), split, fitted, nfit, nfit, 2 * n * mk, mode_packed, mode_dense,
                    mode_dense, 1.0, 0.0);
    for (i64 x = 0; x < size; ++x) W[x] = cdouble(fitted[x], fitted[size + x]);
    for (int k = 0; k < mk; ++k)
      add_adjoint_product(W.data() + k * bn, full.data() + k * bn, K.data(), n, nfit, n, split);
  }
  std::vector<cdouble> packed(static_cast<std::size_t>(p), 0.0);
  for (i64 i = 0; i < n; ++i)
    for (i64 nu = 0; nu <= i; ++nu)
      packed[packed_slot(i, nu)] = cdouble(K[i * n + nu], K[(n + i) * i64{n} + nu]);
  sum_complex(packed.data(), p);
  if (mp_master())
    for (i64 k = 0; k < p; ++k) F[k] = -packed[k];
}

void dhf_unpack_three_index(std::string_view index, std::string_view data, std::string_view out,
                            bool full) {
  const dhf_ri_units u = dhf_ri_read_units(index, false);
  const i64 n = u.n, nfit = u.nfit, columns = full ? n * n : packed_size(n);
  mem_array<cdouble> dense(nfit * columns);
  vec_fill_complex(dense.data(), 0.0, 0.0, nfit * columns);
  for_each_slab(u, data, [&](const dhf_ri_unit& unit, int i, const cdouble* slab) {
    const i64 F = i64(unit.fit.size());
    for (std::size_t j = 0; j < unit.orbital.size(); ++j) {
      const i64 mu = unit.orbital[j];
      if (!full && mu > i) continue;
      cdouble* col = dense.data() + (full ? i * n + mu : packed_slot(i, mu)) * nfit;
      for (i64 q = 0; q < F; ++q) col[unit.fit[q]] = slab[i64(j) * F + q];
    }
  });
  sum_complex(dense.data(), nfit * columns);
  if (!mp_master()) return;
  std::printf("%.*s:\n", int(out.size()), out.data());
  print_matrix_complex(dense.data(), int(nfit), int(columns));
  dic_write(out, 0, dense.data(), 16 * nfit * columns);
}

} // namespace molvane
