/*
 * Contracts stored two-particle density blocks with derivative integrals and adds the result to a
 * gradient. run_reader is the shared frame: each node streams its own part of the record, a reader
 * adds to a local gradient, and the parts are summed onto node 0, so the calls are collective.
 * prim_reader contracts every block as it arrives. group_reader instead collects blocks into a
 * buffer for one quartet of shell groups and contracts it when the next quartet or window begins,
 * with a last flush at the end. two_electron_gradient wraps the record input and output and
 * chooses the reader.
 */
#include "integrals/two_electron/eri_grad_stored.h"

#include "chem/molecule.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/kern_eri.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/atom_pair_lists.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_record.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_gradient = "Two-Electron Gradient";

// Thresholds of the readers' pair lists and group kernels relative to the caller's.
constexpr double prim_list_factor = 1.0 / 1024;
constexpr double group_factor = 0.001;

// Number of spherical functions of one shell: 5 for l = 2.
int nf(int l) {
  return 2 * l + 1;
}

// The record must carry the basis's shell table (doubled in the four-component form).
void check_tables(std::string_view record, const eri_record_stream& in, const basis_record& basis,
                  int factor) {
  const std::vector<std::int32_t>& first = in.first();
  // Comparing the shell counts first keeps the loop from indexing a table of another length. The
  // loop includes s = shells, whose entry is the total number of functions.
  bool same = in.header().shells == basis.shells;
  for (int s = 0; same && s <= basis.shells; ++s)
    same = first[s] == factor * basis.shell_first_block[s];
  if (!same)
    mp_fatal("\n the two-electron record %s does not belong to this basis: it has %d shells and "
             "%d functions, the basis %d shells and %d functions\n",
             std::string(record).c_str(), in.header().shells, first[in.header().shells] / factor,
             basis.shells, basis.nbasis);
}

// The second-set and four-component lists carry three extra orders (`extra`): a quartet whose
// lists or derivative cube would pass the kernels' Hermite order is refused with its shells.
void check_orders(std::string_view record, const basis_record& basis, const eri_record_block& b,
                  int extra) {
  const int li = basis.shell[b.i].l, lj = basis.shell[b.j].l, lk = basis.shell[b.k].l,
            ll = basis.shell[b.l].l;
  // Example with extra = 3 and momenta (2 1|1 1): the bra asks for 2 * (3 + 3) = 12, the ket for 2
  // * (2 + 3) = 10, the whole quartet for 5 + 6 - 1 = 10, so need is 12.
  const int need =
      std::max({2 * (li + lj + extra), 2 * (lk + ll + extra), li + lj + lk + ll + 2 * extra - 1});
  if (need > kern_max_order)
    mp_fatal("\n the two-electron gradient of record %s cannot differentiate the quartet of "
             "shells (%d %d|%d %d) with angular momenta (%d %d|%d %d): its derivative integrals "
             "need a Hermite order of %d, the kernels at most %d\n",
             std::string(record).c_str(), b.i, b.j, b.k, b.l, li, lj, lk, ll, need, kern_max_order);
}

// The primitive quartets of a block or group quartet whose weighted density is at most
// `largest` in magnitude are screened at threshold / largest, as a density-weighted
// contribution, but never more tightly than at the threshold itself.
double kernel_threshold(double threshold, double largest) {
  // With threshold 1e-10, largest = 0.01 relaxes the cut to 1e-8, while largest = 50 leaves it at
  // 1e-10. Callers test that largest is positive before coming here, which keeps the division
  // defined.
  return largest < 1 ? threshold / largest : threshold;
}

// The common frame: timer, the other nodes' zeroed gradient, the stream over this node's record
// with its tables checked, and the sum onto node 0.
template <class Body>
void run_reader(std::string_view record, const basis_record& basis, double* gradient,
                eri_record_kind kind, Body&& body) {
  const timed_step timer(timer_gradient);
  const i64 rows = 3 * i64{basis.atoms};
  // Node 0 accumulates straight into the caller's gradient and needs only a dummy here; the other
  // nodes add to a zeroed array of their own. The final sum therefore counts the incoming gradient
  // once and leaves their `gradient` argument untouched.
  mem_array<double> own(mp_master() ? 1 : rows);
  double* g = mp_master() ? gradient : own.data();
  if (!mp_master()) vec_fill(g, 0.0, rows);
  {
    // The inner scope closes the stream before the nodes meet in the sum.
    eri_record_stream in(record, kind, eri_record_buffer_units, false);
    // Four-component records hold two spin components per function, so their shell offsets are
    // twice the basis's.
    check_tables(record, in, basis, kind == eri_record_kind::four_component ? 2 : 1);
    body(in, g);
  }
  mp(g, rows, mp_double, 0, '+');
}

