#include "scf/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

void guess_four_component() {
  unbuilt_stop("The four-component initial guess");
}
void guess_fragment_centroids() {
  unbuilt_stop("The fragment guess");
}

void scf_ridft_hybrid_direct() {
  unbuilt_stop("The integral-direct RI-DFT SCF (direct=1)");
}

} // namespace molvane
