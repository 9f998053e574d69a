// Helpers for tests of code that ends in the fatal stop.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace molvane::testing {

// Thrown by the test stop hook in place of aborting the run.
struct fatal_stop {
  std::string message;
};

// Installs the throwing stop hook (done by the shared test main).
void install_fatal_hook();

} // namespace molvane::testing

// Runs `statement`, expects it to end in the fatal stop and the stop's
// message to contain `text`.
#define EXPECT_FATAL(statement, text)                                                              \
  do {                                                                                             \
    bool stopped_ = false;                                                                         \
    try {                                                                                          \
      statement;                                                                                   \
    } catch (const ::molvane::testing::fatal_stop& stop_) {                                        \
      stopped_ = true;                                                                             \
      EXPECT_NE(stop_.message.find(text), std::string::npos)                                       \
          << "message was: [" << stop_.message << "]";                                             \
    }                                                                                              \
    EXPECT_TRUE(stopped_) << "expected a fatal stop: " #statement;                                 \
  } while (0)
