#pragma once
// Freed memory handed back to the system. glibc keeps what a burst freed in its arenas for reuse,
// so the resident size stays at the burst's peak; an idle service should show its idle size.

#include <malloc.h>

namespace quenlor {

// Walks every free page of the heap: call it once work has quietened, not on a busy path.
inline void releaseFreeMemory() {
  ::malloc_trim(0);
}

}  // namespace quenlor
