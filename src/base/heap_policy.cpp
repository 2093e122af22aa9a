#include "base/heap_policy.hpp"

#include <malloc.h>

namespace tolm::base {

void keep_heap_lean() {
  // A page's call and its answer are buffers of up to 48 MiB, made and freed
  // on several threads. glibc raises its mapping threshold once such a buffer
  // is freed, and from then on keeps the later ones in its heaps when freed:
  // fixed, a buffer of a few MiB or more is mapped on its own and goes back to
  // the system as soon as it is freed.
  constexpr int kMappedFrom = 2 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  // Fixing it fixes the size a heap's free top must reach before it goes back
  // as well, at 128 KiB: a buffer of a MiB made and freed for every file a
  // repair writes would go back and fault in again each time. Twice the
  // mapping threshold is where glibc's moving rule would have put it.
  (void)::mallopt(M_TRIM_THRESHOLD, 2 * kMappedFrom);
  // glibc gives threads that allocate at once heaps of their own, up to eight
  // a core, and what is freed in one serves no other: a check's page reads,
  // looks and digests would leave some 4 MiB spread over them. Four keep
  // that away and still let the four files a check reads at once be read
  // without waiting for each other's allocations; two would not.
  constexpr int kHeaps = 4;
  (void)::mallopt(M_ARENA_MAX, kHeaps);
}

void return_free_pages() {
  (void)::malloc_trim(0);
}

}  // namespace tolm::base
