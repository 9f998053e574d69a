// Test support for the four-index kernels: atom basis blocks built in memory, screened and
// filled pair lists, and an extended-precision McMurchie-Davidson reference for contracted
// electron-repulsion integrals over the program's real spherical functions.
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"
#include "tests/integrals/test_atom.h"

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace molvane::eri_test {

using test_atom::shell_def;

// The shared test atom (test_atom.h) with every coefficient set equal to set 1, positioned by a
// plain array; sets 2-4 are changed by set_extra for the ls and 4c variants.
class atom_basis : public test_atom::atom_basis {
public:
  atom_basis(std::vector<double> exponents, std::vector<shell_def> shells, const double position[3])
      : test_atom::atom_basis(std::move(exponents), std::move(shells),
                              {position[0], position[1], position[2]}, 1.0) {}
};

// Random atom with `primitives` exponents (0.08 .. 30, log-uniform) shared by `shells` shells of
// type l (general contraction when shells > 1; a few coefficients may be exactly zero).
atom_basis random_atom(std::mt19937& rng, int l, int primitives, int shells, const double pos[3],
                       bool zeros = false);
// Random position in a box of side `size`.
void random_position(std::mt19937& rng, double size, double out[3]);

// A filled pair list of one shell-type pair (pair_list_shell + the filler of `variant`:
// 0 values, 1 grad, 2 magnetic (lists), 3 ls, 4 ls_grad, 5 4c, 6 4c_grad); freed on destruction.
struct shell_list {
  prim_pair_record* list = nullptr;
  int count = 0;
  shell_list(const atom_basis& A, const atom_basis& B, int la, int lb, int variant,
             double threshold = 0.0);
  ~shell_list();
  shell_list(const shell_list&) = delete;
  shell_list& operator=(const shell_list&) = delete;
};

// Extended-precision contracted ERIs of shells of type lA..lD on the four atoms, in the layout of
// kern_eri_quartet (sub-blocks by shells, d slowest; inside, ket pair i, bra pair j at
// i nbra + j). Primitive pairs with (ab/p)|AB|^2 > 50 are left out, as the lists of a zero
// threshold leave them out; no other screening.
std::vector<long double> reference_eri(const atom_basis& A, const atom_basis& B,
                                       const atom_basis& C, const atom_basis& D, int lA, int lB,
                                       int lC, int lD);

// Largest |x| of a block.
double block_max(const std::vector<double>& x);

} // namespace molvane::eri_test
