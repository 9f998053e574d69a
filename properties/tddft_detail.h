// Shared pieces of the TDDFT stages (tddft.h, tddft_gradient.h): the orbitals of one spin block
// on node 0 and the construction of densities and products from excitation-type vectors.
#pragma once

#include "properties/tddft.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace molvane::tddft_detail {

using i64 = std::int64_t;

// The sizes of one spin block and the orbitals of a spin on node 0 (`c` n x n column-major,
// occupied first; `e` the n orbital energies).
struct spin_block {
  int no = 0, nv = 0;
  i64 offset = 0; // of the block in an excitation vector
  std::vector<double> c, e;
  i64 size() const { return i64{no} * nv; }
  const double* occ() const { return c.data(); }
  const double* virt() const { return c.data() + static_cast<i64>(e.size()) * no; }
  const double* e_virt() const { return e.data() + no; }
};

// Node 0 reads the orbitals of the spins in use (alpha, and beta unless restricted); every node
// gets the counts.
std::vector<spin_block> load_blocks(const tddft_orbitals& orbitals, int n, int na, int nb,
                                    bool restricted);

// Collective: the densities C_virt x C_occ^T + C_occ x^T C_virt^T of vectors first .. first +
// count - 1 of `trial`, each x scaled by sqrt(Delta) first when `gap_scaled`.
void trial_densities(std::string_view out_a, std::string_view out_b, const tddft_orbitals& orbitals,
                     std::string_view trial, int nbasis, int na, int nb, bool restricted, int first,
                     int count, bool gap_scaled);

// Collective: at the vectors' positions of `product`, B = C_virt^T Y_j C_occ combined with the
// trial vector x: sqrt(Delta) B + Delta^2 x when `squared`, otherwise B + Delta x.
void kernel_products(std::string_view kernel_a, std::string_view kernel_b,
                     const tddft_orbitals& orbitals, std::string_view product,
                     std::string_view trial, int nbasis, int na, int nb, bool restricted, int first,
                     int count, bool squared);

} // namespace molvane::tddft_detail
