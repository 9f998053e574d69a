// Process start-up: everything before the task dispatcher runs and the
// exit handlers after it returns.
#pragma once

#include <cstdint>

namespace molvane {

// Installs the handler of the signals that end a run (hang-up, interrupt,
// quit, illegal instruction, abort, floating-point exception, segmentation
// fault, broken pipe, alarm, terminate).
void install_signals();

// Binds the input file to standard input on node 0 and the output file or
// files to standard output. An output file that is the input file (the same
// file under any name) is refused before it is opened.
void open_io_files(const char* input, char** outputs, int count);

void print_banner();
void print_node_names();

// Values of the group "system" as every node uses them.
struct system_options {
  int memory[2] = {128, -1}; // MB on node 0, MB on the other nodes
  int disk = 1;              // scratch files of 1 GiB; <= 0: -disk MB in memory
  char path[1024] = {};      // scratch directory
};

// Reads the group "system", creates the memory pool, opens the record store
// and registers its close as an exit handler.
void read_system_options();

// The whole start-up, in order: the end of a node with its launcher (a
// node started by a process manager gets the terminate signal when its
// parent, the launcher's proxy, dies), message passing, signals, exit
// handlers, input and output files, banner, node names, system options.
void start_run(int* argc, char*** argv);

} // namespace molvane
