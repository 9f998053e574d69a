// The energy engine: energy, gradient or Hessian of the current structure.
#pragma once

namespace molvane {

// Evaluates the structure of the record `Molecule` by the method of the
// record `theory`: derivative 0 energy, 1 gradient, 2 Hessian. Collective;
// leaves `Energy`, `Gradient`, `Hessian`, `Dipole`, `Polariz` and prints one
// energy block.
void engine_evaluate(int derivative);

// The external-program theory "SCRIPT": node 0 writes the structure to
// "z<pid>.in", runs the command of the environment variable "energy" (or
// "energy") as "command < z<pid>.in > z<pid>.out" and reads the energy, the
// gradient and, for second derivatives, the packed Hessian back. Other nodes
// return at once.
void engine_script();

} // namespace molvane
