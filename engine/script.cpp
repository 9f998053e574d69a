// The external-program theory "SCRIPT".
#include "chem/molecule.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace molvane {
namespace {

// What the fatal stop and the signal handler must undo while the command
// runs: its process group, ended, and both exchange files, removed. The
// names are written before the cleanup is registered and the command's
// group is set before the handled signals are let through again, so the
// handler only reads finished data and calls kill and unlink, both
// async-signal-safe.
char in_name[32];
char out_name[32];
std::atomic<pid_t> command_group{0};

script_stand_in test_stand_in = nullptr;

void end_command_and_remove_files() {
  const pid_t group = command_group.load();
  if (group > 0) kill(-group, SIGKILL);
  unlink(in_name);
  unlink(out_name);
}

// The exchange files "z<pid>.in" and "z<pid>.out" in the working directory,
// removed however the run ends.
struct exchange_files {
  exchange_files() {
    const int pid = static_cast<int>(getpid());
    std::snprintf(in_name, sizeof in_name, "z%d.in", pid);
    std::snprintf(out_name, sizeof out_name, "z%d.out", pid);
    mp_add_abort_cleanup(end_command_and_remove_files);
  }
  ~exchange_files() {
    unlink(in_name);
    unlink(out_name);
    mp_remove_abort_cleanup(end_command_and_remove_files);
  }
  exchange_files(const exchange_files&) = delete;
  exchange_files& operator=(const exchange_files&) = delete;
  const char* in() const { return in_name; }
  const char* out() const { return out_name; }
};

void write_input(const exchange_files& files, const molecule& mol, int derivative) {
  std::FILE* f = std::fopen(files.in(), "w");
  if (!f) mp_fatal("\n cannot write '%s'\n", files.in());
  std::fprintf(f, " %d\n %d %d\n %d\n", derivative, mol.frag_charge[0], mol.frag_mult[0],
               mol.atoms);
  for (int i = 0; i < mol.atoms; ++i)
    std::fprintf(f, " %3d %20.13e %20.13e %20.13e\n", mol.z[i], mol.xyz[3 * i], mol.xyz[3 * i + 1],
                 mol.xyz[3 * i + 2]);
  if (std::fclose(f) != 0) mp_fatal("\n cannot write '%s'\n", files.in());
}

// Runs the command line through "/bin/sh -c" and waits for it; true when it
// exits with status 0. The command gets a process group of its own, which
// the fatal stop and the signal handler end. It dies with this process
// however this process ends (killed outright by the launcher, too): the
// shell gets the terminate signal when its parent dies and then kills its
// whole group, the command and whatever the command started. The signals
// that end a run are held back while it starts, so the handler always
// knows its group.
bool run_command(const std::string& command_line) {
  // The line runs in a subshell that the shell waits for, so the shell is
  // free to take the signal (a shell defers traps while a foreground
  // command runs); the status is the line's own. The line end closes a
  // comment the command may hold.
  const std::string line = "trap 'kill -KILL 0' TERM; (" + command_line + "\n) & wait $!";
  static constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM};
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int s : ending_signals) sigaddset(&ending, s);
  char sh[] = "sh", dash_c[] = "-c";
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  char* const argv[] = {sh, dash_c, text.data(), nullptr};
  const pid_t parent = getpid();

  sigprocmask(SIG_BLOCK, &ending, &previous);
  // The child shares this process's memory until it runs the shell, so it
  // only makes system calls: the default actions of the handled signals,
  // the unblocked mask, the parent-death signal, then the shell.
  const pid_t child = vfork();
  if (child == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int s : ending_signals) sigaction(s, &default_action, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execve("/bin/sh", argv, environ);
    _exit(127);
  }
  if (child > 0) {
    setpgid(child, child); // at once, whichever of the two runs first
    command_group.store(child);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return false;

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  command_group.store(0);
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads `count` numbers; a missing or short file is an error, never zeros,
// and so is a value that is not a finite number ("nan", "inf", 1e999).
std::vector<double> read_numbers(const exchange_files& files, std::size_t count) {
  // No number of a result needs more characters than this.
  constexpr std::size_t longest = 4096;
  std::FILE* f = std::fopen(files.out(), "r");
  if (!f) mp_fatal("\n no output file '%s' from the command\n", files.out());
  std::vector<double> values(count);
  std::size_t got = 0;
  std::string token;
  while (got < count) {
    // The next blank-separated word.
    token.clear();
    int c = std::getc(f);
    while (c != EOF && std::isspace(c)) c = std::getc(f);
    bool overlong = false;
    for (; c != EOF && !std::isspace(c); c = std::getc(f)) {
      if (token.size() < longest)
        token.push_back(static_cast<char>(c));
      else
        overlong = true;
    }
    if (token.empty()) break;
    char* end = nullptr;
    const double v = std::strtod(token.c_str(), &end);
    if (end == token.c_str() || *end != '\0') break; // not a number: the file ends here
    if (overlong || !std::isfinite(v)) {
      std::fclose(f);
      mp_fatal("\n command failed: number %zu of '%s' is not a finite number: %.40s%s\n", got + 1,
               files.out(), token.c_str(), token.size() > 40 ? "..." : "");
    }
    values[got++] = v;
  }
  std::fclose(f);
  if (got < count)
    mp_fatal("\n '%s' holds %zu of the %zu numbers expected\n", files.out(), got, count);
  return values;
}

} // namespace

void engine_set_script_stand_in(script_stand_in stand_in) {
  test_stand_in = stand_in;
}

void engine_script() {
  if (!mp_master()) return;
  const int derivative = dic_get(rec::derivative);
  const exchange_files files;
  int atoms = 0;
  {
    const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
    atoms = mol->atoms;
    // A stale or foreign output file must never be read as our result.
    std::remove(files.out());
    write_input(files, *mol, derivative);
  }

  const char* command = std::getenv("energy");
  if (!command || !*command) command = "energy";
  const std::string line = std::string(command) + " < " + files.in() + " > " + files.out();
  std::fflush(stdout);
  const int served = test_stand_in ? test_stand_in(command, files.in(), files.out()) : -1;
  if (served < 0 ? !run_command(line) : served != 0) mp_fatal("\n command failed\n");

  const std::size_t n = 3 * static_cast<std::size_t>(atoms);
  const std::size_t hessian = derivative == 2 ? n * (n + 1) / 2 : 0;
  const std::vector<double> values = read_numbers(files, 1 + n + hessian);
  dic_put(rec::energy, values[0]);
  dic_put_array(rec::gradient, std::span<const double>(values.data() + 1, n));
  if (derivative == 2)
    dic_put_array(rec::hessian, std::span<const double>(values.data() + 1 + n, hessian));
  std::printf("\n\n Energy=%16.10lf\n\n", values[0]);
  std::fflush(stdout);
}

} // namespace molvane
