/*
 * Contracts stored two-electron integrals with one or more densities into Coulomb and exchange
 * matrices. The public builders choose a kernel, a storage mode and a slot count, and sint_build
 * does the rest: node 0 reads the densities, all nodes receive them in the shell-pair layout, each
 * node runs the kernel over its own record, and node 0 converts and writes the sums. Kernels only
 * add to F, with several matrices interleaved per element. Sums go through fixed-point
 * accumulators unit by unit, so that the result does not depend on how the units are spread over
 * nodes. The builders communicate, so the nodes must call them together.
 */
#include "integrals/two_electron/sint_fock.h"

#include "integrals/two_electron/sint_layout.h"
#include "linalg/print.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/fixed_sum.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace molvane {

namespace {

using i64 = std::int64_t;

// One argument type lets the block kernels share a function pointer. D and F are the bases of
// whole layouts, not of one block; in the open-shell kernels k counts alpha/beta pairs, so there
// are 2k slots.
struct block_args {
  const sint_block_frame& fr;
  const eri_record_block& b;
  const double* D;
  double* F;
  int k; // matrices handled together
};

// Four exchange updates of the symmetric kernels for density slot td and result slot tf.
inline void exchange4(const sint_quartet_blocks<const double>& d,
                      const sint_quartet_blocks<double>& f, const sint_quartet_index& q, int kd,
                      int td, int kf, int tf, double v) {
  // Each update pairs one index of the bra with one of the ket and reads the density at the two
  // left over: ik takes jl, il takes jk. The transposed blocks get nothing, which suffices for
  // symmetric matrices.
  f.ik[q.ik * kf + tf] -= v * d.jl[q.jl * kd + td];
  f.il[q.il * kf + tf] -= v * d.jk[q.jk * kd + td];
  f.jk[q.jk * kf + tf] -= v * d.il[q.il * kd + td];
  f.jl[q.jl * kf + tf] -= v * d.ik[q.ik * kd + td];
}

// Eight exchange images of the dense kernels.
inline void exchange8(const sint_quartet_blocks<const double>& d,
                      const sint_quartet_blocks<double>& f, const sint_quartet_index& q, int kd,
                      int td, int kf, int tf, double v) {
  // Without symmetry the transposed blocks need their own updates, with the density transposed
  // too: ik reads jl, but ki reads lj. For a symmetric density both lines of such a pair subtract
  // the same number.
  f.ik[q.ik * kf + tf] -= v * d.jl[q.jl * kd + td];
  f.ki[q.ki * kf + tf] -= v * d.lj[q.lj * kd + td];
  f.il[q.il * kf + tf] -= v * d.jk[q.jk * kd + td];
  f.li[q.li * kf + tf] -= v * d.kj[q.kj * kd + td];
  f.jk[q.jk * kf + tf] -= v * d.il[q.il * kd + td];
  f.kj[q.kj * kf + tf] -= v * d.li[q.li * kd + td];
  f.jl[q.jl * kf + tf] -= v * d.ik[q.ik * kd + td];
  f.lj[q.lj * kf + tf] -= v * d.ki[q.ki * kd + td];
}

// Coulomb enters with 4 and exchange with -1. For v = 0.5 and density elements of 0.2, F_ij gains
// 4 * 0.5 * 0.2 = 0.4 while F_ik loses 0.5 * 0.2 = 0.1.
void kernel_fock_closed(const block_args& a) {
  const eri_record_block& b = a.b;
  const int K = a.k;
  const sint_quartet_blocks<const double> d(a.fr, a.D, K, b.i, b.j, b.k, b.l);
  const sint_quartet_blocks<double> f(a.fr, a.F, K, b.i, b.j, b.k, b.l);
  sint_for_elements(a.fr.size[b.i], a.fr.size[b.j], a.fr.size[b.k], a.fr.size[b.l],
                    [&](i64 x, const sint_quartet_index& q) {
                      const double v = b.values[x];
                      for (int t = 0; t < K; ++t) {
                        f.ij[q.ij * K + t] += 4 * v * d.kl[q.kl * K + t];
                        f.kl[q.kl * K + t] += 4 * v * d.ij[q.ij * K + t];
                        exchange4(d, f, q, K, t, K, t, v);
                      }
                    });
}

// Slots 2p (alpha) and 2p + 1 (beta) of pair p.
void kernel_fock_open(const block_args& a) {
  const eri_record_block& b = a.b;
  // Alpha and beta alternate inside each element, so the stride is twice the number of pairs.
  const int S = 2 * a.k;
  const sint_quartet_blocks<const double> d(a.fr, a.D, S, b.i, b.j, b.k, b.l);
  const sint_quartet_blocks<double> f(a.fr, a.F, S, b.i, b.j, b.k, b.l);
  sint_for_elements(a.fr.size[b.i], a.fr.size[b.j], a.fr.size[b.k], a.fr.size[b.l],
                    [&](i64 x, const sint_quartet_index& q) {
                      const double v = b.values[x];
                      for (int p = 0; p < a.k; ++p) {
                        const int ta = 2 * p, tb = 2 * p + 1;
                        // The Coulomb term comes from the sum of both spins and goes to both
                        // results alike. Equal spin densities d give 2 * (d + d) = 4 d, the
                        // closed-shell factor.
                        const double jij = 2 * v * (d.kl[q.kl * S + ta] + d.kl[q.kl * S + tb]);
                        const double jkl = 2 * v * (d.ij[q.ij * S + ta] + d.ij[q.ij * S + tb]);
                        f.ij[q.ij * S + ta] += jij;
                        f.ij[q.ij * S + tb] += jij;
                        f.kl[q.kl * S + ta] += jkl;
                        f.kl[q.kl * S + tb] += jkl;
                        // Exchange stays within one spin: each slot reads and updates its own
                        // kind.
                        exchange4(d, f, q, S, ta, S, ta, v);
                        exchange4(d, f, q, S, tb, S, tb, v);
                      }
                    });
}

void kernel_fock_nonsym(const block_args& a) {
  const eri_record_block& b = a.b;
  const int K = a.k;
  const sint_quartet_blocks<const double> d(a.fr, a.D, K, b.i, b.j, b.k, b.l);
  const sint_quartet_blocks<double> f(a.fr, a.F, K, b.i, b.j, b.k, b.l);
  sint_for_elements(a.fr.size[b.i], a.fr.size[b.j], a.fr.size[b.k], a.fr.size[b.l],
                    [&](i64 x, const sint_quartet_index& q) {
                      const double v = b.values[x];
                      for (int t = 0; t < K; ++t) {
                        // Adds both orders of the pair, as D_kl and D_lk may differ. For a
                        // symmetric density 2 * (d + d) gives the factor 4 of the symmetric
                        // kernel.
                        const double cij = 2 * v * (d.kl[q.kl * K + t] + d.lk[q.lk * K + t]);
                        const double ckl = 2 * v * (d.ij[q.ij * K + t] + d.ji[q.ji * K + t]);
                        // The Coulomb part is symmetric even for a nonsymmetric density, so ij and
                        // ji take the same number.
                        f.ij[q.ij * K + t] += cij;
                        f.ji[q.ji * K + t] += cij;
                        f.kl[q.kl * K + t] += ckl;
                        f.lk[q.lk * K + t] += ckl;
                        exchange8(d, f, q, K, t, K, t, v);
                      }
                    });
}

void kernel_fock_nonsym_open(const block_args& a) {
  const eri_record_block& b = a.b;
  const int S = 2 * a.k;
  const sint_quartet_blocks<const double> d(a.fr, a.D, S, b.i, b.j, b.k, b.l);
  const sint_quartet_blocks<double> f(a.fr, a.F, S, b.i, b.j, b.k, b.l);
  sint_for_elements(a.fr.size[b.i], a.fr.size[b.j], a.fr.size[b.k], a.fr.size[b.l],
                    [&](i64 x, const sint_quartet_index& q) {
                      const double v = b.values[x];
                      for (int p = 0; p < a.k; ++p) {
                        const int ta = 2 * p, tb = 2 * p + 1;
                        // Four terms with factor 1: both spins in both orders. With equal
                        // symmetric spin densities this is 4 d again.
                        const double cij = v * (d.kl[q.kl * S + ta] + d.lk[q.lk * S + ta] +
                                                d.kl[q.kl * S + tb] + d.lk[q.lk * S + tb]);
                        const double ckl = v * (d.ij[q.ij * S + ta] + d.ji[q.ji * S + ta] +
                                                d.ij[q.ij * S + tb] + d.ji[q.ji * S + tb]);
                        for (const int t : {ta, tb}) {
                          f.ij[q.ij * S + t] += cij;
                          f.ji[q.ji * S + t] += cij;
                          f.kl[q.kl * S + t] += ckl;
                          f.lk[q.lk * S + t] += ckl;
                          exchange8(d, f, q, S, t, S, t, v);
                        }
                      }
                    });
}

// The updates subtract, so the result is minus the exchange matrix, with no Coulomb part.
void kernel_exchange_nonsym(const block_args& a) {
  const eri_record_block& b = a.b;
  const int K = a.k;
  const sint_quartet_blocks<const double> d(a.fr, a.D, K, b.i, b.j, b.k, b.l);
  const sint_quartet_blocks<double> f(a.fr, a.F, K, b.i, b.j, b.k, b.l);
  sint_for_elements(a.fr.size[b.i], a.fr.size[b.j], a.fr.size[b.k], a.fr.size[b.l],
                    [&](i64 x, const sint_quartet_index& q) {
                      const double v = b.values[x];
                      for (int t = 0; t < K; ++t) exchange8(d, f, q, K, t, K, t, v);
                    });
}

// Six values per element (components at c N); three result slots x, y, z.
void kernel_fock_magnetic(const block_args& a) {
  const eri_record_block& b = a.b;
  const sint_quartet_blocks<const double> d(a.fr, a.D, 1, b.i, b.j, b.k, b.l);
  const sint_quartet_blocks<double> f(a.fr, a.F, 3, b.i, b.j, b.k, b.l);
  // The block's value count covers all six components, so the elements of one component number a
  // sixth of it.
  const i64 N = b.n / 6;
  sint_for_elements(a.fr.size[b.i], a.fr.size[b.j], a.fr.size[b.k], a.fr.size[b.l],
                    [&](i64 x, const sint_quartet_index& q) {
                      for (int c = 0; c < 3; ++c) {
                        const double w0 = b.values[c * N + x], w1 = b.values[(c + 3) * N + x];
                        // Component c is combined with component c + 3: the sum feeds il and jk,
                        // the difference ik and jl. Values 3 and 1 give s = 4 and m = 2.
                        const double s = w0 + w1, m = w0 - w1;
                        // The two updates in each pair have opposite signs, unlike the other
                        // kernels. The single density slot needs no stride, while the results use
                        // stride 3 for the axes.
                        f.il[q.il * 3 + c] -= s * d.jk[q.jk];
                        f.jk[q.jk * 3 + c] += s * d.il[q.il];
                        f.jl[q.jl * 3 + c] -= m * d.ik[q.ik];
                        f.ik[q.ik * 3 + c] += m * d.jl[q.jl];
                      }
                    });
}

// The frame every builder shares: tables from this node's record, densities from node 0 into
// kd slots, the record's blocks through `kernel`, the kf result slots summed onto node 0 and
// handed to `finish` (node 0 only) in one array of kf matrices.
struct build {
  // kd and kf are the slot counts of the two layouts and may differ from k: an open-shell build of
  // 3 pairs has kd = kf = 6 and k = 3.
  std::string_view integrals;
  int n;
  eri_record_kind kind;
  int in_mode, out_mode; // storage modes of the densities and the results
  int kd, kf;
  int k; // passed to the kernel
};

// Every mode other than dense uses a triangle with its diagonal, the antisymmetric one included: n
// = 4 takes 10 elements, dense 16.
i64 matrix_size(int mode, int n) {
  return mode == sint_dense ? i64{n} * n : i64{n} * (n + 1) / 2;
}

// A result element gathers at most 16 n^2 products v D (the images of the unique quartets in
// both slots of a pair of densities), each |v| taken below 2^20: |partial sums| <= 2^24 n^2 |D|max
// sets the grid of the fixed-point sums.
constexpr double sum_headroom = 0x1p24;

// The record's units one after another: `next_block` is true when a block ends its unit. A record
// without a unit table is one unit, ended by the caller.
class unit_walk {
public:
  explicit unit_walk(std::vector<i64> units) : units_(std::move(units)) { skip_empty(); }
  bool next_block() {
    // With no table, or after the last unit, no block ends a unit and the caller has to flush what
    // remains.
    if (at_ >= units_.size()) return false;
    // Unit sizes 2, 0, 3 return false, true, false, false, true over five blocks: the empty unit
    // is stepped over as the first one ends.
    if (--left_ > 0) return false;
    ++at_;
    skip_empty();
    return true;
  }

private:
  // An empty unit has no block that could end it, so stopping on one would shift all later unit
  // boundaries.
  void skip_empty() {
    while (at_ < units_.size() && units_[at_] == 0) ++at_;
    left_ = at_ < units_.size() ? units_[at_] : 0;
  }
  // Number of blocks in each unit, in record order.
  std::vector<i64> units_;
  std::size_t at_ = 0;
  i64 left_ = 0;
};

// Runs on all nodes with the same build values, whether or not a node's record has blocks. The
// kernel may be run over the whole record twice, so it must keep no state besides what it adds to
// F.
template <class Read, class Kernel, class Finish>
void sint_build(const build& c, Read&& read, Kernel&& kernel, Finish&& finish) {
  std::vector<std::int32_t> first;
  const int ns = eri_record_read_tables(c.integrals, c.n, first).shells;
  mem_array<std::int32_t> size(ns > 0 ? ns : 1);
  mem_array<i64> off(i64{ns} * ns + 1);
  sint_shell_pair_offsets(off.data(), size.data(), first.data(), ns);
  const i64 nn = i64{c.n} * c.n;

  const i64 in_size = matrix_size(c.in_mode, c.n), out_size = matrix_size(c.out_mode, c.n);
  mem_array<double> D(c.kd * nn + 1), F(c.kf * nn + 1);
  {
    // The scope frees the plain matrices before the pass; from here on only the layout copy is
    // needed.
    mem_array<double> M(c.kd * in_size + 1);
    if (mp_master()) read(M.data(), in_size);
    mp(M.data(), c.kd * in_size, mp_double, 0, 'b');
    // Matrix t goes to position t of every element, the interleaving that the kernels index with
    // stride kd.
    for (int t = 0; t < c.kd; ++t)
      sint_gather_scatter(M.data() + t * in_size, D.data(), first.data(), off.data(), t, ns, c.kd,
                          c.in_mode, 1);
  }
  vec_fill(F.data(), 0.0, F.size());

  // Each unit of the record is summed in F in its own block order, then added to the
  // fixed-point sums, which every node adds onto node 0: the same bits on any number of nodes.
  // The grid comes from a bound of the sums; when the largest unit sum (the same on any number
  // of nodes) leaves fewer than 52 bits on that grid (a double's), the pass is made again on a grid
  // from it. A sum that is not finite makes every result NaN, as the sums in double did.
  const i64 count = c.kf * nn;
  // Taken from the broadcast densities, so the nodes arrive at the same grid without further
  // communication.
  const double largest = c.kd > 0 ? vec_max_abs(D.data(), c.kd * nn) : 0.0;
  const double range = std::ldexp(1.0, fixed_sum_range_bits);
  double unit_max = 0;
  i64 unit_count = 0;
  int bad = 0;
  auto pass = [&](fixed_sum& total) {
    // Cleared here because the pass can run a second time, and stale values would then describe
    // the coarser grid.
    unit_max = 0, unit_count = 0, bad = 0;
    // True while F holds blocks not yet added; it keeps the closing flush from counting a unit
    // twice.
    bool pending = false;
    auto add_unit = [&] {
      if (!pending) return;
      pending = false;
      ++unit_count;
      // Measured before the sums go to take. Nothing in this pass clears F between units, so the
      // next unit relies on take for that.
      const double m = vec_max_abs(F.data(), count);
      if (!total.take(F.data())) {
        // A finite sum too large for the grid stops the run, since wrapping would give wrong
        // numbers silently. A sum that is not finite only sets the flag, and the pass goes on.
        if (std::isfinite(m) && std::ldexp(m, total.exponent()) >= range)
          mp_fatal("\n the Fock matrix from the stored two-electron integrals %s: a sum of %g is "
                   "beyond the range of the fixed-point sums (densities up to %g)\n",
                   std::string(c.integrals).c_str(), m, largest);
        bad = 1;
      }
      unit_max = std::max(unit_max, m);
    };
    // Built afresh for each pass, because the walk uses up its counts.
    unit_walk units(eri_record_units(c.integrals, c.kind));
    const sint_block_frame fr{off.data(), size.data(), ns};
    eri_record_scan(c.integrals, c.kind, [&](const eri_record_block& b) {
      kernel(block_args{fr, b, D.data(), F.data(), c.k});
      pending = true;
      if (units.next_block()) add_unit();
    });
    // Adds the last blocks when no unit end was reported, as for a record without a unit table;
    // otherwise it does nothing.
    add_unit();
    // Reduced to node 0 and then broadcast, because all nodes must decide alike on a second pass;
    // a node that decided alone would leave the others waiting in it.
    mp(&unit_max, 1, mp_double, 0, '>');
    mp(&unit_count, 1, mp_int64, 0, '+');
    mp(&bad, 1, mp_int, 0, '>');
    mp(&unit_max, 1, mp_double, 0, 'b');
    mp(&unit_count, 1, mp_int64, 0, 'b');
    mp(&bad, 1, mp_int, 0, 'b');
    total.reduce();
  };
  auto finish_from = [&](fixed_sum& total) {
    if (!mp_master()) return;
    // F is free after the pass and takes the converted sums, still interleaved, before they are
    // separated into R.
    total.values(F.data());
    // One bad unit on any node spoils all kf matrices, not just the elements it touched.
    if (bad) vec_fill(F.data(), std::numeric_limits<double>::quiet_NaN(), count);
    mem_array<double> R(c.kf * out_size + 1);
    for (int t = 0; t < c.kf; ++t)
      sint_gather_scatter(R.data() + t * out_size, F.data(), first.data(), off.data(), t, ns, c.kf,
                          c.out_mode, 0);
    finish(R.data(), out_size);
  };
  // For n = 100 and a largest density element of 1 the bound is 2^24 * 10^4, about 1.7e11, usually
  // far above the real sums and so a coarse grid.
  fixed_sum total(count, fixed_sum_exponent(sum_headroom * double(nn) * largest));
  pass(total);
  // Scaling by the exponent gives the size in grid steps: with exponent 40 a largest unit sum of
  // 2^10 fills 2^50 steps and triggers the second pass, 2^12 does not. Zero sums gain nothing from
  // it, and a bad result is NaN anyway.
  if (bad == 0 && unit_max > 0 && std::ldexp(unit_max, total.exponent()) < 0x1p52) {
    // The total cannot exceed the largest unit sum times the number of units: 1000 units of at
    // most 2 bound it by 2000.
    fixed_sum fine(count, fixed_sum_exponent(unit_max * double(std::max<i64>(unit_count, 1))));
    vec_fill(F.data(), 0.0, count);
    pass(fine);
    finish_from(fine);
    return;
  }
  finish_from(total);
}

// Node 0: k matrices of `size` doubles from `record` into M (slot t at t * stride + at).
void read_matrices(std::string_view record, double* M, i64 size, int k, int stride, int at) {
  // The matrices lie one after another in the record but may be spread in M: k = 3, stride 2 and
  // at = 1 fill slots 1, 3 and 5.
  for (int t = 0; t < k; ++t)
    dic_read(record, 8 * t * size, M + (i64{t} * stride + at) * size, 8 * size);
}

// Node 0: the k matrices in one write, so that a missing output is created with room for all.
void write_matrices(std::string_view record, const double* R, i64 size, int k, int stride, int at,
                    double scale = 1.0) {
  // Collects the chosen slots into a contiguous copy, which also leaves R unscaled for a further
  // call on it.
  std::vector<double> m(static_cast<std::size_t>(size * k));
  for (int t = 0; t < k; ++t) {
    const double* src = R + (i64{t} * stride + at) * size;
    for (i64 x = 0; x < size; ++x) m[t * size + x] = scale * src[x];
  }
  dic_write(record, 0, m.data(), 8 * size * k);
}

void closed_like(std::string_view out, std::string_view D, std::string_view integrals, int n, int k,
                 int mode, void (*kernel)(const block_args&)) {
  // Returns before any communication or output, so k must agree on all nodes.
  if (k <= 0) return;
  sint_build(
      {integrals, n, eri_record_kind::ordinary, mode, mode, k, k, k},
      [&](double* M, i64 size) { read_matrices(D, M, size, k, 1, 0); }, kernel,
      [&](const double* R, i64 size) { write_matrices(out, R, size, k, 1, 0); });
}

void open_like(std::string_view out_a, std::string_view out_b, std::string_view Da,
               std::string_view Db, std::string_view integrals, int n, int k, int mode,
               void (*kernel)(const block_args&)) {
  if (k <= 0) return;
  // Twice as many slots as pairs. The reader puts alpha in even slots and beta in odd ones; the
  // open kernels and the two writes below depend on that order.
  sint_build(
      {integrals, n, eri_record_kind::ordinary, mode, mode, 2 * k, 2 * k, k},
      [&](double* M, i64 size) {
        read_matrices(Da, M, size, k, 2, 0);
        read_matrices(Db, M, size, k, 2, 1);
      },
      kernel,
      [&](const double* R, i64 size) {
        write_matrices(out_a, R, size, k, 2, 0);
        write_matrices(out_b, R, size, k, 2, 1);
      });
}

} // namespace

