#include "correlation/detci/casci_kernels.h"

#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_operand.h"
#include "correlation/detci/detci_row_sums.h"
#include "correlation/detci/detci_spin_strings.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {

casci_integrals::casci_integrals(const double* h_packed, const double* v_packed, int offset, int m)
    : m_(m), pairs_(std::int64_t{m} * (m + 1) / 2), h_(std::int64_t{m} * m), v_(pairs_ * pairs_) {
  for (int q = 0; q < m; ++q)
    for (int p = 0; p < m; ++p)
      h_[std::int64_t{q} * m + p] = h_packed[casci_pair(offset + q, offset + p)];
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q) {
      const std::int64_t pq = casci_pair(offset + p, offset + q);
      for (int r = 0; r < m; ++r)
        for (int s = 0; s <= r; ++s)
          v_[casci_pair(p, q) * pairs_ + casci_pair(r, s)] =
              v_packed[casci_pair(pq, casci_pair(offset + r, offset + s))];
    }
}

namespace {

std::int64_t pair_count(int orbitals) {
  return std::int64_t{orbitals} * (orbitals + 1) / 2;
}

// The same-spin part of H for the strings of one spin, each string's couplings merged by
// target string: the singles with h(q, p) and the same-spin doubles (re-insertions included),
// so that a scatter meets every target once.
struct merged_coupling {
  std::int64_t target;
  double value;
};
class spin_operator {
public:
  // The couplings of the strings s with s mod stride = own; the others have none.
  spin_operator(const casci_string_tables& t, const casci_integrals& g, int stride = 1, int own = 0)
      : start_(t.strings() + 1), entries_((t.strings() + stride - 1) / stride *
                                          (t.singles_per_string() + t.doubles_per_string())) {
    std::vector<double> sum(static_cast<std::size_t>(t.strings()), 0.0);
    std::vector<char> listed(sum.size(), 0);
    std::vector<std::int64_t> order;
    std::int64_t n = 0;
    for (std::int64_t s = 0; s < t.strings(); ++s) {
      start_[s] = n;
      if (s % stride != own) continue;
      const auto add = [&](std::int64_t target, double value) {
        const auto k = static_cast<std::size_t>(target);
        if (!listed[k]) {
          listed[k] = 1;
          order.push_back(target);
        }
        sum[k] += value;
      };
      const casci_single* single = t.singles(s);
      for (std::int64_t i = 0; i < t.singles_per_string(); ++i)
        add(single[i].target, single[i].sign * g.h(single[i].q, single[i].p));
      const casci_double* twice = t.doubles(s);
      for (std::int64_t i = 0; i < t.doubles_per_string(); ++i)
        add(twice[i].target,
            twice[i].sign * g.antisymmetrised(twice[i].u, twice[i].v, twice[i].x, twice[i].y));
      for (const std::int64_t target : order) {
        const auto k = static_cast<std::size_t>(target);
        entries_[n++] = {target, sum[k]};
        sum[k] = 0.0;
        listed[k] = 0;
      }
      order.clear();
    }
    start_[t.strings()] = n;
  }
  const merged_coupling* begin(std::int64_t s) const { return entries_.data() + start_[s]; }
  const merged_coupling* end(std::int64_t s) const { return entries_.data() + start_[s + 1]; }

private:
  mem_array<std::int64_t> start_;
  mem_array<merged_coupling> entries_;
};

// The same-spin part of sigma on a matrix whose rows are the strings of one spin and whose
// columns (`width`) those of the other: row s of out gains sum over t of F_s(t) row t of c, with
// F the merged couplings of that spin; rows dealt s mod nodes.
void casci_sigma_same_spin(const spin_operator& op, std::int64_t rows, std::int64_t width,
                           const double* c, double* out) {
  const std::int64_t nodes = mp_nodes(), node = mp_node();
  std::vector<detci_row_term> terms;
  for (std::int64_t s = node; s < rows; s += nodes) {
    terms.clear();
    for (const merged_coupling* e = op.begin(s); e != op.end(s); ++e)
      if (e->value != 0) terms.push_back({e->value, c + e->target * width});
    if (terms.empty()) continue;
    double* row = out + s * width;
    detci_sum_rows<16>(terms, width, false,
                       [&](std::int64_t x0, const double* sum, std::int64_t n) {
                         for (std::int64_t x = 0; x < n; ++x) row[x0 + x] += sum[x];
                       });
  }
}

// The alpha-beta doubles of sigma, the hot part, on a matrix whose rows are the strings of one
// spin (`rows`) and whose columns those of the other (`columns`):
//   out[R][C] += sum over the singles R -> R' (pair pq) and C -> C' (pair rs) of
//                sign sign' (pq|rs) c[R'][C'].
// The column singles are filed by orbital pair rs (re-insertions r = s included) and cut into
// pieces of at most `piece` columns; for each piece, the columns it reaches are gathered from
// every row of c with their signs, G[R'][x] = sign_x c[R'][C'_x], and every row R sums its singles'
// rows of G, factor sign (pq|rs), in registers before the sums are scattered to out[R][C_x].
// The pieces go to the least loaded node by their widths (the same choice on every node).
void casci_sigma_opposite(const casci_string_tables& rows, const casci_string_tables& columns,
                          const casci_integrals& g, const double* c, double* out) {
  constexpr std::int64_t piece = 64, chunk = 16;
  const std::int64_t nr = rows.strings(), nc = columns.strings();
  const std::int64_t pairs = g.pairs();
  detci_pair_lists by_pair(static_cast<std::size_t>(pairs));
  for (std::int64_t t = 0; t < nc; ++t) {
    const casci_single* s = columns.singles(t);
    for (std::int64_t i = 0; i < columns.singles_per_string(); ++i)
      by_pair[static_cast<std::size_t>(s[i].pair)].push_back(
          {static_cast<std::int32_t>(t), s[i].target, s[i].sign});
  }
  detci_pair_lists pieces;
  std::vector<std::int64_t> pair_of_piece;
  for (std::int64_t rs = 0; rs < pairs; ++rs) {
    const std::vector<detci_pair_move>& list = by_pair[static_cast<std::size_t>(rs)];
    for (std::size_t begin = 0; begin < list.size(); begin += piece) {
      const std::size_t end = std::min(list.size(), begin + static_cast<std::size_t>(piece));
      pieces.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(begin),
                          list.begin() + static_cast<std::ptrdiff_t>(end));
      pair_of_piece.push_back(rs);
    }
  }
  mem_array<double> gathered(nr * piece);
  std::vector<detci_row_term> terms;
  const std::int64_t nsr = rows.singles_per_string();
  for (const int k : detci_pairs_of_node(pieces, mp_nodes(), mp_node())) {
    const std::vector<detci_pair_move>& list = pieces[static_cast<std::size_t>(k)];
    const std::int64_t width = static_cast<std::int64_t>(list.size());
    const std::int64_t stride = (width + chunk - 1) / chunk * chunk;
    for (std::int64_t r = 0; r < nr; ++r) {
      double* row = gathered.data() + r * stride;
      const double* c_row = c + r * nc;
      for (std::int64_t x = 0; x < width; ++x)
        row[x] =
            list[static_cast<std::size_t>(x)].sign * c_row[list[static_cast<std::size_t>(x)].to];
      for (std::int64_t x = width; x < stride; ++x) row[x] = 0;
    }
    const double* v = g.v_row(pair_of_piece[static_cast<std::size_t>(k)]);
    for (std::int64_t r = 0; r < nr; ++r) {
      const casci_single* s = rows.singles(r);
      terms.clear();
      for (std::int64_t i = 0; i < nsr; ++i) {
        const double factor = s[i].sign * v[s[i].pair];
        if (factor != 0) terms.push_back({factor, gathered.data() + s[i].target * stride});
      }
      if (terms.empty()) continue;
      double* target = out + r * nc;
      detci_sum_rows<16>(terms, width, true,
                         [&](std::int64_t x0, const double* sum, std::int64_t n) {
                           for (std::int64_t x = 0; x < n; ++x)
                             target[list[static_cast<std::size_t>(x0 + x)].from] += sum[x];
                         });
    }
  }
}

