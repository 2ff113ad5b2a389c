// The byte-order helpers moved to hal/include/HalByteOrder.h, where the GenTL layer reaches them
// too; this header stays for the sources that include it here.
#pragma once

#include "hal/include/HalByteOrder.h"
