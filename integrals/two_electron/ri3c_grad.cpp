/*
 * Contracts weights read from store records with the derivatives of three-index Coulomb integrals
 * and adds the result to a nuclear gradient. Each node walks the atoms the plan gives it;
 * reader_frame streams their weight rows in order and spreads them into one dense buffer per
 * partner atom. The derivative passes cut shell-group blocks out of these buffers, run the kernels
 * and hand six numbers per atom triple back to the frame. The entry points differ in how much they
 * read at once (one angular-momentum group or a whole atom) and in the form of the weights. Each
 * ends in a sum over all nodes.
 */
#include "integrals/two_electron/ri3c_grad.h"

#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/kern_ri3c.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/ri3c_groups.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstring>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_name = "Coulomb-type Gradient";
constexpr int orbital_types = 10; // pair-list table of ri3c_grad_prim
constexpr int fit_types = 12;

// The reading frame every form shares: the index and weight records streamed once, the work
// buffers of one range of own functions against the partner atoms, the gradient of this node.
class reader_frame {
public:
  // Sizes everything for the worst case: distinct partners together have at most N functions, a
  // range at most range_width own functions, and one shell at most 2 lmax + 1 components.
  // Construction also starts the timer that finish() stops, so each frame needs exactly one
  // finish().
  reader_frame(const ri3c_grad_call& c, int range_width)
      : c_(c), S_(c.basis.shells), F_(c.fit.shells), atoms_(c.basis.atoms), nfit_(c.fit.nbasis),
        node_(mp_node()), row_(2 * i64{S_} + F_ + 2), starts_(i64{atoms_} + 1),
        buffers_(i64{c.basis.nbasis} * range_width * nfit_ + 1),
        block_(i64{c.basis.nbasis} * nfit_ * (2 * c.basis.lmax + 1) + 1),
        own_gradient_(mp_master() ? 1 : 3 * i64{atoms_} + 1) {
    timer(timer_name, '-');
    if (mp_master()) {
      // Node 0 adds straight onto the caller's gradient, which is therefore not cleared. The other
      // nodes start from zero, so that the final sum brings in their contributions alone.
      gradient_ = c.gradient;
    } else {
      gradient_ = own_gradient_.data();
      vec_fill(gradient_, 0.0, 3 * i64{atoms_});
    }
    if (c.index.empty()) { // an (m|no) weight record: its rows follow a copy of the header
      // The header is 2S + F + 5 four-byte integers: S = 10 and F = 30 give a start at byte 220.
      // Later reads pass offset -1 and go on from the position set here.
      dic_seek(c.weights, 4 * (2 * i64{S_} + F_ + 5), 0);
    } else {
      dic_seek(c.index, 4 * (2 * i64{S_} + F_ + 5), 0);
      dic_seek(c.weights, 0, 0);
    }
  }
  // starts_ points into buffers_, and gradient_ may point into own_gradient_, so a copied frame
  // would refer to the storage of another.
  reader_frame(const reader_frame&) = delete;
  reader_frame& operator=(const reader_frame&) = delete;

  bool own(int a) const { return c_.plan[a] == node_; }
  // Row a of the atoms x atoms neighbour table ends at its first negative entry or when it is
  // full: with four atoms, {0, 2, -1, -1} gives 2 partners. The atoms must ascend, because
  // ri3c_row_scatter relies on ordered shell lists.
  int partners(int a, const std::int32_t*& list) const {
    list = c_.neighbours.data() + i64{a} * atoms_;
    int k = 0;
    while (k < atoms_ && list[k] >= 0) ++k;
    return k;
  }
  int functions_of(int atom) const {
    return c_.basis.atom_first[atom + 1] - c_.basis.atom_first[atom];
  }
  // k is the position in the partner list, not an atom number. The pointer holds until the next
  // lay_out, which moves the starts and clears the contents.
  double* buffer(int k) const { return starts_[k]; }
  int nfit() const { return nfit_; }

