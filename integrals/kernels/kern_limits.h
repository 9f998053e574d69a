// Checks of the limits that the Coulomb-type and pair-list kernels rely on (electron repulsion,
// three-index and two-centre blocks, density fitting, point charges, pair densities, the
// semi-empirical kernels), made once per call before any scratch is sized from them.
//
// The kernels hold fixed scratch: Hermite vectors of at most n(22) = 2,300 doubles (record
// orders L <= 22), cubes and Boys values to order 40 (so L + L' <= 40 for two sides), and
// spherical tables for shells of l <= 9. The basis input never exceeds them for l <= 8; a call
// outside them is a programming error, and these checks turn it into a message and the fatal
// stop (runtime/fatal.h) instead of a write past a buffer. Each message names the kernel.
//
// Tests: the limit cases of tests/integrals/test_kern_fit_pairs.cpp, test_coulomb_blocks.cpp,
// test_nddo_kernels.cpp and test_kern_eri.cpp (each refusal stops with the kernel's name).
#pragma once

#include "integrals/kernels/boys.h"
#include "integrals/kernels/pair_list.h"

namespace molvane {

struct basis_atom_block; // chem/basis.h

inline constexpr int kern_max_record_l = 22;          // largest L of one record
inline constexpr int kern_max_order = boys_max_order; // largest order of a cube (both sides)
inline constexpr int kern_max_shell_l = 9;            // largest l of a shell or fitting function

// The largest L of the `count` records of a list (-1 for none); stops when one is negative or
// above kern_max_record_l.
int kern_check_list_l(const char* who, const prim_pair_record* list, int count);

// Stops when a cube of this order is needed (order > kern_max_order).
void kern_check_order(const char* who, int order);

// Stops when the order of one side of a contraction (a probe order, say) is outside
// 0..kern_max_record_l.
void kern_check_side_l(const char* who, int L);

// Stops when a basis block has a shell above kern_max_shell_l.
void kern_check_shell_l(const char* who, const basis_atom_block& block);
// Stops when one shell's l is outside 0..kern_max_shell_l.
void kern_check_l(const char* who, int l);

// The far-field switch and the overlap cut-off of the fitting kernels use -ln(threshold): a
// threshold of 1 or more (or NaN) stops the run; one of 0 or below gives an infinite cut-off
// (every fitting primitive in the near field). Returns the cut-off.
double kern_fit_cutoff(const char* who, double threshold);

} // namespace molvane
