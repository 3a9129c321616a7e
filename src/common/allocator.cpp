#include "common/allocator.hpp"

#include <malloc.h>

namespace vantrel {

void return_large_blocks_to_system() {
    // glibc's starting threshold; setting it at all keeps it there.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace vantrel
