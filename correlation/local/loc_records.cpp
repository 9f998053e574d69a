/*
 * Turns three-index records over pairs of basis functions into blocks with one index transformed
 * to occupied orbitals, keeping only the orbitals that reach a threshold on some partner segment,
 * and reads and writes the int32 headers describing such blocks. One walk per header type fixes
 * the field order for both directions. The loc_rows_ functions read the coefficients, derive the
 * domains and fill the header at once, then return a producer that streams the blocks in ascending
 * b to a sink; loc_write_block_rows supplies the sink that stores them. Reading the coefficients
 * is collective, so every node must make these calls.
 */
#include "correlation/local/loc_records.h"

#include "correlation/local/ri_pair.h"
#include "integrals/two_electron/ri3c_store.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/ri_transform.h"
#include "scf/scf_ri_kernels.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The int32 fields of a header record in record order: the walkers below take a reader (which
// sizes and fills the header) or a writer (which appends the header's fields).
struct field_reader {
  std::vector<int> v;
  std::size_t at = 0;
  // Loads the whole record, including space past the last field: an owner record is created larger
  // than its fields, and the walk simply stops before the rest.
  explicit field_reader(std::string_view index) : v(std::size_t(dic_size(index) / 4)) {
    if (!v.empty()) dic_read(index, 0, v.data(), 4 * i64(v.size()));
  }
  void scalar(int& x) { x = v[at++]; }
  void span(int* out, i64 n) {
    std::copy_n(v.data() + at, n, out);
    at += std::size_t(n);
  }
  // A negative length counts as zero. Lengths come from scalars read earlier in the same walk, so
  // those must already be in place.
  void vec(std::vector<int>& out, i64 n) {
    out.resize(std::size_t(std::max<i64>(n, 0)));
    span(out.data(), i64(out.size()));
  }
  void shape(loc_list_table& t, int rows, int width) { t.resize(rows, width); }
};

// Mirrors field_reader call for call, so that one walk serves both directions. Fields are first
// collected in v because the record size is known only at the end of the walk.
struct field_writer {
  std::vector<int> v;
  void scalar(int x) { v.push_back(x); }
  void span(const int* in, i64 n) {
    if (n > 0) v.insert(v.end(), in, in + n);
  }
  // Writes n entries whatever the vector's own size, so `in` must hold at least n.
  void vec(const std::vector<int>& in, i64 n) { span(in.data(), n); }
  void shape(const loc_list_table&, int, int) {}
  // Creates the record with `ints` int32 (at least the fields) and writes the fields.
  void write(std::string_view index, i64 ints) const {
    dic_alloc(index, 4 * std::max<i64>(ints, i64(v.size())));
    dic_write(index, 0, v.data(), 4 * i64(v.size()));
  }
};

// A list table: its counts then its lists (the order of every header).
template <class IO, class T> void tables(IO& io, T& a, T& b, int rows) {
  // Both count arrays precede both lists. The full width is stored for each row, used or not, so a
  // row's place depends on the widths alone and not on the counts.
  io.span(a.count.data(), rows);
  io.span(b.count.data(), rows);
  io.span(a.list.data(), i64{rows} * a.width);
  io.span(b.list.data(), i64{rows} * b.width);
}

template <class IO, class H>
requires std::is_same_v<std::remove_const_t<H>, loc_block_header>
void walk(IO& io, H& h) {
  // The scalars lead because the lengths of all later arrays follow from them; moving one behind
  // its first use would make the reader size arrays from stale values.
  io.scalar(h.No), io.scalar(h.nbs), io.scalar(h.nfs), io.scalar(h.nb);
  io.vec(h.boff, h.nbs + 1), io.vec(h.foff, h.nfs + 1), io.vec(h.own, h.nbs);
  // Must precede tables(): when reading, this allocates the counts and lists that tables() fills
  // through raw pointers. When writing it does nothing.
  io.shape(h.olist, h.nb, h.No), io.shape(h.flist, h.nb, h.nfs);
  tables(io, h.olist, h.flist, h.nb);
}

