/*
 * Transforms two-electron integrals straight to pairs of occupied orbitals, writing the blocks
 * above the threshold to a node's record, and contracts a stored integral record with freshly
 * computed integrals. In the transformation each shell pair passes through a half-transformed
 * array, a fully transformed one and a reordered copy before its blocks enter a buffered writer.
 * Both quarter steps add to their output, so those arrays are cleared for every shell pair. The
 * header goes out first with zero counts and again after the last flush. The contraction streams
 * its blocks and keeps primitive lists while the atom pairs stay the same.
 */
#include "integrals/two_electron/eri_mo_pairs.h"

#include "integrals/kernels/kern_coulomb.h"
#include "integrals/two_electron/atom_pair_lists.h"
#include "integrals/two_electron/eri_record.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Two such indices share one unsigned 32-bit half word: (65535 << 16) | 65535 is its largest
// value.
constexpr int max_16bit = 65535;

// Index of an unordered pair in a packed lower triangle: (3, 1) and (1, 3) both give 3 * 4 / 2 + 1
// = 7.
i64 packed(i64 a, i64 b) {
  return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a;
}

double largest_abs(std::span<const double> v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

// The lists of atom `upper` with every atom, list(y, x) of shell y of `upper` and x of the other.
class atom_row_lists {
public:
  // The other atom runs over the whole basis, not just up to `upper`, because the contracted index
  // of the transformation covers every shell.
  atom_row_lists(const basis_record& basis, int upper, double cut) {
    for (int c = 0; c < basis.atoms; ++c)
      row_.push_back(std::make_unique<atom_pair_lists>(basis, upper, c, cut, false));
  }
  ~atom_row_lists() {
    while (!row_.empty()) row_.pop_back(); // pool blocks go in the reverse order of their making
  }
  atom_row_lists(const atom_row_lists&) = delete;
  atom_row_lists& operator=(const atom_row_lists&) = delete;
  const atom_pair_lists& with(int c) const { return *row_[c]; }

private:
  std::vector<std::unique_ptr<atom_pair_lists>> row_;
};

// Buffered appends to one node's MO-pair record, with the room checked before every write.
class pair_record_writer {
public:
  // The record size is read once here, so the record must already have its final length. `length`
  // counts doubles and must be at least one more than the longest block.
  pair_record_writer(std::string_view record, i64 offset, i64 length)
      : record_(record), offset_(offset), size_(dic_size(record)), buffer_(length) {}

  // The two 32-bit indices fill exactly one 8-byte slot of the buffer, so a block of n values
  // takes n + 1 slots.
  void append(std::uint32_t shells, std::uint32_t orbitals, const double* values, i64 n) {
    // Flushing before the copy keeps a block whole in the buffer; the block being added is not yet
    // in blocks_ if the flush stops the run.
    if (fill_ + 1 + n > buffer_.size()) flush();
    std::uint32_t word[2] = {shells, orbitals};
    std::memcpy(buffer_.data() + fill_, word, sizeof word);
    std::copy(values, values + n, buffer_.data() + fill_ + 1);
    fill_ += 1 + n;
    ++blocks_;
  }
  void flush() {
    if (fill_ == 0) return;
    // offset_ counts bytes and fill_ counts doubles, hence the factor 8.
    if (offset_ + 8 * fill_ > size_)
      mp_fatal("\n the MO-pair record %s has %lld bytes: %lld blocks do not fit (%lld bytes "
               "needed on node %d)\n",
               std::string(record_).c_str(), static_cast<long long>(size_),
               static_cast<long long>(blocks_), static_cast<long long>(offset_ + 8 * fill_),
               mp_node());
    dic_write(record_, offset_, buffer_.data(), 8 * fill_);
    offset_ += 8 * fill_;
    fill_ = 0;
  }

private:
  std::string_view record_;
  i64 offset_, size_;
  mem_array<double> buffer_;
  i64 fill_ = 0, blocks_ = 0;
};

// Both passes write the same bytes at the same offsets, so the second call replaces the counts
// without touching the blocks that follow. The two per-pair arrays must have equal length.
void write_pair_header(std::string_view record, const basis_record& basis, i64 blocks, i64 values,
                       int nmax, std::span<const std::int32_t> pair_blocks,
                       std::span<const std::int32_t> pair_values) {
  const int S = basis.shells;
  const i64 head[2] = {blocks, values};
  const std::int32_t sizes[2] = {nmax * nmax, S};
  // The sum equals eri_mo_pairs_data_offset: for 3 shells and 2 orbitals, 24 + 16 + 32 = 72 bytes.
  if (std::int64_t{8} + 16 + 4 * (S + 1) + 8 * i64(pair_blocks.size()) > dic_size(record))
    mp_fatal("\n the MO-pair record %s has %lld bytes, too few for its header\n",
             std::string(record).c_str(), static_cast<long long>(dic_size(record)));
  dic_write(record, 0, head, sizeof head);
  dic_write(record, 16, sizes, sizeof sizes);
  dic_write(record, 24, basis.shell_first_block, 4 * (i64{S} + 1));
  const i64 at = 24 + 4 * (i64{S} + 1);
  dic_write(record, at, pair_blocks.data(), 4 * i64(pair_blocks.size()));
  dic_write(record, at + 4 * i64(pair_blocks.size()), pair_values.data(),
            4 * i64(pair_values.size()));
}

} // namespace

