#include "runtime/startup.h"

#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace molvane {
namespace {

constexpr const char* product_version = "0.1.0";
constexpr const char* product_date = "13 Dec 2026";
// Everything every node sees of the scratch path, terminator included.
constexpr std::size_t path_broadcast = 128;

// Runs asynchronously to the interrupted code, so it only uses
// async-signal-safe calls: it writes its message, removes the scratch files
// and ends the process. It never enters a collective step, so a node that
// dies cannot leave the others waiting; the launcher ends them.
void signal_message(int signal) {
  (mp_safe_text() << "\n  process " << static_cast<unsigned>(mp_node()) << " received signal "
                  << static_cast<unsigned>(signal) << "\n")
      .write(STDOUT_FILENO);
  mp_run_abort_cleanup();
  // The launcher kills what is left of a run once one node has ended: the
  // other nodes give node 0 a moment to finish its own clean-up (its
  // external command and exchange files) before they end.
  if (!mp_master()) {
    timespec pause{0, 500000000};
    nanosleep(&pause, nullptr);
  }
  _exit(1);
}

// Exit handlers. After the fatal stop (whose abort may run them) they do
// nothing: the exit report is collective and must not wait for nodes that
// are already gone.
void exit_mp_finalize() {
  if (!mp_stopping()) mp_finalize();
}
void exit_final_report() {
  if (!mp_stopping()) final_report();
}
void exit_dic_close() {
  dic_close();
}

// True when a process manager started this process (MPICH's Hydra and the
// PMI-2 and PMIx launchers set these variables in every node's
// environment).
bool started_by_launcher() {
  for (const char* name : {"PMI_RANK", "PMI_FD", "PMI_PORT", "PMIX_RANK"})
    if (std::getenv(name)) return true;
  return false;
}

// A node started by a launcher ends with its parent, the launcher's proxy
// on this host (Hydra's hydra_pmi_proxy): however the launcher goes, no
// node lives on orphaned, spinning in a collective step for ever. The
// terminate signal lets the handler remove scratch and exchange files. A
// run started without a launcher may outlive its shell, as any program.
void end_with_launcher(pid_t parent) {
#if defined(__linux__)
  if (!started_by_launcher()) return;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have gone before the signal was asked for (a launcher's
  // proxy is never process 1).
  if (getppid() != parent || parent == 1) raise(SIGTERM);
#else
  (void)parent;
#endif
}

// True when both names exist and lead to one file (a link or another path
// to it, too).
bool same_file(const char* a, const char* b) {
  struct stat sa = {}, sb = {};
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string current_date() {
  const std::time_t now = std::time(nullptr);
  return std::ctime(&now); // 24 characters and a line end
}

} // namespace

void install_signals() {
  for (int s :
       {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGPIPE, SIGALRM, SIGTERM})
    std::signal(s, signal_message);
  // A write past the file-size limit (ulimit -f) then fails with EFBIG, and
  // the writer reports it with the file instead of the process dying
  // without a word.
  std::signal(SIGXFSZ, SIG_IGN);
}

void open_io_files(const char* input, char** outputs, int count) {
  const node_context& c = mp_context();
  if (c.master) {
    if (!input) mp_stop();
    if (!std::freopen(input, "r", stdin)) {
      std::fprintf(stderr, " Cannot open input file '%s'.\n", input);
      mp_stop();
    }
  } else {
    // Standard input is closed on the other nodes; /dev/null keeps the
    // descriptor taken so no scratch file can land on it.
    std::freopen("/dev/null", "r", stdin);
  }
  if (count < 1) return;
  const char* name = nullptr;
  if (count == c.nodes)
    name = outputs[c.node];
  else if (c.master)
    name = outputs[0];
  if (name) {
    // Opening the report truncates it: never when it is the input itself.
    if (input && same_file(input, name)) {
      std::fprintf(stderr, "%d: output file '%s' is the input file\n", c.node, name);
      mp_stop();
    }
    if (!std::freopen(name, "w", stdout)) {
      std::fprintf(stderr, "%d: output file '%s'?\n", c.node, name);
      mp_stop();
    }
  } else {
    std::freopen("/dev/null", "w", stdout);
    mp_note_stdout_silenced();
  }
}

void print_banner() {
  if (!mp_master()) return;
  std::printf(" Molvane %s (%s)\n", product_version, product_date);
  std::printf(" quantum chemistry for molecules in a Gaussian basis\n\n");
  std::printf(" date: %s\n", current_date().c_str());
  if (mp_nodes() > 1) std::printf(" parallel execution on %2d processors\n", mp_nodes());
  std::fflush(stdout);
}

void print_node_names() {
  for (int i = 0; i < mp_nodes(); ++i) {
    char host[256] = {};
    if (mp_node() == i) {
      gethostname(host, sizeof host - 1);
      if (i != 0) mp(host, sizeof host, mp_byte, 0, 's');
    }
    if (mp_master()) {
      if (i != 0) mp(host, sizeof host, mp_byte, i, 'r');
      host[sizeof host - 1] = 0;
      std::printf(" node %2d: '%s'\n", i, host);
      std::fflush(stdout);
    }
  }
}

void read_system_options() {
  system_options options;
  int disk_given = 1;
  if (mp_master()) {
    const grp_key keys[] = {
        {"memory", grp_int, 2, options.memory},
        {"disk", grp_int, 1, &options.disk},
        {"path", grp_string, sizeof options.path, options.path},
    };
    grp_read(stdin, "system", keys);
    // Without a disk key the limit follows the free space (below): the
    // group is read once more with another default to tell.
    const int read_disk = options.disk;
    options.disk = 2;
    grp_read(stdin, "system", keys);
    disk_given = options.disk == read_disk ? 1 : 0;
    options.disk = read_disk;
    if (std::strlen(options.path) >= path_broadcast)
      mp_fatal("*** error in '$system' : path longer than %zu characters\n", path_broadcast - 1);
    // The pool size is a 64-bit byte count; refuse what no node can have.
    constexpr int max_megabytes = 1 << 20;
    if (options.memory[0] < 1 || options.memory[0] > max_megabytes ||
        options.memory[1] > max_megabytes)
      mp_fatal("*** error in '$system' : memory=%d,%d MB is out of range\n", options.memory[0],
               options.memory[1]);
    // An in-memory store takes -disk MB (the count of scratch files is
    // checked when they are opened).
    if (options.disk < -max_megabytes)
      mp_fatal("*** error in '$system' : disk=%d is out of range\n", options.disk);
    // Every directory of a ':'-separated list must be named: an empty one
    // would put the scratch files in the root directory.
    const std::string_view path = options.path;
    if (path.find(':') != std::string_view::npos &&
        (path.front() == ':' || path.back() == ':' || path.find("::") != std::string_view::npos))
      mp_fatal("*** error in '$system' : empty directory in path '%s'\n", options.path);
  }
  mp(options.memory, 2, mp_int, 0, 'b');
  mp(&options.disk, 1, mp_int, 0, 'b');
  mp(&disk_given, 1, mp_int, 0, 'b');
  mp(options.path, path_broadcast, mp_byte, 0, 'b');
  options.path[path_broadcast - 1] = 0;
  if (options.memory[1] <= 0) options.memory[1] = options.memory[0];

  if (options.path[0] == 0) {
    const char* tmpdir = std::getenv("TMPDIR");
    if (!tmpdir || !*tmpdir) tmpdir = "/tmp";
    if (std::strlen(tmpdir) >= path_broadcast)
      mp_fatal("%d: TMPDIR longer than %zu characters\n", mp_node(), path_broadcast - 1);
    std::strcpy(options.path, tmpdir);
  }

  // Without a limit in the input a node may fill its share of the free
  // space of its scratch file system (at least 1 GB), so that a molecule
  // whose integrals fit on the machine is not stopped by a default.
  if (!disk_given)
    options.disk = static_cast<int>(
        dic_files_for_free_space(dic_node_directory(options.path), mp_nodes_on_host()));

  if (mp_master()) {
    std::printf("\n System options:\n");
    if (options.disk > 0)
      std::printf(" Memory: %d (%d) MB\n Disk:   %d GB '%s'\n\n", options.memory[0],
                  options.memory[1], options.disk, options.path);
    else
      std::printf(" Memory: %d (%d) MB + %d MB\n", options.memory[0], options.memory[1],
                  -options.disk);
    std::fflush(stdout);
  }
  const int megabytes = mp_master() ? options.memory[0] : options.memory[1];
  mem_init(std::int64_t{megabytes} << 20);
  dic_open(options.path, options.disk);
  std::atexit(exit_dic_close);
}

void start_run(int* argc, char*** argv) {
  end_with_launcher(getppid());
  mp_init(argc, argv);
  install_signals();
  // Exit handlers run in the opposite order: store, report, message passing.
  std::atexit(exit_mp_finalize);
  std::atexit(exit_final_report);
  open_io_files(*argc > 1 ? (*argv)[1] : nullptr, *argv + 2, *argc - 2);
  print_banner();
  print_node_names();
  read_system_options();
}

} // namespace molvane
