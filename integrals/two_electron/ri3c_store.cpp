#include "integrals/two_electron/ri3c_store.h"

#include "integrals/kernels/eri_core.h"
#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/kern_ri3c.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/ri3c_groups.h"
#include "linalg/elem.h"
#include "linalg/mult.h"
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
#include <optional>
#include <type_traits>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_name = "Coulomb-type Integrals";
constexpr int prim_orbital_types = 10; // pair-list table of ri3c_store_prim: 10 x 10
constexpr int prim_fit_types = 12;     // its fit-record table

// The integrals of one call: the two bases, the second-coefficient-set flag and the threshold.
struct ri3c_integrals {
  const basis_record& basis;
  const basis_record& fit;
  int four = 0;
  double threshold = 1e-10;
};

// |v| > t for a real or complex value. For complex v the bounds max(|re|, |im|) <= |v| <= |re| +
// |im| settle most cases without hypot(re, im), which decides the rest (same answers).
bool above(double v, double t) {
  return std::fabs(v) > t;
}
bool above(cdouble v, double t) {
  const double a = std::fabs(v.real()), b = std::fabs(v.imag());
  if (a > t || b > t) return true;
  if (a + b < 0.5 * t) return false;
  return std::hypot(a, b) > t;
}
// Some |v[i]| > t.
template <class T> bool any_above(const T* v, i64 n, double t) {
  for (i64 i = 0; i < n; ++i)
    if (above(v[i], t)) return true;
  return false;
}

// Row assembly and block placement over real or complex values (ri3c_store.h).
// The values of component p and partner function j at slice + p sp + j sj (the fitting function
// fastest); the slices of ri3c_store.h have sj = Nfit, sp = (partner functions) Nfit.
template <class T>
void row_flags_strided(const T* slice, i64 sp, i64 sj, int* fit_flags, int* orbital_flags,
                       const int* ffF, const int* ffB, int F, int partner_shells, int P, double t) {
  for (int p = 0; p < P; ++p)
    for (int l = 0; l < partner_shells; ++l)
      for (int j = ffB[l] - ffB[0]; j < ffB[l + 1] - ffB[0]; ++j) {
        const T* v = slice + p * sp + j * sj;
        for (int f = 0; f < F; ++f) {
          if (fit_flags[f] && orbital_flags[l]) continue;
          for (int k = ffF[f]; k < ffF[f + 1]; ++k)
            if (above(v[k], t)) {
              fit_flags[f] = 1;
              orbital_flags[l] = 1;
              break;
            }
        }
      }
}

template <class T>
void row_flags(const T* slice, int* fit_flags, int* orbital_flags, const int* ffF, const int* ffB,
               int F, int partner_shells, int P, double t) {
  const i64 nk = ffB[partner_shells] - ffB[0], nfit = ffF[F];
  row_flags_strided(slice, nk * nfit, nfit, fit_flags, orbital_flags, ffF, ffB, F, partner_shells,
                    P, t);
}

template <class T>
void row_gather(T* block, const T* slice, const int* fit_flags, const int* orbital_flags,
                const int* ffF, const int* ffB, int F, int partner_first_shell, int partner_shells,
                int S, int P) {
  int NF = 0, NB1 = 0, NB2 = 0;
  for (int f = 0; f < F; ++f)
    if (fit_flags[f]) NF += ffF[f + 1] - ffF[f];
  const int last = partner_first_shell + partner_shells;
  for (int l = 0; l < partner_first_shell; ++l)
    if (orbital_flags[l]) NB1 += ffB[l + 1] - ffB[l];
  for (int l = last; l < S; ++l)
    if (orbital_flags[l]) NB2 += ffB[l + 1] - ffB[l];
  i64 q = 0, r = 0;
  for (int p = 0; p < P; ++p) {
    q += i64{NF} * NB1;
    for (int l = partner_first_shell; l < last; ++l)
      for (int j = ffB[l]; j < ffB[l + 1]; ++j)
        for (int f = 0; f < F; ++f) {
          const int width = ffF[f + 1] - ffF[f];
          if (orbital_flags[l] && fit_flags[f]) {
            std::memcpy(block + q, slice + r, sizeof(T) * width);
            q += width;
          }
          r += width;
        }
    q += i64{NF} * NB2;
  }
}

template <class T>
void block_place(T* target, const T* result, int ld, int np, int cF, int cP, int cO, int dF, int dP,
                 int dO, int mF, int mP, int mO, double x, bool zero_skipped = false) {
  const i64 each = i64{dO} * dP * dF;
  for (int i = 0; i < mO; ++i)
    for (int j = 0; j < mP; ++j)
      for (int k = 0; k < mF; ++k, result += each) {
        const bool keep = any_above(result, each, x);
        if (!keep && !zero_skipped) continue;
        for (int p = 0; p < dO; ++p)
          for (int q = 0; q < dP; ++q) {
            T* to = target + (i64{cO + i * dO + p} * np + cP + j * dP + q) * ld + cF + k * dF;
            if (keep)
              std::memcpy(to, result + (i64{p} * dP + q) * dF, sizeof(T) * dF);
            else
              std::fill(to, to + dF, T(0.0));
          }
      }
}

// Zeros over rows [r0, r0 + nr), columns [c0, c0 + nc) and fitting functions [f0, f0 + nf) of a
// buffer of np columns and ld fitting functions.
void block_zero(double* target, int ld, int np, int r0, int nr, int c0, int nc, int f0, int nf) {
  for (int r = r0; r < r0 + nr; ++r)
    for (int q = c0; q < c0 + nc; ++q) {
      double* to = target + (i64{r} * np + q) * ld + f0;
      std::fill(to, to + nf, 0.0);
    }
}

