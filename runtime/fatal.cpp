#include "runtime/fatal.h"

#include "runtime/mp.h"

#include <mpi.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace molvane {
namespace {

// Read by the signal handler: lock-free atomics, never a container.
using cleanup_function = void (*)();
std::atomic<cleanup_function> abort_cleanups[mp_max_abort_cleanups];
static_assert(std::atomic<cleanup_function>::is_always_lock_free);
void (*stop_hook)() = nullptr;
std::string last_message;
bool stdout_silenced = false;
bool stopping = false;

// Bytes written to `fd` that its reader has not taken yet; -1 where that cannot be told (not a
// pipe).
int unread_bytes(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return -1;
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 ? unread : -1;
}

// The launcher forwards our output asynchronously and drops what it has not taken when the abort
// kills the run. What it has read from the pipes of standard output and error it forwards before
// it handles the abort, which comes later: wait until both pipes are empty (at most a few
// seconds, for a reader that has stopped reading), else, for output that is no pipe, a moment.
// The other nodes also wait that moment at least: in a stop of every node, node 0, whose
// message explains it, ends the run.
void wait_for_output_taken() {
  constexpr long step_ns = 1000000;
  constexpr int moment_steps = 300, longest_steps = 3000;
  const bool pipes = unread_bytes(STDOUT_FILENO) >= 0 && unread_bytes(STDERR_FILENO) >= 0;
  for (int step = 0; step < longest_steps; ++step) {
    const bool taken =
        pipes && unread_bytes(STDOUT_FILENO) == 0 && unread_bytes(STDERR_FILENO) == 0;
    if (taken && (mp_master() || step >= moment_steps)) return;
    if (!pipes && step >= moment_steps) return;
    const timespec pause{0, step_ns};
    nanosleep(&pause, nullptr);
  }
}

} // namespace

void mp_add_abort_cleanup(void (*cleanup)()) {
  for (const auto& slot : abort_cleanups)
    if (slot.load() == cleanup) return;
  for (auto& slot : abort_cleanups) {
    if (slot.load() == nullptr) {
      slot.store(cleanup);
      return;
    }
  }
  mp_fatal("\n more than %d abort cleanups\n", mp_max_abort_cleanups);
}

void mp_remove_abort_cleanup(void (*cleanup)()) {
  for (auto& slot : abort_cleanups)
    if (slot.load() == cleanup) slot.store(nullptr);
}

void mp_run_abort_cleanup() {
  for (const auto& slot : abort_cleanups)
    if (const cleanup_function cleanup = slot.load()) cleanup();
}

mp_safe_text& mp_safe_text::operator<<(const char* text) {
  for (; *text && size_ < static_cast<int>(sizeof text_); ++text) text_[size_++] = *text;
  return *this;
}

mp_safe_text& mp_safe_text::operator<<(unsigned number) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number);
  while (n > 0 && size_ < static_cast<int>(sizeof text_)) text_[size_++] = digits[--n];
  return *this;
}

void mp_safe_text::write(int fd) const {
  for (int done = 0; done < size_;) {
    const ssize_t n = ::write(fd, text_ + done, static_cast<std::size_t>(size_ - done));
    if (n <= 0) return;
    done += static_cast<int>(n);
  }
}

void mp_safe_text::copy_to(char* out, int size) const {
  const int n = std::min(size_, size - 1);
  for (int i = 0; i < n; ++i) out[i] = text_[i];
  out[n] = 0;
}

void mp_note_stdout_silenced() {
  stdout_silenced = true;
}

void mp_set_stop_hook(void (*hook)()) {
  stop_hook = hook;
}
const std::string& mp_last_fatal_message() {
  return last_message;
}

bool mp_stopping() {
  return stopping;
}

void mp_stop() {
  stopping = true;
  std::fflush(stdout);
  std::fflush(stderr);
  mp_run_abort_cleanup();
  if (stop_hook) {
    stopping = false; // a test goes on after its stop
    stop_hook();
    std::abort(); // a stop hook must not return
  }
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  if (initialized && !finalized) {
    wait_for_output_taken();
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  _exit(1);
}

namespace {

std::string formatted(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> text(static_cast<std::size_t>(n > 0 ? n : 0) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return text.data();
}

} // namespace

void mp_fatal_collective(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatted(format, args);
  va_end(args);
  if (mp_master()) mp_fatal("%s", text.c_str());
  mp_stop();
}

void mp_fatal_collective(const std::string& message) {
  mp_fatal_collective("%s", message.c_str());
}

void mp_fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatted(format, args);
  va_end(args);
  last_message.assign(text);

  std::fputs(text.data(), stdout);
  std::fflush(stdout);
  // A node that prints nowhere must still show why the run stopped.
  if (stdout_silenced) std::fputs(text.data(), stderr);
  mp_stop();
}

void unbuilt_stop(const char* what) {
  mp_fatal("\n %s is not available in this build\n", what);
}

} // namespace molvane