// ---- Primitive reader ---------------------------------------------------------------------------

void prim_reader(eri_record_stream& in, double* g, const basis_record& basis, double threshold) {
  const i64 largest = eri_record_largest_block(eri_record_kind::ordinary, basis.lmax);
  // Twelve derivative blocks, one per centre and direction, reused for every quartet.
  mem_array<double> deriv(12 * largest);
  atom_pair_list_cache cache(basis, threshold * prim_list_factor, true);
  // The lists of the current bra (atoms of i, j) and ket (atoms of k, l) pair; the ket's go
  // before the bra's, the reverse of their making.
  std::unique_ptr<atom_pair_lists_use> bra, ket;
  i64 bra_pair = -1, ket_pair = -1;
  const int* cum = basis.atom_shell_cum;
  const int* first = basis.shell_first_block;
  eri_record_block b;
  double* v;
  while (in.next(b, v)) {
    const int ai = basis.shell[b.i].atom, aj = basis.shell[b.j].atom;
    const int ak = basis.shell[b.k].atom, al = basis.shell[b.l].atom;
    if (eri_pair_index(ai, aj) != bra_pair) {
      // A new bra drops the ket lists too, even if the ket pair is unchanged, because lists must
      // be released in the reverse order of their making. Setting ket_pair to -1 then forces the
      // ket to be made again on top of the new bra.
      ket.reset();
      bra.reset();
      bra = std::make_unique<atom_pair_lists_use>(cache, ai, aj);
      bra_pair = eri_pair_index(ai, aj);
      ket_pair = -1;
    }
    if (eri_pair_index(ak, al) != ket_pair) {
      ket.reset();
      ket = std::make_unique<atom_pair_lists_use>(cache, ak, al);
      ket_pair = eri_pair_index(ak, al);
    }
    // The lists are addressed by shell number within the atom: if the atom's first shell is 5,
    // shell 7 becomes 2.
    const int y = b.i - cum[ai], x = b.j - cum[aj], w = b.k - cum[ak], z = b.l - cum[al];
    const int count_bra = (*bra)->count(y, x), count_ket = (*ket)->count(w, z);
    // An empty list means no primitive pair survived the list cut, so the quartet adds nothing.
    if (count_bra == 0 || count_ket == 0) continue;
    const double weight = eri_weight_unique(b.i, b.j, b.k, b.l);
    // The weight goes into the screening magnitude because it also multiplies the final dot
    // product; v itself stays unweighted.
    const double largest = weight * vec_max_abs(v, b.n);
    if (!(largest > 0)) continue;
    const int si = first[b.i + 1] - first[b.i], sj = first[b.j + 1] - first[b.j];
    const int sk = first[b.k + 1] - first[b.k], sl = first[b.l + 1] - first[b.l];
    kern_coulomb_hermite_grad(deriv.data(), (*ket)->list(w, z), (*bra)->list(y, x), count_ket,
                              count_bra, sk * sl, si * sj, kernel_threshold(threshold, largest));
    // Centres in the order of the derivative blocks, ket first: c = 5 is the z derivative for the
    // atom of shell k.
    const int atom[4] = {al, ak, aj, ai};
    for (int c = 0; c < 12; ++c)
      g[3 * atom[c / 3] + c % 3] += weight * vec_dot(v, deriv.data() + c * b.n, b.n);
  }
}

// ---- Group readers --------------------------------------------------------------------------

enum class variant { values, ls, c4 };

pair_variant fill_of(variant v) {
  return v == variant::values ? pair_variant::grad
         : v == variant::ls   ? pair_variant::ls_grad
                              : pair_variant::c4_grad;
}

// A shell group: all shells of one L on one atom.
struct group_ref {
  // `first` is a shell number and the group covers shells first to first + count - 1.
  int atom, l, first, count;
};