// The record does not say which of its two forms it has. The caller sets h.owner beforehand, and a
// wrong value shifts every field after No.
template <class IO, class H>
requires std::is_same_v<std::remove_const_t<H>, loc_orbital_header>
void walk(IO& io, H& h) {
  io.scalar(h.No);
  // Only the owner form stores a row count, since a node may hold fewer than No orbitals.
  // Otherwise the reader derives it from No; a const header being written cannot be changed and
  // must already have rows == No.
  if (h.owner)
    io.scalar(h.rows);
  else if constexpr (!std::is_const_v<H>)
    h.rows = h.No;
  io.scalar(h.nbs), io.scalar(h.nfs);
  io.vec(h.boff, h.nbs + 1), io.vec(h.foff, h.nfs + 1), io.vec(h.off, h.rows + 1);
  if (h.owner) io.vec(h.orb, h.rows);
  io.shape(h.nlist, h.rows, h.nbs), io.shape(h.mlist, h.rows, h.nfs);
  tables(io, h.nlist, h.mlist, h.rows);
}

template <class IO, class H>
requires std::is_same_v<std::remove_const_t<H>, loc_pair_header>
void walk(IO& io, H& h) {
  io.scalar(h.No), io.scalar(h.nown), io.scalar(h.Nv), io.scalar(h.nfs);
  io.vec(h.foff, h.nfs + 1), io.vec(h.off, h.nown + 1), io.vec(h.orb, h.nown);
  io.shape(h.vlist, h.nown, h.Nv), io.shape(h.mlist, h.nown, h.nfs);
  tables(io, h.vlist, h.mlist, h.nown);
}

// A header read from its record (h carries what the walk needs before reading, e.g. owner).
template <class H> H read_header(std::string_view index, H h) {
  field_reader r(index);
  walk(r, h);
  return h;
}
// The record created with `ints` int32 (at least the fields) and the header written.
template <class H> void write_header(std::string_view index, const H& h, i64 ints) {
  field_writer w;
  walk(w, h);
  w.write(index, ints);
}

} // namespace

// Discards earlier contents: counts restart at zero, which the functions that append with
// count[s]++ rely on.
void loc_list_table::resize(int rows, int w) {
  width = w;
  list.assign(std::size_t(i64{rows} * w), 0);
  count.assign(std::size_t(rows), 0);
}

int loc_block_header::fits(int b) const {
  return loc_segment_functions(foff.data(), flist.row(b), flist.count[b]);
}

loc_block_header loc_read_block_header(std::string_view index) {
  return read_header(index, loc_block_header{});
}

void loc_write_block_header(std::string_view index, const loc_block_header& h) {
  write_header(index, h, 0);
}

int loc_orbital_header::chunk_rows(int r) const {
  return loc_segment_functions(foff.data(), mlist.row(r), mlist.count[r]);
}
int loc_orbital_header::chunk_cols(int r) const {
  return loc_segment_functions(boff.data(), nlist.row(r), nlist.count[r]);
}

loc_orbital_header loc_read_orbital_header(std::string_view index, bool owner) {
  loc_orbital_header h;
  h.owner = owner;
  h = read_header(index, std::move(h));
  if (!owner) {
    // The plain form stores no orbital list, so the identity is filled in and callers can use
    // orb[r] for either form.
    h.orb.resize(std::size_t(h.No));
    for (int o = 0; o < h.No; ++o) h.orb[o] = o;
  }
  return h;
}

// The worst case puts rows = No in the walk: 4 scalars and 3 closing offsets give the 7, while
// off, orb and the two count arrays give 4 No. With No = 4, nbs = 3, nfs = 5 that is 7 + 8 + 16 +
// 32 = 63 ints; a node owning one orbital writes 27 of them.
void loc_write_orbital_header(std::string_view index, const loc_orbital_header& h) {
  // The owner record is created for the worst case (every orbital owned).
  write_header(index, h,
               h.owner ? 7 + h.nbs + h.nfs + 4 * i64{h.No} + i64{h.No} * (h.nbs + h.nfs) : 0);
}

loc_pair_header loc_read_pair_header(std::string_view index) {
  return read_header(index, loc_pair_header{});
}

void loc_write_pair_header(std::string_view index, const loc_pair_header& h) {
  write_header(index, h, 0);
}

// `first` needs one entry past the last segment. With first = {0, 1, 4, 6} and list = {0, 2} the
// result is 1 + 2 = 3; an empty list gives 0.
int loc_segment_functions(const int* first, const int* list, int count) {
  int n = 0;
  for (int k = 0; k < count; ++k) n += first[list[k] + 1] - first[list[k]];
  return n;
}

