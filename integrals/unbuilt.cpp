#include "integrals/unbuilt.h"

#include "runtime/fatal.h"

namespace molvane {

// None at present.

} // namespace molvane
