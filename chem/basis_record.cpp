/*
 * Lays out a basis as one contiguous block, stores and reloads it, and computes the extents used
 * for screening. The size functions give the bytes to allocate, and the relocate functions walk
 * the same memory to set the internal pointers from the counts. A stored image still holds the
 * pointer values of the process that saved it, so loading ends with relocation against the
 * caller's molecule. Extents can be computed only after that, because they go through the
 * relocated shell table.
 */
#include "chem/basis.h"

#include "chem/gauss.h"
#include "chem/molecule.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace molvane {
namespace {

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
std::int64_t align8(std::int64_t n) {
  return (n + 7) & ~std::int64_t{7};
}

constexpr std::int64_t block_header = sizeof(basis_atom_block);
constexpr std::int64_t record_header = sizeof(basis_record);
static_assert(block_header % 8 == 0 && record_header % 8 == 0);

} // namespace

// The counts must cover the arrays that basis_atom_block_relocate carves out, so change both
// together. For four = 0, lmax = 1, na = 3, nc = 2 and nf = 4 there are 54 doubles and 25
// integers, 532 bytes after the header before rounding.
std::int64_t basis_atom_block_size(int four, int lmax, int na, int nc, int nf) {
  const std::int64_t e = four > 1 ? 2 * nf : nf;
  const std::int64_t doubles = 2 * std::int64_t{na} + 4 * std::int64_t{na} * nc + e * e + 2 * e;
  const std::int64_t ints =
      3 * std::int64_t{na} + 2 * nc + 1 + std::int64_t{na} * nc + 2 * lmax + 3;
  return align8(block_header + 8 * doubles + 4 * ints);
}

// The doubles come before the 32-bit integers, so they stay 8-byte aligned behind the header
// without padding. The counts `four`, `lmax`, `na`, `nc` and `nf` must be set beforehand.
void basis_atom_block_relocate(basis_atom_block& b) {
  const std::int64_t na = b.na, nc = b.nc, e = b.four > 1 ? 2 * b.nf : b.nf;
  auto* d = reinterpret_cast<double*>(reinterpret_cast<char*>(&b) + block_header);
  b.exponent = d, d += na;
  for (double*& set : b.coef) set = d, d += na * nc;
  b.extent = d, d += na;
  b.vectors = d, d += e * e;
  b.energies = d, d += e;
  b.occupations = d, d += e;
  auto* i = reinterpret_cast<std::int32_t*>(d);
  b.max_l = i, i += na;
  b.min_l = i, i += na;
  b.shell_l = i, i += nc;
  b.shell_first = i, i += nc + 1;
  b.use_count = i, i += na;
  b.use_list = i, i += na * nc;
  b.shells_per_l = i, i += b.lmax + 1;
  b.shells_cum = i;
}

std::int64_t basis_record_size(int atoms, int shells, std::int64_t atom_block_bytes) {
  const std::int64_t a = atoms, s = shells;
  return align8(record_header + 8 * (a + 1) + atom_block_bytes +
                static_cast<std::int64_t>(sizeof(shell_record)) * (s + 1) + 8 * (a + 1) + 8 * a +
                16 * (a + 1) + 4 * (s + 1) + 4 * (a + 1));
}

// Needs the atom and shell counts, each atom block's `bytes` and counts, and each shell's `atom`
// to be in place already. The shells keep pointers into mol.xyz, so the molecule's position array
// must outlive the basis or the basis must be relocated again.
void basis_record_relocate(basis_record& basis, const molecule& mol) {
  const std::int64_t a = basis.atoms, s = basis.shells;
  char* base = reinterpret_cast<char*>(&basis);
  basis.atom_block = reinterpret_cast<basis_atom_block**>(base + record_header);
  char* p = base + record_header + 8 * (a + 1);
  for (std::int64_t i = 0; i < a; ++i) {
    auto* block = reinterpret_cast<basis_atom_block*>(p);
    basis.atom_block[i] = block;
    basis_atom_block_relocate(*block);
    // The stored byte size is the only link to the next block; a wrong one would displace
    // everything that follows.
    p += block->bytes;
  }
  basis.atom_block[a] = reinterpret_cast<basis_atom_block*>(p);
  basis.shell = reinterpret_cast<shell_record*>(p);
  p += sizeof(shell_record) * (s + 1);
  basis.atom_shell = reinterpret_cast<shell_record**>(p);
  p += 8 * (a + 1);
  basis.atom_extent = reinterpret_cast<double*>(p);
  p += 8 * a;
  auto* ints = reinterpret_cast<std::int32_t*>(p);
  basis.atom_first = ints, ints += a + 1;
  basis.atom_sq_cum = ints, ints += a + 1;
  basis.min_offset = ints, ints += a + 1;
  basis.atom_shell_cum = ints, ints += a + 1;
  basis.shell_first_block = ints;
  basis.positions = mol.xyz;
  for (std::int64_t k = 0; k <= s; ++k) {
    shell_record& sh = basis.shell[k];
    sh.position = k < s ? mol.xyz + 3 * sh.atom : nullptr;
  }
  // Atom i's shells run from entry i to entry i+1; an atom without shells
  // points where the next atom's shells begin.
  std::int64_t k = 0;
  // This single forward pass relies on shells being sorted by atom. Shells on atoms 0, 0, 2 give
  // entries 0, 2, 2 and the end entry 3, so atom 1 has an empty range.
  for (std::int64_t i = 0; i < a; ++i) {
    while (k < s && basis.shell[k].atom < i) ++k;
    basis.atom_shell[i] = basis.shell + k;
  }
  basis.atom_shell[a] = basis.shell + s;
}