// The lists of one side for the groups (lower, upper): a list per shell-group pair, or every
// (L, L') of the two atoms at once.
class side_lists {
public:
  // `lower` is the second shell group of the pair (j or l) and `upper` the first (i or k).
  // Reversing them would address the wrong lists in list() and count().
  side_lists(const basis_record& basis, const group_ref& lower, const group_ref& upper, variant v,
             bool by_atoms, double cut)
      : by_atoms_(by_atoms) {
    const basis_atom_block& lo = *basis.atom_block[lower.atom];
    const basis_atom_block& up = *basis.atom_block[upper.atom];
    const double* plo = basis.positions + 3 * lower.atom;
    const double* pup = basis.positions + 3 * upper.atom;
    const pair_variant pv = fill_of(v);
    const int extra = pair_variant_extra_l(pv), vectors = pair_variant_vectors(pv);
    if (by_atoms) {
      pair_lists_by_shell(lists_, counts_, lo, up, plo, pup, extra, vectors, cut);
      // lists_[0] heads the single allocation that the destructor frees. If it is null there is
      // nothing to fill, and count() reports 0 for every pair of momenta.
      if (!lists_[0]) return;
      // This branch distinguishes only the values and ls forms; the four-component entry point
      // always asks for lists per group pair.
      if (v == variant::values)
        pair_hermite_coefs_lists_grad(lists_, counts_, lo, up, plo, pup);
      else
        pair_hermite_coefs_lists_ls_grad(lists_, counts_, lo, up, plo, pup);
      return;
    }
    pair_list_shell(&list_, &count_, lo, up, plo, pup, lower.l, upper.l, extra, vectors, cut);
    if (!list_) return;
    if (v == variant::values)
      pair_hermite_coefs_shell_grad(list_, lo, up, plo, pup, count_, lower.l, upper.l);
    else if (v == variant::ls)
      pair_hermite_coefs_shell_ls_grad(list_, lo, up, plo, pup, count_, lower.l, upper.l);
    else
      pair_hermite_coefs_shell_4c_grad(list_, lo, up, plo, pup, count_, lower.l, upper.l);
  }
  ~side_lists() {
    prim_pair_record* block = by_atoms_ ? lists_[0] : list_;
    if (block) mem_free(block);
  }
  // The object owns a raw allocation, so a copy would free it twice.
  side_lists(const side_lists&) = delete;
  side_lists& operator=(const side_lists&) = delete;
  // The list of shell types (l_upper, l_lower) and its record count.
  const prim_pair_record* list(int l_upper, int l_lower) const {
    // The by-atom table is indexed by decimal digits: upper l = 2 and lower l = 1 is entry 21. Its
    // 100 entries limit both momenta to 9.
    return by_atoms_ ? lists_[l_upper * 10 + l_lower] : list_;
  }
  int count(int l_upper, int l_lower) const {
    if (!by_atoms_) return count_;
    return lists_[0] ? counts_[l_upper * 10 + l_lower] : 0;
  }

private:
  bool by_atoms_;
  prim_pair_record* lists_[100] = {};
  int counts_[100] = {};
  prim_pair_record* list_ = nullptr;
  int count_ = 0;
};

class group_reader {
public:
  group_reader(std::string_view record, const basis_record& basis, double* g, variant v,
               bool by_atoms, double threshold)
      : record_(record), basis_(basis), g_(g), v_(v), by_atoms_(by_atoms),
        cut_(threshold * group_factor) {
    // Entry g is the first shell of group g and entry g + 1 its end: bounds 0, 3, 5 give group 1
    // the shells 3 and 4. The loops below number groups by atom, then by l, so this table must
    // follow the same order.
    const std::vector<std::int32_t> groups = eri_shell_groups(basis);
    group_of_.resize(static_cast<std::size_t>(basis.shells));
    for (int a = 0; a < basis.atoms; ++a)
      for (int l = 0; l <= basis.atom_block[a]->lmax; ++l) {
        const int gi = static_cast<int>(refs_.size());
        refs_.push_back({a, l, groups[gi], groups[gi + 1] - groups[gi]});
        for (int s = groups[gi]; s < groups[gi + 1]; ++s) group_of_[s] = gi;
      }
  }