// What every pass over the own atoms shares (the writers here, the (m|no) operations below):
// the integer work (own-shell list, one index row, the flags), the work buffers of one range of
// own functions against every partner atom, the block buffer of one own shell, and the timer
// "Coulomb-type Integrals" (started here, stopped by stop()). T = cdouble is the frame of the
// four-component records: the orbital functions are the 2N spinor functions (shell s owns
// 2 ffB[s] .. 2 ffB[s + 1] - 1), everything else as for the real records.
template <class T> class group_frame {
public:
  static constexpr int spinor = std::is_same_v<T, cdouble> ? 2 : 1; // functions per function

  // shell_plan: the node of every orbital shell, or empty to own the shells of the plan's atoms.
  group_frame(const basis_record& basis, const basis_record& fit,
              std::span<const std::int32_t> plan, std::span<const std::int32_t> neighbours,
              double threshold, int range_width, std::span<const std::int32_t> shell_plan = {})
      : basis_(basis), neighbours_(neighbours), threshold_(threshold), S_(basis.shells),
        F_(fit.shells), atoms_(basis.atoms), nfit_(fit.nbasis), node_(mp_node()),
        ints_(3 * i64{S_} + 2 * F_ + 2), spinor_offsets_(spinor == 2 ? i64{S_} + 1 : 0),
        starts_(i64{atoms_} + 1), buffers_(i64{spinor} * basis.nbasis * range_width * nfit_ + 1),
        block_(i64{spinor} * basis.nbasis * nfit_ * spinor * (2 * basis.lmax + 1) + 1),
        own_shell_(std::size_t(S_), 0), own_atom_(std::size_t(atoms_), 0) {
    own_ = ints_.data();
    row_ = own_ + S_; // nb, orbital list, nf, fitting list: one run of S + F + 2
    fit_flags_ = row_ + S_ + F_ + 2;
    orbital_flags_ = fit_flags_ + F_;
    std::fill(ints_.begin(), ints_.end(), 0);
    ffB_ = basis.shell_first_block;
    if (spinor == 2) {
      for (int s = 0; s <= S_; ++s) spinor_offsets_[s] = 2 * ffB_[s];
      ffB_ = spinor_offsets_.data();
    }
    ffF_ = fit.shell_first_block;
    for (int a = 0; a < atoms_; ++a)
      for (int s = basis.atom_shell_cum[a]; s < basis.atom_shell_cum[a + 1]; ++s)
        if (shell_plan.empty() ? plan[a] == node_ : shell_plan[s] == node_) {
          own_shell_[s] = own_atom_[a] = 1;
          own_[n_++] = s;
          own_functions_ += ffB_[s + 1] - ffB_[s];
        }
    timer(timer_name, '-');
  }
  group_frame(const group_frame&) = delete;
  group_frame& operator=(const group_frame&) = delete;

  void stop() { timer(timer_name, '+'); }

  // The header of an index record (and of an (m|no) record) at offset 0 of `name`, which
  // exists with its size: S, F, ffB, ffF, n and the S slots of the own-shell list.
  void write_header(std::string_view name) const {
    const std::int32_t counts[2] = {S_, F_};
    dic_write(name, 0, counts, 8);
    dic_write(name, -1, ffB_, 4 * (i64{S_} + 1));
    dic_write(name, -1, ffF_, 4 * (i64{F_} + 1));
    dic_write(name, -1, &n_, 4);
    dic_write(name, -1, own_, 4 * i64{S_});
  }

  // Partner atoms of own atom a in neighbour-row order.
  int partners(int a, const std::int32_t*& list) const {
    list = neighbours_.data() + i64{a} * atoms_;
    int k = 0;
    while (k < atoms_ && list[k] >= 0) ++k;
    return k;
  }
  // Lays the buffers out for `width` own functions against the partners of a; zeroes none.
  void lay_out(int a, int width) {
    const std::int32_t* list = nullptr;
    const int count = partners(a, list);
    T* next = buffers_.data();
    for (int k = 0; k < count; ++k) {
      starts_[k] = next;
      next += i64{width} * functions_of(list[k]) * nfit_;
    }
  }
  T* buffer(int k) const { return starts_[k]; }
  T* block() const { return block_.data(); }
  int functions_of(int atom) const {
    return spinor * (basis_.atom_first[atom + 1] - basis_.atom_first[atom]);
  }
  int nfit() const { return nfit_; }
  bool own(int a) const { return own_atom_[a] != 0; } // some shell of atom a
  bool own_shell(int s) const { return own_shell_[s] != 0; }
  int own_shells() const { return n_; }
  i64 own_functions() const { return own_functions_; }
  int S() const { return S_; }
  int F() const { return F_; }
  const int* ffB() const { return ffB_; }
  const int* ffF() const { return ffF_; }
  // The index row of the last listed shell: nb, S orbital slots, nf, F fitting slots.
  const int* row() const { return row_; }
  const int* orbital_list() const { return row_ + 1; }
  const int* fit_list() const { return row_ + S_ + 2; }

  struct listed {
    int P = 0, nb = 0, nf = 0, NB = 0, NF = 0;
  };
  // The row of own shell s of atom a, whose functions start at offset o of the range: the flags
  // over the slices of every partner at the threshold, turned into the two ascending lists.
  listed list_shell(int a, int s, int o) {
    const std::int32_t* list = nullptr;
    const int count = partners(a, list);
    listed r;
    r.P = ffB_[s + 1] - ffB_[s];
    std::fill(row_, row_ + 2 * (S_ + F_) + 2, 0); // the row, then both flag arrays
    for (int k = 0; k < count; ++k) {
      const int b = list[k], fb = basis_.atom_shell_cum[b];
      row_flags(buffer(k) + i64{o} * functions_of(b) * nfit_, fit_flags_, orbital_flags_ + fb, ffF_,
                ffB_ + fb, F_, basis_.atom_shell_cum[b + 1] - fb, r.P, threshold_);
    }
    int* orbital_list = row_ + 1;
    int* fit_list = row_ + S_ + 2;
    for (int l = 0; l < S_; ++l)
      if (orbital_flags_[l]) orbital_list[r.nb++] = l, r.NB += ffB_[l + 1] - ffB_[l];
    for (int f = 0; f < F_; ++f)
      if (fit_flags_[f]) fit_list[r.nf++] = f, r.NF += ffF_[f + 1] - ffF_[f];
    row_[0] = r.nb;
    row_[S_ + 1] = r.nf;
    return r;
  }
  // The block of the shell last listed: P x NB x NF values into block().
  void gather(int a, int o, const listed& r) const {
    const std::int32_t* list = nullptr;
    const int count = partners(a, list);
    for (int k = 0; k < count; ++k) {
      const int b = list[k], fb = basis_.atom_shell_cum[b];
      row_gather(block_.data(), buffer(k) + i64{o} * functions_of(b) * nfit_, fit_flags_,
                 orbital_flags_, ffF_, ffB_, F_, fb, basis_.atom_shell_cum[b + 1] - fb, S_, r.P);
    }
  }

private:
  const basis_record& basis_;
  std::span<const std::int32_t> neighbours_;
  double threshold_;
  int S_, F_, atoms_, nfit_, node_, n_ = 0;
  i64 own_functions_ = 0;
  const int *ffB_, *ffF_;
  mem_array<int> ints_, spinor_offsets_;
  int *own_, *row_, *fit_flags_, *orbital_flags_;
  mem_array<T*> starts_;
  mem_array<T> buffers_, block_;
  std::vector<char> own_shell_, own_atom_;
};

