// Domain-sorted three-index records of the localised-orbital methods and the first step of their
// chain: the basis index of the stored three-index integrals (or of the pair-atomic fit)
// transformed to localised orbitals, each block only over the orbitals significant on it.
//
// Segments: basis functions in nbs segments (first functions boff[0..nbs], boff[nbs] = N),
// fitting functions in nfs segments (foff[nfs] = M): shells for records made from the integral
// index record (integrals/two_electron/ri3c_store.h), atoms (nbs = nfs) for records made from
// the pair fit (ri_pair.h). Lists are ascending segment or orbital numbers in slots of a fixed
// width with separate counts; entries past a count mean nothing. All int32 header fields are
// written in the order given.
//
// Block-major record (loc_block_header): No, nbs, nfs, nb, boff[nbs+1], foff[nfs+1], own[nbs] (nb
//   used), ocnt[nb], fcnt[nb], olist (nb slots of No), flist (nb slots of nfs); exactly 4 (6 +
//   2 nbs + nfs + 2 nb + nb No + nb nfs) bytes. Data: per block b, per basis function nu of own[b]
//   ascending, an M'(b) x ocnt[b] matrix, fitting index fastest (M'(b) the functions of flist[b]).
// Orbital-major record (loc_orbital_header, owner = false): No, nbs, nfs, boff, foff, off[No+1]
//   (chunk starts in doubles), ncnt[No], mcnt[No], nlist (No slots of nbs), mlist (No slots of
//   nfs); 4 (6 + nbs + nfs + 3 No + No nbs + No nfs) bytes. Data: per orbital an M(o) x N(o)
//   chunk, fitting index fastest (the functions of mlist[o] by those of nlist[o]).
// Owner record (loc_orbital_header, owner = true): No, nown, nbs, nfs, boff, foff, off[nown+1],
//   orb[nown] (owned orbitals ascending), ncnt, mcnt, nlist, mlist over the owned rows; created
//   for the worst case, 4 (7 + nbs + nfs + 4 No + No nbs + No nfs) bytes. Data: the complete
//   chunk of every owned orbital.
// Orbital-pair record (loc_pair_header): No, nown, Nv, nfs, foff, off[nown+1], orb[nown],
//   vcnt[nown], mcnt[nown], vlist (nown slots of Nv), mlist (nown slots of nfs); exactly 4 (6 +
//   nfs + 4 nown + nown Nv + nown nfs) bytes. Data: per owned orbital an M(k) x vcnt[k] matrix.
//
// Orbital domains: orbital o belongs to segment s when max over the functions of s of |C(mu, o)|
// is not below tau (equal, or NaN, counts); a block's domain is the union of the domains of its
// listed segments.
//
// loc_transform_RmnnCno(out, out_index, data, index, C, first, No, tau), collective, timer
//   "RmnnCno": for every own block of the integral records (m|nu mu) -> (m|nu o) = sum over the
//   listed mu of (m|nu mu) C(mu, o) for the orbitals o of the block's domain, where C(mu, o) is
//   taken as 0 unless o is in the domain of mu's segment. Columns first .. first + No - 1 of the
//   orbital record C (N doubles each) are read on node 0 and broadcast.
//   With a tap, every integral row read is also handed to it (own function, partners, fitting
//   functions), e.g. to add the fit vector of a density on the way (scf_ri_density_row).
// loc_transform_CmnnCno(out, out_index, data, index, C, first, No, tau), collective, no timer:
//   the same for the pair fit: per own atom A (block) with its partner row as both segment lists,
//   (m|nu o) for the fitting functions of the partners, both chunks of every pair added.
// A block with an empty domain writes no data (its header entry has ocnt = 0).
//
// Tests: tests/correlation/test_loc_chain.cpp (tau = 0 against the full transformation of the
// stored records, a coefficient equal to tau, an empty domain; 1 to 3 processes).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace molvane {

struct scf_ri_row;

// A list table: `rows` rows of `width` slots and their counts.
struct loc_list_table {
  int width = 0;
  std::vector<int> list, count;
  void resize(int rows, int w);
  int* row(int r) { return list.data() + std::int64_t{r} * width; }
  const int* row(int r) const { return list.data() + std::int64_t{r} * width; }
};