  // Lays out and zeroes the buffers of `width` own functions against the partners of a.
  void lay_out(int a, int width) {
    const std::int32_t* list = nullptr;
    const int count = partners(a, list);
    double* next = buffers_.data();
    for (int k = 0; k < count; ++k) {
      // Each buffer is (own function, partner function, fitting function) with the last index
      // fastest. Width 3, partners of 5 and 2 functions and nfit = 40 give starts 0 and 600 and
      // 840 doubles in use.
      starts_[k] = next;
      next += i64{width} * functions_of(list[k]) * nfit_;
    }
    // The scatter writes just the shells present in a row, so anything screened out has to be zero
    // beforehand. Clearing stops at the end of the used part.
    vec_fill(buffers_.data(), 0.0, next - buffers_.data());
  }

  // Spreads the P x NB x NF block (the orbital list `orbital_list` of nb shells, the fitting list
  // of nf) of the own shell at offset o into the buffers of the partners of a.
  void scatter(int a, const double* block, int o, const int* fit_list, int nf,
               const int* orbital_list, int nb, int P) {
    const std::int32_t* list = nullptr;
    const int count = partners(a, list);
    const int *ffB = c_.basis.shell_first_block, *ffF = c_.fit.shell_first_block;
    for (int k = 0; k < count; ++k) {
      const int b = list[k];
      // Every partner is offered the whole block and picks out its own shells. The own offset
      // skips o complete partner blocks: o = 3, 5 partner functions and nfit = 40 shift the target
      // by 600 doubles.
      ri3c_row_scatter(block, buffer(k) + i64{o} * functions_of(b) * nfit_, fit_list, orbital_list,
                       ffF, ffB, nfit_, nf, c_.basis.atom_shell_cum[b],
                       c_.basis.atom_shell_cum[b + 1], nb, P);
    }
  }

  // Lays out and zeroes the buffers of `width` own functions against the partners of a, then
  // reads the rows of own shells [first, last) into them.
  void read(int a, int first, int last, int width) {
    lay_out(a, width);
    const int *ffB = c_.basis.shell_first_block, *ffF = c_.fit.shell_first_block;
    int* row = row_.data() + S_; // count at S, list from S + 1, fit count at 2S + 1
    int o = 0;
    for (int s = first; s < last; ++s) {
      const int P = ffB[s + 1] - ffB[s];
      // One index row has fixed length S + F + 2: the orbital count, S slots for the orbital list,
      // the fitting count, F slots for the fitting list. Reading is sequential and atoms of other
      // nodes are passed over without a read, so this node's rows must be stored in ascending
      // order of its own atoms and shells.
      dic_read(c_.index, -1, row, 4 * (i64{S_} + F_ + 2));
      const int nb = row[0], nf = row[S_ + 1];
      const int* orbital_list = row + 1;
      const int* fit_list = row + S_ + 2;
      i64 NB = 0, NF = 0;
      for (int k = 0; k < nb; ++k) NB += ffB[orbital_list[k] + 1] - ffB[orbital_list[k]];
      for (int k = 0; k < nf; ++k) NF += ffF[fit_list[k] + 1] - ffF[fit_list[k]];
      const i64 size = P * NB * NF;
      // An empty row takes nothing from the weight record, but o still advances below, so the next
      // shell lands at its proper offset.
      if (size > 0) {
        dic_read(c_.weights, -1, block_.data(), 8 * size);
        scatter(a, block_.data(), o, fit_list, nf, orbital_list, nb, P);
      }
      o += P;
    }
  }