// The frame of the writers: the index record with its header, the data record (`data_values`
// elements of T), the rows of each range, the node counters.
template <class T> class writer_frame : public group_frame<T> {
public:
  using base = group_frame<T>;
  using base::block;
  using base::F;
  using base::ffB;
  using base::gather;
  using base::list_shell;
  using base::nfit;
  using base::own_shells;
  using base::row;
  using base::S;
  using typename base::listed;

  writer_frame(const ri3c_store_call& c, int range_width, i64 data_values)
      : base(c.basis, c.fit, c.plan, c.neighbours, c.threshold, range_width, c.shell_plan), c_(c),
        node_(mp_node()), nodes_(mp_nodes()) {
    dic_alloc(c_.index,
              4 * (2 * i64{S()} + F() + 5) + 4 * i64{own_shells()} * (i64{S()} + F() + 2));
    base::write_header(c_.index);
    dic_alloc(c_.data, i64{sizeof(T)} * data_values);
    dic_seek(c_.data, 0, 0);
    for (int p = 0; p < nodes_; ++p) c_.counters.blocks[p] = c_.counters.values[p] = 0;
  }

  // The rows of own shells [first, last) of atom a; shell s starts at own-function offset
  // ffB[s] - ffB[first] + base within the range.
  void rows(int a, int first, int last, int base) {
    for (int s = first; s < last; ++s) {
      const int o = ffB()[s] - ffB()[first] + base;
      const listed r = list_shell(a, s, o);
      dic_write(c_.index, -1, row(), 4 * (i64{S()} + F() + 2));
      const i64 size = i64{r.P} * r.NB * r.NF;
      if (size > 0) {
        gather(a, o, r);
        dic_write(c_.data, -1, block(), i64{sizeof(T)} * size);
      }
      c_.counters.blocks[node_] += i64{r.nb} * r.nf;
      c_.counters.values[node_] += size;
    }
  }

  // The totals, summed onto node 0 (collective), and the timer stopped.
  void finish() {
    eri_counts& n = c_.counters;
    const std::int64_t mine[2] = {n.blocks[node_], n.values[node_]};
    for (int p = 0; p < nodes_; ++p)
      if (p != node_) n.blocks[p] = n.values[p] = 0;
    n.blocks[nodes_] = mine[0];
    n.values[nodes_] = mine[1];
    mp(n.blocks.data(), nodes_ + 1, mp_int64, 0, '+');
    mp(n.values.data(), nodes_ + 1, mp_int64, 0, '+');
    base::stop();
  }

private:
  const ri3c_store_call& c_;
  int node_, nodes_;
};

// The fit records of every (fitting atom, l) group of a call, built once (pool blocks).
class fit_group_cache {
public:
  explicit fit_group_cache(const basis_record& fit, const double* positions)
      : L_(fit.lmax + 1), records_(std::size_t(fit.atoms) * L_) {
    for (int f = 0; f < fit.atoms; ++f) {
      const basis_atom_block& K = *fit.atom_block[f];
      for (int l = 0; l <= K.lmax; ++l)
        if (ri3c_shells_of(K, l) > 0)
          records_[std::size_t(f) * L_ + l] =
              std::make_unique<ri3c_group_fit_records>(K, positions + 3 * f, l);
    }
  }
  // The pool releases in reverse order of allocation.
  ~fit_group_cache() {
    while (!records_.empty()) records_.pop_back();
  }
  fit_group_cache(const fit_group_cache&) = delete;
  fit_group_cache& operator=(const fit_group_cache&) = delete;
  const ri3c_group_fit_records& at(int f, int l) const {
    return *records_[std::size_t(f) * L_ + l];
  }

private:
  int L_;
  std::vector<std::unique_ptr<ri3c_group_fit_records>> records_;
};

// Kernel values of the own group lo (atom a) and the partner group lp (atom b) against every
// fitting group, placed into buffer `out` (own functions of the range from `own_offset`); the
// fit records from `cache` when given, else built here. With `cover` (real values only) every
// place of the group pair's block gets written, zeros where no value goes, so that the caller
// need not clear the buffer first. Complex
// T: the spinor integrals (extra Hermite order 2, five vector sets, the four-component filler
// and kernel), (4l + 2) spinor functions per shell.
template <class T>
void groups_into_buffer(const ri3c_integrals& c, T* out, int a, int b, int lo, int lp,
                        int own_offset, const fit_group_cache* cache = nullptr,
                        bool cover = false) {
  constexpr bool spinors = std::is_same_v<T, cdouble>;
  constexpr int w = spinors ? 2 : 1;
  const basis_atom_block &A = *c.basis.atom_block[a], &B = *c.basis.atom_block[b];
  const double *ca = c.basis.positions + 3 * a, *cb = c.basis.positions + 3 * b;
  const double tp = c.threshold * 0.001;
  const bool ls = !spinors && c.four != 0;
  prim_pair_record* list = nullptr;
  int count = 0;
  pair_list_shell(&list, &count, B, A, cb, ca, lp, lo, spinors || ls ? 2 : 0,
                  spinors ? 5
                  : ls    ? 2
                          : 1,
                  tp);
  const int nB = w * B.nf, mO = ri3c_shells_of(A, lo), mP = ri3c_shells_of(B, lp);
  const int dO = w * (2 * lo + 1), dP = w * (2 * lp + 1), cP = w * ri3c_group_offset(B, lp);
  if constexpr (!spinors) {
    if (!list && cover)
      block_zero(out, c.fit.nbasis, nB, own_offset, mO * dO, cP, mP * dP, 0, c.fit.nbasis);
  }
  if (!list) return;
  if constexpr (spinors)
    pair_hermite_coefs_shell_4c(list, B, A, cb, ca, count, lp, lo);
  else if (ls)
    pair_hermite_coefs_shell_ls(list, B, A, cb, ca, count, lp, lo);
  else
    pair_hermite_coefs_shell(list, B, A, cb, ca, count, lp, lo);
  for (int f = 0; f < c.fit.atoms; ++f) {
    const basis_atom_block& K = *c.fit.atom_block[f];
    const double* cf = c.basis.positions + 3 * f;
    for (int lk = 0; lk <= K.lmax; ++lk) {
      const int mF = ri3c_shells_of(K, lk);
      if (mF == 0) continue;
      std::optional<ri3c_group_fit_records> built;
      const ri3c_group_fit_records& records = cache ? cache->at(f, lk) : built.emplace(K, cf, lk);
      const int dF = 2 * lk + 1, cF = c.fit.atom_first[f] + ri3c_group_offset(K, lk);
      if (records.count() == 0) {
        if constexpr (!spinors) {
          if (cover)
            block_zero(out, c.fit.nbasis, nB, own_offset, mO * dO, cP, mP * dP, cF, mF * dF);
        }
        continue;
      }
      mem_array<T> result(i64{mO} * mP * mF * dO * dP * dF);
      if constexpr (spinors)
        kern_ri3c_triplet_4c(result.data(), records.list(), list, K, B, A, records.count(), count,
                             lk, lp, lo, tp);
      else if (ls)
        kern_ri3c_triplet_ls(result.data(), records.list(), list, K, B, A, records.count(), count,
                             lk, lp, lo, tp);
      else
        kern_ri3c_triplet(result.data(), records.list(), list, K, B, A, records.count(), count, lk,
                          lp, lo, tp);
      block_place(out, result.data(), c.fit.nbasis, nB, cF, cP, own_offset, dF, dP, dO, mF, mP, mO,
                  tp, cover);
    }
  }
  mem_free(list);
}