  void run(eri_record_stream& in) {
    // Four-component elements are two complex numbers, hence 4 doubles, and every shell has twice
    // the functions.
    const int e = v_ == variant::c4 ? 4 : 1; // doubles per element
    const int spin = v_ == variant::c4 ? 2 : 1;
    eri_record_block b;
    double* values;
    while (in.next(b, values)) {
      if (v_ != variant::values) check_orders(record_, basis_, b, 3);
      const int q[4] = {group_of_[b.i], group_of_[b.j], group_of_[b.k], group_of_[b.l]};
      const group_ref &gi = refs_[q[0]], &gj = refs_[q[1]], &gk = refs_[q[2]], &gl = refs_[q[3]];
      // Numbers the shell pair within the group pair, j fastest: with gj.count = 3, the second i
      // shell and third j shell give 1 * 3 + 2 = 5.
      const i64 y = i64{b.i - gi.first} * gj.count + (b.j - gj.first); // bra pair
      // The buffer is kept while blocks stay in the same group quartet and bra window. Coming back
      // later to an earlier one opens a fresh buffer, whose result is simply added.
      if (!buffer_ || q[0] != quartet_[0] || q[1] != quartet_[1] || q[2] != quartet_[2] ||
          q[3] != quartet_[3] || y < first_ || y >= first_ + window_)
        start(q, y);
      const i64 nbra = i64{spin * nf(gi.l)} * spin * nf(gj.l);
      const i64 nket = i64{spin * nf(gk.l)} * spin * nf(gl.l);
      // Inside the buffer the ket shell pair is slow and the bra pair, counted from the window's
      // start, is fast. With ket pair 2, window 6, first_ 0 and y = 5 the block is number 2 * 6 +
      // 5 = 17.
      const i64 sub = (i64{b.k - gk.first} * gl.count + (b.l - gl.first)) * window_ + y - first_;
      double* dst = buffer_->data() + sub * nbra * nket * e;
      // Weighting happens here, on the way into the buffer, so finish() applies no weight of its
      // own and its screening maximum already includes it. Values are assigned, not added, so a
      // block may occur only once per window.
      const double w = eri_weight_unique(b.i, b.j, b.k, b.l);
      // Record order (ket pair fastest) to the kernels' (bra pair fastest); four-component
      // values conjugated.
      for (i64 k = 0; k < nket; ++k)
        for (i64 p = 0; p < nbra; ++p)
          for (int x = 0; x < e; ++x)
            dst[(k * nbra + p) * e + x] =
                (x % 2 ? (spin == 2 ? -w : w) : w) * values[(p * nket + k) * e + x];
    }
    // The last group quartet is still pending when the stream ends; without this call its
    // contribution would be lost.
    finish();
    ket_.reset();
    bra_.reset();
  }

private:
  // Contracts the pending group quartet and releases its buffer.
  void finish() {
    // Nothing is pending on the first start() or after an empty record.
    if (!buffer_) return;
    const group_ref &gi = refs_[quartet_[0]], &gj = refs_[quartet_[1]], &gk = refs_[quartet_[2]],
                    &gl = refs_[quartet_[3]];
    // The kernels take the second shell of each pair first, so A and B are the atoms of j and i, C
    // and D those of l and k.
    const basis_atom_block &A = *basis_.atom_block[gj.atom], &B = *basis_.atom_block[gi.atom],
                           &C = *basis_.atom_block[gl.atom], &D = *basis_.atom_block[gk.atom];
    const int count_bra = bra_->count(gi.l, gj.l), count_ket = ket_->count(gk.l, gl.l);
    const prim_pair_record* bra = bra_->list(gi.l, gj.l);
    const prim_pair_record* ket = ket_->list(gk.l, gl.l);
    double acc[12] = {};
    const double largest = vec_max_abs(buffer_->data(), buffer_->size());
    // An empty list or an all-zero buffer skips the kernel, but the code below still releases the
    // buffer; acc then adds zeros.
    if (count_bra > 0 && count_ket > 0 && largest > 0) {
      // cut_ is already tighter than the caller's threshold: 1e-10 gives 1e-13, and a largest
      // density of 0.01 relaxes that to 1e-11.
      const double cut = kernel_threshold(cut_, largest);
      if (v_ == variant::values)
        kern_eri_quartet_grad(buffer_->data(), acc, bra, ket, A, B, C, D, count_bra, count_ket,
                              gj.l, gi.l, gl.l, gk.l, cut);
      else if (v_ == variant::ls)
        kern_eri_quartet_ls_grad(buffer_->data(), acc, bra, ket, A, B, C, D, count_bra, count_ket,
                                 gj.l, gi.l, gl.l, gk.l, cut);
      else
        kern_eri_quartet_4c_grad(reinterpret_cast<const std::complex<double>*>(buffer_->data()),
                                 acc, bra, ket, A, B, C, D, count_bra, count_ket, gj.l, gi.l, gl.l,
                                 gk.l, cut, static_cast<int>(first_), static_cast<int>(window_),
                                 true);
    }
    // The kernels' order: the bra's centres (j, i), then the ket's (l, k).
    const int atom[4] = {gj.atom, gi.atom, gl.atom, gk.atom};
    for (int c = 0; c < 12; ++c) g_[3 * atom[c / 3] + c % 3] += acc[c];
    // Releasing the buffer also marks the quartet as done and must come before start() replaces
    // the lists.
    buffer_.reset();
  }

