// The energy engine: energy, gradient or Hessian of the current structure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace molvane {

// Evaluates the structure of the record `Molecule` by the method of the
// record `theory`: derivative 0 energy, 1 gradient, 2 Hessian. Collective;
// leaves `Energy`, `Gradient`, `Hessian`, `Dipole`, `Polariz` and prints one
// energy block.
//
// Second derivatives are analytic where the theory has them
// (`engine_has_analytic_hessian`) and `num_nd` is 0; otherwise they are
// central (`num_nd` 2) or forward (`num_nd` 1) differences of analytic
// gradients with the step `num_dx`, each gradient converged to
// `engine_fd_convergence`, the Hessian symmetrised and `DipoleX` taken from
// the dipoles. `num_nd` 0 on a theory without analytic second derivatives
// stops before any SCF, naming derivative=numeric.
void engine_evaluate(int derivative);

// True when the theory gives analytic second derivatives in this build: the
// force field (MM) and the external program (SCRIPT) do; every other theory
// takes them by finite differences of analytic gradients.
bool engine_has_analytic_hessian(std::string_view theory, int four);

// The orbital-gradient threshold of the SCF whose gradients a finite
// difference differentiates (or the set-up's, when tighter): a gradient error
// e becomes a Hessian error e/h, and 1e-6 would move frequencies by 1 cm-1.
inline constexpr double engine_fd_convergence = 1e-9;

// Node 0, while the object lives: the record `convergence` tightened to at
// most `engine_fd_convergence` and the value printed; restored at the end.
// Nothing happens for theories without an SCF (no `convergence` record).
struct engine_fd_scf_convergence {
  engine_fd_scf_convergence();
  ~engine_fd_scf_convergence();
  engine_fd_scf_convergence(const engine_fd_scf_convergence&) = delete;
  engine_fd_scf_convergence& operator=(const engine_fd_scf_convergence&) = delete;

private:
  bool tightened_ = false;
  double saved_[2] = {0, 0};
};

// Adds coordinate j's gradient difference plus - minus to the packed lower
// triangle: slot (i, j) gathers component i (a diagonal slot twice), so that
// after all columns each slot holds the sum of its two one-sided estimates;
// dividing by 2 * span (span = 2h central, h forward) gives the symmetric
// finite-difference Hessian.
void engine_fd_add_column(std::span<double> hessian, std::int64_t j, std::span<const double> plus,
                          std::span<const double> minus);

// The external-program theory "SCRIPT": node 0 writes the structure to the
// exchange file "z<pid>.in", runs the command of the environment variable
// "energy" (or "energy") with that file as its standard input and
// "z<pid>.out" as its standard output, and reads the energy, the gradient
// and, for second derivatives, the packed Hessian back. The exchange files
// have no name in the directory (the names stand in the messages), so they
// vanish with the run however it ends. Other nodes return at once.
void engine_script();

// Test programs only: a stand-in for the external command of "SCRIPT",
// which evaluates model surfaces in this process instead of starting one
// per evaluation. It gets the command line and paths that open the two
// exchange files ("/proc/self/fd/<n>") and answers as the command would
// (writing the output file): 0 for success, 1 for a failed command, -1 when it does not serve
// this command, which then runs as usual. The program itself never sets
// one.
using script_stand_in = int (*)(const char* command, const char* in_file, const char* out_file);
void engine_set_script_stand_in(script_stand_in stand_in);

} // namespace molvane
