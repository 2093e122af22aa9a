#pragma once
// How the allocator of the launcher's process keeps memory: set once, at the
// start of the process, before its first thread.

namespace tolm::base {

void keep_heap_lean();

// Hands the pages the heaps hold free back to the system.
void return_free_pages();

}  // namespace tolm::base