  // The (m|no) form of read: the rows of own shells [first, last) of an (m|no) weight record,
  // each component's X (NF x c) back-transformed with the c orbitals C (orbital-major, rows of
  // N) over every function of the partner atoms, W_p = X_p C^T, and spread into the buffers.
  void read_mno(int a, int first, int last, int width, const double* C, int c, double* gathered,
                double* component) {
    lay_out(a, width);
    const int *ffB = c_.basis.shell_first_block, *ffF = c_.fit.shell_first_block;
    const int N = c_.basis.nbasis;
    // Both lists share row_ without overlap: for S = 10 the partner shells use slots 11 to 20 and
    // the fitting entry starts at 21.
    int* partner_list = row_.data() + S_ + 1; // the shells of the partner atoms, ascending
    int* entry = row_.data() + 2 * S_ + 1;    // nf, then the fitting list
    const std::int32_t* list = nullptr;
    const int count = partners(a, list);
    // The partners are the same for every shell of the range, so their shell list and orbital
    // coefficients are gathered once, before the rows are read. H ends as the number of partner
    // functions.
    int nb = 0, H = 0;
    for (int k = 0; k < count; ++k)
      for (int l = c_.basis.atom_shell_cum[list[k]]; l < c_.basis.atom_shell_cum[list[k] + 1]; ++l)
        partner_list[nb++] = l;
    // gathered (c x H, column-major): C at the partner functions.
    for (int k = 0; k < nb; ++k)
      for (int nu = ffB[partner_list[k]]; nu < ffB[partner_list[k] + 1]; ++nu, ++H)
        for (int i = 0; i < c; ++i) gathered[i64{H} * c + i] = C[i64{i} * N + nu];
    int o = 0;
    for (int s = first; s < last; ++s) {
      const int P = ffB[s + 1] - ffB[s];
      dic_read(c_.weights, -1, entry, 4 * (i64{F_} + 1));
      const int nf = entry[0];
      i64 NF = 0;
      for (int k = 0; k < nf; ++k) NF += ffF[entry[1 + k] + 1] - ffF[entry[1 + k]];
      if (NF > 0 && c > 0 && H > 0) {
        for (int p = 0; p < P; ++p) {
          // One component is read at a time, which is why `component` needs room for nfit x c
          // values and no more.
          dic_read(c_.weights, -1, component, 8 * NF * c);
          // W_p (NF x H) = X_p (NF x c) C_gathered (c x H).
          mat_mult_serial(component, gathered, block_.data() + p * NF * H, static_cast<int>(NF), c,
                          H, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
        }
        scatter(a, block_.data(), o, entry + 1, nf, partner_list, nb, P);
      }
      o += P;
    }
  }

  // The updates of one (partner b, own a, fitting f) triple.
  void accumulate(int b, int a, int f, const double acc[6]) {
    // acc holds the derivative for the partner in 0..2 and for the own atom in 3..5. Moving all
    // three centres together leaves an integral unchanged, so the fitting atom takes minus their
    // sum: 1 and 4 along x give it -5. The updates are additions, so coinciding atoms need no
    // special case.
    for (int d = 0; d < 3; ++d) {
      gradient_[3 * b + d] += acc[d];
      gradient_[3 * a + d] += acc[3 + d];
      gradient_[3 * f + d] -= acc[d] + acc[3 + d];
    }
  }

  // The sum of all nodes onto node 0; the timer stopped.
  void finish() {
    // A collective sum: every node must arrive here, even one that owns no atom, so the callers
    // place finish() after their atom loops.
    mp(gradient_, 3 * i64{atoms_}, mp_double, 0, '+');
    timer(timer_name, '+');
  }

private:
  const ri3c_grad_call& c_;
  int S_, F_, atoms_, nfit_, node_;
  mem_array<int> row_;
  mem_array<double*> starts_;
  mem_array<double> buffers_, block_, own_gradient_;
  double* gradient_ = nullptr;
};

// The variant fixes the extra angular momentum and the vectors requested for the pair lists. The
// coefficient and kernel branches test the same `four`, which keeps lists, coefficients and
// kernels consistent.
pair_variant variant_of(int four) {
  return four != 0 ? pair_variant::ls_grad : pair_variant::grad;
}

// The derivative pass of the per-group forms for own group lo of atom a (own dimension R, the
// group at own offset `own_offset` of the range) against partner k = b: every partner group,
// every fitting atom and group.
void groups_grad(const ri3c_grad_call& c, reader_frame& frame, int k, int a, int b, int lo, int R,
                 int own_offset) {
  const basis_atom_block &A = *c.basis.atom_block[a], &B = *c.basis.atom_block[b];
  const double *ca = c.basis.positions + 3 * a, *cb = c.basis.positions + 3 * b;
  // Pairs and kernels are screened a thousand times tighter than the caller's threshold: 1e-10
  // becomes 1e-13.
  const double t = c.threshold * 0.001;
  const bool ls = c.four != 0;
  const pair_variant v = variant_of(c.four);
  const int mO = ri3c_shells_of(A, lo), dO = 2 * lo + 1;
  if (mO == 0) return;
  for (int lp = 0; lp <= B.lmax; ++lp) {
    const int mP = ri3c_shells_of(B, lp), dP = 2 * lp + 1;
    if (mP == 0) continue;
    prim_pair_record* list = nullptr;
    int count = 0;
    // The partner comes before the own atom in the pair calls, (B, A) and (lp, lo), matching the
    // order of the two halves of acc. Swapping one call alone would credit forces to the wrong
    // atom.
    pair_list_shell(&list, &count, B, A, cb, ca, lp, lo, pair_variant_extra_l(v),
                    pair_variant_vectors(v), t);
    if (!list) continue;
    if (count > 0) {
      if (ls)
        pair_hermite_coefs_shell_ls_grad(list, B, A, cb, ca, count, lp, lo);
      else
        pair_hermite_coefs_shell_grad(list, B, A, cb, ca, count, lp, lo);
      // Fitting atoms use the numbering of the orbital basis: f indexes its positions here and the
      // gradient in accumulate.
      for (int f = 0; f < c.fit.atoms; ++f) {
        const basis_atom_block& K = *c.fit.atom_block[f];
        // Cleared per fitting atom and summed over all its groups, since accumulate needs one
        // total for each triple of atoms.
        double acc[6] = {0, 0, 0, 0, 0, 0};
        for (int lk = 0; lk <= K.lmax; ++lk) {
          const int mF = ri3c_shells_of(K, lk), dF = 2 * lk + 1;
          if (mF == 0) continue;
          const i64 size = i64{mO} * mP * mF * dO * dP * dF;
          mem_array<double> weights(size);
          // The buffer rows span the whole fitting basis, so the fitting offset is the atom's
          // first function plus the group's offset within the atom.
          ri3c_block_take_all(frame.buffer(k), weights.data(), frame.nfit(), B.nf, R,
                              c.fit.atom_first[f] + ri3c_group_offset(K, lk),
                              ri3c_group_offset(B, lp), own_offset, dF, dP, dO, mF, mP, mO);
          // A block of zeros adds nothing. Testing before the fitting records are built also saves
          // that work.
          if (!(vec_max_abs(weights.data(), size) > 0.0)) continue;
          const ri3c_group_fit_records records(K, c.basis.positions + 3 * f, lk);
          if (records.count() == 0) continue;
          if (ls)
            kern_ri3c_triplet_ls_grad(weights.data(), acc, records.list(), list, K, B, A,
                                      records.count(), count, lk, lp, lo, t);
          else
            kern_ri3c_triplet_grad(weights.data(), acc, records.list(), list, K, B, A,
                                   records.count(), count, lk, lp, lo, t);
        }
        frame.accumulate(b, a, f, acc);
      }
    }
    // Reached with a count of zero as well: a list that was allocated but stayed empty still has
    // to be released.
    mem_free(list);
  }
}

// Handles one complete triple of atoms. E is the dense weight block (own, partner, fitting
// function, the last fastest), and the ready-made lists are shared by all group combinations,
// where groups_grad builds its list for one pair of groups.
void atom_triple_grad(const double* E, double acc[6], const basis_atom_block& K,
                      const basis_atom_block& B, const basis_atom_block& A,
                      const prim_pair_record* const* fit_lists,
                      const prim_pair_record* const* pair_lists, const int* fit_counts,
                      const int* pair_counts, double t, bool ls) {
  // The result replaces what acc held, while the kernel calls below add to it.
  std::fill(acc, acc + 6, 0.0);
  for (int lo = 0; lo <= A.lmax; ++lo)
    for (int lp = 0; lp <= B.lmax; ++lp)
      for (int lk = 0; lk <= K.lmax; ++lk) {
        const int mO = ri3c_shells_of(A, lo), mP = ri3c_shells_of(B, lp),
                  mF = ri3c_shells_of(K, lk);
        // The own group selects the row of the table: lo = 2, lp = 1 is entry 21. The caller's
        // tables must use the same stride of orbital_types.
        const int pairs = pair_counts[orbital_types * lo + lp];
        if (mO == 0 || mP == 0 || mF == 0 || pairs == 0 || fit_counts[lk] == 0) continue;
        const int dO = 2 * lo + 1, dP = 2 * lp + 1, dF = 2 * lk + 1;
        const i64 size = i64{mO} * mP * mF * dO * dP * dF;
        mem_array<double> weights(size);
        // E has rows of K.nf values, so the fitting offset counts from the atom's first function,
        // unlike the full-width buffers in groups_grad.
        ri3c_block_take_all(E, weights.data(), K.nf, B.nf, A.nf, ri3c_group_offset(K, lk),
                            ri3c_group_offset(B, lp), ri3c_group_offset(A, lo), dF, dP, dO, mF, mP,
                            mO);
        if (!(vec_max_abs(weights.data(), size) > 0.0)) continue;
        const prim_pair_record* list = pair_lists[orbital_types * lo + lp];
        if (ls)
          kern_ri3c_triplet_ls_grad(weights.data(), acc, fit_lists[lk], list, K, B, A,
                                    fit_counts[lk], pairs, lk, lp, lo, t);
        else
          kern_ri3c_triplet_grad(weights.data(), acc, fit_lists[lk], list, K, B, A, fit_counts[lk],
                                 pairs, lk, lp, lo, t);
      }
}

} // namespace

