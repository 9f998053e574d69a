// The fatal stop: one message, then every node of the run is aborted.
//
// Nothing in the program returns an error code; a failure prints one message
// and stops all nodes through `mp_stop`. Messages go to standard output; a
// node whose standard output is closed writes them to standard error so that
// they are never lost.
#pragma once

#include <string>

namespace molvane {

// Aborts all nodes with error code 1 (after flushing standard output and
// removing this node's scratch files).
[[noreturn]] void mp_stop();

// True once the fatal stop has begun: the exit handlers then do nothing (the
// exit report is collective and the other nodes are gone).
bool mp_stopping();

// Prints the printf-style message, then makes the fatal stop.
[[noreturn]] void mp_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Collective, for a condition every node has found alike: node 0 prints the message and makes
// the fatal stop, the other nodes stop without printing it again.
[[noreturn]] void mp_fatal_collective(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
[[noreturn]] void mp_fatal_collective(const std::string& message);

// The one stop for a call into a part of the program that this build does
// not have yet: prints " <what> is not available in this build" and makes the
// fatal stop.
[[noreturn]] void unbuilt_stop(const char* what);

// Cleanups run by the fatal stop and by the signal handler before the
// process ends, each once (the store closes its scratch
// files, the external-program theory ends its command and removes its
// exchange files). Each must be async-signal-safe. Adding one already
// present does nothing; at most `mp_max_abort_cleanups` are held.
inline constexpr int mp_max_abort_cleanups = 8;
void mp_add_abort_cleanup(void (*cleanup)());
void mp_remove_abort_cleanup(void (*cleanup)());
void mp_run_abort_cleanup();

// A message put together without the C library, for signal handlers
// (async-signal-safe): text and unsigned numbers are appended, `write`
// writes it at once. Text beyond its 256 characters is dropped.
class mp_safe_text {
public:
  mp_safe_text& operator<<(const char* text);
  mp_safe_text& operator<<(unsigned number);
  void write(int fd) const;
  // The text with a terminator, cut to fit `size` bytes.
  void copy_to(char* out, int size) const;

private:
  char text_[256];
  int size_ = 0;
};

// Called when this node's standard output was sent nowhere: fatal messages
// then also go to standard error.
void mp_note_stdout_silenced();

// For tests only: replaces the abort. The hook must not return (a test hook
// throws); the text of the last fatal message is kept for inspection.
void mp_set_stop_hook(void (*hook)());
const std::string& mp_last_fatal_message();

} // namespace molvane
