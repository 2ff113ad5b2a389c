// HAL status to GenTL error code (and back).
//
// How to use it: every module that calls the HAL returns
//     GenTL::TranslateHalError(status)
// (0 for HAL_OK). Each call logs one line at 700: the success trace for 0, otherwise the trace text
// of an error record (which also joins the last-error list) naming the status's text and name.
// Statuses outside the table (36, 38 and above, 39/40/41 included) give GC_ERR_ERROR.
#pragma once

#include <cstdint>

#include "hal/include/HalStatus.h"

namespace GenTL {

int32_t TranslateHalError(uint32_t status);

// GenTL code to HAL status: 0 -> HAL_OK, -1013 -> HAL_BUFFER_TOO_SMALL, anything else -> HAL_FAILED.
HALError TranslateGcError(int32_t code);

}  // namespace GenTL