// Reorders weights from function order to shell-triple order for the kernels. Every triple (own i,
// partner j, fitting k) becomes one contiguous dO x dP x dF piece, fitting component fastest and k
// the fastest shell index. With dimensions 3, 1 and 5 a piece has 15 doubles, so the second
// fitting shell starts at 15. The shells of a group must be contiguous in the source.
void ri3c_block_take_all(const double* source, double* out, int fit_dim, int partner_dim,
                         int /*own_dim*/, int fit_offset, int partner_offset, int own_offset,
                         int dF, int dP, int dO, int nF, int nP, int nO) {
  i64 g = 0;
  for (int i = 0; i < nO; ++i)
    for (int j = 0; j < nP; ++j)
      for (int k = 0; k < nF; ++k) {
        const int e = own_offset + i * dO, h = partner_offset + j * dP, f = fit_offset + k * dF;
        for (int p = 0; p < dO; ++p)
          for (int q = 0; q < dP; ++q)
            std::memcpy(out + g + (i64{p} * dP + q) * dF,
                        source + (i64{e + p} * partner_dim + h + q) * fit_dim + f,
                        sizeof(double) * dF);
        g += i64{dO} * dP * dF;
      }
}

void ri3c_row_scatter(const double* block, double* out, const int* fit_list,
                      const int* orbital_list, const int* ffF, const int* ffB, int row_length,
                      int nf, int partner_first_shell, int partner_end_shell, int nb,
                      int own_components) {
  // The ascending shell list is cut into the shells before this partner, whose functions are
  // counted in `before`, and the run [i0, i1) that belongs to it. An unsorted list would break
  // both scans.
  int i0 = 0, before = 0;
  while (i0 < nb && orbital_list[i0] < partner_first_shell) {
    before += ffB[orbital_list[i0] + 1] - ffB[orbital_list[i0]];
    ++i0;
  }
  int i1 = i0;
  while (i1 < nb && orbital_list[i1] < partner_end_shell) ++i1;
  // No shell of this partner is in the row, so its buffer keeps the zeros from lay_out.
  if (i1 == i0) return;
  // `sum` covers the functions of all listed shells, not just this partner's, because it is the
  // stride from one own component to the next in the block.
  i64 sum = 0, NF = 0;
  for (int k = 0; k < nb; ++k) sum += ffB[orbital_list[k] + 1] - ffB[orbital_list[k]];
  for (int k = 0; k < nf; ++k) NF += ffF[fit_list[k] + 1] - ffF[fit_list[k]];
  const int first_function = ffB[partner_first_shell];
  const int partner_functions = ffB[partner_end_shell] - first_function;
  for (int m = 0; m < own_components; ++m) {
    // With NF = 20, before = 4 and sum = 12, component m = 2 starts at 20 (4 + 24) = 560. From
    // there the source runs on without gaps through the partner's functions.
    const double* source = block + NF * (before + m * sum);
    for (int i = i0; i < i1; ++i)
      for (int nu = ffB[orbital_list[i]]; nu < ffB[orbital_list[i] + 1]; ++nu) {
        double* row = out + (i64{m} * partner_functions + nu - first_function) * row_length;
        for (int k = 0; k < nf; ++k) {
          const int w = ffF[fit_list[k] + 1] - ffF[fit_list[k]];
          // The block stores the listed fitting shells densely; each goes to its place in the
          // full-length row, and the columns of unlisted shells stay as they were.
          std::memcpy(row + ffF[fit_list[k]], source, sizeof(double) * w);
          source += w;
        }
      }
  }
}