// Each integral scales a whole row of r orbital coefficients, which keeps the inner work
// contiguous. The result is added to `half`, so the caller clears it and may call once per
// contributing shell.
void eri_mo_transform_first(double* half, const double* block, const double* coefficients, int c,
                            int n, int c2, int c3, int r) {
  for (int i = 0; i < c3; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < c2; ++k) {
        // The j and k indices change places between input and output: with c = 1, n = 2, c2 = 3, r
        // = 5 and i = 0, the element j = 1, k = 2 is read at 1 + 2 * 2 = 5 and added at 5 * (2 +
        // 3) = 25.
        double* h = half + i64{r} * (k + i64{c2} * (j + i64{n} * i));
        const double* integrals = block + i64{c} * (j + i64{n} * (k + i64{c2} * i));
        for (int l = 0; l < c; ++l)
          if (integrals[l] != 0) vec_axpy(h, coefficients + i64{l} * r, integrals[l], r);
      }
}

// Contracts the remaining basis index k with orbital o2, while o1, already transformed, is carried
// along as the fastest index. Calls for successive shells accumulate in `out`.
void eri_mo_transform_second(double* out, const double* half, const double* coefficients, int c,
                             int n, int c2, int r) {
  const i64 pairs = i64{c2} * c;
  for (i64 a = 0; a < pairs; ++a)
    for (int o2 = 0; o2 < r; ++o2) {
      double* row = out + (a * r + o2) * r;
      for (int k = 0; k < n; ++k) {
        const double ck = coefficients[i64{k} * r + o2];
        if (ck != 0) vec_axpy(row, half + (a * n + k) * r, ck, r);
      }
    }
}