// Positions follow the order of the list, and segments not listed get -1. With first = {0, 1, 4,
// 6} and list = {0, 2}, pos becomes {0, -1, 1}.
void loc_segment_positions(const int* first, const int* list, int count, int ns, int* pos) {
  std::fill(pos, pos + ns, -1);
  int p = 0;
  for (int k = 0; k < count; ++k) {
    pos[list[k]] = p;
    p += first[list[k] + 1] - first[list[k]];
  }
}

// Row s lists the orbitals whose largest absolute coefficient on segment s reaches tau:
// coefficients 0.02 and -0.3 pass tau = 0.1 through the 0.3. The loop over o leaves each row
// ascending, which the merge in loc_compact_domain_block depends on. With tau = 0 every orbital is
// kept.
loc_list_table loc_orbital_domains(const double* C, const int* boff, int nbs, int No, double tau) {
  const int N = boff[nbs];
  loc_list_table d;
  d.resize(nbs, No);
  for (int s = 0; s < nbs; ++s) {
    int* row = d.row(s);
    for (int o = 0; o < No; ++o) {
      double largest = 0.0;
      bool unordered = false;
      for (int mu = boff[s]; mu < boff[s + 1]; ++mu) {
        const double x = std::abs(C[i64{o} * N + mu]);
        // std::max keeps `largest` when x is a NaN, so without this flag a NaN would vanish and
        // the orbital could be dropped.
        if (x != x) unordered = true;
        largest = std::max(largest, x);
      }
      // Equal to tau, or a NaN, counts as significant.
      if (unordered || !(largest < tau)) row[d.count[s]++] = o;
    }
  }
  return d;
}

// Marks orbitals in a flag array and then scans it, so duplicates merge and the result is
// ascending: {0, 2} and {2, 3} give {0, 2, 3}. `out` needs room for domains.width entries.
int loc_domain_union(const loc_list_table& domains, const int* segments, int ns, int* out) {
  std::vector<char> flag(std::size_t(domains.width), 0);
  for (int k = 0; k < ns; ++k) {
    const int* row = domains.row(segments[k]);
    for (int j = 0; j < domains.count[segments[k]]; ++j) flag[row[j]] = 1;
  }
  int n = 0;
  for (int o = 0; o < domains.width; ++o)
    if (flag[o]) out[n++] = o;
  return n;
}

// Builds G as a column-major NB x O matrix, its rows the functions of the listed segments in list
// order. A coefficient is copied only if the orbital is in that segment's own domain; being in the
// union through another segment leaves zeros here. `orbitals` must be ascending.
void loc_compact_domain_block(const double* C, int N, const loc_list_table& domains,
                              const int* boff, const int* segments, int ns, const int* orbitals,
                              int O, double* G) {
  const int NB = loc_segment_functions(boff, segments, ns);
  vec_fill(G, 0.0, i64{NB} * O);
  int p = 0;
  for (int k = 0; k < ns; ++k) {
    const int s = segments[k], n = boff[s + 1] - boff[s];
    const int* dom = domains.row(s);
    // Forward merge of the two ascending lists.
    int j = 0;
    for (int o = 0; o < O; ++o) {
      while (j < domains.count[s] && dom[j] < orbitals[o]) ++j;
      // Skipping suffices because G was zeroed above. The orbital may still match in a later
      // segment, whose merge starts again at j = 0.
      if (j == domains.count[s] || dom[j] != orbitals[o]) continue;
      for (int f = 0; f < n; ++f) G[i64{o} * NB + p + f] = C[i64{orbitals[o]} * N + boff[s] + f];
    }
    p += n;
  }
}

// Each row holds a count, S basis entries, a count and F fit entries. For S = 3 and F = 2 the
// counts sit at 0 and 4 and the lists start at 1 and 5.
void loc_read_integral_lists(std::string_view index, loc_list_table& basis, loc_list_table& fits) {
  const ri3c_header in = ri3c_read_header(index);
  const int S = in.S, F = in.F;
  basis.resize(in.n, S);
  fits.resize(in.n, F);
  // The reads below pass -1 and continue from the current position, so it must first be set just
  // past the header.
  dic_seek(index, 4 * in.header_ints(), 0);
  std::vector<int> row(std::size_t(in.row_ints()));
  for (int b = 0; b < in.n; ++b) {
    dic_read(index, -1, row.data(), 4 * in.row_ints());
    basis.count[b] = row[0];
    std::copy_n(row.data() + 1, S, basis.row(b));
    fits.count[b] = row[S + 1];
    std::copy_n(row.data() + S + 2, F, fits.row(b));
  }
}

