#include "scf/dhf_ri.h"

#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "integrals/two_electron/ri3c_step.h"
#include "integrals/two_electron/ri3c_store.h"
#include "linalg/gemm_core.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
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

// Calls f(unit, i, slab) for every own spinor i of every unit, the F x M slabs in order: read
// from the record, or taken in place from `held`, the whole record in memory.
template <class F>
void for_each_slab(const dhf_ri_units& u, std::string_view data, const cdouble* held, F&& f) {
  i64 largest = 0;
  for (const dhf_ri_unit& unit : u.units) largest = std::max(largest, unit.slab());
  std::vector<cdouble> slab(held != nullptr ? 0 : static_cast<std::size_t>(largest));
  if (!u.units.empty() && held == nullptr) dic_seek(data, 0, 0);
  for (const dhf_ri_unit& unit : u.units)
    for (int t = 0; t < unit.count; ++t) {
      if (held != nullptr) {
        f(unit, unit.first + t, held);
        held += unit.slab();
        continue;
      }
      if (unit.slab() > 0) dic_read(data, -1, slab.data(), 16 * unit.slab());
      f(unit, unit.first + t, slab.data());
    }
}
template <class F> void for_each_slab(const dhf_ri_units& u, std::string_view data, F&& f) {
  for_each_slab(u, data, nullptr, f);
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

i64 dhf_ri_units::values() const {
  i64 count = 0;
  for (const dhf_ri_unit& unit : units) count += unit.count * unit.slab();
  return count;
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

void dhf_fit_coulomb_part(const dhf_ri_units& u, std::string_view data, const double* d, cdouble* J,
                          const cdouble* held) {
  std::vector<double> cu; // the coefficients of the unit's fitting functions
  const dhf_ri_unit* current = nullptr;
  for_each_slab(u, data, held, [&](const dhf_ri_unit& unit, int i, const cdouble* slab) {
    const i64 F = i64(unit.fit.size()), M = i64(unit.orbital.size());
    if (current != &unit) {
      current = &unit;
      cu.resize(static_cast<std::size_t>(F));
      for (i64 q = 0; q < F; ++q) cu[q] = d[unit.fit[q]];
    }
    for (i64 b = 0; b < M; ++b) {
      const int mu = unit.orbital[b];
      if (mu > i) continue;
      // Two sums of alternate terms per part, so that the loop runs without waiting on one sum.
      const double* col = reinterpret_cast<const double*>(slab + b * F);
      double re[2] = {0.0, 0.0}, im[2] = {0.0, 0.0};
      i64 q = 0;
      for (; q + 1 < F; q += 2) {
        re[0] += col[2 * q] * cu[q], im[0] += col[2 * q + 1] * cu[q];
        re[1] += col[2 * q + 2] * cu[q + 1], im[1] += col[2 * q + 3] * cu[q + 1];
      }
      if (q < F) re[0] += col[2 * q] * cu[q], im[0] += col[2 * q + 1] * cu[q];
      J[packed_slot(i, mu)] += cdouble(re[0] + re[1], im[0] + im[1]);
    }
  });
}

void dhf_fit_coulomb(std::string_view index, std::string_view data, const double* d, cdouble* J,
                     const cdouble* held) {
  const dhf_ri_units u = dhf_ri_read_units(index, false);
  std::vector<double> c(static_cast<std::size_t>(u.nfit));
  if (mp_master()) vec_copy(c.data(), d, u.nfit);
  mp_bcast(c.data(), u.nfit);
  const i64 p = packed_size(u.n);
  std::vector<cdouble> j(static_cast<std::size_t>(p), 0.0);
  dhf_fit_coulomb_part(u, data, c.data(), j.data(), held);
  sum_complex(j.data(), p);
  if (mp_master()) vec_copy_complex(J, j.data(), p);
}

void dhf_transform_occupied(std::string_view out_index, std::string_view out_data,
                            std::string_view index, std::string_view data, const cdouble* C,
                            int first, int count, double* v, const cdouble* held) {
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
  std::vector<double> pu; // the unit's share of the projection
  const dhf_ri_unit* current = nullptr;
  const auto add_unit = [&] {
    if (current != nullptr && v != nullptr)
      for (std::size_t q = 0; q < current->fit.size(); ++q) projection[current->fit[q]] += pu[q];
  };
  i64 offset = 0;
  for_each_slab(u, data, held, [&](const dhf_ri_unit& unit, int i, const cdouble* slab) {
    const int F = int(unit.fit.size()), M = int(unit.orbital.size());
    if (current != &unit) {
      add_unit();
      current = &unit;
      pu.assign(static_cast<std::size_t>(v != nullptr ? F : 0), 0.0);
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
        for (int q = 0; q < F; ++q) pu[q] += std::real(c * col[q]);
      }
    dic_write(out_data, offset, out.data(), 16 * i64{F} * count);
    offset += 16 * i64{F} * count;
  });
  add_unit();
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
  return e + 6 * i64{n};
}

// The circle method: nodes 0 .. last - 1 stand on a circle, node `last` in its middle; in round r
// node x meets (r - x) mod last, and the node that would meet itself meets the middle one.
int dhf_ri_rounds(int nodes) {
  return nodes + (nodes & 1) - 1;
}
int dhf_ri_round_partner(int me, int r, int nodes) {
  const int last = dhf_ri_rounds(nodes);
  int partner = 0;
  if (me == last) {
    partner = int(i64{r} * ((last + 1) / 2) % last); // 2 partner = r (mod last)
  } else {
    partner = ((r - me) % last + last) % last;
    if (partner == me) partner = last;
  }
  return partner < nodes ? partner : -1;
}

namespace {

// The exchange of a batch of m occupied spinors is a set of items (k, i), one column i of K per
// occupied spinor k, at k n + i. An item costs V^-1 times one column (Nfit^2) and the rows
// nu <= i of one column of B_k^H W_k (Nfit (i + 1), twice over for the real and imaginary parts):
// the items are cut into contiguous runs of about equal cost, run q on node q. Returns the
// nodes + 1 bounds.
std::vector<i64> exchange_deal(int m, int n, int nfit, int nodes) {
  const auto cost = [&](i64 i) { return i64{nfit} + 2 * (i + 1); };
  i64 per_spinor = 0;
  for (int i = 0; i < n; ++i) per_spinor += cost(i);
  const i64 total = per_spinor * m;
  std::vector<i64> bound(static_cast<std::size_t>(nodes) + 1, i64{m} * n);
  bound[0] = 0;
  i64 t = 0, sum = 0;
  for (int q = 1; q < nodes; ++q) {
    const i64 target = total / nodes * q + total % nodes * q / nodes;
    while (t < i64{m} * n && sum + cost(t % n) <= target) sum += cost(t % n), ++t;
    bound[static_cast<std::size_t>(q)] = t;
  }
  return bound;
}

// Columns of K in one product of the upper triangle (a multiple of the kernel's column width).
constexpr int exchange_panel = 30;

} // namespace

dhf_ri_exchange dhf_fit_exchange_setup(std::string_view occupied_index, const double* v_inverse,
                                       int nocc) {
  dhf_ri_exchange plan;
  plan.units = dhf_ri_read_units(occupied_index, true);
  plan.nocc = nocc;
  const int n = plan.units.n, nfit = plan.units.nfit, e = plan.units.functions();
  const int nodes = mp_nodes(), me = mp_node();
  const i64 pf = packed_size(nfit);
  plan.v_inverse.resize(static_cast<std::size_t>(pf));
  if (mp_master()) vec_copy(plan.v_inverse.data(), v_inverse, pf);
  mp_bcast(plan.v_inverse.data(), pf);
  for (const dhf_ri_unit& unit : plan.units.units)
    for (int t = 0; t < unit.count; ++t) plan.columns.push_back(unit.first + t);
  plan.owned.resize(static_cast<std::size_t>(nodes));
  std::vector<int> place(static_cast<std::size_t>(2 * n), 0); // node + 1, position
  for (int c = 0; c < e; ++c) place[plan.columns[c]] = me + 1, place[n + plan.columns[c]] = c;
  mp(place.data(), 2 * n, mp_int, 0, '+');
  mp(place.data(), 2 * n, mp_int, 0, 'b');
  for (int col = 0; col < n; ++col) {
    if (place[col] == 0) continue; // a spinor of no unit: zero rows
    std::vector<int>& list = plan.owned[static_cast<std::size_t>(place[col] - 1)];
    if (int(list.size()) <= place[n + col]) list.resize(place[n + col] + 1);
    list[place[n + col]] = col;
  }
  // Per spinor of a batch: B_k (e), at most the whole B_k and a received block (n each); once,
  // the parts of B_k and V^-1 B_k and the pairs of W_k and -i W_k (4n); before them the n x 2n
  // reals of K (and a granule of the pool per array).
  plan.batch = dhf_ri_batch(dhf_fit_exchange_elements(e, n), nfit, nocc, 16 * i64{n} * n + 5 * 64);
  return plan;
}

void dhf_fit_exchange_part(const dhf_ri_exchange& plan, std::string_view occupied_data,
                           cdouble* G) {
  const dhf_ri_units& u = plan.units;
  const int n = u.n, nfit = u.nfit, e = u.functions(), nocc = plan.nocc, batch = plan.batch;
  const int nodes = mp_nodes(), me = mp_node();
  const double* vinv = plan.v_inverse.data();
  // This node's columns of K(nu, i), nu <= i, as n x 2n reals: Re K(., i) in column 2i, Im K(., i)
  // in column 2i + 1.
  mem_array<double> K(2 * i64{n} * n);
  vec_fill(K.data(), 0.0, 2 * i64{n} * n);
  const i64 be = i64{nfit} * e, bn = i64{nfit} * n;
  // A batch of occupied spinors is dealt over the nodes as runs of items (exchange_deal): each
  // node forms B_k (Nfit x e) of its own spinors for the whole batch and every node gathers B_k
  // over all spinors for the spinors k its run touches: on one host from the host area, where
  // every node leaves its B_k, otherwise by a message from every other node (one per pair of
  // nodes and batch, the pairs in rounds).
  int most = 0; // the most spinors k a node's run of a batch touches
  for (int size : {batch, nocc % batch}) {
    if (size == 0) continue;
    const std::vector<i64> bound = exchange_deal(size, n, nfit, nodes);
    for (int q = 0; q < nodes; ++q)
      if (bound[q + 1] > bound[q])
        most = std::max(most, int((bound[q + 1] - 1) / n - bound[q] / n + 1));
  }
  // The host area holds the batch's B_k of every node, node q's part (Nfit x e_q per k) after
  // those of the nodes before it.
  std::vector<i64> part(static_cast<std::size_t>(nodes) + 1, 0);
  for (int q = 0; q < nodes; ++q)
    part[q + 1] = part[q] + 2 * i64{nfit} * i64(plan.owned[static_cast<std::size_t>(q)].size());
  // Every node has called for the area before any writes its part of a batch: none still reads
  // the part of an earlier batch.
  double* area = nodes > 1 ? mp_host_area(part[nodes] * batch) : nullptr;
  const bool host = area != nullptr;
  mem_array<cdouble> B(host ? 0 : be * batch), full(bn * most), in(host ? 0 : bn * most),
      scratch(4 * bn);
  for (int k0 = 0; k0 < nocc; k0 += batch) {
    const int m = std::min(batch, nocc - k0);
    const std::vector<i64> bound = exchange_deal(m, n, nfit, nodes);
    // The spinors [first(q), last(q)) of the batch that node q's run touches.
    const auto first = [&](int q) { return int(bound[q] / n); };
    const auto last = [&](int q) {
      return bound[q + 1] > bound[q] ? int((bound[q + 1] - 1) / n + 1) : first(q);
    };
    const int lo = first(me), mk = last(me) - lo;
    vec_fill_complex(full.data(), 0.0, 0.0, bn * mk);
    // full(m, i) of the run's k-th spinor at (k n + i) Nfit from the B_k of `cols` (w columns
    // per k).
    const auto place = [&](const cdouble* block, const std::vector<int>& cols) {
      const int w = int(cols.size());
      for (int k = 0; k < mk; ++k)
        for (int c = 0; c < w; ++c)
          std::copy_n(block + (i64{k} * w + c) * nfit, nfit,
                      full.data() + (i64{k} * n + cols[c]) * nfit);
    };
    if (host) {
      if (k0 > 0) area = mp_host_area(part[nodes] * batch);
      dhf_ri_occupied_blocks(u, occupied_data, nocc, k0, m,
                             reinterpret_cast<cdouble*>(area + part[me] * m));
      mp_host_area_fence();
      for (int q = 0; q < nodes; ++q) {
        const std::vector<int>& cols = plan.owned[static_cast<std::size_t>(q)];
        const auto* theirs = reinterpret_cast<const cdouble*>(area + part[q] * m);
        place(theirs + i64{lo} * nfit * i64(cols.size()), cols);
      }
    } else {
      dhf_ri_occupied_blocks(u, occupied_data, nocc, k0, m, B.data());
      place(B.data() + i64{lo} * be, plan.columns);
      // In each round the lower node of a pair sends first (a send waits for its receive).
      for (int r = 0; r < dhf_ri_rounds(nodes); ++r) {
        const int other = dhf_ri_round_partner(me, r, nodes);
        if (other < 0) continue;
        const std::vector<int>& cols = plan.owned[static_cast<std::size_t>(other)];
        const i64 out = i64(last(other) - first(other)) * be;
        const i64 got = i64{mk} * nfit * i64(cols.size());
        cdouble* send = B.data() + i64{first(other)} * be;
        if (me < other) {
          if (out > 0) mp(send, 2 * out, mp_double, other, 's');
          if (got > 0) mp(in.data(), 2 * got, mp_double, other, 'r');
        } else {
          if (got > 0) mp(in.data(), 2 * got, mp_double, other, 'r');
          if (out > 0) mp(send, 2 * out, mp_double, other, 's');
        }
        if (got > 0) place(in.data(), cols);
      }
    }
    // Per spinor k of the run and its columns i0 <= i < i1: W_k = V^-1 B_k over those columns,
    // then K(nu, i) += sum_m conj(B_k(m, nu)) W_k(m, i) for nu <= i, in panels of columns (each
    // product over the rows up to the panel's last column), the spinors in order.
    for (int k = 0; k < mk; ++k) {
      const i64 at = i64{lo + k} * n;
      const int i0 = int(std::max(bound[me], at) - at),
                i1 = int(std::min(bound[me + 1], at + n) - at), w = i1 - i0;
      const cdouble* Bk = full.data() + i64{k} * bn;
      double* split = reinterpret_cast<double*>(scratch.data()); // [Re B | Im B], Nfit x 2w
      double* fitted = split + 2 * i64{nfit} * w;                // [Re W | Im W]
      double* pairs = fitted + 2 * i64{nfit} * w;                // W and -i W, 2 Nfit x 2w
      split_parts(Bk + i64{i0} * nfit, nfit, w, split);
      mat_mult_serial(vinv, split, fitted, nfit, nfit, 2 * w, mode_packed, mode_dense, mode_dense,
                      1.0, 0.0);
      // Re sum conj(b) x is the real views' dot product, and Im sum conj(b) x = Re sum conj(b)
      // (-i x): the columns W and -i W side by side.
      const i64 half = i64{nfit} * w;
      for (int c = 0; c < w; ++c)
        for (int q = 0; q < nfit; ++q) {
          const double re = fitted[i64{c} * nfit + q], im = fitted[half + i64{c} * nfit + q];
          double* x = pairs + (2 * i64{c} * nfit + q) * 2;
          x[0] = re, x[1] = im;
          x[2 * nfit] = im, x[2 * nfit + 1] = -re;
        }
      const gemm::operand b{pairs, 2 * nfit, 2 * w, mode_dense};
      for (int c0 = i0; c0 < i1; c0 += exchange_panel) {
        const int c1 = std::min(i1, c0 + exchange_panel);
        const gemm::operand a{reinterpret_cast<const double*>(Bk), c1, 2 * nfit, mode_transposed};
        gemm::multiply(K.data() + 2 * i64{c0} * n, n, a, 0, b, 2 * (c0 - i0), c1, 2 * nfit,
                       2 * (c1 - c0), 1.0);
      }
    }
  }
  for (i64 i = 0; i < n; ++i)
    for (i64 nu = 0; nu <= i; ++nu)
      G[packed_slot(i, nu)] -= cdouble(K[2 * i * n + nu], K[(2 * i + 1) * n + nu]);
}

void dhf_fit_exchange(std::string_view occupied_index, std::string_view occupied_data,
                      const double* v_inverse, int nocc, cdouble* F) {
  const dhf_ri_exchange plan = dhf_fit_exchange_setup(occupied_index, v_inverse, nocc);
  const i64 p = packed_size(plan.units.n);
  std::vector<cdouble> packed(static_cast<std::size_t>(p), 0.0);
  dhf_fit_exchange_part(plan, occupied_data, packed.data());
  sum_complex(packed.data(), p);
  if (mp_master()) vec_copy_complex(F, packed.data(), p);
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
