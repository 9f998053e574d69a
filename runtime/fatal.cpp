#include "runtime/fatal.h"

#include "runtime/mp.h"

#include <mpi.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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
    // The launcher forwards our output asynchronously and drops what it has
    // not forwarded when the abort kills the run: give it a moment, so the
    // message that explains the stop is not lost.
    usleep(300000);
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