// Slot 0 of F collects the Coulomb sum with factor 1 and slot 1 minus the exchange; the caller
// applies the Coulomb factor. Both scale with weight, and F is added to, never cleared.
void sint_kernel_jk(const sint_block_frame& fr, const double* v, double weight, int i, int j, int k,
                    int l, const double* D, double* F) {
  const sint_quartet_blocks<const double> d(fr, D, 1, i, j, k, l);
  const sint_quartet_blocks<double> f(fr, F, 2, i, j, k, l);
  sint_for_elements(fr.size[i], fr.size[j], fr.size[k], fr.size[l],
                    [&](i64 x, const sint_quartet_index& q) {
                      const double w = weight * v[x];
                      f.ij[q.ij * 2] += w * d.kl[q.kl];
                      f.kl[q.kl * 2] += w * d.ij[q.ij];
                      exchange4(d, f, q, 1, 0, 2, 1, w);
                    });
}

// Slot 0 takes the Coulomb sum of both densities together, slots 1 and 2 minus the exchange of the
// first and of the second.
void sint_kernel_jk_two_density(const sint_block_frame& fr, const double* v, double weight, int i,
                                int j, int k, int l, const double* D, double* F) {
  const sint_quartet_blocks<const double> d(fr, D, 2, i, j, k, l);
  const sint_quartet_blocks<double> f(fr, F, 3, i, j, k, l);
  sint_for_elements(fr.size[i], fr.size[j], fr.size[k], fr.size[l],
                    [&](i64 x, const sint_quartet_index& q) {
                      const double w = weight * v[x];
                      f.ij[q.ij * 3] += w * (d.kl[q.kl * 2] + d.kl[q.kl * 2 + 1]);
                      f.kl[q.kl * 3] += w * (d.ij[q.ij * 2] + d.ij[q.ij * 2 + 1]);
                      exchange4(d, f, q, 2, 0, 3, 1, w);
                      exchange4(d, f, q, 2, 1, 3, 2, w);
                    });
}

