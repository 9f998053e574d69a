#include "integrals/two_electron/ri3c_store.h"

#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/kern_ri3c.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/ri3c_groups.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_name = "Coulomb-type Integrals";
constexpr int prim_orbital_types = 10; // pair-list table of ri3c_store_prim: 10 x 10
constexpr int prim_fit_types = 12;     // its fit-record table

// The frame every writer shares: the index record with its header, the data record, the work
// buffers of one range of own functions against every partner atom, and the rows of each range.
class writer_frame {
public:
  writer_frame(const ri3c_store_call& c, int range_width)
      : c_(c), S_(c.basis.shells), F_(c.fit.shells), atoms_(c.basis.atoms), nbasis_(c.basis.nbasis),
        nfit_(c.fit.nbasis), node_(mp_node()), nodes_(mp_nodes()), ints_(3 * i64{S_} + 2 * F_ + 2),
        starts_(i64{atoms_} + 1), buffers_(i64{nbasis_} * range_width * nfit_ + 1),
        block_(i64{nbasis_} * nfit_ * (2 * c.basis.lmax + 1) + 1) {
    own_ = ints_.data();
    row_ = own_ + S_; // nb, orbital list, nf, fitting list: one run of S + F + 2
    fit_flags_ = row_ + S_ + F_ + 2;
    orbital_flags_ = fit_flags_ + F_;
    std::fill(ints_.begin(), ints_.end(), 0);
    ffB_ = c.basis.shell_first_block;
    ffF_ = c.fit.shell_first_block;
    timer(timer_name, '-');
    write_header();
  }

  // Partner atoms of own atom a in neighbour-row order.
  int partners(int a, const std::int32_t*& list) const {
    list = c_.neighbours.data() + i64{a} * atoms_;
    int k = 0;
    while (k < atoms_ && list[k] >= 0) ++k;
    return k;
  }
  // Lays the buffers out for `width` own functions against the partners of a; zeroes none.
  void lay_out(int a, int width) {
    const std::int32_t* list = nullptr;
    const int count = partners(a, list);
    double* next = buffers_.data();
    for (int k = 0; k < count; ++k) {
      starts_[k] = next;
      next += i64{width} * functions_of(list[k]) * nfit_;
    }
  }
  double* buffer(int k) const { return starts_[k]; }
  int functions_of(int atom) const {
    return c_.basis.atom_first[atom + 1] - c_.basis.atom_first[atom];
  }
  int nfit() const { return nfit_; }
  bool own(int a) const { return c_.plan[a] == node_; }

