// Three-index integrals half-transformed to a set of orbitals: the (m|no) record from the stored
// (m|nn) records (integrals/two_electron/ri3c_store.h).
//
// (m|no) record, in this node's store, written in sequence:
//   the index record's header copied unchanged (2S + F + 5 int32);
//   per own shell, in the index record's order: nf and the F slots of its fitting-shell list
//   (F + 1 int32, as in the index row), then per own function (ncomp per function for records of
//   ncomp components) one b x L array of doubles, element (orbital o, listed fitting function
//   m) at o L + m, L the functions of the listed fitting shells.
// It is allocated with 8 (F + 2S + Nown (ncomp b Nfit + F + 1)) + 40 bytes (Nown the functions
// of the own shells), a bound for any fit lists; an existing record must have exactly that size.
//
// ri_transform_mnn_to_mno(out, index, data, U, f, b, ncomp): (m|j o) = sum_p (m|j p) U[f + o][p]
// over the partner functions p of each block (U the orbital record: orbital k at k N; rows f ..
// f + b - 1 read on node 0 and broadcast). Collective (that broadcast is its only message);
// prints nothing and starts no timer (the callers time it).
//
// Tests: tests/scf/test_scf_ri_kernels.cpp (against the dense contraction of the in-core
// three-index integrals, 1 to 3 processes, a node without blocks).
#pragma once

#include <cstdint>
#include <string_view>

namespace molvane {

std::int64_t ri_mno_record_bytes(int S, int F, int nfit, std::int64_t nown, int b, int ncomp);

void ri_transform_mnn_to_mno(std::string_view out, std::string_view index, std::string_view data,
                             std::string_view orbitals, int first, int count, int ncomp);

} // namespace molvane
