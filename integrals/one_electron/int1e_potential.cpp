/*
 * Evaluates the electrostatic potential of a density, and its derivatives, by expanding the
 * density of atom pairs in Hermite Gaussians and summing their interaction with the points. Both
 * routes check the order, open a buffer that is summed onto node 0 and run the same pair loop;
 * they differ in where the points come from and in whether a nucleus may have a finite width. The
 * nodes must make these calls together, since the density distribution and the final sum involve
 * them all.
 */
#include "integrals/one_electron/int1e_potential.h"

#include "integrals/kernels/kern_charges.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>

namespace molvane {
namespace {

constexpr const char* timer_one_electron = "One-Electron Integrals";
constexpr double nuclei_threshold = 1e-12;

// Adds the potential derivatives of the density's pair lists at the points into `values`
// (summed onto node 0 at the end). `points` and `exponents` are valid on every node.
void potential_pairs(const basis_record& basis, const double* density, int order,
                     const double* points, const double* exponents, int count, bool small_component,
                     double threshold, double* values) {
  // Scratch for two blocks of the largest atom pair; the second is used by the small-component
  // part.
  frame_density_pairs(
      basis, density, 1, mode_packed,
      2 * static_cast<std::int64_t>(basis.max_atom_functions) * basis.max_atom_functions,
      [&](const frame_pair& p, double* blocks) {
        // B comes before A here, and the expansions below must name centres and atom blocks in the
        // same order for the list to match.
        frame_pair_list pl(p.B, p.A, small_component ? 2 : 0, 1, threshold);
        if (pl.count == 0) return;
        if (small_component) {
          vec_copy(blocks + p.size, blocks, p.size);
          // The scratch now holds D followed by D / 4, the weights of the plain product and of the
          // gradient product. The second part starts at the current pair's size, not at that of
          // the largest pair.
          vec_scale(blocks + p.size, 0.25, p.size);
          pair_hermite_from_density_comp(pl.list, pl.count, nullptr, p.B.centre, p.A.centre,
                                         p.B.block, p.A.block, blocks, 2, 1);
        } else {
          pair_hermite_from_density(pl.list, pl.count, nullptr, p.B.centre, p.A.centre, p.B.block,
                                    p.A.block, blocks, 1);
        }
        kern_potential_points(values, points, exponents, pl.list, pl.count, count, order);
      });
}

void check_order(const char* who, int order, int count) {
  if (order < 0 || count < 0)
    mp_fatal("\n %s: order %d, %d points: not a derivative order and point count\n", who, order,
             count);
}

void at_nuclei(const char* who, const molecule& mol, const basis_record& basis,
               const double* density, int order, double* values, bool small_component) {
  check_order(who, order, mol.atoms);
  timed_step timer(timer_one_electron);
  // For order 2 and 5 atoms this is 10 * 5 = 50 doubles.
  frame_node0_sum sums(values, std::int64_t{packed_count(order)} * mol.atoms);
  // Null exponents select point charges.
  potential_pairs(basis, density, order, mol.xyz, mol.point ? nullptr : mol.nuc_a, mol.atoms,
                  small_component, nuclei_threshold, sums.data());
  sums.sum();
}

} // namespace

void int1e_potential_at_points(double* values, const double* points, const double* density,
                               const basis_record& basis, int order, int count,
                               bool small_component, double threshold) {
  check_order("int1e_potential_at_points", order, count);
  timed_step timer(timer_one_electron);
  frame_node0_sum sums(values, std::int64_t{packed_count(order)} * count);
  // The points are valid on node 0 alone, whereas the nodes evaluate their own pairs at all
  // points, so the broadcast has to precede the loop.
  const node0_broadcast xyz(points, 3 * static_cast<std::int64_t>(count));
  potential_pairs(basis, density, order, xyz.data(), nullptr, count, small_component, threshold,
                  sums.data());
  sums.sum();
}

void int1e_density_at_nuclei(const molecule& mol, const basis_record& basis, const double* density,
                             int order, double* values) {
  at_nuclei("int1e_density_at_nuclei", mol, basis, density, order, values, false);
}

void int1e_field_at_nuclei(const molecule& mol, const basis_record& basis, const double* density,
                           int order, double* values) {
  at_nuclei("int1e_field_at_nuclei", mol, basis, density, order, values, true);
}

} // namespace molvane