// The work buffers of own group lo of atom a (the range of its (2 lo + 1) n_lo functions, or
// (4 lo + 2) n_lo spinor functions) against every partner atom, zeroed and filled.
template <class T> void fill_group(const ri3c_integrals& c, group_frame<T>& frame, int a, int lo) {
  const basis_atom_block& A = *c.basis.atom_block[a];
  const int width = ri3c_shells_of(A, lo) * (2 * lo + 1) * group_frame<T>::spinor;
  frame.lay_out(a, width);
  const std::int32_t* list = nullptr;
  const int count = frame.partners(a, list);
  for (int k = 0; k < count; ++k) {
    const int b = list[k];
    const basis_atom_block& B = *c.basis.atom_block[b];
    elem::fill(frame.buffer(k), T(0.0), i64{width} * frame.functions_of(b) * frame.nfit());
    for (int lp = 0; lp <= B.lmax; ++lp)
      if (ri3c_shells_of(B, lp) > 0) groups_into_buffer(c, frame.buffer(k), a, b, lo, lp, 0);
  }
}

// The angular-momentum groups of this node's own atoms in record order that hold an own shell,
// each filled whole before visit(a, first shell, shell count, offset) for every run of
// consecutive own shells in it, `offset` the functions of the group before the run.
template <class T, class Visit>
void each_filled_group(const ri3c_integrals& c, group_frame<T>& frame, Visit visit) {
  for (int a = 0; a < c.basis.atoms; ++a) {
    if (!frame.own(a)) continue;
    const basis_atom_block& A = *c.basis.atom_block[a];
    for (int lo = 0; lo <= A.lmax; ++lo) {
      const int nL = ri3c_shells_of(A, lo), first = c.basis.atom_shell_cum[a] + A.shells_cum[lo];
      bool filled = false;
      for (int s = first; s < first + nL;) {
        if (!frame.own_shell(s)) {
          ++s;
          continue;
        }
        int end = s;
        while (end < first + nL && frame.own_shell(end)) ++end;
        if (!filled) fill_group(c, frame, a, lo);
        filled = true;
        visit(a, s, end - s, frame.ffB()[s] - frame.ffB()[first]);
        s = end;
      }
    }
  }
}

// The data record of the real writers: Nfit doubles per function pair of this node's plan count.
i64 real_data_values(const ri3c_store_call& c) {
  return i64{c.fit.nbasis} * c.counters.values[mp_node()];
}
} // namespace

ri3c_header ri3c_read_header(std::string_view index) {
  ri3c_header h;
  std::int32_t counts[2];
  dic_read(index, 0, counts, 8);
  h.S = counts[0];
  h.F = counts[1];
  h.ffB.resize(std::size_t(h.S) + 1);
  h.ffF.resize(std::size_t(h.F) + 1);
  h.own.resize(std::size_t(std::max(h.S, 0)));
  dic_read(index, -1, h.ffB.data(), 4 * (i64{h.S} + 1));
  dic_read(index, -1, h.ffF.data(), 4 * (i64{h.F} + 1));
  dic_read(index, -1, &h.n, 4);
  dic_read(index, -1, h.own.data(), 4 * i64{h.S});
  return h;
}

void ri3c_row_flags(const double* slice, int* fit_flags, int* orbital_flags, const int* ffF,
                    const int* ffB, int F, int partner_shells, int P, double t) {
  row_flags(slice, fit_flags, orbital_flags, ffF, ffB, F, partner_shells, P, t);
}

void ri3c_row_flags_4c(const cdouble* slice, int* fit_flags, int* orbital_flags, const int* ffF,
                       const int* spinor_offsets, int F, int partner_shells, int components,
                       double t) {
  row_flags(slice, fit_flags, orbital_flags, ffF, spinor_offsets, F, partner_shells, components, t);
}

void ri3c_row_gather(double* block, const double* slice, const int* fit_flags,
                     const int* orbital_flags, const int* ffF, const int* ffB, int F,
                     int partner_first_shell, int partner_shells, int S, int P) {
  row_gather(block, slice, fit_flags, orbital_flags, ffF, ffB, F, partner_first_shell,
             partner_shells, S, P);
}

void ri3c_row_gather_4c(cdouble* block, const cdouble* slice, const int* fit_flags,
                        const int* orbital_flags, const int* ffF, const int* spinor_offsets, int F,
                        int partner_first_shell, int partner_shells, int S, int components) {
  row_gather(block, slice, fit_flags, orbital_flags, ffF, spinor_offsets, F, partner_first_shell,
             partner_shells, S, components);
}

void ri3c_block_place(double* target, const double* result, int ld, int np, int cF, int cP, int cO,
                      int dF, int dP, int dO, int mF, int mP, int mO, double x) {
  block_place(target, result, ld, np, cF, cP, cO, dF, dP, dO, mF, mP, mO, x);
}

void ri3c_block_place_4c(cdouble* target, const cdouble* result, int ld, int np, int cF, int cP,
                         int cO, int dF, int dP, int dO, int mF, int mP, int mO, double x) {
  block_place(target, result, ld, np, cF, cP, cO, dF, dP, dO, mF, mP, mO, x);
}

