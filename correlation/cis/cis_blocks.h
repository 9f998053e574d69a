// The pieces the CIS drivers share: the occupied-virtual blocks of a vector with their orbitals,
// transition densities of a batch of vectors, the products C_virt^T G C_occ + gaps x, and the
// iteration line.
//
// cis_block: one spin block of a vector, no occupied orbitals (C_occ, e_occ) and nv virtual ones
//   (C_virt, e_virt), at `offset` in the vector. The coefficients are n x n column-major
//   (orbital k at k n), read by node 0; the other nodes hold only the counts.
// cis_densities (collective): for vectors first .. first+count-1 of `vectors` (length l), slot j
//   of out[block] := D = C_virt X C_occ^T, dense with (r, c) at r n + c (symmetric = false), or
//   the packed D + D^T (symmetric = true).
// cis_products (collective): for the same vectors and the two-electron matrices G_j in slot j of
//   fock[block] (dense (r, c) at r n + c, or packed), the products C_virt^T G_j C_occ + (e_a -
//   e_i) x at the vectors' positions of `products`.
// cis_print_iteration (node 0): " iteration %2d: subspace = %3d, rmax = %7.1e, time = %6.1lf"
//   (time: the accumulated "CI-Singles"), with the energies " E:" "%8.5lf" each when given, then
//   " r:" and " %6.0e " per residual.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

struct cis_block {
  int no = 0, nv = 0;
  std::int64_t offset = 0;
  std::vector<double> c_occ, c_virt, e_occ, e_virt; // node 0
  std::int64_t size() const { return std::int64_t{no} * nv; }
};

// Node 0 reads the occupied orbitals 0 .. no-1 of (c_occ, e_occ) and the virtual orbitals
// nocc_virt .. n-1 of (c_virt, e_virt).
cis_block cis_load_block(std::string_view c_occ, std::string_view e_occ, std::string_view c_virt,
                         std::string_view e_virt, int n, int no, int nocc_virt,
                         std::int64_t offset);

void cis_densities(std::span<const cis_block> blocks, std::span<const std::string_view> out,
                   std::string_view vectors, std::int64_t l, int n, int first, int count,
                   bool symmetric);

void cis_products(std::span<const cis_block> blocks, std::span<const std::string_view> fock,
                  bool packed, std::string_view vectors, std::string_view products, std::int64_t l,
                  int n, int first, int count);

// The timers of the drivers: start resets "Integral Transformation", "Fock Matrix", "Matrix
// Multiply" and "CI-Singles" and starts the last; finish stops it and reports all four.
void cis_timers_start();
void cis_timers_finish();

void cis_print_iteration(int iteration, int subspace, std::span<const double> energies,
                         std::span<const double> residuals);

} // namespace molvane
