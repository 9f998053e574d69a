// The arrays of a collective determinant kernel: node 0 works on the caller's array, every
// other node on a pool block of the same length that it releases when the operand goes out of
// scope (operands are released in reverse order of creation, as the pool requires).
#pragma once

#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>

namespace molvane {

class detci_operand {
public:
  // `caller` is used on node 0 only. With `clear` the other nodes' block is set to zero.
  detci_operand(const double* caller, std::int64_t n, bool clear = false) {
    if (mp_master()) {
      data_ = const_cast<double*>(caller);
    } else {
      data_ = static_cast<double*>(mem_alloc(mem_bytes(n, sizeof(double))));
      owned_ = true;
      if (clear) vec_fill(data_, 0.0, n);
    }
  }
  ~detci_operand() {
    if (owned_) mem_free(data_);
  }
  detci_operand(const detci_operand&) = delete;
  detci_operand& operator=(const detci_operand&) = delete;

  double* data() const { return data_; }
  double& operator[](std::int64_t i) const { return data_[i]; }

private:
  double* data_ = nullptr;
  bool owned_ = false;
};

} // namespace molvane