// Work is split by atom pair, and no step here waits for another node. The argument checks come
// before any allocation or write, and the record must exist already because its size limits what
// can be written.
void eri_transform_mo_pairs(std::string_view record, const basis_record& basis,
                            std::span<const double> occupied, int occupied_count,
                            std::span<const double> Q, std::span<const std::int32_t> plan,
                            std::span<std::int64_t> block_counts,
                            std::span<std::int64_t> value_counts, double threshold) {
  const int S = basis.shells, A = basis.atoms, O = occupied_count, node = mp_node();
  const i64 N = basis.nbasis;
  const std::string name(record);
  if (S > max_16bit)
    mp_fatal("\n the basis has %d shells; the MO-pair record %s holds shell indices of 16 bits, "
             "at most %d shells\n",
             S, name.c_str(), max_16bit);
  if (O < 1 || O > max_16bit)
    mp_fatal("\n MO-pair record %s: %d occupied orbitals given; 1 to %d can be stored\n",
             name.c_str(), O, max_16bit);
  if (i64(occupied.size()) < N * O || i64(Q.size()) < i64{S} * (S + 1) / 2 ||
      i64(plan.size()) < i64{A} * (A + 1) / 2 || i64(block_counts.size()) < mp_nodes() ||
      i64(value_counts.size()) < mp_nodes())
    mp_fatal("\n MO-pair record %s: an orbital, estimate, plan or counter array is shorter than "
             "the basis (%d shells, %d atoms, %d occupied orbitals) needs\n",
             name.c_str(), S, A, O);
  if (!dic_exists(record))
    mp_fatal("\n the MO-pair record %s must exist before the transformation\n", name.c_str());

  const int nmax = 2 * basis.lmax + 1;
  const i64 O2 = i64{O} * O;
  std::vector<std::int32_t> pair_blocks(O2, 0), pair_values(O2, 0);
  // Writing the header now also stops a run whose record cannot even hold it, before any integral
  // is computed.
  write_pair_header(record, basis, 0, 0, nmax, pair_blocks, pair_values);

  const double qmax = largest_abs(Q.first(i64{S} * (S + 1) / 2));
  const double cmax = largest_abs(occupied.first(N * O));
  // A zero estimate or zero orbitals would make the divisor zero, so the plain threshold is used
  // then. With threshold 1e-10, qmax 4 and cmax 2 the cut is 1e-10 / 64, about 1.6e-12.
  const double cut = qmax > 0 && cmax > 0 ? threshold / (8 * qmax * cmax) : threshold;
  const double* C = occupied.data();
  const int* first = basis.shell_first_block;
  const int* atom_first_shell = basis.atom_shell_cum;

  mem_array<double> half(i64{nmax} * nmax * N * O);
  mem_array<double> mo(i64{nmax} * nmax * O2), by_pair(i64{nmax} * nmax * O2);
  mem_array<double> block(i64{nmax} * nmax * nmax * nmax);
  // The buffer holds at least one largest block with its index word, however large the shells are.
  pair_record_writer out(record, eri_mo_pairs_data_offset(S, O),
                         std::max<i64>(i64{nmax} * nmax + 2, 65536));
  for (int ai = 0; ai < A; ++ai) {
    bool any = false;
    // Lists for atom ai are costly to build, so they are made only if the plan gives this node
    // some pair with it.
    for (int ak = 0; ak <= ai && !any; ++ak) any = plan[packed(ai, ak)] == node;
    if (!any) continue;
    const atom_row_lists lists_i(basis, ai, cut);
    for (int ak = 0; ak <= ai; ++ak) {
      if (plan[packed(ai, ak)] != node) continue;
      // Declared inside the scope of lists_i, these lists are released before it, keeping the
      // pool's reverse order.
      const atom_row_lists lists_k(basis, ak, cut);
      for (int a = atom_first_shell[ai]; a < atom_first_shell[ai + 1]; ++a)
        for (int b = atom_first_shell[ak]; b < atom_first_shell[ak + 1] && b <= a; ++b) {
          const int na = first[a + 1] - first[a], nb = first[b + 1] - first[b];
          const int ya = a - atom_first_shell[ai], yb = b - atom_first_shell[ak];
          const i64 nab = i64{na} * nb;
          // Only the part used by this shell pair is cleared; screened quartets add nothing and
          // rely on these zeros.
          vec_fill(half.data(), 0.0, nab * N * O);
          for (int ac = 0; ac < A; ++ac) {
            const atom_pair_lists& lac = lists_i.with(ac);
            for (int cs = atom_first_shell[ac]; cs < atom_first_shell[ac + 1]; ++cs) {
              const int yc = cs - atom_first_shell[ac];
              const int count_ac = lac.count(ya, yc);
              if (count_ac == 0) continue;
              const double q_ac = Q[packed(a, cs)];
              const int wc = first[cs + 1] - first[cs];
              for (int ad = 0; ad < A; ++ad) {
                const atom_pair_lists& lbd = lists_k.with(ad);
                for (int ds = atom_first_shell[ad]; ds < atom_first_shell[ad + 1]; ++ds) {
                  const int yd = ds - atom_first_shell[ad];
                  const int count_bd = lbd.count(yb, yd);
                  // The product of the two pair estimates must exceed the threshold strictly; an
                  // equal value is skipped.
                  if (count_bd == 0 || !(q_ac * Q[packed(b, ds)] > threshold)) continue;
                  const int wd = first[ds + 1] - first[ds];
                  // (b d' | a c'): element ((mu wc + gamma) nb + nu) wd + delta.
                  kern_coulomb_hermite_tabled(block.data(), lbd.list(yb, yd), lac.list(ya, yc),
                                              count_bd, count_ac, nb * wd, na * wc, threshold);
                  // Shell cs owns the slice starting at nab * O * first[cs]. Every shell ds adds
                  // to that same slice, which completes the sum over the second basis index.
                  eri_mo_transform_first(half.data() + nab * O * first[cs], block.data(),
                                         C + i64{O} * first[ds], wd, nb, wc, na, O);
                }
              }
            }
          }
          vec_fill(mo.data(), 0.0, nab * O2);
          // The slice of shell s is read with the offset it was filled at, so its width must be
          // passed as n for the strides to agree.
          for (int s = 0; s < S; ++s)
            eri_mo_transform_second(mo.data(), half.data() + nab * O * first[s],
                                    C + i64{O} * first[s], nb, first[s + 1] - first[s], na, O);
          // (mu nu, i, j) -> (i, j, mu nu): each ordered pair's values contiguous.
          for (i64 x = 0; x < nab; ++x)
            for (i64 p = 0; p < O2; ++p) by_pair[p * nab + x] = mo[x * O2 + p];
          const std::uint32_t shells = (std::uint32_t(a) << 16) | std::uint32_t(b);
          for (i64 p = 0; p < O2; ++p) {
            const double* values = by_pair.data() + p * nab;
            // The test is on the whole block, so small values are kept alongside a large one.
            if (!(largest_abs({values, std::size_t(nab)}) > threshold)) continue;
            // p = i O + j is taken apart again: with O = 5, p = 7 gives i = 1, j = 2 and the word
            // 65536 + 2 = 65538.
            const std::uint32_t orbitals = (std::uint32_t(p / O) << 16) | std::uint32_t(p % O);
            out.append(shells, orbitals, values, nab);
            pair_blocks[p] += 1;
            pair_values[p] += static_cast<std::int32_t>(nab);
          }
        }
    }
  }
  // The last partly filled buffer must reach the record before the final header announces its
  // blocks.
  out.flush();
  i64 blocks = 0, values = 0;
  for (i64 p = 0; p < O2; ++p) {
    blocks += pair_blocks[p];
    values += pair_values[p];
  }
  block_counts[node] += blocks;
  value_counts[node] += values;
  write_pair_header(record, basis, blocks, values, nmax, pair_blocks, pair_values);
}