void ri3c_atom_triple_grad(const double* E, double acc[6], const basis_atom_block& K,
                           const basis_atom_block& B, const basis_atom_block& A,
                           const prim_pair_record* const* fit_lists,
                           const prim_pair_record* const* pair_lists, const int* fit_counts,
                           const int* pair_counts, double t) {
  atom_triple_grad(E, acc, K, B, A, fit_lists, pair_lists, fit_counts, pair_counts, t, false);
}

// Takes pair lists whose coefficients come from pair_hermite_coefs_lists_ls_grad, as
// ri3c_grad_prim prepares them; the form above takes those of pair_hermite_coefs_lists_grad.
void ri3c_atom_triple_grad_ls(const double* E, double acc[6], const basis_atom_block& K,
                              const basis_atom_block& B, const basis_atom_block& A,
                              const prim_pair_record* const* fit_lists,
                              const prim_pair_record* const* pair_lists, const int* fit_counts,
                              const int* pair_counts, double t) {
  atom_triple_grad(E, acc, K, B, A, fit_lists, pair_lists, fit_counts, pair_counts, t, true);
}

namespace {

// The per-group pass over this node's own atoms: read(a, first, last, width) fills the buffers
// of own group lo (shells [first, last)), then every partner takes the derivative kernels.
template <class Read>
void each_group_grad(const ri3c_grad_call& c, reader_frame& frame, Read read) {
  const std::int32_t* list = nullptr;
  for (int a = 0; a < c.basis.atoms; ++a) {
    if (!frame.own(a)) continue;
    const basis_atom_block& A = *c.basis.atom_block[a];
    const int count = frame.partners(a, list);
    for (int lo = 0; lo <= A.lmax; ++lo) {
      const int nL = ri3c_shells_of(A, lo), width = nL * (2 * lo + 1);
      const int first = c.basis.atom_shell_cum[a] + A.shells_cum[lo];
      // A group without shells reads no row, and groups_grad returns at once for it; the width of
      // at least 1 just keeps the layout non-degenerate.
      read(a, first, first + nL, std::max(width, 1));
      // The buffers hold this group alone, so its own offset is 0.
      for (int k = 0; k < count; ++k) groups_grad(c, frame, k, a, list[k], lo, width, 0);
    }
  }
  frame.finish();
}

} // namespace

