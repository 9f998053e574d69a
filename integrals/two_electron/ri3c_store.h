// Stored three-index Coulomb integrals (mn|P): every node keeps the blocks of its own atoms (the
// atom plan of ri3c_plan.h) in an index record and a data record of its own store (the stored
// path names them IMNN and VMNN).
//
// Index record, int32 from offset 0: S, F (orbital and fitting shells), ffB[S + 1], ffF[F + 1]
// (first function of every orbital and fitting shell, the last entries N and Nfit), n (own
// shells), the own shells ascending in the first n of S slots; then one row of S + F + 2 ints
// per own shell: nb, the listed orbital shells ascending in the first nb of S slots, nf, the
// listed fitting shells in the first nf of F slots. Exactly 4 (2S + F + 5) + 4 n (S + F + 2)
// bytes; slots past the counts carry no meaning.
//
// Data record: per row, in row order and back to back, the block of own shell s with P = 2L + 1
// components: P x NB x NF doubles (NB, NF the functions of the listed orbital and fitting
// shells), element (p, j, k) at (p NB + j) NF + k, the value (mu nu|P) for mu = ffB[s] + p, nu
// the j-th listed orbital function and P the k-th listed fitting function, or 0 where a whole
// shell triple was dropped. So each own function holds one NB x NF array, fitting index fastest.
// The record is allocated with 8 Nfit I bytes, I this node's integrals counter as the plan
// left it (a bound of the stored doubles per fitting function, ri3c_plan.h); the bytes after
// the last block are never written.
//
// Listing: for own shell s of atom a and every value v of its slices over the partner atoms of
// a (the neighbour row: read until a negative entry or A entries), an orbital shell is listed
// when some value of one of its functions has |v| > t, a fitting shell likewise, independently;
// values equal to t list nothing. Only partner atoms' shells can be listed.
//
// Writers (same arguments, same records): every node calls one with the same plan and table;
// the work buffers hold (own functions of a range) x (partner functions) x Nfit per partner atom.
//   ri3c_store_prim            a whole own atom per range; per atom pair the primitive-pair
//                              lists by shell type (pair_lists_by_shell) once, per atom triple
//                              the fit records of the fitting atom once (ri3c_atom_triple_block)
//   ri3c_store_shells          one angular-momentum group of an own atom per range (smallest
//                              buffers): pair lists per pair of groups, fit records per
//                              fitting group
//   ri3c_store_shells_by_atom  a whole own atom per range with the lists of ri3c_store_shells
// Lists, fit records and kernels get t' = t / 1000; a shell triple whose largest |value| is not
// above t' is dropped (ri3c_block_place). In every call the partner atom is the first centre of
// the pair and the own atom the second; centres are the orbital basis record's positions. A
// non-zero `four` selects the second-coefficient-set lists (extra order 2, two vector sets),
// fillers and kernels (_ls). ri3c_store_prim keeps its pair lists in a table of 10 x 10 shell
// types and its fit records in one of 12 entries, so it refuses, with a message before any
// integral, an orbital basis with L > 9 or a fitting basis with L > 10.
// Counters on return, node 0: entry i the blocks (sum nb nf) and integrals (sum P NB NF) of node
// i, entry `nodes` the totals. Collective: the only messages are the timer "Coulomb-type
// Integrals" (started and stopped here; the caller resets and reports it) and the final sum.
//
// Four-component records (ri3c_store_4c; the Dirac-Coulomb path names them Imnn and Vmnn): own
// shells come from the call's shell plan when it is given (ri3c_block_plan: runs of shells, so
// that an angular-momentum group may be shared by nodes, each computing it whole and keeping
// the rows of its own shells), else from the atom plan; the
// same layout over the 2N spinor functions, shell s owning 2 ffB[s] .. 2 ffB[s + 1] - 1 in the
// order of kern_ri3c_triplet_4c (kern_ri3c.h). The index record is the one above with the
// spinor offsets 2 ffB in place of ffB; a block of own shell s of angular momentum L holds
// (4L + 2) x NB x NF complex values (16 bytes, real part first; NB the spinor functions of the
// listed orbital shells), element (p, j, q) at (p NB + j) NF + q, the complex integral (q | j^+ p)
// of the p-th spinor of s and the j-th listed spinor, the latter conjugated (kern_ri3c_triplet_4c).
// Listing as above with the modulus hypot(re, im) in place of |v|. The values always come from the
// coefficient sets of the four-component basis (four is ignored), with the pair lists of extra
// Hermite order 2 and five vector sets, the four-component filler and kernel; buffers hold (4L + 2)
// n_L own spinors of one group against 2 nk partner spinors. The data record is sized from the
// neighbour rows, not from the plan's counts (a bound of the large-component integrals that the
// small components may exceed): ri3c_store_4c_values, four complex values per function pair of an
// own atom with a partner atom and fitting function, which no listing can outgrow. Counters: blocks
// sum nb nf, integrals the complex values written.
//
// Integral-direct (m|no) records: the same integrals, recomputed on every call, with the second
// orbital-basis index transformed to b orbitals f .. f + b - 1 of an orbital-major record
// (orbital j at j N). ri3c_store_mno computes them atom pair by atom pair: a pair of two atoms
// that list each other is computed once and serves the rows of both (the flags at t as for the
// stored rows, the sums kept for every own function until the rows are written, Nfit b doubles
// per own function). When the two atoms belong to different nodes, one of them computes it (the
// node of the lower atom when their sum is even, else that of the higher) and keeps the sums
// and flags of the other's rows; after all pairs, in rounds k = 0 .. nodes - 1, nodes p and
// k - p (mod nodes) swap them point to point in chunks of 2^17 doubles. That holds the sums of
// every function on every node, and is done only when every node has the room; otherwise each
// node computes its own rows of such pairs. ri3c_contract_mno one angular-momentum group of an
// own atom at a time, the filling of ri3c_store_shells.
//   (m|no) record (scf/ri_transform.h reads and writes the same layout): the index record's
//   header; per own shell the F + 1 ints nf and its fitting list, then per component p one b x NF
//   array, element (o, q) at o NF + q, the value sum_nu (q|s_p nu) C(f + o, nu) over the functions
//   nu of the row's listed orbital shells. Created with ri3c_mno_record_bytes(S, F, Nfit, own
//   functions, b, 1) bytes.
//   ri3c_store_mno: writes that record (node 0 reads the coefficients, one broadcast). With
//     fit_sets > 0 it also forms, from the same integrals, the fit vectors of the weighted
//     densities of its orbitals: node 0 adds to fit_vectors[s Nfit + q] (s < fit_sets)
//     sum_o w(s, o) sum_{mu nu} (q|mu nu) C(f + o, mu) C(f + o, nu), w(s, o) = fit_weights[s b +
//     o], summed over the own functions mu and the listed functions nu of their rows for every
//     fitting function q (the flags leave out only values not above t).
//   ri3c_contract_mno: Y(o, nu) = sum over the own shells s, components p and listed fitting
//     functions q of X(s, p; o, q) (q|s_p nu) for an (m|no) record X written by ri3c_store_mno
//     on this node with the same plan, table, b and t; summed onto node 0, which writes the b
//     orbital-major rows of N at orbital f of the matrix record (a = 0 may create it).
// Both are collective (the timer "Coulomb-type Integrals", the broadcast or the sum), also on a
// node without own atoms.
//
// Tests: tests/integrals/test_ri3c_store_4c.cpp (the four-component writer);
// tests/integrals/test_ri3c_store.cpp (record sizes and layout, the three writers equal,
// values against the in-core three-index integrals, the listing rule at t, the 120-double block,
// a node without atoms, a diffuse overlap-normalised fitting set, the table limits, 1 to 3
// processes); tests/scf/test_scf_ri_direct.cpp (the (m|no) operations against the transform and
// the contraction of the stored records, b = 0, one node owning every atom).
#pragma once

