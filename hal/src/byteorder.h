// The byte-order helpers moved to hal/include/HalByteOrder.h, where the GenTL layer reaches them
// too; this header stays for the sources that include it here.
#pragma once

#include "hal/include/HalByteOrder.h"

#include <algorithm>
#include <cstddef>

// Reverses n bytes in place (a field's byte order, on a host of the other order).
inline void SwapByteOrder(uint8_t* bytes, size_t n)
{
    std::reverse(bytes, bytes + n);
}
