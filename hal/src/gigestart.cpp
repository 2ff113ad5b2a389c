// Start and stop of the GigE back end as the HAL start and stop call them. No GigE back end is
// built into the library yet: nothing starts, and the bus record stays empty. The back end's own
// source replaces this file.
#include "hal/src/halstart.h"

#include "hal/include/HalStatus.h"

uint32_t HAL_GigEInit(uint64_t* busRecord)
{
    if (busRecord != nullptr)
        *busRecord = 0;
    return HAL_NOT_IMPLEMENTED;
}

uint32_t HAL_GigEDeinit(uint64_t)
{
    return HAL_NOT_IMPLEMENTED;
}