  // The rows of own shells [first, last) of atom a; shell s starts at own-function offset
  // ffB[s] - ffB[first] + base within the range.
  void rows(int a, int first, int last, int base) {
    const std::int32_t* list = nullptr;
    const int count = partners(a, list);
    const double t = c_.threshold;
    for (int s = first; s < last; ++s) {
      const int P = ffB_[s + 1] - ffB_[s];
      const int o = ffB_[s] - ffB_[first] + base;
      std::fill(row_, row_ + 2 * (S_ + F_) + 2, 0); // the row, then both flag arrays
      for (int k = 0; k < count; ++k) {
        const int b = list[k], fb = c_.basis.atom_shell_cum[b];
        ri3c_row_flags(buffer(k) + i64{o} * functions_of(b) * nfit_, fit_flags_,
                       orbital_flags_ + fb, ffF_, ffB_ + fb, F_,
                       c_.basis.atom_shell_cum[b + 1] - fb, P, t);
      }
      int nb = 0, nf = 0, NB = 0, NF = 0;
      int* orbital_list = row_ + 1;
      int* fit_list = row_ + S_ + 2;
      for (int l = 0; l < S_; ++l)
        if (orbital_flags_[l]) orbital_list[nb++] = l, NB += ffB_[l + 1] - ffB_[l];
      for (int f = 0; f < F_; ++f)
        if (fit_flags_[f]) fit_list[nf++] = f, NF += ffF_[f + 1] - ffF_[f];
      row_[0] = nb;
      row_[S_ + 1] = nf;
      dic_write(c_.index, -1, row_, 4 * (i64{S_} + F_ + 2));
      const i64 size = i64{P} * NB * NF;
      if (size > 0) {
        for (int k = 0; k < count; ++k) {
          const int b = list[k], fb = c_.basis.atom_shell_cum[b];
          ri3c_row_gather(block_.data(), buffer(k) + i64{o} * functions_of(b) * nfit_, fit_flags_,
                          orbital_flags_, ffF_, ffB_, F_, fb, c_.basis.atom_shell_cum[b + 1] - fb,
                          S_, P);
        }
        dic_write(c_.data, -1, block_.data(), 8 * size);
      }
      c_.counters.blocks[node_] += i64{nb} * nf;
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
    timer(timer_name, '+');
  }
  writer_frame(const writer_frame&) = delete;
  writer_frame& operator=(const writer_frame&) = delete;

private:
  void write_header() {
    int n = 0;
    for (int a = 0; a < atoms_; ++a)
      if (own(a))
        for (int s = c_.basis.atom_shell_cum[a]; s < c_.basis.atom_shell_cum[a + 1]; ++s)
          own_[n++] = s;
    dic_alloc(c_.index, 4 * (2 * i64{S_} + F_ + 5) + 4 * i64{n} * (i64{S_} + F_ + 2));
    const std::int32_t counts[2] = {S_, F_};
    dic_write(c_.index, 0, counts, 8);
    dic_write(c_.index, -1, ffB_, 4 * (i64{S_} + 1));
    dic_write(c_.index, -1, ffF_, 4 * (i64{F_} + 1));
    dic_write(c_.index, -1, &n, 4);
    dic_write(c_.index, -1, own_, 4 * i64{S_});
    dic_alloc(c_.data, 8 * i64{nfit_} * c_.counters.values[node_]);
    dic_seek(c_.data, 0, 0);
    for (int p = 0; p < nodes_; ++p) c_.counters.blocks[p] = c_.counters.values[p] = 0;
  }

  const ri3c_store_call& c_;
  int S_, F_, atoms_, nbasis_, nfit_, node_, nodes_;
  const int *ffB_, *ffF_;
  mem_array<int> ints_;
  int *own_, *row_, *fit_flags_, *orbital_flags_;
  mem_array<double*> starts_;
  mem_array<double> buffers_, block_;
};

// Kernel values of the own group lo (atom a) and the partner group lp (atom b) against every
// fitting group, placed into buffer `out` (own functions of the range from `own_offset`).
void groups_into_buffer(const ri3c_store_call& c, double* out, int a, int b, int lo, int lp,
                        int own_offset) {
  const basis_atom_block &A = *c.basis.atom_block[a], &B = *c.basis.atom_block[b];
  const double *ca = c.basis.positions + 3 * a, *cb = c.basis.positions + 3 * b;
  const double tp = c.threshold * 0.001;
  const bool ls = c.four != 0;
  prim_pair_record* list = nullptr;
  int count = 0;
  pair_list_shell(&list, &count, B, A, cb, ca, lp, lo, ls ? 2 : 0, ls ? 2 : 1, tp);
  if (!list) return;
  if (ls)
    pair_hermite_coefs_shell_ls(list, B, A, cb, ca, count, lp, lo);
  else
    pair_hermite_coefs_shell(list, B, A, cb, ca, count, lp, lo);
  const int nB = B.nf, mO = ri3c_shells_of(A, lo), mP = ri3c_shells_of(B, lp);
  const int dO = 2 * lo + 1, dP = 2 * lp + 1;
  for (int f = 0; f < c.fit.atoms; ++f) {
    const basis_atom_block& K = *c.fit.atom_block[f];
    const double* cf = c.basis.positions + 3 * f;
    for (int lk = 0; lk <= K.lmax; ++lk) {
      const int mF = ri3c_shells_of(K, lk);
      if (mF == 0) continue;
      const ri3c_group_fit_records records(K, cf, lk);
      if (records.count() == 0) continue;
      const int dF = 2 * lk + 1;
      mem_array<double> result(i64{mO} * mP * mF * dO * dP * dF);
      if (ls)
        kern_ri3c_triplet_ls(result.data(), records.list(), list, K, B, A, records.count(), count,
                             lk, lp, lo, tp);
      else
        kern_ri3c_triplet(result.data(), records.list(), list, K, B, A, records.count(), count, lk,
                          lp, lo, tp);
      ri3c_block_place(out, result.data(), c.fit.nbasis, nB,
                       c.fit.atom_first[f] + ri3c_group_offset(K, lk), ri3c_group_offset(B, lp),
                       own_offset, dF, dP, dO, mF, mP, mO, tp);
    }
  }
  mem_free(list);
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
  const int nk = ffB[partner_shells] - ffB[0], nfit = ffF[F];
  for (int p = 0; p < P; ++p)
    for (int l = 0; l < partner_shells; ++l)
      for (int j = ffB[l] - ffB[0]; j < ffB[l + 1] - ffB[0]; ++j) {
        const double* v = slice + (i64{p} * nk + j) * nfit;
        for (int f = 0; f < F; ++f) {
          if (fit_flags[f] && orbital_flags[l]) continue;
          for (int k = ffF[f]; k < ffF[f + 1]; ++k)
            if (std::fabs(v[k]) > t) {
              fit_flags[f] = 1;
              orbital_flags[l] = 1;
              break;
            }
        }
      }
}

void ri3c_row_gather(double* block, const double* slice, const int* fit_flags,
                     const int* orbital_flags, const int* ffF, const int* ffB, int F,
                     int partner_first_shell, int partner_shells, int S, int P) {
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
            std::memcpy(block + q, slice + r, sizeof(double) * width);
            q += width;
          }
          r += width;
        }
    q += i64{NF} * NB2;
  }
}

