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

// Test programs only: a stand-in for the external command of "SCRIPT",
// which evaluates model surfaces in this process instead of starting one
// per evaluation. It gets the command line and the names of the two
// exchange files and answers as the command would (writing the output
// file): 0 for success, 1 for a failed command, -1 when it does not serve
// this command, which then runs as usual. The program itself never sets
// one.
using script_stand_in = int (*)(const char* command, const char* in_file, const char* out_file);
void engine_set_script_stand_in(script_stand_in stand_in);

} // namespace molvane
