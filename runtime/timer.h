// Named timers and the exit report.
//
// A timer measures, over all nodes, each node's CPU time, their total and the
// wall time, for the current section (since its last reset) and for the
// whole run. Timer calls are collective: every node makes the same calls in
// the same order. Every node keeps its own times; they are summed onto node 0,
// which prints, when a value or a line is asked for.
#pragma once

#include <span>
#include <string_view>

namespace molvane {

// Operations: '-' start (after a barrier), '+' stop, '0' reset the section,
// 't' value, 'r' value and the section's report line (when not zero).
// Returns on node 0 the section's CPU time summed over the nodes, 0 elsewhere.
double timer(std::string_view name, char op);

// Starts (after one barrier) or stops every timer of `names` at one reading of the clocks, like
// `timer`'s '-' and '+' but without a value, so without a message beyond the barrier: for steps
// that run many times.
void timers_start(std::span<const std::string_view> names);
void timers_stop(std::span<const std::string_view> names);

// Collective: node 0 prints every timer's run total, in order of creation.
void timer_report_all();

// The exit report: pool, store and message-passing usage, CPU and wall
// times, every timer. Collective.
void final_report();

// A titled step (collective): its timer reset and started, `body` run, the timer stopped and its
// section reported.
template <class F> void timer_titled_step(std::string_view title, F&& body) {
  timer(title, '0');
  timers_start({&title, 1});
  body();
  timers_stop({&title, 1});
  timer(title, 'r');
}

// Scoped timer: starts on construction, stops on destruction.
class timed_step {
public:
  explicit timed_step(std::string_view name) : name_(name) { timers_start({&name_, 1}); }
  ~timed_step() { timers_stop({&name_, 1}); }
  timed_step(const timed_step&) = delete;
  timed_step& operator=(const timed_step&) = delete;

private:
  std::string_view name_;
};

} // namespace molvane