void ri3c_block_take(const double* source, double* out, int ld, int np, int cF, int cP, int cO,
                     int dF, int dP, int dO) {
  for (int p = 0; p < dO; ++p)
    for (int q = 0; q < dP; ++q)
      std::memcpy(out + (i64{p} * dP + q) * dF, source + (i64{cO + p} * np + cP + q) * ld + cF,
                  sizeof(double) * dF);
}

void ri3c_store_shells(const ri3c_store_call& c) {
  writer_frame<double> frame(c, ri3c_largest_group(c.basis), real_data_values(c));
  each_filled_group(
      {c.basis, c.fit, c.four, c.threshold}, frame,
      [&](int a, int first, int nL, int offset) { frame.rows(a, first, first + nL, offset); });
  frame.finish();
}

i64 ri3c_store_4c_values(const basis_record& basis, const basis_record& fit,
                         std::span<const std::int32_t> plan,
                         std::span<const std::int32_t> neighbours, int node,
                         std::span<const std::int32_t> shell_plan) {
  const int atoms = basis.atoms;
  i64 pairs = 0;
  for (int a = 0; a < atoms; ++a) {
    i64 own = 0;
    for (int s = basis.atom_shell_cum[a]; s < basis.atom_shell_cum[a + 1]; ++s)
      if (shell_plan.empty() ? plan[a] == node : shell_plan[s] == node)
        own += basis.shell_first_block[s + 1] - basis.shell_first_block[s];
    if (own == 0) continue;
    i64 partners = 0;
    for (int k = 0; k < atoms && neighbours[i64{a} * atoms + k] >= 0; ++k) {
      const int b = neighbours[i64{a} * atoms + k];
      partners += basis.atom_first[b + 1] - basis.atom_first[b];
    }
    pairs += partners * own;
  }
  return 4 * pairs * fit.nbasis;
}

void ri3c_store_4c(const ri3c_store_call& c) {
  writer_frame<cdouble> frame(
      c, 2 * ri3c_largest_group(c.basis),
      ri3c_store_4c_values(c.basis, c.fit, c.plan, c.neighbours, mp_node(), c.shell_plan));
  each_filled_group(
      {c.basis, c.fit, 2, c.threshold}, frame,
      [&](int a, int first, int nL, int offset) { frame.rows(a, first, first + nL, offset); });
  frame.finish();
}

void ri3c_store_shells_by_atom(const ri3c_store_call& c) {
  writer_frame<double> frame(c, std::max(c.basis.max_atom_functions, 1), real_data_values(c));
  const std::int32_t* list = nullptr;
  for (int a = 0; a < c.basis.atoms; ++a) {
    if (!frame.own(a)) continue;
    const basis_atom_block& A = *c.basis.atom_block[a];
    const int count = frame.partners(a, list);
    frame.lay_out(a, A.nf);
    for (int k = 0; k < count; ++k) {
      const int b = list[k];
      const basis_atom_block& B = *c.basis.atom_block[b];
      vec_fill(frame.buffer(k), 0.0, i64{A.nf} * B.nf * frame.nfit());
      for (int lo = 0; lo <= A.lmax; ++lo) {
        if (ri3c_shells_of(A, lo) == 0) continue;
        for (int lp = 0; lp <= B.lmax; ++lp)
          if (ri3c_shells_of(B, lp) > 0)
            groups_into_buffer({c.basis, c.fit, c.four, c.threshold}, frame.buffer(k), a, b, lo, lp,
                               ri3c_group_offset(A, lo));
      }
    }
    frame.rows(a, c.basis.atom_shell_cum[a], c.basis.atom_shell_cum[a + 1], 0);
  }
  frame.finish();
}

namespace {

// All integrals of one (own a, partner b, fitting c) atom triple into out (nA x nB x nC, the
// fitting function fastest).
void atom_triple_block(double* out, const basis_atom_block& K, const basis_atom_block& B,
                       const basis_atom_block& A, prim_pair_record* const* fit_lists,
                       prim_pair_record* const* pair_lists, const int* fit_counts,
                       const int* pair_counts, double tp, bool ls) {
  vec_fill(out, 0.0, i64{A.nf} * B.nf * K.nf);
  for (int lo = 0; lo <= A.lmax; ++lo)
    for (int lp = 0; lp <= B.lmax; ++lp)
      for (int lk = 0; lk <= K.lmax; ++lk) {
        const int mO = ri3c_shells_of(A, lo), mP = ri3c_shells_of(B, lp),
                  mF = ri3c_shells_of(K, lk);
        const int pairs = pair_counts[prim_orbital_types * lo + lp];
        if (mO == 0 || mP == 0 || mF == 0 || pairs == 0 || fit_counts[lk] == 0) continue;
        const int dO = 2 * lo + 1, dP = 2 * lp + 1, dF = 2 * lk + 1;
        mem_array<double> result(i64{mO} * mP * mF * dO * dP * dF);
        const prim_pair_record* list = pair_lists[prim_orbital_types * lo + lp];
        if (ls)
          kern_ri3c_triplet_ls(result.data(), fit_lists[lk], list, K, B, A, fit_counts[lk], pairs,
                               lk, lp, lo, tp);
        else
          kern_ri3c_triplet(result.data(), fit_lists[lk], list, K, B, A, fit_counts[lk], pairs, lk,
                            lp, lo, tp);
        ri3c_block_place(out, result.data(), K.nf, B.nf, ri3c_group_offset(K, lk),
                         ri3c_group_offset(B, lp), ri3c_group_offset(A, lo), dF, dP, dO, mF, mP, mO,
                         tp);
      }
}

} // namespace