  // Finishes the pending quartet, brings the lists up to date and opens a zeroed buffer for the
  // window of bra pairs holding pair y: a four-component group quartet in windows of at most
  // window_bytes (the whole one of 16 p shells would take 2.7 GB), the others whole.
  void start(const int q[4], i64 y) {
    // Must come first: finish() still needs the old quartet_, window and lists, all of which
    // change below.
    finish();
    const group_ref &gi = refs_[q[0]], &gj = refs_[q[1]], &gk = refs_[q[2]], &gl = refs_[q[3]];
    // Lists are per atom pair or per group pair; the ket's are rebuilt with the bra's.
    const i64 bra_key = by_atoms_ ? eri_pair_index(gi.atom, gj.atom) : eri_pair_index(q[0], q[1]);
    const i64 ket_key = by_atoms_ ? eri_pair_index(gk.atom, gl.atom) : eri_pair_index(q[2], q[3]);
    if (!bra_ || bra_key != bra_key_) {
      ket_.reset();
      bra_.reset();
      bra_ = std::make_unique<side_lists>(basis_, gj, gi, v_, by_atoms_, cut_);
      bra_key_ = bra_key;
      ket_key_ = -1;
    }
    if (!ket_ || ket_key != ket_key_) {
      ket_.reset();
      ket_ = std::make_unique<side_lists>(basis_, gl, gk, v_, by_atoms_, cut_);
      ket_key_ = ket_key;
    }
    const int spin = v_ == variant::c4 ? 2 : 1;
    const i64 bra_pairs = i64{gi.count} * gj.count;
    // Doubles needed for one bra shell pair against all ket shell pairs. Four groups of 16 p
    // shells in four-component form take 256 * 16 * 81 * 4 = 1327104.
    const i64 per_pair = i64{gk.count} * gl.count * spin * spin * spin * spin * nf(gi.l) *
                         nf(gj.l) * nf(gk.l) * nf(gl.l) * (v_ == variant::c4 ? 4 : 1);
    // In that example 8 * per_pair is 10616832 bytes, so 32 MiB holds 3 bra pairs. The lower limit
    // of 1 lets a single pair exceed the budget rather than give an empty window.
    window_ = v_ == variant::c4 ? std::clamp(window_bytes / (8 * per_pair), i64{1}, bra_pairs)
                                : bra_pairs;
    // Windows start at multiples of their length: with 3 pairs per window, y = 7 opens pairs 6 to
    // 8. The next line shortens the last one, so of 256 pairs the window at 255 holds only one.
    first_ = y / window_ * window_;
    window_ = std::min(window_, bra_pairs - first_);
    const i64 size = per_pair * window_;
    buffer_ = std::make_unique<mem_array<double>>(size);
    vec_fill(buffer_->data(), 0.0, size);
    for (int x = 0; x < 4; ++x) quartet_[x] = q[x];
  }

