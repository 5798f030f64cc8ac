#include "core/net/heap.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kx::net {

void holdHeapWhileBusy() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void releaseHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace kx::net
