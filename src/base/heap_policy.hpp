#pragma once
// How the allocator of the launcher's process keeps memory: set once, at the
// start of the process, before its first thread.

namespace tolm::base {

void keep_heap_lean();

}  // namespace tolm::base
