// The two steps that prepare every calculation before its task runs.
#pragma once

namespace molvane {

// Reads the groups "control" (and "d2edr2" for numerical derivatives) on
// node 0, applies the rules that tie the keys together and writes the
// control records. Every node calls it; only node 0 does anything.
void setup_read_control();

// Reads the molecule or molecules, the core potentials, the basis sets, the
// atomic data and the option groups in their fixed order. Collective.
void task_setup();

} // namespace molvane