#include "chem/basis.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "linalg/vec.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

struct ri3c_store_call {
  std::string_view data, index;
  const basis_record& basis;
  const basis_record& fit;
  std::span<const std::int32_t> plan, neighbours;
  eri_counts& counters;
  int four = 0;
  double threshold = 1e-10;
  // ri3c_store_shells, ri3c_store_4c: the node of every orbital shell (ri3c_block_plan) in place
  // of the atom plan;
  // empty: the shells of the plan's atoms.
  std::span<const std::int32_t> shell_plan = {};
};

void ri3c_store_prim(const ri3c_store_call& call);
void ri3c_store_shells(const ri3c_store_call& call);
void ri3c_store_shells_by_atom(const ri3c_store_call& call);
void ri3c_store_4c(const ri3c_store_call& call);
// Complex values of the four-component data record of `node`: 4 Nfit sum over the atoms a of
// (the functions of a's shells own to the node: the shell plan's, or all of a's when the shell
// plan is empty and plan[a] = node) x (the functions of the partner atoms of a).
std::int64_t ri3c_store_4c_values(const basis_record& basis, const basis_record& fit,
                                  std::span<const std::int32_t> plan,
                                  std::span<const std::int32_t> neighbours, int node,
                                  std::span<const std::int32_t> shell_plan = {});

