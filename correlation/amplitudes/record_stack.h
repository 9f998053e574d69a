// Records created in order and freed newest first when the stack goes out of scope (the store
// frees only its latest record): the work records of the drivers and the front end.
#pragma once

#include "correlation/records/dist_record.h"
#include "runtime/dic.h"

#include <string>
#include <string_view>
#include <vector>

namespace molvane {

class record_stack {
public:
  record_stack() = default;
  record_stack(const record_stack&) = delete;
  record_stack& operator=(const record_stack&) = delete;
  ~record_stack() {
    for (auto n = names_.rbegin(); n != names_.rend(); ++n) dic_free(*n);
  }
  // alloc_dist_record(name, P, Q, B, R, K), collective.
  void add(std::string_view name, int P, int Q, int B, int R, int K = 1) {
    alloc_dist_record(name, P, Q, B, R, K);
    names_.emplace_back(name);
  }

private:
  std::vector<std::string> names_;
};

} // namespace molvane
