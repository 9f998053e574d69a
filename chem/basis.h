// The Basis record: a basis set for the current molecule in one block.
//
// All functions are pure spherical: a shell of angular momentum L carries
// 2L+1 functions, numbered consecutively across shells. A shell's radial
// part is sum_i C_i r^L exp(-a_i r^2) with the angular part normalised to
// 4 pi; stored coefficients include the primitive and shell normalisation,
// so they multiply the bare primitives.
//
// Coefficient sets: 1 the large component (the only set for four = 0),
// 2 the second component (four >= 1), 3 and 4 the j = l + 1/2 spinor sets
// (four >= 2).
#pragma once

#include <cstdint>
#include <string_view>

namespace molvane {

struct molecule;

constexpr int basis_max_primitives = 64;       // per shell
constexpr int basis_max_l = 8;                 // limit of the integral and grid kernels
constexpr double speed_of_light = 137.0359895; // atomic units

// The speed of light of the relativistic models: speed_of_light, times the factor of the
// environment variable MOLVANE_TEST_LIGHT_SCALE when it is set (tests only: a large factor
// reaches the non-relativistic limit). Read once; every process sees the same environment.
double rel_light_speed();

// One contracted shell (2592 bytes). In a Basis record only primitives with
// a non-zero set-1 coefficient are listed, ascending in exponent, with sets
// 1 and 2; sets 3 and 4 are read from the atom block.
struct shell_record {
  std::int32_t l;
  std::int32_t n;     // primitives
  std::int32_t first; // first function in the whole basis
  std::int32_t atom;
  double exponent[basis_max_primitives];
  double coef[4][basis_max_primitives]; // coefficient sets 1..4
  double extent;                        // -ln(eps) / smallest exponent
  const double* position;               // the atom's position in the molecule
};
static_assert(sizeof(shell_record) == 2592);

// One atom's shells: its distinct exponents (ascending) with a
// general-contraction matrix per coefficient set (primitive i, shell k at
// i * nc + k), shells ordered by L. The arrays follow the header in the same
// block; basis_atom_block_relocate sets the references from the counts.
struct basis_atom_block {
  std::int32_t bytes; // byte size of the whole block (a multiple of 8)
  std::int32_t four;  // Hamiltonian code given to the builder
  std::int32_t lmax;
  std::int32_t na;   // distinct exponents
  std::int32_t nc;   // shells
  std::int32_t uses; // (primitive, shell) pairs with a non-zero set-1 coefficient
  std::int32_t nf;   // functions, sum of 2L+1
  // The atomic solution, filled by the atomic calculations.
  std::int32_t min_count, core_count, valence_l;
  std::int32_t reserved[2];
  std::int32_t* max_l;        // [na] largest L of the shells using the primitive
  std::int32_t* min_l;        // [na] their L when all equal, else 0
  std::int32_t* shell_l;      // [nc]
  std::int32_t* shell_first;  // [nc+1] first function within the atom
  std::int32_t* shells_per_l; // [lmax+1]
  std::int32_t* shells_cum;   // [lmax+2] cumulative, entry 0 = 0
  std::int32_t* use_count;    // [na] shells with a non-zero set-1 coefficient
  std::int32_t* use_list;     // [na][nc] those shells, ascending
  double* exponent;           // [na]
  double* coef[4];            // [na][nc] per set
  double* extent;             // [na] -ln(eps) / exponent
  double* vectors;            // [E'][E'] atomic orbitals (E' = nf, 2 nf for four > 1)
  double* energies;           // [E']
  double* occupations;        // [E']
};

// Byte size of an atom block with these counts (blocks are stored with a
// 32-bit size: callers refuse one above 2^31 - 1 bytes).
std::int64_t basis_atom_block_size(int four, int lmax, int na, int nc, int nf);
// Recomputes the block's references from its counts.
void basis_atom_block_relocate(basis_atom_block& block);

// The Basis block (`basis_record`): header, then the per-atom block table,
// the atom blocks, S + 1 shell records (the last a sentinel whose `first`
// is N), the per-atom shell table, the per-atom extents and the per-atom
// and per-shell integer tables. Only basis_load reads the stored image.
struct basis_record {
  std::int32_t bytes;
  std::int32_t reserved1;
  std::int32_t general; // the basis group declared type "general"
  std::int32_t atoms;   // A
  std::int32_t shells;  // S
  std::int32_t reserved5;
  std::int32_t nbasis; // N, functions
  std::int32_t lmax;
  // Totals of the atomic solution, filled by the atomic calculations.
  std::int32_t min_total, core_total, valence_total;
  std::int32_t max_atom_functions;
  std::int32_t reserved12, reserved13;
  const double* positions;         // the molecule's positions
  basis_atom_block** atom_block;   // [A+1], entry A the end of the last block
  shell_record* shell;             // [S+1]
  shell_record** atom_shell;       // [A+1]: atom i's shells from entry i to i+1
  double* atom_extent;             // [A] largest shell extent
  std::int32_t* atom_first;        // [A+1] first function of each atom (entry A = N)
  std::int32_t* atom_sq_cum;       // [A+1] cumulative squared function counts
  std::int32_t* min_offset;        // [A+1] first functions; later the atomic solution offsets
  std::int32_t* atom_shell_cum;    // [A+1] cumulative shells per atom
  std::int32_t* shell_first_block; // [S+1] first function of each shell
};

// Byte size of a basis block for these atom block sizes.
std::int64_t basis_record_size(int atoms, int shells, std::int64_t atom_block_bytes);
// Sets the block's internal references from its header and the atom block
// sizes, and points the shells at the molecule's positions.
void basis_record_relocate(basis_record& basis, const molecule& mol);

// Node 0: writes the block as a 32-bit byte count followed by its image.
void basis_save(std::string_view name, const basis_record& basis);
// Reads the block into the pool and rebuilds its references into `mol`.
// With `broadcast` the call is collective.
basis_record* basis_load(bool broadcast, std::string_view name, const molecule& mol);
// As basis_load(true, ...), but on one host the image reaches the other nodes through the host
// area (mp_host.h), whose earlier contents it overwrites: for callers that hold nothing there.
basis_record* basis_load_shared(std::string_view name, const molecule& mol);

// Squared extents -ln(eps)/exponent: of every primitive of an atom block, and of every
// primitive, shell (its smallest exponent) and atom (its largest shell value) of a basis. The
// grid walkers screen atoms and primitives with them at their own threshold.
void basis_primitive_extents(basis_atom_block& block, double eps);
void basis_shell_extents(basis_record& basis, double eps);

// The per-element diagnostic table of an atom block.
void basis_print_atom_block(const basis_atom_block& block, bool second_component);

} // namespace molvane
