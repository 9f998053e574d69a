/*
 * Prepares the occupied density, hands it to a stored-integral or a density-fitted contraction,
 * and clears up afterwards. Both public functions bracket their work with begin and end, so the
 * density and work records exist on node 0 while the contraction runs.
 */
#include "scf/scf_mag_response.h"

#include "integrals/two_electron/sint_fock.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/ri_transform.h"
#include "scf/scf_blocks.h"
#include "scf/scf_ri_kernels.h"

#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr std::string_view mno = "Vmno", magnetic_mno = "Vhmno";

// The work records and D1 = C_occ C_occ^T.
void begin(const scf_mag_records& r, int na, int n) {
  if (mp_master()) {
    dic_alloc(r.fh, 8 * 3 * packed_size(n));
    dic_alloc(r.y, 8 * 3 * i64{n - na} * na);
    dic_alloc(r.f1, 8 * 3 * packed_size(n));
    dic_alloc(r.d1, 8 * 3 * packed_size(n));
  }
  scf_density(r.d1, {}, r.orbitals, n, na);
}

// Frees in the reverse order of begin and leaves fh, the result, to the caller.
void end(const scf_mag_records& r) {
  if (!mp_master()) return;
  dic_free(r.d1);
  dic_free(r.f1);
  dic_free(r.y);
}

} // namespace

void scf_mag_response_stored(const scf_mag_records& r, int na, int n) {
  begin(r, na, n);
  sint_fock_magnetic(r.fh, r.d1, r.magnetic, n);
  end(r);
}

void scf_mag_response_ri(const scf_mag_records& r, int na, int n) {
  begin(r, na, n);
  scf_ri_coulomb_magnetic(r.fh, r.d1, r.d1, r.index, r.data, r.magnetic_index, r.magnetic_data,
                          r.metric);
  // Both transformed records must exist before the exchange call, which finds them by these names;
  // they are dropped right after it.
  ri_transform_mnn_to_mno(mno, r.index, r.data, r.orbitals, 0, na, 1);
  ri_transform_mnn_to_mno(magnetic_mno, r.magnetic_index, r.magnetic_data, r.orbitals, 0, na, 3);
  scf_ri_exchange_magnetic(r.f1, mno, magnetic_mno, r.metric, na, 3, -1);
  dic_free(magnetic_mno);
  dic_free(mno);
  end(r);
}

} // namespace molvane