// Forms out = A B^T. An empty inner dimension skips the product but still zeroes out, so the
// result is defined either way.
void loc_product_transposed(const double* A, const double* B, double* out, int rows, int inner,
                            int cols) {
  if (inner > 0)
    mat_mult_serial(A, B, out, rows, inner, cols, mode_dense, mode_transposed, mode_dense, 1.0,
                    0.0);
  else
    vec_fill(out, 0.0, i64{rows} * cols);
}

// Only node 0 touches the record, and the broadcast gives every node the same columns, hence the
// same domains. The vector has at least one element even for count = 0.
std::vector<double> loc_read_columns(std::string_view C, int first, int count, int N) {
  std::vector<double> v(std::size_t(std::max<i64>(i64{count} * N, 1)));
  if (mp_master() && count > 0) dic_read(C, 8 * i64{first} * N, v.data(), 8 * i64{count} * N);
  mp_bcast(v.data(), i64{count} * N);
  return v;
}

loc_block_rows loc_rows_RmnnCno(std::string_view data, std::string_view index, std::string_view C,
                                int first, int No, double tau, const loc_row_tap& tap) {
  const ri3c_header in = ri3c_read_header(index);
  const int S = in.S, F = in.F, N = in.nbasis();
  std::vector<double> U = loc_read_columns(C, first, No, N);
  loc_list_table domains = loc_orbital_domains(U.data(), in.ffB.data(), S, No, tau);

  loc_block_rows r;
  loc_block_header& h = r.header;
  h.No = No, h.nbs = S, h.nfs = F, h.nb = in.n;
  h.boff = in.ffB, h.foff = in.ffF, h.own = in.own;
  h.olist.resize(h.nb, No);
  loc_list_table blist;
  loc_read_integral_lists(index, blist, h.flist);
  // An orbital enters block b if it is significant on at least one partner segment; the owning
  // segment's coefficients play no part, as that index stays untransformed.
  for (int b = 0; b < h.nb; ++b)
    h.olist.count[b] = loc_domain_union(domains, blist.row(b), blist.count[b], h.olist.row(b));
  int NBmax = 0, MFmax = 0, Omax = 0, nbfmax = 0;
  for (int b = 0; b < h.nb; ++b) {
    NBmax = std::max(NBmax, loc_segment_functions(h.boff.data(), blist.row(b), blist.count[b]));
    MFmax = std::max(MFmax, h.fits(b));
    Omax = std::max(Omax, h.olist.count[b]);
    nbfmax = std::max(nbfmax, h.nbf(h.own[b]));
  }
  // Products of separate maxima bound every block, even if no single block reaches them all. The
  // extra 1 keeps each buffer nonempty.
  const i64 sizes[3] = {i64{NBmax} * Omax + 1, i64{NBmax} * MFmax + 1,
                        i64{nbfmax} * MFmax * Omax + 1};
  r.work = sizes[0] + sizes[1] + sizes[2] + 32;
  // The producer runs after this function has returned, so it owns what it needs: the name is
  // copied into a string because a view could dangle, and U, domains and blist are moved in and
  // must not be used below.
  r.produce = [=, h = r.header, U = std::move(U), domains = std::move(domains),
               blist = std::move(blist), data = std::string(data)](const loc_block_sink& sink) {
    dic_seek(data, 0, 0);
    mem_array<double> G(sizes[0]), V(sizes[1]), X(sizes[2]);
    std::vector<int> partners, fits;
    for (int b = 0; b < h.nb; ++b) {
      const int NB = loc_segment_functions(h.boff.data(), blist.row(b), blist.count[b]);
      const int MF = h.fits(b), O = h.olist.count[b], nbf = h.nbf(h.own[b]);
      const i64 per = i64{MF} * O;
      loc_compact_domain_block(U.data(), N, domains, h.boff.data(), blist.row(b), blist.count[b],
                               h.olist.row(b), O, G.data());
      if (tap) {
        partners.resize(std::size_t(NB));
        fits.resize(std::size_t(MF));
        ri_listed_indices(h.boff.data(), blist.row(b), blist.count[b], partners.data());
        ri_listed_indices(h.foff.data(), h.flist.row(b), h.flist.count[b], fits.data());
      }
      for (int nu = 0; nu < nbf; ++nu) {
        // Read even when no orbital is kept: the position has to advance past this matrix, and the
        // tap must see every row, before the per == 0 test skips the product.
        if (i64{NB} * MF > 0) dic_read(data, -1, V.data(), 8 * i64{NB} * MF);
        if (tap) tap({h.boff[h.own[b]] + nu, NB, MF, V.data(), partners.data(), fits.data()});
        if (per == 0) continue;
        if (NB > 0)
          mat_mult_serial(V.data(), G.data(), X.data() + nu * per, MF, NB, O, mode_dense,
                          mode_dense, mode_dense, 1.0, 0.0);
        else
          vec_fill(X.data() + nu * per, 0.0, per);
      }
      // X holds m fastest, then o, then nu: with MF = 10 and O = 4, nu = 2 starts at 80. The
      // buffer is reused for the next block, so the sink must consume it before returning.
      if (per > 0) sink(b, X.data());
    }
  };
  return r;
}