struct loc_block_header {
  int No = 0, nbs = 0, nfs = 0, nb = 0;
  std::vector<int> boff, foff, own;
  loc_list_table olist, flist; // olist.count = ocnt, flist.count = fcnt
  int nbf(int s) const { return boff[s + 1] - boff[s]; }
  // Fitting functions of block b, and the doubles of its data.
  int fits(int b) const;
  std::int64_t doubles(int b) const { return std::int64_t{nbf(own[b])} * fits(b) * olist.count[b]; }
};
loc_block_header loc_read_block_header(std::string_view index);
void loc_write_block_header(std::string_view index, const loc_block_header& h);

struct loc_orbital_header {
  bool owner = false;
  int No = 0, nbs = 0, nfs = 0, rows = 0; // rows = No (orbital-major) or nown (owner)
  std::vector<int> boff, foff, off, orb;  // orb: the orbital of every row
  loc_list_table nlist, mlist;
  int chunk_rows(int r) const; // M of row r
  int chunk_cols(int r) const; // N of row r
};
loc_orbital_header loc_read_orbital_header(std::string_view index, bool owner);
void loc_write_orbital_header(std::string_view index, const loc_orbital_header& h);

struct loc_pair_header {
  int No = 0, nown = 0, Nv = 0, nfs = 0;
  std::vector<int> foff, off, orb;
  loc_list_table vlist, mlist;
};
loc_pair_header loc_read_pair_header(std::string_view index);
void loc_write_pair_header(std::string_view index, const loc_pair_header& h);

// Functions of the listed segments (offsets first[]).
int loc_segment_functions(const int* first, const int* list, int count);
// pos[s] = first local function of segment s in the list, -1 for segments not listed (size ns).
void loc_segment_positions(const int* first, const int* list, int count, int ns, int* pos);

// The orbital domains of the nbs segments for No columns of C (N x No, column-major).
loc_list_table loc_orbital_domains(const double* C, const int* boff, int nbs, int No, double tau);
// The ascending union of the domains of the listed segments into out (returns the count).
int loc_domain_union(const loc_list_table& domains, const int* segments, int ns, int* out);
// G (NB x O, column-major, NB the functions of the segment list) = C(mu, orbitals[o]) where the
// orbital is in the domain of mu's segment, else 0.
void loc_compact_domain_block(const double* C, int N, const loc_list_table& domains,
                              const int* boff, const int* segments, int ns, const int* orbitals,
                              int O, double* G);
// The rows of the integral index record (ri3c_store.h) read into tables: per own block the listed
// basis shells (width S) and fitting shells (width F).
void loc_read_integral_lists(std::string_view index, loc_list_table& basis, loc_list_table& fits);
// out (rows x cols) = A (rows x inner) B^T (B cols x inner), or 0 when inner is 0.
void loc_product_transposed(const double* A, const double* B, double* out, int rows, int inner,
                            int cols);
// Node 0 reads columns first .. first + count - 1 of an orbital record (N doubles each); every
// node receives them.
std::vector<double> loc_read_columns(std::string_view C, int first, int count, int N);

// The first step without its record: the block-major header that loc_transform_RmnnCno (or
// CmnnCno) writes and a producer that hands every block's data, in order, to a sink (blocks
// without data are skipped), the same values that step writes; `work` is the pool doubles the
// producer takes while it runs. The next step can take the rows in memory (loc_sort_Rmon_rows).
using loc_block_sink = std::function<void(int block, const double* data)>;
// Sees every integral row that loc_rows_RmnnCno's producer reads, in record order (the rows of
// scf_ri_kernels.h's walks), so that a step on the same rows costs no second read.
using loc_row_tap = std::function<void(const scf_ri_row& row)>;
struct loc_block_rows {
  loc_block_header header;
  std::int64_t work = 0;
  std::function<void(const loc_block_sink&)> produce;
};
loc_block_rows loc_rows_RmnnCno(std::string_view data, std::string_view index, std::string_view C,
                                int first, int No, double tau, const loc_row_tap& tap = {});
loc_block_rows loc_rows_CmnnCno(std::string_view data, std::string_view index, std::string_view C,
                                int first, int No, double tau);
// Writes the block-major record (header and data) of the rows.
void loc_write_block_rows(std::string_view out, std::string_view out_index,
                          const loc_block_rows& rows);

void loc_transform_RmnnCno(std::string_view out, std::string_view out_index, std::string_view data,
                           std::string_view index, std::string_view C, int first, int No,
                           double tau, const loc_row_tap& tap = {});
void loc_transform_CmnnCno(std::string_view out, std::string_view out_index, std::string_view data,
                           std::string_view index, std::string_view C, int first, int No,
                           double tau);

} // namespace molvane