// The static initialiser runs once, so later changes to the environment have no effect. Text that
// atof reads as zero, or a negative number, falls back to the unscaled value.
double rel_light_speed() {
  static const double c = [] {
    const char* text = std::getenv("MOLVANE_TEST_LIGHT_SCALE");
    const double scale = text != nullptr ? std::atof(text) : 1.0;
    return scale > 0.0 ? speed_of_light * scale : speed_of_light;
  }();
  return c;
}

// The byte count goes in front because load_image must know the size before it can allocate memory
// for the image.
void basis_save(std::string_view name, const basis_record& basis) {
  dic_alloc(name, std::int64_t{basis.bytes} + 4);
  dic_write(name, 0, &basis.bytes, 4);
  dic_write(name, -1, &basis, basis.bytes);
}

namespace {

// Node 0's stored block on every node (`broadcast`), or on each node that reads it itself.
// `shared`: on one host the image passes through the host area (node 0 writes it, one fence,
// every other node copies it) instead of a broadcast, whose pieces cross the nodes' tree one
// hop at a time; when the nodes cannot map the area, the broadcast.
basis_record* load_image(bool broadcast, bool shared, std::string_view name, const molecule& mol) {
  std::int32_t bytes = 0;
  if (mp_master()) dic_read(name, 0, &bytes, 4);
  if (broadcast) mp_bcast(&bytes, 1);
  auto* basis = static_cast<basis_record*>(mem_alloc(bytes));
  if (mp_master()) dic_read(name, -1, basis, bytes);
  // The area is requested in doubles, so the byte count is rounded up: 20 bytes need 3.
  double* area =
      broadcast && shared && mp_nodes() > 1 ? mp_host_area_if_mapped((bytes + 7) / 8) : nullptr;
  if (area != nullptr) {
    if (mp_master()) std::memcpy(area, basis, static_cast<std::size_t>(bytes));
    // The fence separates node 0's write from the other nodes' copies; without it they could read
    // the area's earlier contents.
    mp_host_area_fence();
    if (!mp_master()) std::memcpy(basis, area, static_cast<std::size_t>(bytes));
  } else if (broadcast) {
    mp(basis, bytes, mp_byte, 0, 'b');
  }
  // On the receiving nodes the image still carries node 0's addresses, so nothing may follow its
  // pointers before this call.
  basis_record_relocate(*basis, mol);
  return basis;
}

} // namespace

basis_record* basis_load(bool broadcast, std::string_view name, const molecule& mol) {
  return load_image(broadcast, false, name, mol);
}

basis_record* basis_load_shared(std::string_view name, const molecule& mol) {
  return load_image(true, true, name, mol);
}

void basis_print_atom_block(const basis_atom_block& b, bool second_component) {
  std::printf("\n Lmax = %d, na = %2d, nc = %2d, nL=", b.lmax, b.na, b.nc);
  for (int l = 0; l <= b.lmax; ++l)
    std::printf("%2d%c", b.shells_per_l[l], l < b.lmax ? ',' : '\n');
  std::printf("                L=       ");
  // Each heading is 9 characters wide to match the " %8.5lf" columns below, with 9 blanks more
  // when the second component is printed beside the first.
  for (int k = 0; k < b.nc; ++k) {
    std::printf("    %d    ", b.shell_l[k]);
    if (second_component) std::printf("         ");
  }
  for (int i = 0; i < b.na; ++i) {
    std::printf("\n a=%10.5e, L=%d,%d, c=", b.exponent[i], b.min_l[i], b.max_l[i]);
    for (int k = 0; k < b.nc; ++k) {
      const double scale =
          std::sqrt(gauss_radial_integral(2 * b.shell_l[k] + 2, 2 * b.exponent[i]));
      std::printf(" %8.5lf", b.coef[0][i * b.nc + k] * scale);
      if (second_component)
        std::printf(" %8.5lf", b.coef[1][i * b.nc + k] * scale * rel_light_speed());
    }
  }
  std::printf("\n");
}

// The extent is the r^2 at which exp(-a r^2) falls to eps: eps = 1e-10 and a = 0.5 give 23.03 /
// 0.5 = 46.05. The coefficient and the r^L factor are not considered, and eps must lie below 1 for
// a positive extent.
void basis_primitive_extents(basis_atom_block& b, double eps) {
  const double cut = -std::log(eps);
  for (int i = 0; i < b.na; ++i) b.extent[i] = cut / b.exponent[i];
}

void basis_shell_extents(basis_record& basis, double eps) {
  const double cut = -std::log(eps);
  for (int i = 0; i < basis.atoms; ++i) {
    basis_primitive_extents(*basis.atom_block[i], eps);
    double largest = 0.0;
    for (shell_record* s = basis.atom_shell[i]; s < basis.atom_shell[i + 1]; ++s) {
      // Exponents ascend, so entry 0 is the most diffuse primitive and gives the shell's largest
      // extent.
      s->extent = s->n > 0 ? cut / s->exponent[0] : 0.0;
      largest = std::max(largest, s->extent);
    }
    basis.atom_extent[i] = largest;
  }
}

} // namespace molvane