void sint_fock_closed(std::string_view out, std::string_view D, std::string_view integrals, int n,
                      int k) {
  closed_like(out, D, integrals, n, k, sint_packed, kernel_fock_closed);
}

void sint_fock_open(std::string_view out_a, std::string_view out_b, std::string_view Da,
                    std::string_view Db, std::string_view integrals, int n, int k) {
  open_like(out_a, out_b, Da, Db, integrals, n, k, sint_packed, kernel_fock_open);
}

// Dense storage on both sides, because neither the density nor its exchange part needs to be
// symmetric.
void sint_fock_nonsym(std::string_view out, std::string_view D, std::string_view integrals, int n,
                      int k) {
  closed_like(out, D, integrals, n, k, sint_dense, kernel_fock_nonsym);
}

void sint_fock_nonsym_open(std::string_view out_a, std::string_view out_b, std::string_view Da,
                           std::string_view Db, std::string_view integrals, int n, int k) {
  open_like(out_a, out_b, Da, Db, integrals, n, k, sint_dense, kernel_fock_nonsym_open);
}

void sint_exchange_nonsym(std::string_view out, std::string_view D, std::string_view integrals,
                          int n, int k) {
  closed_like(out, D, integrals, n, k, sint_dense, kernel_exchange_nonsym);
}