// to[j rows + i] := from[i columns + j] (or += with `add`) for a rows x columns matrix `from`,
// in tiles.
void transpose(double* to, const double* from, std::int64_t rows, std::int64_t columns, bool add) {
  constexpr std::int64_t tile = 32;
  for (std::int64_t i0 = 0; i0 < rows; i0 += tile)
    for (std::int64_t j0 = 0; j0 < columns; j0 += tile)
      for (std::int64_t i = i0; i < std::min(rows, i0 + tile); ++i)
        for (std::int64_t j = j0; j < std::min(columns, j0 + tile); ++j)
          to[j * rows + i] = (add ? to[j * rows + i] : 0.0) + from[i * columns + j];
}

// Adds every matrix element of I's excitations to H(I, J) for J <= I (row I of the lower
// triangle).
struct row_visitor {
  const casci_integrals& g;
  double* row; // h_matrix + I (I + 1)/2
  std::int64_t i = 0;
  void single(std::int64_t j, int sign, int q, int p) {
    if (j <= i) row[j] += sign * g.h(q, p);
  }
  void same_spin(std::int64_t j, int sign, int u, int v, int x, int y) {
    if (j <= i) row[j] += sign * g.antisymmetrised(u, v, x, y);
  }
  void opposite(std::int64_t j, int sign, const casci_single& a, const casci_single& b) {
    if (j <= i) row[j] += sign * g.v(a.pair, b.pair);
  }
};

