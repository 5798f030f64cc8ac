// The heap policy of the programs that move bulk data: a relay-sized buffer comes from the heap
// and its pages stay after it is freed, until the heap is released.
#include "core/net/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_SANITIZER_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KX_SANITIZER_MALLOC 1
#endif
#endif

#ifdef __GLIBC__
#include <malloc.h>

namespace {

TEST(Heap, BusyBuffersStayWithTheProcessUntilReleased) {
#ifdef KX_SANITIZER_MALLOC
  GTEST_SKIP() << "the sanitizer's allocator stands in for malloc";
#endif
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