void ri3c_store_prim(const ri3c_store_call& c) {
  if (c.basis.lmax >= prim_orbital_types || c.fit.lmax >= prim_fit_types - 1)
    mp_fatal("\n ri3c_store_prim: its tables hold orbital shells to L = %d and fitting shells to "
             "L = %d; the basis has L = %d, the fitting basis L = %d\n",
             prim_orbital_types - 1, prim_fit_types - 2, c.basis.lmax, c.fit.lmax);
  writer_frame<double> frame(c, std::max(c.basis.max_atom_functions, 1), real_data_values(c));
  const std::int32_t* list = nullptr;
  const double tp = c.threshold * 0.001;
  const bool ls = c.four != 0;
  for (int a = 0; a < c.basis.atoms; ++a) {
    if (!frame.own(a)) continue;
    const basis_atom_block& A = *c.basis.atom_block[a];
    const double* ca = c.basis.positions + 3 * a;
    const int count = frame.partners(a, list);
    frame.lay_out(a, A.nf);
    for (int k = 0; k < count; ++k) {
      const int b = list[k];
      const basis_atom_block& B = *c.basis.atom_block[b];
      const double* cb = c.basis.positions + 3 * b;
      prim_pair_record* pair_lists[prim_orbital_types * prim_orbital_types] = {};
      int pair_counts[prim_orbital_types * prim_orbital_types] = {};
      pair_lists_by_shell(pair_lists, pair_counts, B, A, cb, ca, ls ? 2 : 0, ls ? 2 : 1, tp);
      if (pair_lists[0]) {
        if (ls)
          pair_hermite_coefs_lists_ls(pair_lists, pair_counts, B, A, cb, ca);
        else
          pair_hermite_coefs_lists(pair_lists, pair_counts, B, A, cb, ca);
      }
      double* buffer = frame.buffer(k);
      vec_fill(buffer, 0.0, i64{A.nf} * B.nf * frame.nfit());
      for (int f = 0; f < c.fit.atoms && pair_lists[0]; ++f) {
        const basis_atom_block& K = *c.fit.atom_block[f];
        if (K.nf == 0) continue;
        prim_pair_record* fit_lists[prim_fit_types] = {};
        int fit_counts[prim_fit_types] = {};
        fit_shell_records_build(fit_lists, fit_counts, K, c.basis.positions + 3 * f, 1);
        fit_shell_records_fill(fit_lists, fit_counts, K);
        {
          mem_array<double> triple(i64{A.nf} * B.nf * K.nf);
          atom_triple_block(triple.data(), K, B, A, fit_lists, pair_lists, fit_counts, pair_counts,
                            tp, ls);
          const int fC = c.fit.atom_first[f];
          for (i64 ij = 0; ij < i64{A.nf} * B.nf; ++ij)
            vec_copy(buffer + ij * frame.nfit() + fC, triple.data() + ij * K.nf, K.nf);
        }
        mem_free(fit_lists[0]);
      }
      if (pair_lists[0]) mem_free(pair_lists[0]);
    }
    frame.rows(a, c.basis.atom_shell_cum[a], c.basis.atom_shell_cum[a + 1], 0);
  }
  frame.finish();
}

} // namespace molvane

namespace molvane {

i64 ri3c_mno_record_bytes(int S, int F, int nfit, i64 nown, int b, int ncomp) {
  return 8 * (i64{F} + 2 * i64{S} + nown * (i64{ncomp} * b * nfit + F + 1)) + 40;
}

namespace {

// The own shells of this node in record order, each group's buffers filled first: visit(a, o, r)
// for own atom a, the shell's offset o in its group and its listed row r (the frame's row).
template <class Visit>
void each_listed_shell(const ri3c_mno_call& c, group_frame<double>& frame, Visit visit) {
  each_filled_group({c.basis, c.fit, c.four, c.threshold}, frame,
                    [&](int a, int first, int nL, int offset) {
                      const int width = (frame.ffB()[first + 1] - frame.ffB()[first]);
                      for (int s = first; s < first + nL; ++s) {
                        const int o = offset + (s - first) * width;
                        visit(a, o, frame.list_shell(a, s, o));
                      }
                    });
}

// fn(j, nu) for the listed orbital functions of the frame's row (j counts them).
template <class Fn> void each_listed_function(const group_frame<double>& frame, int nb, Fn fn) {
  const int* ffB = frame.ffB();
  for (int k = 0, j = 0; k < nb; ++k) {
    const int l = frame.orbital_list()[k];
    for (int nu = ffB[l]; nu < ffB[l + 1]; ++nu, ++j) fn(j, nu);
  }
}

} // namespace

namespace {

// The (m|no) sums of the shells of one node (this node's own, or, for the pairs it computes
// for a partner node, that node's), built atom pair by atom pair: each pair block (x, y) of
// integrals (x's functions, y's functions, every fitting function) serves the rows of x and,
// when y is the node's as well, those of y, so such a pair is computed once. Per shell: the
// fitting flags (some |value| > t over every partner) and per function the sums Y(q, o) =
// sum_nu (q|mu nu) C(o, nu) over the functions nu of the orbital shells whose block with the
// shell has some |value| > t (the rows' orbital lists), for every fitting function q; the
// record then takes the rows of the flagged fitting functions.
// Functions of the shells of `node`'s atoms.
i64 node_functions(const ri3c_mno_call& c, int node) {
  i64 n = 0;
  for (int a = 0; a < c.basis.atoms; ++a)
    if (c.plan[a] == node) n += c.basis.atom_first[a + 1] - c.basis.atom_first[a];
  return n;
}

class mno_sums {
public:
  mno_sums(const ri3c_mno_call& c, const group_frame<double>& frame, const double* C, int node)
      : c_(c), frame_(frame), C_(C), N_(c.basis.nbasis), M_(c.fit.nbasis), b_(c.count),
        functions_(node_functions(c, node)), slot_(std::size_t(c.basis.shells), -1),
        first_(std::size_t(c.basis.shells) + 1, 0), sums_(functions_ * c.fit.nbasis * c.count + 1) {
    const basis_record& B = c.basis;
    int n = 0;
    i64 functions = 0;
    for (int a = 0; a < B.atoms; ++a)
      for (int s = B.atom_shell_cum[a]; s < B.atom_shell_cum[a + 1] && c.plan[a] == node; ++s) {
        slot_[std::size_t(s)] = n++;
        first_[std::size_t(n - 1)] = functions;
        functions += frame.ffB()[s + 1] - frame.ffB()[s];
      }
    fit_flags_.assign(std::size_t(n) * frame.F(), 0);
    vec_fill(sums_.data(), 0.0, functions * M_ * b_);
    G_.assign(std::size_t(c.basis.max_atom_functions) * b_ + 1, 0.0);
    orbital_flags_.assign(std::size_t(c.basis.shells), 0);
  }

