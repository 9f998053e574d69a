// molvane input [outputs]: one run on every node of the MPI launcher.
#include "control/dispatch.h"
#include "runtime/startup.h"

int main(int argc, char** argv) {
  molvane::start_run(&argc, &argv);
  molvane::task_dispatch();
  return 0; // the exit handlers close the store, report and finalise
}