void ri3c_block_place(double* target, const double* result, int ld, int np, int cF, int cP, int cO,
                      int dF, int dP, int dO, int mF, int mP, int mO, double x) {
  const i64 each = i64{dO} * dP * dF;
  for (int i = 0; i < mO; ++i)
    for (int j = 0; j < mP; ++j)
      for (int k = 0; k < mF; ++k, result += each) {
        if (!(vec_max_abs(result, each) > x)) continue;
        for (int p = 0; p < dO; ++p)
          for (int q = 0; q < dP; ++q)
            std::memcpy(target + (i64{cO + i * dO + p} * np + cP + j * dP + q) * ld + cF + k * dF,
                        result + (i64{p} * dP + q) * dF, sizeof(double) * dF);
      }
}

void ri3c_block_take(const double* source, double* out, int ld, int np, int cF, int cP, int cO,
                     int dF, int dP, int dO) {
  for (int p = 0; p < dO; ++p)
    for (int q = 0; q < dP; ++q)
      std::memcpy(out + (i64{p} * dP + q) * dF, source + (i64{cO + p} * np + cP + q) * ld + cF,
                  sizeof(double) * dF);
}

void ri3c_store_shells(const ri3c_store_call& c) {
  writer_frame frame(c, ri3c_largest_group(c.basis));
  const std::int32_t* list = nullptr;
  for (int a = 0; a < c.basis.atoms; ++a) {
    if (!frame.own(a)) continue;
    const basis_atom_block& A = *c.basis.atom_block[a];
    const int count = frame.partners(a, list);
    for (int lo = 0; lo <= A.lmax; ++lo) {
      const int nL = ri3c_shells_of(A, lo);
      if (nL == 0) continue;
      const int width = nL * (2 * lo + 1);
      frame.lay_out(a, width);
      for (int k = 0; k < count; ++k) {
        const int b = list[k];
        const basis_atom_block& B = *c.basis.atom_block[b];
        vec_fill(frame.buffer(k), 0.0, i64{width} * B.nf * frame.nfit());
        for (int lp = 0; lp <= B.lmax; ++lp)
          if (ri3c_shells_of(B, lp) > 0) groups_into_buffer(c, frame.buffer(k), a, b, lo, lp, 0);
      }
      const int first = c.basis.atom_shell_cum[a] + A.shells_cum[lo];
      frame.rows(a, first, first + nL, 0);
    }
  }
  frame.finish();
}

void ri3c_store_shells_by_atom(const ri3c_store_call& c) {
  writer_frame frame(c, std::max(c.basis.max_atom_functions, 1));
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
            groups_into_buffer(c, frame.buffer(k), a, b, lo, lp, ri3c_group_offset(A, lo));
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
  writer_frame frame(c, std::max(c.basis.max_atom_functions, 1));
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
