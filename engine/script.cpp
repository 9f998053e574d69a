// The external-program theory "SCRIPT".
#include "chem/molecule.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <fcntl.h>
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
// runs: its process group, ended. The group is set before the handled
// signals are let through again, so the handler only reads finished data
// and calls kill, which is async-signal-safe.
std::atomic<pid_t> command_group{0};

script_stand_in test_stand_in = nullptr;

void end_command() {
  const pid_t group = command_group.load();
  if (group > 0) kill(-group, SIGKILL);
}

// A file of the working directory without a name: made nameless where the
// file system can (O_TMPFILE), else created under `name` and unlinked at
// once. It vanishes with the last descriptor, however the run ends (node 0
// killed outright, too).
int nameless_file(const char* name) {
  int fd = -1;
#if defined(O_TMPFILE)
  fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    unlink(name); // a stale file of an earlier process with this id
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) unlink(name);
  }
  if (fd < 0) mp_fatal("\n cannot create the exchange file '%s': %s\n", name, std::strerror(errno));
  return fd;
}

// The exchange files "z<pid>.in" and "z<pid>.out": the names stand in the
// messages, the files themselves have none. The command reads the first as
// its standard input and writes the second as its standard output.
struct exchange_files {
  exchange_files() {
    const int pid = static_cast<int>(getpid());
    std::snprintf(in_name, sizeof in_name, "z%d.in", pid);
    std::snprintf(out_name, sizeof out_name, "z%d.out", pid);
    in_fd = nameless_file(in_name);
    out_fd = nameless_file(out_name);
    mp_add_abort_cleanup(end_command);
  }
  ~exchange_files() {
    close(in_fd);
    close(out_fd);
    mp_remove_abort_cleanup(end_command);
  }
  exchange_files(const exchange_files&) = delete;
  exchange_files& operator=(const exchange_files&) = delete;
  const char* in() const { return in_name; }
  const char* out() const { return out_name; }
  char in_name[32], out_name[32];
  int in_fd = -1, out_fd = -1;
};

void write_input(const exchange_files& files, const molecule& mol, int derivative) {
  std::FILE* f = fdopen(dup(files.in_fd), "w");
  if (!f) mp_fatal("\n cannot write '%s'\n", files.in());
  std::fprintf(f, " %d\n %d %d\n %d\n", derivative, mol.frag_charge[0], mol.frag_mult[0],
               mol.atoms);
  for (int i = 0; i < mol.atoms; ++i)
    std::fprintf(f, " %3d %20.13e %20.13e %20.13e\n", mol.z[i], mol.xyz[3 * i], mol.xyz[3 * i + 1],
                 mol.xyz[3 * i + 2]);
  if (std::fclose(f) != 0) mp_fatal("\n cannot write '%s'\n", files.in());
  // The command reads from the start.
  if (lseek(files.in_fd, 0, SEEK_SET) != 0) mp_fatal("\n cannot write '%s'\n", files.in());
}

// Runs the command line through "/bin/sh -c" and waits for it; true when it
// exits with status 0. The command gets a process group of its own, which
// the fatal stop and the signal handler end. It dies with this process
// however this process ends (killed outright by the launcher, too): the
// shell gets the terminate signal when its parent dies and then kills its
// whole group, the command and whatever the command started. The signals
// that end a run are held back while it starts, so the handler always
// knows its group.
bool run_command(const std::string& command_line, int input_fd, int output_fd) {
  // The line runs in a subshell that the shell waits for, so the shell is
  // free to take the signal (a shell defers traps while a foreground
  // command runs); the status is the line's own. The line end closes a
  // comment the command may hold. The command's standard input comes from
  // descriptor 3, since a list run with "&" reads /dev/null unless
  // redirected explicitly.
  const std::string line = "trap 'kill -KILL 0' TERM; (" + command_line + "\n) <&3 3<&- & wait $!";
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
    sigaction(SIGXFSZ, &default_action, nullptr); // ignored by this program, not by the command
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    constexpr int command_input = 3;
    if (dup2(output_fd, STDOUT_FILENO) < 0) _exit(127);
    if (input_fd == command_input ? fcntl(command_input, F_SETFD, 0) < 0
                                  : dup2(input_fd, command_input) < 0)
      _exit(127);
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
  std::FILE* f = lseek(files.out_fd, 0, SEEK_SET) == 0 ? fdopen(dup(files.out_fd), "r") : nullptr;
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
    write_input(files, *mol, derivative);
  }

  const char* command = std::getenv("energy");
  if (!command || !*command) command = "energy";
  std::fflush(stdout);
  int served = -1;
  if (test_stand_in) {
    // The stand-in opens the nameless files again through these links.
    const std::string in = "/proc/self/fd/" + std::to_string(files.in_fd);
    const std::string out = "/proc/self/fd/" + std::to_string(files.out_fd);
    served = test_stand_in(command, in.c_str(), out.c_str());
  }
  if (served < 0 ? !run_command(command, files.in_fd, files.out_fd) : served != 0)
    mp_fatal("\n command failed\n");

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
