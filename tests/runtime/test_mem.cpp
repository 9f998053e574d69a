#include "runtime/mem.h"
#include "tests/test_support.h"

#include <cstdint>

namespace molvane {
namespace {

constexpr std::int64_t mb = std::int64_t{1} << 20;

// Each test gets a small pool of its own; the shared one is restored after.
class MemoryPool : public ::testing::Test {
protected:
  void SetUp() override { mem_init(mb); }
  void TearDown() override { mem_init(256 * mb); }
};

std::uintptr_t address(void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

TEST_F(MemoryPool, AvailableAfterStartIsSizeMinusOneGranule) {
  EXPECT_EQ(mem_available(), mb - 64);
}

TEST_F(MemoryPool, BlocksAreWholeAlignedGranules) {
  void* a = mem_alloc(1);
  void* b = mem_alloc(65);
  void* c = mem_alloc(64);
  EXPECT_EQ(address(a) % 64, 0u);
  EXPECT_EQ(address(b) - address(a), 64u);
  EXPECT_EQ(address(c) - address(b), 128u);
  EXPECT_EQ(mem_high_water(), 256);
  mem_free(a);
  EXPECT_EQ(mem_available(), mb - 64);
}

TEST_F(MemoryPool, FillsUpToTheLastGranuleButNotTheEnd) {
  void* first = mem_alloc(64);
  for (int i = 1; i < 16383; ++i) mem_alloc(64);
  EXPECT_EQ(mem_available(), 0);
  EXPECT_FATAL(mem_alloc(64), "\n we need 1048576 bytes of memory...\n");
  mem_free(first);
}

TEST_F(MemoryPool, FreeingABlockFreesTheLaterOnes) {
  void* a = mem_alloc(100);
  void* b = mem_alloc(100);
  mem_alloc(100);
  mem_free(b);
  void* d = mem_alloc(10);
  EXPECT_EQ(d, b);
  mem_free(a);
  EXPECT_EQ(mem_high_water(), 3 * 128);
}

TEST_F(MemoryPool, ZeroByteBlocksShareAnAddress) {
  void* z1 = mem_alloc(0);
  void* z2 = mem_alloc(0);
  void* z3 = mem_alloc(0);
  void* a = mem_alloc(64);
  EXPECT_EQ(z1, z2);
  EXPECT_EQ(z2, z3);
  EXPECT_EQ(z3, a);
  // The most recent block at that address goes, with its successors only.
  mem_free(a);
  EXPECT_EQ(mem_alloc(64), a);
  mem_free(z1);
  EXPECT_EQ(mem_available(), mb - 64);
}

// A size that went negative or past the 64-bit range in the caller's
// arithmetic is refused; it never becomes a block the caller fills past the
// pool.
TEST_F(MemoryPool, NegativeAndHugeRequestsAreRefused) {
  struct request_case {
    std::int64_t bytes;
    const char* message;
  };
  const request_case cases[] = {
      {-1, "\n mem_alloc(-1): negative size\n"},
      {-63, "\n mem_alloc(-63): negative size\n"}, // rounds up to no bytes
      {INT64_MIN, "\n mem_alloc(-9223372036854775808): negative size\n"},
      {INT64_MAX, "\n we need 9223372036854775807 bytes of memory...\n"},
      {INT64_MAX - 62, "\n we need 9223372036854775807 bytes of memory...\n"},
      {mb, "\n we need 1048640 bytes of memory...\n"},
  };
  void* first = mem_alloc(64);
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_FATAL(mem_alloc(c.bytes), c.message);
  }
  // A typed array whose byte count would overflow is refused too.
  EXPECT_FATAL(mem_array<double>(INT64_MAX / 4),
               "\n we need 9223372036854775807 bytes of memory...\n");
  EXPECT_FATAL(mem_array<double>(-2), "\n mem_alloc(-1): negative size\n");
  // The refusals took nothing.
  EXPECT_EQ(mem_available(), mb - 128);
  mem_free(first);
}

TEST_F(MemoryPool, FreeingAnUnknownAddressStops) {
  char* a = static_cast<char*>(mem_alloc(128));
  EXPECT_FATAL(mem_free(a + 64), "\n freemem...");
  mem_free(a);
}

TEST_F(MemoryPool, ScopedArrayReleasesItsBlock) {
  {
    mem_array<double> x(1000);
    x[999] = 1.0;
    EXPECT_GE(mem_high_water(), 8000);
  }
  EXPECT_EQ(mem_available(), mb - 64);
}

TEST(MemoryPoolSize, PoolsOfTwoGigabytesAndMoreWork) {
  // Sizes are 64-bit: a pool beyond 2^31 bytes is addressable (the memory is
  // only touched where it is used).
  mem_init(3 * 1024 * mb);
  EXPECT_EQ(mem_available(), 3 * 1024 * mb - 64);
  char* p = static_cast<char*>(mem_alloc(std::int64_t{2500} * mb));
  p[std::int64_t{2500} * mb - 1] = 1;
  mem_free(p);
  mem_init(256 * mb);
}

} // namespace
} // namespace molvane
