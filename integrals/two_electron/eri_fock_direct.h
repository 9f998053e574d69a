// The integral-direct Coulomb and exchange build: the quartets are computed again for every call
// and contracted at once with the densities (no stored record).
//
// sint_fock_direct(molecule, basis, Da, Db, J out, Ka out, Kb out, estimates, counts,
// restricted, threshold), collective:
//   - molecule and basis loaded with broadcast; d = 1 density (Da) when `restricted` != 0,
//     otherwise 2 (Da, Db); node 0 reads each (packed, P = n(n+1)/2 doubles) and broadcasts it;
//     M = the shell-pair sums of |D| over the densities (sint_pair_abs_sums);
//   - Q from the estimate record (eri_pair_estimates, read by node 0, broadcast); the counters
//     cleared;
//   - eri_direct_fock on every node; node 0's counters then hold every node's blocks and
//     integrals and the totals (eri_direct_counts_sum);
//   - node 0 writes J out = 2J(D) (restricted) or J(Da + Db), Ka out = -K(Da), Kb out = -K(Db)
//     (unrestricted only), P doubles each, J and K as in sint_fock.h.
// A zero density (Dmax = 0) gives zero matrices without computing a quartet.
//
// eri_direct_fock: the deal of eri_direct.h under the Fock screen, then every quartet of this
// node's share of the walk whose
// Q(ij) Q(kl) (M_ij + M_kl + M_ik + M_il + M_jk + M_jl) is above the threshold. Primitive pairs are
// screened at threshold / (8 Qmax Dmax), and the quartet kernel (kern_coulomb_hermite_tabled)
// uses the same cut-off. Each block
// is weighted as in the unique record and added with sint_kernel_jk (d = 1) or
// sint_kernel_jk_two_density (d = 2).
//
// Tests: tests/integrals/test_eri_fock_direct.cpp (equal to sint_jk_separate and
// sint_fock_two_density on the stored record, the counters, zero density, one atom; a build and
// the build on a change added to it against the build of the sum), on 1, 2 and 3 processes.
#pragma once

#include "chem/basis.h"
#include "integrals/two_electron/eri_plan.h"

#include <span>
#include <string_view>

namespace molvane {

// The same build on a loaded basis: d = densities.size() (1 or 2) packed densities read on node 0;
// out holds d + 1 packed arrays on every node, of which node 0's receive J (2J(D) or
// J(Da + Db)), -K(Da) and, for d = 2, -K(Db).
void sint_fock_direct(const basis_record& basis, std::span<const double* const> densities,
                      std::span<double* const> out, std::string_view estimate_record,
                      eri_counts& counts, double threshold);

void sint_fock_direct(std::string_view molecule_record, std::string_view basis_record,
                      std::string_view Da, std::string_view Db, std::string_view J_out,
                      std::string_view Ka_out, std::string_view Kb_out,
                      std::string_view estimate_record, eri_counts& counts, int restricted,
                      double threshold);

// The same build with its results added to what J sum, Ka sum and (unrestricted) Kb sum hold on
// node 0. The Coulomb and exchange matrices are linear in the density: called with the change of
// the densities since a build whose results the sums hold, it gives the build of the new
// densities. Its screen is the change screen of eri_direct.h (the weighted largest elements of
// the change over the six shell-pair blocks, the primitive pairs cut at
// threshold / (8 Qmax 4 Ymax)), which drops the quartets the change does not reach: the sum
// differs from a whole build by about the threshold times the block sizes per dropped quartet.
void sint_fock_direct_add(std::string_view molecule_record, std::string_view basis_record,
                          std::string_view Da, std::string_view Db, std::string_view J_sum,
                          std::string_view Ka_sum, std::string_view Kb_sum,
                          std::string_view estimate_record, eri_counts& counts, int restricted,
                          double threshold);

} // namespace molvane