  // Swaps partial sums with node q: q gets `theirs` (sums of q's rows), and q's sums of this
  // node's rows are added to these (flags or-ed). Blocking, in chunks of `chunk` doubles through
  // `work`, the lower node sending each chunk first; both sides know both sizes.
  void swap(mno_sums& theirs, int q, double* work, i64 chunk) {
    const bool first = mp_node() < q;
    std::vector<int> flags(fit_flags_.size());
    const auto take = [&](bool send) {
      if (send && !theirs.fit_flags_.empty())
        mp(theirs.fit_flags_.data(), i64(theirs.fit_flags_.size()), mp_int, q, 's');
      if (!send && !flags.empty()) {
        mp(flags.data(), i64(flags.size()), mp_int, q, 'r');
        for (std::size_t i = 0; i < flags.size(); ++i) fit_flags_[i] |= flags[i];
      }
    };
    take(first);
    take(!first);
    const i64 out = theirs.functions_ * M_ * b_, in = functions_ * M_ * b_;
    for (i64 at = 0; at < std::max(out, in); at += chunk)
      for (const bool send : {first, !first}) {
        if (send && at < out)
          mp(theirs.sums_.data() + at, std::min(chunk, out - at), mp_double, q, 's');
        if (!send && at < in) {
          const i64 n = std::min(chunk, in - at);
          mp(work, n, mp_double, q, 'r');
          vec_axpy(sums_.data() + at, work, 1.0, n);
        }
      }
  }
  i64 functions() const { return functions_; }

  // The rows of the own shells of atom x from its pair block with atom y: x's functions outer,
  // then y's, the fitting function fastest; `swapped`: y's outer, then x's (one block serves
  // the rows of both atoms).
  void add(const double* block, int x, int y, bool swapped) {
    const basis_record& B = c_.basis;
    const int* ffB = frame_.ffB();
    const int fy = B.atom_shell_cum[y], ny = B.atom_shell_cum[y + 1] - fy;
    const int nfy = frame_.functions_of(y), x0 = B.atom_first[x], y0 = B.atom_first[y];
    // Strides of the own function (sp) and the partner function (sj).
    const i64 sp = swapped ? M_ : i64{nfy} * M_;
    const i64 sj = swapped ? i64{frame_.functions_of(x)} * M_ : M_;
    for (int s = B.atom_shell_cum[x]; s < B.atom_shell_cum[x + 1]; ++s) {
      const int slot = slot_[std::size_t(s)];
      if (slot < 0) continue;
      const int P = ffB[s + 1] - ffB[s];
      const double* slice = block + (ffB[s] - x0) * sp;
      std::fill(orbital_flags_.begin(), orbital_flags_.begin() + ny, 0);
      row_flags_strided(slice, sp, sj, fit_flags_.data() + std::size_t(slot) * frame_.F(),
                        orbital_flags_.data(), frame_.ffF(), ffB + fy, frame_.F(), ny, P,
                        c_.threshold);
      if (b_ == 0) continue;
      // G (y's functions x b, column-major): the coefficients at the listed shells, else 0.
      bool any = false;
      for (int l = 0; l < ny; ++l)
        for (int j = ffB[fy + l]; j < ffB[fy + l + 1]; ++j)
          for (int q = 0; q < b_; ++q)
            G_[std::size_t(i64{q} * nfy + j - y0)] =
                orbital_flags_[std::size_t(l)] ? (any = true, C_[i64{q} * N_ + j]) : 0.0;
      if (!any) continue;
      // Y^T (b x M) += G^T (b x nfy) slice^T (nfy x M), row-major.
      for (int p = 0; p < P; ++p)
        eri_gemm(sum_of(slot, p), M_, G_.data(), nfy, slice + p * sp, sj, b_, M_, nfy);
    }
  }