// Here the fit functions sit on the two segments of each pair, so basis and fit indices share one
// segmentation and a block's fit list is simply its partner list.
loc_block_rows loc_rows_CmnnCno(std::string_view data, std::string_view index, std::string_view C,
                                int first, int No, double tau) {
  const ri_pair_header p = ri_pair_read_header(index);
  const int q = p.q, N = p.nbasis();
  std::vector<double> U = loc_read_columns(C, first, No, N);
  loc_block_rows r;
  loc_block_header& h = r.header;
  h.No = No, h.nbs = q, h.nfs = q, h.nb = p.nb;
  h.boff.assign(p.boff.begin(), p.boff.end());
  h.foff.assign(p.foff.begin(), p.foff.end());
  // The header stores own with nbs = q entries, while this node has only nb blocks, so the tail is
  // padded with zeros.
  h.own.assign(std::size_t(q), 0);
  std::copy_n(p.own.begin(), p.nb, h.own.begin());
  loc_list_table domains = loc_orbital_domains(U.data(), h.boff.data(), q, No, tau);
  h.olist.resize(h.nb, No);
  h.flist.resize(h.nb, q);
  for (int b = 0; b < h.nb; ++b) {
    const int a = h.own[b];
    h.flist.count[b] = p.row_count(a);
    std::copy_n(p.row(a), q, h.flist.row(b));
    h.olist.count[b] = loc_domain_union(domains, h.flist.row(b), h.flist.count[b], h.olist.row(b));
  }
  const int nbfmax = p.nbf_max(), nfitmax = p.nfit_max();
  int NBmax = 0, MFmax = 0;
  for (int b = 0; b < h.nb; ++b) {
    NBmax = std::max(NBmax, loc_segment_functions(h.boff.data(), h.flist.row(b), h.flist.count[b]));
    MFmax = std::max(MFmax, h.fits(b));
  }
  const i64 sizes[5] = {i64{NBmax} * std::max(No, 1) + 1, i64{nbfmax} * MFmax * std::max(No, 1) + 1,
                        i64{nbfmax} * nbfmax * nfitmax + 1, i64{nbfmax} * std::max(No, 1) + 1,
                        i64{nfitmax} * std::max(No, 1) + 1};
  r.work = sizes[0] + sizes[1] + sizes[2] + sizes[3] + sizes[4] + 48;
  r.produce = [=, h = r.header, U = std::move(U), domains = std::move(domains),
               data = std::string(data)](const loc_block_sink& sink) {
    dic_seek(data, 0, 0);
    mem_array<double> G(sizes[0]), W(sizes[1]), X(sizes[2]), GB(sizes[3]), T(sizes[4]);
    for (int b = 0; b < h.nb; ++b) {
      const int a = h.own[b], na = h.nbf(a), O = h.olist.count[b];
      const int* partners = h.flist.row(b);
      const int np = h.flist.count[b];
      const int NB = loc_segment_functions(h.boff.data(), partners, np), MF = h.fits(b);
      loc_compact_domain_block(U.data(), N, domains, h.boff.data(), partners, np, h.olist.row(b), O,
                               G.data());
      // The positions turn a segment into its first row in G (bpos) and in W (fpos). The own
      // segment a must be among its partners, otherwise fpos[a] would be -1 when used below.
      std::vector<int> bpos(static_cast<std::size_t>(q)), fpos(static_cast<std::size_t>(q));
      loc_segment_positions(h.boff.data(), partners, np, q, bpos.data());
      loc_segment_positions(h.foff.data(), partners, np, q, fpos.data());
      const i64 per = i64{MF} * O; // one nu's output
      // Unlike in loc_rows_RmnnCno, several chunks add into the same fit rows, so W has to start
      // from zero.
      vec_fill(W.data(), 0.0, i64{na} * per);
      // X[nu][mu][m] (m fastest) of one chunk: W_nu(fit + m, o) += sum_mu X_nu(m, mu) G(mu, o),
      // one product per nu over the partner's rows of G.
      const auto add_chunk = [&](int B, int fit, int nfit) {
        const int nbB = h.nbf(B), rB = bpos[B];
        const i64 size = i64{na} * nbB * nfit;
        // The read precedes the early return so that the next chunk is found at the right position
        // even when this block keeps no orbital.
        if (size > 0) dic_read(data, -1, X.data(), 8 * size);
        if (O == 0 || size == 0) return;
        // The partner's rows are scattered through G with stride NB; the product takes tightly
        // packed matrices, so they are gathered into nbB x O first.
        for (int o = 0; o < O; ++o)
          vec_copy(GB.data() + i64{o} * nbB, G.data() + i64{o} * NB + rB, nbB);
        for (int nu = 0; nu < na; ++nu) {
          mat_mult_serial(X.data() + i64{nu} * nbB * nfit, GB.data(), T.data(), nfit, nbB, O,
                          mode_dense, mode_dense, mode_dense, 1.0, 0.0);
          // T has nfit rows but W has MF, so each orbital column is added separately, at row
          // offset fit.
          double* w = W.data() + nu * per + fit;
          for (int o = 0; o < O; ++o)
            vec_axpy(w + i64{o} * MF, T.data() + i64{o} * nfit, 1.0, nfit);
        }
      };
      for (int k = 0; k < np; ++k) {
        const int B = partners[k];
        add_chunk(B, fpos[B], p.nfit(B));
        // A pair of different segments has a second chunk with the fit functions on a; for B == a
        // it would be the same one, so only one is stored. With a = 2, partners {0, 2} and 5 and 7
        // fit functions, partner 0 fills rows 0-4 and then 5-11, and partner 2 adds to 5-11.
        if (B != a) add_chunk(B, fpos[a], p.nfit(a));
      }
      if (per > 0) sink(b, W.data());
    }
  };
  return r;
}

