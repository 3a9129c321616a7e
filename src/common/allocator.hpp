#pragma once
// The process's allocator policy, set once at start.

namespace vantrel {

// Large blocks (an answer from the server of up to 16 MiB, its decoded text, the
// page's copy of it) are mapped on their own and handed back to the system when
// freed. glibc's default raises its mapping threshold to the size of each such block
// freed, up to 32 MiB, so that the next ones come from the arena of whichever pool
// thread asks, and every arena keeps what it once held: the process grew by some
// 30 MB with each large answer.
void return_large_blocks_to_system();

}  // namespace vantrel