void ri3c_grad_shells(const ri3c_grad_call& c) {
  reader_frame frame(c, ri3c_largest_group(c.basis));
  each_group_grad(
      c, frame, [&](int a, int first, int last, int width) { frame.read(a, first, last, width); });
}

// Reads all shells of an own atom in one go, so the buffers are as wide as the atom and each group
// is addressed by its offset inside it. This takes more memory than the per-group form but goes
// through the same groups_grad.
void ri3c_grad_shells_by_atom(const ri3c_grad_call& c) {
  reader_frame frame(c, std::max(c.basis.max_atom_functions, 1));
  const std::int32_t* list = nullptr;
  for (int a = 0; a < c.basis.atoms; ++a) {
    if (!frame.own(a)) continue;
    const basis_atom_block& A = *c.basis.atom_block[a];
    const int count = frame.partners(a, list);
    frame.read(a, c.basis.atom_shell_cum[a], c.basis.atom_shell_cum[a + 1], A.nf);
    for (int k = 0; k < count; ++k)
      for (int lo = 0; lo <= A.lmax; ++lo)
        groups_grad(c, frame, k, a, list[k], lo, A.nf, ri3c_group_offset(A, lo));
  }
  frame.finish();
}

void ri3c_grad_prim(const ri3c_grad_call& c) {
  // Checked before the frame exists, as the fixed tables below are indexed by angular momentum:
  // orbital L = 9 reaches entry 99 of 100, while L = 10 would run past the end.
  if (c.basis.lmax >= orbital_types || c.fit.lmax >= fit_types - 1)
    mp_fatal("\n ri3c_grad_prim: its tables hold orbital shells to L = %d and fitting shells to "
             "L = %d; the basis has L = %d, the fitting basis L = %d\n",
             orbital_types - 1, fit_types - 2, c.basis.lmax, c.fit.lmax);
  reader_frame frame(c, std::max(c.basis.max_atom_functions, 1));
  const std::int32_t* list = nullptr;
  const double t = c.threshold * 0.001;
  const bool ls = c.four != 0;
  const pair_variant v = variant_of(c.four);
  for (int a = 0; a < c.basis.atoms; ++a) {
    if (!frame.own(a)) continue;
    const basis_atom_block& A = *c.basis.atom_block[a];
    const double* ca = c.basis.positions + 3 * a;
    const int count = frame.partners(a, list);
    frame.read(a, c.basis.atom_shell_cum[a], c.basis.atom_shell_cum[a + 1], A.nf);
    for (int k = 0; k < count; ++k) {
      const int b = list[k];
      const basis_atom_block& B = *c.basis.atom_block[b];
      const double* cb = c.basis.positions + 3 * b;
      prim_pair_record* pair_lists[orbital_types * orbital_types] = {};
      int pair_counts[orbital_types * orbital_types] = {};
      pair_lists_by_shell(pair_lists, pair_counts, B, A, cb, ca, pair_variant_extra_l(v),
                          pair_variant_vectors(v), t);
      if (!pair_lists[0]) continue; // no pair survived: every triple adds zero
      if (ls)
        pair_hermite_coefs_lists_ls_grad(pair_lists, pair_counts, B, A, cb, ca);
      else
        pair_hermite_coefs_lists_grad(pair_lists, pair_counts, B, A, cb, ca);
      const double* buffer = frame.buffer(k);
      for (int f = 0; f < c.fit.atoms; ++f) {
        const basis_atom_block& K = *c.fit.atom_block[f];
        if (K.nf == 0) continue;
        prim_pair_record* fit_lists[fit_types] = {};
        int fit_counts[fit_types] = {};
        // Two steps: the build sets up lists and counts for the atom, the fill completes them for
        // the kernels. The whole set is released through entry 0 after the triple.
        fit_shell_records_build(fit_lists, fit_counts, K, c.basis.positions + 3 * f, 1);
        fit_shell_records_fill(fit_lists, fit_counts, K);
        double acc[6] = {0, 0, 0, 0, 0, 0};
        {
          mem_array<double> E(i64{A.nf} * B.nf * K.nf);
          const int fC = c.fit.atom_first[f];
          // Cuts the K.nf columns of this fitting atom out of the full rows: pair ij is copied
          // from ij nfit + fC to ij K.nf.
          for (i64 ij = 0; ij < i64{A.nf} * B.nf; ++ij)
            vec_copy(E.data() + ij * K.nf, buffer + ij * frame.nfit() + fC, K.nf);
          if (ls)
            ri3c_atom_triple_grad_ls(E.data(), acc, K, B, A, fit_lists, pair_lists, fit_counts,
                                     pair_counts, t);
          else
            ri3c_atom_triple_grad(E.data(), acc, K, B, A, fit_lists, pair_lists, fit_counts,
                                  pair_counts, t);
        }
        mem_free(fit_lists[0]);
        frame.accumulate(b, a, f, acc);
      }
      mem_free(pair_lists[0]);
    }
  }
  frame.finish();
}