// Sums H(I, J) c(J) over the excitations I -> J of one determinant.
struct gather_visitor {
  const casci_integrals& g;
  const double* c;
  double sum = 0;
  void single(std::int64_t j, int sign, int q, int p) { sum += sign * g.h(q, p) * c[j]; }
  void same_spin(std::int64_t j, int sign, int u, int v, int x, int y) {
    sum += sign * g.antisymmetrised(u, v, x, y) * c[j];
  }
  void opposite(std::int64_t j, int sign, const casci_single& a, const casci_single& b) {
    sum += sign * g.v(a.pair, b.pair) * c[j];
  }
};

// The frame of both sigma kernels: node 0's c and integrals broadcast, body(d, g, alpha,
// beta, c, sigma) adds this node's part to sigma (node 0's or zeros), the parts summed onto
// node 0. With `own_doubles` the string tables list the same-spin doubles of this node's
// strings (rank mod nodes) alone.
template <class Body>
void sigma_on_nodes(double* sigma, const double* c, const double* h, const double* v, int na,
                    int nb, int m, bool own_doubles, Body body) {
  const casci_dimensions d = casci_space(na, nb, m);
  const std::int64_t pairs = pair_count(m);
  const detci_operand result(sigma, d.nt, true), x(c, d.nt), hp(h, pairs),
      vp(v, pairs * (pairs + 1) / 2);
  mp_bcast(x.data(), d.nt);
  mp_bcast(hp.data(), pairs);
  mp_bcast(vp.data(), pairs * (pairs + 1) / 2);
  {
    const casci_integrals g(hp.data(), vp.data(), 0, m);
    const int stride = own_doubles ? mp_nodes() : 1, own = own_doubles ? mp_node() : 0;
    const casci_string_tables alpha(na, m, stride, own), beta(nb, m, stride, own);
    body(d, g, alpha, beta, x.data(), result.data());
  }
  mp_sum(result.data(), d.nt);
}

// This node's part of H x over the strings. x and out are beta-major (rows b, columns a); their
// alpha-major transposes serve the alpha-alpha part and, with the inner loops over the beta
// strings when those are at least as many, the alpha-beta part.
void sigma_over_strings(const casci_dimensions& d, const casci_integrals& g,
                        const casci_string_tables& alpha, const casci_string_tables& beta,
                        const double* x, double* out) {
  mem_array<double> xt(d.nt), outt(d.nt);
  transpose(xt.data(), x, d.cb, d.ca, false);
  vec_fill(outt.data(), 0.0, d.nt);
  // Each node forms the same-spin rows of its own strings.
  const int nodes = mp_nodes(), node = mp_node();
  casci_sigma_same_spin(spin_operator(beta, g, nodes, node), d.cb, d.ca, x, out);
  casci_sigma_same_spin(spin_operator(alpha, g, nodes, node), d.ca, d.cb, xt.data(), outt.data());
  if (d.cb >= d.ca)
    casci_sigma_opposite(alpha, beta, g, xt.data(), outt.data());
  else
    casci_sigma_opposite(beta, alpha, g, x, out);
  transpose(out, outt.data(), d.ca, d.cb, true);
}

} // namespace

