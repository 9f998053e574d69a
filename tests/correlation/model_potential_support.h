// The fitted model potential of the tests of the methods on dressed orbitals: the grid options
// of the molecule in the store (defaults) and a VGGA model (n = 1 1 2, p = 0.5 2.0 0.3 0.1)
// whose potential does not vanish, as the record `functional`. Collective; node 0 writes.
#pragma once

namespace molvane::testing {

void fitted_model_records();

} // namespace molvane::testing
