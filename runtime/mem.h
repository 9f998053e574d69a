// The memory pool: one block per node, used as a stack.
//
// Every large work array comes from here. A request takes whole 64-byte
// granules at the top; releasing a block releases every block allocated after
// it. Sizes are 64-bit byte counts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace molvane {

void mem_init(std::int64_t bytes);
// Address of a new block of at least `bytes` bytes, 64-byte aligned. A
// negative size stops the run with "\n mem_alloc(%lld): negative size\n", a
// size the pool cannot hold with "\n we need %ld bytes of memory...\n".
void* mem_alloc(std::int64_t bytes);
// Releases the block at `address` and every block allocated after it.
void mem_free(void* address);
// Bytes a further request can still take.
std::int64_t mem_available();
// Largest pool use so far, in bytes.
std::int64_t mem_high_water();
// Collective: node 0 prints every node's high-water mark.
void mem_usage_report();

// Bytes of `n` elements of `size` bytes, saturated at the 64-bit limit (a
// request the pool refuses); a negative count gives -1 (refused too).
constexpr std::int64_t mem_bytes(std::int64_t n, std::int64_t size) {
  return n < 0 ? -1 : n > INT64_MAX / size ? INT64_MAX : n * size;
}

// A typed pool block released when it goes out of scope. Blocks must be
// released in reverse order, which nested scopes guarantee.
template <class T> class mem_array {
public:
  explicit mem_array(std::int64_t n)
      : data_(static_cast<T*>(mem_alloc(mem_bytes(n, sizeof(T))))), size_(n) {}
  ~mem_array() { mem_free(data_); }
  mem_array(const mem_array&) = delete;
  mem_array& operator=(const mem_array&) = delete;

  T* data() const { return data_; }
  std::int64_t size() const { return size_; }
  T& operator[](std::int64_t i) const { return data_[i]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }

private:
  T* data_;
  std::int64_t size_;
};

} // namespace molvane
