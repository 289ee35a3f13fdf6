#pragma once
// Freed memory handed back to the system. glibc keeps what a burst freed in its arenas for reuse,
// so the resident size stays at the burst's peak; an idle service should show its idle size.

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator replaces glibc's, so malloc_trim has nothing to trim there.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace quenlor {

// Walks every free page of the heap: call it once work has quietened, not on a busy path.
inline void releaseFreeMemory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
}

}  // namespace quenlor