void ri3c_grad_mno(const ri3c_grad_mno_call& m) {
  // The initialisers follow the member order of ri3c_grad_call. The empty second one, the index
  // name, makes the frame start behind the header of the weight record itself.
  const ri3c_grad_call c{m.weights, {},           m.basis, m.fit,      m.gradient,
                         m.plan,    m.neighbours, m.four,  m.threshold};
  reader_frame frame(c, ri3c_largest_group(c.basis));
  const int N = c.basis.nbasis, n = m.count;
  mem_array<double> C(i64{N} * n + 1), gathered(i64{N} * n + 1),
      component(i64{c.fit.nbasis} * n + 1);
  // The record holds N doubles per orbital, so N = 100 and first = 5 start at byte 4000. Node 0
  // reads and the broadcast supplies the rest; it is collective and must stay outside the loop
  // over own atoms.
  if (mp_master()) dic_read(m.orbitals, 8 * i64{N} * m.first, C.data(), 8 * i64{N} * n);
  mp_bcast(C.data(), i64{N} * n);
  // Only the reader differs from ri3c_grad_shells: it rebuilds full orbital weights in the same
  // buffers, so the derivative pass needs no change.
  each_group_grad(c, frame, [&](int a, int first, int last, int width) {
    frame.read_mno(a, first, last, width, C.data(), n, gathered.data(), component.data());
  });
}

} // namespace molvane