void loc_write_block_rows(std::string_view out, std::string_view out_index,
                          const loc_block_rows& rows) {
  const loc_block_header& h = rows.header;
  i64 total = 0;
  for (int b = 0; b < h.nb; ++b) total += h.doubles(b);
  loc_write_block_header(out_index, h);
  // At least one double is allocated, so the record exists even on a node without blocks.
  dic_alloc(out, 8 * std::max<i64>(total, 1));
  dic_seek(out, 0, 0);
  // Blocks are appended without an offset, so this relies on the producer's ascending order.
  // Blocks it skips as empty have size zero and leave no gap.
  rows.produce([&](int b, const double* block) { dic_write(out, -1, block, 8 * h.doubles(b)); });
}

void loc_transform_RmnnCno(std::string_view out, std::string_view out_index, std::string_view data,
                           std::string_view index, std::string_view C, int first, int No,
                           double tau, const loc_row_tap& tap) {
  // The timed span covers the set-up as well, including the broadcast of the coefficients, because
  // loc_rows_RmnnCno is evaluated after this call.
  timer("RmnnCno", '-');
  loc_write_block_rows(out, out_index, loc_rows_RmnnCno(data, index, C, first, No, tau, tap));
  timer("RmnnCno", '+');
}

void loc_transform_CmnnCno(std::string_view out, std::string_view out_index, std::string_view data,
                           std::string_view index, std::string_view C, int first, int No,
                           double tau) {
  loc_write_block_rows(out, out_index, loc_rows_CmnnCno(data, index, C, first, No, tau));
}

} // namespace molvane
