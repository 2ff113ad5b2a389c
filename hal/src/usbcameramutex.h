// The process's handle of the cross-process USB3 Vision camera mutex "MS_U3V_CAMERA_MUTEX".
#pragma once

#include <memory>

#include "hal/include/HalMutex.h"

// The mutex between the HAL start and stop, null otherwise (also when it could not be made: the
// USB3 Vision transactions then fail on their own). Lock it with HAL_LockMutex. A transaction keeps
// its share until it has released the mutex, so the HAL stop never frees it under a transaction
// that still runs (the last share closes it).
std::shared_ptr<HalMutex> U3VCameraMutex();