  std::string_view record_;
  const basis_record& basis_;
  double* g_;
  variant v_;
  bool by_atoms_;
  double cut_;
  std::vector<group_ref> refs_;
  std::vector<int> group_of_;
  // Pool order: bra lists, ket lists, the group buffer.
  std::unique_ptr<side_lists> bra_, ket_;
  // Declared after the lists so that destruction, too, releases buffer, ket and bra in that order.
  std::unique_ptr<mem_array<double>> buffer_;
  i64 bra_key_ = -1, ket_key_ = -1;
  // -1 matches no group number.
  int quartet_[4] = {-1, -1, -1, -1};
  i64 first_ = 0, window_ = 0; // bra pairs of the buffer
  static constexpr i64 window_bytes = i64{32} << 20;
};

void group_read(std::string_view record, double* gradient, const basis_record& basis,
                double threshold, variant v, bool by_atoms) {
  run_reader(record, basis, gradient,
             v == variant::c4 ? eri_record_kind::four_component : eri_record_kind::ordinary,
             [&](eri_record_stream& in, double* g) {
               group_reader reader(record, basis, g, v, by_atoms, threshold);
               reader.run(in);
             });
}

} // namespace

void eri_grad_prim(std::string_view record, double* gradient, const basis_record& basis,
                   double threshold) {
  run_reader(record, basis, gradient, eri_record_kind::ordinary,
             [&](eri_record_stream& in, double* g) { prim_reader(in, g, basis, threshold); });
}

// Takes lists for all momenta of an atom pair at once, so they are rebuilt only when an atom pair
// changes.
void eri_grad_shells(std::string_view record, double* gradient, const basis_record& basis,
                     double threshold) {
  group_read(record, gradient, basis, threshold, variant::values, true);
}

// Same contraction as eri_grad_shells, but with lists for one group pair at a time: less held at
// once, rebuilt more often.
void eri_grad_shell_groups(std::string_view record, double* gradient, const basis_record& basis,
                           double threshold) {
  group_read(record, gradient, basis, threshold, variant::values, false);
}

void eri_grad_shells_ls(std::string_view record, double* gradient, const basis_record& basis,
                        double threshold) {
  group_read(record, gradient, basis, threshold, variant::ls, true);
}

void eri_grad_shell_groups_ls(std::string_view record, double* gradient, const basis_record& basis,
                              double threshold) {
  group_read(record, gradient, basis, threshold, variant::ls, false);
}

// The argument order differs from the other readers: the basis comes before the gradient.
void eri_grad_4c(std::string_view record, const basis_record& basis, double* gradient,
                 double threshold) {
  group_read(record, gradient, basis, threshold, variant::c4, false);
}

void two_electron_gradient(std::string_view molecule_record, std::string_view basis_name,
                           std::string_view density_record, std::string_view gradient_record,
                           int four, int storage, int routine, double threshold) {
  if (storage == 2)
    mp_fatal_collective(
        "\n the two-electron gradient cannot use the record %s: it was written with storage=2, "
        "which keeps both (ij|kl) and (kl|ij) and would count such quartets twice; give the "
        "integral group storage=0 for a gradient on stored integrals\n",
        std::string(density_record).c_str());
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> loaded(basis_load(true, basis_name, *mol));
  const basis_record& basis = *loaded;
  const i64 rows = 3 * i64{mol->atoms};
  // Only node 0 fills g; on the other nodes it stays unread, since run_reader gives them their own
  // array.
  mem_array<double> g(rows);
  if (mp_master()) dic_read(gradient_record, 0, g.data(), 8 * rows);
  timer(timer_gradient, '0');
  // `four` is tested first and overrides basis.general. Otherwise a basis that is not general
  // always takes the primitive reader, and `routine` matters only for a general one, where 1
  // selects lists per group pair.
  if (four != 0) {
    if (routine == 1)
      eri_grad_shell_groups_ls(density_record, g.data(), basis, threshold);
    else
      eri_grad_shells_ls(density_record, g.data(), basis, threshold);
  } else if (!basis.general) {
    eri_grad_prim(density_record, g.data(), basis, threshold);
  } else if (routine == 1) {
    eri_grad_shell_groups(density_record, g.data(), basis, threshold);
  } else {
    eri_grad_shells(density_record, g.data(), basis, threshold);
  }
  timer(timer_gradient, 'r');
  if (mp_master()) dic_write(gradient_record, 0, g.data(), 8 * rows);
}

} // namespace molvane
