// Atom basis blocks built in memory for the kernel tests (fitting, Coulomb and four-index
// kernels): exponents, shells of general contraction over them and a position.
#pragma once

#include "chem/basis.h"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace molvane::test_atom {

// One contracted shell: its l and one coefficient per exponent of the atom (coefficients of
// normalised primitives; zero where the shell does not use the exponent).
struct shell_def {
  int l;
  std::vector<double> coef;
};

// An atom basis block: exponents sorted ascending (the shells' coefficients permuted with them),
// shells by l, each contracted function normalised to 1 (overlap). Set 1 holds the normalised
// coefficients (they multiply the bare primitives), set 3 the same; sets 2 and 4 are set 1 times
// `set2` (so that the multi-component members see a second set that differs from the first;
// 1 makes every set equal).
class atom_basis {
public:
  atom_basis(std::vector<double> exponents, std::vector<shell_def> shells,
             const std::array<double, 3>& position, double set2 = 0.5);
  const basis_atom_block& block() const {
    return *reinterpret_cast<const basis_atom_block*>(mem_.data());
  }
  basis_atom_block& block() { return *reinterpret_cast<basis_atom_block*>(mem_.data()); }
  const double* position() const { return position_.data(); }
  double* position() { return position_.data(); }
  int functions() const { return block().nf; }
  // The shells as given (sorted by l, exponents as in the block) for building libint2 shells.
  const std::vector<shell_def>& shells() const { return shells_; }
  const std::vector<double>& exponents() const { return exponents_; }
  // The shells of type l in block order.
  std::vector<int> shells_of(int l) const;
  // Sets coefficient set `set` (1..3) to factor times set 1 plus a relative perturbation.
  void set_extra(int set, double factor, double perturb, std::mt19937& rng);

private:
  std::vector<std::uint64_t> mem_;
  std::array<double, 3> position_;
  std::vector<double> exponents_;
  std::vector<shell_def> shells_;
};

} // namespace molvane::test_atom
