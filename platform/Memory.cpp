#include "platform/Memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace tess::platform {

bool PrefaultForWriting(void* data, size_t size, bool owned)
{
    if (data == nullptr || size == 0)
        return false;
    const long pageSize = sysconf(_SC_PAGESIZE);
    const uintptr_t page = pageSize > 0 ? static_cast<uintptr_t>(pageSize) : 4096;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    // Whole pages: the first and the last may hold other data too, which populating leaves as it is.
    const uintptr_t first = begin & ~(page - 1);
    const uintptr_t end = (begin + size + page - 1) & ~(page - 1);
    if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0)
        return true;
    if (!owned)
        return false;
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(data);
    for (size_t at = 0; at < size; at += page)
        bytes[at] = bytes[at];
    bytes[size - 1] = bytes[size - 1];
    return true;
}

}  // namespace tess::platform
