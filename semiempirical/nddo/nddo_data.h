// The NDDO parameter record and its file: the group "$nddo" read into the fixed record
// "nddo_data" (55 element records of 1064 bytes, element Z at byte Z * 1064, Z = 0 never
// filled), written back in the same grammar, and the selection of single parameters by name
// for the fitting task.
//
// File grammar (formatted scanning: a blank in a format matches any run of white space, keys
// are case-sensitive and stand in this order, a value list ends at the first item that does
// not match):
//   model = m0, m1, m2       exactly three integers
//   ng = g                   rows of br, 1..4
//   na = a0, a1, a2          Gaussians per Slater function, each 2..4
//   atom = Z                 (1..54) opens an element block; "$end" closes the group
//     L = l                  0..3
//     ne = ...               at least max(1, L+1) values (further ones are read and dropped)
//     nr = ...               exactly L+1 values, l < nr[l] <= 7
//     kg = k                 optional, 1..ng (default 1)
//     E0 = e
//     h, ah, bh, at, ct, au, av, ap, aq = ...   L+1 values each; bh (default 0) and aq
//                            (default av) may give fewer
//     br = ...               up to ng (L+1) values row after row; a row g >= 1 left out copies
//                            row g-1 into rows g..ng-1
//     cq, cw, bw, a0, f0 = ...   L+1 values each; cw (default 0) and bw (default 2.0) may give
//                            fewer
//     nc = ...               one to four counts 0..6 (missing ones 0)
//     ac = ...               ac[l][k] for l = 0..3, k < nc[l]; the first value carries the key
//                            " ac =" only when nc[0] > 0, every other is led by ","
//     ec = ...               likewise, every value <= 0
// Each core shell (l, k) has the principal quantum number nr[l] - nc[l] + k (nr[L] when
// l > L), which must exceed l. Every fault stops the run with one message naming the element
// (or the header), the key and the text found.
//
// Model word k and na word k are the k-th values as the file gives them. Model word 0 >= 0
// marks an element as present (the model of records the file leaves out is -1); word 1 of the
// first atom's element selects the model and, at 0, the core-core screening term; word 2 != 0
// selects the full two-centre attraction and (AA|BB) integrals. The na words are stored in the
// order second, third, first; nddo_na() reads them by word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace molvane {

struct nddo_element_record {
  std::int32_t nval;     // sum of ne[l <= L]: valence electrons and core charge
  std::int32_t L;        // highest angular momentum, 0..3
  std::int32_t nbf;      // (L+1)^2 functions per atom
  std::int32_t ncf;      // sum of (2l+1) nc[l]: core functions per atom
  std::int32_t ne[4];    // valence electrons per l
  std::int32_t nr[4];    // principal quantum number of shell l
  std::int32_t kg;       // row of br, 0-based
  std::int32_t ng;       // rows of br
  std::int32_t model[3]; // model words in file order; -1 where the element is absent
  std::int32_t na[3];    // na words second, third, first
  double E0;             // free-atom energy constant
  double h[4];           // one-centre diagonal energies
  double ah[4];          // overlap, resonance, projector, two-centre product exponents
  double at[4];          // kinetic exponents
  double ct[4];          // kinetic scale factors
  double au[4];          // exponents of one-atom two-electron integrals
  double av[4];          // exponents of one-centre products
  double aq[4];          // exponents of the spherical part in the core attraction
  double bh[4];          // resonance parameters
  double br[4][4];       // fitted rows, entering no energy term
  double cq[4];          // attraction scale of a two-centre product by an own core
  double ap[4];          // exponents of a one-centre product beside a two-centre one
  double cw[4];          // strength of the two-electron scale factor
  double bw[4];          // range of the two-electron scale factor
  double a0[4];          // start Hamiltonian exponents
  double f0[4];          // start Hamiltonian beta and diagonal
  std::int32_t nc[4];    // core shells per l, 0..6
  double ac[4][6];       // core exponents
  double ec[4][6];       // core energies (<= 0)
};
static_assert(offsetof(nddo_element_record, E0) == 80);
static_assert(offsetof(nddo_element_record, h) == 88);
static_assert(offsetof(nddo_element_record, bh) == 312);
static_assert(offsetof(nddo_element_record, br) == 344);
static_assert(offsetof(nddo_element_record, cq) == 472);
static_assert(offsetof(nddo_element_record, f0) == 632);
static_assert(offsetof(nddo_element_record, nc) == 664);
static_assert(offsetof(nddo_element_record, ac) == 680);
static_assert(offsetof(nddo_element_record, ec) == 872);
static_assert(sizeof(nddo_element_record) == 1064);

inline constexpr int nddo_elements = 55; // Z = 0..54
inline constexpr std::int64_t nddo_data_bytes = nddo_elements * sizeof(nddo_element_record);
inline constexpr const char* nddo_record_name = "nddo_data";

// na word k (k = 0, 1, 2 in file order) of an element record.
inline int nddo_na(const nddo_element_record& e, int word) {
  return e.na[(word + 2) % 3];
}

// Node 0: prints "\n nddo data file: '<path>'\n", reads the group "$nddo" of the file (the main
// input, standard input, when `path` is empty) and stores the 58,520-byte record `record_name`.
void nddo_read_data_file(const char* path, const char* record_name);

// Node 0: parses the group "$nddo" of `stream` (searched from the start) into the 55 records of
// `data`, which it clears first; prints the header line and the element symbols.
void nddo_read_group(std::FILE* stream, nddo_element_record* data);

// Node 0: prints the parameter set `data` (55 records) as a group whose first line is
// `first_line`, in the grammar the reader takes, reals with eight decimals.
void nddo_write_data_file(const nddo_element_record* data, const char* first_line);

// Fills refs[0..] (room for `capacity`) with the addresses of the doubles that the names select
// in `data` (an element number 1..54 followed by a name of the parameter table, "6h0", "1:2br1",
// or by nothing for all 95 distinct entries of the element), each address once, and returns
// their count (0 for no names). A rest that is not in the table selects nothing. A name whose
// element number is missing or outside 1..54 returns -i (i its index, 0 for the first); the
// caller reports it. A selection beyond `capacity` stops the run with a message.
int nddo_param_select(double** refs, int capacity, nddo_element_record* data,
                      const char* const* names, int count);

} // namespace molvane
