// Memory that is about to be written at a high rate (stream buffers): its pages faulted in ahead,
// so that the first image written into it takes no page fault on the way.
#pragma once

#include <cstddef>

namespace tess::platform {

// Faults the pages of [data, data + size) in, writable, without changing what they hold:
// madvise(MADV_POPULATE_WRITE) where the kernel has it; else, when `owned` (memory this library
// allocated, which nobody else touches yet), a read and write-back of one byte per page. False
// when neither was done (another user's memory on an older kernel, or memory that cannot be
// written).
bool PrefaultForWriting(void* data, size_t size, bool owned);

}  // namespace tess::platform
