// The heap policy of the programs that move bulk data: a relay-sized buffer comes from the heap
// and its pages stay after it is freed, until the heap is released.
#include "core/net/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#ifdef __GLIBC__
#include <malloc.h>

namespace {

TEST(Heap, BusyBuffersStayWithTheProcessUntilReleased) {
  kx::net::holdHeapWhileBusy();
  const std::size_t mappedBefore = mallinfo2().hblkhd;
  constexpr std::size_t kSize = 1 << 20;
  void* a = std::malloc(kSize);
  ASSERT_NE(a, nullptr);
  std::memset(a, 1, kSize);
  EXPECT_EQ(mallinfo2().hblkhd, mappedBefore) << "a 1 MiB buffer was mapped on its own";
  std::free(a);
  EXPECT_GE(mallinfo2().fordblks, kSize) << "the freed buffer went back to the system at once";
  kx::net::releaseHeap();
  EXPECT_LT(mallinfo2().fordblks, kSize);
}

}  // namespace
#endif
