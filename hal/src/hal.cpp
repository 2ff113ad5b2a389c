// HAL start and stop.
#include "hal/include/Hal.h"

#include "hal/src/halstart.h"

namespace {

// Both guarded by the HAL lock.
int32_t g_halReferences = 0;     // system modules that started the HAL and have not stopped it
uint64_t g_gigeBusRecord = 0;    // the GigE back end's record, from its start to its stop

}  // namespace

std::mutex& HAL_GetLock()
{
    static std::mutex lock;
    return lock;
}

void HAL_Init()
{
    std::lock_guard<std::mutex> guard(HAL_GetLock());
    if (g_halReferences++ != 0)
        return;
    U3VCreateCameraMutex();
    HAL_GigEInit(&g_gigeBusRecord);
    HAL_UsbSetEnumerationFlag(0);
}

void HAL_Deinit()
{
    std::lock_guard<std::mutex> guard(HAL_GetLock());
    // A stop without a start changes nothing, so that the count never goes below zero and the
    // next start still starts.
    if (g_halReferences == 0 || --g_halReferences != 0)
        return;
    U3VCloseCameraMutex();
    HAL_GigEDeinit(g_gigeBusRecord);
    g_gigeBusRecord = 0;
    HAL_UsbSetEnumerationFlag(0);
}