// Every node must call this, even one whose record is empty, since the sum at the end is
// collective. The inner scope releases the stream, lists and buffer before that sum.
double eri_stored_contract(std::string_view record, const basis_record& basis, double threshold) {
  const timed_step timer("Two-Electron Gradient");
  double result = 0;
  {
    std::vector<int> atom_of(basis.shells);
    for (int a = 0; a < basis.atoms; ++a)
      for (int s = basis.atom_shell_cum[a]; s < basis.atom_shell_cum[a + 1]; ++s) atom_of[s] = a;
    const int* first = basis.shell_first_block;
    const int* atom_first_shell = basis.atom_shell_cum;
    eri_record_stream stream(record, eri_record_kind::ordinary, eri_record_buffer_units, false);
    const int nmax = 2 * basis.lmax + 1;
    mem_array<double> integrals(i64{nmax} * nmax * nmax * nmax);
    // The bra lists are made before the ket lists, so that a new ket pair releases only its own
    // pool blocks; a new bra pair releases both.
    std::unique_ptr<atom_pair_lists> bra, ket;
    int bra_atoms[2] = {-1, -1}, ket_atoms[2] = {-1, -1};
    const double cut = threshold / 1024;
    eri_record_block b;
    double* values = nullptr;
    while (stream.next(b, values)) {
      const int ai = atom_of[b.i], aj = atom_of[b.j], ak = atom_of[b.k], al = atom_of[b.l];
      if (ai != bra_atoms[0] || aj != bra_atoms[1]) {
        ket.reset();
        bra.reset();
        bra = std::make_unique<atom_pair_lists>(basis, ai, aj, cut, false);
        bra_atoms[0] = ai;
        bra_atoms[1] = aj;
        // The ket lists were released with the old bra, so this forces them to be rebuilt even if
        // the ket atoms have not changed.
        ket_atoms[0] = -1;
      }
      if (ak != ket_atoms[0] || al != ket_atoms[1]) {
        ket.reset();
        ket = std::make_unique<atom_pair_lists>(basis, ak, al, cut, false);
        ket_atoms[0] = ak;
        ket_atoms[1] = al;
      }
      const int yi = b.i - atom_first_shell[ai], yj = b.j - atom_first_shell[aj];
      const int yk = b.k - atom_first_shell[ak], yl = b.l - atom_first_shell[al];
      const int nbra = (first[b.i + 1] - first[b.i]) * (first[b.j + 1] - first[b.j]);
      const int nket = (first[b.k + 1] - first[b.k]) * (first[b.l + 1] - first[b.l]);
      // The ket lists go first so that the ket functions run fastest and the bra functions are
      // outer, the order in which the dot product below pairs the integrals with the stored
      // values.
      kern_coulomb_hermite(integrals.data(), ket->list(yk, yl), bra->list(yi, yj),
                           ket->count(yk, yl), bra->count(yi, yj), nket, nbra, threshold);
      // The weight makes up for storing only unique quartets: it is 1 for a quartet without
      // coincident shells or pairs and 1/8 when all four shells are the same.
      result += eri_weight_unique(b.i, b.j, b.k, b.l) * vec_dot(values, integrals.data(), b.n);
    }
    ket.reset();
    bra.reset();
  }
  // Each node has summed only its own record; the broadcast after the sum lets all nodes return
  // the same total.
  mp_sum(&result, 1);
  mp_bcast(&result, 1);
  return result;
}

} // namespace molvane