  const int* fit_flags(int s) const {
    return fit_flags_.data() + std::size_t(slot_[std::size_t(s)]) * frame_.F();
  }
  // Y of component p of own shell s: M x b, column-major.
  const double* sums(int s, int p) { return sum_of(slot_[std::size_t(s)], p); }

private:
  double* sum_of(int slot, int p) {
    return sums_.data() + (first_[std::size_t(slot)] + p) * M_ * b_;
  }
  const ri3c_mno_call& c_;
  const group_frame<double>& frame_;
  const double* C_;
  int N_, M_, b_;
  i64 functions_;
  std::vector<int> slot_;
  std::vector<i64> first_;
  std::vector<int> fit_flags_, orbital_flags_;
  mem_array<double> sums_;
  std::vector<double> G_;
};

// Whether atom y lists atom x among its partners.
bool partner_of(const group_frame<double>& frame, int y, int x) {
  const std::int32_t* list = nullptr;
  const int count = frame.partners(y, list);
  return std::find(list, list + count, x) != list + count;
}

// The fit vectors of the call's weighted densities from the finished sums: per own function mu
// and set s, gamma_s += sum_o w(s, o) C(o, mu) Y_mu(., o); summed onto node 0.
void fit_vectors(const ri3c_mno_call& c, const group_frame<double>& frame, mno_sums& sums,
                 const double* C) {
  const int N = c.basis.nbasis, M = c.fit.nbasis, b = c.count, sets = c.fit_sets;
  mem_array<double> gamma(i64{sets} * M + 1);
  vec_fill(gamma.data(), 0.0, i64{sets} * M);
  for (int s = 0; s < frame.S() && b > 0; ++s) {
    if (!frame.own_shell(s)) continue;
    for (int mu = frame.ffB()[s]; mu < frame.ffB()[s + 1]; ++mu) {
      const double* y = sums.sums(s, mu - frame.ffB()[s]);
      for (int set = 0; set < sets; ++set)
        for (int o = 0; o < b; ++o) {
          const double x = c.fit_weights[std::size_t(i64{set} * b + o)] * C[i64{o} * N + mu];
          if (x != 0.0) vec_axpy(gamma.data() + i64{set} * M, y + i64{o} * M, x, M);
        }
    }
  }
  mp_sum(gamma.data(), i64{sets} * M);
  if (mp_master()) vec_axpy(c.fit_vectors, gamma.data(), 1.0, i64{sets} * M);
}

} // namespace

void ri3c_store_mno(const ri3c_mno_call& c) {
  group_frame<double> frame(c.basis, c.fit, c.plan, c.neighbours, c.threshold, 1);
  const int N = c.basis.nbasis, M = c.fit.nbasis, b = c.count, F = frame.F();
  dic_alloc(c.mno, ri3c_mno_record_bytes(frame.S(), F, M, frame.own_functions(), b, 1));
  frame.write_header(c.mno);
  mem_array<double> C(i64{N} * b + 1);
  if (mp_master()) dic_read(c.orbitals, 8 * i64{N} * c.first, C.data(), 8 * i64{N} * b);
  mp_bcast(C.data(), i64{N} * b);
  const int node = mp_node(), nodes = mp_nodes();
  mno_sums sums(c, frame, C.data(), node);
  const int width = std::max(c.basis.max_atom_functions, 1);
  mem_array<double> xy(i64{width} * width * M + 1);
  const ri3c_integrals ints{c.basis, c.fit, c.four, c.threshold};
  const fit_group_cache cache(c.fit, c.basis.positions);
  const auto compute = [&](int x, int y) {
    const basis_atom_block& X = *c.basis.atom_block[x];
    const basis_atom_block& Y = *c.basis.atom_block[y];
    // Every group pair writes its whole block: no clearing first.
    for (int lo = 0; lo <= X.lmax; ++lo) {
      if (ri3c_shells_of(X, lo) == 0) continue;
      for (int lp = 0; lp <= Y.lmax; ++lp)
        if (ri3c_shells_of(Y, lp) > 0)
          groups_into_buffer(ints, xy.data(), x, y, lo, lp, ri3c_group_offset(X, lo), &cache, true);
    }
  };
  // A pair of atoms that list each other is computed once: a pair of two own atoms from the
  // later atom; a pair with an atom y of another node on one of the two nodes (by the parity of
  // x + y), which keeps the sums of y's rows for y's node until all its pairs are done and then
  // swaps them. That needs room for the sums of all other nodes' functions on every node;
  // without it each node computes its own rows.
  const i64 others = N - sums.functions();
  constexpr i64 chunk = i64{1} << 17; // doubles per message of a swap (the same on every node)
  double room = double(mem_available()) - 8.0 * double(others * M * b + chunk) - 1e6;
  mp(&room, 1, mp_double, 0, '<');
  mp_bcast(&room, 1);
  const bool share = nodes > 1 && room > 0;
  const auto shared = [&](int x, int y) {
    return share && y != x && c.plan[y] != node && partner_of(frame, y, x);
  };
  // Sums of the rows of the other nodes (while sharing), allocated in node order.
  std::vector<std::unique_ptr<mno_sums>> theirs(static_cast<std::size_t>(nodes));
  for (int q = 0; q < nodes && share; ++q)
    if (q != node) theirs[std::size_t(q)] = std::make_unique<mno_sums>(c, frame, C.data(), q);
  for (int x = 0; x < c.basis.atoms; ++x) {
    if (!frame.own(x)) continue;
    const std::int32_t* list = nullptr;
    const int count = frame.partners(x, list);
    for (int k = 0; k < count; ++k) {
      const int y = list[k];
      const bool both = y != x && frame.own(y) && partner_of(frame, y, x);
      const bool split = shared(x, y);
      if ((both && y > x) ||
          (split && c.plan[(x + y) % 2 == 0 ? std::min(x, y) : std::max(x, y)] != node))
        continue;
      compute(x, y);
      sums.add(xy.data(), x, y, false);
      if (both) sums.add(xy.data(), y, x, true);
      if (split) theirs[std::size_t(c.plan[y])]->add(xy.data(), y, x, true);
    }
  }
  // Rounds k = 0 .. nodes - 1: nodes p and k - p (mod nodes) swap their sums (every two nodes
  // meet once), the lower node sending first; the blocks are released in reverse order.
  if (share) {
    mem_array<double> work(chunk);
    for (int k = 0; k < nodes; ++k) {
      const int q = (k - node + nodes) % nodes;
      if (q != node) sums.swap(*theirs[std::size_t(q)], q, work.data(), chunk);
    }
  }
  for (int q = nodes - 1; q >= 0; --q) theirs[std::size_t(q)].reset();
  if (c.fit_sets > 0) fit_vectors(c, frame, sums, C.data());
  // The rows in record order: the own shells ascending.
  mem_array<double> out(i64{M} * b + 1);
  mem_array<int> row(i64{F} + 1);
  const int* ffF = frame.ffF();
  for (int s = 0; s < frame.S(); ++s) {
    if (!frame.own_shell(s)) continue;
    const int* flags = sums.fit_flags(s);
    int nf = 0, NF = 0;
    for (int f = 0; f < F; ++f)
      if (flags[f]) row[1 + nf++] = f, NF += ffF[f + 1] - ffF[f];
    row[0] = nf;
    std::fill(row.data() + 1 + nf, row.data() + 1 + F, 0);
    dic_write(c.mno, -1, row.data(), 4 * (i64{F} + 1));
    if (NF == 0 || b == 0) continue;
    for (int p = 0; p < frame.ffB()[s + 1] - frame.ffB()[s]; ++p) {
      const double* y = sums.sums(s, p);
      for (int q = 0; q < b; ++q) {
        double* o = out.data() + i64{q} * NF;
        for (int i = 0; i < nf; ++i) {
          const int f = row[1 + i];
          for (int k = ffF[f]; k < ffF[f + 1]; ++k) *o++ = y[i64{q} * M + k];
        }
      }
      dic_write(c.mno, -1, out.data(), 8 * i64{NF} * b);
    }
  }
  frame.stop();
}

void ri3c_contract_mno(const ri3c_mno_call& c) {
  group_frame<double> frame(c.basis, c.fit, c.plan, c.neighbours, c.threshold,
                            ri3c_largest_group(c.basis));
  const int N = c.basis.nbasis, M = c.fit.nbasis, b = c.count, S = frame.S(), F = frame.F();
  dic_seek(c.mno, 4 * (2 * i64{S} + F + 5), 0);
  mem_array<double> Y(i64{N} * b + 1), G(i64{N} * b + 1), X(i64{M} * b + 1);
  vec_fill(Y.data(), 0.0, i64{N} * b);
  mem_array<int> entry(i64{F} + 1);
  each_listed_shell(c, frame, [&](int a, int o, const group_frame<double>::listed& r) {
    dic_read(c.mno, -1, entry.data(), 4 * (i64{F} + 1));
    if (r.NF == 0 || b == 0) return;
    frame.gather(a, o, r);
    // G (NB x b) = sum_p B_p^T (NB x NF) X_p (NF x b).
    for (int p = 0; p < r.P; ++p) {
      dic_read(c.mno, -1, X.data(), 8 * i64{r.NF} * b);
      mat_mult_serial(frame.block() + i64{p} * r.NB * r.NF, X.data(), G.data(), r.NB, r.NF, b,
                      mode_transposed, mode_dense, mode_dense, 1.0, p == 0 ? 0.0 : 1.0);
    }
    each_listed_function(frame, r.nb, [&](int j, int nu) {
      for (int q = 0; q < b; ++q) Y[i64{q} * N + nu] += G[i64{q} * r.NB + j];
    });
  });
  mp_sum(Y.data(), i64{N} * b);
  if (mp_master() && b > 0) dic_write(c.orbitals, 8 * i64{N} * c.first, Y.data(), 8 * i64{N} * b);
  frame.stop();
}

} // namespace molvane
