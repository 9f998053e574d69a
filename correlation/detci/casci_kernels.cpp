#include "correlation/detci/casci_kernels.h"

#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_operand.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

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
  spin_operator(const casci_string_tables& t, const casci_integrals& g)
      : start_(t.strings() + 1),
        entries_(t.strings() * (t.singles_per_string() + t.doubles_per_string())) {
    std::vector<double> sum(static_cast<std::size_t>(t.strings()), 0.0);
    std::vector<char> listed(sum.size(), 0);
    std::vector<std::int64_t> order;
    std::int64_t n = 0;
    for (std::int64_t s = 0; s < t.strings(); ++s) {
      start_[s] = n;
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

// The alpha-beta doubles of sigma, the hot part: for every beta string b and each of its
// singles b -> b' (s -> r), the determinants (b, a) of this node scatter into row b' through
// the alpha singles of a (q -> p) with (pq|rs), so that the target row and the integral row
// stay in cache while a runs. The alpha singles q -> q of a all land on a itself: their sum
// over the occupied q is taken once per (a, rs) beforehand.
void casci_sigma_opposite(const casci_dimensions& d, const casci_string_tables& alpha,
                          const casci_string_tables& beta, const casci_integrals& g,
                          const double* x, double* sigma) {
  const std::int64_t nodes = mp_nodes(), node = mp_node();
  const std::int64_t pairs = pair_count(d.m), nsb = beta.singles_per_string();
  const std::int64_t off = std::int64_t{d.na} * (d.m - d.na); // q != p singles per string
  mem_array<double> diagonal(pairs * d.ca);                   // (rs, a): sum over q in a of (qq|rs)
  mem_array<casci_single> moves(off * d.ca);
  for (std::int64_t a = 0; a < d.ca; ++a) {
    const casci_single* sa = alpha.singles(a);
    casci_single* out = moves.data() + a * off;
    for (std::int64_t i = 0; i < alpha.singles_per_string(); ++i)
      if (sa[i].q != sa[i].p) *out++ = sa[i];
    for (std::int64_t rs = 0; rs < pairs; ++rs) {
      double sum = 0;
      for (int i = 0; i < d.na; ++i)
        sum += g.v(casci_pair(alpha.string(a)[i], alpha.string(a)[i]), rs);
      diagonal[rs * d.ca + a] = sum;
    }
  }
  for (std::int64_t b = 0; b < d.cb; ++b) {
    const std::int64_t first = ((node - b * d.ca) % nodes + nodes) % nodes; // own a: I mod P
    const double* source = x + b * d.ca;
    const casci_single* sb = beta.singles(b);
    for (std::int64_t j = 0; j < nsb; ++j) {
      double* target = sigma + sb[j].target * d.ca;
      const double* v = g.v_row(sb[j].pair); // (pq|rs) at v[pair(p, q)] for this (r, s)
      const double* own = diagonal.data() + sb[j].pair * d.ca;
      for (std::int64_t a = first; a < d.ca; a += nodes) {
        if (!(std::fabs(source[a]) > 1e-15)) continue;
        const double factor = source[a] * sb[j].sign;
        target[a] += factor * own[a];
        const casci_single* sa = moves.data() + a * off;
        for (std::int64_t i = 0; i < off; ++i)
          target[sa[i].target] += factor * sa[i].sign * v[sa[i].pair];
      }
    }
  }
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
// node 0.
template <class Body>
void sigma_on_nodes(double* sigma, const double* c, const double* h, const double* v, int na,
                    int nb, int m, Body body) {
  const casci_dimensions d = casci_space(na, nb, m);
  const std::int64_t pairs = pair_count(m);
  const detci_operand result(sigma, d.nt, true), x(c, d.nt), hp(h, pairs),
      vp(v, pairs * (pairs + 1) / 2);
  mp_bcast(x.data(), d.nt);
  mp_bcast(hp.data(), pairs);
  mp_bcast(vp.data(), pairs * (pairs + 1) / 2);
  {
    const casci_integrals g(hp.data(), vp.data(), 0, m);
    const casci_string_tables alpha(na, m), beta(nb, m);
    body(d, g, alpha, beta, x.data(), result.data());
  }
  mp_sum(result.data(), d.nt);
}

} // namespace

void casci_sigma_by_rows(double* sigma, const double* c, const double* h, const double* v, int na,
                         int nb, int m) {
  // Each element is one node's: the other nodes add exact zeros.
  sigma_on_nodes(
      sigma, c, h, v, na, nb, m,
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
  sigma_on_nodes(
      sigma, c, h, v, na, nb, m,
      [](const casci_dimensions& d, const casci_integrals& g, const casci_string_tables& alpha,
         const casci_string_tables& beta, const double* x, double* out) {
        const spin_operator ha(alpha, g), hb(beta, g);
        casci_for_own_determinants(d, [&](std::int64_t a, std::int64_t b, std::int64_t index) {
          const double ci = x[index];
          if (!(std::fabs(ci) > 1e-15)) return;
          double* row = out + b * d.ca;
          for (const merged_coupling* e = ha.begin(a); e != ha.end(a); ++e)
            row[e->target] += ci * e->value;
          for (const merged_coupling* e = hb.begin(b); e != hb.end(b); ++e)
            out[e->target * d.ca + a] += ci * e->value;
        });
        casci_sigma_opposite(d, alpha, beta, g, x, out);
      });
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