void casci_sigma_by_rows(double* sigma, const double* c, const double* h, const double* v, int na,
                         int nb, int m) {
  // Each element is one node's: the other nodes add exact zeros.
  sigma_on_nodes(
      sigma, c, h, v, na, nb, m, false,
      [](const casci_dimensions& d, const casci_integrals& g, const casci_string_tables& alpha,
         const casci_string_tables& beta, const double* x, double* out) {
        gather_visitor w{g, x};
        casci_for_own_determinants(d, [&](std::int64_t a, std::int64_t b, std::int64_t index) {
          w.sum = 0;
          casci_walk(alpha, beta, a, b, w);
          out[index] += w.sum;
        });
      });
}

void casci_sigma(double* sigma, const double* c, const double* h, const double* v, int na, int nb,
                 int m) {
  sigma_on_nodes(sigma, c, h, v, na, nb, m, true, sigma_over_strings);
}

void casci_diagonal(double* diagonal, const double* h, const double* v, int na, int nb, int m) {
  const casci_dimensions d = casci_space(na, nb, m);
  const detci_operand result(diagonal, d.nt);
  vec_fill(result.data(), 0.0, d.nt);
  // h(p,p), J(p,q) = (pp|qq) and K(p,q) = (pq|pq), from node 0.
  const std::int64_t mm = std::int64_t{m} * m;
  mem_array<double> hjk(m + 2 * mm);
  double* hd = hjk.data();
  double* coulomb = hd + m;
  double* exchange = coulomb + mm;
  if (mp_master())
    for (int p = 0; p < m; ++p) {
      hd[p] = h[casci_pair(p, p)];
      for (int q = 0; q < m; ++q) {
        coulomb[p * m + q] = v[casci_pair(casci_pair(p, p), casci_pair(q, q))];
        exchange[p * m + q] = v[casci_pair(casci_pair(p, q), casci_pair(p, q))];
      }
    }
  mp_bcast(hjk.data(), hjk.size());
  {
    const casci_string_tables alpha(na, m), beta(nb, m);
    casci_for_own_determinants(d, [&](std::int64_t a, std::int64_t b, std::int64_t index) {
      const std::int32_t* oa = alpha.string(a);
      const std::int32_t* ob = beta.string(b);
      double e = 0;
      for (int i = 0; i < na; ++i) e += hd[oa[i]];
      for (int i = 0; i < nb; ++i) e += hd[ob[i]];
      for (int j = 1; j < na; ++j)
        for (int i = 0; i < j; ++i) e += coulomb[oa[i] * m + oa[j]] - exchange[oa[i] * m + oa[j]];
      for (int j = 1; j < nb; ++j)
        for (int i = 0; i < j; ++i) e += coulomb[ob[i] * m + ob[j]] - exchange[ob[i] * m + ob[j]];
      for (int i = 0; i < nb; ++i)
        for (int j = 0; j < na; ++j) e += coulomb[ob[i] * m + oa[j]];
      result[index] = e;
    });
  }
  mp_sum(result.data(), d.nt);
}

void casci_hamiltonian(double* h_matrix, const double* h, const double* v, int offset, int na,
                       int nb, int m) {
  const casci_dimensions d = casci_space(na, nb, m);
  const std::int64_t size = d.nt * (d.nt + 1) / 2;
  const std::int64_t pairs = pair_count(offset + m);
  const detci_operand result(h_matrix, size), hp(h, pairs), vp(v, pairs * (pairs + 1) / 2);
  vec_fill(result.data(), 0.0, size);
  mp_bcast(hp.data(), pairs);
  mp_bcast(vp.data(), pairs * (pairs + 1) / 2);
  {
    const casci_integrals g(hp.data(), vp.data(), offset, m);
    const casci_string_tables alpha(na, m), beta(nb, m);
    row_visitor w{g, nullptr};
    casci_for_own_determinants(d, [&](std::int64_t a, std::int64_t b, std::int64_t index) {
      w.i = index;
      w.row = result.data() + index * (index + 1) / 2;
      casci_walk(alpha, beta, a, b, w);
    });
  }
  mp_sum(result.data(), size);
}

} // namespace molvane