struct ri3c_mno_call {
  std::string_view mno;      // the (m|no) record
  std::string_view orbitals; // ri3c_store_mno: the coefficients; ri3c_contract_mno: the result
  const basis_record& basis;
  const basis_record& fit;
  std::span<const std::int32_t> plan, neighbours;
  int first = 0, count = 0;
  int four = 0;
  double threshold = 1e-10;
  // ri3c_store_mno: fit vectors of weighted densities (above); fit_weights holds fit_sets x b.
  int fit_sets = 0;
  std::span<const double> fit_weights = {};
  double* fit_vectors = nullptr; // node 0
};
void ri3c_store_mno(const ri3c_mno_call& call);
void ri3c_contract_mno(const ri3c_mno_call& call);
// 8 (F + 2S + nown (ncomp b Nfit + F + 1)) + 40: room for the rows of any fitting lists.
std::int64_t ri3c_mno_record_bytes(int S, int F, int nfit, std::int64_t nown, int b, int ncomp);

// The header of an index record (or of a record that copies it), as this node stores it.
struct ri3c_header {
  int S = 0, F = 0, n = 0;
  std::vector<std::int32_t> ffB, ffF, own;
  std::int64_t header_ints() const { return 2 * std::int64_t{S} + F + 5; }
  std::int64_t row_ints() const { return std::int64_t{S} + F + 2; }
  int nbasis() const { return ffB[S]; }
  int nfit() const { return ffF[F]; }
};
ri3c_header ri3c_read_header(std::string_view index);

// Row assembly. Flags are one int per shell, only ever set to 1. `slice` holds P x (partner
// functions) x Nfit values (component, partner function, fitting function); for ri3c_row_flags
// orbital flags and ffB start at the partner's first shell.
void ri3c_row_flags(const double* slice, int* fit_flags, int* orbital_flags, const int* ffF,
                    const int* ffB, int F, int partner_shells, int P, double t);
// Copies the values of flagged (partner shell, fitting shell) places into the row's block (the
// partner's own listed functions only); flags and ffB cover all S shells.
void ri3c_row_gather(double* block, const double* slice, const int* fit_flags,
                     const int* orbital_flags, const int* ffF, const int* ffB, int F,
                     int partner_first_shell, int partner_shells, int S, int P);

// The complex forms (four-component records): moduli hypot(re, im), spinor offsets in place of
// ffB, `components` = 4L + 2.
void ri3c_row_flags_4c(const cdouble* slice, int* fit_flags, int* orbital_flags, const int* ffF,
                       const int* spinor_offsets, int F, int partner_shells, int components,
                       double t);
void ri3c_row_gather_4c(cdouble* block, const cdouble* slice, const int* fit_flags,
                        const int* orbital_flags, const int* ffF, const int* spinor_offsets, int F,
                        int partner_first_shell, int partner_shells, int S, int components);

// Shell triples of a kernel result (own shell i < mO outer, partner j < mP, fitting k < mF inner,
// blocks of dO dP dF values) whose largest |value| exceeds x go to target position
// ((cO + i dO + p) np + cP + j dP + q) ld + cF + k dF + r; the others are skipped.
void ri3c_block_place(double* target, const double* result, int ld, int np, int cF, int cP, int cO,
                      int dF, int dP, int dO, int mF, int mP, int mO, double x);
// The same over complex blocks (largest modulus by vec_max_abs_complex).
void ri3c_block_place_4c(cdouble* target, const cdouble* result, int ld, int np, int cF, int cP,
                         int cO, int dF, int dP, int dO, int mF, int mP, int mO, double x);
// The block of one shell triple of such a target, out[(p dP + q) dF + r].
void ri3c_block_take(const double* source, double* out, int ld, int np, int cF, int cP, int cO,
                     int dF, int dP, int dO);

} // namespace molvane