void sint_jk_separate(std::string_view J_out, std::string_view K_out, std::string_view D,
                      std::string_view integrals, int n) {
  sint_build(
      {integrals, n, eri_record_kind::ordinary, sint_packed, sint_packed, 1, 2, 1},
      [&](double* M, i64 size) { read_matrices(D, M, size, 1, 1, 0); },
      [](const block_args& a) {
        sint_kernel_jk(a.fr, a.b.values, 1.0, a.b.i, a.b.j, a.b.k, a.b.l, a.D, a.F);
      },
      [&](const double* R, i64 size) {
        // A copy, as R is read-only here and the factor 4 left out by the kernel must still be
        // applied.
        std::vector<double> J(R, R + size);
        for (double& x : J) x *= 4.0;
        // One name for both outputs asks for the sum. The exchange slot is already negative, so it
        // is added: a Coulomb sum of 0.5 and an exchange entry of -0.3 give 4 * 0.5 - 0.3 = 1.7.
        if (J_out == K_out) {
          for (i64 x = 0; x < size; ++x) J[x] += R[size + x];
          dic_write(J_out, 0, J.data(), 8 * size);
        } else {
          dic_write(J_out, 0, J.data(), 8 * size);
          dic_write(K_out, 0, R + size, 8 * size);
        }
      });
}

