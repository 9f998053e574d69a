// Test support for the four-index kernels: atom basis blocks built in memory, screened and
// filled pair lists, and an extended-precision McMurchie-Davidson reference for contracted
// electron-repulsion integrals over the program's real spherical functions.
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"

#include <cstdint>
#include <random>
#include <vector>

namespace molvane::eri_test {

// One contracted shell of an atom: its l and one raw coefficient per exponent of the atom (for
// normalised primitives; zero where the shell does not use the exponent).
struct shell_def {
  int l;
  std::vector<double> coef;
};

// An atom basis block in memory. Set 1 holds the normalised contraction coefficients (they
// multiply the bare primitives); sets 2-4 are given as multiples of set 1 (for the ls and 4c
// variants) unless set explicitly.
class atom_basis {
public:
  atom_basis(std::vector<double> exponents, std::vector<shell_def> shells,
             const double position[3]);
  const basis_atom_block& block() const {
    return *reinterpret_cast<const basis_atom_block*>(mem_.data());
  }
  basis_atom_block& block() { return *reinterpret_cast<basis_atom_block*>(mem_.data()); }
  const double* position() const { return position_; }
  // Shells of type l in block order, with their exponents and normalised coefficients.
  std::vector<int> shells_of(int l) const;
  // Scales coefficient set `set` (1..3) to factor times set 0 plus a perturbation.
  void set_extra(int set, double factor, double perturb, std::mt19937& rng);

private:
  std::vector<std::uint64_t> mem_;
  double position_[3];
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
