// The process's handle of the cross-process USB3 Vision camera mutex "MS_U3V_CAMERA_MUTEX".
#pragma once

#include "hal/include/HalMutex.h"

// The handle between the HAL start and stop, null otherwise (also when it could not be made:
// the USB3 Vision transactions then fail on their own). Lock it with HAL_LockMutex.
HALMutexHandle U3VCameraMutex();