void sint_fock_two_density(std::string_view out1, std::string_view out2, std::string_view out3,
                           std::string_view D1, std::string_view D2, std::string_view integrals,
                           int n) {
  sint_build(
      {integrals, n, eri_record_kind::ordinary, sint_packed, sint_packed, 2, 3, 1},
      [&](double* M, i64 size) {
        read_matrices(D1, M, size, 1, 1, 0);
        read_matrices(D2, M, size, 1, 1, 1);
      },
      [](const block_args& a) {
        sint_kernel_jk_two_density(a.fr, a.b.values, 1.0, a.b.i, a.b.j, a.b.k, a.b.l, a.D, a.F);
      },
      [&](const double* R, i64 size) {
        // The factor 2 matches the open-shell Coulomb term, so with D1 and D2 as the spin
        // densities the first output plus the second is the alpha matrix of sint_fock_open.
        write_matrices(out1, R, size, 1, 1, 0, 2.0);
        write_matrices(out2, R, size, 1, 1, 1);
        write_matrices(out3, R, size, 1, 1, 2);
      });
}

void sint_fock_magnetic(std::string_view out, std::string_view D, std::string_view integrals,
                        int n) {
  // The density is read as a symmetric triangle, but the three results are taken out of the layout
  // as antisymmetric ones, in line with the paired signs of the kernel.
  sint_build(
      {integrals, n, eri_record_kind::magnetic, sint_packed, sint_packed_anti, 1, 3, 1},
      [&](double* M, i64 size) { read_matrices(D, M, size, 1, 1, 0); }, kernel_fock_magnetic,
      [&](const double* R, i64 size) {
        const char axis[3] = {'x', 'y', 'z'};
        // The x, y and z matrices go out in one write, each a triangle of size doubles; the
        // printing below also happens on node 0 alone.
        dic_write(out, 0, R, 3 * 8 * size);
        for (int c = 0; c < 3; ++c) {
          std::printf("F%c:\n", axis[c]);
          print_matrix(R + c * size, n, 0);
        }
      });
}

} // namespace molvane
