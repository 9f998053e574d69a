// The two-electron integral step: shell-pair estimates, quartet plan and, on request, every
// node's share of the stored integral record and of the magnetic record.
//
// two_electron_integrals(molecule, basis, estimates, integrals, magnetic, four, storage,
// routine, tau), collective:
//   - timer "integral estimates": Q by eri_pair_estimates (broadcast), the plan over atoms or,
//     when `four` >= 2, or `routine` = 1, `storage` != 2 and either `four` != 0 or the basis is
//     general, over shell groups (unique unless `storage` = 2); node 0 writes Q (S(S+1)/2
//     doubles, no header) to the estimate record;
//   - with an integral record name, timer "Two-Electron Integrals": one writer (eri_writers.h)
//
//       storage  four  general  routine  writer
//       != 2     >= 2  any      any      eri_store_4c (the four-component record)
//       2        0     any      any      eri_store_prim_unfolded
//       != 2     != 0  any      1        eri_store_shell_groups_ls
//       != 2     != 0  any      != 1     eri_store_shells_ls
//       != 2     0     no       any      eri_store_prim
//       != 2     0     yes      1        eri_store_shell_groups
//       != 2     0     yes      != 1     eri_store_shells
//
//     then node 0 prints " %11Ld blocks, %12Ld integrals on node %2d" per node (two or more
//     nodes), the total line and, unless `storage` = 2 or nothing was stored,
//     " sparsity=%3.1lf" (P(P+1)/2 over the stored values, P = N(N+1)/2, N the functions or
//     with `four` >= 2 the spinor functions);
//   - with a magnetic record name, timer "Magnetic Two-Electron Integrals": eri_store_magnetic
//     and the same count lines without the sparsity.
// Empty names stand for "none". Settings that cannot be combined (`storage` = 2 with `four` != 0
// for the integral record; a magnetic record with `four` != 0 or `storage` = 2) and a basis
// with more shells than the record's 16-bit indices hold stop all nodes with a message before
// any work.
//
// Tests: tests/integrals/test_eri_step.cpp (printed lines, timers, records, clashes).
#pragma once

#include <string_view>

namespace molvane {

void two_electron_integrals(std::string_view molecule_record, std::string_view basis_record,
                            std::string_view estimate_record, std::string_view integral_record,
                            std::string_view magnetic_record, int four, int storage, int routine,
                            double tau);

} // namespace molvane
