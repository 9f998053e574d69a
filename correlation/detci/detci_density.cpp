/*
 * Accumulates one- and two-particle densities from pairs of CI blocks. Each public kernel fixes a
 * level difference, a walking direction and a factor, and hands them to density_kernel, which
 * broadcasts both blocks, walks one of them and lets detci_coupler find the partners in the other.
 * The coupler reports each partner to density_visitor, which adds the coefficient product to
 * packed arrays that are then summed over the nodes. Contributions from different orders of the
 * same orbitals share one packed element, so detci_density_finish must run once, after the last
 * kernel, to divide by the number of orders.
 */
#include "correlation/detci/detci_density.h"

#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_walk.h"
#include "correlation/detci/detci_coupler.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_operand.h"
#include "runtime/mp.h"

#include <cstdint>

namespace molvane {

namespace {

using i64 = std::int64_t;

i64 block_size(int na, int nb, int m, int ka, int kb) {
  // Kernels that step down ask for negative levels, such as ka - 2 at ka = 1; these count as empty
  // blocks and make the kernel return without work.
  if (ka < 0 || kb < 0) return 0;
  return binomial(na, ka) * binomial(m - na, ka) * binomial(nb, kb) * binomial(m - nb, kb);
}

// Adds weight x <other| operator |loaded> of every coupling into the accumulators. For the
// walked (ket) element and the coupled (bra) element of an operator E with sign s = <bra|E|ket>:
//   diagonal  d[p, p] += w per occupied p; p[(pp),(qq)] += w per pair of occupied spin
//             orbitals, p[(pq),(pq)] -= w for the same-spin pairs;
//   single    i -> a of spin s: d_s[a, i] += t; p[(ai),(kk)] += t for every spectator k,
//             p[(ak),(ki)] -= t for the spectators of spin s;
//   doubles   p[(ai),(bj)] += t, and p[(aj),(bi)] -= t for one spin,
// with t = w s (w = factor x c_ket x c_bra).
class density_visitor {
public:
  // Keeps a reference to the coupler, which must outlive the visitor. A null da or db switches off
  // that spin's one-particle updates.
  density_visitor(const detci_coupler& walk, double* da, double* db, double* p, int m)
      : walk_(walk), d_{da, db}, p_(p), m_(m) {}

  // Must be called for each loaded element before couple(), since the visits read this weight and
  // index into this block.
  void set_weight(double w, const double* other) {
    w_ = w;
    other_ = other;
  }

  void diagonal(i64 index) {
    const double w = w_ * other_[index];
    if (w == 0) return;
    const char* occ[2] = {walk_.occupied(0), walk_.occupied(1)};
    for (int s = 0; s < 2; ++s)
      for (int q = 0; q < m_; ++q) {
        if (!occ[s][q]) continue;
        if (d_[s]) d_[s][casci_pair(q, q)] += w;
        // Running r below q takes each same-spin pair once: electrons in orbitals 0 and 1 add w at
        // (11),(00) and take w from (10),(10).
        for (int r = 0; r < q; ++r)
          if (occ[s][r]) {
            add(casci_pair(q, q), casci_pair(r, r), w);
            add(casci_pair(q, r), casci_pair(q, r), -w);
          }
      }
    // Opposite spins have no exchange term and may share an orbital, so all q and r are paired, q
    // = r included.
    for (int q = 0; q < m_; ++q)
      if (occ[0][q])
        for (int r = 0; r < m_; ++r)
          if (occ[1][r]) add(casci_pair(q, q), casci_pair(r, r), w);
  }

  void single(i64 index, int sign, int s, int i, int a) {
    const double t = sign * w_ * other_[index];
    if (t == 0) return;
    const i64 ai = casci_pair(a, i);
    if (d_[s]) d_[s][ai] += t;
    for (int u = 0; u < 2; ++u) {
      const char* occ = walk_.occupied(u);
      for (int k = 0; k < m_; ++k) {
        // Skips the moving electron itself, whose two terms below would cancel; an electron of the
        // other spin in orbital i is still a spectator.
        if (!occ[k] || (u == s && k == i)) continue;
        add(ai, casci_pair(k, k), t);
        if (u == s) add(casci_pair(a, k), casci_pair(k, i), -t);
      }
    }
  }

  void same_spin(i64 index, int sign, int, int i, int j, int a, int b) {
    const double t = sign * w_ * other_[index];
    add(casci_pair(a, i), casci_pair(b, j), t);
    add(casci_pair(a, j), casci_pair(b, i), -t);
  }

  void opposite(i64 index, int sign, int i, int a, int j, int b) {
    add(casci_pair(a, i), casci_pair(b, j), sign * w_ * other_[index]);
  }

private:
  // The packing is applied twice: orbitals give a pair index, and two pair indices give the
  // element.
  void add(i64 x, i64 y, double t) { p_[casci_pair(x, y)] += t; }

  const detci_coupler& walk_;
  double* d_[2];
  double* p_;
  int m_;
  double w_ = 0;
  const double* other_ = nullptr;
};

// One kernel: the current block (ka, kb) and its neighbour (ka + da, kb + db); with
// `walk_current` the current block's rows are dealt, otherwise the neighbour's.
void density_kernel(const double* neighbour, const double* current, double* da, double* db,
                    double* p, int na, int nb, int m, int ka, int kb, int da_level, int db_level,
                    bool walk_current, double factor) {
  // The neighbour's levels; the signed steps are relative to the current block.
  const int oa = ka + da_level, ob = kb + db_level;
  const i64 current_size = block_size(na, nb, m, ka, kb);
  const i64 neighbour_size = block_size(na, nb, m, oa, ob);
  if (current_size <= 0 || neighbour_size <= 0) return;
  // Lengths of the packed arrays: m = 4 gives 10 orbital pairs and 55 pairs of pairs.
  const i64 one = i64{m} * (m + 1) / 2;
  const i64 two = one * (one + 1) / 2;

  const detci_operand c(current, current_size);
  mp_bcast(c.data(), current_size);
  const detci_operand n(neighbour, neighbour_size);
  mp_bcast(n.data(), neighbour_size);
  // Which one-particle accumulators a kernel updates is fixed by the kernel, not by the pointers
  // (which only node 0 supplies).
  const bool use_a = da_level <= 0 && db_level == 0 && da_level >= -1;
  // Levels (0, 0) update both spins, (-1, 0) alpha only and (0, -1) beta only; the other kernels
  // couple through doubles alone and update neither. The flags also decide which sums are made
  // below, so all nodes must agree on them.
  const bool use_b = db_level <= 0 && da_level == 0 && db_level >= -1;
  const detci_operand alpha(da, use_a ? one : 0, true);
  const detci_operand beta(db, use_b ? one : 0, true);
  const detci_operand pair(p, two, true);

  const int wa = walk_current ? ka : oa, wb = walk_current ? kb : ob;
  const int xa = walk_current ? oa : ka, xb = walk_current ? ob : kb;
  const double* walked = walk_current ? c.data() : n.data();
  const double* other = walk_current ? n.data() : c.data();
  // Built for the block that is not walked, because its addresses index `other`. One coupler
  // serves the whole walk, so the targets it caches per string are reused between elements.
  detci_coupler coupler(na, nb, m, xa, xb);
  density_visitor visit(coupler, use_a ? alpha.data() : nullptr, use_b ? beta.data() : nullptr,
                        pair.data(), m);
  const int nodes = mp_nodes(), node = mp_node();
  detci_walk_block(
      na, nb, m, wa, wb, [&](i64 row) { return row % nodes == node; },
      [&](i64 index, const int* ha, const int* hb, const int* pa, const int* pb) {
        const double x = walked[index];
        // A zero coefficient contributes nothing, so the costly load and coupling are skipped.
        if (x == 0) return;
        coupler.load(wa, wb, ha, hb, pa, pb);
        visit.set_weight(factor * x, other);
        coupler.couple(wa, wb, visit);
      });
  if (use_a) mp_sum(alpha.data(), one);
  if (use_b) mp_sum(beta.data(), one);
  mp_sum(pair.data(), two);
}

} // namespace

void detci_density_same_block(const double* copy, const double* current, double* da, double* db,
                              double* p, int na, int nb, int m, int ka, int kb) {
  // Within one block the walk meets each coupled pair from both ends, hence the factor 1. The bra
  // coefficients are read from `copy`, the ket ones from `current`.
  density_kernel(copy, current, da, db, p, na, nb, m, ka, kb, 0, 0, true, 1.0);
}

void detci_density_alpha_down_beta_up(const double* neighbour, const double* current, double* p,
                                      int na, int nb, int m, int ka, int kb) {
  // Factor 1 covers this direction only; the reverse is what detci_density_alpha_up_beta_down adds
  // when the neighbour is its current block.
  density_kernel(neighbour, current, nullptr, nullptr, p, na, nb, m, ka, kb, -1, 1, true, 1.0);
}

void detci_density_alpha_up_beta_down(const double* neighbour, const double* current, double* p,
                                      int na, int nb, int m, int ka, int kb) {
  density_kernel(neighbour, current, nullptr, nullptr, p, na, nb, m, ka, kb, 1, -1, true, 1.0);
}

void detci_density_alpha_single(const double* neighbour, const double* current, double* da,
                                double* p, int na, int nb, int m, int ka, int kb) {
  // Walks the lower block, at ka - 1, and couples upwards into the current one. Each pair is met
  // once, and the factor 2 stands for the reverse direction.
  density_kernel(neighbour, current, da, nullptr, p, na, nb, m, ka, kb, -1, 0, false, 2.0);
}

void detci_density_beta_single(const double* neighbour, const double* current, double* db,
                               double* p, int na, int nb, int m, int ka, int kb) {
  density_kernel(neighbour, current, nullptr, db, p, na, nb, m, ka, kb, 0, -1, false, 2.0);
}

void detci_density_alpha_double(const double* neighbour, const double* current, double* p, int na,
                                int nb, int m, int ka, int kb) {
  // Two levels apart in alpha, only same-spin alpha doubles connect the blocks, so no one-particle
  // array is passed.
  density_kernel(neighbour, current, nullptr, nullptr, p, na, nb, m, ka, kb, -2, 0, false, 2.0);
}

void detci_density_alpha_beta_double(const double* neighbour, const double* current, double* p,
                                     int na, int nb, int m, int ka, int kb) {
  // One level apart in both spins, only opposite-spin doubles connect the blocks.
  density_kernel(neighbour, current, nullptr, nullptr, p, na, nb, m, ka, kb, -1, -1, false, 2.0);
}

void detci_density_beta_double(const double* neighbour, const double* current, double* p, int na,
                               int nb, int m, int ka, int kb) {
  density_kernel(neighbour, current, nullptr, nullptr, p, na, nb, m, ka, kb, 0, -2, false, 2.0);
}

void detci_density_finish(double* da, double* db, double* p, int, int, int m) {
  if (!mp_master()) return;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < i; ++j) {
      // An off-diagonal element has collected both i -> j and j -> i; half of it is the value for
      // one order. The diagonal has a single order and stays as it is.
      da[casci_pair(i, j)] *= 0.5;
      db[casci_pair(i, j)] *= 0.5;
    }
  for (int p1 = 0; p1 < m; ++p1)
    for (int q1 = 0; q1 <= p1; ++q1) {
      const i64 w = casci_pair(p1, q1);
      for (int r1 = 0; r1 < m; ++r1)
        for (int s1 = 0; s1 <= r1; ++s1) {
          const i64 f = casci_pair(r1, s1);
          // Visits each unordered pair of pairs once; without this an element with w != f would be
          // divided twice.
          if (f > w) continue;
          // Counts the index orders that share this element: 8 when p1 != q1, r1 != s1 and the
          // pairs differ, 4 when one pair is diagonal, 1 when all four are equal. Summing the
          // result over all orders gives the accumulated value back.
          double orders = 1;
          if (p1 != q1) orders *= 2;
          if (r1 != s1) orders *= 2;
          if (w != f) orders *= 2;
          p[casci_pair(w, f)] /= orders;
        }
    }
}

} // namespace molvane
